// Fuzz target: picture files a user may pick for an image watermark. The
// bytes go to the BMP reader from memory (headers, palette, bit fields,
// alpha scan), then every line is read in both orders and decoded the ways
// the toolkit decodes them; input starting with "P" goes to the PBM reader.
#include "common/ibitmap.h"
#include "zplat/imgfile.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 1 && data[0] == 'P') {
        IMGFILE_IMAGE* img = nullptr;
        if (ImgFile_LoadImageMemory(data, size, &img) == IBMP_OK) {
            volatile BYTE sink = img->pixels[img->stride * img->height - 1];
            (void)sink;
        }
        ImgFile_FreeImage(img);
        return 0;
    }
    IMGFILE_BMP* bmp = nullptr;
    if (ImgFile_BmpOpenMemory(data, size, &bmp) != IBMP_OK) return 0;
    const IMGFILE_BMPINFO* info = ImgFile_BmpInfo(bmp);
    const int lb = info->lineBytes;
    const LONG w = info->width, h = info->height;
    std::vector<BYTE> lines(static_cast<size_t>(lb) * 4), bgr(static_cast<size_t>(w) * 3), gray(w), thr(w, 128),
        bits((w + 7) / 8 + 1);
    for (LONG first = 0; first < h; first += 4) {
        LONG n = h - first < 4 ? h - first : 4;
        if (ImgFile_BmpReadLines(bmp, first, n, lines.data(), lb) != IBMP_OK) break;
        for (LONG y = 0; y < n; ++y) {
            const BYTE* line = lines.data() + static_cast<size_t>(y) * lb;
            ImgFile_BmpLineToBGR(info, line, bgr.data());
            if (info->plainLayout)
                iBitmap_ImageToGray(nullptr, line, gray.data(), info->palette, w, 1, lb, w, info->bitsPerPixel);
            else
                iBitmap_ImageToGray(nullptr, bgr.data(), gray.data(), nullptr, w, 1, w * 3, w, 24);
            iBitmap_ThresholdLineFast(gray.data(), thr.data(), w, bits.data());
        }
    }
    // A read past the top must be refused, never served.
    if (ImgFile_BmpReadLines(bmp, h, 1, lines.data(), lb) == IBMP_OK) __builtin_trap();
    ImgFile_BmpClose(bmp);
    return 0;
}
