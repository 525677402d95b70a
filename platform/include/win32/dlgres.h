// Resources of a module as data: dialog templates, strings and bitmaps.
//
// Our own format, compiled into the module that carries it: a module (an
// interface library, a program) defines one ZMODULERES with its tables and
// registers it from a static initializer of the module itself:
//
//     static const ZDLGITEM kAboutItems[] = {
//         {IDOK, WC_BUTTONW, u"OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 120, 60, 50, 14},
//     };
//     static const ZDLGTEMPLATE kDialogs[] = {
//         {200, DS_MODALFRAME | WS_CAPTION | WS_SYSMENU, 0, 0, 0, 180, 80, u"About",
//          u"DejaVu Sans", 8, kAboutItems, 1},
//     };
//     static const ZMODULERES kResources = {kDialogs, 1, kStrings, 3, nullptr, 0};
//     static const bool kRegistered = ZplatRegisterModuleResources(&kResources);
//
// The table belongs to the module whose file holds it (found by the
// table's address), so LoadStringW, LoadBitmapW, DialogBoxParamW and the
// property sheet find it by that module's HINSTANCE; a program's own
// tables answer to GetModuleHandleW(nullptr) and to a null HINSTANCE.
// Registering again for the same module replaces the table.
#pragma once

#include "win32/commctrl.h"

// One control. Positions and sizes are dialog units: a horizontal unit is
// a quarter of the dialog font's average character width, a vertical one an
// eighth of its height. WS_CHILD and WS_VISIBLE are added to the style (as
// a resource compiler does for control statements); a control that starts
// hidden is hidden by the dialog procedure at WM_INITDIALOG.
struct ZDLGITEM {
    int id;            // IDC_STATIC (-1) for labels nobody addresses
    LPCWSTR cls;       // WC_BUTTONW, WC_EDITW, ..., UPDOWN_CLASSW, TRACKBAR_CLASSW
    LPCWSTR text;      // the control's initial text, or nullptr
    DWORD style;       // BS_*, ES_*, SS_*, CBS_*, LBS_*, SBS_*, UDS_*, TBS_*, WS_TABSTOP, WS_GROUP, WS_DISABLED
    DWORD exStyle;
    SHORT x, y, cx, cy;
};

// One dialog (or property page: DS_CONTROL, no caption).
struct ZDLGTEMPLATE {
    WORD id;           // the template number (MAKEINTRESOURCEW(id))
    DWORD style;       // DS_*, WS_CAPTION, WS_POPUP, WS_SYSMENU
    DWORD exStyle;     // WS_EX_TOPMOST, WS_EX_LAYOUTRTL
    SHORT x, y, cx, cy;
    LPCWSTR caption;
    LPCWSTR fontFace;  // nullptr: the platform's dialog font
    WORD fontPoint;    // 0: 8 points
    const ZDLGITEM* items;
    UINT itemCount;
};

struct ZSTRINGRES {
    UINT id;
    LPCWSTR text;
};

// A bitmap: the bytes of a BMP file (1, 4, 8, 24 or 32 bits per pixel).
struct ZBITMAPRES {
    WORD id;
    const BYTE* data;
    DWORD size;
};

struct ZMODULERES {
    const ZDLGTEMPLATE* dialogs;
    UINT dialogCount;
    const ZSTRINGRES* strings;
    UINT stringCount;
    const ZBITMAPRES* bitmaps;
    UINT bitmapCount;
};

// TRUE (for use in a static initializer); FALSE for nullptr.
BOOL ZplatRegisterModuleResources(const ZMODULERES* resources);
// The registered dialog template of a module, or nullptr.
const ZDLGTEMPLATE* ZplatFindDialogTemplate(HINSTANCE instance, LPCWSTR templateName);
