// The machine root: the one real folder that holds everything Windows would
// keep on disk for the package (folders, registry store, spooler state).
//
// The root is ZEP7K1_ROOT when set, else "$XDG_DATA_HOME/zep7k1", else
// "~/.local/share/zep7k1". Inside it, drive C: is the folder "C". The
// standard folders are created on first use:
//   C:\Windows                                  Windows folder
//   C:\Windows\System32                         system folder
//   C:\Windows\temp                             the system's temporary folder
//   C:\Windows\System32\spool\drivers\x64\3     printer driver folder
//   C:\Windows\System32\spool\drivers\w32x86\3  32-bit driver folder
//   C:\Windows\System32\spool\PRINTERS          spool folder (jobs)
//   C:\Users\Public\Documents                   shared data folder ("Common Documents")
//   C:\Users\<user>\AppData\Local\Temp          the user's temporary folder
// and the registry value "Common Documents" under HKEY_LOCAL_MACHINE
// "software\microsoft\windows\currentversion\explorer\shell folders" names
// the shared data folder.
#pragma once

#include "win32/types.h"

#include <string>

namespace zplat {

// The real path of the root (no trailing slash). Creates the root and its
// standard folders on first call.
const std::string& RootDir();
// Points this process at another root (tests, the demo). Also sets
// ZEP7K1_ROOT so that programs this process starts use the same root.
void SetRootDir(const std::string& realPath);

// Windows path -> real path (see win32/files.h for the rules). Empty when the
// path can't be mapped (a UNC path, an empty path).
std::string MapPath(const std::u16string& windowsPath);
std::string MapPath(LPCWSTR windowsPath);
// Real path -> Windows path: inside the root it is on drive C:, elsewhere on
// Z:. Relative paths are made absolute first.
std::u16string UnmapPath(const std::string& realPath);

// The user name the machine root runs as (from the process's user, unless
// SetUserName named another).
std::u16string UserName();
// Plays another logged-on user from now on (tests): the spooler records new
// jobs as theirs and the temporary folder is theirs (created when missing).
// An empty name goes back to the process's user.
void SetUserName(const std::u16string& name);
// The computer name ("ZEP7K1HOST" unless ZEP7K1_COMPUTERNAME is set).
std::u16string ComputerName();

}  // namespace zplat
