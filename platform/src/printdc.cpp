// Printer device contexts as ExtEscape reaches them (zplat/printdc.h).
//
// Each registered context is a small record whose address is its HDC, so
// handles never repeat while a context is open. An escape runs outside the
// table's lock, holding a shared reference to the record: a context that is
// unregistered meanwhile waits in UnregisterPrinterDC until the escape ends.
#include "zplat/printdc.h"

#include "win32/kernel.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace zplat {

namespace {

struct PrinterDC {
    PrinterEscapeFn escape;
};

std::mutex g_mutex;
std::condition_variable g_idle;
std::map<HDC, std::shared_ptr<PrinterDC>>& Table() {
    static auto* t = new std::map<HDC, std::shared_ptr<PrinterDC>>();
    return *t;
}

}  // namespace

HDC RegisterPrinterDC(PrinterEscapeFn escape) {
    auto dc = std::make_shared<PrinterDC>();
    dc->escape = std::move(escape);
    HDC h = reinterpret_cast<HDC>(dc.get());
    std::lock_guard<std::mutex> lock(g_mutex);
    Table()[h] = std::move(dc);
    return h;
}

void UnregisterPrinterDC(HDC hdc) {
    std::unique_lock<std::mutex> lock(g_mutex);
    auto it = Table().find(hdc);
    if (it == Table().end()) return;
    std::weak_ptr<PrinterDC> gone = it->second;
    Table().erase(it);
    // Escapes in flight hold the record; wait until the last lets go.
    g_idle.wait(lock, [&] { return gone.expired(); });
}

}  // namespace zplat

int ExtEscape(HDC hdc, int escape, int cjInput, LPCSTR input, int cjOutput, LPSTR output) {
    std::shared_ptr<zplat::PrinterDC> dc;
    {
        std::lock_guard<std::mutex> lock(zplat::g_mutex);
        auto it = zplat::Table().find(hdc);
        if (it != zplat::Table().end()) dc = it->second;
    }
    if (!dc || !dc->escape) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Negative sizes are no buffers.
    const ULONG cjIn = input && cjInput > 0 ? static_cast<ULONG>(cjInput) : 0;
    const ULONG cjOut = output && cjOutput > 0 ? static_cast<ULONG>(cjOutput) : 0;
    const LONG rc = dc->escape(static_cast<ULONG>(escape), cjIn, cjIn ? input : nullptr, cjOut, cjOut ? output : nullptr);
    {
        std::lock_guard<std::mutex> lock(zplat::g_mutex);
        dc.reset();
    }
    zplat::g_idle.notify_all();
    return static_cast<int>(rc);
}
