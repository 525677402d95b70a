// PageCanvas: the recording side of a device context. Each drawing call
// becomes one operation aimed at the driver hook GDI would call for it,
// with its bounds worked out here so that the band loop can leave out what
// a band does not touch.
#include "internal.h"

#include <cmath>

namespace zplat::gdihost {

namespace {

// The ternary code of a binary mix (pattern and destination only).
BYTE MixToRop3(ULONG r2) {
    const ULONG v = (r2 - 1) & 0x0F;
    return static_cast<BYTE>(((v >> 2) & 3) * 0x50 + (v & 3) * 0x05);
}

ROP4 NormalizeRop(ROP4 rop) {
    if (rop > 0xFFFF) rop = (rop >> 16) & 0xFF;  // a Windows rop3 constant (SRCCOPY = 0x00CC0020)
    if (rop <= 0xFF) rop = rop | (rop << 8);
    return rop;
}

bool RopUsesPattern(ROP4 rop) {
    const ULONG a = rop & 0xFF, b = (rop >> 8) & 0xFF;
    return (((a >> 4) ^ a) & 0x0F) != 0 || (((b >> 4) ^ b) & 0x0F) != 0;
}

RECTL Inflate(const RECTL& r, LONG n) { return RECTL{r.left - n, r.top - n, r.right + n, r.bottom + n}; }

RECTL PointsBounds(const POINTL* p, size_t n) {
    RECTL r{p[0].x, p[0].y, p[0].x + 1, p[0].y + 1};
    for (size_t i = 1; i < n; ++i) r = RectUnion(r, RECTL{p[i].x, p[i].y, p[i].x + 1, p[i].y + 1});
    return r;
}

// How far a stroke can reach beyond the path's points.
LONG StrokeReach(const Pen& pen) {
    if (pen.width <= 1) return 1;
    double reach = pen.width / 2.0;
    if (pen.join == JOIN_MITER) reach *= std::max(1.0f, pen.miterLimit);
    if (pen.endCap == ENDCAP_SQUARE) reach = std::max(reach, pen.width * 0.7072);
    return static_cast<LONG>(std::ceil(reach)) + 2;
}

COLOR16 Channel16(BYTE v) { return static_cast<COLOR16>(v << 8); }

}  // namespace

PageCanvas::PageCanvas(DisplayList* list, const PageFacts& facts) : list_(list), facts_(facts) {}

void PageCanvas::SetClip(const std::vector<RECTL>& rects) {
    clipped_ = true;
    clip_.clear();
    for (const RECTL& r : rects) {
        const RECTL n = RectNormalize(r);
        if (!RectEmpty(n)) clip_.push_back(n);
    }
}

void PageCanvas::ClearClip() {
    clipped_ = false;
    clip_.clear();
}

bool PageCanvas::SetFont(const Font& font, std::string* error) {
    std::string ignored;
    auto f = LoadFont(font, facts_.dpiX, facts_.dpiY, error ? error : &ignored);
    if (!f) return false;
    font_ = std::move(f);
    return true;
}

DrawOp& PageCanvas::NewOp(Hook hook) {
    list_->ops.emplace_back();
    DrawOp& op = list_->ops.back();
    op.hook = hook;
    op.line = line_;
    op.clipped = clipped_;
    op.clip = clip_;
    op.brushOrg = brushOrg_;
    op.mix = mix_ | (mix_ << 8);
    return op;
}

// Drops an operation the clip leaves nothing of, and narrows the bounds of
// one it keeps to the clip.
static void FinishOp(DisplayList* list) {
    DrawOp& op = list->ops.back();
    op.bounds = RectNormalize(op.bounds);
    if (op.clipped) {
        RECTL cb{0, 0, 0, 0};
        for (const RECTL& r : op.clip) cb = RectUnion(cb, r);
        op.bounds = RectIntersect(op.bounds, cb);
    }
    if (RectEmpty(op.bounds)) list->ops.pop_back();
}

ROP4 PageCanvas::BrushRop() const {
    const ULONG code = MixToRop3(mix_);
    return code | (code << 8);
}

void PageCanvas::Line(LONG x1, LONG y1, LONG x2, LONG y2) {
    if (pen_.null) return;
    if (pen_.width <= 1 && pen_.dash.empty()) {
        DrawOp& op = NewOp(Hook::LineTo);
        op.pen = pen_;
        op.brush = Brush::Solid(pen_.color);
        op.x1 = x1;
        op.y1 = y1;
        op.x2 = x2;
        op.y2 = y2;
        const POINTL pts[2] = {{x1, y1}, {x2, y2}};
        op.bounds = Inflate(PointsBounds(pts, 2), 1);
        FinishOp(list_);
        return;
    }
    Path p;
    p.MoveTo(x1, y1);
    p.LineTo(x2, y2);
    DrawPath(p, false, true);
}

void PageCanvas::Polyline(const std::vector<POINTL>& pts) {
    if (pts.size() < 2) return;
    Path p;
    p.AddPolyline(pts);
    DrawPath(p, false, true);
}

void PageCanvas::Rectangle(const RECTL& r0) {
    const RECTL r = RectNormalize(r0);
    if (brush_.kind != BrushKind::Null && !RectEmpty(r)) {
        DrawOp& op = NewOp(Hook::BitBlt);
        op.dst = r;
        op.brush = brush_;
        op.rop4 = BrushRop();
        op.bounds = r;
        FinishOp(list_);
    }
    if (!pen_.null) {
        Path p;
        p.AddRect(r);
        DrawPath(p, false, true);
    }
}

void PageCanvas::Ellipse(const RECTL& r) {
    Path p;
    p.AddEllipse(r);
    DrawPath(p, true, true);
}

void PageCanvas::Polygon(const std::vector<POINTL>& pts) {
    if (pts.size() < 2) return;
    Path p;
    p.AddPolygon(pts);
    DrawPath(p, true, true);
}

void PageCanvas::DrawPath(const Path& path, bool fill, bool stroke) {
    if (path.Empty()) return;
    fill = fill && brush_.kind != BrushKind::Null;
    stroke = stroke && !pen_.null;
    if (!fill && !stroke) return;
    DrawOp& op = NewOp(fill && stroke ? Hook::StrokeAndFillPath : fill ? Hook::FillPath : Hook::StrokePath);
    op.path = path;
    op.pen = pen_;
    op.fillMode = fillMode_;
    if (fill && stroke) {
        op.brush = Brush::Solid(pen_.color);
        op.brush2 = brush_;
    } else if (fill) {
        op.brush = brush_;
    } else {
        op.brush = Brush::Solid(pen_.color);
    }
    op.bounds = Inflate(path.Bounds(), stroke ? StrokeReach(pen_) : 1);
    FinishOp(list_);
}

void PageCanvas::PatBlt(const RECTL& r, ROP4 rop) {
    DrawOp& op = NewOp(Hook::BitBlt);
    op.dst = RectNormalize(r);
    op.rop4 = NormalizeRop(rop);
    op.brush = RopUsesPattern(op.rop4) ? brush_ : Brush::Null();
    op.bounds = op.dst;
    FinishOp(list_);
}

void PageCanvas::Paint(const std::vector<RECTL>& region) {
    if (brush_.kind == BrushKind::Null) return;
    std::vector<RECTL> area;
    for (const RECTL& r0 : region) {
        const RECTL r = RectNormalize(r0);
        if (RectEmpty(r)) continue;
        if (!clipped_) {
            area.push_back(r);
            continue;
        }
        for (const RECTL& c : clip_) {
            const RECTL i = RectIntersect(r, c);
            if (!RectEmpty(i)) area.push_back(i);
        }
    }
    if (area.empty()) return;
    DrawOp& op = NewOp(Hook::Paint);
    op.clipped = true;
    op.clip = area;
    op.brush = brush_;
    op.bounds = RECTL{0, 0, 0, 0};
    for (const RECTL& r : area) op.bounds = RectUnion(op.bounds, r);
    FinishOp(list_);
}

bool PageCanvas::Text(LONG x, LONG y, const std::string& utf8, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    if (!font_) {
        *error = "no font selected";
        return false;
    }
    // Only the glyphs on the page are rendered.
    const RECTL page{0, 0, facts_.width, facts_.height};
    auto run = RenderText(*font_, x, y, utf8, error, &page);
    if (!run) return false;
    if (run->glyphs.empty() && !bkOpaque_) return true;  // only blanks: nothing to draw
    DrawOp& op = NewOp(Hook::TextOut);
    op.brush = Brush::Solid(textColor_);
    op.brush2 = Brush::Solid(bkColor_);
    op.opaque = bkOpaque_;
    op.dst = run->cell;
    op.mix = R2_COPYPEN | (R2_COPYPEN << 8);
    op.bounds = bkOpaque_ ? RectUnion(run->background, run->cell) : run->background;
    op.text = std::move(run);
    FinishOp(list_);
    return true;
}

void PageCanvas::BitBlt(const RECTL& dst, BitmapPtr src, POINTL srcPt, ROP4 rop, BitmapPtr mask, POINTL maskPt) {
    DrawOp& op = NewOp(Hook::BitBlt);
    op.dst = RectNormalize(dst);
    op.rop4 = NormalizeRop(rop);
    op.source = std::move(src);
    op.srcPt = srcPt;
    op.mask = std::move(mask);
    op.maskPt = maskPt;
    op.brush = RopUsesPattern(op.rop4) ? brush_ : Brush::Null();
    op.bounds = op.dst;
    FinishOp(list_);
}

void PageCanvas::StretchBlt(const RECTL& dst0, BitmapPtr src, const RECTL& srcRect0, ULONG mode, ROP4 rop) {
    if (!src) return;
    const RECTL dst = RectNormalize(dst0);
    const RECTL srcRect = RectIntersect(RectNormalize(srcRect0), RECTL{0, 0, src->width, src->height});
    if (RectEmpty(dst) || RectEmpty(srcRect)) return;
    rop = NormalizeRop(rop);
    if (rop != 0xCCCC) {
        // Stretch here, then hand the result to DrvBitBlt with the rop.
        HostBitmap part = *src;
        if (srcRect.left != 0 || srcRect.top != 0 || srcRect.right != src->width || srcRect.bottom != src->height) {
            BitmapPtr crop = CreateBitmap(srcRect.right - srcRect.left, srcRect.bottom - srcRect.top, src->format);
            if (!crop) return;
            crop->palette = src->palette;
            crop->alpha = src->alpha;
            const int bpp = FormatBits(src->format);
            for (LONG y = 0; y < crop->height; ++y) {
                for (LONG x = 0; x < crop->width; ++x) {
                    const LONG sx = srcRect.left + x;
                    const BYTE* s = src->Line(srcRect.top + y);
                    BYTE* d = crop->Line(y);
                    if (bpp == 1) {
                        const BYTE m = static_cast<BYTE>(0x80u >> (x % 8));
                        if ((s[sx / 8] >> (7 - sx % 8)) & 1u)
                            d[x / 8] |= m;
                        else
                            d[x / 8] = static_cast<BYTE>(d[x / 8] & ~m);
                    } else {
                        std::copy(s + sx * (bpp / 8), s + (sx + 1) * (bpp / 8), d + x * (bpp / 8));
                    }
                }
            }
            part = *crop;
        }
        BitmapPtr stretched = StretchBitmap(part, dst.right - dst.left, dst.bottom - dst.top);
        if (!stretched) return;
        BitBlt(dst, stretched, POINTL{0, 0}, rop);
        return;
    }
    DrawOp& op = NewOp(Hook::StretchBlt);
    op.dst = dst;
    op.src = srcRect;
    op.source = std::move(src);
    op.mode = mode;
    op.bounds = dst;
    FinishOp(list_);
}

void PageCanvas::CopyBits(POINTL dst, BitmapPtr src, const RECTL& srcRect0) {
    if (!src) return;
    const RECTL srcRect = RectIntersect(RectNormalize(srcRect0), RECTL{0, 0, src->width, src->height});
    if (RectEmpty(srcRect)) return;
    DrawOp& op = NewOp(Hook::CopyBits);
    op.dst = RECTL{dst.x, dst.y, dst.x + (srcRect.right - srcRect.left), dst.y + (srcRect.bottom - srcRect.top)};
    op.src = srcRect;
    op.srcPt = POINTL{srcRect.left, srcRect.top};
    op.source = std::move(src);
    op.bounds = op.dst;
    FinishOp(list_);
}

void PageCanvas::PlgBlt(const POINTL pts[3], BitmapPtr src, const RECTL& srcRect0, ULONG mode) {
    if (!src) return;
    const RECTL srcRect = RectIntersect(RectNormalize(srcRect0), RECTL{0, 0, src->width, src->height});
    if (RectEmpty(srcRect)) return;
    DrawOp& op = NewOp(Hook::PlgBlt);
    for (int i = 0; i < 3; ++i) op.plg[i] = POINTFIX{pts[i].x * 16, pts[i].y * 16};
    op.src = srcRect;
    op.source = std::move(src);
    op.mode = mode;
    const POINTL all[4] = {pts[0], pts[1], pts[2], {pts[1].x + pts[2].x - pts[0].x, pts[1].y + pts[2].y - pts[0].y}};
    op.bounds = Inflate(PointsBounds(all, 4), 1);
    FinishOp(list_);
}

void PageCanvas::AlphaBlend(const RECTL& dst, BitmapPtr src, const RECTL& srcRect0, BLENDFUNCTION blend) {
    if (!src) return;
    const RECTL srcRect = RectIntersect(RectNormalize(srcRect0), RECTL{0, 0, src->width, src->height});
    if (RectEmpty(srcRect)) return;
    DrawOp& op = NewOp(Hook::AlphaBlend);
    op.dst = RectNormalize(dst);
    op.src = srcRect;
    op.source = std::move(src);
    op.blend = blend;
    op.bounds = op.dst;
    FinishOp(list_);
}

void PageCanvas::TransparentBlt(const RECTL& dst, BitmapPtr src, const RECTL& srcRect0, COLORREF transparent) {
    if (!src) return;
    const RECTL srcRect = RectIntersect(RectNormalize(srcRect0), RECTL{0, 0, src->width, src->height});
    if (RectEmpty(srcRect)) return;
    DrawOp& op = NewOp(Hook::TransparentBlt);
    op.dst = RectNormalize(dst);
    op.src = srcRect;
    // The transparent colour as an index in the source's own format.
    const BYTE gray = static_cast<BYTE>(
        (77u * GetRValue(transparent) + 151u * GetGValue(transparent) + 28u * GetBValue(transparent) + 128u) >> 8);
    switch (src->format) {
    case BMF_24BPP:
    case BMF_32BPP:
        op.transColor = (static_cast<ULONG>(GetRValue(transparent)) << 16) |
                        (static_cast<ULONG>(GetGValue(transparent)) << 8) | GetBValue(transparent);
        break;
    case BMF_1BPP:
    case BMF_8BPP: {
        if (src->palette.empty()) {
            op.transColor = src->format == BMF_1BPP ? (gray >= 128 ? 1u : 0u) : gray;
            break;
        }
        ULONG best = 0;
        long bestDist = -1;
        for (size_t i = 0; i < src->palette.size(); ++i) {
            const COLORREF c = src->palette[i];
            const long dr = GetRValue(c) - GetRValue(transparent), dg = GetGValue(c) - GetGValue(transparent),
                       db = GetBValue(c) - GetBValue(transparent);
            const long d = dr * dr + dg * dg + db * db;
            if (bestDist < 0 || d < bestDist) {
                bestDist = d;
                best = static_cast<ULONG>(i);
            }
        }
        op.transColor = best;
        break;
    }
    }
    op.source = std::move(src);
    op.bounds = op.dst;
    FinishOp(list_);
}

void PageCanvas::GradientRect(const RECTL& r0, COLORREF from, COLORREF to, bool vertical) {
    const RECTL r = RectNormalize(r0);
    if (RectEmpty(r)) return;
    DrawOp& op = NewOp(Hook::GradientFill);
    op.vertices = {
        TRIVERTEX{r.left, r.top, Channel16(GetRValue(from)), Channel16(GetGValue(from)), Channel16(GetBValue(from)), 0},
        TRIVERTEX{r.right, r.bottom, Channel16(GetRValue(to)), Channel16(GetGValue(to)), Channel16(GetBValue(to)), 0},
    };
    op.mesh = {0, 1};
    op.mode = vertical ? GRADIENT_FILL_RECT_V : GRADIENT_FILL_RECT_H;
    op.dst = r;
    op.bounds = r;
    FinishOp(list_);
}

void PageCanvas::GradientTriangle(const POINTL pts[3], const COLORREF colors[3]) {
    DrawOp& op = NewOp(Hook::GradientFill);
    for (int i = 0; i < 3; ++i) {
        op.vertices.push_back(TRIVERTEX{pts[i].x, pts[i].y, Channel16(GetRValue(colors[i])),
                                        Channel16(GetGValue(colors[i])), Channel16(GetBValue(colors[i])), 0});
    }
    op.mesh = {0, 1, 2};
    op.mode = GRADIENT_FILL_TRIANGLE;
    op.dst = PointsBounds(pts, 3);
    op.bounds = op.dst;
    FinishOp(list_);
}

}  // namespace zplat::gdihost
