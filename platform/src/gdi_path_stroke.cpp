// Stroking: cosmetic lines by the diamond rule with styles, and geometric
// wide lines as the union of convex pieces (segment bands, joins, caps),
// dashed along their length in world units.
#include "gdi_path_internal.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace zplat::gdipath {

namespace {

constexpr double kPi = 3.14159265358979323846;
// How closely circles of round joins and caps follow the true circle, in
// device pixels.
constexpr double kCircleTolerance = 1.0 / 32.0;
// How far miter spikes are followed off the window, in half line widths.
constexpr double kMiterReach = 16.0;

__int128 FloorDiv(__int128 num, __int128 den) {  // den > 0
    __int128 q = num / den;
    if (num % den < 0) --q;
    return q;
}
__int128 CeilDiv(__int128 num, __int128 den) {  // den > 0
    __int128 q = num / den;
    if (num % den > 0) ++q;
    return q;
}

// --- geometry in doubles ---------------------------------------------------------

struct Pt {
    double x = 0, y = 0;
};
Pt operator+(Pt a, Pt b) { return Pt{a.x + b.x, a.y + b.y}; }
Pt operator-(Pt a, Pt b) { return Pt{a.x - b.x, a.y - b.y}; }
Pt operator*(Pt a, double k) { return Pt{a.x * k, a.y * k}; }
double Dot(Pt a, Pt b) { return a.x * b.x + a.y * b.y; }
double Cross(Pt a, Pt b) { return a.x * b.y - a.y * b.x; }
double Len(Pt a) { return std::sqrt(Dot(a, a)); }
Pt Unit(Pt a) {
    const double l = Len(a);
    return l > 0 ? a * (1.0 / l) : Pt{1, 0};
}

struct Affine {
    double m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
    Pt Apply(Pt p) const { return Pt{m11 * p.x + m21 * p.y + dx, m12 * p.x + m22 * p.y + dy}; }
    double Det() const { return m11 * m22 - m12 * m21; }
    Affine Inverse() const {
        const double d = Det();
        Affine r;
        r.m11 = m22 / d;
        r.m12 = -m12 / d;
        r.m21 = -m21 / d;
        r.m22 = m11 / d;
        r.dx = -(r.m11 * dx + r.m21 * dy);
        r.dy = -(r.m12 * dx + r.m22 * dy);
        return r;
    }
};

// A run of a dashed figure: its points, and the line's direction for a run
// of one point (a zero-length dash).
struct Piece {
    std::vector<Pt> pts;
    Pt dir{1, 0};
    bool closed = false;
};

class Stroker {
public:
    Stroker(double halfWidth, ULONG join, ULONG cap, double miterLimit, double circleTol)
        : h_(halfWidth), join_(join), cap_(cap), miter_(std::max(1.0, miterLimit)) {
        // Enough sides that the polygon stays within the tolerance.
        const double c = 1.0 - std::min(1.0, circleTol / std::max(h_, 1e-9));
        const double n = c <= -1.0 ? 8.0 : std::ceil(kPi / std::acos(c));
        sides_ = static_cast<int>(std::clamp(n, 8.0, 4096.0));
    }

    void Stroke(const Piece& piece) {
        std::vector<Pt> pts;
        for (const Pt& p : piece.pts)
            if (pts.empty() || Len(p - pts.back()) > 1e-9) pts.push_back(p);
        bool closed = piece.closed;
        if (closed && pts.size() > 1 && Len(pts.back() - pts.front()) <= 1e-9) pts.pop_back();
        if (pts.empty()) return;
        if (pts.size() == 1) {
            DotCap(pts[0], piece.dir);
            return;
        }
        const size_t n = pts.size();
        if (closed) {
            for (size_t i = 0; i < n; ++i) Band(pts[i], pts[(i + 1) % n], false, false);
            for (size_t i = 0; i < n; ++i)
                Join(pts[i], Unit(pts[i] - pts[(i + n - 1) % n]), Unit(pts[(i + 1) % n] - pts[i]));
            return;
        }
        const bool square = cap_ == ENDCAP_SQUARE;
        for (size_t i = 0; i + 1 < n; ++i) Band(pts[i], pts[i + 1], square && i == 0, square && i + 2 == n);
        for (size_t i = 1; i + 1 < n; ++i) Join(pts[i], Unit(pts[i] - pts[i - 1]), Unit(pts[i + 1] - pts[i]));
        if (cap_ == ENDCAP_ROUND) {
            Circle(pts.front());
            Circle(pts.back());
        }
    }

    std::vector<std::vector<Pt>>& Polys() { return polys_; }

private:
    void Add(std::vector<Pt> p) {
        double area = 0;
        for (size_t i = 0; i < p.size(); ++i) area += Cross(p[i], p[(i + 1) % p.size()]);
        if (std::fabs(area) < 1e-12) return;
        if (area < 0) std::reverse(p.begin(), p.end());
        polys_.push_back(std::move(p));
    }
    void Circle(Pt c) {
        std::vector<Pt> p;
        p.reserve(sides_);
        for (int i = 0; i < sides_; ++i) {
            const double a = 2 * kPi * i / sides_;
            p.push_back(Pt{c.x + h_ * std::cos(a), c.y + h_ * std::sin(a)});
        }
        Add(std::move(p));
    }
    void DotCap(Pt c, Pt dir) {
        if (cap_ == ENDCAP_ROUND) {
            Circle(c);
        } else if (cap_ == ENDCAP_SQUARE) {
            const Pt d = Unit(dir) * h_;
            const Pt n{-d.y, d.x};
            Add({c - d + n, c + d + n, c + d - n, c - d - n});
        }
    }
    void Band(Pt a, Pt b, bool extendStart, bool extendEnd) {
        const Pt d = Unit(b - a);
        const Pt n = Pt{-d.y, d.x} * h_;
        if (extendStart) a = a - d * h_;
        if (extendEnd) b = b + d * h_;
        Add({a + n, b + n, b - n, a - n});
    }
    void Join(Pt v, Pt d1, Pt d2) {
        const double cr = Cross(d1, d2);
        const double dt = Dot(d1, d2);
        if (std::fabs(cr) < 1e-12 && dt > 0) return;  // straight on
        if (join_ == JOIN_ROUND) {
            Circle(v);
            return;
        }
        // The offsets on the outer side of the turn.
        const Pt n1 = cr > 0 ? Pt{d1.y, -d1.x} : Pt{-d1.y, d1.x};
        const Pt n2 = cr > 0 ? Pt{d2.y, -d2.x} : Pt{-d2.y, d2.x};
        const Pt a = v + n1 * h_, b = v + n2 * h_;
        const double cosA = Dot(n1, n2);
        if (join_ == JOIN_MITER && 1.0 + cosA > 1e-12) {
            // Miter length over line width: 1 / cos(half the turn).
            const double ratio = 1.0 / std::sqrt((1.0 + cosA) / 2.0);
            if (ratio <= miter_) {
                const Pt tip = v + (n1 + n2) * (h_ / (1.0 + cosA));
                Add({v, a, tip, b});
                return;
            }
        }
        Add({v, a, b});
    }

    double h_;
    ULONG join_, cap_;
    double miter_;
    int sides_ = 8;
    std::vector<std::vector<Pt>> polys_;
};

// The part of a segment that can show: the parameters t0 <= t1 in [0, 1]
// of the device segment a .. b inside the window grown by a margin (Liang
// and Barsky). False when none of it is inside.
struct ClipBox {
    double left = 0, top = 0, right = 0, bottom = 0;
    bool Visible(Pt a, Pt b, double* t0, double* t1) const {
        double lo = 0, hi = 1;
        const double d[2] = {b.x - a.x, b.y - a.y};
        const double from[2] = {a.x, a.y};
        const double min[2] = {left, top}, max[2] = {right, bottom};
        for (int k = 0; k < 2; ++k) {
            if (d[k] == 0) {
                if (from[k] < min[k] || from[k] > max[k]) return false;
                continue;
            }
            double ta = (min[k] - from[k]) / d[k], tb = (max[k] - from[k]) / d[k];
            if (ta > tb) std::swap(ta, tb);
            lo = std::max(lo, ta);
            hi = std::min(hi, tb);
            if (lo > hi) return false;
        }
        *t0 = lo;
        *t1 = hi;
        return true;
    }
};

// Cuts figures into the runs that are drawn: dashes along them (lengths in
// the same units as the points; none for a solid line), and only the parts
// that come near the window. A figure leaves the clip box outside the reach
// of the pen, so a run is ended there with nothing of its end visible, and
// the dash pattern moves on over the rest without making its dashes: the
// work is bounded by the window, however long the line.
class Dasher {
public:
    Dasher(const std::vector<double>& lens, bool startGap, const ClipBox& box, const Affine& toDevice)
        : lens_(lens), startGap_(startGap), box_(box), toDevice_(toDevice) {
        for (double l : lens_) cycle_ += l;
        Reset();
    }
    void Reset() {
        idx_ = 0;
        remain_ = lens_.empty() ? HUGE_VAL : lens_[0];
    }
    bool On() const { return lens_.empty() || ((idx_ & 1) == 0) != startGap_; }

    // Cuts one figure into runs (appended to out).
    void Cut(const std::vector<Pt>& pts, bool closed, std::vector<Piece>& out) {
        std::vector<Pt> path = pts;
        if (closed && !path.empty()) path.push_back(path.front());
        if (path.size() < 2) {
            double t0 = 0, t1 = 0;
            if (!path.empty() && On() && Visible(path[0], path[0], &t0, &t1))
                out.push_back(Piece{{path[0]}, Pt{1, 0}, false});
            return;
        }
        out_ = &out;
        firstOut_ = out.size();
        const bool onAtStart = On();
        cur_ = Piece{};
        have_ = false;
        firstWhole_ = onAtStart;
        if (onAtStart) {
            cur_.pts.push_back(path[0]);
            have_ = true;
        }
        bool cutAny = false;
        for (size_t i = 0; i + 1 < path.size(); ++i) {
            const Pt a = path[i], b = path[i + 1];
            const double L = Len(b - a);
            if (L <= 0) continue;
            const Pt d = (b - a) * (1.0 / L);
            double t0 = 0, t1 = 0;
            if (!Visible(a, b, &t0, &t1)) {
                Skip(L, b, d);
                cutAny = true;
                continue;
            }
            if (t0 > 0) {
                Skip(L * t0, a + d * (L * t0), d);
                cutAny = true;
            }
            const double tEnd = L * t1;
            double t = L * t0;
            while (remain_ <= tEnd - t) {
                t += remain_;
                const Pt p = a + d * t;
                if (On()) {
                    cur_.pts.push_back(p);
                    cur_.dir = d;
                    Emit();
                } else {
                    cur_ = Piece{};
                    cur_.pts.push_back(p);
                    cur_.dir = d;
                    have_ = true;
                }
                cutAny = true;
                Advance();
            }
            remain_ -= (tEnd - t);
            if (t1 < 1) {
                if (have_) {
                    cur_.pts.push_back(a + d * tEnd);
                    cur_.dir = d;
                }
                Skip(L - tEnd, b, d);
                cutAny = true;
            } else if (have_) {
                cur_.pts.push_back(b);
                cur_.dir = d;
            }
        }
        // A run that begins where the figure ends off the box shows nothing.
        double u0 = 0, u1 = 0;
        if (have_ && cur_.pts.size() == 1 && !Visible(cur_.pts[0], cur_.pts[0], &u0, &u1)) have_ = false;
        if (have_ && !cur_.pts.empty()) {
            if (closed && !cutAny) {
                // One dash around the whole figure: still a closed figure.
                Piece whole{pts, Pt{1, 0}, true};
                out.push_back(whole);
                return;
            }
            if (closed && firstWhole_ && out.size() > firstOut_) {
                // The last dash runs on into the first one across the start.
                Piece& first = out[firstOut_];
                cur_.pts.insert(cur_.pts.end(), first.pts.begin() + 1, first.pts.end());
                first = cur_;
                return;
            }
            out.push_back(cur_);
        }
    }

private:
    bool Visible(Pt a, Pt b, double* t0, double* t1) const {
        return box_.Visible(toDevice_.Apply(a), toDevice_.Apply(b), t0, t1);
    }
    void Emit() {
        out_->push_back(cur_);
        cur_ = Piece{};
        have_ = false;
    }
    void Advance() {
        idx_ = (idx_ + 1) % lens_.size();
        remain_ = lens_[idx_];
    }
    // Moves len along the figure outside the clip box, to the point `to`:
    // the run being made ends where it left the box, and the pattern
    // advances by whole cycles at once.
    void Skip(double len, Pt to, Pt dir) {
        if (have_ && cur_.pts.size() > 1) Emit();
        if (out_->size() == firstOut_) firstWhole_ = false;
        cur_ = Piece{};
        have_ = false;
        if (!lens_.empty()) {
            if (len >= remain_) {
                len -= remain_;
                Advance();
                if (cycle_ > 0) len = std::fmod(len, cycle_);
                while (len >= remain_) {
                    len -= remain_;
                    Advance();
                }
            }
            remain_ -= len;
        }
        if (On()) {
            cur_.pts.push_back(to);
            cur_.dir = dir;
            have_ = true;
        }
    }

    std::vector<double> lens_;
    bool startGap_;
    ClipBox box_;
    Affine toDevice_;
    double cycle_ = 0;
    size_t idx_ = 0;
    double remain_ = 0;
    // The figure being cut.
    std::vector<Piece>* out_ = nullptr;
    size_t firstOut_ = 0;
    Piece cur_;
    bool have_ = false;
    bool firstWhole_ = false;  // the first run starts at the figure's start
};

std::vector<POINTFIX> ToDeviceFix(const std::vector<Pt>& world, const Affine& toDevice) {
    std::vector<POINTFIX> out;
    out.reserve(world.size());
    for (const Pt& w : world) {
        const Pt d = toDevice.Apply(w);
        out.push_back(POINTFIX{GdiFixFromDouble(d.x), GdiFixFromDouble(d.y)});
    }
    return out;
}

}  // namespace

// --- cosmetic styles ------------------------------------------------------------------

bool CosmeticStyle::Next(bool xMajor) {
    if (!styled) return true;
    const size_t idx = static_cast<size_t>(std::upper_bound(bounds.begin(), bounds.end(), pos) - bounds.begin());
    const bool on = ((idx & 1) == 0) != startGap;
    pos = (pos + (xMajor ? xStep : yStep)) % cycle;
    return on;
}

CosmeticStyle MakeCosmeticStyle(const LINEATTRS* la, StyleStep step) {
    CosmeticStyle st;
    if (!la) return st;
    std::vector<int64_t> lens;
    if (la->fl & LA_ALTERNATE) {
        lens = {1, 1};
        st.xStep = st.yStep = st.den = 1;
    } else if ((la->fl & LA_STYLED) && la->cstyle > 0 && la->pstyle) {
        for (ULONG i = 0; i < la->cstyle; ++i) lens.push_back(std::max<int64_t>(0, la->pstyle[i].l));
        st.xStep = std::max<LONG>(0, step.x);
        st.yStep = std::max<LONG>(0, step.y);
        st.den = step.den > 0 ? step.den : 1;
    } else {
        return st;
    }
    // An odd count repeats with dashes and gaps swapped.
    if (lens.size() % 2) {
        const auto copy = lens;
        lens.insert(lens.end(), copy.begin(), copy.end());
    }
    int64_t total = 0;
    for (int64_t& l : lens) {
        l *= st.den;
        total += l;
        st.bounds.push_back(total);
    }
    if (total <= 0) {
        st.bounds.clear();
        return st;
    }
    st.styled = true;
    st.startGap = (la->fl & LA_STARTGAP) != 0;
    st.cycle = total;
    const ULONG state = static_cast<ULONG>(la->elStyleState.l);
    const int64_t high = (state >> 16) & 0xFFFF, low = state & 0xFFFF;
    st.pos = (high * st.den + low) % total;
    return st;
}

LONG CosmeticStyleState(const CosmeticStyle& st) {
    if (!st.styled) return 0;
    const int64_t high = (st.pos / st.den) & 0xFFFF, low = (st.pos % st.den) & 0xFFFF;
    return static_cast<LONG>((high << 16) | low);
}

// --- cosmetic lines -------------------------------------------------------------------------

void CosmeticLine(POINTFIX a, POINTFIX b, CosmeticStyle* style, const RECTL& window, std::vector<POINTL>& out) {
    const int64_t x0 = a.x, y0 = a.y, x1 = b.x, y1 = b.y;
    const int64_t dx = x1 - x0, dy = y1 - y0;
    if (dx == 0 && dy == 0) return;
    const bool xMajor = (dx < 0 ? -dx : dx) >= (dy < 0 ? -dy : dy);
    // Along the major axis: p (start), e (end), d (delta); minor: q, f.
    const int64_t p0 = xMajor ? x0 : y0, p1 = xMajor ? x1 : y1, dp = p1 - p0;
    const int64_t q0 = xMajor ? y0 : x0, dq = xMajor ? dy : dx;
    // Pixels m of the major axis whose diamonds the line leaves: those with
    // p0 - 8 < 16 m <= p1 - 8 going up, p1 + 8 <= 16 m < p0 + 8 going down.
    // A line that starts where the previous one ended (in the same
    // direction) goes on with the next pixel: no gap, no pixel twice.
    __int128 mFirst, mLast;
    int step;
    if (dp > 0) {
        mFirst = FloorDiv(p0 - 8, 16) + 1;
        mLast = FloorDiv(p1 - 8, 16);
        step = 1;
    } else {
        mFirst = CeilDiv(p0 + 8, 16) - 1;
        mLast = CeilDiv(p1 + 8, 16);
        step = -1;
    }
    const __int128 count = (mLast - mFirst) * step + 1;
    if (count <= 0) return;
    // Only the part inside the window is walked; the style advances over
    // the rest.
    const LONG lo = xMajor ? window.left : window.top;
    const LONG hi = (xMajor ? window.right : window.bottom) - 1;
    __int128 skip = 0, walk = count;
    if (step > 0) {
        if (mFirst < lo) skip = lo - mFirst;
        const __int128 endIn = std::min<__int128>(mLast, hi);
        walk = endIn - (mFirst + skip) + 1;
    } else {
        if (mFirst > hi) skip = mFirst - hi;
        const __int128 endIn = std::max<__int128>(mLast, lo);
        walk = (mFirst - skip) - endIn + 1;
    }
    if (style && style->styled && skip > 0) {
        const __int128 adv = skip * (xMajor ? style->xStep : style->yStep);
        style->pos = static_cast<int64_t>((style->pos + adv % style->cycle) % style->cycle);
    }
    if (walk <= 0) {
        if (style && style->styled && count - skip > 0) {
            const __int128 adv = (count - skip) * (xMajor ? style->xStep : style->yStep);
            style->pos = static_cast<int64_t>((style->pos + adv % style->cycle) % style->cycle);
        }
        return;
    }
    // The minor coordinate at 16 m, rounded to the nearest pixel centre,
    // halves to the lower pixel (the top or left one):
    // n = ceil((q0 + dq (16 m - p0) / dp - 8) / 16).
    const __int128 sgn = dp > 0 ? 1 : -1;
    const __int128 den = 16 * static_cast<__int128>(dp) * sgn;
    const LONG minorLo = xMajor ? window.top : window.left;
    const LONG minorHi = xMajor ? window.bottom : window.right;
    __int128 m = mFirst + skip * step;
    for (__int128 k = 0; k < walk; ++k, m += step) {
        const __int128 num = (static_cast<__int128>(q0 - 8) * dp + static_cast<__int128>(dq) * (16 * m - p0)) * sgn;
        const __int128 n = CeilDiv(num, den);
        const bool on = style ? style->Next(xMajor) : true;
        if (!on || n < minorLo || n >= minorHi) continue;
        const LONG mm = static_cast<LONG>(m), nn = static_cast<LONG>(n);
        out.push_back(xMajor ? POINTL{mm, nn} : POINTL{nn, mm});
    }
    const __int128 rest = count - skip - walk;
    if (style && style->styled && rest > 0) {
        const __int128 adv = rest * (xMajor ? style->xStep : style->yStep);
        style->pos = static_cast<int64_t>((style->pos + adv % style->cycle) % style->cycle);
    }
}

// --- strokes ----------------------------------------------------------------------------------

std::vector<PaintSpan> StrokeSpans(SURFOBJ* pso, PATHOBJ* ppo, XFORMOBJ* pxo, LINEATTRS* la, const RECTL& window) {
    const std::vector<FlatFigure> figs = FlattenPath(ppo);
    auto cosmetic = [&](const std::vector<std::vector<POINTFIX>>& runs, const std::vector<bool>& closed,
                        const std::vector<bool>& reset, CosmeticStyle* style) {
        std::vector<POINTL> pixels;
        for (size_t f = 0; f < runs.size(); ++f) {
            const auto& pts = runs[f];
            if (style && reset[f]) style->pos = 0;
            for (size_t i = 0; i + 1 < pts.size(); ++i) CosmeticLine(pts[i], pts[i + 1], style, window, pixels);
            if (closed[f] && pts.size() > 1) CosmeticLine(pts.back(), pts.front(), style, window, pixels);
        }
        return SpansFromPixels(pixels, window);
    };

    if (!la || !(la->fl & LA_GEOMETRIC)) {
        CosmeticStyle style = MakeCosmeticStyle(la, DeviceStyleStep(pso ? pso->hdev : nullptr));
        std::vector<std::vector<POINTFIX>> runs;
        std::vector<bool> closed, reset;
        for (const auto& f : figs) {
            runs.push_back(f.pts);
            closed.push_back(f.closed);
            reset.push_back(f.resetStyle);
        }
        auto spans = cosmetic(runs, closed, reset, style.styled ? &style : nullptr);
        if (la && style.styled) la->elStyleState.l = CosmeticStyleState(style);
        return spans;
    }

    // Geometric: widen in world units.
    XFORML xf{1, 0, 0, 1, 0, 0};
    if (!GetXform(pxo, &xf)) xf = XFORML{1, 0, 0, 1, 0, 0};
    Affine toDevice{xf.eM11, xf.eM12, xf.eM21, xf.eM22, xf.eDx, xf.eDy};
    const double det = toDevice.Det();
    const double width = std::isfinite(la->elWidth.e) ? la->elWidth.e : 0.0;
    const double scale = std::sqrt(std::fabs(det));
    const bool invertible = std::isfinite(det) && std::fabs(det) > 1e-12;
    const Affine toWorld = invertible ? toDevice.Inverse() : Affine{};
    const Affine back = invertible ? toDevice : Affine{};

    std::vector<double> dashes;
    if ((la->fl & LA_STYLED) && la->cstyle > 0 && la->pstyle) {
        double total = 0;
        for (ULONG i = 0; i < la->cstyle; ++i) {
            const double v = std::isfinite(la->pstyle[i].e) ? std::max(0.0, double(la->pstyle[i].e)) : 0.0;
            dashes.push_back(v);
            total += v;
        }
        if (dashes.size() % 2) {
            const auto copy = dashes;
            dashes.insert(dashes.end(), copy.begin(), copy.end());
        }
        if (!(total > 0)) dashes.clear();
    }
    const double deviceWidth = width * (invertible ? scale : 1.0);
    // Only what comes within the pen's reach of the window is widened: the
    // clip box is the window grown by the farthest a cap or join reaches
    // from its point, through the transform's largest stretch. Miters are
    // counted up to kMiterReach half widths (past that a spike from a corner
    // far off the page is left out), so that a huge limit does not undo the
    // bound.
    double stretch = 1.0;
    if (invertible) {
        const double a = back.m11 * back.m11 + back.m12 * back.m12 + back.m21 * back.m21 + back.m22 * back.m22;
        stretch = std::sqrt((a + std::sqrt(std::max(0.0, a * a - 4 * det * det))) / 2);
    }
    const double reach = width / 2.0 * stretch * (std::isfinite(la->eMiterLimit) ? std::clamp(double(la->eMiterLimit), std::sqrt(2.0), kMiterReach) : kMiterReach) + 2.0;
    const ClipBox box{window.left - reach, window.top - reach, window.right + reach, window.bottom + reach};
    if (gdi::Empty(window)) return {};
    Dasher dasher(dashes, (la->fl & LA_STARTGAP) != 0, box, back);

    std::vector<Piece> pieces;
    for (const auto& f : figs) {
        std::vector<Pt> world;
        world.reserve(f.pts.size());
        for (const POINTFIX& p : f.pts) world.push_back(toWorld.Apply(Pt{p.x / 16.0, p.y / 16.0}));
        if (f.resetStyle) dasher.Reset();
        dasher.Cut(world, f.closed, pieces);
    }

    if (!(deviceWidth >= 1.0)) {
        // Thinner than a pixel: drawn as one-pixel lines so that it shows.
        std::vector<std::vector<POINTFIX>> runs;
        std::vector<bool> closed, reset;
        for (const Piece& p : pieces) {
            runs.push_back(ToDeviceFix(p.pts, back));
            closed.push_back(p.closed);
            reset.push_back(false);
        }
        return cosmetic(runs, closed, reset, nullptr);
    }

    const double worldTolerance = kCircleTolerance / (invertible ? scale : 1.0);
    Stroker stroker(width / 2.0, la->iJoin, la->iEndCap, la->eMiterLimit, worldTolerance);
    for (const Piece& p : pieces) stroker.Stroke(p);
    std::vector<std::vector<POINTFIX>> loops;
    loops.reserve(stroker.Polys().size());
    for (const auto& poly : stroker.Polys()) loops.push_back(ToDeviceFix(poly, back));
    return FillLoops(loops, true, window);
}

}  // namespace zplat::gdipath
