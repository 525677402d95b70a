// Support for the end-to-end tests of the ports and printer scenarios: the
// package's programs run as separate processes from the test binary's own
// folder (the command-line tool, the simulated printer with its control
// socket), a small reader for the JSON files the printer writes, the shared
// settings file that the language monitor and the status monitor exchange
// values through, and waits in real time with a bound.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// The folder of the running test binary, where the programs are built.
std::string ExeDir();

// Waits (real time, 10 ms steps) until pred() holds, at most ms. True when it held.
bool WaitFor(const std::function<bool()>& pred, int ms);

std::string Slurp(const std::string& path);

// A program run as a child process with its output kept in files. The
// environment is the test's own (ZEP7K1_ROOT included) plus `env` ("K=V").
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    // Exit code; -1 when it died of a signal; -2 when it did not end within ms (it is killed then).
    int Wait(int ms);
    bool Running();
    std::string Out() const { return Slurp(out_); }
    std::string Err() const { return Slurp(err_); }
    int Pid() const { return pid_; }

private:
    int pid_ = -1;
    int code_ = -3;
    std::string out_, err_;
};

struct RunResult {
    int code;
    std::string out, err;
};
// Runs a program to its end (at most timeoutMs; code -2 when it had to be killed).
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, int timeoutMs = 60000);
// The command-line tool "zep7k1" with these arguments.
RunResult Zep7k1(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 int timeoutMs = 60000);

// The simulated printer "zep7k1-printer": job folders under OutDir(), the
// control socket, its stderr (with --verbose) in a file.
class Printer {
public:
    ~Printer();
    // Extra arguments: "--usb USB001", "--tcp 0", "--scenario FILE" ...
    bool Start(const std::string& dir, const std::vector<std::string>& args);
    // One control command; the reply line without its line end ("" when none came).
    std::string Control(const std::string& command);
    // Exit code after SIGTERM; -2 when it did not end.
    int Stop();
    const std::string& OutDir() const { return outDir_; }
    std::string JobDir(int job) const;
    // Waits until job folder `job` is complete (its report.json exists).
    bool WaitForJob(int job, int ms) const;
    std::string Log() const { return Slurp(errFile_); }
    int tcpPort = 0;

private:
    int pid_ = -1;
    std::string outDir_, control_, errFile_;
};

// A JSON value, enough for the reports the printer writes.
// A member of an object (a struct of our own rather than std::pair, which
// some compilers refuse to hold inside the type still being defined).
// The reports of the simulated printer and the decoder, read with the JSON
// library: a missing member read with at() fails the test with its name.
using Json = nlohmann::json;
// The file parsed; null when it can't be read or parsed.
Json ReadJson(const std::string& path);

// The shared settings file "Zep7k1.ini" of the current machine root.
std::u16string SettingsFile();
std::string SettingsValue(const char16_t* section, const char16_t* key);
bool SetSettingsValue(const char16_t* section, const char16_t* key, const char16_t* value);

// A loopback address 127.x.y.z that this process hasn't handed out yet,
// picked from the process id and the time, so that test runs side by side
// use different ones.
std::string LoopbackAddress();

// Configures the TCP port number of a raw TCP port ("IP_127.0.0.1").
bool ConfigureTcpPort(const std::u16string& port, unsigned number);

// The bytes of a file.
std::vector<uint8_t> ReadBytes(const std::string& path);

}  // namespace e2e
