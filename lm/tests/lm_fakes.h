// Test helpers of the language monitor: a fake port monitor (a small
// function table that records every write and answers status queries from a
// queue), builders of job streams in the printer data stream's layout, and a
// spooler printer with a job to follow.
#pragma once

#include "lm.h"
#include "testroot.h"

#include "win32/spooler.h"
#include "win32/strings.h"
#include "win32/winsplp.h"
#include "win32/profile.h"
#include "common/misc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace lmt {

using Bytes = std::string;

const Bytes kUel = "\x1B%-12345X";
const Bytes kQuery("\x0B\x05\x31\x00\xBF LM 06/08/10", 17);

// --- stream builders (the printer data stream's layout) ---
inline Bytes JobHeader(const Bytes& jobName = "\"Report 1\"", const Bytes& extra = "") {
    Bytes h = "\x1B" "E" + kUel + "@PJL CANCEL\r\n@PJL EOJ\r\n" + kUel;  // reset block
    h += kUel;
    h += "@PJL\r\n@PJL JOB NAME=\"123456\"\r\n@PJL SET TIMEOUT=60\r\n@PJL COMMENT 1, 0, 0, 10\r\n";
    h += "@PJL SET JOBNAME=" + jobName + "\r\n";
    h += extra;
    h += "@PJL SET ECONOMODE=OFF\r\n@PJL SET DENSITY=4\r\n";
    h += "@PJL ENTER LANGUAGE=ZODID\r\n";
    return h;
}

inline void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A page block: the 34-byte page header and the payload.
inline Bytes PageBlock(const Bytes& payload, int paper = 2, int tray = 1) {
    Bytes h(34, '\0');
    h[0] = 0x1B;
    h[1] = 'E';
    h[2] = 'G';
    h[3] = 'D';
    h[4] = 'I';
    Put32(h, 6, 4960);
    Put32(h, 10, 7016);
    Put32(h, 14, 4960 / 8 * 7016);
    Put32(h, 18, static_cast<uint32_t>(payload.size()));
    h[26] = static_cast<char>(paper);
    h[28] = static_cast<char>(tray);
    h[30] = 1;
    h[31] = 1;
    h[33] = 3;
    return h + payload;
}

// A payload that holds the byte strings the cutter looks for elsewhere.
inline Bytes TrickyPayload(size_t n, int seed) {
    Bytes p;
    const Bytes traps[] = {"GDI", "@PJL EOJ", kUel, Bytes("\x1B" "EGDI"), "@PJL ENTER LANGUAGE=ZODID\r\n",
                           Bytes("\0\0", 2)};
    uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
    while (p.size() < n) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        if (x % 7 == 0) p += traps[x % 6];
        else p += static_cast<char>(x & 0xFF);
    }
    p.resize(n);
    p += "\xFF\x02";
    return p;
}

inline Bytes JobTrailer() {
    return "\x1B" "E" + kUel + "@PJL\r\n@PJL COMMENT Report 1\r\n@PJL COMMENT TOTAL,3,PAGES\r\n" +
           "@PJL SET TIMEOUT=5\r\n@PJL EOJ\r\n" + kUel;
}

inline Bytes PreheatJob() {
    const Bytes one = "\x1B" "E" + kUel + "@PJL WAKEUP\r\n@PJL PREHEAT\r\n@PJL SET TIMEOUT=5\r\n@PJL EOJ\r\n" + kUel;
    return one + Bytes(512, '\0') + one;
}

// --- the fake port monitor ---
struct Write {
    int state;      // parser state while the bytes went out
    int pageCount;  // pages recognised by then
    Bytes bytes;
};

struct FakePort {
    std::vector<Write> writes;
    std::deque<Bytes> replies;   // answers to status queries, in order
    Bytes defaultReply;          // when the queue is empty (empty: nothing comes)
    int queries = 0;
    int failWrites = 0;          // the next n writes fail
    bool failForever = false;
    DWORD failError = ERROR_CONNECTION_ABORTED;  // the error of a failed write
    bool takeNothing = false;    // writes succeed and take 0 bytes
    DWORD maxTake = 0;           // 0: all
    bool readFails = false;
    DWORD readOverReport = 0;    // claims this many bytes more than it was given room for
    bool pendingReply = false;
    const LM_PORT* lm = nullptr;    // the monitor's port whose job state each write records
    std::function<void()> onWrite;  // called on every write (e.g. to cancel the job)
    bool opened = false;
    bool failOpen = false;
    int endDocs = 0;
    bool endFails = false;  // EndDocPort fails (the printer reset before the job's end)
    int closes = 0;

    // All bytes that reached the printer.
    Bytes All() const {
        Bytes b;
        for (const auto& w : writes) b += w.bytes;
        return b;
    }
    // Job-stream units: consecutive writes of one state and page number
    // (status queries left out).
    std::vector<Bytes> Units() const {
        std::vector<Bytes> u;
        int state = -1, page = -1;
        for (const auto& w : writes) {
            if (w.bytes == kQuery) continue;
            if (u.empty() || w.state != state || w.pageCount != page) u.emplace_back();
            state = w.state;
            page = w.pageCount;
            u.back() += w.bytes;
        }
        return u;
    }
};

inline FakePort* g_fake = nullptr;

inline BOOL FakeOpenPort(LPWSTR, PHANDLE h) {
    if (g_fake->failOpen) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    g_fake->opened = true;
    *h = g_fake;
    return TRUE;
}
inline BOOL FakeStartDocPort(HANDLE, LPWSTR, DWORD, DWORD, LPBYTE) { return TRUE; }
inline BOOL FakeWritePort(HANDLE, LPBYTE buf, DWORD n, LPDWORD written) {
    FakePort& f = *g_fake;
    *written = 0;
    if (f.onWrite) f.onWrite();
    if (f.failForever || f.failWrites > 0) {
        if (f.failWrites > 0) --f.failWrites;
        SetLastError(f.failError);
        return FALSE;
    }
    if (f.takeNothing) return TRUE;
    DWORD take = f.maxTake && n > f.maxTake ? f.maxTake : n;
    Bytes b(reinterpret_cast<const char*>(buf), take);
    if (b == kQuery) {
        ++f.queries;
        f.pendingReply = true;
    }
    f.writes.push_back({f.lm ? f.lm->job.State : -1, f.lm ? f.lm->job.PageCount : -1, b});
    *written = take;
    return TRUE;
}
inline BOOL FakeReadPort(HANDLE, LPBYTE buf, DWORD n, LPDWORD read) {
    FakePort& f = *g_fake;
    *read = 0;
    if (f.readFails) {
        SetLastError(ERROR_CONNECTION_ABORTED);
        return FALSE;
    }
    if (!f.pendingReply) return TRUE;
    f.pendingReply = false;
    Bytes r;
    if (!f.replies.empty()) {
        r = f.replies.front();
        f.replies.pop_front();
    } else {
        r = f.defaultReply;
    }
    const DWORD k = r.size() < n ? static_cast<DWORD>(r.size()) : n;
    std::memcpy(buf, r.data(), k);
    *read = k + f.readOverReport;
    return TRUE;
}
inline BOOL FakeEndDocPort(HANDLE) {
    ++g_fake->endDocs;
    if (g_fake->endFails) {
        SetLastError(ERROR_CONNECTION_ABORTED);
        return FALSE;
    }
    return TRUE;
}
inline BOOL FakeClosePort(HANDLE) {
    ++g_fake->closes;
    return TRUE;
}

inline MONITOR FakeTable() {
    MONITOR m{};
    m.pfnOpenPort = FakeOpenPort;
    m.pfnStartDocPort = FakeStartDocPort;
    m.pfnWritePort = FakeWritePort;
    m.pfnReadPort = FakeReadPort;
    m.pfnEndDocPort = FakeEndDocPort;
    m.pfnClosePort = FakeClosePort;
    return m;
}

// --- status replies ---
struct Entry {
    int tag, type, count, data;
};
// Reply type 10 with the entries, then the tail bytes (value areas).
inline Bytes Reply(const std::vector<Entry>& entries, const Bytes& tail = "", int type = 10, int n = -1) {
    Bytes r;
    auto put16 = [&](int v) {
        r += static_cast<char>(v & 0xFF);
        r += static_cast<char>((v >> 8) & 0xFF);
    };
    put16(0);
    put16(type);
    put16(n >= 0 ? n : static_cast<int>(entries.size()));
    for (const auto& e : entries) {
        put16(e.tag);
        put16(e.type);
        put16(e.count);
        put16(e.data);
    }
    return r + tail;
}
inline int HeaderSize(size_t entries) { return static_cast<int>(6 + 8 * entries); }

// --- spooler ---
struct W {
    explicit W(const std::u16string& s) : str(s) {}
    LPWSTR p() { return str.data(); }
    std::u16string str;
};

// A printer of this driver on a port, and a job of it; the monitor follows
// that job (cancel, restart).
struct SpoolJob {
    HANDLE printer = nullptr;
    DWORD jobId = 0;
    std::u16string name;

    explicit SpoolJob(const std::u16string& printerName = u"Zep7k1 Test", const std::u16string& port = u"USB001") {
        name = printerName;
        W dn(u"Zep7k1"), drv(u"Zep7k1drv.dll"), ui(u"Zep7k1ui.dll"), data(u"Zep7k1.ini"), mon(u"Zep7k1lm");
        DRIVER_INFO_3W di{};
        di.cVersion = 3;
        di.pName = dn.p();
        di.pDriverPath = drv.p();
        di.pConfigFile = ui.p();
        di.pDataFile = data.p();
        di.pMonitorName = mon.p();
        EXPECT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)));
        W n(printerName), p(port), d(u"Zep7k1");
        PRINTER_INFO_2W pi{};
        pi.pPrinterName = n.p();
        pi.pPortName = p.p();
        pi.pDriverName = d.p();
        printer = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
        EXPECT_NE(printer, nullptr);
        W doc(u"doc"), type(u"RAW");
        DOC_INFO_1W info{doc.p(), nullptr, type.p()};
        jobId = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&info));
        EXPECT_NE(jobId, 0u);
    }
    ~SpoolJob() {
        if (printer) ClosePrinter(printer);
    }
    void Cancel() { EXPECT_TRUE(SetJobW(printer, jobId, 0, nullptr, JOB_CONTROL_CANCEL)); }
};

// The monitor's job time-out for one test, put back at its end (the value
// is process-wide, as the monitor's registry key holds one).
struct EojTimeoutScope {
    explicit EojTimeoutScope(DWORD ms) : saved(g_EOJTimeout) { g_EOJTimeout = ms; }
    ~EojTimeoutScope() { g_EOJTimeout = saved; }
    EojTimeoutScope(const EojTimeoutScope&) = delete;
    EojTimeoutScope& operator=(const EojTimeoutScope&) = delete;
    DWORD saved;
};

inline std::u16string Ini(LPCWSTR section, LPCWSTR key) {
    WCHAR buf[512] = {};
    GetPrivateProfileStringW(section, key, WSTR("<none>"), buf, 512, g_szIniFile);
    return buf;
}

inline std::string S(const std::u16string& s) { return Utf16ToUtf8(s); }

// With LM_TEST_TRACE set, the tests run with the monitor's trace on, so
// that every trace line is formatted (run under the address sanitizer).
inline void MaybeTrace() {
    if (!std::getenv("LM_TEST_TRACE")) return;
    WCHAR sw[MAX_PATH];
    if (!MISC_GetPathName(sw, MAX_PATH, MISC_REQ_SHARED_FOLDER)) return;
    StringCchCatW(sw, MAX_PATH, kFileSwitch);
    WritePrivateProfileStringW(kSecDebug, kKeyDebugLevel, WSTR("1"), sw);
    WritePrivateProfileStringW(kSecDebug, kKeyLM, WSTR("1"), sw);
}

}  // namespace lmt
