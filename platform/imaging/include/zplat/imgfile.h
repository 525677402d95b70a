// Picture files, for the imaging library (imaging.h) and the BMP toolkit's
// file operations.
//
// A validating BMP reader that streams pixel lines from a file or from
// memory, and decoders for PNG, JPEG and PBM (P1/P4) that give the whole
// picture in memory. Every size comes from the file and is untrusted: the
// headers are checked against the file's real size with 64-bit arithmetic
// before anything is read or allocated, sides are limited to
// IMGFILE_MAX_SIDE, lines to IMGFILE_MAX_LINE_BYTES and decoded pictures to
// IMGFILE_MAX_DECODED_BYTES, and nothing is ever read past the file.
//
// The BMP reader (zep7k1imgread) uses libc and the platform's file calls
// only; the decoders (zep7k1imgcodec) sit on libpng and libjpeg and are
// linked into the imaging library alone, so nothing else that reads BMP
// files carries the codecs.
//
// Results have the values of the BMP toolkit's codes: IMGFILE_OK,
// IMGFILE_ERR_ALLOC (too big for the memory cap, or no memory),
// IMGFILE_ERR_IMAGE (malformed or not decodable), IMGFILE_ERR_OPEN,
// IMGFILE_ERR_IO (a read failed or the pixel data is cut short),
// IMGFILE_ERR_ARG. A failure leaves a one-line reason for the calling
// thread in ImgFile_LastFailure().
#pragma once

#include "win32/types.h"

#define IMGFILE_OK 1
#define IMGFILE_ERR_ALLOC (-1)
#define IMGFILE_ERR_IMAGE (-3)
#define IMGFILE_ERR_OPEN (-4)
#define IMGFILE_ERR_IO (-5)
#define IMGFILE_ERR_ARG (-7)

// Largest side of a picture, largest stored line, and the block size that
// bounds what the reader holds while it scans a file.
#define IMGFILE_MAX_SIDE 65535
#define IMGFILE_MAX_LINE_BYTES 65535
#define IMGFILE_BLOCK_BYTES 6451200

// Why the last failing call of this thread failed ("" after a success).
LPCWSTR ImgFile_LastFailure();

// Largest decoded picture held in memory, and largest compressed file read
// whole.
#define IMGFILE_MAX_DECODED_BYTES (256u * 1024u * 1024u)
#define IMGFILE_MAX_FILE_BYTES (256u * 1024u * 1024u)

// What a BMP's headers say, after validation.
struct IMGFILE_BMPINFO {
    LONG width;            // 1..IMGFILE_MAX_SIDE
    LONG height;           // 1..IMGFILE_MAX_SIDE (absolute)
    BOOL topDown;          // the stored height was negative
    int bitsPerPixel;      // 1, 4, 8, 16, 24 or 32
    DWORD compression;     // BI_RGB or BI_BITFIELDS (alpha bit fields count as BI_BITFIELDS)
    DWORD headerSize;      // biSize: 12, 40, 52, 56, 64, 108 or 124
    DWORD masks[4];        // red, green, blue, alpha for 16 and 32 bits (the BI_RGB layout when not given)
    BOOL plainLayout;      // the pixels mean what BI_RGB says (the toolkit may copy them as they are)
    BOOL useAlpha;         // an alpha mask is given and some pixel is not fully transparent
    int paletteEntries;    // entries read from the file (0 above 8 bits)
    RGBQUAD palette[256];  // entries past paletteEntries are black
    ULONGLONG dataOffset;  // where the pixel data starts (bfOffBits)
    int lineBytes;         // stored line bytes, padded to 4
    LONG xPelsPerMeter;
    int dpi;               // MulDiv(xPelsPerMeter, 254, 10000), 0 when not given
};

struct IMGFILE_BMP;

// Opens and validates a BMP. On success *out is an open reader that the
// caller closes with ImgFile_BmpClose. The memory variant reads from data,
// which must stay valid until the reader is closed.
int ImgFile_BmpOpen(LPCWSTR path, IMGFILE_BMP** out);
int ImgFile_BmpOpenMemory(const BYTE* data, SIZE_T size, IMGFILE_BMP** out);
void ImgFile_BmpClose(IMGFILE_BMP* bmp);
const IMGFILE_BMPINFO* ImgFile_BmpInfo(const IMGFILE_BMP* bmp);

// Reads count stored lines starting at line `first` counted from the bottom
// of the picture, in bottom-up order (a top-down file is read backwards),
// into dst with dstStride bytes per line (at least lineBytes).
int ImgFile_BmpReadLines(IMGFILE_BMP* bmp, LONG first, LONG count, BYTE* dst, SIZE_T dstStride);
// One stored line to blue, green, red bytes (3 per pixel): palette and bit
// fields applied, alpha composited onto white.
void ImgFile_BmpLineToBGR(const IMGFILE_BMPINFO* info, const BYTE* stored, BYTE* bgr);

// A decoded picture, top line first.
struct IMGFILE_IMAGE {
    LONG width;
    LONG height;
    int bitsPerPixel;  // 1 (bi-level, 1 = white, MSB first), 8 (gray) or 24 (blue, green, red)
    SIZE_T stride;     // bytes per line
    int dpi;           // 0 when the file doesn't say
    BYTE* pixels;      // height * stride bytes, owned by the record
};

// Picture formats, from the first bytes of a file.
enum {
    IMGFILE_UNKNOWN = 0,
    IMGFILE_BMP_FORMAT = 1,
    IMGFILE_PNG = 2,
    IMGFILE_JPEG = 3,
    IMGFILE_PBM = 4,
};
inline int ImgFile_Sniff(const BYTE* p, SIZE_T n) {
    if (!p) return IMGFILE_UNKNOWN;
    if (n >= 8 && p[0] == 0x89 && p[1] == 'P' && p[2] == 'N' && p[3] == 'G' && p[4] == 0x0D && p[5] == 0x0A &&
        p[6] == 0x1A && p[7] == 0x0A)
        return IMGFILE_PNG;
    if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return IMGFILE_JPEG;
    if (n >= 2 && p[0] == 'B' && p[1] == 'M') return IMGFILE_BMP_FORMAT;
    if (n >= 3 && p[0] == 'P' && (p[1] == '1' || p[1] == '4') &&
        (p[2] == ' ' || p[2] == '\t' || p[2] == '\r' || p[2] == '\n' || p[2] == '#'))
        return IMGFILE_PBM;
    return IMGFILE_UNKNOWN;
}

// Decodes a PNG, JPEG or PBM picture (not BMP: BMPs are streamed through
// the reader above). Alpha is composited onto white. The caller frees the
// record with ImgFile_FreeImage.
int ImgFile_LoadImage(LPCWSTR path, IMGFILE_IMAGE** out);
int ImgFile_LoadImageMemory(const BYTE* data, SIZE_T size, IMGFILE_IMAGE** out);
void ImgFile_FreeImage(IMGFILE_IMAGE* image);
