// The file-to-file operations of the image toolkit: create a BMP, convert a
// picture to BMP, to gray, apply a density curve, scale to fit, tile,
// halftone and threshold. Sources are read through the validating reader
// (zplat/imgfile.h); targets are written bottom-up, in blocks of at most
// IBMP_BLOCK_BYTES, by one writer that checks every write.
#include "common/dbg.h"
#include "common/ibitmap.h"
#include "common/ibitmap_internal.h"
#include "win32/kernel.h"
#include "win32/strings.h"
#include "zplat/imaging.h"
#include "zplat/imgfile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

using ibmp::GlobalBlock;

static_assert(IMGFILE_OK == IBMP_OK && IMGFILE_ERR_ALLOC == IBMP_ERR_ALLOC && IMGFILE_ERR_IMAGE == IBMP_ERR_IMAGE &&
                  IMGFILE_ERR_OPEN == IBMP_ERR_OPEN && IMGFILE_ERR_IO == IBMP_ERR_IO && IMGFILE_ERR_ARG == IBMP_ERR_ARG,
              "the reader's codes are the toolkit's");

namespace {

// Writes a BMP: the headers and palette at Open, then the lines in file
// order (bottom first). Finish writes zero lines for any not given, so the
// file always has its full size, and closes it.
class BmpWriter {
public:
    // IBMP_OK or the failure's code; the caller's trace names the step.
    int Open(LPCWSTR path, int bits, int dpi, int width, int height, const RGBQUAD* palette, int entries) {
        lineBytes_ = iBitmap_LineBytes(bits, width);
        if (lineBytes_ == 0 || height < 1) {
            Dbg_Print(4, WSTR("w or h error!"));
            return IBMP_ERR_IMAGE;
        }
        if (width > IBMP_MAX_SIDE || height > IBMP_MAX_SIDE) {
            Dbg_Print(4, WSTR("image size %d x %d out of range!"), width, height);
            return IBMP_ERR_ARG;
        }
        height_ = height;
        const DWORD offset = 54 + 4 * static_cast<DWORD>(entries);
        const ULONGLONG image = static_cast<ULONGLONG>(lineBytes_) * static_cast<ULONGLONG>(height);
        const ULONGLONG fileSize = image + offset;
        if (fileSize > 0xFFFFFFFFull) {
            Dbg_Print(4, WSTR("image size %d x %d out of range!"), width, height);
            return IBMP_ERR_ARG;
        }
        // BMP files are written in shared and temporary folders: never
        // through a link planted at the name.
        file_.Reset(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file_.Valid()) {
            Dbg_Print(4, WSTR("open file %s fail!"), path);
            return IBMP_ERR_OPEN;
        }
        const LONG ppm = dpi > 0 ? static_cast<LONG>(static_cast<long long>(dpi) * 10000 / 254) : 0;
        BYTE fh[14] = {};
        ibmp::PutLe16(fh, 0x4D42);  // "BM"
        ibmp::PutLe32(fh + 2, static_cast<DWORD>(fileSize));
        ibmp::PutLe32(fh + 10, offset);
        if (!ibmp::WriteAll(file_.Get(), fh, sizeof(fh))) {
            Dbg_Print(4, WSTR("write file header data fail!"));
            return IBMP_ERR_IO;
        }
        std::vector<BYTE> ih(40 + 4 * static_cast<size_t>(entries), 0);
        ibmp::PutLe32(&ih[0], 40);
        ibmp::PutLe32(&ih[4], static_cast<DWORD>(width));
        ibmp::PutLe32(&ih[8], static_cast<DWORD>(height));  // positive: bottom-up
        ibmp::PutLe16(&ih[12], 1);                          // planes
        ibmp::PutLe16(&ih[14], static_cast<WORD>(bits));
        ibmp::PutLe32(&ih[16], BI_RGB);
        ibmp::PutLe32(&ih[20], static_cast<DWORD>(image));
        ibmp::PutLe32(&ih[24], static_cast<DWORD>(ppm));
        ibmp::PutLe32(&ih[28], static_cast<DWORD>(ppm));
        ibmp::PutLe32(&ih[32], static_cast<DWORD>(entries));  // colours used
        ibmp::PutLe32(&ih[36], static_cast<DWORD>(entries));  // colours important
        for (int i = 0; i < entries; ++i) {
            BYTE* q = &ih[40 + 4 * i];
            q[0] = palette[i].rgbBlue;
            q[1] = palette[i].rgbGreen;
            q[2] = palette[i].rgbRed;
            q[3] = 0;
        }
        if (!ibmp::WriteAll(file_.Get(), ih.data(), ih.size())) {
            Dbg_Print(4, WSTR("write file info data fail!"));
            return IBMP_ERR_IO;
        }
        return IBMP_OK;
    }
    int LineBytes() const { return lineBytes_; }
    int Left() const { return height_ - written_; }
    // count padded lines; more than are left is a caller's fault.
    bool Write(const BYTE* lines, int count) {
        if (count < 0 || count > Left()) return false;
        if (!ibmp::WriteAll(file_.Get(), lines, static_cast<size_t>(count) * lineBytes_)) return false;
        written_ += count;
        return true;
    }
    int Finish() {
        if (Left() > 0) {
            int block = std::max(1, std::min(Left(), IBMP_BLOCK_BYTES / lineBytes_));
            std::vector<BYTE> zero;
            try {
                zero.assign(static_cast<size_t>(block) * lineBytes_, 0);
            } catch (const std::bad_alloc&) {
                Dbg_Print(4, WSTR("alloc hDataMem fail!"));
                return IBMP_ERR_ALLOC;
            }
            while (Left() > 0) {
                int n = std::min(block, Left());
                if (!Write(zero.data(), n)) {
                    Dbg_Print(4, WSTR("write remain image data fail!"));
                    return IBMP_ERR_IO;
                }
            }
        }
        if (!file_.Close()) {
            Dbg_Print(4, WSTR("close file fail!"));
            return IBMP_ERR_IO;
        }
        return IBMP_OK;
    }

private:
    ibmp::FileHandle file_;
    int lineBytes_ = 0;
    int height_ = 0;
    int written_ = 0;
};

struct BmpCloser {
    void operator()(IMGFILE_BMP* b) const { ImgFile_BmpClose(b); }
};
using BmpPtr = std::unique_ptr<IMGFILE_BMP, BmpCloser>;

bool Empty(LPCWSTR s) { return !s || !*s; }

// Ends an operation: the trace line every file operation closes with.
int Done(int rc) {
    Dbg_Print(rc == IBMP_OK ? 1 : 4, WSTR("rc = %d"), rc);
    return rc;
}

int OpenSource(LPCWSTR path, BmpPtr* out) {
    IMGFILE_BMP* b = nullptr;
    int rc = ImgFile_BmpOpen(path, &b);
    if (rc != IBMP_OK) {
        Dbg_Print(4, WSTR("%s"), ImgFile_LastFailure());
        Dbg_Print(4, WSTR("open file %s fail!"), path);
        return rc;
    }
    out->reset(b);
    return IBMP_OK;
}

// Lines per block for lines of these lengths.
int BlockLines(int height, int lineA, int lineB) {
    int larger = std::max({lineA, lineB, 1});
    return std::max(1, std::min(height, IBMP_BLOCK_BYTES / larger));
}

int Alloc(GlobalBlock& block, SIZE_T bytes, LPCWSTR what) {
    int rc = block.Alloc(bytes);
    if (rc == IBMP_ERR_ALLOC) Dbg_Print(4, WSTR("alloc %s fail!"), what);
    if (rc == IBMP_ERR_LOCK) Dbg_Print(4, WSTR("lock %s fail!"), what);
    return rc;
}

// Source lines as gray bytes, whatever the source's layout.
void LinesToGray(const IMGFILE_BMPINFO& info, const BYTE* src, int lines, BYTE* gray, int grayStride,
                 std::vector<BYTE>& bgr) {
    if (info.plainLayout) {
        iBitmap_ImageToGray(nullptr, src, gray, info.palette, info.width, lines, info.lineBytes, grayStride,
                            info.bitsPerPixel);
        return;
    }
    for (int y = 0; y < lines; ++y) {
        ImgFile_BmpLineToBGR(&info, src + static_cast<size_t>(y) * info.lineBytes, bgr.data());
        iBitmap_ImageToGray(nullptr, bgr.data(), gray + static_cast<size_t>(y) * grayStride, nullptr, info.width, 1,
                            info.width * 3, grayStride, 24);
    }
}

// The palette a copy of the source keeps: the source's own, so that its
// pixels keep their meaning.
int SourcePalette(const IMGFILE_BMPINFO& info) { return info.bitsPerPixel <= 8 ? info.paletteEntries : 0; }

}  // namespace

// --- create ---

int iBitmap_CreateBMP(IBITMAP* /*obj*/, LPCWSTR path, int bitsPerPixel, int dpi, int width, int height,
                      const BYTE* data, SIZE_T dataBytes) {
    DbgScope scope(WSTR("iBitmap_CreateBMP"));
    if (Empty(path)) {
        Dbg_Print(4, WSTR("file name error!"));
        return Done(IBMP_ERR_ARG);
    }
    if (width < 1 || height < 1) {
        Dbg_Print(4, WSTR("w or h error!"));
        return Done(IBMP_ERR_IMAGE);
    }
    RGBQUAD palette[256];
    int entries = iBitmap_FillPalette(bitsPerPixel, palette);
    if (entries < 0) {
        Dbg_Print(4, WSTR("fill pallete data fail!"));
        return Done(IBMP_ERR_IMAGE);
    }
    const int lb = iBitmap_LineBytes(bitsPerPixel, width);
    if (lb == 0) {
        Dbg_Print(4, WSTR("line bytes error!"));
        return Done(IBMP_ERR_IMAGE);
    }
    if (data && dataBytes != SIZE_MAX && dataBytes < static_cast<ULONGLONG>(lb) * static_cast<ULONGLONG>(height)) {
        Dbg_Print(4, WSTR("image data too short!"));
        return Done(IBMP_ERR_ARG);
    }
    BmpWriter out;
    int rc = out.Open(path, bitsPerPixel, dpi, width, height, palette, entries);
    if (rc != IBMP_OK) return Done(rc);
    if (data) {
        const int block = BlockLines(height, lb, lb);
        for (int first = 0; first < height; first += block) {
            int n = std::min(block, height - first);
            if (!out.Write(data + static_cast<size_t>(first) * lb, n)) {
                Dbg_Print(4, WSTR("fwrite fail!"));
                return Done(IBMP_ERR_IO);
            }
        }
    }
    return Done(out.Finish());
}

// --- any picture to BMP ---

namespace {

// The imaging library as one conversion holds it: loaded from the driver
// folder for the call and released at its end, like the outside library
// it stands for.
class ImagingLibrary {
public:
    ~ImagingLibrary() {
        if (module_) FreeLibrary(module_);
    }
    // IBMP_OK, or IBMP_ERR_ALLOC (-1) when the library or one of its entry
    // points is missing.
    int Load() {
        WCHAR path[MAX_PATH] = {};
        GetSystemDirectoryW(path, MAX_PATH);
        Dbg_Print(1, WSTR("GetSystemDirectory = %s"), path);
        StringCchCatW(path, MAX_PATH, WSTR("\\spool\\drivers\\x64\\3\\"));
        Dbg_Print(1, WSTR("driver folder = %s"), path);
        StringCchCatW(path, MAX_PATH, IMAGING_LIBRARY_NAME);
        module_ = LoadLibraryW(path);
        if (!module_) {
            Dbg_Print(4, WSTR("load %s fail!"), path);
            Dbg_Print(4, WSTR("hImaging = %04x"), 0);
            return IBMP_ERR_ALLOC;
        }
        load = reinterpret_cast<PFN_IMAGING_LOAD>(GetProcAddress(module_, IMAGING_LOAD_NAME));
        save = reinterpret_cast<PFN_IMAGING_SAVE>(GetProcAddress(module_, IMAGING_SAVE_NAME));
        free = reinterpret_cast<PFN_IMAGING_FREE>(GetProcAddress(module_, IMAGING_FREE_NAME));
        lastFailure = reinterpret_cast<LPCWSTR (*)()>(GetProcAddress(module_, "L_LastFailure"));
        if (!load || !save || !free) {
            Dbg_Print(4, WSTR("func handle error %x, %x, %x"), load != nullptr, save != nullptr, free != nullptr);
            return IBMP_ERR_ALLOC;
        }
        return IBMP_OK;
    }
    void TraceFailure() const {
        if (lastFailure && lastFailure() && *lastFailure()) Dbg_Print(4, WSTR("reason = %s"), lastFailure());
    }
    PFN_IMAGING_LOAD load = nullptr;
    PFN_IMAGING_SAVE save = nullptr;
    PFN_IMAGING_FREE free = nullptr;
    LPCWSTR (*lastFailure)() = nullptr;

private:
    HMODULE module_ = nullptr;
};

}  // namespace

// Every source goes through the imaging library: BMP files keep their
// palette depths and plain 16 and 24 bits, other BMP layouts and colour
// pictures become 24 bits, gray pictures 8 and bi-level ones 1. A missing
// library fails with -1; a picture the library can't read fails with the
// library's code (the toolkit's codes: -3 not a picture, -4 can't open, -5
// cut short, -1 too large).
int iBitmap_ConvertToBmp(IBITMAP* /*obj*/, LPCWSTR source, LPCWSTR target) {
    DbgScope scope(WSTR("iBitmap_ConvertToBmp"));
    if (Empty(source) || Empty(target)) {
        Dbg_Print(4, WSTR("file name error!"));
        return Done(IBMP_ERR_ARG);
    }
    Dbg_Print(1, WSTR("using imaging library"));
    Dbg_Print(1, WSTR("souce_file = %s"), source);
    Dbg_Print(1, WSTR("target_file = %s"), target);
    ImagingLibrary lib;
    int rc = lib.Load();
    if (rc != IBMP_OK) return Done(rc);
    IMAGING_BITMAP bitmap{};
    bitmap.size = sizeof(bitmap);
    rc = lib.load(source, &bitmap, sizeof(bitmap), 0, IMAGING_ORDER_BGR, nullptr, nullptr);
    if (rc != IMAGING_SUCCESS) {
        Dbg_Print(4, WSTR("L_LoadBitmap file name: %s"), source);
        Dbg_Print(4, WSTR("L_LoadBitmap Err: %d"), rc);
        lib.TraceFailure();
        return Done(rc < 0 ? rc : IBMP_ERR_IMAGE);
    }
    Dbg_Print(1, WSTR("bits = %d"), static_cast<int>(bitmap.bitsPerPixel));
    rc = lib.save(target, &bitmap, IMAGING_FORMAT_BMP, bitmap.bitsPerPixel, 0, nullptr);
    if (rc != IMAGING_SUCCESS) {
        Dbg_Print(4, WSTR("L_SaveBitmap file name: %s"), target);
        Dbg_Print(4, WSTR("L_SaveBitmap Err: %d"), rc);
        lib.TraceFailure();
        rc = rc < 0 ? rc : IBMP_ERR_IO;
    } else {
        rc = IBMP_OK;
    }
    if (bitmap.flags & IMAGING_ALLOCATED) lib.free(&bitmap);
    return Done(rc);
}

// --- gray ---

int iBitmap_ConvertToGray(IBITMAP* /*obj*/, LPCWSTR source, LPCWSTR target) {
    DbgScope scope(WSTR("iBitmap_ConvertToGray"));
    if (Empty(source) || Empty(target)) {
        Dbg_Print(4, WSTR("file name error!"));
        return Done(IBMP_ERR_ARG);
    }
    Dbg_Print(1, WSTR("souce_file = %s"), source);
    Dbg_Print(1, WSTR("target_file = %s"), target);
    BmpPtr src;
    int rc = OpenSource(source, &src);
    if (rc != IBMP_OK) return Done(rc);
    const IMGFILE_BMPINFO& info = *ImgFile_BmpInfo(src.get());
    RGBQUAD gray[256];
    iBitmap_FillPalette(8, gray);
    BmpWriter out;
    if ((rc = out.Open(target, 8, info.dpi, info.width, info.height, gray, 256)) != IBMP_OK) return Done(rc);
    const int dstLB = out.LineBytes();
    const int block = BlockLines(info.height, info.lineBytes, dstLB);
    GlobalBlock in, conv;
    std::vector<BYTE> bgr;
    if ((rc = Alloc(in, static_cast<SIZE_T>(info.lineBytes) * block, WSTR("hMem02"))) != IBMP_OK) return Done(rc);
    if ((rc = Alloc(conv, static_cast<SIZE_T>(dstLB) * block, WSTR("hMem04"))) != IBMP_OK) return Done(rc);
    try {
        bgr.resize(static_cast<size_t>(info.width) * 3);
    } catch (const std::bad_alloc&) {
        Dbg_Print(4, WSTR("hMem01 fail!"));
        return Done(IBMP_ERR_ALLOC);
    }
    for (LONG first = 0; first < info.height; first += block) {
        LONG n = std::min<LONG>(block, info.height - first);
        if (ImgFile_BmpReadLines(src.get(), first, n, in.Ptr(), info.lineBytes) != IBMP_OK) {
            Dbg_Print(4, WSTR("fread data fail!"));
            return Done(IBMP_ERR_IO);
        }
        LinesToGray(info, in.Ptr(), n, conv.Ptr(), dstLB, bgr);
        if (!out.Write(conv.Ptr(), n)) {
            Dbg_Print(4, WSTR("fwrite data fail!"));
            return Done(IBMP_ERR_IO);
        }
    }
    return Done(out.Finish());
}

// --- density ---

int iBitmap_BMPApplyDensity(IBITMAP* /*obj*/, LPCWSTR source, LPCWSTR target, int densityIndex, BOOL apply) {
    DbgScope scope(WSTR("iBitmap_BMPApplyDensity"));
    if (Empty(source) || Empty(target)) {
        Dbg_Print(4, WSTR("file name error!"));
        return Done(IBMP_ERR_ARG);
    }
    Dbg_Print(1, WSTR("density = %d"), densityIndex);
    Dbg_Print(1, WSTR("apply = %d"), apply);
    BmpPtr src;
    int rc = OpenSource(source, &src);
    if (rc != IBMP_OK) return Done(rc);
    const IMGFILE_BMPINFO& info = *ImgFile_BmpInfo(src.get());
    if (!info.plainLayout) {
        Dbg_Print(4, WSTR("compression %d not supported!"), static_cast<int>(info.compression));
        return Done(IBMP_ERR_IMAGE);
    }
    const int bits = info.bitsPerPixel;
    BYTE curve[256];
    iBitmap_DensityTable(densityIndex, curve);
    // 8 bits through the curve are gray, whatever palette they came with.
    const bool gray8 = apply && bits == 8;
    RGBQUAD grayPalette[256];
    iBitmap_FillPalette(8, grayPalette);
    BmpWriter out;
    rc = out.Open(target, bits, info.dpi, info.width, info.height, gray8 ? grayPalette : info.palette,
                  gray8 ? 256 : SourcePalette(info));
    if (rc != IBMP_OK) return Done(rc);
    const int lb = info.lineBytes;
    const int block = BlockLines(info.height, lb, lb);
    GlobalBlock buf;
    if ((rc = Alloc(buf, static_cast<SIZE_T>(lb) * block, WSTR("hDataMem"))) != IBMP_OK) return Done(rc);
    BYTE lut[256];
    for (int i = 0; i < 256; ++i) {
        const RGBQUAD& q = info.palette[i];
        lut[i] = curve[ibmp::GrayOf(q.rgbRed, q.rgbGreen, q.rgbBlue)];
    }
    for (LONG first = 0; first < info.height; first += block) {
        LONG n = std::min<LONG>(block, info.height - first);
        if (ImgFile_BmpReadLines(src.get(), first, n, buf.Ptr(), lb) != IBMP_OK) {
            Dbg_Print(4, WSTR("fread fail!"));
            return Done(IBMP_ERR_IO);
        }
        if (apply && (bits == 8 || bits == 24)) {
            const int used = bits == 8 ? info.width : info.width * 3;
            for (LONG y = 0; y < n; ++y) {
                BYTE* p = buf.Ptr() + static_cast<size_t>(y) * lb;
                if (bits == 8)
                    for (int x = 0; x < used; ++x) p[x] = lut[p[x]];
                else
                    for (int x = 0; x < used; ++x) p[x] = curve[p[x]];
            }
        }
        if (!out.Write(buf.Ptr(), n)) {
            Dbg_Print(4, WSTR("fwrite fail!"));
            return Done(IBMP_ERR_IO);
        }
    }
    return Done(out.Finish());
}

// --- scale to fit ---

int iBitmap_BMPFitRatioScale(IBITMAP* obj, LPCWSTR source, LPCWSTR target, int boxWidth, int boxHeight, float ratio,
                             int dstScale, int fitType) {
    DbgScope scope(WSTR("iBitmap_BMPFitRatioScale 01 13"));
    if (Empty(source) || Empty(target)) {
        Dbg_Print(4, WSTR("file name error!"));
        return Done(IBMP_ERR_ARG);
    }
    if (dstScale != 1 && dstScale != 2) {
        Dbg_Print(4, WSTR("can't using nDstScale = %d"), dstScale);
        return Done(IBMP_ERR_ARG);
    }
    if (!(ratio > 0.0f) || !std::isfinite(ratio)) {
        Dbg_Print(4, WSTR("can't using ScaleRatio = %f"), static_cast<double>(ratio));
        return Done(IBMP_ERR_ARG);
    }
    if (fitType < 0 || fitType > 2) {
        Dbg_Print(4, WSTR("can't using fit type = %d"), fitType);
        return Done(IBMP_ERR_ARG);
    }
    if (!obj) {
        Dbg_Print(4, WSTR("no iBitmap object!"));
        return Done(IBMP_ERR_ARG);
    }
    BmpPtr src;
    int rc = OpenSource(source, &src);
    if (rc != IBMP_OK) return Done(rc);
    const IMGFILE_BMPINFO& info = *ImgFile_BmpInfo(src.get());
    const LONG w = info.width, h = info.height;
    const int bits = info.bitsPerPixel;

    const int R = static_cast<int>(std::floor(ratio * 1000.0f + 0.0001f));
    Dbg_Print(1, WSTR("ScaleRatio = %d"), R);
    float xr = 1.0f, yr = 1.0f;
    double tw = w, th = h;
    if (R == 1000) {
        if (fitType == 2) {
            xr = static_cast<float>(boxWidth) / static_cast<float>(w);
            yr = static_cast<float>(boxHeight) / static_cast<float>(h);
            if (xr > yr) {
                tw = std::floor(static_cast<float>(w) * yr);
                th = boxHeight;
                xr = yr;
            } else {
                th = std::floor(static_cast<float>(h) * xr);
                tw = boxWidth;
                yr = xr;
            }
        }
    } else {
        float g = std::min(static_cast<float>(boxWidth) / static_cast<float>(w),
                           static_cast<float>(boxHeight) / static_cast<float>(h));
        if (fitType == 0 || fitType == 1) {
            g *= ratio;
            Dbg_Print(1, WSTR("ScaleRatio = %f"), static_cast<double>(ratio));
            Dbg_Print(1, WSTR("nDstScale = %d"), 1);
        }
        tw = std::floor(static_cast<float>(w) * g);
        th = std::floor(static_cast<float>(h) * g);
        xr = yr = g;
    }
    Dbg_Print(1, WSTR("Xratio = %f"), static_cast<double>(xr));
    Dbg_Print(1, WSTR("Yratio = %f"), static_cast<double>(yr));
    Dbg_Print(1, WSTR("nWidth = %d"), static_cast<int>(w));
    Dbg_Print(1, WSTR("nHeight = %d"), static_cast<int>(h));
    Dbg_Print(1, WSTR("srcBMPLineByte = %d"), info.lineBytes);
    Dbg_Print(1, WSTR("srcLineByte = %d"), iBitmap_PackedLineBytes(bits, w));
    Dbg_Print(1, WSTR("bitOffset = %d"), 54 + 4 * SourcePalette(info));
    if (!(tw >= 1.0) || !(th >= 1.0)) {
        Dbg_Print(4, WSTR("w or h error!"));
        return Done(IBMP_ERR_IMAGE);
    }
    if (tw > IBMP_MAX_SIDE || th > IBMP_MAX_SIDE) {
        Dbg_Print(4, WSTR("scaled size out of range!"));
        return Done(IBMP_ERR_ARG);
    }
    const LONG sw = static_cast<LONG>(tw), sh = static_cast<LONG>(th);
    Dbg_Print(1, WSTR("scaleWidth = %d"), static_cast<int>(sw));
    Dbg_Print(1, WSTR("scaleHeight = %d"), static_cast<int>(sh));
    const bool scale = sw != w || sh != h;
    // The scaler works on whole bytes per pixel: 8, 24 and 32 bits.
    if (scale && (bits != 8 && bits != 24 && bits != 32)) {
        Dbg_Print(4, WSTR("bits per pixel %d can't be scaled!"), bits);
        return Done(IBMP_ERR_IMAGE);
    }
    if (!info.plainLayout) {
        Dbg_Print(4, WSTR("compression %d not supported!"), static_cast<int>(info.compression));
        return Done(IBMP_ERR_IMAGE);
    }
    const int srcLB = info.lineBytes;
    const int srcPacked = iBitmap_PackedLineBytes(bits, w);
    const int dstLB = iBitmap_LineBytes(bits, sw);
    const int dstPacked = iBitmap_PackedLineBytes(bits, sw);
    if (dstLB == 0 || dstPacked == 0) {
        Dbg_Print(4, WSTR("line bytes error!"));
        return Done(IBMP_ERR_IMAGE);
    }
    int block = BlockLines(h, srcLB, dstLB);
    // Scaled lines per source line, with room for the lines the history
    // owes; the block shrinks so that the buffer stays bounded.
    const long long per = 2LL * std::max(1, static_cast<int>(std::floor(yr)));
    const long long scaledCap = 16LL * IBMP_BLOCK_BYTES;
    if (scale && per * dstLB * block > scaledCap) block = static_cast<int>(std::max(1LL, scaledCap / (per * dstLB)));
    const SIZE_T srcDataSize = static_cast<SIZE_T>(srcLB) * block;
    const SIZE_T scaleDataSize = scale ? static_cast<SIZE_T>(std::max<long long>(per * dstLB * block, 2LL * dstLB)) : 0;
    Dbg_Print(1, WSTR("srcDataSize = %d"), static_cast<int>(srcDataSize));
    Dbg_Print(1, WSTR("scaleDataSize = %d"), static_cast<int>(scaleDataSize));
    Dbg_Print(1, WSTR("dstScaleLineByte = %d"), dstPacked);
    Dbg_Print(1, WSTR("dstScaleBMPLineByte = %d"), dstLB);

    // The scaler is released on every way out.
    struct Release {
        IBITMAP* o;
        ~Release() { iBitmap_ScaleProcess(o, nullptr, 0, 0, 0, nullptr, 0, 0.0f, 0.0f, 0); }
    } release{obj};
    iBitmap_ScaleProcess(obj, nullptr, 0, 0, 0, nullptr, 0, 0.0f, 0.0f, 0);

    GlobalBlock in, scaled, last, lastOut;
    if ((rc = Alloc(in, srcDataSize, WSTR("hMem01"))) != IBMP_OK) return Done(rc);
    if (scale && (rc = Alloc(scaled, scaleDataSize, WSTR("hMem02"))) != IBMP_OK) return Done(rc);
    if ((rc = Alloc(last, static_cast<SIZE_T>(srcLB), WSTR("hMem03"))) != IBMP_OK) return Done(rc);
    if ((rc = Alloc(lastOut, static_cast<SIZE_T>(dstLB), WSTR("hMem04"))) != IBMP_OK) return Done(rc);
    BmpWriter out;
    if ((rc = out.Open(target, bits, info.dpi, sw, sh, info.palette, SourcePalette(info))) != IBMP_OK) return Done(rc);

    // Scaled lines are packed; they are padded in place, from the last line
    // back, before they are written.
    const int capLines = scale ? static_cast<int>(scaleDataSize / dstLB) : 0;
    bool wroteAny = false;
    auto emit = [&](int n) -> bool {
        n = std::min(n, out.Left());
        if (n <= 0) return true;
        BYTE* p = scaled.Ptr();
        for (int k = n - 1; k >= 0; --k) {
            std::memmove(p + static_cast<size_t>(k) * dstLB, p + static_cast<size_t>(k) * dstPacked, dstPacked);
            std::memset(p + static_cast<size_t>(k) * dstLB + dstPacked, 0, dstLB - dstPacked);
        }
        Dbg_Print(1, WSTR("dstDataBlockSize 001 = %d"), n * dstLB);
        if (!out.Write(p, n)) return false;
        std::memcpy(lastOut.Ptr(), p + static_cast<size_t>(n - 1) * dstLB, dstLB);
        wroteAny = true;
        return true;
    };

    LONG nextSrc = 0;
    int lastBlock = 0;
    while (out.Left() > 0) {
        const bool refill = nextSrc >= h;
        int L;
        if (!refill) {
            L = std::min<LONG>(block, h - nextSrc);
            Dbg_Print(1, WSTR("blockLines = %d"), L);
            if (ImgFile_BmpReadLines(src.get(), nextSrc, L, in.Ptr(), srcLB) != IBMP_OK) {
                Dbg_Print(4, WSTR("fread data fail!"));
                return Done(IBMP_ERR_IO);
            }
            nextSrc += L;
            lastBlock = L;
            std::memcpy(last.Ptr(), in.Ptr() + static_cast<size_t>(L - 1) * srcLB, srcLB);
            if (scale)
                for (int i = 1; i < L; ++i)
                    std::memmove(in.Ptr() + static_cast<size_t>(i) * srcPacked, in.Ptr() + static_cast<size_t>(i) * srcLB,
                                 srcPacked);
        } else {
            // The source has ended but the target has not: go on with
            // copies of the last source line.
            L = lastBlock;
            for (int i = 0; i < L; ++i)
                std::memcpy(in.Ptr() + static_cast<size_t>(i) * (scale ? srcPacked : srcLB), last.Ptr(),
                            scale ? srcPacked : srcLB);
            Dbg_Print(1, WSTR("writeLines = %d"), L);
        }
        if (!scale) {
            if (!out.Write(in.Ptr(), std::min(L, out.Left()))) {
                Dbg_Print(4, WSTR("fwrite data fail!"));
                return Done(IBMP_ERR_IO);
            }
            continue;
        }
        const SIZE_T cap = static_cast<SIZE_T>(capLines) * dstPacked;
        int n = iBitmap_ScaleProcess(obj, in.Ptr(), w, h, L, scaled.Ptr(), sw, xr, yr, bits, cap);
        Dbg_Print(1, WSTR("writeLines = %d"), n);
        if (!emit(n)) {
            Dbg_Print(4, WSTR("fwrite data fail!"));
            return Done(IBMP_ERR_IO);
        }
        // A full buffer may leave lines owed: fetch them without new input.
        int more = n;
        while (more == capLines && out.Left() > 0) {
            more = iBitmap_ScaleProcess(obj, in.Ptr(), w, h, 0, scaled.Ptr(), sw, xr, yr, bits, cap);
            if (!emit(more)) {
                Dbg_Print(4, WSTR("fwrite data fail!"));
                return Done(IBMP_ERR_IO);
            }
        }
        if (refill && n == 0) {
            // Nothing more comes from the scaler: the image is extended by
            // its last line (zero lines when nothing was made at all).
            Dbg_Print(1, WSTR("scaler ended %d lines early"), out.Left());
            while (wroteAny && out.Left() > 0)
                if (!out.Write(lastOut.Ptr(), 1)) {
                    Dbg_Print(4, WSTR("fwrite data fail!"));
                    return Done(IBMP_ERR_IO);
                }
            break;
        }
    }
    return Done(out.Finish());
}

// --- tile ---

namespace {

// Pixel x of a packed line of 1 or 4 bits.
inline unsigned GetPixel(const BYTE* line, long long x, int bits) {
    return bits == 1 ? (line[x >> 3] >> (7 - (x & 7))) & 1 : (line[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
}
inline void SetPixel(BYTE* line, long long x, int bits, unsigned v) {
    if (bits == 1) {
        BYTE m = static_cast<BYTE>(0x80 >> (x & 7));
        line[x >> 3] = static_cast<BYTE>(v ? line[x >> 3] | m : line[x >> 3] & ~m);
    } else {
        int s = (x & 1) ? 0 : 4;
        line[x >> 1] = static_cast<BYTE>((line[x >> 1] & ~(15 << s)) | ((v & 15) << s));
    }
}

// A target line of `width` pixels repeating the source line of w pixels.
void TileLine(const BYTE* s, LONG w, BYTE* d, LONG width, int bits) {
    if (bits >= 8) {
        const size_t srcBytes = static_cast<size_t>(w) * (bits / 8), dstBytes = static_cast<size_t>(width) * (bits / 8);
        size_t done = std::min(srcBytes, dstBytes);
        std::memcpy(d, s, done);
        while (done < dstBytes) {
            size_t run = std::min(done - done % srcBytes, dstBytes - done);
            std::memcpy(d + done, d, run);
            done += run;
        }
        return;
    }
    for (LONG x = 0; x < width; ++x) SetPixel(d, x, bits, GetPixel(s, x % w, bits));
}

}  // namespace

int iBitmap_BMPTiledImage(IBITMAP* /*obj*/, LPCWSTR source, LPCWSTR target, int width, int height) {
    DbgScope scope(WSTR("iBitmap_BMPTiledImage"));
    if (Empty(source) || Empty(target)) {
        Dbg_Print(4, WSTR("file name error!"));
        return Done(IBMP_ERR_ARG);
    }
    if (width < 1 || height < 1 || width > IBMP_MAX_SIDE || height > IBMP_MAX_SIDE) {
        Dbg_Print(4, WSTR("w or h error!"));
        return Done(IBMP_ERR_ARG);
    }
    BmpPtr src;
    int rc = OpenSource(source, &src);
    if (rc != IBMP_OK) return Done(rc);
    const IMGFILE_BMPINFO& info = *ImgFile_BmpInfo(src.get());
    if (!info.plainLayout) {
        Dbg_Print(4, WSTR("compression %d not supported!"), static_cast<int>(info.compression));
        return Done(IBMP_ERR_IMAGE);
    }
    const LONG w = info.width, h = info.height;
    const int bits = info.bitsPerPixel;
    BmpWriter out;
    if ((rc = out.Open(target, bits, info.dpi, width, height, info.palette, SourcePalette(info))) != IBMP_OK)
        return Done(rc);
    const int srcLB = info.lineBytes, dstLB = out.LineBytes();
    const int srcBlock = BlockLines(h, srcLB, dstLB), dstBlock = BlockLines(height, srcLB, dstLB);
    GlobalBlock in, buf;
    if ((rc = Alloc(in, static_cast<SIZE_T>(srcLB) * srcBlock, WSTR("hMem01"))) != IBMP_OK) return Done(rc);
    if ((rc = Alloc(buf, static_cast<SIZE_T>(dstLB) * dstBlock, WSTR("hMem02"))) != IBMP_OK) return Done(rc);

    // Target pixel (x, y) from the top is source pixel (x mod w, y mod h).
    // The file's first line is the target's bottom line, y = H - 1, so the
    // copy starts at source line (H - 1) mod h from the top; each further
    // file line goes one source line up, wrapping at the top.
    const LONG topRow = static_cast<LONG>((height - 1) % h);
    LONG s = h - 1 - topRow;  // counted from the bottom, as the reader counts
    Dbg_Print(1, WSTR("start line = %d"), static_cast<int>(topRow));
    LONG cacheFirst = 0, cacheCount = 0;
    int filled = 0;
    for (int j = 0; j < height; ++j) {
        if (s < cacheFirst || s >= cacheFirst + cacheCount) {
            cacheFirst = s;
            cacheCount = std::min<LONG>(srcBlock, h - s);
            if (ImgFile_BmpReadLines(src.get(), cacheFirst, cacheCount, in.Ptr(), srcLB) != IBMP_OK) {
                Dbg_Print(4, WSTR("fread data fail!"));
                return Done(IBMP_ERR_IO);
            }
        }
        BYTE* d = buf.Ptr() + static_cast<size_t>(filled) * dstLB;
        std::memset(d, 0, dstLB);
        TileLine(in.Ptr() + static_cast<size_t>(s - cacheFirst) * srcLB, w, d, width, bits);
        if (++filled == dstBlock || j == height - 1) {
            if (!out.Write(buf.Ptr(), filled)) {
                Dbg_Print(4, WSTR("fwrite data fail!"));
                return Done(IBMP_ERR_IO);
            }
            filled = 0;
        }
        s = s + 1 == h ? 0 : s + 1;
    }
    return Done(out.Finish());
}

// --- halftone and threshold ---

namespace {

// Gray source lines to 1-bit target lines. The thresholds are laid out for
// the width of the source as it is opened here: prepare(width) makes them
// (false when memory is short) and row(j) gives those of file line j.
template <typename Thresholds>
int GrayTo1Bit(LPCWSTR source, LPCWSTR target, Thresholds& thresholds) {
    BmpPtr src;
    int rc = OpenSource(source, &src);
    if (rc != IBMP_OK) return rc;
    const IMGFILE_BMPINFO& info = *ImgFile_BmpInfo(src.get());
    if (!thresholds.prepare(info.width)) {
        Dbg_Print(4, WSTR("alloc hMem04 fail!"));
        return IBMP_ERR_ALLOC;
    }
    RGBQUAD bw[2];
    iBitmap_FillPalette(1, bw);
    BmpWriter out;
    rc = out.Open(target, 1, info.dpi, info.width, info.height, bw, 2);
    if (rc == IBMP_ERR_OPEN) Dbg_Print(4, WSTR("open %s file fail!"), target);
    if (rc != IBMP_OK) return rc;
    const int srcLB = info.lineBytes, dstLB = out.LineBytes();
    const int block = BlockLines(info.height, std::max(srcLB, info.width * 3), dstLB);
    GlobalBlock in, gray, bits;
    std::vector<BYTE> bgr;
    if ((rc = Alloc(in, static_cast<SIZE_T>(srcLB) * block, WSTR("hMem01"))) != IBMP_OK) return rc;
    if ((rc = Alloc(gray, static_cast<SIZE_T>(info.width) * block, WSTR("hMem02"))) != IBMP_OK) return rc;
    if ((rc = Alloc(bits, static_cast<SIZE_T>(dstLB) * block, WSTR("hMem03"))) != IBMP_OK) return rc;
    try {
        bgr.resize(static_cast<size_t>(info.width) * 3);
    } catch (const std::bad_alloc&) {
        Dbg_Print(4, WSTR("alloc line memory fail!"));
        return IBMP_ERR_ALLOC;
    }
    for (LONG first = 0; first < info.height; first += block) {
        LONG n = std::min<LONG>(block, info.height - first);
        if (ImgFile_BmpReadLines(src.get(), first, n, in.Ptr(), srcLB) != IBMP_OK) {
            Dbg_Print(4, WSTR("fread data fail!"));
            return IBMP_ERR_IO;
        }
        LinesToGray(info, in.Ptr(), n, gray.Ptr(), info.width, bgr);
        for (LONG y = 0; y < n; ++y)
            iBitmap_ThresholdLineFast(gray.Ptr() + static_cast<size_t>(y) * info.width, thresholds.row(first + y),
                                      info.width, bits.Ptr() + static_cast<size_t>(y) * dstLB);
        if (!out.Write(bits.Ptr(), n)) {
            Dbg_Print(4, WSTR("fwrite data fail!"));
            return IBMP_ERR_IO;
        }
    }
    return out.Finish();
}

// The matrix rows laid out across the line, one per file line in turn
// from the first line of the file.
struct MatrixThresholds {
    const BYTE* matrix;
    int mw, mh;
    LONG width = 0;
    std::vector<BYTE> lines;
    bool prepare(LONG w) {
        width = w;
        try {
            lines.resize(static_cast<size_t>(mh) * w);
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (int r = 0; r < mh; ++r)
            iBitmap_ThresholdRow(matrix + static_cast<size_t>(r) * mw, mw, w, lines.data() + static_cast<size_t>(r) * w);
        return true;
    }
    const BYTE* row(LONG line) const { return lines.data() + static_cast<size_t>(line % mh) * width; }
};

// One threshold for every pixel.
struct FixedThreshold {
    BYTE value;
    std::vector<BYTE> line;
    bool prepare(LONG w) {
        try {
            line.assign(static_cast<size_t>(w), value);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    const BYTE* row(LONG) const { return line.data(); }
};

}  // namespace

int iBitmap_BMPGrayToHalftone(IBITMAP* /*obj*/, LPCWSTR source, LPCWSTR target, const BYTE* matrix, int mw, int mh) {
    DbgScope scope(WSTR("iBitmap_BMPGrayToHalftone"));
    if (Empty(source) || Empty(target)) {
        Dbg_Print(4, WSTR("file name error!"));
        return Done(IBMP_ERR_ARG);
    }
    if (mw < 16 || mw > 128 || mh < 16 || mh > 128) {
        Dbg_Print(4, WSTR("halftone table size can't accept %d x %d!"), mw, mh);
        return Done(IBMP_ERR_ARG);
    }
    if (!matrix) {
        Dbg_Print(4, WSTR("halftone table null!"));
        return Done(IBMP_ERR_ARG);
    }
    MatrixThresholds thresholds{matrix, mw, mh, 0, {}};
    return Done(GrayTo1Bit(source, target, thresholds));
}

int iBitmap_BMPGrayToLineart(IBITMAP* /*obj*/, LPCWSTR source, LPCWSTR target) {
    DbgScope scope(WSTR("iBitmap_BMPGrayToLineart"));
    if (Empty(source) || Empty(target)) {
        Dbg_Print(4, WSTR("file name error!"));
        return Done(IBMP_ERR_ARG);
    }
    FixedThreshold thresholds{128, {}};  // 128 and above is white
    return Done(GrayTo1Bit(source, target, thresholds));
}
