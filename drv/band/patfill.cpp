// Direct pattern fill: a realized 32 x 32 brush combined with the 1-bit band
// under one of the twelve raster operations that depend only on pattern and
// destination. The band is written in whole 32-bit words; only the partial
// words at the left and right edge of a rectangle are masked.
//
// Words are handled as big-endian values (bit 31 = leftmost pixel), which
// is the order of the 1-bit format in memory, so a brush row is one value
// and a horizontal brush origin is a rotation of it.
//
// The rectangles of a complex clip are enumerated once and kept in the PDEV
// under the clip's iUniq; further fills with the same clip reuse them.
#include "band/hooks.h"

#include "common/dbg.h"

#include <cstring>

namespace {

inline ULONG LoadBE(const BYTE* p) {
    return (static_cast<ULONG>(p[0]) << 24) | (static_cast<ULONG>(p[1]) << 16) | (static_cast<ULONG>(p[2]) << 8) |
           p[3];
}
inline void StoreBE(BYTE* p, ULONG v) {
    p[0] = static_cast<BYTE>(v >> 24);
    p[1] = static_cast<BYTE>(v >> 16);
    p[2] = static_cast<BYTE>(v >> 8);
    p[3] = static_cast<BYTE>(v);
}
inline ULONG RotR(ULONG v, unsigned n) { return n ? (v >> n) | (v << (32 - n)) : v; }
inline unsigned Mod32(LONGLONG v) { return static_cast<unsigned>(((v % 32) + 32) % 32); }

enum class PatOp { Copy, NotCopy, Or, OrNot, NotAnd, NotAndNot, And, AndNot, NotOr, NotOrNot, Xor, NotXor, None };

PatOp OpOf(ROP4 rop4) {
    switch (rop4 & 0xFFFF) {
    case 0xF0F0: return PatOp::Copy;       // P
    case 0x0F0F: return PatOp::NotCopy;    // NOT P
    case 0xFAFA: return PatOp::Or;         // D OR P
    case 0xAFAF: return PatOp::OrNot;      // D OR NOT P
    case 0x5F5F: return PatOp::NotAnd;     // NOT (D AND P)
    case 0xF5F5: return PatOp::NotAndNot;  // NOT (D AND NOT P)
    case 0xA0A0: return PatOp::And;        // D AND P
    case 0x0A0A: return PatOp::AndNot;     // D AND NOT P
    case 0x0505: return PatOp::NotOr;      // NOT (D OR P)
    case 0x5050: return PatOp::NotOrNot;   // NOT (D OR NOT P)
    case 0x5A5A: return PatOp::Xor;        // D XOR P
    case 0xA5A5: return PatOp::NotXor;     // NOT (D XOR P)
    default: return PatOp::None;
    }
}

inline ULONG Apply(PatOp op, ULONG d, ULONG p) {
    switch (op) {
    case PatOp::Copy: return p;
    case PatOp::NotCopy: return ~p;
    case PatOp::Or: return d | p;
    case PatOp::OrNot: return d | ~p;
    case PatOp::NotAnd: return ~(d & p);
    case PatOp::NotAndNot: return ~(d & ~p);
    case PatOp::And: return d & p;
    case PatOp::AndNot: return d & ~p;
    case PatOp::NotOr: return ~(d | p);
    case PatOp::NotOrNot: return ~(d | ~p);
    case PatOp::Xor: return d ^ p;
    case PatOp::NotXor: return ~(d ^ p);
    case PatOp::None: break;
    }
    return d;
}

bool Intersect(const RECTL& a, const RECTL& b, RECTL* out) {
    out->left = a.left > b.left ? a.left : b.left;
    out->top = a.top > b.top ? a.top : b.top;
    out->right = a.right < b.right ? a.right : b.right;
    out->bottom = a.bottom < b.bottom ? a.bottom : b.bottom;
    return out->left < out->right && out->top < out->bottom;
}

}  // namespace

// The surface can be written in whole words: 1-bit, with bits, and every
// scan line a whole number of words that covers the width.
BOOL Pat_CanFill(const SURFOBJ* pso) {
    if (!pso || pso->iBitmapFormat != BMF_1BPP || !pso->pvScan0) return FALSE;
    if (pso->sizlBitmap.cx <= 0 || pso->sizlBitmap.cy <= 0) return FALSE;
    const LONGLONG step = pso->lDelta < 0 ? -static_cast<LONGLONG>(pso->lDelta) : pso->lDelta;
    if (step % 4 != 0) return FALSE;
    return step >= 4 * ((static_cast<LONGLONG>(pso->sizlBitmap.cx) + 31) / 32) ? TRUE : FALSE;
}

namespace {

void FillOne(SURFOBJ* pso, const RECTL& r, POINTL org, PatOp op, const RBRUSH* prb) {
    const unsigned xRot = Mod32(org.x);
    const LONG w0 = r.left / 32, w1 = (r.right - 1) / 32;
    const ULONG lmask = 0xFFFFFFFFu >> (r.left % 32);
    const ULONG rmask = 0xFFFFFFFFu << (31 - (r.right - 1) % 32);
    BYTE* scan0 = static_cast<BYTE*>(pso->pvScan0);
    for (LONG y = r.top; y < r.bottom; ++y) {
        const ULONG p = RotR(LoadBE(prb->ajBits + 4 * Mod32(static_cast<LONGLONG>(y) - org.y)), xRot);
        BYTE* row = scan0 + static_cast<LONGLONG>(y) * pso->lDelta;
        for (LONG w = w0; w <= w1; ++w) {
            ULONG m = 0xFFFFFFFFu;
            if (w == w0) m &= lmask;
            if (w == w1) m &= rmask;
            BYTE* at = row + 4 * static_cast<LONGLONG>(w);
            const ULONG d = LoadBE(at);
            StoreBE(at, (d & ~m) | (Apply(op, d, p) & m));
        }
    }
}

}  // namespace

BOOL Pat_IsDirectRop(ROP4 rop4) { return OpOf(rop4) != PatOp::None; }

void Pat_FillRects(SURFOBJ* pso, const RECTL* prcl, ULONG crcl, const RECTL* prclTrg, POINTL org, ROP4 rop4,
                   const RBRUSH* prb) {
    const PatOp op = OpOf(rop4);
    if (op == PatOp::None || !prcl || !prclTrg || !prb || !Pat_CanFill(pso)) return;
    const RECTL bounds = {0, 0, pso->sizlBitmap.cx, pso->sizlBitmap.cy};
    RECTL trg;
    if (!Intersect(*prclTrg, bounds, &trg)) return;
    for (ULONG i = 0; i < crcl; ++i) {
        RECTL r;
        if (Intersect(prcl[i], trg, &r)) FillOne(pso, r, org, op, prb);
    }
}

int Pat_EnumClipLines(CLIPOBJ* pco, RECTL** pprcl, ULONG* pcrcl) {
    DbgScope scope(WSTR("Pat_EnumClipLines"));
    *pprcl = nullptr;
    *pcrcl = 0;
    struct {
        ULONG c;
        RECTL arcl[20];
    } batch;
    ULONG cap = 0, count = 0;
    RECTL* list = nullptr;
    CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, CD_ANY, 0);
    BOOL more;
    do {
        batch.c = 0;
        more = CLIPOBJ_bEnum(pco, sizeof(batch), reinterpret_cast<ULONG*>(&batch));
        const ULONG got = batch.c < 20 ? batch.c : 20;
        if (count + got > cap) {
            ULONG newCap = cap ? cap * 2 : 64;
            while (newCap < count + got) newCap *= 2;
            auto* grown = static_cast<RECTL*>(LocalAlloc(LMEM_FIXED, sizeof(RECTL) * static_cast<SIZE_T>(newCap)));
            if (!grown) {
                Dbg_Error(WSTR("Pat_EnumClipLines"), WSTR("Alloc memory fail in EnumClipLine"));
                if (list) LocalFree(list);
                return 0;
            }
            if (list) {
                std::memcpy(grown, list, sizeof(RECTL) * count);
                LocalFree(list);
            }
            list = grown;
            cap = newCap;
        }
        std::memcpy(list + count, batch.arcl, sizeof(RECTL) * got);
        count += got;
        if (more && got == 0) break;  // an enumeration that makes no progress ends here
    } while (more);
    Dbg_Print(1, WSTR("clip rects = %d"), static_cast<int>(count));
    *pprcl = list;
    *pcrcl = count;
    return 1;
}

void Pat_FreeClipCache(PDEV* pdev) {
    if (!pdev) return;
    if (pdev->pClipRects) LocalFree(pdev->pClipRects);
    pdev->pClipRects = nullptr;
    pdev->ClipUniq = 0;
    pdev->ClipCount = 0;
}

BOOL Pat_DirectFill(PDEV* pdev, SURFOBJ* pso, CLIPOBJ* pco, const RECTL* prclTrg, POINTL org, ROP4 rop4,
                    const RBRUSH* prb) {
    if (!Pat_CanFill(pso) || !prclTrg || !prb) return FALSE;
    if (!pco || pco->iDComplexity == DC_TRIVIAL) {
        Pat_FillRects(pso, prclTrg, 1, prclTrg, org, rop4, prb);
        return TRUE;
    }
    if (pco->iDComplexity == DC_RECT) {
        Pat_FillRects(pso, &pco->rclBounds, 1, prclTrg, org, rop4, prb);
        return TRUE;
    }
    const bool cached = pdev->pClipRects && pco->iUniq != 0 && pdev->ClipUniq == pco->iUniq;
    if (!cached) {
        Pat_FreeClipCache(pdev);
        RECTL* list = nullptr;
        ULONG count = 0;
        if (!Pat_EnumClipLines(pco, &list, &count)) return FALSE;
        pdev->pClipRects = list;
        pdev->ClipCount = count;
        pdev->ClipUniq = pco->iUniq;
    }
    Pat_FillRects(pso, pdev->pClipRects, pdev->ClipCount, prclTrg, org, rop4, prb);
    // A clip without an identifier can't be recognised again.
    if (pco->iUniq == 0) Pat_FreeClipCache(pdev);
    return TRUE;
}
