// "zep7k1 caps" as a user runs it, each step its own process: the command
// loads the printer's interface library, which asks the simulated printer
// over the simulated USB channel (the device found through the USB printing
// class's device list) or over SNMP on a loopback address. What the printer
// reports must show next to the driver's offer, fresh or from the cache with
// its age; a printer that does not answer leaves the cache as it was and the
// command says so; --refresh within five seconds of the last query does not
// ask again.
#include "e2e_proc.h"
#include "testroot.h"

#include "win32/kernel.h"
#include "win32/strings.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// What the scenario's printer reports: A4 and Letter, plain and thick
// paper, one tray, feature 4.
const char kScenario[] =
    "[capability]\n"
    "paper = 2, 15\n"
    "media = 8, 17\n"
    "tray = 1\n"
    "feature = 4\n";

int FreeUdpPort(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The row of a table in the command's output that starts with `name`.
std::string Row(const std::string& out, const std::string& name) {
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind(name, 0) == 0) return line;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}
// The row's last column (the printer's answer).
std::string Reported(const std::string& out, const std::string& name) {
    const std::string row = Row(out, name);
    const size_t sp = row.find_last_of(' ');
    return sp == std::string::npos ? std::string() : row.substr(sp + 1);
}

// The scenario's report as the command shows it.
void ExpectScenarioReport(const std::string& out) {
    EXPECT_EQ(Reported(out, "A4 "), "yes") << out;
    EXPECT_EQ(Reported(out, "Letter "), "yes") << out;
    EXPECT_EQ(Reported(out, "A5 "), "no") << out;
    EXPECT_EQ(Reported(out, "Legal "), "no") << out;
    EXPECT_EQ(Reported(out, "Plain "), "yes") << out;
    EXPECT_EQ(Reported(out, "Thick "), "yes") << out;
    EXPECT_EQ(Reported(out, "Envelope "), "no") << out;
    EXPECT_TRUE(Contains(out, "trays reported: 1\n")) << out;
    EXPECT_TRUE(Contains(out, "features reported: 4\n")) << out;
}

// Capability queries the printer took: each is a vendor SET and a GET.
int Queries(e2e::Printer& printer) {
    const std::string stats = printer.Control("stats");
    const size_t at = stats.find("vendor=");
    return at == std::string::npos ? -1 : std::atoi(stats.c_str() + at + 7) / 2;
}

std::string Record(const char16_t* key) { return e2e::SettingsValue(u"Printer Capability", key); }

class E2ECaps : public ::testing::Test {
protected:
    void SetUp() override {
        scenario = root.Path("scenario.ini");
        zt::WriteFile(scenario, kScenario);
    }
    zt::TempRoot root;
    std::string scenario;
};

TEST_F(E2ECaps, OverUsbFreshThenFromTheCacheAndThrottled) {
    e2e::Printer printer;
    ASSERT_TRUE(printer.Start(root.Dir(), {"--usb", "USB001", "--scenario", scenario})) << printer.Log();
    ASSERT_EQ(e2e::Zep7k1({"printer", "add", "Desk", "--port", "USB001"}).code, 0);

    // No cache yet: the printer is asked.
    auto first = e2e::Zep7k1({"caps", "--printer", "Desk"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_TRUE(Contains(first.out, "report: asked the printer just now: it answered")) << first.out;
    ExpectScenarioReport(first.out);
    EXPECT_EQ(Queries(printer), 1) << printer.Log();
    EXPECT_EQ(Record(u"PAPER"), "2|  15|");  // read back without its leading blanks
    EXPECT_EQ(Record(u"Result"), "1");
    EXPECT_EQ(Record(u"Stored"), Record(u"Tickcount"));

    // Then the cache, with its age, and the printer is not asked.
    auto cached = e2e::Zep7k1({"caps", "--printer", "Desk"});
    ASSERT_EQ(cached.code, 0) << cached.err;
    EXPECT_TRUE(Contains(cached.out, "report: from the cache: the printer's report stored ")) << cached.out;
    EXPECT_TRUE(Contains(cached.out, " ago")) << cached.out;
    ExpectScenarioReport(cached.out);
    EXPECT_EQ(Queries(printer), 1);

    // --refresh within five seconds of that query: the driver does not ask again.
    auto throttled = e2e::Zep7k1({"caps", "--printer", "Desk", "--refresh"});
    ASSERT_EQ(throttled.code, 0) << throttled.err;
    EXPECT_TRUE(Contains(throttled.out, "not asked again: the driver asked the printer ")) << throttled.out;
    EXPECT_TRUE(Contains(throttled.out, "asks at most once in 5 s")) << throttled.out;
    EXPECT_EQ(Queries(printer), 1);

    // Once five seconds have passed (the last query's tick count moved back),
    // --refresh asks again and the printer's new report shows.
    const DWORD now = GetTickCount();
    ASSERT_TRUE(e2e::SetSettingsValue(u"Printer Capability", u"Tickcount",
                                      Utf8ToUtf16(std::to_string(now - 6000)).c_str()));
    ASSERT_EQ(printer.Control("set capability.paper 3"), "ok");
    auto again = e2e::Zep7k1({"caps", "--printer", "Desk", "--refresh"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(Contains(again.out, "report: asked the printer just now: it answered")) << again.out;
    EXPECT_EQ(Reported(again.out, "A5 "), "yes") << again.out;
    EXPECT_EQ(Reported(again.out, "A4 "), "no") << again.out;
    EXPECT_EQ(Queries(printer), 2);
}

TEST_F(E2ECaps, OverSnmpOnLoopback) {
    const std::string address = e2e::LoopbackAddress();
    const int port = FreeUdpPort(address);
    ASSERT_GT(port, 0);
    e2e::Printer printer;
    ASSERT_TRUE(printer.Start(root.Dir(), {"--snmp", address + ":" + std::to_string(port), "--scenario", scenario}))
        << printer.Log();
    ASSERT_EQ(e2e::Zep7k1({"printer", "add", "Net", "--port", "IP_" + address}).code, 0);
    const std::vector<std::string> env{"ZEP7K1_SNMP_PORT=" + std::to_string(port)};

    auto fresh = e2e::Zep7k1({"caps", "--printer", "Net", "--refresh"}, env);
    ASSERT_EQ(fresh.code, 0) << fresh.out << fresh.err << printer.Log();
    EXPECT_TRUE(Contains(fresh.out, "report: asked the printer just now: it answered")) << fresh.out;
    ExpectScenarioReport(fresh.out);
    EXPECT_EQ(Record(u"Result"), "1");
}

// A printer that stays silent: the query times out, the cache from the
// earlier answer stays whole (values and the time they were stored), and
// the command says so and fails.
TEST_F(E2ECaps, PrinterThatDoesNotAnswerLeavesTheCache) {
    const std::string address = e2e::LoopbackAddress();
    const int port = FreeUdpPort(address);
    ASSERT_GT(port, 0);
    e2e::Printer printer;
    ASSERT_TRUE(printer.Start(root.Dir(), {"--usb", "USB001", "--snmp", address + ":" + std::to_string(port),
                                           "--scenario", scenario}))
        << printer.Log();
    ASSERT_EQ(e2e::Zep7k1({"printer", "add", "Desk", "--port", "USB001"}).code, 0);
    ASSERT_EQ(e2e::Zep7k1({"printer", "add", "Net", "--port", "IP_" + address}).code, 0);
    ASSERT_EQ(printer.Control("set faults.vendor none"), "ok");
    ASSERT_EQ(printer.Control("set faults.snmp none"), "ok");
    ASSERT_EQ(printer.Control("set capability.paper 3"), "ok");

    struct Case {
        const char* printer;
        std::vector<std::string> env;
    } cases[] = {
        // The USB reply wait runs on the platform clock: five times faster here.
        {"Desk", {"ZEP7K1_CLOCK_SCALE=5"}},
        // SNMP: 1 s and three retries.
        {"Net", {"ZEP7K1_SNMP_PORT=" + std::to_string(port)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printer);
        // The cache of an earlier answer, stored 30 s ago; the last query
        // long enough ago that this one runs.
        const DWORD now = GetTickCount();
        const std::u16string stored = Utf8ToUtf16(std::to_string(now - 30000));
        ASSERT_TRUE(e2e::SetSettingsValue(u"Printer Capability", u"PAPER", u"   2|  15|"));
        ASSERT_TRUE(e2e::SetSettingsValue(u"Printer Capability", u"MEDIATYPE", u"   8|  17|"));
        ASSERT_TRUE(e2e::SetSettingsValue(u"Printer Capability", u"TRAY", u"   1|"));
        ASSERT_TRUE(e2e::SetSettingsValue(u"Printer Capability", u"FEATURE", u"   4|"));
        ASSERT_TRUE(e2e::SetSettingsValue(u"Printer Capability", u"Stored", stored.c_str()));
        ASSERT_TRUE(e2e::SetSettingsValue(u"Printer Capability", u"Tickcount", stored.c_str()));

        auto r = e2e::Zep7k1({"caps", "--printer", c.printer, "--refresh"}, c.env);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, "report: the printer did not answer; the cache is kept: the printer's report stored "))
            << r.out;
        EXPECT_TRUE(Contains(r.err, "gave no report: the printer did not answer")) << r.err;
        ExpectScenarioReport(r.out);  // the cached report, not the printer's new one
        EXPECT_EQ(Record(u"PAPER"), "2|  15|");  // read back without its leading blanks
        EXPECT_EQ(Record(u"MEDIATYPE"), "8|  17|");
        EXPECT_EQ(Record(u"Stored"), Utf16ToUtf8(stored));
        EXPECT_EQ(Record(u"Result"), "-2");
    }
}

TEST_F(E2ECaps, UnknownPrinterAndWrongArguments) {
    auto none = e2e::Zep7k1({"caps", "--printer", "Nobody"});
    EXPECT_EQ(none.code, 1);
    EXPECT_TRUE(Contains(none.err, "no printer named 'Nobody'")) << none.err;
    EXPECT_EQ(e2e::Zep7k1({"caps", "extra"}).code, 2);
    auto help = e2e::Zep7k1({"caps", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(Contains(help.out, "usage: zep7k1 caps")) << help.out;
}

}  // namespace
