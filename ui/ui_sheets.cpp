// The property-sheet entry points: DrvDocumentPropertySheets,
// DrvDevicePropertySheets, PrinterProperties and UI_PropSheets, with the
// sheets' record UIDATA (built, checked, saved, destroyed).
//
// The common property-sheet library calls the sheet functions with a reason
// each time: INIT builds the record and the pages, GET_INFO_HEADER asks for
// the title, SET_RESULT passes the result on, DESTROY ends the record. The
// record is checked at every reason after INIT through its two
// self-pointers, so a damaged or foreign UserData is refused instead of
// used.
//
// An opening of the document sheets rebuilds the working tables, asks the
// printer for its capability (at most every five seconds) and applies it,
// so the record's paper is resolved against what the printer has.
//
// The document sheets have the Basic, Paper and Layout pages; the other
// pages (watermarks, duplex, more, and the device page) are not built yet
// and are skipped as pages without a procedure.
#include "common/dbg.h"
#include "common/devmode.h"
#include "common/misc.h"
#include "cap.h"
#include "common/records.h"
#include "psui.h"
#include "ui_pages.h"
#include "ui.h"

#include <cstring>
#include <vector>

namespace {

// The raw port the printer's network port should use.
constexpr DWORD kRawPort = 9101;
// The record's heap starts at this size and grows.
constexpr SIZE_T kUiHeapBytes = 10240;

// Printer information level 2 of an open printer; empty on failure.
std::vector<uint64_t> PrinterInfo2(HANDLE printer) {
    DWORD needed = 0;
    if (!printer || GetPrinterW(printer, 2, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        needed == 0)
        return {};
    std::vector<uint64_t> buf((needed + 7) / 8);
    if (!GetPrinterW(printer, 2, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed)) return {};
    return buf;
}

// Steps 2 to 6 of an opening: fresh working tables, the connection data,
// the capability (asked and applied after the tables were rebuilt, so the
// built-in rows never overwrite it), the network port.
void PrepareSheets(HANDLE printer, LPWSTR printerName, LPCWSTR settings) {
    Util_InitWorkingTables(settings);
    if (!MISC_SetPrinterInfo(printerName, nullptr, UI_MODEL_NAME)) Dbg_Print(1, WSTR("MISC_SetPrinterInfo Fail!"));
    if (printer) Util_UpdateCapability(printer, printerName, settings);
    if (!MISC_SetRawPort(printerName, kRawPort)) Dbg_Print(1, WSTR("MISC_SetRawPort Fail!"));
}

}  // namespace

void Util_UpdateCapability(HANDLE printer, LPCWSTR printerName, LPCWSTR settingsFile) {
    DbgScope scope(WSTR("Util_UpdateCapability"));
    if (!settingsFile || !settingsFile[0]) return;
    // The query opens the printer by name; a header without one names the
    // printer of the handle.
    std::vector<uint64_t> info;
    if (!printerName || !printerName[0]) {
        info = PrinterInfo2(printer);
        if (!info.empty()) printerName = reinterpret_cast<const PRINTER_INFO_2W*>(info.data())->pPrinterName;
    }
    if (printerName && printerName[0]) {
        const int rc = Cap_QueryIfDue(settingsFile, printerName);
        Dbg_Print(1, WSTR("out, rc = %d"), rc);
    }
    Util_ApplyCapability(settingsFile);
}

UIDATA* PSUI_FillUiData(HANDLE printer, const DEVMODEW* input) {
    DbgScope scope(WSTR("PSUI_FillUiData"));
    Dbg_Print(1, WSTR("sizeof( ENVIRONMENT) = %d"), static_cast<int>(sizeof(ENVIRONMENT)));
    Dbg_Print(1, WSTR("sizeof( UIDATA) = %d"), static_cast<int>(sizeof(UIDATA)));
    // The record lives in a heap of its own, which ending the sheet frees.
    HANDLE heap = PSUI_HeapCreate(kUiHeapBytes);
    auto* ui = heap ? static_cast<UIDATA*>(PSUI_HeapAlloc(heap, sizeof(UIDATA))) : nullptr;
    if (!ui) {
        Dbg_Error(WSTR("PSUI_FillUiData"), WSTR("HeapAlloc fail!"));
        PSUI_HeapDestroy(heap);
        return nullptr;
    }
    ui->pSelf = ui;
    ui->pSelf2 = ui;
    ui->cbSize = sizeof(UIDATA);
    ui->dwVersion = UIDATA_VERSION;
    ui->hPrinter = printer;
    ui->hHeap = heap;
    ui->pEnvEdit = &ui->env;

    // Without the printer's information the record still holds a complete
    // device mode: the defaults and the caller's settings.
    std::vector<uint64_t> info = PrinterInfo2(printer);
    const auto* pi = info.empty() ? nullptr : reinterpret_cast<const PRINTER_INFO_2W*>(info.data());
    if (!pi) Dbg_Error(WSTR("PSUI_FillUiData"), WSTR("GetPrinter fail, %d"), static_cast<int>(GetLastError()));
    Util_ChooseLanguage(printer);
    if (pi && pi->pPrinterName) StringCchCopyW(ui->PrinterName, MAX_PATH, pi->pPrinterName);
    if (pi && pi->pDriverName) StringCchCopyW(ui->DriverName, MAX_PATH, pi->pDriverName);

    SetDefaultDevMode(&ui->env, ui->PrinterName[0] ? ui->PrinterName : nullptr, Util_GetMetricFlag());
    if (pi && pi->pDevMode) ValidateSetDevMode(&ui->env, pi->pDevMode, DevmodeDeclaredSize(pi->pDevMode));
    if (input) ValidateSetDevMode(&ui->env, input, DevmodeDeclaredSize(input));
    WORKING_TABLES tables;
    Util_SnapshotWorkingTables(&tables);
    ValidateDevModeForm(Util_GetModule(), printer, &ui->env, tables.papers);

    WCHAR settings[MAX_PATH] = {};
    Util_GetSettingsFile(settings);
    Util_SetMaxPageWidth(Util_GetMaxPageWidth(settings));

    ui->ConflictFlag = Paper_CheckDuplexConflict(&ui->env, Util_InitialConflictFlag(&ui->env), tables.papers);
    Dbg_Print(1, WSTR("ConflictFlag = %08x"), ui->ConflictFlag);
    DumpDevMode(&ui->env);
    return ui;
}

BOOL PSUI_ValidUiData(const UIDATA* ui) { return ui && ui->pSelf == ui && ui->pSelf2 == ui; }

void PSUI_DestroyUiData(UIDATA* ui) {
    if (!ui) return;
    HANDLE heap = ui->hHeap;
    // A destroyed record is no longer valid, even if someone holds on to it.
    ui->pSelf = nullptr;
    ui->pSelf2 = nullptr;
    PSUI_HeapDestroy(heap);
}

int PSUI_SaveUISetting(UIDATA* ui) {
    DbgScope scope(WSTR("PSUI_SaveUISetting"));
    if (!PSUI_ValidUiData(ui)) return 0;
    WCHAR settings[MAX_PATH] = {};
    Util_GetSettingsFile(settings);
    if ((ui->dwFlags & UIDATA_DOCUMENT) && (ui->dwFlags & UIDATA_MAY_WRITE) && ui->pdmOut) {
        // The paper noted as saved is set in the edited record before the
        // copy, so that a caller's smaller device mode is never written past
        // its own size.
        Env_SetWord(ui->env.pdm.SavedPaperSize, static_cast<WORD>(ui->env.dm.dmPaperSize));
        if (ConvertDevmodeOut(&ui->env, ui->pdmIn, ui->pdmOut)) {
            WCHAR text[16];
            // The user-defined size is remembered only when it is the paper:
            // saving a standard paper keeps the custom size the user made.
            if (settings[0] && ui->env.dm.dmPaperSize == PAPER_CODE_USER) {
                StringCchPrintfW(text, 16, WSTR("%d"), ui->env.dm.dmPaperWidth);
                MISC_WriteProfileString(settings, kSecPrinterInfo, WSTR("Custom width"), text);
                StringCchPrintfW(text, 16, WSTR("%d"), ui->env.dm.dmPaperLength);
                MISC_WriteProfileString(settings, kSecPrinterInfo, WSTR("Custom height"), text);
            }
            if (settings[0]) {
                StringCchPrintfW(text, 16, WSTR("%u"), static_cast<unsigned>(GetTickCount()));
                MISC_WriteProfileString(settings, kSecPrinterCap, CAP_KEY_TICKCOUNT, text);
            }
            DumpDevMode(&ui->env);
        } else {
            Dbg_Error(WSTR("PSUI_SaveUISetting"), WSTR("ConvertDevmodeOut fail!"));
        }
    }
    if ((ui->dwCloseState == UIDATA_CLOSED_OK || ui->dwCloseState == UIDATA_CLOSED_APPLY) && ui->pfnComPropSheet)
        ui->pfnComPropSheet(ui->hComPropSheet, CPSFUNC_SET_RESULT, 0, CPSUI_OK);
    return 1;
}

// What the pages need before they are added: the work printer noted for the
// other modules, the trace started for this settings file, the two-sided
// conflict bits of the record's paper and media.
void qvInitDll(UIDATA* ui) {
    DbgScope scope(WSTR("qvInitDll"));
    WCHAR settings[MAX_PATH] = {};
    if (Util_GetSettingsFile(settings)) {
        MISC_WriteProfileString(settings, kSecPrinterInfo, WSTR("Work Printer"), ui->pEnvEdit->dm.dmDeviceName);
        Dbg_Init(DBG_MODULE_UI, settings);
    }
    WORKING_TABLES tables;
    Util_SnapshotWorkingTables(&tables);
    ui->ConflictFlag = Paper_CheckDuplexConflict(ui->pEnvEdit, ui->ConflictFlag, tables.papers);
}

ZEP7K1_EXPORT LONG UI_PropSheets(UIDATA* ui) {
    DbgScope scope(WSTR("UI_PropSheets"));
    if (!PSUI_ValidUiData(ui) || !ui->pfnComPropSheet) {
        Dbg_Error(WSTR("UI_PropSheets"), WSTR("no record or no callback"));
        return 0;
    }
    qvInitDll(ui);
    int added = 0;
    for (int templateId : UI_PageTemplates(ui->dwFlags)) {
        DLGPROC proc = UI_PageProc(templateId);
        if (!proc) {
            Dbg_Print(1, WSTR("pfnDlgProc NULL, %d"), templateId);
            continue;
        }
        PROPSHEETPAGEW page{};
        page.dwSize = sizeof page;
        page.dwFlags = PSP_USETITLE;
        page.hInstance = reinterpret_cast<HINSTANCE>(Util_GetModule());
        page.pszTemplate = MAKEINTRESOURCEW(templateId);
        page.pszTitle = Util_GetText(UI_PageTitle(templateId));
        page.pfnDlgProc = proc;
        page.lParam = reinterpret_cast<LPARAM>(ui);
        if (ui->pfnComPropSheet(ui->hComPropSheet, CPSFUNC_ADD_PROPSHEETPAGEW, reinterpret_cast<LPARAM>(&page), 0) ==
            0) {
            Dbg_Error(WSTR("UI_PropSheets"), WSTR("pfnComPropSheet return 0"));
            return 0;
        }
        ++added;
    }
    Dbg_Print(1, WSTR("pages = %d, flags = %x"), added, ui->dwFlags);
    return 1;
}

ZEP7K1_EXPORT LONG DrvDocumentPropertySheets(PPROPSHEETUI_INFO pPSUIInfo, LPARAM lParam) {
    DbgScope scope(WSTR("DrvDocumentPropertySheets"));
    WCHAR settings[MAX_PATH] = {};
    Util_EnterCall(settings);
    auto* header = reinterpret_cast<DOCUMENTPROPERTYHEADER*>(pPSUIInfo ? pPSUIInfo->lParamInit : lParam);
    if (!header) {
        Dbg_Error(WSTR("DrvDocumentPropertySheets"), WSTR("no DOCUMENTPROPERTYHEADER"));
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    Dbg_Print(1, WSTR("Reason = %d, fMode = %d"), pPSUIInfo ? pPSUIInfo->Reason : -1, static_cast<int>(header->fMode));

    // Only an opening of the sheets (or the simple path) prepares the
    // tables; the later reasons work on the record INIT built.
    if (!pPSUIInfo || pPSUIInfo->Reason == PROPSHEETUI_REASON_INIT)
        PrepareSheets(header->hPrinter, header->pszPrinterName, settings);
    if (!pPSUIInfo) return SimpleDocumentProperties(header);

    UIDATA* ui = pPSUIInfo->Reason == PROPSHEETUI_REASON_INIT ? PSUI_FillUiData(header->hPrinter, header->pdmIn)
                                                               : reinterpret_cast<UIDATA*>(pPSUIInfo->UserData);
    if (!PSUI_ValidUiData(ui)) {
        Dbg_Error(WSTR("DrvDocumentPropertySheets"), WSTR("ValidUiData fail"));
        return -1;
    }

    switch (pPSUIInfo->Reason) {
    case PROPSHEETUI_REASON_INIT: {
        ui->pfnComPropSheet = pPSUIInfo->pfnComPropSheet;
        ui->hComPropSheet = pPSUIInfo->hComPropSheet;
        if ((header->fMode & (DM_UPDATE | DM_COPY)) && !(header->fMode & DM_NOPERMISSION) && header->pdmOut) {
            ui->dwFlags = UIDATA_DOCUMENT | UIDATA_MAY_WRITE;
            ui->pdmOut = header->pdmOut;
        } else {
            ui->dwFlags = UIDATA_DOCUMENT;
            ui->pdmOut = nullptr;
        }
        ui->pdmIn = header->pdmIn;
        ui->pEnvEdit = &ui->env;
        ui->pfnSave = &PSUI_SaveUISetting;
        if (UI_PropSheets(ui) > 0) {
            pPSUIInfo->UserData = reinterpret_cast<ULONG_PTR>(ui);
            pPSUIInfo->Result = 0;
            return 1;
        }
        PSUI_DestroyUiData(ui);
        pPSUIInfo->UserData = 0;
        pPSUIInfo->Result = static_cast<ULONG_PTR>(-1);
        return -1;
    }
    case PROPSHEETUI_REASON_DESTROY:
        // OK, or an Apply before a Cancel, is what the caller's output
        // holds; anything else is a cancel, whatever the other reasons left
        // in Result.
        if (ui->dwCloseState == UIDATA_CLOSED_OK || ui->dwCloseState == UIDATA_CLOSED_APPLY ||
            (ui->dwFlags & UIDATA_APPLIED)) {
            Dbg_Print(1, WSTR("PRESS OK"));
            pPSUIInfo->Result = CPSUI_OK;
        } else {
            pPSUIInfo->Result = CPSUI_CANCEL;
        }
        PSUI_DestroyUiData(ui);
        pPSUIInfo->UserData = 0;
        return 1;
    case PROPSHEETUI_REASON_SET_RESULT:
        if (lParam) {
            pPSUIInfo->Result = static_cast<ULONG_PTR>(reinterpret_cast<const SETRESULT_INFO*>(lParam)->Result);
            if (pPSUIInfo->Result == CPSUI_OK) ui->dwFlags |= UIDATA_APPLIED;
        }
        return 1;
    default:
        pPSUIInfo->Result = 1;
        return 1;
    }
}

ZEP7K1_EXPORT LONG DrvDevicePropertySheets(PPROPSHEETUI_INFO pPSUIInfo, LPARAM lParam) {
    DbgScope scope(WSTR("DrvDevicePropertySheets"));
    WCHAR settings[MAX_PATH] = {};
    Util_EnterCall(settings);
    auto* header = pPSUIInfo ? reinterpret_cast<DEVICEPROPERTYHEADER*>(pPSUIInfo->lParamInit) : nullptr;
    auto fail = [] {
        SetLastError(ERROR_INVALID_DATA);
        Dbg_Error(WSTR("DrvDevicePropertySheets"), WSTR("ERR_CPSUI_GETLASTERROR"));
        return static_cast<LONG>(ERR_CPSUI_GETLASTERROR);
    };
    if (!header) return fail();
    Dbg_Print(1, WSTR("Reason = %d"), pPSUIInfo->Reason);

    if (pPSUIInfo->Reason == PROPSHEETUI_REASON_INIT) {
        UIDATA* ui = PSUI_FillUiData(header->hPrinter, nullptr);
        if (!PSUI_ValidUiData(ui)) return fail();
        ui->pfnComPropSheet = pPSUIInfo->pfnComPropSheet;
        ui->hComPropSheet = pPSUIInfo->hComPropSheet;
        ui->dwFlags = UIDATA_DEVICE | ((header->Flags & DPS_NOPERMISSION) ? 0 : UIDATA_MAY_WRITE);
        ui->pdmIn = nullptr;
        ui->pdmOut = nullptr;
        ui->pfnSave = &PSUI_SaveUISetting;
        if (UI_PropSheets(ui) > 0) {
            pPSUIInfo->UserData = reinterpret_cast<ULONG_PTR>(ui);
            pPSUIInfo->Result = 0;
            return 1;
        }
        PSUI_DestroyUiData(ui);
        pPSUIInfo->UserData = 0;
        return -1;
    }

    UIDATA* ui = reinterpret_cast<UIDATA*>(pPSUIInfo->UserData);
    if (!PSUI_ValidUiData(ui)) return fail();
    switch (pPSUIInfo->Reason) {
    case PROPSHEETUI_REASON_GET_INFO_HEADER: {
        auto* h = reinterpret_cast<PROPSHEETUI_INFO_HEADER*>(lParam);
        if (!h) return fail();
        h->Flags = PSUIHDRF_PROPTITLE | PSUIHDRF_NOAPPLYNOW;
        h->pTitle = header->pszPrinterName;
        h->hInst = reinterpret_cast<HINSTANCE>(Util_GetModule());
        h->IconID = IDI_CPSUI_PRINTER;
        return 1;
    }
    case PROPSHEETUI_REASON_DESTROY:
        PSUI_DestroyUiData(ui);
        pPSUIInfo->UserData = 0;
        return 1;
    case PROPSHEETUI_REASON_SET_RESULT:
        if (lParam) pPSUIInfo->Result = static_cast<ULONG_PTR>(reinterpret_cast<const SETRESULT_INFO*>(lParam)->Result);
        return 1;
    default: return -1;
    }
}

ZEP7K1_EXPORT BOOL PrinterProperties(HWND hWnd, HANDLE hPrinter) {
    DbgScope scope(WSTR("PrinterProperties"));
    WCHAR settings[MAX_PATH] = {};
    Util_EnterCall(settings);
    DEVICEPROPERTYHEADER header{};
    header.cbSize = sizeof header;
    header.hPrinter = hPrinter;

    // The right to change the printer is probed by asking for it, not by
    // writing into the printer's data: a probe that wrote would change
    // what it probes (and leave a value behind).
    std::vector<uint64_t> info = PrinterInfo2(hPrinter);
    const auto* pi = info.empty() ? nullptr : reinterpret_cast<const PRINTER_INFO_2W*>(info.data());
    header.pszPrinterName = pi ? pi->pPrinterName : nullptr;
    HANDLE admin = nullptr;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    if (!pi || !pi->pPrinterName || !OpenPrinterW(pi->pPrinterName, &admin, &defaults) || !admin)
        header.Flags |= DPS_NOPERMISSION;
    if (admin) ClosePrinter(admin);
    Dbg_Print(1, WSTR("Flags = %d"), header.Flags);

    HMODULE compstui = LoadLibraryW(WSTR("compstui.dll"));
    if (!compstui) {
        const DWORD err = GetLastError();
        Dbg_Error(WSTR("PrinterProperties"), WSTR("LoadLibrary compstui fail, %d"), static_cast<int>(err));
        SetLastError(err ? err : ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    auto common = reinterpret_cast<PFN_CommonPropertySheetUIW>(GetProcAddress(compstui, "CommonPropertySheetUIW"));
    if (!common) {
        FreeLibrary(compstui);
        Dbg_Error(WSTR("PrinterProperties"), WSTR("GetProcAddress CommonPropertySheetUIW fail"));
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    DWORD result = CPSUI_CANCEL;
    const LONG rc = common(hWnd, &DrvDevicePropertySheets, reinterpret_cast<LPARAM>(&header), &result);
    FreeLibrary(compstui);
    return rc >= 0 && result != 0 ? TRUE : FALSE;
}
