// Documents as pages: PDF pages rendered by poppler and handed to the
// driver as 24- or 32-bit bitmaps, and picture files.
//
// A PDF page is rendered at the device resolution (scaled so that the page
// fits the printable area, centred) in strips of a bounded number of rows,
// so that no bitmap the driver receives holds more than one strip (the
// render buffer holds a few strips, about 1024 rows); strips that came out
// all white are left out, and each strip is cut to the columns that carry
// ink.
#include "internal.h"

#include "common/imagefile.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>

#include <sys/stat.h>

namespace zplat::gdihost {

namespace {

// Rows poppler renders in one call (see DrawPage).
constexpr LONG kRenderRows = 1024;

std::unique_ptr<poppler::document> OpenPdf(const std::string& path, std::string* error) {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    if (!doc) {
        *error = "'" + path + "' cannot be opened as a PDF";
        return nullptr;
    }
    if (doc->is_locked()) {
        *error = "'" + path + "' is encrypted";
        return nullptr;
    }
    return doc;
}

// Index of the first byte of p[0, n) that is not 0xFF, or n.
size_t FirstNotWhite(const BYTE* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, sizeof v);
        if (v != ~uint64_t{0}) break;
    }
    while (i < n && p[i] == 0xFF) ++i;
    return i;
}
// Index of the last byte of p[0, n) that is not 0xFF, or n when all are.
size_t LastNotWhite(const BYTE* p, size_t n) {
    size_t i = n;
    for (; i >= 8; i -= 8) {
        uint64_t v;
        std::memcpy(&v, p + i - 8, sizeof v);
        if (v != ~uint64_t{0}) break;
    }
    while (i > 0 && p[i - 1] == 0xFF) --i;
    return i == 0 ? n : i - 1;
}

// The columns of rows first .. first + rows - 1 of poppler's image that are
// not white, or false when there are none (n bytes per pixel, the fourth
// one ignored).
bool InkColumns(const poppler::image& img, int n, LONG first, LONG rows, LONG* c0, LONG* c1) {
    const LONG width = img.width();
    LONG lo = width, hi = -1;
    const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(n);
    for (LONG y = first; y < first + rows; ++y) {
        const BYTE* p = reinterpret_cast<const BYTE*>(img.const_data()) + static_cast<size_t>(y) * img.bytes_per_row();
        if (n == 3) {
            // A pixel is ink when any of its three bytes is not 0xFF: the
            // row's first and last such bytes give its first and last ink
            // pixels, found a word at a time over the white.
            const size_t f = FirstNotWhite(p, rowBytes);
            if (f == rowBytes) continue;
            lo = std::min(lo, static_cast<LONG>(f / 3));
            hi = std::max(hi, static_cast<LONG>(LastNotWhite(p, rowBytes) / 3));
            continue;
        }
        for (LONG x = 0; x < width; ++x) {
            if (p[n * x] != 0xFF || p[n * x + 1] != 0xFF || p[n * x + 2] != 0xFF) {
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
        }
    }
    if (hi < 0) return false;
    *c0 = lo;
    *c1 = hi;
    return true;
}

// Rows first .. first + rows - 1, columns c0 .. c1 of poppler's image as a
// host bitmap (32-bit: opaque).
BitmapPtr FromImage(const poppler::image& img, ULONG format, LONG first, LONG rows, LONG c0, LONG c1) {
    if (!img.is_valid() || first < 0 || rows < 1 || first + rows > img.height()) return nullptr;
    if (c0 < 0 || c1 < c0 || c1 >= img.width()) return nullptr;
    BitmapPtr b = CreateBitmap(c1 - c0 + 1, rows, format);
    if (!b) return nullptr;
    const int n = format == BMF_32BPP ? 4 : 3;
    const char* data = img.const_data();
    for (LONG y = 0; y < b->height; ++y) {
        const BYTE* src = reinterpret_cast<const BYTE*>(data) + static_cast<size_t>(first + y) * img.bytes_per_row() +
                          static_cast<size_t>(c0) * n;
        std::memcpy(b->Line(y), src, static_cast<size_t>(b->width) * n);
        if (n == 4)
            for (LONG x = 0; x < b->width; ++x) b->Line(y)[4 * x + 3] = 0xFF;
    }
    return b;
}

bool DrawPage(poppler::document& doc, const std::string& path, int pageNo, const PdfOptions& o, PageCanvas& canvas,
              std::string* error) {
    if (pageNo < 1 || pageNo > doc.pages()) {
        *error = "'" + path + "' has no page " + std::to_string(pageNo);
        return false;
    }
    std::unique_ptr<poppler::page> page(doc.create_page(pageNo - 1));
    if (!page) {
        *error = "page " + std::to_string(pageNo) + " of '" + path + "' cannot be read";
        return false;
    }
    const PageFacts& f = canvas.Facts();
    const double dpiX = o.dpi > 0 ? o.dpi : f.dpiX, dpiY = o.dpi > 0 ? o.dpi : f.dpiY;
    poppler::rectf box = page->page_rect(poppler::crop_box);
    double wPt = box.width(), hPt = box.height();
    // The box is the unrotated one; the renderer turns the page.
    if (page->orientation() == poppler::page::landscape || page->orientation() == poppler::page::seascape)
        std::swap(wPt, hPt);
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

    poppler::page_renderer r;
    r.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
    r.set_image_format(format == BMF_32BPP ? poppler::image::format_argb32 : poppler::image::format_bgr24);
    r.set_paper_color(0xFFFFFFFFu);
    const LONG rows = std::max<LONG>(1, o.stripRows);
    // Every render call sets up poppler's fonts and reads the page's content
    // anew, which costs more than the rendering of a strip: render a run of
    // strips at a time (a whole number of strips, about kRenderRows rows)
    // and hand the strips out of it.
    const LONG chunk = PdfRenderRows(o);
    // A part of the page: its strips are those that start in the range.
    const LONG begin = std::clamp<LONG>(o.rowBegin, 0, rh);
    const LONG end = o.rowEnd > 0 ? std::min(o.rowEnd, rh) : rh;
    poppler::image img;
    LONG imgTop = 0, imgRows = 0;
    for (LONG y0 = (begin + rows - 1) / rows * rows; y0 < end; y0 += rows) {
        const LONG n = std::min(rows, rh - y0);
        if (y0 + n > imgTop + imgRows) {
            imgTop = y0;
            imgRows = std::min(chunk, rh - y0);
            img = r.render_page(page.get(), xres * k, yres * k, 0, imgTop, rw, imgRows);
            if (!img.is_valid() || img.height() != imgRows) imgRows = 0;
        }
        if (!imgRows) {
            *error = "page " + std::to_string(pageNo) + " of '" + path + "' cannot be rendered";
            return false;
        }
        const int bytesPerPixel = format == BMF_32BPP ? 4 : 3;
        LONG c0 = 0, c1 = 0;
        if (!InkColumns(img, bytesPerPixel, y0 - imgTop, n, &c0, &c1)) continue;
        if (!stretch) {
            // Only the columns with ink are handed over.
            BitmapPtr part = FromImage(img, format, y0 - imgTop, n, c0, c1);
            if (!part) return (*error = "out of memory rendering the PDF", false);
            const RECTL dst{ox + c0, oy + y0, ox + c1 + 1, oy + y0 + n};
            canvas.BitBlt(dst, part, POINTL{0, 0}, 0xCC);
        } else {
            BitmapPtr strip = FromImage(img, format, y0 - imgTop, n, 0, img.width() - 1);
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
    auto doc = OpenPdf(realPath, error ? error : &ignored);
    return doc ? doc->pages() : -1;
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
        std::unique_ptr<poppler::document> doc;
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
    auto doc = OpenPdf(realPath, error);
    if (!doc) return false;
    const int first = std::max(1, options.firstPage);
    const int last = options.lastPage > 0 ? std::min(options.lastPage, doc->pages()) : doc->pages();
    for (int p = first; p <= last; ++p) {
        if (!dc.StartPage()) {
            *error = dc.Error();
            return false;
        }
        if (!DrawPage(*doc, realPath, p, options, dc.Canvas(), error)) {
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
    BYTE head[16] = {};
    std::ifstream f(realPath, std::ios::binary);
    if (!f) {
        *error = "cannot open '" + realPath + "'";
        return false;
    }
    f.read(reinterpret_cast<char*>(head), sizeof head);
    const size_t got = static_cast<size_t>(f.gcount());
    f.close();
    if (got >= 5 && std::memcmp(head, "%PDF-", 5) == 0) return PrintPdf(dc, realPath, options.pdf, error);
    if (ImgFile_Sniff(head, got) != IMGFILE_UNKNOWN) return PrintImage(dc, realPath, options.image, error);
    Script script;
    if (!LoadScriptFile(realPath, dc.Facts().dpiY, &script, error)) return false;
    return PrintScript(dc, script, error);
}

}  // namespace zplat::gdihost
