// The GDI side of paths, lines and text: what Windows builds inside GDI from
// an application's drawing and hands to a driver's DrvFillPath,
// DrvStrokePath, DrvStrokeAndFillPath and DrvTextOut (which pass it on to
// the engine's EngFillPath, EngStrokePath, EngStrokeAndFillPath and
// EngTextOut). For the GDI host and for tests.
//
// Coordinates are device pixels; path points are 28.4 fixed point (16 units
// a pixel) with pixel centres at whole pixels, as the driver interface has
// them. Objects made here are released by the matching GdiDelete* call; the
// driver-facing PATHOBJ_*, STROBJ_*, FONTOBJ_* and XFORMOBJ_* functions of
// win32/winddi.h work on them.
#pragma once

#include "win32/winddi.h"

#include <string>
#include <vector>

namespace zplat {

// --- fixed point -------------------------------------------------------------------

// Whole pixels to 28.4, saturated to the range of FIX.
constexpr FIX GdiFixFromPixels(LONG px) {
    return px > 0x7FFFFFF    ? static_cast<FIX>(0x7FFFFFFF)
           : px < -0x8000000 ? static_cast<FIX>(-0x7FFFFFFF - 1)
                             : px * 16;
}
// A real coordinate in pixels to 28.4, rounded to the nearest unit and
// saturated to the range of FIX.
FIX GdiFixFromDouble(double px);
inline POINTFIX GdiPointFix(LONG x, LONG y) { return POINTFIX{GdiFixFromPixels(x), GdiFixFromPixels(y)}; }

// --- paths ---------------------------------------------------------------------------

// Collects the figures (sub-paths) of a path: each begins with MoveTo and
// continues with lines and cubic Béziers; CloseFigure closes it (stroking
// then joins its last point to its first). A LineTo or BezierTo after a
// closed figure begins a new figure at the closed figure's first point, as
// GDI's current position does; one before any MoveTo begins at (0, 0).
class GdiPathBuilder {
public:
    // resetStyle: styled lines start their style anew with this figure
    // (PD_RESETSTYLE); otherwise the style continues from the previous one.
    void MoveTo(POINTFIX p, bool resetStyle = true);
    void LineTo(POINTFIX p);
    void BezierTo(POINTFIX c1, POINTFIX c2, POINTFIX p);
    void CloseFigure();
    // Whole-pixel conveniences.
    void MoveTo(LONG x, LONG y, bool resetStyle = true) { MoveTo(GdiPointFix(x, y), resetStyle); }
    void LineTo(LONG x, LONG y) { LineTo(GdiPointFix(x, y)); }
    // A closed polygon through the given whole-pixel points.
    void Polygon(const POINTL* pts, ULONG count);
    // A closed rectangle from its corners (left, top) .. (right, bottom).
    void Rectangle(const RECTL& r);
    // A closed ellipse inscribed in r, as four Béziers, clockwise from the
    // rightmost point.
    void Ellipse(const RECTL& r);

    bool Empty() const { return figures_.empty(); }

    // One figure: its first point, then segments (one point for a line,
    // three for a Bézier).
    struct Segment {
        bool bezier = false;
        POINTFIX p[3]{};
    };
    struct Figure {
        POINTFIX start{};
        std::vector<Segment> segments;
        bool closed = false;
        bool resetStyle = true;
    };
    const std::vector<Figure>& Figures() const { return figures_; }
    bool HasEllipse() const { return ellipse_; }

private:
    Figure& Current();
    std::vector<Figure> figures_;
    bool open_ = false;  // figures_.back() may be extended
    bool ellipse_ = false;
};

// A path object with the builder's figures. PATHOBJ_bEnum returns, per
// figure, one record for each run of lines or of Béziers (the first record
// of a figure carries PD_BEGINSUBPATH and the figure's first point, the last
// PD_ENDSUBPATH and PD_CLOSEFIGURE when closed). fl has PO_BEZIERS when any
// Bézier occurs, PO_ALL_INTEGERS when every point is a whole pixel and
// PO_ELLIPSE when the builder drew an ellipse; cCurves counts the lines and
// Béziers. Null for an empty builder.
PATHOBJ* GdiCreatePath(const GdiPathBuilder& builder);
// Shorthands: a polygon (closed or an open polyline) through whole pixels, a
// rectangle, an ellipse.
PATHOBJ* GdiCreatePolygonPath(const POINTL* pts, ULONG count, BOOL closed);
PATHOBJ* GdiCreateRectPath(const RECTL& r);
PATHOBJ* GdiCreateEllipsePath(const RECTL& r);
void GdiDeletePath(PATHOBJ* ppo);

// --- line attributes ---------------------------------------------------------------------

// A LINEATTRS with its own style array. Get() points the record at the array
// (call it again after copying the object).
struct GdiLineAttrs {
    LINEATTRS la{};
    std::vector<FLOAT_LONG> style;
    LINEATTRS* Get() {
        la.cstyle = static_cast<ULONG>(style.size());
        la.pstyle = style.empty() ? nullptr : style.data();
        return &la;
    }
};
// A cosmetic (one-pixel) line; style: dash and gap lengths in style steps
// (LA_STYLED is set when given). flags may add LA_ALTERNATE or LA_STARTGAP.
GdiLineAttrs GdiCosmeticLineAttrs(const std::vector<LONG>& style = {}, FLONG flags = 0);
// A geometric line of the given width in world units with a join (JOIN_*),
// an end cap (ENDCAP_*), and dashes: dash and gap lengths in world units.
GdiLineAttrs GdiGeometricLineAttrs(FLOATL width, ULONG iJoin, ULONG iEndCap, const std::vector<FLOATL>& dashes = {},
                                   FLOATL miterLimit = 10.0f, FLONG flags = 0);

// The style steps of a device (GDIINFO xStyleStep, yStyleStep,
// denStyleStep): a cosmetic line advances its style by xStep / den for each
// pixel of a mostly horizontal line and yStep / den for a mostly vertical
// one. Devices without steps (or with den 0) advance one style unit a pixel.
BOOL GdiSetDeviceStyleStep(HDEV hdev, LONG xStep, LONG yStep, LONG den);

// --- transforms ------------------------------------------------------------------------------

// The world-to-device transform of geometric lines: device x = eM11 x + eM21 y
// + eDx, device y = eM12 x + eM22 y + eDy. Drivers read it with
// XFORMOBJ_iGetXform; the engine widens geometric lines in world units
// through it.
XFORMOBJ* GdiCreateXform(const XFORML& xform);
void GdiDeleteXform(XFORMOBJ* pxo);

// --- fonts and strings --------------------------------------------------------------------------

struct GdiFontInfo {
    ULONG iFace = 1;
    FLONG flFontType = FO_TYPE_TRUETYPE;
    SIZE sizLogResPpi{600, 600};
    ULONG ulStyleSize = 0;  // the font's size in points
};
// A font object; glyphs of strings made with it are also reachable by their
// handles through FONTOBJ_cGetGlyphs. cxMax grows with the widest glyph.
FONTOBJ* GdiCreateFont(const GdiFontInfo& info = GdiFontInfo{});
void GdiDeleteFont(FONTOBJ* pfo);

// One glyph of a string: its bitmap (1 bit a pixel, rows of (cx + 7) / 8
// bytes, most significant bit leftmost, 1 = ink, top row first), where its
// top-left corner lies relative to the character origin, and the origin on
// the surface.
struct GdiGlyph {
    HGLYPH hg = 0;
    POINTL ptl{};        // character origin on the surface
    POINTL ptlOrigin{};  // bitmap's top-left corner relative to ptl
    SIZEL sizl{};
    std::vector<BYTE> bits;
};
// A string object over copies of the glyphs. rclBkGround is the union of the
// glyph bitmaps on the surface. batch 0 fills pgp with all glyphs; batch n
// leaves pgp null so that STROBJ_bEnum hands out n glyphs at a time, as GDI
// does for long strings. Null when a glyph's bits are shorter than its size
// needs.
STROBJ* GdiCreateString(FONTOBJ* pfo, const std::vector<GdiGlyph>& glyphs, const std::u16string& text = {},
                        ULONG batch = 0, FLONG flAccel = 0);
void GdiDeleteString(STROBJ* pstro);

}  // namespace zplat
