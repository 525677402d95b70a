// The GTK front end of the dialog layer under a virtual X server: the demo
// dialog worked through its real GTK widgets ends with the same settings as
// the same session on the headless core, and a screenshot of it is kept.
#include "dlg_demo.h"
#include "zplat/dlggtk.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// GTK keeps caches for the life of the process; they are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2\nleak:libgobject-2\nleak:libfontconfig\n"
           "leak:libpango\nleak:libcairo\nleak:libX11\nleak:libgio-2\nleak:libharfbuzz\nleak:libatk\n";
}

using namespace dlgdemo;
using namespace zplat;

namespace {

std::string FindProgram(const char* name) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        const size_t end = dirs.find(':', at);
        const std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const std::string full = dir + "/" + name;
        if (!dir.empty() && access(full.c_str(), X_OK) == 0) return full;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

// A display for the test: the one there is, or a private Xvfb.
class GtkDisplay : public ::testing::Test {
protected:
    pid_t xvfb_ = -1;

    void SetUp() override {
        const char* display = getenv("DISPLAY");
        if (!display || !*display) {
            const std::string xvfb = FindProgram("Xvfb");
            if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed: the GTK front end is not tested here";
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            xvfb_ = fork();
            ASSERT_GE(xvfb_, 0);
            if (xvfb_ == 0) {
                close(fds[0]);
                const std::string fd = std::to_string(fds[1]);
                execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
                      "tcp", static_cast<char*>(nullptr));
                _exit(127);
            }
            close(fds[1]);
            std::string number;
            char ch;
            while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
            close(fds[0]);
            ASSERT_FALSE(number.empty()) << "Xvfb did not start";
            setenv("DISPLAY", (":" + number).c_str(), 1);
        }
        std::string why;
        ASSERT_TRUE(gtk::Start(&why)) << why;
    }

    void TearDown() override {
        gtk::Stop();
        if (xvfb_ > 0) {
            kill(xvfb_, SIGTERM);
            waitpid(xvfb_, nullptr, 0);
            unsetenv("DISPLAY");
        }
    }
};

struct Outcome {
    INT_PTR result = 0;
    Job job;
};

Outcome RunDemo(const std::function<void(HWND)>& script) {
    Outcome o;
    SetModalScript(script);
    o.result = DialogBoxParamW(Module(), MAKEINTRESOURCEW(kDemoDialog), nullptr, DemoProc,
                               reinterpret_cast<LPARAM>(&o.job));
    SetModalScript(nullptr);
    return o;
}

void Headless(HWND d) {
    DlgType(d, kCopiesEdit, u"12");
    DlgClick(d, kLandscape);
    DlgSelect(d, kPaper, 1);
    DlgSpin(d, kCopiesSpin, 1);
    DlgSlide(d, kScaleBar, TB_THUMBPOSITION, 250);
    DlgSlide(d, kDensity, SB_LINERIGHT, 0);
    DlgSelect(d, kTray, 1);
    DlgClick(d, kCollate);
    DlgClick(d, IDOK);
}

GtkWidget* W(HWND d, int id) { return static_cast<GtkWidget*>(gtk::WidgetOf(GetDlgItem(d, id))); }

std::string ArtefactPath(const char* name) {
    const char* dir = getenv("ZEP7K1_ARTEFACT_DIR");
    return std::string(dir && *dir ? dir : ".") + "/" + name;
}

TEST_F(GtkDisplay, DemoDialogThroughGtkEndsAsHeadless) {
    const Outcome headless = RunDemo(Headless);
    bool portraitClearedInGtk = false;
    bool screenshot = false;
    const Outcome shown = RunDemo([&](HWND d) {
        gtk::Pump();
        GtkWidget* copies = W(d, kCopiesEdit);
        ASSERT_NE(copies, nullptr);
        gtk_editable_select_region(GTK_EDITABLE(copies), 0, -1);
        gtk_editable_delete_selection(GTK_EDITABLE(copies));
        gint pos = 0;
        gtk_editable_insert_text(GTK_EDITABLE(copies), "12", -1, &pos);
        gtk_button_clicked(GTK_BUTTON(W(d, kLandscape)));
        portraitClearedInGtk = !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(W(d, kPortrait)));
        gtk_combo_box_set_active(GTK_COMBO_BOX(W(d, kPaper)), 1);
        GList* arrows = gtk_container_get_children(GTK_CONTAINER(W(d, kCopiesSpin)));
        ASSERT_EQ(g_list_length(arrows), 2u);
        gtk_button_clicked(GTK_BUTTON(arrows->data));  // the up arrow
        g_list_free(arrows);
        gboolean handled = FALSE;
        g_signal_emit_by_name(W(d, kScaleBar), "change-value", GTK_SCROLL_JUMP, 250.0, &handled);
        g_signal_emit_by_name(W(d, kDensity), "change-value", GTK_SCROLL_STEP_FORWARD, 0.0, &handled);
        GtkListBox* trays = GTK_LIST_BOX(W(d, kTray));
        gtk_list_box_select_row(trays, gtk_list_box_get_row_at_index(trays, 1));
        gtk_button_clicked(GTK_BUTTON(W(d, kCollate)));
        gtk::Pump();
        // The widgets show what the core holds.
        EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(copies)), "13");
        EXPECT_EQ(gtk_range_get_value(GTK_RANGE(W(d, kScaleBar))), 250.0);
        EXPECT_FALSE(gtk_widget_get_sensitive(W(d, kLocked)));
        screenshot = gtk::SaveScreenshot(d, ArtefactPath("dlg_demo_gtk.png"));
        gtk_button_clicked(GTK_BUTTON(W(d, IDOK)));
    });
    EXPECT_TRUE(portraitClearedInGtk);
    EXPECT_TRUE(screenshot);
    struct stat st {};
    ASSERT_EQ(stat(ArtefactPath("dlg_demo_gtk.png").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 2000);
    EXPECT_EQ(shown.result, IDOK);
    EXPECT_EQ(shown.result, headless.result);
    struct Field {
        const char* name;
        int gtk, core;
    } fields[] = {
        {"copies", shown.job.copies, headless.job.copies},
        {"collate", shown.job.collate, headless.job.collate},
        {"orientation", shown.job.orientation, headless.job.orientation},
        {"paper", shown.job.paper, headless.job.paper},
        {"tray", shown.job.tray, headless.job.tray},
        {"scale", shown.job.scale, headless.job.scale},
        {"density", shown.job.density, headless.job.density},
    };
    for (const auto& f : fields) EXPECT_EQ(f.gtk, f.core) << f.name;
    EXPECT_EQ(headless.job.copies, 13);
    EXPECT_EQ(headless.job.paper, 1);
    EXPECT_EQ(headless.job.scale, 250);
}

}  // namespace
