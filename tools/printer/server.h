// The simulated printer's runtime: listeners, one thread per connection,
// the job a connection carries, the control socket.
#pragma once

#include "printer.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace zprn {

struct Config {
    std::string outDir = "zep7k1-printer-out";
    int tcpPort = -1;  // -1: no TCP listener; 0: any free port
    std::string tcpAddress = "127.0.0.1";  // a loopback address (127.x.y.z)
    std::string usbPort;
    int snmpPort = -1;  // -1: no SNMP agent; 0: any free UDP port
    std::string snmpAddress = "127.0.0.1";  // a loopback address (127.x.y.z)
    std::string scenarioPath;
    std::string controlPath;
    std::string inputFile;  // decode one stream file as a job and exit
    bool once = false;
    bool verbose = false;
    bool planePictures = false;  // also each plane of a twin-colour page as a picture
};

class Printer {
public:
    explicit Printer(Config cfg);
    // Runs until SIGTERM/SIGINT, a "quit" control command or (with --once)
    // the end of the first job. Returns the process exit code.
    int Run();

    // Used by the connection code.
    const Config& Cfg() const { return cfg_; }
    ScenarioStore& Store() { return store_; }
    bool Stopping() const;
    void RequestStop() { stop_ = true; }
    int NextJobNumber() { return ++jobNumber_; }
    void JobFinished();
    void Log(const std::string& line);
    void Verbose(const std::string& line) {
        if (cfg_.verbose) Log(line);
    }
    std::atomic<int> connections{0}, jobs{0}, queries{0}, vendorCommands{0};

private:
    int ServeFile();
    Config cfg_;
    ScenarioStore store_;
    std::atomic<bool> stop_{false};
    std::atomic<int> jobNumber_{0};
    std::mutex logMu_;
};

// Set by the signal handlers.
void InstallSignalHandlers();

}  // namespace zprn
