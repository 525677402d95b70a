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

// The squares of the first row (or, on a turned N-up cell, column) of
// squares in lines [from, to) of the image: runs of set bits along the row
// and along the column through the first square, the longer count.
int CountMarks(const zdec::Page& p, uint32_t from, uint32_t to) {
    auto set = [&](uint32_t x, uint32_t y) { return (p.image[size_t{y} * p.lineBytes + x / 8] >> (7 - x % 8)) & 1; };
    for (uint32_t y = from; y < to; ++y) {
        uint32_t first = UINT32_MAX;
        for (uint32_t x = 0; x < p.header.width && first == UINT32_MAX; ++x)
            if (set(x, y)) first = x;
        if (first == UINT32_MAX) continue;
        const uint32_t row = std::min(y + 8, to - 1), col = std::min(first + 8, p.header.width - 1);
        int across = 0, down = 0, prev = 0;
        for (uint32_t x = 0; x < p.header.width; ++x) {
            const int v = set(x, row);
            if (v && !prev) ++across;
            prev = v;
        }
        prev = 0;
        for (uint32_t yy = from; yy < to; ++yy) {
            const int v = set(col, yy);
            if (v && !prev) ++down;
            prev = v;
        }
        return std::max(across, down);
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
    // squares, red when bit k of `redPages` is set. The job's stream, decoded.
    Received Print(const std::vector<std::vector<BYTE>>& devmodes, unsigned redPages = 0, bool* endOk = nullptr,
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
            const bool red = (redPages >> k) & 1;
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
        const Received r = Print({dm, dm, dm}, 0, &ok);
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
                                 0, &ok);
        Band_SetAllocHook(nullptr);
        EXPECT_GT(g_scaleAllocs.load(), 0) << "the scale step asked for its memory";
        EXPECT_FALSE(ok);
        EXPECT_FALSE(r.trailer);
        EXPECT_TRUE(r.sides.empty()) << "nothing unscaled goes out";
    }
    // With its memory the same page prints, scaled.
    bool ok = false;
    const Received r = Print({Devmode([](ENVIRONMENT& e) { e.dm.dmScale = 50; })}, 0, &ok);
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
        const Received r = Print({paper(DMPAPER_A4), paper(DMPAPER_LETTER), paper(DMPAPER_LETTER)}, 0, &ok);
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
    const Received r = Print({dm, dm, dm, dm, dm, dm}, 0, &ok, [&](const PDEV* p) {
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
                                 0, &ok);
        EXPECT_TRUE(ok);
        ASSERT_EQ(r.sides.size(), 1u);
        EXPECT_EQ(r.sides[0].tray, c.tray);
    }
}

// The set pixels of lines [from, to) of a decoded page: how many, and the
// box around them.
struct Ink {
    uint64_t dots = 0;
    uint32_t left = UINT32_MAX, top = UINT32_MAX, right = 0, bottom = 0;
};
Ink InkOf(const zdec::Page& p, uint32_t from, uint32_t to) {
    Ink k;
    for (uint32_t y = from; y < to; ++y)
        for (uint32_t x = 0; x < p.header.width; ++x)
            if ((p.image[size_t{y} * p.lineBytes + x / 8] >> (7 - x % 8)) & 1) {
                ++k.dots;
                k.left = std::min(k.left, x);
                k.right = std::max(k.right, x);
                k.top = std::min(k.top, y - from);
                k.bottom = std::max(k.bottom, y - from);
            }
    return k;
}

// Pixels set on both planes of a twin-colour page.
uint64_t Overlap(const zdec::Page& p) {
    const uint32_t half = p.header.height / 2;
    uint64_t n = 0;
    for (size_t i = 0; i < size_t{half} * p.lineBytes; ++i)
        n += static_cast<uint64_t>(__builtin_popcount(p.image[i] & p.image[size_t{half} * p.lineBytes + i]));
    return n;
}

// N-up keeps the second colour: each plane of a page goes into its own
// sheet, and the sheet leaves with both planes, a red page's squares on the
// second plane (and nowhere on the main one), the black ones on the main
// plane.
TEST_F(PrintPages, NupSheetsKeepTheSecondColour) {
    struct Sheet {
        bool black;    // a black page is on it
        int redMarks;  // squares of its red page, 0 for none
    };
    struct Case {
        const char* what;
        DWORD nup;
        int pages;
        unsigned redPages;
        bool threads;
        std::vector<Sheet> sheets;
    };
    const Case cases[] = {
        {"2-up, page 2 red", 2, 2, 0b10, true, {{true, 2}}},
        {"2-up, page 2 red, no threads", 2, 2, 0b10, false, {{true, 2}}},
        {"4-up of three pages (a blank cell), page 1 red", 4, 3, 0b001, true, {{true, 1}}},
        {"2-up, three pages: the red page alone on the second sheet", 2, 3, 0b100, true, {{true, 0}, {false, 3}}},
        {"2-up, all black", 2, 2, 0, true, {{true, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Threads(c.threads);
        const std::vector<BYTE> dm = Devmode([&](ENVIRONMENT& e) { e.pdm.NUP = c.nup; });
        bool ok = false;
        const Received r = Print(std::vector<std::vector<BYTE>>(static_cast<size_t>(c.pages), dm), c.redPages, &ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(r.trailer);
        for (const std::string& m : r.stream.Messages(zdec::Severity::Error)) ADD_FAILURE() << m;
        ASSERT_EQ(r.stream.jobs.size(), 1u);
        const std::vector<zdec::Page>& sheets = r.stream.jobs[0].pages;
        ASSERT_EQ(sheets.size(), c.sheets.size());
        for (size_t k = 0; k < sheets.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "sheet " << k);
            const zdec::Page& p = sheets[k];
            ASSERT_TRUE(p.decoded);
            ASSERT_EQ(p.header.planes, 2) << "both planes leave with the sheet";
            const uint32_t half = p.header.height / 2;
            EXPECT_EQ(InkOf(p, 0, half).dots > 0, c.sheets[k].black) << "black squares on the main plane";
            EXPECT_EQ(CountMarks(p, half, p.header.height), c.sheets[k].redMarks) << "the red page's squares";
            EXPECT_EQ(Overlap(p), 0u) << "nothing red on the main plane";
        }
    }
}

// N-up twin colour on both sides of the sheet with a paper change: the
// open sheet side is completed with a blank cell in both planes, the new
// paper starts a sheet of its own, and every side leaves with both planes.
TEST_F(PrintPages, NupTwinColourDuplexPaperChange) {
    auto paper = [](SHORT code) {
        return Devmode([&](ENVIRONMENT& e) {
            e.pdm.NUP = 2;
            Duplex(e);
            Paper(e, code);
        });
    };
    const std::vector<BYTE> a4 = paper(DMPAPER_A4), letter = paper(DMPAPER_LETTER);
    bool ok = false;
    // Sides: (A4 pages 1 2), (A4 page 3, blank cell) | (Letter page 4, blank cell), blank side.
    const Received r = Print({a4, a4, a4, letter}, 0b1010, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(r.trailer);
    for (const std::string& m : r.stream.Messages(zdec::Severity::Error)) ADD_FAILURE() << m;
    ASSERT_EQ(r.sides.size(), 4u);
    std::vector<bool> blank;
    for (const Side& s : r.sides) blank.push_back(s.page == kBlank);
    EXPECT_EQ(blank, (std::vector<bool>{false, false, true, false})) << "back sides first";
    EXPECT_EQ(r.sides[0].paper, r.sides[1].paper);
    EXPECT_EQ(r.sides[2].paper, r.sides[3].paper);
    EXPECT_NE(r.sides[1].paper, r.sides[3].paper) << "A4, then Letter";
    for (const Side& s : r.sides) EXPECT_EQ(s.planes, 2);
    // Page 2 (red) is on the first sheet's front, page 4 (red) on the second's.
    const std::vector<zdec::Page>& pages = r.stream.jobs.at(0).pages;
    for (size_t k : {size_t{1}, size_t{3}}) {
        const zdec::Page& p = pages[k];
        EXPECT_GT(InkOf(p, p.header.height / 2, p.header.height).dots, 0u) << "side " << k;
    }
    EXPECT_EQ(InkOf(pages[0], pages[0].header.height / 2, pages[0].header.height).dots, 0u) << "page 3 is black";
}

// A device mode change (ResetDC) in the middle of an N-up sheet: the new
// context takes over both planes' open sheets and the buffer they are to be
// stacked in, and the sheet leaves whole.
TEST_F(PrintPages, AnOpenTwinColourNupSheetSurvivesResetDC) {
    auto dm = [](DWORD density) {
        return Devmode([&](ENVIRONMENT& e) {
            e.pdm.NUP = 2;
            e.pdm.Density = density;
        });
    };
    bool ok = false;
    const Received r = Print({dm(3), dm(5)}, 0b10, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(r.trailer);
    ASSERT_EQ(r.stream.jobs.size(), 1u);
    ASSERT_EQ(r.stream.jobs[0].pages.size(), 1u);
    const zdec::Page& p = r.stream.jobs[0].pages[0];
    ASSERT_TRUE(p.decoded);
    ASSERT_EQ(p.header.planes, 2);
    const uint32_t half = p.header.height / 2;
    EXPECT_GT(InkOf(p, 0, half).dots, 0u) << "page 1, black";
    EXPECT_EQ(CountMarks(p, half, p.header.height), 2) << "page 2, red";
}

#endif  // ZT_HAVE_GDIHOST

}  // namespace
