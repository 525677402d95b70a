// Seams of the dialog layer (win32/winuser.h, win32/compstui.h) for tests:
// a headless person who works the dialogs, and what a tester reads back.
//
// Everything here runs on the thread that owns the dialog. The driving
// functions behave as the person's input does: a disabled or hidden
// control refuses (FALSE, nothing sent), a control changes its own state
// first and then notifies its parent in Windows' order:
//  - DlgClick: a push button sends BN_CLICKED; an auto check box or
//    three-state box moves to its next state, then BN_CLICKED; an auto
//    radio button checks itself and clears the other radio buttons of its
//    group (WS_GROUP to the next WS_GROUP), then BN_CLICKED; a non-auto
//    box only sends BN_CLICKED. An owner-drawn button sends BN_CLICKED.
//    The focus moves to the control first (the edit that had it gets
//    EN_KILLFOCUS).
//  - DlgSelect: a combo box sends CBN_DROPDOWN, selects, CBN_SELCHANGE,
//    CBN_SELENDOK, CBN_CLOSEUP; a list box selects and sends LBN_SELCHANGE
//    (with LBS_NOTIFY). An index out of range changes nothing (FALSE).
//  - DlgType: focuses the edit (EN_SETFOCUS), selects all of its text and
//    types the text key by key: each key replaces the selection or goes in
//    at the caret, EN_UPDATE and EN_CHANGE after each; a key past the text
//    limit is refused with EN_MAXTEXT. ES_NUMBER refuses non-digits.
//  - DlgLeave: the focus leaves the control (EN_KILLFOCUS, BN_KILLFOCUS,
//    CBN_KILLFOCUS) and goes nowhere.
//  - DlgSpin: steps the up-down control as a press of its arrow (steps
//    > 0 up, < 0 down, one notification round per step).
//  - DlgSlide: a track bar takes the request (TB_LINEUP... TB_THUMBTRACK
//    with pos), moves within its range, then sends WM_HSCROLL/WM_VSCROLL
//    and TB_ENDTRACK; a scroll bar only sends the request (SB_*, pos for
//    the thumb): its owner moves it, as on Windows.
//  - Sheet*: the buttons and tabs of a common property sheet.
#pragma once

#include "win32/compstui.h"
#include "win32/commdlg.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zplat {

// --- the modal loops ---
// Called with each modal window (a dialog of DialogBoxParamW, a common
// property sheet) once it is shown, with WM_INITDIALOG (for a sheet the
// first page's PSN_SETACTIVE) done. The script works the window with the
// functions below and ends it (EndDialog through a button, SheetOK...);
// a window still open when the script returns is cancelled (IDCANCEL to a
// dialog, SheetCancel to a sheet). Without a script every modal window is
// cancelled at once. Nested modal windows (a message box from a page) call
// the script again. nullptr removes it. Per thread.
using ModalScript = std::function<void(HWND window)>;
void SetModalScript(ModalScript script);

// What a message box showed, and the answer the script gives; without a
// script the default button answers (MB_DEFBUTTON*). Every box shown is
// also kept in MessageBoxLog() of the thread.
struct MessageBoxCall {
    HWND owner;
    std::u16string text;
    std::u16string caption;
    UINT type;
};
using MessageBoxScript = std::function<int(const MessageBoxCall& call)>;
void SetMessageBoxAnswer(MessageBoxScript script);
const std::vector<MessageBoxCall>& MessageBoxLog();
void ClearMessageBoxLog();

// GetOpenFileNameW: the script answers the chosen Windows path, or an
// empty string for Cancel.
using OpenFileScript = std::function<std::u16string(const OPENFILENAMEW& ofn)>;
void SetOpenFileAnswer(OpenFileScript script);

// --- working a dialog (dialog: the dialog or page, id: the control) ---
BOOL DlgClick(HWND dialog, int id);
BOOL DlgSelect(HWND dialog, int id, int index);
// Selects the item whose text is exactly text.
BOOL DlgSelectText(HWND dialog, int id, std::u16string_view text);
BOOL DlgType(HWND dialog, int id, std::u16string_view text);
BOOL DlgLeave(HWND dialog, int id);
BOOL DlgSpin(HWND dialog, int id, int steps);
BOOL DlgSlide(HWND dialog, int id, int request, int pos = 0);
// Replaces the characters selStart..selEnd of an edit by text, key by key
// as DlgType does (focus first); empty text deletes them (one key). For a
// front end that forwards a person's editing where it happened.
BOOL DlgTypeAt(HWND dialog, int id, DWORD selStart, DWORD selEnd, std::u16string_view text);

// --- reading a dialog ---
bool DlgExists(HWND dialog, int id);
bool DlgEnabled(HWND dialog, int id);
bool DlgVisible(HWND dialog, int id);
UINT DlgChecked(HWND dialog, int id);           // BST_*
std::u16string DlgText(HWND dialog, int id);    // the control's text (combo: the selected item's)
std::vector<std::u16string> DlgItems(HWND dialog, int id);  // a combo or list box's items
int DlgCurSel(HWND dialog, int id);             // CB_ERR when none
int DlgPos(HWND dialog, int id);                // an up-down, track bar or scroll bar's position
HWND DlgFocus();                                // the control with the focus, or nullptr
std::u16string WindowClass(HWND hwnd);

// An owner-drawn control's picture: WM_DRAWITEM (ODA_DRAWENTIRE) sent to
// its owner with a fresh 32-bit memory context of the control's size in
// pixels, filled with the dialog's background colour first. Pixels are
// COLORREF values (0x00BBGGRR), rows top to bottom.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<COLORREF> pixels;
    COLORREF At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};
Picture DlgDrawItem(HWND dialog, int id);
// The background colour of dialogs (the 3-D face colour).
COLORREF DialogBackground();

// --- the common property sheet (sheet: the window the modal script gets) ---
int SheetPageCount(HWND sheet);
int SheetCurrent(HWND sheet);
// The page's dialog; nullptr until the page was shown once.
HWND SheetPage(HWND sheet, int index);
std::u16string SheetTabText(HWND sheet, int index);
std::u16string SheetTitle(HWND sheet);
// Clicks a tab: FALSE when the current page refused to be left.
BOOL SheetSwitch(HWND sheet, int index);
BOOL SheetApply(HWND sheet);   // FALSE when Apply is disabled, hidden, or a page refused
BOOL SheetOK(HWND sheet);      // FALSE when a page refused (the sheet stays)
BOOL SheetCancel(HWND sheet);  // FALSE when the current page refused (PSN_QUERYCANCEL)
bool SheetApplyEnabled(HWND sheet);
bool SheetApplyVisible(HWND sheet);
// The notifications the sheet sent to its pages, in order, as
// "<page index>:<name>" ("0:SETACTIVE", "1:APPLY(ok)", "2:RESET"): for
// tests of the protocol. LastSheetTrace: that of the last sheet of this
// thread that closed.
std::vector<std::string> SheetTrace(HWND sheet);
std::vector<std::string> LastSheetTrace();

}  // namespace zplat
