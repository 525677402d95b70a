// What host tools and tests need of the spooler beyond the Windows calls.
#pragma once

#include "win32/types.h"
#include "win32/winsplp.h"

#include <string>
#include <vector>

namespace zplat {

// The real path of a job's stream file (the bytes WritePrinter appended), in
// the spool folder "C:\Windows\System32\spool\PRINTERS" of the machine root.
// The file exists from StartDocPrinter until the job is deleted.
std::string JobStreamPath(DWORD jobId);
// The same as a Windows path.
std::u16string JobStreamWindowsPath(DWORD jobId);

// --- despooling: a complete job goes to its printer's port ---
//
// A job is despooled once EndDocPrinter has completed it: its stream is fed
// to the printer's language monitor (the driver's monitor name "Name" is the
// module "Name.dll", looked for in the system folder, the driver folder and
// the program's folder) on top of the port's monitor, or straight to the
// port monitor when the driver names no monitor. One job at a time in the
// whole machine root (a lock file held across processes); the job is
// JOB_STATUS_PRINTING meanwhile, then printed (removed, or kept with
// JOB_STATUS_PRINTED when the printer has PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS),
// removed when it was cancelled, or left with JOB_STATUS_ERROR and the
// reason in its status text when the port failed (JOB_CONTROL_RESTART lets
// it go again). A cancel or restart set by any process is seen between two
// writes to the port. The job is printed only when the port's end of
// document says the printer took it. A job whose writer or despooler died
// fails (at the next job call of any process) and is not sent again unless
// restarted.
//
// That holds as stated for a printer with PRINTER_ATTRIBUTE_QUEUED ("start
// printing after the last page is spooled"). A job of any other printer is
// despooled as soon as it is started: its stream is sent as far as it has
// been written and followed as it grows (looked at again every 20 ms) until
// EndDocPrinter ends it, the job is cancelled or restarted, or its writer is
// gone without ending it (an error). A caller that despools while it writes
// a job of such a printer must write from another thread. Background
// despooling is woken by StartDocPrinter of such a printer as well.

// How a job that has left the queue ended: printed (and not kept), cancelled
// (by a user, or its printer was removed), or failed; Unknown when the
// spooler holds no note of it (a job still queued, or one so old that its
// note is gone). *why: the reason given, if any.
enum class JobEnd { Unknown, Printed, Cancelled, Failed };
JobEnd JobEnding(DWORD jobId, std::u16string* why = nullptr);
// Drops the note of a job's end once its printing program has read it.
void ForgetJobEnding(DWORD jobId);

// The spooler's history of finished jobs: every job that leaves the queue
// (printed, cancelled, or failed and then removed) is kept there for
// kFinishedJobDays days, and at most the last kFinishedJobsKept jobs.
constexpr DWORD kFinishedJobDays = 7;
constexpr DWORD kFinishedJobsKept = 1000;
struct FinishedJob {
    DWORD jobId = 0;
    std::u16string printer, document, user;
    JobEnd end = JobEnd::Unknown;
    std::u16string why;
    DWORD pages = 0;         // pages spooled
    DWORD pagesPrinted = 0;  // as the port reported them
    DWORD size = 0;          // bytes of the job's stream
    SYSTEMTIME submitted{}, ended{};  // UTC
};
// Oldest first; of one printer only when a name is given. Entries past their
// days are dropped on the way.
std::vector<FinishedJob> FinishedJobs(const std::u16string& printer = std::u16string());

// Despools complete jobs of every printer, one after another, until none is
// waiting. True when none is left waiting; false when timeoutMs passed first
// (another despooler holding the port counts as waiting). A job being
// despooled when the time runs out is finished first; its ports' own
// time-outs bound it.
bool DespoolPendingJobs(DWORD timeoutMs);

// Background despooling in this process: when on, EndDocPrinter wakes a
// despooler thread of the process, which is joined at exit after it has
// despooled what was waiting. Off by default, unless ZEP7K1_DESPOOL=1 is set
// in the environment; DespoolPendingJobs works either way.
void SetBackgroundDespool(bool on);

// A language monitor compiled into the caller (tests): InitializePrintMonitor
// of the monitor of that name, used instead of loading "Name.dll". nullptr
// removes it.
void RegisterLanguageMonitor(const std::u16string& name, PFN_INITIALIZEPRINTMONITOR init);

// Sizes of the despooler's writes: each write offers a number of bytes
// between minBytes and maxBytes (varying from write to write). 0, 0 restores
// the default 4096 .. 65536.
void SetDespoolWriteSizes(DWORD minBytes, DWORD maxBytes);

// Default time-outs of the port monitors in milliseconds (connecting to a
// TCP port or to the simulated USB printer, one read, one write); a monitor
// may change a port's read and write time-outs with pfnSetPortTimeOuts. 0
// keeps the built-in value (10000, 500, 60000).
void SetPortTimeoutDefaults(DWORD connectMs, DWORD readMs, DWORD writeMs);

// The file that port "FILE:" writes a job to when the job names no output
// file (a Windows path); empty: such jobs fail. False when it could not be
// stored.
bool SetFilePortPath(const std::u16string& windowsPath);

}  // namespace zplat
