// The page image chain (see imageproc.h): the two halves run by the image
// thread and the steps they are made of.
//
// Gray pages: scale (Band_ScalePage), in quality mode crop and emphasise
// text edges (Band_BorderProc), halftone (Band_Gray2Halftone). Every page:
// N-up hand-over, or crop and placement on the printable page
// (Band_WholePageAdjust) and the watermark. Then the printer-ready half
// (Band_EnhanceProc): inversion, turning, black dots, twin-colour stacking.
// The short waits after the heavy steps give the other threads of the
// process (GDI drawing the next page, the compression thread) their turn.
#include "pipeline/imageproc.h"
#include "pipeline/slot.h"

#include "common/dbg.h"
#include "common/ibitmap.h"
#include "common/paper.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr DWORD kStepWaitMs = 20;
constexpr int kScaleUnit = 1000;  // DEF_SCALE_UNIT: image scales are per mille
constexpr int kMaxScale = 400;    // MAX_SCALE, per cent
constexpr int kUserMatrixBytes = 256 * 256;

std::atomic<IMGPROC_ALLOC_HOOK> g_allocHook{nullptr};

LPBYTE AllocImage(SIZE_T bytes, UINT flags = GMEM_FIXED, LPCWSTR step = nullptr) {
    if (step) {
        if (IMGPROC_ALLOC_HOOK hook = g_allocHook.load(std::memory_order_acquire); hook && !hook(step, bytes))
            return nullptr;
    }
    return static_cast<LPBYTE>(GlobalAlloc(flags, bytes ? bytes : 1));
}
// A page image given up: kept for the next page when it is a large one.
void FreeImage(LPBYTE bits) { Page_ReleaseImage(bits); }

// A working block freed on every exit path unless released.
class TempImage {
public:
    explicit TempImage(SIZE_T bytes, UINT flags = GMEM_FIXED, LPCWSTR step = nullptr)
        : bits_(AllocImage(bytes, flags, step)) {}
    ~TempImage() { FreeImage(bits_); }
    TempImage(const TempImage&) = delete;
    TempImage& operator=(const TempImage&) = delete;
    LPBYTE get() const { return bits_; }
    LPBYTE release() {
        LPBYTE b = bits_;
        bits_ = nullptr;
        return b;
    }

private:
    LPBYTE bits_;
};

SIZE_T ImageBytes(const IMGPROC_PAGE* page) {
    return static_cast<SIZE_T>(page->fmHeight) * page->fmWidthBytes;
}

// Replaces the page's image, freeing the old one.
void SetImage(IMGPROC_PAGE* page, LPBYTE bits, DWORD width, DWORD height, DWORD lineBytes, DWORD bitsPerPixel) {
    page->whiteLinesImage = nullptr;
    page->blackDotsImage = nullptr;
    if (page->fmBits != bits) FreeImage(page->fmBits);
    page->fmBits = bits;
    page->fmWidth = width;
    page->fmHeight = height;
    page->fmWidthBytes = lineBytes;
    page->size = height * lineBytes;
    page->bitsPerPixel = bitsPerPixel;
}

// A debug image of the page when its level asks for it; false when it
// should have been saved and could not be.
bool SaveIfAbove(IMGPROC_PAGE* page, DWORD level, LPCWSTR what) {
    if (page->SaveBmp <= level) return true;
    Dbg_Print(1, what);
    if (Band_SavePage(page)) return true;
    Dbg_Print(4, WSTR("Band_SavePage Fail!"));
    return false;
}

// The second-colour plane keeps only what was drawn in the second colour:
// every pixel that is not white becomes full colour (0).
// Lines the page's map marks white stay as they are.
void SecondColourToSolid(IMGPROC_PAGE* page) {
    Dbg_Print(1, WSTR("set red color to 255"));
    const BYTE* white = Band_WhiteLines(page);
    const SIZE_T w = page->fmWidth;
    for (DWORD y = 0; y < page->fmHeight; ++y) {
        if (white && white[y] == 0) continue;
        BYTE* p = page->fmBits + y * w;
        for (SIZE_T i = 0; i < w; ++i) p[i] = p[i] == 255 ? 255 : 0;
    }
}

// Crops the image in place to at most width x height (an image smaller in
// one direction keeps that size).
void CropTo(IMGPROC_PAGE* page, DWORD width, DWORD height) {
    Band_DropWhiteLines(page);
    const DWORD w = std::min(page->fmWidth, width), h = std::min(page->fmHeight, height);
    const DWORD lineBytes = page->bitsPerPixel == 8 ? w : (w + 7) / 8;
    Band_CropImage(page->fmBits, static_cast<int>(page->fmWidth), static_cast<int>(page->fmHeight),
                   static_cast<int>(page->fmWidthBytes), static_cast<int>(w), static_cast<int>(h),
                   static_cast<int>(lineBytes));
    page->fmWidth = w;
    page->fmHeight = h;
    page->fmWidthBytes = lineBytes;
    page->size = h * lineBytes;
}

void ApplyWatermark(IMGPROC_PAGE* page) {
    if (!page->applyWatermark) {
        Dbg_Print(1, WSTR("no watermark step, wmType = %d skipped"), static_cast<int>(page->wmKind));
        return;
    }
    page->applyWatermark(page, page->owner);
    Sleep(kStepWaitMs);
}

double Seconds(DWORD startTick) { return static_cast<double>(GetTickCount() - startTick) / 1000.0; }

}  // namespace

void Band_SetAllocHook(IMGPROC_ALLOC_HOOK hook) { g_allocHook.store(hook, std::memory_order_release); }

const BYTE* Band_WhiteLines(const IMGPROC_PAGE* page) {
    if (!page->whiteLinesImage || page->whiteLinesImage != page->fmBits || page->bitsPerPixel != 8) return nullptr;
    if (page->whiteLinesHeight != page->fmHeight || page->whiteLinesStride != page->fmWidthBytes ||
        page->fmWidthBytes != page->fmWidth)
        return nullptr;
    return page->fmBits + static_cast<SIZE_T>(page->whiteLinesHeight) * page->whiteLinesStride;
}

void Band_DropWhiteLines(IMGPROC_PAGE* page) {
    if (const BYTE* white = Band_WhiteLines(page)) {
        const SIZE_T stride = page->fmWidthBytes;
        for (DWORD y = 0; y < page->fmHeight;) {
            DWORD end = y + 1;
            if (white[y] == 0) {
                while (end < page->fmHeight && white[end] == 0) ++end;
                std::memset(page->fmBits + y * stride, 255, (end - y) * stride);
            }
            y = end;
        }
    }
    page->whiteLinesImage = nullptr;
}

bool Band_IsGrayFormat(DWORD epType) {
    const DWORD format = epType & DEV_FORMAT_MASK;
    return format == DEV_24BPP_RGB || format == DEV_8BPP;
}

// --- the first half ---

int Band_PrintOneBandProc(IMGPROC_PAGE* page) {
    DbgScope scope(WSTR("Band_PrintOneBandProc"));
    if (!page || !page->fmBits) {
        Dbg_Print(4, WSTR("page data NULL"));
        return 0;
    }
    DWORD outW = page->outXPhys, outH = page->outYPhys;
    if (page->scaleOption == 2) {
        outW = std::min(outW, page->XPhys);
        outH = std::min(outH, page->YPhys);
    }
    Dbg_Print(1, WSTR("out_w = %d"), static_cast<int>(outW));
    Dbg_Print(1, WSTR("out_h = %d"), static_cast<int>(outH));

    const bool gray = Band_IsGrayFormat(page->epType) && page->bitsPerPixel == 8;
    if (gray && !Band_ScalePage(page)) {
        Dbg_Print(4, WSTR("Band_ScalePage Fail!"));
        return 0;
    }
    if (!SaveIfAbove(page, 1, WSTR("save image, after scale"))) return 0;
    page->ContinueProc = 0;

    if (gray) {
        if (page->colorMode == PDEV_COLOR_24_QUALITY) {
            if (page->fmWidth > outW || page->fmHeight > outH) CropTo(page, outW, outH);
            if (!Band_BorderProc(page)) {
                Dbg_Print(4, WSTR("Band_BorderProc Fail!"));
                return 0;
            }
        }
        if (page->bitsPerPixel == 8) {
            if (page->plane == 1) SecondColourToSolid(page);
            if (!Band_Gray2Halftone(page)) {
                Dbg_Print(4, WSTR("Band_Gray2Halftone Fail!"));
                return 0;
            }
        }
        if (!SaveIfAbove(page, 1, WSTR("save image"))) return 0;
    }
    if (page->bitsPerPixel != 1) {
        Dbg_Print(4, WSTR("page image is %d bits, not 1 bit!"), static_cast<int>(page->bitsPerPixel));
        return 0;
    }

    if (page->orientation != page->dmOrientation) {
        Dbg_Print(1, WSTR("lpJob->CurrentOri = %d"), page->orientation);
        Dbg_Print(1, WSTR("lpJob->dmOrientation = %d"), page->dmOrientation);
    }
    Dbg_Print(1, WSTR("epPageIndex = %d"), static_cast<int>(page->epPageIndex));

    if (page->NUP > 1) {
        if (page->plane == 0 && page->wmKind) ApplyWatermark(page);
        // The page becomes one cell of its sheet; the sheet is sent, not the page.
        if (!page->nupPlace || !page->nupPlace(page, page->owner)) {
            Dbg_Print(4, WSTR("NUP_PrintOneBand fail!"));
            return 0;
        }
    } else {
        if (page->fmWidth > outW || page->fmHeight > outH) CropTo(page, outW, outH);
        Dbg_Print(1, WSTR("before adjust"));
        if (!Band_WholePageAdjust(page)) {
            Dbg_Print(4, WSTR("Band_WholePageOut fail!"));
            return 0;
        }
        Sleep(kStepWaitMs);
        Dbg_Print(1, WSTR("end adjust"));
        if (!SaveIfAbove(page, 1, WSTR("save image, after adjust"))) return 0;
        if (page->plane == 0 && page->wmKind) ApplyWatermark(page);
        page->ContinueProc = 1;
    }
    Dbg_Print(1, WSTR("lpJob.flag = %x"), static_cast<unsigned>(page->flag));
    Dbg_Print(1, WSTR("ContinueProc = %d"), static_cast<int>(page->ContinueProc));
    Dbg_Print(1, WSTR("out"));
    return 1;
}

// --- scaling ---

int Band_ScalePage(IMGPROC_PAGE* page) {
    DbgScope scope(WSTR("Band_ScalePage"));
    if (!page || !page->fmBits || page->bitsPerPixel != 8) {
        Dbg_Print(1, WSTR("not a gray page, no scaling"));
        return 1;
    }
    const long long destW = page->outXPhys, destH = page->outYPhys, s = page->imgScale;
    const long long w = page->fmWidth, h = page->fmHeight;
    long long blockLine, bufSize;
    if (s <= kScaleUnit) {
        blockLine = h;
        bufSize = h * w;
    } else {
        blockLine = h * kScaleUnit / s;
        bufSize = destW * std::max(destH, h * s / kScaleUnit);
    }
    Dbg_Print(1, WSTR("BLOCK_LINE  = %d"), static_cast<int>(blockLine));
    Dbg_Print(1, WSTR("PRNT_BUF_SIZE  = %d"), static_cast<int>(bufSize));
    const bool fit = page->scaleOption == 1 || page->NUP > 1;
    if (fit) {
        Dbg_Print(1, WSTR("SCALE_FIT_TO_PAGE"));
        Dbg_Print(1, WSTR("lpJob->imgScale  = %d"), static_cast<int>(s));
        Dbg_Print(1, WSTR("DEF_SCALE_UNIT  = %d"), kScaleUnit);
        blockLine = h;
        bufSize = destW * std::max(destH, s * h / kScaleUnit);
    }
    Dbg_Print(1, WSTR("DestWidth = %d"), static_cast<int>(destW));
    Dbg_Print(1, WSTR("DestHeight = %d"), static_cast<int>(destH));
    Dbg_Print(1, WSTR("BLOCK_LINE  = %d"), static_cast<int>(blockLine));
    Dbg_Print(1, WSTR("PRNT_BUF_SIZE  = %d"), static_cast<int>(bufSize));
    Dbg_Print(1, WSTR("MAX_SCALE = %d"), kMaxScale);
    if (s == kScaleUnit) return 1;
    if (s <= 0 || destW < 1 || destH < 1 || blockLine < 1 || bufSize < destW) {
        Dbg_Print(4, WSTR("scale %d to %d x %d can't be done, page unscaled"), static_cast<int>(s),
                  static_cast<int>(destW), static_cast<int>(destH));
        return 1;
    }

    // The picture changes: the lines known white are not known any more.
    Band_DropWhiteLines(page);
    TempImage scaled(static_cast<SIZE_T>(bufSize), GMEM_FIXED, WSTR("scale"));
    if (!scaled.get()) {
        // Printed unscaled the page would come out cropped and at the
        // wrong size: it fails instead.
        Dbg_Print(4, WSTR("ERROR allocation memory for scale fail! error code = %d"), static_cast<int>(GetLastError()));
        return 0;
    }
    IBITMAP scaler;
    iBitmap_Init(&scaler);
    const float rate = static_cast<float>(s) / static_cast<float>(kScaleUnit);
    const int made = iBitmap_ScaleProcess(&scaler, page->fmBits, static_cast<int>(w), static_cast<int>(h),
                                          static_cast<int>(blockLine), scaled.get(), static_cast<int>(destW), rate,
                                          rate, 8, static_cast<SIZE_T>(bufSize));
    Dbg_Print(1, WSTR("writeLines = %d"), made);
    if (made <= 0) {
        // The scaler could not work (its own memory): nothing was scaled.
        iBitmap_ScaleProcess(&scaler, nullptr, 0, 0, 0, nullptr, 0, 0.0f, 0.0f, 0);
        iBitmap_Term(&scaler);
        Dbg_Print(4, WSTR("scale %d gave no lines"), static_cast<int>(s));
        return 0;
    }
    const long long lines = made;

    if (fit) {
        // Lines the scaler did not reach are white paper, not old memory.
        if (lines < destH)
            std::memset(scaled.get() + lines * destW, 255, static_cast<SIZE_T>((destH - lines) * destW));
        SetImage(page, scaled.release(), static_cast<DWORD>(destW), static_cast<DWORD>(destH),
                 static_cast<DWORD>(destW), 8);
    } else {
        // The page keeps its size: the scaled picture at its top left, white around it.
        std::memset(page->fmBits, 255, static_cast<SIZE_T>(w * h));
        const long long copyLines = std::min({lines, destH, h});
        const SIZE_T copyBytes = static_cast<SIZE_T>(std::min(destW, w));
        for (long long y = 0; y < copyLines; ++y)
            std::memcpy(page->fmBits + y * w, scaled.get() + y * destW, copyBytes);
    }
    iBitmap_ScaleProcess(&scaler, nullptr, 0, 0, 0, nullptr, 0, 0.0f, 0.0f, 0);
    iBitmap_Term(&scaler);
    Dbg_Print(1, WSTR("out"));
    return 1;
}

// --- quality text edges ---

int MISC_QualityFilter(BYTE* gray, int width, int height) {
    DbgScope scope(WSTR("MISC_QualityFilter"));
    // The toolkit's 3 x 3 filter with the kernel 2 1 2 / 1 -12 1 / 2 1 2
    // (it sums to 0: flat areas give 0, a dark pixel among lighter ones a
    // large positive value) and its line-art threshold 220, in one pass
    // (Band_QualityEdgeMaskPlain is the two toolkit calls).
    if (!gray || width < 1 || height < 1) return 0;
    return Band_QualityEdgeMask(gray, width, height, gray);
}

int Band_BorderProc(IMGPROC_PAGE* page) {
    DbgScope scope(WSTR("Band_BorderProc"));
    if (!page || !page->fmBits || page->bitsPerPixel != 8) {
        Dbg_Print(4, WSTR("no gray image!"));
        return 0;
    }
    const DWORD start = GetTickCount();
    // The mask is made straight from the gray image into a 1-bit buffer: the
    // same bits as MISC_QualityFilter on a copy of the image, without the
    // copy.
    const SIZE_T maskBytes = (static_cast<SIZE_T>(page->fmWidth) + 7) / 8 * page->fmHeight;
    TempImage mask(maskBytes);
    if (!mask.get()) {
        Dbg_Print(4, WSTR("alloc mask memory fail!"));
        return 0;
    }
    Dbg_Print(1, WSTR("do Quality process"));
    {
        // The quality filter's step, traced under its name as before.
        DbgScope filterScope(WSTR("MISC_QualityFilter"));
        if (!Band_QualityEdgeMask(page->fmBits, static_cast<int>(page->fmWidth), static_cast<int>(page->fmHeight),
                                  mask.get(), Band_WhiteLines(page))) {
            Dbg_Print(4, WSTR("MISC_QualityFilter fail!"));
            return 0;
        }
    }
    // A mask line is all 0 where the gray lines around it are all white;
    // which those are is taken before the halftone turns the image into bits
    // (white lines stay white through the second-colour step).
    const DWORD height = page->fmHeight;
    std::vector<BYTE> plainLines;
    if (const BYTE* white = Band_WhiteLines(page)) {
        plainLines.assign(height, 0);
        for (DWORD y = 0; y < height; ++y)
            plainLines[y] = !white[y ? y - 1 : 0] && !white[y] && !white[y + 1 < height ? y + 1 : y];
    }
    if (page->plane == 1) SecondColourToSolid(page);
    if (!Band_Gray2Halftone(page)) return 0;
    if (!SaveIfAbove(page, 0, WSTR("save image before adjust whole page"))) return 0;

    // Every edge pixel black in the halftoned page.
    const SIZE_T lineBytes = (static_cast<SIZE_T>(page->fmWidth) + 7) / 8;
    BYTE* p = page->fmBits;
    const BYTE* m = mask.get();
    for (DWORD y = 0; y < height; ++y) {
        if (!plainLines.empty() && plainLines[y]) continue;  // an all-0 mask line changes nothing
        const SIZE_T a = lineBytes * y;
        for (SIZE_T i = a; i < a + lineBytes; ++i) p[i] = static_cast<BYTE>(p[i] & ~m[i]);
    }

    if (!SaveIfAbove(page, 0, WSTR("save image after adjust whole page"))) return 0;
    Dbg_Print(1, WSTR("CopyRun_V3 using %f second"), Seconds(start));
    return 1;
}

// --- halftone ---

int Band_Gray2Halftone(IMGPROC_PAGE* page) {
    DbgScope scope(WSTR("Band_Gray2Halftone"));
    if (!page || !page->fmBits || page->bitsPerPixel != 8) {
        Dbg_Print(4, WSTR("no gray image!"));
        return 0;
    }
    const int applyHalftone =
        page->settingsFile
            ? static_cast<int>(GetPrivateProfileIntW(WSTR("debug"), WSTR("ApplyHalftone"), 1, page->settingsFile))
            : 1;
    Dbg_Print(1, WSTR("ApplyHalftone = %d"), applyHalftone);
    int mw = 0, mh = 0;
    const BYTE* builtIn = Band_GetHalftoneMatrix(static_cast<int>(page->resolution), &mw, &mh);
    if (!builtIn) {
        // Halftoning without a matrix of the resolution would be noise.
        Dbg_Print(4, WSTR("no halftone matrix for %d dpi!"), static_cast<int>(page->resolution));
        return 0;
    }
    Dbg_Print(1, WSTR("nTableW * nTableH = %d"), mw * mh);
    // The toolkit changes the matrix it is given: a copy, and room for a
    // developer's matrix read beside it.
    std::unique_ptr<BYTE[]> matrix(new (std::nothrow) BYTE[2 * kUserMatrixBytes]);
    if (!matrix) {
        Dbg_Print(4, WSTR("alloc halftone table memory fail!"));
        return 0;
    }
    BYTE* table = matrix.get();
    if (applyHalftone == 0)
        std::memset(table, 128, static_cast<SIZE_T>(mw) * mh);  // one fixed threshold
    else
        std::memcpy(table, builtIn, static_cast<SIZE_T>(mw) * mh);
    DWORD uw = 0, uh = 0;
    BYTE* user = table + kUserMatrixBytes;
    if (MISC_ReadHalftoneFile(page->settingsFile, user, kUserMatrixBytes, &uw, &uh) && uw && uh) {
        Dbg_Print(1, WSTR("user halftone table %d x %d"), static_cast<int>(uw), static_cast<int>(uh));
        table = user;
        mw = static_cast<int>(uw);
        mh = static_cast<int>(uh);
    }
    if (!iBitmap_GrayToHalftone(page->fmBits, static_cast<int>(page->resolution), static_cast<int>(page->density),
                                table, mw, mh, static_cast<int>(page->fmHeight), static_cast<int>(page->fmWidth),
                                static_cast<int>(page->fmHeight), Band_WhiteLines(page))) {
        Dbg_Print(4, WSTR("iBitmap_GrayToHalftone fail!"));
        return 0;
    }
    Dbg_Print(1, WSTR("iBitmap_GrayToHalftone finish"));
    page->whiteLinesImage = nullptr;
    const DWORD lineBytes = (page->fmWidth + 7) / 8;
    page->fmWidthBytes = lineBytes;
    page->size = lineBytes * page->fmHeight;
    page->bitsPerPixel = 1;
    return 1;
}

// --- crop and placement ---

void Band_CropImage(BYTE* image, int srcWidth, int srcHeight, int srcLineBytes, int trgWidth, int trgHeight,
                    int trgLineBytes) {
    DbgScope scope(WSTR("Band_CropImage"));
    Dbg_Print(1, WSTR("crop %d x %d (%d) to %d x %d (%d)"), srcWidth, srcHeight, srcLineBytes, trgWidth, trgHeight,
              trgLineBytes);
    if (!image || srcHeight < 1 || trgHeight < 1 || srcLineBytes < 1 || trgLineBytes < 1) return;
    const int lines = std::min(srcHeight, trgHeight);
    const SIZE_T n = static_cast<SIZE_T>(std::min(srcLineBytes, trgLineBytes));
    const SIZE_T sl = static_cast<SIZE_T>(srcLineBytes), tl = static_cast<SIZE_T>(trgLineBytes);
    // Line 0 is in place. Shorter target lines move down the buffer and go
    // from the top; longer ones move up and go from the bottom, so that no
    // line is overwritten before it has moved.
    if (tl <= sl) {
        for (int y = 1; y < lines; ++y) std::memmove(image + y * tl, image + y * sl, n);
    } else {
        for (int y = lines - 1; y >= 1; --y) std::memmove(image + y * tl, image + y * sl, n);
    }
}

int Band_WholePageAdjust(IMGPROC_PAGE* page) {
    DbgScope scope(WSTR("Band_WholePageAdjust"));
    if (!page || !page->fmBits) {
        Dbg_Print(4, WSTR("application image buffer null!"));
        return 0;
    }
    if (page->bitsPerPixel != 1) {
        Dbg_Print(4, WSTR("page image is %d bits, not 1 bit!"), static_cast<int>(page->bitsPerPixel));
        return 0;
    }
    const int position = page->centerImage ? 4 : 0;
    const int column = position % 3, row = position / 3;

    WORD pw = 0, ph = 0;
    Lres_CalPaperSize(page->paperCode, page->paperWidth, page->paperLength, page->orientation,
                      static_cast<int>(page->resolution), kScaleUnit, static_cast<int>(page->NUP),
                      static_cast<int>(page->PageMargin), &pw, &ph);
    long long dstW = pw, dstH = ph;
    // The printable size is in the paper's portrait direction; a landscape
    // page, and a sheet whose cells lie side by side on a portrait page
    // (2-up, and 6-up in its three columns), lie on their side.
    const DWORD nup = page->NUP;
    const bool square = nup == 1 || nup == 4 || nup == 9 || nup == 16;
    const bool sideBySide = nup == 2 || nup == 6;
    if ((page->orientation == DMORIENT_LANDSCAPE && square) || (page->orientation == DMORIENT_PORTRAIT && sideBySide)) {
        Dbg_Print(1, WSTR("SWAP w/h"));
        std::swap(dstW, dstH);
    }
    Dbg_Print(1, WSTR("lpJob->CurrentOri = %d"), page->orientation);
    Dbg_Print(1, WSTR("lpJob->dmOrientation = %d"), page->dmOrientation);
    Dbg_Print(1, WSTR("NUP = %d"), static_cast<int>(nup));
    Dbg_Print(1, WSTR("source W = %d"), static_cast<int>(page->fmWidth));
    Dbg_Print(1, WSTR("source H = %d"), static_cast<int>(page->fmHeight));
    Dbg_Print(1, WSTR("DstW = %d"), static_cast<int>(dstW));
    Dbg_Print(1, WSTR("DstH = %d"), static_cast<int>(dstH));
    if (dstW == page->fmWidth && dstH == page->fmHeight) {
        Dbg_Print(1, WSTR("pass past"));
        return 1;
    }
    if (dstW < 1 || dstH < 1) {
        Dbg_Print(4, WSTR("no printable area!"));
        return 0;
    }

    const SIZE_T lineBytes = (static_cast<SIZE_T>(dstW) + 7) / 8;
    LPBYTE dst = AllocImage(lineBytes * static_cast<SIZE_T>(dstH));
    if (!dst) {
        Dbg_Print(4, WSTR("lock hMem fail!"));
        return 0;
    }
    std::memset(dst, 0xFF, lineBytes * static_cast<SIZE_T>(dstH));

    const long long w = page->fmWidth, h = page->fmHeight;
    long long x = column == 0 ? 0 : (column == 1 ? (dstW - w) / 2 : dstW - w);
    long long y = row == 0 ? 0 : (row == 1 ? (dstH - h) / 2 : dstH - h);
    x = x < 0 ? 0 : x / 8 * 8;
    y = std::max(y, 0LL);
    const SIZE_T shiftBytes = static_cast<SIZE_T>(x / 8);
    Dbg_Print(1, WSTR("DstX = %d"), static_cast<int>(x));
    Dbg_Print(1, WSTR("DstY = %d"), static_cast<int>(y));
    Dbg_Print(1, WSTR("shiftBytes = %d"), static_cast<int>(shiftBytes));
    Dbg_Print(1, WSTR("skip len = %d"), static_cast<int>(y * static_cast<long long>(lineBytes)));

    const long long lines = std::min(dstH - y, h);
    const SIZE_T pixelBytes = (static_cast<SIZE_T>(w) + 7) / 8;
    const SIZE_T copy = std::min({lineBytes - shiftBytes, pixelBytes, static_cast<SIZE_T>(page->fmWidthBytes)});
    // The bits after the last pixel of a line whose width is not a whole
    // number of bytes are no picture: they stay white on the page.
    const BYTE tailWhite = (w % 8 && copy == pixelBytes) ? static_cast<BYTE>(0xFF >> (w % 8)) : 0;
    for (long long k = 0; k < lines; ++k) {
        BYTE* d = dst + static_cast<SIZE_T>(y + k) * lineBytes + shiftBytes;
        std::memcpy(d, page->fmBits + static_cast<SIZE_T>(k) * page->fmWidthBytes, copy);
        if (tailWhite) d[copy - 1] = static_cast<BYTE>(d[copy - 1] | tailWhite);
    }
    Dbg_Print(1, WSTR("paste finish."));

    SetImage(page, dst, static_cast<DWORD>(dstW), static_cast<DWORD>(dstH), static_cast<DWORD>(lineBytes), 1);
    Dbg_Print(1, WSTR("fmWidth = %d"), static_cast<int>(page->fmWidth));
    Dbg_Print(1, WSTR("fmHeight = %d"), static_cast<int>(page->fmHeight));
    Dbg_Print(1, WSTR("fmWidthBytes = %d"), static_cast<int>(page->fmWidthBytes));
    Dbg_Print(1, WSTR("out ret = %d"), 1);
    return 1;
}

// --- the second half ---

int Band_EnhanceProc(IMGPROC_PAGE* page) {
    DbgScope scope(WSTR("Band_EnhanceProc"));
    if (!page || !page->fmBits) {
        Dbg_Print(4, WSTR("page data NULL"));
        return 0;
    }
    if (page->bitsPerPixel != 1) {
        Dbg_Print(4, WSTR("page image is %d bits, not 1 bit!"), static_cast<int>(page->bitsPerPixel));
        return 0;
    }
    // Drawn, a 1 bit is white; the printer takes a 1 bit as black. Left as
    // drawn, the page prints as its negative.
    Dbg_Print(1, WSTR("negative = %d"), static_cast<int>(page->negative));
    if (!page->negative) {
        Band_InvertBits(page->fmBits, ImageBytes(page));
        Sleep(kStepWaitMs);
        if (!SaveIfAbove(page, 1, WSTR("after DoNegative save image"))) return 0;
    }
    if (Lib_IsNeedRotate(page->feeding, page->orientation, static_cast<int>(page->NUP))) {
        if (!Band_RotatePage(page, 1)) {
            Dbg_Print(4, WSTR("rotate page fail!"));
            return 0;
        }
        Sleep(kStepWaitMs);
    }
    Dbg_Print(1, WSTR("ApplyMirror = %d"), 0);
    Dbg_Print(1, WSTR("rotate 180 = %d"), page->rotate180);
    if (page->rotate180) {
        Band_Rotate180(page->fmBits, static_cast<int>(page->fmWidth), static_cast<int>(page->fmHeight),
                       static_cast<int>(page->fmWidthBytes));
        Sleep(kStepWaitMs);
    }
    if (!SaveIfAbove(page, 0, WSTR("before exit save image"))) return 0;

    const ULONGLONG dots = Band_CountBlackDots(page->fmBits, ImageBytes(page));
    page->blackDots = static_cast<DWORD>(std::min<ULONGLONG>(dots, 0xFFFFFFFFull));
    page->blackDotsImage = dots <= 0xFFFFFFFFull ? page->fmBits : nullptr;
    page->blackDotsBytes = ImageBytes(page);
    Dbg_Print(1, WSTR("Black dot = %d"), static_cast<int>(page->blackDots));
    const double area = static_cast<double>(page->XPhys) * static_cast<double>(page->YPhys);
    Dbg_Print(1, WSTR("Cover rate = %f"), area > 0 ? static_cast<double>(dots) / area * 100.0 : 0.0);

    if (page->twinColor) {
        if (!page->twinBits || page->twinWidthBytes == 0 || page->twinLines < 2 || page->plane > 1) {
            Dbg_Print(4, WSTR("twin color buffer NULL!"));
            return 0;
        }
        Dbg_Print(1, WSTR("save twin color image, TwinPageIndex = %d"), page->plane);
        const SIZE_T tl = page->twinWidthBytes;
        const DWORD planeLines = page->twinLines / 2;
        if (page->fmWidthBytes != tl || page->fmHeight != planeLines)
            Dbg_Print(4, WSTR("twin plane is %d x %d bytes, page %d x %d!"), static_cast<int>(tl),
                      static_cast<int>(planeLines), static_cast<int>(page->fmWidthBytes),
                      static_cast<int>(page->fmHeight));
        // Line by line into the plane's own half, so that a page of another
        // size can't write past it; what the page doesn't cover is white.
        BYTE* half = page->twinBits + static_cast<SIZE_T>(page->plane) * planeLines * tl;
        const SIZE_T copy = std::min<SIZE_T>(tl, page->fmWidthBytes);
        for (DWORD k = 0; k < planeLines; ++k) {
            BYTE* d = half + k * tl;
            if (k < page->fmHeight) {
                std::memcpy(d, page->fmBits + static_cast<SIZE_T>(k) * page->fmWidthBytes, copy);
                std::memset(d + copy, 0, tl - copy);
            } else {
                std::memset(d, 0, tl);
            }
        }
        if (page->plane == 1) {
            // Both planes stacked, main plane on top, leave as one page.
            Dbg_Print(1, WSTR("flush twin color image"));
            SetImage(page, page->twinBits, static_cast<DWORD>(tl * 8), page->twinLines, static_cast<DWORD>(tl), 1);
            page->planes = 2;
        } else {
            // The main plane goes out with the second one.
            Dbg_Print(1, WSTR("not yet %d!"), static_cast<int>(page->epPageIndex));
            page->ContinueProc = 0;
        }
    }
    return 1;
}

int Band_RotatePage(IMGPROC_PAGE* page, int direction) {
    DbgScope scope(WSTR("Band_RotatePage"));
    if (!page || !page->fmBits) {
        Dbg_Print(4, WSTR("source buffer is NULL!"));
        return 0;
    }
    const DWORD w = page->fmWidth, h = page->fmHeight;
    const DWORD dstLineBytes = (h + 7) / 8;
    LPBYTE dst = AllocImage(static_cast<SIZE_T>(dstLineBytes) * w + 20480);
    if (!dst) {
        Dbg_Print(4, WSTR("allocate rotate memory fail!"));
        return 0;
    }
    Band_Rotate90(page->fmBits, dst, static_cast<int>(page->fmWidthBytes), static_cast<int>(dstLineBytes),
                  static_cast<int>(w), static_cast<int>(h), direction);
    SetImage(page, dst, h, w, dstLineBytes, 1);
    Dbg_Print(1, WSTR("fmWidth = %d, fmHeight = %d"), static_cast<int>(page->fmWidth), static_cast<int>(page->fmHeight));
    return 1;
}

void Band_FreePageResource(IMGPROC_PAGE* page) {
    DbgScope scope(WSTR("Band_FreePageResource"));
    if (!page) return;
    Dbg_Print(1, WSTR("free page %d memory"), static_cast<int>(page->epPageIndex));
    FreeImage(page->fmBits);
    page->fmBits = nullptr;
    page->size = 0;
}
