// The whole render path of a page, from a recorded drawing to the bytes of
// its page block in the job stream, beside JBIG-KIT alone encoding the same
// page bitmap with the driver's options in the same run.
//
// The render path: the GDI host replays the page's display list band by
// band into the render library's surface (its drawing hooks and the engine
// services), DrvNextBand copies the bands into the page memory, the page
// goes through the pipeline (image thread: scale, quality edges, halftone,
// placement, inversion, black dots; compression thread: JBIG encode and page
// block) and the GDI thread writes the block to the spooler job. A run is
// one document of kPages identical pages (StartDoc .. EndDoc, so that every
// page has left the pipeline), reported per page from the first StartPage
// to the end of EndDoc: wall time, and the CPU time of all threads of the
// process. StartDoc is reported on its own (startdoc_wall_ms): it waits for
// its spool folder and temporary file names, the same for every document.
// steady_ms_per_page is the rate once the pipeline is full: the time from
// the first page leaving the encoder to the last, per page in between
// (drawing, image steps and encoding overlap on their threads; filling
// and draining the pipeline are left out).
//
// The pages: an empty (white) page, page 3 of a real PDF rendered by poppler
// (text), and a continuous-tone photo. No photograph ships with a default
// Debian system, so the photo is generated: smooth radial and linear
// gradients with soft low-frequency shading (no noise), 1600 x 2262 pixels,
// stretched over the printable area (DrvStretchBlt, HALFTONE).
//
// Two device modes: "quality" (the package's default settings: 24-bit
// drawing, text-edge emphasis, halftoning by the driver) and "1bit" (quality
// off: 1-bit drawing, the engine halftones pictures as it draws them). Twin
// colour is off in both (one plane), as for a monochrome document.
//
// The bare encode takes the bitmap the render path handed to its encoder
// (caught once, before the timed runs, through the pipeline's step table)
// and runs jbg_enc_init / jbg_enc_layers(0) / jbg_enc_options(0, JBG_TPBON,
// L0 = height, 0, 0) / jbg_enc_out / jbg_enc_free on it into a vector.
// Each render-path benchmark also measures that bare encode (best of 5) and
// reports it with the ratio, so both figures come from one run.
//
// BM_EncoderPair runs that bare encode, the same call with JBIG-KIT's line
// encoder (jbig85.h, the one the driver uses for its own options) and the
// driver's Prnt_JbigEncode on the same bitmap, in turns, and reports the
// medians and the median ratios against the bare T.82 encode.
//
// Environment: ZEP7K1_BENCH_PDF overrides the PDF, ZEP7K1_BENCH_PAGES the
// pages per document. Each page kind's encoder input is listed on stderr
// with a hash, to compare two builds bit for bit.
#include "common/devmode.h"
#include "pdev.h"
#include "pipeline/slot.h"
#include "stream/jbig_encode.h"
#include "win32/spooler.h"
#include "app/documents.h"
#include "zplat/gdihost.h"
#include "zplat/root.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <jbig.h>
#include <jbig85.h>
}

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gh = zplat::gdihost;

namespace {

// Pages per document in a timed run (ZEP7K1_BENCH_PAGES overrides).
int PagesPerDoc() {
    const char* env = std::getenv("ZEP7K1_BENCH_PAGES");
    const int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 6;
}
const int kPages = PagesPerDoc();
const char16_t kPrinter[] = u"Zep7k1 Bench";

enum class Kind { White, Text, Photo };
enum class Mode { Quality, OneBit, Defaults };

const char* KindName(Kind k) { return k == Kind::White ? "white" : k == Kind::Text ? "text" : "photo"; }
const char* ModeName(Mode m) { return m == Mode::Quality ? "quality" : m == Mode::OneBit ? "1bit" : "defaults"; }

std::string PdfPath() {
    const char* env = std::getenv("ZEP7K1_BENCH_PDF");
    return env && *env ? env : "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";
}

// --- the machine root and the printer ---

struct Machine {
    std::string dir;
    bool ok = false;
    std::string error;
    Machine() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zep7k1-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            error = "mkdtemp failed";
            return;
        }
        dir = tmpl;
        zplat::SetRootDir(dir);
        std::u16string name = u"Zep7k1", data = u"Zep7k1.ini", ui = u"Zep7k1ui.dll", help = u"Zep7k1.chm",
                       drv = u"Zep7k1drv.dll";
        DRIVER_INFO_3W di{};
        di.cVersion = 3;
        di.pName = name.data();
        di.pDriverPath = drv.data();
        di.pDataFile = data.data();
        di.pConfigFile = ui.data();
        di.pHelpFile = help.data();
        if (!AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di))) {
            error = "AddPrinterDriverW failed";
            return;
        }
        std::u16string pn = kPrinter, port = u"NUL";
        PRINTER_INFO_2W pi{};
        pi.pPrinterName = pn.data();
        pi.pPortName = port.data();
        pi.pDriverName = name.data();
        HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
        if (!h) {
            error = "AddPrinterW failed";
            return;
        }
        ClosePrinter(h);
        ok = true;
    }
    ~Machine() {
        if (!dir.empty() && !std::getenv("ZEP7K1_KEEP_TEST_ROOT")) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
};

Machine& TheMachine() {
    static Machine m;
    return m;
}

std::vector<BYTE> Devmode(Mode m) {
    auto env = std::make_unique<ENVIRONMENT>();
    SetDefaultDevMode(env.get(), reinterpret_cast<LPCWSTR>(kPrinter), TRUE);
    // "defaults" keeps the printer's settings as they are (twin colour on).
    if (m != Mode::Defaults) env->pdm.TwinColorEnable = 0;
    if (m == Mode::OneBit) env->pdm.QualityMode = 0;
    const BYTE* b = reinterpret_cast<const BYTE*>(env.get());
    return std::vector<BYTE>(b, b + sizeof(ENVIRONMENT));
}

bool OpenDc(gh::HostDC& dc, Mode m, std::string* error) {
    gh::OpenParams p;
    p.enableDriver = DrvEnableDriver;
    p.printerName = kPrinter;
    p.devmode = Devmode(m);
    if (!dc.Open(p)) {
        *error = "open: " + dc.Error();
        return false;
    }
    return true;
}

// --- the pages ---

gh::BitmapPtr PhotoBitmap() {
    const LONG w = 1600, h = 2262;
    gh::BitmapPtr b = gh::CreateBitmap(w, h, BMF_24BPP);
    for (LONG y = 0; y < h; ++y) {
        BYTE* line = b->Line(y);
        for (LONG x = 0; x < w; ++x) {
            const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
            // A bright sky above a darker ground, a round soft "sun", and
            // slow shading: every grey level occurs, changing smoothly.
            const double sky = 0.85 - 0.35 * v;
            const double d = std::hypot(u - 0.65, v - 0.3);
            const double sun = 0.5 * std::exp(-d * d / 0.02);
            const double shade = 0.15 * std::sin(6.0 * u + 3.0 * v) * std::cos(4.0 * v - 2.0 * u);
            const double ground = v > 0.6 ? -0.45 * (v - 0.6) / 0.4 : 0.0;
            const double l = std::clamp(sky + sun + shade + ground, 0.0, 1.0);
            const BYTE g = static_cast<BYTE>(std::lround(l * 255));
            line[3 * x] = static_cast<BYTE>(std::min(255, g + 10));  // a slight tint, as in a real photo
            line[3 * x + 1] = g;
            line[3 * x + 2] = static_cast<BYTE>(std::max(0, g - 10));
        }
    }
    return b;
}

bool RecordPage(Kind k, const gh::PageFacts& facts, gh::DisplayList* list, std::string* error) {
    gh::PageCanvas canvas(list, facts);
    switch (k) {
        case Kind::White:
            return true;
        case Kind::Text: {
            gh::PdfOptions o;
            return gh::DrawPdfPage(PdfPath(), 3, o, canvas, error);
        }
        case Kind::Photo: {
            gh::BitmapPtr b = PhotoBitmap();
            // The picture's aspect kept, fitted into the printable area.
            const double s = std::min(static_cast<double>(facts.width) / b->width,
                                      static_cast<double>(facts.height) / b->height);
            const LONG w = std::lround(b->width * s), h = std::lround(b->height * s);
            const LONG x = (facts.width - w) / 2, y = (facts.height - h) / 2;
            canvas.StretchBlt(RECTL{x, y, x + w, y + h}, b, RECTL{0, 0, b->width, b->height}, HALFTONE);
            return true;
        }
    }
    return false;
}

// --- catching the encoder's input ---

struct Caught {
    std::vector<BYTE> bits;
    DWORD width = 0, height = 0, lineBytes = 0;
    DWORD payloadBytes = 0;  // the render path's page block, header included
};
std::mutex g_catchLock;
Caught* g_catch = nullptr;
// Time spent inside the encode step of the render path, summed (ns).
std::atomic<long long> g_encodeNs{0};
// When the encode step finished its first and its last page of the current
// document (steady clock, ns), and how many pages it finished.
std::atomic<long long> g_firstEncodedNs{0}, g_lastEncodedNs{0};
std::atomic<int> g_encodedPages{0};
long long NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int CatchingWrite(PAGESLOT* slot, DWORD pageNumber, FLOAT* seconds) {
    {
        std::lock_guard<std::mutex> lock(g_catchLock);
        if (g_catch && g_catch->bits.empty() && slot->fmBits) {
            g_catch->width = slot->fmWidth;
            g_catch->height = slot->fmHeight;
            g_catch->lineBytes = slot->fmWidthBytes;
            g_catch->bits.assign(slot->fmBits, slot->fmBits + static_cast<size_t>(slot->fmHeight) * slot->fmWidthBytes);
        }
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = Page_SlotWriteOneBandData(slot, pageNumber, seconds);
    g_encodeNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    const long long now = NowNs();
    if (g_encodedPages++ == 0) g_firstEncodedNs = now;
    g_lastEncodedNs = now;
    {
        std::lock_guard<std::mutex> lock(g_catchLock);
        if (g_catch && !g_catch->payloadBytes) g_catch->payloadBytes = slot->size;
    }
    return rc;
}

void InstallTimingOps() {
    PIPELINE_OPS ops = Page_DefaultPipelineOps();
    ops.writeOneBandData = CatchingWrite;
    Page_SetPipelineOps(&ops);
}

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds of one document: StartDoc alone, and from the first StartPage to
// the end of EndDoc (the pages, the pipeline's drain, the trailer).
struct DocTimes {
    double startWall = 0, startCpu = 0, pagesWall = 0, pagesCpu = 0;
    // Between the first and the last page leaving the encoder, summed over
    // documents, and the page intervals that spans.
    double steadyWall = 0;
    long long steadyIntervals = 0;
};

// One document of `pages` copies of the recorded page.
bool PrintDoc(gh::HostDC& dc, const gh::DisplayList& page, int pages, std::string* error, DocTimes* t = nullptr) {
    const auto w0 = std::chrono::steady_clock::now();
    const double c0 = ProcessCpuSeconds();
    if (!dc.StartDoc(u"bench")) {
        *error = "StartDoc: " + dc.Error();
        return false;
    }
    const auto w1 = std::chrono::steady_clock::now();
    const double c1 = ProcessCpuSeconds();
    g_encodedPages = 0;
    for (int i = 0; i < pages; ++i) {
        if (!dc.StartPage()) {
            *error = "StartPage: " + dc.Error();
            return false;
        }
        dc.Canvas().List()->ops = page.ops;
        if (!dc.EndPage()) {
            *error = "EndPage: " + dc.Error();
            return false;
        }
    }
    if (!dc.EndDoc()) {
        *error = "EndDoc: " + dc.Error();
        return false;
    }
    if (t) {
        t->startWall += std::chrono::duration<double>(w1 - w0).count();
        t->startCpu += c1 - c0;
        t->pagesWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w1).count();
        t->pagesCpu += ProcessCpuSeconds() - c1;
        const int encoded = g_encodedPages.load();
        if (encoded > 1) {
            t->steadyWall += static_cast<double>(g_lastEncodedNs.load() - g_firstEncodedNs.load()) * 1e-9;
            t->steadyIntervals += encoded - 1;
        }
    }
    return true;
}

// --- bare JBIG-KIT ---

void AppendOut(unsigned char* start, size_t len, void* file) {
    auto* v = static_cast<std::vector<BYTE>*>(file);
    v->insert(v->end(), start, start + len);
}

// The driver's encoder call on a packed 1 = black bitmap; bytes produced.
size_t BareEncode(const Caught& c, std::vector<BYTE>* out) {
    out->clear();
    unsigned char* planes[1] = {const_cast<unsigned char*>(c.bits.data())};
    jbg_enc_state s;
    jbg_enc_init(&s, c.width, c.height, 1, planes, AppendOut, out);
    jbg_enc_layers(&s, 0);
    jbg_enc_options(&s, 0, JBG_TPBON, c.height, 0, 0);
    jbg_enc_out(&s);
    jbg_enc_free(&s);
    return out->size();
}

double BareEncodeBestMs(const Caught& c, int runs, size_t* bytes) {
    std::vector<BYTE> out;
    out.reserve(c.bits.size() / 4 + 4096);
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        *bytes = BareEncode(c, &out);
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// The same call with the line encoder (jbig85.h): one stripe of the page
// height, no adaptive-template movement, the lines handed over one by one.
size_t BareEncode85(const Caught& c, std::vector<BYTE>* out) {
    out->clear();
    const size_t bpl = c.lineBytes;
    unsigned char* first = const_cast<unsigned char*>(c.bits.data());
    jbg85_enc_state s;
    jbg85_enc_init(&s, c.width, c.height, AppendOut, out);
    jbg85_enc_options(&s, JBG_TPBON, c.height, 0);
    for (DWORD y = 0; y < c.height; ++y) {
        unsigned char* line = first + y * bpl;
        jbg85_enc_lineout(&s, line, y > 0 ? line - bpl : nullptr, y > 1 ? line - 2 * bpl : nullptr);
    }
    return out->size();
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// --- the prepared cases ---

struct Case {
    bool ready = false;
    std::string error;
    gh::DisplayList page;
    Caught caught;
};

Case& Prepare(Kind k, Mode m) {
    static std::map<std::pair<int, int>, Case> cases;
    Case& c = cases[{static_cast<int>(k), static_cast<int>(m)}];
    if (c.ready || !c.error.empty()) return c;
    Machine& machine = TheMachine();
    if (!machine.ok) {
        c.error = machine.error;
        return c;
    }
    InstallTimingOps();
    gh::HostDC dc;
    if (!OpenDc(dc, m, &c.error)) return c;
    if (!RecordPage(k, dc.Facts(), &c.page, &c.error)) return c;
    {
        std::lock_guard<std::mutex> lock(g_catchLock);
        g_catch = &c.caught;
    }
    const bool ok = PrintDoc(dc, c.page, 1, &c.error);
    {
        std::lock_guard<std::mutex> lock(g_catchLock);
        g_catch = nullptr;
    }
    if (!ok) return c;
    if (c.caught.bits.empty()) {
        c.error = "no page reached the encoder";
        return c;
    }
    // The encoder takes whole bytes per line; the page is packed when its
    // width is (as every printable width here is a multiple of 32).
    if (c.caught.lineBytes != (c.caught.width + 7) / 8 || c.caught.width % 8) {
        c.error = "the caught page has padded lines";
        return c;
    }
    // FNV-1a of the encoder's input, to compare two builds bit for bit.
    uint32_t hash = 2166136261u;
    for (BYTE b : c.caught.bits) hash = (hash ^ b) * 16777619u;
    std::fprintf(stderr, "page %s/%s: %u x %u, encoder input fnv %08x, page block %u bytes\n", KindName(k),
                 ModeName(m), static_cast<unsigned>(c.caught.width), static_cast<unsigned>(c.caught.height),
                 static_cast<unsigned>(hash), static_cast<unsigned>(c.caught.payloadBytes));
    c.ready = true;
    return c;
}

void BM_RenderPath(benchmark::State& state, Kind k, Mode m) {
    Case& c = Prepare(k, m);
    if (!c.ready) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    size_t bareBytes = 0;
    const double bareMs = BareEncodeBestMs(c.caught, 5, &bareBytes);
    gh::HostDC dc;
    std::string error;
    if (!OpenDc(dc, m, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    g_encodeNs = 0;
    DocTimes t;
    long long docs = 0;
    for (auto _ : state) {
        if (!PrintDoc(dc, c.page, kPages, &error, &t)) {
            state.SkipWithError(error.c_str());
            return;
        }
        ++docs;
    }
    // Per-page figures, from the first StartPage to the end of EndDoc; the
    // iteration time itself is that of a whole document, StartDoc included.
    const double pages = static_cast<double>(docs) * kPages;
    const double wall = t.pagesWall, cpu = t.pagesCpu;
    state.counters["startdoc_wall_ms"] = docs ? t.startWall * 1000.0 / static_cast<double>(docs) : 0;
    state.counters["wall_ms_per_page"] = pages ? wall * 1000.0 / pages : 0;
    state.counters["cpu_ms_per_page"] = pages ? cpu * 1000.0 / pages : 0;
    state.counters["encode_in_path_ms"] = pages ? static_cast<double>(g_encodeNs.load()) / 1e6 / pages : 0;
    state.counters["bare_encode_ms"] = bareMs;
    state.counters["bare_jbig_bytes"] = static_cast<double>(bareBytes);
    state.counters["page_block_bytes"] = c.caught.payloadBytes;

    // A page every steady_ms_per_page once the pipeline is full: the time
    // from the first page out of the encoder to the last, per page.
    const double steadyMs = t.steadyIntervals ? t.steadyWall * 1000.0 / static_cast<double>(t.steadyIntervals) : 0;
    state.counters["steady_ms_per_page"] = steadyMs;
    state.counters["steady_ratio"] = bareMs > 0 ? steadyMs / bareMs : 0;
    state.counters["wall_ratio"] = pages && bareMs > 0 ? wall * 1000.0 / pages / bareMs : 0;
    state.counters["cpu_ratio"] = pages && bareMs > 0 ? cpu * 1000.0 / pages / bareMs : 0;
    state.SetItemsProcessed(static_cast<int64_t>(pages));
}

void BM_BareEncode(benchmark::State& state, Kind k, Mode m) {
    Case& c = Prepare(k, m);
    if (!c.ready) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    std::vector<BYTE> out;
    out.reserve(c.caught.bits.size() / 4 + 4096);
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = BareEncode(c.caught, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["jbig_bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations());
}

// The driver's encode step alone: Prnt_JbigEncode into a page buffer.
size_t DriverEncode(const Caught& c, PRNT_OUTBUF* out) {
    out->length = 0;
    out->failed = FALSE;
    const long long n = Prnt_JbigEncode(c.bits.data(), c.width, c.height, c.lineBytes, 0, JBG_TPBON, FALSE, out);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// The encoders on the page the render path handed to its encoder, in one
// run: every iteration runs the full encoder (T.82, jbig.h), the line
// encoder (T.85, jbig85.h) and the driver's Prnt_JbigEncode (the line
// encoder with the trimming of trailing zeros and the growing page buffer),
// in an order that rotates from one iteration to the next so that none
// always runs first. The counters are the medians over the iterations of
// each time and of the per-iteration ratios against T.82. same_bytes is 1
// when the driver's output equalled the T.82 output byte for byte every
// time.
void BM_EncoderPair(benchmark::State& state, Kind k, Mode m) {
    Case& c = Prepare(k, m);
    if (!c.ready) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    std::vector<BYTE> a, b;
    a.reserve(c.caught.bits.size() / 4 + 4096);
    b.reserve(c.caught.bits.size() / 4 + 4096);
    PRNT_OUTBUF out;
    if (!Prnt_OutBufInit(&out, c.caught.bits.size() + 2048, 0)) {
        state.SkipWithError("no page buffer");
        return;
    }
    std::vector<double> t82, t85, drv, r85, rdrv;
    bool same = true;
    long long round = 0;
    for (auto _ : state) {
        double ms[3] = {0, 0, 0};
        for (int step = 0; step < 3; ++step) {
            const int which = static_cast<int>((round + step) % 3);
            const auto t0 = std::chrono::steady_clock::now();
            if (which == 0)
                BareEncode(c.caught, &a);
            else if (which == 1)
                BareEncode85(c.caught, &b);
            else
                DriverEncode(c.caught, &out);
            ms[which] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        }
        ++round;
        same = same && out.length == a.size() && std::equal(a.begin(), a.end(), out.data);
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        t82.push_back(ms[0]);
        t85.push_back(ms[1]);
        drv.push_back(ms[2]);
        r85.push_back(ms[0] > 0 ? ms[1] / ms[0] : 0);
        rdrv.push_back(ms[0] > 0 ? ms[2] / ms[0] : 0);
    }
    Prnt_OutBufFree(&out);
    state.counters["t82_ms"] = Median(t82);
    state.counters["t85_ms"] = Median(t85);
    state.counters["driver_ms"] = Median(drv);
    state.counters["t85_over_t82"] = Median(r85);
    state.counters["driver_over_t82"] = Median(rdrv);
    state.counters["same_bytes"] = same ? 1 : 0;
    state.counters["jbig_bytes"] = static_cast<double>(a.size());
}

// The printer's defaults (twin colour on) against the same settings with
// twin colour off, in turns (A, B, A, B, ...) on two device contexts of one
// process: the medians of the per-round ratios of wall and CPU per page.
void BM_TwinPair(benchmark::State& state, Kind k) {
    Case& c = Prepare(k, Mode::Quality);
    if (!c.ready) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    gh::HostDC on, off;
    std::string error;
    if (!OpenDc(on, Mode::Defaults, &error) || !OpenDc(off, Mode::Quality, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<double> wallOn, cpuOn, wallOff, cpuOff, rWall, rCpu;
    for (auto _ : state) {
        DocTimes a, b;
        if (!PrintDoc(on, c.page, kPages, &error, &a) || !PrintDoc(off, c.page, kPages, &error, &b)) {
            state.SkipWithError(error.c_str());
            return;
        }
        wallOn.push_back(a.pagesWall * 1000.0 / kPages);
        cpuOn.push_back(a.pagesCpu * 1000.0 / kPages);
        wallOff.push_back(b.pagesWall * 1000.0 / kPages);
        cpuOff.push_back(b.pagesCpu * 1000.0 / kPages);
        rWall.push_back(b.pagesWall > 0 ? a.pagesWall / b.pagesWall : 0);
        rCpu.push_back(b.pagesCpu > 0 ? a.pagesCpu / b.pagesCpu : 0);
    }
    state.counters["defaults_wall_ms_per_page"] = Median(wallOn);
    state.counters["defaults_cpu_ms_per_page"] = Median(cpuOn);
    state.counters["twin_off_wall_ms_per_page"] = Median(wallOff);
    state.counters["twin_off_cpu_ms_per_page"] = Median(cpuOff);
    state.counters["wall_ratio"] = Median(rWall);
    state.counters["cpu_ratio"] = Median(rCpu);
}

void Register() {
    for (Kind k : {Kind::White, Kind::Text, Kind::Photo})
        benchmark::RegisterBenchmark((std::string("BM_TwinPair/") + KindName(k)).c_str(), BM_TwinPair, k)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(6);
    for (Mode m : {Mode::Quality, Mode::OneBit, Mode::Defaults})
        for (Kind k : {Kind::White, Kind::Text, Kind::Photo}) {
            const std::string tag = std::string(KindName(k)) + "/" + ModeName(m);
            benchmark::RegisterBenchmark(("BM_BareEncode/" + tag).c_str(), BM_BareEncode, k, m)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("BM_EncoderPair/" + tag).c_str(), BM_EncoderPair, k, m)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            // One iteration is a document of kPages pages: its real time
            // divided by kPages is the wall time per page.
            benchmark::RegisterBenchmark(("BM_RenderPath/" + tag).c_str(), BM_RenderPath, k, m)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MeasureProcessCPUTime();
        }
}
const bool g_registered = (Register(), true);

}  // namespace
