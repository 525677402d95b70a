// N-up composition of the render library: sheet geometry for every N on A4
// and Letter, the cell order of every layout style, solid and dashed frames,
// crop before framing, pages larger than their cell (guard bytes around the
// sheet), sheet reallocation on a geometry change, N without a layout,
// parallel placement and the trace lines.
#include "common/dbg.h"
#include "common/paper.h"
#include "pdev.h"
#include "pipeline/nup.h"
#include "pipeline/slot.h"
#include "testroot.h"

#include "win32/windows.h"
#include "zplat/hooks.h"
#include "zplat/root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

bool Bit(const BYTE* image, size_t lineBytes, size_t x, size_t y) {
    return (image[y * lineBytes + x / 8] >> (7 - x % 8)) & 1;
}
void SetBit(BYTE* image, size_t lineBytes, size_t x, size_t y, bool white) {
    BYTE& b = image[y * lineBytes + x / 8];
    const BYTE m = static_cast<BYTE>(0x80 >> (x % 8));
    b = white ? (b | m) : (b & ~m);
}

// A PDEV set up for an N-up job; frees its sheets.
struct NupDev {
    std::unique_ptr<PDEV> pdev = std::make_unique<PDEV>();
    NupDev(int paper, DWORD nup, SHORT orientation) {
        pdev->WorkPaperSize = static_cast<SHORT>(paper);
        pdev->resolution = 600;
        pdev->PageMargin = 43;
        pdev->NUP = nup;
        pdev->NUPLayoutStyle = 1;
        pdev->orientation = orientation;
        pdev->dm.dm.dmOrientation = orientation;
        pdev->nupIndex = 0;
    }
    ~NupDev() {
        for (auto& e : pdev->NUPBuf)
            if (e.pBits) GlobalFree(e.pBits);
    }
    PAGEBUFFER& Sheet() { return pdev->NUPBuf[pdev->nupIndex]; }
};

// The page as drawn for an N-up job: the printable area times the N-up
// scale, rounded down to multiples of 32 (as the 1-bit paper record is
// scaled), turned for landscape.
void ScaledPage(int paper, DWORD nup, SHORT orientation, DWORD* w, DWORD* h) {
    const SHORT scale = Lib_CalculatePaperResizeScale(static_cast<int>(nup), paper, paper, 0, 0, nullptr);
    WORD x = 0, y = 0;
    Lres_CalPaperSize(paper, 0, 0, 1, 600, 1000, 1, 43, &x, &y);
    const DWORD pw = DWORD{x} * scale / 1000 / 32 * 32, ph = DWORD{y} * scale / 1000 / 32 * 32;
    *w = orientation == 2 ? ph : pw;
    *h = orientation == 2 ? pw : ph;
}

// A page slot of the PDEV's current sheet with a width x height 1-bit image
// filled with `fill`; frees its image.
struct Slot {
    PAGESLOT s{};
    Slot(NupDev& d, DWORD pageIndex, DWORD width, DWORD height, BYTE fill) {
        s.NUP = d.pdev->NUP;
        s.nupSheet = &d.Sheet();
        s.NUPBorder = d.pdev->NUPBorder;
        s.NUPLayoutStyle = d.pdev->NUPLayoutStyle;
        s.NUPWidth = d.pdev->NUPWidth;
        s.NUPHeight = d.pdev->NUPHeight;
        s.orientation = d.pdev->orientation;
        s.resolution = d.pdev->resolution;
        s.epPageIndex = pageIndex;
        s.outXPhys = width;
        s.outYPhys = height;
        s.bitsPerPixel = 1;
        s.planes = 1;
        SetImage(width, height, fill);
    }
    void SetImage(DWORD width, DWORD height, BYTE fill) {
        Free();
        s.fmWidth = width;
        s.fmHeight = height;
        s.fmWidthBytes = (width + 7) / 8;
        s.size = s.fmWidthBytes * height;
        s.fmBits = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, s.size ? s.size : 1));
        std::memset(s.fmBits, fill, s.size);
    }
    void Free() {
        if (s.fmBits) GlobalFree(s.fmBits);
        s.fmBits = nullptr;
    }
    ~Slot() { Free(); }
};

bool AllBytes(const BYTE* p, size_t n, BYTE v) {
    return std::all_of(p, p + n, [v](BYTE b) { return b == v; });
}
bool SheetWhite(const PAGEBUFFER& e) { return AllBytes(e.pBits, size_t{e.lines} * e.widthBytes, 0xFF); }

// ---------------------------------------------------------------------------
// Geometry

struct GeometryRow {
    int paper;
    DWORD nup;
    SHORT orientation;
    DWORD cellW, cellH, columns, rows, sheetBytes, sheetLines;
    // The worked A4 rows also give the scaled page and its offset in the cell
    // (0: not given).
    DWORD pageW, pageH, offX, offY;
};

const GeometryRow kGeometry[] = {
    // A4, 600 dpi: whole page 4768 x 6816.
    {DMPAPER_A4, 2, 1, 3392, 4768, 2, 1, 848, 4768, 3168, 4544, 112, 112},
    {DMPAPER_A4, 2, 2, 4768, 3392, 1, 2, 596, 6784, 4544, 3168, 112, 112},
    {DMPAPER_A4, 4, 1, 2368, 3392, 2, 2, 592, 6784, 2304, 3328, 32, 32},
    {DMPAPER_A4, 4, 2, 3392, 2368, 2, 2, 848, 4736, 3328, 2304, 32, 32},
    {DMPAPER_A4, 9, 1, 1568, 2272, 3, 3, 588, 6816, 1504, 2144, 32, 64},
    {DMPAPER_A4, 9, 2, 2272, 1568, 3, 3, 852, 4704, 0, 0, 0, 0},
    {DMPAPER_A4, 16, 1, 1184, 1696, 4, 4, 592, 6784, 1088, 1568, 48, 64},
    {DMPAPER_A4, 16, 2, 1696, 1184, 4, 4, 848, 4736, 0, 0, 0, 0},
    {DMPAPER_A4, 6, 1, 2272, 2368, 3, 2, 852, 4736, 0, 0, 0, 0},
    {DMPAPER_A4, 6, 2, 2368, 2272, 2, 3, 592, 6816, 0, 0, 0, 0},
    // Letter, 600 dpi: whole page 4896 x 6400.
    {DMPAPER_LETTER, 2, 1, 3200, 4896, 2, 1, 800, 4896, 0, 0, 0, 0},
    {DMPAPER_LETTER, 2, 2, 4896, 3200, 1, 2, 612, 6400, 0, 0, 0, 0},
    {DMPAPER_LETTER, 4, 1, 2432, 3200, 2, 2, 608, 6400, 0, 0, 0, 0},
    {DMPAPER_LETTER, 4, 2, 3200, 2432, 2, 2, 800, 4864, 0, 0, 0, 0},
    {DMPAPER_LETTER, 9, 1, 1632, 2112, 3, 3, 612, 6336, 0, 0, 0, 0},
    {DMPAPER_LETTER, 16, 1, 1216, 1600, 4, 4, 608, 6400, 0, 0, 0, 0},
    {DMPAPER_LETTER, 6, 1, 2112, 2432, 3, 2, 792, 4864, 0, 0, 0, 0},
    {DMPAPER_LETTER, 6, 2, 2432, 2112, 2, 3, 608, 6336, 0, 0, 0, 0},
};

TEST(NupGeometry, SheetAndCellForEveryNOnA4AndLetter) {
    for (const GeometryRow& r : kGeometry) {
        SCOPED_TRACE(testing::Message() << "paper " << r.paper << ", " << r.nup << "-up, orientation " << r.orientation);
        NupDev d(r.paper, r.nup, r.orientation);
        ASSERT_EQ(NUP_Init(d.pdev.get()), 1);
        EXPECT_EQ(d.pdev->NUPWidth, r.cellW);
        EXPECT_EQ(d.pdev->NUPHeight, r.cellH);
        EXPECT_EQ(d.Sheet().widthBytes, r.sheetBytes);
        EXPECT_EQ(d.Sheet().lines, r.sheetLines);
        DWORD cols = 0, rows = 0;
        ASSERT_TRUE(Nup_Grid(r.nup, r.orientation, &cols, &rows));
        EXPECT_EQ(cols, r.columns);
        EXPECT_EQ(rows, r.rows);
        // The grid steps are whole cells.
        EXPECT_EQ(d.Sheet().widthBytes * 8, r.cellW * cols);
        EXPECT_EQ(d.Sheet().lines, r.cellH * rows);
        ASSERT_TRUE(SheetWhite(d.Sheet()));

        // The page drawn at the N-up scale fits its cell.
        DWORD pw = 0, ph = 0;
        ScaledPage(r.paper, r.nup, r.orientation, &pw, &ph);
        EXPECT_LE(pw, r.cellW);
        EXPECT_LE(ph, r.cellH);
        if (r.pageW) {
            EXPECT_EQ(pw, r.pageW);
            EXPECT_EQ(ph, r.pageH);
        }
        // Place a black first page and find where it lies in its cell.
        Slot page(d, 1, pw, ph, 0x00);
        ASSERT_EQ(NUP_PrintOneBand(&page.s), 1);
        const BYTE* layout = Lib_GetNUPLayout(r.orientation, static_cast<int>(r.nup), 1);
        DWORD col = 0, row = 0;
        ASSERT_TRUE(Nup_FindCell(layout, cols, rows, 0, &col, &row));
        const size_t lb = d.Sheet().widthBytes;
        const size_t x0 = size_t{col} * r.cellW, y0 = size_t{row} * r.cellH;
        const DWORD offX = (r.cellW - pw) / 2, offY = (r.cellH - ph) / 2;
        if (r.offX) {
            EXPECT_EQ(offX, r.offX);
            EXPECT_EQ(offY, r.offY);
        }
        const BYTE* sheet = d.Sheet().pBits;
        EXPECT_FALSE(Bit(sheet, lb, x0 + offX, y0 + offY)) << "top left of the page";
        EXPECT_FALSE(Bit(sheet, lb, x0 + offX + pw - 1, y0 + offY + ph - 1)) << "bottom right of the page";
        if (offX) {
            EXPECT_TRUE(Bit(sheet, lb, x0 + offX - 1, y0 + offY));
        }
        if (offY) {
            EXPECT_TRUE(Bit(sheet, lb, x0 + offX, y0 + offY - 1));
        }
        EXPECT_TRUE(Bit(sheet, lb, x0 + offX + pw, y0 + offY + ph - 1));
        EXPECT_EQ(d.Sheet().cells, 1);
        // The slot now holds the cell image.
        EXPECT_EQ(page.s.fmWidth, r.cellW);
        EXPECT_EQ(page.s.fmHeight, r.cellH);
        EXPECT_EQ(page.s.fmWidthBytes, r.cellW / 8);
    }
}

// ---------------------------------------------------------------------------
// Cell order

struct LayoutRow {
    DWORD nup;
    SHORT orientation;
    std::vector<int> styles[4];
};

// The cell order tables: each entry is the arrival position of the page in
// that cell, cells row by row.
const LayoutRow kLayouts[] = {
    {2, 1, {{0, 1}, {0, 1}, {1, 0}, {1, 0}}},
    {2, 2, {{0, 1}, {0, 1}, {0, 1}, {0, 1}}},
    {4, 1, {{0, 1, 2, 3}, {0, 2, 1, 3}, {1, 0, 3, 2}, {2, 0, 3, 1}}},
    {4, 2, {{0, 1, 2, 3}, {0, 2, 1, 3}, {1, 0, 3, 2}, {2, 0, 3, 1}}},
    {6, 1, {{0, 1, 2, 3, 4, 5}, {0, 2, 4, 1, 3, 5}, {2, 1, 0, 5, 4, 3}, {4, 2, 0, 5, 3, 1}}},
    {6, 2, {{0, 1, 2, 3, 4, 5}, {0, 3, 1, 4, 2, 5}, {1, 0, 3, 2, 5, 4}, {3, 0, 4, 1, 5, 2}}},
    {9, 1, {{0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 3, 6, 1, 4, 7, 2, 5, 8}, {2, 1, 0, 5, 4, 3, 8, 7, 6},
            {6, 3, 0, 7, 4, 1, 8, 5, 2}}},
    {9, 2, {{0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 3, 6, 1, 4, 7, 2, 5, 8}, {2, 1, 0, 5, 4, 3, 8, 7, 6},
            {6, 3, 0, 7, 4, 1, 8, 5, 2}}},
    {16, 1, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
             {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15},
             {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12},
             {12, 8, 4, 0, 13, 9, 5, 1, 14, 10, 6, 2, 15, 11, 7, 3}}},
};

// Byte at the centre of cell (col, row).
BYTE CellCentre(const PAGEBUFFER& e, DWORD cellW, DWORD cellH, DWORD col, DWORD row) {
    const size_t x = size_t{col} * cellW + cellW / 2, y = size_t{row} * cellH + cellH / 2;
    return e.pBits[y * e.widthBytes + x / 8];
}

// Places pages firstIndex .. firstIndex + N - 1 with marker bytes 1..N and
// checks every cell against the expected order.
void CheckSheet(NupDev& d, const std::vector<int>& order, DWORD firstIndex) {
    const DWORD n = d.pdev->NUP;
    DWORD pw = 0, ph = 0;
    ScaledPage(d.pdev->WorkPaperSize, n, d.pdev->orientation, &pw, &ph);
    for (DWORD k = 0; k < n; ++k) {
        Slot page(d, firstIndex + k, pw, ph, static_cast<BYTE>(k + 1));
        ASSERT_EQ(NUP_PrintOneBand(&page.s), 1) << "page " << k;
    }
    DWORD cols = 0, rows = 0;
    ASSERT_TRUE(Nup_Grid(n, d.pdev->orientation, &cols, &rows));
    for (DWORD r = 0; r < rows; ++r)
        for (DWORD c = 0; c < cols; ++c)
            EXPECT_EQ(CellCentre(d.Sheet(), d.pdev->NUPWidth, d.pdev->NUPHeight, c, r),
                      order[r * cols + c] + 1)
                << "cell [" << r << "][" << c << "]";
    EXPECT_EQ(d.Sheet().cells, n);
}

TEST(NupLayout, EveryStyleFillsTheCellsInTableOrder) {
    for (const LayoutRow& row : kLayouts)
        for (int style = 1; style <= 4; ++style) {
            SCOPED_TRACE(testing::Message() << row.nup << "-up, orientation " << row.orientation << ", style " << style);
            NupDev d(DMPAPER_A4, row.nup, row.orientation);
            d.pdev->NUPLayoutStyle = static_cast<DWORD>(style);
            ASSERT_EQ(NUP_Init(d.pdev.get()), 1);
            CheckSheet(d, row.styles[style - 1], 1);
        }
}

TEST(NupLayout, SecondSheetStartsAgainAtTheFirstPosition) {
    NupDev d(DMPAPER_A4, 4, 1);
    d.pdev->NUPLayoutStyle = 2;
    d.pdev->nupIndex = 1;
    ASSERT_EQ(NUP_Init(d.pdev.get()), 1);
    // Pages 5..8: page 5 top left, 6 bottom left, 7 top right.
    CheckSheet(d, {0, 2, 1, 3}, 5);
    EXPECT_EQ(d.pdev->NUPBuf[0].pBits, nullptr) << "only the current entry is set up";
}

// ---------------------------------------------------------------------------
// Frames

TEST(NupFrame, SolidAndDashedFramesLieOnThePageEdges) {
    for (DWORD border : {1u, 2u}) {
        SCOPED_TRACE(border);
        NupDev d(DMPAPER_A4, 4, 1);
        d.pdev->NUPBorder = border;
        ASSERT_EQ(NUP_Init(d.pdev.get()), 1);
        Slot page(d, 1, 2304, 3328, 0xFF);
        ASSERT_EQ(NUP_PrintOneBand(&page.s), 1);
        const BYTE* s = d.Sheet().pBits;
        const size_t lb = d.Sheet().widthBytes;
        const size_t x0 = 32, y0 = 32, x1 = 32 + 2303, y1 = 32 + 3327;
        // The columns are drawn after the lines, so the corners are theirs.
        EXPECT_FALSE(Bit(s, lb, x0, y0));
        EXPECT_FALSE(Bit(s, lb, x1, y0));
        for (size_t x = x0 + 1; x < x1; ++x) {
            const bool white = border == 2 && ((x - x0) / 32) % 2 == 0;  // 32 white, then 32 black
            ASSERT_EQ(Bit(s, lb, x, y0), white) << "top, x " << x;
            ASSERT_EQ(Bit(s, lb, x, y1), white) << "bottom, x " << x;
        }
        for (size_t y = y0; y <= y1; ++y) {
            const bool black = border == 1 || ((y - y0) / 32) % 2 == 0;  // 32 black, then 32 unchanged
            if (y != y0 && y != y1) {
                ASSERT_EQ(Bit(s, lb, x0, y), !black) << "left, y " << y;
                ASSERT_EQ(Bit(s, lb, x1, y), !black) << "right, y " << y;
            }
        }
        // Inside and outside the frame stays white.
        EXPECT_TRUE(Bit(s, lb, x0 + 1, y0 + 1));
        EXPECT_TRUE(Bit(s, lb, x0 - 1, y0 + 40));
        EXPECT_TRUE(Bit(s, lb, x0 + 40, y0 - 1));
        EXPECT_TRUE(Bit(s, lb, x1 + 1, y0 + 40));
    }
}

TEST(NupFrame, NoFrameForStyleZero) {
    NupDev d(DMPAPER_A4, 4, 1);
    ASSERT_EQ(NUP_Init(d.pdev.get()), 1);
    Slot page(d, 1, 2304, 3328, 0xFF);
    ASSERT_EQ(NUP_PrintOneBand(&page.s), 1);
    EXPECT_TRUE(SheetWhite(d.Sheet()));
}

TEST(NupFrame, DashPatternsByResolution) {
    struct Row {
        int resolution;
        size_t period;  // pixels
    } rows[] = {{300, 32}, {600, 64}, {1200, 128}, {360, 64}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.resolution);
        const int width = 512;
        std::vector<BYTE> line(width / 8 + 2, 0x00);  // the two extra bytes are guards
        line[width / 8] = line[width / 8 + 1] = 0x5A;
        NUP_DrawHorzLine(r.resolution, line.data(), width, NUP_BORDER_DASH);
        for (size_t x = 0; x < width; ++x)
            ASSERT_EQ(Bit(line.data(), 0, x, 0), x % r.period < r.period / 2) << "x " << x;
        EXPECT_EQ(line[width / 8], 0x5A);

        // Vertical: on a black image the lines off the dash stay black, on a
        // white one they stay white.
        for (BYTE ground : {BYTE{0x00}, BYTE{0xFF}}) {
            const int h = 300, lb = 3;
            std::vector<BYTE> img(size_t{h} * lb, ground);
            NUP_DrawVertLine(r.resolution, img.data(), 13, h, lb, NUP_BORDER_DASH);
            for (size_t y = 0; y < h; ++y) {
                const bool dash = y % r.period < r.period / 2;
                ASSERT_EQ(Bit(img.data(), lb, 13, y), dash ? false : ground == 0xFF) << "y " << y;
                ASSERT_EQ(Bit(img.data(), lb, 12, y), ground == 0xFF);
            }
        }
    }
    // Solid lines, and a width that ends inside a byte keeps the byte's rest.
    std::vector<BYTE> line(3, 0xFF);
    NUP_DrawHorzLine(600, line.data(), 20, NUP_BORDER_SOLID);
    EXPECT_EQ(line[0], 0x00);
    EXPECT_EQ(line[1], 0x00);
    EXPECT_EQ(line[2], 0x0F);
    std::vector<BYTE> img(4 * 2, 0xFF);
    NUP_DrawVertLine(600, img.data(), 9, 4, 2, NUP_BORDER_SOLID);
    for (int y = 0; y < 4; ++y) EXPECT_EQ(img[size_t(y) * 2 + 1], 0xBF);
    NUP_DrawVertLine(600, img.data(), 16, 4, 2, NUP_BORDER_SOLID);  // past the line: nothing
    NUP_DrawVertLine(600, img.data(), 3, 4, 2, NUP_BORDER_NONE);
    for (int y = 0; y < 4; ++y) EXPECT_EQ(img[size_t(y) * 2], 0xFF);
}

TEST(NupFrame, LargerPageIsCroppedBeforeFraming) {
    NupDev d(DMPAPER_A4, 4, 1);
    d.pdev->NUPBorder = 1;
    ASSERT_EQ(NUP_Init(d.pdev.get()), 1);
    Slot page(d, 1, 2304, 3328, 0xFF);
    page.SetImage(2304 + 64, 3328 + 40, 0xFF);  // drawn larger than the page
    ASSERT_EQ(NUP_PrintOneBand(&page.s), 1);
    const BYTE* s = d.Sheet().pBits;
    const size_t lb = d.Sheet().widthBytes;
    // The cropped page is 2304 x 3328, centred 32 in: its right and bottom
    // edges carry the frame.
    EXPECT_FALSE(Bit(s, lb, 32 + 2303, 1000));
    EXPECT_TRUE(Bit(s, lb, 32 + 2304, 1000));
    EXPECT_FALSE(Bit(s, lb, 1000, 32 + 3327));
    EXPECT_TRUE(Bit(s, lb, 1000, 32 + 3328));
    EXPECT_FALSE(Bit(s, lb, 32, 32));

    // An image wider but shorter than the page is padded to the page with
    // white, so the frame still lies on the page's edges.
    NupDev d2(DMPAPER_A4, 4, 1);
    d2.pdev->NUPBorder = 1;
    ASSERT_EQ(NUP_Init(d2.pdev.get()), 1);
    Slot wide(d2, 1, 2304, 3328, 0xFF);
    wide.SetImage(2304 + 64, 2000, 0x00);
    ASSERT_EQ(NUP_PrintOneBand(&wide.s), 1);
    const BYTE* s2 = d2.Sheet().pBits;
    EXPECT_FALSE(Bit(s2, lb, 1000, 32 + 1999)) << "the image's own black";
    EXPECT_TRUE(Bit(s2, lb, 1000, 32 + 2000)) << "white padding";
    EXPECT_FALSE(Bit(s2, lb, 1000, 32 + 3327)) << "frame at the page's bottom";
    EXPECT_FALSE(Bit(s2, lb, 32 + 2303, 2500)) << "frame at the page's right edge";
    EXPECT_TRUE(Bit(s2, lb, 32 + 2304, 100));
}

// ---------------------------------------------------------------------------
// Bounds

// Swaps the entry's sheet for one with guard bytes on both sides.
struct GuardedSheet {
    static constexpr size_t kGuard = 4096;
    static constexpr BYTE kFill = 0xA5;
    PAGEBUFFER& e;
    std::vector<BYTE> buf;
    explicit GuardedSheet(PAGEBUFFER& entry) : e(entry) {
        const size_t n = size_t{e.lines} * e.widthBytes;
        buf.assign(kGuard + n + kGuard, kFill);
        std::memcpy(buf.data() + kGuard, e.pBits, n);
        GlobalFree(e.pBits);
        e.pBits = buf.data() + kGuard;
    }
    ~GuardedSheet() { e.pBits = nullptr; }
    bool GuardsIntact() const {
        const size_t n = size_t{e.lines} * e.widthBytes;
        return AllBytes(buf.data(), kGuard, kFill) && AllBytes(buf.data() + kGuard + n, kGuard, kFill);
    }
};

// White pixels of cell (col, row).
size_t WhiteInCell(const PAGEBUFFER& e, DWORD cellW, DWORD cellH, DWORD col, DWORD row) {
    size_t white = 0;
    for (size_t y = size_t{row} * cellH; y < size_t{row + 1} * cellH; ++y)
        for (size_t x = size_t{col} * cellW; x < size_t{col + 1} * cellW; ++x) white += Bit(e.pBits, e.widthBytes, x, y);
    return white;
}

TEST(NupBounds, PageLargerThanItsCellIsCutAndStaysInsideTheSheet) {
    NupDev d(DMPAPER_A4, 4, 1);
    ASSERT_EQ(NUP_Init(d.pdev.get()), 1);
    GuardedSheet guard(d.Sheet());
    const DWORD cw = d.pdev->NUPWidth, ch = d.pdev->NUPHeight;  // 2368 x 3392
    const DWORD pw = 2600, ph = 3600;
    // Pages 1 and 4 (top left, bottom right): black with one white pixel at
    // the centre.
    for (DWORD index : {1u, 4u}) {
        Slot page(d, index, pw, ph, 0x00);
        SetBit(page.s.fmBits, page.s.fmWidthBytes, pw / 2, ph / 2, true);
        ASSERT_EQ(NUP_PrintOneBand(&page.s), 1);
    }
    ASSERT_TRUE(guard.GuardsIntact());
    EXPECT_EQ(WhiteInCell(d.Sheet(), cw, ch, 0, 0), 1u) << "the cell is filled by the page's middle";
    EXPECT_EQ(WhiteInCell(d.Sheet(), cw, ch, 1, 1), 1u);
    EXPECT_EQ(WhiteInCell(d.Sheet(), cw, ch, 1, 0), size_t{cw} * ch) << "neighbours untouched";
    EXPECT_EQ(WhiteInCell(d.Sheet(), cw, ch, 0, 1), size_t{cw} * ch);
    // The page's centre is the cell's centre: offset (2368 - 2600) / 2 = -116,
    // (3392 - 3600) / 2 = -104.
    EXPECT_TRUE(Bit(d.Sheet().pBits, d.Sheet().widthBytes, pw / 2 - 116, ph / 2 - 104));
}

TEST(NupBounds, CellLargerThanTheSheetsCellIsClipped) {
    NupDev d(DMPAPER_A4, 4, 1);
    ASSERT_EQ(NUP_Init(d.pdev.get()), 1);
    GuardedSheet guard(d.Sheet());
    const DWORD cw = d.pdev->NUPWidth, ch = d.pdev->NUPHeight;
    // A slot whose cell size disagrees with its sheet (made for other paper).
    for (DWORD index : {1u, 2u, 3u, 4u}) {
        Slot page(d, index, 3200, 4800, index == 4 ? 0x00 : 0xFF);
        page.s.NUPWidth = 3200;
        page.s.NUPHeight = 4800;
        ASSERT_EQ(NUP_PrintOneBand(&page.s), 1);
    }
    ASSERT_TRUE(guard.GuardsIntact());
    EXPECT_EQ(WhiteInCell(d.Sheet(), cw, ch, 1, 1), 0u);
    EXPECT_EQ(WhiteInCell(d.Sheet(), cw, ch, 0, 1), size_t{cw} * ch);
    EXPECT_EQ(WhiteInCell(d.Sheet(), cw, ch, 1, 0), size_t{cw} * ch);
}

TEST(NupBounds, ShortOrMissingImageFailsWithoutWriting) {
    NupDev d(DMPAPER_A4, 4, 1);
    ASSERT_EQ(NUP_Init(d.pdev.get()), 1);
    {
        Slot page(d, 1, 2304, 3328, 0x00);
        page.s.size = 100;  // the memory is shorter than the geometry says
        LPBYTE before = page.s.fmBits;
        EXPECT_EQ(NUP_PrintOneBand(&page.s), 0);
        EXPECT_EQ(page.s.fmBits, before) << "the slot keeps its image";
    }
    {
        Slot page(d, 1, 2304, 3328, 0x00);
        page.s.fmWidthBytes = 10;  // lines shorter than the width
        page.s.size = 10 * 3328;
        EXPECT_EQ(NUP_PrintOneBand(&page.s), 0);
    }
    {
        Slot page(d, 1, 2304, 3328, 0x00);
        page.Free();
        EXPECT_EQ(NUP_PrintOneBand(&page.s), 0) << "page data buffer is NULL";
    }
    {
        Slot page(d, 1, 2304, 3328, 0x00);
        page.s.nupSheet = nullptr;
        EXPECT_EQ(NUP_PrintOneBand(&page.s), 0) << "no sheet";
    }
    EXPECT_TRUE(SheetWhite(d.Sheet()));
    EXPECT_EQ(d.Sheet().cells, 0);
    // A sheet whose memory couldn't be had.
    PAGEBUFFER empty{};
    Slot page(d, 1, 2304, 3328, 0x00);
    page.s.nupSheet = &empty;
    EXPECT_EQ(NUP_PrintOneBand(&page.s), 0);
}

// The centring core against a per-pixel reference on odd sizes, offsets that
// are not multiples of 8, sources larger than their targets and lines with
// spare bytes; nothing is written past the target.
TEST(NupBounds, CentringMatchesPerPixelReference) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> size(1, 90), pad(0, 3);
    for (int round = 0; round < 400; ++round) {
        const DWORD sw = size(rng), sh = size(rng), tw = size(rng), th = size(rng);
        const DWORD slb = (sw + 7) / 8 + pad(rng), tlb = (tw + 7) / 8 + pad(rng);
        std::vector<BYTE> src(size_t{sh} * slb);
        for (auto& b : src) b = static_cast<BYTE>(rng());
        const size_t guard = 16;
        std::vector<BYTE> dst(guard + size_t{th} * tlb + guard, 0x3C);
        NUP_BITMAP s{src.data(), sw, sh, slb}, t{dst.data() + guard, tw, th, tlb};
        int ox = 0, oy = 0;
        Nup_CentreOnWhite(s, t, &ox, &oy);
        ASSERT_EQ(ox, (static_cast<int>(tw) - static_cast<int>(sw)) / 2);
        ASSERT_EQ(oy, (static_cast<int>(th) - static_cast<int>(sh)) / 2);
        for (DWORD y = 0; y < th; ++y)
            for (DWORD x = 0; x < tw; ++x) {
                const int sx = static_cast<int>(x) - ox, sy = static_cast<int>(y) - oy;
                const bool want = sx >= 0 && sy >= 0 && sx < static_cast<int>(sw) && sy < static_cast<int>(sh)
                                      ? Bit(src.data(), slb, sx, sy)
                                      : true;
                ASSERT_EQ(Bit(t.bits, tlb, x, y), want)
                    << "src " << sw << "x" << sh << " dst " << tw << "x" << th << " at " << x << "," << y;
            }
        ASSERT_TRUE(AllBytes(dst.data(), guard, 0x3C));
        ASSERT_TRUE(AllBytes(dst.data() + guard + size_t{th} * tlb, guard, 0x3C));
    }
}

// ---------------------------------------------------------------------------
// Sheet life cycle

TEST(NupInit, SameGeometryOnlyWhitensChangedGeometryReallocates) {
    NupDev d(DMPAPER_A4, 4, 1);
    ASSERT_EQ(NUP_Init(d.pdev.get()), 1);
    PAGEBUFFER& e = d.Sheet();
    LPBYTE first = e.pBits;
    std::memset(e.pBits, 0x00, size_t{e.lines} * e.widthBytes);
    e.cells = 3;
    ASSERT_EQ(NUP_Init(d.pdev.get()), 1);
    EXPECT_EQ(e.pBits, first) << "the same memory is used again";
    EXPECT_EQ(e.widthBytes, 592u);
    EXPECT_EQ(e.lines, 6784u);
    EXPECT_TRUE(SheetWhite(e));
    EXPECT_EQ(e.cells, 0);

    // The orientation changes: the landscape sheet is 848 x 4736.
    std::memset(e.pBits, 0x00, size_t{e.lines} * e.widthBytes);
    d.pdev->orientation = 2;
    d.pdev->dm.dm.dmOrientation = 2;
    ASSERT_EQ(NUP_Init(d.pdev.get()), 1);
    EXPECT_EQ(d.pdev->NUPWidth, 3392u);
    EXPECT_EQ(d.pdev->NUPHeight, 2368u);
    EXPECT_EQ(e.widthBytes, 848u);
    EXPECT_EQ(e.lines, 4736u);
    ASSERT_TRUE(SheetWhite(e));
    // The new cells are placed within the new sheet.
    GuardedSheet guard(e);
    DWORD pw = 0, ph = 0;
    ScaledPage(DMPAPER_A4, 4, 2, &pw, &ph);
    for (DWORD index = 1; index <= 4; ++index) {
        Slot page(d, index, pw, ph, 0x00);
        ASSERT_EQ(NUP_PrintOneBand(&page.s), 1);
    }
    EXPECT_TRUE(guard.GuardsIntact());

    // The paper changes to Letter (same N and orientation).
    NupDev l(DMPAPER_A4, 2, 1);
    ASSERT_EQ(NUP_Init(l.pdev.get()), 1);
    l.pdev->WorkPaperSize = DMPAPER_LETTER;
    ASSERT_EQ(NUP_Init(l.pdev.get()), 1);
    EXPECT_EQ(l.Sheet().widthBytes, 800u);
    EXPECT_EQ(l.Sheet().lines, 4896u);
    EXPECT_EQ(l.pdev->NUPWidth, 3200u);
}

TEST(NupInit, NWithoutLayoutFailsCleanly) {
    for (DWORD n : {0u, 3u, 5u, 8u, 25u}) {
        SCOPED_TRACE(n);
        NupDev d(DMPAPER_A4, n, 1);
        EXPECT_EQ(NUP_Init(d.pdev.get()), 0);
        EXPECT_EQ(d.Sheet().pBits, nullptr);
        EXPECT_EQ(d.Sheet().widthBytes, 0u);
    }
    // A page of such a job is not composed, even onto an existing sheet.
    NupDev d(DMPAPER_A4, 4, 1);
    ASSERT_EQ(NUP_Init(d.pdev.get()), 1);
    Slot page(d, 1, 2304, 3328, 0x00);
    page.s.NUP = 3;
    LPBYTE before = page.s.fmBits;
    EXPECT_EQ(NUP_PrintOneBand(&page.s), 0);
    EXPECT_EQ(page.s.fmBits, before);
    EXPECT_EQ(NUP_ComposeXY(&page.s), 0);
    EXPECT_TRUE(SheetWhite(d.Sheet()));
    EXPECT_EQ(d.Sheet().cells, 0);
    // No sheet index yet.
    NupDev none(DMPAPER_A4, 4, 1);
    none.pdev->nupIndex = -1;
    EXPECT_EQ(NUP_Init(none.pdev.get()), 0);
}

TEST(NupCompose, PagesOfOneSheetPlacedInParallel) {
    NupDev d(DMPAPER_A4, 16, 1);
    ASSERT_EQ(NUP_Init(d.pdev.get()), 1);
    GuardedSheet guard(d.Sheet());
    DWORD pw = 0, ph = 0;
    ScaledPage(DMPAPER_A4, 16, 1, &pw, &ph);
    std::vector<std::unique_ptr<Slot>> pages;
    for (DWORD k = 0; k < 16; ++k) pages.push_back(std::make_unique<Slot>(d, k + 1, pw, ph, static_cast<BYTE>(k + 1)));
    std::vector<int> results(16, -1);
    std::vector<std::thread> threads;
    for (DWORD k = 0; k < 16; ++k)
        threads.emplace_back([&, k] { results[k] = NUP_PrintOneBand(&pages[k]->s); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(results, std::vector<int>(16, 1));
    EXPECT_EQ(d.Sheet().cells, 16);
    for (DWORD r = 0; r < 4; ++r)
        for (DWORD c = 0; c < 4; ++c)
            EXPECT_EQ(CellCentre(d.Sheet(), d.pdev->NUPWidth, d.pdev->NUPHeight, c, r), r * 4 + c + 1);
    EXPECT_TRUE(guard.GuardsIntact());
}

// ---------------------------------------------------------------------------
// Trace lines (a child process: the trace can't be switched off again)

ZT_CHILD(nup_trace) {
    zt::FakeClockScope clock;
    std::vector<std::u16string> lines;
    zplat::SetDebugOutputHook([&](const std::u16string& line) { lines.push_back(line); });
    const std::u16string file = Utf8ToUtf16(args.at(0));
    Dbg_Init(DBG_MODULE_DRV, file.c_str());
    if (!Dbg_IsOn()) return 10;
    {
        NupDev d(DMPAPER_A4, 4, 1);
        d.pdev->NUPLayoutStyle = 2;
        d.pdev->NUPBorder = 2;
        if (NUP_Init(d.pdev.get()) != 1) return 11;
        Slot page(d, 2, 2304, 3328, 0xFF);
        if (NUP_PrintOneBand(&page.s) != 1) return 12;
        Slot missing(d, 3, 2304, 3328, 0xFF);
        missing.Free();
        if (NUP_PrintOneBand(&missing.s) != 0) return 13;
        NupDev bad(DMPAPER_A4, 5, 1);
        if (NUP_Init(bad.pdev.get()) != 0) return 14;
    }
    zplat::SetDebugOutputHook(nullptr);
    auto has = [&](const std::u16string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::u16string& l) { return l.find(text) != std::u16string::npos; });
    };
    if (!has(u"NUP_Init::whole page x = 4768, 001")) return 20;
    if (!has(u"NUP_Init::NUPWidth = 2368")) return 21;
    if (!has(u"NUP_Init::4UP width bytes = 592")) return 22;
    if (!has(u"NUP_Init::4UP h = 6784")) return 23;
    if (!has(u"NUP_WholeNupFrame::DstX : 32")) return 24;
    if (!has(u"NUP_ComposeXY::checkIn = 1")) return 25;
    if (!has(u"NUP_ComposeXY::position is [1][0] = 1")) return 26;
    if (!has(u"NUP_DrawHorzLine::NUP_BORDER_DASH")) return 27;
    if (!has(u"NUP_AdjustToWholePage::page data buffer is NULL!")) return 28;
    if (!has(u"NUP_AdjustToWholePage fail!")) return 29;
    if (!has(u"no layout for 5-up")) return 30;
    if (!has(u"NUP_DrawVertLine::vertical line mask = 80")) return 31;
    return 0;
}

TEST(NupTrace, TraceLinesOfSetUpAndPlacement) {
    zt::TempRoot root;
    const std::string real = root.Path("C/Users/Public/Documents/Zep7k1.ini");
    zt::WriteFile(real, "[Debug]\r\nDebugLevel=1\r\nDrv=1\r\n");
    const int pid = zt::SpawnSelf("nup_trace", {Utf16ToUtf8(zplat::UnmapPath(real))});
    EXPECT_EQ(zt::WaitChild(pid), 0);
}

}  // namespace
