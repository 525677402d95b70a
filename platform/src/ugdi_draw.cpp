// User-mode GDI drawing: brush fills (PatBlt, FillRect, Rectangle), pen
// lines (MoveToEx, LineTo, styled and wide pens) and blits (BitBlt,
// StretchBlt, MaskBlt) with their raster operations and colour conversion.
#include "ugdi_internal.h"

#include "win32/kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

using namespace zplat::ugdi;

namespace {

BYTE RopIndex(DWORD rop) { return static_cast<BYTE>((rop >> 16) & 0xFF); }
bool UsesSource(BYTE rop) { return ((rop >> 2) & 0x33) != (rop & 0x33); }
bool UsesPattern(BYTE rop) { return ((rop >> 4) & 0x0F) != (rop & 0x0F); }

// 8 x 8 hatch patterns, rows top first, bit 7 leftmost.
const BYTE kHatch[6][8] = {
    {0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00},  // horizontal
    {0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08},  // vertical
    {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01},  // forward diagonal (top left to bottom right)
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},  // backward diagonal
    {0x08, 0x08, 0x08, 0x08, 0xFF, 0x08, 0x08, 0x08},  // cross
    {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81},  // diagonal cross
};

// The brush's value at device pixel (x, y) of bm; false where a hatch's
// background is transparent.
struct BrushSource {
    const Brush* brush;
    const Bitmap* bm;
    DWORD fore, back;
    bool transparentBack;
    BrushSource(const Brush* b, const Bitmap* target, const DcState& st)
        : brush(b), bm(target), fore(target->ValueOf(b->color)), back(target->ValueOf(st.bk)),
          transparentBack(st.bkMode == TRANSPARENT) {}
    bool Solid() const { return brush->style == BS_SOLID; }
    bool At(LONG x, LONG y, DWORD* v) const {
        if (brush->style == BS_SOLID) {
            *v = fore;
            return true;
        }
        const bool on = (kHatch[brush->hatch][y & 7] >> (7 - (x & 7))) & 1;
        if (!on && transparentBack) return false;
        *v = on ? fore : back;
        return true;
    }
};

// Fills device rectangle r (clipped) with the brush and a ternary raster
// operation that uses no source.
void FillWithBrush(Bitmap& bm, RECT r, const Brush* brush, const DcState& st, BYTE rop) {
    r.left = std::max<LONG>(r.left, 0);
    r.top = std::max<LONG>(r.top, 0);
    r.right = std::min<LONG>(r.right, bm.width);
    r.bottom = std::min<LONG>(r.bottom, bm.height);
    if (r.left >= r.right || r.top >= r.bottom) return;
    const DWORD mask = bm.Mask();
    if (!UsesPattern(rop) || (brush && brush->style == BS_SOLID)) {
        // The result depends on the destination only: a constant or a flip.
        const DWORD p = UsesPattern(rop) ? bm.ValueOf(brush->color) : 0;
        const DWORD on0 = Rop3(rop, p, 0, 0) & mask;
        const DWORD on1 = Rop3(rop, p, 0, mask) & mask;
        if (on0 == 0 && on1 == mask) return;  // leaves the destination
        for (LONG y = r.top; y < r.bottom; ++y) {
            if (on0 == on1) {
                SetRun(bm, y, r.left, r.right, on0);
            } else {
                for (LONG x = r.left; x < r.right; ++x) bm.Set(x, y, Rop3(rop, p, 0, bm.Get(x, y)) & mask);
            }
        }
        return;
    }
    if (!brush || brush->style == BS_NULL) return;
    const BrushSource src(brush, &bm, st);
    for (LONG y = r.top; y < r.bottom; ++y) {
        for (LONG x = r.left; x < r.right; ++x) {
            DWORD p = 0;
            if (!src.At(x, y, &p)) continue;
            bm.Set(x, y, Rop3(rop, p, 0, bm.Get(x, y)) & mask);
        }
    }
}

RECT Normalized(LONG x, LONG y, LONG w, LONG h) {
    RECT r{x, y, Dc::Clamp(int64_t(x) + w), Dc::Clamp(int64_t(y) + h)};
    if (r.right < r.left) std::swap(r.left, r.right);
    if (r.bottom < r.top) std::swap(r.top, r.bottom);
    return r;
}

// Pen pixel at device (x, y) with the context's binary raster operation.
void PenPixel(Bitmap& bm, LONG x, LONG y, DWORD value, int rop2) {
    if (x < 0 || y < 0 || x >= bm.width || y >= bm.height) return;
    bm.Set(x, y, Rop2(rop2, value, bm.Get(x, y)) & bm.Mask());
}

// Dash patterns of the styled one-pixel pens: on and off lengths in pixels.
struct Dashes {
    int count;
    int len[6];
};
const Dashes kDashes[4] = {
    {2, {18, 6}},              // PS_DASH
    {2, {3, 3}},               // PS_DOT
    {4, {9, 6, 3, 6}},         // PS_DASHDOT
    {6, {9, 3, 3, 3, 3, 3}},   // PS_DASHDOTDOT
};

// A line from (x0, y0) up to, not including, (x1, y1) in device
// coordinates; the dash position carries on from *phase.
void DrawLine(Dc& dc, Bitmap& bm, LONG x0, LONG y0, LONG x1, LONG y1, int* phase) {
    const Pen* pen = dc.st.pen.get();
    if (!pen || pen->style == PS_NULL) return;
    const DWORD fore = bm.ValueOf(pen->color);
    const DWORD back = bm.ValueOf(dc.st.bk);
    const bool styled = pen->style >= PS_DASH && pen->style <= PS_DASHDOTDOT;
    const Dashes* dashes = styled ? &kDashes[pen->style - PS_DASH] : nullptr;
    int total = 0;
    if (dashes)
        for (int i = 0; i < dashes->count; ++i) total += dashes->len[i];
    // A line reaching far beyond the bitmap is cut to it (with a margin for
    // the pen) before it is walked, so that its work is bounded by the
    // bitmap, not by the coordinates; the dash pattern keeps its place.
    // A pen wider than the bitmap's extent covers it whatever its width.
    const int w = static_cast<int>(std::min<int64_t>(pen->width, 2 * (int64_t(bm.width) + bm.height) + 2));
    const int64_t m = w + 2;
    auto outside = [&](int64_t x, int64_t y) { return x < -m || y < -m || x > bm.width + m || y > bm.height + m; };
    if (outside(x0, y0) || outside(x1, y1)) {
        const double fx = x0, fy = y0, ddx = double(x1) - x0, ddy = double(y1) - y0;
        double t0 = 0, t1 = 1;
        const double p[4] = {-ddx, ddx, -ddy, ddy};
        const double q[4] = {fx + m, double(bm.width + m) - fx, fy + m, double(bm.height + m) - fy};
        for (int i = 0; i < 4; ++i) {
            if (p[i] == 0) {
                if (q[i] < 0) t1 = -1;  // parallel and outside
                continue;
            }
            const double t = q[i] / p[i];
            if (p[i] < 0) t0 = std::max(t0, t);
            else t1 = std::min(t1, t);
        }
        const int64_t major = std::max(std::llabs(int64_t(x1) - x0), std::llabs(int64_t(y1) - y0));
        if (t0 >= t1) {
            *phase += static_cast<int>(major % 24);  // every dash pattern repeats within 24
            return;
        }
        const LONG nx0 = static_cast<LONG>(std::llround(fx + t0 * ddx)), ny0 = static_cast<LONG>(std::llround(fy + t0 * ddy));
        const LONG nx1 = static_cast<LONG>(std::llround(fx + t1 * ddx)), ny1 = static_cast<LONG>(std::llround(fy + t1 * ddy));
        const int64_t skipped = std::max(std::llabs(int64_t(nx0) - x0), std::llabs(int64_t(ny0) - y0));
        *phase += static_cast<int>(skipped % 24);
        x0 = nx0;
        y0 = ny0;
        // The end inside the margin is drawn; one cut short lies outside.
        if (t1 < 1) {
            x1 = nx1 + (x1 > nx1 ? 1 : x1 < nx1 ? -1 : 0);
            y1 = ny1 + (y1 > ny1 ? 1 : y1 < ny1 ? -1 : 0);
        }
    }
    const LONG dx = std::labs(x1 - x0), dy = std::labs(y1 - y0);
    const LONG sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    // Pixels outside the bitmap are skipped; a line far outside is not
    // walked pixel by pixel beyond what its length needs.
    const LONG steps = std::max(dx, dy);
    LONG err = (dx > dy ? dx : -dy) / 2;
    LONG x = x0, y = y0;
    if (w > 1) {
        // A wide (always solid) pen: the segment's rectangle, w across and
        // reaching w / 2 beyond both ends, filled through the pen's operation.
        const double ax = x0 + 0.5, ay = y0 + 0.5, bx = x1 + 0.5, by = y1 + 0.5;
        const double len = std::hypot(bx - ax, by - ay);
        const double ux = len > 0 ? (bx - ax) / len : 1, uy = len > 0 ? (by - ay) / len : 0;
        const double h = w / 2.0;
        const double xs[4] = {ax - ux * h - uy * h, bx + ux * h - uy * h, bx + ux * h + uy * h, ax - ux * h + uy * h};
        const double ys[4] = {ay - uy * h + ux * h, by + uy * h + ux * h, by + uy * h - ux * h, ay - uy * h - ux * h};
        const RECTL clip{0, 0, bm.width, bm.height};
        const int rop2 = dc.st.rop2;
        zplat::text::FillQuad(xs, ys, clip, [&](LONG yy, LONG a, LONG b) {
            for (LONG xx = a; xx < b; ++xx) PenPixel(bm, xx, yy, fore, rop2);
        });
        return;
    }
    for (LONG i = 0; i < steps; ++i) {
        bool on = true;
        if (dashes) {
            int pos = *phase % total, k = 0;
            while (pos >= dashes->len[k]) pos -= dashes->len[k++];
            on = (k % 2) == 0;
            ++*phase;
        }
        if (on || dc.st.bkMode == OPAQUE) {
            const DWORD v = on ? fore : back;
            PenPixel(bm, x, y, v, dc.st.rop2);
        }
        const LONG e2 = err;
        if (e2 > -dx) {
            err -= dy;
            x += sx;
        }
        if (e2 < dy) {
            err += dx;
            y += sy;
        }
    }
}

// Blit source: a value of the target's format for each source pixel.
struct Source {
    const Bitmap* bm = nullptr;
    const Bitmap* target = nullptr;
    COLORREF srcBk = 0;          // colour to 1 bit: this colour is 1
    DWORD mono0 = 0, mono1 = 0;  // 1 bit to colour: 0 and 1
    Source(const Bitmap* s, const Bitmap* t, const DcState& srcState, const DcState& dstState) : bm(s), target(t) {
        srcBk = srcState.bk;
        mono0 = t->ValueOf(dstState.text);
        mono1 = t->ValueOf(dstState.bk);
    }
    DWORD At(LONG x, LONG y) const {
        const DWORD v = bm->Get(x, y);
        if ((bm->bpp == 1) == (target->bpp == 1)) return v;
        if (bm->bpp == 1) return v ? mono1 : mono0;
        return (v & 0xFFFFFFu) == (srcBk & 0xFFFFFFu) ? 1u : 0u;
    }
};

// The blits' common body: for each target pixel of the rectangle (device,
// already normalised), the source pixel srcAt gives (or none), the mask bit
// picks the operation.
template <class SrcAt, class MaskAt>
BOOL Blit(Dc& dst, Bitmap& bm, RECT r, DWORD rop4Fore, DWORD rop4Back, SrcAt srcAt, MaskAt maskAt, bool needsSource) {
    const BYTE fore = RopIndex(rop4Fore), back = RopIndex(rop4Back);
    const Brush* brush = dst.st.brush.get();
    const bool pattern = UsesPattern(fore) || UsesPattern(back);
    if (pattern && (!brush || brush->style == BS_NULL)) brush = nullptr;
    const BrushSource* bs = nullptr;
    BrushSource brushSrc(brush ? brush : static_cast<const Brush*>(Stock(BLACK_BRUSH).get()), &bm, dst.st);
    if (brush) bs = &brushSrc;
    const LONG l = std::max<LONG>(r.left, 0), t = std::max<LONG>(r.top, 0);
    const LONG rr = std::min<LONG>(r.right, bm.width), b = std::min<LONG>(r.bottom, bm.height);
    const DWORD mask = bm.Mask();
    for (LONG y = t; y < b; ++y) {
        for (LONG x = l; x < rr; ++x) {
            DWORD s = 0;
            if (needsSource && !srcAt(x - r.left, y - r.top, &s)) continue;
            DWORD p = 0;
            if (pattern && bs && !bs->At(x, y, &p)) continue;
            const BYTE rop = maskAt(x - r.left, y - r.top) ? fore : back;
            bm.Set(x, y, Rop3(rop, p, s, bm.Get(x, y)) & mask);
        }
    }
    return TRUE;
}

// The source pixels a blit reads, copied first when source and target are
// the same bitmap (overlapping blits read the old pixels).
struct SourceCopy {
    std::vector<DWORD> values;
    LONG x = 0, y = 0, w = 0, h = 0;
    bool ok = true;
};

}  // namespace

BOOL PatBlt(HDC hdc, int x, int y, int width, int height, DWORD rop) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    Bitmap* bm = dc ? Target(*dc) : nullptr;
    if (!bm) return FALSE;
    const BYTE index = RopIndex(rop);
    if (UsesSource(index)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FillWithBrush(*bm, Normalized(dc->X(x), dc->Y(y), width, height), dc->st.brush.get(), dc->st, index);
    return TRUE;
}

int FillRect(HDC hdc, const RECT* rect, HBRUSH brush) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    Bitmap* bm = dc ? Target(*dc) : nullptr;
    if (!bm) return 0;
    auto o = Lookup(brush);
    if (!rect || !o || o->kind != Kind::Brush) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const RECT r{dc->X(rect->left), dc->Y(rect->top), dc->X(rect->right), dc->Y(rect->bottom)};
    FillWithBrush(*bm, r, static_cast<Brush*>(o.get()), dc->st, RopIndex(PATCOPY));
    return 1;
}

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    Bitmap* bm = dc ? Target(*dc) : nullptr;
    if (!bm) return FALSE;
    RECT r{dc->X(left), dc->Y(top), dc->X(right), dc->Y(bottom)};
    if (r.right < r.left) std::swap(r.left, r.right);
    if (r.bottom < r.top) std::swap(r.top, r.bottom);
    const Pen* pen = dc->st.pen.get();
    const bool framed = pen && pen->style != PS_NULL;
    // Without a pen the fill covers one pixel less to the right and bottom,
    // as GDI's does.
    const int w = framed ? pen->width : 0;
    RECT inside = framed ? RECT{r.left + w, r.top + w, r.right - w, r.bottom - w}
                         : RECT{r.left, r.top, r.right - 1, r.bottom - 1};
    const Brush* brush = dc->st.brush.get();
    if (brush && brush->style != BS_NULL) FillWithBrush(*bm, inside, brush, dc->st, RopIndex(PATCOPY));
    if (!framed || r.right - r.left < 1 || r.bottom - r.top < 1) return TRUE;
    if (w == 1) {
        // The frame on the rectangle's outer pixels, as one closed line.
        int phase = 0;
        const LONG R = r.right - 1, B = r.bottom - 1;
        DrawLine(*dc, *bm, r.left, r.top, R, r.top, &phase);
        DrawLine(*dc, *bm, R, r.top, R, B, &phase);
        DrawLine(*dc, *bm, R, B, r.left, B, &phase);
        DrawLine(*dc, *bm, r.left, B, r.left, r.top, &phase);
        if (R == r.left && B == r.top) PenPixel(*bm, r.left, r.top, bm->ValueOf(pen->color), dc->st.rop2);
        return TRUE;
    }
    // A wide pen's frame lies inside the rectangle.
    const DWORD v = bm->ValueOf(pen->color);
    auto band = [&](LONG l, LONG t, LONG rr, LONG b) {
        for (LONG y = std::max<LONG>(t, 0); y < std::min<LONG>(b, bm->height); ++y)
            for (LONG x = std::max<LONG>(l, 0); x < std::min<LONG>(rr, bm->width); ++x) PenPixel(*bm, x, y, v, dc->st.rop2);
    };
    band(r.left, r.top, r.right, std::min(r.top + w, r.bottom));
    band(r.left, std::max(r.bottom - w, r.top + w), r.right, r.bottom);
    band(r.left, r.top + w, std::min(r.left + w, r.right), r.bottom - w);
    band(std::max(r.right - w, r.left + w), r.top + w, r.right, r.bottom - w);
    return TRUE;
}

BOOL MoveToEx(HDC hdc, int x, int y, LPPOINT previous) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    if (!dc) return FALSE;
    if (previous) *previous = dc->st.pos;
    dc->st.pos = POINT{x, y};
    return TRUE;
}

BOOL LineTo(HDC hdc, int x, int y) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    Bitmap* bm = dc ? Target(*dc) : nullptr;
    if (!bm) return FALSE;
    int phase = 0;
    DrawLine(*dc, *bm, dc->X(dc->st.pos.x), dc->Y(dc->st.pos.y), dc->X(x), dc->Y(y), &phase);
    dc->st.pos = POINT{x, y};
    return TRUE;
}

namespace {

// Reads the source pixels (converted to the target's format) that a blit of
// w x h from (sx, sy) needs; pixels outside the source are left out.
BOOL DoBlit(HDC hdst, int x, int y, int width, int height, HDC hsrc, int sx, int sy, int sw, int sh, HBITMAP hmask,
            int mx, int my, DWORD foreRop, DWORD backRop) {
    Guard g(Lock());
    auto dst = LookupDc(hdst);
    Bitmap* bm = dst ? Target(*dst) : nullptr;
    if (!bm) return FALSE;
    const bool needsSource = UsesSource(RopIndex(foreRop)) || UsesSource(RopIndex(backRop));
    std::shared_ptr<Dc> src;
    Bitmap* sbm = nullptr;
    if (needsSource) {
        src = LookupDc(hsrc);
        sbm = src ? Target(*src) : nullptr;
        if (!sbm) return FALSE;
    }
    std::shared_ptr<Bitmap> mask;
    if (hmask) {
        mask = LookupBitmap(hmask);
        if (!mask || mask->bpp != 1) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    if (width == 0 || height == 0) return TRUE;
    const RECT r = Normalized(dst->X(x), dst->Y(y), width, height);
    if (!needsSource && !mask) {
        FillWithBrush(*bm, r, dst->st.brush.get(), dst->st, RopIndex(foreRop));
        return TRUE;
    }
    const LONG w = r.right - r.left, h = r.bottom - r.top;
    // Mirroring: a negative size on one side only flips the picture.
    const bool flipX = (width < 0) != (sw < 0), flipY = (height < 0) != (sh < 0);
    const LONG asw = std::labs(sw), ash = std::labs(sh);
    const LONG sx0 = src ? std::min<LONG>(src->X(sx), src->X(sx) + sw) : 0;
    const LONG sy0 = src ? std::min<LONG>(src->Y(sy), src->Y(sy) + sh) : 0;
    auto srcX = [&](LONG i) {
        LONG k = static_cast<LONG>((static_cast<int64_t>(i) * asw) / w);
        if (flipX) k = asw - 1 - k;
        return sx0 + k;
    };
    auto srcY = [&](LONG j) {
        LONG k = static_cast<LONG>((static_cast<int64_t>(j) * ash) / h);
        if (flipY) k = ash - 1 - k;
        return sy0 + k;
    };
    // Same bitmap: read the source area first.
    std::vector<DWORD> copy;
    LONG cx0 = 0, cy0 = 0, cw = 0, ch = 0;
    std::unique_ptr<Source> conv;
    if (needsSource) {
        conv = std::make_unique<Source>(sbm, bm, src->st, dst->st);
        if (sbm == bm) {
            cx0 = std::max<LONG>(sx0, 0);
            cy0 = std::max<LONG>(sy0, 0);
            cw = std::max<LONG>(0, std::min<LONG>(sx0 + asw, sbm->width) - cx0);
            ch = std::max<LONG>(0, std::min<LONG>(sy0 + ash, sbm->height) - cy0);
            try {
                copy.resize(static_cast<size_t>(cw) * static_cast<size_t>(ch));
            } catch (const std::bad_alloc&) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return FALSE;
            }
            for (LONG j = 0; j < ch; ++j)
                for (LONG i = 0; i < cw; ++i) copy[static_cast<size_t>(j) * cw + i] = conv->At(cx0 + i, cy0 + j);
        }
    }
    auto srcAt = [&](LONG i, LONG j, DWORD* v) {
        const LONG px = srcX(i), py = srcY(j);
        if (px < 0 || py < 0 || px >= sbm->width || py >= sbm->height) return false;
        if (!copy.empty() || sbm == bm) {
            if (px < cx0 || py < cy0 || px >= cx0 + cw || py >= cy0 + ch) return false;
            *v = copy[static_cast<size_t>(py - cy0) * cw + (px - cx0)];
            return true;
        }
        *v = conv->At(px, py);
        return true;
    };
    auto maskAt = [&](LONG i, LONG j) {
        if (!mask) return true;
        const LONG px = mx + i, py = my + j;
        if (px < 0 || py < 0 || px >= mask->width || py >= mask->height) return true;
        return mask->Get(px, py) != 0;
    };
    return Blit(*dst, *bm, r, foreRop, backRop, srcAt, maskAt, needsSource);
}

}  // namespace

BOOL BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY, DWORD rop) {
    return DoBlit(dst, x, y, width, height, src, srcX, srcY, width, height, nullptr, 0, 0, rop, rop);
}

BOOL StretchBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY, int srcWidth,
                int srcHeight, DWORD rop) {
    if (UsesSource(RopIndex(rop)) && (srcWidth == 0 || srcHeight == 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return DoBlit(dst, x, y, width, height, src, srcX, srcY, srcWidth, srcHeight, nullptr, 0, 0, rop, rop);
}

BOOL MaskBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY, HBITMAP mask, int maskX,
             int maskY, DWORD rop4) {
    const DWORD fore = rop4 & 0x00FFFFFFu;
    const DWORD back = (rop4 >> 8) & 0x00FF0000u;
    return DoBlit(dst, x, y, width, height, src, srcX, srcY, width, height, mask, maskX, maskY, fore,
                  mask ? back : fore);
}
