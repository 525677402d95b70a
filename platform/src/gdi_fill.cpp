// Gradient fills: EngGradientFill with horizontal and vertical rectangles
// and Gouraud triangles.
//
// Rectangles cover left .. right - 1 and top .. bottom - 1; the first and
// last pixel of the gradient's direction get exactly the colours of their
// vertices, the pixels between are interpolated linearly. Triangles are
// sampled at whole pixel coordinates, so a vertex pixel gets the vertex's
// colour, and include their edges. On a 1-bit destination the colours'
// grey levels are dithered with the device's threshold cell placed at the
// dither origin; other destinations get the nearest colour.
#include "gdi_internal.h"

#include <algorithm>
#include <cmath>

using namespace zplat;
using namespace zplat::gdi;

namespace {

struct Painter {
    Bits dst;
    PalPtr pal;
    HalftoneCell cell;
    POINTL org{0, 0};
    void Put(LONG x, LONG y, double r, double g, double b) const {
        auto ch = [](double v) { return static_cast<BYTE>(std::clamp(v, 0.0, 65535.0) / 256.0); };
        const Rgb c{ch(r), ch(g), ch(b)};
        const ULONG v = dst.bpp == 1 ? (GrayOf(c) >= cell.At(x - org.x, y - org.y) ? 1u : 0u)
                                     : RgbToIndex(*pal, c, dst.bpp);
        PutPix(dst.Row(y), static_cast<size_t>(x) * dst.bpp, dst.bpp, v);
    }
};

}  // namespace

BOOL EngGradientFill(SURFOBJ* psoDest, CLIPOBJ* pco, XLATEOBJ* /*pxlo*/, TRIVERTEX* pVertex, ULONG nVertex,
                     PVOID pMesh, ULONG nMesh, RECTL* prclExtents, POINTL* pptlDitherOrg, ULONG ulMode) {
    Painter p;
    if (!pVertex || !pMesh || !GetBits(psoDest, &p.dst) || ulMode > GRADIENT_FILL_TRIANGLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    p.pal = SurfacePalette(psoDest);
    if (p.dst.bpp == 1) p.cell = SurfaceHalftone(psoDest);
    if (pptlDitherOrg) p.org = *pptlDitherOrg;
    const RECTL limit = prclExtents ? Ordered(*prclExtents) : RECTL{0, 0, p.dst.cx, p.dst.cy};
    const std::vector<RECTL> clip = ClipRects(pco, limit, p.dst.cx, p.dst.cy);

    if (ulMode == GRADIENT_FILL_RECT_H || ulMode == GRADIENT_FILL_RECT_V) {
        const auto* mesh = static_cast<const GRADIENT_RECT*>(pMesh);
        for (ULONG m = 0; m < nMesh; ++m) {
            if (mesh[m].UpperLeft >= nVertex || mesh[m].LowerRight >= nVertex) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
        }
        const bool horizontal = ulMode == GRADIENT_FILL_RECT_H;
        for (ULONG m = 0; m < nMesh; ++m) {
            const TRIVERTEX* a = &pVertex[mesh[m].UpperLeft];
            const TRIVERTEX* b = &pVertex[mesh[m].LowerRight];
            const RECTL rc = Ordered(RECTL{a->x, a->y, b->x, b->y});
            // The vertex on the low side of the gradient's direction starts it.
            if (horizontal ? a->x > b->x : a->y > b->y) std::swap(a, b);
            const LONG len = horizontal ? rc.right - rc.left : rc.bottom - rc.top;
            for (const RECTL& c : clip) {
                const RECTL r = Intersect(rc, c);
                if (Empty(r)) continue;
                for (LONG y = r.top; y < r.bottom; ++y)
                    for (LONG x = r.left; x < r.right; ++x) {
                        const LONG i = horizontal ? x - rc.left : y - rc.top;
                        const double t = len > 1 ? static_cast<double>(i) / (len - 1) : 0.0;
                        p.Put(x, y, a->Red + (b->Red - a->Red) * t, a->Green + (b->Green - a->Green) * t,
                              a->Blue + (b->Blue - a->Blue) * t);
                    }
            }
        }
        Touch(psoDest);
        return TRUE;
    }

    const auto* mesh = static_cast<const GRADIENT_TRIANGLE*>(pMesh);
    for (ULONG m = 0; m < nMesh; ++m) {
        if (mesh[m].Vertex1 >= nVertex || mesh[m].Vertex2 >= nVertex || mesh[m].Vertex3 >= nVertex) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    for (ULONG m = 0; m < nMesh; ++m) {
        const TRIVERTEX& v0 = pVertex[mesh[m].Vertex1];
        const TRIVERTEX& v1 = pVertex[mesh[m].Vertex2];
        const TRIVERTEX& v2 = pVertex[mesh[m].Vertex3];
        const double det = static_cast<double>(v1.x - v0.x) * (v2.y - v0.y) - static_cast<double>(v2.x - v0.x) * (v1.y - v0.y);
        if (det == 0) continue;
        const RECTL box{std::min({v0.x, v1.x, v2.x}), std::min({v0.y, v1.y, v2.y}), std::max({v0.x, v1.x, v2.x}) + 1,
                        std::max({v0.y, v1.y, v2.y}) + 1};
        for (const RECTL& c : clip) {
            const RECTL r = Intersect(box, c);
            if (Empty(r)) continue;
            for (LONG y = r.top; y < r.bottom; ++y)
                for (LONG x = r.left; x < r.right; ++x) {
                    const double w1 = ((x - v0.x) * static_cast<double>(v2.y - v0.y) - (y - v0.y) * static_cast<double>(v2.x - v0.x)) / det;
                    const double w2 = ((y - v0.y) * static_cast<double>(v1.x - v0.x) - (x - v0.x) * static_cast<double>(v1.y - v0.y)) / det;
                    const double w0 = 1.0 - w1 - w2;
                    const double eps = -1e-9;
                    if (w0 < eps || w1 < eps || w2 < eps) continue;
                    p.Put(x, y, w0 * v0.Red + w1 * v1.Red + w2 * v2.Red, w0 * v0.Green + w1 * v1.Green + w2 * v2.Green,
                          w0 * v0.Blue + w1 * v1.Blue + w2 * v2.Blue);
                }
        }
    }
    Touch(psoDest);
    return TRUE;
}
