// Kernel services: MulDiv, code pages, the handle table, threads and events
// under the fake clock, last error, memory blocks and figures, version,
// locale and debugger output.
#include "win32/kernel.h"
#include "win32/profile.h"
#include "win32/strings.h"

#include "testroot.h"
#include "zplat/hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// Sets environment variables for the life of the object and restores them.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        }
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// --- the seed of the random waits ---

TEST(WaitSeed, FixedByTheEnvironmentElseFromEntropy) {
    struct Case {
        const char* value;
        bool fixed;
        uint32_t seed;
    };
    const Case cases[] = {
        {"12345", true, 12345u}, {"0", true, 0u}, {"4294967297", true, 1u},  // taken modulo 2^32
        {nullptr, false, 0}, {"", false, 0}, {"12x", false, 0},
    };
    for (const Case& c : cases) {
        ScopedEnv env({{"ZEP7K1_WAIT_SEED", c.value}});
        std::set<uint32_t> seen;
        for (int i = 0; i < 8; ++i) seen.insert(zplat::WaitSeed());
        const std::string what = c.value ? c.value : "(unset)";
        if (c.fixed) {
            ASSERT_EQ(seen.size(), 1u) << what;
            EXPECT_EQ(*seen.begin(), c.seed) << what;
        } else {
            // Eight draws from the system's entropy: never all the same.
            EXPECT_GT(seen.size(), 1u) << what;
        }
    }
}

// --- MulDiv ---

TEST(MulDiv, RoundsHalvesAwayFromZeroAndReportsFailures) {
    struct Row {
        int a, b, c, want;
    };
    const Row rows[] = {
        {10, 3, 2, 15},
        {5, 1, 2, 3},      // 2.5
        {-5, 1, 2, -3},    // -2.5
        {5, -1, 2, -3},
        {5, 1, -2, -3},
        {-5, -1, 2, 3},
        {-5, 1, -2, 3},
        {7, 1, 3, 2},      // 2.33
        {8, 1, 3, 3},      // 2.67
        {-8, 1, 3, -3},
        {1, 7, 4, 2},      // 1.75
        {23622, 254, 10000, 600},  // pixels per metre to dpi
        {INT_MAX, INT_MAX, INT_MAX, INT_MAX},  // the product needs 64 bits
        {INT_MAX / 2, 3, 2, 1610612735},
        {1, 1, 0, -1},     // no denominator
        {INT_MAX, 2, 1, -1},   // overflow
        {INT_MAX, INT_MAX, 2, -1},
        {INT_MIN, -1, 1, -1},
        {0, 5, 3, 0},
    };
    for (const Row& r : rows) EXPECT_EQ(MulDiv(r.a, r.b, r.c), r.want) << r.a << " * " << r.b << " / " << r.c;
}

// --- code pages ---

std::u16string ToWide(UINT cp, const std::string& bytes, DWORD flags = 0) {
    const int n = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::u16string w(static_cast<size_t>(std::max(n, 0)), u'\0');
    if (n > 0) {
        EXPECT_EQ(MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), w.data(), n), n);
    }
    return w;
}

TEST(CodePages, Cp1252RoundTripsEveryByte) {
    ScopedEnv env({{"ZEP7K1_ACP", nullptr}});
    ASSERT_EQ(GetACP(), 1252u);
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    const std::u16string wide = ToWide(CP_ACP, all);
    ASSERT_EQ(wide.size(), 256u);
    const std::map<int, char16_t> spots = {
        {0x41, u'A'},       {0x80, u'\u20AC'}, {0x81, u'\u0081'}, {0x85, u'\u2026'}, {0x8D, u'\u008D'},
        {0x8F, u'\u008F'},  {0x90, u'\u0090'}, {0x92, u'\u2019'}, {0x9D, u'\u009D'}, {0x9F, u'\u0178'},
        {0xA0, u'\u00A0'},  {0xE9, u'\u00E9'}, {0xFF, u'\u00FF'},
    };
    for (const auto& [byte, ch] : spots) EXPECT_EQ(wide[static_cast<size_t>(byte)], ch) << std::hex << byte;

    for (UINT cp : {UINT(CP_ACP), UINT(CP_OEMCP), UINT(1252)}) {
        BOOL usedDefault = TRUE;
        char back[256];
        const int n = WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, wide.data(), 256, back, 256, nullptr, &usedDefault);
        ASSERT_EQ(n, 256) << cp;
        EXPECT_EQ(std::string(back, 256), all) << cp;
        EXPECT_FALSE(usedDefault);
    }
}

TEST(CodePages, UnmappableCharactersBecomeTheDefault) {
    ScopedEnv env({{"ZEP7K1_ACP", nullptr}});
    struct Row {
        std::u16string in;
        const char* defaultChar;
        std::string want;
        BOOL used;
    };
    const Row rows[] = {
        {u"a\u0101b", nullptr, "a?b", TRUE},       // a with macron: no best fit to 'a'
        {u"\u3042", "#", "#", TRUE},               // the caller's default character
        {u"x\U0001F600y", nullptr, "x?y", TRUE},   // a surrogate pair is one character
        {u"\u20AC\u2122", nullptr, "\x80\x99", FALSE},
    };
    for (const Row& r : rows) {
        char out[16] = {};
        BOOL used = 2;
        const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, r.in.data(), static_cast<int>(r.in.size()),
                                          out, sizeof out, r.defaultChar, &used);
        EXPECT_EQ(std::string(out, static_cast<size_t>(std::max(n, 0))), r.want);
        EXPECT_EQ(used, r.used);
    }
}

TEST(CodePages, SizeQueriesTerminatorsAndShortBuffers) {
    // -1: the source is terminated and the terminator is counted.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, nullptr, 0), 3);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, nullptr, 0, nullptr, nullptr), 4);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", -1, nullptr, 0, nullptr, nullptr), 4);
    WCHAR w[8];
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, w, 8), 4);
    EXPECT_EQ(std::u16string(w), u"abc");

    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcdef", -1, w, 3), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    char n[4];
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abcd", -1, n, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    struct Bad {
        const char* what;
        int rc;
    };
    const Bad bad[] = {
        {"empty source", MultiByteToWideChar(CP_ACP, 0, "abc", 0, w, 8)},
        {"null source", MultiByteToWideChar(CP_ACP, 0, nullptr, -1, w, 8)},
        {"null target with room", MultiByteToWideChar(CP_ACP, 0, "a", -1, nullptr, 8)},
        {"unknown code page", MultiByteToWideChar(437, 0, "a", -1, w, 8)},
        {"UTF-8 with a used-default flag", [] {
             BOOL used;
             return WideCharToMultiByte(CP_UTF8, 0, u"a", -1, nullptr, 0, nullptr, &used);
         }()},
    };
    for (const Bad& b : bad) EXPECT_EQ(b.rc, 0) << b.what;
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 0, w, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(CodePages, Utf8SurrogatePairsAndInvalidInput) {
    const std::u16string smile = ToWide(CP_UTF8, "\xF0\x9F\x98\x80");
    ASSERT_EQ(smile.size(), 2u);
    EXPECT_EQ(smile[0], 0xD83D);
    EXPECT_EQ(smile[1], 0xDE00);
    char out[8];
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, smile.data(), 2, out, 8, nullptr, nullptr), 4);
    EXPECT_EQ(std::string(out, 4), "\xF0\x9F\x98\x80");

    EXPECT_EQ(ToWide(CP_UTF8, "a\xFFz"), u"a\uFFFDz");
    SetLastError(0);
    WCHAR w[8];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFFz", 3, w, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));

    const char16_t lone[] = {u'a', 0xD800, u'b'};
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 3, out, 8, nullptr, nullptr), 5);
    EXPECT_EQ(std::string(out, 5), "a\xEF\xBF\xBD" "b");
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, out, 8, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(CodePages, AnsiCodePageCanBeUtf8) {
    ScopedEnv env({{"ZEP7K1_ACP", "65001"}});
    EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
    EXPECT_EQ(ToWide(CP_ACP, "caf\xC3\xA9"), u"caf\u00E9");
    // Callers written for a single-byte ANSI code page still get an answer.
    char out[16];
    BOOL used = TRUE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, u"\u0101", -1, out, 16, nullptr, &used);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(out, "\xC4\x81");
    EXPECT_FALSE(used);
    char acp[8];
    ASSERT_GT(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE, acp, 8), 0);
    EXPECT_STREQ(acp, "65001");
}

// --- handles ---

TEST(Handles, ClosedAndForeignValuesFail) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(CloseHandle(e));

    SetLastError(0);
    EXPECT_FALSE(CloseHandle(e));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(SetEvent(e));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    int local = 0;
    for (HANDLE bogus : {HANDLE(nullptr), INVALID_HANDLE_VALUE, HANDLE(&local), reinterpret_cast<HANDLE>(0x12345)}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(bogus));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }

    // A handle of another kind is refused by type.
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD code = 0;
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeThread(ev, &code));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(ev));
}

TEST(Handles, ValuesAreNotReused) {
    std::set<HANDLE> seen;
    for (int i = 0; i < 200; ++i) {
        HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(seen.insert(h).second) << "handle value given out twice";
        ASSERT_TRUE(CloseHandle(h));
    }
}

// --- events and threads under the fake clock ---

TEST(Events, TimedWaitPassesInFakeTime) {
    zt::FakeClockScope fake;
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const ULONGLONG before = GetTickCount64();
    EXPECT_EQ(WaitForSingleObject(e, 30000), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GE(GetTickCount64() - before, 30000u);
    EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(e);
}

TEST(Events, ManualAndAutoReset) {
    zt::FakeClockScope fake;
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE autoReset = CreateEventW(nullptr, FALSE, TRUE, nullptr);

    EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);  // initially set
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // consumed
    ASSERT_TRUE(SetEvent(autoReset));
    EXPECT_EQ(WaitForSingleObject(autoReset, 100), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    ASSERT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
    ASSERT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(manual);
    CloseHandle(autoReset);
}

TEST(Events, NamedEventsShareOneObject) {
    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, u"Zep7k1TestEvent");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE b = CreateEventW(nullptr, FALSE, TRUE, u"Zep7k1TestEvent");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ASSERT_NE(a, b);
    EXPECT_EQ(WaitForSingleObject(b, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // the first creator's state
    SetEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    CloseHandle(a);
    CloseHandle(b);
    HANDLE c = CreateEventW(nullptr, TRUE, FALSE, u"Zep7k1TestEvent");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));  // the last handle took the name away
    CloseHandle(c);
}

struct ThreadCtx {
    HANDLE go = nullptr;
    HANDLE done = nullptr;
    std::atomic<DWORD> tid{0};
    std::atomic<bool> ran{false};
    DWORD lastErrorSeenAtStart = 12345;
};

DWORD WaitForGo(LPVOID p) {
    auto* ctx = static_cast<ThreadCtx*>(p);
    ctx->tid = GetCurrentThreadId();
    ctx->lastErrorSeenAtStart = GetLastError();
    SetLastError(ERROR_ACCESS_DENIED);
    if (WaitForSingleObject(ctx->go, INFINITE) != WAIT_OBJECT_0) return 1;
    ctx->ran = GetLastError() == static_cast<DWORD>(ERROR_ACCESS_DENIED);
    if (ctx->done) SetEvent(ctx->done);
    return 7;
}

TEST(Threads, ExitCodeWaitAndIds) {
    zt::FakeClockScope fake;
    ThreadCtx ctx;
    ctx.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetLastError(ERROR_FILE_NOT_FOUND);
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 0, WaitForGo, &ctx, 0, &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));  // per thread

    EXPECT_EQ(WaitForSingleObject(t, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

    SetEvent(ctx.go);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(ctx.tid.load(), tid);
    EXPECT_NE(tid, GetCurrentThreadId());
    EXPECT_EQ(ctx.lastErrorSeenAtStart, 0u);
    EXPECT_TRUE(ctx.ran);  // its own last error survived its wait
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(CloseHandle(t));
    CloseHandle(ctx.go);
}

TEST(Threads, ClosingTheHandleOfARunningThreadLetsItRun) {
    ThreadCtx ctx;
    ctx.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ctx.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, WaitForGo, &ctx, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(CloseHandle(t));
    SetEvent(ctx.go);
    EXPECT_EQ(WaitForSingleObject(ctx.done, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ctx.ran);
    CloseHandle(ctx.go);
    CloseHandle(ctx.done);
}

DWORD ReturnAtOnce(LPVOID) { return 3; }

TEST(Threads, FiniteWaitSeesAThreadThatEndsInRealTime) {
    zt::FakeClockScope fake;
    HANDLE t = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 3u);
    CloseHandle(t);
}

struct Counter {
    CRITICAL_SECTION cs;
    long value = 0;
};

DWORD CountUnderLock(LPVOID p) {
    auto* c = static_cast<Counter*>(p);
    for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&c->cs);
        EnterCriticalSection(&c->cs);  // recursive
        ++c->value;
        LeaveCriticalSection(&c->cs);
        LeaveCriticalSection(&c->cs);
    }
    return 0;
}

TEST(Threads, CriticalSectionExcludes) {
    Counter c;
    InitializeCriticalSection(&c.cs);
    HANDLE a = CreateThread(nullptr, 0, CountUnderLock, &c, 0, nullptr);
    HANDLE b = CreateThread(nullptr, 0, CountUnderLock, &c, 0, nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(WaitForSingleObject(a, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(c.value, 40000);
    CloseHandle(a);
    CloseHandle(b);
    DeleteCriticalSection(&c.cs);
}

// --- time ---

TEST(Time, FakeClockDrivesTicksSleepAndLocalTime) {
    zplat::FakeClock clock(0x100000005ull);
    zplat::SetClock(&clock);
    EXPECT_EQ(GetTickCount(), 5u);  // the low 32 bits
    EXPECT_EQ(GetTickCount64(), 0x100000005ull);

    SYSTEMTIME st{};
    GetLocalTime(&st);
    EXPECT_EQ(st.wYear, 2026);
    EXPECT_EQ(st.wMonth, 1);
    EXPECT_EQ(st.wDay, 2);
    EXPECT_EQ(st.wDayOfWeek, 5);  // Friday
    EXPECT_EQ(st.wHour, 3);
    EXPECT_EQ(st.wMinute, 4);
    EXPECT_EQ(st.wSecond, 5);
    EXPECT_EQ(st.wMilliseconds, 6);

    Sleep(86400000u + 1000u + 995u);
    EXPECT_EQ(clock.Slept(), 86400000u + 1995u);
    EXPECT_EQ(GetTickCount64(), 0x100000005ull + 86400000u + 1995u);
    GetLocalTime(&st);
    EXPECT_EQ(st.wDay, 3);
    EXPECT_EQ(st.wDayOfWeek, 6);
    EXPECT_EQ(st.wSecond, 7);
    EXPECT_EQ(st.wMilliseconds, 1);
    zplat::SetClock(nullptr);
}

// --- memory ---

TEST(Memory, MoveableAndFixedBlocks) {
    HGLOBAL h = GlobalAlloc(GHND, 100);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), 100u);
    auto* p = static_cast<unsigned char*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    EXPECT_NE(static_cast<void*>(p), h);  // a moveable handle is not the address
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
    std::memset(p, 0xAB, 100);
    EXPECT_EQ(GlobalLock(h), p);
    EXPECT_TRUE(GlobalUnlock(h));   // still locked once
    SetLastError(99);
    EXPECT_FALSE(GlobalUnlock(h));  // now unlocked
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
    SetLastError(0);
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
    EXPECT_EQ(GlobalFree(h), nullptr);
    SetLastError(0);
    EXPECT_EQ(GlobalFree(h), h);  // a second free fails and hands the value back
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(GlobalSize(h), 0u);

    HGLOBAL f = GlobalAlloc(GPTR, 16);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(GlobalLock(f), f);  // a fixed block's handle is its address
    EXPECT_EQ(static_cast<unsigned char*>(f)[15], 0);
    EXPECT_EQ(GlobalFree(f), nullptr);

    HLOCAL l = LocalAlloc(LPTR, 8);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(l)[7], 0);
    EXPECT_EQ(LocalFree(l), nullptr);
    EXPECT_EQ(LocalFree(l), l);

    HANDLE heap = GetProcessHeap();
    auto* q = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 32));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[31], 0);
    EXPECT_TRUE(HeapFree(heap, 0, q));
    EXPECT_FALSE(HeapFree(heap, 0, q));  // not a live block
    EXPECT_FALSE(CloseHandle(heap));      // the process heap can't be closed
    void* again = HeapAlloc(heap, 0, 4);
    EXPECT_NE(again, nullptr);
    EXPECT_TRUE(HeapFree(heap, 0, again));
}

TEST(Memory, StatusFromHookAndFromTheSystem) {
    zplat::SetMemoryStatusHook([](MEMORYSTATUS* s) {
        s->dwTotalPhys = 8ull << 30;
        s->dwAvailPhys = 2ull << 30;
    });
    MEMORYSTATUS ms{};
    GlobalMemoryStatus(&ms);
    EXPECT_EQ(ms.dwLength, sizeof(MEMORYSTATUS));
    EXPECT_EQ(ms.dwTotalPhys, 8ull << 30);
    EXPECT_EQ(ms.dwAvailPhys, 2ull << 30);
    EXPECT_EQ(ms.dwMemoryLoad, 75u);

    zplat::SetMemoryStatusHook(nullptr);
    MEMORYSTATUS real{};
    GlobalMemoryStatus(&real);
    EXPECT_EQ(real.dwLength, sizeof(MEMORYSTATUS));
    // The system's own figure, read independently.
    std::ifstream meminfo("/proc/meminfo");
    std::string label;
    uint64_t kb = 0;
    while (meminfo >> label >> kb && label != "MemTotal:") meminfo.ignore(1 << 10, '\n');
    ASSERT_EQ(label, "MemTotal:");
    EXPECT_EQ(real.dwTotalPhys, kb * 1024);
    EXPECT_GT(real.dwAvailPhys, 0u);
    EXPECT_LE(real.dwAvailPhys, real.dwTotalPhys);
    EXPECT_LE(real.dwMemoryLoad, 100u);
    EXPECT_GE(real.dwTotalPageFile, real.dwTotalPhys);
}

// --- version and locale ---

void SetRegistryDword(HKEY root, LPCWSTR path, LPCWSTR name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(Version, DefaultAndRegistryOverride) {
    zt::TempRoot root;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwMinorVersion, 2u);
    EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));

    const WCHAR* key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";  // keys match without case
    SetRegistryDword(HKEY_LOCAL_MACHINE, key, u"Major", 5);
    SetRegistryDword(HKEY_LOCAL_MACHINE, key, u"Minor", 1);
    SetRegistryDword(HKEY_LOCAL_MACHINE, key, u"Platform", VER_PLATFORM_WIN32_WINDOWS);
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwMajorVersion, 5u);
    EXPECT_EQ(info.dwMinorVersion, 1u);
    EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_WINDOWS));

    info.dwOSVersionInfoSize = 8;
    SetLastError(0);
    EXPECT_FALSE(GetVersionExW(&info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

std::string LocaleA(DWORD type) {
    const int need = GetLocaleInfoA(LOCALE_USER_DEFAULT, type, nullptr, 0);
    if (need <= 0) return "<fail>";
    std::string s(static_cast<size_t>(need), '\0');
    EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, type, s.data(), need), need);
    s.pop_back();
    return s;
}

TEST(Locale, CountryFromTheProcessLocale) {
    zt::TempRoot root;  // an empty registry: no user override
    struct Row {
        const char* lcAll;
        const char* lcPaper;
        const char* lang;
        int country;
        const char* iso;
    };
    const Row rows[] = {
        {nullptr, nullptr, "en_US.UTF-8", 1, "US"},
        {nullptr, nullptr, "en_CA.UTF-8", 2, "CA"},
        {nullptr, nullptr, "en_GB.UTF-8", 44, "GB"},
        {nullptr, nullptr, "de_DE@euro", 49, "DE"},
        {nullptr, nullptr, "fr_FR", 33, "FR"},
        {nullptr, nullptr, "ja_JP.UTF-8", 81, "JP"},
        {nullptr, nullptr, "zh_CN.GB2312", 86, "CN"},
        {nullptr, nullptr, "C", 1, "US"},
        {nullptr, nullptr, "POSIX", 1, "US"},
        {nullptr, nullptr, nullptr, 1, "US"},
        {nullptr, "de_DE.UTF-8", "en_US.UTF-8", 49, "DE"},      // LC_PAPER over LANG
        {"fr_FR.UTF-8", "de_DE.UTF-8", "en_US.UTF-8", 33, "FR"},  // LC_ALL over both
    };
    for (const Row& r : rows) {
        ScopedEnv env({{"LC_ALL", r.lcAll}, {"LC_PAPER", r.lcPaper}, {"LANG", r.lang}});
        EXPECT_EQ(std::atol(LocaleA(LOCALE_ICOUNTRY).c_str()), r.country) << (r.lang ? r.lang : "(none)");
        EXPECT_EQ(LocaleA(LOCALE_SISO3166CTRYNAME), r.iso) << (r.lang ? r.lang : "(none)");
    }
}

TEST(Locale, SizeQueryAndErrors) {
    zt::TempRoot root;
    ScopedEnv env({{"LC_ALL", nullptr}, {"LC_PAPER", nullptr}, {"LANG", "de_DE.UTF-8"}, {"ZEP7K1_ACP", nullptr}});
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY, nullptr, 0), 3);  // "49" and its terminator
    WCHAR w[3];
    ASSERT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY, w, 3), 3);
    EXPECT_EQ(std::u16string(w), u"49");
    char small[2];
    SetLastError(0);
    EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY, small, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(LocaleA(LOCALE_IDEFAULTANSICODEPAGE), "1252");
    SetLastError(0);
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, 0x7777, w, 3), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
}

TEST(Locale, RegistryCountryOverridesTheLocale) {
    zt::TempRoot root;
    ScopedEnv env({{"LC_ALL", nullptr}, {"LC_PAPER", nullptr}, {"LANG", "en_US.UTF-8"}});
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Control Panel\\International", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char16_t value[] = u"44";
    ASSERT_EQ(RegSetValueExW(key, u"iCountry", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(LocaleA(LOCALE_ICOUNTRY), "44");
}

TEST(Locale, UserInterfaceLanguage) {
    struct Row {
        const char* lang;
        LANGID id;
    };
    const Row rows[] = {
        {"de_DE.UTF-8", 0x0407}, {"zh_TW.UTF-8", 0x0404}, {"zh_CN", 0x0804}, {"pt_BR", 0x0416},
        {"es_ES", 0x0C0A},       {"fr", 0x040C},          {"fr_LU", 0x040C}, {"fa_IR", 0x0429},
        {"C", 0x0409},           {nullptr, 0x0409},       {"xx_YY", 0x0409},
    };
    for (const Row& r : rows) {
        ScopedEnv env({{"LC_ALL", nullptr}, {"LC_MESSAGES", nullptr}, {"LANG", r.lang}});
        EXPECT_EQ(GetUserDefaultUILanguage(), r.id) << (r.lang ? r.lang : "(none)");
    }
}

// --- debugger output ---

TEST(DebugOutput, HookThenFile) {
    std::vector<std::u16string> lines;
    zplat::SetDebugOutputHook([&](const std::u16string& s) { lines.push_back(s); });
    SetLastError(ERROR_ACCESS_DENIED);
    OutputDebugStringW(u"wide \u20AC\r\n");
    OutputDebugStringA("narrow \x80");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));  // output keeps the caller's error
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], u"wide \u20AC\r\n");
    EXPECT_EQ(lines[1], u"narrow \u20AC");
    zplat::SetDebugOutputHook(nullptr);

    zt::TempRoot root;
    const std::string file = root.Path("debug.txt");
    ScopedEnv env({{"ZEP7K1_DEBUG_OUTPUT", file.c_str()}, {"ZEP7K1_ACP", nullptr}});
    OutputDebugStringW(u"one\n");
    OutputDebugStringW(u"two \u00E9\n");
    EXPECT_EQ(zt::ReadFile(file), "one\ntwo \xC3\xA9\n");
}

}  // namespace
