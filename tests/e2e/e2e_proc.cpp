// Processes, the printer's JSON files and the shared settings for the
// end-to-end tests (e2e_proc.h).
#include "e2e_proc.h"

#include "common/misc.h"
#include "win32/profile.h"
#include "win32/spooler.h"
#include "win32/strings.h"
#include "win32/winsplp.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Runs programs with fork and execve for tests, captures what they write, and polls for their
// results against steady-clock deadlines. Child sends both output streams to temporary files,
// while Printer reads stdout through a pipe only until its program reports ready, then talks to it
// over a Unix socket. Both must be started before use, and both kill and reap a process still
// running when they are destroyed. The remaining helpers read files and JSON, access the shared
// settings, and change a TCP port through the spooler.
extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

namespace {

void RealSleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A file name for a child's output that no other child of this process uses.
std::string OutputFile(const char* what) {
    // The serial rises with each call, so one child's files differ in number as well as suffix,
    // for example 1.out and 2.err.
    static int serial = 0;
    return (fs::temp_directory_path() / ("zep7k1-e2e-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(++serial) + "." + what))
        .string();
}

// fork and exec with stdout and stderr into files (or stdout into a pipe
// when outFd is given). Returns the pid or -1.
int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outPath,
          const std::string& errPath, int outPipe = -1) {
    if (argv.empty()) return -1;
    std::vector<std::string> envStrings;
    // An inherited variable is dropped when env sets the same name. The comparison includes the
    // '=', so "PATH=/x" replaces "PATH=/bin" but leaves "PATHEXT=y" alone.
    for (char** e = environ; *e; ++e) {
        const std::string s = *e;
        bool replaced = false;
        for (const auto& x : env) {
            const size_t eq = x.find('=');
            if (eq != std::string::npos && s.compare(0, eq + 1, x, 0, eq + 1) == 0) replaced = true;
        }
        if (!replaced) envStrings.push_back(s);
    }
    for (const auto& x : env) envStrings.push_back(x);
    // These arrays hold pointers into argv and envStrings, so neither may change from here on.
    // Building them before the fork leaves the child only plain system calls to make before
    // execve.
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : envStrings) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (outPipe >= 0) {
            ::dup2(outPipe, 1);
        } else if (!outPath.empty()) {
            const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) ::dup2(fd, 1);
        }
        if (!errPath.empty()) {
            const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) ::dup2(fd, 2);
        }
        // With stdin on /dev/null, a program that reads input sees end of file at once instead of
        // waiting on the test's terminal.
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
    return pid;
}

// Exit code of pid within ms; -1 for a signal, -2 when still running.
// Every bound on a wait for the other processes is stretched by a factor
// (ZEP7K1_E2E_PATIENCE, default 4): the waits end as soon as what they wait
// for has happened, so the bound only matters on a loaded or sanitizer-slowed
// machine, where a tight one makes a passing test fail.
int Patience(int ms) {
    // Read once, at the first wait, so later changes to the variable have no effect. Text that
    // isn't a number gives 0 from atoi and, like anything outside 1 to 100, falls back to 4.
    static const int factor = [] {
        const char* v = std::getenv("ZEP7K1_E2E_PATIENCE");
        const int f = v ? std::atoi(v) : 4;
        return f >= 1 && f <= 100 ? f : 4;
    }();
    // Zero stays zero, which lets Running() ask for a single check without waiting; by default
    // 10000 becomes 40000.
    return ms > 0 ? ms * factor : ms;
}

int WaitPid(int pid, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Patience(ms));
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        // A successful waitpid also reaps the process, after which its pid may be reused. Callers
        // must therefore record the result and not wait on or signal that pid again.
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= end) return -2;
        RealSleep(5);
    }
}

}  // namespace

std::string ExeDir() {
    char buf[4096];
    // readlink adds no terminator, so one byte of the buffer is kept back for it.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    return fs::path(buf).parent_path().string();
}

bool WaitFor(const std::function<bool()>& pred, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Patience(ms));
    for (;;) {
        // The condition is tested before the deadline, so it runs at least once even with ms 0,
        // and once more after a sleep that passes the deadline.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        RealSleep(10);
    }
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened gives the same empty string as an empty file.
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    const std::string s = Slurp(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// --- Child ---

Child::~Child() {
    // A code other than -3 means the process was already reaped, so its pid must not be signalled.
    if (pid_ > 0 && code_ == -3) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!out_.empty()) fs::remove(out_, ec);
    if (!err_.empty()) fs::remove(err_, ec);
}

bool Child::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    out_ = OutputFile("out");
    err_ = OutputFile("err");
    pid_ = Spawn(argv, env, out_, err_);
    // -3 marks a process whose end has not been collected yet. A program that can't be executed
    // still counts as started here and shows up later as exit code 127.
    code_ = -3;
    return pid_ > 0;
}

bool Child::Running() {
    if (pid_ <= 0 || code_ != -3) return false;
    const int r = WaitPid(pid_, 0);
    if (r == -2) return true;
    // The exit code is kept because the process can be reaped only once; a later Wait() returns
    // this value.
    code_ = r;
    return false;
}

int Child::Wait(int ms) {
    if (pid_ <= 0) return -1;
    if (code_ != -3) return code_;
    const int r = WaitPid(pid_, ms);
    if (r == -2) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Recorded after the kill and reap, so later calls return -2 and the destructor leaves the
        // pid alone.
        code_ = -2;
        return -2;
    }
    code_ = r;
    return r;
}

RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutMs) {
    Child c;
    if (!c.Start(argv, env)) return {-1, {}, "cannot start " + (argv.empty() ? std::string() : argv[0])};
    const int code = c.Wait(timeoutMs);
    // The output is read while c still exists, since its destructor deletes both files.
    return {code, c.Out(), c.Err()};
}

RunResult Zep7k1(const std::vector<std::string>& args, const std::vector<std::string>& env, int timeoutMs) {
    std::vector<std::string> argv{ExeDir() + "/zep7k1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, env, timeoutMs);
}

// --- Printer ---

Printer::~Printer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool Printer::Start(const std::string& dir, const std::vector<std::string>& args) {
    outDir_ = dir + "/received";
    control_ = dir + "/printer.ctl";
    errFile_ = dir + "/printer.log";
    fs::create_directories(outDir_);
    std::vector<std::string> argv{ExeDir() + "/zep7k1-printer", "--out", outDir_, "--control", control_, "--verbose"};
    argv.insert(argv.end(), args.begin(), args.end());
    int p[2];
    if (::pipe(p) != 0) return false;
    // The parent's copy of the write end is closed right after this, so that read() can report end
    // of file if the printer exits before it is ready.
    pid_ = Spawn(argv, {}, "", errFile_, p[1]);
    ::close(p[1]);
    if (pid_ <= 0) {
        ::close(p[0]);
        return false;
    }
    // Its first lines: "tcp PORT", "usb ...", "control ...", then "ready".
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd pf{p[0], POLLIN, 0};
        // The short poll lets the loop check its deadline even when the printer stays silent.
        // Pieces are gathered in text because "ready" may arrive split over two reads.
        if (::poll(&pf, 1, 20) <= 0) continue;
        char b[256];
        const ssize_t n = ::read(p[0], b, sizeof b);
        if (n <= 0) break;
        text.append(b, static_cast<size_t>(n));
    }
    ::close(p[0]);
    const size_t t = text.find("tcp ");
    if (t != std::string::npos) tcpPort = std::atoi(text.c_str() + t + 4);
    // On false the process may still be running; pid_ is kept so that Stop() or the destructor can
    // end it.
    return text.find("ready\n") != std::string::npos;
}

std::string Printer::Control(const std::string& command) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating zero must both fit in sun_path: with 108 bytes, as on Linux,
    // 107 characters is the longest accepted.
    if (control_.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return {};
    }
    std::memcpy(addr.sun_path, control_.c_str(), control_.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    const std::string line = command + "\n";
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
    // end the test process. A partial send counts as failure.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        return {};
    }
    std::string reply;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reply.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 20) <= 0) continue;
        char b[256];
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) break;
        reply.append(b, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t nl = reply.find('\n');
    // If the connection closes or five seconds pass before a line end arrives, whatever was
    // received is returned.
    return nl == std::string::npos ? reply : reply.substr(0, nl);
}

int Printer::Stop() {
    if (pid_ <= 0) return -2;
    ::kill(pid_, SIGTERM);
    const int r = WaitPid(pid_, 10000);
    if (r == -2) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Cleared on both paths because the process has been reaped; a second Stop() then returns -2
    // and the destructor does nothing.
    pid_ = -1;
    return r;
}

std::string Printer::JobDir(int job) const {
    char name[32];
    // Four digits is a minimum width: job 7 gives "job-0007", job 12345 gives "job-12345".
    std::snprintf(name, sizeof name, "job-%04d", job);
    return outDir_ + "/" + name;
}

bool Printer::WaitForJob(int job, int ms) const {
    const std::string report = JobDir(job) + "/report.json";
    return WaitFor([&] { return fs::exists(report); }, ms);
}

// --- JSON ---

Json ReadJson(const std::string& path) {
    // With exceptions off, bad input yields a discarded value, which is turned into null below. A
    // missing file takes the same path, since Slurp returns empty text.
    Json j = Json::parse(Slurp(path), nullptr, /*allow_exceptions=*/false);
    return j.is_discarded() ? Json() : j;
}

// --- settings ---

std::u16string SettingsFile() {
    WCHAR path[MAX_PATH] = {};
    if (!MISC_GetPathName(path, MAX_PATH, MISC_REQ_SETTINGS)) return {};
    return path;
}

std::string SettingsValue(const char16_t* section, const char16_t* key) {
    const std::u16string file = SettingsFile();
    WCHAR buf[1024] = {};
    GetPrivateProfileStringW(section, key, u"", buf, 1024, file.c_str());
    std::string out;
    // Each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair gives two.
    for (const WCHAR* p = buf; *p; ++p) out += *p < 0x80 ? static_cast<char>(*p) : '?';
    return out;
}

bool SetSettingsValue(const char16_t* section, const char16_t* key, const char16_t* value) {
    const std::u16string file = SettingsFile();
    return !file.empty() && MISC_WriteProfileString(file.c_str(), section, key, value) != 0;
}

std::string LoopbackAddress() {
    static unsigned serial = 0;
    const unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u ^
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          (++serial * 40503u);
    // 127.2.0.1 .. 127.254.255.254: never 127.0.0.1 nor a broadcast-like host.
    const unsigned a = 2 + seed % 253, b = (seed >> 8) % 256, c = 1 + (seed >> 16) % 254;
    return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

bool ConfigureTcpPort(const std::u16string& port, unsigned number) {
    // The ",XcvPort " prefix makes OpenPrinterW return a handle to the port's monitor, which
    // XcvDataW needs; changing a port requires administer access.
    std::u16string name = u",XcvPort " + port;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
    HANDLE xcv = nullptr;
    if (!OpenPrinterW(name.data(), &xcv, &defaults)) return false;
    CONFIG_INFO_DATA_1 in{};
    in.dwVersion = 1;
    PORT_DATA_1 pd{};
    // status starts nonzero so that it reads as success only once a call has set it to
    // ERROR_SUCCESS. XcvDataW's return value covers the call itself, status the monitor's answer,
    // and both are checked.
    DWORD needed = 0, status = 1;
    bool ok = XcvDataW(xcv, u"GetConfigInfo", reinterpret_cast<PBYTE>(&in), sizeof in, reinterpret_cast<PBYTE>(&pd),
                       sizeof pd, &needed, &status) &&
              status == ERROR_SUCCESS;
    if (ok) {
        // Only the port number changes; the other fields go back as GetConfigInfo delivered them,
        // because ConfigPort takes the whole structure.
        pd.dwPortNumber = number;
        ok = XcvDataW(xcv, u"ConfigPort", reinterpret_cast<PBYTE>(&pd), sizeof pd, nullptr, 0, &needed, &status) &&
             status == ERROR_SUCCESS;
    }
    ClosePrinter(xcv);
    return ok;
}

}  // namespace e2e
