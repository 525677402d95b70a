// The printer interface library's side of the spooler and GDI: the records
// and codes of device capabilities, device-mode conversion, document and
// device properties, the common property-sheet protocol, printer events and
// document events, as an interface library receives them.
//
// Our own definitions, written from the documented layouts; records that a
// host hands across (the property headers) have their sizes checked.
#pragma once

#include "win32/types.h"

// The same types as the other GDI headers declare (identical typedefs).
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef struct HICON__* HICON;

// --- DrvDeviceCapabilities indexes ---
#define DC_FIELDS 1
#define DC_PAPERS 2
#define DC_PAPERSIZE 3
#define DC_MINEXTENT 4
#define DC_MAXEXTENT 5
#define DC_BINS 6
#define DC_DUPLEX 7
#define DC_SIZE 8
#define DC_EXTRA 9
#define DC_VERSION 10
#define DC_DRIVER 11
#define DC_BINNAMES 12
#define DC_ENUMRESOLUTIONS 13
#define DC_FILEDEPENDENCIES 14
#define DC_TRUETYPE 15
#define DC_PAPERNAMES 16
#define DC_ORIENTATION 17
#define DC_COPIES 18
#define DC_BINADJUST 19
#define DC_EMF_COMPLIANT 20
#define DC_DATATYPE_PRODUCED 21
#define DC_COLLATE 22
#define DC_MANUFACTURER 23
#define DC_MODEL 24
#define DC_PERSONALITY 25
#define DC_PRINTRATE 26
#define DC_PRINTRATEUNIT 27
#define DC_PRINTERMEM 28
#define DC_MEDIAREADY 29
#define DC_STAPLE 30
#define DC_PRINTRATEPPM 31
#define DC_COLORDEVICE 32
#define DC_NUP 33
#define DC_MEDIATYPENAMES 34
#define DC_MEDIATYPES 35
// Characters per entry of the name lists.
#define CCH_BINNAME 24
#define CCH_PAPERNAME 64
#define CCH_PERSONALITY 32
#define GDI_ERROR_DWORD 0xFFFFFFFFu

// --- DrvConvertDevMode modes ---
#define CDM_CONVERT 0x01
#define CDM_CONVERT351 0x02
#define CDM_DRIVER_DEFAULT 0x04

// --- document-properties modes ---
#ifndef DM_UPDATE
#define DM_UPDATE 1
#define DM_COPY 2
#define DM_PROMPT 4
#define DM_MODIFY 8
#define DM_IN_BUFFER DM_MODIFY
#define DM_IN_PROMPT DM_PROMPT
#define DM_OUT_BUFFER DM_COPY
#define DM_OUT_DEFAULT DM_UPDATE
#endif
#ifndef DM_ADVANCED
#define DM_ADVANCED 0x10
#define DM_USER_DEFAULT 0x20
#define DM_NOPERMISSION 0x40
#endif
#ifndef IDOK
#define IDOK 1
#define IDCANCEL 2
#endif

// What DrvDocumentPropertySheets works on.
struct DOCUMENTPROPERTYHEADER {
    WORD cbSize;  // sizeof(DOCUMENTPROPERTYHEADER)
    WORD Reserved;
    HANDLE hPrinter;
    LPWSTR pszPrinterName;
    LPDEVMODEW pdmIn;
    LPDEVMODEW pdmOut;
    DWORD cbOut;  // the size of the driver's device mode, set by the driver
    DWORD fMode;  // DM_*
};
typedef DOCUMENTPROPERTYHEADER* PDOCUMENTPROPERTYHEADER;
static_assert(sizeof(DOCUMENTPROPERTYHEADER) == 48);

// What DrvDevicePropertySheets works on.
#define DPS_NOPERMISSION 0x0001
struct DEVICEPROPERTYHEADER {
    WORD cbSize;  // sizeof(DEVICEPROPERTYHEADER)
    WORD Flags;   // DPS_NOPERMISSION: the user may not change the printer
    HANDLE hPrinter;
    LPWSTR pszPrinterName;
};
typedef DEVICEPROPERTYHEADER* PDEVICEPROPERTYHEADER;
static_assert(sizeof(DEVICEPROPERTYHEADER) == 24);

// DevQueryPrintEx's question: may this job print with this device mode?
struct DEVQUERYPRINT_INFO {
    WORD cbSize;
    WORD Level;
    HANDLE hPrinter;
    LPDEVMODEW pDevMode;
    LPWSTR pszErrorStr;  // reason text, cchErrorStr characters
    DWORD cchErrorStr;
    DWORD cchNeeded;
};
typedef DEVQUERYPRINT_INFO* PDEVQUERYPRINT_INFO;

// DrvUpgradePrinter level 1.
struct DRIVER_UPGRADE_INFO_1 {
    LPWSTR pPrinterName;
    LPWSTR pOldDriverDirectory;
};
typedef DRIVER_UPGRADE_INFO_1* PDRIVER_UPGRADE_INFO_1;

// --- printer events ---
#define PRINTER_EVENT_CONFIGURATION_CHANGE 0
#define PRINTER_EVENT_ADD_CONNECTION 1
#define PRINTER_EVENT_DELETE_CONNECTION 2
#define PRINTER_EVENT_INITIALIZE 3
#define PRINTER_EVENT_DELETE 4
#define PRINTER_EVENT_CACHE_REFRESH 5
#define PRINTER_EVENT_CACHE_DELETE 6
#define PRINTER_EVENT_ATTRIBUTES_CHANGED 7
#define PRINTER_EVENT_FLAG_NO_UI 0x00000001
// The extra parameter of PRINTER_EVENT_ATTRIBUTES_CHANGED.
struct PRINTER_EVENT_ATTRIBUTES_INFO {
    DWORD cbSize;
    DWORD dwOldAttributes;
    DWORD dwNewAttributes;
};
typedef PRINTER_EVENT_ATTRIBUTES_INFO* PPRINTER_EVENT_ATTRIBUTES_INFO;

// --- document events ---
#define DOCUMENTEVENT_CREATEDCPRE 1
#define DOCUMENTEVENT_CREATEDCPOST 2
#define DOCUMENTEVENT_RESETDCPRE 3
#define DOCUMENTEVENT_RESETDCPOST 4
#define DOCUMENTEVENT_STARTDOC 5
#define DOCUMENTEVENT_STARTPAGE 6
#define DOCUMENTEVENT_ENDPAGE 7
#define DOCUMENTEVENT_ENDDOC 8
#define DOCUMENTEVENT_ABORTDOC 9
#define DOCUMENTEVENT_DELETEDC 10
#define DOCUMENTEVENT_ESCAPE 11
#define DOCUMENTEVENT_ENDDOCPOST 12
#define DOCUMENTEVENT_STARTDOCPOST 13
#define DOCUMENTEVENT_FAILURE (-1)
#define DOCUMENTEVENT_UNSUPPORTED 0
#define DOCUMENTEVENT_SUCCESS 1

// --- the common property-sheet protocol ---
#define CPSUI_CANCEL 0
#define CPSUI_OK 1
#define CPSUI_RESTARTWINDOWS 2
#define CPSUI_REBOOTSYSTEM 3
#define ERR_CPSUI_GETLASTERROR (-1)

#define PROPSHEETUI_REASON_INIT 0
#define PROPSHEETUI_REASON_GET_INFO_HEADER 1
#define PROPSHEETUI_REASON_DESTROY 2
#define PROPSHEETUI_REASON_SET_RESULT 3
#define PROPSHEETUI_REASON_GET_ICON 4

// The common UI's service function (add pages, set the result, ...).
typedef LONG_PTR (*PFNCOMPROPSHEET)(HANDLE hComPropSheet, UINT function, LPARAM lParam1, LPARAM lParam2);

struct PROPSHEETUI_INFO {
    WORD cbSize;
    WORD Version;
    WORD Flags;
    WORD Reason;  // PROPSHEETUI_REASON_*
    HANDLE hComPropSheet;
    PFNCOMPROPSHEET pfnComPropSheet;
    LPARAM lParamInit;    // what the caller of CommonPropertySheetUIW gave (a property header)
    ULONG_PTR UserData;   // the sheet function's own, kept between reasons
    ULONG_PTR Result;     // what the sheet reports
};
typedef PROPSHEETUI_INFO* PPROPSHEETUI_INFO;

// A sheet function: DrvDocumentPropertySheets, DrvDevicePropertySheets.
typedef LONG (*PFNPROPSHEETUI)(PPROPSHEETUI_INFO info, LPARAM lParam);

#define PSUIHDRF_NOAPPLYNOW 0x0002
#define PSUIHDRF_PROPTITLE 0x0004
#define PSUIHDRF_USEHICON 0x0008
struct PROPSHEETUI_INFO_HEADER {
    WORD cbSize;
    WORD Flags;  // PSUIHDRF_*
    LPWSTR pTitle;
    HWND hWndParent;
    HINSTANCE hInst;
    ULONG_PTR IconID;  // an icon number of the common UI's set (or an HICON with PSUIHDRF_USEHICON)
};
typedef PROPSHEETUI_INFO_HEADER* PPROPSHEETUI_INFO_HEADER;

struct SETRESULT_INFO {
    WORD cbSize;
    WORD wReserved;
    HANDLE hSetResult;
    LRESULT Result;
};
typedef SETRESULT_INFO* PSETRESULT_INFO;

// compstui's entry point, looked up by name.
typedef LONG (*PFN_CommonPropertySheetUIW)(HWND owner, PFNPROPSHEETUI sheetFunction, LPARAM lParam,
                                           LPDWORD result);

// spoolss's security-context switch for printer events, looked up by name.
typedef HANDLE (*PFN_RevertToPrinterSelf)();
typedef BOOL (*PFN_ImpersonatePrinterClient)(HANDLE token);

// --- DLL entry ---
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// Functions of the common UI's service function.
#define CPSFUNC_ADD_PROPSHEETPAGEW 1
#define CPSFUNC_SET_RESULT 9
// The printer icon of the common UI's icon set, for the device sheet's title.
#define IDI_CPSUI_PRINTER 64082
