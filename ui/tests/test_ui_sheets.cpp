// The property-sheet protocol played as the common property-sheet library
// plays it (INIT, GET_INFO_HEADER, SET_RESULT, DESTROY) on the document and
// device sheet functions, the UIDATA self-check, and the printer events and
// driver upgrade.
#include "drvfixture.h"
#include "testroot.h"
#include "ui.h"

#include "common/records.h"
#include "win32/profile.h"
#include "win32/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The common UI's service function: records what the sheet asked of it.
struct CommonUi {
    // Function code and second LPARAM of each call, in call order. The sheet handle and the first
    // LPARAM are dropped, so a test can't check them through this list.
    std::vector<std::pair<UINT, LPARAM>> calls;
};
// The callback gets no pointer to the fixture, so the running test publishes its recorder here.
// While it is null, calls are answered but not recorded.
CommonUi* g_ui = nullptr;
// Answers 1 whatever the function code, so a routine that calls it sees success and its failure
// path is not exercised here.
LONG_PTR ComPropSheet(HANDLE, UINT function, LPARAM, LPARAM lParam2) {
    if (g_ui) g_ui->calls.emplace_back(function, lParam2);
    return 1;
}

// Fixture for the sheet, event and upgrade tests: one printer named "Office" with an open handle,
// plus the recorder behind the callback.
class UiSheets : public ::testing::Test {
protected:
    // The recorder is published last. If the printer can't be added, the fatal assertion leaves
    // here with g_ui still null and the test body does not run.
    void SetUp() override {
        printer = zt::AddDriverPrinter(u"Office");
        ASSERT_NE(printer, nullptr);
        g_ui = &common;
    }
    // Runs even when SetUp failed, hence the null check on the handle. The handle is closed here,
    // while the root and clock members still exist, since members are destroyed only after
    // TearDown.
    void TearDown() override {
        g_ui = nullptr;
        if (printer) ClosePrinter(printer);
    }
    // Builds the block for a first call, with UserData and Result zero. INIT puts the record's
    // address into UserData, so a test must pass the same block, or a copy of it, to the later
    // reasons and change only Reason.
    PROPSHEETUI_INFO Info(WORD reason, LPARAM init) {
        PROPSHEETUI_INFO info{};
        info.cbSize = sizeof info;
        info.Version = 0x100;
        info.Reason = reason;
        info.hComPropSheet = reinterpret_cast<HANDLE>(0x5151);
        info.pfnComPropSheet = &ComPropSheet;
        info.lParamInit = init;
        return info;
    }
    zt::TempRoot root;
    zt::FakeClockScope clock;
    HANDLE printer = nullptr;
    CommonUi common;
};

// Takes one block through a whole life of the sheets for each mode, so the record made by INIT is
// the one the title, result, save and destroy steps work on.
TEST_F(UiSheets, DocumentSheetsProtocol) {
    alignas(8) ENVIRONMENT in, out;
    SetDefaultDevMode(&in, u"Office", TRUE);
    in.dm.dmCopies = 7;
    // The fill marks the output as unwritten: without a save, dmSize would read back as 0xCDCD and
    // not 220.
    std::memset(&out, 0xCD, sizeof out);
    std::u16string name = u"Office";

    struct Case {
        DWORD mode;
        bool withOutput;
        DWORD flags;  // the record's sheet flags after INIT
    };
    // Write permission needs three things together: an output buffer, DM_OUT_BUFFER or DM_UPDATE
    // in the mode, and no DM_NOPERMISSION. The first two rows meet them by either bit; the last
    // three each miss one, in the order permission, buffer, mode bit.
    const Case cases[] = {
        {DM_IN_BUFFER | DM_OUT_BUFFER | DM_IN_PROMPT, true, UIDATA_DOCUMENT | UIDATA_MAY_WRITE},
        {DM_UPDATE | DM_IN_PROMPT, true, UIDATA_DOCUMENT | UIDATA_MAY_WRITE},
        {DM_OUT_BUFFER | DM_NOPERMISSION, true, UIDATA_DOCUMENT},
        {DM_OUT_BUFFER | DM_IN_PROMPT, false, UIDATA_DOCUMENT},
        {DM_IN_PROMPT, true, UIDATA_DOCUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        // INIT reaches this header through lParamInit. It is declared inside the loop so that it
        // outlives every call made for its case.
        DOCUMENTPROPERTYHEADER header{sizeof header, 0, printer, name.data(), &in.dm, c.withOutput ? &out.dm : nullptr,
                                      0, c.mode};
        PROPSHEETUI_INFO info = Info(PROPSHEETUI_REASON_INIT, reinterpret_cast<LPARAM>(&header));
        // Fatal on failure, because the lines below read the record through UserData.
        ASSERT_EQ(DrvDocumentPropertySheets(&info, 0), 1);
        EXPECT_EQ(info.Result, 0u);
        auto* ui = reinterpret_cast<UIDATA*>(info.UserData);
        ASSERT_TRUE(PSUI_ValidUiData(ui));
        EXPECT_EQ(ui->dwFlags, c.flags);
        // Without write permission the record holds no output at all, even where the caller passed
        // a buffer, as in the third and fifth rows.
        EXPECT_EQ(ui->pdmOut, (c.flags & UIDATA_MAY_WRITE) ? &out.dm : nullptr);
        EXPECT_EQ(ui->pdmIn, &in.dm);
        // The edit pointer leads into the record itself, so a bytewise copy of a record would
        // still edit the original's settings.
        EXPECT_EQ(ui->pEnvEdit, &ui->env);
        EXPECT_EQ(ui->pfnComPropSheet, &ComPropSheet);
        EXPECT_EQ(ui->env.dm.dmCopies, 7);  // the caller's settings, validated
        EXPECT_EQ(std::u16string(ui->PrinterName), u"Office");

        // The title: nothing to fill in, the answer is 1.
        info.Reason = PROPSHEETUI_REASON_GET_INFO_HEADER;
        PROPSHEETUI_INFO_HEADER title{};
        EXPECT_EQ(DrvDocumentPropertySheets(&info, reinterpret_cast<LPARAM>(&title)), 1);
        EXPECT_EQ(info.Result, 1u);
        EXPECT_EQ(title.pTitle, nullptr);

        info.Reason = PROPSHEETUI_REASON_SET_RESULT;
        SETRESULT_INFO result{sizeof result, 0, nullptr, CPSUI_OK};
        EXPECT_EQ(DrvDocumentPropertySheets(&info, reinterpret_cast<LPARAM>(&result)), 1);
        EXPECT_EQ(info.Result, static_cast<ULONG_PTR>(CPSUI_OK));

        // OK pressed on a page: the save routine reports OK to the common UI.
        ui->dwCloseState = UIDATA_CLOSED_OK;
        // Drops whatever earlier steps recorded, so the count of one below belongs to the save
        // alone.
        common.calls.clear();
        // The save must succeed and report OK in the read-only cases too; there it has no output
        // to write.
        EXPECT_EQ(ui->pfnSave(ui), 1);
        ASSERT_EQ(common.calls.size(), 1u);
        EXPECT_EQ(common.calls[0].first, static_cast<UINT>(CPSFUNC_SET_RESULT));
        EXPECT_EQ(common.calls[0].second, CPSUI_OK);

        info.Reason = PROPSHEETUI_REASON_DESTROY;
        // Cleared first, so the OK seen after DESTROY must have been put there by that call.
        // UserData must end as zero, leaving no pointer to the freed record.
        info.Result = 0;
        EXPECT_EQ(DrvDocumentPropertySheets(&info, 0), 1);
        EXPECT_EQ(info.Result, static_cast<ULONG_PTR>(CPSUI_OK));
        EXPECT_EQ(info.UserData, 0u);
    }
    // Only an output the record may write was written (by the save above).
    alignas(8) ENVIRONMENT got;
    // Copied out whole before it is read. 220 is the size of the public DEVMODEW, and 7 is the
    // copy count set in the input at the start.
    std::memcpy(&got, &out, sizeof got);
    EXPECT_EQ(got.dm.dmSize, 220);
    EXPECT_EQ(got.dm.dmCopies, 7);
}

// Uses EXPECT because a fatal assertion can't be used in a function that returns a value. On
// failure the caller gets whatever path was left in the buffer.
std::u16string Settings() {
    WCHAR ini[MAX_PATH] = {};
    EXPECT_TRUE(Util_GetSettingsFile(ini));
    return ini;
}

// An opening of the document sheets applies the printer's capability record
// to freshly built working tables, and resolves the paper against what the
// printer has; the capabilities answer from the built-in tables whatever
// the record says. The printer is asked at most every five seconds.
TEST_F(UiSheets, OpeningAppliesTheCapabilityRecord) {
    const std::u16string ini = Settings();
    ASSERT_TRUE(MISC_CreateUniFile(ini.c_str()));
    // The printer takes A4 (2) and Letter (15), plain (8) and thick (17)
    // paper, and has its main tray.
    ASSERT_TRUE(WritePrivateProfileStringW(u"Printer Capability", u"PAPER", u"   2|  15|", ini.c_str()));
    // These are the printer's own codes, not the driver's: the expectations below show 8 and 17
    // turning up as media 257 and 258, as papers 2 and 15 do as 9 and 1.
    ASSERT_TRUE(WritePrivateProfileStringW(u"Printer Capability", u"MEDIATYPE", u"   8|  17|", ini.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(u"Printer Capability", u"TRAY", u"   1|", ini.c_str()));

    alignas(8) ENVIRONMENT in;
    SetDefaultDevMode(&in, u"Office", TRUE);
    in.dm.dmPaperSize = DMPAPER_B5;  // a paper the printer does not report
    std::u16string name = u"Office";
    DOCUMENTPROPERTYHEADER header{sizeof header, 0, printer, name.data(), &in.dm, nullptr, 0, DM_IN_PROMPT};
    // Returning the block by value is fine: UserData points to a record living in its own heap,
    // not inside the block. Each opening needs a matching DESTROY.
    auto open = [&] {
        PROPSHEETUI_INFO info = Info(PROPSHEETUI_REASON_INIT, reinterpret_cast<LPARAM>(&header));
        EXPECT_EQ(DrvDocumentPropertySheets(&info, 0), 1);
        return info;
    };
    // Reads the stored time of the last query; an empty string means that none was stored.
    auto tick = [&] {
        WCHAR v[32] = {};
        GetPrivateProfileStringW(u"Printer Capability", u"Tickcount", u"", v, 32, ini.c_str());
        return std::u16string(v);
    };

    PROPSHEETUI_INFO info = open();
    auto* ui = reinterpret_cast<UIDATA*>(info.UserData);
    ASSERT_TRUE(PSUI_ValidUiData(ui));
    WORKING_TABLES t;
    // Must follow the opening, which rebuilds and narrows the shared tables. The snapshot is a
    // private copy, so later rebuilds don't disturb the loops below.
    Util_SnapshotWorkingTables(&t);
    // Rows end at code 0, and bit 0 of Enabled marks a usable one. The lists therefore come out in
    // table order, not in the order of the record.
    std::vector<int> papers, media;
    for (int i = 0; t.papers[i].code; ++i)
        if (t.papers[i].Enabled & 1) papers.push_back(t.papers[i].code);
    for (int i = 0; t.media[i].code; ++i)
        if (t.media[i].Enabled & 1) media.push_back(t.media[i].code);
    EXPECT_EQ(papers, (std::vector<int>{9, 1}));
    EXPECT_EQ(media, (std::vector<int>{257, 258}));
    // Either reported paper will do; the test doesn't fix which one replaces B5.
    EXPECT_TRUE(ui->env.dm.dmPaperSize == DMPAPER_A4 || ui->env.dm.dmPaperSize == DMPAPER_LETTER)
        << ui->env.dm.dmPaperSize;
    const std::u16string first = tick();
    EXPECT_EQ(first, Utf8ToUtf16(std::to_string(GetTickCount())));
    info.Reason = PROPSHEETUI_REASON_DESTROY;
    EXPECT_EQ(DrvDocumentPropertySheets(&info, 0), 1);

    // Device capabilities answer from the built-in tables.
    EXPECT_EQ(DrvDeviceCapabilities(printer, name.data(), DC_PAPERS, nullptr, nullptr), 8u);
    // All seven media are counted although the opening above left just two enabled. With no output
    // buffer the call returns the count.
    EXPECT_EQ(DrvDeviceCapabilities(printer, name.data(), DC_MEDIATYPES, nullptr, nullptr), 7u);

    // Opened again within five seconds: not asked again.
    clock.clock.Advance(4000);
    info = open();
    EXPECT_EQ(tick(), first);
    info.Reason = PROPSHEETUI_REASON_DESTROY;
    DrvDocumentPropertySheets(&info, 0);
    // 4000 + 1500 = 5500 ms since the first query, past the limit of 5000. The second opening must
    // not have restarted the interval, or only 1500 ms would have gone by.
    clock.clock.Advance(1500);
    info = open();
    EXPECT_EQ(tick(), Utf8ToUtf16(std::to_string(GetTickCount())));
    // Guards the line above: had the clock not moved, an old stored value would match it as well.
    EXPECT_NE(tick(), first);
    info.Reason = PROPSHEETUI_REASON_DESTROY;
    DrvDocumentPropertySheets(&info, 0);
}

// Checks that a record whose self-pointers don't both hold its own address is turned away by each
// later reason, and that the intact record can still be destroyed afterwards.
TEST_F(UiSheets, DamagedRecordIsRefused) {
    alignas(8) ENVIRONMENT in;
    SetDefaultDevMode(&in, u"Office", TRUE);
    DOCUMENTPROPERTYHEADER header{sizeof header, 0, printer, nullptr, &in.dm, nullptr, 0, DM_IN_PROMPT};
    PROPSHEETUI_INFO info = Info(PROPSHEETUI_REASON_INIT, reinterpret_cast<LPARAM>(&header));
    ASSERT_EQ(DrvDocumentPropertySheets(&info, 0), 1);
    auto* ui = reinterpret_cast<UIDATA*>(info.UserData);

    // A copy of the record at another address, and the record with either
    // self-pointer damaged, fail every later reason.
    auto copy = std::make_unique<UIDATA>();
    // The copy's self-pointers still hold the original's address, which is what gives it away. Its
    // hHeap is also the original's, so a DESTROY that accepted the copy would act on the wrong
    // heap.
    std::memcpy(copy.get(), ui, sizeof(UIDATA));
    // Round 0 passes the copy, round 1 points pSelf at another readable record, and round 2 clears
    // pSelf2. Round 1 shows that a non-null pointer is not enough: the address must match.
    for (int damage = 0; damage < 3; ++damage) {
        SCOPED_TRACE(damage);
        UIDATA* bad = ui;
        if (damage == 0) bad = copy.get();
        if (damage == 1) ui->pSelf = copy.get();
        if (damage == 2) ui->pSelf2 = nullptr;
        for (WORD reason : {PROPSHEETUI_REASON_GET_INFO_HEADER, PROPSHEETUI_REASON_SET_RESULT,
                            PROPSHEETUI_REASON_DESTROY}) {
            // A fresh block for each call keeps the good UserData in info for the final DESTROY.
            PROPSHEETUI_INFO later = info;
            later.Reason = reason;
            later.UserData = reinterpret_cast<ULONG_PTR>(bad);
            SETRESULT_INFO result{sizeof result, 0, nullptr, 1};
            EXPECT_EQ(DrvDocumentPropertySheets(&later, reinterpret_cast<LPARAM>(&result)), -1) << "reason " << reason;
        }
        // Undone after each round, so that rounds don't add up and the record is valid again for
        // the DESTROY at the end.
        ui->pSelf = ui;
        ui->pSelf2 = ui;
    }
    // Device sheets: the same check, with ERROR_INVALID_DATA.
    DEVICEPROPERTYHEADER dev{sizeof dev, 0, printer, nullptr};
    PROPSHEETUI_INFO d = Info(PROPSHEETUI_REASON_DESTROY, reinterpret_cast<LPARAM>(&dev));
    d.UserData = reinterpret_cast<ULONG_PTR>(copy.get());
    // Cleared so that the error code checked below can only come from this call.
    SetLastError(0);
    EXPECT_EQ(DrvDevicePropertySheets(&d, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    // No header at all.
    EXPECT_EQ(DrvDocumentPropertySheets(nullptr, 0), -1);
    PROPSHEETUI_INFO none = Info(PROPSHEETUI_REASON_INIT, 0);
    SetLastError(0);
    EXPECT_EQ(DrvDevicePropertySheets(&none, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(DrvDevicePropertySheets(nullptr, 0), -1);

    info.Reason = PROPSHEETUI_REASON_DESTROY;
    EXPECT_EQ(DrvDocumentPropertySheets(&info, 0), 1);
}

TEST_F(UiSheets, DeviceSheetProtocol) {
    std::u16string name = u"Office";
    // Unlike the document sheets, write permission here hangs on one header flag: 0 gives
    // UIDATA_MAY_WRITE, DPS_NOPERMISSION withholds it.
    for (WORD flags : {WORD{0}, WORD{DPS_NOPERMISSION}}) {
        SCOPED_TRACE(flags);
        DEVICEPROPERTYHEADER header{sizeof header, flags, printer, name.data()};
        PROPSHEETUI_INFO info = Info(PROPSHEETUI_REASON_INIT, reinterpret_cast<LPARAM>(&header));
        ASSERT_EQ(DrvDevicePropertySheets(&info, 0), 1);
        auto* ui = reinterpret_cast<UIDATA*>(info.UserData);
        ASSERT_TRUE(PSUI_ValidUiData(ui));
        EXPECT_EQ(ui->dwFlags, flags ? DWORD{UIDATA_DEVICE} : DWORD{UIDATA_DEVICE | UIDATA_MAY_WRITE});
        // The device header carries no device modes, so the record has neither an input nor an
        // output.
        EXPECT_EQ(ui->pdmIn, nullptr);
        EXPECT_EQ(ui->pdmOut, nullptr);

        info.Reason = PROPSHEETUI_REASON_GET_INFO_HEADER;
        PROPSHEETUI_INFO_HEADER title{};
        title.cbSize = sizeof title;
        EXPECT_EQ(DrvDevicePropertySheets(&info, reinterpret_cast<LPARAM>(&title)), 1);
        EXPECT_EQ(title.Flags, PSUIHDRF_PROPTITLE | PSUIHDRF_NOAPPLYNOW);
        // Pins the numeric value next to the names: the two flags are 2 and 4, together 6.
        EXPECT_EQ(title.Flags, 6);
        // Compares addresses, not text: the title is the caller's own string, which must stay
        // alive as long as the title is in use.
        EXPECT_EQ(title.pTitle, name.data());
        EXPECT_EQ(title.IconID, 64082u);

        info.Reason = PROPSHEETUI_REASON_SET_RESULT;
        SETRESULT_INFO result{sizeof result, 0, nullptr, CPSUI_CANCEL};
        // CPSUI_CANCEL is 0, so a result left at zero would look right without being set; 99 rules
        // that out.
        info.Result = 99;
        EXPECT_EQ(DrvDevicePropertySheets(&info, reinterpret_cast<LPARAM>(&result)), 1);
        EXPECT_EQ(info.Result, static_cast<ULONG_PTR>(CPSUI_CANCEL));

        info.Reason = PROPSHEETUI_REASON_GET_ICON;
        // A reason the sheet doesn't serve fails without harming the record, as the successful
        // DESTROY after it shows.
        EXPECT_EQ(DrvDevicePropertySheets(&info, 0), -1);

        info.Reason = PROPSHEETUI_REASON_DESTROY;
        EXPECT_EQ(DrvDevicePropertySheets(&info, 0), 1);
        EXPECT_EQ(info.UserData, 0u);
    }
}

// The default text tells a missing key from one stored empty, a difference the printer-event test
// depends on.
std::u16string SettingsValue(const char16_t* section, const char16_t* key) {
    WCHAR ini[MAX_PATH] = {};
    EXPECT_TRUE(Util_GetSettingsFile(ini));
    WCHAR value[64] = {};
    GetPrivateProfileStringW(section, key, u"<absent>", value, 64, ini);
    return value;
}

TEST_F(UiSheets, PrinterEvents) {
    std::u16string name = u"Office";
    struct Row {
        INT event;
        BOOL rc;
        bool initializes;  // writes "Job Build" of "Printer Information" as empty
    };
    // Event numbers with no meaning, such as -3 and 99, also succeed and leave the settings alone.
    // Only INITIALIZE and CACHE_REFRESH reset the value.
    const Row rows[] = {
        {PRINTER_EVENT_CONFIGURATION_CHANGE, TRUE, false},
        {PRINTER_EVENT_ADD_CONNECTION, TRUE, false},
        {PRINTER_EVENT_DELETE_CONNECTION, TRUE, false},
        {PRINTER_EVENT_DELETE, TRUE, false},
        {PRINTER_EVENT_CACHE_DELETE, TRUE, false},
        {PRINTER_EVENT_ATTRIBUTES_CHANGED, TRUE, false},
        {-3, TRUE, false},
        {99, TRUE, false},
        {PRINTER_EVENT_INITIALIZE, TRUE, true},
        {PRINTER_EVENT_CACHE_REFRESH, TRUE, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("event " + std::to_string(r.event));
        WCHAR ini[MAX_PATH] = {};
        ASSERT_TRUE(Util_GetSettingsFile(ini));
        ASSERT_TRUE(MISC_CreateUniFile(ini));
        // Written again for every row, so a reset by one event can't carry over to the next.
        // Afterwards "1" means untouched and an empty value means initialized; a deleted key would
        // read as "<absent>" and fail either way.
        ASSERT_TRUE(WritePrivateProfileStringW(u"Printer Information", u"Job Build", u"1", ini));
        EXPECT_EQ(DrvPrinterEvent(name.data(), r.event, 0, 0), r.rc);
        EXPECT_EQ(SettingsValue(u"Printer Information", u"Job Build"), r.initializes ? u"" : u"1");
    }
}

TEST_F(UiSheets, UpgradePrinter) {
    std::u16string name = u"Office", unknown = u"Nobody";
    DRIVER_UPGRADE_INFO_1 info{name.data(), nullptr};
    EXPECT_TRUE(DrvUpgradePrinter(1, reinterpret_cast<LPBYTE>(&info)));
    // One fault at a time: an unsupported level with good data, then the supported level with no
    // data.
    for (auto [level, upgrade] : {std::pair<DWORD, LPBYTE>{2, reinterpret_cast<LPBYTE>(&info)},
                                  {1, nullptr}}) {
        SetLastError(0);
        EXPECT_FALSE(DrvUpgradePrinter(level, upgrade));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // Well formed, but it names a printer that was not added, so the call must fail; no particular
    // error code is required here.
    DRIVER_UPGRADE_INFO_1 gone{unknown.data(), nullptr};
    EXPECT_FALSE(DrvUpgradePrinter(1, reinterpret_cast<LPBYTE>(&gone)));
}

}  // namespace
