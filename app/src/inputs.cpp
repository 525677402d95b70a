// Documents as pages: PDF pages rendered by poppler and handed to the
// driver as 24- or 32-bit bitmaps, and picture files.
//
// A PDF page is rendered at the device resolution (scaled so that the page
// fits the printable area, centred) in strips of a bounded number of rows,
// so that no bitmap the driver receives holds more than one strip (the
// render buffer holds a few strips, about 1024 rows); strips that came out
// all white are left out, and each strip is cut to the columns that carry
// ink.
//
// Rendering is poppler's Splash device in 8-bit BGR with antialiased text
// and vectors on white paper, as poppler's own page renderer and pdftoppm
// do it. Each thread keeps its last document open with one output device
// for it, so that the fonts poppler has set up and the glyphs it has
// rasterised are kept from one render call and page to the next (poppler's
// page renderer sets them up anew for every call). The process keeps one
// set of poppler's global parameters, made on first use; poppler's other
// interfaces, which make and drop their own, are not used beside it.
//
// A document's work is bounded whatever it holds: each render call (a part
// of a page on one thread) may hold at most kDrawBudget bytes of what poppler
// allocates for the page's content (saved graphics states, transparency
// group bitmaps, the image being drawn, counted from their sizes before
// poppler makes them), and reads at most kDrawBudget bytes of any one
// image's samples. A page that needs more stops at once and fails with what
// it needed, instead of taking the machine's memory or minutes of decoding.
#include "internal.h"

#include "zplat/imgfile.h"

#include <Error.h>
#include <ErrorCodes.h>
#include <GfxState.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Page.h>
#include <SplashOutputDev.h>
#include <goo/GooString.h>
#include <splash/SplashBitmap.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace zplat::gdihost {

namespace {

// Rows poppler renders in one call (see DrawPage).
constexpr LONG kRenderRows = 1024;

// What a render call may hold of the page's content (see the top).
constexpr double kDrawBudget = 256.0 * 1024 * 1024;
// A saved graphics state: poppler's state and its Splash state, with the
// clip and the dash pattern (about 18 KiB measured, rounded up).
constexpr double kStateBytes = 32.0 * 1024;

void InitPoppler() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!globalParams) globalParams = std::make_unique<GlobalParams>();
        // A damaged file's complaints are not the host's to print.
        setErrorCallback([](ErrorCategory, Goffset, const char*) {});
        // Poppler makes its process-wide colour profiles (sRGB, XYZ) with the
        // first graphics state, without a lock: two render threads starting
        // their first pages at once would each make them and free the other's
        // (a double free). One state made here, before any render thread,
        // makes them once.
        const PDFRectangle box(0, 0, 1, 1);
        const GfxState first(72.0, 72.0, &box, 0, false);
    });
}

// Poppler's Splash device with the page's work counted against
// kDrawBudget: what would go over it is not drawn, and the render call is
// stopped at poppler's next check with the reason kept.
class BoundedSplash : public SplashOutputDev {
public:
    using SplashOutputDev::SplashOutputDev;

    // The reason the last render call was stopped, or "".
    const std::string& Exceeded() const { return exceeded_; }
    static bool Abort(void* self) { return !static_cast<BoundedSplash*>(self)->exceeded_.empty(); }

    void startPage(int pageNum, GfxState* state, XRef* xref) override {
        exceeded_.clear();
        held_ = 0;
        depth_ = 0;
        groups_.clear();
        skippedMask_ = false;
        SplashOutputDev::startPage(pageNum, state, xref);
    }
    void saveState(GfxState* state) override {
        ++depth_;
        held_ += kStateBytes;
        if (held_ > kDrawBudget && exceeded_.empty())
            exceeded_ = "graphics states are nested " + std::to_string(depth_) + " deep";
        SplashOutputDev::saveState(state);
    }
    void restoreState(GfxState* state) override {
        if (depth_ > 0) {
            --depth_;
            held_ -= kStateBytes;
        }
        SplashOutputDev::restoreState(state);
    }
    void beginTransparencyGroup(GfxState* state, const double* bbox, GfxColorSpace* cs, bool isolated, bool knockout,
                                bool forSoftMask) override {
        // A group's bitmap covers its box on the part of the page rendered:
        // colour and alpha.
        const double bytes = std::min(BoxPixels(state, bbox[0], bbox[1], bbox[2], bbox[3]), RenderPixels()) * 5;
        groups_.push_back(bytes);
        held_ += bytes;
        if (held_ > kDrawBudget && exceeded_.empty())
            exceeded_ = "transparency groups are nested " + std::to_string(groups_.size()) + " deep";
        SplashOutputDev::beginTransparencyGroup(state, bbox, cs, isolated, knockout, forSoftMask);
    }
    void paintTransparencyGroup(GfxState* state, const double* bbox) override {
        DropGroup();
        SplashOutputDev::paintTransparencyGroup(state, bbox);
    }
    void setSoftMask(GfxState* state, const double* bbox, bool alpha, Function* transfer, GfxColor* backdrop) override {
        DropGroup();
        SplashOutputDev::setSoftMask(state, bbox, alpha, transfer, backdrop);
    }
    void drawImageMask(GfxState* state, Object* ref, Stream* str, int width, int height, bool invert, bool interpolate,
                       bool inlineImg) override {
        if (!ImageFits(state, width, height, 1, 1, 0, 0, 1)) return;
        SplashOutputDev::drawImageMask(state, ref, str, width, height, invert, interpolate, inlineImg);
    }
    void setSoftMaskFromImageMask(GfxState* state, Object* ref, Stream* str, int width, int height, bool invert,
                                  bool inlineImg, double* baseMatrix) override {
        // Its mask covers the whole bitmap rendered.
        if (!ImageFits(state, width, height, 1, 1, 0, 0, 1) || !Fits(RenderPixels(), "an image mask")) {
            skippedMask_ = true;
            return;
        }
        SplashOutputDev::setSoftMaskFromImageMask(state, ref, str, width, height, invert, inlineImg, baseMatrix);
    }
    void unsetSoftMaskFromImageMask(GfxState* state, double* baseMatrix) override {
        if (skippedMask_) {
            skippedMask_ = false;
            return;
        }
        SplashOutputDev::unsetSoftMaskFromImageMask(state, baseMatrix);
    }
    void drawImage(GfxState* state, Object* ref, Stream* str, int width, int height, GfxImageColorMap* colorMap,
                   bool interpolate, const int* maskColors, bool inlineImg) override {
        if (!ImageFits(state, width, height, Comps(colorMap), Bits(colorMap), 0, 0, 5)) return;
        SplashOutputDev::drawImage(state, ref, str, width, height, colorMap, interpolate, maskColors, inlineImg);
    }
    void drawMaskedImage(GfxState* state, Object* ref, Stream* str, int width, int height, GfxImageColorMap* colorMap,
                         bool interpolate, Stream* maskStr, int maskWidth, int maskHeight, bool maskInvert,
                         bool maskInterpolate) override {
        if (!ImageFits(state, width, height, Comps(colorMap), Bits(colorMap), maskWidth, maskHeight, 6)) return;
        SplashOutputDev::drawMaskedImage(state, ref, str, width, height, colorMap, interpolate, maskStr, maskWidth,
                                         maskHeight, maskInvert, maskInterpolate);
    }
    void drawSoftMaskedImage(GfxState* state, Object* ref, Stream* str, int width, int height,
                             GfxImageColorMap* colorMap, bool interpolate, Stream* maskStr, int maskWidth,
                             int maskHeight, GfxImageColorMap* maskColorMap, bool maskInterpolate) override {
        if (!ImageFits(state, width, height, Comps(colorMap), Bits(colorMap), maskWidth, maskHeight, 6)) return;
        SplashOutputDev::drawSoftMaskedImage(state, ref, str, width, height, colorMap, interpolate, maskStr, maskWidth,
                                             maskHeight, maskColorMap, maskInterpolate);
    }

private:
    static int Comps(GfxImageColorMap* m) { return m ? std::max(1, m->getNumPixelComps()) : 1; }
    static int Bits(GfxImageColorMap* m) { return m ? std::max(1, m->getBits()) : 8; }
    // The device pixels of the box x0 y0 .. x1 y1 in user space: the bounds
    // of its corners, not clipped (as poppler scales an image).
    static double BoxPixels(GfxState* state, double x0, double y0, double x1, double y1) {
        double lx = HUGE_VAL, ly = HUGE_VAL, hx = -HUGE_VAL, hy = -HUGE_VAL;
        const double xs[2] = {x0, x1}, ys[2] = {y0, y1};
        for (double x : xs)
            for (double y : ys) {
                double tx = 0, ty = 0;
                state->transform(x, y, &tx, &ty);
                lx = std::min(lx, tx);
                hx = std::max(hx, tx);
                ly = std::min(ly, ty);
                hy = std::max(hy, ty);
            }
        const double area = (hx - lx + 1) * (hy - ly + 1);
        return std::isfinite(area) ? area : HUGE_VAL;
    }
    double RenderPixels() {
        SplashBitmap* b = getBitmap();
        return b ? double(b->getWidth()) * b->getHeight() : 0;
    }
    bool Fits(double bytes, const char* what) {
        if (!exceeded_.empty()) return false;
        if (held_ + bytes <= kDrawBudget) return true;
        exceeded_ = std::string(what) + " needs " + std::to_string(static_cast<long long>(std::min(bytes, 1e18) / 1048576)) +
                    " MiB";
        return false;
    }
    // An image of width x height samples (and a mask of mw x mh), drawn at
    // perPixel bytes a device pixel over its unit square.
    bool ImageFits(GfxState* state, int width, int height, int comps, int bits, int mw, int mh, int perPixel) {
        const double samples = (double(width) * height * comps * bits + 7) / 8 + double(mw) * mh;
        if (samples > kDrawBudget) {
            if (exceeded_.empty())
                exceeded_ = "an image of " + std::to_string(width) + " x " + std::to_string(height) + " samples is too large";
            return false;
        }
        return Fits(BoxPixels(state, 0, 0, 1, 1) * perPixel, "an image");
    }
    void DropGroup() {
        if (groups_.empty()) return;
        held_ -= groups_.back();
        groups_.pop_back();
    }

    std::string exceeded_;
    double held_ = 0;
    int depth_ = 0;
    std::vector<double> groups_;
    bool skippedMask_ = false;
};

// An open PDF and the output device its pages are rendered on.
struct PdfFile {
    std::unique_ptr<PDFDoc> doc;
    std::unique_ptr<BoundedSplash> out;
    ULONG outFormat = 0;  // what `out` was made for
};

std::unique_ptr<PdfFile> OpenPdf(const std::string& path, std::string* error) {
    InitPoppler();
    auto file = std::make_unique<PdfFile>();
    file->doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(path.c_str()));
    if (!file->doc->isOk()) {
        *error = file->doc->getErrorCode() == errEncrypted ? "'" + path + "' is encrypted"
                                                            : "'" + path + "' cannot be opened as a PDF";
        return nullptr;
    }
    return file;
}

// The device that renders the file's pages in 8-bit BGR (one pad byte per
// pixel) on white paper, made on first use.
BoundedSplash* Device(PdfFile& file) {
    if (!file.out) {
        SplashColor paper;
        paper[0] = paper[1] = paper[2] = 0xFF;
        paper[3] = 0;
        file.out = std::make_unique<BoundedSplash>(splashModeXBGR8, 4, false, paper, true, splashThinLineDefault);
        file.out->setFontAntialias(true);
        file.out->setVectorAntialias(true);
        file.out->setFreeTypeHinting(false, false);
        file.out->startDoc(file.doc.get());
    }
    return file.out.get();
}

// Rows of a rendered bitmap: 4 bytes per pixel (blue, green, red, a pad
// byte that is not part of the colour).
struct Pixels {
    const BYTE* data = nullptr;
    size_t stride = 0;
    LONG width = 0, height = 0;
    static constexpr int n = 4;
    const BYTE* Line(LONG y) const { return data + static_cast<size_t>(y) * stride; }
};

// Is the run of 4-byte pixels all white (the fourth byte left out)?
bool WhitePixels4(const BYTE* p, LONG count) {
    const uint64_t pad = 0xFF000000FF000000ull;
    LONG x = 0;
    for (; x + 2 <= count; x += 2) {
        uint64_t v;
        std::memcpy(&v, p + 4 * static_cast<size_t>(x), sizeof v);
        if ((v | pad) != ~uint64_t{0}) return false;
    }
    return x == count || (p[4 * x] & p[4 * x + 1] & p[4 * x + 2]) == 0xFF;
}

// The columns of rows first .. first + rows - 1 that are not white, or
// false when there are none.
bool InkColumns(const Pixels& img, LONG first, LONG rows, LONG* c0, LONG* c1) {
    LONG lo = img.width, hi = -1;
    for (LONG y = first; y < first + rows; ++y) {
        const BYTE* p = img.Line(y);
        // Two pixels at a time over the white at both ends of the row.
        LONG a = 0;
        while (a + 2 <= img.width && WhitePixels4(p + 4 * static_cast<size_t>(a), 2)) a += 2;
        while (a < img.width && WhitePixels4(p + 4 * static_cast<size_t>(a), 1)) ++a;
        if (a == img.width) continue;
        LONG b = img.width - 1;
        while (b - 1 > a && WhitePixels4(p + 4 * static_cast<size_t>(b - 1), 2)) b -= 2;
        while (b > a && WhitePixels4(p + 4 * static_cast<size_t>(b), 1)) --b;
        lo = std::min(lo, a);
        hi = std::max(hi, b);
    }
    if (hi < 0) return false;
    *c0 = lo;
    *c1 = hi;
    return true;
}

// Rows first .. first + rows - 1, columns c0 .. c1 of the rendered bitmap as
// a host bitmap: 24-bit, or 32-bit opaque.
BitmapPtr FromPixels(const Pixels& img, ULONG format, LONG first, LONG rows, LONG c0, LONG c1) {
    if (!img.data || first < 0 || rows < 1 || first + rows > img.height) return nullptr;
    if (c0 < 0 || c1 < c0 || c1 >= img.width) return nullptr;
    BitmapPtr b = CreateBitmap(c1 - c0 + 1, rows, format);
    if (!b) return nullptr;
    const int out = format == BMF_32BPP ? 4 : 3;
    for (LONG y = 0; y < b->height; ++y) {
        const BYTE* src = img.Line(first + y) + static_cast<size_t>(c0) * img.n;
        BYTE* dst = b->Line(y);
        if (out == img.n) {
            std::memcpy(dst, src, static_cast<size_t>(b->width) * out);
        } else {
            // Each pixel's four bytes are stored at its three; the fourth is
            // overwritten by the next pixel (the last one is stored apart).
            const LONG last = b->width - 1;
            for (LONG x = 0; x < last; ++x) std::memcpy(dst + 3 * static_cast<size_t>(x), src + 4 * static_cast<size_t>(x), 4);
            std::memcpy(dst + 3 * static_cast<size_t>(last), src + 4 * static_cast<size_t>(last), 3);
        }
        if (out == 4)
            for (LONG x = 0; x < b->width; ++x) dst[4 * x + 3] = 0xFF;
    }
    return b;
}

bool DrawPage(PdfFile& file, const std::string& path, int pageNo, const PdfOptions& o, PageCanvas& canvas,
              std::string* error) {
    PDFDoc& doc = *file.doc;
    if (pageNo < 1 || pageNo > doc.getNumPages()) {
        *error = "'" + path + "' has no page " + std::to_string(pageNo);
        return false;
    }
    if (!doc.getPage(pageNo)) {
        *error = "page " + std::to_string(pageNo) + " of '" + path + "' cannot be read";
        return false;
    }
    const PageFacts& f = canvas.Facts();
    const double dpiX = o.dpi > 0 ? o.dpi : f.dpiX, dpiY = o.dpi > 0 ? o.dpi : f.dpiY;
    double wPt = doc.getPageCropWidth(pageNo), hPt = doc.getPageCropHeight(pageNo);
    // The box is the unrotated one; the renderer turns the page.
    if (doc.getPageRotate(pageNo) % 180 != 0) std::swap(wPt, hPt);
    if (!(wPt > 0) || !(hPt > 0)) {
        *error = "page " + std::to_string(pageNo) + " of '" + path + "' has no size";
        return false;
    }
    double scale = 1.0;
    if (o.fitToPrintable) scale = std::min(f.width / (wPt / 72.0 * dpiX), f.height / (hPt / 72.0 * dpiY));
    const double xres = dpiX * scale, yres = dpiY * scale;
    LONG w = static_cast<LONG>(std::floor(wPt / 72.0 * xres + 0.5));
    LONG h = static_cast<LONG>(std::floor(hPt / 72.0 * yres + 0.5));
    if (o.fitToPrintable) {
        w = std::min(w, f.width);
        h = std::min(h, f.height);
    }
    if (w < 1 || h < 1) return true;
    const LONG ox = o.fitToPrintable ? (f.width - w) / 2 : 0, oy = o.fitToPrintable ? (f.height - h) / 2 : 0;

    // StretchBlt delivery renders smaller and lets the driver stretch.
    const bool stretch = o.delivery == PdfOptions::StretchBlt24;
    const double k = stretch ? std::clamp(o.stretchFactor, 0.05, 1.0) : 1.0;
    const LONG rw = std::max<LONG>(1, static_cast<LONG>(std::lround(w * k)));
    const LONG rh = std::max<LONG>(1, static_cast<LONG>(std::lround(h * k)));
    const ULONG format = o.delivery == PdfOptions::BitBlt32 ? BMF_32BPP : BMF_24BPP;

    BoundedSplash* out = Device(file);
    const LONG rows = std::max<LONG>(1, o.stripRows);
    // Every render call reads the page's content anew, which costs more
    // than the rendering of a strip: render a run of strips at a time (a
    // whole number of strips, about kRenderRows rows) and hand the strips
    // out of it.
    const LONG chunk = PdfRenderRows(o);
    // A part of the page: its strips are those that start in the range.
    const LONG begin = std::clamp<LONG>(o.rowBegin, 0, rh);
    const LONG end = o.rowEnd > 0 ? std::min(o.rowEnd, rh) : rh;
    Pixels img;
    LONG imgTop = 0, imgRows = 0;
    for (LONG y0 = (begin + rows - 1) / rows * rows; y0 < end; y0 += rows) {
        const LONG n = std::min(rows, rh - y0);
        if (y0 + n > imgTop + imgRows) {
            imgTop = y0;
            imgRows = std::min(chunk, rh - y0);
            doc.displayPageSlice(out, pageNo, xres * k, yres * k, 0, false, true, false, 0, imgTop, rw, imgRows,
                                 &BoundedSplash::Abort, out);
            if (!out->Exceeded().empty()) {
                *error = "page " + std::to_string(pageNo) + " of '" + path + "' cannot be drawn within " +
                         std::to_string(static_cast<long>(kDrawBudget / 1048576)) + " MiB: " + out->Exceeded();
                return false;
            }
            const SplashBitmap* b = out->getBitmap();
            img = Pixels{};
            if (b && b->getDataPtr() && b->getWidth() == rw && b->getHeight() == imgRows && b->getRowSize() >= 4 * rw) {
                img.data = b->getDataPtr();
                img.stride = static_cast<size_t>(b->getRowSize());
                img.width = b->getWidth();
                img.height = b->getHeight();
            } else {
                imgRows = 0;
            }
        }
        if (!imgRows) {
            *error = "page " + std::to_string(pageNo) + " of '" + path + "' cannot be rendered";
            return false;
        }
        LONG c0 = 0, c1 = 0;
        if (!InkColumns(img, y0 - imgTop, n, &c0, &c1)) continue;
        if (!stretch) {
            // Only the columns with ink are handed over.
            BitmapPtr part = FromPixels(img, format, y0 - imgTop, n, c0, c1);
            if (!part) return (*error = "out of memory rendering the PDF", false);
            const RECTL dst{ox + c0, oy + y0, ox + c1 + 1, oy + y0 + n};
            canvas.BitBlt(dst, part, POINTL{0, 0}, 0xCC);
        } else {
            BitmapPtr strip = FromPixels(img, format, y0 - imgTop, n, 0, img.width - 1);
            if (!strip) return (*error = "out of memory rendering the PDF", false);
            // The strip's rows and columns on the page, in whole pixels, so
            // that neighbouring strips meet without a gap.
            auto mapX = [&](LONG x) { return ox + static_cast<LONG>(int64_t{x} * w / rw); };
            auto mapY = [&](LONG y) { return oy + static_cast<LONG>(int64_t{y} * h / rh); };
            const RECTL dst{mapX(c0), mapY(y0), mapX(c1 + 1), mapY(y0 + n)};
            if (RectEmpty(dst)) continue;
            canvas.StretchBlt(dst, strip, RECTL{c0, 0, c1 + 1, n}, HALFTONE);
        }
    }
    return true;
}

}  // namespace

LONG PdfRenderRows(const PdfOptions& o) {
    const LONG rows = std::max<LONG>(1, o.stripRows);
    return rows * std::max<LONG>(1, kRenderRows / rows);
}

int PdfPageCount(const std::string& realPath, std::string* error) {
    std::string ignored;
    auto file = OpenPdf(realPath, error ? error : &ignored);
    return file ? file->doc->getNumPages() : -1;
}

bool DrawPdfPage(const std::string& realPath, int page, const PdfOptions& options, PageCanvas& canvas,
                 std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    // Pages of one document are mostly drawn one after another: each thread
    // keeps the last document it opened (a poppler document is used by one
    // thread at a time), as long as the file is the same.
    struct Opened {
        std::string path;
        struct stat st {};
        std::unique_ptr<PdfFile> doc;
    };
    thread_local Opened opened;
    struct stat st {};
    if (::stat(realPath.c_str(), &st) != 0) {
        opened = Opened{};
        *error = "'" + realPath + "' cannot be opened as a PDF";
        return false;
    }
    const bool same = opened.doc && opened.path == realPath && opened.st.st_dev == st.st_dev &&
                      opened.st.st_ino == st.st_ino && opened.st.st_size == st.st_size &&
                      opened.st.st_mtim.tv_sec == st.st_mtim.tv_sec && opened.st.st_mtim.tv_nsec == st.st_mtim.tv_nsec;
    if (!same) {
        opened = Opened{};
        opened.doc = OpenPdf(realPath, error);
        if (!opened.doc) return false;
        opened.path = realPath;
        opened.st = st;
    }
    return DrawPage(*opened.doc, realPath, page, options, canvas, error);
}

bool PrintPdf(HostDC& dc, const std::string& realPath, const PdfOptions& options, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    const int pages = PdfPageCount(realPath, error);
    if (pages < 0) return false;
    const int first = std::max(1, options.firstPage);
    const int last = options.lastPage > 0 ? std::min(options.lastPage, pages) : pages;
    for (int p = first; p <= last; ++p) {
        if (!dc.StartPage()) {
            *error = dc.Error();
            return false;
        }
        if (!DrawPdfPage(realPath, p, options, dc.Canvas(), error)) {
            dc.EndPage();
            return false;
        }
        if (!dc.EndPage()) {
            *error = "page " + std::to_string(p) + ": " + dc.Error();
            return false;
        }
    }
    return true;
}

bool DrawImagePage(const std::string& realPath, const ImageOptions& options, PageCanvas& canvas,
                   std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    int dpi = 0;
    BitmapPtr bmp = LoadImageFile(realPath, &dpi, error);
    if (!bmp) return false;
    const PageFacts& f = canvas.Facts();
    double w = bmp->width, h = bmp->height;
    if (dpi > 0) {
        w = w * f.dpiX / dpi;
        h = h * f.dpiY / dpi;
    }
    // Fit: as large as the printable area allows; actual: at the file's
    // resolution, shrunk only when it would not fit.
    const double fit = std::min(f.width / w, f.height / h);
    if (options.fitToPrintable || fit < 1.0) {
        w *= fit;
        h *= fit;
    }
    const LONG dw = std::max<LONG>(1, static_cast<LONG>(std::floor(w + 0.5)));
    const LONG dh = std::max<LONG>(1, static_cast<LONG>(std::floor(h + 0.5)));
    const LONG ox = std::max<LONG>(0, (f.width - dw) / 2), oy = std::max<LONG>(0, (f.height - dh) / 2);
    const RECTL dst{ox, oy, ox + std::min(dw, f.width), oy + std::min(dh, f.height)};
    if (dw == bmp->width && dh == bmp->height)
        canvas.BitBlt(dst, bmp, POINTL{0, 0}, 0xCC);
    else
        canvas.StretchBlt(RECTL{ox, oy, ox + dw, oy + dh}, bmp, RECTL{0, 0, bmp->width, bmp->height}, HALFTONE);
    return true;
}

bool PrintImage(HostDC& dc, const std::string& realPath, const ImageOptions& options, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    if (!dc.StartPage()) {
        *error = dc.Error();
        return false;
    }
    if (!DrawImagePage(realPath, options, dc.Canvas(), error)) {
        dc.EndPage();
        return false;
    }
    if (!dc.EndPage()) {
        *error = dc.Error();
        return false;
    }
    return true;
}

bool PrintTestPage(HostDC& dc, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    if (!dc.StartPage()) {
        *error = dc.Error();
        return false;
    }
    if (!DrawTestPage(dc.Canvas(), error)) {
        dc.EndPage();
        return false;
    }
    if (!dc.EndPage()) {
        *error = dc.Error();
        return false;
    }
    return true;
}

bool PrintDocument(HostDC& dc, const std::string& realPath, const DocumentOptions& options, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    switch (SniffDocument(realPath, error)) {
        case DocumentKind::Pdf: return PrintPdf(dc, realPath, options.pdf, error);
        case DocumentKind::Picture: return PrintImage(dc, realPath, options.image, error);
        case DocumentKind::Script: {
            Script script;
            if (!LoadScriptFile(realPath, dc.Facts().dpiY, &script, error)) return false;
            return PrintScript(dc, script, error);
        }
        case DocumentKind::Text: {
            TextDocument doc;
            if (!LoadTextFile(realPath, dc.Facts(), options.text, &doc, error)) return false;
            for (size_t i = 0; i < doc.pages.size(); ++i) {
                if (!dc.StartPage()) {
                    *error = dc.Error();
                    return false;
                }
                const bool drawn = DrawTextPage(doc, i, dc.Canvas(), error);
                if (!dc.EndPage() && drawn) {
                    *error = dc.Error();
                    return false;
                }
                if (!drawn) return false;
            }
            return true;
        }
        case DocumentKind::Unknown: break;
    }
    return false;
}

}  // namespace zplat::gdihost
