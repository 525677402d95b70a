// Despooling: complete jobs go from the spool folder to their port, straight
// into the port monitors (file, NUL, raw TCP) or through a language monitor
// on top of them; one job at a time across ports and processes; cancels from
// another process; ports that refuse or stall end the job in an error.
#include "testroot.h"

#include "win32/kernel.h"
#include "win32/spooler.h"
#include "win32/strings.h"
#include "win32/winsplp.h"
#include "zplat/root.h"
#include "zplat/spooler.h"
#include "zplat/usbsim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::u16string U(const std::string& s) { return Utf8ToUtf16(s); }

// Bytes that differ from position to position, so a lost or doubled piece
// shows.
std::string Stream(size_t size, uint32_t seed = 7) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

void InstallDriver(const char16_t* name, const char16_t* monitor) {
    std::u16string n = name, drv = u"Zep7k1drv.dll", ui = u"Zep7k1ui.dll", data = u"Zep7k1.ini";
    std::u16string mon = monitor ? monitor : u"";
    DRIVER_INFO_3W di{};
    di.cVersion = 3;
    di.pName = n.data();
    di.pDriverPath = drv.data();
    di.pConfigFile = ui.data();
    di.pDataFile = data.data();
    di.pMonitorName = monitor ? mon.data() : nullptr;
    ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)));
}

HANDLE OpenPrinter(const std::u16string& name, DWORD access = PRINTER_ALL_ACCESS) {
    std::u16string n = name;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, access};
    HANDLE h = nullptr;
    return OpenPrinterW(n.data(), &h, &defaults) ? h : nullptr;
}

HANDLE AddPrinter(const std::u16string& name, const std::u16string& port, const char16_t* driver,
                  DWORD attributes = PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS) {
    std::u16string n = name, p = port, d = driver;
    PRINTER_INFO_2W pi{};
    pi.pPrinterName = n.data();
    pi.pPortName = p.data();
    pi.pDriverName = d.data();
    pi.Attributes = attributes;
    return AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
}

// Prints bytes as one job; its identifier.
DWORD Print(HANDLE printer, const std::string& bytes, const char16_t* outputFile = nullptr) {
    std::u16string doc = u"report", out = outputFile ? outputFile : u"";
    DOC_INFO_1W di{doc.data(), outputFile ? out.data() : nullptr, nullptr};
    const DWORD id = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&di));
    EXPECT_NE(id, 0u);
    size_t off = 0;
    while (off < bytes.size()) {
        const DWORD n = static_cast<DWORD>(std::min<size_t>(100000, bytes.size() - off));
        DWORD written = 0;
        EXPECT_TRUE(WritePrinter(printer, const_cast<char*>(bytes.data() + off), n, &written));
        off += n;
    }
    EXPECT_TRUE(EndDocPrinter(printer));
    return id;
}

struct JobState {
    DWORD status;
    std::string text;
};
// The job's status and status text; nothing when the job is gone.
std::optional<JobState> Job(HANDLE printer, DWORD id) {
    DWORD needed = 0;
    if (GetJobW(printer, id, 1, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
    std::vector<uint64_t> buf(needed / 8 + 1);
    if (!GetJobW(printer, id, 1, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed)) return {};
    const auto* ji = reinterpret_cast<const JOB_INFO_1W*>(buf.data());
    return JobState{ji->Status, ji->pStatus ? Utf16ToUtf8(ji->pStatus) : std::string()};
}

void ConfigurePortNumber(const std::u16string& port, DWORD number) {
    HANDLE xcv = OpenPrinter(u",XcvPort " + port, SERVER_ACCESS_ADMINISTER);
    ASSERT_NE(xcv, nullptr);
    CONFIG_INFO_DATA_1 in{};
    in.dwVersion = 1;
    PORT_DATA_1 pd{};
    DWORD needed = 0, status = 1;
    ASSERT_TRUE(XcvDataW(xcv, u"GetConfigInfo", reinterpret_cast<PBYTE>(&in), sizeof in, reinterpret_cast<PBYTE>(&pd),
                         sizeof pd, &needed, &status));
    ASSERT_EQ(status, DWORD{ERROR_SUCCESS});
    pd.dwPortNumber = number;
    ASSERT_TRUE(XcvDataW(xcv, u"ConfigPort", reinterpret_cast<PBYTE>(&pd), sizeof pd, nullptr, 0, &needed, &status));
    ASSERT_EQ(status, DWORD{ERROR_SUCCESS});
    ClosePrinter(xcv);
}

// A loopback listener on an ephemeral port.
struct Listener {
    explicit Listener(int rcvbuf = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { Close(); }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Accepts one connection and reads it to its end.
    std::string TakeOneJob() {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return "accept failed";
        std::string got;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        ::close(c);
        return got;
    }
    // Accepts one connection, reads `take` bytes and resets the connection
    // (no orderly close): whatever was still buffered never reached it.
    void TakeAndReset(size_t take) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        size_t got = 0;
        while (got < take) {
            const ssize_t n = ::read(c, buf, std::min(sizeof buf, take - got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        const linger hard{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(c);
    }
    int fd = -1;
    int port = 0;
};

// --- a language monitor compiled into the test ---
// It opens the spooler's port monitor below it, forwards every call, and
// records what the spooler offered. Its write can be told to take fewer
// bytes, none at times, or none ever.
struct FakeLm {
    std::mutex m;
    std::vector<std::string> calls;
    std::vector<DWORD> offered, taken;
    MONITOR below{};
    DWORD takeAtMost = 0;     // 0: all that is offered
    int zeroEvery = 0;        // every n-th write takes nothing
    bool neverTake = false;   // no write takes anything
    std::string markerPath;   // created while a job runs (detects overlapping jobs)
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    std::atomic<int> overlaps{0};
    std::function<void(int writeIndex)> onWrite;  // before each write is forwarded
    bool readAfterFirstWrite = false;  // then two reads: a reply, and none within a short time-out
    std::vector<std::string> reads;
    std::vector<BOOL> readResults;
    std::u16string printer;
    DWORD jobId = 0;
};
FakeLm* g_lm = nullptr;

struct FakePort {
    HANDLE below = nullptr;
};

BOOL WINAPI FlOpenPortEx(LPWSTR port, LPWSTR printer, PHANDLE handle, MONITOR* pm) {
    std::lock_guard<std::mutex> g(g_lm->m);
    g_lm->calls.push_back("OpenPortEx " + Utf16ToUtf8(port) + " " + Utf16ToUtf8(printer));
    if (!pm || !pm->pfnOpenPort || !pm->pfnWritePort || !pm->pfnClosePort) {
        SetLastError(ERROR_INVALID_PRINT_MONITOR);
        return FALSE;
    }
    g_lm->below = *pm;
    auto* fp = new FakePort;
    if (!pm->pfnOpenPort(port, &fp->below)) {
        delete fp;
        return FALSE;
    }
    *handle = fp;
    return TRUE;
}

BOOL WINAPI FlStartDocPort(HANDLE h, LPWSTR printer, DWORD jobId, DWORD level, LPBYTE doc) {
    {
        std::lock_guard<std::mutex> g(g_lm->m);
        g_lm->calls.push_back("StartDocPort " + Utf16ToUtf8(printer) + " " + std::to_string(level));
        g_lm->printer = printer;
        g_lm->jobId = jobId;
    }
    const int now = ++g_lm->active;
    if (now > g_lm->maxActive) g_lm->maxActive = now;
    if (!g_lm->markerPath.empty()) {
        const int fd = ::open(g_lm->markerPath.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0) ++g_lm->overlaps;
        else ::close(fd);
    }
    return g_lm->below.pfnStartDocPort(static_cast<FakePort*>(h)->below, printer, jobId, level, doc);
}

BOOL WINAPI FlWritePort(HANDLE h, LPBYTE data, DWORD size, LPDWORD written) {
    int index;
    DWORD offer = size;
    {
        std::lock_guard<std::mutex> g(g_lm->m);
        index = static_cast<int>(g_lm->offered.size());
        g_lm->offered.push_back(size);
        if (g_lm->takeAtMost) offer = std::min(offer, g_lm->takeAtMost);
        if (g_lm->neverTake || (g_lm->zeroEvery && index % g_lm->zeroEvery == g_lm->zeroEvery - 1)) offer = 0;
    }
    if (g_lm->onWrite) g_lm->onWrite(index);
    *written = 0;
    BOOL ok = TRUE;
    if (offer) ok = g_lm->below.pfnWritePort(static_cast<FakePort*>(h)->below, data, offer, written);
    if (index == 0 && g_lm->readAfterFirstWrite) {
        HANDLE below = static_cast<FakePort*>(h)->below;
        for (int r = 0; r < 2; ++r) {
            if (r == 1) {
                COMMTIMEOUTS cto{};
                cto.ReadTotalTimeoutConstant = 50;
                g_lm->below.pfnSetPortTimeOuts(below, &cto, 0);
            }
            BYTE reply[512];
            DWORD got = 0;
            const BOOL rok = g_lm->below.pfnReadPort(below, reply, sizeof reply, &got);
            std::lock_guard<std::mutex> g(g_lm->m);
            g_lm->readResults.push_back(rok);
            g_lm->reads.emplace_back(reinterpret_cast<char*>(reply), got);
        }
    }
    std::lock_guard<std::mutex> g(g_lm->m);
    g_lm->taken.push_back(*written);
    return ok;
}

BOOL WINAPI FlEndDocPort(HANDLE h) {
    {
        std::lock_guard<std::mutex> g(g_lm->m);
        g_lm->calls.push_back("EndDocPort");
    }
    const BOOL ok = g_lm->below.pfnEndDocPort(static_cast<FakePort*>(h)->below);
    // The job has left the printer.
    HANDLE p = OpenPrinter(g_lm->printer);
    if (p) {
        SetJobW(p, g_lm->jobId, 0, nullptr, JOB_CONTROL_LAST_PAGE_EJECTED);
        ClosePrinter(p);
    }
    if (!g_lm->markerPath.empty()) ::unlink(g_lm->markerPath.c_str());
    --g_lm->active;
    return ok;
}

BOOL WINAPI FlClosePort(HANDLE h) {
    {
        std::lock_guard<std::mutex> g(g_lm->m);
        g_lm->calls.push_back("ClosePort");
    }
    auto* fp = static_cast<FakePort*>(h);
    const BOOL ok = g_lm->below.pfnClosePort(fp->below);
    delete fp;
    return ok;
}

MONITOREX g_lmTable;
std::u16string g_lmKey;

LPMONITOREX WINAPI FlInitialize(LPWSTR key) {
    g_lmKey = key ? key : u"";
    g_lmTable = MONITOREX{};
    g_lmTable.dwMonitorSize = sizeof(MONITOREX);
    g_lmTable.Monitor.pfnOpenPortEx = FlOpenPortEx;
    g_lmTable.Monitor.pfnStartDocPort = FlStartDocPort;
    g_lmTable.Monitor.pfnWritePort = FlWritePort;
    g_lmTable.Monitor.pfnEndDocPort = FlEndDocPort;
    g_lmTable.Monitor.pfnClosePort = FlClosePort;
    return &g_lmTable;
}

class Despool : public ::testing::Test {
protected:
    void SetUp() override {
        InstallDriver(u"Plain", nullptr);
        InstallDriver(u"Monitored", u"FakeLm");
        g_lm = &lm;
        zplat::RegisterLanguageMonitor(u"FakeLm", FlInitialize);
        zplat::SetPortTimeoutDefaults(1000, 200, 1000);
    }
    void TearDown() override {
        for (HANDLE h : printers) ClosePrinter(h);
        zplat::RegisterLanguageMonitor(u"FakeLm", nullptr);
        zplat::SetDespoolWriteSizes(0, 0);
        zplat::SetPortTimeoutDefaults(0, 0, 0);
        g_lm = nullptr;
    }
    HANDLE Printer(const std::u16string& name, const std::u16string& port, const char16_t* driver = u"Plain",
                   DWORD attributes = PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS) {
        HANDLE h = AddPrinter(name, port, driver, attributes);
        EXPECT_NE(h, nullptr);
        printers.push_back(h);
        return h;
    }
    std::string Real(const std::u16string& windowsPath) { return zplat::MapPath(windowsPath); }

    zt::TempRoot root;
    zt::FakeClockScope clock;
    FakeLm lm;
    std::vector<HANDLE> printers;
};

// --- children: other processes on the same machine root ---
ZT_CHILD(cancel_job) {
    HANDLE h = OpenPrinter(U(args.at(0)));
    if (!h) return 2;
    const BOOL ok = SetJobW(h, static_cast<DWORD>(std::stoul(args.at(1))), 0, nullptr, JOB_CONTROL_CANCEL);
    ClosePrinter(h);
    return ok ? 0 : 1;
}

// Despools with the test's language monitor, which marks a running job with
// a file so that a job running meanwhile in another process shows. It says
// when it is about to despool ("child.waiting") and how many jobs it started
// ("child.jobs").
ZT_CHILD(despool) {
    FakeLm childLm;
    childLm.markerPath = zplat::RootDir() + "/active.marker";
    g_lm = &childLm;
    zplat::RegisterLanguageMonitor(u"FakeLm", FlInitialize);
    std::ofstream(zplat::RootDir() + "/child.waiting") << "1";
    const bool done = zplat::DespoolPendingJobs(120000);
    g_lm = nullptr;
    int started = 0;
    for (const std::string& c : childLm.calls) started += c.rfind("StartDocPort", 0) == 0;
    std::ofstream(zplat::RootDir() + "/child.jobs") << started;
    if (childLm.overlaps) return 3;
    return done ? 0 : 1;
}

// Despools with the test's language monitor and dies in the middle of the
// job's third write, as a despooler that crashes.
ZT_CHILD(die_mid_job) {
    static FakeLm childLm;
    childLm.onWrite = [](int index) {
        if (index == 2) ::_exit(9);
    };
    g_lm = &childLm;
    zplat::SetDespoolWriteSizes(1000, 1000);
    zplat::RegisterLanguageMonitor(u"FakeLm", FlInitialize);
    zplat::DespoolPendingJobs(120000);
    return 0;
}

// Prints one job with background despooling on (from the environment) and
// returns at once: the despooler thread is joined at exit.
ZT_CHILD(print_and_exit) {
    HANDLE h = OpenPrinter(U(args.at(0)));
    if (!h) return 2;
    const DWORD id = Print(h, Stream(std::stoul(args.at(1))));
    ClosePrinter(h);
    return id ? 0 : 1;
}

// Exit 0 when the job shows these status bits (and no error) from here.
int JobShows(const std::string& printer, const std::string& id, DWORD bits) {
    HANDLE h = OpenPrinter(U(printer));
    if (!h) return 2;
    auto job = Job(h, static_cast<DWORD>(std::stoul(id)));
    ClosePrinter(h);
    if (!job) return 3;
    return (job->status & (bits | JOB_STATUS_ERROR)) == bits ? 0 : 4;
}
ZT_CHILD(job_is_spooling) { return JobShows(args.at(0), args.at(1), JOB_STATUS_SPOOLING); }
ZT_CHILD(job_is_printing) { return JobShows(args.at(0), args.at(1), JOB_STATUS_PRINTING); }

// Starts a job, writes bytes to it and dies without ending the document.
ZT_CHILD(write_and_die) {
    HANDLE h = OpenPrinter(U(args.at(0)));
    if (!h) return 2;
    std::u16string doc = u"orphan";
    DOC_INFO_1W di{doc.data(), nullptr, nullptr};
    if (!StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&di))) return 3;
    const std::string bytes = Stream(std::stoul(args.at(1)), 9);
    DWORD w = 0;
    if (!WritePrinter(h, const_cast<char*>(bytes.data()), static_cast<DWORD>(bytes.size()), &w)) return 4;
    ::_exit(7);
}

// --- file and NUL ports ---
TEST_F(Despool, FilePortsReceiveTheWholeStream) {
    ASSERT_TRUE(zplat::SetFilePortPath(u"C:\\Windows\\temp\\fileport.prn"));
    struct Case {
        const char* what;
        std::u16string port;
        const char16_t* outputFile;
        std::u16string expectFile;
    } cases[] = {
        {"FILE: with the job's output file", u"FILE:", u"C:\\Windows\\temp\\job.prn", u"C:\\Windows\\temp\\job.prn"},
        {"FILE: with the configured path", u"FILE:", nullptr, u"C:\\Windows\\temp\\fileport.prn"},
        {"a file path port", u"C:\\Windows\\temp\\port.prn", nullptr, u"C:\\Windows\\temp\\port.prn"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE p = Printer(u"P" + U(std::to_string(n++)), c.port);
        const std::string bytes = Stream(300000 + 777 * n, n);
        const DWORD id = Print(p, bytes, c.outputFile);
        ASSERT_TRUE(zplat::DespoolPendingJobs(60000));
        EXPECT_TRUE(zt::ReadFile(Real(c.expectFile)) == bytes);
        auto job = Job(p, id);
        ASSERT_TRUE(job);
        EXPECT_EQ(job->status & (JOB_STATUS_PRINTED | JOB_STATUS_PRINTING | JOB_STATUS_ERROR),
                  DWORD{JOB_STATUS_PRINTED});
    }
}

TEST_F(Despool, PrintedJobsLeaveTheQueueUnlessKept) {
    HANDLE p = Printer(u"Null", u"NUL", u"Plain", 0);
    const DWORD a = Print(p, Stream(5000)), b = Print(p, Stream(70000));
    ASSERT_TRUE(zplat::DespoolPendingJobs(60000));
    EXPECT_FALSE(Job(p, a));
    EXPECT_FALSE(Job(p, b));
    EXPECT_FALSE(std::filesystem::exists(zplat::JobStreamPath(a)));
    DWORD needed = 0, returned = 5;
    EnumJobsW(p, 0, 10, 1, nullptr, 0, &needed, &returned);
    EXPECT_EQ(returned, 0u);
}

// A job that has left the queue leaves a note of how it ended, for the
// program that printed it: printed, cancelled while it waited, cancelled by
// the removal of its printer; a job still in the queue has none, and a note
// that was read can be dropped.
TEST_F(Despool, JobsThatLeaveTheQueueLeaveANoteOfTheirEnd) {
    HANDLE p = Printer(u"Null", u"NUL", u"Plain", 0);
    const DWORD printed = Print(p, Stream(5000));
    ASSERT_TRUE(zplat::DespoolPendingJobs(60000));
    HANDLE held = Printer(u"Held", u"NUL", u"Plain", PRINTER_ATTRIBUTE_QUEUED);
    const DWORD cancelled = Print(held, Stream(100));
    ASSERT_TRUE(SetJobW(held, cancelled, 0, nullptr, JOB_CONTROL_PAUSE));
    const DWORD waiting = Print(held, Stream(100));
    ASSERT_TRUE(SetJobW(held, waiting, 0, nullptr, JOB_CONTROL_PAUSE));
    EXPECT_EQ(zplat::JobEnding(waiting), zplat::JobEnd::Unknown);
    ASSERT_TRUE(SetJobW(held, cancelled, 0, nullptr, JOB_CONTROL_CANCEL));
    HANDLE gone = Printer(u"Gone", u"NUL", u"Plain", PRINTER_ATTRIBUTE_QUEUED);
    const DWORD removed = Print(gone, Stream(100));
    ASSERT_TRUE(DeletePrinter(gone));

    std::u16string why;
    EXPECT_EQ(zplat::JobEnding(printed, &why), zplat::JobEnd::Printed);
    EXPECT_EQ(zplat::JobEnding(cancelled, &why), zplat::JobEnd::Cancelled);
    EXPECT_EQ(zplat::JobEnding(removed, &why), zplat::JobEnd::Cancelled);
    EXPECT_EQ(Utf16ToUtf8(why), "the printer was removed");
    EXPECT_EQ(zplat::JobEnding(waiting), zplat::JobEnd::Unknown);
    zplat::ForgetJobEnding(printed);
    EXPECT_EQ(zplat::JobEnding(printed), zplat::JobEnd::Unknown);
}

TEST_F(Despool, FilePortWithoutAPathFailsTheJob) {
    HANDLE p = Printer(u"Nowhere", u"FILE:");
    const std::string bytes = Stream(1000);
    const DWORD id = Print(p, bytes);
    // An error is not waiting any more: the call ends.
    ASSERT_TRUE(zplat::DespoolPendingJobs(60000));
    auto job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->status & JOB_STATUS_ERROR);
    EXPECT_FALSE(job->status & JOB_STATUS_PRINTING);
    EXPECT_NE(job->text.find("StartDocPort failed"), std::string::npos) << job->text;
    // A restart after the path is set prints it.
    ASSERT_TRUE(zplat::SetFilePortPath(u"C:\\Windows\\temp\\later.prn"));
    ASSERT_TRUE(SetJobW(p, id, 0, nullptr, JOB_CONTROL_RESTART));
    ASSERT_TRUE(zplat::DespoolPendingJobs(60000));
    EXPECT_TRUE(zt::ReadFile(Real(u"C:\\Windows\\temp\\later.prn")) == bytes);
    job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status & (JOB_STATUS_PRINTED | JOB_STATUS_ERROR | JOB_STATUS_RESTART), DWORD{JOB_STATUS_PRINTED});
}

TEST_F(Despool, JobsStillBeingWrittenWaitOnAQueuedPrinter) {
    HANDLE p = Printer(u"Slow", u"C:\\Windows\\temp\\slow.prn", u"Plain",
                       PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS | PRINTER_ATTRIBUTE_QUEUED);
    std::u16string doc = u"open";
    DOC_INFO_1W di{doc.data(), nullptr, nullptr};
    const DWORD id = StartDocPrinterW(p, 1, reinterpret_cast<LPBYTE>(&di));
    ASSERT_NE(id, 0u);
    DWORD w = 0;
    ASSERT_TRUE(WritePrinter(p, const_cast<char*>("first"), 5, &w));
    ASSERT_TRUE(zplat::DespoolPendingJobs(1000));
    EXPECT_FALSE(std::filesystem::exists(Real(u"C:\\Windows\\temp\\slow.prn")));
    ASSERT_TRUE(WritePrinter(p, const_cast<char*>(" second"), 7, &w));
    ASSERT_TRUE(EndDocPrinter(p));
    ASSERT_TRUE(zplat::DespoolPendingJobs(1000));
    EXPECT_EQ(zt::ReadFile(Real(u"C:\\Windows\\temp\\slow.prn")), "first second");
    ASSERT_TRUE(Job(p, id));
}

// --- jobs followed while they are written ---

// Bytes the test's language monitor has passed to the port so far.
size_t TakenSoFar(FakeLm& lm) {
    std::lock_guard<std::mutex> g(lm.m);
    size_t sum = 0;
    for (DWORD t : lm.taken) sum += t;
    return sum;
}

// Waits (in real time, for the other thread) until pred holds; false after
// 20 s.
template <class Pred>
bool Eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A job is written by one thread piece by piece; the despooler (this
// thread) follows it: each piece reaches the port before the next is
// written, the port gets exactly the stream, and the job ends printed.
TEST_F(Despool, JobOfAPrinterThatDoesNotWaitGoesOutWhileItIsWritten) {
    zplat::SetDespoolWriteSizes(700, 5000);
    HANDLE p = Printer(u"Eager", u"C:\\Windows\\temp\\eager.prn", u"Monitored");
    const std::string bytes = Stream(120000, 3);
    std::u16string doc = u"growing";
    DOC_INFO_1W di{doc.data(), nullptr, nullptr};
    const DWORD id = StartDocPrinterW(p, 1, reinterpret_cast<LPBYTE>(&di));
    ASSERT_NE(id, 0u);
    std::atomic<int> piecesAhead{0};  // pieces that reached the port before the next one was written
    std::atomic<bool> ended{false};
    std::thread writer([&] {
        const size_t pieces[] = {1, 33, 4096, 10000, 777, 50000};
        size_t at = 0;
        for (size_t piece : pieces) {
            DWORD w = 0;
            EXPECT_TRUE(WritePrinter(p, const_cast<char*>(bytes.data() + at), static_cast<DWORD>(piece), &w));
            at += piece;
            if (Eventually([&] { return TakenSoFar(lm) == at; })) ++piecesAhead;
        }
        DWORD w = 0;
        EXPECT_TRUE(WritePrinter(p, const_cast<char*>(bytes.data() + at), static_cast<DWORD>(bytes.size() - at), &w));
        EXPECT_TRUE(EndDocPrinter(p));
        ended = true;
    });
    ASSERT_TRUE(zplat::DespoolPendingJobs(600000));
    writer.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(piecesAhead.load(), 6);
    EXPECT_TRUE(zt::ReadFile(Real(u"C:\\Windows\\temp\\eager.prn")) == bytes);
    EXPECT_EQ(std::count(lm.calls.begin(), lm.calls.end(), "StartDocPort Eager 1"), 1);
    auto job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status & (JOB_STATUS_PRINTED | JOB_STATUS_PRINTING | JOB_STATUS_SPOOLING | JOB_STATUS_ERROR),
              DWORD{JOB_STATUS_PRINTED});
}

// A job followed while it is written ends when it is cancelled from another
// process, and when its writer aborts it: the port got a part of it, the
// job is gone, the writer's next write fails.
TEST_F(Despool, JobFollowedWhileWrittenEndsWhenCancelledOrAborted) {
    for (bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "aborted by the writer" : "cancelled from another process");
        const std::u16string name = abort ? u"Aborted" : u"Cancelled";
        const std::u16string file = u"C:\\Windows\\temp\\" + name + u".prn";
        HANDLE p = Printer(name, file, u"Monitored");
        lm.calls.clear();
        lm.taken.clear();
        lm.offered.clear();
        const std::string bytes = Stream(60000, 5);
        std::u16string doc = u"stopped";
        DOC_INFO_1W di{doc.data(), nullptr, nullptr};
        const DWORD id = StartDocPrinterW(p, 1, reinterpret_cast<LPBYTE>(&di));
        ASSERT_NE(id, 0u);
        std::thread writer([&] {
            DWORD w = 0;
            EXPECT_TRUE(WritePrinter(p, const_cast<char*>(bytes.data()), 20000, &w));
            EXPECT_TRUE(Eventually([&] { return TakenSoFar(lm) == 20000; }));
            if (abort) {
                EXPECT_TRUE(AbortPrinter(p));
                return;
            }
            EXPECT_EQ(zt::WaitChild(zt::SpawnSelf("cancel_job", {Utf16ToUtf8(name), std::to_string(id)})), 0);
            EXPECT_FALSE(WritePrinter(p, const_cast<char*>(bytes.data() + 20000), 20000, &w));
            EXPECT_EQ(GetLastError(), DWORD{ERROR_PRINT_CANCELLED});
            EXPECT_TRUE(EndDocPrinter(p));
        });
        ASSERT_TRUE(zplat::DespoolPendingJobs(600000));
        writer.join();
        EXPECT_EQ(zt::ReadFile(Real(file)), bytes.substr(0, 20000));
        ASSERT_GE(lm.calls.size(), 2u);
        EXPECT_EQ(lm.calls[lm.calls.size() - 2], "EndDocPort");
        EXPECT_EQ(lm.calls.back(), "ClosePort");
        EXPECT_FALSE(Job(p, id));
        EXPECT_FALSE(std::filesystem::exists(zplat::JobStreamPath(id)));
    }
}

// A writer in another process that dies before it ends the document: the
// next spooler call of any process ends the job as failed (its writer's
// mark on the stream is gone), it is never sent to the port, and a cancel
// removes it at once.
TEST_F(Despool, JobWhoseWriterDiedFailsAndIsNeverSent) {
    HANDLE p = Printer(u"Orphan", u"C:\\Windows\\temp\\orphan.prn", u"Monitored");
    const int child = zt::SpawnSelf("write_and_die", {"Orphan", "30000"});
    EXPECT_EQ(zt::WaitChild(child), 7);
    const DWORD id = 1;
    auto job = Job(p, id);  // the first call after the death
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->status & JOB_STATUS_ERROR);
    EXPECT_FALSE(job->status & (JOB_STATUS_SPOOLING | JOB_STATUS_PRINTING));
    EXPECT_EQ(job->text, "the program that wrote the job ended before it finished the document");
    ASSERT_TRUE(zplat::DespoolPendingJobs(600000));
    EXPECT_TRUE(lm.calls.empty());
    EXPECT_FALSE(std::filesystem::exists(Real(u"C:\\Windows\\temp\\orphan.prn")));
    ASSERT_TRUE(SetJobW(p, id, 0, nullptr, JOB_CONTROL_CANCEL));
    EXPECT_FALSE(Job(p, id));
    EXPECT_FALSE(std::filesystem::exists(zplat::JobStreamPath(id)));
    EXPECT_EQ(zplat::JobEnding(id), zplat::JobEnd::Cancelled);
}

// The same found by a cancel: the job left "being written" by the dead
// writer goes at once instead of staying "deleting".
TEST_F(Despool, CancelOfAJobWhoseWriterDiedRemovesIt) {
    HANDLE p = Printer(u"Orphan", u"C:\\Windows\\temp\\orphan.prn", u"Monitored", PRINTER_ATTRIBUTE_QUEUED);
    EXPECT_EQ(zt::WaitChild(zt::SpawnSelf("write_and_die", {"Orphan", "30000"})), 7);
    ASSERT_TRUE(SetJobW(p, 1, 0, nullptr, JOB_CONTROL_CANCEL));
    EXPECT_FALSE(Job(p, 1));
    DWORD needed = 0, returned = 5;
    EnumJobsW(p, 0, 10, 1, nullptr, 0, &needed, &returned);
    EXPECT_EQ(returned, 0u);
}

// A writer that is alive keeps its job: neither the calls of this process
// nor those of another end it while the document is open.
TEST_F(Despool, JobOfALiveWriterIsNotTakenForAnOrphan) {
    HANDLE p = Printer(u"Busy", u"C:\\Windows\\temp\\busy.prn", u"Monitored", PRINTER_ATTRIBUTE_QUEUED);
    std::u16string doc = u"open";
    DOC_INFO_1W di{doc.data(), nullptr, nullptr};
    const DWORD id = StartDocPrinterW(p, 1, reinterpret_cast<LPBYTE>(&di));
    ASSERT_NE(id, 0u);
    EXPECT_EQ(zt::WaitChild(zt::SpawnSelf("job_is_spooling", {"Busy", std::to_string(id)})), 0);
    auto job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status & (JOB_STATUS_SPOOLING | JOB_STATUS_ERROR), DWORD{JOB_STATUS_SPOOLING});
    ASSERT_TRUE(EndDocPrinter(p));
    job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_FALSE(job->status & (JOB_STATUS_SPOOLING | JOB_STATUS_ERROR));
}

// --- raw TCP ---
TEST_F(Despool, TcpPortSendsTheStreamToTheConfiguredNumber) {
    Listener listener;
    HANDLE p = Printer(u"Net", u"IP_127.0.0.1");
    ConfigurePortNumber(u"IP_127.0.0.1", static_cast<DWORD>(listener.port));
    const std::string bytes = Stream(3 << 20);
    std::string got;
    std::thread printer([&] { got = listener.TakeOneJob(); });
    const DWORD id = Print(p, bytes);
    const bool done = zplat::DespoolPendingJobs(600000);
    printer.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes);
    auto job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->status & JOB_STATUS_PRINTED);
}

TEST_F(Despool, TcpPortThatRefusesFailsTheJob) {
    int number;
    {
        Listener gone;
        number = gone.port;
    }  // nobody listens there any more
    HANDLE p = Printer(u"Refusing", u"IP_127.0.0.1");
    ConfigurePortNumber(u"IP_127.0.0.1", static_cast<DWORD>(number));
    const DWORD id = Print(p, Stream(10000));
    ASSERT_TRUE(zplat::DespoolPendingJobs(600000));
    auto job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->status & JOB_STATUS_ERROR);
    EXPECT_NE(job->text.find("StartDocPort failed (" + std::to_string(ERROR_CONNECTION_REFUSED) + ")"),
              std::string::npos)
        << job->text;
}

TEST_F(Despool, TcpPortResetBeforeTheJobsEndFailsTheJob) {
    // Every byte fits in the socket buffers, so each write succeeds; the
    // printer resets after taking a few of them. The job did not print.
    Listener listener;
    HANDLE p = Printer(u"Resetting", u"IP_127.0.0.1");
    ConfigurePortNumber(u"IP_127.0.0.1", static_cast<DWORD>(listener.port));
    std::thread printer([&] { listener.TakeAndReset(100); });
    const DWORD id = Print(p, Stream(10000));
    ASSERT_TRUE(zplat::DespoolPendingJobs(600000));
    printer.join();
    auto job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->status & JOB_STATUS_ERROR) << job->text;
    EXPECT_FALSE(job->status & JOB_STATUS_PRINTED);
}

TEST_F(Despool, TcpPortThatStopsReadingFailsTheJob) {
    // The printer accepts and never reads: once the socket buffers are full
    // the writes time out.
    Listener listener(4096);
    HANDLE p = Printer(u"Stalling", u"IP_127.0.0.1");
    ConfigurePortNumber(u"IP_127.0.0.1", static_cast<DWORD>(listener.port));
    const DWORD id = Print(p, Stream(24 << 20));
    ASSERT_TRUE(zplat::DespoolPendingJobs(600000));
    auto job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->status & JOB_STATUS_ERROR);
    EXPECT_NE(job->text.find("WritePort failed (" + std::to_string(ERROR_TIMEOUT) + ")"), std::string::npos)
        << job->text;
}

// --- through a language monitor ---
TEST_F(Despool, LanguageMonitorGetsTheStreamInVaryingWrites) {
    lm.takeAtMost = 5000;  // takes part of most offers
    lm.zeroEvery = 5;      // and now and then nothing
    HANDLE p = Printer(u"Office", u"FILE:", u"Monitored");
    const std::string bytes = Stream(700000);
    const DWORD id = Print(p, bytes, u"C:\\Windows\\temp\\lm.prn");
    ASSERT_TRUE(zplat::DespoolPendingJobs(600000));
    EXPECT_TRUE(zt::ReadFile(Real(u"C:\\Windows\\temp\\lm.prn")) == bytes);
    EXPECT_EQ(g_lmKey, u"System\\CurrentControlSet\\Control\\Print\\Monitors\\FakeLm");
    ASSERT_GE(lm.calls.size(), 4u);
    EXPECT_EQ(lm.calls[0], "OpenPortEx FILE: Office");
    EXPECT_EQ(lm.calls[1], "StartDocPort Office 1");
    EXPECT_EQ(lm.calls[lm.calls.size() - 2], "EndDocPort");
    EXPECT_EQ(lm.calls.back(), "ClosePort");
    size_t total = 0;
    std::set<DWORD> sizes;
    for (size_t i = 0; i < lm.taken.size(); ++i) {
        total += lm.taken[i];
        sizes.insert(lm.offered[i]);
        EXPECT_LE(lm.offered[i], 65536u);
        // A piece partly taken is offered again from where it stopped.
        if (i > 0 && lm.taken[i - 1] < lm.offered[i - 1]) {
            EXPECT_EQ(lm.offered[i], lm.offered[i - 1] - lm.taken[i - 1]);
        }
    }
    EXPECT_EQ(total, bytes.size());
    EXPECT_GT(sizes.size(), 10u);
    auto job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status & (JOB_STATUS_PRINTED | JOB_STATUS_PRINTING), DWORD{JOB_STATUS_PRINTED});
}

TEST_F(Despool, TinyWritesAddUpToTheStream) {
    zplat::SetDespoolWriteSizes(1, 7);
    HANDLE p = Printer(u"Office", u"C:\\Windows\\temp\\tiny.prn", u"Monitored");
    const std::string bytes = Stream(3001);
    Print(p, bytes);
    ASSERT_TRUE(zplat::DespoolPendingJobs(600000));
    EXPECT_TRUE(zt::ReadFile(Real(u"C:\\Windows\\temp\\tiny.prn")) == bytes);
    std::set<DWORD> sizes(lm.offered.begin(), lm.offered.end());
    EXPECT_EQ(*sizes.begin(), 1u);
    EXPECT_EQ(*sizes.rbegin(), 7u);
}

TEST_F(Despool, MonitorThatNeverTakesBytesFailsTheJob) {
    lm.neverTake = true;
    HANDLE p = Printer(u"Office", u"NUL", u"Monitored");
    const DWORD id = Print(p, Stream(20000));
    ASSERT_TRUE(zplat::DespoolPendingJobs(INFINITE));
    auto job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->status & JOB_STATUS_ERROR);
    EXPECT_EQ(job->text, "the port takes no bytes");
    EXPECT_EQ(lm.calls.back(), "ClosePort");
    // Offered again and again while the clock ran on, then given up.
    EXPECT_GT(lm.offered.size(), 100u);
}

TEST_F(Despool, MissingLanguageMonitorFailsTheJob) {
    InstallDriver(u"Lost", u"NoSuchMonitor");
    HANDLE p = Printer(u"Office", u"NUL", u"Lost");
    const DWORD id = Print(p, Stream(100));
    ASSERT_TRUE(zplat::DespoolPendingJobs(60000));
    auto job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->status & JOB_STATUS_ERROR);
    EXPECT_EQ(job->text, "language monitor NoSuchMonitor.dll not found");
}

// The job's record is read again before a write once 50 ms have passed
// since the last reading: a cancel from another process ends the feed within
// that time (here the port takes stepMs per write).
TEST_F(Despool, CancelFromAnotherProcessStopsBetweenWrites) {
    struct Case {
        uint64_t stepMs;
        int maxWritesAfterCancel;
    } cases[] = {{60, 0}, {50, 0}, {10, 5}, {0, 1 << 30}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stepMs);
        zplat::SetDespoolWriteSizes(100, 300);
        const std::u16string name = u"Office" + U(std::to_string(n));
        const std::u16string file = u"C:\\Windows\\temp\\cancel" + U(std::to_string(n++)) + u".prn";
        HANDLE p = Printer(name, file, u"Monitored");
        const std::string bytes = Stream(200000);
        const DWORD id = Print(p, bytes);
        lm.offered.clear();
        lm.calls.clear();
        int writesAfterCancel = -1;
        lm.onWrite = [&](int index) {
            clock.clock.Advance(c.stepMs);
            if (index == 3) {
                EXPECT_EQ(zt::WaitChild(zt::SpawnSelf("cancel_job", {Utf16ToUtf8(name), std::to_string(id)})), 0);
                writesAfterCancel = 0;
            } else if (writesAfterCancel >= 0) {
                ++writesAfterCancel;
            }
        };
        ASSERT_TRUE(zplat::DespoolPendingJobs(600000));
        lm.onWrite = nullptr;
        if (c.stepMs == 0) {
            // A clock that stands still: the record is read before the first
            // write and after the last one only, so the whole stream goes and
            // the cancel still takes the job out of the queue.
            EXPECT_TRUE(zt::ReadFile(Real(file)) == bytes);
        } else {
            EXPECT_LE(writesAfterCancel, c.maxWritesAfterCancel);
            EXPECT_GE(writesAfterCancel, 0);
            EXPECT_LT(zt::ReadFile(Real(file)).size(), bytes.size());
        }
        ASSERT_GE(lm.calls.size(), 2u);
        EXPECT_EQ(lm.calls[lm.calls.size() - 2], "EndDocPort");
        EXPECT_EQ(lm.calls.back(), "ClosePort");
        EXPECT_FALSE(Job(p, id));
        EXPECT_FALSE(std::filesystem::exists(zplat::JobStreamPath(id)));
    }
}

TEST_F(Despool, RestartMidJobSendsItAgainFromTheStart) {
    zplat::SetDespoolWriteSizes(1000, 2000);
    HANDLE p = Printer(u"Office", u"C:\\Windows\\temp\\restart.prn", u"Monitored");
    const std::string bytes = Stream(30000);
    const DWORD id = Print(p, bytes);
    bool restarted = false;
    lm.onWrite = [&](int index) {
        if (index == 4 && !restarted) {
            restarted = true;
            EXPECT_TRUE(SetJobW(p, id, 0, nullptr, JOB_CONTROL_RESTART));
        }
    };
    ASSERT_TRUE(zplat::DespoolPendingJobs(600000));
    EXPECT_TRUE(restarted);
    EXPECT_EQ(std::count(lm.calls.begin(), lm.calls.end(), "StartDocPort Office 1"), 2);
    EXPECT_TRUE(zt::ReadFile(Real(u"C:\\Windows\\temp\\restart.prn")) == bytes);
    auto job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status & (JOB_STATUS_PRINTED | JOB_STATUS_RESTART | JOB_STATUS_PRINTING), DWORD{JOB_STATUS_PRINTED});
}

// A despooler that dies in the middle of a job: the printer has part of it,
// so the job is not sent again by itself; it fails (seen by the next call of
// any process), and only a restart sends it again, whole.
TEST_F(Despool, JobOfADespoolerThatDiedFailsAndGoesAgainOnlyWhenRestarted) {
    HANDLE p = Printer(u"Office", u"C:\\Windows\\temp\\crash.prn", u"Monitored");
    const std::string bytes = Stream(20000);
    const DWORD id = Print(p, bytes);
    EXPECT_EQ(zt::WaitChild(zt::SpawnSelf("die_mid_job", {})), 9);
    const std::string partial = zt::ReadFile(Real(u"C:\\Windows\\temp\\crash.prn"));
    EXPECT_LT(partial.size(), bytes.size());
    auto job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status & (JOB_STATUS_PRINTING | JOB_STATUS_ERROR), DWORD{JOB_STATUS_ERROR});
    EXPECT_EQ(job->text, "the program that printed the job ended before the job was finished");
    ASSERT_TRUE(zplat::DespoolPendingJobs(600000));
    EXPECT_TRUE(lm.calls.empty()) << "sent again";
    EXPECT_TRUE(zt::ReadFile(Real(u"C:\\Windows\\temp\\crash.prn")) == partial);
    ASSERT_TRUE(SetJobW(p, id, 0, nullptr, JOB_CONTROL_RESTART));
    ASSERT_TRUE(zplat::DespoolPendingJobs(600000));
    EXPECT_TRUE(zt::ReadFile(Real(u"C:\\Windows\\temp\\crash.prn")) == bytes);
    job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status & (JOB_STATUS_PRINTED | JOB_STATUS_PRINTING | JOB_STATUS_ERROR), DWORD{JOB_STATUS_PRINTED});
}

// While a despooler works, its job is printing and stays so for the calls of
// every process.
TEST_F(Despool, PrintingJobOfALiveDespoolerIsNotTakenForAnOrphan) {
    HANDLE p = Printer(u"Office", u"C:\\Windows\\temp\\live.prn", u"Monitored");
    const DWORD id = Print(p, Stream(20000));
    std::optional<JobState> seen;
    int childCode = -1;
    lm.onWrite = [&](int index) {
        if (index != 1) return;
        seen = Job(p, id);
        childCode = zt::WaitChild(zt::SpawnSelf("job_is_printing", {"Office", std::to_string(id)}));
    };
    zplat::SetDespoolWriteSizes(1000, 1000);
    ASSERT_TRUE(zplat::DespoolPendingJobs(600000));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->status & (JOB_STATUS_PRINTING | JOB_STATUS_ERROR), DWORD{JOB_STATUS_PRINTING});
    EXPECT_EQ(childCode, 0);
    auto job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->status & JOB_STATUS_PRINTED);
}

TEST_F(Despool, OneJobAtATimeAcrossPortsThreadsAndProcesses) {
    lm.markerPath = zplat::RootDir() + "/active.marker";
    zplat::SetDespoolWriteSizes(1000, 4000);
    HANDLE a = Printer(u"A", u"C:\\Windows\\temp\\a.prn", u"Monitored", 0);
    HANDLE b = Printer(u"B", u"C:\\Windows\\temp\\b.prn", u"Monitored", 0);
    std::vector<DWORD> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(Print(a, Stream(40000, i)));
        ids.push_back(Print(b, Stream(40000, i + 10)));
    }
    // The other process starts while this one is in the middle of its first
    // job, so it has to wait for the lock; which of the three despoolers
    // takes the remaining jobs is up to the scheduler, so the test counts the
    // jobs of all of them.
    const std::string waiting = zplat::RootDir() + "/child.waiting";
    std::atomic<int> child{-1};
    lm.onWrite = [&](int index) {
        if (index != 0 || child.load() >= 0) return;
        child = zt::SpawnSelf("despool", {});
        for (int i = 0; i < 30000 && !std::filesystem::exists(waiting); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::atomic<int> ok{0};
    std::thread t1([&] { ok += zplat::DespoolPendingJobs(INFINITE); });
    std::thread t2([&] { ok += zplat::DespoolPendingJobs(INFINITE); });
    t1.join();
    t2.join();
    ASSERT_GE(child.load(), 0);
    EXPECT_TRUE(std::filesystem::exists(waiting));
    EXPECT_EQ(zt::WaitChild(child), 0);  // the child saw no overlap and finished
    int childJobs = -1;
    std::ifstream(zplat::RootDir() + "/child.jobs") >> childJobs;
    int parentJobs = 0;
    for (const std::string& c : lm.calls) parentJobs += c.rfind("StartDocPort", 0) == 0;
    EXPECT_EQ(parentJobs + childJobs, 6) << parentJobs << " here, " << childJobs << " in the child";
    EXPECT_EQ(ok.load(), 2);
    EXPECT_EQ(lm.maxActive.load(), 1);  // this process started the first job itself
    EXPECT_EQ(lm.overlaps.load(), 0);
    for (HANDLE h : {a, b}) {
        DWORD needed = 0, returned = 5;
        EnumJobsW(h, 0, 10, 1, nullptr, 0, &needed, &returned);
        EXPECT_EQ(returned, 0u);
    }
    for (DWORD id : ids) EXPECT_FALSE(std::filesystem::exists(zplat::JobStreamPath(id))) << id;
    // Each port's file holds the last job printed on it, whole.
    const std::string fa = zt::ReadFile(Real(u"C:\\Windows\\temp\\a.prn"));
    const std::string fb = zt::ReadFile(Real(u"C:\\Windows\\temp\\b.prn"));
    EXPECT_TRUE(fa == Stream(40000, 2));
    EXPECT_TRUE(fb == Stream(40000, 12));
}

// --- simulated USB ---
TEST_F(Despool, UsbPortCarriesTheJobOutAndRepliesBack) {
    zplat::SetPortTimeoutDefaults(5000, 5000, 5000);
    namespace us = zplat::usbsim;
    us::DeviceListener device;
    std::string error;
    ASSERT_TRUE(device.Listen("USB001", &error)) << error;
    const std::string bytes = Stream(300000);
    std::string got;
    bool endOfJob = false;
    std::thread printer([&] {
        us::Connection c = device.Accept(600000);
        if (!c.IsOpen()) return;
        bool replied = false;
        for (;;) {
            us::Frame f;
            if (c.ReadFrame(&f, 600000) != us::ReadResult::Frame) break;
            if (f.type == us::kData) got.append(f.data.begin(), f.data.end());
            if (f.type == us::kEndOfJob) {
                endOfJob = true;
                us::SendEndOfJobAck(c);
                break;
            }
            if (!replied && got.size() >= 17) {
                replied = true;
                const std::string reply = "STATUS-REPLY";
                us::SendReadData(c, reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
            }
        }
    });
    lm.readAfterFirstWrite = true;
    HANDLE p = Printer(u"Desk", u"USB001", u"Monitored");
    const DWORD id = Print(p, bytes);
    const bool done = zplat::DespoolPendingJobs(600000);
    printer.join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(got == bytes);
    EXPECT_TRUE(endOfJob);
    ASSERT_EQ(lm.reads.size(), 2u);
    EXPECT_EQ(lm.reads[0], "STATUS-REPLY");
    EXPECT_TRUE(lm.readResults[0]);
    EXPECT_EQ(lm.reads[1], "");  // nothing more came: 0 bytes, no failure
    EXPECT_TRUE(lm.readResults[1]);
    auto job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->status & JOB_STATUS_PRINTED);
}

// The end of a document is the printer's word that it took the job: over
// USB its answer to the end of job, over TCP its close of the connection.
// A printer that reads every byte and then says nothing, resets before it
// answers, or (TCP) keeps the connection open has not taken the job's end,
// and the job fails instead of being reported printed.
TEST_F(Despool, PortsEndTheDocumentOnlyWhenThePrinterTookIt) {
    namespace us = zplat::usbsim;
    enum class Device { Answers, Resets, Silent };
    struct Case {
        const char* what;
        bool usb;
        Device printer;
        DWORD error;  // 0: printed
    } cases[] = {
        {"USB, the printer answers the end", true, Device::Answers, 0},
        {"USB, the printer resets before its answer", true, Device::Resets, ERROR_CONNECTION_ABORTED},
        {"USB, the printer never answers", true, Device::Silent, ERROR_TIMEOUT},
        {"TCP, the printer closes after the end", false, Device::Answers, 0},
        {"TCP, the printer resets after the end", false, Device::Resets, ERROR_CONNECTION_ABORTED},
        {"TCP, the printer keeps the connection open", false, Device::Silent, ERROR_TIMEOUT},
    };
    zplat::SetPortTimeoutDefaults(5000, 500, 5000);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string name = u"P" + U(std::to_string(++n));
        std::string got;
        std::atomic<bool> release{false};
        std::thread device;
        us::DeviceListener usb;
        Listener tcp;
        HANDLE p;
        if (c.usb) {
            const std::string port = "USB" + std::to_string(100 + n);
            std::string error;
            ASSERT_TRUE(usb.Listen(port, &error)) << error;
            p = Printer(name, U(port));
            device = std::thread([&] {
                us::Connection conn = usb.Accept(600000);
                us::Frame f;
                while (conn.ReadFrame(&f, 600000) == us::ReadResult::Frame) {
                    if (f.type == us::kData) got.append(f.data.begin(), f.data.end());
                    if (f.type != us::kEndOfJob) continue;
                    if (c.printer == Device::Answers) us::SendEndOfJobAck(conn);
                    if (c.printer == Device::Resets) conn.Abort();
                    if (c.printer == Device::Silent) {
                        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    break;
                }
            });
        } else {
            p = Printer(name, u"IP_127.0.0.1");
            ConfigurePortNumber(u"IP_127.0.0.1", static_cast<DWORD>(tcp.port));
            device = std::thread([&] {
                const int conn = ::accept(tcp.fd, nullptr, nullptr);
                char buf[65536];
                for (;;) {
                    const ssize_t r = ::read(conn, buf, sizeof buf);
                    if (r < 0 && errno == EINTR) continue;
                    if (r <= 0) break;
                    got.append(buf, static_cast<size_t>(r));
                }
                if (c.printer == Device::Resets) {
                    const linger hard{1, 0};
                    ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                }
                if (c.printer == Device::Silent) {
                    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                ::close(conn);
            });
        }
        const std::string bytes = Stream(50000, n);
        const DWORD id = Print(p, bytes);
        const bool done = zplat::DespoolPendingJobs(600000);
        release = true;
        device.join();
        ASSERT_TRUE(done);
        EXPECT_TRUE(got == bytes);
        auto job = Job(p, id);
        ASSERT_TRUE(job);
        if (c.error == 0) {
            EXPECT_EQ(job->status & (JOB_STATUS_PRINTED | JOB_STATUS_ERROR), DWORD{JOB_STATUS_PRINTED}) << job->text;
        } else {
            EXPECT_EQ(job->status & (JOB_STATUS_PRINTED | JOB_STATUS_ERROR), DWORD{JOB_STATUS_ERROR});
            EXPECT_EQ(job->text, "EndDocPort failed (" + std::to_string(c.error) + ")");
        }
    }
}

TEST_F(Despool, UsbPortWithoutAPrinterFailsTheJob) {
    HANDLE p = Printer(u"Desk", u"USB002");
    const DWORD id = Print(p, Stream(100));
    ASSERT_TRUE(zplat::DespoolPendingJobs(600000));
    auto job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->status & JOB_STATUS_ERROR);
    EXPECT_EQ(job->text, "StartDocPort failed (" + std::to_string(ERROR_NOT_READY) + ")");
}

// With the ports' own time-outs, a missing USB printer is told within a few
// seconds: its port waits a moment for a printer being attached, not the
// network's connect time, on each of the spooler's three tries.
TEST_F(Despool, UsbPortWithoutAPrinterIsGivenUpWithinSeconds) {
    zplat::SetPortTimeoutDefaults(0, 0, 0);
    HANDLE p = Printer(u"Desk", u"USB003");
    const DWORD id = Print(p, Stream(100));
    const uint64_t before = clock.clock.NowMs();
    ASSERT_TRUE(zplat::DespoolPendingJobs(600000));
    const uint64_t waited = clock.clock.NowMs() - before;
    auto job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->status & JOB_STATUS_ERROR);
    // Three tries of one second with a second's pause between them.
    EXPECT_GE(waited, 3000u);
    EXPECT_LE(waited, 6000u);
}

// --- the package's own language monitor, loaded from the program's folder ---
TEST_F(Despool, PackageLanguageMonitorCarriesAJobToATcpPrinter) {
    WCHAR exe[MAX_PATH * 2] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH * 2);
    const std::string dir = zplat::MapPath(exe).substr(0, zplat::MapPath(exe).find_last_of('/'));
    if (!std::filesystem::exists(dir + "/libZep7k1lm.so")) GTEST_SKIP() << "libZep7k1lm.so not built beside the test";
    InstallDriver(u"Zep7k1", u"Zep7k1lm");
    Listener listener;
    HANDLE p = Printer(u"Office", u"IP_127.0.0.1", u"Zep7k1");
    ConfigurePortNumber(u"IP_127.0.0.1", static_cast<DWORD>(listener.port));
    // A job header, one page block and the trailer, as the render library
    // writes them.
    std::string page(34, '\0');
    page[0] = 0x01;
    page.replace(2, 3, "GDI");
    const std::string payload = Stream(20000);
    const uint32_t len = static_cast<uint32_t>(payload.size());
    for (int k = 0; k < 4; ++k) page[18 + k] = static_cast<char>(len >> (8 * k));
    page[26] = 2;
    page[28] = 1;
    const std::string uel = "\x1b%-12345X";
    const std::string stream = uel + "@PJL JOB NAME=\"t\"\r\n@PJL SET JOBNAME=\"t\"\r\n@PJL ENTER LANGUAGE=ZODID\r\n" +
                               page + payload + uel + "@PJL EOJ\r\n" + uel;
    std::string got;
    std::thread printer([&] { got = listener.TakeOneJob(); });
    const DWORD id = Print(p, stream);
    const bool done = zplat::DespoolPendingJobs(600000);
    printer.join();
    ASSERT_TRUE(done);
    ASSERT_GE(got.size(), stream.size());
    EXPECT_TRUE(got.compare(0, stream.size(), stream) == 0);
    EXPECT_EQ(got.substr(stream.size()), uel + "@PJL SET SPOOLERJOB = 000\r\n" + uel);
    auto job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->status & JOB_STATUS_PRINTED) << job->status << " " << job->text;
}

TEST_F(Despool, BackgroundDespoolRunsAfterEndDoc) {
    HANDLE p = Printer(u"Bg", u"C:\\Windows\\temp\\bg.prn");
    zplat::SetBackgroundDespool(true);
    const std::string bytes = Stream(50000);
    const DWORD id = Print(p, bytes);
    // Turning it off joins the thread, which first despools what it was woken for.
    zplat::SetBackgroundDespool(false);
    EXPECT_TRUE(zt::ReadFile(Real(u"C:\\Windows\\temp\\bg.prn")) == bytes);
    auto job = Job(p, id);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->status & JOB_STATUS_PRINTED);
}

TEST_F(Despool, BackgroundDespoolOfAProcessEndsBeforeItExits) {
    HANDLE p = Printer(u"Exit", u"C:\\Windows\\temp\\exit.prn");
    ::setenv("ZEP7K1_DESPOOL", "1", 1);
    const int child = zt::SpawnSelf("print_and_exit", {"Exit", "250000"});
    ::unsetenv("ZEP7K1_DESPOOL");
    ASSERT_EQ(zt::WaitChild(child), 0);
    EXPECT_TRUE(zt::ReadFile(Real(u"C:\\Windows\\temp\\exit.prn")) == Stream(250000));
    DWORD needed = 0, returned = 0;
    std::vector<uint64_t> buf(4096);
    ASSERT_TRUE(EnumJobsW(p, 0, 10, 1, reinterpret_cast<LPBYTE>(buf.data()), 8 * 4096, &needed, &returned));
    ASSERT_EQ(returned, 1u);
    EXPECT_TRUE(reinterpret_cast<const JOB_INFO_1W*>(buf.data())->Status & JOB_STATUS_PRINTED);
}

}  // namespace
