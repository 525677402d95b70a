// A small demo dialog and property pages of the tests' own, carried as
// resources of the test program: one control of each kind, and a dialog
// procedure that works them the way the package's pages do (numbers
// checked when a field is left, spins, slides, an owner-drawn preview).
#pragma once

#include "win32/dlgres.h"
#include "win32/kernel.h"
#include "zplat/dialogs.h"

#include <algorithm>
#include <string>
#include <vector>

namespace dlgdemo {

// kPortrait to kLandscape is the range CheckRadioButton clears in DemoProc, so the two must stay
// neighbours with no other control's number between them. Dialogs, strings and bitmaps are
// numbered in tables of their own.
enum : int {
    kDemoDialog = 300,
    kPageA = 310,
    kPageB = 311,
    kPageC = 312,
    kCopiesEdit = 101,
    kCopiesSpin = 102,
    kCollate = 103,
    kPortrait = 104,
    kLandscape = 105,
    kOrientGroup = 106,
    kPaper = 107,
    kTray = 108,
    kScaleBar = 109,
    kScaleEdit = 110,
    kDensity = 111,
    kPreview = 112,
    kThree = 113,
    kLocked = 114,
    kPageCheck = 120,
    kPageEdit = 121,
    kStrTitle = 1,
    kStrLong = 2,
    kBmpMono = 1000,
    kBmpColour = 1001,
};

// The order matters. UDS_AUTOBUDDY pairs the spin with the control just before it, so kCopiesSpin
// must directly follow kCopiesEdit, and Tab walks the WS_TABSTOP controls in this order. WS_GROUP
// on kPortrait opens the radio group and WS_GROUP on kPaper ends it.
inline const ZDLGITEM kDemoItems[] = {
    {IDC_STATIC, WC_STATICW, u"Copies:", SS_LEFT, 0, 7, 9, 40, 8},
    {kCopiesEdit, WC_EDITW, u"", ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 50, 7, 40, 12},
    {kCopiesSpin, UPDOWN_CLASSW, nullptr, UDS_AUTOBUDDY | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS, 0, 0, 0,
     10, 12},
    {kCollate, WC_BUTTONW, u"Collate", BS_AUTOCHECKBOX | WS_TABSTOP, 0, 100, 8, 60, 10},
    {kOrientGroup, WC_BUTTONW, u"Orientation", BS_GROUPBOX, 0, 7, 24, 90, 40},
    {kPortrait, WC_BUTTONW, u"Portrait", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 0, 14, 36, 70, 10},
    {kLandscape, WC_BUTTONW, u"Landscape", BS_AUTORADIOBUTTON, 0, 14, 48, 70, 10},
    {kPaper, WC_COMBOBOXW, nullptr, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP | WS_GROUP, 0, 104, 26, 80, 60},
    {kTray, WC_LISTBOXW, nullptr, LBS_NOTIFY | WS_BORDER | WS_TABSTOP, 0, 104, 44, 80, 24},
    {kScaleBar, TRACKBAR_CLASSW, nullptr, TBS_HORZ | TBS_NOTICKS | WS_TABSTOP, 0, 7, 70, 120, 14},
    {kScaleEdit, WC_EDITW, u"", ES_LEFT | WS_BORDER | WS_TABSTOP, 0, 130, 70, 30, 12},
    {kDensity, WC_SCROLLBARW, nullptr, SBS_HORZ | WS_TABSTOP, 0, 7, 88, 120, 10},
    {kPreview, WC_BUTTONW, u"", BS_OWNERDRAW, 0, 190, 7, 40, 40},
    {kThree, WC_BUTTONW, u"Three", BS_AUTO3STATE | WS_TABSTOP, 0, 130, 88, 50, 10},
    {kLocked, WC_BUTTONW, u"Locked", BS_AUTOCHECKBOX | WS_DISABLED | WS_TABSTOP, 0, 190, 50, 50, 10},
    {IDOK, WC_BUTTONW, u"OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 130, 104, 50, 14},
    {IDCANCEL, WC_BUTTONW, u"Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 184, 104, 50, 14},
};

// Shared by the three pages, so the same two control numbers exist once on each page; look a
// control up through its page window, not through the sheet.
inline const ZDLGITEM kPageItems[] = {
    {kPageCheck, WC_BUTTONW, u"Option", BS_AUTOCHECKBOX | WS_TABSTOP, 0, 7, 7, 80, 10},
    {kPageEdit, WC_EDITW, u"", ES_LEFT | WS_BORDER | WS_TABSTOP, 0, 7, 22, 60, 12},
};

// The pages are DS_CONTROL children because a property sheet hosts them. Their item count is the
// literal 2 and must change with kPageItems, while the demo dialog's count is computed. Beta is
// larger than the other two pages.
inline const ZDLGTEMPLATE kDialogs[] = {
    {kDemoDialog, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 0, 240, 124, u"Demo Job", u"DejaVu Sans",
     8, kDemoItems, sizeof(kDemoItems) / sizeof(kDemoItems[0])},
    {kPageA, DS_CONTROL | WS_CHILD, 0, 0, 0, 200, 100, u"Alpha", nullptr, 0, kPageItems, 2},
    {kPageB, DS_CONTROL | WS_CHILD, 0, 0, 0, 220, 120, u"Beta", nullptr, 0, kPageItems, 2},
    {kPageC, DS_CONTROL | WS_CHILD, 0, 0, 0, 200, 100, u"Gamma", nullptr, 0, kPageItems, 2},
};

inline const ZSTRINGRES kStrings[] = {
    {kStrTitle, u"Demo"},
    {kStrLong, u"A longer string of the demo"},
};

// Two 4 x 2 BMP files: 1 bit (palette black, white; top row 1010, bottom
// 0101) and 24 bits (red, green, blue, white on top; black below).
inline const BYTE kMonoBmp[] = {
    'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 62, 0, 0, 0,                 // file header
    40, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0,    // info: 4 x 2, 1 bit
    8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 255, 255, 255, 0,                                   // palette
    0x50, 0, 0, 0,                                                  // bottom row 0101
    0xA0, 0, 0, 0,                                                  // top row 1010
};
// Each row takes 4 x 3 = 12 bytes, already a multiple of four, so the rows need no padding; they
// are stored bottom row first.
inline const BYTE kColourBmp[] = {
    'B', 'M', 86, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,
    40, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0,
    24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                             // bottom row: black
    0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255,                 // top row: red green blue white (BGR)
};
inline const ZBITMAPRES kBitmaps[] = {
    {kBmpMono, kMonoBmp, sizeof kMonoBmp},
    {kBmpColour, kColourBmp, sizeof kColourBmp},
};

// The string and bitmap counts are literals: an entry added to kStrings or kBitmaps is not covered
// until the matching 2 is raised.
inline const ZMODULERES kResources = {kDialogs, sizeof(kDialogs) / sizeof(kDialogs[0]), kStrings, 2, kBitmaps, 2};
// The initialiser is here for its side effect, which is to register the tables without any test
// calling it. Being inline, the variable exists once in the program however many test files
// include this header.
inline const bool kRegistered = ZplatRegisterModuleResources(&kResources);

// A null name gives the handle of the running program itself, the one meant to find the resources
// registered above.
inline HINSTANCE Module() { return GetModuleHandleW(nullptr); }

// The demo dialog's settings and what its procedure heard.
struct Job {
    int copies = 1;
    bool collate = false;
    // 1 is portrait and 2 is landscape; DemoProc shows any value but 2 as portrait.
    int orientation = 1;
    // The code stored as item data in the paper list (A4 9, Letter 1, Legal 5), not the position
    // in that list.
    int paper = 9;
    // Index in the tray list, with 0 for "Manual Tray" and 1 for "Main Tray"; stays -1 until a
    // selection is made.
    int tray = -1;
    int scale = 100;
    int density = 4;
    int refuseSpinTo = -1;  // UDN_DELTAPOS that would reach this is stopped
    int changes = 0;        // EN_CHANGE of the copies field
    // One line per message heard, such as "cmd 103 0" for a click on kCollate; emptied at the end
    // of WM_INITDIALOG.
    std::vector<std::string> log;
};

// Narrows each UTF-16 unit to one char without any conversion, so only ASCII text comes through
// unchanged.
inline std::string Str(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Pass a Job* as the dialog's init parameter. WM_INITDIALOG keeps the pointer in DWLP_USER and
// later messages read it back from there, so the Job must outlive the dialog. Messages that come
// before WM_INITDIALOG find a null pointer, which is why the other cases test job first.
inline INT_PTR DemoProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
    Job* job = reinterpret_cast<Job*>(GetWindowLongPtrW(dlg, DWLP_USER));
    switch (msg) {
        case WM_INITDIALOG: {
            job = reinterpret_cast<Job*>(lParam);
            SetWindowLongPtrW(dlg, DWLP_USER, lParam);
            // Three characters are enough for the spin's upper limit of 999.
            SendDlgItemMessageW(dlg, kCopiesEdit, EM_LIMITTEXT, 3, 0);
            SendDlgItemMessageW(dlg, kCopiesSpin, UDM_SETRANGE32, 1, 999);
            // The range is set first because the position is held within it. UDS_SETBUDDYINT then
            // writes the number into the edit field, so the field needs no text of its own here.
            SendDlgItemMessageW(dlg, kCopiesSpin, UDM_SETPOS32, 0, job->copies);
            CheckDlgButton(dlg, kCollate, job->collate ? BST_CHECKED : BST_UNCHECKED);
            CheckRadioButton(dlg, kPortrait, kLandscape, job->orientation == 2 ? kLandscape : kPortrait);
            const struct { const char16_t* name; int code; } papers[] = {{u"A4", 9}, {u"Letter", 1}, {u"Legal", 5}};
            for (const auto& p : papers) {
                const auto i = SendDlgItemMessageW(dlg, kPaper, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(p.name));
                SendDlgItemMessageW(dlg, kPaper, CB_SETITEMDATA, static_cast<WPARAM>(i), p.code);
                // The selection is made only on a matching code, so a job->paper outside this
                // table leaves the combo box with nothing selected.
                if (p.code == job->paper) SendDlgItemMessageW(dlg, kPaper, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
            }
            SendDlgItemMessageW(dlg, kTray, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"Manual Tray"));
            SendDlgItemMessageW(dlg, kTray, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"Main Tray"));
            // MAKELONG puts the minimum, 25, in the low word and the maximum, 400, in the high
            // word.
            SendDlgItemMessageW(dlg, kScaleBar, TBM_SETRANGE, TRUE, MAKELONG(25, 400));
            SendDlgItemMessageW(dlg, kScaleBar, TBM_SETPOS, TRUE, job->scale);
            SetDlgItemInt(dlg, kScaleEdit, static_cast<UINT>(job->scale), FALSE);
            SetScrollRange(GetDlgItem(dlg, kDensity), SB_CTL, 1, 7, FALSE);
            SetScrollPos(GetDlgItem(dlg, kDensity), SB_CTL, job->density, FALSE);
            // Filling the controls above can itself send notifications such as EN_CHANGE, and the
            // job is already attached by then. Clearing here, after the last of them, leaves only
            // what happens once the dialog is set up.
            job->changes = 0;
            job->log.clear();
            return TRUE;
        }
        case WM_COMMAND: {
            if (!job) return FALSE;
            const int id = LOWORD(wParam), code = HIWORD(wParam);
            job->log.push_back("cmd " + std::to_string(id) + " " + std::to_string(code));
            if (id == kCopiesEdit && code == EN_CHANGE) ++job->changes;
            // The number is checked only when the field loses the focus, so half-typed text is
            // left alone. Empty or non-numeric text makes GetDlgItemInt report failure, and the
            // edit is undone; a typed 0 is stored as 1.
            if (id == kCopiesEdit && code == EN_KILLFOCUS) {
                BOOL ok = FALSE;
                const UINT v = GetDlgItemInt(dlg, kCopiesEdit, &ok, FALSE);
                if (!ok) SendDlgItemMessageW(dlg, kCopiesEdit, EM_UNDO, 0, 0);
                else job->copies = std::clamp(static_cast<int>(v), 1, 999);
            }
            if (id == kCollate && code == BN_CLICKED) job->collate = IsDlgButtonChecked(dlg, kCollate) == BST_CHECKED;
            if ((id == kPortrait || id == kLandscape) && code == BN_CLICKED) {
                job->orientation = id == kPortrait ? 1 : 2;
                // The preview draws itself from job->orientation, so it has to be invalidated
                // after the value changes for WM_DRAWITEM to come again.
                InvalidateRect(GetDlgItem(dlg, kPreview), nullptr, FALSE);
            }
            if (id == kPaper && code == CBN_SELCHANGE) {
                const auto i = SendDlgItemMessageW(dlg, kPaper, CB_GETCURSEL, 0, 0);
                // CB_GETCURSEL gives a negative value when nothing is selected; the paper then
                // stays as it was.
                if (i >= 0) job->paper = static_cast<int>(SendDlgItemMessageW(dlg, kPaper, CB_GETITEMDATA, static_cast<WPARAM>(i), 0));
            }
            if (id == kTray && code == LBN_SELCHANGE)
                job->tray = static_cast<int>(SendDlgItemMessageW(dlg, kTray, LB_GETCURSEL, 0, 0));
            if (id == IDOK) {
                // A typed value counts even when the field was not left.
                BOOL ok = FALSE;
                const UINT v = GetDlgItemInt(dlg, kCopiesEdit, &ok, FALSE);
                // Unlike leaving the field, OK does not undo unreadable text: the last good number
                // of copies stands and the dialog still closes.
                if (ok) job->copies = std::clamp(static_cast<int>(v), 1, 999);
                EndDialog(dlg, IDOK);
            }
            // Cancel rolls nothing back. Fields of the Job that earlier messages have written keep
            // their new values, so a caller must look at the dialog's result.
            if (id == IDCANCEL) EndDialog(dlg, IDCANCEL);
            return TRUE;
        }
        case WM_NOTIFY: {
            auto* nm = reinterpret_cast<NMUPDOWN*>(lParam);
            // Every notification starts with an NMHDR, so hdr.code may be read before it is known
            // that the rest is an NMUPDOWN.
            if (!job || nm->hdr.code != UDN_DELTAPOS) return FALSE;
            job->log.push_back("deltapos " + std::to_string(nm->iPos) + " " + std::to_string(nm->iDelta));
            // iPos is the position before the step. With refuseSpinTo 5, a step of 1 from 4 is
            // refused and a step from 3 is let through. The refusal travels in DWLP_MSGRESULT,
            // since the return value only says that the message was handled.
            if (nm->iPos + nm->iDelta == job->refuseSpinTo) {
                SetWindowLongPtrW(dlg, DWLP_MSGRESULT, TRUE);
                return TRUE;
            }
            return FALSE;
        }
        case WM_VSCROLL:
            if (!job) return FALSE;
            job->log.push_back("vscroll " + std::to_string(LOWORD(wParam)) + " " + std::to_string(HIWORD(wParam)));
            // The spin reports its new position in the high word, and only with SB_THUMBPOSITION;
            // other codes are just logged.
            if (LOWORD(wParam) == SB_THUMBPOSITION) job->copies = static_cast<SHORT>(HIWORD(wParam));
            return TRUE;
        case WM_HSCROLL: {
            if (!job) return FALSE;
            const auto from = reinterpret_cast<HWND>(lParam);
            const int code = LOWORD(wParam);
            job->log.push_back("hscroll " + std::to_string(GetDlgCtrlID(from)) + " " + std::to_string(code) + " " +
                               std::to_string(HIWORD(wParam)));
            if (from == GetDlgItem(dlg, kScaleBar)) {
                // The trackbar has already moved itself, so it is asked for its position; the high
                // word holds one only for the thumb codes.
                job->scale = static_cast<int>(SendMessageW(from, TBM_GETPOS, 0, 0));
                SetDlgItemInt(dlg, kScaleEdit, static_cast<UINT>(job->scale), FALSE);
            } else if (from == GetDlgItem(dlg, kDensity)) {
                // A scroll bar control does not move on its own: the new position is worked out
                // here and set. From 4, SB_PAGERIGHT gives 7; a second one reaches 10 and is
                // clamped to 7. SB_ENDSCROLL only marks the end and moves nothing.
                int pos = GetScrollPos(from, SB_CTL);
                if (code == SB_LINELEFT) --pos;
                if (code == SB_LINERIGHT) ++pos;
                if (code == SB_PAGELEFT) pos -= 3;
                if (code == SB_PAGERIGHT) pos += 3;
                if (code == SB_THUMBPOSITION || code == SB_THUMBTRACK) pos = HIWORD(wParam);
                if (code != SB_ENDSCROLL) SetScrollPos(from, SB_CTL, std::clamp(pos, 1, 7), TRUE);
                job->density = GetScrollPos(from, SB_CTL);
            }
            return TRUE;
        }
        case WM_DRAWITEM: {
            auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
            if (!job || dis->CtlID != kPreview) return FALSE;
            // White paper on black: portrait takes the left half, landscape the top half.
            FillRect(dis->hDC, &dis->rcItem, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
            RECT paper = dis->rcItem;
            // The midpoint is taken from both edges, so it also holds when the item's rectangle
            // does not start at 0.
            if (job->orientation == 1) paper.right = (paper.left + paper.right) / 2;
            else paper.bottom = (paper.top + paper.bottom) / 2;
            FillRect(dis->hDC, &paper, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
            return TRUE;
        }
        default:
            return FALSE;
    }
}

}  // namespace dlgdemo
