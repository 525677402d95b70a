// The GDI side of the graphics engine: what Windows keeps inside GDI and a
// driver never sees, for the GDI host (the application side that opens a
// device context on a render library) and for tests.
//
// A host creates an engine device (HDEV) before it enables the driver's
// device context, tells the engine the driver's DHPDEV, DrvRealizeBrush and
// default palette once DrvEnablePDEV has returned them, and then builds the
// objects it passes to the driver's drawing calls: clip objects from
// rectangle lists, brush objects (solid, halftoned solid, pattern, hatch)
// and colour translations. All objects made here are released by the
// matching Gdi*Delete* call; the driver-facing Eng*/CLIPOBJ_*/BRUSHOBJ_*
// functions of win32/winddi.h work on them.
//
// Colours passed here are COLORREF values (red in the low byte). Grey level
// of a colour: (77 R + 151 G + 28 B + 128) / 256, 0 black .. 255 white.
#pragma once

#include "win32/winddi.h"

#include <vector>

namespace zplat {

// --- devices -----------------------------------------------------------------

// A new engine device; the handle GDI passes to DrvEnablePDEV and
// DrvCompletePDEV. Deleting it does not delete surfaces associated with it.
HDEV GdiCreateDevice();
BOOL GdiDeleteDevice(HDEV hdev);
// The driver's device context: reaches SURFOBJ.dhpdev of every surface
// associated with the device (also of those associated before the call).
BOOL GdiSetDevicePdev(HDEV hdev, DHPDEV dhpdev);
DHPDEV GdiGetDevicePdev(HDEV hdev);
// The driver's DrvRealizeBrush (from its function table, index 12); brush
// objects whose target surface belongs to this device call it on the first
// BRUSHOBJ_pvGetRbrush. Null: brushes are never realized by the driver.
BOOL GdiSetDeviceRealizeBrush(HDEV hdev, PFN_DrvRealizeBrush pfn);
// The device's default palette (DEVINFO.hpalDefault): the palette of its
// surfaces unless a surface has its own. The engine does not take ownership.
BOOL GdiSetDevicePalette(HDEV hdev, HPALETTE hpal);
// The threshold pattern used when the engine halftones onto the device's
// 1-bit surfaces (stretch mode HALFTONE, halftoned brushes, gradients):
// cx × cy bytes, row by row; a pixel of grey level L becomes white when
// L >= its threshold (0 counts as 1), so black stays black and white stays
// white. The pattern is copied; null restores the built-in 16 × 16 ordered
// dither. The size is also the size of halftoned brush patterns.
BOOL GdiSetDeviceHalftone(HDEV hdev, const BYTE* thresholds, ULONG cx, ULONG cy);
// The abort flag behind EngCheckAbort for every surface of the device.
BOOL GdiSetDeviceAbort(HDEV hdev, BOOL aborted);

// --- surfaces ----------------------------------------------------------------

struct GdiSurfaceInfo {
    HDEV hdev;         // device it is associated with, or null
    FLONG flHooks;     // hook flags given to EngAssociateSurface
    BOOL bAssociated;  // EngAssociateSurface succeeded on it
    BOOL bBanding;     // EngMarkBandingSurface was called on it
    ULONG iType;       // STYPE_*
    ULONG iFormat;     // BMF_*
    DHSURF dhsurf;
    SIZEL sizl;
    ULONG cLocks;      // outstanding EngLockSurface calls
};
// FALSE (ERROR_INVALID_HANDLE) for a handle that is not a live surface.
BOOL GdiGetSurfaceInfo(HSURF hsurf, GdiSurfaceInfo* info);
// The surface of a SURFOBJ the engine handed out (EngLockSurface), or null.
HSURF GdiSurfaceFromObject(const SURFOBJ* pso);
// A surface's own palette, replacing its device's (null: back to the device's
// or the format's default). The engine does not take ownership.
BOOL GdiSetSurfacePalette(HSURF hsurf, HPALETTE hpal);
// The abort flag of one surface (EngCheckAbort is TRUE when the surface's or
// its device's flag is set).
BOOL GdiSetSurfaceAbort(HSURF hsurf, BOOL aborted);

// Default palettes by format when neither the surface nor its device has
// one: 1-bit index 0 black, 1 white; 4-bit the 16 standard colours; 8-bit
// (and 4-bit surfaces under a non-indexed palette) grey levels; 16-bit 5-6-5;
// 24- and 32-bit PAL_BGR.

// --- clip objects --------------------------------------------------------------

// No clipping needed: DC_TRIVIAL with the given bounds (usually the surface).
CLIPOBJ* GdiCreateTrivialClip(const RECTL& bounds);
// One rectangle: DC_RECT.
CLIPOBJ* GdiCreateRectClip(const RECTL& rect);
// A region from any rectangles (they may overlap): normalised to disjoint
// rectangles in bands from top to bottom. Becomes DC_RECT when the region is
// one rectangle, DC_COMPLEX otherwise; an empty region is DC_RECT with empty
// bounds.
CLIPOBJ* GdiCreateRegionClip(const RECTL* rects, ULONG count);
// Replaces the region (as GdiCreateRegionClip; count 0 with trivial = TRUE
// and one rectangle makes it DC_TRIVIAL with those bounds). Every change
// gives the clip a new iUniq.
BOOL GdiSetClipRegion(CLIPOBJ* pco, const RECTL* rects, ULONG count, BOOL trivial = FALSE);
// The region's rectangles as the engine clips with them (rclBounds for
// DC_TRIVIAL and DC_RECT).
std::vector<RECTL> GdiGetClipRects(CLIPOBJ* pco);
void GdiDeleteClip(CLIPOBJ* pco);

// --- colour translations ---------------------------------------------------------

// A translation from a source of format srcFormat with palette srcPal to a
// destination of dstFormat with dstPal (null palette: the format's default).
// Colours map through RGB: exactly where the destination has the colour,
// otherwise to the nearest destination entry. Indexed sources of up to 256
// entries get a table (XO_TABLE, pulXlate); identical palettes give
// XO_TRIVIAL.
XLATEOBJ* GdiCreateXlate(ULONG srcFormat, HPALETTE srcPal, ULONG dstFormat, HPALETTE dstPal);
// Between two surfaces, with their effective palettes.
XLATEOBJ* GdiCreateXlateForSurfaces(SURFOBJ* psoSrc, SURFOBJ* psoDst);
// From a source whose index i has colour colors[i] (a monochrome bitmap with
// the text and background colours, a brush pattern) to a destination surface.
XLATEOBJ* GdiCreateXlateFromColors(const COLORREF* colors, ULONG count, SURFOBJ* psoDst);
void GdiDeleteXlate(XLATEOBJ* pxlo);

// --- brush objects -----------------------------------------------------------------

// Every brush is made for a target surface (the surface the host draws on,
// usually the device surface): its device's DrvRealizeBrush is called with
// that target, and iSolidColor is an index in the target's palette.

// A solid colour: iSolidColor is the nearest index in the target's palette.
BRUSHOBJ* GdiCreateSolidBrush(COLORREF color, SURFOBJ* psoTarget);
// A solid colour as GDI draws it when DrvDitherColor answers DCR_HALFTONE:
// on a 1-bit target every colour but pure black and white becomes a
// halftoned pattern brush (iSolidColor 0xFFFFFFFF; BRUSHOBJ_ulGetBrushColor
// still reports the colour) whose pattern is the device's threshold pattern
// applied to the colour's grey level; on other targets a solid brush.
BRUSHOBJ* GdiCreateHalftoneBrush(COLORREF color, SURFOBJ* psoTarget);
// A pattern brush from a bitmap (copied; any format) with the translation of
// its colours to the target (null: through the pattern surface's palette).
// DrvRealizeBrush gets the copy as psoPattern, the translation and iHatch
// HS_DDI_MAX.
BRUSHOBJ* GdiCreatePatternBrush(SURFOBJ* psoPattern, XLATEOBJ* pxlo, SURFOBJ* psoTarget);
// A standard hatch (HS_HORIZONTAL .. HS_DIAGCROSS): an 8 × 8 1-bit pattern
// whose 0 bits are the hatch lines (in color) and 1 bits the background
// (in background); DrvRealizeBrush gets the pattern and iHatch.
BRUSHOBJ* GdiCreateHatchBrush(ULONG iHatch, COLORREF color, COLORREF background, SURFOBJ* psoTarget);
// The 8 × 8 hatch pattern rows (bit 7 leftmost, 0 = line).
BOOL GdiGetHatchPattern(ULONG iHatch, BYTE rows[8]);
// How many times DrvRealizeBrush was called for the brush.
ULONG GdiGetRealizeCount(BRUSHOBJ* pbo);
void GdiDeleteBrush(BRUSHOBJ* pbo);

// --- halftoning ----------------------------------------------------------------------

// The grey level of a colour (see above).
BYTE GdiGrayLevel(COLORREF color);
// The halftone cell of a device (its threshold pattern, or the built-in one
// for null or a device without one): size and thresholds.
std::vector<BYTE> GdiGetHalftoneThresholds(HDEV hdev, ULONG* cx, ULONG* cy);
// A grey level dithered into a 1-bit engine bitmap of the cell's size
// (top-down, 1 = white), the pattern GDI uses for a halftoned solid colour.
HBITMAP GdiCreateHalftonePattern(BYTE gray, HDEV hdev);

// --- engine internals, for tests -------------------------------------------------------

// EngStretchBlt's row-at-a-time shortcuts for the common cases (on by
// default). Off, every call takes the pixel-by-pixel path, to compare the
// two. Process-wide.
void GdiSetStretchShortcuts(BOOL enabled);

}  // namespace zplat
