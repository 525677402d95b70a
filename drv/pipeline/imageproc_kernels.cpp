// The inner loops of page image processing: bit inversion, black-dot
// count, turning by 90 and 180 degrees, the quality text-edge mask, and the
// halftone threshold matrices with a per-pixel halftone reference.
//
// Each loop has a fast form, which runs on every page, and a plain form that
// goes a pixel at a time. The fast forms work on 64-bit words: inversion
// and counting a word at a time (counting with the processor's population
// count where it has one), the 90 degree turn on 64 x 64 pixel tiles
// transposed as 64 words with 8 x 8 blocks for the page's edges, the 180
// degree turn on 16-byte vectors (with the SSSE3 byte shuffle where the
// processor has it), the edge mask on 16 pixels at a time with SSE2. Forms
// for instructions beyond the baseline are compiled with a target attribute
// and chosen at run time. The plain forms state what the fast ones must do;
// the unit tests and the image-step benchmark hold the two to the same bits
// on random images of odd sizes.
#include "pipeline/imageproc.h"

#include "common/ibitmap.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <tmmintrin.h>
#define ZEP7K1_HAVE_SSSE3_PATH 1
#endif

namespace {

inline uint64_t Load64(const BYTE* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void Store64(BYTE* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

inline bool GetBit(const BYTE* line, int x) { return (line[x >> 3] >> (7 - (x & 7))) & 1; }
inline void SetBit(BYTE* line, int x) { line[x >> 3] = static_cast<BYTE>(line[x >> 3] | (0x80 >> (x & 7))); }

// --- bit reversal ---

constexpr BYTE ReverseByte(BYTE b) {
    BYTE r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1 << i)) r = static_cast<BYTE>(r | (0x80 >> i));
    return r;
}
constexpr std::array<BYTE, 256> MakeReverseTable() {
    std::array<BYTE, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = ReverseByte(static_cast<BYTE>(i));
    return t;
}
constexpr auto kReverse = MakeReverseTable();

// The 8 bytes of a word in reverse order.
inline uint64_t ReverseBytes(uint64_t x) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_bswap64(x);
#else
    x = ((x & 0x00000000FFFFFFFFull) << 32) | (x >> 32);
    x = ((x & 0x0000FFFF0000FFFFull) << 16) | ((x >> 16) & 0x0000FFFF0000FFFFull);
    return ((x & 0x00FF00FF00FF00FFull) << 8) | ((x >> 8) & 0x00FF00FF00FF00FFull);
#endif
}
// The bits of each byte of a word in reverse order.
inline uint64_t ReverseBitsInBytes(uint64_t x) {
    x = ((x & 0x0F0F0F0F0F0F0F0Full) << 4) | ((x >> 4) & 0x0F0F0F0F0F0F0F0Full);
    x = ((x & 0x3333333333333333ull) << 2) | ((x >> 2) & 0x3333333333333333ull);
    return ((x & 0x5555555555555555ull) << 1) | ((x >> 1) & 0x5555555555555555ull);
}
// All 64 bits in reverse order: the 8 bytes in reverse order, each byte's
// bits reversed, whatever the machine's byte order.
inline uint64_t Reverse64(uint64_t x) { return ReverseBitsInBytes(ReverseBytes(x)); }

#if defined(__SSE2__)
// All 128 bits of a vector in reverse order.
inline __m128i Reverse128(__m128i v) {
    v = _mm_shuffle_epi32(v, 0x1B);    // the four 32-bit words in reverse order
    v = _mm_shufflelo_epi16(v, 0xB1);  // the two 16-bit halves of each swapped
    v = _mm_shufflehi_epi16(v, 0xB1);
    v = _mm_or_si128(_mm_srli_epi16(v, 8), _mm_slli_epi16(v, 8));  // the two bytes of each half swapped
    // Then the bits of each byte, as in ReverseBitsInBytes; the masks keep
    // the 16-bit shifts from carrying bits into the next byte.
    const __m128i m4 = _mm_set1_epi8(0x0F), m2 = _mm_set1_epi8(0x33), m1 = _mm_set1_epi8(0x55);
    v = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 4), m4), _mm_slli_epi16(_mm_and_si128(v, m4), 4));
    v = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 2), m2), _mm_slli_epi16(_mm_and_si128(v, m2), 2));
    return _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 1), m1), _mm_slli_epi16(_mm_and_si128(v, m1), 1));
}
#endif

#if defined(ZEP7K1_HAVE_SSSE3_PATH)
// The same with the processor's byte shuffle (SSSE3, not in the baseline
// instruction set, so compiled for it and chosen at run time): the bytes
// reversed by one shuffle, each byte's bits by a 16-entry nibble table.
__attribute__((target("ssse3"))) inline __m128i Reverse128Shuffle(__m128i v) {
    const __m128i bytes = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m128i nibbles = _mm_setr_epi8(0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF);
    const __m128i m4 = _mm_set1_epi8(0x0F);
    v = _mm_shuffle_epi8(v, bytes);
    const __m128i lo = _mm_shuffle_epi8(nibbles, _mm_and_si128(v, m4));
    const __m128i hi = _mm_shuffle_epi8(nibbles, _mm_and_si128(_mm_srli_epi16(v, 4), m4));
    // lo holds values up to 0x0F per byte, so the 16-bit shift stays inside each byte.
    return _mm_or_si128(_mm_slli_epi16(lo, 4), hi);
}

// The vector part of Band_Rotate180 with the shuffle: 32 bytes from each
// end at a time while at least 64 are left; returns the new [i, j).
__attribute__((target("ssse3"))) void Reverse180Shuffle(BYTE* image, SIZE_T* pi, SIZE_T* pj) {
    SIZE_T i = *pi, j = *pj;
    while (j - i >= 64) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + i));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + i + 16));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + j - 16));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + j - 32));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(image + i), Reverse128Shuffle(b0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(image + i + 16), Reverse128Shuffle(b1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(image + j - 16), Reverse128Shuffle(a0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(image + j - 32), Reverse128Shuffle(a1));
        i += 32;
        j -= 32;
    }
    *pi = i;
    *pj = j;
}

bool HasSsse3() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

// An 8 x 8 bit matrix held as byte r (bits 8r .. 8r + 7), bit c: after the
// three swaps, bit c of byte r has moved to bit r of byte c.
inline uint64_t Transpose8x8(uint64_t x) {
    uint64_t t;
    t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x = x ^ t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x = x ^ t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x = x ^ t ^ (t << 28);
    return x;
}

// 64 pixels of a line with pixel 0 (the first byte's top bit) as bit 63.
inline uint64_t LoadMsbFirst(const BYTE* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap64(Load64(p));
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return Load64(p);
#else
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
#endif
}
inline void StoreMsbFirst(BYTE* p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    Store64(p, __builtin_bswap64(v));
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    Store64(p, v);
#else
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<BYTE>(v);
#endif
}

// One round of the 64 x 64 transposition: in every pair of J-line groups,
// the top right and bottom left J x J blocks change places. The inner loop
// runs over independent words, so it is vectorised.
template <int J>
inline void TransposeRound(uint64_t a[64], uint64_t mask) {
    for (int k = 0; k < 64; k += 2 * J)
        for (int i = k; i < k + J; ++i) {
            const uint64_t t = (a[i] ^ (a[i + J] >> J)) & mask;
            a[i] ^= t;
            a[i + J] ^= t << J;
        }
}

// A 64 x 64 bit matrix, row k in a[k] with column 0 as bit 63, transposed in place.
inline void Transpose64x64(uint64_t a[64]) {
    TransposeRound<32>(a, 0x00000000FFFFFFFFull);
    TransposeRound<16>(a, 0x0000FFFF0000FFFFull);
    TransposeRound<8>(a, 0x00FF00FF00FF00FFull);
    TransposeRound<4>(a, 0x0F0F0F0F0F0F0F0Full);
    TransposeRound<2>(a, 0x3333333333333333ull);
    TransposeRound<1>(a, 0x5555555555555555ull);
}

// The bulk of a 90 degree turn: strips x tiles tiles of 64 x 64 pixels (see
// Band_Rotate90).
void RotateTiles(const BYTE* src, BYTE* dst, SIZE_T sl, SIZE_T dl, int width, int height, int strips, int tiles,
                 bool cw) {
    // Groups of 8 strips: each tile line read is a whole cache line used
    // at once, and the 512 target lines of a group fill up in order.
    uint64_t a[64];
    for (int g = 0; g < strips; g += 8)
    for (int t = 0; t < tiles; ++t) {
        // Clockwise the tile's bottom line becomes the target's first
        // column, so the lines go in from the bottom.
        const int y0 = cw ? height - 64 - 64 * t : 64 * t;
#if defined(__GNUC__) || defined(__clang__)
        // The next tile's lines, while this one is turned.
        if (t + 1 < tiles) {
            const int next = cw ? y0 - 64 : y0 + 64;
            for (int j = 0; j < 64; ++j) __builtin_prefetch(src + static_cast<SIZE_T>(next + j) * sl + 8 * g);
        }
#endif
        for (int st = g; st < std::min(g + 8, strips); ++st) {
            uint64_t any = 0;
            for (int j = 0; j < 64; ++j) {
                const int y = cw ? y0 + 63 - j : y0 + j;
                a[j] = LoadMsbFirst(src + static_cast<SIZE_T>(y) * sl + 8 * st);
                any |= a[j];
            }
            if (any) Transpose64x64(a);  // a white tile stays white
            for (int p = 0; p < 64; ++p) {
                const int row = cw ? 64 * st + p : width - 1 - 64 * st - p;
                StoreMsbFirst(dst + static_cast<SIZE_T>(row) * dl + 8 * t, a[p]);
            }
        }
    }
}

// --- black-dot count ---

inline ULONGLONG CountWords(const BYTE* p, SIZE_T n) {
    // Four sums so that the counts of consecutive words don't wait on each other.
    ULONGLONG c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    SIZE_T i = 0;
    for (; i + 32 <= n; i += 32) {
        c0 += static_cast<ULONGLONG>(std::popcount(Load64(p + i)));
        c1 += static_cast<ULONGLONG>(std::popcount(Load64(p + i + 8)));
        c2 += static_cast<ULONGLONG>(std::popcount(Load64(p + i + 16)));
        c3 += static_cast<ULONGLONG>(std::popcount(Load64(p + i + 24)));
    }
    for (; i + 8 <= n; i += 8) c0 += static_cast<ULONGLONG>(std::popcount(Load64(p + i)));
    for (; i < n; ++i) c1 += static_cast<ULONGLONG>(std::popcount(static_cast<unsigned>(p[i])));
    return c0 + c1 + c2 + c3;
}

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
// The same loop compiled for the processor's population-count instruction,
// which the baseline instruction set lacks.
__attribute__((target("popcnt"))) ULONGLONG CountWordsPopcnt(const BYTE* p, SIZE_T n) { return CountWords(p, n); }
bool HasPopcnt() {
    static const bool has = __builtin_cpu_supports("popcnt");
    return has;
}
#endif

// --- the halftone matrices ---

// Bayer ordered dither: the rank of cell (x, y) in a 2^k x 2^k matrix.
constexpr unsigned BayerRank(unsigned x, unsigned y, unsigned k) {
    unsigned v = 0;
    for (unsigned i = 0; i < k; ++i) {
        const unsigned xb = (x >> i) & 1u, yb = (y >> i) & 1u;
        v = (v << 2) | (((xb ^ yb) << 1) | yb);
    }
    return v;
}

// The order in which the 64 pixels of an 8 x 8 cell turn black: from the
// centre outwards (a round dot that grows), ties in reading order.
constexpr std::array<unsigned, 64> MakeClusterRank() {
    std::array<unsigned, 64> key{}, rank{};
    for (unsigned i = 0; i < 64; ++i) {
        const int dx = 2 * static_cast<int>(i % 8) - 7, dy = 2 * static_cast<int>(i / 8) - 7;
        key[i] = static_cast<unsigned>(dx * dx + dy * dy);
    }
    for (unsigned i = 0; i < 64; ++i) {
        unsigned r = 0;
        for (unsigned j = 0; j < 64; ++j)
            if (key[j] < key[i] || (key[j] == key[i] && j < i)) ++r;
        rank[i] = r;
    }
    return rank;
}
constexpr auto kClusterRank = MakeClusterRank();

// Clustered dots in 8 x 8 cells; the cells of the matrix take their turn at
// each step of dot growth in Bayer order, so every cell value is used once
// before it is scaled to the byte range [low, low + span).
template <unsigned N>
constexpr std::array<BYTE, N * N> MakeMatrix(unsigned low, unsigned span) {
    constexpr unsigned cells = N / 8;
    constexpr unsigned k = std::countr_zero(cells);
    std::array<BYTE, N * N> m{};
    for (unsigned y = 0; y < N; ++y)
        for (unsigned x = 0; x < N; ++x) {
            const unsigned rank = kClusterRank[(y % 8) * 8 + x % 8] * cells * cells + BayerRank(x / 8, y / 8, k);
            m[y * N + x] = static_cast<BYTE>(low + rank * span / (N * N));
        }
    return m;
}
constexpr auto kMatrix600 = MakeMatrix<128>(0, 255);   // cells 0..254
constexpr auto kMatrix1200 = MakeMatrix<32>(1, 255);   // cells 1..255
static_assert(kMatrix600[0] <= 254 && kMatrix1200[0] >= 1);

}  // namespace

const BYTE* Band_GetHalftoneMatrix(int resolution, int* width, int* height) {
    int w = 0;
    const BYTE* m = nullptr;
    if (resolution == 600) {
        w = 128;
        m = kMatrix600.data();
    } else if (resolution == 1200) {
        w = 32;
        m = kMatrix1200.data();
    }
    if (width) *width = w;
    if (height) *height = w;
    return m;
}

// --- inversion ---

void Band_InvertBits(BYTE* bits, SIZE_T n) {
    if (!bits) return;
    SIZE_T i = 0;
    for (; i + 32 <= n; i += 32) {
        Store64(bits + i, ~Load64(bits + i));
        Store64(bits + i + 8, ~Load64(bits + i + 8));
        Store64(bits + i + 16, ~Load64(bits + i + 16));
        Store64(bits + i + 24, ~Load64(bits + i + 24));
    }
    for (; i + 8 <= n; i += 8) Store64(bits + i, ~Load64(bits + i));
    for (; i < n; ++i) bits[i] = static_cast<BYTE>(~bits[i]);
}

void Band_InvertBitsPlain(BYTE* bits, SIZE_T n) {
    if (!bits) return;
    for (SIZE_T i = 0; i < n; ++i)
        for (int b = 0; b < 8; ++b) bits[i] = static_cast<BYTE>(bits[i] ^ (0x80 >> b));
}

// --- black dots ---

ULONGLONG Band_CountBlackDots(const BYTE* bits, SIZE_T n) {
    if (!bits) return 0;
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    if (HasPopcnt()) return CountWordsPopcnt(bits, n);
#endif
    return CountWords(bits, n);
}

ULONGLONG Band_CountBlackDotsPlain(const BYTE* bits, SIZE_T n) {
    if (!bits) return 0;
    ULONGLONG count = 0;
    for (SIZE_T i = 0; i < n; ++i)
        for (int b = 0; b < 8; ++b)
            if (bits[i] & (0x80 >> b)) ++count;
    return count;
}

// --- turning by 90 degrees ---

void Band_Rotate90(const BYTE* src, BYTE* dst, int srcLineBytes, int dstLineBytes, int width, int height,
                   int direction) {
    if (!src || !dst || width < 1 || height < 1 || srcLineBytes < (width + 7) / 8 || dstLineBytes < (height + 7) / 8)
        return;
    const bool cw = direction == 1;
    const SIZE_T sl = static_cast<SIZE_T>(srcLineBytes), dl = static_cast<SIZE_T>(dstLineBytes);
    const int tb = (height + 7) / 8;  // target bytes holding pixels
    const int sb = (width + 7) / 8;
    if (dstLineBytes > tb)
        for (int r = 0; r < width; ++r) std::memset(dst + r * dl + tb, 0, dl - tb);

    // Target byte b of every target line is made from 8 source lines: byte k
    // of the gathered word is source line first + step * k, its bit k in the
    // target byte; a line outside the image gives white (0) bits.
    // Clockwise: target column c = height - 1 - y, so byte b takes the lines
    // height - 8 - 8b .. height - 1 - 8b, the lowest as bit 0.
    // Counter-clockwise: column c = y, byte b takes the lines 8b + 7 .. 8b,
    // the highest as bit 0.
    const int step = cw ? 1 : -1;
    const std::ptrdiff_t rowStep = cw ? static_cast<std::ptrdiff_t>(dl) : -static_cast<std::ptrdiff_t>(dl);
    auto block = [&](int bx, int b) {
        const BYTE* column = src + bx;
        const int first = cw ? height - 8 - 8 * b : 8 * b + 7;
        const int lo = cw ? first : first - 7;
        uint64_t x = 0;
        if (lo >= 0 && lo + 7 < height) {
            const BYTE* s = column + static_cast<SIZE_T>(first) * sl;
            const std::ptrdiff_t d = step * static_cast<std::ptrdiff_t>(sl);
            x = static_cast<uint64_t>(s[0]) | static_cast<uint64_t>(s[d]) << 8 |
                static_cast<uint64_t>(s[2 * d]) << 16 | static_cast<uint64_t>(s[3 * d]) << 24 |
                static_cast<uint64_t>(s[4 * d]) << 32 | static_cast<uint64_t>(s[5 * d]) << 40 |
                static_cast<uint64_t>(s[6 * d]) << 48 | static_cast<uint64_t>(s[7 * d]) << 56;
        } else {
            for (int k = 0; k < 8; ++k) {
                const int y = first + step * k;
                if (y >= 0 && y < height) x |= static_cast<uint64_t>(column[static_cast<SIZE_T>(y) * sl]) << (8 * k);
            }
        }
        if (x) x = Transpose8x8(x);
        // Pixel i (bit 7 - i of the source byte) is byte 7 - i after the
        // transposition; its target line is the first line of the byte plus
        // i lines in the turning direction.
        BYTE* out = (cw ? dst + static_cast<SIZE_T>(8 * bx) * dl : dst + static_cast<SIZE_T>(width - 1 - 8 * bx) * dl) + b;
        const int pixels = std::min(8, width - 8 * bx);
        if (pixels == 8) {
            out[0] = static_cast<BYTE>(x >> 56);
            out[rowStep] = static_cast<BYTE>(x >> 48);
            out[2 * rowStep] = static_cast<BYTE>(x >> 40);
            out[3 * rowStep] = static_cast<BYTE>(x >> 32);
            out[4 * rowStep] = static_cast<BYTE>(x >> 24);
            out[5 * rowStep] = static_cast<BYTE>(x >> 16);
            out[6 * rowStep] = static_cast<BYTE>(x >> 8);
            out[7 * rowStep] = static_cast<BYTE>(x);
        } else {
            for (int i = 0; i < pixels; ++i) out[i * rowStep] = static_cast<BYTE>(x >> (8 * (7 - i)));
        }
    };
    // The bulk of the page in tiles of 64 x 64 pixels, each a 64-bit word
    // per line: 64 source lines go in, 64 target lines of 8 bytes come out.
    // Tiles are counted from the side of the source that becomes the
    // target's first column, so that every tile's target bytes start on a
    // byte whatever the height.
    const int strips = width / 64;   // 64-pixel strips of the source lines
    const int tiles = height / 64;   // 64-line tiles; tile t makes target bytes 8t .. 8t + 7
    if (strips > 0 && tiles > 0) {
        RotateTiles(src, dst, sl, dl, width, height, strips, tiles, cw);
    }
    // The rest (the last pixels of the lines, the lines past the last whole
    // tile) in blocks of 8 x 8.
    const int bxTiled = 8 * strips, bTiled = strips > 0 ? 8 * tiles : 0;
    for (int bx = 0; bx < sb; ++bx)
        for (int b = bx < bxTiled ? bTiled : 0; b < tb; ++b) block(bx, b);
}

void Band_Rotate90Plain(const BYTE* src, BYTE* dst, int srcLineBytes, int dstLineBytes, int width, int height,
                        int direction) {
    if (!src || !dst || width < 1 || height < 1 || srcLineBytes < (width + 7) / 8 || dstLineBytes < (height + 7) / 8)
        return;
    const SIZE_T sl = static_cast<SIZE_T>(srcLineBytes), dl = static_cast<SIZE_T>(dstLineBytes);
    std::memset(dst, 0, dl * static_cast<SIZE_T>(width));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (!GetBit(src + y * sl, x)) continue;
            if (direction == 1)
                SetBit(dst + x * dl, height - 1 - y);
            else
                SetBit(dst + (width - 1 - x) * dl, y);
        }
}

// --- turning by 180 degrees ---

void Band_Rotate180(BYTE* image, int width, int height, int lineBytes) {
    if (!image || width < 1 || height < 1 || lineBytes < (width + 7) / 8) return;
    const SIZE_T l = static_cast<SIZE_T>(lineBytes);
    // The whole buffer reversed, bit by bit: line y comes out as line
    // height - 1 - y with its pixels in reverse order.
    const SIZE_T n = l * static_cast<SIZE_T>(height);
    SIZE_T i = 0, j = n;  // [i, j) is still to do
#if defined(ZEP7K1_HAVE_SSSE3_PATH)
    if (HasSsse3()) Reverse180Shuffle(image, &i, &j);
#endif
#if defined(__SSE2__)
    // 16 bytes from each end at a time, reversed in a vector register.
    while (j - i >= 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + j - 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(image + i), Reverse128(b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(image + j - 16), Reverse128(a));
        i += 16;
        j -= 16;
    }
#endif
    while (j - i >= 16) {
        const uint64_t a = Load64(image + i), b = Load64(image + j - 8);
        Store64(image + i, Reverse64(b));
        Store64(image + j - 8, Reverse64(a));
        i += 8;
        j -= 8;
    }
    while (j - i >= 2) {
        const BYTE a = image[i], b = image[j - 1];
        image[i++] = kReverse[b];
        image[--j] = kReverse[a];
    }
    if (j - i == 1) image[i] = kReverse[image[i]];
    const SIZE_T shift = l * 8 - static_cast<SIZE_T>(width);
    if (shift == 0) return;
    // Spare bits at the end of the lines are now at their start: every line
    // moves left by that many bits, in place (each byte is made from bytes
    // at or after it), and its end fills with 0.
    const SIZE_T q = shift >> 3;
    const unsigned r = static_cast<unsigned>(shift & 7);
    for (int y = 0; y < height; ++y) {
        BYTE* line = image + static_cast<SIZE_T>(y) * l;
        for (SIZE_T k = 0; k < l; ++k) {
            const SIZE_T a = k + q;
            unsigned v = a < l ? static_cast<unsigned>(line[a]) << r : 0u;
            if (r && a + 1 < l) v |= static_cast<unsigned>(line[a + 1]) >> (8 - r);
            line[k] = static_cast<BYTE>(v);
        }
    }
}

void Band_Rotate180Plain(BYTE* image, int width, int height, int lineBytes) {
    if (!image || width < 1 || height < 1 || lineBytes < (width + 7) / 8) return;
    const SIZE_T l = static_cast<SIZE_T>(lineBytes);
    std::unique_ptr<BYTE[]> copy(new (std::nothrow) BYTE[l * static_cast<SIZE_T>(height)]);
    if (!copy) return;
    std::memcpy(copy.get(), image, l * static_cast<SIZE_T>(height));
    std::memset(image, 0, l * static_cast<SIZE_T>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (GetBit(copy.get() + y * l, x)) SetBit(image + (height - 1 - y) * l, width - 1 - x);
}

// --- halftone reference ---

void Band_HalftonePlain(BYTE* image, int resolution, int density, const BYTE* matrix, int mw, int mh, int firstRow,
                        int width, int lines) {
    if (!image || !matrix || mw < 1 || mh < 1 || width < 1 || lines < 0) return;
    BYTE g[256];
    iBitmap_GammaTable(iBitmap_HalftoneGamma(resolution, density), g);
    const SIZE_T packed = (static_cast<SIZE_T>(width) + 7) / 8;
    std::unique_ptr<BYTE[]> out(new (std::nothrow) BYTE[packed]);
    if (!out) return;
    const long long start = ((static_cast<long long>(firstRow) % mh) + mh) % mh;
    for (int k = 0; k < lines; ++k) {
        const BYTE* row = matrix + static_cast<SIZE_T>((start + k) % mh) * mw;
        const BYTE* gray = image + static_cast<SIZE_T>(k) * width;
        std::memset(out.get(), 0, packed);
        for (int x = 0; x < width; ++x) {
            const BYTE v = gray[x];
            const int threshold = 255 - g[row[x % mw]];
            // 255 is always white, 0 always black.
            if (v == 255 || (v != 0 && v >= threshold)) SetBit(out.get(), x);
        }
        std::memcpy(image + static_cast<SIZE_T>(k) * packed, out.get(), packed);
    }
}

// --- the quality text-edge mask ---

namespace {

// The edge filter's value at the centre of three padded lines (pixel x of
// the image is index x + 1): the kernel 2 1 2 / 1 -12 1 / 2 1 2.
inline int EdgeValue(const BYTE* p, const BYTE* c, const BYTE* n, SIZE_T x) {
    return 2 * (p[x] + p[x + 2] + n[x] + n[x + 2]) + (p[x + 1] + c[x] + c[x + 2] + n[x + 1]) - 12 * c[x + 1];
}

// Above this the filtered value is an edge pixel (the line-art threshold of
// the toolkit: 221 and above is a 1 bit).
constexpr int kEdgeThreshold = 220;

}  // namespace

int Band_QualityEdgeMask(const BYTE* gray, int width, int height, BYTE* mask, const BYTE* whiteLines) {
    if (!gray || !mask || width < 1 || height < 1) return 0;
    const SIZE_T w = static_cast<SIZE_T>(width);
    const SIZE_T packed = (w + 7) / 8;
    // Three lines with their edge pixels repeated on both sides, and slack
    // for the last vector loads; one output line.
    const SIZE_T padded = w + 2 + 32;
    std::unique_ptr<BYTE[]> buf(new (std::nothrow) BYTE[padded * 3 + packed + 16]);
    if (!buf) return 0;
    BYTE* rows[3] = {buf.get(), buf.get() + padded, buf.get() + 2 * padded};
    BYTE* out = buf.get() + 3 * padded;
    // Whether each buffered line is one value throughout (-1: it is not).
    // Three lines of the same one value are a flat area: the kernel sums to
    // 0 there, so the mask line is all 0 without filtering (white paper).
    int flat[3] = {-1, -1, -1};
    auto load = [&](BYTE* row, int y) {
        y = std::clamp(y, 0, height - 1);
        if (whiteLines && whiteLines[y] == 0) {
            // Known paper: what the scan below finds for a line all 255.
            // A buffer line that holds paper already is left as it is (a
            // white second plane is paper throughout).
            int& f = flat[(row - buf.get()) / padded];
            if (f != 255) std::memset(row, 255, padded);
            f = 255;
            return;
        }
        const BYTE* s = gray + static_cast<SIZE_T>(y) * w;
        const uint64_t all = s[0] * 0x0101010101010101ull;
        SIZE_T i = 0;
        for (; i + 32 <= w; i += 32)
            if (((Load64(s + i) ^ all) | (Load64(s + i + 8) ^ all) | (Load64(s + i + 16) ^ all) |
                 (Load64(s + i + 24) ^ all)) != 0)
                break;
        while (i < w && s[i] == s[0]) ++i;
        flat[(row - buf.get()) / padded] = i == w ? s[0] : -1;
        if (i == w) {
            std::memset(row, s[0], padded);  // the same bytes as the copy below
            return;
        }
        row[0] = s[0];
        std::memcpy(row + 1, s, w);
        std::memset(row + w + 1, s[w - 1], padded - w - 1);
    };
    BYTE *prev = rows[0], *cur = rows[1], *next = rows[2];
    auto flatOf = [&](const BYTE* row) { return flat[(row - buf.get()) / padded]; };
    load(prev, 0);
    load(cur, 0);
    const BYTE tailMask = (w % 8) ? static_cast<BYTE>(0xFF << (8 - w % 8)) : 0xFF;
    for (int y = 0; y < height; ++y) {
        // In place this is still the original: the mask lines written so
        // far end before the start of line y + 1.
        load(next, y + 1);
        const int f = flatOf(cur);
        if (f >= 0 && flatOf(prev) == f && flatOf(next) == f) {
            std::memset(mask + static_cast<SIZE_T>(y) * packed, 0, packed);
            BYTE* t = prev;
            prev = cur;
            cur = next;
            next = t;
            continue;
        }
        SIZE_T x = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128(), limit = _mm_set1_epi16(kEdgeThreshold);
        for (; x + 16 <= packed * 8 && x < w; x += 16) {
            auto wide = [&](const BYTE* row, SIZE_T at, __m128i* lo, __m128i* hi) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at));
                *lo = _mm_unpacklo_epi8(v, zero);
                *hi = _mm_unpackhi_epi8(v, zero);
            };
            __m128i l[9], h[9];
            wide(prev, x, &l[0], &h[0]);
            wide(prev, x + 1, &l[1], &h[1]);
            wide(prev, x + 2, &l[2], &h[2]);
            wide(cur, x, &l[3], &h[3]);
            wide(cur, x + 1, &l[4], &h[4]);
            wide(cur, x + 2, &l[5], &h[5]);
            wide(next, x, &l[6], &h[6]);
            wide(next, x + 1, &l[7], &h[7]);
            wide(next, x + 2, &l[8], &h[8]);
            auto value = [](const __m128i* v) {
                const __m128i corners = _mm_add_epi16(_mm_add_epi16(v[0], v[2]), _mm_add_epi16(v[6], v[8]));
                const __m128i cross = _mm_add_epi16(_mm_add_epi16(v[1], v[3]), _mm_add_epi16(v[5], v[7]));
                const __m128i centre = _mm_slli_epi16(_mm_add_epi16(v[4], _mm_add_epi16(v[4], v[4])), 2);  // 12 x
                return _mm_sub_epi16(_mm_add_epi16(_mm_slli_epi16(corners, 1), cross), centre);
            };
            const __m128i lo = _mm_cmpgt_epi16(value(l), limit), hi = _mm_cmpgt_epi16(value(h), limit);
            const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)));
            // movemask has pixel x as bit 0; the mask has it as the top bit.
            out[x / 8] = kReverse[bits & 0xFF];
            out[x / 8 + 1] = kReverse[bits >> 8];
        }
#endif
        for (; x < w; x += 8) {
            BYTE acc = 0;
            for (SIZE_T i = 0; i < 8 && x + i < w; ++i)
                if (EdgeValue(prev, cur, next, x + i) > kEdgeThreshold) acc = static_cast<BYTE>(acc | (0x80 >> i));
            out[x / 8] = acc;
        }
        out[packed - 1] &= tailMask;
        std::memcpy(mask + static_cast<SIZE_T>(y) * packed, out, packed);
        BYTE* t = prev;
        prev = cur;
        cur = next;
        next = t;
    }
    return 1;
}

int Band_QualityEdgeMaskPlain(BYTE* gray, int width, int height) {
    static const signed char kEdge[9] = {2, 1, 2, 1, -12, 1, 2, 1, 2};
    if (!gray || width < 1 || height < 1) return 0;
    if (!iBitmap_ApplyFilter3x3(gray, width, height, height, kEdge)) return 0;
    if (!iBitmap_GrayToLineart(gray, (width + 7) / 8, width, height)) return 0;
    return 1;
}
