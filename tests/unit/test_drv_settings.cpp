// The render library's job settings: what Enable_FillDevData makes of a
// device mode (drawing format, scale, page threads and their memory, copies
// and spooling, compression, working paper and geometry), and the per-page
// decisions it shares with the page control.
#include "common/dbg.h"
#include "common/devmode.h"
#include "common/misc.h"
#include "common/paper.h"
#include "pdev.h"
#include "drvfixture.h"
#include "testroot.h"

#include "win32/profile.h"
#include "win32/spooler.h"
#include "zplat/hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

// A device mode as an application hands it over: the driver's defaults for
// A4 with the test's changes.
struct DevMode {
    alignas(8) ENVIRONMENT env;
    DevMode() {
        SetDefaultDevMode(&env, u"Zep7k1", TRUE);
        // Plain 1-bit drawing unless a case asks for more (the defaults
        // print twin colour in quality mode).
        env.pdm.QualityMode = 0;
        env.pdm.TwinColorEnable = 0;
        env.pdm.TextAsBlack = 0;
        env.pdm.Density = 4;
    }
    DEVMODEW* dm() { return reinterpret_cast<DEVMODEW*>(&env); }
};

class JobSettings : public ::testing::Test {
protected:
    void SetUp() override {
        SetAvailableMb(420);
        WCHAR path[MAX_PATH] = {};
        ASSERT_EQ(MISC_GetPathName(path, MAX_PATH, MISC_REQ_SETTINGS), 1);
        settings = path;
        Drv_SetHostExecutable(u"C:\\Program Files\\app\\writer.exe");
        g_MetricFlag = 1;
    }
    void TearDown() override {
        zplat::SetMemoryStatusHook(nullptr);
        zplat::SetDebugOutputHook(nullptr);
        if (traceOn) SetTrace(false);
        Drv_SetHostExecutable(nullptr);
    }
    void SetAvailableMb(unsigned long long mb) {
        zplat::SetMemoryStatusHook([mb](MEMORYSTATUS* s) {
            s->dwAvailPhys = static_cast<SIZE_T>(mb * 1024 * 1024);
            s->dwTotalPhys = s->dwAvailPhys * 2;
        });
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
    PDEV* Enable(DevMode& d) {
        PDEV* pdev = reinterpret_cast<PDEV*>(
            DrvEnablePDEV(d.dm(), nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, d.env.dm.dmDeviceName, nullptr));
        if (pdev) live.push_back(pdev);
        return pdev;
    }
    PDEV* Enable(const std::function<void(ENVIRONMENT&)>& change) {
        DevMode d;
        change(d.env);
        return Enable(d);
    }
    ~JobSettings() override {
        for (PDEV* p : live) DrvDisablePDEV(reinterpret_cast<DHPDEV>(p));
    }

    zt::TempRoot root;
    zt::FakeClockScope clock;
    std::u16string settings;
    std::vector<std::string> lines;
    bool traceOn = false;
    std::vector<PDEV*> live;
};

TEST_F(JobSettings, RecordIsGuardedAndSized) {
    PDEV* pdev = Enable([](ENVIRONMENT&) {});
    ASSERT_NE(pdev, nullptr);
    EXPECT_EQ(pdev->BeginID, 0x73745044u);
    EXPECT_EQ(pdev->EndID, 0x656E5044u);
    EXPECT_EQ(pdev->Size, sizeof(PDEV));
    EXPECT_EQ(pdev->resolution, 600u);
    EXPECT_EQ(pdev->JBig_order, 0);
    EXPECT_EQ(pdev->JBig_options, 8);
    EXPECT_EQ(pdev->PageMargin, 43u);
    EXPECT_EQ(pdev->dm.pdm.dwPrivDATA, PRIVDATA_SIGNATURE);
}

TEST_F(JobSettings, DrawingFormatFromTheDeviceMode) {
    struct Case {
        const char* what;
        std::function<void(ENVIRONMENT&)> change;
        DWORD epType;
        BYTE colorMode;
        DWORD fitToPage;
        SHORT planes;
    };
    const Case cases[] = {
        {"monochrome", [](ENVIRONMENT&) {}, DEV_1BPP, 0, 0, 1},
        {"quality mode at 100 %", [](ENVIRONMENT& e) { e.pdm.QualityMode = 1; }, DEV_24BPP_RGB, 2, 0, 1},
        {"quality mode above 100 % stays 1-bit",
         [](ENVIRONMENT& e) {
             e.pdm.QualityMode = 1;
             e.pdm.ScaleRatio = 101;
         },
         DEV_1BPP, 0, 0, 1},
        {"fit to page",
         [](ENVIRONMENT& e) {
             e.pdm.ScaleOption = 1;
             e.pdm.ScaleToPage = 11;
         },
         DEV_24BPP_RGB, 1, 1, 1},
        {"twin colour with quality mode",
         [](ENVIRONMENT& e) {
             e.pdm.QualityMode = 1;
             e.pdm.TwinColorEnable = 1;
             e.pdm.MonochromeType = 1;
         },
         DEV_24BPP_RGB, 2, 0, 2},
        {"twin colour alone draws 1-bit on two planes", [](ENVIRONMENT& e) { e.pdm.TwinColorEnable = 1; }, DEV_1BPP, 0,
         0, 2},
    };
    for (const Case& c : cases) {
        PDEV* pdev = Enable(c.change);
        ASSERT_NE(pdev, nullptr) << c.what;
        EXPECT_EQ(pdev->epType & DEV_FORMAT_MASK, c.epType) << c.what;
        EXPECT_EQ(pdev->colorMode, c.colorMode) << c.what;
        EXPECT_EQ(pdev->FitToPage, c.fitToPage) << c.what;
        EXPECT_EQ(pdev->ImageNumOfPage, c.planes) << c.what;
    }
    // Twin colour in 24-bit draws black on the main plane whatever the
    // monochrome type says.
    PDEV* twin = Enable(cases[4].change);
    EXPECT_EQ(twin->monoType, 0);
    PDEV* red = Enable([](ENVIRONMENT& e) { e.pdm.MonochromeType = 1; });
    EXPECT_EQ(red->monoType, 1);
}

TEST_F(JobSettings, HalftoneSwitchOffSelects24Bit) {
    Setting(u"Debug", u"ApplyHalftone", u"0");
    PDEV* pdev = Enable([](ENVIRONMENT&) {});
    ASSERT_NE(pdev, nullptr);
    EXPECT_EQ(pdev->epType & DEV_FORMAT_MASK, DEV_24BPP_RGB);
    EXPECT_EQ(pdev->colorMode, 1);
}

TEST_F(JobSettings, ImageScale) {
    struct Case {
        const char* what;
        SHORT dmScale;
        WORD ratio;
        DWORD nup;
        int expected;  // 0: Lib_CalculatePaperResizeScale's N-up answer
    };
    const Case cases[] = {
        {"50 % of 200 %", 50, 200, 1, 1000},
        {"dmScale 24 is refused", 24, 100, 1, 1000},
        {"150 %", 150, 100, 1, 1500},
        {"25 % of 25 %: integer steps", 25, 25, 1, 60},
        {"N-up keeps the N-up scale, not 800", 80, 100, 4, 0},
    };
    for (const Case& c : cases) {
        PDEV* pdev = Enable([&](ENVIRONMENT& e) {
            e.dm.dmScale = c.dmScale;
            e.pdm.ScaleRatio = c.ratio;
            e.pdm.NUP = c.nup;
        });
        ASSERT_NE(pdev, nullptr) << c.what;
        const int expected = c.expected ? c.expected
                                        : Lib_CalculatePaperResizeScale(2, 4, 9, 9, pdev->dm.dm.dmPaperWidth,
                                                                        pdev->dm.dm.dmPaperLength, settings.c_str());
        EXPECT_EQ(pdev->imgScale, expected) << c.what;
    }
}

TEST_F(JobSettings, ImageScaleIsHeldToWhatThePipelineProcesses) {
    // 400 % of 400 % would make an A4 sheet of 79000 x 112000 pixels, more
    // than the 16-bit page sizes of the pipeline hold.
    PDEV* pdev = Enable([](ENVIRONMENT& e) {
        e.dm.dmScale = 400;
        e.pdm.ScaleRatio = 400;
    });
    ASSERT_NE(pdev, nullptr);
    EXPECT_GT(pdev->imgScale, 1000);
    EXPECT_LT(pdev->imgScale, 16000);
    const int32_t largest = std::max({pdev->curPaper.XPaperSize, pdev->curPaper.YPaperSize, pdev->curPaper.xPhy,
                                      pdev->curPaper.yPhy});
    EXPECT_LE(largest, 65504);
    EXPECT_GT(largest, 65504 - 65504 / 100);  // held no more than needed
}

TEST_F(JobSettings, GeometryScalesTheDrawnPage) {
    PAPERFORMAT a4{};
    ASSERT_EQ(Lres_CalPaperFormat(9, 0, 0, 1, 600, 1000, 1, 43, &a4), 1);
    ASSERT_EQ(a4.XPhys, 4768);
    ASSERT_EQ(a4.YPhys, 6816);

    // 1-bit at 150 %: GDI draws the enlarged page; the printed area stays.
    PDEV* one = Enable([](ENVIRONMENT& e) { e.dm.dmScale = 150; });
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->curPaper.xPhy, 7136);  // 7152 down to a multiple of 32
    EXPECT_EQ(one->curPaper.yPhy, 10208);  // 6816 * 1.5 = 10224, down to a multiple of 32
    EXPECT_EQ(one->curPaper.XPhys, 4768);
    EXPECT_EQ(one->curPaper.YPhys, 6816);
    EXPECT_EQ(one->curPaper.XPaperSize, a4.XPaperSize * 3 / 2);
    EXPECT_EQ(one->curPaper.XPrintingOffset, a4.XPrintingOffset * 1500 / 1000);

    // 24-bit at 150 %: only the drawn size changes, the colour pipeline
    // scales afterwards.
    PDEV* rgb = Enable([](ENVIRONMENT& e) {
        e.pdm.QualityMode = 1;
        e.dm.dmScale = 150;
    });
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(rgb->epType & DEV_FORMAT_MASK, DEV_24BPP_RGB);
    EXPECT_EQ(rgb->curPaper.xPhy, (1500 * 4768 / 32000) * 32);
    EXPECT_EQ(rgb->curPaper.yPhy, (1500 * 6816 / 1000) & ~31);
    EXPECT_EQ(rgb->curPaper.XPaperSize, a4.XPaperSize);

    // Landscape exchanges the sides.
    PDEV* land = Enable([](ENVIRONMENT& e) {
        e.dm.dmOrientation = DMORIENT_LANDSCAPE;
        e.dm.dmFields |= DM_ORIENTATION;
    });
    ASSERT_NE(land, nullptr);
    EXPECT_EQ(land->orientation, DMORIENT_LANDSCAPE);
    EXPECT_EQ(land->curPaper.XPhys, 6816);
    EXPECT_EQ(land->curPaper.YPhys, 4768);
    EXPECT_EQ(land->curPaper.XPaperSize, a4.YPaperSize);
    // ... and the margins with them: the offset across is the long side's.
    ASSERT_NE(a4.XPrintingOffset, a4.YPrintingOffset);
    EXPECT_EQ(land->curPaper.XPrintingOffset, a4.YPrintingOffset);
    EXPECT_EQ(land->curPaper.YPrintingOffset, a4.XPrintingOffset);
}

TEST_F(JobSettings, PageThreadsFollowFreeMemory) {
    struct Case {
        const char* what;
        unsigned long long mb;
        bool quality;  // 24-bit drawing
        SHORT threads;
        DWORD slots;
    };
    const Case cases[] = {
        {"1-bit, 420 MB: 220 / 4 = 55, at most 30", 420, false, 1, 30},
        {"24-bit, 420 MB: 220 / 100", 420, true, 1, 2},
        {"24-bit, 299 MB: 99 / 100 is raised to 1", 299, true, 1, 1},
        {"200 MB: threads off", 200, false, 0, 30},
        {"very large memory counts 400 MB at most", 1ull << 20, true, 1, 4},
    };
    for (const Case& c : cases) {
        SetAvailableMb(c.mb);
        PDEV* pdev = Enable([&](ENVIRONMENT& e) { e.pdm.QualityMode = c.quality ? 1 : 0; });
        ASSERT_NE(pdev, nullptr) << c.what;
        EXPECT_EQ(pdev->EnableThreadJBIG, c.threads) << c.what;
        EXPECT_EQ(pdev->ThreadJBIGMax, c.slots) << c.what;
    }
    Setting(u"Debug", u"ThreadJBIG", u"0");
    SetAvailableMb(420);
    PDEV* off = Enable([](ENVIRONMENT&) {});
    EXPECT_EQ(off->EnableThreadJBIG, 0);
    EXPECT_EQ(off->ThreadJBIGMax, 30u);
}

// The budget is that of the format the pages are really drawn in: twin
// colour (quality mode with a scale above 100 %, which by itself would draw
// 1-bit) and halftoning switched off both turn the drawing 24-bit after the
// quality and fit-to-page rules.
TEST_F(JobSettings, PageSlotBudgetFollowsTheFormatReallyDrawn) {
    struct Case {
        const char* what;
        bool twin;
        WORD ratio;
        bool halftoneOff;
        DWORD slots;
    };
    const Case cases[] = {
        {"quality mode at 150 %: 1-bit", false, 150, false, 30},
        {"twin colour at 150 %: 24-bit, 400 / 100", true, 150, false, 4},
        {"halftoning off: 24-bit, 400 / 100", false, 150, true, 4},
    };
    SetAvailableMb(1ull << 20);
    for (const Case& c : cases) {
        Setting(u"Debug", u"ApplyHalftone", c.halftoneOff ? u"0" : u"1");
        PDEV* pdev = Enable([&](ENVIRONMENT& e) {
            e.pdm.QualityMode = 1;
            e.pdm.TwinColorEnable = c.twin ? 1 : 0;
            e.pdm.ScaleRatio = c.ratio;
        });
        ASSERT_NE(pdev, nullptr) << c.what;
        EXPECT_EQ(Pdev_Is1Bit(pdev), c.slots == 30) << c.what;
        EXPECT_EQ(pdev->EnableThreadJBIG, 1) << c.what;
        EXPECT_EQ(pdev->ThreadJBIGMax, c.slots) << c.what;
    }
}

TEST_F(JobSettings, CopiesCollationAndSpooling) {
    struct Case {
        const char* what;
        SHORT dmCopies;
        WORD copies;
        SHORT dmCollate;
        DWORD reverse;
        DWORD cCopies;
        DWORD collate;
        DWORD spool;
    };
    const Case cases[] = {
        {"3 copies, collation off: the printer makes them", 3, 1, 0, 0, 1, 0, 0},
        {"3 copies collated: through the spool file", 3, 1, 1, 0, 3, 1, 1},
        {"the larger of the two counts", 3, 5, 1, 0, 5, 1, 1},
        {"one copy collated needs no spool file", 1, 1, 1, 0, 1, 1, 0},
        {"reverse order spools", 1, 1, 0, 1, 1, 0, 1},
    };
    for (const Case& c : cases) {
        PDEV* pdev = Enable([&](ENVIRONMENT& e) {
            e.dm.dmCopies = c.dmCopies;
            e.dm.dmCollate = c.dmCollate;
            e.dm.dmFields |= DM_COPIES | DM_COLLATE;
            e.pdm.Copies = c.copies;
            e.pdm.Collate = 0;
            e.pdm.ReverseOrder = c.reverse;
        });
        ASSERT_NE(pdev, nullptr) << c.what;
        EXPECT_EQ(pdev->cCopies, c.cCopies) << c.what;
        EXPECT_EQ(pdev->epPageCollate, c.collate) << c.what;
        EXPECT_EQ(pdev->fMySpool, c.spool) << c.what;
        EXPECT_EQ(pdev->epPageReverse, c.reverse) << c.what;
    }
}

TEST_F(JobSettings, CompressionFromThePrinterFeatures) {
    struct Case {
        const char16_t* features;
        DWORD compress;
        SHORT feature7;
    };
    const Case cases[] = {
        {u"", 1, 0},
        {u"5|", 3, 0},
        {u"5|8|", 0, 0},  // 8 wins over 5
        {u"8|5|", 0, 0},
        {u"1|5|7|", 3, 1},
        {u"5|8", 3, 0},   // text after the last separator is no item
        {u"9|", 1, 0},    // feature 9 is not kept
        {u"6|2|", 1, 0},
    };
    Setting(u"Printer Capability", u"Tickcount", u"12345");
    for (const Case& c : cases) {
        Setting(u"Printer Capability", u"FEATURE", c.features);
        PDEV* pdev = Enable([](ENVIRONMENT&) {});
        ASSERT_NE(pdev, nullptr) << U8(c.features);
        EXPECT_EQ(pdev->compressMode, c.compress) << U8(c.features);
        EXPECT_EQ(pdev->Feature7, c.feature7) << U8(c.features);
        EXPECT_EQ(pdev->featureMask & 0x80u, 0u);
    }
    EXPECT_EQ(GetFeatureCapability(settings.c_str()), 0x02u);  // "6|2|" was the last
}

TEST_F(JobSettings, FeatureListParsing) {
    Setting(u"Printer Capability", u"FEATURE", u"1|2|3|4|5|6|7|8|9|");
    EXPECT_EQ(GetFeatureCapability(settings.c_str()), 0xFFu);
    Setting(u"Printer Capability", u"FEATURE", u"4|x|10|");
    EXPECT_EQ(GetFeatureCapability(settings.c_str()), 0x08u);
}

TEST_F(JobSettings, DebugCompressionOverrideNeedsTheTrace) {
    Setting(u"Debug", u"compressMode", u"2");
    PDEV* quiet = Enable([](ENVIRONMENT&) {});
    EXPECT_EQ(quiet->compressMode, 1u);
    SetTrace(true);
    PDEV* traced = Enable([](ENVIRONMENT&) {});
    EXPECT_EQ(traced->compressMode, 2u);
    EXPECT_TRUE(Traced("Using lpDevice->compressMode = 2"));
}

TEST_F(JobSettings, CustomPaperFeedingAndFlags) {
    struct Case {
        SHORT width, length;
        SHORT feeding;
    };
    for (const Case& c : {Case{1000, 1000, 1}, Case{1500, 1000, 2}, Case{1000, 2000, 1}}) {
        PDEV* pdev = Enable([&](ENVIRONMENT& e) {
            e.dm.dmPaperSize = DMPAPER_USER;
            e.dm.dmPaperWidth = c.width;
            e.dm.dmPaperLength = c.length;
        });
        ASSERT_NE(pdev, nullptr);
        EXPECT_EQ(pdev->WorkPaperSize, DMPAPER_USER);
        EXPECT_EQ(pdev->paperFlags, 0x1000u);
        EXPECT_EQ(pdev->feeding, c.feeding) << c.width << " x " << c.length;
    }
    PDEV* a4 = Enable([](ENVIRONMENT&) {});
    EXPECT_EQ(a4->paperFlags, Lib_GetPaperTable()[0].PaperFlags);
    EXPECT_EQ(a4->feeding, PAPER_FEED_SHORT_EDGE);
}

TEST_F(JobSettings, PaperFormCheckLoadsTheInterfaceLibraryByPath) {
    // The form check is the interface library's: loaded by its path in the
    // driver folder it resolves the paper (a user-defined size held to
    // what the printer takes); without it the check is skipped, with a
    // trace line, and nothing stands in for it.
    struct Case {
        const char* what;
        bool installed;
        SHORT width, length;        // asked for
        SHORT wantWidth, wantLength;  // in the device context
    };
    const Case cases[] = {
        {"installed, too small", true, 300, 100, 760, 1270},
        {"installed, in range", true, 1000, 2000, 1000, 2000},
        {"not installed, too small", false, 300, 100, 300, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zt::TempRoot caseRoot;
        WCHAR path[MAX_PATH] = {};
        ASSERT_EQ(MISC_GetPathName(path, MAX_PATH, MISC_REQ_SETTINGS), 1);
        settings = path;
        if (c.installed) {
            ASSERT_TRUE(zt::InstallInterfaceLibrary());
        }
        SetTrace(true);
        PDEV* pdev = Enable([&](ENVIRONMENT& e) {
            e.dm.dmPaperSize = DMPAPER_USER;
            e.dm.dmPaperWidth = c.width;
            e.dm.dmPaperLength = c.length;
        });
        ASSERT_NE(pdev, nullptr);
        EXPECT_TRUE(Traced("drvPath = C:\\Windows\\System32\\spool\\drivers\\x64\\3\\Zep7k1ui.dll"));
        EXPECT_EQ(Traced("LoadLibrary fail!"), !c.installed);
        EXPECT_EQ(pdev->dm.dm.dmPaperWidth, c.wantWidth);
        EXPECT_EQ(pdev->dm.dm.dmPaperLength, c.wantLength);
        // Whatever the size, the page keeps what the pipeline processes.
        EXPECT_GE(pdev->curPaper.XPhys, 32);
        EXPECT_GE(pdev->curPaper.YPhys, 32);
        SetTrace(false);
        for (PDEV* p : live) DrvDisablePDEV(reinterpret_cast<DHPDEV>(p));
        live.clear();
    }
}

TEST_F(JobSettings, DuplexFollowsThePaperAndTheHost) {
    auto duplex = [](ENVIRONMENT& e, SHORT paper, WORD mode) {
        e.dm.dmPaperSize = paper;
        e.dm.dmDuplex = DMDUP_VERTICAL;
        e.dm.dmFields |= DM_DUPLEX;
        e.pdm.Duplex = mode;
    };
    PDEV* a4 = Enable([&](ENVIRONMENT& e) { duplex(e, 9, DMDUP_DUPLEX_BOOKLET); });
    ASSERT_NE(a4, nullptr);
    EXPECT_EQ(a4->DuplexEnable, 1);
    EXPECT_EQ(a4->Accessory, 1);
    EXPECT_EQ(a4->fMySpool, 1u);
    EXPECT_TRUE(a4->dwFlags & PDEV_QUICK2PAGE_ONECOPY);

    // A5 is printed neither with automatic nor with manual duplex.
    PDEV* a5 = Enable([&](ENVIRONMENT& e) { duplex(e, 11, DMDUP_DUPLEX_BOOKLET); });
    EXPECT_EQ(a5->DuplexEnable, 0);
    PDEV* a5m = Enable([&](ENVIRONMENT& e) { duplex(e, 11, DMDUP_MANUAL); });
    EXPECT_EQ(a5m->DuplexEnable, 0);
    PDEV* a4m = Enable([&](ENVIRONMENT& e) { duplex(e, 9, DMDUP_MANUAL); });
    EXPECT_EQ(a4m->DuplexEnable, 1);
    EXPECT_FALSE(a4m->dwFlags & PDEV_QUICK2PAGE_ONECOPY);  // manual duplex has no quick output

    PDEV* reverse = Enable([&](ENVIRONMENT& e) {
        duplex(e, 9, DMDUP_DUPLEX_BOOKLET);
        e.pdm.ReverseOrder = 1;
    });
    EXPECT_FALSE(reverse->dwFlags & PDEV_QUICK2PAGE_ONECOPY);

    // Under a driver test program duplex is reported off.
    g_IsDTM = 1;
    EXPECT_EQ(Page_DuplexEnableCheck(a4), 0);
    g_IsDTM = 0;
    EXPECT_EQ(Page_DuplexEnableCheck(a4), 1);
}

TEST_F(JobSettings, WorkingPaper) {
    PDEV* pdev = Enable([](ENVIRONMENT& e) { e.dm.dmPaperSize = 9; });
    ASSERT_NE(pdev, nullptr);
    EXPECT_EQ(Page_PaperSizeCheck(pdev), 9);
    pdev->FixedPaperSize = 1;
    EXPECT_EQ(Page_PaperSizeCheck(pdev), 9);  // no first page yet
    pdev->FirstPaperID = 11;
    EXPECT_EQ(Page_PaperSizeCheck(pdev), 11);
    pdev->FitToPage = 1;
    pdev->dm.pdm.ScaleToPage = 1;
    EXPECT_EQ(Page_PaperSizeCheck(pdev), 1);  // fitting wins over the fixed paper

    PDEV* fit = Enable([](ENVIRONMENT& e) {
        e.pdm.ScaleOption = 1;
        e.pdm.ScaleToPage = 11;
    });
    ASSERT_NE(fit, nullptr);
    EXPECT_EQ(fit->WorkPaperSize, 11);
    EXPECT_EQ(fit->imgScale, Lib_CalculatePaperResizeScale(1, 1, 9, 11, fit->dm.dm.dmPaperWidth,
                                                           fit->dm.dm.dmPaperLength, settings.c_str()));
    EXPECT_LT(fit->imgScale, 1000);
}

TEST_F(JobSettings, PrinterCodesAndSwitches) {
    PDEV* pdev = Enable([](ENVIRONMENT& e) {
        e.dm.dmDefaultSource = 14;
        e.dm.dmMediaType = 277;
        e.dm.dmFields |= DM_DEFAULTSOURCE | DM_MEDIATYPE;
        e.pdm.Density = 6;
        e.pdm.TonerSaving = 1;
        e.pdm.Negative = 1;
        e.pdm.WMBGApply = 2;
        e.pdm.NUP = 4;
        e.pdm.NUPBorder = 1;
        e.pdm.NUPLayoutStyle = 3;
        e.pdm.TextAsBlack = 1;
        e.pdm.TwinColorDiff = 77;
    });
    ASSERT_NE(pdev, nullptr);
    EXPECT_EQ(pdev->trayCode, 14);
    EXPECT_EQ(pdev->mediaCode, 5);
    EXPECT_EQ(pdev->density, 6u);
    EXPECT_EQ(pdev->tonerSaving, 1u);
    EXPECT_EQ(pdev->negative, 1u);
    EXPECT_EQ(pdev->wmApplyMode, 2u);
    EXPECT_EQ(pdev->NUP, 4u);
    EXPECT_EQ(pdev->NUPBorder, 1u);
    EXPECT_EQ(pdev->NUPLayoutStyle, 3u);
    EXPECT_EQ(pdev->textAsBlack, 1);
    EXPECT_EQ(pdev->redThreshold, 77);
    EXPECT_EQ(pdev->SecLevel, 0u);
}

TEST_F(JobSettings, PortSetUpAndPrinterIdentification) {
    std::u16string name = u"Zep7k1", drv = u"Zep7k1drv.dll", ui = u"Zep7k1ui.dll", data = u"Zep7k1.ini",
                   printer = u"Office", port = u"IP_192.168.1.20";
    DRIVER_INFO_3W di{};
    di.cVersion = 3;
    di.pName = name.data();
    di.pDriverPath = drv.data();
    di.pConfigFile = ui.data();
    di.pDataFile = data.data();
    ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)));
    PRINTER_INFO_2W pi{};
    pi.pPrinterName = printer.data();
    pi.pPortName = port.data();
    pi.pDriverName = name.data();
    pi.Attributes = PRINTER_ATTRIBUTE_LOCAL;
    HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
    ASSERT_NE(h, nullptr);

    DevMode d;
    PDEV* pdev = reinterpret_cast<PDEV*>(
        DrvEnablePDEV(d.dm(), nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, d.env.dm.dmDeviceName, h));
    ASSERT_NE(pdev, nullptr);
    live.push_back(pdev);
    EXPECT_EQ(pdev->hPrinter, h);
    EXPECT_EQ(U8(pdev->PortName), "IP_192.168.1.20");
    EXPECT_EQ(U8(pdev->PrinterAddr), "192.168.1.20");
    EXPECT_EQ(pdev->PortType, 1);

    // The raw port now sends to the printer's port number.
    std::u16string xcvName = u",XcvPort IP_192.168.1.20";
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
    HANDLE xcv = nullptr;
    ASSERT_TRUE(OpenPrinterW(xcvName.data(), &xcv, &defaults));
    CONFIG_INFO_DATA_1 in{};
    in.dwVersion = 1;
    PORT_DATA_1 out{};
    DWORD needed = 0, status = 0;
    ASSERT_TRUE(XcvDataW(xcv, u"GetConfigInfo", reinterpret_cast<PBYTE>(&in), sizeof in, reinterpret_cast<PBYTE>(&out),
                         sizeof out, &needed, &status));
    EXPECT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(out.dwPortNumber, 9101u);
    ClosePrinter(xcv);
    ClosePrinter(h);
}

TEST_F(JobSettings, LocalPortWithoutAddressIsNotANetworkPrinter) {
    std::u16string name = u"Zep7k1", drv = u"Zep7k1drv.dll", ui = u"Zep7k1ui.dll", data = u"Zep7k1.ini",
                   printer = u"Desk", port = u"USB001";
    DRIVER_INFO_3W di{};
    di.cVersion = 3;
    di.pName = name.data();
    di.pDriverPath = drv.data();
    di.pConfigFile = ui.data();
    di.pDataFile = data.data();
    ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)));
    PRINTER_INFO_2W pi{};
    pi.pPrinterName = printer.data();
    pi.pPortName = port.data();
    pi.pDriverName = name.data();
    pi.Attributes = PRINTER_ATTRIBUTE_LOCAL;
    HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
    ASSERT_NE(h, nullptr);
    DevMode d;
    PDEV* pdev = reinterpret_cast<PDEV*>(
        DrvEnablePDEV(d.dm(), nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, d.env.dm.dmDeviceName, h));
    ASSERT_NE(pdev, nullptr);
    live.push_back(pdev);
    EXPECT_EQ(U8(pdev->PortName), "USB001");
    EXPECT_EQ(U8(pdev->PrinterAddr), "");
    EXPECT_EQ(pdev->PortType, 0);
    ClosePrinter(h);
}

}  // namespace
