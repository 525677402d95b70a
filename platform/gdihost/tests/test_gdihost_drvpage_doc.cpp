// Whole documents through the GDI host into the render library's own code
// in this process, and out into the spooler job's stream: the stream is
// checked and decoded with the stream decoder, which shares no code with
// the library's encoder. Each page carries a black mark at its own place,
// so page order and content can be told apart.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "common/devmode.h"
#include "common/misc.h"
#include "common/records.h"
#include "drv_setup.h"
#include "pdev.h"
#include "pipeline/slot.h"
#include "testroot.h"
#include "win32/files.h"
#include "win32/profile.h"
#include "zdecode/stream.h"
#include "zplat/gdihost.h"
#include "zplat/spooler.h"

using namespace zplat::gdihost;

namespace {

const std::u16string kPrinter = u"Zep7k1 Test";

std::vector<BYTE> Devmode(const std::function<void(ENVIRONMENT&)>& change = nullptr) {
    auto env = std::make_unique<ENVIRONMENT>();
    SetDefaultDevMode(env.get(), kPrinter.c_str(), TRUE);
    env->pdm.TwinColorEnable = 0;
    env->pdm.ScaleOption = 2;  // 1-bit drawing at 100 %
    env->pdm.ScaleRatio = 100;
    env->pdm.QualityMode = 0;
    if (change) change(*env);
    const BYTE* b = reinterpret_cast<const BYTE*>(env.get());
    return std::vector<BYTE>(b, b + sizeof(ENVIRONMENT));
}

// The mark of page k (0-based): a 200 x 200 square, one row of marks.
RECTL Mark(int k) { return RECTL{300 + 500 * k, 400, 500 + 500 * k, 600}; }

bool MarkedPage(HostDC& dc, int k) {
    if (!dc.StartPage()) return false;
    PageCanvas& c = dc.Canvas();
    c.SetPen(Pen{});
    c.SetBrush(Brush::Solid(RGB(0, 0, 0)));
    c.PatBlt(Mark(k), 0xF0F0);  // PATCOPY
    return dc.EndPage();
}

bool Black(const zdec::Page& p, LONG x, LONG y) {
    return (p.image[static_cast<size_t>(y) * p.lineBytes + x / 8] >> (7 - x % 8)) & 1;
}
// Share of black pixels inside a rectangle (shrunk by a margin, so that a
// pixel of rounding at the edges doesn't count).
double BlackShare(const zdec::Page& p, RECTL r) {
    r.left += 8, r.top += 8, r.right -= 8, r.bottom -= 8;
    long black = 0, all = 0;
    for (LONG y = r.top; y < r.bottom && y < static_cast<LONG>(p.header.height); ++y)
        for (LONG x = r.left; x < r.right && x < static_cast<LONG>(p.header.width); ++x, ++all) black += Black(p, x, y);
    return all ? static_cast<double>(black) / all : -1;
}

std::string ReadStream(DWORD jobId) { return zt::ReadFile(zplat::JobStreamPath(jobId)); }

zdec::Stream Decode(const std::string& bytes) {
    return zdec::DecodeStream(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string Problems(const zdec::Stream& s) {
    std::string out;
    for (const auto& m : s.Messages(zdec::Severity::Error)) out += m + "\n";
    return out;
}

bool FolderExists(LPCWSTR path) {
    const DWORD a = GetFileAttributesW(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

class GdiHostDoc : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = std::make_unique<zt::FakeClockScope>();
        ASSERT_TRUE(drvsetup::AddPrinter(kPrinter, ""));
    }

    bool Open(HostDC& dc, const std::vector<BYTE>& devmode) {
        OpenParams p;
        p.enableDriver = DrvEnableDriver;
        p.printerName = kPrinter;
        p.devmode = devmode;
        if (!dc.Open(p)) {
            ADD_FAILURE() << dc.Error();
            return false;
        }
        return true;
    }
    static PDEV* Pdev(HostDC& dc) { return reinterpret_cast<PDEV*>(dc.Pdev()); }

    zt::TempRoot root_;
    std::unique_ptr<zt::FakeClockScope> clock_;
};

struct PipelineShape {
    const char* what;
    SHORT threads;
    DWORD depth;
};

TEST_F(GdiHostDoc, ThreePagesGoIntoTheStreamInOrderBetweenHeaderAndTrailer) {
    // The document end drains the pipeline before it stops it: with threads
    // and a deep ring all three pages may still be on their way then.
    for (const PipelineShape& shape : {PipelineShape{"threads, 30 slots", 1, 30},
                                       PipelineShape{"threads, 1 slot", 1, 1}, PipelineShape{"no threads", 0, 1}}) {
        SCOPED_TRACE(shape.what);
        HostDC dc;
        ASSERT_TRUE(Open(dc, Devmode()));
        PDEV* pdev = Pdev(dc);
        ASSERT_NE(pdev, nullptr);
        pdev->EnableThreadJBIG = shape.threads;
        pdev->ThreadJBIGMax = shape.depth;
        ASSERT_TRUE(dc.StartDoc(u"C:\\Users\\me\\report three.txt")) << dc.Error();
        EXPECT_EQ(std::u16string(pdev->pwDocName), u"report three.txt");
        // The job's spool folder exists while the job runs.
        const std::u16string spool(pdev->SavePath);
        ASSERT_FALSE(spool.empty());
        EXPECT_TRUE(FolderExists(spool.c_str()));
        const DWORD jobId = dc.JobId();
        ASSERT_NE(jobId, 0u);
        for (int k = 0; k < 3; ++k) ASSERT_TRUE(MarkedPage(dc, k)) << dc.Error();
        ASSERT_TRUE(dc.EndDoc()) << dc.Error();
        EXPECT_FALSE(FolderExists(spool.c_str())) << "the spool folder is removed at the end";

        const std::string bytes = ReadStream(jobId);
        const zdec::Stream s = Decode(bytes);
        EXPECT_TRUE(s.Ok()) << Problems(s);
        ASSERT_EQ(s.jobs.size(), 1u);
        const zdec::Job& job = s.jobs[0];
        ASSERT_TRUE(job.header.has_value());
        EXPECT_EQ(job.header->document, "report three.txt");
        ASSERT_TRUE(job.trailer.has_value());
        EXPECT_EQ(job.end, zdec::JobEnd::Trailer);
        ASSERT_TRUE(job.trailer->totalPages.has_value());
        EXPECT_EQ(*job.trailer->totalPages, 3u);
        ASSERT_EQ(job.pages.size(), 3u);
        // The stream is the job header, three page blocks and the trailer, in
        // that order, and nothing else.
        ASSERT_EQ(s.units.size(), 5u);
        EXPECT_EQ(s.units.front().kind, zdec::UnitKind::JobHeader);
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(s.units[i].kind, zdec::UnitKind::Page);
        EXPECT_EQ(s.units.back().kind, zdec::UnitKind::JobTrailer);
        // The driver's totals match what is in the stream.
        EXPECT_EQ(job.bytes, bytes.size());
        EXPECT_EQ(pdev->JobSize, bytes.size());
        EXPECT_EQ(pdev->JobChecksum, job.checksum);
        // Page k carries mark k and none of the others.
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE("page " + std::to_string(k + 1));
            const zdec::Page& p = job.pages[k];
            ASSERT_TRUE(p.decoded);
            EXPECT_FALSE(p.blank);
            for (int m = 0; m < 3; ++m) {
                const double share = BlackShare(p, Mark(m));
                if (m == k)
                    EXPECT_GT(share, 0.99) << "mark " << m;
                else
                    EXPECT_LT(share, 0.01) << "mark " << m;
            }
        }
        // The job is over in the library: a next document starts afresh.
        EXPECT_FALSE(pdev->dwFlags & PDEV_JOB_STARTED);
        EXPECT_FALSE(pdev->dwFlags & PDEV_JOB_OPENED);
        EXPECT_EQ(pdev->outCmdBuf, nullptr);
    }
}

TEST_F(GdiHostDoc, TwoDocumentsOnOneContextAreTwoCompleteJobs) {
    HostDC dc;
    ASSERT_TRUE(Open(dc, Devmode()));
    std::vector<DWORD> jobs;
    for (int d = 0; d < 2; ++d) {
        ASSERT_TRUE(dc.StartDoc(u"doc" + std::u16string(1, char16_t(u'1' + d)))) << dc.Error();
        jobs.push_back(dc.JobId());
        for (int k = 0; k <= d; ++k) ASSERT_TRUE(MarkedPage(dc, k)) << dc.Error();
        ASSERT_TRUE(dc.EndDoc()) << dc.Error();
    }
    for (int d = 0; d < 2; ++d) {
        SCOPED_TRACE("document " + std::to_string(d + 1));
        const zdec::Stream s = Decode(ReadStream(jobs[d]));
        EXPECT_TRUE(s.Ok()) << Problems(s);
        ASSERT_EQ(s.jobs.size(), 1u);
        EXPECT_TRUE(s.jobs[0].header.has_value());
        EXPECT_TRUE(s.jobs[0].trailer.has_value());
        EXPECT_EQ(s.jobs[0].pages.size(), static_cast<size_t>(d + 1));
    }
    // The printer is in the status monitor's printer list once.
    WCHAR file[MAX_PATH];
    ASSERT_TRUE(MISC_GetPathName(file, MAX_PATH, MISC_REQ_QUERYPRINTERS));
    WCHAR list[520] = {};
    GetPrivateProfileStringW(kSecSetting, kKeyQueryPrinters, WSTR(""), list, 520, file);
    EXPECT_EQ(std::u16string(list), kPrinter + u"|");
}

TEST_F(GdiHostDoc, APaperChangeMidDocumentKeepsTheDocumentName) {
    HostDC dc;
    ASSERT_TRUE(Open(dc, Devmode()));
    ASSERT_TRUE(dc.StartDoc(u"C:\\work\\letters.txt")) << dc.Error();
    const DWORD jobId = dc.JobId();
    ASSERT_TRUE(MarkedPage(dc, 0)) << dc.Error();
    ASSERT_TRUE(dc.ResetDC(Devmode([](ENVIRONMENT& e) {
        e.pdm.FixedPaperSize = 0;
        e.dm.dmPaperSize = DMPAPER_LETTER;
    }))) << dc.Error();
    EXPECT_EQ(std::u16string(Pdev(dc)->pwDocName), u"letters.txt");
    ASSERT_TRUE(MarkedPage(dc, 1)) << dc.Error();
    ASSERT_TRUE(dc.EndDoc()) << dc.Error();
    const zdec::Stream s = Decode(ReadStream(jobId));
    EXPECT_TRUE(s.Ok()) << Problems(s);
    ASSERT_EQ(s.jobs.size(), 1u);
    ASSERT_TRUE(s.jobs[0].trailer.has_value());
    // The trailer names the document the header started.
    EXPECT_EQ(s.jobs[0].trailer->document, "letters.txt");
    EXPECT_EQ(s.jobs[0].pages.size(), 2u);
}

// The built-in second image step, failing for the second page.
int FailSecondPageEnhance(PAGESLOT* slot) {
    if (slot->epPageIndex == 2) return 0;
    return Page_DefaultPipelineOps().enhanceProc(slot);
}

TEST_F(GdiHostDoc, DocumentNamesAreCutAtACharacterAndNeverToNothing) {
    // The name field holds 260 units: a name whose 260th unit starts a
    // character of two loses that character, not half of it.
    const std::u16string a259(259, u'a');
    const std::u16string emoji = u"\U0001F600";
    struct Case {
        const char* what;
        std::u16string started, field;
        std::string comment;  // the stream's document comment
    };
    const Case cases[] = {
        {"long, a pair across the end", u"C:\\docs\\" + a259 + emoji + u"x", a259, std::string(63, 'a')},
        {"nothing after the last backslash", u"report\\", u"report\\", "report\\"},
        {"only a vendor prefix", u"Microsoft Word - ", u"Microsoft Word - ", "Microsoft Word - "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostDC dc;
        ASSERT_TRUE(Open(dc, Devmode()));
        ASSERT_TRUE(dc.StartDoc(c.started)) << dc.Error();
        EXPECT_EQ(std::u16string(Pdev(dc)->pwDocName), c.field);
        const DWORD jobId = dc.JobId();
        ASSERT_TRUE(MarkedPage(dc, 0)) << dc.Error();
        ASSERT_TRUE(dc.EndDoc()) << dc.Error();
        const zdec::Stream s = Decode(ReadStream(jobId));
        ASSERT_EQ(s.jobs.size(), 1u);
        ASSERT_TRUE(s.jobs[0].header.has_value());
        EXPECT_EQ(s.jobs[0].header->document, c.comment);
    }
}

TEST_F(GdiHostDoc, APageLostInProcessingFailsTheDocument) {
    for (const PipelineShape& shape : {PipelineShape{"threads, 30 slots", 1, 30}, PipelineShape{"no threads", 0, 1}}) {
        SCOPED_TRACE(shape.what);
        PIPELINE_OPS ops = Page_DefaultPipelineOps();
        ops.enhanceProc = &FailSecondPageEnhance;
        Page_SetPipelineOps(&ops);
        HostDC dc;
        ASSERT_TRUE(Open(dc, Devmode()));
        Pdev(dc)->EnableThreadJBIG = shape.threads;
        Pdev(dc)->ThreadJBIGMax = shape.depth;
        ASSERT_TRUE(dc.StartDoc(u"three")) << dc.Error();
        const DWORD jobId = dc.JobId();
        for (int k = 0; k < 3; ++k) ASSERT_TRUE(MarkedPage(dc, k)) << dc.Error();
        // The document does not end as printed, and the printer sees the job
        // cut short instead of a trailer counting a page it never got.
        EXPECT_FALSE(dc.EndDoc());
        Page_SetPipelineOps(nullptr);
        const zdec::Stream s = Decode(ReadStream(jobId));
        ASSERT_EQ(s.jobs.size(), 1u);
        EXPECT_FALSE(s.jobs[0].trailer.has_value());
        EXPECT_EQ(s.jobs[0].pages.size(), 2u);
    }
}

TEST_F(GdiHostDoc, TheStatusMonitorListKeepsOtherPrinters) {
    WCHAR file[MAX_PATH];
    ASSERT_TRUE(MISC_GetPathName(file, MAX_PATH, MISC_REQ_QUERYPRINTERS));
    ASSERT_TRUE(WritePrivateProfileStringW(kSecSetting, kKeyQueryPrinters, WSTR("Other|"), file));
    HostDC dc;
    ASSERT_TRUE(Open(dc, Devmode()));
    ASSERT_TRUE(dc.StartDoc(u"list"));
    ASSERT_TRUE(dc.EndDoc());
    WCHAR list[520] = {};
    GetPrivateProfileStringW(kSecSetting, kKeyQueryPrinters, WSTR(""), list, 520, file);
    EXPECT_EQ(std::u16string(list), u"Other|" + kPrinter + u"|");
}

TEST_F(GdiHostDoc, AnAbortedDocumentEndsWithoutTrailerAndCleansUp) {
    HostDC dc;
    ASSERT_TRUE(Open(dc, Devmode()));
    ASSERT_TRUE(dc.StartDoc(u"aborted"));
    PDEV* pdev = Pdev(dc);
    const std::u16string spool(pdev->SavePath);
    const DWORD jobId = dc.JobId();
    ASSERT_TRUE(MarkedPage(dc, 0)) << dc.Error();
    ASSERT_TRUE(MarkedPage(dc, 1)) << dc.Error();
    // Aborting deletes the spooler job and its file: keep it open to read
    // what the library wrote up to the end.
    std::ifstream in(zplat::JobStreamPath(jobId), std::ios::binary);
    ASSERT_TRUE(in.good());
    dc.AbortDoc();
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    zdec::Options o;
    const zdec::Stream s = zdec::DecodeStream(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), o);
    ASSERT_EQ(s.jobs.size(), 1u);
    EXPECT_TRUE(s.jobs[0].header.has_value());
    EXPECT_FALSE(s.jobs[0].trailer.has_value()) << "no trailer after an abort";
    for (const zdec::Unit& u : s.units) EXPECT_NE(u.kind, zdec::UnitKind::JobTrailer);
    EXPECT_LE(s.jobs[0].pages.size(), 2u);
    EXPECT_FALSE(FolderExists(spool.c_str()));
    EXPECT_FALSE(pdev->dwFlags & PDEV_JOB_STARTED);
    EXPECT_EQ(pdev->hJBIGThread, nullptr);
    // The context prints the next document normally.
    ASSERT_TRUE(dc.StartDoc(u"after"));
    const DWORD next = dc.JobId();
    ASSERT_TRUE(MarkedPage(dc, 2));
    ASSERT_TRUE(dc.EndDoc());
    const zdec::Stream t = Decode(ReadStream(next));
    EXPECT_TRUE(t.Ok()) << Problems(t);
    ASSERT_EQ(t.jobs.size(), 1u);
    EXPECT_EQ(t.jobs[0].pages.size(), 1u);
    EXPECT_TRUE(t.jobs[0].trailer.has_value());
}

TEST_F(GdiHostDoc, WithoutTheStatusMonitorProgramThePreheatIsSkipped) {
    // The machine root has no status monitor program: the job starts anyway.
    HostDC dc;
    ASSERT_TRUE(Open(dc, Devmode()));
    ASSERT_TRUE(dc.StartDoc(u"no monitor")) << dc.Error();
    EXPECT_EQ(Pdev(dc)->SMExePath[0], 0);
    ASSERT_TRUE(MarkedPage(dc, 0));
    ASSERT_TRUE(dc.EndDoc());
    const zdec::Stream s = Decode(ReadStream(dc.JobId()));
    EXPECT_TRUE(s.Ok()) << Problems(s);
    EXPECT_EQ(s.PageCount(), 1u);
}

TEST_F(GdiHostDoc, DuplexPaperChangeAfterAnOddPageAddsABlankBack) {
    for (int before : {3, 4}) {
        SCOPED_TRACE(std::to_string(before) + " pages before the paper change");
        HostDC dc;
        ASSERT_TRUE(Open(dc, Devmode([](ENVIRONMENT& e) {
                             e.pdm.DuplexEnable = 1;
                             e.pdm.FixedPaperSize = 0;
                             e.dm.dmDuplex = DMDUP_VERTICAL;
                             e.dm.dmPaperSize = DMPAPER_A4;
                         })));
        ASSERT_TRUE(dc.StartDoc(u"duplex"));
        const DWORD jobId = dc.JobId();
        if (!Pdev(dc)->DuplexEnable) GTEST_SKIP() << "duplex is not available on this printer's paper";
        for (int k = 0; k < before; ++k) ASSERT_TRUE(MarkedPage(dc, k % 3));
        ASSERT_TRUE(dc.ResetDC(Devmode([](ENVIRONMENT& e) {
            e.pdm.DuplexEnable = 1;
            e.pdm.FixedPaperSize = 0;
            e.dm.dmDuplex = DMDUP_VERTICAL;
            e.dm.dmPaperSize = DMPAPER_LETTER;
        }))) << dc.Error();
        ASSERT_TRUE(MarkedPage(dc, 0));
        ASSERT_TRUE(dc.EndDoc());
        const zdec::Stream s = Decode(ReadStream(jobId));
        EXPECT_TRUE(s.Ok()) << Problems(s);
        ASSERT_EQ(s.jobs.size(), 1u);
        const auto& pages = s.jobs[0].pages;
        // The A4 sides fill whole sheets (a blank back after an odd count),
        // and the Letter page gets its own sheet with a blank back at the
        // end of the job; the two sides of every sheet have one size.
        const size_t a4Sides = static_cast<size_t>(before + before % 2);
        ASSERT_EQ(pages.size(), a4Sides + 2);
        size_t inked = 0, letter = 0;
        for (size_t i = 0; i < pages.size(); ++i) {
            if (pages[i].countedBlackDots.value_or(0) > 0) ++inked;
            if (pages[i].header.height != pages[0].header.height) ++letter;
            if (i % 2) {
                EXPECT_EQ(pages[i].header.width, pages[i - 1].header.width) << "sheet " << i / 2 + 1;
                EXPECT_EQ(pages[i].header.height, pages[i - 1].header.height) << "sheet " << i / 2 + 1;
            }
        }
        EXPECT_EQ(inked, static_cast<size_t>(before + 1));
        // The page after the change is on the new paper, on the last sheet.
        EXPECT_EQ(letter, 2u);
        EXPECT_NE(pages.back().header.height, pages[0].header.height);
    }
}

TEST_F(GdiHostDoc, OnlyTheDocumentNamedJobBuildFlushesTheStoredJob) {
    struct Case {
        std::u16string name;
        BYTE flush;
    };
    for (const Case& c : {Case{u"Job Build", 1}, Case{u"C:\\x\\Job Build", 1}, Case{u"Job Builds", 0},
                          Case{u"job build", 0}}) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        HostDC dc;
        ASSERT_TRUE(Open(dc, Devmode([](ENVIRONMENT& e) {
            e.pdm.DuplexEnable = 1;
            e.dm.dmDuplex = DMDUP_VERTICAL;
        })));
        PDEV* pdev = Pdev(dc);
        pdev->JobBuildEnable = 1;
        pdev->FlushJobBuildData = 0;
        const SHORT duplexBefore = pdev->DuplexEnable;
        ASSERT_EQ(duplexBefore, 1) << "the case needs a duplex job";
        ASSERT_TRUE(dc.StartDoc(c.name));
        EXPECT_EQ(pdev->FlushJobBuildData, c.flush);
        // Any other document is stored for a later flush, single-sided.
        if (!c.flush) {
            EXPECT_EQ(pdev->DuplexEnable, 0);
            EXPECT_EQ(pdev->dm.pdm.DuplexEnable, 0);
        } else {
            EXPECT_EQ(pdev->DuplexEnable, duplexBefore);
        }
        dc.AbortDoc();
    }
}

}  // namespace
