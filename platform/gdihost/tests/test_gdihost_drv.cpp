// The GDI host on the built render library, loaded by path as GDI loads a
// printer driver: the driver installed with a spooler printer, the device
// context opened on the printer, the built-in test page printed through
// every hook, escapes answered by the library.
#include "drv_setup.h"
#include "testroot.h"

#include "common/devmode.h"
#include "app/documents.h"
#include "zplat/gdihost.h"

#include <gtest/gtest.h>

using namespace zplat::gdihost;

namespace {

class GdiHostDrv : public ::testing::Test {
protected:
    void SetUp() override {
        if (!drvsetup::FileExists(drvsetup::RenderLibrary()))
            GTEST_SKIP() << "the render library is not built beside the test";
    }
};

// The library's default job draws in 24 bits (fit to the paper), banded;
// a job at 100 % without quality mode draws in 1 bit, in one band.
std::vector<BYTE> Devmode(bool oneBit) {
    auto env = std::make_unique<ENVIRONMENT>();
    SetDefaultDevMode(env.get(), u"Zep7k1 Test", TRUE);
    if (oneBit) {
        env->pdm.ScaleOption = 2;
        env->pdm.ScaleRatio = 100;
        env->pdm.QualityMode = 0;
    }
    const BYTE* b = reinterpret_cast<const BYTE*>(env.get());
    return std::vector<BYTE>(b, b + sizeof(ENVIRONMENT));
}

TEST_F(GdiHostDrv, TestPageThroughTheLibraryOnAPrinter) {
    for (bool oneBit : {false, true}) {
        SCOPED_TRACE(oneBit ? "1-bit drawing" : "24-bit drawing");
        zt::TempRoot root;
        zt::FakeClockScope clock;
        ASSERT_TRUE(drvsetup::AddPrinter(u"Zep7k1 Test", drvsetup::RenderLibrary()));
        HostDC dc;
        OpenParams p;
        p.printerName = u"Zep7k1 Test";  // the driver comes from the printer
        p.devmode = Devmode(oneBit);
        ASSERT_TRUE(dc.Open(p)) << dc.Error();
        // A4 at 600 dpi.
        EXPECT_EQ(dc.GdiInfo().ulHorzRes, 4768u);
        EXPECT_EQ(dc.GdiInfo().ulVertRes, 6816u);
        EXPECT_EQ(dc.Facts().dpiY, 600);
        EXPECT_EQ(dc.Hooks(), FLONG{0x385FF});
        EXPECT_EQ(dc.SurfaceFormat(), oneBit ? ULONG{BMF_1BPP} : ULONG{BMF_24BPP});
        EXPECT_EQ(dc.Banding(), !oneBit);

        ASSERT_TRUE(dc.StartDoc(u"C:\\docs\\test page")) << dc.Error();
        ASSERT_TRUE(dc.StartPage()) << dc.Error();
        std::string err;
        ASSERT_TRUE(DrawTestPage(dc.Canvas(), &err)) << err;
        ASSERT_TRUE(dc.EndPage()) << dc.Error();
        ASSERT_TRUE(dc.EndDoc()) << dc.Error();
        const CallStats& st = dc.Stats();
        EXPECT_EQ(st.opsFailed, 0u);
        for (Hook h : {Hook::BitBlt, Hook::CopyBits, Hook::StretchBlt, Hook::PlgBlt, Hook::AlphaBlend,
                       Hook::GradientFill, Hook::TransparentBlt, Hook::Paint, Hook::LineTo, Hook::StrokePath,
                       Hook::FillPath, Hook::StrokeAndFillPath, Hook::TextOut})
            EXPECT_GT(st.Count(HookIndex(h)), 0u) << HookName(h);
        // The library asks for halftoning of solid colours; on a 1-bit band
        // it realizes the pattern and hatch brushes for its own fill.
        EXPECT_GT(st.Count(INDEX_DrvDitherColor), 0u);
        if (oneBit) {
            EXPECT_GT(st.realizedBrushes, 0u);
        }
        EXPECT_EQ(st.pages, 1u);
        EXPECT_EQ(st.Count(INDEX_DrvStartPage), 1u);
        if (oneBit) {
            EXPECT_EQ(st.Count(INDEX_DrvSendPage), 1u);
            EXPECT_EQ(st.bands, 1u);
        } else {
            EXPECT_EQ(st.Count(INDEX_DrvStartBanding), 1u);
            EXPECT_EQ(st.bands, 6u);  // 6816 lines in bands of 1136
        }
    }
}

TEST_F(GdiHostDrv, EscapesReachTheLibrary) {
    zt::TempRoot root;
    zt::FakeClockScope clock;
    ASSERT_TRUE(drvsetup::AddPrinter(u"Zep7k1 Test", drvsetup::RenderLibrary()));
    HostDC dc;
    OpenParams p;
    p.printerName = u"Zep7k1 Test";
    ASSERT_TRUE(dc.Open(p)) << dc.Error();
    DWORD code = SETCOPYCOUNT;
    EXPECT_EQ(dc.ExtEscape(QUERYESCSUPPORT, sizeof code, &code, 0, nullptr), 1);
    code = 6001;
    EXPECT_EQ(dc.ExtEscape(QUERYESCSUPPORT, sizeof code, &code, 0, nullptr), 0);
    DWORD copies = 150, out = 0;
    EXPECT_EQ(dc.ExtEscape(SETCOPYCOUNT, sizeof copies, &copies, sizeof out, &out), 1);
    EXPECT_EQ(out, 99u);
    EXPECT_EQ(dc.Stats().Count(INDEX_DrvEscape), 3u);
}

}  // namespace
