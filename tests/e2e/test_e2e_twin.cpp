// A twin-colour page through the whole chain, each program its own process:
// a drawing script with a black box and a red box drawn over part of it,
// printed with the command-line tool to the simulated printer over simulated
// USB. The printer's picture of the sheet side is one picture the size of
// the page, red where red was drawn (also where it covers the black), black
// where only black was drawn, white elsewhere; with --planes each plane is
// also written on its own; `zep7k1 decode` of the same stream gives the same
// pictures.
#include "e2e_proc.h"
#include "testroot.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::Json;

constexpr double kPxPerMm = 600.0 / 25.4;

// Black box 20..100 x 20..60 mm, red box 80..160 x 40..100 mm over its
// lower right corner.
const char kScript[] =
    "pen none\n"
    "brush black\n"
    "rect 20mm 20mm 100mm 60mm\n"
    "brush red\n"
    "rect 80mm 40mm 160mm 100mm\n";

enum Colour { White, Black, Red, Other };

struct Picture {
    uint32_t w = 0, h = 0;
    int colourType = -1;  // of the file
    std::vector<uint8_t> rgb;
    Colour At(uint32_t x, uint32_t y) const {
        const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
        if (p[0] == 255 && p[1] == 255 && p[2] == 255) return White;
        if (p[0] == 0 && p[1] == 0 && p[2] == 0) return Black;
        if (p[0] == 255 && p[1] == 0 && p[2] == 0) return Red;
        return Other;
    }
};

bool Read(const std::string& path, Picture* out) {
    const std::string bytes = e2e::Slurp(path);
    if (bytes.size() < 26) return false;
    out->colourType = static_cast<uint8_t>(bytes[25]);
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return false;
    img.format = PNG_FORMAT_RGB;
    out->rgb.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, out->rgb.data(), 0, nullptr)) return false;
    out->w = img.width;
    out->h = img.height;
    return true;
}

struct Box {
    uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;  // x1, y1 past the last pixel
    void Add(uint32_t x, uint32_t y) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x + 1);
        y1 = std::max(y1, y + 1);
    }
    bool In(uint32_t x, uint32_t y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
    double WidthMm() const { return (x1 - x0) / kPxPerMm; }
    double HeightMm() const { return (y1 - y0) / kPxPerMm; }
};

TEST(E2eTwin, RedOverBlackAsOnePicture) {
    zt::TempRoot root;
    e2e::Printer printer;
    ASSERT_TRUE(printer.Start(root.Dir(), {"--usb", "USB001", "--planes"})) << printer.Log();
    auto add = e2e::Zep7k1({"printer", "add", "Twin", "--port", "USB001"});
    ASSERT_EQ(add.code, 0) << add.out << add.err;
    const std::string script = root.Path("twin.txt");
    std::ofstream(script) << kScript;
    auto print = e2e::Zep7k1({"print", "--printer", "Twin", "--paper", "A4", "--twin-colour", "on", script});
    ASSERT_EQ(print.code, 0) << print.out << print.err;
    ASSERT_TRUE(printer.WaitForJob(1, 20000)) << printer.Log();
    const std::string dir = printer.JobDir(1);
    const Json rep = e2e::ReadJson(dir + "/report.json");
    ASSERT_TRUE(rep.is_object());
    ASSERT_TRUE(rep.at("ok").get<bool>()) << e2e::Slurp(dir + "/report.json");
    const Json& page = rep.at("jobs").at(0).at("pages").at(0);
    ASSERT_EQ(page.at("planes").get<int>(), 2);
    const uint32_t streamW = page.at("width").get<uint32_t>(), streamH = page.at("height").get<uint32_t>();

    Picture sheet;
    ASSERT_TRUE(Read(dir + "/page-0001.png", &sheet));
    EXPECT_EQ(sheet.colourType, 3) << "a palette picture";
    ASSERT_EQ(sheet.w, streamW);
    ASSERT_EQ(sheet.h, streamH / 2) << "the size of the page, not both planes stacked";

    // Where each colour is, and nothing but white, black and red.
    Box red, black;
    size_t others = 0;
    for (uint32_t y = 0; y < sheet.h; ++y)
        for (uint32_t x = 0; x < sheet.w; ++x) switch (sheet.At(x, y)) {
            case Red: red.Add(x, y); break;
            case Black: black.Add(x, y); break;
            case Other: ++others; break;
            case White: break;
            }
    EXPECT_EQ(others, 0u);
    // The boxes as drawn: red 80 x 60 mm, black 80 x 40 mm, red covering
    // the black box's lower right 20 x 20 mm.
    EXPECT_NEAR(red.WidthMm(), 80, 0.2);
    EXPECT_NEAR(red.HeightMm(), 60, 0.2);
    EXPECT_NEAR(black.WidthMm(), 80, 0.2);
    EXPECT_NEAR(black.HeightMm(), 40, 0.2);
    EXPECT_NEAR((red.x0 - black.x0) / kPxPerMm, 60, 0.2);
    EXPECT_NEAR((red.y0 - black.y0) / kPxPerMm, 20, 0.2);
    // Pixel by pixel: red all over the red box, black over the rest of the
    // black box, white everywhere else.
    size_t wrong = 0;
    for (uint32_t y = 0; y < sheet.h; ++y)
        for (uint32_t x = 0; x < sheet.w; ++x) {
            const Colour want = red.In(x, y) ? Red : black.In(x, y) ? Black : White;
            wrong += sheet.At(x, y) != want;
        }
    EXPECT_EQ(wrong, 0u);

    // The planes on their own: the red plane has the red box alone, the
    // black plane ink wherever the sheet is black and nowhere outside the
    // black box.
    ASSERT_TRUE(page.at("plane_pngs").is_array()) << page.dump();
    Picture planeBlack, planeRed;
    ASSERT_TRUE(Read(dir + "/" + page.at("plane_pngs").at(0).get<std::string>(), &planeBlack));
    ASSERT_TRUE(Read(dir + "/" + page.at("plane_pngs").at(1).get<std::string>(), &planeRed));
    ASSERT_EQ(planeBlack.w, sheet.w);
    ASSERT_EQ(planeBlack.h, sheet.h);
    ASSERT_EQ(planeRed.w, sheet.w);
    ASSERT_EQ(planeRed.h, sheet.h);
    size_t planeWrong = 0;
    for (uint32_t y = 0; y < sheet.h; ++y)
        for (uint32_t x = 0; x < sheet.w; ++x) {
            planeWrong += (planeRed.At(x, y) == Black) != red.In(x, y);
            const bool k = planeBlack.At(x, y) == Black;
            planeWrong += k ? !black.In(x, y) : sheet.At(x, y) == Black;
        }
    EXPECT_EQ(planeWrong, 0u);

    // `zep7k1 decode` of the same stream: the same picture.
    const std::string out = root.Path("decoded");
    auto dec = e2e::Zep7k1({"decode", dir + "/stream.bin", "--out", out});
    ASSERT_EQ(dec.code, 0) << dec.out << dec.err;
    EXPECT_EQ(e2e::Slurp(out + "/page-0001.png"), e2e::Slurp(dir + "/page-0001.png"));
    EXPECT_FALSE(fs::exists(out + "/page-0001-black.png")) << "the planes only when asked for";
    EXPECT_EQ(printer.Stop(), 0);
}

}  // namespace
