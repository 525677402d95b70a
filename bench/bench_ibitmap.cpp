// Hot loops of the image toolkit on a 600 dpi A4 page (4960 x 7015 gray
// pixels): the halftone line kernels (plain and fast), the whole in-place
// halftone, and the streaming scaler reducing and enlarging the page.
#include "common/ibitmap.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kWidth = 4960;
constexpr int kHeight = 7015;
constexpr int kMatrix = 128;

const std::vector<BYTE>& Page() {
    static const std::vector<BYTE> page = [] {
        std::vector<BYTE> p(static_cast<size_t>(kWidth) * kHeight);
        std::mt19937 rng(7);
        // Smooth gray with some noise, like a scanned photo.
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                p[static_cast<size_t>(y) * kWidth + x] = static_cast<BYTE>(((x / 20 + y / 30) * 3 + (rng() & 15)) & 0xFF);
        return p;
    }();
    return page;
}

std::vector<BYTE> Matrix() {
    std::vector<BYTE> m(kMatrix * kMatrix);
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<BYTE>((i * 149 + i / kMatrix * 37) & 0xFF);
    return m;
}

void BM_HalftoneLinesPlain(benchmark::State& state) {
    const auto& page = Page();
    const auto m = Matrix();
    std::vector<BYTE> out((kWidth + 7) / 8);
    for (auto _ : state) {
        for (int y = 0; y < kHeight; ++y)
            iBitmap_HalftoneLinePlain(page.data() + static_cast<size_t>(y) * kWidth, m.data() + (y % kMatrix) * kMatrix,
                                      kMatrix, kWidth, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_HalftoneLinesPlain)->Unit(benchmark::kMillisecond);

void BM_HalftoneLinesFast(benchmark::State& state) {
    const auto& page = Page();
    const auto m = Matrix();
    std::vector<BYTE> thr(static_cast<size_t>(kMatrix) * kWidth), out((kWidth + 7) / 8);
    for (int r = 0; r < kMatrix; ++r) iBitmap_ThresholdRow(m.data() + r * kMatrix, kMatrix, kWidth, thr.data() + r * kWidth);
    for (auto _ : state) {
        for (int y = 0; y < kHeight; ++y)
            iBitmap_ThresholdLineFast(page.data() + static_cast<size_t>(y) * kWidth,
                                      thr.data() + static_cast<size_t>(y % kMatrix) * kWidth, kWidth, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_HalftoneLinesFast)->Unit(benchmark::kMillisecond);

void BM_GrayToHalftonePage(benchmark::State& state) {
    const auto& page = Page();
    std::vector<BYTE> work(page.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), page.data(), page.size());
        auto m = Matrix();
        state.ResumeTiming();
        iBitmap_GrayToHalftone(work.data(), 600, 4, m.data(), kMatrix, kMatrix, 0, kWidth, kHeight);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_GrayToHalftonePage)->Unit(benchmark::kMillisecond);

// The page in one call, as the page scaler does it; rate in thousandths.
void BM_ScalePage(benchmark::State& state) {
    const auto& page = Page();
    const float rate = static_cast<float>(state.range(0)) / 1000.0f;
    const int tw = static_cast<int>(kWidth * rate);
    std::vector<BYTE> out(static_cast<size_t>(tw) * iBitmap_ScaleMaxLines(kHeight, rate));
    IBITMAP obj;
    iBitmap_Init(&obj);
    int lines = 0;
    for (auto _ : state) {
        lines = iBitmap_ScaleProcess(&obj, page.data(), kWidth, kHeight, kHeight, out.data(), tw, rate, rate, 8, out.size());
        iBitmap_ScaleProcess(&obj, nullptr, 0, 0, 0, nullptr, 0, 0.0f, 0.0f, 0);
        benchmark::DoNotOptimize(out.data());
    }
    iBitmap_Term(&obj);
    state.counters["lines"] = lines;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_ScalePage)->Arg(500)->Arg(940)->Arg(1200)->Unit(benchmark::kMillisecond);

// The same page arriving in bands of 256 lines, through the history.
void BM_ScalePageInBands(benchmark::State& state) {
    const auto& page = Page();
    const float rate = 0.94f;
    const int tw = static_cast<int>(kWidth * rate), band = 256;
    std::vector<BYTE> out(static_cast<size_t>(tw) * iBitmap_ScaleMaxLines(band, rate));
    IBITMAP obj;
    iBitmap_Init(&obj);
    for (auto _ : state) {
        for (int first = 0; first < kHeight; first += band) {
            int n = std::min(band, kHeight - first);
            iBitmap_ScaleProcess(&obj, page.data() + static_cast<size_t>(first) * kWidth, kWidth, kHeight, n, out.data(), tw,
                                 rate, rate, 8, out.size());
        }
        iBitmap_ScaleProcess(&obj, nullptr, 0, 0, 0, nullptr, 0, 0.0f, 0.0f, 0);
        benchmark::DoNotOptimize(out.data());
    }
    iBitmap_Term(&obj);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_ScalePageInBands)->Unit(benchmark::kMillisecond);

}  // namespace
