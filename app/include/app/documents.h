// The printing application's side: the documents an application prints
// through the GDI host (zplat/gdihost.h). Drawing scripts
// (docs/drawing-script.md), PDF pages rendered with poppler, picture files
// read through the imaging library from the driver folder, and the built-in
// test page, each drawn on a page canvas or printed on an open document.
// zep7k1 print, the tests and the CUPS filter share them.
//
// The functions keep the host's namespace, which their callers name them
// by; they belong to the application, not to the platform.
#pragma once

#include "zplat/gdihost.h"

#include <string>
#include <vector>

namespace zplat::gdihost {

// A picture file (PNG, JPEG, PBM, BMP) by its real path: 1-bit for bi-level
// files, 8-bit grey, else 24-bit. *dpi gets the file's resolution (0 when it
// does not say).
BitmapPtr LoadImageFile(const std::string& realPath, int* dpi, std::string* error);

// --- inputs ------------------------------------------------------------------------

// The drawing script (docs/drawing-script.md): parsed whole before anything
// is drawn, so that a bad line is reported before a job starts.
struct ScriptArg {
    enum Kind { Number, Color, Word, String } kind = Number;
    double number = 0;  // pixels after unit conversion
    COLORREF color = 0;
    std::string text;   // Word (lower case) or String
};
struct ScriptCommand {
    int line = 0;
    std::string verb;
    std::vector<ScriptArg> args;
};
struct Script {
    std::vector<ScriptCommand> commands;
    std::string baseDir;  // folder relative file names are taken from
};
// dpi converts lengths given in mm, in and pt to pixels. Error: "line N:
// <what is wrong>".
bool ParseScript(const std::string& text, LONG dpi, Script* out, std::string* error);
bool LoadScriptFile(const std::string& realPath, LONG dpi, Script* out, std::string* error);
// Splits the script into its pages (a "page" command starts one; drawing
// before the first "page" is page 1).
size_t ScriptPageCount(const Script& script);
// Draws page `index` (0-based) of the script on a canvas.
bool DrawScriptPage(const Script& script, size_t index, PageCanvas& canvas, std::string* error);
// Prints every page of the script on an open document.
bool PrintScript(HostDC& dc, const Script& script, std::string* error);

struct PdfOptions {
    double dpi = 0;            // render resolution; 0: the device's
    bool fitToPrintable = true;  // scale the page into the printable area (kept centred)
    LONG stripRows = 256;      // rows per bitmap handed to the driver
    enum Delivery { BitBlt24, BitBlt32, StretchBlt24 } delivery = BitBlt24;
    double stretchFactor = 0.5;  // StretchBlt24: render at this fraction and let the driver stretch
    int firstPage = 1;         // 1-based, inclusive
    int lastPage = 0;          // 0: the last page
    // DrawPdfPage: only the rendered rows rowBegin .. rowEnd - 1 (0: to the
    // end), so that parts of a page can be drawn apart and their recordings
    // joined in order; bounds on multiples of PdfRenderRows keep the parts
    // together exactly what the whole page gives.
    LONG rowBegin = 0;
    LONG rowEnd = 0;
};
// Rows poppler renders in one call: the natural size of a part of a page.
LONG PdfRenderRows(const PdfOptions& options);
// Number of pages of a PDF, or -1 with a message.
int PdfPageCount(const std::string& realPath, std::string* error);
// Draws one PDF page (1-based) on a canvas as strips of 24- or 32-bit
// bitmaps; strips that are all white are left out.
bool DrawPdfPage(const std::string& realPath, int page, const PdfOptions& options, PageCanvas& canvas,
                 std::string* error);
// Prints the pages of a PDF on an open document.
bool PrintPdf(HostDC& dc, const std::string& realPath, const PdfOptions& options, std::string* error);

struct ImageOptions {
    bool fitToPrintable = true;  // scale into the printable area (else at the file's resolution, or 1:1)
};
// One picture file on a canvas (DrvStretchBlt when scaled, DrvBitBlt else).
bool DrawImagePage(const std::string& realPath, const ImageOptions& options, PageCanvas& canvas,
                   std::string* error);
bool PrintImage(HostDC& dc, const std::string& realPath, const ImageOptions& options, std::string* error);

// A plain text file as pages: a monospace font (DejaVu Sans Mono, 10 pt),
// margins inside the printable area, tab stops every 8 columns, a form feed
// starts a new page, a line longer than the page is wrapped. Bytes that are
// not UTF-8 are taken as Latin-1; other control characters are left out.
struct TextOptions {
    std::string family = "DejaVu Sans Mono";
    double points = 10;
    double marginMm = 10;  // on every side, inside the printable area
    int tabColumns = 8;
};
struct TextRun {
    LONG x = 0, y = 0;  // baseline origin, printable pixels
    std::string utf8;
};
struct TextDocument {
    Font font;
    std::vector<std::vector<TextRun>> pages;
    int linesPerPage = 0;
    int columns = 0;   // columns of the font's average width on one line
    LONG lineHeight = 0;
};
// Lays out text for pages of these facts. An empty text has no pages.
bool LayoutText(const std::string& text, const PageFacts& facts, const TextOptions& options, TextDocument* out,
                std::string* error);
bool LoadTextFile(const std::string& realPath, const PageFacts& facts, const TextOptions& options,
                  TextDocument* out, std::string* error);
bool DrawTextPage(const TextDocument& doc, size_t index, PageCanvas& canvas, std::string* error);

// What a file holds, by its first bytes: a PDF, a picture, a drawing script
// (its name ends in ".zds", or its first line that is neither blank nor a
// comment is a drawing command), else plain text. Unknown: binary data
// (a NUL byte near the start) that is none of these.
enum class DocumentKind { Pdf, Picture, Script, Text, Unknown };
DocumentKind SniffDocument(const std::string& realPath, std::string* error);

// A file on an open document, by what it holds (SniffDocument): a PDF, a
// picture (PNG, JPEG, PBM, BMP), a drawing script (lengths at the device's
// resolution) or plain text.
struct DocumentOptions {
    PdfOptions pdf;
    ImageOptions image;
    TextOptions text;
};
bool PrintDocument(HostDC& dc, const std::string& realPath, const DocumentOptions& options, std::string* error);

// The built-in test page: every drawing hook, shapes, grey, hatches and
// patterns, text, bitmaps of every source format, red and white objects,
// much of it crossing band edges. Its fixed marks (in printable pixels,
// scaled to the page) are listed by TestPageMarks for checks.
bool DrawTestPage(PageCanvas& canvas, std::string* error);
// One page with the test page on an open document.
bool PrintTestPage(HostDC& dc, std::string* error);
struct TestPageMark {
    const char* what;
    RECTL area;       // printable pixels
    bool black;       // true: every pixel is ink; false: every pixel is paper
};
std::vector<TestPageMark> TestPageMarks(const PageFacts& facts);

}  // namespace zplat::gdihost
