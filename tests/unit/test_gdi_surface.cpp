// Engine surfaces, devices and palettes: bitmaps over caller and engine
// memory in both row orders, device surfaces with hooks and banding, the
// life of locked and deleted surfaces, palettes, the abort flag, and the
// device palette deciding what 1-bit indexes mean.
#include "win32/kernel.h"
#include "win32/winddi.h"
#include "zplat/gdi.h"

#include <gtest/gtest.h>

#include <vector>

// The numbers the render library's tables are written in.
static_assert((HOOK_BITBLT | HOOK_STRETCHBLT | HOOK_PLGBLT | HOOK_TEXTOUT | HOOK_PAINT | HOOK_STROKEPATH |
               HOOK_FILLPATH | HOOK_STROKEANDFILLPATH | HOOK_LINETO | HOOK_COPYBITS | HOOK_TRANSPARENTBLT |
               HOOK_ALPHABLEND | HOOK_GRADIENTFILL) == 0x385FF);
static_assert((GCAPS_FONT_RASTERIZER | GCAPS_SCREENPRECISION | GCAPS_DONTJOURNAL | GCAPS_MONO_DITHER |
               GCAPS_COLOR_DITHER | GCAPS_HALFTONE) == 0x60002430);
static_assert((0x60002430 | GCAPS_ARBRUSHTEXT | GCAPS_ARBRUSHOPAQUE) == 0x7000A430);
static_assert(HT_PATSIZE_6x6_M == 5 && HT_PATSIZE_8x8_M == 7 && HT_PATSIZE_16x16 == 14 && HT_PATSIZE_USER == 18);
static_assert(HT_FORMAT_1BPP == 0 && HT_FORMAT_4BPP == 2 && HT_FORMAT_8BPP == 4 && HT_FORMAT_16BPP == 5 &&
              HT_FORMAT_24BPP == 6);
static_assert(HT_FLAG_PRINT_DRAFT_MODE == 0x200 && (HT_FLAG_PRINT_DRAFT_MODE | HT_FLAG_INVERT_8BPP_BITMASK_IDX) == 0x600);
static_assert(BMF_1BPP == 1 && BMF_4BPP == 2 && BMF_8BPP == 3 && BMF_16BPP == 4 && BMF_24BPP == 5);
static_assert(DCR_HALFTONE == 2 && FO_GLYPHBITS == 1 && HALFTONE == 4 && DT_RASPRINTER == 2);
static_assert(INDEX_DrvLineTo == 31 && INDEX_DrvPlgBlt == 70 && INDEX_DrvAlphaBlend == 71 &&
              INDEX_DrvGradientFill == 68 && INDEX_DrvTransparentBlt == 74 && INDEX_DrvGetGlyphMode == 37 &&
              INDEX_DrvStartBanding == 57 && INDEX_DrvNextBand == 58 && INDEX_DrvQueryPerBandInfo == 75 &&
              INDEX_DrvEscape == 24 && INDEX_DrvDisableDriver == 8);
static_assert(DDI_DRIVER_VERSION_NT4 == 0x20000 && DRVQUERY_USERMODE == 1);
static_assert(ERROR_BAD_DRIVER_LEVEL == 119 && ERROR_INVALID_ACCESS == 12);
static_assert(QUERYESCSUPPORT == 8 && SETCOPYCOUNT == 17 && PASSTHROUGH == 19);

namespace {

HSURF AsSurf(HBITMAP h) { return reinterpret_cast<HSURF>(h); }

TEST(GdiSurface, BitmapOverCallerMemoryBothRowOrders) {
    std::vector<BYTE> mem(12 * 5, 0xFF);
    HBITMAP td = EngCreateBitmap(SIZEL{90, 5}, 12, BMF_1BPP, BMF_TOPDOWN | BMF_NOZEROINIT, mem.data());
    ASSERT_NE(td, nullptr);
    SURFOBJ* so = EngLockSurface(AsSurf(td));
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(so->pvBits, mem.data());
    EXPECT_EQ(so->pvScan0, mem.data());
    EXPECT_EQ(so->lDelta, 12);
    EXPECT_EQ(so->cjBits, 60u);
    EXPECT_EQ(so->iType, STYPE_BITMAP);
    EXPECT_EQ(so->iBitmapFormat, static_cast<ULONG>(BMF_1BPP));
    EXPECT_TRUE(so->fjBitmap & BMF_TOPDOWN);
    EXPECT_EQ(so->hsurf, AsSurf(td));
    EXPECT_EQ(mem[0], 0xFF);  // caller memory is never cleared
    // Clearing row 1 through the engine touches exactly bytes 12..23.
    RECTL r{0, 1, 90, 2};
    ASSERT_TRUE(EngBitBlt(so, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, nullptr, nullptr, 0x0000));
    for (size_t i = 0; i < mem.size(); ++i) {
        const bool cleared = i >= 12 && i < 12 + 11 + 1;  // 90 pixels: 11 whole bytes and 2 bits
        if (i == 23)
            EXPECT_EQ(mem[i], 0x3F) << i;
        else
            EXPECT_EQ(mem[i], cleared ? 0x00 : 0xFF) << i;
    }
    EngUnlockSurface(so);
    EXPECT_TRUE(EngDeleteSurface(AsSurf(td)));

    // Bottom-up: the first scan line is the last in memory.
    std::fill(mem.begin(), mem.end(), 0xFF);
    HBITMAP bu = EngCreateBitmap(SIZEL{90, 5}, 12, BMF_1BPP, 0, mem.data());
    so = EngLockSurface(AsSurf(bu));
    EXPECT_EQ(so->pvScan0, mem.data() + 48);
    EXPECT_EQ(so->lDelta, -12);
    RECTL top{0, 0, 8, 1};
    ASSERT_TRUE(EngBitBlt(so, nullptr, nullptr, nullptr, nullptr, &top, nullptr, nullptr, nullptr, nullptr, 0x0000));
    EXPECT_EQ(mem[48], 0x00);
    EXPECT_EQ(mem[0], 0xFF);
    EngUnlockSurface(so);
    EngDeleteSurface(AsSurf(bu));
}

TEST(GdiSurface, EngineMemoryAndStride) {
    struct Case {
        ULONG fmt;
        LONG cx;
        LONG stride;
    };
    const Case cases[] = {{BMF_1BPP, 33, 8}, {BMF_4BPP, 9, 8}, {BMF_8BPP, 5, 8}, {BMF_16BPP, 3, 8}, {BMF_24BPP, 5, 16}, {BMF_32BPP, 3, 12}};
    for (const Case& c : cases) {
        HBITMAP h = EngCreateBitmap(SIZEL{c.cx, 3}, 0, c.fmt, BMF_TOPDOWN, nullptr);
        ASSERT_NE(h, nullptr) << c.fmt;
        SURFOBJ* so = EngLockSurface(AsSurf(h));
        EXPECT_EQ(so->lDelta, c.stride) << c.fmt;
        EXPECT_EQ(so->cjBits, static_cast<ULONG>(c.stride * 3));
        const BYTE* b = static_cast<const BYTE*>(so->pvBits);
        for (ULONG i = 0; i < so->cjBits; ++i) ASSERT_EQ(b[i], 0) << "engine bits start zeroed";
        EngUnlockSurface(so);
        EngDeleteSurface(AsSurf(h));
    }
    // Refused: unknown format, empty size, a stride too small for the row.
    EXPECT_EQ(EngCreateBitmap(SIZEL{8, 8}, 0, BMF_JPEG, 0, nullptr), nullptr);
    EXPECT_EQ(EngCreateBitmap(SIZEL{0, 8}, 0, BMF_1BPP, 0, nullptr), nullptr);
    EXPECT_EQ(EngCreateBitmap(SIZEL{100, 8}, 12, BMF_1BPP, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(GdiSurface, LockDeleteLifecycle) {
    HBITMAP h = EngCreateBitmap(SIZEL{8, 8}, 0, BMF_8BPP, BMF_TOPDOWN, nullptr);
    SURFOBJ* a = EngLockSurface(AsSurf(h));
    SURFOBJ* b = EngLockSurface(AsSurf(h));
    EXPECT_EQ(a, b);
    zplat::GdiSurfaceInfo info{};
    ASSERT_TRUE(zplat::GdiGetSurfaceInfo(AsSurf(h), &info));
    EXPECT_EQ(info.cLocks, 2u);
    EngUnlockSurface(b);
    // Deleted while locked: the handle is dead, the locked object still usable.
    EXPECT_TRUE(EngDeleteSurface(AsSurf(h)));
    EXPECT_EQ(EngLockSurface(AsSurf(h)), nullptr);
    EXPECT_FALSE(zplat::GdiGetSurfaceInfo(AsSurf(h), &info));
    RECTL r{0, 0, 8, 8};
    EXPECT_TRUE(EngBitBlt(a, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, nullptr, nullptr, 0xFFFF));
    EXPECT_EQ(static_cast<BYTE*>(a->pvScan0)[0], 0xFF);
    EngUnlockSurface(a);
    EXPECT_FALSE(EngDeleteSurface(AsSurf(h)));
    EXPECT_FALSE(EngDeleteSurface(reinterpret_cast<HSURF>(0x4242)));
}

TEST(GdiSurface, DeviceSurfaceHooksAndBanding) {
    HDEV hdev = zplat::GdiCreateDevice();
    zplat::GdiSetDevicePdev(hdev, reinterpret_cast<DHPDEV>(0x77));
    auto* pdev = reinterpret_cast<DHSURF>(0x99);
    HSURF dev = EngCreateDeviceSurface(pdev, SIZEL{4768, 6816}, BMF_1BPP);
    ASSERT_NE(dev, nullptr);
    zplat::GdiSurfaceInfo info{};
    ASSERT_TRUE(zplat::GdiGetSurfaceInfo(dev, &info));
    EXPECT_EQ(info.iType, static_cast<ULONG>(STYPE_DEVICE));
    EXPECT_FALSE(info.bAssociated);
    EXPECT_FALSE(info.bBanding);
    EXPECT_TRUE(EngMarkBandingSurface(dev));
    ASSERT_TRUE(EngAssociateSurface(dev, hdev, 0x385FF));
    ASSERT_TRUE(zplat::GdiGetSurfaceInfo(dev, &info));
    EXPECT_TRUE(info.bAssociated);
    EXPECT_TRUE(info.bBanding);
    EXPECT_EQ(info.flHooks, 0x385FFu);
    EXPECT_EQ(info.hdev, hdev);
    EXPECT_EQ(info.dhsurf, pdev);
    EXPECT_EQ(info.sizl.cx, 4768);
    SURFOBJ* so = EngLockSurface(dev);
    EXPECT_EQ(so->dhsurf, pdev);
    EXPECT_EQ(so->dhpdev, reinterpret_cast<DHPDEV>(0x77));
    EXPECT_EQ(so->pvBits, nullptr);
    EXPECT_EQ(zplat::GdiSurfaceFromObject(so), dev);
    // The engine can't draw on a surface without bits.
    RECTL r{0, 0, 8, 8};
    EXPECT_FALSE(EngBitBlt(so, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, nullptr, nullptr, 0));
    EngUnlockSurface(so);
    // Only device surfaces are banding surfaces.
    HBITMAP bm = EngCreateBitmap(SIZEL{8, 8}, 0, BMF_1BPP, 0, nullptr);
    EXPECT_FALSE(EngMarkBandingSurface(AsSurf(bm)));
    EngDeleteSurface(AsSurf(bm));
    EngDeleteSurface(dev);
    zplat::GdiDeleteDevice(hdev);
}

TEST(GdiSurface, AbortPerSurfaceAndPerDevice) {
    HDEV hdev = zplat::GdiCreateDevice();
    HBITMAP a = EngCreateBitmap(SIZEL{8, 8}, 0, BMF_1BPP, 0, nullptr);
    HBITMAP b = EngCreateBitmap(SIZEL{8, 8}, 0, BMF_1BPP, 0, nullptr);
    SURFOBJ* sa = EngLockSurface(AsSurf(a));
    SURFOBJ* sb = EngLockSurface(AsSurf(b));
    EngAssociateSurface(AsSurf(a), hdev, 0);
    EngAssociateSurface(AsSurf(b), hdev, 0);
    EXPECT_FALSE(EngCheckAbort(sa));
    zplat::GdiSetSurfaceAbort(AsSurf(a), TRUE);
    EXPECT_TRUE(EngCheckAbort(sa));
    EXPECT_FALSE(EngCheckAbort(sb));
    zplat::GdiSetSurfaceAbort(AsSurf(a), FALSE);
    zplat::GdiSetDeviceAbort(hdev, TRUE);
    EXPECT_TRUE(EngCheckAbort(sa));
    EXPECT_TRUE(EngCheckAbort(sb));
    EXPECT_FALSE(EngCheckAbort(nullptr));
    EngUnlockSurface(sa);
    EngUnlockSurface(sb);
    EngDeleteSurface(AsSurf(a));
    EngDeleteSurface(AsSurf(b));
    zplat::GdiDeleteDevice(hdev);
}

TEST(GdiPalette, CreateAndDelete) {
    ULONG two[2] = {0x000000, 0xFFFFFF};
    HPALETTE ix = EngCreatePalette(PAL_INDEXED, 2, two, 0, 0, 0);
    HPALETTE bgr = EngCreatePalette(PAL_BGR, 0, nullptr, 0, 0, 0);
    HPALETTE bf = EngCreatePalette(PAL_BITFIELDS, 0, nullptr, 0xF800, 0x07E0, 0x001F);
    EXPECT_NE(ix, nullptr);
    EXPECT_NE(bgr, nullptr);
    EXPECT_NE(bf, nullptr);
    EXPECT_EQ(EngCreatePalette(PAL_INDEXED, 0, two, 0, 0, 0), nullptr);
    EXPECT_EQ(EngCreatePalette(PAL_INDEXED, 2, nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(EngCreatePalette(PAL_BITFIELDS, 0, nullptr, 0, 0x07E0, 0x001F), nullptr);
    EXPECT_EQ(EngCreatePalette(PAL_CMYK, 0, nullptr, 0, 0, 0), nullptr);
    for (HPALETTE p : {ix, bgr, bf}) {
        EXPECT_TRUE(EngDeletePalette(p));
        EXPECT_FALSE(EngDeletePalette(p));
    }
}

TEST(GdiPalette, DevicePaletteDecidesWhatIndexesMean) {
    // A device whose 1-bit palette is white at index 0: white from a colour
    // source becomes 0; a brush's solid index follows the palette too.
    HDEV hdev = zplat::GdiCreateDevice();
    ULONG inverted[2] = {0xFFFFFF, 0x000000};
    HPALETTE pal = EngCreatePalette(PAL_INDEXED, 2, inverted, 0, 0, 0);
    zplat::GdiSetDevicePalette(hdev, pal);
    HBITMAP band = EngCreateBitmap(SIZEL{8, 1}, 0, BMF_1BPP, BMF_TOPDOWN, nullptr);
    HBITMAP src = EngCreateBitmap(SIZEL{8, 1}, 0, BMF_24BPP, BMF_TOPDOWN, nullptr);
    SURFOBJ* sb = EngLockSurface(AsSurf(band));
    SURFOBJ* ss = EngLockSurface(AsSurf(src));
    ASSERT_TRUE(EngAssociateSurface(AsSurf(band), hdev, 0));
    std::fill_n(static_cast<BYTE*>(ss->pvScan0), 12, 0xFF);  // four white pixels, four black
    RECTL r{0, 0, 8, 1};
    POINTL p{0, 0};
    ASSERT_TRUE(EngCopyBits(sb, ss, nullptr, nullptr, &r, &p));
    EXPECT_EQ(static_cast<BYTE*>(sb->pvScan0)[0], 0x0F);
    BRUSHOBJ* white = zplat::GdiCreateSolidBrush(RGB(255, 255, 255), sb);
    EXPECT_EQ(white->iSolidColor, 0u);
    zplat::GdiDeleteBrush(white);
    // The palette deleted, the format's default applies again.
    EngDeletePalette(pal);
    ASSERT_TRUE(EngCopyBits(sb, ss, nullptr, nullptr, &r, &p));
    EXPECT_EQ(static_cast<BYTE*>(sb->pvScan0)[0], 0xF0);
    EngUnlockSurface(sb);
    EngUnlockSurface(ss);
    EngDeleteSurface(AsSurf(band));
    EngDeleteSurface(AsSurf(src));
    zplat::GdiDeleteDevice(hdev);
}

TEST(GdiHalftonePattern, BlackStaysBlackWhiteStaysWhite) {
    for (int g : {0, 1, 64, 128, 254, 255}) {
        HBITMAP h = zplat::GdiCreateHalftonePattern(static_cast<BYTE>(g), nullptr);
        ASSERT_NE(h, nullptr);
        SURFOBJ* so = EngLockSurface(AsSurf(h));
        ASSERT_EQ(so->sizlBitmap.cx, 16);
        int whites = 0;
        for (LONG y = 0; y < 16; ++y)
            for (LONG x = 0; x < 16; ++x)
                whites += (static_cast<BYTE*>(so->pvScan0)[y * so->lDelta + x / 8] >> (7 - x % 8)) & 1;
        if (g == 0) {
            EXPECT_EQ(whites, 0);
        } else if (g == 255) {
            EXPECT_EQ(whites, 256);
        } else {
            EXPECT_GT(whites, 0) << g;
            EXPECT_LT(whites, 256) << g;
            EXPECT_NEAR(whites, g, 2) << g;
        }
        EngUnlockSurface(so);
        EngDeleteSurface(AsSurf(h));
    }
    EXPECT_EQ(zplat::GdiGrayLevel(RGB(255, 255, 255)), 255);
    EXPECT_EQ(zplat::GdiGrayLevel(RGB(0, 0, 0)), 0);
    EXPECT_EQ(zplat::GdiGrayLevel(RGB(255, 0, 0)), 77);
}

}  // namespace
