// Path objects, their enumeration and bounds; line attributes, device style
// steps and world-to-device transforms.
#include "gdi_path_internal.h"

#include "win32/kernel.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace zplat {

using gdipath::PathObj;

namespace {

std::mutex g_lock;
std::unordered_map<PATHOBJ*, std::unique_ptr<PathObj>>& Paths() {
    static std::unordered_map<PATHOBJ*, std::unique_ptr<PathObj>> m;
    return m;
}

struct XformObj {
    XFORMOBJ xo{};
    XFORML m{};
};
std::unordered_map<XFORMOBJ*, std::unique_ptr<XformObj>>& Xforms() {
    static std::unordered_map<XFORMOBJ*, std::unique_ptr<XformObj>> m;
    return m;
}
std::atomic<ULONG> g_xformUniq{1};

std::unordered_map<HDEV, gdipath::StyleStep>& StyleSteps() {
    static std::unordered_map<HDEV, gdipath::StyleStep> m;
    return m;
}

bool IsWholePixel(const POINTFIX& p) { return (p.x & 15) == 0 && (p.y & 15) == 0; }

}  // namespace

// --- fixed point -------------------------------------------------------------------

FIX GdiFixFromDouble(double px) {
    if (std::isnan(px)) return 0;
    const double v = std::round(px * 16.0);
    if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<FIX>(v);
}

// --- builder -------------------------------------------------------------------------

void GdiPathBuilder::MoveTo(POINTFIX p, bool resetStyle) {
    Figure f;
    f.start = p;
    f.resetStyle = resetStyle;
    figures_.push_back(std::move(f));
    open_ = true;
}

GdiPathBuilder::Figure& GdiPathBuilder::Current() {
    if (!open_) {
        const POINTFIX start = figures_.empty() ? POINTFIX{0, 0} : figures_.back().start;
        MoveTo(start, true);
    }
    return figures_.back();
}

void GdiPathBuilder::LineTo(POINTFIX p) {
    Segment s;
    s.p[0] = p;
    Current().segments.push_back(s);
}

void GdiPathBuilder::BezierTo(POINTFIX c1, POINTFIX c2, POINTFIX p) {
    Segment s;
    s.bezier = true;
    s.p[0] = c1;
    s.p[1] = c2;
    s.p[2] = p;
    Current().segments.push_back(s);
}

void GdiPathBuilder::CloseFigure() {
    if (!open_) return;
    figures_.back().closed = true;
    open_ = false;
}

void GdiPathBuilder::Polygon(const POINTL* pts, ULONG count) {
    if (!pts || count == 0) return;
    MoveTo(pts[0].x, pts[0].y);
    for (ULONG i = 1; i < count; ++i) LineTo(pts[i].x, pts[i].y);
    CloseFigure();
}

void GdiPathBuilder::Rectangle(const RECTL& r) {
    MoveTo(r.left, r.top);
    LineTo(r.right, r.top);
    LineTo(r.right, r.bottom);
    LineTo(r.left, r.bottom);
    CloseFigure();
}

void GdiPathBuilder::Ellipse(const RECTL& r) {
    // Centre and radii in 28.4; the control points of a quarter circle sit
    // at kappa times the radius from the axis points.
    const double k = 0.5522847498307936;
    const double cx = (static_cast<double>(r.left) + r.right) * 8.0;
    const double cy = (static_cast<double>(r.top) + r.bottom) * 8.0;
    const double rx = (static_cast<double>(r.right) - r.left) * 8.0;
    const double ry = (static_cast<double>(r.bottom) - r.top) * 8.0;
    auto pt = [](double x, double y) { return POINTFIX{GdiFixFromDouble(x / 16.0), GdiFixFromDouble(y / 16.0)}; };
    MoveTo(pt(cx + rx, cy));
    BezierTo(pt(cx + rx, cy + k * ry), pt(cx + k * rx, cy + ry), pt(cx, cy + ry));
    BezierTo(pt(cx - k * rx, cy + ry), pt(cx - rx, cy + k * ry), pt(cx - rx, cy));
    BezierTo(pt(cx - rx, cy - k * ry), pt(cx - k * rx, cy - ry), pt(cx, cy - ry));
    BezierTo(pt(cx + k * rx, cy - ry), pt(cx + rx, cy - k * ry), pt(cx + rx, cy));
    CloseFigure();
    ellipse_ = true;
}

// --- path objects ------------------------------------------------------------------------

PATHOBJ* GdiCreatePath(const GdiPathBuilder& builder) {
    if (builder.Empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto obj = std::make_unique<PathObj>();
    bool beziers = false, integers = true;
    ULONG curves = 0;
    for (const auto& f : builder.Figures()) {
        PathObj::Rec rec;
        rec.flags = PD_BEGINSUBPATH | (f.resetStyle ? PD_RESETSTYLE : 0);
        rec.first = static_cast<ULONG>(obj->pts.size());
        obj->pts.push_back(f.start);
        bool haveKind = false, kindBezier = false;
        for (const auto& s : f.segments) {
            if (haveKind && s.bezier != kindBezier) {
                rec.count = static_cast<ULONG>(obj->pts.size()) - rec.first;
                obj->recs.push_back(rec);
                rec = PathObj::Rec{};
                rec.first = static_cast<ULONG>(obj->pts.size());
            }
            if (!haveKind || s.bezier != kindBezier) {
                kindBezier = s.bezier;
                haveKind = true;
                if (kindBezier) rec.flags |= PD_BEZIERS;
            }
            const int n = s.bezier ? 3 : 1;
            for (int i = 0; i < n; ++i) obj->pts.push_back(s.p[i]);
            beziers = beziers || s.bezier;
            ++curves;
        }
        rec.count = static_cast<ULONG>(obj->pts.size()) - rec.first;
        obj->recs.push_back(rec);
        obj->recs.back().flags |= PD_ENDSUBPATH | (f.closed ? PD_CLOSEFIGURE : 0);
    }
    RECTFX b{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (const auto& p : obj->pts) {
        integers = integers && IsWholePixel(p);
        b.xLeft = std::min(b.xLeft, p.x);
        b.yTop = std::min(b.yTop, p.y);
        b.xRight = std::max(b.xRight, p.x);
        b.yBottom = std::max(b.yBottom, p.y);
    }
    // Bounds exclude the bottom and right edges: one unit past the extremes
    // (saturated, so that a point at the end of the range stays inside).
    if (b.xRight < INT32_MAX) ++b.xRight;
    if (b.yBottom < INT32_MAX) ++b.yBottom;
    obj->bounds = b;
    obj->po.fl = (beziers ? PO_BEZIERS : 0) | (integers ? PO_ALL_INTEGERS : 0) |
                 (builder.HasEllipse() ? PO_ELLIPSE : 0);
    obj->po.cCurves = curves;
    PATHOBJ* ppo = &obj->po;
    std::lock_guard<std::mutex> g(g_lock);
    Paths()[ppo] = std::move(obj);
    return ppo;
}

PATHOBJ* GdiCreatePolygonPath(const POINTL* pts, ULONG count, BOOL closed) {
    if (!pts || count == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    GdiPathBuilder b;
    b.MoveTo(pts[0].x, pts[0].y);
    for (ULONG i = 1; i < count; ++i) b.LineTo(pts[i].x, pts[i].y);
    if (closed) b.CloseFigure();
    return GdiCreatePath(b);
}

PATHOBJ* GdiCreateRectPath(const RECTL& r) {
    GdiPathBuilder b;
    b.Rectangle(r);
    return GdiCreatePath(b);
}

PATHOBJ* GdiCreateEllipsePath(const RECTL& r) {
    GdiPathBuilder b;
    b.Ellipse(r);
    return GdiCreatePath(b);
}

void GdiDeletePath(PATHOBJ* ppo) {
    std::lock_guard<std::mutex> g(g_lock);
    Paths().erase(ppo);
}

namespace gdipath {

PathObj* FindPath(PATHOBJ* ppo) {
    if (!ppo) return nullptr;
    std::lock_guard<std::mutex> g(g_lock);
    auto it = Paths().find(ppo);
    return it == Paths().end() ? nullptr : it->second.get();
}

bool GetXform(XFORMOBJ* pxo, XFORML* out) {
    return XFORMOBJ_iGetXform(pxo, out) != DDI_ERROR;
}

StyleStep DeviceStyleStep(HDEV hdev) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = StyleSteps().find(hdev);
    return it == StyleSteps().end() ? StyleStep{} : it->second;
}

}  // namespace gdipath

// --- line attributes -----------------------------------------------------------------------

GdiLineAttrs GdiCosmeticLineAttrs(const std::vector<LONG>& style, FLONG flags) {
    GdiLineAttrs a;
    a.la.fl = (flags & (LA_ALTERNATE | LA_STARTGAP)) | (style.empty() ? 0 : LA_STYLED);
    a.la.iJoin = JOIN_ROUND;
    a.la.iEndCap = ENDCAP_ROUND;
    a.la.elWidth.l = 1;
    a.la.eMiterLimit = 10.0f;
    for (LONG v : style) {
        FLOAT_LONG e;
        e.l = v;
        a.style.push_back(e);
    }
    a.la.elStyleState.l = 0;
    a.Get();
    return a;
}

GdiLineAttrs GdiGeometricLineAttrs(FLOATL width, ULONG iJoin, ULONG iEndCap, const std::vector<FLOATL>& dashes,
                                   FLOATL miterLimit, FLONG flags) {
    GdiLineAttrs a;
    a.la.fl = LA_GEOMETRIC | (flags & LA_STARTGAP) | (dashes.empty() ? 0 : LA_STYLED);
    a.la.iJoin = iJoin;
    a.la.iEndCap = iEndCap;
    a.la.elWidth.e = width;
    a.la.eMiterLimit = miterLimit;
    for (FLOATL v : dashes) {
        FLOAT_LONG e;
        e.e = v;
        a.style.push_back(e);
    }
    a.la.elStyleState.e = 0.0f;
    a.Get();
    return a;
}

BOOL GdiSetDeviceStyleStep(HDEV hdev, LONG xStep, LONG yStep, LONG den) {
    if (!hdev || xStep < 0 || yStep < 0 || den < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(g_lock);
    if (den == 0 || (xStep == 0 && yStep == 0))
        StyleSteps().erase(hdev);
    else
        StyleSteps()[hdev] = gdipath::StyleStep{xStep, yStep, den};
    return TRUE;
}

// --- transforms --------------------------------------------------------------------------------

XFORMOBJ* GdiCreateXform(const XFORML& xform) {
    auto obj = std::make_unique<XformObj>();
    obj->m = xform;
    obj->xo.iUniq = g_xformUniq++;
    obj->xo.flAccel = 0;
    XFORMOBJ* pxo = &obj->xo;
    std::lock_guard<std::mutex> g(g_lock);
    Xforms()[pxo] = std::move(obj);
    return pxo;
}

void GdiDeleteXform(XFORMOBJ* pxo) {
    std::lock_guard<std::mutex> g(g_lock);
    Xforms().erase(pxo);
}

}  // namespace zplat

using zplat::gdipath::PathObj;

// --- driver-facing services ------------------------------------------------------------------------

ULONG XFORMOBJ_iGetXform(XFORMOBJ* pxo, XFORML* pxform) {
    XFORML m{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    if (pxo) {
        std::lock_guard<std::mutex> g(zplat::g_lock);
        auto it = zplat::Xforms().find(pxo);
        if (it == zplat::Xforms().end()) return DDI_ERROR;
        m = it->second->m;
    }
    if (pxform) *pxform = m;
    if (m.eM12 != 0.0f || m.eM21 != 0.0f) return GX_GENERAL;
    if (m.eM11 != 1.0f || m.eM22 != 1.0f) return GX_SCALE;
    if (m.eDx != 0.0f || m.eDy != 0.0f) return GX_OFFSET;
    return GX_IDENTITY;
}

void PATHOBJ_vGetBounds(PATHOBJ* ppo, RECTFX* prectfx) {
    if (!prectfx) return;
    PathObj* p = zplat::gdipath::FindPath(ppo);
    *prectfx = p ? p->bounds : RECTFX{0, 0, 0, 0};
}

void PATHOBJ_vEnumStart(PATHOBJ* ppo) {
    if (PathObj* p = zplat::gdipath::FindPath(ppo)) p->pos = 0;
}

BOOL PATHOBJ_bEnum(PATHOBJ* ppo, PATHDATA* ppd) {
    if (!ppd) return FALSE;
    ppd->flags = 0;
    ppd->count = 0;
    ppd->pptfx = nullptr;
    PathObj* p = zplat::gdipath::FindPath(ppo);
    if (!p || p->pos >= p->recs.size()) return FALSE;
    const PathObj::Rec& r = p->recs[p->pos++];
    ppd->flags = r.flags;
    ppd->count = r.count;
    ppd->pptfx = p->pts.data() + r.first;
    return p->pos < p->recs.size();
}
