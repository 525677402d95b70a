// The drawing hooks on band surfaces of a PDEV filled for the test: colour
// check and twin-colour targets, mix-to-rop table, the direct pattern fill
// against per-pixel formulas, clip caching, colour sources halftoned onto
// the band, source rectangles cut to the source, stroke clip widening, brush
// realization (patterns, hatches, colour step) and white text on both
// planes. Pages drawn band by band are compared with the same page drawn in
// one piece.
#include "band/hooks.h"
#include "pdev.h"
#include "zplat/gdi.h"
#include "zplat/gdi_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace zplat;

// --- a PDEV with band surfaces ------------------------------------------------------------

struct Plane {
    // Backing store for the surface in `so`, which draws straight into this buffer, so tests read
    // results here without asking the engine. The buffer must not be resized while the surface
    // exists. Copying a Plane copies the bytes but shares `hs` and `so`; such copies serve as
    // snapshots and must not go to FreePlane.
    std::vector<BYTE> bits;
    LONG stride = 0;
    LONG cx = 0, cy = 0;
    HSURF hs = nullptr;
    SURFOBJ* so = nullptr;
};

// Defaults give one 96 x 64 monochrome plane without banding. `twin` adds a second monochrome
// plane; `quality` adds the 24-bit one only together with `twin`, because Rig tests both flags
// before it creates that surface.
struct RigOptions {
    LONG cx = 96, cy = 64;
    bool twin = false;
    bool quality = false;  // with twin: everything on the 24-bit surface
    BYTE threshold = 100;
    bool banded = false;
    LONG bandX = 0, bandY = 0;
    DWORD dither = 16;
};

// Creates and locks a surface over memory the Plane owns. It returns void because the ASSERT
// macros leave the function with a plain return; a failed step therefore ends only this helper and
// leaves the later fields null.
void MakePlane(Plane& p, LONG cx, LONG cy, ULONG format, HDEV hdev) {
    const int bpp = format == BMF_24BPP ? 24 : 1;
    p.cx = cx;
    p.cy = cy;
    // Scan lines are rounded up to whole 32-bit units. 96 pixels at 1 bit give (96 + 31) / 32 * 4
    // = 12 bytes; at 24 bits they give (2304 + 31) / 32 * 4 = 288 bytes.
    p.stride = (cx * bpp + 31) / 32 * 4;
    // The buffer gets its final size before its address is handed to the engine. 0xFF is white
    // both in a 1-bit plane as Px reads it and in a 24-bit one, so a new plane starts as blank
    // paper.
    p.bits.assign(static_cast<size_t>(p.stride) * cy, 0xFF);
    p.hs = reinterpret_cast<HSURF>(
        EngCreateBitmap(SIZEL{cx, cy}, p.stride, format, BMF_TOPDOWN | BMF_NOZEROINIT, p.bits.data()));
    ASSERT_NE(p.hs, nullptr);
    // Only planes made with a device handle are tied to the device. The hook flags are 0, so
    // engine calls on such a plane are drawn by the engine itself and do not come back into the
    // driver's hooks.
    if (hdev) {
        ASSERT_TRUE(EngAssociateSurface(p.hs, hdev, 0));
    }
    p.so = EngLockSurface(p.hs);
    ASSERT_NE(p.so, nullptr);
}

// Unlocks before deleting, since a surface must not be deleted while locked. The null tests let
// the Rig destructor pass planes that were never made, and clearing both fields makes a second
// call do nothing.
void FreePlane(Plane& p) {
    if (p.so) EngUnlockSurface(p.so);
    if (p.hs) EngDeleteSurface(p.hs);
    p.so = nullptr;
    p.hs = nullptr;
}

// Returns the raw bit, where 1 is white and 0 is ink. The leftmost pixel is the highest bit of its
// byte: x = 10 reads byte 1 and shifts by 7 - 2 = 5. There is no range check, so x and y must lie
// inside the plane.
int Px(const Plane& p, LONG x, LONG y) {
    return (p.bits[static_cast<size_t>(y) * p.stride + x / 8] >> (7 - x % 8)) & 1;
}
// Counts ink in a rectangle whose right and bottom edges are excluded, as in GDI. The rectangle
// must lie within the plane because Px does not clip; an empty one gives 0.
int CountBlack(const Plane& p, const RECTL& r) {
    int n = 0;
    for (LONG y = r.top; y < r.bottom; ++y)
        for (LONG x = r.left; x < r.right; ++x) n += Px(p, x, y) == 0;
    return n;
}

// Owns a complete fake device: the PDEV record, the device handle, the planes the hooks draw into
// and the device surface handed to the hooks. Tests call a Drv function with `dev` and then look
// at the bits of `main`, `twin` or `blt`.
class Rig {
public:
    explicit Rig(const RigOptions& o) : opt(o), mem(new PDEV()) {
        // The raw pointer is for convenience only; `mem` owns the record. The driver reaches the
        // same record through the device handle and the surfaces, so it has to outlive both, which
        // holds because members are destroyed after the destructor body has run.
        pdev = mem.get();
        pdev->BeginID = PDEV_BEGIN_ID;
        pdev->EndID = PDEV_END_ID;
        pdev->Size = sizeof(PDEV);
        // The 24-bit mode needs both flags. QualityMode below follows `quality` alone, but the
        // device type, the 24-bit plane and the format of the device surface follow this combined
        // value and have to agree with each other.
        const bool q = o.twin && o.quality;
        pdev->epType = (q ? DEV_24BPP_RGB : DEV_1BPP) | DEV_ORIENT_PORTRAIT;
        pdev->twinColor = o.twin ? 1 : 0;
        pdev->dm.pdm.QualityMode = o.quality ? 1 : 0;
        pdev->redThreshold = o.threshold;
        pdev->NoBanding = o.banded ? 0 : 1;
        pdev->bandX = o.bandX;
        pdev->bandY = o.bandY;
        // The dither cell size is also the modulus for band origins: with the default 16,
        // Hook_BandOrigin is expected to return remainders of 16.
        pdev->ditherCx = pdev->ditherCy = o.dither;
        pdev->bandBufW = static_cast<DWORD>(o.cx);
        pdev->bandBufH = static_cast<DWORD>(o.cy);

        // The links go both ways, from the PDEV to the device and from the device to the PDEV.
        // Registering DrvRealizeBrush lets the engine call back into the driver when a hook or a
        // test asks for the realized form of a brush.
        hdev = GdiCreateDevice();
        pdev->hdev = hdev;
        GdiSetDevicePdev(hdev, reinterpret_cast<DHPDEV>(pdev));
        GdiSetDeviceRealizeBrush(hdev, &DrvRealizeBrush);
        // These planes are the real drawing targets. They are published in the PDEV as locked
        // SURFOBJ pointers, so the hooks can use them only as long as the Plane members stay
        // locked.
        MakePlane(main, o.cx, o.cy, BMF_1BPP, hdev);
        pdev->psurf = main.so;
        pdev->hsurf = main.hs;
        if (o.twin) {
            MakePlane(twin, o.cx, o.cy, BMF_1BPP, nullptr);
            pdev->pTwinSurf = twin.so;
            if (q) {
                MakePlane(blt, o.cx, o.cy, BMF_24BPP, nullptr);
                pdev->pBitBltSurf = blt.so;
            }
        }
        // This surface is device-managed and has no pixels of its own that the tests read. What is
        // drawn on it must be redirected by the hooks to the planes set up above. Its format
        // follows the combined quality flag, so brushes and colour translations made for `dev`
        // match the target.
        hdev1 = EngCreateDeviceSurface(reinterpret_cast<DHSURF>(pdev), SIZEL{o.cx, o.cy},
                                       q ? BMF_24BPP : BMF_1BPP);
        EngAssociateSurface(hdev1, hdev, 0x385FF);
        dev = EngLockSurface(hdev1);
    }
    // Order matters: the clip cache is released while the PDEV is still intact, then the device
    // surface and the planes go, and the device they were associated with comes last. The PDEV
    // memory itself is freed afterwards by `mem`.
    ~Rig() {
        Pat_FreeClipCache(pdev);
        if (dev) EngUnlockSurface(dev);
        if (hdev1) EngDeleteSurface(hdev1);
        FreePlane(main);
        FreePlane(twin);
        FreePlane(blt);
        GdiDeleteDevice(hdev);
    }
    // A copy would hold the same handles and locks, and both destructors would release them.
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Overwrites in place, so the address the surface holds stays valid. Padding bytes are filled
    // too, which keeps whole-buffer comparisons meaningful. On a plane that was not created the
    // buffer is empty and nothing happens.
    void Fill(Plane& p, BYTE v) { std::fill(p.bits.begin(), p.bits.end(), v); }
    RECTL Bounds() const { return RECTL{0, 0, opt.cx, opt.cy}; }

    RigOptions opt;
    std::unique_ptr<PDEV> mem;
    PDEV* pdev = nullptr;
    HDEV hdev = nullptr;
    HSURF hdev1 = nullptr;
    SURFOBJ* dev = nullptr;  // the device surface GDI draws on
    // `twin` and `blt` stay empty, with null surfaces and no bytes, unless the options ask for
    // them. FreePlane and LineChanged rely on that to skip them.
    Plane main, twin, blt;
};

// --- objects ----------------------------------------------------------------------------

// An engine bitmap the test fills; deleted with the object.
struct Bitmap {
    // Unlike a Plane, the pixel memory here belongs to the engine: a stride of 0 and a null bits
    // pointer leave both to it. Rows must therefore be reached through Row, not by a computed
    // width. If creation fails, both pointers stay null.
    HSURF hs = nullptr;
    SURFOBJ* so = nullptr;
    Bitmap(LONG cx, LONG cy, ULONG format) {
        hs = reinterpret_cast<HSURF>(EngCreateBitmap(SIZEL{cx, cy}, 0, format, BMF_TOPDOWN, nullptr));
        so = hs ? EngLockSurface(hs) : nullptr;
    }
    ~Bitmap() {
        if (so) EngUnlockSurface(so);
        if (hs) EngDeleteSurface(hs);
    }
    // The offset is computed in ptrdiff_t, which keeps the sign of lDelta and avoids a 32-bit
    // product. Requires a surface that was created successfully and y inside it.
    BYTE* Row(LONG y) { return static_cast<BYTE*>(so->pvScan0) + static_cast<ptrdiff_t>(y) * so->lDelta; }
    // For 24-bit bitmaps only: three bytes per pixel in the order blue, green, red. On another
    // format the offset 3 * x would land on the wrong pixels.
    void Bgr(LONG x, LONG y, BYTE b, BYTE g, BYTE r) {
        BYTE* p = Row(y) + 3 * x;
        p[0] = b;
        p[1] = g;
        p[2] = r;
    }
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;
};

// A 24-bit source with a grey ramp and some colour, deterministic.
std::unique_ptr<Bitmap> ColourSource(LONG cx, LONG cy) {
    auto bm = std::make_unique<Bitmap>(cx, cy, BMF_24BPP);
    for (LONG y = 0; y < cy; ++y)
        for (LONG x = 0; x < cx; ++x) {
            // The ramp runs from 0 at the left edge to 255 at the right one. For cx = 40, x = 20
            // gives 5100 / 39 = 130 and x = 39 gives 255. The inner condition keeps a
            // one-pixel-wide source from dividing by zero.
            const BYTE g = static_cast<BYTE>((x * 255) / (cx > 1 ? cx - 1 : 1));
            bm->Bgr(x, y, static_cast<BYTE>(g ^ (y * 7)), g, static_cast<BYTE>((g + y * 3) & 0xFF));
        }
    return bm;
}

// Keeps a brush together with the colour translation it was created with. The brush is deleted
// first, so it never outlives its translation. `xlo` stays null for brushes made without colours.
struct Brush {
    BRUSHOBJ* pbo = nullptr;
    XLATEOBJ* xlo = nullptr;
    ~Brush() {
        GdiDeleteBrush(pbo);
        GdiDeleteXlate(xlo);
    }
};

// An 8 x 8 (or other size) 1-bit pattern brush for the rig's device surface;
// colours of indexes 0 and 1 when given.
std::unique_ptr<Brush> PatternBrush(Rig& rig, const BYTE* rows, LONG cx = 8, LONG cy = 8,
                                    const COLORREF* colors = nullptr) {
    auto b = std::make_unique<Brush>();
    Bitmap pat(cx, cy, BMF_1BPP);
    const LONG rowBytes = (cx + 7) / 8;
    // The input rows are packed without padding, while the bitmap has its own stride, so bytes are
    // placed row by row. A 16 x 16 pattern takes 2 bytes per row and reads 32 bytes from `rows`;
    // the caller must supply that many.
    for (LONG y = 0; y < cy; ++y)
        for (LONG i = 0; i < rowBytes; ++i) pat.Row(y)[i] = rows[y * rowBytes + i];
    if (colors) b->xlo = GdiCreateXlateFromColors(colors, 2, rig.dev);
    b->pbo = GdiCreatePatternBrush(pat.so, b->xlo, rig.dev);
    return b;
}

// Pixel of the 32 x 32 tile made from an 8 x 8 pattern: each bit a 2 x 2 block.
int TilePixel(const BYTE rows[8], LONG x, LONG y) {
    // Adding 32 after the first remainder brings negative coordinates into 0..31, where C++ would
    // otherwise leave a negative remainder. x = -1 becomes 31, then 31 / 2 = 15 and 15 % 8 = 7,
    // the last pattern column. The doubled pattern repeats after 16 pixels, so it fits the tile
    // twice each way.
    const LONG px = ((x % 32 + 32) % 32) / 2 % 8, py = ((y % 32 + 32) % 32) / 2 % 8;
    return (rows[py] >> (7 - px)) & 1;
}
// Reads a realized tile of 4 bytes per line. Unlike TilePixel it does not wrap, so the caller must
// first reduce x and y to 0..31.
int BrushPixel(const RBRUSH* prb, LONG x, LONG y) { return (prb->ajBits[4 * y + x / 8] >> (7 - x % 8)) & 1; }

// All eight rows differ, so a fill that is off by a pattern row shows up in the comparisons.
// RBrush_PatternClass gives 0 for it, which keeps the level scaling of the special classes out of
// tests that use it.
const BYTE kPattern[8] = {0x81, 0x42, 0x24, 0x18, 0xF0, 0x0F, 0xAA, 0x3C};

// The 12 pattern rops and their per-pixel formulas.
struct RopCase {
    // The code holds the same rop in both bytes, foreground and background, so no mask is
    // involved. `f` works on single bits: d is the old pixel and p the pattern pixel, each 0 or 1.
    ROP4 rop4;
    int (*f)(int d, int p);
};
// Two inputs allow 16 functions; the four that ignore the pattern (0x00, 0xFF, 0xAA, 0x55) are
// left out, which leaves these 12. A code follows from P = 0xF0 and D = 0xAA: 0xFA is 0xF0 | 0xAA,
// so its formula is d | p.
const RopCase kRops[] = {
    {0xF0F0, [](int, int p) { return p; }},
    {0x0F0F, [](int, int p) { return 1 - p; }},
    {0xFAFA, [](int d, int p) { return d | p; }},
    {0xAFAF, [](int d, int p) { return d | (1 - p); }},
    {0x5F5F, [](int d, int p) { return 1 - (d & p); }},
    {0xF5F5, [](int d, int p) { return 1 - (d & (1 - p)); }},
    {0xA0A0, [](int d, int p) { return d & p; }},
    {0x0A0A, [](int d, int p) { return d & (1 - p); }},
    {0x0505, [](int d, int p) { return 1 - (d | p); }},
    {0x5050, [](int d, int p) { return 1 - (d | (1 - p)); }},
    {0x5A5A, [](int d, int p) { return d ^ p; }},
    {0xA5A5, [](int d, int p) { return 1 - (d ^ p); }},
};

// --- colour check and targets ----------------------------------------------------------------

TEST(DrvHooksColor, ClassifiesRedWhiteAndTheRest) {
    // In the remarks below, d is red minus the threshold, or 0 when red does not exceed it. Red
    // needs d strictly above both green and blue. Results are 1 for red, 2 for pure white and 0
    // for the main plane.
    struct Case {
        ULONG rgb;
        ULONG threshold;
        int want;
    };
    const Case cases[] = {
        {RGB(200, 40, 40), 100, 1},    // d = 100 > 40: red
        {RGB(200, 150, 40), 100, 0},   // d = 100 <= 150: main plane
        {RGB(200, 40, 100), 100, 0},   // d = 100 not above blue 100
        {RGB(101, 0, 0), 100, 1},      // d = 1 > 0
        {RGB(100, 0, 0), 100, 0},      // R not above the threshold: d = 0
        {RGB(255, 255, 255), 100, 2},  // pure white
        {RGB(255, 255, 254), 100, 0},
        {RGB(255, 255, 255), 0, 2},    // d = 255 is not above green 255
        {0xFFFFFFFF, 0, 0},            // a pattern brush is neither red nor white
        {RGB(0, 0, 0), 0, 0},
    };
    // std::hex stays in force for the rest of the message, so a threshold of 100 is printed as 64.
    // The colour is printed as a COLORREF, with blue in the highest of the three bytes.
    for (const auto& c : cases)
        EXPECT_EQ(Brush_ClassifyColor(c.rgb, c.threshold), c.want) << std::hex << c.rgb << " t " << c.threshold;
}

// Each part first puts the planes into the state opposite to the expected result, so a hook that
// drew nothing, or drew on the wrong plane, would be noticed. The rig is not banded, so plane and
// page coordinates are the same.
TEST(DrvHooksColor, TwinColourSendsRedToTheTwinPlaneAndWhiteToBoth) {
    RigOptions o;
    o.twin = true;
    Rig rig(o);
    CLIPOBJ* clip = GdiCreateRectClip(RECTL{8, 8, 40, 24});
    const RECTL area{8, 8, 40, 24};

    // Red: only the twin plane gets ink.
    BRUSHOBJ* red = GdiCreateHalftoneBrush(RGB(200, 40, 40), rig.dev);
    EXPECT_EQ(CheckBrushColor(rig.pdev, red), 1);
    ASSERT_TRUE(DrvPaint(rig.dev, clip, red, nullptr, R2_COPYPEN));
    EXPECT_GT(CountBlack(rig.twin, area), 0);
    EXPECT_EQ(CountBlack(rig.main, rig.Bounds()), 0);
    // Checks the columns to the right of the clip over the full height, so ink that spills past
    // the clip's right edge fails even though the inside looks right.
    EXPECT_EQ(CountBlack(rig.twin, RECTL{40, 0, 96, 64}), 0);

    // Not red enough: main plane only.
    rig.Fill(rig.twin, 0xFF);
    BRUSHOBJ* orange = GdiCreateHalftoneBrush(RGB(200, 150, 40), rig.dev);
    EXPECT_EQ(CheckBrushColor(rig.pdev, orange), 0);
    ASSERT_TRUE(DrvPaint(rig.dev, clip, orange, nullptr, R2_COPYPEN));
    EXPECT_GT(CountBlack(rig.main, area), 0);
    EXPECT_EQ(CountBlack(rig.twin, rig.Bounds()), 0);

    // White erases both planes.
    rig.Fill(rig.main, 0x00);
    // Both planes are made black beforehand, since erasing blank planes would show no difference.
    rig.Fill(rig.twin, 0x00);
    BRUSHOBJ* white = GdiCreateHalftoneBrush(RGB(255, 255, 255), rig.dev);
    EXPECT_EQ(CheckBrushColor(rig.pdev, white), 2);
    ASSERT_TRUE(DrvPaint(rig.dev, clip, white, nullptr, R2_COPYPEN));
    EXPECT_EQ(CountBlack(rig.main, area), 0);
    EXPECT_EQ(CountBlack(rig.twin, area), 0);
    EXPECT_EQ(CountBlack(rig.main, RECTL{0, 0, 96, 8}), 96 * 8);  // outside the clip stays

    // A pattern brush whose colour reads 0xFFFFFFFF is not white.
    const BYTE rows[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto pat = PatternBrush(rig, rows);
    EXPECT_EQ(CheckBrushColor(rig.pdev, pat->pbo), 0);
    EXPECT_EQ(CheckBrushColor(rig.pdev, nullptr), 0);

    GdiDeleteBrush(red);
    GdiDeleteBrush(orange);
    GdiDeleteBrush(white);
    GdiDeleteClip(clip);
}

// The colour would count as red and go to the twin plane in the 1-bit mode. Here one target is
// reported, the 24-bit surface, and both 1-bit planes have to stay blank.
TEST(DrvHooksColor, TwinQualityDrawsEverythingOnThe24BitSurface) {
    RigOptions o;
    o.twin = true;
    o.quality = true;
    Rig rig(o);
    CLIPOBJ* clip = GdiCreateRectClip(RECTL{0, 0, 10, 10});
    BRUSHOBJ* red = GdiCreateSolidBrush(RGB(200, 40, 40), rig.blt.so);
    // Room for the two targets that white needs in the 1-bit mode. With a return value of 1 only
    // the first entry is looked at.
    SURFOBJ* t[2];
    EXPECT_EQ(Hook_Targets(rig.pdev, red, t), 1);
    EXPECT_EQ(t[0], rig.blt.so);
    ASSERT_TRUE(DrvPaint(rig.dev, clip, red, nullptr, R2_COPYPEN));
    // Pixel (0, 0) of the 24-bit surface now holds the red (B, G, R bytes).
    EXPECT_EQ(rig.blt.bits[0], 40);
    EXPECT_EQ(rig.blt.bits[1], 40);
    EXPECT_EQ(rig.blt.bits[2], 200);
    EXPECT_EQ(CountBlack(rig.twin, rig.Bounds()), 0);
    EXPECT_EQ(CountBlack(rig.main, rig.Bounds()), 0);
    GdiDeleteBrush(red);
    GdiDeleteClip(clip);
}

// --- origins and mixes ------------------------------------------------------------------------

TEST(DrvHooksOrigin, BandOriginKeepsTheSignOfTheRemainder) {
    RigOptions o;
    o.banded = true;
    o.bandY = 100;
    Rig rig(o);
    struct Case {
        POINTL o;
        bool given;
        POINTL want;
    };
    // Banded: -((b - o) mod 16), the page point o seen from the band.
    const Case cases[] = {
        {{0, 0}, false, {0, -4}},     // no origin: (0, 0) of the page; 100 mod 16 = 4
        {{5, -7}, true, {5, -11}},    // b - o = (-5, 107): remainders -5 and 11
        {{3, 100}, true, {3, 0}},     // the band starts at the origin
        {{-20, 130}, true, {-4, 14}}, // (20, -30): remainders 4 and -14
    };
    for (const auto& c : cases) {
        POINTL in = c.o;
        // A null pointer stands for a call without a brush origin, which has to give the same
        // result as the page origin (0, 0).
        const POINTL r = Hook_BandOrigin(rig.pdev, c.given ? &in : nullptr);
        EXPECT_EQ(r.x, c.want.x) << c.o.x << "," << c.o.y;
        EXPECT_EQ(r.y, c.want.y) << c.o.x << "," << c.o.y;
        // Always the same pattern phase as o - b.
        EXPECT_EQ(((r.y - (c.o.y - 100)) % 16 + 16) % 16, 0);
    }
    // Without banding the origin passes unchanged.
    rig.pdev->NoBanding = 1;
    // With banding off, bandY is still 100 but must be ignored: were it used, y would come back as
    // a remainder instead of 41.
    POINTL in{-37, 41};
    const POINTL r = Hook_BandOrigin(rig.pdev, &in);
    EXPECT_EQ(r.x, -37);
    EXPECT_EQ(r.y, 41);
}

TEST(DrvHooksMix, MixToRop4FollowsTheR2Table) {
    // Reference: R2 mix n has value v = n - 1 whose bit (P << 1 | D) is the
    // result for pen P and destination D; a ternary code is the result for
    // P = 0xF0, D = 0xAA.
    auto ref = [](ULONG n) {
        // Worked through for n = 13: v = 12, binary 1100, so bits 2 and 3 are set, the two cases
        // with P = 1. Collecting the eight combinations in 0xF0 and 0xAA then gives 0xF0, a plain
        // pattern copy.
        const ULONG v = n - 1;
        ULONG rop3 = 0;
        for (int i = 0; i < 8; ++i) {
            const int p = (0xF0 >> i) & 1, d = (0xAA >> i) & 1;
            if ((v >> ((p << 1) | d)) & 1) rop3 |= 1u << i;
        }
        return rop3;
    };
    // Runs through the 256 pairs. The background mix sits in the high byte of both the MIX and the
    // resulting ROP4, the foreground mix in the low byte, and each byte is translated
    // independently of the other.
    for (ULONG fg = 1; fg <= 16; ++fg)
        for (ULONG bg = 1; bg <= 16; ++bg)
            EXPECT_EQ(Bitblt_MixToRop4((bg << 8) | fg), (ref(bg) << 8) | ref(fg)) << fg << " " << bg;
    EXPECT_EQ(Bitblt_MixToRop4(0x0D0D), 0xF0F0u);  // R2_COPYPEN: pattern copy
    EXPECT_EQ(Bitblt_MixToRop4(0x0B07), 0xAA5Au);  // background NOP, foreground XOR
    EXPECT_EQ(Bitblt_MixToRop4(0x1001), 0xFF00u);  // white over black
}

// --- direct pattern fill ------------------------------------------------------------------------

TEST(DrvHooksPatFill, TwelveRopsMatchTheirFormulasAtUnalignedEdges) {
    RigOptions o;
    o.cx = 160;
    o.cy = 48;
    Rig rig(o);
    RBRUSH rb{};
    rb.kind = RBRUSH_KIND;
    std::mt19937 rng(7);
    for (auto& b : rb.ajBits) b = static_cast<BYTE>(rng());
    // The shapes cover different edge cases of a fill that works on whole words: unaligned on both
    // sides, a single column inside one byte, full width with aligned edges, a long span starting
    // one pixel before a 32-pixel boundary, and a single line.
    const RECTL rects[] = {{3, 2, 61, 20}, {33, 5, 34, 9}, {0, 0, 160, 3}, {31, 10, 129, 47}, {40, 1, 63, 2}};
    const POINTL orgs[] = {{0, 0}, {5, -3}, {-33, 70}};
    for (const auto& rc : kRops) {
        for (const auto& r : rects) {
            for (const auto& org : orgs) {
                // Fresh random contents per combination, because several rops depend on the old
                // pixel and a blank band would hide mistakes in them. The generator has a fixed
                // seed, so a failure can be repeated.
                for (auto& b : rig.main.bits) b = static_cast<BYTE>(rng());
                const std::vector<BYTE> before = rig.main.bits;
                Pat_FillRects(rig.main.so, &r, 1, &r, org, rc.rop4, &rb);
                // Only the geometry and the bytes of this copy are used, so that Px can read the
                // old state. It shares the surface handles with the rig's plane and is simply
                // dropped.
                Plane old = rig.main;
                old.bits = before;
                for (LONG y = 0; y < o.cy; ++y)
                    for (LONG x = 0; x < o.cx; ++x) {
                        const int d = Px(old, x, y);
                        const bool in = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
                        // The origin is where tile pixel (0, 0) falls. For pixel (3, 2) and origin
                        // (5, -3), 3 - 5 = -2 wraps to column 30 and 2 + 3 = 5 is the tile row.
                        const LONG bx = ((x - org.x) % 32 + 32) % 32, by = ((y - org.y) % 32 + 32) % 32;
                        const int want = in ? rc.f(d, BrushPixel(&rb, bx, by)) : d;
                        // The whole plane is compared, not just the rectangle, so a write outside
                        // it fails too. ASSERT stops at the first wrong pixel; otherwise one
                        // mistake could print thousands of messages.
                        ASSERT_EQ(Px(rig.main, x, y), want)
                            << std::hex << rc.rop4 << std::dec << " rect " << r.left << "," << r.top << " px " << x
                            << "," << y << " org " << org.x << "," << org.y;
                    }
            }
        }
    }
}

// Goes through the public hook, with realization and band offset included, where the previous test
// called the fill routine with a tile made by hand. The 12 rops share one brush, which is why a
// single realization is expected at the end.
TEST(DrvHooksPatFill, BitBltWithAPatternBrushFillsTheBandDirectly) {
    RigOptions o;
    o.cx = 128;
    o.cy = 40;
    o.banded = true;
    o.bandY = 37;
    Rig rig(o);
    auto brush = PatternBrush(rig, kPattern);
    ASSERT_NE(brush->pbo, nullptr);
    std::mt19937 rng(11);
    RECTL trg{7, 3, 101, 33};
    POINTL org{5, 3};  // page coordinates
    for (const auto& rc : kRops) {
        for (auto& b : rig.main.bits) b = static_cast<BYTE>(rng());
        // The snapshot has to be taken after the random fill and before the call, because the
        // formulas need the destination as the hook found it.
        Plane old = rig.main;
        ASSERT_TRUE(DrvBitBlt(rig.dev, nullptr, nullptr, nullptr, nullptr, &trg, nullptr, nullptr, brush->pbo, &org,
                              rc.rop4));
        for (LONG y = 0; y < o.cy; ++y)
            for (LONG x = 0; x < o.cx; ++x) {
                const bool in = x >= trg.left && x < trg.right && y >= trg.top && y < trg.bottom;
                // The pattern's first pixel lies at the origin on the page.
                const int p = TilePixel(kPattern, x - org.x, y + o.bandY - org.y);
                const int d = Px(old, x, y);
                ASSERT_EQ(Px(rig.main, x, y), in ? rc.f(d, p) : d) << std::hex << rc.rop4 << std::dec << " " << x
                                                                   << "," << y;
            }
    }
    // The brush was realized once, by the driver.
    EXPECT_EQ(GdiGetRealizeCount(brush->pbo), 1u);
}

// A rop outside the table must report success and leave the band alone. Returning FALSE would be a
// different outcome, so both the result and the bytes are checked.
TEST(DrvHooksPatFill, OtherPatternRopsDrawNothing) {
    Rig rig(RigOptions{});
    auto brush = PatternBrush(rig, kPattern);
    // A mix of black and white pixels in every byte, so that either colour written over it would
    // show.
    rig.Fill(rig.main, 0x5A);
    const std::vector<BYTE> before = rig.main.bits;
    RECTL trg{0, 0, 50, 50};
    EXPECT_TRUE(DrvBitBlt(rig.dev, nullptr, nullptr, nullptr, nullptr, &trg, nullptr, nullptr, brush->pbo, nullptr,
                          0xB8B8));
    EXPECT_EQ(rig.main.bits, before);
}

TEST(DrvHooksPatFill, MaskedRopsGoToTheEngine) {
    Rig rig(RigOptions{});
    auto brush = PatternBrush(rig, kPattern);
    Bitmap mask(96, 64, BMF_1BPP);
    for (LONG y = 0; y < 64; ++y)
        for (LONG i = 0; i < 12; ++i) mask.Row(y)[i] = (y & 4) ? 0xFF : 0x00;
    RECTL trg{0, 0, 96, 64};
    POINTL zero{0, 0};
    // Pattern where the mask is 1, destination kept where it is 0.
    ASSERT_TRUE(DrvBitBlt(rig.dev, nullptr, mask.so, nullptr, nullptr, &trg, nullptr, &zero, brush->pbo, &zero,
                          0xAAF0));
    Plane ref;
    MakePlane(ref, 96, 64, BMF_1BPP, nullptr);
    // The same arguments given straight to the engine form the reference. Both planes start white,
    // so equal bytes mean that the hook neither scaled the pattern nor took the direct fill.
    ASSERT_TRUE(EngBitBlt(ref.so, nullptr, mask.so, nullptr, nullptr, &trg, nullptr, &zero, brush->pbo, &zero, 0xAAF0));
    EXPECT_EQ(rig.main.bits, ref.bits);
    EXPECT_EQ(CountBlack(rig.main, RECTL{0, 0, 96, 4}), 0);  // masked-out rows keep white
    EXPECT_GT(CountBlack(rig.main, RECTL{0, 4, 96, 8}), 0);
    FreePlane(ref);
}

// Follows one clip object through four fills: first use, reuse under the same identifier, a
// changed region, and a region without identifier. The order matters, since each step starts from
// the cache the previous one left in the PDEV.
TEST(DrvHooksPatFill, ComplexClipIsCachedByItsIdentifier) {
    RigOptions o;
    o.cx = 96;
    o.cy = 48;
    Rig rig(o);
    RBRUSH rb{};
    rb.kind = RBRUSH_KIND;  // all black
    const RECTL region[] = {{2, 2, 20, 10}, {50, 5, 70, 30}, {10, 35, 90, 40}};
    CLIPOBJ* clip = GdiCreateRegionClip(region, 3);
    ASSERT_EQ(clip->iDComplexity, DC_COMPLEX);
    const RECTL trg{0, 0, 96, 38};
    auto inRegion = [](const RECTL* rs, int n, LONG x, LONG y) {
        for (int i = 0; i < n; ++i)
            if (x >= rs[i].left && x < rs[i].right && y >= rs[i].top && y < rs[i].bottom) return true;
        return false;
    };
    auto check = [&](const RECTL* rs, int n) {
        for (LONG y = 0; y < o.cy; ++y)
            for (LONG x = 0; x < o.cx; ++x) {
                const bool black = inRegion(rs, n, x, y) && y < trg.bottom;
                ASSERT_EQ(Px(rig.main, x, y), black ? 0 : 1) << x << "," << y;
            }
    };

    ASSERT_TRUE(Pat_DirectFill(rig.pdev, rig.main.so, clip, &trg, POINTL{0, 0}, 0xF0F0, &rb));
    check(region, 3);
    EXPECT_EQ(rig.pdev->ClipUniq, clip->iUniq);
    ASSERT_NE(rig.pdev->pClipRects, nullptr);
    const std::vector<RECTL> engineRects = GdiGetClipRects(clip);
    ASSERT_EQ(rig.pdev->ClipCount, engineRects.size());

    // Same identifier: the cached list is used as it stands (here altered
    // to show that the clip is not enumerated again).
    rig.Fill(rig.main, 0xFF);
    const RECTL altered{60, 0, 64, 4};
    rig.pdev->pClipRects[0] = altered;
    // Taken from the cache after the alteration, so the expected picture contains the altered
    // rectangle in place of the original first one. Had the clip been enumerated again, the
    // original would reappear and the check would fail.
    std::vector<RECTL> expect(rig.pdev->pClipRects, rig.pdev->pClipRects + rig.pdev->ClipCount);
    ASSERT_TRUE(Pat_DirectFill(rig.pdev, rig.main.so, clip, &trg, POINTL{0, 0}, 0xF0F0, &rb));
    check(expect.data(), static_cast<int>(expect.size()));

    // A new region gives a new identifier: the cache is refreshed.
    const RECTL region2[] = {{0, 0, 8, 8}, {40, 20, 41, 37}};
    // Saved first because GdiSetClipRegion changes the same object in place. Without a different
    // identifier the stale list would still match and the next check would prove nothing.
    const ULONG oldUniq = clip->iUniq;
    ASSERT_TRUE(GdiSetClipRegion(clip, region2, 2));
    ASSERT_NE(clip->iUniq, oldUniq);
    rig.Fill(rig.main, 0xFF);
    ASSERT_TRUE(Pat_DirectFill(rig.pdev, rig.main.so, clip, &trg, POINTL{0, 0}, 0xF0F0, &rb));
    check(region2, 2);
    EXPECT_EQ(rig.pdev->ClipUniq, clip->iUniq);

    // A clip without identifier is used once and not kept.
    ASSERT_TRUE(GdiSetClipRegion(clip, region, 3));
    clip->iUniq = 0;
    rig.Fill(rig.main, 0xFF);
    ASSERT_TRUE(Pat_DirectFill(rig.pdev, rig.main.so, clip, &trg, POINTL{0, 0}, 0xF0F0, &rb));
    check(region, 3);
    // The list kept for the previous region is gone as well: a clip with identifier 0 leaves the
    // cache empty, not holding older rectangles.
    EXPECT_EQ(rig.pdev->pClipRects, nullptr);
    EXPECT_EQ(rig.pdev->ClipCount, 0u);
    GdiDeleteClip(clip);
}

TEST(DrvHooksPatFill, PatternOnThe24BitSurfaceGoesToTheEngine) {
    RigOptions o;
    o.twin = true;
    o.quality = true;
    Rig rig(o);
    auto brush = PatternBrush(rig, kPattern);
    RECTL trg{0, 0, 16, 16};
    ASSERT_TRUE(DrvBitBlt(rig.dev, nullptr, nullptr, nullptr, nullptr, &trg, nullptr, nullptr, brush->pbo, nullptr,
                          0xF0F0));
    // The engine draws the 8 x 8 pattern unscaled on the 24-bit surface.
    for (LONG y = 0; y < 16; ++y)
        for (LONG x = 0; x < 16; ++x) {
            // No origin is given and the rig is not banded, so pattern pixel (0, 0) is at the
            // corner. Comparing one byte of each pixel is enough here, because the pattern has
            // only black and white.
            const int bit = (kPattern[y % 8] >> (7 - x % 8)) & 1;
            ASSERT_EQ(rig.blt.bits[static_cast<size_t>(y) * rig.blt.stride + 3 * x], bit ? 0xFF : 0x00) << x << "," << y;
        }
    EXPECT_EQ(CountBlack(rig.main, rig.Bounds()), 0);
}

// --- colour sources --------------------------------------------------------------------------------

TEST(DrvHooksBlt, ColourSourceCopyIsHalftonedByStretch) {
    Rig rig(RigOptions{});
    auto src = ColourSource(40, 30);
    XLATEOBJ* xlo = GdiCreateXlateForSurfaces(src->so, rig.dev);
    RECTL trg{10, 5, 50, 35};
    POINTL sp{0, 0};
    ASSERT_TRUE(DrvBitBlt(rig.dev, src->so, nullptr, nullptr, xlo, &trg, &sp, nullptr, nullptr, nullptr, 0xCCCC));

    Plane ref;
    MakePlane(ref, 96, 64, BMF_1BPP, rig.hdev);
    RECTL rs{0, 0, 40, 30};
    // The halftone origin is the page origin, not the corner of the target at (10, 5). The hook's
    // plain copy has to give the same dots as this same-size stretch.
    POINTL ht{0, 0};
    ASSERT_TRUE(EngStretchBlt(ref.so, src->so, nullptr, nullptr, xlo, nullptr, &ht, &trg, &rs, nullptr, HALFTONE));
    EXPECT_EQ(rig.main.bits, ref.bits);
    const int black = CountBlack(rig.main, trg);
    EXPECT_GT(black, 0);
    EXPECT_LT(black, 40 * 30);  // a grey ramp: halftoned, not thresholded to all black
    FreePlane(ref);
    GdiDeleteXlate(xlo);
}

TEST(DrvHooksBlt, ColourSourceWithARopGoesThroughATemporaryBitmap) {
    Rig rig(RigOptions{});
    std::mt19937 rng(3);
    // OR-ing two random values leaves a bit at 0 with a chance of one in four. The black pixels
    // show that the old band enters the result, and the white ones let the source come through.
    for (auto& b : rig.main.bits) b = static_cast<BYTE>(rng() | rng());  // mostly white, some black
    const std::vector<BYTE> before = rig.main.bits;
    auto src = ColourSource(40, 30);
    XLATEOBJ* xlo = GdiCreateXlateForSurfaces(src->so, rig.dev);
    CLIPOBJ* clip = GdiCreateTrivialClip(rig.Bounds());
    const CLIPOBJ clipBefore = *clip;
    // The corner at (13, 9) is off any 8- or 16-pixel boundary, so a dither phase counted from the
    // corner of a temporary bitmap could differ from the page-aligned reference.
    RECTL trg{13, 9, 53, 39};
    POINTL sp{0, 0};
    ASSERT_TRUE(DrvBitBlt(rig.dev, src->so, nullptr, clip, xlo, &trg, &sp, nullptr, nullptr, nullptr, 0x8888));
    // The caller's clip is as it was.
    EXPECT_EQ(clip->iDComplexity, clipBefore.iDComplexity);
    EXPECT_EQ(clip->rclBounds.right, clipBefore.rclBounds.right);
    EXPECT_EQ(clip->iUniq, clipBefore.iUniq);

    // Reference: the halftoned source (page-aligned cell) AND the old band.
    Plane ht;
    MakePlane(ht, 96, 64, BMF_1BPP, rig.hdev);
    RECTL rs{0, 0, 40, 30};
    POINTL org{0, 0};
    ASSERT_TRUE(EngStretchBlt(ht.so, src->so, nullptr, nullptr, xlo, nullptr, &org, &trg, &rs, nullptr, HALFTONE));
    Plane old = rig.main;
    old.bits = before;
    int changed = 0;
    for (LONG y = 0; y < 64; ++y)
        for (LONG x = 0; x < 96; ++x) {
            const bool in = x >= trg.left && x < trg.right && y >= trg.top && y < trg.bottom;
            // 0x88 is source AND destination, so a pixel ends up white only if both the halftoned
            // source and the old band are white. Outside the target the old pixel must survive.
            const int want = in ? (Px(ht, x, y) & Px(old, x, y)) : Px(old, x, y);
            ASSERT_EQ(Px(rig.main, x, y), want) << x << "," << y;
            changed += Px(rig.main, x, y) != Px(old, x, y);
        }
    // Guards against a comparison that passes although the operation had no visible effect.
    EXPECT_GT(changed, 0);
    FreePlane(ht);
    GdiDeleteClip(clip);
    GdiDeleteXlate(xlo);
}

TEST(DrvHooksBlt, SourcePastItsBitmapShrinksTheTarget) {
    Rig rig(RigOptions{});
    Bitmap src(20, 10, BMF_24BPP);  // all black (zero-filled)
    XLATEOBJ* xlo = GdiCreateXlateForSurfaces(src.so, rig.dev);
    // 30 x 30 asked from (5, 0): only 15 x 10 exist.
    RECTL trg{4, 6, 34, 36};
    const RECTL trgBefore = trg;
    POINTL sp{5, 0};
    // A plain copy and a rop that combines with the destination, which take different ways through
    // the hook. With a black source on a white band both give black, so the same counts apply: 20
    // - 5 = 15 columns and 10 lines.
    const ROP4 rops[] = {0xCCCC, 0x8888};
    for (ROP4 rop : rops) {
        rig.Fill(rig.main, 0xFF);
        ASSERT_TRUE(DrvBitBlt(rig.dev, src.so, nullptr, nullptr, xlo, &trg, &sp, nullptr, nullptr, nullptr, rop));
        EXPECT_EQ(CountBlack(rig.main, RECTL{4, 6, 19, 16}), 15 * 10) << std::hex << rop;
        // The same count over the whole band as inside the expected rectangle means that nothing
        // was drawn beside it.
        EXPECT_EQ(CountBlack(rig.main, rig.Bounds()), 15 * 10) << std::hex << rop;
        EXPECT_EQ(trg.right, trgBefore.right);  // GDI's rectangle is not changed
    }
    rig.Fill(rig.main, 0xFF);
    ASSERT_TRUE(DrvCopyBits(rig.dev, src.so, nullptr, xlo, &trg, &sp));
    EXPECT_EQ(CountBlack(rig.main, rig.Bounds()), 15 * 10);
    EXPECT_EQ(CountBlack(rig.main, RECTL{4, 6, 19, 16}), 15 * 10);
    // A source point beyond the bitmap draws nothing and succeeds.
    rig.Fill(rig.main, 0xFF);
    POINTL far{25, 0};
    EXPECT_TRUE(DrvBitBlt(rig.dev, src.so, nullptr, nullptr, xlo, &trg, &far, nullptr, nullptr, nullptr, 0xCCCC));
    EXPECT_EQ(CountBlack(rig.main, rig.Bounds()), 0);
    GdiDeleteXlate(xlo);
}

TEST(DrvHooksBlt, StretchOfAColourSourceOnto1BitIsHalftoned) {
    Rig rig(RigOptions{});
    auto src = ColourSource(20, 16);
    XLATEOBJ* xlo = GdiCreateXlateForSurfaces(src->so, rig.dev);
    // Scales by exactly 3 in both directions, 20 x 16 onto 60 x 48, and leaves the right part and
    // the lowest lines of the band untouched for the comparison.
    RECTL dst{0, 0, 60, 48}, rs{0, 0, 20, 16};
    POINTL ht{0, 0};
    // COLORONCOLOR asked: the colour source still gets HALFTONE on 1-bit.
    ASSERT_TRUE(DrvStretchBlt(rig.dev, src->so, nullptr, nullptr, xlo, nullptr, &ht, &dst, &rs, nullptr, COLORONCOLOR));
    Plane ref;
    MakePlane(ref, 96, 64, BMF_1BPP, rig.hdev);
    ASSERT_TRUE(EngStretchBlt(ref.so, src->so, nullptr, nullptr, xlo, nullptr, &ht, &dst, &rs, nullptr, HALFTONE));
    EXPECT_EQ(rig.main.bits, ref.bits);
    FreePlane(ref);
    GdiDeleteXlate(xlo);
}

// --- a page drawn in bands equals the page drawn whole -----------------------------------------------

TEST(DrvHooksBands, BandedPageEqualsUnbandedPage) {
    // With 80 lines and bands of 32 the page takes three bands starting at 0, 32 and 64, the last
    // of which is only half used.
    const LONG W = 96, H = 80, BH = 32;
    auto src = ColourSource(50, 50);
    const BYTE hatchRows[8] = {0x7F, 0xFF, 0xF7, 0xFF, 0x7F, 0xFF, 0xF7, 0xFF};

    // Every operation in page coordinates; dy moves it onto the band.
    auto drawAll = [&](Rig& rig, LONG dy) {
        XLATEOBJ* xlo = GdiCreateXlateForSurfaces(src->so, rig.dev);
        CLIPOBJ* clip = GdiCreateRectClip(rig.Bounds());
        auto brush = PatternBrush(rig, hatchRows);
        BRUSHOBJ* grey = GdiCreateHalftoneBrush(RGB(120, 120, 120), rig.dev);
        // Moves rectangles only. Brush origins and source points are passed unchanged: the hooks
        // account for the band through bandY, so shifting the origins as well would count the
        // offset twice. Tops may become negative on later bands, and the clip keeps drawing
        // inside.
        auto mv = [dy](RECTL r) { return RECTL{r.left, r.top - dy, r.right, r.bottom - dy}; };
        RECTL r1 = mv({5, 10, 55, 60});
        POINTL s0{0, 0};
        EXPECT_TRUE(DrvBitBlt(rig.dev, src->so, nullptr, clip, xlo, &r1, &s0, nullptr, nullptr, nullptr, 0xCCCC));
        RECTL r2 = mv({40, 20, 90, 70});
        POINTL s2{3, 4};
        // Overlaps the first copy on purpose of the AND: the result depends on what is already
        // there, so the drawing order must be the same for page and band.
        EXPECT_TRUE(DrvBitBlt(rig.dev, src->so, nullptr, clip, xlo, &r2, &s2, nullptr, nullptr, nullptr, 0x8888));
        RECTL r3 = mv({10, 52, 60, 78});
        EXPECT_TRUE(DrvCopyBits(rig.dev, src->so, clip, xlo, &r3, &s0));
        RECTL r4 = mv({20, 5, 70, 75});
        POINTL bo{5, 3};
        EXPECT_TRUE(DrvBitBlt(rig.dev, nullptr, nullptr, clip, nullptr, &r4, nullptr, nullptr, brush->pbo, &bo,
                              0x5A5A));
        RECTL r5 = mv({60, 0, 96, 40});
        POINTL go{7, 9};
        EXPECT_TRUE(DrvBitBlt(rig.dev, nullptr, nullptr, clip, nullptr, &r5, nullptr, nullptr, grey, &go, 0xF0F0));
        RECTL paint = mv({70, 40, 96, 80});
        RECTL inter{paint.left, paint.top < 0 ? 0 : paint.top, paint.right,
                    paint.bottom > rig.opt.cy ? rig.opt.cy : paint.bottom};
        if (inter.top < inter.bottom) {
            CLIPOBJ* pclip = GdiCreateRectClip(inter);
            POINTL po{2, 5};
            EXPECT_TRUE(DrvPaint(rig.dev, pclip, grey, &po, R2_COPYPEN));
            GdiDeleteClip(pclip);
        }
        GdiDeleteBrush(grey);
        GdiDeleteClip(clip);
        GdiDeleteXlate(xlo);
    };

    RigOptions whole;
    whole.cx = W;
    whole.cy = H;
    Rig page(whole);
    drawAll(page, 0);

    RigOptions bandOpt;
    bandOpt.cx = W;
    bandOpt.cy = BH;
    bandOpt.banded = true;
    Rig band(bandOpt);
    // Starts with zeros, which read as black, so lines that no band filled in would differ
    // wherever the page is white.
    std::vector<BYTE> assembled(page.main.bits.size(), 0);
    for (LONG y0 = 0; y0 < H; y0 += BH) {
        // One rig serves all bands, so state kept in the PDEV, such as the clip cache, carries
        // over from band to band. Only the plane is reset to white.
        band.pdev->bandY = y0;
        band.Fill(band.main, 0xFF);
        drawAll(band, y0);
        // The last band yields min(32, 80 - 64) = 16 lines; copying all 32 would run past the end
        // of the page buffer. Page and band have the same width and therefore the same stride.
        const LONG lines = std::min(BH, H - y0);
        std::copy(band.main.bits.begin(), band.main.bits.begin() + lines * band.main.stride,
                  assembled.begin() + y0 * page.main.stride);
    }
    // Two blank pages would also be equal, so the page must contain some ink.
    EXPECT_GT(CountBlack(page.main, page.Bounds()), 0);
    for (LONG y = 0; y < H; ++y)
        for (LONG i = 0; i < page.main.stride; ++i)
            ASSERT_EQ(assembled[y * page.main.stride + i], page.main.bits[y * page.main.stride + i])
                << "line " << y << " byte " << i;
}

// --- strokes --------------------------------------------------------------------------------------

TEST(DrvHooksStroke, StrokeOnTheClipsRightEdgeGetsOneMorePixel) {
    Rig rig(RigOptions{});
    BRUSHOBJ* black = GdiCreateSolidBrush(RGB(0, 0, 0), rig.dev);
    GdiLineAttrs la = GdiCosmeticLineAttrs();
    // A frame from the clip's top-left corner to its right edge.
    PATHOBJ* path = GdiCreateRectPath(RECTL{10, 10, 30, 20});
    struct Case {
        RECTL clip;
        bool rightColumn;   // x = 30 drawn
        bool bottomRow;     // y = 20 drawn
    };
    const Case cases[] = {
        {{10, 10, 30, 20}, true, true},    // touches right and bottom: both widened
        {{10, 10, 30, 40}, true, true},    // right widened; the bottom edge lies inside anyway
        {{9, 10, 30, 20}, false, false},   // does not start at the clip's corner: as received
        {{10, 11, 30, 20}, false, false},  // nor here
    };
    for (const auto& c : cases) {
        // The frame's right and bottom lines are at x = 30 and y = 20, just outside a clip that
        // ends there because those edges are excluded. The cases show when the hook widens the
        // clip by one pixel to include them; the probes sit in the middle of each side.
        rig.Fill(rig.main, 0xFF);
        CLIPOBJ* clip = GdiCreateRectClip(c.clip);
        ASSERT_TRUE(DrvStrokePath(rig.dev, path, clip, nullptr, black, nullptr, la.Get(), R2_COPYPEN));
        EXPECT_EQ(Px(rig.main, 30, 15) == 0, c.rightColumn) << c.clip.left << "," << c.clip.right << "," << c.clip.bottom;
        EXPECT_EQ(Px(rig.main, 20, 20) == 0, c.bottomRow) << c.clip.left << "," << c.clip.right << "," << c.clip.bottom;
        EXPECT_EQ(Px(rig.main, 10, 15), 0);  // the left edge is always there
        // The caller's clip is unchanged.
        EXPECT_EQ(clip->rclBounds.right, c.clip.right);
        EXPECT_EQ(clip->rclBounds.bottom, c.clip.bottom);
        GdiDeleteClip(clip);
    }
    GdiDeletePath(path);
    GdiDeleteBrush(black);
}

TEST(DrvHooksStroke, BandedStrokeWithoutBrushOriginIsDrawn) {
    RigOptions o;
    o.banded = true;
    o.bandY = 64;
    Rig rig(o);
    BRUSHOBJ* black = GdiCreateSolidBrush(RGB(0, 0, 0), rig.dev);
    GdiLineAttrs la = GdiCosmeticLineAttrs();
    const POINTL pts[] = {{5, 5}, {80, 5}};
    PATHOBJ* path = GdiCreatePolygonPath(pts, 2, FALSE);
    ASSERT_TRUE(DrvStrokePath(rig.dev, path, nullptr, nullptr, black, nullptr, la.Get(), R2_COPYPEN));
    EXPECT_EQ(CountBlack(rig.main, RECTL{5, 5, 80, 6}), 75);
    GdiDeletePath(path);
    GdiDeleteBrush(black);
}

TEST(DrvHooksStroke, RedLineGoesToTheTwinPlane) {
    RigOptions o;
    o.twin = true;
    Rig rig(o);
    BRUSHOBJ* red = GdiCreateSolidBrush(RGB(230, 20, 20), rig.dev);
    ASSERT_TRUE(DrvLineTo(rig.dev, nullptr, red, 2, 3, 50, 3, nullptr, R2_COPYPEN));
    // The line covers up to 48 pixels; asking for more than 40 leaves the exact treatment of the
    // ends open while ruling out a broken line.
    EXPECT_GT(CountBlack(rig.twin, RECTL{2, 3, 50, 4}), 40);
    EXPECT_EQ(CountBlack(rig.main, rig.Bounds()), 0);
    GdiDeleteBrush(red);
}

// --- brush realization ----------------------------------------------------------------------------

const RBRUSH* Realize(BRUSHOBJ* pbo) { return static_cast<const RBRUSH*>(BRUSHOBJ_pvGetRbrush(pbo)); }

TEST(DrvHooksBrush, PatternIsDoubledToA32x32Tile) {
    Rig rig(RigOptions{});
    auto brush = PatternBrush(rig, kPattern);
    const RBRUSH* prb = Realize(brush->pbo);
    ASSERT_NE(prb, nullptr);
    EXPECT_EQ(prb->kind, 2u);
    EXPECT_EQ(prb->cxPattern, 8);
    EXPECT_EQ(prb->cyPattern, 8);
    EXPECT_EQ(prb->iFormat, static_cast<ULONG>(BMF_1BPP));
    EXPECT_EQ(prb->iHatch, static_cast<ULONG>(HS_DDI_MAX));
    EXPECT_EQ(prb->cxBrush, 32u);
    EXPECT_EQ(prb->cyBrush, 32u);
    EXPECT_GE(prb->cjStride, 1u);
    // 32 x 32 pixels cover the complete tile, so both repeats of the doubled 16-pixel pattern are
    // compared in each direction.
    for (LONG y = 0; y < 32; ++y)
        for (LONG x = 0; x < 32; ++x) ASSERT_EQ(BrushPixel(prb, x, y), TilePixel(kPattern, x, y)) << x << "," << y;
    // The application's rows are kept behind the record.
    const BYTE* copy = reinterpret_cast<const BYTE*>(prb) + sizeof(RBRUSH);
    // The kept rows use 4 bytes each, so row y starts at 4 * y and its 8 pixels are in the first
    // byte. The realization must therefore be larger than the record alone.
    for (int y = 0; y < 8; ++y) EXPECT_EQ(copy[4 * y], kPattern[y]);
}

TEST(DrvHooksBrush, DeclinesWhatItCannotScale) {
    Rig rig(RigOptions{});
    const std::vector<BYTE> rows16(32, 0xA5);
    auto big = PatternBrush(rig, rows16.data(), 16, 16);
    EXPECT_EQ(Realize(big->pbo), nullptr);  // 16 x 16: GDI keeps it
    // A refused realization still counts as one request: the driver was asked and returned
    // nothing.
    EXPECT_EQ(GdiGetRealizeCount(big->pbo), 1u);
    auto tall = PatternBrush(rig, rows16.data(), 8, 16);
    EXPECT_EQ(Realize(tall->pbo), nullptr);  // 8 wide but not 8 high

    Bitmap pat(8, 8, BMF_1BPP), mask(8, 8, BMF_1BPP), colour(8, 8, BMF_8BPP);
    BRUSHOBJ* pbo = GdiCreateSolidBrush(RGB(0, 0, 0), rig.dev);
    EXPECT_FALSE(DrvRealizeBrush(pbo, rig.dev, pat.so, mask.so, nullptr, HS_DDI_MAX));  // with a mask
    EXPECT_FALSE(DrvRealizeBrush(pbo, rig.dev, colour.so, nullptr, nullptr, HS_DDI_MAX));  // not 1-bit
    EXPECT_FALSE(DrvRealizeBrush(pbo, rig.dev, nullptr, nullptr, nullptr, HS_DDI_MAX));    // no pattern
    // Works on a copy of the SURFOBJ so that clearing the PDEV pointer does not damage the rig's
    // own surface, which is still needed for cleanup.
    SURFOBJ noPdev = *rig.dev;
    noPdev.dhpdev = nullptr;
    EXPECT_FALSE(DrvRealizeBrush(pbo, &noPdev, pat.so, nullptr, nullptr, HS_DDI_MAX));
    GdiDeleteBrush(pbo);
}

TEST(DrvHooksBrush, HatchesHaveTheirOwnTiles) {
    Rig rig(RigOptions{});
    // States which pixels of a hatch are ink, with a period of 16. The lines are one pixel wide: a
    // vertical hatch has ink only in columns 8 and 24 of the tile, whereas a doubled 8 x 8 pattern
    // would give lines two pixels wide.
    auto line = [](ULONG h, LONG x, LONG y) {
        const LONG i = x % 16, j = y % 16;
        switch (h) {
        case HS_HORIZONTAL: return j == 8;
        case HS_VERTICAL: return i == 8;
        case HS_FDIAGONAL: return i == j;
        case HS_BDIAGONAL: return i == 15 - j;
        case HS_CROSS: return i == 8 || j == 8;
        default: return i == j || i == 15 - j;
        }
    };
    for (ULONG h = HS_HORIZONTAL; h <= HS_DIAGCROSS; ++h) {
        BRUSHOBJ* pbo = GdiCreateHatchBrush(h, RGB(0, 0, 0), RGB(255, 255, 255), rig.dev);
        const RBRUSH* prb = Realize(pbo);
        ASSERT_NE(prb, nullptr) << h;
        EXPECT_EQ(prb->iHatch, h);
        for (LONG y = 0; y < 32; ++y)
            for (LONG x = 0; x < 32; ++x)
                ASSERT_EQ(BrushPixel(prb, x, y), line(h, x, y) ? 0 : 1) << "hatch " << h << " " << x << "," << y;
        GdiDeleteBrush(pbo);
    }
}

TEST(DrvHooksBrush, PatternClasses) {
    // The four special patterns get steadily denser: 2, 4, 8 and 16 black pixels out of 64. A
    // pattern that matches none of them, like kPattern, has class 0.
    const BYTE c255[8] = {0x7F, 0xFF, 0xFF, 0xFF, 0xF7, 0xFF, 0xFF, 0xFF};
    const BYTE c256[8] = {0x7F, 0xFF, 0xF7, 0xFF, 0x7F, 0xFF, 0xF7, 0xFF};
    const BYTE c257[8] = {0x77, 0xFF, 0xDD, 0xFF, 0x77, 0xFF, 0xDD, 0xFF};
    const BYTE c258[8] = {0x77, 0xDD, 0x77, 0xDD, 0x77, 0xDD, 0x77, 0xDD};
    EXPECT_EQ(RBrush_PatternClass(c255), 255u);
    EXPECT_EQ(RBrush_PatternClass(c256), 256u);
    EXPECT_EQ(RBrush_PatternClass(c257), 257u);
    EXPECT_EQ(RBrush_PatternClass(c258), 258u);
    EXPECT_EQ(RBrush_PatternClass(kPattern), 0u);
}

// Brushes with real colours are dithered: each of the two colours becomes a grey level, and the
// matrix decides pixel by pixel. The weights add up to 256, so greys keep their value, and red
// gives 77 * 255 / 256 = 76 after truncation.
TEST(DrvHooksBrush, ColourStepDithersEachColourByTheThresholdMatrix) {
    Rig rig(RigOptions{});
    const BYTE c257[8] = {0x77, 0xFF, 0xDD, 0xFF, 0x77, 0xFF, 0xDD, 0xFF};
    struct Case {
        const BYTE* rows;
        COLORREF c0, c1;
        int g0, g1;  // expected levels
    };
    const Case cases[] = {
        {kPattern, RGB(64, 64, 64), RGB(192, 192, 192), 64, 192},
        {c257, RGB(64, 64, 64), RGB(192, 192, 192), 38, 115},    // class 257: x 0.6
        {c257, RGB(100, 100, 100), RGB(255, 255, 255), 60, 255},  // white stays 255
        {kPattern, RGB(255, 0, 0), RGB(0, 0, 255), 76, 27},       // (77 R + 151 G + 28 B) / 256
    };
    for (const auto& c : cases) {
        const COLORREF colors[2] = {c.c0, c.c1};
        auto brush = PatternBrush(rig, c.rows, 8, 8, colors);
        const RBRUSH* prb = Realize(brush->pbo);
        ASSERT_NE(prb, nullptr);
        for (LONG y = 0; y < 32; ++y)
            for (LONG x = 0; x < 32; ++x) {
                // A pattern bit of 1 takes the second colour. Pixel (0, 0) of kPattern is 1, so in
                // the red and blue case its level is 27, below the 28 in that matrix cell, and it
                // turns black. With class 257 the same pixel is 0, level 38, and stays white.
                const int level = TilePixel(c.rows, x, y) ? c.g1 : c.g0;
                const int want = level >= g_BrushThreshold[y % 16][x % 16] ? 1 : 0;
                ASSERT_EQ(BrushPixel(prb, x, y), want) << x << "," << y << " levels " << c.g0 << "/" << c.g1;
            }
    }
    // Black and white colours keep the pattern's own bits.
    const COLORREF bw[2] = {RGB(0, 0, 0), RGB(255, 255, 255)};
    // The same pattern was scaled by 0.6 above. With pure black and white no dithering may happen,
    // so the tile must equal the doubled pattern exactly.
    auto plain = PatternBrush(rig, c257, 8, 8, bw);
    const RBRUSH* prb = Realize(plain->pbo);
    ASSERT_NE(prb, nullptr);
    for (LONG y = 0; y < 32; ++y)
        for (LONG x = 0; x < 32; ++x) ASSERT_EQ(BrushPixel(prb, x, y), TilePixel(c257, x, y));
    // The matrix as the table has it at a few places.
    EXPECT_EQ(g_BrushThreshold[0][0], 28);
    // The first index is the line and the second the column. Fixed values are needed because the
    // loop above takes its expectation from the same table and would follow along if the table
    // changed.
    EXPECT_EQ(g_BrushThreshold[3][4], 3);
    EXPECT_EQ(g_BrushThreshold[11][12], 1);
    EXPECT_EQ(g_BrushThreshold[15][15], 9);
}

// --- text ----------------------------------------------------------------------------------------

TEST(DrvHooksText, WhiteTextIsDrawnOnBothPlanes) {
    RigOptions o;
    o.twin = true;
    o.banded = true;
    o.bandY = 32;
    Rig rig(o);
    rig.Fill(rig.main, 0x00);
    rig.Fill(rig.twin, 0x00);
    FONTOBJ* font = GdiCreateFont();
    GdiGlyph g;
    g.hg = 1;
    g.ptl = POINTL{20, 20};
    g.ptlOrigin = POINTL{0, -8};
    g.sizl = SIZEL{8, 8};
    g.bits.assign(8, 0xFF);  // a solid 8 x 8 block
    STROBJ* str = GdiCreateString(font, {g});
    ASSERT_NE(str, nullptr);
    BRUSHOBJ* white = GdiCreateSolidBrush(RGB(255, 255, 255), rig.dev);
    ASSERT_TRUE(DrvTextOut(rig.dev, str, font, nullptr, nullptr, nullptr, white, nullptr, nullptr, R2_COPYPEN));
    const RECTL glyph{20, 12, 28, 20};
    EXPECT_EQ(CountBlack(rig.main, glyph), 0);
    EXPECT_EQ(CountBlack(rig.twin, glyph), 0);
    // The lines above the glyph must remain black, which shows that only the glyph was erased and
    // not a larger area.
    EXPECT_EQ(CountBlack(rig.main, RECTL{0, 0, 96, 12}), 96 * 12);

    // Black text lands on the main plane only.
    rig.Fill(rig.main, 0xFF);
    rig.Fill(rig.twin, 0xFF);
    BRUSHOBJ* black = GdiCreateSolidBrush(RGB(0, 0, 0), rig.dev);
    ASSERT_TRUE(DrvTextOut(rig.dev, str, font, nullptr, nullptr, nullptr, black, nullptr, nullptr, R2_COPYPEN));
    // 8 * 8 = 64: the solid block has to arrive complete, with no dithering.
    EXPECT_EQ(CountBlack(rig.main, glyph), 64);
    EXPECT_EQ(CountBlack(rig.twin, rig.Bounds()), 0);
    GdiDeleteBrush(black);
    GdiDeleteBrush(white);
    GdiDeleteString(str);
    GdiDeleteFont(font);
}

// --- surfaces without a PDEV, test-host mode --------------------------------------------------------

TEST(DrvHooksEntry, NoPdevRefusesAndTestHostDrawsNothing) {
    Rig rig(RigOptions{});
    // A copy of the surface record without its PDEV pointer; the rig's own surface stays usable
    // for the calls further down.
    SURFOBJ bare = *rig.dev;
    bare.dhpdev = nullptr;
    BRUSHOBJ* black = GdiCreateSolidBrush(RGB(0, 0, 0), rig.dev);
    RECTL r{0, 0, 10, 10};
    EXPECT_FALSE(DrvBitBlt(&bare, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, black, nullptr, 0xF0F0));
    EXPECT_FALSE(DrvPaint(&bare, nullptr, black, nullptr, R2_COPYPEN));
    EXPECT_FALSE(DrvLineTo(&bare, nullptr, black, 0, 0, 5, 5, nullptr, R2_COPYPEN));
    EXPECT_FALSE(DrvCopyBits(&bare, rig.main.so, nullptr, nullptr, &r, nullptr));
    EXPECT_FALSE(DrvFillPath(&bare, nullptr, nullptr, black, nullptr, R2_COPYPEN, FP_ALTERNATEMODE));
    // A record whose guard is gone is no PDEV either.
    rig.pdev->BeginID = 0;
    EXPECT_FALSE(DrvPaint(rig.dev, nullptr, black, nullptr, R2_COPYPEN));
    // Put back at once, since the remaining calls and the test-host part need a PDEV that the
    // hooks accept.
    rig.pdev->BeginID = PDEV_BEGIN_ID;

    EXPECT_EQ(DrvDitherColor(reinterpret_cast<DHPDEV>(rig.pdev), DM_DEFAULT, RGB(1, 2, 3), nullptr),
              static_cast<ULONG>(DCR_HALFTONE));
    EXPECT_EQ(DrvGetGlyphMode(reinterpret_cast<DHPDEV>(rig.pdev), nullptr), static_cast<ULONG>(FO_GLYPHBITS));

    // g_IsDTM is global to the program and has to be restored for later tests. The checks made
    // while it is set are EXPECTs, which do not return early, so the restoring line is always
    // reached.
    const DWORD saved = g_IsDTM;
    g_IsDTM = 1;
    PATHOBJ* path = GdiCreateRectPath(RECTL{1, 1, 30, 30});
    EXPECT_TRUE(DrvBitBlt(rig.dev, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, black, nullptr, 0xF0F0));
    EXPECT_TRUE(DrvFillPath(rig.dev, path, nullptr, black, nullptr, R2_COPYPEN, FP_ALTERNATEMODE));
    // The calls above returned TRUE and yet left no ink. The same path draws later with the flag
    // restored, so the blank band comes from the mode and not from an empty path.
    EXPECT_EQ(CountBlack(rig.main, rig.Bounds()), 0);
    g_IsDTM = saved;
    // Outside test-host mode the same calls draw.
    EXPECT_TRUE(DrvFillPath(rig.dev, path, nullptr, black, nullptr, R2_COPYPEN, FP_ALTERNATEMODE));
    EXPECT_GT(CountBlack(rig.main, rig.Bounds()), 0);
    GdiDeletePath(path);
    GdiDeleteBrush(black);
}

// --- style state across the planes ----------------------------------------------------------------

TEST(DrvHooksStroke, WhiteDashedLineHasTheSameDashesOnBothPlanes) {
    // A dashed line that continues the style of the previous call (no style
    // reset) from one style unit in. Its 60 pixels are no whole number of
    // 3 + 4 cycles, so a plane started where another stroke ended would show
    // other dashes.
    GdiPathBuilder b;
    // A single open horizontal line of 60 pixels. It encloses no area, so in the stroke-and-fill
    // case the white fill has nothing to cover and only the dashes should appear.
    b.MoveTo(4, 10, false);
    b.LineTo(64, 10);
    PATHOBJ* path = GdiCreatePath(b);
    ASSERT_NE(path, nullptr);
    // Not zero, so a hook that restarted the style from the beginning, instead of from the
    // caller's state, would have a different starting point.
    const LONG initial = 1 << 16;
    using Stroke = std::function<BOOL(Rig&, BRUSHOBJ*, LINEATTRS*)>;
    struct Case {
        const char* hook;
        Stroke stroke;
    };
    const Case cases[] = {
        {"DrvStrokePath",
         [&](Rig& r, BRUSHOBJ* white, LINEATTRS* la) {
             return DrvStrokePath(r.dev, path, nullptr, nullptr, white, nullptr, la, R2_COPYPEN);
         }},
        {"DrvStrokeAndFillPath",
         [&](Rig& r, BRUSHOBJ* white, LINEATTRS* la) {
             return DrvStrokeAndFillPath(r.dev, path, nullptr, nullptr, white, la, white, nullptr, R2_COPYPEN,
                                         FP_ALTERNATEMODE);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hook);
        // The same line on one plane only: what each plane must look like.
        Rig single(RigOptions{});
        single.Fill(single.main, 0x00);
        BRUSHOBJ* whiteSingle = GdiCreateSolidBrush(RGB(255, 255, 255), single.dev);
        GdiLineAttrs once = GdiCosmeticLineAttrs({3, 4});
        once.la.elStyleState.l = initial;
        ASSERT_TRUE(c.stroke(single, whiteSingle, once.Get()));
        const int erased = 60 - CountBlack(single.main, RECTL{4, 10, 64, 11});
        EXPECT_GT(erased, 0);
        EXPECT_LT(erased, 60);  // dashed, not solid
        // The stroke must have advanced the state. Otherwise the comparison at the end could not
        // tell one stroke from two, or from none.
        EXPECT_NE(once.la.elStyleState.l, initial);

        RigOptions o;
        o.twin = true;
        Rig rig(o);
        rig.Fill(rig.main, 0x00);
        rig.Fill(rig.twin, 0x00);
        BRUSHOBJ* white = GdiCreateSolidBrush(RGB(255, 255, 255), rig.dev);
        GdiLineAttrs la = GdiCosmeticLineAttrs({3, 4});
        la.la.elStyleState.l = initial;
        ASSERT_TRUE(c.stroke(rig, white, la.Get()));
        // Compares complete planes pixel by pixel. Both started black, so the result is 0 only if
        // the dashes are at identical places and nothing else was touched.
        auto differing = [](const Plane& x, const Plane& y) {
            int n = 0;
            for (LONG py = 0; py < x.cy; ++py)
                for (LONG px = 0; px < x.cx; ++px) n += Px(x, px, py) != Px(y, px, py);
            return n;
        };
        EXPECT_EQ(differing(rig.main, single.main), 0);
        EXPECT_EQ(differing(rig.twin, single.main), 0);
        // The caller sees the state of one stroke.
        EXPECT_EQ(la.la.elStyleState.l, once.la.elStyleState.l);
        GdiDeleteBrush(white);
        GdiDeleteBrush(whiteSingle);
    }
    GdiDeletePath(path);
}

}  // namespace

// --- band lines drawn on ---------------------------------------------------------------------------

// Every line a hook changes on any plane must be marked as drawn, or the
// band store would take it for white. Each call is made on fresh white
// planes with the line map of a real surface.
struct DrawCase {
    // Shown by SCOPED_TRACE, so that a failure inside the common loop names the hook call it
    // belongs to.
    const char* name;
    bool twin, quality;
    std::function<bool(Rig&)> draw;
    LONG untouchedLine;  // a line the call's bounds leave out (-1: none known)
    BYTE fill = 0xFF;    // the planes before the call
};

// Compares one complete line, padding included, with the snapshot in `before`. The snapshot must
// come from the same plane, so that the stride fits. Planes the rig did not create count as
// unchanged, which also keeps their empty buffers from being indexed.
bool LineChanged(const Plane& p, const std::vector<BYTE>& before, LONG y) {
    if (!p.so) return false;
    const size_t at = static_cast<size_t>(y) * p.stride;
    return !std::equal(p.bits.begin() + at, p.bits.begin() + at + p.stride, before.begin() + at);
}

TEST(DrvHooksDrawnLines, EveryLineAHookChangesIsMarked) {
    auto black = [](Rig& r) { return GdiCreateSolidBrush(RGB(0, 0, 0), r.dev); };
    auto glyphText = [](Rig& r, RECTL* opaque, COLORREF colour) {
        FONTOBJ* font = GdiCreateFont();
        GdiGlyph g;
        g.hg = 1;
        g.ptl = POINTL{20, 20};
        g.ptlOrigin = POINTL{0, -8};
        g.sizl = SIZEL{8, 8};
        g.bits.assign(8, 0xFF);
        STROBJ* str = GdiCreateString(font, {g});
        BRUSHOBJ* fore = GdiCreateSolidBrush(colour, r.dev);
        BRUSHOBJ* back = GdiCreateSolidBrush(RGB(90, 90, 90), r.dev);
        const BOOL ok = DrvTextOut(r.dev, str, font, nullptr, nullptr, opaque, fore, opaque ? back : nullptr, nullptr,
                                   R2_COPYPEN);
        GdiDeleteBrush(back);
        GdiDeleteBrush(fore);
        GdiDeleteString(str);
        GdiDeleteFont(font);
        return ok != FALSE;
    };
    // `trg` is taken by value: the hook wants a pointer to a rectangle, and each case keeps its
    // own. The 40 x 30 source is created for the call and freed on return.
    auto sourceBlt = [](Rig& r, RECTL trg, ROP4 rop, CLIPOBJ* clip) {
        auto src = ColourSource(40, 30);
        XLATEOBJ* xlo = GdiCreateXlateForSurfaces(src->so, r.dev);
        POINTL sp{0, 0};
        const BOOL ok = DrvBitBlt(r.dev, src->so, nullptr, clip, xlo, &trg, &sp, nullptr, nullptr, nullptr, rop);
        GdiDeleteXlate(xlo);
        return ok != FALSE;
    };
    // A 40 x 30 colour source stretched onto trg (HALFTONE).
    auto stretchBlt = [](Rig& r, RECTL trg) {
        // The target may be given upside down, as in the mirrored case with top 62 and bottom 30.
        // The drawn lines are then 30 to 61, so marking must put the edges in order before it
        // walks them.
        auto src = ColourSource(40, 30);
        XLATEOBJ* xlo = GdiCreateXlateForSurfaces(src->so, r.dev);
        RECTL s{0, 0, 40, 30};
        const BOOL ok =
            DrvStretchBlt(r.dev, src->so, nullptr, nullptr, xlo, nullptr, nullptr, &trg, &s, nullptr, HALFTONE);
        GdiDeleteXlate(xlo);
        return ok != FALSE;
    };
    const std::vector<DrawCase> cases = {
        {"solid bitblt", false, false,
         [&](Rig& r) {
             BRUSHOBJ* b = black(r);
             RECTL t{10, 20, 50, 30};
             const BOOL ok = DrvBitBlt(r.dev, nullptr, nullptr, nullptr, nullptr, &t, nullptr, nullptr, b, nullptr, 0xF0F0);
             GdiDeleteBrush(b);
             return ok != FALSE;
         },
         5},
        {"pattern filled directly, clipped", false, false,
         [&](Rig& r) {
             auto brush = PatternBrush(r, kPattern);
             CLIPOBJ* clip = GdiCreateRectClip(RECTL{0, 0, 96, 42});
             RECTL t{5, 36, 90, 50};
             const BOOL ok = DrvBitBlt(r.dev, nullptr, nullptr, clip, nullptr, &t, nullptr, nullptr, brush->pbo,
                                       nullptr, 0xF0F0);
             GdiDeleteClip(clip);
             return ok != FALSE;
         },
         45},
        {"colour source copied", false, false, [&](Rig& r) { return sourceBlt(r, RECTL{0, 30, 40, 60}, 0xCCCC, nullptr); },
         10},
        {"colour source with a rop", false, false,
         [&](Rig& r) {
             CLIPOBJ* clip = GdiCreateTrivialClip(r.Bounds());
             const bool ok = sourceBlt(r, RECTL{13, 9, 53, 39}, 0x3333, clip);  // NOT source
             GdiDeleteClip(clip);
             return ok;
         },
         50},
        {"copybits of a colour source", false, false,
         [&](Rig& r) {
             auto src = ColourSource(40, 30);
             XLATEOBJ* xlo = GdiCreateXlateForSurfaces(src->so, r.dev);
             RECTL d{30, 5, 60, 15};
             POINTL sp{0, 0};
             const BOOL ok = DrvCopyBits(r.dev, src->so, nullptr, xlo, &d, &sp);
             GdiDeleteXlate(xlo);
             return ok != FALSE;
         },
         40},
        {"mirrored stretch", false, false, [&](Rig& r) { return stretchBlt(r, RECTL{60, 62, 90, 30}); }, 20},
        {"text", false, false, [&](Rig& r) { return glyphText(r, nullptr, RGB(0, 0, 0)); }, 30},
        {"text with an opaque box", false, false,
         [&](Rig& r) {
             RECTL box{40, 44, 70, 48};
             return glyphText(r, &box, RGB(0, 0, 0));
         },
         55},
        {"stroke on the clip's edges", false, false,
         [&](Rig& r) {
             BRUSHOBJ* b = black(r);
             GdiLineAttrs la = GdiCosmeticLineAttrs();
             PATHOBJ* path = GdiCreateRectPath(RECTL{10, 10, 30, 20});
             CLIPOBJ* clip = GdiCreateRectClip(RECTL{10, 10, 30, 20});
             const BOOL ok = DrvStrokePath(r.dev, path, clip, nullptr, b, nullptr, la.Get(), R2_COPYPEN);
             GdiDeleteClip(clip);
             GdiDeletePath(path);
             GdiDeleteBrush(b);
             return ok != FALSE;
         },
         30},
        {"fill in a complex clip", false, false,
         [&](Rig& r) {
             BRUSHOBJ* b = black(r);
             const POINTL pts[] = {{0, 0}, {95, 10}, {40, 63}};
             PATHOBJ* path = GdiCreatePolygonPath(pts, 3, TRUE);
             const RECTL region[] = {{0, 4, 50, 12}, {20, 30, 96, 40}};
             CLIPOBJ* clip = GdiCreateRegionClip(region, 2);
             const BOOL ok = DrvFillPath(r.dev, path, clip, b, nullptr, R2_COPYPEN, FP_ALTERNATEMODE);
             GdiDeleteClip(clip);
             GdiDeletePath(path);
             GdiDeleteBrush(b);
             return ok != FALSE;
         },
         50},
        {"stroke and fill", false, false,
         [&](Rig& r) {
             BRUSHOBJ* b = black(r);
             BRUSHOBJ* grey = GdiCreateHalftoneBrush(RGB(120, 120, 120), r.dev);
             GdiLineAttrs la = GdiCosmeticLineAttrs();
             PATHOBJ* path = GdiCreateRectPath(RECTL{5, 5, 60, 40});
             const BOOL ok = DrvStrokeAndFillPath(r.dev, path, nullptr, nullptr, b, la.Get(), grey, nullptr, R2_COPYPEN,
                                                  FP_ALTERNATEMODE);
             GdiDeletePath(path);
             GdiDeleteBrush(grey);
             GdiDeleteBrush(b);
             return ok != FALSE;
         },
         -1},
        {"line", false, false,
         [&](Rig& r) {
             BRUSHOBJ* b = black(r);
             CLIPOBJ* clip = GdiCreateRectClip(RECTL{0, 0, 96, 50});
             const BOOL ok = DrvLineTo(r.dev, clip, b, 2, 3, 50, 60, nullptr, R2_COPYPEN);
             GdiDeleteClip(clip);
             GdiDeleteBrush(b);
             return ok != FALSE;
         },
         55},
        {"paint", false, false,
         [&](Rig& r) {
             BRUSHOBJ* b = black(r);
             CLIPOBJ* clip = GdiCreateRectClip(RECTL{5, 5, 20, 60});
             const BOOL ok = DrvPaint(r.dev, clip, b, nullptr, R2_COPYPEN);
             GdiDeleteClip(clip);
             GdiDeleteBrush(b);
             return ok != FALSE;
         },
         62},
        {"red object on the second plane", true, false,
         [&](Rig& r) {
             BRUSHOBJ* red = GdiCreateSolidBrush(RGB(230, 20, 20), r.dev);
             RECTL t{10, 40, 50, 44};
             const BOOL ok =
                 DrvBitBlt(r.dev, nullptr, nullptr, nullptr, nullptr, &t, nullptr, nullptr, red, nullptr, 0xF0F0);
             GdiDeleteBrush(red);
             return ok != FALSE;
         },
         20},
        {"white text on both planes", true, false,
         [&](Rig& r) { return glyphText(r, nullptr, RGB(255, 255, 255)); }, 30, 0x00},
        {"24-bit drawing surface: stretch", true, true, [&](Rig& r) { return stretchBlt(r, RECTL{10, 33, 90, 47}); },
         20},
        {"24-bit drawing surface: red text", true, true, [&](Rig& r) { return glyphText(r, nullptr, RGB(220, 0, 0)); },
         40},
        {"24-bit drawing surface: line", true, true,
         [&](Rig& r) {
             BRUSHOBJ* b = black(r);
             const BOOL ok = DrvLineTo(r.dev, nullptr, b, 0, 63, 95, 0, nullptr, R2_COPYPEN);
             GdiDeleteBrush(b);
             return ok != FALSE;
         },
         -1},
    };
    for (const DrawCase& c : cases) {
        SCOPED_TRACE(c.name);
        RigOptions o;
        o.twin = c.twin;
        o.quality = c.quality;
        Rig rig(o);
        rig.Fill(rig.main, c.fill);
        if (c.twin) rig.Fill(rig.twin, c.fill);
        // Snapshots are taken after the fills, so that the starting colour does not count as a
        // change. Planes that do not exist give empty vectors, which LineChanged never reads.
        const std::vector<BYTE> main = rig.main.bits, twin = rig.twin.bits, blt = rig.blt.bits;
        ASSERT_TRUE(Band_AllocDrawnRows(rig.pdev));
        ASSERT_TRUE(c.draw(rig));
        // Has to come before the map is read: this is the step that notices engine drawing the
        // hooks did not account for and then marks the whole band. If a hook forgot to report its
        // drawing, the next expectation would fail.
        Band_CheckEngineDraws(rig.pdev);
        EXPECT_FALSE(Band_AllRowsDrawn(rig.pdev)) << "the hooks account for their own drawing";
        int changed = 0;
        for (LONG y = 0; y < o.cy; ++y) {
            // Drawing may land on any of the three planes, but there is one mark per line, so a
            // change on one of them is enough to require it. The reverse is not demanded: a marked
            // line without a change is allowed.
            const bool ink =
                LineChanged(rig.main, main, y) || LineChanged(rig.twin, twin, y) || LineChanged(rig.blt, blt, y);
            changed += ink;
            if (ink) {
                EXPECT_TRUE(Band_RowDrawn(rig.pdev, static_cast<DWORD>(y))) << "line " << y;
            }
        }
        EXPECT_GT(changed, 0) << "the call drew nothing";
        // The other side of the check: without it, marking too many lines would pass unnoticed.
        // Cases with -1 name no line that is certain to stay clear.
        if (c.untouchedLine >= 0) {
            EXPECT_FALSE(Band_RowDrawn(rig.pdev, static_cast<DWORD>(c.untouchedLine)));
        }
        // Released while the PDEV still exists; the rig, and the record with it, goes away at the
        // end of this loop pass.
        Band_FreeDrawnRows(rig.pdev);
    }
}

TEST(DrvHooksDrawnLines, DrawingOutsideTheHooksMarksTheWholeBand) {
    Rig rig(RigOptions{});
    ASSERT_TRUE(Band_AllocDrawnRows(rig.pdev));
    BRUSHOBJ* b = GdiCreateSolidBrush(RGB(0, 0, 0), rig.dev);
    RECTL t{0, 60, 8, 61};
    // Through a hook: one line.
    ASSERT_TRUE(DrvBitBlt(rig.dev, nullptr, nullptr, nullptr, nullptr, &t, nullptr, nullptr, b, nullptr, 0xF0F0));
    Band_CheckEngineDraws(rig.pdev);
    EXPECT_FALSE(Band_AllRowsDrawn(rig.pdev));
    EXPECT_TRUE(Band_RowDrawn(rig.pdev, 60));
    EXPECT_FALSE(Band_RowDrawn(rig.pdev, 59));
    // Straight to the engine: the driver can't place it, so every line counts.
    t = RECTL{0, 2, 8, 3};
    ASSERT_TRUE(EngBitBlt(rig.main.so, nullptr, nullptr, nullptr, nullptr, &t, nullptr, nullptr, b, nullptr, 0xF0F0));
    EXPECT_TRUE(Band_RowDrawn(rig.pdev, 2) || !Band_AllRowsDrawn(rig.pdev));  // not seen yet ...
    Band_CheckEngineDraws(rig.pdev);
    EXPECT_TRUE(Band_AllRowsDrawn(rig.pdev));  // ... seen at the next check
    EXPECT_TRUE(Band_RowDrawn(rig.pdev, 2));
    // A fresh band forgets it.
    Band_ResetDrawnRows(rig.pdev);
    EXPECT_FALSE(Band_AllRowsDrawn(rig.pdev));
    EXPECT_FALSE(Band_RowDrawn(rig.pdev, 60));
    // And with the tracking off every line counts as drawn.
    const BOOL was = Band_SetRowTracking(FALSE);
    EXPECT_TRUE(was);
    EXPECT_TRUE(Band_RowDrawn(rig.pdev, 60));
    // The switch takes no PDEV, so its setting is not tied to this rig. It is put back to the
    // earlier value so that later tests find tracking as it was.
    Band_SetRowTracking(was);
    GdiDeleteBrush(b);
    Band_FreeDrawnRows(rig.pdev);
}
