// Text hooks: DrvTextOut draws glyph bitmaps through the engine (white text
// in twin colour on both planes, so that it erases both), DrvGetGlyphMode
// asks GDI for glyph bitmaps and DrvDitherColor lets GDI halftone every
// solid colour.
#include "band/hooks.h"

#include "common/dbg.h"

BOOL DrvTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra, RECTL* prclOpaque,
                BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix) {
    DbgScope scope(WSTR("DrvTextOut"));
    PDEV* pdev = Hook_GetPdev(pso);
    if (!pdev) return FALSE;
    SURFOBJ* targets[2];
    const int n = Hook_Targets(pdev, pboFore, targets);
    if (n == 0) return FALSE;
    POINTL org = Hook_BandOrigin(pdev, pptlOrg);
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
