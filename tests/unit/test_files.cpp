// The file API on Windows paths: path mapping, dispositions and last errors,
// appends, links, finds, temporary names, moves and the C runtime functions.
#include "testroot.h"

#include "win32/windows.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr DWORD kErrorNegativeSeek = 131;
constexpr DWORD kErrorDirectory = 267;

std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }
std::string N(const std::u16string& s) { return Utf16ToUtf8(s); }

// The root as the platform sees it (canonical).
std::string Root() { return zplat::RootDir(); }

// A Windows path on Z: for a real path.
std::u16string ZPath(const std::string& real) {
    std::u16string w = u"Z:" + W(real);
    for (auto& c : w) {
        if (c == u'/') c = u'\\';
    }
    return w;
}

bool Exists(const std::string& real) {
    struct stat st;
    return lstat(real.c_str(), &st) == 0;
}

class CwdScope {
public:
    explicit CwdScope(const std::string& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~CwdScope() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

TEST(Root, FollowsTheEnvironmentAndHoldsTheStandardFolders) {
    zt::TempRoot outer;
    const std::string a = Root();
    {
        zt::TempRoot inner;
        EXPECT_NE(Root(), a);
        EXPECT_EQ(std::getenv("ZEP7K1_ROOT"), Root());
    }
    EXPECT_EQ(Root(), a);
    // A root named only by the environment is made on first use, once, even
    // when several threads ask at the same time.
    const std::string nested = outer.Dir() + "/nested/root";
    setenv("ZEP7K1_ROOT", nested.c_str(), 1);
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = zplat::RootDir(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, std::filesystem::canonical(nested).string());
    for (const char* rel : {"C/Windows/System32/spool/drivers/x64/3", "C/Windows/System32/spool/drivers/w32x86/3",
                            "C/Windows/System32/spool/PRINTERS", "C/Windows/temp", "C/Users/Public/Documents"}) {
        EXPECT_TRUE(std::filesystem::is_directory(nested + "/" + rel)) << rel;
    }
    EXPECT_TRUE(std::filesystem::is_directory(nested + "/C/Users/" + N(zplat::UserName()) + "/AppData/Local/Temp"));
}

TEST(MapPath, DrivesDotsAndRejectedForms) {
    zt::TempRoot root;
    const std::string r = Root();
    struct Case {
        std::u16string win;
        std::string real;  // "" = can't be mapped
    } cases[] = {
        {u"C:\\Windows\\System32", r + "/C/Windows/System32"},
        {u"c:/windows/SYSTEM32/", r + "/C/Windows/System32"},
        {u"C:\\Windows\\.\\temp\\..\\System32", r + "/C/Windows/System32"},
        {u"C:\\..\\..\\Windows", r + "/C/Windows"},
        {u"C:\\Windows\\..\\..\\..\\etc\\passwd", r + "/C/etc/passwd"},
        {u"\\\\?\\C:\\Windows\\temp", r + "/C/Windows/temp"},
        {u"D:\\data\\x.bin", r + "/D/data/x.bin"},
        {u"e:\\x", r + "/E/x"},
        {u"C:\\Users\\Public\\Documents\\NoSuch\\Deeper.TXT", r + "/C/Users/Public/Documents/NoSuch/Deeper.TXT"},
        {ZPath(r) + u"\\c\\WINDOWS\\system32", r + "/C/Windows/System32"},
        {u"Z:\\..\\..", "/"},
        {u"Z:\\", "/"},
        {u"\\\\server\\share\\file.txt", ""},
        {u"\\\\?\\UNC\\server\\share\\file.txt", ""},
        {u"\\\\.\\pipe\\name", ""},
        {u"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zplat::MapPath(c.win), c.real) << N(c.win);
    }
    EXPECT_EQ(zplat::MapPath(static_cast<LPCWSTR>(nullptr)), "");
    EXPECT_EQ(zplat::MapPath(std::u16string(u"C:\\a\0b", 6)), "");
}

TEST(MapPath, MatchesExistingNamesIgnoringCase) {
    zt::TempRoot root;
    const std::string docs = Root() + "/C/Users/Public/Documents";
    zt::WriteFile(docs + "/MixedCase.Ini", "x");
    zt::WriteFile(docs + "/ab.txt", "1");
    zt::WriteFile(docs + "/AB.txt", "2");
    zt::WriteFile(docs + "/Sub Dir/Inner.dat", "3");
    EXPECT_EQ(zplat::MapPath(u"C:\\users\\public\\documents\\MIXEDCASE.INI"), docs + "/MixedCase.Ini");
    // An exact name wins; else the choice among case variants is stable.
    EXPECT_EQ(zplat::MapPath(u"C:\\Users\\Public\\Documents\\ab.txt"), docs + "/ab.txt");
    EXPECT_EQ(zplat::MapPath(u"C:\\Users\\Public\\Documents\\AB.txt"), docs + "/AB.txt");
    EXPECT_EQ(zplat::MapPath(u"C:\\Users\\Public\\Documents\\Ab.TXT"), docs + "/AB.txt");
    EXPECT_EQ(zplat::MapPath(u"C:\\USERS\\public\\DOCUMENTS\\sub dir\\INNER.DAT"), docs + "/Sub Dir/Inner.dat");
    // A new name inside an existing folder keeps its spelling.
    EXPECT_EQ(zplat::MapPath(u"c:\\users\\public\\documents\\NewFile.Txt"), docs + "/NewFile.Txt");
}

TEST(MapPath, RelativeAndRootedPathsFollowTheCurrentFolder) {
    zt::TempRoot root;
    const std::string r = Root();
    {
        CwdScope cwd(r + "/C/Windows");
        EXPECT_EQ(zplat::MapPath(u"System32\\x.dll"), r + "/C/Windows/System32/x.dll");
        EXPECT_EQ(zplat::MapPath(u"..\\..\\..\\y"), r + "/C/y");  // can't leave the drive
        EXPECT_EQ(zplat::MapPath(u"\\Users"), r + "/C/Users");    // rooted on the current drive
        EXPECT_EQ(zplat::MapPath(u"c:temp"), r + "/C/Windows/temp");
        WCHAR buf[MAX_PATH];
        ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, buf), 0u);
        EXPECT_EQ(std::u16string(buf), u"C:\\Windows");
    }
    CwdScope cwd(r);
    EXPECT_EQ(zplat::MapPath(u"sub\\f.txt"), r + "/sub/f.txt");
}

TEST(UnmapPath, InsideTheRootOnDrivesElsewhereOnZ) {
    zt::TempRoot root;
    const std::string r = Root();
    EXPECT_EQ(zplat::UnmapPath(r + "/C/Windows/System32"), u"C:\\Windows\\System32");
    EXPECT_EQ(zplat::UnmapPath(r + "/C"), u"C:\\");
    EXPECT_EQ(zplat::UnmapPath(r + "/C/Windows/../Users"), u"C:\\Users");
    EXPECT_EQ(zplat::UnmapPath(r + "/D/x"), u"D:\\x");
    EXPECT_EQ(zplat::UnmapPath("/etc/hosts"), u"Z:\\etc\\hosts");
    EXPECT_EQ(zplat::UnmapPath(r + "/.locks"), ZPath(r + "/.locks"));
    EXPECT_EQ(zplat::UnmapPath(r + "/Cx/y"), ZPath(r + "/Cx/y"));
    for (const std::string& p : {r + "/C/Windows/System32", std::string("/usr/lib"), r + "/D/a/b"}) {
        EXPECT_EQ(zplat::MapPath(zplat::UnmapPath(p)), p);
    }
}

TEST(Folders, StandardFoldersExistAndSizesFollowWindows) {
    zt::TempRoot root;
    struct Folder {
        UINT (*get)(LPWSTR, UINT);
        std::u16string expect;
    } folders[] = {
        {GetSystemDirectoryW, u"C:\\Windows\\System32"},
        {GetWindowsDirectoryW, u"C:\\Windows"},
    };
    for (const auto& f : folders) {
        WCHAR buf[MAX_PATH];
        EXPECT_EQ(f.get(buf, MAX_PATH), f.expect.size());
        EXPECT_EQ(std::u16string(buf), f.expect);
        // Too small: the size needed including the terminator, nothing written.
        WCHAR small[4] = {u'x', 0, 0, 0};
        EXPECT_EQ(f.get(small, 4), f.expect.size() + 1);
        EXPECT_EQ(small[0], u'x');
    }
    WCHAR temp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, temp);
    ASSERT_GT(n, 3u);
    EXPECT_EQ(temp[n - 1], u'\\');
    EXPECT_EQ(std::u16string(temp), u"C:\\Users\\" + zplat::UserName() + u"\\AppData\\Local\\Temp\\");
    for (const char16_t* dir :
         {u"C:\\Windows\\temp", u"C:\\Windows\\System32\\spool\\drivers\\x64\\3",
          u"C:\\Windows\\System32\\spool\\drivers\\w32x86\\3", u"C:\\Windows\\System32\\spool\\PRINTERS",
          u"C:\\Users\\Public\\Documents", static_cast<const char16_t*>(temp)}) {
        EXPECT_EQ(GetFileAttributesW(dir), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY)) << N(dir);
    }
    char ansi[MAX_PATH];
    EXPECT_EQ(GetSystemDirectoryA(ansi, MAX_PATH), 19u);
    EXPECT_STREQ(ansi, "C:\\Windows\\System32");
}

// Another logged-on user, played: GetUserNameW and the temporary folder
// follow, and the process's own user comes back with an empty name.
TEST(Folders, APlayedUserHasTheirOwnNameAndTemporaryFolder) {
    zt::TempRoot root;
    const std::u16string own = zplat::UserName();
    zplat::SetUserName(u"alice");
    WCHAR name[64];
    DWORD size = 3;
    EXPECT_FALSE(GetUserNameW(name, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 6u);
    size = 64;
    ASSERT_TRUE(GetUserNameW(name, &size));
    EXPECT_EQ(std::u16string(name), u"alice");
    EXPECT_EQ(size, 6u);
    WCHAR temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    EXPECT_EQ(std::u16string(temp), u"C:\\Users\\alice\\AppData\\Local\\Temp\\");
    EXPECT_EQ(GetFileAttributesW(temp), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    zplat::SetUserName(u"");
    size = 64;
    ASSERT_TRUE(GetUserNameW(name, &size));
    EXPECT_EQ(std::u16string(name), own);
}

TEST(Folders, FullPathNameIsLexical) {
    zt::TempRoot root;
    WCHAR buf[MAX_PATH];
    LPWSTR part = nullptr;
    DWORD n = GetFullPathNameW(u"c:/a/../b/./c.txt", MAX_PATH, buf, &part);
    EXPECT_EQ(std::u16string(buf), u"C:\\b\\c.txt");
    EXPECT_EQ(n, 10u);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(std::u16string(part), u"c.txt");
    EXPECT_GT(GetFullPathNameW(u"C:\\x\\y", 3, buf, nullptr), 3u);
}

// CreateFileW's dispositions on an existing and a missing file: result, last
// error (set even on success) and what the file holds afterwards.
TEST(CreateFile, DispositionsAndLastErrors) {
    zt::TempRoot root;
    const std::u16string path = u"C:\\Users\\Public\\Documents\\disp.bin";
    const std::string real = Root() + "/C/Users/Public/Documents/disp.bin";
    struct Case {
        DWORD disposition;
        bool exists;
        bool ok;
        DWORD error;
        const char* after;  // nullptr: no file
    } cases[] = {
        {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.exists ? " existing" : " missing"));
        unlink(real.c_str());
        if (c.exists) zt::WriteFile(real, "old");
        SetLastError(12345);
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, c.disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
        if (c.after) {
            EXPECT_EQ(zt::ReadFile(real), c.after);
        } else {
            EXPECT_FALSE(Exists(real));
        }
    }
    // A missing folder is not a missing file.
    for (DWORD disp : {DWORD(CREATE_NEW), DWORD(OPEN_EXISTING), DWORD(OPEN_ALWAYS)}) {
        HANDLE h = CreateFileW(u"C:\\NoFolder\\f.bin", GENERIC_WRITE, 0, nullptr, disp, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    }
    // A folder is not a file; an unknown disposition is refused.
    EXPECT_EQ(CreateFileW(u"C:\\Windows", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, 99, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CreateFileW(u"\\\\server\\share\\x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // A read-only file is neither replaced nor written to, but can be read.
    zt::WriteFile(real, "keep");
    chmod(real.c_str(), 0444);
    for (DWORD disp : {DWORD(CREATE_ALWAYS), DWORD(OPEN_EXISTING), DWORD(OPEN_ALWAYS), DWORD(TRUNCATE_EXISTING)}) {
        EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disp, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    EXPECT_EQ(CreateFileW(path.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(zt::ReadFile(real), "keep");
    HANDLE ro = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(ro, INVALID_HANDLE_VALUE);
    CloseHandle(ro);
    // Created read-only: the creating handle may still write.
    unlink((real + "2").c_str());
    HANDLE h = CreateFileW((path + u"2").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, "ro", 2, &n, nullptr));
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesW((path + u"2").c_str()), DWORD(FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(zt::ReadFile(real + "2"), "ro");
}

TEST(CreateFile, ReadWriteSeekAndSize) {
    zt::TempRoot root;
    const std::u16string path = u"C:\\Windows\\temp\\rw.bin";
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
    char buf[32] = {};
    ASSERT_TRUE(ReadFile(h, buf, 5, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "hello");
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // short read at the end
    EXPECT_EQ(std::string(buf, n), " world");
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // end: success, nothing read
    EXPECT_EQ(n, 0u);
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(h, &high), 11u);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(SetFilePointer(h, -6, nullptr, FILE_END), 5u);
    ASSERT_TRUE(SetEndOfFile(h));
    LONGLONG size = 0;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size, 5);
    EXPECT_EQ(SetFilePointer(h, -100, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), kErrorNegativeSeek);
    LONG hi = 1;  // 4 GiB + 2: a 64-bit position through the high half
    EXPECT_EQ(SetFilePointer(h, 2, &hi, FILE_BEGIN), 2u);
    EXPECT_EQ(hi, 1);
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(zt::ReadFile(Root() + "/C/Windows/temp/rw.bin"), "hello");

    // Reading through a handle opened for writing only is refused.
    h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(CreateFile, AppendDataWritesAtTheEnd) {
    zt::TempRoot root;
    const std::string real = Root() + "/C/Windows/temp/log.txt";
    zt::WriteFile(real, "abc");
    HANDLE a = CreateFileW(u"C:\\Windows\\temp\\LOG.TXT", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    HANDLE b = CreateFileW(u"C:\\Windows\\temp\\log.txt", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    SetFilePointer(a, 0, nullptr, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(a, "def", 3, &n, nullptr));
    ASSERT_TRUE(WriteFile(b, "ghi", 3, &n, nullptr));
    SetFilePointer(a, 1, nullptr, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(a, "jkl", 3, &n, nullptr));
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_EQ(zt::ReadFile(real), "abcdefghijkl");
}

TEST(CreateFile, ShortWriteIsAFailure) {
    zt::TempRoot root;
    if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    HANDLE h = CreateFileW(u"Z:\\dev\\full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 99;
    EXPECT_FALSE(WriteFile(h, "data", 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(n, 0u);
    CloseHandle(h);
}

TEST(CreateFile, NulIsTheNullDevice) {
    zt::TempRoot root;
    for (const char16_t* name : {u"NUL", u"nul:", u"\\\\.\\NUL"}) {
        HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << N(name);
        DWORD n = 0;
        EXPECT_TRUE(WriteFile(h, "gone", 4, &n, nullptr));
        EXPECT_EQ(n, 4u);
        char c;
        EXPECT_TRUE(ReadFile(h, &c, 1, &n, nullptr));
        EXPECT_EQ(n, 0u);
        CloseHandle(h);
    }
    // Other device paths need the device layer.
    EXPECT_EQ(CreateFileW(u"\\\\?\\usb#vid_0000#1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(CreateFile, ReparsePointFlagRefusesLinks) {
    zt::TempRoot root;
    const std::string dir = Root() + "/C/Users/Public/Documents";
    zt::WriteFile(dir + "/target.ini", "secret");
    ASSERT_EQ(symlink((dir + "/target.ini").c_str(), (dir + "/link.ini").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/nowhere.ini").c_str(), (dir + "/dangling.ini").c_str()), 0);
    const DWORD flag = FILE_FLAG_OPEN_REPARSE_POINT;
    for (DWORD disp : {DWORD(OPEN_EXISTING), DWORD(OPEN_ALWAYS), DWORD(CREATE_ALWAYS), DWORD(TRUNCATE_EXISTING)}) {
        HANDLE h = CreateFileW(u"C:\\Users\\Public\\Documents\\link.ini", GENERIC_WRITE, 0, nullptr, disp, flag,
                               nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << disp;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << disp;
        h = CreateFileW(u"C:\\Users\\Public\\Documents\\dangling.ini", GENERIC_WRITE, 0, nullptr, disp, flag,
                        nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << disp;
    }
    EXPECT_EQ(zt::ReadFile(dir + "/target.ini"), "secret");
    EXPECT_FALSE(Exists(dir + "/nowhere.ini"));
    // Without the flag the link is followed.
    HANDLE h = CreateFileW(u"C:\\Users\\Public\\Documents\\link.ini", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[16];
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "secret");
    CloseHandle(h);
}

// A descriptor string decides the permissions of what CreateFileW and
// CreateDirectoryW create: owner-only entries keep everyone else out; an
// existing file keeps its own; strings outside what is understood fail.
TEST(Security, DescriptorsSetThePermissionsOfNewFilesAndFolders) {
    zt::TempRoot root;
    const std::string dir = Root() + "/C/Users/Public/Documents";
    struct Case {
        const char16_t* sddl;
        mode_t file, folder;
    };
    const Case cases[] = {
        {u"D:P(A;;FA;;;OW)", 0600, 0700},
        {u"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)", 0600, 0700},
        {u"D:(A;;GA;;;OW)(A;;GR;;;WD)", 0644, 0755},
        {u"D:AI(A;OICI;FRFW;;;CO)", 0600, 0700},
    };
    const mode_t mask = umask(0);
    umask(mask);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(N(c.sddl));
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr));
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        const std::u16string name = u"C:\\Users\\Public\\Documents\\f" + Utf8ToUtf16(std::to_string(n));
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
        struct stat st {};
        ASSERT_EQ(stat((dir + "/f" + std::to_string(n)).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.file & ~mask);
        const std::u16string folder = u"C:\\Users\\Public\\Documents\\d" + Utf8ToUtf16(std::to_string(n));
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), &sa));
        ASSERT_EQ(stat((dir + "/d" + std::to_string(n)).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.folder & ~mask);
        LocalFree(sd);
        ++n;
    }
    // An existing file keeps its permissions.
    zt::WriteFile(dir + "/old", "x");
    ASSERT_EQ(chmod((dir + "/old").c_str(), 0644), 0);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE h = CreateFileW(u"C:\\Users\\Public\\Documents\\old", GENERIC_WRITE, 0, &sa, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    struct stat st {};
    ASSERT_EQ(stat((dir + "/old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    LocalFree(sd);
    for (const char16_t* bad : {u"", u"O:BA", u"D:P(A;;FA;;;XX)", u"D:P(D;;FA;;;OW)", u"D:P(A;;ZZ;;;OW)",
                                u"D:P(A;;FA;;;OW", u"D:Q(A;;FA;;;OW)"}) {
        PSECURITY_DESCRIPTOR none = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(bad, SDDL_REVISION_1, &none, nullptr))
            << N(bad);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(none, nullptr);
    }
}

TEST(Attributes, KindsAndMissingPaths) {
    zt::TempRoot root;
    const std::string dir = Root() + "/C/Users/Public/Documents";
    zt::WriteFile(dir + "/plain.txt", "x");
    zt::WriteFile(dir + "/ro.txt", "x");
    chmod((dir + "/ro.txt").c_str(), 0444);
    ASSERT_EQ(symlink((dir + "/plain.txt").c_str(), (dir + "/ln.txt").c_str()), 0);
    ASSERT_EQ(symlink(Root().c_str(), (dir + "/lndir").c_str()), 0);
    EXPECT_EQ(GetFileAttributesW(u"C:\\Users\\Public\\Documents\\plain.txt"), DWORD(FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Users\\Public\\Documents\\RO.TXT"), DWORD(FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Users\\Public\\Documents\\ln.txt"), DWORD(FILE_ATTRIBUTE_REPARSE_POINT));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Users\\Public\\Documents\\lndir"),
              DWORD(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Users\\Public\\Documents\\"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Users\\Public\\Documents\\none.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Users\\Nobody\\none.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(Find, WildcardsIgnoreCaseAndSkipDotEntries) {
    zt::TempRoot root;
    const std::string dir = Root() + "/C/Users/Public/Documents/find";
    for (const char* f : {"a.txt", "B.TXT", "ab.txt", "c.bmp", "noext", "x.txt.bak"}) zt::WriteFile(dir + "/" + f, "12");
    std::filesystem::create_directories(dir + "/Sub");
    auto find = [](const std::u16string& pattern) {
        std::vector<std::string> names;
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE) return names;
        do {
            names.push_back(N(fd.cFileName));
        } while (FindNextFileW(h, &fd));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(h));
        return names;
    };
    const std::u16string base = u"C:\\Users\\Public\\Documents\\FIND\\";
    using V = std::vector<std::string>;
    EXPECT_EQ(find(base + u"*.txt"), (V{"a.txt", "ab.txt", "B.TXT"}));
    EXPECT_EQ(find(base + u"?.TXT"), (V{"a.txt", "B.TXT"}));
    EXPECT_EQ(find(base + u"*"), (V{"a.txt", "ab.txt", "B.TXT", "c.bmp", "noext", "Sub", "x.txt.bak"}));
    EXPECT_EQ(find(base + u"*.*"), (V{"a.txt", "ab.txt", "B.TXT", "c.bmp", "noext", "Sub", "x.txt.bak"}));
    EXPECT_EQ(find(base + u"noext.*"), (V{"noext"}));
    EXPECT_EQ(find(base + u"*t.b*"), (V{"x.txt.bak"}));
    EXPECT_EQ(find(base + u"c.BMP"), (V{"c.bmp"}));
    EXPECT_EQ(find(u"C:\\Users\\Public\\Documents\\find"), (V{"find"}));

    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((base + u"c.bmp").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.nFileSizeLow, 2u);
    EXPECT_EQ(fd.dwFileAttributes, DWORD(FILE_ATTRIBUTE_NORMAL));
    FindClose(h);
    h = FindFirstFileW((base + u"Sub").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.dwFileAttributes, DWORD(FILE_ATTRIBUTE_DIRECTORY));
    FindClose(h);

    EXPECT_EQ(FindFirstFileW((base + u"*.doc").c_str(), &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(FindFirstFileW(u"C:\\NoSuchFolder\\*", &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(FindFirstFileW(base.c_str(), &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(TempFileName, CreatesDistinctFilesWithAShortPrefix) {
    zt::TempRoot root;
    WCHAR tempDir[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, tempDir), 0u);
    const std::regex shape(R"(.*\\abc[0-9A-F]{4}\.tmp)");
    std::set<std::u16string> names;
    std::set<UINT> numbers;
    for (int i = 0; i < 200; ++i) {
        WCHAR name[MAX_PATH];
        UINT n = GetTempFileNameW(tempDir, u"abcdef", 0, name);
        ASSERT_NE(n, 0u);
        EXPECT_TRUE(std::regex_match(N(name), shape)) << N(name);
        EXPECT_TRUE(names.insert(name).second);
        EXPECT_TRUE(numbers.insert(n).second);
        EXPECT_EQ(zt::ReadFile(zplat::MapPath(name)), "");
        EXPECT_EQ(GetFileAttributesW(name), DWORD(FILE_ATTRIBUTE_NORMAL));
    }
    // A given number only builds the name.
    WCHAR name[MAX_PATH];
    EXPECT_EQ(GetTempFileNameW(u"C:\\Windows\\temp", u"$", 0x2a, name), 0x2au);
    EXPECT_EQ(std::u16string(name), u"C:\\Windows\\temp\\$002A.tmp");
    EXPECT_EQ(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES);
    // The folder must exist.
    EXPECT_EQ(GetTempFileNameW(u"C:\\NoFolder", u"$", 0, name), 0u);
    EXPECT_EQ(GetLastError(), kErrorDirectory);
}

TEST(TempFileName, ConcurrentCallersGetDistinctNames) {
    zt::TempRoot root;
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::vector<std::u16string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                WCHAR name[MAX_PATH];
                if (GetTempFileNameW(u"C:\\Windows\\temp", u"$", 0, name)) got[t].push_back(name);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::u16string> all;
    for (auto& v : got) {
        EXPECT_EQ(v.size(), size_t(kEach));
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
}

TEST(TempFileName, NeverTakesAnExistingName) {
    zt::TempRoot root;
    // Every number but two is taken: the two free ones come out (whatever
    // the starting point), then the folder is full.
    const std::string dir = Root() + "/C/Windows/temp/full";
    std::filesystem::create_directories(dir);
    for (UINT n = 1; n <= 0xFFFF; ++n) {
        if (n == 0x0001 || n == 0xBEEF) continue;
        char name[32];
        std::snprintf(name, sizeof name, "/t%04X.tmp", n);
        int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "taken", 5), 5);
        close(fd);
    }
    std::set<UINT> got;
    WCHAR name[MAX_PATH];
    for (int i = 0; i < 2; ++i) {
        UINT n = GetTempFileNameW(u"C:\\Windows\\temp\\full\\", u"t", 0, name);
        got.insert(n);
    }
    EXPECT_EQ(got, (std::set<UINT>{0x0001, 0xBEEF}));
    EXPECT_EQ(GetTempFileNameW(u"C:\\Windows\\temp\\full", u"t", 0, name), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(zt::ReadFile(dir + "/t1234.tmp"), "taken");
}

TEST(Move, ReplaceOnlyWhenAskedAndCaseOnlyRenames) {
    zt::TempRoot root;
    const std::string dir = Root() + "/C/Windows/temp";
    zt::WriteFile(dir + "/src.txt", "new");
    zt::WriteFile(dir + "/dst.txt", "old");
    EXPECT_FALSE(MoveFileExW(u"C:\\Windows\\temp\\src.txt", u"C:\\Windows\\temp\\dst.txt", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(zt::ReadFile(dir + "/src.txt"), "new");
    EXPECT_EQ(zt::ReadFile(dir + "/dst.txt"), "old");
    EXPECT_TRUE(MoveFileExW(u"C:\\Windows\\temp\\SRC.txt", u"C:\\Windows\\temp\\DST.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(zt::ReadFile(dir + "/dst.txt"), "new");
    EXPECT_FALSE(Exists(dir + "/src.txt"));
    EXPECT_FALSE(MoveFileExW(u"C:\\Windows\\temp\\src.txt", u"C:\\Windows\\temp\\x.txt", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(MoveFileW(u"C:\\Windows\\temp\\dst.txt", u"C:\\Windows\\temp\\Dst.TXT"));
    EXPECT_TRUE(Exists(dir + "/Dst.TXT"));
    EXPECT_FALSE(Exists(dir + "/dst.txt"));
}

TEST(Copy, FailIfExistsAndNeverOntoItself) {
    zt::TempRoot root;
    const std::string dir = Root() + "/C/Windows/temp";
    zt::WriteFile(dir + "/a.bin", "AAAA");
    zt::WriteFile(dir + "/b.bin", "B");
    EXPECT_FALSE(CopyFileW(u"C:\\Windows\\temp\\a.bin", u"C:\\Windows\\temp\\b.bin", TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(zt::ReadFile(dir + "/b.bin"), "B");
    EXPECT_TRUE(CopyFileW(u"C:\\Windows\\temp\\a.bin", u"C:\\Windows\\temp\\b.bin", FALSE));
    EXPECT_EQ(zt::ReadFile(dir + "/b.bin"), "AAAA");
    EXPECT_TRUE(CopyFileW(u"C:\\Windows\\temp\\a.bin", u"C:\\Windows\\temp\\c.bin", TRUE));
    EXPECT_EQ(zt::ReadFile(dir + "/c.bin"), "AAAA");
    EXPECT_FALSE(CopyFileW(u"C:\\Windows\\temp\\a.bin", u"C:\\Windows\\temp\\A.BIN", FALSE));
    EXPECT_EQ(zt::ReadFile(dir + "/a.bin"), "AAAA");
    EXPECT_FALSE(CopyFileW(u"C:\\Windows\\temp\\none", u"C:\\Windows\\temp\\d.bin", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(Exists(dir + "/d.bin"));
}

TEST(DeleteAndFolders, LastErrors) {
    zt::TempRoot root;
    const std::string dir = Root() + "/C/Windows/temp";
    EXPECT_FALSE(DeleteFileW(u"C:\\Windows\\temp\\none"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(DeleteFileW(u"C:\\Windows\\temp"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    zt::WriteFile(dir + "/ro", "x");
    chmod((dir + "/ro").c_str(), 0444);
    EXPECT_FALSE(DeleteFileW(u"C:\\Windows\\temp\\RO"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    chmod((dir + "/ro").c_str(), 0644);
    EXPECT_TRUE(DeleteFileW(u"C:\\Windows\\temp\\RO"));
    EXPECT_FALSE(Exists(dir + "/ro"));

    EXPECT_TRUE(CreateDirectoryW(u"C:\\Windows\\temp\\NewDir", nullptr));
    EXPECT_FALSE(CreateDirectoryW(u"C:\\Windows\\temp\\newdir", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(CreateDirectoryW(u"C:\\Windows\\temp\\a\\b", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    zt::WriteFile(dir + "/NewDir/f", "x");
    EXPECT_FALSE(RemoveDirectoryW(u"C:\\Windows\\temp\\NewDir"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    unlink((dir + "/NewDir/f").c_str());
    EXPECT_TRUE(RemoveDirectoryW(u"C:\\Windows\\temp\\NEWDIR"));
    EXPECT_FALSE(Exists(dir + "/NewDir"));
}

TEST(Runtime, WfopenRenameRemove) {
    zt::TempRoot root;
    const std::string dir = Root() + "/C/Windows/temp";
    FILE* f = _wfopen(u"C:\\Windows\\temp\\rt.bin", u"wb");
    ASSERT_NE(f, nullptr);
    fputs("one", f);
    fclose(f);
    f = _wfopen(u"C:\\Windows\\TEMP\\RT.BIN", u"ab+");
    ASSERT_NE(f, nullptr);
    fputs("two", f);
    fseek(f, 0, SEEK_SET);
    char buf[16] = {};
    EXPECT_EQ(fread(buf, 1, sizeof buf, f), 6u);
    EXPECT_EQ(std::string(buf, 6), "onetwo");
    fclose(f);

    errno = 0;
    EXPECT_EQ(_wfopen(u"C:\\Windows\\temp\\missing", u"rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(_wfopen(u"C:\\Windows\\temp", u"r"), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(_wfopen(u"C:\\Windows\\temp\\rt.bin", u"q"), nullptr);
    EXPECT_EQ(errno, EINVAL);

    zt::WriteFile(dir + "/other.bin", "other");
    EXPECT_EQ(_wrename(u"C:\\Windows\\temp\\rt.bin", u"C:\\Windows\\temp\\other.bin"), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(zt::ReadFile(dir + "/other.bin"), "other");
    EXPECT_EQ(_wrename(u"C:\\Windows\\temp\\rt.bin", u"C:\\Windows\\temp\\moved.bin"), 0);
    EXPECT_EQ(zt::ReadFile(dir + "/moved.bin"), "onetwo");
    EXPECT_EQ(_wremove(u"C:\\Windows\\temp\\moved.bin"), 0);
    EXPECT_EQ(_wremove(u"C:\\Windows\\temp\\moved.bin"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(CreateFile, AnsiPathsUseTheAnsiCodePage) {
    zt::TempRoot root;
    HANDLE h = CreateFileA("C:\\Windows\\temp\\caf\xe9.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(Exists(Root() + "/C/Windows/temp/caf\xc3\xa9.txt"));
}

}  // namespace
