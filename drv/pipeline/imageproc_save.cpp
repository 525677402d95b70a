// Debug images of the page chain: a BMP file of the page as it stands,
// written into the job's spool folder when the "SaveBmp" switch asks for it.
//
// The file is made whole first (headers, palette, every pixel 0) by the BMP
// toolkit, then the page's lines are written into its pixel area, bottom
// line first as BMP keeps them. Gray pages become 8-bit files with a gray
// ramp, 1-bit pages 1-bit files with black then white in the palette; a
// page already inverted for the printer therefore shows as its negative.
#include "pipeline/imageproc.h"

#include "common/dbg.h"
#include "common/ibitmap.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr SIZE_T kWriteBlockBytes = 1 << 20;

}  // namespace

int Dbg_WriteNullBMP(LPCWSTR path, int bitsPerPixel, int dpi, int width, int height) {
    DbgScope scope(WSTR("Dbg_WriteNullBMP"));
    return iBitmap_CreateBMP(nullptr, path, bitsPerPixel, dpi, width, height);
}

HANDLE Dbg_OpenBitmapFile(LPCWSTR path) {
    DbgScope scope(WSTR("Dbg_OpenBitmapFile"));
    if (!path || !path[0]) return INVALID_HANDLE_VALUE;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) Dbg_Print(4, WSTR("open %s fail!"), path);
    return file;
}

int Dbg_WriteBitmapData(HANDLE file, const BYTE* image, int lineBytes, int bitsPerPixel, int width, int height) {
    DbgScope scope(WSTR("Dbg_WriteBitmapData"));
    if (file == INVALID_HANDLE_VALUE || !file || !image || width < 1 || height < 1 || lineBytes < 1) return 0;
    RGBQUAD palette[256];
    const int entries = iBitmap_FillPalette(bitsPerPixel, palette);
    const int rowBytes = iBitmap_LineBytes(bitsPerPixel, width);
    if (entries < 0 || rowBytes == 0) return 0;
    const LONG offset = 54 + 4 * entries;
    if (SetFilePointer(file, offset, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return 0;

    const SIZE_T row = static_cast<SIZE_T>(rowBytes);
    const SIZE_T copy = std::min(row, static_cast<SIZE_T>(lineBytes));
    const int block = static_cast<int>(std::clamp<SIZE_T>(kWriteBlockBytes / row, 1, static_cast<SIZE_T>(height)));
    std::vector<BYTE> buf;
    try {
        buf.assign(static_cast<SIZE_T>(block) * row, 0);
    } catch (const std::bad_alloc&) {
        Dbg_Print(4, WSTR("alloc line memory fail!"));
        return -1;
    }
    // File line n is image line height - 1 - n.
    for (int first = 0; first < height; first += block) {
        const int n = std::min(block, height - first);
        for (int k = 0; k < n; ++k) {
            const BYTE* src = image + static_cast<SIZE_T>(height - 1 - first - k) * lineBytes;
            BYTE* d = buf.data() + static_cast<SIZE_T>(k) * row;
            std::memcpy(d, src, copy);
            std::memset(d + copy, 0, row - copy);
        }
        const DWORD bytes = static_cast<DWORD>(static_cast<SIZE_T>(n) * row);
        DWORD written = 0;
        if (!WriteFile(file, buf.data(), bytes, &written, nullptr) || written != bytes) return 0;
    }
    return 1;
}

int Band_SavePage(IMGPROC_PAGE* page) {
    DbgScope scope(WSTR("Band_SavePage"));
    if (!page || !page->fmBits || page->fmWidth < 1 || page->fmHeight < 1) {
        Dbg_Print(1, WSTR("no page image to save"));
        return 1;
    }
    Band_DropWhiteLines(page);  // the file gets every line
    WCHAR prefix[16];
    StringCchPrintfW(prefix, 16, WSTR("p%d-"), static_cast<int>(page->epPageIndex));
    WCHAR name[MAX_PATH] = {};
    if (!page->spoolFolder || !page->spoolFolder[0] || GetTempFileNameW(page->spoolFolder, prefix, 0, name) == 0) {
        Dbg_Print(4, WSTR("Create file fail!"));
        return 0;
    }
    DeleteFileW(name);
    // The temporary name's extension becomes ".bmp".
    WCHAR* dot = nullptr;
    for (WCHAR* c = name; *c; ++c) {
        if (*c == u'.') {
            dot = c;
        } else if (*c == u'\\') {
            dot = nullptr;
        }
    }
    if (dot) *dot = 0;
    if (FAILED(StringCchCatW(name, MAX_PATH, WSTR(".bmp")))) {
        Dbg_Print(4, WSTR("Create file fail!"));
        return 0;
    }
    Dbg_Print(1, WSTR("save image %s"), name);
    const int bits = page->bitsPerPixel == 8 ? 8 : 1;
    const int width = static_cast<int>(page->fmWidth), height = static_cast<int>(page->fmHeight);
    const int rc = Dbg_WriteNullBMP(name, bits, static_cast<int>(page->resolution), width, height);
    if (rc == IBMP_ERR_ALLOC) {
        Dbg_Print(4, WSTR("no memory for the debug image, not saved"));
        return 1;
    }
    if (rc == IBMP_ERR_OPEN) {
        Dbg_Print(4, WSTR("Create file fail!"));
        return 0;
    }
    if (rc != IBMP_OK) {
        Dbg_Print(4, WSTR("header written fail!"));
        return 0;
    }
    HANDLE file = Dbg_OpenBitmapFile(name);
    if (file == INVALID_HANDLE_VALUE) {
        Dbg_Print(4, WSTR("Create file fail!"));
        return 0;
    }
    const int wrote = Dbg_WriteBitmapData(file, page->fmBits, static_cast<int>(page->fmWidthBytes), bits, width, height);
    CloseHandle(file);
    if (wrote < 0) {
        Dbg_Print(4, WSTR("no memory for the debug image, not saved"));
        return 1;
    }
    if (wrote == 0) {
        Dbg_Print(4, WSTR("header written fail!"));
        return 0;
    }
    return 1;
}
