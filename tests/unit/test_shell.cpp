// Starting programs and loading modules: the command-line splitting rules,
// ShellExecuteExW/WinExec with real child processes (this test program run
// again), exit codes, bounded waits, reaping, and LoadLibraryW over dlopen.
#include "testroot.h"

#include "../../platform/src/handles.h"
#include "win32/windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }
std::string N(const std::u16string& s) { return Utf16ToUtf8(s); }

std::string RealExe() {
    char* r = realpath("/proc/self/exe", nullptr);
    std::string s = r ? r : "";
    free(r);
    return s;
}

std::u16string SelfWinPath() { return zplat::UnmapPath(RealExe()); }

std::string RootFile(const std::string& name) { return zplat::RootDir() + "/" + name; }

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool AwaitFile(const std::string& path, int seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!Exists(path)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Arguments as the child received them, one "<length>:<bytes>" per line.
std::string Encode(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += std::to_string(a.size()) + ":" + a + "\n";
    return out;
}

// --- children ---

ZT_CHILD(echoargs) {
    char cwd[PATH_MAX];
    std::string here = getcwd(cwd, sizeof cwd) ? cwd : "?";
    zt::WriteFile(RootFile("cwd.out"), here);
    zt::WriteFile(RootFile("args.tmp"), Encode(args));
    rename(RootFile("args.tmp").c_str(), RootFile("args.out").c_str());
    return 0;
}

ZT_CHILD(exitwith) { return std::stoi(args.at(0)); }

ZT_CHILD(waitfile) { return AwaitFile(args.at(0), 60) ? 0 : 3; }

// --- helpers ---

struct Started {
    BOOL ok;
    SHELLEXECUTEINFOW info;
};

Started Start(const std::u16string& file, const std::u16string& params, const char16_t* dir = nullptr,
              ULONG mask = SEE_MASK_NOCLOSEPROCESS) {
    Started s{};
    s.info.cbSize = sizeof s.info;
    s.info.fMask = mask | SEE_MASK_FLAG_NO_UI;
    s.info.lpVerb = u"open";
    s.info.lpFile = file.c_str();
    s.info.lpParameters = params.c_str();
    s.info.lpDirectory = dir;
    s.info.nShow = SW_HIDE;
    s.ok = ShellExecuteExW(&s.info);
    s.info.lpFile = nullptr;
    s.info.lpParameters = nullptr;
    return s;
}

intptr_t InstApp(const SHELLEXECUTEINFOW& info) { return reinterpret_cast<intptr_t>(info.hInstApp); }

DWORD WaitExit(HANDLE process) {
    EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
    DWORD code = 12345;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
}

// Children of this process that have ended but were never collected.
int Zombies() {
    int zombies = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    bool any = false;
    while (struct dirent* t = readdir(tasks)) {
        if (t->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + t->d_name + "/children");
        if (!in) continue;
        any = true;
        int pid;
        while (in >> pid) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            size_t close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') ++zombies;
        }
    }
    closedir(tasks);
    return any ? zombies : -1;
}

// --- command lines ---

TEST(CommandLine, SplitsByTheWindowsRules) {
    struct Case {
        std::u16string line;
        std::vector<std::u16string> argv;
    } cases[] = {
        {u"prog.exe a b", {u"prog.exe", u"a", u"b"}},
        {u"\"C:\\Program Files\\app.exe\" x", {u"C:\\Program Files\\app.exe", u"x"}},
        {u"C:\\dir\\app.exe \"hello there.txt\"", {u"C:\\dir\\app.exe", u"hello there.txt"}},
        {u"p \"C:\\Hello there.txt\"", {u"p", u"C:\\Hello there.txt"}},
        {u"p \"hello\\\"there\"", {u"p", u"hello\"there"}},
        {u"p \"hello\\\\\"", {u"p", u"hello\\"}},
        {u"p a\\\\\\\\\"b c\" d", {u"p", u"a\\\\b c", u"d"}},  // 2n backslashes + quote
        {u"p a\\\\\\\"b c", {u"p", u"a\\\"b", u"c"}},          // 2n+1 backslashes + quote
        {u"p a\\b c\\\\d \\\\server\\share", {u"p", u"a\\b", u"c\\\\d", u"\\\\server\\share"}},
        {u"p \"\" x", {u"p", u"", u"x"}},
        {u"p \"a\"\"b\" c", {u"p", u"a\"b c"}},  // "" inside quotes: a quote, and the quotes end
        {u"p \"\"\"\"", {u"p", u"\""}},
        {u"p   a\t\tb  ", {u"p", u"a", u"b"}},
        {u"\"C:\\a\\\" b", {u"C:\\a\\", u"b"}},  // no escapes in the program name
        {u"p a\"b c\"d e", {u"p", u"ab cd", u"e"}},
        {u" x y", {u"", u"x", u"y"}},
    };
    for (const auto& c : cases) {
        int count = -1;
        LPWSTR* argv = CommandLineToArgvW(c.line.c_str(), &count);
        ASSERT_NE(argv, nullptr) << N(c.line);
        std::vector<std::u16string> got(argv, argv + count);
        EXPECT_EQ(got, c.argv) << N(c.line);
        EXPECT_EQ(argv[count], nullptr);
        EXPECT_EQ(LocalFree(argv), nullptr);
    }
    // An empty line stands for the program itself.
    zt::TempRoot root;
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(u"", &count);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::u16string(argv[0]), SelfWinPath());
    LocalFree(argv);
    EXPECT_EQ(CommandLineToArgvW(u"a", nullptr), nullptr);
}

// --- starting programs ---

TEST(ShellExecute, ParametersReachTheChildVerbatim) {
    zt::TempRoot root;
    const std::u16string params =
        u"--zt-child echoargs plain \"two words\" semi;colon;rm $(id) \"back\\\\\\\"slash\" 'single' "
        u"`tick`|pipe>redir&amp \"trail\\\\\\\\\" %PATH% * \"caf\u00e9 \u00fc\"";
    const std::vector<std::string> expect = {
        "plain", "two words", "semi;colon;rm", "$(id)", "back\\\"slash", "'single'", "`tick`|pipe>redir&amp",
        "trail\\\\", "%PATH%", "*", "caf\xc3\xa9 \xc3\xbc"};
    Started s = Start(SelfWinPath(), params, u"C:\\Windows\\TEMP");
    ASSERT_TRUE(s.ok) << GetLastError();
    EXPECT_GT(InstApp(s.info), 32);
    ASSERT_NE(s.info.hProcess, nullptr);
    EXPECT_EQ(WaitExit(s.info.hProcess), 0u);
    EXPECT_TRUE(CloseHandle(s.info.hProcess));
    // The child found this root through the inherited environment.
    EXPECT_EQ(zt::ReadFile(RootFile("args.out")), Encode(expect));
    EXPECT_EQ(zt::ReadFile(RootFile("cwd.out")), zplat::RootDir() + "/C/Windows/temp");
}

TEST(ShellExecute, ExitCodesAndProgramsWithoutHandles) {
    zt::TempRoot root;
    Started s = Start(SelfWinPath(), u"--zt-child exitwith 42");
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(WaitExit(s.info.hProcess), 42u);
    EXPECT_EQ(WaitForSingleObject(s.info.hProcess, 0), WAIT_OBJECT_0);  // stays signalled
    CloseHandle(s.info.hProcess);

    s = Start(SelfWinPath(), u"--zt-child echoargs x", nullptr, SEE_MASK_DEFAULT);
    ASSERT_TRUE(s.ok);
    EXPECT_GT(InstApp(s.info), 32);
    EXPECT_EQ(s.info.hProcess, nullptr);
    ASSERT_TRUE(AwaitFile(RootFile("args.out")));
    EXPECT_EQ(zt::ReadFile(RootFile("args.out")), Encode({"x"}));
}

TEST(ShellExecute, BoundedWaitTimesOutAndTerminate) {
    zt::TempRoot root;
    const std::string release = RootFile("release");
    Started s = Start(SelfWinPath(), u"--zt-child waitfile \"" + W(release) + u"\"");
    ASSERT_TRUE(s.ok);
    {
        zt::FakeClockScope fake;
        EXPECT_EQ(WaitForSingleObject(s.info.hProcess, 2000), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_GE(fake.clock.Slept(), 2000u);
    }
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(s.info.hProcess, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    zt::WriteFile(release, "go");
    EXPECT_EQ(WaitExit(s.info.hProcess), 0u);
    CloseHandle(s.info.hProcess);

    s = Start(SelfWinPath(), u"--zt-child waitfile \"" + W(RootFile("never")) + u"\"");
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(TerminateProcess(s.info.hProcess, 9));
    EXPECT_EQ(WaitExit(s.info.hProcess), 9u);
    EXPECT_FALSE(TerminateProcess(s.info.hProcess, 1));  // already ended
    CloseHandle(s.info.hProcess);
}

TEST(ShellExecute, ClosedAndUnheldChildrenAreReaped) {
    zt::TempRoot root;
    if (Zombies() < 0) GTEST_SKIP() << "no /proc child lists";
    const std::string release = RootFile("release");
    Started held = Start(SelfWinPath(), u"--zt-child waitfile \"" + W(release) + u"\"");
    Started unheld = Start(SelfWinPath(), u"--zt-child waitfile \"" + W(release) + u"\"", nullptr, SEE_MASK_DEFAULT);
    ASSERT_TRUE(held.ok);
    ASSERT_TRUE(unheld.ok);
    EXPECT_TRUE(CloseHandle(held.info.hProcess));  // closed while still running
    zt::WriteFile(release, "go");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Both children end at once; wait until they are gone from the process table.
    int left = 0;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        left = 0;
        std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/children");
        int pid;
        while (in >> pid) ++left;
        if (Zombies() == 0 && left == 0) break;
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(Zombies(), 0);
}

TEST(ShellExecute, FindsProgramsIgnoringCaseAndExe) {
    zt::TempRoot root;
    const std::string link = zplat::RootDir() + "/C/Windows/System32/ChildProg";
    ASSERT_EQ(symlink(RealExe().c_str(), link.c_str()), 0);
    Started s = Start(u"c:\\windows\\system32\\CHILDPROG.EXE", u"--zt-child exitwith 7");
    ASSERT_TRUE(s.ok) << GetLastError();
    EXPECT_EQ(WaitExit(s.info.hProcess), 7u);
    CloseHandle(s.info.hProcess);
    // A bare name is looked for in the system folder.
    s = Start(u"ChildProg.exe", u"--zt-child exitwith 8");
    ASSERT_TRUE(s.ok) << GetLastError();
    EXPECT_EQ(WaitExit(s.info.hProcess), 8u);
    CloseHandle(s.info.hProcess);

    // WinExec: the first word is the program, the rest its parameters.
    UINT rc = WinExec("\"C:\\Windows\\System32\\ChildProg.exe\" --zt-child echoargs a \"b c\" d\\\"e", SW_HIDE);
    EXPECT_GT(rc, 31u);
    ASSERT_TRUE(AwaitFile(RootFile("args.out")));
    EXPECT_EQ(zt::ReadFile(RootFile("args.out")), Encode({"a", "b c", "d\"e"}));
}

TEST(ShellExecute, MissingOrUnusableProgramsFail) {
    zt::TempRoot root;
    zt::WriteFile(zplat::RootDir() + "/C/Windows/System32/notes.txt", "not a program");
    struct Case {
        std::u16string file;
        const char16_t* dir;
        intptr_t instApp;
        DWORD error;
    } cases[] = {
        {u"C:\\Windows\\System32\\NoSuch.exe", nullptr, SE_ERR_FNF, ERROR_FILE_NOT_FOUND},
        {u"NoSuchProgram.exe", nullptr, SE_ERR_FNF, ERROR_FILE_NOT_FOUND},
        {u"C:\\NoFolder\\prog.exe", nullptr, SE_ERR_PNF, ERROR_PATH_NOT_FOUND},
        {u"C:\\Windows\\System32\\notes.txt", nullptr, SE_ERR_ACCESSDENIED, ERROR_ACCESS_DENIED},
        {u"C:\\Windows", nullptr, SE_ERR_ACCESSDENIED, ERROR_ACCESS_DENIED},
        {SelfWinPath(), u"C:\\NoFolder", SE_ERR_PNF, ERROR_PATH_NOT_FOUND},
        {u"", nullptr, SE_ERR_FNF, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        Started s = Start(c.file, u"--zt-child exitwith 0", c.dir);
        EXPECT_FALSE(s.ok) << N(c.file);
        EXPECT_EQ(InstApp(s.info), c.instApp) << N(c.file);
        EXPECT_EQ(GetLastError(), c.error) << N(c.file);
        EXPECT_EQ(s.info.hProcess, nullptr);
    }
    EXPECT_EQ(WinExec("C:\\Windows\\System32\\NoSuch.exe arg", SW_HIDE), UINT(ERROR_FILE_NOT_FOUND));
    SHELLEXECUTEINFOW bad{};
    bad.cbSize = 12;
    EXPECT_FALSE(ShellExecuteExW(&bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// --- modules ---

TEST(Modules, ProgramFileName) {
    zt::TempRoot root;
    WCHAR buf[4096];
    DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
    EXPECT_EQ(std::u16string(buf, n), SelfWinPath());
    EXPECT_EQ(GetModuleFileNameW(GetModuleHandleW(nullptr), buf, 4096), n);
    WCHAR small[5];
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::u16string(small), SelfWinPath().substr(0, 4));
}

TEST(Modules, LoadCountsAndLooksUpExports) {
    zt::TempRoot root;
    std::u16string self = SelfWinPath();
    const std::u16string bin = self.substr(0, self.find_last_of(u'\\') + 1);
    const std::u16string lib = bin + u"libzep7k1plat.so";
    HMODULE a = LoadLibraryW(lib.c_str());
    ASSERT_NE(a, nullptr) << GetLastError();
    // "Name.dll" stands for the library "libName.so" beside it.
    HMODULE b = LoadLibraryExW((bin + u"ZEP7K1PLAT.DLL").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    EXPECT_EQ(a, b);
    FARPROC fn = GetProcAddress(a, "_Z12GetLastErrorv");
    EXPECT_EQ(fn, reinterpret_cast<FARPROC>(&GetLastError));  // the library already in this process
    EXPECT_EQ(GetProcAddress(a, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    WCHAR buf[4096];
    DWORD n = GetModuleFileNameW(a, buf, 4096);
    EXPECT_EQ(std::u16string(buf, n), lib);
    EXPECT_EQ(GetModuleHandleW(u"libzep7k1plat.so"), a);
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(a)));  // a module is not closed as a handle
    EXPECT_TRUE(FreeLibrary(b));
    EXPECT_NE(GetProcAddress(a, "_Z12GetLastErrorv"), nullptr);  // one load left
    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_EQ(GetProcAddress(a, "_Z12GetLastErrorv"), nullptr);
    EXPECT_FALSE(FreeLibrary(a));

    HANDLE file = CreateFileW(u"C:\\Windows\\temp\\f", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(file), "x"), nullptr);  // not a module
    CloseHandle(file);
}

TEST(Modules, MissingModulesAndSystemModules) {
    zt::TempRoot root;
    EXPECT_EQ(LoadLibraryW(u"C:\\Windows\\System32\\nothing.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryW(u"QualPipe.dll"), nullptr);  // never taken from the host's library path
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    zt::WriteFile(zplat::RootDir() + "/C/Windows/System32/broken.dll", "not an ELF file");
    EXPECT_EQ(LoadLibraryW(u"C:\\Windows\\System32\\Broken.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    static int calls = 0;
    struct Fn {
        static void Call() { ++calls; }
    };
    ASSERT_TRUE(zplat::RegisterSystemExport(u"zt_system.dll", "Call", &Fn::Call));
    HMODULE m = LoadLibraryW(u"ZT_System.DLL");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(LoadLibraryW(u"zt_system"), m);
    FARPROC fn = GetProcAddress(m, "Call");
    ASSERT_NE(fn, nullptr);
    const int before = calls;
    fn();
    EXPECT_EQ(calls, before + 1);
    EXPECT_EQ(GetProcAddress(m, "call"), nullptr);  // export names are case-sensitive
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(GetModuleHandleW(u"zt_system.dll"), m);
}

}  // namespace
