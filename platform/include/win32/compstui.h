// The common property sheet ("compstui.dll"): a sheet of tabbed pages that
// a sheet function (an interface library's DrvDocumentPropertySheets or
// DrvDevicePropertySheets) fills through the service function.
//
// Our own definitions, written from the documented protocol; the records
// and reason codes live in win32/winddiui.h. CommonPropertySheetUIW:
//  1. calls the sheet function with PROPSHEETUI_REASON_INIT (lParamInit
//     the caller's lParam); the function adds its pages with
//     CPSFUNC_ADD_PROPSHEETPAGEW and answers a value above 0;
//  2. calls it with PROPSHEETUI_REASON_GET_INFO_HEADER (lParam a
//     PROPSHEETUI_INFO_HEADER to fill: title, PSUIHDRF_NOAPPLYNOW hides
//     Apply);
//  3. shows the sheet (tabs in the order added; OK, Cancel, Apply at the
//     bottom right) and runs it as win32/prsht.h describes, modal;
//     CPSFUNC_SET_RESULT from a page reaches the sheet function as
//     PROPSHEETUI_REASON_SET_RESULT with a SETRESULT_INFO;
//  4. calls it with PROPSHEETUI_REASON_DESTROY (lParam TRUE when the sheet
//     closed by OK) and stores its Result in *result.
// It returns CPSUI_OK when the sheet closed by OK, CPSUI_CANCEL when it
// was cancelled, ERR_CPSUI_GETLASTERROR (-1) when the sheet function's INIT
// failed or it added no page.
#pragma once

#include "win32/prsht.h"
#include "win32/winddiui.h"

// Service functions beside CPSFUNC_ADD_PROPSHEETPAGEW (lParam1 a
// PROPSHEETPAGEW*; answers the page's handle, 0 on failure) and
// CPSFUNC_SET_RESULT (lParam1 the sheet or page handle, lParam2 the
// result; answers what the sheet function answered).
#define CPSFUNC_ADD_HPROPSHEETPAGE 0  // lParam1 an HPROPSHEETPAGE
#define CPSFUNC_GET_PAGECOUNT 6       // the number of pages added

// The sheet handle passed to the service function and to the pages'
// PSM_* messages is the sheet window's (an HWND) once it is shown.
LONG CommonPropertySheetUIW(HWND owner, PFNPROPSHEETUI sheetFunction, LPARAM lParam, LPDWORD result);
