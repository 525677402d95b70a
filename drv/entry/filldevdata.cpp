// Job settings from the device mode: Enable_FillDevData turns the
// application's device mode into the PDEV's job state (drawing format,
// resolution, working paper and its pixel geometry, image scale, copies and
// collation, duplex, N-up, halftone and compression switches, page threads
// and their memory budget, spooling), and the small per-page decisions that
// the page control re-takes (working paper, duplex, spool).
//
// Order matters in two places. The paper form is resolved right after the
// device mode is validated, before anything reads the paper's size, so that
// every later step sees the paper the job really uses. The image scale is
// held to what the page pipeline can process before the geometry is scaled:
// a scaled page keeps every side within 32 .. 65504 pixels (its sizes travel
// as 16-bit values, and the page image must fit in a 32-bit size).
#include "common/dbg.h"
#include "common/devmode.h"
#include "common/misc.h"
#include "common/paper.h"
#include "common/records.h"
#include "entry/oscode.h"
#include "overlay/wmcreate.h"
#include "pdev.h"
#include "win32/spooler.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

constexpr DWORD kRawPortNumber = 9101;
constexpr DWORD kMaxPageSide = 65504;  // the largest multiple of 32 that a 16-bit size holds
constexpr DWORD kMinPageSide = 32;
constexpr int kFeatureChars = 260;

// Feature number -> bit of the feature mask.
DWORD FeatureBit(int feature) {
    switch (feature) {
    case 1: return 0x01;
    case 2: return 0x02;
    case 3: return 0x04;
    case 4: return 0x08;
    case 5: return 0x10;
    case 7: return 0x20;
    case 8: return 0x40;
    case 9: return 0x80;
    default: return 0;
    }
}

// Paper names of the job summary.
struct PaperName {
    SHORT code;
    LPCWSTR name;
};
const PaperName kPaperNames[] = {
    {1, WSTR("Letter")},        {8, WSTR("A3")},           {9, WSTR("A4")},        {11, WSTR("A5")},
    {70, WSTR("A6")},           {12, WSTR("B4")},          {13, WSTR("B5")},       {88, WSTR("B6")},
    {5, WSTR("Legal")},         {43, WSTR("Postcard")},    {3, WSTR("Double Letter")}, {518, WSTR("16K")},
    {520, WSTR("8K")},          {7, WSTR("Executive")},    {37, WSTR("Env Monarch")}, {27, WSTR("Env DL")},
    {34, WSTR("Env B5")},       {28, WSTR("Env C5")},      {19, WSTR("Env 9")},    {260, WSTR("Env 6")},
    {6, WSTR("Statement")},     {14, WSTR("Folio")},       {41, WSTR("Fanfold")},  {271, WSTR("Legel 13")},
};

LPCWSTR DuplexModeName(int mode) {
    switch (mode) {
    case DMDUP_MANUAL: return WSTR("DMDUP_MANUAL");
    case DMDUP_DUPLEX_BOOKLET: return WSTR("DMDUP_DUPLEX_BOOKLET");
    case DMDUP_DUPLEX_CALENDER: return WSTR("DMDUP_DUPLEX_CALENDER");
    case DMDUP_DUPLEX_WITH_BOOKLET: return WSTR("DMDUP_DUPLEX_WITH_BOOKLET");
    case DMDUP_DUPLEX_WITH_BOOKLET_NO_REDUCTION: return WSTR("DMDUP_DUPLEX_WITH_BOOKLET_NO_REDUCTION");
    default: return nullptr;
    }
}

bool IsCustomPaper(int code) { return code == PAPER_CODE_USER || code == PAPER_CODE_NONE; }

// The paper table row of a paper code.
const PAPERFORMAT& PaperRow(int code) { return Lib_GetPaperTable()[Lib_LocatePaperFormatIdx(code)]; }

// The feature list "1|5|7|": numbers each followed by '|'; text after the
// last '|' is not an item.
int Cap_GetCapability(LPCWSTR settingsFile, int* list, int capacity) {
    DbgScope scope(WSTR("Cap_GetCapability"));
    if (!settingsFile || !list || capacity <= 0) return 0;
    if (GetPrivateProfileIntW(kSecPrinterCap, kKeyTickcount, 0, settingsFile) == 0)
        Dbg_Print(1, WSTR("check query record!"));
    WCHAR text[kFeatureChars + 1] = {};
    GetPrivateProfileStringW(kSecPrinterCap, kKeyFeature, WSTR(""), text, kFeatureChars, settingsFile);
    int count = 0;
    LPCWSTR item = text;
    for (LPCWSTR p = text; *p && count < capacity; ++p) {
        if (*p != u'|') continue;
        WCHAR one[16] = {};
        const size_t n = std::min<size_t>(static_cast<size_t>(p - item), 15);
        std::memcpy(one, item, n * sizeof(WCHAR));
        list[count++] = _wtoi(one);
        item = p + 1;
    }
    return count;
}

// The paper form check: the interface library, loaded by its path in the
// driver folder, resolves the device mode's paper against the printer's
// forms with the paper names it holds. Without it the check is skipped.
void CheckPaperForm(HANDLE hPrinter, PDEV* pdev) {
    WCHAR path[MAX_PATH] = {};
    DWORD needed = 0;
    bool havePath = GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(path), sizeof path,
                                               &needed) != FALSE;
    if (havePath) {
        WCHAR full[MAX_PATH] = {};
        havePath = SUCCEEDED(StringCchPrintfW(full, MAX_PATH, WSTR("%s\\3\\Zep7k1ui.dll"), path)) &&
                   SUCCEEDED(StringCchCopyW(path, MAX_PATH, full));
    }
    if (havePath) Dbg_Print(1, WSTR("drvPath = %s"), path);
    HMODULE ui = havePath ? LoadLibraryW(path) : nullptr;
    if (!ui) {
        Dbg_Error(WSTR("Enable_FillDevData"), WSTR("LoadLibrary fail!"));
        return;
    }
    ValidateDevModeForm(ui, hPrinter, &pdev->dm, nullptr);
    FreeLibrary(ui);
}

// The number of page slots from the memory that is free now.
void SetThreadBudget(PDEV* pdev) {
    pdev->ThreadJBIGMax = PDEV_MAX_SLOTS;
    if (!pdev->EnableThreadJBIG) return;
    const unsigned long long pageSize = Pdev_Is1Bit(pdev) ? 4 : 100;  // MB per page
    MEMORYSTATUS ms{};
    ms.dwLength = sizeof ms;
    GlobalMemoryStatus(&ms);
    const unsigned long long avail = static_cast<unsigned long long>(ms.dwAvailPhys) / (1024ull * 1024ull);
    Dbg_Print(1, WSTR("AvailSize = %d, PageSize = %d"), static_cast<int>(std::min<unsigned long long>(avail, 0x7FFFFFFF)),
              static_cast<int>(pageSize));
    if (avail <= 200) {
        pdev->EnableThreadJBIG = 0;
        Dbg_Error(WSTR("Enable_FillDevData"), WSTR("Disable JBIG thread!"));
        return;
    }
    const unsigned long long slots = std::min<unsigned long long>(avail - 200, 400) / pageSize;
    pdev->ThreadJBIGMax = static_cast<DWORD>(std::clamp<unsigned long long>(slots, 1, PDEV_MAX_SLOTS));
    Dbg_Print(1, WSTR("ThreadJBIGMax = %d"), static_cast<int>(pdev->ThreadJBIGMax));
}

// Holds the image scale to what the pipeline processes: every scaled side
// of the page (sheet, drawn and printed area) stays within
// kMinPageSide .. kMaxPageSide pixels.
SHORT ClampScale(const PDEV* pdev, int scale) {
    const PAPERFORMAT& p = pdev->curPaper;
    const long long largest = std::max<long long>({p.XPaperSize, p.YPaperSize, p.xPhy, p.yPhy, p.XPhys, p.YPhys, 1});
    long long hi = static_cast<long long>(kMaxPageSide) * 1000 / largest;
    const long long smallest = std::min<long long>(p.xPhy, p.yPhy);
    long long lo = smallest > 0 ? (static_cast<long long>(kMinPageSide) * 1000 + smallest - 1) / smallest : 1;
    hi = std::clamp<long long>(hi, 1, 32767);
    lo = std::clamp<long long>(lo, 1, hi);
    const long long s = std::clamp<long long>(scale, lo, hi);
    if (s != scale) Dbg_Print(1, WSTR("imgScale %d held to %d"), scale, static_cast<int>(s));
    return static_cast<SHORT>(s);
}

void LogSummary(const PDEV* pdev) {
    Dbg_Print(1, WSTR("==================="));
    Dbg_Print(1, WSTR("Summary Job setting"));
    for (const PaperName& n : kPaperNames)
        if (n.code == pdev->WorkPaperSize) Dbg_Print(1, WSTR("Paper %s"), n.name);
    Dbg_Print(1, WSTR("Data orientation = %s"),
              pdev->orientation == DMORIENT_LANDSCAPE ? WSTR("Lanscape") : WSTR("Portrait"));
    Dbg_Print(1, WSTR("dmCopies = %d"), pdev->dm.dm.dmCopies);
    if (!Pdev_Is1Bit(pdev)) Dbg_Print(1, WSTR("color mode 8bpp or 24bpp"));
    if (pdev->imgScale != 1000) Dbg_Print(1, WSTR("imgScale = %d"), pdev->imgScale);
    if (pdev->epPageCollate) Dbg_Print(1, WSTR("collate on"));
    if (pdev->epPageReverse) Dbg_Print(1, WSTR("ReverseOrder on"));
    if (pdev->cCopies >= 2) Dbg_Print(1, WSTR("cCopies = %d"), static_cast<int>(pdev->cCopies));
    if (pdev->NUP >= 2) Dbg_Print(1, WSTR("%d - NUP Job"), static_cast<int>(pdev->NUP));
    if (pdev->fMySpool) Dbg_Print(1, WSTR("Job through spool"));
    if (pdev->DuplexEnable)
        if (LPCWSTR name = DuplexModeName(pdev->DuplexMode)) Dbg_Print(1, WSTR("lpDevice->Duplex mode = %s"), name);
    if (pdev->dwFlags & (PDEV_IMAGE_WATERMARK | PDEV_TEXT_WATERMARK)) {
        Dbg_Print(1, WSTR("Enable watermark, type %s"),
                  (pdev->dwFlags & PDEV_IMAGE_WATERMARK) ? WSTR("BMP") : WSTR("TEXT"));
        Dbg_Print(1, WSTR("watermark name %s"), pdev->WM.szName);
    }
    Dbg_Print(1, WSTR("==================="));
}

}  // namespace

DWORD GetFeatureCapability(LPCWSTR settingsFile) {
    DbgScope scope(WSTR("GetFeatureCapability"));
    int list[kFeatureChars] = {};
    const int count = Cap_GetCapability(settingsFile, list, kFeatureChars);
    DWORD mask = 0;
    for (int i = 0; i < count; ++i) mask |= FeatureBit(list[i]);
    Dbg_Print(1, WSTR("value = %d"), static_cast<int>(mask));
    return mask;
}

SHORT Page_PaperSizeCheck(PDEV* pdev) {
    DbgScope scope(WSTR("Page_PaperSizeCheck"));
    SHORT work = pdev->dm.dm.dmPaperSize;
    if (pdev->FixedPaperSize) {
        work = pdev->FirstPaperID > 0 ? pdev->FirstPaperID : pdev->dm.dm.dmPaperSize;
        Dbg_Print(1, WSTR("FixedPaperSize, WorkPaperSize = %d"), work);
    }
    if (pdev->FitToPage) {
        work = static_cast<SHORT>(pdev->dm.pdm.ScaleToPage);
        Dbg_Print(1, WSTR("FitToPage, WorkPaperSize = %d"), work);
    }
    return work;
}

SHORT Page_DuplexEnableCheck(PDEV* pdev) {
    DbgScope scope(WSTR("Page_DuplexEnableCheck"));
    SHORT duplex = pdev->DuplexEnable;
    if (duplex) {
        const int paper = (pdev->FitToPage == 0 && pdev->FirstPaperID != 0) ? pdev->FirstPaperID : pdev->WorkPaperSize;
        Dbg_Print(1, WSTR("DuplexPaperID = %d"), paper);
        const DWORD flags = PaperRow(paper).PaperFlags;
        if (!(flags & PAPER_FLAG_MANUAL_DUPLEX) && pdev->DuplexMode == DMDUP_MANUAL) {
            duplex = 0;
            Dbg_Print(1, WSTR("DuplexEnable = %d, change 1"), duplex);
        } else if (!(flags & PAPER_FLAG_AUTO_DUPLEX) && pdev->DuplexMode != DMDUP_MANUAL) {
            duplex = 0;
            Dbg_Print(1, WSTR("DuplexEnable = %d, change 2"), duplex);
        }
    }
    pdev->Accessory = 1;
    return g_IsDTM ? 0 : duplex;
}

DWORD Enable_SaveToFileCheck(PDEV* pdev) {
    DbgScope scope(WSTR("Enable_SaveToFileCheck"));
    Dbg_Print(1, WSTR("epPageReverse = %d"), static_cast<int>(pdev->epPageReverse));
    Dbg_Print(1, WSTR("epPageCollate = %d"), static_cast<int>(pdev->epPageCollate));
    Dbg_Print(1, WSTR("cCopies = %d"), static_cast<int>(pdev->cCopies));
    Dbg_Print(1, WSTR("DuplexEnable = %d"), pdev->DuplexEnable);
    Dbg_Print(1, WSTR("Accessory = %d"), pdev->Accessory);
    Dbg_Print(1, WSTR("JobBuildEnable = %d"), pdev->JobBuildEnable);
    Dbg_Print(1, WSTR("SecLevel = %d"), static_cast<int>(pdev->SecLevel));
    const bool collate = pdev->epPageCollate == 1 && pdev->cCopies > 1;
    Dbg_Print(1, WSTR("collate %s"), collate ? WSTR("ON") : WSTR("OFF"));
    // A job-build document always goes into the job-build file.
    return (pdev->epPageReverse != 0 || collate || (pdev->DuplexEnable && pdev->Accessory) || pdev->JobBuildEnable)
               ? 1
               : 0;
}

void Enable_SetQuickDuplex(PDEV* pdev) {
    const bool on = pdev->DuplexEnable && pdev->DuplexMode != DMDUP_MANUAL && pdev->BookletMode == 0 &&
                    pdev->Accessory != 0 && pdev->epPageReverse == 0 && pdev->SecLevel == 0 &&
                    pdev->JobBuildEnable == 0;
    if (on)
        pdev->dwFlags |= PDEV_QUICK2PAGE_ONECOPY;
    else
        pdev->dwFlags &= ~PDEV_QUICK2PAGE_ONECOPY;
    Dbg_Print(1, WSTR("PDEV_QUICK2PAGE_ONECOPY = %s"), on ? WSTR("ON") : WSTR("OFF"));
}

int Enable_ResetPaperFormat(PDEV* pdev) {
    DbgScope scope(WSTR("Enable_ResetPaperFormat"));
    PAPERFORMAT& p = pdev->curPaper;
    const long long s = pdev->imgScale;
    Dbg_Print(1, WSTR("nup = %d"), static_cast<int>(pdev->NUP));
    Dbg_Print(1, WSTR("scale ratio = %d / %d"), static_cast<int>(s), 1000);
    auto scaled = [s](int32_t v) { return static_cast<int32_t>(static_cast<long long>(v) * s / 1000); };
    auto down32 = [](int32_t v) { return static_cast<int32_t>(v & ~31); };
    if (Pdev_Is1Bit(pdev)) {
        p.XPaperSize = scaled(p.XPaperSize);
        p.YPaperSize = scaled(p.YPaperSize);
        p.xPhy = scaled(p.xPhy);
        p.yPhy = scaled(p.yPhy);
        p.XPrintingOffset = scaled(p.XPrintingOffset);
        p.YPrintingOffset = scaled(p.YPrintingOffset);
        p.XPhys = down32(p.XPhys);
        p.xPhy = down32(p.xPhy);
        p.YPhys = down32(p.YPhys);
        p.yPhy = down32(p.yPhy);
    } else {
        p.xPhy = static_cast<int32_t>(static_cast<long long>(p.xPhy) * s / 32000 * 32);
        p.yPhy = down32(scaled(p.yPhy));
    }
    if (pdev->orientation == DMORIENT_LANDSCAPE) {
        std::swap(p.XPhys, p.YPhys);
        std::swap(p.xPhy, p.yPhy);
        std::swap(p.XPaperSize, p.YPaperSize);
        std::swap(p.XPrintingOffset, p.YPrintingOffset);  // the margins turn with the sides
    }
    Dbg_Print(1, WSTR("XPaperSize = %d"), p.XPaperSize);
    Dbg_Print(1, WSTR("YPaperSize = %d"), p.YPaperSize);
    Dbg_Print(1, WSTR("XPhys = %d"), p.XPhys);
    Dbg_Print(1, WSTR("YPhys = %d"), p.YPhys);
    Dbg_Print(1, WSTR("outXPhys = %d"), p.xPhy);
    Dbg_Print(1, WSTR("outYPhys = %d"), p.yPhy);
    Dbg_Print(1, WSTR("XPrintingOffset = %d"), p.XPrintingOffset);
    Dbg_Print(1, WSTR("YPrintingOffset = %d"), p.YPrintingOffset);
    return 1;
}

int Enable_FillDevData(HANDLE hPrinter, PDEV* pdev, const DEVMODEW* pdmIn, LPCWSTR printerName) {
    DbgScope scope(WSTR("Enable_FillDevData"));
    if (!pdev) return 0;
    ENVIRONMENT& env = pdev->dm;
    DEVMODEW& dm = *Pdev_DevMode(pdev);
    PRIVDEVMODE& pdm = env.pdm;
    LPCWSTR ini = pdev->SettingsFile;

    // The printer's features as its capability record gives them.
    pdev->featureMask = GetFeatureCapability(ini) & 0x7F;
    Dbg_Print(1, WSTR("In"));
    Dbg_Print(1, WSTR("g_FirstPaperID = %d"), pdev->FirstPaperID);
    pdev->BeginID = PDEV_BEGIN_ID;
    pdev->dwFlags = 0;
    pdev->EndID = PDEV_END_ID;
    pdev->Size = sizeof(PDEV);

    // the device mode, and the paper it really names
    const BOOL metric = g_MetricFlag >= 0 ? g_MetricFlag : Lib_IsMetricCountryCached();
    SetDefaultDevMode(&env, printerName, metric);
    if (pdmIn && !ValidateSetDevMode(&env, pdmIn, DevmodeDeclaredSize(pdmIn)))
        Dbg_Error(WSTR("Enable_FillDevData"), WSTR("ValidateSetDevMode fail"));
    CheckPaperForm(hPrinter, pdev);

    // JBIG options and the raw port of a network printer.
    pdev->JBig_order = 0;
    pdev->JBig_options = 8;
    GetConfigInfo(hPrinter, kRawPortNumber);
    MISC_GetPrinterInfo(hPrinter, &pdev->PortType, pdev->PortName, PDEV_PORTNAME_CHARS, pdev->PrinterAddr,
                        PDEV_ADDRESS_CHARS);
    pdev->EcoSleep = 0;
    Dbg_Print(1, WSTR("ECO Sleep = %d"), static_cast<int>(pdev->EcoSleep));

    // the drawing format
    pdev->epType = DEV_1BPP;
    pdev->colorMode = PDEV_COLOR_MONO;
    if (pdm.QualityMode != 0 && pdm.ScaleRatio < 101 && pdm.ScaleOption == 2) {
        Dbg_Print(1, WSTR("QualityMode on"));
        pdev->epType = DEV_24BPP_RGB;
        pdev->colorMode = PDEV_COLOR_24_QUALITY;
    }
    if (pdm.ScaleOption == 1) {
        Dbg_Print(1, WSTR("GDI Fit page on"));
        pdev->epType = DEV_24BPP_RGB;
        pdev->colorMode = PDEV_COLOR_24_FIT;
        pdev->FitToPage = 1;
    }

    // duplex, page threads and their memory
    pdev->DuplexEnable = static_cast<SHORT>(pdm.DuplexEnable);
    pdev->DuplexMode = static_cast<SHORT>(pdm.Duplex);
    pdev->EnableThreadJBIG = static_cast<SHORT>(GetPrivateProfileIntW(kSecDebug, WSTR("ThreadJBIG"), 1, ini) != 0);
    if (Drv_GetOSCode() <= static_cast<DWORD>(MISC_OS_NT5)) {
        Dbg_Print(1, WSTR("old windows system"));
        pdev->EnableThreadJBIG = 0;
    }
    Dbg_Print(1, WSTR("EnableThreadJBIG = %d"), pdev->EnableThreadJBIG);
    Dbg_Print(1, WSTR("lpDevice->epType = %x"), pdev->epType);

    // twin colour and halftoning
    if (pdm.TwinColorEnable && pdm.QualityMode) {
        Dbg_Print(1, WSTR("GDI Mode/DEV_24BPP_RGB/FOR Twin-color!!"));
        pdev->epType = DEV_24BPP_RGB;
        pdev->colorMode = PDEV_COLOR_24_QUALITY;
        pdev->monoType = 0;
    } else {
        pdev->monoType = static_cast<SHORT>(pdm.MonochromeType);
    }
    pdev->textAsBlack = pdm.TextAsBlack;
    pdev->twinColor = pdm.TwinColorEnable;
    pdev->redThreshold = pdm.TwinColorDiff;
    pdev->ImageNumOfPage = pdev->twinColor ? 2 : 1;
    if (GetPrivateProfileIntW(kSecDebug, WSTR("ApplyHalftone"), 1, ini) == 0) {
        Dbg_Print(1, WSTR("ApplyHalftone/DEV_24BPP_RGB on!!"));
        pdev->epType = DEV_24BPP_RGB;
        pdev->colorMode = PDEV_COLOR_24_FIT;
    }
    // The page-slot budget follows the format the pages are really drawn
    // in: a page turned 24-bit by twin colour or by halftoning off takes
    // the memory of a 24-bit page.
    SetThreadBudget(pdev);

    // debug images and compression
    pdev->SaveBmp = 0;
    if (GetPrivateProfileIntW(kSecDebug, kKeyDebugLevel, 0, ini) != 0)
        pdev->SaveBmp = GetPrivateProfileIntW(kSecDebug, WSTR("SaveBmp"), 0, ini);
    pdev->compressMode = 1;
    if (pdev->featureMask & 0x10) pdev->compressMode = 3;
    if (pdev->featureMask & 0x40) pdev->compressMode = 0;
    pdev->Feature7 = (pdev->featureMask & 0x20) ? 1 : 0;
    if (Dbg_IsOn())
        pdev->compressMode = std::min<UINT>(
            GetPrivateProfileIntW(kSecDebug, WSTR("compressMode"), static_cast<INT>(pdev->compressMode), ini), 4);
    Dbg_Print(1, WSTR("JBig_order = %d"), pdev->JBig_order);
    Dbg_Print(1, WSTR("JBig_options = %d"), pdev->JBig_options);
    Dbg_Print(1, WSTR("Using lpDevice->compressMode = %d"), static_cast<int>(pdev->compressMode));

    // the working paper
    pdev->WorkPaperSize = dm.dmPaperSize;
    pdev->FixedPaperSize = pdm.FixedPaperSize;
    pdev->JobBuildEnable = pdm.JobBuildEnable;
    pdev->WorkPaperSize = Page_PaperSizeCheck(pdev);
    {
        const PAPERFORMAT& row = PaperRow(pdev->WorkPaperSize);
        pdev->paperFlags = row.PaperFlags;
        pdev->feeding = row.Feeding;
    }
    if (IsCustomPaper(pdev->WorkPaperSize)) {
        Dbg_Print(1, WSTR("CUSTOM_PAPER!"));
        pdev->paperFlags = 0x1000;
        pdev->feeding = dm.dmPaperLength >= dm.dmPaperWidth ? PAPER_FEED_SHORT_EDGE : PAPER_FEED_LONG_EDGE;
    }
    Dbg_Print(1, WSTR("m_PaperID = %d"), pdev->m_PaperID);
    Dbg_Print(1, WSTR("dmPaperSize = %d"), dm.dmPaperSize);
    Dbg_Print(1, WSTR("ScaleToPage = %d"), pdm.ScaleToPage);
    Dbg_Print(1, WSTR("WorkPaperSize = %d"), pdev->WorkPaperSize);

    // N-up, duplex
    pdev->NUP = std::max<DWORD>(pdm.NUP, 1);
    pdev->NUPBorder = pdm.NUPBorder;
    pdev->NUPLayoutStyle = std::max<DWORD>(pdm.NUPLayoutStyle, 1);
    Dbg_Print(1, WSTR("NUP = %d"), static_cast<int>(pdev->NUP));
    pdev->DuplexEnable = Page_DuplexEnableCheck(pdev);

    // watermark: the record is read by the watermark module; a driver
    // test program prints without one.
    WM_SetJobWatermark(pdev);

    // orientation
    pdev->orientation = dm.dmOrientation;
    Dbg_Print(1, WSTR("lpDevice->pdm.Orientation = %d"), pdm.Orientation);
    Dbg_Print(1, WSTR("lpDevice->dm.dmOrientation = %d"), dm.dmOrientation);
    Dbg_Print(1, WSTR("feeding = %d"), pdev->feeding);

    // image scale
    pdev->imgScale = 1000;
    if (pdev->NUP < 2 && dm.dmScale >= 25 && dm.dmScale <= 400 && pdm.ScaleRatio >= 25 && pdm.ScaleRatio <= 400)
        pdev->imgScale = static_cast<SHORT>((dm.dmScale * pdm.ScaleRatio / 100) * 10);
    if (pdev->FitToPage)
        pdev->imgScale = Lib_CalculatePaperResizeScale(pdm.ScaleOption, static_cast<int>(pdev->NUP), dm.dmPaperSize,
                                                       pdev->WorkPaperSize, dm.dmPaperWidth, dm.dmPaperLength, ini);
    else if (pdev->NUP != 1)
        pdev->imgScale = Lib_CalculatePaperResizeScale(2, static_cast<int>(pdev->NUP), dm.dmPaperSize,
                                                       pdev->WorkPaperSize, dm.dmPaperWidth, dm.dmPaperLength, ini);
    Dbg_Print(1, WSTR("pdm->dm.dmScale = %d"), dm.dmScale);
    Dbg_Print(1, WSTR("pdm->pdm.ScaleRatio = %d"), pdm.ScaleRatio);
    Dbg_Print(1, WSTR("lpDevice->imgScale = %d"), pdev->imgScale);

    // accounting, copies, spooling
    pdev->accountingEnable = pdm.AccountingEnable;
    pdev->SecLevel = 0;
    pdev->cCopies = static_cast<DWORD>(std::max<int>({static_cast<int>(pdm.Copies), dm.dmCopies, 0}));
    Dbg_Print(1, WSTR("cCopies = %d, work with collate"), static_cast<int>(pdev->cCopies));
    pdev->epPageCollate = (dm.dmCollate == 1 || pdm.Collate == 1) ? 1 : 0;
    Dbg_Print(1, WSTR("pdm->dm.dmCollate = %d"), dm.dmCollate);
    Dbg_Print(1, WSTR("pdm->pdm.Collate = %d"), pdm.Collate);
    Dbg_Print(1, WSTR("epPageCollate = %d"), static_cast<int>(pdev->epPageCollate));
    pdev->epPageReverse = pdm.ReverseOrder;
    Dbg_Print(1, WSTR("epPageReverse = %d"), static_cast<int>(pdev->epPageReverse));
    Enable_SetQuickDuplex(pdev);
    pdev->FlushJobBuildData = 0;
    pdev->fMySpool = Enable_SaveToFileCheck(pdev);
    if (pdev->epPageCollate == 0) {
        pdev->cCopies = 1;
        Dbg_Print(1, WSTR("cCopies = %d, work with collate"), 1);
    }
    Dbg_Print(1, WSTR("fMySpool = %d"), static_cast<int>(pdev->fMySpool));

    // output switches and printer codes
    pdev->wmApplyMode = pdm.WMBGApply;
    pdev->density = pdm.Density;
    pdev->tonerSaving = pdm.TonerSaving;
    pdev->negative = pdm.Negative;
    pdev->trayCode = static_cast<SHORT>(Lib_GetTrayCode(dm.dmDefaultSource));
    pdev->mediaCode = static_cast<SHORT>(Lib_GetMediaCode(static_cast<LONG>(dm.dmMediaType)));
    pdev->resolution = static_cast<DWORD>(LocateResCode(dm.dmPrintQuality));
    Dbg_Print(1, WSTR("retCode = %d"), static_cast<int>(pdev->resolution));

    // the current paper record (the form was checked with the device mode above)
    Lres_CalPaperFormat(dm.dmPaperSize, dm.dmPaperWidth, dm.dmPaperLength, dm.dmOrientation,
                        static_cast<int>(pdev->resolution), 1000, static_cast<int>(pdev->NUP),
                        static_cast<int>(pdev->PageMargin), &pdev->curPaper);
    pdev->imgScale = ClampScale(pdev, pdev->imgScale);
    Enable_ResetPaperFormat(pdev);

    LogSummary(pdev);
    return 1;
}
