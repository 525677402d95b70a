// The job's watermark overlay: the record from the list, the overlay made
// for the page size (text through the status monitor, picture through the
// BMP toolkit's file steps) and the overlay's lifetime across the page
// pipeline and DrvResetPDEV.
#include "overlay/wmcreate.h"

#include "common/dbg.h"
#include "common/ibitmap.h"
#include "common/misc.h"
#include "common/paper.h"
#include "overlay/wmlist.h"
#include "pipeline/slot.h"
#include "win32/windows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// --- retired overlays ---

struct Retired {
    const PDEV* owner;
    LPBYTE bits;
};
// Records of every context of the process; each entry is touched only by
// its owner's GDI thread, the lock keeps the list itself consistent.
std::mutex g_retiredLock;
std::vector<Retired> g_retired;

// A slot of the PDEV that is not free still refers to the overlay.
bool InUse(PDEV* pdev, LPBYTE bits) {
    for (unsigned i = 0; i < PDEV_MAX_SLOTS; ++i) {
        PAGESLOT* s = Pdev_Slot(pdev, i);
        if (!Slot_IsFree(s) && s->wmBits == bits) return true;
    }
    return false;
}

// A temporary ".bmp" name that this call created (request 16).
bool TempBmp(LPWSTR out) { return MISC_GetPathName(out, MAX_PATH, MISC_REQ_TEMP_BMP) != 0; }

bool HasBmpExtension(LPCWSTR path) {
    const int len = lstrlenW(path);
    return len >= 4 && lstrcmpiW(path + len - 4, WSTR(".bmp")) == 0;
}

// Under the trace each step's output is also kept beside the temporary
// files, under the step's name.
void KeepStep(LPCWSTR stepFile, LPCWSTR name) {
    if (!Dbg_IsOn()) return;
    WCHAR copy[MAX_PATH + 1] = {};
    StringCchCopyW(copy, MAX_PATH + 1, stepFile);
    WCHAR* slash = nullptr;
    for (WCHAR* p = copy; *p; ++p)
        if (*p == u'\\') slash = p;
    if (!slash) return;
    slash[1] = 0;
    if (FAILED(StringCchCatW(copy, MAX_PATH + 1, name))) return;
    MISC_Remove(copy);
    MISC_CopyFile(stepFile, copy);
}

}  // namespace

int WM_SetJobWatermark(PDEV* pdev) {
    DbgScope scope(WSTR("WM_SetJobWatermark"));
    if (!pdev) return 0;
    pdev->dwFlags &= ~(PDEV_TEXT_WATERMARK | PDEV_IMAGE_WATERMARK);
    // The device mode's texts, measured against the record's fields before
    // they are compared or copied: a field without its terminator inside
    // the limit (63 and 259 characters) is refused, never cut.
    WCHAR name[WM_NAME_MAX + 1] = {};
    WCHAR text[WM_STRING_MAX + 1] = {};
    const PRIVDEVMODE& pdm = pdev->dm.pdm;
    std::memcpy(name, pdm.wmName, sizeof name);
    std::memcpy(text, pdm.wmString, sizeof text);
    const bool bounded = name[WM_NAME_MAX] == 0 && text[WM_STRING_MAX] == 0;
    name[WM_NAME_MAX] = 0;
    text[WM_STRING_MAX] = 0;
    const int kind = pdm.WMBGEnable ? WM_KIND_IMAGE : WM_KIND_TEXT;
    WM_InitItem(&pdev->WM, kind);
    if (g_IsDTM) {
        pdev->WM.szName[0] = 0;
        return 0;
    }
    if (!name[0]) return 0;
    if (!bounded) {
        Dbg_Error(WSTR("WM_SetJobWatermark"), WSTR("watermark name or text too long, no watermark"));
        return 0;
    }
    if (!WM_ReadWMFromName(name, text, kind, &pdev->WM) || !pdev->WM.szName[0]) {
        WM_InitItem(&pdev->WM, kind);
        return 0;
    }
    if (kind == WM_KIND_IMAGE) {
        pdev->dwFlags |= PDEV_IMAGE_WATERMARK;
        pdev->WM.wPlacement = 100;
    } else {
        pdev->dwFlags |= PDEV_TEXT_WATERMARK;
    }
    Dbg_Print(1, WSTR("enable watermark"));
    return 1;
}

int MISC_CreateOverlayWM(LPCWSTR picture, LPCWSTR target, int width, int height, int dstScale, int pageDensity,
                         const BYTE* table, int tableW, int tableH, int densityIndex, int sizeRule, int scaleMethod,
                         DWORD flags) {
    DbgScope scope(WSTR("MISC_CreateOverlayWM"));
    std::unique_ptr<IBITMAP, void (*)(IBITMAP*)> obj(iBitmap_Create(), iBitmap_Free);
    if (!obj) {
        Dbg_Error(WSTR("MISC_CreateOverlayWM"), WSTR("can't new iBitmap!"));
        return WM_OVL_NO_OBJECT;
    }
    Dbg_Print(1, WSTR("souce_file = %s"), picture ? picture : WSTR(""));
    Dbg_Print(1, WSTR("target_file = %s"), target ? target : WSTR(""));
    Dbg_Print(1, WSTR("page density = %d"), pageDensity);  // does not change the picture
    if (!picture || !picture[0] || !target || !target[0]) {
        Dbg_Error(WSTR("MISC_CreateOverlayWM"), WSTR("file name error!"));
        return WM_OVL_BAD_ARG;
    }
    if (width < 1 || height < 1 || width > IBMP_MAX_SIDE || height > IBMP_MAX_SIDE) {
        Dbg_Error(WSTR("MISC_CreateOverlayWM"), WSTR("nWidth = %d, nHeight = %d error!"), width, height);
        return WM_OVL_BAD_ARG;
    }
    if (scaleMethod < 0 || scaleMethod > 1) {
        Dbg_Error(WSTR("MISC_CreateOverlayWM"), WSTR("ScaleMethod = %d error!"), scaleMethod);
        return WM_OVL_BAD_ARG;
    }
    if ((flags & WM_FLAG_HALFTONE) && (!table || tableW < 16 || tableW > 128 || tableH < 16 || tableH > 128)) {
        Dbg_Error(WSTR("MISC_CreateOverlayWM"), WSTR("halftone table %d x %d error!"), tableW, tableH);
        return WM_OVL_BAD_ARG;
    }
    {
        HANDLE h = CreateFileW(picture, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            Dbg_Error(WSTR("MISC_CreateOverlayWM"), WSTR("file not exist!"));
            return WM_OVL_NO_FILE;
        }
        CloseHandle(h);
    }
    WCHAR a[MAX_PATH + 1] = {}, b[MAX_PATH + 1] = {};
    if (!TempBmp(a) || !TempBmp(b)) {
        Dbg_Error(WSTR("MISC_CreateOverlayWM"), WSTR("create temp file name fail!"));
        if (a[0]) MISC_Remove(a);
        return WM_OVL_NO_TEMP;
    }
    Dbg_Print(1, WSTR("tmp = %s"), a);
    Dbg_Print(1, WSTR("result = %s"), b);
    IBITMAP* o = obj.get();
    // B holds the latest image; each step writes A from B, then A becomes B.
    auto advance = [&](int rc, LPCWSTR keepAs) -> int {
        if (rc != IBMP_OK) return rc < 0 ? rc : IBMP_ERR_IMAGE;
        MISC_Remove(b);
        Dbg_Print(1, WSTR("do rename."));
        if (!MISC_Rename(a, b)) {
            Dbg_Error(WSTR("MISC_CreateOverlayWM"), WSTR("MISC_Rename fail!"));
            return IBMP_ERR_IO;
        }
        if (keepAs) KeepStep(b, keepAs);
        return IBMP_OK;
    };
    int rc = IBMP_OK;
    // picture to BMP (in B)
    if (HasBmpExtension(picture)) {
        MISC_Remove(b);
        const int copied = MISC_CopyFile(picture, b);
        rc = copied == 1 ? IBMP_OK : (copied < 0 ? copied : IBMP_ERR_IO);
    } else {
        rc = iBitmap_ConvertToBmp(o, picture, a);
        if (rc == IBMP_OK) rc = advance(rc, nullptr);
    }
    // then gray, density, size and one bit
    if (rc == IBMP_OK) rc = advance(iBitmap_ConvertToGray(o, b, a), WSTR("1gray.bmp"));
    if (rc == IBMP_OK)
        rc = advance(iBitmap_BMPApplyDensity(o, b, a, densityIndex, (flags & WM_FLAG_DENSITY) ? TRUE : FALSE),
                     WSTR("2density.bmp"));
    if (rc == IBMP_OK) {
        if (scaleMethod == 1) {
            const int t = iBitmap_BMPTiledImage(o, b, a, width, height);
            if (t != IBMP_OK) Dbg_Error(WSTR("MISC_CreateOverlayWM"), WSTR("create tiled image fail!"));
            rc = advance(t == IBMP_OK ? t : WM_OVL_NO_OBJECT, WSTR("4FillUp.bmp"));
        } else {
            Dbg_Print(1, WSTR("outBmpRatio = %f"), 1.0);
            rc = advance(iBitmap_BMPFitRatioScale(o, b, a, width, height, 1.0f, dstScale, sizeRule), WSTR("3scale.bmp"));
        }
    }
    if (rc == IBMP_OK) {
        if (flags & WM_FLAG_HALFTONE) {
            rc = advance(iBitmap_BMPGrayToHalftone(o, b, a, table, tableW, tableH), WSTR("5halftone.bmp"));
        } else if (flags & WM_FLAG_LINEART) {
            rc = advance(iBitmap_BMPGrayToLineart(o, b, a), WSTR("6bw.bmp"));
        }
    }
    if (rc == IBMP_OK) {
        if (!MISC_Rename(b, target)) {
            Dbg_Error(WSTR("MISC_CreateOverlayWM"), WSTR("MISC_Rename fail!"));
            rc = IBMP_ERR_IO;
        }
    }
    MISC_Remove(a);
    MISC_Remove(b);
    Dbg_Print(1, WSTR("rc = %d"), rc);
    return rc;
}

int WM_CreateWMFile(LPCWSTR overlayPath, int width, int height, PDEV* pdev, BOOL text) {
    DbgScope scope(WSTR("WM_CreateWMFile"));
    if (!pdev) return 0;
    if (pdev->pWMBits) {
        Dbg_Print(1, WSTR("free WM memory"));
        WM_RetireOverlay(pdev);
    }
    WM_ReleaseRetiredOverlays(pdev);
    Dbg_Print(1, WSTR("filename = %s"), overlayPath ? overlayPath : WSTR(""));
    Dbg_Print(1, WSTR("image width = %d"), width);
    Dbg_Print(1, WSTR("image height= %d"), height);
    Dbg_Print(1, WSTR("lpDevice->WM.szName = %s"), pdev->WM.szName);
    Dbg_Print(1, WSTR("lpDevice->WM.szString = %s"), pdev->WM.szString);
    Dbg_Print(1, WSTR("lpDevice->density = %d"), static_cast<int>(pdev->density));
    Dbg_Print(1, WSTR("lpDevice->WM.wResize = %d"), pdev->WM.wResize);
    if (!overlayPath || !overlayPath[0] || width < 1 || height < 1 || width > IBMP_MAX_SIDE || height > IBMP_MAX_SIDE) {
        Dbg_Error(WSTR("WM_CreateWMFile"), WSTR("no overlay of %d x %d"), width, height);
        return 0;
    }
    std::vector<BYTE> table(128 * 128);
    int side = 0;
    if (!WM_GetHalftoneTable(pdev->SettingsFile[0] ? pdev->SettingsFile : nullptr, pdev->resolution, table.data(),
                             static_cast<DWORD>(table.size()), &side)) {
        Dbg_Error(WSTR("WM_CreateWMFile"), WSTR("no halftone table"));
        return 0;
    }
    LPBYTE bits = nullptr;
    if (text) {
        bits = WM_MakeTextOverlay(overlayPath, width, height, &pdev->WM, pdev->resolution, pdev->density,
                                  pdev->NUP ? pdev->NUP : 1, table.data(), side, side);
    } else {
        Dbg_Print(1, WSTR("ISOVERLAY_JOB"));
        const int resize = pdev->WM.wResize;
        const int rc = MISC_CreateOverlayWM(pdev->WM.szString, overlayPath, width, height,
                                            pdev->resolution == 600 ? 1 : 2, static_cast<int>(pdev->density),
                                            table.data(), side, side, pdev->WM.wDensity, resize, resize == 1 ? 1 : 0,
                                            WM_FLAG_DENSITY | WM_FLAG_HALFTONE);
        // Only a finished chain counts: any other result leaves no overlay.
        if (rc == 1) bits = WM_LoadOverlay(overlayPath, 0, 0);
        else Dbg_Error(WSTR("WM_CreateWMFile"), WSTR("MISC_CreateOverlayWM rc = %d, no overlay"), rc);
        if (!Dbg_IsOn() && !MISC_Remove(overlayPath))
            Dbg_Error(WSTR("WM_CreateWMFile"), WSTR("delete BMP create ini file fail!"));
    }
    pdev->pWMBits = bits;
    Dbg_Print(1, WSTR("rc = %d"), bits ? 1 : 0);
    return bits ? 1 : 0;
}

void WM_JobOverlaySize(const PDEV* pdev, LONG* width, LONG* height) {
    LONG w = static_cast<LONG>(pdev->curPaper.XPhys), h = static_cast<LONG>(pdev->curPaper.YPhys);
    if (pdev->NUP != 0 || pdev->FitToPage) {
        const int scale = (pdev->FitToPage || pdev->NUP >= 2) ? pdev->imgScale : 1000;
        Dbg_Print(1, WSTR("nScale = %d"), scale);
        Dbg_Print(1, WSTR("WorkPaperSize = %d"), pdev->WorkPaperSize);
        WORD cw = 0, ch = 0;
        Lres_CalPaperSize(pdev->FitToPage ? pdev->dm.dm.dmPaperSize : pdev->WorkPaperSize, pdev->dm.dm.dmPaperWidth,
                          pdev->dm.dm.dmPaperLength, pdev->orientation, static_cast<int>(pdev->resolution), scale,
                          static_cast<int>(pdev->NUP), static_cast<int>(pdev->PageMargin), &cw, &ch);
        w = cw;
        h = ch;
        if (pdev->orientation == DMORIENT_LANDSCAPE) {
            Dbg_Print(1, WSTR("SWAP w/h"));
            std::swap(w, h);
        }
    }
    if (width) *width = w;
    if (height) *height = h;
}

int WM_MakeJobOverlay(PDEV* pdev) {
    DbgScope scope(WSTR("WM_MakeJobOverlay"));
    if (!pdev || !(pdev->dwFlags & (PDEV_IMAGE_WATERMARK | PDEV_TEXT_WATERMARK)) || pdev->FlushJobBuildData) return 0;
    Dbg_Print(1, WSTR("frame lpDevice->WM.wResize = %d"), pdev->WM.wResize);
    LONG w = 0, h = 0;
    WM_JobOverlaySize(pdev, &w, &h);
    Dbg_Print(1, WSTR("watermark Width = %ld"), w);
    Dbg_Print(1, WSTR("watermark Height = %ld"), h);
    // The previous overlay's file (kept only under the trace) goes first.
    if (pdev->wmFileName[0] && !Dbg_IsOn()) MISC_Remove(pdev->wmFileName);
    pdev->wmFileName[0] = 0;
    if (!MISC_GetPathName(pdev->wmFileName, PDEV_TEXT_CHARS, MISC_REQ_TEMP_BMP)) {
        pdev->wmFileName[0] = 0;
        Dbg_Error(WSTR("WM_MakeJobOverlay"), WSTR("create temp file name fail!"));
        WM_RetireOverlay(pdev);
        return 0;
    }
    Dbg_Print(1, WSTR("lpDevice->wmFileName = %s"), pdev->wmFileName);
    const int rc = WM_CreateWMFile(pdev->wmFileName, static_cast<int>(w), static_cast<int>(h), pdev,
                                   (pdev->dwFlags & PDEV_IMAGE_WATERMARK) ? FALSE : TRUE);
    Dbg_Print(1, WSTR("create watermark done"));
    return rc;
}

void WM_RetireOverlay(PDEV* pdev) {
    if (!pdev || !pdev->pWMBits) return;
    LPBYTE bits = pdev->pWMBits;
    pdev->pWMBits = nullptr;
    if (!InUse(pdev, bits)) {
        GlobalFree(bits);
        return;
    }
    Dbg_Print(1, WSTR("WM memory kept while pages use it"));
    std::lock_guard<std::mutex> lock(g_retiredLock);
    g_retired.push_back(Retired{pdev, bits});
}

int WM_ReleaseRetiredOverlays(PDEV* pdev) {
    if (!pdev) return 0;
    std::vector<LPBYTE> unused;
    int kept = 0;
    {
        std::lock_guard<std::mutex> lock(g_retiredLock);
        for (auto it = g_retired.begin(); it != g_retired.end();) {
            if (it->owner != pdev) {
                ++it;
                continue;
            }
            if (InUse(pdev, it->bits)) {
                ++kept;
                ++it;
                continue;
            }
            unused.push_back(it->bits);
            it = g_retired.erase(it);
        }
    }
    for (LPBYTE b : unused) GlobalFree(b);
    return kept;
}

void WM_FreeOverlays(PDEV* pdev) {
    if (!pdev) return;
    if (pdev->pWMBits) GlobalFree(pdev->pWMBits);
    pdev->pWMBits = nullptr;
    std::vector<LPBYTE> mine;
    {
        std::lock_guard<std::mutex> lock(g_retiredLock);
        for (auto it = g_retired.begin(); it != g_retired.end();) {
            if (it->owner == pdev) {
                mine.push_back(it->bits);
                it = g_retired.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (LPBYTE b : mine) GlobalFree(b);
    Dbg_Print(1, WSTR("free WM memory"));
}

void WM_MoveOverlays(PDEV* from, PDEV* to) {
    if (!from || !to || from == to) return;
    if (to->pWMBits) WM_RetireOverlay(to);
    to->pWMBits = from->pWMBits;
    from->pWMBits = nullptr;
    std::lock_guard<std::mutex> lock(g_retiredLock);
    for (Retired& r : g_retired)
        if (r.owner == from) r.owner = to;
}

int WM_RetiredCount(const PDEV* pdev) {
    std::lock_guard<std::mutex> lock(g_retiredLock);
    return static_cast<int>(std::count_if(g_retired.begin(), g_retired.end(),
                                          [&](const Retired& r) { return r.owner == pdev; }));
}
