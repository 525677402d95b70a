// The GDI host against a driver compiled into the test: the device-context
// life cycle in GDI's order, pages recorded and replayed per band (targets
// in band coordinates, brush origins in page coordinates, clips cut to the
// band), the non-banded path, fallbacks for hooks a surface lacks,
// ResetDC, ExtEscape, the spooler job, and the errors the host reports.
#include "fake_driver.h"
#include "testroot.h"

#include "win32/spooler.h"
#include "app/documents.h"
#include "zplat/gdihost.h"
#include "zplat/root.h"
#include "zplat/spooler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>

using namespace zplat::gdihost;

namespace {

OpenParams FakeParams() {
    OpenParams p;
    p.enableDriver = fakedrv::EnableDriver;
    return p;
}

bool SameRect(const RECTL& a, const RECTL& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string R(const RECTL& r) {
    return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + ")";
}

TEST(GdiHostDC, OpensAndClosesInGdiOrder) {
    fakedrv::Reset();
    {
        HostDC dc;
        ASSERT_TRUE(dc.Open(FakeParams())) << dc.Error();
        EXPECT_EQ(dc.GdiInfo().ulHorzRes, 240u);
        EXPECT_EQ(dc.Facts().height, 300);
        EXPECT_TRUE(dc.Banding());
        EXPECT_EQ(dc.SurfaceFormat(), ULONG{BMF_24BPP});
        EXPECT_EQ(dc.Hooks(), fakedrv::Settings{}.hooks);
        ASSERT_NE(dc.Surface(), nullptr);
        // The device surface carries the driver's PDEV, as the driver's hooks need.
        EXPECT_EQ(dc.Surface()->dhpdev, dc.Pdev());
        EXPECT_EQ(dc.Surface()->iType, STYPE_DEVICE);
        EXPECT_EQ(fakedrv::G().hdev, dc.Device());
    }
    const std::vector<ULONG> expected = {INDEX_DrvEnablePDEV, INDEX_DrvCompletePDEV, INDEX_DrvEnableSurface,
                                         INDEX_DrvDisableSurface, INDEX_DrvDisablePDEV, INDEX_DrvDisableDriver};
    EXPECT_EQ(fakedrv::G().sequence, expected);
    EXPECT_EQ(fakedrv::G().enableDriverCalls, 1);
    EXPECT_EQ(fakedrv::G().disableDriverCalls, 1);
    EXPECT_EQ(fakedrv::G().livePdevs, 0);
}

TEST(GdiHostDC, SharesTheDriverBetweenContexts) {
    fakedrv::Reset();
    auto a = std::make_unique<HostDC>();
    auto b = std::make_unique<HostDC>();
    ASSERT_TRUE(a->Open(FakeParams())) << a->Error();
    ASSERT_TRUE(b->Open(FakeParams())) << b->Error();
    EXPECT_EQ(fakedrv::G().enableDriverCalls, 1);
    a.reset();
    EXPECT_EQ(fakedrv::G().disableDriverCalls, 0);  // b still uses it
    b.reset();
    EXPECT_EQ(fakedrv::G().disableDriverCalls, 1);
}

TEST(GdiHostDC, ReportsOpenFailures) {
    {
        fakedrv::Settings s;
        s.failEnablePdev = TRUE;
        fakedrv::Reset(s);
        HostDC dc;
        EXPECT_FALSE(dc.Open(FakeParams()));
        EXPECT_EQ(dc.Error(), "DrvEnablePDEV failed (last error 87)");
        EXPECT_FALSE(dc.IsOpen());
        // What was loaded is given back.
        EXPECT_EQ(fakedrv::G().disableDriverCalls, 1);
    }
    {
        fakedrv::Reset();
        HostDC dc;
        OpenParams p = FakeParams();
        p.devmode.assign(40, 0);
        EXPECT_FALSE(dc.Open(p));
        EXPECT_EQ(dc.Error(), "the device mode has 40 bytes, fewer than its header needs");
        p.devmode.assign(220, 0);
        const WORD size = 220, extra = 100;
        std::memcpy(p.devmode.data() + 68, &size, 2);
        std::memcpy(p.devmode.data() + 70, &extra, 2);
        EXPECT_FALSE(dc.Open(p));
        EXPECT_EQ(dc.Error(),
                  "the device mode declares 320 bytes (dmSize 220, dmDriverExtra 100) but 220 were given");
    }
    {
        zt::TempRoot root;
        HostDC dc;
        OpenParams p;
        p.driverPath = u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\missing.so";
        EXPECT_FALSE(dc.Open(p));
        EXPECT_EQ(dc.Error().rfind("cannot load the driver 'C:\\Windows\\System32\\spool\\drivers\\x64\\3\\missing.so'", 0),
                  0u)
            << dc.Error();
        OpenParams q;
        q.printerName = u"No Such Printer";
        EXPECT_FALSE(dc.Open(q));
        EXPECT_EQ(dc.Error().rfind("cannot open the printer 'No Such Printer'", 0), 0u) << dc.Error();
    }
    {
        fakedrv::Reset();
        HostDC dc;
        ASSERT_TRUE(dc.Open(FakeParams()));
        EXPECT_FALSE(dc.StartPage());
        EXPECT_EQ(dc.Error(), "StartPage outside a document");
        EXPECT_FALSE(dc.EndPage());
        EXPECT_EQ(dc.Error(), "EndPage without StartPage");
        EXPECT_FALSE(dc.Open(FakeParams()));
        EXPECT_EQ(dc.Error(), "the device context is already open");
    }
}

// One page: a rectangle across the first band edge, a line in the last band
// only, a clipped fill, text, a gradient, a pattern fill with an origin.
struct Recorded {
    fakedrv::State state;
    CallStats stats;
    std::vector<POINTL> observed;
};

Recorded DrawPage(const fakedrv::Settings& s, const std::function<void(PageCanvas&)>& draw) {
    fakedrv::Reset(s);
    Recorded out;
    HostDC dc;
    EXPECT_TRUE(dc.Open(FakeParams())) << dc.Error();
    dc.SetBandObserver([&](POINTL o, SIZEL) { out.observed.push_back(o); });
    EXPECT_TRUE(dc.StartDoc(u"page test")) << dc.Error();
    EXPECT_TRUE(dc.StartPage()) << dc.Error();
    draw(dc.Canvas());
    EXPECT_TRUE(dc.EndPage()) << dc.Error();
    EXPECT_TRUE(dc.EndDoc()) << dc.Error();
    out.stats = dc.Stats();
    dc.Close();
    out.state = fakedrv::G();
    return out;
}

TEST(GdiHostReplay, BandsShiftTargetsAndKeepBrushOrigins) {
    Recorded r = DrawPage(fakedrv::Settings{}, [](PageCanvas& c) {
        c.SetPen(Pen::Null());
        c.SetBrush(Brush::Hatch(HS_CROSS, RGB(0, 0, 0)));
        c.SetBrushOrigin(POINTL{3, 5});
        c.Rectangle(RECTL{10, 80, 110, 130});  // bands 0 and 1
        c.SetPen(Pen::Solid(RGB(0, 0, 0)));
        c.Line(20, 250, 200, 260);  // band 2 only
    });
    // Bands at 0, 100, 200 of a 300-line page, each replayed once.
    ASSERT_EQ(r.state.bandOrigins.size(), 3u);
    EXPECT_EQ(r.state.bandOrigins[1].y, 100);
    EXPECT_EQ(r.state.bandOrigins[2].y, 200);
    ASSERT_EQ(r.observed.size(), 3u);
    EXPECT_EQ(r.stats.bands, 3u);

    auto blits = fakedrv::CallsOf(INDEX_DrvBitBlt);
    ASSERT_EQ(blits.size(), 2u);
    EXPECT_EQ(blits[0].band.y, 0);
    EXPECT_TRUE(SameRect(blits[0].target, RECTL{10, 80, 110, 130})) << R(blits[0].target);
    EXPECT_EQ(blits[1].band.y, 100);
    EXPECT_TRUE(SameRect(blits[1].target, RECTL{10, -20, 110, 30})) << R(blits[1].target);
    for (const auto& b : blits) {
        EXPECT_EQ(b.rop4, 0xF0F0u);  // PATCOPY
        ASSERT_TRUE(b.hasBrushOrg);
        EXPECT_EQ(b.brushOrg.x, 3);  // page coordinates in every band
        EXPECT_EQ(b.brushOrg.y, 5);
        // The clip is the band, in band coordinates.
        EXPECT_TRUE(SameRect(b.clipBounds, RECTL{0, 0, 240, 100})) << R(b.clipBounds);
        EXPECT_NE(b.clipComplexity, DC_TRIVIAL);  // the rectangle crosses the band edge
    }
    auto lines = fakedrv::CallsOf(INDEX_DrvLineTo);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].band.y, 200);
    EXPECT_EQ(lines[0].line[1], 50);
    EXPECT_EQ(lines[0].line[3], 60);
    // Inside the band: no clipping needed.
    EXPECT_EQ(lines[0].clipComplexity, DC_TRIVIAL);
    // Two bands without the line, one without the rectangle.
    EXPECT_EQ(r.stats.opsSkipped, 3u);
    EXPECT_EQ(r.stats.opsDrawn, 3u);
    EXPECT_EQ(r.stats.Count(INDEX_DrvBitBlt), 2u);
    EXPECT_EQ(r.stats.Count(INDEX_DrvNextBand), 3u);
    EXPECT_EQ(r.stats.Count(INDEX_DrvStartBanding), 1u);
    EXPECT_EQ(r.stats.Count(INDEX_DrvQueryPerBandInfo), 3u);
    // A banded page never gets DrvSendPage.
    EXPECT_EQ(r.stats.Count(INDEX_DrvSendPage), 0u);
    EXPECT_EQ(fakedrv::CountOf(INDEX_DrvStartPage), 1u);
}

TEST(GdiHostReplay, NotBandedMeansOnePassAndSendPage) {
    fakedrv::Settings s;
    s.bandHeight = 0;
    Recorded r = DrawPage(s, [](PageCanvas& c) {
        c.SetBrush(Brush::Solid(RGB(0, 0, 0)));
        c.SetPen(Pen::Null());
        c.Rectangle(RECTL{10, 80, 110, 130});
    });
    EXPECT_TRUE(r.state.bandOrigins.empty());
    EXPECT_EQ(r.stats.bands, 1u);
    EXPECT_EQ(r.stats.Count(INDEX_DrvSendPage), 1u);
    EXPECT_EQ(r.stats.Count(INDEX_DrvNextBand), 0u);
    auto blits = fakedrv::CallsOf(INDEX_DrvBitBlt);
    ASSERT_EQ(blits.size(), 1u);
    EXPECT_TRUE(SameRect(blits[0].target, RECTL{10, 80, 110, 130}));
    const std::vector<ULONG> order = {INDEX_DrvStartDoc, INDEX_DrvStartPage, INDEX_DrvBitBlt, INDEX_DrvSendPage,
                                      INDEX_DrvEndDoc};
    std::vector<ULONG> seen;
    for (ULONG i : r.state.sequence)
        if (std::find(order.begin(), order.end(), i) != order.end()) seen.push_back(i);
    EXPECT_EQ(seen, order);
}

TEST(GdiHostReplay, ClipRegionsAreCutToTheBand) {
    Recorded r = DrawPage(fakedrv::Settings{}, [](PageCanvas& c) {
        c.SetBrush(Brush::Solid(RGB(0, 0, 0)));
        c.SetPen(Pen::Null());
        c.SetClip({RECTL{0, 50, 60, 150}, RECTL{100, 90, 160, 120}});
        c.Ellipse(RECTL{0, 0, 200, 200});
    });
    auto fills = fakedrv::CallsOf(INDEX_DrvFillPath);
    ASSERT_EQ(fills.size(), 2u);  // bands 0 and 1; band 2 lies outside the clip
    // Band 0 sees the two windows' top parts, in band coordinates.
    EXPECT_EQ(fills[0].clipComplexity, DC_COMPLEX);
    RECTL u0{0, 0, 0, 0};
    for (const RECTL& x : fills[0].clipRects) {
        EXPECT_GE(x.top, 0);
        EXPECT_LE(x.bottom, 100);
        u0.right = std::max(u0.right, x.right);
        u0.bottom = std::max(u0.bottom, x.bottom);
    }
    EXPECT_EQ(u0.right, 160);
    EXPECT_EQ(u0.bottom, 100);
    // Band 1 (origin 100): 0..50 of the first window, 0..20 of the second.
    EXPECT_EQ(fills[1].clipComplexity, DC_COMPLEX);
    LONG bottomLeft = 0, bottomRight = 0;
    for (const RECTL& x : fills[1].clipRects) {
        if (x.left == 0) bottomLeft = std::max(bottomLeft, x.bottom);
        if (x.left == 100) bottomRight = std::max(bottomRight, x.bottom);
    }
    EXPECT_EQ(bottomLeft, 50);
    EXPECT_EQ(bottomRight, 20);
    // The path moves with the band (28.4): the circle's top at -100 pixels.
    EXPECT_EQ(fills[1].pathBounds.yTop, -100 * 16);
    EXPECT_EQ(fills[0].fillMode, ULONG{FP_ALTERNATEMODE});
}

TEST(GdiHostReplay, BitmapsLandWhereTheyWereDrawn) {
    // A 24-bit picture across two band edges, assembled by the driver from
    // what each band received.
    BitmapPtr pic = CreateBitmap(50, 150, BMF_24BPP);
    ASSERT_TRUE(pic);
    for (LONG y = 0; y < pic->height; ++y)
        for (LONG x = 0; x < pic->width; ++x) {
            BYTE* p = pic->Line(y) + 3 * x;
            p[0] = static_cast<BYTE>(x * 5);
            p[1] = static_cast<BYTE>(y);
            p[2] = static_cast<BYTE>(x + y);
        }
    for (LONG bandHeight : {100L, 0L, 7L}) {
        fakedrv::Settings s;
        s.bandHeight = bandHeight;
        Recorded r = DrawPage(s, [&](PageCanvas& c) {
            c.BitBlt(RECTL{30, 60, 80, 210}, pic, POINTL{0, 0}, 0xCC);
            c.CopyBits(POINTL{150, 20}, pic, RECTL{10, 100, 40, 150});
        });
        for (LONG y = 0; y < 150; ++y)
            for (LONG x = 0; x < 50; ++x) {
                const BYTE* want = pic->Line(y) + 3 * x;
                const BYTE* got = &r.state.page[(static_cast<size_t>(60 + y) * 240 + 30 + x) * 3];
                ASSERT_EQ(std::memcmp(want, got, 3), 0) << "band height " << bandHeight << " at " << x << "," << y;
            }
        for (LONG y = 0; y < 50; ++y)
            for (LONG x = 0; x < 30; ++x) {
                const BYTE* want = pic->Line(100 + y) + 3 * (10 + x);
                const BYTE* got = &r.state.page[(static_cast<size_t>(20 + y) * 240 + 150 + x) * 3];
                ASSERT_EQ(std::memcmp(want, got, 3), 0) << "band height " << bandHeight << " at " << x << "," << y;
            }
        // Nothing outside the picture was touched.
        EXPECT_EQ(r.state.page[(static_cast<size_t>(59) * 240 + 30) * 3], 0xFF);
        EXPECT_EQ(r.state.page[(static_cast<size_t>(210) * 240 + 30) * 3], 0xFF);
    }
}

TEST(GdiHostReplay, EveryHookOfTheTestPageIsCalled) {
    fakedrv::Settings s;
    s.width = 1000;
    s.height = 1400;
    s.bandHeight = 300;
    s.dpi = 150;
    Recorded r = DrawPage(s, [](PageCanvas& c) {
        std::string err;
        EXPECT_TRUE(DrawTestPage(c, &err)) << err;
    });
    for (ULONG index : {INDEX_DrvBitBlt, INDEX_DrvCopyBits, INDEX_DrvStretchBlt, INDEX_DrvPlgBlt, INDEX_DrvAlphaBlend,
                        INDEX_DrvGradientFill, INDEX_DrvTransparentBlt, INDEX_DrvPaint, INDEX_DrvLineTo,
                        INDEX_DrvStrokePath, INDEX_DrvFillPath, INDEX_DrvStrokeAndFillPath, INDEX_DrvTextOut})
        EXPECT_GT(r.stats.Count(index), 0u) << "function index " << index;
    EXPECT_EQ(r.stats.opsFailed, 0u);
    EXPECT_GT(r.stats.Count(INDEX_DrvGetGlyphMode), 0u);
    // Text glyph origins move with the band; the title's baseline lies at
    // design y 90 (page y 90) in the first band.
    auto texts = fakedrv::CallsOf(INDEX_DrvTextOut);
    ASSERT_FALSE(texts.empty());
    ASSERT_FALSE(texts[0].glyphOrigins.empty());
    EXPECT_EQ(texts[0].glyphOrigins[0].y, 90 - texts[0].band.y);
}

TEST(GdiHostReplay, UnhookedCallsFallBackOrFail) {
    fakedrv::Settings s;
    s.hooks = HOOK_BITBLT | HOOK_STROKEPATH | HOOK_FILLPATH;
    s.bandHeight = 0;
    fakedrv::Reset(s);
    BitmapPtr pic = CreateBitmap(10, 10, BMF_24BPP);
    HostDC dc;
    ASSERT_TRUE(dc.Open(FakeParams())) << dc.Error();
    ASSERT_TRUE(dc.StartDoc(u"fallbacks"));
    ASSERT_TRUE(dc.StartPage());
    PageCanvas& c = dc.Canvas();
    c.CopyBits(POINTL{5, 5}, pic, RECTL{0, 0, 10, 10});        // -> DrvBitBlt
    c.StretchBlt(RECTL{20, 20, 60, 40}, pic, RECTL{0, 0, 10, 10});  // stretched here -> DrvBitBlt
    c.SetBrush(Brush::Solid(RGB(0, 0, 0)));
    c.Paint({RECTL{100, 100, 120, 130}});                         // -> DrvBitBlt over the region
    c.SetPen(Pen::Solid(RGB(0, 0, 0)));
    c.Line(0, 0, 50, 50);                                         // -> DrvStrokePath
    c.Ellipse(RECTL{0, 0, 40, 40});                               // -> DrvFillPath + DrvStrokePath
    c.GradientRect(RECTL{0, 200, 100, 220}, RGB(0, 0, 0), RGB(255, 255, 255), false);  // no fallback
    EXPECT_FALSE(dc.EndPage());
    EXPECT_EQ(dc.Error(), "operation 6 (DrvGradientFill) failed in the band at (0, 0): DrvGradientFill is not "
                          "hooked by the device surface");
    auto blits = fakedrv::CallsOf(INDEX_DrvBitBlt);
    ASSERT_EQ(blits.size(), 3u);
    EXPECT_EQ(blits[0].rop4, 0xCCCCu);
    EXPECT_TRUE(SameRect(blits[1].target, RECTL{20, 20, 60, 40}));
    EXPECT_TRUE(SameRect(blits[2].target, RECTL{100, 100, 120, 130}));
    EXPECT_EQ(blits[2].rop4, 0xF0F0u);
    EXPECT_EQ(fakedrv::CallsOf(INDEX_DrvStrokePath).size(), 2u);
    EXPECT_EQ(fakedrv::CallsOf(INDEX_DrvFillPath).size(), 1u);
    EXPECT_EQ(fakedrv::CallsOf(INDEX_DrvCopyBits).size(), 0u);
    EXPECT_EQ(dc.Stats().opsFailed, 1u);
    // The page was still completed.
    EXPECT_EQ(dc.Stats().Count(INDEX_DrvSendPage), 1u);
    EXPECT_TRUE(dc.EndDoc());
}

TEST(GdiHostReplay, SolidColoursFollowDrvDitherColor) {
    fakedrv::Settings s;
    s.caps = GCAPS_COLOR_DITHER;
    s.ditherAnswer = DCR_HALFTONE;
    Recorded r = DrawPage(s, [](PageCanvas& c) {
        c.SetPen(Pen::Null());
        c.SetBrush(Brush::Solid(RGB(200, 40, 40)));
        c.Rectangle(RECTL{0, 0, 10, 10});
        c.Rectangle(RECTL{0, 150, 10, 160});  // the same colour: asked once per page
    });
    EXPECT_EQ(fakedrv::CountOf(INDEX_DrvDitherColor), 1u);
    auto blits = fakedrv::CallsOf(INDEX_DrvBitBlt);
    ASSERT_EQ(blits.size(), 2u);
    // The brush reports its colour, red in the low byte.
    EXPECT_EQ(blits[0].solidColor, ULONG{RGB(200, 40, 40)});
    // Without the capability the driver is not asked.
    s.caps = 0;
    DrawPage(s, [](PageCanvas& c) {
        c.SetBrush(Brush::Solid(RGB(200, 40, 40)));
        c.Rectangle(RECTL{0, 0, 10, 10});
    });
    EXPECT_EQ(fakedrv::CountOf(INDEX_DrvDitherColor), 0u);
}

TEST(GdiHostDC, ResetDCMovesTheJobToANewContext) {
    fakedrv::Reset();
    HostDC dc;
    ASSERT_TRUE(dc.Open(FakeParams())) << dc.Error();
    ASSERT_TRUE(dc.StartDoc(u"reset"));
    ASSERT_TRUE(dc.StartPage());
    EXPECT_FALSE(dc.ResetDC(std::vector<BYTE>(1301, 0)));
    EXPECT_EQ(dc.Error(), "ResetDC inside a page");
    ASSERT_TRUE(dc.EndPage());
    std::vector<BYTE> dm(220, 0);
    const WORD size = 220;
    std::memcpy(dm.data() + 68, &size, 2);
    const DHPDEV old = dc.Pdev();
    fakedrv::G().sequence.clear();
    ASSERT_TRUE(dc.ResetDC(dm)) << dc.Error();
    EXPECT_NE(dc.Pdev(), old);
    ASSERT_EQ(fakedrv::G().resets.size(), 1u);
    EXPECT_EQ(fakedrv::G().resets[0], std::make_pair(1, 2));
    const std::vector<ULONG> expected = {INDEX_DrvEnablePDEV,   INDEX_DrvResetPDEV,    INDEX_DrvDisableSurface,
                                         INDEX_DrvDisablePDEV,  INDEX_DrvCompletePDEV, INDEX_DrvEnableSurface};
    EXPECT_EQ(fakedrv::G().sequence, expected);
    EXPECT_EQ(fakedrv::G().livePdevs, 1);
    // The document goes on in the new context.
    EXPECT_TRUE(dc.InDoc());
    ASSERT_TRUE(dc.StartPage());
    ASSERT_TRUE(dc.EndPage());
    EXPECT_TRUE(dc.EndDoc());

    // A refused reset keeps the old context and frees the new one.
    fakedrv::G().s.refuseReset = TRUE;
    const DHPDEV kept = dc.Pdev();
    EXPECT_FALSE(dc.ResetDC(dm));
    EXPECT_EQ(dc.Error(), "DrvResetPDEV refused the new device mode");
    EXPECT_EQ(dc.Pdev(), kept);
    EXPECT_EQ(fakedrv::G().livePdevs, 1);
}

TEST(GdiHostDC, ExtEscapeReachesDrvEscape) {
    fakedrv::Reset();
    HostDC dc;
    ASSERT_TRUE(dc.Open(FakeParams()));
    const DWORD in = 17;
    DWORD out = 0;
    EXPECT_EQ(dc.ExtEscape(QUERYESCSUPPORT, sizeof in, &in, sizeof out, &out), 1008);
    EXPECT_EQ(out, 16u);
    ASSERT_EQ(fakedrv::G().escapeInput.size(), 4u);
    EXPECT_EQ(fakedrv::G().escapeInput[0], 17);
    EXPECT_EQ(dc.Stats().Count(INDEX_DrvEscape), 1u);
}

// Without a device mode of its own a device context takes the printer's
// from its driver's interface library (DocumentPropertiesW), as GDI does;
// a driver without one gets none and starts from its own defaults.
TEST(GdiHostDC, TheDeviceModeComesFromTheInterfaceLibrary) {
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "interface library installed" : "no interface library");
        zt::TempRoot root;
        fakedrv::Reset();
        WCHAR dir[MAX_PATH] = {};
        DWORD needed = 0;
        ASSERT_TRUE(GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(dir), sizeof dir, &needed));
        if (installed) {
            std::error_code ec;
            const std::filesystem::path from =
                std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "libzep7k1_fake_driverui.so";
            const std::string to = zplat::MapPath(std::u16string(dir) + u"\\3\\fakeui.dll");
            std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
            ASSERT_TRUE(std::filesystem::copy_file(from, to, ec)) << ec.message();
        }
        DRIVER_INFO_3W di{};
        std::u16string name = u"Fake", path = u"fake.so", data = u"fake.ini", ui = u"fakeui.dll";
        di.cVersion = 3;
        di.pName = name.data();
        di.pDriverPath = path.data();
        di.pDataFile = data.data();
        di.pConfigFile = ui.data();
        ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)));
        PRINTER_INFO_2W pi{};
        std::u16string pn = u"Fake Printer", port = u"NUL", dn = u"Fake";
        pi.pPrinterName = pn.data();
        pi.pPortName = port.data();
        pi.pDriverName = dn.data();
        HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
        ASSERT_NE(h, nullptr);
        ClosePrinter(h);
        HostDC dc;
        OpenParams p = FakeParams();
        p.printerName = u"Fake Printer";
        ASSERT_TRUE(dc.Open(p)) << dc.Error();
        const std::vector<BYTE>& got = fakedrv::G().devmode;
        if (installed) {
            // The stand-in library's device mode: 300 bytes, 42 copies.
            ASSERT_EQ(got.size(), 300u);
            DEVMODEW dm{};
            std::memcpy(&dm, got.data(), sizeof dm);
            EXPECT_EQ(dm.dmCopies, 42);
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
}

TEST(GdiHostDC, DocumentsRunThroughTheSpooler) {
    zt::TempRoot root;
    fakedrv::Reset();
    {
        DRIVER_INFO_3W di{};
        std::u16string name = u"Fake", path = u"fake.so", data = u"fake.ini", ui = u"fakeui.so";
        di.cVersion = 3;
        di.pName = name.data();
        di.pDriverPath = path.data();
        di.pDataFile = data.data();
        di.pConfigFile = ui.data();
        ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)));
        PRINTER_INFO_2W pi{};
        std::u16string pn = u"Fake Printer", port = u"NUL", dn = u"Fake";
        pi.pPrinterName = pn.data();
        pi.pPortName = port.data();
        pi.pDriverName = dn.data();
        HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
        ASSERT_NE(h, nullptr);
        ClosePrinter(h);
    }
    HostDC dc;
    OpenParams p = FakeParams();
    p.printerName = u"Fake Printer";
    ASSERT_TRUE(dc.Open(p)) << dc.Error();
    EXPECT_NE(dc.Printer(), nullptr);
    EXPECT_EQ(fakedrv::G().printer, dc.Printer());
    ASSERT_TRUE(dc.StartDoc(u"C:\\docs\\report.pdf")) << dc.Error();
    EXPECT_NE(dc.JobId(), 0u);
    EXPECT_EQ(fakedrv::G().jobId, dc.JobId());
    EXPECT_EQ(fakedrv::G().docName, u"C:\\docs\\report.pdf");
    const DWORD job = dc.JobId();
    ASSERT_TRUE(dc.StartPage());
    ASSERT_TRUE(dc.EndPage());
    ASSERT_TRUE(dc.EndDoc()) << dc.Error();
    // The driver's bytes reached the job's stream.
    EXPECT_EQ(zt::ReadFile(zplat::JobStreamPath(job)), "fake-job");
}

}  // namespace
