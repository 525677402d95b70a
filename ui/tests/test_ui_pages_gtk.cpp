// The pages shown by the GTK front end on a virtual display (Xvfb): one
// scripted session worked through the real widgets gives the device mode
// the same session gives headless, and screenshots of the Basic, Paper,
// Layout, Duplex and More pages in English are kept as the build's test artefacts.
#include "drvfixture.h"
#include "gtk_lsan.h"
#include "testroot.h"
#include "ui_pages.h"
#include "xvfb.h"

#include "win32/compstui.h"
#include "zplat/dialogs.h"
#include "zplat/dlggtk.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace {

constexpr int kBasic = 0, kPaper = 1, kLayout = 2, kDuplex = 3, kMore = 4;

// Shows a page; with the front end started, GTK makes and lays out its
// widgets first.
HWND Page(HWND sheet, int index) {
    EXPECT_TRUE(zplat::SheetSwitch(sheet, index));
    if (zplat::gtk::Started())
        for (int i = 0; i < 3; ++i) zplat::gtk::Pump();
    return zplat::SheetPage(sheet, index);
}

// How the session's steps are done: through the headless core's driving
// functions, or on the GTK widgets the front end shows.
struct Hands {
    bool gtk;
    void Click(HWND page, int id) const {
        if (!gtk) {
            EXPECT_TRUE(zplat::DlgClick(page, id));
            return;
        }
        auto* w = static_cast<GtkWidget*>(zplat::gtk::WidgetOf(GetDlgItem(page, id)));
        ASSERT_TRUE(w && GTK_IS_BUTTON(w)) << id;
        gtk_button_clicked(GTK_BUTTON(w));
        zplat::gtk::Pump();
    }
    void Select(HWND page, int id, int index) const {
        if (!gtk) {
            EXPECT_TRUE(zplat::DlgSelect(page, id, index));
            return;
        }
        auto* w = static_cast<GtkWidget*>(zplat::gtk::WidgetOf(GetDlgItem(page, id)));
        ASSERT_TRUE(w && GTK_IS_COMBO_BOX(w)) << id;
        gtk_combo_box_set_active(GTK_COMBO_BOX(w), index);
        zplat::gtk::Pump();
    }
};

class UiPagesGtk : public ::testing::Test {
protected:
    void SetUp() override {
        printer = zt::AddDriverPrinter(u"Office");
        ASSERT_NE(printer, nullptr);
    }
    void TearDown() override {
        zplat::SetModalScript(nullptr);
        if (printer) ClosePrinter(printer);
    }
    // The session: landscape, collated, duplex bound on the short edge,
    // Letter (the second of the two-sided papers), 4-up with a border line,
    // monochrome red (free once 4-up switched twin colour off); OK.
    ENVIRONMENT Session(const Hands& hands, const std::function<void(HWND)>& shots = nullptr) {
        alignas(8) ENVIRONMENT in, out;
        SetDefaultDevMode(&in, u"Office", TRUE);
        std::memset(&out, 0, sizeof out);
        std::u16string name = u"Office";
        DOCUMENTPROPERTYHEADER header{sizeof header, 0, printer, name.data(), &in.dm, &out.dm, 0,
                                      DM_IN_BUFFER | DM_OUT_BUFFER | DM_IN_PROMPT};
        zplat::SetModalScript([&](HWND sheet) {
            HWND b = Page(sheet, kBasic);
            hands.Click(b, IDC_LANDSCAPE);
            hands.Click(b, IDC_COLLATE);
            HWND d = Page(sheet, kDuplex);
            hands.Click(d, IDC_DUPLEX);
            hands.Click(d, IDC_FLIP_VERT);
            HWND p = Page(sheet, kPaper);
            hands.Select(p, IDC_PAPER_LIST, 1);  // Letter (215 x 279 mm)
            HWND l = Page(sheet, kLayout);
            hands.Select(l, IDC_NUP_LIST, 2);     // 4-up
            hands.Select(l, IDC_BORDER_LIST, 1);  // Border Line
            HWND m = Page(sheet, kMore);
            hands.Click(m, IDC_MONO_RED);
            if (shots) shots(sheet);
            zplat::SheetOK(sheet);
        });
        DWORD result = 0;
        CommonPropertySheetUIW(nullptr, &DrvDocumentPropertySheets, reinterpret_cast<LPARAM>(&header), &result);
        zplat::SetModalScript(nullptr);
        EXPECT_EQ(result, static_cast<DWORD>(CPSUI_OK));
        return out;
    }
    zt::TempRoot root;
    zt::FakeClockScope clock;
    HANDLE printer = nullptr;
};

TEST_F(UiPagesGtk, SameSessionSameDeviceModeAndScreenshots) {
    const ENVIRONMENT headless = Session(Hands{false});
    EXPECT_EQ(headless.dm.dmOrientation, 2);
    EXPECT_EQ(headless.dm.dmPaperSize, 1);
    EXPECT_EQ(headless.pdm.NUP, 4u);
    EXPECT_EQ(headless.pdm.DuplexEnable, 1);
    EXPECT_EQ(headless.dm.dmDuplex, DMDUP_HORIZONTAL);
    EXPECT_EQ(headless.pdm.MonochromeType, 1);

    zt::VirtualDisplay display;
    ASSERT_TRUE(display.Start()) << "Xvfb";
    std::string why;
    ASSERT_TRUE(zplat::gtk::Start(&why)) << why;
    namespace fs = std::filesystem;
    const fs::path dir = ZEP7K1_ARTEFACT_DIR;
    fs::create_directories(dir);
    const ENVIRONMENT shown = Session(Hands{true}, [&](HWND sheet) {
        const char* names[] = {"basic", "paper", "layout", "duplex", "more"};
        for (int i = 0; i < 5; ++i) {
            Page(sheet, i);
            const fs::path png = dir / (std::string("page_") + names[i] + ".png");
            EXPECT_TRUE(zplat::gtk::SaveScreenshot(sheet, png.string())) << png;
            EXPECT_GT(fs::file_size(png), 2000u) << png;
        }
    });
    zplat::gtk::Stop();
    // Byte for byte the same device mode.
    EXPECT_EQ(std::memcmp(&headless, &shown, sizeof shown), 0);
}

}  // namespace
