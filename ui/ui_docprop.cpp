// Device modes through the interface library: DevQueryPrintEx,
// DrvConvertDevMode, DrvDocumentProperties, DrvAdvancedDocumentProperties,
// the common document-properties routine and ConvertDevmodeOut.
//
// A device mode that reaches these functions is read only within the sizes
// it declares and, where the caller says how large its buffer is
// (DrvConvertDevMode), only after those sizes have been checked against the
// buffer: the output's header is not even read from a buffer too small to
// hold it.
//
// The prompting paths need the common property-sheet library. Where it
// can't be loaded (or lacks its entry point) no sheet is shown and the
// answer is an error, never OK: a caller that took OK would use an output
// nobody filled in.
#include "common/dbg.h"
#include "common/devmode.h"
#include "ui.h"

#include <cstring>

namespace {

using Sizes = ENV_DMHEADER;
Sizes ReadSizes(const DEVMODEW* pdm) { return Env_ReadDmHeader(pdm); }
void WriteSizes(DEVMODEW* pdm, const Sizes& s) { Env_WriteDmHeader(pdm, s); }

// The 3.51 device mode: the public part of dmSpecVersion 0x320 and 32
// private bytes.
constexpr WORD kSize351 = 188;
constexpr WORD kExtra351 = 32;
constexpr WORD kSpec351 = 0x320;
constexpr WORD kDriver351 = 0x350;
constexpr LONG kNeed351 = kSize351 + kExtra351;  // 220

}  // namespace

ZEP7K1_EXPORT BOOL DevQueryPrintEx(PDEVQUERYPRINT_INFO pDQPInfo) {
    DbgScope scope(WSTR("DevQueryPrintEx"));
    WCHAR settings[MAX_PATH] = {};
    Util_EnterCall(settings);
    if (pDQPInfo && pDQPInfo->pDevMode) {
        alignas(8) ENVIRONMENT env;
        SetDefaultDevMode(&env, nullptr, Util_GetMetricFlag());
        const int rc = ValidateSetDevMode(&env, pDQPInfo->pDevMode, DevmodeDeclaredSize(pDQPInfo->pDevMode));
        Dbg_Print(1, WSTR("ValidateSetDevMode rc = %d"), rc);
    }
    // The job is always accepted; there is no reason text.
    return TRUE;
}

ZEP7K1_EXPORT BOOL DrvConvertDevMode(LPWSTR pPrinterName, DEVMODEW* pdmIn, DEVMODEW* pdmOut, PLONG pcbNeeded,
                                     DWORD fMode) {
    DbgScope scope(WSTR("DrvConvertDevMode"));
    WCHAR settings[MAX_PATH] = {};
    Util_EnterCall(settings);
    if (!pcbNeeded) {
        Dbg_Error(WSTR("DrvConvertDevMode"), WSTR("pcbNeeded NULL"));
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const LONG cb = *pcbNeeded;
    Dbg_Print(1, WSTR("fMode = %d, size = %ld"), static_cast<int>(fMode), cb);

    switch (fMode) {
    case CDM_CONVERT: {
        // The output's header is read only from a buffer that holds it; its
        // declared sizes must then fit the buffer, and the input's must be
        // those of a device mode (ConvertDevmode checks both again).
        if (!pdmOut || !pdmIn || cb < static_cast<LONG>(DM_MIN_PUBLIC_SIZE)) {
            Dbg_Error(WSTR("DrvConvertDevMode"), WSTR("CDM_CONVERT: no buffer or %ld bytes"), cb);
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const Sizes out = ReadSizes(pdmOut);
        const LONG need = static_cast<LONG>(out.size) + out.driverExtra;
        if (out.size < DM_MIN_PUBLIC_SIZE || need > cb) {
            Dbg_Error(WSTR("DrvConvertDevMode"), WSTR("CDM_CONVERT: output %d + %d in %ld bytes"), out.size,
                      out.driverExtra, cb);
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (ConvertDevmode(pdmIn, DevmodeDeclaredSize(pdmIn), pdmOut, static_cast<DWORD>(need)) < 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *pcbNeeded = need;
        return TRUE;
    }
    case CDM_CONVERT351: {
        if (cb < kNeed351 || !pdmOut) {
            *pcbNeeded = kNeed351;
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        // A fresh 3.51 record, then as much of the input as it takes: the
        // public part up to 188 bytes and the first 32 private bytes. Made
        // aside, so that a failed copy leaves the caller's output as it was.
        alignas(8) BYTE converted[kNeed351] = {};
        auto* dm351 = reinterpret_cast<DEVMODEW*>(converted);
        WriteSizes(dm351, Sizes{kSpec351, kDriver351, kSize351, kExtra351});
        if (!pdmIn || ConvertDevmode(pdmIn, DevmodeDeclaredSize(pdmIn), dm351, kNeed351) < 0) {
            Dbg_Error(WSTR("DrvConvertDevMode"), WSTR("CDM_CONVERT351: ConvertDevmode fail"));
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::memcpy(pdmOut, converted, kNeed351);
        *pcbNeeded = kNeed351;
        return TRUE;
    }
    case CDM_DRIVER_DEFAULT:
        if (cb < static_cast<LONG>(UI_DEVMODE_SIZE) || !pdmOut) {
            *pcbNeeded = UI_DEVMODE_SIZE;
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        *pcbNeeded = UI_DEVMODE_SIZE;
        SetDefaultDevMode(reinterpret_cast<ENVIRONMENT*>(pdmOut), pPrinterName, Util_GetMetricFlag());
        return TRUE;
    default:
        Dbg_Error(WSTR("DrvConvertDevMode"), WSTR("unknown fMode %d"), static_cast<int>(fMode));
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

BOOL ConvertDevmodeOut(const ENVIRONMENT* edited, const DEVMODEW* input, DEVMODEW* output) {
    DbgScope scope(WSTR("ConvertDevmodeOut"));
    if (!edited || !output) return FALSE;
    const DWORD inDeclared = DevmodeDeclaredSize(input);
    if (!input || MyCheckDevmodeVersion(input, inDeclared) == 0) {
        std::memcpy(output, edited, ENV_SIZE);
        return TRUE;
    }
    // The caller gets a device mode of its own sizes where they are smaller
    // than the driver's, each with the version that belongs to it.
    const Sizes in = ReadSizes(input);
    Sizes out;
    if (in.size < ENV_PUBLIC_SIZE) {
        out.size = in.size;
        out.specVersion = static_cast<WORD>(MyCheckDevmodeVersion(input, inDeclared));
    } else {
        out.size = ENV_PUBLIC_SIZE;
        out.specVersion = ENV_SPEC_VERSION;
    }
    if (in.driverExtra < ENV_PRIVATE_SIZE) {
        out.driverExtra = in.driverExtra;
        out.driverVersion = in.driverVersion;
    } else {
        out.driverExtra = ENV_PRIVATE_SIZE;
        out.driverVersion = ENV_DRIVER_VERSION;
    }
    // Made aside, so that a copy that fails leaves the caller's output as
    // it was.
    const DWORD bytes = static_cast<DWORD>(out.size) + out.driverExtra;
    if (bytes > ENV_SIZE) return FALSE;
    alignas(8) BYTE converted[ENV_SIZE] = {};
    auto* dm = reinterpret_cast<DEVMODEW*>(converted);
    WriteSizes(dm, out);
    const int rc = ConvertDevmode(&edited->dm, ENV_SIZE, dm, bytes);
    Dbg_Print(1, WSTR("dmSize = %d, dmDriverExtra = %d, rc = %d"), out.size, out.driverExtra, rc);
    if (rc < 0) return FALSE;
    std::memcpy(output, converted, bytes);
    return TRUE;
}

LONG SimpleDocumentProperties(DOCUMENTPROPERTYHEADER* header) {
    DbgScope scope(WSTR("SimpleDocumentProperties"));
    if (!header) return -1;
    header->cbOut = UI_DEVMODE_SIZE;
    if (header->fMode == 0 || !header->pdmOut) {
        Dbg_Print(1, WSTR("need buffer size = %d"), static_cast<int>(header->cbOut));
        return static_cast<LONG>(header->cbOut);
    }
    UIDATA* ui = PSUI_FillUiData(header->hPrinter, header->pdmIn);
    if (!ui) {
        Dbg_Error(WSTR("SimpleDocumentProperties"), WSTR("PSUI_FillUiData fail!"));
        return -1;
    }
    LONG rc = 1;
    // An output that could not be written is an error, not a success the
    // caller would read garbage after.
    if ((header->fMode & (DM_UPDATE | DM_COPY)) && !ConvertDevmodeOut(&ui->env, header->pdmIn, header->pdmOut)) {
        Dbg_Error(WSTR("SimpleDocumentProperties"), WSTR("ConvertDevmodeOut fail!"));
        SetLastError(ERROR_INVALID_PARAMETER);
        rc = -1;
    }
    PSUI_DestroyUiData(ui);
    return rc;
}

LONG PsDocumentProperties(HWND window, HANDLE printer, LPWSTR deviceName, DEVMODEW* output, DEVMODEW* input,
                          DWORD mode) {
    DbgScope scope(WSTR("PsDocumentProperties"));
    DOCUMENTPROPERTYHEADER header{};
    header.cbSize = sizeof header;
    header.hPrinter = printer;
    header.pszPrinterName = deviceName;
    header.pdmIn = input;
    header.pdmOut = output;
    header.fMode = mode;
    Dbg_Print(1, WSTR("fMode = %d"), static_cast<int>(mode));

    if (!(mode & DM_PROMPT)) return SimpleDocumentProperties(&header);

    HMODULE compstui = LoadLibraryW(WSTR("compstui.dll"));
    if (!compstui) {
        const DWORD err = GetLastError();
        Dbg_Error(WSTR("PsDocumentProperties"), WSTR("LoadLibrary compstui fail, %d"), static_cast<int>(err));
        SetLastError(err ? err : ERROR_MOD_NOT_FOUND);
        return -1;
    }
    auto common = reinterpret_cast<PFN_CommonPropertySheetUIW>(GetProcAddress(compstui, "CommonPropertySheetUIW"));
    if (!common) {
        Dbg_Error(WSTR("PsDocumentProperties"), WSTR("GetProcAddress CommonPropertySheetUIW fail"));
        FreeLibrary(compstui);
        SetLastError(ERROR_PROC_NOT_FOUND);
        return -1;
    }
    // Starts as cancel: a sheet that never reports leaves nothing written.
    DWORD result = CPSUI_CANCEL;
    const LONG rc = common(window, &DrvDocumentPropertySheets, reinterpret_cast<LPARAM>(&header), &result);
    FreeLibrary(compstui);
    Dbg_Print(1, WSTR("CommonPropertySheetUIW rc = %d, result = %d"), static_cast<int>(rc), static_cast<int>(result));
    if (rc < 0) return -1;
    return static_cast<LONG>(result);
}

ZEP7K1_EXPORT LONG DrvDocumentProperties(HWND hWnd, HANDLE hPrinter, LPWSTR pszDeviceName, DEVMODEW* pdmOutput,
                                         DEVMODEW* pdmInput, DWORD fMode) {
    DbgScope scope(WSTR("DrvDocumentProperties"));
    WCHAR settings[MAX_PATH] = {};
    Util_EnterCall(settings);
    if (fMode == 0 || !pdmOutput) return static_cast<LONG>(UI_DEVMODE_SIZE);
    const LONG rc = PsDocumentProperties(hWnd, hPrinter, pszDeviceName, pdmOutput, pdmInput, fMode);
    Dbg_Print(1, WSTR("rc = %d"), static_cast<int>(rc));
    if (rc > 0) return IDOK;
    if (rc == 0) return IDCANCEL;
    return rc;
}

ZEP7K1_EXPORT LONG DrvAdvancedDocumentProperties(HWND hWnd, HANDLE hPrinter, LPWSTR pszDeviceName,
                                                 DEVMODEW* pdmOutput, DEVMODEW* pdmInput) {
    DbgScope scope(WSTR("DrvAdvancedDocumentProperties"));
    WCHAR settings[MAX_PATH] = {};
    Util_EnterCall(settings);
    if (!pdmOutput) return static_cast<LONG>(UI_DEVMODE_SIZE);
    const LONG rc =
        PsDocumentProperties(hWnd, hPrinter, pszDeviceName, pdmOutput, pdmInput, DM_PROMPT | DM_COPY | DM_ADVANCED);
    return rc > 0 ? 1 : 0;
}
