// Scan conversion of paths: Bézier flattening, the alternate and winding
// fill of polygons into pixel spans (exact in 28.4), and span arithmetic.
#include "gdi_path_internal.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace zplat::gdipath {

namespace {

// Flatness of flattened Béziers: control points within this distance (in
// 28.4 units, 1/8 pixel) of the chord end the subdivision.
constexpr double kFlatTolerance = 2.0;
constexpr int kMaxBezierDepth = 16;

POINTFIX RoundFix(double x, double y) {
    auto r = [](double v) {
        const double q = std::round(v);
        if (q >= static_cast<double>(INT32_MAX)) return static_cast<FIX>(INT32_MAX);
        if (q <= static_cast<double>(INT32_MIN)) return static_cast<FIX>(INT32_MIN);
        return static_cast<FIX>(q);
    };
    return POINTFIX{r(x), r(y)};
}

void Subdivide(const double* x, const double* y, int depth, std::vector<POINTFIX>& out) {
    const double dx = x[3] - x[0], dy = y[3] - y[0];
    const double len2 = dx * dx + dy * dy;
    bool flat;
    if (len2 < 1e-9) {
        const double d1 = (x[1] - x[0]) * (x[1] - x[0]) + (y[1] - y[0]) * (y[1] - y[0]);
        const double d2 = (x[2] - x[0]) * (x[2] - x[0]) + (y[2] - y[0]) * (y[2] - y[0]);
        flat = std::max(d1, d2) <= kFlatTolerance * kFlatTolerance;
    } else {
        const double d1 = std::fabs((x[1] - x[3]) * dy - (y[1] - y[3]) * dx);
        const double d2 = std::fabs((x[2] - x[3]) * dy - (y[2] - y[3]) * dx);
        flat = (d1 + d2) * (d1 + d2) <= kFlatTolerance * kFlatTolerance * len2;
    }
    if (flat || depth >= kMaxBezierDepth) {
        out.push_back(RoundFix(x[3], y[3]));
        return;
    }
    // de Casteljau halves.
    const double x01 = (x[0] + x[1]) / 2, y01 = (y[0] + y[1]) / 2;
    const double x12 = (x[1] + x[2]) / 2, y12 = (y[1] + y[2]) / 2;
    const double x23 = (x[2] + x[3]) / 2, y23 = (y[2] + y[3]) / 2;
    const double xa = (x01 + x12) / 2, ya = (y01 + y12) / 2;
    const double xb = (x12 + x23) / 2, yb = (y12 + y23) / 2;
    const double xm = (xa + xb) / 2, ym = (ya + yb) / 2;
    const double lx[4] = {x[0], x01, xa, xm}, ly[4] = {y[0], y01, ya, ym};
    const double rx[4] = {xm, xb, x23, x[3]}, ry[4] = {ym, yb, y23, y[3]};
    Subdivide(lx, ly, depth + 1, out);
    Subdivide(rx, ry, depth + 1, out);
}

// Ceiling of num / den for den > 0.
__int128 CeilDiv(__int128 num, __int128 den) {
    __int128 q = num / den;
    if (num % den > 0) ++q;
    return q;
}

LONG ClampLong(__int128 v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<LONG>(v);
}

struct Edge {
    int64_t x0, y0, x1, y1;  // y0 < y1
    int dir;                 // +1 when the loop runs downwards here
    LONG rowFirst, rowLast;  // rows whose centres the edge crosses (inclusive)
};

struct Crossing {
    LONG c;  // first pixel whose centre lies right of (or on) the edge
    int dir;
};

}  // namespace

void FlattenBezier(POINTFIX p0, POINTFIX p1, POINTFIX p2, POINTFIX p3, std::vector<POINTFIX>& out) {
    const double x[4] = {double(p0.x), double(p1.x), double(p2.x), double(p3.x)};
    const double y[4] = {double(p0.y), double(p1.y), double(p2.y), double(p3.y)};
    Subdivide(x, y, 0, out);
    out.back() = p3;  // the end point exactly
}

std::vector<FlatFigure> FlattenPath(PATHOBJ* ppo) {
    std::vector<FlatFigure> figs;
    if (!ppo) return figs;
    // The engine reads points as 28.4 whatever a driver asked for.
    const FLONG savedFl = ppo->fl;
    ppo->fl &= ~static_cast<FLONG>(PO_ENUM_AS_INTEGERS);
    PATHOBJ_vEnumStart(ppo);
    bool open = false;
    PATHDATA pd{};
    BOOL more;
    do {
        more = PATHOBJ_bEnum(ppo, &pd);
        if (pd.count == 0 || !pd.pptfx) continue;
        ULONG i = 0;
        if ((pd.flags & PD_BEGINSUBPATH) || !open) {
            FlatFigure f;
            f.resetStyle = (pd.flags & PD_RESETSTYLE) != 0;
            if (!(pd.flags & PD_BEGINSUBPATH) && !figs.empty() && !figs.back().pts.empty()) {
                f.pts.push_back(figs.back().pts.back());  // continues where the last one ended
            } else {
                f.pts.push_back(pd.pptfx[0]);
                i = 1;
            }
            figs.push_back(std::move(f));
            open = true;
        }
        FlatFigure& cur = figs.back();
        if (pd.flags & PD_BEZIERS) {
            for (; i + 2 < pd.count; i += 3) {
                const POINTFIX start = cur.pts.back();
                FlattenBezier(start, pd.pptfx[i], pd.pptfx[i + 1], pd.pptfx[i + 2], cur.pts);
            }
        } else {
            for (; i < pd.count; ++i) cur.pts.push_back(pd.pptfx[i]);
        }
        if (pd.flags & PD_ENDSUBPATH) {
            cur.closed = (pd.flags & PD_CLOSEFIGURE) != 0;
            open = false;
        }
    } while (more);
    ppo->fl = savedFl;
    return figs;
}

bool DrawWindow(const SURFOBJ* pso, CLIPOBJ* pco, RECTL* window) {
    if (!pso || !window) return false;
    RECTL w{0, 0, pso->sizlBitmap.cx, pso->sizlBitmap.cy};
    if (pco && pco->iDComplexity != DC_TRIVIAL) w = gdi::Intersect(w, pco->rclBounds);
    *window = w;
    return !gdi::Empty(w);
}

std::vector<PaintSpan> FillLoops(const std::vector<std::vector<POINTFIX>>& loops, bool winding, const RECTL& window) {
    std::vector<PaintSpan> out;
    if (gdi::Empty(window)) return out;
    std::vector<Edge> edges;
    for (const auto& loop : loops) {
        const size_t n = loop.size();
        if (n < 2) continue;
        for (size_t i = 0; i < n; ++i) {
            const POINTFIX& a = loop[i];
            const POINTFIX& b = loop[(i + 1) % n];
            if (a.y == b.y) continue;
            Edge e;
            if (a.y < b.y) {
                e = Edge{a.x, a.y, b.x, b.y, +1, 0, 0};
            } else {
                e = Edge{b.x, b.y, a.x, a.y, -1, 0, 0};
            }
            // Rows r with y0 <= 16 r < y1.
            const __int128 first = CeilDiv(e.y0, 16);
            const __int128 last = CeilDiv(e.y1, 16) - 1;
            const __int128 lo = std::max<__int128>(first, window.top);
            const __int128 hi = std::min<__int128>(last, static_cast<__int128>(window.bottom) - 1);
            if (lo > hi) continue;
            e.rowFirst = static_cast<LONG>(lo);
            e.rowLast = static_cast<LONG>(hi);
            edges.push_back(e);
        }
    }
    if (edges.empty()) return out;
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.rowFirst < b.rowFirst; });

    std::vector<const Edge*> active;
    std::vector<Crossing> xs;
    size_t next = 0;
    LONG row = edges.front().rowFirst;
    while (next < edges.size() || !active.empty()) {
        if (active.empty() && next < edges.size()) row = std::max(row, edges[next].rowFirst);
        while (next < edges.size() && edges[next].rowFirst <= row) active.push_back(&edges[next++]);
        active.erase(std::remove_if(active.begin(), active.end(), [row](const Edge* e) { return e->rowLast < row; }),
                     active.end());
        if (active.empty()) continue;
        xs.clear();
        const int64_t Y = static_cast<int64_t>(row) * 16;
        for (const Edge* e : active) {
            const __int128 dy = e->y1 - e->y0;
            const __int128 num = static_cast<__int128>(e->x0) * dy + static_cast<__int128>(e->x1 - e->x0) * (Y - e->y0);
            xs.push_back(Crossing{ClampLong(CeilDiv(num, dy * 16)), e->dir});
        }
        std::sort(xs.begin(), xs.end(), [](const Crossing& a, const Crossing& b) { return a.c < b.c; });
        int w = 0;
        for (size_t k = 0; k + 1 < xs.size(); ++k) {
            w += winding ? xs[k].dir : 1;
            const bool inside = winding ? (w != 0) : (w & 1);
            if (!inside) continue;
            const LONG x0 = std::max(xs[k].c, window.left);
            const LONG x1 = std::min(xs[k + 1].c, window.right);
            if (x0 >= x1) continue;
            if (!out.empty() && out.back().y == row && out.back().x1 >= x0)
                out.back().x1 = std::max(out.back().x1, x1);
            else
                out.push_back(PaintSpan{row, x0, x1});
        }
        ++row;
        if (row >= window.bottom) break;
    }
    return out;
}

void NormalizeSpans(std::vector<PaintSpan>& spans) {
    spans.erase(std::remove_if(spans.begin(), spans.end(), [](const PaintSpan& s) { return s.x0 >= s.x1; }),
                spans.end());
    std::sort(spans.begin(), spans.end(), [](const PaintSpan& a, const PaintSpan& b) {
        return a.y != b.y ? a.y < b.y : a.x0 < b.x0;
    });
    size_t o = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        if (o > 0 && spans[o - 1].y == spans[i].y && spans[o - 1].x1 >= spans[i].x0) {
            spans[o - 1].x1 = std::max(spans[o - 1].x1, spans[i].x1);
        } else {
            spans[o++] = spans[i];
        }
    }
    spans.resize(o);
}

std::vector<PaintSpan> SubtractSpans(const std::vector<PaintSpan>& a, const std::vector<PaintSpan>& b) {
    std::vector<PaintSpan> out;
    size_t j = 0;
    for (const PaintSpan& s : a) {
        while (j < b.size() && (b[j].y < s.y || (b[j].y == s.y && b[j].x1 <= s.x0))) ++j;
        LONG cur = s.x0;
        for (size_t k = j; k < b.size() && b[k].y == s.y && b[k].x0 < s.x1; ++k) {
            if (b[k].x0 > cur) out.push_back(PaintSpan{s.y, cur, b[k].x0});
            cur = std::max(cur, b[k].x1);
        }
        if (cur < s.x1) out.push_back(PaintSpan{s.y, cur, s.x1});
    }
    return out;
}

std::vector<PaintSpan> SpansFromPixels(std::vector<POINTL>& pixels, const RECTL& window) {
    std::vector<PaintSpan> out;
    pixels.erase(std::remove_if(pixels.begin(), pixels.end(),
                                [&](const POINTL& p) {
                                    return p.x < window.left || p.x >= window.right || p.y < window.top ||
                                           p.y >= window.bottom;
                                }),
                 pixels.end());
    std::sort(pixels.begin(), pixels.end(),
              [](const POINTL& a, const POINTL& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    for (const POINTL& p : pixels) {
        if (!out.empty() && out.back().y == p.y && out.back().x1 >= p.x) {
            out.back().x1 = std::max(out.back().x1, p.x + 1);
        } else {
            out.push_back(PaintSpan{p.y, p.x, p.x + 1});
        }
    }
    return out;
}

}  // namespace zplat::gdipath
