// The printer's state while zep7k1 print's job is on the way (print_watch.h).
#include "print_watch.h"

#include "cli.h"
#include "words.h"

#include <chrono>
#include <cstdio>

namespace zcli {

namespace {

// Also the delay Stop() may see, since it joins a thread that can be in the middle of this sleep.
constexpr int kLookMs = 250;  // as often as the status monitor looks

// A steady clock, so a change of the system time can't stretch or shrink the measured waits.
uint64_t RealMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

PrinterWatch::PrinterWatch(DWORD jobId, bool show) : jobId_(jobId), show_(show) {
    ReadPrinterState();  // finds the settings file on this thread
    thread_ = std::thread([this] { Run(); });
}

PrinterWatch::~PrinterWatch() { Stop(); }

void PrinterWatch::Stop() {
    // The flag comes before the join, which would otherwise not return, and the open wait is
    // closed after it, when no Look() can start another. A second call finds no thread and no open
    // wait, so it changes nothing.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> g(m_);
    if (waitingSinceMs_) {
        waitedMs_ += RealMs() - waitingSinceMs_;
        waitingSinceMs_ = 0;
    }
}

double PrinterWatch::WaitedSeconds() {
    std::lock_guard<std::mutex> g(m_);
    uint64_t ms = waitedMs_;
    // A wait still going on is counted up to now without being closed, so the total can be asked
    // for at any time.
    if (waitingSinceMs_) ms += RealMs() - waitingSinceMs_;
    return static_cast<double>(ms) / 1000.0;
}

std::string PrinterWatch::LastProblem() {
    std::lock_guard<std::mutex> g(m_);
    return lastProblem_;
}

void PrinterWatch::Run() {
    while (!stop_) {
        Look(RealMs());
        std::this_thread::sleep_for(std::chrono::milliseconds(kLookMs));
    }
}

void PrinterWatch::Look(uint64_t nowMs) {
    const PrinterState s = ReadPrinterState();
    const bool ours = s.known && s.jobId == jobId_;
    // A problem reported for another job counts as none for this one.
    const std::string problem = ours && s.problem ? s.words : std::string();
    std::lock_guard<std::mutex> g(m_);
    if (problem == shown_) return;
    // One problem turning into another does not restart the clock: a jam seen at 1000 ms, an open
    // cover at 3000 and a clear state at 6000 add 5000 ms.
    if (!problem.empty() && !waitingSinceMs_) waitingSinceMs_ = nowMs;
    if (problem.empty() && waitingSinceMs_) {
        waitedMs_ += nowMs - waitingSinceMs_;
        waitingSinceMs_ = 0;
    }
    if (show_) {
        if (!problem.empty()) {
            const std::string advice = s.advice.empty() ? "" : s.advice + " or ";
            std::printf("waiting: %s; %scancel with Ctrl-C\n", Shown(problem).c_str(), advice.c_str());
        } else {
            std::printf("the printer goes on\n");
        }
        std::fflush(stdout);
    }
    if (!problem.empty()) lastProblem_ = problem;
    // Kept up to date even when nothing is printed, because the comparison above relies on it to
    // notice changes.
    shown_ = problem;
}

std::string ManualDuplexGuide(int copies) {
    std::string text = "manual duplex: the printer now prints one side of every sheet";
    if (copies > 1) text += " (" + std::to_string(copies) + " copies)";
    text +=
        ".\n"
        "  When it stops, take the printed stack out, turn it over without rotating it\n"
        "  and put it back in the tray, the blank sides ready to print. Then press\n"
        "  Continue on the printer: it feeds the stack again and prints the other\n"
        "  sides, and the job ends. Ctrl-C cancels the job.\n";
    return text;
}

std::string TimeWords(double seconds, double waited) {
    char buf[96];
    // From 0.05 on, one decimal rounds to at least 0.1; a shorter wait would show as "0.0 s", so
    // it is left out.
    if (waited >= 0.05)
        std::snprintf(buf, sizeof buf, "%.2f s, %.1f s of it waiting for the printer", seconds, waited);
    else
        std::snprintf(buf, sizeof buf, "%.2f s", seconds);
    return buf;
}

}  // namespace zcli
