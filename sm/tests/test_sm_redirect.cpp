// The redirect of stored print files and the pre-heat job, in the spooler
// of a test root: which printer gets the job (rotation, the A3 rule, the
// printers left out), what it receives, the record files, and what happens
// to the print file when the job can't be placed.
#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "debugcapture.h"
#include "sm.h"
#include "testroot.h"
#include "win32/files.h"
#include "win32/profile.h"
#include "win32/spooler.h"
#include "zplat/root.h"
#include "zplat/spooler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A device mode as this driver's printers carry it: the public part and
// the private one behind it with its signature.
std::vector<BYTE> OurDevmode() {
    std::vector<BYTE> dm(220 + 1081, 0);
    auto* pub = reinterpret_cast<DEVMODEW*>(dm.data());
    std::u16string name = u"Zep7k1";
    std::memcpy(pub->dmDeviceName, name.c_str(), name.size() * 2);
    pub->dmSize = 220;
    pub->dmDriverExtra = 1081;
    std::memcpy(dm.data() + 220, "PRIV", 4);
    return dm;
}

// A print file: job header lines, then page headers ESC "EGDI" with the
// paper code 25 bytes behind "EGDI".
std::string PrintFile(int paper, int pages, const std::string& nameLines) {
    std::string s = "\x1B%-12345X@PJL JOB\r\n" + nameLines + "@PJL ENTER LANGUAGE=ZODID\r\n";
    for (int p = 0; p < pages; ++p) {
        std::string header = "\x1B" "EGDI";
        header.resize(4 + 1 + 34, '\0');
        header[1 + 25] = static_cast<char>(paper);
        s += header + "page-" + std::to_string(p) + "-data";
    }
    return s + "\x1B%-12345X@PJL EOJ\r\n\x1B%-12345X";
}

class Redirect : public ::testing::Test {
protected:
    void SetUp() override {
        WCHAR shared[MAX_PATH];
        ASSERT_TRUE(MISC_GetPathName(shared, MAX_PATH, MISC_REQ_SHARED_FOLDER));
        const std::u16string sw = std::u16string(shared) + u"QovPrinter.ini";
        WritePrivateProfileStringW(u"Debug", u"DebugLevel", u"1", sw.c_str());
        WritePrivateProfileStringW(u"Debug", u"SM", u"1", sw.c_str());
        ASSERT_TRUE(MISC_GetPathName(settings, MAX_PATH, MISC_REQ_SETTINGS));
        Dbg_Init(DBG_MODULE_SM, settings);
        Driver(u"Zep7k1");
        Driver(u"Other");
    }
    void TearDown() override {
        for (HANDLE h : printers) ClosePrinter(h);
        Dbg_Init(DBG_MODULE_SM, nullptr);
    }
    void Driver(const std::u16string& name) {
        std::u16string n = name, drv = name + u"drv.dll", ui = name + u"ui.dll", data = u"x.ini";
        DRIVER_INFO_3W di{};
        di.cVersion = 3;
        di.pName = n.data();
        di.pDriverPath = drv.data();
        di.pConfigFile = ui.data();
        di.pDataFile = data.data();
        ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)));
    }
    HANDLE Printer(const std::u16string& name, bool ours = true, DWORD attributes = 0, const char16_t* port = u"NUL") {
        std::u16string n = name, p = port, d = ours ? u"Zep7k1" : u"Other";
        std::vector<BYTE> dm = OurDevmode();
        PRINTER_INFO_2W pi{};
        pi.pPrinterName = n.data();
        pi.pPortName = p.data();
        pi.pDriverName = d.data();
        pi.pDevMode = ours ? reinterpret_cast<DEVMODEW*>(dm.data()) : nullptr;
        pi.Attributes = attributes;
        HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
        EXPECT_NE(h, nullptr) << Utf16ToUtf8(name);
        if (h) printers.push_back(h);
        return h;
    }
    // The jobs in a printer's queue: document names.
    std::vector<std::pair<DWORD, std::u16string>> Jobs(HANDLE h) {
        DWORD needed = 0, count = 0;
        EnumJobsW(h, 0, 255, 1, nullptr, 0, &needed, &count);
        std::vector<std::pair<DWORD, std::u16string>> out;
        if (!needed) return out;
        std::vector<BYTE> buf(needed);
        EXPECT_TRUE(EnumJobsW(h, 0, 255, 1, buf.data(), needed, &needed, &count));
        const auto* j = reinterpret_cast<const JOB_INFO_1W*>(buf.data());
        for (DWORD i = 0; i < count; ++i) out.emplace_back(j[i].JobId, j[i].pDocument ? j[i].pDocument : u"");
        return out;
    }
    std::u16string Last() {
        WCHAR buf[MAX_PATH] = {};
        GetPrivateProfileStringW(kSecJobInfo, kKeyLastPrinterName, u"", buf, MAX_PATH, settings);
        return buf;
    }
    // Stores a print file in the user's temporary folder.
    std::u16string Store(const std::string& bytes, const char16_t* name = u"job.prn") {
        WCHAR dir[MAX_PATH];
        EXPECT_TRUE(MISC_GetPathName(dir, MAX_PATH, MISC_REQ_TEMP_FOLDER));
        const std::u16string path = std::u16string(dir) + name;
        zt::WriteFile(zplat::MapPath(path), bytes);
        return path;
    }
    std::string Record(const std::string& name) {
        const std::string real = zplat::MapPath(u"c:\\temp\\" + Utf8ToUtf16(name) + u".txt");
        return fs::exists(real) ? zt::ReadFile(real) : std::string("(none)");
    }

    zt::TempRoot root;
    zt::FakeClockScope clock;
    zt::DebugCapture trace;
    WCHAR settings[MAX_PATH] = {};
    std::vector<HANDLE> printers;
};

// Three eligible printers in rotation, and the printers that are never
// offered: another driver's, one set to work offline, one whose status
// shows offline.
TEST_F(Redirect, RotationAmongTheEligiblePrinters) {
    HANDLE p1 = Printer(u"P1");
    Printer(u"Foreign", false);
    HANDLE p2 = Printer(u"P2");
    Printer(u"Offline", true, PRINTER_ATTRIBUTE_WORK_OFFLINE);
    HANDLE down = Printer(u"Down");
    HANDLE p3 = Printer(u"P3");
    DWORD offline = PRINTER_STATUS_OFFLINE;
    ASSERT_TRUE(SetPrinterW(down, 0, reinterpret_cast<LPBYTE>(&offline), PRINTER_CONTROL_SET_STATUS));
    struct Case {
        std::u16string last;
        HANDLE expect;
        std::u16string expectName;
    };
    const Case cases[] = {{u"P2", p3, u"P3"}, {u"P3", p1, u"P1"}, {u"Gone", p1, u"P1"}, {u"", p1, u"P1"},
                          {u"P1", p2, u"P2"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.last));
        ASSERT_TRUE(WritePrivateProfileStringW(kSecJobInfo, kKeyLastPrinterName, c.last.c_str(), settings));
        const std::string doc = "Doc " + std::to_string(++n);
        const std::string bytes = PrintFile(2, 1, "@PJL COMMENT first\r\n@PJL COMMENT " + doc + "\r\n");
        const std::u16string file = Store(bytes);
        const size_t before = Jobs(c.expect).size();
        EXPECT_EQ(SM_RedirectPRN(settings, file.c_str()), 1);
        const auto jobs = Jobs(c.expect);
        ASSERT_EQ(jobs.size(), before + 1);
        EXPECT_EQ(Utf16ToUtf8(jobs.back().second), doc);
        EXPECT_TRUE(zt::ReadFile(zplat::JobStreamPath(jobs.back().first)) == bytes) << "the file is sent unchanged";
        EXPECT_EQ(Last(), c.expectName);
        EXPECT_FALSE(fs::exists(zplat::MapPath(file))) << "an accepted job's file goes";
        EXPECT_NE(Record(Utf16ToUtf8(c.expectName)).find(doc + "\r\n"), std::string::npos);
    }
    for (const char16_t* name : {u"Foreign", u"Offline", u"Down"})
        EXPECT_EQ(Record(Utf16ToUtf8(name)), "(none)") << Utf16ToUtf8(name);
}

// Each page header starts a spooler page; the rest goes behind the last.
TEST_F(Redirect, PagesFollowThePageHeaders) {
    HANDLE p = Printer(u"P1");
    const std::string bytes = PrintFile(15, 2, "@PJL JOBNAME=\"Report\"\r\n");
    EXPECT_EQ(SM_RedirectPRN(settings, Store(bytes).c_str()), 1);
    const auto jobs = Jobs(p);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].second, u"Report");
    DWORD needed = 0;
    GetJobW(p, jobs[0].first, 1, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed);
    ASSERT_TRUE(GetJobW(p, jobs[0].first, 1, buf.data(), needed, &needed));
    EXPECT_EQ(reinterpret_cast<const JOB_INFO_1W*>(buf.data())->TotalPages, 2u);
    EXPECT_TRUE(zt::ReadFile(zplat::JobStreamPath(jobs[0].first)) == bytes);
    EXPECT_EQ(Record("P1"), "Report\r\n");
}

// A job whose paper needs an A3 printer, and none offers A3: nothing is
// printed, the name is recorded under "Fail", the rotation stays, and the
// file is kept for a later try.
TEST_F(Redirect, AnA3JobWithoutAnA3PrinterIsRecordedAsFailed) {
    HANDLE p = Printer(u"P1");
    ASSERT_TRUE(WritePrivateProfileStringW(kSecJobInfo, kKeyLastPrinterName, u"P1", settings));
    const std::u16string file = Store(PrintFile(16, 1, "@PJL COMMENT a\r\n@PJL COMMENT Legal plans\r\n"));
    EXPECT_EQ(SM_NeedA3Printer(file.c_str()), 1);
    EXPECT_EQ(SM_RedirectPRN(settings, file.c_str()), 1);
    EXPECT_TRUE(Jobs(p).empty());
    EXPECT_EQ(Record("Fail"), "Legal plans\r\n");
    EXPECT_EQ(Last(), u"P1");
    EXPECT_TRUE(fs::exists(zplat::MapPath(file)));
}

TEST_F(Redirect, NoEligiblePrinterRecordsTheDefaultName) {
    Printer(u"Foreign", false);
    const std::u16string file = Store(PrintFile(2, 1, "@PJL COMMENT a\r\n@PJL COMMENT Unread\r\n"));
    EXPECT_EQ(SM_RedirectPRN(settings, file.c_str()), 1);
    EXPECT_EQ(Record("Fail"), "Dispatcher Job\r\n");
    EXPECT_TRUE(fs::exists(zplat::MapPath(file)));
}

TEST_F(Redirect, PapersThatNeedAnA3Printer) {
    const std::pair<int, int> cases[] = {{2, 0},   {3, 0},   {4, 0},   {12, 0},  {13, 0},  {15, 0},
                                         {130, 0}, {131, 0}, {132, 0}, {140, 0}, {141, 0}, {143, 0},
                                         {16, 1},  {1, 1},   {142, 1}, {0, 1}};
    for (const auto& [paper, need] : cases)
        EXPECT_EQ(SM_NeedA3Printer(Store(PrintFile(paper, 1, "")).c_str()), need) << paper;
    // No job header or no page header: no need.
    EXPECT_EQ(SM_NeedA3Printer(Store("\x1B" "EGDI" + std::string(40, '\x10')).c_str()), 0);
    EXPECT_EQ(SM_NeedA3Printer(Store("@PJL ENTER LANGUAGE=ZODID\r\n").c_str()), 0);
    EXPECT_EQ(SM_NeedA3Printer(u"c:\\nowhere\\missing.prn"), 0);
}

// Another redirect holding the lock is waited for a bounded time; then
// this one gives up and keeps the file.
TEST_F(Redirect, TheLockWaitIsBounded) {
    HANDLE p = Printer(u"P1");
    HANDLE other = CreateMutexW(nullptr, FALSE, u"RedirectPRN");
    ASSERT_NE(other, nullptr);
    const std::u16string file = Store(PrintFile(2, 1, ""));
    EXPECT_EQ(SM_RedirectPRN(settings, file.c_str()), 1);
    EXPECT_TRUE(trace.Has("another redirect holds the lock"));
    EXPECT_TRUE(Jobs(p).empty());
    EXPECT_TRUE(fs::exists(zplat::MapPath(file)));
    CloseHandle(other);
    EXPECT_EQ(SM_RedirectPRN(settings, file.c_str()), 1);
    EXPECT_EQ(Jobs(p).size(), 1u);
}

// Record file names: a printer name keeps to one file in the record
// folder.
TEST(RedirectRecord, PathsStayInTheRecordFolder) {
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"Office", u"c:\\temp\\Office.txt"},
        {u"a/b", u"c:\\temp\\a_b.txt"},
        {u"..", u"c:\\temp\\_..txt"},
        {u"x:y*z?\"<>|", u"c:\\temp\\x_y_z_____.txt"},
        {u"\\\\server\\queue", u"c:\\temp\\__server_queue.txt"},
        {u"Fail", u"c:\\temp\\Fail.txt"},
    };
    for (const auto& [name, path] : cases) {
        WCHAR out[MAX_PATH];
        ASSERT_EQ(SM_RecordPath(name.c_str(), out, MAX_PATH), 1);
        EXPECT_EQ(std::u16string(out), path) << Utf16ToUtf8(name);
    }
}

TEST(PreHeat, TheJobIsSeventySevenBytesOfPjl) {
    const std::string job(reinterpret_cast<const char*>(g_PreHeatJob), SM_PREHEAT_LENGTH);
    EXPECT_EQ(job, std::string("\x1B" "E" "\x1B%-12345X@PJL WAKEUP\r\n@PJL PREHEAT\r\n@PJL SET TIMEOUT=5\r\n"
                               "@PJL EOJ\r\n\x1B%-12345X"));
}

// Only a printer on a USB port that is not set to work offline gets the
// job; what it gets is the job, 512 zeros and the job again, as one page.
TEST_F(Redirect, PreHeatGoesToUsbPrintersOnly) {
    HANDLE net = Printer(u"Net");
    HANDLE off = Printer(u"Off", true, PRINTER_ATTRIBUTE_WORK_OFFLINE);
    EXPECT_EQ(SM_PreHeat(u"Net", g_PreHeatJob, SM_PREHEAT_LENGTH), 0);
    EXPECT_TRUE(trace.Has("Printer is network."));
    EXPECT_EQ(SM_PreHeat(u"Off", g_PreHeatJob, SM_PREHEAT_LENGTH), 0);
    EXPECT_TRUE(trace.Has("Printer is offline."));
    EXPECT_EQ(SM_PreHeat(u"Missing", g_PreHeatJob, SM_PREHEAT_LENGTH), 0);
    EXPECT_EQ(SM_PreHeat(nullptr, g_PreHeatJob, SM_PREHEAT_LENGTH), 0);
    EXPECT_TRUE(Jobs(net).empty());
    EXPECT_TRUE(Jobs(off).empty());
}

// A USB printer gets the job, 512 zeros and the job again in one spooler
// page; behind a job already queued the pre-heat would only come after it,
// so it is left out.
TEST_F(Redirect, PreHeatOnAnIdleUsbPrinter) {
    HANDLE usb = Printer(u"Usb", true, 0, u"usb001");
    ASSERT_NE(usb, nullptr);
    ASSERT_EQ(SM_PreHeat(u"Usb", g_PreHeatJob, SM_PREHEAT_LENGTH), 1);
    auto jobs = Jobs(usb);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].second, u"PreHeat");
    const std::string job(reinterpret_cast<const char*>(g_PreHeatJob), SM_PREHEAT_LENGTH);
    EXPECT_TRUE(zt::ReadFile(zplat::JobStreamPath(jobs[0].first)) == job + std::string(512, '\0') + job);
    // The queue now holds a job: no second pre-heat.
    EXPECT_EQ(SM_PreHeat(u"Usb", g_PreHeatJob, SM_PREHEAT_LENGTH), 0);
    EXPECT_TRUE(trace.Has("no pre-heat"));
    EXPECT_EQ(Jobs(usb).size(), 1u);
}

}  // namespace
