// The drawing surfaces: the band geometry, the band bitmaps GDI's drawing
// lands in (through the hooks), the device surface GDI is given, and the
// page memory the bands are gathered into.
//
// A band is at most 16 MiB of bitmap. Its height divides the page height
// whenever that is possible within the budget, so that all bands of a page
// are equally high; a page that fits in one band is drawn without banding.
#include "band/hooks.h"
#include "common/dbg.h"
#include "pdev.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

constexpr unsigned long long kBandBudget = 16777216;  // bytes of one band bitmap
constexpr unsigned long long kMaxPageBytes = 0xFFFFFFFFull;  // a page image's size is a 32-bit value
constexpr FLONG kDeviceHooks = HOOK_BITBLT | HOOK_STRETCHBLT | HOOK_PLGBLT | HOOK_TEXTOUT | HOOK_PAINT |
                               HOOK_STROKEPATH | HOOK_FILLPATH | HOOK_STROKEANDFILLPATH | HOOK_LINETO |
                               HOOK_COPYBITS | HOOK_TRANSPARENTBLT | HOOK_ALPHABLEND | HOOK_GRADIENTFILL;
static_assert(kDeviceHooks == 0x385FF);

void FreeGlobal(LPBYTE& p, LPCWSTR message) {
    if (!p) return;
    GlobalFree(p);
    p = nullptr;
    Dbg_Print(1, message);
}

void UnlockAndDelete(SURFOBJ*& pso, HSURF& h, LPCWSTR message) {
    if (pso) {
        EngUnlockSurface(pso);
        pso = nullptr;
    }
    if (h) {
        EngDeleteSurface(h);
        h = nullptr;
        Dbg_Print(1, message);
    }
}

// A band bitmap over caller memory: created, locked and (for the main band)
// associated with the device.
bool MakeBandBitmap(PDEV* pdev, LPBYTE bits, ULONG format, bool associate, HSURF& h, SURFOBJ*& pso,
                    LPCWSTR createFail, LPCWSTR lockFail) {
    const SIZEL size{static_cast<LONG>(pdev->bandBufW), static_cast<LONG>(pdev->bandBufH)};
    h = reinterpret_cast<HSURF>(EngCreateBitmap(size, static_cast<LONG>(pdev->stripeBytes), format,
                                                BMF_TOPDOWN | BMF_NOZEROINIT, bits));
    if (!h) {
        Dbg_Error(WSTR("DrvEnableSurface"), createFail, static_cast<LONG>(GetLastError()));
        return false;
    }
    pso = EngLockSurface(h);
    if (!pso) {
        Dbg_Error(WSTR("DrvEnableSurface"), lockFail);
        return false;
    }
    if (associate && !EngAssociateSurface(h, pdev->hdev, 0)) {
        Dbg_Error(WSTR("DrvEnableSurface"), WSTR("EngAssociateSurface for hsurf Fail!"));
        return false;
    }
    return true;
}

}  // namespace

void Enable_CalBandSzInfo(PDEV* pdev) {
    DbgScope scope(WSTR("Enable_CalBandSzInfo"));
    if (!pdev) return;
    const bool oneBit = Pdev_Is1Bit(pdev);
    // A page always has at least one pixel and one line, so that no size
    // below divides by zero.
    const DWORD w = static_cast<DWORD>(std::max<int32_t>(oneBit ? pdev->curPaper.xPhy : pdev->curPaper.XPhys, 1));
    const DWORD h = static_cast<DWORD>(std::max<int32_t>(oneBit ? pdev->curPaper.yPhy : pdev->curPaper.YPhys, 1));
    const int bpp = Pdev_BitsPerPixel(pdev->epType);

    const bool landscape = pdev->orientation == DMORIENT_LANDSCAPE;
    Dbg_Print(1, WSTR("orientation = %s, 002"), landscape ? WSTR("DMORIENT_LANDSCAPE") : WSTR("DMORIENT_PORTRAIT"));
    pdev->epType = (pdev->epType & ~0xFFu) | (landscape ? DEV_ORIENT_LANDSCAPE : DEV_ORIENT_PORTRAIT);

    const DWORD n = std::max<DWORD>((w + 17) / 32, 1);
    pdev->bandBufW = 32 * n;
    pdev->stripeBytes = static_cast<DWORD>(bpp) * 4 * n;  // 32 n pixels of bpp bits

    // The band height: as many lines as the budget holds; when the page
    // needs several bands, the smallest band count whose bands are equally
    // high and still within the budget.
    DWORD g = static_cast<DWORD>(std::max<unsigned long long>(kBandBudget / pdev->stripeBytes, 1));
    if (g < h) {
        Dbg_Print(1, WSTR("PG_Down = %d"), static_cast<int>(g));
        for (DWORD k = (h + g - 1) / g; k < h; ++k) {
            if (h % k == 0) {
                g = h / k;
                break;
            }
        }
        Dbg_Print(1, WSTR("PG_Down = %d"), static_cast<int>(g));
    }
    if (g >= h) {
        g = h;
        pdev->NoBanding = 1;
    } else {
        pdev->NoBanding = 0;
    }
    pdev->bandBufH = g;
    pdev->hInJBIGBuf = g / 4;
    Dbg_Print(1, WSTR("PG_Cross = %d, PG_Down = %d"), static_cast<int>(pdev->bandBufW), static_cast<int>(g));
    Dbg_Print(1, WSTR("hInJBIGBuf = %d"), static_cast<int>(pdev->hInJBIGBuf));
    Dbg_Print(1, WSTR("bandBufW = %d, bandBufH = %d"), static_cast<int>(pdev->bandBufW), static_cast<int>(g));

    unsigned long long size = static_cast<unsigned long long>(pdev->stripeBytes) * g;
    Dbg_Print(1, WSTR("lpDevice->bandBufSz = %d"), static_cast<int>(size));
    if (!oneBit) {
        const int factor = static_cast<int>((static_cast<float>(pdev->imgScale) + 1000.0f) / 1000.0f);
        size *= static_cast<unsigned long long>(std::max(factor, 1));
    }
    if (pdev->resolution == 1200) size += 8000;
    pdev->bandBufSz = static_cast<DWORD>(std::min<unsigned long long>(size, 0xFFFFFFFFull));
    Dbg_Print(1, WSTR("lpDevice->bandBufSz = %d"), static_cast<int>(pdev->bandBufSz));

    pdev->bandX = pdev->bandY = 0;
}

void Band_FreeSurfaces(PDEV* pdev) {
    if (!pdev) return;
    FreeGlobal(pdev->pPageMem, WSTR("free PAGE buffer"));
    FreeGlobal(pdev->pTwinPageMem, WSTR("free twin color PAGE buffer"));
    pdev->pageMemSize = 0;
    if (pdev->psurf) {
        EngUnlockSurface(pdev->psurf);
        pdev->psurf = nullptr;
    }
    if (pdev->hsurf) {
        EngDeleteSurface(pdev->hsurf);
        pdev->hsurf = nullptr;
        Dbg_Print(1, WSTR("free serface buffer"));
    }
    if (pdev->hsurf1) {
        EngDeleteSurface(pdev->hsurf1);
        pdev->hsurf1 = nullptr;
        Dbg_Print(1, WSTR("free hsurf1 buffer"));
    }
    FreeGlobal(pdev->pBandBufMem, WSTR("free pBandBufMem buffer"));
    UnlockAndDelete(pdev->pTwinSurf, pdev->hTwinBitmap, WSTR("free twin color serface buffer"));
    FreeGlobal(pdev->pTwinBufMem, WSTR("free pTwinBufMem buffer"));
    UnlockAndDelete(pdev->pBitBltSurf, pdev->hBitBltBitmap, WSTR("free twin color bitblt serface buffer"));
    FreeGlobal(pdev->pBitBltBufMem, WSTR("free pBitBltBufMem buffer"));
    Band_FreeDrawnRows(pdev);
    Band_FreePageRows(pdev);
}

HSURF DrvEnableSurface(DHPDEV dhpdev) {
    DbgScope scope(WSTR("DrvEnableSurface"));
    PDEV* pdev = reinterpret_cast<PDEV*>(dhpdev);
    if (!pdev || pdev->BeginID != PDEV_BEGIN_ID || pdev->EndID != PDEV_END_ID) {
        Dbg_Error(WSTR("DrvEnableSurface"), WSTR("Enable_bValidatePDEV fail!"));
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Dbg_Print(1, WSTR("CurrentID = %d"), static_cast<int>(pdev->CurrentID));
    Dbg_Print(1, WSTR("dmPaperSize = %d"), pdev->dm.dm.dmPaperSize);
    Dbg_Print(1, WSTR("dmOrientation = %s"),
              pdev->dm.dm.dmOrientation == DMORIENT_LANDSCAPE ? WSTR("DMORIENT_LANDSCAPE") : WSTR("DMORIENT_PORTRAIT"));
    // A second enable replaces the surfaces of the first.
    Band_FreeSurfaces(pdev);

    const ULONG format = Pdev_BitmapFormat(pdev->epType);
    const SIZEL size{static_cast<LONG>(pdev->bandBufW), static_cast<LONG>(pdev->bandBufH)};
    const bool twin = pdev->twinColor != 0;
    const bool quality = twin && pdev->dm.pdm.QualityMode != 0;
    auto fail = [pdev]() -> HSURF {
        Band_FreeSurfaces(pdev);
        return nullptr;
    };

    // band buffers
    pdev->pBandBufMem = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, pdev->bandBufSz));
    Dbg_Print(1, WSTR("pBandBufMem size, %d"), static_cast<int>(pdev->bandBufSz));
    if (!pdev->pBandBufMem) {
        Dbg_Error(WSTR("DrvEnableSurface"), WSTR("MEMALLOC for pBandBufMem Fail, %d!"), static_cast<int>(pdev->bandBufSz));
        return fail();
    }
    if (twin) {
        pdev->pTwinBufMem = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, pdev->bandBufSz));
        if (!pdev->pTwinBufMem) {
            Dbg_Error(WSTR("DrvEnableSurface"), WSTR("MEMALLOC for pTwinBufMem Fail, %d!"), static_cast<int>(pdev->bandBufSz));
            return fail();
        }
    }
    if (quality) {
        pdev->pBitBltBufMem = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, pdev->bandBufSz));
        if (!pdev->pBitBltBufMem) {
            Dbg_Error(WSTR("DrvEnableSurface"), WSTR("MEMALLOC for pBitBltBufMem Fail, %d!"),
                      static_cast<int>(pdev->bandBufSz));
            return fail();
        }
    }

    // band bitmaps
    if (!MakeBandBitmap(pdev, pdev->pBandBufMem, format, true, pdev->hsurf, pdev->psurf,
                        WSTR("EngCreateBitmap for hsurf Fail, %ld!"), WSTR("EngLockSurface for psurf Fail!")))
        return fail();
    if (twin && !MakeBandBitmap(pdev, pdev->pTwinBufMem, format, false, pdev->hTwinBitmap, pdev->pTwinSurf,
                                WSTR("EngCreateBitmap for hTwinBitmap Fail, %ld!"),
                                WSTR("EngLockSurface for pTwinSurf Fail!")))
        return fail();
    if (quality && !MakeBandBitmap(pdev, pdev->pBitBltBufMem, format, false, pdev->hBitBltBitmap, pdev->pBitBltSurf,
                                   WSTR("EngCreateBitmap for hBitBltBitmap Fail, %ld!"),
                                   WSTR("EngLockSurface for pBitBltSurf Fail!")))
        return fail();

    // Bands start white on every plane.
    std::memset(pdev->pBandBufMem, 0xFF, pdev->bandBufSz);
    if (pdev->pTwinBufMem) std::memset(pdev->pTwinBufMem, 0xFF, pdev->bandBufSz);
    if (pdev->pBitBltBufMem) std::memset(pdev->pBitBltBufMem, 0xFF, pdev->bandBufSz);
    pdev->bandBufClean = pdev->twinBufClean = pdev->bitBltBufClean = 0;
    // Without the line map every line of a band counts as drawn on.
    Band_AllocDrawnRows(pdev);

    // page memory: the page as drawn or as printed, whichever is larger,
    // at the format's bytes per pixel of the gathered page.
    const PAPERFORMAT& p = pdev->curPaper;
    Dbg_Print(1, WSTR("paperWidth = %d, paperLength = %d"), p.XPhys, p.YPhys);
    const unsigned long long W = static_cast<unsigned long long>(std::max<int32_t>({p.xPhy, p.XPhys, 0}));
    const unsigned long long L = static_cast<unsigned long long>(std::max<int32_t>({p.yPhy, p.YPhys, 0}));
    Dbg_Print(1, WSTR("paperWidth = %d, paperLength = %d"), static_cast<int>(W), static_cast<int>(L));
    const unsigned long long pageBytes = Pdev_Is1Bit(pdev) ? (W + 7) / 8 * L : W * L;
    if (!Pdev_Is1Bit(pdev)) Dbg_Print(1, WSTR("change bandSz = %d"), static_cast<int>(std::min(pageBytes, kMaxPageBytes)));
    Dbg_Print(1, WSTR("alloc job memory size %lld"), static_cast<long long>(pageBytes));
    if (pageBytes == 0 || pageBytes > kMaxPageBytes ||
        !(pdev->pPageMem = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, static_cast<SIZE_T>(pageBytes))))) {
        Dbg_Error(WSTR("DrvEnableSurface"), WSTR("MEMALLOC for feedingBuf Fail!"));
        return fail();
    }
    pdev->pageMemSize = pageBytes;
    std::memset(pdev->pPageMem, 0xFF, static_cast<size_t>(pageBytes));
    Band_InitPageRows(pdev, 0, pdev->pPageMem, static_cast<DWORD>(L));
    if (twin) {
        pdev->pTwinPageMem = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, static_cast<SIZE_T>(pageBytes)));
        if (!pdev->pTwinPageMem) {
            Dbg_Error(WSTR("DrvEnableSurface"), WSTR("MEMALLOC for twin color feedingBuf Fail!"));
            return fail();
        }
        std::memset(pdev->pTwinPageMem, 0xFF, static_cast<size_t>(pageBytes));
        Band_InitPageRows(pdev, 1, pdev->pTwinPageMem, static_cast<DWORD>(L));
    }

    // the device surface GDI draws on
    pdev->hsurf1 = EngCreateDeviceSurface(reinterpret_cast<DHSURF>(pdev), size, format);
    if (!pdev->hsurf1) {
        Dbg_Error(WSTR("DrvEnableSurface"), WSTR("EngCreateDeviceSurface for hsurf1 Fail!"));
        return fail();
    }
    if (pdev->NoBanding == 0) {
        EngMarkBandingSurface(pdev->hsurf1);
        Dbg_Print(1, WSTR("Banding"));
    } else {
        Dbg_Print(1, WSTR("No Banding"));
    }
    if (!EngAssociateSurface(pdev->hsurf1, pdev->hdev, kDeviceHooks)) {
        Dbg_Error(WSTR("DrvEnableSurface"), WSTR("EngAssociateSurface for hsurf1 Fail!"));
        return fail();
    }
    Dbg_Print(1, WSTR("rc = %d"), 1);
    return pdev->hsurf1;
}

void DrvDisableSurface(DHPDEV dhpdev) {
    DbgScope scope(WSTR("DrvDisableSurface"));
    Dbg_Print(1, WSTR("in"));
    PDEV* pdev = reinterpret_cast<PDEV*>(dhpdev);
    if (!pdev || pdev->BeginID != PDEV_BEGIN_ID || pdev->EndID != PDEV_END_ID) {
        Dbg_Error(WSTR("DrvDisableSurface"), WSTR("Enable_bValidatePDEV fail!"));
        return;
    }
    Dbg_Print(1, WSTR("CurrentID = %d"), static_cast<int>(pdev->CurrentID));
    std::atomic_ref<DWORD>(pdev->ExitAllThread).store(1, std::memory_order_release);
    Page_TerminateThread(pdev);
    Band_FreeSurfaces(pdev);
    Dbg_Print(1, WSTR("out"));
}
