// The status monitor with the whole chain, each program its own process:
// `zep7k1 print` (render library and language monitor), the simulated
// printer over simulated USB playing a paper jam, and the resident status
// monitor's terminal view in a tmux session, read back with capture-pane
// and answered with send-keys. Clearing the jam at the printer lets every
// page print once; Delete in the view cancels the job and the printer gets
// the cancel sequence. The pre-heat job and the redirect of a stored print
// file reach the simulated printer too.
#include "common/misc.h"
#include "common/records.h"
#include "e2e_proc.h"
#include "testroot.h"
#include "win32/files.h"
#include "win32/profile.h"
#include "win32/spooler.h"
#include "zplat/root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::Json;

const char kPdf[] = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";
const char kName[] = "E2E Status";

int Count(const std::vector<std::string>& v, const std::string& what) {
    return static_cast<int>(std::count(v.begin(), v.end(), what));
}

// The printer status the spooler shows for a printer.
DWORD PrinterStatus(const char* name) {
    std::u16string n = Utf8ToUtf16(name);
    HANDLE h = nullptr;
    if (!OpenPrinterW(n.data(), &h, nullptr)) return ~DWORD{0};
    DWORD needed = 0;
    GetPrinterW(h, 2, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed ? needed : 1);
    DWORD status = ~DWORD{0};
    if (needed && GetPrinterW(h, 2, buf.data(), needed, &needed))
        status = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data())->Status;
    ClosePrinter(h);
    return status;
}

// The tmux program, found on the path ("" when there is none).
std::string TmuxProgram() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/tmux";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// A tmux server of this test alone, with one session running a command.
struct Tmux {
    std::string socket;
    bool Start(const std::string& command) {
        socket = "zep7k1-sm-" + std::to_string(::getpid()) + "-" + std::to_string(++count_);
        return e2e::Run({TmuxProgram(), "-L", socket, "new-session", "-d", "-s", "sm", "-x", "100", "-y", "40", command},
                        {}, 10000)
                   .code == 0;
    }
    std::string Screen() { return e2e::Run({TmuxProgram(), "-L", socket, "capture-pane", "-p", "-t", "sm"}, {}, 10000).out; }
    bool Keys(const std::string& keys) {
        return e2e::Run({TmuxProgram(), "-L", socket, "send-keys", "-t", "sm", keys}, {}, 10000).code == 0;
    }
    bool Alive() { return e2e::Run({TmuxProgram(), "-L", socket, "has-session", "-t", "sm"}, {}, 10000).code == 0; }
    bool Shows(const std::string& text, int ms) {
        return e2e::WaitFor([&] { return Screen().find(text) != std::string::npos; }, ms);
    }
    ~Tmux() {
        if (!socket.empty()) e2e::Run({TmuxProgram(), "-L", socket, "kill-server"}, {}, 10000);
    }
    static inline int count_ = 0;
};

struct Rig {
    bool Start(const std::string& scenario) {
        const std::string file = root.Dir() + "/scenario.ini";
        std::ofstream(file) << scenario;
        if (!printer.Start(root.Dir(), {"--usb", "USB001", "--scenario", file})) return false;
        return e2e::Zep7k1({"printer", "add", kName, "--port", "USB001"}).code == 0;
    }
    bool StartMonitor() {
        const std::string cmd = "env ZEP7K1_ROOT='" + root.Dir() + "' '" + e2e::ExeDir() + "/Zep7k1sm' --tty";
        return tmux.Start(cmd) && tmux.Shows("watching the printer", 10000);
    }
    bool Print(int pages) {
        return job.Start({e2e::ExeDir() + "/zep7k1", "print", "--printer", kName, "--twin-colour", "off", "--pages",
                          "1-" + std::to_string(pages), kPdf});
    }
    bool HeldAtPage2() {
        return e2e::WaitFor([&] { return printer.Log().find("fault: stall") != std::string::npos; }, 20000);
    }
    std::string Why() {
        return "\nscreen:\n" + tmux.Screen() + "\nprint: " + job.Out() + job.Err() + "\nprinter: " + printer.Log();
    }
    zt::TempRoot root;
    e2e::Printer printer;
    e2e::Child job;
    Tmux tmux;
};

const char kJamAfterPage1[] = "[faults]\nstall_page = 2\nstall_offset = 0\nstall_ms = 0\n";

#define NEED_PDF()                                                                         \
    if (!fs::exists(kPdf)) GTEST_SKIP() << "Debian's shared-mime-info documentation is missing"; \
    if (TmuxProgram().empty()) GTEST_SKIP() << "tmux is missing"

TEST(E2EStatusMonitor, JamShowsInTheTerminalAndClearingItPrintsEveryPageOnce) {
    NEED_PDF();
    Rig rig;
    ASSERT_TRUE(rig.Start(kJamAfterPage1)) << rig.printer.Log();
    ASSERT_TRUE(rig.StartMonitor()) << rig.tmux.Screen();
    ASSERT_TRUE(rig.Print(3));
    ASSERT_TRUE(rig.HeldAtPage2()) << rig.Why();
    EXPECT_EQ(rig.printer.Control("set status.jam front"), "ok");
    ASSERT_TRUE(rig.tmux.Shows("Status Message: Paper jam.", 20000)) << rig.Why();
    EXPECT_EQ(rig.tmux.Screen().find("[c]"), std::string::npos) << "no Continue for a jam";
    EXPECT_TRUE(e2e::WaitFor([] { return PrinterStatus(kName) == PRINTER_STATUS_PAPER_JAM; }, 5000))
        << PrinterStatus(kName);
    EXPECT_TRUE(rig.job.Running());

    EXPECT_EQ(rig.printer.Control("set status.jam none"), "ok");
    ASSERT_EQ(rig.job.Wait(30000), 0) << rig.Why();
    ASSERT_TRUE(rig.printer.WaitForJob(1, 10000));
    const Json rep = e2e::ReadJson(rig.printer.JobDir(1) + "/report.json");
    EXPECT_TRUE(rep.at("ok").get<bool>());
    EXPECT_EQ(rep.at("pages").get<int64_t>(), 3);
    const auto kinds = e2e::UnitKinds(rep);
    EXPECT_EQ(Count(kinds, "page"), 3) << "every page once";
    EXPECT_EQ(Count(kinds, "cancel"), 0);
    // The job's end hides the status and clears the printer's.
    EXPECT_TRUE(rig.tmux.Shows("status cleared", 10000)) << rig.Why();
    EXPECT_TRUE(e2e::WaitFor([] { return PrinterStatus(kName) == 0; }, 5000)) << PrinterStatus(kName);
}

TEST(E2EStatusMonitor, DeleteInTheTerminalCancelsTheJob) {
    NEED_PDF();
    Rig rig;
    ASSERT_TRUE(rig.Start(kJamAfterPage1)) << rig.printer.Log();
    ASSERT_TRUE(rig.StartMonitor()) << rig.tmux.Screen();
    ASSERT_TRUE(rig.Print(3));
    ASSERT_TRUE(rig.HeldAtPage2()) << rig.Why();
    EXPECT_EQ(rig.printer.Control("set status.jam front"), "ok");
    ASSERT_TRUE(rig.tmux.Shows("[d] Delete", 20000)) << rig.Why();
    ASSERT_TRUE(rig.tmux.Keys("d"));
    ASSERT_TRUE(rig.tmux.Shows("Delete: cancelling the job", 10000)) << rig.Why();
    const int code = rig.job.Wait(30000);
    EXPECT_NE(code, -2) << "the print did not end" << rig.Why();
    ASSERT_TRUE(rig.printer.WaitForJob(1, 10000)) << rig.Why();
    const auto kinds = e2e::UnitKinds(e2e::ReadJson(rig.printer.JobDir(1) + "/report.json"));
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "cancel") << rig.Why();
    EXPECT_EQ(Count(kinds, "job-trailer"), 0);
    EXPECT_LT(Count(kinds, "page"), 3);
    EXPECT_EQ(e2e::SettingsValue(u"Job Information", u"LMRun"), "0");
    // The monitor quits on its key: its session ends with it.
    ASSERT_TRUE(rig.tmux.Keys("q"));
    EXPECT_TRUE(e2e::WaitFor([&] { return !rig.tmux.Alive(); }, 10000)) << rig.Why();
}

// The pre-heat word sends its job to a printer on a USB port: the printer
// gets the job, 512 zeros and the job again.
TEST(E2EStatusMonitor, PreHeatReachesThePrinter) {
    Rig rig;
    ASSERT_TRUE(rig.Start("")) << rig.printer.Log();
    const auto run = e2e::Run({e2e::ExeDir() + "/Zep7k1sm", "PREHEAT", kName}, {"ZEP7K1_DESPOOL=1"}, 30000);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    ASSERT_TRUE(rig.printer.WaitForJob(1, 20000)) << rig.printer.Log();
    const std::string job = "\x1B" "E" "\x1B%-12345X@PJL WAKEUP\r\n@PJL PREHEAT\r\n@PJL SET TIMEOUT=5\r\n"
                            "@PJL EOJ\r\n\x1B%-12345X";
    const std::string want = job + std::string(512, '\0') + job;
    EXPECT_TRUE(e2e::Slurp(rig.printer.JobDir(1) + "/stream.bin") == want) << rig.printer.Log();
    const Json rec = e2e::ReadJson(rig.printer.JobDir(1) + "/printer.json");
    EXPECT_EQ(rec.at("bytes").get<int64_t>(), 666);
}

// A print file stored by `zep7k1 print --out` is redirected to the printer
// of this driver and prints there; the file goes once the job was taken,
// and the job's name is recorded for the printer.
TEST(E2EStatusMonitor, RedirectedPrintFilePrints) {
    NEED_PDF();
    Rig rig;
    ASSERT_TRUE(rig.Start("")) << rig.printer.Log();
    WCHAR temp[MAX_PATH];
    ASSERT_TRUE(MISC_GetPathName(temp, MAX_PATH, MISC_REQ_TEMP_FOLDER));
    const std::u16string file = std::u16string(temp) + u"stored.prn";
    const std::string real = zplat::MapPath(file);
    const auto made = e2e::Zep7k1({"print", "--printer", kName, "--twin-colour", "off", "--pages", "1-2", "--out",
                                   real, kPdf});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    ASSERT_TRUE(fs::exists(real));
    const auto run = e2e::Run({e2e::ExeDir() + "/Zep7k1sm", "PRN", Utf16ToUtf8(file)}, {"ZEP7K1_DESPOOL=1"}, 60000);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    ASSERT_TRUE(rig.printer.WaitForJob(1, 30000)) << rig.printer.Log();
    const Json rep = e2e::ReadJson(rig.printer.JobDir(1) + "/report.json");
    EXPECT_TRUE(rep.at("ok").get<bool>()) << rig.printer.Log();
    EXPECT_EQ(rep.at("pages").get<int64_t>(), 2);
    EXPECT_FALSE(fs::exists(real));
    EXPECT_EQ(e2e::SettingsValue(u"Job Information", u"LastPrinterName"), kName);
    const std::string record = e2e::Slurp(zplat::MapPath(u"c:\\temp\\" + Utf8ToUtf16(kName) + u".txt"));
    EXPECT_NE(record.find("shared-mime-info-spec"), std::string::npos) << record;
}

}  // namespace
