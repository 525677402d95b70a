// Page image processing: the fixed chain of image steps between drawing and
// compression, run on a page's image thread.
//
// A gray page (drawn 24-bit or 8-bit for fit to page, quality or twin
// colour) is scaled, optionally given emphasised text edges, and halftoned
// to 1 bit; every page is then cropped and placed on the printable area (or
// handed to N-up composition), watermarked, made printer-ready (inverted to
// the printer's polarity, turned by 90 degrees for the paper feed, turned by
// 180 degrees on request), its black dots counted, and the two planes of a
// twin-colour page stacked. A debug switch writes the intermediate images
// as BMP files.
//
// The steps work on an IMGPROC_PAGE: the image part of a page slot plus the
// job settings the steps read. The page slot record embeds one (or fills one
// from its fields before a step and copies the image and result fields back
// afterwards); `owner` points back at the slot for the later stages that
// take the slot itself (watermark, N-up), which the slot code reaches
// through the two step hooks.
//
// Images: gray is one byte per pixel, 0 black .. 255 white, line bytes =
// width. 1-bit lines have the most significant bit leftmost and
// (width + 7) / 8 bytes, no padding. Until Band_EnhanceProc a 1 bit is white
// (as drawn); its inversion makes a 1 bit black, as the printer expects.
//
// Memory: the image is global memory allocated GMEM_FIXED (so the pointer
// is also the handle GlobalFree takes) and belongs to the page; a step that
// makes a new image frees the old one. Every working buffer is per call, so
// several pages may be processed at once on different threads; a page is
// used by one thread at a time.
#pragma once

#include "pdev.h"

#include "win32/windows.h"

#include <type_traits>

struct IMGPROC_PAGE;
// A later stage that takes the page slot: 1 on success, 0 on failure.
typedef int (*IMGPROC_STEP)(IMGPROC_PAGE* page, void* owner);

struct IMGPROC_PAGE {
    // --- the image (read and written by the steps) ---
    LPBYTE fmBits;        // GMEM_FIXED global memory, owned by the page; none when null
    DWORD fmWidth;        // pixels
    DWORD fmHeight;       // lines
    DWORD fmWidthBytes;   // bytes per line
    DWORD size;           // bytes of image data (fmHeight x fmWidthBytes)
    DWORD bitsPerPixel;   // 8 gray or 1; Band_Gray2Halftone turns 8 into 1
    DWORD planes;         // planes stacked in the image: 1, or 2 once a twin page is stacked

    // --- job settings (read only here) ---
    DWORD epType;         // drawing format (DEV_*): 24-bit and 8-bit drawing deliver gray pages
    BYTE colorMode;       // PDEV_COLOR_*: 2 = quality (text edges emphasised)
    BYTE plane;           // 0 main plane, 1 second-colour plane
    SHORT twinColor;      // twin colour: the two planes are stacked
    DWORD outXPhys;       // the page as drawn (printable size of the current paper record)
    DWORD outYPhys;
    DWORD XPhys;          // the printed page
    DWORD YPhys;
    SHORT imgScale;       // per mille
    SHORT scaleOption;    // 1 fit to page, 2 keep the printable area
    DWORD NUP;            // pages per sheet (1 = one-up)
    SHORT orientation;    // 1 portrait, 2 landscape ("CurrentOri")
    SHORT dmOrientation;  // the device mode's orientation (trace)
    SHORT feeding;        // PAPER_FEED_*
    SHORT centerImage;    // centre the page on the printable area
    SHORT rotate180;      // turn the page by 180 degrees
    SHORT paperCode;      // paper code, custom width and length (0.1 mm) for the printable size
    SHORT paperWidth;
    SHORT paperLength;
    DWORD PageMargin;     // 0.1 mm
    DWORD resolution;     // dots per inch
    DWORD density;        // 1..7
    DWORD negative;       // 1: print the page as drawn, which comes out as a negative
    DWORD wmKind;         // watermark: 0 none, 1 text, 2 image
    DWORD SaveBmp;        // debug image level: above 0 a few steps, above 1 every step
    DWORD epPageIndex;    // 1-based page number (debug file names, trace)
    DWORD flag;           // the slot's state bits (trace only)
    LPCWSTR settingsFile; // "Zep7k1.ini" (section "debug"); may be null; outlives the page
    LPCWSTR spoolFolder;  // the job's spool folder for debug images; may be null
    // The job's second-plane buffer of this page (twin colour), copied from
    // the PDEV entry when the slot is made: both planes carry the same
    // values and each writes its own half. Band_EnhanceProc on plane 1 makes
    // the buffer the page's image (freeing the old image); from then on
    // freeing the image frees the buffer, and the slot code clears the PDEV
    // entry instead of freeing it. Until then it stays the PDEV's.
    LPBYTE twinBits;
    DWORD twinWidthBytes;
    DWORD twinLines;      // both planes
    // Lines of a gray image known to be all white (255), as the band store
    // knew them: a byte per line behind the image data (0: white), made
    // with the image from the page memory. Valid only for that image with
    // that geometry (Band_WhiteLines). While it is valid the lines it marks
    // white hold no data: the map stands for them. A step that reads the
    // image without the map, or changes it in any other way than keeping
    // white lines white, first fills them in (Band_DropWhiteLines).
    LPBYTE whiteLinesImage;   // the image the map belongs to (null: none)
    DWORD whiteLinesHeight;   // its lines
    DWORD whiteLinesStride;   // its bytes per line

    // --- results ---
    DWORD ContinueProc;   // data-ready: the page is to be compressed and sent
    DWORD blackDots;      // 1 bits of the final image (Band_EnhanceProc)
    // The image and size blackDots were counted over: the count holds for
    // the page while its image is that one (the stacked twin-colour page is
    // another image).
    const BYTE* blackDotsImage;
    SIZE_T blackDotsBytes;

    // --- later stages, filled in by the slot code; a missing hook is traced ---
    void* owner;                  // the page slot
    IMGPROC_STEP applyWatermark;  // WM_ApplyImageWaterMark (slot); skipped when null
    IMGPROC_STEP nupPlace;        // NUP_PrintOneBand (slot); an N-up page fails without it
};
static_assert(std::is_trivially_copyable_v<IMGPROC_PAGE>, "pages are copied into and out of slot storage");

// True for the drawing formats that deliver gray pages (24-bit and 8-bit).
bool Band_IsGrayFormat(DWORD epType);

// The page's map of lines known white (see whiteLinesImage), or nullptr
// when it has none that still describes its image.
const BYTE* Band_WhiteLines(const IMGPROC_PAGE* page);
// Writes 255 into the lines the map marks white and drops the map; for the
// steps that read or change the gray image without it.
void Band_DropWhiteLines(IMGPROC_PAGE* page);

// --- the chain ---
// First half: scale, halftone, watermark, placement or N-up hand-over.
int Band_PrintOneBandProc(IMGPROC_PAGE* page);
// Second half: inversion, turning, black dots, twin colour; for one-up pages
// directly, for N-up sheets after composition.
int Band_EnhanceProc(IMGPROC_PAGE* page);

// --- the steps ---
// Scales a gray page by its image scale: 1 when scaled or nothing to do, 0
// when its memory can't be had (the page fails; it is not printed unscaled).
int Band_ScalePage(IMGPROC_PAGE* page);
// Seam for tests: asked before each working image of a named step ("scale")
// is allocated; false makes that allocation fail. nullptr removes it.
using IMGPROC_ALLOC_HOOK = bool (*)(LPCWSTR step, SIZE_T bytes);
void Band_SetAllocHook(IMGPROC_ALLOC_HOOK hook);
int Band_BorderProc(IMGPROC_PAGE* page);
// The text-edge mask of a gray image, in place: 1 bits (lines of
// (width + 7) / 8 bytes from the start of the buffer) where a dark pixel
// meets lighter neighbours. 1, or 0 when the filter can't get memory.
int MISC_QualityFilter(BYTE* gray, int width, int height);
int Band_Gray2Halftone(IMGPROC_PAGE* page);
// In place: the first min(source, target) lines re-laid with the target's
// line bytes, min(target, source line bytes) bytes each. A target line
// longer than the source line leaves its extra bytes as they were; the
// buffer must then hold trgHeight x trgLineBytes bytes.
void Band_CropImage(BYTE* image, int srcWidth, int srcHeight, int srcLineBytes, int trgWidth, int trgHeight,
                    int trgLineBytes);
int Band_WholePageAdjust(IMGPROC_PAGE* page);
// Direction 1 turns clockwise (the only one the chain uses); any other value
// counter-clockwise.
int Band_RotatePage(IMGPROC_PAGE* page, int direction);
int Band_SavePage(IMGPROC_PAGE* page);
void Band_FreePageResource(IMGPROC_PAGE* page);

// The built-in threshold matrix of a resolution: 128 x 128 (cells 0..254)
// at 600 dpi, 32 x 32 (cells 1..255) at 1200 dpi; null for any other.
const BYTE* Band_GetHalftoneMatrix(int resolution, int* width, int* height);

// --- hot loops; each fast form matches its plain per-pixel form bit for bit ---
// Every bit of n bytes.
void Band_InvertBits(BYTE* bits, SIZE_T n);
void Band_InvertBitsPlain(BYTE* bits, SIZE_T n);
// The 1 bits of n bytes.
ULONGLONG Band_CountBlackDots(const BYTE* bits, SIZE_T n);
ULONGLONG Band_CountBlackDotsPlain(const BYTE* bits, SIZE_T n);
// A width x height 1-bit image turned by 90 degrees into target (height
// pixels wide, width lines of dstLineBytes >= (height + 7) / 8 bytes).
// Clockwise (direction 1): target pixel (row x, column height - 1 - y) =
// source pixel (row y, column x); otherwise target (row width - 1 - x,
// column y). Target bits past the image width and line bytes past it are 0.
void Band_Rotate90(const BYTE* src, BYTE* dst, int srcLineBytes, int dstLineBytes, int width, int height,
                   int direction);
void Band_Rotate90Plain(const BYTE* src, BYTE* dst, int srcLineBytes, int dstLineBytes, int width, int height,
                        int direction);
// A 1-bit image turned by 180 degrees in place: pixel (x, y) goes to
// (width - 1 - x, height - 1 - y). When the lines have no spare bits
// (lineBytes x 8 = width) that is the whole buffer's bytes in reverse order,
// each byte's bits reversed; otherwise the spare bits of each line end up 0.
void Band_Rotate180(BYTE* image, int width, int height, int lineBytes);
void Band_Rotate180Plain(BYTE* image, int width, int height, int lineBytes);
// Ordered halftoning of width x lines gray bytes in place, a pixel at a
// time: the reference for iBitmap_GrayToHalftone (same arguments; the
// matrix is not changed here).
void Band_HalftonePlain(BYTE* image, int resolution, int density, const BYTE* matrix, int mw, int mh, int firstRow,
                        int width, int lines);

// The text-edge mask of MISC_QualityFilter in one pass over the gray image,
// into mask (height lines of (width + 7) / 8 bytes), which may be the gray
// image itself. The plain form works in place: the toolkit's
// iBitmap_ApplyFilter3x3 with the edge kernel followed by
// iBitmap_GrayToLineart. 1, or 0 for bad arguments or no memory.
// whiteLines, when given, has a byte per line, 0 for a line known to be all
// 255 (it is not read then).
int Band_QualityEdgeMask(const BYTE* gray, int width, int height, BYTE* mask, const BYTE* whiteLines = nullptr);
int Band_QualityEdgeMaskPlain(BYTE* gray, int width, int height);

// --- debug image files ---
// A complete BMP of the size with the standard palette, its pixels 0
// (IBMP_OK or an IBMP_ERR_ code).
int Dbg_WriteNullBMP(LPCWSTR path, int bitsPerPixel, int dpi, int width, int height);
// That file opened to write its lines; INVALID_HANDLE_VALUE on failure.
HANDLE Dbg_OpenBitmapFile(LPCWSTR path);
// Writes a top-down image (lineBytes per line) into the file's pixel area,
// bottom line first, each line padded to 4 bytes. 1, 0 for a failed write,
// -1 when no line buffer can be had. The file stays open.
int Dbg_WriteBitmapData(HANDLE file, const BYTE* image, int lineBytes, int bitsPerPixel, int width, int height);
