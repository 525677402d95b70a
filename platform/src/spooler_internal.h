// Inner workings of the spooler shared by its source files.
//
// State lives in small text records under the machine root, so every
// process that uses the root sees the same printers, ports, drivers, forms
// and jobs:
//   C:\Windows\System32\spool\config\printers\<serial>.rec   one per printer
//   C:\Windows\System32\spool\config\ports\<serial>.rec      added ports
//   C:\Windows\System32\spool\config\drivers\<serial>.rec    installed drivers
//   C:\Windows\System32\spool\config\forms\<serial>.rec      user forms
//   C:\Windows\System32\spool\config\default                 the default printer's serial
//   C:\Windows\System32\spool\PRINTERS\<id>.SHD              one per job
//   C:\Windows\System32\spool\PRINTERS\<id>.SPL              the job's stream
//   C:\Windows\System32\spool\HISTORY\<id>.rec               a finished job
//   C:\Users\<user>\AppData\Local\Spooler\DevModes\<serial>.rec
//                                                            a user's own device mode
// A record is "key=value" lines in UTF-8. Every change happens under one
// exclusive file lock (<root>/.locks/spooler/spooler.lock) and replaces the
// record whole (temporary file, rename), so a reader without the lock sees
// either the old or the new record, never a mix.
#pragma once

#include "handles.h"
#include "storage.h"
#include "win32/spooler.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zplat::spool {

// --- text ---
std::u16string FromW(LPCWSTR s);  // null gives ""
std::u16string Fold(const std::u16string& s);
bool SameName(const std::u16string& a, const std::u16string& b);
std::string U8(const std::u16string& s);
std::u16string U16(const std::string& s);
bool StartsWithI(const std::u16string& s, const std::u16string& prefix);

// --- records ---
using Record = std::map<std::string, std::string>;
std::u16string GetStr(const Record& r, const std::string& key);
DWORD GetDword(const Record& r, const std::string& key, DWORD def = 0);
std::string GetBlob(const Record& r, const std::string& key);
void SetStr(Record& r, const std::string& key, const std::u16string& value);
void SetDword(Record& r, const std::string& key, DWORD value);
void SetBlob(Record& r, const std::string& key, const std::string& bytes);
std::string Hex(const std::string& bytes);

bool ReadRecord(const std::string& path, Record* out);
// Atomic replace; false (last error set) when the file could not be written.
bool WriteRecord(const std::string& path, const Record& r);
bool WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);

// --- folders of the current machine root (created on first use) ---
struct Paths {
    std::string spool;        // ...\spool
    std::string config;       // ...\spool\config
    std::string jobs;         // ...\spool\PRINTERS
    std::string history;      // ...\spool\HISTORY
    std::string driverX64;    // ...\spool\drivers\x64\3
    std::string driverX86;    // ...\spool\drivers\W32X86\3
    std::string lockFile;     // <root>/.locks/spooler/spooler.lock
};
Paths Dirs();

// The spooler lock: exclusive for changes, shared for reads that span
// several records. Threads of one process exclude each other too (each lock
// opens the file anew). Not reentrant: public functions take it once.
class Lock {
public:
    explicit Lock(bool exclusive = true);

private:
    storage::LockFile file_;
};

// A folder of records "<serial><ext>", each with a "Name".
struct Entry {
    DWORD serial = 0;
    Record rec;
};
class Table {
public:
    Table(std::string dir, std::string ext, std::string counter, int digits);
    std::vector<Entry> All() const;  // by serial
    std::optional<Entry> Find(const std::u16string& name) const;
    std::optional<Entry> Get(DWORD serial) const;
    DWORD NextSerial();  // caller holds the lock
    bool Put(DWORD serial, const Record& r);
    void Remove(DWORD serial);
    std::string PathOf(DWORD serial) const;

private:
    std::string dir_, ext_, counter_;
    int digits_;
};
Table Printers();
Table Ports();
Table Drivers();
Table Forms();
Table Jobs();
Table History();  // finished jobs, by job identifier
std::string StreamPath(DWORD jobId);

// --- the caller's buffer: fixed records first, then their strings ---
class Packer {
public:
    Packer(BYTE* base, size_t start) : base_(base), off_(start) {}
    LPWSTR Str(const std::u16string& s);     // always a string, maybe empty
    LPWSTR OptStr(const std::u16string& s);  // empty gives null
    LPWSTR MultiSz(const std::vector<std::u16string>& items);  // none gives null
    void* Blob(const std::string& bytes, size_t align);       // empty gives null
    size_t End() const { return off_; }

private:
    BYTE* base_;
    size_t off_;
};
// Packs count records of recSize bytes: fill(packer, record, index) is called
// once to measure (on a scratch record) and once more to write. Too small a
// buffer: FALSE, ERROR_INSUFFICIENT_BUFFER, *needed, *returned = 0.
using FillFn = std::function<void(Packer&, BYTE* rec, size_t index)>;
BOOL PackRecords(size_t recSize, size_t count, const FillFn& fill, LPBYTE buffer, DWORD size, LPDWORD needed,
                 LPDWORD returned);

// --- handles ---
struct SpoolHandle : KObject {
    enum class Kind { Server, Printer, XcvPort, XcvMonitor };
    SpoolHandle() : KObject(KType::Printer) {}
    bool Close() override;

    Kind kind = Kind::Server;
    DWORD printerId = 0;    // Printer: the printer's serial
    std::u16string target;  // Xcv: the port or monitor name
    DWORD access = 0;
    std::u16string datatype;  // from the open's defaults
    std::string devmode;      // from the open's defaults (bytes)

    std::mutex m;  // guards the document state below
    DWORD jobId = 0;
    int streamFd = -1;
    bool inPage = false;
};
SpoolHandle* LookupAny(HANDLE h);
SpoolHandle* LookupPrinter(HANDLE h);  // a printer handle, else ERROR_INVALID_HANDLE
HANDLE NewHandle(SpoolHandle* h);

// The printer behind a handle; false with ERROR_INVALID_PRINTER_NAME when it
// has been deleted meanwhile.
bool LoadPrinter(DWORD printerId, Record* rec);

// --- each user's own device mode of a printer ---
// Kept apart from the printer's record, in the user's part of the root:
//   C:\Users\<user>\AppData\Local\Spooler\DevModes\<serial>.rec
// so that one user's choice never reaches another's jobs. Empty: the user
// has none. Set* with empty bytes removes it; the caller holds the lock.
std::string UserDevMode(DWORD printerId);
bool SetUserDevModeLocked(DWORD printerId, const std::string& bytes);
// Removes every user's device mode of a printer that is being deleted (a
// later printer never inherits them); the caller holds the lock.
void ForgetUserDevModesLocked(DWORD printerId);

// A device mode from a caller, checked and copied (public part plus driver
// extra); false when its sizes are implausible.
bool CopyDevMode(const DEVMODEW* dm, std::string* out);

// --- across the source files (callers hold the exclusive lock) ---
// Ports: the port of that name exists (then *canonical is its stored name),
// or is added when it is of a known kind and addImplicitly is set. Returns
// ERROR_SUCCESS, ERROR_UNKNOWN_PORT or a write error.
DWORD EnsurePortLocked(const std::u16string& name, bool addImplicitly, std::u16string* canonical);
bool PortExists(const std::u16string& name, std::u16string* canonical);
// Drivers: the driver record of that name for the x64 environment.
std::optional<Entry> FindDriver(const std::u16string& name);
// Jobs of a printer: their count; deletes them all (printer deletion); purge
// (jobs being written or printed are marked deleting, the others go).
DWORD CountJobs(DWORD printerId);
void DeleteJobsLocked(DWORD printerId);
void PurgeJobsLocked(DWORD printerId);
// A handle that is being closed with a document open ends it.
void EndDocOnClose(SpoolHandle* h);

// --- how a job ended (PRINTERS\<id>.END), for a caller that asks after the
// job has left the queue (zplat::JobEnding) ---
enum class EndKind { Printed, Cancelled, Failed };
// Removes the job's record and stream and notes how it ended.
void RemoveJobLocked(DWORD jobId, EndKind end, const std::u16string& why = std::u16string());

// --- jobs whose writer or despooler is gone ---
// The despoolers' lock file (despool.cpp holds it while it feeds a job).
std::string DespoolLockPath();
// Jobs of `all` that were left behind: still being written, but nobody holds
// the writer's mark on the stream; or printing while no despooler runs
// (despoolLockHeld: the caller is the despooler, so every printing job is).
bool AnyOrphaned(const std::vector<Entry>& all, bool despoolLockHeld);
// Ends such jobs (the caller holds the exclusive lock): they fail, with the
// reason in their status text, or go when they were being deleted. They are
// never sent to the port again unless restarted.
void ReapOrphansLocked(bool despoolLockHeld);
// AnyOrphaned over every job, then ReapOrphansLocked under the lock when
// there is any. Callers must not hold the lock.
void ReapOrphans();

// --- the driver's interface library (spooler_driverui.cpp) ---
// DrvPrinterEvent of the printer's interface library, loaded by path for the
// call; nothing happens when the printer's driver has none. Called without
// the spooler lock: the library calls the spooler back. The caller's last
// error is kept.
void SendPrinterEvent(const std::u16string& printerName, INT event, LONG_PTR lParam);

}  // namespace zplat::spool
