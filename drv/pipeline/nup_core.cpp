// N-up placement core: grid and sheet geometry, cell lookup, bit copies,
// centring, cell placement and frame lines on bitmap views. Every write is
// checked against its view.
#include "pipeline/nup.h"

#include <algorithm>
#include <cstring>

namespace {

const BYTE kDash300[] = {0xFF, 0xFF, 0x00, 0x00};
const BYTE kDash600[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
const BYTE kDash1200[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

DWORD Down32(DWORD v) { return v / 32 * 32; }

BYTE* LineOf(const NUP_BITMAP& b, DWORD y) { return b.bits + static_cast<SIZE_T>(y) * b.lineBytes; }

// Makes pixel x of a line black.
void ClearPixel(BYTE* line, DWORD x) { line[x / 8] &= static_cast<BYTE>(~(0x80u >> (x % 8))); }

}  // namespace

bool Nup_IsValidBitmap(const NUP_BITMAP& b) {
    return b.bits != nullptr && static_cast<ULONGLONG>(b.lineBytes) * 8 >= b.width;
}

bool Nup_Grid(DWORD nup, int orientation, DWORD* columns, DWORD* rows) {
    DWORD c = 0, r = 0;
    switch (nup) {
    case 1: c = r = 1; break;
    case 4: c = r = 2; break;
    case 9: c = r = 3; break;
    case 16: c = r = 4; break;
    case 2:
        c = orientation == 2 ? 1 : 2;
        r = orientation == 2 ? 2 : 1;
        break;
    case 6:
        c = orientation == 2 ? 2 : 3;
        r = orientation == 2 ? 3 : 2;
        break;
    default: return false;
    }
    if (columns) *columns = c;
    if (rows) *rows = r;
    return true;
}

bool Nup_CalcGeometry(DWORD nup, int orientation, DWORD wholeX, DWORD wholeY, NUP_GEOMETRY* out) {
    if (!out) return false;
    *out = NUP_GEOMETRY{};
    DWORD columns = 0, rows = 0;
    if (!Nup_Grid(nup, orientation, &columns, &rows)) return false;
    DWORD w = 0, h = 0;
    if (nup == 2) {
        // Two upright pages side by side on a sheet lying on its side, or
        // two landscape pages stacked on an upright sheet.
        if (orientation == 1) {
            w = wholeY / 2;
            h = wholeX;
        } else {
            w = wholeX;
            h = wholeY / 2;
        }
    } else if (nup == 6) {
        // The cells follow the composition grid: 3 x 2 on a sheet lying on
        // its side (orientation 1), 2 x 3 on an upright sheet otherwise.
        if (orientation == 1) {
            w = wholeY / 3;
            h = wholeX / 2;
        } else {
            w = wholeX / 2;
            h = wholeY / 3;
        }
    } else {
        const DWORD d = columns;  // floor(sqrt(N))
        w = (orientation == 2 ? wholeY : wholeX) / d;
        h = (orientation == 2 ? wholeX : wholeY) / d;
    }
    out->cellWidth = Down32(w);
    out->cellHeight = Down32(h);
    out->columns = columns;
    out->rows = rows;
    out->sheetLineBytes = Down32(out->cellWidth * columns) / 8;
    out->sheetLines = Down32(out->cellHeight * rows);
    return out->cellWidth > 0 && out->cellHeight > 0;
}

bool Nup_FindCell(const BYTE* layout, DWORD columns, DWORD rows, DWORD checkIn, DWORD* column, DWORD* row) {
    if (!layout) return false;
    for (DWORD i = 0; i < rows; ++i)
        for (DWORD j = 0; j < columns; ++j)
            if (layout[i * columns + j] == checkIn) {
                if (column) *column = j;
                if (row) *row = i;
                return true;
            }
    return false;
}

void Nup_CopyBits(const BYTE* src, SIZE_T srcBytes, SIZE_T srcBit, BYTE* dst, SIZE_T dstBytes, SIZE_T dstBit,
                  SIZE_T count) {
    if (!src || !dst || count == 0) return;
    // Keep to the pixels both lines have.
    const SIZE_T srcBits = srcBytes * 8, dstBits = dstBytes * 8;
    if (srcBit >= srcBits || dstBit >= dstBits) return;
    count = std::min({count, srcBits - srcBit, dstBits - dstBit});
    if (srcBit % 8 == 0 && dstBit % 8 == 0) {
        const SIZE_T whole = count / 8;
        std::memcpy(dst + dstBit / 8, src + srcBit / 8, whole);
        const SIZE_T rest = count % 8;
        if (rest) {
            const BYTE mask = static_cast<BYTE>(0xFF00u >> rest);
            BYTE& d = dst[dstBit / 8 + whole];
            d = static_cast<BYTE>((d & ~mask) | (src[srcBit / 8 + whole] & mask));
        }
        return;
    }
    auto srcByte = [&](long long q) -> unsigned { return q >= 0 && static_cast<SIZE_T>(q) < srcBytes ? src[q] : 0u; };
    const SIZE_T first = dstBit / 8, last = (dstBit + count - 1) / 8;
    for (SIZE_T k = first; k <= last; ++k) {
        // Target pixels of this byte that are in range.
        const SIZE_T lo = std::max(dstBit, k * 8), hi = std::min(dstBit + count, k * 8 + 8);
        const unsigned mask = (0xFFu >> (lo - k * 8)) & (0xFFu << (k * 8 + 8 - hi)) & 0xFFu;
        // Source bit that lands on the byte's first pixel.
        const long long pos = static_cast<long long>(srcBit) + static_cast<long long>(k * 8) -
                              static_cast<long long>(dstBit);
        const long long q = pos >= 0 ? pos / 8 : (pos - 7) / 8;
        const unsigned r = static_cast<unsigned>(pos - q * 8);
        unsigned v = (srcByte(q) << r) & 0xFFu;
        if (r) v |= srcByte(q + 1) >> (8 - r);
        dst[k] = static_cast<BYTE>((dst[k] & ~mask) | (v & mask));
    }
}

void Nup_CentreOnWhite(const NUP_BITMAP& src, const NUP_BITMAP& dst, int* dstX, int* dstY) {
    const long long ox = (static_cast<long long>(dst.width) - static_cast<long long>(src.width)) / 2;
    const long long oy = (static_cast<long long>(dst.height) - static_cast<long long>(src.height)) / 2;
    if (dstX) *dstX = static_cast<int>(ox);
    if (dstY) *dstY = static_cast<int>(oy);
    if (!Nup_IsValidBitmap(dst)) return;
    for (DWORD i = 0; i < dst.height; ++i) std::memset(LineOf(dst, i), 0xFF, dst.lineBytes);
    if (!Nup_IsValidBitmap(src)) return;
    // Source window and where it lands.
    const SIZE_T sx = ox < 0 ? static_cast<SIZE_T>(-ox) : 0, tx = ox < 0 ? 0 : static_cast<SIZE_T>(ox);
    const SIZE_T sy = oy < 0 ? static_cast<SIZE_T>(-oy) : 0, ty = oy < 0 ? 0 : static_cast<SIZE_T>(oy);
    if (sx >= src.width || tx >= dst.width || sy >= src.height || ty >= dst.height) return;
    const SIZE_T w = std::min<SIZE_T>(src.width - sx, dst.width - tx);
    const SIZE_T h = std::min<SIZE_T>(src.height - sy, dst.height - ty);
    for (SIZE_T i = 0; i < h; ++i)
        Nup_CopyBits(LineOf(src, static_cast<DWORD>(sy + i)), src.lineBytes, sx, LineOf(dst, static_cast<DWORD>(ty + i)),
                     dst.lineBytes, tx, w);
}

bool Nup_PlaceCell(const NUP_BITMAP& cell, const NUP_BITMAP& sheet, DWORD columns, DWORD rows, DWORD column,
                   DWORD row) {
    if (!Nup_IsValidBitmap(cell) || !Nup_IsValidBitmap(sheet)) return false;
    if (columns == 0 || rows == 0 || column >= columns || row >= rows) return false;
    const ULONGLONG y0 = static_cast<ULONGLONG>(row) * sheet.height / rows;
    const ULONGLONG y1 = static_cast<ULONGLONG>(row + 1) * sheet.height / rows;
    const ULONGLONG b0 = static_cast<ULONGLONG>(column) * sheet.lineBytes / columns;
    const ULONGLONG b1 = static_cast<ULONGLONG>(column + 1) * sheet.lineBytes / columns;
    const SIZE_T lines = static_cast<SIZE_T>(std::min<ULONGLONG>(cell.height, y1 - y0));
    const SIZE_T bytes = static_cast<SIZE_T>(std::min<ULONGLONG>(cell.lineBytes, b1 - b0));
    for (SIZE_T i = 0; i < lines; ++i)
        std::memcpy(LineOf(sheet, static_cast<DWORD>(y0 + i)) + b0, LineOf(cell, static_cast<DWORD>(i)), bytes);
    return true;
}

const BYTE* Nup_DashPattern(int resolution, int* length) {
    const BYTE* p = kDash600;
    int n = sizeof kDash600;
    if (resolution == 300) {
        p = kDash300;
        n = sizeof kDash300;
    } else if (resolution == 1200) {
        p = kDash1200;
        n = sizeof kDash1200;
    }
    if (length) *length = n;
    return p;
}

void Nup_HorzLine(const NUP_BITMAP& image, DWORD y, DWORD width, int resolution, int style) {
    if (style == NUP_BORDER_NONE || !Nup_IsValidBitmap(image) || y >= image.height) return;
    width = std::min(width, image.width);
    BYTE* line = LineOf(image, y);
    int n = 0;
    const BYTE* pattern = Nup_DashPattern(resolution, &n);
    const DWORD bytes = (width + 7) / 8;
    for (DWORD k = 0; k < bytes; ++k) {
        const BYTE v = style == NUP_BORDER_SOLID ? 0x00 : pattern[k % static_cast<DWORD>(n)];
        const DWORD inByte = std::min<DWORD>(8, width - k * 8);
        const BYTE mask = static_cast<BYTE>(0xFF00u >> inByte);
        line[k] = static_cast<BYTE>((line[k] & ~mask) | (v & mask));
    }
}

void Nup_VertLine(const NUP_BITMAP& image, DWORD x, DWORD height, int resolution, int style) {
    if (style == NUP_BORDER_NONE || !Nup_IsValidBitmap(image) || x >= image.width) return;
    height = std::min(height, image.height);
    int n = 0;
    const BYTE* pattern = Nup_DashPattern(resolution, &n);
    const DWORD period = 8 * static_cast<DWORD>(n);
    for (DWORD k = 0; k < height; ++k) {
        if (style != NUP_BORDER_SOLID) {
            const DWORD b = k % period;
            if (!((pattern[b / 8] >> (7 - b % 8)) & 1)) continue;
        }
        ClearPixel(LineOf(image, k), x);
    }
}

void Nup_DrawFrame(const NUP_BITMAP& image, int resolution, int style) {
    if (style == NUP_BORDER_NONE || image.width == 0 || image.height == 0) return;
    Nup_HorzLine(image, 0, image.width, resolution, style);
    Nup_HorzLine(image, image.height - 1, image.width, resolution, style);
    Nup_VertLine(image, 0, image.height, resolution, style);
    Nup_VertLine(image, image.width - 1, image.height, resolution, style);
}
