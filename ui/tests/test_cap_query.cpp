// The capability query's decisions: the five-second throttle on the
// platform's tick count (fake clock, wrap-around), which printer states are
// asked, and that a failed query keeps the record it found and says so.
#include "cap.h"

#include "common/misc.h"
#include "drvfixture.h"
#include "testroot.h"
#include "win32/profile.h"
#include "win32/spooler.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int g_opened = 0;
std::u16string g_openedPort;

HANDLE CountingOpener(LPCWSTR, LPCWSTR port) {
    ++g_opened;
    g_openedPort = port;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;  // no device: the query fails
}

class CapQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MISC_GetPathName(ini, MAX_PATH, MISC_REQ_SETTINGS), 1);
        MISC_CreateUniFile(ini);
        printer = zt::AddDriverPrinter(u"Office", u"USB001", u"Zep7k1drv.dll", PRINTER_ATTRIBUTE_LOCAL);
        ASSERT_NE(printer, nullptr);
        g_opened = 0;
        Cap_SetDeviceOpener(CountingOpener);
    }
    void TearDown() override {
        Cap_SetDeviceOpener(nullptr);
        if (printer) ClosePrinter(printer);
    }
    std::u16string Value(const char16_t* key) {
        WCHAR v[600] = {};
        GetPrivateProfileStringW(CAP_SECTION, key, u"<none>", v, 600, ini);
        return v;
    }
    void SetStatus(DWORD status) {
        ASSERT_TRUE(SetPrinterW(printer, 0, reinterpret_cast<LPBYTE>(&status), PRINTER_CONTROL_SET_STATUS));
    }
    void SetTick(uint64_t ms) { clock.clock.Advance(ms - clock.clock.NowMs()); }

    zt::TempRoot root;
    zt::FakeClockScope clock;
    HANDLE printer = nullptr;
    WCHAR ini[MAX_PATH] = {};
};

TEST_F(CapQueryTest, TwoOpeningsWithinFiveSecondsMakeOneQuery) {
    SetTick(1000000);
    EXPECT_EQ(Cap_QueryIfDue(ini, u"Office"), CAP_QUERY_NO_DEVICE);
    EXPECT_EQ(g_opened, 1);
    EXPECT_EQ(g_openedPort, u"USB001");
    EXPECT_EQ(Value(CAP_KEY_TICKCOUNT), u"1000000");  // written when the query ran
    SetTick(1004999);
    EXPECT_EQ(Cap_QueryIfDue(ini, u"Office"), CAP_QUERY_THROTTLED);
    EXPECT_EQ(g_opened, 1);
    EXPECT_EQ(Value(CAP_KEY_TICKCOUNT), u"1000000");  // a throttled opening does not move it on
    SetTick(1005000);
    EXPECT_EQ(Cap_QueryIfDue(ini, u"Office"), CAP_QUERY_NO_DEVICE);
    EXPECT_EQ(g_opened, 2);
    EXPECT_EQ(Value(CAP_KEY_TICKCOUNT), u"1005000");
}

TEST_F(CapQueryTest, TickCountsComparedAcrossTheWrapAround) {
    struct Case {
        const char16_t* stored;
        uint64_t now;  // the clock; the tick count is its low 32 bits
        bool asked;
    } cases[] = {
        {u"4294967040", (1ull << 32) + 0x100, false},  // 512 ms ago, across the wrap
        {u"4294967040", (1ull << 32) + 4743, false},   // 4999 ms ago
        {u"4294967040", (1ull << 32) + 4744, true},    // 5000 ms ago
        {u"200000", (2ull << 32) + 1000, true},        // "ahead" of now: the counter restarted
        {u"", 3ull << 32, true},                       // never asked
    };
    for (const Case& c : cases) {
        SetTick(c.now);
        WritePrivateProfileStringW(CAP_SECTION, CAP_KEY_TICKCOUNT, c.stored[0] ? c.stored : nullptr, ini);
        const int before = g_opened;
        const int rc = Cap_QueryIfDue(ini, u"Office");
        EXPECT_EQ(g_opened - before, c.asked ? 1 : 0) << Utf16ToUtf8(c.stored) << " at " << c.now;
        EXPECT_EQ(rc == CAP_QUERY_THROTTLED, !c.asked);
    }
}

TEST_F(CapQueryTest, BusyAndPrintingPrintersAreAskedOfflineAndErrorAreNot) {
    struct Case {
        DWORD status;
        bool asked;
    } cases[] = {
        {0, true},
        {PRINTER_STATUS_BUSY, true},
        {PRINTER_STATUS_PRINTING, true},
        {PRINTER_STATUS_IO_ACTIVE | PRINTER_STATUS_PROCESSING, true},
        {PRINTER_STATUS_OFFLINE, false},
        {PRINTER_STATUS_ERROR, false},
        {PRINTER_STATUS_PRINTING | PRINTER_STATUS_OFFLINE, false},
    };
    for (const Case& c : cases) {
        SetStatus(c.status);
        const int before = g_opened;
        const int rc = Cap_QueryThread(ini, u"Office");
        EXPECT_EQ(g_opened - before, c.asked ? 1 : 0) << std::hex << c.status;
        EXPECT_EQ(rc, c.asked ? CAP_QUERY_NO_DEVICE : CAP_QUERY_NOT_ASKED) << std::hex << c.status;
    }
}

TEST_F(CapQueryTest, FailedQueryKeepsTheRecordAndSaysSo) {
    // A record from an earlier answer.
    WritePrivateProfileStringW(CAP_SECTION, u"PAPER", u"   2|  15|", ini);
    WritePrivateProfileStringW(CAP_SECTION, u"TRAY", u"   1|", ini);
    SetTick(2000000);
    EXPECT_LT(Cap_QueryIfDue(ini, u"Office"), 0);
    EXPECT_EQ(g_opened, 1);
    EXPECT_EQ(Value(u"PAPER"), u"2|  15|");
    EXPECT_EQ(Value(u"TRAY"), u"1|");
    EXPECT_EQ(Value(u"MEDIATYPE"), u"<none>");
}

// The outcome of the last query that ran, and when a reply was last stored:
// a failure says so and keeps the time of the reply it did not replace; a
// throttled opening writes neither.
TEST_F(CapQueryTest, OutcomeOfTheLastQueryIsRecorded) {
    WritePrivateProfileStringW(CAP_SECTION, u"Stored", u"1234", ini);
    SetTick(2000000);
    EXPECT_EQ(Cap_QueryIfDue(ini, u"Office"), CAP_QUERY_NO_DEVICE);
    EXPECT_EQ(Value(u"Result"), u"-1");
    EXPECT_EQ(Value(u"Stored"), u"1234");
    WritePrivateProfileStringW(CAP_SECTION, u"Result", u"7", ini);
    SetTick(2001000);
    EXPECT_EQ(Cap_QueryIfDue(ini, u"Office"), CAP_QUERY_THROTTLED);
    EXPECT_EQ(Value(u"Result"), u"7");
    SetStatus(PRINTER_STATUS_OFFLINE);
    SetTick(2010000);
    EXPECT_EQ(Cap_QueryIfDue(ini, u"Office"), CAP_QUERY_NOT_ASKED);
    EXPECT_EQ(Value(u"Result"), u"0");
    EXPECT_EQ(Value(u"Stored"), u"1234");
}

TEST_F(CapQueryTest, FirstQueryStartsFromTheBuiltInRecord) {
    SetTick(3000000);
    EXPECT_LT(Cap_QueryIfDue(ini, u"Office"), 0);
    EXPECT_EQ(Value(u"PAPER"), u"2|   3|   4|  12|  13|  15|  16|  96|");
    EXPECT_EQ(Value(u"TRAY"), u"2|");
    WCHAR v[16] = {};
    GetPrivateProfileStringW(u"Printer Information", u"PDM Version", u"", v, 16, ini);
    EXPECT_EQ(std::u16string(v), u"43521");
}

TEST_F(CapQueryTest, NetworkConnectionsAndOtherPortsAreNotAsked) {
    HANDLE other = zt::AddDriverPrinter(u"Filed", u"NUL", u"Zep7k1drv.dll", PRINTER_ATTRIBUTE_LOCAL);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(Cap_QueryThread(ini, u"Filed"), CAP_QUERY_NOT_ASKED);
    ClosePrinter(other);
    EXPECT_EQ(Cap_QueryThread(ini, u"no such printer"), CAP_QUERY_NOT_ASKED);
    EXPECT_EQ(g_opened, 0);
}

}  // namespace
