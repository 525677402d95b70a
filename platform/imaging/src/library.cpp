// The imaging library's three entry points (see imaging.h): a picture file
// into a bitmap record through the BMP reader and the decoders, a record
// out as a BMP file, and the record's release.
#include "zplat/imaging.h"
#include "zplat/imgfile.h"

#include "imgio.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// Loading peeks at a file's first bytes to pick a reader, then fills one zeroed record through the
// shared Allocate and Line helpers. Rows in the record run top first, while BMP files are read and
// written bottom first, so both BMP paths flip the row index. The record owns two calloc blocks,
// and its IMAGING_ALLOCATED flag tells saving and releasing that they are there. A failed load
// leaves the record empty, with its reason kept for L_LastFailure.
#define IMAGING_EXPORT extern "C" __attribute__((visibility("default")))

// LoadBmp and LoadPicture return reader codes unconverted as library codes, so a differing value
// on either side must stop the build.
static_assert(IMAGING_SUCCESS == IMGFILE_OK && IMAGING_ERR_MEMORY == IMGFILE_ERR_ALLOC &&
                  IMAGING_ERR_IMAGE == IMGFILE_ERR_IMAGE && IMAGING_ERR_OPEN == IMGFILE_ERR_OPEN &&
                  IMAGING_ERR_IO == IMGFILE_ERR_IO && IMAGING_ERR_ARG == IMGFILE_ERR_ARG,
              "the library passes the readers' codes on");

namespace {

// Rounds a row up to a multiple of 4 bytes, as BMP rows require: 5 pixels of 24 bits are 120 bits,
// (120 + 31) / 32 = 4 words, so 16 bytes.
LONG PaddedLine(LONG width, int bits) {
    return static_cast<LONG>((static_cast<ULONGLONG>(width) * bits + 31) / 32 * 4);
}

// Lets a unique_ptr release the decoded picture on each return of LoadPicture, including a failed
// Allocate.
struct ImageFree {
    void operator()(IMGFILE_IMAGE* i) const { ImgFile_FreeImage(i); }
};
struct BmpClose {
    void operator()(IMGFILE_BMP* b) const { ImgFile_BmpClose(b); }
};

// Room for the record's lines and palette; the record owns them from here.
int Allocate(IMAGING_BITMAP* out, LONG width, LONG height, int bits, int entries) {
    const LONG lb = PaddedLine(width, bits);
    const ULONGLONG bytes = static_cast<ULONGLONG>(lb) * static_cast<ULONGLONG>(height);
    // Both limits are tested before calloc, so an oversized header is refused without reserving
    // memory.
    if (lb > IMGFILE_MAX_LINE_BYTES * 4 || bytes > IMGFILE_MAX_DECODED_BYTES)
        return imgio::Fail(IMAGING_ERR_MEMORY, u"picture too large for memory!");
    // Zeroed memory keeps the padding at a row's end at 0 where no later step writes it.
    out->bits = static_cast<BYTE*>(std::calloc(static_cast<size_t>(bytes), 1));
    out->palette = entries > 0 ? static_cast<RGBQUAD*>(std::calloc(static_cast<size_t>(entries), sizeof(RGBQUAD)))
                               : nullptr;
    // One of the two allocations may have succeeded, so both are freed. The pointers are then
    // nulled because L_LoadBitmap frees them again after a failure.
    if (!out->bits || (entries > 0 && !out->palette)) {
        std::free(out->bits);
        std::free(out->palette);
        out->bits = nullptr;
        out->palette = nullptr;
        return imgio::Fail(IMAGING_ERR_MEMORY, u"alloc image fail!");
    }
    // Set only once both blocks exist, since L_FreeBitmap frees, and L_SaveBitmap reads, on the
    // strength of this flag.
    out->flags = IMAGING_ALLOCATED;
    out->width = width;
    out->height = height;
    out->bitsPerPixel = bits;
    out->order = IMAGING_ORDER_BGR;
    out->lineBytes = lb;
    out->bitsSize = bytes;
    out->paletteEntries = entries;
    return IMAGING_SUCCESS;
}

BYTE* Line(IMAGING_BITMAP* b, LONG y) { return b->bits + static_cast<size_t>(y) * static_cast<size_t>(b->lineBytes); }

// Copies a BMP line by line, either directly into the record or through a one-line buffer and a
// conversion to BGR. On failure after Allocate the blocks stay in the record for L_LoadBitmap to
// free.
int LoadBmp(LPCWSTR file, int wantBits, IMAGING_BITMAP* out) {
    IMGFILE_BMP* raw = nullptr;
    int rc = ImgFile_BmpOpen(file, &raw);
    if (rc != IMGFILE_OK) return rc;
    std::unique_ptr<IMGFILE_BMP, BmpClose> bmp(raw);
    const IMGFILE_BMPINFO& info = *ImgFile_BmpInfo(bmp.get());
    // Palette depths and plain 16 and 24 bits are kept as they are; 32 bits
    // and other bit fields become 24-bit colour.
    const bool keep = info.plainLayout && info.bitsPerPixel != 32 && (wantBits == 0 || info.bitsPerPixel == 24);
    const int bits = keep ? info.bitsPerPixel : 24;
    // A converted picture holds colours rather than indexes, so it gets no palette.
    const int entries = keep && bits <= 8 ? info.paletteEntries : 0;
    if ((rc = Allocate(out, info.width, info.height, bits, entries)) != IMAGING_SUCCESS) return rc;
    if (entries > 0) std::memcpy(out->palette, info.palette, sizeof(RGBQUAD) * entries);
    // Sized by the file's own line length, which can differ from the record's, for example with
    // 32-bit input and 24-bit output.
    std::unique_ptr<BYTE[]> stored(new (std::nothrow) BYTE[static_cast<size_t>(info.lineBytes)]);
    if (!stored) return imgio::Fail(IMAGING_ERR_MEMORY, u"alloc line memory fail!");
    for (LONG i = 0; i < info.height; ++i) {
        // Line i from the bottom is picture row height - 1 - i.
        BYTE* row = Line(out, info.height - 1 - i);
        if (keep) {
            rc = ImgFile_BmpReadLines(bmp.get(), i, 1, row, static_cast<SIZE_T>(out->lineBytes));
        } else {
            rc = ImgFile_BmpReadLines(bmp.get(), i, 1, stored.get(), static_cast<SIZE_T>(info.lineBytes));
            if (rc == IMGFILE_OK) ImgFile_BmpLineToBGR(&info, stored.get(), row);
        }
        if (rc != IMGFILE_OK) return imgio::Fail(rc, u"fread data fail!");
    }
    out->xResolution = out->yResolution = info.dpi;
    out->fileFormat = IMAGING_FILE_BMP;
    return IMAGING_SUCCESS;
}

int LoadPicture(LPCWSTR file, int format, int wantBits, IMAGING_BITMAP* out) {
    IMGFILE_IMAGE* raw = nullptr;
    int rc = ImgFile_LoadImage(file, &raw);
    if (rc != IMGFILE_OK) return rc;
    std::unique_ptr<IMGFILE_IMAGE, ImageFree> img(raw);
    // Without a request for 24 bits the decoder's depth is kept.
    const int bits = wantBits == 24 ? 24 : img->bitsPerPixel;
    const int entries = bits == 1 ? 2 : bits == 8 ? 256 : 0;
    if ((rc = Allocate(out, img->width, img->height, bits, entries)) != IMAGING_SUCCESS) return rc;
    // Bi-level pictures: bit 1 is white; gray pictures: index = level.
    for (int i = 0; i < entries; ++i) {
        // With two entries the levels are 0 * 255 = 0 and 1 * 255 = 255; with 256 they are 0 to
        // 255 in steps of one.
        const BYTE v = entries == 2 ? static_cast<BYTE>(i * 255) : static_cast<BYTE>(i);
        out->palette[i] = RGBQUAD{v, v, v, 0};
    }
    for (LONG y = 0; y < img->height; ++y) {
        const BYTE* s = img->pixels + static_cast<size_t>(y) * img->stride;
        BYTE* d = Line(out, y);
        if (bits == img->bitsPerPixel) {
            // Equal depths need no conversion. This relies on the decoder's stride being no longer
            // than the record's line.
            std::memcpy(d, s, img->stride);
            continue;
        }
        for (LONG x = 0; x < img->width; ++x) {
            // The leftmost pixel is the highest bit: x = 10 reads byte 1 shifted right by 7 - 2 =
            // 5. The resulting level goes into all three channels, which gives gray.
            BYTE v = img->bitsPerPixel == 1 ? (((s[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0) : s[x];
            d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = v;
        }
    }
    out->xResolution = out->yResolution = img->dpi;
    out->fileFormat = format;
    return IMAGING_SUCCESS;
}

}  // namespace

IMAGING_EXPORT int L_LoadBitmap(LPCWSTR file, IMAGING_BITMAP* bitmap, UINT structSize, int bitsPerPixel, int order,
                                void* loadOptions, void* fileInfo) {
    imgio::ClearFailure();
    // Refused before the record is touched, because a different structSize means the caller's
    // layout does not match the one written here.
    if (!bitmap || structSize != sizeof(IMAGING_BITMAP) || (bitsPerPixel != 0 && bitsPerPixel != 24) ||
        order != IMAGING_ORDER_BGR || loadOptions || fileInfo)
        return imgio::Fail(IMAGING_ERR_ARG, u"load arguments not supported!");
    // Clearing first makes the cleanup below free null pointers if nothing was allocated. Old
    // contents are not released, so a record still holding a picture must go through L_FreeBitmap
    // before it is reused.
    std::memset(bitmap, 0, sizeof(*bitmap));
    bitmap->size = sizeof(IMAGING_BITMAP);
    if (!file || !*file) return imgio::Fail(IMAGING_ERR_ARG, u"file name error!");
    BYTE head[16] = {};
    // A file shorter than 16 bytes is no error here; the count actually read goes to ImgFile_Sniff
    // with the bytes.
    DWORD got = 0;
    {
        // The inner scope closes this handle before the chosen reader opens the same file by name.
        imgio::FileHandle f(CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!f.Valid()) return imgio::Fail(IMAGING_ERR_OPEN, u"open file " + std::u16string(file) + u" fail!");
        if (!ReadFile(f.Get(), head, sizeof(head), &got, nullptr)) return imgio::Fail(IMAGING_ERR_IO, u"fread fail!");
    }
    const int format = ImgFile_Sniff(head, got);
    int rc;
    switch (format) {
    case IMGFILE_BMP_FORMAT:
        rc = LoadBmp(file, bitsPerPixel, bitmap);
        break;
    case IMGFILE_PNG:
    case IMGFILE_JPEG:
    case IMGFILE_PBM:
        rc = LoadPicture(file, format, bitsPerPixel, bitmap);
        break;
    default:
        rc = imgio::Fail(IMAGING_ERR_IMAGE, u"unknown picture format!");
        break;
    }
    // A reader can fail after Allocate, with part of the picture copied. The record is emptied so
    // that flags is 0 and a later L_FreeBitmap frees nothing.
    if (rc != IMAGING_SUCCESS) {
        // Keep the reason: the free clears only the record.
        std::free(bitmap->bits);
        std::free(bitmap->palette);
        std::memset(bitmap, 0, sizeof(*bitmap));
        bitmap->size = sizeof(IMAGING_BITMAP);
    }
    return rc;
}

// Writes the record at its own depth without conversion: bitsPerPixel must be 0 or equal to the
// record's. The checks on the record all come before the file is created, since CREATE_ALWAYS
// empties an existing one.
IMAGING_EXPORT int L_SaveBitmap(LPCWSTR file, IMAGING_BITMAP* bitmap, int format, int bitsPerPixel, int /*quality*/,
                                void* saveOptions) {
    imgio::ClearFailure();
    if (!file || !*file) return imgio::Fail(IMAGING_ERR_ARG, u"file name error!");
    if (!bitmap || bitmap->size != sizeof(IMAGING_BITMAP) || !(bitmap->flags & IMAGING_ALLOCATED) || !bitmap->bits ||
        format != IMAGING_FORMAT_BMP || (bitsPerPixel != 0 && bitsPerPixel != bitmap->bitsPerPixel) || saveOptions)
        return imgio::Fail(IMAGING_ERR_ARG, u"save arguments not supported!");
    const LONG w = bitmap->width, h = bitmap->height, lb = bitmap->lineBytes;
    const int bits = bitmap->bitsPerPixel;
    // The limit is what the depth can index, 2 for 1 bit and 256 for 8 bits, which also keeps the
    // palette within the head buffer below.
    const int entries = bits <= 8 ? std::clamp<int>(bitmap->paletteEntries, 0, 1 << bits) : 0;
    // Requiring the padded length lets rows be copied to the file as they are, with no padding
    // added.
    if (w < 1 || h < 1 || lb != PaddedLine(w, bits) || bitmap->bitsSize < static_cast<ULONGLONG>(lb) * h ||
        (entries > 0 && !bitmap->palette))
        return imgio::Fail(IMAGING_ERR_IMAGE, u"w or h error!");
    // The pixels follow the 14-byte file header, the 40-byte info header and 4 bytes per colour:
    // 256 entries give 54 + 1024 = 1078.
    const DWORD offset = 54 + 4 * static_cast<DWORD>(entries);
    const ULONGLONG image = static_cast<ULONGLONG>(lb) * static_cast<ULONGLONG>(h);
    // The header stores the file size in 32 bits.
    if (image + offset > 0xFFFFFFFFull) return imgio::Fail(IMAGING_ERR_ARG, u"image size out of range!");
    imgio::FileHandle f(CreateFileW(file, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.Valid()) return imgio::Fail(IMAGING_ERR_OPEN, u"open file " + std::u16string(file) + u" fail!");
    const LONG dpi = bitmap->xResolution;
    // Dots per inch to pixels per metre, rounded down: 300 * 10000 / 254 = 11811. An unknown
    // resolution is written as 0, and the horizontal value serves both axes.
    const DWORD ppm = dpi > 0 ? static_cast<DWORD>(static_cast<long long>(dpi) * 10000 / 254) : 0;
    BYTE head[54 + 4 * 256] = {};
    imgio::PutLe16(head, 0x4D42);  // "BM"
    imgio::PutLe32(head + 2, static_cast<DWORD>(image + offset));
    imgio::PutLe32(head + 10, offset);
    BYTE* ih = head + 14;
    imgio::PutLe32(ih, 40);
    imgio::PutLe32(ih + 4, static_cast<DWORD>(w));
    imgio::PutLe32(ih + 8, static_cast<DWORD>(h));  // positive: bottom line first
    imgio::PutLe16(ih + 12, 1);                     // planes
    imgio::PutLe16(ih + 14, static_cast<WORD>(bits));
    imgio::PutLe32(ih + 16, BI_RGB);
    imgio::PutLe32(ih + 20, static_cast<DWORD>(image));
    imgio::PutLe32(ih + 24, ppm);
    imgio::PutLe32(ih + 28, ppm);
    imgio::PutLe32(ih + 32, static_cast<DWORD>(entries));  // colours used
    imgio::PutLe32(ih + 36, static_cast<DWORD>(entries));  // colours important
    for (int i = 0; i < entries; ++i) {
        BYTE* q = head + 54 + 4 * i;
        q[0] = bitmap->palette[i].rgbBlue;
        q[1] = bitmap->palette[i].rgbGreen;
        q[2] = bitmap->palette[i].rgbRed;
        q[3] = 0;
    }
    // Only the used part of the buffer is written, so the pixels start exactly at offset.
    if (!imgio::WriteAll(f.Get(), head, offset)) return imgio::Fail(IMAGING_ERR_IO, u"write file header data fail!");
    // Lines in file order, bottom first, in blocks of bounded size.
    const LONG block = std::max<LONG>(1, std::min<LONG>(h, IMGFILE_BLOCK_BYTES / lb));
    std::unique_ptr<BYTE[]> buf(new (std::nothrow) BYTE[static_cast<size_t>(block) * lb]);
    if (!buf) return imgio::Fail(IMAGING_ERR_MEMORY, u"alloc hDataMem fail!");
    for (LONG first = 0; first < h; first += block) {
        const LONG n = std::min<LONG>(block, h - first);
        // With h = 10 and block = 4, the first pass copies rows 9 to 6, the next 5 to 2, and the
        // last has n = 2 for rows 1 and 0.
        for (LONG i = 0; i < n; ++i)
            std::memcpy(buf.get() + static_cast<size_t>(i) * lb, Line(bitmap, h - 1 - (first + i)), lb);
        if (!imgio::WriteAll(f.Get(), buf.get(), static_cast<SIZE_T>(n) * lb))
            return imgio::Fail(IMAGING_ERR_IO, u"fwrite data fail!");
    }
    // Closed explicitly so that a failure at this point still reaches the caller as an error code.
    if (!f.Close()) return imgio::Fail(IMAGING_ERR_IO, u"close file fail!");
    return IMAGING_SUCCESS;
}

// Clearing the flag and pointers makes a second call harmless. The failure text is left alone, so
// the reason for an earlier failure can still be read after the release.
IMAGING_EXPORT int L_FreeBitmap(IMAGING_BITMAP* bitmap) {
    if (!bitmap) return IMAGING_ERR_ARG;
    if (bitmap->flags & IMAGING_ALLOCATED) {
        std::free(bitmap->bits);
        std::free(bitmap->palette);
    }
    // The size survives the clearing because L_SaveBitmap checks it to recognise the record.
    const DWORD size = bitmap->size;
    std::memset(bitmap, 0, sizeof(*bitmap));
    bitmap->size = size;
    return IMAGING_SUCCESS;
}

// Why the last failing call of this thread failed, for the host's messages
// (not one of the three entry points; callers may do without it).
IMAGING_EXPORT LPCWSTR L_LastFailure() { return ImgFile_LastFailure(); }
