// The page pipeline: pages go through the slot ring on real image and
// compression threads (with stand-in image, encode and send steps of random
// durations) and leave strictly in page order; a full ring holds the GDI
// thread back; a cancelled job ends every wait within one polling interval;
// draining sends what is in flight; no slot is freed or refilled while a
// thread still works on it, and every thread has ended before the pipeline
// lets its memory go.
#include "band/hooks.h"
#include "common/dbg.h"
#include "common/paper.h"
#include "pdev.h"
#include "pipeline/imageproc.h"
#include "pipeline/slot.h"
#include "drvfixture.h"
#include "testroot.h"

#include "win32/spooler.h"
#include "zplat/hooks.h"
#include "zplat/spooler.h"

#include "common/ibitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr DWORD kWidth = 64;  // pixels: 8 bytes per line
constexpr DWORD kLines = 16;
constexpr DWORD kPageBytes = kWidth / 8 * kLines;

// What the stand-in steps saw. The steps are plain functions (the table
// holds function pointers), so they share this one record.
struct Observed {
    std::atomic<int> busy[PDEV_MAX_SLOTS] = {};  // image step at work on slot i
    std::atomic<int> alive{0};                   // image steps at work
    std::atomic<int> maxAlive{0};
    std::atomic<bool> gateOpen{true};            // image steps wait while closed
    std::atomic<int> maxDelayUs{1500};
    std::atomic<int> violations{0};
    std::atomic<DWORD> failEnhancePage{0};       // page whose enhancement fails
    std::mutex mutex;
    std::vector<DWORD> encoded;  // epPageIndex in encoding order
    std::vector<DWORD> encodeNumbers;
    std::vector<DWORD> sent;     // epPageIndex of pages sent with data
    std::vector<BYTE> sentFirstByte;
    std::vector<DWORD> sentBlackDots;
    std::vector<bool> sentAllZero;
    PDEV* pdev = nullptr;
};
Observed* g_seen = nullptr;

int SlotIndex(PAGESLOT* s) { return static_cast<int>(s - g_seen->pdev->Slots); }
bool InRing(PAGESLOT* s) { return s >= g_seen->pdev->Slots && s < g_seen->pdev->Slots + PDEV_MAX_SLOTS; }

// A drawn page carries its page number in its first four bytes.
bool ContentOk(const PAGESLOT* s) {
    if (!s->fmBits || s->size < 4) return false;
    DWORD n;
    std::memcpy(&n, s->fmBits, 4);
    return n == s->epPageIndex;
}

void Violation(const char* what, DWORD page) {
    ++g_seen->violations;
    ADD_FAILURE() << what << " (page " << page << ")";
}

int FakeImage(PAGESLOT* s) {
    const bool ring = InRing(s);
    if (ring) {
        if (g_seen->busy[SlotIndex(s)].fetch_add(1) != 0) Violation("two image steps on one slot", s->epPageIndex);
        const int now = ++g_seen->alive;
        int prev = g_seen->maxAlive.load();
        while (now > prev && !g_seen->maxAlive.compare_exchange_weak(prev, now)) {
        }
    }
    const bool blank = s->fmBits && s->size >= 4 && s->fmBits[0] == 0xFF && s->fmBits[1] == 0xFF;
    if (!blank && !ContentOk(s)) Violation("image step got a wrong image", s->epPageIndex);
    std::minstd_rand rng(s->epPageIndex * 7919u + 1);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (g_seen->maxDelayUs.load() + 1)));
    while (!g_seen->gateOpen.load()) std::this_thread::sleep_for(200us);
    if (!blank && !ContentOk(s)) Violation("image changed under the image step", s->epPageIndex);
    s->dataReady = s->NUP <= 1 ? 1 : 0;
    if (ring) {
        --g_seen->alive;
        g_seen->busy[SlotIndex(s)].fetch_sub(1);
    }
    return 1;
}

int FakeEnhance(PAGESLOT* s) {
    if (s->epPageIndex == g_seen->failEnhancePage.load()) return 0;
    if (s->twinColor) {
        if (s->plane == 0) {
            s->dataReady = 0;  // the main plane leaves with the second one
        } else if (s->twinBits && s->plane == 1) {
            // The second plane's image becomes the stacked buffer.
            Page_FreeSlotImage(s);
            s->fmBits = s->twinBits;
            s->size = s->twinWidthBytes * s->twinLines;
            std::memcpy(s->fmBits, &s->epPageIndex, 4);
        }
    }
    return 1;
}

int FakeEncode(PAGESLOT* s, DWORD pageNumber, FLOAT*) {
    if (InRing(s) && Slot_Thread(s) != nullptr) Violation("encoded before its image thread ended", s->epPageIndex);
    std::minstd_rand rng(s->epPageIndex * 104729u + 3);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (g_seen->maxDelayUs.load() / 2 + 1)));
    std::lock_guard<std::mutex> lock(g_seen->mutex);
    g_seen->encoded.push_back(s->epPageIndex);
    g_seen->encodeNumbers.push_back(pageNumber);
    return 1;
}

// Sends like the output step: only encoded slots, strictly the next page.
int FakeFlush(PDEV* pdev, PAGESLOT* s) {
    if (!(Slot_Flag(s) & SLOT_ENCODED)) return 0;
    if (InRing(s)) {
        const DWORD count = Pdev_SlotCount(pdev);
        if (s != Pdev_Slot(pdev, pdev->m_JobData.PageCount % count)) Violation("sent out of turn", s->epPageIndex);
        if (Slot_Thread(s) != nullptr || g_seen->busy[SlotIndex(s)].load() != 0)
            Violation("slot freed while a thread uses it", s->epPageIndex);
    }
    if (s->dataReady) {
        std::lock_guard<std::mutex> lock(g_seen->mutex);
        g_seen->sent.push_back(s->epPageIndex);
        g_seen->sentFirstByte.push_back(s->fmBits ? s->fmBits[0] : 0);
        g_seen->sentBlackDots.push_back(s->blackDots);
        bool zero = s->fmBits != nullptr;
        for (DWORD i = 0; zero && i < s->fmHeight * s->fmWidthBytes; ++i) zero = s->fmBits[i] == 0;
        g_seen->sentAllZero.push_back(zero);
    }
    Page_FreeSlotImage(s);
    s->dataReady = 0;
    ++pdev->m_JobData.PageCount;
    Slot_SetFlag(s, 0);
    return 1;
}

constexpr PIPELINE_OPS kFakeOps = [] {
    PIPELINE_OPS ops{};
    ops.printOneBandProc = &FakeImage;
    ops.enhanceProc = &FakeEnhance;
    ops.writeOneBandData = &FakeEncode;
    ops.flushPage = &FakeFlush;
    return ops;
}();

std::vector<DWORD> Range(DWORD from, DWORD to, DWORD step = 1) {
    std::vector<DWORD> v;
    for (DWORD i = from; i <= to; i += step) v.push_back(i);
    return v;
}

using zt::SpoolerJob;

class Pipeline : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen = &seen;
        Page_SetPipelineOps(&kFakeOps);
    }
    void TearDown() override {
        seen.gateOpen = true;
        if (pdev) {
            Pdev_SetExitAllThread(pdev.get(), 1);
            Page_TerminateThread(pdev.get());
            FreeBuffers();
        }
        zplat::SetDebugOutputHook(nullptr);
        Page_SetPipelineOps(nullptr);
        g_seen = nullptr;
    }
    // A context as a job start leaves it: 1-bit pages of kWidth x kLines.
    void Open(DWORD slots, bool threads, SHORT planes = 1) {
        pdev = std::make_unique<PDEV>();
        seen.pdev = pdev.get();
        PDEV* p = pdev.get();
        p->EnableThreadJBIG = threads ? 1 : 0;
        p->ThreadJBIGMax = slots;
        p->threadSlotCount = slots;
        p->ImageNumOfPage = planes;
        p->twinColor = planes == 2 ? 1 : 0;
        p->epType = DEV_1BPP | DEV_ORIENT_PORTRAIT;
        p->curPaper.xPhy = p->curPaper.XPhys = kWidth;
        p->curPaper.yPhy = p->curPaper.YPhys = kLines;
        p->NUP = 1;
        p->nupIndex = -1;
        p->orientation = DMORIENT_PORTRAIT;
        p->pageMemSize = kPageBytes;
        page.assign(kPageBytes, 0);
        twinPage.assign(kPageBytes, 0);
        p->pPageMem = page.data();
        if (planes == 2) p->pTwinPageMem = twinPage.data();
        Page_CreateProcThread(p);  // as at the job start
    }
    // One page as the band loop finishes it: the page is handed on, then
    // the end of DrvNextBand (thread check, slot wait and output).
    int DrawPage() {
        PDEV* p = pdev.get();
        if (p->NUP > 1 && p->epPageCount % p->NUP == 0) StartSheet();
        ++p->epPageCount;
        const DWORD n = p->epPageCount;
        std::memset(page.data(), static_cast<int>(n & 0xFF), kPageBytes);
        std::memcpy(page.data(), &n, 4);
        const DWORD twin = n + 1;  // the second plane's page number
        std::memset(twinPage.data(), 0x5A, kPageBytes);
        std::memcpy(twinPage.data(), &twin, 4);
        const int rc = Page_SendOnePage(p);
        Page_CreateProcThread(p);
        Page_SlotWaitAndOutput(p);
        return rc;
    }
    // A new N-up sheet as the page start makes it: its buffer holds the
    // sheet number in every byte.
    void StartSheet() {
        PDEV* p = pdev.get();
        p->nupIndex = (p->nupIndex + 1) % PDEV_NUP_BUFFERS;
        PAGEBUFFER& b = p->NUPBuf[p->nupIndex];
        if (b.pBits) GlobalFree(b.pBits);
        b.widthBytes = kWidth / 8;
        b.lines = kLines;
        b.pBits = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, kPageBytes));
        std::memset(b.pBits, 0xC0 + p->epPageCount / p->NUP, kPageBytes);
    }
    // The document end: drain, then stop the pipeline.
    void Finish() {
        PDEV* p = pdev.get();
        Page_CreateProcThread(p);
        Page_TerminateThread(p);
        Pdev_SetExitAllThread(p, 1);
        Page_TerminateThread(p);
    }
    void ExpectAllFree() {
        PDEV* p = pdev.get();
        EXPECT_EQ(p->hJBIGThread, nullptr);
        for (int i = 0; i < PDEV_MAX_SLOTS; ++i) {
            PAGESLOT* s = Pdev_Slot(p, i);
            EXPECT_EQ(Slot_Thread(s), nullptr) << "slot " << i;
            EXPECT_EQ(Slot_Flag(s), 0u) << "slot " << i;
            EXPECT_EQ(s->fmBits, nullptr) << "slot " << i;
            EXPECT_EQ(seen.busy[i].load(), 0) << "slot " << i;
        }
        EXPECT_EQ(seen.alive.load(), 0);
    }
    void FreeBuffers() {
        for (auto& b : pdev->NUPBuf)
            if (b.pBits) GlobalFree(b.pBits), b.pBits = nullptr;
        for (auto& b : pdev->TwinBuf)
            if (b.pBits) GlobalFree(b.pBits), b.pBits = nullptr;
    }

    zt::TempRoot root;
    zt::FakeClockScope fake;
    Observed seen;
    std::unique_ptr<PDEV> pdev;
    std::vector<BYTE> page, twinPage;
};

struct RingCase {
    bool threads;
    DWORD slots;
};

TEST_F(Pipeline, PagesLeaveInPageOrderWhateverOrderTheThreadsFinish) {
    const RingCase cases[] = {{false, 1}, {true, 1}, {true, 2}, {true, 5}, {true, 30}};
    for (const RingCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "threads " << c.threads << ", slots " << c.slots);
        {
            std::lock_guard<std::mutex> lock(seen.mutex);
            seen.encoded.clear();
            seen.encodeNumbers.clear();
            seen.sent.clear();
            seen.sentFirstByte.clear();
        }
        seen.maxAlive = 0;
        Open(c.slots, c.threads);
        constexpr DWORD kPages = 40;
        for (DWORD i = 1; i <= kPages; ++i) {
            ASSERT_EQ(DrawPage(), 1);
            if (!c.threads) {
                std::lock_guard<std::mutex> lock(seen.mutex);
                EXPECT_EQ(seen.sent.size(), i) << "without threads a page is sent before the call returns";
            }
        }
        Finish();
        EXPECT_EQ(seen.sent, Range(1, kPages));
        EXPECT_EQ(seen.encoded, Range(1, kPages)) << "the compression thread takes the slots in page order";
        EXPECT_EQ(seen.encodeNumbers, Range(0, kPages - 1));
        for (DWORD i = 0; i < seen.sentFirstByte.size(); ++i) EXPECT_EQ(seen.sentFirstByte[i], (i + 1) & 0xFF);
        EXPECT_EQ(pdev->m_JobData.PageCount, kPages);
        EXPECT_EQ(pdev->m_JobData.m_CurPage, kPages);
        EXPECT_EQ(Pdev_TotalPages(pdev.get()), kPages);
        EXPECT_LE(seen.maxAlive.load(), static_cast<int>(c.slots)) << "at most one image thread per slot";
        ExpectAllFree();
        EXPECT_EQ(seen.violations.load(), 0);
        pdev.reset();
    }
}

TEST_F(Pipeline, AFullRingHoldsTheApplicationUntilTheOldestPageIsSent) {
    std::atomic<int> waits{0};
    zplat::SetDebugOutputHook([&](const std::u16string& line) {
        if (line.find(u"addr for next page for application") != std::u16string::npos) ++waits;
    });
    Open(2, true);
    seen.gateOpen = false;
    std::atomic<int> returned{0};
    std::thread gdi([&] {
        for (int i = 0; i < 6; ++i) {
            DrawPage();
            ++returned;
        }
    });
    // Two slots: the second page's call waits for the slot of the third.
    while (waits.load() < 5) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(returned.load(), 1);
    while (seen.alive.load() < 2) std::this_thread::sleep_for(1ms);  // both slots are being processed
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_TRUE(seen.sent.empty());
    }
    seen.gateOpen = true;
    gdi.join();
    Finish();
    EXPECT_EQ(seen.sent, Range(1, 6));
    EXPECT_LE(seen.maxAlive.load(), 2);
    ExpectAllFree();
    EXPECT_EQ(seen.violations.load(), 0);
}

TEST_F(Pipeline, ACancelledJobEndsTheSlotWaitWithinOneInterval) {
    SpoolerJob sj;
    ASSERT_TRUE(sj.Make());
    Open(1, true);
    pdev->hPrinter = sj.printer;
    pdev->JobId = sj.job;
    seen.gateOpen = false;
    // The application thread cancels the job in the spooler while it waits
    // (on its third wait line); no wait line may follow.
    int lines = 0, linesAfterCancel = -1;
    const std::thread::id gdiThread = std::this_thread::get_id();
    zplat::SetDebugOutputHook([&](const std::u16string& line) {
        if (std::this_thread::get_id() != gdiThread) return;
        if (line.find(u"addr for next page for application") == std::u16string::npos) return;
        ++lines;
        if (linesAfterCancel >= 0) ++linesAfterCancel;
        if (lines == 3) {
            EXPECT_TRUE(SetJobW(sj.printer, sj.job, 0, nullptr, JOB_CONTROL_CANCEL));
            linesAfterCancel = 0;
        }
    });
    EXPECT_EQ(DrawPage(), 1);  // returns: the wait ended
    EXPECT_EQ(lines, 3);
    EXPECT_EQ(linesAfterCancel, 0);
    EXPECT_EQ(Pdev_ExitAllThread(pdev.get()), 1u);
    // A page handed on now finds the pipeline stopping and is let go.
    DrawPage();
    EXPECT_EQ(pdev->m_JobData.m_CurPage, 1u);
    seen.gateOpen = true;
    Page_TerminateThread(pdev.get());
    ExpectAllFree();
    EXPECT_EQ(seen.violations.load(), 0);
}

TEST_F(Pipeline, TheJobCancelCheck) {
    SpoolerJob sj;
    ASSERT_TRUE(sj.Make());
    EXPECT_EQ(Page_IsJobCancel(sj.printer, sj.job, nullptr), 0);
    EXPECT_EQ(Page_IsJobCancel(nullptr, sj.job, nullptr), 0) << "no printer: nothing to ask";
    EXPECT_EQ(Page_IsJobCancel(sj.printer, sj.job + 100, nullptr), 1) << "a job the spooler no longer has";
    // A job whose record is larger than the check's first buffer (a long
    // document name) is asked for again in full.
    std::u16string printerName = u"Office", longName(3000, u'd');
    HANDLE other = nullptr;
    ASSERT_TRUE(OpenPrinterW(printerName.data(), &other, nullptr));
    DOC_INFO_1W info{longName.data(), nullptr, nullptr};
    const DWORD longJob = StartDocPrinterW(other, 1, reinterpret_cast<LPBYTE>(&info));
    ASSERT_NE(longJob, 0u);
    EXPECT_EQ(Page_IsJobCancel(other, longJob, nullptr), 0);
    ASSERT_TRUE(SetJobW(other, longJob, 0, nullptr, JOB_CONTROL_DELETE));
    EXPECT_EQ(Page_IsJobCancel(other, longJob, nullptr), 1);
    ClosePrinter(other);

    ASSERT_TRUE(SetJobW(sj.printer, sj.job, 0, nullptr, JOB_CONTROL_DELETE));
    EXPECT_EQ(Page_IsJobCancel(sj.printer, sj.job, nullptr), 1);
}

TEST_F(Pipeline, DrainSendsThePagesInFlightThenStopsEveryThread) {
    Open(5, true);
    seen.gateOpen = false;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(DrawPage(), 1);
    while (seen.alive.load() < 3) std::this_thread::sleep_for(1ms);  // all three at work
    // As a reset of the device context does: drain, then stop.
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        seen.gateOpen = true;
    });
    Page_TerminateThread(pdev.get());
    opener.join();
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.sent, Range(1, 3)) << "the drain ends when every page is sent";
    }
    EXPECT_NE(pdev->hJBIGThread, nullptr) << "a drain alone keeps the compression thread";
    Pdev_SetExitAllThread(pdev.get(), 1);
    Page_TerminateThread(pdev.get());
    ExpectAllFree();
    EXPECT_EQ(seen.violations.load(), 0);
}

TEST_F(Pipeline, StoppingWithPagesInFlightJoinsTheirThreadsAndDropsThem) {
    Open(5, true);
    seen.gateOpen = false;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(DrawPage(), 1);
    // As when the surface goes away in the middle of a job: stop first.
    Pdev_SetExitAllThread(pdev.get(), 1);
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        seen.gateOpen = true;
    });
    Page_TerminateThread(pdev.get());
    opener.join();
    ExpectAllFree();
    // Every thread has ended: the record can go now.
    pdev.reset();
    EXPECT_EQ(seen.violations.load(), 0);
}

TEST_F(Pipeline, APageWhoseProcessingFailsIsDroppedWithoutHoldingUpTheRest) {
    for (bool threads : {true, false}) {
        SCOPED_TRACE(threads ? "threads" : "no threads");
        seen.sent.clear();
        seen.failEnhancePage = 2;
        Open(2, threads);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(DrawPage(), 1);
        Finish();
        EXPECT_EQ(seen.sent, (std::vector<DWORD>{1, 3, 4, 5}));
        EXPECT_EQ(pdev->m_JobData.PageCount, 5u);
        ExpectAllFree();
        pdev.reset();
    }
    seen.failEnhancePage = 0;
}

TEST_F(Pipeline, TwinColourPagesTakeTwoSlotsAndOneSecondPlaneBuffer) {
    for (DWORD slots : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << "slots " << slots);
        seen.sent.clear();
        Open(slots, true, 2);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(DrawPage(), 1);
            EXPECT_EQ(pdev->epPageCount, static_cast<DWORD>(2 * i + 2)) << "every plane counts as a page";
            EXPECT_EQ(pdev->TwinBufIdx, i + 1);
        }
        Finish();
        EXPECT_EQ(seen.sent, (std::vector<DWORD>{2, 4, 6})) << "the second plane carries the page";
        EXPECT_EQ(pdev->m_JobData.PageCount, 6u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(pdev->TwinBuf[i].pBits, nullptr) << "the pipeline's once both planes are in";
        ExpectAllFree();
        EXPECT_EQ(seen.violations.load(), 0);
        FreeBuffers();
        pdev.reset();
    }
}

TEST_F(Pipeline, NupSheetsLeaveWhenTheirLastCellIsDone) {
    for (bool threads : {true, false}) {
        SCOPED_TRACE(threads ? "threads" : "no threads");
        seen.sent.clear();
        seen.sentFirstByte.clear();
        Open(3, threads);
        pdev->NUP = 2;
        for (int i = 0; i < 3; ++i) ASSERT_EQ(DrawPage(), 1);
        // The document end completes the last sheet with a blank cell.
        Page_TerminateThread(pdev.get());
        Page_AddBlankNUP(pdev.get());
        EXPECT_EQ(pdev->epPageCount, 4u);
        Finish();
        EXPECT_EQ(seen.sent, (std::vector<DWORD>{2, 4}));
        EXPECT_EQ(seen.sentFirstByte, (std::vector<BYTE>{0xC0, 0xC1})) << "each sheet's own buffer";
        EXPECT_EQ(pdev->NUPBuf[0].pBits, nullptr) << "the sheet buffer went with the sheet";
        EXPECT_EQ(pdev->NUPBuf[1].pBits, nullptr);
        ExpectAllFree();
        EXPECT_EQ(seen.violations.load(), 0);
        pdev.reset();
    }
}

TEST_F(Pipeline, ABlankPageIsWhiteInThePreviousGeometry) {
    Open(2, true);
    ASSERT_EQ(DrawPage(), 1);
    ASSERT_EQ(Page_SendBlankPage(pdev.get(), 0), 1);
    EXPECT_EQ(pdev->epPageCount, 2u);
    Finish();
    EXPECT_EQ(seen.sent, (std::vector<DWORD>{1, 2}));
    ASSERT_EQ(seen.sentFirstByte.size(), 2u);
    EXPECT_EQ(seen.sentFirstByte[1], 0xFF);
    ExpectAllFree();
}

TEST_F(Pipeline, WithoutAnyStepsPagesAreDroppedInOrderAndTheRingKeepsMoving) {
    const PIPELINE_OPS none{};
    Page_SetPipelineOps(&none);
    Open(2, true);
    for (int i = 0; i < 7; ++i) ASSERT_EQ(DrawPage(), 1);
    Finish();
    EXPECT_EQ(pdev->m_JobData.PageCount, 7u);
    EXPECT_EQ(Pdev_TotalPages(pdev.get()), 7u);
    ExpectAllFree();
}

TEST_F(Pipeline, TheBuiltInImageStepsMakeADrawnWhitePagePrinterReady) {
    // The image module's chain with stand-in encode and send steps.
    PIPELINE_OPS ops = Page_DefaultPipelineOps();
    ASSERT_NE(ops.printOneBandProc, nullptr);
    ops.writeOneBandData = &FakeEncode;
    ops.flushPage = &FakeFlush;
    Page_SetPipelineOps(&ops);
    for (bool threads : {true, false}) {
        SCOPED_TRACE(threads ? "threads" : "no threads");
        seen.sent.clear();
        seen.sentBlackDots.clear();
        seen.sentAllZero.clear();
        Open(2, threads);
        PDEV* p = pdev.get();
        // A4 at 600 dpi with the 4.3 mm margin: 4768 x 6816, already the
        // printable size, drawn all white.
        ASSERT_EQ(Lres_CalPaperFormat(DMPAPER_A4, 0, 0, DMORIENT_PORTRAIT, 600, 1000, 1, 43, &p->curPaper), 1);
        ASSERT_EQ(p->curPaper.xPhy, 4768);
        ASSERT_EQ(p->curPaper.yPhy, 6816);
        p->WorkPaperSize = DMPAPER_A4;
        p->resolution = 600;
        p->PageMargin = 43;
        p->feeding = 1;
        std::vector<BYTE> a4(static_cast<size_t>(p->curPaper.xPhy / 8) * p->curPaper.yPhy, 0xFF);
        p->pPageMem = a4.data();
        p->pageMemSize = a4.size();
        for (int i = 0; i < 3; ++i) {
            ++p->epPageCount;
            ASSERT_EQ(Page_SendOnePage(p), 1);
            Page_CreateProcThread(p);
            Page_SlotWaitAndOutput(p);
        }
        Finish();
        EXPECT_EQ(seen.sent, Range(1, 3));
        EXPECT_EQ(seen.sentBlackDots, (std::vector<DWORD>{0, 0, 0}));
        EXPECT_EQ(seen.sentAllZero, (std::vector<bool>{true, true, true})) << "white as drawn is 0 for the printer";
        ExpectAllFree();
        pdev.reset();
    }
}

TEST_F(Pipeline, TheJobStreamIsTheSameWithoutThreadsAndWithAnyRingDepth) {
    Page_SetPipelineOps(nullptr);  // the built-in image, encode and send steps
    std::vector<std::string> streams;
    const RingCase cases[] = {{false, 1}, {true, 1}, {true, 30}};
    SpoolerJob sj;
    ASSERT_TRUE(sj.Make());
    for (const RingCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "threads " << c.threads << ", slots " << c.slots);
        if (!streams.empty()) {
            ASSERT_TRUE(EndDocPrinter(sj.printer));
            std::u16string doc = u"report";
            DOC_INFO_1W info{doc.data(), nullptr, nullptr};
            sj.job = StartDocPrinterW(sj.printer, 1, reinterpret_cast<LPBYTE>(&info));
            ASSERT_NE(sj.job, 0u);
        }
        Open(c.slots, c.threads);
        PDEV* p = pdev.get();
        p->hPrinter = sj.printer;
        p->JobId = sj.job;
        p->compressMode = 1;
        p->JBig_options = 8;
        ASSERT_EQ(Lres_CalPaperFormat(DMPAPER_A4, 0, 0, DMORIENT_PORTRAIT, 600, 1000, 1, 43, &p->curPaper), 1);
        p->WorkPaperSize = DMPAPER_A4;
        p->resolution = 600;
        p->PageMargin = 43;
        p->feeding = 1;
        const size_t lineBytes = static_cast<size_t>(p->curPaper.xPhy / 8);
        std::vector<BYTE> a4(lineBytes * p->curPaper.yPhy);
        p->pPageMem = a4.data();
        p->pageMemSize = a4.size();
        for (int i = 1; i <= 4; ++i) {
            // Page i: white with i black lines, one band of 8 lines each.
            std::fill(a4.begin(), a4.end(), BYTE{0xFF});
            for (int k = 0; k < i; ++k) std::memset(a4.data() + lineBytes * (800 * k + 100), 0, lineBytes * 8);
            ++p->epPageCount;
            ASSERT_EQ(Page_SendOnePage(p), 1);
            Page_CreateProcThread(p);
            Page_SlotWaitAndOutput(p);
        }
        Finish();
        ExpectAllFree();
        pdev.reset();
        std::string stream = zt::ReadFile(zplat::JobStreamPath(sj.job));
        // Page blocks in page order: page i has i black bands of 8 lines.
        std::vector<DWORD> dots;
        for (size_t at = stream.find("\x1B" "EGDI"); at != std::string::npos && at + 26 <= stream.size();
             at = stream.find("\x1B" "EGDI", at + 1)) {
            DWORD d;
            std::memcpy(&d, stream.data() + at + 22, 4);
            dots.push_back(d);
        }
        const DWORD band = 8 * 4768;
        EXPECT_EQ(dots, (std::vector<DWORD>{band, 2 * band, 3 * band, 4 * band}));
        streams.push_back(std::move(stream));
    }
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_FALSE(streams[0].empty());
    EXPECT_EQ(streams[1], streams[0]);
    EXPECT_EQ(streams[2], streams[0]);
}

TEST_F(Pipeline, TwinColourPagesLeaveWithBothPlanesStackedWhateverTheRing) {
    Page_SetPipelineOps(nullptr);  // the built-in image, encode and send steps
    std::vector<std::string> streams;
    const RingCase cases[] = {{false, 1}, {true, 1}, {true, 3}, {true, 30}};
    SpoolerJob sj;
    ASSERT_TRUE(sj.Make());
    for (const RingCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "threads " << c.threads << ", slots " << c.slots);
        if (!streams.empty()) {
            ASSERT_TRUE(EndDocPrinter(sj.printer));
            std::u16string doc = u"report";
            DOC_INFO_1W info{doc.data(), nullptr, nullptr};
            sj.job = StartDocPrinterW(sj.printer, 1, reinterpret_cast<LPBYTE>(&info));
            ASSERT_NE(sj.job, 0u);
        }
        Open(c.slots, c.threads, 2);
        PDEV* p = pdev.get();
        p->hPrinter = sj.printer;
        p->JobId = sj.job;
        p->compressMode = 1;
        p->JBig_options = 8;
        ASSERT_EQ(Lres_CalPaperFormat(DMPAPER_A4, 0, 0, DMORIENT_PORTRAIT, 600, 1000, 1, 43, &p->curPaper), 1);
        p->WorkPaperSize = DMPAPER_A4;
        p->resolution = 600;
        p->PageMargin = 43;
        p->feeding = 1;
        const size_t lineBytes = static_cast<size_t>(p->curPaper.xPhy / 8);
        std::vector<BYTE> mainPlane(lineBytes * p->curPaper.yPhy), secondPlane(mainPlane.size());
        p->pPageMem = mainPlane.data();
        p->pTwinPageMem = secondPlane.data();
        p->pageMemSize = mainPlane.size();
        for (int i = 1; i <= 3; ++i) {
            // Page i: i black bands on the main plane, one on the second.
            std::fill(mainPlane.begin(), mainPlane.end(), BYTE{0xFF});
            std::fill(secondPlane.begin(), secondPlane.end(), BYTE{0xFF});
            for (int k = 0; k < i; ++k) std::memset(mainPlane.data() + lineBytes * (800 * k + 100), 0, lineBytes * 8);
            std::memset(secondPlane.data() + lineBytes * 3000, 0, lineBytes * 8);
            ++p->epPageCount;
            ASSERT_EQ(Page_SendOnePage(p), 1);
            Page_CreateProcThread(p);
            Page_SlotWaitAndOutput(p);
        }
        Finish();
        ExpectAllFree();
        EXPECT_EQ(p->TwinBufIdx, 3);
        pdev.reset();
        std::string stream = zt::ReadFile(zplat::JobStreamPath(sj.job));
        std::vector<DWORD> dots;
        std::vector<int> planes;
        for (size_t at = stream.find("\x1B" "EGDI"); at != std::string::npos && at + 34 <= stream.size();
             at = stream.find("\x1B" "EGDI", at + 1)) {
            DWORD d;
            std::memcpy(&d, stream.data() + at + 22, 4);
            dots.push_back(d);
            planes.push_back(static_cast<BYTE>(stream[at + 31]));
        }
        const DWORD band = 8 * 4768;
        EXPECT_EQ(dots, (std::vector<DWORD>{2 * band, 3 * band, 4 * band})) << "both planes' dots, one block per page";
        EXPECT_EQ(planes, (std::vector<int>{2, 2, 2}));
        streams.push_back(std::move(stream));
    }
    ASSERT_EQ(streams.size(), 4u);
    for (size_t i = 1; i < streams.size(); ++i) EXPECT_EQ(streams[i], streams[0]) << i;
}

// Pages of paper with some drawing: runs of lines of one value (white,
// and other levels, next to each other and next to drawn lines) skip the
// edge filter and the halftone kernel; the result must be the one of the
// plain steps.
std::vector<BYTE> PaperWithDrawing(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<BYTE> g(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        BYTE* line = g.data() + static_cast<size_t>(y) * w;
        switch (rng() % 6) {
            case 0: case 1: case 2: std::memset(line, 255, w); break;   // paper
            case 3: std::memset(line, static_cast<int>(rng() % 256), w); break;  // a flat level
            case 4:  // paper with a dot or two
                std::memset(line, 255, w);
                line[rng() % w] = static_cast<BYTE>(rng() % 200);
                break;
            default:
                for (int x = 0; x < w; ++x) line[x] = static_cast<BYTE>(rng() % 3 ? 255 : rng());
        }
    }
    return g;
}

TEST(ImageStepsOnPaper, EdgeMaskOfFlatLinesMatchesPlain) {
    unsigned seed = 77;
    for (int w : {1, 7, 16, 33, 100, 4768})
        for (int h : {1, 2, 3, 4, 40}) {
            const auto gray = PaperWithDrawing(w, h, seed++);
            const size_t packed = static_cast<size_t>((w + 7) / 8) * h;
            auto plain = gray;
            ASSERT_EQ(Band_QualityEdgeMaskPlain(plain.data(), w, h), 1);
            plain.resize(packed);
            std::vector<BYTE> mask(packed + 1, 0xA5);
            ASSERT_EQ(Band_QualityEdgeMask(gray.data(), w, h, mask.data()), 1);
            EXPECT_EQ(mask[packed], 0xA5) << "past the mask, " << w << " x " << h;
            mask.resize(packed);
            ASSERT_EQ(mask, plain) << w << " x " << h;
            auto inPlace = gray;
            ASSERT_EQ(Band_QualityEdgeMask(inPlace.data(), w, h, inPlace.data()), 1);
            inPlace.resize(packed);
            ASSERT_EQ(inPlace, plain) << "in place, " << w << " x " << h;
        }
    // All white and all one level give an empty mask.
    for (int level : {255, 0, 128}) {
        std::vector<BYTE> g(64 * 9, static_cast<BYTE>(level)), m(8 * 9, 0x5A);
        ASSERT_EQ(Band_QualityEdgeMask(g.data(), 64, 9, m.data()), 1);
        EXPECT_EQ(m, std::vector<BYTE>(8 * 9, 0)) << level;
    }
}

TEST(ImageStepsOnPaper, HalftoneOfPaperLinesMatchesPlain) {
    int mw = 0, mh = 0;
    const BYTE* m = Band_GetHalftoneMatrix(600, &mw, &mh);
    ASSERT_NE(m, nullptr);
    unsigned seed = 900;
    for (int w : {1, 8, 13, 64, 1001})
        for (int density : {1, 4, 7}) {
            const int h = 2 * mh + 3;
            const auto gray = PaperWithDrawing(w, h, seed++);
            auto plain = gray;
            Band_HalftonePlain(plain.data(), 600, density, m, mw, mh, 5, w, h);
            std::vector<BYTE> matrix(m, m + static_cast<size_t>(mw) * mh);
            auto fast = gray;
            ASSERT_EQ(iBitmap_GrayToHalftone(fast.data(), 600, density, matrix.data(), mw, mh, 5, w, h), 1);
            const size_t packed = static_cast<size_t>((w + 7) / 8) * h;
            ASSERT_TRUE(std::equal(plain.begin(), plain.begin() + packed, fast.begin()))
                << w << " wide, density " << density;
        }
}

// The page memory handed out into a slot: a gray page carries the map of
// the lines the band store knows to be white behind its image, and those
// lines come out white once filled in (the map stands for them until then);
// a map of another line geometry, or the tracking turned off, leaves the
// plain copy.
TEST(PageOut, KnownWhiteLinesComeOutWhiteWithTheirMap) {
    const DWORD w = 64, h = 40;
    auto pdev = std::make_unique<PDEV>();
    PDEV* p = pdev.get();
    p->epType = DEV_24BPP_RGB | DEV_ORIENT_PORTRAIT;
    p->curPaper.xPhy = p->curPaper.XPhys = static_cast<int32_t>(w);
    p->curPaper.yPhy = p->curPaper.YPhys = static_cast<int32_t>(h);
    std::vector<BYTE> mem(static_cast<size_t>(w) * h, 0xFF);
    for (DWORD y = 10; y < 20; ++y) std::memset(mem.data() + y * w + 3, static_cast<int>(y), 20);
    p->pPageMem = mem.data();
    p->pageMemSize = mem.size();
    Band_InitPageRows(p, 0, mem.data(), h);
    BYTE* rows = Band_PageRows(p, 0, mem.data(), w, w);
    ASSERT_NE(rows, nullptr);
    for (DWORD y = 10; y < 20; ++y) rows[y] = 1;

    auto take = [&](PAGESLOT* s) {
        ASSERT_EQ(Page_GetMemPage(p, s, 0), 1);
        ASSERT_NE(s->fmBits, nullptr);
        ASSERT_EQ(s->size, w * h);
    };
    // The slot's image as the image steps see it, its white lines filled in.
    auto filled = [&](const PAGESLOT& s) {
        IMGPROC_PAGE v{};
        v.fmBits = s.fmBits;
        v.fmWidth = s.fmWidth;
        v.fmHeight = s.fmHeight;
        v.fmWidthBytes = s.fmWidthBytes;
        v.size = s.size;
        v.bitsPerPixel = s.bitsPerPixel;
        v.whiteLinesImage = s.whiteLinesImage;
        v.whiteLinesHeight = s.whiteLinesHeight;
        v.whiteLinesStride = s.whiteLinesStride;
        Band_DropWhiteLines(&v);
    };
    {
        PAGESLOT s{};
        take(&s);
        EXPECT_TRUE(std::equal(mem.begin() + 10 * w, mem.begin() + 20 * w, s.fmBits + 10 * w)) << "ink lines copied";
        ASSERT_EQ(s.whiteLinesImage, s.fmBits);
        EXPECT_EQ(s.whiteLinesHeight, h);
        EXPECT_EQ(s.whiteLinesStride, w);
        for (DWORD y = 0; y < h; ++y) EXPECT_EQ(s.fmBits[w * h + y], (y >= 10 && y < 20) ? 1 : 0) << y;
        filled(s);
        EXPECT_TRUE(std::equal(mem.begin(), mem.end(), s.fmBits));
        Page_FreeSlotImage(&s);
        EXPECT_EQ(s.whiteLinesImage, nullptr);
    }
    // A map that calls an ink line white is believed only while it is the
    // page memory's map of this geometry.
    rows[12] = 0;
    {
        PAGESLOT s{};
        take(&s);
        filled(s);
        EXPECT_EQ(s.fmBits[12 * w + 5], 0xFF) << "the map is what the copy goes by";
        Page_FreeSlotImage(&s);
    }
    const BOOL was = Band_SetRowTracking(FALSE);
    {
        PAGESLOT s{};
        take(&s);
        EXPECT_TRUE(std::equal(mem.begin(), mem.end(), s.fmBits));
        for (DWORD y = 0; y < h; ++y) ASSERT_EQ(s.fmBits[w * h + y], 1) << y;
        Page_FreeSlotImage(&s);
    }
    Band_SetRowTracking(was);
    EXPECT_EQ(Band_PageRows(p, 0, mem.data(), w / 2, w / 2), nullptr) << "another geometry gives the map up";
    {
        PAGESLOT s{};
        take(&s);
        EXPECT_TRUE(std::equal(mem.begin(), mem.end(), s.fmBits));
        Page_FreeSlotImage(&s);
    }
    Band_FreePageRows(p);
}

}  // namespace

// Large page images given up are kept, two at most, for the next page of the
// same size; small ones are freed; the document end frees what is kept.
// A twin-colour page gives up its two gray planes and then its smaller
// stacked page: the smaller one must not push out a plane the next page
// takes again. A block of a new size replaces older ones of another size
// as they come.
TEST(SpareImages, ASmallerImageDoesNotPushOutTwoLargerOnes) {
    Page_FreeSpareImages();
    const SIZE_T gray = SIZE_T{4} << 20, stacked = SIZE_T{1} << 20;
    auto alloc = [](SIZE_T n) { return static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, n)); };
    LPBYTE g1 = alloc(gray), g2 = alloc(gray), s1 = alloc(stacked), s2 = alloc(stacked), s3 = alloc(stacked);
    ASSERT_TRUE(g1 && g2 && s1 && s2 && s3);
    Page_ReleaseImage(g1);
    Page_ReleaseImage(g2);
    Page_ReleaseImage(s1);  // smaller than both: freed
    EXPECT_EQ(Page_TakeSpareImage(stacked), nullptr);
    LPBYTE first = Page_TakeSpareImage(gray), second = Page_TakeSpareImage(gray);
    EXPECT_TRUE((first == g1 && second == g2) || (first == g2 && second == g1));
    Page_ReleaseImage(first);
    Page_ReleaseImage(s2);  // a free place: kept
    Page_ReleaseImage(s3);  // not smaller than both: the oldest (first) goes
    EXPECT_EQ(Page_TakeSpareImage(gray), nullptr);
    LPBYTE kept = Page_TakeSpareImage(stacked);
    EXPECT_TRUE(kept == s2 || kept == s3);
    if (kept) GlobalFree(kept);
    GlobalFree(second);
    Page_FreeSpareImages();
}

TEST(SpareImages, LargeImagesAreKeptForTheSameSizeAndFreedAtTheEnd) {
    Page_FreeSpareImages();
    const SIZE_T big = SIZE_T{3} << 20, other = SIZE_T{2} << 20;
    auto alloc = [](SIZE_T n) { return static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, n)); };
    LPBYTE a = alloc(big), b = alloc(other), c = alloc(big), small = alloc(4096);
    ASSERT_TRUE(a && b && c && small);
    Page_ReleaseImage(small);  // freed at once (ASan would see a leak otherwise)
    EXPECT_EQ(Page_TakeSpareImage(4096), nullptr);
    Page_ReleaseImage(a);
    Page_ReleaseImage(b);
    EXPECT_EQ(Page_TakeSpareImage(big + 1), nullptr);  // exact sizes only
    EXPECT_EQ(Page_TakeSpareImage(big), a);
    EXPECT_EQ(Page_TakeSpareImage(big), nullptr);  // taken once
    Page_ReleaseImage(a);
    Page_ReleaseImage(c);  // the oldest of three (b) goes
    EXPECT_EQ(Page_TakeSpareImage(other), nullptr);
    LPBYTE first = Page_TakeSpareImage(big), second = Page_TakeSpareImage(big);
    EXPECT_TRUE((first == a && second == c) || (first == c && second == a));
    Page_ReleaseImage(first);
    Page_ReleaseImage(second);
    Page_FreeSpareImages();
    EXPECT_EQ(Page_TakeSpareImage(big), nullptr);
}
