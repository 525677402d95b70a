// Drawing hooks of the device surface.
//
// GDI calls these for every drawing operation on the hooked device surface.
// Each hook picks the band surface to draw on (the main plane, the second
// colour plane or the 24-bit drawing surface), moves brush, dither and
// halftone origins from page to band coordinates and hands the call to the
// matching engine service. On top of that the hooks send red objects to the
// second colour plane, halftone colour bitmaps onto the 1-bit band and fill
// 1-bit pattern brushes directly into the band (whole 32-bit words).
// DrvRealizeBrush turns the application's 8 x 8 pattern and hatch brushes
// into 32 x 32 tiles at the printer's resolution.
#pragma once

#include "pdev.h"
#include "win32/winddi.h"

// ---------------------------------------------------------------------------
// The hooks, with the driver-interface signatures (winddi.h PFN_Drv* types).

BOOL DrvLineTo(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, LONG x1, LONG y1, LONG x2, LONG y2, RECTL* prclBounds,
               MIX mix);
BOOL DrvStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pbo, POINTL* pptlBrushOrg,
                   LINEATTRS* plineattrs, MIX mix);
BOOL DrvStrokeAndFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pboStroke,
                          LINEATTRS* plineattrs, BRUSHOBJ* pboFill, POINTL* pptlBrushOrg, MIX mixFill,
                          FLONG flOptions);
BOOL DrvFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix,
                 FLONG flOptions);
BOOL DrvRealizeBrush(BRUSHOBJ* pbo, SURFOBJ* psoTarget, SURFOBJ* psoPattern, SURFOBJ* psoMask, XLATEOBJ* pxlo,
                     ULONG iHatch);
ULONG DrvDitherColor(DHPDEV dhpdev, ULONG iMode, ULONG rgb, ULONG* pul);
BOOL DrvBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
               POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4);
BOOL DrvStretchBlt(SURFOBJ* psoDest, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                   COLORADJUSTMENT* pca, POINTL* pptlHTOrg, RECTL* prclDest, RECTL* prclSrc, POINTL* pptlMask,
                   ULONG iMode);
BOOL DrvCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest,
                 POINTL* pptlSrc);
BOOL DrvPlgBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMsk, CLIPOBJ* pco, XLATEOBJ* pxlo,
               COLORADJUSTMENT* pca, POINTL* pptlBrushOrg, POINTFIX* pptfx, RECTL* prcl, POINTL* pptl, ULONG iMode);
BOOL DrvAlphaBlend(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest,
                   RECTL* prclSrc, BLENDOBJ* pBlendObj);
BOOL DrvGradientFill(SURFOBJ* psoDest, CLIPOBJ* pco, XLATEOBJ* pxlo, TRIVERTEX* pVertex, ULONG nVertex,
                     PVOID pMesh, ULONG nMesh, RECTL* prclExtents, POINTL* pptlDitherOrg, ULONG ulMode);
BOOL DrvTransparentBlt(SURFOBJ* psoDst, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDst,
                       RECTL* prclSrc, ULONG iTransColor, ULONG ulReserved);
BOOL DrvPaint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix);
ULONG DrvGetGlyphMode(DHPDEV dhpdev, FONTOBJ* pfo);
BOOL DrvTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra, RECTL* prclOpaque,
                BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix);

// ---------------------------------------------------------------------------
// Realized brush: what DrvRealizeBrush makes (BRUSHOBJ_pvAllocRbrush, owned
// by GDI) and the direct pattern fill reads. The copy of the application's
// pattern rows follows the record, one 4-byte slot per row.

#define RBRUSH_KIND 2
#define RBRUSH_FIXED_BYTES 8048  // allocation = pattern height x 4 + this
#define RBRUSH_SIZE 32           // brush tile: 32 x 32 pixels, one 32-bit word per row

struct RBRUSH {
    ULONG kind;      // RBRUSH_KIND
    LONG cxPattern;  // the application's pattern bitmap
    LONG cyPattern;
    ULONG iFormat;     // its BMF_* format
    USHORT fjBitmap;   // its bitmap flags
    ULONG cjStride;    // absolute value of its scan-line step
    ULONG iHatch;      // the hatch index GDI passed (HS_* below HS_DDI_MAX)
    ULONG cxBrush;     // 32
    ULONG cyBrush;     // 32
    BYTE ajBits[RBRUSH_SIZE * 4];  // 32 rows of 4 bytes, top row first, MSB leftmost, white = 1
};
static_assert(sizeof(RBRUSH) <= RBRUSH_FIXED_BYTES);

// Start of the pattern copy behind the record.
inline BYTE* RBrush_PatternCopy(RBRUSH* prb) { return reinterpret_cast<BYTE*>(prb) + sizeof(RBRUSH); }

// The 16 x 16 brush threshold matrix of the colour step: a dither tile pixel
// is white when the grey level is at least the entry at its row and column.
extern const BYTE g_BrushThreshold[16][16];

// Class of an 8 x 8 pattern (rows top first) for the colour step: 255..258
// for the four known grey patterns, 0 for any other.
ULONG RBrush_PatternClass(const BYTE rows[8]);

// ---------------------------------------------------------------------------
// Helpers of the hooks.

// Raster code of a mix for the trace: the low byte maps the foreground R2
// mix, the next byte the background one.
ROP4 Bitblt_MixToRop4(MIX mix);

// The colour check on a brush colour as BRUSHOBJ_ulGetBrushColor reports it
// (red in the low byte; 0xFFFFFFFF for a pattern brush), with red threshold t:
// 1 red (second colour plane), 2 pure white, 0 anything else.
int Brush_ClassifyColor(ULONG rgb, ULONG threshold);

// The direct pattern fill on a 1-bit top-down surface: every pixel of each
// rectangle intersected with the target rectangle (and the surface) is
// combined with the realized brush under rop4 (one of the 12 pattern rops;
// any other draws nothing). org is the brush origin in surface coordinates.
void Pat_FillRects(SURFOBJ* pso, const RECTL* prcl, ULONG crcl, const RECTL* prclTrg, POINTL org, ROP4 rop4,
                   const RBRUSH* prb);
// TRUE when the surface is one the direct fill can write (1-bit, scan lines
// of whole 32-bit words).
BOOL Pat_CanFill(const SURFOBJ* pso);
// TRUE when rop4 is one of the 12 rops the direct fill draws.
BOOL Pat_IsDirectRop(ROP4 rop4);

// Enumerates every rectangle of a complex clip (batches of 20). Returns 1
// and a heap block (LocalFree) with *pcrcl rectangles, or 0 when memory
// runs out ("Alloc memory fail in EnumClipLine").
int Pat_EnumClipLines(CLIPOBJ* pco, RECTL** pprcl, ULONG* pcrcl);

// ---------------------------------------------------------------------------
// Helpers that work on the device context.

// The PDEV of a hooked surface (guards checked, no trace), or nullptr.
PDEV* Hook_GetPdev(SURFOBJ* pso);
// Twin colour with quality mode: everything is drawn on the 24-bit surface.
bool Hook_TwinQuality(const PDEV* pdev);
// The surface for bitmaps and lines: pBitBltSurf with twin colour and
// quality mode, else psurf.
SURFOBJ* Hook_DrawSurf(PDEV* pdev);
// Target rule T for a brush: the surfaces to draw on, in order (1 or 2;
// a white brush in twin colour is drawn on the second plane and then on the
// main one, so that it hides what lies below on both). 0 when the PDEV has
// no surface. *pcheck receives the colour check's result.
int Hook_Targets(PDEV* pdev, BRUSHOBJ* pbo, SURFOBJ* apso[2], int* pcheck = nullptr);
// Origin rule O: a brush, dither or halftone origin given in page
// coordinates (nullptr: (0, 0)) as the band surface needs it.
POINTL Hook_BandOrigin(const PDEV* pdev, const POINTL* pptl);

// Colour check of a brush against the job's red threshold: 0 main plane,
// 1 red (second colour plane), 2 white.
int CheckBrushColor(PDEV* pdev, BRUSHOBJ* pbo);

// Direct pattern fill of a realized brush on a 1-bit band surface. The clip
// list of a complex clip is cached in the PDEV under the clip's iUniq.
// org is the brush origin in band coordinates. FALSE when the surface is not
// one the fill can write or the clip list could not be made.
BOOL Pat_DirectFill(PDEV* pdev, SURFOBJ* pso, CLIPOBJ* pco, const RECTL* prclTrg, POINTL org, ROP4 rop4,
                    const RBRUSH* prb);
// Releases the cached clip list (also called when the PDEV is released).
void Pat_FreeClipCache(PDEV* pdev);

// A colour source combined with a raster operation other than a plain copy:
// the source is halftoned into a temporary bitmap in the drawing format,
// which is then combined with the target by the engine.
BOOL Pat_BitBltSrc24Bits(PDEV* pdev, SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco,
                         XLATEOBJ* pxlo, const RECTL* prclTrg, const RECTL* prclSrc, POINTL* pptlMask,
                         BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4);

// ---------------------------------------------------------------------------
// Band lines drawn on (band/rows.cpp).
//
// Every band starts all white on every band buffer. Each drawing hook marks,
// before it draws, the band lines it may touch on any band buffer: the
// lines of its clip's bounds (the whole band for a trivial clip or none),
// within its own target rectangle where the call has one. The band store
// then takes an unmarked line as white without looking at it, and the
// clears whiten only marked lines. Drawing that reaches a band surface
// without a hook (seen through the surface's iUniq, which the engine moves
// on every draw) makes every line of the band count as drawn.

// The band buffers are all white: no line drawn; the surfaces' drawing is
// accounted for.
void Band_ResetDrawnRows(PDEV* pdev);
// Band lines top .. bottom - 1 (band coordinates, clipped to the band) may
// be drawn on.
void Band_MarkDrawnRows(PDEV* pdev, LONGLONG top, LONGLONG bottom);
// Every line of the band may be drawn on.
void Band_MarkAllDrawn(PDEV* pdev);
// Drawing on a band surface that no hook accounted for makes every line
// count as drawn; the drawing is accounted for from then on.
void Band_CheckEngineDraws(PDEV* pdev);
// What the engine drew on the band surfaces so far is accounted for.
void Band_NoteEngineDraws(PDEV* pdev);
// TRUE when band line y may have been drawn on.
bool Band_RowDrawn(const PDEV* pdev, DWORD y);
// TRUE when every line counts as drawn (nothing can be skipped).
bool Band_AllRowsDrawn(const PDEV* pdev);
// The next run of drawn lines at or after line from, below lines: its first
// line (lines when there is none) and *end one past its last.
DWORD Band_NextDrawnRun(const PDEV* pdev, DWORD from, DWORD lines, DWORD* end);
// Turns the skipping of undrawn lines on or off for the whole process (on
// by default; off, every line counts as drawn, as a check of the skipping).
// Returns the previous setting.
BOOL Band_SetRowTracking(BOOL on);
// Whether the line maps are in use (Band_SetRowTracking).
bool Band_RowTrackingOn();

// A drawing hook's marking, for the scope of its drawing: the lines of the
// clip's bounds (all for a trivial clip or none), within *bounds when
// given (ordered first), are marked before it draws; the engine's drawing
// on the band surfaces is accounted for when the scope ends.
class BandDrawScope {
public:
    BandDrawScope(PDEV* pdev, const CLIPOBJ* pco, const RECTL* bounds);
    ~BandDrawScope();
    BandDrawScope(const BandDrawScope&) = delete;
    BandDrawScope& operator=(const BandDrawScope&) = delete;

private:
    PDEV* pdev_;
};

// The line map of the band buffers, made with them (DrvEnableSurface) for
// bandBufH lines and released with them. Without it every line counts as
// drawn.
bool Band_AllocDrawnRows(PDEV* pdev);
void Band_FreeDrawnRows(PDEV* pdev);

// Page memory lines known white (see pdev.h, pPageRows): plane k (0 the
// main page memory, 1 the second plane's), made when the page memory is
// made all 0xFF and released with it.
void Band_InitPageRows(PDEV* pdev, int k, LPBYTE mem, DWORD lines);
void Band_FreePageRows(PDEV* pdev);
// The line map of page memory mem (plane k) for lines of stride bytes of
// which the store writes width, or nullptr when it cannot be used (another
// memory, or another line geometry than the first one stored: from then on
// the map is given up until the page memory is made again).
LPBYTE Band_PageRows(PDEV* pdev, int k, const BYTE* mem, DWORD stride, DWORD width);
// The same map for reading the page out: nullptr unless it describes mem
// with lines of stride bytes (or mem is still all 0xFF).
const BYTE* Band_PageRowsFor(const PDEV* pdev, int k, const BYTE* mem, DWORD stride);
