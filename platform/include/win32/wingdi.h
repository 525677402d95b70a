// The application side of GDI: device contexts on memory bitmaps, pens,
// brushes, fonts and text, as the package's programs and dialogs draw.
//
// Our own definitions, written from the documented semantics, and only what
// the package calls. What this stand-in does:
//  - Device contexts: memory contexts (CreateCompatibleDC) and the screen's
//    context (GetDC(nullptr)), which only gives facts (GetDeviceCaps) and
//    compatible bitmaps. Mapping mode MM_TEXT; window and viewport origins
//    translate; SaveDC/RestoreDC keep the drawing state.
//  - Bitmaps of 1, 24 or 32 bits per pixel. A 1-bit bitmap's pixel 0 is
//    black and 1 white; a colour drawn into it becomes its nearest of the
//    two. In a blit from colour to 1 bit, source pixels of the source
//    context's background colour become 1 and all others 0; from 1 bit to
//    colour, 0 becomes the target context's text colour and 1 its
//    background colour.
//  - Raster operations: all binary (SetROP2) and ternary ones; MaskBlt's
//    quaternary ones. Stretching takes the nearest source pixel.
//  - Text through the platform's text engine (zplat/textengine.h). In the
//    compatible graphics mode the glyphs turn with the escapement, as GDI
//    does; in the advanced mode by the orientation.
#pragma once

#include "win32/types.h"

// Records GDI shares with the printer-driver interface.
#include "win32/gdibase.h"

typedef struct HDC__* HDC;
typedef void* HGDIOBJ;
typedef struct HPEN__* HPEN;
typedef struct HBRUSH__* HBRUSH;
typedef struct HFONT__* HFONT;
typedef LONG_PTR LPARAM;
typedef POINT* LPPOINT;
typedef SIZE* LPSIZE;
typedef RECT* LPRECT;
typedef const RECT* LPCRECT;

#define CLR_INVALID 0xFFFFFFFFu
#define GDI_ERROR 0xFFFFFFFFu
#define HGDI_ERROR (reinterpret_cast<HGDIOBJ>(static_cast<intptr_t>(-1)))

// Object types (GetObjectType).
#define OBJ_PEN 1
#define OBJ_BRUSH 2
#define OBJ_DC 3
#define OBJ_FONT 6
#define OBJ_BITMAP 7
#define OBJ_MEMDC 10

// Stock objects.
#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define HOLLOW_BRUSH NULL_BRUSH
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8
#define SYSTEM_FONT 13
#define DEFAULT_GUI_FONT 17

// GetDeviceCaps.
#define TECHNOLOGY 2
#define HORZSIZE 4
#define VERTSIZE 6
#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
#define PLANES 14
#define LOGPIXELSX 88
#define LOGPIXELSY 90
#define DT_RASDISPLAY 1


// Ternary raster operations (the operation's index in the high word).
#define SRCCOPY 0x00CC0020u
#define SRCPAINT 0x00EE0086u
#define SRCAND 0x008800C6u
#define SRCINVERT 0x00660046u
#define SRCERASE 0x00440328u
#define NOTSRCCOPY 0x00330008u
#define NOTSRCERASE 0x001100A6u
#define MERGECOPY 0x00C000CAu
#define MERGEPAINT 0x00BB0226u
#define PATCOPY 0x00F00021u
#define PATPAINT 0x00FB0A09u
#define PATINVERT 0x005A0049u
#define DSTINVERT 0x00550009u
#define BLACKNESS 0x00000042u
#define WHITENESS 0x00FF0062u
// MaskBlt: foreground operation in the low byte of the high word, background
// operation above it.
#define MAKEROP4(fore, back) (static_cast<DWORD>((((back) << 8) & 0xFF000000u) | (fore)))

#define TRANSPARENT 1
#define OPAQUE 2


#define GM_COMPATIBLE 1
#define GM_ADVANCED 2

// Pens.
#define PS_SOLID 0
#define PS_DASH 1
#define PS_DOT 2
#define PS_DASHDOT 3
#define PS_DASHDOTDOT 4
#define PS_NULL 5
#define PS_INSIDEFRAME 6
struct LOGPEN {
    UINT lopnStyle;
    POINT lopnWidth;
    COLORREF lopnColor;
};

// Brushes.
#define BS_SOLID 0
#define BS_NULL 1
#define BS_HOLLOW BS_NULL
#define BS_HATCHED 2

struct LOGBRUSH {
    UINT lbStyle;
    COLORREF lbColor;
    ULONG_PTR lbHatch;
};

// Bitmaps.
struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;  // rows of a device bitmap are padded to 2 bytes, of a DIB section to 4
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;      // a DIB section's pixels, else nullptr
};
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];  // as many as the format has (2 for 1 bit), following on
};
#define DIB_RGB_COLORS 0

// Fonts.
#define FW_DONTCARE 0
#define FW_THIN 100
#define FW_LIGHT 300
#define FW_NORMAL 400
#define FW_MEDIUM 500
#define FW_SEMIBOLD 600
#define FW_BOLD 700
#define FW_HEAVY 900
#define ANSI_CHARSET 0
#define DEFAULT_CHARSET 1
#define TRUETYPE_FONTTYPE 0x0004
#define TMPF_FIXED_PITCH 0x01
#define TMPF_VECTOR 0x02
#define TMPF_TRUETYPE 0x04
#define LF_FULLFACESIZE 64

struct TEXTMETRICW {
    LONG tmHeight;
    LONG tmAscent;
    LONG tmDescent;
    LONG tmInternalLeading;
    LONG tmExternalLeading;
    LONG tmAveCharWidth;
    LONG tmMaxCharWidth;
    LONG tmWeight;
    LONG tmOverhang;
    LONG tmDigitizedAspectX;
    LONG tmDigitizedAspectY;
    WCHAR tmFirstChar;
    WCHAR tmLastChar;
    WCHAR tmDefaultChar;
    WCHAR tmBreakChar;
    BYTE tmItalic;
    BYTE tmUnderlined;
    BYTE tmStruckOut;
    BYTE tmPitchAndFamily;  // TMPF_*: note that TMPF_FIXED_PITCH set means variable pitch
    BYTE tmCharSet;
};
typedef TEXTMETRICW* LPTEXTMETRICW;
struct NEWTEXTMETRICW {
    TEXTMETRICW tm;  // the text metrics, then the outline's facts
    DWORD ntmFlags;
    UINT ntmSizeEM;
    UINT ntmCellHeight;
    UINT ntmAvgWidth;
};
struct FONTSIGNATURE {
    DWORD fsUsb[4];
    DWORD fsCsb[2];
};
struct NEWTEXTMETRICEXW {
    NEWTEXTMETRICW ntmTm;
    FONTSIGNATURE ntmFontSig;
};
struct ENUMLOGFONTEXW {
    LOGFONTW elfLogFont;
    WCHAR elfFullName[LF_FULLFACESIZE];
    WCHAR elfStyle[LF_FACESIZE];
    WCHAR elfScript[LF_FACESIZE];
};
// Called with an ENUMLOGFONTEXW and a NEWTEXTMETRICEXW; 0 stops.
typedef int (*FONTENUMPROCW)(const LOGFONTW* font, const TEXTMETRICW* metrics, DWORD fontType, LPARAM lParam);

// ExtTextOutW options and SetTextAlign.
#define ETO_OPAQUE 0x0002
#define ETO_CLIPPED 0x0004
#define TA_NOUPDATECP 0
#define TA_UPDATECP 1
#define TA_LEFT 0
#define TA_RIGHT 2
#define TA_CENTER 6
#define TA_TOP 0
#define TA_BOTTOM 8
#define TA_BASELINE 24

// DrawTextW.
#define DT_TOP 0x00000000
#define DT_LEFT 0x00000000
#define DT_CENTER 0x00000001
#define DT_RIGHT 0x00000002
#define DT_VCENTER 0x00000004
#define DT_BOTTOM 0x00000008
#define DT_WORDBREAK 0x00000010
#define DT_SINGLELINE 0x00000020
#define DT_EXPANDTABS 0x00000040
#define DT_NOCLIP 0x00000100
#define DT_EXTERNALLEADING 0x00000200
#define DT_CALCRECT 0x00000400
#define DT_NOPREFIX 0x00000800

// --- device contexts ---
// A memory context compatible with hdc (nullptr: the screen), with a 1 x 1
// monochrome bitmap selected.
HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
// The screen's context (hwnd nullptr only); ReleaseDC gives it back.
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC hdc);
int GetDeviceCaps(HDC hdc, int index);
int SaveDC(HDC hdc);
// A negative level counts back from the newest saved state.
BOOL RestoreDC(HDC hdc, int savedDC);
BOOL SetViewportOrgEx(HDC hdc, int x, int y, LPPOINT previous);
BOOL SetWindowOrgEx(HDC hdc, int x, int y, LPPOINT previous);
int SetGraphicsMode(HDC hdc, int mode);
int GetGraphicsMode(HDC hdc);

// --- objects ---
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ obj);
BOOL DeleteObject(HGDIOBJ obj);
HGDIOBJ GetStockObject(int index);
HGDIOBJ GetCurrentObject(HDC hdc, UINT type);
DWORD GetObjectType(HGDIOBJ obj);
// BITMAP, LOGPEN, LOGBRUSH or LOGFONTW by the object's type.
int GetObjectW(HGDIOBJ obj, int size, LPVOID out);

// --- bitmaps ---
// Planes must be 1; bits per pixel 1, 24 or 32. bits: rows padded to 2
// bytes, top row first, or nullptr (zero pixels).
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
// The format of the bitmap selected in hdc (a memory context's default is
// monochrome), or of the screen (32 bits).
HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height);
// bits receives the pixels, laid out as info says (bottom-up for a positive
// height, rows padded to 4 bytes); they live until DeleteObject.
HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);
// Lines start..start+lines-1 counted from the bottom for a bottom-up
// layout; bits nullptr fills in info's header only. The number of lines.
int GetDIBits(HDC hdc, HBITMAP bitmap, UINT start, UINT lines, LPVOID bits, BITMAPINFO* info, UINT usage);
int SetDIBits(HDC hdc, HBITMAP bitmap, UINT start, UINT lines, const void* bits, const BITMAPINFO* info,
              UINT usage);
COLORREF GetPixel(HDC hdc, int x, int y);
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color);

// --- pens, brushes, fills ---
HPEN CreatePen(int style, int width, COLORREF color);
HBRUSH CreateSolidBrush(COLORREF color);
HBRUSH CreateHatchBrush(int hatch, COLORREF color);
HBRUSH CreateBrushIndirect(const LOGBRUSH* brush);
COLORREF SetTextColor(HDC hdc, COLORREF color);
COLORREF GetTextColor(HDC hdc);
COLORREF SetBkColor(HDC hdc, COLORREF color);
COLORREF GetBkColor(HDC hdc);
int SetBkMode(HDC hdc, int mode);
int GetBkMode(HDC hdc);
int SetROP2(HDC hdc, int rop2);
int SetStretchBltMode(HDC hdc, int mode);
BOOL MoveToEx(HDC hdc, int x, int y, LPPOINT previous);
// Draws from the current position up to, not including, (x, y).
BOOL LineTo(HDC hdc, int x, int y);
// Outline with the pen, inside with the brush; right and bottom exclusive.
BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom);
int FillRect(HDC hdc, const RECT* rect, HBRUSH brush);
BOOL PatBlt(HDC hdc, int x, int y, int width, int height, DWORD rop);
BOOL BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY, DWORD rop);
// Negative widths or heights mirror.
BOOL StretchBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY, int srcWidth,
                int srcHeight, DWORD rop);
// Where the 1-bit mask is 1 the foreground operation applies, where 0 the
// background one (see MAKEROP4).
BOOL MaskBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY, HBITMAP mask, int maskX,
             int maskY, DWORD rop4);

// --- fonts and text ---
// Heights and widths are in logical units: a positive height is the cell
// height, a negative one the em height.
HFONT CreateFontIndirectW(const LOGFONTW* font);
int EnumFontFamiliesExW(HDC hdc, const LOGFONTW* font, FONTENUMPROCW proc, LPARAM lParam, DWORD flags);
UINT SetTextAlign(HDC hdc, UINT align);
UINT GetTextAlign(HDC hdc);
BOOL GetTextMetricsW(HDC hdc, LPTEXTMETRICW metrics);
int GetTextFaceW(HDC hdc, int count, LPWSTR face);
BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR text, int count, LPSIZE size);
// Glyph indices of the selected font for count units of text; with
// GGI_MARK_NONEXISTING_GLYPHS a character the font has no glyph for gets
// 0xFFFF (else 0, the face's missing-glyph box). The count, or GDI_ERROR.
#define GGI_MARK_NONEXISTING_GLYPHS 0x0001
DWORD GetGlyphIndicesW(HDC hdc, LPCWSTR text, int count, WORD* indices, DWORD flags);
BOOL ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT count, const INT* dx);
BOOL TextOutW(HDC hdc, int x, int y, LPCWSTR text, int count);
// count -1: the text up to its terminator. The height of the text drawn.
int DrawTextW(HDC hdc, LPCWSTR text, int count, LPRECT rect, UINT format);
