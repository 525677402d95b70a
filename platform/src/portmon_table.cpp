// The port monitor table of the spooler: opens a port object of the kind
// its name names and routes the calls on its handle to it.
#include "portmon_internal.h"

#include "win32/kernel.h"
#include "zplat/hooks.h"
#include "zplat/spooler.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <poll.h>
#include <set>

namespace zplat::portmon {

namespace {

constexpr DWORD kDefaultConnectMs = 10000;
constexpr DWORD kDefaultReadMs = 500;
constexpr DWORD kDefaultWriteMs = 60000;
// A USB printer is there or not: its device is present the moment the port
// is opened. The short wait only covers a printer that is being attached.
constexpr DWORD kDefaultUsbAttachMs = 1000;

std::atomic<DWORD> g_connectMs{0}, g_readMs{0}, g_writeMs{0};

// One step of a bounded wait: a short real poll, the clock topped up to the
// step so that a fake clock moves on as well.
constexpr int kRealPollMs = 1;
constexpr uint64_t kStepMs = 5;
constexpr uint64_t kRealStepMs = 50;

std::mutex& HandleMutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::set<PortObject*>& LiveHandles() {
    static auto* s = new std::set<PortObject*>();
    return *s;
}

// The port object behind a handle, or null with ERROR_INVALID_HANDLE. The
// spooler (or the monitor above) calls one port from one thread at a time;
// the set only guards against stale handles.
PortObject* Lookup(HANDLE h) {
    std::lock_guard<std::mutex> g(HandleMutex());
    auto* p = static_cast<PortObject*>(h);
    if (!h || !LiveHandles().count(p)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return p;
}

BOOL WINAPI PmOpenPort(LPWSTR name, PHANDLE handle) {
    if (!name || !*name || !handle) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *handle = nullptr;
    const std::u16string port = name;
    std::unique_ptr<PortObject> obj;
    switch (ClassifyPort(port)) {
        case Kind::Nul: obj = NewNulPort(port); break;
        case Kind::File: obj = NewFilePort(port, Kind::File); break;
        case Kind::Path: obj = NewFilePort(port, Kind::Path); break;
        case Kind::Tcp: obj = NewTcpPort(port); break;
        case Kind::Usb: obj = NewUsbPort(port); break;
        default: SetLastError(ERROR_UNKNOWN_PORT); return FALSE;
    }
    std::lock_guard<std::mutex> g(HandleMutex());
    PortObject* raw = obj.release();
    LiveHandles().insert(raw);
    *handle = raw;
    return TRUE;
}

BOOL WINAPI PmStartDocPort(HANDLE h, LPWSTR printer, DWORD jobId, DWORD level, LPBYTE docInfo) {
    PortObject* p = Lookup(h);
    if (!p) return FALSE;
    if (level != 1) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    std::u16string pn = printer ? std::u16string(printer) : std::u16string();
    return p->StartDoc(pn, jobId, reinterpret_cast<const DOC_INFO_1W*>(docInfo)) ? TRUE : FALSE;
}

BOOL WINAPI PmWritePort(HANDLE h, LPBYTE buffer, DWORD size, LPDWORD written) {
    PortObject* p = Lookup(h);
    if (!p) return FALSE;
    if (!written || (!buffer && size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *written = 0;
    return p->Write(buffer, size, written) ? TRUE : FALSE;
}

BOOL WINAPI PmReadPort(HANDLE h, LPBYTE buffer, DWORD size, LPDWORD read) {
    PortObject* p = Lookup(h);
    if (!p) return FALSE;
    if (!read || (!buffer && size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *read = 0;
    return p->Read(buffer, size, read) ? TRUE : FALSE;
}

BOOL WINAPI PmEndDocPort(HANDLE h) {
    PortObject* p = Lookup(h);
    if (!p) return FALSE;
    return p->EndDoc() ? TRUE : FALSE;
}

BOOL WINAPI PmClosePort(HANDLE h) {
    PortObject* p = nullptr;
    {
        std::lock_guard<std::mutex> g(HandleMutex());
        p = static_cast<PortObject*>(h);
        if (!h || !LiveHandles().erase(p)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    p->Close();
    delete p;
    return TRUE;
}

BOOL WINAPI PmSetPortTimeOuts(HANDLE h, LPCOMMTIMEOUTS cto, DWORD) {
    PortObject* p = Lookup(h);
    if (!p) return FALSE;
    if (!cto) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    p->SetTimeouts(*cto);
    return TRUE;
}

}  // namespace

Timeouts DefaultTimeouts() {
    const DWORD c = g_connectMs.load(), r = g_readMs.load(), w = g_writeMs.load();
    return {c ? c : kDefaultConnectMs, r ? r : kDefaultReadMs, w ? w : kDefaultWriteMs};
}

DWORD UsbAttachMs() {
    const DWORD c = g_connectMs.load();
    return c ? c : kDefaultUsbAttachMs;
}

bool PortObject::Read(BYTE*, DWORD, DWORD* read) {
    *read = 0;
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}

void PortObject::SetTimeouts(const COMMTIMEOUTS& cto) {
    if (cto.ReadTotalTimeoutConstant) timeouts_.readMs = cto.ReadTotalTimeoutConstant;
    if (cto.WriteTotalTimeoutConstant) timeouts_.writeMs = cto.WriteTotalTimeoutConstant;
}

MONITOR* PortMonitorTable() {
    static MONITOR table = [] {
        MONITOR m{};
        m.pfnOpenPort = PmOpenPort;
        m.pfnStartDocPort = PmStartDocPort;
        m.pfnWritePort = PmWritePort;
        m.pfnReadPort = PmReadPort;
        m.pfnEndDocPort = PmEndDocPort;
        m.pfnClosePort = PmClosePort;
        m.pfnSetPortTimeOuts = PmSetPortTimeOuts;
        return m;
    }();
    return &table;
}

uint64_t NowMs() { return CurrentClock().NowMs(); }

bool PollUntil(int fd, short events, uint64_t deadline) {
    // A clock that moved on by itself while we polled keeps real time: then
    // poll in longer real waits. One that stood still is a fake clock: poll
    // briefly and move it on by a step.
    bool realTime = false;
    for (;;) {
        pollfd p{fd, events, 0};
        const uint64_t before = NowMs();
        const bool last = before >= deadline;
        const int wait = last ? 0 : realTime ? static_cast<int>(std::min<uint64_t>(deadline - before, kRealStepMs))
                                             : kRealPollMs;
        const int r = ::poll(&p, 1, wait);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;
        if (last) return false;
        realTime = NowMs() > before;
        if (!realTime) CurrentClock().SleepMs(static_cast<DWORD>(kStepMs));
    }
}

}  // namespace zplat::portmon

namespace zplat {

void SetPortTimeoutDefaults(DWORD connectMs, DWORD readMs, DWORD writeMs) {
    portmon::g_connectMs = connectMs;
    portmon::g_readMs = readMs;
    portmon::g_writeMs = writeMs;
}

}  // namespace zplat
