// The validating BMP reader (see imgfile.h). Everything a header says is
// checked against the real size of the file before it is used.
#include "zplat/imgfile.h"

#include "imgio.h"
#include "win32/kernel.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

using imgio::Le16;
using imgio::Le32;

// Opens a BMP from a file or from memory, turns its headers into one checked description, and
// hands out pixel lines on request. Both open calls build a byte source with a known size and pass
// through the same finish step, which parses the headers and then scans for alpha; the reader
// reaches the caller only when both succeed. Line reads and the colour conversion rely on that
// description without checking it again, so a new header form has to be fully validated during
// parsing. Failure texts go into a buffer kept per thread.
#define BI_ALPHABITFIELDS_ 6L

namespace {

// Where the bytes of a BMP come from: a file or a caller's memory.
class ByteSource {
public:
    // The reader deletes its source through this base type, so the destructor has to be virtual
    // for the file handle in FileSource to be destroyed too.
    virtual ~ByteSource() = default;
    // Gives all n bytes or false; a range that passes the end fails as a whole.
    virtual bool Read(ULONGLONG offset, void* buf, SIZE_T n) = 0;
    // Set by the open call before parsing starts, because every bounds check is made against it.
    ULONGLONG size = 0;
};

class FileSource : public ByteSource {
public:
    imgio::FileHandle file;
    bool Read(ULONGLONG offset, void* buf, SIZE_T n) override {
        // The offset is tested first so that size - offset can't wrap below zero; testing offset +
        // n instead could overflow for a huge offset.
        if (offset > size || n > size - offset) return false;
        return imgio::ReadAt(file.Get(), offset, buf, n);
    }
};

class MemorySource : public ByteSource {
public:
    // Borrowed from the caller and never freed here.
    const BYTE* data = nullptr;
    bool Read(ULONGLONG offset, void* buf, SIZE_T n) override {
        if (offset > size || n > size - offset) return false;
        std::memcpy(buf, data + offset, n);
        return true;
    }
};

}  // namespace

// Owns the byte source, so deleting the reader releases both. The info is filled once, before the
// caller gets the reader, and pointers to it stay good until the close.
struct IMGFILE_BMP {
    std::unique_ptr<ByteSource> src;
    IMGFILE_BMPINFO info;
};

namespace {

int Fail(int rc, LPCWSTR text) { return imgio::Fail(rc, text); }

// A mask is usable when it is one run of set bits.
bool Contiguous(DWORD m) {
    if (m == 0) return false;
    while (!(m & 1)) m >>= 1;
    // After the shift the run starts at bit 0, so adding 1 carries through a solid run and leaves
    // no common bit: 0x1F & 0x20 is 0, while 5 & 6 is 4 and is refused.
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

// Moves the field down to bit 0 and passes it on with its largest value: mask 0x03E0 has shift 5
// and maximum 31. An absent mask gives 0.
unsigned Channel(DWORD pixel, DWORD mask) {
    if (!mask) return 0;
    int s = Shift(mask);
    DWORD maxv = mask >> s;
    return imgio::Expand((pixel & mask) >> s, maxv);
}

// Any depth but 16 is read as 32 bits, so callers use it for those two depths alone.
DWORD PixelAt(const BYTE* line, int x, int bits) {
    return bits == 16 ? Le16(line + 2 * x) : Le32(line + 4 * x);
}

// Works through the headers in file order, since each step needs the one before: the header size
// decides the field layout, the depth decides masks and palette, and the palette's end bounds the
// pixel data. On failure info may be partly filled.
int ParseBmp(ByteSource& src, IMGFILE_BMPINFO* info) {
    // Also makes every palette entry black, so pixel indexes past the entries read later still
    // find a defined colour.
    std::memset(info, 0, sizeof(*info));
    BYTE fh[14];
    // 18 bytes are the 14-byte file header and the 4-byte size field that opens the info header.
    if (src.size < 18 || !src.Read(0, fh, sizeof(fh))) return Fail(IMGFILE_ERR_IO, WSTR("fread BMP file header fail!"));
    if (fh[0] != 'B' || fh[1] != 'M') return Fail(IMGFILE_ERR_IMAGE, WSTR("not a BMP file!"));
    const ULONGLONG offBits = Le32(fh + 10);
    BYTE hs[4];
    if (!src.Read(14, hs, 4)) return Fail(IMGFILE_ERR_IO, WSTR("fread BMP info header fail!"));
    const DWORD biSize = Le32(hs);
    if (biSize < 12) return Fail(IMGFILE_ERR_IMAGE, WSTR("info header too small!"));
    if (biSize > 124) return Fail(IMGFILE_ERR_IMAGE, WSTR("info header too large!"));
    if (biSize != 12 && biSize != 40 && biSize != 52 && biSize != 56 && biSize != 64 && biSize != 108 && biSize != 124)
        return Fail(IMGFILE_ERR_IMAGE, WSTR("info header size not supported!"));
    BYTE ih[124] = {};
    if (14ULL + biSize > src.size || !src.Read(14, ih, biSize))
        return Fail(IMGFILE_ERR_IO, WSTR("fread BMP info header fail!"));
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
        // The sides are signed here but held in 64 bits, so the lowest 32-bit height can be
        // negated without overflow and is then refused as too large.
        width = static_cast<int32_t>(Le32(ih + 4));
        height = static_cast<int32_t>(Le32(ih + 8));
        bits = Le16(ih + 14);
        compression = Le32(ih + 16);
        xppm = static_cast<LONG>(Le32(ih + 24));
        clrUsed = Le32(ih + 32);
    }
    if (width <= 0 || height == 0) return Fail(IMGFILE_ERR_IMAGE, WSTR("w or h error!"));
    info->topDown = height < 0;
    if (height < 0) height = -height;
    if (width > IMGFILE_MAX_SIDE || height > IMGFILE_MAX_SIDE) return Fail(IMGFILE_ERR_IMAGE, WSTR("image too large!"));
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return Fail(IMGFILE_ERR_IMAGE, WSTR("bits per pixel not supported!"));
    // Leaves 1, 4, 8 and 24 bits for the core header, which has no place for masks.
    if (biSize == 12 && bits > 8 && bits != 24) return Fail(IMGFILE_ERR_IMAGE, WSTR("bits per pixel not supported!"));
    info->width = static_cast<LONG>(width);
    info->height = static_cast<LONG>(height);
    info->bitsPerPixel = bits;

    // Moves on below when the masks are stored between a 40-byte header and the palette.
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
            return Fail(IMGFILE_ERR_IMAGE, WSTR("compression not supported!"));
        int count = compression == BI_ALPHABITFIELDS_ ? 4 : 3;
        BYTE mb[16] = {};
        // Headers from 52 bytes hold the masks themselves, at offset 40: three in the 52-byte
        // form, four from 56 bytes on. There the alpha mask is taken even when the compression
        // asks for only three.
        if (biSize >= 52) {
            std::memcpy(mb, ih + 40, biSize >= 56 ? 16 : 12);
            if (biSize >= 56) count = 4;
        } else {
            if (!src.Read(paletteStart, mb, 4 * count)) return Fail(IMGFILE_ERR_IO, WSTR("fread bit fields fail!"));
            paletteStart += 4ULL * count;
        }
        // Replaces the default masks set above; an alpha mask that was not read becomes 0, which
        // means no alpha.
        for (int i = 0; i < 4; ++i) masks[i] = i < count ? Le32(mb + 4 * i) : 0;
        const DWORD limit = bits == 16 ? 0xFFFFu : 0xFFFFFFFFu;
        for (int i = 0; i < 3; ++i)
            if (!Contiguous(masks[i]) || (masks[i] & ~limit)) return Fail(IMGFILE_ERR_IMAGE, WSTR("bit fields error!"));
        if ((masks[3] && !Contiguous(masks[3])) || (masks[3] & ~limit))
            return Fail(IMGFILE_ERR_IMAGE, WSTR("bit fields error!"));
        if ((masks[0] & masks[1]) || (masks[0] & masks[2]) || (masks[1] & masks[2]) ||
            (masks[3] & (masks[0] | masks[1] | masks[2])))
            return Fail(IMGFILE_ERR_IMAGE, WSTR("bit fields overlap!"));
        // Both bit field kinds become one value, so later code such as ScanAlpha tests only for
        // this one.
        compression = BI_BITFIELDS;
    } else if (compression != BI_RGB) {
        // Run-length and embedded encodings are not decoded.
        return Fail(IMGFILE_ERR_IMAGE, WSTR("compression not supported!"));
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
        if (clrUsed > 256) return Fail(IMGFILE_ERR_IMAGE, WSTR("palette entries out of range!"));
        // A count above what the depth can index is cut down: 256 given for a 4-bit picture reads
        // 16 entries.
        entries = static_cast<int>(clrUsed == 0 || clrUsed > maxEntries ? maxEntries : clrUsed);
        // Without a count (always so in the core header) the palette is
        // what fits between the headers and the pixel data.
        if (clrUsed == 0 && offBits > paletteStart)
            entries = static_cast<int>(std::min<ULONGLONG>(entries, (offBits - paletteStart) / entrySize));
    }
    const ULONGLONG paletteEnd = paletteStart + static_cast<ULONGLONG>(entries) * entrySize;
    if (paletteEnd > src.size) return Fail(IMGFILE_ERR_IO, WSTR("fread color table fail!"));
    if (entries > 0) {
        BYTE pal[256 * 4];
        if (!src.Read(paletteStart, pal, static_cast<SIZE_T>(entries) * entrySize))
            return Fail(IMGFILE_ERR_IO, WSTR("fread color table fail!"));
        for (int i = 0; i < entries; ++i)
            info->palette[i] = RGBQUAD{pal[i * entrySize], pal[i * entrySize + 1], pal[i * entrySize + 2], 0};
    }
    info->paletteEntries = entries;

    // A zero offset means the pixels follow the palette directly.
    const ULONGLONG dataOffset = offBits ? offBits : paletteEnd;
    if (dataOffset < paletteEnd) return Fail(IMGFILE_ERR_IMAGE, WSTR("data offset inside the headers!"));
    if (dataOffset > src.size) return Fail(IMGFILE_ERR_IMAGE, WSTR("data offset past the end of the file!"));
    // Rounds the line up to whole 32-bit words: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32
    // is 8 words, so 32 bytes.
    const ULONGLONG lineBytes = (static_cast<ULONGLONG>(width) * bits + 31) / 32 * 4;
    // Can refuse a picture whose sides are allowed: at 24 bits the widest line that passes is
    // 21844 pixels, 65532 bytes.
    if (lineBytes > IMGFILE_MAX_LINE_BYTES) return Fail(IMGFILE_ERR_IMAGE, WSTR("line bytes error!"));
    const ULONGLONG dataBytes = lineBytes * static_cast<ULONGLONG>(height);
    // The subtraction can't wrap because the offset was checked against the size above. After
    // this, every stored line is known to lie inside the source.
    if (dataBytes > src.size - dataOffset) return Fail(IMGFILE_ERR_IO, WSTR("image data cut short!"));
    info->dataOffset = dataOffset;
    info->lineBytes = static_cast<int>(lineBytes);
    info->xPelsPerMeter = xppm;
    // Pixels per metre times 0.0254, rounded: 3780 gives 96.
    info->dpi = xppm > 0 ? MulDiv(xppm, 254, 10000) : 0;
    if (info->dpi < 0) info->dpi = 0;
    return IMGFILE_OK;
}

// With an alpha mask, alpha counts only when some pixel has any: many
// writers give the mask and leave every alpha byte 0.
int ScanAlpha(IMGFILE_BMP* bmp) {
    IMGFILE_BMPINFO& info = bmp->info;
    // If an all-zero alpha were honoured, ImgFile_BmpLineToBGR would turn the whole picture white.
    info.useAlpha = FALSE;
    if (info.compression != BI_BITFIELDS || info.masks[3] == 0) return IMGFILE_OK;
    const int lb = info.lineBytes;
    // Whole lines per block: 4000-byte lines give 1612. The divisor is at least 4, as the width is
    // at least 1.
    const LONG block = std::max<LONG>(1, IMGFILE_BLOCK_BYTES / lb);
    std::vector<BYTE> buf;
    try {
        buf.resize(static_cast<size_t>(lb) * std::min<LONG>(block, info.height));
    } catch (const std::bad_alloc&) {
        return Fail(IMGFILE_ERR_ALLOC, WSTR("alloc line memory fail!"));
    }
    for (LONG first = 0; first < info.height; first += block) {
        LONG n = std::min<LONG>(block, info.height - first);
        // The offset is widened before multiplying, since a large picture's data can pass 4 GB.
        // Lines are taken in stored order; direction doesn't matter for this question.
        if (!bmp->src->Read(info.dataOffset + static_cast<ULONGLONG>(first) * lb, buf.data(), static_cast<SIZE_T>(n) * lb))
            return Fail(IMGFILE_ERR_IO, WSTR("fread data fail!"));
        for (LONG y = 0; y < n; ++y) {
            const BYTE* line = buf.data() + static_cast<size_t>(y) * lb;
            for (LONG x = 0; x < info.width; ++x)
                if (PixelAt(line, x, info.bitsPerPixel) & info.masks[3]) {
                    info.useAlpha = TRUE;
                    return IMGFILE_OK;
                }
        }
    }
    return IMGFILE_OK;
}

// Takes over the reader. On any failure it is destroyed here and *out keeps the null that the open
// call stored.
int Finish(std::unique_ptr<IMGFILE_BMP> bmp, IMGFILE_BMP** out) {
    int rc = ParseBmp(*bmp->src, &bmp->info);
    if (rc == IMGFILE_OK) rc = ScanAlpha(bmp.get());
    if (rc != IMGFILE_OK) return rc;
    *out = bmp.release();
    return IMGFILE_OK;
}

}  // namespace

namespace imgio {

namespace {
// A plain array, not a string: a thread_local with a destructor would keep
// the imaging library loaded after its last FreeLibrary.
constexpr size_t kFailureChars = 512;
thread_local char16_t t_failure[kFailureChars];
}  // namespace

// Cuts the text to 511 characters plus the terminator, and returns rc so that callers can record
// and return in one statement.
int Fail(int rc, const std::u16string& why) {
    const size_t n = std::min(why.size(), kFailureChars - 1);
    std::memcpy(t_failure, why.data(), n * sizeof(char16_t));
    t_failure[n] = 0;
    return rc;
}

void ClearFailure() { t_failure[0] = 0; }

}  // namespace imgio

// Points into the calling thread's buffer, which its next failure overwrites; copy the text to
// keep it.
LPCWSTR ImgFile_LastFailure() { return imgio::t_failure; }

int ImgFile_BmpOpen(LPCWSTR path, IMGFILE_BMP** out) {
    if (!out) return IMGFILE_ERR_ARG;
    *out = nullptr;
    if (!path || !*path) return Fail(IMGFILE_ERR_ARG, WSTR("file name error!"));
    std::unique_ptr<IMGFILE_BMP> bmp(new (std::nothrow) IMGFILE_BMP());
    auto* fs = new (std::nothrow) FileSource();
    if (!bmp || !fs) {
        // Neither object owns the source yet, so it is deleted by hand; from the reset below on,
        // the reader releases it on every return.
        delete fs;
        return Fail(IMGFILE_ERR_ALLOC, WSTR("alloc reader fail!"));
    }
    bmp->src.reset(fs);
    fs->file.Reset(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!fs->file.Valid()) {
        return imgio::Fail(IMGFILE_ERR_OPEN, u"open file " + std::u16string(path) + u" fail!");
    }
    LONGLONG size = 0;
    if (!GetFileSizeEx(fs->file.Get(), &size) || size < 0) return Fail(IMGFILE_ERR_IO, WSTR("file size unknown!"));
    fs->size = static_cast<ULONGLONG>(size);
    return Finish(std::move(bmp), out);
}

int ImgFile_BmpOpenMemory(const BYTE* data, SIZE_T size, IMGFILE_BMP** out) {
    if (!out) return IMGFILE_ERR_ARG;
    *out = nullptr;
    // Null data with size 0 gets past this and fails in ParseBmp as too short.
    if (!data && size) return IMGFILE_ERR_ARG;
    std::unique_ptr<IMGFILE_BMP> bmp(new (std::nothrow) IMGFILE_BMP());
    auto* ms = new (std::nothrow) MemorySource();
    if (!bmp || !ms) {
        delete ms;
        return Fail(IMGFILE_ERR_ALLOC, WSTR("alloc reader fail!"));
    }
    bmp->src.reset(ms);
    ms->data = data;
    ms->size = size;
    return Finish(std::move(bmp), out);
}

void ImgFile_BmpClose(IMGFILE_BMP* bmp) { delete bmp; }

const IMGFILE_BMPINFO* ImgFile_BmpInfo(const IMGFILE_BMP* bmp) { return bmp ? &bmp->info : nullptr; }

int ImgFile_BmpReadLines(IMGFILE_BMP* bmp, LONG first, LONG count, BYTE* dst, SIZE_T dstStride) {
    if (!bmp || !dst || first < 0 || count < 0) return IMGFILE_ERR_ARG;
    const IMGFILE_BMPINFO& info = bmp->info;
    const SIZE_T lb = static_cast<SIZE_T>(info.lineBytes);
    // The sum is made in 64 bits so that a large first plus count can't overflow and slip under
    // the height.
    if (static_cast<long long>(first) + count > info.height || dstStride < lb) return IMGFILE_ERR_ARG;
    if (count == 0) return IMGFILE_OK;
    // Stored row of the first line asked for, and the direction of the rest.
    if (!info.topDown) {
        ULONGLONG off = info.dataOffset + static_cast<ULONGLONG>(first) * lb;
        // Without gaps between the lines one read covers the run; otherwise each line is read
        // alone and the extra bytes in dst stay untouched.
        if (dstStride == lb) return bmp->src->Read(off, dst, lb * count) ? IMGFILE_OK : IMGFILE_ERR_IO;
        for (LONG i = 0; i < count; ++i)
            if (!bmp->src->Read(off + static_cast<ULONGLONG>(i) * lb, dst + i * dstStride, lb)) return IMGFILE_ERR_IO;
        return IMGFILE_OK;
    }
    // Top-down: bottom-up line i is stored row height - 1 - i, so the lines
    // asked for are one run of rows in the opposite order.
    LONG row0 = info.height - first - count;
    ULONGLONG off = info.dataOffset + static_cast<ULONGLONG>(row0) * lb;
    for (LONG i = 0; i < count; ++i)
        if (!bmp->src->Read(off + static_cast<ULONGLONG>(count - 1 - i) * lb, dst + i * dstStride, lb)) return IMGFILE_ERR_IO;
    return IMGFILE_OK;
}

// Writes exactly 3 * width bytes to d, with no padding, and expects s to hold a whole stored line.
void ImgFile_BmpLineToBGR(const IMGFILE_BMPINFO* info, const BYTE* s, BYTE* d) {
    const int w = info->width;
    switch (info->bitsPerPixel) {
        case 1:
        case 4:
        case 8: {
            const int bits = info->bitsPerPixel;
            for (int x = 0; x < w; ++x) {
                unsigned idx;
                // The leftmost pixel sits in the highest bits: at 1 bit, x = 10 is bit 5 of byte
                // 1; at 4 bits, x = 3 is the low half of byte 1.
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
            // Stored order is already blue, green, red; only the line padding is dropped.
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
                    // Adding 127 rounds to nearest: black at alpha 128 gives (0 + 32385 + 127) /
                    // 255 = 127. Alpha 255 keeps the colour and alpha 0 gives 255.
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

