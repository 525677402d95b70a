// The render library's entry: the function table and version checks, the
// user-mode query, the device context's life cycle and validation, the pool
// of records under driver test programs, the capabilities reported to GDI,
// the escapes, and the built library loaded by path as GDI loads it.
#include "band/hooks.h"
#include "common/dbg.h"
#include "common/devmode.h"
#include "common/misc.h"
#include "common/paper.h"
#include "pdev.h"
#include "drvfixture.h"
#include "testroot.h"

#include "win32/profile.h"
#include "win32/spooler.h"
#include "zplat/gdi.h"
#include "zplat/hooks.h"
#include "zplat/root.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

struct DevMode {
    alignas(8) ENVIRONMENT env;
    DevMode() {
        SetDefaultDevMode(&env, u"Zep7k1", TRUE);
        env.pdm.QualityMode = 0;
        env.pdm.TwinColorEnable = 0;
        env.pdm.TextAsBlack = 0;
        env.pdm.Density = 4;
    }
    DEVMODEW* dm() { return reinterpret_cast<DEVMODEW*>(&env); }
};

// A device context as GDI makes one: engine device, PDEV, completed, with
// its device surface locked for the entry points that take a surface.
struct Context {
    HDEV hdev = nullptr;
    PDEV* pdev = nullptr;
    HSURF hsurf = nullptr;
    SURFOBJ* pso = nullptr;
    GDIINFO gi{};
    DEVINFO di{};
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    bool Open(DevMode& d, HANDLE printer = nullptr, bool surface = true) {
        hdev = zplat::GdiCreateDevice();
        pdev = reinterpret_cast<PDEV*>(DrvEnablePDEV(d.dm(), nullptr, 0, nullptr, sizeof gi, reinterpret_cast<ULONG*>(&gi),
                                                     sizeof di, &di, hdev, d.env.dm.dmDeviceName, printer));
        if (!pdev) return false;
        zplat::GdiSetDevicePdev(hdev, reinterpret_cast<DHPDEV>(pdev));
        DrvCompletePDEV(reinterpret_cast<DHPDEV>(pdev), hdev);
        if (!surface) return true;
        hsurf = DrvEnableSurface(reinterpret_cast<DHPDEV>(pdev));
        if (!hsurf) return false;
        pso = EngLockSurface(hsurf);
        return pso != nullptr;
    }
    ~Context() {
        if (pso) EngUnlockSurface(pso);
        if (pdev) {
            DrvDisableSurface(reinterpret_cast<DHPDEV>(pdev));
            DrvDisablePDEV(reinterpret_cast<DHPDEV>(pdev));
        }
        if (hdev) zplat::GdiDeleteDevice(hdev);
    }
};

class DriverEntry : public ::testing::Test {
protected:
    void SetUp() override {
        zplat::SetMemoryStatusHook([](MEMORYSTATUS* s) { s->dwAvailPhys = SIZE_T{420} << 20; });
        WCHAR path[MAX_PATH] = {};
        ASSERT_EQ(MISC_GetPathName(path, MAX_PATH, MISC_REQ_SETTINGS), 1);
        settings = path;
        Drv_SetHostExecutable(u"C:\\Program Files\\app\\writer.exe");
    }
    void TearDown() override {
        zplat::SetDebugOutputHook(nullptr);
        if (traceOn) SetTrace(false);
        zplat::SetMemoryStatusHook(nullptr);
        Drv_SetHostExecutable(nullptr);
    }
    void Setting(const char16_t* section, const char16_t* key, const char16_t* value) {
        ASSERT_TRUE(WritePrivateProfileStringW(section, key, value, settings.c_str()));
    }
    // Trace lines of this module, captured from the debugger output. The
    // switch file turns the trace on and off for the whole process.
    void SetTrace(bool on) {
        zt::SetDrvTrace(on, settings);
        if (HasFatalFailure()) return;
        traceOn = on;
        lines.clear();
        if (on) zplat::SetDebugOutputHook([this](const std::u16string& l) { lines.push_back(U8(l)); });
    }
    bool Traced(const std::string& text) const {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    // Plays another operating system (registry of the machine root), as seen
    // from the next load of the library.
    void PlayOs(DWORD major, DWORD minor) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"software\\microsoft\\windows nt\\currentversion", &key),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"Major", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&major), 4), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"Minor", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&minor), 4), ERROR_SUCCESS);
        RegCloseKey(key);
        Drv_SetHostExecutable(u"C:\\Program Files\\app\\writer.exe");
    }

    zt::TempRoot root;
    zt::FakeClockScope clock;
    std::u16string settings;
    std::vector<std::string> lines;
    bool traceOn = false;
};

// --- module entry ---

TEST_F(DriverEntry, FunctionTableOrderAndIndices) {
    struct Entry {
        ULONG index;
        PFN fn;
    };
    auto fn = [](auto f) { return reinterpret_cast<PFN>(reinterpret_cast<void (*)()>(f)); };
    const Entry expected[] = {
        {8, fn(&DrvDisableDriver)},      {0, fn(&DrvEnablePDEV)},        {7, fn(&DrvResetPDEV)},
        {1, fn(&DrvCompletePDEV)},       {2, fn(&DrvDisablePDEV)},       {3, fn(&DrvEnableSurface)},
        {4, fn(&DrvDisableSurface)},     {31, fn(&DrvLineTo)},           {14, fn(&DrvStrokePath)},
        {16, fn(&DrvStrokeAndFillPath)}, {15, fn(&DrvFillPath)},         {12, fn(&DrvRealizeBrush)},
        {13, fn(&DrvDitherColor)},       {18, fn(&DrvBitBlt)},           {20, fn(&DrvStretchBlt)},
        {19, fn(&DrvCopyBits)},          {70, fn(&DrvPlgBlt)},           {71, fn(&DrvAlphaBlend)},
        {68, fn(&DrvGradientFill)},      {74, fn(&DrvTransparentBlt)},   {17, fn(&DrvPaint)},
        {37, fn(&DrvGetGlyphMode)},      {23, fn(&DrvTextOut)},          {32, fn(&DrvSendPage)},
        {33, fn(&DrvStartPage)},         {35, fn(&DrvStartDoc)},         {34, fn(&DrvEndDoc)},
        {57, fn(&DrvStartBanding)},      {58, fn(&DrvNextBand)},         {75, fn(&DrvQueryPerBandInfo)},
        {24, fn(&DrvEscape)},
    };
    DRVENABLEDATA ded{};
    ASSERT_TRUE(DrvEnableDriver(0x20000, sizeof ded, &ded));
    EXPECT_EQ(ded.iDriverVersion, 0x20000u);
    ASSERT_EQ(ded.c, 31u);
    for (ULONG i = 0; i < ded.c; ++i) {
        EXPECT_EQ(ded.pdrvfn[i].iFunc, expected[i].index) << "entry " << i + 1;
        EXPECT_EQ(ded.pdrvfn[i].pfn, expected[i].fn) << "entry " << i + 1;
    }
    DrvDisableDriver();
}

TEST_F(DriverEntry, EngineVersionAndSizeChecks) {
    SetTrace(true);
    struct Case {
        ULONG version;
        ULONG size;
        BOOL ok;
        DWORD error;
        const char* message;
    };
    const Case cases[] = {
        {0x20000, 16, TRUE, 0, nullptr},
        {0x30100, 64, TRUE, 0, nullptr},
        {0x1FFFF, 16, FALSE, ERROR_BAD_DRIVER_LEVEL, "EngineVersion(0001ffff) < Request(00020000)"},
        {0x20000, 15, FALSE, ERROR_INVALID_PARAMETER, "cb=15, should be 16"},
    };
    for (const Case& c : cases) {
        lines.clear();
        DRVENABLEDATA ded{};
        SetLastError(0);
        EXPECT_EQ(DrvEnableDriver(c.version, c.size, &ded), c.ok) << std::hex << c.version << " " << c.size;
        if (c.ok) {
            EXPECT_EQ(ded.c, 31u);
            DrvDisableDriver();
        } else {
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(ded.c, 0u) << "nothing is filled on failure";
            EXPECT_TRUE(Traced(c.message)) << c.message;
        }
    }
}

TEST_F(DriverEntry, QueryDriverInfo) {
    SetTrace(true);
    BYTE buffer[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    DWORD needed = 0;
    SetLastError(0);
    EXPECT_FALSE(DrvQueryDriverInfo(DRVQUERY_USERMODE, buffer, 3, &needed));
    EXPECT_EQ(needed, 4u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(buffer[0], 0xAA) << "a short buffer is not written";

    EXPECT_TRUE(DrvQueryDriverInfo(DRVQUERY_USERMODE, buffer, 4, &needed));
    DWORD value = 0;
    std::memcpy(&value, buffer, 4);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(buffer[4], 0xAA);

    EXPECT_FALSE(DrvQueryDriverInfo(DRVQUERY_USERMODE, nullptr, 4, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    needed = 77;
    EXPECT_FALSE(DrvQueryDriverInfo(2, buffer, 8, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(needed, 77u);
    EXPECT_TRUE(Traced("DrvQueryDriverInfo:: Unknown dwMode in DrvQueryDriverInfo: 2"));
}

TEST_F(DriverEntry, TestHostDetection) {
    struct Case {
        const char16_t* exe;
        DWORD dtm;
    };
    const Case cases[] = {
        {u"C:\\kits\\printdrvstress.exe", 1},
        {u"C:\\kits\\PRINTDRVSTRESS.EXE", 1},
        {u"D:\\x\\PrDeviceCapabilities.exe", 1},
        {u"PGremlin2.exe", 1},
        {u"C:\\pgremlin2.exe.old", 1},           // the beginning of the name counts
        {u"C:\\printdrvstress.exe\\writer.exe", 0},  // only the file name
        {u"C:\\kits\\printdrv.exe", 0},
        {u"C:\\kits\\PGremlin.exe", 0},
        {u"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(MISC_IsDTM(c.exe), c.dtm) << U8(c.exe);
    EXPECT_EQ(MISC_IsDTM(nullptr), 0u);
    EXPECT_EQ(Drv_SetHostExecutable(u"C:\\kits\\PGremlin2.exe"), 1u);
    EXPECT_EQ(g_IsDTM, 1u);
}

TEST_F(DriverEntry, OsCodeIsRaisedToAtLeast128) {
    PlayOs(4, 0);
    EXPECT_EQ(g_OSCode, static_cast<DWORD>(MISC_OS_NT4));
    SetTrace(true);
    DRVENABLEDATA ded{};
    ASSERT_TRUE(DrvEnableDriver(0x20000, sizeof ded, &ded));
    EXPECT_EQ(g_OSCode, 128u);
    EXPECT_TRUE(Traced("Get OS version maybe Fail!"));
    DrvDisableDriver();
}

// --- the pool under driver test programs ---

TEST_F(DriverEntry, PoolGivesAThreadItsSlotBackButNeverTwoLiveContexts) {
    Drv_SetHostExecutable(u"C:\\kits\\printdrvstress.exe");
    DevMode d;
    // No pool before DrvEnableDriver: no context.
    EXPECT_EQ(DrvEnablePDEV(d.dm(), nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr), nullptr);

    DRVENABLEDATA ded{};
    ASSERT_TRUE(DrvEnableDriver(0x20000, sizeof ded, &ded));
    auto enable = [&] {
        return reinterpret_cast<PDEV*>(
            DrvEnablePDEV(d.dm(), nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr));
    };
    PDEV* first = enable();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(Pdev_IsValid(first));
    DrvDisablePDEV(reinterpret_cast<DHPDEV>(first));
    EXPECT_EQ(first->BeginID, 0u) << "a returned record is zeroed";

    // The same thread enables again: its slot.
    PDEV* again = enable();
    EXPECT_EQ(again, first);
    // A second live context on the same thread: another record.
    PDEV* second = enable();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, again);
    EXPECT_TRUE(Pdev_IsValid(again));

    // Another thread gets a record of its own.
    PDEV* other = nullptr;
    std::thread([&] { other = enable(); }).join();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, again);
    EXPECT_NE(other, second);

    // 32 records in all: the 33rd live context fails.
    std::vector<PDEV*> more;
    for (int i = 0; i < 40; ++i)
        if (PDEV* p = enable()) more.push_back(p);
    EXPECT_EQ(more.size(), 32u - 3u);
    std::set<PDEV*> distinct(more.begin(), more.end());
    distinct.insert({again, second, other});
    EXPECT_EQ(distinct.size(), 32u);

    for (PDEV* p : distinct) DrvDisablePDEV(reinterpret_cast<DHPDEV>(p));
    DrvDisableDriver();
}

TEST_F(DriverEntry, PoolClaimsAreExclusiveAcrossThreads) {
    Drv_SetHostExecutable(u"C:\\kits\\printdrvstress.exe");
    DRVENABLEDATA ded{};
    ASSERT_TRUE(DrvEnableDriver(0x20000, sizeof ded, &ded));
    constexpr int kThreads = 8, kRounds = 20;
    std::vector<std::vector<PDEV*>> got(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> overlaps{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                PDEV* a = Enable_GetCachedMem();
                PDEV* b = Enable_GetCachedMem();
                if (!a || !b || a == b) ++overlaps;
                // Mark the records as this thread's and check nobody else writes them.
                if (a) a->CurrentID = static_cast<DWORD>(t * 1000 + r);
                if (b) b->CurrentID = static_cast<DWORD>(t * 1000 + r);
                std::this_thread::yield();
                if (a && a->CurrentID != static_cast<DWORD>(t * 1000 + r)) ++overlaps;
                if (b && b->CurrentID != static_cast<DWORD>(t * 1000 + r)) ++overlaps;
                Enable_FreeCachedMem(a);
                Enable_FreeCachedMem(b);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(overlaps.load(), 0);
    DrvDisableDriver();
}

TEST_F(DriverEntry, OutsideTestProgramsEachContextHasItsOwnRecord) {
    DevMode d;
    Context a, b;
    ASSERT_TRUE(a.Open(d, nullptr, false));
    ASSERT_TRUE(b.Open(d, nullptr, false));
    EXPECT_NE(a.pdev, b.pdev);
}

// --- validation ---

TEST_F(DriverEntry, ValidationOrder) {
    DevMode d;
    Context c;
    ASSERT_TRUE(c.Open(d));
    EXPECT_EQ(ValidatePDEVFromSurfObj(c.pso), c.pdev);
    SetTrace(true);

    SetLastError(0);
    EXPECT_EQ(ValidatePDEVFromSurfObj(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(Traced("Null Pso"));

    SURFOBJ noPdev = *c.pso;
    noPdev.dhpdev = nullptr;
    EXPECT_EQ(ValidatePDEVFromSurfObj(&noPdev), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACCESS));
    EXPECT_TRUE(Traced("NULL lpDevice"));

    // Everything wrong at once: the begin guard is what is reported.
    const DWORD beginID = c.pdev->BeginID, size = c.pdev->Size, endID = c.pdev->EndID;
    c.pdev->BeginID = 0xDEADBEEF;
    c.pdev->Size = 5;
    c.pdev->EndID = 0;
    lines.clear();
    EXPECT_EQ(ValidatePDEVFromSurfObj(c.pso), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_TRUE(Traced("Invalid PDEV Begin ID (deadbeef)"));
    EXPECT_FALSE(Traced("Invalid PDEV size"));
    EXPECT_FALSE(Traced("Invalid PDEV End ID"));

    c.pdev->BeginID = beginID;
    lines.clear();
    EXPECT_EQ(ValidatePDEVFromSurfObj(c.pso), nullptr);
    EXPECT_TRUE(Traced("Invalid PDEV size (5)"));
    EXPECT_FALSE(Traced("Invalid PDEV End ID"));

    c.pdev->Size = size;
    lines.clear();
    EXPECT_EQ(ValidatePDEVFromSurfObj(c.pso), nullptr);
    EXPECT_TRUE(Traced("Invalid PDEV End ID (00000000)"));
    c.pdev->EndID = endID;
    EXPECT_EQ(ValidatePDEVFromSurfObj(c.pso), c.pdev);

    ASSERT_TRUE(zplat::GdiSetDeviceAbort(c.hdev, TRUE));
    lines.clear();
    EXPECT_EQ(ValidatePDEVFromSurfObj(c.pso), nullptr);
    EXPECT_TRUE(Traced("EngCheckAbort returns TRUE"));
    ASSERT_TRUE(zplat::GdiSetDeviceAbort(c.hdev, FALSE));
    EXPECT_EQ(ValidatePDEVFromSurfObj(c.pso), c.pdev);
}

using zt::SpoolerJob;

TEST_F(DriverEntry, ACancelledJobEndsEveryEntryPoint) {
    SpoolerJob sj;
    ASSERT_TRUE(sj.Make());
    DevMode d;
    Context c;
    ASSERT_TRUE(c.Open(d, sj.printer));
    std::u16string doc = u"C:\\docs\\report.txt";
    ASSERT_TRUE(DrvStartDoc(c.pso, doc.data(), sj.job));
    EXPECT_EQ(U8(c.pdev->pwDocName), "report.txt");
    EXPECT_EQ(ValidatePDEVFromSurfObj(c.pso), c.pdev);

    ASSERT_TRUE(SetJobW(sj.printer, sj.job, 0, nullptr, JOB_CONTROL_CANCEL));
    EXPECT_EQ(ValidatePDEVFromSurfObj(c.pso), nullptr);
    EXPECT_EQ(c.pdev->ExitAllThread, 1u);
    EXPECT_FALSE(DrvStartPage(c.pso));
    EXPECT_TRUE(DrvEndDoc(c.pso, 0));
}

// --- capabilities ---

std::vector<BYTE> Gamma(float g) {
    std::vector<BYTE> t(256);
    for (int i = 0; i < 256; ++i)
        t[i] = static_cast<BYTE>(static_cast<int>(std::pow(static_cast<float>(i) / 255.0f, g) * 255.0f + 0.5f));
    return t;
}
BYTE Clip(BYTE v) { return v == 0 ? 1 : (v == 255 ? 254 : v); }

TEST_F(DriverEntry, GdiInfoForA4OneBit) {
    DevMode d;
    Context c;
    ASSERT_TRUE(c.Open(d, nullptr, false));
    PAPERFORMAT a4{};
    ASSERT_EQ(Lres_CalPaperFormat(9, 0, 0, 1, 600, 1000, 1, 43, &a4), 1);
    const GDIINFO& g = c.gi;
    EXPECT_EQ(g.ulVersion, 0x500u);
    EXPECT_EQ(g.ulTechnology, static_cast<ULONG>(DT_RASPRINTER));
    EXPECT_EQ(g.ulHorzRes, 4768u);
    EXPECT_EQ(g.ulVertRes, 6816u);
    EXPECT_EQ(g.ulHorzSize, 201u);  // 4768 * 25.4 / 600 = 201.8
    EXPECT_EQ(g.ulVertSize, 288u);  // 288.5
    EXPECT_EQ(g.cBitsPixel, 24u);
    EXPECT_EQ(g.cPlanes, 1u);
    EXPECT_EQ(g.ulNumColors, 0xFFFFFFFFu);
    EXPECT_EQ(g.flRaster, 0u);
    EXPECT_EQ(g.ulLogPixelsX, 600u);
    EXPECT_EQ(g.ulLogPixelsY, 600u);
    EXPECT_EQ(g.ulDACRed, 8u);
    EXPECT_EQ(g.ulDACGreen, 8u);
    EXPECT_EQ(g.ulDACBlue, 8u);
    EXPECT_EQ(g.ulAspectX, 600u);
    EXPECT_EQ(g.ulAspectY, 600u);
    EXPECT_EQ(g.ulAspectXY, 849u);
    EXPECT_EQ(g.xStyleStep, 1);
    EXPECT_EQ(g.yStyleStep, 1);
    EXPECT_EQ(g.denStyleStep, 24);
    EXPECT_EQ(g.ptlPhysOffset.x, a4.XPrintingOffset);
    EXPECT_EQ(g.ptlPhysOffset.y, a4.YPrintingOffset);
    EXPECT_EQ(g.szlPhysSize.cx, a4.XPaperSize);
    EXPECT_EQ(g.szlPhysSize.cy, a4.YPaperSize);
    EXPECT_EQ(g.ulNumPalReg, 0xFFFFFFFFu);
    EXPECT_EQ(g.ciDevice.Red.x, 6400);
    EXPECT_EQ(g.ciDevice.Green.y, 6000);
    EXPECT_EQ(g.ciDevice.Cyan.Y, 65534);
    EXPECT_EQ(g.ciDevice.AlignmentWhite.Y, 10000);
    EXPECT_EQ(g.ciDevice.BlueGamma, 22000);
    EXPECT_EQ(g.ciDevice.MagentaInCyanDye, 712);
    EXPECT_EQ(g.ciDevice.MagentaInYellowDye, 35);
    EXPECT_EQ(g.ulDevicePelsDPI, 600u);
    EXPECT_EQ(g.ulPrimaryOrder, 0u);
    EXPECT_EQ(g.ulHTPatternSize, static_cast<ULONG>(HT_PATSIZE_USER));
    EXPECT_EQ(g.ulHTOutputFormat, static_cast<ULONG>(HT_FORMAT_1BPP));
    EXPECT_EQ(g.flHTFlags, 0x200u);
    EXPECT_EQ(g.cxHTPat, 128u);
    EXPECT_EQ(g.cyHTPat, 128u);
    ASSERT_NE(g.pHTPatA, nullptr);
    EXPECT_EQ(g.pHTPatB, g.pHTPatA);
    EXPECT_EQ(g.pHTPatC, g.pHTPatA);
    EXPECT_EQ(g.flShadeBlend, 0u);
    EXPECT_EQ(c.pdev->ulHorzRes, 4768u);
    EXPECT_EQ(c.pdev->ulVertRes, 6816u);

    // The pattern: the 128 x 128 thresholds through density 4's gamma, never
    // 0 or 255.
    const std::vector<BYTE> gamma = Gamma(1.35f);
    const BYTE* table = Enable_GetThresholdTable(128);
    ASSERT_NE(table, nullptr);
    for (int i = 0; i < 128 * 128; ++i) ASSERT_EQ(g.pHTPatA[i], Clip(gamma[Clip(table[i])])) << i;

    const DEVINFO& di = c.di;
    EXPECT_EQ(di.flGraphicsCaps, 0x7000A430u);
    EXPECT_EQ(di.cxDither, 128);
    EXPECT_EQ(di.cyDither, 128);
    EXPECT_EQ(c.pdev->ditherCx, 128u);
    EXPECT_EQ(di.iDitherFormat, static_cast<ULONG>(BMF_1BPP));
    EXPECT_NE(di.hpalDefault, nullptr);
    EXPECT_EQ(di.hpalDefault, c.pdev->hpalDefault);
    EXPECT_EQ(di.cFonts, 0u);
}

TEST_F(DriverEntry, ThresholdTablesAreOrderedDither) {
    for (int n : {16, 32, 128}) {
        const BYTE* t = Enable_GetThresholdTable(n);
        ASSERT_NE(t, nullptr) << n;
        // Every threshold level occurs equally often: an ordered dither.
        std::vector<int> count(256, 0);
        for (int i = 0; i < n * n; ++i) ++count[t[i]];
        const int per = n * n / 256;
        for (int v = 0; v < 256; ++v) {
            if (per >= 1) {
                EXPECT_EQ(count[v], per) << n << " level " << v;
            }
        }
        // Neighbours differ a lot (dispersed dots): no two horizontal
        // neighbours are within 16 levels of each other in the 16 x 16 cell.
        if (n == 16) {
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x + 1 < 16; ++x) EXPECT_GT(std::abs(t[y * 16 + x] - t[y * 16 + x + 1]), 16);
        }
    }
    EXPECT_EQ(Enable_GetThresholdTable(64), nullptr);
}

TEST_F(DriverEntry, GammaFollowsDensityAndTonerSaving) {
    struct Case {
        DWORD density;
        DWORD tonerSaving;
        float gamma;
    };
    const Case cases[] = {{4, 0, 1.35f}, {4, 1, 1.0f}, {7, 1, 1.0f}, {1, 0, 0.4f}, {2, 0, 0.6f},
                          {3, 0, 1.0f},  {5, 0, 2.0f}, {6, 0, 2.35f}, {7, 0, 3.5f}};
    const BYTE* table = Enable_GetThresholdTable(128);
    for (const Case& k : cases) {
        DevMode d;
        d.env.pdm.Density = k.density;
        d.env.pdm.TonerSaving = k.tonerSaving;
        Context c;
        ASSERT_TRUE(c.Open(d, nullptr, false));
        const std::vector<BYTE> gamma = Gamma(k.gamma);
        int mismatches = 0;
        for (int i = 0; i < 128 * 128; ++i) mismatches += c.gi.pHTPatA[i] != Clip(gamma[Clip(table[i])]);
        EXPECT_EQ(mismatches, 0) << "density " << k.density << " toner saving " << k.tonerSaving;
    }
}

TEST_F(DriverEntry, HalftoneOffGivesAFlatPattern) {
    Setting(u"Debug", u"ApplyHalftone", u"0");
    DevMode d;
    Context c;
    ASSERT_TRUE(c.Open(d, nullptr, false));
    EXPECT_EQ(c.pdev->epType & DEV_FORMAT_MASK, DEV_24BPP_RGB);
    ASSERT_EQ(c.gi.cxHTPat, 128u);
    for (int i = 0; i < 128 * 128; ++i) ASSERT_EQ(c.gi.pHTPatA[i], 128) << i;
    EXPECT_EQ(c.gi.ulHTOutputFormat, static_cast<ULONG>(HT_FORMAT_24BPP));
    EXPECT_EQ(c.gi.ulHorzRes, 4768u);
    EXPECT_EQ(c.gi.ulLogPixelsX, 600u);
    EXPECT_EQ(c.di.iDitherFormat, static_cast<ULONG>(BMF_24BPP));
}

TEST_F(DriverEntry, LogicalResolutionFollowsTheScaleInOneBit) {
    DevMode d;
    d.env.dm.dmScale = 150;
    Context c;
    ASSERT_TRUE(c.Open(d, nullptr, false));
    EXPECT_EQ(c.pdev->imgScale, 1500);
    EXPECT_EQ(c.gi.ulLogPixelsX, 900u);
    EXPECT_EQ(c.gi.ulLogPixelsY, 900u);
    EXPECT_EQ(c.gi.ulDevicePelsDPI, 900u);
    EXPECT_EQ(c.gi.ulHorzRes, 7136u);  // the page as GDI draws it
    EXPECT_EQ(c.gi.ulAspectX, 600u);

    DevMode q;
    q.env.dm.dmScale = 150;
    q.env.pdm.QualityMode = 1;
    Context c24;
    ASSERT_TRUE(c24.Open(q, nullptr, false));
    EXPECT_EQ(c24.gi.ulLogPixelsX, 600u);
    EXPECT_EQ(c24.gi.ulHorzRes, 4768u);
}

TEST_F(DriverEntry, OlderSystemsGetTheSmallTables) {
    PlayOs(5, 1);
    EXPECT_EQ(g_OSCode, static_cast<DWORD>(MISC_OS_NT5));
    DevMode d;
    Context c;
    ASSERT_TRUE(c.Open(d, nullptr, false));
    EXPECT_EQ(c.gi.cxHTPat, 16u);
    EXPECT_EQ(c.gi.ulHTPatternSize, static_cast<ULONG>(HT_PATSIZE_16x16));
    EXPECT_EQ(c.di.cxDither, 16);
    EXPECT_EQ(c.pdev->EnableThreadJBIG, 0);
    const std::vector<BYTE> gamma = Gamma(1.35f);
    const BYTE* t16 = Enable_GetThresholdTable(16);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(c.gi.pHTPatA[i], gamma[255 - t16[i]]) << i;

    // 1200 dpi quality asks for the 32 x 32 table.
    c.pdev->dm.dm.dmPrintQuality = 1200;
    GDIINFO gi{};
    ASSERT_EQ(Enable_FillDevCaps(c.pdev, sizeof gi, reinterpret_cast<ULONG*>(&gi)), 1);
    EXPECT_EQ(gi.cxHTPat, 32u);
    EXPECT_EQ(gi.cyHTPat, 32u);
    const BYTE* t32 = Enable_GetThresholdTable(32);
    for (int i = 0; i < 32 * 32; ++i) EXPECT_EQ(gi.pHTPatA[i], gamma[255 - t32[i]]) << i;
}

TEST_F(DriverEntry, DeveloperHalftoneTable) {
    const std::string file = root.Path("C/Users/Public/Documents/ht16.bin");
    std::string bytes(256, '\0');
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<char>(i);
    zt::WriteFile(file, bytes);
    const std::u16string winPath = zplat::UnmapPath(file);
    Setting(u"Debug", u"HNAME", winPath.c_str());
    Setting(u"Debug", u"HWIDTH", u"16");
    Setting(u"Debug", u"HHEIGHT", u"16");
    {
        DevMode d;
        Context c;
        ASSERT_TRUE(c.Open(d, nullptr, false));
        EXPECT_EQ(c.gi.cxHTPat, 16u);
        EXPECT_EQ(c.gi.ulHTPatternSize, static_cast<ULONG>(HT_PATSIZE_USER));
        const std::vector<BYTE> gamma = Gamma(1.35f);
        for (int i = 0; i < 256; ++i) EXPECT_EQ(c.gi.pHTPatA[i], gamma[255 - i]) << i;
    }
    // One byte short: no user table, the built-in one.
    zt::WriteFile(file, bytes.substr(0, 255));
    {
        DevMode d;
        Context c;
        ASSERT_TRUE(c.Open(d, nullptr, false));
        EXPECT_EQ(c.gi.cxHTPat, 128u);
    }
    // A width the device pattern can't take: no pattern at all.
    zt::WriteFile(file, std::string(20 * 20, '\x40'));
    Setting(u"Debug", u"HWIDTH", u"20");
    Setting(u"Debug", u"HHEIGHT", u"20");
    {
        DevMode d;
        Context c;
        ASSERT_TRUE(c.Open(d, nullptr, false));
        EXPECT_EQ(c.gi.cxHTPat, 0u);
        EXPECT_EQ(c.gi.cyHTPat, 0u);
        EXPECT_EQ(c.gi.pHTPatA, nullptr);
        EXPECT_EQ(c.gi.ulHTPatternSize, static_cast<ULONG>(HT_PATSIZE_8x8_M));
    }
}

TEST_F(DriverEntry, GammaTableGoesToTheLogWhenTracing) {
    SetTrace(true);
    DevMode d;
    Context c;
    ASSERT_TRUE(c.Open(d, nullptr, false));
    const std::string log = zt::ReadFile(root.Path("C/Users/Public/Documents/DrvGamma.log"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.rfind(std::string(50, '=') + "\n", 0), 0u);
    // 128 pattern rows and 16 gamma rows, each line of values ending in ','.
    EXPECT_EQ(static_cast<int>(std::count(log.begin(), log.end(), '\n')), 1 + 128 + 1 + 16);
    EXPECT_TRUE(Traced("driver gamma = 1.350000"));
    EXPECT_TRUE(Traced("gamma table save to "));
}

// "DrvGamma.log" lies in the folder every user may write to: a link planted
// under its name is never written through, whether it points at a file or
// at nothing yet; the device context is made all the same.
TEST_F(DriverEntry, GammaLogNeverFollowsAPlantedLink) {
    SetTrace(true);
    const std::string log = root.Path("C/Users/Public/Documents/DrvGamma.log");
    const std::string victim = root.Path("victim.txt");
    const std::string nowhere = root.Path("made-through-link.txt");
    for (const std::string& target : {victim, nowhere}) {
        SCOPED_TRACE(target);
        lines.clear();
        std::filesystem::remove(log);
        if (target == victim) zt::WriteFile(victim, "precious");
        std::filesystem::create_symlink(target, log);
        DevMode d;
        Context c;
        ASSERT_TRUE(c.Open(d, nullptr, false));
        EXPECT_EQ(c.gi.cxHTPat, 128u);
        EXPECT_TRUE(Traced("can't open gamma file "));
        EXPECT_FALSE(Traced("gamma table save to "));
        EXPECT_TRUE(std::filesystem::is_symlink(log));
    }
    EXPECT_EQ(zt::ReadFile(victim), "precious");
    EXPECT_FALSE(std::filesystem::exists(nowhere));
}

TEST_F(DriverEntry, DevInfoCapsWithTwinColourOrTextAsBlack) {
    for (int variant = 0; variant < 2; ++variant) {
        DevMode d;
        if (variant == 0) d.env.pdm.TextAsBlack = 1;
        if (variant == 1) d.env.pdm.TwinColorEnable = 1;
        Context c;
        ASSERT_TRUE(c.Open(d, nullptr, false));
        EXPECT_EQ(c.di.flGraphicsCaps, 0x60002430u) << variant;
    }
    DEVINFO small{};
    std::memset(&small, 0xCD, sizeof small);
    DevMode d;
    Context c;
    ASSERT_TRUE(c.Open(d, nullptr, false));
    ASSERT_EQ(Enable_FillDevInfo(c.pdev, 4, &small), 1);
    EXPECT_EQ(small.flGraphicsCaps, 0x7000A430u);
    EXPECT_EQ(small.cxDither, 0xCDCD) << "only the given size is written";
}

// --- reset and escapes ---

TEST_F(DriverEntry, ResetWithoutAJobSucceedsAndMovesNothing) {
    DevMode d;
    Context a, b;
    ASSERT_TRUE(a.Open(d, nullptr, false));
    ASSERT_TRUE(b.Open(d, nullptr, false));
    const DWORD id = b.pdev->CurrentID;
    a.pdev->CurrentID = id + 5;
    EXPECT_TRUE(DrvResetPDEV(reinterpret_cast<DHPDEV>(a.pdev), reinterpret_cast<DHPDEV>(b.pdev)));
    EXPECT_EQ(b.pdev->CurrentID, id);
}

TEST_F(DriverEntry, ResetMovesTheRunningJob) {
    SpoolerJob sj;
    ASSERT_TRUE(sj.Make());
    DevMode d;
    Context a;
    ASSERT_TRUE(a.Open(d, sj.printer));
    std::u16string doc = u"report";
    ASSERT_TRUE(DrvStartDoc(a.pso, doc.data(), sj.job));
    ASSERT_TRUE(DrvStartPage(a.pso));
    a.pdev->epPageCount = 3;
    a.pdev->FirstPaperID = 9;
    a.pdev->m_PaperID = 9;
    IBITMAP* page = a.pdev->GraphSurf;
    ASSERT_NE(page, nullptr);

    DevMode landscape;
    landscape.env.dm.dmOrientation = DMORIENT_LANDSCAPE;
    landscape.env.dm.dmFields |= DM_ORIENTATION;
    Context b;
    ASSERT_TRUE(b.Open(landscape, sj.printer));
    ASSERT_TRUE(DrvResetPDEV(reinterpret_cast<DHPDEV>(a.pdev), reinterpret_cast<DHPDEV>(b.pdev)));
    EXPECT_TRUE(b.pdev->dwFlags & PDEV_JOB_STARTED);
    EXPECT_FALSE(a.pdev->dwFlags & PDEV_JOB_STARTED) << "the job is no longer the old context's";
    EXPECT_EQ(b.pdev->JobId, sj.job);
    EXPECT_EQ(b.pdev->epPageCount, 3u);
    EXPECT_EQ(b.pdev->FirstPaperID, 9);
    EXPECT_EQ(b.pdev->CurrentID, a.pdev->CurrentID);
    EXPECT_EQ(b.pdev->GraphSurf, page);
    EXPECT_EQ(a.pdev->GraphSurf, nullptr) << "ownership moved";
    EXPECT_EQ(b.pdev->orientation, DMORIENT_LANDSCAPE);
    EXPECT_EQ(b.pdev->epType & 0xFF, 0x22u);
    EXPECT_TRUE(DrvEndDoc(b.pso, 0));
}

TEST_F(DriverEntry, Escapes) {
    SpoolerJob sj;
    ASSERT_TRUE(sj.Make(u"FILE:"));
    DevMode d;
    Context c;
    ASSERT_TRUE(c.Open(d, sj.printer));
    auto query = [&](DWORD code) {
        return DrvEscape(c.pso, QUERYESCSUPPORT, sizeof code, &code, 0, nullptr);
    };
    EXPECT_EQ(query(QUERYESCSUPPORT), 1u);
    EXPECT_EQ(query(SETCOPYCOUNT), 1u);
    EXPECT_EQ(query(PASSTHROUGH), 1u);
    EXPECT_EQ(query(6001), 0u);
    DWORD code = SETCOPYCOUNT;
    EXPECT_EQ(DrvEscape(c.pso, QUERYESCSUPPORT, 2, &code, 0, nullptr), 0u);

    DWORD copies = 150, out = 0;
    EXPECT_EQ(DrvEscape(c.pso, SETCOPYCOUNT, 4, &copies, 4, &out), 1u);
    EXPECT_EQ(out, 99u);
    EXPECT_EQ(c.pdev->cCopies, 99u);
    copies = static_cast<DWORD>(-3);
    EXPECT_EQ(DrvEscape(c.pso, SETCOPYCOUNT, 4, &copies, 0, nullptr), 1u);
    EXPECT_EQ(c.pdev->cCopies, 99u);
    copies = 7;
    EXPECT_EQ(DrvEscape(c.pso, SETCOPYCOUNT, 4, &copies, 0, nullptr), 1u);
    EXPECT_EQ(c.pdev->cCopies, 7u);
    copies = 0;
    EXPECT_EQ(DrvEscape(c.pso, SETCOPYCOUNT, 4, &copies, 4, &out), 0u);
    EXPECT_EQ(c.pdev->cCopies, 7u);

    BYTE pass[10] = {8, 0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    EXPECT_EQ(DrvEscape(c.pso, PASSTHROUGH, sizeof pass, pass, 0, nullptr), 8u);
    pass[0] = 9;
    SetLastError(0);
    EXPECT_EQ(DrvEscape(c.pso, PASSTHROUGH, sizeof pass, pass, 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    pass[0] = 0;
    EXPECT_EQ(DrvEscape(c.pso, PASSTHROUGH, sizeof pass, pass, 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(DrvEscape(c.pso, PASSTHROUGH, 2, pass, 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    SetLastError(0);
    EXPECT_EQ(DrvEscape(c.pso, 4242, 0, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(DrvEscape(nullptr, QUERYESCSUPPORT, 4, &code, 0, nullptr), 0u);
}

// --- the built library, loaded as GDI loads it ---

TEST_F(DriverEntry, LibraryLoadsByPathAndExportsOnlyItsEntryPoints) {
    WCHAR exe[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
    std::u16string path = exe;
    path = path.substr(0, path.rfind(u'\\') + 1) + u"libZep7k1drv.so";
    HMODULE lib = LoadLibraryW(path.c_str());
    ASSERT_NE(lib, nullptr) << U8(path);
    auto enable = reinterpret_cast<PFN_DrvEnableDriver>(GetProcAddress(lib, "DrvEnableDriver"));
    auto query = reinterpret_cast<PFN_DrvQueryDriverInfo>(GetProcAddress(lib, "DrvQueryDriverInfo"));
    auto disable = reinterpret_cast<PFN_DrvDisableDriver>(GetProcAddress(lib, "DrvDisableDriver"));
    ASSERT_NE(enable, nullptr);
    ASSERT_NE(query, nullptr);
    ASSERT_NE(disable, nullptr);
    EXPECT_EQ(GetProcAddress(lib, "DrvEnablePDEV"), nullptr) << "reached through the table only";

    DRVENABLEDATA ded{};
    ASSERT_TRUE(enable(ZEP7K1_ENGINE_VERSION, sizeof ded, &ded));
    ASSERT_EQ(ded.c, 31u);
    EXPECT_EQ(ded.pdrvfn[1].iFunc, static_cast<ULONG>(INDEX_DrvEnablePDEV));
    DWORD mode = 0, needed = 0;
    EXPECT_TRUE(query(DRVQUERY_USERMODE, &mode, sizeof mode, &needed));
    EXPECT_EQ(mode, 1u);

    // A device context through the loaded library's own table.
    auto enablePdev = reinterpret_cast<PFN_DrvEnablePDEV>(reinterpret_cast<void (*)()>(ded.pdrvfn[1].pfn));
    auto disablePdev = reinterpret_cast<PFN_DrvDisablePDEV>(reinterpret_cast<void (*)()>(ded.pdrvfn[4].pfn));
    DevMode d;
    GDIINFO gi{};
    DHPDEV dh = enablePdev(d.dm(), nullptr, 0, nullptr, sizeof gi, reinterpret_cast<ULONG*>(&gi), 0, nullptr, nullptr,
                           d.env.dm.dmDeviceName, nullptr);
    ASSERT_NE(dh, nullptr);
    EXPECT_EQ(gi.ulHorzRes, 4768u);
    disablePdev(dh);
    disable();
    EXPECT_TRUE(FreeLibrary(lib));
}

}  // namespace
