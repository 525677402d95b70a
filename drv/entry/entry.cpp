// Module entry of the render library: the load-time step (test-host
// detection), the OS code (read on first use), the driver function table GDI
// asks for, the user-mode query, and the pool of PDEV records used under
// driver test programs.
//
// The OS code is not read at load: reading it opens the registry, which
// creates the machine root, and merely loading the library must not do that
// (a test sets its own root only after the library is loaded).
//
// The pool: driver test programs open and close device contexts from many
// threads at a high rate, so their records come from one block of 32 records
// allocated with the driver. A slot belongs to one live device context at a
// time; its owner (the thread that holds it) is claimed with a
// compare-and-swap from 0, so two contexts never share a record. A thread
// that enables a context again after it disabled its last one gets its
// former slot back when that is still free.
#include "band/hooks.h"
#include "common/dbg.h"
#include "common/misc.h"
#include "common/paper.h"
#include "entry/oscode.h"
#include "pdev.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>

DWORD g_IsDTM = 0;
DWORD g_OSCode = 0;
INT g_MetricFlag = -1;

namespace {

// A table entry: GDI calls each function through its own signature.
template <class F>
inline PFN Fn(F f) {
    return reinterpret_cast<PFN>(reinterpret_cast<void (*)()>(f));
}

// The driver function table, in the order GDI receives it.
const DRVFN kDrvFuncs[] = {
    {INDEX_DrvDisableDriver, Fn(&DrvDisableDriver)},
    {INDEX_DrvEnablePDEV, Fn(&DrvEnablePDEV)},
    {INDEX_DrvResetPDEV, Fn(&DrvResetPDEV)},
    {INDEX_DrvCompletePDEV, Fn(&DrvCompletePDEV)},
    {INDEX_DrvDisablePDEV, Fn(&DrvDisablePDEV)},
    {INDEX_DrvEnableSurface, Fn(&DrvEnableSurface)},
    {INDEX_DrvDisableSurface, Fn(&DrvDisableSurface)},
    {INDEX_DrvLineTo, Fn(&DrvLineTo)},
    {INDEX_DrvStrokePath, Fn(&DrvStrokePath)},
    {INDEX_DrvStrokeAndFillPath, Fn(&DrvStrokeAndFillPath)},
    {INDEX_DrvFillPath, Fn(&DrvFillPath)},
    {INDEX_DrvRealizeBrush, Fn(&DrvRealizeBrush)},
    {INDEX_DrvDitherColor, Fn(&DrvDitherColor)},
    {INDEX_DrvBitBlt, Fn(&DrvBitBlt)},
    {INDEX_DrvStretchBlt, Fn(&DrvStretchBlt)},
    {INDEX_DrvCopyBits, Fn(&DrvCopyBits)},
    {INDEX_DrvPlgBlt, Fn(&DrvPlgBlt)},
    {INDEX_DrvAlphaBlend, Fn(&DrvAlphaBlend)},
    {INDEX_DrvGradientFill, Fn(&DrvGradientFill)},
    {INDEX_DrvTransparentBlt, Fn(&DrvTransparentBlt)},
    {INDEX_DrvPaint, Fn(&DrvPaint)},
    {INDEX_DrvGetGlyphMode, Fn(&DrvGetGlyphMode)},
    {INDEX_DrvTextOut, Fn(&DrvTextOut)},
    {INDEX_DrvSendPage, Fn(&DrvSendPage)},
    {INDEX_DrvStartPage, Fn(&DrvStartPage)},
    {INDEX_DrvStartDoc, Fn(&DrvStartDoc)},
    {INDEX_DrvEndDoc, Fn(&DrvEndDoc)},
    {INDEX_DrvStartBanding, Fn(&DrvStartBanding)},
    {INDEX_DrvNextBand, Fn(&DrvNextBand)},
    {INDEX_DrvQueryPerBandInfo, Fn(&DrvQueryPerBandInfo)},
    {INDEX_DrvEscape, Fn(&DrvEscape)},
};
static_assert(std::size(kDrvFuncs) == 31);

constexpr ULONG kRequestVersion = DDI_DRIVER_VERSION_NT4;  // 0x20000
constexpr ULONG kEnableDataSize = sizeof(DRVENABLEDATA);   // 16

// The pool.
struct PdevPool {
    PDEV* block = nullptr;                          // PDEV_POOL_SLOTS records (LocalAlloc)
    PDEV* slots[PDEV_POOL_SLOTS] = {};
    std::atomic<DWORD> owners[PDEV_POOL_SLOTS] = {};  // thread holding the slot, 0 when free
    std::atomic<DWORD> lastOwner[PDEV_POOL_SLOTS] = {};  // thread that held it last
};
PdevPool g_pool;

// The OS code: g_OSCode, accessed atomically here, set once on first use.
static_assert(alignof(DWORD) >= std::atomic_ref<DWORD>::required_alignment);
std::once_flag g_osCodeOnce;
std::atomic_ref<DWORD> OsCodeRef() { return std::atomic_ref<DWORD>(g_OSCode); }

// The test-host part of the load-time step: only the executable's name.
DWORD DetectHost(LPCWSTR exePath) {
    WCHAR own[MAX_PATH + 1] = {};
    if (!exePath) {
        const DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) own[0] = 0;
        exePath = own;
    }
    g_IsDTM = MISC_IsDTM(exePath);
    return g_IsDTM;
}

}  // namespace

// --- load time ---

DWORD Drv_GetOSCode() {
    std::call_once(g_osCodeOnce, [] { OsCodeRef().store(static_cast<DWORD>(MISC_GetOSVersion())); });
    return OsCodeRef().load();
}

DWORD Drv_SetHostExecutable(LPCWSTR exePath) {
    const DWORD dtm = DetectHost(exePath);
    // The OS code is read again too. The first-use read has finished (or is
    // waited for) before the new value is stored, so it cannot overwrite it.
    std::call_once(g_osCodeOnce, [] {});
    OsCodeRef().store(static_cast<DWORD>(MISC_GetOSVersion()));
    return dtm;
}

// What DllMain does at process attach, run when the library is loaded: the
// test-host detection only (the OS code waits for its first use).
__attribute__((constructor)) static void DrvProcessAttach() { DetectHost(nullptr); }

// --- module entry points ---

ZEP7K1_EXPORT BOOL DrvQueryDriverInfo(DWORD dwMode, PVOID pBuffer, DWORD cbBuf, PDWORD pcbNeeded) {
    DbgScope scope(WSTR("DrvQueryDriverInfo"));
    if (dwMode != DRVQUERY_USERMODE) {
        Dbg_Error(WSTR("DrvQueryDriverInfo"), WSTR("%s:: Unknown dwMode in DrvQueryDriverInfo: %d"),
                  WSTR("DrvQueryDriverInfo"), static_cast<int>(dwMode));
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (pcbNeeded) *pcbNeeded = sizeof(DWORD);
    if (!pBuffer || cbBuf < sizeof(DWORD)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const DWORD userMode = 1;
    std::memcpy(pBuffer, &userMode, sizeof userMode);
    return TRUE;
}

ZEP7K1_EXPORT BOOL DrvEnableDriver(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA* pded) {
    DbgScope scope(WSTR("DrvEnableDriver"));
    Dbg_Print(1, WSTR("EngineVersion=%08lx, Request=%08lx"), iEngineVersion, kRequestVersion);
    if (iEngineVersion < kRequestVersion) {
        Dbg_Error(WSTR("DrvEnableDriver"), WSTR("EngineVersion(%08lx) < Request(%08lx)"), iEngineVersion,
                  kRequestVersion);
        SetLastError(ERROR_BAD_DRIVER_LEVEL);
        return FALSE;
    }
    if (cj < kEnableDataSize || !pded) {
        Dbg_Error(WSTR("DrvEnableDriver"), WSTR("cb=%ld, should be %ld"), static_cast<LONG>(cj),
                  static_cast<LONG>(kEnableDataSize));
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    g_MetricFlag = -1;
    pded->iDriverVersion = kRequestVersion;
    pded->c = static_cast<ULONG>(std::size(kDrvFuncs));
    pded->pdrvfn = const_cast<DRVFN*>(kDrvFuncs);

    g_MetricFlag = IsMetricCountry() ? 1 : 0;
    if (Drv_GetOSCode() < static_cast<DWORD>(MISC_OS_OTHER)) {
        OsCodeRef().store(static_cast<DWORD>(MISC_OS_OTHER));
        Dbg_Error(WSTR("DrvEnableDriver"), WSTR("Get OS version maybe Fail!"));
    }

    if (!Enable_InitCachedMem()) Dbg_Error(WSTR("DrvEnableDriver"), WSTR("Enable_InitCachedMem Fail"));
    return TRUE;
}

ZEP7K1_EXPORT void DrvDisableDriver() {
    DbgScope scope(WSTR("DrvDisableDriver"));
    if (g_pool.block) {
        LocalFree(g_pool.block);
        g_pool.block = nullptr;
        for (int i = 0; i < PDEV_POOL_SLOTS; ++i) {
            g_pool.slots[i] = nullptr;
            g_pool.owners[i].store(0);
            g_pool.lastOwner[i].store(0);
        }
    }
}

// --- the pool ---

int Enable_InitCachedMem() {
    DbgScope scope(WSTR("Enable_InitCachedMem"));
    if (g_pool.block) return 1;  // a second DrvEnableDriver keeps the records in use
    auto* block = static_cast<PDEV*>(LocalAlloc(LMEM_ZEROINIT, sizeof(PDEV) * PDEV_POOL_SLOTS));
    if (!block) {
        Dbg_Error(WSTR("Enable_InitCachedMem"), WSTR("Alloc cache memory fail!"));
        return 0;
    }
    g_pool.block = block;
    for (int i = 0; i < PDEV_POOL_SLOTS; ++i) {
        g_pool.slots[i] = block + i;
        std::memset(static_cast<void*>(g_pool.slots[i]), 0, sizeof(PDEV));
        g_pool.owners[i].store(0);
        g_pool.lastOwner[i].store(0);
    }
    return 1;
}

namespace {

// Claims slot i for thread tid when it is free.
bool ClaimSlot(int i, DWORD tid) {
    DWORD expected = 0;
    if (!g_pool.owners[i].compare_exchange_strong(expected, tid, std::memory_order_acq_rel)) return false;
    g_pool.lastOwner[i].store(tid, std::memory_order_relaxed);
    return true;
}

PDEV* GetPoolRecord() {
    if (!g_pool.block) {
        Dbg_Print(1, WSTR("Out, rc = %d"), 0);
        return nullptr;
    }
    const DWORD tid = GetCurrentThreadId();
    Dbg_Print(1, WSTR("Find exist memory start"));
    for (int i = 0; i < PDEV_POOL_SLOTS; ++i) {
        if (g_pool.lastOwner[i].load(std::memory_order_relaxed) == tid && ClaimSlot(i, tid)) {
            Dbg_Print(1, WSTR("found exist memory index %d."), i);
            std::memset(static_cast<void*>(g_pool.slots[i]), 0, sizeof(PDEV));
            return g_pool.slots[i];
        }
    }
    for (int i = 0; i < PDEV_POOL_SLOTS; ++i) {
        if (ClaimSlot(i, tid)) {
            Dbg_Print(1, WSTR("Got new one cache memory at index [%d]"), i);
            Dbg_Print(1, WSTR("Got new one cache memory at addr [%d]"),
                      static_cast<int>(reinterpret_cast<uintptr_t>(g_pool.slots[i]) & 0x7FFFFFFF));
            std::memset(static_cast<void*>(g_pool.slots[i]), 0, sizeof(PDEV));
            return g_pool.slots[i];
        }
    }
    Dbg_Error(WSTR("Enable_GetCachedMem"), WSTR("Got cache memory fail!"));
    return nullptr;
}

}  // namespace

PDEV* Enable_GetCachedMem() {
    DbgScope scope(WSTR("Enable_GetCachedMem"));
    if (g_IsDTM) return GetPoolRecord();
    Dbg_Print(1, WSTR("Got PDEV memory"));
    return static_cast<PDEV*>(LocalAlloc(LMEM_ZEROINIT, sizeof(PDEV)));
}

void Enable_FreeCachedMem(PDEV* pdev) {
    DbgScope scope(WSTR("Enable_FreeCachedMem"));
    if (!pdev) return;
    // A record from the pool goes back to the pool whatever the mode is now.
    if (g_pool.block && pdev >= g_pool.block && pdev < g_pool.block + PDEV_POOL_SLOTS) {
        for (int i = 0; i < PDEV_POOL_SLOTS; ++i) {
            if (g_pool.slots[i] != pdev) continue;
            // Zeroed before the slot is given back, so the next owner never
            // sees this context's contents.
            std::memset(static_cast<void*>(pdev), 0, sizeof(PDEV));
            const DWORD previous = g_pool.owners[i].exchange(0, std::memory_order_acq_rel);
            Dbg_Print(1, WSTR("feedback cache memory, [%d] = flag = %d"), i, static_cast<int>(previous));
            return;
        }
    }
    if (g_IsDTM) {
        Dbg_Error(WSTR("Enable_FreeCachedMem"), WSTR("feedback cache memory fail!"));
        return;
    }
    Dbg_Print(1, WSTR("free PDEV memory"));
    LocalFree(pdev);
}
