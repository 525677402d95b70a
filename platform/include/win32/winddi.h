// The GDI printer-driver interface: the records GDI and a graphics driver
// exchange, the driver's entry points as GDI calls them, and the graphics
// engine services a driver calls back.
//
// Our own definitions, written from the documented semantics of the
// interface. Field order follows the documented layouts, because drivers
// copy some of these records by size (GDIINFO, DEVINFO) and GDI reads them
// back field by field. Sizes below are those of this 64-bit build.
//
// Handles: HSURF/HBITMAP name engine surfaces (EngCreateBitmap returns an
// HBITMAP that is also a valid HSURF, as on Windows: cast between them);
// DHPDEV/DHSURF are the driver's own pointers handed to GDI; HDEV is GDI's
// device; HPALETTE an engine palette. The engine's implementation lives in
// the platform library; the host side (creating clip, brush and colour
// translation objects, devices) is zplat/gdi.h.
#pragma once

#include "win32/types.h"

// ---------------------------------------------------------------------------
// Records GDI shares with the application-side interface (wingdi.h).
#include "win32/gdibase.h"

#ifndef ERROR_INVALID_ACCESS
#define ERROR_INVALID_ACCESS 12L
#endif
#ifndef ERROR_BAD_DRIVER_LEVEL
#define ERROR_BAD_DRIVER_LEVEL 119L
#endif

// ---------------------------------------------------------------------------
// Basic driver-interface types.

typedef struct HSURF__* HSURF;
typedef struct HDEV__* HDEV;
typedef struct DHPDEV__* DHPDEV;
typedef struct DHSURF__* DHSURF;
typedef ULONG FLONG;
typedef ULONG ROP4;  // low byte: ternary rop where the mask is 1; next byte: where it is 0
typedef ULONG MIX;   // low byte: foreground R2 mix; next byte: background R2 mix
typedef ULONG HGLYPH;
typedef ULONG IDENT;
typedef FLOAT FLOATL;  // user-mode drivers use real floating point
typedef LONG_PTR (*PFN)();

// 28.4 fixed point.
typedef LONG FIX;
struct POINTFIX {
    FIX x;
    FIX y;
};
typedef POINTFIX* PPOINTFIX;
struct RECTFX {
    FIX xLeft;
    FIX yTop;
    FIX xRight;
    FIX yBottom;
};
typedef RECTFX* PRECTFX;

union FLOAT_LONG {
    FLOATL e;
    LONG l;
};
typedef FLOAT_LONG* PFLOAT_LONG;

// ---------------------------------------------------------------------------
// Surfaces.

// Bitmap formats.
#define BMF_1BPP 1
#define BMF_4BPP 2
#define BMF_8BPP 3
#define BMF_16BPP 4
#define BMF_24BPP 5
#define BMF_32BPP 6
#define BMF_4RLE 7
#define BMF_8RLE 8
#define BMF_JPEG 9
#define BMF_PNG 10

// Bitmap flags (EngCreateBitmap fl, SURFOBJ fjBitmap).
#define BMF_TOPDOWN 0x0001
#define BMF_NOZEROINIT 0x0002
#define BMF_DONTCACHE 0x0004
#define BMF_USERMEM 0x0008
#define BMF_KMSECTION 0x0010
#define BMF_NOTSYSMEM 0x0020
#define BMF_WINDOW_BLT 0x0040

// Surface types.
#define STYPE_BITMAP 0
#define STYPE_DEVICE 1
#define STYPE_DEVBITMAP 3

// pvScan0 is the first (top) scan line; lDelta the signed step to the next
// one down: positive for top-down bitmaps, negative for bottom-up ones.
// pvBits/cjBits cover the whole pixel memory. A device surface has no bits.
struct SURFOBJ {
    DHSURF dhsurf;
    HSURF hsurf;
    DHPDEV dhpdev;  // set when the surface is associated with a device
    HDEV hdev;
    SIZEL sizlBitmap;
    ULONG cjBits;
    PVOID pvBits;
    PVOID pvScan0;
    LONG lDelta;
    ULONG iUniq;  // changes whenever the engine draws on the surface
    ULONG iBitmapFormat;
    USHORT iType;
    USHORT fjBitmap;
};
typedef SURFOBJ* PSURFOBJ;
static_assert(sizeof(SURFOBJ) == 80);

// Hook flags (EngAssociateSurface).
#define HOOK_BITBLT 0x00000001
#define HOOK_STRETCHBLT 0x00000002
#define HOOK_PLGBLT 0x00000004
#define HOOK_TEXTOUT 0x00000008
#define HOOK_PAINT 0x00000010
#define HOOK_STROKEPATH 0x00000020
#define HOOK_FILLPATH 0x00000040
#define HOOK_STROKEANDFILLPATH 0x00000080
#define HOOK_LINETO 0x00000100
#define HOOK_COPYBITS 0x00000400
#define HOOK_MOVEPANNING 0x00000800
#define HOOK_SYNCHRONIZE 0x00001000
#define HOOK_STRETCHBLTROP 0x00002000
#define HOOK_SYNCHRONIZEACCESS 0x00004000
#define HOOK_TRANSPARENTBLT 0x00008000
#define HOOK_ALPHABLEND 0x00010000
#define HOOK_GRADIENTFILL 0x00020000
#define HOOK_FLAGS 0x0003b5ff

// ---------------------------------------------------------------------------
// Clipping.

// iDComplexity
#define DC_TRIVIAL 0  // no clipping needed within the drawing's bounds
#define DC_RECT 1     // clip to rclBounds
#define DC_COMPLEX 3  // enumerate the region's rectangles
// iFComplexity
#define FC_RECT 1
#define FC_RECT4 2
#define FC_COMPLEX 3
// iMode
#define TC_RECTANGLES 0
#define TC_PATHOBJ 2
// fjOptions
#define OC_BANK_CLIP 1

struct CLIPOBJ {
    ULONG iUniq;  // identifies the region; 0 means "do not cache"
    RECTL rclBounds;
    BYTE iDComplexity;
    BYTE iFComplexity;
    BYTE iMode;
    BYTE fjOptions;
};
typedef CLIPOBJ* PCLIPOBJ;
static_assert(sizeof(CLIPOBJ) == 24);

// CLIPOBJ_cEnumStart iType and iDirection.
#define CT_RECTANGLES 0L
#define CD_RIGHTDOWN 0x00000000L
#define CD_LEFTDOWN 0x00000001L
#define CD_LEFTWARDS 0x00000001L
#define CD_RIGHTUP 0x00000002L
#define CD_UPWARDS 0x00000002L
#define CD_LEFTUP 0x00000003L
#define CD_ANY 0x00000004L

// The batch CLIPOBJ_bEnum fills: c rectangles follow (the array is as long
// as the caller's buffer allows).
struct ENUMRECTS {
    ULONG c;
    RECTL arcl[1];
};

// ---------------------------------------------------------------------------
// Brushes.

// flColorType
#define BR_DEVICE_ICM 0x01
#define BR_HOST_ICM 0x02
#define BR_CMYKCOLOR 0x04
#define BR_ORIGCOLOR 0x08

// iSolidColor is the colour index in the target's format, or 0xFFFFFFFF for
// a pattern (or halftoned) brush; pvRbrush the driver's realization, made on
// demand by BRUSHOBJ_pvGetRbrush through DrvRealizeBrush.
struct BRUSHOBJ {
    ULONG iSolidColor;
    PVOID pvRbrush;
    FLONG flColorType;
};
typedef BRUSHOBJ* PBRUSHOBJ;
static_assert(sizeof(BRUSHOBJ) == 24);

// Hatch indexes below this are the standard hatches (HS_*); a pattern brush
// is realized with an index of at least HS_DDI_MAX.
#define HS_DDI_MAX 6

// DrvDitherColor results.
#define DCR_SOLID 0
#define DCR_DRIVER 1
#define DCR_HALFTONE 2
// DrvDitherColor iMode
#define DM_DEFAULT 0x00000001
#define DM_MONOCHROME 0x00000002

// ---------------------------------------------------------------------------
// Colour translation and palettes.

// EngCreatePalette iMode, XLATEOBJ iSrcType/iDstType. A PAL_BGR index is
// 0x00RRGGBB (blue in the low byte, the byte order of 24-bit pixels); a
// PAL_RGB index is 0x00BBGGRR (red in the low byte, like COLORREF);
// PAL_INDEXED entries are PALETTEENTRY values read as ULONGs (red low);
// PAL_BITFIELDS takes the red, green and blue masks.
#define PAL_INDEXED 0x00000001
#define PAL_BITFIELDS 0x00000002
#define PAL_RGB 0x00000004
#define PAL_BGR 0x00000008
#define PAL_CMYK 0x00000010

// flXlate
#define XO_TRIVIAL 0x00000001  // indexes pass unchanged
#define XO_TABLE 0x00000002    // pulXlate maps each source index (cEntries of them)
#define XO_TO_MONO 0x00000004
#define XO_FROM_CMYK 0x00000008
#define XO_DEVICE_ICM 0x00000010
#define XO_HOST_ICM 0x00000020
// XLATEOBJ_cGetPalette iPal
#define XO_SRCPALETTE 1
#define XO_DESTPALETTE 2
#define XO_DESTDCPALETTE 3
#define XO_SRCBITFIELDS 4
#define XO_DESTBITFIELDS 5

struct XLATEOBJ {
    ULONG iUniq;
    FLONG flXlate;
    USHORT iSrcType;
    USHORT iDstType;
    ULONG cEntries;
    ULONG* pulXlate;
};
typedef XLATEOBJ* PXLATEOBJ;
static_assert(sizeof(XLATEOBJ) == 24);

// ---------------------------------------------------------------------------
// Paths, lines and transforms.

// PATHOBJ fl
#define PO_BEZIERS 0x00000001
#define PO_ELLIPSE 0x00000002
#define PO_ALL_INTEGERS 0x00000004
#define PO_ENUM_AS_INTEGERS 0x00000008

struct PATHOBJ {
    FLONG fl;
    ULONG cCurves;
};
typedef PATHOBJ* PPATHOBJ;

// PATHDATA flags
#define PD_BEGINSUBPATH 0x00000001
#define PD_ENDSUBPATH 0x00000002
#define PD_RESETSTYLE 0x00000004
#define PD_CLOSEFIGURE 0x00000008
#define PD_BEZIERS 0x00000010
#define PD_ALL (PD_BEGINSUBPATH | PD_ENDSUBPATH | PD_RESETSTYLE | PD_CLOSEFIGURE | PD_BEZIERS)

struct PATHDATA {
    FLONG flags;
    ULONG count;
    POINTFIX* pptfx;
};
typedef PATHDATA* PPATHDATA;

// Fill modes (EngFillPath flOptions).
#define FP_ALTERNATEMODE 1L
#define FP_WINDINGMODE 2L

// LINEATTRS fl
#define LA_GEOMETRIC 0x00000001
#define LA_ALTERNATE 0x00000002
#define LA_STARTGAP 0x00000004
#define LA_STYLED 0x00000008
// iJoin
#define JOIN_ROUND 0L
#define JOIN_BEVEL 1L
#define JOIN_MITER 2L
// iEndCap
#define ENDCAP_ROUND 0L
#define ENDCAP_SQUARE 1L
#define ENDCAP_BUTT 2L

struct LINEATTRS {
    FLONG fl;
    ULONG iJoin;
    ULONG iEndCap;
    FLOAT_LONG elWidth;   // geometric: e (world units); cosmetic: l (pixels)
    FLOATL eMiterLimit;
    ULONG cstyle;         // entries in pstyle
    PFLOAT_LONG pstyle;   // dash/gap lengths, starting with a dash unless LA_STARTGAP
    FLOAT_LONG elStyleState;
};
typedef LINEATTRS* PLINEATTRS;

// XFORMOBJ flAccel
#define XF_LTOL 0L
#define XF_INV_LTOL 1L
#define XF_LTOFX 2L
#define XF_INV_FXTOL 3L

struct XFORMOBJ {
    ULONG iUniq;
    FLONG flAccel;
};
typedef XFORMOBJ* PXFORMOBJ;

// ---------------------------------------------------------------------------
// Text and fonts.

// A glyph's bitmap: 1 bit per pixel, most significant bit leftmost, rows
// padded to whole bytes, 1 = ink; ptlOrigin is the bitmap's top-left corner
// relative to the glyph's character origin.
struct GLYPHBITS {
    POINTL ptlOrigin;
    SIZEL sizlBitmap;
    BYTE aj[1];
};

union GLYPHDEF {
    GLYPHBITS* pgb;
    PATHOBJ* ppo;
};

struct GLYPHPOS {
    HGLYPH hg;
    GLYPHDEF* pgdf;
    POINTL ptl;  // character origin on the surface
};
typedef GLYPHPOS* PGLYPHPOS;

// STROBJ flAccel
#define SO_FLAG_DEFAULT_PLACEMENT 0x00000001
#define SO_HORIZONTAL 0x00000002
#define SO_VERTICAL 0x00000004
#define SO_REVERSED 0x00000008
#define SO_ZERO_BEARINGS 0x00000010
#define SO_CHAR_INC_EQUAL_BM_BASE 0x00000020
#define SO_MAXEXT_EQUAL_BM_SIDE 0x00000040
#define SO_DO_NOT_SUBSTITUTE_DEVICE_FONT 0x00000080
#define SO_GLYPHINDEX_TEXTOUT 0x00000100
#define SO_ESC_NOT_ORIENT 0x00000200
#define SO_DXDY 0x00000400
#define SO_CHARACTER_EXTRA 0x00000800
#define SO_BREAK_EXTRA 0x00001000

struct STROBJ {
    ULONG cGlyphs;
    FLONG flAccel;
    ULONG ulCharInc;
    RECTL rclBkGround;
    GLYPHPOS* pgp;  // null: enumerate with STROBJ_bEnum
    LPWSTR pwszOrg;
};
typedef STROBJ* PSTROBJ;

// FONTOBJ flFontType
#define FO_TYPE_RASTER 0x00000001
#define FO_TYPE_DEVICE 0x00000002
#define FO_TYPE_TRUETYPE 0x00000004
#define FO_TYPE_OPENTYPE 0x00000008
#define FO_SIM_BOLD 0x00002000
#define FO_SIM_ITALIC 0x00004000
#define FO_EM_HEIGHT 0x00008000
#define FO_GRAY16 0x00010000
#define FO_NOGRAY16 0x00020000
#define FO_NOHINTS 0x00040000
#define FO_NO_CHOICE 0x00080000

// DrvGetGlyphMode results.
#define FO_HGLYPHS 0L
#define FO_GLYPHBITS 1L
#define FO_PATHOBJ 2L

struct FONTOBJ {
    ULONG iUniq;
    ULONG iFace;
    ULONG cxMax;
    FLONG flFontType;
    ULONG_PTR iTTUniq;
    ULONG_PTR iFile;
    SIZE sizLogResPpi;
    ULONG ulStyleSize;
    PVOID pvConsumer;
    PVOID pvProducer;
};
typedef FONTOBJ* PFONTOBJ;

// ---------------------------------------------------------------------------
// Blending.

struct BLENDOBJ {
    BLENDFUNCTION BlendFunction;
};
typedef BLENDOBJ* PBLENDOBJ;

// ---------------------------------------------------------------------------
// Driver enabling: the function table, device capabilities, bands.

struct DRVFN {
    ULONG iFunc;
    PFN pfn;
};
typedef DRVFN* PDRVFN;

struct DRVENABLEDATA {
    ULONG iDriverVersion;
    ULONG c;
    DRVFN* pdrvfn;
};
typedef DRVENABLEDATA* PDRVENABLEDATA;
static_assert(sizeof(DRVENABLEDATA) == 16);

// Interface levels. 0x20000, the level the package's render library asks
// for and reports, is the NT 4 level; later levels are larger numbers.
#define DDI_DRIVER_VERSION_NT4 0x00020000
#define DDI_DRIVER_VERSION_SP3 0x00020003
#define DDI_DRIVER_VERSION_NT5 0x00030000
#define DDI_DRIVER_VERSION_NT5_01 0x00030100
#define DDI_DRIVER_VERSION_NT5_01_SP1 0x00030101
// The engine version this stand-in passes to DrvEnableDriver.
#define ZEP7K1_ENGINE_VERSION DDI_DRIVER_VERSION_NT5_01

// DrvQueryDriverInfo dwMode
#define DRVQUERY_USERMODE 0x00000001

// Function indexes (DRVFN iFunc).
#define INDEX_DrvEnablePDEV 0L
#define INDEX_DrvCompletePDEV 1L
#define INDEX_DrvDisablePDEV 2L
#define INDEX_DrvEnableSurface 3L
#define INDEX_DrvDisableSurface 4L
#define INDEX_DrvAssertMode 5L
#define INDEX_DrvOffset 6L
#define INDEX_DrvResetPDEV 7L
#define INDEX_DrvDisableDriver 8L
#define INDEX_DrvCreateDeviceBitmap 10L
#define INDEX_DrvDeleteDeviceBitmap 11L
#define INDEX_DrvRealizeBrush 12L
#define INDEX_DrvDitherColor 13L
#define INDEX_DrvStrokePath 14L
#define INDEX_DrvFillPath 15L
#define INDEX_DrvStrokeAndFillPath 16L
#define INDEX_DrvPaint 17L
#define INDEX_DrvBitBlt 18L
#define INDEX_DrvCopyBits 19L
#define INDEX_DrvStretchBlt 20L
#define INDEX_DrvSetPalette 22L
#define INDEX_DrvTextOut 23L
#define INDEX_DrvEscape 24L
#define INDEX_DrvDrawEscape 25L
#define INDEX_DrvQueryFont 26L
#define INDEX_DrvQueryFontTree 27L
#define INDEX_DrvQueryFontData 28L
#define INDEX_DrvSetPointerShape 29L
#define INDEX_DrvMovePointer 30L
#define INDEX_DrvLineTo 31L
#define INDEX_DrvSendPage 32L
#define INDEX_DrvStartPage 33L
#define INDEX_DrvEndDoc 34L
#define INDEX_DrvStartDoc 35L
#define INDEX_DrvGetGlyphMode 37L
#define INDEX_DrvSynchronize 38L
#define INDEX_DrvSaveScreenBits 40L
#define INDEX_DrvGetModes 41L
#define INDEX_DrvFree 42L
#define INDEX_DrvDestroyFont 43L
#define INDEX_DrvQueryFontCaps 44L
#define INDEX_DrvLoadFontFile 45L
#define INDEX_DrvUnloadFontFile 46L
#define INDEX_DrvFontManagement 47L
#define INDEX_DrvQueryTrueTypeTable 48L
#define INDEX_DrvQueryTrueTypeOutline 49L
#define INDEX_DrvGetTrueTypeFile 50L
#define INDEX_DrvQueryFontFile 51L
#define INDEX_DrvMovePanning 52L
#define INDEX_DrvQueryAdvanceWidths 53L
#define INDEX_DrvSetPixelFormat 54L
#define INDEX_DrvDescribePixelFormat 55L
#define INDEX_DrvSwapBuffers 56L
#define INDEX_DrvStartBanding 57L
#define INDEX_DrvNextBand 58L
#define INDEX_DrvGetDirectDrawInfo 59L
#define INDEX_DrvEnableDirectDraw 60L
#define INDEX_DrvDisableDirectDraw 61L
#define INDEX_DrvQuerySpoolType 62L
#define INDEX_DrvIcmCreateColorTransform 64L
#define INDEX_DrvIcmDeleteColorTransform 65L
#define INDEX_DrvIcmCheckBitmapBits 66L
#define INDEX_DrvIcmSetDeviceGammaRamp 67L
#define INDEX_DrvGradientFill 68L
#define INDEX_DrvStretchBltROP 69L
#define INDEX_DrvPlgBlt 70L
#define INDEX_DrvAlphaBlend 71L
#define INDEX_DrvSynthesizeFont 72L
#define INDEX_DrvGetSynthesizedFontFiles 73L
#define INDEX_DrvTransparentBlt 74L
#define INDEX_DrvQueryPerBandInfo 75L
#define INDEX_DrvQueryDeviceSupport 76L
#define INDEX_LAST 89L

// Device technology.
#define DT_PLOTTER 0
#define DT_RASDISPLAY 1
#define DT_RASPRINTER 2
#define DT_RASCAMERA 3
#define DT_CHARSTREAM 4

// Halftone pattern sizes (GDIINFO ulHTPatternSize).
#define HT_PATSIZE_2x2 0
#define HT_PATSIZE_2x2_M 1
#define HT_PATSIZE_4x4 2
#define HT_PATSIZE_4x4_M 3
#define HT_PATSIZE_6x6 4
#define HT_PATSIZE_6x6_M 5
#define HT_PATSIZE_8x8 6
#define HT_PATSIZE_8x8_M 7
#define HT_PATSIZE_10x10 8
#define HT_PATSIZE_10x10_M 9
#define HT_PATSIZE_12x12 10
#define HT_PATSIZE_12x12_M 11
#define HT_PATSIZE_14x14 12
#define HT_PATSIZE_14x14_M 13
#define HT_PATSIZE_16x16 14
#define HT_PATSIZE_16x16_M 15
#define HT_PATSIZE_SUPERCELL 16
#define HT_PATSIZE_SUPERCELL_M 17
#define HT_PATSIZE_USER 18
#define HT_PATSIZE_MAX_INDEX HT_PATSIZE_USER
#define HT_PATSIZE_DEFAULT HT_PATSIZE_SUPERCELL_M

// Halftone output formats (GDIINFO ulHTOutputFormat).
#define HT_FORMAT_1BPP 0
#define HT_FORMAT_4BPP 2
#define HT_FORMAT_4BPP_IRGB 3
#define HT_FORMAT_8BPP 4
#define HT_FORMAT_16BPP 5
#define HT_FORMAT_24BPP 6
#define HT_FORMAT_32BPP 7

// Halftone flags (GDIINFO flHTFlags).
#define HT_FLAG_SQUARE_DEVICE_PEL 0x00000001
#define HT_FLAG_HAS_BLACK_DYE 0x00000002
#define HT_FLAG_ADDITIVE_PRIMS 0x00000004
#define HT_FLAG_USE_8BPP_BITMASK 0x00000008
#define HT_FLAG_INK_HIGH_ABSORPTION 0x00000010
#define HT_FLAG_INK_ABSORPTION_INDICES 0x00000060
#define HT_FLAG_DO_DEVCLR_XFORM 0x00000080
#define HT_FLAG_OUTPUT_CMY 0x00000100
#define HT_FLAG_PRINT_DRAFT_MODE 0x00000200
#define HT_FLAG_INVERT_8BPP_BITMASK_IDX 0x00000400
#define HT_FLAG_8BPP_CMY332_MASK 0xFF000000
#define HT_FLAG_NORMAL_INK_ABSORPTION 0x00000000
#define HT_FLAG_LOW_INK_ABSORPTION 0x00000020
#define HT_FLAG_LOWER_INK_ABSORPTION 0x00000040
#define HT_FLAG_LOWEST_INK_ABSORPTION 0x00000060
#define HT_FLAG_HIGH_INK_ABSORPTION 0x00000010
#define HT_FLAG_HIGHER_INK_ABSORPTION 0x00000030
#define HT_FLAG_HIGHEST_INK_ABSORPTION 0x00000070

// Graphics capabilities (DEVINFO flGraphicsCaps).
#define GCAPS_BEZIERS 0x00000001
#define GCAPS_GEOMETRICWIDE 0x00000002
#define GCAPS_ALTERNATEFILL 0x00000004
#define GCAPS_WINDINGFILL 0x00000008
#define GCAPS_HALFTONE 0x00000010
#define GCAPS_COLOR_DITHER 0x00000020
#define GCAPS_HORIZSTRIKE 0x00000040
#define GCAPS_VERTSTRIKE 0x00000080
#define GCAPS_OPAQUERECT 0x00000100
#define GCAPS_VECTORFONT 0x00000200
#define GCAPS_MONO_DITHER 0x00000400
#define GCAPS_ASYNCCHANGE 0x00000800
#define GCAPS_ASYNCMOVE 0x00001000
#define GCAPS_DONTJOURNAL 0x00002000
#define GCAPS_DIRECTDRAW 0x00004000
#define GCAPS_ARBRUSHOPAQUE 0x00008000
#define GCAPS_PANNING 0x00010000
#define GCAPS_HIGHRESTEXT 0x00040000
#define GCAPS_PALMANAGED 0x00080000
#define GCAPS_DITHERONREALIZE 0x00200000
#define GCAPS_NO64BITMEMACCESS 0x00400000
#define GCAPS_FORCEDITHER 0x00800000
#define GCAPS_GRAY16 0x01000000
#define GCAPS_ICM 0x02000000
#define GCAPS_CMYKCOLOR 0x04000000
#define GCAPS_LAYERED 0x08000000
#define GCAPS_ARBRUSHTEXT 0x10000000
#define GCAPS_SCREENPRECISION 0x20000000
#define GCAPS_FONT_RASTERIZER 0x40000000
#define GCAPS_NUAPI 0x80000000

// Chromaticity in units of 1/10000, luminance likewise.
struct CIECHROMA {
    LONG x;
    LONG y;
    LONG Y;
};
typedef LONG LDECI4;  // fixed point, 4 decimal places (22000 = 2.2)
struct COLORINFO {
    CIECHROMA Red;
    CIECHROMA Green;
    CIECHROMA Blue;
    CIECHROMA Cyan;
    CIECHROMA Magenta;
    CIECHROMA Yellow;
    CIECHROMA AlignmentWhite;
    LDECI4 RedGamma;
    LDECI4 GreenGamma;
    LDECI4 BlueGamma;
    LDECI4 MagentaInCyanDye;
    LDECI4 YellowInCyanDye;
    LDECI4 CyanInMagentaDye;
    LDECI4 YellowInMagentaDye;
    LDECI4 CyanInYellowDye;
    LDECI4 MagentaInYellowDye;
};
static_assert(sizeof(COLORINFO) == 120);

// The device's capabilities as DrvEnablePDEV reports them. The documented
// field order; 320 bytes here (the three pattern pointers are 8 bytes), which
// is what a driver copies at most.
struct GDIINFO {
    ULONG ulVersion;
    ULONG ulTechnology;
    ULONG ulHorzSize;  // millimetres
    ULONG ulVertSize;
    ULONG ulHorzRes;  // pixels
    ULONG ulVertRes;
    ULONG cBitsPixel;
    ULONG cPlanes;
    ULONG ulNumColors;
    ULONG flRaster;
    ULONG ulLogPixelsX;
    ULONG ulLogPixelsY;
    ULONG flTextCaps;
    ULONG ulDACRed;
    ULONG ulDACGreen;
    ULONG ulDACBlue;
    ULONG ulAspectX;
    ULONG ulAspectY;
    ULONG ulAspectXY;
    LONG xStyleStep;
    LONG yStyleStep;
    LONG denStyleStep;
    POINTL ptlPhysOffset;
    SIZEL szlPhysSize;
    ULONG ulNumPalReg;
    COLORINFO ciDevice;
    ULONG ulDevicePelsDPI;
    ULONG ulPrimaryOrder;
    ULONG ulHTPatternSize;
    ULONG ulHTOutputFormat;
    ULONG flHTFlags;
    ULONG ulVRefresh;
    ULONG ulBltAlignment;
    ULONG ulPanningHorzRes;
    ULONG ulPanningVertRes;
    ULONG xPanningAlignment;
    ULONG yPanningAlignment;
    ULONG cxHTPat;  // HT_PATSIZE_USER: the threshold pattern's size
    ULONG cyHTPat;
    LPBYTE pHTPatA;
    LPBYTE pHTPatB;
    LPBYTE pHTPatC;
    ULONG flShadeBlend;
    ULONG ulPhysicalPixelCharacteristics;
    ULONG ulPhysicalPixelGamma;
};
typedef GDIINFO* PGDIINFO;
static_assert(sizeof(GDIINFO) == 320);
static_assert(offsetof(GDIINFO, ciDevice) == 108);
static_assert(offsetof(GDIINFO, ulDevicePelsDPI) == 228);
static_assert(offsetof(GDIINFO, cxHTPat) == 272);
static_assert(offsetof(GDIINFO, pHTPatA) == 280);
static_assert(offsetof(GDIINFO, flShadeBlend) == 304);

struct DEVINFO {
    FLONG flGraphicsCaps;
    LOGFONTW lfDefaultFont;
    LOGFONTW lfAnsiVarFont;
    LOGFONTW lfAnsiFixFont;
    ULONG cFonts;
    ULONG iDitherFormat;  // BMF_*
    USHORT cxDither;      // size of the dither (halftone brush) cell
    USHORT cyDither;
    HPALETTE hpalDefault;
    FLONG flGraphicsCaps2;
};
typedef DEVINFO* PDEVINFO;
static_assert(sizeof(DEVINFO) == 312);
static_assert(offsetof(DEVINFO, cxDither) == 288);
static_assert(offsetof(DEVINFO, hpalDefault) == 296);

struct PERBANDINFO {
    BOOL bRepeatThisBand;
    SIZEL szlBand;
    ULONG ulHorzRes;
    ULONG ulVertRes;
};
typedef PERBANDINFO* PPERBANDINFO;
static_assert(sizeof(PERBANDINFO) == 20);

// DrvEndDoc fl
#define ED_ABORTDOC 0x00000001

// ---------------------------------------------------------------------------
// Driver entry points, as GDI calls them. The three exported by name are
// declared here with C linkage, so that a driver's definitions export
// unmangled names; the rest are reached through the function table.

extern "C" {
BOOL DrvEnableDriver(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA* pded);
BOOL DrvQueryDriverInfo(DWORD dwMode, PVOID pBuffer, DWORD cbBuf, PDWORD pcbNeeded);
void DrvDisableDriver();
}

typedef BOOL (*PFN_DrvEnableDriver)(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA* pded);
typedef BOOL (*PFN_DrvQueryDriverInfo)(DWORD dwMode, PVOID pBuffer, DWORD cbBuf, PDWORD pcbNeeded);
typedef void (*PFN_DrvDisableDriver)();
typedef DHPDEV (*PFN_DrvEnablePDEV)(DEVMODEW* pdm, LPWSTR pwszLogAddress, ULONG cPat, HSURF* phsurfPatterns,
                                    ULONG cjCaps, ULONG* pdevcaps, ULONG cjDevInfo, DEVINFO* pdi, HDEV hdev,
                                    LPWSTR pwszDeviceName, HANDLE hDriver);
typedef void (*PFN_DrvCompletePDEV)(DHPDEV dhpdev, HDEV hdev);
typedef BOOL (*PFN_DrvResetPDEV)(DHPDEV dhpdevOld, DHPDEV dhpdevNew);
typedef void (*PFN_DrvDisablePDEV)(DHPDEV dhpdev);
typedef HSURF (*PFN_DrvEnableSurface)(DHPDEV dhpdev);
typedef void (*PFN_DrvDisableSurface)(DHPDEV dhpdev);
typedef BOOL (*PFN_DrvLineTo)(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, LONG x1, LONG y1, LONG x2, LONG y2,
                              RECTL* prclBounds, MIX mix);
typedef BOOL (*PFN_DrvStrokePath)(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pbo,
                                  POINTL* pptlBrushOrg, LINEATTRS* plineattrs, MIX mix);
typedef BOOL (*PFN_DrvStrokeAndFillPath)(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo,
                                         BRUSHOBJ* pboStroke, LINEATTRS* plineattrs, BRUSHOBJ* pboFill,
                                         POINTL* pptlBrushOrg, MIX mixFill, FLONG flOptions);
typedef BOOL (*PFN_DrvFillPath)(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg,
                                MIX mix, FLONG flOptions);
typedef BOOL (*PFN_DrvRealizeBrush)(BRUSHOBJ* pbo, SURFOBJ* psoTarget, SURFOBJ* psoPattern, SURFOBJ* psoMask,
                                    XLATEOBJ* pxlo, ULONG iHatch);
typedef ULONG (*PFN_DrvDitherColor)(DHPDEV dhpdev, ULONG iMode, ULONG rgb, ULONG* pul);
typedef BOOL (*PFN_DrvBitBlt)(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                              RECTL* prclTrg, POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo,
                              POINTL* pptlBrush, ROP4 rop4);
typedef BOOL (*PFN_DrvStretchBlt)(SURFOBJ* psoDest, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco,
                                  XLATEOBJ* pxlo, COLORADJUSTMENT* pca, POINTL* pptlHTOrg, RECTL* prclDest,
                                  RECTL* prclSrc, POINTL* pptlMask, ULONG iMode);
typedef BOOL (*PFN_DrvCopyBits)(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo,
                                RECTL* prclDest, POINTL* pptlSrc);
typedef BOOL (*PFN_DrvPlgBlt)(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMsk, CLIPOBJ* pco, XLATEOBJ* pxlo,
                              COLORADJUSTMENT* pca, POINTL* pptlBrushOrg, POINTFIX* pptfx, RECTL* prcl,
                              POINTL* pptl, ULONG iMode);
typedef BOOL (*PFN_DrvAlphaBlend)(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo,
                                  RECTL* prclDest, RECTL* prclSrc, BLENDOBJ* pBlendObj);
typedef BOOL (*PFN_DrvGradientFill)(SURFOBJ* psoDest, CLIPOBJ* pco, XLATEOBJ* pxlo, TRIVERTEX* pVertex,
                                    ULONG nVertex, PVOID pMesh, ULONG nMesh, RECTL* prclExtents,
                                    POINTL* pptlDitherOrg, ULONG ulMode);
typedef BOOL (*PFN_DrvTransparentBlt)(SURFOBJ* psoDst, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo,
                                      RECTL* prclDst, RECTL* prclSrc, ULONG iTransColor, ULONG ulReserved);
typedef BOOL (*PFN_DrvPaint)(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix);
typedef ULONG (*PFN_DrvGetGlyphMode)(DHPDEV dhpdev, FONTOBJ* pfo);
typedef BOOL (*PFN_DrvTextOut)(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra,
                               RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg,
                               MIX mix);
typedef BOOL (*PFN_DrvSendPage)(SURFOBJ* pso);
typedef BOOL (*PFN_DrvStartPage)(SURFOBJ* pso);
typedef BOOL (*PFN_DrvStartDoc)(SURFOBJ* pso, LPWSTR pwszDocName, DWORD dwJobId);
typedef BOOL (*PFN_DrvEndDoc)(SURFOBJ* pso, FLONG fl);
typedef BOOL (*PFN_DrvStartBanding)(SURFOBJ* pso, POINTL* pptl);
typedef BOOL (*PFN_DrvNextBand)(SURFOBJ* pso, POINTL* pptl);
typedef ULONG (*PFN_DrvQueryPerBandInfo)(SURFOBJ* pso, PERBANDINFO* pbi);
typedef ULONG (*PFN_DrvEscape)(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);

// ---------------------------------------------------------------------------
// Engine services: surfaces, palettes, abort.

// A bitmap of sizl pixels in iFormat. lWidth is the scan-line step in bytes
// (0: the engine computes it, rounded up to 4 bytes). pvBits is the caller's
// memory (kept, never freed by the engine) or null for engine-allocated bits,
// zero-filled unless BMF_NOZEROINIT. fl: BMF_TOPDOWN, BMF_NOZEROINIT.
HBITMAP EngCreateBitmap(SIZEL sizl, LONG lWidth, ULONG iFormat, FLONG fl, PVOID pvBits);
// A device surface: GDI draws on it only through the hooked driver calls.
HSURF EngCreateDeviceSurface(DHSURF dhsurf, SIZEL sizl, ULONG iFormatCompat);
// Ties a surface to a device (its dhpdev then reaches SURFOBJ.dhpdev) and
// records the drawing calls the driver hooks on it.
BOOL EngAssociateSurface(HSURF hsurf, HDEV hdev, FLONG flHooks);
// Marks a device surface as one GDI draws in bands.
BOOL EngMarkBandingSurface(HSURF hsurf);
SURFOBJ* EngLockSurface(HSURF hsurf);
void EngUnlockSurface(SURFOBJ* pso);
BOOL EngDeleteSurface(HSURF hsurf);

// PAL_INDEXED: cColors entries at pulColors. PAL_BITFIELDS: the three masks.
// PAL_RGB, PAL_BGR: no entries.
HPALETTE EngCreatePalette(ULONG iMode, ULONG cColors, ULONG* pulColors, FLONG flRed, FLONG flGreen, FLONG flBlue);
BOOL EngDeletePalette(HPALETTE hpal);

// TRUE once the application has aborted the job drawn on this surface.
BOOL EngCheckAbort(SURFOBJ* pso);

// ---------------------------------------------------------------------------
// Engine services: drawing.

BOOL EngBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
               POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4);
BOOL EngCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest,
                 POINTL* pptlSrc);
BOOL EngStretchBlt(SURFOBJ* psoDest, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                   COLORADJUSTMENT* pca, POINTL* pptlHTOrg, RECTL* prclDest, RECTL* prclSrc, POINTL* pptlMask,
                   ULONG iMode);
BOOL EngPlgBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMsk, CLIPOBJ* pco, XLATEOBJ* pxlo,
               COLORADJUSTMENT* pca, POINTL* pptlBrushOrg, POINTFIX* pptfx, RECTL* prcl, POINTL* pptl, ULONG iMode);
BOOL EngAlphaBlend(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest,
                   RECTL* prclSrc, BLENDOBJ* pBlendObj);
BOOL EngGradientFill(SURFOBJ* psoDest, CLIPOBJ* pco, XLATEOBJ* pxlo, TRIVERTEX* pVertex, ULONG nVertex,
                     PVOID pMesh, ULONG nMesh, RECTL* prclExtents, POINTL* pptlDitherOrg, ULONG ulMode);
BOOL EngTransparentBlt(SURFOBJ* psoDst, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDst,
                       RECTL* prclSrc, ULONG iTransColor, ULONG ulReserved);
BOOL EngPaint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix);
BOOL EngFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix,
                 FLONG flOptions);
BOOL EngStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pbo, POINTL* pptlBrushOrg,
                   LINEATTRS* plineattrs, MIX mix);
BOOL EngStrokeAndFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pboStroke,
                          LINEATTRS* plineattrs, BRUSHOBJ* pboFill, POINTL* pptlBrushOrg, MIX mixFill,
                          FLONG flOptions);
BOOL EngLineTo(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, LONG x1, LONG y1, LONG x2, LONG y2, RECTL* prclBounds,
               MIX mix);
BOOL EngTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra, RECTL* prclOpaque,
                BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix);

// ---------------------------------------------------------------------------
// Engine services: objects.

// A clip object the driver owns and fills in itself (rclBounds,
// iDComplexity DC_TRIVIAL or DC_RECT); its iUniq is 0.
CLIPOBJ* EngCreateClip();
void EngDeleteClip(CLIPOBJ* pco);
// Starts an enumeration of the region's rectangles (CT_RECTANGLES, CD_*).
// Returns the count when it is at most cLimit (or cLimit is 0), else
// 0xFFFFFFFF.
ULONG CLIPOBJ_cEnumStart(CLIPOBJ* pco, BOOL bAll, ULONG iType, ULONG iDirection, ULONG cLimit);
// Fills the ENUMRECTS of cj bytes at pul with the next rectangles; TRUE
// while more remain.
BOOL CLIPOBJ_bEnum(CLIPOBJ* pco, ULONG cj, ULONG* pul);

// The brush's RGB colour (red in the low byte), or 0xFFFFFFFF for a pattern
// brush; a halftoned solid colour reports its colour.
ULONG BRUSHOBJ_ulGetBrushColor(BRUSHOBJ* pbo);
// The driver's realization, calling DrvRealizeBrush the first time; null
// when the driver declined.
PVOID BRUSHOBJ_pvGetRbrush(BRUSHOBJ* pbo);
// Memory for the driver's realization, owned by the brush object.
PVOID BRUSHOBJ_pvAllocRbrush(BRUSHOBJ* pbo, ULONG cj);

// Source and destination palettes (XO_SRCPALETTE, XO_DESTPALETTE) as RGB
// ULONGs (red in the low byte); returns the entries copied, or the palette's
// entry count when pPal is null.
ULONG XLATEOBJ_cGetPalette(XLATEOBJ* pxlo, ULONG iPal, ULONG cPal, ULONG* pPal);
// The destination index for a source index.
ULONG XLATEOBJ_iXlate(XLATEOBJ* pxlo, ULONG iColor);

void PATHOBJ_vGetBounds(PATHOBJ* ppo, RECTFX* prectfx);
void PATHOBJ_vEnumStart(PATHOBJ* ppo);
BOOL PATHOBJ_bEnum(PATHOBJ* ppo, PATHDATA* ppd);

void STROBJ_vEnumStart(STROBJ* pstro);
BOOL STROBJ_bEnum(STROBJ* pstro, ULONG* pc, PGLYPHPOS* ppgpos);

// ---------------------------------------------------------------------------
// Paths and text: further engine services and records used by the path
// filling, stroking and glyph text parts of the engine go here.

// A world-to-device transform: device x = eM11 x + eM21 y + eDx, device
// y = eM12 x + eM22 y + eDy.
struct XFORML {
    FLOATL eM11;
    FLOATL eM12;
    FLOATL eM21;
    FLOATL eM22;
    FLOATL eDx;
    FLOATL eDy;
};
typedef XFORML* PXFORML;

// XFORMOBJ_iGetXform results: how complex the transform is.
#define GX_IDENTITY 0L
#define GX_OFFSET 1L
#define GX_SCALE 2L
#define GX_GENERAL 3L
#define DDI_ERROR 0xFFFFFFFF

// Copies the transform into *pxform (when not null) and returns its GX_*
// class; DDI_ERROR for an unknown object. A null pxo is the identity.
ULONG XFORMOBJ_iGetXform(XFORMOBJ* pxo, XFORML* pxform);

// Glyphs of a font by handle: iMode FO_GLYPHBITS; one glyph (cGlyph 1) at a
// time. Stores the glyph's GLYPHDATA pointer in *ppvGlyph and returns 1, or
// 0 when the font has no such glyph.
struct GLYPHDATA {
    GLYPHDEF gdf;
    HGLYPH hg;
    FIX fxD;     // advance width
    FIX fxA;     // leading bearing
    FIX fxAB;    // advance of the black box
    FIX fxInkTop;
    FIX fxInkBottom;
    RECTL rclInk;  // the ink box relative to the character origin
};
ULONG FONTOBJ_cGetGlyphs(FONTOBJ* pfo, ULONG iMode, ULONG cGlyph, HGLYPH* phg, PVOID* ppvGlyph);

// EngTextOut prclExtra: when not null, an array of rectangles (underlines,
// strike-outs) drawn with the foreground brush, ended by a rectangle whose
// four coordinates are 0. EngLineTo prclBounds: the bounds of the unclipped
// line, a hint the engine does not need.

// (end of paths and text section)
