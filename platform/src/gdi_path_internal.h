// Internals of the path and line parts of the engine: the objects behind
// PATHOBJ and XFORMOBJ, and the rasterisers that turn paths and strokes into
// horizontal pixel spans for PaintSpans. Mixes: the foreground code applies
// to every pixel drawn; the background code (transparent hatches) is not
// used, as in EngPaint.
//
// Sampling: a pixel belongs to a filled area when its centre (the whole
// pixel coordinate, 16 x in 28.4) lies inside; a centre exactly on an edge
// belongs to the area on the edge's right (x) and below it (y), so that
// areas that share an edge never share a pixel and the rectangle
// (0, 0) .. (5, 5) covers 25 pixels. Cosmetic lines follow the diamond
// rule, first pixel in, last pixel out.
#pragma once

#include "gdi_internal.h"
#include "zplat/gdi_path.h"

#include <cstdint>
#include <vector>

namespace zplat::gdipath {

using gdi::PaintSpan;

// --- objects ---------------------------------------------------------------------

struct PathObj {
    PATHOBJ po{};
    struct Rec {
        FLONG flags = 0;
        ULONG first = 0, count = 0;
    };
    std::vector<POINTFIX> pts;
    std::vector<Rec> recs;
    size_t pos = 0;  // next record of the enumeration
    RECTFX bounds{};
};
// Ours, or null.
PathObj* FindPath(PATHOBJ* ppo);

// The transform of an XFORMOBJ; false when it isn't ours. Null is the
// identity.
bool GetXform(XFORMOBJ* pxo, XFORML* out);

// Style advance of cosmetic lines on a device, in 1/den style units a pixel.
struct StyleStep {
    LONG x = 1, y = 1, den = 1;
};
StyleStep DeviceStyleStep(HDEV hdev);

// --- geometry --------------------------------------------------------------------

// A figure of a path with its Béziers flattened, in 28.4.
struct FlatFigure {
    std::vector<POINTFIX> pts;
    bool closed = false;
    bool resetStyle = false;
};
// All figures of a path, through PATHOBJ_vEnumStart/PATHOBJ_bEnum.
std::vector<FlatFigure> FlattenPath(PATHOBJ* ppo);
// Appends the flattened Bézier p0 .. p3 (without p0) to out.
void FlattenBezier(POINTFIX p0, POINTFIX p1, POINTFIX p2, POINTFIX p3, std::vector<POINTFIX>& out);

// The pixels the engine may draw on: the surface intersected with the
// clip's bounds (no clip or DC_TRIVIAL: the surface). False when empty.
bool DrawWindow(const SURFOBJ* pso, CLIPOBJ* pco, RECTL* window);

// Spans of closed polygons (each loop is closed implicitly) under the
// alternate or winding rule, inside window. Sorted by row then column,
// disjoint.
std::vector<PaintSpan> FillLoops(const std::vector<std::vector<POINTFIX>>& loops, bool winding, const RECTL& window);

// Sorts spans and merges overlapping or touching ones of a row.
void NormalizeSpans(std::vector<PaintSpan>& spans);
// a minus b; both normalised; the result is normalised.
std::vector<PaintSpan> SubtractSpans(const std::vector<PaintSpan>& a, const std::vector<PaintSpan>& b);
// Spans of single pixels (any order, duplicates allowed), normalised.
std::vector<PaintSpan> SpansFromPixels(std::vector<POINTL>& pixels, const RECTL& window);

// --- lines -------------------------------------------------------------------------

// The style of a cosmetic line as it runs: a position in 1/den style units
// within one repetition of the style array.
struct CosmeticStyle {
    bool styled = false;
    std::vector<int64_t> bounds;  // cumulative ends of the entries, in 1/den units
    bool startGap = false;
    int64_t cycle = 0;
    int64_t pos = 0;
    LONG xStep = 1, yStep = 1, den = 1;
    // Whether the pixel at the current position is drawn; then advances.
    bool Next(bool xMajor);
};
// The style of plineattrs on a device (LA_ALTERNATE, LA_STYLED with the
// style array, elStyleState); unstyled when plineattrs is null or solid.
CosmeticStyle MakeCosmeticStyle(const LINEATTRS* plineattrs, StyleStep step);
// The style state to hand back in elStyleState.
LONG CosmeticStyleState(const CosmeticStyle& st);

// Appends the pixels of the cosmetic line a .. b (28.4) that lie in window.
void CosmeticLine(POINTFIX a, POINTFIX b, CosmeticStyle* style, const RECTL& window, std::vector<POINTL>& out);

// The spans a stroke covers: cosmetic lines, or geometric lines widened in
// world units through the transform with joins, caps and dashes. Updates
// the style state of cosmetic lines in *plineattrs.
std::vector<PaintSpan> StrokeSpans(SURFOBJ* pso, PATHOBJ* ppo, XFORMOBJ* pxo, LINEATTRS* plineattrs,
                                   const RECTL& window);

}  // namespace zplat::gdipath
