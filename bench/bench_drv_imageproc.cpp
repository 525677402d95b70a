// Hot loops of page image processing on a 600 dpi A4 page (4960 x 7015):
// bit inversion, black-dot count, turning by 90 and 180 degrees on the 1-bit
// page, and halftoning the gray page, each fast form beside its plain
// per-pixel form and beside a memcpy of the same page in the same run.
#include "pipeline/imageproc.h"

#include "common/ibitmap.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kWidth = 4960;
constexpr int kHeight = 7015;
constexpr int kLineBytes = (kWidth + 7) / 8;  // 620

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

void Bytes(benchmark::State& state, size_t n) { state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n)); }

// --- baselines ---

void BM_Memcpy1Bit(benchmark::State& state) {
    const auto& src = BitPage();
    std::vector<BYTE> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    Bytes(state, src.size());
}
BENCHMARK(BM_Memcpy1Bit)->Unit(benchmark::kMillisecond);

void BM_MemcpyGray(benchmark::State& state) {
    const auto& src = GrayPage();
    std::vector<BYTE> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    Bytes(state, src.size());
}
BENCHMARK(BM_MemcpyGray)->Unit(benchmark::kMillisecond);

// --- inversion ---

template <void (*Fn)(BYTE*, SIZE_T)>
void BM_Invert(benchmark::State& state) {
    auto page = BitPage();
    for (auto _ : state) {
        Fn(page.data(), page.size());
        benchmark::DoNotOptimize(page.data());
        benchmark::ClobberMemory();
    }
    Bytes(state, page.size());
}
BENCHMARK(BM_Invert<Band_InvertBits>)->Name("BM_InvertFast")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Invert<Band_InvertBitsPlain>)->Name("BM_InvertPlain")->Unit(benchmark::kMillisecond);

// --- black dots ---

template <ULONGLONG (*Fn)(const BYTE*, SIZE_T)>
void BM_Count(benchmark::State& state) {
    const auto& page = BitPage();
    for (auto _ : state) benchmark::DoNotOptimize(Fn(page.data(), page.size()));
    Bytes(state, page.size());
}
BENCHMARK(BM_Count<Band_CountBlackDots>)->Name("BM_CountBlackDotsFast")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Count<Band_CountBlackDotsPlain>)->Name("BM_CountBlackDotsPlain")->Unit(benchmark::kMillisecond);

// --- turning by 90 degrees ---

template <void (*Fn)(const BYTE*, BYTE*, int, int, int, int, int)>
void BM_Rotate90(benchmark::State& state) {
    const auto& page = BitPage();
    const int dstLineBytes = (kHeight + 7) / 8;
    std::vector<BYTE> dst(static_cast<size_t>(dstLineBytes) * kWidth);
    for (auto _ : state) {
        Fn(page.data(), dst.data(), kLineBytes, dstLineBytes, kWidth, kHeight, 1);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    Bytes(state, page.size());
}
BENCHMARK(BM_Rotate90<Band_Rotate90>)->Name("BM_Rotate90Fast")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rotate90<Band_Rotate90Plain>)->Name("BM_Rotate90Plain")->Unit(benchmark::kMillisecond);

// --- turning by 180 degrees ---

template <void (*Fn)(BYTE*, int, int, int)>
void BM_Rotate180(benchmark::State& state) {
    auto page = BitPage();
    for (auto _ : state) {
        Fn(page.data(), kWidth, kHeight, kLineBytes);
        benchmark::DoNotOptimize(page.data());
        benchmark::ClobberMemory();
    }
    Bytes(state, page.size());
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
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(page.data(), gray.data(), gray.size());
        std::memcpy(matrix.data(), m, matrix.size());
        state.ResumeTiming();
        iBitmap_GrayToHalftone(page.data(), 600, 4, matrix.data(), mw, mh, kHeight, kWidth, kHeight);
        benchmark::DoNotOptimize(page.data());
        benchmark::ClobberMemory();
    }
    Bytes(state, gray.size());
}
BENCHMARK(BM_HalftoneFast)->Unit(benchmark::kMillisecond);

void BM_HalftonePlain(benchmark::State& state) {
    const auto& gray = GrayPage();
    std::vector<BYTE> page(gray.size());
    int mw, mh;
    const BYTE* m = Band_GetHalftoneMatrix(600, &mw, &mh);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(page.data(), gray.data(), gray.size());
        state.ResumeTiming();
        Band_HalftonePlain(page.data(), 600, 4, m, mw, mh, kHeight, kWidth, kHeight);
        benchmark::DoNotOptimize(page.data());
        benchmark::ClobberMemory();
    }
    Bytes(state, gray.size());
}
BENCHMARK(BM_HalftonePlain)->Unit(benchmark::kMillisecond);

}  // namespace
