// The status dialog shown by the GTK front end on a virtual display (Xvfb):
// a paper jam handed over as the language monitor writes it appears in a
// real window with its message and only the Delete button, a screenshot of
// it is kept in the build's artefacts, and Delete pressed on the real
// widget takes the window away.
#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "sm.h"
#include "testroot.h"
#include "win32/profile.h"
#include "zplat/dlggtk.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// GTK and the libraries under it keep caches for the life of the process;
// they are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2\nleak:libgobject-2\nleak:libfontconfig\n"
           "leak:libpango\nleak:libcairo\nleak:libX11\nleak:libgio-2\nleak:libharfbuzz\nleak:libatk\n"
           "leak:libdbus-1\n";
}

namespace {

// A virtual display of our own for the test's life.
class VirtualDisplay {
public:
    bool Start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1024x768x24",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        if (pid_ < 0) return false;
        char buf[16] = {};
        const ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        if (n <= 0) return false;
        setenv("DISPLAY", (":" + std::string(buf, buf + std::strcspn(buf, "\n"))).c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus for a test window
        return true;
    }
    ~VirtualDisplay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

GtkWidget* W(HWND dialog, int id) { return static_cast<GtkWidget*>(zplat::gtk::WidgetOf(GetDlgItem(dialog, id))); }

TEST(SmDialogGtk, JamWindowShownAndDeleteTakesItAway) {
    zt::TempRoot root;
    zt::FakeClockScope clock;
    VirtualDisplay display;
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
