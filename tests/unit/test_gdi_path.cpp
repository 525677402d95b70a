// The engine's path services: path objects and their enumeration and
// bounds; fills in both fill modes against a per-pixel reference, with
// clips and mixes; cosmetic lines by the diamond rule with styles; wide
// lines with caps, joins, dashes and transforms; stroke and fill together.
#include "win32/winddi.h"
#include "zplat/gdi.h"
#include "zplat/gdi_path.h"
#include "testroot.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

using namespace zplat;

constexpr MIX kCopy = R2_COPYPEN | (R2_COPYPEN << 8);
constexpr MIX kXor = R2_XORPEN | (R2_XORPEN << 8);

// A top-down engine bitmap, white to begin with; "ink" is a pixel that is
// not white.
class Canvas {
public:
    Canvas(LONG cx, LONG cy, ULONG format = BMF_1BPP, HDEV hdev = nullptr) : cx_(cx), cy_(cy), format_(format) {
        hbm_ = EngCreateBitmap(SIZEL{cx, cy}, 0, format, BMF_TOPDOWN, nullptr);
        EXPECT_NE(hbm_, nullptr);
        if (hdev) {
            EXPECT_TRUE(EngAssociateSurface(reinterpret_cast<HSURF>(hbm_), hdev, 0));
        }
        pso_ = EngLockSurface(reinterpret_cast<HSURF>(hbm_));
        EXPECT_NE(pso_, nullptr);
        Clear();
    }
    ~Canvas() {
        EngUnlockSurface(pso_);
        EngDeleteSurface(reinterpret_cast<HSURF>(hbm_));
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    SURFOBJ* so() const { return pso_; }
    void Clear() {
        for (LONG y = 0; y < cy_; ++y) std::memset(Row(y), 0xFF, RowBytes());
    }
    bool Ink(LONG x, LONG y) const {
        if (format_ == BMF_1BPP) return !((Row(y)[x / 8] >> (7 - x % 8)) & 1);
        return Pixel24(x, y) != 0xFFFFFF;
    }
    // 24-bit: 0x00RRGGBB.
    ULONG Pixel24(LONG x, LONG y) const {
        const BYTE* p = Row(y) + x * 3;
        return p[0] | (ULONG(p[1]) << 8) | (ULONG(p[2]) << 16);
    }
    int Count() const {
        int n = 0;
        for (LONG y = 0; y < cy_; ++y)
            for (LONG x = 0; x < cx_; ++x) n += Ink(x, y);
        return n;
    }
    std::set<std::pair<LONG, LONG>> Inked() const {
        std::set<std::pair<LONG, LONG>> s;
        for (LONG y = 0; y < cy_; ++y)
            for (LONG x = 0; x < cx_; ++x)
                if (Ink(x, y)) s.insert({x, y});
        return s;
    }
    // Bounds of the ink (empty rectangle when none).
    RECTL InkBounds() const {
        RECTL r{cx_, cy_, 0, 0};
        for (LONG y = 0; y < cy_; ++y)
            for (LONG x = 0; x < cx_; ++x)
                if (Ink(x, y)) {
                    r.left = std::min(r.left, x);
                    r.top = std::min(r.top, y);
                    r.right = std::max(r.right, x + 1);
                    r.bottom = std::max(r.bottom, y + 1);
                }
        return r;
    }
    std::vector<BYTE> Bytes() const {
        std::vector<BYTE> v;
        for (LONG y = 0; y < cy_; ++y) v.insert(v.end(), Row(y), Row(y) + RowBytes());
        return v;
    }
    LONG cx() const { return cx_; }
    LONG cy() const { return cy_; }

private:
    size_t RowBytes() const { return format_ == BMF_1BPP ? (size_t(cx_) + 7) / 8 : size_t(cx_) * 3; }
    BYTE* Row(LONG y) const { return static_cast<BYTE*>(pso_->pvScan0) + ptrdiff_t(y) * pso_->lDelta; }
    LONG cx_, cy_;
    ULONG format_;
    HBITMAP hbm_ = nullptr;
    SURFOBJ* pso_ = nullptr;
};

// RAII holders for the host-side objects.
struct Path {
    explicit Path(PATHOBJ* p) : ppo(p) {}
    ~Path() { GdiDeletePath(ppo); }
    PATHOBJ* ppo;
};
struct Brush {
    Brush(COLORREF c, SURFOBJ* pso, bool halftone = false)
        : pbo(halftone ? GdiCreateHalftoneBrush(c, pso) : GdiCreateSolidBrush(c, pso)) {}
    ~Brush() { GdiDeleteBrush(pbo); }
    BRUSHOBJ* pbo;
};
struct Clip {
    explicit Clip(CLIPOBJ* c) : pco(c) {}
    ~Clip() { GdiDeleteClip(pco); }
    CLIPOBJ* pco;
};

PATHOBJ* PolygonFix(const std::vector<POINTFIX>& pts, bool closed = true) {
    GdiPathBuilder b;
    b.MoveTo(pts[0]);
    for (size_t i = 1; i < pts.size(); ++i) b.LineTo(pts[i]);
    if (closed) b.CloseFigure();
    return GdiCreatePath(b);
}

// --- per-pixel reference of the fill: winding number of the pixel centre,
// exact; pixels whose centre lies on an edge are not judged.
enum class Ref { Out, In, OnEdge };
Ref ReferenceFill(const std::vector<std::vector<POINTFIX>>& loops, LONG px, LONG py, bool winding) {
    const __int128 X = __int128(px) * 16, Y = __int128(py) * 16;
    int w = 0, crossings = 0;
    for (const auto& loop : loops) {
        for (size_t i = 0; i < loop.size(); ++i) {
            const POINTFIX a = loop[i], b = loop[(i + 1) % loop.size()];
            // On the edge?
            const __int128 cr = (__int128(b.x) - a.x) * (Y - a.y) - (__int128(b.y) - a.y) * (X - a.x);
            if (cr == 0 && X >= std::min(a.x, b.x) && X <= std::max(a.x, b.x) && Y >= std::min(a.y, b.y) &&
                Y <= std::max(a.y, b.y))
                return Ref::OnEdge;
            if (a.y == b.y) continue;
            const bool down = a.y < b.y;
            const POINTFIX lo = down ? a : b, hi = down ? b : a;
            if (!(lo.y <= Y && Y < hi.y)) continue;
            // Crossing left of the centre: lo.x + (hi.x - lo.x)(Y - lo.y)/(hi.y - lo.y) < X.
            const __int128 lhs = __int128(lo.x) * (hi.y - lo.y) + (__int128(hi.x) - lo.x) * (Y - lo.y);
            if (lhs < X * (hi.y - lo.y)) {
                w += down ? 1 : -1;
                ++crossings;
            }
        }
    }
    const bool in = winding ? w != 0 : (crossings & 1);
    return in ? Ref::In : Ref::Out;
}

// ---------------------------------------------------------------------------
// Path objects.

TEST(GdiPathObject, EnumeratesRecordsPerRunWithFlags) {
    GdiPathBuilder b;
    b.MoveTo(GdiPointFix(1, 2));
    b.LineTo(GdiPointFix(5, 2));
    b.LineTo(GdiPointFix(5, 6));
    b.BezierTo(GdiPointFix(4, 7), GdiPointFix(3, 7), POINTFIX{40, 99});
    b.LineTo(GdiPointFix(1, 6));
    b.CloseFigure();
    b.MoveTo(GdiPointFix(10, 10), false);
    b.LineTo(GdiPointFix(12, 10));
    Path p(GdiCreatePath(b));
    ASSERT_NE(p.ppo, nullptr);
    EXPECT_EQ(p.ppo->cCurves, 5u);
    EXPECT_EQ(p.ppo->fl & PO_BEZIERS, ULONG(PO_BEZIERS));
    EXPECT_EQ(p.ppo->fl & PO_ALL_INTEGERS, 0u);  // (40, 99) is not a whole pixel

    struct Expect {
        FLONG flags;
        ULONG count;
        POINTFIX first;
    };
    const Expect want[] = {
        {PD_BEGINSUBPATH | PD_RESETSTYLE, 3, GdiPointFix(1, 2)},
        {PD_BEZIERS, 3, GdiPointFix(4, 7)},
        {PD_ENDSUBPATH | PD_CLOSEFIGURE, 1, GdiPointFix(1, 6)},
        {PD_BEGINSUBPATH | PD_ENDSUBPATH, 2, GdiPointFix(10, 10)},
    };
    PATHOBJ_vEnumStart(p.ppo);
    PATHDATA pd{};
    for (size_t i = 0; i < 4; ++i) {
        const BOOL more = PATHOBJ_bEnum(p.ppo, &pd);
        EXPECT_EQ(more, i < 3 ? TRUE : FALSE) << i;
        EXPECT_EQ(pd.flags, want[i].flags) << i;
        ASSERT_EQ(pd.count, want[i].count) << i;
        EXPECT_EQ(pd.pptfx[0].x, want[i].first.x) << i;
        EXPECT_EQ(pd.pptfx[0].y, want[i].first.y) << i;
    }
    EXPECT_FALSE(PATHOBJ_bEnum(p.ppo, &pd));
    EXPECT_EQ(pd.count, 0u);
    // A new start enumerates again from the beginning.
    PATHOBJ_vEnumStart(p.ppo);
    EXPECT_TRUE(PATHOBJ_bEnum(p.ppo, &pd));
    EXPECT_EQ(pd.flags, ULONG(PD_BEGINSUBPATH | PD_RESETSTYLE));
}

TEST(GdiPathObject, FigureThatStartsWithABezierCarriesItsStartPoint) {
    GdiPathBuilder b;
    b.MoveTo(0, 0);
    b.BezierTo(GdiPointFix(1, 0), GdiPointFix(2, 1), GdiPointFix(2, 2));
    Path p(GdiCreatePath(b));
    PATHOBJ_vEnumStart(p.ppo);
    PATHDATA pd{};
    EXPECT_FALSE(PATHOBJ_bEnum(p.ppo, &pd));
    EXPECT_EQ(pd.flags, ULONG(PD_BEGINSUBPATH | PD_RESETSTYLE | PD_BEZIERS | PD_ENDSUBPATH));
    EXPECT_EQ(pd.count, 4u);
    EXPECT_EQ(p.ppo->fl & PO_ALL_INTEGERS, ULONG(PO_ALL_INTEGERS));
}

TEST(GdiPathObject, LineAfterCloseStartsAtTheClosedFiguresStart) {
    GdiPathBuilder b;
    b.MoveTo(3, 4);
    b.LineTo(9, 4);
    b.CloseFigure();
    b.LineTo(9, 9);
    Path p(GdiCreatePath(b));
    PATHOBJ_vEnumStart(p.ppo);
    PATHDATA pd{};
    PATHOBJ_bEnum(p.ppo, &pd);
    PATHOBJ_bEnum(p.ppo, &pd);
    EXPECT_TRUE(pd.flags & PD_BEGINSUBPATH);
    ASSERT_EQ(pd.count, 2u);
    EXPECT_EQ(pd.pptfx[0].x, GdiFixFromPixels(3));
    EXPECT_EQ(pd.pptfx[0].y, GdiFixFromPixels(4));
}

TEST(GdiPathObject, BoundsExcludeRightAndBottomAndKeepNegativeCoordinates) {
    const std::vector<POINTFIX> pts = {{-37, -100}, {200, -20}, {50, 333}, {-5, 10}};
    Path p(PolygonFix(pts));
    RECTFX r{};
    PATHOBJ_vGetBounds(p.ppo, &r);
    EXPECT_EQ(r.xLeft, -37);
    EXPECT_EQ(r.yTop, -100);
    EXPECT_EQ(r.xRight, 201);
    EXPECT_EQ(r.yBottom, 334);
    // Bézier control points count as well.
    GdiPathBuilder b;
    b.MoveTo(0, 0);
    b.BezierTo(GdiPointFix(-4, 10), GdiPointFix(8, 12), GdiPointFix(4, 0));
    Path q(GdiCreatePath(b));
    PATHOBJ_vGetBounds(q.ppo, &r);
    EXPECT_EQ(r.xLeft, GdiFixFromPixels(-4));
    EXPECT_EQ(r.yBottom, GdiFixFromPixels(12) + 1);
    // No path: the empty rectangle.
    r = RECTFX{1, 2, 3, 4};
    PATHOBJ_vGetBounds(nullptr, &r);
    EXPECT_EQ(r.xLeft | r.yTop | r.xRight | r.yBottom, 0);
    EXPECT_EQ(GdiCreatePath(GdiPathBuilder{}), nullptr);
}

TEST(GdiPathObject, FixedPointConversionRoundsAndSaturates) {
    EXPECT_EQ(GdiFixFromDouble(1.5), 24);
    EXPECT_EQ(GdiFixFromDouble(-0.03), 0);
    EXPECT_EQ(GdiFixFromDouble(-0.04), -1);
    EXPECT_EQ(GdiFixFromDouble(1e12), INT32_MAX);
    EXPECT_EQ(GdiFixFromDouble(-1e12), INT32_MIN);
    EXPECT_EQ(GdiFixFromPixels(0x7FFFFFFF), INT32_MAX);
    EXPECT_EQ(GdiFixFromPixels(-3), -48);
}

TEST(GdiPathObject, TransformClassesAndUnknownObjects) {
    XFORML m{};
    EXPECT_EQ(XFORMOBJ_iGetXform(nullptr, &m), ULONG(GX_IDENTITY));
    EXPECT_EQ(m.eM11, 1.0f);
    XFORMOBJ* scale = GdiCreateXform(XFORML{2, 0, 0, 3, 0, 0});
    XFORMOBJ* general = GdiCreateXform(XFORML{1, 0.5f, 0, 1, 4, 0});
    XFORMOBJ* offset = GdiCreateXform(XFORML{1, 0, 0, 1, 4, 5});
    EXPECT_EQ(XFORMOBJ_iGetXform(scale, &m), ULONG(GX_SCALE));
    EXPECT_EQ(m.eM22, 3.0f);
    EXPECT_EQ(XFORMOBJ_iGetXform(general, nullptr), ULONG(GX_GENERAL));
    EXPECT_EQ(XFORMOBJ_iGetXform(offset, nullptr), ULONG(GX_OFFSET));
    XFORMOBJ stranger{};
    EXPECT_EQ(XFORMOBJ_iGetXform(&stranger, &m), DDI_ERROR);
    GdiDeleteXform(scale);
    GdiDeleteXform(general);
    GdiDeleteXform(offset);
}

// ---------------------------------------------------------------------------
// Fills.

TEST(GdiFillPath, SquareCoversItsPixelsInBothModes) {
    for (FLONG mode : {FP_ALTERNATEMODE, FP_WINDINGMODE}) {
        Canvas c(40, 40);
        Brush black(RGB(0, 0, 0), c.so());
        Path p(GdiCreateRectPath(RECTL{10, 12, 20, 17}));
        ASSERT_TRUE(EngFillPath(c.so(), p.ppo, nullptr, black.pbo, nullptr, kCopy, mode));
        EXPECT_EQ(c.Count(), 50) << mode;
        const RECTL b = c.InkBounds();
        EXPECT_EQ(b.left, 10);
        EXPECT_EQ(b.top, 12);
        EXPECT_EQ(b.right, 20);
        EXPECT_EQ(b.bottom, 17);
    }
}

TEST(GdiFillPath, AdjacentShapesShareNoPixel) {
    Canvas c(40, 40);
    // XOR works on palette indexes: white (1) inverts a 1-bit pixel.
    Brush white(RGB(255, 255, 255), c.so());
    // Two triangles that split a square along its diagonal, drawn with XOR:
    // a pixel drawn twice would come back white.
    Path a(PolygonFix({GdiPointFix(5, 5), GdiPointFix(30, 5), GdiPointFix(30, 30)}));
    Path b(PolygonFix({GdiPointFix(5, 5), GdiPointFix(30, 30), GdiPointFix(5, 30)}));
    ASSERT_TRUE(EngFillPath(c.so(), a.ppo, nullptr, white.pbo, nullptr, kXor, FP_ALTERNATEMODE));
    ASSERT_TRUE(EngFillPath(c.so(), b.ppo, nullptr, white.pbo, nullptr, kXor, FP_ALTERNATEMODE));
    EXPECT_EQ(c.Count(), 25 * 25);
}

TEST(GdiFillPath, TriangleMatchesItsHalfPlanes) {
    Canvas c(50, 50);
    Brush black(RGB(0, 0, 0), c.so());
    Path p(GdiCreatePolygonPath(std::vector<POINTL>{{0, 0}, {40, 0}, {0, 40}}.data(), 3, TRUE));
    ASSERT_TRUE(EngFillPath(c.so(), p.ppo, nullptr, black.pbo, nullptr, kCopy, FP_ALTERNATEMODE));
    for (LONG y = 0; y < 50; ++y)
        for (LONG x = 0; x < 50; ++x) EXPECT_EQ(c.Ink(x, y), x + y < 40) << x << "," << y;
}

TEST(GdiFillPath, StarCentreFilledOnlyByWinding) {
    // A five-pointed star drawn as one self-intersecting figure.
    std::vector<POINTFIX> star;
    const double cx = 32, cy = 32, r = 28;
    for (int i = 0; i < 5; ++i) {
        const double a = -M_PI / 2 + i * 4 * M_PI / 5;
        star.push_back(POINTFIX{GdiFixFromDouble(cx + r * std::cos(a)), GdiFixFromDouble(cy + r * std::sin(a))});
    }
    Path p(PolygonFix(star));
    Canvas alt(64, 64), wind(64, 64);
    Brush b1(RGB(0, 0, 0), alt.so()), b2(RGB(0, 0, 0), wind.so());
    ASSERT_TRUE(EngFillPath(alt.so(), p.ppo, nullptr, b1.pbo, nullptr, kCopy, FP_ALTERNATEMODE));
    ASSERT_TRUE(EngFillPath(wind.so(), p.ppo, nullptr, b2.pbo, nullptr, kCopy, FP_WINDINGMODE));
    EXPECT_FALSE(alt.Ink(32, 32));
    EXPECT_TRUE(wind.Ink(32, 32));
    // The points are filled in both; outside nothing.
    EXPECT_TRUE(alt.Ink(32, 8));
    EXPECT_TRUE(wind.Ink(32, 8));
    EXPECT_FALSE(wind.Ink(2, 2));
    EXPECT_GT(wind.Count(), alt.Count());
    // Every pixel against the reference in both modes.
    for (bool winding : {false, true}) {
        const Canvas& c = winding ? wind : alt;
        for (LONG y = 0; y < 64; ++y)
            for (LONG x = 0; x < 64; ++x) {
                const Ref r = ReferenceFill({star}, x, y, winding);
                if (r != Ref::OnEdge) {
                    EXPECT_EQ(c.Ink(x, y), r == Ref::In) << x << "," << y << " w" << winding;
                }
            }
    }
}

TEST(GdiFillPath, RingHoleDependsOnOrientationUnderWinding) {
    struct Case {
        bool innerReversed;
        FLONG mode;
        bool holeFilled;
    };
    const Case cases[] = {
        {true, FP_ALTERNATEMODE, false},
        {false, FP_ALTERNATEMODE, false},
        {true, FP_WINDINGMODE, false},
        {false, FP_WINDINGMODE, true},
    };
    for (const Case& k : cases) {
        GdiPathBuilder b;
        b.Rectangle(RECTL{4, 4, 36, 36});
        if (k.innerReversed) {
            const POINTL inner[] = {{12, 12}, {12, 28}, {28, 28}, {28, 12}};
            b.Polygon(inner, 4);
        } else {
            b.Rectangle(RECTL{12, 12, 28, 28});
        }
        Path p(GdiCreatePath(b));
        Canvas c(40, 40);
        Brush black(RGB(0, 0, 0), c.so());
        ASSERT_TRUE(EngFillPath(c.so(), p.ppo, nullptr, black.pbo, nullptr, kCopy, k.mode));
        EXPECT_TRUE(c.Ink(6, 20));
        EXPECT_EQ(c.Ink(20, 20), k.holeFilled) << k.innerReversed << " " << k.mode;
        EXPECT_EQ(c.Count(), k.holeFilled ? 32 * 32 : 32 * 32 - 16 * 16);
    }
}

TEST(GdiFillPath, RandomPolygonsMatchThePerPixelReference) {
    std::mt19937 rng(4711);
    std::uniform_int_distribution<int> coord(-160, 880);  // partly off a 48 x 48 surface
    std::uniform_int_distribution<int> count(3, 11);
    for (int iter = 0; iter < 60; ++iter) {
        std::vector<std::vector<POINTFIX>> loops(1 + iter % 2);
        GdiPathBuilder b;
        for (auto& loop : loops) {
            const int n = count(rng);
            for (int i = 0; i < n; ++i) loop.push_back(POINTFIX{coord(rng), coord(rng)});
            b.MoveTo(loop[0]);
            for (int i = 1; i < n; ++i) b.LineTo(loop[i]);
            // Every other figure is left open: fills close figures themselves.
            if (iter % 3) b.CloseFigure();
        }
        Path p(GdiCreatePath(b));
        const bool winding = iter % 4 >= 2;
        Canvas c(48, 48);
        Brush black(RGB(0, 0, 0), c.so());
        ASSERT_TRUE(EngFillPath(c.so(), p.ppo, nullptr, black.pbo, nullptr, kCopy,
                                winding ? FP_WINDINGMODE : FP_ALTERNATEMODE));
        int judged = 0;
        for (LONG y = 0; y < 48; ++y)
            for (LONG x = 0; x < 48; ++x) {
                const Ref r = ReferenceFill(loops, x, y, winding);
                if (r == Ref::OnEdge) continue;
                ++judged;
                ASSERT_EQ(c.Ink(x, y), r == Ref::In) << "iter " << iter << " at " << x << "," << y;
            }
        EXPECT_GT(judged, 48 * 48 - 200);
    }
}

TEST(GdiFillPath, EllipseFollowsTheCurve) {
    Canvas c(64, 64);
    Brush black(RGB(0, 0, 0), c.so());
    Path p(GdiCreateEllipsePath(RECTL{8, 12, 56, 44}));  // centre (32, 28), radii 24, 16
    EXPECT_EQ(p.ppo->fl & (PO_BEZIERS | PO_ELLIPSE), ULONG(PO_BEZIERS | PO_ELLIPSE));
    ASSERT_TRUE(EngFillPath(c.so(), p.ppo, nullptr, black.pbo, nullptr, kCopy, FP_ALTERNATEMODE));
    for (LONG y = 0; y < 64; ++y)
        for (LONG x = 0; x < 64; ++x) {
            const double dx = (x - 32) / 24.0, dy = (y - 28) / 16.0;
            const double d = std::sqrt(dx * dx + dy * dy);
            // Away from the outline by more than a fraction of a pixel the
            // answer is certain.
            if (d < 0.95) {
                EXPECT_TRUE(c.Ink(x, y)) << x << "," << y;
            }
            if (d > 1.05) {
                EXPECT_FALSE(c.Ink(x, y)) << x << "," << y;
            }
        }
}

TEST(GdiFillPath, RectangularAndComplexClips) {
    Path p(GdiCreateRectPath(RECTL{0, 0, 40, 40}));
    {
        Canvas c(40, 40);
        Brush black(RGB(0, 0, 0), c.so());
        Clip clip(GdiCreateRectClip(RECTL{5, 6, 15, 26}));
        ASSERT_TRUE(EngFillPath(c.so(), p.ppo, clip.pco, black.pbo, nullptr, kCopy, FP_ALTERNATEMODE));
        EXPECT_EQ(c.Count(), 10 * 20);
        EXPECT_EQ(c.InkBounds().left, 5);
        EXPECT_EQ(c.InkBounds().bottom, 26);
    }
    {
        Canvas c(40, 40);
        Brush black(RGB(0, 0, 0), c.so());
        const RECTL parts[] = {{0, 0, 10, 10}, {20, 15, 38, 20}, {2, 30, 6, 39}};
        Clip clip(GdiCreateRegionClip(parts, 3));
        ASSERT_EQ(clip.pco->iDComplexity, DC_COMPLEX);
        ASSERT_TRUE(EngFillPath(c.so(), p.ppo, clip.pco, black.pbo, nullptr, kCopy, FP_WINDINGMODE));
        EXPECT_EQ(c.Count(), 100 + 18 * 5 + 4 * 9);
        for (LONG y = 0; y < 40; ++y)
            for (LONG x = 0; x < 40; ++x) {
                bool in = false;
                for (const RECTL& r : parts) in = in || (x >= r.left && x < r.right && y >= r.top && y < r.bottom);
                ASSERT_EQ(c.Ink(x, y), in) << x << "," << y;
            }
    }
}

TEST(GdiFillPath, MixesOnOneBit) {
    Path p(GdiCreateRectPath(RECTL{4, 4, 20, 20}));
    Canvas c(24, 24);
    Brush black(RGB(0, 0, 0), c.so()), white(RGB(255, 255, 255), c.so());
    // Start from a pattern so that every mix has something to work on.
    for (LONG y = 0; y < 24; ++y)
        for (LONG x = 0; x < 24; ++x)
            if ((x + y) % 3 == 0) {
                BYTE* row = static_cast<BYTE*>(c.so()->pvScan0) + y * c.so()->lDelta;
                row[x / 8] = static_cast<BYTE>(row[x / 8] & ~(0x80 >> (x % 8)));
            }
    const std::vector<BYTE> before = c.Bytes();
    const auto inkBefore = c.Inked();

    ASSERT_TRUE(EngFillPath(c.so(), p.ppo, nullptr, white.pbo, nullptr, kXor, FP_ALTERNATEMODE));
    EXPECT_NE(c.Bytes(), before);
    ASSERT_TRUE(EngFillPath(c.so(), p.ppo, nullptr, white.pbo, nullptr, kXor, FP_ALTERNATEMODE));
    EXPECT_EQ(c.Bytes(), before);
    // XOR with black (index 0) changes nothing.
    ASSERT_TRUE(EngFillPath(c.so(), p.ppo, nullptr, black.pbo, nullptr, kXor, FP_ALTERNATEMODE));
    EXPECT_EQ(c.Bytes(), before);

    // R2_NOT inverts inside only; R2_NOP draws nothing, even without a brush.
    ASSERT_TRUE(EngFillPath(c.so(), p.ppo, nullptr, nullptr, nullptr, R2_NOT | (R2_NOT << 8), FP_ALTERNATEMODE));
    for (LONG y = 0; y < 24; ++y)
        for (LONG x = 0; x < 24; ++x) {
            const bool inside = x >= 4 && x < 20 && y >= 4 && y < 20;
            const bool was = inkBefore.count({x, y}) > 0;
            ASSERT_EQ(c.Ink(x, y), inside ? !was : was) << x << "," << y;
        }
    const std::vector<BYTE> inverted = c.Bytes();
    ASSERT_TRUE(EngFillPath(c.so(), p.ppo, nullptr, nullptr, nullptr, R2_NOP | (R2_NOP << 8), FP_ALTERNATEMODE));
    EXPECT_EQ(c.Bytes(), inverted);
    // R2_WHITE clears inside.
    ASSERT_TRUE(EngFillPath(c.so(), p.ppo, nullptr, nullptr, nullptr, R2_WHITE | (R2_WHITE << 8), FP_ALTERNATEMODE));
    for (LONG y = 4; y < 20; ++y)
        for (LONG x = 4; x < 20; ++x) ASSERT_FALSE(c.Ink(x, y));
    // A mix outside 1..16 is refused.
    EXPECT_FALSE(EngFillPath(c.so(), p.ppo, nullptr, black.pbo, nullptr, 0, FP_ALTERNATEMODE));
    EXPECT_FALSE(EngFillPath(c.so(), nullptr, nullptr, black.pbo, nullptr, kCopy, FP_ALTERNATEMODE));
}

TEST(GdiFillPath, ColourOnTwentyFourBitAndHalftoneOnOneBit) {
    Path p(GdiCreateRectPath(RECTL{2, 3, 12, 9}));
    {
        Canvas c(16, 16, BMF_24BPP);
        Brush red(RGB(255, 0, 0), c.so());
        ASSERT_TRUE(EngFillPath(c.so(), p.ppo, nullptr, red.pbo, nullptr, kCopy, FP_ALTERNATEMODE));
        EXPECT_EQ(c.Pixel24(2, 3), 0xFF0000u);
        EXPECT_EQ(c.Pixel24(11, 8), 0xFF0000u);
        EXPECT_EQ(c.Pixel24(12, 8), 0xFFFFFFu);
        EXPECT_EQ(c.Count(), 60);
    }
    {
        Canvas c(16, 16);
        Brush grey(RGB(128, 128, 128), c.so(), true);
        ASSERT_TRUE(EngFillPath(c.so(), p.ppo, nullptr, grey.pbo, nullptr, kCopy, FP_ALTERNATEMODE));
        const int n = c.Count();
        EXPECT_GT(n, 15);  // a dither: some of the 60 pixels black, some white
        EXPECT_LT(n, 45);
        const RECTL b = c.InkBounds();
        EXPECT_GE(b.left, 2);
        EXPECT_GE(b.top, 3);
        EXPECT_LE(b.right, 12);
        EXPECT_LE(b.bottom, 9);
    }
}

// ---------------------------------------------------------------------------
// Cosmetic lines.

// The diamond rule for whole-pixel end points, written plainly: one pixel
// per step of the major axis from the start (in) to the end (out), the minor
// coordinate rounded to the nearest pixel, halves to the top or left.
std::set<std::pair<LONG, LONG>> ReferenceLine(LONG x0, LONG y0, LONG x1, LONG y1) {
    std::set<std::pair<LONG, LONG>> s;
    const LONG dx = x1 - x0, dy = y1 - y0;
    const bool xMajor = std::abs(dx) >= std::abs(dy);
    const LONG n = xMajor ? std::abs(dx) : std::abs(dy);
    for (LONG i = 0; i < n; ++i) {
        if (xMajor) {
            const LONG x = x0 + (dx > 0 ? i : -i);
            // y = y0 + dy (x - x0) / dx, halves down: ceil(v - 1/2).
            const double v = y0 + double(dy) * (x - x0) / dx;
            s.insert({x, static_cast<LONG>(std::ceil(v - 0.5))});
        } else {
            const LONG y = y0 + (dy > 0 ? i : -i);
            const double v = x0 + double(dx) * (y - y0) / dy;
            s.insert({static_cast<LONG>(std::ceil(v - 0.5)), y});
        }
    }
    return s;
}

TEST(GdiCosmeticLine, ExactPixelsFirstInLastOut) {
    struct Case {
        LONG x0, y0, x1, y1;
        std::set<std::pair<LONG, LONG>> pixels;
    };
    const Case cases[] = {
        {2, 5, 6, 5, {{2, 5}, {3, 5}, {4, 5}, {5, 5}}},
        {5, 6, 5, 2, {{5, 6}, {5, 5}, {5, 4}, {5, 3}}},
        {0, 0, 4, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {6, 1, 2, 5, {{6, 1}, {5, 2}, {4, 3}, {3, 4}}},
        // Slope 1/2: the halves go to the upper pixel.
        {0, 0, 6, 3, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}}},
        // Slope 2: the halves go to the left pixel.
        {0, 0, 3, 6, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 5}}},
        {7, 7, 7, 7, {}},
    };
    for (const Case& k : cases) {
        Canvas c(10, 10);
        Brush black(RGB(0, 0, 0), c.so());
        ASSERT_TRUE(EngLineTo(c.so(), nullptr, black.pbo, k.x0, k.y0, k.x1, k.y1, nullptr, kCopy));
        EXPECT_EQ(c.Inked(), k.pixels) << k.x0 << "," << k.y0 << " -> " << k.x1 << "," << k.y1;
    }
}

TEST(GdiCosmeticLine, RandomLinesMatchTheDiamondReference) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> coord(-8, 40);
    for (int i = 0; i < 300; ++i) {
        const LONG x0 = coord(rng), y0 = coord(rng), x1 = coord(rng), y1 = coord(rng);
        Canvas c(32, 32);
        Brush black(RGB(0, 0, 0), c.so());
        ASSERT_TRUE(EngLineTo(c.so(), nullptr, black.pbo, x0, y0, x1, y1, nullptr, kCopy));
        auto want = ReferenceLine(x0, y0, x1, y1);
        std::set<std::pair<LONG, LONG>> visible;
        for (const auto& p : want)
            if (p.first >= 0 && p.first < 32 && p.second >= 0 && p.second < 32) visible.insert(p);
        ASSERT_EQ(c.Inked(), visible) << x0 << "," << y0 << " -> " << x1 << "," << y1;
    }
}

TEST(GdiCosmeticLine, LineToWithXorTwiceRestoresAndClips) {
    Canvas c(40, 40);
    Brush black(RGB(0, 0, 0), c.so()), white(RGB(255, 255, 255), c.so());
    ASSERT_TRUE(EngLineTo(c.so(), nullptr, black.pbo, 0, 0, 39, 17, nullptr, kCopy));
    const auto before = c.Bytes();
    RECTL bounds{3, 5, 36, 31};
    ASSERT_TRUE(EngLineTo(c.so(), nullptr, white.pbo, 3, 30, 35, 5, &bounds, kXor));
    EXPECT_NE(c.Bytes(), before);
    ASSERT_TRUE(EngLineTo(c.so(), nullptr, white.pbo, 3, 30, 35, 5, &bounds, kXor));
    EXPECT_EQ(c.Bytes(), before);

    Canvas d(40, 40);
    Clip clip(GdiCreateRectClip(RECTL{10, 0, 20, 40}));
    ASSERT_TRUE(EngLineTo(d.so(), clip.pco, black.pbo, 0, 20, 40, 20, nullptr, kCopy));
    EXPECT_EQ(d.Count(), 10);
    EXPECT_EQ(d.InkBounds().left, 10);
    EXPECT_EQ(d.InkBounds().right, 20);
}

TEST(GdiCosmeticLine, ClosedOutlineDrawsEachPixelOnce) {
    // With XOR a pixel drawn twice (the corners, shared by two sides) would
    // vanish.
    Canvas c(40, 40);
    Brush black(RGB(0, 0, 0), c.so()), white(RGB(255, 255, 255), c.so());
    Path p(GdiCreateRectPath(RECTL{10, 10, 20, 25}));
    GdiLineAttrs la = GdiCosmeticLineAttrs();
    ASSERT_TRUE(EngStrokePath(c.so(), p.ppo, nullptr, nullptr, white.pbo, nullptr, la.Get(), kXor));
    EXPECT_EQ(c.Count(), 2 * (10 + 15));
    EXPECT_TRUE(c.Ink(10, 10));
    EXPECT_TRUE(c.Ink(20, 25));
    EXPECT_TRUE(c.Ink(20, 10));
    EXPECT_TRUE(c.Ink(10, 25));
    // Null line attributes are a solid cosmetic line too.
    Canvas d(40, 40);
    ASSERT_TRUE(EngStrokePath(d.so(), p.ppo, nullptr, nullptr, black.pbo, nullptr, nullptr, kCopy));
    EXPECT_EQ(d.Inked(), c.Inked());
}

TEST(GdiCosmeticLine, PolylineSplitAtFractionalPointsHasNoGaps) {
    // A straight run cut into pieces at fractional points (half pixels
    // among them) draws the same pixels as the whole line, both ways.
    const std::vector<FIX> cuts = {16 * 2 + 8, 16 * 5 + 3, 16 * 5 + 8, 16 * 9 + 13, 16 * 14 + 8, 16 * 20};
    for (bool vertical : {false, true}) {
        for (bool reversed : {false, true}) {
            GdiPathBuilder pieces, whole;
            const FIX across = GdiFixFromPixels(3);
            auto pt = [&](FIX v) { return vertical ? POINTFIX{across, v} : POINTFIX{v, across}; };
            std::vector<FIX> along = {GdiFixFromPixels(1)};
            along.insert(along.end(), cuts.begin(), cuts.end());
            if (reversed) std::reverse(along.begin(), along.end());
            pieces.MoveTo(pt(along.front()));
            for (size_t i = 1; i < along.size(); ++i) pieces.LineTo(pt(along[i]));
            whole.MoveTo(pt(along.front()));
            whole.LineTo(pt(along.back()));
            Path a(GdiCreatePath(pieces)), b(GdiCreatePath(whole));
            Canvas ca(24, 24), cb(24, 24);
            Brush black(RGB(0, 0, 0), ca.so());
            ASSERT_TRUE(EngStrokePath(ca.so(), a.ppo, nullptr, nullptr, black.pbo, nullptr, nullptr, kCopy));
            ASSERT_TRUE(EngStrokePath(cb.so(), b.ppo, nullptr, nullptr, black.pbo, nullptr, nullptr, kCopy));
            EXPECT_EQ(ca.Inked(), cb.Inked()) << vertical << reversed;
            EXPECT_EQ(ca.Count(), 19) << vertical << reversed;
        }
    }
}

std::vector<LONG> RowInk(const Canvas& c, LONG y, LONG x0, LONG x1) {
    std::vector<LONG> v;
    for (LONG x = x0; x < x1; ++x) v.push_back(c.Ink(x, y) ? 1 : 0);
    return v;
}

TEST(GdiCosmeticLine, StylesAlternateStartGapAndStyleSteps) {
    Path p(GdiCreatePolygonPath(std::vector<POINTL>{{0, 2}, {12, 2}}.data(), 2, FALSE));
    struct Case {
        std::vector<LONG> style;
        FLONG flags;
        LONG xStep, den;  // 0: device without steps
        std::vector<LONG> row;
    };
    const Case cases[] = {
        {{2, 1}, 0, 0, 0, {1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0}},
        {{2, 1}, LA_STARTGAP, 0, 0, {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}},
        {{}, LA_ALTERNATE, 0, 0, {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}},
        // An odd count repeats with dashes and gaps swapped: {3} is {3, 3}.
        {{3}, 0, 0, 0, {1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0}},
        // Half a style unit a pixel: each unit lasts two pixels.
        {{1, 1}, 0, 1, 2, {1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0}},
    };
    for (const Case& k : cases) {
        HDEV hdev = GdiCreateDevice();
        ASSERT_NE(hdev, nullptr);
        if (k.den) {
            ASSERT_TRUE(GdiSetDeviceStyleStep(hdev, k.xStep, k.xStep, k.den));
        }
        {
            Canvas c(16, 4, BMF_1BPP, hdev);
            Brush black(RGB(0, 0, 0), c.so());
            GdiLineAttrs la = GdiCosmeticLineAttrs(k.style, k.flags);
            ASSERT_TRUE(EngStrokePath(c.so(), p.ppo, nullptr, nullptr, black.pbo, nullptr, la.Get(), kCopy));
            EXPECT_EQ(RowInk(c, 2, 0, 12), k.row) << k.style.size() << " flags " << k.flags;
        }
        GdiSetDeviceStyleStep(hdev, 0, 0, 0);
        GdiDeleteDevice(hdev);
    }
}

TEST(GdiCosmeticLine, StyleStateCarriesOverToTheNextCall) {
    Canvas c(20, 4);
    Brush black(RGB(0, 0, 0), c.so());
    // A figure that continues the style (no reset).
    GdiPathBuilder b1, b2;
    b1.MoveTo(0, 1, false);
    b1.LineTo(5, 1);
    b2.MoveTo(5, 1, false);
    b2.LineTo(12, 1);
    Path p1(GdiCreatePath(b1)), p2(GdiCreatePath(b2));
    GdiLineAttrs la = GdiCosmeticLineAttrs({2, 1});
    ASSERT_TRUE(EngStrokePath(c.so(), p1.ppo, nullptr, nullptr, black.pbo, nullptr, la.Get(), kCopy));
    EXPECT_EQ(la.la.elStyleState.l, 2 << 16);  // five pixels into a cycle of three
    ASSERT_TRUE(EngStrokePath(c.so(), p2.ppo, nullptr, nullptr, black.pbo, nullptr, la.Get(), kCopy));
    EXPECT_EQ(RowInk(c, 1, 0, 12), (std::vector<LONG>{1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0}));
    // A clipped-away stroke still moves the style on.
    GdiLineAttrs lb = GdiCosmeticLineAttrs({2, 1});
    Clip nowhere(GdiCreateRectClip(RECTL{0, 0, 0, 0}));
    ASSERT_TRUE(EngStrokePath(c.so(), p1.ppo, nowhere.pco, nullptr, black.pbo, nullptr, lb.Get(), kCopy));
    EXPECT_EQ(lb.la.elStyleState.l, 2 << 16);
}

// ---------------------------------------------------------------------------
// Wide lines.

struct Stroke {
    LONG inkCount;
    RECTL bounds;
};
Stroke StrokeOnce(const std::vector<POINTL>& pts, bool closed, GdiLineAttrs la, Canvas& c, XFORMOBJ* pxo = nullptr) {
    Brush black(RGB(0, 0, 0), c.so());
    Path p(GdiCreatePolygonPath(pts.data(), static_cast<ULONG>(pts.size()), closed));
    EXPECT_TRUE(EngStrokePath(c.so(), p.ppo, nullptr, pxo, black.pbo, nullptr, la.Get(), kCopy));
    return Stroke{c.Count(), c.InkBounds()};
}

TEST(GdiWideLine, CapsMeasured) {
    const std::vector<POINTL> line = {{10, 20}, {30, 20}};
    Canvas butt(48, 40), square(48, 40), round(48, 40);
    const Stroke b = StrokeOnce(line, false, GdiGeometricLineAttrs(4, JOIN_ROUND, ENDCAP_BUTT), butt);
    const Stroke s = StrokeOnce(line, false, GdiGeometricLineAttrs(4, JOIN_ROUND, ENDCAP_SQUARE), square);
    const Stroke r = StrokeOnce(line, false, GdiGeometricLineAttrs(4, JOIN_ROUND, ENDCAP_ROUND), round);
    // Butt: the band x 10..30, y 18..22.
    EXPECT_EQ(b.inkCount, 20 * 4);
    EXPECT_EQ(b.bounds.left, 10);
    EXPECT_EQ(b.bounds.right, 30);
    EXPECT_EQ(b.bounds.top, 18);
    EXPECT_EQ(b.bounds.bottom, 22);
    // Square: half the width further at both ends.
    EXPECT_EQ(s.inkCount, 24 * 4);
    EXPECT_EQ(s.bounds.left, 8);
    EXPECT_EQ(s.bounds.right, 32);
    // Round: between the two; no ink in the corners the square cap fills.
    EXPECT_GT(r.inkCount, b.inkCount);
    EXPECT_LT(r.inkCount, s.inkCount);
    EXPECT_TRUE(round.Ink(9, 20));
    EXPECT_TRUE(round.Ink(30, 19));
    EXPECT_FALSE(round.Ink(8, 18));
    EXPECT_TRUE(square.Ink(8, 18));
    EXPECT_FALSE(round.Ink(31, 18));
    EXPECT_TRUE(square.Ink(31, 18));
}

TEST(GdiWideLine, DiagonalBandHasItsWidth) {
    Canvas c(64, 64);
    StrokeOnce({{10, 10}, {50, 40}}, false, GdiGeometricLineAttrs(6, JOIN_ROUND, ENDCAP_BUTT), c);
    // Distance of each pixel centre from the centre line, along the segment.
    const double ux = 40 / 50.0, uy = 30 / 50.0;
    for (LONG y = 0; y < 64; ++y)
        for (LONG x = 0; x < 64; ++x) {
            const double along = (x - 10) * ux + (y - 10) * uy;
            const double across = std::fabs(-(x - 10) * uy + (y - 10) * ux);
            if (along > 0.2 && along < 49.8 && across < 2.8) {
                EXPECT_TRUE(c.Ink(x, y)) << x << "," << y;
            }
            if (along < -0.2 || along > 50.2 || across > 3.2) {
                EXPECT_FALSE(c.Ink(x, y)) << x << "," << y;
            }
        }
}

TEST(GdiWideLine, JoinsMiterBevelRoundAndMiterLimit) {
    // An L: right then down; width 6, so the outer corner square is
    // x 30..33, y 7..10.
    const std::vector<POINTL> l = {{10, 10}, {30, 10}, {30, 30}};
    struct Case {
        ULONG join;
        FLOATL limit;
        bool tip, near;  // pixels (32, 7) and (32, 8)
    };
    const Case cases[] = {
        {JOIN_MITER, 10, true, true},
        {JOIN_MITER, 1.2f, false, false},  // a right angle needs 1.41
        {JOIN_ROUND, 10, false, true},
        {JOIN_BEVEL, 10, false, false},
    };
    for (const Case& k : cases) {
        Canvas c(48, 40);
        StrokeOnce(l, false, GdiGeometricLineAttrs(6, k.join, ENDCAP_BUTT, {}, k.limit), c);
        EXPECT_EQ(c.Ink(32, 7), k.tip) << k.join << " " << k.limit;
        EXPECT_EQ(c.Ink(32, 8), k.near) << k.join << " " << k.limit;
        EXPECT_TRUE(c.Ink(30, 10));  // the inside of the corner always
        EXPECT_TRUE(c.Ink(31, 9));
    }
}

TEST(GdiWideLine, ClosedFigureJoinsAllRoundWithoutCaps) {
    Canvas c(48, 48);
    const Stroke s = StrokeOnce({{10, 10}, {30, 10}, {30, 30}, {10, 30}}, true,
                                GdiGeometricLineAttrs(4, JOIN_MITER, ENDCAP_ROUND), c);
    // A square frame 8 .. 32 outside, 12 .. 28 inside, mitred corners.
    EXPECT_EQ(s.inkCount, 24 * 24 - 16 * 16);
    EXPECT_EQ(s.bounds.left, 8);
    EXPECT_EQ(s.bounds.bottom, 32);
    EXPECT_TRUE(c.Ink(8, 8));
    EXPECT_FALSE(c.Ink(20, 20));
}

TEST(GdiWideLine, DashesAlongTheLineWithCapsPerDash) {
    Canvas c(48, 16);
    StrokeOnce({{0, 8}, {40, 8}}, false, GdiGeometricLineAttrs(2, JOIN_ROUND, ENDCAP_BUTT, {5, 5}), c);
    for (LONG x = 0; x < 48; ++x) {
        const bool dash = x < 40 && (x % 10) < 5;
        EXPECT_EQ(c.Ink(x, 7), dash) << x;
        EXPECT_EQ(c.Ink(x, 8), dash) << x;
        EXPECT_FALSE(c.Ink(x, 9)) << x;
    }
    // Start with a gap; square caps add a pixel at both ends of each dash.
    Canvas d(48, 16);
    StrokeOnce({{0, 8}, {40, 8}}, false, GdiGeometricLineAttrs(2, JOIN_ROUND, ENDCAP_SQUARE, {6, 4}, 10, LA_STARTGAP),
               d);
    for (LONG x = 0; x < 48; ++x) {
        // Dashes 6 .. 10, 16 .. 20, 26 .. 30, 36 .. 40, one pixel longer each way.
        const LONG m = x % 10;
        const bool dash = x >= 5 && x < 41 && (m >= 5 || m == 0);
        EXPECT_EQ(d.Ink(x, 8), dash) << x;
    }
}

TEST(GdiWideLine, DashesRunAroundCornersOfAClosedFigure) {
    // A square of side 20 (perimeter 80) with dashes of 25 and gaps of 10:
    // on 0 .. 25, 35 .. 60 and 70 .. 80, where the last dash runs on into
    // the first one across the start corner.
    Canvas c(40, 40);
    StrokeOnce({{5, 5}, {25, 5}, {25, 25}, {5, 25}}, true,
               GdiGeometricLineAttrs(2, JOIN_MITER, ENDCAP_BUTT, {25, 10}), c);
    EXPECT_TRUE(c.Ink(4, 4));     // the start corner is mitred, not cut
    EXPECT_TRUE(c.Ink(15, 5));    // 10
    EXPECT_TRUE(c.Ink(25, 8));    // 23, round the first corner
    EXPECT_FALSE(c.Ink(25, 18));  // 33, a gap
    EXPECT_TRUE(c.Ink(25, 22));   // 37
    EXPECT_TRUE(c.Ink(10, 25));   // 55
    EXPECT_FALSE(c.Ink(5, 22));   // 63, a gap
    EXPECT_TRUE(c.Ink(5, 10));    // 75
}

TEST(GdiWideLine, LinesFarOffTheSurfaceKeepTheirDashesWhereTheyShow) {
    // Each long figure runs far off the surface; its reference starts and
    // ends just off it, at the same place in the dash pattern. What shows
    // must be the same pixels: the part off the surface is skipped, not
    // lost from the pattern.
    XFORMOBJ* x2 = GdiCreateXform(XFORML{2, 0, 0, 2, 0, 0});
    struct Case {
        const char* what;
        std::vector<POINTL> longer, reference;
        bool closed;
        GdiLineAttrs la;
        XFORMOBJ* xform;
    };
    const Case cases[] = {
        {"horizontal, butt", {{-1000000, 20}, {1000000, 20}}, {{-20, 20}, {90, 20}}, false,
         GdiGeometricLineAttrs(3, JOIN_ROUND, ENDCAP_BUTT, {5, 5}), nullptr},
        {"thick, square caps", {{-1000005, 20}, {1000000, 20}}, {{-45, 20}, {100, 20}}, false,
         GdiGeometricLineAttrs(12, JOIN_ROUND, ENDCAP_SQUARE, {10, 10}), nullptr},
        {"thick, just above the surface", {{-1000000, -4}, {1000000, -4}}, {{-40, -4}, {100, -4}}, false,
         GdiGeometricLineAttrs(12, JOIN_ROUND, ENDCAP_ROUND, {10, 10}), nullptr},
        {"diagonal, square caps", {{-600000, -800000}, {600000, 800000}}, {{-12, -16}, {60, 80}}, false,
         GdiGeometricLineAttrs(3, JOIN_ROUND, ENDCAP_SQUARE, {4, 6}), nullptr},
        {"start gap, round caps", {{-1000003, 9}, {1000000, 9}}, {{-23, 9}, {90, 9}}, false,
         GdiGeometricLineAttrs(4, JOIN_ROUND, ENDCAP_ROUND, {3, 2, 1, 4}, 10, LA_STARTGAP), nullptr},
        {"scaled twice: world dashes of 5", {{-2000000, 20}, {2000000, 20}}, {{-40, 20}, {100, 20}}, false,
         GdiGeometricLineAttrs(2, JOIN_ROUND, ENDCAP_BUTT, {5, 5}), x2},
        {"closed figure with far corners", {{-1000000, 10}, {1000000, 10}, {1000000, 30}, {-1000000, 30}},
         {{-20, 10}, {60, 10}, {60, 30}, {-20, 30}}, true, GdiGeometricLineAttrs(3, JOIN_ROUND, ENDCAP_BUTT, {5, 5}), nullptr},
        {"solid wide polyline through the surface",
         {{24 - 4 * 1250000, 20 - 1250000}, {24, 20}, {24 + 4 * 1250000, 20 + 3 * 1250000}},
         {{24 - 4 * 20, 20 - 20}, {24, 20}, {24 + 4 * 10, 20 + 3 * 10}}, false,
         GdiGeometricLineAttrs(5, JOIN_MITER, ENDCAP_SQUARE), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Canvas longer(48, 40), reference(48, 40);
        StrokeOnce(c.longer, c.closed, c.la, longer, c.xform);
        const Stroke r = StrokeOnce(c.reference, c.closed, c.la, reference, c.xform);
        EXPECT_GT(r.inkCount, 0);
        EXPECT_TRUE(longer.Inked() == reference.Inked());
    }
    GdiDeleteXform(x2);
}

// A dashed wide line two million pixels long across a small surface, drawn
// in a child process; its exit code says whether it drew.
ZT_CHILD(long_dashed_line) {
    Canvas c(64, 64);
    Brush black(RGB(0, 0, 0), c.so());
    const POINTL pts[2] = {{-1000000, 32}, {1000000, 32}};
    Path p(GdiCreatePolygonPath(pts, 2, FALSE));
    GdiLineAttrs la = GdiGeometricLineAttrs(3, JOIN_ROUND, ENDCAP_BUTT, {1, 1});
    if (!EngStrokePath(c.so(), p.ppo, nullptr, nullptr, black.pbo, nullptr, la.Get(), kCopy)) return 1;
    return c.Ink(0, 32) && !c.Ink(1, 32) && c.Ink(2, 32) ? 0 : 2;
}

TEST(GdiWideLine, LongDashedLineTakesMemoryForWhatShowsOnly) {
    // A million dashes made and widened take about 400 MB; the
    // 64 dashes on the surface take nothing to speak of. Measured as the
    // child's peak resident size (sanitizers' own memory included).
    constexpr long kBoundKb = 160 * 1024;
    const int pid = zt::SpawnSelf("long_dashed_line", {});
    ASSERT_GT(pid, 0);
    int status = 0;
    struct rusage ru {};
    ASSERT_EQ(::wait4(pid, &status, 0, &ru), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LE(ru.ru_maxrss, kBoundKb);
}

TEST(GdiWideLine, ThinGeometricLineDrawnAsCosmeticAndTransformWidens) {
    Canvas thin(40, 40), cosm(40, 40);
    const std::vector<POINTL> pts = {{3, 4}, {33, 21}};
    StrokeOnce(pts, false, GdiGeometricLineAttrs(0.5f, JOIN_ROUND, ENDCAP_ROUND), thin);
    StrokeOnce(pts, false, GdiCosmeticLineAttrs(), cosm);
    EXPECT_EQ(thin.Inked(), cosm.Inked());

    // World width 2 at a scale of 2 is four device pixels.
    XFORMOBJ* x2 = GdiCreateXform(XFORML{2, 0, 0, 2, 0, 0});
    Canvas wide(48, 40);
    const Stroke s = StrokeOnce({{10, 20}, {30, 20}}, false, GdiGeometricLineAttrs(2, JOIN_ROUND, ENDCAP_BUTT), wide,
                                x2);
    EXPECT_EQ(s.bounds.top, 18);
    EXPECT_EQ(s.bounds.bottom, 22);
    EXPECT_EQ(s.inkCount, 80);
    GdiDeleteXform(x2);
}

TEST(GdiWideLine, BezierCurveStrokedSmoothly) {
    Canvas c(64, 64);
    Brush black(RGB(0, 0, 0), c.so());
    GdiPathBuilder b;
    b.MoveTo(8, 56);
    b.BezierTo(GdiPointFix(8, 8), GdiPointFix(56, 8), GdiPointFix(56, 56));
    Path p(GdiCreatePath(b));
    GdiLineAttrs la = GdiGeometricLineAttrs(3, JOIN_ROUND, ENDCAP_ROUND);
    ASSERT_TRUE(EngStrokePath(c.so(), p.ppo, nullptr, nullptr, black.pbo, nullptr, la.Get(), kCopy));
    // The top of the curve: at t = 1/2, (32, 20).
    EXPECT_TRUE(c.Ink(32, 20));
    EXPECT_FALSE(c.Ink(32, 24));
    EXPECT_FALSE(c.Ink(32, 16));
    // Symmetric about x = 32 up to a pixel's rounding.
    int asym = 0;
    for (LONG y = 0; y < 64; ++y)
        for (LONG x = 1; x < 32; ++x) asym += c.Ink(x, y) != c.Ink(64 - x, y);
    EXPECT_LT(asym, 20);
}

// ---------------------------------------------------------------------------
// Stroke and fill.

TEST(GdiStrokeAndFill, EveryPixelDrawnOnceOutlineOnTop) {
    Path p(GdiCreateRectPath(RECTL{10, 10, 30, 30}));
    for (bool wide : {false, true}) {
        GdiLineAttrs la = wide ? GdiGeometricLineAttrs(4, JOIN_MITER, ENDCAP_BUTT) : GdiCosmeticLineAttrs();
        Canvas fillOnly(40, 40), strokeOnly(40, 40), both(40, 40);
        Brush b1(RGB(0, 0, 0), fillOnly.so()), b2(RGB(0, 0, 0), strokeOnly.so());
        Brush b3(RGB(255, 255, 255), both.so());  // inverts with XOR
        ASSERT_TRUE(EngFillPath(fillOnly.so(), p.ppo, nullptr, b1.pbo, nullptr, kCopy, FP_ALTERNATEMODE));
        ASSERT_TRUE(EngStrokePath(strokeOnly.so(), p.ppo, nullptr, nullptr, b2.pbo, nullptr, la.Get(), kCopy));
        ASSERT_TRUE(EngStrokeAndFillPath(both.so(), p.ppo, nullptr, nullptr, b3.pbo, la.Get(), b3.pbo, nullptr, kXor,
                                         FP_ALTERNATEMODE));
        auto u = fillOnly.Inked();
        const auto s = strokeOnly.Inked();
        u.insert(s.begin(), s.end());
        EXPECT_EQ(both.Inked(), u) << wide;
    }
    // Two brushes on 24 bits: the outline's colour wins where they meet.
    Canvas c(40, 40, BMF_24BPP);
    Brush red(RGB(255, 0, 0), c.so()), blue(RGB(0, 0, 255), c.so());
    GdiLineAttrs la = GdiCosmeticLineAttrs();
    ASSERT_TRUE(EngStrokeAndFillPath(c.so(), p.ppo, nullptr, nullptr, blue.pbo, la.Get(), red.pbo, nullptr, kCopy,
                                     FP_WINDINGMODE));
    EXPECT_EQ(c.Pixel24(10, 10), 0x0000FFu);
    EXPECT_EQ(c.Pixel24(20, 10), 0x0000FFu);
    EXPECT_EQ(c.Pixel24(20, 20), 0xFF0000u);
    EXPECT_EQ(c.Pixel24(30, 20), 0x0000FFu);
    EXPECT_EQ(c.Pixel24(35, 20), 0xFFFFFFu);
}

TEST(GdiStrokePath, DeviceSurfaceWithoutBitsIsRefused) {
    HSURF dev = EngCreateDeviceSurface(nullptr, SIZEL{32, 32}, BMF_1BPP);
    ASSERT_NE(dev, nullptr);
    SURFOBJ* pso = EngLockSurface(dev);
    ASSERT_NE(pso, nullptr);
    Path p(GdiCreateRectPath(RECTL{1, 1, 5, 5}));
    EXPECT_FALSE(EngFillPath(pso, p.ppo, nullptr, nullptr, nullptr, R2_BLACK | (R2_BLACK << 8), FP_ALTERNATEMODE));
    EXPECT_FALSE(EngStrokePath(pso, p.ppo, nullptr, nullptr, nullptr, nullptr, nullptr, R2_BLACK));
    EXPECT_FALSE(EngLineTo(pso, nullptr, nullptr, 0, 0, 5, 5, nullptr, R2_BLACK));
    EngUnlockSurface(pso);
    EngDeleteSurface(dev);
}

}  // namespace
