// Path, line and area hooks: DrvPaint, DrvFillPath, DrvStrokeAndFillPath,
// DrvStrokePath and DrvLineTo. Each picks its band surfaces by the brush
// (red to the second colour plane, white to both planes) and passes the
// call to the engine with the brush origin moved to the band.
#include "band/hooks.h"

#include "common/dbg.h"

namespace {

// The style state of a line across the planes of one object. The engine
// moves elStyleState on after a styled cosmetic line, so a white object
// stroked on both planes with the same line attributes would start its
// dashes on the second plane where the first stroke ended. Each plane
// starts from the caller's state, and the caller gets the state one stroke
// leaves.
class StyleStateKeeper {
public:
    explicit StyleStateKeeper(LINEATTRS* la) : la_(la), saved_(la ? la->elStyleState : FLOAT_LONG{}) {}
    // Before the stroke on plane i.
    void BeforePlane(int i) {
        if (la_ && i > 0) la_->elStyleState = saved_;
    }

private:
    LINEATTRS* la_;
    FLOAT_LONG saved_;
};

}  // namespace

BOOL DrvPaint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix) {
    DbgScope scope(WSTR("DrvPaint"));
    PDEV* pdev = Hook_GetPdev(pso);
    if (!pdev) return FALSE;
    SURFOBJ* targets[2];
    const int n = Hook_Targets(pdev, pbo, targets);
    if (n == 0) return FALSE;
    POINTL org = Hook_BandOrigin(pdev, pptlBrushOrg);
    BandDrawScope drawn(pdev, pco, nullptr);
    BOOL ok = TRUE;
    for (int i = 0; i < n && ok; ++i) ok = EngPaint(targets[i], pco, pbo, &org, mix);
    return ok;
}

BOOL DrvFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix,
                 FLONG flOptions) {
    DbgScope scope(WSTR("DrvFillPath"));
    PDEV* pdev = Hook_GetPdev(pso);
    if (!pdev) return FALSE;
    if (g_IsDTM) return TRUE;
    Dbg_Print(1, WSTR("Bitblt_MixToRop4 before %x after %x"), mix, Bitblt_MixToRop4(mix));
    SURFOBJ* targets[2];
    const int n = Hook_Targets(pdev, pbo, targets);
    if (n == 0) return FALSE;
    POINTL org = Hook_BandOrigin(pdev, pptlBrushOrg);
    BandDrawScope drawn(pdev, pco, nullptr);
    BOOL ok = TRUE;
    for (int i = 0; i < n && ok; ++i) ok = EngFillPath(targets[i], ppo, pco, pbo, &org, mix, flOptions);
    return ok;
}

BOOL DrvStrokeAndFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pboStroke,
                          LINEATTRS* plineattrs, BRUSHOBJ* pboFill, POINTL* pptlBrushOrg, MIX mixFill,
                          FLONG flOptions) {
    DbgScope scope(WSTR("DrvStrokeAndFillPath"));
    PDEV* pdev = Hook_GetPdev(pso);
    if (!pdev) return FALSE;
    Dbg_Print(1, WSTR("Bitblt_MixToRop4 before %x after %x"), mixFill, Bitblt_MixToRop4(mixFill));
    SURFOBJ* targets[2];
    const int n = Hook_Targets(pdev, pboFill, targets);
    if (n == 0) return FALSE;
    POINTL org = Hook_BandOrigin(pdev, pptlBrushOrg);
    BandDrawScope drawn(pdev, pco, nullptr);
    BOOL ok = TRUE;
    StyleStateKeeper style(plineattrs);
    for (int i = 0; i < n && ok; ++i) {
        style.BeforePlane(i);
        ok = EngStrokeAndFillPath(targets[i], ppo, pco, pxo, pboStroke, plineattrs, pboFill, &org, mixFill,
                                  flOptions);
    }
    return ok;
}

BOOL DrvStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pbo, POINTL* pptlBrushOrg,
                   LINEATTRS* plineattrs, MIX mix) {
    DbgScope scope(WSTR("DrvStrokePath"));
    PDEV* pdev = Hook_GetPdev(pso);
    if (!pdev) return FALSE;
    SURFOBJ* targets[2];
    const int n = Hook_Targets(pdev, pbo, targets);
    if (n == 0) return FALSE;
    POINTL org = Hook_BandOrigin(pdev, pptlBrushOrg);

    // A stroke along the right or bottom edge of a rectangular clip whose
    // top-left corner it starts from (a frame drawn around the clip) lies
    // just outside the clip's exclusive edge; the clip is widened by one
    // pixel on each edge the path touches so that the frame stays whole.
    CLIPOBJ* clip = pco;
    CLIPOBJ* own = nullptr;
    if (pco && pco->iDComplexity == DC_RECT && ppo) {
        RECTFX fx = {};
        PATHOBJ_vGetBounds(ppo, &fx);
        LONG left = fx.xLeft >> 4, top = fx.yTop >> 4;
        const LONG right = fx.xRight >> 4, bottom = fx.yBottom >> 4;
        if (left < 0) left = 0;
        if (top < 0) top = 0;
        const RECTL& c = pco->rclBounds;
        const bool touchR = right == c.right, touchB = bottom == c.bottom;
        if (left == c.left && top == c.top && (touchR || touchB)) {
            own = EngCreateClip();
            if (!own) {
                Dbg_Error(WSTR("DrvStrokePath"), WSTR("CreateClip Fail"));
                return FALSE;
            }
            own->iDComplexity = DC_RECT;
            own->iFComplexity = FC_RECT;
            own->rclBounds = c;
            if (touchR) own->rclBounds.right += 1;
            if (touchB) own->rclBounds.bottom += 1;
            clip = own;
            Dbg_Print(1, WSTR("adjust clip right = %d, bottom = %d"), own->rclBounds.right, own->rclBounds.bottom);
        }
    }
    BOOL ok = TRUE;
    {
        // The widened clip, when made, bounds the stroke.
        BandDrawScope drawn(pdev, clip, nullptr);
        StyleStateKeeper style(plineattrs);
        for (int i = 0; i < n && ok; ++i) {
            style.BeforePlane(i);
            ok = EngStrokePath(targets[i], ppo, clip, pxo, pbo, &org, plineattrs, mix);
        }
    }
    if (own) EngDeleteClip(own);
    return ok;
}

BOOL DrvLineTo(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, LONG x1, LONG y1, LONG x2, LONG y2, RECTL* prclBounds,
               MIX mix) {
    DbgScope scope(WSTR("DrvLineTo"));
    PDEV* pdev = Hook_GetPdev(pso);
    if (!pdev) return FALSE;
    // A line is an object like any other: a red one belongs on the second
    // colour plane, a white one erases both.
    SURFOBJ* targets[2];
    const int n = Hook_Targets(pdev, pbo, targets);
    if (n == 0) return FALSE;
    BandDrawScope drawn(pdev, pco, nullptr);
    BOOL ok = TRUE;
    for (int i = 0; i < n && ok; ++i) ok = EngLineTo(targets[i], pco, pbo, x1, y1, x2, y2, prclBounds, mix);
    return ok;
}
