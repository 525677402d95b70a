// Hot loops of page image processing on a 600 dpi A4 page (4960 x 7015):
// bit inversion, black-dot count, turning by 90 and 180 degrees on the 1-bit
// page, halftoning and the quality text-edge mask of the gray page. Each
// step runs in its fast form and its plain per-pixel form, and each
// benchmark also times a memcpy of the same page (1-bit page for the 1-bit
// steps, gray page for the gray ones) in the same process, best of 20, and
// reports memcpy_ms and ratio = step / memcpy. The memcpy benchmarks of
// both pages are listed as well.
//
// Before anything is timed, every fast form is checked against its plain
// form on random images of odd sizes and on the bench pages; a mismatch
// fails every benchmark with the name of the kernel.
#include "pipeline/imageproc.h"

#include "common/ibitmap.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

constexpr int kWidth = 4960;
constexpr int kHeight = 7015;
constexpr int kLineBytes = (kWidth + 7) / 8;  // 620

using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A 1-bit page of random bits (every 8 x 8 block busy: the worst case of
// the turning code, which passes white blocks quickly).
const std::vector<BYTE>& BitPage() {
    static const std::vector<BYTE> page = [] {
        std::vector<BYTE> p(static_cast<size_t>(kLineBytes) * kHeight);
        std::mt19937_64 rng(5);
        for (size_t i = 0; i < p.size(); i += 8) {
            const uint64_t r = rng();
            std::memcpy(p.data() + i, &r, std::min<size_t>(8, p.size() - i));
        }
        return p;
    }();
    return page;
}

// A gray page: smooth gradients with noise, like a scanned photo.
const std::vector<BYTE>& GrayPage() {
    static const std::vector<BYTE> page = [] {
        std::vector<BYTE> p(static_cast<size_t>(kWidth) * kHeight);
        std::mt19937 rng(7);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                p[static_cast<size_t>(y) * kWidth + x] = static_cast<BYTE>(((x / 20 + y / 30) * 3 + (rng() & 15)) & 0xFF);
        return p;
    }();
    return page;
}

// Best of `runs` memcpy of n bytes, ms.
double MemcpyMs(const std::vector<BYTE>& src, int runs = 20) {
    std::vector<BYTE> dst(src.size());
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        best = std::min(best, Ms(Clock::now() - t0));
    }
    return best;
}

// --- fast forms against plain forms, before any timing ---

std::vector<BYTE> RandomBytes(size_t n, uint64_t seed, int kind) {
    std::mt19937_64 rng(seed);
    std::vector<BYTE> v(n);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t r = rng();
        switch (kind) {
            case 0: v[i] = static_cast<BYTE>(r); break;                      // noise
            case 1: v[i] = (r & 7) ? 255 : static_cast<BYTE>(r >> 8); break;  // paper with ink specks
            default: v[i] = (r & 1) ? 255 : 0; break;                        // black and white only
        }
    }
    return v;
}

std::string CheckKernels() {
    const int sizes[][2] = {{1, 1}, {7, 3}, {13, 5}, {64, 64}, {65, 63}, {127, 129}, {200, 70}, {513, 77}};
    uint64_t seed = 1;
    for (const auto& sz : sizes) {
        const int w = sz[0], h = sz[1], lb = (w + 7) / 8;
        for (int kind = 0; kind < 3; ++kind, ++seed) {
            // 1-bit kernels.
            auto bits = RandomBytes(static_cast<size_t>(lb) * h, seed, kind);
            auto a = bits, b = bits;
            Band_InvertBits(a.data(), a.size());
            Band_InvertBitsPlain(b.data(), b.size());
            if (a != b) return "Band_InvertBits";
            if (Band_CountBlackDots(bits.data(), bits.size()) != Band_CountBlackDotsPlain(bits.data(), bits.size()))
                return "Band_CountBlackDots";
            for (int dir : {1, 0}) {
                const int dl = (h + 7) / 8 + (dir ? 0 : 1);
                std::vector<BYTE> r1(static_cast<size_t>(dl) * w, 0xAA), r2(r1.size(), 0x55);
                Band_Rotate90(bits.data(), r1.data(), lb, dl, w, h, dir);
                Band_Rotate90Plain(bits.data(), r2.data(), lb, dl, w, h, dir);
                if (r1 != r2) return "Band_Rotate90";
            }
            a = bits;
            b = bits;
            Band_Rotate180(a.data(), w, h, lb);
            Band_Rotate180Plain(b.data(), w, h, lb);
            if (a != b) return "Band_Rotate180";
            // Gray kernels.
            auto gray = RandomBytes(static_cast<size_t>(w) * h, seed + 1000, kind);
            int mw, mh;
            const BYTE* m = Band_GetHalftoneMatrix(600, &mw, &mh);
            std::vector<BYTE> matrix(m, m + mw * mh);
            a = gray;
            b = gray;
            iBitmap_GrayToHalftone(a.data(), 600, 4, matrix.data(), mw, mh, h, w, h);
            Band_HalftonePlain(b.data(), 600, 4, m, mw, mh, h, w, h);
            if (!std::equal(a.begin(), a.begin() + static_cast<long>(lb) * h, b.begin())) return "iBitmap_GrayToHalftone";
            a = gray;
            b = gray;
            Band_QualityEdgeMask(a.data(), w, h, a.data());
            Band_QualityEdgeMaskPlain(b.data(), w, h);
            if (!std::equal(a.begin(), a.begin() + static_cast<long>(lb) * h, b.begin())) return "Band_QualityEdgeMask";
            std::vector<BYTE> apart(static_cast<size_t>(lb) * h);
            Band_QualityEdgeMask(gray.data(), w, h, apart.data());
            if (!std::equal(apart.begin(), apart.end(), b.begin())) return "Band_QualityEdgeMask (into a mask buffer)";
        }
    }
    // The bench pages themselves.
    auto a = GrayPage(), b = GrayPage();
    Band_QualityEdgeMask(a.data(), kWidth, kHeight, a.data());
    Band_QualityEdgeMaskPlain(b.data(), kWidth, kHeight);
    if (!std::equal(a.begin(), a.begin() + static_cast<long>(kLineBytes) * kHeight, b.begin()))
        return "Band_QualityEdgeMask (bench page)";
    auto r1 = BitPage(), r2 = BitPage();
    Band_Rotate180(r1.data(), kWidth, kHeight, kLineBytes);
    Band_Rotate180Plain(r2.data(), kWidth, kHeight, kLineBytes);
    if (r1 != r2) return "Band_Rotate180 (bench page)";
    return "";
}

bool Checked(benchmark::State& state) {
    static const std::string fault = CheckKernels();
    if (fault.empty()) return true;
    state.SkipWithError((fault + ": fast form differs from the plain form").c_str());
    return false;
}

void Report(benchmark::State& state, double stepMs, double memcpyMs, size_t bytes) {
    state.counters["memcpy_ms"] = memcpyMs;
    state.counters["ratio"] = memcpyMs > 0 ? stepMs / memcpyMs : 0;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// --- baselines ---

void BM_Memcpy(benchmark::State& state, bool gray) {
    const auto& src = gray ? GrayPage() : BitPage();
    std::vector<BYTE> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}
BENCHMARK_CAPTURE(BM_Memcpy, 1bit, false)->Name("BM_Memcpy1Bit")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Memcpy, gray, true)->Name("BM_MemcpyGray")->Unit(benchmark::kMillisecond);

// Times each iteration of step; prepare (untimed, also by the library's
// clock) gives it a fresh copy of its input where it works in place.
struct NoPrepare {
    void operator()() const {}
};
template <class Prepare, class Step>
void TimeSteps(benchmark::State& state, const std::vector<BYTE>& base, Prepare prepare, Step step) {
    if (!Checked(state)) return;
    const double memcpyMs = MemcpyMs(base);
    double total = 0;
    for (auto _ : state) {
        if constexpr (!std::is_same_v<Prepare, NoPrepare>) {
            state.PauseTiming();
            prepare();
            state.ResumeTiming();
        }
        const auto t0 = Clock::now();
        step();
        total += Ms(Clock::now() - t0);
        benchmark::ClobberMemory();
    }
    Report(state, state.iterations() ? total / static_cast<double>(state.iterations()) : 0, memcpyMs, base.size());
}

// --- inversion ---

template <void (*Fn)(BYTE*, SIZE_T)>
void BM_Invert(benchmark::State& state) {
    auto page = BitPage();
    TimeSteps(state, BitPage(), NoPrepare{}, [&] {
        Fn(page.data(), page.size());
        benchmark::DoNotOptimize(page.data());
    });
}
BENCHMARK(BM_Invert<Band_InvertBits>)->Name("BM_InvertFast")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Invert<Band_InvertBitsPlain>)->Name("BM_InvertPlain")->Unit(benchmark::kMillisecond);

// --- black dots ---

template <ULONGLONG (*Fn)(const BYTE*, SIZE_T)>
void BM_Count(benchmark::State& state) {
    const auto& page = BitPage();
    TimeSteps(state, page, NoPrepare{}, [&] { benchmark::DoNotOptimize(Fn(page.data(), page.size())); });
}
BENCHMARK(BM_Count<Band_CountBlackDots>)->Name("BM_CountBlackDotsFast")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Count<Band_CountBlackDotsPlain>)->Name("BM_CountBlackDotsPlain")->Unit(benchmark::kMillisecond);

// --- turning by 90 degrees ---

template <void (*Fn)(const BYTE*, BYTE*, int, int, int, int, int)>
void BM_Rotate90(benchmark::State& state) {
    const auto& page = BitPage();
    const int dstLineBytes = (kHeight + 7) / 8;
    std::vector<BYTE> dst(static_cast<size_t>(dstLineBytes) * kWidth);
    TimeSteps(state, page, NoPrepare{}, [&] {
        Fn(page.data(), dst.data(), kLineBytes, dstLineBytes, kWidth, kHeight, 1);
        benchmark::DoNotOptimize(dst.data());
    });
}
BENCHMARK(BM_Rotate90<Band_Rotate90>)->Name("BM_Rotate90Fast")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rotate90<Band_Rotate90Plain>)->Name("BM_Rotate90Plain")->Unit(benchmark::kMillisecond);

// --- turning by 180 degrees ---

template <void (*Fn)(BYTE*, int, int, int)>
void BM_Rotate180(benchmark::State& state) {
    auto page = BitPage();
    TimeSteps(state, BitPage(), NoPrepare{}, [&] {
        Fn(page.data(), kWidth, kHeight, kLineBytes);
        benchmark::DoNotOptimize(page.data());
    });
}
BENCHMARK(BM_Rotate180<Band_Rotate180>)->Name("BM_Rotate180Fast")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rotate180<Band_Rotate180Plain>)->Name("BM_Rotate180Plain")->Unit(benchmark::kMillisecond);

// --- halftone of the gray page (each run starts from a fresh copy, not timed) ---

void BM_HalftoneFast(benchmark::State& state) {
    const auto& gray = GrayPage();
    std::vector<BYTE> page(gray.size());
    int mw, mh;
    const BYTE* m = Band_GetHalftoneMatrix(600, &mw, &mh);
    std::vector<BYTE> matrix(m, m + mw * mh);
    TimeSteps(
        state, gray,
        [&] {
            std::memcpy(page.data(), gray.data(), gray.size());
            std::memcpy(matrix.data(), m, matrix.size());
        },
        [&] {
            iBitmap_GrayToHalftone(page.data(), 600, 4, matrix.data(), mw, mh, kHeight, kWidth, kHeight);
            benchmark::DoNotOptimize(page.data());
        });
}
BENCHMARK(BM_HalftoneFast)->Unit(benchmark::kMillisecond);

void BM_HalftonePlain(benchmark::State& state) {
    const auto& gray = GrayPage();
    std::vector<BYTE> page(gray.size());
    int mw, mh;
    const BYTE* m = Band_GetHalftoneMatrix(600, &mw, &mh);
    TimeSteps(
        state, gray, [&] { std::memcpy(page.data(), gray.data(), gray.size()); },
        [&] {
            Band_HalftonePlain(page.data(), 600, 4, m, mw, mh, kHeight, kWidth, kHeight);
            benchmark::DoNotOptimize(page.data());
        });
}
BENCHMARK(BM_HalftonePlain)->Unit(benchmark::kMillisecond);

// --- quality text-edge mask of the gray page (fresh copy per run, not timed) ---

int EdgeMaskInPlace(BYTE* gray, int width, int height) { return Band_QualityEdgeMask(gray, width, height, gray); }

template <int (*Fn)(BYTE*, int, int)>
void BM_QualityEdge(benchmark::State& state) {
    const auto& gray = GrayPage();
    std::vector<BYTE> page(gray.size());
    TimeSteps(
        state, gray, [&] { std::memcpy(page.data(), gray.data(), gray.size()); },
        [&] {
            Fn(page.data(), kWidth, kHeight);
            benchmark::DoNotOptimize(page.data());
        });
}
BENCHMARK(BM_QualityEdge<EdgeMaskInPlace>)->Name("BM_QualityEdgeFast")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QualityEdge<Band_QualityEdgeMaskPlain>)->Name("BM_QualityEdgePlain")->Unit(benchmark::kMillisecond);

}  // namespace
