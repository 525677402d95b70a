// The resident status monitor's timer without a window: hand-overs written
// into the settings file as the language monitor writes them, one timer
// tick at a time on a fake clock, a recording view in place of the dialog,
// and what reaches the spooler (printer status, job commands) and the
// settings file. Job commands are checked while a job of this driver is
// really being sent: a stand-in language monitor runs the status monitor's
// ticks from inside its port write, when the spooler shows the job printing.
#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "debugcapture.h"
#include "sm.h"
#include "testroot.h"
#include "win32/profile.h"
#include "win32/spooler.h"
#include "win32/winsplp.h"
#include "zplat/root.h"
#include "zplat/spooler.h"
#include "zplat/dialogs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string S(const std::u16string& s) { return Utf16ToUtf8(s); }

struct Recorder {
    std::vector<SM_DIALOG> shown;
    int hides = 0;
};

void RecShow(void* ctx, const SM_DIALOG* d) { static_cast<Recorder*>(ctx)->shown.push_back(*d); }
void RecHide(void* ctx) { ++static_cast<Recorder*>(ctx)->hides; }

// --- a stand-in language monitor over the port monitor below ---
struct StandIn {
    MONITOR below{};
    std::function<void()> whilePrinting;  // run from the first port write
    bool ran = false;
};
StandIn* g_standIn = nullptr;

struct StandInPort {
    HANDLE below = nullptr;
};

BOOL WINAPI SiOpenPortEx(LPWSTR port, LPWSTR, PHANDLE handle, MONITOR* pm) {
    g_standIn->below = *pm;
    auto* p = new StandInPort;
    if (!pm->pfnOpenPort(port, &p->below)) {
        delete p;
        return FALSE;
    }
    *handle = p;
    return TRUE;
}
BOOL WINAPI SiStartDocPort(HANDLE h, LPWSTR printer, DWORD jobId, DWORD level, LPBYTE doc) {
    return g_standIn->below.pfnStartDocPort(static_cast<StandInPort*>(h)->below, printer, jobId, level, doc);
}
BOOL WINAPI SiWritePort(HANDLE h, LPBYTE data, DWORD size, LPDWORD written) {
    if (!g_standIn->ran && g_standIn->whilePrinting) {
        g_standIn->ran = true;
        g_standIn->whilePrinting();
    }
    return g_standIn->below.pfnWritePort(static_cast<StandInPort*>(h)->below, data, size, written);
}
BOOL WINAPI SiEndDocPort(HANDLE h) { return g_standIn->below.pfnEndDocPort(static_cast<StandInPort*>(h)->below); }
BOOL WINAPI SiClosePort(HANDLE h) {
    auto* p = static_cast<StandInPort*>(h);
    const BOOL ok = g_standIn->below.pfnClosePort(p->below);
    delete p;
    return ok;
}
MONITOREX g_siTable;
LPMONITOREX WINAPI SiInitialize(LPWSTR) {
    g_siTable = MONITOREX{};
    g_siTable.dwMonitorSize = sizeof(MONITOREX);
    g_siTable.Monitor.pfnOpenPortEx = SiOpenPortEx;
    g_siTable.Monitor.pfnStartDocPort = SiStartDocPort;
    g_siTable.Monitor.pfnWritePort = SiWritePort;
    g_siTable.Monitor.pfnEndDocPort = SiEndDocPort;
    g_siTable.Monitor.pfnClosePort = SiClosePort;
    return &g_siTable;
}

class SmStatus : public ::testing::Test {
protected:
    void SetUp() override {
        g_standIn = &standIn_;
        zplat::RegisterLanguageMonitor(u"SmStandIn", SiInitialize);
        std::u16string n = u"Zep7k1", drv = u"Zep7k1drv.dll", ui = u"Zep7k1ui.dll", data = u"Zep7k1.ini",
                       mon = u"SmStandIn";
        DRIVER_INFO_3W di{};
        di.cVersion = 3;
        di.pName = n.data();
        di.pDriverPath = drv.data();
        di.pConfigFile = ui.data();
        di.pDataFile = data.data();
        di.pMonitorName = mon.data();
        ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)));
        printer_ = AddPrinter(u"Office", u"Zep7k1");
        ASSERT_NE(printer_, nullptr);
        SM_InitApp(&app_);
        app_.resident = TRUE;
        app_.view = &view_;
        WCHAR shared[MAX_PATH];
        ASSERT_TRUE(MISC_GetPathName(shared, MAX_PATH, MISC_REQ_SHARED_FOLDER));
        const std::u16string sw = std::u16string(shared) + u"QovPrinter.ini";
        WritePrivateProfileStringW(u"Debug", u"DebugLevel", u"1", sw.c_str());
        WritePrivateProfileStringW(u"Debug", u"SM", u"1", sw.c_str());
        Dbg_Init(DBG_MODULE_SM, app_.settingsFile);
        Set(kSecPrinterInfo, kKeyPrinterName, u"Office");
    }
    void TearDown() override {
        if (printer_) ClosePrinter(printer_);
        zplat::RegisterLanguageMonitor(u"SmStandIn", nullptr);
        g_standIn = nullptr;
        Dbg_Init(DBG_MODULE_SM, nullptr);
    }
    HANDLE AddPrinter(const std::u16string& name, const std::u16string& driver) {
        std::u16string n = name, p = u"NUL", d = driver;
        PRINTER_INFO_2W pi{};
        pi.pPrinterName = n.data();
        pi.pPortName = p.data();
        pi.pDriverName = d.data();
        pi.Attributes = PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS;
        return AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
    }
    void Set(LPCWSTR section, LPCWSTR key, const std::u16string& value) {
        ASSERT_TRUE(WritePrivateProfileStringW(section, key, value.c_str(), app_.settingsFile));
    }
    std::u16string Get(LPCWSTR section, LPCWSTR key) {
        WCHAR buf[512] = {};
        GetPrivateProfileStringW(section, key, u"", buf, 512, app_.settingsFile);
        return buf;
    }
    // One hand-over as the language monitor writes it.
    void HandOver(UINT message, const std::u16string& status) {
        Set(kSecPrinterInfo, kKeyMessage, Utf8ToUtf16(std::to_string(message)));
        Set(kSecPrinterInfo, kKeyStatus, status);
        Set(kSecPrinterInfo, kKeyLastMsg, Utf8ToUtf16(std::to_string(++seq_)));
    }
    // Ticks of the timer, each 250 ms on the fake clock.
    void Ticks(int n) { SM_RunResident(&app_, n); }
    DWORD PrinterStatus() {
        DWORD needed = 0;
        GetPrinterW(printer_, 2, nullptr, 0, &needed);
        std::vector<BYTE> buf(needed);
        EXPECT_TRUE(GetPrinterW(printer_, 2, buf.data(), needed, &needed));
        return reinterpret_cast<const PRINTER_INFO_2W*>(buf.data())->Status;
    }
    // Sends one job through the spooler; `during` runs while it is printing
    // (the job's number is in the settings file as the language monitor
    // puts it, with "LMRun" = lmRun). The job's status after the despool, or
    // ~0 when it left the queue.
    DWORD PrintJob(const std::function<void(DWORD job)>& during, const char16_t* lmRun = u"1") {
        std::u16string doc = u"report";
        DOC_INFO_1W info{doc.data(), nullptr, nullptr};
        const DWORD job = StartDocPrinterW(printer_, 1, reinterpret_cast<LPBYTE>(&info));
        EXPECT_NE(job, 0u);
        char bytes[64] = "@PJL\r\n";
        DWORD written = 0;
        EXPECT_TRUE(WritePrinter(printer_, bytes, sizeof bytes, &written));
        EXPECT_TRUE(EndDocPrinter(printer_));
        standIn_.whilePrinting = [&, job] {
            Set(kSecJobInfo, kKeyJobID, Utf8ToUtf16(std::to_string(job)));
            Set(kSecJobInfo, kKeyLMRun, lmRun);
            during(job);
        };
        EXPECT_TRUE(zplat::DespoolPendingJobs(60000));
        EXPECT_TRUE(standIn_.ran);
        DWORD needed = 0;
        GetJobW(printer_, job, 1, nullptr, 0, &needed);
        if (needed == 0) return ~DWORD{0};
        std::vector<BYTE> buf(needed);
        if (!GetJobW(printer_, job, 1, buf.data(), needed, &needed)) return ~DWORD{0};
        return reinterpret_cast<const JOB_INFO_1W*>(buf.data())->Status;
    }

    zt::TempRoot root_;
    zt::FakeClockScope clock_;
    zt::DebugCapture trace_;
    StandIn standIn_;
    HANDLE printer_ = nullptr;
    SM_APP app_{};
    Recorder rec_;
    SM_VIEW view_{&rec_, RecShow, RecHide, nullptr, nullptr};
    long long seq_ = 1000;
};

// The cases of one hand-over: what the user sees and what the printer
// queue shows.
TEST_F(SmStatus, OneHandOverShowsItsFirstCode) {
    struct Case {
        const char* what;
        std::u16string status;
        int showQov;  // -1: not set
        int dialogs;
        std::u16string message;
        bool continueShown;
        DWORD printerStatus;
    };
    const Case cases[] = {
        {"jam", u"  33|", -1, 1, u"Paper Jam.", false, PRINTER_STATUS_PAPER_JAM},
        {"front jam, then more", u" 260| 265|", -1, 1, u"Paper jam.", false, PRINTER_STATUS_PAPER_JAM},
        {"mismatch", u"  35|", -1, 1, u"Paper Mismatch.", true, PRINTER_STATUS_PAPER_PROBLEM},
        {"store name", u" 277|StoreName|NEWNAME|", -1, 1, u"Store job name change to NEWNAME.", true,
         PRINTER_STATUS_ERROR},
        {"store name that looks like codes", u" 277|StoreName|117_118|", -1, 1,
         u"Store job name change to 117_118.", true, PRINTER_STATUS_ERROR},
        {"busy only", u" 112|", -1, 0, u"", false, 0},
        {"busy, then a cover", u" 112|   5|", -1, 1, u"Front cover open.", false, PRINTER_STATUS_DOOR_OPEN},
        {"a code without a message", u" 284|", -1, 0, u"", false, 0},
        {"unknown error", u"65535|", -1, 1, u"Unknow error.", false, 0},
        {"warm-up", u" 130|", -1, 1, u"Warm up...", false, PRINTER_STATUS_WARMING_UP},
        {"not shown, but queued", u"  33|", 0, 0, u"", false, PRINTER_STATUS_PAPER_JAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SM_ResetStatus(&app_);
        rec_ = Recorder{};
        SM_SetSpoolerStatus(&app_, 0);
        app_.spoolerStatus = -1;
        if (c.showQov >= 0) Set(kSecPrinterInfo, kKeyShowQovSM, Utf8ToUtf16(std::to_string(c.showQov)));
        HandOver(WM_SM_PSTATUS, c.status);
        Ticks(2);
        ASSERT_EQ(static_cast<int>(rec_.shown.size()), c.dialogs);
        if (c.dialogs) {
            EXPECT_EQ(std::u16string(rec_.shown[0].message), c.message);
            EXPECT_EQ(rec_.shown[0].showContinue != 0, c.continueShown);
            EXPECT_EQ(std::u16string(rec_.shown[0].btnDelete), u"Delete");
            EXPECT_EQ(std::u16string(rec_.shown[0].title), u"MFP Status Monitor");
        }
        EXPECT_EQ(PrinterStatus(), c.printerStatus);
        Set(kSecPrinterInfo, kKeyShowQovSM, u"1");
    }
}

TEST_F(SmStatus, TheSameListTwiceShowsOnceAndAHideClearsIt) {
    HandOver(WM_SM_PSTATUS, u"  33|");
    Ticks(1);
    HandOver(WM_SM_PSTATUS, u"  33|");
    Ticks(3);
    EXPECT_EQ(rec_.shown.size(), 1u);
    EXPECT_TRUE(trace_.Has("WndProc: Error status same"));
    // Another list updates the dialog in place.
    HandOver(WM_SM_PSTATUS, u"   5|");
    Ticks(1);
    ASSERT_EQ(rec_.shown.size(), 2u);
    EXPECT_EQ(std::u16string(rec_.shown[1].message), u"Front cover open.");
    EXPECT_EQ(rec_.hides, 0);
    // The problem is gone: hidden, the printer status cleared, once.
    HandOver(WM_SM_EXIT, u"");
    Ticks(4);
    EXPECT_EQ(rec_.hides, 1);
    EXPECT_EQ(PrinterStatus(), 0u);
    EXPECT_EQ(Get(kSecPrinterInfo, kKeyMessage), u"1026") << "only the language monitor writes Message";
    // After the hide the same problem shows again.
    HandOver(WM_SM_PSTATUS, u"   5|");
    Ticks(1);
    EXPECT_EQ(rec_.shown.size(), 3u);
}

// A hand-over is known by its "LastMsg" value alone: one that is not new
// is not taken again, and none before the language monitor's first.
TEST_F(SmStatus, OnlyANewLastMsgIsTaken) {
    Set(kSecPrinterInfo, kKeyMessage, u"1027");
    Set(kSecPrinterInfo, kKeyStatus, u"  33|");
    Set(kSecPrinterInfo, kKeyLastMsg, u"0");
    Ticks(2);
    EXPECT_TRUE(rec_.shown.empty()) << "LastMsg 0 is the job start, no hand-over";
    Set(kSecPrinterInfo, kKeyLastMsg, u"-5");
    Ticks(1);
    ASSERT_EQ(rec_.shown.size(), 1u);
    // Delete clears what was shown; the same hand-over doesn't come back.
    SM_OnDelete(&app_);
    EXPECT_EQ(rec_.hides, 1);
    Ticks(3);
    EXPECT_EQ(rec_.shown.size(), 1u);
}

TEST_F(SmStatus, ContinueOnMismatchWritesContinuePrintAndHides) {
    HandOver(WM_SM_PSTATUS, u"  35|");
    Ticks(1);
    ASSERT_EQ(rec_.shown.size(), 1u);
    ASSERT_TRUE(rec_.shown[0].showContinue);
    SM_OnContinue(&app_);
    EXPECT_EQ(Get(kSecPrinterInfo, kKeyContinuePrint), u"1");
    EXPECT_EQ(rec_.hides, 1);
    // The shown codes stay: the same mismatch is not shown again until the
    // language monitor reports it gone.
    HandOver(WM_SM_PSTATUS, u"  35|");
    Ticks(1);
    EXPECT_EQ(rec_.shown.size(), 1u);
}

TEST_F(SmStatus, ContinueIsNotOfferedForAJam) {
    HandOver(WM_SM_PSTATUS, u"  33|");
    Ticks(1);
    SM_OnContinue(&app_);
    EXPECT_EQ(Get(kSecPrinterInfo, kKeyContinuePrint), u"");
    EXPECT_EQ(rec_.hides, 0);
}

TEST_F(SmStatus, TheLanguageFileGivesTheTexts) {
    // "Language" 0x040C: the French file.
    ASSERT_EQ(MISC_SetRegValue(MISC_REG_LANGUAGE, 0x040C, kModelName), 1);
    SM_InitApp(&app_);
    app_.resident = TRUE;
    app_.view = &view_;
    ASSERT_NE(S(app_.languageFile).find("Zep7smfr.ini"), std::string::npos) << S(app_.languageFile);
    ASSERT_TRUE(WritePrivateProfileStringW(u"string", u"msg009", u"Bourrage papier (essai).", app_.languageFile));
    ASSERT_TRUE(WritePrivateProfileStringW(u"string", u"btn001", u"Supprimer", app_.languageFile));
    HandOver(WM_SM_PSTATUS, u"  33|");
    Ticks(1);
    ASSERT_EQ(rec_.shown.size(), 1u);
    EXPECT_EQ(std::u16string(rec_.shown[0].message), u"Bourrage papier (essai).");
    EXPECT_EQ(std::u16string(rec_.shown[0].btnDelete), u"Supprimer");
    // A key the file lacks keeps the built-in text.
    EXPECT_EQ(std::u16string(rec_.shown[0].btnContinue), u"Continue");
}

// The language files that ship: each names every code's key and the
// dialog's texts, and a user whose language has a file sees its texts.
TEST_F(SmStatus, ShippedLanguageFilesCoverEveryCode) {
    const std::pair<DWORD, std::string> languages[] = {
        {0x0804, "cs"}, {0x0404, "ct"}, {0x040C, "fr"}, {0x0C0A, "sp"}, {0x0407, "gr"}, {0x0419, "ru"},
        {0x0410, "it"}, {0x041F, "tk"}, {0x0416, "br"}, {0x0401, "ar"}, {0x0429, "pr"}, {0x0409, "en"}};
    for (const auto& [id, tag] : languages) {
        SCOPED_TRACE(tag);
        const std::string source = std::string(ZEP7K1_SM_LANG_DIR) + "/Zep7sm" + tag + ".ini";
        ASSERT_TRUE(std::filesystem::exists(source));
        ASSERT_EQ(MISC_SetRegValue(MISC_REG_LANGUAGE, id, kModelName), 1);
        SM_InitApp(&app_);
        app_.resident = TRUE;
        app_.view = &view_;
        ASSERT_NE(S(app_.languageFile).find("Zep7sm" + tag + ".ini"), std::string::npos) << S(app_.languageFile);
        zt::WriteFile(zplat::MapPath(app_.languageFile), zt::ReadFile(source));
        for (int code = 1; code <= 65535; ++code) {
            const LPCWSTR key = SM_MessageKey(code);
            if (!key) continue;
            WCHAR text[256] = {};
            GetPrivateProfileStringW(u"string", key, u"", text, 256, app_.languageFile);
            EXPECT_GT(lstrlenW(text), 2) << S(key);
        }
        for (LPCWSTR key : {u"title", u"group", u"btn001", u"btn002"}) {
            WCHAR text[256] = {};
            GetPrivateProfileStringW(u"string", key, u"", text, 256, app_.languageFile);
            EXPECT_GT(lstrlenW(text), 1) << S(key);
        }
        WCHAR jam[256] = {};
        GetPrivateProfileStringW(u"string", u"msg009", u"", jam, 256, app_.languageFile);
        rec_ = Recorder{};
        SM_ResetStatus(&app_);
        HandOver(WM_SM_PSTATUS, u"  33|");
        Ticks(1);
        ASSERT_EQ(rec_.shown.size(), 1u);
        EXPECT_EQ(std::u16string(rec_.shown[0].message), std::u16string(jam));
        if (tag != "en") {
            EXPECT_NE(std::u16string(rec_.shown[0].message), u"Paper Jam.");
        }
    }
}

// Every code with a message has its own key and a text, and each key is
// used once.
TEST(SmMessages, EveryListedCodeHasAKeyAndText) {
    const int codes[] = {1,   2,   3,   5,   6,   7,   32,  33,  34,  35,  80,  112, 126, 129, 130, 133,
                         134, 135, 136, 256, 257, 258, 259, 260, 261, 262, 263, 264, 265, 266, 267, 268,
                         269, 270, 271, 272, 273, 274, 275, 276, 277, 278, 279, 280, 281, 282, 283, 65535};
    std::vector<std::u16string> keys;
    for (int c : codes) {
        SCOPED_TRACE(c);
        ASSERT_NE(SM_MessageKey(c), nullptr);
        ASSERT_NE(SM_MessageDefault(c), nullptr);
        EXPECT_GT(lstrlenW(SM_MessageDefault(c)), 3);
        for (const auto& k : keys) EXPECT_NE(k, SM_MessageKey(c));
        keys.push_back(SM_MessageKey(c));
    }
    for (int c : {0, 4, 48, 117, 118, 131, 284, 65534}) EXPECT_EQ(SM_MessageKey(c), nullptr) << c;
}

// Code 117 while the job is being sent deletes it in the spooler, without a
// dialog.
TEST_F(SmStatus, CancelCodeDeletesThePrintingJob) {
    const DWORD status = PrintJob([&](DWORD) {
        HandOver(WM_SM_PSTATUS, u" 117|");
        Ticks(1);
    });
    EXPECT_TRUE(rec_.shown.empty());
    EXPECT_TRUE(status == ~DWORD{0} || (status & JOB_STATUS_DELETING)) << status;
    EXPECT_FALSE(status != ~DWORD{0} && (status & JOB_STATUS_PRINTED)) << status;
}

// A cancel code left from a job that is no longer sent never acts on the
// job that has its number now.
TEST_F(SmStatus, StaleCancelCodeLeavesTheJobAlone) {
    const DWORD status = PrintJob(
        [&](DWORD) {
            HandOver(WM_SM_PSTATUS, u" 117|");
            Ticks(1);
        },
        u"0");
    ASSERT_NE(status, ~DWORD{0});
    EXPECT_FALSE(status & JOB_STATUS_DELETING) << status;
    EXPECT_TRUE(status & JOB_STATUS_PRINTED) << status;
    // And a code naming a job that is not printing (already printed) does
    // nothing either.
    HandOver(WM_SM_PSTATUS, u" 117|");
    Set(kSecJobInfo, kKeyLMRun, u"1");
    Ticks(1);
    EXPECT_EQ(SM_SetPrinterJob(&app_, JOB_CONTROL_CANCEL), 0);
}

// The user's Delete on a jam cancels the job being sent and clears the
// printer status.
TEST_F(SmStatus, DeleteCancelsTheJobAndClearsThePrinterStatus) {
    DWORD during = 0;
    const DWORD status = PrintJob([&](DWORD) {
        HandOver(WM_SM_PSTATUS, u"  33|");
        Ticks(1);
        during = PrinterStatus();
        ASSERT_EQ(rec_.shown.size(), 1u);
        SM_OnDelete(&app_);
    });
    EXPECT_EQ(during, DWORD{PRINTER_STATUS_PAPER_JAM});
    EXPECT_TRUE(status == ~DWORD{0} || (status & JOB_STATUS_DELETING)) << status;
    EXPECT_EQ(PrinterStatus(), 0u);
    EXPECT_EQ(rec_.hides, 1);
}

// A printer of another driver that got the name: no job command there.
TEST_F(SmStatus, JobCommandsOnlyOnAPrinterOfThisDriver) {
    std::u16string n = u"Other", drv = u"other.dll", ui = u"otherui.dll", data = u"other.ini";
    DRIVER_INFO_3W di{};
    di.cVersion = 3;
    di.pName = n.data();
    di.pDriverPath = drv.data();
    di.pConfigFile = ui.data();
    di.pDataFile = data.data();
    ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)));
    HANDLE other = AddPrinter(u"Elsewhere", u"Other");
    ASSERT_NE(other, nullptr);
    std::u16string doc = u"theirs";
    DOC_INFO_1W info{doc.data(), nullptr, nullptr};
    const DWORD job = StartDocPrinterW(other, 1, reinterpret_cast<LPBYTE>(&info));
    ASSERT_NE(job, 0u);
    Set(kSecPrinterInfo, kKeyPrinterName, u"Elsewhere");
    Set(kSecJobInfo, kKeyJobID, Utf8ToUtf16(std::to_string(job)));
    Set(kSecJobInfo, kKeyLMRun, u"1");
    EXPECT_EQ(SM_SetPrinterJob(&app_, JOB_CONTROL_CANCEL), 0);
    EXPECT_TRUE(trace_.Has("printer of another driver"));
    EndDocPrinter(other);
    ClosePrinter(other);
}

// The printer status for each first code, and "unchanged" for the rest.
TEST(SmSpooler, PrinterStatusByFirstCode) {
    const std::pair<int, LONG> cases[] = {
        {1, PRINTER_STATUS_USER_INTERVENTION}, {4, PRINTER_STATUS_ERROR},      {48, PRINTER_STATUS_ERROR},
        {277, PRINTER_STATUS_ERROR},           {266, PRINTER_STATUS_DOOR_OPEN}, {7, PRINTER_STATUS_NO_TONER},
        {270, PRINTER_STATUS_PAPER_OUT},       {264, PRINTER_STATUS_PAPER_JAM}, {282, PRINTER_STATUS_PAPER_PROBLEM},
        {112, PRINTER_STATUS_BUSY},            {126, PRINTER_STATUS_OFFLINE},   {129, 0},
        {131, 0},                              {132, PRINTER_STATUS_PRINTING},  {135, PRINTER_STATUS_TONER_LOW},
        {136, -1},                             {272, -1},                       {65535, -1},
    };
    for (const auto& [code, status] : cases) EXPECT_EQ(SM_PrinterStatusOf(code), status) << code;
}

// The program's command line, split its own way.
TEST(SmParameter, SplitsTheCommandLine) {
    struct Case {
        std::u16string line;
        std::vector<std::u16string> args;
    };
    const Case cases[] = {
        {u"", {}},
        {u"Zep7k1", {u"Zep7k1"}},
        {u"PREHEAT Office", {u"PREHEAT", u"Office"}},
        {u"PREHEAT  Office", {u"PREHEAT", u"", u"Office"}},
        {u"PREHEAT Office ", {u"PREHEAT", u"Office", u""}},
        {u"PREHEAT \"Main Office Printer\"", {u"PREHEAT", u"Main Office Printer"}},
        {u"PRN \"c:\\a b\\job.prn\" x", {u"PRN", u"c:\\a b\\job.prn", u"x"}},
        {u"wmFile pre\"fix with\"tail", {u"wmFile", u"prefix withtail"}},
        {u"a\\\"b", {u"a\\b"}},  // no escapes: the backslash stays, the quote goes
    };
    for (const Case& c : cases) {
        std::u16string line = c.line;
        LPWSTR list[SM_MAX_ARGS] = {};
        int count = -1;
        const int n = SM_GetParameter(line.data(), list, &count);
        ASSERT_EQ(n, static_cast<int>(c.args.size())) << S(c.line);
        EXPECT_EQ(count, n);
        for (int i = 0; i < n; ++i) EXPECT_EQ(std::u16string(list[i]), c.args[static_cast<size_t>(i)]) << S(c.line);
    }
}

TEST(SmParameter, HoldsAtMostTheListsRoom) {
    std::u16string line;
    for (int i = 0; i < SM_MAX_ARGS + 40; ++i) line += u"x ";
    std::vector<LPWSTR> list(SM_MAX_ARGS, nullptr);
    int count = 0;
    EXPECT_EQ(SM_GetParameter(line.data(), list.data(), &count), SM_MAX_ARGS);
    EXPECT_EQ(std::u16string(list[SM_MAX_ARGS - 1]), u"x");
}

TEST(SmParameter, SkipsTheProgramName) {
    std::u16string a = u"\"/opt/my dir/Zep7k1sm\" PREHEAT x", b = u"Zep7k1sm charset 1041", c = u"Zep7k1sm";
    EXPECT_EQ(std::u16string(SM_SkipProgramName(a.data())), u"PREHEAT x");
    EXPECT_EQ(std::u16string(SM_SkipProgramName(b.data())), u"charset 1041");
    EXPECT_EQ(std::u16string(SM_SkipProgramName(c.data())), u"");
}

// --- the status dialog on the headless dialog layer ---
class SmDialog : public SmStatus {
protected:
    void SetUp() override {
        SmStatus::SetUp();
        app_.view = SM_DialogView(&app_);
    }
    void TearDown() override {
        if (HWND d = SM_DialogWindow()) DestroyWindow(d);
        SmStatus::TearDown();
    }
    static std::u16string Text(HWND w) {
        WCHAR buf[256] = {};
        GetWindowTextW(w, buf, 256);
        return buf;
    }
};

// The dialog as each hand-over shows it: the message and the buttons it
// offers, the focus on the button to press, always on top of other windows;
// a later list updates the same dialog in place.
TEST_F(SmDialog, ShowsTheFirstCodeWithItsButtons) {
    struct Case {
        const char* what;
        std::u16string status;
        std::u16string message;
        bool continueShown;
    };
    const Case cases[] = {
        {"jam", u"  33|", u"Paper Jam.", false},
        {"mismatch", u"  35|", u"Paper Mismatch.", true},
        {"cover, after busy", u" 112|   5|", u"Front cover open.", false},
        {"store name", u" 277|StoreName|NEWNAME|", u"Store job name change to NEWNAME.", true},
        {"jam again", u" 260|", u"Paper jam.", false},
    };
    HWND first = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandOver(WM_SM_PSTATUS, c.status);
        Ticks(1);
        HWND d = SM_DialogWindow();
        ASSERT_NE(d, nullptr);
        if (!first) first = d;
        EXPECT_EQ(d, first) << "updated in place";
        EXPECT_TRUE(IsWindowVisible(d));
        EXPECT_TRUE(GetWindowLongW(d, GWL_EXSTYLE) & WS_EX_TOPMOST);
        EXPECT_EQ(GetParent(d), SM_MainWindow());
        EXPECT_EQ(Text(d), u"MFP Status Monitor");
        EXPECT_EQ(zplat::DlgText(d, 1001), c.message);
        EXPECT_EQ(zplat::DlgText(d, 1118), u"Status Message");
        EXPECT_EQ(zplat::DlgText(d, 1117), u"Delete");
        EXPECT_EQ(zplat::DlgText(d, 1119), u"Continue");
        EXPECT_TRUE(zplat::DlgVisible(d, 1117));
        EXPECT_EQ(zplat::DlgVisible(d, 1119), c.continueShown);
        EXPECT_EQ(zplat::DlgFocus(), GetDlgItem(d, c.continueShown ? 1119 : 1117));
    }
}

// The texts come from the user's language file.
TEST_F(SmDialog, TextsFromTheLanguageFile) {
    ASSERT_EQ(MISC_SetRegValue(MISC_REG_LANGUAGE, 0x040C, kModelName), 1);
    SM_InitApp(&app_);
    app_.resident = TRUE;
    app_.view = SM_DialogView(&app_);
    for (const auto& [key, text] : std::vector<std::pair<std::u16string, std::u16string>>{
             {u"msg011", u"Papier non conforme."},
             {u"title", u"Moniteur (essai)"},
             {u"group", u"Message d'etat"},
             {u"btn001", u"Supprimer"},
             {u"btn002", u"Continuer"}})
        ASSERT_TRUE(WritePrivateProfileStringW(u"string", key.c_str(), text.c_str(), app_.languageFile));
    HandOver(WM_SM_PSTATUS, u"  35|");
    Ticks(1);
    HWND d = SM_DialogWindow();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Text(d), u"Moniteur (essai)");
    EXPECT_EQ(zplat::DlgText(d, 1001), u"Papier non conforme.");
    EXPECT_EQ(zplat::DlgText(d, 1118), u"Message d'etat");
    EXPECT_EQ(zplat::DlgText(d, 1117), u"Supprimer");
    EXPECT_EQ(zplat::DlgText(d, 1119), u"Continuer");
}

// Continue on a mismatch, pressed in the dialog: "ContinuePrint" = "1" and
// the dialog gone; on a jam the hidden button can't be pressed.
TEST_F(SmDialog, ContinueButtonWritesContinuePrint) {
    HandOver(WM_SM_PSTATUS, u"  33|");
    Ticks(1);
    HWND d = SM_DialogWindow();
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(zplat::DlgClick(d, 1119)) << "hidden for a jam";
    EXPECT_EQ(Get(kSecPrinterInfo, kKeyContinuePrint), u"");
    HandOver(WM_SM_PSTATUS, u"  35|");
    Ticks(1);
    ASSERT_EQ(SM_DialogWindow(), d);
    EXPECT_TRUE(zplat::DlgClick(d, 1119));
    EXPECT_EQ(Get(kSecPrinterInfo, kKeyContinuePrint), u"1");
    EXPECT_FALSE(IsWindow(d));
    EXPECT_EQ(SM_DialogWindow(), nullptr);
    EXPECT_FALSE(app_.dialogShown);
    Ticks(2);
    EXPECT_EQ(SM_DialogWindow(), nullptr) << "the same mismatch is not shown again";
}

// Delete pressed in the dialog while the job is being sent: the job is
// cancelled in the spooler, the printer status cleared, the dialog gone.
TEST_F(SmDialog, DeleteButtonCancelsTheJob) {
    HWND d = nullptr;
    const DWORD status = PrintJob([&](DWORD) {
        HandOver(WM_SM_PSTATUS, u"  33|");
        Ticks(1);
        d = SM_DialogWindow();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(PrinterStatus(), DWORD{PRINTER_STATUS_PAPER_JAM});
        EXPECT_TRUE(zplat::DlgClick(d, 1117));
    });
    EXPECT_TRUE(status == ~DWORD{0} || (status & JOB_STATUS_DELETING)) << status;
    EXPECT_EQ(PrinterStatus(), 0u);
    EXPECT_FALSE(IsWindow(d));
    EXPECT_EQ(SM_DialogWindow(), nullptr);
}

// The language monitor's "status gone" (1026) and the dialog's own close
// box both take the dialog away; only the first forgets what was shown.
TEST_F(SmDialog, HiddenOnStatusGoneAndOnClose) {
    HandOver(WM_SM_PSTATUS, u"  33|");
    Ticks(1);
    HWND d = SM_DialogWindow();
    ASSERT_NE(d, nullptr);
    HandOver(WM_SM_EXIT, u"");
    Ticks(1);
    EXPECT_FALSE(IsWindow(d));
    EXPECT_EQ(PrinterStatus(), 0u);
    // Shown again after the hide; closed by its close box it stays closed
    // for the same list.
    HandOver(WM_SM_PSTATUS, u"  33|");
    Ticks(1);
    d = SM_DialogWindow();
    ASSERT_NE(d, nullptr);
    SendMessageW(d, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(d));
    HandOver(WM_SM_PSTATUS, u"  33|");
    Ticks(1);
    EXPECT_EQ(SM_DialogWindow(), nullptr);
    EXPECT_TRUE(trace_.Has("WndProc: Error status same"));
}

// The program's message loop runs while the timer waits: a close posted to
// the dialog takes it away within the tick, and the main window's exit
// message ends the resident instance at that tick.
TEST_F(SmDialog, MessagesAreHandledBetweenTicks) {
    HandOver(WM_SM_PSTATUS, u"  33|");
    Ticks(1);
    HWND d = SM_DialogWindow();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(PostMessageW(d, WM_CLOSE, 0, 0));
    Ticks(1);
    EXPECT_FALSE(IsWindow(d));
    HWND main = SM_MainWindow();
    ASSERT_NE(main, nullptr);
    // The hidden main window's menu keeps only Close.
    HMENU menu = GetSystemMenu(main, FALSE);
    ASSERT_EQ(GetMenuItemCount(menu), 2);
    EXPECT_EQ(GetMenuItemID(menu, 1), UINT{SC_CLOSE});
    ASSERT_TRUE(PostMessageW(main, WM_SM_EXIT, 0, 0));
    EXPECT_EQ(SM_RunResident(&app_, 8), 1);
    EXPECT_FALSE(IsWindow(main));
    EXPECT_TRUE(trace_.Has("WndProc: WM_DESTROY"));
}

}  // namespace
