// Each user's own device mode of a printer beside the printer's default:
// printer information level 9 (the user's), level 8 (everyone's) and level 2
// (the user's when they have one, else everyone's), kept per user, so that
// one user's settings never reach another user's documents.
#include "common/devmode.h"
#include "drvfixture.h"
#include "testroot.h"

#include "win32/kernel.h"
#include "win32/spooler.h"
#include "win32/strings.h"
#include "win32/winddiui.h"
#include "zplat/root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Plays a user for the life of the object.
struct AsUser {
    explicit AsUser(const char16_t* name) { zplat::SetUserName(name); }
    ~AsUser() { zplat::SetUserName(u""); }
};

void AddDriver(const char16_t* config) {
    std::u16string name = u"Zep7k1", drv = u"Zep7k1drv.dll", ui = config, data = u"Zep7k1.ini";
    DRIVER_INFO_3W di{};
    di.cVersion = 3;
    di.pName = name.data();
    di.pDriverPath = drv.data();
    di.pConfigFile = ui.data();
    di.pDataFile = data.data();
    ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)));
}

HANDLE AddPrinter(const char16_t* printerName) {
    std::u16string n = printerName, port = u"NUL", d = u"Zep7k1";
    PRINTER_INFO_2W pi{};
    pi.pPrinterName = n.data();
    pi.pPortName = port.data();
    pi.pDriverName = d.data();
    return AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
}

HANDLE Open(const char16_t* printerName) {
    std::u16string n = printerName;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
    HANDLE h = nullptr;
    return OpenPrinterW(n.data(), &h, &defaults) ? h : nullptr;
}

// A public-only device mode told apart by its copies.
DEVMODEW Marked(short copies) {
    DEVMODEW dm{};
    dm.dmSize = sizeof(DEVMODEW);
    dm.dmFields = DM_COPIES;
    dm.dmCopies = copies;
    return dm;
}

// The level's record, in a buffer of the size the spooler asks for.
std::vector<uint64_t> Get(HANDLE h, DWORD level) {
    DWORD needed = 0;
    EXPECT_FALSE(GetPrinterW(h, level, nullptr, 0, &needed)) << level;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER)) << level;
    std::vector<uint64_t> buf((needed + 7) / 8);
    EXPECT_TRUE(GetPrinterW(h, level, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed)) << level;
    return buf;
}

// The copies of the level's device mode; 0 when it has none.
short MarkOf(HANDLE h, DWORD level) {
    std::vector<uint64_t> buf = Get(h, level);
    if (buf.empty()) return -1;
    const DEVMODEW* dm = level == 2 ? reinterpret_cast<const PRINTER_INFO_2W*>(buf.data())->pDevMode
                                    : reinterpret_cast<const PRINTER_INFO_9W*>(buf.data())->pDevMode;
    return dm ? dm->dmCopies : 0;
}

// Level 2 with a new device mode (null: the one read back, the record set
// again whole).
bool SetInfo2(HANDLE h, const DEVMODEW* dm) {
    std::vector<uint64_t> buf = Get(h, 2);
    auto* pi = reinterpret_cast<PRINTER_INFO_2W*>(buf.data());
    if (dm) pi->pDevMode = const_cast<DEVMODEW*>(dm);
    return SetPrinterW(h, 2, reinterpret_cast<LPBYTE>(pi), 0) != FALSE;
}

class UserDevMode : public ::testing::Test {
protected:
    void SetUp() override {
        AddDriver(u"Zep7k1ui.dll");  // not installed: no printer events
        HANDLE h = AddPrinter(u"Office");
        ASSERT_NE(h, nullptr);
        ClosePrinter(h);
    }
    zt::TempRoot root;
};

TEST_F(UserDevMode, LevelsTwoEightAndNineByUser) {
    enum Op { Look, Set8, Set9, Set2, Reset2 };
    struct Step {
        const char16_t* user;
        Op op;
        short mark;  // the device mode set (0: null)
        short want2, want8, want9;
    };
    const Step steps[] = {
        {u"alice", Look, 0, 0, 0, 0},     // nothing stored
        {u"alice", Set8, 10, 10, 10, 0},  // everyone's default
        {u"bob", Look, 0, 10, 10, 0},
        {u"alice", Set9, 20, 20, 10, 20},  // her own wins for her
        {u"bob", Look, 0, 10, 10, 0},      // and for nobody else
        {u"bob", Set9, 30, 30, 10, 30},
        {u"alice", Look, 0, 20, 10, 20},
        // Level 2 read back and set whole carries her own device mode:
        // everyone's default stays as it was.
        {u"alice", Reset2, 0, 20, 10, 20},
        {u"bob", Look, 0, 30, 10, 30},
        // A new device mode in level 2 is everyone's default; his own
        // still wins for him.
        {u"bob", Set2, 40, 30, 40, 30},
        {u"alice", Look, 0, 20, 40, 20},
        {u"alice", Set9, 0, 40, 40, 0},  // hers removed: the default again
        {u"alice", Set8, 0, 0, 0, 0},    // the default removed too
        {u"bob", Look, 0, 30, 0, 30},
        {u"bob", Set9, 0, 0, 0, 0},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(i);
        AsUser as(s.user);
        HANDLE h = Open(u"Office");
        ASSERT_NE(h, nullptr);
        DEVMODEW dm = Marked(s.mark);
        DEVMODEW* given = s.mark ? &dm : nullptr;
        PRINTER_INFO_9W info{given};
        switch (s.op) {
            case Look: break;
            case Set8: EXPECT_TRUE(SetPrinterW(h, 8, reinterpret_cast<LPBYTE>(&info), 0)); break;
            case Set9: EXPECT_TRUE(SetPrinterW(h, 9, reinterpret_cast<LPBYTE>(&info), 0)); break;
            case Set2: EXPECT_TRUE(SetInfo2(h, given)); break;
            case Reset2: EXPECT_TRUE(SetInfo2(h, nullptr)); break;
        }
        EXPECT_EQ(MarkOf(h, 2), s.want2);
        EXPECT_EQ(MarkOf(h, 8), s.want8);
        EXPECT_EQ(MarkOf(h, 9), s.want9);
        ClosePrinter(h);
    }
}

TEST_F(UserDevMode, EnumerationShowsTheUsersOwn) {
    DEVMODEW mine = Marked(7), everyone = Marked(3);
    AsUser as(u"alice");
    HANDLE h = Open(u"Office");
    ASSERT_NE(h, nullptr);
    PRINTER_INFO_8W all{&everyone};
    PRINTER_INFO_9W own{&mine};
    ASSERT_TRUE(SetPrinterW(h, 8, reinterpret_cast<LPBYTE>(&all), 0));
    ASSERT_TRUE(SetPrinterW(h, 9, reinterpret_cast<LPBYTE>(&own), 0));
    ClosePrinter(h);
    auto enumerated = [] {
        DWORD needed = 0, returned = 0;
        EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &returned);
        std::vector<uint64_t> buf((needed + 7) / 8);
        EXPECT_TRUE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, reinterpret_cast<LPBYTE>(buf.data()), needed,
                                  &needed, &returned));
        EXPECT_EQ(returned, 1u);
        const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
        return returned == 1 && pi->pDevMode ? pi->pDevMode->dmCopies : short{0};
    };
    EXPECT_EQ(enumerated(), 7);
    AsUser other(u"bob");
    EXPECT_EQ(enumerated(), 3);
}

TEST_F(UserDevMode, RefusedCalls) {
    HANDLE h = Open(u"Office");
    ASSERT_NE(h, nullptr);
    DEVMODEW bad = Marked(1);
    bad.dmSize = 4;  // does not reach dmFields
    PRINTER_INFO_9W badInfo{&bad};
    struct Case {
        DWORD level;
        LPBYTE info;
        DWORD error;
    };
    const Case cases[] = {
        {9, nullptr, ERROR_INVALID_PARAMETER},
        {8, nullptr, ERROR_INVALID_PARAMETER},
        {9, reinterpret_cast<LPBYTE>(&badInfo), ERROR_INVALID_PARAMETER},
        {8, reinterpret_cast<LPBYTE>(&badInfo), ERROR_INVALID_PARAMETER},
        {10, reinterpret_cast<LPBYTE>(&badInfo), ERROR_INVALID_LEVEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        SetLastError(0);
        EXPECT_FALSE(SetPrinterW(h, c.level, c.info, 0));
        EXPECT_EQ(GetLastError(), c.error);
    }
    DWORD needed = 0;
    EXPECT_FALSE(GetPrinterW(h, 10, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    // Nothing was stored by the refused calls.
    EXPECT_EQ(MarkOf(h, 8), 0);
    EXPECT_EQ(MarkOf(h, 9), 0);
    ClosePrinter(h);
}

// A printer that is deleted takes every user's device mode with it: a new
// printer given the same serial (its counter lost) starts from nothing.
TEST_F(UserDevMode, DeletingThePrinterForgetsEveryUsersOwn) {
    for (const char16_t* user : {u"alice", u"bob"}) {
        AsUser as(user);
        HANDLE h = Open(u"Office");
        ASSERT_NE(h, nullptr);
        DEVMODEW dm = Marked(5);
        PRINTER_INFO_9W own{&dm};
        ASSERT_TRUE(SetPrinterW(h, 9, reinterpret_cast<LPBYTE>(&own), 0));
        ClosePrinter(h);
    }
    {
        AsUser as(u"alice");
        HANDLE h = Open(u"Office");
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(DeletePrinter(h));
        ClosePrinter(h);
    }
    fs::remove(zplat::MapPath(u"C:\\Windows\\System32\\spool\\config\\printers.next"));
    HANDLE h = AddPrinter(u"Annex");
    ASSERT_NE(h, nullptr);
    ClosePrinter(h);
    for (const char16_t* user : {u"alice", u"bob"}) {
        AsUser as(user);
        SCOPED_TRACE(Utf16ToUtf8(zplat::UserName()));
        h = Open(u"Annex");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(MarkOf(h, 9), 0);
        EXPECT_EQ(MarkOf(h, 2), 0);
        ClosePrinter(h);
    }
}

// Through the package's own interface library, as an application asks it
// (DocumentPropertiesW, where "zep7k1 print" starts a job's device mode):
// what one user stores as their own is theirs alone.
class UserDevModeDriver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zt::InstallInterfaceLibrary());
        AddDriver(u"Zep7k1ui.dll");
        HANDLE h = AddPrinter(u"Office");
        ASSERT_NE(h, nullptr);
        ClosePrinter(h);
    }
    // The device mode the driver starts a document of the current user from.
    ENVIRONMENT Start() {
        alignas(8) ENVIRONMENT env{};
        std::u16string name = u"Office";
        HANDLE h = Open(u"Office");
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(DocumentPropertiesW(nullptr, h, name.data(), &env.dm, nullptr, DM_OUT_BUFFER), IDOK);
        ClosePrinter(h);
        return env;
    }
    zt::TempRoot root;
};

TEST_F(UserDevModeDriver, OneUsersSettingsDoNotReachAnothersDocuments) {
    std::u16string name = u"Office";
    ENVIRONMENT before;
    {
        AsUser as(u"alice");
        before = Start();
        ASSERT_NE(before.dm.dmPaperSize, DMPAPER_A5);
        alignas(8) ENVIRONMENT want = before, merged{};
        want.dm.dmPaperSize = DMPAPER_A5;
        want.dm.dmCopies = 3;
        want.dm.dmFields |= DM_PAPERSIZE | DM_COPIES;
        want.pdm.NUP = 4;
        HANDLE h = Open(u"Office");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(DocumentPropertiesW(nullptr, h, name.data(), &merged.dm, &want.dm, DM_IN_BUFFER | DM_OUT_BUFFER),
                  IDOK);
        PRINTER_INFO_9W own{&merged.dm};
        ASSERT_TRUE(SetPrinterW(h, 9, reinterpret_cast<LPBYTE>(&own), 0));
        ClosePrinter(h);
    }
    struct Want {
        const char16_t* user;
        short paper, copies;
        DWORD nup;
    };
    const Want wants[] = {
        {u"alice", DMPAPER_A5, 3, 4},
        {u"bob", before.dm.dmPaperSize, before.dm.dmCopies, before.pdm.NUP},
    };
    for (const Want& w : wants) {
        AsUser as(w.user);
        SCOPED_TRACE(Utf16ToUtf8(zplat::UserName()));
        const ENVIRONMENT env = Start();
        EXPECT_EQ(env.dm.dmPaperSize, w.paper);
        EXPECT_EQ(env.dm.dmCopies, w.copies);
        EXPECT_EQ(env.pdm.NUP, w.nup);
    }
}

}  // namespace
