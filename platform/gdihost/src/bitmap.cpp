// Host bitmaps: creation, format conversion, nearest-neighbour stretch and
// PNG out.
#include "internal.h"


#include <cstdio>
#include <cstring>
#include <fstream>
#include <png.h>

namespace zplat::gdihost {

int FormatBits(ULONG format) {
    switch (format) {
    case BMF_1BPP:
        return 1;
    case BMF_8BPP:
        return 8;
    case BMF_24BPP:
        return 24;
    case BMF_32BPP:
        return 32;
    }
    return 0;
}

LONG BitmapStride(LONG width, ULONG format) {
    const int64_t bits = static_cast<int64_t>(width) * FormatBits(format);
    return static_cast<LONG>(((bits + 31) / 32) * 4);
}

COLORREF HostBitmap::Pixel(LONG x, LONG y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return RGB(255, 255, 255);
    const BYTE* p = Line(y);
    switch (format) {
    case BMF_1BPP: {
        const ULONG i = (p[x / 8] >> (7 - x % 8)) & 1u;
        if (i < palette.size()) return palette[i];
        return i ? RGB(255, 255, 255) : RGB(0, 0, 0);
    }
    case BMF_8BPP: {
        const BYTE i = p[x];
        if (!palette.empty()) return i < palette.size() ? palette[i] : RGB(0, 0, 0);
        return RGB(i, i, i);
    }
    case BMF_24BPP:
        return RGB(p[3 * x + 2], p[3 * x + 1], p[3 * x]);
    case BMF_32BPP:
        return RGB(p[4 * x + 2], p[4 * x + 1], p[4 * x]);
    }
    return RGB(255, 255, 255);
}

BitmapPtr CreateBitmap(LONG width, LONG height, ULONG format) {
    if (width < 1 || height < 1 || width > 65535 || height > 65535 || FormatBits(format) == 0) return nullptr;
    const LONG stride = BitmapStride(width, format);
    const uint64_t size = static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
    if (size > (1ull << 30)) return nullptr;
    auto bmp = std::make_shared<HostBitmap>();
    bmp->width = width;
    bmp->height = height;
    bmp->format = format;
    bmp->stride = stride;
    bmp->bits.assign(static_cast<size_t>(size), 0xFF);
    return bmp;
}

namespace {

BYTE Gray(COLORREF c) {
    return static_cast<BYTE>((77u * GetRValue(c) + 151u * GetGValue(c) + 28u * GetBValue(c) + 128u) >> 8);
}

void PutColor(HostBitmap& b, LONG x, LONG y, COLORREF c) {
    BYTE* p = b.Line(y);
    switch (b.format) {
    case BMF_1BPP: {
        const BYTE m = static_cast<BYTE>(0x80u >> (x % 8));
        if (Gray(c) >= 128)
            p[x / 8] |= m;
        else
            p[x / 8] = static_cast<BYTE>(p[x / 8] & ~m);
        break;
    }
    case BMF_8BPP:
        p[x] = Gray(c);
        break;
    case BMF_24BPP:
        p[3 * x] = GetBValue(c);
        p[3 * x + 1] = GetGValue(c);
        p[3 * x + 2] = GetRValue(c);
        break;
    case BMF_32BPP:
        p[4 * x] = GetBValue(c);
        p[4 * x + 1] = GetGValue(c);
        p[4 * x + 2] = GetRValue(c);
        p[4 * x + 3] = 0xFF;
        break;
    }
}

}  // namespace

BitmapPtr ConvertBitmap(const HostBitmap& src, ULONG format) {
    BitmapPtr out = CreateBitmap(src.width, src.height, format);
    if (!out) return nullptr;
    for (LONG y = 0; y < src.height; ++y)
        for (LONG x = 0; x < src.width; ++x) PutColor(*out, x, y, src.Pixel(x, y));
    return out;
}

BitmapPtr StretchBitmap(const HostBitmap& src, LONG width, LONG height) {
    BitmapPtr out = CreateBitmap(width, height, src.format);
    if (!out || src.width < 1 || src.height < 1) return nullptr;
    out->palette = src.palette;
    out->alpha = src.alpha;
    const int bpp = FormatBits(src.format);
    for (LONG y = 0; y < height; ++y) {
        const LONG sy = static_cast<LONG>((2 * static_cast<int64_t>(y) + 1) * src.height / (2 * int64_t{height}));
        const BYTE* s = src.Line(sy);
        BYTE* d = out->Line(y);
        for (LONG x = 0; x < width; ++x) {
            const LONG sx = static_cast<LONG>((2 * static_cast<int64_t>(x) + 1) * src.width / (2 * int64_t{width}));
            if (bpp == 1) {
                const BYTE m = static_cast<BYTE>(0x80u >> (x % 8));
                if ((s[sx / 8] >> (7 - sx % 8)) & 1u)
                    d[x / 8] |= m;
                else
                    d[x / 8] = static_cast<BYTE>(d[x / 8] & ~m);
            } else {
                const int n = bpp / 8;
                std::memcpy(d + static_cast<size_t>(x) * n, s + static_cast<size_t>(sx) * n, n);
            }
        }
    }
    return out;
}

namespace {

// libpng reports errors by longjmp, so nothing with a destructor lives in
// this frame.
bool WritePngStream(FILE* f, LONG width, LONG height, int bpp, const BYTE* bits, size_t stride) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bpp == 24 ? 8 : bpp,
                 bpp == 24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (bpp == 24) png_set_bgr(png);
    for (LONG y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(bits + static_cast<size_t>(y) * stride));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool WritePng(const std::string& realPath, LONG width, LONG height, int bpp, const BYTE* bits, size_t stride,
              std::string* error) {
    std::string ignored;
    std::string& err = error ? *error : ignored;
    if (width < 1 || height < 1 || !bits || (bpp != 1 && bpp != 8 && bpp != 24)) {
        err = "nothing to write as PNG";
        return false;
    }
    FILE* f = std::fopen(realPath.c_str(), "wb");
    if (!f) {
        err = "cannot create '" + realPath + "'";
        return false;
    }
    const bool written = WritePngStream(f, width, height, bpp, bits, stride);
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        err = "cannot write '" + realPath + "'";
        return false;
    }
    return true;
}

}  // namespace zplat::gdihost
