// Despooling: a job's stream goes from the spool folder to the printer's
// port, through the printer's language monitor when its driver names one,
// else straight into the port monitor. A printer with
// PRINTER_ATTRIBUTE_QUEUED starts a job only once it is completely spooled;
// any other printer starts it while it is still being written: the stream is
// sent as far as it has been written, and followed as it grows until the
// writer ends the document (or the job is cancelled or restarted).
//
// One job at a time in the machine root: the despooler holds the lock file
// "<root>/.locks/spooler/despool.lock" while it takes a job and feeds it, so
// threads and processes take turns. A job it takes is marked
// JOB_STATUS_PRINTING; since the lock is held for the whole job, a job found
// printing by the holder of the lock belongs to a despooler that died, and
// goes again from the start.
//
// Per job: open the port (pfnOpenPortEx of the language monitor with the
// port monitor table, or pfnOpenPort), pfnStartDocPort, pfnWritePort with
// pieces of varying size until the stream is taken, pfnEndDocPort,
// pfnClosePort. The job's record is read again before the first write, then
// before a write once kInterruptCheckMs have passed since the last reading,
// and after the last write, so a cancel or restart from any process stops
// the feed between two writes within that time.
#include "portmon_internal.h"
#include "spooler_internal.h"

#include "win32/kernel.h"
#include "win32/strings.h"
#include "zplat/hooks.h"
#include "zplat/root.h"
#include "zplat/spooler.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zplat;
using namespace zplat::spool;

namespace zplat::despool {

namespace {

constexpr DWORD kDefaultMinPiece = 4096;
constexpr DWORD kDefaultMaxPiece = 65536;
// A port call that failed is tried this many times in all, this far apart.
constexpr int kAttempts = 3;
constexpr DWORD kRetryPauseMs = 1000;
// A port that takes no bytes: the pause between offers, and how long no
// progress at all is borne before the job fails.
constexpr DWORD kNoProgressPauseMs = 100;
constexpr DWORD kNoProgressLimitMs = 120000;
// Waiting for another despooler to let go of the lock.
constexpr DWORD kLockPollMs = 20;
// How long the feed goes on without reading the job's record again.
constexpr uint64_t kInterruptCheckMs = 50;
// A job still being written: how often its stream is looked at again when
// everything written so far has been sent.
constexpr DWORD kFollowPollMs = 20;

constexpr char16_t kMonitorKeyRoot[] = u"System\\CurrentControlSet\\Control\\Print\\Monitors\\";

std::atomic<DWORD> g_minPiece{0}, g_maxPiece{0};

// --- language monitors ---
struct MonitorRegistry {
    std::mutex m;
    std::map<std::u16string, PFN_INITIALIZEPRINTMONITOR> registered;  // by folded name
    std::map<std::u16string, LPMONITOREX> loaded;                     // by folded name
};
MonitorRegistry& Monitors() {
    static auto* r = new MonitorRegistry();
    return *r;
}

std::u16string Dec(DWORD v) {
    WCHAR buf[16];
    StringCchPrintfW(buf, 16, u"%d", static_cast<int>(v));
    return buf;
}

std::u16string FolderOfProgram() {
    WCHAR buf[MAX_PATH * 2] = {};
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
    std::u16string path(buf, n);
    const size_t cut = path.find_last_of(u"\\/");
    return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut + 1);
}

// The language monitor of that name, initialised once per process; null
// with the reason when it can't be had.
LPMONITOREX LoadMonitor(const std::u16string& name, std::u16string* why) {
    MonitorRegistry& reg = Monitors();
    const std::u16string key = Fold(name);
    PFN_INITIALIZEPRINTMONITOR init = nullptr;
    {
        std::lock_guard<std::mutex> g(reg.m);
        auto it = reg.loaded.find(key);
        if (it != reg.loaded.end()) return it->second;
        auto r = reg.registered.find(key);
        if (r != reg.registered.end()) init = r->second;
    }
    if (!init) {
        const std::u16string file = name + u".dll";
        const std::u16string dirs[] = {u"C:\\Windows\\System32\\", u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\",
                                       FolderOfProgram()};
        for (const auto& d : dirs) {
            if (d.empty()) continue;
            const std::u16string path = d + file;
            HMODULE mod = LoadLibraryW(path.c_str());
            if (!mod) continue;
            init = reinterpret_cast<PFN_INITIALIZEPRINTMONITOR>(GetProcAddress(mod, INITIALIZE_PRINT_MONITOR_NAME));
            if (init) break;
            FreeLibrary(mod);
        }
        if (!init) {
            *why = u"language monitor " + file + u" not found";
            return nullptr;
        }
    }
    std::u16string root = kMonitorKeyRoot + name;
    LPMONITOREX table = init(root.data());
    if (!table) {
        *why = u"language monitor " + name + u" did not initialise (" + Dec(GetLastError()) + u")";
        return nullptr;
    }
    std::lock_guard<std::mutex> g(reg.m);
    reg.loaded[key] = table;
    return table;
}

// The members of a monitor's table that its size covers.
bool MonitorTable(const MONITOREX* ex, MONITOR* out, std::u16string* why) {
    std::memset(out, 0, sizeof *out);
    const size_t need = offsetof(MONITOR, pfnClosePort) + sizeof(out->pfnClosePort);
    if (ex->dwMonitorSize < need) {
        *why = u"language monitor table too small";
        return false;
    }
    std::memcpy(out, &ex->Monitor, std::min<size_t>(ex->dwMonitorSize, sizeof(MONITOR)));
    if (!out->pfnOpenPortEx || !out->pfnStartDocPort || !out->pfnWritePort || !out->pfnEndDocPort ||
        !out->pfnClosePort) {
        *why = u"language monitor lacks port functions";
        return false;
    }
    return true;
}

// --- the despool lock ---
class DespoolLock {
public:
    DespoolLock() : file_(Dirs().lockFile.substr(0, Dirs().lockFile.find_last_of('/')) + "/despool.lock") {}
    bool TryLock() { return file_.TryLock(); }

private:
    storage::LockFile file_;
};

// --- jobs ---
// The writer of a job holds a shared lock on its stream from StartDocPrinter
// until it has ended the document (and the record shows it); a stream that
// nobody locks while its job still shows as being written was left by a
// writer that died.
bool WriterGone(int streamFd) {
    int r;
    do r = ::flock(streamFd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) return false;
    ::flock(streamFd, LOCK_UN);
    return true;
}

void RemoveJobLocked(DWORD jobId) {
    Jobs().Remove(jobId);
    ::unlink(StreamPath(jobId).c_str());
}

constexpr DWORD kNotPending = JOB_STATUS_PRINTED | JOB_STATUS_PAUSED | JOB_STATUS_DELETED | JOB_STATUS_DELETING;

// A job that may go to its port (the caller holds the despool lock, so a
// printing job is left over from a despooler that died): a complete one, or
// one still being written when its printer does not wait for the whole job.
bool IsPending(const Record& rec, const Record& printer) {
    const DWORD s = GetDword(rec, "Status");
    if (s & kNotPending) return false;
    if ((s & JOB_STATUS_ERROR) && !(s & JOB_STATUS_RESTART)) return false;
    if ((s & JOB_STATUS_SPOOLING) && (GetDword(printer, "Attributes") & PRINTER_ATTRIBUTE_QUEUED)) return false;
    return true;
}

// The same without the printer at hand: the printer is read only for a job
// that is still being written.
bool IsPending(const Record& rec) {
    const DWORD s = GetDword(rec, "Status");
    if (!(s & JOB_STATUS_SPOOLING)) return IsPending(rec, Record());
    Record printer;
    return LoadPrinter(GetDword(rec, "Printer"), &printer) && IsPending(rec, printer);
}

bool AnyPending() {
    for (const auto& e : Jobs().All()) {
        if (IsPending(e.rec)) return true;
    }
    return false;
}

struct Claimed {
    DWORD jobId = 0;
    Record job;
    Record printer;
};

// Takes the oldest pending job and marks it printing. Jobs being deleted
// that nobody writes any more are removed on the way.
bool Claim(Claimed* out) {
    Lock lock;
    Table jobs = Jobs();
    for (auto& e : jobs.All()) {
        DWORD s = GetDword(e.rec, "Status");
        if ((s & JOB_STATUS_DELETING) && !(s & JOB_STATUS_SPOOLING)) {
            RemoveJobLocked(e.serial);
            continue;
        }
        if (!IsPending(e.rec)) continue;
        Record printer;
        if (!LoadPrinter(GetDword(e.rec, "Printer"), &printer)) {
            RemoveJobLocked(e.serial);  // its printer is gone
            continue;
        }
        s &= ~DWORD{JOB_STATUS_RESTART | JOB_STATUS_ERROR | JOB_STATUS_COMPLETE};
        SetDword(e.rec, "Status", s | JOB_STATUS_PRINTING);
        SetStr(e.rec, "StatusText", u"");
        SetDword(e.rec, "PagesPrinted", 0);
        if (!jobs.Put(e.serial, e.rec)) continue;
        out->jobId = e.serial;
        out->job = e.rec;
        out->printer = std::move(printer);
        return true;
    }
    return false;
}

enum class Outcome { Printed, Cancelled, Restart, Error };

// The job's own state as another process may have set it; *spooling: the
// job is still being written.
Outcome Interrupted(DWORD jobId, bool* stop, bool* spooling = nullptr) {
    auto e = Jobs().Get(jobId);
    *stop = true;
    if (spooling) *spooling = false;
    if (!e) return Outcome::Cancelled;
    const DWORD s = GetDword(e->rec, "Status");
    if (spooling) *spooling = (s & JOB_STATUS_SPOOLING) != 0;
    if (s & (JOB_STATUS_DELETING | JOB_STATUS_DELETED)) return Outcome::Cancelled;
    if (s & JOB_STATUS_RESTART) return Outcome::Restart;
    *stop = false;
    return Outcome::Printed;
}

// Ends the job as the feed ended.
void Settle(const Claimed& c, Outcome outcome, const std::u16string& why) {
    Lock lock;
    Table jobs = Jobs();
    auto e = jobs.Get(c.jobId);
    if (!e) return;
    DWORD s = GetDword(e->rec, "Status");
    if (outcome != Outcome::Cancelled && (s & (JOB_STATUS_DELETING | JOB_STATUS_DELETED))) outcome = Outcome::Cancelled;
    s &= ~DWORD{JOB_STATUS_PRINTING};
    // A monitor reports the job as having left the printer at every end of
    // document; that holds only for a job that was sent whole.
    if (outcome != Outcome::Printed) s &= ~DWORD{JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE};
    switch (outcome) {
        case Outcome::Cancelled: RemoveJobLocked(c.jobId); return;
        case Outcome::Restart: break;  // pending again; the restart bit goes when it is taken
        case Outcome::Error:
            s |= JOB_STATUS_ERROR;
            SetStr(e->rec, "StatusText", why);
            break;
        case Outcome::Printed:
            if (!(GetDword(c.printer, "Attributes") & PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS)) {
                RemoveJobLocked(c.jobId);
                return;
            }
            s |= JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE;
            SetDword(e->rec, "PagesPrinted", GetDword(e->rec, "TotalPages"));
            break;
    }
    SetDword(e->rec, "Status", s);
    jobs.Put(c.jobId, e->rec);
}

// Piece sizes: a small generator seeded by the job, so runs repeat.
class PieceSizes {
public:
    explicit PieceSizes(DWORD seed) : state_(seed * 2654435761u + 0x9E3779B9u) {
        min_ = g_minPiece.load();
        max_ = g_maxPiece.load();
        if (min_ == 0 || max_ < min_) {
            min_ = kDefaultMinPiece;
            max_ = kDefaultMaxPiece;
        }
    }
    DWORD Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return min_ + state_ % (max_ - min_ + 1);
    }
    DWORD Max() const { return max_; }

private:
    uint32_t state_;
    DWORD min_, max_;
};

std::u16string Failed(const char16_t* what, DWORD error) {
    return std::u16string(what) + u" failed (" + Dec(error) + u")";
}

// Feeds the job to its port. Returns how it ended; *why for an error.
Outcome Feed(const Claimed& c, std::u16string* why) {
    std::u16string printerName = GetStr(c.printer, "Name");
    std::u16string portName = GetStr(c.printer, "Port");
    std::u16string monitorName;
    if (auto drv = FindDriver(GetStr(c.printer, "Driver"))) monitorName = GetStr(drv->rec, "Monitor");

    MONITOR* portMonitor = portmon::PortMonitorTable();
    MONITOR lm{};
    const MONITOR* top = portMonitor;
    if (!monitorName.empty()) {
        LPMONITOREX ex = LoadMonitor(monitorName, why);
        if (!ex || !MonitorTable(ex, &lm, why)) return Outcome::Error;
        top = &lm;
    }

    HANDLE port = nullptr;
    const BOOL opened = top == portMonitor ? portMonitor->pfnOpenPort(portName.data(), &port)
                                           : lm.pfnOpenPortEx(portName.data(), printerName.data(), &port, portMonitor);
    if (!opened) {
        *why = Failed(u"OpenPort", GetLastError());
        return Outcome::Error;
    }

    std::u16string doc = GetStr(c.job, "Document"), output = GetStr(c.job, "OutputFile"),
                   datatype = GetStr(c.job, "Datatype");
    DOC_INFO_1W di{doc.data(), output.empty() ? nullptr : output.data(), datatype.empty() ? nullptr : datatype.data()};
    Outcome outcome = Outcome::Printed;
    bool stop = false;
    bool started = false;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (top->pfnStartDocPort(port, printerName.data(), c.jobId, 1, reinterpret_cast<LPBYTE>(&di))) {
            started = true;
            break;
        }
        *why = Failed(u"StartDocPort", GetLastError());
        if (attempt < kAttempts) Sleep(kRetryPauseMs);
        outcome = Interrupted(c.jobId, &stop);
        if (stop) break;
    }
    if (!started) {
        top->pfnClosePort(port);
        return stop ? outcome : Outcome::Error;
    }
    why->clear();

    const int fd = ::open(StreamPath(c.jobId).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = u"the job's stream is missing";
        outcome = Outcome::Error;
    }
    PieceSizes sizes(c.jobId);
    std::vector<BYTE> buf(sizes.Max());
    int failures = 0;
    uint64_t stalledSince = 0;
    // The job as last read: still being written (the stream may grow), and
    // when it was read.
    bool spooling = (GetDword(c.job, "Status") & JOB_STATUS_SPOOLING) != 0;
    bool checked = false;
    uint64_t checkedAt = 0;
    auto interrupted = [&](bool now) {
        const uint64_t t = GetTickCount64();
        if (checked && !now && t - checkedAt < kInterruptCheckMs) return false;
        checked = true;
        checkedAt = t;
        outcome = Interrupted(c.jobId, &stop, &spooling);
        return stop;
    };
    while (fd >= 0 && outcome == Outcome::Printed) {
        const DWORD want = sizes.Next();
        ssize_t got;
        do got = ::read(fd, buf.data(), want);
        while (got < 0 && errno == EINTR);
        if (got < 0) {
            *why = u"the job's stream can't be read";
            outcome = Outcome::Error;
            break;
        }
        if (got == 0) {
            if (!spooling) break;  // all sent
            // All that is written so far is sent: the writer may add more
            // until it ends the document. What it wrote before that is read
            // on the next round.
            if (interrupted(true)) break;
            if (!spooling) continue;
            if (WriterGone(fd)) {
                if (interrupted(true)) break;
                if (spooling) {
                    *why = u"the job's writer ended without finishing the document";
                    outcome = Outcome::Error;
                    break;
                }
                continue;
            }
            Sleep(kFollowPollMs);
            continue;
        }
        DWORD offset = 0;
        const DWORD len = static_cast<DWORD>(got);
        while (offset < len) {
            if (interrupted(false)) break;
            DWORD written = 0;
            const BOOL ok = top->pfnWritePort(port, buf.data() + offset, len - offset, &written);
            written = std::min(written, len - offset);
            offset += written;
            if (!ok) {
                const DWORD err = GetLastError();
                if (++failures >= kAttempts) {
                    *why = Failed(u"WritePort", err);
                    outcome = Outcome::Error;
                    break;
                }
                Sleep(kRetryPauseMs);
                continue;
            }
            failures = 0;
            if (written > 0) {
                stalledSince = 0;
                continue;
            }
            // Taken nothing: offer again after a pause, but not for ever.
            const uint64_t now = GetTickCount64();
            if (stalledSince == 0) stalledSince = now;
            if (now - stalledSince >= kNoProgressLimitMs) {
                *why = u"the port takes no bytes";
                outcome = Outcome::Error;
                break;
            }
            Sleep(kNoProgressPauseMs);
        }
    }
    if (fd >= 0) ::close(fd);
    if (outcome == Outcome::Printed) {
        // The last check: a cancel that came with the last write.
        Outcome late = Interrupted(c.jobId, &stop);
        if (stop) outcome = late;
    }
    if (!top->pfnEndDocPort(port) && outcome == Outcome::Printed) {
        *why = Failed(u"EndDocPort", GetLastError());
        outcome = Outcome::Error;
    }
    top->pfnClosePort(port);
    return outcome;
}

void DespoolOne(const Claimed& c) {
    std::u16string why;
    const Outcome outcome = Feed(c, &why);
    Settle(c, outcome, why);
}

// --- the background despooler of this process ---
struct Background {
    std::mutex m;
    std::condition_variable cv;
    std::thread worker;
    bool on = false;
    bool envChecked = false;
    bool kicked = false;
    bool stop = false;
    bool atExit = false;
};
Background& Bg() {
    static auto* b = new Background();
    return *b;
}

void StopBackground() {
    Background& b = Bg();
    {
        std::lock_guard<std::mutex> g(b.m);
        b.stop = true;
    }
    b.cv.notify_all();
    if (b.worker.joinable()) b.worker.join();
}

void WorkerLoop() {
    Background& b = Bg();
    for (;;) {
        {
            std::unique_lock<std::mutex> g(b.m);
            b.cv.wait(g, [&] { return b.kicked || b.stop; });
            if (!b.kicked && b.stop) return;
            b.kicked = false;
        }
        DespoolPendingJobs(INFINITE);
    }
}

// Starts the worker; the caller holds b.m.
void StartWorkerLocked(Background& b) {
    if (b.worker.joinable()) return;
    b.stop = false;
    NoteThreadStarted();
    b.worker = std::thread(WorkerLoop);
    if (!b.atExit) {
        b.atExit = true;
        std::atexit(StopBackground);
    }
}

}  // namespace

void JobCompleted(DWORD) {
    Background& b = Bg();
    {
        std::lock_guard<std::mutex> g(b.m);
        if (!b.envChecked) {
            b.envChecked = true;
            const char* env = std::getenv("ZEP7K1_DESPOOL");
            if (env && std::strcmp(env, "1") == 0) b.on = true;
        }
        if (!b.on) return;
        StartWorkerLocked(b);
        b.kicked = true;
    }
    b.cv.notify_all();
}

}  // namespace zplat::despool

namespace zplat {

bool DespoolPendingJobs(DWORD timeoutMs) {
    const uint64_t start = GetTickCount64();
    auto timedOut = [&] { return timeoutMs != INFINITE && GetTickCount64() - start >= timeoutMs; };
    for (;;) {
        despool::DespoolLock lock;
        if (!lock.TryLock()) {
            if (timedOut()) return false;
            Sleep(despool::kLockPollMs);
            continue;
        }
        despool::Claimed c;
        if (!despool::Claim(&c)) return true;
        despool::DespoolOne(c);
        if (timedOut()) return !despool::AnyPending();
    }
}

void SetBackgroundDespool(bool on) {
    despool::Background& b = despool::Bg();
    bool stopNow = false;
    {
        std::lock_guard<std::mutex> g(b.m);
        b.envChecked = true;
        b.on = on;
        stopNow = !on && b.worker.joinable();
    }
    if (stopNow) despool::StopBackground();
}

void RegisterLanguageMonitor(const std::u16string& name, PFN_INITIALIZEPRINTMONITOR init) {
    despool::MonitorRegistry& reg = despool::Monitors();
    std::lock_guard<std::mutex> g(reg.m);
    const std::u16string key = spool::Fold(name);
    reg.loaded.erase(key);
    if (init) {
        reg.registered[key] = init;
    } else {
        reg.registered.erase(key);
    }
}

void SetDespoolWriteSizes(DWORD minBytes, DWORD maxBytes) {
    despool::g_minPiece = minBytes;
    despool::g_maxPiece = maxBytes;
}

}  // namespace zplat
