// The simulated printer as a separate process: jobs over TCP on the loopback
// address and over the simulated USB channel, whole and trickled; the pages
// and reports it writes; its status replies read against the reply layout
// for several scenarios; the capability vendor command; and every fault seen
// from the host's side.
#include "stream_fixture.h"
#include "testroot.h"
#include "zplat/usbsim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace usb = zplat::usbsim;
using zfix::Bytes;

const Bytes kQuery = {0x0B, 0x05, 0x31, 0x00, 0xBF, ' ', 'L', 'M', ' ', '0', '6', '/', '0', '8', '/', '1', '0'};

void RealSleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string ExeDir() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    return fs::path(buf).parent_path().string();
}

// The printer program as a child process.
class PrinterProc {
public:
    ~PrinterProc() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    bool Start(const std::vector<std::string>& args) {
        const std::string exe = ExeDir() + "/zep7k1-printer";
        int p[2];
        if (::pipe(p) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(p[1], 1);
            ::close(p[0]);
            ::close(p[1]);
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(p[1]);
        out_ = p[0];
        // Its first lines: "tcp PORT", "usb ...", "control ...", "ready".
        std::string text;
        for (int i = 0; i < 500 && text.find("ready\n") == std::string::npos; ++i) {
            pollfd pf{out_, POLLIN, 0};
            if (::poll(&pf, 1, 10) <= 0) continue;
            char b[256];
            const ssize_t n = ::read(out_, b, sizeof b);
            if (n <= 0) break;
            text.append(b, static_cast<size_t>(n));
        }
        const size_t t = text.find("tcp ");
        if (t != std::string::npos) tcpPort = std::atoi(text.c_str() + t + 4);
        const size_t u = text.find("snmp ");
        if (u != std::string::npos) snmpPort = std::atoi(text.c_str() + u + 5);
        return text.find("ready\n") != std::string::npos;
    }
    // Exit code after SIGTERM (or by itself); -1 for a signal, -2 when it didn't end.
    int Stop(bool signal = true) {
        if (pid_ <= 0) return -2;
        if (signal) ::kill(pid_, SIGTERM);
        return Wait(5000);
    }
    int Wait(int ms) {
        for (int i = 0; i < ms / 10; ++i) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            RealSleep(10);
        }
        return -2;
    }
    int tcpPort = 0, snmpPort = 0;

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

bool WaitForFile(const std::string& path, int ms = 5000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (fs::exists(path)) return true;
        RealSleep(10);
    }
    return false;
}

std::string Slurp(const std::string& path) { return fs::exists(path) ? zt::ReadFile(path) : std::string(); }

// A member of the printer's JSON record at the top level: a string as its
// text, any other value as JSON; empty when the record or the member is
// missing.
std::string JsonField(const std::string& json, const std::string& key) {
    const auto j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object() || !j.contains(key)) return {};
    const auto& v = j[key];
    return v.is_string() ? v.get<std::string>() : v.dump();
}

size_t CountOf(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
    return n;
}

// A decoded PNG as 1 bit per pixel in the stream's layout (1 = black).
std::optional<Bytes> ReadPngBits(const std::string& path, uint32_t* w, uint32_t* h) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return std::nullopt;
    img.format = PNG_FORMAT_GRAY;
    Bytes grey(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, grey.data(), 0, nullptr)) return std::nullopt;
    *w = img.width;
    *h = img.height;
    const uint32_t lb = (img.width + 7) / 8;
    Bytes bits(static_cast<size_t>(lb) * img.height, 0);
    for (uint32_t y = 0; y < img.height; ++y)
        for (uint32_t x = 0; x < img.width; ++x)
            if (grey[static_cast<size_t>(y) * img.width + x] < 128)
                bits[static_cast<size_t>(y) * lb + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return bits;
}

// A job: header, pages of several compression modes, trailer, the queued-jobs line.
struct TestJob {
    zfix::StreamBuilder b;
    std::vector<size_t> unitEnds;  // where the header and each page end
    size_t trailerEnd = 0;
    explicit TestJob(int pages = 3) {
        b.Text(zfix::JobHeader({}));
        unitEnds.push_back(b.bytes.size());
        for (int i = 0; i < pages; ++i) {
            zfix::PageSpec p;
            p.mode = 1 + i % 4;
            p.seed = static_cast<uint32_t>(10 + i);
            p.width = 64 + 32 * static_cast<uint32_t>(i % 2);
            p.height = 48;
            b.Page(p);
            unitEnds.push_back(b.bytes.size());
        }
        b.Text(zfix::JobTrailer("plan.docx", static_cast<unsigned>(pages)));
        trailerEnd = b.bytes.size();
        b.Text(zfix::SpoolerJob(0));
    }
    // Unit by unit: header, each page, trailer + queued-jobs line.
    std::vector<Bytes> Units() const {
        std::vector<Bytes> u;
        size_t at = 0;
        for (size_t e : unitEnds) {
            u.emplace_back(b.bytes.begin() + static_cast<long>(at), b.bytes.begin() + static_cast<long>(e));
            at = e;
        }
        u.emplace_back(b.bytes.begin() + static_cast<long>(at), b.bytes.end());
        return u;
    }
};

// Checks a finished job folder against the job that was sent.
void ExpectJobFolder(const std::string& dir, const TestJob& job, const std::string& transport) {
    ASSERT_TRUE(WaitForFile(dir + "/report.json")) << dir;
    const std::string pj = Slurp(dir + "/printer.json");
    const std::string report = Slurp(dir + "/report.json");
    EXPECT_EQ(JsonField(pj, "transport"), transport);
    EXPECT_EQ(JsonField(pj, "pages"), std::to_string(job.b.images.size())) << pj;
    EXPECT_EQ(JsonField(pj, "ok"), "true") << report;
    EXPECT_EQ(zt::ReadFile(dir + "/stream.bin"), job.b.Str());
    EXPECT_EQ(CountOf(report, "\"spooler-job\""), 1u) << report;
    for (size_t i = 0; i < job.b.images.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/page-%04zu.png", i + 1);
        uint32_t w = 0, h = 0;
        auto bits = ReadPngBits(dir + name, &w, &h);
        ASSERT_TRUE(bits) << dir << name;
        EXPECT_EQ(*bits, job.b.images[i]) << "page " << i + 1;
    }
}

// ---- TCP client ------------------------------------------------------------

int TcpConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool TcpSend(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads what comes within ms; returns bytes read, -1 when the connection
// ended (closed or reset) before anything came.
long TcpRead(int fd, uint8_t* out, size_t max, int ms) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, ms) <= 0) return 0;
    const ssize_t n = ::recv(fd, out, max, 0);
    return n > 0 ? n : -1;
}

// ---- Control client --------------------------------------------------------

std::string Control(const std::string& path, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "connect failed";
    }
    const std::string l = line + "\n";
    TcpSend(fd, reinterpret_cast<const uint8_t*>(l.data()), l.size());
    std::string reply;
    for (int i = 0; i < 300 && reply.find('\n') == std::string::npos; ++i) {
        char b[256];
        const long n = TcpRead(fd, reinterpret_cast<uint8_t*>(b), sizeof b, 10);
        if (n < 0) break;
        reply.append(b, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
}

// ---- Reading a status reply by its layout ----------------------------------

int S16(const Bytes& b, size_t at) { return static_cast<int16_t>(b[at] | (b[at + 1] << 8)); }

struct Entry {
    int tag, type, count, data;
};

std::vector<Entry> Entries(const Bytes& r) {
    std::vector<Entry> e;
    if (r.size() < 6) return e;
    const int n = S16(r, 4);
    for (int i = 0; i < n && 6 + 8 * static_cast<size_t>(i) + 8 <= r.size(); ++i) {
        const size_t at = 6 + 8 * static_cast<size_t>(i);
        e.push_back({S16(r, at), S16(r, at + 2), S16(r, at + 4), S16(r, at + 6)});
    }
    return e;
}

// Value i of an entry: inline when size x count <= 2, else at the offset.
int Value(const Bytes& r, const Entry& e, int i) {
    const int size = (e.type == 1 || e.type == 2) ? 1 : e.type == 4 ? 4 : 2;
    if (size * e.count <= 2) return e.data;
    const size_t at = static_cast<size_t>(e.data) + static_cast<size_t>(i * size);
    if (at + static_cast<size_t>(size) > r.size()) return -999999;
    if (e.type == 1) return r[at];
    if (e.type == 3) return S16(r, at);
    return -999999;
}

std::optional<Entry> Find(const Bytes& r, int tag) {
    for (const Entry& e : Entries(r))
        if (e.tag == tag) return e;
    return std::nullopt;
}

std::vector<int> Values(const Bytes& r, int tag) {
    std::vector<int> v;
    if (auto e = Find(r, tag))
        for (int i = 0; i < e->count; ++i) v.push_back(Value(r, *e, i));
    return v;
}

// ---- Fixture ---------------------------------------------------------------

class PrinterTest : public ::testing::Test {
protected:
    zt::TempRoot root;
    std::string out = root.Path("out");
    std::string scenario = root.Path("scenario.ini");
    std::string control = root.Path("ctl.sock");
    PrinterProc printer;

    void StartPrinter(const std::string& scenarioText = "", std::vector<std::string> extra = {}) {
        zt::WriteFile(scenario, scenarioText);
        std::vector<std::string> args{"--tcp", "0", "--usb", "USB001", "--root", root.Dir(), "--out", out,
                                      "--scenario", scenario, "--control", control};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(printer.Start(args));
        ASSERT_GT(printer.tcpPort, 0);
    }
    void ConnectUsb(usb::HostChannel& ch) { ASSERT_TRUE(ch.Connect("USB001", 2000)); }
    Bytes Query(usb::HostChannel& ch, uint32_t timeoutMs = 3000) {
        EXPECT_EQ(ch.Write(kQuery.data(), kQuery.size(), 1000), kQuery.size());
        uint8_t buf[512];
        const size_t n = ch.Read(buf, sizeof buf, timeoutMs);
        return Bytes(buf, buf + n);
    }
    std::string JobDir(int n) {
        char b[32];
        std::snprintf(b, sizeof b, "/job-%04d", n);
        return out + b;
    }
};

// ---- Jobs ------------------------------------------------------------------

TEST_F(PrinterTest, TcpJobsWholeAndTrickledGiveTheirPagesAndReports) {
    StartPrinter();
    TestJob job(3);
    const Bytes& s = job.b.bytes;
    int fd = TcpConnect(printer.tcpPort);
    ASSERT_GE(fd, 0);
    // A status query on the raw connection is answered there too.
    ASSERT_TRUE(TcpSend(fd, kQuery.data(), kQuery.size()));
    uint8_t reply[512];
    const long n = TcpRead(fd, reply, sizeof reply, 3000);
    ASSERT_GE(n, 6);
    EXPECT_EQ(S16(Bytes(reply, reply + n), 2), 10);
    ASSERT_TRUE(TcpSend(fd, s.data(), s.size()));
    ::close(fd);
    ExpectJobFolder(JobDir(1), job, "tcp");

    // The same job in 7-byte pieces with pauses, so that units arrive split.
    fd = TcpConnect(printer.tcpPort);
    ASSERT_GE(fd, 0);
    for (size_t at = 0; at < s.size(); at += 7) {
        ASSERT_TRUE(TcpSend(fd, s.data() + at, std::min<size_t>(7, s.size() - at)));
        if (at % 140 == 0) RealSleep(1);
    }
    ::close(fd);
    ExpectJobFolder(JobDir(2), job, "tcp");
    EXPECT_EQ(JsonField(Slurp(JobDir(2) + "/printer.json"), "end"), "closed");
    EXPECT_EQ(printer.Stop(), 0);
}

TEST_F(PrinterTest, UsbJobWithStatusQueriesBeforeEachUnit) {
    StartPrinter();
    TestJob job(2);
    usb::HostChannel ch;
    ConnectUsb(ch);
    const std::vector<Bytes> units = job.Units();
    for (const Bytes& u : units) {
        const Bytes reply = Query(ch);
        ASSERT_GE(reply.size(), 6u);
        EXPECT_EQ(S16(reply, 2), 10);
        ASSERT_EQ(ch.Write(u.data(), u.size(), 1000), u.size());
    }
    // The end of the job is answered once the job is complete.
    ASSERT_EQ(ch.EndOfJobTaken(30000), usb::HostChannel::EndResult::Taken);
    EXPECT_TRUE(fs::exists(JobDir(1) + "/report.json"));
    ExpectJobFolder(JobDir(1), job, "usb");
    const std::string pj = Slurp(JobDir(1) + "/printer.json");
    EXPECT_EQ(JsonField(pj, "end"), "end-of-job");
    // One query before each unit, each at the offset where that unit starts.
    const auto record = nlohmann::json::parse(pj, nullptr, false);
    ASSERT_TRUE(record.is_object()) << pj;
    std::vector<uint64_t> inBand;
    for (const auto& q : record.at("statusQueries"))
        if (q.at("how") == "in-band") inBand.push_back(q.at("offset").get<uint64_t>());
    std::vector<uint64_t> starts;
    size_t at = 0;
    for (const Bytes& u : units) {
        starts.push_back(at);
        at += u.size();
    }
    EXPECT_EQ(inBand, starts) << pj;

    // A second job on the same connection, trickled in 5-byte writes with
    // queries between its units: the queries stay out of the stream.
    for (const Bytes& u : units) {
        EXPECT_EQ(Query(ch).size() > 6, true);
        for (size_t k = 0; k < u.size(); k += 5) {
            const size_t n = std::min<size_t>(5, u.size() - k);
            ASSERT_EQ(ch.Write(u.data() + k, n, 1000), n);
        }
    }
    ch.Close();  // the connection's end ends the job as well
    ExpectJobFolder(JobDir(2), job, "usb");
    EXPECT_EQ(JsonField(Slurp(JobDir(2) + "/printer.json"), "end"), "closed");
    EXPECT_EQ(printer.Stop(), 0);
    EXPECT_FALSE(fs::exists(root.Path(".usb/USB001.sock")));
}

TEST_F(PrinterTest, CancelledJobPreheatAndInStreamCapabilityCommand) {
    StartPrinter();
    TestJob job(2);
    const std::vector<Bytes> units = job.Units();
    usb::HostChannel ch;
    ConnectUsb(ch);
    // A job cut short after its first page: the cancel sequence ends it.
    Bytes cut = units[0];
    cut.insert(cut.end(), units[1].begin(), units[1].end());
    cut.insert(cut.end(), zfix::kCancel.begin(), zfix::kCancel.end());
    ASSERT_EQ(ch.Write(cut.data(), cut.size(), 1000), cut.size());
    ASSERT_TRUE(ch.EndOfJob());
    // The pre-heat job as a job of its own (sent twice with zeros between, as
    // the status monitor does).
    std::string pre = zfix::kPreheat + std::string(512, '\0') + zfix::kPreheat;
    ASSERT_EQ(ch.Write(reinterpret_cast<const uint8_t*>(pre.data()), pre.size(), 1000), pre.size());
    ASSERT_TRUE(ch.EndOfJob());
    // The capability command inside a stream: answered on the bulk-in pipe.
    const Bytes cap(zfix::kCapability.begin(), zfix::kCapability.end());
    ASSERT_EQ(ch.Write(cap.data(), cap.size(), 1000), cap.size());
    uint8_t buf[512];
    const size_t n = ch.Read(buf, sizeof buf, 3000);
    ASSERT_GE(n, 6u);
    EXPECT_EQ(S16(Bytes(buf, buf + n), 2), 20);
    ASSERT_TRUE(ch.EndOfJob());

    ASSERT_TRUE(WaitForFile(JobDir(1) + "/report.json"));
    const std::string r1 = Slurp(JobDir(1) + "/report.json");
    EXPECT_EQ(CountOf(r1, "\"cancel\""), 1u) << r1;
    EXPECT_NE(r1.find("\"cancelled\""), std::string::npos);
    EXPECT_EQ(JsonField(Slurp(JobDir(1) + "/printer.json"), "pages"), "1");
    EXPECT_TRUE(fs::exists(JobDir(1) + "/page-0001.png"));
    ASSERT_TRUE(WaitForFile(JobDir(2) + "/report.json"));
    EXPECT_EQ(CountOf(Slurp(JobDir(2) + "/report.json"), "\"preheat\""), 2u);
    ASSERT_TRUE(WaitForFile(JobDir(3) + "/report.json"));
    EXPECT_EQ(CountOf(Slurp(JobDir(3) + "/report.json"), "\"capability-query\""), 1u);
    EXPECT_EQ(printer.Stop(), 0);
}

TEST_F(PrinterTest, OnceEndsAfterTheFirstJob) {
    StartPrinter("", {"--once"});
    TestJob job(1);
    const int fd = TcpConnect(printer.tcpPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(TcpSend(fd, job.b.bytes.data(), job.b.bytes.size()));
    ::close(fd);
    EXPECT_EQ(printer.Stop(false), 0);
    ExpectJobFolder(JobDir(1), job, "tcp");
}

TEST_F(PrinterTest, StreamFileInputAndBadArguments) {
    TestJob job(2);
    const std::string file = root.Path("job.prn");
    zt::WriteFile(file, job.b.Str());
    PrinterProc once;
    EXPECT_FALSE(once.Start({"--input", file, "--out", out}));  // no listener: no "ready"
    EXPECT_EQ(once.Wait(5000), 0);
    ExpectJobFolder(JobDir(1), job, "file");

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--tcp", "70000"}, {"--tcp", "127.0.0.1:"}, {"--usb", "USB001", "--bogus"}}) {
        PrinterProc bad;
        EXPECT_FALSE(bad.Start(args));
        EXPECT_EQ(bad.Wait(5000), 2) << (args.empty() ? "" : args[0]);
    }
    PrinterProc badPort;  // not a port name: it can't listen
    EXPECT_FALSE(badPort.Start({"--usb", "../x", "--root", root.Dir(), "--out", out}));
    EXPECT_EQ(badPort.Wait(5000), 1);
}

// ---- Status replies ------------------------------------------------------------

struct StatusCase {
    const char* name;
    const char* settings;  // scenario file text
    void (*check)(const Bytes& reply);
};

const StatusCase kStatusCases[] = {
    {"paper out in tray 1", "[tray1]\npaper = 15\nquantity = 0\n",
     [](const Bytes& r) {
         EXPECT_EQ(Values(r, 11), (std::vector<int>{2, 15}));
         EXPECT_EQ(Values(r, 12), (std::vector<int>{50, 0}));
         EXPECT_EQ(Values(r, 10), (std::vector<int>{0, 0}));
     }},
    {"second tray open", "[tray2]\npaper = 143\nquantity = 300\nopen = 1\n",
     [](const Bytes& r) {
         EXPECT_EQ(Values(r, 10), (std::vector<int>{0, 0, 1}));
         EXPECT_EQ(Values(r, 11), (std::vector<int>{2, 2, 143}));
         EXPECT_EQ(Values(r, 12), (std::vector<int>{50, 250, 300}));
     }},
    {"one tray", "[status]\ntrays = 1\n[tray0]\nquantity = 7\n",
     [](const Bytes& r) {
         auto e = Find(r, 12);
         ASSERT_TRUE(e);
         EXPECT_EQ(e->count, 1);
         EXPECT_EQ(e->data, 7);  // one value sits in the data field
     }},
    {"duplex rear jam", "[status]\njam = duplex-rear\n",
     [](const Bytes& r) {
         auto e = Find(r, 6);
         ASSERT_TRUE(e);
         EXPECT_EQ(e->type, 1);
         EXPECT_EQ(Values(r, 6), (std::vector<int>{0, 0, 0, 1, 0}));
     }},
    {"jam under duplex (index 11)", "[status]\njam = front, 11\n",
     [](const Bytes& r) {
         const std::vector<int> v = Values(r, 6);
         ASSERT_EQ(v.size(), 12u);
         EXPECT_EQ(v[0], 1);
         EXPECT_EQ(v[11], 1);
         EXPECT_EQ(v[9], 0);
     }},
    {"front cover open", "[status]\ncover = front\n",
     [](const Bytes& r) { EXPECT_EQ(Values(r, 9), (std::vector<int>{1, 0, 0})); }},
    {"busy", "[status]\nbusy = 1\n", [](const Bytes& r) { EXPECT_EQ(Values(r, 20), std::vector<int>{1}); }},
    {"store name and rename", "[status]\nstore = rename\nstore_name = \"Report 1\"\n",
     [](const Bytes& r) {
         EXPECT_EQ(Values(r, 20), std::vector<int>{4});
         auto e = Find(r, 21);
         ASSERT_TRUE(e);
         EXPECT_EQ(e->type, 2);
         ASSERT_GT(e->data, 0);
         ASSERT_LT(static_cast<size_t>(e->data), r.size());
         EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + e->data), "Report 1");
     }},
    {"store-name entry without a name", "[status]\nstore_name_empty = 1\n",
     [](const Bytes& r) {
         auto e = Find(r, 21);
         ASSERT_TRUE(e);
         EXPECT_EQ(e->type, 2);
         EXPECT_EQ(e->data, 0);
     }},
    {"firmware cancel and overrides", "[status]\nfirmware_cancel = 1\noverride_tray = 2\noverride_paper = 130\n",
     [](const Bytes& r) {
         EXPECT_EQ(Values(r, 16), std::vector<int>{1});
         EXPECT_EQ(Values(r, 22), std::vector<int>{2});
         EXPECT_EQ(Values(r, 23), std::vector<int>{130});
     }},
    {"raw reply as it stands (a garbled count)", "[status]\nraw_reply = 00 00 0a 00 05 00 ; claims 5 entries\n",
     [](const Bytes& r) { EXPECT_EQ(r, (Bytes{0x00, 0x00, 0x0A, 0x00, 0x05, 0x00})); }},
    {"raw tags", "[status]\ntag.17 = 1\ntag.24 = 3\n",
     [](const Bytes& r) {
         EXPECT_EQ(Values(r, 17), std::vector<int>{1});
         EXPECT_EQ(Values(r, 24), std::vector<int>{3});
     }},
};

TEST_F(PrinterTest, StatusRepliesFollowTheLayoutForEachScenario) {
    StartPrinter();
    usb::HostChannel ch;
    ConnectUsb(ch);
    // The plain printer: type 10, every entry and value inside the reply,
    // no error entry.
    Bytes r = Query(ch);
    ASSERT_GE(r.size(), 6u);
    EXPECT_EQ(S16(r, 2), 10);
    EXPECT_LE(r.size(), 512u);
    EXPECT_EQ(Entries(r).size(), static_cast<size_t>(S16(r, 4)));
    EXPECT_GE(r.size(), 6u + 8u * Entries(r).size());
    EXPECT_FALSE(Find(r, 6));
    EXPECT_FALSE(Find(r, 9));
    EXPECT_FALSE(Find(r, 20));
    EXPECT_EQ(Values(r, 12), (std::vector<int>{50, 250}));
    // The query as a frame of its own gets the same reply.
    ASSERT_TRUE(ch.SendStatusQuery(kQuery.data(), kQuery.size()));
    uint8_t buf[512];
    EXPECT_EQ(Bytes(buf, buf + ch.Read(buf, sizeof buf, 3000)), r);

    for (const StatusCase& c : kStatusCases) {
        SCOPED_TRACE(c.name);
        // The file is re-read when it changes; the control command makes it
        // happen now rather than at the next poll.
        zt::WriteFile(scenario, c.settings);
        ASSERT_EQ(Control(control, "reload"), "ok");
        r = Query(ch);
        ASSERT_GE(r.size(), 6u);
        EXPECT_EQ(S16(r, 2), 10);
        EXPECT_LE(r.size(), 512u);
        c.check(r);
    }
    EXPECT_EQ(printer.Stop(), 0);
}

TEST_F(PrinterTest, ScenarioChangesWhileAJobRuns) {
    StartPrinter("[status]\njam = front\n");
    TestJob job(2);
    const std::vector<Bytes> units = job.Units();
    usb::HostChannel ch;
    ConnectUsb(ch);
    ASSERT_EQ(Values(Query(ch), 6).at(0), 1);
    ASSERT_EQ(ch.Write(units[0].data(), units[0].size(), 1000), units[0].size());
    // The file changes: the printer notices without being told.
    zt::WriteFile(scenario, "[status]\ncover = front\n\n");
    Bytes r;
    for (int i = 0; i < 50; ++i) {
        r = Query(ch);
        if (!Find(r, 6)) break;
        RealSleep(20);
    }
    EXPECT_FALSE(Find(r, 6));
    EXPECT_EQ(Values(r, 9), (std::vector<int>{1, 0, 0}));
    // A control setting goes on top of the file; "clear" takes it away.
    ASSERT_EQ(Control(control, "set tray1.quantity 0"), "ok");
    EXPECT_EQ(Values(Query(ch), 12), (std::vector<int>{50, 0}));
    ASSERT_EQ(Control(control, "clear"), "ok");
    EXPECT_EQ(Values(Query(ch), 12), (std::vector<int>{50, 250}));
    EXPECT_EQ(Control(control, "set tray1.quantity lots").rfind("error:", 0), 0u);
    EXPECT_EQ(Control(control, "set nosuch.key 1").rfind("error:", 0), 0u);
    for (size_t k = 1; k < units.size(); ++k) ASSERT_EQ(ch.Write(units[k].data(), units[k].size(), 1000), units[k].size());
    ASSERT_TRUE(ch.EndOfJob());
    ExpectJobFolder(JobDir(1), job, "usb");
    EXPECT_EQ(printer.Stop(), 0);
}

// ---- Capability ------------------------------------------------------------

TEST_F(PrinterTest, CapabilityVendorCommandGivesEightByteEntries) {
    StartPrinter("[capability]\npaper = 2, 15, 130\ntray = 3\nmedia = 8, 17\nfeature = 300\n");
    usb::HostChannel ch;
    ConnectUsb(ch);
    std::string cmd = "Qov" + zfix::kCapability;  // 45 bytes: request code, value, PJL request
    ASSERT_EQ(cmd.size(), 45u);
    const Bytes data(cmd.begin() + 1, cmd.end());
    ASSERT_TRUE(ch.VendorSet(static_cast<uint8_t>(cmd[0]), data.data(), data.size()));
    uint8_t buf[512];
    bool replied = false;
    const size_t n = ch.VendorGet(static_cast<uint8_t>(cmd[0]), data.data(), data.size(), buf, sizeof buf, 3000, &replied);
    ASSERT_TRUE(replied);
    const Bytes r(buf, buf + n);
    ASSERT_GE(r.size(), 6u);
    EXPECT_EQ(S16(r, 2), 20);
    ASSERT_EQ(S16(r, 4), 10);
    ASSERT_GE(r.size(), 6u + 80u);
    // Entry i: unused, type, count, value or offset; in key order.
    std::vector<std::vector<int>> lists;
    for (int i = 0; i < 10; ++i) {
        const size_t at = 6 + 8 * static_cast<size_t>(i);
        const Entry e{0, S16(r, at + 2), S16(r, at + 4), S16(r, at + 6)};
        std::vector<int> v;
        for (int k = 0; k < e.count; ++k) v.push_back(Value(r, e, k));
        lists.push_back(v);
    }
    EXPECT_EQ(lists[1], std::vector<int>{3});                   // TRAY
    EXPECT_EQ(lists[2], std::vector<int>{1});                   // ACCESSORY
    EXPECT_EQ(lists[7], (std::vector<int>{2, 15, 130}));        // PAPER
    EXPECT_EQ(lists[8], (std::vector<int>{8, 17}));             // MEDIATYPE
    EXPECT_EQ(lists[9], std::vector<int>{300});                 // FEATURE
    // A GET that isn't the capability request gets an empty reply.
    const uint8_t other[] = {'x'};
    replied = false;
    EXPECT_EQ(ch.VendorGet(0x01, other, 1, buf, sizeof buf, 3000, &replied), 0u);
    EXPECT_TRUE(replied);
    EXPECT_NE(Control(control, "stats").find("vendor=3"), std::string::npos);
    EXPECT_EQ(printer.Stop(), 0);
}

// ---- SNMP ------------------------------------------------------------------

const Bytes kCapOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xF8, 0x57, 0x02, 0x01};  // .1.3.6.1.4.1.48215.2.1

Bytes Tlv(uint8_t tag, const Bytes& c) {
    Bytes b{tag, static_cast<uint8_t>(c.size())};  // short lengths only: the requests are small
    b.insert(b.end(), c.begin(), c.end());
    return b;
}
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// A GET request for one object, built by hand.
Bytes SnmpGet(int version, const std::string& community, const Bytes& oid, uint8_t requestId) {
    const Bytes varbind = Tlv(0x30, Join({Tlv(0x06, oid), Bytes{0x05, 0x00}}));
    const Bytes pdu = Tlv(0xA0, Join({Tlv(0x02, {0x12, 0x34, 0x00, requestId}), Tlv(0x02, {0}), Tlv(0x02, {0}),
                                      Tlv(0x30, varbind)}));
    return Tlv(0x30, Join({Tlv(0x02, {static_cast<uint8_t>(version)}), Tlv(0x04, Bytes(community.begin(), community.end())), pdu}));
}

Bytes SnmpExchange(int port, const Bytes& req, int ms = 2000) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    uint8_t buf[2048];
    pollfd pf{fd, POLLIN, 0};
    Bytes r;
    if (::poll(&pf, 1, ms) > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) r.assign(buf, buf + n);
    }
    ::close(fd);
    return r;
}

// The value behind the object identifier in a response: tag, contents.
std::optional<std::pair<uint8_t, Bytes>> ValueAfterOid(const Bytes& r, const Bytes& oid) {
    const Bytes enc = Tlv(0x06, oid);
    auto it = std::search(r.begin(), r.end(), enc.begin(), enc.end());
    if (it == r.end()) return std::nullopt;
    const size_t at = static_cast<size_t>(it - r.begin()) + enc.size();
    if (at + 2 > r.size() || r[at + 1] >= 0x80 || at + 2 + r[at + 1] > r.size()) return std::nullopt;
    return std::make_pair(r[at], Bytes(r.begin() + static_cast<long>(at) + 2, r.begin() + static_cast<long>(at) + 2 + r[at + 1]));
}

TEST_F(PrinterTest, SnmpGetOfTheCapabilityObjectGivesTheBitmap) {
    StartPrinter("[capability]\npaper = 2, 15, 130\nmedia = 8, 17\ntray = 2\nfeature = 1, 9\n", {"--snmp", "0"});
    ASSERT_GT(printer.snmpPort, 0);
    const Bytes r = SnmpExchange(printer.snmpPort, SnmpGet(1, "public", kCapOid, 0x42));
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[0], 0x30);
    const Bytes pduTag{0xA2};
    EXPECT_NE(std::search(r.begin(), r.end(), pduTag.begin(), pduTag.end()), r.end());  // a response PDU
    const Bytes id = Tlv(0x02, {0x12, 0x34, 0x00, 0x42});
    EXPECT_NE(std::search(r.begin(), r.end(), id.begin(), id.end()), r.end());  // its request id
    auto v = ValueAfterOid(r, kCapOid);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->first, 0x04);
    ASSERT_EQ(v->second.size(), 64u);
    const Bytes& m = v->second;
    EXPECT_EQ(m[0], 0x02);   // paper 2
    EXPECT_EQ(m[1], 0x04);   // paper 15
    EXPECT_EQ(m[3], 0x40);   // paper 130
    EXPECT_EQ(m[8], 0x01);   // media 8
    EXPECT_EQ(m[9], 0x02);   // media 17
    EXPECT_EQ(m[12], 0x03);  // two trays
    EXPECT_EQ(m[13], 0x01);  // accessory
    EXPECT_EQ(m[14], 0x81);  // features 1 and 9
    for (size_t k : {2, 4, 5, 6, 7, 10, 11, 15, 40, 63}) EXPECT_EQ(m[k], 0) << k;

    // Another community gets no answer; another object is reported missing.
    EXPECT_TRUE(SnmpExchange(printer.snmpPort, SnmpGet(1, "private", kCapOid, 1), 300).empty());
    Bytes other = kCapOid;
    other.back() = 7;
    const Bytes r2 = SnmpExchange(printer.snmpPort, SnmpGet(1, "public", other, 2));
    auto v2 = ValueAfterOid(r2, other);
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->first, 0x80);  // noSuchObject
    // A wrong-length bitmap on request.
    ASSERT_EQ(Control(control, "set faults.snmp truncated"), "ok");
    ASSERT_EQ(Control(control, "set faults.truncate_to 63"), "ok");
    auto v3 = ValueAfterOid(SnmpExchange(printer.snmpPort, SnmpGet(0, "public", kCapOid, 3)), kCapOid);
    ASSERT_TRUE(v3);
    EXPECT_EQ(v3->second.size(), 63u);
    EXPECT_EQ(printer.Stop(), 0);
}

// ---- Faults, seen from the host --------------------------------------------

TEST_F(PrinterTest, ReplyFaultsNoReplyTruncatedWrongTypeSlow) {
    StartPrinter("[faults]\nreply = none\n");
    usb::HostChannel ch;
    ConnectUsb(ch);
    {
        // No reply: the read times out and returns 0 bytes. The fake clock
        // lets the 2 s time-out pass without the real wait.
        zt::FakeClockScope fake;
        EXPECT_EQ(Query(ch, 2000).size(), 0u);
        EXPECT_GE(fake.clock.Slept(), 2000u);
    }
    ASSERT_EQ(Control(control, "set faults.reply truncated"), "ok");
    EXPECT_EQ(Query(ch).size(), 5u);
    ASSERT_EQ(Control(control, "set faults.truncate_to 3"), "ok");
    EXPECT_EQ(Query(ch).size(), 3u);

    ASSERT_EQ(Control(control, "set faults.reply wrong-type"), "ok");
    Bytes r = Query(ch);
    ASSERT_GE(r.size(), 6u);
    EXPECT_EQ(S16(r, 2), 11);

    // Only the first reply after the change is hit.
    ASSERT_EQ(Control(control, "set faults.reply_count 1"), "ok");
    EXPECT_EQ(S16(Query(ch), 2), 11);
    EXPECT_EQ(S16(Query(ch), 2), 10);

    // Slow: the reply comes after the host stopped waiting, and the next
    // read gets it.
    ASSERT_EQ(Control(control, "clear"), "ok");
    ASSERT_EQ(Control(control, "set faults.reply slow"), "ok");
    ASSERT_EQ(Control(control, "set faults.reply_delay_ms 400"), "ok");
    EXPECT_EQ(Query(ch, 50).size(), 0u);
    uint8_t buf[512];
    const size_t late = ch.Read(buf, sizeof buf, 5000);
    ASSERT_GE(late, 6u);
    EXPECT_EQ(S16(Bytes(buf, buf + late), 2), 10);

    // The capability reply has its own fault switch.
    ASSERT_EQ(Control(control, "clear"), "ok");
    ASSERT_EQ(Control(control, "set faults.vendor none"), "ok");
    const Bytes cap(zfix::kCapability.begin(), zfix::kCapability.end());
    bool replied = true;
    {
        zt::FakeClockScope fake;
        EXPECT_EQ(ch.VendorGet('Q', cap.data(), cap.size(), buf, sizeof buf, 1000, &replied), 0u);
    }
    EXPECT_FALSE(replied);
    EXPECT_EQ(printer.Stop(), 0);
}

TEST_F(PrinterTest, ResetMidPageOverUsbAndTcp) {
    StartPrinter("[faults]\nreset_page = 2\nreset_offset = 20\n");
    TestJob job(3);
    const std::vector<Bytes> units = job.Units();
    {
        usb::HostChannel ch;
        ConnectUsb(ch);
        for (size_t k = 0; k < 3; ++k) ch.Write(units[k].data(), units[k].size(), 1000);
        // The printer closed the connection inside page 2: the end of the
        // job is not taken, no reply comes, and the channel reports itself
        // closed.
        ch.Write(kQuery.data(), kQuery.size(), 1000);
        uint8_t buf[512];
        EXPECT_EQ(ch.Read(buf, sizeof buf, 3000), 0u);
        EXPECT_FALSE(ch.IsOpen());
        EXPECT_EQ(ch.Write(units[3].data(), units[3].size(), 100), 0u);
        EXPECT_EQ(ch.EndOfJobTaken(3000), usb::HostChannel::EndResult::NotTaken);
    }
    ASSERT_TRUE(WaitForFile(JobDir(1) + "/report.json"));
    std::string pj = Slurp(JobDir(1) + "/printer.json");
    EXPECT_EQ(JsonField(pj, "end"), "reset-fault");
    EXPECT_EQ(JsonField(pj, "pages"), "1");
    EXPECT_EQ(JsonField(pj, "bytes"), std::to_string(units[0].size() + units[1].size() + 20)) << pj;

    const int fd = TcpConnect(printer.tcpPort);
    ASSERT_GE(fd, 0);
    TcpSend(fd, job.b.bytes.data(), job.b.bytes.size());  // may fail once the reset came
    uint8_t b[64];
    long got = 0;
    for (int i = 0; i < 300 && got == 0; ++i) got = TcpRead(fd, b, sizeof b, 10);
    EXPECT_EQ(got, -1);  // the connection ended without a byte
    ::close(fd);
    ASSERT_TRUE(WaitForFile(JobDir(2) + "/report.json"));
    pj = Slurp(JobDir(2) + "/printer.json");
    EXPECT_EQ(JsonField(pj, "end"), "reset-fault");
    EXPECT_EQ(JsonField(pj, "pages"), "1");
    EXPECT_EQ(printer.Stop(), 0);
}

TEST_F(PrinterTest, StallMidPageHoldsRepliesUntilTheScenarioChanges) {
    StartPrinter("[faults]\nstall_page = 2\n");
    TestJob job(2);
    const std::vector<Bytes> units = job.Units();
    usb::HostChannel ch;
    ConnectUsb(ch);
    for (size_t k = 0; k < 3; ++k) ASSERT_EQ(ch.Write(units[k].data(), units[k].size(), 1000), units[k].size());
    EXPECT_EQ(Query(ch, 300).size(), 0u);  // stalled inside page 2: nobody answers
    EXPECT_TRUE(ch.IsOpen());
    ASSERT_EQ(Control(control, "set faults.stall_page 0"), "ok");
    uint8_t buf[512];
    const size_t n = ch.Read(buf, sizeof buf, 5000);  // the stall is over: the query is answered
    EXPECT_GE(n, 6u);
    ASSERT_EQ(ch.Write(units[3].data(), units[3].size(), 1000), units[3].size());
    ASSERT_TRUE(ch.EndOfJob());
    ExpectJobFolder(JobDir(1), job, "usb");
    EXPECT_NE(Slurp(JobDir(1) + "/printer.json").find("\"kind\": \"stall\""), std::string::npos);
    EXPECT_EQ(printer.Stop(), 0);
}

// A transfer that ends in a byte a status query could begin with (0B) in
// the middle of a page is job data like any other: the printer keeps taking
// the bytes that follow while its decoder is still busy with earlier pages
// (it once waited for the decoder to catch up first, which stalled a fast
// host for as long as the decoder lagged behind). The decoder is held here
// on page 1: its picture is a named pipe that nobody reads until the rest of
// the job, a megabyte more than the channel holds, has been written.
TEST_F(PrinterTest, TransferEndingInAQueryByteDoesNotWaitForTheDecoder) {
    StartPrinter();
    ASSERT_TRUE(fs::create_directories(JobDir(1)));
    const std::string pipe = JobDir(1) + "/page-0001.png";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    zfix::StreamBuilder b;
    b.Text(zfix::JobHeader({}));
    zfix::PageSpec first;
    first.mode = 1;
    b.Page(first);
    // Page 2: a compressed page whose block holds a 0B byte well inside it.
    size_t split = 0;
    for (uint32_t seed = 1; seed < 200 && split == 0; ++seed) {
        zfix::PageSpec p;
        p.mode = 3;
        p.seed = seed;
        p.width = 256;
        p.height = 128;
        const Bytes block = zfix::PageBlock(p);
        for (size_t k = 40; k + 40 < block.size() && split == 0; ++k)
            if (block[k] == 0x0B && block[k + 1] != kQuery[1]) split = k + 1;
        if (split) {
            split += b.bytes.size();
            b.Page(p);
        }
    }
    ASSERT_GT(split, 0u) << "no page with a 0B byte inside";
    zfix::PageSpec big;  // uncompressed, 1 MiB
    big.mode = 0;
    big.width = 4096;
    big.height = 2048;
    big.seed = 7;
    b.Page(big);
    b.Text(zfix::JobTrailer("plan.docx", 3));
    b.Text(zfix::SpoolerJob(0));

    usb::HostChannel ch;
    ConnectUsb(ch);
    ASSERT_EQ(ch.Write(b.bytes.data(), split, 3000), split);
    const size_t rest = b.bytes.size() - split;
    EXPECT_EQ(ch.Write(b.bytes.data() + split, rest, 3000), rest) << "the printer stopped reading";

    // Let the decoder go on: read page 1's picture out of the pipe.
    std::string png;
    {
        const int fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) png.append(buf, static_cast<size_t>(n));
        ::close(fd);
    }
    ASSERT_TRUE(ch.EndOfJob());
    ASSERT_TRUE(WaitForFile(JobDir(1) + "/report.json", 20000));
    const std::string pj = Slurp(JobDir(1) + "/printer.json");
    EXPECT_EQ(JsonField(pj, "pages"), "3") << pj;
    EXPECT_EQ(JsonField(pj, "ok"), "true") << Slurp(JobDir(1) + "/report.json");
    EXPECT_EQ(JsonField(pj, "statusQueries"), "[]") << pj;
    EXPECT_EQ(zt::ReadFile(JobDir(1) + "/stream.bin"), b.Str());
    const std::string copy = root.Path("page-0001.png");
    zt::WriteFile(copy, png);
    const std::string pages[] = {copy, JobDir(1) + "/page-0002.png", JobDir(1) + "/page-0003.png"};
    for (size_t i = 0; i < 3; ++i) {
        uint32_t w = 0, h = 0;
        auto bits = ReadPngBits(pages[i], &w, &h);
        ASSERT_TRUE(bits) << pages[i];
        EXPECT_EQ(*bits, b.images[i]) << "page " << i + 1;
    }
    EXPECT_EQ(printer.Stop(), 0);
}

TEST_F(PrinterTest, ShutdownOnSignalFinishesTheOpenJob) {
    StartPrinter();
    TestJob job(2);
    const std::vector<Bytes> units = job.Units();
    usb::HostChannel ch;
    ConnectUsb(ch);
    ASSERT_EQ(ch.Write(units[0].data(), units[0].size(), 1000), units[0].size());
    ASSERT_EQ(ch.Write(units[1].data(), units[1].size(), 1000), units[1].size());
    ASSERT_GE(Query(ch).size(), 6u);  // everything before it was taken
    EXPECT_EQ(printer.Stop(), 0);
    ASSERT_TRUE(fs::exists(JobDir(1) + "/report.json"));
    const std::string pj = Slurp(JobDir(1) + "/printer.json");
    EXPECT_EQ(JsonField(pj, "end"), "shutdown");
    EXPECT_EQ(JsonField(pj, "pages"), "1");
    EXPECT_FALSE(fs::exists(root.Path(".usb/USB001.sock")));
}

// ---- The channel itself, without the printer --------------------------------

TEST(UsbChannel, ConnectWithoutPrinterTimesOutAndStaleSocketIsReplaced) {
    zt::TempRoot root;
    zt::FakeClockScope fake;
    usb::HostChannel ch;
    EXPECT_FALSE(ch.Connect("USB007", 500));
    EXPECT_FALSE(ch.Connect("../x", 10));
    EXPECT_EQ(usb::SocketPath("USB007"), root.Dir() + "/.usb/USB007.sock");
    EXPECT_EQ(usb::SocketPath("US/B"), "");

    usb::DeviceListener a;
    std::string e;
    ASSERT_TRUE(a.Listen("USB007", &e)) << e;
    ASSERT_TRUE(ch.Connect("USB007", 500));
    usb::Connection dev = a.Accept(500);
    ASSERT_TRUE(dev.IsOpen());
    usb::DeviceListener b;
    EXPECT_FALSE(b.Listen("USB007", &e));  // a live printer keeps its port
    EXPECT_TRUE(a.Accept(500).IsOpen());   // (the probe that found it live)
    // Frames arrive whole and in order; a read returns one transfer at most.
    const uint8_t job[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(ch.Write(job, sizeof job, 500), sizeof job);
    usb::Frame f;
    ASSERT_EQ(dev.ReadFrame(&f, 500), usb::ReadResult::Frame);
    EXPECT_EQ(f.type, usb::kData);
    EXPECT_EQ(f.data, Bytes(job, job + 5));
    const uint8_t r1[] = {9, 9, 9}, r2[] = {7};
    ASSERT_TRUE(usb::SendReadData(dev, r1, 3));
    ASSERT_TRUE(usb::SendReadData(dev, r2, 1));
    uint8_t buf[8];
    EXPECT_EQ(ch.Read(buf, 2, 500), 2u);
    EXPECT_EQ(ch.Read(buf, 8, 500), 1u);  // the rest of the first transfer
    EXPECT_EQ(buf[0], 9);
    EXPECT_EQ(ch.Read(buf, 8, 500), 1u);
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(ch.Read(buf, 8, 500), 0u);
    // A vendor reply with another id (a late one) is not taken for this GET.
    const uint8_t q[] = {'a'};
    ASSERT_TRUE(usb::SendVendorReply(dev, 999, r1, 3));
    bool replied = true;
    EXPECT_EQ(ch.VendorGet(5, q, 1, buf, sizeof buf, 300, &replied), 0u);
    EXPECT_FALSE(replied);
    // A frame of an unknown type ends the connection on the reading side.
    const uint8_t junk[] = {0x7F, 0, 0, 0, 0};
    ASSERT_EQ(::send(dev.Fd(), junk, sizeof junk, MSG_NOSIGNAL), 5);
    EXPECT_EQ(ch.Read(buf, 8, 300), 0u);
    EXPECT_FALSE(ch.IsOpen());
    dev.Close();
    a.Close();
    EXPECT_FALSE(fs::exists(root.Dir() + "/.usb/USB007.sock"));
    // A socket file left by a printer that died is taken over.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, (root.Dir() + "/.usb/USB008.sock").c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);  // bound, never listened, closed: a stale file
        usb::DeviceListener again;
        EXPECT_TRUE(again.Listen("USB008", &e)) << e;
        EXPECT_TRUE(ch.Connect("USB008", 500));
    }
}

}  // namespace
