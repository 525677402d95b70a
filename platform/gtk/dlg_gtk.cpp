// The GTK 3 front end of the dialog layer. Every window of the headless
// core that is shown gets a GTK widget placed absolutely (GtkFixed) at the
// rectangle the core computed from dialog units and the dialog font; what
// the person does is forwarded through the driving functions of
// zplat/dialogs.h, so dialog procedures see the messages the headless core
// sends, and the widgets are then set again from the core's state.
#include "zplat/dlggtk.h"

#include "win32/commctrl.h"
#include "win32/prsht.h"
#include "zplat/dialogs.h"
#include "zplat/dlgfront.h"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <map>
#include <string>
#include <vector>

namespace zplat::gtk {
namespace {

// Turns the core's UTF-16 text into the UTF-8 that GTK takes. A high surrogate that is not the
// last unit is joined with the unit after it: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600, which the last branch writes as four bytes. The result can be shorter than the text,
// since ampersands are dropped: "&Open" becomes "Open".
std::string Utf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (c == u'&') continue;  // mnemonic marks are not shown
        if (c < 0x80) out += static_cast<char>(c);
        else if (c < 0x800) { out += static_cast<char>(0xC0 | c >> 6); out += static_cast<char>(0x80 | (c & 63)); }
        else if (c < 0x10000) { out += static_cast<char>(0xE0 | c >> 12); out += static_cast<char>(0x80 | ((c >> 6) & 63)); out += static_cast<char>(0x80 | (c & 63)); }
        else { out += static_cast<char>(0xF0 | c >> 18); out += static_cast<char>(0x80 | ((c >> 12) & 63)); out += static_cast<char>(0x80 | ((c >> 6) & 63)); out += static_cast<char>(0x80 | (c & 63)); }
    }
    return out;
}

// With bytes at -1 the input is read up to its terminating zero; otherwise it need not be
// terminated, which is how the insert-text signal delivers it. GLib returns null for invalid
// UTF-8, and the result is then empty. The GLib buffer is copied and freed here, so callers own
// nothing but the string.
std::u16string Utf16(const char* s, long bytes = -1) {
    std::u16string out;
    glong n = 0;
    gunichar2* u = g_utf8_to_utf16(s, bytes, nullptr, &n, nullptr);
    if (u) {
        out.assign(reinterpret_cast<char16_t*>(u), static_cast<size_t>(n));
        g_free(u);
    }
    return out;
}

// Chosen once, when the widget is made, and from then on it decides how Update treats the widget.
// An Item stored in the map does not have the kind Other, because a window of an unknown class
// gets no widget and is not stored.
enum class Kind { Window, Fixed, Label, Frame, Push, Check, Radio, OwnerDraw, Entry, Combo, List, Scroll, Scale, Spin,
                  Tabs, Other };

// The tie between one core window and its widgets. The pointers are borrowed: no reference is
// taken through them, and a placed widget lives until it or its container is destroyed. Copying an
// Item is therefore cheap and changes no ownership.
struct Item {
    HWND hwnd = nullptr;
    // Null for a top window. The driving functions take this handle together with a control id, so
    // a control on a nested page is addressed through the page and not through the outermost
    // window.
    HWND owner = nullptr;      // the dialog whose controls this is (for the driving functions)
    Kind kind = Kind::Other;
    GtkWidget* widget = nullptr;    // what is placed
    GtkWidget* inner = nullptr;     // the widget that takes input (entry of a box...)
    GtkWidget* fixed = nullptr;     // for containers: where children go
    GtkWidget* dummyRadio = nullptr;  // the hidden member of a radio group (unchecks the others)
    std::vector<GtkWidget*> tabButtons;
    // The strings last put into a combo box, list or tab row. Update compares them with the core's
    // items and rebuilds the GTK rows only when they differ.
    std::vector<std::u16string> shownItems;
};

class FrontEnd;
// The single instance, set by Start and cleared by Stop. The signal handlers are static and get
// just a window handle, so they reach the items through this pointer.
FrontEnd* g_front = nullptr;
// This is a plain flag and not a count: Update and Destroyed both set it to false when they
// finish. Code that runs while it is set must therefore not call either of them, or the rest of
// the outer work would be taken for input.
bool g_updating = false;  // widgets set from the core: their signals are not input

class FrontEnd : public DialogFrontEnd {
public:
    // A std::map keeps references to its elements valid while others are inserted. Build depends
    // on this, because it holds a pointer to the parent's Item while children and their children
    // are added.
    std::map<HWND, Item> items;

    void Shown(HWND top) override { Build(top, nullptr); }

    // Refreshes a window that already has a widget. For a container it also looks for children
    // without an Item; one is enough to queue the container, since BuildChildren goes through all
    // of its children anyway.
    void Changed(HWND hwnd) override {
        auto it = items.find(hwnd);
        if (it == items.end()) return;  // built with its container
        Update(it->second);
        if (it->second.fixed) {
            // New children are built together once the core is done making
            // them (radio groups need all of them).
            for (HWND c : ChildWindows(hwnd)) {
                if (!items.count(c)) {
                    pending_.push_back(hwnd);
                    // A nonzero idle_ means a callback is already scheduled, so a burst of changes
                    // leads to one idle call. The same container may be queued several times; that
                    // does no harm, because children already in the map are skipped.
                    if (!idle_) idle_ = g_idle_add(OnIdle, this);
                    break;
                }
            }
        }
    }

    void BuildPending() {
        std::vector<HWND> todo;
        // The queue is moved to a local list first, so a Changed call that arrives during building
        // adds to a fresh queue and cannot disturb this loop.
        todo.swap(pending_);
        for (HWND h : todo) {
            auto it = items.find(h);
            // The window may have been destroyed between being queued and this moment.
            if (it == items.end()) continue;
            BuildChildren(h);
            // New widgets start hidden in GTK. Applying the container's visibility again shows the
            // new children that the core calls visible.
            ApplyVisibility(items[h]);
        }
    }

    static gboolean OnIdle(gpointer self) {
        auto* f = static_cast<FrontEnd*>(self);
        // Cleared before building, so that a change reported during BuildPending can schedule
        // another callback. The source itself ends with G_SOURCE_REMOVE.
        f->idle_ = 0;
        f->BuildPending();
        return G_SOURCE_REMOVE;
    }

    void Destroyed(HWND hwnd) override {
        auto it = items.find(hwnd);
        if (it == items.end()) return;
        GtkWidget* w = it->second.widget;
        // The Item goes before the widget does, so a handler that runs during the destruction
        // finds nothing through Of and sends nothing to the core.
        items.erase(it);
        g_updating = true;  // focus changes of a widget that goes are no input
        if (w) gtk_widget_destroy(w);
        g_updating = false;
    }

    void RunModal(HWND top, bool (*ended)(HWND)) override {
        // Two queues have to move here, GTK's events and the core's messages. Neither may be
        // waited on, since work could arrive in the other, so both are polled without blocking,
        // with a pause of 5 ms per round. The end is tested again before the pause so that a
        // closed dialog returns at once.
        while (!ended(top)) {
            gtk_main_iteration_do(FALSE);
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
                if (m.message == WM_QUIT) break;
                DispatchMessageW(&m);
            }
            if (!ended(top)) g_usleep(5000);
        }
    }

    int MessageBox(HWND /*owner*/, const std::u16string& text, const std::u16string& caption, UINT type) override {
        const UINT kind = type & MB_TYPEMASK;
        // GTK's stock buttons answer with negative GTK_RESPONSE codes, while buttons added by hand
        // answer with the positive ID given to them. A type that is not matched here starts
        // without buttons and gets them below.
        GtkButtonsType buttons = kind == MB_OKCANCEL ? GTK_BUTTONS_OK_CANCEL
                                 : kind == MB_YESNO  ? GTK_BUTTONS_YES_NO
                                                     : GTK_BUTTONS_NONE;
        GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, buttons, "%s",
                                              Utf8(text).c_str());
        gtk_window_set_title(GTK_WINDOW(d), Utf8(caption).c_str());
        if (kind == MB_OK) gtk_dialog_add_button(GTK_DIALOG(d), "OK", IDOK);
        if (kind == MB_YESNOCANCEL) {
            gtk_dialog_add_button(GTK_DIALOG(d), "Yes", IDYES);
            gtk_dialog_add_button(GTK_DIALOG(d), "No", IDNO);
            gtk_dialog_add_button(GTK_DIALOG(d), "Cancel", IDCANCEL);
        }
        if (kind == MB_RETRYCANCEL || kind == MB_ABORTRETRYIGNORE) {
            gtk_dialog_add_button(GTK_DIALOG(d), "Retry", IDRETRY);
            gtk_dialog_add_button(GTK_DIALOG(d), "Cancel", IDCANCEL);
        }
        const int r = gtk_dialog_run(GTK_DIALOG(d));
        gtk_widget_destroy(d);
        switch (r) {
            case GTK_RESPONSE_OK: return IDOK;
            case GTK_RESPONSE_CANCEL: return IDCANCEL;
            case GTK_RESPONSE_YES: return IDYES;
            case GTK_RESPONSE_NO: return IDNO;
            // Buttons added by hand already carry their Windows ID, so a positive value is
            // returned as it is: "Yes" of a three-button box gives IDYES. Closing the box by its
            // frame gives GTK_RESPONSE_DELETE_EVENT, which is negative, and counts as IDCANCEL.
            default: return r > 0 ? r : IDCANCEL;
        }
    }

    // Runs a modal chooser and returns the chosen path, in GLib's file name encoding. An empty
    // string means that nothing was chosen.
    std::string OpenFile(HWND /*owner*/, const std::u16string& title) override {
        GtkWidget* d = gtk_file_chooser_dialog_new(title.empty() ? "Open" : Utf8(title).c_str(), nullptr,
                                                   GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                   "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        std::string path;
        if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
            if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                path = f;
                g_free(f);
            }
        }
        gtk_widget_destroy(d);
        return path;
    }

    void Pump(int waitMs) override {
        // Building here, ahead of the events, means a caller that pumps does not depend on the
        // idle callback. If that callback runs later, it finds an empty queue.
        BuildPending();
        bool any = false;
        while (gtk_events_pending()) {
            gtk_main_iteration_do(FALSE);
            any = true;
        }
        // Sleeps only when there was no event to handle, so a busy interface is not slowed down.
        // The wait is in milliseconds and g_usleep takes microseconds: 10 becomes 10000.
        if (!any && waitMs > 0) g_usleep(static_cast<gulong>(waitMs) * 1000);
    }

    // --- building ---
    void Build(HWND hwnd, Item* parent) {
        // A window that already has an Item is only refreshed, so showing a window twice does not
        // create a second widget.
        if (items.count(hwnd)) {
            Update(items[hwnd]);
            return;
        }
        WindowView v;
        if (!DescribeWindow(hwnd, &v)) return;
        Item item;
        item.hwnd = hwnd;
        const bool top = parent == nullptr;
        if (top) {
            item.kind = Kind::Window;
            GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_title(GTK_WINDOW(win), Utf8(v.text).c_str());
            // A window that cannot be resized takes its size from what it contains, here the
            // request set on the fixed area below. That is how the core's rectangle becomes the
            // size of the window's content.
            gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
            if (v.exStyle & WS_EX_TOPMOST) gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
            // Handlers get the window handle and not the address of the Item. A handle can be
            // looked up again on each signal, and the lookup fails cleanly once the Item is gone.
            g_signal_connect(win, "delete-event", G_CALLBACK(OnDelete), hwnd);
            g_signal_connect(win, "key-press-event", G_CALLBACK(OnKey), hwnd);
            item.fixed = gtk_fixed_new();
            gtk_widget_set_size_request(item.fixed, v.rect.right - v.rect.left, v.rect.bottom - v.rect.top);
            gtk_container_add(GTK_CONTAINER(win), item.fixed);
            item.widget = win;
        } else {
            item.owner = parent->hwnd;
            MakeControl(item, v);
            // No widget was made for this class, so the window is left out of the map. Its
            // children are not built either.
            if (!item.widget) return;
            // GTK reads a size request of -1 as "use the natural size", so an empty or inverted
            // rectangle is raised to at least 1 by 1.
            gtk_widget_set_size_request(item.widget, std::max<int>(1, v.rect.right - v.rect.left),
                                        std::max<int>(1, v.rect.bottom - v.rect.top));
            gtk_fixed_put(GTK_FIXED(parent->fixed), item.widget, v.rect.left, v.rect.top);
        }
        // The Item must be in the map before the children are built, because BuildChildren looks
        // its container up there. Update follows last and fills in the text, state and selection
        // that MakeControl leaves blank.
        items[hwnd] = item;
        BuildChildren(hwnd);
        Update(items[hwnd]);
        if (top) {
            // The window and its fixed area are shown one by one and not with gtk_widget_show_all,
            // which would also reveal controls that the core keeps hidden. Each child then gets
            // its own visibility.
            gtk_widget_show(items[hwnd].widget);
            gtk_widget_show(items[hwnd].fixed);
            for (HWND c : ChildWindows(hwnd)) {
                auto ci = items.find(c);
                if (ci != items.end()) ApplyVisibility(ci->second);
            }
        } else {
            ApplyVisibility(items[hwnd]);
        }
    }

    // Children in creation order: radio buttons share a GTK group from one
    // WS_GROUP to the next, with a hidden member that takes the check away.
    void BuildChildren(HWND hwnd) {
        // The hidden button of the current radio group, or null outside one. A radio button starts
        // a new group if it has WS_GROUP or if there is none yet; another kind of control with
        // WS_GROUP ends the group. For radio A (WS_GROUP), radio B and a push button with
        // WS_GROUP, A and B share one hidden button and the push button clears it.
        GtkWidget* dummy = nullptr;
        for (HWND c : ChildWindows(hwnd)) {
            WindowView cv;
            if (!DescribeWindow(c, &cv)) continue;
            const bool radio = cv.cls == u"Button" && ((cv.style & BS_TYPEMASK) == BS_AUTORADIOBUTTON ||
                                                      (cv.style & BS_TYPEMASK) == BS_RADIOBUTTON);
            if (radio && ((cv.style & WS_GROUP) || !dummy)) {
                dummy = gtk_radio_button_new(nullptr);
                // This button is put into no container, so nothing else would take over its
                // floating reference. Sinking it here keeps the button alive for the Items that
                // point to it.
                g_object_ref_sink(dummy);
            } else if (!radio && (cv.style & WS_GROUP)) {
                dummy = nullptr;
            }
            // Tested only after the group handling above, so controls that already exist still
            // count as starting or ending a group.
            if (items.count(c)) continue;
            // Hands the group to MakeControl, which Build calls before it goes on to nested
            // children. The nested call resets this field to null when it ends, so it is set anew
            // for each child.
            pendingDummy_ = radio ? dummy : nullptr;
            auto p = items.find(hwnd);
            if (p == items.end()) break;
            Build(c, &p->second);
        }
        pendingDummy_ = nullptr;
    }

    // Creates the widget for a window class and connects its signals, but leaves its text and
    // state to Update. Class names are compared in ASCII lower case, so "Button" and "BUTTON" give
    // the same control. For an unknown class item.widget stays null, which tells Build to drop the
    // window.
    void MakeControl(Item& item, const WindowView& v) {
        const std::u16string& cls = v.cls;
        auto lower = [](std::u16string s) {
            for (auto& c : s) if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
            return s;
        };
        const std::u16string k = lower(cls);
        const HWND h = item.hwnd;
        if (k == u"#32770") {
            item.kind = Kind::Fixed;
            // For a nested dialog the placed widget is also the container, so its children go
            // straight into it.
            item.fixed = item.widget = gtk_fixed_new();
        } else if (k == u"static") {
            const DWORD type = v.style & SS_TYPEMASK;
            if (type == SS_OWNERDRAW) {
                item.kind = Kind::OwnerDraw;
                item.widget = gtk_drawing_area_new();
                g_signal_connect(item.widget, "draw", G_CALLBACK(OnDrawItem), h);
            } else if (type == SS_ETCHEDFRAME || type == SS_BLACKFRAME) {
                item.kind = Kind::Frame;
                item.widget = gtk_frame_new(nullptr);
            } else {
                item.kind = Kind::Label;
                item.widget = gtk_label_new("");
                gtk_label_set_line_wrap(GTK_LABEL(item.widget), TRUE);
                gtk_label_set_xalign(GTK_LABEL(item.widget), type == SS_CENTER ? 0.5f : type == SS_RIGHT ? 1.0f : 0.0f);
                gtk_label_set_yalign(GTK_LABEL(item.widget), 0.0f);
            }
        } else if (k == u"button") {
            const DWORD type = v.style & BS_TYPEMASK;
            if (type == BS_GROUPBOX) {
                item.kind = Kind::Frame;
                item.widget = gtk_frame_new("");
            } else if (type == BS_OWNERDRAW) {
                item.kind = Kind::OwnerDraw;
                GtkWidget* area = gtk_drawing_area_new();
                g_signal_connect(area, "draw", G_CALLBACK(OnDrawItem), h);
                // A drawing area does the painting, and the event box around it receives the
                // mouse. The owner-drawn static above takes no clicks and needs no such box.
                item.widget = gtk_event_box_new();
                gtk_container_add(GTK_CONTAINER(item.widget), area);
                item.inner = area;
                g_signal_connect(item.widget, "button-release-event", G_CALLBACK(OnOwnerClick), h);
            } else if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE) {
                item.kind = Kind::Check;
                item.widget = gtk_check_button_new_with_label("");
                g_signal_connect(item.widget, "clicked", G_CALLBACK(OnClicked), h);
            } else if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) {
                item.kind = Kind::Radio;
                item.dummyRadio = pendingDummy_;
                // Joining the hidden button's group leaves the new button unchecked, since a GTK
                // radio group starts with its first member active, and that is the hidden one.
                item.widget = pendingDummy_
                                  ? gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(pendingDummy_), "")
                                  : gtk_radio_button_new_with_label(nullptr, "");
                g_signal_connect(item.widget, "clicked", G_CALLBACK(OnClicked), h);
            } else {
                item.kind = Kind::Push;
                item.widget = gtk_button_new_with_label("");
                g_signal_connect(item.widget, "clicked", G_CALLBACK(OnClicked), h);
            }
        } else if (k == u"edit") {
            item.kind = Kind::Entry;
            item.widget = gtk_entry_new();
            // An entry otherwise asks for a width of many characters, which could make it wider
            // than the rectangle the core computed.
            gtk_entry_set_width_chars(GTK_ENTRY(item.widget), 1);
            gtk_entry_set_has_frame(GTK_ENTRY(item.widget), TRUE);
            g_signal_connect(item.widget, "insert-text", G_CALLBACK(OnInsertText), h);
            g_signal_connect(item.widget, "delete-text", G_CALLBACK(OnDeleteText), h);
            g_signal_connect(item.widget, "focus-in-event", G_CALLBACK(OnFocusIn), h);
            g_signal_connect(item.widget, "focus-out-event", G_CALLBACK(OnFocusOut), h);
        } else if (k == u"combobox") {
            item.kind = Kind::Combo;
            item.widget = gtk_combo_box_text_new();
            g_signal_connect(item.widget, "changed", G_CALLBACK(OnComboChanged), h);
        } else if (k == u"listbox") {
            item.kind = Kind::List;
            item.widget = gtk_scrolled_window_new(nullptr, nullptr);
            item.inner = gtk_list_box_new();
            gtk_container_add(GTK_CONTAINER(item.widget), item.inner);
            g_signal_connect(item.inner, "row-selected", G_CALLBACK(OnRowSelected), h);
        } else if (k == u"scrollbar" || k == u"msctls_trackbar32") {
            const bool bar = k == u"scrollbar";
            const bool vertical = bar ? (v.style & SBS_VERT) != 0 : (v.style & TBS_VERT) != 0;
            // GTK lets a range go no further than upper minus page size. A scroll bar has page
            // size 1, so upper is one more than the maximum: for a maximum of 100 it is 101, and
            // 101 - 1 = 100 can be reached. A scale has page size 0 and takes the maximum itself.
            GtkAdjustment* adj = gtk_adjustment_new(v.pos, v.minPos, v.maxPos + (bar ? 1 : 0), 1, 1, bar ? 1 : 0);
            const GtkOrientation o = vertical ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL;
            item.kind = bar ? Kind::Scroll : Kind::Scale;
            item.widget = bar ? gtk_scrollbar_new(o, adj) : gtk_scale_new(o, adj);
            if (!bar) gtk_scale_set_draw_value(GTK_SCALE(item.widget), FALSE);
            g_signal_connect(item.widget, "change-value", G_CALLBACK(OnChangeValue), h);
        } else if (k == u"msctls_updown32") {
            item.kind = Kind::Spin;
            item.widget = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
            GtkWidget* up = gtk_button_new_with_label("\u25B4");
            GtkWidget* down = gtk_button_new_with_label("\u25BE");
            // The direction is stored on the button, so that both can share OnSpin: the upper one
            // reports 1, the lower one -1.
            g_object_set_data(G_OBJECT(up), "zdelta", GINT_TO_POINTER(1));
            g_object_set_data(G_OBJECT(down), "zdelta", GINT_TO_POINTER(-1));
            g_signal_connect(up, "clicked", G_CALLBACK(OnSpin), h);
            g_signal_connect(down, "clicked", G_CALLBACK(OnSpin), h);
            gtk_box_pack_start(GTK_BOX(item.widget), up, TRUE, TRUE, 0);
            gtk_box_pack_start(GTK_BOX(item.widget), down, TRUE, TRUE, 0);
        } else if (k == u"systabcontrol32") {
            item.kind = Kind::Tabs;
            item.widget = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        }
        if (item.widget) gtk_widget_set_name(item.widget, Utf8(cls).c_str());
    }

    // Showing uses gtk_widget_show_all, because a control may consist of several widgets, such as
    // the two buttons of a spin control or the list inside a scrolled window. That also shows
    // everything below a container, which is why the recursion then applies each child's own
    // state.
    void ApplyVisibility(Item& item) {
        WindowView v;
        if (!DescribeWindow(item.hwnd, &v) || !item.widget) return;
        if (v.visible) gtk_widget_show_all(item.widget);
        else gtk_widget_hide(item.widget);
        // Hidden children inside a shown container stay hidden.
        if (v.visible && item.fixed) {
            for (HWND c : ChildWindows(item.hwnd)) {
                auto it = items.find(c);
                if (it != items.end()) ApplyVisibility(it->second);
            }
        }
    }

    // Copies the core's state to the widget, in one direction only. Setting a widget makes GTK
    // emit the same signals as a person's action, so g_updating is set for the whole body and
    // cleared at the end. The early return comes before the flag is set; a return added later must
    // clear it.
    void Update(Item& item) {
        WindowView v;
        if (!DescribeWindow(item.hwnd, &v) || !item.widget) return;
        g_updating = true;
        const std::string text = Utf8(v.text);
        switch (item.kind) {
            case Kind::Window:
                gtk_window_set_title(GTK_WINDOW(item.widget), text.c_str());
                gtk_window_set_keep_above(GTK_WINDOW(item.widget), (v.exStyle & WS_EX_TOPMOST) != 0);
                gtk_widget_set_size_request(item.fixed, v.rect.right - v.rect.left, v.rect.bottom - v.rect.top);
                break;
            case Kind::Label: gtk_label_set_text(GTK_LABEL(item.widget), text.c_str()); break;
            case Kind::Frame: if (!text.empty()) gtk_frame_set_label(GTK_FRAME(item.widget), text.c_str()); break;
            case Kind::Push: gtk_button_set_label(GTK_BUTTON(item.widget), text.c_str()); break;
            case Kind::Check:
                gtk_button_set_label(GTK_BUTTON(item.widget), text.c_str());
                // GTK keeps the third state apart from the checked one: an indeterminate box is
                // drawn as inconsistent while its active flag is false.
                gtk_toggle_button_set_inconsistent(GTK_TOGGLE_BUTTON(item.widget), v.check == BST_INDETERMINATE);
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(item.widget), v.check == BST_CHECKED);
                break;
            case Kind::Radio:
                gtk_button_set_label(GTK_BUTTON(item.widget), text.c_str());
                // GTK does not let the active member of a radio group simply be switched off;
                // another member has to become active. When the core unchecks the shown button,
                // the hidden one takes the check. When the check moves from A to B and A is
                // updated first, the hidden button is active for a moment, and then B.
                if (v.check == BST_CHECKED) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(item.widget), TRUE);
                else if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(item.widget)) && item.dummyRadio)
                    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(item.dummyRadio), TRUE);
                break;
            case Kind::Entry:
                // The text is set only if it differs, because setting it loses the cursor
                // position; after a real change the cursor goes to the end. The entry's own text
                // takes the same way through Utf8, so both sides are compared in the same form.
                if (Utf8(Utf16(gtk_entry_get_text(GTK_ENTRY(item.widget)))) != text) {
                    gtk_entry_set_text(GTK_ENTRY(item.widget), text.c_str());
                    gtk_editable_set_position(GTK_EDITABLE(item.widget), -1);
                }
                gtk_editable_set_editable(GTK_EDITABLE(item.widget), !(v.style & ES_READONLY));
                break;
            case Kind::Combo:
                if (item.shownItems != v.items) {
                    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(item.widget));
                    for (const auto& s : v.items) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(item.widget), Utf8(s).c_str());
                    item.shownItems = v.items;
                }
                // Set on each update and not just after a rebuild, since the selection can change
                // while the items stay the same. An index of -1 leaves the box with nothing
                // selected.
                gtk_combo_box_set_active(GTK_COMBO_BOX(item.widget), v.curSel);
                break;
            case Kind::List:
                if (item.shownItems != v.items) {
                    // GTK returns a separate list of the rows, so they can be destroyed while it
                    // is walked. The caller frees the list, but not the rows in it.
                    GList* rows = gtk_container_get_children(GTK_CONTAINER(item.inner));
                    for (GList* r = rows; r; r = r->next) gtk_widget_destroy(GTK_WIDGET(r->data));
                    g_list_free(rows);
                    for (const auto& s : v.items) {
                        GtkWidget* l = gtk_label_new(Utf8(s).c_str());
                        gtk_label_set_xalign(GTK_LABEL(l), 0.0f);
                        // The list box wraps each label in a row of its own, and -1 appends it.
                        // Row indexes therefore match the indexes of the core's items, which
                        // OnRowSelected relies on.
                        gtk_list_box_insert(GTK_LIST_BOX(item.inner), l, -1);
                    }
                    gtk_widget_show_all(item.inner);
                    item.shownItems = v.items;
                }
                if (v.curSel >= 0) gtk_list_box_select_row(GTK_LIST_BOX(item.inner), gtk_list_box_get_row_at_index(GTK_LIST_BOX(item.inner), v.curSel));
                else gtk_list_box_unselect_all(GTK_LIST_BOX(item.inner));
                break;
            case Kind::Scroll:
            case Kind::Scale: {
                GtkAdjustment* adj = gtk_range_get_adjustment(GTK_RANGE(item.widget));
                const bool bar = item.kind == Kind::Scroll;
                // Limits given in reverse order are put right here, since GTK needs the lower one
                // first. The extra 1 and the page size of a scroll bar follow the same reckoning
                // as in MakeControl, so the maximum can be reached.
                gtk_adjustment_configure(adj, v.pos, std::min(v.minPos, v.maxPos), std::max(v.minPos, v.maxPos) + (bar ? 1 : 0),
                                         1, bar ? 1 : 10, bar ? 1 : 0);
                break;
            }
            case Kind::Tabs: {
                if (item.shownItems != v.items) {
                    for (GtkWidget* b : item.tabButtons) gtk_widget_destroy(b);
                    item.tabButtons.clear();
                    for (size_t i = 0; i < v.items.size(); ++i) {
                        GtkWidget* b = gtk_toggle_button_new_with_label(Utf8(v.items[i]).c_str());
                        // The index is kept on the button so that OnTab can pass it on as the
                        // selection. It stays correct because a change of the items rebuilds the
                        // whole row.
                        g_object_set_data(G_OBJECT(b), "zindex", GINT_TO_POINTER(static_cast<int>(i)));
                        g_signal_connect(b, "clicked", G_CALLBACK(OnTab), item.hwnd);
                        gtk_box_pack_start(GTK_BOX(item.widget), b, FALSE, FALSE, 0);
                        item.tabButtons.push_back(b);
                    }
                    gtk_widget_show_all(item.widget);
                    item.shownItems = v.items;
                }
                // These are independent toggle buttons without a GTK group, so this loop is what
                // keeps at most one of them pressed. A click on the tab already selected releases
                // it in GTK, and the update after the click presses it again.
                for (size_t i = 0; i < item.tabButtons.size(); ++i)
                    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(item.tabButtons[i]), static_cast<int>(i) == v.curSel);
                break;
            }
            case Kind::OwnerDraw:
                gtk_widget_queue_draw(item.inner ? item.inner : item.widget);
                break;
            default:
                break;
        }
        gtk_widget_set_sensitive(item.widget, v.enabled);
        // A top window has no place in a parent, and its size was handled in its own case above.
        // For the others the move is made only if the parent is a GtkFixed.
        if (item.kind != Kind::Window) {
            if (GtkWidget* parentFixed = gtk_widget_get_parent(item.widget); parentFixed && GTK_IS_FIXED(parentFixed))
                gtk_fixed_move(GTK_FIXED(parentFixed), item.widget, v.rect.left, v.rect.top);
            gtk_widget_set_size_request(item.widget, std::max<int>(1, v.rect.right - v.rect.left),
                                        std::max<int>(1, v.rect.bottom - v.rect.top));
            // Visibility is applied only when it differs, which spares walking through a
            // container's children on each update.
            if (v.visible != static_cast<bool>(gtk_widget_get_visible(item.widget))) ApplyVisibility(item);
        }
        g_updating = false;
    }

    // --- input from the person ---
    static Item* Of(HWND h) {
        if (!g_front) return nullptr;
        auto it = g_front->items.find(h);
        return it == g_front->items.end() ? nullptr : &it->second;
    }
    static void Resync(HWND h) {
        // Whatever the procedure did, the widget shows the core's state.
        if (Item* it = Of(h)) g_front->Update(*it);
    }
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
        SendMessageW(static_cast<HWND>(data), WM_CLOSE, 0, 0);
        // TRUE stops GTK's default handling, which would destroy the window.
        return TRUE;  // the core decides whether the window goes
    }
    // Escape is the Cancel button, Enter the default push button, as in a
    // Windows dialog (the focus keys are GTK's own).
    static gboolean OnKey(GtkWidget*, GdkEventKey* e, gpointer data) {
        HWND top = static_cast<HWND>(data);
        if (e->keyval == GDK_KEY_Escape) {
            SendMessageW(top, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(top, IDCANCEL)));
            return TRUE;
        }
        // Without an enabled and visible default button the loop falls through to FALSE, and GTK
        // handles Enter itself for the widget that has the focus.
        if (e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter) {
            for (HWND c : ChildWindows(top)) {
                WindowView v;
                if (DescribeWindow(c, &v) && v.cls == u"Button" && (v.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON &&
                    v.enabled && v.visible) {
                    DlgClick(top, v.id);
                    return TRUE;
                }
            }
        }
        return FALSE;
    }
    static void OnClicked(GtkButton*, gpointer data) {
        // Setting a toggle button's state from Update also emits "clicked". Without this test each
        // refresh of a check box or radio button could come back to the core as a click.
        if (g_updating) return;
        HWND h = static_cast<HWND>(data);
        Item* it = Of(h);
        if (!it) return;
        DlgClick(it->owner, GetDlgCtrlID(h));
        Resync(h);
    }
    static gboolean OnOwnerClick(GtkWidget*, GdkEventButton*, gpointer data) {
        HWND h = static_cast<HWND>(data);
        if (Item* it = Of(h)) DlgClick(it->owner, GetDlgCtrlID(h));
        return TRUE;
    }
    static void OnInsertText(GtkEditable* e, gchar* text, gint length, gint* position, gpointer data) {
        if (g_updating) return;
        // The entry does not insert the text itself: the core gets it first, and Resync shows what
        // the core made of it. The test of g_updating has to come before this line, or
        // gtk_entry_set_text in Update would be stopped as well.
        g_signal_stop_emission_by_name(e, "insert-text");
        HWND h = static_cast<HWND>(data);
        Item* it = Of(h);
        if (!it) return;
        gint a = 0, b = 0;
        // A selection is the range to be replaced. Without one, both ends are the insertion point
        // and the range is empty.
        if (!gtk_editable_get_selection_bounds(e, &a, &b)) a = b = *position;
        const std::u16string current = Utf16(gtk_entry_get_text(GTK_ENTRY(e)));
        // GTK counts characters, the core UTF-16 units: the same for the package's texts.
        DlgTypeAt(it->owner, GetDlgCtrlID(h), static_cast<DWORD>(a), static_cast<DWORD>(b), Utf16(text, length));
        (void)current;
        Resync(h);
    }
    static void OnDeleteText(GtkEditable* e, gint start, gint end, gpointer data) {
        if (g_updating) return;
        g_signal_stop_emission_by_name(e, "delete-text");
        HWND h = static_cast<HWND>(data);
        Item* it = Of(h);
        if (!it) return;
        // GTK passes a negative end for "up to the end of the text". For "hello" with start 2 and
        // end -1, the core gets the range 2 to 5. The core takes a deletion as typing an empty
        // string over the range.
        if (end < 0) end = static_cast<gint>(Utf16(gtk_entry_get_text(GTK_ENTRY(e))).size());
        DlgTypeAt(it->owner, GetDlgCtrlID(h), static_cast<DWORD>(start), static_cast<DWORD>(end), u"");
        Resync(h);
    }
    static gboolean OnFocusIn(GtkWidget*, GdkEvent*, gpointer data) {
        // Comparing with the core's focus avoids setting it a second time when the core already
        // has it here. FALSE lets GTK do its own focus work as well.
        if (!g_updating && GetFocus() != static_cast<HWND>(data)) SetFocus(static_cast<HWND>(data));
        return FALSE;
    }
    static gboolean OnFocusOut(GtkWidget*, GdkEvent*, gpointer data) {
        HWND h = static_cast<HWND>(data);
        // The core is told only while it still holds the focus here. If it has already moved the
        // focus elsewhere, there is nothing left to report.
        if (!g_updating && GetFocus() == h) {
            if (Item* it = Of(h)) DlgLeave(it->owner, GetDlgCtrlID(h));
        }
        return FALSE;
    }
    static void OnComboChanged(GtkComboBox* c, gpointer data) {
        if (g_updating) return;
        HWND h = static_cast<HWND>(data);
        if (Item* it = Of(h)) DlgSelect(it->owner, GetDlgCtrlID(h), gtk_combo_box_get_active(c));
        Resync(h);
    }
    static void OnRowSelected(GtkListBox*, GtkListBoxRow* row, gpointer data) {
        // GTK also emits this signal with a null row when the selection is cleared, and there is
        // no index to send then.
        if (g_updating || !row) return;
        HWND h = static_cast<HWND>(data);
        if (Item* it = Of(h)) DlgSelect(it->owner, GetDlgCtrlID(h), gtk_list_box_row_get_index(row));
        Resync(h);
    }
    static gboolean OnChangeValue(GtkRange*, GtkScrollType scroll, gdouble value, gpointer data) {
        if (g_updating) return TRUE;
        HWND h = static_cast<HWND>(data);
        Item* it = Of(h);
        if (!it) return TRUE;
        const bool bar = it->kind == Kind::Scroll;
        // Dragging and any scroll type not listed below are sent as a thumb position. Scroll bars
        // and trackbars have their own sets of request codes, so each case picks by kind. The
        // position passed on is a whole number: 41.6 + 0.5 = 42.1 is cut to 42.
        int request = bar ? SB_THUMBPOSITION : TB_THUMBPOSITION;
        switch (scroll) {
            case GTK_SCROLL_STEP_BACKWARD: case GTK_SCROLL_STEP_LEFT: case GTK_SCROLL_STEP_UP:
                request = bar ? SB_LINELEFT : TB_LINEUP; break;
            case GTK_SCROLL_STEP_FORWARD: case GTK_SCROLL_STEP_RIGHT: case GTK_SCROLL_STEP_DOWN:
                request = bar ? SB_LINERIGHT : TB_LINEDOWN; break;
            case GTK_SCROLL_PAGE_BACKWARD: case GTK_SCROLL_PAGE_LEFT: case GTK_SCROLL_PAGE_UP:
                request = bar ? SB_PAGELEFT : TB_PAGEUP; break;
            case GTK_SCROLL_PAGE_FORWARD: case GTK_SCROLL_PAGE_RIGHT: case GTK_SCROLL_PAGE_DOWN:
                request = bar ? SB_PAGERIGHT : TB_PAGEDOWN; break;
            case GTK_SCROLL_START: request = bar ? SB_LEFT : TB_TOP; break;
            case GTK_SCROLL_END: request = bar ? SB_RIGHT : TB_BOTTOM; break;
            default: break;
        }
        DlgSlide(it->owner, GetDlgCtrlID(h), request, static_cast<int>(value + 0.5));
        Resync(h);
        // TRUE keeps GTK from applying the value itself, so the slider stays where Resync put it.
        return TRUE;  // the core moved it (or its owner did)
    }
    static void OnSpin(GtkButton* b, gpointer data) {
        HWND h = static_cast<HWND>(data);
        // There is no Resync, because Update has no state to set for a spin control beyond the
        // common size, place and enabling. There is no test of g_updating either, since Update
        // does not press these buttons.
        if (Item* it = Of(h)) DlgSpin(it->owner, GetDlgCtrlID(h), GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "zdelta")));
    }
    static void OnTab(GtkButton* b, gpointer data) {
        if (g_updating) return;
        HWND h = static_cast<HWND>(data);
        if (Item* it = Of(h)) DlgSelect(it->owner, GetDlgCtrlID(h), GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "zindex")));
        Resync(h);
    }
    static gboolean OnDrawItem(GtkWidget* w, cairo_t* cr, gpointer data) {
        HWND h = static_cast<HWND>(data);
        Item* it = Of(h);
        if (!it) return FALSE;
        const Picture p = DlgDrawItem(it->owner, GetDlgCtrlID(h));
        // No picture to draw: FALSE leaves the widget to GTK's default drawing, and the divisions
        // by width below are not reached.
        if (p.width <= 0) return FALSE;
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, p.width, p.height);
        unsigned char* px = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        for (int y = 0; y < p.height; ++y) {
            // Cairo may pad the rows, so each one is found through the stride and not through the
            // width.
            auto* row = reinterpret_cast<uint32_t*>(px + y * stride);
            for (int x = 0; x < p.width; ++x) {
                const COLORREF c = p.At(x, y);
                // A COLORREF has red in its lowest byte, while RGB24 has blue there, so the
                // channels change places: 0x000080FF (red 255, green 128, blue 0) becomes
                // 0x00FF8000.
                row[x] = (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
            }
        }
        // Cairo has to be told that the pixels were written directly, or it may go on using what
        // it knew of the surface before.
        cairo_surface_mark_dirty(s);
        // The picture is stretched to the size GTK gave the widget: one 40 pixels wide in a widget
        // of 60 is scaled by 1.5. The two directions are scaled separately, so the proportions may
        // change.
        const double sx = static_cast<double>(gtk_widget_get_allocated_width(w)) / p.width;
        const double sy = static_cast<double>(gtk_widget_get_allocated_height(w)) / p.height;
        cairo_scale(cr, sx, sy);
        cairo_set_source_surface(cr, s, 0, 0);
        cairo_paint(cr);
        cairo_surface_destroy(s);
        return TRUE;
    }

    std::vector<HWND> pending_;
    guint idle_ = 0;

private:
    GtkWidget* pendingDummy_ = nullptr;
};

// Takes effect once per process. The provider stays with the screen after Stop, so a later Start
// adds no second one, and the arguments of later calls are ignored.
void InstallStyle(const std::string& face, int point) {
    static bool done = false;
    if (done) return;
    done = true;
    GtkCssProvider* css = gtk_css_provider_new();
    // A size request in GTK is only a lower limit, and a theme's minimum sizes and padding can
    // push a control beyond it. The rules bring these down so that controls can fit the small
    // rectangles computed from dialog units.
    const std::string rules = "* { font-family: \"" + face + "\"; font-size: " + std::to_string(point) + "pt; "
        "transition: none; }\n"
        "button, entry, combobox button, spinbutton { min-height: 0; min-width: 0; padding: 0 3px; }\n"
        "entry { padding: 0 2px; }\n"
        "check, radio { min-height: 10px; min-width: 10px; margin: 0 3px 0 0; }\n"
        "checkbutton, radiobutton { padding: 0; }\n"
        "scale { padding: 0; min-height: 0; } scale slider { min-height: 10px; min-width: 10px; }\n"
        "frame > border { border-color: #a0a0a0; }\n"
        "window, fixed { background-color: #f0f0f0; }\n";
    gtk_css_provider_load_from_data(css, rules.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen holds its own reference to the provider, so this one can be given up.
    g_object_unref(css);
}

}  // namespace

// Returns true at once if already started. On failure nothing is installed, and the reason goes
// into why, which may be null. The style comes after GTK's initialization because it needs the
// default screen.
bool Start(std::string* why) {
    if (g_front) return true;
    const char* display = getenv("DISPLAY");
    if ((!display || !*display) && !getenv("WAYLAND_DISPLAY")) {
        if (why) *why = "no display (DISPLAY is not set)";
        return false;
    }
    // Unlike gtk_init, this reports a failure and does not end the process.
    if (!gtk_init_check(nullptr, nullptr)) {
        if (why) *why = std::string("GTK cannot open the display ") + (display ? display : "");
        return false;
    }
    InstallStyle("DejaVu Sans", 8);
    g_front = new FrontEnd();
    SetDialogFrontEnd(g_front);
    return true;
}

void Stop() {
    if (!g_front) return;
    // The core is disconnected first, so it no longer calls into the object that is taken apart
    // below.
    SetDialogFrontEnd(nullptr);
    for (auto& [h, item] : g_front->items) {
        // Only the top windows are destroyed here; the controls inside go with them.
        if (item.widget && GTK_IS_WINDOW(item.widget)) gtk_widget_destroy(item.widget);
    }
    delete g_front;
    g_front = nullptr;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    // Pango's font map holds fontconfig's caches; the platform's text engine
    // gives fontconfig back at exit, which needs them released first.
    pango_cairo_font_map_set_default(nullptr);
}

bool Started() { return g_front != nullptr; }

void Pump() {
    if (!g_front) return;
    g_front->BuildPending();
    // At most 50 events per call, so a steady stream of them cannot hold the caller. What is left
    // waits for the next call.
    for (int i = 0; i < 50 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

void* WidgetOf(HWND hwnd) {
    if (!g_front) return nullptr;
    auto it = g_front->items.find(hwnd);
    if (it == g_front->items.end()) return nullptr;
    // Gives the widget that takes input, such as the list inside its scrolled window. For an
    // owner-drawn button it is the outer event box, since the inner area only paints.
    return it->second.inner && it->second.kind != Kind::OwnerDraw ? it->second.inner : it->second.widget;
}

// Draws a top window into a PNG file and returns false if the window is unknown, has no size or
// the file cannot be written. It blocks the caller: up to 200 pauses of 2 ms until the window is
// mapped, then 40 of 2.5 ms, about half a second in all besides the event handling.
bool SaveScreenshot(HWND window, const std::string& pngPath) {
    if (!g_front) return false;
    auto it = g_front->items.find(window);
    if (it == g_front->items.end() || !GTK_IS_WINDOW(it->second.widget)) return false;
    GtkWidget* win = it->second.widget;
    for (int i = 0; i < 200; ++i) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        if (gtk_widget_get_mapped(win)) break;
        g_usleep(2000);
    }
    // Layout runs on the frame clock: give it a few frames.
    for (int i = 0; i < 40; ++i) {
        // The free function of this namespace, which also builds waiting children, so they get
        // into the picture too.
        Pump();
        g_usleep(2500);
    }
    const int w = gtk_widget_get_allocated_width(win), h = gtk_widget_get_allocated_height(win);
    // GTK reports a size of 1 by 1 for a widget that has not been laid out yet, so there would be
    // nothing to draw.
    if (w <= 1 || h <= 1) return false;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    gtk_widget_draw(win, cr);
    cairo_destroy(cr);
    const bool ok = cairo_surface_write_to_png(s, pngPath.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

}  // namespace zplat::gtk
