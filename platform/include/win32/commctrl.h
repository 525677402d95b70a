// Common controls the package's dialogs use: the up-down control and the
// track bar, and the class names of the standard controls as dialog
// templates name them.
//
// Our own definitions, written from the documented semantics.
//  - Up-down: keeps a position within a range (either order: a range of
//    10..1 counts down when pressed up). A spin sends WM_NOTIFY UDN_DELTAPOS
//    to the parent first (a non-zero answer stops the change), then moves,
//    writes the position into its buddy (UDS_SETBUDDYINT) and sends
//    WM_VSCROLL (WM_HSCROLL with UDS_HORZ) with SB_THUMBPOSITION and the
//    control as lParam. UDS_AUTOBUDDY takes the control before it in the
//    template as its buddy.
//  - Track bar: a position within a range; moved by the person it sends
//    WM_HSCROLL (WM_VSCROLL with TBS_VERT) with a TB_ request, the position
//    for TB_THUMBTRACK/TB_THUMBPOSITION, and the control as lParam, then
//    TB_ENDTRACK.
#pragma once

#include "win32/winuser.h"

#define WC_BUTTONW u"Button"
#define WC_EDITW u"Edit"
#define WC_STATICW u"Static"
#define WC_LISTBOXW u"ListBox"
#define WC_COMBOBOXW u"ComboBox"
#define WC_SCROLLBARW u"ScrollBar"
#define UPDOWN_CLASSW u"msctls_updown32"
#define TRACKBAR_CLASSW u"msctls_trackbar32"

// Nothing to do here: the controls are always there.
struct INITCOMMONCONTROLSEX {
    DWORD dwSize;
    DWORD dwICC;
};
#define ICC_UPDOWN_CLASS 0x00000010
#define ICC_BAR_CLASSES 0x00000004
#define ICC_STANDARD_CLASSES 0x00004000
void InitCommonControls();
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);

// Notification codes count down from these bases.
#define NM_FIRST (0U - 0U)
#define NM_CLICK (NM_FIRST - 2)
#define UDN_FIRST (0U - 721U)
#define TBN_FIRST (0U - 700U)

// --- up-down ---
#define UDS_WRAP 0x0001
#define UDS_SETBUDDYINT 0x0002
#define UDS_ALIGNRIGHT 0x0004
#define UDS_ALIGNLEFT 0x0008
#define UDS_AUTOBUDDY 0x0010
#define UDS_ARROWKEYS 0x0020
#define UDS_HORZ 0x0040
#define UDS_NOTHOUSANDS 0x0080
#define UDM_SETRANGE (WM_USER + 101)    // lParam MAKELONG(max, min), 16 bits each
#define UDM_GETRANGE (WM_USER + 102)
#define UDM_SETPOS (WM_USER + 103)
#define UDM_GETPOS (WM_USER + 104)      // position in the low word, high word 0 (non-zero: error)
#define UDM_SETBUDDY (WM_USER + 105)
#define UDM_GETBUDDY (WM_USER + 106)
#define UDM_SETRANGE32 (WM_USER + 111)  // wParam min, lParam max
#define UDM_GETRANGE32 (WM_USER + 112)  // wParam int* min, lParam int* max
#define UDM_SETPOS32 (WM_USER + 113)
#define UDM_GETPOS32 (WM_USER + 114)    // lParam BOOL* error, may be nullptr
#define UDN_DELTAPOS (UDN_FIRST - 1)
// UDN_DELTAPOS's lParam: the position before the change and the change
// asked for (+1 up, -1 down); the parent may alter iDelta.
struct NMUPDOWN {
    NMHDR hdr;
    int iPos;
    int iDelta;
};
typedef NMUPDOWN* LPNMUPDOWN;

// --- track bar ---
#define TBS_AUTOTICKS 0x0001
#define TBS_VERT 0x0002
#define TBS_HORZ 0x0000
#define TBS_NOTICKS 0x0010
#define TBS_BOTH 0x0008
#define TBM_GETPOS (WM_USER)
#define TBM_GETRANGEMIN (WM_USER + 1)
#define TBM_GETRANGEMAX (WM_USER + 2)
#define TBM_SETPOS (WM_USER + 5)         // wParam TRUE redraws, lParam the position
#define TBM_SETRANGE (WM_USER + 6)       // lParam MAKELONG(min, max)
#define TBM_SETRANGEMIN (WM_USER + 7)
#define TBM_SETRANGEMAX (WM_USER + 8)
#define TBM_SETPAGESIZE (WM_USER + 21)
#define TBM_GETPAGESIZE (WM_USER + 22)
#define TBM_SETLINESIZE (WM_USER + 23)
#define TBM_GETLINESIZE (WM_USER + 24)
#define TB_LINEUP 0
#define TB_LINEDOWN 1
#define TB_PAGEUP 2
#define TB_PAGEDOWN 3
#define TB_THUMBPOSITION 4
#define TB_THUMBTRACK 5
#define TB_TOP 6
#define TB_BOTTOM 7
#define TB_ENDTRACK 8
