// Module entry of the interface library: DllMain, the module state, the
// test-host check and the working copies of the paper, tray and media
// tables.
//
// Nothing at load reads the registry or the settings files: reading them
// creates the machine root, and merely loading the library must not do that
// (a test or host sets its root after loading). The metric flag and the OS
// code are therefore computed on first use and kept, where the attach step
// would compute them at once.
#include "common/dbg.h"
#include "common/misc.h"
#include "cap.h"
#include "common/records.h"
#include "ui.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

std::atomic<HMODULE> g_hModule{nullptr};
std::atomic<int> g_MetricFlag{-1};  // -1 not yet known, 1 metric, 0 not
std::once_flag g_metricOnce;
std::atomic<DWORD> g_OSCode{0};
std::once_flag g_osOnce;
std::atomic<DWORD> g_IsDTM{0};

// The working tables. Rebuilt (whole) by the calls that read them; every
// call that rebuilds them reads them on the same thread right afterwards.
PAPERFORMAT g_papers[PAPER_TABLE_ROWS + 1];
PAPERSOURCEINFO g_trays[PAPER_SOURCE_TABLE_ROWS + 1];
MEDIATYPEINFO g_media[MEDIA_TABLE_ROWS + 1];
std::mutex g_tablesMutex;

DWORD DetectHost(LPCWSTR exePath) {
    WCHAR own[MAX_PATH + 1] = {};
    if (!exePath) {
        const DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) own[0] = 0;
        exePath = own;
    }
    const DWORD dtm = MISC_IsDTM(exePath);
    g_IsDTM.store(dtm);
    return dtm;
}

}  // namespace

DWORD Util_SetHostExecutable(LPCWSTR exePath) { return DetectHost(exePath); }
DWORD Util_IsDTM() { return g_IsDTM.load(); }

HMODULE Util_GetModule() {
    HMODULE m = g_hModule.load();
    if (m) return m;
    // The loader registers the module only after its constructors ran, so
    // the handle is looked up on first use, by either name the host used.
    m = GetModuleHandleW(WSTR("Zep7k1ui.dll"));
    if (!m) m = GetModuleHandleW(WSTR("libZep7k1ui.so"));
    if (m) g_hModule.store(m);
    return m;
}

int Util_GetMetricFlag() {
    std::call_once(g_metricOnce, [] { g_MetricFlag.store(Lib_IsMetricCountryCached() ? 1 : 0); });
    return g_MetricFlag.load();
}

DWORD Util_GetOSCode() {
    std::call_once(g_osOnce, [] { g_OSCode.store(static_cast<DWORD>(MISC_GetOSVersion())); });
    return g_OSCode.load();
}

BOOL Util_GetSettingsFile(LPWSTR path) {
    if (!path) return FALSE;
    path[0] = 0;
    if (MISC_GetPathName(path, MAX_PATH, MISC_REQ_SETTINGS) != 1) {
        path[0] = 0;
        return FALSE;
    }
    return TRUE;
}

BOOL Util_EnterCall(LPWSTR settingsFile) {
    const BOOL ok = Util_GetSettingsFile(settingsFile);
    Dbg_Init(DBG_MODULE_UI, ok ? settingsFile : nullptr);
    return ok;
}

// --- the working tables ---

void Util_InitWorkingTables(LPCWSTR settingsFile) {
    DbgScope scope(WSTR("Util_InitWorkingTables"));
    std::lock_guard<std::mutex> lock(g_tablesMutex);
    Lib_CopyWorkingTables(g_papers, PAPER_TABLE_ROWS + 1, g_trays, PAPER_SOURCE_TABLE_ROWS + 1, g_media,
                          MEDIA_TABLE_ROWS + 1);
    // The user-defined size, tenths of a millimetre in the settings file,
    // hundredths in the table. Read values are kept within what the
    // device-mode members (SHORT) hold, so the product fits in 32 bits.
    int width = 760, length = 1270;
    if (settingsFile && settingsFile[0]) {
        width = static_cast<int>(GetPrivateProfileIntW(kSecPrinterInfo, WSTR("Custom width"), 760, settingsFile));
        length = static_cast<int>(GetPrivateProfileIntW(kSecPrinterInfo, WSTR("Custom height"), 1270, settingsFile));
    }
    if (width <= 0 || width > 32767) width = 760;
    if (length <= 0 || length > 32767) length = 1270;
    for (int i = 0; i < PAPER_TABLE_ROWS && g_papers[i].code != 0; ++i) {
        if (g_papers[i].code == PAPER_CODE_USER && (g_papers[i].Enabled & 1)) {
            g_papers[i].PaperWidth = width * 10;
            g_papers[i].PaperLength = length * 10;
        }
    }
    Dbg_Print(1, WSTR("Custom width = %d, Custom height = %d"), width, length);
}

void Util_ApplyCapability(LPCWSTR settingsFile) {
    DbgScope scope(WSTR("Util_ApplyCapability"));
    if (!settingsFile || !settingsFile[0]) return;
    std::lock_guard<std::mutex> lock(g_tablesMutex);
    GetPaperCapability(settingsFile, g_papers);
    GetMediaCapability(settingsFile, g_media);
    GetTrayCapability(settingsFile, g_trays);
}

void Util_SnapshotWorkingTables(WORKING_TABLES* out) {
    if (!out) return;
    std::lock_guard<std::mutex> lock(g_tablesMutex);
    std::memcpy(out->papers, g_papers, sizeof g_papers);
    std::memcpy(out->trays, g_trays, sizeof g_trays);
    std::memcpy(out->media, g_media, sizeof g_media);
}

void Util_SetWorkingUserSize(int width, int length) {
    std::lock_guard<std::mutex> lock(g_tablesMutex);
    for (int i = 0; i < PAPER_TABLE_ROWS && g_papers[i].code != 0; ++i)
        if (g_papers[i].code == PAPER_CODE_USER) {
            g_papers[i].PaperWidth = width * 10;
            g_papers[i].PaperLength = length * 10;
        }
}

PAPERFORMAT* Util_WorkingPapers() { return g_papers; }
PAPERSOURCEINFO* Util_WorkingTrays() { return g_trays; }
MEDIATYPEINFO* Util_WorkingMedia() { return g_media; }

int Util_GetMaxPageWidth(LPCWSTR settingsFile) {
    int maxWidth = 2159;
    if (settingsFile && settingsFile[0])
        maxWidth = static_cast<int>(GetPrivateProfileIntW(kSecDebug, WSTR("MaxPageWidth"), 2159, settingsFile));
    if (maxWidth < 760) maxWidth = 760;
    if (maxWidth > 32767) maxWidth = 32767;
    return maxWidth;
}

// --- DllMain ---

ZEP7K1_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        if (instance) g_hModule.store(reinterpret_cast<HMODULE>(instance));
        g_MetricFlag.store(-1);
        DetectHost(nullptr);
        break;
    case DLL_PROCESS_DETACH:
        // The previews' bitmaps are released here once the pages load them.
        break;
    default: break;
    }
    return TRUE;
}

// The loader of this platform runs no DllMain: the library's constructor and
// destructor play process attach and detach.
__attribute__((constructor)) static void UiProcessAttach() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
__attribute__((destructor)) static void UiProcessDetach() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }
