// The job stream does not depend on how the page pipeline runs: the pages of
// a real PDF, drawn through the GDI host into the render library in this
// process, give the same bytes with the page threads off (the developer
// switch "ThreadJBIG" = 0), with one page slot (little free memory) and with
// thirty (plenty), while the image threads are made to finish out of page
// order (the driver's image and compression threads are its own, started
// with CreateThread). The clock stands still for the whole job, so that the
// job stamp and the time in the job header are the same in every run.
//
// It needs the GDI host (and its PDF input) linked into the test program;
// without it the test says so and is skipped.
#if __has_include("zplat/gdihost.h")
#define ZT_HAVE_GDIHOST 1
#else
#define ZT_HAVE_GDIHOST 0
#endif

#include "common/devmode.h"
#include "common/misc.h"
#include "pdev.h"
#include "pipeline/slot.h"
#include "drvfixture.h"
#include "testroot.h"

#include "win32/profile.h"
#include "win32/spooler.h"
#include "zplat/hooks.h"
#include "zplat/spooler.h"

#if ZT_HAVE_GDIHOST
#include "app/documents.h"
#include "zplat/gdihost.h"
#endif

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kPdf[] = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";
constexpr int kPages = 4;  // pages 1-4 of the document
const std::u16string kPrinter = u"Zep7k1 Test";

// A clock that stands still: every tick count and local time the job reads
// is the same in every run. Sleeps give other threads a moment of real time
// (the polling loops see their work as on a real clock); a wait with a time
// limit waits a bounded real while for its condition and then counts as
// timed out, as on the package's fake clock.
class StoppedClock : public zplat::Clock {
public:
    uint64_t NowMs() override { return 5000000; }
    void SleepMs(DWORD ms) override {
        if (ms == 0)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    void LocalTime(SYSTEMTIME* st) override { *st = SYSTEMTIME{2026, 3, 2, 9, 10, 11, 12, 13}; }
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, DWORD timeoutMs,
                   const std::function<bool()>& pred) override {
        if (pred()) return true;
        if (timeoutMs == 0) return false;
        if (timeoutMs == INFINITE) {
            cv.wait(lock, pred);
            return true;
        }
        return cv.wait_for(lock, std::chrono::milliseconds(std::min<DWORD>(timeoutMs, 100)), pred);
    }
};

struct StoppedClockScope {
    StoppedClockScope() { zplat::SetClock(&clock); }
    ~StoppedClockScope() { zplat::SetClock(nullptr); }
    StoppedClock clock;
};

// ---------------------------------------------------------------------------
// The image step, wrapped: some pages wait until the page after them has
// finished its image steps, so the image threads end out of page order.

struct Reorder {
    std::mutex mutex;
    std::condition_variable cv;
    bool holdBack = false;          // make pages wait for their successor
    std::vector<DWORD> finished;    // epPageIndex in the order the image steps ended
    std::vector<DWORD> timedOut;    // pages whose successor never came
    PIPELINE_OPS builtIn{};
};
Reorder* g_reorder = nullptr;

bool Finished(DWORD page) {
    for (DWORD p : g_reorder->finished)
        if (p == page) return true;
    return false;
}

// Odd pages but the last wait for the next page's image steps to end.
int HeldImageStep(PAGESLOT* s) {
    Reorder& r = *g_reorder;
    const DWORD page = s->epPageIndex;
    bool hold;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        hold = r.holdBack;
    }
    if (hold && page % 2 == 1 && page < static_cast<DWORD>(kPages)) {
        std::unique_lock<std::mutex> lock(r.mutex);
        // A real bound only against a pipeline that never draws the next
        // page while this one is in its slot; normally the wait ends as soon
        // as the next page's image steps are done.
        if (!r.cv.wait_for(lock, std::chrono::seconds(20), [&] { return Finished(page + 1); }))
            r.timedOut.push_back(page);
    }
    return r.builtIn.printOneBandProc ? r.builtIn.printOneBandProc(s) : 1;
}

int RecordedEnhanceStep(PAGESLOT* s) {
    Reorder& r = *g_reorder;
    const int rc = r.builtIn.enhanceProc ? r.builtIn.enhanceProc(s) : 1;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.finished.push_back(s->epPageIndex);
    }
    r.cv.notify_all();
    return rc;
}

// ---------------------------------------------------------------------------

[[maybe_unused]] bool AddPrinter() {
    HANDLE h = zt::AddDriverPrinter(kPrinter);
    if (!h) return false;
    ClosePrinter(h);
    return true;
}

// 1-bit drawing at 100 %, one plane.
[[maybe_unused]] std::vector<BYTE> Devmode() {
    auto env = std::make_unique<ENVIRONMENT>();
    SetDefaultDevMode(env.get(), kPrinter.c_str(), TRUE);
    env->pdm.TwinColorEnable = 0;
    env->pdm.ScaleOption = 2;
    env->pdm.ScaleRatio = 100;
    env->pdm.QualityMode = 0;
    const BYTE* b = reinterpret_cast<const BYTE*>(env.get());
    return std::vector<BYTE>(b, b + sizeof(ENVIRONMENT));
}

DWORD Le32(const std::string& s, size_t at) {
    DWORD v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// The page blocks of a stream, as the language monitor finds them.
struct Block {
    DWORD width, height, compressed, blackDots;
};
[[maybe_unused]] std::vector<Block> PageBlocks(const std::string& s, size_t* end) {
    std::vector<Block> blocks;
    const std::string enter = "@PJL ENTER LANGUAGE=ZODID\r\n";
    size_t at = s.find(enter);
    if (at == std::string::npos) return blocks;
    at += enter.size();
    while (at + 34 <= s.size() && s.compare(at, 6, std::string("\x1B" "EGDI\0", 6)) == 0) {
        Block b{Le32(s, at + 6), Le32(s, at + 10), Le32(s, at + 18), Le32(s, at + 22)};
        blocks.push_back(b);
        at += 34 + b.compressed;
    }
    *end = at;
    return blocks;
}

struct RunCase {
    const char* what;
    bool threadsOff;
    DWORD availMB;     // free memory the driver sees at device enable
    DWORD slots;       // the ring depth that gives
    bool holdBack;     // make image threads finish out of order
};

class PrintIdentical : public ::testing::Test {
protected:
    void SetUp() override {
#if !ZT_HAVE_GDIHOST
        GTEST_SKIP() << "the GDI host is not linked into this test program";
#endif
        struct stat st {};
        if (stat(kPdf, &st) != 0) GTEST_SKIP() << kPdf << " is not installed";
        g_reorder = &reorder;
        reorder.builtIn = Page_DefaultPipelineOps();
        PIPELINE_OPS ops = reorder.builtIn;
        ops.printOneBandProc = &HeldImageStep;
        ops.enhanceProc = &RecordedEnhanceStep;
        Page_SetPipelineOps(&ops);
    }
    void TearDown() override {
        Page_SetPipelineOps(nullptr);
        zplat::SetMemoryStatusHook(nullptr);
        g_reorder = nullptr;
    }

#if ZT_HAVE_GDIHOST
    // Prints the pages in a fresh machine root; the job's stream.
    std::string Print(const RunCase& run) {
        zt::TempRoot root;
        StoppedClockScope clock;
        if (!AddPrinter()) return ADD_FAILURE() << "no printer", "";
        WCHAR settings[MAX_PATH] = {};
        EXPECT_EQ(MISC_GetPathName(settings, MAX_PATH, MISC_REQ_SETTINGS), 1);
        EXPECT_TRUE(WritePrivateProfileStringW(u"Debug", u"ThreadJBIG", run.threadsOff ? u"0" : u"1", settings));
        const DWORD avail = run.availMB;
        zplat::SetMemoryStatusHook([avail](MEMORYSTATUS* ms) {
            ms->dwTotalPhys = SIZE_T{4096} << 20;
            ms->dwAvailPhys = SIZE_T{avail} << 20;
        });
        {
            std::lock_guard<std::mutex> lock(reorder.mutex);
            reorder.holdBack = run.holdBack;
            reorder.finished.clear();
            reorder.timedOut.clear();
        }

        zplat::gdihost::HostDC dc;
        zplat::gdihost::OpenParams p;
        p.enableDriver = DrvEnableDriver;
        p.printerName = kPrinter;
        p.devmode = Devmode();
        if (!dc.Open(p)) return ADD_FAILURE() << dc.Error(), "";
        const PDEV* pdev = reinterpret_cast<const PDEV*>(dc.Pdev());
        EXPECT_EQ(pdev->EnableThreadJBIG, run.threadsOff ? 0 : 1);
        if (!run.threadsOff) {
            EXPECT_EQ(pdev->ThreadJBIGMax, run.slots);
        }
        if (!dc.StartDoc(u"C:\\docs\\shared-mime-info-spec.pdf")) return ADD_FAILURE() << dc.Error(), "";
        const DWORD job = dc.JobId();
        for (int page = 1; page <= kPages; ++page) {
            std::string error;
            EXPECT_TRUE(dc.StartPage()) << dc.Error();
            EXPECT_TRUE(zplat::gdihost::DrawPdfPage(kPdf, page, zplat::gdihost::PdfOptions{}, dc.Canvas(), &error))
                << error;
            EXPECT_TRUE(dc.EndPage()) << dc.Error();
        }
        EXPECT_TRUE(dc.EndDoc()) << dc.Error();
        {
            std::lock_guard<std::mutex> lock(reorder.mutex);
            finished = reorder.finished;
            EXPECT_TRUE(reorder.timedOut.empty()) << "a held page never saw its successor";
        }
        return zt::ReadFile(zplat::JobStreamPath(job));
    }
#endif

    Reorder reorder;
    std::vector<DWORD> finished;  // of the last run
};

TEST_F(PrintIdentical, ThreadsOffOneSlotAndThirtySlotsGiveTheSameBytes) {
#if ZT_HAVE_GDIHOST
    const RunCase runs[] = {
        {"threads off", true, 320, 0, false},
        {"1 slot (204 MB free)", false, 204, 1, false},
        {"30 slots (320 MB free), image threads out of order", false, 320, 30, true},
    };
    std::vector<std::string> streams;
    for (const RunCase& run : runs) {
        SCOPED_TRACE(run.what);
        std::string s = Print(run);
        ASSERT_FALSE(HasFatalFailure());
        // Four pages of text between header and trailer.
        size_t end = 0;
        const std::vector<Block> blocks = PageBlocks(s, &end);
        ASSERT_EQ(blocks.size(), static_cast<size_t>(kPages));
        for (const Block& b : blocks) {
            EXPECT_GT(b.blackDots, 100000u);
            EXPECT_GT(b.compressed, 1000u);
        }
        EXPECT_NE(blocks[0].blackDots, blocks[1].blackDots);
        EXPECT_NE(s.find("@PJL COMMENT 2026/03/09\r\n@PJL COMMENT 10:11:12:13\r\n"), std::string::npos)
            << "the header has the stopped clock's time";
        const std::string trailer = s.substr(end);
        EXPECT_NE(trailer.find("@PJL COMMENT TOTAL,4,PAGES\r\n"), std::string::npos) << trailer;
        EXPECT_NE(trailer.find("@PJL EOJ\r\n"), std::string::npos);
        EXPECT_EQ(finished.size(), static_cast<size_t>(kPages));
        if (run.holdBack) {
            // The image threads really ended out of page order: page 2
            // before page 1 and page 4 before page 3.
            auto pos = [&](DWORD page) { return std::find(finished.begin(), finished.end(), page) - finished.begin(); };
            EXPECT_LT(pos(2), pos(1)) << testing::PrintToString(finished);
            EXPECT_LT(pos(4), pos(3)) << testing::PrintToString(finished);
        } else {
            EXPECT_EQ(finished, (std::vector<DWORD>{1, 2, 3, 4})) << "one page at a time";
        }
        streams.push_back(std::move(s));
    }
    for (size_t i = 1; i < streams.size(); ++i) {
        EXPECT_EQ(streams[i].size(), streams[0].size()) << runs[i].what;
        EXPECT_TRUE(streams[i] == streams[0]) << runs[i].what << ": the stream differs from " << runs[0].what;
    }
#endif
}

}  // namespace
