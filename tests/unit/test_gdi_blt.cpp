// The engine's block transfers: every ternary raster operation against its
// boolean definition on random 1-bit and 24-bit data (unaligned offsets,
// spans crossing 64-bit words), rop4 with masks, clipping of every blt,
// colour translation from each source format, brushes with origins and
// their realization by the driver, EngPaint mixes.
#include "win32/winddi.h"
#include "zplat/gdi.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

int Bpp(ULONG f) {
    switch (f) {
    case BMF_1BPP: return 1;
    case BMF_4BPP: return 4;
    case BMF_8BPP: return 8;
    case BMF_16BPP: return 16;
    case BMF_24BPP: return 24;
    default: return 32;
    }
}

// An engine bitmap with plain pixel access for checks.
struct Bmp {
    HSURF h = nullptr;
    SURFOBJ* so = nullptr;
    int bpp = 0;
    Bmp(LONG cx, LONG cy, ULONG fmt, bool topDown = true) : bpp(Bpp(fmt)) {
        h = reinterpret_cast<HSURF>(EngCreateBitmap(SIZEL{cx, cy}, 0, fmt, topDown ? BMF_TOPDOWN : 0, nullptr));
        so = EngLockSurface(h);
    }
    ~Bmp() {
        EngUnlockSurface(so);
        EngDeleteSurface(h);
    }
    Bmp(const Bmp&) = delete;
    Bmp& operator=(const Bmp&) = delete;
    LONG cx() const { return so->sizlBitmap.cx; }
    LONG cy() const { return so->sizlBitmap.cy; }
    BYTE* Row(LONG y) const { return static_cast<BYTE*>(so->pvScan0) + static_cast<ptrdiff_t>(y) * so->lDelta; }
    ULONG Get(LONG x, LONG y) const {
        const BYTE* r = Row(y);
        switch (bpp) {
        case 1: return (r[x / 8] >> (7 - x % 8)) & 1;
        case 4: return (x % 2) ? (r[x / 2] & 15) : (r[x / 2] >> 4);
        case 8: return r[x];
        case 16: return r[2 * x] | (r[2 * x + 1] << 8);
        case 24: return r[3 * x] | (r[3 * x + 1] << 8) | (r[3 * x + 2] << 16);
        default: return r[4 * x] | (r[4 * x + 1] << 8) | (r[4 * x + 2] << 16) | (static_cast<ULONG>(r[4 * x + 3]) << 24);
        }
    }
    void Set(LONG x, LONG y, ULONG v) {
        BYTE* r = Row(y);
        switch (bpp) {
        case 1: r[x / 8] = static_cast<BYTE>((r[x / 8] & ~(0x80 >> (x % 8))) | ((v & 1) << (7 - x % 8))); break;
        case 4:
            r[x / 2] = (x % 2) ? static_cast<BYTE>((r[x / 2] & 0xF0) | (v & 15)) : static_cast<BYTE>((r[x / 2] & 0x0F) | ((v & 15) << 4));
            break;
        case 8: r[x] = static_cast<BYTE>(v); break;
        case 16: r[2 * x] = static_cast<BYTE>(v); r[2 * x + 1] = static_cast<BYTE>(v >> 8); break;
        case 24: for (int i = 0; i < 3; ++i) r[3 * x + i] = static_cast<BYTE>(v >> (8 * i)); break;
        default: for (int i = 0; i < 4; ++i) r[4 * x + i] = static_cast<BYTE>(v >> (8 * i)); break;
        }
    }
    void Randomize(std::mt19937& rng) {
        for (LONG y = 0; y < cy(); ++y)
            for (LONG x = 0; x < cx(); ++x) Set(x, y, rng());
    }
    std::vector<ULONG> Pixels() const {
        std::vector<ULONG> v;
        for (LONG y = 0; y < cy(); ++y)
            for (LONG x = 0; x < cx(); ++x) v.push_back(Get(x, y));
        return v;
    }
};

// The definition: bit (P << 2 | S << 1 | D) of the rop, applied to each bit
// of the colour indexes.
ULONG RefRop(BYTE rop, ULONG p, ULONG s, ULONG d, int bits) {
    ULONG r = 0;
    for (int b = 0; b < bits; ++b) {
        const unsigned i = (((p >> b) & 1) << 2) | (((s >> b) & 1) << 1) | ((d >> b) & 1);
        r |= static_cast<ULONG>((rop >> i) & 1) << b;
    }
    return r;
}

LONG Mod(LONG a, LONG m) { return ((a % m) + m) % m; }

struct RopSetup {
    ULONG fmt;
    LONG cx, cy;
    RECTL trg;
    POINTL src;
    POINTL org;
    LONG patW, patH;
};

// Runs all 256 rops (background rop = foreground) and compares each pixel.
void CheckAllRops(const RopSetup& su) {
    std::mt19937 rng(1234 + su.fmt);
    const int bits = Bpp(su.fmt);
    Bmp src(su.cx, su.cy, su.fmt), pat(su.patW, su.patH, su.fmt), dst(su.cx, su.cy, su.fmt);
    src.Randomize(rng);
    pat.Randomize(rng);
    BRUSHOBJ* brush = zplat::GdiCreatePatternBrush(pat.so, nullptr, dst.so);
    ASSERT_NE(brush, nullptr);
    EXPECT_EQ(brush->iSolidColor, 0xFFFFFFFFu);
    for (int rop = 0; rop < 256; ++rop) {
        dst.Randomize(rng);
        const std::vector<ULONG> before = dst.Pixels();
        RECTL trg = su.trg;
        POINTL sp = su.src, org = su.org;
        ASSERT_TRUE(EngBitBlt(dst.so, src.so, nullptr, nullptr, nullptr, &trg, &sp, nullptr, brush, &org,
                              static_cast<ROP4>(rop | (rop << 8))));
        for (LONG y = 0; y < su.cy; ++y)
            for (LONG x = 0; x < su.cx; ++x) {
                const ULONG d0 = before[y * su.cx + x];
                ULONG want = d0;
                if (x >= su.trg.left && x < su.trg.right && y >= su.trg.top && y < su.trg.bottom) {
                    const ULONG s = src.Get(su.src.x + x - su.trg.left, su.src.y + y - su.trg.top);
                    const ULONG p = pat.Get(Mod(x - su.org.x, su.patW), Mod(y - su.org.y, su.patH));
                    want = RefRop(static_cast<BYTE>(rop), p, s, d0, bits);
                }
                ASSERT_EQ(dst.Get(x, y), want) << "rop " << std::hex << rop << std::dec << " at " << x << "," << y;
            }
    }
    zplat::GdiDeleteBrush(brush);
}

TEST(GdiRop3, All256On1BitUnalignedAcrossWords) {
    // Target from x 13 (inside a byte) over 150 pixels (crossing two 64-bit
    // words), source from x 5, an 8 x 8 pattern shifted by the brush origin.
    CheckAllRops(RopSetup{BMF_1BPP, 200, 14, RECTL{13, 3, 163, 12}, POINTL{5, 1}, POINTL{3, 5}, 8, 8});
}

TEST(GdiRop3, All256On1BitNarrowInsideOneByte) {
    CheckAllRops(RopSetup{BMF_1BPP, 24, 6, RECTL{9, 1, 14, 5}, POINTL{2, 0}, POINTL{-3, 2}, 8, 8});
}

TEST(GdiRop3, All256On24Bit) {
    // An odd 5 x 3 pattern so its repeat doesn't line up with bytes or words.
    CheckAllRops(RopSetup{BMF_24BPP, 40, 9, RECTL{3, 1, 37, 8}, POINTL{1, 0}, POINTL{7, -4}, 5, 3});
}

TEST(GdiRop3, All256On4Bit) {
    CheckAllRops(RopSetup{BMF_4BPP, 41, 5, RECTL{3, 1, 40, 4}, POINTL{0, 1}, POINTL{1, 1}, 3, 2});
}

// rop4: foreground rop where the mask is 1, background where it is 0.
TEST(GdiRop4, MaskSelectsForegroundAndBackground) {
    for (ULONG fmt : {static_cast<ULONG>(BMF_1BPP), static_cast<ULONG>(BMF_24BPP)}) {
        std::mt19937 rng(99);
        const int bits = Bpp(fmt);
        const LONG cx = 150, cy = 7;
        Bmp src(cx, cy, fmt), dst(cx, cy, fmt), mask(cx + 20, cy + 3, BMF_1BPP);
        src.Randomize(rng);
        mask.Randomize(rng);
        BRUSHOBJ* solid = zplat::GdiCreateSolidBrush(RGB(0x12, 0x34, 0x56), dst.so);
        const ULONG pidx = solid->iSolidColor;
        const ROP4 cases[] = {0xAACC, 0xCCAA, 0x00FF, 0xF0CC, 0x66B8, 0x1E88, 0x5AE2};
        for (ROP4 rop4 : cases) {
            dst.Randomize(rng);
            const std::vector<ULONG> before = dst.Pixels();
            RECTL trg{7, 1, 141, 6};
            POINTL sp{3, 0}, mp{11, 2};
            ASSERT_TRUE(EngBitBlt(dst.so, src.so, mask.so, nullptr, nullptr, &trg, &sp, &mp, solid, nullptr, rop4));
            for (LONG y = 0; y < cy; ++y)
                for (LONG x = 0; x < cx; ++x) {
                    const ULONG d0 = before[y * cx + x];
                    ULONG want = d0;
                    if (x >= trg.left && x < trg.right && y >= trg.top && y < trg.bottom) {
                        const ULONG s = src.Get(sp.x + x - trg.left, sp.y + y - trg.top);
                        const bool m = mask.Get(mp.x + x - trg.left, mp.y + y - trg.top);
                        const BYTE rop = static_cast<BYTE>(m ? (rop4 & 0xFF) : (rop4 >> 8));
                        want = RefRop(rop, pidx, s, d0, bits);
                    }
                    ASSERT_EQ(dst.Get(x, y), want) << std::hex << rop4 << std::dec << " at " << x << "," << y;
                }
        }
        zplat::GdiDeleteBrush(solid);
    }
}

TEST(GdiRop4, MissingOperandsAreRefused) {
    Bmp dst(16, 4, BMF_1BPP);
    RECTL trg{0, 0, 16, 4};
    EXPECT_FALSE(EngBitBlt(dst.so, nullptr, nullptr, nullptr, nullptr, &trg, nullptr, nullptr, nullptr, nullptr, 0xCCCC));
    EXPECT_FALSE(EngBitBlt(dst.so, nullptr, nullptr, nullptr, nullptr, &trg, nullptr, nullptr, nullptr, nullptr, 0xF0F0));
    // Operations that need neither succeed without them.
    EXPECT_TRUE(EngBitBlt(dst.so, nullptr, nullptr, nullptr, nullptr, &trg, nullptr, nullptr, nullptr, nullptr, 0x0000));
    EXPECT_EQ(dst.Row(0)[0], 0x00);
    EXPECT_TRUE(EngBitBlt(dst.so, nullptr, nullptr, nullptr, nullptr, &trg, nullptr, nullptr, nullptr, nullptr, 0x5555));
    EXPECT_EQ(dst.Row(3)[1], 0xFF);
}

// Every blt honours the three kinds of clip.
TEST(GdiClipBlt, TrivialRectAndComplexClips) {
    const RECTL regions[] = {{2, 1, 9, 5}, {20, 0, 60, 3}, {30, 2, 70, 8}};
    CLIPOBJ* trivial = zplat::GdiCreateTrivialClip(RECTL{0, 0, 80, 10});
    CLIPOBJ* rect = zplat::GdiCreateRectClip(RECTL{5, 2, 50, 7});
    CLIPOBJ* complex = zplat::GdiCreateRegionClip(regions, 3);
    ASSERT_EQ(trivial->iDComplexity, DC_TRIVIAL);
    ASSERT_EQ(rect->iDComplexity, DC_RECT);
    ASSERT_EQ(complex->iDComplexity, DC_COMPLEX);
    auto inside = [&](CLIPOBJ* c, LONG x, LONG y) {
        if (c == trivial) return true;
        if (c == rect) return x >= 5 && x < 50 && y >= 2 && y < 7;
        for (const RECTL& r : regions)
            if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
        return false;
    };
    const RECTL trg{1, 1, 75, 9};
    for (CLIPOBJ* c : {trivial, rect, complex}) {
        for (int op = 0; op < 7; ++op) {
            Bmp dst(80, 10, BMF_24BPP), src(80, 10, BMF_24BPP), mono(80, 10, BMF_1BPP);
            for (LONG y = 0; y < 10; ++y)
                for (LONG x = 0; x < 80; ++x) {
                    dst.Set(x, y, 0x000000);
                    src.Set(x, y, 0xFFFFFF);
                    mono.Set(x, y, 1);
                }
            BRUSHOBJ* white = zplat::GdiCreateSolidBrush(RGB(255, 255, 255), dst.so);
            RECTL t = trg;
            RECTL sr{0, 0, 74, 8};
            POINTL p0{0, 0};
            BLENDOBJ blend{{AC_SRC_OVER, 0, 255, 0}};
            TRIVERTEX v[2] = {{1, 1, 0xFF00, 0xFF00, 0xFF00, 0}, {75, 9, 0xFF00, 0xFF00, 0xFF00, 0}};
            GRADIENT_RECT gr{0, 1};
            POINTFIX plg[3] = {{16 * 1, 16 * 1}, {16 * 75, 16 * 1}, {16 * 1, 16 * 9}};
            BOOL ok = FALSE;
            switch (op) {
            case 0: ok = EngBitBlt(dst.so, src.so, nullptr, c, nullptr, &t, &p0, nullptr, nullptr, nullptr, 0xCCCC); break;
            case 1: ok = EngCopyBits(dst.so, src.so, c, nullptr, &t, &p0); break;
            case 2: ok = EngStretchBlt(dst.so, mono.so, nullptr, c, nullptr, nullptr, nullptr, &t, &sr, nullptr, COLORONCOLOR); break;
            case 3: ok = EngAlphaBlend(dst.so, src.so, c, nullptr, &t, &sr, &blend); break;
            case 4: ok = EngGradientFill(dst.so, c, nullptr, v, 2, &gr, 1, &t, nullptr, GRADIENT_FILL_RECT_H); break;
            case 5: ok = EngPlgBlt(dst.so, src.so, nullptr, c, nullptr, nullptr, nullptr, plg, &sr, nullptr, COLORONCOLOR); break;
            case 6: ok = EngTransparentBlt(dst.so, src.so, c, nullptr, &t, &sr, 0x123456, 0); break;
            }
            ASSERT_TRUE(ok) << op;
            for (LONG y = 0; y < 10; ++y)
                for (LONG x = 0; x < 80; ++x) {
                    const bool drawn = inside(c, x, y) && x >= trg.left && x < trg.right && y >= trg.top && y < trg.bottom;
                    ASSERT_EQ(dst.Get(x, y), drawn ? 0xFFFFFFu : 0u) << "op " << op << " at " << x << "," << y;
                }
            zplat::GdiDeleteBrush(white);
        }
        // EngPaint fills the clip region itself.
        Bmp dst(80, 10, BMF_1BPP);
        BRUSHOBJ* black = zplat::GdiCreateSolidBrush(RGB(0, 0, 0), dst.so);
        for (LONG y = 0; y < 10; ++y)
            for (LONG x = 0; x < 80; ++x) dst.Set(x, y, 1);
        ASSERT_TRUE(EngPaint(dst.so, c, black, nullptr, R2_COPYPEN));
        for (LONG y = 0; y < 10; ++y)
            for (LONG x = 0; x < 80; ++x) ASSERT_EQ(dst.Get(x, y), inside(c, x, y) ? 0u : 1u) << x << "," << y;
        zplat::GdiDeleteBrush(black);
    }
    zplat::GdiDeleteClip(trivial);
    zplat::GdiDeleteClip(rect);
    zplat::GdiDeleteClip(complex);
}

TEST(GdiCopyBits, OverlappingMoveOnOneSurface) {
    for (bool topDown : {true, false}) {
        for (POINTL d : {POINTL{3, 2}, POINTL{-3, -2}, POINTL{5, 0}, POINTL{0, -1}}) {
            std::mt19937 rng(7);
            Bmp b(40, 12, BMF_1BPP, topDown);
            b.Randomize(rng);
            const std::vector<ULONG> before = b.Pixels();
            POINTL sp{10, 4};
            RECTL trg{sp.x + d.x, sp.y + d.y, sp.x + d.x + 20, sp.y + d.y + 6};
            ASSERT_TRUE(EngCopyBits(b.so, b.so, nullptr, nullptr, &trg, &sp));
            for (LONG y = 0; y < 12; ++y)
                for (LONG x = 0; x < 40; ++x) {
                    ULONG want = before[y * 40 + x];
                    if (x >= trg.left && x < trg.right && y >= trg.top && y < trg.bottom)
                        want = before[(y - d.y) * 40 + (x - d.x)];
                    ASSERT_EQ(b.Get(x, y), want) << d.x << "," << d.y << " at " << x << "," << y;
                }
        }
    }
}

TEST(GdiCopyBits, SourceRunningPastItsBitmapIsCut) {
    Bmp src(10, 10, BMF_1BPP), dst(30, 30, BMF_1BPP);
    for (LONG y = 0; y < 10; ++y)
        for (LONG x = 0; x < 10; ++x) src.Set(x, y, 1);
    RECTL trg{0, 0, 20, 20};
    POINTL sp{4, 6};
    ASSERT_TRUE(EngCopyBits(dst.so, src.so, nullptr, nullptr, &trg, &sp));
    for (LONG y = 0; y < 30; ++y)
        for (LONG x = 0; x < 30; ++x) ASSERT_EQ(dst.Get(x, y), (x < 6 && y < 4) ? 1u : 0u) << x << "," << y;
}

// Colour translation from every source format into 24-bit and onto 1-bit.
TEST(GdiXlate, EachSourceFormatToBgr) {
    struct Case {
        ULONG fmt;
        HPALETTE pal;
        ULONG pixel;
        COLORREF want;
    };
    ULONG eight[256] = {};
    eight[7] = 0x00336699;  // PALETTEENTRY order: red 0x99, green 0x66, blue 0x33
    eight[200] = 0x00FFFFFF;
    HPALETTE p8 = EngCreatePalette(PAL_INDEXED, 256, eight, 0, 0, 0);
    HPALETTE p555 = EngCreatePalette(PAL_BITFIELDS, 0, nullptr, 0x7C00, 0x03E0, 0x001F);
    HPALETTE pRgb = EngCreatePalette(PAL_RGB, 0, nullptr, 0, 0, 0);
    ASSERT_TRUE(p8 && p555 && pRgb);
    const Case cases[] = {
        {BMF_1BPP, nullptr, 1, RGB(255, 255, 255)},
        {BMF_1BPP, nullptr, 0, RGB(0, 0, 0)},
        {BMF_4BPP, nullptr, 12, RGB(0, 0, 255)},  // standard colour 12: blue... by index table
        {BMF_8BPP, p8, 7, RGB(0x99, 0x66, 0x33)},
        {BMF_8BPP, p8, 200, RGB(255, 255, 255)},
        {BMF_8BPP, nullptr, 128, RGB(128, 128, 128)},  // no palette: grey levels
        {BMF_16BPP, nullptr, 0xF800, RGB(255, 0, 0)},  // 5-6-5
        {BMF_16BPP, nullptr, 0x07E0, RGB(0, 255, 0)},
        {BMF_16BPP, nullptr, 0x001F, RGB(0, 0, 255)},
        {BMF_16BPP, p555, 0x7C00, RGB(255, 0, 0)},  // 5-5-5 through the palette's masks
        {BMF_16BPP, p555, 0x03E0, RGB(0, 255, 0)},
        {BMF_16BPP, p555, (16u << 10) | (8u << 5) | 31u, RGB(132, 66, 255)},
        {BMF_24BPP, nullptr, 0x102030, RGB(0x10, 0x20, 0x30)},
        {BMF_24BPP, pRgb, 0x102030, RGB(0x30, 0x20, 0x10)},
        {BMF_32BPP, nullptr, 0xAA102030, RGB(0x10, 0x20, 0x30)},
    };
    for (const Case& c : cases) {
        Bmp src(3, 2, c.fmt, false), dst(3, 2, BMF_24BPP);
        if (c.pal) zplat::GdiSetSurfacePalette(src.h, c.pal);
        src.Set(1, 1, c.pixel);
        RECTL trg{0, 0, 3, 2};
        POINTL sp{0, 0};
        // Once with the surfaces' palettes, once through a translation object.
        ASSERT_TRUE(EngCopyBits(dst.so, src.so, nullptr, nullptr, &trg, &sp));
        const ULONG got = dst.Get(1, 1);
        EXPECT_EQ(RGB(got >> 16, got >> 8, got), c.want) << "format " << c.fmt << " pixel " << std::hex << c.pixel;
        XLATEOBJ* xo = zplat::GdiCreateXlate(c.fmt, c.pal, BMF_24BPP, nullptr);
        ASSERT_NE(xo, nullptr);
        dst.Set(1, 1, 0x777777);
        ASSERT_TRUE(EngCopyBits(dst.so, src.so, nullptr, xo, &trg, &sp));
        EXPECT_EQ(dst.Get(1, 1), got);
        EXPECT_EQ(XLATEOBJ_iXlate(xo, c.pixel), got);
        zplat::GdiDeleteXlate(xo);
    }
    EngDeletePalette(p8);
    EngDeletePalette(p555);
    EngDeletePalette(pRgb);
}

TEST(GdiXlate, ColourOntoMonoTakesTheNearestOfBlackAndWhite) {
    Bmp src(4, 1, BMF_24BPP), dst(4, 1, BMF_1BPP);
    src.Set(0, 0, 0x000000);
    src.Set(1, 0, 0x202020);
    src.Set(2, 0, 0xE0E0E0);
    src.Set(3, 0, 0xFFFFFF);
    RECTL trg{0, 0, 4, 1};
    POINTL sp{0, 0};
    ASSERT_TRUE(EngCopyBits(dst.so, src.so, nullptr, nullptr, &trg, &sp));
    EXPECT_EQ(dst.Row(0)[0] >> 4, 0x3);
}

TEST(GdiXlate, TablesAndPalettesReported) {
    const COLORREF colors[2] = {RGB(255, 0, 0), RGB(255, 255, 255)};
    Bmp dst(8, 1, BMF_24BPP);
    XLATEOBJ* xo = zplat::GdiCreateXlateFromColors(colors, 2, dst.so);
    ASSERT_NE(xo, nullptr);
    EXPECT_TRUE(xo->flXlate & XO_TABLE);
    EXPECT_FALSE(xo->flXlate & XO_TRIVIAL);
    ASSERT_EQ(xo->cEntries, 2u);
    EXPECT_EQ(xo->pulXlate[0], 0xFF0000u);  // red as a BGR index
    EXPECT_EQ(xo->pulXlate[1], 0xFFFFFFu);
    ULONG pal[18] = {};
    EXPECT_EQ(XLATEOBJ_cGetPalette(xo, XO_SRCPALETTE, 18, pal), 2u);
    EXPECT_EQ(pal[0], RGB(255, 0, 0));
    EXPECT_EQ(pal[1], RGB(255, 255, 255));
    EXPECT_EQ(XLATEOBJ_cGetPalette(xo, XO_DESTPALETTE, 18, pal), 0u);  // PAL_BGR has no entries
    EXPECT_EQ(XLATEOBJ_cGetPalette(xo, XO_DESTBITFIELDS, 3, pal), 3u);
    EXPECT_EQ(pal[0], 0xFF0000u);
    zplat::GdiDeleteXlate(xo);
    XLATEOBJ* same = zplat::GdiCreateXlate(BMF_1BPP, nullptr, BMF_1BPP, nullptr);
    EXPECT_TRUE(same->flXlate & XO_TRIVIAL);
    EXPECT_EQ(XLATEOBJ_iXlate(same, 1), 1u);
    zplat::GdiDeleteXlate(same);
}

TEST(GdiXlate, MonoSourceWithColoursOntoMonoInverts) {
    // A mono bitmap drawn with white text on black: 0 -> white, 1 -> black.
    Bmp src(70, 1, BMF_1BPP), dst(70, 1, BMF_1BPP);
    for (LONG x = 0; x < 70; ++x) src.Set(x, 0, x % 3 == 0);
    const COLORREF colors[2] = {RGB(255, 255, 255), RGB(0, 0, 0)};
    XLATEOBJ* xo = zplat::GdiCreateXlateFromColors(colors, 2, dst.so);
    RECTL trg{0, 0, 70, 1};
    POINTL sp{0, 0};
    ASSERT_TRUE(EngCopyBits(dst.so, src.so, nullptr, xo, &trg, &sp));
    for (LONG x = 0; x < 70; ++x) ASSERT_EQ(dst.Get(x, 0), x % 3 == 0 ? 0u : 1u) << x;
    zplat::GdiDeleteXlate(xo);
}

// --- brushes -----------------------------------------------------------------------

int g_realizeCalls = 0;
BOOL g_realizeResult = TRUE;
XLATEOBJ* g_realizeXlate = nullptr;
ULONG g_realizeHatch = 0;
LONG g_realizePatternCx = 0;
BOOL FakeRealize(BRUSHOBJ* pbo, SURFOBJ* target, SURFOBJ* pattern, SURFOBJ* mask, XLATEOBJ* pxlo, ULONG iHatch) {
    ++g_realizeCalls;
    g_realizeXlate = pxlo;
    g_realizeHatch = iHatch;
    g_realizePatternCx = pattern ? pattern->sizlBitmap.cx : -1;
    if (!g_realizeResult || !target || mask) return FALSE;
    auto* mem = static_cast<ULONG*>(BRUSHOBJ_pvAllocRbrush(pbo, 64));
    if (!mem) return FALSE;
    mem[0] = 0xB00B;
    return TRUE;
}

struct DeviceFixture : ::testing::Test {
    HDEV hdev = nullptr;
    void SetUp() override {
        g_realizeCalls = 0;
        g_realizeResult = TRUE;
        hdev = zplat::GdiCreateDevice();
        ASSERT_NE(hdev, nullptr);
        zplat::GdiSetDevicePdev(hdev, reinterpret_cast<DHPDEV>(0x5000));
        zplat::GdiSetDeviceRealizeBrush(hdev, FakeRealize);
    }
    void TearDown() override { zplat::GdiDeleteDevice(hdev); }
};

TEST_F(DeviceFixture, RealizeBrushOnFirstUseOnly) {
    Bmp dst(16, 16, BMF_1BPP);
    ASSERT_TRUE(EngAssociateSurface(dst.h, hdev, 0));
    BRUSHOBJ* hatch = zplat::GdiCreateHatchBrush(HS_CROSS, RGB(0, 0, 0), RGB(255, 255, 255), dst.so);
    ASSERT_NE(hatch, nullptr);
    EXPECT_EQ(hatch->pvRbrush, nullptr);
    void* rb = BRUSHOBJ_pvGetRbrush(hatch);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(static_cast<ULONG*>(rb)[0], 0xB00Bu);
    EXPECT_EQ(hatch->pvRbrush, rb);
    EXPECT_EQ(g_realizeHatch, static_cast<ULONG>(HS_CROSS));
    EXPECT_EQ(g_realizePatternCx, 8);
    ASSERT_NE(g_realizeXlate, nullptr);
    ULONG pal[2];
    ASSERT_EQ(XLATEOBJ_cGetPalette(g_realizeXlate, XO_SRCPALETTE, 2, pal), 2u);
    EXPECT_EQ(pal[0], RGB(0, 0, 0));
    EXPECT_EQ(pal[1], RGB(255, 255, 255));
    EXPECT_EQ(BRUSHOBJ_pvGetRbrush(hatch), rb);
    EXPECT_EQ(g_realizeCalls, 1);
    EXPECT_EQ(zplat::GdiGetRealizeCount(hatch), 1u);
    zplat::GdiDeleteBrush(hatch);

    // A driver that declines is asked once; the engine then draws the brush.
    g_realizeResult = FALSE;
    BRUSHOBJ* declined = zplat::GdiCreateHatchBrush(HS_HORIZONTAL, RGB(0, 0, 0), RGB(255, 255, 255), dst.so);
    EXPECT_EQ(BRUSHOBJ_pvGetRbrush(declined), nullptr);
    EXPECT_EQ(BRUSHOBJ_pvGetRbrush(declined), nullptr);
    EXPECT_EQ(zplat::GdiGetRealizeCount(declined), 1u);
    RECTL all{0, 0, 16, 16};
    POINTL org{0, 0};
    ASSERT_TRUE(EngBitBlt(dst.so, nullptr, nullptr, nullptr, nullptr, &all, nullptr, nullptr, declined, &org, 0xF0F0));
    for (LONG y = 0; y < 16; ++y)
        for (LONG x = 0; x < 16; ++x) ASSERT_EQ(dst.Get(x, y), y % 8 == 4 ? 0u : 1u) << x << "," << y;
    zplat::GdiDeleteBrush(declined);

    // Solid brushes have no realization.
    BRUSHOBJ* solid = zplat::GdiCreateSolidBrush(RGB(0, 0, 0), dst.so);
    EXPECT_EQ(BRUSHOBJ_pvGetRbrush(solid), nullptr);
    EXPECT_EQ(BRUSHOBJ_ulGetBrushColor(solid), RGB(0, 0, 0));
    zplat::GdiDeleteBrush(solid);
}

TEST_F(DeviceFixture, SurfacesCarryTheDevicePdev) {
    Bmp band(8, 8, BMF_1BPP);
    EXPECT_EQ(band.so->dhpdev, nullptr);
    ASSERT_TRUE(EngAssociateSurface(band.h, hdev, 0));
    EXPECT_EQ(band.so->dhpdev, reinterpret_cast<DHPDEV>(0x5000));
    EXPECT_EQ(band.so->hdev, hdev);
    zplat::GdiSetDevicePdev(hdev, reinterpret_cast<DHPDEV>(0x6000));
    EXPECT_EQ(band.so->dhpdev, reinterpret_cast<DHPDEV>(0x6000));
    EXPECT_FALSE(EngAssociateSurface(band.h, reinterpret_cast<HDEV>(0x1234), 0));
}

TEST(GdiBrush, PatternBrushWithOriginTiles) {
    // A 3 x 2 pattern: the pixel at (x, y) is pattern ((x - ox) mod 3, (y - oy) mod 2).
    Bmp pat(3, 2, BMF_1BPP), dst(70, 6, BMF_1BPP);
    const int bits[2][3] = {{1, 0, 0}, {0, 1, 1}};
    for (LONG y = 0; y < 2; ++y)
        for (LONG x = 0; x < 3; ++x) pat.Set(x, y, bits[y][x]);
    BRUSHOBJ* brush = zplat::GdiCreatePatternBrush(pat.so, nullptr, dst.so);
    for (POINTL org : {POINTL{0, 0}, POINTL{1, 0}, POINTL{-5, 3}, POINTL{100, -7}}) {
        RECTL trg{2, 0, 67, 6};
        ASSERT_TRUE(EngBitBlt(dst.so, nullptr, nullptr, nullptr, nullptr, &trg, nullptr, nullptr, brush, &org, 0xF0F0));
        for (LONG y = 0; y < 6; ++y)
            for (LONG x = 2; x < 67; ++x)
                ASSERT_EQ(dst.Get(x, y), static_cast<ULONG>(bits[Mod(y - org.y, 2)][Mod(x - org.x, 3)]))
                    << org.x << "," << org.y << " at " << x << "," << y;
    }
    zplat::GdiDeleteBrush(brush);
}

TEST(GdiBrush, HalftonedSolidColoursOnMono) {
    Bmp dst(64, 64, BMF_1BPP);
    // Black and white stay solid; a grey is a pattern that reports its colour.
    BRUSHOBJ* black = zplat::GdiCreateHalftoneBrush(RGB(0, 0, 0), dst.so);
    BRUSHOBJ* white = zplat::GdiCreateHalftoneBrush(RGB(255, 255, 255), dst.so);
    BRUSHOBJ* grey = zplat::GdiCreateHalftoneBrush(RGB(128, 128, 128), dst.so);
    EXPECT_EQ(black->iSolidColor, 0u);
    EXPECT_EQ(white->iSolidColor, 1u);
    EXPECT_EQ(grey->iSolidColor, 0xFFFFFFFFu);
    EXPECT_EQ(BRUSHOBJ_ulGetBrushColor(grey), RGB(128, 128, 128));
    RECTL all{0, 0, 64, 64};
    ASSERT_TRUE(EngBitBlt(dst.so, nullptr, nullptr, nullptr, nullptr, &all, nullptr, nullptr, grey, nullptr, 0xF0F0));
    int whites = 0;
    for (LONG y = 0; y < 64; ++y)
        for (LONG x = 0; x < 64; ++x) whites += dst.Get(x, y);
    EXPECT_NEAR(whites / 4096.0, 0.5, 0.03);
    // On a colour surface the same call gives a solid brush.
    Bmp colour(4, 4, BMF_24BPP);
    BRUSHOBJ* onColour = zplat::GdiCreateHalftoneBrush(RGB(128, 128, 128), colour.so);
    EXPECT_EQ(onColour->iSolidColor, 0x808080u);
    for (BRUSHOBJ* b : {black, white, grey, onColour}) zplat::GdiDeleteBrush(b);
}

TEST(GdiPaint, MixesAsRasterOperations) {
    // Each binary mix R2 1..16 on pattern P and destination D.
    Bmp dst(16, 1, BMF_1BPP);
    for (ULONG r2 = R2_BLACK; r2 <= R2_WHITE; ++r2) {
        for (ULONG p = 0; p < 2; ++p) {
            BRUSHOBJ* b = zplat::GdiCreateSolidBrush(p ? RGB(255, 255, 255) : RGB(0, 0, 0), dst.so);
            for (ULONG d = 0; d < 2; ++d) {
                for (LONG x = 0; x < 16; ++x) dst.Set(x, 0, d);
                CLIPOBJ* c = zplat::GdiCreateRectClip(RECTL{3, 0, 12, 1});
                ASSERT_TRUE(EngPaint(dst.so, c, b, nullptr, r2 | (r2 << 8)));
                const ULONG want = ((r2 - 1) >> ((p << 1) | d)) & 1;
                EXPECT_EQ(dst.Get(5, 0), want) << "R2 " << r2 << " P " << p << " D " << d;
                EXPECT_EQ(dst.Get(2, 0), d);
                EXPECT_EQ(dst.Get(12, 0), d);
                zplat::GdiDeleteClip(c);
            }
            zplat::GdiDeleteBrush(b);
        }
    }
    EXPECT_FALSE(EngPaint(dst.so, nullptr, nullptr, nullptr, 0));
}

}  // namespace
