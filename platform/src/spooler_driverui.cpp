// The printer's interface library as the spooler and GDI call it: loaded by
// the full path of its driver's config file (DRIVER_INFO_3W pConfigFile, in
// the driver folder) for each call and released afterwards, its entry points
// looked up by name. Printer events on add, connection, attribute changes
// and deletion; DeviceCapabilitiesW and DocumentPropertiesW for
// applications.
//
// The platform only passes the calls on: it reads and writes nothing of the
// driver's device mode, whose sizes and contents are the driver's own.
#include "spooler_internal.h"

#include "win32/kernel.h"
#include "win32/winddiui.h"

#include <cstdint>
#include <vector>

using namespace zplat;
using namespace zplat::spool;

namespace {

using PFN_DrvDeviceCapabilities = DWORD (*)(HANDLE, PWSTR, WORD, PVOID, DEVMODEW*);
using PFN_DrvDocumentProperties = LONG (*)(HWND, HANDLE, LPWSTR, DEVMODEW*, DEVMODEW*, DWORD);
using PFN_DrvPrinterEvent = BOOL (*)(LPWSTR, INT, DWORD, LPARAM);

// An open printer for the length of one call: the caller's handle, or one
// opened from the name (and closed again).
class PrinterFor {
public:
    PrinterFor(HANDLE given, LPCWSTR name) : handle_(given) {
        if (handle_ || !name || !*name) return;
        std::u16string n = FromW(name);
        PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
        if (OpenPrinterW(n.data(), &handle_, &defaults)) owned_ = true;
        else handle_ = nullptr;
    }
    ~PrinterFor() {
        if (owned_) ClosePrinter(handle_);
    }
    PrinterFor(const PrinterFor&) = delete;
    PrinterFor& operator=(const PrinterFor&) = delete;
    HANDLE Get() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
    bool owned_ = false;
};

// The interface library of the printer's driver, loaded for one call.
class DriverUi {
public:
    explicit DriverUi(HANDLE printer) {
        if (!printer) {
            SetLastError(ERROR_INVALID_HANDLE);
            return;
        }
        DWORD needed = 0;
        if (GetPrinterDriverW(printer, nullptr, 3, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return;
        std::vector<uint64_t> buf((needed + 7) / 8);
        if (!GetPrinterDriverW(printer, nullptr, 3, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed)) return;
        const auto* di = reinterpret_cast<const DRIVER_INFO_3W*>(buf.data());
        if (!di->pConfigFile || !*di->pConfigFile) {
            SetLastError(ERROR_UNKNOWN_PRINTER_DRIVER);
            return;
        }
        module_ = LoadLibraryW(di->pConfigFile);
    }
    ~DriverUi() {
        if (module_) FreeLibrary(module_);
    }
    DriverUi(const DriverUi&) = delete;
    DriverUi& operator=(const DriverUi&) = delete;

    // The entry point, or null (last error set) when the library or the
    // name is missing.
    template <typename F>
    F Entry(const char* name) const {
        if (!module_) return nullptr;
        FARPROC p = GetProcAddress(module_, name);
        if (!p) SetLastError(ERROR_PROC_NOT_FOUND);
        return reinterpret_cast<F>(p);
    }

private:
    HMODULE module_ = nullptr;
};

}  // namespace

namespace zplat::spool {

void SendPrinterEvent(const std::u16string& printerName, INT event, LONG_PTR lParam) {
    // The event changes nothing of the call that sent it: a driver without
    // an interface library, or one that fails the event, leaves the
    // printer as the spooler made it. The thread's last error is the
    // caller's again afterwards.
    const DWORD lastError = GetLastError();
    {
        PrinterFor printer(nullptr, printerName.c_str());
        DriverUi ui(printer.Get());
        if (auto fn = ui.Entry<PFN_DrvPrinterEvent>("DrvPrinterEvent")) {
            std::u16string name = printerName;
            fn(name.data(), event, PRINTER_EVENT_FLAG_NO_UI, lParam);
        }
    }
    SetLastError(lastError);
}

}  // namespace zplat::spool

int DeviceCapabilitiesW(LPCWSTR device, LPCWSTR /*port*/, WORD capability, LPWSTR output, const DEVMODEW* devmode) {
    if (!device || !*device) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    PrinterFor printer(nullptr, device);
    if (!printer.Get()) {
        SetLastError(ERROR_INVALID_PRINTER_NAME);
        return -1;
    }
    DriverUi ui(printer.Get());
    auto fn = ui.Entry<PFN_DrvDeviceCapabilities>("DrvDeviceCapabilities");
    if (!fn) return -1;
    std::u16string name = FromW(device);
    const DWORD rc = fn(printer.Get(), name.data(), capability, output, const_cast<DEVMODEW*>(devmode));
    return rc == GDI_ERROR_DWORD ? -1 : static_cast<int>(rc);
}

LONG DocumentPropertiesW(HWND window, HANDLE printer, LPWSTR deviceName, DEVMODEW* output, DEVMODEW* input,
                         DWORD mode) {
    PrinterFor open(printer, deviceName);
    if (!open.Get()) {
        SetLastError(printer ? ERROR_INVALID_HANDLE : ERROR_INVALID_PRINTER_NAME);
        return -1;
    }
    DriverUi ui(open.Get());
    auto fn = ui.Entry<PFN_DrvDocumentProperties>("DrvDocumentProperties");
    if (!fn) return -1;
    // The input is read only when the caller says it is there.
    return fn(window, open.Get(), deviceName, output, (mode & DM_IN_BUFFER) ? input : nullptr, mode);
}
