// Engine objects the driver receives with its drawing calls: clip objects
// and their rectangle enumeration, colour translations (XLATEOBJ) and brush
// objects with their realization through the driver's DrvRealizeBrush, plus
// the host's functions that make them (zplat/gdi.h).
#include "gdi_internal.h"

#include <algorithm>
#include <new>
#include <numeric>
#include <unordered_map>

namespace zplat::gdi {
namespace {

struct ObjRegistry {
    std::mutex mutex;
    std::unordered_map<CLIPOBJ*, Clip*> clips;
    std::unordered_map<XLATEOBJ*, Xlate*> xlates;
    std::unordered_map<BRUSHOBJ*, Brush*> brushes;
};

ObjRegistry& Objs() {
    static ObjRegistry* r = new ObjRegistry;
    return *r;
}

std::atomic<ULONG> g_nextUniq{1};
ULONG NewUniq() {
    ULONG u = g_nextUniq.fetch_add(1);
    if (u == 0) u = g_nextUniq.fetch_add(1);
    return u;
}

// Disjoint rectangles covering the union of rects, in bands from top to
// bottom (left to right inside a band); bands with the same spans are merged.
std::vector<RECTL> Normalize(const RECTL* rects, ULONG count) {
    std::vector<RECTL> in;
    for (ULONG i = 0; i < count; ++i) {
        const RECTL r = Ordered(rects[i]);
        if (!Empty(r)) in.push_back(r);
    }
    std::vector<LONG> ys;
    for (const RECTL& r : in) {
        ys.push_back(r.top);
        ys.push_back(r.bottom);
    }
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    std::vector<RECTL> out;
    std::vector<std::pair<LONG, LONG>> prev;
    size_t prevStart = 0;
    LONG prevBottom = 0;
    for (size_t i = 0; i + 1 < ys.size(); ++i) {
        const LONG y0 = ys[i], y1 = ys[i + 1];
        std::vector<std::pair<LONG, LONG>> spans;
        for (const RECTL& r : in)
            if (r.top <= y0 && r.bottom >= y1) spans.emplace_back(r.left, r.right);
        std::sort(spans.begin(), spans.end());
        std::vector<std::pair<LONG, LONG>> merged;
        for (auto& s : spans) {
            if (!merged.empty() && s.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, s.second);
            else
                merged.push_back(s);
        }
        if (merged.empty()) {
            prev.clear();
            continue;
        }
        if (merged == prev && prevBottom == y0) {
            for (size_t k = prevStart; k < out.size(); ++k) out[k].bottom = y1;
        } else {
            prevStart = out.size();
            for (auto& s : merged) out.push_back(RECTL{s.first, y0, s.second, y1});
            prev = merged;
        }
        prevBottom = y1;
    }
    return out;
}

void SetRegion(Clip* c, const RECTL* rects, ULONG count, bool trivial) {
    c->co.iUniq = NewUniq();
    c->co.iMode = TC_RECTANGLES;
    c->co.fjOptions = 0;
    c->enumList.clear();
    c->enumPos = 0;
    if (trivial) {
        c->rects.clear();
        c->co.iDComplexity = DC_TRIVIAL;
        c->co.iFComplexity = FC_RECT;
        c->co.rclBounds = count ? Ordered(rects[0]) : RECTL{0, 0, 0x7FFFFFFF, 0x7FFFFFFF};
        return;
    }
    c->rects = Normalize(rects, count);
    if (c->rects.size() <= 1) {
        c->co.iDComplexity = DC_RECT;
        c->co.iFComplexity = FC_RECT;
        c->co.rclBounds = c->rects.empty() ? RECTL{0, 0, 0, 0} : c->rects[0];
        c->rects.clear();
        return;
    }
    RECTL b = c->rects[0];
    for (const RECTL& r : c->rects) {
        b.left = std::min(b.left, r.left);
        b.top = std::min(b.top, r.top);
        b.right = std::max(b.right, r.right);
        b.bottom = std::max(b.bottom, r.bottom);
    }
    c->co.rclBounds = b;
    c->co.iDComplexity = DC_COMPLEX;
    c->co.iFComplexity = c->rects.size() <= 4 ? FC_RECT4 : FC_COMPLEX;
}

CLIPOBJ* Register(Clip* c) {
    std::lock_guard<std::mutex> lock(Objs().mutex);
    Objs().clips[&c->co] = c;
    return &c->co;
}

XLATEOBJ* Register(Xlate* x) {
    std::lock_guard<std::mutex> lock(Objs().mutex);
    Objs().xlates[&x->xo] = x;
    return &x->xo;
}

BRUSHOBJ* Register(Brush* b) {
    std::lock_guard<std::mutex> lock(Objs().mutex);
    Objs().brushes[&b->bo] = b;
    return &b->bo;
}

// Entries of an indexed (or grey) palette as the interface reports them.
std::vector<ULONG> PaletteEntries(const PalInfo& p, int bpp) {
    if (p.mode == PAL_INDEXED) return p.entries;
    std::vector<ULONG> e;
    if (p.mode == kPalGray) {
        const ULONG n = 1u << std::min(bpp, 8);
        for (ULONG i = 0; i < n; ++i) e.push_back(ColorOf(IndexToRgb(p, i, bpp)));
    }
    return e;
}

bool Indexed(const PalInfo& p) { return p.mode == PAL_INDEXED || p.mode == kPalGray; }

Xlate* MakeXlate(const PalPtr& src, int srcBpp, const PalPtr& dst, int dstBpp) {
    auto* x = new (std::nothrow) Xlate;
    if (!x) return nullptr;
    x->src = src;
    x->dst = dst;
    x->srcBpp = srcBpp;
    x->dstBpp = dstBpp;
    x->xo.iUniq = NewUniq();
    x->xo.iSrcType = static_cast<USHORT>(Indexed(*src) ? PAL_INDEXED : src->mode);
    x->xo.iDstType = static_cast<USHORT>(Indexed(*dst) ? PAL_INDEXED : dst->mode);
    const bool trivial = srcBpp == dstBpp && *src == *dst;
    if (Indexed(*src) && srcBpp <= 8) {
        const ULONG n = 1u << srcBpp;
        x->table.resize(n);
        for (ULONG i = 0; i < n; ++i)
            x->table[i] = trivial ? i : RgbToIndex(*dst, IndexToRgb(*src, i, srcBpp), dstBpp);
        x->xo.flXlate = XO_TABLE;
        x->xo.cEntries = n;
        x->xo.pulXlate = x->table.data();
    }
    if (trivial) x->xo.flXlate |= XO_TRIVIAL;
    return x;
}

}  // namespace

Xlate* FindXlate(XLATEOBJ* pxlo) {
    if (!pxlo) return nullptr;
    std::lock_guard<std::mutex> lock(Objs().mutex);
    auto it = Objs().xlates.find(pxlo);
    return it == Objs().xlates.end() ? nullptr : it->second;
}

Clip* FindClip(CLIPOBJ* pco) {
    if (!pco) return nullptr;
    std::lock_guard<std::mutex> lock(Objs().mutex);
    auto it = Objs().clips.find(pco);
    return it == Objs().clips.end() ? nullptr : it->second;
}

Brush* FindBrush(BRUSHOBJ* pbo) {
    if (!pbo) return nullptr;
    std::lock_guard<std::mutex> lock(Objs().mutex);
    auto it = Objs().brushes.find(pbo);
    return it == Objs().brushes.end() ? nullptr : it->second;
}

std::vector<RECTL> ClipRects(CLIPOBJ* pco, const RECTL& target, LONG cx, LONG cy) {
    std::vector<RECTL> out;
    const RECTL t = Intersect(Ordered(target), RECTL{0, 0, cx, cy});
    if (Empty(t)) return out;
    if (!pco || pco->iDComplexity == DC_TRIVIAL) {
        out.push_back(t);
        return out;
    }
    const RECTL tb = Intersect(t, pco->rclBounds);
    if (Empty(tb)) return out;
    if (pco->iDComplexity == DC_COMPLEX) {
        if (Clip* c = FindClip(pco)) {
            for (const RECTL& r : c->rects) {
                const RECTL i = Intersect(r, tb);
                if (!Empty(i)) out.push_back(i);
            }
            return out;
        }
    }
    out.push_back(tb);
    return out;
}

// --- colour maps --------------------------------------------------------------------

ColorMap::ColorMap(XLATEOBJ* pxlo, const SURFOBJ* src, int srcBpp, const SURFOBJ* dst, int dstBpp)
    : srcBpp_(srcBpp), dstBpp_(dstBpp) {
    dstPal_ = SurfacePalette(dst);
    ours_ = FindXlate(pxlo);
    if (ours_) {
        srcPal_ = ours_->src;
    } else {
        foreign_ = pxlo;
        srcPal_ = SurfacePalette(src);
    }
    Init();
}

ColorMap::ColorMap(const PalPtr& src, int srcBpp, const PalPtr& dst, int dstBpp)
    : srcPal_(src), dstPal_(dst), srcBpp_(srcBpp), dstBpp_(dstBpp) {
    Init();
}

void ColorMap::Init() {
    if (ours_) {
        // A translation made for another destination (a brush's, or one the
        // host built for the device surface while the driver draws on a band
        // of another format) is applied through its colours.
        if (ours_->dstBpp != dstBpp_ || !(*ours_->dst == *dstPal_)) {
            ours_ = nullptr;
        } else {
            identity_ = (ours_->xo.flXlate & XO_TRIVIAL) != 0;
        }
    } else if (foreign_) {
        identity_ = (foreign_->flXlate & XO_TRIVIAL) != 0 || !(foreign_->flXlate & XO_TABLE);
        if (!(foreign_->flXlate & XO_TRIVIAL) && !(foreign_->flXlate & XO_TABLE)) {
            // Nothing to go by but the palettes.
            foreign_ = nullptr;
            identity_ = false;
        }
    }
    if (!ours_ && !foreign_) identity_ = srcBpp_ == dstBpp_ && *srcPal_ == *dstPal_;
    if (srcBpp_ <= 8 && !identity_) {
        const ULONG n = 1u << srcBpp_;
        small_.resize(n);
        for (ULONG i = 0; i < n; ++i) {
            if (ours_ && i < ours_->table.size())
                small_[i] = ours_->table[i];
            else if (foreign_ && (foreign_->flXlate & XO_TABLE))
                small_[i] = foreign_->pulXlate && i < foreign_->cEntries ? foreign_->pulXlate[i] : i;
            else
                small_[i] = RgbToIndex(*dstPal_, IndexToRgb(*srcPal_, i, srcBpp_), dstBpp_);
        }
    }
    if (!identity_ && small_.empty()) cache_.assign(4096, 0);
}

ULONG ColorMap::Map(ULONG i) const {
    if (identity_) return i;
    if (!small_.empty()) return small_[i & (small_.size() - 1)];
    if (foreign_ && (foreign_->flXlate & XO_TABLE))
        return foreign_->pulXlate && i < foreign_->cEntries ? foreign_->pulXlate[i] : i;
    const ULONG key = srcBpp_ == 32 ? (i & 0x00FFFFFFu) : i;
    uint64_t& slot = cache_[(key ^ (key >> 12) ^ (key >> 20)) & 4095u];
    if ((slot >> 32) == static_cast<uint64_t>(key) + 1) return static_cast<ULONG>(slot);
    const ULONG v = RgbToIndex(*dstPal_, IndexToRgb(*srcPal_, key, srcBpp_), dstBpp_);
    slot = ((static_cast<uint64_t>(key) + 1) << 32) | v;
    return v;
}

Rgb ColorMap::SrcRgb(ULONG i) const { return IndexToRgb(*srcPal_, i, srcBpp_); }

// --- brush rows ---------------------------------------------------------------------------

namespace {

// Fills buf (aligned to sp) with a row of pixels that repeats every w pixels:
// pixel x gets pix((x - phase) mod w).
template <typename F>
void FillPeriodic(std::vector<BYTE>& buf, const Span& sp, LONG w, LONG phase, F pix) {
    const size_t n = sp.Bytes();
    buf.assign(n, 0);
    const int bpp = sp.bpp;
    const size_t periodBits = std::lcm(static_cast<size_t>(w) * bpp, size_t{8});
    const size_t periodBytes = periodBits / 8;
    const LONG xs = static_cast<LONG>(sp.b0 * 8 / bpp);  // first pixel of byte b0
    const size_t direct = std::min(n, periodBytes);
    const LONG xe = xs + static_cast<LONG>(direct * 8 / bpp);
    for (LONG x = xs; x < xe; ++x) PutPix(buf.data(), static_cast<size_t>(x - xs) * bpp, bpp, pix(Mod(x - phase, w)));
    for (size_t k = direct; k < n; ++k) buf[k] = buf[k - periodBytes];
}

bool SamePal(const PalPtr& a, const PalPtr& b) { return a == b || (a && b && *a == *b); }

}  // namespace

bool BrushRows::Init(BRUSHOBJ* pbo, const POINTL* origin, const SURFOBJ* dst, const Bits& bits) {
    bpp_ = bits.bpp;
    org_ = origin ? *origin : POINTL{0, 0};
    if (!pbo) return false;
    Brush* b = FindBrush(pbo);
    if (!b) {
        if (pbo->iSolidColor == 0xFFFFFFFFu) return false;
        solid_ = true;
        index_ = pbo->iSolidColor;
        return true;
    }
    const PalPtr dpal = SurfacePalette(dst);
    if (b->solid) {
        solid_ = true;
        index_ = RgbToIndex(*dpal, RgbOf(b->color), bpp_);
        return true;
    }
    if (!b->pattern) return false;
    Brush::Tile& t = b->tile;
    if (t.bits.empty() || t.bpp != bpp_ || !SamePal(t.pal, dpal)) {
        SURFOBJ* ps;
        {
            std::lock_guard<std::mutex> lock(EngineLock());
            Surface* s = FindSurfaceLocked(b->pattern);
            ps = s ? &s->so : nullptr;
        }
        Bits pb;
        if (!ps || !GetBits(ps, &pb)) return false;
        ColorMap cm(b->patternPal, pb.bpp, dpal, bpp_);
        t.pal = dpal;
        t.bpp = bpp_;
        t.w = pb.cx;
        t.h = pb.cy;
        t.stride = (static_cast<size_t>(t.w) * bpp_ + 7) / 8;
        t.bits.assign(t.stride * static_cast<size_t>(t.h), 0);
        for (LONG y = 0; y < t.h; ++y) {
            const BYTE* srow = pb.Row(y);
            BYTE* drow = t.bits.data() + static_cast<size_t>(y) * t.stride;
            for (LONG x = 0; x < t.w; ++x)
                PutPix(drow, static_cast<size_t>(x) * bpp_, bpp_, cm.Map(GetPix(srow, static_cast<size_t>(x) * pb.bpp, pb.bpp)));
        }
    }
    solid_ = false;
    tile_ = &t;
    return true;
}

const BYTE* BrushRows::Row(LONG y, const Span& sp) {
    if (solid_) {
        const ULONG v = index_;
        FillPeriodic(buf_, sp, 1, 0, [v](LONG) { return v; });
    } else {
        const Brush::Tile& t = *tile_;
        const BYTE* row = t.bits.data() + static_cast<size_t>(Mod(y - org_.y, t.h)) * t.stride;
        const int bpp = bpp_;
        FillPeriodic(buf_, sp, t.w, org_.x, [row, bpp](LONG px) { return GetPix(row, static_cast<size_t>(px) * bpp, bpp); });
    }
    return buf_.data();
}

}  // namespace zplat::gdi

using namespace zplat;
using namespace zplat::gdi;

// --- clip objects --------------------------------------------------------------------------

CLIPOBJ* EngCreateClip() {
    auto* c = new (std::nothrow) Clip;
    if (!c) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The driver fills it in itself; 0 tells caches not to keep it.
    c->engineMade = true;
    c->co.iUniq = 0;
    c->co.iDComplexity = DC_TRIVIAL;
    c->co.iFComplexity = FC_RECT;
    c->co.iMode = TC_RECTANGLES;
    c->co.rclBounds = RECTL{0, 0, 0, 0};
    return Register(c);
}

void EngDeleteClip(CLIPOBJ* pco) { GdiDeleteClip(pco); }

namespace {
std::vector<RECTL> EnumerationList(CLIPOBJ* pco, Clip* c) {
    std::vector<RECTL> list;
    if (pco->iDComplexity == DC_COMPLEX) {
        if (c)
            for (const RECTL& r : c->rects) {
                const RECTL i = Intersect(r, pco->rclBounds);
                if (!Empty(i)) list.push_back(i);
            }
    } else if (!Empty(pco->rclBounds)) {
        list.push_back(pco->rclBounds);
    }
    return list;
}
}  // namespace

ULONG CLIPOBJ_cEnumStart(CLIPOBJ* pco, BOOL /*bAll*/, ULONG iType, ULONG iDirection, ULONG cLimit) {
    if (!pco || iType != CT_RECTANGLES) return 0;
    Clip* c = FindClip(pco);
    std::vector<RECTL> list = EnumerationList(pco, c);
    switch (iDirection) {
    case CD_RIGHTDOWN:
        std::stable_sort(list.begin(), list.end(), [](const RECTL& a, const RECTL& b) {
            return a.top != b.top ? a.top < b.top : a.left < b.left;
        });
        break;
    case CD_LEFTDOWN:
        std::stable_sort(list.begin(), list.end(), [](const RECTL& a, const RECTL& b) {
            return a.top != b.top ? a.top < b.top : a.left > b.left;
        });
        break;
    case CD_RIGHTUP:
        std::stable_sort(list.begin(), list.end(), [](const RECTL& a, const RECTL& b) {
            return a.bottom != b.bottom ? a.bottom > b.bottom : a.left < b.left;
        });
        break;
    case CD_LEFTUP:
        std::stable_sort(list.begin(), list.end(), [](const RECTL& a, const RECTL& b) {
            return a.bottom != b.bottom ? a.bottom > b.bottom : a.left > b.left;
        });
        break;
    default:  // CD_ANY: the region's own order
        break;
    }
    const ULONG n = static_cast<ULONG>(list.size());
    if (c) {
        c->enumList = std::move(list);
        c->enumPos = 0;
    }
    return (cLimit == 0 || n <= cLimit) ? n : 0xFFFFFFFFu;
}

BOOL CLIPOBJ_bEnum(CLIPOBJ* pco, ULONG cj, ULONG* pul) {
    if (!pco || !pul || cj < sizeof(ULONG)) return FALSE;
    auto* er = reinterpret_cast<ENUMRECTS*>(pul);
    Clip* c = FindClip(pco);
    if (!c) {
        // A clip object the engine doesn't know: its bounds are all it has.
        er->c = 0;
        if (pco->iDComplexity != DC_COMPLEX && !Empty(pco->rclBounds) && cj >= sizeof(ENUMRECTS)) {
            er->c = 1;
            er->arcl[0] = pco->rclBounds;
        }
        return FALSE;
    }
    if (c->enumList.empty() && c->enumPos == 0) c->enumList = EnumerationList(pco, c);
    const size_t room = (cj - sizeof(ULONG)) / sizeof(RECTL);
    const size_t left = c->enumList.size() - std::min(c->enumPos, c->enumList.size());
    const size_t take = std::min(room, left);
    er->c = static_cast<ULONG>(take);
    RECTL* out = reinterpret_cast<RECTL*>(reinterpret_cast<BYTE*>(pul) + sizeof(ULONG));
    for (size_t i = 0; i < take; ++i) std::memcpy(out + i, &c->enumList[c->enumPos + i], sizeof(RECTL));
    c->enumPos += take;
    // No room at all would never make progress: report the end.
    return (take > 0 && c->enumPos < c->enumList.size()) ? TRUE : FALSE;
}

// --- colour translations ---------------------------------------------------------------------

ULONG XLATEOBJ_iXlate(XLATEOBJ* pxlo, ULONG iColor) {
    if (!pxlo) return iColor;
    if (Xlate* x = FindXlate(pxlo)) {
        if (x->xo.flXlate & XO_TRIVIAL) return iColor;
        if (!x->table.empty()) return iColor < x->table.size() ? x->table[iColor] : 0;
        return RgbToIndex(*x->dst, IndexToRgb(*x->src, iColor, x->srcBpp), x->dstBpp);
    }
    if ((pxlo->flXlate & XO_TABLE) && pxlo->pulXlate) return iColor < pxlo->cEntries ? pxlo->pulXlate[iColor] : 0;
    return iColor;
}

ULONG XLATEOBJ_cGetPalette(XLATEOBJ* pxlo, ULONG iPal, ULONG cPal, ULONG* pPal) {
    Xlate* x = FindXlate(pxlo);
    if (!x) return 0;
    const bool src = iPal == XO_SRCPALETTE || iPal == XO_SRCBITFIELDS;
    const PalInfo& p = src ? *x->src : *x->dst;
    const int bpp = src ? x->srcBpp : x->dstBpp;
    std::vector<ULONG> v;
    if (iPal == XO_SRCPALETTE || iPal == XO_DESTPALETTE || iPal == XO_DESTDCPALETTE) {
        v = PaletteEntries(p, bpp);
    } else if (iPal == XO_SRCBITFIELDS || iPal == XO_DESTBITFIELDS) {
        if (p.mode == PAL_BITFIELDS)
            v = {p.masks[0], p.masks[1], p.masks[2]};
        else if (p.mode == PAL_RGB)
            v = {0x0000FF, 0x00FF00, 0xFF0000};
        else if (p.mode == PAL_BGR)
            v = {0xFF0000, 0x00FF00, 0x0000FF};
    }
    if (!pPal) return static_cast<ULONG>(v.size());
    const ULONG n = std::min<ULONG>(cPal, static_cast<ULONG>(v.size()));
    std::copy(v.begin(), v.begin() + n, pPal);
    return n;
}

// --- brush objects -----------------------------------------------------------------------------

ULONG BRUSHOBJ_ulGetBrushColor(BRUSHOBJ* pbo) {
    if (!pbo) return 0xFFFFFFFFu;
    if (Brush* b = FindBrush(pbo)) return (b->solid || b->halftoned) ? b->color : 0xFFFFFFFFu;
    return pbo->iSolidColor;
}

PVOID BRUSHOBJ_pvAllocRbrush(BRUSHOBJ* pbo, ULONG cj) {
    Brush* b = FindBrush(pbo);
    if (!b || cj == 0 || cj > (64u << 20)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::unique_ptr<BYTE[]> mem(new (std::nothrow) BYTE[cj]());
    if (!mem) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    b->allocs.push_back(std::move(mem));
    return b->allocs.back().get();
}

PVOID BRUSHOBJ_pvGetRbrush(BRUSHOBJ* pbo) {
    if (!pbo) return nullptr;
    Brush* b = FindBrush(pbo);
    if (!b || pbo->pvRbrush) return pbo->pvRbrush;
    if (b->solid || !b->pattern || b->realizeTried) return nullptr;
    b->realizeTried = true;
    PFN_DrvRealizeBrush realize = nullptr;
    SURFOBJ* pattern = nullptr;
    {
        std::lock_guard<std::mutex> lock(EngineLock());
        if (b->target)
            if (Surface* t = FindSurfaceByObjectLocked(b->target))
                if (t->dev) realize = t->dev->realize;
        if (Surface* p = FindSurfaceLocked(b->pattern)) pattern = &p->so;
    }
    if (!realize || !pattern) return nullptr;
    const size_t before = b->allocs.size();
    ++b->realizeCount;
    // The driver is called without the engine's lock: it calls back into
    // the engine (BRUSHOBJ_pvAllocRbrush, XLATEOBJ_cGetPalette).
    const BOOL ok = realize(pbo, b->target, pattern, nullptr, b->xlate, b->iHatch);
    if (!ok) {
        pbo->pvRbrush = nullptr;
        return nullptr;
    }
    if (!pbo->pvRbrush && b->allocs.size() > before) pbo->pvRbrush = b->allocs.back().get();
    return pbo->pvRbrush;
}

// --- host side -----------------------------------------------------------------------------------

namespace zplat {

CLIPOBJ* GdiCreateTrivialClip(const RECTL& bounds) {
    auto* c = new (std::nothrow) Clip;
    if (!c) return nullptr;
    SetRegion(c, &bounds, 1, true);
    return Register(c);
}

CLIPOBJ* GdiCreateRectClip(const RECTL& rect) { return GdiCreateRegionClip(&rect, 1); }

CLIPOBJ* GdiCreateRegionClip(const RECTL* rects, ULONG count) {
    if (count && !rects) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* c = new (std::nothrow) Clip;
    if (!c) return nullptr;
    SetRegion(c, rects, count, false);
    return Register(c);
}

BOOL GdiSetClipRegion(CLIPOBJ* pco, const RECTL* rects, ULONG count, BOOL trivial) {
    Clip* c = FindClip(pco);
    if (!c || (count && !rects)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SetRegion(c, rects, count, trivial != FALSE);
    return TRUE;
}

std::vector<RECTL> GdiGetClipRects(CLIPOBJ* pco) {
    std::vector<RECTL> out;
    if (!pco) return out;
    if (pco->iDComplexity == DC_COMPLEX) return EnumerationList(pco, FindClip(pco));
    if (!Empty(pco->rclBounds)) out.push_back(pco->rclBounds);
    return out;
}

void GdiDeleteClip(CLIPOBJ* pco) {
    if (!pco) return;
    Clip* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(Objs().mutex);
        auto it = Objs().clips.find(pco);
        if (it == Objs().clips.end()) return;
        c = it->second;
        Objs().clips.erase(it);
    }
    delete c;
}

XLATEOBJ* GdiCreateXlate(ULONG srcFormat, HPALETTE srcPal, ULONG dstFormat, HPALETTE dstPal) {
    const int sb = BitsPerPixel(srcFormat), db = BitsPerPixel(dstFormat);
    if (!sb || !db) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    PalPtr s, d;
    {
        std::lock_guard<std::mutex> lock(EngineLock());
        if (Palette* p = FindPaletteLocked(srcPal)) s = p->info;
        if (Palette* p = FindPaletteLocked(dstPal)) d = p->info;
    }
    // Palettes that don't fit the formats are read as the surfaces would.
    SURFOBJ fs{}, fd{};
    fs.iBitmapFormat = srcFormat;
    fd.iBitmapFormat = dstFormat;
    if (!s) s = SurfacePalette(&fs);
    if (!d) d = SurfacePalette(&fd);
    Xlate* x = MakeXlate(s, sb, d, db);
    return x ? Register(x) : nullptr;
}

XLATEOBJ* GdiCreateXlateForSurfaces(SURFOBJ* psoSrc, SURFOBJ* psoDst) {
    if (!psoSrc || !psoDst) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const int sb = BitsPerPixel(psoSrc->iBitmapFormat), db = BitsPerPixel(psoDst->iBitmapFormat);
    if (!sb || !db) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Xlate* x = MakeXlate(SurfacePalette(psoSrc), sb, SurfacePalette(psoDst), db);
    return x ? Register(x) : nullptr;
}

XLATEOBJ* GdiCreateXlateFromColors(const COLORREF* colors, ULONG count, SURFOBJ* psoDst) {
    if (!colors || count == 0 || count > 256) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto s = std::make_shared<PalInfo>();
    s->mode = PAL_INDEXED;
    s->entries.assign(colors, colors + count);
    for (ULONG& e : s->entries) e &= 0x00FFFFFFu;
    int sb = 1;
    while ((1u << sb) < count) sb *= 2;  // 1, 2 -> 4, 8 bits
    if (sb == 2) sb = 4;
    const int db = psoDst ? BitsPerPixel(psoDst->iBitmapFormat) : 24;
    Xlate* x = MakeXlate(s, sb, SurfacePalette(psoDst), db ? db : 24);
    return x ? Register(x) : nullptr;
}

void GdiDeleteXlate(XLATEOBJ* pxlo) {
    if (!pxlo) return;
    Xlate* x = nullptr;
    {
        std::lock_guard<std::mutex> lock(Objs().mutex);
        auto it = Objs().xlates.find(pxlo);
        if (it == Objs().xlates.end()) return;
        x = it->second;
        Objs().xlates.erase(it);
    }
    delete x;
}

namespace {

ULONG SolidIndex(COLORREF color, SURFOBJ* target) {
    SURFOBJ f{};
    f.iBitmapFormat = BMF_24BPP;
    const SURFOBJ* t = target ? target : &f;
    const int bpp = BitsPerPixel(t->iBitmapFormat);
    return RgbToIndex(*SurfacePalette(t), RgbOf(color), bpp ? bpp : 24);
}

// A pattern brush over an engine bitmap the brush owns.
BRUSHOBJ* PatternBrush(HBITMAP pattern, PalPtr pal, ULONG iHatch, SURFOBJ* target, COLORREF color, bool halftoned) {
    SURFOBJ* ps = EngLockSurface(reinterpret_cast<HSURF>(pattern));
    if (!ps) {
        EngDeleteSurface(reinterpret_cast<HSURF>(pattern));
        return nullptr;
    }
    const int pb = BitsPerPixel(ps->iBitmapFormat);
    EngUnlockSurface(ps);
    auto* b = new (std::nothrow) Brush;
    if (!b) {
        EngDeleteSurface(reinterpret_cast<HSURF>(pattern));
        return nullptr;
    }
    b->pattern = reinterpret_cast<HSURF>(pattern);
    b->patternPal = pal;
    b->iHatch = iHatch;
    b->target = target;
    b->color = color;
    b->halftoned = halftoned;
    b->bo.iSolidColor = 0xFFFFFFFFu;
    PalPtr dpal = SurfacePalette(target);
    const int db = target ? BitsPerPixel(target->iBitmapFormat) : 24;
    if (Xlate* x = MakeXlate(pal, pb, dpal, db ? db : 24)) b->xlate = Register(x);
    return Register(b);
}

}  // namespace

BRUSHOBJ* GdiCreateSolidBrush(COLORREF color, SURFOBJ* psoTarget) {
    auto* b = new (std::nothrow) Brush;
    if (!b) return nullptr;
    b->solid = true;
    b->color = color & 0x00FFFFFFu;
    b->target = psoTarget;
    b->bo.iSolidColor = SolidIndex(b->color, psoTarget);
    return Register(b);
}

BRUSHOBJ* GdiCreateHalftoneBrush(COLORREF color, SURFOBJ* psoTarget) {
    color &= 0x00FFFFFFu;
    if (!psoTarget || psoTarget->iBitmapFormat != BMF_1BPP || color == 0 || color == 0xFFFFFF)
        return GdiCreateSolidBrush(color, psoTarget);
    HBITMAP pat = GdiCreateHalftonePattern(GdiGrayLevel(color), psoTarget->hdev);
    if (!pat) return nullptr;
    return PatternBrush(pat, DefaultPalette(BMF_1BPP), HS_DDI_MAX, psoTarget, color, true);
}

BRUSHOBJ* GdiCreatePatternBrush(SURFOBJ* psoPattern, XLATEOBJ* pxlo, SURFOBJ* psoTarget) {
    Bits pb;
    if (!psoPattern || !GetBits(psoPattern, &pb)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HBITMAP copy = EngCreateBitmap(psoPattern->sizlBitmap, 0, psoPattern->iBitmapFormat, BMF_TOPDOWN, nullptr);
    if (!copy) return nullptr;
    SURFOBJ* cs = EngLockSurface(reinterpret_cast<HSURF>(copy));
    for (LONG y = 0; y < pb.cy; ++y)
        std::memcpy(static_cast<BYTE*>(cs->pvScan0) + static_cast<ptrdiff_t>(y) * cs->lDelta, pb.Row(y), pb.rowBytes);
    EngUnlockSurface(cs);
    PalPtr pal;
    if (Xlate* x = FindXlate(pxlo)) pal = x->src;
    if (!pal) pal = SurfacePalette(psoPattern);
    return PatternBrush(copy, pal, HS_DDI_MAX, psoTarget, 0, false);
}

BOOL GdiGetHatchPattern(ULONG iHatch, BYTE rows[8]) {
    if (iHatch >= HS_DDI_MAX || !rows) return FALSE;
    for (int y = 0; y < 8; ++y) {
        BYTE line = 0;  // bits of the hatch lines
        switch (iHatch) {
        case HS_HORIZONTAL: line = y == 4 ? 0xFF : 0x00; break;
        case HS_VERTICAL: line = 0x08; break;
        case HS_FDIAGONAL: line = static_cast<BYTE>(0x80u >> y); break;
        case HS_BDIAGONAL: line = static_cast<BYTE>(0x01u << y); break;
        case HS_CROSS: line = y == 4 ? 0xFF : 0x08; break;
        case HS_DIAGCROSS: line = static_cast<BYTE>((0x80u >> y) | (0x01u << y)); break;
        }
        rows[y] = static_cast<BYTE>(~line);
    }
    return TRUE;
}

BRUSHOBJ* GdiCreateHatchBrush(ULONG iHatch, COLORREF color, COLORREF background, SURFOBJ* psoTarget) {
    BYTE rows[8];
    if (!GdiGetHatchPattern(iHatch, rows)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HBITMAP pat = EngCreateBitmap(SIZEL{8, 8}, 4, BMF_1BPP, BMF_TOPDOWN, nullptr);
    if (!pat) return nullptr;
    SURFOBJ* ps = EngLockSurface(reinterpret_cast<HSURF>(pat));
    for (int y = 0; y < 8; ++y) static_cast<BYTE*>(ps->pvScan0)[y * ps->lDelta] = rows[y];
    EngUnlockSurface(ps);
    auto pal = std::make_shared<PalInfo>();
    pal->mode = PAL_INDEXED;
    pal->entries = {color & 0x00FFFFFFu, background & 0x00FFFFFFu};
    return PatternBrush(pat, pal, iHatch, psoTarget, 0, false);
}

ULONG GdiGetRealizeCount(BRUSHOBJ* pbo) {
    Brush* b = FindBrush(pbo);
    return b ? b->realizeCount : 0;
}

void GdiDeleteBrush(BRUSHOBJ* pbo) {
    if (!pbo) return;
    Brush* b = nullptr;
    {
        std::lock_guard<std::mutex> lock(Objs().mutex);
        auto it = Objs().brushes.find(pbo);
        if (it == Objs().brushes.end()) return;
        b = it->second;
        Objs().brushes.erase(it);
    }
    if (b->pattern) EngDeleteSurface(b->pattern);
    GdiDeleteXlate(b->xlate);
    delete b;
}

}  // namespace zplat
