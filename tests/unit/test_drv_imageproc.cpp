// Page image processing of the render library: the fast inner loops against
// their per-pixel references on random images of odd sizes, turning round
// trips, halftoning with the built-in, flat and developer matrices, crop and
// placement on the printable area of the usual papers, scaling, text-edge
// emphasis, the two halves of the chain with their hooks, twin-colour
// stacking, debug BMP files and the trace lines.
#include "common/dbg.h"
#include "common/ibitmap.h"
#include "common/paper.h"
#include "pdev.h"
#include "pipeline/imageproc.h"
#include "testroot.h"

#include "win32/windows.h"
#include "zplat/hooks.h"
#include "zplat/root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The sizes fall on and beside multiples of 8, 16, 32 and 64, so a loop that works in whole bytes
// or wider words gets both an exact fit and a rest of one pixel too many or too few. 9 pixels, for
// example, need 2 bytes with 7 spare bits.
const int kWidths[] = {1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 127, 129};
// After a quarter turn the height becomes the width of the result, so these values also exercise
// partly filled last bytes on the target side.
const int kHeights[] = {1, 2, 3, 7, 8, 9, 16, 17, 33};

// Fills whole 8-byte words from a seeded generator and copies a shorter piece at the end: n = 9
// takes two words, 8 bytes of the first and 1 of the second. The seed alone decides the bytes, so
// a failing case can be repeated. For n = 0 the loop is never entered.
std::vector<BYTE> RandomBytes(size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<BYTE> v(n);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t r = rng();
        std::memcpy(v.data() + i, &r, std::min<size_t>(8, n - i));
    }
    return v;
}

// Bytes needed for w 1-bit pixels, rounded up and without any further alignment: 13 pixels give
// (13 + 7) / 8 = 2. Lines are packed this tightly in the page images of the tests; the BMP files
// pad theirs to 4 bytes.
int LineBytes(int w) { return (w + 7) / 8; }
// The leftmost pixel is the highest bit of its byte: x = 9 reads byte 1 shifted right by 6, which
// is mask 0x40. Nothing checks the range, so callers keep x and y inside the buffer.
bool Bit(const BYTE* image, int lineBytes, int x, int y) {
    return (image[static_cast<size_t>(y) * lineBytes + x / 8] >> (7 - x % 8)) & 1;
}
// Clears the bits past the width of every line.
void ClearSpare(std::vector<BYTE>& image, int width, int height, int lineBytes) {
    // With width 13 and 2 bytes a line this clears x = 13, 14 and 15, masks 0x04, 0x02 and 0x01.
    // When lineBytes is more than the width needs, the whole extra bytes are cleared too, because
    // x runs to the end of the line.
    for (int y = 0; y < height; ++y)
        for (int x = width; x < lineBytes * 8; ++x)
            image[static_cast<size_t>(y) * lineBytes + x / 8] &= static_cast<BYTE>(~(0x80 >> (x % 8)));
}

// GMEM_FIXED makes the returned handle the pointer itself, so the block can be used at once and
// later given to GlobalFree. The memory isn't cleared; whoever allocates must fill it.
LPBYTE Alloc(size_t n) { return static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, n)); }

// A page with the job settings of an ordinary A4 portrait page at 600 dpi;
// the image is freed with the page.
struct TestPage {
    // Value-initialised, so every field the constructor doesn't name starts as zero or null: no
    // hooks, no settings file, no spool folder, no negative, no half turn. Tests switch on only
    // what they need.
    IMGPROC_PAGE p{};
    TestPage() {
        p.epType = DEV_1BPP;
        p.planes = 1;
        // The same numbers as the printable A4 size that the placement tests expect for the margin
        // set below. 4768 pixels are exactly 596 bytes, so a full-width line has no spare bits.
        p.outXPhys = p.XPhys = 4768;
        p.outYPhys = p.YPhys = 6816;
        // Scale in thousandths: 1000 is 100 %, and the scaling tests use 800 for 80 % and 500 for
        // half size.
        p.imgScale = 1000;
        // With option 2 scaling keeps the page size and leaves white around a smaller picture; the
        // tests that want the page to take the output size set 1.
        p.scaleOption = 2;
        p.NUP = 1;
        p.orientation = p.dmOrientation = DMORIENT_PORTRAIT;
        p.feeding = PAPER_FEED_SHORT_EDGE;
        p.paperCode = DMPAPER_A4;
        p.PageMargin = 43;
        p.resolution = 600;
        p.density = 4;
        p.epPageIndex = 1;
    }
    // The page owns whatever fmBits points to when it is destroyed, also when a step has replaced
    // the buffer. Copying is deleted below because two copies would free the same block.
    ~TestPage() { Band_FreePageResource(&p); }
    TestPage(const TestPage&) = delete;
    TestPage& operator=(const TestPage&) = delete;
    // Frees the former image first, so it may be called again on the same page. The assertion on
    // the size leaves only this helper, not the calling test, and in that case the new buffer
    // stays unfilled.
    void Set1Bit(int w, int h, const std::vector<BYTE>& bits) {
        Band_FreePageResource(&p);
        p.fmWidth = w;
        p.fmHeight = h;
        p.fmWidthBytes = LineBytes(w);
        p.size = p.fmWidthBytes * h;
        p.bitsPerPixel = 1;
        p.fmBits = Alloc(p.size);
        ASSERT_EQ(bits.size(), p.size);
        std::memcpy(p.fmBits, bits.data(), p.size);
    }
    // Fills whole bytes, spare bits included. Pages are given as drawn, where a 1 bit is white:
    // 0xFF makes an empty page.
    void Set1Bit(int w, int h, BYTE fill) { Set1Bit(w, h, std::vector<BYTE>(static_cast<size_t>(LineBytes(w)) * h, fill)); }
    // Makes an 8-bit page with one byte per pixel, so the line length in bytes equals the width.
    // It also sets the colour mode to the fit mode; a test that wants quality mode has to set it
    // after this call or it is overwritten.
    void SetGray(int w, int h, const std::vector<BYTE>& gray) {
        Band_FreePageResource(&p);
        p.epType = DEV_24BPP_RGB;
        p.colorMode = PDEV_COLOR_24_FIT;
        p.fmWidth = p.fmWidthBytes = w;
        p.fmHeight = h;
        p.size = w * h;
        p.bitsPerPixel = 8;
        p.fmBits = Alloc(p.size);
        ASSERT_EQ(gray.size(), p.size);
        std::memcpy(p.fmBits, gray.data(), p.size);
    }
    void SetGray(int w, int h, BYTE value) { SetGray(w, h, std::vector<BYTE>(static_cast<size_t>(w) * h, value)); }
    // Takes the size from the page's present fields, so after a step that changes format or turns
    // the page this returns the new image, spare bits of each line included.
    std::vector<BYTE> Bytes() const { return std::vector<BYTE>(p.fmBits, p.fmBits + p.fmHeight * p.fmWidthBytes); }
    bool At(int x, int y) const { return Bit(p.fmBits, static_cast<int>(p.fmWidthBytes), x, y); }
    // Counts the 0 bits within the page width and ignores spare bits. Before the second half of
    // the chain 0 is black, so this is the number of drawn pixels; after the inversion the meaning
    // is the other way round.
    size_t Zeros() const {
        size_t n = 0;
        for (DWORD y = 0; y < p.fmHeight; ++y)
            for (DWORD x = 0; x < p.fmWidth; ++x) n += At(static_cast<int>(x), static_cast<int>(y)) ? 0 : 1;
        return n;
    }
};

// Chain steps wait 20 ms between heavy steps: never for real in tests.
class ImageProc : public ::testing::Test {
protected:
    // As a fixture member it is in place before the test body starts and goes after it ends. Tests
    // that run page steps therefore use TEST_F with this class, while the plain loop tests do
    // without it.
    zt::FakeClockScope clock;
};

// ---------------------------------------------------------------------------
// Inner loops: fast against plain

TEST(ImageProcKernels, InvertMatchesPlainAtEveryLength) {
    // Lengths around 8, 32 and 64 reach both the wide steps and the single bytes that follow them;
    // 1003 is 31 times 32 with 11 bytes left over. Zero must be accepted and change nothing.
    for (size_t n : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 65u, 1003u}) {
        auto fast = RandomBytes(n, static_cast<unsigned>(n));
        auto plain = fast;
        const auto original = fast;
        Band_InvertBits(fast.data(), n);
        Band_InvertBitsPlain(plain.data(), n);
        EXPECT_EQ(fast, plain) << n;
        // Checked against the complement of the original as well, because two functions with the
        // same mistake would still agree with each other.
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(fast[i], static_cast<BYTE>(~original[i])) << n;
        Band_InvertBits(fast.data(), n);
        EXPECT_EQ(fast, original) << "twice restores, " << n;
    }
}

TEST(ImageProcKernels, BlackDotCountMatchesPlainAndKnownImages) {
    // 100001 bytes of noise give a count in the hundreds of thousands, which a narrow intermediate
    // sum inside the fast form wouldn't hold.
    for (size_t n : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 65u, 1003u, 100001u}) {
        const auto bytes = RandomBytes(n, 77u + static_cast<unsigned>(n));
        EXPECT_EQ(Band_CountBlackDots(bytes.data(), n), Band_CountBlackDotsPlain(bytes.data(), n)) << n;
    }
    // A dot is a 1 bit here, so images are counted in printer polarity. The expected numbers are
    // set bits per byte times bytes: 0xAA has 4, and 37 bytes of it give 148.
    struct {
        const char* what;
        BYTE fill;
        size_t n;
        ULONGLONG dots;
    } known[] = {
        {"white page after inversion", 0x00, 4096, 0},
        {"black page", 0xFF, 4096, 4096 * 8},
        {"one pixel per byte", 0x01, 1001, 1001},
        {"alternate pixels", 0xAA, 37, 37 * 4},
        {"odd tail", 0xF0, 13, 13 * 4},
    };
    for (const auto& k : known) {
        std::vector<BYTE> b(k.n, k.fill);
        EXPECT_EQ(Band_CountBlackDots(b.data(), b.size()), k.dots) << k.what;
        EXPECT_EQ(Band_CountBlackDotsPlain(b.data(), b.size()), k.dots) << k.what;
    }
}

TEST(ImageProcKernels, Rotate90MatchesPlainAtOddSizes) {
    // The seed goes up with every case, so each size and direction gets its own picture and the
    // whole run is still the same every time.
    unsigned seed = 1;
    for (int w : kWidths)
        for (int h : kHeights)
            for (int dir : {1, -1})
                for (int extra : {0, 3}) {
                    // Spare source bytes and bits hold noise that must not show.
                    const int sl = LineBytes(w) + extra, dl = LineBytes(h) + extra / 2;
                    const auto src = RandomBytes(static_cast<size_t>(sl) * h, seed++);
                    // The two targets start with different patterns. A byte that neither function
                    // wrote would be 0xA5 in one and 0x5A in the other, so equality also proves
                    // that the padding of every target line is written. The target has as many
                    // lines as the source has columns, hence dl times w.
                    std::vector<BYTE> fast(static_cast<size_t>(dl) * w, 0xA5), plain(fast.size(), 0x5A);
                    Band_Rotate90(src.data(), fast.data(), sl, dl, w, h, dir);
                    Band_Rotate90Plain(src.data(), plain.data(), sl, dl, w, h, dir);
                    ASSERT_EQ(fast, plain) << w << " x " << h << " dir " << dir << " extra " << extra;
                }
}

TEST(ImageProcKernels, Rotate90MatchesPlainOnWholeTiles) {
    // Sizes with whole 64 x 64 tiles and rests on either side of them.
    const struct {
        int w, h;
    } sizes[] = {{64, 64}, {128, 128}, {130, 65}, {200, 130}, {193, 71}, {256, 199}, {67, 300}, {320, 64}, {64, 257}, {600, 70}, {1100, 129}};
    // 130 x 65, for example, is two whole tiles across with 2 columns left and one tile down with
    // 1 line left; 64 x 64 has no rest at all.
    unsigned seed = 300;
    for (const auto& sz : sizes)
        for (int dir : {1, -1})
            for (int extra : {0, 5}) {
                // The extra bytes differ between the sides, 5 for the source and 5 / 2 = 2 for the
                // target, so a mix-up of the two line lengths shows.
                const int sl = LineBytes(sz.w) + extra, dl = LineBytes(sz.h) + extra / 2;
                // The noise is laid down first and then 8 bytes, that is 64 pixels, of the first
                // 64 lines are cleared: exactly the top left tile. Doing it the other way round
                // would leave no white tile.
                auto src = RandomBytes(static_cast<size_t>(sl) * sz.h, seed++);
                // A white tile among busy ones takes the quick way.
                for (int y = 0; y < std::min(sz.h, 64); ++y) std::memset(src.data() + static_cast<size_t>(y) * sl, 0, 8);
                std::vector<BYTE> fast(static_cast<size_t>(dl) * sz.w, 0xA5), plain(fast.size(), 0x5A);
                Band_Rotate90(src.data(), fast.data(), sl, dl, sz.w, sz.h, dir);
                Band_Rotate90Plain(src.data(), plain.data(), sl, dl, sz.w, sz.h, dir);
                ASSERT_EQ(fast, plain) << sz.w << " x " << sz.h << " dir " << dir << " extra " << extra;
            }
}

TEST(ImageProcKernels, Rotate90PlacesPixelsClockwise) {
    // 10 x 3 with pixels at (0, 0) and (9, 2): clockwise the top left goes
    // to the top right, the bottom right to the bottom left.
    const int w = 10, h = 3;
    // 10 pixels take 2 bytes a line, so the picture is 6 bytes. Pixel (9, 2) is in byte 2 * 2 + 1
    // = 5 at mask 0x40.
    std::vector<BYTE> src(static_cast<size_t>(LineBytes(w)) * h, 0);
    src[0] = 0x80;
    src[2 * 2 + 1] = 0x40;
    // Each target line has 3 pixels in 1 byte. Starting from all ones makes a pixel that isn't
    // cleared show up as wrong.
    std::vector<BYTE> dst(static_cast<size_t>(LineBytes(h)) * w, 0xFF);
    Band_Rotate90(src.data(), dst.data(), LineBytes(w), LineBytes(h), w, h, 1);
    // A clockwise turn moves (x, y) to (h - 1 - y, x): (0, 0) goes to (2, 0) and (9, 2) to (0, 9).
    // The loops run over the turned size, w lines of h pixels. This pins down the direction, which
    // a comparison of two implementations can't do.
    for (int y = 0; y < w; ++y)
        for (int x = 0; x < h; ++x)
            EXPECT_EQ(Bit(dst.data(), 1, x, y), (x == 2 && y == 0) || (x == 0 && y == 9)) << x << "," << y;
}

TEST(ImageProcKernels, Rotate90RoundTrips) {
    unsigned seed = 500;
    // Sizes beyond one 64 x 64 tile are added by hand, since the common lists reach 129 across but
    // only 33 down.
    std::vector<std::pair<int, int>> sizes = {{130, 65}, {256, 199}, {67, 300}};
    for (int w : kWidths)
        for (int h : kHeights) sizes.emplace_back(w, h);
    // Returns a tightly packed image that is sh wide and sw high. The size isn't carried along
    // with the bytes, so the caller has to swap width and height for the next turn.
    auto turn = [](const std::vector<BYTE>& s, int sw, int sh, int dir) {
        std::vector<BYTE> d(static_cast<size_t>(LineBytes(sh)) * sw);
        Band_Rotate90(s.data(), d.data(), LineBytes(sw), LineBytes(sh), sw, sh, dir);
        return d;
    };
    for (const auto& [w, h] : sizes) {
        auto img = RandomBytes(static_cast<size_t>(LineBytes(w)) * h, seed++);
        // A turn carries only the pixels inside the width, so noise in the spare bits couldn't
        // come back and the comparison with the original bytes would fail.
        ClearSpare(img, w, h, LineBytes(w));
        // The width and height arguments alternate because each turn exchanges them; with w = 100
        // and h = 3 the second call gets an image 3 wide and 100 high.
        auto r = turn(img, w, h, 1);
        r = turn(r, h, w, 1);
        r = turn(r, w, h, 1);
        r = turn(r, h, w, 1);
        EXPECT_EQ(r, img) << "four clockwise turns, " << w << " x " << h;
        EXPECT_EQ(turn(turn(img, w, h, 1), h, w, -1), img) << "there and back, " << w << " x " << h;
    }
}

TEST(ImageProcKernels, Rotate180MatchesPlainAndRoundTrips) {
    unsigned seed = 900;
    for (int w : kWidths)
        for (int h : kHeights)
            for (int extra : {0, 2}) {
                // Two bytes more than the pixels need, so the line length can't be derived from
                // the width and the fast form must respect the argument.
                const int l = LineBytes(w) + extra;
                auto fast = RandomBytes(static_cast<size_t>(l) * h, seed++);
                auto plain = fast;
                Band_Rotate180(fast.data(), w, h, l);
                Band_Rotate180Plain(plain.data(), w, h, l);
                ASSERT_EQ(fast, plain) << w << " x " << h << " line bytes " << l;
                // A fresh image for the there-and-back check. Its spare bits and extra bytes are
                // zero from the start, so the expected result doesn't depend on what a turn does
                // with noise past the width.
                auto clean = RandomBytes(static_cast<size_t>(l) * h, seed++);
                ClearSpare(clean, w, h, l);
                auto twice = clean;
                Band_Rotate180(twice.data(), w, h, l);
                Band_Rotate180(twice.data(), w, h, l);
                EXPECT_EQ(twice, clean) << "twice, " << w << " x " << h << " line bytes " << l;
            }
}

TEST(ImageProcKernels, Rotate180OfOneLine) {
    // The first of 16 pixels must end up last: both the byte order and the bits within each byte
    // are reversed, which turns 0x80 0x00 into 0x00 0x01.
    std::vector<BYTE> line = {0x80, 0x00};
    Band_Rotate180(line.data(), 16, 1, 2);
    EXPECT_EQ(line, (std::vector<BYTE>{0x00, 0x01}));
    // An odd number of bytes: the middle byte is reversed in place.
    std::vector<BYTE> odd = {0x80, 0x03, 0x00};
    // With three bytes the outer two change places and the middle one meets itself: 0x03 reversed
    // is 0xC0. Code that only swaps pairs would leave it as it was.
    Band_Rotate180(odd.data(), 24, 1, 3);
    EXPECT_EQ(odd, (std::vector<BYTE>{0x00, 0xC0, 0x01}));
}

TEST(ImageProcKernels, Rotate180MatchesPlainAroundTheVectorSteps) {
    // The fast form works from both ends 32 and 16 bytes at a time while
    // enough bytes are left, then 8, then single bytes: one-line images
    // whose byte counts fall on and beside those steps, with and without
    // spare bits, and a few large ones.
    unsigned seed = 1300;
    std::vector<std::pair<int, int>> sizes;  // width, height
    // The width is computed back from the byte count: 17 bytes with 5 spare bits are 131 pixels,
    // and LineBytes(131) is 17 again. Spare bits mean that the reversed line must also be shifted
    // to start at the left edge.
    for (int bytes : {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 66, 95, 96, 97, 127, 128, 129, 130, 191, 192, 193, 257})
        for (int spare : {0, 1, 5, 7}) sizes.emplace_back(bytes * 8 - spare, 1);
    sizes.insert(sizes.end(), {{4768, 1}, {4761, 3}, {1001, 77}, {999, 64}, {4768, 129}, {13, 1000}});
    for (const auto& [w, h] : sizes)
        for (int extra : {0, 1, 3}) {
            // Widens the line once more, so the spare part at the end may hold whole bytes as well
            // as single bits.
            const int l = LineBytes(w) + extra;
            auto fast = RandomBytes(static_cast<size_t>(l) * h, seed++);
            auto plain = fast;
            Band_Rotate180(fast.data(), w, h, l);
            Band_Rotate180Plain(plain.data(), w, h, l);
            ASSERT_EQ(fast, plain) << w << " x " << h << " line bytes " << l;
        }
}

TEST(ImageProcKernels, ToolkitHalftoneMatchesPerPixelReference) {
    int mw600, mh600, mw1200, mh1200;
    const BYTE* m600 = Band_GetHalftoneMatrix(600, &mw600, &mh600);
    const BYTE* m1200 = Band_GetHalftoneMatrix(1200, &mw1200, &mh1200);
    // A matrix 5 cells wide never lines up with the 8 pixels of a target byte or with a power of
    // two, so the general repeat of the cells is tested and not only the built-in square ones.
    const auto odd = RandomBytes(15, 3);
    struct {
        const char* what;
        const BYTE* m;
        int mw, mh, resolution;
    } matrices[] = {
        {"600 dpi", m600, mw600, mh600, 600}, {"1200 dpi", m1200, mw1200, mh1200, 1200}, {"5 x 3", odd.data(), 5, 3, 600}};
    unsigned seed = 4000;
    for (const auto& m : matrices)
        for (int w : {1, 7, 8, 9, 63, 64, 65, 129, 200})
            for (int lines : {1, 3, 130})
                for (int density : {1, 4, 7})
                    for (int firstRow : {0, 37}) {
                        // Every fifth pixel is overwritten with 0 or 255 in turn: index 0 gets 0,
                        // 5 gets 255, 10 gets 0. Noise alone would seldom reach both ends of the
                        // range, where a comparison with a threshold is most easily off by one.
                        auto gray = RandomBytes(static_cast<size_t>(w) * lines, seed++);
                        for (size_t i = 0; i < gray.size(); i += 5) gray[i] = (i / 5) % 2 ? 255 : 0;
                        auto fast = gray, plain = gray;
                        // A fresh copy of the cells is handed over for each call, so the plain
                        // reference below reads the original matrix whatever the call does with
                        // its argument.
                        std::vector<BYTE> copy(m.m, m.m + static_cast<size_t>(m.mw) * m.mh);
                        // Works in place: the gray buffer goes in with w bytes a line and the
                        // packed 1-bit lines come out at its front. For w = 9 each line shrinks
                        // from 9 bytes to 2.
                        ASSERT_EQ(iBitmap_GrayToHalftone(fast.data(), m.resolution, density, copy.data(), m.mw, m.mh,
                                                         firstRow, w, lines),
                                  1);
                        Band_HalftonePlain(plain.data(), m.resolution, density, m.m, m.mw, m.mh, firstRow, w, lines);
                        // Only the packed part is the result. What lies behind it in the buffer is
                        // leftover and isn't compared.
                        const size_t packed = static_cast<size_t>(LineBytes(w)) * lines;
                        ASSERT_TRUE(std::equal(fast.begin(), fast.begin() + packed, plain.begin()))
                            << m.what << " " << w << " x " << lines << " density " << density << " row " << firstRow;
                    }
}

TEST(ImageProcKernels, HalftoneMatricesUseTheirRangeEvenly) {
    struct {
        // The bounds follow from dividing cells by values: 16384 / 255 is about 64.3, so each
        // value is used 64 or 65 times, and 1024 / 255 is just over 4, so 4 or 5 times. The two
        // matrices also leave out different ends of the range, 255 at 600 dpi and 0 at 1200 dpi.
        int resolution, side, low, high, minCount, maxCount;
    } cases[] = {
        // 16384 cells over 255 values; 1024 cells over 255 values.
        {600, 128, 0, 254, 64, 65},
        {1200, 32, 1, 255, 4, 5},
    };
    for (const auto& c : cases) {
        int w = 0, h = 0;
        const BYTE* m = Band_GetHalftoneMatrix(c.resolution, &w, &h);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(w, c.side);
        EXPECT_EQ(h, c.side);
        std::vector<int> count(256, 0);
        // The cells are bytes, so 256 counters cover every value that can occur, including the one
        // that must not be used.
        for (int i = 0; i < w * h; ++i) ++count[m[i]];
        for (int v = 0; v < 256; ++v) {
            if (v < c.low || v > c.high)
                EXPECT_EQ(count[v], 0) << c.resolution << " value " << v;
            else
                EXPECT_TRUE(count[v] >= c.minCount && count[v] <= c.maxCount)
                    << c.resolution << " value " << v << " used " << count[v];
        }
    }
    // Both start at 1 so that the zeros checked below must have been written by the call. A
    // resolution without a matrix gives null and an empty size; callers have to test for that.
    int w = 1, h = 1;
    EXPECT_EQ(Band_GetHalftoneMatrix(300, &w, &h), nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
}

// ---------------------------------------------------------------------------
// Halftone step

TEST_F(ImageProc, Gray2HalftoneUsesTheMatrixRowOfThePageHeight) {
    // The first line of the page uses matrix row 37 and not row 0. With a height that is a
    // multiple of 128 the two would be the same and a wrong starting row would go unnoticed.
    const int w = 77, h = 37;  // the row phase (h + k) mod 128 matters at this height
    auto gray = RandomBytes(static_cast<size_t>(w) * h, 11);
    TestPage page;
    page.SetGray(w, h, gray);
    ASSERT_EQ(Band_Gray2Halftone(&page.p), 1);
    EXPECT_EQ(page.p.bitsPerPixel, 1u);
    // 77 pixels become 10 bytes a line. The width in pixels stays, while bytes per line, total
    // size and bits per pixel have to change together or later steps would read the image wrongly.
    EXPECT_EQ(page.p.fmWidthBytes, static_cast<DWORD>(LineBytes(w)));
    EXPECT_EQ(page.p.size, static_cast<DWORD>(LineBytes(w) * h));
    EXPECT_EQ(page.p.fmWidth, static_cast<DWORD>(w));
    int mw, mh;
    const BYTE* m = Band_GetHalftoneMatrix(600, &mw, &mh);
    auto ref = gray;
    // The page height is passed as the first row, which is how the page step chooses its phase.
    Band_HalftonePlain(ref.data(), 600, 4, m, mw, mh, h, w, h);
    // The reference is made in place too; cutting it to the packed size removes the gray bytes
    // left behind the result.
    ref.resize(static_cast<size_t>(LineBytes(w)) * h);
    EXPECT_EQ(page.Bytes(), ref);
}

TEST_F(ImageProc, Gray2HalftoneWithoutMatrixIsOneThreshold) {
    zt::TempRoot root;
    const std::string ini = root.Path("C/Users/Public/Documents/Zep7k1.ini");
    // Switching the halftone off in the settings file replaces the matrix by a flat one, so every
    // pixel meets the same threshold. The section name is in lower case here and capitalised in
    // the other tests; both are found.
    zt::WriteFile(ini, "[debug]\r\nApplyHalftone=0\r\n");
    // The page keeps only the pointer from c_str(), so this string has to stay alive and unchanged
    // as long as the page is processed.
    const std::u16string settings = zplat::UnmapPath(ini);
    // Every gray value on every line: at 600 dpi and density 4 the flat
    // matrix makes 154 and above white, everything darker black.
    const int w = 256, h = 3;
    std::vector<BYTE> gray(static_cast<size_t>(w) * h);
    // Column x holds gray value x, so one line is the whole range and the position of the first
    // white pixel is the threshold itself. Three lines show that it doesn't move with the row.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) gray[static_cast<size_t>(y) * w + x] = static_cast<BYTE>(x);
    TestPage page;
    page.SetGray(w, h, gray);
    page.p.settingsFile = settings.c_str();
    ASSERT_EQ(Band_Gray2Halftone(&page.p), 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ASSERT_EQ(page.At(x, y), x >= 154) << x << "," << y;
}

TEST_F(ImageProc, Gray2HalftoneTakesTheDevelopersMatrix) {
    zt::TempRoot root;
    const std::string table = root.Path("C/ht.bin");
    const BYTE cells[6] = {10, 200, 60, 250, 120, 30};  // 3 x 2
    // The table is written as bare cells, row after row and without a header, so its shape must
    // come from HWIDTH and HHEIGHT in the settings. The explicit length keeps the bytes from being
    // treated as text.
    zt::WriteFile(table, std::string(reinterpret_cast<const char*>(cells), 6));
    const std::string ini = root.Path("C/Users/Public/Documents/Zep7k1.ini");
    zt::WriteFile(ini, "[Debug]\r\nHNAME=" + Utf16ToUtf8(zplat::UnmapPath(table)) + "\r\nHWIDTH=3\r\nHHEIGHT=2\r\n");
    const std::u16string settings = zplat::UnmapPath(ini);
    const int w = 41, h = 5;
    auto gray = RandomBytes(static_cast<size_t>(w) * h, 21);
    TestPage page;
    page.SetGray(w, h, gray);
    page.p.settingsFile = settings.c_str();
    ASSERT_EQ(Band_Gray2Halftone(&page.p), 1);
    // The reference runs the same cells as a 3 x 2 matrix with the page height as first row, 5
    // here, so the developer's table obeys the same phase rule as the built-in one.
    auto ref = gray;
    Band_HalftonePlain(ref.data(), 600, 4, cells, 3, 2, h, w, h);
    ref.resize(static_cast<size_t>(LineBytes(w)) * h);
    EXPECT_EQ(page.Bytes(), ref);
}

TEST_F(ImageProc, Gray2HalftoneRefusesAResolutionWithoutMatrix) {
    TestPage page;
    page.SetGray(16, 4, 100);
    page.p.resolution = 300;
    // The refusal must leave the page as it was, still 8-bit with 16 bytes a line and 64 bytes of
    // gray. A caller that gets 0 can still free or use the image.
    EXPECT_EQ(Band_Gray2Halftone(&page.p), 0);
    EXPECT_EQ(page.p.bitsPerPixel, 8u);
    EXPECT_EQ(page.p.fmWidthBytes, 16u);
    EXPECT_EQ(page.Bytes(), std::vector<BYTE>(64, 100));
}

// ---------------------------------------------------------------------------
// Crop and placement

TEST(ImageProcCrop, ShorterAndLongerLines) {
    // 1 bit: 40 x 10 (5 bytes) to 24 x 6 (3 bytes).
    const auto src = RandomBytes(50, 5);
    auto img = src;
    Band_CropImage(img.data(), 40, 10, 5, 24, 6, 3);
    for (int y = 0; y < 6; ++y)
        for (int i = 0; i < 3; ++i) ASSERT_EQ(img[y * 3 + i], src[y * 5 + i]) << y << "," << i;
    // Gray: 9 x 4 to 5 x 9 lines: only 4 lines exist.
    const auto g = RandomBytes(36, 6);
    auto gi = g;
    // The target asks for more lines than the source has. The loop below looks only at the four
    // lines that exist; the contents of the others aren't laid down here.
    Band_CropImage(gi.data(), 9, 4, 9, 5, 9, 5);
    for (int y = 0; y < 4; ++y)
        for (int i = 0; i < 5; ++i) ASSERT_EQ(gi[y * 5 + i], g[y * 9 + i]);
    // Longer target lines move lines up the buffer without overwriting
    // lines not yet moved.
    std::vector<BYTE> up(8 * 6, 0);
    for (int y = 0; y < 8; ++y)
        for (int i = 0; i < 3; ++i) up[y * 3 + i] = static_cast<BYTE>(y * 16 + i);
    Band_CropImage(up.data(), 24, 8, 3, 48, 8, 6);
    for (int y = 0; y < 8; ++y)
        for (int i = 0; i < 3; ++i) ASSERT_EQ(up[y * 6 + i], static_cast<BYTE>(y * 16 + i)) << y;
}

TEST_F(ImageProc, WholePagePassesAPageOfThePrintableSize) {
    TestPage page;
    const auto bits = RandomBytes(static_cast<size_t>(596) * 6816, 8);
    page.Set1Bit(4768, 6816, bits);
    // The pointer is kept to show that a page which already has the printable size stays in its
    // buffer and isn't copied to a new one.
    const LPBYTE before = page.p.fmBits;
    ASSERT_EQ(Band_WholePageAdjust(&page.p), 1);
    EXPECT_EQ(page.p.fmBits, before);
    EXPECT_EQ(page.p.fmWidth, 4768u);
    EXPECT_EQ(page.p.fmHeight, 6816u);
    EXPECT_EQ(page.Bytes(), bits);
}

// Checks that the page is the source at (x, y) on white: every pixel of the
// lines around the picture's edges and of every 53rd line.
void ExpectPlaced(const TestPage& page, const std::vector<BYTE>& src, int sw, int sh, int x0, int y0, const char* what) {
    // Line length comes from the source's own width, not from the page, since the source is the
    // tightly packed picture before placement.
    const int sl = LineBytes(sw);
    const int ph = static_cast<int>(page.p.fmHeight);
    std::vector<int> rows;
    // These are the rows just outside, on and just inside the top and bottom edges, plus the ends
    // of the page. The filter below drops those that fall outside, such as y0 - 1 when the picture
    // starts at 0.
    for (int y : {0, 1, y0 - 1, y0, y0 + 1, y0 + sh - 2, y0 + sh - 1, y0 + sh, ph - 1})
        if (y >= 0 && y < ph) rows.push_back(y);
    for (int y = 0; y < ph; y += 53) rows.push_back(y);
    size_t wrong = 0;
    for (int yy : rows)
        for (DWORD x = 0; x < page.p.fmWidth; ++x) {
            const DWORD y = static_cast<DWORD>(yy);
            // The page counters are unsigned; they are made signed before subtracting so that a
            // pixel left of or above the picture gives a negative number and not a huge one.
            const int sx = static_cast<int>(x) - x0, sy = static_cast<int>(y) - y0;
            const bool inside = sx >= 0 && sx < sw && sy >= 0 && sy < sh;
            const bool want = inside ? Bit(src.data(), sl, sx, sy) : true;
            // Wrong pixels are counted and reported once at the end. An error in placement usually
            // hits thousands of pixels, and a message for each would bury the case name.
            if (page.At(static_cast<int>(x), static_cast<int>(y)) != want) ++wrong;
        }
    EXPECT_EQ(wrong, 0u) << what;
}

TEST_F(ImageProc, WholePageCentresOrKeepsTopLeft) {
    const int w = 3990, h = 6000;  // 3990 is not a whole number of bytes
    // 3990 pixels take 499 bytes with 2 spare bits, and those hold noise here. On the larger page
    // they become ordinary pixels right of the picture, so placement has to turn them white.
    const auto src = RandomBytes(static_cast<size_t>(LineBytes(w)) * h, 9);
    for (int centre : {1, 0}) {
        TestPage page;
        page.Set1Bit(w, h, src);
        page.p.centerImage = static_cast<SHORT>(centre);
        // The horizontal offset is rounded down to a whole byte, the vertical one is not. Bytes
        // per line and total size must follow the new page, 596 and 596 * 6816.
        ASSERT_EQ(Band_WholePageAdjust(&page.p), 1);
        EXPECT_EQ(page.p.fmWidth, 4768u);
        EXPECT_EQ(page.p.fmHeight, 6816u);
        EXPECT_EQ(page.p.fmWidthBytes, 596u);
        EXPECT_EQ(page.p.size, 596u * 6816u);
        // Centred: (4768 - 3990) / 2 = 389, down to 384; (6816 - 6000) / 2 = 408.
        ExpectPlaced(page, src, w, h, centre ? 384 : 0, centre ? 408 : 0, centre ? "centred" : "top left");
    }
}

TEST_F(ImageProc, WholePageGeometryOfTheUsualPapers) {
    struct {
        const char* name;
        SHORT code;
        int w, h;  // printable size at 600 dpi, default margin
    } papers[] = {{"A4", DMPAPER_A4, 4768, 6816},
                  {"Letter", DMPAPER_LETTER, 4896, 6400},
                  {"Legal", DMPAPER_LEGAL, 4896, 8192},
                  {"A5", DMPAPER_A5, 3296, 4768}};
    struct {
        const char* what;
        SHORT orientation;
        DWORD nup;
        // True when the page's width and height are exchanged. The 2-up layouts lie the other way
        // round from the sheet, so portrait swaps and landscape doesn't; for one and four pages
        // landscape is the one that swaps.
        bool swapped;
    } layouts[] = {{"portrait", 1, 1, false}, {"landscape", 2, 1, true}, {"2-up portrait", 1, 2, true},
                   {"2-up landscape", 2, 2, false}, {"4-up landscape", 2, 4, true}};
    unsigned seed = 70;
    for (const auto& paper : papers)
        for (const auto& l : layouts) {
            // A4 landscape, for example, is 6816 wide and 4768 high. The picture sizes derived
            // from it stay smaller than the page in both directions, so this test never cuts
            // anything.
            const int pw = l.swapped ? paper.h : paper.w, ph = l.swapped ? paper.w : paper.h;
            // 100 pixels narrower and 40 lines shorter: centred 48 (50 down to
            // a byte) in and 20 down.
            const int sw = pw - 100, sh = ph - 40;
            const auto src = RandomBytes(static_cast<size_t>(LineBytes(sw)) * sh, seed++);
            TestPage page;
            page.Set1Bit(sw, sh, src);
            page.p.paperCode = paper.code;
            page.p.orientation = l.orientation;
            page.p.NUP = l.nup;
            page.p.centerImage = 1;
            ASSERT_EQ(Band_WholePageAdjust(&page.p), 1) << paper.name << " " << l.what;
            ASSERT_EQ(page.p.fmWidth, static_cast<DWORD>(pw)) << paper.name << " " << l.what;
            ASSERT_EQ(page.p.fmHeight, static_cast<DWORD>(ph)) << paper.name << " " << l.what;
            const std::string what = std::string(paper.name) + " " + l.what;
            // Horizontally 100 / 2 = 50 goes down to 48, the next byte boundary; vertically 40 / 2
            // = 20 is used as it is.
            ExpectPlaced(page, src, sw, sh, 48, 20, what.c_str());
        }
}

TEST_F(ImageProc, WholePageCutsALargerImage) {
    // Lines of 600 bytes must shrink to 596 and 84 lines are dropped. Centring would give (4768 -
    // 4800) / 2 = -16.
    const int w = 4800, h = 6900;
    const auto src = RandomBytes(static_cast<size_t>(LineBytes(w)) * h, 12);
    TestPage page;
    page.Set1Bit(w, h, src);
    page.p.centerImage = 1;  // negative offsets count as 0
    ASSERT_EQ(Band_WholePageAdjust(&page.p), 1);
    ASSERT_EQ(page.p.fmWidth, 4768u);
    ASSERT_EQ(page.p.fmHeight, 6816u);
    ExpectPlaced(page, src, w, h, 0, 0, "cut");
    TestPage none;
    // A page that never got an image is refused with 0 and not treated as blank paper.
    EXPECT_EQ(Band_WholePageAdjust(&none.p), 0);
}

// ---------------------------------------------------------------------------
// Scaling

TEST_F(ImageProc, ScaleWithoutFitKeepsThePageSize) {
    // 80 %: the picture fills the top left 160 x 80 of the 200 x 100 page.
    TestPage page;
    page.SetGray(200, 100, 0);
    // The scale option stays at the constructor's 2. The output box is 80 % of 200 x 100, and the
    // rest of the page must be filled with 255, not left with the old black.
    page.p.imgScale = 800;
    page.p.outXPhys = 160;
    page.p.outYPhys = 80;
    ASSERT_EQ(Band_ScalePage(&page.p), 1);
    ASSERT_EQ(page.p.fmWidth, 200u);
    ASSERT_EQ(page.p.fmHeight, 100u);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x)
            ASSERT_EQ(page.p.fmBits[y * 200 + x], (x < 160 && y < 80) ? 0 : 255) << x << "," << y;
}

TEST_F(ImageProc, ScaleToFitMakesTheOutputSize) {
    // Half size into a taller box: the lines the picture doesn't reach are white.
    std::vector<BYTE> gray(400 * 300);
    // The left half is black and the right half white, so one column from each side is enough to
    // see whether the picture was scaled across the right width.
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x) gray[y * 400 + x] = x < 200 ? 0 : 255;
    TestPage page;
    page.SetGray(400, 300, gray);
    // Option 1 gives the page the size of the output box. All size fields change, and at one byte
    // a pixel the line length is 200 again.
    page.p.scaleOption = 1;
    page.p.imgScale = 500;
    page.p.outXPhys = 200;
    page.p.outYPhys = 192;
    ASSERT_EQ(Band_ScalePage(&page.p), 1);
    ASSERT_EQ(page.p.fmWidth, 200u);
    ASSERT_EQ(page.p.fmHeight, 192u);
    ASSERT_EQ(page.p.fmWidthBytes, 200u);
    ASSERT_EQ(page.p.size, 200u * 192u);
    // The 300 source lines become 150 at half scale, which leaves 42 of the 192 lines below the
    // picture. Column 10 lies in the black half and column 190 in the white one, both well away
    // from the boundary at 100.
    for (int y = 0; y < 192; ++y) {
        EXPECT_EQ(page.p.fmBits[y * 200 + 10], y < 150 ? 0 : 255) << y;
        EXPECT_EQ(page.p.fmBits[y * 200 + 190], 255) << y;
    }
    // 100 % changes nothing.
    TestPage same;
    // The first gray byte is 0, so this is a plain black page. It keeps the 100 % scale of the
    // constructor, and the same pointer afterwards shows that no buffer was exchanged.
    same.SetGray(64, 32, gray.front());
    same.p.scaleOption = 1;
    const LPBYTE before = same.p.fmBits;
    ASSERT_EQ(Band_ScalePage(&same.p), 1);
    EXPECT_EQ(same.p.fmBits, before);
    EXPECT_EQ(same.p.fmWidth, 64u);
}

// ---------------------------------------------------------------------------
// Quality text edges

TEST_F(ImageProc, BorderProcMakesTextEdgesSolid) {
    // A mid-gray square on white: its outline becomes black, its inside is
    // the ordinary halftone, the paper stays white.
    const int n = 64, lo = 16, hi = 47;
    std::vector<BYTE> gray(n * n, 255);
    for (int y = lo; y <= hi; ++y)
        for (int x = lo; x <= hi; ++x) gray[y * n + x] = 128;
    TestPage page;
    page.SetGray(n, n, gray);
    // Set after SetGray, which puts the page into fit mode.
    page.p.colorMode = PDEV_COLOR_24_QUALITY;
    ASSERT_EQ(Band_BorderProc(&page.p), 1);
    ASSERT_EQ(page.p.bitsPerPixel, 1u);
    int mw, mh;
    const BYTE* m = Band_GetHalftoneMatrix(600, &mw, &mh);
    auto plain = gray;
    // The reference uses the page height, 64, as first matrix row, as the page step does. Without
    // that phase the inside of the square couldn't match pixel for pixel.
    Band_HalftonePlain(plain.data(), 600, 4, m, mw, mh, n, n, n);
    int insideWhite = 0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const bool inSquare = x >= lo && x <= hi && y >= lo && y <= hi;
            const bool outline = inSquare && (x == lo || x == hi || y == lo || y == hi);
            if (outline)
                ASSERT_FALSE(page.At(x, y)) << "outline " << x << "," << y;
            else if (inSquare)
                ASSERT_EQ(page.At(x, y), Bit(plain.data(), n / 8, x, y)) << "inside " << x << "," << y;
            else
                ASSERT_TRUE(page.At(x, y)) << "paper " << x << "," << y;
            // Counts white pixels inside the square. If the reference halftone of 128 happened to
            // be solid black, the comparison above would pass without telling outline and inside
            // apart.
            if (inSquare && !outline && page.At(x, y)) ++insideWhite;
        }
    EXPECT_GT(insideWhite, 0) << "the inside is halftoned, not solid";
}

// Grey images the edge mask is tried on: noise, values around the edge
// threshold, and text-like strokes (white with black and grey runs).
std::vector<BYTE> EdgeTestImage(int w, int h, int kind, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<BYTE> g(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < g.size(); ++i) {
        switch (kind) {
        // Plain noise over the whole range, where nearly every pixel has a neighbour of a
        // different value.
        case 0: g[i] = static_cast<BYTE>(rng()); break;
        case 1: g[i] = static_cast<BYTE>(200 + rng() % 56); break;  // light, near white
        // About one pixel in seven is ink: a third of those is black and the others lie between 0
        // and 159. Everything else is pure white, so dark pixels mostly stand on their own.
        case 2: g[i] = rng() % 7 == 0 ? static_cast<BYTE>(rng() % 3 == 0 ? 0 : rng() % 160) : 255; break;
        default: g[i] = (rng() & 1) ? 255 : 0; break;
        }
    }
    return g;
}

TEST(ImageProcQuality, EdgeMaskMatchesPlainAtOddSizes) {
    std::vector<int> widths(kWidths, kWidths + std::size(kWidths));
    // Adds very narrow lines, sizes around 48 and 80, a few long odd ones and the full page width,
    // so that both the wide steps and the handling of the two line ends are reached.
    widths.insert(widths.end(), {2, 5, 47, 48, 49, 79, 80, 81, 255, 1001, 4768});
    unsigned seed = 2100;
    for (int w : widths)
        for (int h : {1, 2, 3, 5, 17})
            for (int kind = 0; kind < 4; ++kind) {
                const auto gray = EdgeTestImage(w, h, kind, seed++);
                const size_t packed = static_cast<size_t>(LineBytes(w)) * h;
                // The plain form writes the packed mask over the front of its gray input, so it
                // gets its own copy, which is cut to the mask size afterwards.
                auto plain = gray;
                ASSERT_EQ(Band_QualityEdgeMaskPlain(plain.data(), w, h), 1);
                plain.resize(packed);
                // Into a separate mask (with a guard byte after it) and in place.
                std::vector<BYTE> mask(packed + 1, 0xA5);
                // The mask is exactly LineBytes(w) * h bytes. The extra byte behind it must keep
                // its value, since a fast form that stores whole words could easily write past the
                // last line.
                ASSERT_EQ(Band_QualityEdgeMask(gray.data(), w, h, mask.data()), 1);
                EXPECT_EQ(mask[packed], 0xA5) << "past the mask, " << w << " x " << h;
                mask.resize(packed);
                ASSERT_EQ(mask, plain) << w << " x " << h << " kind " << kind;
                auto inPlace = gray;
                // Input and output may be the same buffer. The narrowest case is the hardest: at
                // width 1 a mask line is as long as a gray line, so writing mask line y replaces
                // gray line y.
                ASSERT_EQ(Band_QualityEdgeMask(inPlace.data(), w, h, inPlace.data()), 1);
                inPlace.resize(packed);
                ASSERT_EQ(inPlace, plain) << "in place, " << w << " x " << h << " kind " << kind;
            }
}

TEST(ImageProcQuality, EdgeMaskRefusesBadArguments) {
    BYTE g[4] = {0, 0, 0, 0};
    // A null image, a null mask and a zero size each give 0, so callers can tell a refusal from a
    // finished mask, which returns 1.
    EXPECT_EQ(Band_QualityEdgeMask(nullptr, 2, 2, g), 0);
    EXPECT_EQ(Band_QualityEdgeMask(g, 2, 2, nullptr), 0);
    EXPECT_EQ(Band_QualityEdgeMask(g, 0, 2, g), 0);
    EXPECT_EQ(Band_QualityEdgeMask(g, 2, 0, g), 0);
    EXPECT_EQ(Band_QualityEdgeMaskPlain(nullptr, 2, 2), 0);
}

TEST(ImageProcQuality, FilterMasksDarkPixelsAmongLighterOnes) {
    // One black pixel on white, width not a whole number of bytes.
    const int w = 13, h = 5;
    std::vector<BYTE> gray(w * h, 255);
    // Gray index 2 * 13 + 9 = 35. In the packed result the same pixel is bit 0x40 of byte 2 * 2 +
    // 1 = 5, because the filter writes its mask in place with 2 bytes a line.
    gray[2 * w + 9] = 0;
    ASSERT_EQ(MISC_QualityFilter(gray.data(), w, h), 1);
    // In the mask a 1 marks a dark pixel to be strengthened, which is the opposite of the page
    // image, where 1 is white. The white neighbours of the black pixel must stay 0.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) EXPECT_EQ(Bit(gray.data(), LineBytes(w), x, y), x == 9 && y == 2) << x << "," << y;
}

// ---------------------------------------------------------------------------
// The first half of the chain

struct Calls {
    // Reached by the hooks through the page's owner pointer, so it must outlive the call of the
    // chain. The counters show how often each hook ran, and order shows in which sequence.
    int watermark = 0;
    int nup = 0;
    // What the placing hook returns; a test sets it to 0 to play a sheet that can't take the page.
    int nupResult = 1;
    std::vector<int> order;
};
int WatermarkHook(IMGPROC_PAGE* page, void* owner) {
    auto* c = static_cast<Calls*>(owner);
    ++c->watermark;
    c->order.push_back(1);
    // Clearing the highest bit of the first byte turns exactly one white pixel black, which
    // Zeros() can then find in the finished page.
    page->fmBits[0] &= 0x7F;  // the watermark darkens the top left pixel
    return 1;
}
int NupHook(IMGPROC_PAGE*, void* owner) {
    auto* c = static_cast<Calls*>(owner);
    ++c->nup;
    c->order.push_back(2);
    return c->nupResult;
}

TEST_F(ImageProc, OneUpPageIsPlacedWatermarkedAndReady) {
    // The calls record and the page are made anew for each plane, so the second round can't
    // inherit a watermark or a count from the first.
    for (BYTE plane : {0, 1}) {
        Calls calls;
        TestPage page;
        // Smaller than the printable area, so the page really has to be placed. The placing hook
        // for sheets is set as well, to show that a one-up page doesn't use it.
        page.Set1Bit(4000, 6000, 0xFF);
        page.p.plane = plane;
        page.p.wmKind = 1;
        page.p.owner = &calls;
        page.p.applyWatermark = WatermarkHook;
        page.p.nupPlace = NupHook;
        ASSERT_EQ(Band_PrintOneBandProc(&page.p), 1);
        EXPECT_EQ(page.p.ContinueProc, 1u);
        EXPECT_EQ(page.p.fmWidth, 4768u);
        EXPECT_EQ(page.p.fmHeight, 6816u);
        EXPECT_EQ(calls.nup, 0);
        // Only the main plane carries the watermark on a one-up page.
        EXPECT_EQ(calls.watermark, plane == 0 ? 1 : 0);
        // One black pixel on the main plane is the watermark, and none on the second. It also
        // proves that the white added around the picture has no black in it.
        EXPECT_EQ(page.Zeros(), plane == 0 ? 1u : 0u);
    }
}

TEST_F(ImageProc, NupPageGoesToItsSheet) {
    Calls calls;
    TestPage page;
    // A logical page for a sheet of four, smaller than the A4 printable area. If the whole-page
    // placement ran, the width would change to 4768.
    page.Set1Bit(2304, 3328, 0xFF);
    page.p.NUP = 4;
    page.p.wmKind = 2;
    page.p.owner = &calls;
    page.p.applyWatermark = WatermarkHook;
    page.p.nupPlace = NupHook;
    ASSERT_EQ(Band_PrintOneBandProc(&page.p), 1);
    EXPECT_EQ(page.p.ContinueProc, 0u) << "the sheet is sent, not the page";
    EXPECT_EQ(calls.order, (std::vector<int>{1, 2})) << "watermark on the logical page, then the cell";
    EXPECT_EQ(page.p.fmWidth, 2304u) << "no placement on the whole page";

    // The same page is run twice more. A placing hook that returns 0 makes the chain return 0, and
    // so does a sheet page without any placing hook.
    calls = Calls{};
    calls.nupResult = 0;
    EXPECT_EQ(Band_PrintOneBandProc(&page.p), 0);
    page.p.nupPlace = nullptr;
    EXPECT_EQ(Band_PrintOneBandProc(&page.p), 0);
}

TEST_F(ImageProc, FitToPageGrayPageIsScaledHalftonedAndPlaced) {
    // White paper with a black 100 x 100 corner. Only the values 0 and 255 occur, which halftone
    // to solid black and solid white, so the result can be counted exactly.
    std::vector<BYTE> gray(400 * 300, 255);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) gray[y * 400 + x] = 0;
    TestPage page;
    page.SetGray(400, 300, gray);
    // Half scale gives a 200 x 150 picture, which is then halftoned and placed at the top left of
    // the A4 page, as centring is off.
    page.p.scaleOption = 1;
    page.p.imgScale = 500;
    page.p.outXPhys = 200;
    page.p.outYPhys = 150;
    ASSERT_EQ(Band_PrintOneBandProc(&page.p), 1);
    EXPECT_EQ(page.p.ContinueProc, 1u);
    EXPECT_EQ(page.p.bitsPerPixel, 1u);
    ASSERT_EQ(page.p.fmWidth, 4768u);
    ASSERT_EQ(page.p.fmHeight, 6816u);
    // The black corner, halved, at the top left; the rest white.
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x) ASSERT_EQ(page.At(x, y), !(x < 50 && y < 50)) << x << "," << y;
    // 50 x 50 black pixels over the whole page. Together with the corner check this rules out
    // stray dots anywhere else.
    EXPECT_EQ(page.Zeros(), 2500u);
}

TEST_F(ImageProc, QualityPageIsCroppedToTheOutputFirst) {
    // Everything past the 64 x 64 output is black: after the crop none of it is left.
    std::vector<BYTE> gray(80 * 70, 0);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) gray[y * 80 + x] = 255;
    TestPage page;
    page.SetGray(80, 70, gray);
    page.p.colorMode = PDEV_COLOR_24_QUALITY;
    // The crop goes from 80 x 70 to 64 x 64. The 5600 - 4096 = 1504 pixels outside are black, so a
    // missing crop, or one after the edge step, would leave black on the page.
    page.p.outXPhys = page.p.XPhys = 64;
    page.p.outYPhys = page.p.YPhys = 64;
    ASSERT_EQ(Band_PrintOneBandProc(&page.p), 1);
    ASSERT_EQ(page.p.fmWidth, 4768u);
    EXPECT_EQ(page.Zeros(), 0u);
}

TEST_F(ImageProc, SecondColourPlaneKeepsEveryDrawnPixel) {
    // A light gray that the main plane halftones to mostly white is full
    // colour in the second plane.
    for (BYTE plane : {0, 1}) {
        TestPage page;
        // A single tone of 230 fills the picture, so any white in it comes from the halftone and
        // not from the drawing.
        page.SetGray(64, 64, 230);
        page.p.plane = plane;
        page.p.outXPhys = page.p.XPhys = 64;
        page.p.outYPhys = page.p.YPhys = 64;
        ASSERT_EQ(Band_PrintOneBandProc(&page.p), 1);
        // Counted in the 64 x 64 corner only, because the finished page has been placed on a full
        // A4 page that is white elsewhere.
        size_t drawn = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) drawn += page.At(x, y) ? 0 : 1;
        // The second plane must have all 4096 pixels drawn, the main plane fewer than 2048.
        if (plane == 1)
            EXPECT_EQ(drawn, 64u * 64u);
        else
            EXPECT_LT(drawn, 64u * 64u / 2);
    }
}

// ---------------------------------------------------------------------------
// The second half

TEST_F(ImageProc, InversionAndNegative) {
    // A white page as drawn: inverted it has no black dot; as a negative it
    // stays all 1 bits, every pixel a black dot.
    for (DWORD negative : {0u, 1u}) {
        // The page is given as drawn, 1 for white, and leaves in printer polarity, 1 for black.
        // The negative skips that exchange, so all 128 * 40 = 5120 pixels count as dots.
        TestPage page;
        page.Set1Bit(128, 40, 0xFF);
        page.p.negative = negative;
        ASSERT_EQ(Band_EnhanceProc(&page.p), 1);
        EXPECT_EQ(page.Bytes(), std::vector<BYTE>(16 * 40, negative ? 0xFF : 0x00));
        EXPECT_EQ(page.p.blackDots, negative ? 128u * 40u : 0u);
    }
    // Known drawing: 37 black pixels drawn are 37 black dots.
    std::vector<BYTE> drawn(16 * 40, 0xFF);
    // Steps of 17 bytes reach byte 612 at i = 36, below the 640 bytes of the image, so no byte is
    // hit twice and the 37 cleared bits are 37 different pixels.
    for (int i = 0; i < 37; ++i) drawn[i * 17 % drawn.size()] &= static_cast<BYTE>(~(1 << (i % 8)));
    TestPage page;
    page.Set1Bit(128, 40, drawn);
    ASSERT_EQ(Band_EnhanceProc(&page.p), 1);
    EXPECT_EQ(page.p.blackDots, 37u);
}

TEST_F(ImageProc, TurnedForTheFeedOnlyWhenNeeded) {
    // One pixel drawn at (5, 2) of a 64 x 16 page.
    std::vector<BYTE> drawn(8 * 16, 0xFF);
    drawn[2 * 8] = static_cast<BYTE>(~0x04);
    struct {
        SHORT orientation;
        bool turned;
    } cases[] = {{DMORIENT_PORTRAIT, false}, {DMORIENT_LANDSCAPE, true}};
    // Both cases use the same feed, so the orientation alone decides whether the page is turned.
    // The dot count must be 1 either way.
    for (const auto& c : cases) {
        TestPage page;
        page.Set1Bit(64, 16, drawn);
        page.p.orientation = c.orientation;
        page.p.feeding = PAPER_FEED_SHORT_EDGE;
        ASSERT_EQ(Band_EnhanceProc(&page.p), 1);
        EXPECT_EQ(page.p.blackDots, 1u);
        if (c.turned) {
            // 64 x 16 becomes 16 x 64 with 2 bytes a line. The pixel (5, 2) moves to column 16 - 1
            // - 2 = 13, row 5, and reads as 1 because the page has been inverted by then.
            ASSERT_EQ(page.p.fmWidth, 16u);
            ASSERT_EQ(page.p.fmHeight, 64u);
            ASSERT_EQ(page.p.fmWidthBytes, 2u);
            EXPECT_TRUE(page.At(16 - 1 - 2, 5)) << "clockwise: column H - 1 - y, row x";
        } else {
            ASSERT_EQ(page.p.fmWidth, 64u);
            EXPECT_TRUE(page.At(5, 2));
        }
    }
}

TEST_F(ImageProc, RotatePageSwapsTheSize) {
    const int w = 40, h = 24;
    // Both sides are whole bytes, 5 and 3 a line, so the random image has no spare bits and can be
    // compared completely.
    const auto bits = RandomBytes(static_cast<size_t>(LineBytes(w)) * h, 31);
    TestPage page;
    page.Set1Bit(w, h, bits);
    // The turned image needs a buffer of another shape, 3 * 40 = 120 bytes, and width, height,
    // line bytes and size have to be changed with it. Direction 1 is clockwise, as in the loop
    // tests.
    ASSERT_EQ(Band_RotatePage(&page.p, 1), 1);
    EXPECT_EQ(page.p.fmWidth, static_cast<DWORD>(h));
    EXPECT_EQ(page.p.fmHeight, static_cast<DWORD>(w));
    EXPECT_EQ(page.p.fmWidthBytes, static_cast<DWORD>(LineBytes(h)));
    EXPECT_EQ(page.p.size, static_cast<DWORD>(LineBytes(h) * w));
    std::vector<BYTE> ref(static_cast<size_t>(LineBytes(h)) * w);
    Band_Rotate90Plain(bits.data(), ref.data(), LineBytes(w), LineBytes(h), w, h, 1);
    EXPECT_EQ(page.Bytes(), ref);
    TestPage none;
    EXPECT_EQ(Band_RotatePage(&none.p, 1), 0);
}

TEST_F(ImageProc, Rotate180OnRequest) {
    const int w = 96, h = 33;
    const auto bits = RandomBytes(static_cast<size_t>(LineBytes(w)) * h, 41);
    TestPage page;
    page.Set1Bit(w, h, bits);
    page.p.rotate180 = 1;
    ASSERT_EQ(Band_EnhanceProc(&page.p), 1);
    // The reference is inverted and then turned by 180 degrees. At 96 pixels a line there are no
    // spare bits, so the order of these two steps makes no difference here.
    auto ref = bits;
    Band_InvertBitsPlain(ref.data(), ref.size());
    Band_Rotate180Plain(ref.data(), w, h, LineBytes(w));
    EXPECT_EQ(page.Bytes(), ref);
}

TEST_F(ImageProc, TwinColourStacksMainPlaneOnTop) {
    const int w = 64, h = 20;
    const DWORD lb = LineBytes(w);
    // One buffer for both planes: 2 * 20 lines of 8 bytes, 320 in all. It isn't freed in the test
    // because the second page takes it over and releases it.
    const LPBYTE twin = Alloc(2 * h * lb);
    std::memset(twin, 0xEE, 2 * h * lb);  // old memory
    std::vector<BYTE> mainDrawn(lb * h, 0xFF), secondDrawn(lb * h, 0xFF);
    mainDrawn[0] = 0x7F;          // main plane: pixel (0, 0)
    secondDrawn[lb * h - 1] = 0xFE;  // second plane: pixel (63, 19)
    // Gives each page its own image but the same shared buffer. ContinueProc is set to 1
    // beforehand, so the 0 expected on the main plane must come from the step itself.
    auto twinPage = [&](TestPage& page, BYTE plane, const std::vector<BYTE>& drawn) {
        page.Set1Bit(w, h, drawn);
        page.p.twinColor = 1;
        page.p.plane = plane;
        page.p.twinBits = twin;
        page.p.twinWidthBytes = lb;
        page.p.twinLines = 2 * h;
        page.p.ContinueProc = 1;
    };
    TestPage first, second;
    twinPage(first, 0, mainDrawn);
    // The main plane has to go first: it only puts its lines into the upper half and stops there,
    // and the second plane completes the buffer and carries it on.
    ASSERT_EQ(Band_EnhanceProc(&first.p), 1);
    EXPECT_EQ(first.p.ContinueProc, 0u) << "the main plane waits for the second";
    // The first page must keep its own image. If it pointed to the shared buffer too, both pages
    // would free the same block at the end of the test.
    EXPECT_NE(first.p.fmBits, twin);
    twinPage(second, 1, secondDrawn);
    ASSERT_EQ(Band_EnhanceProc(&second.p), 1);
    EXPECT_EQ(second.p.ContinueProc, 1u);
    // From here the second page's fields describe the stack: 40 lines, 8 bytes each, 64 pixels
    // wide, 2 planes. Its destructor frees the shared buffer.
    ASSERT_EQ(second.p.fmBits, twin) << "the page now owns the stacked buffer";
    EXPECT_EQ(second.p.fmHeight, static_cast<DWORD>(2 * h));
    EXPECT_EQ(second.p.fmWidthBytes, lb);
    EXPECT_EQ(second.p.fmWidth, lb * 8);
    EXPECT_EQ(second.p.planes, 2u);
    // Printer polarity: 1 is black. Main plane's pixel on top, the second's at the bottom.
    for (int y = 0; y < 2 * h; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_EQ(second.At(x, y), (x == 0 && y == 0) || (x == 63 && y == 2 * h - 1)) << x << "," << y;
    TestPage lost;
    lost.Set1Bit(w, h, 0xFF);
    lost.p.twinColor = 1;
    EXPECT_EQ(Band_EnhanceProc(&lost.p), 0) << "twin colour without its buffer";
}

TEST_F(ImageProc, PagesOnSeveralThreadsAtOnce) {
    // Each image thread has its own page; the steps share nothing, so pages
    // processed at the same time come out as they do one after another.
    // Gray, quality mode, landscape (turned), on A5 to keep it small.
    constexpr int kPages = 4;
    // Runs one page through both halves. On a failure it returns without writing, so the output
    // stays empty and the size check after the threads have ended reports it; no assertion is made
    // inside a thread.
    auto run = [](int i, std::vector<BYTE>* out) {
        TestPage page;
        std::vector<BYTE> gray(static_cast<size_t>(640) * 480);
        // The factor i + 3 gives each page its own pattern, so results that got mixed up between
        // threads couldn't compare equal. Every second page is also turned by 180 degrees below.
        for (size_t k = 0; k < gray.size(); ++k) gray[k] = static_cast<BYTE>((k * (i + 3) / 7) & 0xFF);
        page.SetGray(640, 480, gray);
        page.p.colorMode = PDEV_COLOR_24_QUALITY;
        page.p.paperCode = DMPAPER_A5;
        page.p.orientation = DMORIENT_LANDSCAPE;
        page.p.outXPhys = page.p.XPhys = 640;
        page.p.outYPhys = page.p.YPhys = 480;
        page.p.rotate180 = static_cast<SHORT>(i % 2);
        if (Band_PrintOneBandProc(&page.p) != 1 || Band_EnhanceProc(&page.p) != 1) return;
        *out = page.Bytes();
    };
    // Both vectors have their full length before any thread starts. Each thread writes through a
    // pointer to its own element, which would become invalid if the vector had to grow.
    std::vector<std::vector<BYTE>> alone(kPages), together(kPages);
    for (int i = 0; i < kPages; ++i) run(i, &alone[i]);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPages; ++i) threads.emplace_back(run, i, &together[i]);
    // All threads must have ended before the results are read.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kPages; ++i) {
        // A5 landscape is 4768 x 3296 and is turned for the feed, which gives lines of 3296 / 8 =
        // 412 bytes and 4768 of them.
        ASSERT_EQ(alone[i].size(), static_cast<size_t>(3296 / 8) * 4768) << i;
        EXPECT_EQ(together[i], alone[i]) << i;
    }
}

// ---------------------------------------------------------------------------
// Debug images

std::vector<std::filesystem::path> Files(const std::string& dir) {
    // Directory iteration has no fixed order, so the callers first make sure that there is exactly
    // one file and then use the first entry.
    std::vector<std::filesystem::path> v;
    for (const auto& e : std::filesystem::directory_iterator(dir)) v.push_back(e.path());
    return v;
}
// Reads a little-endian number as BMP headers store it. Each char goes through BYTE first, because
// a signed char such as 0xC8 would otherwise be extended with ones and spoil the upper bytes.
// There is no range check; callers test the file size before.
uint32_t Le32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<BYTE>(s[at])) | static_cast<uint32_t>(static_cast<BYTE>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<BYTE>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<BYTE>(s[at + 3])) << 24;
}

TEST_F(ImageProc, SavePageWritesABottomUpBmp) {
    zt::TempRoot root;
    const std::string dir = root.Path("C/spool");
    // The folder has to exist before the save, which doesn't create it.
    std::filesystem::create_directories(dir);
    const std::u16string folder = zplat::UnmapPath(dir);
    {
        // 1 bit, 20 x 3: lines 3 bytes, 4 in the file.
        std::vector<BYTE> bits = {0x12, 0x34, 0x50, 0xAB, 0xCD, 0xE0, 0xFF, 0x00, 0x80};
        TestPage page;
        page.Set1Bit(20, 3, bits);
        page.p.spoolFolder = folder.c_str();
        page.p.epPageIndex = 7;
        ASSERT_EQ(Band_SavePage(&page.p), 1);
        auto files = Files(dir);
        ASSERT_EQ(files.size(), 1u) << "the temporary name is gone, the BMP stays";
        const std::string name = files[0].filename().string();
        // The name starts with the page index set above; the part after the dash isn't fixed by
        // the test.
        EXPECT_EQ(name.rfind("p7-", 0), 0u) << name;
        EXPECT_EQ(files[0].extension(), ".bmp");
        const std::string f = zt::ReadFile(files[0].string());
        // 62 is the 14-byte file header, the 40-byte info header and two palette entries of 4
        // bytes. With 3 lines of 4 bytes the file has 74.
        ASSERT_EQ(f.size(), 62u + 3 * 4);
        EXPECT_EQ(f.substr(0, 2), "BM");
        EXPECT_EQ(Le32(f, 2), 74u);
        EXPECT_EQ(Le32(f, 10), 62u);
        EXPECT_EQ(Le32(f, 18), 20u);
        EXPECT_EQ(Le32(f, 22), 3u);
        EXPECT_EQ(static_cast<BYTE>(f[28]), 1);  // bits per pixel
        EXPECT_EQ(Le32(f, 34), 12u);            // image size
        // 600 dots per inch divided by 0.0254 metres is 23622.05, cut to a whole number.
        EXPECT_EQ(Le32(f, 38), 23622u);         // 600 dpi in pixels per metre
        EXPECT_EQ(Le32(f, 46), 2u);
        EXPECT_EQ(Le32(f, 54), 0u);             // black
        EXPECT_EQ(Le32(f, 58), 0x00FFFFFFu);    // white
        const std::string data = f.substr(62);
        // The last line of the page comes first, and each 3-byte line gets one zero byte to reach
        // a multiple of 4. The length 12 is given because the text contains zero bytes, at which a
        // plain literal would end.
        EXPECT_EQ(data, std::string("\xFF\x00\x80\x00\xAB\xCD\xE0\x00\x12\x34\x50\x00", 12));
        // Removed so that the second half of the test again finds a single file in the folder.
        std::filesystem::remove(files[0]);
    }
    {
        TestPage page;
        page.SetGray(5, 2, std::vector<BYTE>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        page.p.spoolFolder = folder.c_str();
        ASSERT_EQ(Band_SavePage(&page.p), 1);
        auto files = Files(dir);
        ASSERT_EQ(files.size(), 1u);
        const std::string f = zt::ReadFile(files[0].string());
        // 8-bit files carry a palette of 256 entries: 14 + 40 + 1024 = 1078. Lines of 5 pixels are
        // padded to 8 bytes.
        ASSERT_EQ(f.size(), 1078u + 2 * 8);
        EXPECT_EQ(Le32(f, 10), 1078u);
        EXPECT_EQ(static_cast<BYTE>(f[28]), 8);
        // Palette entry 200 has 200, or 0xC8, in blue, green and red, so the pixel value is the
        // gray value itself.
        EXPECT_EQ(Le32(f, 54 + 4 * 200), 0x00C8C8C8u);  // gray ramp
        EXPECT_EQ(f.substr(1078), std::string("\x06\x07\x08\x09\x0A\0\0\0\x01\x02\x03\x04\x05\0\0\0", 16));
    }
}

TEST_F(ImageProc, FailedDebugSaveFailsThePage) {
    zt::TempRoot root;
    // The path is only named and never created, so opening a file in it has to fail.
    const std::u16string missing = zplat::UnmapPath(root.Path("C/no/such/folder"));
    TestPage page;
    page.Set1Bit(64, 8, 0xFF);
    page.p.spoolFolder = missing.c_str();
    EXPECT_EQ(Band_SavePage(&page.p), 0);
    // At level 2 the first half of the chain saves the page, and a save that fails ends the chain
    // with 0.
    page.p.SaveBmp = 2;
    EXPECT_EQ(Band_PrintOneBandProc(&page.p), 0);
    // Below the level nothing is saved and the page goes through.
    TestPage quiet;
    quiet.Set1Bit(64, 8, 0xFF);
    quiet.p.spoolFolder = missing.c_str();
    quiet.p.SaveBmp = 1;
    // At level 1 the first half doesn't touch the folder, so the missing path does no harm until
    // the second half is called below.
    EXPECT_EQ(Band_PrintOneBandProc(&quiet.p), 1);
    EXPECT_EQ(Band_EnhanceProc(&quiet.p), 0) << "level 1 saves before the exit of the second half";
}

TEST_F(ImageProc, FreePageResource) {
    TestPage page;
    page.Set1Bit(16, 2, 0xFF);
    Band_FreePageResource(&page.p);
    // Pointer and size are both reset. That is what makes the second call harmless, and it lets
    // the destructor run once more after an explicit release.
    EXPECT_EQ(page.p.fmBits, nullptr);
    EXPECT_EQ(page.p.size, 0u);
    Band_FreePageResource(&page.p);  // a second call has nothing to free
}

// ---------------------------------------------------------------------------
// Trace lines (a child process: the trace can't be switched off again)

ZT_CHILD(trace_lines) {
    // A child has no test fixture, so the fake clock is set up here by hand before any page step
    // can wait.
    zt::FakeClockScope clock;
    std::vector<std::u16string> lines;
    // The hook writes into the local vector by reference, so it is taken off again once the steps
    // have run.
    zplat::SetDebugOutputHook([&](const std::u16string& line) { lines.push_back(line); });
    const std::u16string file = Utf8ToUtf16(args.at(0));
    Dbg_Init(DBG_MODULE_DRV, file.c_str());
    // The return value becomes the exit code that the parent checks. 10 means the trace never came
    // on, 11 to 13 that a page step failed, and 20 to 27 that a certain line is missing.
    if (!Dbg_IsOn()) return 10;
    {
        TestPage page;
        // Already the printable size, which leads to the trace line for a page that passes
        // unchanged.
        page.Set1Bit(4768, 6816, 0xFF);
        if (Band_WholePageAdjust(&page.p) != 1) return 11;
    }
    {
        TestPage page;
        page.Set1Bit(3990, 6000, 0xFF);
        page.p.centerImage = 1;
        page.p.orientation = DMORIENT_PORTRAIT;
        // Two pages on a portrait sheet exchange width and height, so the target is 6816 wide.
        // That gives the swap line and the offsets looked for below.
        page.p.NUP = 2;
        if (Band_WholePageAdjust(&page.p) != 1) return 12;
    }
    {
        TestPage page;
        // 64 x 8 pixels are 64 bytes, each with 4 black pixels as drawn, which makes the 256 dots
        // expected in the trace.
        page.Set1Bit(64, 8, 0xF0);
        if (Band_EnhanceProc(&page.p) != 1) return 13;
    }
    zplat::SetDebugOutputHook(nullptr);
    // Looks for the text anywhere in a line, so whatever the trace puts before or after it doesn't
    // matter.
    auto has = [&](const std::u16string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::u16string& l) { return l.find(text) != std::u16string::npos; });
    };
    if (!has(u"Band_WholePageAdjust::pass past")) return 20;
    if (!has(u"Band_WholePageAdjust::SWAP w/h")) return 21;
    if (!has(u"Band_WholePageAdjust::DstW = 6816")) return 22;
    if (!has(u"Band_WholePageAdjust::DstX = 1408")) return 23;  // (6816 - 3990) / 2 = 1413, down to 1408
    // The same offset in bytes: 1408 / 8 = 176. This is why the pixel offset had to be rounded
    // down to a multiple of 8.
    if (!has(u"Band_WholePageAdjust::shiftBytes = 176")) return 24;
    if (!has(u"Band_EnhanceProc::Black dot = 256")) return 25;
    if (!has(u"Band_EnhanceProc::ApplyMirror = 0")) return 26;
    if (!has(u"Band_EnhanceProc::rotate 180 = 0")) return 27;
    return 0;
}

TEST(ImageProcTrace, TraceLinesOfPlacementAndEnhancement) {
    zt::TempRoot root;
    const std::string real = root.Path("C/Users/Public/Documents/Zep7k1.ini");
    zt::WriteFile(real, "[Debug]\r\nDebugLevel=1\r\nDrv=1\r\n");
    // The settings path goes to the child as UTF-8 text and is converted back there. The temporary
    // folder belongs to this process and stays until the child has been waited for.
    const int pid = zt::SpawnSelf("trace_lines", {Utf16ToUtf8(zplat::UnmapPath(real))});
    EXPECT_EQ(zt::WaitChild(pid), 0);
}

// ---------------------------------------------------------------------------
// Lines known white

// A gray page of text-like lines: runs of white lines, lines with strokes,
// ink on the first and the last line.
std::vector<BYTE> SparseGray(int w, int h, unsigned seed, std::vector<BYTE>* white) {
    std::mt19937 rng(seed);
    std::vector<BYTE> g(static_cast<size_t>(w) * h, 255);
    // Despite its name an entry of 0 means the line is white and 1 means it has ink. All lines
    // start as white and are marked when strokes are drawn.
    white->assign(static_cast<size_t>(h), 0);
    for (int y = 0; y < h; ++y) {
        const bool ink = y == 0 || y == h - 1 || (y / 5) % 3 == 1 || rng() % 9 == 0;
        if (!ink) continue;
        (*white)[y] = 1;
        // About a quarter of the pixels get ink, two thirds of it black and the rest between 0 and
        // 249. A line may stay white by chance and is still marked 1; only a 0 is a promise about
        // the line.
        for (int x = 0; x < w; ++x)
            if (rng() % 4 == 0) g[static_cast<size_t>(y) * w + x] = static_cast<BYTE>(rng() % 3 ? 0 : rng() % 250);
    }
    return g;
}

// The page as SetGray makes it, with the map of its white lines behind the
// image as the page memory hands it out: the lines the map marks white are
// not written there, so they hold leftovers (here a dark pattern).
void SetGrayWithMap(TestPage& page, int w, int h, const std::vector<BYTE>& gray, const std::vector<BYTE>& white) {
    page.SetGray(w, h, gray);
    // Image and map share one block, the map of h bytes directly behind the last line. Releasing
    // the image therefore releases the map as well.
    LPBYTE bits = Alloc(page.p.size + static_cast<size_t>(h));
    ASSERT_NE(bits, nullptr);
    std::memcpy(bits, page.p.fmBits, page.p.size);
    // The leftovers lie between 0 and 96, dark enough to give black dots. A step that reads a
    // marked line without asking the map shows up in the comparison.
    for (int y = 0; y < h; ++y)
        if (white[static_cast<size_t>(y)] == 0)
            for (int x = 0; x < w; ++x) bits[static_cast<size_t>(y) * w + x] = static_cast<BYTE>((x * 7 + y) % 97);
    std::memcpy(bits + page.p.size, white.data(), static_cast<size_t>(h));
    // The old image is freed only after its lines have been copied into the new block.
    GlobalFree(page.p.fmBits);
    page.p.fmBits = bits;
    // Image address, height and line length together say which image the map belongs to. The map
    // is used only while they agree with the page.
    page.p.whiteLinesImage = bits;
    page.p.whiteLinesHeight = static_cast<DWORD>(h);
    page.p.whiteLinesStride = static_cast<DWORD>(w);
}

TEST_F(ImageProc, KnownWhiteLinesGiveTheSameHalftonedPages) {
    // Quality pages (edge mask, halftone, edges made black) and plain
    // halftoned pages, both planes, every density: with the map of white
    // lines the result is byte for byte the one computed from every line.
    for (int w : {203, 4768}) {
        // Full-width pages are kept to 40 lines to limit the work, since every size is run for two
        // modes, two planes and three densities.
        const int h = w > 1000 ? 40 : 97;
        std::vector<BYTE> white;
        const std::vector<BYTE> gray = SparseGray(w, h, static_cast<unsigned>(w), &white);
        // Makes sure that more than a third of the lines really are white; otherwise the map would
        // hardly be used and equal results would say little.
        ASSERT_TRUE(std::count(white.begin(), white.end(), 0) > h / 3);
        for (BYTE colorMode : {PDEV_COLOR_24_QUALITY, PDEV_COLOR_24_FIT})
            for (BYTE plane : {0, 1})
                for (DWORD density : {1u, 4u, 7u}) {
                    SCOPED_TRACE(::testing::Message() << "width " << w << " mode " << int(colorMode) << " plane "
                                                      << int(plane) << " density " << density);
                    TestPage all, known;
                    all.SetGray(w, h, gray);
                    SetGrayWithMap(known, w, h, gray, white);
                    ASSERT_NE(Band_WhiteLines(&known.p), nullptr);
                    // Both pages get exactly the same settings, and these come after the images
                    // are made because SetGray sets the colour mode.
                    for (TestPage* t : {&all, &known}) {
                        t->p.colorMode = colorMode;
                        t->p.plane = plane;
                        t->p.density = density;
                        if (colorMode == PDEV_COLOR_24_QUALITY) {
                            ASSERT_EQ(Band_BorderProc(&t->p), 1);
                        } else {
                            ASSERT_EQ(Band_Gray2Halftone(&t->p), 1);
                        }
                        ASSERT_EQ(t->p.bitsPerPixel, 1u);
                    }
                    // The step must have given up the map with the gray image. If it stayed valid,
                    // a later step would take packed 1-bit lines for white gray ones.
                    EXPECT_EQ(Band_WhiteLines(&known.p), nullptr) << "a 1-bit page has no gray lines";
                    ASSERT_TRUE(all.Bytes() == known.Bytes());
                }
    }
}

TEST_F(ImageProc, WhiteLinesAreTakenOnlyForTheImageTheyDescribe) {
    // A map that calls every line white, over a black page: the halftone
    // believes it while it describes the image (the map is really read).
    const int w = 64, h = 32;
    const std::vector<BYTE> black(static_cast<size_t>(w) * h, 0);
    const std::vector<BYTE> allWhite(static_cast<size_t>(h), 0);
    {
        TestPage page;
        SetGrayWithMap(page, w, h, black, allWhite);
        ASSERT_EQ(Band_Gray2Halftone(&page.p), 1);
        // The image holds only dark values, so a page without a single black pixel can come from
        // the map alone.
        EXPECT_EQ(page.Zeros(), 0u);
    }
    {
        TestPage page;
        SetGrayWithMap(page, w, h, black, allWhite);
        // Height and size are changed together, so the page is consistent in itself and only
        // disagrees with what the map describes.
        page.p.fmHeight = h - 1;  // another geometry
        page.p.size = page.p.fmHeight * page.p.fmWidthBytes;
        EXPECT_EQ(Band_WhiteLines(&page.p), nullptr);
        // The geometry is put back first, so that the second refusal is due to the image address
        // alone.
        page.p.fmHeight = h;
        page.p.size = page.p.fmHeight * page.p.fmWidthBytes;
        page.p.whiteLinesImage = nullptr;  // another image
        EXPECT_EQ(Band_WhiteLines(&page.p), nullptr);
    }
}

TEST_F(ImageProc, StepsThatReadWithoutTheMapSeeItsLinesWhite) {
    // The first half of the chain on a page whose white lines are only in
    // its map (leftovers in the image) gives the bytes of the same page with
    // every line written: scaling and cropping fill the lines in first, the
    // second-colour step passes them.
    const int w = 203, h = 97;
    std::vector<BYTE> white;
    const std::vector<BYTE> gray = SparseGray(w, h, 11u, &white);
    struct Case {
        const char* name;
        BYTE colorMode;
        BYTE plane;
        DWORD scale;
        SHORT scaleOption;
        DWORD outW, outH;
    };
    // Output sizes equal to the page leave the geometry as it is, while w - 31 by h - 17 is 172 x
    // 80 for the scaled page and w - 9 by h - 5 is 194 x 92 for the crop. Between them the cases
    // cover each way a gray page is read before it becomes 1-bit.
    const Case cases[] = {
        {"halftone", PDEV_COLOR_24_FIT, 0, 1000, 2, w, h},
        {"second colour", PDEV_COLOR_24_FIT, 1, 1000, 2, w, h},
        {"quality, second colour", PDEV_COLOR_24_QUALITY, 1, 1000, 2, w, h},
        {"scaled in place", PDEV_COLOR_24_FIT, 0, 1500, 2, w, h},
        {"scaled to fit", PDEV_COLOR_24_FIT, 0, 700, 1, w - 31, h - 17},
        {"quality, cropped", PDEV_COLOR_24_QUALITY, 0, 1000, 2, w - 9, h - 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPage all, known;
        all.SetGray(w, h, gray);
        SetGrayWithMap(known, w, h, gray, white);
        for (TestPage* t : {&all, &known}) {
            t->p.colorMode = c.colorMode;
            t->p.plane = c.plane;
            t->p.imgScale = c.scale;
            t->p.scaleOption = c.scaleOption;
            t->p.outXPhys = t->p.XPhys = c.outW;
            t->p.outYPhys = t->p.YPhys = c.outH;
            // The whole first half is run, so the pages compared below are the finished ones,
            // placed on the full printable area.
            ASSERT_EQ(Band_PrintOneBandProc(&t->p), 1);
            ASSERT_EQ(t->p.bitsPerPixel, 1u);
        }
        ASSERT_EQ(known.p.fmWidth, all.p.fmWidth);
        ASSERT_EQ(known.p.fmHeight, all.p.fmHeight);
        EXPECT_TRUE(all.Bytes() == known.Bytes());
    }
    // Filling in by hand gives the image with every line and no map.
    TestPage known;
    SetGrayWithMap(known, w, h, gray, white);
    // Writes white into the lines marked 0 and gives up the map. After this the image can be read
    // line by line by code that knows nothing of it.
    Band_DropWhiteLines(&known.p);
    EXPECT_EQ(Band_WhiteLines(&known.p), nullptr);
    EXPECT_TRUE(known.Bytes() == gray);
}

TEST(ImageProcQuality, EdgeMaskWithKnownWhiteLinesMatches) {
    for (int w : {1, 17, 203, 4768}) {
        const int h = 23;
        std::vector<BYTE> white;
        const std::vector<BYTE> gray = SparseGray(w, h, 7u + static_cast<unsigned>(w), &white);
        const size_t maskBytes = static_cast<size_t>(LineBytes(w)) * h;
        // Different fillings again: a mask byte for a white line that was skipped and not written
        // would differ between the two.
        std::vector<BYTE> a(maskBytes, 0xA5), b(maskBytes, 0x5A);
        ASSERT_EQ(Band_QualityEdgeMask(gray.data(), w, h, a.data()), 1);
        // The gray image here has its white lines written out, and the map only tells the function
        // about them. Lines next to ink are the delicate ones, because a white line still serves
        // as the lighter neighbour of the strokes above and below it.
        ASSERT_EQ(Band_QualityEdgeMask(gray.data(), w, h, b.data(), white.data()), 1);
        EXPECT_TRUE(a == b) << "width " << w;
    }
}

}  // namespace
