// Events the spooler and GDI send the interface library: DrvUpgradePrinter,
// DrvPrinterEvent (printer added, connected, initialised, refreshed,
// changed) and DrvDocumentEvent, which hands the application's device
// context to the render library through the private escape 6001 at the
// start of a document and of every page.
//
// A failure to record the printer's connection data or to set its port is
// only logged: no event fails for it.
#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "ui.h"
#include "win32/printdc.h"

#include <cstring>

namespace {

// The render library's escape: the application's device context, for the
// overlay and the watermark.
constexpr int kEscSaveHdc = 6001;
constexpr DWORD kRawPort = 9101;

// What PRINTER_EVENT_INITIALIZE does.
void InitializePrinter(LPWSTR printerName) {
    WCHAR settings[MAX_PATH] = {};
    Util_GetSettingsFile(settings);
    if (!MISC_SetRawPort(printerName, kRawPort)) Dbg_Print(1, WSTR("MISC_SetRawPort Fail!"));
    if (!MISC_SetPrinterInfo(printerName, nullptr, UI_MODEL_NAME)) Dbg_Print(1, WSTR("MISC_SetPrinterInfo Fail!"));
    if (settings[0] && !MISC_WriteProfileString(settings, kSecPrinterInfo, WSTR("Job Build"), WSTR("")))
        Dbg_Error(WSTR("DrvPrinterEvent"), WSTR("write Job Build fail"));
}

LPCWSTR DocumentEventName(int event) {
    switch (event) {
    case DOCUMENTEVENT_CREATEDCPRE: return WSTR("DOCUMENTEVENT_CREATEDCPRE");
    case DOCUMENTEVENT_CREATEDCPOST: return WSTR("DOCUMENTEVENT_CREATEDCPOST");
    case DOCUMENTEVENT_RESETDCPRE: return WSTR("DOCUMENTEVENT_RESETDCPRE");
    case DOCUMENTEVENT_RESETDCPOST: return WSTR("DOCUMENTEVENT_RESETDCPOST");
    case DOCUMENTEVENT_STARTDOC: return WSTR("DOCUMENTEVENT_STARTDOC");
    case DOCUMENTEVENT_STARTPAGE: return WSTR("DOCUMENTEVENT_STARTPAGE");
    case DOCUMENTEVENT_ENDPAGE: return WSTR("DOCUMENTEVENT_ENDPAGE");
    case DOCUMENTEVENT_ENDDOC: return WSTR("DOCUMENTEVENT_ENDDOC");
    case DOCUMENTEVENT_ABORTDOC: return WSTR("DOCUMENTEVENT_ABORTDOC");
    case DOCUMENTEVENT_DELETEDC: return WSTR("DOCUMENTEVENT_DELETEDC");
    default: return nullptr;
    }
}

}  // namespace

ZEP7K1_EXPORT BOOL DrvUpgradePrinter(DWORD Level, LPBYTE pDriverUpgradeInfo) {
    DbgScope scope(WSTR("DrvUpgradePrinter"));
    WCHAR settings[MAX_PATH] = {};
    Util_EnterCall(settings);
    if (Level == 1 && pDriverUpgradeInfo) {
        DRIVER_UPGRADE_INFO_1 info;
        std::memcpy(&info, pDriverUpgradeInfo, sizeof info);
        HANDLE printer = nullptr;
        PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
        if (info.pPrinterName && OpenPrinterW(info.pPrinterName, &printer, &defaults) && printer) {
            // Nothing to migrate: the device mode has only grown at its end.
            ClosePrinter(printer);
            return TRUE;
        }
    }
    Dbg_Error(WSTR("DrvUpgradePrinter"), WSTR("upgrade driver fail!"));
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

ZEP7K1_EXPORT BOOL DrvPrinterEvent(LPWSTR pPrinterName, INT DriverEvent, DWORD Flags, LPARAM lParam) {
    DbgScope scope(WSTR("DrvPrinterEvent"));
    WCHAR settings[MAX_PATH] = {};
    Util_EnterCall(settings);
    Dbg_Print(1, WSTR("PrinterName = %s, Event = %d, Flags = %d, lParam = %p"), pPrinterName, DriverEvent,
              static_cast<int>(Flags), reinterpret_cast<void*>(lParam));
    switch (DriverEvent) {
    case PRINTER_EVENT_CONFIGURATION_CHANGE:
    case PRINTER_EVENT_ADD_CONNECTION:
    case PRINTER_EVENT_ATTRIBUTES_CHANGED:
        if (!MISC_SetPrinterInfo(pPrinterName, nullptr, UI_MODEL_NAME)) Dbg_Print(1, WSTR("MISC_SetPrinterInfo Fail!"));
        return TRUE;
    case PRINTER_EVENT_INITIALIZE: InitializePrinter(pPrinterName); return TRUE;
    case PRINTER_EVENT_CACHE_REFRESH: {
        // The printer's data and port are the spooler's: written in its own
        // security context, the client's taken back afterwards.
        HMODULE spoolss = LoadLibraryW(WSTR("spoolss.dll"));
        if (!spoolss) {
            Dbg_Error(WSTR("DrvPrinterEvent"), WSTR("LoadLibrary failed: %d"), static_cast<int>(GetLastError()));
            return FALSE;
        }
        auto revert = reinterpret_cast<PFN_RevertToPrinterSelf>(GetProcAddress(spoolss, "RevertToPrinterSelf"));
        auto impersonate =
            reinterpret_cast<PFN_ImpersonatePrinterClient>(GetProcAddress(spoolss, "ImpersonatePrinterClient"));
        if (!revert || !impersonate) {
            Dbg_Error(WSTR("DrvPrinterEvent"), WSTR("GetProcAddress failed: %d"), static_cast<int>(GetLastError()));
            FreeLibrary(spoolss);
            return FALSE;
        }
        // Without the spooler's own context nothing is written in it; a
        // client identity that can't be taken back is an error, since this
        // thread would go on with the wrong rights.
        HANDLE token = revert();
        if (!token) {
            Dbg_Error(WSTR("DrvPrinterEvent"), WSTR("RevertToPrinterSelf failed: %d"), static_cast<int>(GetLastError()));
            FreeLibrary(spoolss);
            return FALSE;
        }
        InitializePrinter(pPrinterName);
        const BOOL back = impersonate(token);
        if (!back)
            Dbg_Error(WSTR("DrvPrinterEvent"), WSTR("ImpersonatePrinterClient failed: %d"),
                      static_cast<int>(GetLastError()));
        FreeLibrary(spoolss);
        return back ? TRUE : FALSE;
    }
    default:
        // Deletions and events of later systems: nothing to do.
        return TRUE;
    }
}

ZEP7K1_EXPORT INT DrvDocumentEvent(HANDLE hPrinter, HDC hdc, INT iEsc, ULONG cbIn, PVOID pvIn, ULONG cbOut,
                                   PVOID pvOut) {
    DbgScope scope(WSTR("DrvDocumentEvent"));
    (void)hPrinter;
    (void)cbIn;
    (void)pvIn;
    (void)cbOut;
    (void)pvOut;
    LPCWSTR name = DocumentEventName(iEsc);
    if (!name) {
        Dbg_Print(1, WSTR("unsupported event %d"), iEsc);
        return DOCUMENTEVENT_UNSUPPORTED;
    }
    Dbg_Print(1, WSTR("%s"), name);
    if (iEsc == DOCUMENTEVENT_STARTDOC || iEsc == DOCUMENTEVENT_STARTPAGE) {
        // The input is the handle itself, 8 bytes.
        HDC self = hdc;
        const int rc = ExtEscape(hdc, kEscSaveHdc, static_cast<int>(sizeof self), reinterpret_cast<LPCSTR>(&self), 0,
                                 nullptr);
        Dbg_Print(1, WSTR("ExtEscape 6001 rc = %d"), rc);
    }
    return DOCUMENTEVENT_SUCCESS;
}
