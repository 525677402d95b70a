// Window messages between threads of one process: posted messages wait in
// the owning thread's queue, a message sent from another thread runs on the
// window's own thread and its answer comes back.
#include "win32/winuser.h"
#include "win32/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Checks on which thread a message is handled and in what order. WorkerProc answers a sender
// through its return value and records each WM_ADD in the vector behind g_seen, which is how
// posted messages, whose results are lost, are observed. The first test runs the message loop on a
// second thread, the other on its own.
#define WM_ADD (WM_APP + 1)
#define WM_WHO (WM_APP + 2)
#define WM_STOP (WM_APP + 3)

std::atomic<DWORD> g_ownerThread{0};
// Needs no lock: it is set before the owner thread starts and cleared after the join.
std::vector<UINT>* g_seen = nullptr;

LRESULT WorkerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_ADD:
            if (g_seen) g_seen->push_back(static_cast<UINT>(wParam));
            return static_cast<LRESULT>(wParam + static_cast<WPARAM>(lParam));
        case WM_WHO:
            return static_cast<LRESULT>(GetCurrentThreadId());
        case WM_STOP:
            PostQuitMessage(static_cast<int>(wParam));
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

void RegisterWorker() {
    // The static initializer registers the class once per process; later calls only assert the
    // stored result.
    static bool done = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = WorkerProc;
        wc.lpszClassName = u"ZepTestWorker";
        return RegisterClassW(&wc) != 0;
    }();
    ASSERT_TRUE(done);
}

TEST(WndThreads, SentMessagesRunOnTheOwnersThreadAndPostedOnesKeepTheirOrder) {
    RegisterWorker();
    std::vector<UINT> seen;
    g_seen = &seen;
    std::atomic<HWND> window{nullptr};
    std::atomic<int> exitCode{-1};
    std::thread owner([&] {
        // Stored before the window handle, so whoever sees the handle can read the id too.
        g_ownerThread = GetCurrentThreadId();
        window = CreateWindowExW(0, u"ZepTestWorker", u"worker", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
        // GetMessageW returned 0 for WM_QUIT, whose wParam is the code given to PostQuitMessage,
        // here 7.
        exitCode = static_cast<int>(m.wParam);
        // A window can be destroyed only by the thread that made it.
        DestroyWindow(window);
    });
    while (!window.load()) std::this_thread::yield();
    HWND w = window.load();
    EXPECT_EQ(FindWindowW(u"ZepTestWorker", u"worker"), w);
    // Sent: answered on the owner's thread.
    EXPECT_EQ(static_cast<DWORD>(SendMessageW(w, WM_WHO, 0, 0)), g_ownerThread.load());
    EXPECT_EQ(SendMessageW(w, WM_ADD, 40, 2), 42);
    // Posted: in order, then the quit code.
    for (UINT i = 1; i <= 5; ++i) EXPECT_TRUE(PostMessageW(w, WM_ADD, i, 0));
    EXPECT_TRUE(PostMessageW(w, WM_STOP, 7, 0));
    owner.join();
    g_seen = nullptr;
    // 40 comes first because SendMessageW returned only after it was handled, before anything was
    // posted.
    EXPECT_EQ(seen, (std::vector<UINT>{40, 1, 2, 3, 4, 5}));
    EXPECT_EQ(exitCode.load(), 7);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(PostMessageW(w, WM_ADD, 1, 0));
}

TEST(WndThreads, QuitComesAfterThePostedMessagesOfTheThread) {
    RegisterWorker();
    HWND w = CreateWindowExW(0, u"ZepTestWorker", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    std::vector<UINT> seen;
    g_seen = &seen;
    // Called before the post on purpose: WM_QUIT is held back until the posted messages are taken,
    // so 9 is still seen.
    PostQuitMessage(3);
    PostMessageW(w, WM_ADD, 9, 0);
    MSG m;
    int loops = 0;
    while (GetMessageW(&m, nullptr, 0, 0) > 0 && ++loops < 10) DispatchMessageW(&m);
    g_seen = nullptr;
    EXPECT_EQ(seen, (std::vector<UINT>{9}));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(m.wParam, 3u);
    // WM_QUIT is delivered once, and nothing stays queued for later tests on this thread.
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(w);
}

}  // namespace
