// The page spool's storage and its output steps taken one at a time: page
// files and the job-build file (creation, appends, lengths that don't fit
// their file, buffers too small, concurrent writers, the file's folder),
// the files left for debugging, and flushes of hand-made spools whose
// output is caught at the printer write: blank pages left out of a
// job-build flush, a duplex side that can't be read, twin-colour sides, and
// the blank side's payload in every compression mode.
#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "pdev.h"
#include "spool/spool.h"
#include "stream/stream.h"
#include "drvfixture.h"
#include "testroot.h"

#include "win32/files.h"
#include "win32/profile.h"
#include "zdecode/stream.h"
#include "zplat/hooks.h"
#include "zplat/root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

// What the flush wrote to the printer.
std::mutex g_writeMutex;
std::string g_written;
BOOL CaptureWrite(HANDLE, LPVOID data, DWORD size, LPDWORD written) {
    std::lock_guard<std::mutex> lock(g_writeMutex);
    g_written.append(static_cast<const char*>(data), size);
    *written = size;
    return TRUE;
}

struct Block {
    DWORD width, height, compressed, dots;
    int collate, planes, mode;
};
std::vector<Block> Blocks(const std::string& s) {
    std::vector<Block> out;
    size_t at = 0;
    while (at + PJL_PAGE_HEADER_BYTES <= s.size()) {
        if (s.compare(at, 6, std::string("\x1B" "EGDI\0", 6)) != 0) break;
        auto u32 = [&](size_t off) {
            DWORD v;
            std::memcpy(&v, s.data() + at + off, 4);
            return v;
        };
        Block b{u32(6), u32(10), u32(18), u32(22), static_cast<BYTE>(s[at + 29]), static_cast<BYTE>(s[at + 31]),
                static_cast<BYTE>(s[at + 33])};
        out.push_back(b);
        at += PJL_PAGE_HEADER_BYTES + b.compressed;
    }
    EXPECT_EQ(at, s.size()) << "the stream is page blocks only";
    return out;
}
std::vector<DWORD> Dots(const std::vector<Block>& blocks) {
    std::vector<DWORD> d;
    for (const Block& b : blocks) d.push_back(b.dots);
    return d;
}

SP_PAGEHEADER Rec(DWORD dots, DWORD length, DWORD paper = 2, DWORD width = 64, DWORD height = 32) {
    return SP_PAGEHEADER{width, height, 0, dots, length, paper};
}

class SpoolStore : public ::testing::Test {
protected:
    void SetUp() override {
        WCHAR path[MAX_PATH] = {};
        ASSERT_EQ(MISC_GetPathName(path, MAX_PATH, MISC_REQ_SETTINGS), 1);
        settings = path;
        ASSERT_EQ(MISC_GetPathName(path, MAX_PATH, MISC_REQ_SHARED_FOLDER), 1);
        shared = path;
        if (shared.back() != u'\\') shared += u"\\";
        folder = shared + u"5F0C2A1E-0D2B-4C1A-9E3F-0123456789AB\\";
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        jobBuild = shared + u"jobbuild.spl";
        g_written.clear();
    }
    void TearDown() override {
        Prnt_SetWritePrinterHook(nullptr);
        zplat::SetDebugOutputHook(nullptr);
        if (traceOn) SetTrace(0);
    }
    // The render module's trace switch (2 keeps the spool files).
    void SetTrace(int level) {
        const std::u16string sw = shared + u"QovPrinter.ini";
        const std::u16string v = std::u16string(1, static_cast<char16_t>(u'0' + level));
        ASSERT_TRUE(WritePrivateProfileStringW(u"Debug", u"DebugLevel", level ? u"1" : u"0", sw.c_str()));
        ASSERT_TRUE(WritePrivateProfileStringW(u"Debug", u"Drv", v.c_str(), sw.c_str()));
        Dbg_Init(DBG_MODULE_DRV, settings.c_str());
        traceOn = level != 0;
        lines.clear();
        if (traceOn) zplat::SetDebugOutputHook([this](const std::u16string& l) { lines.push_back(U8(l)); });
    }
    bool Traced(const std::string& text) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    std::u16string PageFile(DWORD n) const {
        WCHAR name[16];
        StringCchPrintfW(name, 16, u"%08d", static_cast<int>(n));
        return folder + name;
    }
    static LONGLONG SizeOf(const std::u16string& path) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return -1;
        LONGLONG size = -1;
        GetFileSizeEx(h, &size);
        CloseHandle(h);
        return size;
    }
    static void Truncate(const std::u16string& path, LONGLONG size) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(SetFilePointerEx(h, size, nullptr, FILE_BEGIN));
        ASSERT_TRUE(SetEndOfFile(h));
        CloseHandle(h);
    }
    static void WriteRaw(const std::u16string& path, const void* bytes, DWORD size) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD put = 0;
        ASSERT_TRUE(WriteFile(h, bytes, size, &put, nullptr));
        ASSERT_EQ(put, size);
        CloseHandle(h);
    }
    // A context as the document end leaves it, writing into CaptureWrite:
    // the job is open in the stream, `pages` pages are stored.
    std::unique_ptr<PDEV> Spooled(DWORD pages) {
        auto p = std::make_unique<PDEV>();
        p->dwFlags = PDEV_JOB_STARTED | PDEV_JOB_OPENED;
        p->hPrinter = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x5150));
        p->compressMode = 1;
        p->JBig_options = 8;
        p->cCopies = 1;
        p->ImageNumOfPage = 1;
        p->NUP = 1;
        p->fMySpool = 1;
        p->totalPages = pages;
        p->curPaper.xPhy = 64;
        p->curPaper.yPhy = 32;
        p->WorkPaperSize = DMPAPER_A4;
        StringCchCopyW(p->SavePath, PDEV_TEXT_CHARS, folder.c_str());
        StringCchCopyW(p->SettingsFile, PDEV_TEXT_CHARS, settings.c_str());
        Prnt_SetWritePrinterHook(&CaptureWrite);
        return p;
    }
    void StorePages(DWORD count) {
        const BYTE payload[2] = {0xFF, 0x02};
        for (DWORD n = 0; n < count; ++n) {
            const SP_PAGEHEADER rec = Rec(n + 1, 2);
            ASSERT_EQ(SP_WritePageFile(folder.c_str(), n, &rec, payload), 1);
        }
    }

    zt::TempRoot root;
    zt::FakeClockScope clock;
    std::u16string settings, shared, folder, jobBuild;
    std::vector<std::string> lines;
    bool traceOn = false;
};

TEST_F(SpoolStore, PageFilesHoldOneRecordAndReadsCheckTheBuffer) {
    SetTrace(1);
    const BYTE payload[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const SP_PAGEHEADER rec = Rec(77, 10, 3, 640, 480);
    ASSERT_EQ(SP_WritePageFile(folder.c_str(), 3, &rec, payload), 1);
    EXPECT_EQ(SizeOf(folder + u"00000003"), 34);

    SP_PAGEHEADER got{};
    ASSERT_EQ(SP_ReadPageFile(folder.c_str(), 3, &got, nullptr, 0), 1);
    EXPECT_EQ(std::memcmp(&got, &rec, sizeof rec), 0);
    BYTE buffer[10] = {};
    EXPECT_EQ(SP_ReadPageFile(folder.c_str(), 3, &got, buffer, 9), 0);
    EXPECT_TRUE(Traced("buffer to small 9 / 10"));
    ASSERT_EQ(SP_ReadPageFile(folder.c_str(), 3, &got, buffer, 10), 1);
    EXPECT_EQ(std::memcmp(buffer, payload, 10), 0);
    EXPECT_EQ(SP_ReadPageFile(folder.c_str(), 4, &got, nullptr, 0), 0) << "no such page";
}

TEST_F(SpoolStore, PageFileLengthsMustFitTheFile) {
    const BYTE payload[10] = {};
    const SP_PAGEHEADER rec = Rec(1, 10);
    ASSERT_EQ(SP_WritePageFile(folder.c_str(), 0, &rec, payload), 1);
    Truncate(PageFile(0), 33);  // one payload byte short
    SP_PAGEHEADER got{};
    EXPECT_EQ(SP_ReadPageFile(folder.c_str(), 0, &got, nullptr, 0), 0);
    BYTE big[16] = {};
    EXPECT_EQ(SP_ReadPageFile(folder.c_str(), 0, &got, big, sizeof big), 0);

    // A length beyond any page, in a file that is short anyway.
    const SP_PAGEHEADER huge = Rec(1, 0xFFFFFF00u);
    WriteRaw(PageFile(1), &huge, sizeof huge);
    EXPECT_EQ(SP_ReadPageFile(folder.c_str(), 1, &got, nullptr, 0), 0);
    // A file shorter than its record header.
    WriteRaw(PageFile(2), &huge, 10);
    EXPECT_EQ(SP_ReadPageFile(folder.c_str(), 2, &got, nullptr, 0), 0);
}

TEST_F(SpoolStore, AMissingJobBuildFileIsCreatedAndPagesAreAppended) {
    SetTrace(1);
    ASSERT_FALSE(MISC_FileExists(jobBuild.c_str()));
    const BYTE first[5] = {1, 1, 1, 1, 1};
    const BYTE second[7] = {2, 2, 2, 2, 2, 2, 2};
    const SP_PAGEHEADER r1 = Rec(10, 5, 2), r2 = Rec(20, 7, 15);
    ASSERT_EQ(MISC_SP_WritePageData(jobBuild.c_str(), &r1, first), 1);
    EXPECT_TRUE(Traced("Create new spool file!"));
    SP_FILEHEADER head{};
    {
        HANDLE h = CreateFileW(jobBuild.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(h, &head, sizeof head, &got, nullptr));
        CloseHandle(h);
    }
    EXPECT_EQ(head.pages, 1u);
    EXPECT_EQ(head.headerSize, 8u);
    EXPECT_EQ(SizeOf(jobBuild), 8 + 24 + 5);

    ASSERT_EQ(MISC_SP_WritePageData(jobBuild.c_str(), &r2, second), 1);
    EXPECT_EQ(MISC_SP_GetPageCount(jobBuild.c_str()), 2u);
    EXPECT_EQ(SizeOf(jobBuild), 8 + 24 + 5 + 24 + 7);
    DWORD paper = 0;
    EXPECT_EQ(MISC_SP_GetPageDataSize(jobBuild.c_str(), 1, &paper), 7u);
    EXPECT_EQ(paper, 15u);
    SP_PAGEHEADER got{};
    BYTE buffer[8] = {};
    ASSERT_EQ(MISC_SP_GetPageData(jobBuild.c_str(), 1, &got, buffer, 7), 1);
    EXPECT_EQ(got.blackDots, 20u);
    EXPECT_EQ(std::memcmp(buffer, second, 7), 0);
    EXPECT_EQ(MISC_SP_GetPageData(jobBuild.c_str(), 0, &got, buffer, 4), 0);
    EXPECT_TRUE(Traced("buffer to small 4 / 5"));
    EXPECT_EQ(MISC_SP_GetPageDataSize(jobBuild.c_str(), 2, &paper), 0u);
    EXPECT_TRUE(Traced("index 2 error, total pages 2"));

    ASSERT_EQ(MISC_SP_EmptyFile(jobBuild.c_str()), 1);
    EXPECT_EQ(MISC_SP_GetPageCount(jobBuild.c_str()), 0u);
    EXPECT_EQ(SizeOf(jobBuild), 8);
    EXPECT_EQ(MISC_SP_GetPageDataSize(jobBuild.c_str(), 0, &paper), 0u);
}

TEST_F(SpoolStore, JobBuildRecordsThatDontFitTheFileAreRefused) {
    const BYTE payload[16] = {};
    for (DWORD dots : {1u, 2u}) {
        const SP_PAGEHEADER r = Rec(dots, 16);
        ASSERT_EQ(MISC_SP_WritePageData(jobBuild.c_str(), &r, payload), 1);
    }
    const LONGLONG whole = SizeOf(jobBuild);
    Truncate(jobBuild, whole - 1);  // the last record loses a byte
    SP_PAGEHEADER got{};
    BYTE buffer[16];
    EXPECT_EQ(MISC_SP_GetPageData(jobBuild.c_str(), 0, &got, buffer, 16), 1) << "the first record is whole";
    EXPECT_EQ(MISC_SP_GetPageData(jobBuild.c_str(), 1, &got, buffer, 16), 0);
    EXPECT_EQ(MISC_SP_GetPageDataSize(jobBuild.c_str(), 1, nullptr), 0u);
    const SP_PAGEHEADER r3 = Rec(3, 16);
    EXPECT_EQ(MISC_SP_WritePageData(jobBuild.c_str(), &r3, payload), 0) << "no page goes behind a broken record";
    EXPECT_EQ(SizeOf(jobBuild), whole - 1);

    // A header that counts more records than there are, and a record whose
    // length passes any page.
    struct {
        SP_FILEHEADER head;
        SP_PAGEHEADER rec;
        BYTE data[4];
    } file{{5, 8}, Rec(9, 4), {0xFF, 0x02, 0, 0}};
    WriteRaw(jobBuild, &file, sizeof file);
    EXPECT_EQ(MISC_SP_GetPageCount(jobBuild.c_str()), 5u);
    EXPECT_EQ(MISC_SP_GetPageDataSize(jobBuild.c_str(), 0, nullptr), 4u);
    EXPECT_EQ(MISC_SP_GetPageDataSize(jobBuild.c_str(), 1, nullptr), 0u);
    file.rec.dataLen = 0xFFFFFFF0u;
    WriteRaw(jobBuild, &file, sizeof file);
    EXPECT_EQ(MISC_SP_GetPageDataSize(jobBuild.c_str(), 0, nullptr), 0u);
    EXPECT_EQ(MISC_SP_GetPageData(jobBuild.c_str(), 0, &got, buffer, 16), 0);
    // A header size other than the layout's.
    file.head.headerSize = 12;
    file.rec.dataLen = 4;
    WriteRaw(jobBuild, &file, sizeof file);
    EXPECT_EQ(MISC_SP_GetPageCount(jobBuild.c_str()), 0u);
}

TEST_F(SpoolStore, ConcurrentWritersKeepEveryRecord) {
    constexpr int kThreads = 4, kPages = 8;
    std::vector<std::thread> writers;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int k = 0; k < kPages; ++k) {
                const BYTE value = static_cast<BYTE>(t * 16 + k);
                std::vector<BYTE> payload(100 + value, value);
                const SP_PAGEHEADER r = Rec(value, static_cast<DWORD>(payload.size()));
                if (MISC_SP_WritePageData(jobBuild.c_str(), &r, payload.data()) != 1) ++failures[t];
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    ASSERT_EQ(MISC_SP_GetPageCount(jobBuild.c_str()), static_cast<DWORD>(kThreads * kPages));
    std::vector<int> seen;
    for (DWORD n = 0; n < kThreads * kPages; ++n) {
        SP_PAGEHEADER got{};
        std::vector<BYTE> buffer(512);
        ASSERT_EQ(MISC_SP_GetPageData(jobBuild.c_str(), n, &got, buffer.data(), 512), 1) << n;
        ASSERT_EQ(got.dataLen, 100 + got.blackDots) << n;
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + got.dataLen,
                                [&](BYTE b) { return b == got.blackDots; }))
            << n;
        seen.push_back(static_cast<int>(got.blackDots));
    }
    std::sort(seen.begin(), seen.end());
    std::vector<int> all;
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kPages; ++k) all.push_back(t * 16 + k);
    EXPECT_EQ(seen, all);
}

TEST_F(SpoolStore, TheJobBuildFileStaysInTheDriversFolder) {
    EXPECT_TRUE(SP_JobBuildPathAllowed(jobBuild.c_str()));
    EXPECT_TRUE(SP_JobBuildPathAllowed((shared + u"sub\\jb.spl").c_str()));
    EXPECT_FALSE(SP_JobBuildPathAllowed(u"C:\\Windows\\jb.spl"));
    EXPECT_FALSE(SP_JobBuildPathAllowed((shared + u"..\\jb.spl").c_str()));
    EXPECT_FALSE(SP_JobBuildPathAllowed((shared + u"sub\\..\\..\\jb.spl").c_str()));
    EXPECT_FALSE(SP_JobBuildPathAllowed(shared.c_str()));
    EXPECT_FALSE(SP_JobBuildPathAllowed(u"jb.spl"));
    EXPECT_FALSE(SP_JobBuildPathAllowed(u""));

    SetTrace(1);
    auto p = Spooled(0);
    p->JobBuildEnable = 1;
    ASSERT_TRUE(WritePrivateProfileStringW(kSecPrinterInfo, kKeyJobBuild, u"C:\\Windows\\evil.spl", settings.c_str()));
    ASSERT_EQ(SP_OpenFile(p.get()), 1);
    EXPECT_TRUE(Traced("refused"));
    WCHAR fallback[MAX_PATH] = {};
    ASSERT_EQ(SP_DefaultJobBuildFile(fallback, MAX_PATH), 1);
    // The file actually used is the user's own of that name.
    auto own = [](LPCWSTR file) {
        WCHAR path[MAX_PATH] = {};
        EXPECT_EQ(SP_UserJobBuildFile(file, zplat::UserName().c_str(), path, MAX_PATH), 1);
        return std::u16string(path);
    };
    EXPECT_EQ(std::u16string(p->SpoolFileName), own(fallback));
    EXPECT_TRUE(SP_JobBuildPathAllowed(p->SpoolFileName));

    ASSERT_TRUE(WritePrivateProfileStringW(kSecPrinterInfo, kKeyJobBuild, jobBuild.c_str(), settings.c_str()));
    ASSERT_EQ(SP_OpenFile(p.get()), 1);
    EXPECT_EQ(std::u16string(p->SpoolFileName), own(jobBuild.c_str()));
}

// The job-build file lies where every user may write. A link planted in
// its place is never followed: not to append (the target stays as it was,
// a dangling link's target is not made), not to read pages from someone
// else's file, not to empty one. A new file is open to its owner only.
TEST_F(SpoolStore, TheJobBuildFileNeverFollowsAPlantedLink) {
    const std::string real = zplat::MapPath(jobBuild);
    const std::string victim = zplat::MapPath(shared + u"victim.bin");
    const std::string nowhere = zplat::MapPath(shared + u"made-through-link.bin");
    const BYTE payload[4] = {1, 2, 3, 4};
    const SP_PAGEHEADER r = Rec(9, 4);

    // Someone else's job-build file with a page in it, and an ordinary file.
    const std::u16string other = shared + u"other.spl";
    ASSERT_EQ(MISC_SP_WritePageData(other.c_str(), &r, payload), 1);
    const std::string otherBytes = zt::ReadFile(zplat::MapPath(other));
    zt::WriteFile(victim, "precious");
    struct LinkCase {
        const char* name;
        std::string target;
    };
    const LinkCase cases[] = {
        {"to an ordinary file", victim},
        {"to another job-build file", zplat::MapPath(other)},
        {"dangling", nowhere},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(real);
        std::filesystem::create_symlink(c.target, real);
        EXPECT_EQ(MISC_SP_WritePageData(jobBuild.c_str(), &r, payload), 0);
        EXPECT_EQ(MISC_SP_GetPageCount(jobBuild.c_str()), 0u);
        EXPECT_EQ(MISC_SP_GetPageDataSize(jobBuild.c_str(), 0, nullptr), 0u);
        SP_PAGEHEADER got{};
        BYTE buffer[8];
        EXPECT_EQ(MISC_SP_GetPageData(jobBuild.c_str(), 0, &got, buffer, sizeof buffer), 0);
        EXPECT_EQ(MISC_SP_EmptyFile(jobBuild.c_str()), 0);
        EXPECT_TRUE(std::filesystem::is_symlink(real));
    }
    EXPECT_EQ(zt::ReadFile(victim), "precious");
    EXPECT_EQ(zt::ReadFile(zplat::MapPath(other)), otherBytes);
    EXPECT_FALSE(std::filesystem::exists(nowhere));

    // Without the link: a new file, the owner's alone.
    std::filesystem::remove(real);
    ASSERT_EQ(MISC_SP_WritePageData(jobBuild.c_str(), &r, payload), 1);
    EXPECT_EQ((std::filesystem::status(real).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(MISC_SP_GetPageCount(jobBuild.c_str()), 1u);
}

// The name of a user's job-build file: one per user whatever their name
// (Windows names users without regard to case), always in the folder of the
// configured file.
TEST_F(SpoolStore, EachUserHasAJobBuildFileOfTheirOwn) {
    struct NameCase {
        const char16_t* file;
        const char16_t* user;
        const char16_t* expect;  // nullptr: refused
    };
    const NameCase cases[] = {
        {u"C:\\Users\\Public\\Documents\\jb.spl", u"alice", u"C:\\Users\\Public\\Documents\\jb.alice.spl"},
        {u"C:\\Users\\Public\\Documents\\jb.spl", u"Alice", u"C:\\Users\\Public\\Documents\\jb.alice.spl"},
        {u"C:\\Users\\Public\\Documents\\jb.spl", u"a.b", u"C:\\Users\\Public\\Documents\\jb.a~002Eb.spl"},
        {u"C:\\Users\\Public\\Documents\\jb.spl", u"a~002Eb", u"C:\\Users\\Public\\Documents\\jb.a~007E002eb.spl"},
        {u"C:\\Users\\Public\\Documents\\jb.spl", u"..\\x", u"C:\\Users\\Public\\Documents\\jb.~002E~002E~005Cx.spl"},
        {u"C:\\Users\\Public\\Documents\\jb.spl", u"J\u00F6rg", u"C:\\Users\\Public\\Documents\\jb.j~00F6rg.spl"},
        {u"C:\\Users\\Public\\Documents\\sub.d\\jb", u"bob", u"C:\\Users\\Public\\Documents\\sub.d\\jb.bob"},
        {u"C:\\Users\\Public\\Documents\\jb.spl", u"", nullptr},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.user));
        WCHAR out[MAX_PATH] = {};
        const int rc = SP_UserJobBuildFile(c.file, c.user, out, MAX_PATH);
        EXPECT_EQ(rc, c.expect ? 1 : 0);
        if (c.expect) {
            EXPECT_EQ(std::u16string(out), std::u16string(c.expect));
            EXPECT_TRUE(SP_JobBuildPathAllowed(out));
        }
    }
    WCHAR small[12] = {};
    EXPECT_EQ(SP_UserJobBuildFile(u"C:\\jb.spl", u"alice", small, 12), 0) << "no room";
}

TEST_F(SpoolStore, AJobBuildFlushWithoutDuplexLeavesBlankPagesOut) {
    const BYTE marked[4] = {0x12, 0x34, 0xFF, 0x02};
    const BYTE blank[2] = {0xFF, 0x02};
    const SP_PAGEHEADER a = Rec(5, 4), b = Rec(0, 2), c = Rec(7, 4);
    ASSERT_EQ(MISC_SP_WritePageData(jobBuild.c_str(), &a, marked), 1);
    ASSERT_EQ(MISC_SP_WritePageData(jobBuild.c_str(), &b, blank), 1);
    ASSERT_EQ(MISC_SP_WritePageData(jobBuild.c_str(), &c, marked), 1);
    auto p = Spooled(0);
    p->JobBuildEnable = 1;
    p->FlushJobBuildData = 1;
    StringCchCopyW(p->SpoolFileName, PDEV_TEXT_CHARS, jobBuild.c_str());
    ASSERT_EQ(SP_FlushFile(p.get(), 0), 1);
    EXPECT_EQ(Dots(Blocks(g_written)), (std::vector<DWORD>{5, 7}));
    EXPECT_EQ(MISC_SP_GetPageCount(jobBuild.c_str()), 0u) << "emptied once sent";

    // A document of the series that isn't the flush document sends nothing.
    g_written.clear();
    ASSERT_EQ(MISC_SP_WritePageData(jobBuild.c_str(), &a, marked), 1);
    p->FlushJobBuildData = 0;
    ASSERT_EQ(SP_FlushFile(p.get(), 0), 1);
    EXPECT_EQ(g_written, "");
    EXPECT_EQ(MISC_SP_GetPageCount(jobBuild.c_str()), 1u);
}

TEST_F(SpoolStore, TraceSwitchTwoKeepsThePageFiles) {
    StorePages(2);
    auto p = Spooled(2);
    SetTrace(2);
    EXPECT_EQ(SP_CloseFile(p.get()), 1);
    EXPECT_TRUE(MISC_FileExists(PageFile(0).c_str()));
    EXPECT_TRUE(MISC_FileExists(PageFile(1).c_str()));
    SetTrace(1);
    EXPECT_EQ(SP_CloseFile(p.get()), 1);
    EXPECT_FALSE(MISC_FileExists(PageFile(0).c_str()));
    EXPECT_FALSE(MISC_FileExists(PageFile(1).c_str()));
    EXPECT_EQ(GetFileAttributesW(folder.c_str()), INVALID_FILE_ATTRIBUTES) << "the folder goes too";
}

TEST_F(SpoolStore, ADuplexSideThatCantBeReadBecomesABlankSide) {
    StorePages(4);  // page n has n + 1 black dots
    ASSERT_TRUE(DeleteFileW(PageFile(2).c_str()));
    auto p = Spooled(4);
    p->DuplexEnable = 1;
    p->DuplexMode = DMDUP_DUPLEX_BOOKLET;
    p->cCopies = 2;
    ASSERT_EQ(SP_FlushFile(p.get(), 0), 1);
    const std::vector<Block> blocks = Blocks(g_written);
    EXPECT_EQ(Dots(blocks), (std::vector<DWORD>{2, 1, 4, 0, 2, 1, 4, 0})) << "every later sheet keeps its pairing";
    ASSERT_EQ(blocks.size(), 8u);
    EXPECT_EQ(blocks[3].width, 64u);
    EXPECT_EQ(blocks[3].height, 32u);
    EXPECT_EQ(p->cCopies, 2u) << "the job's copy count stays";
    EXPECT_EQ(p->SpoolFailed, 0u);

    // When not even a blank side can be made, the flush fails and says so.
    g_written.clear();
    p->curPaper.xPhy = p->curPaper.yPhy = 0;
    p->cCopies = 1;
    EXPECT_EQ(SP_FlushFile(p.get(), 0), 0);
    EXPECT_EQ(p->SpoolFailed, 1u);
    EXPECT_EQ(Dots(Blocks(g_written)), (std::vector<DWORD>{2, 1, 4})) << "nothing after the side that is missing";
}

TEST_F(SpoolStore, TwinColourSidesAreCountedAsSides) {
    // Two stored twin-colour pages are one sheet: no blank side is added.
    StorePages(2);
    auto p = Spooled(2);
    p->ImageNumOfPage = 2;
    p->twinColor = 1;
    p->DuplexEnable = 1;
    p->DuplexMode = DMDUP_DUPLEX_BOOKLET;
    ASSERT_EQ(SP_FlushFile(p.get(), 0), 1);
    const std::vector<Block> blocks = Blocks(g_written);
    EXPECT_EQ(Dots(blocks), (std::vector<DWORD>{2, 1}));
    for (const Block& b : blocks) EXPECT_EQ(b.planes, 2);
    EXPECT_EQ(p->epPageCount, 0u) << "no blank page was drawn";
}

TEST_F(SpoolStore, CollatedCopySetsAlternateTheirMarkerInSimplex) {
    StorePages(2);
    auto p = Spooled(2);
    p->cCopies = 3;
    p->epPageCollate = 1;
    Env_SetWord(p->dm.pdm.CollateType, 1);
    ASSERT_EQ(SP_FlushFile(p.get(), 0), 1);
    std::vector<int> markers;
    for (const Block& b : Blocks(g_written)) markers.push_back(b.collate);
    EXPECT_EQ(markers, (std::vector<int>{51, 51, 52, 52, 51, 51}));
    // Without the device mode's request no marker is written.
    g_written.clear();
    Env_SetWord(p->dm.pdm.CollateType, 0);
    p->CopySetsDone = 0;
    ASSERT_EQ(SP_FlushFile(p.get(), 0), 1);
    for (const Block& b : Blocks(g_written)) EXPECT_EQ(b.collate, 0);
}

TEST_F(SpoolStore, ABlankSideIsWhatEveryCompressionModeExpects) {
    constexpr DWORD kW = 100, kH = 40;
    for (DWORD mode = 0; mode <= 4; ++mode) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        const std::vector<BYTE> payload = SP_BlankPayload(mode, kW, kH, 0, 8);
        ASSERT_FALSE(payload.empty());
        if (mode == 0) {
            EXPECT_EQ(payload.size(), size_t{(kW + 7) / 8 * kH}) << "the raw white image";
        } else if (mode == 1) {
            EXPECT_EQ(payload, (std::vector<BYTE>{0xFF, 0x02}));
        } else if (mode == 3) {
            EXPECT_EQ(payload, (std::vector<BYTE>{0xFF, 0x02, 0, 0, 0, 0}));
        } else {
            EXPECT_GT(payload.size(), zdec::kBihSize) << "a JBIG entity with its own header";
        }
        PJL_PAGEINFO info{kW, kH, (kW + 7) / 8 * kH, static_cast<DWORD>(payload.size()), 0, 2, 8, 0, 0, 1, 1, 0,
                          static_cast<BYTE>(mode)};
        BYTE header[PJL_PAGE_HEADER_BYTES];
        PJL_PackPageHeader(info, header);
        std::vector<uint8_t> stream(header, header + PJL_PAGE_HEADER_BYTES);
        stream.insert(stream.end(), payload.begin(), payload.end());
        zdec::Options options;
        options.requireJob = false;
        const zdec::Stream s = zdec::DecodeStream(stream.data(), stream.size(), options);
        // The block stands alone (no job around it): only what is said
        // about the page itself counts.
        for (const zdec::Problem& pr : s.problems)
            if (pr.severity == zdec::Severity::Error && pr.page != 0 &&
                pr.text.find("outside a job") == std::string::npos)
                ADD_FAILURE() << pr.Message();
        ASSERT_EQ(s.PageCount(), 1u);
        const zdec::Page& page = s.jobs.at(0).pages.at(0);
        EXPECT_TRUE(page.decoded);
        EXPECT_EQ(page.countedBlackDots.value_or(1), 0u);
        if (PJL_ModeHasChecksum(mode)) {
            EXPECT_TRUE(page.checksumOk.value_or(true));
        }
    }
}

}  // namespace
