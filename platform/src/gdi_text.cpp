// Glyph text: font and string objects with their glyph bitmaps, their
// enumeration, and EngTextOut: the opaque rectangle through PaintSpans, then
// the glyphs and extra rectangles gathered into one 1-bit mask and drawn
// through it with EngBitBlt.
#include "gdi_path_internal.h"

#include "win32/kernel.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

using zplat::gdipath::PaintSpan;
namespace gdi = zplat::gdi;

// One glyph's bitmap in the layout drivers read: a GLYPHBITS header followed
// by the rows, the whole padded to a multiple of four bytes.
struct GlyphData {
    std::unique_ptr<uint32_t[]> storage;
    GLYPHBITS* gb = nullptr;
    GLYPHDEF def{};
    GLYPHDATA gd{};
    size_t rowBytes = 0;
    const BYTE* Bits() const { return reinterpret_cast<const BYTE*>(gb) + offsetof(GLYPHBITS, aj); }
};

struct FontObj {
    FONTOBJ fo{};
    std::unordered_map<HGLYPH, std::shared_ptr<GlyphData>> glyphs;
};

struct StrObj {
    STROBJ so{};
    std::vector<std::shared_ptr<GlyphData>> data;
    std::vector<GLYPHPOS> pos;
    std::u16string text;
    ULONG batch = 0;
    size_t enumPos = 0;
};

std::mutex g_lock;
std::atomic<ULONG> g_fontUniq{1};
std::unordered_map<FONTOBJ*, std::unique_ptr<FontObj>>& Fonts() {
    static std::unordered_map<FONTOBJ*, std::unique_ptr<FontObj>> m;
    return m;
}
std::unordered_map<STROBJ*, std::unique_ptr<StrObj>>& Strings() {
    static std::unordered_map<STROBJ*, std::unique_ptr<StrObj>> m;
    return m;
}

StrObj* FindString(STROBJ* pstro) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = Strings().find(pstro);
    return it == Strings().end() ? nullptr : it->second.get();
}

// Glyph bitmaps larger than this are refused (a bad size, not a glyph).
constexpr int64_t kMaxGlyphPixels = int64_t(1) << 26;

LONG Sat(int64_t v) { return static_cast<LONG>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
FIX Fix(int64_t px) { return Sat(px * 16); }

std::shared_ptr<GlyphData> MakeGlyph(const zplat::GdiGlyph& g) {
    if (g.sizl.cx < 0 || g.sizl.cy < 0 || int64_t(g.sizl.cx) * g.sizl.cy > kMaxGlyphPixels) return nullptr;
    auto d = std::make_shared<GlyphData>();
    d->rowBytes = (static_cast<size_t>(g.sizl.cx) + 7) / 8;
    const size_t bitsBytes = d->rowBytes * static_cast<size_t>(g.sizl.cy);
    if (g.bits.size() < bitsBytes) return nullptr;
    const size_t total = std::max(sizeof(GLYPHBITS), offsetof(GLYPHBITS, aj) + bitsBytes);
    const size_t words = (total + 3) / 4;
    d->storage = std::make_unique<uint32_t[]>(words);  // zeroed, padding included
    d->gb = new (d->storage.get()) GLYPHBITS{};
    d->gb->ptlOrigin = g.ptlOrigin;
    d->gb->sizlBitmap = g.sizl;
    if (bitsBytes) std::memcpy(reinterpret_cast<BYTE*>(d->gb) + offsetof(GLYPHBITS, aj), g.bits.data(), bitsBytes);
    d->def.pgb = d->gb;
    d->gd.gdf.pgb = d->gb;
    d->gd.hg = g.hg;
    const int64_t ox = g.ptlOrigin.x, oy = g.ptlOrigin.y, cx = g.sizl.cx, cy = g.sizl.cy;
    d->gd.fxA = Fix(ox);
    d->gd.fxAB = Fix(ox + cx);
    d->gd.fxD = Fix(cx);
    d->gd.fxInkTop = Fix(-oy);
    d->gd.fxInkBottom = Fix(-(oy + cy));
    d->gd.rclInk = RECTL{Sat(ox), Sat(oy), Sat(ox + cx), Sat(oy + cy)};
    return d;
}

// The glyph bitmap's rectangle on the surface (64-bit, not yet clipped).
struct Box {
    int64_t l, t, r, b;
};
Box GlyphBox(const GLYPHPOS& gp) {
    const GLYPHBITS* gb = gp.pgdf ? gp.pgdf->pgb : nullptr;
    if (!gb) return Box{0, 0, 0, 0};
    const int64_t l = int64_t(gp.ptl.x) + gb->ptlOrigin.x, t = int64_t(gp.ptl.y) + gb->ptlOrigin.y;
    return Box{l, t, l + gb->sizlBitmap.cx, t + gb->sizlBitmap.cy};
}

// A 1-bit mask over a window of the surface, collecting foreground pixels.
class Mask {
public:
    // Rows padded to whole 32-bit words, as engine bitmaps have them.
    explicit Mask(const RECTL& w)
        : w_(w), stride_((static_cast<size_t>(w.right - w.left) + 31) / 32 * 4),
          bits_(stride_ * static_cast<size_t>(w.bottom - w.top), 0) {}

    void Glyph(const GLYPHPOS& gp) {
        const GLYPHBITS* gb = gp.pgdf ? gp.pgdf->pgb : nullptr;
        if (!gb || gb->sizlBitmap.cx <= 0 || gb->sizlBitmap.cy <= 0) return;
        const Box bx = GlyphBox(gp);
        const int64_t l = std::max<int64_t>(bx.l, w_.left), r = std::min<int64_t>(bx.r, w_.right);
        const int64_t t = std::max<int64_t>(bx.t, w_.top), b = std::min<int64_t>(bx.b, w_.bottom);
        if (l >= r || t >= b) return;
        const size_t rowBytes = (static_cast<size_t>(gb->sizlBitmap.cx) + 7) / 8;
        const BYTE* src = reinterpret_cast<const BYTE*>(gb) + offsetof(GLYPHBITS, aj);
        for (int64_t y = t; y < b; ++y) {
            const BYTE* row = src + static_cast<size_t>(y - bx.t) * rowBytes;
            BYTE* dst = Row(static_cast<LONG>(y));
            for (int64_t x = l; x < r; ++x) {
                const size_t gx = static_cast<size_t>(x - bx.l);
                if (row[gx / 8] & (0x80u >> (gx % 8))) {
                    const size_t mx = static_cast<size_t>(x - w_.left);
                    dst[mx / 8] = static_cast<BYTE>(dst[mx / 8] | (0x80u >> (mx % 8)));
                }
            }
        }
    }

    void Rect(const RECTL& rc) {
        const RECTL r = gdi::Intersect(gdi::Ordered(rc), w_);
        if (gdi::Empty(r)) return;
        for (LONG y = r.top; y < r.bottom; ++y) {
            BYTE* dst = Row(y);
            for (LONG x = r.left; x < r.right; ++x) {
                const size_t mx = static_cast<size_t>(x - w_.left);
                dst[mx / 8] = static_cast<BYTE>(dst[mx / 8] | (0x80u >> (mx % 8)));
            }
        }
    }

    // Draws the collected pixels with the brush and the raster operation
    // through the mask in one blit (the rest of the window keeps its value).
    BOOL Draw(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* org, BYTE rop) {
        const SIZEL size{w_.right - w_.left, w_.bottom - w_.top};
        HBITMAP hbm = EngCreateBitmap(size, static_cast<LONG>(stride_), BMF_1BPP, BMF_TOPDOWN, bits_.data());
        if (!hbm) return FALSE;
        SURFOBJ* mask = EngLockSurface(reinterpret_cast<HSURF>(hbm));
        BOOL ok = FALSE;
        if (mask) {
            RECTL trg = w_;
            POINTL at{0, 0};
            ok = EngBitBlt(pso, nullptr, mask, pco, nullptr, &trg, nullptr, &at, pbo, org,
                           static_cast<ROP4>(rop) | (static_cast<ROP4>(0xAA) << 8));
            EngUnlockSurface(mask);
        }
        EngDeleteSurface(reinterpret_cast<HSURF>(hbm));
        return ok;
    }

private:
    BYTE* Row(LONG y) { return bits_.data() + static_cast<size_t>(y - w_.top) * stride_; }
    RECTL w_;
    size_t stride_;
    std::vector<BYTE> bits_;
};

// Safety bound on an extra-rectangle list whose terminator is missing.
constexpr int kMaxExtraRects = 4096;

bool IsTerminator(const RECTL& r) { return r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0; }

}  // namespace

namespace zplat {

FONTOBJ* GdiCreateFont(const GdiFontInfo& info) {
    auto f = std::make_unique<FontObj>();
    f->fo.iUniq = g_fontUniq++;
    f->fo.iFace = info.iFace;
    f->fo.flFontType = info.flFontType;
    f->fo.sizLogResPpi = info.sizLogResPpi;
    f->fo.ulStyleSize = info.ulStyleSize;
    FONTOBJ* pfo = &f->fo;
    std::lock_guard<std::mutex> g(g_lock);
    Fonts()[pfo] = std::move(f);
    return pfo;
}

void GdiDeleteFont(FONTOBJ* pfo) {
    std::lock_guard<std::mutex> g(g_lock);
    Fonts().erase(pfo);
}

STROBJ* GdiCreateString(FONTOBJ* pfo, const std::vector<GdiGlyph>& glyphs, const std::u16string& text, ULONG batch,
                        FLONG flAccel) {
    auto s = std::make_unique<StrObj>();
    s->data.reserve(glyphs.size());
    for (const GdiGlyph& g : glyphs) {
        auto d = MakeGlyph(g);
        if (!d) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        s->data.push_back(std::move(d));
    }
    RECTL bk{0, 0, 0, 0};
    bool any = false;
    for (size_t i = 0; i < glyphs.size(); ++i) {
        GLYPHPOS gp{};
        gp.hg = glyphs[i].hg;
        gp.pgdf = &s->data[i]->def;
        gp.ptl = glyphs[i].ptl;
        s->pos.push_back(gp);
        if (glyphs[i].sizl.cx > 0 && glyphs[i].sizl.cy > 0) {
            const Box bx = GlyphBox(gp);
            const RECTL r{Sat(bx.l), Sat(bx.t), Sat(bx.r), Sat(bx.b)};
            if (!any) {
                bk = r;
                any = true;
            } else {
                bk = RECTL{std::min(bk.left, r.left), std::min(bk.top, r.top), std::max(bk.right, r.right),
                           std::max(bk.bottom, r.bottom)};
            }
        }
    }
    s->text = text;
    s->batch = batch;
    s->so.cGlyphs = static_cast<ULONG>(glyphs.size());
    s->so.flAccel = flAccel;
    s->so.ulCharInc = 0;
    s->so.rclBkGround = bk;
    s->so.pgp = batch == 0 && !s->pos.empty() ? s->pos.data() : nullptr;
    s->so.pwszOrg = s->text.empty() ? nullptr : s->text.data();
    STROBJ* pstro = &s->so;
    std::lock_guard<std::mutex> g(g_lock);
    if (pfo) {
        auto it = Fonts().find(pfo);
        if (it != Fonts().end()) {
            for (size_t i = 0; i < glyphs.size(); ++i) {
                it->second->glyphs[glyphs[i].hg] = s->data[i];
                const ULONG cx = glyphs[i].sizl.cx > 0 ? static_cast<ULONG>(glyphs[i].sizl.cx) : 0;
                it->second->fo.cxMax = std::max(it->second->fo.cxMax, cx);
            }
        }
    }
    Strings()[pstro] = std::move(s);
    return pstro;
}

void GdiDeleteString(STROBJ* pstro) {
    std::lock_guard<std::mutex> g(g_lock);
    Strings().erase(pstro);
}

}  // namespace zplat

// --- driver-facing services ------------------------------------------------------------

void STROBJ_vEnumStart(STROBJ* pstro) {
    if (StrObj* s = FindString(pstro)) s->enumPos = 0;
}

BOOL STROBJ_bEnum(STROBJ* pstro, ULONG* pc, PGLYPHPOS* ppgpos) {
    if (pc) *pc = 0;
    if (ppgpos) *ppgpos = nullptr;
    StrObj* s = FindString(pstro);
    if (!s || !pc || !ppgpos || s->enumPos >= s->pos.size()) return FALSE;
    const size_t left = s->pos.size() - s->enumPos;
    const size_t n = s->batch == 0 ? left : std::min<size_t>(left, s->batch);
    *pc = static_cast<ULONG>(n);
    *ppgpos = s->pos.data() + s->enumPos;
    s->enumPos += n;
    return s->enumPos < s->pos.size();
}

ULONG FONTOBJ_cGetGlyphs(FONTOBJ* pfo, ULONG iMode, ULONG cGlyph, HGLYPH* phg, PVOID* ppvGlyph) {
    if (ppvGlyph) *ppvGlyph = nullptr;
    if (!pfo || iMode != FO_GLYPHBITS || cGlyph < 1 || !phg || !ppvGlyph) return 0;
    std::lock_guard<std::mutex> g(g_lock);
    auto it = Fonts().find(pfo);
    if (it == Fonts().end()) return 0;
    auto gl = it->second->glyphs.find(phg[0]);
    if (gl == it->second->glyphs.end()) return 0;
    *ppvGlyph = &gl->second->gd;
    return 1;
}

BOOL EngTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra, RECTL* prclOpaque,
                BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix) {
    (void)pfo;  // glyphs arrive as bitmaps with the string
    gdi::Bits bits;
    if (!pso || !pstro) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!gdi::GetBits(pso, &bits)) return FALSE;
    const ULONG fg = mix & 0xFF;
    if (fg < R2_BLACK || fg > R2_WHITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const BYTE rop = gdi::MixToRop3(fg);
    RECTL window{};
    if (!zplat::gdipath::DrawWindow(pso, pco, &window)) return TRUE;

    // Opaque pixels first, with the opaque brush copied; the foreground is
    // drawn over them.
    if (prclOpaque) {
        const RECTL r = gdi::Intersect(gdi::Ordered(*prclOpaque), window);
        if (!gdi::Empty(r)) {
            if (!pboOpaque) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            std::vector<PaintSpan> spans;
            spans.reserve(static_cast<size_t>(r.bottom - r.top));
            for (LONG y = r.top; y < r.bottom; ++y) spans.push_back(PaintSpan{y, r.left, r.right});
            if (!gdi::PaintSpans(pso, pco, pboOpaque, pptlOrg, 0xF0, spans)) return FALSE;
        }
    }
    if (rop == 0xAA) return TRUE;  // R2_NOP

    // The glyphs: from the enumeration of our strings, else the array.
    std::vector<GLYPHPOS> glyphs;
    if (StrObj* s = FindString(pstro)) {
        glyphs = s->pos;
    } else if (pstro->pgp) {
        glyphs.assign(pstro->pgp, pstro->pgp + pstro->cGlyphs);
    }
    std::vector<RECTL> extras;
    if (prclExtra) {
        for (int i = 0; i < kMaxExtraRects && !IsTerminator(prclExtra[i]); ++i) extras.push_back(prclExtra[i]);
    }

    // The foreground's bounds within the window.
    int64_t l = INT64_MAX, t = INT64_MAX, r = INT64_MIN, b = INT64_MIN;
    auto grow = [&](int64_t a, int64_t c, int64_t d, int64_t e) {
        if (a >= d || c >= e) return;
        l = std::min(l, a);
        t = std::min(t, c);
        r = std::max(r, d);
        b = std::max(b, e);
    };
    for (const GLYPHPOS& gp : glyphs) {
        const Box bx = GlyphBox(gp);
        grow(bx.l, bx.t, bx.r, bx.b);
    }
    for (const RECTL& e : extras) {
        const RECTL o = gdi::Ordered(e);
        grow(o.left, o.top, o.right, o.bottom);
    }
    if (l >= r || t >= b) return TRUE;
    const RECTL fgBox{static_cast<LONG>(std::max<int64_t>(l, window.left)),
                      static_cast<LONG>(std::max<int64_t>(t, window.top)),
                      static_cast<LONG>(std::min<int64_t>(r, window.right)),
                      static_cast<LONG>(std::min<int64_t>(b, window.bottom))};
    if (gdi::Empty(fgBox)) return TRUE;

    Mask mask(fgBox);
    for (const GLYPHPOS& gp : glyphs) mask.Glyph(gp);
    for (const RECTL& e : extras) mask.Rect(e);
    return mask.Draw(pso, pco, pboFore, pptlOrg, rop);
}
