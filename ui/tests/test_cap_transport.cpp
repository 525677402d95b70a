// The capability query against real peers: our SNMP manager against
// Debian's own snmpd (a private instance on a loopback high port, the
// capability object given by an override line), Debian's snmpget against the
// simulated printer's agent, and the USB vendor command and the SNMP GET
// against zep7k1-printer; replies that time out or are malformed leave the
// record as it was and are reported as such. The query's own waits run on a
// fake clock; only the other processes keep real time.
#include "cap.h"

#include "common/dbg.h"
#include "common/misc.h"
#include "drvfixture.h"
#include "e2e_proc.h"
#include "testroot.h"
#include "win32/profile.h"
#include "win32/snmp.h"
#include "win32/spooler.h"
#include "win32/usbprint.h"
#include "zplat/hooks.h"
#include "zplat/usbdev.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

// Paper 2, 15, 130; media 8, 17; two trays; accessory 1; features 1, 2, 3.
Bytes ExpectedBitmap() {
    // Sixty-four bytes, zero where nothing is set. The length counts: the malformed-answer test
    // expects 63 and 65 bytes to be refused. These bytes, kScenario and ExpectScenarioRecord
    // describe one set of capabilities in three forms, so a change to one needs the same change in
    // the others.
    Bytes b(64, 0);
    b[0] = 0x02;
    b[1] = 0x04;
    b[3] = 0x40;
    b[8] = 0x01;
    b[9] = 0x02;
    b[12] = 0x03;
    b[13] = 0x01;
    b[14] = 0x07;
    return b;
}
// The same capabilities as a scenario file for the simulated printer; StartPrinter writes this
// text unless a test passes its own.
const char kScenario[] =
    "[capability]\npaper = 2, 15, 130\nmedia = 8, 17\ntray = 2\naccessory = 1\nfeature = 1, 2, 3\n";

// Two lower-case digits per byte without separators, so 63 bytes give 126 digits. snmpd's override
// line puts 0x in front, while the printer's snmp.raw_value takes the digits bare.
std::string Hex(const Bytes& b) {
    std::string s;
    char t[4];
    for (BYTE x : b) std::snprintf(t, sizeof t, "%02x", x), s += t;
    return s;
}

// Binds to port 0 on loopback, so the kernel picks an unused port, and reads the number back with
// getsockname. The socket is closed before returning because the peer has to bind that port
// itself. Returns 0 on failure.
int FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The tests short-circuit from left to right: bind is not tried without a socket, and
    // getsockname runs only after a successful bind, when the port has been chosen.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// A program of the system: on the PATH or in the system program folders.
std::string FindProgram(const std::string& name) {
    // getenv gives null when PATH is unset, and a std::string must not be built from null.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The system folders come after PATH, so a program found on the PATH wins. They are needed for
    // daemons such as snmpd, which live in sbin folders that an ordinary user's PATH may leave
    // out.
    path += ":/usr/sbin:/sbin:/usr/bin";
    std::stringstream ss(path);
    // With an empty PATH the text starts with a colon and the first piece is empty; skipping it
    // avoids testing "/snmpd" in the root folder.
    for (std::string dir; std::getline(ss, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    // An empty result means not found; the callers assert on it so that the test log names the
    // missing program.
    return {};
}

// Common ground for the transport tests: a temporary root, a settings file in ini that the queries
// write to, and a simulated printer that runs only if the test calls StartPrinter. The record
// helpers work in pairs: write an earlier record, run a query, then expect either that record or
// the scenario's.
class CapTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no query is made with an empty
        // path.
        ASSERT_EQ(MISC_GetPathName(ini, MAX_PATH, MISC_REQ_SETTINGS), 1);
        MISC_CreateUniFile(ini);
    }
    std::u16string Value(const char16_t* key) {
        WCHAR v[600] = {};
        GetPrivateProfileStringW(CAP_SECTION, key, u"<none>", v, 600, ini);
        return v;
    }
    // The interface library's trace, through the switch file.
    void TraceOn() {
        WCHAR folder[MAX_PATH] = {};
        ASSERT_EQ(MISC_GetPathName(folder, MAX_PATH, MISC_REQ_SHARED_FOLDER), 1);
        // The file name is joined on directly, so this relies on the shared folder's path ending
        // in its separator.
        const std::u16string sw = std::u16string(folder) + u"QovPrinter.ini";
        ASSERT_TRUE(WritePrivateProfileStringW(u"Debug", u"DebugLevel", u"1", sw.c_str()));
        ASSERT_TRUE(WritePrivateProfileStringW(u"Debug", u"UI", u"1", sw.c_str()));
        // Comes last, so that both switches are already in the file when the trace is initialised.
        Dbg_Init(DBG_MODULE_UI, ini);
    }
    // An earlier answer that a failed query must leave alone.
    void WriteEarlierRecord() {
        // Paper 4 and tray 1 differ from the scenario's 2, 15, 130 and tray 2, so a failed query
        // that stored anything from the scenario would show.
        WritePrivateProfileStringW(CAP_SECTION, u"PAPER", u"   4|", ini);
        WritePrivateProfileStringW(CAP_SECTION, u"TRAY", u"   1|", ini);
    }
    void ExpectEarlierRecord(const char* what) {
        EXPECT_EQ(Value(u"PAPER"), u"4|") << what;
        EXPECT_EQ(Value(u"TRAY"), u"1|") << what;
    }
    // Checks the record in its stored form, each number padded to four places and closed by a bar.
    // The same text is expected over snmpd, the simulated agent and USB, which shows that the
    // bitmap and the USB reply lead to one record.
    void ExpectScenarioRecord(const char* what) {
        EXPECT_EQ(Value(u"PAPER"), u"2|  15| 130|") << what;
        EXPECT_EQ(Value(u"MEDIATYPE"), u"8|  17|") << what;
        EXPECT_EQ(Value(u"TRAY"), u"2|") << what;
        EXPECT_EQ(Value(u"ACCESSORY"), u"1|") << what;
        EXPECT_EQ(Value(u"FEATURE"), u"1|   2|   3|") << what;
    }
    // Writes the scenario file before the start, since the printer gets its path on the command
    // line. The result is only returned, so callers must assert it; they print the printer's log
    // when it is false.
    bool StartPrinter(const std::vector<std::string>& args, const std::string& scenario = kScenario) {
        const std::string file = root.Path("scenario.ini");
        zt::WriteFile(file, scenario);
        std::vector<std::string> all{"--root", root.Dir(), "--scenario", file};
        all.insert(all.end(), args.begin(), args.end());
        return printer.Start(root.Path("printer"), all);
    }
    // Sets a scenario key on the running printer.
    void Set(const std::string& dottedKey, const std::string& value) {
        // A fatal assertion in a helper leaves only the helper: the test is marked as failed, but
        // its body goes on.
        ASSERT_EQ(printer.Control("set " + dottedKey + " " + value), "ok") << dottedKey;
    }

    // Declared before printer and therefore destroyed after it, so the folder outlives the object
    // whose files lie in it.
    zt::TempRoot root;
    e2e::Printer printer;
    WCHAR ini[MAX_PATH] = {};
};

// ---- Debian's snmpd ----------------------------------------------------------

class SnmpdTest : public CapTransportTest {
protected:
    // Starts a private agent whose whole setup is in the test's folder. The extra text carries the
    // override lines that define the objects to be read. Returns once the agent has logged its
    // version.
    void StartSnmpd(const std::string& community, const std::string& extra) {
        const std::string snmpd = FindProgram("snmpd");
        ASSERT_FALSE(snmpd.empty()) << "snmpd is not installed (setup.sh installs it)";
        port = FreeUdpPort();
        // FreeUdpPort reports failure as 0, which must not reach the configuration as a port
        // number.
        ASSERT_GT(port, 0);
        const std::string dir = root.Path("snmpd");
        fs::create_directories(dir);
        zt::WriteFile(dir + "/snmpd.conf", "agentAddress udp:127.0.0.1:" + std::to_string(port) + "\nrocommunity " +
                                               community + " 127.0.0.1\n" + extra);
        log = dir + "/log";
        // -f keeps the agent in the foreground, so the child started here is the agent itself. -C
        // with -c reads this configuration and no system one, -M and -m load no MIB files, which
        // numeric object names do not need, and the persistent directory keeps its saved state
        // inside the test folder.
        ASSERT_TRUE(agent.Start({snmpd, "-f", "-Lf", log, "-C", "-c", dir + "/snmpd.conf", "-p", dir + "/pid", "-M",
                                 "/dev/null", "-m", ""},
                                {"SNMP_PERSISTENT_DIR=" + dir}));
        // A UDP request sent before the agent listens is simply lost and would look like
        // CAP_QUERY_NO_ANSWER, so the log is watched for up to ten seconds first.
        ASSERT_TRUE(e2e::WaitFor([&] { return e2e::Slurp(log).find("NET-SNMP version") != std::string::npos; }, 10000))
            << e2e::Slurp(log);
    }
    // Meaningful only after StartSnmpd has set the port; before that it ends in ":0".
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
    int port = 0;
    std::string log;
    // Members of the derived class go before those of the base, so the agent object is destroyed
    // while root, with its configuration and log, still exists.
    e2e::Child agent;
};

TEST_F(SnmpdTest, ManagerReadsTheBinaryOverrideAndHonoursTheCommunity) {
    // Two objects: the 64-byte bitmap, and a neighbour one byte short which shows that the manager
    // reports the true length instead of padding it.
    StartSnmpd("zepread", "override .1.3.6.1.4.1.48215.2.1 octet_str 0x" + Hex(ExpectedBitmap()) + "\n" +
                              "override .1.3.6.1.4.1.48215.2.2 octet_str 0x" + Hex(Bytes(63, 0x11)) + "\n");
    zt::FakeClockScope clock;
    const std::string addressText = Address();
    const std::u16string address(addressText.begin(), addressText.end());

    // The manager calls themselves: the object, its neighbour of 63 bytes, a
    // name the agent does not have.
    std::string agentText = Address();
    // SnmpMgrOpen takes pointers to non-const text, hence the local array here and the std::string
    // copy of the address above.
    char community[] = "zepread";
    LPSNMP_MGR_SESSION s = SnmpMgrOpen(agentText.data(), community, CAP_SNMP_TIMEOUT_MS, CAP_SNMP_RETRIES);
    ASSERT_NE(s, nullptr);
    struct Case {
        const char* oid;
        AsnInteger32 status;
        UINT length;
    } cases[] = {
        {".1.3.6.1.4.1.48215.2.1", SNMP_ERRORSTATUS_NOERROR, 64},
        {"1.3.6.1.4.1.48215.2.2", SNMP_ERRORSTATUS_NOERROR, 63},
        {".1.3.6.1.4.1.48215.2.1.0", SNMP_ERRORSTATUS_NOSUCHNAME, 0},
    };
    // The object name is accepted with or without its leading dot. The override answers for
    // exactly the name it was given, so the same name with ".0" added does not exist.
    for (const Case& c : cases) {
        std::string text = c.oid;
        SnmpVarBindList list{};
        // The list must come from SnmpUtilMemAlloc, because SnmpMgrRequest may replace its
        // contents and SnmpUtilVarBindListFree releases it with the matching allocator.
        list.list = static_cast<SnmpVarBind*>(SnmpUtilMemAlloc(sizeof(SnmpVarBind)));
        list.len = 1;
        ASSERT_TRUE(SnmpMgrStrToOid(text.data(), &list.list[0].name));
        list.list[0].value.asnType = ASN_NULL;
        // Started at -1, because 0 is SNMP_ERRORSTATUS_NOERROR and an output that was never
        // written would pass for success.
        AsnInteger32 status = -1, index = -1;
        // True means that a reply arrived. An error reported by the agent still counts as one and
        // shows in status, as with the unknown name.
        ASSERT_TRUE(SnmpMgrRequest(s, SNMP_PDU_GET, &list, &status, &index)) << c.oid;
        EXPECT_EQ(status, c.status) << c.oid;
        ASSERT_EQ(list.len, 1u);
        if (c.status == SNMP_ERRORSTATUS_NOERROR) {
            EXPECT_EQ(list.list[0].value.asnType, ASN_OCTETSTRING) << c.oid;
            EXPECT_EQ(list.list[0].value.asnValue.string.length, c.length) << c.oid;
        } else {
            // Error indexes count from 1, so this points at the first and only binding.
            EXPECT_EQ(index, 1);
        }
        if (c.length == 64) {
            const AsnOctetString& v = list.list[0].value.asnValue.string;
            // Compared by pointer and length, since the bitmap contains zero bytes and is not a C
            // string.
            EXPECT_EQ(Bytes(v.stream, v.stream + v.length), ExpectedBitmap());
        }
        SnmpUtilVarBindListFree(&list);
    }
    EXPECT_TRUE(SnmpMgrClose(s));
    EXPECT_FALSE(SnmpMgrClose(s));  // a closed session is no session

    // The query with the port's community stores the record; the trace,
    // switched on, shows the query but never the community.
    TraceOn();
    std::u16string trace;
    zplat::SetDebugOutputHook([&trace](const std::u16string& line) { trace += line; });
    EXPECT_EQ(Cap_QueryNETCapability(address.c_str(), "zepread", ini), CAP_QUERY_STORED);
    // The hook holds a reference to the local trace, so it is removed before trace goes out of
    // scope.
    zplat::SetDebugOutputHook(nullptr);
    // These two finds prove that the trace was really captured; without them an empty trace would
    // also pass the check for the community.
    EXPECT_NE(trace.find(u"Cap_QueryNETCapability"), std::u16string::npos);
    EXPECT_NE(trace.find(u"type PAPER"), std::u16string::npos);
    EXPECT_EQ(trace.find(u"zepread"), std::u16string::npos);
    ExpectScenarioRecord("snmpd");

    // With the default community the agent stays silent: the query times out,
    // says so, and the record stays.
    WriteEarlierRecord();
    // Read from the fake clock, so the difference counts the query's own waits and not the
    // machine's speed.
    const uint64_t before = clock.clock.NowMs();
    EXPECT_EQ(Cap_QueryNETCapability(address.c_str(), nullptr, ini), CAP_QUERY_NO_ANSWER);
    EXPECT_GE(clock.clock.NowMs() - before, 4000u);  // four tries of 1000 ms
    ExpectEarlierRecord("time-out");
}

TEST_F(SnmpdTest, NetworkPrinterAskedThroughItsPortWithItsCommunity) {
    StartSnmpd("zepread", "override .1.3.6.1.4.1.48215.2.1 octet_str 0x" + Hex(ExpectedBitmap()) + "\n");
    zt::FakeClockScope clock;
    // The agent's port for an address without one.
    setenv("ZEP7K1_SNMP_PORT", std::to_string(port).c_str(), 1);
    // The port name carries an address but no port number, so the query falls back on the
    // environment variable set above.
    HANDLE p = zt::AddDriverPrinter(u"Net", u"IP_127.0.0.1", u"Zep7k1drv.dll", PRINTER_ATTRIBUTE_LOCAL);
    ASSERT_NE(p, nullptr);
    ClosePrinter(p);
    // The port's community is the standard one: no answer from this agent.
    EXPECT_EQ(Cap_QueryThread(ini, u"Net"), CAP_QUERY_NO_ANSWER);
    // A failed Cap_QueryThread leaves an empty settings file without a PAPER key. The built-in
    // record seen in test_cap_query.cpp appears when the query goes through Cap_QueryIfDue.
    EXPECT_EQ(Value(u"PAPER"), u"<none>");

    // Set the port's community, as the port's configuration does.
    HANDLE xcv = nullptr;
    // The ",XcvPort" prefix opens the port itself instead of a printer. Changing its configuration
    // needs the administer right asked for in the defaults.
    std::u16string name = u",XcvPort IP_127.0.0.1";
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
    ASSERT_TRUE(OpenPrinterW(name.data(), &xcv, &defaults));
    CONFIG_INFO_DATA_1 in{};
    in.dwVersion = 1;
    PORT_DATA_1 pd{};
    DWORD needed = 0, status = 0;
    // ConfigPort takes the complete port data, so the present settings are read first and only the
    // community is changed.
    ASSERT_TRUE(XcvDataW(xcv, u"GetConfigInfo", reinterpret_cast<PBYTE>(&in), sizeof in, reinterpret_cast<PBYTE>(&pd),
                         sizeof pd, &needed, &status));
    // There are two results to check: the return value says that the call was carried out, status
    // says what the port monitor made of it.
    ASSERT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
    lstrcpyW(pd.sztSNMPCommunity, u"zepread");
    ASSERT_TRUE(XcvDataW(xcv, u"ConfigPort", reinterpret_cast<PBYTE>(&pd), sizeof pd, nullptr, 0, &needed, &status));
    ASSERT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
    ClosePrinter(xcv);
    // No clock step is needed after the failed attempt: the five-second throttle applies to
    // Cap_QueryIfDue, not to Cap_QueryThread.
    EXPECT_EQ(Cap_QueryThread(ini, u"Net"), CAP_QUERY_STORED);
    // The variable belongs to the whole process and would otherwise reach tests that run later.
    unsetenv("ZEP7K1_SNMP_PORT");
    ExpectScenarioRecord("network port");
}

// ---- the simulated printer's agent ---------------------------------------

TEST_F(CapTransportTest, DebianSnmpgetReadsTheSimulatedPrintersBitmap) {
    const std::string snmpget = FindProgram("snmpget");
    ASSERT_FALSE(snmpget.empty()) << "snmpget is not installed (setup.sh installs it)";
    const int port = FreeUdpPort();
    ASSERT_TRUE(StartPrinter({"--snmp", "127.0.0.1:" + std::to_string(port)})) << printer.Log();
    const std::string target = "127.0.0.1:" + std::to_string(port);
    // Version 1, numeric names and strings printed in hex, so that the output can be parsed
    // without MIB files. One try of one second keeps the unanswered request below short.
    const std::vector<std::string> base{snmpget, "-v1", "-On", "-Ox", "-M", "/dev/null", "-m", "", "-t", "1", "-r", "0"};

    std::vector<std::string> argv = base;
    argv.insert(argv.end(), {"-c", "public", target, ".1.3.6.1.4.1.48215.2.1"});
    e2e::RunResult r = e2e::Run(argv, {}, 20000);
    ASSERT_EQ(r.code, 0) << r.err;
    // ".1.3.6.1.4.1.48215.2.1 = Hex-STRING: 02 04 00 40 ..." over several lines.
    const size_t at = r.out.find("Hex-STRING:");
    ASSERT_NE(at, std::string::npos) << r.out;
    Bytes got;
    // Eleven is the length of "Hex-STRING:". Reading with >> splits at blanks and line ends alike,
    // so it does not matter how snmpget wraps the 64 bytes.
    std::stringstream ss(r.out.substr(at + 11));
    for (std::string h; ss >> h;) got.push_back(static_cast<BYTE>(std::stoi(h, nullptr, 16)));
    EXPECT_EQ(got, ExpectedBitmap()) << r.out;

    // Another community gets no answer.
    argv = base;
    argv.insert(argv.end(), {"-c", "private", target, ".1.3.6.1.4.1.48215.2.1"});
    r = e2e::Run(argv, {}, 20000);
    EXPECT_NE(r.code, 0);
    // The word tells silence from an error reply, which would also give a non-zero exit code.
    EXPECT_NE(r.err.find("Timeout"), std::string::npos) << r.err;
}

TEST_F(CapTransportTest, SnmpQueryOfTheSimulatedPrinterAndItsMalformedAnswers) {
    const int port = FreeUdpPort();
    ASSERT_TRUE(StartPrinter({"--snmp", "127.0.0.1:" + std::to_string(port)})) << printer.Log();
    zt::FakeClockScope clock;
    const std::string a = "127.0.0.1:" + std::to_string(port);
    const std::u16string address(a.begin(), a.end());
    // A good answer first: it proves that address and agent work, so the failures below come from
    // the settings of each case.
    ASSERT_EQ(Cap_QueryNETCapability(address.c_str(), nullptr, ini), CAP_QUERY_STORED);
    ExpectScenarioRecord("printer agent");

    // Answers of the wrong type or length must give CAP_QUERY_BAD_REPLY and silence
    // CAP_QUERY_NO_ANSWER. The opaque case has the right length, so its type alone makes it fail.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> settings;
        int rc;
    } cases[] = {
        {"an integer", {{"snmp.value_type", "integer"}, {"snmp.raw_value", "40"}}, CAP_QUERY_BAD_REPLY},
        {"63 bytes", {{"snmp.raw_value", Hex(Bytes(63, 0xFF))}}, CAP_QUERY_BAD_REPLY},
        {"65 bytes", {{"snmp.raw_value", Hex(Bytes(65, 0xFF))}}, CAP_QUERY_BAD_REPLY},
        {"64 bytes of another type", {{"snmp.value_type", "opaque"}, {"snmp.raw_value", Hex(Bytes(64, 0xFF))}},
         CAP_QUERY_BAD_REPLY},
        {"a cut bitmap", {{"faults.snmp", "truncated"}}, CAP_QUERY_BAD_REPLY},
        {"no answer", {{"faults.snmp", "none"}}, CAP_QUERY_NO_ANSWER},
        {"another community", {{"snmp.community", "other"}}, CAP_QUERY_NO_ANSWER},
    };
    for (const Case& c : cases) {
        // Settings stay on the running printer, so each case starts by clearing them; otherwise
        // the integer type of the first case would still apply to the 63-byte one.
        ASSERT_EQ(printer.Control("clear"), "ok");
        for (const auto& [k, v] : c.settings) Set(k, v);
        WriteEarlierRecord();
        EXPECT_EQ(Cap_QueryNETCapability(address.c_str(), nullptr, ini), c.rc) << c.what;
        ExpectEarlierRecord(c.what);
    }
}

TEST_F(CapTransportTest, SimulatedAgentOnAnotherLoopbackAddress) {
    // Only loopback addresses are taken.
    const e2e::RunResult bad = e2e::Run({e2e::ExeDir() + "/zep7k1-printer", "--snmp", "10.1.2.3:1161"}, {}, 10000);
    // The printer refuses the address and exits by itself, so there is nothing to stop here.
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("bad SNMP address"), std::string::npos) << bad.err;

    const int port = FreeUdpPort();
    ASSERT_TRUE(StartPrinter({"--snmp", "127.0.0.9:" + std::to_string(port)})) << printer.Log();
    zt::FakeClockScope clock;
    // Both addresses use the same port number, so only the address decides whether the agent is
    // reached.
    const std::string there = "127.0.0.9:" + std::to_string(port), elsewhere = "127.0.0.1:" + std::to_string(port);
    // The temporary wide string lives until the end of the full expression, so its pointer stays
    // valid throughout the call.
    EXPECT_EQ(Cap_QueryNETCapability(std::u16string(elsewhere.begin(), elsewhere.end()).c_str(), nullptr, ini),
              CAP_QUERY_NO_ANSWER);
    EXPECT_EQ(Cap_QueryNETCapability(std::u16string(there.begin(), there.end()).c_str(), nullptr, ini),
              CAP_QUERY_STORED);
    ExpectScenarioRecord("127.0.0.9");
}

// ---- USB ---------------------------------------------------------------------

TEST_F(CapTransportTest, UsbVendorCommandThroughTheDevice) {
    // The port name must match that of the driver printer added below; it is what ties the queue
    // to this device.
    ASSERT_TRUE(StartPrinter({"--usb", "USB001"})) << printer.Log();
    zt::FakeClockScope clock;
    HANDLE p = zt::AddDriverPrinter(u"Desk", u"USB001", u"Zep7k1drv.dll", PRINTER_ATTRIBUTE_LOCAL);
    ASSERT_NE(p, nullptr);
    DWORD busy = PRINTER_STATUS_PRINTING | PRINTER_STATUS_BUSY;  // still asked
    // For PRINTER_CONTROL_SET_STATUS at level 0 the buffer is the bare status word, not a printer
    // information structure.
    ASSERT_TRUE(SetPrinterW(p, 0, reinterpret_cast<LPBYTE>(&busy), PRINTER_CONTROL_SET_STATUS));
    ClosePrinter(p);

    ASSERT_EQ(Cap_QueryThread(ini, u"Desk"), CAP_QUERY_STORED);
    ExpectScenarioRecord("usb");
    // kScenario names no resolution, so this value does not come from it, and the helper shared
    // with the SNMP tests leaves it out.
    EXPECT_EQ(Value(u"RESOLUTION"), u"600|");
    // One SET and one GET, both with the 45-byte command.
    EXPECT_NE(printer.Control("stats").find("vendor=2"), std::string::npos) << printer.Control("stats");

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> settings;
        int rc;
    } cases[] = {
        {"no reply", {{"faults.vendor", "none"}}, CAP_QUERY_NO_ANSWER},
        {"another reply type", {{"faults.vendor", "wrong-type"}}, CAP_QUERY_BAD_REPLY},
        {"cut to five bytes", {{"faults.vendor", "truncated"}}, CAP_QUERY_BAD_REPLY},
        // Three entries claimed, two there.
        {"entry table past the end",
         {{"capability.raw_reply", "0000 1400 0300 0000 0300 0100 0500 0100 0300 0100 0600"}},
         CAP_QUERY_BAD_REPLY},
    };
    // Same pattern as the SNMP cases: clear, set the fault, write an earlier record, then expect
    // both the result code and the untouched record.
    for (const Case& c : cases) {
        ASSERT_EQ(printer.Control("clear"), "ok");
        for (const auto& [k, v] : c.settings) Set(k, v);
        WriteEarlierRecord();
        EXPECT_EQ(Cap_QueryThread(ini, u"Desk"), c.rc) << c.what;
        ExpectEarlierRecord(c.what);
    }

    // Entries whose elements lie past the reply are skipped, the rest stored.
    ASSERT_EQ(printer.Control("clear"), "ok");
    // Little-endian words: 1400 is reply type 20 and 0200 claims two entries. The first holds its
    // single value, 0700, which is stored as MARGIN 7. The second claims 0400 elements at f000, so
    // four words from 240 to 248, far beyond the 22 bytes. A table that is itself cut short fails
    // the whole reply, as in the case above.
    Set("capability.raw_reply", "0000 1400 0200 0000 0300 0100 0700 0100 0300 0400 f000");
    WriteEarlierRecord();
    EXPECT_EQ(Cap_QueryThread(ini, u"Desk"), CAP_QUERY_STORED);
    EXPECT_EQ(Value(u"MARGIN"), u"7|");
    EXPECT_EQ(Value(u"TRAY"), u"1|");  // four WORDs at 240: not in a 22-byte reply
}

TEST_F(CapTransportTest, DeviceControlsOnTheSimulatedChannel) {
    ASSERT_TRUE(StartPrinter({"--usb", "USB002"})) << printer.Log();
    zt::FakeClockScope clock;
    // No printer on USB003.
    EXPECT_EQ(CreateFileW(zplat::usbsim::DevicePath(u"vid_4b1d&pid_9c02", u"USB003").c_str(),
                          GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Opens the device directly, without the query in between, to pin down the error codes and
    // byte counts of the simulated channel.
    HANDLE dev = CreateFileW(zplat::usbsim::DevicePath(u"vid_4b1d&pid_9c02", u"USB002").c_str(),
                             GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);
    BYTE cmd[CAP_USB_COMMAND_SIZE];
    // DeviceIoControl takes a non-const input pointer, so the shared command is copied into a
    // local buffer.
    std::memcpy(cmd, g_CapUSBCommand, sizeof cmd);
    BYTE out[CAP_USB_REPLY_MAX];
    // Started at 99 so that the count must really be written: the short read below has to bring it
    // to exactly 4.
    DWORD got = 99;
    ASSERT_TRUE(DeviceIoControl(dev, IOCTL_USBPRINT_VENDOR_GET_COMMAND, cmd, sizeof cmd, out, sizeof out, &got, nullptr));
    EXPECT_GT(got, 6u);
    EXPECT_EQ(out[2], 20);  // the capability reply
    // The output is cut to its buffer.
    ASSERT_TRUE(DeviceIoControl(dev, IOCTL_USBPRINT_VENDOR_GET_COMMAND, cmd, sizeof cmd, out, 4, &got, nullptr));
    EXPECT_EQ(got, 4u);
    // A control code that the device does not know fails with ERROR_INVALID_FUNCTION. Each last
    // error is read straight after its call, before another call can change it.
    EXPECT_FALSE(DeviceIoControl(dev, 0x220000, cmd, sizeof cmd, out, sizeof out, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_FALSE(DeviceIoControl(dev, IOCTL_USBPRINT_VENDOR_SET_COMMAND, cmd, 0, nullptr, 0, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Set only after the good reads, because the fault lasts until it is cleared. It is the same
    // fault that Cap_QueryThread reports as CAP_QUERY_NO_ANSWER in the USB test.
    Set("faults.vendor", "none");
    EXPECT_FALSE(DeviceIoControl(dev, IOCTL_USBPRINT_VENDOR_GET_COMMAND, cmd, sizeof cmd, out, sizeof out, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_TRUE(CloseHandle(dev));
    // The vendor fault is still on, yet the error is now the invalid handle and not the time-out,
    // so the closed handle is what decides.
    EXPECT_FALSE(DeviceIoControl(dev, IOCTL_USBPRINT_VENDOR_GET_COMMAND, cmd, sizeof cmd, out, sizeof out, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
