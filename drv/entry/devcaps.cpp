// What the device tells GDI about itself: the GDIINFO capabilities (sizes,
// resolution, colour information and the halftone pattern GDI dithers
// with) and the DEVINFO (graphics capabilities, dither cell, default
// palette).
//
// The halftone pattern is an ordered-dither threshold table, inverted for
// GDI and passed through the density's gamma curve, so that the printer's
// density setting darkens or lightens everything GDI halftones.
#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "entry/oscode.h"
#include "pdev.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Bayer ordered dither: the index of cell (x, y) in a 2^k x 2^k matrix,
// the lowest bit level giving the most significant digits.
constexpr unsigned BayerIndex(unsigned x, unsigned y, unsigned k) {
    unsigned v = 0;
    for (unsigned i = 0; i < k; ++i) {
        const unsigned xb = (x >> i) & 1u, yb = (y >> i) & 1u;
        v = (v << 2) | (((xb ^ yb) << 1) | yb);
    }
    return v;
}

template <unsigned N, unsigned K>
constexpr std::array<BYTE, N * N> MakeThresholds() {
    std::array<BYTE, N * N> t{};
    for (unsigned y = 0; y < N; ++y)
        for (unsigned x = 0; x < N; ++x) t[y * N + x] = static_cast<BYTE>(BayerIndex(x, y, K) * 256u / (N * N));
    return t;
}

constexpr auto kThreshold16 = MakeThresholds<16, 4>();
constexpr auto kThreshold32 = MakeThresholds<32, 5>();
constexpr auto kThreshold128 = MakeThresholds<128, 7>();

// Gamma by density 1..7.
constexpr float kGamma[7] = {0.4f, 0.6f, 1.0f, 1.35f, 2.0f, 2.35f, 3.5f};

constexpr DWORD kMaxUserSide = 256;

BYTE Clip1To254(BYTE v) { return v == 0 ? 1 : (v == 255 ? 254 : v); }

// The smallest n with n * n >= 2 * r * r.
ULONG AspectXY(ULONG r) {
    const unsigned long long target = 2ull * r * r;
    auto n = static_cast<unsigned long long>(std::sqrt(static_cast<double>(target)));
    while (n * n < target) ++n;
    while (n > 0 && (n - 1) * (n - 1) >= target) --n;
    return static_cast<ULONG>(n);
}

// Appends the pattern and the gamma table to "DrvGamma.log" in the shared
// data folder (a developer's aid, with the trace on). The folder is open to
// every user, so the log is opened as the trace log is: never through a
// link planted in its place.
void SaveGammaLog(const PDEV* pdev, const BYTE* pattern, DWORD w, DWORD h, const BYTE gamma[256]) {
    WCHAR path[MAX_PATH] = {};
    if (FAILED(StringCchCopyW(path, MAX_PATH, pdev->SharedFolder)) ||
        FAILED(StringCchCatW(path, MAX_PATH, WSTR("DrvGamma.log"))))
        return;
    std::string text;
    char cell[8];
    const char* rule = "==================================================\n";
    text += rule;
    for (DWORD y = 0; y < h; ++y) {
        for (DWORD x = 0; x < w; ++x) {
            std::snprintf(cell, sizeof cell, "%3d,", pattern[y * w + x]);
            text += cell;
        }
        text += '\n';
    }
    text += rule;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            std::snprintf(cell, sizeof cell, "%3d,", gamma[y * 16 + x]);
            text += cell;
        }
        text += '\n';
    }
    HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        Dbg_Print(1, WSTR("can't open gamma file %s"), path);
        return;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
    if (!ok) {
        Dbg_Print(1, WSTR("can't write gamma file %s"), path);
        return;
    }
    Dbg_Print(1, WSTR("gamma table save to %s"), path);
}

}  // namespace

const BYTE* Enable_GetThresholdTable(int size) {
    switch (size) {
    case 16: return kThreshold16.data();
    case 32: return kThreshold32.data();
    case 128: return kThreshold128.data();
    default: return nullptr;
    }
}

int MISC_ReadHalftoneFile(LPCWSTR settingsFile, BYTE* buffer, DWORD capacity, DWORD* width, DWORD* height) {
    DbgScope scope(WSTR("MISC_ReadHalftoneFile"));
    if (width) *width = 0;
    if (height) *height = 0;
    if (!settingsFile || !buffer || !width || !height) return 0;
    WCHAR name[MAX_PATH] = {};
    GetPrivateProfileStringW(kSecDebug, WSTR("HNAME"), WSTR(""), name, MAX_PATH, settingsFile);
    const DWORD w = GetPrivateProfileIntW(kSecDebug, WSTR("HWIDTH"), 0, settingsFile);
    const DWORD h = GetPrivateProfileIntW(kSecDebug, WSTR("HHEIGHT"), 0, settingsFile);
    if (!name[0] || w == 0 || h == 0 || w > kMaxUserSide || h > kMaxUserSide || w * h > capacity) return 0;
    HANDLE file = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Dbg_Print(1, WSTR("can't open %s"), name);
        return 0;
    }
    DWORD got = 0, total = 0;
    const DWORD want = w * h;
    while (total < want && ReadFile(file, buffer + total, want - total, &got, nullptr) && got > 0) total += got;
    CloseHandle(file);
    if (total != want) {
        Dbg_Print(1, WSTR("halftone file too short, %d / %d"), static_cast<int>(total), static_cast<int>(want));
        return 0;
    }
    *width = w;
    *height = h;
    Dbg_Print(1, WSTR("user halftone %d x %d"), static_cast<int>(w), static_cast<int>(h));
    return 1;
}

int Enable_FillDevCaps(PDEV* pdev, ULONG cjCaps, ULONG* pdevcaps) {
    DbgScope scope(WSTR("Enable_FillDevCaps"));
    if (!pdev || !pdevcaps || cjCaps == 0) return 0;
    Dbg_Print(1, WSTR("IsLSU = %d"), (pdev->featureMask & 0x08) ? 1 : 0);

    // the threshold table
    static thread_local BYTE user[kMaxUserSide * kMaxUserSide];
    const BYTE* table;
    DWORD tw, th;
    if (Drv_GetOSCode() == static_cast<DWORD>(MISC_OS_NT5)) {
        tw = th = pdev->dm.dm.dmPrintQuality == 1200 ? 32 : 16;
    } else {
        tw = th = 128;
        Dbg_Print(1, WSTR("Using FINE_TAry_128"));
    }
    table = Enable_GetThresholdTable(static_cast<int>(tw));
    DWORD uw = 0, uh = 0;
    if (MISC_ReadHalftoneFile(pdev->SettingsFile, user, sizeof user, &uw, &uh)) {
        table = user;
        tw = uw;
        th = uh;
    }

    // halftone switch and gamma
    const bool apply = GetPrivateProfileIntW(kSecDebug, WSTR("ApplyHalftone"), 1, pdev->SettingsFile) != 0;
    int index = std::clamp(static_cast<int>(pdev->density), 1, 7) - 1;
    if (pdev->tonerSaving || !apply) index = 2;
    const float gamma = kGamma[index];
    BYTE gammaTable[256];
    for (int i = 0; i < 256; ++i)
        gammaTable[i] = static_cast<BYTE>(static_cast<int>(std::pow(static_cast<float>(i) / 255.0f, gamma) * 255.0f + 0.5f));
    Dbg_Print(1, WSTR("driver brightness = %d"), 255);
    Dbg_Print(1, WSTR("driver gamma = %f"), static_cast<double>(gamma));

    // the device halftone pattern
    if (pdev->pHTPattern) {
        LocalFree(pdev->pHTPattern);
        pdev->pHTPattern = nullptr;
    }
    ULONG patternSize;
    ULONG cx = tw, cy = th;
    if (tw == 16 || tw == 32 || tw == 128) {
        auto* pattern = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, tw * th));
        if (!pattern) {
            Dbg_Error(WSTR("Enable_FillDevCaps"), WSTR("alloc halftone pattern fail!"));
            cx = cy = 0;
            patternSize = pdev->resolution == 300 ? HT_PATSIZE_6x6_M : HT_PATSIZE_8x8_M;
        } else if (tw == 128) {
            for (DWORD i = 0; i < tw * th; ++i)
                pattern[i] = apply ? Clip1To254(gammaTable[Clip1To254(table[i])]) : 128;
            patternSize = HT_PATSIZE_USER;
            if (Dbg_IsOn()) SaveGammaLog(pdev, pattern, tw, th, gammaTable);
        } else {
            for (DWORD i = 0; i < tw * th; ++i)
                pattern[i] = apply ? gammaTable[static_cast<BYTE>(255 - table[i])] : 128;
            patternSize = Drv_GetOSCode() == static_cast<DWORD>(MISC_OS_NT5) ? HT_PATSIZE_16x16 : HT_PATSIZE_USER;
        }
        pdev->pHTPattern = pattern;
    } else {
        cx = cy = 0;
        patternSize = pdev->resolution == 300 ? HT_PATSIZE_6x6_M : HT_PATSIZE_8x8_M;
    }
    Dbg_Print(1, WSTR("halftone tbl size = %d x %d"), static_cast<int>(cx), static_cast<int>(cy));

    // GDIINFO
    const ULONG r = pdev->resolution ? pdev->resolution : 600;
    const bool oneBit = Pdev_Is1Bit(pdev);
    const int bpp = Pdev_BitsPerPixel(pdev->epType);
    const PAPERFORMAT& paper = pdev->curPaper;
    GDIINFO gi{};
    gi.ulVersion = 0x500;
    gi.ulTechnology = DT_RASPRINTER;
    gi.ulHorzRes = static_cast<ULONG>(oneBit ? paper.xPhy : paper.XPhys);
    gi.ulVertRes = static_cast<ULONG>(oneBit ? paper.yPhy : paper.YPhys);
    const ULONG logPixels =
        oneBit ? static_cast<ULONG>(static_cast<unsigned long long>(std::max<int>(pdev->imgScale, 0)) * r / 1000) : r;
    // The printable size in millimetres at the logical resolution GDI draws
    // with, so that HORZSIZE / HORZRES and LOGPIXELSX agree on a scaled page.
    const float mmPixels = static_cast<float>(logPixels ? logPixels : r);
    gi.ulHorzSize = static_cast<ULONG>(static_cast<float>(gi.ulHorzRes) * 25.4f / mmPixels);
    gi.ulVertSize = static_cast<ULONG>(static_cast<float>(gi.ulVertRes) * 25.4f / mmPixels);
    gi.cBitsPixel = 24;
    gi.cPlanes = 1;
    gi.ulNumColors = 0xFFFFFFFF;
    gi.flRaster = 0;
    gi.ulLogPixelsX = logPixels;
    gi.ulLogPixelsY = logPixels;
    gi.flTextCaps = 0;
    gi.ulDACRed = gi.ulDACGreen = gi.ulDACBlue = 8;
    gi.ulAspectX = gi.ulAspectY = r;
    gi.ulAspectXY = AspectXY(r);
    gi.xStyleStep = gi.yStyleStep = 1;
    gi.denStyleStep = static_cast<LONG>(r / 25);
    gi.ptlPhysOffset = {paper.XPrintingOffset, paper.YPrintingOffset};
    gi.szlPhysSize = {paper.XPaperSize, paper.YPaperSize};
    gi.ulNumPalReg = 0xFFFFFFFF;
    gi.ciDevice = COLORINFO{{6400, 3300, 0},      {3000, 6000, 0}, {1500, 600, 0}, {0, 0, 65534}, {0, 0, 0},
                            {0, 0, 0},            {3127, 3290, 10000},
                            22000, 22000, 22000, 712, 121, 86, 260, 21, 35};
    gi.ulDevicePelsDPI = logPixels;
    gi.ulPrimaryOrder = bpp == 8 ? 2 : (bpp == 4 ? 4 : 0);
    gi.ulHTPatternSize = patternSize;
    switch (bpp) {
    case 24: gi.ulHTOutputFormat = HT_FORMAT_24BPP; break;
    case 16: gi.ulHTOutputFormat = HT_FORMAT_16BPP; break;
    case 8: gi.ulHTOutputFormat = HT_FORMAT_8BPP; break;
    case 4: gi.ulHTOutputFormat = HT_FORMAT_4BPP; break;
    default:
        gi.ulHTOutputFormat = HT_FORMAT_1BPP;
        Dbg_Print(1, WSTR("gdiinfo 1bpp"));
        break;
    }
    gi.flHTFlags = bpp == 8 ? 0x600 : 0x200;
    gi.cxHTPat = pdev->pHTPattern ? cx : 0;
    gi.cyHTPat = pdev->pHTPattern ? cy : 0;
    gi.pHTPatA = gi.pHTPatB = gi.pHTPatC = pdev->pHTPattern;
    std::memcpy(pdevcaps, &gi, std::min<size_t>(cjCaps, sizeof gi));

    // The device's own copy of the figures GDI was given.
    pdev->ulHorzRes = gi.ulHorzRes;
    pdev->ulVertRes = gi.ulVertRes;
    return 1;
}

int Enable_FillDevInfo(PDEV* pdev, ULONG cjDevInfo, DEVINFO* pdi) {
    DbgScope scope(WSTR("Enable_FillDevInfo"));
    if (!pdev || !pdi || cjDevInfo == 0) return 0;
    DEVINFO di{};
    di.flGraphicsCaps = (pdev->textAsBlack || pdev->twinColor) ? 0x60002430u : 0x7000A430u;
    const USHORT dither = Drv_GetOSCode() <= static_cast<DWORD>(MISC_OS_NT5) ? 16 : 128;
    di.cxDither = di.cyDither = dither;
    pdev->ditherCx = pdev->ditherCy = dither;
    switch (Pdev_BitsPerPixel(pdev->epType)) {
    case 24: di.iDitherFormat = BMF_24BPP; break;
    case 16: di.iDitherFormat = BMF_16BPP; break;
    case 8: di.iDitherFormat = BMF_8BPP; break;
    case 4: di.iDitherFormat = BMF_4BPP; break;
    default:
        di.iDitherFormat = BMF_1BPP;
        Dbg_Print(1, WSTR("BMF_1BPP"));
        break;
    }
    if (pdev->hpalDefault) {
        EngDeletePalette(pdev->hpalDefault);
        pdev->hpalDefault = nullptr;
    }
    if (Pdev_Is1Bit(pdev)) {
        ULONG mono[2] = {0x000000, 0xFFFFFF};
        pdev->hpalDefault = EngCreatePalette(PAL_INDEXED, 2, mono, 0, 0, 0);
    } else {
        pdev->hpalDefault = EngCreatePalette(PAL_BGR, 0, nullptr, 0, 0, 0);
    }
    if (!pdev->hpalDefault) {
        Dbg_Error(WSTR("Enable_FillDevInfo"), WSTR("EngCreatePalette fail!"));
        return 0;
    }
    di.hpalDefault = pdev->hpalDefault;
    std::memcpy(pdi, &di, std::min<size_t>(cjDevInfo, sizeof di));
    return 1;
}
