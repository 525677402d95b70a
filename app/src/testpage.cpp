// The built-in test page and the built-in pictures of the drawing script.
//
// The page is laid out on a design grid of 1000 x 1400 units stretched over
// the printable area, so it fills any page; lengths in the grid scale with
// it, font sizes too. It calls every drawing hook, much of it across band
// edges (the frame, the long lines, the stars), with solid, grey, hatch and
// pattern brushes, both fill modes, cosmetic and wide dashed lines, text
// with and without an opaque background, bitmaps of every source format, a
// complex clip region, red objects and white ones over black. The marks of
// TestPageMarks are areas whose result does not depend on halftoning.
#include "internal.h"

#include <cmath>
#include <numbers>

namespace zplat::gdihost {

namespace {

BitmapPtr Checker(LONG size, LONG cell, ULONG format) {
    BitmapPtr b = CreateBitmap(size, size, BMF_1BPP);
    if (!b) return nullptr;
    for (LONG y = 0; y < size; ++y)
        for (LONG x = 0; x < size; ++x)
            if (((x / cell) + (y / cell)) % 2) b->Line(y)[x / 8] = static_cast<BYTE>(b->Line(y)[x / 8] & ~(0x80u >> (x % 8)));
    return format == BMF_1BPP ? b : ConvertBitmap(*b, format);
}

BitmapPtr Gradient(LONG w, LONG h) {
    BitmapPtr b = CreateBitmap(w, h, BMF_24BPP);
    if (!b) return nullptr;
    for (LONG y = 0; y < h; ++y) {
        BYTE* p = b->Line(y);
        for (LONG x = 0; x < w; ++x) {
            p[3 * x] = static_cast<BYTE>(255 * x / std::max<LONG>(1, w - 1));      // blue grows to the right
            p[3 * x + 1] = static_cast<BYTE>(255 * y / std::max<LONG>(1, h - 1));  // green downwards
            p[3 * x + 2] = static_cast<BYTE>(255 - 255 * x / std::max<LONG>(1, w - 1));
        }
    }
    return b;
}

BitmapPtr GrayRamp(LONG w, LONG h) {
    BitmapPtr b = CreateBitmap(w, h, BMF_8BPP);
    if (!b) return nullptr;
    for (LONG y = 0; y < h; ++y)
        for (LONG x = 0; x < w; ++x) b->Line(y)[x] = static_cast<BYTE>(255 * x / std::max<LONG>(1, w - 1));
    return b;
}

// An opaque dark disc with a soft edge over full transparency, premultiplied.
BitmapPtr AlphaDisc(LONG size) {
    BitmapPtr b = CreateBitmap(size, size, BMF_32BPP);
    if (!b) return nullptr;
    b->alpha = true;
    const double c = (size - 1) / 2.0, r = size * 0.45;
    for (LONG y = 0; y < size; ++y) {
        BYTE* p = b->Line(y);
        for (LONG x = 0; x < size; ++x) {
            const double d = std::hypot(x - c, y - c);
            const double a = std::clamp((r - d) / (size * 0.08), 0.0, 1.0);
            const BYTE alpha = static_cast<BYTE>(std::lround(a * 255));
            const BYTE v = static_cast<BYTE>(std::lround(40 * a));  // premultiplied dark grey
            p[4 * x] = v;
            p[4 * x + 1] = v;
            p[4 * x + 2] = v;
            p[4 * x + 3] = alpha;
        }
    }
    return b;
}

}  // namespace

BitmapPtr BuiltinBitmap(const std::string& name) {
    if (name == "@checker") return Checker(64, 8, BMF_1BPP);
    if (name == "@gradient") return Gradient(128, 64);
    if (name == "@gray") return GrayRamp(256, 32);
    if (name == "@alpha") return AlphaDisc(64);
    return nullptr;
}

namespace {

// The design grid mapped onto the printable area.
struct Grid {
    double sx, sy;
    LONG X(double v) const { return static_cast<LONG>(std::lround(v * sx)); }
    LONG Y(double v) const { return static_cast<LONG>(std::lround(v * sy)); }
    RECTL R(double l, double t, double r, double b) const { return RECTL{X(l), Y(t), X(r), Y(b)}; }
    POINTL P(double x, double y) const { return POINTL{X(x), Y(y)}; }
    FLOAT W(double v) const { return static_cast<FLOAT>(std::max(1.0, v * sx)); }
};

Grid GridOf(const PageFacts& f) { return Grid{f.width / 1000.0, f.height / 1400.0}; }

std::vector<POINTL> Star(const Grid& g, double cx, double cy, double r) {
    std::vector<POINTL> pts;
    for (int i = 0; i < 5; ++i) {
        const double a = -std::numbers::pi / 2 + i * 4 * std::numbers::pi / 5;  // every second corner of a pentagon
        pts.push_back(g.P(cx + r * std::cos(a), cy + r * std::sin(a)));
    }
    return pts;
}

}  // namespace

bool DrawTestPage(PageCanvas& c, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    const PageFacts& f = c.Facts();
    const Grid g = GridOf(f);
    // Points for a size given in grid units.
    auto points = [&](double units) { return std::max(1.0, units * g.sy * 72.0 / std::max<LONG>(1, f.dpiY)); };

    // Frame across every band: DrvStrokePath with a wide pen.
    c.ClearClip();
    c.SetMix(R2_COPYPEN);
    c.SetBrush(Brush::Null());
    c.SetPen(Pen::Solid(RGB(0, 0, 0), g.W(6)));
    c.Rectangle(g.R(20, 20, 980, 1380));

    // Text: DrvTextOut, plain and on an opaque background.
    Font title;
    title.points = points(40);
    title.bold = true;
    if (!c.SetFont(title, error)) return false;
    c.SetTextColor(RGB(0, 0, 0));
    c.SetBkOpaque(false);
    if (!c.Text(g.X(60), g.Y(90), "Zep7k1 test page", error)) return false;
    Font body;
    body.points = points(24);
    if (!c.SetFont(body, error)) return false;
    c.SetBkColor(RGB(192, 192, 192));
    c.SetBkOpaque(true);
    if (!c.Text(g.X(560), g.Y(90), "opaque background", error)) return false;
    c.SetBkOpaque(false);
    c.SetTextColor(RGB(255, 0, 0));
    if (!c.Text(g.X(60), g.Y(150), "red text for the second plane", error)) return false;
    c.SetTextColor(RGB(0, 0, 0));

    // Black block (DrvBitBlt with the brush) with a white hole (DrvPaint).
    c.SetPen(Pen::Null());
    c.SetBrush(Brush::Solid(RGB(0, 0, 0)));
    c.Rectangle(g.R(60, 180, 460, 380));
    c.SetBrush(Brush::Solid(RGB(255, 255, 255)));
    c.Paint({g.R(160, 260, 360, 330)});

    // Grey (halftoned by the engine) and a pattern-filled ellipse (DrvFillPath).
    c.SetBrush(Brush::Solid(RGB(128, 128, 128)));
    c.Rectangle(g.R(500, 180, 700, 380));
    c.SetBrush(Brush::Pattern({0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55}));
    c.Ellipse(g.R(740, 180, 940, 380));

    // The six hatches, each framed by a cosmetic outline.
    for (ULONG h = HS_HORIZONTAL; h <= HS_DIAGCROSS; ++h) {
        c.SetBrush(Brush::Hatch(h, RGB(0, 0, 0)));
        c.SetPen(Pen::Solid(RGB(0, 0, 0), 0));
        const double x = 60 + h * 150;
        c.Rectangle(g.R(x, 400, x + 120, 500));
    }

    // Stars under both fill rules, a pattern brush with an origin, and a
    // filled and outlined ellipse (DrvStrokeAndFillPath).
    c.SetPen(Pen::Null());
    c.SetBrush(Brush::Solid(RGB(0, 0, 0)));
    c.SetFillMode(FP_WINDINGMODE);
    c.Polygon(Star(g, 210, 680, 150));
    c.SetFillMode(FP_ALTERNATEMODE);
    c.SetBrush(Brush::Hatch(HS_DIAGCROSS, RGB(0, 0, 0)));
    c.SetBrushOrigin(POINTL{3, 5});
    c.Polygon(Star(g, 550, 680, 150));
    c.SetBrushOrigin(POINTL{0, 0});
    Pen thick = Pen::Solid(RGB(0, 0, 0), g.W(8));
    c.SetPen(thick);
    c.SetBrush(Brush::Solid(RGB(192, 192, 192)));
    c.Ellipse(g.R(740, 530, 940, 730));

    // Wide dashed zigzag with flat caps and miter joins (DrvStrokePath).
    Pen dashed = Pen::Solid(RGB(0, 0, 0), g.W(10));
    dashed.dash = {g.W(40), g.W(20)};
    dashed.endCap = ENDCAP_BUTT;
    dashed.join = JOIN_MITER;
    c.SetPen(dashed);
    c.Polyline({g.P(60, 940), g.P(250, 860), g.P(440, 940), g.P(630, 860), g.P(820, 940), g.P(940, 880)});

    // Cosmetic lines (DrvLineTo): a long one through every band and a grid.
    c.SetPen(Pen::Solid(RGB(0, 0, 0), 0));
    c.Line(g.X(965), g.Y(40), g.X(965), g.Y(1360));
    for (int i = 0; i <= 10; ++i) {
        c.Line(g.X(450 + i * 49), g.Y(960), g.X(450 + i * 49), g.Y(1060));
        c.Line(g.X(450), g.Y(960 + i * 10), g.X(940), g.Y(960 + i * 10));
    }

    // A complex clip: one black rectangle seen through two windows.
    c.SetPen(Pen::Null());
    c.SetBrush(Brush::Solid(RGB(0, 0, 0)));
    c.SetClip({g.R(60, 960, 200, 1060), g.R(260, 960, 400, 1060)});
    c.Rectangle(g.R(60, 960, 400, 1060));
    c.ClearClip();

    // Bitmaps of every source format through the blit hooks.
    const LONG cell = std::max<LONG>(1, g.X(10));
    BitmapPtr checker1 = Checker(g.X(120), cell, BMF_1BPP);
    BitmapPtr checker24 = Checker(g.X(120), cell, BMF_24BPP);
    BitmapPtr ramp = GrayRamp(std::max<LONG>(2, g.X(120)), std::max<LONG>(2, g.Y(60)));
    BitmapPtr grad = Gradient(64, 64);
    BitmapPtr disc = AlphaDisc(64);
    if (!checker1 || !checker24 || !ramp || !grad || !disc) {
        *error = "the test page's bitmaps cannot be made";
        return false;
    }
    c.CopyBits(g.P(60, 1080), checker1, RECTL{0, 0, checker1->width, checker1->height});
    c.BitBlt(RECTL{g.X(200), g.Y(1080), g.X(200) + ramp->width, g.Y(1080) + ramp->height}, ramp, POINTL{0, 0}, 0xCC);
    c.StretchBlt(g.R(340, 1080, 460, 1200), grad, RECTL{0, 0, 64, 64}, HALFTONE);
    c.AlphaBlend(g.R(480, 1080, 600, 1200), disc, RECTL{0, 0, 64, 64}, BLENDFUNCTION{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA});
    c.TransparentBlt(g.R(620, 1080, 740, 1200), checker24, RECTL{0, 0, checker24->width, checker24->height},
                     RGB(255, 255, 255));
    const POINTL plg[3] = {g.P(800, 1080), g.P(920, 1120), g.P(770, 1180)};
    c.PlgBlt(plg, grad, RECTL{0, 0, 64, 64}, HALFTONE);
    // A 1-bit source ANDed onto the grey block, and one drawn through itself as mask.
    c.BitBlt(RECTL{g.X(520), g.Y(200), g.X(520) + checker1->width, g.Y(200) + checker1->height}, checker1,
             POINTL{0, 0}, 0x88);
    c.BitBlt(RECTL{g.X(60), g.Y(1210), g.X(60) + checker1->width, g.Y(1210) + checker1->height}, checker1,
             POINTL{0, 0}, 0xCCAA, checker1, POINTL{0, 0});

    // Gradients (DrvGradientFill), red and white objects.
    c.GradientRect(g.R(200, 1260, 460, 1340), RGB(0, 0, 0), RGB(255, 255, 255), false);
    const POINTL tri[3] = {g.P(500, 1260), g.P(700, 1340), g.P(500, 1340)};
    const COLORREF triColors[3] = {RGB(0, 0, 0), RGB(255, 0, 0), RGB(255, 255, 255)};
    c.GradientTriangle(tri, triColors);
    c.SetBrush(Brush::Solid(RGB(255, 0, 0)));
    c.Rectangle(g.R(740, 1260, 940, 1340));
    c.SetBrush(Brush::Solid(RGB(255, 255, 255)));
    c.Rectangle(g.R(790, 1280, 890, 1320));
    return true;
}

std::vector<TestPageMark> TestPageMarks(const PageFacts& facts) {
    const Grid g = GridOf(facts);
    // Inward by a pixel so that rounding at an edge never decides a mark.
    auto in = [&](double l, double t, double r, double b) {
        RECTL x = g.R(l, t, r, b);
        return RECTL{x.left + 1, x.top + 1, x.right - 1, x.bottom - 1};
    };
    return {
        {"black block", in(70, 190, 450, 250), true},
        {"white paint inside the black block", in(170, 270, 350, 320), false},
        {"clipped fill, first window", in(70, 970, 190, 1050), true},
        {"clipped fill, second window", in(270, 970, 390, 1050), true},
        {"gap between the clip windows", in(210, 970, 250, 1050), false},
        {"frame, left edge", in(19, 40, 21, 1360), true},
        {"paper inside the frame", in(28, 200, 50, 1360), false},
    };
}

}  // namespace zplat::gdihost
