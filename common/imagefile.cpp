// Picture files a user picks: the validating BMP reader and the PNG, JPEG
// and PBM decoders (see imagefile.h). Everything a header says is checked
// against the real size of the file before it is used; the decoders work
// from a bounded copy of the file in memory.
#include "common/imagefile.h"

#include "common/dbg.h"
#include "common/ibitmap_internal.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

using ibmp::Le16;
using ibmp::Le32;

#define BI_ALPHABITFIELDS_ 6L

namespace {

// Where the bytes of a BMP come from: a file or a caller's memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual bool Read(ULONGLONG offset, void* buf, SIZE_T n) = 0;
    ULONGLONG size = 0;
};

class FileSource : public ByteSource {
public:
    ibmp::FileHandle file;
    bool Read(ULONGLONG offset, void* buf, SIZE_T n) override {
        if (offset > size || n > size - offset) return false;
        return ibmp::ReadAt(file.Get(), offset, buf, n);
    }
};

class MemorySource : public ByteSource {
public:
    const BYTE* data = nullptr;
    bool Read(ULONGLONG offset, void* buf, SIZE_T n) override {
        if (offset > size || n > size - offset) return false;
        std::memcpy(buf, data + offset, n);
        return true;
    }
};

}  // namespace

struct IMGFILE_BMP {
    std::unique_ptr<ByteSource> src;
    IMGFILE_BMPINFO info;
};

namespace {

const WCHAR kReader[] = WSTR("ImgFile_BmpOpen");

int Fail(int rc, LPCWSTR text) {
    Dbg_Error(kReader, WSTR("%s"), text);
    return rc;
}

// A mask is usable when it is one run of set bits.
bool Contiguous(DWORD m) {
    if (m == 0) return false;
    while (!(m & 1)) m >>= 1;
    return (m & (m + 1)) == 0;
}

int Shift(DWORD m) {
    int s = 0;
    while (m && !(m & 1)) {
        m >>= 1;
        ++s;
    }
    return s;
}

unsigned Channel(DWORD pixel, DWORD mask) {
    if (!mask) return 0;
    int s = Shift(mask);
    DWORD maxv = mask >> s;
    return ibmp::Expand((pixel & mask) >> s, maxv);
}

DWORD PixelAt(const BYTE* line, int x, int bits) {
    return bits == 16 ? Le16(line + 2 * x) : Le32(line + 4 * x);
}

int ParseBmp(ByteSource& src, IMGFILE_BMPINFO* info) {
    std::memset(info, 0, sizeof(*info));
    BYTE fh[14];
    if (src.size < 18 || !src.Read(0, fh, sizeof(fh))) return Fail(IBMP_ERR_IO, WSTR("fread BMP file header fail!"));
    if (fh[0] != 'B' || fh[1] != 'M') return Fail(IBMP_ERR_IMAGE, WSTR("not a BMP file!"));
    const ULONGLONG offBits = Le32(fh + 10);
    BYTE hs[4];
    if (!src.Read(14, hs, 4)) return Fail(IBMP_ERR_IO, WSTR("fread BMP info header fail!"));
    const DWORD biSize = Le32(hs);
    if (biSize < 12) return Fail(IBMP_ERR_IMAGE, WSTR("info header too small!"));
    if (biSize > 124) return Fail(IBMP_ERR_IMAGE, WSTR("info header too large!"));
    if (biSize != 12 && biSize != 40 && biSize != 52 && biSize != 56 && biSize != 64 && biSize != 108 && biSize != 124)
        return Fail(IBMP_ERR_IMAGE, WSTR("info header size not supported!"));
    BYTE ih[124] = {};
    if (14ULL + biSize > src.size || !src.Read(14, ih, biSize))
        return Fail(IBMP_ERR_IO, WSTR("fread BMP info header fail!"));
    info->headerSize = biSize;

    long long width, height;
    int bits;
    DWORD compression = BI_RGB, clrUsed = 0;
    LONG xppm = 0;
    int entrySize = 4;
    if (biSize == 12) {  // core header: 16-bit sides, 3-byte palette entries
        width = Le16(ih + 4);
        height = Le16(ih + 6);
        bits = Le16(ih + 10);
        entrySize = 3;
    } else {
        width = static_cast<int32_t>(Le32(ih + 4));
        height = static_cast<int32_t>(Le32(ih + 8));
        bits = Le16(ih + 14);
        compression = Le32(ih + 16);
        xppm = static_cast<LONG>(Le32(ih + 24));
        clrUsed = Le32(ih + 32);
    }
    if (width <= 0 || height == 0) return Fail(IBMP_ERR_IMAGE, WSTR("w or h error!"));
    info->topDown = height < 0;
    if (height < 0) height = -height;
    if (width > IBMP_MAX_SIDE || height > IBMP_MAX_SIDE) return Fail(IBMP_ERR_IMAGE, WSTR("image too large!"));
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return Fail(IBMP_ERR_IMAGE, WSTR("bits per pixel not supported!"));
    if (biSize == 12 && bits > 8 && bits != 24) return Fail(IBMP_ERR_IMAGE, WSTR("bits per pixel not supported!"));
    info->width = static_cast<LONG>(width);
    info->height = static_cast<LONG>(height);
    info->bitsPerPixel = bits;

    ULONGLONG paletteStart = 14ULL + biSize;
    DWORD* masks = info->masks;
    if (bits == 16) {
        masks[0] = 0x7C00;
        masks[1] = 0x03E0;
        masks[2] = 0x001F;
    } else if (bits == 32) {
        masks[0] = 0x00FF0000;
        masks[1] = 0x0000FF00;
        masks[2] = 0x000000FF;
    }
    if (compression == BI_BITFIELDS || compression == BI_ALPHABITFIELDS_) {
        // Bit fields mean something else in the 64-byte header of the older
        // OS; and they need a depth with whole-word pixels.
        if (biSize == 64 || (bits != 16 && bits != 32))
            return Fail(IBMP_ERR_IMAGE, WSTR("compression not supported!"));
        int count = compression == BI_ALPHABITFIELDS_ ? 4 : 3;
        BYTE mb[16] = {};
        if (biSize >= 52) {
            std::memcpy(mb, ih + 40, biSize >= 56 ? 16 : 12);
            if (biSize >= 56) count = 4;
        } else {
            if (!src.Read(paletteStart, mb, 4 * count)) return Fail(IBMP_ERR_IO, WSTR("fread bit fields fail!"));
            paletteStart += 4ULL * count;
        }
        for (int i = 0; i < 4; ++i) masks[i] = i < count ? Le32(mb + 4 * i) : 0;
        const DWORD limit = bits == 16 ? 0xFFFFu : 0xFFFFFFFFu;
        for (int i = 0; i < 3; ++i)
            if (!Contiguous(masks[i]) || (masks[i] & ~limit)) return Fail(IBMP_ERR_IMAGE, WSTR("bit fields error!"));
        if ((masks[3] && !Contiguous(masks[3])) || (masks[3] & ~limit))
            return Fail(IBMP_ERR_IMAGE, WSTR("bit fields error!"));
        if ((masks[0] & masks[1]) || (masks[0] & masks[2]) || (masks[1] & masks[2]) ||
            (masks[3] & (masks[0] | masks[1] | masks[2])))
            return Fail(IBMP_ERR_IMAGE, WSTR("bit fields overlap!"));
        compression = BI_BITFIELDS;
    } else if (compression != BI_RGB) {
        // Run-length and embedded encodings are not decoded.
        return Fail(IBMP_ERR_IMAGE, WSTR("compression not supported!"));
    }
    info->compression = compression;
    const bool defaultMasks = (bits == 16 && masks[0] == 0x7C00 && masks[1] == 0x03E0 && masks[2] == 0x001F) ||
                              (bits == 32 && masks[0] == 0x00FF0000 && masks[1] == 0x0000FF00 && masks[2] == 0xFF);
    info->plainLayout = compression == BI_RGB || (defaultMasks && masks[3] == 0);

    // The palette: colours used, or 2^bits; never more than the depth can
    // index, and it has to lie inside the file before the pixel data.
    int entries = 0;
    if (bits <= 8) {
        DWORD maxEntries = 1u << bits;
        if (clrUsed > 256) return Fail(IBMP_ERR_IMAGE, WSTR("palette entries out of range!"));
        entries = static_cast<int>(clrUsed == 0 || clrUsed > maxEntries ? maxEntries : clrUsed);
        // Without a count (always so in the core header) the palette is
        // what fits between the headers and the pixel data.
        if (clrUsed == 0 && offBits > paletteStart)
            entries = static_cast<int>(std::min<ULONGLONG>(entries, (offBits - paletteStart) / entrySize));
    }
    const ULONGLONG paletteEnd = paletteStart + static_cast<ULONGLONG>(entries) * entrySize;
    if (paletteEnd > src.size) return Fail(IBMP_ERR_IO, WSTR("fread color table fail!"));
    if (entries > 0) {
        BYTE pal[256 * 4];
        if (!src.Read(paletteStart, pal, static_cast<SIZE_T>(entries) * entrySize))
            return Fail(IBMP_ERR_IO, WSTR("fread color table fail!"));
        for (int i = 0; i < entries; ++i)
            info->palette[i] = RGBQUAD{pal[i * entrySize], pal[i * entrySize + 1], pal[i * entrySize + 2], 0};
    }
    info->paletteEntries = entries;

    const ULONGLONG dataOffset = offBits ? offBits : paletteEnd;
    if (dataOffset < paletteEnd) return Fail(IBMP_ERR_IMAGE, WSTR("data offset inside the headers!"));
    if (dataOffset > src.size) return Fail(IBMP_ERR_IMAGE, WSTR("data offset past the end of the file!"));
    const ULONGLONG lineBytes = (static_cast<ULONGLONG>(width) * bits + 31) / 32 * 4;
    if (lineBytes > IBMP_MAX_LINE_BYTES) return Fail(IBMP_ERR_IMAGE, WSTR("line bytes error!"));
    const ULONGLONG dataBytes = lineBytes * static_cast<ULONGLONG>(height);
    if (dataBytes > src.size - dataOffset) return Fail(IBMP_ERR_IO, WSTR("image data cut short!"));
    info->dataOffset = dataOffset;
    info->lineBytes = static_cast<int>(lineBytes);
    info->xPelsPerMeter = xppm;
    info->dpi = xppm > 0 ? MulDiv(xppm, 254, 10000) : 0;
    if (info->dpi < 0) info->dpi = 0;
    return IBMP_OK;
}

// With an alpha mask, alpha counts only when some pixel has any: many
// writers give the mask and leave every alpha byte 0.
int ScanAlpha(IMGFILE_BMP* bmp) {
    IMGFILE_BMPINFO& info = bmp->info;
    info.useAlpha = FALSE;
    if (info.compression != BI_BITFIELDS || info.masks[3] == 0) return IBMP_OK;
    const int lb = info.lineBytes;
    const LONG block = std::max<LONG>(1, IBMP_BLOCK_BYTES / lb);
    std::vector<BYTE> buf;
    try {
        buf.resize(static_cast<size_t>(lb) * std::min<LONG>(block, info.height));
    } catch (const std::bad_alloc&) {
        return Fail(IBMP_ERR_ALLOC, WSTR("alloc line memory fail!"));
    }
    for (LONG first = 0; first < info.height; first += block) {
        LONG n = std::min<LONG>(block, info.height - first);
        if (!bmp->src->Read(info.dataOffset + static_cast<ULONGLONG>(first) * lb, buf.data(), static_cast<SIZE_T>(n) * lb))
            return Fail(IBMP_ERR_IO, WSTR("fread data fail!"));
        for (LONG y = 0; y < n; ++y) {
            const BYTE* line = buf.data() + static_cast<size_t>(y) * lb;
            for (LONG x = 0; x < info.width; ++x)
                if (PixelAt(line, x, info.bitsPerPixel) & info.masks[3]) {
                    info.useAlpha = TRUE;
                    return IBMP_OK;
                }
        }
    }
    return IBMP_OK;
}

int Finish(std::unique_ptr<IMGFILE_BMP> bmp, IMGFILE_BMP** out) {
    int rc = ParseBmp(*bmp->src, &bmp->info);
    if (rc == IBMP_OK) rc = ScanAlpha(bmp.get());
    if (rc != IBMP_OK) return rc;
    Dbg_Info(kReader, WSTR("BMP %d x %d, %d bits, compression %d%s"), bmp->info.width, bmp->info.height,
             bmp->info.bitsPerPixel, static_cast<int>(bmp->info.compression), bmp->info.topDown ? WSTR(", top-down") : WSTR(""));
    *out = bmp.release();
    return IBMP_OK;
}

}  // namespace

int ImgFile_BmpOpen(LPCWSTR path, IMGFILE_BMP** out) {
    if (!out) return IBMP_ERR_ARG;
    *out = nullptr;
    if (!path || !*path) return Fail(IBMP_ERR_ARG, WSTR("file name error!"));
    std::unique_ptr<IMGFILE_BMP> bmp(new (std::nothrow) IMGFILE_BMP());
    auto* fs = new (std::nothrow) FileSource();
    if (!bmp || !fs) {
        delete fs;
        return Fail(IBMP_ERR_ALLOC, WSTR("alloc reader fail!"));
    }
    bmp->src.reset(fs);
    fs->file.Reset(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!fs->file.Valid()) {
        Dbg_Error(kReader, WSTR("open file %s fail!"), path);
        return IBMP_ERR_OPEN;
    }
    LONGLONG size = 0;
    if (!GetFileSizeEx(fs->file.Get(), &size) || size < 0) return Fail(IBMP_ERR_IO, WSTR("file size unknown!"));
    fs->size = static_cast<ULONGLONG>(size);
    return Finish(std::move(bmp), out);
}

int ImgFile_BmpOpenMemory(const BYTE* data, SIZE_T size, IMGFILE_BMP** out) {
    if (!out) return IBMP_ERR_ARG;
    *out = nullptr;
    if (!data && size) return IBMP_ERR_ARG;
    std::unique_ptr<IMGFILE_BMP> bmp(new (std::nothrow) IMGFILE_BMP());
    auto* ms = new (std::nothrow) MemorySource();
    if (!bmp || !ms) {
        delete ms;
        return Fail(IBMP_ERR_ALLOC, WSTR("alloc reader fail!"));
    }
    bmp->src.reset(ms);
    ms->data = data;
    ms->size = size;
    return Finish(std::move(bmp), out);
}

void ImgFile_BmpClose(IMGFILE_BMP* bmp) { delete bmp; }

const IMGFILE_BMPINFO* ImgFile_BmpInfo(const IMGFILE_BMP* bmp) { return bmp ? &bmp->info : nullptr; }

int ImgFile_BmpReadLines(IMGFILE_BMP* bmp, LONG first, LONG count, BYTE* dst, SIZE_T dstStride) {
    if (!bmp || !dst || first < 0 || count < 0) return IBMP_ERR_ARG;
    const IMGFILE_BMPINFO& info = bmp->info;
    const SIZE_T lb = static_cast<SIZE_T>(info.lineBytes);
    if (static_cast<long long>(first) + count > info.height || dstStride < lb) return IBMP_ERR_ARG;
    if (count == 0) return IBMP_OK;
    // Stored row of the first line asked for, and the direction of the rest.
    if (!info.topDown) {
        ULONGLONG off = info.dataOffset + static_cast<ULONGLONG>(first) * lb;
        if (dstStride == lb) return bmp->src->Read(off, dst, lb * count) ? IBMP_OK : IBMP_ERR_IO;
        for (LONG i = 0; i < count; ++i)
            if (!bmp->src->Read(off + static_cast<ULONGLONG>(i) * lb, dst + i * dstStride, lb)) return IBMP_ERR_IO;
        return IBMP_OK;
    }
    // Top-down: bottom-up line i is stored row height - 1 - i, so the lines
    // asked for are one run of rows in the opposite order.
    LONG row0 = info.height - first - count;
    ULONGLONG off = info.dataOffset + static_cast<ULONGLONG>(row0) * lb;
    for (LONG i = 0; i < count; ++i)
        if (!bmp->src->Read(off + static_cast<ULONGLONG>(count - 1 - i) * lb, dst + i * dstStride, lb)) return IBMP_ERR_IO;
    return IBMP_OK;
}

void ImgFile_BmpLineToBGR(const IMGFILE_BMPINFO* info, const BYTE* s, BYTE* d) {
    const int w = info->width;
    switch (info->bitsPerPixel) {
        case 1:
        case 4:
        case 8: {
            const int bits = info->bitsPerPixel;
            for (int x = 0; x < w; ++x) {
                unsigned idx;
                if (bits == 1) idx = (s[x >> 3] >> (7 - (x & 7))) & 1;
                else if (bits == 4) idx = (s[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
                else idx = s[x];
                const RGBQUAD& q = info->palette[idx];
                d[3 * x] = q.rgbBlue;
                d[3 * x + 1] = q.rgbGreen;
                d[3 * x + 2] = q.rgbRed;
            }
            break;
        }
        case 24:
            std::memcpy(d, s, static_cast<size_t>(w) * 3);
            break;
        case 16:
        case 32: {
            const DWORD* m = info->masks;
            for (int x = 0; x < w; ++x) {
                DWORD p = PixelAt(s, x, info->bitsPerPixel);
                unsigned r = Channel(p, m[0]), g = Channel(p, m[1]), b = Channel(p, m[2]);
                if (info->useAlpha) {
                    // Onto white: c * a + 255 * (1 - a).
                    unsigned a = Channel(p, m[3]);
                    r = (r * a + 255 * (255 - a) + 127) / 255;
                    g = (g * a + 255 * (255 - a) + 127) / 255;
                    b = (b * a + 255 * (255 - a) + 127) / 255;
                }
                d[3 * x] = static_cast<BYTE>(b);
                d[3 * x + 1] = static_cast<BYTE>(g);
                d[3 * x + 2] = static_cast<BYTE>(r);
            }
            break;
        }
    }
}

// --- decoded pictures ---

int ImgFile_Sniff(const BYTE* p, SIZE_T n) {
    static const BYTE kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (!p) return IMGFILE_UNKNOWN;
    if (n >= 8 && std::memcmp(p, kPng, 8) == 0) return IMGFILE_PNG;
    if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return IMGFILE_JPEG;
    if (n >= 2 && p[0] == 'B' && p[1] == 'M') return IMGFILE_BMP_FORMAT;
    if (n >= 3 && p[0] == 'P' && (p[1] == '1' || p[1] == '4') &&
        (p[2] == ' ' || p[2] == '\t' || p[2] == '\r' || p[2] == '\n' || p[2] == '#'))
        return IMGFILE_PBM;
    return IMGFILE_UNKNOWN;
}

void ImgFile_FreeImage(IMGFILE_IMAGE* image) {
    if (!image) return;
    std::free(image->pixels);
    delete image;
}

namespace {

const WCHAR kLoader[] = WSTR("ImgFile_LoadImage");

int LoadFail(int rc, LPCWSTR text) {
    Dbg_Error(kLoader, WSTR("%s"), text);
    return rc;
}

// A new record with room for the picture, or nullptr past the memory cap.
int NewImage(LONG w, LONG h, int bits, IMGFILE_IMAGE** out) {
    if (w < 1 || h < 1 || w > IBMP_MAX_SIDE || h > IBMP_MAX_SIDE) return LoadFail(IBMP_ERR_IMAGE, WSTR("w or h error!"));
    SIZE_T stride = bits == 1 ? (static_cast<SIZE_T>(w) + 7) / 8 : static_cast<SIZE_T>(w) * (bits / 8);
    ULONGLONG total = static_cast<ULONGLONG>(stride) * static_cast<ULONGLONG>(h);
    if (total > IMGFILE_MAX_DECODED_BYTES) return LoadFail(IBMP_ERR_ALLOC, WSTR("picture too large for memory!"));
    auto* img = new (std::nothrow) IMGFILE_IMAGE();
    if (!img) return LoadFail(IBMP_ERR_ALLOC, WSTR("alloc image fail!"));
    img->pixels = static_cast<BYTE*>(std::calloc(static_cast<size_t>(total), 1));
    if (!img->pixels) {
        delete img;
        return LoadFail(IBMP_ERR_ALLOC, WSTR("alloc image fail!"));
    }
    img->width = w;
    img->height = h;
    img->bitsPerPixel = bits;
    img->stride = stride;
    *out = img;
    return IBMP_OK;
}

// dpi from a PNG's pHYs chunk (pixels per metre), found by walking the
// chunks before the image data.
int PngDpi(const BYTE* data, SIZE_T size) {
    SIZE_T pos = 8;
    while (pos + 12 <= size) {
        DWORD len = (static_cast<DWORD>(data[pos]) << 24) | (data[pos + 1] << 16) | (data[pos + 2] << 8) | data[pos + 3];
        const BYTE* type = data + pos + 4;
        if (len > size - pos - 12) break;
        if (std::memcmp(type, "IDAT", 4) == 0) break;
        if (std::memcmp(type, "pHYs", 4) == 0 && len == 9) {
            const BYTE* c = data + pos + 8;
            DWORD ppm = (static_cast<DWORD>(c[0]) << 24) | (c[1] << 16) | (c[2] << 8) | c[3];
            if (c[8] == 1 && ppm > 0 && ppm < 0x7FFFFFFF) return MulDiv(static_cast<int>(ppm), 254, 10000);
            return 0;
        }
        pos += 12 + static_cast<SIZE_T>(len);
    }
    return 0;
}

int DecodePng(const BYTE* data, SIZE_T size, IMGFILE_IMAGE** out) {
    png_image png;
    std::memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, data, size)) {
        Dbg_Error(kLoader, WSTR("PNG header: %S"), png.message);
        return IBMP_ERR_IMAGE;
    }
    struct Guard {
        png_image* p;
        ~Guard() { png_image_free(p); }
    } guard{&png};
    const bool colour = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
    if (png.width < 1 || png.height < 1 || png.width > IBMP_MAX_SIDE || png.height > IBMP_MAX_SIDE)
        return LoadFail(IBMP_ERR_IMAGE, WSTR("w or h error!"));
    png.format = colour ? PNG_FORMAT_BGRA : PNG_FORMAT_GA;
    const int channels = colour ? 4 : 2;
    ULONGLONG bytes = static_cast<ULONGLONG>(png.width) * png.height * channels;
    if (bytes > IMGFILE_MAX_DECODED_BYTES) return LoadFail(IBMP_ERR_ALLOC, WSTR("picture too large for memory!"));
    std::vector<BYTE> raw;
    try {
        raw.resize(static_cast<size_t>(bytes));
    } catch (const std::bad_alloc&) {
        return LoadFail(IBMP_ERR_ALLOC, WSTR("alloc image fail!"));
    }
    if (!png_image_finish_read(&png, nullptr, raw.data(), 0, nullptr)) {
        Dbg_Error(kLoader, WSTR("PNG data: %S"), png.message);
        return IBMP_ERR_IMAGE;
    }
    IMGFILE_IMAGE* img = nullptr;
    int rc = NewImage(static_cast<LONG>(png.width), static_cast<LONG>(png.height), colour ? 24 : 8, &img);
    if (rc != IBMP_OK) return rc;
    const int outCh = colour ? 3 : 1;
    for (LONG y = 0; y < img->height; ++y) {
        const BYTE* s = raw.data() + static_cast<size_t>(y) * png.width * channels;
        BYTE* d = img->pixels + static_cast<size_t>(y) * img->stride;
        for (LONG x = 0; x < img->width; ++x, s += channels, d += outCh) {
            unsigned a = s[channels - 1];
            for (int c = 0; c < outCh; ++c) d[c] = static_cast<BYTE>((s[c] * a + 255 * (255 - a) + 127) / 255);
        }
    }
    img->dpi = PngDpi(data, size);
    *out = img;
    return IBMP_OK;
}

// libjpeg reports fatal errors through error_exit, which must not return:
// it jumps back to DecodeJpegInto. Everything that jump skips over is C
// code of the library; the decoder's state lives in a record owned by the
// caller, so no object with a destructor is bypassed.
struct JpegJob {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool created;
    IMGFILE_IMAGE* img;
    BYTE* row;
    int rc;
    bool inRows;   // reading the picture's lines (not its headers or its end)
    bool damaged;  // the data was found corrupt or cut short meanwhile
};

void JpegErrorExit(j_common_ptr c) {
    JpegJob* job = reinterpret_cast<JpegJob*>(c->client_data);
    (*c->err->format_message)(c, job->message);
    std::longjmp(job->jump, 1);
}

// libjpeg goes on past damaged or missing scan data with a warning,
// filling in what it could not decode; a picture with such a hole is not
// the picture, so a warning of that kind while the lines are read fails the
// decode. Running out of file is not one by itself (the decoder reads
// ahead, so a file without its end marker runs out too): data that was
// needed and missing is reported as the end of the data segment. Warnings
// after the last line leave the picture whole.
void JpegMessage(j_common_ptr c, int level) {
    if (level >= 0) return;  // trace messages
    JpegJob* job = reinterpret_cast<JpegJob*>(c->client_data);
    switch (c->err->msg_code) {
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
        if (job->inRows && !job->damaged) {
            job->damaged = true;
            (*c->err->format_message)(c, job->message);
        }
        break;
    default:
        break;
    }
}

void DecodeJpegInto(JpegJob* job, const BYTE* data, SIZE_T size) {
    job->cinfo.err = jpeg_std_error(&job->err);
    job->err.error_exit = JpegErrorExit;
    job->err.output_message = [](j_common_ptr) {};
    job->err.emit_message = JpegMessage;
    job->cinfo.client_data = job;
    if (setjmp(job->jump)) {
        job->rc = IBMP_ERR_IMAGE;
        return;
    }
    jpeg_create_decompress(&job->cinfo);
    job->created = true;
    job->cinfo.mem->max_memory_to_use = IMGFILE_MAX_DECODED_BYTES;
    jpeg_mem_src(&job->cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&job->cinfo, TRUE);
    jpeg_decompress_struct& ci = job->cinfo;
    if (ci.image_width < 1 || ci.image_height < 1 || ci.image_width > IBMP_MAX_SIDE || ci.image_height > IBMP_MAX_SIDE) {
        job->rc = LoadFail(IBMP_ERR_IMAGE, WSTR("w or h error!"));
        return;
    }
    const bool gray = ci.jpeg_color_space == JCS_GRAYSCALE;
    const bool cmyk = ci.jpeg_color_space == JCS_CMYK || ci.jpeg_color_space == JCS_YCCK;
    ci.out_color_space = gray ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    int dpi = 0;
    if (ci.saw_JFIF_marker && ci.X_density > 0) {
        if (ci.density_unit == 1) dpi = ci.X_density;
        else if (ci.density_unit == 2) dpi = MulDiv(ci.X_density, 254, 100);
    }
    ULONGLONG bytes = static_cast<ULONGLONG>(ci.image_width) * ci.image_height * (gray ? 1 : 3);
    if (bytes > IMGFILE_MAX_DECODED_BYTES) {
        job->rc = LoadFail(IBMP_ERR_ALLOC, WSTR("picture too large for memory!"));
        return;
    }
    jpeg_start_decompress(&ci);
    const int comps = ci.output_components;
    if ((gray && comps != 1) || (cmyk && comps != 4) || (!gray && !cmyk && comps != 3)) {
        job->rc = LoadFail(IBMP_ERR_IMAGE, WSTR("JPEG components not supported!"));
        return;
    }
    int rc = NewImage(static_cast<LONG>(ci.output_width), static_cast<LONG>(ci.output_height), gray ? 8 : 24, &job->img);
    if (rc != IBMP_OK) {
        job->rc = rc;
        return;
    }
    job->img->dpi = dpi;
    job->row = static_cast<BYTE*>(std::malloc(static_cast<size_t>(ci.output_width) * comps));
    if (!job->row) {
        job->rc = LoadFail(IBMP_ERR_ALLOC, WSTR("alloc image fail!"));
        return;
    }
    // Adobe writes CMYK inverted (0 = full ink).
    const bool inverted = ci.saw_Adobe_marker;
    job->inRows = true;
    while (ci.output_scanline < ci.output_height) {
        JSAMPROW rows[1] = {job->row};
        JDIMENSION y = ci.output_scanline;
        if (jpeg_read_scanlines(&ci, rows, 1) != 1) {
            job->rc = LoadFail(IBMP_ERR_IO, WSTR("JPEG data cut short!"));
            return;
        }
        BYTE* d = job->img->pixels + static_cast<size_t>(y) * job->img->stride;
        const BYTE* s = job->row;
        for (JDIMENSION x = 0; x < ci.output_width; ++x) {
            if (gray) {
                d[x] = s[x];
            } else if (!cmyk) {
                d[3 * x] = s[3 * x + 2];
                d[3 * x + 1] = s[3 * x + 1];
                d[3 * x + 2] = s[3 * x];
            } else {
                unsigned c = s[4 * x], m = s[4 * x + 1], ye = s[4 * x + 2], k = s[4 * x + 3];
                if (!inverted) {
                    c = 255 - c;
                    m = 255 - m;
                    ye = 255 - ye;
                    k = 255 - k;
                }
                d[3 * x] = static_cast<BYTE>(ye * k / 255);
                d[3 * x + 1] = static_cast<BYTE>(m * k / 255);
                d[3 * x + 2] = static_cast<BYTE>(c * k / 255);
            }
        }
    }
    job->inRows = false;
    if (job->damaged) {
        job->rc = LoadFail(IBMP_ERR_IO, WSTR("JPEG data damaged or cut short!"));
        return;
    }
    jpeg_finish_decompress(&ci);
    job->rc = IBMP_OK;
}

int DecodeJpeg(const BYTE* data, SIZE_T size, IMGFILE_IMAGE** out) {
    auto* job = static_cast<JpegJob*>(std::calloc(1, sizeof(JpegJob)));
    if (!job) return LoadFail(IBMP_ERR_ALLOC, WSTR("alloc decoder fail!"));
    job->rc = IBMP_ERR_IMAGE;
    DecodeJpegInto(job, data, size);
    if (job->rc != IBMP_OK && job->message[0]) Dbg_Error(kLoader, WSTR("JPEG: %S"), job->message);
    if (job->created) jpeg_destroy_decompress(&job->cinfo);
    std::free(job->row);
    int rc = job->rc;
    if (rc == IBMP_OK) *out = job->img;
    else ImgFile_FreeImage(job->img);
    std::free(job);
    return rc;
}

// PBM: "P1" (digits) or "P4" (packed bits, 1 = black), header fields
// separated by white space and comments.
struct PbmCursor {
    const BYTE* p;
    SIZE_T n;
    SIZE_T pos;
    void SkipSpace() {
        while (pos < n) {
            if (p[pos] == '#') {
                while (pos < n && p[pos] != '\n' && p[pos] != '\r') ++pos;
            } else if (p[pos] == ' ' || p[pos] == '\t' || p[pos] == '\r' || p[pos] == '\n' || p[pos] == '\v' || p[pos] == '\f') {
                ++pos;
            } else {
                break;
            }
        }
    }
    bool Number(long long* v) {
        SkipSpace();
        if (pos >= n || p[pos] < '0' || p[pos] > '9') return false;
        long long r = 0;
        while (pos < n && p[pos] >= '0' && p[pos] <= '9') {
            r = r * 10 + (p[pos] - '0');
            if (r > IBMP_MAX_SIDE) return false;
            ++pos;
        }
        *v = r;
        return true;
    }
};

int DecodePbm(const BYTE* data, SIZE_T size, IMGFILE_IMAGE** out) {
    PbmCursor c{data, size, 2};
    const bool plain = data[1] == '1';
    long long w = 0, h = 0;
    if (!c.Number(&w) || !c.Number(&h) || w < 1 || h < 1) return LoadFail(IBMP_ERR_IMAGE, WSTR("PBM header error!"));
    // The file has to hold the pixels before memory is taken for them: a
    // byte per 8 pixels packed, at least a byte per pixel as digits.
    const ULONGLONG left = c.pos < size ? size - c.pos - (plain ? 0 : 1) : 0;
    const ULONGLONG least = plain ? static_cast<ULONGLONG>(w) * h : (static_cast<ULONGLONG>(w) + 7) / 8 * h;
    if (c.pos >= size || least > left) return LoadFail(IBMP_ERR_IO, WSTR("PBM data cut short!"));
    IMGFILE_IMAGE* img = nullptr;
    int rc = NewImage(static_cast<LONG>(w), static_cast<LONG>(h), 1, &img);
    if (rc != IBMP_OK) return rc;
    std::unique_ptr<IMGFILE_IMAGE, void (*)(IMGFILE_IMAGE*)> owner(img, ImgFile_FreeImage);
    const SIZE_T stride = img->stride;
    if (!plain) {
        // One white-space byte, then the rows.
        if (c.pos >= size) return LoadFail(IBMP_ERR_IO, WSTR("PBM data cut short!"));
        ++c.pos;
        ULONGLONG need = static_cast<ULONGLONG>(stride) * static_cast<ULONGLONG>(h);
        if (need > size - c.pos) return LoadFail(IBMP_ERR_IO, WSTR("PBM data cut short!"));
        for (SIZE_T i = 0; i < need; ++i) img->pixels[i] = static_cast<BYTE>(~data[c.pos + i]);
    } else {
        for (long long y = 0; y < h; ++y) {
            BYTE* row = img->pixels + static_cast<size_t>(y) * stride;
            for (long long x = 0; x < w; ++x) {
                c.SkipSpace();
                if (c.pos >= size || (data[c.pos] != '0' && data[c.pos] != '1'))
                    return LoadFail(IBMP_ERR_IO, WSTR("PBM data cut short!"));
                if (data[c.pos++] == '0') row[x >> 3] |= static_cast<BYTE>(0x80 >> (x & 7));
            }
        }
    }
    // Bits past the width stay 0.
    if (w % 8) {
        BYTE keep = static_cast<BYTE>(0xFF << (8 - w % 8));
        for (long long y = 0; y < h; ++y) img->pixels[static_cast<size_t>(y) * stride + stride - 1] &= keep;
    }
    *out = owner.release();
    return IBMP_OK;
}

}  // namespace

int ImgFile_LoadImageMemory(const BYTE* data, SIZE_T size, IMGFILE_IMAGE** out) {
    if (!out) return IBMP_ERR_ARG;
    *out = nullptr;
    if (!data || size == 0) return LoadFail(IBMP_ERR_IMAGE, WSTR("empty picture!"));
    switch (ImgFile_Sniff(data, size)) {
        case IMGFILE_PNG: return DecodePng(data, size, out);
        case IMGFILE_JPEG: return DecodeJpeg(data, size, out);
        case IMGFILE_PBM: return DecodePbm(data, size, out);
        default: return LoadFail(IBMP_ERR_IMAGE, WSTR("unknown picture format!"));
    }
}

int ImgFile_LoadImage(LPCWSTR path, IMGFILE_IMAGE** out) {
    if (!out) return IBMP_ERR_ARG;
    *out = nullptr;
    if (!path || !*path) return LoadFail(IBMP_ERR_ARG, WSTR("file name error!"));
    ibmp::FileHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
        Dbg_Error(kLoader, WSTR("open file %s fail!"), path);
        return IBMP_ERR_OPEN;
    }
    LONGLONG size = 0;
    if (!GetFileSizeEx(file.Get(), &size) || size < 0) return LoadFail(IBMP_ERR_IO, WSTR("file size unknown!"));
    if (static_cast<ULONGLONG>(size) > IMGFILE_MAX_FILE_BYTES) return LoadFail(IBMP_ERR_ALLOC, WSTR("picture file too large!"));
    std::vector<BYTE> bytes;
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return LoadFail(IBMP_ERR_ALLOC, WSTR("alloc file memory fail!"));
    }
    if (size > 0 && !ibmp::ReadAt(file.Get(), 0, bytes.data(), bytes.size())) return LoadFail(IBMP_ERR_IO, WSTR("fread fail!"));
    return ImgFile_LoadImageMemory(bytes.data(), bytes.size(), out);
}
