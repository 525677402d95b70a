// A tiny printer driver compiled into the GDI host's tests: a function table
// whose entries record every call with the coordinates and objects they
// got, a 24-bit device surface (banded or not, with chosen hooks), and a
// page image assembled from the 24-bit sources that DrvBitBlt, DrvCopyBits
// and DrvStretchBlt receive, placed by the band origin the driver handed
// out, so that a test sees where the host put each bitmap on the page.
#pragma once

#include "win32/kernel.h"
#include "win32/spooler.h"
#include "win32/winddi.h"
#include "zplat/gdi.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace fakedrv {

struct Call {
    ULONG index = 0;
    POINTL band{};          // the band origin when the call came
    RECTL target{};         // target rectangle (blits, LineTo bounds, GradientFill extents, TextOut opaque)
    bool hasTarget = false;
    POINTL brushOrg{};      // brush, halftone or dither origin
    bool hasBrushOrg = false;
    RECTL clipBounds{};
    BYTE clipComplexity = 0;
    std::vector<RECTL> clipRects;  // enumerated (DC_COMPLEX) or the bounds
    ROP4 rop4 = 0;
    MIX mix = 0;
    FLONG fillMode = 0;
    RECTFX pathBounds{};      // paths, 28.4
    std::vector<POINTL> glyphOrigins;  // TextOut
    ULONG srcFormat = 0;
    POINTFIX plg[3]{};
    std::vector<TRIVERTEX> vertices;
    LONG line[4]{};
    ULONG solidColor = 0;     // the brush's colour as BRUSHOBJ_ulGetBrushColor reports it
    bool hasBrush = false;
};

struct Settings {
    LONG width = 240;
    LONG height = 300;
    LONG bandHeight = 100;  // banded surfaces: band size; 0: not banded
    FLONG hooks = HOOK_BITBLT | HOOK_STRETCHBLT | HOOK_PLGBLT | HOOK_TEXTOUT | HOOK_PAINT | HOOK_STROKEPATH |
                  HOOK_FILLPATH | HOOK_STROKEANDFILLPATH | HOOK_LINETO | HOOK_COPYBITS | HOOK_TRANSPARENTBLT |
                  HOOK_ALPHABLEND | HOOK_GRADIENTFILL;
    LONG dpi = 600;
    BOOL failEnablePdev = FALSE;
    BOOL refuseReset = FALSE;
    FLONG caps = 0;  // DEVINFO flGraphicsCaps
    ULONG ditherAnswer = DCR_SOLID;
};

struct State {
    Settings s;
    int enableDriverCalls = 0;
    int disableDriverCalls = 0;
    int livePdevs = 0;
    HDEV hdev = nullptr;
    HSURF hsurf = nullptr;
    HPALETTE hpal = nullptr;
    HANDLE printer = nullptr;
    DWORD jobId = 0;
    std::vector<BYTE> devmode;  // what the last DrvEnablePDEV got (public part and private bytes); empty: null
    std::u16string docName;
    POINTL origin{};
    std::vector<POINTL> bandOrigins;
    std::vector<ULONG> sequence;  // every entry point by index, in order
    std::vector<Call> calls;      // drawing calls
    std::vector<BYTE> page;       // width * height * 3, BGR, white at each page start
    std::vector<BYTE> escapeInput;
    int pdevSerial = 0;
    std::vector<std::pair<int, int>> resets;  // (old serial, new serial)
};

inline State& G() {
    static State st;
    return st;
}

struct Pdev {
    int serial = 0;
};

inline void Seq(ULONG index) { G().sequence.push_back(index); }

inline void Clip(CLIPOBJ* pco, Call& c) {
    if (!pco) return;
    c.clipBounds = pco->rclBounds;
    c.clipComplexity = pco->iDComplexity;
    if (pco->iDComplexity == DC_COMPLEX) {
        CLIPOBJ_cEnumStart(pco, TRUE, CT_RECTANGLES, CD_ANY, 0);
        struct {
            ULONG c;
            RECTL r[16];
        } batch;
        BOOL more;
        do {
            more = CLIPOBJ_bEnum(pco, sizeof batch, reinterpret_cast<ULONG*>(&batch));
            for (ULONG i = 0; i < batch.c; ++i) c.clipRects.push_back(batch.r[i]);
        } while (more);
    } else {
        c.clipRects.push_back(pco->rclBounds);
    }
}

inline Call& NewCall(ULONG index, CLIPOBJ* pco) {
    Seq(index);
    Call c;
    c.index = index;
    c.band = G().origin;
    Clip(pco, c);
    G().calls.push_back(c);
    return G().calls.back();
}

inline void Brush(Call& c, BRUSHOBJ* pbo, POINTL* org) {
    if (pbo) {
        c.hasBrush = true;
        c.solidColor = BRUSHOBJ_ulGetBrushColor(pbo);
    }
    if (org) {
        c.hasBrushOrg = true;
        c.brushOrg = *org;
    }
}

// Copies the pixels of a 24-bit source into the page image through the
// clip and the band origin.
inline void Compose(SURFOBJ* src, const RECTL& trg, const RECTL& srcRect, CLIPOBJ* pco) {
    State& g = G();
    if (!src || src->iBitmapFormat != BMF_24BPP || g.page.empty()) return;
    const LONG tw = trg.right - trg.left, th = trg.bottom - trg.top;
    const LONG sw = srcRect.right - srcRect.left, sh = srcRect.bottom - srcRect.top;
    if (tw <= 0 || th <= 0 || sw <= 0 || sh <= 0) return;
    RECTL win = pco && pco->iDComplexity != DC_TRIVIAL ? pco->rclBounds : trg;
    for (LONG y = std::max(trg.top, win.top); y < std::min(trg.bottom, win.bottom); ++y) {
        const LONG py = y + g.origin.y;
        if (py < 0 || py >= g.s.height) continue;
        const LONG sy = srcRect.top + (y - trg.top) * sh / th;
        const BYTE* srow = static_cast<const BYTE*>(src->pvScan0) + static_cast<ptrdiff_t>(sy) * src->lDelta;
        for (LONG x = std::max(trg.left, win.left); x < std::min(trg.right, win.right); ++x) {
            const LONG px = x + g.origin.x;
            if (px < 0 || px >= g.s.width) continue;
            const LONG sx = srcRect.left + (x - trg.left) * sw / tw;
            std::memcpy(&g.page[(static_cast<size_t>(py) * g.s.width + px) * 3], srow + 3 * sx, 3);
        }
    }
}

// --- entry points ---

inline DHPDEV EnablePDEV(DEVMODEW* pdm, LPWSTR, ULONG cPat, HSURF* phsurf, ULONG cjCaps, ULONG* pdevcaps,
                         ULONG cjDevInfo, DEVINFO* pdi, HDEV, LPWSTR, HANDLE hDriver) {
    State& g = G();
    Seq(INDEX_DrvEnablePDEV);
    g.devmode.clear();
    if (pdm) {
        const BYTE* b = reinterpret_cast<const BYTE*>(pdm);
        g.devmode.assign(b, b + pdm->dmSize + pdm->dmDriverExtra);
    }
    if (g.s.failEnablePdev) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    for (ULONG i = 0; phsurf && i < cPat; ++i) phsurf[i] = nullptr;
    if (pdevcaps && cjCaps >= sizeof(GDIINFO)) {
        GDIINFO gi{};
        gi.ulVersion = 0x500;
        gi.ulTechnology = DT_RASPRINTER;
        gi.ulHorzRes = static_cast<ULONG>(g.s.width);
        gi.ulVertRes = static_cast<ULONG>(g.s.height);
        gi.cBitsPixel = 24;
        gi.cPlanes = 1;
        gi.ulLogPixelsX = static_cast<ULONG>(g.s.dpi);
        gi.ulLogPixelsY = static_cast<ULONG>(g.s.dpi);
        gi.xStyleStep = 1;
        gi.yStyleStep = 1;
        gi.denStyleStep = 3;
        std::memcpy(pdevcaps, &gi, sizeof gi);
    }
    if (pdi && cjDevInfo >= sizeof(DEVINFO)) {
        DEVINFO di{};
        di.flGraphicsCaps = g.s.caps;
        di.iDitherFormat = BMF_24BPP;
        di.cxDither = di.cyDither = 16;
        g.hpal = EngCreatePalette(PAL_BGR, 0, nullptr, 0, 0, 0);
        di.hpalDefault = g.hpal;
        *pdi = di;
    }
    g.printer = hDriver;
    ++g.livePdevs;
    auto* p = new Pdev();
    p->serial = ++g.pdevSerial;
    return reinterpret_cast<DHPDEV>(p);
}

inline void CompletePDEV(DHPDEV, HDEV hdev) {
    Seq(INDEX_DrvCompletePDEV);
    G().hdev = hdev;
}

inline HSURF EnableSurface(DHPDEV dhpdev) {
    State& g = G();
    Seq(INDEX_DrvEnableSurface);
    const bool banded = g.s.bandHeight > 0;
    HSURF h = EngCreateDeviceSurface(reinterpret_cast<DHSURF>(dhpdev),
                                     SIZEL{g.s.width, banded ? g.s.bandHeight : g.s.height}, BMF_24BPP);
    if (!h) return nullptr;
    if (!EngAssociateSurface(h, g.hdev, g.s.hooks)) return nullptr;
    if (banded) EngMarkBandingSurface(h);
    g.hsurf = h;
    return h;
}

inline void DisableSurface(DHPDEV) {
    Seq(INDEX_DrvDisableSurface);
    if (G().hsurf) EngDeleteSurface(G().hsurf);
    G().hsurf = nullptr;
}

inline void DisablePDEV(DHPDEV p) {
    Seq(INDEX_DrvDisablePDEV);
    --G().livePdevs;
    delete reinterpret_cast<Pdev*>(p);
}

inline BOOL ResetPDEV(DHPDEV oldp, DHPDEV newp) {
    Seq(INDEX_DrvResetPDEV);
    if (G().s.refuseReset) return FALSE;
    G().resets.emplace_back(reinterpret_cast<Pdev*>(oldp)->serial, reinterpret_cast<Pdev*>(newp)->serial);
    return TRUE;
}

inline void DisableDriver() {
    Seq(INDEX_DrvDisableDriver);
    ++G().disableDriverCalls;
}

inline BOOL StartDoc(SURFOBJ*, LPWSTR name, DWORD jobId) {
    Seq(INDEX_DrvStartDoc);
    G().docName = name ? name : u"";
    G().jobId = jobId;
    return TRUE;
}

inline BOOL EndDoc(SURFOBJ*, FLONG fl) {
    Seq(INDEX_DrvEndDoc);
    // The job's bytes, as a driver writes them through the spooler.
    if (G().printer && !(fl & ED_ABORTDOC)) {
        char bytes[] = "fake-job";
        DWORD written = 0;
        WritePrinter(G().printer, bytes, 8, &written);
    }
    return TRUE;
}

inline BOOL StartPage(SURFOBJ*) {
    Seq(INDEX_DrvStartPage);
    G().page.assign(static_cast<size_t>(G().s.width) * G().s.height * 3, 0xFF);
    G().origin = POINTL{0, 0};
    return TRUE;
}

inline BOOL SendPage(SURFOBJ*) {
    Seq(INDEX_DrvSendPage);
    return TRUE;
}

inline BOOL StartBanding(SURFOBJ*, POINTL* p) {
    Seq(INDEX_DrvStartBanding);
    G().origin = POINTL{0, 0};
    G().bandOrigins.push_back(G().origin);
    *p = G().origin;
    return TRUE;
}

inline BOOL NextBand(SURFOBJ*, POINTL* p) {
    State& g = G();
    Seq(INDEX_DrvNextBand);
    const LONG y = g.origin.y + g.s.bandHeight;
    if (y >= g.s.height) {
        *p = POINTL{-1, -1};
        g.origin = POINTL{0, 0};
        return TRUE;
    }
    g.origin = POINTL{0, y};
    g.bandOrigins.push_back(g.origin);
    *p = g.origin;
    return TRUE;
}

inline ULONG QueryPerBandInfo(SURFOBJ*, PERBANDINFO* pbi) {
    State& g = G();
    Seq(INDEX_DrvQueryPerBandInfo);
    pbi->bRepeatThisBand = FALSE;
    pbi->szlBand = SIZEL{g.s.width, std::min(g.s.bandHeight, g.s.height - g.origin.y)};
    pbi->ulHorzRes = static_cast<ULONG>(g.s.width);
    pbi->ulVertRes = static_cast<ULONG>(g.s.height);
    return TRUE;
}

inline ULONG Escape(SURFOBJ*, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
    Seq(INDEX_DrvEscape);
    const BYTE* in = static_cast<const BYTE*>(pvIn);
    G().escapeInput.assign(in, in + (in ? cjIn : 0));
    if (pvOut && cjOut >= 4) {
        const DWORD v = iEsc * 2;
        std::memcpy(pvOut, &v, 4);
    }
    return iEsc + 1000;
}

inline ULONG DitherColor(DHPDEV, ULONG, ULONG, ULONG*) {
    Seq(INDEX_DrvDitherColor);
    return G().s.ditherAnswer;
}

inline BOOL BitBlt(SURFOBJ*, SURFOBJ* src, SURFOBJ*, CLIPOBJ* pco, XLATEOBJ*, RECTL* trg, POINTL* sp, POINTL*,
                   BRUSHOBJ* pbo, POINTL* org, ROP4 rop4) {
    Call& c = NewCall(INDEX_DrvBitBlt, pco);
    c.target = *trg;
    c.hasTarget = true;
    c.rop4 = rop4;
    c.srcFormat = src ? src->iBitmapFormat : 0;
    Brush(c, pbo, org);
    if (src && sp)
        Compose(src, *trg, RECTL{sp->x, sp->y, sp->x + trg->right - trg->left, sp->y + trg->bottom - trg->top}, pco);
    return TRUE;
}

inline BOOL CopyBits(SURFOBJ*, SURFOBJ* src, CLIPOBJ* pco, XLATEOBJ*, RECTL* dst, POINTL* sp) {
    Call& c = NewCall(INDEX_DrvCopyBits, pco);
    c.target = *dst;
    c.hasTarget = true;
    c.srcFormat = src ? src->iBitmapFormat : 0;
    Compose(src, *dst, RECTL{sp->x, sp->y, sp->x + dst->right - dst->left, sp->y + dst->bottom - dst->top}, pco);
    return TRUE;
}

inline BOOL StretchBlt(SURFOBJ*, SURFOBJ* src, SURFOBJ*, CLIPOBJ* pco, XLATEOBJ*, COLORADJUSTMENT*, POINTL* ht,
                       RECTL* dst, RECTL* srcRect, POINTL*, ULONG) {
    Call& c = NewCall(INDEX_DrvStretchBlt, pco);
    c.target = *dst;
    c.hasTarget = true;
    c.srcFormat = src ? src->iBitmapFormat : 0;
    Brush(c, nullptr, ht);
    Compose(src, *dst, *srcRect, pco);
    return TRUE;
}

inline BOOL PlgBlt(SURFOBJ*, SURFOBJ* src, SURFOBJ*, CLIPOBJ* pco, XLATEOBJ*, COLORADJUSTMENT*, POINTL* org,
                   POINTFIX* pts, RECTL*, POINTL*, ULONG) {
    Call& c = NewCall(INDEX_DrvPlgBlt, pco);
    c.srcFormat = src ? src->iBitmapFormat : 0;
    Brush(c, nullptr, org);
    std::copy(pts, pts + 3, c.plg);
    return TRUE;
}

inline BOOL AlphaBlend(SURFOBJ*, SURFOBJ* src, CLIPOBJ* pco, XLATEOBJ*, RECTL* dst, RECTL*, BLENDOBJ*) {
    Call& c = NewCall(INDEX_DrvAlphaBlend, pco);
    c.target = *dst;
    c.hasTarget = true;
    c.srcFormat = src ? src->iBitmapFormat : 0;
    return TRUE;
}

inline BOOL GradientFill(SURFOBJ*, CLIPOBJ* pco, XLATEOBJ*, TRIVERTEX* v, ULONG n, PVOID, ULONG, RECTL* ext,
                         POINTL* org, ULONG) {
    Call& c = NewCall(INDEX_DrvGradientFill, pco);
    c.target = *ext;
    c.hasTarget = true;
    c.vertices.assign(v, v + n);
    Brush(c, nullptr, org);
    return TRUE;
}

inline BOOL TransparentBlt(SURFOBJ*, SURFOBJ* src, CLIPOBJ* pco, XLATEOBJ*, RECTL* dst, RECTL*, ULONG, ULONG) {
    Call& c = NewCall(INDEX_DrvTransparentBlt, pco);
    c.target = *dst;
    c.hasTarget = true;
    c.srcFormat = src ? src->iBitmapFormat : 0;
    return TRUE;
}

inline BOOL Paint(SURFOBJ*, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* org, MIX mix) {
    Call& c = NewCall(INDEX_DrvPaint, pco);
    c.mix = mix;
    Brush(c, pbo, org);
    return TRUE;
}

inline BOOL LineTo(SURFOBJ*, CLIPOBJ* pco, BRUSHOBJ* pbo, LONG x1, LONG y1, LONG x2, LONG y2, RECTL* bounds, MIX mix) {
    Call& c = NewCall(INDEX_DrvLineTo, pco);
    c.line[0] = x1;
    c.line[1] = y1;
    c.line[2] = x2;
    c.line[3] = y2;
    c.target = *bounds;
    c.hasTarget = true;
    c.mix = mix;
    Brush(c, pbo, nullptr);
    return TRUE;
}

inline BOOL StrokePath(SURFOBJ*, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ*, BRUSHOBJ* pbo, POINTL* org, LINEATTRS*,
                       MIX mix) {
    Call& c = NewCall(INDEX_DrvStrokePath, pco);
    PATHOBJ_vGetBounds(ppo, &c.pathBounds);
    c.mix = mix;
    Brush(c, pbo, org);
    return TRUE;
}

inline BOOL FillPath(SURFOBJ*, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* org, MIX mix, FLONG fl) {
    Call& c = NewCall(INDEX_DrvFillPath, pco);
    PATHOBJ_vGetBounds(ppo, &c.pathBounds);
    c.mix = mix;
    c.fillMode = fl;
    Brush(c, pbo, org);
    return TRUE;
}

inline BOOL StrokeAndFillPath(SURFOBJ*, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ*, BRUSHOBJ*, LINEATTRS*, BRUSHOBJ* fill,
                              POINTL* org, MIX mix, FLONG fl) {
    Call& c = NewCall(INDEX_DrvStrokeAndFillPath, pco);
    PATHOBJ_vGetBounds(ppo, &c.pathBounds);
    c.mix = mix;
    c.fillMode = fl;
    Brush(c, fill, org);
    return TRUE;
}

inline ULONG GetGlyphMode(DHPDEV, FONTOBJ*) {
    Seq(INDEX_DrvGetGlyphMode);
    return FO_GLYPHBITS;
}

inline BOOL TextOut(SURFOBJ*, STROBJ* pstro, FONTOBJ*, CLIPOBJ* pco, RECTL*, RECTL* opaque, BRUSHOBJ* fore, BRUSHOBJ*,
                    POINTL* org, MIX mix) {
    Call& c = NewCall(INDEX_DrvTextOut, pco);
    if (opaque) {
        c.target = *opaque;
        c.hasTarget = true;
    }
    c.mix = mix;
    Brush(c, fore, org);
    STROBJ_vEnumStart(pstro);
    BOOL more;
    do {
        ULONG n = 0;
        GLYPHPOS* gp = nullptr;
        more = STROBJ_bEnum(pstro, &n, &gp);
        for (ULONG i = 0; i < n; ++i) c.glyphOrigins.push_back(gp[i].ptl);
    } while (more);
    return TRUE;
}

template <typename F>
PFN P(F f) {
    return reinterpret_cast<PFN>(reinterpret_cast<void (*)()>(f));
}

inline const DRVFN* Table(ULONG* count) {
    static const DRVFN table[] = {
        {INDEX_DrvEnablePDEV, P(EnablePDEV)},
        {INDEX_DrvCompletePDEV, P(CompletePDEV)},
        {INDEX_DrvResetPDEV, P(ResetPDEV)},
        {INDEX_DrvDisablePDEV, P(DisablePDEV)},
        {INDEX_DrvEnableSurface, P(EnableSurface)},
        {INDEX_DrvDisableSurface, P(DisableSurface)},
        {INDEX_DrvDisableDriver, P(DisableDriver)},
        {INDEX_DrvStartDoc, P(StartDoc)},
        {INDEX_DrvEndDoc, P(EndDoc)},
        {INDEX_DrvStartPage, P(StartPage)},
        {INDEX_DrvSendPage, P(SendPage)},
        {INDEX_DrvStartBanding, P(StartBanding)},
        {INDEX_DrvNextBand, P(NextBand)},
        {INDEX_DrvQueryPerBandInfo, P(QueryPerBandInfo)},
        {INDEX_DrvEscape, P(Escape)},
        {INDEX_DrvDitherColor, P(DitherColor)},
        {INDEX_DrvBitBlt, P(BitBlt)},
        {INDEX_DrvCopyBits, P(CopyBits)},
        {INDEX_DrvStretchBlt, P(StretchBlt)},
        {INDEX_DrvPlgBlt, P(PlgBlt)},
        {INDEX_DrvAlphaBlend, P(AlphaBlend)},
        {INDEX_DrvGradientFill, P(GradientFill)},
        {INDEX_DrvTransparentBlt, P(TransparentBlt)},
        {INDEX_DrvPaint, P(Paint)},
        {INDEX_DrvLineTo, P(LineTo)},
        {INDEX_DrvStrokePath, P(StrokePath)},
        {INDEX_DrvFillPath, P(FillPath)},
        {INDEX_DrvStrokeAndFillPath, P(StrokeAndFillPath)},
        {INDEX_DrvGetGlyphMode, P(GetGlyphMode)},
        {INDEX_DrvTextOut, P(TextOut)},
    };
    *count = sizeof table / sizeof table[0];
    return table;
}

inline BOOL EnableDriver(ULONG, ULONG cj, DRVENABLEDATA* ded) {
    if (cj < sizeof(DRVENABLEDATA)) return FALSE;
    ++G().enableDriverCalls;
    ULONG n = 0;
    const DRVFN* t = Table(&n);
    ded->iDriverVersion = DDI_DRIVER_VERSION_NT4;
    ded->c = n;
    ded->pdrvfn = const_cast<DRVFN*>(t);
    return TRUE;
}

// Fresh state with the given settings.
inline void Reset(const Settings& s = Settings{}) {
    State& g = G();
    g = State{};
    g.s = s;
}

inline std::vector<Call> CallsOf(ULONG index) {
    std::vector<Call> out;
    for (const Call& c : G().calls)
        if (c.index == index) out.push_back(c);
    return out;
}

inline size_t CountOf(ULONG index) {
    return static_cast<size_t>(std::count(G().sequence.begin(), G().sequence.end(), index));
}

}  // namespace fakedrv
