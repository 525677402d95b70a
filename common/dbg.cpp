// The developer trace log (see dbg.h).
//
// One trace state per module: this library is linked statically into every
// deliverable, so each of them has its own copy of these globals. The state
// is read from section "Debug" of the switch file "QovPrinter.ini" in the
// shared data folder, or of the caller's settings file when the switch file
// does not turn tracing on. Every reading starts from the built-in defaults
// (all 0), not from the values of the previous one: a key or file that is
// gone switches its part of the trace off again.
//
// Threads of one module share the state; the nesting counters are atomics so
// that the "off" path costs only the gate test and two counter updates, and
// a line is assembled and written under one lock so that lines never mix.
// Processes share the log file: each line goes out in one append write of
// the line and its CR LF on a file opened just for it, so concurrent
// writers interleave whole lines only. The log file is never opened through
// a symbolic link, so a link planted in the shared folder can't redirect
// the writes of a privileged process.
#include "common/dbg.h"

#include "common/misc.h"
#include "common/records.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <mutex>

namespace {

constexpr int kNameSlots = 50;
constexpr int kNameChars = 50;  // 49 characters and the terminator
constexpr int kMaxIndent = 512;
constexpr int kLineChars = 1024;
constexpr int kNarrowBytes = 1024;
constexpr int kDepthLimit = INT_MAX - 2;

struct TraceState {
    std::atomic<int> identity{0};
    std::atomic<int> debugLevel{0};
    std::atomic<int> toFile{0};
    std::atomic<int> swDrv{0};
    std::atomic<int> swUI{0};
    std::atomic<int> swLM{0};
    std::atomic<int> swSM{0};
    std::atomic<int> swDll32{0};
    std::atomic<int> depth{0};
    std::atomic<int> nameIndex{0};
    // Guarded by lock:
    WCHAR prefix[6] = {};
    WCHAR indentChar = 0;
    WCHAR names[kNameSlots][kNameChars] = {};
    WCHAR line[kLineChars] = {};
    char narrow[kNarrowBytes + 2] = {};
    WCHAR logPath[MAX_PATH] = {};
    std::mutex lock;
};

TraceState g_trace;

// Set while Dbg_Init runs on this thread: the path builder it calls traces
// too, and must neither use the half-read state nor take the lock again.
thread_local bool t_inInit = false;

int SwitchFor(int identity) {
    switch (identity) {
    case DBG_MODULE_LM: return g_trace.swLM.load(std::memory_order_relaxed);
    case DBG_MODULE_SM: return g_trace.swSM.load(std::memory_order_relaxed);
    case DBG_MODULE_UI: return g_trace.swUI.load(std::memory_order_relaxed);
    case DBG_MODULE_DRV: return g_trace.swDrv.load(std::memory_order_relaxed);
    case DBG_MODULE_DLL32: return g_trace.swDll32.load(std::memory_order_relaxed);
    default: return 0;
    }
}

int IsOn() {
    if (t_inInit) return 0;
    if (g_trace.debugLevel.load(std::memory_order_relaxed) == 0) return 0;
    return SwitchFor(g_trace.identity.load(std::memory_order_relaxed));
}

bool LevelPasses(int level) { return level >= g_trace.debugLevel.load(std::memory_order_relaxed); }

// Adds delta to a counter, never below 0 nor past the limit; returns the
// value before the change.
int Bump(std::atomic<int>& counter, int delta) {
    int old = counter.load(std::memory_order_relaxed);
    int now;
    do {
        long long next = static_cast<long long>(old) + delta;
        now = static_cast<int>(std::clamp<long long>(next, 0, kDepthLimit));
    } while (!counter.compare_exchange_weak(old, now, std::memory_order_relaxed));
    return old;
}

// Line assembly into g_trace.line; all of these run under the lock. Each
// keeps the line terminated and within its buffer.
struct LineWriter {
    WCHAR* buf = g_trace.line;
    int len = 0;
    LineWriter() { buf[0] = 0; }
    void Put(WCHAR c) {
        if (len < kLineChars - 1) {
            buf[len++] = c;
            buf[len] = 0;
        }
    }
    void Indent(int depth) {
        int n = std::clamp(depth, 0, kMaxIndent);
        WCHAR c = g_trace.indentChar;
        if (!c) return;
        for (int i = 0; i < n; ++i) Put(c);
    }
    void Text(LPCWSTR s) {
        if (!s) return;
        for (; *s && len < kLineChars - 1; ++s) Put(*s);
    }
    void Format(LPCWSTR format, va_list args) {
        if (!format || len >= kLineChars - 1) return;
        // The formatter cuts at the capacity and always terminates.
        StringCchVPrintfW(buf + len, static_cast<size_t>(kLineChars - len), format, args);
        len += lstrlenW(buf + len);
    }
};

void CopyName(WCHAR* slot, LPCWSTR name) {
    slot[0] = 0;
    if (name) lstrcpynW(slot, name, kNameChars);
}

// Converts a line for the log file: at most kNarrowBytes bytes; a line
// whose conversion is longer (a multi-byte code page) is cut at a
// character boundary.
int ToNarrow(LPCWSTR line, int chars, char* out) {
    if (chars <= 0) return 0;
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, line, chars, out, kNarrowBytes, nullptr, nullptr);
    if (n > 0) return n;
    int lo = 0, hi = chars - 1;
    int best = 0;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int take = mid;
        if (take > 0 && line[take - 1] >= 0xD800 && line[take - 1] <= 0xDBFF) --take;  // keep pairs whole
        int m = take > 0 ? WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, line, take, out, kNarrowBytes, nullptr,
                                               nullptr)
                         : 0;
        if (take == 0 || m > 0) {
            best = take;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return best > 0 ? WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, line, best, out, kNarrowBytes, nullptr, nullptr)
                    : 0;
}

void AppendToLog(LPCWSTR line, int chars) {
    if (!g_trace.logPath[0]) return;
    int n = ToNarrow(line, chars, g_trace.narrow);
    if (n < 0) n = 0;
    g_trace.narrow[n] = '\r';
    g_trace.narrow[n + 1] = '\n';
    HANDLE h = CreateFileW(g_trace.logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;  // a log that can't be opened is skipped
    DWORD written = 0;
    WriteFile(h, g_trace.narrow, static_cast<DWORD>(n + 2), &written, nullptr);
    CloseHandle(h);
}

void Emit(const LineWriter& w) {
    if (g_trace.toFile.load(std::memory_order_relaxed)) AppendToLog(w.buf, w.len);
    OutputDebugStringW(w.buf);
}

void EmitMessage(LPCWSTR source, bool error, LPCWSTR format, va_list args) {
    std::lock_guard<std::mutex> guard(g_trace.lock);
    LineWriter w;
    w.Text(g_trace.prefix);
    w.Text(source);
    w.Text(WSTR("::"));
    w.Format(format, args);
    if (error) w.Text(DBG_ERROR_MARKER);
    Emit(w);
}

// A switch of section "Debug"; a missing key (or file) gives the built-in
// default 0.
int ReadDebugInt(LPCWSTR key, LPCWSTR file) { return static_cast<int>(GetPrivateProfileIntW(kSecDebug, key, 0, file)); }

}  // namespace

void Dbg_Init(int identity, LPCWSTR settingsFile) {
    if (t_inInit) return;
    WCHAR folder[MAX_PATH] = {};
    t_inInit = true;
    const bool haveFolder = MISC_GetPathName(folder, MAX_PATH, MISC_PATH_FOLDER) == 1;
    t_inInit = false;

    WCHAR switchFile[MAX_PATH] = {};
    if (haveFolder) {
        StringCchCopyW(switchFile, MAX_PATH, folder);
        if (FAILED(StringCchCatW(switchFile, MAX_PATH, kFileSwitch))) switchFile[0] = 0;
    }
    OutputDebugStringW(switchFile);

    std::lock_guard<std::mutex> guard(g_trace.lock);
    const int level = switchFile[0] ? ReadDebugInt(kKeyDebugLevel, switchFile) : 0;
    g_trace.debugLevel.store(level);

    LPCWSTR file = level != 0 ? switchFile : (settingsFile ? settingsFile : WSTR(""));
    OutputDebugStringW(file);

    g_trace.depth.store(0);
    g_trace.nameIndex.store(0);
    g_trace.identity.store(identity);

    // With no file to read, every switch takes its default, as with a file
    // that lacks the keys.
    g_trace.debugLevel.store(file[0] ? ReadDebugInt(kKeyDebugLevel, file) : 0);
    g_trace.toFile.store(file[0] ? ReadDebugInt(kKeyWMsg2File, file) : 0);
    g_trace.swDrv.store(file[0] ? ReadDebugInt(kKeyDrv, file) : 0);
    g_trace.swUI.store(file[0] ? ReadDebugInt(kKeyUI, file) : 0);
    g_trace.swLM.store(file[0] ? ReadDebugInt(kKeyLM, file) : 0);
    g_trace.swSM.store(file[0] ? ReadDebugInt(kKeySM, file) : 0);
    g_trace.swDll32.store(file[0] ? ReadDebugInt(kKeyDLL32, file) : 0);

    g_trace.logPath[0] = 0;
    if (g_trace.toFile.load() && haveFolder) {
        StringCchCopyW(g_trace.logPath, MAX_PATH, folder);
        if (FAILED(StringCchCatW(g_trace.logPath, MAX_PATH, kModelName)) ||
            FAILED(StringCchCatW(g_trace.logPath, MAX_PATH, WSTR(".log"))))
            g_trace.logPath[0] = 0;
    }

    if (g_trace.debugLevel.load() != 0) {
        LPCWSTR prefix = WSTR("");
        WCHAR indent = 0;
        switch (identity) {
        case DBG_MODULE_LM: prefix = WSTR("LM::"); indent = u'@'; break;
        case DBG_MODULE_SM: prefix = WSTR("SM::"); indent = u'='; break;
        case DBG_MODULE_UI: prefix = WSTR("UI::"); indent = u'+'; break;
        case DBG_MODULE_DRV: prefix = WSTR("Drv::"); indent = u'-'; break;
        case DBG_MODULE_DLL32: prefix = WSTR("T32::"); indent = u'#'; break;
        default: break;
        }
        StringCchCopyW(g_trace.prefix, 6, prefix);
        g_trace.indentChar = indent;
    }
}

int Dbg_IsOn() { return IsOn(); }

void Dbg_In(int level, LPCWSTR name) {
    if (t_inInit) return;
    if (!IsOn()) {
        Bump(g_trace.depth, 2);
        Bump(g_trace.nameIndex, 1);
        return;
    }
    std::lock_guard<std::mutex> guard(g_trace.lock);
    const int d0 = Bump(g_trace.depth, 2);
    const int index = Bump(g_trace.nameIndex, 1);
    // The name is kept even when the level hides the entry line, so that
    // the levelled lines inside the bracket carry the right name.
    if (index < kNameSlots) CopyName(g_trace.names[index], name);
    if (!LevelPasses(level)) return;
    WCHAR shown[kNameChars];
    CopyName(shown, name);
    LineWriter w;
    w.Indent(d0);
    w.Text(g_trace.prefix);
    w.Text(shown);
    WCHAR tail[24];
    StringCchPrintfW(tail, 24, WSTR(" in, %d"), d0 <= kDepthLimit - 2 ? d0 + 2 : d0);
    w.Text(tail);
    Emit(w);
}

void Dbg_Out(int level) {
    if (t_inInit) return;
    if (!IsOn() || !LevelPasses(level)) {
        Bump(g_trace.depth, -2);
        Bump(g_trace.nameIndex, -1);
        return;
    }
    std::lock_guard<std::mutex> guard(g_trace.lock);
    const int depth = std::max(Bump(g_trace.depth, -2) - 2, 0);
    const int oldIndex = Bump(g_trace.nameIndex, -1);
    const int index = std::max(oldIndex - 1, 0);
    LineWriter w;
    w.Indent(depth);
    w.Text(g_trace.prefix);
    // No name without an open bracket, nor for brackets nested deeper than
    // the name stack holds.
    if (oldIndex > 0 && index < kNameSlots) w.Text(g_trace.names[index]);
    w.Text(WSTR(" out"));
    Emit(w);
    OutputDebugStringW(WSTR(" "));
}

void Dbg_Print(int level, LPCWSTR format, ...) {
    if (!IsOn() || !LevelPasses(level)) return;
    std::lock_guard<std::mutex> guard(g_trace.lock);
    const int depth = g_trace.depth.load(std::memory_order_relaxed);
    const int index = g_trace.nameIndex.load(std::memory_order_relaxed);
    LineWriter w;
    w.Indent(depth);
    w.Text(g_trace.prefix);
    if (index > 0 && index <= kNameSlots) w.Text(g_trace.names[index - 1]);
    w.Text(WSTR("::"));
    va_list args;
    va_start(args, format);
    w.Format(format, args);
    va_end(args);
    if (level == 4) w.Text(DBG_ERROR_MARKER);
    Emit(w);
}

void Dbg_Info(LPCWSTR source, LPCWSTR format, ...) {
    if (!IsOn()) return;
    va_list args;
    va_start(args, format);
    EmitMessage(source, false, format, args);
    va_end(args);
}

void Dbg_Error(LPCWSTR source, LPCWSTR format, ...) {
    if (!IsOn()) return;
    va_list args;
    va_start(args, format);
    EmitMessage(source, true, format, args);
    va_end(args);
}
