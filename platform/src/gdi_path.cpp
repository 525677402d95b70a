// The engine's path services: EngFillPath, EngStrokePath,
// EngStrokeAndFillPath and EngLineTo. Each turns its figure into pixel spans
// inside the surface and the clip's bounds and paints them with the brush
// and the foreground mix through PaintSpans, which clips exactly.
#include "gdi_path_internal.h"

#include "win32/kernel.h"

namespace {

using namespace zplat::gdipath;
namespace gdi = zplat::gdi;

// The raster operation of a mix's foreground code; false for a code outside
// R2_BLACK .. R2_WHITE.
bool ForegroundRop(MIX mix, BYTE* rop) {
    const ULONG fg = mix & 0xFF;
    if (fg < R2_BLACK || fg > R2_WHITE) return false;
    *rop = gdi::MixToRop3(fg);
    return true;
}

// Checks the surface and mix; on success the window to draw in (possibly
// empty) and the raster operation.
bool Prepare(SURFOBJ* pso, CLIPOBJ* pco, MIX mix, RECTL* window, BYTE* rop, bool* empty) {
    gdi::Bits bits;
    if (!pso || !gdi::GetBits(pso, &bits)) {
        if (!pso) SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!ForegroundRop(mix, rop)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    *empty = !DrawWindow(pso, pco, window) || *rop == 0xAA;  // R2_NOP leaves every pixel
    return true;
}

BOOL Paint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* org, BYTE rop, const std::vector<PaintSpan>& spans) {
    if (spans.empty()) return TRUE;
    return gdi::PaintSpans(pso, pco, pbo, org, rop, spans);
}

std::vector<PaintSpan> FillSpans(PATHOBJ* ppo, FLONG flOptions, const RECTL& window) {
    std::vector<std::vector<POINTFIX>> loops;
    for (auto& f : FlattenPath(ppo)) loops.push_back(std::move(f.pts));
    return FillLoops(loops, (flOptions & FP_WINDINGMODE) != 0, window);
}

}  // namespace

BOOL EngFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix,
                 FLONG flOptions) {
    RECTL window{};
    BYTE rop = 0;
    bool empty = true;
    if (!ppo) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!Prepare(pso, pco, mix, &window, &rop, &empty)) return FALSE;
    if (empty) return TRUE;
    return Paint(pso, pco, pbo, pptlBrushOrg, rop, FillSpans(ppo, flOptions, window));
}

BOOL EngStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pbo, POINTL* pptlBrushOrg,
                   LINEATTRS* plineattrs, MIX mix) {
    RECTL window{};
    BYTE rop = 0;
    bool empty = true;
    if (!ppo) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!Prepare(pso, pco, mix, &window, &rop, &empty)) return FALSE;
    if (empty) {
        // Nothing visible, but a styled line still moves its style on.
        const RECTL none{0, 0, 0, 0};
        (void)StrokeSpans(pso, ppo, pxo, plineattrs, none);
        return TRUE;
    }
    return Paint(pso, pco, pbo, pptlBrushOrg, rop, StrokeSpans(pso, ppo, pxo, plineattrs, window));
}

BOOL EngStrokeAndFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pboStroke,
                          LINEATTRS* plineattrs, BRUSHOBJ* pboFill, POINTL* pptlBrushOrg, MIX mixFill,
                          FLONG flOptions) {
    RECTL window{};
    BYTE rop = 0;
    bool empty = true;
    if (!ppo) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!Prepare(pso, pco, mixFill, &window, &rop, &empty)) return FALSE;
    if (empty) return TRUE;
    // The interior gives way to the outline, so that every pixel is drawn
    // once, with the outline's brush where the two meet.
    const std::vector<PaintSpan> stroke = StrokeSpans(pso, ppo, pxo, plineattrs, window);
    const std::vector<PaintSpan> fill = SubtractSpans(FillSpans(ppo, flOptions, window), stroke);
    const BOOL filled = Paint(pso, pco, pboFill, pptlBrushOrg, rop, fill);
    const BOOL stroked = Paint(pso, pco, pboStroke, pptlBrushOrg, rop, stroke);
    return filled && stroked;
}

BOOL EngLineTo(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, LONG x1, LONG y1, LONG x2, LONG y2, RECTL* prclBounds,
               MIX mix) {
    (void)prclBounds;  // the engine computes the line's pixels itself
    RECTL window{};
    BYTE rop = 0;
    bool empty = true;
    if (!Prepare(pso, pco, mix, &window, &rop, &empty)) return FALSE;
    if (empty) return TRUE;
    std::vector<POINTL> pixels;
    CosmeticLine(zplat::GdiPointFix(x1, y1), zplat::GdiPointFix(x2, y2), nullptr, window, pixels);
    return Paint(pso, pco, pbo, nullptr, rop, SpansFromPixels(pixels, window));
}
