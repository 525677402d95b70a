// Text hooks: DrvTextOut draws glyph bitmaps through the engine (white text
// in twin colour on both planes, so that it erases both), DrvGetGlyphMode
// asks GDI for glyph bitmaps and DrvDitherColor lets GDI halftone every
// solid colour.
#include "band/hooks.h"

#include "common/dbg.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace {

// The lines a text call can draw on: the opaque rectangle, the string's
// background rectangle and every glyph bitmap. FALSE when they are not
// known (extra rectangles, or glyphs handed out by enumeration only).
bool TextBounds(const STROBJ* pstro, const RECTL* prclExtra, const RECTL* prclOpaque, RECTL* out) {
    if (!pstro || prclExtra) return false;
    if (!pstro->pgp && pstro->cGlyphs) return false;
    LONGLONG top = LLONG_MAX, bottom = LLONG_MIN;
    auto add = [&](LONGLONG a, LONGLONG b) {
        if (a > b) std::swap(a, b);
        if (a >= b) return;
        top = std::min(top, a);
        bottom = std::max(bottom, b);
    };
    if (prclOpaque) add(prclOpaque->top, prclOpaque->bottom);
    add(pstro->rclBkGround.top, pstro->rclBkGround.bottom);
    for (ULONG i = 0; pstro->pgp && i < pstro->cGlyphs; ++i) {
        const GLYPHPOS& gp = pstro->pgp[i];
        const GLYPHBITS* gb = gp.pgdf ? gp.pgdf->pgb : nullptr;
        if (!gb) continue;
        const LONGLONG t = static_cast<LONGLONG>(gp.ptl.y) + gb->ptlOrigin.y;
        add(t, t + gb->sizlBitmap.cy);
    }
    if (top >= bottom) top = bottom = 0;
    auto clampLong = [](LONGLONG v) { return static_cast<LONG>(std::clamp<LONGLONG>(v, INT32_MIN, INT32_MAX)); };
    *out = RECTL{0, clampLong(top), 1, clampLong(bottom)};
    return true;
}

}  // namespace

BOOL DrvTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra, RECTL* prclOpaque,
                BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix) {
    DbgScope scope(WSTR("DrvTextOut"));
    PDEV* pdev = Hook_GetPdev(pso);
    if (!pdev) return FALSE;
    SURFOBJ* targets[2];
    const int n = Hook_Targets(pdev, pboFore, targets);
    if (n == 0) return FALSE;
    POINTL org = Hook_BandOrigin(pdev, pptlOrg);
    RECTL bounds;
    const bool known = TextBounds(pstro, prclExtra, prclOpaque, &bounds);
    BandDrawScope drawn(pdev, pco, known ? &bounds : nullptr);
    for (int i = 0; i < n; ++i) {
        if (targets[i] == pdev->pTwinSurf && !Hook_TwinQuality(pdev)) Dbg_Print(1, WSTR("Change surface 2016 12 27 01"));
        if (i > 0 && !pdev->NoBanding) Dbg_Print(1, WSTR("AdjustBrushOrg"));
        if (!EngTextOut(targets[i], pstro, pfo, pco, prclExtra, prclOpaque, pboFore, pboOpaque, &org, mix))
            return FALSE;
    }
    return TRUE;
}

ULONG DrvGetGlyphMode(DHPDEV, FONTOBJ*) {
    DbgScope scope(WSTR("DrvGetGlyphMode"));
    return FO_GLYPHBITS;
}

ULONG DrvDitherColor(DHPDEV, ULONG, ULONG, ULONG*) {
    DbgScope scope(WSTR("DrvDitherColor"));
    return DCR_HALFTONE;
}
