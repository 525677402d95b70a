// Bitmap hooks: DrvBitBlt with its three paths (colour source halftoned onto
// the band, 1-bit pattern brush filled directly, everything else to the
// engine), DrvCopyBits, DrvStretchBlt and the blits that only choose the
// surface and move origins (DrvPlgBlt, DrvAlphaBlend, DrvGradientFill,
// DrvTransparentBlt).
#include "band/hooks.h"

#include "common/dbg.h"

namespace {

bool IsEmpty(const RECTL& r) { return r.left >= r.right || r.top >= r.bottom; }

// Source rectangle of a blit: the source point extended by the target
// rectangle's size. Where it runs past the source bitmap its right and
// bottom are cut, and the target rectangle loses the same amounts.
void SourceRect(SURFOBJ* psoSrc, const POINTL* pptlSrc, RECTL* trg, RECTL* src) {
    const POINTL sp = pptlSrc ? *pptlSrc : POINTL{0, 0};
    const LONGLONG w = static_cast<LONGLONG>(trg->right) - trg->left;
    const LONGLONG h = static_cast<LONGLONG>(trg->bottom) - trg->top;
    LONGLONG right = sp.x + w, bottom = sp.y + h;
    const LONGLONG cx = psoSrc->sizlBitmap.cx, cy = psoSrc->sizlBitmap.cy;
    bool cut = false;
    if (right > cx) {
        trg->right = static_cast<LONG>(trg->right - (right - cx));
        right = cx;
        cut = true;
    }
    if (bottom > cy) {
        trg->bottom = static_cast<LONG>(trg->bottom - (bottom - cy));
        bottom = cy;
        cut = true;
    }
    if (cut) Dbg_Print(1, WSTR("001"));
    src->left = sp.x;
    src->top = sp.y;
    src->right = static_cast<LONG>(right);
    src->bottom = static_cast<LONG>(bottom);
}

// EngStretchBlt on a band surface: halftone origin moved to the band, and
// HALFTONE whenever a colour source lands on a 1-bit band.
BOOL StretchOnto(PDEV* pdev, SURFOBJ* pso, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                 COLORADJUSTMENT* pca, const POINTL* pptlHTOrg, RECTL* prclDest, RECTL* prclSrc, POINTL* pptlMask,
                 ULONG iMode) {
    POINTL ht = Hook_BandOrigin(pdev, pptlHTOrg);
    if (pso->iBitmapFormat == BMF_1BPP && psoSrc && psoSrc->iBitmapFormat != BMF_1BPP) iMode = HALFTONE;
    return EngStretchBlt(pso, psoSrc, psoMask, pco, pxlo, pca, &ht, prclDest, prclSrc, pptlMask, iMode);
}

inline LONG ModKeepSign(LONGLONG v, DWORD d) { return d ? static_cast<LONG>(v % static_cast<LONGLONG>(d)) : static_cast<LONG>(v); }

// Restores the public part of the caller's clip object when the scope ends.
class ClipRestore {
public:
    explicit ClipRestore(CLIPOBJ* pco) : pco_(pco) {
        if (pco_) saved_ = *pco_;
    }
    ~ClipRestore() {
        if (pco_) *pco_ = saved_;
    }
    ClipRestore(const ClipRestore&) = delete;
    ClipRestore& operator=(const ClipRestore&) = delete;

private:
    CLIPOBJ* pco_;
    CLIPOBJ saved_{};
};

}  // namespace

BOOL Pat_BitBltSrc24Bits(PDEV* pdev, SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco,
                         XLATEOBJ* pxlo, const RECTL* prclTrg, const RECTL* prclSrc, POINTL* pptlMask,
                         BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4) {
    DbgScope scope(WSTR("Pat_BitBltSrc24Bits"));
    POINTL brushOrg = Hook_BandOrigin(pdev, pptlBrush);

    // Without a clip the call gets one of its own; a trivial clip is made a
    // one-rectangle clip of the target rectangle. The caller's clip gets
    // its former content back on every way out.
    ClipRestore restore(pco);
    CLIPOBJ* own = nullptr;
    CLIPOBJ* clip = pco;
    if (!clip) {
        own = EngCreateClip();
        if (!own) {
            Dbg_Error(WSTR("Pat_BitBltSrc24Bits"), WSTR("CreateClip Fail"));
            return FALSE;
        }
        own->iDComplexity = DC_TRIVIAL;
        clip = own;
    }
    struct OwnClip {
        CLIPOBJ* p;
        ~OwnClip() {
            if (p) EngDeleteClip(p);
        }
    } ownGuard{own};
    if (clip->iDComplexity == DC_TRIVIAL) {
        clip->iDComplexity = DC_RECT;
        clip->iFComplexity = FC_RECT;
        clip->rclBounds = *prclTrg;
    }

    RECTL visible = {0, 0, psoTrg->sizlBitmap.cx, psoTrg->sizlBitmap.cy};
    if (clip->rclBounds.left > visible.left) visible.left = clip->rclBounds.left;
    if (clip->rclBounds.top > visible.top) visible.top = clip->rclBounds.top;
    if (clip->rclBounds.right < visible.right) visible.right = clip->rclBounds.right;
    if (clip->rclBounds.bottom < visible.bottom) visible.bottom = clip->rclBounds.bottom;
    if (IsEmpty(visible)) return TRUE;
    Dbg_Print(1, WSTR("Loop = %d"), 1);

    // Temporary bitmap in the drawing format, the size of the source.
    const SIZEL szlBmp = {prclSrc->right - prclSrc->left, prclSrc->bottom - prclSrc->top};
    if (szlBmp.cx <= 0 || szlBmp.cy <= 0) return TRUE;
    const ULONG format = Pdev_BitmapFormat(pdev->epType);
    const LONGLONG bpp = Pdev_BitsPerPixel(pdev->epType);
    const LONGLONG stride = (szlBmp.cx * bpp + 31) / 32 * 4;
    const LONGLONG need = stride * szlBmp.cy;
    Dbg_Print(1, WSTR("need buffer size = %d"), static_cast<int>(need > 0x7FFFFFFF ? 0x7FFFFFFF : need));
    Dbg_Print(1, WSTR("szlBmp.cx = %d"), szlBmp.cx);
    Dbg_Print(1, WSTR("szlBmp.cy = %d"), szlBmp.cy);
    HBITMAP hbm = nullptr;
    if (stride <= 0x7FFFFFFF && need <= 0x7FFFFFFF)
        hbm = EngCreateBitmap(szlBmp, static_cast<LONG>(stride), format, BMF_TOPDOWN | BMF_NOZEROINIT, nullptr);
    if (!hbm) {
        Dbg_Error(WSTR("Pat_BitBltSrc24Bits"), WSTR("FAILED to create Bitmap Format"));
        Dbg_Error(WSTR("Pat_BitBltSrc24Bits"), WSTR("CreateBitMapSurfObj Fail"));
        return FALSE;
    }
    HSURF hs = reinterpret_cast<HSURF>(hbm);
    if (!EngAssociateSurface(hs, pdev->hdev, 0)) {
        Dbg_Error(WSTR("Pat_BitBltSrc24Bits"), WSTR("EngAssociateSurface() failed!"));
        Dbg_Error(WSTR("Pat_BitBltSrc24Bits"), WSTR("CreateBitMapSurfObj Fail"));
        EngDeleteSurface(hs);
        return FALSE;
    }
    SURFOBJ* psoTmp = EngLockSurface(hs);
    if (!psoTmp) {
        Dbg_Error(WSTR("Pat_BitBltSrc24Bits"), WSTR("EngLockSruface(hBmp) failed!"));
        Dbg_Error(WSTR("Pat_BitBltSrc24Bits"), WSTR("CreateBitMapSurfObj Fail"));
        EngDeleteSurface(hs);
        return FALSE;
    }

    BOOL ok = TRUE;
    RECTL copy = *prclTrg;
    if (static_cast<LONGLONG>(copy.top) + szlBmp.cy < copy.bottom) copy.bottom = copy.top + szlBmp.cy;
    RECTL meet = {copy.left > clip->rclBounds.left ? copy.left : clip->rclBounds.left,
                  copy.top > clip->rclBounds.top ? copy.top : clip->rclBounds.top,
                  copy.right < clip->rclBounds.right ? copy.right : clip->rclBounds.right,
                  copy.bottom < clip->rclBounds.bottom ? copy.bottom : clip->rclBounds.bottom};
    if (!IsEmpty(meet)) {
        clip->rclBounds = visible;
        // The temporary bitmap's first pixel lies at the copy rectangle's
        // corner: the halftone cell is placed so that it stays aligned
        // with the page.
        POINTL ht;
        const LONGLONG bx = pdev->NoBanding ? 0 : pdev->bandX, by = pdev->NoBanding ? 0 : pdev->bandY;
        ht.x = -ModKeepSign(copy.left + bx, pdev->NoBanding ? 0 : pdev->ditherCx);
        ht.y = -ModKeepSign(copy.top + by, pdev->NoBanding ? 0 : pdev->ditherCy);
        RECTL whole = {0, 0, szlBmp.cx, szlBmp.cy};
        RECTL src = *prclSrc;
        ok = EngStretchBlt(psoTmp, psoSrc, nullptr, nullptr, pxlo, nullptr, &ht, &whole, &src, nullptr, HALFTONE);
        if (ok) {
            POINTL zero = {0, 0};
            ok = EngBitBlt(psoTrg, psoTmp, psoMask, clip, nullptr, &copy, &zero, pptlMask, pbo, &brushOrg, rop4);
        }
    }
    EngUnlockSurface(psoTmp);
    EngDeleteSurface(hs);
    return ok;
}

BOOL DrvBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
               POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4) {
    DbgScope scope(WSTR("DrvBitBlt"));
    PDEV* pdev = Hook_GetPdev(psoTrg);
    if (!pdev) return FALSE;
    if (g_IsDTM) return TRUE;
    SURFOBJ* targets[2];
    int check = 0;
    const int n = Hook_Targets(pdev, pbo, targets, &check);
    if (pdev->twinColor) Dbg_Print(1, WSTR("ChangeColorMode = %d"), check);
    if (n == 0 || !prclTrg) return FALSE;
    // Every path below draws within the target rectangle and the clip.
    BandDrawScope drawn(pdev, pco, prclTrg);
    rop4 &= 0xFFFF;
    const bool masked = ((rop4 >> 8) & 0xFF) != (rop4 & 0xFF);

    // A colour source is halftoned onto the band.
    if (psoSrc && psoSrc->iBitmapFormat != BMF_1BPP) {
        RECTL trg = *prclTrg, src;
        SourceRect(psoSrc, pptlSrc, &trg, &src);
        if (IsEmpty(trg) || IsEmpty(src)) return TRUE;
        // A masked copy keeps the destination where the mask says so: that
        // goes through the temporary bitmap and the engine.
        const bool plainCopy = rop4 == 0xCCCC || (rop4 == 0xCCAA && !psoMask);
        BOOL ok = TRUE;
        for (int i = 0; i < n && ok; ++i) {
            if (plainCopy) {
                Dbg_Print(1, WSTR("002"));
                ok = StretchOnto(pdev, targets[i], psoSrc, nullptr, pco, pxlo, nullptr, nullptr, &trg, &src, nullptr,
                                 HALFTONE);
            } else {
                Dbg_Print(1, WSTR("003"));
                ok = Pat_BitBltSrc24Bits(pdev, targets[i], psoSrc, psoMask, pco, pxlo, &trg, &src, pptlMask, pbo,
                                         pptlBrush, rop4);
            }
        }
        return ok;
    }

    // A 1-bit pattern brush is written straight into a 1-bit band.
    if (!psoSrc && pbo && pbo->iSolidColor == 0xFFFFFFFF && ((rop4 >> 4) & 0x0F) != (rop4 & 0x0F) && !masked) {
        bool all1Bit = true;
        for (int i = 0; i < n; ++i) all1Bit = all1Bit && Pat_CanFill(targets[i]);
        const RBRUSH* prb = nullptr;
        if (all1Bit) {
            void* p = pbo->pvRbrush ? pbo->pvRbrush : BRUSHOBJ_pvGetRbrush(pbo);
            prb = static_cast<const RBRUSH*>(p);
            if (prb && prb->kind != RBRUSH_KIND) prb = nullptr;
        }
        if (prb) {
            const POINTL o = pptlBrush ? *pptlBrush : POINTL{0, 0};
            POINTL org = o;
            if (!pdev->NoBanding) {
                org.x = static_cast<LONG>((static_cast<LONGLONG>(o.x) - pdev->bandX) % RBRUSH_SIZE);
                org.y = static_cast<LONG>((static_cast<LONGLONG>(o.y) - pdev->bandY) % RBRUSH_SIZE);
            }
            Dbg_Print(1, WSTR("pattern fill rop4 = %x"), rop4);
            for (int i = 0; i < n; ++i)
                if (!Pat_DirectFill(pdev, targets[i], pco, prclTrg, org, rop4, prb)) return FALSE;
            return TRUE;
        }
    }

    // Everything else: the engine.
    POINTL org = Hook_BandOrigin(pdev, pptlBrush);
    BOOL ok = TRUE;
    for (int i = 0; i < n && ok; ++i)
        ok = EngBitBlt(targets[i], psoSrc, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, &org, rop4);
    return ok;
}

BOOL DrvCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest,
                 POINTL* pptlSrc) {
    DbgScope scope(WSTR("DrvCopyBits"));
    PDEV* pdev = Hook_GetPdev(psoDest);
    if (!pdev) return FALSE;
    SURFOBJ* pso = Hook_DrawSurf(pdev);
    if (!pso) return FALSE;
    BandDrawScope drawn(pdev, pco, prclDest);
    if (pso->iBitmapFormat != BMF_1BPP || !psoSrc || psoSrc->iBitmapFormat == BMF_1BPP)
        return EngCopyBits(pso, psoSrc, pco, pxlo, prclDest, pptlSrc);
    if (!prclDest) return FALSE;
    RECTL trg = *prclDest, src;
    SourceRect(psoSrc, pptlSrc, &trg, &src);
    if (IsEmpty(trg) || IsEmpty(src)) return TRUE;
    Dbg_Print(1, WSTR("EngStretchBlt"));
    // Halftone origin (0, 0) of the page, as for every band.
    return StretchOnto(pdev, pso, psoSrc, nullptr, pco, pxlo, nullptr, nullptr, &trg, &src, nullptr, HALFTONE);
}

BOOL DrvStretchBlt(SURFOBJ* psoDest, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                   COLORADJUSTMENT* pca, POINTL* pptlHTOrg, RECTL* prclDest, RECTL* prclSrc, POINTL* pptlMask,
                   ULONG iMode) {
    DbgScope scope(WSTR("DrvStretchBlt"));
    PDEV* pdev = Hook_GetPdev(psoDest);
    if (!pdev) return FALSE;
    SURFOBJ* pso = Hook_DrawSurf(pdev);
    if (!pso) return FALSE;
    BandDrawScope drawn(pdev, pco, prclDest);
    return StretchOnto(pdev, pso, psoSrc, psoMask, pco, pxlo, pca, pptlHTOrg, prclDest, prclSrc, pptlMask, iMode);
}

BOOL DrvPlgBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMsk, CLIPOBJ* pco, XLATEOBJ* pxlo,
               COLORADJUSTMENT* pca, POINTL* pptlBrushOrg, POINTFIX* pptfx, RECTL* prcl, POINTL* pptl, ULONG iMode) {
    DbgScope scope(WSTR("DrvPlgBlt"));
    PDEV* pdev = Hook_GetPdev(psoTrg);
    if (!pdev) return FALSE;
    SURFOBJ* pso = Hook_DrawSurf(pdev);
    if (!pso) return FALSE;
    POINTL org = Hook_BandOrigin(pdev, pptlBrushOrg);
    BandDrawScope drawn(pdev, pco, nullptr);
    return EngPlgBlt(pso, psoSrc, psoMsk, pco, pxlo, pca, &org, pptfx, prcl, pptl, iMode);
}

BOOL DrvAlphaBlend(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest,
                   RECTL* prclSrc, BLENDOBJ* pBlendObj) {
    DbgScope scope(WSTR("DrvAlphaBlend"));
    PDEV* pdev = Hook_GetPdev(psoDest);
    if (!pdev) return FALSE;
    SURFOBJ* pso = Hook_DrawSurf(pdev);
    if (!pso) return FALSE;
    BandDrawScope drawn(pdev, pco, prclDest);
    return EngAlphaBlend(pso, psoSrc, pco, pxlo, prclDest, prclSrc, pBlendObj);
}

BOOL DrvGradientFill(SURFOBJ* psoDest, CLIPOBJ* pco, XLATEOBJ* pxlo, TRIVERTEX* pVertex, ULONG nVertex,
                     PVOID pMesh, ULONG nMesh, RECTL* prclExtents, POINTL* pptlDitherOrg, ULONG ulMode) {
    DbgScope scope(WSTR("DrvGradientFill"));
    PDEV* pdev = Hook_GetPdev(psoDest);
    if (!pdev) return FALSE;
    SURFOBJ* pso = Hook_DrawSurf(pdev);
    if (!pso) return FALSE;
    POINTL org = Hook_BandOrigin(pdev, pptlDitherOrg);
    BandDrawScope drawn(pdev, pco, nullptr);
    return EngGradientFill(pso, pco, pxlo, pVertex, nVertex, pMesh, nMesh, prclExtents, &org, ulMode);
}

BOOL DrvTransparentBlt(SURFOBJ* psoDst, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDst,
                       RECTL* prclSrc, ULONG iTransColor, ULONG ulReserved) {
    DbgScope scope(WSTR("DrvTransparentBlt"));
    PDEV* pdev = Hook_GetPdev(psoDst);
    if (!pdev) return FALSE;
    SURFOBJ* pso = Hook_DrawSurf(pdev);
    if (!pso) return FALSE;
    BandDrawScope drawn(pdev, pco, prclDst);
    return EngTransparentBlt(pso, psoSrc, pco, pxlo, prclDst, prclSrc, iTransColor, ulReserved);
}
