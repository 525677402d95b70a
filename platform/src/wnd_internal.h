// Window records of the dialog layer, shared by the window core, the
// controls, the dialogs and the common property sheet.
#pragma once

#include "win32/commctrl.h"
#include "win32/dlgres.h"
#include "win32/prsht.h"
#include "zplat/dlgfront.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zplat::wnd {

struct ListItem {
    std::u16string text;
    LRESULT data = 0;
};

struct Window {
    HWND handle = nullptr;
    std::u16string cls;        // as registered (case kept)
    WNDPROC proc = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    std::u16string text;
    RECT rect{};               // pixels, relative to the parent's client area
    Window* parent = nullptr;  // the owner for a top-level window with an owner
    bool child = false;        // WS_CHILD: parent is its container
    std::vector<Window*> children;
    int id = 0;
    HINSTANCE instance = nullptr;
    LONG_PTR userData = 0;
    std::vector<LONG_PTR> extra;  // cbWndExtra, in LONG_PTR slots (dialogs: DWLP_*)
    DWORD thread = 0;          // the owning thread (GetCurrentThreadId)
    bool destroyed = false;    // gone from the table: Find no longer sees it
    bool dying = false;        // DestroyWindow is under way (it still gets WM_DESTROY)
    bool disabledByModal = false;

    // Dialogs.
    bool dialog = false;
    DLGPROC dlgProc = nullptr;
    bool ended = false;
    INT_PTR endResult = 0;
    bool modal = false;
    std::u16string fontFace;
    int fontPoint = 8;
    int baseX = 6, baseY = 13;  // dialog base units of the font

    // Controls.
    UINT check = 0;
    std::vector<ListItem> items;
    int curSel = -1;
    int limit = 30000;
    std::u16string undoText;
    bool canUndo = false;
    bool modified = false;
    DWORD selStart = 0, selEnd = 0;
    int pos = 0, minPos = 0, maxPos = 100;
    int page = 0, line = 1;
    bool pageSet = false;
    HWND buddy = nullptr;
    HGDIOBJ image = nullptr;
    bool pressed = false;
    bool typing = false;       // an edit's run of keys since the last undo point

    // Anything a component hangs on a window (the sheet's state).
    std::shared_ptr<void> state;
};

// The record behind a handle, or nullptr (destroyed windows too).
Window* Find(HWND hwnd);
// Class name compare without regard to case.
bool ClassIs(const Window* w, const char16_t* cls);
// Tells the thread's front end what changed.
void NotifyChanged(Window* w);
void NotifyShown(Window* w);
// Sends WM_COMMAND (notification code, the control) to the control's parent.
void NotifyParent(Window* control, WORD code);
// Runs the posted messages waiting in the calling thread's queue.
void PumpPosted();
// Moves the focus, with the kill/set focus messages.
void MoveFocus(HWND to);

// Standard control window procedures (wnd_controls.cpp).
LRESULT ButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT EditProc(HWND, UINT, WPARAM, LPARAM);
LRESULT StaticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT ComboProc(HWND, UINT, WPARAM, LPARAM);
LRESULT ListProc(HWND, UINT, WPARAM, LPARAM);
LRESULT ScrollProc(HWND, UINT, WPARAM, LPARAM);
LRESULT UpDownProc(HWND, UINT, WPARAM, LPARAM);
LRESULT TrackProc(HWND, UINT, WPARAM, LPARAM);
LRESULT TabProc(HWND, UINT, WPARAM, LPARAM);
// Private messages of the controls, for the driving functions.
#define ZWM_CLICK (WM_USER + 0x7F00)        // a person's click
#define ZWM_TYPECHAR (WM_USER + 0x7F01)     // one key: wParam the character
#define ZWM_SPIN (WM_USER + 0x7F02)         // wParam +1 / -1
#define ZWM_SLIDE (WM_USER + 0x7F03)        // wParam request, lParam position
#define ZWM_PICK (WM_USER + 0x7F04)         // a person's selection: wParam index
#define ZWM_SELECTALL (WM_USER + 0x7F05)
#define ZWM_SHEETTAB (WM_USER + 0x7F06)      // to a sheet from its tabs: wParam the page index

// The dialog's procedure behind the dialog class (dlg_core.cpp).
LRESULT DialogProc(HWND, UINT, WPARAM, LPARAM);
// Makes a dialog from a template: a child page when parent is given with
// asChild. The dialog is not shown yet; WM_INITDIALOG has run.
HWND CreateFromTemplate(HINSTANCE instance, const ZDLGTEMPLATE* tpl, HWND parent, DLGPROC proc, LPARAM param,
                        bool asChild);
// The modal loop of a top-level window: front end or script; returns when
// ended() is true (a still open window is cancelled by cancel()).
void RunModal(HWND top, bool (*ended)(HWND), const std::function<void(HWND)>& cancel);
// Dialog base units of a font.
void FontBaseUnits(const std::u16string& face, int point, int* baseX, int* baseY);
// Messages the sheet asks for (compstui_sheet.cpp).
bool IsSheet(HWND hwnd);

}  // namespace zplat::wnd
