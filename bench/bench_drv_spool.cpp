// Peak memory of a spooled job: 50 A4 pages in 10 collated copies through
// the render library's own page spool (stored once, sent ten times), beside
// the same 50 pages printed once straight into the stream, and beside the
// page-slot budget of the pipeline (slot count x page bytes).
//
// Each job runs whole (StartDoc .. EndDoc, every copy written to the
// spooler job) in a child process of its own, so that its maximum resident
// set is its own (getrusage of the waited-for child). The pages are drawn
// by the engine on 1-bit A4 surfaces: page n has a few black bars and n
// small squares, so that no two pages encode alike. The figures show that
// the copies cost stream bytes and disk, not memory: holding the pages for
// their later copies would take 50 x the page bytes.
//
// Environment: ZEP7K1_BENCH_PAGES and ZEP7K1_BENCH_COPIES override the
// document (defaults 50 and 10).
#include "common/devmode.h"
#include "pdev.h"
#include "win32/files.h"
#include "win32/spooler.h"
#include "zplat/gdi.h"
#include "zplat/root.h"
#include "zplat/spooler.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

struct Result {
    long maxRssKiB = 0;        // the child's peak resident set
    long baseRssKiB = 0;       // the child's resident set before the job
    unsigned slots = 0;        // page slots of the pipeline
    unsigned long long pageBytes = 0;
    unsigned long long streamBytes = 0;
    unsigned spooled = 0;      // pages kept in the page spool
    double seconds = 0;
    int ok = 0;
};

long RssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// One whole job in this (child) process.
Result RunJob(int pages, int copies) {
    Result r;
    std::string tmpl = (std::filesystem::temp_directory_path() / "zep7k1-bench-spool-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return r;
    zplat::SetRootDir(tmpl);
    std::u16string name = u"Zep7k1", drv = u"Zep7k1drv.dll", ui = u"Zep7k1ui.dll", data = u"Zep7k1.ini",
                   pname = u"Bench", port = u"NUL", doc = u"bench";
    DRIVER_INFO_3W di{};
    di.cVersion = 3;
    di.pName = name.data();
    di.pDriverPath = drv.data();
    di.pConfigFile = ui.data();
    di.pDataFile = data.data();
    PRINTER_INFO_2W pi{};
    pi.pPrinterName = pname.data();
    pi.pPortName = port.data();
    pi.pDriverName = name.data();
    pi.Attributes = PRINTER_ATTRIBUTE_LOCAL;
    HANDLE printer = nullptr;
    if (!AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)) ||
        !(printer = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi))))
        return r;
    DOC_INFO_1W info{doc.data(), nullptr, nullptr};
    const DWORD job = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&info));

    alignas(8) ENVIRONMENT env{};
    SetDefaultDevMode(&env, u"Zep7k1", TRUE);
    env.pdm.QualityMode = 0;
    env.pdm.TwinColorEnable = 0;
    env.dm.dmFields |= DM_COPIES | DM_COLLATE;
    env.dm.dmCopies = static_cast<short>(copies);
    env.pdm.Copies = static_cast<WORD>(copies);
    env.dm.dmCollate = copies > 1 ? DMCOLLATE_TRUE : DMCOLLATE_FALSE;
    env.pdm.Collate = copies > 1 ? 1 : 0;

    HDEV hdev = zplat::GdiCreateDevice();
    GDIINFO gi{};
    DEVINFO dinfo{};
    auto* pdev = reinterpret_cast<PDEV*>(DrvEnablePDEV(reinterpret_cast<DEVMODEW*>(&env), nullptr, 0, nullptr,
                                                       sizeof gi, reinterpret_cast<ULONG*>(&gi), sizeof dinfo, &dinfo,
                                                       hdev, env.dm.dmDeviceName, printer));
    if (!pdev) return r;
    zplat::GdiSetDevicePdev(hdev, reinterpret_cast<DHPDEV>(pdev));
    zplat::GdiSetDevicePalette(hdev, dinfo.hpalDefault);
    DrvCompletePDEV(reinterpret_cast<DHPDEV>(pdev), hdev);
    HSURF hsurf = DrvEnableSurface(reinterpret_cast<DHPDEV>(pdev));
    SURFOBJ* pso = hsurf ? EngLockSurface(hsurf) : nullptr;
    if (!pso) return r;
    r.baseRssKiB = RssKiB();
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = DrvStartDoc(pso, doc.data(), job) != FALSE;
    for (int n = 0; n < pages && ok; ++n) {
        ok = DrvStartPage(pso) != FALSE;
        auto draw = [&](POINTL o, SIZEL s) {
            BRUSHOBJ* black = zplat::GdiCreateSolidBrush(RGB(0, 0, 0), pdev->psurf);
            auto fill = [&](RECTL rc) {
                rc = {rc.left - o.x, std::max<LONG>(rc.top - o.y, 0), rc.right - o.x, std::min<LONG>(rc.bottom - o.y, s.cy)};
                if (rc.top < rc.bottom)
                    EngBitBlt(pdev->psurf, nullptr, nullptr, nullptr, nullptr, &rc, nullptr, nullptr, black, nullptr,
                              0xF0F0);
            };
            for (int k = 0; k < 40; ++k) fill({300, 400 + 150 * k, 300 + 80 * ((k * 7 + n) % 50), 440 + 150 * k});
            for (int k = 0; k <= n; ++k) fill({200 + 40 * (k % 100), 200 + 40 * (k / 100), 224 + 40 * (k % 100),
                                               224 + 40 * (k / 100)});
            zplat::GdiDeleteBrush(black);
        };
        PERBANDINFO pbi{};
        if (pdev->NoBanding) {
            DrvQueryPerBandInfo(pso, &pbi);
            draw({0, 0}, pbi.szlBand);
            ok = ok && DrvSendPage(pso);
        } else {
            POINTL org{};
            ok = ok && DrvStartBanding(pso, &org);
            for (int guard = 0; ok && guard < 1000 && org.x != -1; ++guard) {
                DrvQueryPerBandInfo(pso, &pbi);
                draw(org, pbi.szlBand);
                ok = DrvNextBand(pso, &org) != FALSE;
            }
        }
    }
    r.slots = pdev->ThreadJBIGMax;
    r.pageBytes = pdev->pageMemSize;
    ok = DrvEndDoc(pso, 0) && ok;
    r.spooled = pdev->fMySpool ? pdev->totalPages : 0;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.maxRssKiB = RssKiB();
    EndDocPrinter(printer);
    std::error_code ec;
    r.streamBytes = std::filesystem::file_size(zplat::JobStreamPath(job), ec);
    EngUnlockSurface(pso);
    DrvDisableSurface(reinterpret_cast<DHPDEV>(pdev));
    DrvDisablePDEV(reinterpret_cast<DHPDEV>(pdev));
    zplat::GdiDeleteDevice(hdev);
    ClosePrinter(printer);
    std::filesystem::remove_all(tmpl, ec);
    r.ok = ok ? 1 : 0;
    return r;
}

// The job in a child process; the child's own peak resident set.
Result RunInChild(int pages, int copies) {
    int fds[2];
    Result r;
    if (pipe(fds) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const Result got = RunJob(pages, copies);
        ssize_t w = write(fds[1], &got, sizeof got);
        _exit(w == static_cast<ssize_t>(sizeof got) ? 0 : 1);
    }
    close(fds[1]);
    ssize_t n = read(fds[0], &r, sizeof r);
    close(fds[0]);
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    if (n != static_cast<ssize_t>(sizeof r)) return Result{};
    r.maxRssKiB = std::max(r.maxRssKiB, static_cast<long>(u.ru_maxrss));
    return r;
}

void Report(benchmark::State& state, const Result& r, int pages, int copies) {
    constexpr double kMiB = 1024.0 * 1024.0;
    state.counters["ok"] = r.ok;
    state.counters["pages"] = pages;
    state.counters["copies"] = copies;
    state.counters["spooled_pages"] = r.spooled;
    state.counters["peak_rss_MiB"] = r.maxRssKiB / 1024.0;
    state.counters["job_rss_growth_MiB"] = (r.maxRssKiB - r.baseRssKiB) / 1024.0;
    state.counters["page_MiB"] = r.pageBytes / kMiB;
    state.counters["slots"] = r.slots;
    state.counters["slot_budget_MiB"] = r.slots * r.pageBytes / kMiB;
    state.counters["all_pages_held_MiB"] = pages * r.pageBytes / kMiB;
    state.counters["stream_MiB"] = r.streamBytes / kMiB;
    state.counters["job_s"] = r.seconds;
}

void BM_SpoolPeakMemory(benchmark::State& state) {
    const int pages = EnvInt("ZEP7K1_BENCH_PAGES", 50);
    const int copies = state.range(0) ? EnvInt("ZEP7K1_BENCH_COPIES", 10) : 1;
    Result r;
    for (auto _ : state) {
        r = RunInChild(pages, copies);
        if (!r.ok) state.SkipWithError("the job did not complete");
    }
    Report(state, r, pages, copies);
}
// 0: one copy, straight into the stream; 1: collated copies through the spool.
BENCHMARK(BM_SpoolPeakMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
