// The text watermark bitmap maker of the status monitor.
//
// The render library cannot draw a text watermark itself: it writes the
// watermark's parameters into a parameter file and runs this program with
// "CreateTextBMP" and that file's path. This module reads the parameters,
// draws the text (font, style, angle, placement) black into a white 1-bit
// page-size bitmap, screens the text with the halftone table so that its
// darkness follows the watermark's density, and writes the bitmap as a BMP
// file at the path given in the parameters.
//
// The text is drawn with GDI into a monochrome memory bitmap: a font of the
// watermark's face, a cell height from the size at the display's
// resolution, bold, italic, underline and strike-out from its style, the
// escapement turning the whole line counter-clockwise around its reference
// point (left, top).
#pragma once

#include "common/records.h"
#include "win32/windows.h"
#include "win32/wingdi.h"

#include <string>

// Result codes of iBitmap_BMPCreateTextWM (1 = written); a negative result
// of iBitmap_CreateBMP is passed on as it is.
inline constexpr int SM_TWM_OK = 1;
inline constexpr int SM_TWM_ERR_ALLOC = -1;   // no memory
inline constexpr int SM_TWM_ERR_LOCK = -2;    // memory can't be locked
inline constexpr int SM_TWM_ERR_HEADER = -3;  // bitmap header can't be made
inline constexpr int SM_TWM_ERR_CLEAR = -6;   // clearing failed
inline constexpr int SM_TWM_ERR_ARG = -7;     // file name, table or density out of range
inline constexpr int SM_TWM_ERR_BITS = -8;    // bits can't be read back
inline constexpr int SM_TWM_ERR_DC = -9;      // no drawing context (or no usable font)
inline constexpr int SM_TWM_ERR_BITMAP = -10; // bitmap not created
// SM_CreateTextBMPUsingIni_New: a parameter out of the accepted ranges.
inline constexpr int SM_TWM_ERR_PARAM = -11;

inline constexpr int WM_FONTFACE_MAX_LEN = 32;
// Largest side of the bitmap the record may ask for.
inline constexpr int SM_TWM_MAX_SIDE = 19200;
// Halftone table sizes: the record accepts 16..256, the screening 16..128.
inline constexpr int SM_TWM_TABLE_MIN = 16;
inline constexpr int SM_TWM_TABLE_MAX_RECORD = 256;
inline constexpr int SM_TWM_TABLE_MAX = 128;

// Style bits of wStyle / qvCreateFont.
inline constexpr int SM_STYLE_BOLD = 1;
inline constexpr int SM_STYLE_ITALIC = 2;
inline constexpr int SM_STYLE_UNDERLINE = 4;
inline constexpr int SM_STYLE_STRIKEOUT = 8;

// Screening level of a density (20..100): 30, 54, 84, 114, 150 for
// wDensity / 20 = 1..5; 0 outside that range.
int SM_ScreenLevel(int wDensity);

// --- fonts and drawing (through GDI) ---
// What a font came out as (for traces and tests).
struct SM_FONTINFO {
    int lfHeight;       // requested cell height in pixels
    int lfWidth;        // average glyph width asked for, 0 = the face's own
    int lfWeight;       // 700 bold, 0 regular
    int ascent;         // pixels above the baseline
    int descent;        // pixels below it
    int escapement;     // tenths of a degree, counter-clockwise
    std::u16string family;  // family of the face used
};
// height in tenths of a point, width 0 or in tenths of a point; style bits
// SM_STYLE_*; escapement in tenths of a degree. With useLogicalDpi the
// resolution is the context's logical pixels per inch; without it (the
// status monitor's use) HORZRES * 25.4 / HORZSIZE and VERTRES * 25.4 /
// VERTSIZE of the context. nullptr when the height comes out as 0 (last
// error ERROR_INVALID_PARAMETER) or the font can't be made.
HFONT qvCreateFont(HINSTANCE instance, HDC hdc, LPCWSTR faceName, int height, int width, int style, int escapement,
                   BOOL useLogicalDpi);
// The font selected in hdc, as SM_FONTINFO says (false when it can't be made).
bool SM_GetFontInfo(HDC hdc, SM_FONTINFO* info);

// What qvDrawWatermarkText laid out (for traces and tests).
struct SM_TEXTLAYOUT {
    int fontHeight;     // wFontSize * font size scale (tenths of a point)
    int escapement;     // tenths of a degree
    int textLength;     // UTF-16 units drawn
    int tx, ty;         // text extent: advance width, cell height
    int rw, rh;         // box of the rotated line (see qvDrawWatermarkText)
    int placements;     // lines drawn
    SM_FONTINFO font;
};

// Draws the watermark text of the record into rect of the context's bitmap
// (clipped to rect): wPlacement 0 one line centred in rect, 1 tiled over
// it in whole copies only (as many columns and rows as fit with each
// copy's whole turned cell, the grid centred; one centred copy when not
// even one fits). When the face has no glyph for some characters of the
// text, the installed family that draws them is used instead; a character
// that no installed font draws is named in a warning on standard error. fontSizeScale > 0 (the status monitor's sizing: font height =
// wFontSize * fontSizeScale tenths of a point). Returns 1 when drawn, 0
// when there was nothing to draw (empty rectangle or text, a font too small
// to show), SM_TWM_ERR_DC when no font could be made or drawn, SM_TWM_ERR_ALLOC
// when memory is short. layout, when given, receives the geometry.
int qvDrawWatermarkText(HINSTANCE instance, HDC hdc, const RECT* rect, const QovWM* wm, int sizeX, int sizeY,
                        int fontSizeScale, int layoutCount, SM_TEXTLAYOUT* layout = nullptr);

// The bitmap is written only inside the folders where the render library
// makes its temporary files (the shared data folder and the user's
// temporary folder): a plain file name directly in one of them, reached
// through no "." or ".." component and no link, and not itself a link.
// 1, or 0 with an error trace line.
int SM_CheckOutputPath(LPCWSTR fileName);

// --- the maker ---
// Draws, screens and writes the bitmap; result codes above.
int iBitmap_BMPCreateTextWM(HINSTANCE instance, LPCWSTR fileName, const QovWM* wm, int width, int height,
                            int dstScale, int pageDensity, int maxPageDensity, float textScale, const BYTE* table,
                            int tableW, int tableH);

// Checks the record against the accepted ranges: 1, or SM_TWM_ERR_PARAM
// with the first failing field's trace line.
int SM_CheckTextWMParam(const QovWM* wm);

// The "CreateTextBMP" command: reads "Param" and "wm_table" of section
// "Job Information" of the parameter file and makes the bitmap. The result
// of iBitmap_BMPCreateTextWM, SM_TWM_ERR_PARAM for parameters out of range,
// 0 when the records can't be read or memory is short.
int SM_CreateTextBMPUsingIni_New(LPCWSTR paramFile);
