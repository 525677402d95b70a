// The spooler's history of finished jobs: what each way out of the queue
// leaves there, and how long it stays.
#include "testroot.h"

#include "win32/kernel.h"
#include "win32/spooler.h"
#include "win32/strings.h"
#include "zplat/root.h"
#include "zplat/spooler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Jobs are written to a queue that does not despool, taken out of it in different ways, and then
// looked up in zplat::FinishedJobs(). Job() writes a document and returns its id, SetJobW or
// DeletePrinter ends it, and Find() picks its entry from the list by that id. The second test
// moves a fake clock and the stored job counter to see entries expire and make room. W supplies
// the writable strings the spooler's records need; its pointer is good only while the W lives.
struct W {
    explicit W(const char16_t* s) : str(s) {}
    LPWSTR p() { return str.data(); }
    std::u16string str;
};

// Registers the driver by its file names alone. Called from SetUp(), where a fatal failure keeps
// gtest from running the test body.
void InstallDriver() {
    W name(u"Zep7k1"), drv(u"Zep7k1drv.dll"), ui(u"Zep7k1ui.dll"), data(u"Zep7k1.ini");
    DRIVER_INFO_3W di{};
    di.cVersion = 3;
    di.pName = name.p();
    di.pDriverPath = drv.p();
    di.pConfigFile = ui.p();
    di.pDataFile = data.p();
    ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)));
}

HANDLE AddPrinter(const char16_t* name) {
    W n(name), p(u"NUL"), d(u"Zep7k1");
    PRINTER_INFO_2W pi{};
    pi.pPrinterName = n.p();
    pi.pPortName = p.p();
    pi.pDriverName = d.p();
    pi.Attributes = PRINTER_ATTRIBUTE_QUEUED;  // no despooling while the test writes
    return AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
}

// A finished document of `pages` pages and a few bytes; its job id.
DWORD Job(HANDLE h, const char16_t* doc, int pages) {
    W d(doc);
    DOC_INFO_1W di{d.p(), nullptr, nullptr};
    const DWORD id = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&di));
    // Each page is the four letters without their terminator, so a job's size is four times its
    // pages: 3 pages make 12 bytes.
    for (int i = 0; i < pages; ++i) {
        StartPagePrinter(h);
        char bytes[] = "page";
        DWORD written = 0;
        WritePrinter(h, bytes, 4, &written);
        EndPagePrinter(h);
    }
    EndDocPrinter(h);
    return id;
}

// The result points into the vector passed in, so that vector must outlive it; a temporary would
// leave it dangling. Null means the id is not in the list.
const zplat::FinishedJob* Find(const std::vector<zplat::FinishedJob>& all, DWORD id) {
    for (const auto& j : all)
        if (j.jobId == id) return &j;
    return nullptr;
}

class SpoolerHistory : public ::testing::Test {
protected:
    void SetUp() override { InstallDriver(); }
    zt::TempRoot root;
    // Gives the entries their end time and decides their age, so days pass only when a test calls
    // Advance().
    zt::FakeClockScope clock;
};

TEST_F(SpoolerHistory, EveryWayOutOfTheQueueIsKeptWithItsOutcome) {
    HANDLE h = AddPrinter(u"Office");
    ASSERT_NE(h, nullptr);
    HANDLE other = AddPrinter(u"Lab");
    ASSERT_NE(other, nullptr);

    const DWORD printed = Job(h, u"printed.pdf", 3);
    // This is what makes the job count as printed. The delete that follows only takes it out of
    // the queue, and without this step it would not end as Printed with all 3 pages.
    ASSERT_TRUE(SetJobW(h, printed, 0, nullptr, JOB_CONTROL_LAST_PAGE_EJECTED));
    ASSERT_TRUE(SetJobW(h, printed, 0, nullptr, JOB_CONTROL_DELETE));

    const DWORD cancelled = Job(h, u"cancelled.txt", 2);
    ASSERT_TRUE(SetJobW(h, cancelled, 0, nullptr, JOB_CONTROL_CANCEL));

    // A job that failed at its port and is then removed stays a failed one.
    const DWORD failed = Job(h, u"failed.zds", 1);
    {
        std::vector<BYTE> buf(4096);
        DWORD needed = 0;
        // Level 1 is read first and set back whole, so the fields other than the status keep their
        // values.
        ASSERT_TRUE(GetJobW(h, failed, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed));
        auto* ji = reinterpret_cast<JOB_INFO_1W*>(buf.data());
        W why(u"the printer refused the connection");
        ji->Status = JOB_STATUS_ERROR;
        // The record borrows this text, so `why` has to live until SetJobW returns.
        ji->pStatus = why.p();
        ASSERT_TRUE(SetJobW(h, failed, 1, buf.data(), 0));
    }
    ASSERT_TRUE(SetJobW(h, failed, 0, nullptr, JOB_CONTROL_DELETE));

    // The jobs of a removed printer go with it, and keep its name.
    const DWORD orphan = Job(other, u"lab.pdf", 4);
    // The job is still queued here; removing the printer ends it as Cancelled, with a reason
    // supplied by the spooler.
    ASSERT_TRUE(DeletePrinter(other));
    ClosePrinter(other);

    const DWORD waiting = Job(h, u"still queued", 1);

    const auto all = zplat::FinishedJobs();
    ASSERT_EQ(all.size(), 4u) << "a job still in the queue is not finished";
    EXPECT_EQ(Find(all, waiting), nullptr);
    struct Want {
        DWORD id;
        const char16_t* printer;
        const char16_t* document;
        zplat::JobEnd end;
        const char16_t* why;
        DWORD pages, pagesPrinted, size;
    };
    // Only the ejected job has printed pages; the others keep their page count with 0 printed.
    const Want wants[] = {
        {printed, u"Office", u"printed.pdf", zplat::JobEnd::Printed, u"", 3, 3, 12},
        {cancelled, u"Office", u"cancelled.txt", zplat::JobEnd::Cancelled, u"", 2, 0, 8},
        {failed, u"Office", u"failed.zds", zplat::JobEnd::Failed, u"the printer refused the connection", 1, 0, 4},
        {orphan, u"Lab", u"lab.pdf", zplat::JobEnd::Cancelled, u"the printer was removed", 4, 0, 16},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(Utf16ToUtf8(w.document));
        const zplat::FinishedJob* j = Find(all, w.id);
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(j->printer, w.printer);
        EXPECT_EQ(j->document, w.document);
        EXPECT_EQ(j->end, w.end);
        EXPECT_EQ(j->why, w.why);
        EXPECT_EQ(j->pages, w.pages);
        EXPECT_EQ(j->pagesPrinted, w.pagesPrinted);
        EXPECT_EQ(j->size, w.size);
        EXPECT_EQ(j->ended.wYear, 2026) << "the platform clock's time";
    }
    // Oldest first, and one printer's alone by its name (in any case).
    EXPECT_EQ(all.front().jobId, printed);
    const auto lab = zplat::FinishedJobs(u"LAB");
    ASSERT_EQ(lab.size(), 1u);
    EXPECT_EQ(lab[0].jobId, orphan);
    ClosePrinter(h);
}

TEST_F(SpoolerHistory, FinishedJobsGoAfterTheirDaysAndTheLastThousandStay) {
    HANDLE h = AddPrinter(u"Office");
    ASSERT_NE(h, nullptr);
    const DWORD old = Job(h, u"old", 1);
    ASSERT_TRUE(SetJobW(h, old, 0, nullptr, JOB_CONTROL_DELETE));
    // The clock counts milliseconds, and the product is taken in 64 bits because 25 days
    // (2,160,000,000 ms) already exceed a 32-bit int.
    clock.clock.Advance(uint64_t{zplat::kFinishedJobDays - 1} * 86400 * 1000);
    const DWORD recent = Job(h, u"recent", 1);
    ASSERT_TRUE(SetJobW(h, recent, 0, nullptr, JOB_CONTROL_DELETE));
    EXPECT_EQ(zplat::FinishedJobs().size(), 2u) << "both within their days";
    // The first job is now one day past the limit, the second only two days old.
    clock.clock.Advance(2ull * 86400 * 1000);
    auto all = zplat::FinishedJobs();
    ASSERT_EQ(all.size(), 1u) << "the first is past its days";
    EXPECT_EQ(all[0].jobId, recent);
    // Asked again, it stays gone: it was removed, not only left out.
    EXPECT_EQ(zplat::FinishedJobs().size(), 1u);

    // Job identifiers a thousand apart: the older entry makes room.
    {
        // The spooler takes its next job id from this file. The block closes the stream, so the
        // number is on disk before Job() asks for it.
        std::ofstream counter(zplat::RootDir() + "/C/Windows/System32/spool/config/jobs.next", std::ios::trunc);
        counter << recent + zplat::kFinishedJobsKept;
    }
    const DWORD later = Job(h, u"later", 1);
    // Confirms that the counter was used; otherwise the check below would say nothing about the
    // distance.
    ASSERT_EQ(later, recent + zplat::kFinishedJobsKept);
    ASSERT_TRUE(SetJobW(h, later, 0, nullptr, JOB_CONTROL_DELETE));
    all = zplat::FinishedJobs();
    // Only two entries ever compete here, so the older one goes because of the distance between
    // the ids, not because a thousand entries were stored. With 1000 kept, job 2 makes way for job
    // 1002.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].jobId, later);
    ClosePrinter(h);
}

}  // namespace
