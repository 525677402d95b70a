// Mutexes: named ones shared by every process on the same machine root, and
// unnamed process-local ones.
//
// A named mutex is three lock files under <root>/.locks/mutex/, each opened
// anew by every handle (flock(2) locks belong to an open file description,
// so two handles in one process exclude each other just as two processes do):
//   <name>.exist  every open handle holds a shared lock: the name "exists"
//                 while anyone holds one;
//   <name>.guard  taken exclusively for the moment of "does it exist yet?"
//                 and the shared lock that follows, so that exactly one of
//                 several racing creators is told it created the name;
//   <name>.own    ownership: an exclusive lock, held per owning thread with a
//                 recursion count.
// The files stay behind (deleting a lock file races with its next user).
// Ownership ends with ReleaseMutex or when the owning handle is closed (or
// the owning process ends, which the next owner can't tell from a release:
// abandonment is not reported).
#include "handles.h"
#include "win32/kernel.h"
#include "win32/strings.h"
#include "zplat/hooks.h"
#include "zplat/root.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <utility>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#ifndef ERROR_NOT_OWNER
#define ERROR_NOT_OWNER 288L
#endif

namespace zplat {

namespace {

pid_t ThisThread() {
    static thread_local const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    return tid;
}

constexpr DWORD kPollMs = 10;

// Polls `tryTake` until it succeeds or the timeout passes. Timed waits sleep
// through the injectable clock (a fake clock ends them at once); an unbounded
// wait doesn't depend on time at all and pauses in real time, so it doesn't
// spin under a fake clock.
template <typename F>
DWORD PollWait(DWORD timeoutMs, F tryTake) {
    if (tryTake()) return WAIT_OBJECT_0;
    if (timeoutMs == 0) return WAIT_TIMEOUT;
    if (timeoutMs == INFINITE) {
        auto pause = std::chrono::milliseconds(1);
        while (!tryTake()) {
            std::this_thread::sleep_for(pause);
            if (pause < std::chrono::milliseconds(kPollMs)) pause *= 2;
        }
        return WAIT_OBJECT_0;
    }
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        const ULONGLONG elapsed = GetTickCount64() - start;
        if (elapsed >= timeoutMs) return tryTake() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        const ULONGLONG left = timeoutMs - elapsed;
        Sleep(static_cast<DWORD>(left < kPollMs ? left : kPollMs));
        if (tryTake()) return WAIT_OBJECT_0;
    }
}

// File name for a mutex name: letters, digits, '-' and '_' stay, every other
// byte of the UTF-8 name becomes %XX (names are case-sensitive, so is the
// file system). Very long names are cut and carry a hash of the whole.
std::string EscapeName(const std::u16string& name) {
    std::string utf8 = Utf16ToUtf8(name);
    std::string out;
    for (unsigned char c : utf8) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    if (out.size() > 200) {
        uint64_t h = 1469598103934665603ull;  // FNV-1a
        for (unsigned char c : utf8) {
            h ^= c;
            h *= 1099511628211ull;
        }
        char buf[24];
        std::snprintf(buf, sizeof buf, "~%016llx", static_cast<unsigned long long>(h));
        out = out.substr(0, 180) + buf;
    }
    return out;
}

std::string LockDir() {
    const std::string dir = RootDir() + "/.locks/mutex";
    const std::string locks = RootDir() + "/.locks";
    mkdir(locks.c_str(), 0777);
    mkdir(dir.c_str(), 0777);
    return dir;
}

int OpenLock(const std::string& path) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int Flock(int fd, int op) {
    int r;
    do {
        r = flock(fd, op);
    } while (r != 0 && errno == EINTR);
    return r;
}

// Lock files that can't be opened are a broken machine root, not a mutex
// held by someone else: never report them as ERROR_ACCESS_DENIED, which
// callers treat as "in use, try again" without limit.
DWORD ErrorOfErrno(int e) {
    switch (e) {
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
        return ERROR_DISK_FULL;
    default:
        return ERROR_PATH_NOT_FOUND;
    }
}

// Ownership of an unnamed mutex: which thread owns it, and how often.
struct Ownership {
    std::mutex m;
    pid_t owner = 0;
    DWORD count = 0;
};

struct NamedMutex;

// Ownership of a named mutex is per thread, not per handle: a thread that
// owns it through one handle also owns it through any other handle of this
// process. One record per name that has open handles in this process.
struct NameState {
    pid_t owner = 0;
    DWORD count = 0;
    NamedMutex* holder = nullptr;  // the handle whose file lock holds ownership
    int handles = 0;
};

std::mutex g_namedMutex;
std::map<std::string, NameState>& NameStates() {
    static auto* states = new std::map<std::string, NameState>();  // outlives handles closed at exit
    return *states;
}

struct NamedMutex : KObject {
    explicit NamedMutex(std::string k) : KObject(KType::Mutex), key(std::move(k)) {}
    ~NamedMutex() override { CloseFiles(); }

    // Called with g_namedMutex held.
    bool TryTake(pid_t me) {
        NameState& s = NameStates()[key];
        if (s.owner == me) {
            ++s.count;
            return true;
        }
        if (s.owner != 0) return false;  // another thread of this process
        if (Flock(ownFd, LOCK_EX | LOCK_NB) != 0) return false;
        s.owner = me;
        s.count = 1;
        s.holder = this;
        return true;
    }

    DWORD Wait(DWORD timeoutMs) override {
        const pid_t me = ThisThread();
        return PollWait(timeoutMs, [&] {
            std::lock_guard<std::mutex> lock(g_namedMutex);
            return TryTake(me);
        });
    }

    bool Release() {
        std::lock_guard<std::mutex> lock(g_namedMutex);
        NameState& s = NameStates()[key];
        if (s.owner != ThisThread()) return false;
        if (--s.count == 0) {
            Flock(s.holder->ownFd, LOCK_UN);
            s.owner = 0;
            s.holder = nullptr;
        }
        return true;
    }

    bool Close() override {
        std::lock_guard<std::mutex> lock(g_namedMutex);
        auto it = NameStates().find(key);
        if (it != NameStates().end()) {
            if (it->second.holder == this) {
                // Closing the descriptor below gives up the file lock.
                it->second.owner = 0;
                it->second.count = 0;
                it->second.holder = nullptr;
            }
            if (--it->second.handles <= 0) NameStates().erase(it);
        }
        CloseFiles();
        return true;
    }

    void CloseFiles() {
        // Ownership first, then existence: whoever finds the name gone also
        // finds it unowned.
        if (ownFd >= 0) close(ownFd);
        if (existFd >= 0) close(existFd);
        ownFd = existFd = -1;
    }

    const std::string key;  // the lock files' common path
    int existFd = -1;
    int ownFd = -1;
};

struct LocalMutex : KObject {
    LocalMutex() : KObject(KType::Mutex) {}

    DWORD Wait(DWORD timeoutMs) override {
        const pid_t me = ThisThread();
        std::unique_lock<std::mutex> lock(own.m);
        if (own.owner == me) {
            ++own.count;
            return WAIT_OBJECT_0;
        }
        auto freeNow = [&] { return own.owner == 0; };
        if (timeoutMs == INFINITE) {
            cv.wait(lock, freeNow);
        } else if (!freeNow()) {
            CurrentClock().WaitUntil(lock, cv, timeoutMs, freeNow);
            if (!freeNow()) return WAIT_TIMEOUT;
        }
        own.owner = me;
        own.count = 1;
        return WAIT_OBJECT_0;
    }

    bool Release() {
        std::lock_guard<std::mutex> lock(own.m);
        if (own.owner != ThisThread()) return false;
        if (--own.count == 0) {
            own.owner = 0;
            cv.notify_one();
        }
        return true;
    }

    Ownership own;
    std::condition_variable cv;
};

// Opens a handle on a named mutex. `create`: make the name when nobody has
// it (and report in *existed whether it was there); else fail when nobody has.
NamedMutex* OpenNamed(const std::u16string& name, bool create, bool* existed) {
    const std::string base = LockDir() + "/" + EscapeName(name);
    int guard = OpenLock(base + ".guard");
    if (guard < 0) {
        SetLastError(ErrorOfErrno(errno));
        return nullptr;
    }
    auto* m = new NamedMutex(base);
    m->existFd = OpenLock(base + ".exist");
    m->ownFd = OpenLock(base + ".own");
    if (m->existFd < 0 || m->ownFd < 0) {
        SetLastError(ErrorOfErrno(errno));
        close(guard);
        delete m;
        return nullptr;
    }
    Flock(guard, LOCK_EX);
    // Under the guard nobody else tests or joins, so an exclusive lock on the
    // existence file succeeds exactly when no handle is open anywhere. The
    // conversion to shared is not atomic in flock(2), but only guard holders
    // take locks on this file.
    bool first = Flock(m->existFd, LOCK_EX | LOCK_NB) == 0;
    bool ok = true;
    if (first) {
        if (!create) {
            Flock(m->existFd, LOCK_UN);
            ok = false;
        } else {
            ok = Flock(m->existFd, LOCK_SH) == 0;
        }
    } else {
        ok = Flock(m->existFd, LOCK_SH | LOCK_NB) == 0;
    }
    close(guard);
    if (!ok) {
        SetLastError(create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        delete m;
        return nullptr;
    }
    if (existed) *existed = !first;
    std::lock_guard<std::mutex> lock(g_namedMutex);
    ++NameStates()[base].handles;
    return m;
}

std::u16string NameOf(LPCWSTR name) { return name ? std::u16string(name) : std::u16string(); }

}  // namespace

}  // namespace zplat

using namespace zplat;

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES /*sa*/, BOOL initialOwner, LPCWSTR name) {
    const std::u16string n = NameOf(name);
    if (n.empty()) {
        auto* m = new LocalMutex();
        if (initialOwner) {
            m->own.owner = ThisThread();
            m->own.count = 1;
        }
        HANDLE h = RegisterHandle(m);
        if (h) SetLastError(ERROR_SUCCESS);
        return h;
    }
    bool existed = false;
    NamedMutex* m = OpenNamed(n, true, &existed);
    if (!m) return nullptr;
    // Initial ownership is granted only to the creator of the name. Nobody
    // else has a handle yet, so the lock is free.
    if (initialOwner && !existed) {
        std::lock_guard<std::mutex> lock(g_namedMutex);
        m->TryTake(ThisThread());
    }
    HANDLE h = RegisterHandle(m);
    if (!h) return nullptr;
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenMutexW(DWORD /*access*/, BOOL /*inherit*/, LPCWSTR name) {
    const std::u16string n = NameOf(name);
    if (n.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    NamedMutex* m = OpenNamed(n, false, nullptr);
    if (!m) return nullptr;
    HANDLE h = RegisterHandle(m);
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL ReleaseMutex(HANDLE mutex) {
    KObject* o = LookupHandleAs<KObject>(mutex, KType::Mutex);
    if (!o) return FALSE;
    bool ok;
    if (auto* named = dynamic_cast<NamedMutex*>(o)) {
        ok = named->Release();
    } else {
        ok = static_cast<LocalMutex*>(o)->Release();
    }
    if (!ok) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}
