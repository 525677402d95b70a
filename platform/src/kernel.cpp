// Kernel services: last error, time, threads, events, critical sections,
// memory blocks, memory figures, MulDiv, code pages, version, locale and
// debugger output.
//
// Threads and events are KObjects in the handle table (handles.h); their
// timed waits go through the current clock, so a fake clock lets a test pass
// a 30 s wait at once.
#include "handles.h"
#include "time_internal.h"
#include "win32/profile.h"
#include "win32/strings.h"
#include "zplat/hooks.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace zplat::detail {
// Defined with the hooks (clock.cpp).
DebugOutputHook CurrentDebugOutputHook();
MemoryStatusHook CurrentMemoryStatusHook();
bool UsingRealClock();
}  // namespace zplat::detail

using namespace zplat;

// --- last error ---

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

// --- time ---

DWORD GetTickCount() { return static_cast<DWORD>(CurrentClock().NowMs()); }
ULONGLONG GetTickCount64() { return CurrentClock().NowMs(); }
void Sleep(DWORD milliseconds) { CurrentClock().SleepMs(milliseconds); }

void GetLocalTime(SYSTEMTIME* st) {
    if (st) CurrentClock().LocalTime(st);
}

void GetSystemTime(SYSTEMTIME* st) {
    if (!st) return;
    if (!detail::UsingRealClock()) {
        // A test clock keeps no time zone: its local time is its UTC.
        CurrentClock().LocalTime(st);
        return;
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    detail::FillSystemTime(t, ts, st);
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

// --- threads ---

namespace {

struct ThreadState {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
    DWORD tid = 0;
    DWORD exitCode = STILL_ACTIVE;
};

class ThreadObject : public KObject {
public:
    ThreadObject() : KObject(KType::Thread), state(std::make_shared<ThreadState>()) {}
    ~ThreadObject() override { Release(); }
    DWORD Wait(DWORD timeoutMs) override {
        std::unique_lock<std::mutex> lock(state->mutex);
        const bool ended = CurrentClock().WaitUntil(lock, state->cv, timeoutMs, [this] { return state->done; });
        return ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    bool Close() override {
        Release();
        return true;
    }
    // A finished thread is joined; a running one is let go and keeps running,
    // as a Windows thread outlives its handle. The thread holds its own
    // reference to the state, never to this object.
    void Release() {
        if (!thread.joinable()) return;
        bool done;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            done = state->done;
        }
        if (done && thread.get_id() != std::this_thread::get_id()) {
            thread.join();
        } else {
            thread.detach();
        }
    }
    std::shared_ptr<ThreadState> state;
    std::thread thread;
};

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD,
                    LPDWORD threadId) {
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto object = std::make_unique<ThreadObject>();
    std::shared_ptr<ThreadState> state = object->state;
    try {
        zplat::NoteThreadStarted();
        object->thread = std::thread([state, start, param] {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->tid = GetCurrentThreadId();
                state->started = true;
            }
            state->cv.notify_all();
            const DWORD code = start(param);
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->exitCode = code;
                state->done = true;
            }
            state->cv.notify_all();
        });
    } catch (const std::system_error&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    DWORD tid;
    {
        // The id is the new thread's own; it publishes it at once.
        std::unique_lock<std::mutex> lock(state->mutex);
        state->cv.wait(lock, [&] { return state->started; });
        tid = state->tid;
    }
    if (threadId) *threadId = tid;
    return RegisterHandle(object.release());
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    auto* t = LookupHandleAs<ThreadObject>(thread, KType::Thread);
    if (!t) return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(t->state->mutex);
    *exitCode = t->state->done ? t->state->exitCode : static_cast<DWORD>(STILL_ACTIVE);
    return TRUE;
}

// --- events ---

namespace {

struct EventState {
    std::mutex mutex;
    std::condition_variable cv;
    bool manualReset = false;
    bool signaled = false;
};

class EventObject : public KObject {
public:
    explicit EventObject(std::shared_ptr<EventState> s) : KObject(KType::Event), state(std::move(s)) {}
    DWORD Wait(DWORD timeoutMs) override {
        std::unique_lock<std::mutex> lock(state->mutex);
        const bool got = CurrentClock().WaitUntil(lock, state->cv, timeoutMs, [this] { return state->signaled; });
        if (!got) return WAIT_TIMEOUT;
        if (!state->manualReset) state->signaled = false;  // an auto-reset event releases one waiter
        return WAIT_OBJECT_0;
    }
    std::shared_ptr<EventState> state;
};

// Named events of this process (names are matched exactly, as Windows
// object names are).
std::mutex g_eventNamesMutex;
std::map<std::u16string, std::weak_ptr<EventState>>& EventNames() {
    static auto* names = new std::map<std::u16string, std::weak_ptr<EventState>>;
    return *names;
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    std::shared_ptr<EventState> state;
    bool existed = false;
    if (name && *name) {
        std::lock_guard<std::mutex> lock(g_eventNamesMutex);
        auto& names = EventNames();
        for (auto it = names.begin(); it != names.end();) {
            it = it->second.expired() ? names.erase(it) : std::next(it);
        }
        auto it = names.find(name);
        if (it != names.end()) state = it->second.lock();
        existed = state != nullptr;
        if (!state) {
            state = std::make_shared<EventState>();
            state->manualReset = manualReset != FALSE;
            state->signaled = initialState != FALSE;
            names[name] = state;
        }
    } else {
        state = std::make_shared<EventState>();
        state->manualReset = manualReset != FALSE;
        state->signaled = initialState != FALSE;
    }
    HANDLE h = RegisterHandle(new EventObject(state));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

BOOL SetEvent(HANDLE event) {
    auto* e = LookupHandleAs<EventObject>(event, KType::Event);
    if (!e) return FALSE;
    // Notified under the lock: a woken waiter may close the last handle and
    // free the event, and can't before this call lets go of it.
    std::lock_guard<std::mutex> lock(e->state->mutex);
    e->state->signaled = true;
    e->state->cv.notify_all();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto* e = LookupHandleAs<EventObject>(event, KType::Event);
    if (!e) return FALSE;
    std::lock_guard<std::mutex> lock(e->state->mutex);
    e->state->signaled = false;
    return TRUE;
}

// --- critical sections ---

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    if (cs) cs->impl = new std::recursive_mutex;
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs) return;
    delete static_cast<std::recursive_mutex*>(cs->impl);
    cs->impl = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->impl)->lock(); }
void LeaveCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->impl)->unlock(); }

// --- memory ---
//
// Global and local blocks share one table. A fixed block's handle is its
// address; a moveable block's handle is the address of its table record,
// which is never the address of any block, and GlobalLock turns it into the
// block's address. Unknown values fail with ERROR_INVALID_HANDLE instead of
// being freed.

namespace {

struct MemBlock {
    void* data;
    SIZE_T size;
    bool moveable;
    unsigned locks;
};

std::mutex g_memMutex;
std::unordered_map<uintptr_t, MemBlock*>& MemBlocks() {
    static auto* blocks = new std::unordered_map<uintptr_t, MemBlock*>;
    return *blocks;
}

void* RawAlloc(SIZE_T bytes, bool zero) {
    const SIZE_T n = bytes ? bytes : 1;
    return zero ? std::calloc(n, 1) : std::malloc(n);
}

HANDLE AllocBlock(UINT flags, SIZE_T bytes) {
    void* data = RawAlloc(bytes, (flags & GMEM_ZEROINIT) != 0);
    if (!data) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* block = new MemBlock{data, bytes, (flags & GMEM_MOVEABLE) != 0, 0};
    const uintptr_t key = block->moveable ? reinterpret_cast<uintptr_t>(block) : reinterpret_cast<uintptr_t>(data);
    std::lock_guard<std::mutex> lock(g_memMutex);
    MemBlocks()[key] = block;
    return reinterpret_cast<HANDLE>(key);
}

// The block behind a handle; call with g_memMutex held.
MemBlock* FindBlock(HANDLE h) {
    auto it = MemBlocks().find(reinterpret_cast<uintptr_t>(h));
    return it == MemBlocks().end() ? nullptr : it->second;
}

HANDLE FreeBlock(HANDLE h) {
    if (!h) return nullptr;
    MemBlock* block;
    {
        std::lock_guard<std::mutex> lock(g_memMutex);
        block = FindBlock(h);
        if (block) MemBlocks().erase(reinterpret_cast<uintptr_t>(h));
    }
    if (!block) {
        SetLastError(ERROR_INVALID_HANDLE);
        return h;
    }
    std::free(block->data);
    delete block;
    return nullptr;
}

class ProcessHeap : public KObject {
public:
    ProcessHeap() : KObject(KType::Other) {}
    bool Close() override {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
};

std::mutex g_heapMutex;
std::unordered_set<void*>& HeapBlocks() {
    static auto* blocks = new std::unordered_set<void*>;
    return *blocks;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) { return AllocBlock(flags, bytes); }

LPVOID GlobalLock(HGLOBAL mem) {
    std::lock_guard<std::mutex> lock(g_memMutex);
    MemBlock* block = FindBlock(mem);
    if (!block) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (block->moveable && block->locks < 0xFFFFu) ++block->locks;
    return block->data;
}

BOOL GlobalUnlock(HGLOBAL mem) {
    std::lock_guard<std::mutex> lock(g_memMutex);
    MemBlock* block = FindBlock(mem);
    if (!block) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!block->moveable) {
        SetLastError(NO_ERROR);  // fixed blocks have no lock count
        return FALSE;
    }
    if (block->locks == 0) {
        SetLastError(ERROR_NOT_LOCKED);
        return FALSE;
    }
    if (--block->locks > 0) return TRUE;
    SetLastError(NO_ERROR);
    return FALSE;
}

HGLOBAL GlobalFree(HGLOBAL mem) { return FreeBlock(mem); }

SIZE_T GlobalSize(HGLOBAL mem) {
    std::lock_guard<std::mutex> lock(g_memMutex);
    MemBlock* block = FindBlock(mem);
    if (!block) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return block->size;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) { return AllocBlock(flags, bytes); }
HLOCAL LocalFree(HLOCAL mem) { return FreeBlock(mem); }

HANDLE GetProcessHeap() {
    static HANDLE heap = RegisterHandle(new ProcessHeap);
    return heap;
}

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    if (heap != GetProcessHeap()) return nullptr;
    void* p = RawAlloc(bytes, (flags & HEAP_ZERO_MEMORY) != 0);
    if (!p) return nullptr;
    std::lock_guard<std::mutex> lock(g_heapMutex);
    HeapBlocks().insert(p);
    return p;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID mem) {
    if (heap != GetProcessHeap()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!mem) return TRUE;
    {
        std::lock_guard<std::mutex> lock(g_heapMutex);
        if (HeapBlocks().erase(mem) == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    std::free(mem);
    return TRUE;
}

// --- memory figures ---

namespace {

// Values of /proc/meminfo in bytes; missing ones are 0.
std::map<std::string, uint64_t> ReadMemInfo() {
    std::map<std::string, uint64_t> values;
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream rest(line.substr(colon + 1));
        uint64_t kb = 0;
        if (rest >> kb) values[line.substr(0, colon)] = kb * 1024;
    }
    return values;
}

DWORD LoadPercent(uint64_t total, uint64_t avail) {
    if (total == 0) return 0;
    avail = std::min(avail, total);
    return static_cast<DWORD>(((total - avail) * 100 + total / 2) / total);
}

}  // namespace

void GlobalMemoryStatus(LPMEMORYSTATUS status) {
    if (!status) return;
    *status = MEMORYSTATUS{};
    status->dwLength = sizeof(MEMORYSTATUS);
    if (MemoryStatusHook hook = detail::CurrentMemoryStatusHook()) {
        hook(status);
        status->dwLength = sizeof(MEMORYSTATUS);
        // A hook that gives only the physical figures still gets a load.
        if (status->dwMemoryLoad == 0) status->dwMemoryLoad = LoadPercent(status->dwTotalPhys, status->dwAvailPhys);
        return;
    }
    auto info = ReadMemInfo();
    const uint64_t total = info["MemTotal"];
    uint64_t avail = info.count("MemAvailable") ? info["MemAvailable"]
                                                : info["MemFree"] + info["Buffers"] + info["Cached"];
    avail = std::min(avail, total);
    status->dwTotalPhys = total;
    status->dwAvailPhys = avail;
    status->dwTotalPageFile = total + info["SwapTotal"];
    status->dwAvailPageFile = avail + std::min(info["SwapFree"], info["SwapTotal"]);
    status->dwTotalVirtual = 0x7FFFFFFE0000ull;  // user address space of a 64-bit process
    status->dwAvailVirtual = 0x7FFFFFFE0000ull;
    status->dwMemoryLoad = LoadPercent(total, avail);
}

// --- arithmetic ---

int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0) return -1;
    const int64_t product = static_cast<int64_t>(number) * numerator;
    const bool negative = (product < 0) != (denominator < 0);
    const uint64_t p = product < 0 ? static_cast<uint64_t>(-product) : static_cast<uint64_t>(product);
    const uint64_t d = denominator < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(denominator))
                                       : static_cast<uint64_t>(denominator);
    const uint64_t q = (p + d / 2) / d;  // halves away from zero
    if (negative) {
        if (q > static_cast<uint64_t>(INT32_MAX) + 1) return -1;
        return static_cast<int>(-static_cast<int64_t>(q));
    }
    if (q > static_cast<uint64_t>(INT32_MAX)) return -1;
    return static_cast<int>(q);
}

// --- code pages ---

namespace {

// Windows-1252 bytes 0x80..0x9F. The five bytes the code page leaves
// undefined (0x81 0x8D 0x8F 0x90 0x9D) map to the C1 controls of the same
// value, as Windows maps them.
const char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t Cp1252ToWide(unsigned char b) { return b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b; }

// -1 when the code page has no byte for the character.
int WideToCp1252(char16_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
    for (int i = 0; i < 32; ++i) {
        if (kCp1252High[i] == c) return 0x80 + i;
    }
    return -1;
}

// UTF-8 to UTF-16. Each ill-formed sequence (the longest prefix of a
// well-formed one, or one stray byte) becomes U+FFFD; returns false when
// there was any.
bool DecodeUtf8(const unsigned char* s, size_t n, std::u16string& out) {
    bool clean = true;
    size_t i = 0;
    while (i < n) {
        const unsigned char b0 = s[i];
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        int need;
        unsigned char lo = 0x80, hi = 0xBF;
        uint32_t cp;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            cp = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out.push_back(0xFFFD);
            clean = false;
            ++i;
            continue;
        }
        size_t k = 1;
        bool ok = true;
        for (; k <= static_cast<size_t>(need); ++k) {
            if (i + k >= n) {
                ok = false;
                break;
            }
            const unsigned char b = s[i + k];
            const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            clean = false;
            i += k;
            continue;
        }
        i += k;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return clean;
}

// 0 when the code page isn't one we have.
UINT ResolveCodePage(UINT codePage) {
    switch (codePage) {
    case CP_ACP:
    case CP_OEMCP:
    case 3:  // CP_THREAD_ACP
        return GetACP();
    case 1252:
    case CP_UTF8:
        return codePage;
    default:
        return 0;
    }
}

template <typename T>
int DeliverConverted(const T* data, size_t count, T* dst, int capacity) {
    if (count > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (capacity == 0) return static_cast<int>(count);
    if (count > static_cast<size_t>(capacity)) {
        std::copy_n(data, static_cast<size_t>(capacity), dst);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy_n(data, count, dst);
    return static_cast<int>(count);
}

}  // namespace

UINT GetACP() {
    const char* env = std::getenv("ZEP7K1_ACP");
    if (env && std::strcmp(env, "65001") == 0) return CP_UTF8;
    return 1252;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcBytes, LPWSTR dst, int dstChars) {
    if (!src || srcBytes == 0 || srcBytes < -1 || dstChars < 0 || (dstChars > 0 && !dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const UINT cp = ResolveCodePage(codePage);
    if (cp == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (codePage == CP_UTF8 && (flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const size_t n = srcBytes == -1 ? std::strlen(src) + 1 : static_cast<size_t>(srcBytes);
    const auto* bytes = reinterpret_cast<const unsigned char*>(src);
    std::u16string wide;
    wide.reserve(n);
    if (cp == CP_UTF8) {
        if (!DecodeUtf8(bytes, n, wide) && (flags & MB_ERR_INVALID_CHARS)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else {
        for (size_t i = 0; i < n; ++i) wide.push_back(Cp1252ToWide(bytes[i]));
    }
    return DeliverConverted(wide.data(), wide.size(), dst, dstChars);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcChars, LPSTR dst, int dstBytes,
                        LPCSTR defaultChar, PBOOL usedDefault) {
    if (!src || srcChars == 0 || srcChars < -1 || dstBytes < 0 || (dstBytes > 0 && !dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const UINT cp = ResolveCodePage(codePage);
    if (cp == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Asked for by name, UTF-8 takes neither a default character nor
    // flags other than WC_ERR_INVALID_CHARS, as on Windows. Reached through
    // CP_ACP (a machine whose ANSI code page is UTF-8) it tolerates what
    // callers written for a single-byte code page pass.
    if (codePage == CP_UTF8) {
        if (defaultChar || usedDefault) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if ((flags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
    }
    const size_t n = srcChars == -1 ? static_cast<size_t>(lstrlenW(src)) + 1 : static_cast<size_t>(srcChars);
    std::string out;
    out.reserve(n);
    bool defaulted = false;
    if (cp == CP_UTF8) {
        for (size_t i = 0; i < n; ++i) {
            const char16_t c = src[i];
            const bool high = c >= 0xD800 && c <= 0xDBFF;
            const bool paired = high && i + 1 < n && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF;
            if (c >= 0xD800 && c <= 0xDFFF && !paired) {
                if (flags & WC_ERR_INVALID_CHARS) {
                    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                    return 0;
                }
                defaulted = true;
            }
            out += Utf16ToUtf8(std::u16string(src + i, paired ? 2 : 1));
            if (paired) ++i;
        }
    } else {
        const char fallback = defaultChar ? defaultChar[0] : '?';
        for (size_t i = 0; i < n; ++i) {
            const char16_t c = src[i];
            const int b = WideToCp1252(c);
            if (b >= 0) {
                out.push_back(static_cast<char>(b));
                continue;
            }
            // A surrogate pair is one character, so it takes one default.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) ++i;
            out.push_back(fallback);
            defaulted = true;
        }
    }
    if (usedDefault) *usedDefault = defaulted ? TRUE : FALSE;
    return DeliverConverted(out.data(), out.size(), dst, dstBytes);
}

// --- version ---

namespace {

bool ReadRegistryDword(HKEY root, LPCWSTR path, LPCWSTR name, DWORD* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0, data = 0, size = sizeof data;
    const LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data) return false;
    *value = data;
    return true;
}

bool ReadRegistryString(HKEY root, LPCWSTR path, LPCWSTR name, std::u16string* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    WCHAR data[128] = {};
    DWORD type = 0, size = sizeof data - sizeof(WCHAR);
    const LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(data), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    *value = std::u16string(data, std::min<size_t>(size / sizeof(WCHAR), 127));
    while (!value->empty() && value->back() == 0) value->pop_back();
    return true;
}

}  // namespace

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
    if (!info || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD saved = GetLastError();
    static const WCHAR kKey[] = WSTR("software\\microsoft\\windows nt\\currentversion");
    DWORD major = 6, minor = 2, platform = VER_PLATFORM_WIN32_NT;
    ReadRegistryDword(HKEY_LOCAL_MACHINE, kKey, WSTR("Major"), &major);
    ReadRegistryDword(HKEY_LOCAL_MACHINE, kKey, WSTR("Minor"), &minor);
    ReadRegistryDword(HKEY_LOCAL_MACHINE, kKey, WSTR("Platform"), &platform);
    info->dwMajorVersion = major;
    info->dwMinorVersion = minor;
    info->dwBuildNumber = (major == 6 && minor == 2) ? 9200 : 0;
    info->dwPlatformId = platform;
    std::fill(std::begin(info->szCSDVersion), std::end(info->szCSDVersion), WCHAR{0});
    SetLastError(saved);
    return TRUE;
}

// --- locale ---

namespace {

struct CountryRow {
    const char* iso;  // ISO 3166 alpha-2
    int dialCode;     // LOCALE_ICOUNTRY: the international dialling code (Canada: 2)
};
const CountryRow kCountries[] = {
    {"US", 1},    {"CA", 2},    {"GB", 44},   {"IE", 353},  {"DE", 49},   {"AT", 43},   {"CH", 41},
    {"FR", 33},   {"BE", 32},   {"LU", 352},  {"NL", 31},   {"IT", 39},   {"ES", 34},   {"PT", 351},
    {"DK", 45},   {"SE", 46},   {"NO", 47},   {"FI", 358},  {"IS", 354},  {"PL", 48},   {"CZ", 420},
    {"SK", 421},  {"HU", 36},   {"RO", 40},   {"BG", 359},  {"HR", 385},  {"SI", 386},  {"GR", 30},
    {"TR", 90},   {"RU", 7},    {"UA", 380},  {"IL", 972},  {"SA", 966},  {"AE", 971},  {"EG", 20},
    {"IR", 98},   {"IN", 91},   {"TH", 66},   {"VN", 84},   {"ID", 62},   {"MY", 60},   {"SG", 65},
    {"PH", 63},   {"CN", 86},   {"TW", 886},  {"HK", 852},  {"JP", 81},   {"KR", 82},   {"AU", 61},
    {"NZ", 64},   {"ZA", 27},   {"BR", 55},   {"MX", 52},   {"AR", 54},   {"CL", 56},   {"CO", 57},
    {"PE", 51},   {"VE", 58},
};

struct LanguageRow {
    const char* language;  // ISO 639 code as in a POSIX locale name
    const char* country;   // ISO 3166 code
    LANGID id;
};
// The first row of a language is its default when the locale names only the
// language or a country the table lacks.
const LanguageRow kLanguages[] = {
    {"en", "US", 0x0409}, {"en", "GB", 0x0809}, {"en", "AU", 0x0C09}, {"en", "CA", 0x1009},
    {"en", "NZ", 0x1409}, {"en", "IE", 0x1809}, {"de", "DE", 0x0407}, {"de", "CH", 0x0807},
    {"de", "AT", 0x0C07}, {"fr", "FR", 0x040C}, {"fr", "BE", 0x080C}, {"fr", "CA", 0x0C0C},
    {"fr", "CH", 0x100C}, {"it", "IT", 0x0410}, {"it", "CH", 0x0810}, {"es", "ES", 0x0C0A},
    {"es", "MX", 0x080A}, {"nl", "NL", 0x0413}, {"nl", "BE", 0x0813}, {"pt", "BR", 0x0416},
    {"pt", "PT", 0x0816}, {"da", "DK", 0x0406}, {"sv", "SE", 0x041D}, {"nb", "NO", 0x0414},
    {"no", "NO", 0x0414}, {"fi", "FI", 0x040B}, {"pl", "PL", 0x0415}, {"cs", "CZ", 0x0405},
    {"sk", "SK", 0x041B}, {"hu", "HU", 0x040E}, {"ro", "RO", 0x0418}, {"el", "GR", 0x0408},
    {"tr", "TR", 0x041F}, {"ru", "RU", 0x0419}, {"uk", "UA", 0x0422}, {"he", "IL", 0x040D},
    {"ar", "SA", 0x0401}, {"ar", "EG", 0x0C01}, {"fa", "IR", 0x0429}, {"th", "TH", 0x041E},
    {"vi", "VN", 0x042A}, {"id", "ID", 0x0421}, {"ja", "JP", 0x0411}, {"ko", "KR", 0x0412},
    {"zh", "CN", 0x0804}, {"zh", "TW", 0x0404}, {"zh", "HK", 0x0C04}, {"zh", "SG", 0x1004},
};

struct PosixLocale {
    std::string language;  // lower case, empty for C/POSIX
    std::string country;   // upper case, may be empty
};

// The first of the named variables that is set, parsed as
// language[_COUNTRY][.codeset][@modifier].
PosixLocale LocaleFromEnv(std::initializer_list<const char*> vars) {
    std::string name;
    for (const char* var : vars) {
        const char* v = std::getenv(var);
        if (v && *v) {
            name = v;
            break;
        }
    }
    PosixLocale loc;
    if (name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0) return loc;
    const size_t end = name.find_first_of(".@");
    const std::string base = name.substr(0, end);
    const size_t us = base.find('_');
    loc.language = base.substr(0, us);
    if (us != std::string::npos) loc.country = base.substr(us + 1);
    for (char& c : loc.language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : loc.country) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return loc;
}

int DialCode(const std::string& iso) {
    for (const CountryRow& row : kCountries) {
        if (iso == row.iso) return row.dialCode;
    }
    return 1;
}

// The country of the user's locale, or of a specific locale id; empty when
// the id is one we don't know.
std::string CountryOf(LCID locale) {
    const LANGID lang = static_cast<LANGID>(locale & 0xFFFF);
    if (lang == 0 || lang == LOCALE_USER_DEFAULT || lang == LOCALE_SYSTEM_DEFAULT) {
        const PosixLocale loc = LocaleFromEnv({"LC_ALL", "LC_PAPER", "LANG"});
        return loc.country.size() == 2 ? loc.country : "US";
    }
    for (const LanguageRow& row : kLanguages) {
        if (row.id == lang) return row.country;
    }
    return {};
}

constexpr DWORD kLocaleNoUserOverride = 0x80000000u;

// The text of one locale item, or false with the last error set.
bool LocaleText(LCID locale, DWORD type, std::u16string* text) {
    const bool noOverride = (type & kLocaleNoUserOverride) != 0;
    const LANGID lang = static_cast<LANGID>(locale & 0xFFFF);
    const bool user = lang == 0 || lang == LOCALE_USER_DEFAULT;
    const std::string country = CountryOf(locale);
    if (country.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    switch (type & ~kLocaleNoUserOverride) {
    case LOCALE_ICOUNTRY: {
        std::u16string fromRegistry;
        if (user && !noOverride &&
            ReadRegistryString(HKEY_CURRENT_USER, WSTR("Control Panel\\International"), WSTR("iCountry"),
                               &fromRegistry) &&
            !fromRegistry.empty()) {
            *text = fromRegistry;
            return true;
        }
        *text = Utf8ToUtf16(std::to_string(DialCode(country)));
        return true;
    }
    case LOCALE_SISO3166CTRYNAME:
        *text = Utf8ToUtf16(country);
        return true;
    case LOCALE_IDEFAULTANSICODEPAGE:
        *text = Utf8ToUtf16(std::to_string(GetACP()));
        return true;
    default:
        SetLastError(ERROR_INVALID_FLAGS);
        return false;
    }
}

}  // namespace

int GetLocaleInfoW(LCID locale, DWORD type, LPWSTR data, int capacity) {
    if (capacity < 0 || (capacity > 0 && !data)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string text;
    if (!LocaleText(locale, type, &text)) return 0;
    text.push_back(0);
    return DeliverConverted(text.data(), text.size(), data, capacity);
}

int GetLocaleInfoA(LCID locale, DWORD type, LPSTR data, int capacity) {
    if (capacity < 0 || (capacity > 0 && !data)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string text;
    if (!LocaleText(locale, type, &text)) return 0;
    std::string narrow;
    for (char16_t c : text) {
        const int b = WideToCp1252(c);
        narrow.push_back(b >= 0 ? static_cast<char>(b) : '?');
    }
    narrow.push_back(0);
    return DeliverConverted(narrow.data(), narrow.size(), data, capacity);
}

LANGID GetUserDefaultUILanguage() {
    const PosixLocale loc = LocaleFromEnv({"LC_ALL", "LC_MESSAGES", "LANG"});
    if (loc.language.empty()) return 0x0409;
    const LanguageRow* first = nullptr;
    for (const LanguageRow& row : kLanguages) {
        if (loc.language != row.language) continue;
        if (loc.country == row.country) return row.id;
        if (!first) first = &row;
    }
    return first ? first->id : 0x0409;
}

// --- debugger output ---

namespace {

void WriteDebugText(const std::u16string& text) {
    if (DebugOutputHook hook = detail::CurrentDebugOutputHook()) {
        hook(text);
        return;
    }
    const char* target = std::getenv("ZEP7K1_DEBUG_OUTPUT");
    if (!target || !*target) return;
    const std::string bytes = Utf16ToUtf8(text);
    if (std::strcmp(target, "-") == 0) {
        std::fwrite(bytes.data(), 1, bytes.size(), stderr);
        return;
    }
    // One append per message: processes that share the file interleave whole
    // messages.
    const int fd = ::open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

void OutputDebugStringW(LPCWSTR text) {
    if (!text) return;
    const DWORD saved = GetLastError();  // traces must not disturb the caller's error
    WriteDebugText(std::u16string(text));
    SetLastError(saved);
}

void OutputDebugStringA(LPCSTR text) {
    if (!text) return;
    const DWORD saved = GetLastError();
    std::u16string wide;
    if (*text) {
        const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
        if (n > 0) {
            wide.resize(static_cast<size_t>(n));
            MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), n);
            wide.pop_back();
        }
    }
    WriteDebugText(wide);
    SetLastError(saved);
}
