// The application side of GDI: a host that opens a printer device context
// on a render library, records each page's drawing as driver calls and plays
// the recording back once per band, the way GDI journals and bands a page.
//
// Pieces, from the bottom up:
// - HostBitmap, Brush, Pen, Path, Font: what an application draws with, in
//   device pixels of the page.
// - DisplayList / PageCanvas: the recording of one page. PageCanvas keeps the
//   drawing state (pen, brush, text colours, mix, fill mode, clip, font) and
//   turns each drawing call into one DrawOp aimed at one driver hook
//   (DrvBitBlt, DrvFillPath, DrvTextOut, ...), in page coordinates.
// - HostDC: loads the driver (LoadLibraryW + "DrvEnableDriver", or a
//   function table compiled into a test), enables its device context
//   (DrvEnablePDEV, DrvCompletePDEV, DrvEnableSurface) on a spooler printer,
//   runs documents (StartDocPrinterW + DrvStartDoc, DrvStartPage, the band
//   loop or DrvSendPage, DrvEndDoc + EndDocPrinter), ResetDC, ExtEscape and
//   the tear-down. At EndPage a banded device surface gets DrvStartBanding,
//   then for every band the whole display list shifted into band
//   coordinates (targets and points move by the band origin, the clip is the
//   band intersected with the operation's clip, brush, halftone and dither
//   origins stay in page coordinates), then DrvNextBand, until the driver
//   answers the origin (-1, -1). A surface that is not banded gets one
//   replay and DrvSendPage. Every driver call is counted per function index.
// The documents that fill pages (drawing scripts, PDF pages, pictures, the
// test page) are the printing application's side: app/documents.h.
//
// Errors are returned as false plus a one-line message (HostDC::Error(), or
// the std::string* the function takes) that says which step failed and, for
// driver calls, the thread's last error.
//
// One HostDC is used by one thread at a time. Driver libraries are shared
// per process like GDI's: DrvEnableDriver runs when the first device context
// loads a library and DrvDisableDriver when the last one closes.
#pragma once

#include "win32/winddi.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zplat::gdihost {

// --- bitmaps -------------------------------------------------------------------

// A top-down bitmap in one of the formats GDI hands to drivers as sources.
// 1-bit: most significant bit leftmost; 8-bit: one index per pixel; 24-bit:
// blue, green, red; 32-bit: blue, green, red, alpha (premultiplied when
// `alpha` is set, else the fourth byte is ignored).
struct HostBitmap {
    LONG width = 0;
    LONG height = 0;
    ULONG format = BMF_24BPP;       // BMF_1BPP, BMF_8BPP, BMF_24BPP or BMF_32BPP
    LONG stride = 0;                // bytes per line, a multiple of 4
    std::vector<BYTE> bits;         // height * stride
    std::vector<COLORREF> palette;  // 1- and 8-bit; empty: black/white, grey levels
    bool alpha = false;             // 32-bit: byte 3 is per-pixel alpha

    BYTE* Line(LONG y) { return bits.data() + static_cast<size_t>(y) * static_cast<size_t>(stride); }
    const BYTE* Line(LONG y) const { return bits.data() + static_cast<size_t>(y) * static_cast<size_t>(stride); }
    // The colour of a pixel (palette applied; alpha ignored).
    COLORREF Pixel(LONG x, LONG y) const;
};
using BitmapPtr = std::shared_ptr<HostBitmap>;

// A white bitmap (1-bit: all 1; 32-bit: opaque white). Null when the sides
// are not 1..65535 or the size passes 1 GiB.
BitmapPtr CreateBitmap(LONG width, LONG height, ULONG format);
// The same picture in another format: 1-bit by a threshold of grey level
// 128, 8-bit grey levels, 24-bit, 32-bit opaque.
BitmapPtr ConvertBitmap(const HostBitmap& src, ULONG format);
// Nearest-neighbour resampling to width x height (what GDI does for a
// stretch with a raster operation the driver does not stretch itself).
BitmapPtr StretchBitmap(const HostBitmap& src, LONG width, LONG height);
// Writes a picture as PNG: bpp 1 (1 = white, most significant bit leftmost),
// 8 (grey) or 24 (blue, green, red).
bool WritePng(const std::string& realPath, LONG width, LONG height, int bpp, const BYTE* bits, size_t stride,
              std::string* error);

// --- brushes, pens, paths, fonts -------------------------------------------------

enum class BrushKind { Null, Solid, Hatch, Pattern };

// A brush as an application selects it. Hatch: `hatch` is HS_HORIZONTAL ..
// HS_DIAGCROSS, lines in `color` over `background`. Pattern: 8 x 8 pixels,
// rows top first, bit 7 leftmost; a 1 bit is drawn in `color`, a 0 bit in
// `background`.
struct Brush {
    BrushKind kind = BrushKind::Solid;
    COLORREF color = RGB(0, 0, 0);
    COLORREF background = RGB(255, 255, 255);
    ULONG hatch = HS_HORIZONTAL;
    std::array<BYTE, 8> pattern{};

    static Brush Null();
    static Brush Solid(COLORREF color);
    static Brush Hatch(ULONG hatch, COLORREF color, COLORREF background = RGB(255, 255, 255));
    static Brush Pattern(const std::array<BYTE, 8>& rows, COLORREF color = RGB(0, 0, 0),
                         COLORREF background = RGB(255, 255, 255));
    bool operator==(const Brush& o) const;
    bool operator<(const Brush& o) const;  // for caches
};

// A pen. Width 0 is a cosmetic pen (one pixel); a wider pen is geometric
// with the given caps and joins. `dash` holds dash and gap lengths in pixels,
// starting with a dash; empty: solid.
struct Pen {
    bool null = false;
    COLORREF color = RGB(0, 0, 0);
    FLOAT width = 0;
    std::vector<FLOAT> dash;
    ULONG endCap = ENDCAP_ROUND;
    ULONG join = JOIN_ROUND;
    FLOAT miterLimit = 10;

    static Pen Null();
    static Pen Solid(COLORREF color, FLOAT width = 0);
};

// Point types of a path, as PolyDraw spells them.
enum : BYTE {
    kPathClose = 0x01,   // flag: the figure ends here and is closed
    kPathLineTo = 0x02,
    kPathBezierTo = 0x04,  // three points in a row: two controls and the end
    kPathMoveTo = 0x06,
};

// A path in 28.4 fixed point device coordinates (16 units per pixel).
class Path {
public:
    void MoveTo(double x, double y);
    void LineTo(double x, double y);
    void BezierTo(double x1, double y1, double x2, double y2, double x3, double y3);
    void Close();
    void AddRect(const RECTL& r);
    // An ellipse inside the rectangle, four Bezier arcs, clockwise.
    void AddEllipse(const RECTL& r);
    void AddPolygon(const std::vector<POINTL>& pts);   // closed
    void AddPolyline(const std::vector<POINTL>& pts);  // open

    const std::vector<POINTFIX>& Points() const { return pts_; }
    const std::vector<BYTE>& Types() const { return types_; }
    bool Empty() const { return pts_.empty(); }
    bool HasBeziers() const;
    // Control-point bounds in pixels, right and bottom exclusive; empty
    // rectangle for an empty path.
    RECTL Bounds() const;
    // The same path moved by (-dx, -dy) pixels.
    Path Shifted(LONG dx, LONG dy) const;

private:
    std::vector<POINTFIX> pts_;
    std::vector<BYTE> types_;
};

// A font by family name (fontconfig picks the file; DejaVu Sans when nothing
// matches) and size in points.
struct Font {
    std::string family = "DejaVu Sans";
    double points = 12;
    bool bold = false;
    bool italic = false;
};

// --- the display list --------------------------------------------------------------

// The driver hooks a recording is made of.
enum class Hook {
    BitBlt,
    CopyBits,
    StretchBlt,
    PlgBlt,
    AlphaBlend,
    GradientFill,
    TransparentBlt,
    Paint,
    LineTo,
    StrokePath,
    FillPath,
    StrokeAndFillPath,
    TextOut,
};
constexpr int kHookCount = 13;
ULONG HookIndex(Hook h);      // INDEX_DrvBitBlt, ...
FLONG HookFlag(Hook h);       // HOOK_BITBLT, ...
const char* HookName(Hook h);  // "DrvBitBlt", ...

// One glyph as DrvTextOut receives it: a 1-bit bitmap (rows padded to whole
// bytes, most significant bit leftmost, 1 = ink) whose top-left corner is
// `origin` from the character origin `pos` on the page.
struct GlyphImage {
    HGLYPH hg = 0;
    POINTL pos{};
    POINTL origin{};
    SIZEL size{};
    std::vector<BYTE> rows;
};
struct GlyphRun {
    std::vector<GlyphImage> glyphs;
    std::u16string text;
    RECTL background{};  // union of the glyph boxes (page coordinates)
    RECTL cell{};        // the text's cells: advance width by ascent + descent
    ULONG fontUniq = 0;  // identifies the face and size
    ULONG cxMax = 0;     // widest glyph
    LONG emHeight = 0;   // pixels per em
    LONG dpi = 600;
};

// One recorded drawing call, in page coordinates. Which fields mean
// something depends on the hook; the comments name the hooks.
struct DrawOp {
    Hook hook = Hook::BitBlt;
    int line = 0;  // drawing-script line that made it (0: none), for messages

    bool clipped = false;      // with a clip region (else: the page)
    std::vector<RECTL> clip;   // the region; for Paint the painted area
    RECTL bounds{};            // what the call can touch (band rejection)

    Brush brush;                  // BitBlt, Paint, paths (fill, or stroke of StrokePath), TextOut (text)
    Brush brush2;                 // StrokeAndFillPath: the fill; TextOut: the opaque background
    POINTL brushOrg{};            // brush, halftone and dither origin (page coordinates)
    MIX mix = R2_COPYPEN | (R2_COPYPEN << 8);
    ROP4 rop4 = 0xCCCC;
    FLONG fillMode = FP_ALTERNATEMODE;

    Pen pen;     // StrokePath, StrokeAndFillPath, LineTo (colour)
    Path path;   // FillPath, StrokePath, StrokeAndFillPath

    RECTL dst{};     // target rectangle (blits, GradientFill extents, TextOut opaque rectangle)
    RECTL src{};     // source rectangle (StretchBlt, PlgBlt, AlphaBlend, TransparentBlt, CopyBits)
    POINTL srcPt{};  // source point (BitBlt, CopyBits)
    POINTL maskPt{};  // BitBlt: mask point
    POINTFIX plg[3]{};  // PlgBlt: upper left, upper right, lower left of the target
    BitmapPtr source;   // blits
    BitmapPtr mask;     // BitBlt: optional 1-bit mask
    ULONG mode = HALFTONE;  // StretchBlt/PlgBlt stretch mode; GradientFill GRADIENT_FILL_*
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, 0};
    ULONG transColor = 0;  // TransparentBlt: the colour index in the source's format
    std::vector<TRIVERTEX> vertices;  // GradientFill
    std::vector<ULONG> mesh;          // GradientFill: 2 (rectangles) or 3 (triangles) indexes each
    LONG x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // LineTo
    std::shared_ptr<const GlyphRun> text;   // TextOut
    bool opaque = false;                    // TextOut: fill `dst` with brush2 first
};

struct DisplayList {
    std::vector<DrawOp> ops;
};

// What a page is drawn for: the device's resolution and printable size.
struct PageFacts {
    LONG width = 4768;   // printable pixels (GDIINFO ulHorzRes)
    LONG height = 6816;  // (ulVertRes)
    LONG dpiX = 600;     // GDIINFO ulLogPixelsX
    LONG dpiY = 600;
};

// Records drawing calls into a display list; the drawing state is that of a
// device context. Coordinates are device pixels of the printable page.
class PageCanvas {
public:
    PageCanvas(DisplayList* list, const PageFacts& facts);

    const PageFacts& Facts() const { return facts_; }
    DisplayList* List() { return list_; }

    // State.
    void SetPen(const Pen& pen) { pen_ = pen; }
    const Pen& GetPen() const { return pen_; }
    void SetBrush(const Brush& brush) { brush_ = brush; }
    const Brush& GetBrush() const { return brush_; }
    void SetTextColor(COLORREF c) { textColor_ = c; }
    void SetBkColor(COLORREF c) { bkColor_ = c; }
    void SetBkOpaque(bool opaque) { bkOpaque_ = opaque; }
    void SetMix(ULONG r2) { mix_ = r2; }  // R2_*: for pens and brushes
    ULONG GetMix() const { return mix_; }
    void SetFillMode(FLONG fp) { fillMode_ = fp; }  // FP_ALTERNATEMODE, FP_WINDINGMODE
    void SetBrushOrigin(POINTL org) { brushOrg_ = org; }
    // Clip region for the following calls (the union of the rectangles);
    // an empty list clips everything away.
    void SetClip(const std::vector<RECTL>& rects);
    void ClearClip();
    // Loads the font (false with a message when no font file can be loaded).
    bool SetFont(const Font& font, std::string* error);
    // Tags the following operations with a script line (0: none).
    void SetLine(int line) { line_ = line; }

    // Lines and shapes. A cosmetic solid pen draws lines with DrvLineTo;
    // every other outline goes to DrvStrokePath. Rectangles are filled with
    // DrvBitBlt (the brush as pattern, rop from the mix) like PatBlt; other
    // shapes with DrvFillPath, or DrvStrokeAndFillPath when both pen and
    // brush draw.
    void Line(LONG x1, LONG y1, LONG x2, LONG y2);
    void Polyline(const std::vector<POINTL>& pts);
    void Rectangle(const RECTL& r);
    void Ellipse(const RECTL& r);
    void Polygon(const std::vector<POINTL>& pts);
    void DrawPath(const Path& path, bool fill, bool stroke);
    // DrvBitBlt with the current brush and a raster operation (rop3 or rop4).
    void PatBlt(const RECTL& r, ROP4 rop);
    // DrvPaint of a region with the current brush and mix.
    void Paint(const std::vector<RECTL>& region);

    // Text at a baseline origin (x, y) in the text colour; UTF-8. With an
    // opaque background mode the text's box is filled with the background
    // colour first (DrvTextOut's opaque rectangle). False without a font.
    bool Text(LONG x, LONG y, const std::string& utf8, std::string* error);

    // Bitmaps. StretchBlt with another rop than SRCCOPY stretches in the
    // host and hands the result to DrvBitBlt, as GDI does for drivers that
    // do not stretch with raster operations.
    void BitBlt(const RECTL& dst, BitmapPtr src, POINTL srcPt, ROP4 rop, BitmapPtr mask = nullptr,
                POINTL maskPt = {0, 0});
    void StretchBlt(const RECTL& dst, BitmapPtr src, const RECTL& srcRect, ULONG mode = HALFTONE,
                    ROP4 rop = 0xCCCC);
    void CopyBits(POINTL dst, BitmapPtr src, const RECTL& srcRect);
    void PlgBlt(const POINTL pts[3], BitmapPtr src, const RECTL& srcRect, ULONG mode = HALFTONE);
    void AlphaBlend(const RECTL& dst, BitmapPtr src, const RECTL& srcRect, BLENDFUNCTION blend);
    void TransparentBlt(const RECTL& dst, BitmapPtr src, const RECTL& srcRect, COLORREF transparent);
    void GradientRect(const RECTL& r, COLORREF from, COLORREF to, bool vertical);
    void GradientTriangle(const POINTL pts[3], const COLORREF colors[3]);

private:
    DrawOp& NewOp(Hook hook);
    ROP4 BrushRop() const;

    DisplayList* list_;
    PageFacts facts_;
    Pen pen_;
    Brush brush_ = Brush::Null();
    COLORREF textColor_ = RGB(0, 0, 0);
    COLORREF bkColor_ = RGB(255, 255, 255);
    bool bkOpaque_ = false;
    ULONG mix_ = R2_COPYPEN;
    FLONG fillMode_ = FP_ALTERNATEMODE;
    POINTL brushOrg_{0, 0};
    bool clipped_ = false;
    std::vector<RECTL> clip_;
    std::shared_ptr<struct LoadedFont> font_;
    int line_ = 0;
};

// --- the device context ------------------------------------------------------------

struct OpenParams {
    // Windows path of the render library; empty: the driver of the printer
    // (GetPrinterDriverW). Ignored when enableDriver is given.
    std::u16string driverPath;
    // A driver compiled into the caller (tests): its DrvEnableDriver.
    PFN_DrvEnableDriver enableDriver = nullptr;
    // The spooler printer (OpenPrinterW); its handle goes to DrvEnablePDEV.
    // Empty: no printer (null handle, documents without a spooler job).
    std::u16string printerName;
    // Device mode bytes (any DEVMODEW with its private part, as the
    // driver's DocumentPropertiesW gives it); empty: the printer's device
    // mode from its driver's interface library (DocumentPropertiesW), else
    // the one the spooler keeps for the printer, else none (the driver's
    // own defaults).
    std::vector<BYTE> devmode;
};

// Driver calls made through one device context, by function index
// (INDEX_Drv*), and what the band loop did.
struct CallStats {
    std::map<ULONG, ULONG> calls;
    ULONG pages = 0;         // pages ended
    ULONG bands = 0;         // band replays
    ULONG opsDrawn = 0;      // operations handed to the driver (per band)
    ULONG opsSkipped = 0;    // operations outside a band
    ULONG opsFailed = 0;     // driver or engine calls that returned FALSE
    ULONG realizedBrushes = 0;  // DrvRealizeBrush calls made by the engine for our brushes
    ULONG Count(ULONG index) const;
};

class HostDC {
public:
    HostDC();
    ~HostDC();
    HostDC(const HostDC&) = delete;
    HostDC& operator=(const HostDC&) = delete;

    bool Open(const OpenParams& params);
    bool IsOpen() const;
    // Ends an open document (aborted), disables surface, device context and,
    // with the last user of the library, the driver. Safe to call twice.
    void Close();

    // StartDocPrinterW on the printer (when there is one), then DrvStartDoc
    // with the document name and the job identifier. outputFile, when not
    // empty, goes to DOC_INFO_1W.pOutputFile.
    bool StartDoc(const std::u16string& docName, const std::u16string& outputFile = u"");
    // DrvStartPage; drawing is then recorded into Canvas().
    bool StartPage();
    PageCanvas& Canvas();
    // Replays the page (bands or one pass + DrvSendPage). A drawing call that
    // fails is reported here after the page has been completed.
    bool EndPage();
    // DrvEndDoc, then EndDocPrinter.
    bool EndDoc();
    // The engine's abort flag, DrvEndDoc (ED_ABORTDOC), AbortPrinter.
    bool AbortDoc();
    // A new device context on the new device mode (DrvEnablePDEV), the job
    // moved into it (DrvResetPDEV), the old one disabled, then
    // DrvCompletePDEV and DrvEnableSurface. Not inside a page. When the new
    // context can't be made or DrvResetPDEV refuses, the old one stays.
    bool ResetDC(const std::vector<BYTE>& devmode);
    // DrvEscape on the device surface; 0 when the driver has none (error set).
    LONG ExtEscape(ULONG code, ULONG cjIn, const void* in, ULONG cjOut, void* out);

    const std::string& Error() const;
    const GDIINFO& GdiInfo() const;
    const DEVINFO& DevInfo() const;
    PageFacts Facts() const;
    FLONG Hooks() const;          // hook flags of the device surface
    bool Banding() const;         // EngMarkBandingSurface was called on it
    ULONG SurfaceFormat() const;  // BMF_*
    SIZEL SurfaceSize() const;
    DHPDEV Pdev() const;
    HDEV Device() const;
    SURFOBJ* Surface() const;
    HANDLE Printer() const;
    DWORD JobId() const;
    bool InDoc() const;
    bool InPage() const;
    // A driver function by index (null when the table has none).
    PFN Function(ULONG index) const;
    const CallStats& Stats() const;
    void ResetStats();

    // Called before every band replay with the band origin and the band's
    // size (tests).
    using BandObserver = std::function<void(POINTL origin, SIZEL band)>;
    void SetBandObserver(BandObserver fn);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// --- pages recorded ahead -----------------------------------------------------------

// Records the pages of a job on worker threads, ahead of the thread that
// prints them, and hands them out in page order: while the driver works on
// one page, the next ones are being rendered (a PDF page by poppler, for
// example). A page is drawn by one or more functions (its parts, such as
// bands of rows of a PDF page), each into a canvas of the given facts of
// its own, on any worker; the page's recording is the parts' operations in
// part order. Drawing functions must not share unguarded state (each worker
// opens its own PDF document). At most `ahead` pages are being recorded or
// wait to be taken, and while more than `budgetBytes` of bitmaps wait, only
// the next page to be taken is recorded.
class PageAhead {
public:
    using Draw = std::function<bool(PageCanvas& canvas, std::string* error)>;
    using Parts = std::vector<Draw>;
    struct Options {
        int workers = 0;  // 0: one per processor the process may use, at most 3
        int ahead = 0;    // 0: 1 (the next page to be taken, while the one taken before it is printed)
        size_t budgetBytes = size_t{256} << 20;
    };
    PageAhead(const PageFacts& facts, std::vector<Parts> pages, const Options& options);
    PageAhead(const PageFacts& facts, std::vector<Parts> pages);
    // Stops the workers (pages not taken are dropped) and joins them.
    ~PageAhead();
    PageAhead(const PageAhead&) = delete;
    PageAhead& operator=(const PageAhead&) = delete;

    size_t Pages() const;
    int Workers() const;
    // Waits for page `index` (0-based; pages are taken once each, in order)
    // and moves its recording into *list. False with the drawing function's
    // message when it failed.
    bool Take(size_t index, DisplayList* list, std::string* error);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Bytes of the bitmaps a recording holds.
size_t DisplayListBytes(const DisplayList& list);

}  // namespace zplat::gdihost
