// How a job ends, seen through the whole chain, each program its own
// process: `zep7k1 print` of a real PDF to the simulated printer (over
// simulated USB or raw TCP) while something cuts the job short. One table
// of cases, each checked on what the printer received (its report and its
// own record of the job) and on the spooler (the print's result, the queue
// afterwards):
//   - Ctrl-C during a stall cancels the job: the printer gets the cancel
//     sequence, and the next job prints only its own pages;
//   - a killed print process leaves a job that fails and is never sent again;
//     a cancel removes it, and the next job prints only its own pages;
//   - a reset inside the last page, and a stall in it, on USB and on TCP:
//     the job fails, it is never reported printed;
//   - a cancel while the printer holds the job (open cover) or answers its
//     status slowly, and the printer removed mid-job: the print says
//     "cancelled" and exits non-zero, the printer gets the cancel sequence;
//   - and, for contrast, slow status replies alone: the whole job, printed.
#include "e2e_proc.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::Json;

const char kPdf[] = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";
const char kName[] = "E2E Lifecycle";

std::vector<std::string> Kinds(const Json& report) { return e2e::UnitKinds(report); }

int Count(const std::vector<std::string>& v, const std::string& what) {
    return static_cast<int>(std::count(v.begin(), v.end(), what));
}

// A machine root with the simulated printer playing `scenario` on USB001 or
// on raw TCP (port 9101 of a loopback address of its own), and the printer
// kName on that port.
struct Rig {
    bool Start(const std::string& scenario, bool tcp) {
        const std::string file = root.Dir() + "/scenario.ini";
        std::ofstream(file) << scenario;
        const std::string address = e2e::LoopbackAddress();
        const std::string port = tcp ? "IP_" + address : "USB001";
        if (!printer.Start(root.Dir(), {tcp ? "--tcp" : "--usb", tcp ? address + ":9101" : port, "--scenario", file}))
            return false;
        return e2e::Zep7k1({"printer", "add", kName, "--port", port}).code == 0;
    }
    bool Print(e2e::Child& child, int pages, const std::vector<std::string>& env = {}) {
        return child.Start({e2e::ExeDir() + "/zep7k1", "print", "--printer", kName, "--twin-colour", "off", "--pages",
                            "1-" + std::to_string(pages), kPdf},
                           env);
    }
    bool HasPage(int job, int n) const {
        char name[32];
        std::snprintf(name, sizeof name, "/page-%04d.png", n);
        return fs::exists(printer.JobDir(job) + name);
    }
    bool Logged(const std::string& text) const { return printer.Log().find(text) != std::string::npos; }
    // The printer reads again (a stall ends when the scenario changes).
    void EndStall() { EXPECT_EQ(printer.Control("set faults.stall_page 0"), "ok"); }
    std::string Jobs() const { return e2e::Zep7k1({"jobs"}).out; }
    std::string Why() const { return "\nprint: " + job.Out() + job.Err() + "\nprinter: " + printer.Log(); }

    zt::TempRoot root;
    e2e::Printer printer;
    e2e::Child job;
};

// How the print ends.
enum class Exit { Printed, Interrupted, Failed, Killed };
// The job in the queue afterwards.
enum class Queue { Gone, Failed };

struct Case {
    const char* what;
    bool tcp;
    std::string scenario;
    int pages;
    std::vector<std::string> env;           // of the print
    std::function<bool(Rig&)> meanwhile;    // while the job is under way; false: it could not be done
    Exit exit;
    const char* says;                       // in the print's output
    const char* printerEnd;                 // the printer's end of job 1 ("" any)
    bool cancelSequence;                    // job 1 ends with the cancel sequence
    bool trailerMissing;                    // job 1 at the printer has no trailer
    Queue queue;
    bool nextJob;                           // then print a job of one page
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// A step of a case that did not happen fails the case (and the later ones
// still run).
bool Step(bool done, const char* what, const Rig& rig) {
    if (!done) ADD_FAILURE() << what << rig.Why();
    return done;
}

bool WaitForStall(Rig& rig) {
    return Step(e2e::WaitFor([&] { return rig.Logged("fault: stall"); }, 30000), "the printer did not stall", rig);
}

// Cancels job 1 from another process, as a user or the status monitor does.
void CancelJob() {
    const auto r = e2e::Zep7k1({"cancel", kName, "1"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
}

std::vector<std::string> kinds1(const Rig& rig) {
    if (!rig.printer.WaitForJob(1, 60000)) return {};
    return Kinds(e2e::ReadJson(rig.printer.JobDir(1) + "/report.json"));
}

void RunCase(const Case& c) {
    Rig rig;
    ASSERT_TRUE(rig.Start(c.scenario, c.tcp)) << rig.printer.Log();
    ASSERT_TRUE(rig.Print(rig.job, c.pages, c.env));
    if (c.meanwhile && !c.meanwhile(rig)) return;
    const int code = rig.job.Wait(120000);
    ASSERT_NE(code, -2) << "the print did not end" << rig.Why();
    // A stalled printer reads again once the print is over.
    if (c.scenario.find("stall_page") != std::string::npos) rig.EndStall();

    // The print's word.
    const std::string said = rig.job.Out() + rig.job.Err();
    switch (c.exit) {
        case Exit::Interrupted: EXPECT_EQ(code, 128 + SIGINT) << rig.Why(); break;
        case Exit::Failed: EXPECT_EQ(code, 1) << rig.Why(); break;
        case Exit::Killed: EXPECT_EQ(code, -1) << rig.Why(); break;
        case Exit::Printed: EXPECT_EQ(code, 0) << rig.Why(); break;
    }
    EXPECT_NE(said.find(c.says), std::string::npos) << rig.Why();
    if (c.exit != Exit::Printed) {
        EXPECT_EQ(said.find("): printed"), std::string::npos) << rig.Why();
    } else {
        EXPECT_EQ(Count(kinds1(rig), "job-trailer"), 1) << rig.Why();
    }

    // What the printer received.
    ASSERT_TRUE(rig.printer.WaitForJob(1, 60000)) << rig.Why();
    const Json rep = e2e::ReadJson(rig.printer.JobDir(1) + "/report.json");
    const Json rec = e2e::ReadJson(rig.printer.JobDir(1) + "/printer.json");
    const auto kinds = Kinds(rep);
    if (c.printerEnd[0]) {
        EXPECT_EQ(rec.at("end").get<std::string>(), c.printerEnd) << rig.Why();
    }
    EXPECT_LE(Count(kinds, "page"), c.pages);
    if (c.trailerMissing) {
        EXPECT_EQ(Count(kinds, "job-trailer"), 0) << rig.Why();
        EXPECT_FALSE(rig.HasPage(1, c.pages)) << "the last page came whole";
    }
    EXPECT_EQ(Count(kinds, "cancel"), c.cancelSequence ? 1 : 0) << rig.Why();
    if (c.cancelSequence) {
        ASSERT_FALSE(kinds.empty());
        EXPECT_EQ(kinds.back(), "cancel") << rig.Why();
    }

    // The spooler (a killed print leaves its monitor's values behind).
    if (c.exit != Exit::Killed) {
        EXPECT_EQ(e2e::SettingsValue(u"Job Information", u"LMRun"), "0");
    }
    const std::string jobs = rig.Jobs();
    if (c.queue == Queue::Gone) {
        EXPECT_EQ(jobs, "no jobs\n");
    } else {
        EXPECT_NE(jobs.find("error"), std::string::npos) << jobs;
        EXPECT_EQ(jobs.find("printing"), std::string::npos) << jobs;
        EXPECT_EQ(jobs.find("printed"), std::string::npos) << jobs;
    }
    if (!c.nextJob) return;

    // The next job: only its own page goes out, the job left behind never
    // again; a cancel removes the failed job at once.
    e2e::Child next;
    ASSERT_TRUE(rig.Print(next, 1));
    ASSERT_EQ(next.Wait(60000), 0) << next.Out() << next.Err() << rig.Why();
    EXPECT_NE(next.Out().find("): printed"), std::string::npos) << next.Out();
    ASSERT_TRUE(rig.printer.WaitForJob(2, 30000)) << rig.Why();
    const Json rep2 = e2e::ReadJson(rig.printer.JobDir(2) + "/report.json");
    EXPECT_TRUE(rep2.at("ok").get<bool>());
    EXPECT_EQ(rep2.at("pages").get<int64_t>(), 1);
    EXPECT_EQ(Count(Kinds(rep2), "job-trailer"), 1);
    EXPECT_FALSE(fs::exists(rig.printer.JobDir(3))) << "a job went out again" << rig.Why();
    if (c.queue == Queue::Failed) {
        const auto cancel = e2e::Zep7k1({"cancel", kName, "1"});
        EXPECT_EQ(cancel.code, 0) << cancel.out << cancel.err;
    }
    EXPECT_EQ(rig.Jobs(), "no jobs\n");
    EXPECT_FALSE(fs::exists(rig.printer.JobDir(3))) << "a job went out again" << rig.Why();
}

}  // namespace

// The table of cases; each runs as a test of its own, so that their waits
// for the printer overlap.
const std::vector<Case>& Cases() {
    const std::string stallInPage2 = "[faults]\nstall_page = 2\nstall_offset = 4000\nstall_ms = 0\n";
    const std::string stallInLastPage = "[faults]\nstall_page = 3\nstall_offset = 100\nstall_ms = 0\n";
    const std::string resetInLastPage = "[faults]\nreset_page = 3\nreset_offset = 100\n";
    // The printing process runs its clock 12 times faster, so that the port's
    // time-outs for a stalled printer (a minute) pass in a few seconds.
    const std::vector<std::string> fastClock{"ZEP7K1_CLOCK_SCALE=12"};
    // Slow status replies: each comes 3 times the port's read time-out late,
    // on a clock 5 times faster than the printer's (the reply delay is the
    // printer's own real time), so the same few queries take a fifth.
    const std::vector<std::string> slowClock{"ZEP7K1_CLOCK_SCALE=5"};
    const std::string slowReplies = "[faults]\nreply = slow\nreply_delay_ms = 300\n";
    static const std::vector<Case> cases = {
        {"Ctrl-C during a stall, then a new job", false, stallInPage2, 3, {},
         [](Rig& rig) {
             if (!WaitForStall(rig) || !Step(::kill(rig.job.Pid(), SIGINT) == 0, "no SIGINT", rig)) return false;
             const bool cancelling = Step(
                 e2e::WaitFor([&] { return rig.job.Err().find("cancelling job 1") != std::string::npos; }, 10000),
                 "Ctrl-C did not cancel the job", rig);
             rig.EndStall();
             return cancelling;
         },
         Exit::Interrupted, "job 1 cancelled (interrupted)", "", true, true, Queue::Gone, true},
        {"print process killed during a stall, then a new job", false, stallInPage2, 3, {},
         [](Rig& rig) {
             if (!WaitForStall(rig) || !Step(::kill(rig.job.Pid(), SIGKILL) == 0, "no SIGKILL", rig)) return false;
             rig.job.Wait(10000);
             rig.EndStall();
             return true;
         },
         Exit::Killed, "", "closed", false, true, Queue::Failed, true},
        {"reset inside the last page, USB", false, resetInLastPage, 3, {}, nullptr, Exit::Failed, "failed",
         "reset-fault", false, true, Queue::Failed, false},
        {"reset inside the last page, TCP", true, resetInLastPage, 3, {}, nullptr, Exit::Failed, "failed",
         "reset-fault", false, true, Queue::Failed, false},
        {"stall inside the last page, USB", false, stallInLastPage, 3, fastClock, nullptr, Exit::Failed, "failed", "",
         false, false, Queue::Failed, false},
        {"stall inside the last page, TCP", true, stallInLastPage, 3, fastClock, nullptr, Exit::Failed, "failed", "",
         false, false, Queue::Failed, false},
        {"cancel while the cover is open", false, "[status]\ncover = front\n", 2, {},
         [](Rig& rig) {
             if (!Step(e2e::WaitFor([] { return e2e::SettingsValue(u"Printer Information", u"Message") == "1027"; },
                                    30000),
                       "the open cover was not shown", rig))
                 return false;
             CancelJob();
             return true;
         },
         Exit::Failed, "job 1 cancelled", "", true, true, Queue::Gone, false},
        {"slow status replies: the whole job, printed", false, slowReplies, 2, slowClock, nullptr, Exit::Printed, "): printed", "end-of-job", false, false, Queue::Gone, false},
        {"cancel during slow status replies", false, slowReplies, 5, slowClock,
         [](Rig& rig) {
             if (!Step(e2e::WaitFor([&] { return rig.HasPage(1, 1); }, 60000), "page 1 did not come", rig))
                 return false;
             CancelJob();
             return true;
         },
         Exit::Failed, "job 1 cancelled", "", true, true, Queue::Gone, false},
        {"printer removed mid-job", false, stallInPage2, 3, {},
         [](Rig& rig) {
             if (!WaitForStall(rig)) return false;
             const auto r = e2e::Zep7k1({"printer", "remove", kName});
             EXPECT_EQ(r.code, 0) << r.out << r.err;
             rig.EndStall();
             return true;
         },
         Exit::Failed, "job 1 cancelled (the printer was removed)", "", true, true, Queue::Gone, false},
    };
    return cases;
}

// The case's name as a test name: its letters and digits.
std::string CaseName(const testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    return name;
}

class JobsCutShort : public testing::TestWithParam<Case> {};

TEST_P(JobsCutShort, EndAsWhatBecameOfThem) {
    if (!fs::exists(kPdf)) GTEST_SKIP() << "Debian's shared-mime-info documentation is missing";
    SCOPED_TRACE(GetParam().what);
    RunCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(E2ELifecycle, JobsCutShort, testing::ValuesIn(Cases()), CaseName);
