// The page encoder held byte for byte against JBIG-KIT's full (T.82)
// encoder run the way the printer's pages have always been encoded: one
// plane, no resolution layers, one stripe of the page height, no
// adaptive-template movement, order 0 and typical prediction. Every page of
// the table is encoded by Prnt_JbigEncode as a whole image entity and with
// the BIH dropped, from packed lines and from padded lines with noise in
// the unused bits and bytes; the result must be the reference entity, or
// the reference without its first 20 bytes. Orders and options outside the
// driver's own are held against the same reference call with those values.
#include "stream/jbig_encode.h"

#include <gtest/gtest.h>

extern "C" {
#include <jbig.h>
#include <jbig85.h>
}

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// A packed page: (width + 7) / 8 bytes per line, bits past the width clear.
struct Bitmap {
    std::string name;
    DWORD width = 0, height = 0;
    Bytes bits;
    DWORD Packed() const { return (width + 7) / 8; }
};

void ClearTails(Bitmap* b) {
    if (b->width % 8 == 0) return;
    const BYTE mask = static_cast<BYTE>(0xFF << (8 - b->width % 8));
    for (DWORD y = 0; y < b->height; ++y) b->bits[size_t{y} * b->Packed() + b->Packed() - 1] &= mask;
}

Bitmap Make(std::string name, DWORD width, DWORD height) {
    Bitmap b;
    b.name = std::move(name);
    b.width = width;
    b.height = height;
    b.bits.assign(size_t{b.Packed()} * height, 0);
    return b;
}

Bitmap Black(DWORD w, DWORD h) {
    Bitmap b = Make("black " + std::to_string(w) + "x" + std::to_string(h), w, h);
    std::fill(b.bits.begin(), b.bits.end(), 0xFF);
    ClearTails(&b);
    return b;
}

Bitmap Noise(DWORD w, DWORD h, unsigned seed) {
    Bitmap b = Make("random " + std::to_string(w) + "x" + std::to_string(h), w, h);
    std::mt19937 rng(seed);
    for (BYTE& x : b.bits) x = static_cast<BYTE>(rng());
    ClearTails(&b);
    return b;
}

// Lines of "glyphs": short runs of black in rows of text separated by white
// leading, with repeated lines (typical prediction) and changes from line
// to line (the templates), as a printed text page has.
Bitmap TextLike(DWORD w, DWORD h, unsigned seed) {
    Bitmap b = Make("text " + std::to_string(w) + "x" + std::to_string(h), w, h);
    std::mt19937 rng(seed);
    const DWORD pitch = 40, body = 22;
    std::vector<DWORD> glyphX;
    for (DWORD x = 8; x + 12 < w; x += 10 + rng() % 6) glyphX.push_back(x);
    for (DWORD y = 0; y < h; ++y) {
        const DWORD row = y / pitch, inRow = y % pitch;
        if (inRow >= body) continue;
        BYTE* line = &b.bits[size_t{y} * b.Packed()];
        for (size_t g = 0; g < glyphX.size(); ++g) {
            if ((g * 7 + row * 3) % 11 == 0) continue;  // word gaps
            const unsigned shape = static_cast<unsigned>((g + row) % 5);
            const DWORD x0 = glyphX[g] + (shape == 1 ? inRow / 4 : 0);
            const DWORD len = shape == 2 ? (inRow < 3 || inRow > body - 4 ? 8 : 2) : 3 + shape;
            for (DWORD x = x0; x < x0 + len && x < w; ++x) line[x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
        }
    }
    ClearTails(&b);
    return b;
}

std::vector<Bitmap> Table() {
    std::vector<Bitmap> t;
    // The tall white pages end their coded data with zero bytes.
    for (auto [w, h] : {std::pair<DWORD, DWORD>{1, 1}, {1, 9}, {8, 1}, {64, 64}, {203, 61}, {100, 3000},
                        {4736, 6784}})
        t.push_back(Make("white " + std::to_string(w) + "x" + std::to_string(h), w, h));
    for (auto [w, h] : {std::pair<DWORD, DWORD>{1, 1}, {5, 3}, {72, 2}, {333, 40}}) t.push_back(Black(w, h));
    unsigned seed = 1;
    for (auto [w, h] : {std::pair<DWORD, DWORD>{1, 1}, {1, 50}, {3, 2}, {7, 7}, {9, 1}, {16, 33}, {100, 3},
                        {203, 60}, {1000, 2}, {4961, 5}})
        t.push_back(Noise(w, h, seed++));
    for (auto [w, h] : {std::pair<DWORD, DWORD>{13, 70}, {640, 200}, {1001, 97}, {2479, 350}})
        t.push_back(TextLike(w, h, seed++));
    // A tall page: many lines in one stripe, long runs of typical lines
    // between text rows, and a line that changes in its last pixel only.
    Bitmap tall = TextLike(4961, 7016, 99);
    tall.name = "tall text 4961x7016";
    tall.bits[size_t{5000} * tall.Packed() + tall.Packed() - 1] |= 0x80;
    t.push_back(std::move(tall));
    // White with one black pixel in the last line and column.
    Bitmap corner = Make("white, last pixel black 77x3000", 77, 3000);
    corner.bits.back() |= static_cast<BYTE>(0x80 >> (76 % 8));
    t.push_back(std::move(corner));
    return t;
}

// The reference: JBIG-KIT's full encoder with the driver's call.
void AppendTo(unsigned char* start, size_t len, void* file) {
    auto* v = static_cast<Bytes*>(file);
    v->insert(v->end(), start, start + len);
}
Bytes Reference(const Bitmap& b, int order, int options) {
    Bytes out;
    unsigned char* planes[1] = {const_cast<unsigned char*>(b.bits.data())};
    jbg_enc_state s;
    jbg_enc_init(&s, b.width, b.height, 1, planes, AppendTo, &out);
    jbg_enc_layers(&s, 0);
    jbg_enc_options(&s, order, options, b.height, 0, 0);
    jbg_enc_out(&s);
    jbg_enc_free(&s);
    return out;
}

// Prnt_JbigEncode into a buffer with a reserved front, as the page does;
// returns what it appended, and checks the count it reports.
Bytes Driver(const BYTE* bits, const Bitmap& b, DWORD widthBytes, int order, int options, BOOL dropBih) {
    PRNT_OUTBUF out;
    if (!Prnt_OutBufInit(&out, 256, 34)) return {};
    const long long n = Prnt_JbigEncode(bits, b.width, b.height, widthBytes, order, options, dropBih, &out);
    Bytes got;
    if (n >= 0) {
        EXPECT_EQ(out.length, 34u + static_cast<SIZE_T>(n)) << b.name;
        got.assign(out.data + 34, out.data + out.length);
    }
    Prnt_OutBufFree(&out);
    return got;
}

// The same page with widthBytes = packed + 3 and every unused bit and byte
// set: none of it may reach the output. The packed original is untouched.
Bytes Padded(const Bitmap& b, DWORD* widthBytes) {
    *widthBytes = b.Packed() + 3;
    Bytes p(size_t{*widthBytes} * b.height, 0xFF);
    const BYTE unused = b.width % 8 ? static_cast<BYTE>(0xFF >> (b.width % 8)) : 0;
    for (DWORD y = 0; y < b.height; ++y) {
        BYTE* line = &p[size_t{y} * *widthBytes];
        std::memcpy(line, &b.bits[size_t{y} * b.Packed()], b.Packed());
        line[b.Packed() - 1] |= unused;
    }
    return p;
}

::testing::AssertionResult SameBytes(const Bytes& got, const Bytes& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << got.size() << " bytes against " << want.size()
                                         << " of the reference, first difference at byte " << i;
}

TEST(JbigEncodeIdentity, DriverOptionsGiveTheReferenceBytes) {
    for (const Bitmap& b : Table()) {
        SCOPED_TRACE(b.name);
        const Bytes ref = Reference(b, 0, JBG_TPBON);
        ASSERT_GE(ref.size(), JBIG_BIH_BYTES + 2u);
        const Bytes before = b.bits;
        EXPECT_TRUE(SameBytes(Driver(b.bits.data(), b, b.Packed(), 0, JBG_TPBON, FALSE), ref));
        const Bytes stripe(ref.begin() + JBIG_BIH_BYTES, ref.end());
        EXPECT_TRUE(SameBytes(Driver(b.bits.data(), b, b.Packed(), 0, JBG_TPBON, TRUE), stripe));
        EXPECT_EQ(b.bits, before) << "the page image is only read";

        DWORD widthBytes = 0;
        const Bytes padded = Padded(b, &widthBytes);
        EXPECT_TRUE(SameBytes(Driver(padded.data(), b, widthBytes, 0, JBG_TPBON, FALSE), ref)) << "padded lines";
        EXPECT_TRUE(SameBytes(Driver(padded.data(), b, widthBytes, 0, JBG_TPBON, TRUE), stripe)) << "padded lines";
        EXPECT_EQ(padded, Padded(b, &widthBytes)) << "the padded page image is only read";
    }
}

// The line encoder's own bytes for the driver's call, to see which pages
// reach the cases where its output differs from the full encoder's.
Bytes LineEncoderAlone(const Bitmap& b) {
    Bytes out;
    jbg85_enc_state s;
    jbg85_enc_init(&s, b.width, b.height, AppendTo, &out);
    jbg85_enc_options(&s, JBG_TPBON, b.height, 0);
    Bytes copy = b.bits;
    for (DWORD y = 0; y < b.height; ++y) {
        BYTE* line = &copy[size_t{y} * b.Packed()];
        jbg85_enc_lineout(&s, line, y > 0 ? line - b.Packed() : nullptr, y > 1 ? line - 2 * b.Packed() : nullptr);
    }
    return out;
}

// The coded data of a stripe can end in zero bytes, which the full encoder
// leaves out, and in a 0xFF data byte with its stuffed zero, which it keeps.
// Small pages of noise reach the second ending now and then, a few noisy
// lines above a long white page the first; the driver must give the
// reference bytes for each page.
TEST(JbigEncodeIdentity, EndsOfTheCodedDataAsTheFullEncoderWritesThem) {
    int trailingZeros = 0, stuffedEnd = 0;
    std::mt19937 rng(5);
    for (int i = 0; i < 21000; ++i) {
        const bool tall = i % 21 == 0;
        const DWORD w = 1 + rng() % (tall ? 40 : 24), h = tall ? 200 + rng() % 2000 : 1 + rng() % 12;
        Bitmap b = Make("noise " + std::to_string(i), w, h);
        const size_t noisy = (tall ? rng() % 8 : h) * size_t{b.Packed()};
        for (size_t k = 0; k < noisy && k < b.bits.size(); ++k) b.bits[k] = static_cast<BYTE>(rng());
        ClearTails(&b);
        const Bytes alone = LineEncoderAlone(b);
        ASSERT_GE(alone.size(), JBIG_BIH_BYTES + 2u);
        // The byte before the final marker, and the last nonzero one.
        size_t k = alone.size() - 3;
        if (alone[k] == 0x00) {
            while (k > JBIG_BIH_BYTES && alone[k] == 0x00) --k;
            if (alone[k] != 0xFF) ++trailingZeros;
            if (alone[k] == 0xFF && k + 1 == alone.size() - 3) ++stuffedEnd;
        }
        SCOPED_TRACE(b.name);
        ASSERT_TRUE(SameBytes(Driver(b.bits.data(), b, b.Packed(), 0, JBG_TPBON, FALSE), Reference(b, 0, JBG_TPBON)));
    }
    EXPECT_GT(trailingZeros, 0) << "no page ended its coded data with zeros";
    EXPECT_GT(stuffedEnd, 0) << "no page ended its coded data with a stuffed 0xFF";
}

// Other orders and options a page could carry: the same bytes as the full
// encoder given those values (variable length, deterministic prediction,
// SDRST, the two-line template, JBIG-KIT's defaults for -1).
TEST(JbigEncodeIdentity, OtherOrdersAndOptionsGiveTheReferenceBytes) {
    const Bitmap pages[] = {TextLike(203, 90, 7), Noise(37, 20, 8), Make("white 16x4", 16, 4)};
    const std::pair<int, int> calls[] = {{0, 0},
                                         {0, JBG_LRLTWO},
                                         {0, JBG_LRLTWO | JBG_TPBON},
                                         {0, JBG_TPBON | JBG_VLENGTH},
                                         {0, JBG_TPBON | JBG_SDRST},
                                         {0, JBG_TPBON | JBG_DPON | JBG_TPDON},
                                         {JBG_HITOLO, JBG_TPBON},
                                         {JBG_ILEAVE | JBG_SMID, JBG_TPBON},
                                         {-1, JBG_TPBON},
                                         {0, -1},
                                         {16, JBG_TPBON}};
    for (const Bitmap& b : pages)
        for (auto [order, options] : calls) {
            SCOPED_TRACE(b.name + ", order " + std::to_string(order) + ", options " + std::to_string(options));
            const Bytes ref = Reference(b, order, options);
            ASSERT_GE(ref.size(), JBIG_BIH_BYTES + 2u);
            EXPECT_TRUE(SameBytes(Driver(b.bits.data(), b, b.Packed(), order, options, FALSE), ref));
            DWORD widthBytes = 0;
            const Bytes padded = Padded(b, &widthBytes);
            EXPECT_TRUE(
                SameBytes(Driver(padded.data(), b, widthBytes, order, options, TRUE), Bytes(ref.begin() + 20, ref.end())));
        }
}

}  // namespace
