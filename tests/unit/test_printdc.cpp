// ExtEscape on printer device contexts (win32/printdc.h, zplat/printdc.h):
// the escape reaches the registered context with the caller's buffers,
// sizes that name no buffer pass none, a handle that is not (or no longer)
// a context fails, and unregistering waits for an escape in flight.
#include "testroot.h"

#include "win32/kernel.h"
#include "zplat/printdc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

struct Seen {
    ULONG code = 0, cjIn = 0, cjOut = 0;
    const void* in = nullptr;
    void* out = nullptr;
    int calls = 0;
};

TEST(PrinterDC, EscapeReachesTheContextWithTheCallersBuffers) {
    Seen a, b;
    auto record = [](Seen* s) {
        return [s](ULONG code, ULONG cjIn, const void* in, ULONG cjOut, void* out) {
            s->code = code;
            s->cjIn = cjIn;
            s->in = in;
            s->cjOut = cjOut;
            s->out = out;
            ++s->calls;
            if (out && cjOut >= 4) std::memcpy(out, "ok!", 4);
            return LONG{42};
        };
    };
    HDC ha = zplat::RegisterPrinterDC(record(&a));
    HDC hb = zplat::RegisterPrinterDC(record(&b));
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(ha, hb);

    char in[8] = "input", out[8] = {};
    EXPECT_EQ(ExtEscape(ha, 6001, 8, in, 8, out), 42);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 0);
    EXPECT_EQ(a.code, 6001u);
    EXPECT_EQ(a.cjIn, 8u);
    EXPECT_EQ(a.in, in);
    EXPECT_EQ(a.cjOut, 8u);
    EXPECT_STREQ(out, "ok!");

    // A size without a buffer, or a negative size, passes no buffer.
    struct Row {
        int cjIn;
        const char* in;
        int cjOut;
        char* out;
    };
    for (const Row& r : {Row{8, nullptr, 0, nullptr}, Row{-1, in, -8, out}, Row{0, in, 0, out}}) {
        EXPECT_EQ(ExtEscape(hb, 17, r.cjIn, r.in, r.cjOut, r.out), 42);
        EXPECT_EQ(b.cjIn, 0u);
        EXPECT_EQ(b.in, nullptr);
        EXPECT_EQ(b.cjOut, 0u);
        EXPECT_EQ(b.out, nullptr);
    }

    zplat::UnregisterPrinterDC(ha);
    SetLastError(0);
    EXPECT_EQ(ExtEscape(ha, 6001, 8, in, 0, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(ExtEscape(reinterpret_cast<HDC>(&a), 6001, 0, nullptr, 0, nullptr), 0);
    zplat::UnregisterPrinterDC(ha);  // twice: nothing happens
    zplat::UnregisterPrinterDC(hb);
}

TEST(PrinterDC, UnregisterWaitsForAnEscapeInFlight) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<int> order{0};
    std::atomic<int> escapeEnded{0}, unregisterReturned{0};
    HDC h = zplat::RegisterPrinterDC([&](ULONG code, ULONG, const void*, ULONG, void*) {
        if (code == 1) return LONG{7};  // the probe below: answered at once
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        escapeEnded = ++order;
        return LONG{1};
    });
    std::thread escaper([&] { EXPECT_EQ(ExtEscape(h, 6001, 0, nullptr, 0, nullptr), 1); });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    std::thread closer([&] {
        zplat::UnregisterPrinterDC(h);
        unregisterReturned = ++order;
    });
    // The handle stops working once the closer is inside
    // UnregisterPrinterDC; only then is the escape let go.
    while (ExtEscape(h, 1, 0, nullptr, 0, nullptr) != 0 || GetLastError() != ERROR_INVALID_HANDLE)
        std::this_thread::yield();
    EXPECT_EQ(unregisterReturned.load(), 0);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    escaper.join();
    closer.join();
    EXPECT_EQ(escapeEnded.load(), 1);
    EXPECT_EQ(unregisterReturned.load(), 2);
    EXPECT_EQ(ExtEscape(h, 6001, 0, nullptr, 0, nullptr), 0);
}

}  // namespace
