// End to end: the built-in test page (and a real PDF page) drawn through
// the GDI host into the render library's own code, band by band, and the
// finished page memory taken from the library's page hook: the fixed marks
// of the test page must be ink or paper where the page put them, in 1-bit
// drawing, in banded 24-bit drawing, and on the right plane with twin
// colour. The pages are also written as PNG for a person to look at.
#include "drv_setup.h"
#include "testroot.h"

#include "common/devmode.h"
#include "pdev.h"
#include "app/documents.h"
#include "zplat/gdihost.h"

#include <gtest/gtest.h>

using namespace zplat::gdihost;

namespace {

struct Captured {
    int pages = 0;
    LONG width = 0, height = 0;
    bool oneBit = false;
    size_t stride = 0;
    std::vector<BYTE> main, twin;
};

int Sink(PDEV* pdev, void* context) {
    auto* c = static_cast<Captured*>(context);
    c->oneBit = Pdev_Format(pdev) == DEV_1BPP;
    c->width = c->oneBit ? pdev->curPaper.xPhy : pdev->curPaper.XPhys;
    c->height = c->oneBit ? pdev->curPaper.yPhy : pdev->curPaper.YPhys;
    c->stride = c->oneBit ? static_cast<size_t>(c->width + 7) / 8 : static_cast<size_t>(c->width);
    const size_t bytes = c->stride * static_cast<size_t>(c->height);
    if (!pdev->pPageMem || bytes > pdev->pageMemSize) return 0;
    c->main.assign(pdev->pPageMem, pdev->pPageMem + bytes);
    c->twin.clear();
    if (pdev->twinColor && pdev->pTwinPageMem) c->twin.assign(pdev->pTwinPageMem, pdev->pTwinPageMem + bytes);
    ++c->pages;
    return 1;
}

// Paper (true) or ink (false) at a pixel of a plane.
bool IsPaper(const Captured& c, const std::vector<BYTE>& plane, LONG x, LONG y) {
    const BYTE* row = plane.data() + static_cast<size_t>(y) * c.stride;
    if (c.oneBit) return (row[x / 8] >> (7 - x % 8)) & 1;
    return row[x] >= 224;
}
bool IsInk(const Captured& c, const std::vector<BYTE>& plane, LONG x, LONG y) {
    const BYTE* row = plane.data() + static_cast<size_t>(y) * c.stride;
    if (c.oneBit) return !((row[x / 8] >> (7 - x % 8)) & 1);
    return row[x] <= 32;
}

// Pixels of an area that are not what they should be.
long Wrong(const Captured& c, const std::vector<BYTE>& plane, const RECTL& r, bool ink) {
    long n = 0;
    for (LONG y = r.top; y < r.bottom; ++y)
        for (LONG x = r.left; x < r.right; ++x)
            if (ink ? !IsInk(c, plane, x, y) : !IsPaper(c, plane, x, y)) ++n;
    return n;
}

void Save(const Captured& c, const std::vector<BYTE>& plane, const std::string& name) {
    std::string err;
    const std::string path = drvsetup::ArtifactDir() + "/" + name;
    EXPECT_TRUE(WritePng(path, c.width, c.height, c.oneBit ? 1 : 8, plane.data(), c.stride, &err)) << err;
}

// OneBit: 1-bit drawing at 100 %. Gray24: the default fit to the paper,
// drawn in 24 bits and banded. Both without the second plane (on in the
// package's default device mode). Twin24: twin colour with quality mode,
// drawn in 24 bits and split into the planes. Twin1: twin colour on 1-bit
// band planes.
enum class Mode { OneBit, Gray24, Twin24, Twin1 };

std::vector<BYTE> Devmode(Mode m) {
    auto env = std::make_unique<ENVIRONMENT>();
    SetDefaultDevMode(env.get(), u"Zep7k1 Test", TRUE);
    env->pdm.TwinColorEnable = m == Mode::Twin24 || m == Mode::Twin1;
    if (m == Mode::OneBit || m == Mode::Twin1) {
        env->pdm.ScaleOption = 2;
        env->pdm.ScaleRatio = 100;
        env->pdm.QualityMode = 0;
    } else if (m == Mode::Twin24) {
        env->pdm.QualityMode = 1;
    }
    const BYTE* b = reinterpret_cast<const BYTE*>(env.get());
    return std::vector<BYTE>(b, b + sizeof(ENVIRONMENT));
}

class GdiHostDrvPage : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = std::make_unique<zt::FakeClockScope>();
        ASSERT_TRUE(drvsetup::AddPrinter(u"Zep7k1 Test", ""));
        Page_SetPageSink(Sink, &got_);
    }
    void TearDown() override { Page_SetPageSink(nullptr, nullptr); }

    // Opens the library in this process (its own DrvEnableDriver) on the
    // printer, runs one document, closes.
    bool Print(Mode m, const std::function<bool(HostDC&, std::string*)>& pages, CallStats* stats = nullptr) {
        HostDC dc;
        OpenParams p;
        p.enableDriver = DrvEnableDriver;
        p.printerName = u"Zep7k1 Test";
        p.devmode = Devmode(m);
        if (!dc.Open(p)) {
            ADD_FAILURE() << dc.Error();
            return false;
        }
        facts_ = dc.Facts();
        banded_ = dc.Banding();
        std::string err;
        const bool ok = dc.StartDoc(u"e2e") && pages(dc, &err) && dc.EndDoc();
        EXPECT_TRUE(ok) << err << dc.Error();
        if (stats) *stats = dc.Stats();
        return ok;
    }

    static bool TestPage(HostDC& dc, std::string* err) {
        if (!dc.StartPage()) return false;
        if (!DrawTestPage(dc.Canvas(), err)) return false;
        return dc.EndPage();
    }

    zt::TempRoot root_;
    std::unique_ptr<zt::FakeClockScope> clock_;
    Captured got_;
    PageFacts facts_;
    bool banded_ = false;
};

TEST_F(GdiHostDrvPage, TestPageMarksInEveryDrawingFormat) {
    for (Mode m : {Mode::OneBit, Mode::Gray24}) {
        SCOPED_TRACE(m == Mode::OneBit ? "1-bit" : "24-bit");
        got_ = Captured{};
        CallStats st;
        ASSERT_TRUE(Print(m, TestPage, &st));
        EXPECT_EQ(st.opsFailed, 0u);
        ASSERT_EQ(got_.pages, 1);
        EXPECT_EQ(got_.oneBit, m == Mode::OneBit);
        EXPECT_EQ(banded_, m != Mode::OneBit);
        ASSERT_EQ(got_.width, facts_.width);
        ASSERT_EQ(got_.height, facts_.height);
        Save(got_, got_.main, m == Mode::OneBit ? "gdihost-testpage-1bit.png" : "gdihost-testpage-gray.png");
        for (const TestPageMark& mark : TestPageMarks(facts_))
            EXPECT_EQ(Wrong(got_, got_.main, mark.area, mark.black), 0) << mark.what;
        // The grey block: halftoned in 1-bit drawing, a grey level in 24-bit.
        long ink = 0, all = 0, sum = 0;
        for (LONG y = facts_.height * 330 / 1400; y < facts_.height * 375 / 1400; ++y)
            for (LONG x = facts_.width * 645 / 1000; x < facts_.width * 695 / 1000; ++x, ++all) {
                ink += IsInk(got_, got_.main, x, y);
                if (!got_.oneBit) sum += got_.main[static_cast<size_t>(y) * got_.stride + x];
            }
        ASSERT_GT(all, 0);
        if (got_.oneBit) {
            EXPECT_GT(ink, all / 5) << "the grey block";
            EXPECT_LT(ink, all * 4 / 5) << "the grey block";
        } else {
            EXPECT_NEAR(static_cast<double>(sum) / all, 128, 30) << "the grey block";
        }
        // Without the second plane red is a darker grey (level 77) on the
        // one plane there is.
        EXPECT_TRUE(got_.twin.empty());
        ink = all = sum = 0;
        for (LONG y = facts_.height * 1262 / 1400; y < facts_.height * 1275 / 1400; ++y)
            for (LONG x = facts_.width * 745 / 1000; x < facts_.width * 935 / 1000; ++x, ++all) {
                ink += IsInk(got_, got_.main, x, y);
                if (!got_.oneBit) sum += got_.main[static_cast<size_t>(y) * got_.stride + x];
            }
        if (got_.oneBit) {
            EXPECT_NEAR(static_cast<double>(ink) / all, 0.7, 0.1) << "the red rectangle";
        } else {
            EXPECT_NEAR(static_cast<double>(sum) / all, 77, 20) << "the red rectangle";
        }
    }
}

TEST_F(GdiHostDrvPage, RedGoesToTheSecondPlane) {
    for (Mode m : {Mode::Twin24, Mode::Twin1}) {
        SCOPED_TRACE(m == Mode::Twin24 ? "24-bit quality" : "1-bit");
        got_ = Captured{};
        ASSERT_TRUE(Print(m, TestPage));
        ASSERT_EQ(got_.pages, 1);
        ASSERT_FALSE(got_.twin.empty());
        EXPECT_EQ(got_.oneBit, m == Mode::Twin1);
        const std::string tag = m == Mode::Twin24 ? "twin24" : "twin1";
        Save(got_, got_.main, "gdihost-testpage-" + tag + "-main.png");
        Save(got_, got_.twin, "gdihost-testpage-" + tag + "-red.png");
        auto area = [&](double l, double t, double r, double b) {
            return RECTL{
                static_cast<LONG>(l * facts_.width / 1000) + 1, static_cast<LONG>(t * facts_.height / 1400) + 1,
                static_cast<LONG>(r * facts_.width / 1000) - 1, static_cast<LONG>(b * facts_.height / 1400) - 1};
        };
        // The red rectangle's rim: on the red plane only; solid where the
        // 24-bit band is split into the planes, halftoned (level 77) on a 1-bit
        // plane.
        const RECTL red = area(745, 1262, 935, 1275);
        const long rim = (red.right - red.left) * (red.bottom - red.top);
        if (m == Mode::Twin24) {
            EXPECT_EQ(Wrong(got_, got_.twin, red, true), 0);
        } else {
            EXPECT_NEAR(static_cast<double>(rim - Wrong(got_, got_.twin, red, true)) / rim, 0.7, 0.1);
        }
        EXPECT_EQ(Wrong(got_, got_.main, red, false), 0);
        // The white rectangle inside it is paper on both planes.
        const RECTL white = area(795, 1285, 885, 1315);
        EXPECT_EQ(Wrong(got_, got_.twin, white, false), 0);
        EXPECT_EQ(Wrong(got_, got_.main, white, false), 0);
        // The black block: main plane only.
        for (const TestPageMark& mark : TestPageMarks(facts_)) {
            if (std::string(mark.what) != "black block") continue;
            EXPECT_EQ(Wrong(got_, got_.main, mark.area, true), 0);
            EXPECT_EQ(Wrong(got_, got_.twin, mark.area, false), 0);
        }
    }
}

TEST_F(GdiHostDrvPage, PdfPageThroughTheLibrary) {
    const std::string pdf = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";
    if (!drvsetup::FileExists(pdf)) GTEST_SKIP() << pdf << " is missing (Debian package shared-mime-info)";
    PdfOptions o;
    o.lastPage = 1;
    ASSERT_TRUE(Print(Mode::OneBit, [&](HostDC& dc, std::string* err) { return PrintPdf(dc, pdf, o, err); }));
    ASSERT_EQ(got_.pages, 1);
    Save(got_, got_.main, "gdihost-pdf-page1-1bit.png");
    // The page carries text, and its top margin is paper.
    long ink = 0;
    for (LONG y = 0; y < got_.height; ++y)
        for (LONG x = 0; x < got_.width; ++x) ink += IsInk(got_, got_.main, x, y);
    EXPECT_GT(ink, 100000);
    EXPECT_EQ(Wrong(got_, got_.main, RECTL{0, 0, got_.width, 100}, false), 0);
}

}  // namespace
