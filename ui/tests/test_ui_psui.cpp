// The property sheets' own modules without the dialogs: the text table and
// its language columns, the conflict rules, the paper, tray and media lists,
// the size fields, the record's heap, the save routine, and the previews
// drawn into memory bitmaps and read back as pixels.
#include "drvfixture.h"
#include "psui.h"
#include "testroot.h"

#include "common/records.h"
#include "win32/profile.h"
#include "win32/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// A null pointer becomes an empty string, since building a std::u16string from null is undefined.
// The comparisons below are therefore by content, and they can't tell a null text from an empty
// one.
std::u16string S(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// Returns a fresh record by value on every call, so a test can edit its copy for one case and the
// next case starts from the defaults again.
ENVIRONMENT Defaults() {
    alignas(8) ENVIRONMENT e;
    SetDefaultDevMode(&e, u"Office", TRUE);
    return e;
}

// The extra row asked for in each table leaves room for the end row, whose code is 0. The loops
// over these tables have no other bound, so a table copied without that row would be read past its
// end.
WORKING_TABLES BuiltIn() {
    WORKING_TABLES t;
    Lib_CopyWorkingTables(t.papers, PAPER_TABLE_ROWS + 1, t.trays, PAPER_SOURCE_TABLE_ROWS + 1, t.media,
                          MEDIA_TABLE_ROWS + 1);
    return t;
}

// Keeps the order of the list, so the comparisons below check the order of the entries as well as
// which ones are offered.
std::vector<int> Values(const std::vector<UI_LISTITEM>& list) {
    std::vector<int> v;
    for (const UI_LISTITEM& i : list) v.push_back(i.value);
    return v;
}

// --- the text table ---

TEST(UiText, LanguageIdentifiersChooseTheirColumn) {
    // 1034 and 3082 are both Spanish identifiers, but just 3082 leads to column 7; 1034 gets
    // English like an unset 0. The match is on the whole identifier, which is also how 1028 and
    // 2052, both Chinese, get columns 1 and 2.
    const struct {
        DWORD id;
        int column;
    } cases[] = {{1033, 0}, {0, 0},   {1028, 1},  {2052, 2},  {1036, 3},  {1031, 4},  {1045, 5},
                 {1049, 6}, {3082, 7}, {1046, 8}, {1040, 9}, {1055, 10}, {1025, 11}, {1065, 12}, {1034, 0}};
    for (const auto& c : cases) EXPECT_EQ(Util_LanguageColumn(c.id), c.column) << c.id;
}

TEST(UiText, ColumnsWithEnglishFallback) {
    const struct {
        int id;
        int column;
        const char16_t* text;
        bool own;  // the column has a cell of its own
    } cases[] = {
        {502, 0, u"Portrait", true},
        {502, 3, u"Portrait", true},
        {502, 4, u"Hochformat", true},
        {502, 6, u"Книжная", true},
        {503, 2, u"横向", true},
        {100, 11, u"أساسي", true},
        {532, 0, u"Density :\n(Light 1-7 Dark)", true},
        // Polish has no "More..." title and no list texts: English shows.
        {816, 5, u"More...", false},
        {2001, 5, u"A4 (210 x 297 mm)", false},
        {2151, 5, u"Main Tray", false},
        {2151, 1, u"主紙匣", true},
        // A list number the table lacks shows the user-defined entry.
        {2240, 0, u"User Define", false},
        {2240, 4, u"Benutzerdefiniert", false},
        // Any other unknown number is empty; a bad column counts as English.
        {4321, 3, u"", false},
        {2170, 99, u"off", true},
    };
    // Text and ownership are checked apart because the text alone can't show a fallback. Text 502
    // in column 3 reads the same as English yet is the column's own cell, while 816 in column 5 is
    // borrowed. For 2240 in column 4 the entry is replaced but the language is kept, so the German
    // user-defined text comes back and still doesn't count as own.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " in " + std::to_string(c.column));
        EXPECT_EQ(S(Util_GetTextIn(c.id, c.column)), c.text);
        EXPECT_EQ(Util_HasOwnText(c.id, c.column) != FALSE, c.own);
    }
}

TEST(UiText, EveryTextThePagesShowHasEnglish) {
    std::vector<int> ids = {100, 101, 102, 103, 108, 816, 105, 501, 502, 503, 505, 508, 509, 520, 527, 529, 532,
                            526, 525, 550, 551, 559, 562, 556, 553, 600, 601, 603, 605, 607, 610, 611, 614, 2502,
                            780, 781, 783, 784, 818, 819, 829, 820, 827, 828};
    // The lists and tables are walked rather than copied here, so an entry added to one of them is
    // checked without touching this test. The numbers written out above have no such list and must
    // be kept in step by hand.
    for (const auto* list : {&Layout_NupList(), &Layout_OrderList(), &Layout_BorderList()})
        for (const UI_LISTITEM& i : *list) ids.push_back(i.textId);
    const WORKING_TABLES t = BuiltIn();
    for (int i = 0; t.papers[i].code; ++i) ids.push_back(t.papers[i].NameId);
    for (int i = 0; t.trays[i].code; ++i) ids.push_back(t.trays[i].NameId);
    for (int i = 0; t.media[i].code; ++i) ids.push_back(t.media[i].NameId);
    for (int id : ids) {
        // English has to be a cell of its own because the other columns fall back to it: without
        // it a missing translation would have nothing to show.
        EXPECT_TRUE(Util_HasOwnText(id, UI_LANG_ENGLISH)) << id;
        // The table's English names are those of the shared tables.
        if (LPCWSTR shared = Lib_GetTableNameText(id)) {
            // Runs just for numbers that the shared tables name; for the others the lookup gives
            // null and there is nothing to compare.
            EXPECT_EQ(S(Util_GetTextIn(id, 0)), S(shared)) << id;
        }
    }
}

TEST(UiText, RightToLeftColumns) {
    // Columns 11 and 12 are those that 1025 (Arabic) and 1065 (Persian) choose. Reordering the
    // columns of the text table means changing this pair as well.
    for (int c = 0; c < UI_LANG_COLUMNS; ++c) EXPECT_EQ(Util_IsRtlLanguage(c) != FALSE, c == 11 || c == 12) << c;
}

TEST(UiText, DisplayLanguageFromThePrinter) {
    zt::TempRoot root;
    HANDLE printer = zt::AddDriverPrinter(u"Office");
    ASSERT_NE(printer, nullptr);
    // The row without a value has to come first: a value once written stays with the printer, so a
    // later row with 0 would read the one stored before it.
    const struct {
        DWORD value;  // 0: no value
        int column;
    } cases[] = {{0, 0}, {1031, 4}, {1025, 11}, {1033, 0}};
    for (const auto& c : cases) {
        std::u16string name = u"Language";
        if (c.value) {
            DWORD v = c.value;
            ASSERT_EQ(SetPrinterDataW(printer, name.data(), REG_DWORD, reinterpret_cast<LPBYTE>(&v), sizeof v),
                      static_cast<DWORD>(ERROR_SUCCESS));
        }
        // Column 7 is the answer to none of the cases. If Util_ChooseLanguage returned the right
        // column but didn't make it current, Util_GetLanguage would still say 7 and the check
        // would fail.
        Util_SetLanguage(7);
        EXPECT_EQ(Util_ChooseLanguage(printer), c.column) << c.value;
        EXPECT_EQ(Util_GetLanguage(), c.column);
    }
    ClosePrinter(printer);
    // The chosen column outlives this test, as Util_GetLanguage needs no argument to find it. It
    // goes back to English so that later tests in the same process don't depend on the order of
    // the run.
    Util_SetLanguage(0);
}

// --- conflicts ---

TEST(UiConflict, TableRows) {
    const ENVIRONMENT d = Defaults();
    // The rows start from the flag word of the default settings and add or remove single bits, so
    // a change to the defaults can change what a row tests. Rows for fitting to the paper take
    // CF_USERSCALE out first, because the two scale modes exclude each other.
    const DWORD base = Util_InitialConflictFlag(&d);
    const struct {
        const char* what;
        DWORD flag;
        int control;
        bool disabled;
    } cases[] = {
        // Defaults: picture mode and text as black both on, both usable.
        {"default picture mode", base, 527, false},
        {"default text as black", base, 529, false},
        {"picture mode off, text as black on", base & ~CF_QUALITY, 527, true},
        {"text as black off, picture mode on", base & ~CF_TEXTBLACK, 529, true},
        // Twin colour (on by default) never locks N-up away.
        {"default N-up list", base, 602, false},
        {"2-up: center", base | CF_NUP, 614, true},
        {"2-up: scale bar", base | CF_NUP, 609, true},
        {"2-up: scale value", base | CF_NUP, 608, true},
        {"2-up, twin colour switched off: twin colour", (base | CF_NUP) & ~CF_TWINCOLOR, 820, true},
        {"twin colour on and N-up on: its switch stays", base | CF_NUP, 820, false},
        {"center on: N-up list", base | CF_CENTER, 602, true},
        {"center on: border list", base | CF_CENTER, 604, true},
        {"center and N-up on: N-up list stays", base | CF_CENTER | CF_NUP, 602, false},
        {"center and N-up on: center stays", base | CF_CENTER | CF_NUP, 614, false},
        {"duplex on: N to 1", base | CF_DUPLEX_ON, 509, true},
        {"duplex and N to 1 on: N to 1 stays", base | CF_DUPLEX_ON | CF_REVERSE, 509, false},
        {"envelope: duplex switch", base | CF_MEDIA_NODUPLEX, 781, true},
        {"A5: duplex switch", base | CF_PAPER_NODUPLEX, 781, true},
        {"booklet: fit to paper", base | CF_BOOKLET_LEFT, 611, true},
        {"user scale: output paper", base, 613, true},
        {"fit to paper: output paper", (base & ~CF_USERSCALE) | CF_FITPAPER, 613, false},
        {"fit to paper: scale bar", (base & ~CF_USERSCALE) | CF_FITPAPER, 609, true},
        {"twin colour on: monochrome black", base, 827, true},
        {"not in the table", 0xFFFFFFFF, 555, false},
    };
    // The rows show the rule for features that exclude each other: the one that is on locks the
    // one that is off, but a control whose own feature is on stays usable so that it can be
    // switched off. CF_DUPLEX_ON locks 509; with CF_REVERSE added, 509 is free again. A control
    // the table doesn't list stays enabled even with every bit set.
    for (const auto& c : cases)
        EXPECT_EQ(Util_ConflictDisables(c.control, c.flag) != FALSE, c.disabled) << c.what;
}

TEST(UiConflict, InitialBitsFromTheDeviceMode) {
    const WORKING_TABLES t = BuiltIn();
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas can't capture anything and an edit works just
        // on the record it is given.
        void (*edit)(ENVIRONMENT&);
        // Bits named in neither mask are not checked, so a row states what it is about and leaves
        // the rest open.
        DWORD set, clear;
    };
    const Case cases[] = {
        {"defaults", [](ENVIRONMENT&) {}, CF_TEXTBLACK | CF_USERSCALE | CF_DUPLEX_OFF | CF_TWINCOLOR | CF_QUALITY,
         CF_NUP | CF_DUPLEX_ON | CF_PAPER_NODUPLEX | CF_MEDIA_NODUPLEX},
        {"4-up, centred, reversed",
         [](ENVIRONMENT& e) {
             e.pdm.NUP = 4;
             e.pdm.CenterImage = 1;
             e.pdm.ReverseOrder = 1;
         },
         CF_NUP | CF_CENTER | CF_REVERSE, 0},
        {"booklet right", [](ENVIRONMENT& e) {
             e.pdm.DuplexEnable = 1;
             // Booklets share the binding field with the edges: 174 is the right booklet and must
             // raise its own bit, not the left one's. DuplexEnable is set along with it, which
             // moves the flag from CF_DUPLEX_OFF to CF_DUPLEX_ON.
             e.pdm.Duplex = 174;
         },
         CF_DUPLEX_ON | CF_BOOKLET_RIGHT, CF_DUPLEX_OFF | CF_BOOKLET_LEFT},
        {"A5 on envelope", [](ENVIRONMENT& e) {
             e.dm.dmPaperSize = 11;
             e.dm.dmMediaType = 265;
         },
         CF_PAPER_NODUPLEX | CF_MEDIA_NODUPLEX, 0},
        {"fit A4 onto Letter while the paper is A5", [](ENVIRONMENT& e) {
             // A5 by itself raises CF_PAPER_NODUPLEX, as the row above shows. Here the page is
             // fitted to paper 1, Letter, so the output paper is judged instead and the bit must
             // stay clear.
             e.dm.dmPaperSize = 11;
             e.pdm.ScaleOption = 1;
             e.pdm.ScaleToPage = 1;
         },
         CF_FITPAPER, CF_USERSCALE | CF_PAPER_NODUPLEX},
    };
    for (const Case& c : cases) {
        ENVIRONMENT e = Defaults();
        c.edit(e);
        // The flag is built in two steps: the settings give the first bits, then the paper check
        // adds or clears the paper and media bits with the help of the paper table. The second
        // call takes the result of the first and would lose the other bits if it were given 0.
        const DWORD f = Paper_CheckDuplexConflict(&e, Util_InitialConflictFlag(&e), t.papers);
        // Comparing with the whole mask demands every bit of it; a plain test for non-zero would
        // pass with one of them.
        EXPECT_EQ(f & c.set, c.set) << c.what;
        EXPECT_EQ(f & c.clear, 0u) << c.what;
    }
}

// --- lists ---

TEST(UiLists, PaperAndMediaByTrayAndDuplex) {
    struct Case {
        const char* what;
        int tray;
        WORD duplexEnable, duplex, scaleOption;
        std::vector<int> papers, media;
    };
    // This is the order in which the list shows the papers, and it isn't the order of the codes.
    const std::vector<int> allPapers = {9, 11, 70, 13, 88, 1, 5, 256};
    // Two limits work together. Tray 4 offers seven media and tray 14 four, and duplex cuts tray 4
    // down to the same four. Duplex also cuts the papers to 9 and 1, except with scale option 1,
    // where the document's paper isn't the one printed on and the full list returns. A binding of
    // 171 with duplex not enabled limits nothing.
    const Case cases[] = {
        {"manual tray", 4, 0, 171, 2, allPapers, {261, 257, 263, 258, 260, 277, 265}},
        {"main tray", 14, 0, 171, 2, allPapers, {261, 257, 263, 258}},
        {"manual tray, duplex", 4, 1, 171, 2, {9, 1}, {261, 257, 263, 258}},
        {"main tray, duplex", 14, 1, 171, 2, {9, 1}, {261, 257, 263, 258}},
        {"manual two-sided", 14, 1, 170, 2, {9, 1}, {261, 257, 263, 258}},
        {"duplex, fitting to an output paper", 4, 1, 171, 1, allPapers, {261, 257, 263, 258}},
    };
    const WORKING_TABLES t = BuiltIn();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ENVIRONMENT e = Defaults();
        e.dm.dmDefaultSource = static_cast<short>(c.tray);
        e.pdm.DuplexEnable = c.duplexEnable;
        e.pdm.Duplex = c.duplex;
        e.pdm.ScaleOption = c.scaleOption;
        EXPECT_EQ(Values(Paper_BuildPaperList(&e, t.papers)), c.papers);
        EXPECT_EQ(Values(Paper_BuildMediaList(&e, t.trays, t.media)), c.media);
    }
}

TEST(UiDuplex, SupportByPaperAndMedium) {
    struct Case {
        const char* what;
        int paper, media;
        WORD scaleOption, scaleTo;
        DWORD support;
    };
    const DWORD both = DUPLEX_SUPPORT_UNIT | DUPLEX_SUPPORT_SHORT;
    // The output paper is filled in for every row but counts just with scale option 1. Legal with
    // option 2 gets no duplex although its output paper says 9; the same pair with option 1 gets
    // both kinds.
    const Case cases[] = {
        {"A4 plain", 9, 261, 2, 9, both},
        {"Letter plain", 1, 261, 2, 9, both},
        {"Legal", 5, 261, 2, 9, 0},
        {"A5", 11, 261, 2, 9, 0},
        {"A4 on transparencies", 9, 259, 2, 9, 0},
        {"Legal fitted to A4: the output paper decides", 5, 261, 1, 9, both},
        {"A4 fitted to A5", 9, 261, 1, 11, 0},
    };
    const WORKING_TABLES t = BuiltIn();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ENVIRONMENT e = Defaults();
        e.dm.dmPaperSize = static_cast<short>(c.paper);
        e.dm.dmMediaType = static_cast<DWORD>(c.media);
        e.pdm.ScaleOption = c.scaleOption;
        e.pdm.ScaleToPage = c.scaleTo;
        // Starting from 0 means that the support found below rests on the paper and media bits of
        // this call alone, with nothing carried over from the defaults.
        const DWORD flag = Paper_CheckDuplexConflict(&e, 0, t.papers);
        EXPECT_EQ(Duplex_Support(&e, flag, t.papers), c.support);
    }
}

TEST(UiDuplex, NormalizedForTheDuplexPage) {
    // The first group is the state going in, the want fields the state expected back. Flags are
    // compared as a whole, so bits that have nothing to do with duplex, such as CF_NUP and
    // CF_TWINCOLOR, have to come through unchanged.
    struct Case {
        const char* what;
        DWORD support;
        WORD enable;
        WORD binding;
        short dmDuplex;
        DWORD flagIn;
        WORD wantEnable;
        WORD wantBinding;
        short wantDmDuplex;
        DWORD wantFlag;
    };
    const DWORD both = DUPLEX_SUPPORT_UNIT | DUPLEX_SUPPORT_SHORT;
    const Case cases[] = {
        {"no support switches duplex off and forgets the booklet", 0, 1, 173, 2, CF_DUPLEX_ON | CF_BOOKLET_LEFT | CF_NUP,
         0, 171, 1, CF_DUPLEX_OFF | CF_NUP},
        {"the public short edge switches duplex on", both, 0, 171, 3, CF_DUPLEX_OFF, 1, 172, 3, CF_DUPLEX_ON},
        {"the public long edge switches duplex on", both, 0, 172, 2, CF_DUPLEX_OFF, 1, 171, 2, CF_DUPLEX_ON},
        {"simplex stays off with its binding", both, 0, 172, 1, CF_DUPLEX_OFF, 0, 172, 1, CF_DUPLEX_OFF},
        {"a right booklet becomes the long edge", both, 1, 174, 2, CF_DUPLEX_ON | CF_BOOKLET_RIGHT, 1, 171, 2,
         CF_DUPLEX_ON},
        {"manual two-sided is kept", both, 1, 170, 2, CF_DUPLEX_ON, 1, 170, 2, CF_DUPLEX_ON},
        {"manual two-sided without support goes off", 0, 1, 170, 2, CF_DUPLEX_ON, 0, 171, 1, CF_DUPLEX_OFF},
        {"short edge on is kept", both, 1, 172, 3, CF_DUPLEX_ON | CF_TWINCOLOR, 1, 172, 3,
         CF_DUPLEX_ON | CF_TWINCOLOR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ENVIRONMENT e = Defaults();
        e.pdm.DuplexEnable = c.enable;
        e.pdm.Duplex = c.binding;
        e.dm.dmDuplex = c.dmDuplex;
        // Works on the record in place and returns the new flag word; the caller must use both, or
        // settings and flag disagree. Without support, duplex goes off, the binding returns to 171
        // and dmDuplex to 1. With support, a dmDuplex of 2 or 3 wins over a switched-off private
        // setting: 3 with binding 171 gives enable 1 and binding 172. A dmDuplex of 1 leaves the
        // stored binding alone.
        const DWORD flag = Duplex_Normalize(&e, c.support, c.flagIn);
        EXPECT_EQ(e.pdm.DuplexEnable, c.wantEnable);
        EXPECT_EQ(e.pdm.Duplex, c.wantBinding);
        EXPECT_EQ(e.dm.dmDuplex, c.wantDmDuplex);
        EXPECT_EQ(flag, c.wantFlag);
    }
}

TEST(UiLists, PrinterReportedTablesNarrowTheLists) {
    // A private copy of the tables, so rows disabled here don't reach the other tests.
    WORKING_TABLES t = BuiltIn();
    // The printer has no manual tray and no Letter, and no laser media.
    for (int i = 0; t.trays[i].code; ++i)
        if (t.trays[i].code == 4) t.trays[i].Enabled = 0;
    for (int i = 0; t.papers[i].code; ++i)
        if (t.papers[i].code == 1) t.papers[i].Enabled = 0;
    for (int i = 0; t.media[i].code; ++i)
        if (t.media[i].code == 263) t.media[i].Enabled = 0;
    ENVIRONMENT e = Defaults();
    // Duplex alone would leave papers 9 and 1 and media 261, 257, 263 and 258. With Letter and 263
    // disabled in the tables, 9 and the other three media remain, which shows that both limits
    // apply at once.
    e.pdm.DuplexEnable = 1;
    EXPECT_EQ(Values(Paper_BuildTrayList(t.trays)), std::vector<int>({14}));
    EXPECT_EQ(Values(Paper_BuildPaperList(&e, t.papers)), std::vector<int>({9}));
    EXPECT_EQ(Values(Paper_BuildMediaList(&e, t.trays, t.media)), std::vector<int>({261, 257, 258}));
}

// --- the page helpers ---

TEST(UiHelpers, SizeFields) {
    const struct {
        const char16_t* text;
        int tenths;
    } cases[] = {{u"21.59 cm", 2159}, {u"25cm", 2500}, {u"21", 2100}, {u" 12.7", 1270}, {u"", 0},
                 {u"cm", 0},          {u"x12", 0},     {u"29.70 cm", 2970}, {u"10,5", 1000}, {u"-3", 0}};
    // Values are in tenths of a millimetre, so 21.59 cm reads as 2159. Reading stops at the first
    // character that doesn't fit: the comma in "10,5" leaves 10 cm, or 1000. Text without a
    // leading number and negative sizes give 0.
    for (const auto& c : cases) EXPECT_EQ(Paper_ReadSizeText(c.text), c.tenths) << c.tenths;
    // The way back writes two decimals even when they are zeros, so 760 shows as 7.60 cm.
    const struct {
        int tenths;
        const char16_t* text;
    } shown[] = {{2159, u"21.59 cm"}, {1270, u"12.70 cm"}, {760, u"7.60 cm"}, {20000, u"200.00 cm"}};
    for (const auto& c : shown) {
        WCHAR buf[32];
        Paper_FormatSize(c.tenths, buf, 32);
        EXPECT_EQ(S(buf), c.text) << c.tenths;
    }
}

TEST(UiHelpers, NumbersAndScrollSteps) {
    const struct {
        const char16_t* text;
        bool ok;
        int value;
    } numbers[] = {{u"12", true, 12}, {u" 7 ", true, 7}, {u"-4", true, -4}, {u"007", true, 7},
                   {u"", false, 0},   {u"1a", false, 0}, {u"+", false, 0}};
    for (const auto& c : numbers) {
        // After a failed parse the test makes no claim about the number, so the value is compared
        // just for the rows that succeed.
        int v = -99;
        EXPECT_EQ(Util_ParseNumber(c.text, &v) != FALSE, c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
    // The codes are those of the Windows scroll messages. Lines move by 1 and pages by 10, codes 4
    // and 5 take the thumb's position, and 6 and 7 go to the ends. The result is held within 25 to
    // 400: a page down from 395 would be 405 and becomes 400, and a thumb at 10 becomes 25.
    const struct {
        int code, thumb, pos, expect;
    } steps[] = {{0, 0, 100, 99}, {1, 0, 100, 101}, {2, 0, 100, 90}, {3, 0, 395, 400}, {5, 250, 100, 250},
                 {4, 10, 100, 25}, {6, 0, 100, 25}, {7, 0, 100, 400}, {0, 0, 25, 25}};
    for (const auto& s : steps) EXPECT_EQ(Util_ScrollStep(s.code, s.thumb, s.pos, 25, 400), s.expect) << s.code;
}

// --- the record and its saving ---

TEST(UiRecord, HeapHoldsTheRecordUntilDestroyed) {
    HANDLE heap = PSUI_HeapCreate(10240);
    ASSERT_NE(heap, nullptr);
    auto* a = static_cast<BYTE*>(PSUI_HeapAlloc(heap, 100));
    auto* b = static_cast<BYTE*>(PSUI_HeapAlloc(heap, 5000));
    ASSERT_TRUE(a && b);
    // The first and last bytes are joined with OR, so a single set bit in one of them makes the
    // result non-zero.
    EXPECT_EQ(a[0] | a[99] | b[4999], 0);  // zeroed
    EXPECT_EQ(PSUI_HeapBlocks(heap), 2);
    PSUI_HeapDestroy(heap);  // frees both (ASan tells otherwise)
    // A missing heap yields null instead of a crash, so a caller can carry the failure on and test
    // the block alone.
    EXPECT_EQ(PSUI_HeapAlloc(nullptr, 10), nullptr);
}

class UiSave : public ::testing::Test {
protected:
    void SetUp() override {
        printer = zt::AddDriverPrinter(u"Office");
        ASSERT_NE(printer, nullptr);
        ASSERT_TRUE(Util_GetSettingsFile(settings));
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when an assertion in SetUp failed, so the handle may
        // still be null here.
        if (printer) ClosePrinter(printer);
    }
    // Members are destroyed after TearDown, so the printer handle is closed while the temporary
    // root still exists.
    zt::TempRoot root;
    zt::FakeClockScope clock;
    HANDLE printer = nullptr;
    WCHAR settings[MAX_PATH] = {};
};

TEST_F(UiSave, RecordOfAnUnreadablePrinterIsAValidatedDefault) {
    alignas(8) ENVIRONMENT in = Defaults();
    in.dm.dmCopies = 5;
    in.pdm.NUP = 3;  // not a valid N-up: the default stays
    // One handle is null and the other was never handed out by OpenPrinterW. Both must end in a
    // usable record that takes the caller's 5 copies and refuses the N-up of 3.
    for (HANDLE h : {static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x4242)}) {
        UIDATA* ui = PSUI_FillUiData(h, &in.dm);
        ASSERT_TRUE(PSUI_ValidUiData(ui));
        EXPECT_EQ(ui->env.dm.dmSize, ENV_PUBLIC_SIZE);
        EXPECT_EQ(ui->env.pdm.dwPrivDATA, static_cast<DWORD>(PRIVDATA_SIGNATURE));
        EXPECT_EQ(ui->env.dm.dmCopies, 5);
        EXPECT_EQ(ui->env.pdm.NUP, 1u);
        PSUI_DestroyUiData(ui);
    }
}

TEST_F(UiSave, SmallCallerBufferIsNeverWrittenPast) {
    // An application's 3.51 device mode: 188 public bytes and 32 private.
    struct Small {
        // Both members are byte arrays, so the guard begins right after the 220 bytes of the
        // device mode with no padding between them. The first byte written too far lands in it.
        BYTE dm[188 + 32];
        BYTE guard[ENV_SIZE];  // all that a full device mode would cover
    };
    alignas(8) Small small;
    std::memset(&small, 0xEE, sizeof small);
    alignas(8) ENVIRONMENT full = Defaults();
    // The header declares the sizes the buffer really has. They are what tells the code under test
    // where to stop, as the pointer type alone suggests a full device mode.
    Env_WriteDmHeader(reinterpret_cast<DEVMODEW*>(small.dm), ENV_DMHEADER{0x320, 0x350, 188, 32});
    // The private part starts where the public one ends, at byte 188, and takes just the first 32
    // bytes of the full private settings.
    std::memcpy(small.dm + 188, &full.pdm, 32);

    UIDATA* ui = PSUI_FillUiData(printer, reinterpret_cast<DEVMODEW*>(small.dm));
    ASSERT_TRUE(PSUI_ValidUiData(ui));
    ui->dwFlags = UIDATA_DOCUMENT | UIDATA_MAY_WRITE;
    // Input and output are the same buffer, so the save must not count on the input staying
    // unchanged while it writes.
    ui->pdmIn = reinterpret_cast<DEVMODEW*>(small.dm);
    ui->pdmOut = reinterpret_cast<DEVMODEW*>(small.dm);
    ui->env.dm.dmPaperSize = 11;
    EXPECT_EQ(PSUI_SaveUISetting(ui), 1);
    EXPECT_EQ(Env_GetWord(ui->env.pdm.SavedPaperSize), 11);
    // ASSERT ends the test at the first damaged byte; EXPECT would report every one of them.
    for (BYTE g : small.guard) ASSERT_EQ(g, 0xEE);
    // The caller's own size must survive the save: a full size stored here would make the next
    // reader go beyond the buffer.
    EXPECT_EQ(reinterpret_cast<DEVMODEW*>(small.dm)->dmSize, 188);
    PSUI_DestroyUiData(ui);
}

TEST_F(UiSave, CustomSizeIsKeptWhenAStandardPaperIsSaved) {
    alignas(8) ENVIRONMENT out = Defaults();
    const struct {
        short paper, width, length;
        const char16_t *keptWidth, *keptHeight;
    } cases[] = {
        {256, 1500, 2500, u"1500", u"2500"},  // the custom size is remembered
        {9, 2100, 2970, u"1500", u"2500"},    // A4 saved afterwards: it stays
    };
    for (const auto& c : cases) {
        // Each round builds a new record with no device mode from a caller, so the custom size
        // can't survive in memory between the two saves. It has to come from the settings file.
        UIDATA* ui = PSUI_FillUiData(printer, nullptr);
        ASSERT_TRUE(PSUI_ValidUiData(ui));
        ui->dwFlags = UIDATA_DOCUMENT | UIDATA_MAY_WRITE;
        ui->pdmOut = &out.dm;
        ui->env.dm.dmPaperSize = c.paper;
        ui->env.dm.dmPaperWidth = c.width;
        ui->env.dm.dmPaperLength = c.length;
        EXPECT_EQ(PSUI_SaveUISetting(ui), 1);
        EXPECT_EQ(out.dm.dmPaperSize, c.paper);
        WCHAR w[16], h[16];
        // The empty default makes a missing key differ from the expected number. In the second
        // round the record holds 2100 by 2970, yet the file must still say 1500 and 2500.
        GetPrivateProfileStringW(kSecPrinterInfo, u"Custom width", u"", w, 16, settings);
        GetPrivateProfileStringW(kSecPrinterInfo, u"Custom height", u"", h, 16, settings);
        EXPECT_EQ(S(w), c.keptWidth) << c.paper;
        EXPECT_EQ(S(h), c.keptHeight) << c.paper;
        PSUI_DestroyUiData(ui);
    }
}

// --- previews ---

// A 24-bit memory bitmap to draw a preview into and read back.
struct Canvas {
    HDC dc = nullptr;
    HBITMAP bmp = nullptr;
    HGDIOBJ old = nullptr;
    BYTE* bits = nullptr;
    int w, h;
    Canvas(int width, int height) : w(width), h(height) {
        dc = CreateCompatibleDC(nullptr);
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = w;
        // A negative height makes the bitmap top-down, so its row 0 is the top row of the picture.
        bi.bmiHeader.biHeight = -h;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 24;
        void* p = nullptr;
        bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &p, nullptr, 0);
        bits = static_cast<BYTE*>(p);
        // The previous bitmap is kept for the destructor, because GDI doesn't delete a bitmap that
        // is still selected into a device context. Hence the order there: select the old one back,
        // delete the bitmap, then the context.
        old = SelectObject(dc, bmp);
    }
    ~Canvas() {
        SelectObject(dc, old);
        DeleteObject(bmp);
        DeleteDC(dc);
    }
    COLORREF At(int x, int y) const { return GetPixel(dc, x, y); }
    // The box of pixels that differ from the background.
    RECT Ink(COLORREF bg) const {
        // The box starts inside out, so the first differing pixel sets all four sides. Right and
        // bottom are exclusive: one pixel at (3, 4) gives 3, 4, 4, 5. A blank canvas keeps right
        // at -1, which the N-up test uses to recognise an empty picture.
        RECT r{w, h, -1, -1};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (At(x, y) != bg) {
                    r.left = std::min<LONG>(r.left, x);
                    r.top = std::min<LONG>(r.top, y);
                    r.right = std::max<LONG>(r.right, x + 1);
                    r.bottom = std::max<LONG>(r.bottom, y + 1);
                }
        return r;
    }
    // Right and bottom are exclusive here too, so a box from 2 to 8 both ways covers 36 pixels.
    int Count(COLORREF c, int l, int t, int r, int b) const {
        int n = 0;
        for (int y = t; y < b; ++y)
            for (int x = l; x < r; ++x) n += At(x, y) == c;
        return n;
    }
};

// Differs from the black and the grey 160 that the tests look for, so drawn pixels stand out from
// the background. The preview is given the same colour to paint with; a different one would make
// the whole canvas count as ink.
constexpr COLORREF kBg = RGB(212, 208, 200);

TEST(UiPreview, NupSheets) {
    const WORKING_TABLES t = BuiltIn();
    const struct {
        const char* what;
        DWORD nup;
        short orientation;
        bool drawn;
        bool wide;  // the sheet is wider than tall
    } cases[] = {
        {"1-up portrait", 1, 1, true, false}, {"2-up portrait", 2, 1, true, false},
        {"4-up landscape", 4, 2, true, true}, {"9-up portrait", 9, 1, true, false},
        {"16-up landscape", 16, 2, true, true}, {"6-up has no picture", 6, 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Canvas cv(160, 160);
        ENVIRONMENT e = Defaults();
        e.pdm.NUP = c.nup;
        e.dm.dmOrientation = c.orientation;
        e.pdm.NUPBorder = 1;
        RECT rc{0, 0, cv.w, cv.h};
        EXPECT_EQ(Util_DrawNupParer(cv.dc, &rc, &e, t.papers, kBg) != FALSE, c.drawn);
        const RECT ink = cv.Ink(kBg);
        if (!c.drawn) {
            // A new canvas isn't in this colour, so an empty box also proves that the background
            // was painted although no sheet was drawn.
            EXPECT_LT(ink.right, 0);  // nothing but the background
            continue;
        }
        const int sw = ink.right - ink.left, sh = ink.bottom - ink.top;
        EXPECT_EQ(sw > sh, c.wide);
        // Cells along the middle row: count the frames' dark runs across
        // the sheet; each cell has a left and a right edge.
        const int n = static_cast<int>(c.nup);
        // The square layouts have as many columns as rows. 2-up falls through to 1 here, but the
        // next two lines treat it separately: two columns and one row on a portrait sheet, the
        // reverse on a wide one.
        const int side = n == 16 ? 4 : n == 9 ? 3 : n == 4 ? 2 : 1;
        const int cols = n == 2 ? (c.wide ? 1 : 2) : side;
        const int rows = n == 2 ? (c.wide ? 2 : 1) : side;
        // Across every line of the sheet, count the dark runs: most lines
        // that cross cells cross two frame edges per cell (the numbers
        // cover only a few lines). Down every column likewise for the rows.
        auto commonRuns = [&](bool across) {
            std::map<int, int> seen;
            const int lines = across ? sh : sw, length = across ? sw : sh;
            // Two pixels are left out at each rim, here and along the line, so the outermost edge
            // of the sheet isn't taken for a cell frame.
            for (int i = 2; i < lines - 2; ++i) {
                int runs = 0;
                bool dark = false;
                for (int j = 2; j < length - 2; ++j) {
                    const bool d = across ? cv.At(ink.left + j, ink.top + i) == RGB(0, 0, 0)
                                          : cv.At(ink.left + i, ink.top + j) == RGB(0, 0, 0);
                    // A run is counted where it begins, so a frame line several pixels thick still
                    // counts once.
                    if (d && !dark) ++runs;
                    dark = d;
                }
                // Lines that meet nothing black, such as those in the gaps between cells, would
                // otherwise outvote the real ones.
                if (runs) ++seen[runs];
            }
            int best = 0, most = 0;
            // The most frequent count wins. The map is sorted and the comparison strict, so a tie
            // goes to the smaller count.
            for (auto [runs, count] : seen)
                if (count > most) {
                    most = count;
                    best = runs;
                }
            return best;
        };
        const int edges = commonRuns(true);
        // Two edges per cell: 4-up gives 4 runs both ways, 16-up gives 8, and portrait 2-up gives
        // 2 down and 4 across.
        EXPECT_EQ(commonRuns(false), 2 * rows) << "rows " << rows;
        EXPECT_EQ(edges, 2 * cols) << "cols " << cols;
    }
}

TEST(UiPreview, NegativeScaleAndPaperWidth) {
    const WORKING_TABLES t = BuiltIn();
    auto inkOf = [&](void (*edit)(ENVIRONMENT&), int* darkInside) {
        Canvas cv(200, 200);
        ENVIRONMENT e = Defaults();
        edit(e);
        RECT rc{0, 0, cv.w, cv.h};
        Util_DrawNupParer(cv.dc, &rc, &e, t.papers, kBg);
        const RECT r = cv.Ink(kBg);
        // The sample is a 6 by 6 square starting two pixels inside the sheet's top left corner,
        // clear of its outline. Callers that just want the size pass null.
        if (darkInside)
            *darkInside = cv.Count(RGB(0, 0, 0), r.left + 2, r.top + 2, r.left + 8, r.top + 8);
        return r;
    };
    int plainDark = 0, negativeDark = 0;
    const RECT a4 = inkOf([](ENVIRONMENT&) {}, &plainDark);
    inkOf([](ENVIRONMENT& e) { e.pdm.Negative = 1; }, &negativeDark);
    EXPECT_EQ(plainDark, 0);
    EXPECT_EQ(negativeDark, 36);  // the inverted sheet's corner is black
    // A narrower paper draws a narrower sheet.
    const RECT a5 = inkOf([](ENVIRONMENT& e) { e.dm.dmPaperSize = 11; }, nullptr);
    EXPECT_LT(a5.right - a5.left, a4.right - a4.left);
    // Fitting to an output paper previews the output paper.
    const RECT fit = inkOf(
        [](ENVIRONMENT& e) {
            e.pdm.ScaleOption = 1;
            e.pdm.ScaleToPage = 11;
        },
        nullptr);
    // The document's paper was left at its default, so matching the A5 width means that the sheet
    // was sized from ScaleToPage.
    EXPECT_EQ(fit.right - fit.left, a5.right - a5.left);
}

TEST(UiPreview, ScaleSizesThePageOnTheSheet) {
    const WORKING_TABLES t = BuiltIn();
    // The grey "text" lines of the page span its cell: their extent follows
    // the scale.
    auto greyWidth = [&](WORD ratio) {
        Canvas cv(200, 200);
        ENVIRONMENT e = Defaults();
        e.pdm.ScaleRatio = ratio;
        RECT rc{0, 0, cv.w, cv.h};
        Util_DrawNupParer(cv.dc, &rc, &e, t.papers, kBg);
        int l = cv.w, r = -1;
        for (int y = 0; y < cv.h; ++y)
            for (int x = 0; x < cv.w; ++x)
                if (cv.At(x, y) == RGB(160, 160, 160)) {
                    l = std::min(l, x);
                    r = std::max(r, x);
                }
        // This is the distance between the outermost grey pixels, one less than their count. With
        // no grey at all it would be negative.
        return r - l;
    };
    const int w50 = greyWidth(50), w100 = greyWidth(100), w200 = greyWidth(200);
    // Half the scale should give about half the width; the limit of six tenths leaves room for
    // rounding to whole pixels. At 200 the width just has to grow, and doubling isn't demanded.
    EXPECT_LT(w50, w100 * 6 / 10);
    EXPECT_GT(w200, w100);
}

TEST(UiPreview, PaperText) {
    const WORKING_TABLES t = BuiltIn();
    const struct {
        short paper, width, length;
        WORD option, toPage;
        const char16_t* text;
    } cases[] = {{9, 2100, 2970, 2, 9, u"21.00 x 29.70 cm"},
                 {1, 2159, 2794, 2, 9, u"21.59 x 27.94 cm"},
                 {256, 1500, 2500, 2, 9, u"15.00 x 25.00 cm"},
                 {9, 2100, 2970, 1, 11, u"14.80 x 21.00 cm"}};
    for (const auto& c : cases) {
        ENVIRONMENT e = Defaults();
        e.dm.dmPaperSize = c.paper;
        e.dm.dmPaperWidth = c.width;
        e.dm.dmPaperLength = c.length;
        e.pdm.ScaleOption = c.option;
        e.pdm.ScaleToPage = c.toPage;
        WCHAR text[64];
        // The sizes are tenths of a millimetre shown in centimetres, so 1500 by 2500 reads 15.00 x
        // 25.00 cm. In the last row the record still says 2100 by 2970, but option 1 fits to paper
        // 11, and the text gives that paper's 14.80 x 21.00 cm.
        Util_PaperText(&e, t.papers, text, 64);
        EXPECT_EQ(S(text), c.text);
    }
}

}  // namespace
