// The job stream cutter and writer: whole streams and the same streams in
// pieces of many sizes give the same units at the printer; payloads that
// hold the texts the cutter looks for; the pre-heat job and other jobs
// without our header; garbage; a cancelled job; pages the buffer can never
// hold; a full buffer; the closing SPOOLERJOB line; failing and stalling
// ports.
#include "lm_fakes.h"

#include "win32/kernel.h"
#include "zplat/hooks.h"

#include <map>
#include <memory>
#include <mutex>

using namespace lmt;

namespace {

struct JobRun {
    explicit JobRun(int portType = LM_PORT_NUL, DWORD bufSize = LM_JOBBUF_SIZE) {
        g_fake = &fake;
        fake.lm = &port;
        MaybeTrace();
        LM_Initialize();
        port.signature = LM_PORT_SIGNATURE;
        StringCchCopyW(port.szPortName, MAX_PATH, portType == LM_PORT_USB ? WSTR("USB001") : WSTR("NUL"));
        port.mon = FakeTable();
        port.hPort = &fake;
        port.PortType = portType;
        LM_ResetJobState(&port);
        EXPECT_TRUE(LM_AllocJobBuffer(&port, bufSize));
        port.flags |= LM_PORT_JOB;
        EXPECT_TRUE(LM_TryAcquireBusy(&port));
    }
    ~JobRun() {
        LM_ReleaseBusy(&port);
        LM_FreeJobBuffer(&port);
        g_fake = nullptr;
    }
    LM_JOBDATA& job() { return port.job; }
    // Offers the stream in pieces of chunk bytes, again where fewer were
    // taken, as the spooler does. Returns FALSE at the first failed write.
    BOOL Feed(const Bytes& s, size_t chunk) {
        size_t at = 0;
        int idle = 0;
        while (at < s.size()) {
            const DWORD n = static_cast<DWORD>(std::min(chunk, s.size() - at));
            DWORD w = 0;
            if (!PL_WritePort(&port, reinterpret_cast<LPBYTE>(const_cast<char*>(s.data() + at)), n, &w)) return FALSE;
            at += w;
            idle = w ? 0 : idle + 1;
            if (idle > 1000) {
                ADD_FAILURE() << "the monitor takes nothing";
                return FALSE;
            }
        }
        return TRUE;
    }
    void End() { PL_EndDocPort(&port); }
    // The monitor follows this spooler job (cancel, queue length).
    void Follow(const SpoolJob& job) {
        StringCchCopyW(port.job.szPrinterName, MAX_PATH, job.name.c_str());
        port.job.JobId = job.jobId;
    }

    zt::TempRoot root;
    zt::FakeClockScope clock;
    FakePort fake;
    LM_PORT port{};
};

struct Job {
    Bytes header, trailer;
    std::vector<Bytes> pages;
    Bytes Stream() const {
        Bytes s = header;
        for (const auto& p : pages) s += p;
        return s + trailer;
    }
};

Job ThreePages() {
    Job j;
    j.header = JobHeader();
    j.pages = {PageBlock(TrickyPayload(3000, 1), 2, 1), PageBlock(TrickyPayload(9000, 2), 15, 2),
               PageBlock(Bytes("\xFF\x02", 2), 143, 0)};
    j.trailer = JobTrailer();
    return j;
}

const Bytes kCancelSeq = "\x1B" "E" + kUel + "@PJL CANCEL\r\n@PJL EOJ\r\n" + kUel;

}  // namespace

TEST(Cutter, WholeAndInPiecesGiveTheSameUnits) {
    const Job job = ThreePages();
    const Bytes stream = job.Stream();
    std::vector<Bytes> expected = {job.header};
    for (const auto& p : job.pages) expected.push_back(p);
    expected.push_back(job.trailer);
    for (size_t chunk : {stream.size(), size_t{1}, size_t{2}, size_t{7}, size_t{33}, size_t{34}, size_t{35},
                         size_t{4095}, size_t{4097}}) {
        JobRun run;
        ASSERT_TRUE(run.Feed(stream, chunk)) << chunk;
        EXPECT_EQ(run.fake.Units(), expected) << "pieces of " << chunk;
        EXPECT_EQ(run.job().PageCount, 3);
        EXPECT_EQ(run.job().State, DONE_JOB_CMD);
        EXPECT_EQ(run.job().JobDone, 1);
        EXPECT_EQ(run.job().cpbIndex, 0u);
        // The first page's tray, the last page's paper.
        EXPECT_EQ(run.job().CurTray, 1);
        EXPECT_EQ(run.job().PaperId, 143);
        EXPECT_EQ(S(run.job().JobName), "Report 1");
        // No packet over 4096 bytes, and none holds bytes of two units.
        for (const auto& w : run.fake.writes) EXPECT_LE(w.bytes.size(), 4096u);
        run.End();
        EXPECT_EQ(run.fake.All(), stream) << "no cancel sequence after a whole job";
    }
}

// A short job fed in pieces of every size from 1 byte to the whole stream:
// every cut of every unit at every position gives the same units.
TEST(Cutter, EveryPieceSizeGivesTheSameUnits) {
    Job job;
    job.header = JobHeader();
    job.pages = {PageBlock(TrickyPayload(120, 3), 2, 1), PageBlock(Bytes("\xFF\x02", 2), 15, 0),
                 PageBlock(TrickyPayload(60, 4), 143, 2)};
    job.trailer = JobTrailer();
    const Bytes stream = job.Stream();
    std::vector<Bytes> expected = {job.header};
    for (const auto& p : job.pages) expected.push_back(p);
    expected.push_back(job.trailer);
    for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        JobRun run;
        ASSERT_TRUE(run.Feed(stream, chunk)) << chunk;
        ASSERT_EQ(run.fake.Units(), expected) << "pieces of " << chunk;
        ASSERT_EQ(run.job().JobDone, 1) << chunk;
        ASSERT_EQ(run.job().cpbIndex, 0u) << chunk;
        ASSERT_EQ(run.job().PageCount, 3) << chunk;
        ASSERT_EQ(run.job().CurTray, 1) << chunk;
        ASSERT_EQ(run.job().PaperId, 143) << chunk;
    }
}

TEST(Cutter, NothingGoesOutBeforeTheHeaderIsWhole) {
    JobRun run;
    const Bytes h = JobHeader();
    ASSERT_TRUE(run.Feed(h.substr(0, h.size() - 5), h.size()));
    EXPECT_TRUE(run.fake.writes.empty());
    ASSERT_TRUE(run.Feed(h.substr(h.size() - 5), 5));
    ASSERT_EQ(run.fake.Units().size(), 1u);
    EXPECT_EQ(run.fake.Units()[0], h);
}

TEST(Cutter, APageGoesOutOnlyWhenComplete) {
    JobRun run;
    const Bytes page = PageBlock(TrickyPayload(5000, 3));
    ASSERT_TRUE(run.Feed(JobHeader(), 4096));
    ASSERT_TRUE(run.Feed(page.substr(0, 20), 20));    // not even the length yet
    ASSERT_TRUE(run.Feed(page.substr(20, 2000), 2000));  // header, part of the payload
    EXPECT_EQ(run.fake.Units().size(), 1u);
    ASSERT_TRUE(run.Feed(page.substr(2020), 4096));
    ASSERT_EQ(run.fake.Units().size(), 2u);
    EXPECT_EQ(run.fake.Units()[1], page);
    EXPECT_EQ(run.job().State, RASTER_IMAGE_DATA_CMD);
}

// The fake clock, with every sleep counted by its length.
class SleepCountingClock : public zplat::FakeClock {
public:
    void SleepMs(DWORD ms) override {
        {
            std::lock_guard<std::mutex> g(m_);
            ++count_[ms];
        }
        FakeClock::SleepMs(ms);
    }
    int Count(DWORD ms) {
        std::lock_guard<std::mutex> g(m_);
        return count_[ms];
    }

private:
    std::mutex m_;
    std::map<DWORD, int> count_;
};

// A write that brings bytes but completes no unit yet returns at once for
// the next bytes; only a call that adds nothing waits (50 ms), so that its
// caller does not spin. The units stay whole either way.
TEST(Cutter, OnlyACallThatAddsNothingWaitsForMoreBytes) {
    const Job j = ThreePages();
    const Bytes stream = j.Stream();
    for (size_t chunk : {size_t{1}, size_t{33}, size_t{700}, size_t{4096}}) {
        SCOPED_TRACE(chunk);
        JobRun run;
        SleepCountingClock counting;
        zplat::SetClock(&counting);
        // Every piece but the last leaves a unit incomplete at some point.
        ASSERT_TRUE(run.Feed(stream, chunk));
        EXPECT_EQ(counting.Count(50), 0) << "a call that took bytes waited";
        EXPECT_EQ(run.fake.All(), stream);
        zplat::SetClock(&run.clock.clock);
    }
    {
        // Half a page in the buffer, then calls that offer nothing: each waits.
        JobRun run;
        SleepCountingClock counting;
        zplat::SetClock(&counting);
        const Bytes page = j.pages[1];
        ASSERT_TRUE(run.Feed(j.header + page.substr(0, page.size() / 2), 4096));
        EXPECT_EQ(counting.Count(50), 0);
        DWORD w = 7;
        BYTE none = 0;
        for (int i = 1; i <= 3; ++i) {
            ASSERT_TRUE(PL_WritePort(&run.port, &none, 0, &w));
            EXPECT_EQ(w, 0u);
            EXPECT_EQ(counting.Count(50), i);
        }
        ASSERT_TRUE(run.Feed(page.substr(page.size() / 2), 4096));
        EXPECT_EQ(counting.Count(50), 3);
        ASSERT_EQ(run.fake.Units().size(), 2u);
        EXPECT_EQ(run.fake.Units()[1], page);
        zplat::SetClock(&run.clock.clock);
    }
}

TEST(Cutter, JobNameQuotedOrToTheLineEnd) {
    struct Case {
        Bytes value, name;
    } cases[] = {{"\"Report 1\"", "Report 1"}, {"Plain name", "Plain name"}, {"\"\"", ""}};
    for (const auto& c : cases) {
        JobRun run;
        ASSERT_TRUE(run.Feed(JobHeader(c.value, "@PJL SET DUPLEX=ON\r\n@PJL SET AUTOSELECT=ON\r\n"), 100));
        EXPECT_EQ(S(run.job().JobName), c.name);
        EXPECT_EQ(run.job().IsDuplexJob, 1);
        EXPECT_EQ(run.job().AutoSelect, 1);
        EXPECT_EQ(run.job().SecureJob, 0);
    }
    JobRun run;
    Bytes quoted(402, 'x');  // a quoted name of 400 characters
    quoted.front() = quoted.back() = '"';
    ASSERT_TRUE(run.Feed(JobHeader(quoted), 100));
    EXPECT_EQ(S(run.job().JobName), Bytes(259, 'x'));
}

// The render library writes the job name in UTF-8: it is read back as
// UTF-8, a name cut inside a character loses only that character, and bytes
// that are no UTF-8 are taken in the ANSI code page.
TEST(Cutter, JobNameIsReadAsUtf8) {
    Bytes cut(257, 'x');
    cut += "\xC3\xA9\xC3\xA9";  // 261 bytes: the limit falls inside the second character
    struct Case {
        const char* what;
        Bytes value;
        std::u16string name;
    } cases[] = {
        {"accents", "\"anna:Caf\xC3\xA9 \xC3\x9C" "bersicht\"", u"anna:Caf\u00E9 \u00DCbersicht"},
        {"beyond the BMP", "\"anna:\xF0\x9F\x96\xA8 Druck\"", u"anna:\U0001F5A8 Druck"},
        {"cut inside a character", "\"" + cut + "\"", std::u16string(257, u'x') + u"\u00E9"},
        {"not UTF-8", "\"anna:Caf\xE9\"", u"anna:Caf\u00E9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobRun run;
        ASSERT_TRUE(run.Feed(JobHeader(c.value), 100));
        EXPECT_EQ(std::u16string(run.job().JobName), c.name);
    }
}

TEST(Cutter, BytesBeforeAPageHeaderGoOutOnTheirOwn) {
    const Bytes stray = "\r\n@PJL COMMENT late\r\n";
    const Bytes page = PageBlock(TrickyPayload(700, 4));
    const Bytes stream = JobHeader() + stray + page + JobTrailer();
    for (size_t chunk : {stream.size(), size_t{1}}) {
        JobRun run;
        ASSERT_TRUE(run.Feed(stream, chunk));
        const std::vector<Bytes> expected = {JobHeader(), stray, page, JobTrailer()};
        EXPECT_EQ(run.fake.Units(), expected) << chunk;
    }
}

TEST(Cutter, PreheatJobGoesThroughAsItIs) {
    const Bytes job = PreheatJob();
    ASSERT_EQ(job.size(), 666u);
    for (size_t chunk : {job.size(), size_t{1}, size_t{77}}) {
        JobRun run;
        ASSERT_TRUE(run.Feed(job, chunk));
        EXPECT_TRUE(run.fake.writes.empty()) << "nothing is cut from a job without our header";
        run.End();
        EXPECT_EQ(run.fake.All(), job) << "all of it, unchanged, and no cancel sequence";
    }
}

TEST(Cutter, GarbageNeverReadsPastTheBuffer) {
    uint32_t x = 12345;
    for (int round = 0; round < 20; ++round) {
        Bytes g;
        for (int i = 0; i < 3000; ++i) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            g += static_cast<char>(x % 5 == 0 ? "GDI@\x1B"[(x >> 8) % 5] : x & 0xFF);
        }
        // Garbage behind a header: no unit; the job ends cut short.
        JobRun run(LM_PORT_NUL, 8192);
        run.Feed(JobHeader() + g.substr(0, 2000), 1 + round * 97);
        run.End();
        const Bytes all = run.fake.All();
        ASSERT_GE(all.size(), kCancelSeq.size());
        EXPECT_EQ(all.substr(all.size() - kCancelSeq.size()), kCancelSeq);
    }
}

TEST(Cutter, CancelledJobStopsAndEndsWithTheCancelSequence) {
    const Job j = ThreePages();
    JobRun run;
    SpoolJob job;
    run.Follow(job);
    // Cancelled from elsewhere while the second page goes out.
    int writes = 0;
    run.fake.onWrite = [&] {
        if (++writes == 3) job.Cancel();
    };
    ASSERT_TRUE(run.Feed(j.Stream(), 1000));
    EXPECT_EQ(run.job().JobStopped, 1);
    EXPECT_EQ(run.job().JobDone, 0);
    const size_t before = run.fake.All().size();
    EXPECT_LT(before, j.Stream().size());
    run.End();
    const Bytes all = run.fake.All();
    EXPECT_EQ(all.substr(before), kCancelSeq);
    EXPECT_EQ(S(Ini(kSecJobInfo, kKeyJobCancel)), "0");
}

TEST(Cutter, ClosingLineCountsTheOtherJobs) {
    JobRun run;
    SpoolJob job;
    run.Follow(job);
    // Two more jobs in the queue behind this one.
    W doc(u"more"), type(u"RAW"), name(job.name);
    DOC_INFO_1W info{doc.p(), nullptr, type.p()};
    HANDLE more[2] = {};
    for (HANDLE& h : more) {
        ASSERT_TRUE(OpenPrinterW(name.p(), &h, nullptr));
        ASSERT_NE(StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&info)), 0u);
    }
    ASSERT_TRUE(run.Feed(ThreePages().Stream(), 4096));
    const Bytes all = run.fake.All();
    const Bytes closing = kUel + "@PJL SET SPOOLERJOB = 002\r\n" + kUel;
    ASSERT_GE(all.size(), closing.size());
    EXPECT_EQ(all.substr(all.size() - closing.size()), closing);
    for (HANDLE h : more) ClosePrinter(h);
}

TEST(Cutter, PageLargerThanTheBufferFailsTheJob) {
    JobRun run(LM_PORT_NUL, 64 * 1024);
    Bytes page = PageBlock(Bytes(100, 'x'));
    Put32(page, 18, 10 * 1024 * 1024);  // announces far more than the buffer holds
    ASSERT_TRUE(run.Feed(JobHeader(), 4096));
    SetLastError(0);
    EXPECT_FALSE(run.Feed(page, 4096));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyMessage)), "1027");
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyStatus)), "117|");
    // Later writes fail at once, without reading the stream.
    DWORD w = 0;
    EXPECT_FALSE(PL_WritePort(&run.port, reinterpret_cast<LPBYTE>(page.data()), 10, &w));
    run.End();
    const Bytes all = run.fake.All();
    EXPECT_EQ(all.substr(all.size() - kCancelSeq.size()), kCancelSeq);
}

TEST(Cutter, FullBufferWithoutHeaderGoesThroughRaw) {
    Bytes raw;
    for (int i = 0; i < 3000; ++i) raw += "raw data " + std::to_string(i) + "\n";
    JobRun run(LM_PORT_NUL, 4096);
    ASSERT_TRUE(run.Feed(raw, 1000));
    run.End();
    EXPECT_EQ(run.fake.All(), raw);
}

TEST(Cutter, FullBufferWithHeaderButNoUnitFailsTheJob) {
    JobRun run(LM_PORT_NUL, 4096);
    ASSERT_TRUE(run.Feed(JobHeader(), 4096));
    EXPECT_FALSE(run.Feed(Bytes(8000, 'z'), 1000));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST(Writer, PartialTakesKeepTheUnitWhole) {
    const Job j = ThreePages();
    JobRun run(LM_PORT_NUL);
    run.fake.maxTake = 1000;
    ASSERT_TRUE(run.Feed(j.Stream(), 5000));
    std::vector<Bytes> expected = {j.header, j.pages[0], j.pages[1], j.pages[2], j.trailer};
    EXPECT_EQ(run.fake.Units(), expected);
}

TEST(Writer, FailedWritesBackOffReportAndKeepTheUnit) {
    const Job j = ThreePages();
    JobRun run(LM_PORT_NUL);
    ASSERT_TRUE(run.Feed(j.header, 4096));
    run.fake.failWrites = 5;
    ASSERT_TRUE(run.Feed(j.pages[0], 4096));
    // The error reached the status monitor, and the page went out whole
    // once the port took bytes again.
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyStatus)), "117|");
    ASSERT_EQ(run.fake.Units().size(), 2u);
    EXPECT_EQ(run.fake.Units()[1], j.pages[0]);
    EXPECT_EQ(run.job().State, RASTER_IMAGE_DATA_CMD);
    EXPECT_GT(run.clock.clock.Slept(), 20u * 5);
}

TEST(Writer, APortThatTakesNothingEndsTheJobWithinTheTimeOut) {
    for (bool fail : {false, true}) {
        JobRun run(LM_PORT_NUL);
        EojTimeoutScope timeout(5000);
        run.fake.takeNothing = !fail;
        run.fake.failForever = fail;
        const DWORD start = GetTickCount();
        SetLastError(0);
        EXPECT_FALSE(run.Feed(JobHeader(), 4096));
        EXPECT_EQ(GetLastError(), fail ? static_cast<DWORD>(ERROR_CONNECTION_ABORTED) : static_cast<DWORD>(ERROR_TIMEOUT));
        const DWORD took = GetTickCount() - start;
        EXPECT_GE(took, 5000u);
        EXPECT_LT(took, 5000u + 2000u);
        EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyStatus)), "117|");
    }
}

// A port whose connection is gone (the printer closed or reset it) fails
// the job at the first write, with the port's error, not after the time-out;
// the unit stays unsent and the write error is shown.
TEST(Writer, APortWithoutConnectionFailsTheJobAtOnce) {
    JobRun run(LM_PORT_USB);
    const Job j = ThreePages();
    run.fake.replies.push_back(Reply({}));
    ASSERT_TRUE(run.Feed(j.header, 4096));
    run.fake.failForever = true;
    run.fake.failError = ERROR_NOT_READY;
    const DWORD start = GetTickCount();
    SetLastError(0);
    EXPECT_FALSE(run.Feed(j.pages[0], 4096));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_LT(GetTickCount() - start, 5000u) << "the job waited for the time-out";
    EXPECT_EQ(run.job().JobFailed, 1);
    EXPECT_EQ(run.job().cpbIndex, static_cast<DWORD>(j.pages[0].size())) << "the unsent page stays in the buffer";
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyStatus)), "117|");
}

// The status check before a page can wait for the printer a long time; a
// cancel that comes meanwhile keeps the page back, although the check
// itself said ready.
TEST(Writer, ACancelDuringTheStatusCheckKeepsTheUnitBack) {
    JobRun run(LM_PORT_USB);
    SpoolJob job;
    run.Follow(job);
    const Job j = ThreePages();
    // Replies without a code: each check is ready at once.
    run.fake.replies = {Reply({}) + Bytes("\0", 1), Reply({}) + Bytes("\0", 1)};
    ASSERT_TRUE(run.Feed(j.header, 4096));
    ASSERT_EQ(run.fake.queries, 1);
    // The query before the first page is where the user cancels.
    run.fake.onWrite = [&] {
        if (run.fake.queries == 1 && !run.fake.pendingReply) job.Cancel();
    };
    EXPECT_TRUE(run.Feed(j.pages[0], 4096));
    EXPECT_EQ(run.fake.queries, 2);
    EXPECT_EQ(run.job().JobStopped, 1);
    const auto units = run.fake.Units();
    ASSERT_EQ(units.size(), 1u) << "the page went out after the cancel";
    EXPECT_EQ(units[0], j.header);
    run.End();
    const Bytes all = run.fake.All();
    EXPECT_EQ(all.substr(all.size() - kCancelSeq.size()), kCancelSeq);
}

TEST(Writer, ACancelGetsThroughAFailingPort) {
    JobRun run;
    SpoolJob job;
    run.Follow(job);
    const Job j = ThreePages();
    ASSERT_TRUE(run.Feed(j.header, 4096));
    run.fake.failForever = true;
    int writes = 0;
    run.fake.onWrite = [&] {
        if (++writes == 4) job.Cancel();
    };
    Bytes rest;
    for (const auto& p : j.pages) rest += p;
    EXPECT_TRUE(run.Feed(rest + j.trailer, 4096));
    EXPECT_EQ(run.job().JobStopped, 1);
    EXPECT_EQ(writes, 4);
    run.End();  // the cancel sequence is offered once, not retried
    EXPECT_EQ(writes, 5);
}

TEST(Writer, NoStatusQueryInsideAPageWhoseWritesFail) {
    const Job j = ThreePages();
    JobRun run(LM_PORT_USB);
    run.fake.defaultReply = Reply({}) + Bytes("\0", 1);  // all clear
    run.fake.maxTake = 1000;
    ASSERT_TRUE(run.Feed(j.header, 4096));
    int writes = 0;
    run.fake.onWrite = [&] {
        if (++writes == 4) run.fake.failWrites = 3;  // inside the first page
    };
    ASSERT_TRUE(run.Feed(j.pages[0] + j.pages[1], 4096));
    // Between the page's first and last bytes only page bytes went out.
    Bytes seen;
    bool inPage = false;
    for (const auto& w : run.fake.writes) {
        if (w.bytes == kQuery) {
            EXPECT_FALSE(inPage) << "a status query inside a page";
            continue;
        }
        if (w.state == RASTER_IMAGE_CMD && w.pageCount == 1) {
            inPage = true;
            seen += w.bytes;
            if (seen.size() == j.pages[0].size()) inPage = false;
        }
    }
    EXPECT_EQ(seen, j.pages[0]);
    EXPECT_EQ(run.fake.Units()[1], j.pages[0]);
    EXPECT_EQ(run.fake.Units()[2], j.pages[1]);
    // The write error was shown, and the next reply took it away.
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyMessage)), "1026");
}

TEST(Cutter, RandomStreamsNeverReadPastTheBuffer) {
    uint32_t x = 4242;
    auto next = [&] {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        return x;
    };
    const Bytes parts[] = {JobHeader(), PageBlock(TrickyPayload(300, 9)), JobTrailer(), kUel, "@PJL EOJ",
                           Bytes("\x1B" "EGDI\0", 6), Bytes(40, '\xFF'), PreheatJob()};
    for (int round = 0; round < 60; ++round) {
        Bytes s;
        const int n = 1 + static_cast<int>(next() % 8);
        for (int i = 0; i < n; ++i) {
            Bytes p = parts[next() % 8];
            if (next() % 3 == 0) p = p.substr(0, next() % (p.size() + 1));
            s += p;
        }
        JobRun run(LM_PORT_NUL, 2048 + next() % 4096);
        run.Feed(s, 1 + next() % 600);
        run.End();
        // What went out is the stream's beginning, maybe followed by the
        // cancel sequence.
        Bytes all = run.fake.All();
        const bool cancelled = all.size() >= kCancelSeq.size() &&
                               all.compare(all.size() - kCancelSeq.size(), kCancelSeq.size(), kCancelSeq) == 0;
        const bool prefix = s.compare(0, all.size(), all) == 0;
        const Bytes before = cancelled ? all.substr(0, all.size() - kCancelSeq.size()) : all;
        EXPECT_TRUE(prefix || (cancelled && s.compare(0, before.size(), before) == 0))
            << "round " << round << " sent " << all.size() << " of " << s.size();
    }
}
