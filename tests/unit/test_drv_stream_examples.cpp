// The printer data stream's worked examples, end to end inside the render
// library: the names in the job header as they come from the spooler's job
// record (document, user, machine, job name), the debug blank page from the
// device to the page block, and how a job ends when a page can't be written
// or the job is cancelled while pages are still in the pipeline (the
// pipeline's image and compression threads, started with CreateThread, are
// running then): pages leave strictly in order up to the failure, nothing
// after it, the totals count exactly what was written, and there is no
// trailer.
#include "common/paper.h"
#include "pdev.h"
#include "pipeline/slot.h"
#include "stream/stream.h"
#include "testroot.h"

#include "win32/kernel.h"
#include "win32/spooler.h"
#include "win32/strings.h"
#include "zplat/spooler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

DWORD Le32(const BYTE* p) { return DWORD{p[0]} | DWORD{p[1]} << 8 | DWORD{p[2]} << 16 | DWORD{p[3]} << 24; }
DWORD Le32(const std::string& s, size_t at) { return Le32(reinterpret_cast<const BYTE*>(s.data() + at)); }

DWORD Sum(const std::string& s) {
    DWORD sum = 0;
    for (char c : s) sum += static_cast<unsigned char>(c);
    return sum;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) lines.push_back(text.substr(at, end - at));
    return lines;
}

// A printer of this driver, on which each case opens its own spooler job.
class SpoolerPrinter : public ::testing::Test {
protected:
    void SetUp() override {
        std::u16string name = u"Zep7k1", drv = u"Zep7k1drv.dll", ui = u"Zep7k1ui.dll", data = u"Zep7k1.ini",
                       pname = u"Office", port = u"NUL";
        DRIVER_INFO_3W di{};
        di.cVersion = 3;
        di.pName = name.data();
        di.pDriverPath = drv.data();
        di.pConfigFile = ui.data();
        di.pDataFile = data.data();
        ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)));
        PRINTER_INFO_2W pi{};
        pi.pPrinterName = pname.data();
        pi.pPortName = port.data();
        pi.pDriverName = name.data();
        pi.Attributes = PRINTER_ATTRIBUTE_LOCAL;
        printer = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
        ASSERT_NE(printer, nullptr);
    }
    void TearDown() override {
        Prnt_SetWritePrinterHook(nullptr);
        if (printer) ClosePrinter(printer);
    }
    DWORD StartJob(const std::u16string& document) {
        std::u16string doc = document;
        DOC_INFO_1W info{doc.data(), nullptr, nullptr};
        return StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&info));
    }
    std::u16string JobUser(DWORD job) {
        DWORD needed = 0;
        GetJobW(printer, job, 1, nullptr, 0, &needed);
        std::vector<uint64_t> buf((needed + 7) / 8 + 1);
        if (!GetJobW(printer, job, 1, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed)) return u"?";
        const auto* info = reinterpret_cast<const JOB_INFO_1W*>(buf.data());
        return info->pUserName ? info->pUserName : u"";
    }

    zt::TempRoot root;
    zt::FakeClockScope clock;
    HANDLE printer = nullptr;
};

// ==================== names in the job header ====================

using HeaderNames = SpoolerPrinter;

TEST_F(HeaderNames, DocumentUserMachineAndJobNameFromTheSpoolersJob) {
    struct Case {
        const char* what;
        std::u16string document;  // as the application named the spooler job
        const char* machine;      // the computer the job comes from
        std::string comment;      // the document comment (and the trailer's)
    };
    const std::u16string n64(64, u'n'), n65(65, u'n');
    const Case cases[] = {
        {"the word processor's title", u"C:\\docs\\Microsoft Word - plan.docx", "OFFICE-PC", "plan.docx"},
        {"only the first ' - ' after the name counts", u"Microsoft Excel - Q3 - final.xlsx", "OFFICE-PC",
         "Q3 - final.xlsx"},
        {"' - ' before the name is kept", u"notes - Microsoft", "OFFICE-PC", "notes - Microsoft"},
        {"a path keeps its last part", u"\\\\server\\share\\report.txt", "BACK-OFFICE", "report.txt"},
        {"64 bytes stay whole", n64, "OFFICE-PC", std::string(64, 'n')},
        {"65 bytes become 63", n65, "OFFICE-PC", std::string(63, 'n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("ZEP7K1_COMPUTERNAME", c.machine, 1);
        const DWORD job = StartJob(c.document);
        ::unsetenv("ZEP7K1_COMPUTERNAME");
        ASSERT_NE(job, 0u);
        auto pdev = std::make_unique<PDEV>();
        pdev->hPrinter = printer;
        pdev->JobId = job;
        std::strcpy(pdev->JobStamp, "4242");
        StringCchCopyW(pdev->dm.dm.dmDeviceName, CCHDEVICENAME, u"Office");
        pdev->JBig_options = 8;
        pdev->resolution = 600;
        pdev->FirstPageOri = 1;
        pdev->NUP = 1;
        pdev->density = 4;
        ASSERT_EQ(Prnt_OpenJob(pdev.get()), 1);
        pdev->epPageCount = 1;
        ASSERT_EQ(Prnt_CloseJob(pdev.get()), 1);
        EXPECT_TRUE(EndDocPrinter(printer));
        const std::string stream = zt::ReadFile(zplat::JobStreamPath(job));

        const std::string user = PJL_AnsiText(JobUser(job), 512);
        ASSERT_FALSE(user.empty());
        const std::string userPart = user.substr(0, 14);
        const std::string jobName = userPart + ":" + c.comment.substr(0, 62 - userPart.size());
        ASSERT_LE(jobName.size(), 63u);
        // Lines 5 to 8 of the header: the fixed comment, the document, the
        // user and the machine of the spooler's job.
        const std::vector<std::string> lines = Lines(stream);
        ASSERT_GT(lines.size(), 10u);
        size_t first = 0;
        while (first < lines.size() && lines[first] != "@PJL COMMENT 1, 0, 0, 10") ++first;
        ASSERT_LT(first + 3, lines.size()) << stream;
        EXPECT_EQ(lines[first + 1], "@PJL COMMENT " + c.comment);
        EXPECT_EQ(lines[first + 2], "@PJL COMMENT " + user);
        EXPECT_EQ(lines[first + 3], std::string("@PJL COMMENT ") + c.machine);
        EXPECT_NE(stream.find("\r\n@PJL SET JOBNAME=\"" + jobName + "\"\r\n"), std::string::npos) << stream;
        // The trailer names the document as the header did.
        const size_t trailer = stream.rfind("\x1B" "E\x1B%-12345X@PJL\r\n");
        ASSERT_NE(trailer, std::string::npos);
        EXPECT_EQ(stream.substr(trailer), PJL_BuildJobTrailer(c.comment, 1, 1));
    }
}

// ==================== the debug blank page ====================

TEST(DebugBlankPage, FromTheDeviceToThePageBlockInEveryMode) {
    zt::FakeClockScope clock;
    constexpr DWORD kWidth = 96, kLines = 40, kBytes = kWidth / 8 * kLines;
    for (DWORD drvBlank : {0u, 1u}) {
        for (DWORD mode = 0; mode <= 4; ++mode) {
            SCOPED_TRACE(testing::Message() << "DrvBlank " << drvBlank << ", mode " << mode);
            // The device's switch reaches the page's slot.
            auto pdev = std::make_unique<PDEV>();
            pdev->DrvBlank = drvBlank;
            pdev->compressMode = mode;
            pdev->JBig_options = 8;
            pdev->NUP = 1;
            pdev->epPageCount = 1;
            pdev->epType = DEV_1BPP;
            pdev->curPaper.xPhy = pdev->curPaper.XPhys = kWidth;
            pdev->curPaper.yPhy = pdev->curPaper.YPhys = kLines;
            PAGESLOT slot{};
            Page_GetPageSetting(pdev.get(), &slot);
            EXPECT_EQ(slot.DrvBlank, drvBlank);
            EXPECT_EQ(slot.compressMode, mode);
            // A printer-ready page (1 = black) with a black bar.
            slot.fmWidth = kWidth;
            slot.fmHeight = kLines;
            slot.fmWidthBytes = kWidth / 8;
            slot.fmBits = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, kBytes));
            ASSERT_NE(slot.fmBits, nullptr);
            std::memset(slot.fmBits, 0, kBytes);
            std::memset(slot.fmBits + 10 * slot.fmWidthBytes, 0xFF, 5 * slot.fmWidthBytes);
            slot.size = kBytes;
            slot.planes = 1;
            FLOAT seconds = 0;
            ASSERT_EQ(Page_SlotWriteOneBandData(&slot, 0, &seconds), 1);
            ASSERT_NE(slot.fmBits, nullptr);
            ASSERT_GE(slot.size, PJL_PAGE_HEADER_BYTES + 2);
            const BYTE* h = slot.fmBits;
            const DWORD payload = Le32(h + 18);
            EXPECT_EQ(slot.size, PJL_PAGE_HEADER_BYTES + payload);
            EXPECT_EQ(h[33], mode);
            EXPECT_EQ(Le32(h + 22), 5u * kWidth) << "the black dots are counted all the same";
            const BYTE* p = h + PJL_PAGE_HEADER_BYTES;
            if (drvBlank) {
                EXPECT_EQ(payload, 2u);
                EXPECT_EQ(p[0], 0xFF);
                EXPECT_EQ(p[1], 0x02);
            } else if (mode == 0) {
                EXPECT_EQ(payload, kBytes);
            } else {
                EXPECT_GT(payload, 6u);
                const DWORD checksum = mode >= 3 ? 4 : 0;
                EXPECT_EQ(p[payload - checksum - 2], 0xFF) << "the stripe ends with SDNORM";
                EXPECT_EQ(p[payload - checksum - 1], 0x02);
            }
            Page_FreeSlotImage(&slot);
        }
    }
}

// ==================== a job that ends early ====================

// The spooler takes `fullWrites` page writes, then `partialBytes` of the
// next one and nothing more.
struct FailingSpooler {
    int fullWrites = 0;
    DWORD partialBytes = 0;
    int calls = 0;
};
FailingSpooler* g_failing = nullptr;

BOOL FailingWritePrinter(HANDLE h, LPVOID data, DWORD size, LPDWORD written) {
    FailingSpooler& f = *g_failing;
    const int call = f.calls++;
    if (call < f.fullWrites) return WritePrinter(h, data, size, written);
    if (call == f.fullWrites && f.partialBytes) return WritePrinter(h, data, std::min(size, f.partialBytes), written);
    *written = 0;
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
}

// Offsets of the page blocks of a stream, found as the language monitor
// finds them; *end is where the last block ends.
std::vector<size_t> BlockOffsets(const std::string& s, size_t* end) {
    std::vector<size_t> at;
    const std::string enter = "@PJL ENTER LANGUAGE=ZODID\r\n";
    size_t pos = s.find(enter);
    if (pos == std::string::npos) return at;
    pos += enter.size();
    while (pos + PJL_PAGE_HEADER_BYTES <= s.size() && s.compare(pos, 6, std::string("\x1B" "EGDI\0", 6)) == 0) {
        at.push_back(pos);
        pos += PJL_PAGE_HEADER_BYTES + Le32(s, pos + 18);
    }
    *end = pos;
    return at;
}

class EarlyEnd : public SpoolerPrinter {
protected:
    struct Result {
        std::string stream;
        DWORD jobSize = 0, jobChecksum = 0, sent = 0;
        int closed = -1;
        DWORD status = 0;
    };
    enum class Stop { None, FailedWrite, Cancel };

    // Four A4 pages through the built-in pipeline (page i has i black bands)
    // into a new spooler job. `stop` breaks the job after `afterPages` pages:
    // the spooler stops taking bytes (after 10 bytes of the next page), or
    // the job is cancelled in the spooler.
    Result Print(bool threads, DWORD slots, Stop stop, int afterPages) {
        Result r;
        // Each job starts at the same time of day, so that the job headers
        // are the same.
        zt::FakeClockScope jobClock;
        const DWORD job = StartJob(u"report");
        EXPECT_NE(job, 0u);
        auto pdev = std::make_unique<PDEV>();
        PDEV* p = pdev.get();
        p->hPrinter = printer;
        p->JobId = job;
        std::strcpy(p->JobStamp, "777");
        p->resolution = 600;
        p->FirstPageOri = 1;
        p->density = 4;
        p->EnableThreadJBIG = threads ? 1 : 0;
        p->ThreadJBIGMax = slots;
        p->threadSlotCount = slots;
        p->ImageNumOfPage = 1;
        p->epType = DEV_1BPP | DEV_ORIENT_PORTRAIT;
        p->NUP = 1;
        p->nupIndex = -1;
        p->orientation = DMORIENT_PORTRAIT;
        p->compressMode = 3;
        p->JBig_options = 8;
        EXPECT_EQ(Lres_CalPaperFormat(DMPAPER_A4, 0, 0, DMORIENT_PORTRAIT, 600, 1000, 1, 43, &p->curPaper), 1);
        p->WorkPaperSize = DMPAPER_A4;
        p->PageMargin = 43;
        p->feeding = 1;
        const size_t lineBytes = static_cast<size_t>(p->curPaper.xPhy / 8);
        std::vector<BYTE> a4(lineBytes * p->curPaper.yPhy);
        p->pPageMem = a4.data();
        p->pageMemSize = a4.size();

        EXPECT_EQ(Prnt_OpenJob(p), 1);
        FailingSpooler failing;
        failing.fullWrites = afterPages;
        failing.partialBytes = 10;
        g_failing = &failing;
        if (stop == Stop::FailedWrite) Prnt_SetWritePrinterHook(&FailingWritePrinter);
        Page_CreateProcThread(p);
        for (int i = 1; i <= 4; ++i) {
            if (stop == Stop::Cancel && i == afterPages + 1) {
                // Everything drawn so far has left; then the user deletes
                // the job in the spooler.
                Page_TerminateThread(p);
                EXPECT_EQ(p->m_JobData.PageCount, static_cast<DWORD>(afterPages));
                EXPECT_TRUE(SetJobW(printer, job, 0, nullptr, JOB_CONTROL_CANCEL));
            }
            std::fill(a4.begin(), a4.end(), BYTE{0xFF});
            for (int k = 0; k < i; ++k) std::memset(a4.data() + lineBytes * (800 * k + 100), 0, lineBytes * 8);
            ++p->epPageCount;
            if (!Pdev_ExitAllThread(p)) {
                const int sent = Page_SendOnePage(p);
                if (stop == Stop::None) {
                    EXPECT_EQ(sent, 1);
                }
            }
            Page_CreateProcThread(p);
            Page_SlotWaitAndOutput(p);
        }
        // The document end: drain, stop the threads, close the job.
        Page_CreateProcThread(p);
        Page_TerminateThread(p);
        Pdev_SetExitAllThread(p, 1);
        Page_TerminateThread(p);
        r.closed = Prnt_CloseJob(p);
        Prnt_SetWritePrinterHook(nullptr);
        g_failing = nullptr;
        EXPECT_EQ(p->hJBIGThread, nullptr);
        for (int i = 0; i < PDEV_MAX_SLOTS; ++i) {
            EXPECT_EQ(Slot_Thread(Pdev_Slot(p, i)), nullptr) << "slot " << i;
            Page_FreeSlotImage(Pdev_Slot(p, i));
        }
        r.jobSize = p->JobSize;
        r.jobChecksum = p->JobChecksum;
        r.sent = p->m_JobData.PageCount;
        DWORD needed = 0;
        GetJobW(printer, job, 1, nullptr, 0, &needed);
        std::vector<uint64_t> buf((needed + 7) / 8 + 1);
        if (GetJobW(printer, job, 1, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed))
            r.status = reinterpret_cast<const JOB_INFO_1W*>(buf.data())->Status;
        r.stream = zt::ReadFile(zplat::JobStreamPath(job));
        EndDocPrinter(printer);  // refused for a cancelled job; the next case starts a new one either way
        return r;
    }
};

TEST_F(EarlyEnd, PagesUpToTheBreakThenNothingAndNoTrailer) {
    // The whole job, to cut the expected streams from.
    const Result whole = Print(true, 30, Stop::None, 0);
    ASSERT_EQ(whole.closed, 1);
    size_t pagesEnd = 0;
    const std::vector<size_t> blocks = BlockOffsets(whole.stream, &pagesEnd);
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(whole.stream.substr(pagesEnd), PJL_BuildJobTrailer("report", 4, 1));
    EXPECT_EQ(whole.jobSize, whole.stream.size());
    EXPECT_EQ(whole.jobChecksum, Sum(whole.stream));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Le32(whole.stream, blocks[i] + 22), (i + 1) * 8u * 4768u) << "page " << i + 1 << " in its place";

    struct Case {
        const char* what;
        bool threads;
        DWORD slots;
        Stop stop;
        int afterPages;  // pages that get through whole
    };
    const Case cases[] = {
        {"write fails at page 2, pages in flight", true, 30, Stop::FailedWrite, 1},
        {"write fails at page 3, one slot", true, 1, Stop::FailedWrite, 2},
        {"write fails at page 1, no threads", false, 1, Stop::FailedWrite, 0},
        {"cancelled after page 2", true, 30, Stop::Cancel, 2},
        {"cancelled after page 3, no threads", false, 1, Stop::Cancel, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = Print(c.threads, c.slots, c.stop, c.afterPages);
        // The stream is the whole job's up to the break: the header, the
        // pages before it in order, and for a failed write the 10 bytes the
        // spooler took of the next page.
        const size_t cut = blocks[c.afterPages] + (c.stop == Stop::FailedWrite ? 10 : 0);
        EXPECT_EQ(r.stream.size(), cut);
        EXPECT_TRUE(r.stream == whole.stream.substr(0, cut)) << "not the whole job's first " << cut << " bytes";
        EXPECT_EQ(r.stream.find("@PJL EOJ\r\n", blocks[0]), std::string::npos) << "no trailer";
        EXPECT_EQ(r.stream.find("TOTAL,"), std::string::npos);
        EXPECT_EQ(r.closed, 0) << "the job close reports the cancelled job";
        EXPECT_TRUE(r.status & JOB_STATUS_DELETING) << "the spooler job is cancelled";
        // The totals are what the spooler has.
        EXPECT_EQ(r.jobSize, r.stream.size());
        EXPECT_EQ(r.jobChecksum, Sum(r.stream));
        // With threads the page that couldn't be written keeps its slot and
        // isn't counted; without them every page takes its turn in the
        // counts whether it was written or not.
        if (c.threads) {
            EXPECT_EQ(r.sent, static_cast<DWORD>(c.afterPages)) << "pages counted as sent";
        }
    }
}

}  // namespace
