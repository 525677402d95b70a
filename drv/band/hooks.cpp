// What every drawing hook shares: the PDEV of the hooked surface, the choice
// of band surface (target rule), origins in band coordinates (origin rule),
// the colour check of a brush and the mix-to-rop table of the trace.
#include "band/hooks.h"

#include "common/dbg.h"

#include <type_traits>

PDEV* Hook_GetPdev(SURFOBJ* pso) {
    if (!pso || !pso->dhpdev) return nullptr;
    auto* pdev = reinterpret_cast<PDEV*>(pso->dhpdev);
    if (pdev->BeginID != PDEV_BEGIN_ID || pdev->EndID != PDEV_END_ID) return nullptr;
    return pdev;
}

bool Hook_TwinQuality(const PDEV* pdev) { return pdev->twinColor != 0 && pdev->dm.pdm.QualityMode != 0; }

SURFOBJ* Hook_DrawSurf(PDEV* pdev) {
    if (Hook_TwinQuality(pdev) && pdev->pBitBltSurf) return pdev->pBitBltSurf;
    return pdev->psurf;
}

int Hook_Targets(PDEV* pdev, BRUSHOBJ* pbo, SURFOBJ* apso[2], int* pcheck) {
    int check = 0;
    int n = 0;
    if (pdev->twinColor == 0) {
        apso[n++] = pdev->psurf;
    } else if (check = CheckBrushColor(pdev, pbo); Hook_TwinQuality(pdev)) {
        apso[n++] = Hook_DrawSurf(pdev);
    } else {
        if (check != 0 && pdev->pTwinSurf) apso[n++] = pdev->pTwinSurf;
        // White erases on both planes; red goes to the second plane alone.
        if (check != 1 || !pdev->pTwinSurf) apso[n++] = pdev->psurf;
    }
    if (pcheck) *pcheck = check;
    // A missing surface ends the list there.
    for (int i = 0; i < n; ++i)
        if (!apso[i]) return i;
    return n;
}

namespace {

// Remainder with the sign of the dividend (C++ %), divisor 0 leaving the
// value whole.
LONG ModKeepSign(LONG v, DWORD d) {
    if (d == 0 || d > 0x7FFFFFFF) return v;
    return static_cast<LONG>(static_cast<LONGLONG>(v) % static_cast<LONGLONG>(d));
}

}  // namespace

POINTL Hook_BandOrigin(const PDEV* pdev, const POINTL* pptl) {
    const POINTL o = pptl ? *pptl : POINTL{0, 0};
    if (pdev->NoBanding) return o;
    // The engine places the pattern's first pixel at the origin. GDI gives
    // the origin on the page; on the band it lies at o - b, reduced by the
    // dither cell so that the value stays small: -((b - o) mod d).
    POINTL r;
    r.x = -ModKeepSign(static_cast<LONG>(static_cast<LONGLONG>(pdev->bandX) - o.x), pdev->ditherCx);
    r.y = -ModKeepSign(static_cast<LONG>(static_cast<LONGLONG>(pdev->bandY) - o.y), pdev->ditherCy);
    return r;
}

int Brush_ClassifyColor(ULONG rgb, ULONG threshold) {
    // A pattern brush reports 0xFFFFFFFF: it is neither red nor white.
    if (rgb == 0xFFFFFFFF) return 0;
    const ULONG r = rgb & 0xFF, g = (rgb >> 8) & 0xFF, b = (rgb >> 16) & 0xFF;
    const ULONG d = r > threshold ? r - threshold : 0;
    if (d > g && d > b) return 1;
    if ((rgb & 0x00FFFFFF) == 0x00FFFFFF) return 2;
    return 0;
}

int CheckBrushColor(PDEV* pdev, BRUSHOBJ* pbo) {
    if (!pbo) return 0;
    const ULONG rgb = BRUSHOBJ_ulGetBrushColor(pbo);
    const int result = Brush_ClassifyColor(rgb, pdev->redThreshold);
    if (result == 1) Dbg_Info(WSTR("CheckBrushColor"), WSTR("Need to change surface"));
    return result;
}

ROP4 Bitblt_MixToRop4(MIX mix) {
    // R2 mix n (1..16) of pen P and destination D as a ternary code.
    static const BYTE kRop3[16] = {0x00, 0x05, 0x0A, 0x0F, 0x50, 0x55, 0x5A, 0x5F,
                                   0xA0, 0xA5, 0xAA, 0xAF, 0xF0, 0xF5, 0xFA, 0xFF};
    const ULONG fg = kRop3[((mix & 0xFF) - 1) & 0x0F];
    const ULONG bg = kRop3[(((mix >> 8) & 0xFF) - 1) & 0x0F];
    return (bg << 8) | fg;
}

// The hooks keep the exact signatures GDI calls them with.
static_assert(std::is_same_v<decltype(&DrvLineTo), PFN_DrvLineTo>);
static_assert(std::is_same_v<decltype(&DrvStrokePath), PFN_DrvStrokePath>);
static_assert(std::is_same_v<decltype(&DrvStrokeAndFillPath), PFN_DrvStrokeAndFillPath>);
static_assert(std::is_same_v<decltype(&DrvFillPath), PFN_DrvFillPath>);
static_assert(std::is_same_v<decltype(&DrvRealizeBrush), PFN_DrvRealizeBrush>);
static_assert(std::is_same_v<decltype(&DrvDitherColor), PFN_DrvDitherColor>);
static_assert(std::is_same_v<decltype(&DrvBitBlt), PFN_DrvBitBlt>);
static_assert(std::is_same_v<decltype(&DrvStretchBlt), PFN_DrvStretchBlt>);
static_assert(std::is_same_v<decltype(&DrvCopyBits), PFN_DrvCopyBits>);
static_assert(std::is_same_v<decltype(&DrvPlgBlt), PFN_DrvPlgBlt>);
static_assert(std::is_same_v<decltype(&DrvAlphaBlend), PFN_DrvAlphaBlend>);
static_assert(std::is_same_v<decltype(&DrvGradientFill), PFN_DrvGradientFill>);
static_assert(std::is_same_v<decltype(&DrvTransparentBlt), PFN_DrvTransparentBlt>);
static_assert(std::is_same_v<decltype(&DrvPaint), PFN_DrvPaint>);
static_assert(std::is_same_v<decltype(&DrvGetGlyphMode), PFN_DrvGetGlyphMode>);
static_assert(std::is_same_v<decltype(&DrvTextOut), PFN_DrvTextOut>);
