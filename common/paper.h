// Paper, tray, media and resolution tables and the page geometry built on
// them.
//
// Translates the device mode's paper, source and media codes into the
// printer's one-byte codes and into pixel geometry: sheet size, printable
// area and its offset, the scale that fits one paper onto another (also for
// N-up), whether a page image is turned for the way the paper is fed, and the
// cell order of N-up sheets. The render library reads the constant tables;
// the UI library takes writable copies of the paper, source and media tables
// (Lib_CopyWorkingTables) whose enabled bytes its capability query changes.
//
// Units: paper sizes in hundredths of a millimetre, device mode sizes in
// tenths, device sizes in pixels at the resolution, scales per mille
// (1000 = 100 %). Every function traces its inputs and result under its own
// name (common/dbg.h).
#pragma once

#include "win32/windows.h"

// Paper codes that mean "the size is given by the device mode's
// dmPaperWidth and dmPaperLength".
#define PAPER_CODE_USER 256
#define PAPER_CODE_NONE 0
// Printer paper code of a user-defined size.
#define PAPER_TYPE_USER 96
// The default page margin, 0.1 mm (4.3 mm).
#define PAPER_DEFAULT_MARGIN 43

// Paper flag bits.
#define PAPER_FLAG_MANUAL_DUPLEX 0x1000  // may be printed with manual duplex
#define PAPER_FLAG_AUTO_DUPLEX 0x2000    // may be printed with automatic duplex

// Feeding.
#define PAPER_FEED_SHORT_EDGE 1  // short edge first (portrait feed)
#define PAPER_FEED_LONG_EDGE 2   // long edge first (landscape feed)

// Rows of the built-in tables, without the terminating row; arrays that hold
// a copy need one more entry for the terminator.
#define PAPER_TABLE_ROWS 8
#define PAPER_SOURCE_TABLE_ROWS 2
#define MEDIA_TABLE_ROWS 7
#define RESOLUTION_TABLE_ROWS 4

// One paper: a row of the paper table and also the current paper record of a
// job, whose pixel fields Lres_CalPaperFormat fills. The render library's
// outXPhys/outYPhys (the page as drawn) are xPhy/yPhy here; XPhys/YPhys are
// the printed page.
struct PAPERFORMAT {
    int16_t code;             // device mode paper code (dmPaperSize); 0 ends the table
    int16_t BookletPaper;     // paper that takes two of these pages in booklet mode unreduced; 0 = none
    int32_t NameId;           // number of the display name in the UI library's string table
    int32_t NameId2;          // the same number again
    int32_t xPhy;             // printable width, pixels (run time)
    int32_t yPhy;             // printable height, pixels (run time)
    int32_t XPhys;            // printable width at the 1000 per mille scale (run time)
    int32_t YPhys;            // printable height at the 1000 per mille scale (run time)
    int32_t XPrintingOffset;  // left offset of the printable area, pixels
    int32_t YPrintingOffset;  // top offset of the printable area, pixels
    int32_t XPaperSize;       // sheet width, pixels
    int32_t YPaperSize;       // sheet height, pixels
    int32_t PaperWidth;       // sheet width, 0.01 mm
    int32_t PaperLength;      // sheet length, 0.01 mm
    int16_t paper_type;       // printer paper code (page header byte 26)
    uint32_t PaperFlags;      // capability bits (PAPER_FLAG_*)
    uint8_t Enabled;          // bit 0: the row may be found by the lookups that test it
    int16_t Feeding;          // PAPER_FEED_*
};

// One paper source (tray).
struct PAPERSOURCEINFO {
    int16_t code;        // device mode source code (dmDefaultSource); 0 ends the table
    int16_t NameId;      // number of the display name in the UI library's string table
    int16_t Reserved;    // 0
    int16_t RowNumber;   // position of the row in the table
    uint32_t MediaMask;  // media the tray takes, one bit per media code (UI media list only)
    uint8_t Enabled;     // bit 0: the row may be found by LocatePaperTray
};

// One media type.
struct MEDIATYPEINFO {
    int16_t code;         // device mode media code (dmMediaType); 0 ends the table
    int16_t NameId;       // number of the display name in the UI library's string table
    int16_t Reserved;     // 0
    int16_t PrinterCode;  // printer media code (page header byte 27)
    uint8_t Enabled;      // bit 0: the row may be found by LocateMediaType
};

// One resolution.
struct RESOLUTIONINFO {
    int16_t Dpi;      // key, dots per inch; 0 ends the table
    int16_t XDpi;     // horizontal dots per inch (matched against dmPrintQuality)
    int16_t YDpi;     // vertical dots per inch
    uint8_t Enabled;  // bit 0: the row may be found by the lookups
};

// --- the built-in tables (read only; each ends with its terminating row) ---
const PAPERFORMAT* Lib_GetPaperTable();
const PAPERSOURCEINFO* Lib_GetPaperSourceTable();
const MEDIATYPEINFO* Lib_GetMediaTable();
const RESOLUTIONINFO* Lib_GetResolutionTable();
// Number of rows before the terminating row.
int Lib_GetPaperTableRows();
int Lib_GetPaperSourceTableRows();
int Lib_GetMediaTableRows();
int Lib_GetResolutionTableRows();
// The English display text of a paper, tray or media name id ("A4 (210 x 297
// mm)", "Main Tray", "Post Card", ...); null for an id no table uses.
LPCWSTR Lib_GetTableNameText(int nameId);

// Copies the built-in paper, source and media tables, terminating rows
// included, into caller-owned arrays of at least PAPER_TABLE_ROWS + 1,
// PAPER_SOURCE_TABLE_ROWS + 1 and MEDIA_TABLE_ROWS + 1 entries (a null
// pointer skips that table). Returns 1, or 0 without copying anything when a
// given array is too small.
int Lib_CopyWorkingTables(PAPERFORMAT* papers, int paperCapacity, PAPERSOURCEINFO* sources, int sourceCapacity,
                          MEDIATYPEINFO* media, int mediaCapacity);

// Index of the first row of a paper table (the built-in one or a working
// copy) whose code matches, among the enabled rows only when requireEnabled;
// -1 when none does or the table is null.
int Lib_FindPaperRow(const PAPERFORMAT* table, int code, BOOL requireEnabled);

// --- lookups in the built-in tables ---
// Row of the first enabled paper with this code; 1 when none matches.
int Lib_LocatePaperFormatIdx(int paperCode);
// Printer paper code of the paper (enabled or not); an unknown code comes back
// unchanged (callers use its low byte).
int Lres_LocatePaperType(int paperCode);
// Row of the first enabled source with this code; 0 when none matches.
int LocatePaperTray(int sourceCode);
// Row of the first enabled media with this code; 0 when none matches.
int LocateMediaType(LONG mediaCode);
// Row of the first enabled resolution with this dpi; 2 when none matches.
int LocateResTblInx(int dpi);

// Derived printer codes of the render library: the tray code is the source
// code of LocatePaperTray's row (an unknown source becomes 4, the manual
// tray); the media code is the printer media code of LocateMediaType's row (an
// unknown media becomes 19); the resolution is the dpi of the first enabled
// resolution whose horizontal dpi equals the print quality, else 600.
int Lib_GetTrayCode(int sourceCode);
int Lib_GetMediaCode(LONG mediaCode);
int LocateResCode(int printQuality);

// --- geometry ---
// ceil(dpi * margin * 100 / 25400) pixels for a margin in 0.1 mm, never
// below 0 (a negative margin counts as none) and never past INT32_MAX.
int Lres_GetPageMargin(int dpi, int margin);

// Sheet size in pixels of a length in 0.01 mm at a resolution:
// ceil(size * dpi * 100 / 25400) / 10; 0 for a size or dpi of 0 or less.
int32_t Lres_PaperPixels(int32_t size, int dpi);

// Fills *out for the paper at the resolution. A user-defined paper (code 256
// or 0) starts from the user-defined row of the table and takes the custom
// width and length (0.1 mm; negative counts as 0). A paper smaller than its
// margins gets a printable area of 0 centred on the sheet. Orientation, scale
// and N-up are accepted for the callers' sake and change nothing. Returns 1,
// or 0 when out is null.
int Lres_CalPaperFormat(int paperCode, int customWidth, int customLength, int orientation, int dpi, int scale,
                        int nup, int margin, PAPERFORMAT* out);

// Printable width and height in pixels at a scale (per mille; 0 or less
// counts as 1000), each rounded to a multiple of 32, in the paper's portrait
// direction. The results are 16-bit: they are clamped to 0..65504 (the
// largest multiple of 32 that fits) instead of wrapping. Orientation and N-up
// change nothing. Returns 1, or 0 when an output pointer is null.
int Lres_CalPaperSize(int paperCode, int customWidth, int customLength, int orientation, int dpi, int scale, int nup,
                      int margin, WORD* outWidth, WORD* outHeight);

// Scale per mille that fits the source paper (N-up cell) onto the target
// paper. The page margin is 43, or the "PageMargin" value of section "Debug"
// of settingsFile while the trace is on. N below 1 counts as 1. When the
// source or target is no larger than its margins the answer is 1000 (no
// resize); otherwise the answer is clamped to 1..32767.
SHORT Lib_CalculatePaperResizeScale(int nup, int srcPaper, int dstPaper, int customWidth, int customLength,
                                    LPCWSTR settingsFile);
// The same, for callers that also pass their scale option (fit to page or
// N-up); the option is traced and changes nothing.
SHORT Lib_CalculatePaperResizeScale(int scaleOption, int nup, int srcPaper, int dstPaper, int customWidth,
                                    int customLength, LPCWSTR settingsFile);

// 1 when the page image is turned by 90 degrees for the feeding, orientation
// and N-up, else 0.
int Lib_IsNeedRotate(int feeding, int orientation, int nup);

// Cell order of an N-up sheet: N entries, one per cell read row by row from
// the top left, each the 0-based arrival position of the page in that cell.
// N of 2, 4, 6, 9 or 16 and layout style 1..4 (any other style counts as 1);
// null for any other N.
const BYTE* Lib_GetNUPLayout(int orientation, int nup, int style);

// --- metric country ---
// 1 when the country with this international dialling code uses metric paper:
// every code but 1, 2, 50..59 and 500..599.
int Lib_IsMetricCountryCode(LONG countryCode);
// Reads the user's country code (GetLocaleInfoA, LOCALE_ICOUNTRY) and
// classifies it; 0 when it can't be read.
int IsMetricCountry();
// IsMetricCountry's first answer in this process, kept for every later call.
int Lib_IsMetricCountryCached();
