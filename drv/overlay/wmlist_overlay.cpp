// The text watermark overlay: the per-job parameter file, the status
// monitor's "CreateTextBMP" run, the loading and checking of the bitmap it
// writes, and the AND of an overlay into a page.
#include "overlay/wmlist.h"

#include "common/dbg.h"
#include "common/ibitmap.h"
#include "common/misc.h"
#include "common/records.h"
#include "win32/windows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

DWORD ReadU32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}
WORD ReadU16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }

bool FileThere(LPCWSTR path) {
    if (MISC_FileExists(path)) return true;
    // Installed programs may carry no extension.
    const int len = lstrlenW(path);
    if (len > 4 && lstrcmpiW(path + len - 4, WSTR(".exe")) == 0) {
        WCHAR bare[MAX_PATH + 1] = {};
        StringCchCopyNW(bare, MAX_PATH + 1, path, static_cast<size_t>(len - 4));
        return MISC_FileExists(bare) != 0;
    }
    return false;
}

}  // namespace

int WM_TextScale(DWORD nup) {
    if (nup < 1) nup = 1;
    return static_cast<int>(std::floor(100.0 / std::sqrt(static_cast<double>(nup))));
}

int WM_FillQovWM(QovWM* out, const TyWM* wm, LPCWSTR overlayPath, int width, int height, int dstScale,
                 int pageDensity, int maxPageDensity, int textScale, int tableW, int tableH) {
    if (!out || !wm || !overlayPath || !overlayPath[0] || lstrlenW(overlayPath) > WM_STRING_MAX) return 0;
    std::memset(out, 0, sizeof *out);
    TyWM copy = *wm;
    copy.szName[WM_NAME_MAX] = 0;
    copy.szString[WM_STRING_MAX] = 0;
    copy.szFaceName[WM_FACE_MAX] = 0;
    copy.szThumbnail[WM_STRING_MAX] = 0;
    static_assert(sizeof copy == sizeof out->TyWM);
    std::memcpy(out->TyWM, &copy, sizeof copy);
    out->nWidth = width;
    out->nHeight = height;
    out->nDstScale = dstScale;
    out->nPageDensity = pageDensity;
    out->nMaxPageDensity = maxPageDensity;
    out->fTextScale = textScale;
    out->nTableW = tableW;
    out->nTableH = tableH;
    StringCchCopyW(out->wmFileName, MAX_PATH, overlayPath);
    return 1;
}

int WM_CreateTextBMP_SaveIni_New(LPCWSTR paramFile, LPCWSTR overlayPath, const TyWM* wm, int width, int height,
                                 int dstScale, int pageDensity, int maxPageDensity, int textScale, const BYTE* table,
                                 int tableW, int tableH) {
    DbgScope scope(WSTR("WM_CreateTextBMP_SaveIni_New"));
    if (!paramFile || !paramFile[0] || !wm || !table || tableW < 16 || tableW > 256 || tableH != tableW) {
        Dbg_Error(WSTR("WM_CreateTextBMP_SaveIni_New"), WSTR("parameter error!"));
        return 0;
    }
    QovWM rec;
    if (!WM_FillQovWM(&rec, wm, overlayPath, width, height, dstScale, pageDensity, maxPageDensity, textScale, tableW,
                      tableH)) {
        Dbg_Error(WSTR("WM_CreateTextBMP_SaveIni_New"), WSTR("file name error!"));
        return 0;
    }
    MISC_CreateUniFile(paramFile);
    WCHAR text[WM_STRING_MAX + 1] = {};
    StringCchCopyNW(text, WM_STRING_MAX + 1, wm->szString, WM_STRING_MAX);
    int rc = 1;
    if (!MISC_WriteProfileString(paramFile, kSecJobInfo, kKeyText, text)) rc = 0;
    if (!MISC_WritePrivateProfileStruct(kSecJobInfo, kKeyParam, &rec, sizeof rec, paramFile)) {
        Dbg_Error(WSTR("WM_CreateTextBMP_SaveIni_New"), WSTR("write watermark parameter to ini fail!"));
        rc = 0;
    }
    if (!MISC_WritePrivateProfileStruct(kSecJobInfo, kKeyWmTable, table, static_cast<UINT>(tableW * tableH),
                                        paramFile)) {
        Dbg_Error(WSTR("WM_CreateTextBMP_SaveIni_New"), WSTR("write table to ini fail!"));
        rc = 0;
    }
    Dbg_Print(1, WSTR("rc = %d"), rc);
    return rc;
}

int WM_GetHalftoneTable(LPCWSTR settingsFile, DWORD resolution, BYTE* table, DWORD capacity, int* side) {
    DbgScope scope(WSTR("WM_GetHalftoneTable"));
    if (!table || !side) return 0;
    *side = 0;
    DWORD w = 0, h = 0;
    if (settingsFile && MISC_ReadHalftoneFile(settingsFile, table, capacity, &w, &h) && w == h && w >= 16 &&
        w <= 128) {
        *side = static_cast<int>(w);
        Dbg_Print(1, WSTR("developer table %d x %d"), *side, *side);
        return 1;
    }
    if (w || h) Dbg_Print(1, WSTR("developer table %d x %d not used"), static_cast<int>(w), static_cast<int>(h));
    const int n = resolution == 600 ? 128 : 32;
    const BYTE* builtIn = Enable_GetThresholdTable(n);
    if (!builtIn || capacity < static_cast<DWORD>(n * n)) return 0;
    std::memcpy(table, builtIn, static_cast<size_t>(n) * n);
    *side = n;
    return 1;
}

int WM_FindStatusMonitor(LPWSTR out, DWORD capacity) {
    if (!out || capacity == 0) return 0;
    out[0] = 0;
    for (DWORD request : {MISC_REQ_SMEXE_SYSTEM, MISC_REQ_SMEXE_DRIVER}) {
        WCHAR path[MAX_PATH + 1] = {};
        if (MISC_GetPathName(path, MAX_PATH, request) && FileThere(path) &&
            SUCCEEDED(StringCchCopyW(out, capacity, path))) {
            Dbg_Print(1, WSTR("SMExePath = %s"), out);
            return 1;
        }
    }
    out[0] = 0;
    Dbg_Print(1, WSTR("status monitor not found, no text watermark"));
    return 0;
}

int WM_RunCreateTextBMP(LPCWSTR program, LPCWSTR paramFile, DWORD timeoutMs) {
    DbgScope scope(WSTR("WM_RunCreateTextBMP"));
    if (!program || !program[0] || !paramFile || !paramFile[0]) return 0;
    WCHAR params[2 * MAX_PATH];
    if (FAILED(StringCchPrintfW(params, 2 * MAX_PATH, WSTR("%s \"%s\""), kCmdCreateTextBMP, paramFile))) return 0;
    Dbg_Print(1, WSTR("app = %s"), program);
    Dbg_Print(1, WSTR("params = %s"), params);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NO_CONSOLE;
    info.lpVerb = WSTR("open");
    info.lpFile = program;
    info.lpParameters = params;
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info) || !info.hProcess) {
        Dbg_Error(WSTR("WM_RunCreateTextBMP"), WSTR("ShellExecuteEx error!"));
        return 0;
    }
    int rc = 0;
    if (WaitForSingleObject(info.hProcess, timeoutMs) != WAIT_OBJECT_0) {
        Dbg_Error(WSTR("WM_RunCreateTextBMP"), WSTR("CreateTextBMP time out!"));
    } else {
        DWORD code = 0;
        if (GetExitCodeProcess(info.hProcess, &code) && code == 1) {
            rc = 1;
        } else {
            Dbg_Error(WSTR("WM_RunCreateTextBMP"), WSTR("CreateTextBMP fail! exit code = %d"), static_cast<int>(code));
        }
    }
    CloseHandle(info.hProcess);
    Dbg_Print(1, WSTR("MISC_ShellExecute Done"));
    Dbg_Print(1, WSTR("rc = %d"), rc);
    return rc;
}

LPBYTE WM_MakeTextOverlay(LPCWSTR overlayPath, int width, int height, const TyWM* wm, DWORD resolution,
                          DWORD pageDensity, DWORD nup, const BYTE* table, int tableW, int tableH, DWORD timeoutMs) {
    DbgScope scope(WSTR("WM_MakeTextOverlay"));
    if (!overlayPath || !overlayPath[0] || !wm || width < 1 || height < 1) return nullptr;
    Dbg_Print(1, WSTR("nScale = %f"), std::sqrt(static_cast<double>(nup < 1 ? 1 : nup)));
    WCHAR program[MAX_PATH + 1] = {};
    if (!WM_FindStatusMonitor(program, MAX_PATH + 1)) return nullptr;
    // A parameter file of this job alone: jobs of other printers or users
    // running at the same time can't overwrite it.
    WCHAR paramFile[MAX_PATH + 1] = {};
    if (!MISC_GetPathName(paramFile, MAX_PATH, MISC_BASE_USERTEMP | MISC_PATH_TEMP_TXT)) {
        Dbg_Error(WSTR("WM_MakeTextOverlay"), WSTR("create temp file name fail!"));
        return nullptr;
    }
    Dbg_Print(1, WSTR("WM PARAM INI using %s"), paramFile);
    LPBYTE bits = nullptr;
    const int dstScale = static_cast<int>(resolution / 600);
    if (WM_CreateTextBMP_SaveIni_New(paramFile, overlayPath, wm, width, height, dstScale,
                                     static_cast<int>(pageDensity), 7, WM_TextScale(nup), table, tableW, tableH) &&
        WM_RunCreateTextBMP(program, paramFile, timeoutMs)) {
        bits = WM_LoadOverlay(overlayPath, width, height);
    }
    if (!Dbg_IsOn()) {
        if (!MISC_Remove(overlayPath)) Dbg_Error(WSTR("WM_MakeTextOverlay"), WSTR("delete BMP create ini file fail!"));
        MISC_Remove(paramFile);
    }
    return bits;
}

int WM_ValidateOverlay(const BYTE* data, size_t size, LONG exactWidth, LONG exactHeight, WM_OVERLAYINFO* info) {
    auto fail = [](LPCWSTR why) {
        Dbg_Error(WSTR("WM_ValidateOverlay"), WSTR("overlay refused: %s"), why);
        return 0;
    };
    if (!data) return fail(WSTR("no data"));
    if (size < 14 + 40) return fail(WSTR("too short"));
    if (data[0] != 'B' || data[1] != 'M') return fail(WSTR("not a BMP"));
    const DWORD fileSize = ReadU32(data + 2);
    if (fileSize != size) return fail(WSTR("file size field"));
    const DWORD offBits = ReadU32(data + 10);
    const DWORD headerSize = ReadU32(data + 14);
    if (headerSize < 40 || headerSize > size - 14) return fail(WSTR("info header size"));
    const LONG width = static_cast<LONG>(ReadU32(data + 18));
    const LONG rawHeight = static_cast<LONG>(ReadU32(data + 22));
    const WORD planes = ReadU16(data + 26);
    const WORD bits = ReadU16(data + 28);
    const DWORD compression = ReadU32(data + 30);
    if (planes != 1 || bits != 1) return fail(WSTR("not 1 bit per pixel"));
    if (compression != 0) return fail(WSTR("compressed"));
    if (rawHeight == INT32_MIN) return fail(WSTR("height"));
    const LONG height = rawHeight < 0 ? -rawHeight : rawHeight;
    if (width < 1 || height < 1 || width > IBMP_MAX_SIDE || height > IBMP_MAX_SIDE) return fail(WSTR("size"));
    if ((exactWidth > 0 && width != exactWidth) || (exactHeight > 0 && height != exactHeight)) {
        return fail(WSTR("size differs from the page"));
    }
    // The two palette entries sit between the headers and the pixels.
    const size_t paletteAt = 14 + static_cast<size_t>(headerSize);
    if (offBits < paletteAt + 8 || offBits > size) return fail(WSTR("pixel offset"));
    const BYTE* pal = data + paletteAt;
    if (pal[0] + pal[1] + pal[2] >= pal[4] + pal[5] + pal[6]) return fail(WSTR("palette polarity"));
    const int lineBytes = iBitmap_LineBytes(1, width);
    if (lineBytes <= 0) return fail(WSTR("line bytes"));
    const unsigned long long pixels = static_cast<unsigned long long>(lineBytes) * static_cast<unsigned long long>(height);
    if (pixels > size - offBits) return fail(WSTR("pixel data past the end"));
    if (info) {
        info->width = width;
        info->height = height;
        info->topDown = rawHeight < 0;
        info->offBits = offBits;
        info->lineBytes = static_cast<DWORD>(lineBytes);
        info->fileSize = fileSize;
    }
    return 1;
}

LPBYTE WM_LoadOverlay(LPCWSTR path, LONG exactWidth, LONG exactHeight) {
    DbgScope scope(WSTR("WM_LoadOverlay"));
    if (!path || !path[0]) return nullptr;
    Dbg_Print(1, WSTR("LOAD %s"), path);
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Dbg_Error(WSTR("WM_LoadOverlay"), WSTR("%s open fail!"), path);
        return nullptr;
    }
    LONGLONG size = 0;
    if (!GetFileSizeEx(h, &size) || size < 14 + 40 || size > static_cast<LONGLONG>(WM_MAX_OVERLAY_BYTES)) {
        Dbg_Error(WSTR("WM_LoadOverlay"), WSTR("file size %d refused!"), static_cast<int>(size));
        CloseHandle(h);
        return nullptr;
    }
    const DWORD n = static_cast<DWORD>(size);
    LPBYTE block = static_cast<LPBYTE>(GlobalAlloc(GPTR, n));
    if (!block) {
        CloseHandle(h);
        Dbg_Error(WSTR("WM_LoadOverlay"), WSTR("MEMALLOC fail!"));
        return nullptr;
    }
    DWORD total = 0;
    while (total < n) {
        DWORD got = 0;
        if (!ReadFile(h, block + total, n - total, &got, nullptr) || got == 0) break;
        total += got;
    }
    CloseHandle(h);
    WM_OVERLAYINFO info{};
    if (total != n || !WM_ValidateOverlay(block, n, exactWidth, exactHeight, &info)) {
        Dbg_Error(WSTR("WM_LoadOverlay"), WSTR("read %d of %d bytes, overlay not used"), static_cast<int>(total),
                  static_cast<int>(n));
        GlobalFree(block);
        return nullptr;
    }
    if (!info.topDown) {
        Dbg_Print(1, WSTR("UP DOWN SWAP"));
        std::vector<BYTE> tmp(info.lineBytes);
        BYTE* first = block + info.offBits;
        for (LONG top = 0, bottom = info.height - 1; top < bottom; ++top, --bottom) {
            BYTE* a = first + static_cast<size_t>(top) * info.lineBytes;
            BYTE* b = first + static_cast<size_t>(bottom) * info.lineBytes;
            std::memcpy(tmp.data(), a, info.lineBytes);
            std::memcpy(a, b, info.lineBytes);
            std::memcpy(b, tmp.data(), info.lineBytes);
        }
    }
    return block;
}

void WM_OverlayOrigin(LONG pageW, LONG pageH, LONG w, LONG h, int position, LONG* x, LONG* y) {
    if (position < 0 || position > 8) position = 0;
    const int col = position % 3, row = position / 3;
    LONG ox = col == 0 ? 0 : col == 1 ? (pageW - w) / 2 : pageW - w;
    ox = ox / 8 * 8;
    if (ox < 0) ox = 0;
    const LONG oy = row == 0 ? 0 : row == 1 ? (pageH - h) / 2 : pageH - h;
    if (x) *x = ox;
    if (y) *y = oy;
}

int WM_ApplyOverlay(const WM_PAGEVIEW* page, const BYTE* overlay, size_t overlayBytes, int position) {
    DbgScope scope(WSTR("WM_ApplyOverlay"));
    if (!overlay) {
        Dbg_Print(1, WSTR("lpWM NULL!"));
        return 0;
    }
    if (!page || !page->bits || page->width < 1 || page->height < 1 || page->stride < (page->width + 7) / 8 ||
        static_cast<unsigned long long>(page->stride) * static_cast<unsigned long long>(page->height) > page->bytes) {
        Dbg_Error(WSTR("WM_ApplyOverlay"), WSTR("page refused!"));
        return 0;
    }
    WM_OVERLAYINFO info{};
    if (!WM_ValidateOverlay(overlay, overlayBytes, 0, 0, &info)) return 0;
    const LONG W = page->width, H = page->height;
    Dbg_Print(1, WSTR("width = %d"), static_cast<int>(W));
    Dbg_Print(1, WSTR("height = %d"), static_cast<int>(H));
    Dbg_Print(1, WSTR("SrcW = %d"), static_cast<int>(info.width));
    Dbg_Print(1, WSTR("SrcH = %d"), static_cast<int>(info.height));
    Dbg_Print(1, WSTR("linebytes = %d"), static_cast<int>(info.lineBytes));
    LONG x = 0, y = 0;
    WM_OverlayOrigin(W, H, info.width, info.height, position, &x, &y);
    Dbg_Print(1, WSTR("DstX : %d"), static_cast<int>(x));
    Dbg_Print(1, WSTR("DstY : %d"), static_cast<int>(y));
    if (x >= W) return 1;
    // Pixels of each line that land on the page.
    const LONG m = std::min<LONG>(info.width, W - x);
    const LONG fullBytes = m / 8;
    const int rest = static_cast<int>(m % 8);
    const LONG first = std::max<LONG>(y, 0);
    const LONG last = std::min<LONG>(H, y + info.height);  // exclusive
    const BYTE* src0 = overlay + info.offBits;
    for (LONG l = first; l < last; ++l) {
        const BYTE* src = src0 + static_cast<size_t>(l - y) * info.lineBytes;
        BYTE* dst = page->bits + static_cast<size_t>(l) * static_cast<size_t>(page->stride) + x / 8;
        for (LONG k = 0; k < fullBytes; ++k) dst[k] &= src[k];
        if (rest) {
            const BYTE keep = static_cast<BYTE>(0xFFu >> rest);  // bits past the last pixel act as white
            dst[fullBytes] &= static_cast<BYTE>(src[fullBytes] | keep);
        }
    }
    Dbg_Print(1, WSTR("usingLines = %d"), static_cast<int>(last > first ? last - first : 0));
    return 1;
}
