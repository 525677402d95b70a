// The GTK front end of the dialog layer under a virtual X server: the demo
// dialog worked through its real GTK widgets ends with the same settings as
// the same session on the headless core, and a screenshot of it is kept.
#include "dlg_demo.h"
#include "gtk_lsan.h"
#include "xvfb.h"
#include "zplat/dlggtk.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace dlgdemo;
using namespace zplat;

namespace {

// Tries the colon-separated entries of PATH in turn and returns the first dir/name that access()
// finds executable, or an empty string. For "/a:/b" the first turn cuts out "/a" and moves on to
// index 3; the second finds no colon, takes the rest and stops. An empty entry is skipped, not
// read as the current directory.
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

// A display for the whole program (GTK opens one display per process): the
// one there is, or a private Xvfb that ends with the program.
class DisplayEnvironment : public ::testing::Environment {
public:
    // Both strings are static because the fixture below has no pointer to the environment object.
    // Empty strings mean that nothing stands in the way of a test.
    static inline std::string skipReason;
    static inline std::string startError;

    void SetUp() override {
        setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus for a test window
        const char* display = getenv("DISPLAY");
        if (!display || !*display) {
            const std::string xvfb = FindProgram("Xvfb");
            // A missing Xvfb only skips the tests, while one that is there but will not start
            // fails them.
            if (xvfb.empty()) {
                skipReason = "Xvfb is not installed: the GTK front end is not tested here";
                return;
            }
            if (!xvfb_.Start(xvfb.c_str())) {
                startError = "Xvfb did not start";
                return;
            }
        }
        if (!gtk::Start(&startError)) return;
        // Start was handed startError to fill in, so it is emptied again after success: the
        // fixture takes any text in it for a failure.
        startError.clear();
    }

    void TearDown() override {
        // GTK goes first, while the display it is connected to still exists.
        gtk::Stop();
        xvfb_.Stop();
    }

private:
    zt::VirtualDisplay xvfb_;
};

// Registered while the program's globals are built, before the tests run. googletest owns the
// environment and deletes it, so nothing here may.
const auto* g_display = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

class GtkDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DisplayEnvironment::skipReason.empty()) GTEST_SKIP() << DisplayEnvironment::skipReason;
        ASSERT_TRUE(DisplayEnvironment::startError.empty()) << DisplayEnvironment::startError;
        // Checked on its own, so that a start that failed without leaving a text is not taken for
        // success.
        ASSERT_TRUE(gtk::Started());
    }
};

struct Outcome {
    INT_PTR result = 0;
    Job job;
};

// The job's address travels as the dialog's init parameter. It may point into the local o because
// DialogBoxParamW returns only when the dialog has ended. The script is taken out again so that
// the next modal dialog does not run it.
Outcome RunDemo(const std::function<void(HWND)>& script) {
    Outcome o;
    SetModalScript(script);
    o.result = DialogBoxParamW(Module(), MAKEINTRESOURCEW(kDemoDialog), nullptr, DemoProc,
                               reinterpret_cast<LPARAM>(&o.job));
    SetModalScript(nullptr);
    return o;
}

// The reference session. The GTK script further down repeats these steps in the same order, so a
// step changed here must be changed there too. Typing 12 and then stepping the spin control up
// once gives 13 copies.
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
    // An empty variable counts as unset, and the file then goes to the current directory.
    return std::string(dir && *dir ? dir : ".") + "/" + name;
}

TEST_F(GtkDisplay, DemoDialogThroughGtkEndsAsHeadless) {
    const Outcome headless = RunDemo(Headless);
    bool portraitClearedInGtk = false;
    bool screenshot = false;
    const Outcome shown = RunDemo([&](HWND d) {
        gtk::Pump();
        GtkWidget* copies = W(d, kCopiesEdit);
        // A failed ASSERT inside the script returns from the lambda alone: the test body goes on
        // after RunDemo and its later checks still run.
        ASSERT_NE(copies, nullptr);
        gtk_editable_select_region(GTK_EDITABLE(copies), 0, -1);
        gtk_editable_delete_selection(GTK_EDITABLE(copies));
        // The old text was deleted first, because an insertion at position 0 would otherwise land
        // in front of it.
        gint pos = 0;
        gtk_editable_insert_text(GTK_EDITABLE(copies), "12", -1, &pos);
        gtk_button_clicked(GTK_BUTTON(W(d, kLandscape)));
        portraitClearedInGtk = !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(W(d, kPortrait)));
        gtk_combo_box_set_active(GTK_COMBO_BOX(W(d, kPaper)), 1);
        // The list belongs to the caller, the buttons in it to the container, so only the list is
        // freed.
        GList* arrows = gtk_container_get_children(GTK_CONTAINER(W(d, kCopiesSpin)));
        ASSERT_EQ(g_list_length(arrows), 2u);
        gtk_button_clicked(GTK_BUTTON(arrows->data));  // the up arrow
        g_list_free(arrows);
        gboolean handled = FALSE;
        // A GtkRange sends change-value when a person scrolls; setting the value by call would not
        // raise it. The value must be written as a double, because variable arguments are read by
        // the signal's declared types.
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
        // Taken before the click on OK, which ends the dialog.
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
    // Fixed values beside the comparison, so that two sessions going wrong in the same way do not
    // pass.
    EXPECT_EQ(headless.job.copies, 13);
    EXPECT_EQ(headless.job.paper, 1);
    EXPECT_EQ(headless.job.scale, 250);
}

// The result alone cannot tell Escape from a key the dialog ignores, as both rows expect IDCANCEL.
// So the script also copies the dialog's command log while the dialog is still up, where Escape
// must show as "cmd 2 0" (IDCANCEL) and Return as "cmd 1 0" (IDOK).
TEST_F(GtkDisplay, KeysOfADialog) {
    struct Case {
        guint key;
        const char* heard;  // the command the key gave the dialog while it was shown, or nullptr
        INT_PTR result;
    } cases[] = {{GDK_KEY_Escape, "cmd 2 0", IDCANCEL}, {GDK_KEY_Return, "cmd 1 0", IDOK}, {GDK_KEY_a, nullptr, IDCANCEL}};
    for (const auto& c : cases) {
        std::vector<std::string> during;
        const Outcome o = RunDemo([&](HWND d) {
            gtk::Pump();
            GtkWidget* win = gtk_widget_get_toplevel(W(d, IDOK));
            GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
            // gdk_event_free drops a reference on the event's window, so the event needs one of
            // its own.
            e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(win)));
            e->key.keyval = c.key;
            gboolean handled = FALSE;
            g_signal_emit_by_name(win, "key-press-event", e, &handled);
            gdk_event_free(e);
            during = reinterpret_cast<Job*>(GetWindowLongPtrW(d, DWLP_USER))->log;
        });
        // c.heard is tested first because a std::string must not be built from nullptr.
        const bool heard = c.heard && std::count(during.begin(), during.end(), std::string(c.heard)) > 0;
        EXPECT_EQ(heard, c.heard != nullptr) << c.key;
        // Both commands are counted together, so a key that gives its command twice, or OK as well
        // as Cancel, fails too.
        EXPECT_EQ(std::count(during.begin(), during.end(), std::string("cmd 2 0")) +
                      std::count(during.begin(), during.end(), std::string("cmd 1 0")),
                  c.heard ? 1 : 0)
            << c.key;
        EXPECT_EQ(o.result, c.result) << c.key;
    }
}

// A modeless dialog lives in the program's own message loop: GetMessageW
// lets GTK handle the person's input while the queue is empty.
gboolean ClickCollateThenQuit(gpointer dialog) {
    gtk_button_clicked(GTK_BUTTON(W(static_cast<HWND>(dialog), kCollate)));
    PostQuitMessage(5);
    return G_SOURCE_REMOVE;
}

TEST_F(GtkDisplay, ModelessDialogInTheProgramsMessageLoop) {
    Job job;
    HWND d = CreateDialogParamW(Module(), MAKEINTRESOURCEW(kDemoDialog), nullptr, DemoProc,
                                reinterpret_cast<LPARAM>(&job));
    ASSERT_NE(d, nullptr);
    SetWindowPos(d, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    gtk::Pump();
    GtkWidget* win = gtk_widget_get_toplevel(W(d, IDOK));
    ASSERT_TRUE(GTK_IS_WINDOW(win));
    EXPECT_TRUE(gtk_widget_get_visible(win));
    // The callback waits until GTK gets control inside GetMessageW, so the click is handled within
    // the loop. PostQuitMessage(5) then makes GetMessageW return 0 with 5 in wParam.
    g_idle_add(ClickCollateThenQuit, d);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    EXPECT_EQ(m.wParam, 5u);
    EXPECT_TRUE(job.collate);
    // The dialog was given the address of the local job, so it has to go first.
    DestroyWindow(d);
}

// A sheet function of three demo pages for the sheet's case.
INT_PTR SheetPageProc(HWND page, UINT msg, WPARAM wParam, LPARAM) {
    if (msg == WM_INITDIALOG) return TRUE;
    if (msg == WM_COMMAND && LOWORD(wParam) == kPageCheck && HIWORD(wParam) == BN_CLICKED) {
        // Tells the sheet that this page has changes, which is what must make Apply available in
        // the test below.
        PropSheet_Changed(GetParent(page), page);
        return TRUE;
    }
    return FALSE;
}

LONG DemoSheet(PPROPSHEETUI_INFO info, LPARAM) {
    if (info->Reason != PROPSHEETUI_REASON_INIT) return 1;
    const int templates[] = {kPageA, kPageB, kPageC};
    for (int t : templates) {
        PROPSHEETPAGEW psp{};
        psp.dwSize = sizeof psp;
        psp.hInstance = Module();
        psp.pszTemplate = MAKEINTRESOURCEW(t);
        psp.pfnDlgProc = SheetPageProc;
        info->pfnComPropSheet(info->hComPropSheet, CPSFUNC_ADD_PROPSHEETPAGEW, reinterpret_cast<LPARAM>(&psp), 0);
    }
    return 1;
}

std::vector<std::string> RunSheet(const std::function<void(HWND)>& script, LONG* rc) {
    SetModalScript(script);
    DWORD result = 0;
    *rc = CommonPropertySheetUIW(nullptr, DemoSheet, 0, &result);
    SetModalScript(nullptr);
    return LastSheetTrace();
}

TEST_F(GtkDisplay, PropertySheetThroughGtkSendsWhatHeadlessSends) {
    LONG headlessRc = 0, shownRc = 0;
    const auto headless = RunSheet(
        [](HWND s) {
            SheetSwitch(s, 1);
            DlgClick(SheetPage(s, 1), kPageCheck);
            SheetApply(s);
            SheetOK(s);
        },
        &headlessRc);
    bool applyGreyFirst = false, applyLitAfterChange = false, screenshot = false;
    const auto shown = RunSheet(
        [&](HWND s) {
            gtk::Pump();
            GtkWidget* apply = static_cast<GtkWidget*>(gtk::WidgetOf(GetDlgItem(s, ID_PSAPPLY)));
            ASSERT_NE(apply, nullptr);
            applyGreyFirst = !gtk_widget_get_sensitive(apply);
            GtkWidget* tabs = static_cast<GtkWidget*>(gtk::WidgetOf(GetDlgItem(s, 0x3020)));
            ASSERT_NE(tabs, nullptr);
            GList* buttons = gtk_container_get_children(GTK_CONTAINER(tabs));
            ASSERT_EQ(g_list_length(buttons), 3u);
            gtk_button_clicked(GTK_BUTTON(g_list_nth_data(buttons, 1)));
            g_list_free(buttons);
            gtk::Pump();
            GtkWidget* check = static_cast<GtkWidget*>(gtk::WidgetOf(GetDlgItem(SheetPage(s, 1), kPageCheck)));
            ASSERT_NE(check, nullptr);
            gtk_button_clicked(GTK_BUTTON(check));
            applyLitAfterChange = gtk_widget_get_sensitive(apply);
            screenshot = gtk::SaveScreenshot(s, ArtefactPath("dlg_sheet_gtk.png"));
            gtk_button_clicked(GTK_BUTTON(apply));
            gtk_button_clicked(GTK_BUTTON(gtk::WidgetOf(GetDlgItem(s, IDOK))));
        },
        &shownRc);
    EXPECT_TRUE(applyGreyFirst);
    EXPECT_TRUE(applyLitAfterChange);
    EXPECT_TRUE(screenshot);
    EXPECT_EQ(shownRc, CPSUI_OK);
    EXPECT_EQ(shownRc, headlessRc);
    // The whole traces are compared, so an extra, missing or reordered entry fails the test.
    EXPECT_EQ(shown, headless);
}

}  // namespace
