// Resampling transfers: EngStretchBlt (BLACKONWHITE, WHITEONBLACK,
// COLORONCOLOR, HALFTONE), EngPlgBlt, EngTransparentBlt and EngAlphaBlend.
//
// Sampling: enlarging takes the nearest source pixel (pixel centres map to
// pixel centres, so an integer enlargement repeats every pixel exactly);
// shrinking takes the nearest pixel for COLORONCOLOR, combines the covered
// pixels with AND (BLACKONWHITE, black wins on a black-and-white device) or
// OR (WHITEONBLACK), and averages them for HALFTONE. HALFTONE onto a 1-bit
// destination dithers the grey level of each pixel with the device's
// threshold cell placed at the halftone origin; onto other destinations it
// writes the nearest colour. Colour adjustment records are not applied.
//
// EngStretchBlt has row-at-a-time shortcuts for what drivers hand it most:
// a 24- or 32-bit RGB source copied (or enlarged) onto a 24-bit surface, or
// halftoned onto a 1-bit one, without a mask. They give the same pixels as
// the pixel-by-pixel path, which stays the reference for everything else
// (GdiSetStretchShortcuts turns them off to compare).
#include "gdi_internal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zplat::gdi {
namespace {

// For each destination column (or row) i of n: the source pixels it takes,
// from a source run of m pixels starting at s0 (mirror: taken from the end).
// Only the columns i in [first, last) are worked out, those on the
// destination surface: a picture stretched far past the page costs what
// lands on it. Indexed by i as for the whole run.
struct AxisTable {
    std::vector<LONG> v;
    LONG first = 0;
    LONG operator[](LONG i) const { return v[static_cast<size_t>(i - first)]; }
};
struct Axis {
    AxisTable nearest, lo, hi;  // hi exclusive; -1 when nothing
};

// The columns of a destination run of n starting at d0 that lie on a surface
// of `side` pixels.
void OnSurface(LONG d0, LONG n, LONG side, LONG* first, LONG* last) {
    *first = static_cast<LONG>(std::clamp<int64_t>(-int64_t{d0}, 0, n));
    *last = static_cast<LONG>(std::clamp<int64_t>(int64_t{side} - d0, *first, n));
}

Axis MakeAxis(LONG n, LONG s0, LONG m, bool mirror, LONG limit, LONG d0, LONG side) {
    Axis a;
    LONG first = 0, last = 0;
    OnSurface(d0, n, side, &first, &last);
    const size_t count = static_cast<size_t>(last - first);
    a.nearest.first = a.lo.first = a.hi.first = first;
    a.nearest.v.resize(count);
    a.lo.v.resize(count);
    a.hi.v.resize(count);
    for (LONG i = first; i < last; ++i) {
        const LONG j = mirror ? n - 1 - i : i;
        LONG near = s0 + static_cast<LONG>((2 * static_cast<int64_t>(j) + 1) * m / (2 * static_cast<int64_t>(n)));
        LONG lo = s0 + static_cast<LONG>(static_cast<int64_t>(j) * m / n);
        LONG hi = s0 + static_cast<LONG>((static_cast<int64_t>(j) + 1) * m / n);
        if (hi <= lo) hi = lo + 1;
        lo = std::max<LONG>(lo, 0);
        hi = std::min<LONG>(hi, limit);
        const size_t k = static_cast<size_t>(i - first);
        a.nearest.v[k] = (near >= 0 && near < limit) ? near : -1;
        if (lo >= hi) lo = hi = -1;
        a.lo.v[k] = lo;
        a.hi.v[k] = hi;
    }
    return a;
}

std::atomic<bool> g_shortcuts{true};

// Whether the bytes holding two surfaces' pixels meet.
bool Overlap(const Bits& a, const Bits& b) {
    auto range = [](const Bits& x, uintptr_t* lo, uintptr_t* hi) {
        const ptrdiff_t last = static_cast<ptrdiff_t>(x.cy > 0 ? x.cy - 1 : 0) * x.delta;
        const uintptr_t base = reinterpret_cast<uintptr_t>(x.scan0);
        *lo = base + static_cast<uintptr_t>(std::min<ptrdiff_t>(0, last));
        *hi = base + static_cast<uintptr_t>(std::max<ptrdiff_t>(0, last)) + x.rowBytes;
    };
    uintptr_t alo, ahi, blo, bhi;
    range(a, &alo, &ahi);
    range(b, &blo, &bhi);
    return alo < bhi && blo < ahi;
}

// Bit-reversed bytes: pixel 0 of a row of eight lands in the high bit.
constexpr std::array<BYTE, 256> kReverse = [] {
    std::array<BYTE, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = 0;
        for (unsigned b = 0; b < 8; ++b)
            if (i & (1u << b)) r |= 0x80u >> b;
        t[i] = static_cast<BYTE>(r);
    }
    return t;
}();

// Packs n pixels: bit k of out (counted from the high bit of byte 0) is 1
// where gray[k] >= thr[k]. Writes (n + 7) / 8 bytes.
void PackThreshold(const BYTE* gray, const BYTE* thr, size_t n, BYTE* out) {
    size_t k = 0;
#if defined(__SSE2__)
    for (; k + 16 <= n; k += 16) {
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gray + k));
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(thr + k));
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(g, t), g)));
        out[k / 8] = kReverse[m & 0xFFu];
        out[k / 8 + 1] = kReverse[m >> 8];
    }
#endif
    for (; k < n; k += 8) {
        unsigned v = 0;
        for (size_t b = 0; b < 8; ++b) v = (v << 1) | ((k + b < n && gray[k + b] >= thr[k + b]) ? 1u : 0u);
        out[k / 8] = static_cast<BYTE>(v);
    }
}

// What EngStretchBlt needs to know to take a shortcut.
struct StretchJob {
    const Bits& dst;
    const Bits& src;
    const RECTL& d;
    const Axis& ax;
    const Axis& ay;
    const std::vector<RECTL>& rects;
    const ColorMap& cm;
    const PalInfo& dpal;
    const HalftoneCell& cell;
    POINTL ho;
    bool halftone, dither, combine, average, useMask;
};

// The row-at-a-time shortcuts. FALSE (nothing drawn) where they don't
// apply; the caller then takes the pixel-by-pixel path.
bool StretchShortcut(const StretchJob& j) {
    if (!g_shortcuts.load(std::memory_order_relaxed) || j.useMask) return false;
    if (j.src.bpp != 24 && j.src.bpp != 32) return false;
    const ULONG smode = j.cm.SrcPal()->mode;
    const bool rgbSource = smode == PAL_BGR || smode == PAL_RGB;
    enum { kNone, kCopy, kGray } kind = kNone;
    bool swap = false;  // red and blue change places
    if (j.dst.bpp == 24) {
        if (j.halftone && !j.average && rgbSource && (j.dpal.mode == PAL_BGR || j.dpal.mode == PAL_RGB)) {
            // Through the colours: B, G, R of one become those of the other.
            kind = kCopy;
            swap = smode != j.dpal.mode;
        } else if (!j.halftone && !j.combine && j.cm.Identity()) {
            kind = kCopy;  // the source index itself (its low three bytes)
        }
    } else if (j.dst.bpp == 1 && j.dither && !j.average && rgbSource) {
        kind = kGray;
    }
    if (kind == kNone) return false;
    // A source that shares memory with the destination is read as the
    // reference path reads it, pixel by pixel.
    if (Overlap(j.dst, j.src)) return false;
    // Columns whose source lies outside the source bitmap are left alone:
    // that is the reference path's business.
    for (const RECTL& r : j.rects)
        for (LONG x = r.left; x < r.right; ++x)
            if (j.ax.lo[x - j.d.left] < 0) return false;

    const size_t sbytes = static_cast<size_t>(j.src.bpp / 8);
    // Channel offsets in a source pixel (BGR: byte 0 blue; RGB: byte 0 red).
    const size_t ri = smode == PAL_RGB ? 0 : 2, bi = 2 - ri;
    std::vector<size_t> col;   // source column of each destination column
    std::vector<BYTE> gray, srcGray, sbuf;
    std::vector<BYTE> thr;     // thresholds along the rectangle, by cell row
    std::vector<bool> thrMade;
    for (const RECTL& r : j.rects) {
        const size_t w = static_cast<size_t>(r.right - r.left);
        col.resize(w);
        bool contiguous = true;
        size_t cmin = SIZE_MAX, cmax = 0;
        for (size_t k = 0; k < w; ++k) {
            const LONG i = r.left + static_cast<LONG>(k) - j.d.left;
            const LONG sx = j.ax.nearest[i] >= 0 ? j.ax.nearest[i] : j.ax.lo[i];
            col[k] = static_cast<size_t>(sx);
            contiguous = contiguous && col[k] == col[0] + k;
            cmin = std::min(cmin, col[k]);
            cmax = std::max(cmax, col[k]);
        }
        LONG lastSy = -1, lastY = -1;
        if (kind == kCopy) {
            for (LONG y = r.top; y < r.bottom; ++y) {
                const LONG jy = y - j.d.top;
                if (j.ay.lo[jy] < 0) continue;
                const LONG nsy = j.ay.nearest[jy] >= 0 ? j.ay.nearest[jy] : j.ay.lo[jy];
                BYTE* out = j.dst.Row(y) + static_cast<size_t>(r.left) * 3;
                if (nsy == lastSy) {
                    std::memcpy(out, j.dst.Row(lastY) + static_cast<size_t>(r.left) * 3, w * 3);
                } else {
                    const BYTE* srow = j.src.Row(nsy);
                    if (contiguous && sbytes == 3 && !swap) {
                        std::memcpy(out, srow + col[0] * 3, w * 3);
                    } else {
                        const size_t o0 = swap ? 2 : 0, o2 = 2 - o0;
                        for (size_t k = 0; k < w; ++k) {
                            const BYTE* p = srow + col[k] * sbytes;
                            out[3 * k] = p[o0];
                            out[3 * k + 1] = p[1];
                            out[3 * k + 2] = p[o2];
                        }
                    }
                    lastSy = nsy;
                }
                lastY = y;
            }
            continue;
        }
        // Halftoning onto 1 bit: the grey level of each source column once
        // per source row, the thresholds along the row once per cell row.
        const Span sp(r.left, r.right, 1);
        const size_t lead = sp.BitOf(r.left);  // bits before the first pixel in its byte
        const size_t n = lead + w;
        const size_t cx = j.cell.cx, cy = j.cell.cy;
        gray.assign(n + 16, 0);
        srcGray.resize(cmax - cmin + 1);
        sbuf.assign(sp.Bytes() + 16, 0);
        // All cell rows along the rectangle, unless that is a lot of memory.
        const bool keepRows = cy * n <= (size_t{16} << 20);
        thr.assign((keepRows ? cy : 1) * (n + 16), 0);
        thrMade.assign(keepRows ? cy : 1, false);
        const LONG tx0 = Mod(r.left - j.ho.x, static_cast<LONG>(cx));
        for (LONG y = r.top; y < r.bottom; ++y) {
            const LONG jy = y - j.d.top;
            if (j.ay.lo[jy] < 0) continue;
            const LONG nsy = j.ay.nearest[jy] >= 0 ? j.ay.nearest[jy] : j.ay.lo[jy];
            if (nsy != lastSy) {
                lastSy = nsy;
                const BYTE* srow = j.src.Row(nsy);
                for (size_t c = cmin; c <= cmax; ++c) {
                    const BYTE* p = srow + c * sbytes;
                    srcGray[c - cmin] = GrayOf(Rgb{p[ri], p[1], p[bi]});
                }
                BYTE* g = gray.data() + lead;
                if (contiguous)
                    std::memcpy(g, srcGray.data() + (col[0] - cmin), w);
                else
                    for (size_t k = 0; k < w; ++k) g[k] = srcGray[col[k] - cmin];
            }
            const size_t cyIdx = static_cast<size_t>(Mod(y - j.ho.y, static_cast<LONG>(cy)));
            const size_t slot = keepRows ? cyIdx : 0;
            BYTE* t = thr.data() + slot * (n + 16);
            if (!keepRows || !thrMade[slot]) {
                const BYTE* crow = &(*j.cell.t)[cyIdx * cx];
                size_t tx = static_cast<size_t>(tx0);
                for (size_t k = 0; k < w; ++k) {
                    t[lead + k] = crow[tx];
                    if (++tx == cx) tx = 0;
                }
                thrMade[slot] = true;
            }
            PackThreshold(gray.data(), t, n, sbuf.data());
            RopRow(j.dst.Row(y), sp, sbuf.data(), nullptr, nullptr, 0xCC, 0xCC);
        }
    }
    return true;
}

}  // namespace
}  // namespace zplat::gdi

using namespace zplat;
using namespace zplat::gdi;

void zplat::GdiSetStretchShortcuts(BOOL enabled) { g_shortcuts.store(enabled != FALSE); }

BOOL EngStretchBlt(SURFOBJ* psoDest, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                   COLORADJUSTMENT* /*pca*/, POINTL* pptlHTOrg, RECTL* prclDest, RECTL* prclSrc, POINTL* pptlMask,
                   ULONG iMode) {
    Bits dst, src, mask;
    if (!prclDest || !prclSrc || !GetBits(psoDest, &dst) || !GetBits(psoSrc, &src)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (iMode < BLACKONWHITE || iMode > HALFTONE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const bool useMask = psoMask != nullptr;
    if (useMask && (psoMask->iBitmapFormat != BMF_1BPP || !GetBits(psoMask, &mask))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const RECTL d = Ordered(*prclDest), s = Ordered(*prclSrc);
    const bool mirrorX = (prclDest->left > prclDest->right) != (prclSrc->left > prclSrc->right);
    const bool mirrorY = (prclDest->top > prclDest->bottom) != (prclSrc->top > prclSrc->bottom);
    const LONG dw = d.right - d.left, dh = d.bottom - d.top, sw = s.right - s.left, sh = s.bottom - s.top;
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return TRUE;
    const Axis ax = MakeAxis(dw, s.left, sw, mirrorX, src.cx, d.left, dst.cx);
    const Axis ay = MakeAxis(dh, s.top, sh, mirrorY, src.cy, d.top, dst.cy);
    const POINTL mo = pptlMask ? *pptlMask : POINTL{0, 0};
    const POINTL ho = pptlHTOrg ? *pptlHTOrg : POINTL{0, 0};
    const bool halftone = iMode == HALFTONE;
    const bool dither = halftone && dst.bpp == 1;
    const bool combine = (iMode == BLACKONWHITE || iMode == WHITEONBLACK) && (sw > dw || sh > dh);
    const bool average = halftone && (sw > dw || sh > dh);
    ColorMap cm(pxlo, psoSrc, src.bpp, psoDest, dst.bpp);
    const PalPtr dpal = SurfacePalette(psoDest);
    const HalftoneCell cell = dither ? SurfaceHalftone(psoDest) : HalftoneCell{};

    const std::vector<RECTL> rects = ClipRects(pco, d, dst.cx, dst.cy);
    if (StretchShortcut(StretchJob{dst, src, d, ax, ay, rects, cm, *dpal, cell, ho, halftone, dither, combine, average,
                                   useMask})) {
        Touch(psoDest);
        return TRUE;
    }
    std::vector<BYTE> sbuf, mbuf;
    std::vector<Rgb> rowRgb;    // colours of the destination columns for one source row
    std::vector<BYTE> rowGray;  // their grey levels, when dithering
    LONG rowFor = -1;
    // The colour of destination pixel (i, j) when shrinking with HALFTONE.
    auto averaged = [&](LONG i, LONG j) {
        uint64_t sr = 0, sg = 0, sb = 0, cnt = 0;
        for (LONG yy = ay.lo[j]; yy < ay.hi[j]; ++yy) {
            const BYTE* row = src.Row(yy);
            for (LONG xx = ax.lo[i]; xx < ax.hi[i]; ++xx) {
                const Rgb p = cm.SrcRgb(GetPix(row, static_cast<size_t>(xx) * src.bpp, src.bpp));
                sr += p.r;
                sg += p.g;
                sb += p.b;
                ++cnt;
            }
        }
        return Rgb{static_cast<BYTE>((sr + cnt / 2) / cnt), static_cast<BYTE>((sg + cnt / 2) / cnt),
                   static_cast<BYTE>((sb + cnt / 2) / cnt)};
    };
    // The destination index of pixel (i, j) by BLACKONWHITE / WHITEONBLACK.
    auto combined = [&](LONG i, LONG j) {
        const bool andOp = iMode == BLACKONWHITE;
        ULONG v = andOp ? 0xFFFFFFFFu : 0u;
        for (LONG yy = ay.lo[j]; yy < ay.hi[j]; ++yy) {
            const BYTE* row = src.Row(yy);
            for (LONG xx = ax.lo[i]; xx < ax.hi[i]; ++xx) {
                const ULONG p = cm.Map(GetPix(row, static_cast<size_t>(xx) * src.bpp, src.bpp));
                v = andOp ? (v & p) : (v | p);
            }
        }
        return v;
    };
    for (const RECTL& r : rects) {
        const Span sp(r.left, r.right, dst.bpp);
        // Columns whose source lies outside the source bitmap are left alone,
        // like pixels the mask excludes.
        bool partial = useMask;
        for (LONG x = r.left; x < r.right && !partial; ++x) partial = ax.lo[x - d.left] < 0;
        rowFor = -1;
        for (LONG y = r.top; y < r.bottom; ++y) {
            const LONG j = y - d.top;
            if (ay.lo[j] < 0) continue;
            const LONG nsy = ay.nearest[j] >= 0 ? ay.nearest[j] : ay.lo[j];
            sbuf.assign(sp.Bytes() + 8, 0);
            if (partial) mbuf.assign(sp.Bytes() + 8, 0);
            if (halftone && !average && rowFor != nsy) {
                // Enlarging: consecutive destination rows often share a source row.
                rowFor = nsy;
                rowRgb.assign(static_cast<size_t>(r.right - r.left), Rgb{});
                rowGray.assign(rowRgb.size(), 0);
                const BYTE* row = src.Row(nsy);
                for (LONG x = r.left; x < r.right; ++x) {
                    const LONG i = x - d.left;
                    if (ax.lo[i] < 0) continue;
                    const LONG sx = ax.nearest[i] >= 0 ? ax.nearest[i] : ax.lo[i];
                    const Rgb c = cm.SrcRgb(GetPix(row, static_cast<size_t>(sx) * src.bpp, src.bpp));
                    rowRgb[x - r.left] = c;
                    rowGray[x - r.left] = GrayOf(c);
                }
            }
            const BYTE* trow = dither ? &(*cell.t)[static_cast<size_t>(Mod(y - ho.y, static_cast<LONG>(cell.cy))) * cell.cx] : nullptr;
            LONG tx = dither ? Mod(r.left - ho.x, static_cast<LONG>(cell.cx)) : 0;
            if (dither && !average && !partial) {
                // The common case, a colour image onto a 1-bit band: pack the
                // dithered bits straight into the row.
                BYTE* out = sbuf.data();
                size_t bit = sp.BitOf(r.left);
                const LONG period = static_cast<LONG>(cell.cx);
                for (LONG k = 0; k < r.right - r.left; ++k, ++bit) {
                    if (rowGray[k] >= trow[tx]) out[bit >> 3] = static_cast<BYTE>(out[bit >> 3] | (0x80u >> (bit & 7)));
                    if (++tx == period) tx = 0;
                }
                RopRow(dst.Row(y), sp, sbuf.data(), nullptr, nullptr, 0xCC, 0xCC);
                continue;
            }
            bool any = false;
            for (LONG x = r.left; x < r.right; ++x, tx = (tx + 1 == static_cast<LONG>(cell.cx)) ? 0 : tx + 1) {
                const LONG i = x - d.left;
                if (ax.lo[i] < 0) continue;
                const LONG nsx = ax.nearest[i] >= 0 ? ax.nearest[i] : ax.lo[i];
                if (useMask) {
                    const LONG mx = mo.x + (nsx - s.left), my = mo.y + (nsy - s.top);
                    if (mx < 0 || my < 0 || mx >= mask.cx || my >= mask.cy ||
                        !GetPix(mask.Row(my), static_cast<size_t>(mx), 1))
                        continue;
                }
                ULONG v;
                if (halftone) {
                    if (average) {
                        const Rgb c = averaged(i, j);
                        v = dither ? (GrayOf(c) >= trow[tx] ? 1u : 0u) : RgbToIndex(*dpal, c, dst.bpp);
                    } else {
                        v = dither ? (rowGray[x - r.left] >= trow[tx] ? 1u : 0u)
                                   : RgbToIndex(*dpal, rowRgb[x - r.left], dst.bpp);
                    }
                } else if (combine) {
                    v = combined(i, j);
                } else {
                    v = cm.Map(GetPix(src.Row(nsy), static_cast<size_t>(nsx) * src.bpp, src.bpp));
                }
                PutPix(sbuf.data(), sp.BitOf(x), dst.bpp, v);
                if (partial) PutPix(mbuf.data(), sp.BitOf(x), dst.bpp, 0xFFFFFFFFu);
                any = true;
            }
            if (any) RopRow(dst.Row(y), sp, sbuf.data(), nullptr, partial ? mbuf.data() : nullptr, 0xCC, partial ? 0xAA : 0xCC);
        }
    }
    Touch(psoDest);
    return TRUE;
}

BOOL EngPlgBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMsk, CLIPOBJ* pco, XLATEOBJ* pxlo,
               COLORADJUSTMENT* /*pca*/, POINTL* pptlBrushOrg, POINTFIX* pptfx, RECTL* prcl, POINTL* pptl,
               ULONG iMode) {
    Bits dst, src, mask;
    if (!pptfx || !prcl || !GetBits(psoTrg, &dst) || !GetBits(psoSrc, &src)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const bool useMask = psoMsk != nullptr;
    if (useMask && (psoMsk->iBitmapFormat != BMF_1BPP || !GetBits(psoMsk, &mask))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const RECTL s = Ordered(*prcl);
    const LONG sw = s.right - s.left, sh = s.bottom - s.top;
    if (sw <= 0 || sh <= 0) return TRUE;
    // Corners in pixels: A is where the source's top-left lands, B its
    // top-right, C its bottom-left.
    const double ax = pptfx[0].x / 16.0, ay = pptfx[0].y / 16.0;
    const double bx = pptfx[1].x / 16.0 - ax, by = pptfx[1].y / 16.0 - ay;
    const double cx = pptfx[2].x / 16.0 - ax, cy = pptfx[2].y / 16.0 - ay;
    const double det = bx * cy - by * cx;
    if (std::fabs(det) < 1e-9) return TRUE;
    const double xs[4] = {ax, ax + bx, ax + cx, ax + bx + cx}, ys[4] = {ay, ay + by, ay + cy, ay + by + cy};
    const RECTL box{static_cast<LONG>(std::floor(*std::min_element(xs, xs + 4))),
                    static_cast<LONG>(std::floor(*std::min_element(ys, ys + 4))),
                    static_cast<LONG>(std::ceil(*std::max_element(xs, xs + 4))),
                    static_cast<LONG>(std::ceil(*std::max_element(ys, ys + 4)))};
    const POINTL mo = pptl ? *pptl : POINTL{0, 0};
    const POINTL ho = pptlBrushOrg ? *pptlBrushOrg : POINTL{0, 0};
    const bool dither = iMode == HALFTONE && dst.bpp == 1;
    ColorMap cm(pxlo, psoSrc, src.bpp, psoTrg, dst.bpp);
    const HalftoneCell cell = dither ? SurfaceHalftone(psoTrg) : HalftoneCell{};
    for (const RECTL& r : ClipRects(pco, box, dst.cx, dst.cy)) {
        for (LONG y = r.top; y < r.bottom; ++y) {
            BYTE* drow = dst.Row(y);
            for (LONG x = r.left; x < r.right; ++x) {
                const double px = x + 0.5 - ax, py = y + 0.5 - ay;
                const double u = (px * cy - py * cx) / det;
                const double v = (bx * py - by * px) / det;
                if (u < 0 || u >= 1 || v < 0 || v >= 1) continue;
                const LONG sx = s.left + std::min<LONG>(static_cast<LONG>(u * sw), sw - 1);
                const LONG sy = s.top + std::min<LONG>(static_cast<LONG>(v * sh), sh - 1);
                if (sx < 0 || sy < 0 || sx >= src.cx || sy >= src.cy) continue;
                if (useMask) {
                    const LONG mx = mo.x + (sx - s.left), my = mo.y + (sy - s.top);
                    if (mx < 0 || my < 0 || mx >= mask.cx || my >= mask.cy ||
                        !GetPix(mask.Row(my), static_cast<size_t>(mx), 1))
                        continue;
                }
                const ULONG raw = GetPix(src.Row(sy), static_cast<size_t>(sx) * src.bpp, src.bpp);
                const ULONG out = dither ? (GrayOf(cm.SrcRgb(raw)) >= cell.At(x - ho.x, y - ho.y) ? 1u : 0u) : cm.Map(raw);
                PutPix(drow, static_cast<size_t>(x) * dst.bpp, dst.bpp, out);
            }
        }
    }
    Touch(psoTrg);
    return TRUE;
}

BOOL EngTransparentBlt(SURFOBJ* psoDst, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDst,
                       RECTL* prclSrc, ULONG iTransColor, ULONG /*ulReserved*/) {
    Bits dst, src;
    if (!prclDst || !prclSrc || !GetBits(psoDst, &dst) || !GetBits(psoSrc, &src)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const RECTL d = Ordered(*prclDst), s = Ordered(*prclSrc);
    const LONG dw = d.right - d.left, dh = d.bottom - d.top, sw = s.right - s.left, sh = s.bottom - s.top;
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return TRUE;
    const Axis ax = MakeAxis(dw, s.left, sw, false, src.cx, d.left, dst.cx);
    const Axis ay = MakeAxis(dh, s.top, sh, false, src.cy, d.top, dst.cy);
    // The key is a colour of the source's format; a 32-bit source's alpha
    // byte is not part of its colour.
    const ULONG keyMask = src.bpp >= 32 ? 0x00FFFFFFu : (src.bpp == 24 ? 0x00FFFFFFu : (1u << src.bpp) - 1u);
    const ULONG key = iTransColor & keyMask;
    ColorMap cm(pxlo, psoSrc, src.bpp, psoDst, dst.bpp);
    for (const RECTL& r : ClipRects(pco, d, dst.cx, dst.cy)) {
        for (LONG y = r.top; y < r.bottom; ++y) {
            const LONG sy = ay.nearest[y - d.top];
            if (sy < 0) continue;
            const BYTE* srow = src.Row(sy);
            BYTE* drow = dst.Row(y);
            for (LONG x = r.left; x < r.right; ++x) {
                const LONG sx = ax.nearest[x - d.left];
                if (sx < 0) continue;
                const ULONG raw = GetPix(srow, static_cast<size_t>(sx) * src.bpp, src.bpp);
                if ((raw & keyMask) == key) continue;
                PutPix(drow, static_cast<size_t>(x) * dst.bpp, dst.bpp, cm.Map(raw));
            }
        }
    }
    Touch(psoDst);
    return TRUE;
}

BOOL EngAlphaBlend(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest,
                   RECTL* prclSrc, BLENDOBJ* pBlendObj) {
    Bits dst, src;
    if (!prclDest || !prclSrc || !pBlendObj || !GetBits(psoDest, &dst) || !GetBits(psoSrc, &src)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const BLENDFUNCTION bf = pBlendObj->BlendFunction;
    if (bf.BlendOp != AC_SRC_OVER) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const RECTL d = Ordered(*prclDest), s = Ordered(*prclSrc);
    const LONG dw = d.right - d.left, dh = d.bottom - d.top, sw = s.right - s.left, sh = s.bottom - s.top;
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return TRUE;
    const Axis ax = MakeAxis(dw, s.left, sw, false, src.cx, d.left, dst.cx);
    const Axis ay = MakeAxis(dh, s.top, sh, false, src.cy, d.top, dst.cy);
    // Per-pixel alpha only where the source has an alpha byte; its colours
    // are then premultiplied.
    const bool perPixel = (bf.AlphaFormat & AC_SRC_ALPHA) && src.bpp == 32;
    const unsigned sca = bf.SourceConstantAlpha;
    ColorMap cm(pxlo, psoSrc, src.bpp, psoDest, dst.bpp);
    const PalPtr dpal = SurfacePalette(psoDest);
    auto div255 = [](unsigned v) { return (v + 127u) / 255u; };
    for (const RECTL& r : ClipRects(pco, d, dst.cx, dst.cy)) {
        for (LONG y = r.top; y < r.bottom; ++y) {
            const LONG sy = ay.nearest[y - d.top];
            if (sy < 0) continue;
            const BYTE* srow = src.Row(sy);
            BYTE* drow = dst.Row(y);
            for (LONG x = r.left; x < r.right; ++x) {
                const LONG sx = ax.nearest[x - d.left];
                if (sx < 0) continue;
                const ULONG raw = GetPix(srow, static_cast<size_t>(sx) * src.bpp, src.bpp);
                const Rgb sc = cm.SrcRgb(raw);
                const size_t dbit = static_cast<size_t>(x) * dst.bpp;
                const ULONG draw = GetPix(drow, dbit, dst.bpp);
                const Rgb dc = IndexToRgb(*dpal, draw, dst.bpp);
                Rgb out;
                unsigned outA = 0;
                if (perPixel) {
                    const unsigned a = div255((raw >> 24) * sca);
                    auto ch = [&](BYTE sv, BYTE dv) {
                        const unsigned v = div255(sv * sca) + div255(dv * (255u - a));
                        return static_cast<BYTE>(std::min(v, 255u));
                    };
                    out = Rgb{ch(sc.r, dc.r), ch(sc.g, dc.g), ch(sc.b, dc.b)};
                    outA = std::min(255u, a + div255(((draw >> 24) & 0xFFu) * (255u - a)));
                } else {
                    auto ch = [&](BYTE sv, BYTE dv) { return static_cast<BYTE>(div255(sv * sca + dv * (255u - sca))); };
                    out = Rgb{ch(sc.r, dc.r), ch(sc.g, dc.g), ch(sc.b, dc.b)};
                    outA = (draw >> 24) & 0xFFu;
                }
                ULONG v = RgbToIndex(*dpal, out, dst.bpp);
                if (dst.bpp == 32) v = (v & 0x00FFFFFFu) | (outA << 24);
                PutPix(drow, dbit, dst.bpp, v);
            }
        }
    }
    Touch(psoDest);
    return TRUE;
}
