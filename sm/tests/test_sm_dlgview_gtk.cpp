// The status dialog shown by the GTK front end on a virtual display (Xvfb):
// a paper jam handed over as the language monitor writes it appears in a
// real window with its message and only the Delete button, a screenshot of
// it is kept in the build's artefacts, and Delete pressed on the real
// widget takes the window away.
#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "gtk_lsan.h"
#include "sm.h"
#include "testroot.h"
#include "win32/profile.h"
#include "xvfb.h"
#include "zplat/dlggtk.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

GtkWidget* W(HWND dialog, int id) { return static_cast<GtkWidget*>(zplat::gtk::WidgetOf(GetDlgItem(dialog, id))); }

TEST(SmDialogGtk, JamWindowShownAndDeleteTakesItAway) {
    zt::TempRoot root;
    zt::FakeClockScope clock;
    zt::VirtualDisplay display;
    ASSERT_TRUE(display.Start()) << "Xvfb";
    std::string why;
    ASSERT_TRUE(zplat::gtk::Start(&why)) << why;

    SM_APP app;
    SM_InitApp(&app);
    app.resident = TRUE;
    app.view = SM_DialogView(&app);
    const LPCWSTR file = app.settingsFile;
    ASSERT_TRUE(WritePrivateProfileStringW(kSecPrinterInfo, kKeyMessage, u"1027", file));
    ASSERT_TRUE(WritePrivateProfileStringW(kSecPrinterInfo, kKeyStatus, u"  33|", file));
    ASSERT_TRUE(WritePrivateProfileStringW(kSecPrinterInfo, kKeyLastMsg, u"1001", file));
    SM_RunResident(&app, 1);
    zplat::gtk::Pump();

    HWND d = SM_DialogWindow();
    ASSERT_NE(d, nullptr);
    auto* win = static_cast<GtkWidget*>(zplat::gtk::WidgetOf(d));
    ASSERT_TRUE(win && GTK_IS_WINDOW(win));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(win)), "MFP Status Monitor");
    GtkWidget* message = W(d, 1001);
    ASSERT_TRUE(message && GTK_IS_LABEL(message));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(message)), "Paper Jam.");
    GtkWidget* del = W(d, 1117);
    ASSERT_TRUE(del && GTK_IS_BUTTON(del));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(del)), "Delete");
    EXPECT_TRUE(gtk_widget_get_visible(del));
    GtkWidget* cont = W(d, 1119);
    ASSERT_NE(cont, nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(cont)) << "no Continue for a jam";

    namespace fs = std::filesystem;
    const fs::path dir = ZEP7K1_ARTEFACT_DIR;
    fs::create_directories(dir);
    const fs::path png = dir / "status_jam.png";
    EXPECT_TRUE(zplat::gtk::SaveScreenshot(d, png.string())) << png;
    EXPECT_GT(fs::file_size(png), 1000u) << png;

    gtk_button_clicked(GTK_BUTTON(del));
    zplat::gtk::Pump();
    EXPECT_FALSE(IsWindow(d));
    EXPECT_EQ(SM_DialogWindow(), nullptr);
    EXPECT_FALSE(app.dialogShown);
    if (HWND main = SM_MainWindow()) DestroyWindow(main);
    zplat::gtk::Stop();
}

}  // namespace
