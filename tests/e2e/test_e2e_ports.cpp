// A real PDF printed with the command-line tool, each step its own process,
// through the render library, the spooler, the language monitor and the
// port monitor to the simulated printer, once over the simulated USB channel
// and once over raw TCP on the loopback address. What the printer received
// must be the spooler job's stream unit for unit, every page in order with a
// correct checksum, with a status query in front of every unit on USB and
// none on TCP, the queued-jobs line counting the job waiting behind, and no
// cancel sequence.
#include "e2e_proc.h"
#include "testroot.h"

#include "win32/spooler.h"
#include "win32/strings.h"
#include "zplat/usbsim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::Json;

const char kPdf[] = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";
const char16_t kPrinter[] = u"E2E Ports";
constexpr int kPages = 3;

std::vector<uint8_t> Bytes(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

// The printer keeps printed jobs, so that the job's stream stays in the spool
// folder to compare with.
void KeepPrintedJobs(const std::u16string& name) {
    std::u16string n = name;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE h = nullptr;
    ASSERT_TRUE(OpenPrinterW(n.data(), &h, &defaults));
    DWORD needed = 0;
    GetPrinterW(h, 2, nullptr, 0, &needed);
    std::vector<uint64_t> buf(needed / 8 + 1);
    ASSERT_TRUE(GetPrinterW(h, 2, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed));
    auto* pi = reinterpret_cast<PRINTER_INFO_2W*>(buf.data());
    pi->Attributes |= PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS;
    EXPECT_TRUE(SetPrinterW(h, 2, reinterpret_cast<LPBYTE>(pi), 0));
    ClosePrinter(h);
}

// A paused job of a few bytes that stays in the queue behind the printed one.
DWORD QueuePausedJob(const std::u16string& name) {
    std::u16string n = name;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE h = nullptr;
    if (!OpenPrinterW(n.data(), &h, &defaults)) return 0;
    std::u16string doc = u"waiting";
    DOC_INFO_1W di{doc.data(), nullptr, nullptr};
    const DWORD id = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&di));
    if (id) {
        SetJobW(h, id, 0, nullptr, JOB_CONTROL_PAUSE);
        char bytes[] = "held";
        DWORD w = 0;
        WritePrinter(h, bytes, 4, &w);
        EndDocPrinter(h);
    }
    ClosePrinter(h);
    return id;
}

void DeleteJob(const std::u16string& name, DWORD id) {
    std::u16string n = name;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE h = nullptr;
    if (!OpenPrinterW(n.data(), &h, &defaults)) return;
    SetJobW(h, id, 0, nullptr, JOB_CONTROL_DELETE);
    ClosePrinter(h);
}

// The spooler's stream file of a job, found under the machine root.
std::string SpoolFile(const std::string& root, DWORD jobId) {
    char name[32];
    std::snprintf(name, sizeof name, "%05u.SPL", static_cast<unsigned>(jobId));
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().filename() == name) return it->path().string();
    }
    return {};
}

// The job number in the tool's summary line "... job N on printer ...".
DWORD JobIdFrom(const std::string& printOutput) {
    const size_t at = printOutput.find(" on printer");
    if (at == std::string::npos) return 0;
    size_t from = at;
    while (from > 0 && printOutput[from - 1] >= '0' && printOutput[from - 1] <= '9') --from;
    if (from == at || from < 4 || printOutput.compare(from - 4, 4, "job ") != 0) return 0;
    return static_cast<DWORD>(std::stoul(printOutput.substr(from, at - from)));
}

enum class Transport { Usb, Tcp };

void PrintAndCheck(Transport transport) {
    if (!fs::exists(kPdf)) GTEST_SKIP() << "Debian's shared-mime-info documentation is not installed";
    zt::TempRoot root;
    // The printer has feature 5: pages carry their checksum.
    ASSERT_TRUE(e2e::SetSettingsValue(u"Printer Capability", u"FEATURE", u"5|"));

    e2e::Printer printer;
    const bool usb = transport == Transport::Usb;
    std::string port = "USB001";
    if (usb) {
        ASSERT_TRUE(printer.Start(root.Dir(), {"--usb", port}));
    } else {
        // The render library sets a raw TCP port to number 9101 when a job
        // starts, so the printer listens there, on a loopback address of its
        // own so that runs side by side don't meet.
        const std::string address = e2e::LoopbackAddress();
        port = "IP_" + address;
        ASSERT_TRUE(printer.Start(root.Dir(), {"--tcp", address + ":9101"})) << printer.Log();
    }
    const std::string name = Utf16ToUtf8(kPrinter);
    auto add = e2e::Zep7k1({"printer", "add", name, "--port", port});
    ASSERT_EQ(add.code, 0) << add.out << add.err;
    KeepPrintedJobs(kPrinter);
    const DWORD waiting = QueuePausedJob(kPrinter);
    ASSERT_NE(waiting, 0u);

    auto print = e2e::Zep7k1({"print", "--printer", name, "--twin-colour", "off", "--pages", "1-3", kPdf});
    ASSERT_EQ(print.code, 0) << print.out << print.err;
    const DWORD jobId = JobIdFrom(print.out);
    ASSERT_NE(jobId, 0u) << print.out;
    ASSERT_TRUE(printer.WaitForJob(1, 20000)) << printer.Log();
    const std::string dir = printer.JobDir(1);

    // The printer's own record.
    const Json rec = e2e::ReadJson(dir + "/printer.json");
    ASSERT_TRUE(rec.is_object()) << e2e::Slurp(dir + "/printer.json");
    EXPECT_EQ(rec.at("transport").get<std::string>(), usb ? "usb" : "tcp");
    EXPECT_EQ(rec.at("end").get<std::string>(), usb ? "end-of-job" : "closed");
    EXPECT_TRUE(rec.at("ok").get<bool>());
    EXPECT_EQ(rec.at("errors").get<int64_t>(), 0);
    EXPECT_EQ(rec.at("faults").size(), 0u);

    // The decoder's report: every page, in order, decoded, checksum right.
    const Json rep = e2e::ReadJson(dir + "/report.json");
    ASSERT_TRUE(rep.is_object());
    EXPECT_TRUE(rep.at("ok").get<bool>());
    EXPECT_TRUE(rep.at("finished").get<bool>());
    EXPECT_EQ(rep.at("errors").size(), 0u);
    ASSERT_EQ(rep.at("jobs").size(), 1u);
    const Json& job = rep.at("jobs").at(0);
    EXPECT_EQ(job.at("end").get<std::string>(), "trailer");
    ASSERT_EQ(job.at("pages").size(), static_cast<size_t>(kPages));
    for (int i = 0; i < kPages; ++i) {
        const Json& p = job.at("pages").at(i);
        EXPECT_EQ(p.at("number").get<int64_t>(), i + 1);
        EXPECT_TRUE(p.at("complete").get<bool>()) << "page " << i + 1;
        EXPECT_TRUE(p.at("decoded").get<bool>()) << "page " << i + 1;
        EXPECT_TRUE(p.at("checksum_ok").get<bool>()) << "page " << i + 1 << ": the checksum is missing or wrong";
        EXPECT_EQ(p.at("black_dots").get<int64_t>(), p.at("black_dots_counted").get<int64_t>()) << "page " << i + 1;
        EXPECT_GT(p.at("black_dots").get<int64_t>(), 0) << "page " << i + 1 << " is blank";
        EXPECT_TRUE(fs::exists(dir + "/" + p.at("png").get<std::string>())) << "page " << i + 1;
    }
    EXPECT_EQ(job.at("trailer").at("total_pages").get<int64_t>(), kPages);

    // The units: header, the pages in order, trailer, the queued-jobs line;
    // no cancel and no end-of-job sequence.
    const Json& units = rep.at("units");
    std::vector<std::string> kinds;
    for (const Json& u : units) kinds.push_back(u.at("kind").get<std::string>());
    const std::vector<std::string> expected = {"job-header", "page", "page", "page", "job-trailer", "spooler-job"};
    ASSERT_EQ(kinds, expected);
    for (int i = 0; i < kPages; ++i) EXPECT_EQ(units.at(1 + i).at("page").get<int64_t>(), i + 1);
    // The job waiting behind this one.
    EXPECT_EQ(units.at(5).at("spooler_jobs").get<int64_t>(), 1);

    // What the printer received is the spooler's job stream, unit for unit,
    // followed by the queued-jobs line.
    const std::string spl = SpoolFile(root.Dir(), jobId);
    ASSERT_FALSE(spl.empty()) << "the kept job's stream is missing";
    const std::vector<uint8_t> sent = e2e::ReadBytes(spl);
    const std::vector<uint8_t> got = e2e::ReadBytes(dir + "/stream.bin");
    ASSERT_EQ(static_cast<uint64_t>(rep.at("driver_bytes").get<int64_t>()), sent.size());
    for (size_t i = 0; i + 1 < units.size(); ++i) {
        const uint64_t off = static_cast<uint64_t>(units.at(i).at("offset").get<int64_t>());
        const uint64_t len = static_cast<uint64_t>(units.at(i).at("length").get<int64_t>());
        ASSERT_LE(off + len, sent.size()) << kinds[i];
        ASSERT_LE(off + len, got.size()) << kinds[i];
        EXPECT_TRUE(std::equal(got.begin() + static_cast<long>(off), got.begin() + static_cast<long>(off + len),
                               sent.begin() + static_cast<long>(off)))
            << "unit " << i << " (" << kinds[i] << ") differs from the job stream";
    }
    const std::vector<uint8_t> tail(got.begin() + static_cast<long>(std::min(sent.size(), got.size())), got.end());
    EXPECT_EQ(tail, Bytes("\x1B%-12345X@PJL SET SPOOLERJOB = 001\r\n\x1B%-12345X"));
    EXPECT_EQ(got.size(), static_cast<size_t>(rec.at("bytes").get<int64_t>()));

    // Status queries: before every unit on USB (each after the units before
    // it were complete), none on TCP.
    const Json& queries = rec.at("statusQueries");
    if (usb) {
        ASSERT_EQ(queries.size(), static_cast<size_t>(kPages + 2));
        for (size_t i = 0; i < queries.size(); ++i) {
            EXPECT_EQ(queries.at(i).at("units").get<int64_t>(), static_cast<int64_t>(i)) << "query " << i;
            EXPECT_EQ(queries.at(i).at("offset").get<int64_t>(), units.at(i).at("offset").get<int64_t>()) << "query " << i;
        }
    } else {
        EXPECT_EQ(queries.size(), 0u);
    }

    // The shared settings show the job ended normally.
    EXPECT_EQ(e2e::SettingsValue(u"Job Information", u"LMRun"), "0");
    EXPECT_EQ(e2e::SettingsValue(u"Printer Information", u"Message"), "1026");
    EXPECT_EQ(e2e::SettingsValue(u"Printer Information", u"Status"), "");

    DeleteJob(kPrinter, waiting);
    EXPECT_EQ(printer.Stop(), 0);
}

}  // namespace

TEST(E2EPorts, PdfOverSimulatedUsb) { PrintAndCheck(Transport::Usb); }

TEST(E2EPorts, PdfOverRawTcp) { PrintAndCheck(Transport::Tcp); }

// A host that asks for the status and goes away before the (slow) reply
// has sent its job bytes all the same: the printer still takes and records
// every byte that came before the host went.
TEST(E2EPorts, HostGoneBeforeTheReplyKeepsItsJob) {
    zt::TempRoot root;
    const std::string scenario = root.Dir() + "/scenario.ini";
    std::ofstream(scenario) << "[faults]\nreply = slow\nreply_delay_ms = 300\n";
    e2e::Printer printer;
    ASSERT_TRUE(printer.Start(root.Dir(), {"--usb", "USB002", "--scenario", scenario}));
    zplat::usbsim::HostChannel host;
    ASSERT_TRUE(host.Connect("USB002", 5000));
    const uint8_t query[17] = {0x0B, 0x05, 0x31, 0x00, 0xBF, ' ', 'L', 'M', ' ', '0', '6', '/', '0', '8', '/', '1', '0'};
    ASSERT_TRUE(host.SendStatusQuery(query, sizeof query));
    const std::vector<uint8_t> job(20000, 0x55);
    ASSERT_EQ(host.Write(job.data(), job.size(), 5000), job.size());
    ASSERT_TRUE(host.EndOfJob());
    host.Close();
    ASSERT_TRUE(printer.WaitForJob(1, 10000)) << printer.Log();
    const Json rec = e2e::ReadJson(printer.JobDir(1) + "/printer.json");
    EXPECT_EQ(rec.at("bytes").get<int64_t>(), static_cast<int64_t>(job.size())) << printer.Log();
    EXPECT_EQ(rec.at("end").get<std::string>(), "end-of-job") << printer.Log();
    EXPECT_EQ(printer.Stop(), 0);
}
