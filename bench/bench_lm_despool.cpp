// Despooling throughput, in real time: one real job's stream (pages of a
// real PDF rendered by the package) goes from the spooler to the simulated
// printer (zep7k1-printer, a child process) over raw TCP and over the
// simulated USB channel,
//   - through the language monitor (Zep7k1lm: job buffer, unit cutter,
//     4096-byte packets with a 20 ms pause, status check per unit),
//   - straight into the port monitor (a driver that names no monitor),
// next to a plain copy of the same bytes over a socket to the same printer
// (and over the USB channel), and next to the pacing floor: the same
// packets with the same pauses over a plain socket, and the nominal 4096
// bytes per 20 ms. The same again to sinks in this process that only read
// (the transfer without the printer's decoding), and to a file port, where
// the monitor passes the writes straight on.
//
// The clock is the real one. It is wrapped only to add up how long the code
// slept, by the length of the sleep, so that the fixed waits show beside
// the time they cost (counters "sleep<N>ms" in seconds per job).
//
// Input: the stream file named by ZEP7K1_BENCH_STREAM (made by
// `zep7k1 print --out`, see bench/lm_throughput.sh); without it the stream is
// made once from ZEP7K1_BENCH_PDF (default: Debian's shared-mime-info PDF)
// with the zep7k1 program beside this one. ZEP7K1_BENCH_PIECES=MIN,MAX sets
// the sizes of the despooler's port writes (default 4096 to 65536 bytes).
#include "win32/kernel.h"
#include "win32/spooler.h"
#include "win32/strings.h"
#include "win32/winsplp.h"
#include "zplat/hooks.h"
#include "zplat/root.h"
#include "zplat/spooler.h"
#include "zplat/usbsim.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr double kPacket = 4096;
constexpr double kPauseSec = 0.020;
constexpr double kFloorBps = kPacket / kPauseSec;  // 204,800 bytes per second

// --- the real clock, with the sleeps added up by their length ---
class CountingClock : public zplat::Clock {
public:
    explicit CountingClock(zplat::Clock& real) : real_(real), owner_(std::this_thread::get_id()) {}
    uint64_t NowMs() override { return real_.NowMs(); }
    // Only the benchmark's thread counts (the despooler, the monitor and the
    // port monitor run on it); the sinks' threads don't.
    void SleepMs(DWORD ms) override {
        if (std::this_thread::get_id() != owner_) {
            real_.SleepMs(ms);
            return;
        }
        const auto t0 = Steady::now();
        real_.SleepMs(ms);
        const double s = std::chrono::duration<double>(Steady::now() - t0).count();
        std::lock_guard<std::mutex> g(m_);
        auto& e = slept_[ms];
        e.first += 1;
        e.second += s;
    }
    void LocalTime(SYSTEMTIME* st) override { real_.LocalTime(st); }
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, DWORD timeoutMs,
                   const std::function<bool()>& pred) override {
        return real_.WaitUntil(lock, cv, timeoutMs, pred);
    }
    // Sleeps by requested length: count and real seconds.
    std::map<DWORD, std::pair<long, double>> Take() {
        std::lock_guard<std::mutex> g(m_);
        auto out = std::move(slept_);
        slept_.clear();
        return out;
    }

private:
    zplat::Clock& real_;
    const std::thread::id owner_;
    std::mutex m_;
    std::map<DWORD, std::pair<long, double>> slept_;
};

// --- the stream and its units ---
struct Stream {
    std::string bytes;
    std::vector<size_t> units;  // header, page blocks, trailer: the monitor's units
    int pages = 0;
};

// Cuts the stream as the monitor does: the job header up to its last line,
// page blocks by their header's length, the rest as the trailer.
void CutUnits(Stream* s) {
    const std::string& b = s->bytes;
    const std::string headerEnd = "@PJL ENTER LANGUAGE=ZODID\r\n";
    size_t at = b.find(headerEnd);
    if (at == std::string::npos) {
        s->units.push_back(b.size());
        return;
    }
    size_t pos = at + headerEnd.size();
    s->units.push_back(pos);
    while (pos + 34 <= b.size() && b.compare(pos + 2, 3, "GDI") == 0) {
        const auto* p = reinterpret_cast<const unsigned char*>(b.data() + pos + 18);
        const size_t len = 34 + (size_t{p[0]} | size_t{p[1]} << 8 | size_t{p[2]} << 16 | size_t{p[3]} << 24);
        if (pos + len > b.size()) break;
        s->units.push_back(len);
        pos += len;
        ++s->pages;
    }
    if (pos < b.size()) s->units.push_back(b.size() - pos);
}

// The monitor's own floor for this stream: every pause between two packets
// of one unit, no time for the writes themselves.
double UnitFloorSeconds(const Stream& s) {
    double pauses = 0;
    for (size_t u : s.units) pauses += static_cast<double>((u + 4095) / 4096 - 1);
    return pauses * kPauseSec;
}

fs::path SelfDir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path(".") : exe.parent_path();
}

int RunQuiet(const std::vector<std::string>& argv, const std::string& logFile) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (FILE* f = std::fopen(logFile.c_str(), "a")) {
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
        }
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --- sinks: a receiver that takes the bytes and does nothing with them ---
//
// The simulated printer decodes every job; on TCP it closes the connection
// only when the job is decoded, and the port monitor waits for that close.
// The sinks isolate the transfer: they read and drop, close at once at the
// end, and (USB) answer the status query with a reply the printer gave.
constexpr uint8_t kQuery[17] = {0x0B, 0x05, 0x31, 0x00, 0xBF, ' ', 'L', 'M', ' ', '0', '6', '/', '0', '8', '/', '1', '0'};

class TcpSink {
public:
    bool Start(std::string* error) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
            *error = "cannot listen on 127.0.0.2";
            return false;
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
        return true;
    }
    void Stop() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int Port() const { return port_; }

private:
    void Serve() {
        std::vector<char> buf(1 << 16);
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            while (::recv(c, buf.data(), buf.size(), 0) > 0) {
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

class UsbSink {
public:
    bool Start(const std::vector<uint8_t>& reply, std::string* error) {
        reply_ = reply;
        if (!listener_.Listen("USB002", error)) return false;
        thread_ = std::thread([this] { Serve(); });
        return true;
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        listener_.Close();
    }

private:
    void Serve() {
        namespace us = zplat::usbsim;
        while (!stop_) {
            us::Connection c = listener_.Accept(100);
            if (!c.IsOpen()) continue;
            // Blocking reads: the sink never sleeps while bytes are on the way.
            const int fd = c.Fd();
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            std::vector<uint8_t> data;
            for (;;) {
                uint8_t head[us::kFrameHeaderSize];
                if (!ReadAll(fd, head, sizeof head)) break;
                const uint32_t length = uint32_t{head[1]} | uint32_t{head[2]} << 8 | uint32_t{head[3]} << 16 |
                                        uint32_t{head[4]} << 24;
                if (length > us::kMaxFrameData) break;
                data.resize(length);
                if (length && !ReadAll(fd, data.data(), length)) break;
                const bool query = (head[0] == us::kData && length == sizeof kQuery &&
                                    std::memcmp(data.data(), kQuery, sizeof kQuery) == 0) ||
                                   head[0] == us::kStatusQuery;
                if (query) us::SendReadData(c, reply_.data(), reply_.size());
            }
        }
    }
    static bool ReadAll(int fd, uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t r = ::recv(fd, p, n, MSG_WAITALL);
            if (r <= 0) {
                if (r < 0 && errno == EINTR) continue;
                return false;
            }
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    zplat::usbsim::DeviceListener listener_;
    std::vector<uint8_t> reply_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The simulated printer's answer to a status query, for the USB sink.
std::vector<uint8_t> AskPrinterStatus() {
    zplat::usbsim::HostChannel ch;
    std::vector<uint8_t> reply(512);
    if (!ch.Connect("USB001", 10000) || !ch.SendStatusQuery(kQuery, sizeof kQuery)) return {};
    reply.resize(ch.Read(reply.data(), reply.size(), 5000));
    ch.Close();
    return reply;
}

// --- the machine root, the simulated printer, the printers ---
struct Bench {
    bool ok = false;
    std::string error;
    fs::path root, out;
    pid_t printerPid = -1;
    int tcpPort = 0;
    Stream stream;
    CountingClock* clock = nullptr;
    int printerJobs = 0;  // jobs sent to the simulated printer so far
    TcpSink tcpSink;
    UsbSink usbSink;

    ~Bench() {
        tcpSink.Stop();
        usbSink.Stop();
        if (printerPid > 0) {
            kill(printerPid, SIGTERM);
            int status = 0;
            waitpid(printerPid, &status, 0);
        }
        zplat::SetClock(nullptr);
        delete clock;
        if (!std::getenv("ZEP7K1_BENCH_KEEP")) {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    }
};

bool MakeStream(Bench* b) {
    if (const char* file = std::getenv("ZEP7K1_BENCH_STREAM"); file && *file) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            b->error = std::string("cannot read ZEP7K1_BENCH_STREAM ") + file;
            return false;
        }
        b->stream.bytes.assign(std::istreambuf_iterator<char>(in), {});
        return !b->stream.bytes.empty();
    }
    const char* pdfEnv = std::getenv("ZEP7K1_BENCH_PDF");
    const std::string pdf = pdfEnv && *pdfEnv ? pdfEnv : "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";
    const std::string self = (SelfDir() / "zep7k1").string();
    const std::string log = (b->root / "make-stream.log").string();
    const std::string prn = (b->root / "job.prn").string();
    if (RunQuiet({self, "printer", "add", "Render", "--port", "NUL"}, log) != 0 ||
        RunQuiet({self, "print", "--printer", "Render", "--out", prn, pdf}, log) != 0) {
        b->error = "could not make the stream with " + self + " from " + pdf + " (see " + log + ")";
        return false;
    }
    std::ifstream in(prn, std::ios::binary);
    b->stream.bytes.assign(std::istreambuf_iterator<char>(in), {});
    return !b->stream.bytes.empty();
}

bool StartPrinter(Bench* b) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string program = (SelfDir() / "zep7k1-printer").string();
    const std::string root = b->root.string(), out = b->out.string(), log = (b->root / "printer.log").string();
    b->printerPid = fork();
    if (b->printerPid < 0) return false;
    if (b->printerPid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        if (FILE* f = std::fopen(log.c_str(), "a")) dup2(fileno(f), 2);
        execl(program.c_str(), program.c_str(), "--tcp", "0", "--usb", "USB001", "--root", root.c_str(), "--out",
              out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string seen;
    char buf[256];
    while (seen.find("ready\n") == std::string::npos) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    const size_t t = seen.find("tcp ");
    if (seen.find("ready\n") == std::string::npos || t == std::string::npos) {
        b->error = "the simulated printer " + program + " did not start";
        return false;
    }
    b->tcpPort = std::atoi(seen.c_str() + t + 4);
    return b->tcpPort > 0;
}

bool AddDriver(const char16_t* name, const char16_t* monitor) {
    std::u16string n = name, drv = u"Zep7k1drv.dll", ui = u"Zep7k1ui.dll", data = u"Zep7k1.ini", mon;
    if (monitor) mon = monitor;
    DRIVER_INFO_3W di{};
    di.cVersion = 3;
    di.pName = n.data();
    di.pDriverPath = drv.data();
    di.pConfigFile = ui.data();
    di.pDataFile = data.data();
    di.pMonitorName = monitor ? mon.data() : nullptr;
    return AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)) != FALSE;
}

bool AddPort(const char16_t* name) {
    std::u16string n = name;
    PORT_INFO_1W pi{n.data()};
    return AddPortExW(nullptr, 1, reinterpret_cast<LPBYTE>(&pi), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool ConfigurePortNumber(const char16_t* port, DWORD number) {
    std::u16string xn = std::u16string(u",XcvPort ") + port;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
    HANDLE xcv = nullptr;
    if (!OpenPrinterW(xn.data(), &xcv, &defaults)) return false;
    CONFIG_INFO_DATA_1 in{};
    in.dwVersion = 1;
    PORT_DATA_1 pd{};
    DWORD needed = 0, status = 1;
    bool ok = XcvDataW(xcv, u"GetConfigInfo", reinterpret_cast<PBYTE>(&in), sizeof in, reinterpret_cast<PBYTE>(&pd),
                       sizeof pd, &needed, &status) &&
              status == ERROR_SUCCESS;
    if (ok) {
        pd.dwPortNumber = number;
        ok = XcvDataW(xcv, u"ConfigPort", reinterpret_cast<PBYTE>(&pd), sizeof pd, nullptr, 0, &needed, &status) &&
             status == ERROR_SUCCESS;
    }
    ClosePrinter(xcv);
    return ok;
}

bool AddPrinter(const char16_t* name, const char16_t* port, const char16_t* driver) {
    std::u16string n = name, p = port, d = driver;
    PRINTER_INFO_2W pi{};
    pi.pPrinterName = n.data();
    pi.pPortName = p.data();
    pi.pDriverName = d.data();
    HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
    if (!h) return false;
    ClosePrinter(h);
    return true;
}

Bench* Setup() {
    auto* b = new Bench();
    std::string tmpl = (fs::temp_directory_path() / "zep7k1-bench-lm-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        b->error = "cannot make a machine root";
        return b;
    }
    b->root = tmpl;
    b->out = b->root / "received";
    fs::create_directories(b->out);
    zplat::SetRootDir(b->root.string());
    if (const char* pieces = std::getenv("ZEP7K1_BENCH_PIECES"); pieces && *pieces) {
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(pieces, "%lu,%lu", &lo, &hi) != 2 || lo == 0 || hi < lo || hi > (1ul << 24)) {
            b->error = "ZEP7K1_BENCH_PIECES is MIN,MAX bytes";
            return b;
        }
        zplat::SetDespoolWriteSizes(static_cast<DWORD>(lo), static_cast<DWORD>(hi));
    }
    if (!MakeStream(b)) return b;
    CutUnits(&b->stream);
    if (!StartPrinter(b)) return b;
    if (!AddDriver(u"Zep7k1", u"Zep7k1lm") || !AddDriver(u"Direct", nullptr) || !AddPort(u"IP_127.0.0.1") ||
        !AddPort(u"USB001") || !ConfigurePortNumber(u"IP_127.0.0.1", static_cast<DWORD>(b->tcpPort)) ||
        !AddPrinter(u"LM TCP", u"IP_127.0.0.1", u"Zep7k1") || !AddPrinter(u"LM USB", u"USB001", u"Zep7k1") ||
        !AddPrinter(u"Direct TCP", u"IP_127.0.0.1", u"Direct") || !AddPrinter(u"Direct USB", u"USB001", u"Direct")) {
        b->error = "cannot set up the printers (" + std::to_string(GetLastError()) + ")";
        return b;
    }
    const std::vector<uint8_t> reply = AskPrinterStatus();
    if (reply.size() < 7) {
        b->error = "the simulated printer did not answer a status query";
        return b;
    }
    if (!b->tcpSink.Start(&b->error) || !b->usbSink.Start(reply, &b->error)) return b;
    if (!AddPort(u"IP_127.0.0.2") || !AddPort(u"USB002") ||
        !ConfigurePortNumber(u"IP_127.0.0.2", static_cast<DWORD>(b->tcpSink.Port())) ||
        !AddPrinter(u"LM TCP sink", u"IP_127.0.0.2", u"Zep7k1") || !AddPrinter(u"LM USB sink", u"USB002", u"Zep7k1") ||
        !AddPrinter(u"Direct TCP sink", u"IP_127.0.0.2", u"Direct") ||
        !AddPrinter(u"Direct USB sink", u"USB002", u"Direct")) {
        b->error = "cannot set up the sink printers (" + std::to_string(GetLastError()) + ")";
        return b;
    }
    // A file port: the monitor passes its writes straight on (no pacing).
    if (!AddPort(u"C:\\Windows\\temp\\bench-lm.prn") || !AddPort(u"C:\\Windows\\temp\\bench-direct.prn") ||
        !AddPrinter(u"LM file", u"C:\\Windows\\temp\\bench-lm.prn", u"Zep7k1") ||
        !AddPrinter(u"Direct file", u"C:\\Windows\\temp\\bench-direct.prn", u"Direct")) {
        b->error = "cannot set up the file printers (" + std::to_string(GetLastError()) + ")";
        return b;
    }
    b->clock = new CountingClock(zplat::CurrentClock());
    zplat::SetClock(b->clock);
    b->ok = true;
    return b;
}

Bench* g_bench = nullptr;
Bench& B() {
    if (!g_bench) g_bench = Setup();
    return *g_bench;
}
// Ends the printer and removes the root at exit (when a benchmark ran).
struct AtExit {
    ~AtExit() { delete g_bench; }
};

// Waits (untimed) until the simulated printer has finished every job sent
// to it, so that no iteration meets a printer still decoding the last one.
// A job folder is complete when its report.json exists.
void WaitPrinterIdle(Bench& b) {
    const auto end = Steady::now() + std::chrono::seconds(120);
    for (;;) {
        int done = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(b.out, ec))
            if (fs::exists(e.path() / "report.json", ec)) ++done;
        if (done >= b.printerJobs || Steady::now() > end) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool SubmitJob(const char16_t* printerName) {
    std::u16string n = printerName, doc = u"bench";
    HANDLE h = nullptr;
    if (!OpenPrinterW(n.data(), &h, nullptr)) return false;
    DOC_INFO_1W di{doc.data(), nullptr, nullptr};
    const std::string& bytes = B().stream.bytes;
    bool ok = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&di)) != 0;
    for (size_t off = 0; ok && off < bytes.size();) {
        const DWORD n = static_cast<DWORD>(std::min<size_t>(1 << 20, bytes.size() - off));
        DWORD written = 0;
        ok = WritePrinter(h, const_cast<char*>(bytes.data() + off), n, &written) && written == n;
        off += n;
    }
    ok = EndDocPrinter(h) && ok;
    ClosePrinter(h);
    return ok;
}

// Jobs left in the printer's queue (a printed job leaves it).
DWORD JobsLeft(const char16_t* printerName) {
    std::u16string n = printerName;
    HANDLE h = nullptr;
    if (!OpenPrinterW(n.data(), &h, nullptr)) return 1;
    DWORD needed = 0, count = 0;
    EnumJobsW(h, 0, 100, 1, nullptr, 0, &needed, &count);
    std::vector<BYTE> buf(needed + 1);
    if (needed) EnumJobsW(h, 0, 100, 1, buf.data(), needed, &needed, &count);
    ClosePrinter(h);
    return count;
}

void Report(benchmark::State& state, double seconds, int iterations,
            const std::map<DWORD, std::pair<long, double>>& slept) {
    const Stream& s = B().stream;
    const double bytes = static_cast<double>(s.bytes.size());
    const double rate = bytes * iterations / seconds;
    state.SetBytesProcessed(static_cast<int64_t>(s.bytes.size()) * iterations);
    state.counters["pages"] = s.pages;
    state.counters["job_bytes"] = bytes;
    state.counters["sec_per_job"] = seconds / iterations;
    state.counters["of_floor"] = rate / kFloorBps;  // 1.0 = 4096 bytes per 20 ms
    state.counters["of_unit_floor"] = UnitFloorSeconds(s) / (seconds / iterations);
    for (const auto& [ms, e] : slept) {
        state.counters["sleep" + std::to_string(ms) + "ms_n"] = static_cast<double>(e.first) / iterations;
        state.counters["sleep" + std::to_string(ms) + "ms_s"] = e.second / iterations;
    }
}

// Runs copy() once per iteration in real time: what the despooling code
// slept is gathered per wait; a job to the simulated printer is waited for
// (untimed) before the next one. prepare() runs untimed before each copy.
template <class Prepare, class Copy>
void TimedRuns(benchmark::State& state, bool toPrinter, const char* error, Prepare prepare, Copy copy) {
    Bench& b = B();
    if (!b.ok) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    double seconds = 0;
    int iterations = 0;
    std::map<DWORD, std::pair<long, double>> slept;
    for (auto _ : state) {
        if (!prepare()) {
            state.SkipWithError("cannot submit the job");
            return;
        }
        b.clock->Take();
        const auto t0 = Steady::now();
        const bool ok = copy();
        const double s = std::chrono::duration<double>(Steady::now() - t0).count();
        state.SetIterationTime(s);
        for (const auto& [ms, e] : b.clock->Take()) {
            slept[ms].first += e.first;
            slept[ms].second += e.second;
        }
        if (!ok) {
            state.SkipWithError(error);
            return;
        }
        seconds += s;
        ++iterations;
        if (toPrinter) {
            state.PauseTiming();
            ++b.printerJobs;
            WaitPrinterIdle(b);
            state.ResumeTiming();
        }
    }
    if (iterations) Report(state, seconds, iterations, slept);
}

bool NothingToPrepare() { return true; }

// Despools one job per iteration through the spooler's despooler.
void BM_Despool(benchmark::State& state, const char16_t* printerName, bool toPrinter) {
    TimedRuns(
        state, toPrinter, "the job did not print", [&] { return SubmitJob(printerName); },
        [&] { return zplat::DespoolPendingJobs(600000) && JobsLeft(printerName) == 0; });
}

int ConnectTcp(int port, bool sink) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(sink ? 0x7F000002 : INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The end of a job as the TCP port monitor makes it: no more bytes, then
// wait for the printer to close.
void FinishTcp(int fd) {
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
}

// The same bytes over a plain socket to the same printer: in 64 KiB writes
// (paced = false), or in the monitor's packets with its pauses (paced).
void BM_PlainTcp(benchmark::State& state, bool sink, bool paced) {
    Bench& b = B();
    TimedRuns(state, !sink, "the printer did not take the bytes", NothingToPrepare, [&] {
        const std::string& bytes = b.stream.bytes;
        const int fd = ConnectTcp(sink ? b.tcpSink.Port() : b.tcpPort, sink);
        bool ok = fd >= 0;
        size_t pos = 0;
        for (size_t u = 0; ok && u < b.stream.units.size(); ++u) {
            const size_t end = pos + b.stream.units[u];
            while (ok && pos < end) {
                const size_t n = std::min<size_t>(end - pos, paced ? 4096 : 65536);
                ok = SendAll(fd, bytes.data() + pos, n);
                pos += n;
                if (paced && pos < end) Sleep(20);
            }
        }
        if (fd >= 0) FinishTcp(fd);
        return ok;
    });
}

// The same bytes over the simulated USB channel: connect, write, end of job.
void BM_PlainUsb(benchmark::State& state, bool sink) {
    Bench& b = B();
    TimedRuns(state, !sink, "the printer did not take the bytes", NothingToPrepare, [&] {
        const std::string& bytes = b.stream.bytes;
        zplat::usbsim::HostChannel ch;
        bool ok = ch.Connect(sink ? "USB002" : "USB001", 10000);
        size_t pos = 0;
        while (ok && pos < bytes.size()) {
            const size_t n = std::min<size_t>(bytes.size() - pos, 65536);
            const size_t w = ch.Write(reinterpret_cast<const uint8_t*>(bytes.data() + pos), n, 60000);
            ok = w > 0;
            pos += w;
        }
        ok = ok && ch.EndOfJob();
        ch.Close();
        return ok;
    });
}

// The same bytes written to a file beside the file ports' files.
void BM_PlainFile(benchmark::State& state) {
    Bench& b = B();
    const std::string path = zplat::MapPath(u"C:\\Windows\\temp\\bench-plain.prn");
    TimedRuns(state, false, "cannot write the file", NothingToPrepare, [&] {
        const std::string& bytes = b.stream.bytes;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = fd >= 0;
        for (size_t pos = 0; ok && pos < bytes.size();) {
            const ssize_t w = ::write(fd, bytes.data() + pos, std::min<size_t>(bytes.size() - pos, 65536));
            ok = w > 0;
            pos += ok ? static_cast<size_t>(w) : 0;
        }
        if (fd >= 0) ::close(fd);
        return ok;
    });
}

AtExit g_atExit;

}  // namespace

// The simulated printer (it decodes; on TCP a job ends when it is decoded).
BENCHMARK_CAPTURE(BM_PlainTcp, p, false, false)
    ->Name("tcp/printer/plain_copy")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Despool, p, u"Direct TCP", true)
    ->Name("tcp/printer/despool_no_monitor")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Despool, p, u"LM TCP", true)
    ->Name("tcp/printer/despool_language_monitor")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainUsb, p, false)
    ->Name("usb/printer/plain_copy")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Despool, p, u"Direct USB", true)
    ->Name("usb/printer/despool_no_monitor")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Despool, p, u"LM USB", true)
    ->Name("usb/printer/despool_language_monitor")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
// The sinks: the transfer alone.
BENCHMARK_CAPTURE(BM_PlainTcp, s, true, false)
    ->Name("tcp/sink/plain_copy")
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Despool, s, u"Direct TCP sink", false)
    ->Name("tcp/sink/despool_no_monitor")
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainTcp, f, true, true)
    ->Name("tcp/sink/paced_copy_floor")
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Despool, s, u"LM TCP sink", false)
    ->Name("tcp/sink/despool_language_monitor")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainUsb, s, true)
    ->Name("usb/sink/plain_copy")
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Despool, s, u"Direct USB sink", false)
    ->Name("usb/sink/despool_no_monitor")
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Despool, s, u"LM USB sink", false)
    ->Name("usb/sink/despool_language_monitor")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
// A file port: no pacing, the monitor passes the writes straight on.
BENCHMARK(BM_PlainFile)->Name("file/plain_copy")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Despool, f, u"Direct file", false)
    ->Name("file/despool_no_monitor")
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Despool, f, u"LM file", false)
    ->Name("file/despool_language_monitor")
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
