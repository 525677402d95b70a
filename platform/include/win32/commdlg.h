// The open-file dialog (comdlg32's GetOpenFileNameW).
//
// Our own definitions, written from the documented semantics. Headless, the
// answer comes from the script installed with zplat::SetOpenFileAnswer (no
// script: the person cancels); with the GTK front end a file chooser asks.
// The chosen path is a Windows path of this machine's root.
#pragma once

#include "win32/winuser.h"

#define OFN_READONLY 0x00000001
#define OFN_OVERWRITEPROMPT 0x00000002
#define OFN_HIDEREADONLY 0x00000004
#define OFN_NOCHANGEDIR 0x00000008
#define OFN_PATHMUSTEXIST 0x00000800
#define OFN_FILEMUSTEXIST 0x00001000
#define OFN_EXPLORER 0x00080000
#define OFN_LONGNAMES 0x00200000

typedef UINT_PTR (*LPOFNHOOKPROC)(HWND, UINT, WPARAM, LPARAM);

struct OPENFILENAMEW {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCWSTR lpstrFilter;       // pairs of display text and pattern ("*.bmp;*.jpg"), each ended by 0, then 0
    LPWSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;        // 1-based
    LPWSTR lpstrFile;          // in: the initial name; out: the chosen path
    DWORD nMaxFile;            // characters of lpstrFile with the terminator
    LPWSTR lpstrFileTitle;     // out: the chosen file's name without folder
    DWORD nMaxFileTitle;
    LPCWSTR lpstrInitialDir;
    LPCWSTR lpstrTitle;
    DWORD Flags;               // OFN_*
    WORD nFileOffset;          // out: where the name starts in lpstrFile
    WORD nFileExtension;       // out: where the extension starts (0: none)
    LPCWSTR lpstrDefExt;
    LPARAM lCustData;
    LPOFNHOOKPROC lpfnHook;
    LPCWSTR lpTemplateName;
    void* pvReserved;
    DWORD dwReserved;
    DWORD FlagsEx;
};
typedef OPENFILENAMEW* LPOPENFILENAMEW;

#define CDERR_STRUCTSIZE 0x0001
#define CDERR_INITIALIZATION 0x0002
#define FNERR_BUFFERTOOSMALL 0x3003

// TRUE with the path filled in; FALSE when cancelled (CommDlgExtendedError
// 0) or on an error (its code).
BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn);
DWORD CommDlgExtendedError();
