// The twin-colour split of one band line: every 24-bit pixel (blue, green,
// red) drawn in colour goes either to the red plane or to the main plane.
//
// With t the red threshold and d = R - t (0 when R <= t), a pixel is red
// when d > B, d > G and R > 150. A red pixel darkens the red plane: its
// three bytes become the smaller of the red plane's blue byte and B. Any
// other pixel darkens the main plane byte by byte (the smaller of each byte
// and the drawn one), so overlapping drawing never lightens a plane.
//
// The plain form goes a pixel at a time and states what the others must
// do. The fast forms look at 16 pixels (48 bytes) at a time, as three
// vectors of 16 bytes (SSE2, every x86-64) or, where the processor has
// AVX2, 32 pixels as three vectors of 32 bytes. Each vector is compared
// with itself shifted by one and by two bytes, so that at the lane of a
// pixel's blue byte the three bytes of that pixel meet; a lane mask keeps
// only those lanes. A block without a red pixel (nearly all of them on a
// page of black text) is merged into the main plane with one byte-wise
// minimum per vector and leaves the red plane alone; a block with one goes
// through the plain form. With the main plane given as the source line
// itself, only the red plane is written (a line nothing red was drawn on
// is then left untouched: it is its own main plane). The unit tests hold every form to the plain one
// on random lines of many lengths and offsets.
#include "band/redsplit.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZEP7K1_RED_X86 1
#endif

namespace {

std::atomic<int> g_forced{kRedSplitAuto};

inline bool SplitPixel(const BYTE* s, BYTE* m, BYTE* tw, int t) {
    const BYTE B = s[0], G = s[1], R = s[2];
    const BYTE d = static_cast<BYTE>(R > t ? R - t : 0);
    if (d > B && d > G && R > 150) {
        const BYTE v = std::min(tw[0], B);
        tw[0] = tw[1] = tw[2] = v;
        return true;
    }
    m[0] = std::min(m[0], B);
    m[1] = std::min(m[1], G);
    m[2] = std::min(m[2], R);
    return false;
}

bool PlainPixels(const BYTE* src, BYTE* mainRow, BYTE* twinRow, size_t from, size_t to, int t) {
    bool red = false;
    for (size_t p = from; p < to; ++p) red |= SplitPixel(src + 3 * p, mainRow + 3 * p, twinRow + 3 * p, t);
    return red;
}

#if ZEP7K1_RED_X86
// Lanes of a vector starting at byte k of the line that hold a pixel's
// first (blue) byte: k mod 3 = 0, 1 or 2 chooses which lanes those are.
template <size_t N>
struct PhaseMasks {
    alignas(32) BYTE m[3][N];
    PhaseMasks() {
        for (size_t ph = 0; ph < 3; ++ph)
            for (size_t j = 0; j < N; ++j) m[ph][j] = (ph + j) % 3 == 0 ? 0xFF : 0;
    }
};
const PhaseMasks<16> kPhase16;
const PhaseMasks<32> kPhase32;

// Bytes b (blue), g and r lie at lanes j, j + 1, j + 2 of three loads; the
// result has 0xFF at every lane where the pixel that starts there is red.
inline __m128i RedLanes16(__m128i b, __m128i g, __m128i r, __m128i tv, __m128i c150, __m128i phase) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i d = _mm_subs_epu8(r, tv);
    // x > y for unsigned bytes: x - y (saturated) is not 0.
    const __m128i notRed = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_subs_epu8(d, b), zero),
                                                     _mm_cmpeq_epi8(_mm_subs_epu8(d, g), zero)),
                                        _mm_cmpeq_epi8(_mm_subs_epu8(r, c150), zero));
    return _mm_andnot_si128(notRed, phase);
}

bool SplitSse2(const BYTE* src, BYTE* mainRow, BYTE* twinRow, size_t pixels, int t) {
    const size_t bytes = pixels * 3;
    const __m128i tv = _mm_set1_epi8(static_cast<char>(t)), c150 = _mm_set1_epi8(static_cast<char>(150));
    const __m128i ph0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kPhase16.m[0]));
    const __m128i ph1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kPhase16.m[1]));
    const __m128i ph2 = _mm_load_si128(reinterpret_cast<const __m128i*>(kPhase16.m[2]));
    bool red = false;
    size_t k = 0;
    // The shifted loads read two bytes past the block: they stay inside
    // the line's pixels.
    for (; k + 48 + 2 <= bytes; k += 48) {
        const BYTE* s = src + k;
        auto ld = [](const BYTE* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        const __m128i a0 = ld(s), a1 = ld(s + 16), a2 = ld(s + 32);
        // 16 = 1 mod 3: the vectors at 16 and 32 start one and two bytes
        // into a pixel's pattern.
        const __m128i r0 = RedLanes16(a0, ld(s + 1), ld(s + 2), tv, c150, ph0);
        const __m128i r1 = RedLanes16(a1, ld(s + 17), ld(s + 18), tv, c150, ph1);
        const __m128i r2 = RedLanes16(a2, ld(s + 33), ld(s + 34), tv, c150, ph2);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(r0, r1), r2)) != 0) {
            red |= PlainPixels(src, mainRow, twinRow, k / 3, k / 3 + 16, t);
            continue;
        }
        if (mainRow == src) continue;  // the line is its own main plane: min(x, x) = x
        BYTE* m = mainRow + k;
        auto st = [](BYTE* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
        st(m, _mm_min_epu8(ld(m), a0));
        st(m + 16, _mm_min_epu8(ld(m + 16), a1));
        st(m + 32, _mm_min_epu8(ld(m + 32), a2));
    }
    red |= PlainPixels(src, mainRow, twinRow, k / 3, pixels, t);
    return red;
}

// The same on 32 lanes (a macro: a helper taking or giving 256-bit vectors
// would need AVX2 in its own calling convention).
#define ZEP7K1_RED_LANES32(b, g, r, phase)                                                                     \
    _mm256_andnot_si256(                                                                                      \
        _mm256_or_si256(                                                                                      \
            _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_subs_epu8(_mm256_subs_epu8(r, tv), b), zero),            \
                            _mm256_cmpeq_epi8(_mm256_subs_epu8(_mm256_subs_epu8(r, tv), g), zero)),           \
            _mm256_cmpeq_epi8(_mm256_subs_epu8(r, c150), zero)),                                              \
        phase)
#define ZEP7K1_LD32(p) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
#define ZEP7K1_ST32(p, v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v)

__attribute__((target("avx2"))) bool SplitAvx2(const BYTE* src, BYTE* mainRow, BYTE* twinRow, size_t pixels, int t) {
    const size_t bytes = pixels * 3;
    const __m256i zero = _mm256_setzero_si256(), ones = _mm256_set1_epi8(-1);
    const __m256i tv = _mm256_set1_epi8(static_cast<char>(t)), c150 = _mm256_set1_epi8(static_cast<char>(150));
    const __m256i ph0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPhase32.m[0]));
    // 32 = 2 mod 3: the vectors at 32 and 64 start two bytes and one byte
    // into a pixel's pattern.
    const __m256i ph2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPhase32.m[2]));
    const __m256i ph1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPhase32.m[1]));
    bool red = false;
    size_t k = 0;
    for (; k + 96 + 2 <= bytes; k += 96) {
        const BYTE* s = src + k;
        const __m256i a0 = ZEP7K1_LD32(s), a1 = ZEP7K1_LD32(s + 32), a2 = ZEP7K1_LD32(s + 64);
        const __m256i r0 = ZEP7K1_RED_LANES32(a0, ZEP7K1_LD32(s + 1), ZEP7K1_LD32(s + 2), ph0);
        const __m256i r1 = ZEP7K1_RED_LANES32(a1, ZEP7K1_LD32(s + 33), ZEP7K1_LD32(s + 34), ph2);
        const __m256i r2 = ZEP7K1_RED_LANES32(a2, ZEP7K1_LD32(s + 65), ZEP7K1_LD32(s + 66), ph1);
        if (!_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(r0, r1), r2), ones)) {
            red |= PlainPixels(src, mainRow, twinRow, k / 3, k / 3 + 32, t);
            continue;
        }
        if (mainRow == src) continue;
        BYTE* m = mainRow + k;
        ZEP7K1_ST32(m, _mm256_min_epu8(ZEP7K1_LD32(m), a0));
        ZEP7K1_ST32(m + 32, _mm256_min_epu8(ZEP7K1_LD32(m + 32), a1));
        ZEP7K1_ST32(m + 64, _mm256_min_epu8(ZEP7K1_LD32(m + 64), a2));
    }
    // The rest, 16 pixels at a time where it can.
    return SplitSse2(src + k, mainRow + k, twinRow + k, pixels - k / 3, t) || red;
}
#undef ZEP7K1_RED_LANES32
#undef ZEP7K1_LD32
#undef ZEP7K1_ST32

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

bool Band_SplitRedLinePlain(const BYTE* src, BYTE* mainRow, BYTE* twinRow, size_t pixels, int threshold) {
    return PlainPixels(src, mainRow, twinRow, 0, pixels, std::clamp(threshold, 0, 255));
}

int Band_RedSplitKindsAvailable() {
    int kinds = 1 << kRedSplitPlain;
#if ZEP7K1_RED_X86
    kinds |= 1 << kRedSplitSse2;
    if (HasAvx2()) kinds |= 1 << kRedSplitAvx2;
#endif
    return kinds;
}

int Band_RedSplitKind() {
    const int forced = g_forced.load(std::memory_order_relaxed);
    if (forced != kRedSplitAuto && (Band_RedSplitKindsAvailable() & (1 << forced))) return forced;
#if ZEP7K1_RED_X86
    return HasAvx2() ? kRedSplitAvx2 : kRedSplitSse2;
#else
    return kRedSplitPlain;
#endif
}

int Band_SetRedSplitKind(int kind) { return g_forced.exchange(kind, std::memory_order_relaxed); }

bool Band_SplitRedLineAs(int kind, const BYTE* src, BYTE* mainRow, BYTE* twinRow, size_t pixels, int threshold) {
    const int t = std::clamp(threshold, 0, 255);
    switch (kind) {
#if ZEP7K1_RED_X86
    case kRedSplitSse2: return SplitSse2(src, mainRow, twinRow, pixels, t);
    case kRedSplitAvx2:
        if (HasAvx2()) return SplitAvx2(src, mainRow, twinRow, pixels, t);
        return SplitSse2(src, mainRow, twinRow, pixels, t);
#endif
    default: return PlainPixels(src, mainRow, twinRow, 0, pixels, t);
    }
}

bool Band_SplitRedLine(const BYTE* src, BYTE* mainRow, BYTE* twinRow, size_t pixels, int threshold) {
    return Band_SplitRedLineAs(Band_RedSplitKind(), src, mainRow, twinRow, pixels, threshold);
}
