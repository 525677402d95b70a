// File locations, settings files and the small file functions.
#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "debugcapture.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using zt::DebugCapture;

const std::u16string kShared = u"C:\\Users\\Public\\Documents\\";
const std::u16string kSystem = u"C:\\Windows\\System32\\";

void TraceOn() {
    const std::u16string sw = kShared + u"QovPrinter.ini";
    const char16_t* keys[] = {u"DebugLevel", u"WMsg2File", u"Drv", u"UI", u"LM", u"SM", u"DLL32"};
    const char16_t* values[] = {u"1", u"0", u"0", u"1", u"0", u"0", u"0"};
    for (int i = 0; i < 7; ++i) WritePrivateProfileStringW(u"Debug", keys[i], values[i], sw.c_str());
    Dbg_Init(DBG_MODULE_UI, (kShared + u"Zep7k1.ini").c_str());
    ASSERT_EQ(Dbg_IsOn(), 1);
}

std::u16string Lower(std::u16string s) {
    for (auto& c : s) c = towlower16(c);
    return s;
}

std::u16string UserTemp() {
    WCHAR t[MAX_PATH];
    GetTempPathW(MAX_PATH, t);
    return t;
}

std::u16string CurrentDir() {
    WCHAR t[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, t);
    std::u16string s = t;
    if (s.back() != u'\\') s += u'\\';
    return s;
}

std::string Real(const std::u16string& windowsPath) { return zplat::MapPath(windowsPath); }

std::string Bytes(const std::u16string& windowsPath) { return zt::ReadFile(Real(windowsPath)); }

std::string Utf16Le(const std::u16string& s) {
    std::string out = "\xFF\xFE";
    for (char16_t c : s) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

std::u16string Path(DWORD request, int* rc = nullptr) {
    WCHAR buf[520] = {};
    int r = MISC_GetPathName(buf, 520, request);
    if (rc) *rc = r;
    return buf;
}

// --- MISC_GetPathName ---

TEST(GetPathName, FixedRequests) {
    zt::TempRoot root;
    zt::FakeClockScope clock;
    struct Case {
        DWORD request;
        std::u16string expect;
        bool createdUnicode;  // the settings-file check made the file
    } cases[] = {
        {0, kShared, false},
        {1, kShared + u"wmZep7k1.ini", true},
        {2, kShared + u"Zep7smen.ini", false},
        {4, kShared + u"Zep7k1sm.exe", false},
        {8, kShared + u"Zep7k1.ini", true},
        {128, kShared + u"Zep7k1sm.exe", false},
        {256, kShared + u"DovovuRuvuruzE3.ini", false},
        {0x10000, u"C:\\Windows\\temp\\", false},
        {0x20000, kSystem, false},
        {0x40000, u"C:\\Windows\\", false},
        {0x80000, CurrentDir(), false},
        {0x200000, UserTemp(), false},
        {0x200008, UserTemp() + u"Zep7k1.ini", true},
        {0x20002, kSystem + u"Zep7smen.ini", false},
        {0x20004, kSystem + u"Zep7k1sm.exe", false},
        {0x100080, kSystem + u"spool\\drivers\\x64\\3\\Zep7k1sm.exe", false},
        {0x100000, kSystem + u"spool\\drivers\\x64\\3\\", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        int rc = 0;
        const std::u16string p = Path(c.request, &rc);
        ASSERT_EQ(rc, 1);
        EXPECT_EQ(Lower(p), Lower(c.expect));
        const std::u16string folder = p.substr(0, p.find_last_of(u'\\') + 1);
        EXPECT_TRUE(fs::is_directory(Real(folder)));
        if (c.createdUnicode) {
            EXPECT_EQ(Bytes(p), "\xFF\xFE");
        } else if (p.back() != u'\\') {
            EXPECT_FALSE(fs::exists(Real(p)));
        }
    }
    // No settings-file check waited: missing files are created at once.
    EXPECT_EQ(clock.clock.Slept(), 0u);
}

TEST(GetPathName, DriverFolderOfThe32BitStatusMonitor) {
    zt::TempRoot root;
    MISC_SetDriverArch(MISC_ARCH_W32X86);
    const std::u16string p = Path(0x100080);
    const std::u16string f = Path(0x100000);
    MISC_SetDriverArch(MISC_ARCH_X64);
    EXPECT_EQ(Lower(p), Lower(kSystem + u"spool\\drivers\\w32x86\\3\\Zep7k1sm.exe"));
    EXPECT_EQ(Lower(f), Lower(kSystem + u"spool\\drivers\\w32x86\\3\\"));
    EXPECT_EQ(Lower(Path(0x100080)), Lower(kSystem + u"spool\\drivers\\x64\\3\\Zep7k1sm.exe"));
}

TEST(GetPathName, BadBaseOrMissingFolderFails) {
    zt::TempRoot root;
    DebugCapture cap;
    TraceOn();
    for (DWORD request : {0x030000u, 0x400000u, 0xFFFF0008u, 0x110000u}) {
        SCOPED_TRACE(request);
        cap.Clear();
        int rc = 1;
        Path(request, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(cap.Has("get directory fail!"));
    }
    // The shared data folder named by the registry does not exist.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, kRegShellFolders, &key), ERROR_SUCCESS);
    const char16_t gone[] = u"C:\\Nowhere";
    ASSERT_EQ(RegSetValueExW(key, kRegCommonDocuments, 0, REG_SZ, reinterpret_cast<const BYTE*>(gone), sizeof gone),
              ERROR_SUCCESS);
    cap.Clear();
    int rc = 1;
    Path(8, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(cap.Has("directory C:\\Nowhere\\ not exist"));
    // No value at all.
    ASSERT_EQ(RegDeleteValueW(key, kRegCommonDocuments), ERROR_SUCCESS);
    RegCloseKey(key);
    cap.Clear();
    Path(0, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(cap.Has("get directory fail!"));
}

TEST(GetPathName, TooSmallBufferFails) {
    zt::TempRoot root;
    WCHAR small[12];
    EXPECT_EQ(MISC_GetPathName(small, 12, 8), 0);
    WCHAR tiny[30];
    EXPECT_EQ(MISC_GetPathName(tiny, 30, 16), 0);  // folder fits, the temporary name does not
}

TEST(GetPathName, LanguageFileTable) {
    zt::TempRoot root;
    struct Case {
        DWORD lang;
        const char16_t* file;
    } cases[] = {
        {0x0804, u"Zep7smcs.ini"}, {0x0404, u"Zep7smct.ini"}, {0x040C, u"Zep7smfr.ini"}, {0x0C0A, u"Zep7smsp.ini"},
        {0x0407, u"Zep7smgr.ini"}, {0x0415, u""},             {0x0419, u"Zep7smru.ini"}, {0x0410, u"Zep7smit.ini"},
        {0x041F, u"Zep7smtk.ini"}, {0x0416, u"Zep7smbr.ini"}, {0x0401, u"Zep7smar.ini"}, {0x0429, u"Zep7smpr.ini"},
        {0x0409, u"Zep7smen.ini"}, {0x0000, u"Zep7smen.ini"}, {0x0411, u"Zep7smen.ini"},
    };
    EXPECT_EQ(Lower(Path(0x20002)), Lower(kSystem + u"Zep7smen.ini"));  // no value yet
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        ASSERT_EQ(MISC_SetRegValue(MISC_REG_LANGUAGE, c.lang, kModelName), 1);
        EXPECT_EQ(Lower(Path(0x20002)), Lower(kSystem + c.file));
    }
}

TEST(GetPathName, OldSystemsUseTheTemporaryFolder) {
    zt::TempRoot root;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"software\\microsoft\\windows nt\\currentversion", &key),
              ERROR_SUCCESS);
    auto set = [&](const char16_t* name, DWORD v) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v), ERROR_SUCCESS);
    };
    set(u"Platform", VER_PLATFORM_WIN32_WINDOWS);
    set(u"Major", 4);
    set(u"Minor", 10);
    RegCloseKey(key);
    EXPECT_EQ(MISC_GetOSVersion(), MISC_OS_WIN98);
    EXPECT_EQ(Lower(Path(0)), Lower(UserTemp()));
}

TEST(OSVersion, CodesBySystem) {
    zt::TempRoot root;
    struct Case {
        DWORD platform, major, minor;
        int code;
    } cases[] = {
        {0, 3, 10, 2},     {1, 4, 0, 4},      {1, 4, 10, 8},     {1, 4, 90, 16},  {2, 3, 51, 32},
        {2, 4, 0, 64},     {2, 5, 1, 256},    {2, 6, 0, 512},    {2, 6, 1, 2048}, {2, 6, 2, 4096},
        {2, 6, 3, 8192},   {2, 6, 4, 512},    {2, 10, 0, 16384}, {3, 1, 0, 128},
    };
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"software\\microsoft\\windows nt\\currentversion", &key),
              ERROR_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        RegSetValueExW(key, u"Platform", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.platform), 4);
        RegSetValueExW(key, u"Major", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.major), 4);
        RegSetValueExW(key, u"Minor", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.minor), 4);
        EXPECT_EQ(MISC_GetOSVersion(), c.code);
    }
    RegCloseKey(key);
}

// --- settings files ---

TEST(SettingsFile, MissingFileIsCreatedWithTheMarkOnly) {
    zt::TempRoot root;
    zt::FakeClockScope clock;
    const std::u16string ini = kShared + u"Zep7k1.ini";
    ASSERT_FALSE(fs::exists(Real(ini)));
    EXPECT_EQ(MISC_CheckUniFile(ini.c_str()), MISC_UNI_NOT_FOUND);
    EXPECT_EQ(clock.clock.Slept(), 0u);
    EXPECT_EQ(Path(8), ini);
    EXPECT_EQ(Bytes(ini), "\xFF\xFE");
    EXPECT_EQ(MISC_CheckUniFile(ini.c_str()), MISC_UNI_OK);
    EXPECT_EQ(clock.clock.Slept(), 0u);
    // A missing folder is "missing" as well.
    EXPECT_EQ(MISC_CheckUniFile(u"C:\\NoFolder\\x.ini"), MISC_UNI_NOT_FOUND);
}

TEST(SettingsFile, AnsiFileIsConvertedWithItsValues) {
    zt::TempRoot root;
    zt::FakeClockScope clock;
    const std::u16string ini = kShared + u"Zep7k1.ini";
    zt::WriteFile(Real(ini), "[Printer Information]\r\nPrinterName=Caf\xE9 Laser\r\nShowQovSM=0\r\n[Debug]\r\nDrv=1\r\n");
    EXPECT_EQ(MISC_CheckUniFile(ini.c_str()), MISC_UNI_NOT_UNICODE);
    EXPECT_EQ(Path(8), ini);
    const std::string bytes = Bytes(ini);
    EXPECT_EQ(bytes, Utf16Le(u"[Printer Information]\r\nPrinterName=Caf\u00e9 Laser\r\nShowQovSM=0\r\n[Debug]\r\nDrv=1\r\n"));
    WCHAR v[64];
    GetPrivateProfileStringW(kSecPrinterInfo, kKeyPrinterName, u"", v, 64, ini.c_str());
    EXPECT_EQ(std::u16string(v), u"Caf\u00e9 Laser");
    EXPECT_EQ(GetPrivateProfileIntW(kSecDebug, kKeyDrv, 0, ini.c_str()), 1u);
    // Written as Unicode from now on.
    ASSERT_TRUE(WritePrivateProfileStringW(kSecPrinterInfo, kKeyStatus, u"\u4e2d", ini.c_str()));
    GetPrivateProfileStringW(kSecPrinterInfo, kKeyStatus, u"", v, 64, ini.c_str());
    EXPECT_EQ(std::u16string(v), u"\u4e2d");
    // No temporary file is left beside it.
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(Real(kShared))) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"Zep7k1.ini"});
}

TEST(SettingsFile, UnicodeFileIsLeftAlone) {
    zt::TempRoot root;
    const std::u16string ini = kShared + u"Zep7k1.ini";
    const std::string content = Utf16Le(u"[Printer Information]\r\nMessage=1027\r\n");
    zt::WriteFile(Real(ini), content);
    EXPECT_EQ(Path(8), ini);
    EXPECT_EQ(Bytes(ini), content);
    // Nor does creating it again truncate it.
    EXPECT_EQ(MISC_CreateUniFile(ini.c_str()), 1);
    EXPECT_EQ(Bytes(ini), content);
}

TEST(SettingsFile, CreateNeverTruncates) {
    zt::TempRoot root;
    const std::u16string f = kShared + u"x.ini";
    zt::WriteFile(Real(f), "");
    EXPECT_EQ(MISC_CreateUniFile(f.c_str()), 1);  // empty: gets the mark
    EXPECT_EQ(Bytes(f), "\xFF\xFE");
    zt::WriteFile(Real(f), "[a]\r\nb=c\r\n");
    EXPECT_EQ(MISC_CreateUniFile(f.c_str()), 0);  // not Unicode, and not ours to empty
    EXPECT_EQ(Bytes(f), "[a]\r\nb=c\r\n");
    // A file that can't be made.
    EXPECT_EQ(MISC_CreateUniFile(u"C:\\NoFolder\\x.ini"), 0);
}

TEST(SettingsFile, UnreadableIsNotMissing) {
    zt::TempRoot root;
    zt::FakeClockScope clock;
    const std::u16string ini = kShared + u"Zep7k1.ini";
    // A folder in the file's place can't be opened as a file.
    fs::create_directories(Real(kShared) + "/Zep7k1.ini");
    EXPECT_EQ(MISC_CheckUniFile(ini.c_str()), MISC_UNI_NO_ACCESS);
    EXPECT_EQ(clock.clock.Slept(), 4u * 200u);  // retried, as a busy file would be
    int rc = 0;
    EXPECT_EQ(Path(8, &rc), ini);
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(fs::is_directory(Real(ini)));  // neither deleted nor replaced
}

// --- remove, rename, copy ---

TEST(FileOps, RemoveMissingFileReturnsAtOnce) {
    zt::TempRoot root;
    zt::FakeClockScope clock;
    EXPECT_EQ(MISC_Remove((kShared + u"none.bmp").c_str()), 1);
    EXPECT_EQ(clock.clock.Slept(), 0u);
    const std::u16string f = kShared + u"a.bmp";
    zt::WriteFile(Real(f), "x");
    EXPECT_EQ(MISC_Remove(f.c_str()), 1);
    EXPECT_FALSE(fs::exists(Real(f)));
    // Something that can't be deleted is retried for 2 s and reported.
    fs::create_directories(Real(kShared) + "/dir.bmp");
    EXPECT_EQ(MISC_Remove((kShared + u"dir.bmp").c_str()), 0);
    EXPECT_GE(clock.clock.Slept(), 2000u - 200u);
    EXPECT_LE(clock.clock.Slept(), 2000u + 200u);
}

TEST(FileOps, RenameReplacesTheTargetAndNeverLosesIt) {
    zt::TempRoot root;
    const std::u16string a = kShared + u"a.bmp", b = kShared + u"b.bmp";
    zt::WriteFile(Real(a), "new");
    zt::WriteFile(Real(b), "old");
    EXPECT_EQ(MISC_Rename(a.c_str(), b.c_str()), 1);
    EXPECT_EQ(Bytes(b), "new");
    EXPECT_FALSE(fs::exists(Real(a)));
    // A rename that fails leaves the target as it was.
    EXPECT_EQ(MISC_Rename(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(Bytes(b), "new");
    // A target that doesn't exist yet.
    zt::WriteFile(Real(a), "third");
    EXPECT_EQ(MISC_Rename(a.c_str(), (kShared + u"c.bmp").c_str()), 1);
    EXPECT_EQ(Bytes(kShared + u"c.bmp"), "third");
}

TEST(FileOps, CopyAppendsTheSource) {
    zt::TempRoot root;
    struct Case {
        size_t size;
        const char* what;
    } cases[] = {
        {0, "empty source"},
        {1, "one byte"},
        {MISC_COPY_BUFFER - 1, "one short of the buffer"},
        {MISC_COPY_BUFFER, "exactly the buffer"},
        {MISC_COPY_BUFFER + 1, "one past the buffer"},
        {3 * MISC_COPY_BUFFER + 17, "several buffers"},
    };
    const std::u16string src = kShared + u"src.bin", dst = kShared + u"dst.bin";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string data(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>(i * 31 + 7);
        zt::WriteFile(Real(src), data);
        zt::WriteFile(Real(dst), "HEAD");
        EXPECT_EQ(MISC_CopyFile(src.c_str(), dst.c_str()), 1);
        EXPECT_EQ(Bytes(dst), "HEAD" + data);
    }
    // A target that doesn't exist is created.
    fs::remove(Real(dst));
    zt::WriteFile(Real(src), "abc");
    EXPECT_EQ(MISC_CopyFile(src.c_str(), dst.c_str()), 1);
    EXPECT_EQ(Bytes(dst), "abc");
}

TEST(FileOps, CopyFailures) {
    zt::TempRoot root;
    const std::u16string src = kShared + u"src.bin";
    zt::WriteFile(Real(src), "abc");
    EXPECT_EQ(MISC_CopyFile((kShared + u"none.bin").c_str(), (kShared + u"t.bin").c_str()), -4);
    EXPECT_EQ(MISC_CopyFile(src.c_str(), u"C:\\NoFolder\\t.bin"), -4);
    EXPECT_EQ(MISC_CopyFile(src.c_str(), src.c_str()), -4);  // onto itself: would never end
    EXPECT_EQ(Bytes(src), "abc");
    // A write that doesn't get all bytes out is a failure.
    if (fs::exists("/dev/full")) {
        EXPECT_EQ(MISC_CopyFile(src.c_str(), u"Z:\\dev\\full"), -2);
    }
}

TEST(FileOps, ExistsWithWildcards) {
    zt::TempRoot root;
    zt::WriteFile(Real(kShared + u"$1A2B.bmp"), "");
    EXPECT_EQ(MISC_FileExists((kShared + u"$1A2B.bmp").c_str()), 1);
    EXPECT_EQ(MISC_FileExists((kShared + u"$*.bmp").c_str()), 1);
    EXPECT_EQ(MISC_FileExists((kShared + u"*.spl").c_str()), 0);
    EXPECT_EQ(MISC_FileExists(u""), 0);
}

TEST(FileOps, WriteProfileStringReportsFailure) {
    zt::TempRoot root;
    const std::u16string ini = Path(8);
    EXPECT_EQ(MISC_WriteProfileString(ini.c_str(), kSecPrinterInfo, kKeyContinuePrint, u"1"), 1);
    EXPECT_EQ(GetPrivateProfileIntW(kSecPrinterInfo, kKeyContinuePrint, 0, ini.c_str()), 1u);
    EXPECT_EQ(MISC_WriteProfileString(u"C:\\NoFolder\\x.ini", kSecPrinterInfo, kKeyContinuePrint, u"1"), 0);
}

TEST(FileOps, DirectoryAndCheckString) {
    zt::TempRoot root;
    DebugCapture cap;
    TraceOn();
    WCHAR dir[MAX_PATH];
    EXPECT_EQ(MISC_GetDirectory(dir), 1);
    EXPECT_EQ(Lower(dir), Lower(kShared));
    fs::remove_all(Real(kShared));
    zt::WriteFile(Real(u"C:\\Users\\Public\\Documents"), "not a folder");
    cap.Clear();
    EXPECT_EQ(MISC_GetDirectory(dir), 1);
    EXPECT_EQ(Lower(dir), Lower(kSystem));
    EXPECT_TRUE(cap.Has("Dir doesn't exist. (C:\\Users\\Public\\Documents\\)"));

    struct Case {
        const char16_t* text;
        int length;
        BOOL ok;
    } cases[] = {{u"Office", 6, TRUE}, {u"Off|ce", 6, FALSE}, {u"Off|ce", 3, TRUE}, {u"ab|", 100, FALSE},
                 {u"ab", 100, TRUE},   {u"", 5, TRUE}};
    for (const auto& c : cases) EXPECT_EQ(MISC_CheckString(c.text, c.length), c.ok) << Utf16ToUtf8(c.text);
}

// --- temporary names ---

const std::regex kTempName(R"(^C:\\Users\\Public\\Documents\\\$[0-9A-F]{4}\d+_\d+_\d+_\d+_\d+\.(bmp|spl|txt)$)",
                           std::regex::icase);

TEST(TempName, ShapeAndExtensions) {
    zt::TempRoot root;
    zt::FakeClockScope clock;
    struct Case {
        DWORD request;
        const char* ext;
    } cases[] = {{16, ".bmp"}, {64, ".spl"}, {0x200, ".txt"}, {0x210, ".bmp"}, {0x250, ".spl"}, {0x240, ".spl"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        int rc = 0;
        const std::u16string p = Path(c.request, &rc);
        ASSERT_EQ(rc, 1);
        const std::string u = Utf16ToUtf8(p);
        EXPECT_TRUE(std::regex_match(u, kTempName)) << u;
        EXPECT_EQ(u.substr(u.size() - 4), c.ext);
        EXPECT_TRUE(fs::is_regular_file(Real(p)));  // held as an empty file
        EXPECT_EQ(fs::file_size(Real(p)), 0u);
    }
    // No "$xxxx.tmp" file is left behind.
    for (const auto& e : fs::directory_iterator(Real(kShared))) {
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
    // A request without extension bits gives a name without extension.
    const std::string plain = Utf16ToUtf8(Path(3));
    EXPECT_TRUE(std::regex_match(plain, std::regex(R"(.*\\\$[0-9A-F]{4}\d+_\d+_\d+_\d+_\d+$)", std::regex::icase)))
        << plain;
    // In the temporary folder.
    const std::u16string t = Path(0x200010);
    EXPECT_EQ(Lower(t.substr(0, UserTemp().size())), Lower(UserTemp()));
}

TEST(TempName, GuardWaitIsBounded) {
    zt::TempRoot root;
    zt::FakeClockScope clock;
    DebugCapture cap;
    TraceOn();
    // Someone holds the guard and never lets go.
    HANDLE held = CreateMutexW(nullptr, FALSE, u"MISC_GetPathName");
    ASSERT_NE(held, nullptr);
    int rc = 1;
    Path(16, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(cap.Has("create temp file name fail!"));
    EXPECT_TRUE(cap.Has("ERROR_ALREADY_EXISTS"));
    // 50 polls of 100 ms, after the random wait of 10..990 ms.
    EXPECT_GE(clock.clock.Slept(), 50u * 100u + 10u);
    EXPECT_LE(clock.clock.Slept(), 50u * 100u + 990u);
    CloseHandle(held);
    // Released: names come again.
    Path(16, &rc);
    EXPECT_EQ(rc, 1);
}

// A fake clock that gives away a little real time for every wait (1/20),
// so that two processes polling the guard take turns as they would on a
// real clock, without the test sleeping through the waits themselves.
class ScaledClock : public zplat::FakeClock {
public:
    void SleepMs(DWORD ms) override {
        FakeClock::SleepMs(ms);
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(ms) * 50));
    }
};

ZT_CHILD(tempnames) {
    ScaledClock clock;
    zplat::SetClock(&clock);
    const int count = std::stoi(args.at(1));
    std::ofstream out(args.at(0), std::ios::binary);
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        WCHAR buf[MAX_PATH];
        if (MISC_GetPathName(buf, MAX_PATH, 16) != 1) {
            ++failures;
            continue;
        }
        out << Utf16ToUtf8(buf) << "\n";
    }
    zplat::SetClock(nullptr);
    return failures == 0 ? 0 : 1;
}

TEST(TempName, TwoProcessesAtOnceGetDistinctFiles) {
    zt::TempRoot root;
    constexpr int kEach = 40;
    const std::string out1 = root.Path("names1.txt"), out2 = root.Path("names2.txt");
    const int p1 = zt::SpawnSelf("tempnames", {out1, std::to_string(kEach)});
    const int p2 = zt::SpawnSelf("tempnames", {out2, std::to_string(kEach)});
    EXPECT_EQ(zt::WaitChild(p1), 0);
    EXPECT_EQ(zt::WaitChild(p2), 0);
    std::set<std::string> names;
    size_t total = 0;
    for (const auto& f : {out1, out2}) {
        std::ifstream in(f);
        std::string line;
        while (std::getline(in, line)) {
            ++total;
            EXPECT_TRUE(std::regex_match(line, kTempName)) << line;
            EXPECT_TRUE(fs::is_regular_file(zplat::MapPath(Utf8ToUtf16(line)))) << line;
            names.insert(Utf16ToUtf8(Lower(Utf8ToUtf16(line))));
        }
    }
    EXPECT_EQ(total, 2u * kEach);
    EXPECT_EQ(names.size(), total);
}

}  // namespace
