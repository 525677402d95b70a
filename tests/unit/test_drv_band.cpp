// The render library's surfaces and band loop: band geometry for every
// paper and format, the surfaces made for GDI, the band origins handed out,
// and pages drawn band by band (into the band buffers, and through the
// engine) and gathered into the page memory.
#include "band/hooks.h"
#include "band/redsplit.h"
#include "common/dbg.h"
#include "common/devmode.h"
#include "common/misc.h"
#include "common/paper.h"
#include "pdev.h"
#include "testroot.h"

#include "win32/profile.h"
#include "zplat/gdi.h"
#include "zplat/gdi_path.h"
#include "zplat/hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// The most bytes one band may take, 16 MiB, counted as stripeBytes times bandBufH. A 24-bit A4
// line of 14304 bytes leaves room for 1172 lines.
constexpr unsigned long long kBudget = 16777216;

struct DevMode {
    alignas(8) ENVIRONMENT env;
    DevMode() {
        SetDefaultDevMode(&env, u"Zep7k1", TRUE);
        // The settings the tests depend on are fixed here whatever the defaults are. QualityMode 0
        // gives 1-bit bands, and a test that wants 24-bit bands sets it to 1 before opening a
        // Context.
        env.pdm.QualityMode = 0;
        env.pdm.TwinColorEnable = 0;
        env.pdm.TextAsBlack = 0;
        env.pdm.Density = 4;
    }
    // Hands out the address of the whole ENVIRONMENT, so the driver can reach the private settings
    // in pdm as well as the public ones in dm.
    DEVMODEW* dm() { return reinterpret_cast<DEVMODEW*>(&env); }
};

// A page as the page sink received it.
struct Page {
    std::vector<BYTE> main;
    std::vector<BYTE> twin;
    DWORD number = 0;
    DWORD mainLines = 0;
    DWORD twinLines = 0;
};

// Copies both planes out of the PDEV, because the tests look at them after later pages are drawn
// or after the Context is gone. The twin plane has the same size as the main one and stays empty
// when the PDEV has none. Returning 1 accepts the page; a sink that returns 0 refuses it.
int TakePage(PDEV* pdev, void* context) {
    auto* pages = static_cast<std::vector<Page>*>(context);
    Page p;
    p.main.assign(pdev->pPageMem, pdev->pPageMem + pdev->pageMemSize);
    if (pdev->pTwinPageMem) p.twin.assign(pdev->pTwinPageMem, pdev->pTwinPageMem + pdev->pageMemSize);
    p.number = pdev->epPageCount;
    p.mainLines = pdev->linePos;
    p.twinLines = pdev->twinLinePos;
    pages->push_back(std::move(p));
    return 1;
}

// A device context with its surface, as GDI makes one. `tweak` may change
// the PDEV between DrvEnablePDEV and DrvEnableSurface.
struct Context {
    // The members stay null until their step of Open has succeeded, and the destructor goes by
    // that. A Context whose Open failed halfway is therefore still cleaned up, and its pdev can
    // still be examined.
    HDEV hdev = nullptr;
    PDEV* pdev = nullptr;
    HSURF hsurf = nullptr;
    SURFOBJ* pso = nullptr;
    bool Open(DevMode& d, const std::function<void(PDEV*)>& tweak = {}) {
        hdev = zplat::GdiCreateDevice();
        GDIINFO gi{};
        DEVINFO di{};
        pdev = reinterpret_cast<PDEV*>(DrvEnablePDEV(d.dm(), nullptr, 0, nullptr, sizeof gi,
                                                     reinterpret_cast<ULONG*>(&gi), sizeof di, &di, hdev,
                                                     d.env.dm.dmDeviceName, nullptr));
        if (!pdev) return false;
        // The device must know its PDEV and palette before the driver completes the PDEV and makes
        // surfaces on that device.
        zplat::GdiSetDevicePdev(hdev, reinterpret_cast<DHPDEV>(pdev));
        zplat::GdiSetDevicePalette(hdev, di.hpalDefault);
        DrvCompletePDEV(reinterpret_cast<DHPDEV>(pdev), hdev);
        // The band geometry has been worked out by now, but the buffers have not been made. Values
        // changed here therefore decide what DrvEnableSurface allocates.
        if (tweak) tweak(pdev);
        hsurf = DrvEnableSurface(reinterpret_cast<DHPDEV>(pdev));
        if (!hsurf) return false;
        pso = EngLockSurface(hsurf);
        return pso != nullptr;
    }
    ~Context() {
        // Teardown runs in the reverse order of Open: the lock, the surface, the PDEV, then the
        // device. DrvDisableSurface is called whenever there is a PDEV, also after a
        // DrvEnableSurface that failed.
        if (pso) EngUnlockSurface(pso);
        if (pdev) {
            DrvDisableSurface(reinterpret_cast<DHPDEV>(pdev));
            DrvDisablePDEV(reinterpret_cast<DHPDEV>(pdev));
        }
        if (hdev) zplat::GdiDeleteDevice(hdev);
    }
};

// Makes a 1-bit A4 page be drawn in bands of `lines` lines, as a smaller
// band budget would.
std::function<void(PDEV*)> BandsOf(DWORD lines) {
    return [lines](PDEV* p) {
        p->bandBufH = lines;
        p->NoBanding = 0;
        // The buffer size has to follow the new height: 1000 lines of 596 bytes make 596000 bytes.
        // There is no factor for scaling here, unlike the 24-bit buffers, which are twice the
        // band.
        p->bandBufSz = p->stripeBytes * lines;
    };
}

class Bands : public ::testing::Test {
protected:
    void SetUp() override {
        // Reports 420 MiB of free memory on every machine, so nothing the driver derives from it
        // varies between runs.
        zplat::SetMemoryStatusHook([](MEMORYSTATUS* s) { s->dwAvailPhys = SIZE_T{420} << 20; });
        Drv_SetHostExecutable(u"C:\\Program Files\\app\\writer.exe");
        Page_SetPageSink(&TakePage, &pages);
    }
    void TearDown() override {
        // The sink holds the address of this fixture's pages and the hooks outlive the fixture, so
        // each is reset before the next test.
        Page_SetPageSink(nullptr, nullptr);
        zplat::SetMemoryStatusHook(nullptr);
        Drv_SetHostExecutable(nullptr);
    }
    // Runs one page: GDI's band loop, calling draw(band origin, band size)
    // for each band.
    std::vector<POINTL> DrawPage(Context& c, const std::function<void(POINTL, SIZEL)>& draw) {
        // Collects the origin of each band in the order the driver gave them. The list stays empty
        // for an unbanded page, which has no DrvStartBanding call.
        std::vector<POINTL> origins;
        EXPECT_TRUE(DrvStartPage(c.pso));
        // Asked anew for each band before it is drawn, because the height can differ: the last
        // band may be shorter, and a band below the printed length has height 0.
        auto bandSize = [&] {
            PERBANDINFO pbi{};
            EXPECT_TRUE(DrvQueryPerBandInfo(c.pso, &pbi));
            return pbi.szlBand;
        };
        // An unbanded page is drawn once at the origin and finished by DrvSendPage. A banded one
        // is finished by the DrvNextBand call that follows its last band, so DrvSendPage is not
        // called for it.
        if (c.pdev->NoBanding) {
            draw({0, 0}, bandSize());
            EXPECT_TRUE(DrvSendPage(c.pso));
            return origins;
        }
        POINTL org{};
        EXPECT_TRUE(DrvStartBanding(c.pso, &org));
        // The driver ends the page with the origin (-1, -1). The guard stops the loop after 1000
        // bands if that never comes, and the check after the loop then fails.
        for (int guard = 0; guard < 1000 && org.x != -1; ++guard) {
            origins.push_back(org);
            draw(org, bandSize());
            EXPECT_TRUE(DrvNextBand(c.pso, &org));
        }
        EXPECT_EQ(org.y, -1);
        return origins;
    }
    bool StartDoc(Context& c) {
        // DrvStartDoc takes a pointer to writable text, so the name is a local string and not a
        // literal.
        std::u16string name = u"bands";
        return DrvStartDoc(c.pso, name.data(), 0);
    }

    zt::TempRoot root;
    zt::FakeClockScope clock;
    std::vector<Page> pages;
};

// --- band geometry ---

TEST_F(Bands, OneBitA4IsOneBand) {
    DevMode d;
    Context c;
    ASSERT_TRUE(c.Open(d));
    PDEV* p = c.pdev;
    EXPECT_EQ(p->curPaper.xPhy, 4768);
    EXPECT_EQ(p->curPaper.yPhy, 6816);
    // 4768 pixels at 8 to the byte make 596 bytes a line. 596 * 6816 = 4062336 bytes stays below
    // the 16 MiB budget, so the page fits in one band.
    EXPECT_EQ(p->stripeBytes, 596u);
    EXPECT_EQ(p->bandBufW, 4768u);
    EXPECT_EQ(p->bandBufH, 6816u);
    EXPECT_EQ(p->NoBanding, 1u);
    EXPECT_EQ(p->hInJBIGBuf, 6816u / 4);
    EXPECT_EQ(p->bandBufSz, 596u * 6816u);
    EXPECT_EQ(p->epType, DEV_1BPP | DEV_ORIENT_PORTRAIT);
    // The page memory holds exactly one 1-bit page.
    EXPECT_EQ(p->pageMemSize, 596ull * 6816ull);

    zplat::GdiSurfaceInfo info{};
    ASSERT_TRUE(zplat::GdiGetSurfaceInfo(c.hsurf, &info));
    EXPECT_EQ(info.iType, static_cast<ULONG>(STYPE_DEVICE));
    EXPECT_EQ(info.iFormat, static_cast<ULONG>(BMF_1BPP));
    EXPECT_EQ(info.flHooks, 0x385FFu);
    EXPECT_FALSE(info.bBanding);
    EXPECT_EQ(info.dhsurf, reinterpret_cast<DHSURF>(p));
    // Behind the device surface, which carries the hooks, lies a plain bitmap without hooks. Its
    // first scan line is the band buffer itself, so whatever the engine draws on the bitmap is in
    // the buffer at once.
    ASSERT_TRUE(zplat::GdiGetSurfaceInfo(p->hsurf, &info));
    EXPECT_EQ(info.iType, static_cast<ULONG>(STYPE_BITMAP));
    EXPECT_EQ(info.flHooks, 0u);
    EXPECT_EQ(p->psurf->pvScan0, p->pBandBufMem);
    EXPECT_EQ(p->psurf->lDelta, 596);
    EXPECT_EQ(p->pTwinSurf, nullptr);
    EXPECT_EQ(p->pBitBltSurf, nullptr);
}

TEST_F(Bands, TwentyFourBitA4IsSixEqualBands) {
    DevMode d;
    d.env.pdm.QualityMode = 1;
    Context c;
    ASSERT_TRUE(c.Open(d));
    PDEV* p = c.pdev;
    // Three bytes a pixel: 4768 * 3 = 14304. The budget holds 1172 such lines, 6816 lines need at
    // least 6 bands of that height, and 6 divides 6816, which gives 1136 lines each.
    EXPECT_EQ(p->stripeBytes, 14304u);
    EXPECT_EQ(p->bandBufH, 1136u);
    EXPECT_EQ(p->NoBanding, 0u);
    // Twice the band: the buffer scale step of 100 % .. 199 %.
    EXPECT_EQ(p->bandBufSz, 14304u * 1136u * 2u);
    // The page memory keeps one gray byte for each pixel, not the three colour bytes of the band.
    EXPECT_EQ(p->pageMemSize, 4768ull * 6816ull);
    zplat::GdiSurfaceInfo info{};
    ASSERT_TRUE(zplat::GdiGetSurfaceInfo(c.hsurf, &info));
    EXPECT_TRUE(info.bBanding);
    EXPECT_EQ(info.iFormat, static_cast<ULONG>(BMF_24BPP));
    // Called directly because no page is started in this test, and it sets the two values checked
    // next. The last band is a full one, as 6 * 1136 is exactly 6816.
    Page_Initializ(p);
    EXPECT_EQ(p->TotalBand, 6u);
    EXPECT_EQ(p->lastBandH, 1136u);
}

TEST_F(Bands, EveryPaperInBothFormatsKeepsTheBudget) {
    const PAPERFORMAT* table = Lib_GetPaperTable();
    // The table ends with a row whose code is 0. The user-defined paper is passed over, since its
    // size comes from the width and length in the DEVMODE.
    for (int row = 0; table[row].code != 0; ++row) {
        if (table[row].code == DMPAPER_USER) continue;
        for (bool rgb : {false, true}) {
            for (SHORT orient : {DMORIENT_PORTRAIT, DMORIENT_LANDSCAPE}) {
                DevMode d;
                d.env.dm.dmPaperSize = table[row].code;
                d.env.dm.dmOrientation = orient;
                // A DEVMODE field counts only when its bit is set in dmFields, so the orientation
                // needs the flag as well as the value.
                d.env.dm.dmFields |= DM_ORIENTATION;
                d.env.pdm.QualityMode = rgb ? 1 : 0;
                Context c;
                ASSERT_TRUE(c.Open(d)) << table[row].code;
                const PDEV* p = c.pdev;
                const std::string what = std::to_string(table[row].code) + (rgb ? " 24-bit" : " 1-bit") +
                                         (orient == DMORIENT_LANDSCAPE ? " landscape" : " portrait");
                // 24-bit bands are measured by XPhys and YPhys, 1-bit bands by xPhy and yPhy. The
                // two pairs differ when the page is scaled.
                const DWORD w = static_cast<DWORD>(rgb ? p->curPaper.XPhys : p->curPaper.xPhy);
                const DWORD h = static_cast<DWORD>(rgb ? p->curPaper.YPhys : p->curPaper.yPhy);
                // Only a lower bound, so a band may be wider than the page.
                EXPECT_GE(p->bandBufW, w) << what;
                EXPECT_EQ(p->stripeBytes, p->bandBufW * (rgb ? 3 : 1) / (rgb ? 1 : 8)) << what;
                EXPECT_LE(static_cast<unsigned long long>(p->stripeBytes) * p->bandBufH, kBudget) << what;
                EXPECT_EQ(p->epType & 0xFF, orient == DMORIENT_LANDSCAPE ? 0x22u : 0x11u) << what;
                if (static_cast<unsigned long long>(p->stripeBytes) * h <= kBudget) {
                    EXPECT_EQ(p->NoBanding, 1u) << what;
                    EXPECT_EQ(p->bandBufH, h) << what;
                } else {
                    EXPECT_EQ(p->NoBanding, 0u) << what;
                    // g0 is the tallest band the budget allows. For 24-bit A4 it is 16777216 /
                    // 14304 = 1172.
                    const DWORD g0 = static_cast<DWORD>(kBudget / p->stripeBytes);
                    // The fewest bands of equal height within the budget, or
                    // the budget's height when the page height has no such
                    // divisor.
                    DWORD best = 0;
                    // Starts at the page height divided by g0, rounded up, since fewer bands could
                    // not hold the page. With h = 6816 and g0 = 1172 that is 7987 / 1172 = 6,
                    // which divides 6816 at once and gives 1136. The first divisor found ends the
                    // search, so the tallest equal bands win.
                    for (DWORD k = (h + g0 - 1) / g0; k < h && !best; ++k)
                        if (h % k == 0) best = h / k;
                    EXPECT_EQ(p->bandBufH, best ? best : g0) << what;
                }
            }
        }
    }
}

TEST_F(Bands, PrimePageHeightKeepsTheBudgetHeight) {
    DevMode d;
    d.env.pdm.QualityMode = 1;
    Context c;
    ASSERT_TRUE(c.Open(d, [](PDEV* p) {
        p->curPaper.YPhys = 6823;  // prime
        // Open worked out the bands for the old height, so they have to be computed again after
        // the change and before the surface is made.
        Enable_CalBandSzInfo(p);
    }));
    PDEV* p = c.pdev;
    EXPECT_EQ(p->bandBufH, 16777216u / 14304u);  // 1172
    ASSERT_TRUE(StartDoc(c));
    std::vector<SIZEL> sizes;
    const std::vector<POINTL> origins = DrawPage(c, [&](POINTL, SIZEL s) { sizes.push_back(s); });
    // Five bands of 1172 lines cover 5860, which leaves 963 lines for the sixth.
    EXPECT_EQ(p->lastBandH, 6823u - 5u * 1172u);
    ASSERT_EQ(origins.size(), 6u);
    EXPECT_EQ(origins[5].y, 5 * 1172);
    EXPECT_EQ(sizes[5].cy, 6823 - 5 * 1172);
    ASSERT_EQ(pages.size(), 1u);
    // The shorter last band must not be stored as a full one: the line count is the page's 6823,
    // not 6 * 1172 = 7032.
    EXPECT_EQ(pages[0].mainLines, 6823u);
}

TEST_F(Bands, BandSearchNeverOverfillsTheBudget) {
    // 5865 lines of 14304 bytes: five bands would be 1173 lines each, one
    // line more than 16 MiB holds; the search goes on to 15 bands of 391.
    DevMode d;
    d.env.pdm.QualityMode = 1;
    Context c;
    ASSERT_TRUE(c.Open(d, [](PDEV* p) {
        p->curPaper.YPhys = 5865;
        Enable_CalBandSzInfo(p);
    }));
    // 5 * 1172 = 5860 falls short of 5865, so the search begins at 6 bands. None of 6 to 14
    // divides 5865, but 15 does: 15 * 391 = 5865.
    EXPECT_EQ(c.pdev->bandBufH, 391u);
    EXPECT_LE(static_cast<unsigned long long>(c.pdev->stripeBytes) * c.pdev->bandBufH, kBudget);
}

TEST_F(Bands, BandOriginsAndSizes) {
    DevMode d;
    d.env.pdm.QualityMode = 1;
    Context c;
    ASSERT_TRUE(c.Open(d));
    ASSERT_TRUE(StartDoc(c));
    std::vector<SIZEL> sizes;
    const std::vector<POINTL> origins = DrawPage(c, [&](POINTL, SIZEL s) { sizes.push_back(s); });
    ASSERT_EQ(origins.size(), 6u);
    for (size_t i = 0; i < origins.size(); ++i) {
        EXPECT_EQ(origins[i].x, 0);
        EXPECT_EQ(origins[i].y, static_cast<LONG>(1136 * i));
        EXPECT_EQ(sizes[i].cx, 4768);
        EXPECT_EQ(sizes[i].cy, 1136);
    }
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].number, 1u);
    EXPECT_EQ(pages[0].mainLines, 6816u);
    // The band counter is back at 0 after the last band, ready for the next page.
    EXPECT_EQ(c.pdev->epNband, 0u);
    // 9 is DMPAPER_A4, the paper this page was drawn on.
    EXPECT_EQ(c.pdev->FirstPaperID, 9);
    EXPECT_EQ(c.pdev->Last_dmPaperSize, 9);
}

TEST_F(Bands, OneBitScaledUpStopsTheBandsAtThePrintedLength) {
    // A long custom sheet at 200 %: the drawn page is twice the printed
    // length and needs several bands; bands below the printed length get
    // height 0.
    DevMode d;
    d.env.dm.dmPaperSize = DMPAPER_USER;
    d.env.dm.dmPaperWidth = 2159;
    d.env.dm.dmPaperLength = 6000;
    d.env.dm.dmScale = 200;
    Context c;
    ASSERT_TRUE(c.Open(d));
    PDEV* p = c.pdev;
    // The scale is kept in tenths of a percent, so 200 % reads as 2000.
    ASSERT_EQ(p->imgScale, 2000);
    ASSERT_EQ(p->NoBanding, 0u);
    ASSERT_TRUE(StartDoc(c));
    std::vector<SIZEL> sizes;
    const std::vector<POINTL> origins = DrawPage(c, [&](POINTL, SIZEL s) { sizes.push_back(s); });
    ASSERT_EQ(origins.size(), p->TotalBand);
    ASSERT_GE(origins.size(), 3u);
    LONG covered = 0;
    bool sawEmpty = false;
    for (size_t i = 0; i < origins.size(); ++i) {
        // An origin may be equal to the printed length but not beyond it: that is where the bands
        // of height 0 lie.
        EXPECT_LE(origins[i].y, p->curPaper.YPhys) << i;
        EXPECT_LE(origins[i].y + sizes[i].cy, p->curPaper.YPhys) << i;
        if (sizes[i].cy == 0) sawEmpty = true;
        covered += sizes[i].cy;
    }
    EXPECT_TRUE(sawEmpty);
    // The heights add up to the printed length exactly, so the bands neither overlap nor leave a
    // gap, and the empty ones add nothing.
    EXPECT_EQ(covered, p->curPaper.YPhys);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].mainLines, static_cast<DWORD>(p->curPaper.yPhy)) << "every drawn line is stored";
}

TEST_F(Bands, SendPageOnABandedSurfaceChangesNothing) {
    DevMode d;
    d.env.pdm.QualityMode = 1;
    Context c;
    ASSERT_TRUE(c.Open(d));
    ASSERT_TRUE(StartDoc(c));
    ASSERT_TRUE(DrvStartPage(c.pso));
    POINTL org{};
    ASSERT_TRUE(DrvStartBanding(c.pso, &org));
    // The position is noted in the middle of a page. The refused DrvSendPage must neither move it
    // nor hand a page to the sink, or the bands still to come would be stored in the wrong place.
    const DWORD band = c.pdev->epNband;
    const DWORD line = c.pdev->linePos;
    EXPECT_FALSE(DrvSendPage(c.pso));
    EXPECT_EQ(c.pdev->epNband, band);
    EXPECT_EQ(c.pdev->linePos, line);
    EXPECT_TRUE(pages.empty());
}

TEST_F(Bands, BandCallsNeedTheDeviceSurface) {
    DevMode d;
    Context c;
    ASSERT_TRUE(c.Open(d));
    POINTL org{};
    // The band bitmap is associated with the same device, so it carries the
    // PDEV, but it is not the device surface.
    ASSERT_EQ(c.pdev->psurf->dhpdev, reinterpret_cast<DHPDEV>(c.pdev));
    EXPECT_FALSE(DrvStartBanding(c.pdev->psurf, &org));
    EXPECT_FALSE(DrvNextBand(c.pdev->psurf, &org));
    EXPECT_FALSE(DrvSendPage(c.pdev->psurf));
    PERBANDINFO pbi{};
    EXPECT_FALSE(DrvQueryPerBandInfo(nullptr, &pbi));
}

TEST_F(Bands, PageMemoryTooLargeForAPageImageIsRefused) {
    DevMode d;
    Context c;
    // Open returns false, but c.pdev stays set until the Context is destroyed, so the checks below
    // can still read it.
    EXPECT_FALSE(c.Open(d, [](PDEV* p) {
        // 2097152 pixels by 1048576 lines at one bit each come to 262144 * 1048576 = 2^38 bytes.
        // That does not fit in 32 bits, so a size worked out in a DWORD would wrap to 0.
        p->curPaper.xPhy = 0x10000 * 32;
        p->curPaper.yPhy = 0x10000 * 16;
    }));
    EXPECT_EQ(c.pdev->pPageMem, nullptr);
    EXPECT_EQ(c.pdev->pBandBufMem, nullptr) << "a failed enable releases what it made";
    EXPECT_EQ(c.pdev->hsurf, nullptr);
}

// --- pages gathered from the bands ---

// 1-bit test pattern: one byte per 8 pixels, known at every position.
BYTE Pattern1(DWORD x8, DWORD y) { return static_cast<BYTE>((x8 * 7 + y * 13 + (y >> 8)) & 0xFF); }

// The tests below write the band buffers directly, as the engine would:
// they mark the lines they write, as the drawing hooks do.
void FillBand1(PDEV* p, POINTL org, SIZEL size) {
    // Rounds up to whole bytes: 4768 pixels give (4768 + 7) / 8 = 596.
    const DWORD bytes = (static_cast<DWORD>(p->curPaper.xPhy) + 7) / 8;
    // Rows count from the top of the band, not of the page, and the second number is one past the
    // last row.
    Band_MarkDrawnRows(p, 0, size.cy);
    for (LONG y = 0; y < size.cy; ++y)
        for (DWORD x = 0; x < bytes; ++x)
            p->pBandBufMem[static_cast<size_t>(y) * p->stripeBytes + x] = Pattern1(x, static_cast<DWORD>(org.y + y));
}

void ExpectPattern1(const Page& page, DWORD widthBytes, DWORD lines) {
    ASSERT_GE(page.main.size(), static_cast<size_t>(widthBytes) * lines);
    for (DWORD y = 0; y < lines; ++y)
        for (DWORD x = 0; x < widthBytes; ++x)
            ASSERT_EQ(page.main[static_cast<size_t>(y) * widthBytes + x], Pattern1(x, y)) << "x8 " << x << " y " << y;
}

TEST_F(Bands, OneBitPageWithoutBanding) {
    DevMode d;
    Context c;
    ASSERT_TRUE(c.Open(d));
    ASSERT_TRUE(StartDoc(c));
    // Two pages in one document, so that the page number must go up and the second page must start
    // again at its first line.
    for (int n = 0; n < 2; ++n) DrawPage(c, [&](POINTL o, SIZEL s) { FillBand1(c.pdev, o, s); });
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].number, 1u);
    EXPECT_EQ(pages[1].number, 2u);
    for (const Page& page : pages) {
        EXPECT_EQ(page.mainLines, 6816u);
        ExpectPattern1(page, 596, 6816);
    }
    EXPECT_TRUE(DrvEndDoc(c.pso, 0));
}

TEST_F(Bands, OneBitPageInBandsGathersTheSamePage) {
    DevMode d;
    Context c;
    ASSERT_TRUE(c.Open(d, BandsOf(1000)));  // 7 bands, the last 816 lines
    ASSERT_TRUE(StartDoc(c));
    const std::vector<POINTL> origins = DrawPage(c, [&](POINTL o, SIZEL s) { FillBand1(c.pdev, o, s); });
    ASSERT_EQ(origins.size(), 7u);
    // Six full bands of 1000 lines lie above the last one.
    EXPECT_EQ(origins.back().y, 6000);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].mainLines, 6816u);
    ExpectPattern1(pages[0], 596, 6816);
}

TEST_F(Bands, EngineDrawingAcrossBandEdgesMatchesTheUnbandedPage) {
    // Black rectangles drawn by the engine in band coordinates, crossing the
    // band edges: banded and unbanded pages are byte-identical.
    const RECTL shapes[] = {{100, 900, 2000, 1100}, {4000, 0, 4768, 6816}, {0, 2999, 4768, 3001}, {37, 5995, 41, 6005}};
    auto draw = [&](Context& c, POINTL o, SIZEL s) {
        BRUSHOBJ* black = zplat::GdiCreateSolidBrush(RGB(0, 0, 0), c.pdev->psurf);
        ASSERT_NE(black, nullptr);
        for (RECTL r : shapes) {
            // Page coordinates become band coordinates, then top and bottom are cut to the band,
            // because the call below passes no clip object. The shape from 900 to 1100 is drawn as
            // 900 to 1000 in the first band and, from -100 to 100, as 0 to 100 in the second.
            RECTL band{r.left - o.x, r.top - o.y, r.right - o.x, r.bottom - o.y};
            band.top = std::max<LONG>(band.top, 0);
            band.bottom = std::min<LONG>(band.bottom, s.cy);
            // A shape that does not touch this band comes out empty or upside down after the cut
            // and is left out.
            if (band.top >= band.bottom) continue;
            ASSERT_TRUE(EngBitBlt(c.pdev->psurf, nullptr, nullptr, nullptr, nullptr, &band, nullptr, nullptr, black,
                                  nullptr, 0xF0F0));
        }
        zplat::GdiDeleteBrush(black);
    };
    std::vector<Page> both;
    for (bool banded : {false, true}) {
        DevMode d;
        Context c;
        // Both arms of the conditional must have the same type, hence the empty std::function
        // written out in full.
        ASSERT_TRUE(c.Open(d, banded ? BandsOf(1000) : std::function<void(PDEV*)>{}));
        ASSERT_TRUE(StartDoc(c));
        DrawPage(c, [&](POINTL o, SIZEL s) { draw(c, o, s); });
        ASSERT_EQ(pages.size(), 1u);
        // Taken over before the Context goes, and the list is emptied so that the next run again
        // expects exactly one page.
        both.push_back(std::move(pages[0]));
        pages.clear();
    }
    ASSERT_EQ(both[0].main.size(), both[1].main.size());
    // Compared inside EXPECT_TRUE so that a difference does not print two pages of about 4 million
    // bytes each.
    EXPECT_TRUE(both[0].main == both[1].main);
    // And the page is what was drawn: black (0 bits) inside the shapes.
    auto bit = [&](const Page& p, int x, int y) { return (p.main[static_cast<size_t>(y) * 596 + x / 8] >> (7 - x % 8)) & 1; };
    // Each pair looks at both sides of an edge. Right and bottom edges are exclusive, so pixel
    // 1999 is black and 2000 is white. Pixel 100 is found in byte 12 of its line, shifted down by
    // 7 - 4 = 3.
    EXPECT_EQ(bit(both[1], 100, 999), 0);
    EXPECT_EQ(bit(both[1], 99, 999), 1);
    EXPECT_EQ(bit(both[1], 1999, 1000), 0);
    EXPECT_EQ(bit(both[1], 2000, 1000), 1);
    EXPECT_EQ(bit(both[1], 4767, 6815), 0);
    EXPECT_EQ(bit(both[1], 3999, 6815), 1);
    EXPECT_EQ(bit(both[1], 10, 3000), 0);
    EXPECT_EQ(bit(both[1], 10, 3001), 1);
    EXPECT_EQ(bit(both[1], 39, 6000), 0);
}

TEST_F(Bands, TwentyFourBitBandsBecomeGray) {
    DevMode d;
    d.env.pdm.QualityMode = 1;
    Context c;
    ASSERT_TRUE(c.Open(d));
    ASSERT_TRUE(StartDoc(c));
    // The values wrap at 256 and mix x and y differently for each colour, so swapped colour bytes
    // or a shifted line change the gray result. The bytes are in the order blue, green, red.
    auto color = [](DWORD x, DWORD y, BYTE* bgr) {
        bgr[0] = static_cast<BYTE>(x + y);
        bgr[1] = static_cast<BYTE>(3 * x);
        bgr[2] = static_cast<BYTE>(5 * y + (x >> 4));
    };
    DrawPage(c, [&](POINTL o, SIZEL s) {
        Band_MarkDrawnRows(c.pdev, 0, s.cy);
        for (LONG y = 0; y < s.cy; ++y)
            for (LONG x = 0; x < s.cx; ++x)
                color(x, o.y + y, c.pdev->pBandBufMem + static_cast<size_t>(y) * c.pdev->stripeBytes + 3 * x);
    });
    ASSERT_EQ(pages.size(), 1u);
    const Page& page = pages[0];
    ASSERT_EQ(page.main.size(), 4768u * 6816u);
    for (DWORD y = 0; y < 6816; ++y) {
        for (DWORD x = 0; x < 4768; ++x) {
            BYTE bgr[3];
            color(x, y, bgr);
            // The weights add up to 100 and the division rounds down after adding 1. White gives
            // (25500 + 1) / 100 = 255, and red 200, green 150, blue 40 gives 14631 / 100 = 146.
            const BYTE gray = static_cast<BYTE>((30 * bgr[2] + 53 * bgr[1] + 17 * bgr[0] + 1) / 100);
            // ASSERT stops at the first wrong pixel; otherwise a broken page could print a message
            // for each of its 32 million pixels.
            ASSERT_EQ(page.main[static_cast<size_t>(y) * 4768 + x], gray) << x << ", " << y;
        }
    }
}

TEST_F(Bands, TwinColourSplitsRedIntoTheSecondPlane) {
    DevMode d;
    d.env.pdm.QualityMode = 1;
    d.env.pdm.TwinColorEnable = 1;
    d.env.pdm.TwinColorDiff = 100;
    Context c;
    ASSERT_TRUE(c.Open(d));
    PDEV* p = c.pdev;
    // With twin colour in 24 bits the drawing goes to a third buffer, pBitBltBufMem. The store
    // splits it between the main and the red plane, so this test writes there and not into
    // pBandBufMem.
    ASSERT_NE(p->pBitBltSurf, nullptr);
    ASSERT_NE(p->pTwinSurf, nullptr);
    ASSERT_EQ(p->ImageNumOfPage, 2);
    ASSERT_TRUE(StartDoc(c));
    // Columns 0..9: red (200, 40, 40); 10..19: orange (200, 150, 40), not red
    // enough; 20..29: dark red (140, 10, 10), too dark; the rest white.
    struct Rgb {
        BYTE r, g, b;
    };
    // With a threshold of 100, a pixel is red when R is above 150 and R - 100 is above both G and
    // B. For the first colour 100 > 40 holds. The second fails as 100 is not above 150, and the
    // third because its R is only 140.
    auto colorAt = [](LONG x) {
        if (x < 10) return Rgb{200, 40, 40};
        if (x < 20) return Rgb{200, 150, 40};
        if (x < 30) return Rgb{140, 10, 10};
        return Rgb{255, 255, 255};
    };
    DrawPage(c, [&](POINTL, SIZEL s) {
        Band_MarkDrawnRows(p, 0, s.cy);
        for (LONG y = 0; y < s.cy; ++y)
            for (LONG x = 0; x < 40; ++x) {
                BYTE* px = p->pBitBltBufMem + static_cast<size_t>(y) * p->stripeBytes + 3 * x;
                const Rgb k = colorAt(x);
                px[0] = k.b;
                px[1] = k.g;
                px[2] = k.r;
            }
    });
    ASSERT_EQ(pages.size(), 1u);
    const Page& page = pages[0];
    ASSERT_EQ(page.twin.size(), page.main.size());
    auto gray = [](Rgb k) { return static_cast<BYTE>((30 * k.r + 53 * k.g + 17 * k.b + 1) / 100); };
    // The first and last line of the page and the two lines on either side of the first band edge,
    // 1135 and 1136.
    for (DWORD y : {0u, 1135u, 1136u, 6815u}) {
        const size_t row = static_cast<size_t>(y) * 4768;
        EXPECT_EQ(page.twin[row + 5], 40) << y;   // red: its blue level on the red plane
        EXPECT_EQ(page.main[row + 5], 255) << y;
        EXPECT_EQ(page.main[row + 15], gray(colorAt(15))) << y;
        EXPECT_EQ(page.twin[row + 15], 255) << y;
        // The dark red stays on the main plane as gray (4200 + 530 + 170 + 1) / 100 = 49.
        EXPECT_EQ(page.main[row + 25], gray(colorAt(25))) << y;
        EXPECT_EQ(page.twin[row + 25], 255) << y;
        EXPECT_EQ(page.main[row + 100], 255) << y;
        EXPECT_EQ(page.twin[row + 100], 255) << y;
    }
    EXPECT_EQ(page.mainLines, 6816u);
    EXPECT_EQ(page.twinLines, 6816u);
}

TEST_F(Bands, TwinColourBandsWithAndWithoutRed) {
    // Twin colour in 24 bits: a band without a red pixel is stored as its
    // own main plane, a band with one is split. Bands alternate: red and
    // gray ink, gray ink only, nothing; the lines marked one by one or the
    // whole band counted as drawn. Each plane must be what was drawn, and
    // every band must start white on all three band buffers.
    struct Case {
        const char* name;
        bool wholeBand;
    };
    for (const Case& k : {Case{"lines marked", false}, Case{"whole band drawn", true}}) {
        SCOPED_TRACE(k.name);
        // The second case counts its pages from one again.
        pages.clear();
        DevMode d;
        d.env.pdm.QualityMode = 1;
        d.env.pdm.TwinColorEnable = 1;
        d.env.pdm.TwinColorDiff = 100;
        Context c;
        ASSERT_TRUE(c.Open(d));
        PDEV* p = c.pdev;
        ASSERT_NE(p->pBitBltBufMem, nullptr);
        ASSERT_TRUE(StartDoc(c));
        // The buffer can be larger than the bitmap laid over it, as 24-bit buffers are twice the
        // band. Only the bytes of the bitmap have to be white.
        const size_t bitmap = std::min<size_t>(static_cast<size_t>(p->stripeBytes) * p->bandBufH, p->bandBufSz);
        int band = 0;
        auto put = [&](LONG y, LONG x, BYTE r, BYTE g, BYTE b) {
            BYTE* px = p->pBitBltBufMem + static_cast<size_t>(y) * p->stripeBytes + 3 * x;
            px[0] = b;
            px[1] = g;
            px[2] = r;
        };
        DrawPage(c, [&](POINTL, SIZEL s) {
            // Looks at the buffers before anything is drawn, so a byte found here was left over by
            // an earlier band.
            for (const BYTE* buf : {p->pBandBufMem, p->pTwinBufMem, p->pBitBltBufMem}) {
                const BYTE* dirty = std::find_if(buf, buf + bitmap, [](BYTE v) { return v != 0xFF; });
                ASSERT_EQ(dirty, buf + bitmap) << "band " << band << " byte " << (dirty - buf);
            }
            const int kind = band % 3;  // 0: red and gray, 1: gray only, 2: nothing
            if (kind != 2) {
                if (k.wholeBand)
                    Band_MarkAllDrawn(p);
                else
                    Band_MarkDrawnRows(p, 10, 12);
                put(10, 7, 60, 60, 60);      // gray ink
                // The last pixel of the line, column 4767, would be lost by a split that works in
                // blocks and forgets the rest.
                put(11, s.cx - 1, 0, 0, 0);  // black at the line's end
                if (kind == 0) put(11, 3, 200, 40, 40);  // red
            }
            ++band;
        });
        ASSERT_EQ(pages.size(), 1u);
        const Page& page = pages[0];
        const DWORD bh = p->bandBufH;
        // With fewer than three bands, one of the three kinds would never be drawn.
        ASSERT_GE(band, 3);
        for (int b = 0; b < band; ++b) {
            SCOPED_TRACE(b);
            const size_t line10 = (static_cast<size_t>(b) * bh + 10) * 4768, line11 = line10 + 4768;
            const bool ink = b % 3 != 2, red = b % 3 == 0;
            // Equal levels keep their value as gray: (60 * 100 + 1) / 100 = 60. Black gives 1 /
            // 100 = 0.
            EXPECT_EQ(page.main[line10 + 7], ink ? 60 : 255);
            EXPECT_EQ(page.main[line11 + 4767], ink ? 0 : 255);
            // White in every band: where a red pixel was drawn, it went to the twin plane and left
            // the main one alone.
            EXPECT_EQ(page.main[line11 + 3], 255);
            EXPECT_EQ(page.twin[line11 + 3], red ? 40 : 255);
            EXPECT_EQ(page.twin[line10 + 7], 255);
            EXPECT_EQ(page.twin[line11 + 4767], 255);
        }
    }
}

TEST_F(Bands, EveryBandStartsWhiteOnEveryPlane) {
    // 1-bit twin colour: the hooks draw red objects on the twin band. What
    // one band drew there must not reappear in the next band.
    DevMode d;
    d.env.pdm.TwinColorEnable = 1;
    Context c;
    ASSERT_TRUE(c.Open(d, BandsOf(1000)));
    PDEV* p = c.pdev;
    ASSERT_NE(p->pTwinBufMem, nullptr);
    ASSERT_TRUE(StartDoc(c));
    int band = 0;
    DrawPage(c, [&](POINTL, SIZEL s) {
        for (LONG y = 0; y < s.cy; ++y) {
            for (DWORD x = 0; x < p->stripeBytes; ++x) {
                EXPECT_EQ(p->pTwinBufMem[static_cast<size_t>(y) * p->stripeBytes + x], 0xFF) << band;
                EXPECT_EQ(p->pBandBufMem[static_cast<size_t>(y) * p->stripeBytes + x], 0xFF) << band;
                // Leaves at the first wrong byte, since EXPECT alone would go on and report
                // hundreds of thousands of them for one band.
                if (HasFailure()) return;
            }
        }
        if (band == 0) {
            Band_MarkDrawnRows(p, 0, s.cy);
            // Blackens the red plane of the first band only. The bands after it draw nothing, so
            // black further down could only be left over from this one.
            std::memset(p->pTwinBufMem, 0x00, static_cast<size_t>(s.cy) * p->stripeBytes);
        }
        ++band;
    });
    ASSERT_EQ(pages.size(), 1u);
    const Page& page = pages[0];
    ASSERT_FALSE(page.twin.empty());
    EXPECT_EQ(page.twin[0], 0x00);
    EXPECT_EQ(page.twin[999 * 596], 0x00);
    EXPECT_EQ(page.twin[1000 * 596], 0xFF);
    EXPECT_EQ(page.twin[6815 * 596 + 595], 0xFF);
}

TEST_F(Bands, TwentyFourBitBandsStartWhiteAfterSparseDrawing) {
    // Quality (24-bit) bands: the store whitens only what it wrote or found
    // drawn. Ink on single lines, whole lines, the line padding and the last
    // lines of a band, on two pages: every band must start white over the
    // whole band bitmap, and the gray page must be the drawing.
    DevMode d;
    d.env.pdm.QualityMode = 1;
    Context c;
    ASSERT_TRUE(c.Open(d));
    PDEV* p = c.pdev;
    ASSERT_TRUE(StartDoc(c));
    // A band line may be longer than its pixels. The bytes from rowBytes up to stride are padding,
    // which never reaches the page but must be white all the same.
    const size_t stride = p->stripeBytes, rowBytes = 3 * static_cast<size_t>(p->bandBufW);
    ASSERT_GE(stride, rowBytes);
    const size_t bitmap = std::min<size_t>(stride * p->bandBufH, p->bandBufSz);
    // A fixed seed gives the same dots on every run, so a failure can be repeated.
    std::mt19937 rng(42);
    for (int pageNo = 0; pageNo < 2; ++pageNo) {
        // Notes every pixel that is inked, in page coordinates, to be compared with the stored
        // page after the last band.
        std::vector<std::pair<LONG, LONG>> dots;  // page line, pixel
        int band = 0;
        DrawPage(c, [&](POINTL o, SIZEL s) {
            for (size_t i = 0; i < bitmap; ++i) {
                ASSERT_EQ(p->pBandBufMem[i], 0xFF) << "page " << pageNo << " band " << band << " byte " << i;
            }
            for (int k = 0; k < 40; ++k) {
                const LONG y = static_cast<LONG>(rng() % s.cy), x = static_cast<LONG>(rng() % s.cx);
                // Marks just the one line that is inked, so the store has to cope with drawn lines
                // scattered among undrawn ones.
                Band_MarkDrawnRows(p, y, y + 1);
                std::memset(p->pBandBufMem + y * stride + 3 * x, 0, 3);
                dots.push_back({o.y + y, x});
            }
            // A whole line, the band's last line and the padding of a line.
            Band_MarkDrawnRows(p, s.cy / 2, s.cy / 2 + 1);
            Band_MarkDrawnRows(p, s.cy - 1, s.cy);
            Band_MarkDrawnRows(p, s.cy / 3, s.cy / 3 + 1);
            std::memset(p->pBandBufMem + (s.cy / 2) * stride, 0x20, rowBytes);
            for (LONG x = 0; x < s.cx; ++x) dots.push_back({o.y + s.cy / 2, x});
            std::memset(p->pBandBufMem + (s.cy - 1) * stride + 3 * (s.cx - 1), 0, 3);
            dots.push_back({o.y + s.cy - 1, s.cx - 1});
            // Dirties the padding without adding a dot, because it is not part of the page. The
            // white check at the next band shows whether it was cleaned up.
            if (stride > rowBytes) p->pBandBufMem[(s.cy / 3) * stride + rowBytes] = 0;
            ++band;
        });
        ASSERT_EQ(pages.size(), static_cast<size_t>(pageNo + 1));
        const Page& page = pages.back();
        size_t dark = 0;
        for (BYTE v : page.main) dark += v != 255;
        // The random dots can hit the same pixel twice or fall on the line that is inked whole, so
        // duplicates go before counting.
        std::sort(dots.begin(), dots.end());
        dots.erase(std::unique(dots.begin(), dots.end()), dots.end());
        // Equal counts rule out stray ink, and the loop after this finds every dot dark. Together
        // they show that the page holds the drawing and nothing else.
        EXPECT_EQ(dark, dots.size()) << "page " << pageNo;
        for (const auto& [y, x] : dots)
            ASSERT_NE(page.main[static_cast<size_t>(y) * 4768 + x], 255) << "page " << pageNo << " at " << x << ", " << y;
    }
}

TEST_F(Bands, PageStartRecordsThePreviousPage) {
    DevMode d;
    Context c;
    ASSERT_TRUE(c.Open(d));
    ASSERT_TRUE(StartDoc(c));
    // A page on which nothing is drawn still counts as a page and is recorded as the previous one.
    DrawPage(c, [](POINTL, SIZEL) {});
    EXPECT_EQ(c.pdev->Last_dmPaperSize, 9);
    EXPECT_EQ(c.pdev->Last_orientation, DMORIENT_PORTRAIT);
    EXPECT_EQ(c.pdev->Last_curPaper.XPhys, c.pdev->curPaper.XPhys);
    EXPECT_EQ(c.pdev->m_PaperID, 9);
    EXPECT_EQ(c.pdev->epPageCount, 1u);
    EXPECT_EQ(c.pdev->PageCountBak, 1u);
    EXPECT_TRUE(DrvEndDoc(c.pso, 0));
    // DrvEndDoc forgets the first paper and clears the job flag, so the next document does not
    // carry on with them.
    EXPECT_EQ(c.pdev->FirstPaperID, 0);
    EXPECT_FALSE(c.pdev->dwFlags & PDEV_JOB_STARTED);
}

TEST_F(Bands, APageTheSinkRefusesFailsTheLastBand) {
    Page_SetPageSink([](PDEV*, void*) { return 0; }, nullptr);
    DevMode d;
    d.env.pdm.QualityMode = 1;
    Context c;
    ASSERT_TRUE(c.Open(d));
    ASSERT_TRUE(StartDoc(c));
    ASSERT_TRUE(DrvStartPage(c.pso));
    POINTL org{};
    ASSERT_TRUE(DrvStartBanding(c.pso, &org));
    BOOL ok = TRUE;
    // The sixth call stores the last band and offers the page to the sink, whose refusal must come
    // back as FALSE. The loop stops at the first failure so that org keeps what that call left in
    // it.
    for (int i = 0; i < 6 && ok; ++i) ok = DrvNextBand(c.pso, &org);
    EXPECT_FALSE(ok);
    EXPECT_NE(org.x, -1) << "no end-of-page origin";
}

// After a page that could not be handed on, the next page is banded from
// its first band again, and the lost page fails the document.
TEST_F(Bands, ThePageAfterARefusedPageStartsAtItsFirstBand) {
    int refuse = 1;
    Page_SetPageSink(
        [](PDEV*, void* ctx) {
            // The sink is a plain function pointer and its lambda cannot capture, so the number of
            // pages still to be refused comes in through the context.
            int* left = static_cast<int*>(ctx);
            // Counts down and then returns 0 through the comma operator. With refuse at 1, the
            // first page is refused and the second accepted.
            if (*left > 0) return --*left, 0;
            return 1;
        },
        &refuse);
    DevMode d;
    d.env.pdm.QualityMode = 1;
    Context c;
    ASSERT_TRUE(c.Open(d));
    ASSERT_TRUE(StartDoc(c));
    ASSERT_TRUE(DrvStartPage(c.pso));
    POINTL org{};
    ASSERT_TRUE(DrvStartBanding(c.pso, &org));
    BOOL ok = TRUE;
    int bands = 1;
    for (; bands < 100 && ok && org.x != -1; ++bands) ok = DrvNextBand(c.pso, &org);
    ASSERT_FALSE(ok);
    const DWORD total = c.pdev->TotalBand;
    ASSERT_GT(total, 1u);
    // The counter must be reset on failure as well, or the next page would begin where the lost
    // one stopped.
    EXPECT_EQ(c.pdev->epNband, 0u);

    // The next page: every band again, then the end-of-page origin.
    ASSERT_TRUE(DrvStartPage(c.pso));
    // Starts from a cleared origin, so nothing left by the failed page can end the loop below
    // early.
    org = POINTL{};
    ASSERT_TRUE(DrvStartBanding(c.pso, &org));
    std::vector<LONG> tops;
    for (int guard = 0; guard < 100 && org.x != -1; ++guard) {
        tops.push_back(org.y);
        ASSERT_TRUE(DrvNextBand(c.pso, &org));
    }
    EXPECT_EQ(tops.size(), total);
    EXPECT_EQ(tops.front(), 0);
    // The countdown was used up, so the sink really was called for the first page and the failure
    // above came from it.
    EXPECT_EQ(refuse, 0);
    EXPECT_EQ(c.pdev->PagesFailed, 1u);
    EXPECT_FALSE(DrvEndDoc(c.pso, 0)) << "a lost page fails the document";
}

// --- the store skips what nothing drew on ---

// One page drawn through the drawing hooks, as GDI draws it band by band:
// every call in band coordinates, clipped to the band, with shapes crossing
// the band edges. `variant` changes the drawing from page to page.
void DrawThroughHooks(Context& c, POINTL o, SIZEL s, int variant) {
    SURFOBJ* dev = c.pso;
    // Only moves the rectangle. Parts outside the band are left in place and cut off by the clip
    // handed to each hook.
    auto shift = [&](RECTL r) { return RECTL{r.left - o.x, r.top - o.y, r.right - o.x, r.bottom - o.y}; };
    const RECTL band{0, 0, s.cx, s.cy};
    CLIPOBJ* clip = zplat::GdiCreateRectClip(band);
    ASSERT_NE(clip, nullptr);
    BRUSHOBJ* black = zplat::GdiCreateSolidBrush(RGB(0, 0, 0), dev);
    BRUSHOBJ* red = zplat::GdiCreateSolidBrush(RGB(230, 20, 20), dev);
    BRUSHOBJ* grey = zplat::GdiCreateHalftoneBrush(RGB(110, 110, 110), dev);
    auto blt = [&](BRUSHOBJ* b, RECTL page) {
        RECTL t = shift(page);
        EXPECT_TRUE(DrvBitBlt(dev, nullptr, nullptr, clip, nullptr, &t, nullptr, nullptr, b, nullptr, 0xF0F0));
    };
    // Solid and red rectangles across band edges.
    blt(black, RECTL{100, 980 + 40 * variant, 2000, 1150});
    blt(red, RECTL{3000, 2200, 3400, 2290 + 100 * variant});
    blt(grey, RECTL{200, 3390, 4500, 3410});
    // A picture stretched over several bands.
    {
        HBITMAP hbm = EngCreateBitmap(SIZEL{64, 48}, 0, BMF_24BPP, BMF_TOPDOWN, nullptr);
        SURFOBJ* src = EngLockSurface(reinterpret_cast<HSURF>(hbm));
        ASSERT_NE(src, nullptr);
        for (LONG y = 0; y < 48; ++y)
            for (LONG x = 0; x < 64; ++x) {
                // Steps by lDelta, since a bitmap line can be longer than its pixels.
                BYTE* px = static_cast<BYTE*>(src->pvScan0) + y * src->lDelta + 3 * x;
                px[0] = static_cast<BYTE>(4 * x);
                px[1] = static_cast<BYTE>(5 * y);
                px[2] = static_cast<BYTE>(x * y + 60 * variant);
            }
        XLATEOBJ* xlo = zplat::GdiCreateXlateForSurfaces(src, dev);
        RECTL d = shift(RECTL{1500, 4400, 2600, 5600}), sr{0, 0, 64, 48};
        EXPECT_TRUE(DrvStretchBlt(dev, src, nullptr, clip, xlo, nullptr, nullptr, &d, &sr, nullptr, HALFTONE));
        RECTL t = shift(RECTL{4000, 1120, 4064, 1168});
        POINTL sp{0, 0};
        EXPECT_TRUE(DrvBitBlt(dev, src, nullptr, clip, xlo, &t, &sp, nullptr, nullptr, nullptr, 0xCCCC));
        zplat::GdiDeleteXlate(xlo);
        // The lock is released before the bitmap is deleted, and the translation made from src
        // goes before both.
        EngUnlockSurface(src);
        EngDeleteSurface(reinterpret_cast<HSURF>(hbm));
    }
    // Text: a glyph on each side of a band edge.
    {
        FONTOBJ* font = zplat::GdiCreateFont();
        std::vector<zplat::GdiGlyph> glyphs;
        for (int i = 0; i < 3; ++i) {
            zplat::GdiGlyph g;
            g.hg = static_cast<HGLYPH>(i + 1);
            g.ptl = POINTL{600 + 40 * i - o.x, 5670 + 20 * i + 10 * variant - o.y};
            g.ptlOrigin = POINTL{0, -30};
            g.sizl = SIZEL{24, 32};
            // A glyph row of 24 pixels takes 3 bytes, so 32 rows take 96.
            for (int k = 0; k < 32 * 3; ++k) g.bits.push_back(static_cast<BYTE>(0x5A ^ (k * 7)));
            glyphs.push_back(g);
        }
        STROBJ* str = zplat::GdiCreateString(font, glyphs);
        ASSERT_NE(str, nullptr);
        EXPECT_TRUE(DrvTextOut(dev, str, font, clip, nullptr, nullptr, red, nullptr, nullptr, R2_COPYPEN));
        zplat::GdiDeleteString(str);
        zplat::GdiDeleteFont(font);
    }
    // A line and paths, each clipped to its own area within the band (the
    // driver knows their lines by the clip alone).
    auto within = [&](RECTL page) {
        const RECTL r = shift(page);
        const RECTL t{std::max<LONG>(r.left, 0), std::max<LONG>(r.top, 0), std::min(r.right, s.cx), std::min(r.bottom, s.cy)};
        // A null result means that the area misses this band, and the caller then leaves out the
        // drawing call. Only the lines are tested, because the areas used below always have some
        // width. The caller deletes the clip it gets.
        return t.top < t.bottom ? zplat::GdiCreateRectClip(t) : nullptr;
    };
    if (CLIPOBJ* lc = within(RECTL{0, 3950, 4768, 4060})) {
        // The end points are shifted but not cut, so they may lie outside the band. The clip keeps
        // the line inside, and the slope stays the same in every band.
        EXPECT_TRUE(DrvLineTo(dev, lc, black, 10 - o.x, 3960 - o.y, 4700 - o.x, 4050 - o.y, nullptr, R2_COPYPEN));
        zplat::GdiDeleteClip(lc);
    }
    if (CLIPOBJ* pc = within(RECTL{0, 5900, 1000, 6720})) {
        // The third point moves by one line with the variant, so even a small leftover of the
        // first page would show on the second.
        const POINTL pts[] = {{300 - o.x, 5900 - o.y}, {900 - o.x, 6700 - o.y}, {100 - o.x, 6500 - o.y + variant}};
        PATHOBJ* path = zplat::GdiCreatePolygonPath(pts, 3, TRUE);
        EXPECT_TRUE(DrvFillPath(dev, path, pc, black, nullptr, R2_COPYPEN, FP_ALTERNATEMODE));
        zplat::GdiLineAttrs la = zplat::GdiCosmeticLineAttrs();
        EXPECT_TRUE(DrvStrokePath(dev, path, pc, nullptr, red, nullptr, la.Get(), R2_COPYPEN));
        zplat::GdiDeletePath(path);
        zplat::GdiDeleteClip(pc);
    }
    zplat::GdiDeleteBrush(grey);
    zplat::GdiDeleteBrush(red);
    zplat::GdiDeleteBrush(black);
    zplat::GdiDeleteClip(clip);
}

TEST_F(Bands, SkippingUndrawnLinesStoresTheSamePages) {
    // Every surface format, banded or not, twin colour: pages drawn through
    // the hooks are stored byte for byte as they are with the skipping
    // turned off, the second page of each document included (nothing of the
    // first may remain).
    struct Setup {
        const char* name;
        bool quality, twin;
        DWORD bandLines;  // 0: as the budget gives
    };
    const Setup setups[] = {
        {"1-bit, one band", false, false, 0},      {"1-bit, bands", false, false, 1000},
        {"1-bit twin colour", false, true, 1000},  {"24-bit", true, false, 0},
        {"24-bit twin colour", true, true, 0},     {"24-bit, one band", true, false, 6816},
    };
    for (const Setup& setup : setups) {
        SCOPED_TRACE(setup.name);
        std::vector<Page> runs[2];
        for (int tracking = 0; tracking < 2; ++tracking) {
            // The setting outlives this run, so the old value is kept and put back afterwards. Run
            // 0, with the skipping off, is the reference for run 1.
            const BOOL was = Band_SetRowTracking(tracking ? TRUE : FALSE);
            {
                DevMode d;
                d.env.pdm.QualityMode = setup.quality ? 1 : 0;
                d.env.pdm.TwinColorEnable = setup.twin ? 1 : 0;
                d.env.pdm.TwinColorDiff = 100;
                Context c;
                std::function<void(PDEV*)> tweak;
                if (setup.bandLines) {
                    tweak = [&](PDEV* p) {
                        p->bandBufH = setup.bandLines;
                        // A band as tall as the 6816-line page counts as unbanded. In 24 bits that
                        // is 14304 * 6816 = 97496064 bytes, far over the budget, so this setup can
                        // only be had by setting the values directly.
                        p->NoBanding = setup.bandLines >= 6816 ? 1 : 0;
                        p->bandBufSz = p->stripeBytes * setup.bandLines * (setup.quality ? 2 : 1);
                    };
                }
                ASSERT_TRUE(c.Open(d, tweak));
                // The halftone brush used by DrawThroughHooks is realized by the driver, so the
                // device has to be told which function does it.
                zplat::GdiSetDeviceRealizeBrush(c.hdev, &DrvRealizeBrush);
                ASSERT_TRUE(StartDoc(c));
                for (int n = 0; n < 2; ++n) DrawPage(c, [&](POINTL o, SIZEL s) { DrawThroughHooks(c, o, s, n); });
                EXPECT_TRUE(DrvEndDoc(c.pso, 0));
            }
            Band_SetRowTracking(was);
            runs[tracking] = std::move(pages);
            // A moved-from vector has no promised content, so it is emptied before the next run
            // fills it.
            pages.clear();
        }
        ASSERT_EQ(runs[0].size(), 2u);
        ASSERT_EQ(runs[1].size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            const Page &off = runs[0][i], &on = runs[1][i];
            EXPECT_EQ(on.mainLines, off.mainLines);
            EXPECT_TRUE(on.main == off.main) << "page " << i;
            EXPECT_TRUE(on.twin == off.twin) << "page " << i;
            // Two blank pages would be equal as well, so there must be some ink for the comparison
            // to mean anything.
            EXPECT_TRUE(std::any_of(on.main.begin(), on.main.end(), [](BYTE b) { return b != 0xFF; })) << "page " << i;
            if (setup.twin) {
                EXPECT_TRUE(std::any_of(on.twin.begin(), on.twin.end(), [](BYTE b) { return b != 0xFF; }))
                    << "page " << i;
            }
        }
        // If both pages were the same, ink left over from the first could not be seen on the
        // second.
        EXPECT_FALSE(runs[1][0].main == runs[1][1].main) << "the two pages differ";
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The twin-colour split of one line: every fast form against the plain one

namespace {

// A drawn line: a gray page with red text where `redEvery` > 0 (one pixel
// in redEvery red, 0 none), or random bytes.
struct SplitLine {
    const char* what;
    size_t pixels;
    size_t offset;  // bytes before the line in its buffer (unaligned starts)
    int redEvery;   // -1: random bytes
    int threshold;
    bool planesWhite;  // both planes start white, else random
};

std::vector<BYTE> MakeLine(const SplitLine& c, std::mt19937& rng) {
    // Seven bytes follow the line and offset bytes go before it, all filled with random values.
    // The planes have the same margins, so a write beyond either end of the line shows up when
    // whole buffers are compared.
    std::vector<BYTE> v(c.offset + 3 * c.pixels + 7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : v) b = static_cast<BYTE>(byte(rng));
    if (c.redEvery < 0) return v;
    for (size_t p = 0; p < c.pixels; ++p) {
        BYTE* px = v.data() + c.offset + 3 * p;
        if (c.redEvery > 0 && byte(rng) % c.redEvery == 0) {
            // Blue and green stay below 60 and red is at least 200. At a threshold of 100, R - 100
            // is at least 100, so such a pixel is always taken as red.
            px[0] = static_cast<BYTE>(byte(rng) % 60);
            px[1] = static_cast<BYTE>(byte(rng) % 60);
            px[2] = static_cast<BYTE>(200 + byte(rng) % 56);
        } else {
            // About one pixel in three gets a random level and the others are white, much like
            // text on paper. With equal colours R - 100 is never above B, so none of them counts
            // as red.
            const BYTE g = static_cast<BYTE>(byte(rng) % 3 == 0 ? byte(rng) : 255);
            px[0] = px[1] = px[2] = g;
        }
    }
    return v;
}

}  // namespace

TEST(RedSplit, EveryFormMatchesThePlainForm) {
    const SplitLine cases[] = {
        {"empty line", 0, 0, -1, 100, true},
        {"one pixel", 1, 0, -1, 100, true},
        {"shorter than a block", 15, 1, -1, 100, false},
        {"one block and two bytes short", 16, 0, 0, 100, true},
        {"exactly one block and its two bytes", 17, 2, 0, 100, true},
        {"blocks of 16 and a rest", 53, 3, 0, 100, false},
        {"block of 32 and rests", 101, 5, 50, 100, true},
        {"gray text, no red", 4960, 0, 0, 100, true},
        {"gray text, no red, unaligned", 4961, 7, 0, 100, false},
        {"sparse red", 4960, 1, 400, 100, true},
        {"dense red", 999, 2, 3, 100, true},
        {"random bytes", 1234, 9, -1, 100, false},
        {"random bytes, threshold 0", 777, 4, -1, 0, false},
        {"random bytes, threshold 255", 777, 4, -1, 255, true},
        {"random bytes, low threshold", 2000, 0, -1, 20, true},
    };
    std::mt19937 rng(17);
    for (int kind : {kRedSplitSse2, kRedSplitAvx2}) {
        // The available forms come as a bit mask, one bit for each kind. A form this processor
        // cannot run is passed over.
        if (!(Band_RedSplitKindsAvailable() & (1 << kind))) continue;
        for (const auto& c : cases) {
            for (int round = 0; round < 4; ++round) {
                const std::vector<BYTE> src = MakeLine(c, rng);
                std::vector<BYTE> main0(src.size(), 0xFF), twin0(src.size(), 0xFF);
                if (!c.planesWhite) {
                    // Starts from planes that already hold something, since the split combines its
                    // result with what is there. White planes alone would not show a form that
                    // simply overwrites them.
                    main0 = MakeLine({c.what, c.pixels, c.offset, -1, 0, false}, rng);
                    twin0 = MakeLine({c.what, c.pixels, c.offset, -1, 0, false}, rng);
                }
                // Both forms get their own copies of the same starting planes, A for the plain
                // form and B for the fast one.
                auto mainA = main0, twinA = twin0, mainB = main0, twinB = twin0;
                const bool redA = Band_SplitRedLinePlain(src.data() + c.offset, mainA.data() + c.offset,
                                                         twinA.data() + c.offset, c.pixels, c.threshold);
                const bool redB = Band_SplitRedLineAs(kind, src.data() + c.offset, mainB.data() + c.offset,
                                                      twinB.data() + c.offset, c.pixels, c.threshold);
                EXPECT_EQ(redB, redA) << c.what << " form " << kind;
                // Compares the whole buffers with their margins, not just the pixels of the line.
                EXPECT_EQ(mainB, mainA) << c.what << " form " << kind << " round " << round;
                EXPECT_EQ(twinB, twinA) << c.what << " form " << kind << " round " << round;
            }
        }
    }
}

TEST(RedSplit, PlainFormSplitsByTheThreshold) {
    // Pixel bytes blue, green, red; threshold 100 (d = R - 100).
    struct Px {
        BYTE b, g, r;
        bool red;
    };
    const Px cases[] = {
        {40, 40, 200, true},    // d 100 > 40
        {40, 150, 200, false},  // d 100 <= 150: main plane
        {99, 10, 200, true},    // d 100 > 99
        {100, 10, 200, false},  // d 100 = B
        {0, 0, 150, false},     // R not above 150
        {0, 0, 151, true},      // d 51 > 0, R 151
        {255, 255, 255, false}, // white
    };
    for (const auto& c : cases) {
        const BYTE src[3] = {c.b, c.g, c.r};
        // The third byte of the red plane starts at 0x80 instead of white. A red pixel must lower
        // it to its blue level, 40 for the first row, while any other pixel must leave it alone.
        BYTE main[3] = {0xFF, 0xFF, 0xFF}, twin[3] = {0xFF, 0xFF, 0x80};
        // The bytes are turned into int so that a failure prints numbers and not characters.
        EXPECT_EQ(Band_SplitRedLinePlain(src, main, twin, 1, 100), c.red) << int(c.b) << "," << int(c.g) << "," << int(c.r);
        if (c.red) {
            // The red plane's three bytes take the smaller of its blue byte and B.
            EXPECT_EQ(twin[0], c.b);
            EXPECT_EQ(twin[1], c.b);
            EXPECT_EQ(twin[2], c.b);
            // The AND is 0xFF only if all three bytes still are, so the red pixel left nothing on
            // the main plane.
            EXPECT_EQ(main[0] & main[1] & main[2], 0xFF);
        } else {
            EXPECT_EQ(main[0], c.b);
            EXPECT_EQ(main[1], c.g);
            EXPECT_EQ(main[2], c.r);
            EXPECT_EQ(twin[2], 0x80);
        }
    }
}
