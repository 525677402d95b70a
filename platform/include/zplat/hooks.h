// Seams for tests and host tools: the clock, debugger output and memory
// figures. Each hook is process-wide and replaces the real source until it
// is removed (nullptr).
#pragma once

#include "win32/kernel.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zplat {

// The clock behind GetTickCount, GetTickCount64, Sleep, GetLocalTime and the
// timeouts of WaitForSingleObject.
struct Clock {
    virtual ~Clock() = default;
    virtual uint64_t NowMs() = 0;          // milliseconds since an arbitrary start
    virtual void SleepMs(DWORD ms) = 0;     // may return early only when ms == 0
    virtual void LocalTime(SYSTEMTIME* st) = 0;
    // A wait for a condition (an event, a thread's end) with a timeout: the
    // real clock blocks on cv up to the timeout; a fake clock may advance
    // itself instead. Returns when pred() holds or the timeout has passed.
    virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, DWORD timeoutMs,
                           const std::function<bool()>& pred);
};
// nullptr restores the real clock. The clock must outlive its use.
// The real clock runs N times faster in a process started with the
// environment variable ZEP7K1_CLOCK_SCALE=N (1..1000; clock.cpp), for tests
// that drive the package's programs as separate processes.
void SetClock(Clock* clock);
Clock& CurrentClock();

// A clock for tests: time stands still until someone sleeps or waits, and
// every Sleep advances it at once by the time asked for. Threads that sleep
// concurrently each advance it; tests of ordering use explicit Advance().
class FakeClock : public Clock {
public:
    explicit FakeClock(uint64_t startMs = 1000000) : now_(startMs) {}
    uint64_t NowMs() override { return now_.load(); }
    void SleepMs(DWORD ms) override;
    void LocalTime(SYSTEMTIME* st) override;
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, DWORD timeoutMs,
                   const std::function<bool()>& pred) override;
    void Advance(uint64_t ms) { now_ += ms; }
    // Total of all sleeps so far, to check how long the code would have waited.
    uint64_t Slept() const { return slept_.load(); }
    // The local time reported: 2026-01-02 03:04:05.006 plus the time advanced.
private:
    std::atomic<uint64_t> now_;
    std::atomic<uint64_t> slept_{0};
    const uint64_t start_{now_.load()};  // the clock at construction, for LocalTime
};

// Debugger output (OutputDebugStringW). nullptr restores the default.
using DebugOutputHook = std::function<void(const std::u16string& line)>;
void SetDebugOutputHook(DebugOutputHook hook);

// Threads started in this process by CreateThread and by the platform's own
// helpers (process reapers, the background despooler, the page renderers of
// the GDI host). The test support reads it to keep every test that starts
// threads in the ThreadSanitizer run.
uint64_t ThreadsStarted();
void NoteThreadStarted();

// Memory figures for GlobalMemoryStatus; nullptr restores /proc/meminfo.
using MemoryStatusHook = std::function<void(MEMORYSTATUS* status)>;
void SetMemoryStatusHook(MemoryStatusHook hook);

// The seed of the package's random waits (the spread before a temporary
// name is made): the system's entropy, or with the environment variable
// ZEP7K1_WAIT_SEED set to a whole number (benchmarks) that number, so that
// runs measured hours apart wait alike. Read at every call.
uint32_t WaitSeed();

}  // namespace zplat
