// Glyph text: string and font objects with their glyph bitmaps and
// enumeration, and EngTextOut on 1-bit and 24-bit surfaces (placement,
// opaque rectangle, extra rectangles, clipping, mixes).
#include "win32/winddi.h"
#include "zplat/gdi.h"
#include "zplat/gdi_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace zplat;

constexpr MIX kCopy = R2_COPYPEN | (R2_COPYPEN << 8);
constexpr MIX kXor = R2_XORPEN | (R2_XORPEN << 8);

class Canvas {
public:
    Canvas(LONG cx, LONG cy, ULONG format = BMF_1BPP) : cx_(cx), cy_(cy), format_(format) {
        hbm_ = EngCreateBitmap(SIZEL{cx, cy}, 0, format, BMF_TOPDOWN, nullptr);
        EXPECT_NE(hbm_, nullptr);
        pso_ = EngLockSurface(reinterpret_cast<HSURF>(hbm_));
        EXPECT_NE(pso_, nullptr);
        Fill(0xFF);
    }
    ~Canvas() {
        EngUnlockSurface(pso_);
        EngDeleteSurface(reinterpret_cast<HSURF>(hbm_));
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
    SURFOBJ* so() const { return pso_; }
    void Fill(BYTE v) {
        for (LONG y = 0; y < cy_; ++y) std::memset(Row(y), v, RowBytes());
    }
    // 1-bit: the pixel's index (0 black, 1 white); 24-bit: 0x00RRGGBB.
    ULONG At(LONG x, LONG y) const {
        if (format_ == BMF_1BPP) return (Row(y)[x / 8] >> (7 - x % 8)) & 1;
        const BYTE* p = Row(y) + x * 3;
        return p[0] | (ULONG(p[1]) << 8) | (ULONG(p[2]) << 16);
    }
    std::set<std::pair<LONG, LONG>> Where(ULONG value) const {
        std::set<std::pair<LONG, LONG>> s;
        for (LONG y = 0; y < cy_; ++y)
            for (LONG x = 0; x < cx_; ++x)
                if (At(x, y) == value) s.insert({x, y});
        return s;
    }
    std::vector<BYTE> Bytes() const {
        std::vector<BYTE> v;
        for (LONG y = 0; y < cy_; ++y) v.insert(v.end(), Row(y), Row(y) + RowBytes());
        return v;
    }

private:
    size_t RowBytes() const { return format_ == BMF_1BPP ? (size_t(cx_) + 7) / 8 : size_t(cx_) * 3; }
    BYTE* Row(LONG y) const { return static_cast<BYTE*>(pso_->pvScan0) + ptrdiff_t(y) * pso_->lDelta; }
    LONG cx_, cy_;
    ULONG format_;
    HBITMAP hbm_ = nullptr;
    SURFOBJ* pso_ = nullptr;
};

struct Brush {
    Brush(COLORREF c, SURFOBJ* pso) : pbo(GdiCreateSolidBrush(c, pso)) {}
    ~Brush() { GdiDeleteBrush(pbo); }
    BRUSHOBJ* pbo;
};

// A glyph from rows of '#' (ink) and '.'.
GdiGlyph MakeGlyph(HGLYPH hg, POINTL origin, POINTL offset, const std::vector<std::string>& rows) {
    GdiGlyph g;
    g.hg = hg;
    g.ptl = origin;
    g.ptlOrigin = offset;
    g.sizl = SIZEL{rows.empty() ? 0 : LONG(rows[0].size()), LONG(rows.size())};
    const size_t rb = (size_t(g.sizl.cx) + 7) / 8;
    g.bits.assign(rb * rows.size(), 0);
    for (size_t y = 0; y < rows.size(); ++y)
        for (size_t x = 0; x < rows[y].size(); ++x)
            if (rows[y][x] == '#') g.bits[y * rb + x / 8] |= BYTE(0x80 >> (x % 8));
    return g;
}

// The surface pixels a glyph's ink lands on.
std::set<std::pair<LONG, LONG>> InkOf(const GdiGlyph& g, const std::vector<std::string>& rows) {
    std::set<std::pair<LONG, LONG>> s;
    for (size_t y = 0; y < rows.size(); ++y)
        for (size_t x = 0; x < rows[y].size(); ++x)
            if (rows[y][x] == '#')
                s.insert({g.ptl.x + g.ptlOrigin.x + LONG(x), g.ptl.y + g.ptlOrigin.y + LONG(y)});
    return s;
}

// Eleven pixels wide: rows take two bytes, the second partly used.
const std::vector<std::string> kA = {
    "....###....",
    "...#...#...",
    "..#.....#..",
    "..#######..",
    ".#.......#.",
    "#.........#",
};
const std::vector<std::string> kDot = {"##", "##"};

TEST(GdiString, GlyphBitsLayoutEnumerationAndFontLookup) {
    FONTOBJ* pfo = GdiCreateFont();
    std::vector<GdiGlyph> glyphs;
    for (int i = 0; i < 5; ++i) glyphs.push_back(MakeGlyph(100 + i, POINTL{10 + 14 * i, 20}, POINTL{0, -6}, kA));
    STROBJ* pstro = GdiCreateString(pfo, glyphs, u"AAAAA", 2);
    ASSERT_NE(pstro, nullptr);
    EXPECT_EQ(pstro->cGlyphs, 5u);
    EXPECT_EQ(pstro->pgp, nullptr);  // enumerated in batches
    EXPECT_EQ(std::u16string(pstro->pwszOrg, 5), u"AAAAA");
    EXPECT_EQ(pstro->rclBkGround.left, 10);
    EXPECT_EQ(pstro->rclBkGround.top, 14);
    EXPECT_EQ(pstro->rclBkGround.right, 10 + 14 * 4 + 11);
    EXPECT_EQ(pstro->rclBkGround.bottom, 20);

    STROBJ_vEnumStart(pstro);
    std::vector<ULONG> counts;
    std::vector<HGLYPH> handles;
    ULONG c = 0;
    GLYPHPOS* gp = nullptr;
    BOOL more;
    do {
        more = STROBJ_bEnum(pstro, &c, &gp);
        counts.push_back(c);
        for (ULONG i = 0; i < c; ++i) handles.push_back(gp[i].hg);
    } while (more);
    EXPECT_EQ(counts, (std::vector<ULONG>{2, 2, 1}));
    EXPECT_EQ(handles, (std::vector<HGLYPH>{100, 101, 102, 103, 104}));

    // The bitmap: rows of whole bytes, most significant bit leftmost.
    STROBJ_vEnumStart(pstro);
    STROBJ_bEnum(pstro, &c, &gp);
    const GLYPHBITS* gb = gp[0].pgdf->pgb;
    EXPECT_EQ(gb->sizlBitmap.cx, 11);
    EXPECT_EQ(gb->sizlBitmap.cy, 6);
    EXPECT_EQ(gb->ptlOrigin.y, -6);
    const BYTE* bits = reinterpret_cast<const BYTE*>(gb) + offsetof(GLYPHBITS, aj);
    EXPECT_EQ(bits[0], 0x0E);  // "....###."
    EXPECT_EQ(bits[1], 0x00);
    EXPECT_EQ(bits[10], 0x80);  // "#......." of row 5
    EXPECT_EQ(bits[11], 0x20);  // "..#" of row 5

    // The font hands out the same glyph by handle.
    HGLYPH hg = 102;
    PVOID pv = nullptr;
    EXPECT_EQ(FONTOBJ_cGetGlyphs(pfo, FO_GLYPHBITS, 1, &hg, &pv), 1u);
    ASSERT_NE(pv, nullptr);
    const GLYPHDATA* gd = static_cast<const GLYPHDATA*>(pv);
    EXPECT_EQ(gd->hg, 102u);
    EXPECT_EQ(gd->rclInk.bottom, 0);
    EXPECT_EQ(gd->gdf.pgb->sizlBitmap.cx, 11);
    EXPECT_EQ(pfo->cxMax, 11u);
    hg = 999;
    EXPECT_EQ(FONTOBJ_cGetGlyphs(pfo, FO_GLYPHBITS, 1, &hg, &pv), 0u);

    // Once exhausted, the enumeration reports nothing until restarted.
    while (STROBJ_bEnum(pstro, &c, &gp)) {
    }
    EXPECT_FALSE(STROBJ_bEnum(pstro, &c, &gp));
    EXPECT_EQ(c, 0u);
    GdiDeleteString(pstro);
    GdiDeleteFont(pfo);
}

TEST(GdiString, ShortBitsAreRefused) {
    GdiGlyph g = MakeGlyph(1, POINTL{0, 0}, POINTL{0, 0}, kA);
    g.bits.resize(g.bits.size() - 1);
    EXPECT_EQ(GdiCreateString(nullptr, {g}), nullptr);
    STROBJ* whole = GdiCreateString(nullptr, {MakeGlyph(1, POINTL{0, 0}, POINTL{0, 0}, kA)});
    ASSERT_NE(whole, nullptr);
    EXPECT_NE(whole->pgp, nullptr);  // batch 0: all glyphs in the array
    GdiDeleteString(whole);
}

TEST(GdiTextOut, GlyphLandsAtItsOriginOnBothFormats) {
    const GdiGlyph a = MakeGlyph(1, POINTL{20, 30}, POINTL{-3, -6}, kA);
    const GdiGlyph dot = MakeGlyph(2, POINTL{40, 30}, POINTL{0, -2}, kDot);
    STROBJ* pstro = GdiCreateString(nullptr, {a, dot});
    auto want = InkOf(a, kA);
    const auto d = InkOf(dot, kDot);
    want.insert(d.begin(), d.end());
    {
        Canvas c(64, 40);
        Brush black(RGB(0, 0, 0), c.so());
        ASSERT_TRUE(EngTextOut(c.so(), pstro, nullptr, nullptr, nullptr, nullptr, black.pbo, nullptr, nullptr, kCopy));
        EXPECT_EQ(c.Where(0), want);
    }
    {
        Canvas c(64, 40, BMF_24BPP);
        Brush blue(RGB(0, 0, 255), c.so());
        ASSERT_TRUE(EngTextOut(c.so(), pstro, nullptr, nullptr, nullptr, nullptr, blue.pbo, nullptr, nullptr, kCopy));
        EXPECT_EQ(c.Where(0x0000FF), want);
        EXPECT_EQ(c.Where(0xFFFFFF).size(), 64u * 40u - want.size());
    }
    GdiDeleteString(pstro);
}

TEST(GdiTextOut, OpaqueRectangleUnderTheGlyphs) {
    const GdiGlyph a = MakeGlyph(1, POINTL{12, 20}, POINTL{0, -6}, kA);
    STROBJ* pstro = GdiCreateString(nullptr, {a});
    for (ULONG format : {ULONG(BMF_1BPP), ULONG(BMF_24BPP)}) {
        Canvas c(48, 32, format);
        c.Fill(0x00);  // black page
        Brush white(RGB(255, 255, 255), c.so()), black(RGB(0, 0, 0), c.so());
        RECTL opaque{8, 10, 30, 24};
        ASSERT_TRUE(
            EngTextOut(c.so(), pstro, nullptr, nullptr, nullptr, &opaque, black.pbo, white.pbo, nullptr, kCopy));
        const ULONG whiteValue = format == BMF_1BPP ? 1 : 0xFFFFFF;
        const auto ink = InkOf(a, kA);
        for (LONG y = 0; y < 32; ++y)
            for (LONG x = 0; x < 48; ++x) {
                const bool inRect = x >= 8 && x < 30 && y >= 10 && y < 24;
                const bool white = inRect && !ink.count({x, y});
                ASSERT_EQ(c.At(x, y) == whiteValue, white) << format << " " << x << "," << y;
            }
    }
    // An opaque rectangle without an opaque brush is an error.
    Canvas c(48, 32);
    Brush black(RGB(0, 0, 0), c.so());
    RECTL opaque{8, 10, 30, 24};
    EXPECT_FALSE(EngTextOut(c.so(), pstro, nullptr, nullptr, nullptr, &opaque, black.pbo, nullptr, nullptr, kCopy));
    GdiDeleteString(pstro);
}

TEST(GdiTextOut, ExtraRectanglesAreForeground) {
    const GdiGlyph a = MakeGlyph(1, POINTL{5, 10}, POINTL{0, -6}, kA);
    STROBJ* pstro = GdiCreateString(nullptr, {a});
    Canvas c(32, 20);
    Brush black(RGB(0, 0, 0), c.so());
    RECTL extra[] = {{5, 12, 16, 13}, {16, 8, 5, 7}, {0, 0, 0, 0}, {0, 0, 32, 20}};  // second unordered
    ASSERT_TRUE(EngTextOut(c.so(), pstro, nullptr, nullptr, extra, nullptr, black.pbo, nullptr, nullptr, kCopy));
    auto want = InkOf(a, kA);
    for (LONG x = 5; x < 16; ++x) {
        want.insert({x, 12});
        want.insert({x, 7});
    }
    EXPECT_EQ(c.Where(0), want);  // the rectangle after the terminator is not drawn
    GdiDeleteString(pstro);
}

TEST(GdiTextOut, ClippedByRectangleAndRegion) {
    const GdiGlyph a = MakeGlyph(1, POINTL{10, 16}, POINTL{0, -6}, kA);
    const GdiGlyph b = MakeGlyph(2, POINTL{24, 16}, POINTL{0, -6}, kA);
    STROBJ* pstro = GdiCreateString(nullptr, {a, b});
    auto all = InkOf(a, kA);
    const auto ib = InkOf(b, kA);
    all.insert(ib.begin(), ib.end());
    {
        Canvas c(48, 24);
        Brush black(RGB(0, 0, 0), c.so());
        CLIPOBJ* clip = GdiCreateRectClip(RECTL{0, 0, 15, 24});  // cuts the first glyph in half
        RECTL opaque{0, 0, 48, 24};
        Brush white(RGB(255, 255, 255), c.so());
        c.Fill(0x00);
        ASSERT_TRUE(EngTextOut(c.so(), pstro, nullptr, clip, nullptr, &opaque, black.pbo, white.pbo, nullptr, kCopy));
        for (LONG y = 0; y < 24; ++y)
            for (LONG x = 0; x < 48; ++x) {
                const bool inClip = x < 15;
                const ULONG want = inClip ? (all.count({x, y}) ? 0u : 1u) : 0u;  // outside: untouched black
                ASSERT_EQ(c.At(x, y), want) << x << "," << y;
            }
        GdiDeleteClip(clip);
    }
    {
        Canvas c(48, 24);
        Brush black(RGB(0, 0, 0), c.so());
        const RECTL parts[] = {{0, 10, 48, 12}, {30, 0, 34, 24}};
        CLIPOBJ* clip = GdiCreateRegionClip(parts, 2);
        ASSERT_TRUE(EngTextOut(c.so(), pstro, nullptr, clip, nullptr, nullptr, black.pbo, nullptr, nullptr, kCopy));
        std::set<std::pair<LONG, LONG>> want;
        for (const auto& p : all)
            if ((p.second >= 10 && p.second < 12) || (p.first >= 30 && p.first < 34)) want.insert(p);
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(c.Where(0), want);
        GdiDeleteClip(clip);
    }
    GdiDeleteString(pstro);
}

TEST(GdiTextOut, OverlappingGlyphsAndXorTwice) {
    // Two glyphs that overlap draw their union: with XOR the shared pixels
    // are inverted once, not twice.
    const GdiGlyph a = MakeGlyph(1, POINTL{4, 10}, POINTL{0, -6}, kA);
    const GdiGlyph b = MakeGlyph(2, POINTL{8, 10}, POINTL{0, -6}, kA);
    STROBJ* pstro = GdiCreateString(nullptr, {a, b}, u"", 1);
    Canvas c(32, 16);
    Brush white(RGB(255, 255, 255), c.so());  // XOR with index 1 inverts
    ASSERT_TRUE(EngTextOut(c.so(), pstro, nullptr, nullptr, nullptr, nullptr, white.pbo, nullptr, nullptr, kXor));
    auto want = InkOf(a, kA);
    const auto ib = InkOf(b, kA);
    want.insert(ib.begin(), ib.end());
    EXPECT_EQ(c.Where(0), want);
    ASSERT_TRUE(EngTextOut(c.so(), pstro, nullptr, nullptr, nullptr, nullptr, white.pbo, nullptr, nullptr, kXor));
    EXPECT_TRUE(c.Where(0).empty());
    GdiDeleteString(pstro);
}

TEST(GdiTextOut, HalftonedForegroundFollowsTheBrushOrigin) {
    // A solid 16 x 16 block in mid grey: the dither shows inside the glyph
    // only, and moves with the brush origin.
    const std::vector<std::string> block(16, std::string(16, '#'));
    STROBJ* pstro = GdiCreateString(nullptr, {MakeGlyph(1, POINTL{8, 24}, POINTL{0, -16}, block)});
    auto draw = [&](POINTL org) {
        auto c = std::make_unique<Canvas>(32, 32);
        BRUSHOBJ* grey = GdiCreateHalftoneBrush(RGB(128, 128, 128), c->so());
        EXPECT_TRUE(EngTextOut(c->so(), pstro, nullptr, nullptr, nullptr, nullptr, grey, nullptr, &org, kCopy));
        GdiDeleteBrush(grey);
        return c;
    };
    const auto a = draw(POINTL{0, 0});
    const auto b = draw(POINTL{1, 0});
    const auto black = a->Where(0);
    EXPECT_GT(black.size(), 256u / 5);
    EXPECT_LT(black.size(), 256u * 4 / 5);
    for (const auto& p : black) {
        EXPECT_GE(p.first, 8);
        EXPECT_LT(p.first, 24);
        EXPECT_GE(p.second, 8);
        EXPECT_LT(p.second, 24);
    }
    EXPECT_NE(a->Bytes(), b->Bytes());
    GdiDeleteString(pstro);
}

TEST(GdiTextOut, GlyphsPartlyOffTheSurfaceAndBadArguments) {
    const GdiGlyph a = MakeGlyph(1, POINTL{-5, 3}, POINTL{0, -6}, kA);  // left and top edges
    const GdiGlyph b = MakeGlyph(2, POINTL{26, 18}, POINTL{0, -6}, kA);  // right and bottom edges
    const GdiGlyph space = MakeGlyph(3, POINTL{12, 8}, POINTL{0, 0}, {});  // no bitmap at all
    STROBJ* pstro = GdiCreateString(nullptr, {a, space, b});
    Canvas c(32, 16);
    Brush black(RGB(0, 0, 0), c.so());
    ASSERT_TRUE(EngTextOut(c.so(), pstro, nullptr, nullptr, nullptr, nullptr, black.pbo, nullptr, nullptr, kCopy));
    std::set<std::pair<LONG, LONG>> want;
    auto all = InkOf(a, kA);
    const auto ib = InkOf(b, kA);
    all.insert(ib.begin(), ib.end());
    for (const auto& p : all)
        if (p.first >= 0 && p.first < 32 && p.second >= 0 && p.second < 16) want.insert(p);
    EXPECT_EQ(c.Where(0), want);
    EXPECT_FALSE(EngTextOut(c.so(), nullptr, nullptr, nullptr, nullptr, nullptr, black.pbo, nullptr, nullptr, kCopy));
    EXPECT_FALSE(EngTextOut(c.so(), pstro, nullptr, nullptr, nullptr, nullptr, black.pbo, nullptr, nullptr, 0));
    GdiDeleteString(pstro);
}

}  // namespace
