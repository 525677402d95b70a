// User-mode GDI objects and drawing, read back pixel by pixel: contexts and
// compatible bitmaps, fills, frames, pen lines (dotted too), raster
// operations, blits between depths, stretching, masks, DIB bits in and out,
// and object lifetimes.
#include "win32/windows.h"
#include "win32/wingdi.h"
#include "zplat/ugdi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A memory context with a new bitmap of depth bpp selected, cleared white.
struct Mem {
    HDC dc;
    HBITMAP bm;
    HGDIOBJ old;
    Mem(int w, int h, int bpp) {
        dc = CreateCompatibleDC(nullptr);
        bm = CreateBitmap(w, h, 1, static_cast<UINT>(bpp), nullptr);
        old = SelectObject(dc, bm);
        PatBlt(dc, 0, 0, w, h, WHITENESS);
    }
    ~Mem() {
        SelectObject(dc, old);
        DeleteObject(bm);
        DeleteDC(dc);
    }
    COLORREF At(int x, int y) const { return GetPixel(dc, x, y); }
};

constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kBlack = RGB(0, 0, 0);

TEST(UgdiDraw, CompatibleBitmapsTakeTheContextsFormat) {
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAP info{};
    // A new memory context holds a 1 x 1 monochrome bitmap: compatible
    // bitmaps made from it are monochrome too; from the screen, colour.
    HBITMAP mono = CreateCompatibleBitmap(mem, 10, 10);
    HBITMAP colour = CreateCompatibleBitmap(screen, 10, 10);
    ASSERT_EQ(GetObjectW(mono, sizeof info, &info), static_cast<int>(sizeof info));
    EXPECT_EQ(info.bmBitsPixel, 1);
    EXPECT_EQ(info.bmWidthBytes, 2);  // device bitmap rows: padded to 2 bytes
    ASSERT_EQ(GetObjectW(colour, sizeof info, &info), static_cast<int>(sizeof info));
    EXPECT_EQ(info.bmBitsPixel, 32);
    HGDIOBJ old = SelectObject(mem, colour);
    HBITMAP again = CreateCompatibleBitmap(mem, 4, 4);
    GetObjectW(again, sizeof info, &info);
    EXPECT_EQ(info.bmBitsPixel, 32);
    EXPECT_EQ(GetDeviceCaps(mem, HORZRES), 1920);
    EXPECT_EQ(GetDeviceCaps(mem, LOGPIXELSY), 96);
    // Drawing on the screen's context is refused here.
    EXPECT_FALSE(PatBlt(screen, 0, 0, 1, 1, BLACKNESS));
    SelectObject(mem, old);
    for (HBITMAP b : {mono, colour, again}) EXPECT_TRUE(DeleteObject(b));
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
}

TEST(UgdiDraw, FillsFramesAndLines) {
    Mem m(40, 30, 24);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    const RECT r{5, 4, 15, 9};
    EXPECT_EQ(FillRect(m.dc, &r, red), 1);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const bool in = x >= 5 && x < 15 && y >= 4 && y < 9;
            ASSERT_EQ(m.At(x, y), in ? RGB(255, 0, 0) : kWhite) << x << "," << y;
        }
    // Rectangle: the pen on the outer ring, the brush inside; without a pen
    // the fill stops a pixel short right and below.
    PatBlt(m.dc, 0, 0, 40, 30, WHITENESS);
    HGDIOBJ oldBrush = SelectObject(m.dc, red);
    EXPECT_TRUE(Rectangle(m.dc, 10, 10, 20, 16));
    EXPECT_EQ(m.At(10, 10), kBlack);
    EXPECT_EQ(m.At(19, 15), kBlack);
    EXPECT_EQ(m.At(15, 10), kBlack);
    EXPECT_EQ(m.At(11, 11), RGB(255, 0, 0));
    EXPECT_EQ(m.At(18, 14), RGB(255, 0, 0));
    EXPECT_EQ(m.At(20, 12), kWhite);
    EXPECT_EQ(m.At(15, 16), kWhite);
    HGDIOBJ oldPen = SelectObject(m.dc, GetStockObject(NULL_PEN));
    PatBlt(m.dc, 0, 0, 40, 30, WHITENESS);
    EXPECT_TRUE(Rectangle(m.dc, 10, 10, 20, 16));
    EXPECT_EQ(m.At(10, 10), RGB(255, 0, 0));
    EXPECT_EQ(m.At(18, 14), RGB(255, 0, 0));
    EXPECT_EQ(m.At(19, 14), kWhite);
    EXPECT_EQ(m.At(18, 15), kWhite);
    SelectObject(m.dc, oldPen);
    SelectObject(m.dc, oldBrush);
    DeleteObject(red);

    // A line ends before its last point.
    PatBlt(m.dc, 0, 0, 40, 30, WHITENESS);
    MoveToEx(m.dc, 2, 20, nullptr);
    EXPECT_TRUE(LineTo(m.dc, 12, 20));
    for (int x = 0; x < 20; ++x) EXPECT_EQ(m.At(x, 20), (x >= 2 && x < 12) ? kBlack : kWhite) << x;
    EXPECT_EQ(m.At(2, 19), kWhite);
    // A diagonal steps one pixel each way.
    MoveToEx(m.dc, 0, 0, nullptr);
    LineTo(m.dc, 5, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(m.At(i, i), kBlack) << i;
    EXPECT_EQ(m.At(5, 5), kWhite);
    EXPECT_EQ(m.At(1, 0), kWhite);
}

TEST(UgdiDraw, DottedPenAlternatesThreeOnThreeOff) {
    Mem m(40, 4, 24);
    HPEN dot = CreatePen(PS_DOT, 1, RGB(0, 0, 255));
    HGDIOBJ old = SelectObject(m.dc, dot);
    SetBkMode(m.dc, TRANSPARENT);
    MoveToEx(m.dc, 0, 1, nullptr);
    LineTo(m.dc, 24, 1);
    SetBkMode(m.dc, OPAQUE);
    SetBkColor(m.dc, RGB(0, 255, 0));
    MoveToEx(m.dc, 0, 2, nullptr);
    LineTo(m.dc, 24, 2);
    for (int x = 0; x < 24; ++x) {
        const bool on = (x / 3) % 2 == 0;
        EXPECT_EQ(m.At(x, 1), on ? RGB(0, 0, 255) : kWhite) << x;
        EXPECT_EQ(m.At(x, 2), on ? RGB(0, 0, 255) : RGB(0, 255, 0)) << x;
    }
    // A wide pen draws solid whatever its style.
    HPEN wide = CreatePen(PS_DOT, 3, kBlack);
    LOGPEN lp{};
    GetObjectW(wide, sizeof lp, &lp);
    EXPECT_EQ(lp.lopnStyle, static_cast<UINT>(PS_SOLID));
    // It covers its width across and half of it beyond both ends.
    Mem w(48, 40, 24);
    HGDIOBJ oldW = SelectObject(w.dc, wide);
    MoveToEx(w.dc, 10, 20, nullptr);
    LineTo(w.dc, 30, 20);
    const struct {
        int x, y;
        bool ink = true;
    } probes[] = {{20, 19}, {20, 21}, {20, 18, false}, {20, 22, false}, {9, 20}, {8, 20, false},
                  {31, 20}, {32, 20, false}, {20, 20}};
    for (const auto& p : probes) EXPECT_EQ(w.At(p.x, p.y), p.ink ? kBlack : kWhite) << p.x << "," << p.y;
    // A pen wider than everything covers the bitmap, at once.
    HPEN huge = CreatePen(PS_SOLID, 1 << 30, kBlack);
    SelectObject(w.dc, huge);
    MoveToEx(w.dc, -500000000, 7, nullptr);
    LineTo(w.dc, 500000000, 9);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 48; ++x) ASSERT_EQ(w.At(x, y), kBlack) << x << "," << y;
    SelectObject(w.dc, oldW);
    DeleteObject(huge);
    SelectObject(m.dc, old);
    DeleteObject(dot);
    DeleteObject(wide);
}

TEST(UgdiDraw, RasterOperations) {
    Mem m(16, 4, 1);
    // PatBlt with the brush and the destination.
    HGDIOBJ old = SelectObject(m.dc, GetStockObject(BLACK_BRUSH));
    EXPECT_TRUE(PatBlt(m.dc, 0, 0, 8, 4, PATCOPY));
    // XOR with the brush's bits: black (0) leaves the pixels, white (1) flips them.
    EXPECT_TRUE(PatBlt(m.dc, 0, 0, 16, 4, PATINVERT));
    SelectObject(m.dc, GetStockObject(WHITE_BRUSH));
    EXPECT_TRUE(PatBlt(m.dc, 4, 0, 8, 4, PATINVERT));
    EXPECT_TRUE(PatBlt(m.dc, 0, 2, 16, 2, DSTINVERT));
    for (int x = 0; x < 16; ++x) {
        const bool top = x < 4;  // black, then flipped back to white at 4..7, flipped to black at 8..11
        const COLORREF row0 = top || (x >= 8 && x < 12) ? kBlack : kWhite;
        EXPECT_EQ(m.At(x, 0), row0) << x;
        EXPECT_EQ(m.At(x, 3), row0 == kBlack ? kWhite : kBlack) << x;
    }
    EXPECT_FALSE(PatBlt(m.dc, 0, 0, 1, 1, SRCCOPY));  // a source operation has no source here
    SelectObject(m.dc, old);
    // SetROP2 applies to pens: XOR twice leaves the pixels.
    SetROP2(m.dc, R2_NOT);
    MoveToEx(m.dc, 0, 1, nullptr);
    LineTo(m.dc, 16, 1);
    for (int x = 0; x < 16; ++x) EXPECT_EQ(m.At(x, 1), m.At(x, 0) == kBlack ? kWhite : kBlack) << x;
}

TEST(UgdiDraw, BlitsConvertBetweenDepths) {
    Mem colour(8, 2, 24), mono(8, 2, 1);
    // Colour to 1 bit: the source's background colour becomes white.
    SetPixel(colour.dc, 0, 0, RGB(10, 20, 30));
    SetPixel(colour.dc, 1, 0, RGB(200, 200, 200));
    SetBkColor(colour.dc, RGB(10, 20, 30));
    EXPECT_TRUE(BitBlt(mono.dc, 0, 0, 8, 2, colour.dc, 0, 0, SRCCOPY));
    EXPECT_EQ(mono.At(0, 0), kWhite);
    EXPECT_EQ(mono.At(1, 0), kBlack);  // light grey, but not the background colour
    EXPECT_EQ(mono.At(2, 0), kBlack);  // white is not the background colour either
    // 1 bit to colour: 0 takes the target's text colour, 1 its background.
    Mem back(8, 2, 24);
    SetTextColor(back.dc, RGB(255, 0, 0));
    SetBkColor(back.dc, RGB(0, 255, 0));
    EXPECT_TRUE(BitBlt(back.dc, 0, 0, 8, 2, mono.dc, 0, 0, SRCCOPY));
    EXPECT_EQ(back.At(0, 0), RGB(0, 255, 0));
    EXPECT_EQ(back.At(1, 0), RGB(255, 0, 0));

    // The mask technique: AND with the mask, then OR with the sprite.
    Mem target(4, 1, 24), sprite(4, 1, 24), mask(4, 1, 1);
    for (int x = 0; x < 4; ++x) SetPixel(target.dc, x, 0, RGB(0, 0, 200));
    SetPixel(sprite.dc, 1, 0, RGB(255, 255, 0));
    for (int x = 0; x < 4; ++x) SetPixel(sprite.dc, x, 0, x == 1 ? RGB(255, 255, 0) : kBlack);
    for (int x = 0; x < 4; ++x) SetPixel(mask.dc, x, 0, x == 1 ? kBlack : kWhite);
    SetTextColor(target.dc, kBlack);
    SetBkColor(target.dc, kWhite);
    EXPECT_TRUE(BitBlt(target.dc, 0, 0, 4, 1, mask.dc, 0, 0, SRCAND));
    EXPECT_TRUE(BitBlt(target.dc, 0, 0, 4, 1, sprite.dc, 0, 0, SRCPAINT));
    EXPECT_EQ(target.At(0, 0), RGB(0, 0, 200));
    EXPECT_EQ(target.At(1, 0), RGB(255, 255, 0));
    EXPECT_EQ(target.At(2, 0), RGB(0, 0, 200));

    // Overlapping blit within one bitmap reads the old pixels.
    Mem row(8, 1, 24);
    for (int x = 0; x < 4; ++x) SetPixel(row.dc, x, 0, RGB(x * 10, 0, 0));
    EXPECT_TRUE(BitBlt(row.dc, 1, 0, 4, 1, row.dc, 0, 0, SRCCOPY));
    for (int x = 1; x < 5; ++x) EXPECT_EQ(row.At(x, 0), RGB((x - 1) * 10, 0, 0)) << x;
}

TEST(UgdiDraw, StretchAndMask) {
    Mem src(2, 2, 24), dst(8, 4, 24);
    SetPixel(src.dc, 0, 0, RGB(255, 0, 0));
    SetPixel(src.dc, 1, 0, RGB(0, 255, 0));
    SetPixel(src.dc, 0, 1, RGB(0, 0, 255));
    SetPixel(src.dc, 1, 1, kBlack);
    EXPECT_TRUE(StretchBlt(dst.dc, 0, 0, 4, 4, src.dc, 0, 0, 2, 2, SRCCOPY));
    const COLORREF want[2][2] = {{RGB(255, 0, 0), RGB(0, 255, 0)}, {RGB(0, 0, 255), kBlack}};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(dst.At(x, y), want[y / 2][x / 2]) << x << "," << y;
    // A negative width mirrors.
    EXPECT_TRUE(StretchBlt(dst.dc, 7, 0, -2, 2, src.dc, 0, 0, 2, 2, SRCCOPY));
    EXPECT_EQ(dst.At(5, 0), RGB(0, 255, 0));
    EXPECT_EQ(dst.At(6, 0), RGB(255, 0, 0));

    // MaskBlt: the source where the mask is 1, the target kept where 0.
    Mem target(4, 1, 24), source(4, 1, 24);
    HBITMAP mask = CreateBitmap(4, 1, 1, 1, nullptr);  // all 0
    HDC maskDc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(maskDc, mask);
    SetPixel(maskDc, 2, 0, kWhite);
    SelectObject(maskDc, old);
    DeleteDC(maskDc);
    for (int x = 0; x < 4; ++x) SetPixel(source.dc, x, 0, RGB(9, 9, 9));
    EXPECT_TRUE(MaskBlt(target.dc, 0, 0, 4, 1, source.dc, 0, 0, mask, 0, 0, MAKEROP4(SRCCOPY, 0x00AA0029u)));
    for (int x = 0; x < 4; ++x) EXPECT_EQ(target.At(x, 0), x == 2 ? RGB(9, 9, 9) : kWhite) << x;
    DeleteObject(mask);
}

TEST(UgdiDraw, DibBitsInAndOut) {
    Mem m(10, 3, 1);
    SetPixel(m.dc, 0, 0, kBlack);   // top left
    SetPixel(m.dc, 9, 2, kBlack);   // bottom right
    struct {
        BITMAPINFOHEADER h;
        RGBQUAD c[2];
    } info{};
    info.h.biSize = sizeof info.h;
    info.h.biWidth = 10;
    info.h.biHeight = 3;  // bottom-up
    info.h.biPlanes = 1;
    info.h.biBitCount = 1;
    std::vector<BYTE> bits(4 * 3, 0xAA);
    ASSERT_EQ(GetDIBits(m.dc, m.bm, 0, 3, bits.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS), 3);
    EXPECT_EQ(info.c[0].rgbRed, 0);
    EXPECT_EQ(info.c[1].rgbRed, 255);
    // Bottom-up: line 0 is the bottom row, its pixel 9 black.
    EXPECT_EQ(bits[0], 0xFF);
    EXPECT_EQ(bits[1] & 0x40, 0);
    EXPECT_EQ(bits[2 * 4] & 0x80, 0);  // top row, pixel 0
    EXPECT_EQ(bits[2 * 4 + 1] & 0x40, 0x40);
    // And back into a colour bitmap, top-down.
    Mem c(10, 3, 24);
    EXPECT_EQ(SetDIBits(c.dc, c.bm, 0, 3, bits.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS), 3);
    EXPECT_EQ(c.At(0, 0), kBlack);
    EXPECT_EQ(c.At(9, 2), kBlack);
    EXPECT_EQ(c.At(9, 0), kWhite);
    // 24-bit out of a 1-bit bitmap: palette colours.
    info.h.biBitCount = 24;
    std::vector<BYTE> rgb(32 * 3);
    ASSERT_EQ(GetDIBits(m.dc, m.bm, 2, 1, rgb.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS), 1);
    EXPECT_EQ(rgb[0] + rgb[1] + rgb[2], 0);  // line 2 = top row, pixel 0 black
    EXPECT_EQ(rgb[3], 255);
}

TEST(UgdiDraw, ObjectsLiveWhileSelected) {
    const size_t before = zplat::GdiObjectCount();
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP a = CreateBitmap(4, 4, 1, 1, nullptr);
    HGDIOBJ original = SelectObject(dc, a);
    ASSERT_NE(original, nullptr);
    EXPECT_FALSE(DeleteObject(a));  // still selected
    // A bitmap is selected into one context at a time.
    HDC other = CreateCompatibleDC(nullptr);
    EXPECT_EQ(SelectObject(other, a), nullptr);
    EXPECT_EQ(SelectObject(dc, original), a);
    EXPECT_TRUE(DeleteObject(a));
    EXPECT_FALSE(DeleteObject(a));  // gone
    EXPECT_EQ(GetObjectType(a), 0u);
    // SaveDC and RestoreDC bring back what was selected and set.
    HBRUSH b = CreateSolidBrush(RGB(1, 2, 3));
    const int level = SaveDC(dc);
    SelectObject(dc, b);
    SetTextColor(dc, RGB(9, 9, 9));
    EXPECT_EQ(GetCurrentObject(dc, OBJ_BRUSH), b);
    EXPECT_TRUE(RestoreDC(dc, level));
    EXPECT_NE(GetCurrentObject(dc, OBJ_BRUSH), b);
    EXPECT_EQ(GetTextColor(dc), RGB(0, 0, 0));
    EXPECT_TRUE(DeleteObject(b));
    EXPECT_TRUE(DeleteObject(GetStockObject(BLACK_PEN)));  // stock objects stay
    EXPECT_EQ(GetObjectType(GetStockObject(BLACK_PEN)), static_cast<DWORD>(OBJ_PEN));
    DeleteDC(other);
    DeleteDC(dc);
    EXPECT_EQ(zplat::GdiObjectCount(), before);
}


// Coordinates far outside the bitmap: the work is bounded by the bitmap and
// what lies on it is drawn as a line within it would be.
TEST(UgdiDraw, FarCoordinatesAreCutToTheBitmap) {
    Mem far(64, 64, 24), near(64, 64, 24);
    HPEN dot = CreatePen(PS_DOT, 1, kBlack);
    SelectObject(far.dc, dot);
    SelectObject(near.dc, dot);
    SetBkMode(far.dc, TRANSPARENT);
    SetBkMode(near.dc, TRANSPARENT);
    // A horizontal line from far left to far right: the pixels on the
    // bitmap are a dotted line whose pattern continues from its start.
    const int start = -1000000000;  // coordinates are kept within 2^30
    MoveToEx(far.dc, start, 10, nullptr);
    EXPECT_TRUE(LineTo(far.dc, 1000000000, 10));
    const long long skipped = 0LL - start;
    for (int x = 0; x < 64; ++x) {
        const bool on = ((skipped + x) / 3) % 2 == 0;
        EXPECT_EQ(far.At(x, 10), on ? kBlack : kWhite) << x;
    }
    // A diagonal from far away through the bitmap: the same pixels as the
    // part of it that starts on the bitmap.
    SelectObject(far.dc, GetStockObject(BLACK_PEN));
    SelectObject(near.dc, GetStockObject(BLACK_PEN));
    MoveToEx(far.dc, -1000000, -1000000, nullptr);
    LineTo(far.dc, 1000000, 1000000);
    MoveToEx(near.dc, 0, 0, nullptr);
    LineTo(near.dc, 64, 64);
    // Fills and text at extreme coordinates draw nothing and fail nothing.
    EXPECT_TRUE(PatBlt(far.dc, 2147483000, 2147483000, 2147483000, 2147483000, BLACKNESS));
    EXPECT_TRUE(ExtTextOutW(far.dc, -2147483000, 2147483000, 0, nullptr, u"x", 1, nullptr));
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            if (y == 10) continue;  // the dotted line
            EXPECT_EQ(far.At(x, y), near.At(x, y)) << x << "," << y;
        }
    for (int i = 0; i < 64; ++i) EXPECT_EQ(near.At(i, i), kBlack) << i;
    SelectObject(far.dc, GetStockObject(BLACK_PEN));
    DeleteObject(dot);
}

}  // namespace
