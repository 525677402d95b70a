// What host tools and tests need of the spooler beyond the Windows calls.
#pragma once

#include "win32/types.h"

#include <string>

namespace zplat {

// The real path of a job's stream file (the bytes WritePrinter appended), in
// the spool folder "C:\Windows\System32\spool\PRINTERS" of the machine root.
// The file exists from StartDocPrinter until the job is deleted.
std::string JobStreamPath(DWORD jobId);
// The same as a Windows path.
std::u16string JobStreamWindowsPath(DWORD jobId);

}  // namespace zplat
