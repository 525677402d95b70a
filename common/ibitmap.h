// iBitmap: the gray-image toolkit of the driver package.
//
// Two groups of operations. In memory, on page images and bands: a streaming
// bilinear scaler, a 3 x 3 filter, colour to gray, gamma-corrected ordered
// halftoning and a fixed threshold to 1 bit. File to file, on BMP files: an
// empty BMP, any picture to BMP, 8-bit gray, a density curve, scale to fit a
// box, tile to a size, halftone and threshold; the watermark pipeline chains
// these to turn a user's picture into a page-sized overlay.
//
// Images: gray is 8 bits, 0 black, 255 white; 1-bit lines have the most
// significant bit leftmost, 1 = white. BMP files we write are bottom-up, with
// lines padded to 4 bytes. Source BMP files are read through the validating
// reader of imagefile.h, so a file a user picked can't make an operation
// read past its end or past its buffers.
//
// File operations return 1 or one of the IBMP_ERR_ codes and trace their
// decisions and "rc = %d" under their own name.
#pragma once

#include "win32/windows.h"

#include <cstddef>
#include <cstdint>

// Result codes of the file operations.
#define IBMP_OK 1
#define IBMP_ERR_ALLOC (-1)   // memory can't be allocated
#define IBMP_ERR_LOCK (-2)    // memory can't be locked
#define IBMP_ERR_IMAGE (-3)   // bad or unsupported image
#define IBMP_ERR_OPEN (-4)    // a file can't be opened
#define IBMP_ERR_IO (-5)      // a read or write failed (or the file is cut short)
#define IBMP_ERR_ARG (-7)     // empty name, size or matrix out of range
#define IBMP_ERR_DIBITS (-8)  // the device-context variant could not read the bitmap

// Files are processed in blocks of at most this many bytes.
#define IBMP_BLOCK_BYTES 6451200
// Source lines the scaler may keep between calls (ThreadHoldBufLines).
#define IBMP_HISTORY_LINES 100
// Largest side of an image the toolkit accepts or makes.
#define IBMP_MAX_SIDE 65535
// Largest line, padded or packed: line lengths are 16-bit values.
#define IBMP_MAX_LINE_BYTES 65535

// One toolkit object per use (a page bitmap of a job, one pipeline run, a
// temporary). It holds the state of the streaming scaler; the file
// operations keep no state in it. Used by one thread at a time.
struct IBITMAP {
    DWORD consumed;      // source lines handed to the scaler so far
    DWORD produced;      // target lines the scaler has returned so far
    HGLOBAL hWork;       // movable block: history lines, column table, row table; none before the first scale
    SIZE_T historySize;  // bytes of the history area
    // Geometry fixed by the first scaling call of an image.
    LONG srcWidth;
    LONG srcHeight;
    LONG trgWidth;
    LONG bytesPerPixel;   // 1 for depths below 8
    FLOAT xrate;
    FLOAT yrate;
    DWORD rowEntries;     // entries of the row table
    DWORD historyLines;   // source lines held now (the lines just before `consumed`)
    DWORD historyCapacity;
    BOOL wholeImage;      // the first call brought the whole image
};

// Paired create/free for a heap object; Init/Term for an object embedded in
// another record. Free and Term release the scaler first.
IBITMAP* iBitmap_Create();
void iBitmap_Free(IBITMAP* obj);
void iBitmap_Init(IBITMAP* obj);
void iBitmap_Term(IBITMAP* obj);

// --- line lengths and palettes ---

// Padded (multiple of 4) and packed line bytes for 1, 4, 8, 16, 24 and 32
// bits; 0 for another depth ("line bytes error!"), for a width below 1, and
// for a line longer than IBMP_MAX_LINE_BYTES.
int iBitmap_LineBytes(int bitsPerPixel, int width);
int iBitmap_PackedLineBytes(int bitsPerPixel, int width);
// The standard palette of a depth into palette (room for 256 entries):
// 1 bit black and white, 4 bits 16 grays (i * 16, the last 255), 8 bits the
// gray ramp; 16 and 24 bits have none. Returns the number of entries, or -1
// for any other depth ("fill pallete data fail!").
int iBitmap_FillPalette(int bitsPerPixel, RGBQUAD* palette);

// --- in memory ---

// The streaming bilinear scaler. Each call takes the next `lines` source
// lines (packed, srcWidth pixels of bitsPerPixel / 8 bytes, one byte for
// depths below 8) and writes the target lines that can be made from them
// to dst, line k at k * dstWidth * bytes per pixel. Returns the number of
// target lines written. The first call of an image fixes its geometry; a
// later call with other widths or rates is refused (0). src == nullptr
// releases the scaler's memory and clears its counters (returns 0): every
// user ends an image with it.
// dstCapacity bounds the bytes written to dst; lines that don't fit are made
// by the next call. 0 means the caller sized dst for iBitmap_ScaleMaxLines.
int iBitmap_ScaleProcess(IBITMAP* obj, const BYTE* src, int srcWidth, int srcHeight, int lines, BYTE* dst,
                         int dstWidth, float xrate, float yrate, int bitsPerPixel, SIZE_T dstCapacity = 0);
// The most target lines one call with `lines` source lines can make.
int iBitmap_ScaleMaxLines(int lines, float yrate);

// 3 x 3 filter on an 8-bit image (width bytes per line) in place: lines
// 0..lines-1 of an image of totalLines lines. Kernel rows top, middle,
// bottom; the divisor is the kernel sum taken as a signed byte, or 1 when
// that is below 1; edge pixels repeat. Returns the lines filtered, 0 on
// failure ("s_imgbuf alloc Fail!").
int iBitmap_ApplyFilter3x3(BYTE* image, int width, int totalLines, int lines, const signed char kernel[9]);

// One gray byte per pixel from 1, 4, 8 (through the palette, which then has
// 2^bits entries; nullptr means the standard palette), 16 (5-5-5), 24 and
// 32 bits (b, g, r, a fourth byte skipped): (30 r + 53 g + 17 b + 1) / 100.
// Source and target may be the same buffer. Returns 1; 0 for another depth
// or bad arguments (the target is then unchanged). The object is not used.
int iBitmap_ImageToGray(IBITMAP* obj, const BYTE* src, BYTE* dst, const RGBQUAD* palette, int width, int lines,
                        int srcLineBytes, int dstLineBytes, int bitsPerPixel);

// Gamma-corrected ordered halftoning in place: width x lines gray bytes
// become lines of (width + 7) / 8 bytes written from the start of the
// buffer. Density 1..7 picks the gamma (outside that range it is clamped);
// resolution 1200 or more picks the 1200 dpi gammas, else 600 dpi. Every
// matrix cell T becomes 255 - gamma(T): the matrix passed in is changed,
// so callers pass a copy. Line k uses matrix row (firstRow + k) mod mh.
// 255 is always white and 0 always black. whiteLines, when given, has a
// byte per line, 0 for a line known to be all 255 (it is not read then).
// Returns 1, 0 for bad arguments.
int iBitmap_GrayToHalftone(BYTE* image, int resolution, int density, BYTE* matrix, int mw, int mh, int firstRow,
                           int width, int lines, const BYTE* whiteLines = nullptr);

// Fixed threshold in place: a gray value above 220 gives a 1 bit (white).
// Lines are packed into targetLineBytes bytes (spare bytes 0; pixels past
// targetLineBytes * 8 are dropped) and written from the start of the image;
// targetLineBytes above width would outgrow the buffer and is refused.
// Returns 1, 0 for bad arguments.
int iBitmap_GrayToLineart(BYTE* image, int targetLineBytes, int width, int lines);

// Line kernels of the halftone and the thresholds, shared by the in-memory
// and the file operations; each writes (width + 7) / 8 bytes, unused low
// bits of the last byte 0.
// The plain halftone line, a pixel at a time: pixel x with value v is white
// when v = 255, or when v != 0 and v >= cell x mod mw of the matrix row.
void iBitmap_HalftoneLinePlain(const BYTE* gray, const BYTE* matrixRow, int mw, int width, BYTE* out);
// The same rule as one compare per pixel: v >= max(cell, 1). ThresholdRow
// lays a matrix row out across the line (cell x mod mw, raised to 1); the
// threshold line kernels then set a 1 bit when gray >= threshold (a
// threshold of 0 counts as 1, so 0 is black whatever the line). The fast
// form compares whole runs and packs 8 results with one multiplication; it
// must give the same bits as the plain one.
void iBitmap_ThresholdRow(const BYTE* matrixRow, int mw, int width, BYTE* thresholds);
void iBitmap_ThresholdLinePlain(const BYTE* gray, const BYTE* thresholds, int width, BYTE* out);
void iBitmap_ThresholdLineFast(const BYTE* gray, const BYTE* thresholds, int width, BYTE* out);

// One line of colour to gray: width pixels of depth bits (1, 4, 8, 16, 24
// or 32; others leave the line alone) from s into width gray bytes at d; lut
// is the gray of each palette index for depths up to 8. The plain form goes
// a pixel at a time; the fast one converts 24- and 32-bit lines 16 pixels at
// a time where the processor has the byte shuffles for it and must give the
// same bytes. Both read a pixel before writing its gray byte and never write
// ahead of what they have read, so d may equal s or lie before it (depths of
// 8 bits and more).
void iBitmap_GrayLinePlain(const BYTE* s, BYTE* d, const BYTE* lut, int width, int bits);
void iBitmap_GrayLineFast(const BYTE* s, BYTE* d, const BYTE* lut, int width, int bits);

// True when the n bytes are all 0xFF (a line of paper), looked at a word at
// a time.
bool iBitmap_AllWhite(const BYTE* p, size_t n);

// The gamma of a density (1..7, clamped) at a resolution, and the 256-entry
// table g[i] = floor((i / 255)^gamma * 255 + 0.5).
float iBitmap_HalftoneGamma(int resolution, int density);
void iBitmap_GammaTable(float gamma, BYTE table[256]);
// The density curve of the file operation: index 0..4 (larger counts as 4,
// negative as 0) with powers 0.25, 0.75, 1.0, 1.3, 4.0.
void iBitmap_DensityTable(int densityIndex, BYTE table[256]);

// --- file to file ---

// A complete bottom-up BMP with the standard palette of its depth (1, 4, 8,
// 16 or 24 bits; 32 and others fail with IBMP_ERR_IMAGE) at dpi. Without
// data all pixels are 0; with data, the pixel data is taken from it: height
// padded lines, bottom line first (dataBytes, when given, is checked to hold
// them).
int iBitmap_CreateBMP(IBITMAP* obj, LPCWSTR path, int bitsPerPixel, int dpi, int width, int height,
                      const BYTE* data = nullptr, SIZE_T dataBytes = SIZE_MAX);
// Any picture the readers know (BMP, PNG, JPEG, PBM; by content, not name)
// to a BMP: gray pictures to 8 bits, colour to 24 bits, bi-level PBM to
// 1 bit, palette BMPs keep their depth and palette. Transparency is
// composited onto white.
int iBitmap_ConvertToBmp(IBITMAP* obj, LPCWSTR source, LPCWSTR target);
// An 8-bit gray BMP of the same size and dpi.
int iBitmap_ConvertToGray(IBITMAP* obj, LPCWSTR source, LPCWSTR target);
// Copies the image, through the density curve when apply is set: 8-bit
// pixels (as gray through their palette) and each byte of 24-bit pixels.
int iBitmap_BMPApplyDensity(IBITMAP* obj, LPCWSTR source, LPCWSTR target, int densityIndex, BOOL apply = TRUE);
// Scales to fit a box: fit type 0 and 1 keep the size (or scale by ratio
// against the box when ratio isn't 1), 2 fits the box keeping the
// proportions. Destination scale mode 1 or 2.
int iBitmap_BMPFitRatioScale(IBITMAP* obj, LPCWSTR source, LPCWSTR target, int boxWidth, int boxHeight,
                             float ratio, int dstScale, int fitType);
// A width x height image repeating the source from its top left corner.
int iBitmap_BMPTiledImage(IBITMAP* obj, LPCWSTR source, LPCWSTR target, int width, int height);
// Ordered halftone to 1 bit with a matrix of 16..128 x 16..128 cells; the
// source is taken as gray (through its palette).
int iBitmap_BMPGrayToHalftone(IBITMAP* obj, LPCWSTR source, LPCWSTR target, const BYTE* matrix, int mw, int mh);
// Threshold to 1 bit: gray 128 and above is white.
int iBitmap_BMPGrayToLineart(IBITMAP* obj, LPCWSTR source, LPCWSTR target);
