// User-mode GDI text, drawn into memory bitmaps and read back: extents and
// metrics, where the ink lands for escapements of 0, 45 and 90 degrees at
// two sizes, alignment, clipping, opaque backgrounds, DrawTextW and the
// font enumeration.
#include "win32/windows.h"
#include "win32/wingdi.h"
#include "zplat/textengine.h"
#include "zplat/ugdi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

namespace {

// A DIB section of the given depth (1: 0 black, 1 white) selected into a
// memory context, cleared white.
struct Surface {
    HDC dc = nullptr;
    HBITMAP bm = nullptr;
    HGDIOBJ old = nullptr;
    BYTE* bits = nullptr;
    int w = 0, h = 0, bpp = 1, stride = 0;
    Surface(int width, int height, int depth = 1) : w(width), h(height), bpp(depth) {
        struct {
            BITMAPINFOHEADER h;
            RGBQUAD colors[2];
        } info{};
        info.h.biSize = sizeof info.h;
        info.h.biWidth = width;
        info.h.biHeight = -height;  // top-down
        info.h.biPlanes = 1;
        info.h.biBitCount = static_cast<WORD>(depth);
        info.colors[1] = RGBQUAD{255, 255, 255, 0};
        dc = CreateCompatibleDC(nullptr);
        void* p = nullptr;
        bm = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &p, nullptr, 0);
        bits = static_cast<BYTE*>(p);
        stride = (width * depth + 31) / 32 * 4;
        old = SelectObject(dc, bm);
        PatBlt(dc, 0, 0, width, height, WHITENESS);
    }
    ~Surface() {
        SelectObject(dc, old);
        DeleteObject(bm);
        DeleteDC(dc);
    }
    COLORREF At(int x, int y) const {
        const BYTE* row = bits + static_cast<size_t>(y) * stride;
        if (bpp == 1) return (row[x >> 3] & (0x80u >> (x & 7))) ? RGB(255, 255, 255) : RGB(0, 0, 0);
        const BYTE* p = row + static_cast<size_t>(x) * (bpp / 8);
        return RGB(p[2], p[1], p[0]);
    }
    bool Ink(int x, int y) const { return At(x, y) != RGB(255, 255, 255); }
};

struct InkBox {
    long count = 0;
    int l = INT_MAX, t = INT_MAX, r = -1, b = -1;  // inclusive
    double cx = 0, cy = 0;
};
InkBox InkOf(const Surface& s) {
    InkBox k;
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x)
            if (s.Ink(x, y)) {
                ++k.count;
                k.l = std::min(k.l, x);
                k.r = std::max(k.r, x);
                k.t = std::min(k.t, y);
                k.b = std::max(k.b, y);
                k.cx += x;
                k.cy += y;
            }
    if (k.count) {
        k.cx /= k.count;
        k.cy /= k.count;
    }
    return k;
}

HFONT MakeFont(LONG height, LONG escapement, LONG weight = FW_NORMAL, const char16_t* face = u"Arial") {
    LOGFONTW lf{};
    lf.lfHeight = height;
    lf.lfEscapement = escapement;
    lf.lfOrientation = escapement;
    lf.lfWeight = weight;
    for (int i = 0; face[i]; ++i) lf.lfFaceName[i] = face[i];
    return CreateFontIndirectW(&lf);
}

// Draws text with its reference point at (x, y), alignment align.
InkBox DrawAt(Surface& s, HFONT font, int x, int y, const std::u16string& text, UINT align = TA_LEFT | TA_TOP,
              SIZE* extent = nullptr) {
    HGDIOBJ old = SelectObject(s.dc, font);
    SetBkMode(s.dc, TRANSPARENT);
    SetTextAlign(s.dc, align);
    EXPECT_TRUE(ExtTextOutW(s.dc, x, y, 0, nullptr, text.data(), static_cast<UINT>(text.size()), nullptr));
    if (extent) {
        EXPECT_TRUE(GetTextExtentPoint32W(s.dc, text.data(), static_cast<int>(text.size()), extent));
    }
    SelectObject(s.dc, old);
    return InkOf(s);
}

TEST(UgdiText, ExtentsAndInkFollowSizeAndEscapement) {
    const std::u16string text = u"HHHH";
    const int x0 = 400, y0 = 400;
    for (LONG height : {40L, 80L}) {
        SCOPED_TRACE(height);
        // Escapement 0: the cell height is the asked height; the ink of "H"
        // stands on the baseline, ascent pixels below the reference.
        HFONT f0 = MakeFont(height, 0);
        Surface s0(800, 800);
        SIZE e0{};
        const InkBox k0 = DrawAt(s0, f0, x0, y0, text, TA_LEFT | TA_TOP, &e0);
        HGDIOBJ old = SelectObject(s0.dc, f0);
        TEXTMETRICW tm{};
        ASSERT_TRUE(GetTextMetricsW(s0.dc, &tm));
        SelectObject(s0.dc, old);
        EXPECT_EQ(e0.cy, height);
        EXPECT_EQ(tm.tmHeight, height);
        EXPECT_EQ(tm.tmAscent + tm.tmDescent, height);
        ASSERT_GT(k0.count, 0);
        EXPECT_NEAR(k0.b, y0 + tm.tmAscent - 1, 1);             // the baseline
        EXPECT_GT(k0.t, y0 + tm.tmInternalLeading - 2);         // below the top of the em
        EXPECT_NEAR(k0.b - k0.t + 1, 0.72 * tm.tmAscent, 0.12 * tm.tmAscent);  // cap height
        EXPECT_GE(k0.l, x0);
        EXPECT_LT(k0.l, x0 + height / 5);
        EXPECT_LE(k0.r, x0 + e0.cx);
        EXPECT_GT(k0.r, x0 + e0.cx - height / 5);

        // Rotation about the reference point: the ink centroid at 45 and 90
        // degrees is the one at 0 turned counter-clockwise (y points down).
        for (LONG esc : {450L, 900L}) {
            SCOPED_TRACE(esc);
            HFONT f = MakeFont(height, esc);
            Surface s(800, 800);
            SIZE e{};
            const InkBox k = DrawAt(s, f, x0, y0, text, TA_LEFT | TA_TOP, &e);
            DeleteObject(f);
            EXPECT_EQ(e.cx, e0.cx);  // extents are along the line
            EXPECT_EQ(e.cy, e0.cy);
            const double a = esc * M_PI / 1800.0;
            const double u = k0.cx - x0, v = k0.cy - y0;
            EXPECT_NEAR(k.cx, x0 + u * std::cos(a) + v * std::sin(a), 1.0);
            EXPECT_NEAR(k.cy, y0 - u * std::sin(a) + v * std::cos(a), 1.0);
            EXPECT_NEAR(static_cast<double>(k.count), static_cast<double>(k0.count), 0.04 * k0.count);
            if (esc == 900) {
                // Upright: the baseline is the column ascent right of the
                // reference, the line runs upwards from it.
                EXPECT_NEAR(k.r, x0 + tm.tmAscent - 1, 1);
                EXPECT_NEAR(k.r - k.l, k0.b - k0.t, 1);
                EXPECT_NEAR(k.b - k.t, k0.r - k0.l, 1);
                EXPECT_LE(k.b, y0);
                EXPECT_GE(k.t, y0 - e0.cx);
            }
        }
        DeleteObject(f0);
    }
    // The larger size doubles the extent of the smaller (whole-pixel
    // advances: within a pixel per glyph).
    Surface s(8, 8);
    HFONT small = MakeFont(40, 0), large = MakeFont(80, 0);
    SIZE es{}, el{};
    SelectObject(s.dc, small);
    GetTextExtentPoint32W(s.dc, text.data(), 4, &es);
    SelectObject(s.dc, large);
    GetTextExtentPoint32W(s.dc, text.data(), 4, &el);
    SelectObject(s.dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(small);
    DeleteObject(large);
    EXPECT_NEAR(el.cx, 2 * es.cx, 4);
}

TEST(UgdiText, AlignmentMovesTheLineByItsExtent) {
    HFONT f = MakeFont(48, 0);
    Surface left(600, 200), right(600, 200), base(600, 200);
    SIZE e{};
    const InkBox kl = DrawAt(left, f, 300, 50, u"Align", TA_LEFT | TA_TOP, &e);
    DrawAt(right, f, 300, 50, u"Align", TA_RIGHT | TA_TOP);
    HGDIOBJ old = SelectObject(base.dc, f);
    TEXTMETRICW tm{};
    GetTextMetricsW(base.dc, &tm);
    SelectObject(base.dc, old);
    DrawAt(base, f, 300, 50 + tm.tmAscent, u"Align", TA_LEFT | TA_BASELINE);
    DeleteObject(f);
    ASSERT_GT(kl.count, 0);
    // Right alignment: the same pixels, extent to the left; the baseline
    // alignment at the baseline's row: the very same pixels.
    long moved = 0, same = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 600; ++x) {
            moved += left.Ink(x, y) != (x - e.cx >= 0 && right.Ink(x - e.cx, y));
            same += left.Ink(x, y) != base.Ink(x, y);
        }
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(same, 0);
}

TEST(UgdiText, ClippingOpaqueBackgroundAndColours) {
    HFONT f = MakeFont(60, 0);
    Surface whole(400, 120, 24), clipped(400, 120, 24);
    SelectObject(whole.dc, f);
    SelectObject(clipped.dc, f);
    for (Surface* s : {&whole, &clipped}) {
        SetTextColor(s->dc, RGB(200, 0, 0));
        SetBkColor(s->dc, RGB(0, 0, 255));
    }
    SetBkMode(whole.dc, TRANSPARENT);
    SetBkMode(clipped.dc, TRANSPARENT);
    ASSERT_TRUE(ExtTextOutW(whole.dc, 10, 10, 0, nullptr, u"Clip me", 7, nullptr));
    const RECT clip{40, 20, 150, 60};
    ASSERT_TRUE(ExtTextOutW(clipped.dc, 10, 10, ETO_CLIPPED, &clip, u"Clip me", 7, nullptr));
    long inside = 0;
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 400; ++x) {
            const bool in = x >= clip.left && x < clip.right && y >= clip.top && y < clip.bottom;
            const COLORREF want = in ? whole.At(x, y) : RGB(255, 255, 255);
            EXPECT_EQ(clipped.At(x, y), want) << x << "," << y;
            if (clipped.At(x, y) != RGB(255, 255, 255)) {
                ++inside;
                ASSERT_EQ(clipped.At(x, y), RGB(200, 0, 0));  // solid text colour, no blending
            }
        }
    EXPECT_GT(inside, 100);

    // Opaque mode: the cell (extent by cell height) in the background colour.
    Surface opaque(400, 120, 24);
    SelectObject(opaque.dc, f);
    SetBkMode(opaque.dc, OPAQUE);
    SetBkColor(opaque.dc, RGB(0, 0, 255));
    SetTextColor(opaque.dc, RGB(0, 0, 0));
    SIZE e{};
    GetTextExtentPoint32W(opaque.dc, u"Cell", 4, &e);
    ASSERT_TRUE(ExtTextOutW(opaque.dc, 20, 30, 0, nullptr, u"Cell", 4, nullptr));
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 400; ++x) {
            const bool cell = x >= 20 && x < 20 + e.cx && y >= 30 && y < 30 + e.cy;
            const COLORREF c = opaque.At(x, y);
            if (cell) {
                EXPECT_TRUE(c == RGB(0, 0, 255) || c == RGB(0, 0, 0)) << x << "," << y;
            } else {
                EXPECT_EQ(c, RGB(255, 255, 255)) << x << "," << y;
            }
        }
    for (Surface* s : {&whole, &clipped, &opaque}) SelectObject(s->dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(f);
}

TEST(UgdiText, DrawTextMeasuresAndPlacesLines) {
    HFONT f = MakeFont(30, 0);
    Surface s(600, 300);
    SelectObject(s.dc, f);
    SIZE one{}, two{};
    GetTextExtentPoint32W(s.dc, u"first line", 10, &one);
    GetTextExtentPoint32W(s.dc, u"second", 6, &two);
    RECT calc{10, 10, 10, 10};
    EXPECT_EQ(DrawTextW(s.dc, u"first line\nsecond", -1, &calc, DT_CALCRECT), 60);
    EXPECT_EQ(calc.right - calc.left, std::max(one.cx, two.cx));
    EXPECT_EQ(calc.bottom - calc.top, 60);
    // Word breaks: a box narrower than the line breaks it at the blank.
    RECT narrow{0, 0, one.cx - 1, 0};
    EXPECT_EQ(DrawTextW(s.dc, u"first line", -1, &narrow, DT_CALCRECT | DT_WORDBREAK), 60);

    // Centred in both directions on one line: the ink's middle at the box's.
    RECT box{100, 50, 500, 250};
    SetBkMode(s.dc, TRANSPARENT);
    EXPECT_EQ(DrawTextW(s.dc, u"HHH", -1, &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE), 30);
    const InkBox k = InkOf(s);
    ASSERT_GT(k.count, 0);
    EXPECT_NEAR((k.l + k.r) / 2.0, 300.0, 3.0);
    EXPECT_NEAR((k.t + k.b) / 2.0, 150.0, 6.0);  // cap height sits above the cell's middle
    SelectObject(s.dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(f);
}

int CollectFamily(const LOGFONTW* lf, const TEXTMETRICW* tm, DWORD type, LPARAM lParam) {
    auto* names = reinterpret_cast<std::vector<std::u16string>*>(lParam);
    names->push_back(lf->lfFaceName);
    EXPECT_EQ(type, static_cast<DWORD>(TRUETYPE_FONTTYPE));
    EXPECT_EQ(tm->tmWeight, lf->lfWeight);
    return 1;
}

TEST(UgdiText, EnumeratesFamiliesAndTheirStyles) {
    Surface s(8, 8);
    LOGFONTW all{};
    all.lfCharSet = DEFAULT_CHARSET;
    std::vector<std::u16string> families;
    EXPECT_EQ(EnumFontFamiliesExW(s.dc, &all, CollectFamily, reinterpret_cast<LPARAM>(&families), 0), 1);
    ASSERT_FALSE(families.empty());
    // One call a family.
    std::vector<std::u16string> sorted = families;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    ASSERT_NE(std::find(families.begin(), families.end(), u"DejaVu Sans"), families.end());
    // A named family: one call a style, all of that family.
    LOGFONTW one{};
    const std::u16string name = u"DejaVu Sans";
    std::copy(name.begin(), name.end(), one.lfFaceName);
    std::vector<std::u16string> styles;
    EnumFontFamiliesExW(s.dc, &one, CollectFamily, reinterpret_cast<LPARAM>(&styles), 0);
    EXPECT_GE(styles.size(), 2u);
    for (const auto& n : styles) EXPECT_EQ(n, name);
    // A stop from the callback ends the enumeration with its value.
    int calls = 0;
    auto stop = [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM p) {
        ++*reinterpret_cast<int*>(p);
        return 0;
    };
    EXPECT_EQ(EnumFontFamiliesExW(s.dc, &all, stop, reinterpret_cast<LPARAM>(&calls), 0), 0);
    EXPECT_EQ(calls, 1);
}

TEST(UgdiText, BoldIsHeavierAndTheFaceIsReported) {
    HFONT regular = MakeFont(50, 0), bold = MakeFont(50, 0, FW_BOLD);
    Surface a(400, 100), b(400, 100);
    const InkBox kr = DrawAt(a, regular, 10, 10, u"Weight");
    const InkBox kb = DrawAt(b, bold, 10, 10, u"Weight");
    EXPECT_GT(kb.count, kr.count * 1.2);
    SelectObject(a.dc, bold);
    TEXTMETRICW tm{};
    ASSERT_TRUE(GetTextMetricsW(a.dc, &tm));
    EXPECT_EQ(tm.tmWeight, FW_BOLD);
    WCHAR face[LF_FACESIZE] = {};
    EXPECT_GT(GetTextFaceW(a.dc, LF_FACESIZE, face), 0);
    EXPECT_FALSE(zplat::GdiFontFile(a.dc).empty());
    SelectObject(a.dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(regular);
    DeleteObject(bold);
}


// Glyph indices of the selected font: a character the face has no glyph
// for is 0xFFFF when asked to mark it, else the face's missing-glyph
// index 0 (both units of a surrogate pair alike).
TEST(UgdiText, GlyphIndicesMarkCharactersTheFaceLacks) {
    struct Case {
        const char16_t* face;
        std::u16string text;
        std::vector<bool> present;  // per UTF-16 unit
    } cases[] = {
        {u"DejaVu Sans", u"Ab", {true, true}},
        {u"DejaVu Sans", u"A\u6a5fb", {true, false, true}},                     // no CJK in DejaVu
        {u"Noto Sans CJK SC", u"\u6a5f\u5bc6", {true, true}},
        {u"DejaVu Sans", u"x\U00013000y", {true, false, false, true}},          // a hieroglyph: a pair, no glyph
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.face, c.face + std::char_traits<char16_t>::length(c.face)));
        Surface s(8, 8);
        LOGFONTW lf{};
        lf.lfHeight = 20;
        for (int i = 0; c.face[i]; ++i) lf.lfFaceName[i] = c.face[i];
        HFONT f = CreateFontIndirectW(&lf);
        ASSERT_NE(f, nullptr);
        HGDIOBJ old = SelectObject(s.dc, f);
        const int n = static_cast<int>(c.text.size());
        std::vector<WORD> marked(static_cast<size_t>(n)), plain(static_cast<size_t>(n));
        ASSERT_EQ(GetGlyphIndicesW(s.dc, c.text.c_str(), n, marked.data(), GGI_MARK_NONEXISTING_GLYPHS),
                  static_cast<DWORD>(n));
        ASSERT_EQ(GetGlyphIndicesW(s.dc, c.text.c_str(), n, plain.data(), 0), static_cast<DWORD>(n));
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(marked[static_cast<size_t>(i)] != 0xFFFF, c.present[static_cast<size_t>(i)]);
            EXPECT_EQ(plain[static_cast<size_t>(i)] != 0, c.present[static_cast<size_t>(i)]);
            if (c.present[static_cast<size_t>(i)]) {
                EXPECT_EQ(marked[static_cast<size_t>(i)], plain[static_cast<size_t>(i)]);
            }
        }
        EXPECT_EQ(GetGlyphIndicesW(s.dc, nullptr, 3, marked.data(), 0), GDI_ERROR);
        SelectObject(s.dc, old);
        DeleteObject(f);
    }
}

// The engine's glyph images: with a kept area, glyphs wholly outside it are
// stepped over (advance kept), those inside are the same images.
TEST(UgdiText, GlyphsOutsideTheKeptAreaAreSteppedOver) {
    zplat::text::FontRequest want;
    want.face = u"DejaVu Sans";
    want.height = -100;
    DWORD err = 0;
    auto font = zplat::text::Realize(want, &err);
    ASSERT_NE(font, nullptr) << err;
    const std::u16string text = u"ABCDEFGH";
    std::vector<zplat::text::GlyphImage> all, kept;
    LONG advanceAll = 0, advanceKept = 0;
    ASSERT_TRUE(zplat::text::Glyphs(*font, text.data(), 8, &all, &advanceAll));
    ASSERT_EQ(all.size(), 8u);
    // Keep only about the third and fourth glyph's room.
    const RECTL keep{all[2].penX + 10, -50, all[3].penX + 10, 0};
    ASSERT_TRUE(zplat::text::Glyphs(*font, text.data(), 8, &kept, &advanceKept, &keep));
    EXPECT_EQ(advanceKept, advanceAll);
    ASSERT_GE(kept.size(), 1u);
    EXPECT_LE(kept.size(), 4u);
    for (const auto& g : kept) {
        const auto same = std::find_if(all.begin(), all.end(), [&](const auto& a) { return a.penX == g.penX; });
        ASSERT_NE(same, all.end());
        EXPECT_EQ(g.rows, same->rows);
        EXPECT_EQ(g.left, same->left);
        EXPECT_EQ(g.top, same->top);
    }
    // A kept area far away: nothing rasterised, the advance stays.
    const RECTL away{1000000, 0, 1000100, 10};
    ASSERT_TRUE(zplat::text::Glyphs(*font, text.data(), 8, &kept, &advanceKept, &away));
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(advanceKept, advanceAll);
}

}  // namespace
