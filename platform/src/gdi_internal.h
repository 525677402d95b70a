// Internals of the graphics engine shared by its sources: the objects behind
// the driver-interface handles, palettes and colour mapping, pixel access,
// and the raster-operation row core that every drawing service ends in.
//
// Pixel layout: a row of a surface holds its pixels packed at bpp bits each,
// pixel x at bit x * bpp counted from the most significant bit of byte 0
// (1- and 4-bit: leftmost pixel in the high bits); 16-bit pixels are
// little-endian words, 24-bit pixels three bytes B, G, R (index 0x00RRGGBB),
// 32-bit pixels little-endian 0xAARRGGBB.
//
// Row buffers ("aligned rows"): the drawing services build source, pattern
// and mask rows in the destination's layout, covering the destination's
// bytes b0 .. b1 - 1 of the span x0 .. x1 - 1, so that the raster operation
// runs over whole bytes (and 64-bit words) with masks only at the edges.
//
// Paths and text can draw through PaintSpans (brush and raster operation over
// horizontal spans, clipped) without building clip objects of their own.
#pragma once

#include "win32/kernel.h"
#include "win32/winddi.h"
#include "zplat/gdi.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zplat::gdi {

struct Rgb {
    BYTE r = 0, g = 0, b = 0;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

inline Rgb RgbOf(COLORREF c) { return Rgb{GetRValue(c), GetGValue(c), GetBValue(c)}; }
inline COLORREF ColorOf(Rgb c) { return RGB(c.r, c.g, c.b); }
inline BYTE GrayOf(Rgb c) { return static_cast<BYTE>((77u * c.r + 151u * c.g + 28u * c.b + 128u) >> 8); }

// Palette modes beyond the interface's: indexes are grey levels scaled to the
// format's range.
constexpr ULONG kPalGray = 0x80000000u;

// An effective palette: what an index means in one surface or translation.
struct PalInfo {
    ULONG mode = PAL_BGR;
    std::vector<ULONG> entries;  // PAL_INDEXED: 0x00BBGGRR
    ULONG masks[3] = {0, 0, 0};  // PAL_BITFIELDS: red, green, blue
    bool operator==(const PalInfo& o) const {
        return mode == o.mode && entries == o.entries && masks[0] == o.masks[0] && masks[1] == o.masks[1] &&
               masks[2] == o.masks[2];
    }
};
using PalPtr = std::shared_ptr<const PalInfo>;

int BitsPerPixel(ULONG iFormat);  // 0 for formats the engine can't draw
PalPtr DefaultPalette(ULONG iFormat);
Rgb IndexToRgb(const PalInfo& pal, ULONG index, int bpp);
ULONG RgbToIndex(const PalInfo& pal, Rgb c, int bpp);

// --- engine objects -----------------------------------------------------------

struct Palette {
    PalPtr info;
};

struct Device {
    DHPDEV dhpdev = nullptr;
    PFN_DrvRealizeBrush realize = nullptr;
    HPALETTE hpal = nullptr;
    std::shared_ptr<const std::vector<BYTE>> halftone;  // null: built-in
    ULONG htcx = 0, htcy = 0;
    std::atomic<bool> abort{false};
};

struct Surface {
    SURFOBJ so{};
    std::unique_ptr<BYTE[]> ownBits;
    Device* dev = nullptr;
    FLONG hooks = 0;
    bool associated = false;
    bool banding = false;
    HPALETTE hpal = nullptr;
    std::atomic<bool> abort{false};
    ULONG locks = 0;
    bool deleted = false;
};

// The registry of live objects. Lookups take the engine lock briefly; the
// objects themselves are used by one drawing thread at a time.
std::mutex& EngineLock();
Surface* FindSurfaceLocked(HSURF h);
Surface* FindSurfaceByObjectLocked(const SURFOBJ* pso);
Device* FindDeviceLocked(HDEV h);
Palette* FindPaletteLocked(HPALETTE h);

// The effective palette of a surface (its own, its device's, its format's).
PalPtr SurfacePalette(const SURFOBJ* pso);
// The halftone threshold cell for a surface (its device's or the built-in).
struct HalftoneCell {
    std::shared_ptr<const std::vector<BYTE>> t;  // cx * cy thresholds 1..255
    ULONG cx = 16, cy = 16;
    BYTE At(LONG x, LONG y) const;  // x, y in any range (wraps)
};
HalftoneCell SurfaceHalftone(const SURFOBJ* pso);
HalftoneCell DeviceHalftone(HDEV hdev);
// Marks the surface as drawn on (SURFOBJ iUniq).
void Touch(SURFOBJ* pso);

struct Xlate {
    XLATEOBJ xo{};
    PalPtr src, dst;
    int srcBpp = 0, dstBpp = 0;
    std::vector<ULONG> table;
};
Xlate* FindXlate(XLATEOBJ* pxlo);  // ours, or null

struct Clip {
    CLIPOBJ co{};
    std::vector<RECTL> rects;  // DC_COMPLEX: disjoint, in bands top to bottom
    std::vector<RECTL> enumList;
    size_t enumPos = 0;
    bool engineMade = false;  // EngCreateClip
};
Clip* FindClip(CLIPOBJ* pco);

struct Brush {
    BRUSHOBJ bo{};
    COLORREF color = 0;  // solid or halftoned colour
    bool solid = false;
    bool halftoned = false;
    HSURF pattern = nullptr;  // engine copy (pattern, hatch, halftone brushes)
    PalPtr patternPal;        // what the pattern's indexes mean
    XLATEOBJ* xlate = nullptr;  // handed to DrvRealizeBrush (owned)
    ULONG iHatch = HS_DDI_MAX;
    SURFOBJ* target = nullptr;
    bool realizeTried = false;
    ULONG realizeCount = 0;
    std::vector<std::unique_ptr<BYTE[]>> allocs;
    // The pattern converted to the last destination drawn on.
    struct Tile {
        PalPtr pal;
        int bpp = 0;
        LONG w = 0, h = 0;
        size_t stride = 0;
        std::vector<BYTE> bits;
    };
    Tile tile;
};
Brush* FindBrush(BRUSHOBJ* pbo);

// --- pixels ---------------------------------------------------------------------

inline ULONG GetPix(const BYTE* row, size_t bit, int bpp) {
    const BYTE* p = row + bit / 8;
    switch (bpp) {
    case 1:
        return (*p >> (7 - bit % 8)) & 1u;
    case 4:
        return (bit % 8) ? (*p & 0x0Fu) : (*p >> 4);
    case 8:
        return *p;
    case 16:
        return p[0] | (static_cast<ULONG>(p[1]) << 8);
    case 24:
        return p[0] | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16);
    case 32:
        return p[0] | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
               (static_cast<ULONG>(p[3]) << 24);
    }
    return 0;
}

inline void PutPix(BYTE* row, size_t bit, int bpp, ULONG v) {
    BYTE* p = row + bit / 8;
    switch (bpp) {
    case 1: {
        const BYTE m = static_cast<BYTE>(0x80u >> (bit % 8));
        *p = (v & 1u) ? static_cast<BYTE>(*p | m) : static_cast<BYTE>(*p & ~m);
        break;
    }
    case 4:
        if (bit % 8)
            *p = static_cast<BYTE>((*p & 0xF0u) | (v & 0x0Fu));
        else
            *p = static_cast<BYTE>((*p & 0x0Fu) | ((v & 0x0Fu) << 4));
        break;
    case 8:
        *p = static_cast<BYTE>(v);
        break;
    case 16:
        p[0] = static_cast<BYTE>(v);
        p[1] = static_cast<BYTE>(v >> 8);
        break;
    case 24:
        p[0] = static_cast<BYTE>(v);
        p[1] = static_cast<BYTE>(v >> 8);
        p[2] = static_cast<BYTE>(v >> 16);
        break;
    case 32:
        p[0] = static_cast<BYTE>(v);
        p[1] = static_cast<BYTE>(v >> 8);
        p[2] = static_cast<BYTE>(v >> 16);
        p[3] = static_cast<BYTE>(v >> 24);
        break;
    }
}

// Copies n bits from src (starting at bit sbit; srcBytes readable bytes) so
// that they land at bit dbit of dst; dst bytes covering dbit .. dbit + n - 1
// are written whole (bits outside that range get unspecified values).
void CopyBitRun(const BYTE* src, size_t srcBytes, size_t sbit, BYTE* dst, size_t dbit, size_t n);

// A drawable surface: the fields of a SURFOBJ the drawing code uses.
struct Bits {
    BYTE* scan0 = nullptr;
    LONG delta = 0;
    LONG cx = 0, cy = 0;
    int bpp = 0;
    ULONG format = 0;
    size_t rowBytes = 0;  // bytes that hold pixels in a row
    BYTE* Row(LONG y) const { return scan0 + static_cast<ptrdiff_t>(y) * delta; }
};
// FALSE (last error set) for a surface without drawable bits.
bool GetBits(const SURFOBJ* pso, Bits* out);

// The span x0 .. x1 - 1 of a destination row in aligned-row terms.
struct Span {
    LONG x0 = 0, x1 = 0;
    int bpp = 1;
    size_t b0 = 0, b1 = 0;  // bytes b0 .. b1 - 1 of the row
    Span() = default;
    Span(LONG a, LONG b, int bits)
        : x0(a), x1(b), bpp(bits), b0(static_cast<size_t>(a) * bits / 8),
          b1((static_cast<size_t>(b) * bits + 7) / 8) {}
    size_t Bytes() const { return b1 - b0; }
    size_t BitOf(LONG x) const { return static_cast<size_t>(x) * bpp - b0 * 8; }
};

// Combines aligned rows into the destination row with a ternary raster
// operation: fg where the mask is 1 (or everywhere without a mask), bg where
// it is 0. S, P and M may be null when the operations don't use them.
void RopRow(BYTE* dstRow, const Span& sp, const BYTE* S, const BYTE* P, const BYTE* M, BYTE fg, BYTE bg);

inline bool RopUsesSource(BYTE r) { return ((r >> 2) ^ r) & 0x33; }
inline bool RopUsesPattern(BYTE r) { return ((r >> 4) ^ r) & 0x0F; }
inline bool RopUsesDest(BYTE r) { return ((r >> 1) ^ r) & 0x55; }
// The ternary code of a binary (R2) mix code 1..16 (pattern and destination).
BYTE MixToRop3(ULONG r2);

// --- colour mapping ----------------------------------------------------------------

// Source index -> destination index and source index -> colour, for one call.
class ColorMap {
public:
    ColorMap(XLATEOBJ* pxlo, const SURFOBJ* src, int srcBpp, const SURFOBJ* dst, int dstBpp);
    ColorMap(const PalPtr& src, int srcBpp, const PalPtr& dst, int dstBpp);
    ULONG Map(ULONG srcIndex) const;
    Rgb SrcRgb(ULONG srcIndex) const;
    // 1-bit to 1-bit: what indexes 0 and 1 become (both in 0..1).
    ULONG Map0() const { return Map(0) & 1u; }
    ULONG Map1() const { return Map(1) & 1u; }
    bool Identity() const { return identity_; }
    const PalPtr& SrcPal() const { return srcPal_; }
    const PalPtr& DstPal() const { return dstPal_; }

private:
    void Init();
    XLATEOBJ* foreign_ = nullptr;  // an XLATEOBJ the engine didn't make
    Xlate* ours_ = nullptr;
    PalPtr srcPal_, dstPal_;
    int srcBpp_ = 0, dstBpp_ = 0;
    bool identity_ = false;
    std::vector<ULONG> small_;  // sources up to 8 bits
    mutable std::vector<uint64_t> cache_;  // others: key+1 << 32 | value
};

// --- clipping ------------------------------------------------------------------------

// The rectangles to draw in: the target rectangle (ordered) intersected with
// the surface bounds and the clip (null or DC_TRIVIAL: no clip).
std::vector<RECTL> ClipRects(CLIPOBJ* pco, const RECTL& target, LONG cx, LONG cy);
inline bool Empty(const RECTL& r) { return r.left >= r.right || r.top >= r.bottom; }
inline RECTL Intersect(const RECTL& a, const RECTL& b) {
    RECTL r{a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top,
            a.right < b.right ? a.right : b.right, a.bottom < b.bottom ? a.bottom : b.bottom};
    return r;
}
inline RECTL Ordered(const RECTL& r) {
    RECTL o = r;
    if (o.left > o.right) std::swap(o.left, o.right);
    if (o.top > o.bottom) std::swap(o.top, o.bottom);
    return o;
}
inline LONG Mod(LONG a, LONG m) {
    LONG r = a % m;
    return r < 0 ? r + m : r;
}

// --- brushes -------------------------------------------------------------------------

// A brush ready to produce pattern rows for one destination.
class BrushRows {
public:
    // FALSE when the brush can't be drawn (no brush, foreign pattern brush).
    bool Init(BRUSHOBJ* pbo, const POINTL* origin, const SURFOBJ* dst, const Bits& bits);
    // The aligned pattern row for span sp of destination row y.
    const BYTE* Row(LONG y, const Span& sp);

private:
    int bpp_ = 1;
    bool solid_ = true;
    ULONG index_ = 0;
    const Brush::Tile* tile_ = nullptr;
    POINTL org_{0, 0};
    std::vector<BYTE> buf_;
};

// Paints horizontal spans (y, x0 .. x1 - 1, in any order, non-overlapping)
// with a brush and a ternary raster operation that uses no source, clipped
// by pco and the surface. For the path and text parts of the engine.
struct PaintSpan {
    LONG y, x0, x1;
};
BOOL PaintSpans(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, BYTE rop3,
                const std::vector<PaintSpan>& spans);

}  // namespace zplat::gdi
