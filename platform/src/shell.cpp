// Starting programs: ShellExecuteExW, WinExec, process handles, and the
// Windows command-line splitting rules.
//
// A program is a Windows path mapped to a real executable; its parameters
// are split into an argument vector by the rules of CommandLineToArgvW and
// handed to posix_spawn directly, so no shell ever sees them. The child
// inherits the environment (with ZEP7K1_ROOT naming this process's machine
// root) but none of the parent's descriptors. Every child is reaped: by its
// handle's waits, or in the background when nobody keeps a handle.
#include "win32/shell.h"
#include "names.h"

#include "handles.h"
#include "win32/files.h"
#include "win32/kernel.h"
#include "win32/strings.h"
#include "zplat/root.h"
#include "zplat/hooks.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

#ifndef SE_ERR_NOASSOC
#define SE_ERR_NOASSOC 31
#endif
#ifndef ERROR_BAD_FORMAT
#define ERROR_BAD_FORMAT 11L
#endif
#ifndef ERROR_BAD_EXE_FORMAT
#define ERROR_BAD_EXE_FORMAT 193L
#endif
#ifndef ERROR_NO_ASSOCIATION
#define ERROR_NO_ASSOCIATION 1155L
#endif

namespace zplat {

namespace {

constexpr DWORD kPollMs = 10;

struct ProcessObject : KObject {
    explicit ProcessObject(pid_t p) : KObject(KType::Process), pid(p) {}

    // Collects the child's status if it has ended; m held.
    bool ReapLocked() {
        if (reaped) return true;
        int st = 0;
        pid_t r;
        do {
            r = waitpid(pid, &st, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid) {
            reaped = true;
            status = st;
        } else if (r < 0) {
            reaped = true;  // not ours to wait for any more (SIGCHLD ignored)
            status = 0;
        }
        return reaped;
    }

    bool Ended() {
        std::lock_guard<std::mutex> lock(m);
        return ReapLocked();
    }

    DWORD ExitCode() {
        std::lock_guard<std::mutex> lock(m);
        if (!ReapLocked()) return STILL_ACTIVE;
        if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) {
            if (killed && WTERMSIG(status) == SIGKILL) return killCode;
            return 128u + static_cast<DWORD>(WTERMSIG(status));
        }
        return 0;
    }

    DWORD Wait(DWORD timeoutMs) override {
        if (Ended()) return WAIT_OBJECT_0;
        if (timeoutMs == 0) return WAIT_TIMEOUT;
        if (timeoutMs == INFINITE) {
            // Block until it ends without collecting it, so that other
            // threads waiting on the same handle see the end too.
            siginfo_t info;
            while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
            }
            Ended();
            return WAIT_OBJECT_0;
        }
        // A bounded wait polls through the injectable clock: under a fake
        // clock it ends as soon as the time asked for has been slept.
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            const ULONGLONG elapsed = GetTickCount64() - start;
            if (elapsed >= timeoutMs) return Ended() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
            const ULONGLONG left = timeoutMs - elapsed;
            Sleep(static_cast<DWORD>(left < kPollMs ? left : kPollMs));
            if (Ended()) return WAIT_OBJECT_0;
        }
    }

    bool Terminate(UINT code) {
        std::lock_guard<std::mutex> lock(m);
        if (ReapLocked()) return false;
        if (kill(pid, SIGKILL) != 0) return false;
        killed = true;
        killCode = code;
        return true;
    }

    bool Close() override;

    const pid_t pid;
    std::mutex m;
    bool reaped = false;
    int status = 0;
    bool killed = false;
    UINT killCode = 0;
};

// A child that nobody waits for any more is collected when it ends.
void ReapInBackground(pid_t pid) {
    zplat::NoteThreadStarted();
    std::thread([pid] {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

bool ProcessObject::Close() {
    std::lock_guard<std::mutex> lock(m);
    if (!ReapLocked()) {
        reaped = true;  // from now on the background reaper owns the pid
        ReapInBackground(pid);
    }
    return true;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The argument rules (everything after the program name): blanks separate
// outside quotes; 2n backslashes before a quote give n backslashes and the
// quote toggles quoting, 2n+1 give n backslashes and a literal quote;
// backslashes elsewhere are literal; inside quotes, "" gives a literal quote
// and ends the quoted part.
void SplitArguments(const char16_t* s, std::vector<std::u16string>& out) {
    while (IsBlank(*s)) ++s;
    while (*s) {
        std::u16string arg;
        bool quoted = false;
        while (*s && (quoted || !IsBlank(*s))) {
            if (*s == u'\\') {
                size_t n = 0;
                while (s[n] == u'\\') ++n;
                if (s[n] == u'"') {
                    arg.append(n / 2, u'\\');
                    s += n;
                    if (n % 2) {
                        arg += u'"';
                        ++s;
                    }
                } else {
                    arg.append(n, u'\\');
                    s += n;
                }
            } else if (*s == u'"') {
                ++s;
                if (!quoted) {
                    quoted = true;
                } else if (*s == u'"') {
                    arg += u'"';
                    ++s;
                    quoted = false;
                } else {
                    quoted = false;
                }
            } else {
                arg += *s++;
            }
        }
        out.push_back(arg);
        while (IsBlank(*s)) ++s;
    }
}

// The program name: quoted up to the next quote (backslashes literal), else
// up to the first blank. Returns the rest of the line.
const char16_t* SplitProgram(const char16_t* s, std::u16string& program) {
    if (*s == u'"') {
        ++s;
        while (*s && *s != u'"') program += *s++;
        if (*s == u'"') ++s;
    } else {
        while (*s && !IsBlank(*s)) program += *s++;
    }
    return s;
}

std::vector<std::u16string> SplitCommandLine(const char16_t* line) {
    std::vector<std::u16string> argv;
    std::u16string program;
    const char16_t* rest = SplitProgram(line, program);
    argv.push_back(program);
    SplitArguments(rest, argv);
    return argv;
}


enum class Found { Yes, Missing, MissingFolder, NotExecutable };

// The real executable for a program path: the file itself, or for
// "Name.exe" the file "Name" beside it (programs here carry no extension).
Found FindProgram(const std::u16string& winPath, std::string& real) {
    std::vector<std::u16string> candidates = {winPath};
    if (EndsWithNoCase(winPath, u".exe")) candidates.push_back(winPath.substr(0, winPath.size() - 4));
    Found result = Found::Missing;
    for (const auto& c : candidates) {
        std::string r = MapPath(c);
        if (r.empty()) continue;
        struct stat st;
        if (stat(r.c_str(), &st) != 0) {
            size_t slash = r.find_last_of('/');
            std::string parent = slash == 0 ? "/" : r.substr(0, slash);
            struct stat pst;
            if (result == Found::Missing && (stat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode))) {
                result = Found::MissingFolder;
            }
            continue;
        }
        if (!S_ISREG(st.st_mode) || access(r.c_str(), X_OK) != 0) {
            result = Found::NotExecutable;
            continue;
        }
        real = r;
        return Found::Yes;
    }
    return result;
}

// A bare program name is looked for in the given folder, the current
// folder, the system and Windows folders and beside this program.
Found ResolveProgram(const std::u16string& file, const std::u16string& directory, std::string& real) {
    if (file.find_first_of(u"\\/:") != std::u16string::npos) return FindProgram(file, real);
    std::string exeDir;
    if (char* r = realpath("/proc/self/exe", nullptr)) {
        exeDir = r;
        free(r);
        exeDir.resize(exeDir.find_last_of('/') + 1);
    }
    std::vector<std::u16string> dirs;
    if (!directory.empty()) dirs.push_back(directory + u"\\");
    dirs.push_back(u".\\");
    dirs.push_back(u"C:\\Windows\\System32\\");
    dirs.push_back(u"C:\\Windows\\");
    if (!exeDir.empty()) dirs.push_back(UnmapPath(exeDir) + u"\\");
    Found best = Found::Missing;
    for (const auto& d : dirs) {
        Found f = FindProgram(d + file, real);
        if (f == Found::Yes) return f;
        if (f == Found::NotExecutable) best = f;
    }
    return best;
}

// Starts the program; 0 on success, else an errno value.
int Spawn(const std::string& program, const std::vector<std::u16string>& args, const std::string& cwd,
          pid_t* pid) {
    std::vector<std::string> argv = {program};
    for (const auto& a : args) argv.push_back(Utf16ToUtf8(a));
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // The environment as it is, with this process's machine root.
    const std::string rootVar = "ZEP7K1_ROOT=" + RootDir();
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "ZEP7K1_ROOT=", 12) != 0) env.emplace_back(*e);
    }
    env.push_back(rootVar);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // no handle is inherited
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawn(pid, program.c_str(), &actions, &attr, cargv.data(), cenv.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

HANDLE RegisterProcess(pid_t pid) {
    auto* p = new ProcessObject(pid);
    HANDLE h = RegisterHandle(p);
    return h;
}

}  // namespace

}  // namespace zplat

using namespace zplat;

BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info) {
    if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->hProcess = nullptr;
    auto fail = [&](int seErr, DWORD err) {
        info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(seErr));
        SetLastError(err);
        return FALSE;
    };
    // Only opening (running) a program is offered: no document associations.
    if (info->lpVerb && *info->lpVerb && lstrcmpiW(info->lpVerb, u"open") != 0) {
        return fail(SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
    }
    if (!info->lpFile || !*info->lpFile) return fail(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
    const std::u16string directory = info->lpDirectory ? info->lpDirectory : u"";
    std::string cwd;
    if (!directory.empty()) {
        cwd = MapPath(directory);
        struct stat st;
        if (cwd.empty() || stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return fail(SE_ERR_PNF, ERROR_PATH_NOT_FOUND);
        }
    }
    std::string program;
    switch (ResolveProgram(info->lpFile, directory, program)) {
    case Found::Yes:
        break;
    case Found::Missing:
        return fail(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
    case Found::MissingFolder:
        return fail(SE_ERR_PNF, ERROR_PATH_NOT_FOUND);
    case Found::NotExecutable:
        return fail(SE_ERR_ACCESSDENIED, ERROR_ACCESS_DENIED);
    }
    std::vector<std::u16string> args;
    if (info->lpParameters) SplitArguments(info->lpParameters, args);
    pid_t pid = 0;
    int rc = Spawn(program, args, cwd, &pid);
    if (rc != 0) {
        switch (rc) {
        case ENOENT:
            return fail(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
        case EACCES:
        case EPERM:
            return fail(SE_ERR_ACCESSDENIED, ERROR_ACCESS_DENIED);
        case ENOEXEC:
            return fail(SE_ERR_NOASSOC, ERROR_BAD_EXE_FORMAT);
        default:
            return fail(SE_ERR_OOM, ERROR_NOT_ENOUGH_MEMORY);
        }
    }
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(42));
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS) {
        info->hProcess = RegisterProcess(pid);
    } else {
        ReapInBackground(pid);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

UINT WinExec(LPCSTR commandLine, UINT /*show*/) {
    if (!commandLine) return ERROR_FILE_NOT_FOUND;
    int n = MultiByteToWideChar(CP_ACP, 0, commandLine, -1, nullptr, 0);
    if (n <= 0) return ERROR_FILE_NOT_FOUND;
    std::u16string line(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(CP_ACP, 0, commandLine, -1, line.data(), n);
    std::u16string file;
    const char16_t* rest = SplitProgram(line.c_str(), file);
    if (file.empty()) return ERROR_FILE_NOT_FOUND;
    std::string program;
    switch (ResolveProgram(file, u"", program)) {
    case Found::Yes:
        break;
    case Found::Missing:
        SetLastError(ERROR_FILE_NOT_FOUND);
        return ERROR_FILE_NOT_FOUND;
    case Found::MissingFolder:
        SetLastError(ERROR_PATH_NOT_FOUND);
        return ERROR_PATH_NOT_FOUND;
    case Found::NotExecutable:
        SetLastError(ERROR_ACCESS_DENIED);
        return ERROR_BAD_FORMAT;
    }
    std::vector<std::u16string> args;
    SplitArguments(rest, args);
    pid_t pid = 0;
    int rc = Spawn(program, args, {}, &pid);
    if (rc != 0) {
        if (rc == ENOENT) return ERROR_FILE_NOT_FOUND;
        if (rc == ENOEXEC || rc == EACCES) return ERROR_BAD_FORMAT;
        return 0;  // out of resources
    }
    ReapInBackground(pid);
    return 33;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    auto* p = LookupHandleAs<ProcessObject>(process, KType::Process);
    if (!p) return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = p->ExitCode();
    return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    auto* p = LookupHandleAs<ProcessObject>(process, KType::Process);
    if (!p) return FALSE;
    if (!p->Terminate(exitCode)) {
        SetLastError(ERROR_ACCESS_DENIED);  // it has already ended
        return FALSE;
    }
    return TRUE;
}

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* count) {
    if (!count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::u16string> argv;
    if (!commandLine || !*commandLine) {
        // An empty line stands for the program itself.
        WCHAR self[4096];
        DWORD n = GetModuleFileNameW(nullptr, self, 4096);
        argv.emplace_back(self, n < 4096 ? n : 0);
    } else {
        argv = SplitCommandLine(commandLine);
    }
    // One block, freed with LocalFree: the pointer table, then the strings.
    size_t bytes = (argv.size() + 1) * sizeof(LPWSTR);
    for (const auto& a : argv) bytes += (a.size() + 1) * sizeof(WCHAR);
    auto* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* text = reinterpret_cast<WCHAR*>(block + argv.size() + 1);
    for (size_t i = 0; i < argv.size(); ++i) {
        block[i] = text;
        std::copy(argv[i].begin(), argv[i].end(), text);
        text += argv[i].size();
        *text++ = 0;
    }
    block[argv.size()] = nullptr;
    *count = static_cast<int>(argv.size());
    return block;
}
