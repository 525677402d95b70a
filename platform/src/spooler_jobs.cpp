// Jobs: a document written through a printer handle becomes a job record
// (PRINTERS\<id>.SHD) and a stream file (PRINTERS\<id>.SPL). Job identifiers
// grow across processes. The job's status bits are shared: any process may
// set them (a cancel from the status monitor), and the writer sees a cancel at
// its next WritePrinter. A job marked deleting goes away as soon as nobody
// writes or prints it: at once when it is waiting, at the end of the document
// when it is still being written.
//
// A job outlives neither its writer nor its despooler: the writer holds a
// shared lock on the stream from StartDocPrinter to the end of the document,
// the despooler holds the despool lock while the job is printing. A job that
// shows as being written while nobody holds the writer's lock, or as printing
// while no despooler runs, was left by a process that died; the next call
// that reads or changes jobs ends it as failed (the printer may already have
// some of it, so it never goes again by itself), and a cancel removes it.
//
// A job that leaves the queue leaves a note of how it ended
// (PRINTERS\<id>.END: printed, cancelled or failed, and why), so that the
// program that printed it can still tell its user; the notes of jobs a
// thousand identifiers older go as new jobs come. It is also kept in the
// history of finished jobs (spool\HISTORY\<id>.rec), with its printer,
// document, pages and times, for a week.
#include "spooler_internal.h"

#include "portmon_internal.h"

#include "win32/kernel.h"
#include "zplat/root.h"
#include "zplat/spooler.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zplat;
using namespace zplat::spool;

namespace {

constexpr DWORD kKeptStatus = JOB_STATUS_SPOOLING | JOB_STATUS_DELETING | JOB_STATUS_DELETED;

std::vector<Entry> JobsOf(DWORD printerId) {
    std::vector<Entry> out;
    for (auto& e : Jobs().All()) {
        if (GetDword(e.rec, "Printer") == printerId) out.push_back(std::move(e));
    }
    return out;
}

constexpr DWORD kEndNotesKept = 1000;

std::string EndPath(DWORD jobId) {
    char name[32];
    std::snprintf(name, sizeof name, "%05u.END", jobId);
    return Dirs().jobs + "/" + name;
}

void RemoveJob(DWORD jobId, EndKind end = EndKind::Cancelled, const std::u16string& why = std::u16string()) {
    RemoveJobLocked(jobId, end, why);
}

// A deleting job that nobody writes or prints any more is removed.
bool RemoveIfDone(const Entry& e) {
    const DWORD status = GetDword(e.rec, "Status");
    if ((status & JOB_STATUS_DELETING) && !(status & (JOB_STATUS_SPOOLING | JOB_STATUS_PRINTING))) {
        RemoveJob(e.serial);
        return true;
    }
    return false;
}

// --- jobs left by a process that died ---
constexpr char16_t kWriterGone[] = u"the program that wrote the job ended before it finished the document";
constexpr char16_t kDespoolerGone[] = u"the program that printed the job ended before the job was finished";

// Nobody holds the writer's mark on the job's stream (or the stream is gone).
bool WriterGoneFor(DWORD jobId) {
    const int fd = ::open(StreamPath(jobId).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT;
    int r;
    do r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    ::close(fd);  // lets go of the probe's lock as well
    return r == 0;
}

// No despooler holds the despool lock.
bool NoDespooler() { return storage::LockFile(DespoolLockPath()).TryLock(); }

struct OrphanCheck {
    bool despoolLockHeld;
    std::optional<bool> noDespooler;
    bool WriterGone(const Record& rec, DWORD jobId) {
        return (GetDword(rec, "Status") & JOB_STATUS_SPOOLING) && WriterGoneFor(jobId);
    }
    bool DespoolerGone(const Record& rec) {
        if (!(GetDword(rec, "Status") & JOB_STATUS_PRINTING)) return false;
        if (despoolLockHeld) return true;
        if (!noDespooler) noDespooler = NoDespooler();
        return *noDespooler;
    }
};

std::string TimeText(const SYSTEMTIME& st) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%u,%u,%u,%u,%u,%u,%u,%u", st.wYear, st.wMonth, st.wDayOfWeek, st.wDay, st.wHour,
                  st.wMinute, st.wSecond, st.wMilliseconds);
    return buf;
}

SYSTEMTIME ParseTime(const std::string& text) {
    SYSTEMTIME st{};
    unsigned v[8] = {};
    if (std::sscanf(text.c_str(), "%u,%u,%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                    &v[7]) == 8) {
        st = {static_cast<WORD>(v[0]), static_cast<WORD>(v[1]), static_cast<WORD>(v[2]), static_cast<WORD>(v[3]),
              static_cast<WORD>(v[4]), static_cast<WORD>(v[5]), static_cast<WORD>(v[6]), static_cast<WORD>(v[7])};
    }
    return st;
}

DWORD StreamSize(DWORD jobId) {
    struct stat st {};
    if (::stat(StreamPath(jobId).c_str(), &st) != 0) return 0;
    return st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<DWORD>(st.st_size);
}

// What a job record shows, with the facts that come from elsewhere.
struct JobView {
    Entry e;
    DWORD position;
    std::u16string printer, driver;
    DWORD size;
};

void FillJob1(Packer& p, JOB_INFO_1W* out, const JobView& v) {
    const Record& r = v.e.rec;
    out->JobId = v.e.serial;
    out->pPrinterName = p.Str(v.printer);
    out->pMachineName = p.Str(GetStr(r, "Machine"));
    out->pUserName = p.Str(GetStr(r, "User"));
    out->pDocument = p.Str(GetStr(r, "Document"));
    out->pDatatype = p.Str(GetStr(r, "Datatype"));
    out->pStatus = p.OptStr(GetStr(r, "StatusText"));
    out->Status = GetDword(r, "Status");
    out->Priority = GetDword(r, "Priority", 1);
    out->Position = v.position;
    out->TotalPages = GetDword(r, "TotalPages");
    out->PagesPrinted = GetDword(r, "PagesPrinted");
    auto it = r.find("Submitted");
    out->Submitted = ParseTime(it == r.end() ? std::string() : it->second);
}

void FillJob2(Packer& p, JOB_INFO_2W* out, const JobView& v) {
    const Record& r = v.e.rec;
    out->pDevMode = static_cast<LPDEVMODEW>(p.Blob(GetBlob(r, "DevMode"), 8));
    out->JobId = v.e.serial;
    out->pPrinterName = p.Str(v.printer);
    out->pMachineName = p.Str(GetStr(r, "Machine"));
    out->pUserName = p.Str(GetStr(r, "User"));
    out->pDocument = p.Str(GetStr(r, "Document"));
    out->pNotifyName = p.Str(GetStr(r, "User"));
    out->pDatatype = p.Str(GetStr(r, "Datatype"));
    out->pPrintProcessor = p.Str(u"winprint");
    out->pParameters = p.Str(u"");
    out->pDriverName = p.Str(v.driver);
    out->pStatus = p.OptStr(GetStr(r, "StatusText"));
    out->pSecurityDescriptor = nullptr;
    out->Status = GetDword(r, "Status");
    out->Priority = GetDword(r, "Priority", 1);
    out->Position = v.position;
    out->StartTime = 0;
    out->UntilTime = 0;
    out->TotalPages = GetDword(r, "TotalPages");
    out->Size = v.size;
    auto it = r.find("Submitted");
    out->Submitted = ParseTime(it == r.end() ? std::string() : it->second);
    out->Time = 0;
    out->PagesPrinted = GetDword(r, "PagesPrinted");
}

BOOL PackJobs(const std::vector<JobView>& views, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed,
              LPDWORD returned) {
    if (level == 1) {
        return PackRecords(
            sizeof(JOB_INFO_1W), views.size(),
            [&](Packer& p, BYTE* rec, size_t i) { FillJob1(p, reinterpret_cast<JOB_INFO_1W*>(rec), views[i]); },
            buffer, size, needed, returned);
    }
    return PackRecords(
        sizeof(JOB_INFO_2W), views.size(),
        [&](Packer& p, BYTE* rec, size_t i) { FillJob2(p, reinterpret_cast<JOB_INFO_2W*>(rec), views[i]); }, buffer,
        size, needed, returned);
}

// Ends the handle's document; the caller holds h->m. An aborted document, or
// one cancelled meanwhile, takes its job with it. The stream is closed (and
// with it the writer's lock on it) only once the record shows the end.
void FinishDoc(SpoolHandle* h, bool abort) {
    struct CloseStream {
        int fd;
        ~CloseStream() {
            if (fd >= 0) ::close(fd);
        }
    } stream{h->streamFd};
    h->streamFd = -1;
    const DWORD jobId = h->jobId;
    h->jobId = 0;
    h->inPage = false;
    Lock lock;
    Table jobs = Jobs();
    auto e = jobs.Get(jobId);
    if (!e) {
        ::unlink(StreamPath(jobId).c_str());
        return;
    }
    const DWORD status = GetDword(e->rec, "Status");
    if (abort || (status & JOB_STATUS_DELETING)) {
        RemoveJob(jobId);
        return;
    }
    SetDword(e->rec, "Status", status & ~DWORD{JOB_STATUS_SPOOLING});
    if (jobs.Put(jobId, e->rec)) zplat::despool::JobCompleted(jobId);
}

SpoolHandle* DocHandle(HANDLE printer) { return LookupPrinter(printer); }

// --- the history of finished jobs ---

// Seconds since 1970 of a UTC time.
int64_t Seconds(const SYSTEMTIME& st) {
    tm t{};
    t.tm_year = st.wYear - 1900;
    t.tm_mon = st.wMonth - 1;
    t.tm_mday = st.wDay;
    t.tm_hour = st.wHour;
    t.tm_min = st.wMinute;
    t.tm_sec = st.wSecond;
    return static_cast<int64_t>(timegm(&t));
}

// The history entry of a job that leaves the queue (the caller holds the
// lock). A job that failed and is then removed stays a failed job there.
void NoteFinished(DWORD jobId, EndKind end, const std::u16string& why) {
    auto job = Jobs().Get(jobId);
    if (!job) return;
    const Record& r = job->rec;
    Record h;
    std::u16string printer;
    if (auto p = Printers().Get(GetDword(r, "Printer"))) printer = GetStr(p->rec, "Name");
    const DWORD status = GetDword(r, "Status");
    std::u16string reason = why;
    // Removed after it was printed (kept, or written to a file), it stays a
    // printed job; removed after it failed, a failed one.
    if (end == EndKind::Cancelled && (status & JOB_STATUS_PRINTED)) {
        end = EndKind::Printed;
        reason.clear();
    } else if (end == EndKind::Cancelled && (status & JOB_STATUS_ERROR)) {
        end = EndKind::Failed;
        reason = GetStr(r, "StatusText");
    }
    SetStr(h, "Name", printer);
    SetStr(h, "Document", GetStr(r, "Document"));
    SetStr(h, "User", GetStr(r, "User"));
    SetStr(h, "End", end == EndKind::Printed ? u"printed" : end == EndKind::Cancelled ? u"cancelled" : u"failed");
    SetStr(h, "Why", reason);
    SetDword(h, "TotalPages", GetDword(r, "TotalPages"));
    SetDword(h, "PagesPrinted", end == EndKind::Printed ? GetDword(r, "TotalPages") : GetDword(r, "PagesPrinted"));
    SetDword(h, "Size", StreamSize(jobId));
    if (auto it = r.find("Submitted"); it != r.end()) h["Submitted"] = it->second;
    SYSTEMTIME now{};
    GetSystemTime(&now);
    h["Ended"] = TimeText(now);
    Table history = History();
    if (jobId > kFinishedJobsKept) history.Remove(jobId - kFinishedJobsKept);
    history.Put(jobId, h);
}

}  // namespace

namespace zplat::spool {

void RemoveJobLocked(DWORD jobId, EndKind end, const std::u16string& why) {
    NoteFinished(jobId, end, why);
    Record note;
    SetStr(note, "End", end == EndKind::Printed ? u"printed" : end == EndKind::Cancelled ? u"cancelled" : u"failed");
    SetStr(note, "Why", why);
    WriteRecord(EndPath(jobId), note);
    Jobs().Remove(jobId);
    ::unlink(StreamPath(jobId).c_str());
}

std::string DespoolLockPath() {
    const std::string& lock = Dirs().lockFile;
    return lock.substr(0, lock.find_last_of('/')) + "/despool.lock";
}

bool AnyOrphaned(const std::vector<Entry>& all, bool despoolLockHeld) {
    OrphanCheck check{despoolLockHeld, std::nullopt};
    for (const auto& e : all) {
        if (check.WriterGone(e.rec, e.serial) || check.DespoolerGone(e.rec)) return true;
    }
    return false;
}

void ReapOrphansLocked(bool despoolLockHeld) {
    OrphanCheck check{despoolLockHeld, std::nullopt};
    Table jobs = Jobs();
    for (auto& e : jobs.All()) {
        // Under the lock a writer that is still at work holds its mark: it
        // lets go only after its record shows the end of the document.
        const bool writerGone = check.WriterGone(e.rec, e.serial);
        const bool despoolerGone = check.DespoolerGone(e.rec);
        if (!writerGone && !despoolerGone) continue;
        DWORD status = GetDword(e.rec, "Status");
        if (writerGone) status &= ~DWORD{JOB_STATUS_SPOOLING};
        if (despoolerGone) status &= ~DWORD{JOB_STATUS_PRINTING | JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE};
        const char16_t* why = writerGone ? kWriterGone : kDespoolerGone;
        if (status & JOB_STATUS_DELETING) {
            SetDword(e.rec, "Status", status);
            if (RemoveIfDone(e)) continue;
        }
        // Not restarted by itself: the printer may hold part of it already.
        status = (status | JOB_STATUS_ERROR) & ~DWORD{JOB_STATUS_RESTART};
        SetDword(e.rec, "Status", status);
        SetStr(e.rec, "StatusText", why);
        jobs.Put(e.serial, e.rec);
    }
}

void ReapOrphans() {
    if (!AnyOrphaned(Jobs().All(), false)) return;
    Lock lock;
    ReapOrphansLocked(false);
}

DWORD CountJobs(DWORD printerId) { return static_cast<DWORD>(JobsOf(printerId).size()); }

void DeleteJobsLocked(DWORD printerId) {
    for (const auto& e : JobsOf(printerId)) RemoveJob(e.serial, EndKind::Cancelled, u"the printer was removed");
}

void PurgeJobsLocked(DWORD printerId) {
    Table jobs = Jobs();
    for (auto& e : JobsOf(printerId)) {
        SetDword(e.rec, "Status", GetDword(e.rec, "Status") | JOB_STATUS_DELETING);
        if (!RemoveIfDone(e)) jobs.Put(e.serial, e.rec);
    }
}

void EndDocOnClose(SpoolHandle* h) {
    std::lock_guard<std::mutex> g(h->m);
    if (h->jobId) FinishDoc(h, false);
}

}  // namespace zplat::spool

DWORD StartDocPrinterW(HANDLE printer, DWORD level, LPBYTE docInfo) {
    SpoolHandle* h = DocHandle(printer);
    if (!h) return 0;
    if (level != 1) {
        SetLastError(ERROR_INVALID_LEVEL);
        return 0;
    }
    if (!docInfo) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto* di = reinterpret_cast<const DOC_INFO_1W*>(docInfo);
    std::lock_guard<std::mutex> g(h->m);
    if (h->jobId) {
        SetLastError(ERROR_INVALID_PRINTER_STATE);
        return 0;
    }
    Record printerRec;
    if (!LoadPrinter(h->printerId, &printerRec)) return 0;
    std::u16string datatype = FromW(di->pDatatype);
    if (datatype.empty()) datatype = h->datatype;
    if (datatype.empty()) datatype = GetStr(printerRec, "Datatype");
    if (datatype.empty()) datatype = u"RAW";
    SYSTEMTIME now{};
    GetSystemTime(&now);

    Record rec;
    SetDword(rec, "Printer", h->printerId);
    SetStr(rec, "Document", FromW(di->pDocName));
    SetStr(rec, "OutputFile", FromW(di->pOutputFile));
    SetStr(rec, "User", UserName());
    SetStr(rec, "Machine", ComputerName());
    SetStr(rec, "Datatype", datatype);
    SetDword(rec, "Status", JOB_STATUS_SPOOLING);
    SetDword(rec, "Priority", 1);
    SetDword(rec, "TotalPages", 0);
    SetDword(rec, "PagesPrinted", 0);
    rec["Submitted"] = TimeText(now);
    SetBlob(rec, "DevMode", h->devmode.empty() ? GetBlob(printerRec, "DevMode") : h->devmode);

    Lock lock;
    Table jobs = Jobs();
    const DWORD id = jobs.NextSerial();
    if (id > kEndNotesKept) ::unlink(EndPath(id - kEndNotesKept).c_str());
    ::unlink(EndPath(id).c_str());
    // The stream exists before the record, so whoever sees the job can open it.
    int fd = ::open(StreamPath(id).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        SetLastError(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_ACCESS_DENIED);
        return 0;
    }
    // The writer's mark, held until the end of the document: a despooler
    // that follows the job while it is written tells a writer that died
    // from one that is still at work.
    int locked;
    do locked = ::flock(fd, LOCK_SH);
    while (locked != 0 && errno == EINTR);
    if (!jobs.Put(id, rec)) {
        ::close(fd);
        ::unlink(StreamPath(id).c_str());
        return 0;
    }
    h->jobId = id;
    h->streamFd = fd;
    h->inPage = false;
    // A printer that does not wait for the whole job starts printing it now.
    if (!(GetDword(printerRec, "Attributes") & PRINTER_ATTRIBUTE_QUEUED)) zplat::despool::JobCompleted(id);
    return id;
}

DWORD StartDocPrinterA(HANDLE printer, DWORD level, LPBYTE docInfo) {
    if (level != 1) {
        SetLastError(ERROR_INVALID_LEVEL);
        return 0;
    }
    if (!docInfo) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto* di = reinterpret_cast<const DOC_INFO_1A*>(docInfo);
    auto widen = [](LPCSTR s, std::u16string* out) {
        out->clear();
        if (!s) return false;
        int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
        if (n <= 0) return true;
        out->resize(static_cast<size_t>(n));
        MultiByteToWideChar(CP_ACP, 0, s, -1, out->data(), n);
        out->resize(static_cast<size_t>(n - 1));
        return true;
    };
    std::u16string doc, file, type;
    const bool hasDoc = widen(di->pDocName, &doc), hasFile = widen(di->pOutputFile, &file),
               hasType = widen(di->pDatatype, &type);
    DOC_INFO_1W w{hasDoc ? doc.data() : nullptr, hasFile ? file.data() : nullptr, hasType ? type.data() : nullptr};
    return StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&w));
}

BOOL StartPagePrinter(HANDLE printer) {
    SpoolHandle* h = DocHandle(printer);
    if (!h) return FALSE;
    std::lock_guard<std::mutex> g(h->m);
    if (!h->jobId) {
        SetLastError(ERROR_SPL_NO_STARTDOC);
        return FALSE;
    }
    Lock lock;
    Table jobs = Jobs();
    auto e = jobs.Get(h->jobId);
    if (!e || (GetDword(e->rec, "Status") & JOB_STATUS_DELETING)) {
        SetLastError(ERROR_PRINT_CANCELLED);
        return FALSE;
    }
    SetDword(e->rec, "TotalPages", GetDword(e->rec, "TotalPages") + 1);
    if (!jobs.Put(e->serial, e->rec)) return FALSE;
    h->inPage = true;
    return TRUE;
}

BOOL EndPagePrinter(HANDLE printer) {
    SpoolHandle* h = DocHandle(printer);
    if (!h) return FALSE;
    std::lock_guard<std::mutex> g(h->m);
    if (!h->jobId) {
        SetLastError(ERROR_SPL_NO_STARTDOC);
        return FALSE;
    }
    h->inPage = false;
    return TRUE;
}

BOOL WritePrinter(HANDLE printer, LPVOID data, DWORD size, LPDWORD written) {
    SpoolHandle* h = DocHandle(printer);
    if (!h) return FALSE;
    if (!written || (!data && size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *written = 0;
    std::lock_guard<std::mutex> g(h->m);
    if (!h->jobId || h->streamFd < 0) {
        SetLastError(ERROR_SPL_NO_STARTDOC);
        return FALSE;
    }
    // The status is read from the record each time: a cancel from another
    // process must stop the writer at its next write.
    auto e = Jobs().Get(h->jobId);
    if (!e || (GetDword(e->rec, "Status") & (JOB_STATUS_DELETING | JOB_STATUS_DELETED))) {
        SetLastError(ERROR_PRINT_CANCELLED);
        return FALSE;
    }
    const char* p = static_cast<const char*>(data);
    DWORD done = 0;
    while (done < size) {
        ssize_t n = ::write(h->streamFd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *written = done;
            SetLastError(n < 0 && errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    *written = done;
    return TRUE;
}

namespace {
// EndDocPrinter and AbortPrinter: both need an open document on the handle.
BOOL EndOrAbortDoc(HANDLE printer, bool abort) {
    SpoolHandle* h = DocHandle(printer);
    if (!h) return FALSE;
    std::lock_guard<std::mutex> g(h->m);
    if (!h->jobId) {
        SetLastError(ERROR_SPL_NO_STARTDOC);
        return FALSE;
    }
    FinishDoc(h, abort);
    return TRUE;
}
}  // namespace

BOOL EndDocPrinter(HANDLE printer) { return EndOrAbortDoc(printer, false); }

BOOL AbortPrinter(HANDLE printer) { return EndOrAbortDoc(printer, true); }

BOOL GetJobW(HANDLE printer, DWORD jobId, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed) {
    SpoolHandle* h = LookupPrinter(printer);
    if (!h) return FALSE;
    if (level != 1 && level != 2) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (!needed) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Record printerRec;
    if (!LoadPrinter(h->printerId, &printerRec)) return FALSE;
    std::vector<Entry> all = JobsOf(h->printerId);
    if (AnyOrphaned(all, false)) {
        {
            Lock lock;
            ReapOrphansLocked(false);
        }
        all = JobsOf(h->printerId);
    }
    std::vector<JobView> views;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].serial != jobId) continue;
        views.push_back({std::move(all[i]), static_cast<DWORD>(i + 1), GetStr(printerRec, "Name"),
                         GetStr(printerRec, "Driver"), level == 2 ? StreamSize(jobId) : 0});
        break;
    }
    if (views.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return PackJobs(views, level, buffer, size, needed, nullptr);
}

BOOL SetJobW(HANDLE printer, DWORD jobId, DWORD level, LPBYTE info, DWORD command) {
    SpoolHandle* h = LookupPrinter(printer);
    if (!h) return FALSE;
    if (level > 2) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (level != 0 && !info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (command > JOB_CONTROL_LAST_PAGE_EJECTED) {
        SetLastError(ERROR_INVALID_PRINTER_COMMAND);
        return FALSE;
    }
    Lock lock;
    ReapOrphansLocked(false);
    Table jobs = Jobs();
    auto e = jobs.Get(jobId);
    if (!e || GetDword(e->rec, "Printer") != h->printerId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Record& r = e->rec;
    DWORD status = GetDword(r, "Status");
    if (level != 0) {
        // Levels 1 and 2 share the fields that can be changed.
        LPWSTR document, statusText;
        DWORD newStatus, priority, totalPages, pagesPrinted;
        if (level == 1) {
            const auto* ji = reinterpret_cast<const JOB_INFO_1W*>(info);
            document = ji->pDocument;
            statusText = ji->pStatus;
            newStatus = ji->Status;
            priority = ji->Priority;
            totalPages = ji->TotalPages;
            pagesPrinted = ji->PagesPrinted;
        } else {
            const auto* ji = reinterpret_cast<const JOB_INFO_2W*>(info);
            document = ji->pDocument;
            statusText = ji->pStatus;
            newStatus = ji->Status;
            priority = ji->Priority;
            totalPages = ji->TotalPages;
            pagesPrinted = ji->PagesPrinted;
        }
        if (document) SetStr(r, "Document", document);
        SetStr(r, "StatusText", FromW(statusText));
        // Spooling and deleting are the spooler's own facts: a status report
        // can't undo a cancel.
        status = (status & kKeptStatus) | (newStatus & ~kKeptStatus);
        if (priority >= 1 && priority <= 99) SetDword(r, "Priority", priority);
        SetDword(r, "TotalPages", totalPages);
        SetDword(r, "PagesPrinted", pagesPrinted);
    }
    switch (command) {
        case JOB_CONTROL_PAUSE: status |= JOB_STATUS_PAUSED; break;
        case JOB_CONTROL_RESUME: status &= ~DWORD{JOB_STATUS_PAUSED}; break;
        case JOB_CONTROL_CANCEL:
        case JOB_CONTROL_DELETE: status |= JOB_STATUS_DELETING; break;
        case JOB_CONTROL_RESTART: status |= JOB_STATUS_RESTART; break;
        case JOB_CONTROL_SENT_TO_PRINTER: status |= JOB_STATUS_COMPLETE; break;
        case JOB_CONTROL_LAST_PAGE_EJECTED:
            status = (status | JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE) & ~DWORD{JOB_STATUS_PRINTING};
            break;
        default: break;
    }
    SetDword(r, "Status", status);
    if (RemoveIfDone(*e)) return TRUE;
    return jobs.Put(e->serial, r) ? TRUE : FALSE;
}

BOOL EnumJobsW(HANDLE printer, DWORD firstJob, DWORD count, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed,
               LPDWORD returned) {
    SpoolHandle* h = LookupPrinter(printer);
    if (!h) return FALSE;
    if (!needed || !returned) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *returned = 0;
    if (level != 1 && level != 2) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    Record printerRec;
    if (!LoadPrinter(h->printerId, &printerRec)) return FALSE;
    std::vector<Entry> all = JobsOf(h->printerId);
    if (AnyOrphaned(all, false)) {
        {
            Lock lock;
            ReapOrphansLocked(false);
        }
        all = JobsOf(h->printerId);
    }
    std::vector<JobView> views;
    for (size_t i = firstJob; i < all.size() && views.size() < count; ++i) {
        const DWORD streamSize = level == 2 ? StreamSize(all[i].serial) : 0;
        views.push_back({std::move(all[i]), static_cast<DWORD>(i + 1), GetStr(printerRec, "Name"),
                         GetStr(printerRec, "Driver"), streamSize});
    }
    return PackJobs(views, level, buffer, size, needed, returned);
}

namespace zplat {

JobEnd JobEnding(DWORD jobId, std::u16string* why) {
    if (why) why->clear();
    Record note;
    if (!ReadRecord(EndPath(jobId), &note)) return JobEnd::Unknown;
    if (why) *why = GetStr(note, "Why");
    const std::u16string end = GetStr(note, "End");
    if (end == u"printed") return JobEnd::Printed;
    if (end == u"cancelled") return JobEnd::Cancelled;
    if (end == u"failed") return JobEnd::Failed;
    return JobEnd::Unknown;
}

void ForgetJobEnding(DWORD jobId) { ::unlink(EndPath(jobId).c_str()); }

std::vector<FinishedJob> FinishedJobs(const std::u16string& printer) {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    const int64_t oldest = Seconds(now) - int64_t{kFinishedJobDays} * 86400;
    std::vector<FinishedJob> out;
    std::vector<DWORD> expired;
    for (const Entry& e : History().All()) {
        const Record& r = e.rec;
        FinishedJob j;
        j.jobId = e.serial;
        auto it = r.find("Ended");
        j.ended = ParseTime(it == r.end() ? std::string() : it->second);
        if (Seconds(j.ended) < oldest) {
            expired.push_back(e.serial);
            continue;
        }
        j.printer = GetStr(r, "Name");
        if (!printer.empty() && !SameName(j.printer, printer)) continue;
        it = r.find("Submitted");
        j.submitted = ParseTime(it == r.end() ? std::string() : it->second);
        j.document = GetStr(r, "Document");
        j.user = GetStr(r, "User");
        const std::u16string end = GetStr(r, "End");
        j.end = end == u"printed" ? JobEnd::Printed : end == u"cancelled" ? JobEnd::Cancelled
              : end == u"failed"  ? JobEnd::Failed  : JobEnd::Unknown;
        j.why = GetStr(r, "Why");
        j.pages = GetDword(r, "TotalPages");
        j.pagesPrinted = GetDword(r, "PagesPrinted");
        j.size = GetDword(r, "Size");
        out.push_back(std::move(j));
    }
    if (!expired.empty()) {
        Lock lock;
        Table history = History();
        for (DWORD id : expired) history.Remove(id);
    }
    return out;
}

}  // namespace zplat
