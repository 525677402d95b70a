// Picture files as host bitmaps, read through the imaging library: loaded
// by file name from the printer driver folder, as the BMP toolkit loads it,
// and released after each picture.
#include "app/documents.h"

#include "win32/files.h"
#include "win32/kernel.h"
#include "win32/strings.h"
#include "zplat/imaging.h"
#include "zplat/imgfile.h"
#include "zplat/root.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace zplat::gdihost {

namespace {

const char* ImgError(int rc) {
    switch (rc) {
    case IMAGING_ERR_MEMORY:
        return "too large to decode";
    case IMAGING_ERR_IMAGE:
        return "is damaged or not a picture this host can decode";
    case IMAGING_ERR_OPEN:
        return "cannot be opened";
    case IMAGING_ERR_IO:
        return "is damaged or cut short";
    }
    return "cannot be decoded";
}

// The imaging library, loaded by file name from the printer driver folder
// as the BMP toolkit loads it, for one picture.
struct Imaging {
    HMODULE module = nullptr;
    PFN_IMAGING_LOAD load = nullptr;
    PFN_IMAGING_FREE free = nullptr;
    ~Imaging() {
        if (module) FreeLibrary(module);
    }
    bool Load(std::string* error) {
        WCHAR dir[MAX_PATH] = {};
        GetSystemDirectoryW(dir, MAX_PATH);
        const std::u16string path = std::u16string(dir) + u"\\spool\\drivers\\x64\\3\\" + IMAGING_LIBRARY_NAME;
        module = LoadLibraryW(path.c_str());
        if (module) {
            load = reinterpret_cast<PFN_IMAGING_LOAD>(GetProcAddress(module, IMAGING_LOAD_NAME));
            free = reinterpret_cast<PFN_IMAGING_FREE>(GetProcAddress(module, IMAGING_FREE_NAME));
        }
        if (!load || !free) {
            *error = "the imaging library '" + Utf16ToUtf8(path) + "' is not installed (install the driver first)";
            return false;
        }
        return true;
    }
};

}  // namespace

BitmapPtr LoadImageFile(const std::string& realPath, int* dpi, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    int dpiIgnored = 0;
    if (!dpi) dpi = &dpiIgnored;
    *dpi = 0;
    int kind = IMGFILE_UNKNOWN;
    {
        std::ifstream f(realPath, std::ios::binary);
        if (!f) {
            *error = "cannot open '" + realPath + "'";
            return nullptr;
        }
        char head[16] = {};
        f.read(head, sizeof head);
        kind = ImgFile_Sniff(reinterpret_cast<const BYTE*>(head), static_cast<SIZE_T>(f.gcount()));
        if (kind == IMGFILE_UNKNOWN) {
            *error = "'" + realPath + "' is not a PNG, JPEG, PBM or BMP picture";
            return nullptr;
        }
    }
    Imaging lib;
    if (!lib.Load(error)) return nullptr;
    IMAGING_BITMAP img{};
    img.size = sizeof img;
    const std::u16string winPath = UnmapPath(realPath);
    // A BMP is read as 24 bits whatever its layout; other pictures keep
    // theirs (1-bit bi-level, 8-bit gray, 24-bit colour).
    const bool isBmp = kind == IMGFILE_BMP_FORMAT;
    const int rc = lib.load(winPath.c_str(), &img, sizeof img, isBmp ? 24 : 0, IMAGING_ORDER_BGR, nullptr, nullptr);
    if (rc != IMAGING_SUCCESS) {
        *error = "'" + realPath + "' " + ImgError(rc);
        return nullptr;
    }
    struct Release {
        Imaging& lib;
        IMAGING_BITMAP& img;
        ~Release() { lib.free(&img); }
    } release{lib, img};
    const ULONG format = img.bitsPerPixel == 1 ? BMF_1BPP : img.bitsPerPixel == 8 ? BMF_8BPP : BMF_24BPP;
    if (img.bitsPerPixel != 1 && img.bitsPerPixel != 8 && img.bitsPerPixel != 24) {
        *error = "'" + realPath + "' " + ImgError(IMAGING_ERR_IMAGE);
        return nullptr;
    }
    BitmapPtr out = CreateBitmap(img.width, img.height, format);
    if (!out) {
        *error = "'" + realPath + "' is too large";
        return nullptr;
    }
    const size_t rowBytes = std::min(static_cast<size_t>(out->stride), static_cast<size_t>(img.lineBytes));
    for (LONG y = 0; y < img.height; ++y)
        std::memcpy(out->Line(y), img.bits + static_cast<size_t>(y) * static_cast<size_t>(img.lineBytes), rowBytes);
    *dpi = img.xResolution;
    return out;
}

}  // namespace zplat::gdihost
