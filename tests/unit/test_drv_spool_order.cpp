// The order in which the printer receives the pages of a spooled job:
// real documents go through DrvStartDoc .. DrvEndDoc with every page drawn
// by the engine, and the spooler job's stream is read back with the
// independent stream decoder. Page n carries n + 1 black squares in a row,
// so the decoded image tells which page a sheet side is; a side without a
// black dot is a blank side.
#include "common/devmode.h"
#include "common/misc.h"
#include "common/records.h"
#include "pdev.h"
#include "spool/spool.h"
#include "stream/stream.h"
#include "drvfixture.h"
#include "testroot.h"

#include "win32/profile.h"
#include "win32/spooler.h"
#include "zdecode/stream.h"
#include "zplat/gdi.h"
#include "zplat/hooks.h"
#include "zplat/root.h"
#include "zplat/spooler.h"
#include "win32/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kBlank = -1;
enum Duplex { kSimplex, kLongEdge, kManual };

// One document of a job-build series: the papers of its pages and the page
// number each draws (kBlank: nothing drawn).
struct Doc {
    std::vector<SHORT> papers;
    std::vector<int> pages;
};

struct OrderCase {
    const char* name;
    int pages;         // pages of the document (job build: of the flush document, 0)
    int copies;
    bool collate;
    bool reverse;
    Duplex duplex;
    WORD collateType;  // the device mode's CollateType
    std::vector<Doc> jobBuild;  // the series before the flush document "Job Build"
    // What the printer receives: per PJL job, the page number of each side.
    std::vector<std::vector<int>> expect;
    std::vector<int> markers;  // collate byte of each side in stream order; empty: all 0
};

struct Side {
    int page;
    uint32_t width, height;
    int paper, collate;
};

// The settings-file value "ManulDuplex" whenever a job header goes out.
std::vector<std::u16string> g_flagAtHeader;
std::u16string g_settings;

BOOL CaptureWrite(HANDLE printer, LPVOID data, DWORD size, LPDWORD written) {
    const std::string bytes(static_cast<const char*>(data), size);
    if (bytes.find("@PJL CANCEL") != std::string::npos && bytes.find("ENTER LANGUAGE") != std::string::npos) {
        WCHAR value[16] = {};
        GetPrivateProfileStringW(kSecPrinterInfo, kKeyManulDuplex, u"?", value, 16, g_settings.c_str());
        g_flagAtHeader.push_back(value);
    }
    return WritePrinter(printer, data, size, written);
}

struct Context {
    HDEV hdev = nullptr;
    PDEV* pdev = nullptr;
    HSURF hsurf = nullptr;
    SURFOBJ* pso = nullptr;
    bool Open(ENVIRONMENT& env, HANDLE printer) {
        hdev = zplat::GdiCreateDevice();
        GDIINFO gi{};
        DEVINFO di{};
        auto* dm = reinterpret_cast<DEVMODEW*>(&env);
        pdev = reinterpret_cast<PDEV*>(DrvEnablePDEV(dm, nullptr, 0, nullptr, sizeof gi, reinterpret_cast<ULONG*>(&gi),
                                                     sizeof di, &di, hdev, env.dm.dmDeviceName, printer));
        if (!pdev) return false;
        zplat::GdiSetDevicePdev(hdev, reinterpret_cast<DHPDEV>(pdev));
        zplat::GdiSetDevicePalette(hdev, di.hpalDefault);
        DrvCompletePDEV(reinterpret_cast<DHPDEV>(pdev), hdev);
        hsurf = DrvEnableSurface(reinterpret_cast<DHPDEV>(pdev));
        if (!hsurf) return false;
        pso = EngLockSurface(hsurf);
        return pso != nullptr;
    }
    ~Context() {
        if (pso) EngUnlockSurface(pso);
        if (pdev) {
            DrvDisableSurface(reinterpret_cast<DHPDEV>(pdev));
            DrvDisablePDEV(reinterpret_cast<DHPDEV>(pdev));
        }
        if (hdev) zplat::GdiDeleteDevice(hdev);
    }
};

// Counts the squares: runs of black on a row through the middle of the
// first row of squares.
int CountMarks(const zdec::Page& p) {
    if (!p.decoded || p.lineBytes == 0) return 0;
    const uint32_t lines = p.header.height;
    auto black = [&](uint32_t x, uint32_t y) { return (p.image[size_t{y} * p.lineBytes + x / 8] >> (7 - x % 8)) & 1; };
    for (uint32_t y = 0; y < lines; ++y) {
        bool any = false;
        for (uint32_t b = 0; b < p.lineBytes && !any; ++b) any = p.image[size_t{y} * p.lineBytes + b] != 0;
        if (!any) continue;
        const uint32_t row = std::min(y + 16, lines - 1);
        int runs = 0;
        int prev = 0;
        for (uint32_t x = 0; x < p.header.width; ++x) {
            const int v = black(x, row);
            if (v && !prev) ++runs;
            prev = v;
        }
        return runs;
    }
    return 0;
}

class SpoolOrder : public ::testing::Test {
protected:
    void SetUp() override {
        zplat::SetMemoryStatusHook([](MEMORYSTATUS* s) { s->dwAvailPhys = SIZE_T{420} << 20; });
        Drv_SetHostExecutable(u"C:\\Program Files\\app\\writer.exe");
        Page_SetPipelineOps(nullptr);
        WCHAR path[MAX_PATH] = {};
        ASSERT_EQ(MISC_GetPathName(path, MAX_PATH, MISC_REQ_SETTINGS), 1);
        g_settings = path;
        ASSERT_EQ(MISC_GetPathName(path, MAX_PATH, MISC_REQ_SHARED_FOLDER), 1);
        jobBuildFile = std::u16string(path);
        if (jobBuildFile.back() != u'\\') jobBuildFile += u"\\";
        jobBuildFile += u"jobbuild.spl";
        // Each user has a file of their own: the one of this process's user.
        WCHAR own[MAX_PATH] = {};
        ASSERT_EQ(SP_UserJobBuildFile(jobBuildFile.c_str(), zplat::UserName().c_str(), own, MAX_PATH), 1);
        ownJobBuildFile = own;
        ASSERT_TRUE(sj.Make());
        ASSERT_TRUE(EndDocPrinter(sj.printer));
        Prnt_SetWritePrinterHook(&CaptureWrite);
    }
    void TearDown() override {
        Prnt_SetWritePrinterHook(nullptr);
        zplat::SetMemoryStatusHook(nullptr);
        Drv_SetHostExecutable(nullptr);
        g_flagAtHeader.clear();
    }

    static void Settings(ENVIRONMENT& env, const OrderCase& c, SHORT paper, bool jobBuild) {
        SetDefaultDevMode(&env, u"Zep7k1", TRUE);
        env.pdm.QualityMode = 0;
        env.pdm.TwinColorEnable = 0;
        env.pdm.TextAsBlack = 0;
        env.pdm.Density = 4;
        env.dm.dmFields |= DM_COPIES | DM_COLLATE | DM_DUPLEX | DM_PAPERSIZE;
        env.dm.dmPaperSize = paper;
        env.dm.dmCopies = static_cast<short>(c.copies);
        env.pdm.Copies = static_cast<WORD>(c.copies);
        env.dm.dmCollate = c.collate ? DMCOLLATE_TRUE : DMCOLLATE_FALSE;
        env.pdm.Collate = c.collate ? 1 : 0;
        env.pdm.ReverseOrder = c.reverse ? 1 : 0;
        env.dm.dmDuplex = c.duplex == kSimplex ? DMDUP_SIMPLEX : DMDUP_VERTICAL;
        env.pdm.DuplexEnable = c.duplex == kSimplex ? 0 : 1;
        env.pdm.Duplex = c.duplex == kManual ? DMDUP_MANUAL : DMDUP_DUPLEX_BOOKLET;
        Env_SetWord(env.pdm.CollateType, c.collateType);
        env.pdm.JobBuildEnable = jobBuild ? 1 : 0;
    }

    // One page with `marks` black squares (none for kBlank + 1 == 0).
    static void DrawPage(Context& c, int marks) {
        ASSERT_TRUE(DrvStartPage(c.pso));
        auto draw = [&](POINTL o, SIZEL s) {
            BRUSHOBJ* black = zplat::GdiCreateSolidBrush(RGB(0, 0, 0), c.pdev->psurf);
            ASSERT_NE(black, nullptr);
            for (int i = 0; i < marks; ++i) {
                RECTL r{200 + 64 * i - o.x, 200 - o.y, 232 + 64 * i - o.x, 232 - o.y};
                r.top = std::max<LONG>(r.top, 0);
                r.bottom = std::min<LONG>(r.bottom, s.cy);
                if (r.top >= r.bottom) continue;
                ASSERT_TRUE(EngBitBlt(c.pdev->psurf, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, black,
                                      nullptr, 0xF0F0));
            }
            zplat::GdiDeleteBrush(black);
        };
        PERBANDINFO pbi{};
        if (c.pdev->NoBanding) {
            ASSERT_TRUE(DrvQueryPerBandInfo(c.pso, &pbi));
            draw({0, 0}, pbi.szlBand);
            ASSERT_TRUE(DrvSendPage(c.pso));
            return;
        }
        POINTL org{};
        ASSERT_TRUE(DrvStartBanding(c.pso, &org));
        for (int guard = 0; guard < 1000 && org.x != -1; ++guard) {
            ASSERT_TRUE(DrvQueryPerBandInfo(c.pso, &pbi));
            draw(org, pbi.szlBand);
            ASSERT_TRUE(DrvNextBand(c.pso, &org));
        }
    }

    // A spooler job of its own for one document.
    DWORD NewJob(const char16_t* name) {
        std::u16string doc = name;
        DOC_INFO_1W info{doc.data(), nullptr, nullptr};
        return StartDocPrinterW(sj.printer, 1, reinterpret_cast<LPBYTE>(&info));
    }

    // Prints one document; returns its spooler job.
    DWORD Print(const OrderCase& c, const char16_t* name, SHORT paper, const std::vector<int>& pages, bool jobBuild,
                bool* endOk) {
        ENVIRONMENT env{};
        Settings(env, c, paper, jobBuild);
        const DWORD job = NewJob(name);
        EXPECT_NE(job, 0u);
        Context ctx;
        if (!ctx.Open(env, sj.printer)) {
            ADD_FAILURE() << "device context";
            return job;
        }
        std::u16string doc = name;
        EXPECT_TRUE(DrvStartDoc(ctx.pso, doc.data(), job));
        for (int page : pages) {
            DrawPage(ctx, page + 1);
            if (testing::Test::HasFatalFailure()) break;
        }
        *endOk = DrvEndDoc(ctx.pso, 0) != FALSE;
        EndDocPrinter(sj.printer);
        return job;
    }

    zt::TempRoot root;
    zt::FakeClockScope clock;
    zt::SpoolerJob sj;
    std::u16string jobBuildFile, ownJobBuildFile;
};

TEST_F(SpoolOrder, WhatThePrinterReceives) {
    const int B = kBlank;
    const std::vector<OrderCase> cases = {
        {"simplex, one copy: straight into the stream", 3, 1, false, false, kSimplex, 0, {}, {{0, 1, 2}}, {}},
        {"simplex, two collated copies", 3, 2, true, false, kSimplex, 0, {}, {{0, 1, 2, 0, 1, 2}}, {}},
        {"simplex, two copies, reverse", 3, 2, true, true, kSimplex, 0, {}, {{2, 1, 0, 2, 1, 0}}, {}},
        {"simplex, reverse, one copy", 4, 1, false, true, kSimplex, 0, {}, {{3, 2, 1, 0}}, {}},
        {"simplex copy sets alternate their markers", 2, 3, true, false, kSimplex, 1, {},
         {{0, 1, 0, 1, 0, 1}}, {51, 51, 52, 52, 51, 51}},
        {"duplex, three pages: a blank back side", 3, 1, false, false, kLongEdge, 0, {}, {{1, 0, B, 2}}, {}},
        {"duplex, three pages, reverse", 3, 1, false, true, kLongEdge, 0, {}, {{2, B, 0, 1}}, {}},
        {"duplex, four pages, two collated copies", 4, 2, true, false, kLongEdge, 0, {},
         {{1, 0, 3, 2, 1, 0, 3, 2}}, {}},
        {"duplex, reverse, two collated copies", 4, 2, true, true, kLongEdge, 0, {},
         {{2, 3, 0, 1, 2, 3, 0, 1}}, {}},
        {"duplex copy sets carry 51, 52, 51", 2, 3, true, false, kLongEdge, 1, {},
         {{1, 0, 1, 0, 1, 0}}, {51, 51, 52, 52, 51, 51}},
        {"manual duplex, four pages", 4, 1, false, false, kManual, 0, {}, {{3, 1}, {0, 2}}, {}},
        {"manual duplex, four pages, two copies", 4, 2, true, false, kManual, 0, {}, {{3, 1, 3, 1}, {0, 2, 0, 2}}, {}},
        {"manual duplex, four pages, reverse", 4, 1, false, true, kManual, 0, {}, {{0, 2}, {3, 1}}, {}},
        {"manual duplex, three pages: the last back side is blank", 3, 1, false, false, kManual, 0, {},
         {{B, 1}, {0, 2}}, {}},
        {"job build A4 A4 Letter A4 A4, duplex", 0, 1, false, false, kLongEdge, 0,
         {{{DMPAPER_A4, DMPAPER_A4}, {0, 1}}, {{DMPAPER_LETTER}, {2}}, {{DMPAPER_A4, DMPAPER_A4}, {3, 4}}},
         {{1, 0, B, 2, 4, 3}}, {}},
        {"job build, odd last page, duplex", 0, 1, false, false, kLongEdge, 0,
         {{{DMPAPER_A4, DMPAPER_A4, DMPAPER_A4}, {0, 1, 2}}}, {{1, 0, B, 2}}, {}},
        {"job build, manual duplex of three pages", 0, 1, false, false, kManual, 0,
         {{{DMPAPER_A4}, {0}}, {{DMPAPER_A4, DMPAPER_A4}, {1, 2}}}, {{B, 1}, {0, 2}}, {}},
        {"job build, simplex: a blank page is left out", 0, 2, true, false, kSimplex, 0,
         {{{DMPAPER_A4, DMPAPER_A4}, {0, B}}, {{DMPAPER_A4}, {1}}}, {{0, 1, 0, 1}}, {}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_flagAtHeader.clear();
        bool endOk = false;
        DWORD job = 0;
        std::vector<Side> letterPages;
        if (c.jobBuild.empty()) {
            std::vector<int> pages;
            for (int i = 0; i < c.pages; ++i) pages.push_back(i);
            job = Print(c, u"report", DMPAPER_A4, pages, false, &endOk);
        } else {
            ASSERT_TRUE(WritePrivateProfileStringW(kSecPrinterInfo, kKeyJobBuild, jobBuildFile.c_str(),
                                                   g_settings.c_str()));
            DeleteFileW(ownJobBuildFile.c_str());
            int docNo = 0;
            for (const Doc& d : c.jobBuild) {
                SCOPED_TRACE(testing::Message() << "series document " << docNo++);
                // A document of the series has one paper: its pages.
                bool ok = false;
                const DWORD j = Print(c, u"part", d.papers.front(), d.pages, true, &ok);
                EXPECT_TRUE(ok);
                EXPECT_EQ(zt::ReadFile(zplat::JobStreamPath(j)), "") << "the series sends nothing";
            }
            size_t stored = 0;
            for (const Doc& d : c.jobBuild) stored += d.pages.size();
            EXPECT_EQ(MISC_SP_GetPageCount(ownJobBuildFile.c_str()), stored);
            job = Print(c, u"Job Build", DMPAPER_A4, {}, true, &endOk);
            EXPECT_EQ(MISC_SP_GetPageCount(ownJobBuildFile.c_str()), 0u) << "emptied after a successful flush";
            EXPECT_TRUE(MISC_FileExists(ownJobBuildFile.c_str()));
        }
        EXPECT_TRUE(endOk);
        const std::string stream = zt::ReadFile(zplat::JobStreamPath(job));
        const zdec::Stream s =
            zdec::DecodeStream(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), zdec::Options{});
        for (const std::string& m : s.Messages(zdec::Severity::Error)) ADD_FAILURE() << m;
        std::vector<std::vector<int>> got;
        std::vector<std::vector<Side>> sides;
        std::vector<int> markers;
        for (const zdec::Job& j : s.jobs) {
            EXPECT_TRUE(j.header.has_value());
            EXPECT_EQ(j.end, zdec::JobEnd::Trailer);
            got.emplace_back();
            sides.emplace_back();
            for (const zdec::Page& p : j.pages) {
                const bool blank = p.blank || (p.countedBlackDots && *p.countedBlackDots == 0);
                const int page = blank ? kBlank : CountMarks(p) - 1;
                got.back().push_back(page);
                sides.back().push_back({page, p.header.width, p.header.height, p.header.paperCode,
                                        p.header.collateType});
                markers.push_back(p.header.collateType);
            }
        }
        EXPECT_EQ(got, c.expect);
        if (c.markers.empty())
            EXPECT_TRUE(std::all_of(markers.begin(), markers.end(), [](int m) { return m == 0; }));
        else
            EXPECT_EQ(markers, c.markers);
        // Every side of a sheet has the size of its page; a blank side copies it.
        if (!c.jobBuild.empty() && c.duplex == kLongEdge && got == c.expect && !sides.empty()) {
            const std::vector<Side>& v = sides[0];
            for (size_t k = 0; k + 1 < v.size(); k += 2) {
                EXPECT_EQ(v[k].width, v[k + 1].width) << "sheet " << k / 2;
                EXPECT_EQ(v[k].height, v[k + 1].height) << "sheet " << k / 2;
                EXPECT_EQ(v[k].paper, v[k + 1].paper) << "sheet " << k / 2;
            }
        }
        // Nothing of the job stays behind: no spool name, no spool folder.
        WCHAR shared[MAX_PATH] = {};
        ASSERT_EQ(MISC_GetPathName(shared, MAX_PATH, MISC_REQ_SHARED_FOLDER), 1);
        std::u16string pattern(shared);
        if (pattern.back() != u'\\') pattern += u"\\";
        WIN32_FIND_DATAW fd{};
        HANDLE find = FindFirstFileW((pattern + u"*").c_str(), &fd);
        std::vector<std::u16string> left;
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::u16string n(fd.cFileName);
                const bool folder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                if (n == u"." || n == u"..") continue;
                if ((folder && n.size() == 36) || (n.size() > 4 && n.substr(n.size() - 4) == u".spl" &&
                                                  n.rfind(u"jobbuild.", 0) != 0))
                    left.push_back(n);
            } while (FindNextFileW(find, &fd));
            FindClose(find);
        }
        EXPECT_TRUE(left.empty()) << "left behind: " << Utf16ToUtf8(left.empty() ? u"" : left[0]);
        if (c.duplex == kManual) {
            // Trailer, "ManulDuplex" = "1", then the second job's header.
            EXPECT_EQ(g_flagAtHeader, (std::vector<std::u16string>{u"0", u"1"}));
        }
    }
}

}  // namespace

namespace {

// A stored page that is gone by the time its turn comes: a duplex sheet
// gets a blank side in its place and the job completes; in simplex the job
// fails (no trailer, the document end says so) instead of going on as if
// the page had been printed.
TEST_F(SpoolOrder, ALostStoredPage) {
    struct LostCase {
        const char* name;
        Duplex duplex;
        int copies;
        bool collate;
        std::vector<int> expect;
        bool ok;
    };
    const LostCase cases[] = {
        // Reverse duplex sends 2, 3, 0, 1: page 1 is the back of the last sheet.
        {"duplex, reverse", kLongEdge, 1, false, {2, 3, 0, kBlank}, true},
        {"simplex, collated copies", kSimplex, 2, true, {0}, false},
    };
    for (const LostCase& lc : cases) {
        SCOPED_TRACE(lc.name);
        OrderCase c{lc.name, 4, lc.copies, lc.collate, lc.duplex == kLongEdge, lc.duplex, 0, {}, {}, {}};
        ENVIRONMENT env{};
        Settings(env, c, DMPAPER_A4, false);
        const DWORD job = NewJob(u"lost");
        Context ctx;
        ASSERT_TRUE(ctx.Open(env, sj.printer));
        std::u16string doc = u"lost";
        ASSERT_TRUE(DrvStartDoc(ctx.pso, doc.data(), job));
        for (int page = 0; page < 4; ++page) DrawPage(ctx, page + 1);
        ASSERT_TRUE(ctx.pdev->fMySpool);
        Page_TerminateThread(ctx.pdev);  // every page is stored
        ASSERT_EQ(Pdev_TotalPages(ctx.pdev), 4u);
        const std::u16string lost = std::u16string(ctx.pdev->SavePath) + u"00000001";
        ASSERT_TRUE(DeleteFileW(lost.c_str()));
        EXPECT_EQ(DrvEndDoc(ctx.pso, 0) != FALSE, lc.ok);
        EndDocPrinter(sj.printer);
        const std::string stream = zt::ReadFile(zplat::JobStreamPath(job));
        const zdec::Stream s =
            zdec::DecodeStream(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), zdec::Options{});
        ASSERT_EQ(s.jobs.size(), 1u);
        std::vector<int> got;
        for (const zdec::Page& p : s.jobs[0].pages) {
            const bool blank = p.blank || (p.countedBlackDots && *p.countedBlackDots == 0);
            got.push_back(blank ? kBlank : CountMarks(p) - 1);
        }
        EXPECT_EQ(got, lc.expect);
        EXPECT_EQ(s.jobs[0].trailer.has_value(), lc.ok);
    }
}

}  // namespace

namespace {

// Two users collect documents in job build at the same time: each has a
// file of their own, named by the owner of the spooler job (not by the
// process that renders it, the spooler's own account when the render
// library runs there), and a flush sends only its user's pages.
TEST_F(SpoolOrder, AJobBuildFlushSendsOnlyItsUsersPages) {
    struct Part {
        const char16_t* owner;
        std::vector<int> pages;
    };
    const Part series[] = {{u"alice", {0, 1}}, {u"bob", {2}}, {u"Alice", {3}}, {u"bob", {4, 5}}};
    OrderCase c{"job build, two users", 0, 1, false, false, kSimplex, 0, {}, {}, {}};
    ASSERT_TRUE(WritePrivateProfileStringW(kSecPrinterInfo, kKeyJobBuild, jobBuildFile.c_str(), g_settings.c_str()));
    struct PlayedUser {
        ~PlayedUser() { zplat::SetUserName(u""); }
    } restore;
    // One document: its spooler job is made as `owner`, and the render
    // library works as another account.
    auto print = [&](const char16_t* owner, const char16_t* name, const std::vector<int>& pages) {
        ENVIRONMENT env{};
        Settings(env, c, DMPAPER_A4, true);
        zplat::SetUserName(owner);
        const DWORD job = NewJob(name);
        EXPECT_NE(job, 0u);
        zplat::SetUserName(u"spooler");
        Context ctx;
        if (!ctx.Open(env, sj.printer)) {
            ADD_FAILURE() << "device context";
            return job;
        }
        std::u16string doc = name;
        EXPECT_TRUE(DrvStartDoc(ctx.pso, doc.data(), job));
        for (int page : pages) DrawPage(ctx, page + 1);
        EXPECT_TRUE(DrvEndDoc(ctx.pso, 0));
        EndDocPrinter(sj.printer);
        return job;
    };
    auto received = [](DWORD job) {
        const std::string stream = zt::ReadFile(zplat::JobStreamPath(job));
        const zdec::Stream s =
            zdec::DecodeStream(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), zdec::Options{});
        for (const std::string& m : s.Messages(zdec::Severity::Error)) ADD_FAILURE() << m;
        std::vector<int> got;
        for (const zdec::Job& j : s.jobs)
            for (const zdec::Page& p : j.pages) got.push_back(CountMarks(p) - 1);
        return got;
    };
    auto fileOf = [&](const char16_t* user) {
        WCHAR path[MAX_PATH] = {};
        EXPECT_EQ(SP_UserJobBuildFile(jobBuildFile.c_str(), user, path, MAX_PATH), 1);
        return std::u16string(path);
    };
    for (const char16_t* u : {u"alice", u"bob", u"spooler"}) DeleteFileW(fileOf(u).c_str());
    DeleteFileW(jobBuildFile.c_str());

    for (const Part& part : series) {
        const DWORD job = print(part.owner, u"part", part.pages);
        EXPECT_EQ(zt::ReadFile(zplat::JobStreamPath(job)), "") << "the series sends nothing";
    }
    EXPECT_EQ(MISC_SP_GetPageCount(fileOf(u"alice").c_str()), 3u);
    EXPECT_EQ(MISC_SP_GetPageCount(fileOf(u"bob").c_str()), 3u);
    EXPECT_FALSE(MISC_FileExists(fileOf(u"spooler").c_str())) << "not the rendering account's";
    EXPECT_FALSE(MISC_FileExists(jobBuildFile.c_str())) << "no file shared by the users";

    EXPECT_EQ(received(print(u"bob", u"Job Build", {})), (std::vector<int>{2, 4, 5}));
    EXPECT_EQ(MISC_SP_GetPageCount(fileOf(u"bob").c_str()), 0u);
    EXPECT_EQ(MISC_SP_GetPageCount(fileOf(u"alice").c_str()), 3u) << "alice's pages wait for her flush";
    EXPECT_EQ(received(print(u"alice", u"Job Build", {})), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(MISC_SP_GetPageCount(fileOf(u"alice").c_str()), 0u);
}

}  // namespace
