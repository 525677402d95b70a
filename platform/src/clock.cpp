// The clock behind the kernel's time functions and timed waits, the fake
// clock tests install, and the process-wide hooks for debugger output and
// memory figures.
//
// Tests that run the package's programs as separate processes can't install
// a fake clock in them. For those, the environment variable
// ZEP7K1_CLOCK_SCALE (a whole number from 1 to 1000, read once per process)
// makes the real clock of that process run so many times faster: tick counts
// advance N milliseconds per real millisecond, and every Sleep and timed wait
// takes 1/N of its real time. The local time of day stays real. Unset, empty,
// 1 or anything else: the real clock as it is.
#include "zplat/hooks.h"

#include "time_internal.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>

namespace zplat {

namespace {

// The factor of ZEP7K1_CLOCK_SCALE, 1 when it is not set or not valid.
unsigned ClockScaleFromEnvironment() {
    const char* text = std::getenv("ZEP7K1_CLOCK_SCALE");
    if (!text || !*text) return 1;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (*end != 0 || v < 1 || v > 1000) return 1;
    return static_cast<unsigned>(v);
}

class RealClock : public Clock {
public:
    RealClock() : scale_(ClockScaleFromEnvironment()), start_(RealMicros()) {}
    uint64_t NowMs() override {
        if (scale_ == 1) return RealMicros() / 1000;
        // Scaled from the clock's first use, so that the ticks stay small.
        return start_ / 1000 + (RealMicros() - start_) * scale_ / 1000;
    }
    void SleepMs(DWORD ms) override {
        if (ms == 0) {
            std::this_thread::yield();
            return;
        }
        std::this_thread::sleep_for(RealFor(ms));
    }
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, DWORD timeoutMs,
                   const std::function<bool()>& pred) override {
        if (timeoutMs == INFINITE) {
            cv.wait(lock, pred);
            return true;
        }
        return cv.wait_for(lock, RealFor(timeoutMs), pred);
    }
    void LocalTime(SYSTEMTIME* st) override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        tm t{};
        localtime_r(&ts.tv_sec, &t);
        detail::FillSystemTime(t, ts, st);
    }

private:
    static uint64_t RealMicros() {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    // The real time that ms clock milliseconds take.
    std::chrono::microseconds RealFor(DWORD ms) const {
        return std::chrono::microseconds(static_cast<uint64_t>(ms) * 1000 / scale_);
    }
    const unsigned scale_;
    const uint64_t start_;
};

RealClock& Real() {
    static RealClock* clock = new RealClock;  // never destroyed: used until exit
    return *clock;
}

std::atomic<Clock*> g_clock{nullptr};

std::mutex& HookMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
DebugOutputHook& DebugHookSlot() {
    static DebugOutputHook* hook = new DebugOutputHook;
    return *hook;
}
MemoryStatusHook& MemoryHookSlot() {
    static MemoryStatusHook* hook = new MemoryStatusHook;
    return *hook;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// How long a fake wait lets other threads run in real time before it lets the
// fake time pass: long enough for a thread that is about to signal, short
// enough that a wait meant to time out costs almost nothing.
constexpr DWORD kFakeWaitRealBoundMs = 100;

}  // namespace

bool Clock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, DWORD timeoutMs,
                      const std::function<bool()>& pred) {
    if (timeoutMs == INFINITE) {
        cv.wait(lock, pred);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

void SetClock(Clock* clock) { g_clock.store(clock); }

Clock& CurrentClock() {
    Clock* c = g_clock.load();
    return c ? *c : Real();
}

void FakeClock::SleepMs(DWORD ms) {
    now_ += ms;
    slept_ += ms;
    // Give other threads a moment of real time, so that a loop that polls
    // with Sleep sees their work as it would on a real clock.
    if (ms == 0) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void FakeClock::LocalTime(SYSTEMTIME* st) {
    static const int64_t kBaseMs =
        (DaysFromCivil(2026, 1, 2) * 86400 + 3 * 3600 + 4 * 60 + 5) * 1000 + 6;
    const uint64_t elapsed = now_.load() - start_;
    const int64_t ms = kBaseMs + static_cast<int64_t>(elapsed);
    const time_t secs = static_cast<time_t>(ms / 1000);
    tm t{};
    gmtime_r(&secs, &t);
    st->wYear = static_cast<WORD>(t.tm_year + 1900);
    st->wMonth = static_cast<WORD>(t.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
    st->wDay = static_cast<WORD>(t.tm_mday);
    st->wHour = static_cast<WORD>(t.tm_hour);
    st->wMinute = static_cast<WORD>(t.tm_min);
    st->wSecond = static_cast<WORD>(t.tm_sec);
    st->wMilliseconds = static_cast<WORD>(ms % 1000);
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, DWORD timeoutMs,
                          const std::function<bool()>& pred) {
    if (pred()) return true;
    if (timeoutMs == 0) return false;
    if (timeoutMs == INFINITE) {
        // No amount of fake time ends this wait; only the condition does.
        cv.wait(lock, pred);
        return true;
    }
    if (cv.wait_for(lock, std::chrono::milliseconds(std::min(timeoutMs, kFakeWaitRealBoundMs)), pred)) return true;
    now_ += timeoutMs;
    return pred();
}

void SetDebugOutputHook(DebugOutputHook hook) {
    std::lock_guard<std::mutex> lock(HookMutex());
    DebugHookSlot() = std::move(hook);
}

namespace {
std::atomic<uint64_t> g_threadsStarted{0};
}

uint64_t ThreadsStarted() { return g_threadsStarted.load(std::memory_order_relaxed); }
void NoteThreadStarted() { g_threadsStarted.fetch_add(1, std::memory_order_relaxed); }

void SetMemoryStatusHook(MemoryStatusHook hook) {
    std::lock_guard<std::mutex> lock(HookMutex());
    MemoryHookSlot() = std::move(hook);
}

// For the kernel functions (kernel.cpp): copies of the hooks, taken under the
// lock and called outside it.
namespace detail {
DebugOutputHook CurrentDebugOutputHook() {
    std::lock_guard<std::mutex> lock(HookMutex());
    return DebugHookSlot();
}
MemoryStatusHook CurrentMemoryStatusHook() {
    std::lock_guard<std::mutex> lock(HookMutex());
    return MemoryHookSlot();
}
bool UsingRealClock() { return g_clock.load() == nullptr; }
}  // namespace detail

uint32_t WaitSeed() {
    if (const char* text = std::getenv("ZEP7K1_WAIT_SEED"); text && *text) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(text, &end, 10);
        if (*end == 0) return static_cast<uint32_t>(v);
    }
    return std::random_device{}();
}

}  // namespace zplat
