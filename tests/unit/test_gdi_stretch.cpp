// Resampling and blending: EngStretchBlt enlarging and shrinking exactly,
// the three stretch modes, halftoning onto 1-bit (grey level, black and
// white kept, the halftone origin, the device's own threshold cell),
// EngPlgBlt, EngAlphaBlend values, EngGradientFill endpoints and dithering,
// EngTransparentBlt keying; EngStretchBlt's row-at-a-time shortcuts against
// its pixel-by-pixel path on random images, rectangles, clips and formats.
#include "win32/winddi.h"
#include "zplat/gdi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Formats other than the three named count as 32 bits, so a format outside 1, 8, 24 and 32 bpp
// would be read with the wrong pixel size by Get and Set.
int Bpp(ULONG f) { return f == BMF_1BPP ? 1 : f == BMF_8BPP ? 8 : f == BMF_24BPP ? 24 : 32; }

// Owns one engine bitmap together with its lock. Copying is deleted because two owners would
// unlock and delete the same surface twice.
struct Bmp {
    HSURF h = nullptr;
    SURFOBJ* so = nullptr;
    int bpp = 0;
    // No stride is given, so the code has to read it back from lDelta. Passing 0 for fl gives a
    // bottom-up bitmap, whose lDelta is negative.
    Bmp(LONG cx, LONG cy, ULONG fmt, FLONG fl = BMF_TOPDOWN) : bpp(Bpp(fmt)) {
        h = reinterpret_cast<HSURF>(EngCreateBitmap(SIZEL{cx, cy}, 0, fmt, fl, nullptr));
        so = EngLockSurface(h);
    }
    ~Bmp() {
        // The lock goes before the surface it refers to is deleted.
        EngUnlockSurface(so);
        EngDeleteSurface(h);
    }
    Bmp(const Bmp&) = delete;
    Bmp& operator=(const Bmp&) = delete;
    LONG cx() const { return so->sizlBitmap.cx; }
    LONG cy() const { return so->sizlBitmap.cy; }
    // pvScan0 is the top row in either orientation, so y counts downwards for both. The offset is
    // computed as a signed ptrdiff_t because lDelta is negative for bottom-up bitmaps.
    BYTE* Row(LONG y) const { return static_cast<BYTE*>(so->pvScan0) + static_cast<ptrdiff_t>(y) * so->lDelta; }
    ULONG Get(LONG x, LONG y) const {
        const BYTE* r = Row(y);
        switch (bpp) {
        // The leftmost pixel is the highest bit: x = 10 reads byte 1 and shifts it right by 5.
        case 1: return (r[x / 8] >> (7 - x % 8)) & 1;
        case 8: return r[x];
        case 24: return r[3 * x] | (r[3 * x + 1] << 8) | (r[3 * x + 2] << 16);
        // Bytes are joined lowest first, so default 24 and 32 bpp pixels read as 0xRRGGBB with
        // alpha on top. The fourth byte is widened to ULONG first, as shifting an int by 24 could
        // reach its sign bit.
        default: return r[4 * x] | (r[4 * x + 1] << 8) | (r[4 * x + 2] << 16) | (static_cast<ULONG>(r[4 * x + 3]) << 24);
        }
    }
    void Set(LONG x, LONG y, ULONG v) {
        BYTE* r = Row(y);
        switch (bpp) {
        // Clears the pixel's bit before setting it. Only the lowest bit of v counts, so 0xFFFFFF
        // works as white here as well as at 24 bpp.
        case 1: r[x / 8] = static_cast<BYTE>((r[x / 8] & ~(0x80 >> (x % 8))) | ((v & 1) << (7 - x % 8))); break;
        case 8: r[x] = static_cast<BYTE>(v); break;
        case 24: for (int i = 0; i < 3; ++i) r[3 * x + i] = static_cast<BYTE>(v >> (8 * i)); break;
        default: for (int i = 0; i < 4; ++i) r[4 * x + i] = static_cast<BYTE>(v >> (8 * i)); break;
        }
    }
    // Goes pixel by pixel, so the padding at the end of each row keeps its bytes.
    void Fill(ULONG v) {
        for (LONG y = 0; y < cy(); ++y)
            for (LONG x = 0; x < cx(); ++x) Set(x, y, v);
    }
    // Adds up raw pixel values, so the result is a share only on 1-bit bitmaps, where white is 1.
    double WhiteShare() const {
        double w = 0;
        for (LONG y = 0; y < cy(); ++y)
            for (LONG x = 0; x < cx(); ++x) w += Get(x, y);
        return w / (static_cast<double>(cx()) * cy());
    }
};

// Calls EngStretchBlt without clip, colour translation or colour adjustment. The rectangles are
// taken by value, so the engine gets pointers to copies and the caller's stay unchanged. The mask
// origin is passed only along with a mask.
BOOL Stretch(Bmp& dst, Bmp& src, RECTL d, RECTL s, ULONG mode, POINTL* ht = nullptr, Bmp* mask = nullptr) {
    POINTL mp{0, 0};
    return EngStretchBlt(dst.so, src.so, mask ? mask->so : nullptr, nullptr, nullptr, nullptr, ht, &d, &s,
                         mask ? &mp : nullptr, mode);
}

TEST(GdiStretch, IntegerEnlargementRepeatsEveryPixel) {
    for (ULONG fmt : {static_cast<ULONG>(BMF_1BPP), static_cast<ULONG>(BMF_24BPP)}) {
        // Enlarging merges no pixels, so the modes must agree. Halftoning has nothing to dither
        // either, since the source holds only black and white.
        for (ULONG mode : {static_cast<ULONG>(COLORONCOLOR), static_cast<ULONG>(BLACKONWHITE), static_cast<ULONG>(HALFTONE)}) {
            Bmp src(7, 5, fmt), dst(40, 30, fmt);
            for (LONG y = 0; y < 5; ++y)
                for (LONG x = 0; x < 7; ++x) src.Set(x, y, ((x * 3 + y) % 4 == 0) ? 0xFFFFFF : 0);
            dst.Fill(0);
            // A factor of exactly 3 both ways, 7 x 5 to 21 x 15, placed at (2, 1) so that a margin
            // shows any write outside the rectangle.
            ASSERT_TRUE(Stretch(dst, src, RECTL{2, 1, 2 + 21, 1 + 15}, RECTL{0, 0, 7, 5}, mode));
            for (LONG y = 0; y < 30; ++y)
                for (LONG x = 0; x < 40; ++x) {
                    ULONG want = 0;
                    // Column 8 comes from source column (8 - 2) / 3 = 2. Pixels outside the
                    // rectangle must still hold the 0 from Fill.
                    if (x >= 2 && x < 23 && y >= 1 && y < 16) want = src.Get((x - 2) / 3, (y - 1) / 3);
                    ASSERT_EQ(dst.Get(x, y), want) << "fmt " << fmt << " mode " << mode << " at " << x << "," << y;
                }
        }
    }
}

TEST(GdiStretch, ShrinkingByMode) {
    // 2 x 2 blocks of one colour, except block (1, 1): three black pixels, one white.
    Bmp src(8, 4, BMF_1BPP);
    // Block (bx, by) gets (bx + by) % 2, so block (1, 0) is white and block (1, 1) starts out
    // black.
    for (LONG y = 0; y < 4; ++y)
        for (LONG x = 0; x < 8; ++x) src.Set(x, y, (x / 2 + y / 2) % 2);
    src.Set(3, 3, 1);
    src.Set(3, 2, 0);  // block (1, 1): three white, one black
    Bmp dst(4, 2, BMF_1BPP);
    // Each destination pixel stands for one 2 x 2 block, so the mode alone decides the mixed block
    // (1, 1).
    ASSERT_TRUE(Stretch(dst, src, RECTL{0, 0, 4, 2}, RECTL{0, 0, 8, 4}, BLACKONWHITE));
    EXPECT_EQ(dst.Get(1, 1), 0u);  // any black in the block wins
    EXPECT_EQ(dst.Get(1, 0), 1u);
    EXPECT_EQ(dst.Get(0, 0), 0u);
    // Here white wins instead: the single white pixel at (3, 3) turns destination pixel (1, 1)
    // white, while the all-black block (0, 0) stays black.
    ASSERT_TRUE(Stretch(dst, src, RECTL{0, 0, 4, 2}, RECTL{0, 0, 8, 4}, WHITEONBLACK));
    EXPECT_EQ(dst.Get(1, 1), 1u);
    EXPECT_EQ(dst.Get(0, 0), 0u);
    EXPECT_EQ(dst.Get(0, 1), 1u);
    // Unmixed blocks shrink exactly in every mode.
    for (ULONG mode : {static_cast<ULONG>(COLORONCOLOR), static_cast<ULONG>(BLACKONWHITE), static_cast<ULONG>(HALFTONE)}) {
        // Pixel (1, 1) is not checked in this loop, because its block is mixed and its result
        // depends on the mode.
        ASSERT_TRUE(Stretch(dst, src, RECTL{0, 0, 4, 2}, RECTL{0, 0, 8, 4}, mode));
        for (LONG x : {0L, 2L, 3L}) EXPECT_EQ(dst.Get(x, 0), static_cast<ULONG>((x + 0) % 2)) << mode;
        EXPECT_EQ(dst.Get(0, 1), 1u);
    }
}

TEST(GdiStretch, MirroredRectangles) {
    Bmp src(4, 1, BMF_24BPP), dst(4, 1, BMF_24BPP);
    for (LONG x = 0; x < 4; ++x) src.Set(x, 0, 0x10 * (x + 1));
    // Left greater than right mirrors the picture: destination column 0 takes source column 3,
    // which holds 0x40.
    ASSERT_TRUE(Stretch(dst, src, RECTL{4, 0, 0, 1}, RECTL{0, 0, 4, 1}, COLORONCOLOR));
    for (LONG x = 0; x < 4; ++x) EXPECT_EQ(dst.Get(x, 0), 0x10u * (4 - x));
}

TEST(GdiStretch, MaskLeavesUnmaskedPixels) {
    Bmp src(16, 2, BMF_1BPP), dst(16, 2, BMF_1BPP), mask(16, 2, BMF_1BPP);
    src.Fill(0);
    dst.Fill(1);
    // Only row 0 of the mask is written. Row 1 relies on a new bitmap being zeroed, which masks
    // that whole row out.
    for (LONG x = 0; x < 16; ++x) mask.Set(x, 0, x % 2);
    for (ULONG mode : {static_cast<ULONG>(COLORONCOLOR), static_cast<ULONG>(HALFTONE)}) {
        // Refilled for each mode, or the second blit would find the black pixels left by the first
        // and could pass without drawing.
        dst.Fill(1);
        ASSERT_TRUE(Stretch(dst, src, RECTL{0, 0, 16, 2}, RECTL{0, 0, 16, 2}, mode, nullptr, &mask));
        for (LONG x = 0; x < 16; ++x) {
            // A mask bit of 1 lets the black source through; a 0 keeps the white destination.
            EXPECT_EQ(dst.Get(x, 0), x % 2 ? 0u : 1u) << x;
            EXPECT_EQ(dst.Get(x, 1), 1u);
        }
    }
}

TEST(GdiHalftone, GreyLevelsOntoMono) {
    struct Case {
        ULONG colour;
        double share;
    };
    // The share follows level / 255: 0x40 gives 64 / 255 = 0.251 and 0xC0 gives 0.753, both well
    // within the tolerance.
    const Case cases[] = {{0x000000, 0.0}, {0xFFFFFF, 1.0}, {0x808080, 0.5}, {0x404040, 0.25}, {0xC0C0C0, 0.75}};
    for (const Case& c : cases) {
        Bmp src(16, 16, BMF_24BPP), dst(64, 64, BMF_1BPP);
        src.Fill(c.colour);
        // The 64 x 64 result has 4096 pixels, so a tolerance of 0.02 allows about 81 pixels either
        // way.
        ASSERT_TRUE(Stretch(dst, src, RECTL{0, 0, 64, 64}, RECTL{0, 0, 16, 16}, HALFTONE));
        if (c.share == 0.0 || c.share == 1.0)
            EXPECT_EQ(dst.WhiteShare(), c.share) << std::hex << c.colour;  // black and white stay exact
        else
            EXPECT_NEAR(dst.WhiteShare(), c.share, 0.02) << std::hex << c.colour;
    }
}

TEST(GdiHalftone, ShrinkingAveragesBeforeDithering) {
    // A one-pixel checkerboard shrunk to half is mid-grey, not one of its colours.
    Bmp src(128, 128, BMF_24BPP), dst(64, 64, BMF_1BPP);
    for (LONG y = 0; y < 128; ++y)
        for (LONG x = 0; x < 128; ++x) src.Set(x, y, (x + y) % 2 ? 0xFFFFFF : 0);
    // Each destination pixel covers two black and two white source pixels, averaging 127.5, which
    // dithers to about half white.
    ASSERT_TRUE(Stretch(dst, src, RECTL{0, 0, 64, 64}, RECTL{0, 0, 128, 128}, HALFTONE));
    EXPECT_NEAR(dst.WhiteShare(), 0.5, 0.02);
    ASSERT_TRUE(Stretch(dst, src, RECTL{0, 0, 64, 64}, RECTL{0, 0, 128, 128}, COLORONCOLOR));
    // This mode drops rows and columns instead of averaging. At a step of 2 both ways, x + y keeps
    // the same parity, so the kept pixels share one colour. Either colour is accepted, as it
    // depends on which pixels are kept.
    const double s = dst.WhiteShare();
    EXPECT_TRUE(s == 0.0 || s == 1.0);
}

TEST(GdiHalftone, OriginShiftsThePattern) {
    Bmp src(4, 4, BMF_24BPP), a(48, 48, BMF_1BPP), b(48, 48, BMF_1BPP);
    // A mid-grey is needed here: black or white would give a flat result with no pattern to shift.
    src.Fill(0x707070);
    POINTL o0{0, 0}, o1{5, -3};
    ASSERT_TRUE(Stretch(a, src, RECTL{0, 0, 48, 48}, RECTL{0, 0, 4, 4}, HALFTONE, &o0));
    ASSERT_TRUE(Stretch(b, src, RECTL{0, 0, 48, 48}, RECTL{0, 0, 4, 4}, HALFTONE, &o1));
    bool differs = false;
    for (LONG y = 0; y < 48; ++y)
        for (LONG x = 0; x < 48; ++x) {
            // Moving the origin by (5, -3) moves the pattern with it, so b at (x, y) must equal a
            // at (x - 5, y + 3). Pixels whose partner falls outside a are skipped.
            const LONG sx = x - 5, sy = y + 3;
            if (sx >= 0 && sy < 48) {
                ASSERT_EQ(b.Get(x, y), a.Get(sx, sy)) << x << "," << y;
            }
            differs |= a.Get(x, y) != b.Get(x, y);
        }
    // A flat result would pass the shift check above, so the two pictures must also differ
    // somewhere.
    EXPECT_TRUE(differs);
}

TEST(GdiHalftone, DeviceThresholdCell) {
    HDEV hdev = zplat::GdiCreateDevice();
    const BYTE cell[4] = {64, 128, 192, 0};  // 0 counts as 1
    ASSERT_TRUE(zplat::GdiSetDeviceHalftone(hdev, cell, 2, 2));
    Bmp src(1, 1, BMF_24BPP), dst(4, 4, BMF_1BPP);
    // The destination has to belong to the device for the halftoning to pick up that device's
    // cell.
    ASSERT_TRUE(EngAssociateSurface(dst.h, hdev, 0));
    src.Fill(0x808080);
    ASSERT_TRUE(Stretch(dst, src, RECTL{0, 0, 4, 4}, RECTL{0, 0, 1, 1}, HALFTONE));
    // The cell is read row by row. Level 128 turns white where it reaches the threshold: 64, 128
    // and the 0 taken as 1 do, 192 does not. So only even columns on odd rows stay black.
    for (LONG y = 0; y < 4; ++y)
        for (LONG x = 0; x < 4; ++x) EXPECT_EQ(dst.Get(x, y), (y % 2 == 0 || x % 2 == 1) ? 1u : 0u) << x << "," << y;
    // Black must stay black even where the cell holds 0. Taken literally, that threshold would be
    // reached by level 0, hence its counting as 1.
    src.Fill(0);
    ASSERT_TRUE(Stretch(dst, src, RECTL{0, 0, 4, 4}, RECTL{0, 0, 1, 1}, HALFTONE));
    EXPECT_EQ(dst.WhiteShare(), 0.0);
    // The halftoned brush pattern uses the same cell.
    ULONG cx = 0, cy = 0;
    EXPECT_EQ(zplat::GdiGetHalftoneThresholds(hdev, &cx, &cy).size(), 4u);
    EXPECT_EQ(cx, 2u);
    zplat::GdiDeleteDevice(hdev);
}

TEST(GdiPlgBlt, IdentityAndQuarterTurn) {
    Bmp src(5, 3, BMF_24BPP);
    // Red encodes the column and green the row, so no two pixels match. Both start at 1, which
    // keeps them distinct from the zeroed background.
    for (LONG y = 0; y < 3; ++y)
        for (LONG x = 0; x < 5; ++x) src.Set(x, y, 0x010000 * (x + 1) + 0x000100 * (y + 1));
    RECTL sr{0, 0, 5, 3};
    {
        Bmp dst(10, 10, BMF_24BPP);
        // POINTFIX has four fraction bits, hence the factor 16. The points are where the source's
        // top-left, top-right and bottom-left corners land; the fourth corner follows from them.
        POINTFIX p[3] = {{2 * 16, 1 * 16}, {7 * 16, 1 * 16}, {2 * 16, 4 * 16}};
        ASSERT_TRUE(EngPlgBlt(dst.so, src.so, nullptr, nullptr, nullptr, nullptr, nullptr, p, &sr, nullptr, COLORONCOLOR));
        for (LONG y = 0; y < 10; ++y)
            for (LONG x = 0; x < 10; ++x) {
                const bool in = x >= 2 && x < 7 && y >= 1 && y < 4;
                ASSERT_EQ(dst.Get(x, y), in ? src.Get(x - 2, y - 1) : 0u) << x << "," << y;
            }
    }
    {
        // Source top-left to (3, 0), top-right to (3, 5), bottom-left to (0, 0):
        // source (sx, sy) lands on (2 - sy, sx).
        Bmp dst(6, 6, BMF_24BPP);
        // The centre of source pixel (0, 0) lies half a pixel in, so it lands at (2.5, 0.5),
        // inside pixel (2, 0).
        POINTFIX p[3] = {{3 * 16, 0}, {3 * 16, 5 * 16}, {0, 0}};
        ASSERT_TRUE(EngPlgBlt(dst.so, src.so, nullptr, nullptr, nullptr, nullptr, nullptr, p, &sr, nullptr, COLORONCOLOR));
        for (LONG sy = 0; sy < 3; ++sy)
            for (LONG sx = 0; sx < 5; ++sx) EXPECT_EQ(dst.Get(2 - sy, sx), src.Get(sx, sy)) << sx << "," << sy;
        // Column 3 and row 5 are just past the right and bottom edges, which are not painted.
        EXPECT_EQ(dst.Get(3, 0), 0u);
        EXPECT_EQ(dst.Get(0, 5), 0u);
    }
}

TEST(GdiAlphaBlend, ConstantAndPerPixelAlpha) {
    Bmp dst(4, 1, BMF_24BPP), src(4, 1, BMF_32BPP);
    dst.Fill(0x000000);
    src.Fill(0x00FFFFFF);
    RECTL d{0, 0, 4, 1}, s{0, 0, 4, 1};
    // The fields are operation, flags, constant alpha and alpha format. With format 0 the source's
    // alpha byte is ignored, so the zero alpha in src does no harm.
    BLENDOBJ half{{AC_SRC_OVER, 0, 128, 0}};
    ASSERT_TRUE(EngAlphaBlend(dst.so, src.so, nullptr, nullptr, &d, &s, &half));
    EXPECT_EQ(dst.Get(0, 0), 0x808080u);  // 255 * 128 / 255 over black
    // Per-pixel, premultiplied: half-transparent white over blue.
    dst.Fill(0x0000FF);
    // Premultiplied means the colour bytes already carry the alpha, so half-transparent white is
    // 0x80 in all four bytes.
    src.Set(0, 0, 0x80808080);
    src.Set(1, 0, 0xFFFFFFFF);
    src.Set(2, 0, 0x00000000);
    BLENDOBJ pp{{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA}};
    ASSERT_TRUE(EngAlphaBlend(dst.so, src.so, nullptr, nullptr, &d, &s, &pp));
    EXPECT_EQ(dst.Get(0, 0), 0x8080FFu);  // 128 + 0, 128 + 0, 128 + 255 * 127 / 255
    EXPECT_EQ(dst.Get(1, 0), 0xFFFFFFu);
    EXPECT_EQ(dst.Get(2, 0), 0x0000FFu);  // fully transparent keeps the destination
    // Both: the constant scales the pixel's alpha.
    dst.Fill(0x000000);
    src.Set(0, 0, 0xFFFFFFFF);
    // An opaque white pixel scaled by 64 contributes 255 * 64 / 255 = 64, or 0x40 per channel,
    // over black.
    BLENDOBJ both{{AC_SRC_OVER, 0, 64, AC_SRC_ALPHA}};
    ASSERT_TRUE(EngAlphaBlend(dst.so, src.so, nullptr, nullptr, &d, &s, &both));
    EXPECT_EQ(dst.Get(0, 0), 0x404040u);
    // Operation 1 is not AC_SRC_OVER, so the call must fail rather than blend.
    BLENDOBJ bad{{1, 0, 255, 0}};
    EXPECT_FALSE(EngAlphaBlend(dst.so, src.so, nullptr, nullptr, &d, &s, &bad));
}

TEST(GdiGradient, RectangleEndpointsAndMiddle) {
    Bmp dst(12, 12, BMF_24BPP);
    // Vertex colours are 16 bits per channel, so 0xFF00 stands for 0xFF at 8 bits. The second
    // vertex is exclusive: columns 1 to 10 are painted.
    TRIVERTEX v[2] = {{1, 1, 0xFF00, 0, 0, 0}, {11, 11, 0, 0, 0xFF00, 0}};
    GRADIENT_RECT r{0, 1};
    RECTL ext{0, 0, 12, 12};
    ASSERT_TRUE(EngGradientFill(dst.so, nullptr, nullptr, v, 2, &r, 1, &ext, nullptr, GRADIENT_FILL_RECT_H));
    EXPECT_EQ(dst.Get(1, 5), 0xFF0000u);   // red at the left edge (BGR index: red high)
    EXPECT_EQ(dst.Get(10, 5), 0x0000FFu);  // blue at the right edge
    const ULONG mid = dst.Get(5, 5);       // 4/9 of the way
    // Ten columns make nine steps, and column 5 is four steps in: red is 255 * 5 / 9 = 141.7 and
    // blue 113.3.
    EXPECT_NEAR(static_cast<double>(mid >> 16), 255 * 5.0 / 9, 1.5);
    EXPECT_NEAR(static_cast<double>(mid & 0xFF), 255 * 4.0 / 9, 1.5);
    EXPECT_EQ(dst.Get(0, 5), 0u);
    EXPECT_EQ(dst.Get(11, 5), 0u);
    EXPECT_EQ(dst.Get(5, 11), 0u);
    // Vertical, with the vertices given the other way round.
    TRIVERTEX w[2] = {{11, 11, 0, 0xFF00, 0, 0}, {1, 1, 0, 0, 0, 0}};
    // The lower vertex comes first, yet green must still be at the bottom. The rectangle
    // overwrites the red and blue of the earlier fill.
    ASSERT_TRUE(EngGradientFill(dst.so, nullptr, nullptr, w, 2, &r, 1, &ext, nullptr, GRADIENT_FILL_RECT_V));
    EXPECT_EQ(dst.Get(4, 1), 0x000000u);
    EXPECT_EQ(dst.Get(4, 10), 0x00FF00u);
    // Index 2 is one past the last of the two vertices, so the fill must be refused.
    GRADIENT_RECT badIndex{0, 2};
    EXPECT_FALSE(EngGradientFill(dst.so, nullptr, nullptr, v, 2, &badIndex, 1, &ext, nullptr, GRADIENT_FILL_RECT_H));
}

TEST(GdiGradient, TriangleVerticesAndInside) {
    Bmp dst(20, 20, BMF_24BPP);
    // The hypotenuse runs along x + y = 19. Point (5, 5) is inside, (16, 16) is far outside, and
    // all three vertex pixels are painted in their exact colours.
    TRIVERTEX v[3] = {{2, 2, 0xFF00, 0, 0, 0}, {17, 2, 0, 0xFF00, 0, 0}, {2, 17, 0, 0, 0xFF00, 0}};
    GRADIENT_TRIANGLE t{0, 1, 2};
    ASSERT_TRUE(EngGradientFill(dst.so, nullptr, nullptr, v, 3, &t, 1, nullptr, nullptr, GRADIENT_FILL_TRIANGLE));
    EXPECT_EQ(dst.Get(2, 2), 0xFF0000u);
    EXPECT_EQ(dst.Get(17, 2), 0x00FF00u);
    EXPECT_EQ(dst.Get(2, 17), 0x0000FFu);
    EXPECT_EQ(dst.Get(16, 16), 0u);  // beyond the hypotenuse
    EXPECT_NE(dst.Get(5, 5), 0u);
}

TEST(GdiGradient, DitheredOntoMono) {
    Bmp dst(256, 32, BMF_1BPP);
    TRIVERTEX v[2] = {{0, 0, 0, 0, 0, 0}, {256, 32, 0xFF00, 0xFF00, 0xFF00, 0}};
    GRADIENT_RECT r{0, 1};
    POINTL org{0, 0};
    ASSERT_TRUE(EngGradientFill(dst.so, nullptr, nullptr, v, 2, &r, 1, nullptr, &org, GRADIENT_FILL_RECT_H));
    // Share of white pixels in columns x0 up to but not including x1, over all 32 rows.
    auto share = [&](LONG x0, LONG x1) {
        double w = 0;
        for (LONG y = 0; y < 32; ++y)
            for (LONG x = x0; x < x1; ++x) w += dst.Get(x, y);
        return w / (32.0 * (x1 - x0));
    };
    // Column x has a grey level of about x, from 0 to 255, so the end columns are exactly black
    // and white. Columns 0 to 63 average 31.5 / 255 = 0.124.
    EXPECT_EQ(share(0, 1), 0.0);
    EXPECT_EQ(share(255, 256), 1.0);
    EXPECT_NEAR(share(0, 64), 0.125, 0.03);
    EXPECT_NEAR(share(96, 160), 0.5, 0.03);
    EXPECT_NEAR(share(192, 256), 0.875, 0.03);
}

TEST(GdiTransparentBlt, KeyColourIsSkipped) {
    Bmp src(4, 2, BMF_24BPP), dst(8, 4, BMF_24BPP);
    for (LONG y = 0; y < 2; ++y)
        for (LONG x = 0; x < 4; ++x) src.Set(x, y, (x + y) % 2 ? 0x00FF00 : 0x123456);
    dst.Fill(0xABCDEF);
    RECTL d{0, 0, 8, 4}, s{0, 0, 4, 2};
    // The key is compared with source pixels. Each source pixel covers a 2 x 2 block here, so a
    // keyed one leaves a whole block of the old colour.
    ASSERT_TRUE(EngTransparentBlt(dst.so, src.so, nullptr, nullptr, &d, &s, 0x00FF00, 0));
    for (LONG y = 0; y < 4; ++y)
        for (LONG x = 0; x < 8; ++x)
            EXPECT_EQ(dst.Get(x, y), ((x / 2 + y / 2) % 2) ? 0xABCDEFu : 0x123456u) << x << "," << y;
}

TEST(GdiTransparentBlt, IndexedSourceKeyedByIndex) {
    Bmp src(3, 1, BMF_8BPP), dst(3, 1, BMF_24BPP);
    // Index 0 and index 2 are both red. Keying on 2 must drop only the last pixel; a comparison by
    // colour would drop the first one as well.
    ULONG entries[3] = {0x0000FF, 0x00FF00, 0x0000FF};  // two indexes with the same colour
    HPALETTE pal = EngCreatePalette(PAL_INDEXED, 3, entries, 0, 0, 0);
    zplat::GdiSetSurfacePalette(src.h, pal);
    src.Set(0, 0, 0);
    src.Set(1, 0, 1);
    src.Set(2, 0, 2);
    dst.Fill(0);
    RECTL d{0, 0, 3, 1}, s{0, 0, 3, 1};
    ASSERT_TRUE(EngTransparentBlt(dst.so, src.so, nullptr, nullptr, &d, &s, 2, 0));
    EXPECT_EQ(dst.Get(0, 0), 0xFF0000u);  // red (PALETTEENTRY red low) as BGR
    EXPECT_EQ(dst.Get(1, 0), 0x00FF00u);
    EXPECT_EQ(dst.Get(2, 0), 0u);
    EngDeletePalette(pal);
}

// ---------------------------------------------------------------------------
// The row-at-a-time shortcuts against the pixel-by-pixel path

// All bytes of a surface's rows, padding included.
std::vector<BYTE> AllBytes(const Bmp& b) {
    // lDelta is negative for bottom-up bitmaps, but the number of bytes per row is its absolute
    // value.
    const LONG stride = b.so->lDelta < 0 ? -b.so->lDelta : b.so->lDelta;
    std::vector<BYTE> v;
    for (LONG y = 0; y < b.cy(); ++y) v.insert(v.end(), b.Row(y), b.Row(y) + stride);
    return v;
}
// The reverse of AllBytes, rows from the top down. The vector must hold at least cy * stride
// bytes, as one taken from a bitmap of the same size and format does.
void SetAllBytes(Bmp& b, const std::vector<BYTE>& v) {
    const LONG stride = b.so->lDelta < 0 ? -b.so->lDelta : b.so->lDelta;
    for (LONG y = 0; y < b.cy(); ++y) std::memcpy(b.Row(y), v.data() + static_cast<size_t>(y) * stride, stride);
}

// Turns the shortcuts off for one scope. The destructor also runs when a failing ASSERT leaves the
// test, so later tests get them back. It sets TRUE rather than the earlier state, so nested use
// would switch them on too soon.
struct ShortcutsOff {
    ShortcutsOff() { zplat::GdiSetStretchShortcuts(FALSE); }
    ~ShortcutsOff() { zplat::GdiSetStretchShortcuts(TRUE); }
};

TEST(GdiStretchShortcuts, SameBitsAsThePixelPath) {
    // The seed is fixed, so a failing case number comes up again on the next run. Adding or
    // removing a draw changes all the cases after it.
    std::mt19937 rng(20261218);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Both ends are included, so range(2, 4) gives 2, 3 or 4. hi must not be below lo: hi = lo - 1
    // would divide by zero.
    auto range = [&](LONG lo, LONG hi) { return lo + static_cast<LONG>(rng() % static_cast<unsigned>(hi - lo + 1)); };
    HDEV hdev = zplat::GdiCreateDevice();
    // A width of 5 does not divide 8, so the pattern meets the bytes of a 1-bit row at a different
    // phase for five bytes running.
    const BYTE oddCell[15] = {1, 200, 90, 17, 255, 128, 60, 240, 33, 180, 99, 2, 150, 75, 220};  // 5 x 3
    ULONG rgbColors[1] = {0};
    HPALETTE rgbPal = EngCreatePalette(PAL_RGB, 0, rgbColors, 0, 0, 0);
    HPALETTE bgrPal = EngCreatePalette(PAL_BGR, 0, rgbColors, 0, 0, 0);
    ASSERT_NE(rgbPal, nullptr);
    // Repeated entries in these three tables weight the draw: 24 bpp sources come up three times
    // in five, HALFTONE every second time.
    const ULONG srcFormats[] = {BMF_24BPP, BMF_24BPP, BMF_24BPP, BMF_32BPP, BMF_8BPP};
    const ULONG dstFormats[] = {BMF_24BPP, BMF_24BPP, BMF_1BPP, BMF_1BPP, BMF_32BPP, BMF_8BPP};
    const ULONG modes[] = {HALFTONE, HALFTONE, HALFTONE, COLORONCOLOR, BLACKONWHITE, WHITEONBLACK};
    for (int iter = 0; iter < 600; ++iter) {
        const ULONG sf = srcFormats[pick(5)], df = dstFormats[pick(6)];
        const ULONG mode = modes[pick(6)];
        const LONG sw = range(1, 70), sh = range(1, 40);
        Bmp src(sw, sh, sf, pick(4) == 0 ? 0 : BMF_TOPDOWN);
        {
            std::vector<BYTE> noise = AllBytes(src);
            // Mostly white with dark strokes, like text, or noise.
            const bool textLike = pick(2) == 0;
            for (BYTE& b : noise) b = textLike ? (pick(6) == 0 ? static_cast<BYTE>(pick(256)) : 255) : static_cast<BYTE>(rng());
            SetAllBytes(src, noise);
        }
        // Source rectangle: the whole bitmap, a part of it, now and then
        // running past it, now and then mirrored.
        RECTL s{0, 0, sw, sh};
        if (pick(2)) {
            s = RECTL{range(0, sw - 1), range(0, sh - 1), 0, 0};
            s.right = range(s.left + 1, sw);
            s.bottom = range(s.top + 1, sh);
        }
        // The test sets no expectation for columns outside the bitmap, only that both paths treat
        // them alike.
        if (pick(8) == 0) s.right += range(1, 5);
        if (pick(10) == 0) s.left -= range(1, 3);
        // Measured after the widening above, so that the 1:1 case stays 1:1.
        const LONG rw = s.right - s.left, rh = s.bottom - s.top;
        // Destination size: 1:1, an integer enlargement, any enlargement, shrinking.
        LONG dw = rw, dh = rh;
        switch (pick(4)) {
        case 1: dw = rw * range(2, 4), dh = rh * range(1, 3); break;
        case 2: dw = range(rw, rw * 3 + 2), dh = range(rh, rh * 3 + 2); break;
        case 3: dw = range(1, rw), dh = range(1, rh); break;
        default: break;
        }
        const LONG cx = range(1, 120), cy = range(1, 50);
        // b copies a's orientation instead of drawing its own, so the two targets differ only in
        // the path that fills them.
        Bmp a(cx, cy, df, pick(4) == 0 ? 0 : BMF_TOPDOWN), b(cx, cy, df, a.so->lDelta < 0 ? 0 : BMF_TOPDOWN);
        if (pick(3) == 0) {
            ASSERT_TRUE(zplat::GdiSetDeviceHalftone(hdev, oddCell, 5, 3));
        } else {
            // The device is shared by all rounds, so the odd cell from an earlier round has to be
            // cleared here.
            ASSERT_TRUE(zplat::GdiSetDeviceHalftone(hdev, nullptr, 0, 0));
        }
        ASSERT_TRUE(EngAssociateSurface(a.h, hdev, 0));
        ASSERT_TRUE(EngAssociateSurface(b.h, hdev, 0));
        // Red and blue in the other order on one side or both.
        if (sf != BMF_8BPP && pick(3) == 0) {
            ASSERT_TRUE(zplat::GdiSetSurfacePalette(src.h, rgbPal));
        }
        if ((df == BMF_24BPP || df == BMF_32BPP) && pick(3) == 0) {
            const HPALETTE p = pick(2) ? rgbPal : bgrPal;
            ASSERT_TRUE(zplat::GdiSetSurfacePalette(a.h, p));
            ASSERT_TRUE(zplat::GdiSetSurfacePalette(b.h, p));
        }
        // Both targets start with the same noise, so a pixel that only one path writes, or wrongly
        // leaves alone, shows up.
        std::vector<BYTE> before = AllBytes(a);
        for (BYTE& v : before) v = static_cast<BYTE>(rng());
        SetAllBytes(a, before);
        SetAllBytes(b, before);
        // The destination may start up to 10 pixels outside the surface and run past its far
        // edges, so clipping to the surface is tested too.
        RECTL d{range(-10, cx - 1), range(-10, cy - 1), 0, 0};
        d.right = d.left + dw;
        d.bottom = d.top + dh;
        if (pick(6) == 0) std::swap(d.left, d.right);
        if (pick(8) == 0) std::swap(d.top, d.bottom);
        // No clip, a trivial one, a rectangle or a region of several.
        CLIPOBJ* clip = nullptr;
        switch (pick(4)) {
        case 1: clip = zplat::GdiCreateTrivialClip(RECTL{0, 0, cx, cy}); break;
        // Left is at most cx / 2 and right at least that, so the rectangle is never inverted, but
        // it can be empty.
        case 2: clip = zplat::GdiCreateRectClip(RECTL{range(0, cx / 2), range(0, cy / 2), range(cx / 2, cx), range(cy / 2, cy)}); break;
        case 3: {
            RECTL rs[3];
            for (RECTL& r : rs) {
                r = RECTL{range(0, cx - 1), range(0, cy - 1), 0, 0};
                r.right = range(r.left + 1, cx);
                r.bottom = range(r.top + 1, cy);
            }
            clip = zplat::GdiCreateRegionClip(rs, 3);
            break;
        }
        default: break;
        }
        // Built from a but used for b as well, which works because both have the same format and
        // palette.
        XLATEOBJ* xlo = pick(3) == 0 ? zplat::GdiCreateXlateForSurfaces(src.so, a.so) : nullptr;
        // Now and then a mask (which the shortcuts leave to the pixel path).
        std::unique_ptr<Bmp> mask;
        POINTL maskOrg{range(-2, 2), range(-2, 2)};
        if (pick(8) == 0) {
            mask = std::make_unique<Bmp>(sw, sh, BMF_1BPP);
            std::vector<BYTE> bits = AllBytes(*mask);
            for (BYTE& v : bits) v = static_cast<BYTE>(rng());
            SetAllBytes(*mask, bits);
        }
        SURFOBJ* msk = mask ? mask->so : nullptr;
        POINTL* mp = mask ? &maskOrg : nullptr;
        POINTL ht{range(-20, 20), range(-20, 20)};
        const std::string what = "case " + std::to_string(iter) + ": src " + std::to_string(src.bpp) + " bpp " +
                                 std::to_string(sw) + "x" + std::to_string(sh) + ", dst " + std::to_string(a.bpp) +
                                 " bpp " + std::to_string(cx) + "x" + std::to_string(cy) + ", mode " +
                                 std::to_string(mode) + ", rect " + std::to_string(d.left) + "," +
                                 std::to_string(d.top) + " " + std::to_string(dw) + "x" + std::to_string(dh);
        // The engine takes these by non-const pointer, so each call gets its own copies and cannot
        // affect the other's input.
        RECTL d1 = d, s1 = s, d2 = d, s2 = s;
        POINTL ht1 = ht, ht2 = ht;
        ASSERT_TRUE(EngStretchBlt(a.so, src.so, msk, clip, xlo, nullptr, &ht1, &d1, &s1, mp, mode)) << what;
        {
            ShortcutsOff off;
            ASSERT_TRUE(EngStretchBlt(b.so, src.so, msk, clip, xlo, nullptr, &ht2, &d2, &s2, mp, mode)) << what;
        }
        // Padding is compared too, which catches a row shortcut that writes beyond the last pixel.
        ASSERT_EQ(AllBytes(a), AllBytes(b)) << what;
        if (xlo) zplat::GdiDeleteXlate(xlo);
        if (clip) zplat::GdiDeleteClip(clip);
    }
    // The palettes and the device go last, once the surfaces of every round that used them are
    // gone.
    EngDeletePalette(rgbPal);
    EngDeletePalette(bgrPal);
    zplat::GdiDeleteDevice(hdev);
}

TEST(GdiStretchShortcuts, PageSizedRowsMatchThePixelPath) {
    // Band-sized blits as a driver makes them: a wide picture copied 1:1
    // and stretched by a fraction onto 24-bit and 1-bit bands.
    std::mt19937 rng(7);
    Bmp src(1601, 23, BMF_24BPP);
    std::vector<BYTE> noise = AllBytes(src);
    // A ramp repeating every 97 steps plus noise. The largest value is 96 * 2 + 39 = 231, so
    // nothing wraps in the byte.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<BYTE>((i / 3 % 97) * 2 + rng() % 40);
    SetAllBytes(src, noise);
    for (ULONG df : {static_cast<ULONG>(BMF_24BPP), static_cast<ULONG>(BMF_1BPP)})
        for (LONG dw : {1601L, 4768L, 3203L}) {
            // The height triples exactly while the width does not: 3 * 1601 is 4803, not 4768, and
            // 2 * 1601 is 3202, not 3203.
            const LONG dh = dw == 1601 ? 23 : 69;
            // The extra columns and rows leave a margin on all sides. Starting at column 5 also
            // puts the left edge in the middle of a byte on 1-bit targets.
            Bmp a(dw + 11, dh + 2, df), b(dw + 11, dh + 2, df);
            RECTL d{5, 1, 5 + dw, 1 + dh}, s{0, 0, 1601, 23};
            POINTL ht{-3, -1};
            RECTL d1 = d, s1 = s, d2 = d, s2 = s;
            ASSERT_TRUE(EngStretchBlt(a.so, src.so, nullptr, nullptr, nullptr, nullptr, &ht, &d1, &s1, nullptr, HALFTONE));
            {
                ShortcutsOff off;
                ASSERT_TRUE(EngStretchBlt(b.so, src.so, nullptr, nullptr, nullptr, nullptr, &ht, &d2, &s2, nullptr, HALFTONE));
            }
            ASSERT_EQ(AllBytes(a), AllBytes(b)) << "dst " << a.bpp << " bpp, width " << dw;
            if (df == BMF_1BPP) {
                // Two equally blank results would pass the comparison above, so the dithered band
                // must contain both colours.
                const double white = a.WhiteShare();
                EXPECT_TRUE(white > 0.05 && white < 0.95) << "a picture, not a flat page";
            }
        }
}

}  // namespace

