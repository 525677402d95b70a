// CUPS raster pages as pictures for the printing application (raster.h).
#include "tools/cups/raster.h"

#include <cups/raster.h>
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace {

// How one raster page's pixels become PNG rows.
enum class Layout { None, Black1, Black8, White1, White8, Rgb8 };

// Picks the one conversion a page needs from its colour space and depth. A known space at an
// unsupported depth breaks out of the switch to the second message, so 2-bit black ends there, as
// does 8-bit RGB that is planar or not 24 bits per pixel. On None, *why is always set; otherwise
// it is left alone.
Layout LayoutOf(const cups_page_header2_t& h, std::string* why) {
    const unsigned bits = h.cupsBitsPerColor;
    switch (h.cupsColorSpace) {
        case CUPS_CSPACE_K:
            if (bits == 1) return Layout::Black1;
            if (bits == 8) return Layout::Black8;
            break;
        case CUPS_CSPACE_W:
        case CUPS_CSPACE_SW:
            if (bits == 1) return Layout::White1;
            if (bits == 8) return Layout::White8;
            break;
        case CUPS_CSPACE_RGB:
        case CUPS_CSPACE_SRGB:
        case CUPS_CSPACE_ADOBERGB:
            if (bits == 8 && h.cupsColorOrder == CUPS_ORDER_CHUNKED && h.cupsBitsPerPixel == 24) return Layout::Rgb8;
            break;
        default:
            *why = "colour space " + std::to_string(h.cupsColorSpace) +
                   " is not offered (black, white or RGB)";
            return Layout::None;
    }
    *why = std::to_string(bits) + " bits per colour in colour space " + std::to_string(h.cupsColorSpace) +
           " are not offered (1 or 8, RGB chunked 8)";
    return Layout::None;
}

// Closes the file on every return path, including when fopen failed and f is still null.
struct File {
    std::FILE* f = nullptr;
    ~File() {
        if (f) std::fclose(f);
    }
};

// libpng reports errors by longjmp; nothing with a destructor lives in the
// frames it jumps over (the rows are the caller's).
struct Png {
    png_structp png = nullptr;
    png_infop info = nullptr;
    // Handles a half-built pair too: libpng accepts null pointers here, so this also runs when
    // either create call failed.
    ~Png() { png_destroy_write_struct(&png, &info); }
};

// setjmp has to be repeated in each helper, because a jump may only land in a frame that is still
// active. Once WriteHead has returned, its jump point is dead, so a row error must return through
// this one.
bool WriteRow(Png& p, png_bytep row) {
    if (setjmp(png_jmpbuf(p.png))) return false;
    png_write_row(p.png, row);
    return true;
}

bool WriteHead(Png& p, std::FILE* f, unsigned width, unsigned height, int depth, int type, unsigned dpiX,
               unsigned dpiY) {
    if (setjmp(png_jmpbuf(p.png))) return false;
    png_init_io(p.png, f);
    // Pages are written once and read once: speed over size.
    png_set_compression_level(p.png, 1);
    // The header fields and the resolution must be set before png_write_info, which writes them
    // out. 600 dpi gives 600 / 0.0254 + 0.5, cut to 23622 pixels per metre.
    png_set_IHDR(p.png, p.info, width, height, depth, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The resolution in pixels per metre, as the picture reader takes it.
    png_set_pHYs(p.png, p.info, static_cast<png_uint_32>(dpiX / 0.0254 + 0.5),
                 static_cast<png_uint_32>(dpiY / 0.0254 + 0.5), PNG_RESOLUTION_METER);
    png_write_info(p.png, p.info);
    return true;
}

bool WriteEnd(Png& p) {
    if (setjmp(png_jmpbuf(p.png))) return false;
    png_write_end(p.png, p.info);
    return true;
}

// One page: its rows from the raster into a PNG file.
bool WritePage(cups_raster_t* ras, const cups_page_header2_t& h, Layout layout, const std::string& path,
               std::string* error) {
    const unsigned width = h.cupsWidth, height = h.cupsHeight, bpl = h.cupsBytesPerLine;
    // Bytes of real pixels in a line. A 1-bit page 10 pixels wide needs (10 + 7) / 8 = 2 bytes.
    // The raster's own line may be longer, and the rest is padding that never reaches the PNG.
    const unsigned minBytes = layout == Layout::Rgb8                                   ? width * 3
                              : (layout == Layout::Black1 || layout == Layout::White1) ? (width + 7) / 8
                                                                                       : width;
    if (width == 0 || height == 0 || bpl < minBytes) {
        *error = "a raster page of " + std::to_string(width) + "x" + std::to_string(height) + " pixels in " +
                 std::to_string(bpl) + " bytes a line";
        return false;
    }
    File out;
    out.f = std::fopen(path.c_str(), "wb");
    if (!out.f) {
        *error = "cannot write '" + path + "': " + std::strerror(errno);
        return false;
    }
    // Declared after out, so it is destroyed first and the file is still open while libpng tears
    // down.
    Png p;
    p.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (p.png) p.info = png_create_info_struct(p.png);
    if (!p.png || !p.info) {
        *error = "no memory for a PNG writer";
        return false;
    }
    const bool bilevel = layout == Layout::Black1 || layout == Layout::White1;
    // One-bit rows need no repacking, since both formats put the leftmost pixel in the highest
    // bit.
    const int type = layout == Layout::Rgb8 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    if (!WriteHead(p, out.f, width, height, bilevel ? 1 : 8, type, h.HWResolution[0], h.HWResolution[1])) {
        *error = "cannot write '" + path + "'";
        return false;
    }
    std::vector<unsigned char> row(bpl);
    // A black raster's 1 is ink, a PNG grey's 0 is.
    const bool invert = layout == Layout::Black1 || layout == Layout::Black8;
    for (unsigned y = 0; y < height; ++y) {
        // Whole lines are read, padding included, so that the next line, and after the last one
        // the next page header, starts at the right byte.
        if (cupsRasterReadPixels(ras, row.data(), bpl) != bpl) {
            *error = "the raster stream ends in page line " + std::to_string(y + 1) + " of " + std::to_string(height);
            return false;
        }
        if (invert)
            for (unsigned i = 0; i < minBytes; ++i) row[i] = static_cast<unsigned char>(~row[i]);
        if (!WriteRow(p, row.data())) {
            *error = "cannot write '" + path + "'";
            return false;
        }
    }
    // The flush brings out write errors still held in the buffer; the destructor's fclose result
    // is not looked at.
    if (!WriteEnd(p) || std::fflush(out.f) != 0) {
        *error = "cannot write '" + path + "'";
        return false;
    }
    return true;
}

}  // namespace

bool CupsRaster_Sniff(const unsigned char* head, size_t size) {
    // Keeps the four-byte compares inside the caller's buffer.
    if (size < 4) return false;
    // Three sync words, each in both byte orders.
    static const char* const kSync[] = {"RaSt", "tSaR", "RaS2", "2SaR", "RaS3", "3SaR"};
    for (const char* s : kSync)
        if (std::memcmp(head, s, 4) == 0) return true;
    return false;
}

// Converts page by page and writes the script last, so a failure on any page leaves no new script,
// though pictures already written stay in dir. The caller still owns fd: closing the raster stream
// does not close it.
bool CupsRaster_ToPictures(int fd, const std::string& dir, const std::string& scriptPath, size_t* pages,
                           std::string* error) {
    std::error_code ec;
    const std::filesystem::path from = std::filesystem::path(scriptPath).parent_path();
    std::string rel = std::filesystem::relative(dir, from.empty() ? "." : from, ec).string();
    // The path goes between double quotes in the script, so one containing a quote is refused.
    if (ec || rel.find('"') != std::string::npos) {
        *error = "no way from the page list to the pictures";
        return false;
    }
    // With pictures beside the script the prefix is empty and the line names "page-1.png"; with a
    // subfolder pics it becomes "pics/page-1.png".
    rel = rel == "." ? "" : rel + "/";
    *pages = 0;
    std::unique_ptr<cups_raster_t, void (*)(cups_raster_t*)> ras(cupsRasterOpen(fd, CUPS_RASTER_READ),
                                                                  cupsRasterClose);
    if (!ras) {
        *error = "the document is no CUPS raster stream";
        return false;
    }
    std::string script = "# The pages of a CUPS raster stream, each at its own resolution.\n";
    cups_page_header2_t h;
    while (cupsRasterReadHeader2(ras.get(), &h)) {
        std::string why;
        const Layout layout = LayoutOf(h, &why);
        if (layout == Layout::None) {
            *error = "raster page " + std::to_string(*pages + 1) + ": " + why;
            return false;
        }
        if (h.HWResolution[0] == 0 || h.HWResolution[1] == 0) {
            *error = "raster page " + std::to_string(*pages + 1) + " has no resolution";
            return false;
        }
        const std::string name = "page-" + std::to_string(*pages + 1) + ".png";
        if (!WritePage(ras.get(), h, layout, dir + "/" + name, error)) {
            *error = "raster page " + std::to_string(*pages + 1) + ": " + *error;
            return false;
        }
        // Separates pages rather than ending them: two pages give image, page, image, with no
        // trailing "page".
        if (*pages > 0) script += "page\n";
        script += "image \"" + rel + name + "\" actual\n";
        // Counts finished pages only, which is why names and messages above use *pages + 1.
        ++*pages;
    }
    if (*pages == 0) {
        *error = "the raster stream holds no page";
        return false;
    }
    std::ofstream f(scriptPath, std::ios::binary);
    f << script;
    // Closing before the test lets a failed final flush show in the stream's state.
    f.close();
    if (!f) {
        *error = "cannot write the page list";
        return false;
    }
    return true;
}
