// Printer trouble seen through the whole chain, each program its own
// process: a real PDF printed with the command-line tool to the simulated
// printer over simulated USB (and raw TCP for the reset) while the printer
// plays a scenario. A paper jam, mid-job or from before the job, holds the
// job and reaches the shared settings file until the jam is cleared; a
// paper mismatch waits for the user's Continue (written as the status
// monitor writes it), or gives way after its 30 seconds; a job
// cancelled from another process while a page is under way ends with the
// cancel sequence; a printer that resets the connection inside a page fails
// the job with the port's error instead of hanging; a printer that stops
// answering status queries lets the job go on while the status on show
// stays.
#include "e2e_proc.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::Json;

const char kPdf[] = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";
const char kName[] = "E2E Scenario";

std::string Status() { return e2e::SettingsValue(u"Printer Information", u"Status"); }
std::string Message() { return e2e::SettingsValue(u"Printer Information", u"Message"); }

std::vector<std::string> Kinds(const Json& report) { return e2e::UnitKinds(report); }

int Count(const std::vector<std::string>& v, const std::string& what) {
    return static_cast<int>(std::count(v.begin(), v.end(), what));
}

// A machine root with the simulated printer on USB001 playing `scenario`
// and the printer kName on that port.
struct Rig {
    // On raw TCP the printer listens on port 9101 (where the render library
    // puts a raw port) of a loopback address of its own.
    bool Start(const std::string& scenario, bool tcp = false) {
        if (!fs::exists(kPdf)) return false;
        const std::string file = root.Dir() + "/scenario.ini";
        std::ofstream(file) << scenario;
        const std::string address = e2e::LoopbackAddress();
        const std::string port = tcp ? "IP_" + address : "USB001";
        if (!printer.Start(root.Dir(), {tcp ? "--tcp" : "--usb", tcp ? address + ":9101" : port, "--scenario", file}))
            return false;
        const auto add = e2e::Zep7k1({"printer", "add", kName, "--port", port});
        return add.code == 0;
    }
    // `zep7k1 print` of the first `pages` pages, in the background.
    bool Print(int pages, const std::vector<std::string>& env = {}) {
        // On Letter, whatever the machine's default paper: the scenarios'
        // trays are filled against it.
        return job.Start({e2e::ExeDir() + "/zep7k1", "print", "--printer", kName, "--twin-colour", "off", "--paper",
                          "Letter", "--pages", "1-" + std::to_string(pages), kPdf},
                         env);
    }
    // Whether the printer has decoded page n of job 1.
    bool HasPage(int n) const {
        char name[32];
        std::snprintf(name, sizeof name, "/page-%04d.png", n);
        return fs::exists(printer.JobDir(1) + name);
    }
    Json Report() const { return e2e::ReadJson(printer.JobDir(1) + "/report.json"); }
    Json Record() const { return e2e::ReadJson(printer.JobDir(1) + "/printer.json"); }
    std::string Why() const { return "\nprint: " + job.Out() + job.Err() + "\nprinter: " + printer.Log(); }

    zt::TempRoot root;
    e2e::Printer printer;
    e2e::Child job;
};

#define START_RIG(rig, scenario)                                                               \
    if (!fs::exists(kPdf)) GTEST_SKIP() << "Debian's shared-mime-info documentation is missing"; \
    ASSERT_TRUE((rig).Start(scenario)) << (rig).printer.Log()

}  // namespace

// The printer jams after the first page: it stops reading at the end of
// page 1 (so the query before page 2 waits) until the jam is set, which it
// then reports. Page 2 is held, the status list reaches the settings file,
// and clearing the jam at the printer lets the job go on to the end.
TEST(E2EScenarios, PaperJamMidJobHoldsTheJobUntilCleared) {
    Rig rig;
    START_RIG(rig, "[faults]\nstall_page = 2\nstall_offset = 0\nstall_ms = 0\n");
    ASSERT_TRUE(rig.Print(3));
    ASSERT_TRUE(e2e::WaitFor([&] { return rig.printer.Log().find("fault: stall") != std::string::npos; }, 20000))
        << rig.Why();
    EXPECT_EQ(rig.printer.Control("set status.jam front"), "ok");
    ASSERT_TRUE(e2e::WaitFor([] { return Status() == "260|"; }, 20000)) << "status: " << Status() << rig.Why();
    EXPECT_EQ(Message(), "1027");
    EXPECT_EQ(e2e::SettingsValue(u"Job Information", u"LMRun"), "1");
    // Held: the printer keeps being asked, page 2 doesn't come.
    const std::string before = rig.printer.Control("stats");
    ASSERT_TRUE(e2e::WaitFor([&] { return rig.printer.Control("stats") != before; }, 10000)) << before;
    EXPECT_TRUE(rig.HasPage(1));
    EXPECT_FALSE(rig.HasPage(2));
    EXPECT_TRUE(rig.job.Running());

    EXPECT_EQ(rig.printer.Control("set status.jam none"), "ok");
    ASSERT_EQ(rig.job.Wait(30000), 0) << rig.Why();
    ASSERT_TRUE(rig.printer.WaitForJob(1, 10000));
    const Json rep = rig.Report();
    EXPECT_TRUE(rep.at("ok").get<bool>());
    EXPECT_EQ(rep.at("pages").get<int64_t>(), 3);
    const auto kinds = Kinds(rep);
    EXPECT_EQ(Count(kinds, "cancel"), 0);
    EXPECT_EQ(Count(kinds, "job-trailer"), 1);
    // The queries while held all came after page 1, before page 2.
    const Json rec = rig.Record();
    const Json& q = rec.at("statusQueries");
    ASSERT_GE(q.size(), 6u);  // header, page 1, page 2 at least twice, page 3, trailer
    int beforePage2 = 0;
    for (const Json& one : q) beforePage2 += one.at("units").get<int64_t>() == 2;
    EXPECT_GE(beforePage2, 2);
    // The job's end clears what is shown.
    EXPECT_EQ(Status(), "");
    EXPECT_EQ(Message(), "1026");
}

// A jam at the printer before the job: the job header goes (a jam doesn't
// matter before the first page), the first page is held.
TEST(E2EScenarios, PaperJamBeforeTheJobHoldsTheFirstPage) {
    Rig rig;
    START_RIG(rig, "[status]\njam = rear\n");
    ASSERT_TRUE(rig.Print(1));
    ASSERT_TRUE(e2e::WaitFor([] { return Status() == "261|"; }, 20000)) << "status: " << Status() << rig.Why();
    EXPECT_FALSE(rig.HasPage(1));
    EXPECT_EQ(rig.printer.Control("set status.jam none"), "ok");
    ASSERT_EQ(rig.job.Wait(30000), 0) << rig.Why();
    ASSERT_TRUE(rig.printer.WaitForJob(1, 10000));
    const Json rec = rig.Record();
    // The first query (before the header) was answered with the jam too.
    ASSERT_GE(rec.at("statusQueries").size(), 3u);
    EXPECT_EQ(rec.at("statusQueries").at(0).at("units").get<int64_t>(), 0);
    EXPECT_EQ(rec.at("statusQueries").at(1).at("units").get<int64_t>(), 1);
    EXPECT_EQ(rig.Report().at("pages").get<int64_t>(), 1);
}

// The main tray (tray code 14 of the page header) holds other paper than
// the job's: the job waits with code 35 shown until the user continues; the
// monitor takes the Continue and resets it.
TEST(E2EScenarios, PaperMismatchWaitsForContinue) {
    Rig rig;
    START_RIG(rig, "[status]\ntrays = 15\n[tray14]\npaper = 2\nquantity = 100\n");
    ASSERT_TRUE(rig.Print(2));
    ASSERT_TRUE(e2e::WaitFor([] { return Status() == "35|"; }, 20000)) << "status: " << Status() << rig.Why();
    EXPECT_EQ(Message(), "1027");
    EXPECT_FALSE(rig.HasPage(1));
    // The user presses Continue in the status window.
    ASSERT_TRUE(e2e::SetSettingsValue(u"Printer Information", u"ContinuePrint", u"1"));
    ASSERT_EQ(rig.job.Wait(30000), 0) << rig.Why();
    EXPECT_EQ(e2e::SettingsValue(u"Printer Information", u"ContinuePrint"), "0") << "the Continue was not taken";
    ASSERT_TRUE(rig.printer.WaitForJob(1, 10000));
    const Json rep = rig.Report();
    EXPECT_TRUE(rep.at("ok").get<bool>());
    EXPECT_EQ(rep.at("pages").get<int64_t>(), 2);
    EXPECT_EQ(Count(Kinds(rep), "cancel"), 0);
    EXPECT_EQ(Status(), "");
}

// Without Continue the mismatch is shown for 30 seconds of the monitor's
// clock, then the page goes. The printing process runs its clock 5 times
// faster, so that this takes about 6 seconds. (Much faster clocks squeeze
// the port's bounded waits below what a busy printer needs.)
TEST(E2EScenarios, PaperMismatchGivesWayAfterThirtySeconds) {
    Rig rig;
    START_RIG(rig, "[status]\ntrays = 15\n[tray14]\npaper = 2\nquantity = 100\n");
    ASSERT_TRUE(rig.Print(1, {"ZEP7K1_CLOCK_SCALE=5"}));
    bool shown = false;
    e2e::WaitFor(
        [&] {
            shown = shown || Status() == "35|";
            return shown || !rig.job.Running();
        },
        20000);
    EXPECT_TRUE(shown) << rig.Why();
    ASSERT_EQ(rig.job.Wait(30000), 0) << rig.Why();
    EXPECT_EQ(e2e::SettingsValue(u"Printer Information", u"ContinuePrint"), "0");
    ASSERT_TRUE(rig.printer.WaitForJob(1, 10000));
    const Json rep = rig.Report();
    EXPECT_TRUE(rep.at("ok").get<bool>());
    EXPECT_EQ(rep.at("pages").get<int64_t>(), 1);
}

// The printer stops reading inside the second page (and answers nothing);
// meanwhile another process cancels the job. The monitor sends no further
// unit, ends the job with the cancel sequence, and everything ends.
TEST(E2EScenarios, CancelFromAnotherProcessMidPage) {
    Rig rig;
    START_RIG(rig, "[faults]\nstall_page = 2\nstall_offset = 4000\nstall_ms = 0\n");
    ASSERT_TRUE(rig.Print(3));
    ASSERT_TRUE(e2e::WaitFor([&] { return rig.printer.Log().find("fault: stall") != std::string::npos; }, 20000))
        << rig.Why();
    const auto cancel = e2e::Zep7k1({"cancel", kName, "1"});
    EXPECT_EQ(cancel.code, 0) << cancel.out << cancel.err;
    // The printer reads again once its scenario changes.
    EXPECT_EQ(rig.printer.Control("set faults.stall_page 0"), "ok");
    const int code = rig.job.Wait(30000);
    EXPECT_NE(code, -2) << "the print did not end" << rig.Why();
    ASSERT_TRUE(rig.printer.WaitForJob(1, 10000)) << rig.Why();
    const Json rep = rig.Report();
    const auto kinds = Kinds(rep);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "cancel") << rig.Why();
    EXPECT_EQ(Count(kinds, "cancel"), 1);
    EXPECT_EQ(Count(kinds, "job-trailer"), 0);
    EXPECT_LT(Count(kinds, "page"), 3);
    EXPECT_GE(Count(kinds, "page"), 1);
    EXPECT_EQ(e2e::SettingsValue(u"Job Information", u"LMRun"), "0");
    EXPECT_EQ(e2e::SettingsValue(u"Job Information", u"JobCancel"), "0");
    // The job is gone from the queue.
    const auto jobs = e2e::Zep7k1({"jobs", kName});
    EXPECT_EQ(jobs.out.find("shared-mime-info"), std::string::npos) << jobs.out;
}

// The printer resets the connection inside the second page: the job fails
// with the port's error, the print ends, nothing hangs.
void ResetMidPage(bool tcp) {
    Rig rig;
    if (!fs::exists(kPdf)) GTEST_SKIP() << "Debian's shared-mime-info documentation is missing";
    ASSERT_TRUE(rig.Start("[faults]\nreset_page = 2\nreset_offset = 4000\n", tcp)) << rig.printer.Log();
    ASSERT_TRUE(rig.Print(3));
    const int code = rig.job.Wait(30000);
    ASSERT_NE(code, -2) << "the print hangs" << rig.Why();
    EXPECT_EQ(code, 1) << rig.Why();
    // The reset fails the port's write, or, when the whole job was already
    // in the connection's buffers, the end of the document.
    const std::string err = rig.job.Err();
    EXPECT_NE(err.find("failed"), std::string::npos) << err;
    EXPECT_TRUE(err.find("was lost (error ") != std::string::npos ||
                err.find("broke off the connection (error ") != std::string::npos ||
                err.find("did not confirm the end of the job (error ") != std::string::npos)
        << err;
    EXPECT_EQ(err.find("Port failed ("), std::string::npos) << "a bare error number: " << err;
    ASSERT_TRUE(rig.printer.WaitForJob(1, 10000));
    EXPECT_EQ(rig.Record().at("end").get<std::string>(), "reset-fault");
    EXPECT_LT(rig.Report().at("pages").get<int64_t>(), 3);
    EXPECT_EQ(e2e::SettingsValue(u"Job Information", u"LMRun"), "0");
}

TEST(E2EScenarios, ConnectionResetMidPageFailsTheJobOnUsb) { ResetMidPage(false); }

TEST(E2EScenarios, ConnectionResetMidPageFailsTheJobOnTcp) { ResetMidPage(true); }

// A jam is on show, then the printer stops answering status queries and
// the jam goes: the job goes on (no answer counts as ready) while the jam
// stays on show, since no reply said otherwise.
TEST(E2EScenarios, SilentPrinterLetsTheJobGoOnAndTheStatusStays) {
    Rig rig;
    START_RIG(rig, "[status]\njam = front\n");
    // The printing process runs its clock 4 times faster: the unanswered
    // queries' time-outs pass in a quarter (each unit still waits for
    // three of them, over a second for the two units after the first page).
    ASSERT_TRUE(rig.Print(2, {"ZEP7K1_CLOCK_SCALE=4"}));
    ASSERT_TRUE(e2e::WaitFor([] { return Status() == "260|"; }, 20000)) << rig.Why();
    EXPECT_EQ(rig.printer.Control("set faults.reply none"), "ok");
    EXPECT_EQ(rig.printer.Control("set status.jam none"), "ok");
    // Each later unit waits for three unanswered queries, so the job is
    // still under way when the first page is in.
    ASSERT_TRUE(e2e::WaitFor([&] { return rig.HasPage(1); }, 20000)) << rig.Why();
    EXPECT_EQ(Status(), "260|") << "the status on show went without a reply";
    EXPECT_EQ(Message(), "1027");
    ASSERT_EQ(rig.job.Wait(30000), 0) << rig.Why();
    ASSERT_TRUE(rig.printer.WaitForJob(1, 10000));
    const Json rep = rig.Report();
    EXPECT_TRUE(rep.at("ok").get<bool>());
    EXPECT_EQ(rep.at("pages").get<int64_t>(), 2);
    // The end of the job clears it.
    EXPECT_EQ(Status(), "");
    EXPECT_EQ(Message(), "1026");
}
