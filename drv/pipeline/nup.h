// N-up composition: N logical pages (2, 4, 6, 9 or 16) drawn at a reduced
// scale are placed as the cells of one 1-bit sheet image, which then goes
// through the rest of the image chain and out as one page.
//
// Image convention: 1 bit per pixel, 1 = white, 0 = black, lines top to
// bottom, the most significant bit of a byte leftmost.
//
// How the pieces are called:
// - NUP_Init (PDEV) on the GDI thread when the first page of a sheet starts,
//   after the N-up sheet index (nupIndex) has been advanced (page start when
//   NUP > 1, and the blank-page step). It sizes and whitens the entry
//   NUPBuf[nupIndex] and sets NUPWidth/NUPHeight. An entry that still holds
//   an image of the same geometry is only whitened; one whose geometry no
//   longer fits (paper, orientation or N changed) is freed and made anew.
// - NUP_PrintOneBand (slot) is the pipeline's N-up step: its signature is
//   that of PIPELINE_OPS::nupPlace, so the built-in table sets
//       ops.nupPlace = &NUP_PrintOneBand;
//   and the image chain reaches it through IMGPROC_PAGE::nupPlace for every
//   page with NUP > 1. The slot must carry nupSheet (the entry current when
//   the slot was made), NUP, NUPBorder, NUPLayoutStyle, NUPWidth, NUPHeight,
//   orientation, resolution, epPageIndex, outXPhys/outYPhys and a 1-bit
//   image (fmBits, fmWidth, fmHeight, fmWidthBytes, size). On success the
//   slot's image is the cell image (NUPWidth x NUPHeight) and a copy of it
//   is in the sheet; on failure the slot keeps an image it owns (the
//   caller frees it as usual) and the sheet is not written.
// - Page_PrintNUP takes the finished sheet (widthBytes x lines) from the
//   entry and frees it.
//
// Several pages of one sheet may be placed at once on different threads:
// each writes only its own cell's rectangle of the sheet, and the cell count
// is updated atomically.
//
// The placement core below works on plain bitmap views and checks every line
// and sheet write against the view, so no input geometry can make it write
// outside a line or a buffer.
#pragma once

#include "pdev.h"
#include "pipeline/slot.h"

#include "win32/windows.h"

// Frame styles (NUPBorder): 0 none, 1 solid, any other value dashed.
#define NUP_BORDER_NONE 0
#define NUP_BORDER_SOLID 1
#define NUP_BORDER_DASH 2

// A 1-bit image in memory: height lines of lineBytes bytes; the pixels of a
// line are its first width bits. Valid when bits is set and
// lineBytes * 8 >= width; the memory must hold height x lineBytes bytes.
struct NUP_BITMAP {
    BYTE* bits;
    DWORD width;
    DWORD height;
    DWORD lineBytes;
};

// The geometry of an N-up sheet.
struct NUP_GEOMETRY {
    DWORD cellWidth;       // NUPWidth, a multiple of 32
    DWORD cellHeight;      // NUPHeight, a multiple of 32
    DWORD columns;         // grid of the composition (x_up x y_up)
    DWORD rows;
    DWORD sheetLineBytes;  // bytes per line of the sheet
    DWORD sheetLines;      // lines of the sheet
};

// --- the placement core (pure; no trace) ---

bool Nup_IsValidBitmap(const NUP_BITMAP& b);
// The composition grid of N pages: 4, 9, 16 (and 1): sqrt(N) x sqrt(N);
// 2: 2 x 1, or 1 x 2 for orientation 2; 6: 3 x 2, or 2 x 3 for
// orientation 2. False for an N without a layout table.
bool Nup_Grid(DWORD nup, int orientation, DWORD* columns, DWORD* rows);
// The sheet geometry for N pages on a printable area of wholeX x wholeY
// pixels (portrait direction). Orientation 1 turns the 2-up and 6-up cells
// (the sheet lies on its side); orientation 2 exchanges the area for 1, 4,
// 9 and 16. False for an N without a layout, or a cell or sheet of size 0.
bool Nup_CalcGeometry(DWORD nup, int orientation, DWORD wholeX, DWORD wholeY, NUP_GEOMETRY* out);
// The cell (column, row) of the layout row (columns x rows entries) whose
// entry is checkIn, scanning rows top to bottom and each row left to right.
bool Nup_FindCell(const BYTE* layout, DWORD columns, DWORD rows, DWORD checkIn, DWORD* column, DWORD* row);
// Copies count pixels from bit srcBit of a source line to bit dstBit of a
// target line; other target pixels stay. Reads stay inside srcBytes and
// writes inside dstBytes (pixels that would fall outside are dropped).
void Nup_CopyBits(const BYTE* src, SIZE_T srcBytes, SIZE_T srcBit, BYTE* dst, SIZE_T dstBytes, SIZE_T dstBit,
                  SIZE_T count);
// Whitens the target and centres the source on it. A source larger than the
// target in a direction is cut evenly on both sides (its middle is kept).
// Offsets (target minus source, halved, truncating) in *dstX, *dstY.
void Nup_CentreOnWhite(const NUP_BITMAP& src, const NUP_BITMAP& dst, int* dstX, int* dstY);
// Copies the cell image into cell (column, row) of a columns x rows grid on
// the sheet: the cell's rectangle starts at line row x lines / rows and
// byte column x lineBytes / columns. At most the rectangle's bytes and
// lines are written. False (nothing written) for a bad view or a cell
// outside the grid.
bool Nup_PlaceCell(const NUP_BITMAP& cell, const NUP_BITMAP& sheet, DWORD columns, DWORD rows, DWORD column,
                   DWORD row);
// The dash pattern of a resolution (300, 1200, any other: 600) and its
// length in bytes.
const BYTE* Nup_DashPattern(int resolution, int* length);
// A horizontal frame line over the first width pixels of line y (clipped to
// the view). Style 0 draws nothing, 1 solid black, others the dash pattern
// from the left edge (white parts overwrite).
void Nup_HorzLine(const NUP_BITMAP& image, DWORD y, DWORD width, int resolution, int style);
// A vertical frame line at column x over the first height lines (clipped).
// Solid: every pixel black; dashed: line k black when pattern bit
// k mod (8 x length) is 1, other lines unchanged.
void Nup_VertLine(const NUP_BITMAP& image, DWORD x, DWORD height, int resolution, int style);
// The frame of a page image: its outermost lines and columns.
void Nup_DrawFrame(const NUP_BITMAP& image, int resolution, int style);

// --- the composition steps ---

// Prepares the sheet buffer entry of the current N-up sheet index: 1, or 0
// when N has no layout, the geometry is empty or the memory can't be had.
int NUP_Init(PDEV* pdev);
// Places one processed logical page into its sheet: 1 on success, 0 on
// failure (not an N-up page, no layout, no sheet, no or short image).
int NUP_PrintOneBand(PAGESLOT* slot);
// The centring step: the slot's image becomes the NUPWidth x NUPHeight cell
// image with the page centred on white.
bool NUP_AdjustToWholePage(PAGESLOT* slot);
// Centres a source image on a white target; lines of (width + 7) / 8 bytes.
void NUP_WholeNupFrame(const BYTE* src, int srcWidth, int srcHeight, BYTE* dst, int trgWidth, int trgHeight);
// Copies the slot's cell image into its cell of the sheet and counts the
// cell: 1, or 0 when there is no layout, no sheet or no image (nothing is
// written). N = 1 places nothing and succeeds.
int NUP_ComposeXY(PAGESLOT* slot);
// Frame lines on raw memory: a vertical line at column x over height lines
// of lineBytes bytes; a horizontal line over width pixels of one line
// ((width + 7) / 8 bytes).
void NUP_DrawVertLine(int resolution, BYTE* image, int x, int height, int lineBytes, int style);
void NUP_DrawHorzLine(int resolution, BYTE* line, int width, int style);
