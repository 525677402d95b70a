// Paper, tray, media and resolution tables and the page geometry.
#include "common/dbg.h"
#include "common/paper.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace {

// --- lookups ---

struct LookupCase {
    const char* what;
    int (*fn)(int);
    int input;
    int expected;
};

int Tray(int c) { return LocatePaperTray(c); }
int Media(int c) { return LocateMediaType(c); }
int TrayCode(int c) { return Lib_GetTrayCode(c); }
int MediaCode(int c) { return Lib_GetMediaCode(c); }

TEST(PaperLookup, TablesAnswerAndFallBack) {
    const LookupCase cases[] = {
        {"paper A4", Lib_LocatePaperFormatIdx, 9, 0},
        {"paper user-defined", Lib_LocatePaperFormatIdx, 256, 7},
        {"paper A3 (absent)", Lib_LocatePaperFormatIdx, 8, 1},
        {"paper 0 (the terminator is no row)", Lib_LocatePaperFormatIdx, 0, 1},
        {"paper Legal", Lib_LocatePaperFormatIdx, 5, 6},
        {"paper type Letter", Lres_LocatePaperType, 1, 15},
        {"paper type user-defined", Lres_LocatePaperType, 256, 96},
        {"paper type unknown stays", Lres_LocatePaperType, 3, 3},
        {"paper type B6", Lres_LocatePaperType, 88, 13},
        {"tray main", Tray, 14, 1},
        {"tray manual", Tray, 4, 0},
        {"tray automatic (absent)", Tray, 7, 0},
        {"media post card", Media, 277, 5},
        {"media envelope", Media, 265, 6},
        {"media absent", Media, 999, 0},
        {"res 600", LocateResTblInx, 600, 2},
        {"res 1200 disabled", LocateResTblInx, 1200, 2},
        {"res 300 disabled", LocateResTblInx, 300, 2},
        {"tray code main", TrayCode, 14, 14},
        {"tray code absent -> manual", TrayCode, 7, 4},
        {"media code plain", MediaCode, 257, 8},
        {"media code post card", MediaCode, 277, 5},
        {"media code absent -> thin", MediaCode, 999, 19},
        {"resolution 600", LocateResCode, 600, 600},
        {"resolution 1200 disabled", LocateResCode, 1200, 600},
        {"resolution 300 disabled", LocateResCode, 300, 600},
        {"resolution none", LocateResCode, 0, 600},
    };
    for (const LookupCase& c : cases) EXPECT_EQ(c.fn(c.input), c.expected) << c.what;
}

TEST(PaperLookup, MediaCodeIsNotTruncatedTo16Bits) {
    // dmMediaType is a DWORD: 0x10000 + 257 is not plain paper.
    EXPECT_EQ(LocateMediaType(0x10000 + 257), 0);
    EXPECT_EQ(Lib_GetMediaCode(0x10000 + 257), 19);
}

TEST(PaperTables, OrderAndNamesAsTheUserSeesThem) {
    const PAPERFORMAT* papers = Lib_GetPaperTable();
    const int paperCodes[] = {9, 11, 70, 13, 88, 1, 5, 256};
    const char16_t* paperNames[] = {u"A4 (210 x 297 mm)", u"A5 (148 x 210 mm)", u"A6 (106 x 148 mm)",
                                    u"B5 (182 x 257 mm)", u"B6 (128 x 182 mm)", u"Letter (215 x 279 mm)",
                                    u"Legal (215 x 355 mm)", u"User Define"};
    ASSERT_EQ(Lib_GetPaperTableRows(), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(papers[i].code, paperCodes[i]) << i;
        EXPECT_EQ(papers[i].NameId, papers[i].NameId2) << i;
        ASSERT_NE(Lib_GetTableNameText(papers[i].NameId), nullptr) << i;
        EXPECT_EQ(std::u16string(Lib_GetTableNameText(papers[i].NameId)), paperNames[i]) << i;
        EXPECT_EQ(papers[i].Enabled & 1, 1) << i;
        EXPECT_EQ(papers[i].Feeding, PAPER_FEED_SHORT_EDGE) << i;
    }
    EXPECT_EQ(papers[8].code, 0);
    // Only A4 and Letter go through the duplex unit.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ((papers[i].PaperFlags & PAPER_FLAG_AUTO_DUPLEX) != 0, papers[i].code == 9 || papers[i].code == 1)
            << i;
    // Booklet: two A5 on A4, two B6 on B5.
    EXPECT_EQ(papers[Lib_LocatePaperFormatIdx(11)].BookletPaper, 9);
    EXPECT_EQ(papers[Lib_LocatePaperFormatIdx(88)].BookletPaper, 13);

    const PAPERSOURCEINFO* sources = Lib_GetPaperSourceTable();
    ASSERT_EQ(Lib_GetPaperSourceTableRows(), 2);
    EXPECT_EQ(sources[0].code, 4);
    EXPECT_EQ(std::u16string(Lib_GetTableNameText(sources[0].NameId)), u"Manual Tray");
    EXPECT_EQ(sources[0].MediaMask, 0x00630B00u);
    EXPECT_EQ(sources[1].code, 14);
    EXPECT_EQ(std::u16string(Lib_GetTableNameText(sources[1].NameId)), u"Main Tray");
    EXPECT_EQ(sources[1].MediaMask, 0x00020B00u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(sources[i].RowNumber, i);
    EXPECT_EQ(sources[2].code, 0);

    const MEDIATYPEINFO* media = Lib_GetMediaTable();
    const int mediaCodes[] = {261, 257, 263, 258, 260, 277, 265};
    const int printerCodes[] = {19, 8, 20, 17, 10, 5, 3};
    const char16_t* mediaNames[] = {u"Thin", u"Plain", u"Laser", u"Thick", u"Bond", u"Post Card", u"Envelope"};
    ASSERT_EQ(Lib_GetMediaTableRows(), 7);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(media[i].code, mediaCodes[i]) << i;
        EXPECT_EQ(media[i].PrinterCode, printerCodes[i]) << i;
        EXPECT_EQ(std::u16string(Lib_GetTableNameText(media[i].NameId)), mediaNames[i]) << i;
    }
    EXPECT_EQ(media[7].code, 0);

    const RESOLUTIONINFO* res = Lib_GetResolutionTable();
    ASSERT_EQ(Lib_GetResolutionTableRows(), 4);
    int enabled = 0;
    for (int i = 0; i < 4; ++i) enabled += res[i].Enabled & 1;
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(res[4].Dpi, 0);
    EXPECT_EQ(Lib_GetTableNameText(1234), nullptr);
}

TEST(PaperTables, WorkingCopiesAreTheCallers) {
    PAPERFORMAT papers[PAPER_TABLE_ROWS + 1];
    PAPERSOURCEINFO sources[PAPER_SOURCE_TABLE_ROWS + 1];
    MEDIATYPEINFO media[MEDIA_TABLE_ROWS + 1];
    ASSERT_EQ(Lib_CopyWorkingTables(papers, PAPER_TABLE_ROWS + 1, sources, PAPER_SOURCE_TABLE_ROWS + 1, media,
                                    MEDIA_TABLE_ROWS + 1),
              1);
    for (int i = 0; i <= PAPER_TABLE_ROWS; ++i) {
        EXPECT_EQ(papers[i].code, Lib_GetPaperTable()[i].code);
        EXPECT_EQ(papers[i].PaperWidth, Lib_GetPaperTable()[i].PaperWidth);
        EXPECT_EQ(papers[i].PaperFlags, Lib_GetPaperTable()[i].PaperFlags);
        EXPECT_EQ(papers[i].Enabled, Lib_GetPaperTable()[i].Enabled);
    }
    for (int i = 0; i <= PAPER_SOURCE_TABLE_ROWS; ++i) EXPECT_EQ(sources[i].code, Lib_GetPaperSourceTable()[i].code);
    for (int i = 0; i <= MEDIA_TABLE_ROWS; ++i) EXPECT_EQ(media[i].PrinterCode, Lib_GetMediaTable()[i].PrinterCode);

    // The capability query switches rows off in the copy only.
    papers[1].Enabled = 0;
    EXPECT_EQ(Lib_FindPaperRow(papers, 11, TRUE), -1);
    EXPECT_EQ(Lib_FindPaperRow(papers, 11, FALSE), 1);
    EXPECT_EQ(Lib_FindPaperRow(Lib_GetPaperTable(), 11, TRUE), 1);
    EXPECT_EQ(Lib_LocatePaperFormatIdx(11), 1);
    EXPECT_EQ(Lib_FindPaperRow(nullptr, 9, FALSE), -1);

    // Too small an array: nothing is copied, not even the tables that fit.
    MEDIATYPEINFO small[MEDIA_TABLE_ROWS];
    std::memset(small, 0x5A, sizeof small);
    PAPERSOURCEINFO sources2[PAPER_SOURCE_TABLE_ROWS + 1];
    std::memset(sources2, 0x5A, sizeof sources2);
    EXPECT_EQ(Lib_CopyWorkingTables(nullptr, 0, sources2, PAPER_SOURCE_TABLE_ROWS + 1, small, MEDIA_TABLE_ROWS), 0);
    EXPECT_EQ(small[0].code, 0x5A5A);
    EXPECT_EQ(sources2[0].code, 0x5A5A);
    // Null pointers skip their table.
    EXPECT_EQ(Lib_CopyWorkingTables(nullptr, 0, sources2, PAPER_SOURCE_TABLE_ROWS + 1, nullptr, 0), 1);
    EXPECT_EQ(sources2[1].code, 14);
}

// --- geometry ---

TEST(PaperGeometry, PageMargin) {
    EXPECT_EQ(Lres_GetPageMargin(600, 43), 102);
    EXPECT_EQ(Lres_GetPageMargin(600, 0), 0);
    EXPECT_EQ(Lres_GetPageMargin(300, 43), 51);  // 50.79 rounds up
    EXPECT_EQ(Lres_GetPageMargin(600, 254), 600);  // exactly one inch, no rounding up
    EXPECT_EQ(Lres_GetPageMargin(600, -43), 0);
    EXPECT_EQ(Lres_GetPageMargin(600, 0x7FFFFFFF), 0x7FFFFFFF);  // clamped, not undefined
}

struct GeometryCase {
    const char* name;
    int code;
    int XPaperSize, YPaperSize, xPhy, yPhy, XPrintingOffset, YPrintingOffset;
};

// 600 dpi, margin 43 (102 pixels).
const GeometryCase kGeometry[] = {
    {"A4", 9, 4960, 7015, 4768, 6816, 96, 99},         {"A5", 11, 3496, 4960, 3296, 4768, 100, 96},
    {"A6", 70, 2504, 3496, 2304, 3296, 100, 100},      {"B5", 13, 4299, 6070, 4096, 5856, 101, 107},
    {"B6", 88, 3023, 4299, 2816, 4096, 103, 101},      {"Letter", 1, 5100, 6600, 4896, 6400, 102, 100},
    {"Legal", 5, 5100, 8400, 4896, 8192, 102, 104},
};

TEST(PaperGeometry, SheetsAt600DpiWithDefaultMargin) {
    for (const GeometryCase& c : kGeometry) {
        PAPERFORMAT out{};
        ASSERT_EQ(Lres_CalPaperFormat(c.code, 0, 0, DMORIENT_PORTRAIT, 600, 1000, 1, 43, &out), 1) << c.name;
        const PAPERFORMAT& row = Lib_GetPaperTable()[Lib_LocatePaperFormatIdx(c.code)];
        EXPECT_EQ(out.code, c.code) << c.name;
        EXPECT_EQ(out.PaperWidth, row.PaperWidth) << c.name;
        EXPECT_EQ(out.PaperLength, row.PaperLength) << c.name;
        EXPECT_EQ(out.paper_type, row.paper_type) << c.name;
        EXPECT_EQ(out.PaperFlags, row.PaperFlags) << c.name;
        EXPECT_EQ(out.XPaperSize, c.XPaperSize) << c.name;
        EXPECT_EQ(out.YPaperSize, c.YPaperSize) << c.name;
        EXPECT_EQ(out.xPhy, c.xPhy) << c.name;
        EXPECT_EQ(out.yPhy, c.yPhy) << c.name;
        EXPECT_EQ(out.XPhys, c.xPhy) << c.name;
        EXPECT_EQ(out.YPhys, c.yPhy) << c.name;
        EXPECT_EQ(out.XPrintingOffset, c.XPrintingOffset) << c.name;
        EXPECT_EQ(out.YPrintingOffset, c.YPrintingOffset) << c.name;

        // The printable size alone, at the neutral scale.
        for (int scale : {1000, 0, -5}) {
            WORD w = 1, h = 1;
            ASSERT_EQ(Lres_CalPaperSize(c.code, 0, 0, DMORIENT_PORTRAIT, 600, scale, 1, 43, &w, &h), 1);
            EXPECT_EQ(w, c.xPhy) << c.name << " scale " << scale;
            EXPECT_EQ(h, c.yPhy) << c.name << " scale " << scale;
        }
    }
}

bool SameGeometry(const PAPERFORMAT& a, const PAPERFORMAT& b) {
    return a.code == b.code && a.xPhy == b.xPhy && a.yPhy == b.yPhy && a.XPhys == b.XPhys && a.YPhys == b.YPhys &&
           a.XPrintingOffset == b.XPrintingOffset && a.YPrintingOffset == b.YPrintingOffset &&
           a.XPaperSize == b.XPaperSize && a.YPaperSize == b.YPaperSize && a.PaperWidth == b.PaperWidth &&
           a.PaperLength == b.PaperLength && a.paper_type == b.paper_type;
}

TEST(PaperGeometry, OrientationScaleAndNupDoNotChangeTheRecordOrTheSize) {
    PAPERFORMAT portrait{}, other{};
    ASSERT_EQ(Lres_CalPaperFormat(9, 0, 0, DMORIENT_PORTRAIT, 600, 1000, 1, 43, &portrait), 1);
    ASSERT_EQ(Lres_CalPaperFormat(9, 0, 0, DMORIENT_LANDSCAPE, 600, 500, 4, 43, &other), 1);
    EXPECT_TRUE(SameGeometry(portrait, other));
    WORD w1, h1, w2, h2;
    Lres_CalPaperSize(9, 0, 0, DMORIENT_PORTRAIT, 600, 1000, 1, 43, &w1, &h1);
    Lres_CalPaperSize(9, 0, 0, DMORIENT_LANDSCAPE, 600, 1000, 6, 43, &w2, &h2);
    EXPECT_EQ(w1, w2);
    EXPECT_EQ(h1, h2);
    EXPECT_LT(w2, h2);  // always the portrait side first
    // Any dpi ends at the one enabled resolution.
    PAPERFORMAT at1200{};
    ASSERT_EQ(Lres_CalPaperFormat(9, 0, 0, DMORIENT_PORTRAIT, 1200, 1000, 1, 43, &at1200), 1);
    EXPECT_TRUE(SameGeometry(portrait, at1200));
}

TEST(PaperGeometry, ScaledPrintableSize) {
    struct {
        int code, scale;
        WORD w, h;
    } cases[] = {
        // A4: (4756 * 500 / 1000 + 17) / 32 * 32 = 2368, (6811 * 500 / 1000 + 17) / 32 * 32 = 3392.
        {9, 500, 2368, 3392},
        // Legal at 200 %: 8196 * 2 = 16392 wide printable, 16384 after rounding.
        {5, 2000, 9792, 16384},
        // A4 at the 2-up scale.
        {9, 668, 3168, 4544},
    };
    for (const auto& c : cases) {
        WORD w = 0, h = 0;
        ASSERT_EQ(Lres_CalPaperSize(c.code, 0, 0, DMORIENT_PORTRAIT, 600, c.scale, 1, 43, &w, &h), 1);
        EXPECT_EQ(w, c.w) << c.code << " " << c.scale;
        EXPECT_EQ(h, c.h) << c.code << " " << c.scale;
        EXPECT_EQ(w % 32, 0);
        EXPECT_EQ(h % 32, 0);
    }
}

TEST(PaperGeometry, CustomPaperIsWellDefined) {
    for (int code : {256, 0}) {
        PAPERFORMAT out;
        std::memset(&out, 0x5A, sizeof out);  // what the record held before
        ASSERT_EQ(Lres_CalPaperFormat(code, 1500, 2000, DMORIENT_PORTRAIT, 600, 1000, 1, 43, &out), 1);
        EXPECT_EQ(out.code, code);
        EXPECT_EQ(out.PaperWidth, 15000);
        EXPECT_EQ(out.PaperLength, 20000);
        EXPECT_EQ(out.paper_type, 96);
        EXPECT_EQ(out.XPaperSize, 3543);
        EXPECT_EQ(out.YPaperSize, 4724);
        EXPECT_EQ(out.xPhy, 3328);  // (3543 - 204 + 17) / 32 * 32
        EXPECT_EQ(out.yPhy, 4512);  // (4724 - 204 + 17) / 32 * 32
        EXPECT_EQ(out.XPrintingOffset, (3543 - 3328) / 2);
        EXPECT_EQ(out.YPrintingOffset, (4724 - 4512) / 2);
        // The rest comes from the user-defined row, not from the old bytes.
        const PAPERFORMAT& user = Lib_GetPaperTable()[7];
        EXPECT_EQ(out.BookletPaper, user.BookletPaper);
        EXPECT_EQ(out.NameId, user.NameId);
        EXPECT_EQ(out.NameId2, user.NameId2);
        EXPECT_EQ(out.PaperFlags, user.PaperFlags);
        EXPECT_EQ(out.Enabled, user.Enabled);
        EXPECT_EQ(out.Feeding, user.Feeding);

        WORD w = 0, h = 0;
        ASSERT_EQ(Lres_CalPaperSize(code, 1500, 2000, DMORIENT_PORTRAIT, 600, 1000, 1, 43, &w, &h), 1);
        EXPECT_EQ(w, 3328);
        EXPECT_EQ(h, 4512);
    }
}

TEST(PaperGeometry, LongCustomPapersNeed64Bits) {
    // 2 m of paper: 200000 * 600 * 100 passes 32 bits.
    PAPERFORMAT out{};
    ASSERT_EQ(Lres_CalPaperFormat(256, 2159, 20000, DMORIENT_PORTRAIT, 600, 1000, 1, 43, &out), 1);
    EXPECT_EQ(out.XPaperSize, 5100);
    EXPECT_EQ(out.YPaperSize, 47244);  // ceil(472440.94) / 10
    EXPECT_EQ(out.yPhy, 47040);        // (47244 - 204 + 17) / 32 * 32
    EXPECT_EQ(Lres_PaperPixels(200000, 600), 47244);

    // Past 16 bits the printable size is clamped, not wrapped.
    WORD w = 0, h = 0;
    ASSERT_EQ(Lres_CalPaperSize(256, 2159, 20000, DMORIENT_PORTRAIT, 600, 1000, 1, 43, &w, &h), 1);
    EXPECT_EQ(h, 47040);
    ASSERT_EQ(Lres_CalPaperSize(256, 32767, 32767, DMORIENT_PORTRAIT, 600, 1000, 1, 43, &w, &h), 1);
    EXPECT_EQ(w, 65504);
    EXPECT_EQ(h, 65504);
    ASSERT_EQ(Lres_CalPaperSize(5, 0, 0, DMORIENT_PORTRAIT, 600, 10000, 1, 43, &w, &h), 1);
    EXPECT_EQ(w, 48960);  // (4896 * 10 + 17) / 32 * 32 with 4896 = 5100 - 204
    EXPECT_EQ(h, 65504);
}

TEST(PaperGeometry, PapersSmallerThanTheirMargins) {
    struct {
        int width, length;
        int XPaperSize, YPaperSize;
    } cases[] = {
        {0, 0, 0, 0},
        {-100, -5, 0, 0},   // negative sizes count as 0
        {80, 80, 189, 189}, // 8 mm: less than two 4.3 mm margins
    };
    for (const auto& c : cases) {
        PAPERFORMAT out{};
        ASSERT_EQ(Lres_CalPaperFormat(256, c.width, c.length, DMORIENT_PORTRAIT, 600, 1000, 1, 43, &out), 1);
        EXPECT_EQ(out.XPaperSize, c.XPaperSize) << c.width;
        EXPECT_EQ(out.YPaperSize, c.YPaperSize) << c.width;
        EXPECT_EQ(out.xPhy, 0) << c.width;
        EXPECT_EQ(out.yPhy, 0) << c.width;
        EXPECT_EQ(out.XPrintingOffset, c.XPaperSize / 2) << c.width;
        EXPECT_EQ(out.YPrintingOffset, c.YPaperSize / 2) << c.width;
        WORD w = 1, h = 1;
        ASSERT_EQ(Lres_CalPaperSize(256, c.width, c.length, DMORIENT_PORTRAIT, 600, 1000, 1, 43, &w, &h), 1);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }
    // A huge debug margin leaves no printable area instead of overflowing.
    PAPERFORMAT out{};
    ASSERT_EQ(Lres_CalPaperFormat(9, 0, 0, DMORIENT_PORTRAIT, 600, 1000, 1, 0x7FFFFFFF, &out), 1);
    EXPECT_EQ(out.xPhy, 0);
    EXPECT_EQ(out.XPrintingOffset, 4960 / 2);
}

TEST(PaperGeometry, NullOutputsAreRefused) {
    WORD w = 0;
    EXPECT_EQ(Lres_CalPaperFormat(9, 0, 0, 1, 600, 1000, 1, 43, nullptr), 0);
    EXPECT_EQ(Lres_CalPaperSize(9, 0, 0, 1, 600, 1000, 1, 43, &w, nullptr), 0);
    EXPECT_EQ(Lres_CalPaperSize(9, 0, 0, 1, 600, 1000, 1, 43, nullptr, &w), 0);
}

// --- resize scale ---

struct ScaleCase {
    const char* what;
    int nup, src, dst, customWidth, customLength;
    int expected;
};

TEST(PaperScale, FitsAndNupCells) {
    const ScaleCase cases[] = {
        {"A4 -> Letter", 1, 9, 1, 0, 0, 938},
        {"Letter -> A4", 1, 1, 9, 0, 0, 971},
        {"A4 -> A4", 1, 9, 9, 0, 0, 1000},
        {"A4 -> A5", 1, 9, 11, 0, 0, 692},
        {"A4 on A4 2-up", 2, 9, 9, 0, 0, 668},
        {"A4 on A4 4-up", 4, 9, 9, 0, 0, 489},
        {"A4 on A4 6-up", 6, 9, 9, 0, 0, 341},
        {"A4 on A4 9-up", 9, 9, 9, 0, 0, 319},
        {"A4 on A4 16-up", 16, 9, 9, 0, 0, 233},
        // 2-up onto a sheet wider than half its length: the cell is half the
        // target's length wide (the other branch of the 2-up rule).
        {"A4 on landscape custom 2-up", 2, 9, 256, 2970, 2100, 247},
        // The same custom size serves both papers.
        {"custom -> custom", 1, 256, 256, 1500, 2000, 1000},
        {"custom 0 -> custom 0 (code 0)", 1, 0, 0, 1500, 2000, 1000},
    };
    for (const ScaleCase& c : cases) {
        EXPECT_EQ(Lib_CalculatePaperResizeScale(c.nup, c.src, c.dst, c.customWidth, c.customLength, nullptr),
                  c.expected)
            << c.what;
        // The callers' form with the scale option first answers the same.
        EXPECT_EQ(Lib_CalculatePaperResizeScale(1, c.nup, c.src, c.dst, c.customWidth, c.customLength, nullptr),
                  c.expected)
            << c.what;
    }
}

TEST(PaperScale, LargeCustomPapersNeed64Bits) {
    // 3.27 m square custom paper, 2-up: Lt * Lt is about 1.07e11.
    EXPECT_EQ(Lib_CalculatePaperResizeScale(2, 256, 256, 32767, 32767, nullptr), 500);
    // Tiny source onto A4: far past 16 bits, clamped.
    EXPECT_EQ(Lib_CalculatePaperResizeScale(1, 256, 9, 87, 87, nullptr), 32767);
}

TEST(PaperScale, DegenerateInputsAreGuarded) {
    const ScaleCase cases[] = {
        {"N = 0 counts as 1", 0, 9, 1, 0, 0, 938},
        {"negative N counts as 1", -4, 9, 1, 0, 0, 938},
        {"custom source of 0", 1, 256, 9, 0, 0, 1000},
        {"custom target of 0", 1, 9, 256, 0, 0, 1000},
        {"negative custom size", 4, 256, 9, -10, -10, 1000},
        {"source smaller than its margins", 1, 256, 9, 50, 50, 1000},
        // Exactly its margins: 860 - 860 = 0 is a divisor.
        {"source equal to its margins", 1, 256, 9, 86, 86, 1000},
        // Target that the 16-up gaps eat: width 86 + 3 gaps of 4.3 mm > paper.
        {"target all gaps 16-up", 16, 9, 256, 200, 3000, 1000},
    };
    for (const ScaleCase& c : cases)
        EXPECT_EQ(Lib_CalculatePaperResizeScale(c.nup, c.src, c.dst, c.customWidth, c.customLength, nullptr),
                  c.expected)
            << c.what;
}

TEST(PaperScale, PageMarginIsReadOnlyWhileTheTraceIsOff) {
    zt::TempRoot root;
    const std::string real = root.Path("settings/Zep7k1.ini");
    zt::WriteFile(real, "[Debug]\r\nPageMargin=0\r\n");
    const std::u16string file = zplat::UnmapPath(real);
    // The trace of this process is off: the default margin stays.
    ASSERT_EQ(Dbg_IsOn(), 0);
    EXPECT_EQ(Lib_CalculatePaperResizeScale(1, 9, 1, 0, 0, file.c_str()), 938);
}

// With the trace on, "PageMargin" of the given file counts, and the
// function traces under its own name. A child process, as the trace can't
// be turned off again in this one.
ZT_CHILD(trace_on) {
    std::vector<std::u16string> lines;
    zplat::SetDebugOutputHook([&](const std::u16string& line) { lines.push_back(line); });
    const std::u16string file = Utf8ToUtf16(args.at(0));
    Dbg_Init(DBG_MODULE_DRV, file.c_str());
    if (!Dbg_IsOn()) return 10;
    // Margin 0: A4 (21000 x 29700) onto Letter (21590 x 27940) is 27940000 / 29700.
    if (Lib_CalculatePaperResizeScale(1, 9, 1, 0, 0, file.c_str()) != 940) return 11;
    // A null settings file keeps the default margin.
    if (Lib_CalculatePaperResizeScale(1, 9, 1, 0, 0, nullptr) != 938) return 12;
    PAPERFORMAT out{};
    Lres_CalPaperFormat(256, 1500, 2000, 1, 600, 1000, 1, 43, &out);
    zplat::SetDebugOutputHook(nullptr);
    auto has = [&](const std::u16string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::u16string& l) { return l.find(text) != std::u16string::npos; });
    };
    if (!has(u"Lib_CalculatePaperResizeScale::scale = 940")) return 13;
    if (!has(u"Lib_CalculatePaperResizeScale::nSrcW = 21000")) return 14;
    if (!has(u"Lres_CalPaperFormat::customer paper")) return 15;
    if (!has(u"Lres_CalPaperFormat::xRes , yRes = 600 , 600")) return 16;
    if (!has(u"Lres_CalPaperFormat::XPaperSize = 3543")) return 17;
    if (!has(u"Lres_GetPageMargin in")) return 18;
    return 0;
}

TEST(PaperScale, PageMarginFromTheSettingsFileWhileTracing) {
    zt::TempRoot root;
    const std::string real = root.Path("settings/Zep7k1.ini");
    zt::WriteFile(real, "[Debug]\r\nDebugLevel=1\r\nDrv=1\r\nPageMargin=0\r\n");
    const int pid = zt::SpawnSelf("trace_on", {Utf16ToUtf8(zplat::UnmapPath(real))});
    EXPECT_EQ(zt::WaitChild(pid), 0);
}

// --- rotation and N-up ---

TEST(PaperNup, IsNeedRotate) {
    struct {
        int feeding, orientation, nup, expected;
    } cases[] = {
        {1, 1, 2, 1},  {1, 2, 1, 1},  {1, 1, 4, 0},  {2, 1, 1, 1},  {2, 2, 6, 1},  {3, 1, 2, 0},
        {1, 1, 6, 1},  {1, 2, 2, 0},  {1, 2, 16, 1}, {1, 1, 1, 0},  {2, 1, 2, 0},  {2, 2, 9, 0},
        {2, 1, 16, 1}, {2, 2, 2, 1},  {0, 2, 1, 0},  {1, 3, 1, 0},  {1, 0, 2, 0},  {1, 2, 3, 0},
        {2, 1, 0, 0},  {1, 1, 8, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Lib_IsNeedRotate(c.feeding, c.orientation, c.nup), c.expected)
            << c.feeding << "," << c.orientation << "," << c.nup;
}

struct LayoutCase {
    int nup;
    int orientation;  // 0: the table serves every orientation
    const char* styles[4];
};

// Cell orders, row by row from the top left.
const LayoutCase kLayouts[] = {
    {2, 1, {"0 1", "0 1", "1 0", "1 0"}},
    {2, 2, {"0 1", "0 1", "0 1", "0 1"}},
    {4, 0, {"0 1 2 3", "0 2 1 3", "1 0 3 2", "2 0 3 1"}},
    {6, 1, {"0 1 2 3 4 5", "0 2 4 1 3 5", "2 1 0 5 4 3", "4 2 0 5 3 1"}},
    {6, 2, {"0 1 2 3 4 5", "0 3 1 4 2 5", "1 0 3 2 5 4", "3 0 4 1 5 2"}},
    {9, 0, {"0 1 2 3 4 5 6 7 8", "0 3 6 1 4 7 2 5 8", "2 1 0 5 4 3 8 7 6", "6 3 0 7 4 1 8 5 2"}},
    {16,
     0,
     {"0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", "0 4 8 12 1 5 9 13 2 6 10 14 3 7 11 15",
      "3 2 1 0 7 6 5 4 11 10 9 8 15 14 13 12", "12 8 4 0 13 9 5 1 14 10 6 2 15 11 7 3"}},
};

std::string Row(const BYTE* row, int n) {
    std::ostringstream s;
    for (int i = 0; i < n; ++i) s << (i ? " " : "") << int(row[i]);
    return s.str();
}

TEST(PaperNup, LayoutsForEveryNumberStyleAndOrientation) {
    for (const LayoutCase& c : kLayouts) {
        // A shared table answers for portrait, landscape and anything else.
        const std::vector<int> orientations = c.orientation ? std::vector<int>{c.orientation} : std::vector<int>{1, 2, 0};
        for (int orientation : orientations) {
            for (int style = 1; style <= 4; ++style) {
                const BYTE* row = Lib_GetNUPLayout(orientation, c.nup, style);
                ASSERT_NE(row, nullptr) << c.nup << "/" << orientation << "/" << style;
                EXPECT_EQ(Row(row, c.nup), c.styles[style - 1]) << c.nup << "/" << orientation << "/" << style;
            }
        }
    }
    // "Other" than portrait for 2 and 6 means any orientation but 1.
    EXPECT_EQ(Row(Lib_GetNUPLayout(0, 2, 3), 2), "0 1");
    EXPECT_EQ(Row(Lib_GetNUPLayout(0, 6, 2), 6), "0 3 1 4 2 5");
}

TEST(PaperNup, SquareLayoutsFollowTheirFillOrder) {
    // Style 1 rows left to right, 2 columns top to bottom, 3 rows right to
    // left, 4 columns top to bottom from the right.
    for (int n : {4, 9, 16}) {
        const int k = n == 4 ? 2 : n == 9 ? 3 : 4;
        for (int style = 1; style <= 4; ++style) {
            const BYTE* row = Lib_GetNUPLayout(1, n, style);
            ASSERT_NE(row, nullptr);
            std::vector<int> seen(row, row + n);
            std::sort(seen.begin(), seen.end());
            std::vector<int> all(n);
            std::iota(all.begin(), all.end(), 0);
            EXPECT_EQ(seen, all) << n << "/" << style << " is not a permutation";
            for (int r = 0; r < k; ++r) {
                for (int col = 0; col < k; ++col) {
                    int expected = 0;
                    switch (style) {
                    case 1: expected = r * k + col; break;
                    case 2: expected = col * k + r; break;
                    case 3: expected = r * k + (k - 1 - col); break;
                    case 4: expected = (k - 1 - col) * k + r; break;
                    }
                    EXPECT_EQ(row[r * k + col], expected) << n << "/" << style << " cell " << r << "," << col;
                }
            }
        }
    }
}

TEST(PaperNup, UnknownNumbersAndStyles) {
    for (int n : {0, 1, 3, 5, 8, 12, 32, -2}) EXPECT_EQ(Lib_GetNUPLayout(1, n, 1), nullptr) << n;
    // A style outside 1..4 takes the plain order instead of reading past the table.
    for (int style : {0, 5, -1, 100}) {
        ASSERT_NE(Lib_GetNUPLayout(1, 16, style), nullptr);
        EXPECT_EQ(Row(Lib_GetNUPLayout(1, 16, style), 16), kLayouts[6].styles[0]) << style;
    }
}

// --- metric country ---

TEST(PaperCountry, Classification) {
    struct {
        LONG code;
        int metric;
    } cases[] = {
        {1, 0},  {2, 0},  {44, 1},  {52, 0},  {502, 0}, {49, 1},  {50, 0},  {59, 0},
        {60, 1}, {499, 1}, {500, 0}, {599, 0}, {600, 1}, {86, 1},  {0, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(Lib_IsMetricCountryCode(c.code), c.metric) << c.code;
}

void SetCountry(const char16_t* code) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, WSTR("Control Panel\\International"), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD bytes = static_cast<DWORD>((std::char_traits<char16_t>::length(code) + 1) * sizeof(char16_t));
    EXPECT_EQ(RegSetValueExW(key, WSTR("iCountry"), 0, REG_SZ, reinterpret_cast<const BYTE*>(code), bytes),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(PaperCountry, FromTheUsersLocale) {
    zt::TempRoot root;
    struct {
        const char16_t* code;
        int metric;
    } cases[] = {{u"1", 0}, {u"44", 1}, {u"52", 0}, {u"502", 0}, {u"49", 1}};
    for (const auto& c : cases) {
        SetCountry(c.code);
        EXPECT_EQ(IsMetricCountry(), c.metric) << Utf16ToUtf8(c.code);
    }
}

// The cached answer is the first one of the process.
ZT_CHILD(cached_country) {
    SetCountry(u"44");
    if (Lib_IsMetricCountryCached() != 1) return 10;
    SetCountry(u"1");
    if (IsMetricCountry() != 0) return 11;
    if (Lib_IsMetricCountryCached() != 1) return 12;
    return 0;
}

TEST(PaperCountry, CachedPerProcess) {
    zt::TempRoot root;
    const int pid = zt::SpawnSelf("cached_country", {});
    EXPECT_EQ(zt::WaitChild(pid), 0);
}

}  // namespace
