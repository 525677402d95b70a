// zep7k1 (the CUPS backend): sends a job's printer stream to the printer
// through the package's language monitor, as the spooler of the driver's own
// platform does: the job is spooled on a printer record of the machine root
// kept for CUPS whose port is the device's (a simulated USB port, or the
// printer's raw TCP port), and despooled through the monitor, which cuts it
// into header, pages and trailer and checks the printer's status before
// each. Meanwhile the status the monitor hands over is shown to CUPS as
// printer-state-reasons (STATE: lines), set and cleared as it changes.
//
//   zep7k1                                  list the devices
//   zep7k1 JOB USER TITLE COPIES OPTIONS [FILE]   send the job (DEVICE_URI)
//
// Device URIs: zep7k1:/usb/USB001 and zep7k1://HOST[:PORT] (port 9101 when
// none is given).
//
// What a user can fix (a jam, an open cover or tray, an empty tray, a
// missing cartridge) holds the job instead of stopping the queue: the job
// is cancelled on the printer (the monitor sends the cancel sequence), the
// pages the printer took are remembered for the CUPS job, the reason stays
// set and the backend exits with the status that holds the job. Released,
// the job comes again and only the pages not yet taken are sent.
#include "tools/cups/host.h"

#include "zdecode/stream.h"

#include "win32/kernel.h"
#include "win32/profile.h"
#include "win32/spooler.h"
#include "win32/strings.h"
#include "win32/winsplp.h"
#include "zplat/root.h"
#include "zplat/spooler.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The exit statuses CUPS reads from a backend.
constexpr int kBackendOk = 0;
constexpr int kBackendFailed = 1;  // the queue's error policy decides
constexpr int kBackendHold = 3;    // hold this job, the queue goes on
constexpr int kBackendStop = 4;    // stop the queue (the device is wrong)
constexpr int kBackendCancel = 5;  // the job can never print
constexpr int kBackendRetry = 6;   // try the job again later

constexpr int kRawPort = 9101;
const char kModel[] = "Norvatek Zep7k1";
const char16_t kMonitorName[] = u"Zep7k1lm";

// --- the device ---

struct Device {
    std::string port;     // the platform's port name: USB001, IP_127.0.0.1[:PORT]
    std::string record;   // the printer record on that port
};

bool ParseUri(const std::string& uri, Device* d, std::string* error) {
    const std::string scheme = "zep7k1:";
    if (uri.rfind(scheme, 0) != 0) {
        *error = "not a zep7k1: device URI";
        return false;
    }
    std::string rest = uri.substr(scheme.size());
    if (rest.rfind("/usb/", 0) == 0) {
        const std::string port = rest.substr(5);
        if (port.size() < 4 || port.size() > 16 || (port.rfind("USB", 0) != 0 && port.rfind("usb", 0) != 0) ||
            port.find_first_not_of("0123456789", 3) != std::string::npos) {
            *error = "no USB port in '" + uri + "' (zep7k1:/usb/USB001)";
            return false;
        }
        d->port = "USB" + port.substr(3);
    } else if (rest.rfind("//", 0) == 0) {
        std::string host = rest.substr(2);
        if (size_t slash = host.find('/'); slash != std::string::npos) host.resize(slash);
        int port = kRawPort;
        if (size_t colon = host.rfind(':'); colon != std::string::npos) {
            const std::string p = host.substr(colon + 1);
            if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
                *error = "bad port in '" + uri + "'";
                return false;
            }
            port = std::atoi(p.c_str());
            host.resize(colon);
        }
        if (host.empty() || port < 1 || port > 65535) {
            *error = "no host in '" + uri + "' (zep7k1://HOST[:PORT])";
            return false;
        }
        d->port = "IP_" + host + (port == kRawPort ? "" : ":" + std::to_string(port));
    } else {
        *error = "'" + uri + "' is neither zep7k1:/usb/PORT nor zep7k1://HOST[:PORT]";
        return false;
    }
    d->record = "zep7k1-cups-" + d->port;
    for (char& c : d->record)
        if (c == ':' || c == '.') c = '-';
    return true;
}

// The record of the device's port, made when missing.
bool EnsureRecord(const Device& d, std::string* error) {
    std::u16string name = Utf8ToUtf16(d.record);
    HANDLE h = nullptr;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
    if (OpenPrinterW(name.data(), &h, &defaults)) {
        ClosePrinter(h);
        return true;
    }
    std::string output;
    const int rc = CupsHost_Run({"printer", "add", d.record, "--port", d.port}, &output, nullptr);
    if (rc == 0 || output.find("exists already") != std::string::npos) return true;
    *error = "cannot set up the printer record for " + d.port + ": " + output;
    return false;
}

// --- status: the monitor's status list as printer-state-reasons ---

struct Reason {
    int first, last;     // status codes
    const char* reason;  // with its -error / -warning / -report suffix
    bool userFixes;      // holds the job
};
// The codes of the monitor's status list (decimal, each "%4d|").
const Reason kReasons[] = {
    {260, 264, "media-jam-error", true},
    {283, 283, "media-jam-error", true},
    {5, 5, "door-open-error", true},
    {265, 266, "door-open-error", true},
    {269, 270, "media-empty-error", true},
    {279, 279, "media-empty-error", true},
    {267, 268, "input-tray-missing-error", true},
    {278, 278, "input-tray-missing-error", true},
    {35, 35, "media-needed-warning", false},  // the monitor's own 30 s wait decides
    {282, 282, "media-needed-error", true},
    {6, 6, "zep7k1-no-cartridge-error", true},
    {112, 112, "zep7k1-busy-warning", false},
    {117, 117, "zep7k1-job-cancelled-warning", false},
    {256, 259, "zep7k1-service-error", false},
    {272, 274, "zep7k1-service-error", false},
    {275, 277, "zep7k1-store-warning", false},
    {284, 285, "zep7k1-output-error", false},
    {65535, 65535, "zep7k1-unknown-error", false},
};

const Reason* ReasonOf(int code) {
    for (const Reason& r : kReasons)
        if (code >= r.first && code <= r.last) return &r;
    return nullptr;
}

std::string SharedIni() { return zplat::RootDir() + "/C/Users/Public/Documents/Zep7k1.ini"; }

// The status list as the monitor last handed it over.
std::vector<int> StatusCodes() {
    WCHAR buf[512] = {};
    const std::u16string file = zplat::UnmapPath(SharedIni());
    GetPrivateProfileStringW(u"Printer Information", u"Status", u"", buf, 512, file.c_str());
    std::vector<int> codes;
    const std::string text = Utf16ToUtf8(buf);
    size_t start = 0;
    while (start < text.size()) {
        size_t bar = text.find('|', start);
        if (bar == std::string::npos) break;
        const std::string item = text.substr(start, bar - start);
        start = bar + 1;
        if (item.find_first_not_of(" 0123456789") != std::string::npos) {
            // "StoreName|NAME|": the name is no code.
            if (item == "StoreName") {
                if (size_t next = text.find('|', start); next != std::string::npos) start = next + 1;
            }
            continue;
        }
        const int code = std::atoi(item.c_str());
        if (code > 0) codes.push_back(code);
    }
    return codes;
}

// The reasons shown, changed only by whole lines.
class Reasons {
public:
    void Show(const std::set<std::string>& now) {
        for (const std::string& r : shown_)
            if (!now.count(r)) std::fprintf(stderr, "STATE: -%s\n", r.c_str());
        for (const std::string& r : now)
            if (!shown_.count(r)) std::fprintf(stderr, "STATE: +%s\n", r.c_str());
        std::fflush(stderr);
        shown_ = now;
    }
    // All the reasons this backend sets, cleared (a new job starts clean).
    void ClearAll() {
        std::set<std::string> all;
        for (const Reason& r : kReasons) all.insert(r.reason);
        all.insert("toner-low-warning");
        all.insert("toner-empty-warning");
        for (const std::string& r : all) std::fprintf(stderr, "STATE: -%s\n", r.c_str());
        std::fflush(stderr);
        shown_.clear();
    }

private:
    std::set<std::string> shown_;
};

// --- what reached the port ---
//
// The language monitor is given a port table whose write counts the job's
// bytes the port took: the bytes of a write that continue the job's stream
// where the last one ended. The status queries it writes in between are
// no part of the stream and are not counted.
struct PortCount {
    std::mutex m;
    const std::vector<uint8_t>* stream = nullptr;
    uint64_t taken = 0;
};
PortCount g_count;
MONITOR g_portTable;  // the spooler's port table, with the counting write
BOOL(WINAPI* g_portWrite)(HANDLE, LPBYTE, DWORD, LPDWORD) = nullptr;
LPMONITOREX g_realMonitor = nullptr;
MONITOREX g_monitor;

BOOL WINAPI CountingWrite(HANDLE port, LPBYTE data, DWORD size, LPDWORD written) {
    const BOOL ok = g_portWrite(port, data, size, written);
    if (ok && written && *written > 0) {
        std::lock_guard<std::mutex> g(g_count.m);
        const std::vector<uint8_t>* s = g_count.stream;
        if (s && g_count.taken + *written <= s->size() &&
            std::memcmp(s->data() + g_count.taken, data, *written) == 0)
            g_count.taken += *written;
    }
    return ok;
}

// The printer's toner as its status replies tell it; the monitor decodes no
// code from these entries, so the backend reads them on the way: a reply
// (type 10) whose entry for tag 14 (toner low) or 13 (toner empty) holds a
// non-zero value.
std::atomic<bool> g_tonerLow{false}, g_tonerEmpty{false};
BOOL(WINAPI* g_portRead)(HANDLE, LPBYTE, DWORD, LPDWORD) = nullptr;

unsigned Word16(const uint8_t* p) { return p[0] | (p[1] << 8); }

void ReadToner(const uint8_t* r, size_t n) {
    if (n < 7 || Word16(r + 2) != 10) return;
    const size_t entries = Word16(r + 4);
    bool low = false, empty = false;
    for (size_t i = 0; i < entries && 6 + 8 * i + 8 <= n; ++i) {
        const uint8_t* e = r + 6 + 8 * i;
        const unsigned tag = Word16(e), type = Word16(e + 2), count = Word16(e + 4), data = Word16(e + 6);
        const unsigned size = type == 1 || type == 2 ? 1 : type == 4 ? 4 : 2;
        unsigned value = data;
        if (size * count > 2) value = data < n ? r[data] : 0;  // the first element
        if (tag == 14 && value) low = true;
        if (tag == 13 && value) empty = true;
    }
    g_tonerLow = low;
    g_tonerEmpty = empty;
}

// What the toner shows: it stays shown after the job, until a later job's
// replies say otherwise.
std::set<std::string> TonerReasons() {
    std::set<std::string> r;
    if (g_tonerLow) r.insert("toner-low-warning");
    if (g_tonerEmpty) r.insert("toner-empty-warning");
    return r;
}

BOOL WINAPI ReadingStatus(HANDLE port, LPBYTE buffer, DWORD size, LPDWORD read) {
    const BOOL ok = g_portRead(port, buffer, size, read);
    if (ok && read && *read > 0) ReadToner(buffer, *read);
    return ok;
}

BOOL WINAPI OpenPortCounting(LPWSTR portName, LPWSTR printerName, PHANDLE handle, MONITOR* portMonitor) {
    if (portMonitor) {
        g_portTable = *portMonitor;
        g_portWrite = portMonitor->pfnWritePort;
        g_portTable.pfnWritePort = CountingWrite;
        g_portRead = portMonitor->pfnReadPort;
        if (g_portRead) g_portTable.pfnReadPort = ReadingStatus;
        portMonitor = &g_portTable;
    }
    return g_realMonitor->Monitor.pfnOpenPortEx(portName, printerName, handle, portMonitor);
}

LPMONITOREX WINAPI CountingMonitor(LPWSTR registryRoot) {
    if (!g_realMonitor) {
        const std::u16string path = u"C:\\Windows\\System32\\" + std::u16string(kMonitorName) + u".dll";
        HMODULE mod = LoadLibraryW(path.c_str());
        if (!mod) return nullptr;
        auto init = reinterpret_cast<PFN_INITIALIZEPRINTMONITOR>(GetProcAddress(mod, INITIALIZE_PRINT_MONITOR_NAME));
        if (!init) return nullptr;
        g_realMonitor = init(registryRoot);
        if (!g_realMonitor || !g_realMonitor->Monitor.pfnOpenPortEx) return nullptr;
    }
    g_monitor = *g_realMonitor;
    g_monitor.Monitor.pfnOpenPortEx = OpenPortCounting;
    return &g_monitor;
}

// --- the pages already printed of a held CUPS job ---

std::string ProgressFile(const std::string& jobId) { return zplat::RootDir() + "/cups-jobs/" + jobId; }

size_t PagesDone(const std::string& jobId) {
    std::ifstream f(ProgressFile(jobId));
    size_t n = 0;
    return (f >> n) ? n : 0;
}
void SetPagesDone(const std::string& jobId, size_t pages) {
    std::error_code ec;
    fs::create_directories(fs::path(ProgressFile(jobId)).parent_path(), ec);
    std::ofstream(ProgressFile(jobId), std::ios::trunc) << pages << "\n";
}

// The stream without its first `skip` pages: the job header, the pages
// after them, the trailer with its page total for what is left.
std::vector<uint8_t> WithoutFirstPages(const std::vector<uint8_t>& data, const zdec::Stream& s, size_t skip) {
    std::vector<uint8_t> out;
    size_t page = 0, kept = 0;
    for (const zdec::Unit& u : s.units) {
        if (u.kind == zdec::UnitKind::Page && page++ < skip) continue;
        if (u.kind == zdec::UnitKind::Page) ++kept;
        if (u.kind == zdec::UnitKind::JobTrailer) {
            std::string t(data.begin() + static_cast<long>(u.offset), data.begin() + static_cast<long>(u.offset + u.length));
            const std::string key = "@PJL COMMENT TOTAL,";
            if (size_t at = t.find(key); at != std::string::npos) {
                const size_t end = t.find(',', at + key.size());
                if (end != std::string::npos) t.replace(at + key.size(), end - at - key.size(), std::to_string(kept));
            }
            out.insert(out.end(), t.begin(), t.end());
            continue;
        }
        out.insert(out.end(), data.begin() + static_cast<long>(u.offset),
                   data.begin() + static_cast<long>(u.offset + u.length));
    }
    return out;
}

// The number of whole page blocks within the first `bytes` of the stream.
size_t PagesWithin(const zdec::Stream& s, uint64_t bytes) {
    size_t n = 0;
    for (const zdec::Unit& u : s.units)
        if (u.kind == zdec::UnitKind::Page && u.offset + u.length <= bytes) ++n;
    return n;
}

std::atomic<bool> g_terminate{false};
void OnTerm(int) { g_terminate = true; }

// --- listing ---

int ListDevices() {
    // Simulated USB ports of the root, then printers answering on the
    // network ports of the installation's configuration.
    std::error_code ec;
    const fs::path usb = fs::path(zplat::RootDir()) / ".usb";
    std::set<std::string> ports;
    for (auto it = fs::directory_iterator(usb, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".sock") == 0) ports.insert(n.substr(0, n.size() - 5));
    }
    for (const std::string& p : ports)
        std::printf("direct zep7k1:/usb/%s \"%s\" \"%s (%s)\" \"MFG:Norvatek;MDL:Zep7k1;CMD:ZODID;\"\n", p.c_str(),
                    kModel, kModel, p.c_str());
    std::ifstream conf(CupsHost_ConfFile());
    std::string line;
    while (std::getline(conf, line)) {
        if (line.rfind("Network ", 0) != 0) continue;
        std::string host = line.substr(8);
        int port = kRawPort;
        if (size_t c = host.rfind(':'); c != std::string::npos) {
            port = std::atoi(host.c_str() + c + 1);
            host.resize(c);
        }
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) continue;
        bool answers = false;
        for (addrinfo* a = res; a && !answers; a = a->ai_next) {
            const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int err = 0;
                socklen_t len = sizeof err;
                answers = ::poll(&p, 1, 500) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
            ::close(fd);
        }
        freeaddrinfo(res);
        if (answers)
            std::printf("network zep7k1://%s:%d \"%s\" \"%s (%s)\" \"MFG:Norvatek;MDL:Zep7k1;\"\n", host.c_str(), port,
                        kModel, kModel, host.c_str());
    }
    std::fflush(stdout);
    return kBackendOk;
}

bool ReadAll(std::FILE* f, std::vector<uint8_t>* out) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    return !std::ferror(f);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string root = CupsHost_Root();
    if (!root.empty()) zplat::SetRootDir(root);
    if (argc == 1) return ListDevices();
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
        return kBackendFailed;
    }
    if (root.empty()) {
        std::fprintf(stderr, "ERROR: no machine root for the printer (ZEP7K1_ROOT, or 'zep7k1 cups install')\n");
        return kBackendStop;
    }
    const std::string jobId = argv[1];
    const char* uriEnv = std::getenv("DEVICE_URI");
    const std::string uri = uriEnv && *uriEnv ? uriEnv : argv[0];
    Device device;
    std::string error;
    if (!ParseUri(uri, &device, &error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return kBackendStop;
    }

    // The job: the whole stream, checked as the printer will read it.
    std::vector<uint8_t> data;
    {
        std::FILE* in = argc == 7 ? std::fopen(argv[6], "rb") : stdin;
        if (!in || !ReadAll(in, &data)) {
            std::fprintf(stderr, "ERROR: cannot read the job: %s\n", std::strerror(errno));
            return kBackendFailed;
        }
        if (argc == 7) std::fclose(in);
    }
    zdec::Stream decoded = zdec::DecodeStream(data.data(), data.size());
    if (!decoded.Ok() || decoded.PageCount() == 0) {
        for (const auto& m : decoded.Messages(zdec::Severity::Error)) std::fprintf(stderr, "ERROR: %s\n", m.c_str());
        std::fprintf(stderr, "ERROR: the job is no printer stream the printer can read\n");
        return kBackendCancel;
    }
    const size_t total = decoded.PageCount();
    const size_t done = std::min(PagesDone(jobId), total);
    if (done > 0) {
        std::fprintf(stderr, "INFO: resuming after page %zu of %zu\n", done, total);
        data = WithoutFirstPages(data, decoded, done);
        decoded = zdec::DecodeStream(data.data(), data.size());
    }

    if (!EnsureRecord(device, &error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return kBackendFailed;
    }
    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);

    Reasons reasons;
    reasons.ClearAll();
    {
        std::lock_guard<std::mutex> g(g_count.m);
        g_count.stream = &data;
        g_count.taken = 0;
    }
    zplat::RegisterLanguageMonitor(kMonitorName, CountingMonitor);

    // Spool the job on the port's record.
    std::u16string name = Utf8ToUtf16(device.record);
    HANDLE printer = nullptr;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
    if (!OpenPrinterW(name.data(), &printer, &defaults)) {
        std::fprintf(stderr, "ERROR: cannot open the printer record %s\n", device.record.c_str());
        return kBackendFailed;
    }
    std::u16string doc = Utf8ToUtf16(argv[3]), type = u"RAW";
    DOC_INFO_1W info{doc.data(), nullptr, type.data()};
    const DWORD job = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&info));
    DWORD written = 0;
    if (!job || !WritePrinter(printer, data.data(), static_cast<DWORD>(data.size()), &written) ||
        written != data.size() || !EndDocPrinter(printer)) {
        std::fprintf(stderr, "ERROR: cannot spool the job (%lu)\n", static_cast<unsigned long>(GetLastError()));
        ClosePrinter(printer);
        return kBackendFailed;
    }
    std::fprintf(stderr, "INFO: sending %zu page(s) to %s\n", decoded.PageCount(), device.port.c_str());

    std::atomic<bool> finished{false};
    std::thread despool([&] {
        zplat::DespoolPendingJobs(600000);
        finished = true;
    });
    bool held = false, cancelled = false;
    std::string heldFor;
    while (!finished) {
        Sleep(100);
        std::set<std::string> now;
        bool fix = false;
        for (int code : StatusCodes()) {
            const Reason* r = ReasonOf(code);
            const std::string reason = r ? r->reason : "zep7k1-status-" + std::to_string(code) + "-warning";
            now.insert(reason);
            if (r && r->userFixes && !fix) {
                fix = true;
                heldFor = reason;
            }
        }
        const std::set<std::string> toner = TonerReasons();
        now.insert(toner.begin(), toner.end());
        if (!held) reasons.Show(now);
        if ((fix || g_terminate) && !held && !cancelled) {
            // The printer waits for the user: the job is held in CUPS, not
            // here, so the queue goes on; a cancel from CUPS ends it as well.
            held = fix && !g_terminate;
            cancelled = !held;
            SetJobW(printer, job, 0, nullptr, JOB_CONTROL_CANCEL);
        }
    }
    despool.join();
    uint64_t taken;
    {
        std::lock_guard<std::mutex> g(g_count.m);
        taken = g_count.taken;
        g_count.stream = nullptr;
    }
    std::u16string why;
    const zplat::JobEnd end = zplat::JobEnding(job, &why);
    zplat::ForgetJobEnding(job);
    ClosePrinter(printer);
    const size_t sent = PagesWithin(decoded, taken);
    if (held) {
        SetPagesDone(jobId, done + sent);
        std::fprintf(stderr, "INFO: %s after page %zu of %zu: fix it, then release the job\n", heldFor.c_str(),
                     done + sent, total);
        return kBackendHold;
    }
    if (cancelled) {
        reasons.Show(TonerReasons());
        std::fprintf(stderr, "INFO: job cancelled after page %zu of %zu\n", done + sent, total);
        return kBackendOk;
    }
    if (end != zplat::JobEnd::Printed) {
        std::fprintf(stderr, "ERROR: the printer did not take the job: %s\n",
                     why.empty() ? "no answer" : Utf16ToUtf8(why).c_str());
        SetPagesDone(jobId, done + sent);
        return kBackendRetry;
    }
    reasons.Show(TonerReasons());
    std::error_code ec;
    fs::remove(ProgressFile(jobId), ec);
    std::fprintf(stderr, "INFO: %zu page(s) printed\n", total - done);
    return kBackendOk;
}
