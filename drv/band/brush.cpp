// Brush realization: 8 x 8 application patterns and the six standard
// hatches become 32 x 32 one-bit tiles at 600 dpi, which the direct pattern
// fill (patfill.cpp) writes into the band one 32-bit word per row.
//
// A pattern bit becomes a 2 x 2 block (16 x 16 tile, repeated to 32 x 32),
// so that the pattern keeps its size on paper at the printer's resolution.
// When the brush's colours are not plain black and white, each of the two
// colours is replaced by a dither tile of its grey level (colour step).
#include "band/hooks.h"

#include "common/dbg.h"

#include <cstring>

const BYTE g_BrushThreshold[16][16] = {
    {28, 93, 221, 253, 245, 213, 85, 21, 27, 95, 223, 254, 247, 215, 87, 23},
    {76, 125, 157, 205, 197, 149, 117, 67, 75, 127, 159, 207, 199, 151, 119, 68},
    {188, 140, 109, 61, 53, 101, 131, 179, 187, 139, 111, 63, 55, 103, 132, 180},
    {236, 172, 44, 13, 3, 35, 163, 227, 235, 171, 43, 15, 4, 36, 164, 228},
    {244, 212, 84, 20, 32, 91, 219, 251, 243, 211, 83, 19, 30, 92, 220, 252},
    {196, 148, 116, 72, 80, 123, 155, 203, 195, 147, 115, 70, 78, 124, 156, 204},
    {52, 100, 136, 184, 192, 144, 107, 59, 51, 99, 134, 182, 190, 142, 108, 60},
    {8, 40, 168, 232, 240, 176, 48, 11, 6, 38, 166, 230, 238, 174, 46, 12},
    {25, 96, 224, 254, 248, 216, 88, 24, 26, 94, 222, 254, 246, 214, 86, 22},
    {73, 128, 160, 208, 200, 152, 120, 66, 74, 126, 158, 206, 198, 150, 118, 65},
    {185, 137, 112, 64, 56, 104, 130, 178, 186, 138, 110, 62, 54, 102, 129, 177},
    {233, 169, 41, 16, 2, 34, 162, 226, 234, 170, 42, 14, 1, 33, 161, 225},
    {241, 209, 81, 17, 29, 90, 218, 250, 242, 210, 82, 18, 31, 89, 217, 249},
    {193, 145, 113, 69, 77, 122, 154, 202, 194, 146, 114, 71, 79, 121, 153, 201},
    {49, 97, 133, 181, 189, 141, 106, 58, 50, 98, 135, 183, 191, 143, 105, 57},
    {5, 37, 165, 229, 237, 173, 45, 10, 7, 39, 167, 231, 239, 175, 47, 9},
};

namespace {

// The four grey patterns that applications use for light shades; the
// colour step lightens their levels (class 255 darkest factor 0.4).
struct PatternClassRow {
    ULONG cls;
    BYTE rows[8];
    ULONG tenths;  // factor applied to a level that is not 255
};
const PatternClassRow kPatternClasses[] = {
    {255, {0x7F, 0xFF, 0xFF, 0xFF, 0xF7, 0xFF, 0xFF, 0xFF}, 4},
    {256, {0x7F, 0xFF, 0xF7, 0xFF, 0x7F, 0xFF, 0xF7, 0xFF}, 5},
    {257, {0x77, 0xFF, 0xDD, 0xFF, 0x77, 0xFF, 0xDD, 0xFF}, 6},
    {258, {0x77, 0xDD, 0x77, 0xDD, 0x77, 0xDD, 0x77, 0xDD}, 7},
};

// A 16 x 16 one-bit tile, one 16-bit value per row, bit 15 = column 0.
using Tile16 = USHORT[16];

void SetTilePixel(Tile16& t, int x, int y, bool white) {
    const USHORT bit = static_cast<USHORT>(0x8000u >> x);
    if (white)
        t[y] = static_cast<USHORT>(t[y] | bit);
    else
        t[y] = static_cast<USHORT>(t[y] & ~bit);
}

// Each bit of a pattern byte becomes two bits.
USHORT DoubleBits(BYTE b) {
    USHORT r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (0x80 >> i)) r = static_cast<USHORT>(r | (0xC000u >> (2 * i)));
    return r;
}

void HatchTile(ULONG iHatch, Tile16& t) {
    for (auto& row : t) row = 0xFFFF;
    for (int i = 0; i < 16; ++i) {
        switch (iHatch) {
        case HS_HORIZONTAL: SetTilePixel(t, i, 8, false); break;
        case HS_VERTICAL: SetTilePixel(t, 8, i, false); break;
        case HS_FDIAGONAL: SetTilePixel(t, i, i, false); break;
        case HS_BDIAGONAL: SetTilePixel(t, 15 - i, i, false); break;
        case HS_CROSS:
            SetTilePixel(t, i, 8, false);
            SetTilePixel(t, 8, i, false);
            break;
        case HS_DIAGCROSS:
            SetTilePixel(t, i, i, false);
            SetTilePixel(t, 15 - i, i, false);
            break;
        default: break;
        }
    }
}

// Stores a 16 x 16 tile as the 32 x 32 brush (repeated both ways).
void TileToBrush(const Tile16& t, RBRUSH* prb) {
    for (int y = 0; y < RBRUSH_SIZE; ++y) {
        const USHORT v = t[y % 16];
        BYTE* row = prb->ajBits + 4 * y;
        row[0] = row[2] = static_cast<BYTE>(v >> 8);
        row[1] = row[3] = static_cast<BYTE>(v & 0xFF);
    }
}

bool BrushBit(const RBRUSH* prb, int x, int y) { return (prb->ajBits[4 * y + x / 8] >> (7 - x % 8)) & 1; }

void SetBrushBit(RBRUSH* prb, int x, int y, bool white) {
    BYTE& b = prb->ajBits[4 * y + x / 8];
    const BYTE bit = static_cast<BYTE>(0x80u >> (x % 8));
    b = white ? static_cast<BYTE>(b | bit) : static_cast<BYTE>(b & ~bit);
}

ULONG GrayOf(ULONG rgb) {
    const ULONG r = rgb & 0xFF, g = (rgb >> 8) & 0xFF, b = (rgb >> 16) & 0xFF;
    return (77 * r + 151 * g + 28 * b) / 256;
}

// Colour step: the brush's two colours (palette entries 0 and 1) become
// dither tiles of their grey levels; a brush bit 1 takes the entry-1 tile,
// a bit 0 the entry-0 tile.
void ApplyColorStep(RBRUSH* prb, XLATEOBJ* pxlo, ULONG cls) {
    if (!pxlo || !(pxlo->flXlate & XO_TABLE)) return;
    ULONG pal[18] = {};
    const ULONG n = XLATEOBJ_cGetPalette(pxlo, XO_SRCPALETTE, 18, pal);
    if (n < 2) return;  // nothing to map the two brush colours from
    const ULONG c0 = pal[0] & 0x00FFFFFF, c1 = pal[1] & 0x00FFFFFF;
    if (n == 2 && c0 == 0x000000 && c1 == 0xFFFFFF) return;
    ULONG level[2] = {GrayOf(c0), GrayOf(c1)};
    for (const auto& pc : kPatternClasses) {
        if (pc.cls != cls) continue;
        for (ULONG& g : level)
            if (g != 255) g = g * pc.tenths / 10;  // integer part of g x 0.4 .. 0.7
    }
    Dbg_Print(1, WSTR("gray0 = %d, gray1 = %d"), static_cast<int>(level[0]), static_cast<int>(level[1]));
    for (int y = 0; y < RBRUSH_SIZE; ++y) {
        for (int x = 0; x < RBRUSH_SIZE; ++x) {
            const ULONG g = level[BrushBit(prb, x, y) ? 1 : 0];
            SetBrushBit(prb, x, y, g >= g_BrushThreshold[y % 16][x % 16]);
        }
    }
}

}  // namespace

ULONG RBrush_PatternClass(const BYTE rows[8]) {
    for (const auto& pc : kPatternClasses)
        if (std::memcmp(rows, pc.rows, 8) == 0) return pc.cls;
    return 0;
}

BOOL DrvRealizeBrush(BRUSHOBJ* pbo, SURFOBJ* psoTarget, SURFOBJ* psoPattern, SURFOBJ* psoMask, XLATEOBJ* pxlo,
                     ULONG iHatch) {
    DbgScope scope(WSTR("DrvRealizeBrush"));
    if (!pbo || !psoTarget || !psoTarget->dhpdev) return FALSE;
    // Only 8 x 8 one-bit patterns are scaled here; everything else (masks,
    // halftone cells, large patterns) GDI realizes itself. The height is
    // checked too: the tile takes exactly eight rows.
    if (!psoPattern || psoMask) return FALSE;
    if (psoPattern->iBitmapFormat != BMF_1BPP || psoPattern->sizlBitmap.cx != 8 || psoPattern->sizlBitmap.cy != 8)
        return FALSE;
    if (!psoPattern->pvScan0) return FALSE;
    const LONG cy = psoPattern->sizlBitmap.cy;
    const LONG step = psoPattern->lDelta;
    const ULONG stride = static_cast<ULONG>(step < 0 ? -static_cast<LONGLONG>(step) : step);
    if (stride < 1) return FALSE;

    auto* prb = static_cast<RBRUSH*>(BRUSHOBJ_pvAllocRbrush(pbo, static_cast<ULONG>(cy) * 4 + RBRUSH_FIXED_BYTES));
    if (!prb) {
        Dbg_Error(WSTR("DrvRealizeBrush"), WSTR("BRUSHOBJ_pvAllocRbrush fail"));
        return FALSE;
    }
    std::memset(prb, 0, sizeof(RBRUSH) + static_cast<size_t>(cy) * 4);
    prb->kind = RBRUSH_KIND;
    prb->iHatch = iHatch;

    ULONG cls = 0;
    Tile16 tile = {};
    if (iHatch >= HS_DDI_MAX) {
        // Pattern rows as stored, one 4-byte slot per row (a pattern row of
        // 8 pixels needs one byte; a longer step carries only padding).
        BYTE* copy = RBrush_PatternCopy(prb);
        const BYTE* scan = static_cast<const BYTE*>(psoPattern->pvScan0);
        const size_t take = stride < 4 ? stride : 4;
        BYTE rows[8];
        for (LONG y = 0; y < cy; ++y) {
            const BYTE* src = scan + static_cast<LONGLONG>(y) * step;
            std::memcpy(copy + 4 * y, src, take);
            rows[y] = src[0];
        }
        prb->cxPattern = psoPattern->sizlBitmap.cx;
        prb->cyPattern = cy;
        prb->iFormat = psoPattern->iBitmapFormat;
        prb->fjBitmap = psoPattern->fjBitmap;
        prb->cjStride = stride;
        for (int y = 0; y < 8; ++y) tile[2 * y] = tile[2 * y + 1] = DoubleBits(rows[y]);
        cls = RBrush_PatternClass(rows);
        Dbg_Print(1, WSTR("pattern class = %d"), static_cast<int>(cls));
    } else {
        HatchTile(iHatch, tile);
    }
    TileToBrush(tile, prb);
    prb->cxBrush = RBRUSH_SIZE;
    prb->cyBrush = RBRUSH_SIZE;
    ApplyColorStep(prb, pxlo, cls);
    pbo->pvRbrush = prb;
    return TRUE;
}
