// Watermarks of the render library: the watermark list file the UI writes
// ("wmZep7k1.ini" in the shared data folder), its text and image items and
// their field lists, the job's watermark record (TyWM), the per-job
// parameter file the status monitor's "CreateTextBMP" command reads, the
// run of that command, the loading and checking of the overlay bitmap it
// makes, and the AND of an overlay into a 1-bit page.
//
// Every text that goes into a fixed record field is measured first: a name
// longer than 63 characters, a text or path longer than 259, a face name
// longer than 31 or a field list longer than 519 refuses its item instead of
// being cut silently.
#pragma once

#include "common/records.h"
#include "pdev.h"
#include "win32/windows.h"

#include <cstddef>

// The record layout the status monitor and the UI rely on (pdev.h holds the
// record; these complete its checks).
static_assert(offsetof(TyWM, valid) == 0);
static_assert(offsetof(TyWM, szName) == 4);
static_assert(offsetof(TyWM, wDensity) == 654);
static_assert(offsetof(TyWM, wResize) == 720);
static_assert(offsetof(TyWM, wStyle) == 722);
static_assert(offsetof(TyWM, wPosition) == 722);
static_assert(offsetof(TyWM, wAngleDegree) == 724);
static_assert(offsetof(TyWM, wThumbnailResize) == 1250);
static_assert(offsetof(TyWM, reserved1252) == 1252);
static_assert(sizeof(TyWM::szName) == 64 * sizeof(WCHAR));
static_assert(sizeof(TyWM::szString) == 260 * sizeof(WCHAR));
static_assert(sizeof(TyWM::szFaceName) == 32 * sizeof(WCHAR));
static_assert(sizeof(TyWM::szThumbnail) == 260 * sizeof(WCHAR));
static_assert(std::is_trivially_copyable_v<TyWM>);

// Kinds (WM_InitItem, WM_ReadWMFromName). WM_ReadWaterMark takes bit 0:
// set = text, clear = image.
inline constexpr int WM_KIND_TEXT = 1;
inline constexpr int WM_KIND_IMAGE = 2;
// Item arrays: item 0 is unused, so 19 text items and 9 image items.
inline constexpr int WM_TEXT_CAPACITY = 20;
inline constexpr int WM_IMAGE_CAPACITY = 10;
// Longest texts, without terminator.
inline constexpr int WM_NAME_MAX = 63;
inline constexpr int WM_STRING_MAX = 259;
inline constexpr int WM_FACE_MAX = 31;
inline constexpr int WM_FIELDLIST_MAX = 519;
// MISC_ParseTextWMStr / WM_ParseImageWMStr: the item is refused.
inline constexpr int WM_ERR_ITEM = -11;
// The status monitor's time limit.
inline constexpr DWORD WM_SM_TIMEOUT_MS = 30000;
// Largest overlay file accepted (a 19200 x 19200 1-bit page is 46 MB).
inline constexpr DWORD WM_MAX_OVERLAY_BYTES = 64u * 1024u * 1024u;

// --- the list ---

// Defaults of a kind (text: density 60, "Arial", size 72, angle 45; image:
// density index 1, placement 100); valid 0, texts empty.
void WM_InitItem(TyWM* item, int kind);
// Text field list "|kind|text|density|face|size|style[|angle|placement]":
// 0 with the item filled and valid = 1, or WM_ERR_ITEM (item back at the
// text defaults).
int MISC_ParseTextWMStr(LPCWSTR fieldList, TyWM* item);
// Image field list "|kind|path|density|-|resize|position|-|-|thumbnail|
// thumbnail density|thumbnail resize": the same results. The picture must
// open for reading.
int WM_ParseImageWMStr(LPCWSTR fieldList, TyWM* item);
// 1 when both names and both texts are equal ignoring case, else 0.
int WM_IsTheSameTextWM(const TyWM* a, const TyWM* b);
// Fills items[1..] with the accepted items of the list (kind bit 0: text),
// without gaps and without duplicates. *count (and the result) = accepted
// items + 1, at most capacity. items[0] is not touched.
int WM_ReadWaterMark(int kind, TyWM* items, int capacity, int* count);
// The list item whose name and text equal name and text exactly (case
// counts): 1 with it in *out; 0 with *out at the defaults of the kind.
int WM_ReadWMFromName(LPCWSTR name, LPCWSTR text, int kind, TyWM* out);

// --- the text overlay through the status monitor ---

// floor(100 / sqrt(nup)): 100, 70, 50, 40, 33, 25 for 1, 2, 4, 6, 9, 16.
int WM_TextScale(DWORD nup);
// The QovWM record for a text overlay: the record copied whole (its texts
// terminated), the rest as given, everything else zero. 1, or 0 when the
// overlay path is empty or longer than 259 characters.
int WM_FillQovWM(QovWM* out, const TyWM* wm, LPCWSTR overlayPath, int width, int height, int dstScale,
                 int pageDensity, int maxPageDensity, int textScale, int tableW, int tableH);
// Writes "Text", "Param" (QovWM) and "wm_table" (tableW x tableH bytes) to
// section "Job Information" of paramFile. 1 when all three were written;
// 0 when an argument is out of range or a write failed.
int WM_CreateTextBMP_SaveIni_New(LPCWSTR paramFile, LPCWSTR overlayPath, const TyWM* wm, int width, int height,
                                 int dstScale, int pageDensity, int maxPageDensity, int textScale, const BYTE* table,
                                 int tableW, int tableH);
// The halftone table of an overlay: the developer's table (section "Debug"
// of the settings file) when it is square with sides 16..128, the sizes
// both overlay makers can screen with; else the built-in threshold matrix,
// 128 x 128 at 600 dpi and 32 x 32 at any other resolution. Copied into
// table (capacity bytes, at least 128 x 128). 1 with *side, else 0.
int WM_GetHalftoneTable(LPCWSTR settingsFile, DWORD resolution, BYTE* table, DWORD capacity, int* side);
// The status monitor program: the system folder's, else the driver
// folder's, each only when it is there. 1 with the path, else 0.
int WM_FindStatusMonitor(LPWSTR out, DWORD capacity);
// Runs program "CreateTextBMP" "<paramFile>" and waits up to timeoutMs.
// 1 only when the program ended with exit code 1; 0 when it could not be
// started, timed out (it is left running) or ended with any other code.
int WM_RunCreateTextBMP(LPCWSTR program, LPCWSTR paramFile, DWORD timeoutMs);
// The whole text path: a new parameter file of this job in the temporary
// folder (deleted afterwards unless the trace is on), the run, the loading
// of overlayPath (deleted afterwards unless the trace is on). The overlay
// must have exactly width x height pixels. Returns the loaded overlay
// (GlobalAlloc memory, GlobalFree it) or nullptr.
LPBYTE WM_MakeTextOverlay(LPCWSTR overlayPath, int width, int height, const TyWM* wm, DWORD resolution,
                          DWORD pageDensity, DWORD nup, const BYTE* table, int tableW, int tableH,
                          DWORD timeoutMs = WM_SM_TIMEOUT_MS);

// --- the overlay bitmap ---

// What the checks found in an overlay.
struct WM_OVERLAYINFO {
    LONG width;        // pixels
    LONG height;       // lines (absolute)
    BOOL topDown;      // the header height was negative
    DWORD offBits;     // first pixel byte
    DWORD lineBytes;   // padded line length
    DWORD fileSize;
};
// Checks an overlay held in memory (size bytes): "BM", file-size field =
// size, an info header of at least 40 bytes inside the file, one plane,
// 1 bit per pixel, no compression, a palette whose entry 1 is the white
// one, the pixel data inside the file. With exactWidth/exactHeight above 0
// the size must be exactly that; otherwise each side 1..IBMP_MAX_SIDE.
// 1 with *info filled, else 0 (with a trace line of the reason).
int WM_ValidateOverlay(const BYTE* data, size_t size, LONG exactWidth, LONG exactHeight, WM_OVERLAYINFO* info);
// Reads and checks an overlay file, then turns a bottom-up bitmap's lines
// around in place so that the first stored line is the top one. Returns the
// file image (GlobalAlloc memory) or nullptr.
LPBYTE WM_LoadOverlay(LPCWSTR path, LONG exactWidth, LONG exactHeight);

// --- applying it ---

// The top-left corner of a w x h overlay on a W x H page for position code
// 0..8 (column = code mod 3, row = code / 3); x is a multiple of 8 and never
// negative, y may be negative (the overlay's top is cut off).
void WM_OverlayOrigin(LONG pageW, LONG pageH, LONG w, LONG h, int position, LONG* x, LONG* y);
// A 1-bit page: height lines of stride bytes, pixels 0..width-1 used.
struct WM_PAGEVIEW {
    BYTE* bits;
    size_t bytes;    // size of the buffer
    LONG width;
    LONG height;
    LONG stride;
};
// ANDs a loaded overlay (as WM_LoadOverlay returns it, overlayBytes long)
// into the page at the position code. Only page pixels 0..width-1 of lines
// 0..height-1 change. 1 when applied, 0 when the page or the overlay is
// refused.
int WM_ApplyOverlay(const WM_PAGEVIEW* page, const BYTE* overlay, size_t overlayBytes, int position);

// The image step of a page slot: ANDs the job's overlay (slot->wmBits, as
// WM_LoadOverlay made it) into the slot's 1-bit page, at wmPosition for an
// image watermark and at the top left for a text one. A slot without a
// watermark, or whose overlay is refused, passes unchanged (1); 0 only
// when the slot's page itself is inconsistent.
int WM_ApplyImageWaterMark(PAGESLOT* slot);
