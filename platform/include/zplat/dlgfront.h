// The seam between the dialog layer's headless core and a front end that
// shows its windows (the GTK 3 library in platform/gtk).
//
// The core stays the source of truth: a front end reads what a window
// shows through DescribeWindow, is told when it changes, and forwards the
// person's input through the driving functions of zplat/dialogs.h, so the
// dialog procedures see the same messages whichever way the input came.
#pragma once

#include "win32/winuser.h"

#include <string>
#include <vector>

namespace zplat {

// What a window shows, in pixels relative to its parent's client area.
struct WindowView {
    HWND hwnd = nullptr;
    std::u16string cls;       // "Button", "Edit", ..., "#32770" for dialogs, "SysTabControl32" for a sheet's tabs
    DWORD style = 0;
    DWORD exStyle = 0;
    int id = 0;
    RECT rect{};
    std::u16string text;
    bool enabled = true;
    bool visible = true;      // the window's own flag
    UINT check = 0;           // buttons
    std::vector<std::u16string> items;  // combo and list boxes, tab controls
    int curSel = -1;
    int pos = 0, minPos = 0, maxPos = 0;  // scroll bars, track bars, up-downs
    bool ownerDrawn = false;  // drawn through WM_DRAWITEM (DlgDrawItem gives the picture)
    std::u16string fontFace;  // the dialog font (top-level windows and their controls)
    int fontPoint = 8;
    bool modal = false;
};
bool DescribeWindow(HWND hwnd, WindowView* view);
// The children in creation (tab) order.
std::vector<HWND> ChildWindows(HWND hwnd);

class DialogFrontEnd {
public:
    virtual ~DialogFrontEnd() = default;
    // A top-level window of the thread became visible, or was shown modal.
    virtual void Shown(HWND top) = 0;
    // Something a window shows changed (text, state, items, position,
    // visibility, or it asked to be drawn again).
    virtual void Changed(HWND hwnd) = 0;
    // Called before the window record goes.
    virtual void Destroyed(HWND hwnd) = 0;
    // Runs until ended() is true (the core calls EndDialog-type ends from
    // the input the front end forwards).
    virtual void RunModal(HWND top, bool (*ended)(HWND top)) = 0;
    // A message box: the button pressed.
    virtual int MessageBox(HWND owner, const std::u16string& text, const std::u16string& caption, UINT type) = 0;
    // The chosen host path, or empty for Cancel.
    virtual std::string OpenFile(HWND owner, const std::u16string& title) = 0;
    // Handles what the person did meanwhile, waiting up to waitMs for it: a
    // program's own message loop (GetMessageW) calls it while its queue is
    // empty, so modeless windows stay alive.
    virtual void Pump(int waitMs) = 0;
};
// The front end of the calling thread (nullptr: headless).
void SetDialogFrontEnd(DialogFrontEnd* frontEnd);
DialogFrontEnd* GetDialogFrontEnd();

}  // namespace zplat
