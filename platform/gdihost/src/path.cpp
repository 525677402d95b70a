// Drawing tools of the host: brushes, pens, paths and the table of hooks.
#include "internal.h"

#include "zplat/gdi_path.h"

#include <cmath>
#include <tuple>

namespace zplat::gdihost {

// --- hooks ---

namespace {

struct HookRow {
    Hook hook;
    ULONG index;  // function index in the driver's table
    FLONG flag;   // hook flag on the device surface
    const char* name;
};
const HookRow kHooks[kHookCount] = {
    {Hook::BitBlt, INDEX_DrvBitBlt, HOOK_BITBLT, "DrvBitBlt"},
    {Hook::CopyBits, INDEX_DrvCopyBits, HOOK_COPYBITS, "DrvCopyBits"},
    {Hook::StretchBlt, INDEX_DrvStretchBlt, HOOK_STRETCHBLT, "DrvStretchBlt"},
    {Hook::PlgBlt, INDEX_DrvPlgBlt, HOOK_PLGBLT, "DrvPlgBlt"},
    {Hook::AlphaBlend, INDEX_DrvAlphaBlend, HOOK_ALPHABLEND, "DrvAlphaBlend"},
    {Hook::GradientFill, INDEX_DrvGradientFill, HOOK_GRADIENTFILL, "DrvGradientFill"},
    {Hook::TransparentBlt, INDEX_DrvTransparentBlt, HOOK_TRANSPARENTBLT, "DrvTransparentBlt"},
    {Hook::Paint, INDEX_DrvPaint, HOOK_PAINT, "DrvPaint"},
    {Hook::LineTo, INDEX_DrvLineTo, HOOK_LINETO, "DrvLineTo"},
    {Hook::StrokePath, INDEX_DrvStrokePath, HOOK_STROKEPATH, "DrvStrokePath"},
    {Hook::FillPath, INDEX_DrvFillPath, HOOK_FILLPATH, "DrvFillPath"},
    {Hook::StrokeAndFillPath, INDEX_DrvStrokeAndFillPath, HOOK_STROKEANDFILLPATH, "DrvStrokeAndFillPath"},
    {Hook::TextOut, INDEX_DrvTextOut, HOOK_TEXTOUT, "DrvTextOut"},
};

const HookRow& RowOf(Hook h) { return kHooks[static_cast<int>(h)]; }

}  // namespace

ULONG HookIndex(Hook h) { return RowOf(h).index; }
FLONG HookFlag(Hook h) { return RowOf(h).flag; }
const char* HookName(Hook h) { return RowOf(h).name; }

// --- brushes and pens ---

Brush Brush::Null() {
    Brush b;
    b.kind = BrushKind::Null;
    return b;
}

Brush Brush::Solid(COLORREF color) {
    Brush b;
    b.kind = BrushKind::Solid;
    b.color = color;
    return b;
}

Brush Brush::Hatch(ULONG hatch, COLORREF color, COLORREF background) {
    Brush b;
    b.kind = BrushKind::Hatch;
    b.hatch = hatch;
    b.color = color;
    b.background = background;
    return b;
}

Brush Brush::Pattern(const std::array<BYTE, 8>& rows, COLORREF color, COLORREF background) {
    Brush b;
    b.kind = BrushKind::Pattern;
    b.pattern = rows;
    b.color = color;
    b.background = background;
    return b;
}

namespace {
// Only the fields the kind uses take part in comparisons.
auto BrushKey(const Brush& b) {
    const bool two = b.kind == BrushKind::Hatch || b.kind == BrushKind::Pattern;
    return std::make_tuple(static_cast<int>(b.kind), b.kind == BrushKind::Null ? 0u : b.color,
                           two ? b.background : 0u, b.kind == BrushKind::Hatch ? b.hatch : 0u,
                           b.kind == BrushKind::Pattern ? b.pattern : std::array<BYTE, 8>{});
}
}  // namespace

bool Brush::operator==(const Brush& o) const { return BrushKey(*this) == BrushKey(o); }
bool Brush::operator<(const Brush& o) const { return BrushKey(*this) < BrushKey(o); }

Pen Pen::Null() {
    Pen p;
    p.null = true;
    return p;
}

Pen Pen::Solid(COLORREF color, FLOAT width) {
    Pen p;
    p.color = color;
    p.width = width;
    return p;
}

// --- paths ---

void Path::MoveTo(double x, double y) {
    pts_.push_back(POINTFIX{GdiFixFromDouble(x), GdiFixFromDouble(y)});
    types_.push_back(kPathMoveTo);
}

void Path::LineTo(double x, double y) {
    pts_.push_back(POINTFIX{GdiFixFromDouble(x), GdiFixFromDouble(y)});
    types_.push_back(kPathLineTo);
}

void Path::BezierTo(double x1, double y1, double x2, double y2, double x3, double y3) {
    pts_.push_back(POINTFIX{GdiFixFromDouble(x1), GdiFixFromDouble(y1)});
    pts_.push_back(POINTFIX{GdiFixFromDouble(x2), GdiFixFromDouble(y2)});
    pts_.push_back(POINTFIX{GdiFixFromDouble(x3), GdiFixFromDouble(y3)});
    types_.insert(types_.end(), 3, kPathBezierTo);
}

void Path::Close() {
    if (!types_.empty() && (types_.back() & ~kPathClose) != kPathMoveTo) types_.back() |= kPathClose;
}

void Path::AddRect(const RECTL& r) {
    MoveTo(r.left, r.top);
    LineTo(r.right, r.top);
    LineTo(r.right, r.bottom);
    LineTo(r.left, r.bottom);
    Close();
}

void Path::AddEllipse(const RECTL& r0) {
    const RECTL r = RectNormalize(r0);
    // Four cubic arcs; 0.5523 is the usual circle constant 4/3 (sqrt 2 - 1).
    const double k = 0.5522847498;
    const double cx = (r.left + r.right) / 2.0, cy = (r.top + r.bottom) / 2.0;
    const double rx = (r.right - r.left) / 2.0, ry = (r.bottom - r.top) / 2.0;
    MoveTo(cx + rx, cy);
    BezierTo(cx + rx, cy + k * ry, cx + k * rx, cy + ry, cx, cy + ry);
    BezierTo(cx - k * rx, cy + ry, cx - rx, cy + k * ry, cx - rx, cy);
    BezierTo(cx - rx, cy - k * ry, cx - k * rx, cy - ry, cx, cy - ry);
    BezierTo(cx + k * rx, cy - ry, cx + rx, cy - k * ry, cx + rx, cy);
    Close();
}

void Path::AddPolygon(const std::vector<POINTL>& pts) {
    if (pts.empty()) return;
    AddPolyline(pts);
    Close();
}

void Path::AddPolyline(const std::vector<POINTL>& pts) {
    for (size_t i = 0; i < pts.size(); ++i) {
        if (i == 0)
            MoveTo(pts[i].x, pts[i].y);
        else
            LineTo(pts[i].x, pts[i].y);
    }
}

bool Path::HasBeziers() const {
    for (BYTE t : types_)
        if ((t & ~kPathClose) == kPathBezierTo) return true;
    return false;
}

RECTL Path::Bounds() const {
    if (pts_.empty()) return RECTL{0, 0, 0, 0};
    FIX l = pts_[0].x, t = pts_[0].y, r = l, b = t;
    for (const POINTFIX& p : pts_) {
        l = std::min(l, p.x);
        t = std::min(t, p.y);
        r = std::max(r, p.x);
        b = std::max(b, p.y);
    }
    // Whole pixels that any point touches, right and bottom exclusive.
    auto floorDiv = [](FIX v) { return static_cast<LONG>(v >= 0 ? v / 16 : -((-v + 15) / 16)); };
    return RECTL{floorDiv(l), floorDiv(t), floorDiv(r) + 1, floorDiv(b) + 1};
}

Path Path::Shifted(LONG dx, LONG dy) const {
    Path p = *this;
    for (POINTFIX& pt : p.pts_) {
        pt.x -= GdiFixFromPixels(dx);
        pt.y -= GdiFixFromPixels(dy);
    }
    return p;
}

}  // namespace zplat::gdihost
