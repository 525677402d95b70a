// CUPS raster pages as the pictures the printing application prints: each
// colour space and depth other filters make, written with libcups's own
// raster writer, comes out as a PNG of the same ink at the raster's
// resolution, one script page per raster page (the pictures named from the
// script's folder); layouts that are not
// offered, a stream cut short and a stream without pages are refused.
#include "tools/cups/raster.h"

#include "testroot.h"

#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A page of 16 x 4 pixels: the left half ink (black, or red for RGB), the
// right half paper.
constexpr unsigned kW = 16, kH = 4;

// Derives the packed layout from the colour space and depth. One-bit black gives 1 bit per pixel
// and (16 * 1 + 7) / 8 = 2 bytes per line; 8-bit RGB gives 24 bits and 48 bytes. CMYK and 16-bit
// RGB come out just as consistent, so the refusal test gets pages that are well formed but not
// offered.
cups_page_header2_t Header(cups_cspace_t space, unsigned bits, unsigned dpi) {
    cups_page_header2_t h;
    // The whole struct goes to the raster writer, so fields not set below must be zero rather than
    // whatever was on the stack.
    std::memset(&h, 0, sizeof h);
    h.cupsWidth = kW;
    h.cupsHeight = kH;
    h.cupsColorSpace = space;
    h.cupsBitsPerColor = bits;
    const bool rgb = space == CUPS_CSPACE_RGB || space == CUPS_CSPACE_SRGB;
    const bool cmyk = space == CUPS_CSPACE_CMYK;
    h.cupsBitsPerPixel = bits * (rgb ? 3 : cmyk ? 4 : 1);
    h.cupsBytesPerLine = (kW * h.cupsBitsPerPixel + 7) / 8;
    h.cupsColorOrder = CUPS_ORDER_CHUNKED;
    h.HWResolution[0] = h.HWResolution[1] = dpi;
    // In points: one inch by a quarter, the 4:1 shape of the pixels but not their size at dpi. The
    // resolution the tests expect comes from HWResolution.
    h.PageSize[0] = 72;
    h.PageSize[1] = 18;
    return h;
}

// One line of the page in the header's layout.
std::vector<unsigned char> Line(const cups_page_header2_t& h) {
    std::vector<unsigned char> line(h.cupsBytesPerLine, 0);
    const bool black = h.cupsColorSpace == CUPS_CSPACE_K;  // 1 is ink
    // These spaces count light instead of ink, so the paper half is the one that gets set bits.
    const bool white = h.cupsColorSpace == CUPS_CSPACE_W || h.cupsColorSpace == CUPS_CSPACE_SW;
    for (unsigned x = 0; x < kW; ++x) {
        const bool ink = x < kW / 2;
        if (black || white) {
            const bool set = black ? ink : !ink;
            // The line starts as zeros, so a sample that is not set needs no write.
            if (!set) continue;
            // The leftmost pixel is the highest bit: x = 0 sets 0x80 and x = 7 sets 0x01. A black
            // line is therefore FF 00 and a white one 00 FF.
            if (h.cupsBitsPerColor == 1) line[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
            else line[x] = 255;
        } else {
            const size_t px = static_cast<size_t>(x) * (h.cupsBitsPerPixel / 8);
            // Ink keeps only the first byte of a pixel, so RGB ink is FF 00 00 (red) and paper FF
            // FF FF. CMYK and 16-bit pixels are filled the same way, 4 or 6 bytes each, without
            // meaning a particular colour; they appear only in pages that must be refused.
            for (unsigned c = 0; c < h.cupsBitsPerPixel / 8; ++c) line[px + c] = ink && c > 0 ? 0 : 255;
        }
    }
    return line;
}

// Writes `pages` pages of these headers into path; cutAt > 0 stops the
// file there (a stream cut short).
void WriteRaster(const std::string& path, const std::vector<cups_page_header2_t>& pages, long cutAt = 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_WRITE_COMPRESSED);
    ASSERT_NE(r, nullptr);
    // Taken by value because the vector is const and cupsRasterWriteHeader2 wants a pointer it may
    // write through.
    for (cups_page_header2_t h : pages) {
        ASSERT_TRUE(cupsRasterWriteHeader2(r, &h));
        std::vector<unsigned char> line = Line(h);
        // Exactly cupsHeight identical lines must follow each header; with fewer, the next header
        // would be taken for pixels.
        for (unsigned y = 0; y < kH; ++y) {
            ASSERT_EQ(cupsRasterWritePixels(r, line.data(), h.cupsBytesPerLine), h.cupsBytesPerLine);
        }
    }
    // Closing the raster stream leaves fd open, so the finished file can still be cut through it.
    // Cutting earlier would let later writes extend the file again.
    cupsRasterClose(r);
    if (cutAt > 0) {
        ASSERT_EQ(::ftruncate(fd, cutAt), 0);
    }
    ::close(fd);
}

// The pixels are expanded to three bytes each, while depth and type describe the PNG as it was
// stored.
struct Picture {
    unsigned width = 0, height = 0;
    std::vector<unsigned char> rgb;
    unsigned dpi = 0;
    int depth = 0, type = 0;
};
// False means that the file is missing or that libpng rejected it. The dpi stays 0 when the
// picture has no resolution in pixels per metre.
bool ReadPicture(const std::string& path, Picture* out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Without handlers of its own, libpng reports an error by jumping back here, so this has to be
    // set before the first call that reads.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    // Size, depth and type are taken before the conversions below; after png_read_update_info a
    // 1-bit grey picture would be reported as 8-bit RGB.
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    out->depth = png_get_bit_depth(png, info);
    out->type = png_get_color_type(png, info);
    png_uint_32 rx = 0, ry = 0;
    int unit = 0;
    // PNG stores pixels per metre in whole numbers: 300 dpi is about 11811, and 11811 * 0.0254 =
    // 299.9994, which the added 0.5 turns back into 300.
    if (png_get_pHYs(png, info, &rx, &ry, &unit) && unit == PNG_RESOLUTION_METER)
        out->dpi = static_cast<unsigned>(rx * 0.0254 + 0.5);
    // Together with the next call this widens 1-bit and grey samples to three 8-bit values, the
    // row size the buffer is allocated for.
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    out->rgb.resize(static_cast<size_t>(out->width) * out->height * 3);
    for (unsigned y = 0; y < out->height; ++y) png_read_row(png, out->rgb.data() + static_cast<size_t>(y) * out->width * 3, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return true;
}

// A missing file reads as an empty string, so it shows up as a failed comparison in the caller.
std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(CupsRaster, EachOfferedLayoutBecomesAPictureOfTheSameInk) {
    struct Case {
        const char* what;
        cups_cspace_t space;
        unsigned bits;
        int depth, type;   // the PNG's
        bool red;          // the ink is red, not black
    };
    const Case cases[] = {
        {"1-bit black", CUPS_CSPACE_K, 1, 1, PNG_COLOR_TYPE_GRAY, false},
        {"8-bit black", CUPS_CSPACE_K, 8, 8, PNG_COLOR_TYPE_GRAY, false},
        {"1-bit white", CUPS_CSPACE_W, 1, 1, PNG_COLOR_TYPE_GRAY, false},
        {"8-bit sGrey", CUPS_CSPACE_SW, 8, 8, PNG_COLOR_TYPE_GRAY, false},
        {"RGB", CUPS_CSPACE_RGB, 8, 8, PNG_COLOR_TYPE_RGB, true},
        {"sRGB", CUPS_CSPACE_SRGB, 8, 8, PNG_COLOR_TYPE_RGB, true},
    };
    zt::TempRoot root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The loop variable is a reference into the array, so the subtraction gives the case's
        // index. Separate folders r0, r1 and so on keep an earlier case's page-1.png from passing
        // for this one's.
        const std::string dir = root.Path(std::string("r") + std::to_string(&c - cases));
        std::filesystem::create_directories(dir);
        // Two pages at another resolution each.
        WriteRaster(dir + "/in.ras", {Header(c.space, c.bits, 300), Header(c.space, c.bits, 600)});
        if (HasFatalFailure()) return;
        const int fd = ::open((dir + "/in.ras").c_str(), O_RDONLY);
        size_t pages = 0;
        std::string error;
        ASSERT_TRUE(CupsRaster_ToPictures(fd, dir, dir + "/doc", &pages, &error)) << error;
        ::close(fd);
        EXPECT_EQ(pages, 2u);
        // The word "page" stands between two pictures only, not before the first or after the
        // last.
        EXPECT_EQ(Slurp(dir + "/doc"),
                  "# The pages of a CUPS raster stream, each at its own resolution.\n"
                  "image \"page-1.png\" actual\npage\nimage \"page-2.png\" actual\n");
        // Counts from 1 because the number is part of the picture's name and gives the resolution:
        // page 1 has 300 dpi, page 2 has 600.
        for (unsigned page = 1; page <= 2; ++page) {
            Picture p;
            ASSERT_TRUE(ReadPicture(dir + "/page-" + std::to_string(page) + ".png", &p)) << page;
            EXPECT_EQ(p.width, kW);
            EXPECT_EQ(p.height, kH);
            EXPECT_EQ(p.depth, c.depth);
            EXPECT_EQ(p.type, c.type);
            EXPECT_EQ(p.dpi, page * 300);
            for (unsigned y = 0; y < kH; ++y)
                for (unsigned x = 0; x < kW; ++x) {
                    const unsigned char* px = &p.rgb[(static_cast<size_t>(y) * kW + x) * 3];
                    const bool ink = x < kW / 2;
                    // At x = 7 this wants 0,0,0 for black ink or 255,0,0 for red; from x = 8 on,
                    // 255,255,255.
                    const unsigned char want[3] = {static_cast<unsigned char>(ink && !c.red ? 0 : 255),
                                                   static_cast<unsigned char>(ink ? 0 : 255),
                                                   static_cast<unsigned char>(ink ? 0 : 255)};
                    ASSERT_EQ(std::vector<unsigned char>(px, px + 3), std::vector<unsigned char>(want, want + 3))
                        << "pixel " << x << "," << y << " of page " << page;
                }
        }
    }
}

// The filter keeps the page list under the job's title in a folder of its
// own: the list names the pictures from there.
TEST(CupsRaster, NamesThePicturesFromThePageListsFolder) {
    // Script and picture share the name page-1.png in sibling folders, so the list has to climb
    // out of doc with "../pages/", and neither file may overwrite the other.
    zt::TempRoot root;
    std::filesystem::create_directories(root.Path("doc"));
    std::filesystem::create_directories(root.Path("pages"));
    WriteRaster(root.Path("in.ras"), {Header(CUPS_CSPACE_K, 1, 300)});
    if (HasFatalFailure()) return;
    const int fd = ::open(root.Path("in.ras").c_str(), O_RDONLY);
    size_t pages = 0;
    std::string error;
    // A title that is the name of a picture.
    ASSERT_TRUE(CupsRaster_ToPictures(fd, root.Path("pages"), root.Path("doc/page-1.png"), &pages, &error)) << error;
    ::close(fd);
    EXPECT_EQ(Slurp(root.Path("doc/page-1.png")),
              "# The pages of a CUPS raster stream, each at its own resolution.\n"
              "image \"../pages/page-1.png\" actual\n");
    Picture p;
    // Decoding it proves that this one is the PNG, while the file of the same name in doc is the
    // text list.
    EXPECT_TRUE(ReadPicture(root.Path("pages/page-1.png"), &p));
}

TEST(CupsRaster, RefusesWhatItCannotPrint) {
    struct Case {
        const char* what;
        std::vector<cups_page_header2_t> pages;
        long cutAt;
        const char* error;  // the start of the message
    };
    // Used as the second page after a good one, so the message has to count pages and say 2.
    cups_page_header2_t rgb16 = Header(CUPS_CSPACE_RGB, 16, 300);
    cups_page_header2_t noDpi = Header(CUPS_CSPACE_K, 8, 0);
    // Cutting at 1800 bytes leaves the 4-byte sync word and the 1796-byte page header but no
    // pixels, so the header is read and the first line fails. The 6 in the first message is the
    // value of CUPS_CSPACE_CMYK.
    const Case cases[] = {
        {"CMYK", {Header(CUPS_CSPACE_CMYK, 8, 300)}, 0, "raster page 1: colour space 6 is not offered"},
        {"16-bit RGB", {Header(CUPS_CSPACE_K, 8, 300), rgb16}, 0, "raster page 2: 16 bits per colour"},
        {"no resolution", {noDpi}, 0, "raster page 1 has no resolution"},
        {"cut short", {Header(CUPS_CSPACE_K, 8, 300)}, 1800, "raster page 1: the raster stream ends in page line"},
        {"no page", {}, 0, "the raster stream holds no page"},
    };
    zt::TempRoot root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = root.Path("in.ras");
        // The same file serves each case: O_TRUNC empties it first, so nothing of a longer earlier
        // stream remains.
        WriteRaster(path, c.pages, c.cutAt);
        if (HasFatalFailure()) return;
        const int fd = ::open(path.c_str(), O_RDONLY);
        size_t pages = 9;
        std::string error;
        EXPECT_FALSE(CupsRaster_ToPictures(fd, root.Dir(), root.Path("doc"), &pages, &error));
        ::close(fd);
        // rfind at position 0 is a "starts with" check, so the message may go on with further
        // detail.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

// Three versions of the sync word, each in both byte orders, are accepted. The length passed is
// strlen, so "RaS" tests a head of only three bytes, and "RaS4" a fourth byte that belongs to no
// version.
TEST(CupsRaster, KnowsTheSyncWords) {
    struct Case {
        const char* head;
        bool raster;
    };
    const Case cases[] = {{"RaSt", true}, {"tSaR", true}, {"RaS2", true}, {"2SaR", true}, {"RaS3", true},
                          {"3SaR", true}, {"%PDF", false}, {"RaS", false}, {"RaS4", false}};
    for (const Case& c : cases)
        EXPECT_EQ(CupsRaster_Sniff(reinterpret_cast<const unsigned char*>(c.head), std::strlen(c.head)), c.raster)
            << c.head;
}

}  // namespace
