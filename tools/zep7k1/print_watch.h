// zep7k1 print while its job is on the way: the printer's state as the
// language monitor hands it over, shown on a terminal while the job waits
// for the user ("waiting: paper jam at the front cover; clear it or cancel
// with Ctrl-C"), the time spent waiting, and the guidance of manual duplex.
#pragma once

#include "win32/types.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace zcli {

class PrinterWatch {
public:
    // Follows the hand-overs for job jobId; shows them when show is set.
    PrinterWatch(DWORD jobId, bool show);
    ~PrinterWatch();
    PrinterWatch(const PrinterWatch&) = delete;
    PrinterWatch& operator=(const PrinterWatch&) = delete;

    // Ends the watch (also done by the destructor).
    void Stop();
    // How long the job waited for the printer so far, in seconds.
    double WaitedSeconds();
    // The last problem shown, empty when there was none.
    std::string LastProblem();

private:
    void Run();
    void Look(uint64_t nowMs);

    DWORD jobId_;
    bool show_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::string shown_;          // the problem on screen now, empty for none
    std::string lastProblem_;
    uint64_t waitingSinceMs_ = 0;  // 0: not waiting
    uint64_t waitedMs_ = 0;
    std::thread thread_;
};

// What zep7k1 print tells the user once the first pass of a manual duplex
// job has gone to the printer.
std::string ManualDuplexGuide(int copies);

// The summary's time: "12.3 s" or "12.3 s, 8.0 s of it waiting for the printer".
std::string TimeWords(double seconds, double waited);

}  // namespace zcli
