// Whole jobs drawn through the GDI host into the render library in this
// process (DrvEnablePDEV .. DrvEndDoc, ResetDC for a new paper), their
// spooler stream read back with the independent stream decoder: which pages
// arrive on which sheet side, on which tray and plane, and that a page lost
// on its way fails the document (no trailer, DrvEndDoc fails) instead of
// the job ending as printed.
//
// Page n carries n + 1 squares in a row, so the decoded image tells which
// page a side is; a side without a black dot is a blank side.
//
// It needs the GDI host linked into the test program; without it the tests
// say so and are skipped.
#if __has_include("zplat/gdihost.h")
#define ZT_HAVE_GDIHOST 1
#else
#define ZT_HAVE_GDIHOST 0
#endif

#include "common/devmode.h"
#include "common/misc.h"
#include "pdev.h"
#include "pipeline/imageproc.h"
#include "pipeline/slot.h"
#include "drvfixture.h"
#include "testroot.h"

#include "win32/profile.h"
#include "win32/spooler.h"
#include "zdecode/stream.h"
#include "zplat/hooks.h"
#include "zplat/spooler.h"

#if ZT_HAVE_GDIHOST
#include "zplat/gdihost.h"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kBlank = -1;
const std::u16string kPrinter = u"Zep7k1 Pages";

std::vector<BYTE> Bytes(const ENVIRONMENT& env) {
    const BYTE* b = reinterpret_cast<const BYTE*>(&env);
    return std::vector<BYTE>(b, b + sizeof(ENVIRONMENT));
}

// The package's defaults (A4, twin colour in quality mode) with the case's
// changes.
std::vector<BYTE> Devmode(const std::function<void(ENVIRONMENT&)>& change = {}) {
    ENVIRONMENT env{};
    SetDefaultDevMode(&env, kPrinter.c_str(), TRUE);
    if (change) change(env);
    return Bytes(env);
}

// 1-bit drawing, one plane.
void OneBit(ENVIRONMENT& e) {
    e.pdm.QualityMode = 0;
    e.pdm.TwinColorEnable = 0;
}

void Duplex(ENVIRONMENT& e) {
    e.dm.dmFields |= DM_DUPLEX;
    e.dm.dmDuplex = DMDUP_VERTICAL;
    e.pdm.DuplexEnable = 1;
    e.pdm.Duplex = DMDUP_DUPLEX_BOOKLET;
}

// Each page on the paper its device mode names (not the first page's).
void Paper(ENVIRONMENT& e, SHORT paper) {
    e.dm.dmFields |= DM_PAPERSIZE;
    e.dm.dmPaperSize = paper;
    e.pdm.FixedPaperSize = 0;
}

// The image steps of the pipeline, wrapped: a chosen page's first step
// fails, or a chosen page's image thread can't be started.
std::atomic<DWORD> g_failFirstStep{0};
std::atomic<DWORD> g_failThread{0};
std::atomic<int> g_scaleAllocs{0};

int FailingFirstStep(PAGESLOT* s) {
    if (s->epPageIndex == g_failFirstStep.load()) return 0;
    return Page_DefaultPipelineOps().printOneBandProc(s);
}

HANDLE FailingThreadStart(LPTHREAD_START_ROUTINE proc, PAGESLOT* s) {
    if (s->epPageIndex == g_failThread.load()) return nullptr;
    return CreateThread(nullptr, 0, proc, s, 0, nullptr);
}

bool NoScaleMemory(LPCWSTR step, SIZE_T) {
    if (std::u16string(step) != u"scale") return true;
    ++g_scaleAllocs;
    return false;
}

struct Side {
    int page;      // page number drawn on it, kBlank for a blank side
    int paper;     // printer paper code of its header
    int tray;
    int planes;
    bool redSquares;  // the second plane (below the main one) carries the squares
};

// Runs of set bits on a row through the middle of the first row of squares
// that starts at or below line `from` of the image, up to line `to`.
int CountMarks(const zdec::Page& p, uint32_t from, uint32_t to) {
    auto set = [&](uint32_t x, uint32_t y) { return (p.image[size_t{y} * p.lineBytes + x / 8] >> (7 - x % 8)) & 1; };
    for (uint32_t y = from; y < to; ++y) {
        bool any = false;
        for (uint32_t b = 0; b < p.lineBytes && !any; ++b) any = p.image[size_t{y} * p.lineBytes + b] != 0;
        if (!any) continue;
        const uint32_t row = std::min(y + 8, to - 1);
        int runs = 0, prev = 0;
        for (uint32_t x = 0; x < p.header.width; ++x) {
            const int v = set(x, row);
            if (v && !prev) ++runs;
            prev = v;
        }
        return runs;
    }
    return 0;
}

struct Received {
    zdec::Stream stream;
    std::vector<Side> sides;  // of every job, in stream order
    bool trailer = false;     // the (last) job ended with its trailer
};

Received Decode(const std::string& bytes) {
    Received r;
    r.stream = zdec::DecodeStream(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), zdec::Options{});
    for (const zdec::Job& j : r.stream.jobs) {
        r.trailer = j.trailer.has_value();
        for (const zdec::Page& p : j.pages) {
            Side s{kBlank, p.header.paperCode, p.header.trayCode, p.header.planes, false};
            const bool blank = p.blank || !p.decoded || (p.countedBlackDots && *p.countedBlackDots == 0);
            if (!blank) {
                const uint32_t planeLines = p.header.planes == 2 ? p.header.height / 2 : p.header.height;
                const int main = CountMarks(p, 0, planeLines);
                const int second = p.header.planes == 2 ? CountMarks(p, planeLines, p.header.height) : 0;
                s.page = std::max(main, second) - 1;
                s.redSquares = second > 0 && main == 0;
            }
            r.sides.push_back(s);
        }
    }
    return r;
}

std::vector<int> Pages(const Received& r) {
    std::vector<int> v;
    for (const Side& s : r.sides) v.push_back(s.page);
    return v;
}

class PrintPages : public ::testing::Test {
protected:
    void SetUp() override {
#if !ZT_HAVE_GDIHOST
        GTEST_SKIP() << "the GDI host is not linked into this test program";
#endif
        zplat::SetMemoryStatusHook([](MEMORYSTATUS* s) {
            s->dwTotalPhys = SIZE_T{8192} << 20;
            s->dwAvailPhys = SIZE_T{4096} << 20;
        });
        Page_SetPipelineOps(nullptr);
        HANDLE h = zt::AddDriverPrinter(kPrinter);
        ASSERT_NE(h, nullptr);
        ClosePrinter(h);
        WCHAR path[MAX_PATH] = {};
        ASSERT_EQ(MISC_GetPathName(path, MAX_PATH, MISC_REQ_SETTINGS), 1);
        settings = path;
    }
    void TearDown() override {
        Page_SetPipelineOps(nullptr);
        Band_SetAllocHook(nullptr);
        zplat::SetMemoryStatusHook(nullptr);
        g_failFirstStep = 0;
        g_failThread = 0;
        g_scaleAllocs = 0;
    }
    void Threads(bool on) {
        ASSERT_TRUE(WritePrivateProfileStringW(u"Debug", u"ThreadJBIG", on ? u"1" : u"0", settings.c_str()));
    }

#if ZT_HAVE_GDIHOST
    // One document: page k is drawn with devmodes[k] (a ResetDC before each
    // page whose device mode differs from the one before) and carries k + 1
    // squares, red when `red`. The job's stream, decoded.
    Received Print(const std::vector<std::vector<BYTE>>& devmodes, bool red = false, bool* endOk = nullptr,
                   const std::function<void(const PDEV*)>& opened = {}) {
        zplat::gdihost::HostDC dc;
        zplat::gdihost::OpenParams p;
        p.enableDriver = DrvEnableDriver;
        p.printerName = kPrinter;
        p.devmode = devmodes.at(0);
        if (!dc.Open(p)) return ADD_FAILURE() << dc.Error(), Received{};
        if (opened) opened(reinterpret_cast<const PDEV*>(dc.Pdev()));
        EXPECT_TRUE(dc.StartDoc(u"C:\\docs\\pages.txt")) << dc.Error();
        const DWORD job = dc.JobId();
        for (size_t k = 0; k < devmodes.size(); ++k) {
            if (k > 0 && devmodes[k] != devmodes[k - 1]) {
                EXPECT_TRUE(dc.ResetDC(devmodes[k])) << dc.Error();
            }
            EXPECT_TRUE(dc.StartPage()) << dc.Error();
            zplat::gdihost::PageCanvas& c = dc.Canvas();
            c.SetPen(zplat::gdihost::Pen::Null());
            c.SetBrush(zplat::gdihost::Brush::Solid(red ? RGB(255, 0, 0) : RGB(0, 0, 0)));
            for (size_t i = 0; i <= k; ++i) {
                const LONG x = 300 + 160 * static_cast<LONG>(i);
                c.PatBlt(RECTL{x, 300, x + 96, 396}, 0xF0F0);
            }
            dc.EndPage();  // a lost page shows at the document end
        }
        const bool ok = dc.EndDoc();
        if (endOk) *endOk = ok;
        return Decode(zt::ReadFile(zplat::JobStreamPath(job)));
    }
#endif

    zt::TempRoot root;
    zt::FakeClockScope clock;
    std::u16string settings;
};

#if ZT_HAVE_GDIHOST

// A page whose first image step fails, or whose image thread can't be
// started, is a lost page: the document fails (no trailer) whether the
// pages go through the image threads or not, and the pages around it still
// arrive in order.
TEST_F(PrintPages, APageLostInItsFirstImageStepFailsTheDocument) {
    struct Case {
        const char* what;
        bool threads;
        bool thread;  // the image thread can't be started (else the step fails)
    };
    const Case cases[] = {
        {"first image step of page 2 fails, image threads", true, false},
        {"first image step of page 2 fails, no threads", false, false},
        {"page 2's image thread can't be started", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Threads(c.threads);
        PIPELINE_OPS ops = Page_DefaultPipelineOps();
        if (c.thread) {
            ops.startImageThread = &FailingThreadStart;
            g_failThread = 2;
        } else {
            ops.printOneBandProc = &FailingFirstStep;
            g_failFirstStep = 2;
        }
        Page_SetPipelineOps(&ops);
        const std::vector<BYTE> dm = Devmode(OneBit);
        bool ok = true;
        const Received r = Print({dm, dm, dm}, false, &ok);
        Page_SetPipelineOps(nullptr);
        EXPECT_FALSE(ok) << "the document end reports the lost page";
        EXPECT_FALSE(r.trailer) << "no trailer after a lost page";
        EXPECT_EQ(Pages(r), (std::vector<int>{0, 2}));
    }
}

// Scaling that can't get its memory fails the page: it is not printed
// unscaled and cropped, and the job does not end as printed.
TEST_F(PrintPages, AScaleWithoutMemoryFailsThePage) {
    for (bool threads : {true, false}) {
        SCOPED_TRACE(threads ? "image threads" : "no threads");
        Threads(threads);
        g_scaleAllocs = 0;
        Band_SetAllocHook(&NoScaleMemory);
        bool ok = true;
        const Received r = Print({Devmode([](ENVIRONMENT& e) {
                                     e.dm.dmScale = 50;  // 24-bit quality mode: the pipeline scales
                                 })},
                                 false, &ok);
        Band_SetAllocHook(nullptr);
        EXPECT_GT(g_scaleAllocs.load(), 0) << "the scale step asked for its memory";
        EXPECT_FALSE(ok);
        EXPECT_FALSE(r.trailer);
        EXPECT_TRUE(r.sides.empty()) << "nothing unscaled goes out";
    }
    // With its memory the same page prints, scaled.
    bool ok = false;
    const Received r = Print({Devmode([](ENVIRONMENT& e) { e.dm.dmScale = 50; })}, false, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(r.trailer);
    EXPECT_EQ(Pages(r), (std::vector<int>{0}));
}

// Two-sided twin-colour printing: a new paper after an odd number of pages
// starts on the front of a new sheet; the old sheet gets a blank back.
TEST_F(PrintPages, DuplexTwinColourPaperChangeAfterAnOddPage) {
    struct Case {
        const char* what;
        bool twin;
    };
    const Case cases[] = {{"twin colour", true}, {"one plane", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto paper = [&](SHORT code) {
            return Devmode([&](ENVIRONMENT& e) {
                if (!c.twin) OneBit(e);
                Duplex(e);
                Paper(e, code);
            });
        };
        bool ok = false;
        const Received r = Print({paper(DMPAPER_A4), paper(DMPAPER_LETTER), paper(DMPAPER_LETTER)}, false, &ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(r.trailer);
        for (const std::string& m : r.stream.Messages(zdec::Severity::Error)) ADD_FAILURE() << m;
        // Sheets go out back side first: (blank, A4 page 0), (Letter 2, Letter 1).
        ASSERT_EQ(Pages(r), (std::vector<int>{kBlank, 0, 2, 1}));
        for (size_t k = 0; k + 1 < r.sides.size(); k += 2)
            EXPECT_EQ(r.sides[k].paper, r.sides[k + 1].paper) << "both sides of sheet " << k / 2 << " on one paper";
        EXPECT_NE(r.sides[1].paper, r.sides[3].paper) << "A4, then Letter";
        for (const Side& s : r.sides) EXPECT_EQ(s.planes, c.twin ? 2 : 1);
    }
}

// A job drawn 24-bit (twin colour at 150 %, which quality mode alone would
// draw 1-bit) gets the page slots of 24-bit pages, and its pages arrive.
TEST_F(PrintPages, ATwentyFourBitJobGetsTheSlotsOfTwentyFourBitPages) {
    const std::vector<BYTE> dm = Devmode([](ENVIRONMENT& e) { e.pdm.ScaleRatio = 150; });
    DWORD slots = 0;
    bool oneBit = true;
    bool ok = false;
    const Received r = Print({dm, dm, dm, dm, dm, dm}, false, &ok, [&](const PDEV* p) {
        slots = p->ThreadJBIGMax;
        oneBit = Pdev_Is1Bit(p);
    });
    EXPECT_FALSE(oneBit);
    EXPECT_EQ(slots, 4u) << "400 MB at most, 100 MB per 24-bit page";
    EXPECT_TRUE(ok);
    EXPECT_EQ(Pages(r), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// An automatic paper source prints from the default tray, not the manual
// tray.
TEST_F(PrintPages, AnAutomaticSourcePrintsFromTheDefaultTray) {
    struct Case {
        const char* what;
        short source;
        int tray;
    };
    const Case cases[] = {
        {"automatic", DMBIN_AUTO, 14},
        {"manual tray", DMBIN_MANUAL, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool ok = false;
        const Received r = Print({Devmode([&](ENVIRONMENT& e) {
                                     OneBit(e);
                                     e.dm.dmFields |= DM_DEFAULTSOURCE;
                                     e.dm.dmDefaultSource = c.source;
                                 })},
                                 false, &ok);
        EXPECT_TRUE(ok);
        ASSERT_EQ(r.sides.size(), 1u);
        EXPECT_EQ(r.sides[0].tray, c.tray);
    }
}

#endif  // ZT_HAVE_GDIHOST

}  // namespace
