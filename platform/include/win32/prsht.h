// Property sheet pages: the page record a sheet is built from, the
// notifications a page gets and the messages it sends to its sheet.
//
// Our own definitions, written from the documented semantics. The sheet
// itself is the common property sheet (win32/compstui.h), which behaves as
// a Windows property sheet does:
//  - A page's dialog is made when it is first shown (WM_INITDIALOG with the
//    PROPSHEETPAGEW copy as lParam), then PSN_SETACTIVE; leaving a page
//    sends it PSN_KILLACTIVE (a TRUE result keeps the page).
//  - Apply: PSN_KILLACTIVE to the current page, then PSN_APPLY (lParam
//    FALSE) to every page made so far, in page order; a page answering
//    PSNRET_INVALID or PSNRET_INVALID_NOCHANGEPAGE stops the round. On
//    success the Apply button is disabled again.
//  - OK: the same with lParam TRUE, then the sheet closes.
//  - Cancel: PSN_QUERYCANCEL to the current page (TRUE keeps the sheet),
//    then PSN_RESET to every page made so far, and the sheet closes.
//  - PSM_CHANGED from a page enables Apply; PSM_UNCHANGED takes the page's
//    mark away again.
// Notification results go into DWLP_MSGRESULT, the procedure returns TRUE.
#pragma once

#include "win32/winuser.h"

struct PROPSHEETPAGEW;
typedef struct HPROPSHEETPAGE__* HPROPSHEETPAGE;
typedef UINT (*LPFNPSPCALLBACKW)(HWND hwnd, UINT message, PROPSHEETPAGEW* page);

#define PSP_DEFAULT 0x00000000
#define PSP_DLGINDIRECT 0x00000001
#define PSP_USEHICON 0x00000002
#define PSP_USEICONID 0x00000004
#define PSP_USETITLE 0x00000008
#define PSP_RTLREADING 0x00000010
#define PSP_HASHELP 0x00000020
#define PSP_USEREFPARENT 0x00000040
#define PSP_USECALLBACK 0x00000080

#define PSPCB_ADDREF 0
#define PSPCB_RELEASE 1
#define PSPCB_CREATE 2

// One page: 96 bytes on 64 bits, the size the package passes.
struct PROPSHEETPAGEW {
    DWORD dwSize;
    DWORD dwFlags;             // PSP_*
    HINSTANCE hInstance;       // the module that carries the template
    LPCWSTR pszTemplate;       // MAKEINTRESOURCEW(template number)
    HICON hIcon;
    LPCWSTR pszTitle;          // with PSP_USETITLE the tab's text, else the template's caption
    DLGPROC pfnDlgProc;
    LPARAM lParam;             // the page's own data
    LPFNPSPCALLBACKW pfnCallback;
    UINT* pcRefParent;
    LPCWSTR pszHeaderTitle;
    LPCWSTR pszHeaderSubTitle;
    HANDLE hActCtx;
};
typedef PROPSHEETPAGEW* LPPROPSHEETPAGEW;
typedef const PROPSHEETPAGEW* LPCPROPSHEETPAGEW;
static_assert(sizeof(void*) != 8 || sizeof(PROPSHEETPAGEW) == 96);

HPROPSHEETPAGE CreatePropertySheetPageW(LPCPROPSHEETPAGEW page);
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);

// --- notifications to a page (WM_NOTIFY, lParam a PSHNOTIFY) ---
#define PSN_FIRST (0U - 200U)
#define PSN_SETACTIVE (PSN_FIRST - 0)
#define PSN_KILLACTIVE (PSN_FIRST - 1)
#define PSN_APPLY (PSN_FIRST - 2)
#define PSN_RESET (PSN_FIRST - 3)
#define PSN_HELP (PSN_FIRST - 5)
#define PSN_QUERYCANCEL (PSN_FIRST - 9)
// hdr.hwndFrom is the sheet; lParam is TRUE for PSN_APPLY of OK (the sheet
// closes), FALSE for Apply; for PSN_RESET TRUE when the sheet's close box
// was used, FALSE for Cancel.
struct PSHNOTIFY {
    NMHDR hdr;
    LPARAM lParam;
};
typedef PSHNOTIFY* LPPSHNOTIFY;
#define PSNRET_NOERROR 0
#define PSNRET_INVALID 1
#define PSNRET_INVALID_NOCHANGEPAGE 2

// --- messages to the sheet (the page's parent) ---
#define PSM_SETCURSEL (WM_USER + 101)        // wParam page index
#define PSM_REMOVEPAGE (WM_USER + 102)
#define PSM_ADDPAGE (WM_USER + 103)
#define PSM_CHANGED (WM_USER + 104)          // wParam the page
#define PSM_RESTARTWINDOWS (WM_USER + 105)
#define PSM_REBOOTSYSTEM (WM_USER + 106)
#define PSM_CANCELTOCLOSE (WM_USER + 107)
#define PSM_QUERYSIBLINGS (WM_USER + 108)    // to every made page until one answers non-zero
#define PSM_UNCHANGED (WM_USER + 109)        // wParam the page
#define PSM_APPLY (WM_USER + 110)
#define PSM_SETTITLEW (WM_USER + 120)
#define PSM_PRESSBUTTON (WM_USER + 113)      // wParam PSBTN_*
#define PSM_GETCURRENTPAGEHWND (WM_USER + 118)
#define PSM_GETTABCONTROL (WM_USER + 116)
#define PSM_INDEXTOHWND (WM_USER + 129)
#define PSM_HWNDTOINDEX (WM_USER + 130)
#define PSBTN_OK 3
#define PSBTN_APPLYNOW 4
#define PSBTN_CANCEL 5
#define PSBTN_HELP 6
// The sheet's own buttons, as GetDlgItem(sheet, id) finds them.
#define ID_PSAPPLY 0x3021
#define ID_PSHELP 0x0009

#define PropSheet_Changed(sheet, page) SendMessageW((sheet), PSM_CHANGED, reinterpret_cast<WPARAM>(page), 0)
#define PropSheet_UnChanged(sheet, page) SendMessageW((sheet), PSM_UNCHANGED, reinterpret_cast<WPARAM>(page), 0)
#define PropSheet_QuerySiblings(sheet, wp, lp) SendMessageW((sheet), PSM_QUERYSIBLINGS, (wp), (lp))
#define PropSheet_SetCurSel(sheet, page, index) SendMessageW((sheet), PSM_SETCURSEL, (index), reinterpret_cast<LPARAM>(page))
#define PropSheet_PressButton(sheet, button) PostMessageW((sheet), PSM_PRESSBUTTON, (button), 0)
#define PropSheet_GetCurrentPageHwnd(sheet) reinterpret_cast<HWND>(SendMessageW((sheet), PSM_GETCURRENTPAGEHWND, 0, 0))
