// The imaging library: our own stand-in for the outside picture library that
// the BMP toolkit loads at run time by file name from the printer driver
// folder. It loads a picture file (PNG, JPEG, PBM or BMP) into a bitmap
// record, saves a record as a BMP file and frees the record.
//
// Callers never link it: they load IMAGING_LIBRARY_NAME from the driver
// folder with LoadLibraryW and take the three entry points with
// GetProcAddress by the names below, so a machine without it still runs
// everything but the picture inputs.
//
// Entry points return IMAGING_SUCCESS (1) or a negative code. The codes
// have the values of the BMP toolkit's result codes, so the toolkit can
// pass on why a picture could not be read.
#pragma once

#include "win32/types.h"

#include <cstddef>

// The file the driver package installs into the driver folder.
#define IMAGING_LIBRARY_NAME u"Zep7k1img.dll"

#define IMAGING_SUCCESS 1
#define IMAGING_ERR_MEMORY (-1)   // no memory, or the picture passes the memory cap
#define IMAGING_ERR_IMAGE (-3)    // not a picture, damaged, or a layout not supported
#define IMAGING_ERR_OPEN (-4)     // the file can't be opened or created
#define IMAGING_ERR_IO (-5)       // a read or write failed, or the file is cut short
#define IMAGING_ERR_ARG (-7)      // no name, a record of the wrong size, an option not supported

#define IMAGING_FORMAT_BMP 6      // the one format the save writes
#define IMAGING_ORDER_BGR 1       // colour pixels as blue, green, red

// Which kind of file a record was loaded from.
#define IMAGING_FILE_BMP 1
#define IMAGING_FILE_PNG 2
#define IMAGING_FILE_JPEG 3
#define IMAGING_FILE_PBM 4

#define IMAGING_ALLOCATED 0x1     // flags: the record owns pixels and palette

#pragma pack(push, 4)
// A loaded picture, packed to 4 bytes so that it keeps its size: read its
// pointer and 64-bit members by value (copy them), never by reference. The caller provides the record (zeroed, size set to
// sizeof(IMAGING_BITMAP)); the load fills it and the free releases what it
// owns. Lines are top line first, each `lineBytes` long (padded to 4 bytes
// as in a BMP file); pixels of 1, 4 and 8 bits are indexes into the
// palette, 16 bits are 5-5-5 blue-lowest, 24 bits blue, green, red.
struct IMAGING_BITMAP {
    DWORD size;           // sizeof(IMAGING_BITMAP): 212
    DWORD flags;          // IMAGING_ALLOCATED once loaded
    LONG width;
    LONG height;
    LONG bitsPerPixel;    // 1, 4, 8, 16 or 24
    LONG order;           // IMAGING_ORDER_BGR
    LONG lineBytes;
    LONG xResolution;     // dots per inch, 0 when the file does not say
    LONG yResolution;
    LONG fileFormat;      // IMAGING_FILE_...
    LONG paletteEntries;  // 0 above 8 bits
    DWORD reserved0;      // keeps the pointers on 8-byte offsets
    RGBQUAD* palette;     // paletteEntries entries
    BYTE* bits;           // height * lineBytes
    ULONGLONG bitsSize;
    BYTE reserved[140];   // room to grow without changing the size callers pass
};
#pragma pack(pop)
static_assert(sizeof(IMAGING_BITMAP) == 212, "the record size callers pass");
static_assert(offsetof(IMAGING_BITMAP, palette) == 48 && offsetof(IMAGING_BITMAP, bits) == 56, "pointer offsets");

// bitsPerPixel 0 keeps the file's depth (bi-level pictures 1 bit, gray 8,
// colour 24; a BMP keeps palette depths and plain 16 and 24 bits, other
// layouts become 24), 24 converts to blue, green, red. order must be
// IMAGING_ORDER_BGR; loadOptions and fileInfo must be null.
using PFN_IMAGING_LOAD = int (*)(LPCWSTR file, IMAGING_BITMAP* bitmap, UINT structSize, int bitsPerPixel, int order,
                                 void* loadOptions, void* fileInfo);
// format must be IMAGING_FORMAT_BMP; bitsPerPixel 0 or the record's depth;
// quality is ignored; saveOptions must be null.
using PFN_IMAGING_SAVE = int (*)(LPCWSTR file, IMAGING_BITMAP* bitmap, int format, int bitsPerPixel, int quality,
                                 void* saveOptions);
// Releases what the record owns and clears it (size kept).
using PFN_IMAGING_FREE = int (*)(IMAGING_BITMAP* bitmap);

#define IMAGING_LOAD_NAME "L_LoadBitmap"
#define IMAGING_SAVE_NAME "L_SaveBitmap"
#define IMAGING_FREE_NAME "L_FreeBitmap"
