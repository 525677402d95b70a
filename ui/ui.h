// The interface library's own record and module state, shared by its
// entry points (ui_*.cpp) and the capability and discovery modules.
//
// Module state, one per process: the module handle, the OS code and the
// metric-country flag (each found on first use), the test-host answer, and
// the working copies of the paper, tray and media tables, rebuilt from the
// built-in tables by every call that reads them. The settings file's path
// is built by each entry point for itself.
#pragma once

#include "common/devmode.h"
#include "common/paper.h"
#include "win32/winddiui.h"
#include "win32/windows.h"
#include "win32/printdc.h"
#include "win32/spooler.h"

// The model code of the registry key and the printer data.
#define UI_MODEL_NAME WSTR("Zep7k1")
// The size of the driver's device mode, what every size query answers.
#define UI_DEVMODE_SIZE ENV_SIZE

// --- module state ---
HMODULE Util_GetModule();
// 1 metric country, 0 not; computed on first use and kept.
int Util_GetMetricFlag();
DWORD Util_GetOSCode();
// The full path of "Zep7k1.ini" into path (MAX_PATH characters); an empty
// string and FALSE when it can't be built. Built on each call: the machine
// root gives the same path for the life of a process.
BOOL Util_GetSettingsFile(LPWSTR path);
// What every entry point does first: the settings-file path (as above) and
// the module's trace switches read again from it.
BOOL Util_EnterCall(LPWSTR settingsFile);

// The host is a driver test program when MISC_IsDTM (common/misc.h) says so
// of this process's executable.
// Decides the host again from another executable name (tests play hosts).
DWORD Util_SetHostExecutable(LPCWSTR exePath);
// The answer for this process.
DWORD Util_IsDTM();

// --- the working tables ---
// Rebuilt from the built-in tables; the user-defined paper row takes
// "Custom width" and "Custom height" of section "Printer Information"
// (tenths of a millimetre, defaults 760 and 1270) as hundredths.
void Util_InitWorkingTables(LPCWSTR settingsFile);
PAPERFORMAT* Util_WorkingPapers();        // PAPER_TABLE_ROWS + terminator
PAPERSOURCEINFO* Util_WorkingTrays();     // PAPER_SOURCE_TABLE_ROWS + terminator
MEDIATYPEINFO* Util_WorkingMedia();       // MEDIA_TABLE_ROWS + terminator
// A consistent copy of the working tables for one call to read, taken
// under the tables' lock (another thread may rebuild them meanwhile).
struct WORKING_TABLES {
    PAPERFORMAT papers[PAPER_TABLE_ROWS + 1];
    PAPERSOURCEINFO trays[PAPER_SOURCE_TABLE_ROWS + 1];
    MEDIATYPEINFO media[MEDIA_TABLE_ROWS + 1];
};
void Util_SnapshotWorkingTables(WORKING_TABLES* out);
// The user-defined row of the working paper table takes a size (tenths of
// a millimetre), as the Paper page's custom size sets it.
void Util_SetWorkingUserSize(int width, int length);

// The widest user-defined paper the device mode accepts (tenths of a
// millimetre): "MaxPageWidth" of section "Debug", 2159 by default, within
// 760..32767 as ValidateDevModeForm clamps it.
int Util_GetMaxPageWidth(LPCWSTR settingsFile);

// --- the property-sheet record ---
struct UIDATA;
typedef int (*PFN_SAVEUISETTING)(UIDATA* ui);

// Sheet flags.
#define UIDATA_MAY_WRITE 0x100     // the output device mode may be written (device sheet: may change the printer)
#define UIDATA_DOCUMENT 0x200      // document sheets
#define UIDATA_DEVICE 0x400        // device sheet (one page)
#define UIDATA_APPLIED 0x800       // a save reported OK to the common UI (Apply before a Cancel)
#define UIDATA_VERSION 500

// Closing state.
#define UIDATA_CLOSED_CANCEL 0
#define UIDATA_CLOSED_OK 1
#define UIDATA_CLOSED_APPLY 2

// One opening of the sheets (or one simple document-properties call). Valid
// only while both self-pointers hold its own address.
struct UIDATA {
    UIDATA* pSelf;                    // the record itself
    DWORD cbSize;                     // sizeof(UIDATA)
    DWORD dwVersion;                  // UIDATA_VERSION
    ENVIRONMENT* pEnvEdit;            // the edited device mode (env below once the sheets start)
    PFN_SAVEUISETTING pfnSave;        // PSUI_SaveUISetting
    DWORD dwCloseState;               // UIDATA_CLOSED_*
    PFNCOMPROPSHEET pfnComPropSheet;  // the common UI's callback
    HANDLE hComPropSheet;             // the common UI's sheet handle
    DWORD ConflictFlag;               // feature bits of the conflict check
    WCHAR PrinterName[MAX_PATH];
    WCHAR DriverName[MAX_PATH];
    DWORD dwFlags;                    // UIDATA_MAY_WRITE, UIDATA_DOCUMENT, UIDATA_DEVICE
    ENVIRONMENT env;                  // the edited device mode, embedded whole
    HANDLE hPrinter;
    HANDLE hHeap;                     // the heap the record lives in
    DEVMODEW* pdmIn;                  // the caller's input device mode
    DEVMODEW* pdmOut;                 // the caller's output device mode
    UIDATA* pSelf2;                   // the record itself again
};

// Builds the record from the printer (its default device mode) and the
// caller's input (null: none), validated into the record's ENVIRONMENT.
// Null when the record can't be allocated.
UIDATA* PSUI_FillUiData(HANDLE printer, const DEVMODEW* input);
// Frees the record (and with it the heap it lives in).
void PSUI_DestroyUiData(UIDATA* ui);
// Both self-pointers hold the record's address.
BOOL PSUI_ValidUiData(const UIDATA* ui);
// The save routine of the sheets.
int PSUI_SaveUISetting(UIDATA* ui);

// Copies the edited ENVIRONMENT to the caller's output in the caller's own
// sizes (see ui_docprop.cpp). TRUE when the copy succeeded.
BOOL ConvertDevmodeOut(const ENVIRONMENT* edited, const DEVMODEW* input, DEVMODEW* output);
// The common document-properties routine.
LONG PsDocumentProperties(HWND window, HANDLE printer, LPWSTR deviceName, DEVMODEW* output, DEVMODEW* input,
                          DWORD mode);
LONG SimpleDocumentProperties(DOCUMENTPROPERTYHEADER* header);

// --- the capability query and the printer's connection data ---
// Before the document sheets open: the capability query (at most every five
// seconds, Cap_QueryIfDue) and the record applied to the working tables,
// which the caller has just rebuilt from the built-in ones. printerName may
// be null (the printer's own name is then read from the handle).
void Util_UpdateCapability(HANDLE printer, LPCWSTR printerName, LPCWSTR settingsFile);
// Applies the capability record of the settings file to the working tables.
void Util_ApplyCapability(LPCWSTR settingsFile);

// The printer's connection (ui_discovery.cpp). Failures are only reported
// through the results, which every caller logs.
//
// Records "Language" and, for a network port, "ServerPrinterIP". TRUE when
// the address was stored.
BOOL MISC_SetPrinterInfo(LPCWSTR printerName, LPVOID reserved, LPCWSTR model);
// Makes a network port of the printer use the raw port (9101) or LPR's 515.
// TRUE unless a spooler or monitor call failed.
BOOL MISC_SetRawPort(LPCWSTR printerName, DWORD rawPort);
// The USB printer device behind a port ("USB001"): the present interface of
// the USB printing class whose path holds hardwareId (case-sensitive), is no
// Dot4 path and whose "Port Number" names the port. An open handle, or
// INVALID_HANDLE_VALUE. Installed as the capability query's device opener.
HANDLE MISC_OpenPrinter(LPCWSTR hardwareId, LPCWSTR portName);

// --- exports (exports.map lists the same names) ---
ZEP7K1_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
ZEP7K1_EXPORT DWORD DrvDeviceCapabilities(HANDLE hPrinter, PWSTR pDeviceName, WORD iDevCap, PVOID pvOutput,
                                          DEVMODEW* pDevMode);
ZEP7K1_EXPORT BOOL DevQueryPrintEx(PDEVQUERYPRINT_INFO pDQPInfo);
ZEP7K1_EXPORT BOOL DrvConvertDevMode(LPWSTR pPrinterName, DEVMODEW* pdmIn, DEVMODEW* pdmOut, PLONG pcbNeeded,
                                     DWORD fMode);
ZEP7K1_EXPORT LONG DrvDocumentProperties(HWND hWnd, HANDLE hPrinter, LPWSTR pszDeviceName, DEVMODEW* pdmOutput,
                                         DEVMODEW* pdmInput, DWORD fMode);
ZEP7K1_EXPORT LONG DrvAdvancedDocumentProperties(HWND hWnd, HANDLE hPrinter, LPWSTR pszDeviceName,
                                                 DEVMODEW* pdmOutput, DEVMODEW* pdmInput);
ZEP7K1_EXPORT LONG DrvDocumentPropertySheets(PPROPSHEETUI_INFO info, LPARAM lParam);
ZEP7K1_EXPORT LONG DrvDevicePropertySheets(PPROPSHEETUI_INFO info, LPARAM lParam);
ZEP7K1_EXPORT BOOL PrinterProperties(HWND hWnd, HANDLE hPrinter);
ZEP7K1_EXPORT BOOL DrvUpgradePrinter(DWORD Level, LPBYTE pDriverUpgradeInfo);
ZEP7K1_EXPORT BOOL DrvPrinterEvent(LPWSTR pPrinterName, INT DriverEvent, DWORD Flags, LPARAM lParam);
ZEP7K1_EXPORT INT DrvDocumentEvent(HANDLE hPrinter, HDC hdc, INT iEsc, ULONG cbIn, PVOID pvIn, ULONG cbOut,
                                   PVOID pvOut);
ZEP7K1_EXPORT LONG UI_PropSheets(UIDATA* ui);
