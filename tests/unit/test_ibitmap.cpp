// The image toolkit's in-memory operations: line lengths, palettes, gray
// conversion, density and gamma curves, halftone and threshold (plain and
// fast kernels), the 3 x 3 filter and the streaming scaler.
#include "common/ibitmap.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <random>
#include <vector>

namespace {

struct LineCase {
    int bits, width, padded, packed;
};

TEST(IBitmapLines, PaddedAndPackedLengths) {
    const LineCase cases[] = {
        {1, 100, 16, 13}, {8, 101, 104, 101}, {24, 5, 16, 15}, {1, 1, 4, 1},  {1, 8, 4, 1},   {1, 33, 8, 5},
        {4, 3, 4, 2},     {4, 9, 8, 5},       {16, 3, 8, 6},   {32, 3, 12, 12}, {24, 4, 12, 12}, {8, 65535, 0, 65535},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iBitmap_LineBytes(c.bits, c.width), c.padded) << c.bits << " bits, width " << c.width;
        EXPECT_EQ(iBitmap_PackedLineBytes(c.bits, c.width), c.packed) << c.bits << " bits, width " << c.width;
    }
}

TEST(IBitmapLines, OutOfRangeGivesZero) {
    EXPECT_EQ(iBitmap_LineBytes(2, 10), 0);   // no such depth
    EXPECT_EQ(iBitmap_LineBytes(8, 0), 0);    // no width
    EXPECT_EQ(iBitmap_LineBytes(8, -4), 0);
    EXPECT_EQ(iBitmap_LineBytes(24, 21845), 0);  // 65535 packed, 65536 padded: past 16 bits
    EXPECT_EQ(iBitmap_PackedLineBytes(24, 21845), 65535);
    EXPECT_EQ(iBitmap_PackedLineBytes(32, 20000), 0);
}

TEST(IBitmapPalette, StandardPalettes) {
    RGBQUAD p[256];
    ASSERT_EQ(iBitmap_FillPalette(1, p), 2);
    EXPECT_EQ(p[0].rgbRed, 0);
    EXPECT_EQ(p[1].rgbBlue, 255);
    ASSERT_EQ(iBitmap_FillPalette(4, p), 16);
    EXPECT_EQ(p[1].rgbGreen, 16);
    EXPECT_EQ(p[14].rgbGreen, 224);
    EXPECT_EQ(p[15].rgbGreen, 255);
    ASSERT_EQ(iBitmap_FillPalette(8, p), 256);
    EXPECT_EQ(p[77].rgbRed, 77);
    EXPECT_EQ(p[77].rgbReserved, 0);
    EXPECT_EQ(iBitmap_FillPalette(16, p), 0);
    EXPECT_EQ(iBitmap_FillPalette(24, p), 0);
    EXPECT_EQ(iBitmap_FillPalette(32, p), -1);
}

// --- gray ---

BYTE Gray(int bits, std::vector<BYTE> pixel, const RGBQUAD* palette = nullptr) {
    BYTE out = 0x5A;
    pixel.resize(8, 0);
    EXPECT_EQ(iBitmap_ImageToGray(nullptr, pixel.data(), &out, palette, 1, 1, 8, 4, bits), 1);
    return out;
}

TEST(IBitmapGray, PixelValuesByDepth) {
    EXPECT_EQ(Gray(24, {0, 0, 255}), 76);        // (b, g, r) = pure red
    EXPECT_EQ(Gray(24, {255, 0, 0}), 43);        // pure blue
    EXPECT_EQ(Gray(24, {0, 255, 0}), 135);       // pure green
    EXPECT_EQ(Gray(24, {255, 255, 255}), 255);
    EXPECT_EQ(Gray(32, {0, 0, 255, 9}), 76);     // the fourth byte is skipped
    EXPECT_EQ(Gray(1, {0x80}), 255);             // a white 1-bit pixel
    EXPECT_EQ(Gray(1, {0x00}), 0);
    EXPECT_EQ(Gray(4, {0xE0}), 224);             // standard 16-gray palette
    EXPECT_EQ(Gray(8, {200}), 200);              // gray ramp
}

TEST(IBitmapGray, OneBitUsesItsPalette) {
    // A palette with white first: bit 1 is black.
    RGBQUAD inverted[2] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
    EXPECT_EQ(Gray(1, {0x80}, inverted), 0);
    EXPECT_EQ(Gray(1, {0x00}, inverted), 255);
    RGBQUAD red[2] = {{0, 0, 0, 0}, {0, 0, 255, 0}};
    EXPECT_EQ(Gray(1, {0x80}, red), 76);
}

TEST(IBitmapGray, SixteenBitFieldsWeighRedHigh) {
    // 5-5-5: red in bits 10-14, blue in bits 0-4; full channels expand to 255.
    EXPECT_EQ(Gray(16, {0x00, 0x7C}), 76);   // red
    EXPECT_EQ(Gray(16, {0x1F, 0x00}), 43);   // blue
    EXPECT_EQ(Gray(16, {0xE0, 0x03}), 135);  // green
    EXPECT_EQ(Gray(16, {0xFF, 0x7F}), 255);  // white
    EXPECT_EQ(Gray(16, {0x00, 0x00}), 0);
}

TEST(IBitmapGray, InPlaceBandAndOtherDepths) {
    // A 24-bit band converted in place, target stride smaller than source.
    const int w = 5, lines = 3, stride = 16;
    std::vector<BYTE> band(stride * lines, 0);
    for (int y = 0; y < lines; ++y)
        for (int x = 0; x < w; ++x) {
            BYTE* p = &band[y * stride + 3 * x];
            p[0] = static_cast<BYTE>(10 * x);
            p[1] = static_cast<BYTE>(20 * y);
            p[2] = static_cast<BYTE>(255 - x);
        }
    std::vector<BYTE> expect;
    for (int y = 0; y < lines; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned r = 255 - x, g = 20 * y, b = 10 * x;
            expect.push_back(static_cast<BYTE>((30 * r + 53 * g + 17 * b + 1) / 100));
        }
    ASSERT_EQ(iBitmap_ImageToGray(nullptr, band.data(), band.data(), nullptr, w, lines, stride, w, 24), 1);
    EXPECT_EQ(std::vector<BYTE>(band.begin(), band.begin() + w * lines), expect);

    // A depth without gray rule leaves the target alone.
    BYTE src[8] = {1, 2, 3, 4, 5, 6, 7, 8}, dst[4] = {9, 9, 9, 9};
    EXPECT_EQ(iBitmap_ImageToGray(nullptr, src, dst, nullptr, 1, 1, 8, 4, 2), 0);
    EXPECT_EQ(dst[0], 9);
}

TEST(IBitmapGray, FastLineMatchesPlainOnRandomInput) {
    std::mt19937 rng(20261218);
    std::uniform_int_distribution<int> byte(0, 255);
    BYTE lut[256];
    for (auto& v : lut) v = static_cast<BYTE>(byte(rng));
    for (int bits : {1, 4, 8, 16, 24, 32}) {
        for (int trial = 0; trial < 120; ++trial) {
            const int width = trial < 40 ? 1 + trial : 1 + byte(rng) * 9;
            const size_t bytes = (static_cast<size_t>(width) * bits + 7) / 8;
            std::vector<BYTE> src(bytes + 3);
            for (auto& v : src) {
                int r = byte(rng);
                v = static_cast<BYTE>(r < 40 ? 255 : r < 60 ? 0 : byte(rng));  // runs of paper and ink
            }
            std::vector<BYTE> plain(width + 1, 0xA5), fast(width + 1, 0xA5);
            iBitmap_GrayLinePlain(src.data(), plain.data(), lut, width, bits);
            iBitmap_GrayLineFast(src.data(), fast.data(), lut, width, bits);
            ASSERT_EQ(plain, fast) << "bits " << bits << " width " << width;
            ASSERT_EQ(fast[width], 0xA5) << "wrote past the line";
            if (bits < 8) continue;
            // In place and with the gray line a little before the colour line.
            for (size_t lead : {size_t{0}, size_t{1}, size_t{3}}) {
                std::vector<BYTE> buf(lead + src.size());
                std::copy(src.begin(), src.end(), buf.begin() + lead);
                iBitmap_GrayLineFast(buf.data() + lead, buf.data(), lut, width, bits);
                ASSERT_TRUE(std::equal(plain.begin(), plain.begin() + width, buf.begin()))
                    << "bits " << bits << " width " << width << " lead " << lead;
            }
        }
    }
}

TEST(IBitmapGray, EveryColourGivesTheWeightedGray) {
    // All 2^24 colours through the fast 24-bit line, 4096 to a line.
    const int width = 4096;
    std::vector<BYTE> line(3 * width), gray(width);
    for (unsigned base = 0; base < (1u << 24); base += width) {
        for (int x = 0; x < width; ++x) {
            const unsigned c = base + x;
            line[3 * x] = static_cast<BYTE>(c);             // blue
            line[3 * x + 1] = static_cast<BYTE>(c >> 8);    // green
            line[3 * x + 2] = static_cast<BYTE>(c >> 16);   // red
        }
        iBitmap_GrayLineFast(line.data(), gray.data(), nullptr, width, 24);
        for (int x = 0; x < width; ++x) {
            const unsigned c = base + x, b = c & 255, g = (c >> 8) & 255, r = c >> 16;
            ASSERT_EQ(gray[x], (30 * r + 53 * g + 17 * b + 1) / 100) << "r " << r << " g " << g << " b " << b;
        }
    }
}

TEST(IBitmapGray, InPlaceBandsMatchASeparateTarget) {
    // A band converted in place (gray lines packed at the start of the
    // colour band) and a band with the gray lines after the colour ones
    // (which needs the copy) give the same gray as a separate target.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int bits : {24, 32, 8}) {
        const int w = 301, lines = 9, bpp = bits / 8, stride = w * bpp + 5;
        std::vector<BYTE> band(static_cast<size_t>(stride) * lines);
        for (auto& v : band) v = static_cast<BYTE>(byte(rng));
        std::vector<BYTE> expect(static_cast<size_t>(w) * lines);
        ASSERT_EQ(iBitmap_ImageToGray(nullptr, band.data(), expect.data(), nullptr, w, lines, stride, w, bits), 1);
        std::vector<BYTE> inPlace = band;
        ASSERT_EQ(iBitmap_ImageToGray(nullptr, inPlace.data(), inPlace.data(), nullptr, w, lines, stride, w, bits), 1);
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), inPlace.begin())) << "bits " << bits;
        // Gray lines wider apart than the colour lines, starting inside them.
        std::vector<BYTE> wide(static_cast<size_t>(stride + 40) * lines + stride);
        std::copy(band.begin(), band.end(), wide.begin());
        ASSERT_EQ(iBitmap_ImageToGray(nullptr, wide.data(), wide.data() + 7, nullptr, w, lines, stride, stride + 40, bits),
                  1);
        for (int y = 0; y < lines; ++y)
            ASSERT_TRUE(std::equal(expect.begin() + y * w, expect.begin() + (y + 1) * w,
                                   wide.begin() + 7 + static_cast<size_t>(y) * (stride + 40)))
                << "bits " << bits << " line " << y;
    }
}

// --- curves ---

TEST(IBitmapCurves, DensityTable) {
    BYTE t[256];
    iBitmap_DensityTable(0, t);
    EXPECT_EQ(t[64], 180);
    EXPECT_EQ(t[128], 215);
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[255], 255);
    iBitmap_DensityTable(4, t);
    EXPECT_EQ(t[128], 16);
    EXPECT_EQ(t[200], 96);
    iBitmap_DensityTable(2, t);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(t[i], i);
    BYTE four[256], nine[256];
    iBitmap_DensityTable(4, four);
    iBitmap_DensityTable(9, nine);  // a larger index counts as 4
    EXPECT_EQ(std::vector<BYTE>(four, four + 256), std::vector<BYTE>(nine, nine + 256));
}

TEST(IBitmapCurves, HalftoneGammaByResolutionAndDensity) {
    EXPECT_FLOAT_EQ(iBitmap_HalftoneGamma(600, 1), 0.4f);
    EXPECT_FLOAT_EQ(iBitmap_HalftoneGamma(600, 4), 1.35f);
    EXPECT_FLOAT_EQ(iBitmap_HalftoneGamma(600, 7), 3.5f);
    EXPECT_FLOAT_EQ(iBitmap_HalftoneGamma(1200, 1), 1.1f);
    EXPECT_FLOAT_EQ(iBitmap_HalftoneGamma(1200, 7), 4.4f);
    EXPECT_FLOAT_EQ(iBitmap_HalftoneGamma(600, 0), 0.4f);   // clamped
    EXPECT_FLOAT_EQ(iBitmap_HalftoneGamma(600, 12), 3.5f);  // clamped
}

// --- halftone ---

TEST(IBitmapHalftone, DensityFourTurnsCell128Into154) {
    std::vector<BYTE> matrix(16 * 16, 128);
    std::vector<BYTE> image(16 * 2, 153);
    ASSERT_EQ(iBitmap_GrayToHalftone(image.data(), 600, 4, matrix.data(), 16, 16, 0, 16, 2), 1);
    EXPECT_EQ(matrix[0], 154);  // the matrix passed in is changed
    EXPECT_EQ(matrix[255], 154);
    EXPECT_EQ(image[0], 0x00);  // 153 < 154: black
    std::vector<BYTE> image2(16, 154);
    std::vector<BYTE> m2(16 * 16, 128);
    iBitmap_GrayToHalftone(image2.data(), 600, 4, m2.data(), 16, 16, 0, 16, 1);
    EXPECT_EQ(image2[0], 0xFF);
    EXPECT_EQ(image2[1], 0xFF);
}

TEST(IBitmapHalftone, BlackStaysBlackWhiteStaysWhite) {
    // Density 3 at 600 dpi has gamma 1: cell T becomes 255 - T. Cells of
    // 255 become 0 and cells of 0 become 255.
    const int w = 20;
    std::vector<BYTE> matrix(16 * 16);
    for (size_t i = 0; i < matrix.size(); ++i) matrix[i] = (i % 2) ? 0 : 255;
    std::vector<BYTE> image(w * 2);
    std::fill(image.begin(), image.begin() + w, 0);
    std::fill(image.begin() + w, image.end(), 255);
    ASSERT_EQ(iBitmap_GrayToHalftone(image.data(), 600, 3, matrix.data(), 16, 16, 0, w, 2), 1);
    const int pb = (w + 7) / 8;
    for (int i = 0; i < pb; ++i) EXPECT_EQ(image[i], 0) << "black line byte " << i;
    EXPECT_EQ(image[pb], 0xFF);
    EXPECT_EQ(image[pb + 1], 0xFF);
    EXPECT_EQ(image[pb + 2], 0xF0);  // 20 pixels: the last 4 bits are not pixels
}

TEST(IBitmapHalftone, LineUsesRowFirstPlusKModHeight) {
    // Rows of the matrix alternate thresholds; with gamma 1 (density 3) a
    // cell T becomes 255 - T. Row r: all cells 255 - 10 r.
    const int mw = 16, mh = 16, w = 8, lines = 5, first = 14;
    std::vector<BYTE> matrix(mw * mh);
    for (int r = 0; r < mh; ++r)
        for (int c = 0; c < mw; ++c) matrix[r * mw + c] = static_cast<BYTE>(255 - 10 * r);
    std::vector<BYTE> image(w * lines);
    // Line k has value 10 * ((first + k) mod mh): exactly its row's threshold.
    for (int k = 0; k < lines; ++k)
        for (int x = 0; x < w; ++x) image[k * w + x] = static_cast<BYTE>(10 * ((first + k) % mh) + (x < 4 ? 0 : -1));
    ASSERT_EQ(iBitmap_GrayToHalftone(image.data(), 600, 3, matrix.data(), mw, mh, first, w, lines), 1);
    for (int k = 0; k < lines; ++k) {
        int row = (first + k) % mh;
        // Value v = threshold is white, v - 1 black; row 0's threshold is 0,
        // where 0 stays black and 255 (0 - 1) is white.
        BYTE expect = row == 0 ? 0x0F : 0xF0;
        EXPECT_EQ(image[k], expect) << "line " << k;
    }
}

TEST(IBitmapHalftone, FastKernelMatchesPlainOnRandomInput) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int trial = 0; trial < 300; ++trial) {
        const int width = 1 + (trial * 37) % 700;
        const int mw = 1 + byte(rng) % 130;
        std::vector<BYTE> gray(width), row(mw), thr(width);
        for (auto& v : gray) {
            int r = byte(rng);
            v = static_cast<BYTE>(r < 20 ? 0 : r > 235 ? 255 : byte(rng));  // plenty of 0 and 255
        }
        for (auto& v : row) {
            int r = byte(rng);
            v = static_cast<BYTE>(r < 20 ? 0 : r > 235 ? 255 : byte(rng));
        }
        const size_t pb = (width + 7) / 8;
        std::vector<BYTE> plain(pb + 1, 0xAA), viaRow(pb + 1, 0xAA), fast(pb + 1, 0xAA);
        iBitmap_HalftoneLinePlain(gray.data(), row.data(), mw, width, plain.data());
        iBitmap_ThresholdRow(row.data(), mw, width, thr.data());
        iBitmap_ThresholdLinePlain(gray.data(), thr.data(), width, viaRow.data());
        iBitmap_ThresholdLineFast(gray.data(), thr.data(), width, fast.data());
        ASSERT_EQ(plain, viaRow) << "width " << width << " mw " << mw;
        ASSERT_EQ(plain, fast) << "width " << width << " mw " << mw;
        ASSERT_EQ(fast[pb], 0xAA) << "wrote past the line";
        // Threshold lines given directly, 0 included (it counts as 1).
        for (auto& v : thr) v = static_cast<BYTE>(byte(rng) < 30 ? 0 : byte(rng));
        std::vector<BYTE> p2(pb), f2(pb);
        iBitmap_ThresholdLinePlain(gray.data(), thr.data(), width, p2.data());
        iBitmap_ThresholdLineFast(gray.data(), thr.data(), width, f2.data());
        ASSERT_EQ(p2, f2) << "width " << width;
        for (int x = 0; x < width; ++x) {
            if (gray[x] == 0) {
                ASSERT_EQ((p2[x / 8] >> (7 - x % 8)) & 1, 0) << "0 is black, x " << x;
            }
        }
    }
}

TEST(IBitmapHalftone, ThresholdRowRepeatsTheMatrixRow) {
    const BYTE row[3] = {0, 7, 9};
    BYTE thr[10];
    iBitmap_ThresholdRow(row, 3, 10, thr);
    const BYTE expect[10] = {1, 7, 9, 1, 7, 9, 1, 7, 9, 1};
    EXPECT_EQ(std::vector<BYTE>(thr, thr + 10), std::vector<BYTE>(expect, expect + 10));
}

TEST(IBitmapHalftone, RefusesBadArguments) {
    std::vector<BYTE> m(16 * 16, 0), img(16, 0);
    EXPECT_EQ(iBitmap_GrayToHalftone(nullptr, 600, 3, m.data(), 16, 16, 0, 16, 1), 0);
    EXPECT_EQ(iBitmap_GrayToHalftone(img.data(), 600, 3, nullptr, 16, 16, 0, 16, 1), 0);
    EXPECT_EQ(iBitmap_GrayToHalftone(img.data(), 600, 3, m.data(), 0, 16, 0, 16, 1), 0);
}

// --- line art ---

TEST(IBitmapLineart, Boundary220) {
    std::vector<BYTE> img = {220, 221, 0, 255, 219, 222, 128, 240, 221, 220};
    ASSERT_EQ(iBitmap_GrayToLineart(img.data(), 2, 10, 1), 1);
    EXPECT_EQ(img[0], 0x55);  // 0 1 0 1 0 1 0 1
    EXPECT_EQ(img[1], 0x80);  // 1 0, spare bits 0
}

TEST(IBitmapLineart, LinesPackedIntoTargetLineBytes) {
    const int w = 12, lines = 3, tlb = 4;
    std::vector<BYTE> img(w * lines, 250);
    ASSERT_EQ(iBitmap_GrayToLineart(img.data(), tlb, w, lines), 1);
    for (int k = 0; k < lines; ++k) {
        EXPECT_EQ(img[k * tlb], 0xFF);
        EXPECT_EQ(img[k * tlb + 1], 0xF0);
        EXPECT_EQ(img[k * tlb + 2], 0x00);  // spare byte
        EXPECT_EQ(img[k * tlb + 3], 0x00);
    }
    EXPECT_EQ(iBitmap_GrayToLineart(img.data(), w + 1, w, lines), 0);  // would outgrow the buffer
}

// --- 3 x 3 filter ---

TEST(IBitmapFilter, KernelsAndEdges) {
    const signed char identity[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
    const signed char quality[9] = {2, 1, 2, 1, -12, 1, 2, 1, 2};
    const signed char box[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    std::vector<BYTE> img = {255, 255, 255, 255, 0, 255, 255, 255, 255};

    auto a = img;
    ASSERT_EQ(iBitmap_ApplyFilter3x3(a.data(), 3, 3, 3, identity), 3);
    EXPECT_EQ(a, img);

    auto b = img;
    ASSERT_EQ(iBitmap_ApplyFilter3x3(b.data(), 3, 3, 3, quality), 3);
    EXPECT_EQ(b[4], 255);  // 12 * 255 - 12 * 0: clamped
    EXPECT_EQ(b[0], 0);    // corner: 1275 - 2550 + 765 = -510, clamped
    EXPECT_EQ(b[1], 0);    // top middle, the dark pixel below it: negative

    auto c = img;
    ASSERT_EQ(iBitmap_ApplyFilter3x3(c.data(), 3, 3, 3, box), 3);
    EXPECT_EQ(c[4], 226);  // (8 * 255) / 9
    EXPECT_EQ(c[0], 226);  // the corner's window, edges repeated, holds the dark pixel once
}

TEST(IBitmapFilter, DivisorIsTheSumAsSignedByte) {
    // 9 * 15 = 135, which as a signed byte is -121: the divisor becomes 1.
    const signed char k[9] = {15, 15, 15, 15, 15, 15, 15, 15, 15};
    std::vector<BYTE> img(4 * 4, 1);
    ASSERT_EQ(iBitmap_ApplyFilter3x3(img.data(), 4, 4, 4, k), 4);
    EXPECT_EQ(img[5], 135);
    const signed char k2[9] = {2, 2, 2, 2, 2, 2, 2, 2, 2};  // 18
    std::vector<BYTE> img2(4 * 4, 100);
    iBitmap_ApplyFilter3x3(img2.data(), 4, 4, 4, k2);
    EXPECT_EQ(img2[5], 100);
}

TEST(IBitmapFilter, OnlyTheLinesAskedForChange) {
    const signed char box[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    std::vector<BYTE> img = {0, 0, 0, 90, 90, 90, 180, 180, 180};
    ASSERT_EQ(iBitmap_ApplyFilter3x3(img.data(), 3, 3, 1, box), 1);
    EXPECT_EQ(img[0], 30);    // (0*6 + 90*3) / 9, from the original line below
    EXPECT_EQ(img[3], 90);    // untouched
    EXPECT_EQ(img[8], 180);
}

// --- scaler ---

struct Scaled {
    std::vector<BYTE> pixels;
    int lines = 0;
};

// Scales an 8-bit image in blocks of `block` lines.
Scaled ScaleInBlocks(const std::vector<BYTE>& src, int w, int h, int block, int tw, float rate) {
    IBITMAP obj;
    iBitmap_Init(&obj);
    Scaled out;
    std::vector<BYTE> buf(static_cast<size_t>(tw) * iBitmap_ScaleMaxLines(block, rate));
    for (int first = 0; first < h; first += block) {
        int n = std::min(block, h - first);
        int got = iBitmap_ScaleProcess(&obj, src.data() + first * w, w, h, n, buf.data(), tw, rate, rate, 8, buf.size());
        out.pixels.insert(out.pixels.end(), buf.begin(), buf.begin() + static_cast<size_t>(got) * tw);
        out.lines += got;
    }
    iBitmap_Term(&obj);
    EXPECT_EQ(obj.hWork, nullptr);
    return out;
}

std::vector<BYTE> Ramp(int w, int h) {
    std::vector<BYTE> v(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v[y * w + x] = static_cast<BYTE>((x * 7 + y * 3) % 256);
    return v;
}

TEST(IBitmapScale, ThousandLinesAtHalfGiveFiveHundred) {
    const int w = 40, h = 1000;
    auto src = Ramp(w, h);
    Scaled one = ScaleInBlocks(src, w, h, h, 20, 0.5f);
    EXPECT_EQ(one.lines, 500);
    // Reduction by 0.5 averages each 2 x 2 cell (+0.9, truncated).
    for (int y : {0, 7, 499})
        for (int x : {0, 5, 19}) {
            int sum = src[(2 * y) * w + 2 * x] + src[(2 * y) * w + 2 * x + 1] + src[(2 * y + 1) * w + 2 * x] +
                      src[(2 * y + 1) * w + 2 * x + 1];
            EXPECT_EQ(one.pixels[y * 20 + x], static_cast<BYTE>(sum / 4.0 + 0.9)) << x << "," << y;
        }
    // Streaming in blocks of even size gives the same image.
    Scaled blocks = ScaleInBlocks(src, w, h, 100, 20, 0.5f);
    EXPECT_EQ(blocks.lines, 500);
    EXPECT_EQ(blocks.pixels, one.pixels);
    Scaled odd = ScaleInBlocks(src, w, h, 37, 20, 0.5f);
    EXPECT_EQ(odd.lines, 500);
    EXPECT_EQ(odd.pixels, one.pixels);  // the history carries the odd line across blocks
}

TEST(IBitmapScale, EnlargementInterpolatesAndCountsLines) {
    // One line 0, 90 at rate 2: columns 0, 45, 90, 90 (last column held).
    const std::vector<BYTE> src = {0, 90, 0, 90};
    Scaled s = ScaleInBlocks(src, 2, 2, 2, 4, 2.0f);
    ASSERT_EQ(s.lines, 4);
    EXPECT_EQ(s.pixels[0], 0);
    EXPECT_EQ(s.pixels[1], 45);
    EXPECT_EQ(s.pixels[2], 90);
    EXPECT_EQ(s.pixels[3], 90);
    auto ramp = Ramp(30, 300);
    EXPECT_EQ(ScaleInBlocks(ramp, 30, 300, 300, 60, 2.0f).lines, 600);
    EXPECT_EQ(ScaleInBlocks(ramp, 30, 300, 64, 60, 2.0f).lines, 600);
    EXPECT_EQ(ScaleInBlocks(ramp, 30, 300, 300, 45, 1.5f).lines, 450);
}

TEST(IBitmapScale, ColourPixelsScaleByteByByte) {
    // 24 bits: each of the three bytes on its own.
    const std::vector<BYTE> src = {10, 20, 30, 50, 60, 70, 10, 20, 30, 50, 60, 70};
    IBITMAP obj;
    iBitmap_Init(&obj);
    std::vector<BYTE> out(3 * 1 * 8, 0);
    int n = iBitmap_ScaleProcess(&obj, src.data(), 2, 2, 2, out.data(), 1, 0.5f, 0.5f, 24, out.size());
    ASSERT_EQ(n, 1);
    EXPECT_EQ(out[0], 30);
    EXPECT_EQ(out[1], 40);
    EXPECT_EQ(out[2], 50);
    iBitmap_Term(&obj);
}

TEST(IBitmapScale, RowTableNeverOverrunWhenFedPastTheSourceHeight) {
    // A caller that pads the end of an image with copies of its last line
    // hands the scaler more lines than the source height.
    const int w = 8, h = 10, tw = 16;
    std::vector<BYTE> block(w * h, 77);
    IBITMAP obj;
    iBitmap_Init(&obj);
    std::vector<BYTE> out(static_cast<size_t>(tw) * iBitmap_ScaleMaxLines(h, 2.0f));
    long total = 0;
    for (int call = 0; call < 30; ++call) {
        int n = iBitmap_ScaleProcess(&obj, block.data(), w, h, h, out.data(), tw, 2.0f, 2.0f, 8, out.size());
        ASSERT_GT(n, 0);
        for (int i = 0; i < n * tw; ++i) ASSERT_EQ(out[i], 77);
        total += n;
    }
    EXPECT_EQ(total, 30 * 20);  // far past the row table's 170 entries
    iBitmap_Term(&obj);
}

TEST(IBitmapScale, TargetCapacityIsRespectedAndTheRestFollows) {
    const int w = 10, h = 40, tw = 30;
    auto src = Ramp(w, h);
    Scaled whole = ScaleInBlocks(src, w, h, h, tw, 3.0f);
    ASSERT_EQ(whole.lines, 120);

    IBITMAP obj;
    iBitmap_Init(&obj);
    std::vector<BYTE> out(static_cast<size_t>(tw) * 50 + 7, 0xEE);  // room for 50 lines
    std::vector<BYTE> got;
    int n = iBitmap_ScaleProcess(&obj, src.data(), w, h, h, out.data(), tw, 3.0f, 3.0f, 8, tw * 50);
    EXPECT_EQ(n, 50);
    EXPECT_EQ(out[tw * 50], 0xEE);
    got.insert(got.end(), out.begin(), out.begin() + n * tw);
    // Further calls without new lines give what is owed.
    for (int i = 0; i < 5 && static_cast<int>(got.size()) < 120 * tw; ++i) {
        n = iBitmap_ScaleProcess(&obj, src.data(), w, h, 0, out.data(), tw, 3.0f, 3.0f, 8, tw * 50);
        got.insert(got.end(), out.begin(), out.begin() + n * tw);
    }
    EXPECT_EQ(got, whole.pixels);
    iBitmap_Term(&obj);
}

TEST(IBitmapScale, ReleaseClearsAndGeometryIsGuarded) {
    std::vector<BYTE> src(8 * 8, 10), out(64 * 64, 0);
    IBITMAP* obj = iBitmap_Create();
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(iBitmap_ScaleProcess(obj, src.data(), 8, 8, 8, out.data(), 4, 0.5f, 0.5f, 8), 4);
    EXPECT_NE(obj->hWork, nullptr);
    EXPECT_EQ(obj->consumed, 8u);
    EXPECT_EQ(obj->produced, 4u);
    // Another image without the release call: refused, not read past.
    EXPECT_EQ(iBitmap_ScaleProcess(obj, src.data(), 8, 8, 8, out.data(), 16, 2.0f, 2.0f, 8), 0);
    EXPECT_EQ(iBitmap_ScaleProcess(obj, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(obj->hWork, nullptr);
    EXPECT_EQ(obj->consumed, 0u);
    EXPECT_EQ(obj->produced, 0u);
    EXPECT_EQ(iBitmap_ScaleProcess(obj, src.data(), 8, 8, 8, out.data(), 16, 2.0f, 2.0f, 8), 16);
    // Bad rates are refused.
    IBITMAP other;
    iBitmap_Init(&other);
    EXPECT_EQ(iBitmap_ScaleProcess(&other, src.data(), 8, 8, 8, out.data(), 16, 0.0f, 2.0f, 8), 0);
    iBitmap_Term(&other);
    iBitmap_Free(obj);  // frees the scaler's memory too (leak-checked under ASan)
}

}  // namespace
