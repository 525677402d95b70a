// The monitor's life cycle through the table InitializePrintMonitor returns:
// the "EOJTimeout" value, opening ports, port types, starting jobs, the
// one-job-at-a-time guard (freed at the end of a job, by closing the port,
// and after the time-out), whole jobs on a USB port with status queries, and
// the cancel sequence of a job deleted in the spooler.
#include "lm_fakes.h"
#include "debugcapture.h"

#include "win32/kernel.h"
#include "win32/profile.h"
#include "common/dbg.h"
#include "common/misc.h"
#include "zplat/hooks.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

using namespace lmt;

namespace {

const WCHAR kKey[] = WSTR("system\\currentcontrolset\\control\\print\\monitors\\Zep7k1lm");
const Bytes kCancelSeq = "\x1B" "E" + kUel + "@PJL CANCEL\r\n@PJL EOJ\r\n" + kUel;

struct Env {
    Env() {
        g_fake = &fake;
        W key(kKey);
        mon = InitializePrintMonitor(key.p());
        EXPECT_NE(mon, nullptr);
        table = FakeTable();
    }
    ~Env() { g_fake = nullptr; }
    const MONITOR& M() const { return mon->Monitor; }
    HANDLE Open(const std::u16string& name) {
        W n(name), p(u"Zep7k1 Test");
        HANDLE h = nullptr;
        return M().pfnOpenPortEx(n.p(), p.p(), &h, &table) ? h : nullptr;
    }
    BOOL Start(HANDLE h, const SpoolJob& job, DWORD level = 1) {
        // The fake port notes the state of the job that writes (one at a time).
        fake.lm = static_cast<const LM_PORT*>(h);
        W n(job.name), doc(u"doc");
        DOC_INFO_1W info{doc.p(), nullptr, nullptr};
        return M().pfnStartDocPort(h, n.p(), job.jobId, level, reinterpret_cast<LPBYTE>(&info));
    }
    BOOL Write(HANDLE h, const Bytes& s) {
        size_t at = 0;
        while (at < s.size()) {
            DWORD w = 0;
            const DWORD n = static_cast<DWORD>(std::min<size_t>(4096, s.size() - at));
            if (!M().pfnWritePort(h, reinterpret_cast<LPBYTE>(const_cast<char*>(s.data() + at)), n, &w)) return FALSE;
            at += w;
        }
        return TRUE;
    }

    zt::TempRoot root;
    zt::FakeClockScope clock;
    FakePort fake;
    MONITOR table{};
    LPMONITOREX mon = nullptr;
};

Bytes SmallJob(int pages) {
    Bytes s = JobHeader();
    for (int i = 0; i < pages; ++i) s += PageBlock(TrickyPayload(1500 + 100 * i, i));
    return s + JobTrailer();
}

DWORD JobStatus(const SpoolJob& job) {
    DWORD needed = 0;
    GetJobW(job.printer, job.jobId, 1, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed);
    JOB_INFO_1W info{};
    if (needed < sizeof info || !GetJobW(job.printer, job.jobId, 1, buf.data(), needed, &needed)) return 0;
    std::memcpy(&info, buf.data(), sizeof info);
    return info.Status;
}

}  // namespace

TEST(Monitor, TableAndTimeOut) {
    zt::TempRoot root;
    EojTimeoutScope keep(g_EOJTimeout);  // the value read here is put back at the end
    SetLastError(0);
    EXPECT_EQ(InitializePrintMonitor(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    W empty(u"");
    EXPECT_EQ(InitializePrintMonitor(empty.p()), nullptr);

    W key(kKey);
    LPMONITOREX m = InitializePrintMonitor(key.p());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->dwMonitorSize, sizeof(MONITOR));
    EXPECT_EQ(m->Monitor.pfnOpenPort, nullptr);
    EXPECT_NE(m->Monitor.pfnOpenPortEx, nullptr);
    EXPECT_NE(m->Monitor.pfnGetPrinterDataFromPort, nullptr);
    EXPECT_EQ(m->Monitor.pfnAddPort, nullptr);
    // The time-out was missing: stored with its default.
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
    DWORD v = 0, type = 0, size = sizeof v;
    ASSERT_EQ(RegQueryValueExW(h, WSTR("EOJTimeout"), nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(v, 60000u);
    v = 7000;
    ASSERT_EQ(RegSetValueExW(h, WSTR("EOJTimeout"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v),
              ERROR_SUCCESS);
    RegCloseKey(h);
    ASSERT_NE(InitializePrintMonitor(key.p()), nullptr);
    EXPECT_EQ(g_EOJTimeout, 7000u);
}

TEST(Monitor, PortTypes) {
    zt::TempRoot root;
    struct Case {
        const char16_t* name;
        int type;
    } cases[] = {{u"USB001", 1}, {u"usb002", 1}, {u"IP_10.0.0.5", 3}, {u"NUL:", 4}, {u"NULL", 4},
                 {u"LPT1:", 0},  {u"FILE:", 2},  {u"X", 2},           {u"", 2}};
    for (const auto& c : cases) EXPECT_EQ(LM_GetPortType(c.name), c.type) << S(c.name);
}

TEST(Monitor, OpeningPorts) {
    Env env;
    MONITOR broken = env.table;
    broken.pfnReadPort = nullptr;
    W n(u"USB001"), p(u"Zep7k1 Test");
    HANDLE h = nullptr;
    EXPECT_FALSE(env.M().pfnOpenPortEx(n.p(), p.p(), &h, &broken));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PRINT_MONITOR));

    env.fake.failOpen = true;
    EXPECT_EQ(env.Open(u"USB001"), nullptr);
    env.fake.failOpen = false;
    HANDLE a = env.Open(u"USB001");
    ASSERT_NE(a, nullptr) << "a failed open leaves the name free";
    EXPECT_EQ(env.Open(u"usb001"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
    EXPECT_TRUE(env.M().pfnClosePort(a));
    EXPECT_EQ(env.fake.closes, 1);
    HANDLE b = env.Open(u"USB001");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(env.M().pfnClosePort(b));
}

TEST(Monitor, WrongLevelLeavesTheMonitorFree) {
    Env env;
    SpoolJob job;
    HANDLE h = env.Open(u"USB001");
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(env.Start(h, job, 2));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    EXPECT_FALSE(LM_IsBusy());
    EXPECT_TRUE(env.Start(h, job));
    EXPECT_TRUE(env.M().pfnEndDocPort(h));
    EXPECT_FALSE(LM_IsBusy());
    EXPECT_TRUE(env.M().pfnClosePort(h));
}

TEST(Monitor, APortThatFailsTheJobsEndFailsIt) {
    // The port's end is the job's result (the spooler marks the job failed),
    // and the monitor is free for the next job either way.
    Env env;
    SpoolJob job;
    HANDLE h = env.Open(u"USB001");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(env.Start(h, job));
    env.fake.endFails = true;
    EXPECT_FALSE(env.M().pfnEndDocPort(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONNECTION_ABORTED));
    EXPECT_EQ(env.fake.endDocs, 1);
    EXPECT_FALSE(LM_IsBusy());
    EXPECT_TRUE(env.M().pfnClosePort(h));
}

// The end of the document tells the spooler what became of the job: only a
// job sent to its end (or one without our job header, sent as it came)
// succeeds when the port takes its end; a job whose stream stopped before
// its trailer fails, though the port took what came (and the printer got
// the cancel sequence); a cancelled job ends without an error of its own,
// the spooler already knows; and a port that fails its end fails any job.
TEST(Monitor, TheEndOfTheDocumentIsTheJobsResult) {
    struct Case {
        const char* what;
        Bytes stream;
        bool cancelAfterHeader;
        bool portEndFails;
        BOOL result;
        DWORD error;
        bool cancelSequence;
    } cases[] = {
        {"whole job", SmallJob(2), false, false, TRUE, 0, false},
        {"no trailer", JobHeader() + PageBlock(TrickyPayload(1500, 0)), false, false, FALSE, ERROR_INVALID_DATA, true},
        {"header only", JobHeader(), false, false, FALSE, ERROR_INVALID_DATA, true},
        {"cancelled", SmallJob(2), true, false, TRUE, 0, true},
        {"raw job", Bytes("\x1B%-12345X@PJL\r\n@PJL ECHO hello\r\n\x1B%-12345X"), false, false, TRUE, 0, false},
        {"whole job, port end fails", SmallJob(1), false, true, FALSE, ERROR_CONNECTION_ABORTED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Env env;
        SpoolJob job;
        HANDLE h = env.Open(u"USB001");
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(env.Start(h, job));
        if (c.cancelAfterHeader) {
            ASSERT_TRUE(env.Write(h, JobHeader()));
            job.Cancel();
            ASSERT_TRUE(env.Write(h, c.stream.substr(JobHeader().size())));
        } else {
            ASSERT_TRUE(env.Write(h, c.stream));
        }
        env.fake.endFails = c.portEndFails;
        SetLastError(0);
        EXPECT_EQ(env.M().pfnEndDocPort(h), c.result);
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        ASSERT_FALSE(env.fake.writes.empty());
        EXPECT_EQ(env.fake.writes.back().bytes == kCancelSeq, c.cancelSequence);
        EXPECT_EQ(env.fake.endDocs, 1);
        EXPECT_FALSE(LM_IsBusy());
        EXPECT_TRUE(env.M().pfnClosePort(h));
    }
}

TEST(Monitor, PassThroughPortsAndTheirWriteErrors) {
    Env env;
    for (const auto& [port, ok] : {std::pair<std::u16string, BOOL>{u"LPT1:", TRUE}, {u"FILE:", FALSE}}) {
        // (The spooler's own port of the printer doesn't matter here.)
        SpoolJob job(u"Printer " + port, u"NUL");
        HANDLE h = env.Open(port);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(env.Start(h, job));
        env.fake.writes.clear();
        const Bytes s = SmallJob(1);
        ASSERT_TRUE(env.Write(h, s));
        EXPECT_EQ(env.fake.All(), s) << "passed on as it comes, nothing added";
        env.fake.failWrites = 1;
        DWORD w = 0;
        EXPECT_EQ(env.M().pfnWritePort(h, reinterpret_cast<LPBYTE>(const_cast<char*>(s.data())), 10, &w), ok);
        EXPECT_TRUE(env.M().pfnEndDocPort(h));
        EXPECT_EQ(env.fake.All(), s) << "no end-of-job sequence on a pass-through port";
        EXPECT_TRUE(env.M().pfnClosePort(h));
    }
}

TEST(Monitor, WholeJobOnAUsbPort) {
    Env env;
    SpoolJob job;
    HANDLE h = env.Open(u"USB001");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(env.Start(h, job));
    EXPECT_EQ(S(Ini(kSecJobInfo, kKeyLMRun)), "1");
    EXPECT_EQ(S(Ini(kSecJobInfo, kKeyJobID)), std::to_string(job.jobId));
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyPrinterName)), S(job.name));
    env.fake.defaultReply = Reply({}) + Bytes("\0", 1);  // all clear
    const Bytes s = SmallJob(3);
    ASSERT_TRUE(env.Write(h, s));
    // A query before the header, each page and the trailer.
    EXPECT_EQ(env.fake.queries, 5);
    EXPECT_EQ(env.fake.Units().size(), 6u) << "header, 3 pages, trailer, closing line";
    Bytes sent;
    for (const auto& w : env.fake.writes)
        if (w.bytes != kQuery) sent += w.bytes;
    const Bytes closing = kUel + "@PJL SET SPOOLERJOB = 000\r\n" + kUel;
    EXPECT_EQ(sent, s + closing);
    ASSERT_TRUE(env.M().pfnEndDocPort(h));
    EXPECT_EQ(env.fake.endDocs, 1);
    EXPECT_EQ(S(Ini(kSecJobInfo, kKeyLMRun)), "0");
    EXPECT_EQ(S(Ini(kSecJobInfo, kKeyJobID)), "0");
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyMessage)), "1026");
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyStatus)), "");
    EXPECT_TRUE(JobStatus(job) & JOB_STATUS_PRINTED);
    EXPECT_FALSE(LM_IsBusy());
    EXPECT_TRUE(env.M().pfnClosePort(h));
}

TEST(Monitor, DeletedJobGetsTheCancelSequenceBeforeTheEndOfDocument) {
    Env env;
    SpoolJob job;
    HANDLE h = env.Open(u"USB001");
    ASSERT_TRUE(env.Start(h, job));
    const Bytes s = SmallJob(3);
    ASSERT_TRUE(env.Write(h, JobHeader()));
    job.Cancel();
    ASSERT_TRUE(env.Write(h, s.substr(JobHeader().size())));
    EXPECT_EQ(env.fake.Units().size(), 1u) << "nothing after the cancel";
    int endDocsAtCancel = -1;
    env.fake.onWrite = [&] { endDocsAtCancel = env.fake.endDocs; };
    ASSERT_TRUE(env.M().pfnEndDocPort(h));
    EXPECT_EQ(env.fake.writes.back().bytes, kCancelSeq);
    EXPECT_EQ(endDocsAtCancel, 0);
    EXPECT_EQ(env.fake.endDocs, 1);
    EXPECT_TRUE(env.M().pfnClosePort(h));
}

TEST(Monitor, ClosingThePortFreesTheGuard) {
    Env env;
    SpoolJob a(u"Printer A", u"USB001"), b(u"Printer B", u"USB002");
    HANDLE ha = env.Open(u"USB001"), hb = env.Open(u"USB002");
    ASSERT_TRUE(env.Start(ha, a));
    ASSERT_TRUE(env.Write(ha, JobHeader()));
    EXPECT_TRUE(LM_IsBusy());
    EXPECT_TRUE(env.M().pfnClosePort(ha));  // no end of document
    EXPECT_FALSE(LM_IsBusy());
    const uint64_t slept = env.clock.clock.Slept();
    ASSERT_TRUE(env.Start(hb, b));
    EXPECT_EQ(env.clock.clock.Slept(), slept) << "the next job did not wait";
    EXPECT_TRUE(env.M().pfnEndDocPort(hb));
    EXPECT_TRUE(env.M().pfnClosePort(hb));
}

TEST(Monitor, AJobThatStopsCallingLosesTheGuardAfterTheTimeOut) {
    Env env;
    EojTimeoutScope timeout(10000);
    SpoolJob a(u"Printer A", u"USB001"), b(u"Printer B", u"USB002");
    HANDLE ha = env.Open(u"USB001"), hb = env.Open(u"USB002");
    ASSERT_TRUE(env.Start(ha, a));
    const DWORD start = GetTickCount();
    ASSERT_TRUE(env.Start(hb, b));
    const DWORD waited = GetTickCount() - start;
    EXPECT_GE(waited, 10000u);
    EXPECT_LT(waited, 10000u + 1000u);
    // The old job can't write into the new one's state.
    DWORD w = 0;
    Bytes h = JobHeader();
    EXPECT_FALSE(env.M().pfnWritePort(ha, reinterpret_cast<LPBYTE>(h.data()), static_cast<DWORD>(h.size()), &w));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_TRUE(env.M().pfnEndDocPort(ha));
    EXPECT_TRUE(LM_IsBusy()) << "the old job's end leaves the new job's guard";
    EXPECT_EQ(S(Ini(kSecJobInfo, kKeyLMRun)), "1");
    // The old job's buffer went with its end; the new job goes on whole.
    EXPECT_EQ(static_cast<const LM_PORT*>(ha)->job.pJobBuf, nullptr);
    env.fake.defaultReply = Reply({}) + Bytes("\0", 1);  // all clear
    const Bytes s = SmallJob(2);
    ASSERT_TRUE(env.Write(hb, s));
    Bytes sent;
    for (const Bytes& u : env.fake.Units()) sent += u;
    EXPECT_EQ(sent, s + kUel + "@PJL SET SPOOLERJOB = 000\r\n" + kUel);
    EXPECT_TRUE(env.M().pfnEndDocPort(hb));
    EXPECT_FALSE(LM_IsBusy());
    EXPECT_TRUE(env.M().pfnClosePort(ha));
    EXPECT_TRUE(env.M().pfnClosePort(hb));
}

TEST(Monitor, ForwardsPrinterDataQueries) {
    Env env;
    HANDLE h = env.Open(u"USB001");
    DWORD ret = 0;
    EXPECT_FALSE(env.M().pfnGetPrinterDataFromPort(h, 1, nullptr, nullptr, 0, nullptr, 0, &ret));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(env.M().pfnReadPort(nullptr, nullptr, 0, &ret));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(env.M().pfnClosePort(h));
}

TEST(Monitor, TracedJobKeepsItsCaptureAndStatusFiles) {
    Env env;
    // Trace on for the monitor at the level that keeps the capture: the
    // job's bytes are captured, the last status reply is kept in
    // "c:\status.7k".
    WCHAR ini[MAX_PATH];
    ASSERT_TRUE(MISC_GetPathName(ini, MAX_PATH, MISC_REQ_SETTINGS));
    WritePrivateProfileStringW(kSecDebug, kKeyDebugLevel, WSTR("1"), ini);
    WritePrivateProfileStringW(kSecDebug, kKeyLM, WSTR("2"), ini);
    std::u16string capture;
    std::mutex lock;
    zplat::SetDebugOutputHook([&](const std::u16string& line) {
        const std::u16string key = u"save job data to ";
        std::lock_guard<std::mutex> g(lock);
        if (auto at = line.find(key); at != std::u16string::npos) capture = line.substr(at + key.size());
    });
    SpoolJob job;
    HANDLE h = env.Open(u"USB001");
    ASSERT_TRUE(env.Start(h, job));
    EXPECT_EQ(Dbg_IsOn(), 2);
    env.fake.replies = {Reply({{6, 3, 1, 1}})};
    env.fake.defaultReply = Reply({}) + Bytes("\0", 1);
    const Bytes s = SmallJob(2);
    ASSERT_TRUE(env.Write(h, s));
    ASSERT_TRUE(env.M().pfnEndDocPort(h));
    EXPECT_TRUE(env.M().pfnClosePort(h));
    zplat::SetDebugOutputHook(nullptr);
    // Off again for the tests that follow (the switch file is read first).
    WCHAR sw[MAX_PATH];
    ASSERT_TRUE(MISC_GetPathName(sw, MAX_PATH, MISC_REQ_SHARED_FOLDER));
    StringCchCatW(sw, MAX_PATH, kFileSwitch);
    for (LPCWSTR file : {static_cast<LPCWSTR>(ini), static_cast<LPCWSTR>(sw)}) {
        WritePrivateProfileStringW(kSecDebug, kKeyDebugLevel, WSTR("0"), file);
        WritePrivateProfileStringW(kSecDebug, kKeyLM, WSTR("0"), file);
    }
    LM_Initialize();
    EXPECT_EQ(Dbg_IsOn(), 0);

    ASSERT_FALSE(capture.empty());
    auto readAll = [](LPCWSTR path) {
        Bytes b;
        if (FILE* f = _wfopen(path, WSTR("rb"))) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.append(buf, n);
            std::fclose(f);
        }
        return b;
    };
    const Bytes closing = kUel + "@PJL SET SPOOLERJOB = 000\r\n" + kUel;
    EXPECT_EQ(readAll(capture.c_str()), s + closing);
    EXPECT_EQ(readAll(WSTR("c:\\status.7k")), Reply({}) + Bytes("\0", 1));
}

// The capture of a job's stream: only with the trace on, in the temporary
// folder of the account the monitor runs as, open to its owner only, removed
// at the end of the job unless "LM" is 2 or more; a link planted under its
// name between naming and creating it is never written through (the capture
// is a new file in its place).
TEST(Monitor, CaptureIsPrivateAndGoesAtTheEndOfTheJob) {
    enum Plant { kNone, kToVictim, kDangling };
    struct CaptureCase {
        const char* name;
        int level;  // "LM"; 0: the trace is off
        Plant plant;
        bool captured, keptAfterEnd;
    };
    const CaptureCase cases[] = {
        {"trace off: no capture", 0, kNone, false, false},
        {"LM=1: captured, removed at the end", 1, kNone, true, false},
        {"LM=2: captured and kept", 2, kNone, true, true},
        {"link to a victim planted under the name", 1, kToVictim, true, false},
        {"dangling link planted under the name", 2, kDangling, true, true},
    };
    for (const CaptureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        WCHAR ini[MAX_PATH];
        ASSERT_TRUE(MISC_GetPathName(ini, MAX_PATH, MISC_REQ_SETTINGS));
        const std::u16string level = Utf8ToUtf16(std::to_string(c.level));
        WritePrivateProfileStringW(kSecDebug, kKeyDebugLevel, c.level ? WSTR("1") : WSTR("0"), ini);
        WritePrivateProfileStringW(kSecDebug, kKeyLM, level.c_str(), ini);
        const std::string victim = env.root.Path("victim.bin");
        zt::WriteFile(victim, "precious");
        const std::string nowhere = env.root.Path("made-through-link.bin");
        std::u16string named;
        std::mutex lock;
        zplat::SetDebugOutputHook([&](const std::u16string& line) {
            const std::u16string key = u"save job data to ";
            std::lock_guard<std::mutex> g(lock);
            const auto at = line.find(key);
            if (at == std::u16string::npos) return;
            named = line.substr(at + key.size());
            // Someone who saw the name comes first.
            const std::string real = zplat::MapPath(named);
            if (c.plant == kNone) return;
            ::unlink(real.c_str());
            ASSERT_EQ(symlink(c.plant == kToVictim ? victim.c_str() : nowhere.c_str(), real.c_str()), 0);
        });
        SpoolJob job;
        HANDLE h = env.Open(u"USB001");
        ASSERT_TRUE(env.Start(h, job));
        std::string real;
        {
            std::lock_guard<std::mutex> g(lock);
            EXPECT_EQ(named.empty(), c.level == 0);
            if (!named.empty()) real = zplat::MapPath(named);
        }
        if (!real.empty()) {
            WCHAR temp[MAX_PATH], shared[MAX_PATH];
            ASSERT_TRUE(MISC_GetPathName(temp, MAX_PATH, MISC_REQ_TEMP_FOLDER));
            ASSERT_TRUE(MISC_GetPathName(shared, MAX_PATH, MISC_REQ_SHARED_FOLDER));
            EXPECT_EQ(named.rfind(temp, 0), 0u) << "in the temporary folder";
            EXPECT_NE(named.rfind(shared, 0), 0u) << "not in the shared data folder";
        }
        if (c.captured) {
            struct stat st {};
            ASSERT_EQ(lstat(real.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "open to its owner only";
        }
        env.fake.replies = {Reply({{6, 3, 1, 1}})};
        env.fake.defaultReply = Reply({}) + Bytes("\0", 1);
        const Bytes s = SmallJob(2);
        ASSERT_TRUE(env.Write(h, s));
        ASSERT_TRUE(env.M().pfnEndDocPort(h));
        EXPECT_TRUE(env.M().pfnClosePort(h));
        zplat::SetDebugOutputHook(nullptr);
        const Bytes closing = kUel + "@PJL SET SPOOLERJOB = 000\r\n" + kUel;
        Bytes sent;
        for (const Bytes& u : env.fake.Units()) sent += u;
        EXPECT_EQ(sent, s + closing) << "the printer gets the job all the same";
        EXPECT_EQ(zt::ReadFile(victim), "precious");
        EXPECT_FALSE(std::filesystem::exists(nowhere));
        if (!real.empty()) {
            EXPECT_EQ(std::filesystem::exists(real), c.keptAfterEnd);
            if (c.keptAfterEnd) {
                EXPECT_EQ(zt::ReadFile(real), s + closing);
            }
        }
        WritePrivateProfileStringW(kSecDebug, kKeyDebugLevel, nullptr, ini);
        WritePrivateProfileStringW(kSecDebug, kKeyLM, nullptr, ini);
        LM_Initialize();
        EXPECT_EQ(Dbg_IsOn(), 0);
    }
}

// The monitor reads its trace switches at the start of every job: once the
// switch file is taken away, the next job's start switches the trace off
// and no further trace line comes.
TEST(Monitor, RemovingTheSwitchFileStopsTheTraceWithTheNextJob) {
    Env env;
    WCHAR sw[MAX_PATH];
    ASSERT_TRUE(MISC_GetPathName(sw, MAX_PATH, MISC_REQ_SHARED_FOLDER));
    StringCchCatW(sw, MAX_PATH, kFileSwitch);
    ASSERT_TRUE(WritePrivateProfileStringW(kSecDebug, kKeyDebugLevel, WSTR("1"), sw));
    ASSERT_TRUE(WritePrivateProfileStringW(kSecDebug, kKeyLM, WSTR("1"), sw));
    HANDLE h = env.Open(u"USB001");
    env.fake.defaultReply = Reply({}) + Bytes("\0", 1);
    auto runJob = [&](const std::u16string& printer) {
        SpoolJob job(printer);
        ASSERT_TRUE(env.Start(h, job));
        ASSERT_TRUE(env.Write(h, SmallJob(1)));
        ASSERT_TRUE(env.M().pfnEndDocPort(h));
    };
    {
        zt::DebugCapture cap;
        runJob(u"Zep7k1 First");
        EXPECT_TRUE(cap.Has("LM::")) << "traced while the switch file says so";
    }
    ASSERT_TRUE(DeleteFileW(sw));
    zt::DebugCapture cap;
    runJob(u"Zep7k1 Second");
    // The job's start reads the switches again (the trace sends the switch
    // file's path first); from there on nothing is traced.
    const std::vector<std::u16string> lines = cap.Lines();
    const auto reread = std::find(lines.begin(), lines.end(), std::u16string(sw));
    ASSERT_NE(reread, lines.end());
    for (auto it = reread; it != lines.end(); ++it)
        EXPECT_EQ(it->find(u"LM::"), std::u16string::npos) << Utf16ToUtf8(*it);
    EXPECT_EQ(Dbg_IsOn(), 0);
    EXPECT_TRUE(env.M().pfnClosePort(h));
}

TEST(Monitor, OnlyOneOfManyTakesTheGuard) {
    zt::TempRoot root;
    EojTimeoutScope timeout(60000);
    for (int round = 0; round < 20; ++round) {
        LM_PORT ports[8] = {};
        std::atomic<int> winners{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (auto& p : ports) {
            threads.emplace_back([&, port = &p] {
                while (!go.load()) std::this_thread::yield();
                if (LM_TryAcquireBusy(port)) ++winners;
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(winners.load(), 1);
        int owners = 0;
        for (auto& p : ports) owners += LM_OwnsBusy(&p) ? 1 : 0;
        EXPECT_EQ(owners, 1);
        LM_ReleaseBusy(nullptr);
        EXPECT_FALSE(LM_IsBusy());
    }
}
