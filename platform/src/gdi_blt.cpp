// Block transfers: EngBitBlt with every ternary raster operation, masks
// (rop4), solid and pattern brushes and colour translation; EngCopyBits;
// EngPaint; and the row core they share with the other drawing services.
//
// Raster operations work on the bits of the destination's colour indexes,
// as the interface defines them: each row is combined a byte (and 64-bit
// word) at a time, with masks only for the partial bytes at the edges of
// 1- and 4-bit spans, so 1-bit bands are drawn exactly and fast.
#include "gdi_internal.h"

#include <algorithm>

namespace zplat::gdi {
namespace {

inline uint64_t F2(unsigned bits, uint64_t d) {  // bit 0: value where d = 0, bit 1: where d = 1
    return ((bits & 1u) ? ~d : 0) | ((bits & 2u) ? d : 0);
}
inline uint64_t F4(unsigned nib, uint64_t s, uint64_t d) { return (s & F2(nib >> 2, d)) | (~s & F2(nib & 3u, d)); }
// The ternary operation r on pattern, source and destination bits: bit
// (P << 2 | S << 1 | D) of r is the result.
inline uint64_t Rop3(unsigned r, uint64_t p, uint64_t s, uint64_t d) {
    switch (r) {
    case 0x00: return 0;
    case 0xFF: return ~uint64_t{0};
    case 0xCC: return s;
    case 0xF0: return p;
    case 0xAA: return d;
    case 0x55: return ~d;
    case 0x88: return s & d;
    case 0xEE: return s | d;
    case 0x66: return s ^ d;
    case 0x5A: return p ^ d;
    }
    return (p & F4(r >> 4, s, d)) | (~p & F4(r & 15u, s, d));
}

inline uint64_t Load(const BYTE* p, size_t i) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    return v;
}
inline void Store(BYTE* p, size_t i, uint64_t v) { std::memcpy(p + i, &v, 8); }

}  // namespace

void RopRow(BYTE* dstRow, const Span& sp, const BYTE* S, const BYTE* P, const BYTE* M, BYTE fg, BYTE bg) {
    const size_t n = sp.Bytes();
    if (n == 0) return;
    BYTE* d = dstRow + sp.b0;
    BYTE firstMask = 0xFF, lastMask = 0xFF;
    if (sp.bpp < 8) {
        firstMask = static_cast<BYTE>(0xFFu >> ((static_cast<size_t>(sp.x0) * sp.bpp) % 8));
        const unsigned rb = (static_cast<size_t>(sp.x1) * sp.bpp) % 8;
        if (rb) lastMask = static_cast<BYTE>(0xFFu << (8 - rb));
    }
    auto one = [&](size_t i, BYTE edge) {
        const uint64_t s = S ? S[i] : 0, p = P ? P[i] : 0, dv = d[i];
        uint64_t r = Rop3(fg, p, s, dv);
        if (M) {
            const uint64_t m = M[i];
            r = (r & m) | (Rop3(bg, p, s, dv) & ~m);
        }
        d[i] = static_cast<BYTE>((dv & ~static_cast<uint64_t>(edge)) | (r & edge));
    };
    if (n == 1) {
        one(0, static_cast<BYTE>(firstMask & lastMask));
        return;
    }
    one(0, firstMask);
    size_t i = 1;
    const size_t end = n - 1;  // the last byte is done with its own mask
    for (; i + 8 <= end; i += 8) {
        const uint64_t s = S ? Load(S, i) : 0, p = P ? Load(P, i) : 0, dv = Load(d, i);
        uint64_t r = Rop3(fg, p, s, dv);
        if (M) {
            const uint64_t m = Load(M, i);
            r = (r & m) | (Rop3(bg, p, s, dv) & ~m);
        }
        Store(d, i, r);
    }
    for (; i < end; ++i) one(i, 0xFF);
    one(end, lastMask);
}

BYTE MixToRop3(ULONG r2) {
    if (r2 < 1 || r2 > 16) return 0xAA;
    const unsigned n = r2 - 1;  // bit (P << 1 | D)
    BYTE rop = 0;
    for (unsigned i = 0; i < 8; ++i)
        if ((n >> (((i >> 2) << 1) | (i & 1u))) & 1u) rop = static_cast<BYTE>(rop | (1u << i));
    return rop;
}

namespace {

// The source pixels for span sp, translated to the destination and aligned.
void BuildSourceRow(const Bits& src, const ColorMap& cm, LONG sx, LONG sy, const Span& sp, std::vector<BYTE>& buf) {
    buf.assign(sp.Bytes() + 8, 0);
    const size_t n = static_cast<size_t>(sp.x1 - sp.x0);
    const BYTE* srow = src.Row(sy);
    const int sb = src.bpp, db = sp.bpp;
    if (sb == 1 && db == 1) {
        CopyBitRun(srow, src.rowBytes, static_cast<size_t>(sx), buf.data(), sp.BitOf(sp.x0), n);
        if (!cm.Identity()) {
            const ULONG m0 = cm.Map0(), m1 = cm.Map1();
            if (m0 == m1)
                std::fill(buf.begin(), buf.end(), m0 ? 0xFF : 0x00);
            else if (m0 == 1)
                for (BYTE& b : buf) b = static_cast<BYTE>(~b);
        }
        return;
    }
    if (sb == db && cm.Identity()) {
        if (db >= 8)
            std::memcpy(buf.data(), srow + static_cast<size_t>(sx) * (db / 8), n * (db / 8));
        else
            CopyBitRun(srow, src.rowBytes, static_cast<size_t>(sx) * db, buf.data(), sp.BitOf(sp.x0), n * db);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const ULONG v = cm.Map(GetPix(srow, (static_cast<size_t>(sx) + i) * sb, sb));
        PutPix(buf.data(), sp.BitOf(sp.x0 + static_cast<LONG>(i)), db, v);
    }
}

// Mask bits (1-bit surface) for span sp, each widened to a destination pixel.
void BuildMaskRow(const Bits& mask, LONG mx, LONG my, const Span& sp, std::vector<BYTE>& buf) {
    buf.assign(sp.Bytes() + 8, 0);
    const size_t n = static_cast<size_t>(sp.x1 - sp.x0);
    const BYTE* mrow = mask.Row(my);
    if (sp.bpp == 1) {
        CopyBitRun(mrow, mask.rowBytes, static_cast<size_t>(mx), buf.data(), sp.BitOf(sp.x0), n);
        return;
    }
    for (size_t i = 0; i < n; ++i)
        PutPix(buf.data(), sp.BitOf(sp.x0 + static_cast<LONG>(i)), sp.bpp,
               GetPix(mrow, static_cast<size_t>(mx) + i, 1) ? 0xFFFFFFFFu : 0u);
}

bool Overlaps(const Bits& a, const Bits& b) {
    auto span = [](const Bits& x, const BYTE** lo, const BYTE** hi) {
        const BYTE* first = x.Row(0);
        const BYTE* last = x.Row(x.cy - 1);
        *lo = std::min(first, last);
        *hi = std::max(first, last) + x.rowBytes;
    };
    const BYTE *alo, *ahi, *blo, *bhi;
    span(a, &alo, &ahi);
    span(b, &blo, &bhi);
    return alo < bhi && blo < ahi;
}

}  // namespace

BOOL PaintSpans(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, BYTE rop3,
                const std::vector<PaintSpan>& spans) {
    Bits dst;
    if (!GetBits(pso, &dst)) return FALSE;
    if (RopUsesSource(rop3)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BrushRows brush;
    const bool usesP = RopUsesPattern(rop3);
    if (usesP && !brush.Init(pbo, pptlBrushOrg, pso, dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::vector<RECTL> clip = ClipRects(pco, RECTL{0, 0, dst.cx, dst.cy}, dst.cx, dst.cy);
    for (const PaintSpan& s : spans) {
        for (const RECTL& c : clip) {
            if (s.y < c.top || s.y >= c.bottom) continue;
            const LONG x0 = std::max(s.x0, c.left), x1 = std::min(s.x1, c.right);
            if (x0 >= x1) continue;
            const Span sp(x0, x1, dst.bpp);
            RopRow(dst.Row(s.y), sp, nullptr, usesP ? brush.Row(s.y, sp) : nullptr, nullptr, rop3, rop3);
        }
    }
    Touch(pso);
    return TRUE;
}

}  // namespace zplat::gdi

using namespace zplat;
using namespace zplat::gdi;

BOOL EngBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
               POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4) {
    Bits dst;
    if (!prclTrg || !GetBits(psoTrg, &dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const BYTE fg = static_cast<BYTE>(rop4 & 0xFF);
    BYTE bg = static_cast<BYTE>((rop4 >> 8) & 0xFF);
    bool useMask = fg != bg;
    Bits mask;
    if (useMask) {
        if (psoMask) {
            if (psoMask->iBitmapFormat != BMF_1BPP || !GetBits(psoMask, &mask)) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
        } else {
            // No mask: the foreground operation applies everywhere.
            useMask = false;
            bg = fg;
        }
    }
    const bool usesS = RopUsesSource(fg) || (useMask && RopUsesSource(bg));
    const bool usesP = RopUsesPattern(fg) || (useMask && RopUsesPattern(bg));
    Bits src;
    if (usesS && (!psoSrc || !GetBits(psoSrc, &src))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BrushRows brush;
    if (usesP && !brush.Init(pbo, pptlBrush, psoTrg, dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const RECTL trg = Ordered(*prclTrg);
    const POINTL so = pptlSrc ? *pptlSrc : POINTL{0, 0};
    const POINTL mo = pptlMask ? *pptlMask : POINTL{0, 0};
    std::vector<RECTL> rects = ClipRects(pco, trg, dst.cx, dst.cy);
    // Keep the source and mask reads inside their bitmaps.
    for (RECTL& r : rects) {
        if (usesS) r = Intersect(r, RECTL{trg.left - so.x, trg.top - so.y, trg.left - so.x + src.cx, trg.top - so.y + src.cy});
        if (useMask)
            r = Intersect(r, RECTL{trg.left - mo.x, trg.top - mo.y, trg.left - mo.x + mask.cx, trg.top - mo.y + mask.cy});
    }
    // A source overlapping the destination is read before it is overwritten:
    // rows and rectangles run away from the direction the pixels move.
    bool bottomUp = false, rightFirst = false;
    if (usesS && Overlaps(src, dst)) {
        const ptrdiff_t srcTop = (src.Row(so.y) - dst.Row(trg.top)) / (dst.delta ? dst.delta : 1);
        bottomUp = srcTop < 0;
        rightFirst = so.x < trg.left;
        std::stable_sort(rects.begin(), rects.end(), [&](const RECTL& a, const RECTL& b) {
            if (a.top != b.top) return bottomUp ? a.top > b.top : a.top < b.top;
            return rightFirst ? a.left > b.left : a.left < b.left;
        });
    }
    ColorMap cm(pxlo, psoSrc, usesS ? src.bpp : 1, psoTrg, dst.bpp);
    std::vector<BYTE> sbuf, mbuf;
    for (const RECTL& r : rects) {
        if (Empty(r)) continue;
        const Span sp(r.left, r.right, dst.bpp);
        for (LONG k = 0; k < r.bottom - r.top; ++k) {
            const LONG y = bottomUp ? r.bottom - 1 - k : r.top + k;
            const BYTE* S = nullptr;
            const BYTE* M = nullptr;
            const BYTE* P = nullptr;
            if (usesS) {
                BuildSourceRow(src, cm, so.x + (r.left - trg.left), so.y + (y - trg.top), sp, sbuf);
                S = sbuf.data();
            }
            if (useMask) {
                BuildMaskRow(mask, mo.x + (r.left - trg.left), mo.y + (y - trg.top), sp, mbuf);
                M = mbuf.data();
            }
            if (usesP) P = brush.Row(y, sp);
            RopRow(dst.Row(y), sp, S, P, M, fg, bg);
        }
    }
    Touch(psoTrg);
    return TRUE;
}

BOOL EngCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest,
                 POINTL* pptlSrc) {
    return EngBitBlt(psoDest, psoSrc, nullptr, pco, pxlo, prclDest, pptlSrc, nullptr, nullptr, nullptr, 0xCCCC);
}

BOOL EngPaint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix) {
    Bits dst;
    if (!GetBits(pso, &dst)) return FALSE;
    const ULONG r2 = mix & 0xFF;
    if (r2 < R2_BLACK || r2 > R2_WHITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The region to paint is the clip's; without one, the whole surface. The
    // background mix applies to transparent hatches only, which the engine
    // draws as opaque.
    RECTL area{0, 0, dst.cx, dst.cy};
    if (pco && pco->iDComplexity != DC_TRIVIAL) area = pco->rclBounds;
    const BYTE rop = MixToRop3(r2);
    return EngBitBlt(pso, nullptr, nullptr, pco, nullptr, &area, nullptr, nullptr, pbo, pptlBrushOrg,
                     static_cast<ROP4>(rop) | (static_cast<ROP4>(rop) << 8));
}
