// The image toolkit's file operations and picture readers: BMP files made
// and read, malformed BMPs refused, PNG/JPEG/PBM pictures converted, and
// the watermark chain from a picture to a halftoned page overlay. Fixtures
// are built here, in a fresh machine root per test.
#include "common/dbg.h"
#include "common/ibitmap.h"
#include "win32/kernel.h"
#include "zplat/imaging.h"
#include "zplat/imgfile.h"

#include "testroot.h"

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

void Put16(Bytes& b, size_t at, unsigned v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t Get32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
unsigned Get16(const Bytes& b, size_t at) {
    return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}

// A BMP as a writer might make it, with every field under the test's
// control. Pixels are given top line first, each line packed; the builder
// pads and orders them.
struct BmpFields {
    int width = 1;
    int height = 1;  // negative: stored top-down
    int bits = 8;
    uint32_t compression = BI_RGB;
    uint32_t biSize = 40;
    std::vector<RGBQUAD> palette;  // written as given
    int64_t clrUsed = -1;          // -1: palette.size()
    std::vector<uint32_t> masks;   // after a 40-byte header, or inside a larger one
    int64_t offBits = -1;          // -1: right after the palette
    int gap = 0;                   // bytes between the palette and the pixels
    int32_t ppm = 0;
    std::vector<Bytes> rows;       // top line first, packed
};

Bytes MakeBmp(const BmpFields& s) {
    const int absH = std::abs(s.height);
    const size_t lb = ((static_cast<size_t>(s.width) * s.bits + 31) / 32) * 4;
    const bool core = s.biSize == 12;
    const size_t entry = core ? 3 : 4;
    const size_t maskBytes = (s.biSize == 40 && !s.masks.empty()) ? 4 * s.masks.size() : 0;
    const size_t palStart = 14 + s.biSize + maskBytes;
    const size_t dataStart = palStart + entry * s.palette.size() + s.gap;
    Bytes b(dataStart + lb * absH, '\0');
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, static_cast<uint32_t>(b.size()));
    Put32(b, 10, static_cast<uint32_t>(s.offBits >= 0 ? s.offBits : dataStart));
    Put32(b, 14, s.biSize);
    if (core) {
        Put16(b, 18, s.width);
        Put16(b, 20, s.height);
        Put16(b, 22, 1);
        Put16(b, 24, s.bits);
    } else {
        Put32(b, 18, static_cast<uint32_t>(s.width));
        Put32(b, 22, static_cast<uint32_t>(s.height));
        Put16(b, 26, 1);
        Put16(b, 28, s.bits);
        Put32(b, 30, s.compression);
        Put32(b, 34, static_cast<uint32_t>(lb * absH));
        Put32(b, 38, static_cast<uint32_t>(s.ppm));
        Put32(b, 42, static_cast<uint32_t>(s.ppm));
        Put32(b, 46, static_cast<uint32_t>(s.clrUsed >= 0 ? s.clrUsed : s.palette.size()));
        for (size_t i = 0; i < s.masks.size(); ++i) Put32(b, 14 + 40 + 4 * i, s.masks[i]);
    }
    for (size_t i = 0; i < s.palette.size(); ++i) {
        b[palStart + entry * i] = static_cast<char>(s.palette[i].rgbBlue);
        b[palStart + entry * i + 1] = static_cast<char>(s.palette[i].rgbGreen);
        b[palStart + entry * i + 2] = static_cast<char>(s.palette[i].rgbRed);
    }
    for (int y = 0; y < absH && y < static_cast<int>(s.rows.size()); ++y) {
        int stored = s.height > 0 ? absH - 1 - y : y;
        std::memcpy(&b[dataStart + lb * stored], s.rows[y].data(), std::min(lb, s.rows[y].size()));
    }
    return b;
}

std::vector<RGBQUAD> GrayPalette(int n) {
    std::vector<RGBQUAD> p(n);
    for (int i = 0; i < n; ++i) {
        BYTE v = static_cast<BYTE>(n == 256 ? i : i * 255 / (n - 1));
        p[i] = RGBQUAD{v, v, v, 0};
    }
    return p;
}

// An independent reading of the BMPs the toolkit writes: 40-byte header,
// BI_RGB, bottom-up.
struct Bmp {
    Bytes raw;
    int width() const { return static_cast<int32_t>(Get32(raw, 18)); }
    int height() const { return static_cast<int32_t>(Get32(raw, 22)); }
    int bits() const { return static_cast<int>(Get16(raw, 28)); }
    uint32_t offset() const { return Get32(raw, 10); }
    size_t lineBytes() const { return ((static_cast<size_t>(width()) * bits() + 31) / 32) * 4; }
    // Byte i of line y counted from the top.
    BYTE at(int y, size_t i) const {
        return static_cast<BYTE>(raw[offset() + lineBytes() * (height() - 1 - y) + i]);
    }
    int bit(int y, int x) const { return (at(y, x / 8) >> (7 - x % 8)) & 1; }
};

class ImageFiles : public ::testing::Test {
protected:
    zt::TempRoot root;
    std::u16string W(const std::string& name) { return u"C:\\Windows\\temp\\" + Utf8ToUtf16(name); }
    LPCWSTR P(const std::string& name) {
        names_.push_back(W(name));
        return names_.back().c_str();
    }
    std::string Real(const std::string& name) { return zplat::MapPath(W(name)); }
    void Write(const std::string& name, const Bytes& bytes) {
        std::filesystem::create_directories(std::filesystem::path(Real(name)).parent_path());
        zt::WriteFile(Real(name), bytes);
    }
    Bmp Read(const std::string& name) { return Bmp{zt::ReadFile(Real(name))}; }
    IBITMAP obj{};
    void SetUp() override {
        iBitmap_Init(&obj);
        std::filesystem::create_directories(std::filesystem::path(Real("x")).parent_path());
    }
    void TearDown() override { iBitmap_Term(&obj); }

private:
    std::vector<std::u16string> names_;
};

// --- create ---

TEST_F(ImageFiles, CreateOneBitAt600Dpi) {
    ASSERT_EQ(iBitmap_CreateBMP(&obj, P("a.bmp"), 1, 600, 100, 3), IBMP_OK);
    Bmp b = Read("a.bmp");
    EXPECT_EQ(b.raw.substr(0, 2), "BM");
    EXPECT_EQ(b.offset(), 62u);
    EXPECT_EQ(Get32(b.raw, 2), 62u + 16 * 3);  // file size
    EXPECT_EQ(b.raw.size(), 62u + 16 * 3);
    EXPECT_EQ(Get32(b.raw, 14), 40u);
    EXPECT_EQ(b.width(), 100);
    EXPECT_EQ(b.height(), 3);
    EXPECT_EQ(Get32(b.raw, 34), 48u);     // image size
    EXPECT_EQ(Get32(b.raw, 38), 23622u);  // pixels per metre
    EXPECT_EQ(Get32(b.raw, 42), 23622u);
    EXPECT_EQ(Get32(b.raw, 46), 2u);      // colours used
    EXPECT_EQ(Get32(b.raw, 54), 0u);      // black
    EXPECT_EQ(Get32(b.raw, 58), 0x00FFFFFFu);  // white
    for (size_t i = 62; i < b.raw.size(); ++i) ASSERT_EQ(b.raw[i], 0);
}

TEST_F(ImageFiles, CreateDepthsAndFailures) {
    ASSERT_EQ(iBitmap_CreateBMP(&obj, P("g.bmp"), 8, 300, 5, 2), IBMP_OK);
    Bmp g = Read("g.bmp");
    EXPECT_EQ(g.offset(), 1078u);
    EXPECT_EQ(g.raw.size(), 1078u + 8 * 2);
    EXPECT_EQ(Get32(g.raw, 38), 11811u);  // 300 * 10000 / 254, truncated
    ASSERT_EQ(iBitmap_CreateBMP(&obj, P("c.bmp"), 24, 600, 5, 2), IBMP_OK);
    EXPECT_EQ(Read("c.bmp").offset(), 54u);
    ASSERT_EQ(iBitmap_CreateBMP(&obj, P("f.bmp"), 4, 600, 3, 1), IBMP_OK);
    Bmp f = Read("f.bmp");
    EXPECT_EQ(f.offset(), 54u + 64);
    EXPECT_EQ(static_cast<BYTE>(f.raw[54 + 4 * 15]), 255);
    EXPECT_EQ(static_cast<BYTE>(f.raw[54 + 4 * 14]), 224);

    EXPECT_EQ(iBitmap_CreateBMP(&obj, P("x.bmp"), 32, 600, 5, 2), IBMP_ERR_IMAGE);
    EXPECT_EQ(iBitmap_CreateBMP(&obj, P("nofolder\\x.bmp"), 1, 600, 5, 2), IBMP_ERR_OPEN);
    EXPECT_EQ(iBitmap_CreateBMP(&obj, u"", 1, 600, 5, 2), IBMP_ERR_ARG);
    EXPECT_EQ(iBitmap_CreateBMP(&obj, P("z.bmp"), 8, 600, 0, 2), IBMP_ERR_IMAGE);
}

TEST_F(ImageFiles, CreateWithPixelData) {
    // Two padded 1-bit lines, bottom first.
    const BYTE data[8] = {0xF0, 0, 0, 0, 0x0F, 0, 0, 0};
    ASSERT_EQ(iBitmap_CreateBMP(&obj, P("d.bmp"), 1, 600, 8, 2, data, sizeof(data)), IBMP_OK);
    Bmp d = Read("d.bmp");
    EXPECT_EQ(d.at(1, 0), 0xF0);  // bottom line
    EXPECT_EQ(d.at(0, 0), 0x0F);
    EXPECT_EQ(iBitmap_CreateBMP(&obj, P("e.bmp"), 1, 600, 8, 3, data, sizeof(data)), IBMP_ERR_ARG);
}

// --- the reader: malformed files ---

BmpFields Gray8(int w, int h) {
    BmpFields s;
    s.width = w;
    s.height = h;
    s.bits = 8;
    s.palette = GrayPalette(256);
    for (int y = 0; y < std::abs(h); ++y) {
        Bytes row(w, '\0');
        for (int x = 0; x < w; ++x) row[x] = static_cast<char>(x * 10 + y);
        s.rows.push_back(row);
    }
    return s;
}

int OpenRc(const Bytes& b) {
    IMGFILE_BMP* bmp = nullptr;
    int rc = ImgFile_BmpOpenMemory(reinterpret_cast<const BYTE*>(b.data()), b.size(), &bmp);
    EXPECT_EQ(rc == IBMP_OK, bmp != nullptr);
    ImgFile_BmpClose(bmp);
    return rc;
}

TEST(BmpReader, RefusesMalformedHeaders) {
    const Bytes good = MakeBmp(Gray8(5, 3));
    ASSERT_EQ(OpenRc(good), IBMP_OK);
    struct Case {
        const char* what;
        Bytes bytes;
        int rc;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", Bytes(), IBMP_ERR_IO});
    cases.push_back({"shorter than the file header", good.substr(0, 12), IBMP_ERR_IO});
    cases.push_back({"info header cut short", good.substr(0, 40), IBMP_ERR_IO});
    cases.push_back({"pixel data cut short", good.substr(0, good.size() - 1), IBMP_ERR_IO});
    cases.push_back({"palette cut short", good.substr(0, 54 + 100), IBMP_ERR_IO});
    {
        Bytes b = good;
        b[0] = 'X';
        cases.push_back({"no signature", b, IBMP_ERR_IMAGE});
    }
    {
        Bytes b = good;
        Put32(b, 10, static_cast<uint32_t>(b.size() + 1));
        cases.push_back({"bfOffBits past the end", b, IBMP_ERR_IMAGE});
    }
    {
        Bytes b = good;
        Put32(b, 10, static_cast<uint32_t>(b.size() - 4));
        cases.push_back({"bfOffBits leaves too little data", b, IBMP_ERR_IO});
    }
    {
        Bytes b = good;
        Put32(b, 10, 100);
        cases.push_back({"bfOffBits inside the palette", b, IBMP_ERR_IMAGE});
    }
    for (uint32_t size : {0u, 8u, 11u, 39u, 41u, 125u, 200u, 0xFFFFFFFFu}) {
        Bytes b = good;
        Put32(b, 14, size);
        cases.push_back({"biSize not a header size", b, IBMP_ERR_IMAGE});
    }
    {
        BmpFields s = Gray8(5, 3);
        s.width = 70000;
        s.rows.clear();
        cases.push_back({"width past 65535", MakeBmp(s), IBMP_ERR_IMAGE});
    }
    {
        Bytes b = good;
        Put32(b, 22, static_cast<uint32_t>(-70000));
        cases.push_back({"top-down height past 65535", b, IBMP_ERR_IMAGE});
        Put32(b, 22, 0x80000000u);
        cases.push_back({"height INT_MIN", b, IBMP_ERR_IMAGE});
        Put32(b, 22, 0);
        cases.push_back({"height 0", b, IBMP_ERR_IMAGE});
        Bytes c = good;
        Put32(c, 18, static_cast<uint32_t>(-5));
        cases.push_back({"negative width", c, IBMP_ERR_IMAGE});
    }
    {
        Bytes b = good;
        Put32(b, 18, 60000);
        Put32(b, 22, 60000);
        cases.push_back({"huge sides, tiny file", b, IBMP_ERR_IO});
        Put16(b, 28, 32);
        cases.push_back({"line past 65535 bytes", b, IBMP_ERR_IMAGE});
    }
    {
        Bytes b = good;
        Put32(b, 46, 1000);
        cases.push_back({"palette overflow", b, IBMP_ERR_IMAGE});
        Put32(b, 46, 0xFFFFFFFFu);
        cases.push_back({"palette count wraps", b, IBMP_ERR_IMAGE});
    }
    {
        Bytes b = good;
        Put32(b, 30, BI_RLE8);
        cases.push_back({"RLE8", b, IBMP_ERR_IMAGE});
        Put32(b, 30, BI_BITFIELDS);
        cases.push_back({"bit fields at 8 bits", b, IBMP_ERR_IMAGE});
        Put32(b, 30, 99);
        cases.push_back({"unknown compression", b, IBMP_ERR_IMAGE});
        Put32(b, 30, BI_RGB);
        Put16(b, 28, 2);
        cases.push_back({"2 bits per pixel", b, IBMP_ERR_IMAGE});
    }
    {
        BmpFields s;
        s.width = 2;
        s.height = 2;
        s.bits = 16;
        s.compression = BI_BITFIELDS;
        s.masks = {0xF800, 0x0FE0, 0x001F};
        cases.push_back({"overlapping bit fields", MakeBmp(s), IBMP_ERR_IMAGE});
        s.masks = {0xF800, 0x0000, 0x001F};
        cases.push_back({"empty bit field", MakeBmp(s), IBMP_ERR_IMAGE});
        s.masks = {0xF100, 0x07E0, 0x001F};
        cases.push_back({"broken bit field", MakeBmp(s), IBMP_ERR_IMAGE});
        s.masks = {0xF8000, 0x07E0, 0x001F};
        cases.push_back({"bit field past 16 bits", MakeBmp(s), IBMP_ERR_IMAGE});
        Bytes cut = MakeBmp(s).substr(0, 60);
        cases.push_back({"bit fields cut short", cut, IBMP_ERR_IO});
    }
    for (const auto& c : cases) EXPECT_EQ(OpenRc(c.bytes), c.rc) << c.what;
}

TEST(BmpReader, FuzzRegressionInputsAreRefusedOrRead) {
    // Every byte of a valid header flipped to 0xFF in turn: the reader must
    // give a result without reading past the buffer (checked under ASan).
    const Bytes good = MakeBmp(Gray8(5, 3));
    for (size_t i = 0; i < 54; ++i) {
        Bytes b = good;
        b[i] = static_cast<char>(0xFF);
        IMGFILE_BMP* bmp = nullptr;
        int rc = ImgFile_BmpOpenMemory(reinterpret_cast<const BYTE*>(b.data()), b.size(), &bmp);
        if (rc == IBMP_OK) {
            const IMGFILE_BMPINFO* info = ImgFile_BmpInfo(bmp);
            std::vector<BYTE> lines(static_cast<size_t>(info->lineBytes) * info->height);
            EXPECT_EQ(ImgFile_BmpReadLines(bmp, 0, info->height, lines.data(), info->lineBytes), IBMP_OK);
        }
        ImgFile_BmpClose(bmp);
    }
}

// --- the reader: what it accepts ---

std::vector<BYTE> AllLines(const Bytes& b, IMGFILE_BMPINFO* infoOut = nullptr) {
    IMGFILE_BMP* bmp = nullptr;
    EXPECT_EQ(ImgFile_BmpOpenMemory(reinterpret_cast<const BYTE*>(b.data()), b.size(), &bmp), IBMP_OK);
    if (!bmp) return {};
    const IMGFILE_BMPINFO* info = ImgFile_BmpInfo(bmp);
    if (infoOut) *infoOut = *info;
    std::vector<BYTE> bgr(static_cast<size_t>(info->width) * 3 * info->height);
    std::vector<BYTE> line(info->lineBytes);
    // Top line first.
    for (LONG y = 0; y < info->height; ++y) {
        EXPECT_EQ(ImgFile_BmpReadLines(bmp, info->height - 1 - y, 1, line.data(), line.size()), IBMP_OK);
        ImgFile_BmpLineToBGR(info, line.data(), bgr.data() + static_cast<size_t>(y) * info->width * 3);
    }
    ImgFile_BmpClose(bmp);
    return bgr;
}

TEST(BmpReader, BottomUpAndTopDownReadAlike) {
    BmpFields up = Gray8(6, 4), down = Gray8(6, -4);
    IMGFILE_BMPINFO a{}, b{};
    auto pa = AllLines(MakeBmp(up), &a);
    auto pb = AllLines(MakeBmp(down), &b);
    EXPECT_FALSE(a.topDown);
    EXPECT_TRUE(b.topDown);
    EXPECT_EQ(b.height, 4);
    EXPECT_EQ(pa, pb);
    EXPECT_EQ(pa[3 * (1 * 6 + 2)], 2 * 10 + 1);  // pixel (2, 1) from the top
    // Several lines at once, bottom-up order, from a top-down file.
    IMGFILE_BMP* bmp = nullptr;
    Bytes d = MakeBmp(down);
    ASSERT_EQ(ImgFile_BmpOpenMemory(reinterpret_cast<const BYTE*>(d.data()), d.size(), &bmp), IBMP_OK);
    std::vector<BYTE> two(16);
    ASSERT_EQ(ImgFile_BmpReadLines(bmp, 1, 2, two.data(), 8), IBMP_OK);
    EXPECT_EQ(two[1], 10 + 2);  // bottom-up line 1 is line 2 from the top
    EXPECT_EQ(two[8 + 1], 10 + 1);
    EXPECT_EQ(ImgFile_BmpReadLines(bmp, 3, 2, two.data(), 8), IBMP_ERR_ARG);  // past the top
    ImgFile_BmpClose(bmp);
}

TEST(BmpReader, HonoursBiSizeAndBfOffBits) {
    BmpFields s = Gray8(3, 2);
    s.biSize = 124;  // the largest header
    s.gap = 37;      // and a gap before the pixels
    auto ref = AllLines(MakeBmp(Gray8(3, 2)));
    EXPECT_EQ(AllLines(MakeBmp(s)), ref);
    s.biSize = 108;
    EXPECT_EQ(AllLines(MakeBmp(s)), ref);
    // The core header: 16-bit sides, 3-byte palette entries.
    BmpFields core = Gray8(3, 2);
    core.biSize = 12;
    EXPECT_EQ(AllLines(MakeBmp(core)), ref);
    // Its palette has no count: what lies before the pixel data.
    BmpFields core8 = core;
    core8.palette = GrayPalette(8);
    core8.rows = {Bytes("\x01\x07\x03", 3), Bytes("\x00\x05\x06", 3)};
    IMGFILE_BMPINFO ci{};
    auto cp = AllLines(MakeBmp(core8), &ci);
    EXPECT_EQ(ci.paletteEntries, 8);
    EXPECT_EQ(cp[3 * 1], 255);          // index 7 of 8 grays
    EXPECT_EQ(cp[3 * 4], 5 * 255 / 7);  // second line, index 5
    // A palette shorter than the depth: the rest is black.
    BmpFields small = Gray8(3, 2);
    small.palette = GrayPalette(16);
    IMGFILE_BMPINFO info{};
    auto px = AllLines(MakeBmp(small), &info);
    EXPECT_EQ(info.paletteEntries, 16);
    EXPECT_EQ(px[3 * 1], 17 * 10);  // index 10 of a 16-gray palette
    EXPECT_EQ(px[3 * 2], 0);        // index 20: no entry
}

TEST(BmpReader, BitFieldsAndAlpha) {
    // 16-bit 5-6-5.
    BmpFields s;
    s.width = 3;
    s.height = 1;
    s.bits = 16;
    s.compression = BI_BITFIELDS;
    s.masks = {0xF800, 0x07E0, 0x001F};
    s.rows = {Bytes("\x00\xF8\xE0\x07\x1F\x00", 6)};
    IMGFILE_BMPINFO info{};
    auto px = AllLines(MakeBmp(s), &info);
    EXPECT_FALSE(info.plainLayout);
    EXPECT_EQ(px, (std::vector<BYTE>{0, 0, 255, 0, 255, 0, 255, 0, 0}));
    // 32-bit with an alpha mask in a V5 header: composited onto white.
    BmpFields a;
    a.width = 3;
    a.height = 1;
    a.bits = 32;
    a.compression = BI_BITFIELDS;
    a.biSize = 124;
    a.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    a.rows = {Bytes("\x00\x00\xFF\xFF"  // opaque red
                    "\x00\x00\xFF\x00"  // transparent
                    "\x00\x00\x00\x80",  // half black
                    12)};
    px = AllLines(MakeBmp(a), &info);
    EXPECT_TRUE(info.useAlpha);
    EXPECT_EQ(px, (std::vector<BYTE>{0, 0, 255, 255, 255, 255, 127, 127, 127}));
    // The same mask with every alpha 0: the mask is ignored.
    a.rows = {Bytes("\x00\x00\xFF\x00\x00\xFF\x00\x00\x10\x20\x30\x00", 12)};
    px = AllLines(MakeBmp(a), &info);
    EXPECT_FALSE(info.useAlpha);
    EXPECT_EQ(px, (std::vector<BYTE>{0, 0, 255, 0, 255, 0, 0x10, 0x20, 0x30}));
}

TEST_F(ImageFiles, FileAndMemoryReadersAgree) {
    const Bytes b = MakeBmp(Gray8(7, -5));
    Write("m.bmp", b);
    IMGFILE_BMP* f = nullptr;
    ASSERT_EQ(ImgFile_BmpOpen(P("m.bmp"), &f), IBMP_OK);
    std::vector<BYTE> fromFile(8 * 5), fromMem(8 * 5);
    ASSERT_EQ(ImgFile_BmpReadLines(f, 0, 5, fromFile.data(), 8), IBMP_OK);
    ImgFile_BmpClose(f);
    IMGFILE_BMP* m = nullptr;
    ASSERT_EQ(ImgFile_BmpOpenMemory(reinterpret_cast<const BYTE*>(b.data()), b.size(), &m), IBMP_OK);
    ASSERT_EQ(ImgFile_BmpReadLines(m, 0, 5, fromMem.data(), 8), IBMP_OK);
    ImgFile_BmpClose(m);
    EXPECT_EQ(fromFile, fromMem);
    EXPECT_EQ(ImgFile_BmpOpen(P("missing.bmp"), &f), IBMP_ERR_OPEN);
    Write("cut.bmp", b.substr(0, b.size() - 3));
    EXPECT_EQ(ImgFile_BmpOpen(P("cut.bmp"), &f), IBMP_ERR_IO);
    EXPECT_EQ(f, nullptr);
}

// --- gray ---

TEST_F(ImageFiles, ConvertToGrayByDepth) {
    // 24 bits: (b, g, r) = (0, 0, 255) is 76; the file keeps its dpi.
    BmpFields c;
    c.width = 2;
    c.height = 1;
    c.bits = 24;
    c.ppm = 23622;
    c.rows = {Bytes("\x00\x00\xFF\xFF\xFF\xFF", 6)};
    Write("c.bmp", MakeBmp(c));
    ASSERT_EQ(iBitmap_ConvertToGray(&obj, P("c.bmp"), P("g.bmp")), IBMP_OK);
    Bmp g = Read("g.bmp");
    EXPECT_EQ(g.bits(), 8);
    EXPECT_EQ(g.offset(), 1078u);
    EXPECT_EQ(Get32(g.raw, 38), 23622u);
    EXPECT_EQ(g.at(0, 0), 76);
    EXPECT_EQ(g.at(0, 1), 255);

    // 1 bit with white first in the palette: the palette decides.
    BmpFields m;
    m.width = 8;
    m.height = 1;
    m.bits = 1;
    m.palette = {RGBQUAD{255, 255, 255, 0}, RGBQUAD{0, 0, 0, 0}};
    m.rows = {Bytes("\xF0", 1)};
    Write("m.bmp", MakeBmp(m));
    ASSERT_EQ(iBitmap_ConvertToGray(&obj, P("m.bmp"), P("mg.bmp")), IBMP_OK);
    Bmp mg = Read("mg.bmp");
    EXPECT_EQ(mg.at(0, 0), 0);
    EXPECT_EQ(mg.at(0, 7), 255);

    // 16 bits 5-5-5: red weighs 30, blue 17.
    BmpFields h;
    h.width = 2;
    h.height = 1;
    h.bits = 16;
    h.rows = {Bytes("\x00\x7C\x1F\x00", 4)};
    Write("h.bmp", MakeBmp(h));
    ASSERT_EQ(iBitmap_ConvertToGray(&obj, P("h.bmp"), P("hg.bmp")), IBMP_OK);
    Bmp hg = Read("hg.bmp");
    EXPECT_EQ(hg.at(0, 0), 76);
    EXPECT_EQ(hg.at(0, 1), 43);

    // A top-down source comes out the right way up.
    Write("t.bmp", MakeBmp(Gray8(3, -3)));
    ASSERT_EQ(iBitmap_ConvertToGray(&obj, P("t.bmp"), P("tg.bmp")), IBMP_OK);
    Bmp tg = Read("tg.bmp");
    EXPECT_GT(tg.height(), 0);
    EXPECT_EQ(tg.at(0, 1), 10);
    EXPECT_EQ(tg.at(2, 1), 12);

    EXPECT_EQ(iBitmap_ConvertToGray(&obj, P("missing.bmp"), P("x.bmp")), IBMP_ERR_OPEN);
    EXPECT_EQ(iBitmap_ConvertToGray(&obj, u"", P("x.bmp")), IBMP_ERR_ARG);
}

// --- density ---

TEST_F(ImageFiles, DensityCurveOnGrayAndColour) {
    BmpFields s = Gray8(4, 1);
    s.rows = {Bytes("\x40\x80\xC8\xFF", 4)};  // 64, 128, 200, 255
    Write("s.bmp", MakeBmp(s));
    struct Case {
        int index;
        BYTE expect[4];
    } cases[] = {{0, {180, 215, 240, 255}}, {4, {1, 16, 96, 255}}, {2, {64, 128, 200, 255}}, {7, {1, 16, 96, 255}}};
    for (const auto& c : cases) {
        ASSERT_EQ(iBitmap_BMPApplyDensity(&obj, P("s.bmp"), P("d.bmp"), c.index, TRUE), IBMP_OK);
        Bmp d = Read("d.bmp");
        for (int x = 0; x < 4; ++x) EXPECT_EQ(d.at(0, x), c.expect[x]) << "index " << c.index << " x " << x;
    }
    // Without the apply flag the image is copied.
    ASSERT_EQ(iBitmap_BMPApplyDensity(&obj, P("s.bmp"), P("n.bmp"), 0, FALSE), IBMP_OK);
    EXPECT_EQ(Read("n.bmp").at(0, 1), 128);
    // 24 bits: each byte through the curve.
    BmpFields c;
    c.width = 1;
    c.height = 1;
    c.bits = 24;
    c.rows = {Bytes("\x40\x80\xC8", 3)};
    Write("c.bmp", MakeBmp(c));
    ASSERT_EQ(iBitmap_BMPApplyDensity(&obj, P("c.bmp"), P("cd.bmp"), 4), IBMP_OK);
    Bmp cd = Read("cd.bmp");
    EXPECT_EQ(cd.at(0, 1), 16);
    EXPECT_EQ(cd.at(0, 2), 96);
}

// --- fit ---

TEST_F(ImageFiles, FitRatioScaleSizes) {
    Write("s.bmp", MakeBmp(Gray8(100, 50)));
    struct Case {
        int boxW, boxH;
        float ratio;
        int fit, w, h;
    } cases[] = {
        {300, 300, 1.0f, 2, 300, 150},  // fits the box, keeps proportions
        {300, 300, 1.0f, 0, 100, 50},   // keeps the size
        {300, 300, 1.0f, 1, 100, 50},
        {50, 300, 1.0f, 2, 50, 25},     // reduction
        {300, 300, 0.5f, 0, 150, 75},   // the ratio against the box
        {300, 300, 0.5f, 2, 300, 150},  // fit type 2 ignores the ratio
    };
    for (const auto& c : cases) {
        ASSERT_EQ(iBitmap_BMPFitRatioScale(&obj, P("s.bmp"), P("t.bmp"), c.boxW, c.boxH, c.ratio, 1, c.fit), IBMP_OK);
        Bmp t = Read("t.bmp");
        EXPECT_EQ(t.width(), c.w) << c.boxW << "x" << c.boxH << " fit " << c.fit;
        EXPECT_EQ(t.height(), c.h);
        EXPECT_EQ(t.raw.size(), 1078 + t.lineBytes() * c.h);
        EXPECT_EQ(obj.hWork, nullptr);  // the scaler is released
    }
    // The same size copies the pixels.
    ASSERT_EQ(iBitmap_BMPFitRatioScale(&obj, P("s.bmp"), P("k.bmp"), 300, 300, 1.0f, 2, 0), IBMP_OK);
    EXPECT_EQ(Read("k.bmp").raw.substr(1078), zt::ReadFile(Real("s.bmp")).substr(1078));
    // Tall into a square.
    Write("tall.bmp", MakeBmp(Gray8(50, 100)));
    ASSERT_EQ(iBitmap_BMPFitRatioScale(&obj, P("tall.bmp"), P("t2.bmp"), 300, 300, 1.0f, 1, 2), IBMP_OK);
    EXPECT_EQ(Read("t2.bmp").width(), 150);
    EXPECT_EQ(Read("t2.bmp").height(), 300);
}

TEST_F(ImageFiles, FitRatioScaleArgumentsAndDepths) {
    Write("s.bmp", MakeBmp(Gray8(10, 10)));
    EXPECT_EQ(iBitmap_BMPFitRatioScale(&obj, P("s.bmp"), P("t.bmp"), 30, 30, 1.0f, 3, 2), IBMP_ERR_ARG);
    EXPECT_EQ(iBitmap_BMPFitRatioScale(&obj, P("s.bmp"), P("t.bmp"), 30, 30, 0.0f, 1, 2), IBMP_ERR_ARG);
    EXPECT_EQ(iBitmap_BMPFitRatioScale(&obj, P("s.bmp"), P("t.bmp"), 30, 30, -1.0f, 1, 2), IBMP_ERR_ARG);
    EXPECT_EQ(iBitmap_BMPFitRatioScale(&obj, P("s.bmp"), P("t.bmp"), 30, 30, 1.0f, 1, 5), IBMP_ERR_ARG);
    EXPECT_EQ(iBitmap_BMPFitRatioScale(&obj, u"", P("t.bmp"), 30, 30, 1.0f, 1, 2), IBMP_ERR_ARG);
    EXPECT_EQ(iBitmap_BMPFitRatioScale(&obj, P("s.bmp"), P("t.bmp"), 0, 30, 1.0f, 1, 2), IBMP_ERR_IMAGE);
    EXPECT_EQ(iBitmap_BMPFitRatioScale(&obj, P("s.bmp"), P("t.bmp"), 70000, 70000, 1.0f, 1, 2), IBMP_ERR_ARG);
    // 1-bit pixels can't be interpolated; copying them is fine.
    BmpFields m;
    m.width = 8;
    m.height = 2;
    m.bits = 1;
    m.palette = GrayPalette(2);
    m.rows = {Bytes("\xAA", 1), Bytes("\x55", 1)};
    Write("m.bmp", MakeBmp(m));
    EXPECT_EQ(iBitmap_BMPFitRatioScale(&obj, P("m.bmp"), P("t.bmp"), 16, 16, 1.0f, 1, 2), IBMP_ERR_IMAGE);
    ASSERT_EQ(iBitmap_BMPFitRatioScale(&obj, P("m.bmp"), P("t.bmp"), 16, 16, 1.0f, 1, 0), IBMP_OK);
    EXPECT_EQ(Read("t.bmp").at(0, 0), 0xAA);
    // 24 bits scale; a flat colour stays flat.
    BmpFields c;
    c.width = 3;
    c.height = 3;
    c.bits = 24;
    for (int y = 0; y < 3; ++y) c.rows.push_back(Bytes("\x10\x80\xF0\x10\x80\xF0\x10\x80\xF0", 9));
    Write("c.bmp", MakeBmp(c));
    ASSERT_EQ(iBitmap_BMPFitRatioScale(&obj, P("c.bmp"), P("ct.bmp"), 6, 6, 1.0f, 1, 2), IBMP_OK);
    Bmp ct = Read("ct.bmp");
    ASSERT_EQ(ct.width(), 6);
    ASSERT_EQ(ct.height(), 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
            ASSERT_EQ(ct.at(y, 3 * x), 0x10);
            ASSERT_EQ(ct.at(y, 3 * x + 2), 0xF0);
        }
    // 32 bits scale too (a depth the empty-file maker refuses).
    BmpFields q;
    q.width = 2;
    q.height = 2;
    q.bits = 32;
    q.rows = {Bytes("\x01\x02\x03\x00\x01\x02\x03\x00", 8), Bytes("\x01\x02\x03\x00\x01\x02\x03\x00", 8)};
    Write("q.bmp", MakeBmp(q));
    ASSERT_EQ(iBitmap_BMPFitRatioScale(&obj, P("q.bmp"), P("qt.bmp"), 4, 4, 1.0f, 1, 2), IBMP_OK);
    Bmp qt = Read("qt.bmp");
    EXPECT_EQ(qt.bits(), 32);
    EXPECT_EQ(qt.width(), 4);
    EXPECT_EQ(qt.at(3, 4 * 3 + 2), 3);
}

TEST_F(ImageFiles, FitRatioScaleFillsEveryTargetLine) {
    // Heights where h * (H / h) in floats falls short of H: the scaler
    // alone makes one line too few, and the last one must still be image.
    int found = 0;
    for (int h = 3; h < 400 && found < 3; ++h) {
        const int H = 997;
        float yr = static_cast<float>(H) / static_cast<float>(h);
        if (std::floor(static_cast<float>(h) * yr) >= H) continue;
        ++found;
        BmpFields s;
        s.width = 2;
        s.height = h;
        s.bits = 8;
        s.palette = GrayPalette(256);
        for (int y = 0; y < h; ++y) s.rows.push_back(Bytes(2, static_cast<char>(200)));
        Write("s.bmp", MakeBmp(s));
        // A wide box: the height decides (fit type 2, xr > yr).
        ASSERT_EQ(iBitmap_BMPFitRatioScale(&obj, P("s.bmp"), P("t.bmp"), 100000 / 50, H, 1.0f, 1, 2), IBMP_OK) << h;
        Bmp t = Read("t.bmp");
        ASSERT_EQ(t.height(), H);
        for (int y = 0; y < H; ++y) ASSERT_EQ(t.at(y, 0), 200) << "h " << h << " line " << y;
    }
    EXPECT_GT(found, 0);
}

// --- tile ---

TEST_F(ImageFiles, TileOrderFromTheTopLeft) {
    BmpFields s = Gray8(3, 3);
    s.rows = {Bytes("\x00\x01\x02", 3), Bytes("\x10\x11\x12", 3), Bytes("\x20\x21\x22", 3)};
    Write("s.bmp", MakeBmp(s));
    ASSERT_EQ(iBitmap_BMPTiledImage(&obj, P("s.bmp"), P("t.bmp"), 7, 7), IBMP_OK);
    Bmp t = Read("t.bmp");
    ASSERT_EQ(t.width(), 7);
    ASSERT_EQ(t.height(), 7);
    const int expectRow[7] = {0, 1, 2, 0, 1, 2, 0};
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 7; ++x) EXPECT_EQ(t.at(y, x), 0x10 * expectRow[y] + x % 3) << x << "," << y;
    // Every start case: H mod h = 0, 1, 2.
    for (int H : {6, 4, 5, 1}) {
        ASSERT_EQ(iBitmap_BMPTiledImage(&obj, P("s.bmp"), P("u.bmp"), 2, H), IBMP_OK);
        Bmp u = Read("u.bmp");
        for (int y = 0; y < H; ++y) EXPECT_EQ(u.at(y, 0), 0x10 * (y % 3)) << "H " << H << " y " << y;
    }
    // A top-down source tiles the same.
    s.height = -3;
    Write("d.bmp", MakeBmp(s));
    ASSERT_EQ(iBitmap_BMPTiledImage(&obj, P("d.bmp"), P("td.bmp"), 7, 7), IBMP_OK);
    EXPECT_EQ(Read("td.bmp").raw, t.raw);
    EXPECT_EQ(iBitmap_BMPTiledImage(&obj, P("s.bmp"), P("x.bmp"), 0, 7), IBMP_ERR_ARG);
    EXPECT_EQ(iBitmap_BMPTiledImage(&obj, P("s.bmp"), P("x.bmp"), 7, -1), IBMP_ERR_ARG);
}

TEST_F(ImageFiles, TileOneBitPixels) {
    BmpFields m;
    m.width = 3;
    m.height = 1;
    m.bits = 1;
    m.palette = GrayPalette(2);
    m.rows = {Bytes("\xA0", 1)};  // 1 0 1
    Write("m.bmp", MakeBmp(m));
    ASSERT_EQ(iBitmap_BMPTiledImage(&obj, P("m.bmp"), P("t.bmp"), 10, 2), IBMP_OK);
    Bmp t = Read("t.bmp");
    EXPECT_EQ(t.at(0, 0), 0xB6);  // 1011 0110
    EXPECT_EQ(t.at(0, 1), 0xC0);  // 11, then no pixels
    EXPECT_EQ(t.at(1, 0), 0xB6);
}

// --- halftone and line art ---

TEST_F(ImageFiles, HalftoneMatrixLimits) {
    Write("s.bmp", MakeBmp(Gray8(4, 4)));
    std::vector<BYTE> m(256 * 128, 128);
    EXPECT_EQ(iBitmap_BMPGrayToHalftone(&obj, P("s.bmp"), P("t.bmp"), m.data(), 8, 8), IBMP_ERR_ARG);
    EXPECT_EQ(iBitmap_BMPGrayToHalftone(&obj, P("s.bmp"), P("t.bmp"), m.data(), 256, 16), IBMP_ERR_ARG);
    EXPECT_EQ(iBitmap_BMPGrayToHalftone(&obj, P("s.bmp"), P("t.bmp"), m.data(), 16, 129), IBMP_ERR_ARG);
    EXPECT_EQ(iBitmap_BMPGrayToHalftone(&obj, P("s.bmp"), P("t.bmp"), nullptr, 16, 16), IBMP_ERR_ARG);
    EXPECT_EQ(iBitmap_BMPGrayToHalftone(&obj, P("s.bmp"), P("t.bmp"), m.data(), 16, 16), IBMP_OK);
    EXPECT_EQ(iBitmap_BMPGrayToHalftone(&obj, P("s.bmp"), P("t.bmp"), m.data(), 128, 128), IBMP_OK);
    EXPECT_EQ(iBitmap_BMPGrayToHalftone(&obj, P("missing.bmp"), P("t.bmp"), m.data(), 16, 16), IBMP_ERR_OPEN);
}

TEST_F(ImageFiles, HalftoneSolidBlackStaysBlackAndRowsAdvance) {
    // A matrix with 0 cells (which every value reaches) and 255 cells.
    const int mw = 16, mh = 16;
    std::vector<BYTE> m(mw * mh);
    for (int r = 0; r < mh; ++r)
        for (int c = 0; c < mw; ++c) m[r * mw + c] = static_cast<BYTE>(r % 2 ? 0 : (c % 2 ? 255 : 100));
    BmpFields s = Gray8(20, 4);
    s.rows = {Bytes(20, '\0'), Bytes(20, '\xFF'), Bytes(20, '\x64'), Bytes(20, '\x63')};
    Write("s.bmp", MakeBmp(s));
    ASSERT_EQ(iBitmap_BMPGrayToHalftone(&obj, P("s.bmp"), P("t.bmp"), m.data(), mw, mh), IBMP_OK);
    Bmp t = Read("t.bmp");
    EXPECT_EQ(t.bits(), 1);
    EXPECT_EQ(t.offset(), 62u);
    EXPECT_EQ(t.lineBytes(), 4u);
    // File line j (from the bottom) uses matrix row j: the top line (0) is
    // file line 3 on a row of 0 cells, then 255 on row 2 (cells 100 and
    // 255), 100 on row 1 (0 cells), 99 on row 0 (cells 100 and 255).
    for (int x = 0; x < 20; ++x) {
        EXPECT_EQ(t.bit(0, x), 0) << "black stays black under a 0 cell, x " << x;
        EXPECT_EQ(t.bit(1, x), 1) << "white stays white under a 255 cell, x " << x;
        EXPECT_EQ(t.bit(2, x), 1) << "100 on a row of 0 cells, x " << x;
        EXPECT_EQ(t.bit(3, x), 0) << "99 below 100 and 255, x " << x;
    }
    // With 100 on row 0: the 100 cells let it through, the 255 cells don't.
    BmpFields one = Gray8(4, 1);
    one.rows = {Bytes(4, '\x64')};
    Write("o.bmp", MakeBmp(one));
    ASSERT_EQ(iBitmap_BMPGrayToHalftone(&obj, P("o.bmp"), P("ot.bmp"), m.data(), mw, mh), IBMP_OK);
    EXPECT_EQ(Read("ot.bmp").at(0, 0), 0xA0);  // 1 0 1 0
}

TEST_F(ImageFiles, LineartBoundary128) {
    BmpFields s = Gray8(4, 1);
    s.rows = {Bytes("\x7F\x80\x00\xFF", 4)};
    Write("s.bmp", MakeBmp(s));
    ASSERT_EQ(iBitmap_BMPGrayToLineart(&obj, P("s.bmp"), P("t.bmp")), IBMP_OK);
    Bmp t = Read("t.bmp");
    EXPECT_EQ(t.offset(), 62u);
    EXPECT_EQ(t.at(0, 0), 0x50);  // 0 1 0 1
    EXPECT_EQ(iBitmap_BMPGrayToLineart(&obj, P("s.bmp"), P("nofolder\\t.bmp")), IBMP_ERR_OPEN);
}

// --- pictures ---

Bytes Png(int w, int h, png_uint_32 format, const std::vector<BYTE>& pixels) {
    png_image img;
    std::memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    img.width = w;
    img.height = h;
    img.format = format;
    png_alloc_size_t size = 0;
    EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), 0, nullptr));
    Bytes out(size, '\0');
    EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr));
    out.resize(size);
    return out;
}

Bytes Jpeg(int w, int h, int comps, const std::vector<BYTE>& pixels) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = comps;
    c.in_color_space = comps == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    c.density_unit = 1;
    c.X_density = 300;
    c.Y_density = 300;
    jpeg_start_compress(&c, TRUE);
    for (int y = 0; y < h; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + static_cast<size_t>(y) * w * comps);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    Bytes out(reinterpret_cast<char*>(buf), size);
    jpeg_destroy_compress(&c);
    free(buf);
    return out;
}

TEST_F(ImageFiles, PngAlphaCompositedOntoWhite) {
    // RGBA: opaque red, transparent green, half-transparent black, opaque white.
    const std::vector<BYTE> px = {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 0, 128, 255, 255, 255, 255};
    Write("a.png", Png(4, 1, PNG_FORMAT_RGBA, px));
    ASSERT_EQ(iBitmap_ConvertToBmp(&obj, P("a.png"), P("a.bmp")), IBMP_OK);
    Bmp b = Read("a.bmp");
    ASSERT_EQ(b.bits(), 24);
    EXPECT_EQ(b.width(), 4);
    const BYTE expect[12] = {0, 0, 255, 255, 255, 255, 127, 127, 127, 255, 255, 255};  // b, g, r
    for (int i = 0; i < 12; ++i) EXPECT_EQ(b.at(0, i), expect[i]) << i;
    // Gray with alpha becomes 8-bit gray.
    Write("g.png", Png(2, 2, PNG_FORMAT_GA, {10, 255, 200, 0, 30, 255, 40, 255}));
    ASSERT_EQ(iBitmap_ConvertToBmp(&obj, P("g.png"), P("g.bmp")), IBMP_OK);
    Bmp g = Read("g.bmp");
    ASSERT_EQ(g.bits(), 8);
    EXPECT_EQ(g.at(0, 0), 10);
    EXPECT_EQ(g.at(0, 1), 255);  // transparent
    EXPECT_EQ(g.at(1, 0), 30);   // top line first in the picture, bottom line first in the file
    EXPECT_EQ(g.at(1, 1), 40);
    // A cut-off PNG is refused.
    Bytes cut = Png(4, 1, PNG_FORMAT_RGBA, px);
    Write("cut.png", cut.substr(0, cut.size() / 2));
    EXPECT_EQ(iBitmap_ConvertToBmp(&obj, P("cut.png"), P("x.bmp")), IBMP_ERR_IMAGE);
}

TEST_F(ImageFiles, JpegGrayAndColour) {
    std::vector<BYTE> gray(16 * 16);
    for (int i = 0; i < 256; ++i) gray[i] = (i % 16) < 8 ? 40 : 220;
    Write("g.jpg", Jpeg(16, 16, 1, gray));
    ASSERT_EQ(iBitmap_ConvertToBmp(&obj, P("g.jpg"), P("g.bmp")), IBMP_OK);
    Bmp g = Read("g.bmp");
    ASSERT_EQ(g.bits(), 8);
    EXPECT_EQ(Get32(g.raw, 38), 11811u);  // 300 dpi from the JFIF density
    EXPECT_NEAR(g.at(5, 2), 40, 8);
    EXPECT_NEAR(g.at(5, 13), 220, 8);

    std::vector<BYTE> rgb(16 * 16 * 3);
    for (int i = 0; i < 256; ++i) {
        rgb[3 * i] = 200;  // r
        rgb[3 * i + 1] = 30;
        rgb[3 * i + 2] = 60;
    }
    Write("c.jpg", Jpeg(16, 16, 3, rgb));
    ASSERT_EQ(iBitmap_ConvertToBmp(&obj, P("c.jpg"), P("c.bmp")), IBMP_OK);
    Bmp c = Read("c.bmp");
    ASSERT_EQ(c.bits(), 24);
    EXPECT_NEAR(c.at(8, 3 * 8), 60, 8);       // blue
    EXPECT_NEAR(c.at(8, 3 * 8 + 1), 30, 8);   // green
    EXPECT_NEAR(c.at(8, 3 * 8 + 2), 200, 8);  // red
    Bytes cut = Jpeg(16, 16, 3, rgb);
    Write("cut.jpg", cut.substr(0, 40));
    EXPECT_LT(iBitmap_ConvertToBmp(&obj, P("cut.jpg"), P("x.bmp")), 0);
}

// Pictures with a smooth gradient and some noise, so that their compressed
// data runs over many bytes.
std::vector<BYTE> Noise(int w, int h, int comps) {
    std::vector<BYTE> px(static_cast<size_t>(w) * h * comps);
    uint32_t r = 12345;
    for (size_t i = 0; i < px.size(); ++i) {
        r = r * 1103515245u + 12345u;
        px[i] = static_cast<BYTE>((i / comps) % 251 + ((r >> 16) & 31));
    }
    return px;
}

uint32_t Crc(const Bytes& b, size_t from, size_t n) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data() + from), static_cast<uInt>(n)));
}

// The offset of the first IDAT chunk's data and its length.
std::pair<size_t, size_t> FirstIdat(const Bytes& png) {
    size_t pos = 8;
    while (pos + 12 <= png.size()) {
        const size_t len = (size_t(BYTE(png[pos])) << 24) | (size_t(BYTE(png[pos + 1])) << 16) |
                           (size_t(BYTE(png[pos + 2])) << 8) | BYTE(png[pos + 3]);
        if (png.compare(pos + 4, 4, "IDAT") == 0) return {pos + 8, len};
        pos += 12 + len;
    }
    return {0, 0};
}

TEST(DamagedPictures, PartlyDecodablePngAndJpegFail) {
    const Bytes png = Png(96, 96, PNG_FORMAT_RGB, Noise(96, 96, 3));
    const Bytes jpeg = Jpeg(96, 96, 3, Noise(96, 96, 3));
    const auto [idat, idatLen] = FirstIdat(png);
    ASSERT_GT(idatLen, 1000u);
    // Damage in the compressed data, the chunk's checksum made right again,
    // as a copy that was damaged before the file was written.
    Bytes badDeflate = png;
    for (size_t i = idatLen / 2; i < idatLen / 2 + 8; ++i) badDeflate[idat + i] = static_cast<char>(0xA5 ^ i);
    const uint32_t crc = Crc(badDeflate, idat - 4, idatLen + 4);
    for (int k = 0; k < 4; ++k) badDeflate[idat + idatLen + k] = static_cast<char>(crc >> (24 - 8 * k));
    Bytes badCrc = png;
    badCrc[idat + idatLen / 2] ^= 0x10;
    // The entropy-coded data of the JPEG: after its last marker segment (SOS).
    const size_t sos = jpeg.rfind("\xFF\xDA");
    ASSERT_NE(sos, Bytes::npos);
    Bytes jpegMarker = jpeg;  // a marker in the middle of the scan
    jpegMarker[(sos + jpeg.size()) / 2] = static_cast<char>(0xFF);
    jpegMarker[(sos + jpeg.size()) / 2 + 1] = static_cast<char>(0xD9);
    Bytes jpegGarbage = jpeg;
    for (size_t i = (sos + jpeg.size()) / 2; i < (sos + jpeg.size()) / 2 + 16; ++i)
        jpegGarbage[i] = static_cast<char>(0xFF);

    struct Case {
        const char* what;
        Bytes bytes;
        bool whole;  // decodes as a whole picture
    };
    const Case cases[] = {
        {"png", png, true},
        {"png with bytes after its end", png + "trailing", true},
        {"png cut in its image data", png.substr(0, idat + idatLen / 2), false},
        {"png without its last bytes", png.substr(0, png.size() - 16), false},
        {"png with damaged compressed data", badDeflate, false},
        {"png with a checksum error", badCrc, false},
        {"jpeg", jpeg, true},
        {"jpeg with bytes after its end", jpeg + "trailing", true},
        {"jpeg cut in its scan", jpeg.substr(0, (sos + jpeg.size()) / 2), false},
        {"jpeg cut a few bytes before its end", jpeg.substr(0, jpeg.size() - 12), false},
        {"jpeg without its end marker", jpeg.substr(0, jpeg.size() - 2), true},
        {"jpeg with a marker inside its scan", jpegMarker, false},
        {"jpeg with a run of fill bytes inside its scan", jpegGarbage, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IMGFILE_IMAGE* img = nullptr;
        const int rc = ImgFile_LoadImageMemory(reinterpret_cast<const BYTE*>(c.bytes.data()), c.bytes.size(), &img);
        if (c.whole) {
            EXPECT_EQ(rc, IBMP_OK);
        } else {
            EXPECT_LT(rc, 0);
        }
        if (rc == IBMP_OK) ImgFile_FreeImage(img);
    }
}

TEST_F(ImageFiles, PbmPlainAndRaw) {
    // 1 is black in PBM and white in our 1-bit files.
    Write("p1.pbm", "P1\n# a comment\n5 2\n1 0 1 0 1\n00110\n");
    ASSERT_EQ(iBitmap_ConvertToBmp(&obj, P("p1.pbm"), P("p1.bmp")), IBMP_OK);
    Bmp a = Read("p1.bmp");
    ASSERT_EQ(a.bits(), 1);
    EXPECT_EQ(a.at(0, 0), 0x50);  // 01010 and no bits past the width
    EXPECT_EQ(a.at(1, 0), 0xC8);  // 11001
    Write("p4.pbm", Bytes("P4 5 2\n\xA8\x30", 9));
    ASSERT_EQ(iBitmap_ConvertToBmp(&obj, P("p4.pbm"), P("p4.bmp")), IBMP_OK);
    EXPECT_EQ(Read("p4.bmp").raw, a.raw);
    Write("short.pbm", "P1 5 2 1 0 1");
    EXPECT_EQ(iBitmap_ConvertToBmp(&obj, P("short.pbm"), P("x.bmp")), IBMP_ERR_IO);
    Write("big.pbm", "P4 99999 2\n");
    EXPECT_EQ(iBitmap_ConvertToBmp(&obj, P("big.pbm"), P("x.bmp")), IBMP_ERR_IMAGE);
    // Large sides in a tiny file: refused before any memory is taken.
    Write("huge.pbm", "P4 60000 60000\n\xff");
    EXPECT_EQ(iBitmap_ConvertToBmp(&obj, P("huge.pbm"), P("x.bmp")), IBMP_ERR_IO);
    Write("huge1.pbm", "P1 60000 60000\n0101");
    EXPECT_EQ(iBitmap_ConvertToBmp(&obj, P("huge1.pbm"), P("x.bmp")), IBMP_ERR_IO);
}

TEST_F(ImageFiles, ConvertBmpSourcesAndUnknownFiles) {
    // Palette BMPs keep depth and palette; 32 bits become 24.
    BmpFields m;
    m.width = 8;
    m.height = 1;
    m.bits = 1;
    m.palette = {RGBQUAD{255, 255, 255, 0}, RGBQUAD{0, 0, 0, 0}};
    m.rows = {Bytes("\x0F", 1)};
    Write("m.bmp", MakeBmp(m));
    ASSERT_EQ(iBitmap_ConvertToBmp(&obj, P("m.bmp"), P("mo.bmp")), IBMP_OK);
    Bmp mo = Read("mo.bmp");
    EXPECT_EQ(mo.bits(), 1);
    EXPECT_EQ(static_cast<BYTE>(mo.raw[54]), 255);  // white first, as in the source
    EXPECT_EQ(mo.at(0, 0), 0x0F);
    BmpFields q;
    q.width = 2;
    q.height = -1;
    q.bits = 32;
    q.rows = {Bytes("\x01\x02\x03\x04\x05\x06\x07\x08", 8)};
    Write("q.bmp", MakeBmp(q));
    ASSERT_EQ(iBitmap_ConvertToBmp(&obj, P("q.bmp"), P("qo.bmp")), IBMP_OK);
    Bmp qo = Read("qo.bmp");
    EXPECT_EQ(qo.bits(), 24);
    EXPECT_EQ(qo.at(0, 3), 5);
    EXPECT_EQ(qo.at(0, 5), 7);
    Write("n.txt", "hello, not a picture");
    EXPECT_EQ(iBitmap_ConvertToBmp(&obj, P("n.txt"), P("x.bmp")), IBMP_ERR_IMAGE);
    EXPECT_EQ(iBitmap_ConvertToBmp(&obj, P("none.png"), P("x.bmp")), IBMP_ERR_OPEN);
    Write("rle.bmp", [] {
        Bytes b = MakeBmp(Gray8(4, 4));
        Put32(b, 30, BI_RLE8);
        return b;
    }());
    EXPECT_EQ(iBitmap_ConvertToBmp(&obj, P("rle.bmp"), P("x.bmp")), IBMP_ERR_IMAGE);
}

// --- trace ---

TEST_F(ImageFiles, OperationsTraceTheirChecksAndResult) {
    const std::u16string switches = u"C:\\Users\\Public\\Documents\\QovPrinter.ini";
    auto setLevel = [&](const char16_t* level) {
        ASSERT_TRUE(WritePrivateProfileStringW(u"Debug", u"DebugLevel", level, switches.c_str()));
        ASSERT_TRUE(WritePrivateProfileStringW(u"Debug", u"Drv", level, switches.c_str()));
        Dbg_Init(DBG_MODULE_DRV, u"C:\\Users\\Public\\Documents\\Zep7k1.ini");
    };
    std::mutex mu;
    std::vector<std::u16string> lines;
    zplat::SetDebugOutputHook([&](const std::u16string& l) {
        std::lock_guard<std::mutex> g(mu);
        lines.push_back(l);
    });
    setLevel(u"1");
    Write("s.bmp", MakeBmp(Gray8(4, 4)));
    std::vector<BYTE> m(16 * 16, 9);
    EXPECT_EQ(iBitmap_BMPGrayToHalftone(&obj, P("s.bmp"), P("t.bmp"), m.data(), 8, 8), IBMP_ERR_ARG);
    EXPECT_EQ(iBitmap_BMPGrayToLineart(&obj, P("s.bmp"), P("l.bmp")), IBMP_OK);
    setLevel(u"0");
    zplat::SetDebugOutputHook(nullptr);
    auto has = [&](const std::u16string& text) {
        for (const auto& l : lines)
            if (l.find(text) != std::u16string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has(u"iBitmap_BMPGrayToHalftone::halftone table size can't accept 8 x 8!"));
    EXPECT_TRUE(has(u"iBitmap_BMPGrayToHalftone::rc = -7-------------------------------------->ERROR"));
    EXPECT_TRUE(has(u"iBitmap_BMPGrayToLineart in"));
    EXPECT_TRUE(has(u"iBitmap_BMPGrayToLineart::rc = 1"));
    EXPECT_TRUE(has(u"iBitmap_BMPGrayToLineart out"));
}

// --- the imaging library ---

// With the imaging library in the driver folder a conversion works; without
// it (or with a file there that lacks its entry points) every conversion
// fails with -1, whatever the source, writes no target and says why in the
// trace. (The file without entry points goes last: it is the platform's
// own library, which stays loaded, and a process does not load another
// library by a name it has loaded before.)
TEST_F(ImageFiles, ConvertToBmpWithoutTheImagingLibrary) {
    const std::u16string switches = u"C:\\Users\\Public\\Documents\\QovPrinter.ini";
    ASSERT_TRUE(WritePrivateProfileStringW(u"Debug", u"DebugLevel", u"1", switches.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(u"Debug", u"Drv", u"1", switches.c_str()));
    Dbg_Init(DBG_MODULE_DRV, u"C:\\Users\\Public\\Documents\\Zep7k1.ini");
    std::mutex mu;
    std::vector<std::u16string> lines;
    zplat::SetDebugOutputHook([&](const std::u16string& l) {
        std::lock_guard<std::mutex> g(mu);
        lines.push_back(l);
    });
    auto has = [&](const std::u16string& text) {
        for (const auto& l : lines)
            if (l.find(text) != std::u16string::npos) return true;
        return false;
    };
    Write("s.bmp", MakeBmp(Gray8(4, 4)));
    Write("s.png", Png(3, 2, PNG_FORMAT_GRAY, std::vector<BYTE>(6, 90)));
    namespace fs = std::filesystem;
    ASSERT_EQ(iBitmap_ConvertToBmp(&obj, P("s.png"), P("t.bmp")), IBMP_OK);
    EXPECT_EQ(Read("t.bmp").bits(), 8);
    const std::string installed = zt::ImagingLibraryPath();
    const std::string platformLibrary =
        (fs::read_symlink("/proc/self/exe").parent_path() / "libzep7k1plat.so").string();
    struct Case {
        const char* name;
        bool entriesOnly;          // a library is there, without the entry points
        const char16_t* traced;    // the line that says what is missing
    };
    const Case cases[] = {
        {"no library", false, u"iBitmap_ConvertToBmp::load C:\\Windows\\System32\\spool\\drivers\\x64\\3\\Zep7k1img.dll fail!"},
        {"no entry points", true, u"iBitmap_ConvertToBmp::func handle error 0, 0, 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        fs::remove(installed);
        if (c.entriesOnly) fs::create_symlink(platformLibrary, installed);
        for (const char* source : {"s.bmp", "s.png"}) {
            fs::remove(Real("t.bmp"));
            EXPECT_EQ(iBitmap_ConvertToBmp(&obj, P(source), P("t.bmp")), IBMP_ERR_ALLOC) << source;
            EXPECT_FALSE(fs::exists(Real("t.bmp"))) << source;
        }
        EXPECT_TRUE(has(c.traced));
        EXPECT_TRUE(has(u"iBitmap_ConvertToBmp::rc = -1-------------------------------------->ERROR"));
    }
    zplat::SetDebugOutputHook(nullptr);
    ASSERT_TRUE(WritePrivateProfileStringW(u"Debug", u"DebugLevel", u"0", switches.c_str()));
    Dbg_Init(DBG_MODULE_DRV, u"C:\\Users\\Public\\Documents\\Zep7k1.ini");
}

// The library's entry points as the toolkit calls them: the record it fills,
// the depth asked for, what it refuses, and the release.
TEST_F(ImageFiles, ImagingLibraryEntryPoints) {
    const std::u16string path = u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\" IMAGING_LIBRARY_NAME;
    HMODULE lib = LoadLibraryW(path.c_str());
    ASSERT_NE(lib, nullptr);
    auto load = reinterpret_cast<PFN_IMAGING_LOAD>(GetProcAddress(lib, IMAGING_LOAD_NAME));
    auto save = reinterpret_cast<PFN_IMAGING_SAVE>(GetProcAddress(lib, IMAGING_SAVE_NAME));
    auto release = reinterpret_cast<PFN_IMAGING_FREE>(GetProcAddress(lib, IMAGING_FREE_NAME));
    ASSERT_TRUE(load && save && release);
    // A 3 x 2 gray picture, rows 10 20 30 / 40 50 60.
    Write("g.png", Png(3, 2, PNG_FORMAT_GRAY, {10, 20, 30, 40, 50, 60}));
    IMAGING_BITMAP b{};
    b.size = sizeof b;
    ASSERT_EQ(load(P("g.png"), &b, sizeof b, 0, IMAGING_ORDER_BGR, nullptr, nullptr), IMAGING_SUCCESS);
    EXPECT_EQ(b.fileFormat, IMAGING_FILE_PNG);
    EXPECT_EQ(b.bitsPerPixel, 8);
    EXPECT_EQ(b.lineBytes, 4);
    EXPECT_EQ(b.paletteEntries, 256);
    EXPECT_EQ(b.palette[200].rgbRed, 200);
    EXPECT_TRUE(b.flags & IMAGING_ALLOCATED);
    EXPECT_EQ(b.bits[0], 10);  // top line first
    EXPECT_EQ(b.bits[4 + 2], 60);
    EXPECT_EQ(save(P("g.bmp"), &b, 1, 0, 0, nullptr), IMAGING_ERR_ARG);  // only BMP is written
    ASSERT_EQ(save(P("g.bmp"), &b, IMAGING_FORMAT_BMP, 8, 0, nullptr), IMAGING_SUCCESS);
    Bmp out = Read("g.bmp");
    EXPECT_EQ(out.bits(), 8);
    EXPECT_EQ(out.at(0, 2), 30);  // the file's top line is its last one
    EXPECT_EQ(out.at(1, 0), 40);
    EXPECT_EQ(release(&b), IMAGING_SUCCESS);
    const BYTE* released = b.bits;  // the record is packed: members by value
    EXPECT_EQ(released, nullptr);
    EXPECT_EQ(b.flags, 0u);
    EXPECT_EQ(b.size, sizeof b);
    // Asked for 24 bits, the gray levels become blue, green, red.
    ASSERT_EQ(load(P("g.png"), &b, sizeof b, 24, IMAGING_ORDER_BGR, nullptr, nullptr), IMAGING_SUCCESS);
    EXPECT_EQ(b.bitsPerPixel, 24);
    EXPECT_EQ(b.lineBytes, 12);
    EXPECT_EQ(b.paletteEntries, 0);
    EXPECT_EQ(b.bits[12 + 3 * 1 + 2], 50);
    release(&b);
    // Refused: a record of another size, an order or depth it does not give,
    // options; a file that is not there.
    EXPECT_EQ(load(P("g.png"), &b, sizeof b - 4, 0, IMAGING_ORDER_BGR, nullptr, nullptr), IMAGING_ERR_ARG);
    EXPECT_EQ(load(P("g.png"), &b, sizeof b, 0, 0, nullptr, nullptr), IMAGING_ERR_ARG);
    EXPECT_EQ(load(P("g.png"), &b, sizeof b, 4, IMAGING_ORDER_BGR, nullptr, nullptr), IMAGING_ERR_ARG);
    int options = 0;
    EXPECT_EQ(load(P("g.png"), &b, sizeof b, 0, IMAGING_ORDER_BGR, &options, nullptr), IMAGING_ERR_ARG);
    EXPECT_EQ(load(P("none.png"), &b, sizeof b, 0, IMAGING_ORDER_BGR, nullptr, nullptr), IMAGING_ERR_OPEN);
    const BYTE* none = b.bits;
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(save(P("x.bmp"), &b, IMAGING_FORMAT_BMP, 0, 0, nullptr), IMAGING_ERR_ARG);  // nothing loaded
    FreeLibrary(lib);
}

// --- the watermark chain ---

TEST_F(ImageFiles, PictureToHalftonedOverlay) {
    // A 40 x 20 colour picture with a transparent frame, through every step
    // into a 120 x 120 box.
    std::vector<BYTE> px(40 * 20 * 4);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x) {
            BYTE* p = &px[(y * 40 + x) * 4];
            bool frame = x < 2 || y < 2 || x >= 38 || y >= 18;
            p[0] = 20;
            p[1] = 20;
            p[2] = 20;
            p[3] = frame ? 0 : 255;
        }
    Write("pic.png", Png(40, 20, PNG_FORMAT_RGBA, px));
    ASSERT_EQ(iBitmap_ConvertToBmp(&obj, P("pic.png"), P("0.bmp")), IBMP_OK);
    ASSERT_EQ(iBitmap_ConvertToGray(&obj, P("0.bmp"), P("1.bmp")), IBMP_OK);
    ASSERT_EQ(iBitmap_BMPApplyDensity(&obj, P("1.bmp"), P("2.bmp"), 1, TRUE), IBMP_OK);
    ASSERT_EQ(iBitmap_BMPFitRatioScale(&obj, P("2.bmp"), P("3.bmp"), 120, 120, 1.0f, 1, 2), IBMP_OK);
    std::vector<BYTE> m(16 * 16);
    for (int i = 0; i < 256; ++i) m[i] = static_cast<BYTE>((i * 97) % 256);
    ASSERT_EQ(iBitmap_BMPGrayToHalftone(&obj, P("3.bmp"), P("5.bmp"), m.data(), 16, 16), IBMP_OK);
    Bmp out = Read("5.bmp");
    EXPECT_EQ(out.bits(), 1);
    EXPECT_EQ(out.width(), 120);
    EXPECT_EQ(out.height(), 60);
    // The frame is white, the inside mostly black.
    EXPECT_EQ(out.bit(0, 0), 1);
    EXPECT_EQ(out.bit(59, 119), 1);
    int black = 0;
    for (int y = 20; y < 40; ++y)
        for (int x = 20; x < 100; ++x) black += out.bit(y, x) == 0;
    EXPECT_GT(black, 20 * 80 * 3 / 4);
}

}  // namespace
