// Scripted sessions on the document sheets: the common property sheet
// shows the Basic, Paper and Layout pages headless, a script works them as
// a person would (click, select, type, leave a field, spin, slide, switch
// page, Apply, OK, Cancel), and each case checks what the pages showed and
// the device mode stored at the end.
#include "drvfixture.h"
#include "testroot.h"
#include "ui_pages.h"

#include "common/misc.h"
#include "common/records.h"
#include "win32/compstui.h"
#include "win32/profile.h"
#include "zplat/dialogs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using zplat::DlgChecked;
using zplat::DlgEnabled;
using zplat::DlgItems;
using zplat::DlgText;

// Positions of the pages in the sheet, as SheetSwitch and SheetTabText take them. kPages is their
// count, which Run compares with the sheet, so a page added there needs a new number here.
constexpr int kBasic = 0, kPaper = 1, kLayout = 2, kDuplex = 3, kMore = 4, kPages = 5;

// The page of the sheet, shown.
HWND Page(HWND sheet, int index) {
    // Switching is an action of the script as well as a lookup: it leaves the page shown before,
    // and that corrects fields left out of range. A page's handle stays usable after the switch,
    // so a script can read a hidden page through it.
    EXPECT_TRUE(zplat::SheetSwitch(sheet, index));
    return zplat::SheetPage(sheet, index);
}

// Compares whole entries, so the text must include the size shown in a paper's name.
bool Has(const std::vector<std::u16string>& items, const std::u16string& text) {
    for (const auto& i : items)
        if (i == text) return true;
    return false;
}

// Dark edges across the preview's most common line: two per cell and the
// sheet's own two sides.
int PreviewColumns(const zplat::Picture& pic) {
    // Counts, for each number of dark runs, how many lines of the picture have it. The vertical
    // edges cross many lines while horizontal edges touch few, so the commonest count is that of
    // the columns. Two columns of framed cells give 2 * 2 + 2 = 6 runs.
    std::map<int, int> seen;
    for (int y = 0; y < pic.height; ++y) {
        int runs = 0;
        bool dark = false;
        // A run begins where a black pixel follows one that is not black, so an edge several
        // pixels wide counts once. Since dark starts false on each line, an edge at x = 0 is
        // counted too.
        for (int x = 0; x < pic.width; ++x) {
            const bool d = pic.At(x, y) == RGB(0, 0, 0);
            if (d && !dark) ++runs;
            dark = d;
        }
        // Lines without black are left out; otherwise an empty margin could outvote the cells.
        if (runs) ++seen[runs];
    }
    int best = 0, most = 0;
    // The map is in ascending order and the comparison is strict, so on a tie the smaller number
    // of runs wins. A picture with no black at all gives 0.
    for (auto [runs, lines] : seen)
        if (lines > most) {
            most = lines;
            best = runs;
        }
    return best;
}

// One visit to the sheet. A null input keeps the default device mode, and a null check means that
// the script's own expectations are enough. The stored flag is also true for Apply followed by
// Cancel, because Apply has already written the output by then.
struct Session {
    const char* what;
    std::function<void(ENVIRONMENT&)> input;  // the caller's device mode
    std::function<void(HWND)> script;          // the person, on the sheet
    bool stored;                               // the output was written (and the answer is OK)
    std::function<void(const ENVIRONMENT&)> check;
};

// Gives the tests one driver printer and the path of its settings file. Run feeds a Session
// through the property sheet; the tests are mostly tables of such sessions.
class UiPages : public ::testing::Test {
protected:
    void SetUp() override {
        printer = zt::AddDriverPrinter(u"Office");
        ASSERT_NE(printer, nullptr);
        ASSERT_TRUE(Util_GetSettingsFile(settings));
    }
    void TearDown() override {
        // The script hook and the language are set through free functions and belong to no
        // fixture, so they are put back here. Otherwise a test that ended early, or the last
        // language of LanguageColumns, could affect the test after it.
        zplat::SetModalScript(nullptr);
        Util_SetLanguage(0);
        if (printer) ClosePrinter(printer);
    }
    // The language the printer's set-up recorded in the model's key; an
    // opening of the sheets copies it into the printer's data.
    void SetLanguage(DWORD id) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"software\\Norvatek\\Printer\\Zep7k1", 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"Language", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&id), sizeof id),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Runs the sheet with the script; the output starts zeroed.
    void Run(const Session& s) {
        SCOPED_TRACE(s.what);
        // The header below points at the public parts of these two, while the checks also read the
        // private part, pdm, from the same structure.
        alignas(8) ENVIRONMENT in, out;
        SetDefaultDevMode(&in, u"Office", TRUE);
        if (s.input) s.input(in);
        // A zero dmSize is the sign that nothing was written; a device mode that has been stored
        // carries its size there.
        std::memset(&out, 0, sizeof out);
        std::u16string name = u"Office";
        // The flags ask for a prompt that starts from in and writes to out. Both the printer
        // handle and its name are handed over, the name from a local string because the header
        // takes a writable pointer.
        DOCUMENTPROPERTYHEADER header{sizeof header, 0, printer, name.data(), &in.dm, &out.dm, 0,
                                      DM_IN_BUFFER | DM_OUT_BUFFER | DM_IN_PROMPT};
        // Expectations inside a script count for nothing if the sheet never opens. This flag turns
        // that case into a failure.
        bool ran = false;
        // The hook captures ran and s by reference, so it must be cleared before Run returns.
        zplat::SetModalScript([&](HWND sheet) {
            ran = true;
            EXPECT_EQ(zplat::SheetPageCount(sheet), kPages);
            s.script(sheet);
        });
        DWORD result = 0;
        CommonPropertySheetUIW(nullptr, &DrvDocumentPropertySheets, reinterpret_cast<LPARAM>(&header), &result);
        zplat::SetModalScript(nullptr);
        EXPECT_TRUE(ran);
        // Tells Apply and OK apart from a plain Cancel by the output itself, independently of the
        // result code checked next.
        EXPECT_EQ(out.dm.dmSize != 0, s.stored);
        // The caller is told OK exactly when its output was written.
        EXPECT_EQ(result, s.stored ? static_cast<DWORD>(CPSUI_OK) : static_cast<DWORD>(CPSUI_CANCEL));
        if (s.stored && s.check) s.check(out);
    }
    zt::TempRoot root;
    zt::FakeClockScope clock;
    HANDLE printer = nullptr;
    WCHAR settings[MAX_PATH] = {};
};

// The switches, copies and density of the first page, and the ways a change reaches the output:
// OK, Apply, or not at all after Cancel.
TEST_F(UiPages, BasicPage) {
    const Session cases[] = {
        {"defaults: picture mode and text as black both usable", nullptr,
         [](HWND sheet) {
             HWND b = Page(sheet, kBasic);
             EXPECT_EQ(DlgChecked(b, IDC_PICTURE_MODE), static_cast<UINT>(BST_CHECKED));
             EXPECT_EQ(DlgChecked(b, IDC_TEXT_BLACK), static_cast<UINT>(BST_CHECKED));
             EXPECT_TRUE(DlgEnabled(b, IDC_PICTURE_MODE));
             EXPECT_TRUE(DlgEnabled(b, IDC_TEXT_BLACK));
             EXPECT_EQ(DlgText(b, IDC_COPIES), u"1");
             // Showing the page must not count as a change.
             EXPECT_FALSE(zplat::SheetApplyEnabled(sheet));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.dm.dmCopies, 1);
             EXPECT_EQ(e.pdm.QualityMode, 1);
         }},
        {"picture mode off greys itself out while text as black is on; text as black off frees it", nullptr,
         [](HWND sheet) {
             HWND b = Page(sheet, kBasic);
             // With both switches on, either can be turned off. The one turned off is then greyed
             // out while the other is still on.
             EXPECT_TRUE(zplat::DlgClick(b, IDC_PICTURE_MODE));
             EXPECT_FALSE(DlgEnabled(b, IDC_PICTURE_MODE));
             EXPECT_TRUE(DlgEnabled(b, IDC_TEXT_BLACK));
             EXPECT_TRUE(zplat::SheetApplyEnabled(sheet));
             // Once the second switch is off too, the first can be used again, and both are stored
             // as 0.
             EXPECT_TRUE(zplat::DlgClick(b, IDC_TEXT_BLACK));
             EXPECT_TRUE(DlgEnabled(b, IDC_PICTURE_MODE));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.pdm.QualityMode, 0);
             EXPECT_EQ(e.pdm.TextAsBlack, 0);
         }},
        {"copies typed and OK pressed at once, collated, reversed, landscape, density spun", nullptr,
         [](HWND sheet) {
             HWND b = Page(sheet, kBasic);
             EXPECT_TRUE(zplat::DlgClick(b, IDC_LANDSCAPE));
             EXPECT_TRUE(zplat::DlgClick(b, IDC_COLLATE));
             EXPECT_TRUE(zplat::DlgClick(b, IDC_REVERSE));
             EXPECT_TRUE(zplat::DlgClick(b, IDC_TONER_SAVE));
             EXPECT_TRUE(zplat::DlgSpin(b, IDC_DENSITY_SPIN, 2));
             EXPECT_EQ(DlgText(b, IDC_DENSITY), u"5");
             // Typed last and not left, so OK itself has to take the text from the field.
             EXPECT_TRUE(zplat::DlgType(b, IDC_COPIES, u"25"));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             // The number of copies is kept twice, in the public and in the private part, and the
             // two must agree.
             EXPECT_EQ(e.dm.dmCopies, 25);
             EXPECT_EQ(e.pdm.Copies, 25);
             EXPECT_EQ(e.dm.dmCollate, 1);
             EXPECT_EQ(e.pdm.ReverseOrder, 1u);
             EXPECT_EQ(e.dm.dmOrientation, 2);
             EXPECT_EQ(e.pdm.Density, 5u);
             EXPECT_EQ(e.pdm.TonerSaving, 1u);
         }},
        {"copies 0 becomes 1 when the page is left", nullptr,
         [](HWND sheet) {
             HWND b = Page(sheet, kBasic);
             // 0 is accepted while typing. The correction to 1 comes from the page switch, and the
             // text is read back through the handle of the page now hidden.
             EXPECT_TRUE(zplat::DlgType(b, IDC_COPIES, u"0"));
             Page(sheet, kPaper);
             EXPECT_EQ(DlgText(b, IDC_COPIES), u"1");
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) { EXPECT_EQ(e.dm.dmCopies, 1); }},
        {"duplex on: N to 1 is greyed out", [](ENVIRONMENT& e) { e.dm.dmDuplex = 2; },
         [](HWND sheet) {
             // The input set nothing but the public dmDuplex, to 2, the long edge. The sheet
             // derives the private DuplexEnable from it, as the check shows.
             HWND b = Page(sheet, kBasic);
             EXPECT_FALSE(DlgEnabled(b, IDC_REVERSE));
             EXPECT_TRUE(DlgEnabled(b, IDC_COLLATE));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) { EXPECT_EQ(e.pdm.DuplexEnable, 1); }},
        {"Apply then Cancel keeps what Apply stored", nullptr,
         [](HWND sheet) {
             HWND b = Page(sheet, kBasic);
             EXPECT_TRUE(zplat::DlgType(b, IDC_COPIES, u"3"));
             EXPECT_TRUE(zplat::SheetApply(sheet));
             // Changes made after Apply. Cancel must drop both: copies stay at 3 instead of 7, and
             // Negative stays 0.
             EXPECT_TRUE(zplat::DlgType(b, IDC_COPIES, u"7"));
             EXPECT_TRUE(zplat::DlgClick(b, IDC_INVERT));
             zplat::SheetCancel(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.dm.dmCopies, 3);
             EXPECT_EQ(e.pdm.Negative, 0u);
         }},
        {"Cancel alone stores nothing", nullptr,
         [](HWND sheet) {
             EXPECT_TRUE(zplat::DlgType(Page(sheet, kBasic), IDC_COPIES, u"9"));
             zplat::SheetCancel(sheet);
         },
         false, nullptr},
    };
    // The sessions share one printer and one root, but Run gives each a new default device mode,
    // so no session starts from what an earlier one stored.
    for (const Session& s : cases) Run(s);
}

// How tray, medium, paper and duplex restrict one another, and how typed sizes are limited and
// matched to listed papers.
TEST_F(UiPages, PaperPage) {
    const Session cases[] = {
        {"main tray takes away the envelope: the first medium of the tray", nullptr,
         [](HWND sheet) {
             HWND p = Page(sheet, kPaper);
             EXPECT_TRUE(zplat::DlgSelectText(p, IDC_TRAY_LIST, u"Manual Tray"));
             // Seven media for the manual tray against four for the main tray. The envelope is not
             // among the four, so the selection cannot survive the change of tray and falls to the
             // first entry, Thin.
             EXPECT_EQ(DlgItems(p, IDC_MEDIA_LIST).size(), 7u);
             EXPECT_TRUE(zplat::DlgSelectText(p, IDC_MEDIA_LIST, u"Envelope"));
             EXPECT_TRUE(zplat::DlgSelectText(p, IDC_TRAY_LIST, u"Main Tray"));
             EXPECT_EQ(DlgText(p, IDC_MEDIA_LIST), u"Thin");
             EXPECT_EQ(DlgItems(p, IDC_MEDIA_LIST),
                       (std::vector<std::u16string>{u"Thin", u"Plain", u"Laser", u"Thick"}));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.dm.dmDefaultSource, 14);
             EXPECT_EQ(e.dm.dmMediaType, 261u);
         }},
        {"duplex on: two-sided papers and media only",
         [](ENVIRONMENT& e) {
             // Long-edge duplex with source 4, the manual tray. That tray lists the envelope when
             // duplex is off, so its absence below is the work of duplex and not of the tray.
             e.dm.dmDuplex = 2;
             e.dm.dmDefaultSource = 4;
         },
         [](HWND sheet) {
             HWND p = Page(sheet, kPaper);
             EXPECT_EQ(DlgItems(p, IDC_PAPER_LIST),
                       (std::vector<std::u16string>{u"A4 (210 x 297 mm)", u"Letter (215 x 279 mm)"}));
             const auto media = DlgItems(p, IDC_MEDIA_LIST);
             EXPECT_FALSE(Has(media, u"Envelope"));
             EXPECT_FALSE(Has(media, u"Bond"));
             EXPECT_FALSE(Has(media, u"Post Card"));
             EXPECT_TRUE(Has(media, u"Thick"));
             EXPECT_FALSE(DlgEnabled(p, IDC_WIDTH));  // no user-defined paper listed
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.pdm.DuplexEnable, 1);
             EXPECT_EQ(e.dm.dmDuplex, 2);
         }},
        {"a paper that can't be printed on both sides switches duplex off, public part too",
         [](ENVIRONMENT& e) {
             // The public values ask for long-edge duplex on A5 (11), a pair the printer cannot
             // do. The paper is kept and duplex gives way, in both parts of the device mode.
             e.dm.dmDuplex = 2;
             e.dm.dmPaperSize = 11;
         },
         [](HWND sheet) {
             HWND p = Page(sheet, kPaper);
             EXPECT_EQ(DlgText(p, IDC_PAPER_LIST), u"A5 (148 x 210 mm)");
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.pdm.DuplexEnable, 0);
             EXPECT_EQ(e.dm.dmDuplex, 1);
             EXPECT_EQ(e.dm.dmPaperSize, 11);
         }},
        {"width 25 cm is limited to 21.59 cm, height 10 cm raised to 12.70 cm", nullptr,
         [](HWND sheet) {
             HWND p = Page(sheet, kPaper);
             EXPECT_TRUE(zplat::DlgSelectText(p, IDC_PAPER_LIST, u"User Define"));
             // A size may be typed with its unit or without, and is corrected when the field is
             // left. 25 cm comes down to 21.59 cm, stored as 2159 tenths of a millimetre; 10 goes
             // up to 12.70 cm, stored as 1270.
             EXPECT_TRUE(zplat::DlgType(p, IDC_WIDTH, u"25cm"));
             EXPECT_TRUE(zplat::DlgLeave(p, IDC_WIDTH));
             EXPECT_EQ(DlgText(p, IDC_WIDTH), u"21.59 cm");
             EXPECT_TRUE(zplat::DlgType(p, IDC_HEIGHT, u"10"));
             EXPECT_TRUE(zplat::DlgLeave(p, IDC_HEIGHT));
             EXPECT_EQ(DlgText(p, IDC_HEIGHT), u"12.70 cm");
             EXPECT_EQ(DlgText(p, IDC_PAPER_LIST), u"User Define");
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             // 256 is the public number for a user-defined paper, so the two lengths carry the
             // size.
             EXPECT_EQ(e.dm.dmPaperSize, 256);
             EXPECT_EQ(e.dm.dmPaperWidth, 2159);
             EXPECT_EQ(e.dm.dmPaperLength, 1270);
         }},
        {"a typed size of a listed paper selects it", nullptr,
         [](HWND sheet) {
             HWND p = Page(sheet, kPaper);
             EXPECT_TRUE(zplat::DlgSelectText(p, IDC_PAPER_LIST, u"User Define"));
             // 29.7 cm becomes 2970 and 21 cm becomes 2100, which together are A4. The stored
             // paper is therefore 9 and not the user-defined 256.
             EXPECT_TRUE(zplat::DlgType(p, IDC_HEIGHT, u"29.7"));
             EXPECT_TRUE(zplat::DlgLeave(p, IDC_HEIGHT));
             EXPECT_TRUE(zplat::DlgType(p, IDC_WIDTH, u"21"));
             // OK without leaving the field: the typed width still counts.
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.dm.dmPaperSize, 9);
             EXPECT_EQ(e.dm.dmPaperWidth, 2100);
             EXPECT_EQ(e.dm.dmPaperLength, 2970);
         }},
        {"the width spin steps a tenth of a millimetre", nullptr,
         [](HWND sheet) {
             HWND p = Page(sheet, kPaper);
             EXPECT_TRUE(zplat::DlgSelectText(p, IDC_PAPER_LIST, u"User Define"));
             const std::u16string before = DlgText(p, IDC_WIDTH);
             // One step down from A4's 2100 gives 2099. The size then fits no listed paper, so it
             // stays user-defined.
             EXPECT_TRUE(zplat::DlgSpin(p, IDC_WIDTH_SPIN, -1));
             EXPECT_NE(DlgText(p, IDC_WIDTH), before);
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             // The user-defined paper starts from the size shown (A4's).
             EXPECT_EQ(e.dm.dmPaperSize, 256);
             EXPECT_EQ(e.dm.dmPaperWidth, 2099);
             EXPECT_EQ(e.dm.dmPaperLength, 2970);
         }},
    };
    for (const Session& s : cases) Run(s);
}

// A printer that reports Letter only: neither the caller's A4 nor the
// default output paper (A4) is listed, and what takes their place is a
// paper the lists have.
TEST_F(UiPages, FallbackPaperIsAListedOne) {
    // The capability has to be in the settings file before the sheet opens, as the lists checked
    // below depend on it.
    ASSERT_TRUE(MISC_CreateUniFile(settings));
    ASSERT_TRUE(WritePrivateProfileStringW(u"Printer Capability", u"PAPER", u"  15|", settings));
    Run({"A4 not reported", nullptr,
         [](HWND sheet) {
             HWND p = Page(sheet, kPaper);
             EXPECT_EQ(DlgItems(p, IDC_PAPER_LIST), (std::vector<std::u16string>{u"Letter (215 x 279 mm)"}));
             EXPECT_EQ(DlgText(p, IDC_PAPER_LIST), u"Letter (215 x 279 mm)");
             // The script selects nothing on either page, so both Letter entries come from the
             // fallback alone.
             HWND l = Page(sheet, kLayout);
             EXPECT_EQ(DlgText(l, IDC_OUTPUT_LIST), u"Letter (215 x 279 mm)");
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             // The number and the width have to change together: Letter is 1 and 2159 wide, where
             // the caller's A4 was 9 and 2100.
             EXPECT_EQ(e.dm.dmPaperSize, 1);
             EXPECT_EQ(e.dm.dmPaperWidth, 2159);
             EXPECT_EQ(e.pdm.ScaleToPage, 1);
         }});
}

// N-up, scaling and fitting to a paper exclude one another; these sessions check which controls
// give way and what the preview draws.
TEST_F(UiPages, LayoutPage) {
    const Session cases[] = {
        {"4-up: scale 100 and fixed, centre greyed, order and border free, twin colour off", nullptr,
         [](HWND sheet) {
             HWND l = Page(sheet, kLayout);
             EXPECT_TRUE(DlgEnabled(l, IDC_NUP_LIST));
             // The order of the pages has no meaning for a single page, so the list is greyed
             // until an N-up is chosen.
             EXPECT_FALSE(DlgEnabled(l, IDC_ORDER_LIST));
             // A scale other than 100 is typed first, so that the 100 seen after choosing 4-up
             // proves a reset and not merely the default.
             EXPECT_TRUE(zplat::DlgType(l, IDC_SCALE_VALUE, u"150"));
             EXPECT_TRUE(zplat::DlgSelectText(l, IDC_NUP_LIST, u"4-up"));
             EXPECT_EQ(DlgText(l, IDC_SCALE_VALUE), u"100");
             EXPECT_FALSE(DlgEnabled(l, IDC_SCALE_BAR));
             EXPECT_FALSE(DlgEnabled(l, IDC_SCALE_VALUE));
             EXPECT_FALSE(DlgEnabled(l, IDC_CENTER));
             EXPECT_TRUE(DlgEnabled(l, IDC_ORDER_LIST));
             EXPECT_TRUE(DlgEnabled(l, IDC_BORDER_LIST));
             EXPECT_TRUE(zplat::DlgSelectText(l, IDC_BORDER_LIST, u"Border Line"));
             EXPECT_TRUE(zplat::DlgSelectText(l, IDC_ORDER_LIST, u"Down, then Right"));
             // 4-up is two columns: two edges for each cell and two for the sheet make 6 runs. The
             // border line has to be chosen before this, as the cells are counted by their frames.
             EXPECT_EQ(PreviewColumns(zplat::DlgDrawItem(l, IDC_PREVIEW)), 2 * 2 + 2);
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.pdm.NUP, 4u);
             EXPECT_EQ(e.pdm.ScaleRatio, 100);
             EXPECT_EQ(e.pdm.NUPBorder, 1u);
             EXPECT_EQ(e.pdm.NUPLayoutStyle, 2u);
             // The script never visits the More page, where twin colour is on by default. Choosing
             // N-up has to switch it off from here.
             EXPECT_EQ(e.pdm.TwinColorEnable, 0);
         }},
        {"9-up with frames draws three columns, then one page",
         [](ENVIRONMENT& e) {
             e.pdm.NUP = 9;
             e.pdm.NUPBorder = 1;
         },
         [](HWND sheet) {
             HWND l = Page(sheet, kLayout);
             // Three columns give 8 runs; with N-up off, the single page gives 2 * 1 + 2 = 4.
             EXPECT_EQ(PreviewColumns(zplat::DlgDrawItem(l, IDC_PREVIEW)), 2 * 3 + 2);
             EXPECT_TRUE(zplat::DlgSelectText(l, IDC_NUP_LIST, u"off"));
             EXPECT_EQ(PreviewColumns(zplat::DlgDrawItem(l, IDC_PREVIEW)), 2 * 1 + 2);
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) { EXPECT_EQ(e.pdm.NUP, 1u); }},
        {"scale typed, then slid a page to the right", nullptr,
         [](HWND sheet) {
             HWND l = Page(sheet, kLayout);
             // The bar follows the text while it is typed, without leaving the field. One page to
             // the right then adds 10, and the text follows the bar from 50 to 60.
             EXPECT_TRUE(zplat::DlgType(l, IDC_SCALE_VALUE, u"50"));
             EXPECT_EQ(zplat::DlgPos(l, IDC_SCALE_BAR), 50);
             EXPECT_TRUE(zplat::DlgSlide(l, IDC_SCALE_BAR, SB_PAGERIGHT));
             EXPECT_EQ(DlgText(l, IDC_SCALE_VALUE), u"60");
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) { EXPECT_EQ(e.pdm.ScaleRatio, 60); }},
        {"scale 999 typed snaps to 400", nullptr,
         [](HWND sheet) {
             HWND l = Page(sheet, kLayout);
             // The limit applies during typing: the field reads 400 before anything is left or
             // confirmed.
             EXPECT_TRUE(zplat::DlgType(l, IDC_SCALE_VALUE, u"999"));
             EXPECT_EQ(DlgText(l, IDC_SCALE_VALUE), u"400");
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) { EXPECT_EQ(e.pdm.ScaleRatio, 400); }},
        {"fit A4 to A5: the output list and percentage are usable, the scale is not", nullptr,
         [](HWND sheet) {
             HWND l = Page(sheet, kLayout);
             EXPECT_FALSE(DlgEnabled(l, IDC_OUTPUT_LIST));
             EXPECT_TRUE(zplat::DlgClick(l, IDC_FIT_PAPER));
             EXPECT_TRUE(DlgEnabled(l, IDC_OUTPUT_LIST));
             EXPECT_FALSE(DlgEnabled(l, IDC_SCALE_VALUE));
             EXPECT_TRUE(zplat::DlgSelectText(l, IDC_OUTPUT_LIST, u"A5 (148 x 210 mm)"));
             // The expected text comes from the library's own calculation for A4 (9) to A5 (11),
             // with 2100 by 2970 as the source size. The result is in tenths of a percent, hence
             // the division by 10.
             const std::string fit = std::to_string(Lib_CalculatePaperResizeScale(1, 1, 9, 11, 2100, 2970, nullptr) / 10) + "%";
             EXPECT_EQ(DlgText(l, IDC_FIT_PERCENT), std::u16string(fit.begin(), fit.end()));
             // Makes sure the comparison above is not met by a percentage that never moved from
             // 100.
             EXPECT_NE(fit, "100%");
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.pdm.ScaleOption, 1);
             EXPECT_EQ(e.pdm.ScaleToPage, 11);
         }},
        {"the tray chosen on the Paper page narrows the output list", [](ENVIRONMENT& e) { e.dm.dmDuplex = 2; },
         [](HWND sheet) {
             HWND l = Page(sheet, kLayout);
             // Two entries, as in the paper list of PaperPage's duplex session: the duplex set in
             // the input restricts the output papers too.
             EXPECT_EQ(DlgItems(l, IDC_OUTPUT_LIST).size(), 2u);
             zplat::SheetOK(sheet);
         },
         true, nullptr},
    };
    for (const Session& s : cases) Run(s);
}

// The switch and binding of the Duplex page, and their two stored forms. The private BOOKLET goes
// with the public DMDUP_VERTICAL, the long edge, and the private CALENDER with DMDUP_HORIZONTAL,
// the short edge. With duplex off the public value is DMDUP_SIMPLEX, whatever binding the private
// part holds.
TEST_F(UiPages, DuplexPage) {
    const Session cases[] = {
        {"Legal: the switch is off and greyed out, duplex is off after the page was shown",
         [](ENVIRONMENT& e) {
             // Legal (5), with duplex on in both parts, so that the sheet has something to switch
             // off.
             e.dm.dmPaperSize = 5;
             e.pdm.DuplexEnable = 1;
             e.pdm.Duplex = DMDUP_DUPLEX_CALENDER;
             e.dm.dmDuplex = DMDUP_HORIZONTAL;
         },
         [](HWND sheet) {
             HWND d = Page(sheet, kDuplex);
             EXPECT_EQ(DlgChecked(d, IDC_DUPLEX), static_cast<UINT>(BST_UNCHECKED));
             EXPECT_FALSE(DlgEnabled(d, IDC_DUPLEX));
             EXPECT_FALSE(DlgEnabled(d, IDC_FLIP_HORZ));
             EXPECT_FALSE(DlgEnabled(d, IDC_FLIP_VERT));
             // N to 1 is free again once duplex is off.
             EXPECT_TRUE(DlgEnabled(Page(sheet, kBasic), IDC_REVERSE));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.pdm.DuplexEnable, 0);
             EXPECT_EQ(e.dm.dmDuplex, DMDUP_SIMPLEX);
             // The binding goes back to the long edge as well, although the caller sent CALENDER.
             // This differs from switching duplex off by hand, which keeps the binding.
             EXPECT_EQ(e.pdm.Duplex, DMDUP_DUPLEX_BOOKLET);
         }},
        {"A4 plain: duplex on, flip vertical; then off keeps the binding", nullptr,
         [](HWND sheet) {
             HWND d = Page(sheet, kDuplex);
             EXPECT_TRUE(DlgEnabled(d, IDC_DUPLEX));
             EXPECT_FALSE(DlgEnabled(d, IDC_FLIP_VERT));
             EXPECT_TRUE(zplat::DlgClick(d, IDC_DUPLEX));
             EXPECT_TRUE(zplat::SheetApplyEnabled(sheet));
             EXPECT_TRUE(DlgEnabled(d, IDC_FLIP_VERT));
             EXPECT_TRUE(zplat::DlgClick(d, IDC_FLIP_VERT));
             EXPECT_TRUE(zplat::SheetApply(sheet));
             // The second click turns duplex off after Apply had stored it as on, so OK has to
             // write the output again with the later state.
             EXPECT_TRUE(zplat::DlgClick(d, IDC_DUPLEX));
             EXPECT_FALSE(DlgEnabled(d, IDC_FLIP_VERT));
             // The choice stays checked while greyed out, and the private part keeps CALENDER, so
             // the binding is still there if duplex is turned on again.
             EXPECT_EQ(DlgChecked(d, IDC_FLIP_VERT), static_cast<UINT>(BST_CHECKED));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.pdm.DuplexEnable, 0);
             EXPECT_EQ(e.pdm.Duplex, DMDUP_DUPLEX_CALENDER);
             EXPECT_EQ(e.dm.dmDuplex, DMDUP_SIMPLEX);
         }},
        {"A4 plain: duplex with flip vertical stored as the public short edge", nullptr,
         [](HWND sheet) {
             HWND d = Page(sheet, kDuplex);
             EXPECT_TRUE(zplat::DlgClick(d, IDC_DUPLEX));
             EXPECT_TRUE(zplat::DlgClick(d, IDC_FLIP_VERT));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.pdm.DuplexEnable, 1);
             EXPECT_EQ(e.pdm.Duplex, DMDUP_DUPLEX_CALENDER);
             // Flip vertical is the short edge, which the public part calls DMDUP_HORIZONTAL; the
             // two names run crosswise.
             EXPECT_EQ(e.dm.dmDuplex, DMDUP_HORIZONTAL);
         }},
        {"the public long edge alone switches duplex on with flip horizontal",
         [](ENVIRONMENT& e) {
             // The two parts contradict each other: the public one says long edge, the private one
             // says off with short edge. The public value wins, and the private part is rewritten
             // to match.
             e.dm.dmDuplex = DMDUP_VERTICAL;
             e.pdm.DuplexEnable = 0;
             e.pdm.Duplex = DMDUP_DUPLEX_CALENDER;
         },
         [](HWND sheet) {
             HWND d = Page(sheet, kDuplex);
             EXPECT_EQ(DlgChecked(d, IDC_DUPLEX), static_cast<UINT>(BST_CHECKED));
             EXPECT_EQ(DlgChecked(d, IDC_FLIP_HORZ), static_cast<UINT>(BST_CHECKED));
             EXPECT_TRUE(DlgEnabled(d, IDC_FLIP_HORZ));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.pdm.DuplexEnable, 1);
             EXPECT_EQ(e.pdm.Duplex, DMDUP_DUPLEX_BOOKLET);
             EXPECT_EQ(e.dm.dmDuplex, DMDUP_VERTICAL);
         }},
        {"a booklet binding arriving is shown and stored as the long edge",
         [](ENVIRONMENT& e) {
             e.pdm.DuplexEnable = 1;
             // The page has no choice of its own for this binding, so it comes back as the plain
             // DMDUP_DUPLEX_BOOKLET while the public value stays the same.
             e.pdm.Duplex = DMDUP_DUPLEX_WITH_BOOKLET;
             e.dm.dmDuplex = DMDUP_VERTICAL;
         },
         [](HWND sheet) {
             HWND d = Page(sheet, kDuplex);
             EXPECT_EQ(DlgChecked(d, IDC_FLIP_HORZ), static_cast<UINT>(BST_CHECKED));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.pdm.Duplex, DMDUP_DUPLEX_BOOKLET);
             EXPECT_EQ(e.dm.dmDuplex, DMDUP_VERTICAL);
         }},
        {"manual two-sided from the caller survives a look at the page, shown as the long edge",
         [](ENVIRONMENT& e) {
             e.pdm.DuplexEnable = 1;
             e.pdm.Duplex = DMDUP_MANUAL;
             e.dm.dmDuplex = DMDUP_VERTICAL;
         },
         [](HWND sheet) {
             HWND d = Page(sheet, kDuplex);
             EXPECT_EQ(DlgChecked(d, IDC_DUPLEX), static_cast<UINT>(BST_CHECKED));
             EXPECT_EQ(DlgChecked(d, IDC_FLIP_HORZ), static_cast<UINT>(BST_CHECKED));
             // The page shows a binding it cannot name as the long edge. That substitution is
             // display only and must not count as a change, or OK would lose DMDUP_MANUAL.
             EXPECT_FALSE(zplat::SheetApplyEnabled(sheet));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.pdm.DuplexEnable, 1);
             EXPECT_EQ(e.pdm.Duplex, DMDUP_MANUAL);
             EXPECT_EQ(e.dm.dmDuplex, DMDUP_VERTICAL);
         }},
        {"manual two-sided switched off and on again names the long edge publicly",
         [](ENVIRONMENT& e) {
             e.pdm.DuplexEnable = 1;
             e.pdm.Duplex = DMDUP_MANUAL;
             e.dm.dmDuplex = DMDUP_VERTICAL;
         },
         [](HWND sheet) {
             HWND d = Page(sheet, kDuplex);
             // Two clicks return to the starting state. Switching off makes the public value
             // simplex, so switching on has to work out the long edge again from DMDUP_MANUAL.
             EXPECT_TRUE(zplat::DlgClick(d, IDC_DUPLEX));
             EXPECT_TRUE(zplat::DlgClick(d, IDC_DUPLEX));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.pdm.DuplexEnable, 1);
             EXPECT_EQ(e.pdm.Duplex, DMDUP_MANUAL);
             EXPECT_EQ(e.dm.dmDuplex, DMDUP_VERTICAL);
         }},
        {"landscape 2-up with duplex short edge: N-up and duplex live together", nullptr,
         [](HWND sheet) {
             // Works through three pages before OK, so the changes have to gather in one device
             // mode shared by the pages.
             HWND b = Page(sheet, kBasic);
             EXPECT_TRUE(zplat::DlgClick(b, IDC_LANDSCAPE));
             HWND l = Page(sheet, kLayout);
             EXPECT_TRUE(zplat::DlgSelectText(l, IDC_NUP_LIST, u"2-up"));
             HWND d = Page(sheet, kDuplex);
             EXPECT_TRUE(DlgEnabled(d, IDC_DUPLEX));
             EXPECT_TRUE(zplat::DlgClick(d, IDC_DUPLEX));
             EXPECT_TRUE(zplat::DlgClick(d, IDC_FLIP_VERT));
             // Duplex greys out N to 1 on the Basic page.
             EXPECT_FALSE(DlgEnabled(Page(sheet, kBasic), IDC_REVERSE));
             EXPECT_TRUE(DlgEnabled(Page(sheet, kLayout), IDC_NUP_LIST));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.dm.dmOrientation, DMORIENT_LANDSCAPE);
             EXPECT_EQ(e.pdm.NUP, 2u);
             EXPECT_EQ(e.pdm.DuplexEnable, 1);
             EXPECT_EQ(e.dm.dmDuplex, DMDUP_HORIZONTAL);
         }},
        {"N to 1 on the Basic page greys the switch out", nullptr,
         [](HWND sheet) {
             // The opposite direction of the rule above: duplex greys out reverse order, and
             // reverse order greys out duplex, so whichever is set first holds.
             EXPECT_TRUE(zplat::DlgClick(Page(sheet, kBasic), IDC_REVERSE));
             HWND d = Page(sheet, kDuplex);
             EXPECT_FALSE(DlgEnabled(d, IDC_DUPLEX));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.pdm.ReverseOrder, 1u);
             EXPECT_EQ(e.pdm.DuplexEnable, 0);
         }},
        {"Legal chosen on the Paper page switches duplex off on the Duplex page",
         [](ENVIRONMENT& e) { e.dm.dmDuplex = DMDUP_VERTICAL; },
         [](HWND sheet) {
             EXPECT_EQ(DlgChecked(Page(sheet, kDuplex), IDC_DUPLEX), static_cast<UINT>(BST_CHECKED));
             HWND p = Page(sheet, kPaper);
             // Duplex narrows the paper list: the paper is chosen with duplex off.
             EXPECT_FALSE(Has(DlgItems(p, IDC_PAPER_LIST), u"Legal (215 x 355 mm)"));
             // Order matters here. Duplex has to be off before Legal can be picked, and it is the
             // later choice of Legal that greys the switch out.
             EXPECT_TRUE(zplat::DlgClick(Page(sheet, kDuplex), IDC_DUPLEX));
             EXPECT_TRUE(zplat::DlgSelectText(Page(sheet, kPaper), IDC_PAPER_LIST, u"Legal (215 x 355 mm)"));
             HWND d = Page(sheet, kDuplex);
             EXPECT_FALSE(DlgEnabled(d, IDC_DUPLEX));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.dm.dmPaperSize, 5);
             EXPECT_EQ(e.pdm.DuplexEnable, 0);
             EXPECT_EQ(e.dm.dmDuplex, DMDUP_SIMPLEX);
         }},
        {"Apply then Cancel keeps the duplex Apply stored", nullptr,
         [](HWND sheet) {
             HWND d = Page(sheet, kDuplex);
             EXPECT_TRUE(zplat::DlgClick(d, IDC_DUPLEX));
             EXPECT_TRUE(zplat::SheetApply(sheet));
             // Made after Apply, so Cancel drops it. What remains is the binding duplex starts
             // with, the long edge.
             EXPECT_TRUE(zplat::DlgClick(d, IDC_FLIP_VERT));
             zplat::SheetCancel(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.pdm.DuplexEnable, 1);
             EXPECT_EQ(e.pdm.Duplex, DMDUP_DUPLEX_BOOKLET);
             EXPECT_EQ(e.dm.dmDuplex, DMDUP_VERTICAL);
         }},
    };
    for (const Session& s : cases) Run(s);
}

// The time-out accepts 60 to 1800 and the twin colour level goes up to 255, but they are corrected
// at different moments: the time-out when the field is left or the sheet is applied, the level
// while it is typed.
TEST_F(UiPages, MorePage) {
    const Session cases[] = {
        {"the time-out label names its range; the defaults are shown", nullptr,
         [](HWND sheet) {
             HWND m = Page(sheet, kMore);
             EXPECT_EQ(DlgText(m, IDC_TIMEOUT_LABEL), u"Wait Timeout (60 - 1800):");
             EXPECT_EQ(DlgText(m, IDC_TIMEOUT), u"300");
             EXPECT_EQ(DlgChecked(m, IDC_TWIN), static_cast<UINT>(BST_CHECKED));
             EXPECT_EQ(DlgText(m, IDC_TWIN_LEVEL), u"30");
             EXPECT_EQ(zplat::DlgPos(m, IDC_TWIN_BAR), 30);
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) { EXPECT_EQ(Env_GetWord(e.pdm.WaitTimeout), 300); }},
        {"time-out 20 becomes 60 on leaving the field", nullptr,
         [](HWND sheet) {
             HWND m = Page(sheet, kMore);
             EXPECT_TRUE(zplat::DlgType(m, IDC_TIMEOUT, u"20"));
             // Leaving the field raises 20 to the lower limit and shows it.
             EXPECT_TRUE(zplat::DlgLeave(m, IDC_TIMEOUT));
             EXPECT_EQ(DlgText(m, IDC_TIMEOUT), u"60");
             EXPECT_TRUE(zplat::SheetApplyEnabled(sheet));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) { EXPECT_EQ(Env_GetWord(e.pdm.WaitTimeout), 60); }},
        {"time-out 5000 typed and OK pressed at once is stored as 1800", nullptr,
         [](HWND sheet) {
             // The field is never left, so the upper limit has to be applied by OK itself.
             EXPECT_TRUE(zplat::DlgType(Page(sheet, kMore), IDC_TIMEOUT, u"5000"));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) { EXPECT_EQ(Env_GetWord(e.pdm.WaitTimeout), 1800); }},
        {"time-out 20 typed and Apply pressed at once: 60 is stored and shown", nullptr,
         [](HWND sheet) {
             HWND m = Page(sheet, kMore);
             EXPECT_TRUE(zplat::DlgType(m, IDC_TIMEOUT, u"20"));
             EXPECT_TRUE(zplat::SheetApply(sheet));
             // Apply corrects the field on screen as well as the stored value, so the two agree
             // while the sheet stays open. Cancel afterwards does not undo the stored 60.
             EXPECT_EQ(DlgText(m, IDC_TIMEOUT), u"60");
             zplat::SheetCancel(sheet);
         },
         true, [](const ENVIRONMENT& e) { EXPECT_EQ(Env_GetWord(e.pdm.WaitTimeout), 60); }},
        {"an emptied time-out counts as 0 and becomes 60", nullptr,
         [](HWND sheet) {
             HWND m = Page(sheet, kMore);
             // Replaces characters 0 to 3, the whole default "300", with nothing.
             EXPECT_TRUE(zplat::DlgTypeAt(m, IDC_TIMEOUT, 0, 3, u""));
             EXPECT_EQ(DlgText(m, IDC_TIMEOUT), u"");
             // The empty field is left by changing page; it is then read again through the handle
             // of the hidden page.
             Page(sheet, kBasic);
             EXPECT_EQ(DlgText(m, IDC_TIMEOUT), u"60");
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) { EXPECT_EQ(Env_GetWord(e.pdm.WaitTimeout), 60); }},
        {"twin colour on greys both monochrome choices out; off frees them and greys the level", nullptr,
         [](HWND sheet) {
             HWND m = Page(sheet, kMore);
             EXPECT_FALSE(DlgEnabled(m, IDC_MONO_BLACK));
             EXPECT_FALSE(DlgEnabled(m, IDC_MONO_RED));
             EXPECT_TRUE(DlgEnabled(m, IDC_TWIN_LEVEL));
             // Twin colour and the monochrome choice take turns: turning one off frees the other's
             // controls. The second click further down checks that the way back works too.
             EXPECT_TRUE(zplat::DlgClick(m, IDC_TWIN));
             EXPECT_TRUE(DlgEnabled(m, IDC_MONO_BLACK));
             EXPECT_TRUE(DlgEnabled(m, IDC_MONO_RED));
             EXPECT_FALSE(DlgEnabled(m, IDC_TWIN_LEVEL));
             EXPECT_FALSE(DlgEnabled(m, IDC_TWIN_BAR));
             EXPECT_TRUE(zplat::DlgClick(m, IDC_TWIN));
             EXPECT_FALSE(DlgEnabled(m, IDC_MONO_BLACK));
             EXPECT_FALSE(DlgEnabled(m, IDC_MONO_RED));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) { EXPECT_EQ(e.pdm.TwinColorEnable, 1); }},
        {"monochrome red alone enables Apply, and Apply stores it",
         [](ENVIRONMENT& e) { e.pdm.TwinColorEnable = 0; },
         [](HWND sheet) {
             HWND m = Page(sheet, kMore);
             // Black is the choice shown by default, so clicking red is a real change and the one
             // thing that can enable Apply here.
             EXPECT_EQ(DlgChecked(m, IDC_MONO_BLACK), static_cast<UINT>(BST_CHECKED));
             EXPECT_TRUE(zplat::DlgClick(m, IDC_MONO_RED));
             EXPECT_TRUE(zplat::SheetApplyEnabled(sheet));
             EXPECT_TRUE(zplat::SheetApply(sheet));
             zplat::SheetCancel(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.pdm.MonochromeType, 1);
             EXPECT_EQ(e.pdm.TwinColorEnable, 0);
         }},
        {"N-up on the Layout page switches twin colour off and greys its switch out", nullptr,
         [](HWND sheet) {
             // N-up rules twin colour out, so the switch cannot be turned on again from this page;
             // the monochrome choices become usable in its place.
             EXPECT_TRUE(zplat::DlgSelectText(Page(sheet, kLayout), IDC_NUP_LIST, u"4-up"));
             HWND m = Page(sheet, kMore);
             EXPECT_EQ(DlgChecked(m, IDC_TWIN), static_cast<UINT>(BST_UNCHECKED));
             EXPECT_FALSE(DlgEnabled(m, IDC_TWIN));
             EXPECT_TRUE(DlgEnabled(m, IDC_MONO_RED));
             EXPECT_TRUE(zplat::DlgClick(m, IDC_MONO_RED));
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(e.pdm.NUP, 4u);
             EXPECT_EQ(e.pdm.TwinColorEnable, 0);
             EXPECT_EQ(e.pdm.MonochromeType, 1);
         }},
        {"level typed past 255 snaps to it; the bar follows and slides back a page", nullptr,
         [](HWND sheet) {
             HWND m = Page(sheet, kMore);
             // 300 is cut to 255 at once and the bar moves with it. A page to the left takes off
             // 10, leaving 245.
             EXPECT_TRUE(zplat::DlgType(m, IDC_TWIN_LEVEL, u"300"));
             EXPECT_EQ(DlgText(m, IDC_TWIN_LEVEL), u"255");
             EXPECT_EQ(zplat::DlgPos(m, IDC_TWIN_BAR), 255);
             EXPECT_TRUE(zplat::DlgSlide(m, IDC_TWIN_BAR, SB_PAGELEFT));
             EXPECT_EQ(DlgText(m, IDC_TWIN_LEVEL), u"245");
             zplat::SheetOK(sheet);
         },
         true, [](const ENVIRONMENT& e) { EXPECT_EQ(e.pdm.TwinColorDiff, 245); }},
        {"Apply then Cancel keeps the time-out and level Apply stored", nullptr,
         [](HWND sheet) {
             HWND m = Page(sheet, kMore);
             EXPECT_TRUE(zplat::DlgType(m, IDC_TIMEOUT, u"900"));
             EXPECT_TRUE(zplat::DlgType(m, IDC_TWIN_LEVEL, u"80"));
             EXPECT_TRUE(zplat::SheetApply(sheet));
             // Both later changes are dropped by Cancel: the time-out stays 900 instead of 120,
             // and twin colour stays on with level 80.
             EXPECT_TRUE(zplat::DlgType(m, IDC_TIMEOUT, u"120"));
             EXPECT_TRUE(zplat::DlgClick(m, IDC_TWIN));
             zplat::SheetCancel(sheet);
         },
         true, [](const ENVIRONMENT& e) {
             EXPECT_EQ(Env_GetWord(e.pdm.WaitTimeout), 900);
             EXPECT_EQ(e.pdm.TwinColorDiff, 80);
             EXPECT_EQ(e.pdm.TwinColorEnable, 1);
         }},
    };
    for (const Session& s : cases) Run(s);
}

// Opens the sheet once per language and samples a tab title, a label, a paper name and a label
// with numbers put in. Arabic also checks that the layout is mirrored.
TEST_F(UiPages, LanguageColumns) {
    struct Case {
        DWORD language;
        const char16_t* tab;       // the Basic page's title
        const char16_t* portrait;  // label 502
        const char16_t* a4;        // the A4 entry of the paper list
        bool rtl;
        const char16_t* timeout;   // the More page's time-out label, with its range
    };
    const Case cases[] = {
        {1033, u"Basic", u"Portrait", u"A4 (210 x 297 mm)", false, u"Wait Timeout (60 - 1800):"},
        {1031, u"Allgemein", u"Hochformat", u"A4 (210 x 297 mm)", false, u"Wartezeit (60 - 1800):"},
        {1049, u"Основные", u"Книжная", u"A4 (210 x 297 мм)", false, u"Тайм-аут ожидания (60 - 1800):"},
        // Polish lacks the list texts: the English ones show.
        {1045, u"Podstawowe", u"Pionowa", u"A4 (210 x 297 mm)", false, u"Limit czasu oczekiwania (60 - 1800):"},
        {1025, u"أساسي", u"عمودي", u"A4 (210 x 297 مم)", true, u"مهلة الانتظار (60 - 1800):"},
    };
    for (const Case& c : cases) {
        // Written before Run, because the language is picked up when the sheets open. Each round
        // overwrites the value the one before left in the key.
        SetLanguage(c.language);
        Run({"language", nullptr,
             [&](HWND sheet) {
                 EXPECT_EQ(zplat::SheetTabText(sheet, kBasic), c.tab);
                 HWND b = Page(sheet, kBasic);
                 EXPECT_EQ(DlgText(b, IDC_PORTRAIT), c.portrait);
                 RECT page, item;
                 // Both rectangles are in screen coordinates, so the page's left edge is
                 // subtracted to get the button's position within the page.
                 GetWindowRect(b, &page);
                 GetWindowRect(GetDlgItem(b, IDC_PORTRAIT), &item);
                 // Right to left: the radio button sits at the right.
                 EXPECT_EQ(item.left - page.left > (page.right - page.left) / 2, c.rtl) << c.language;
                 HWND p = Page(sheet, kPaper);
                 EXPECT_TRUE(Has(DlgItems(p, IDC_PAPER_LIST), c.a4));
                 EXPECT_EQ(DlgText(Page(sheet, kMore), IDC_TIMEOUT_LABEL), c.timeout);
                 zplat::SheetOK(sheet);
             },
             true, nullptr});
    }
}

}  // namespace

namespace {

// As an application (and zep7k1 properties) does it: the spooler loads the
// printer's interface library, the prompt opens the sheet, OK's device mode
// becomes the printer's default, and the next job's device mode (what
// zep7k1 print asks for) starts from it.
TEST(UiPagesThroughTheSpooler, OkBecomesTheDefaultTheNextJobStartsFrom) {
    // Uses a root and printer of its own instead of the fixture, and goes through
    // DocumentPropertiesW so that the interface library is called by the spooler rather than
    // directly.
    zt::TempRoot root;
    zt::FakeClockScope clock;
    HANDLE printer = zt::AddDriverPrinter(u"Office");
    ASSERT_NE(printer, nullptr);
    // Needed before the first DocumentPropertiesW call, which the spooler passes on to this
    // library.
    ASSERT_TRUE(zt::InstallInterfaceLibrary());
    std::u16string name = u"Office";
    // With no buffers and mode 0 the call returns the size needed. It must equal ENV_SIZE, since
    // the ENVIRONMENT variables below serve as the output buffers.
    const LONG size = DocumentPropertiesW(nullptr, printer, name.data(), nullptr, nullptr, 0);
    ASSERT_EQ(size, static_cast<LONG>(ENV_SIZE));
    alignas(8) ENVIRONMENT cur, out, next;
    // Fetches the printer's current default, which the prompt then starts from.
    ASSERT_EQ(DocumentPropertiesW(nullptr, printer, name.data(), &cur.dm, nullptr, DM_OUT_BUFFER), IDOK);
    zplat::SetModalScript([](HWND sheet) {
        HWND b = Page(sheet, kBasic);
        EXPECT_TRUE(zplat::DlgType(b, IDC_COPIES, u"3"));
        EXPECT_TRUE(zplat::DlgSelectText(Page(sheet, kPaper), IDC_PAPER_LIST, u"A5 (148 x 210 mm)"));
        EXPECT_TRUE(zplat::DlgSelectText(Page(sheet, kLayout), IDC_NUP_LIST, u"4-up"));
        zplat::SheetOK(sheet);
    });
    const LONG rc =
        DocumentPropertiesW(nullptr, printer, name.data(), &out.dm, &cur.dm, DM_IN_BUFFER | DM_OUT_BUFFER | DM_IN_PROMPT);
    // Cleared before the result is asserted, so that a failure there does not leave the script set
    // for another test.
    zplat::SetModalScript(nullptr);
    ASSERT_EQ(rc, IDOK);

    DWORD needed = 0;
    // This call is expected to fail; it is made for the size it puts in needed.
    GetPrinterW(printer, 2, nullptr, 0, &needed);
    std::vector<uint64_t> buf((needed + 7) / 8);
    ASSERT_TRUE(GetPrinterW(printer, 2, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed));
    auto* info = reinterpret_cast<PRINTER_INFO_2W*>(buf.data());
    // The rest of the structure goes back as it was read, with pDevMode alone pointed at the
    // sheet's output. The strings in it lie in buf, so both buf and out have to outlive
    // SetPrinterW.
    info->pDevMode = &out.dm;
    ASSERT_TRUE(SetPrinterW(printer, 2, reinterpret_cast<LPBYTE>(info), 0));

    // No input is given, so the three values checked next can come from nowhere but the printer's
    // new default. They were set on three different pages: copies, A5 (11) and 4-up.
    ASSERT_EQ(DocumentPropertiesW(nullptr, printer, name.data(), &next.dm, nullptr, DM_OUT_BUFFER), IDOK);
    EXPECT_EQ(next.dm.dmCopies, 3);
    EXPECT_EQ(next.dm.dmPaperSize, 11);
    EXPECT_EQ(next.pdm.NUP, 4u);
    ClosePrinter(printer);
}

}  // namespace
