// The dialog layer's headless core, driven through the demo dialog of
// dlg_demo.h: templates become windows, controls change and notify as
// Windows' do, modal loops end by the script, resources load.
#include "dlg_demo.h"

#include <gtest/gtest.h>

using namespace dlgdemo;
using namespace zplat;

namespace {

// Runs the demo dialog modal; the script works it.
struct Session {
    // DemoProc receives this address as the dialog's init parameter and writes into it, so the
    // object must stay in place for as long as the dialog exists.
    Job job;
    // Zero is none of the outcomes the tests expect, which are IDOK, IDCANCEL and -1 for a missing
    // template.
    INT_PTR result = 0;
    void Run(const std::function<void(HWND)>& script) {
        // DialogBoxParamW returns only once the dialog has ended, so the work to do inside it must
        // be installed beforehand.
        SetModalScript(script);
        result = DialogBoxParamW(Module(), MAKEINTRESOURCEW(kDemoDialog), nullptr, DemoProc,
                                 reinterpret_cast<LPARAM>(&job));
        // The script is shared state outside this object. Left in place, it would run in the next
        // modal dialog and could touch captures that no longer exist.
        SetModalScript(nullptr);
    }
};

// A modeless demo dialog for the cases that look at it between steps.
struct Modeless {
    // The destructor body runs before the members go, so messages sent while the window is being
    // destroyed still find a living job.
    Job job;
    HWND dlg = nullptr;
    Modeless() {
        dlg = CreateDialogParamW(Module(), MAKEINTRESOURCEW(kDemoDialog), nullptr, DemoProc,
                                 reinterpret_cast<LPARAM>(&job));
        // CreateDialogParamW shows a dialog by itself only if its template has WS_VISIBLE, and
        // controls of a hidden dialog do not count as visible.
        ShowWindow(dlg, SW_SHOW);
    }
    ~Modeless() {
        // A test that destroys the dialog itself must set dlg to null, or the window would be
        // destroyed twice.
        if (dlg) DestroyWindow(dlg);
    }
};

TEST(DlgTemplate, ControlsArePlacedFromDialogUnitsByTheFont) {
    Modeless m;
    ASSERT_NE(m.dlg, nullptr);
    struct Case {
        int id;
        const char16_t* cls;
        // These are edges, not a size: {100, 8, 160, 18} is a control 60 units wide and 10 high.
        RECT dlu;
    } cases[] = {
        {kCollate, u"Button", {100, 8, 160, 18}},
        {kPaper, u"ComboBox", {104, 26, 184, 86}},
        {kScaleBar, u"msctls_trackbar32", {7, 70, 127, 84}},
        {IDOK, u"Button", {130, 104, 180, 118}},
    };
    for (const auto& c : cases) {
        HWND h = GetDlgItem(m.dlg, c.id);
        ASSERT_NE(h, nullptr) << c.id;
        EXPECT_EQ(WindowClass(h), c.cls);
        // Position and size map separately, as dialog creation does.
        RECT want{c.dlu.left, c.dlu.top, c.dlu.right - c.dlu.left, c.dlu.bottom - c.dlu.top};
        // Rounding makes the order matter. With a base width of 7 pixels and halves rounded up, a
        // left of 2 units and a width of 2 units both give 4, so the right edge is 8; mapping the
        // edge at 4 units directly would give 7.
        ASSERT_TRUE(MapDialogRect(m.dlg, &want));
        want.right += want.left;
        want.bottom += want.top;
        RECT got, dlgRect;
        GetWindowRect(h, &got);
        GetWindowRect(m.dlg, &dlgRect);
        // GetWindowRect answers in screen coordinates, while the mapped rectangle is relative to
        // the client area. Subtracting the dialog's corner matches only because no caption or
        // border offset lies between the two.
        EXPECT_EQ(got.left - dlgRect.left, want.left) << c.id;
        EXPECT_EQ(got.top - dlgRect.top, want.top) << c.id;
        // Only the width is compared. The template height of a drop-down combo box includes its
        // list, so it need not equal the height of the closed window.
        EXPECT_EQ(got.right - got.left, want.right - want.left) << c.id;
        EXPECT_TRUE(GetWindowLongW(h, GWL_STYLE) & WS_CHILD);
        EXPECT_TRUE(IsWindowVisible(h) || !IsWindowVisible(m.dlg));
    }
    // The base units come from the font: a horizontal unit is much narrower
    // than a vertical one, and both are some pixels.
    RECT unit{0, 0, 4, 8};
    // Four horizontal and eight vertical dialog units make exactly one base unit each, so the
    // mapped right and bottom are the base width and height in pixels.
    MapDialogRect(m.dlg, &unit);
    EXPECT_GE(unit.right, 4);
    EXPECT_GE(unit.bottom, 10);
    EXPECT_FALSE(DlgEnabled(m.dlg, kLocked));
    EXPECT_EQ(DlgText(m.dlg, kPortrait), u"Portrait");
}

TEST(DlgTemplate, UpDownTakesItsBuddyAndSitsAtItsRightEdge) {
    Modeless m;
    HWND edit = GetDlgItem(m.dlg, kCopiesEdit), spin = GetDlgItem(m.dlg, kCopiesSpin);
    EXPECT_EQ(reinterpret_cast<HWND>(SendMessageW(spin, UDM_GETBUDDY, 0, 0)), edit);
    RECT e, s;
    GetWindowRect(edit, &e);
    GetWindowRect(spin, &s);
    // The right edge of a window rectangle is exclusive, so equality means the two controls touch
    // with neither gap nor overlap.
    EXPECT_EQ(s.left, e.right);
    EXPECT_EQ(s.top, e.top);
    EXPECT_EQ(DlgText(m.dlg, kCopiesEdit), u"1");
}

TEST(DlgButtons, ClicksChangeStateThenNotify) {
    struct Case {
        const char* name;
        std::vector<int> clicks;
        // The control looked at need not be the one clicked: "radio clears its group" clicks
        // kLandscape and then reads kPortrait.
        int id;
        UINT expect;
        bool accepted;  // the last click
    } cases[] = {
        {"check box toggles", {kCollate}, kCollate, BST_CHECKED, true},
        {"check box toggles back", {kCollate, kCollate}, kCollate, BST_UNCHECKED, true},
        {"three-state cycles", {kThree, kThree}, kThree, BST_INDETERMINATE, true},
        {"three-state wraps", {kThree, kThree, kThree}, kThree, BST_UNCHECKED, true},
        {"radio checks itself", {kLandscape}, kLandscape, BST_CHECKED, true},
        {"radio clears its group", {kLandscape}, kPortrait, BST_UNCHECKED, true},
        {"radio back", {kLandscape, kPortrait}, kLandscape, BST_UNCHECKED, true},
        {"disabled box refuses", {kLocked}, kLocked, BST_UNCHECKED, false},
        {"group box refuses", {kOrientGroup}, kOrientGroup, BST_UNCHECKED, false},
    };
    for (const auto& c : cases) {
        // A new dialog for each row keeps the check states and the log of one row out of the next.
        Modeless m;
        BOOL last = FALSE;
        for (int id : c.clicks) last = DlgClick(m.dlg, id);
        EXPECT_EQ(DlgChecked(m.dlg, c.id), c.expect) << c.name;
        EXPECT_EQ(last != FALSE, c.accepted) << c.name;
        // The log holds "cmd", the control id and the notification code; BN_CLICKED is 0.
        const std::string clicked = "cmd " + std::to_string(c.clicks.back()) + " 0";
        // A refused click must leave no line at all, so the return value and the log have to
        // agree.
        const bool heard = std::count(m.job.log.begin(), m.job.log.end(), clicked) > 0;
        EXPECT_EQ(heard, c.accepted) << c.name;
    }
}

TEST(DlgButtons, StateIsSetBeforeTheParentHearsAndSettingByMessageIsQuiet) {
    Modeless m;
    DlgClick(m.dlg, kCollate);
    EXPECT_TRUE(m.job.collate);  // the procedure read the new state in BN_CLICKED
    DlgClick(m.dlg, kLandscape);
    EXPECT_EQ(m.job.orientation, 2);
    // Emptied here so that the check below speaks only of the two calls that follow.
    m.job.log.clear();
    CheckDlgButton(m.dlg, kCollate, BST_UNCHECKED);
    // The first two ids are an inclusive range to clear and the third is the button to check, so
    // the group's ids must be consecutive.
    CheckRadioButton(m.dlg, kPortrait, kLandscape, kPortrait);
    EXPECT_TRUE(m.job.log.empty());
    EXPECT_EQ(DlgChecked(m.dlg, kPortrait), BST_CHECKED);
    EXPECT_EQ(DlgChecked(m.dlg, kLandscape), BST_UNCHECKED);
}

TEST(DlgEdit, TypingHonoursTheLimitAndNotifiesPerKey) {
    struct Case {
        const char16_t* typed;
        const char16_t* shown;
        // There is one change per accepted key. Typing replaces the initial "1", so "25" shows as
        // "25" and not "125". With "1234" the fourth key meets the limit of three and gives
        // EN_MAXTEXT instead of a change.
        int changes;
        bool maxText;
    } cases[] = {
        {u"25", u"25", 2, false},
        {u"1234", u"123", 3, true},
        {u"", u"1", 0, false},  // focus and selection only: nothing typed
        {u"ab", u"ab", 2, false},
    };
    for (const auto& c : cases) {
        Modeless m;
        EXPECT_TRUE(DlgType(m.dlg, kCopiesEdit, c.typed));
        EXPECT_EQ(DlgText(m.dlg, kCopiesEdit), c.shown) << Str(c.typed);
        // The exact count also shows that filling the field with "1" at creation is not included,
        // or the empty row could not be 0.
        EXPECT_EQ(m.job.changes, c.changes) << Str(c.typed);
        const std::string maxText = "cmd " + std::to_string(kCopiesEdit) + " " + std::to_string(EN_MAXTEXT);
        EXPECT_EQ(std::count(m.job.log.begin(), m.job.log.end(), maxText) > 0, c.maxText) << Str(c.typed);
        // Focus must come before any key's notification, and nothing from the dialog's creation
        // may stand ahead of it in the log.
        EXPECT_EQ(m.job.log.front(), "cmd 101 " + std::to_string(EN_SETFOCUS));
    }
}

TEST(DlgEdit, LeavingTheFieldCommitsOrUndoesTheTyping) {
    struct Case {
        const char16_t* typed;
        const char16_t* shownAfter;
        // The value is read without its blanks, so " 7 " gives 7 while the field keeps the text as
        // typed. A failed "abc" goes all the way back to "1", not just one key back to "ab".
        int copies;
    } cases[] = {
        {u"25", u"25", 25},
        {u" 7 ", u" 7 ", 7},
        {u"abc", u"1", 1},  // not a number: the field goes back to what it held
        {u"", u"1", 1},
    };
    for (const auto& c : cases) {
        Modeless m;
        DlgType(m.dlg, kCopiesEdit, c.typed);
        // Losing the focus is what makes the procedure take over or reject the text; until then
        // the typing is only in the field.
        EXPECT_TRUE(DlgLeave(m.dlg, kCopiesEdit));
        EXPECT_EQ(DlgText(m.dlg, kCopiesEdit), c.shownAfter) << Str(c.typed);
        EXPECT_EQ(m.job.copies, c.copies) << Str(c.typed);
        EXPECT_FALSE(DlgLeave(m.dlg, kCopiesEdit));  // it has no focus any more
    }
}

TEST(DlgEdit, SettingTheTextNotifiesAndClearsTheUndo) {
    Modeless m;
    DlgType(m.dlg, kCopiesEdit, u"9");
    EXPECT_TRUE(SendDlgItemMessageW(m.dlg, kCopiesEdit, EM_CANUNDO, 0, 0));
    // The typed "9" has already been counted, so only the difference from here on belongs to
    // SetDlgItemTextW.
    const int before = m.job.changes;
    SetDlgItemTextW(m.dlg, kCopiesEdit, u"42");
    // Setting a text counts as one change however long it is, unlike typing, which counts each
    // key.
    EXPECT_EQ(m.job.changes, before + 1);
    EXPECT_FALSE(SendDlgItemMessageW(m.dlg, kCopiesEdit, EM_CANUNDO, 0, 0));
    EXPECT_FALSE(SendDlgItemMessageW(m.dlg, kCopiesEdit, EM_UNDO, 0, 0));
    EXPECT_EQ(DlgText(m.dlg, kCopiesEdit), u"42");
}

TEST(DlgLists, PersonsSelectionNotifiesInWindowsOrderAndMessagesAreQuiet) {
    Modeless m;
    EXPECT_EQ(DlgItems(m.dlg, kPaper), (std::vector<std::u16string>{u"A4", u"Letter", u"Legal"}));
    EXPECT_EQ(DlgText(m.dlg, kPaper), u"A4");
    m.job.log.clear();
    SendDlgItemMessageW(m.dlg, kPaper, CB_SETCURSEL, 2, 0);
    EXPECT_TRUE(m.job.log.empty());
    // The combo box now stands on Legal, yet the job still holds the value for A4: it follows
    // notifications, not the selection itself.
    EXPECT_EQ(m.job.paper, 9);
    EXPECT_TRUE(DlgSelectText(m.dlg, kPaper, u"Letter"));
    EXPECT_EQ(m.job.paper, 1);
    // The whole sequence is compared, so a missing, extra or swapped notification fails the test.
    const std::vector<std::string> want = {"cmd 107 " + std::to_string(CBN_SETFOCUS),
                                           "cmd 107 " + std::to_string(CBN_DROPDOWN),
                                           "cmd 107 " + std::to_string(CBN_SELCHANGE),
                                           "cmd 107 " + std::to_string(CBN_SELENDOK),
                                           "cmd 107 " + std::to_string(CBN_CLOSEUP)};
    std::vector<std::string> heard;  // the combo box's own notifications
    for (const auto& e : m.job.log) {
        // rfind with position 0 tests for a prefix. The trailing blank keeps longer ids that begin
        // with 107 out.
        if (e.rfind("cmd 107 ", 0) == 0) heard.push_back(e);
    }
    EXPECT_EQ(heard, want);
    // With three items the valid indexes are 0 to 2. A refused choice must leave the earlier
    // selection, index 1, alone.
    EXPECT_FALSE(DlgSelect(m.dlg, kPaper, 3));
    EXPECT_FALSE(DlgSelect(m.dlg, kPaper, -1));
    EXPECT_EQ(DlgCurSel(m.dlg, kPaper), 1);
    EXPECT_TRUE(DlgSelect(m.dlg, kTray, 1));
    EXPECT_EQ(m.job.tray, 1);
}

TEST(DlgLists, ItemMessages) {
    Modeless m;
    auto cb = [&](UINT msg, WPARAM wp, LPARAM lp) { return SendDlgItemMessageW(m.dlg, kPaper, msg, wp, lp); };
    auto text = [](const char16_t* s) { return reinterpret_cast<LPARAM>(s); };
    // The rows are one running script, not independent cases. Each cb call runs while the array is
    // being built, from top to bottom, on the list the rows above it left. Inserting B5 at 0 moves
    // the selection from 0 to 1; deleting index 0 leaves three items and selection 0; deleting
    // that one leaves two items and no selection. Reordering rows changes the results.
    struct Case {
        const char* name;
        // Already holds the answer when the loop starts; the loop only compares.
        LRESULT got;
        LRESULT want;
    } cases[] = {
        {"count", cb(CB_GETCOUNT, 0, 0), 3},
        {"prefix find ignores case", cb(CB_FINDSTRING, static_cast<WPARAM>(-1), text(u"le")), 1},
        {"prefix find after start wraps", cb(CB_FINDSTRING, 2, text(u"A")), 0},
        {"exact find", cb(CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), text(u"legal")), 2},
        {"exact find misses a prefix", cb(CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), text(u"Leg")), CB_ERR},
        {"item data", cb(CB_GETITEMDATA, 2, 0), 5},
        {"text length", cb(CB_GETLBTEXTLEN, 1, 0), 6},
        {"text of no item", cb(CB_GETLBTEXTLEN, 7, 0), CB_ERR},
        {"insert at", cb(CB_INSERTSTRING, 0, text(u"B5")), 0},
        {"selection moved with the insert", cb(CB_GETCURSEL, 0, 0), 1},
        {"delete before the selection", cb(CB_DELETESTRING, 0, 0), 3},
        {"selection back", cb(CB_GETCURSEL, 0, 0), 0},
        {"delete the selection", cb(CB_DELETESTRING, 0, 0), 2},
        {"no selection", cb(CB_GETCURSEL, 0, 0), CB_ERR},
        {"select out of range", cb(CB_SETCURSEL, 5, 0), CB_ERR},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    // Without a selection the combo box has no text, although two items are left in its list.
    EXPECT_EQ(DlgText(m.dlg, kPaper), u"");
}

TEST(DlgUpDown, SpinsAskTheParentFirstAndMoveWithinTheRange) {
    struct Case {
        const char* name;
        const char16_t* typed;  // into the buddy first, or nullptr
        int start;
        int steps;
        // The position the parent refuses to let the control step to; -1 is one that no row
        // reaches. Starting at 11 with three steps and 13 refused, the first step reaches 12 and
        // the later ones are turned down there.
        int refuseAt;
        int want;
    } cases[] = {
        {"up", nullptr, 5, 1, -1, 6},
        {"down", nullptr, 5, -2, -1, 3},
        {"stops at the top", nullptr, 998, 3, -1, 999},
        {"stops at the bottom", nullptr, 1, -1, -1, 1},
        {"reads the buddy's typing", u"500", 1, 1, -1, 501},
        {"parent stops a step", nullptr, 11, 3, 13, 12},
    };
    for (const auto& c : cases) {
        Modeless m;
        m.job.refuseSpinTo = c.refuseAt;
        SendDlgItemMessageW(m.dlg, kCopiesSpin, UDM_SETPOS32, 0, c.start);
        // Typed after the position is set, so that text and position disagree: the control stands
        // at 1 and the field says 500. Only reading the field first can lead to 501.
        if (c.typed) DlgType(m.dlg, kCopiesEdit, c.typed);
        m.job.log.clear();
        EXPECT_TRUE(DlgSpin(m.dlg, kCopiesSpin, c.steps));
        EXPECT_EQ(DlgPos(m.dlg, kCopiesSpin), c.want) << c.name;
        const std::string want = std::to_string(c.want);
        // The digits are plain ASCII, so widening them character by character gives the right
        // UTF-16 text.
        EXPECT_EQ(DlgText(m.dlg, kCopiesEdit), std::u16string(want.begin(), want.end())) << c.name;
        ASSERT_FALSE(m.job.log.empty());
        EXPECT_EQ(m.job.log.front().rfind("deltapos", 0), 0u) << c.name;  // asked before anything changed
    }
    // The dialog heard the new position after the change.
    Modeless m;
    DlgSpin(m.dlg, kCopiesSpin, 1);
    EXPECT_EQ(m.job.copies, 2);
}

TEST(DlgBars, TrackBarMovesThenTellsItsParent) {
    struct Case {
        int request;
        // Used only by the two thumb requests; the other rows pass 0.
        int pos;
        // The bar starts at 100 and runs from 25 to 400, with a line of 1 and a page of 75. Page
        // down gives 175, page up lands exactly on 25, and a thumb dragged to 900 is held at 400.
        int want;
    } cases[] = {
        {TB_LINEDOWN, 0, 101}, {TB_LINEUP, 0, 99},     {TB_PAGEDOWN, 0, 175}, {TB_PAGEUP, 0, 25},
        {TB_THUMBTRACK, 250, 250}, {TB_THUMBPOSITION, 900, 400}, {TB_TOP, 0, 25}, {TB_BOTTOM, 0, 400},
    };
    for (const auto& c : cases) {
        Modeless m;
        EXPECT_TRUE(DlgSlide(m.dlg, kScaleBar, c.request, c.pos));
        EXPECT_EQ(DlgPos(m.dlg, kScaleBar), c.want) << c.request;
        EXPECT_EQ(m.job.scale, c.want) << c.request;
        BOOL ok;
        EXPECT_EQ(static_cast<int>(GetDlgItemInt(m.dlg, kScaleEdit, &ok, FALSE)), c.want);
        // Only thumb requests carry a position to the parent, and it is the clamped one: asking
        // for 900 logs 400.
        const bool thumb = c.request == TB_THUMBTRACK || c.request == TB_THUMBPOSITION;
        const auto request = std::find(m.job.log.begin(), m.job.log.end(),
                                       "hscroll 109 " + std::to_string(c.request) + " " +
                                           std::to_string(thumb ? c.want : 0));
        const auto end = std::find(m.job.log.begin(), m.job.log.end(), "hscroll 109 " + std::to_string(TB_ENDTRACK) + " 0");
        // If the request was never logged, its iterator equals the log's end and cannot be less
        // than the other one, so this comparison covers that case too.
        EXPECT_TRUE(request < end && end != m.job.log.end()) << c.request;
    }
}

TEST(DlgBars, ScrollBarIsMovedByItsOwner) {
    struct Case {
        int request;
        int pos;
        // The bar starts at 4, with a line of 1 and a page of 3, so the page requests give 7 and
        // 1.
        int want;
    } cases[] = {{SB_LINERIGHT, 0, 5}, {SB_LINELEFT, 0, 3}, {SB_PAGERIGHT, 0, 7}, {SB_PAGELEFT, 0, 1},
                 {SB_THUMBPOSITION, 6, 6}};
    for (const auto& c : cases) {
        Modeless m;
        EXPECT_TRUE(DlgSlide(m.dlg, kDensity, c.request, c.pos));
        EXPECT_EQ(DlgPos(m.dlg, kDensity), c.want) << c.request;
        EXPECT_EQ(m.job.density, c.want);
    }
    // A scroll bar whose owner does nothing stays where it is.
    Modeless m;
    // Without a dialog procedure nobody answers the scroll message by setting a new position.
    SetWindowLongPtrW(m.dlg, DWLP_DLGPROC, 0);
    DlgSlide(m.dlg, kDensity, SB_LINERIGHT, 0);
    EXPECT_EQ(DlgPos(m.dlg, kDensity), 4);
}

TEST(DlgOwnerDraw, PictureComesFromTheOwnersDrawing) {
    struct Case {
        int orientationButton;
        bool leftBottomWhite;
        bool rightTopWhite;
    } cases[] = {{kPortrait, true, false}, {kLandscape, false, true}};
    for (const auto& c : cases) {
        Modeless m;
        DlgClick(m.dlg, c.orientationButton);
        const Picture p = DlgDrawItem(m.dlg, kPreview);
        ASSERT_GT(p.width, 10);
        ASSERT_GT(p.height, 10);
        // The sample points lie one pixel inside the corners. An upright page reaches the lower
        // left but not the upper right, and a wide page the reverse; the lower right corner stays
        // black in both.
        EXPECT_EQ(p.At(1, p.height - 2) == RGB(255, 255, 255), c.leftBottomWhite);
        EXPECT_EQ(p.At(p.width - 2, 1) == RGB(255, 255, 255), c.rightTopWhite);
        EXPECT_EQ(p.At(p.width - 2, p.height - 2), RGB(0, 0, 0));
    }
}

TEST(DlgModal, ResultComesFromEndDialogAndAnOpenDialogIsCancelled) {
    struct Case {
        const char* name;
        // The posted command is still in the queue when its script returns. The loop must deliver
        // queued messages before it cancels a dialog left open, or that row would end with
        // IDCANCEL.
        std::function<void(HWND)> script;
        INT_PTR result;
        // Typing reaches the job through OK even if the field still has the focus; the cancelled
        // rows keep the initial 1.
        int copies;
    } cases[] = {
        {"no script", nullptr, IDCANCEL, 1},
        {"ok after typing, field not left", [](HWND d) { DlgType(d, kCopiesEdit, u"12"); DlgClick(d, IDOK); }, IDOK, 12},
        {"cancel button", [](HWND d) { DlgClick(d, IDCANCEL); }, IDCANCEL, 1},
        {"script leaves it open", [](HWND d) { DlgClick(d, kCollate); }, IDCANCEL, 1},
        {"close box", [](HWND d) { SendMessageW(d, WM_CLOSE, 0, 0); }, IDCANCEL, 1},
        {"posted ok", [](HWND d) { PostMessageW(d, WM_COMMAND, IDOK, 0); }, IDOK, 1},
    };
    for (const auto& c : cases) {
        Session s;
        s.Run(c.script);
        EXPECT_EQ(s.result, c.result) << c.name;
        EXPECT_EQ(s.job.copies, c.copies) << c.name;
    }
    SetModalScript(nullptr);
    // No template has this id, so no dialog is created and DemoProc never needs the job pointer
    // that is passed as 0 here.
    EXPECT_EQ(DialogBoxParamW(Module(), MAKEINTRESOURCEW(999), nullptr, DemoProc, 0), -1);
}

TEST(DlgModal, OwnerIsDisabledWhileTheDialogRunsAndTheDialogGoesAfterwards) {
    Modeless owner;
    HWND seen = nullptr;
    // Starts with the value that fails, so a script that never ran is noticed. The check on seen
    // alone would miss it, since a null handle is no window either.
    bool ownerEnabledDuring = true;
    Session s;
    SetModalScript([&](HWND d) {
        seen = d;
        // Must be sampled inside the script, because the owner is enabled again by the time the
        // call returns.
        ownerEnabledDuring = IsWindowEnabled(owner.dlg) != FALSE;
        DlgClick(d, IDOK);
    });
    // Called directly because Session::Run passes no owner.
    s.result = DialogBoxParamW(Module(), MAKEINTRESOURCEW(kDemoDialog), owner.dlg, DemoProc,
                               reinterpret_cast<LPARAM>(&s.job));
    SetModalScript(nullptr);
    EXPECT_FALSE(ownerEnabledDuring);
    EXPECT_TRUE(IsWindowEnabled(owner.dlg));
    EXPECT_FALSE(IsWindow(seen));
    EXPECT_EQ(s.result, IDOK);
}

TEST(DlgItems, GetDlgItemIntTranslatesOnlyWholeNumbers) {
    struct Case {
        const char16_t* text;
        BOOL isSigned;
        bool ok;
        // A signed result comes back as its bit pattern, so -5 reads as 4294967291. The limits are
        // 4294967295 unsigned and 2147483647 signed; one more fails and yields 0.
        UINT value;
    } cases[] = {
        {u"12", FALSE, true, 12},      {u"  12  ", FALSE, true, 12}, {u"12a", FALSE, false, 0},
        {u"", FALSE, false, 0},        {u"-5", TRUE, true, static_cast<UINT>(-5)}, {u"-5", FALSE, false, 0},
        {u"4294967295", FALSE, true, 4294967295u}, {u"4294967296", FALSE, false, 0},
        {u"2147483648", TRUE, false, 0}, {u"+8", TRUE, true, 8},
    };
    Modeless m;
    for (const auto& c : cases) {
        SetDlgItemTextW(m.dlg, kScaleEdit, c.text);
        // Neither TRUE nor FALSE: a flag left unwritten would count as success and trip the rows
        // that must fail.
        BOOL ok = 7;
        const UINT v = GetDlgItemInt(m.dlg, kScaleEdit, &ok, c.isSigned);
        EXPECT_EQ(ok != FALSE, c.ok) << Str(c.text);
        EXPECT_EQ(v, c.value) << Str(c.text);
    }
    BOOL ok = TRUE;
    // No control has this id. The result 0 could also be a real number, so only the flag tells
    // failure apart.
    EXPECT_EQ(GetDlgItemInt(m.dlg, 4242, &ok, FALSE), 0u);
    EXPECT_FALSE(ok);
}

TEST(DlgWindows, DataSlotsStylesAndFocus) {
    Modeless m;
    EXPECT_EQ(GetWindowLongPtrW(m.dlg, DWLP_USER), reinterpret_cast<LONG_PTR>(&m.job));
    // The call returns the previous value, 0 for a slot not yet used.
    EXPECT_EQ(SetWindowLongPtrW(m.dlg, GWLP_USERDATA, 77), 0);
    EXPECT_EQ(GetWindowLongPtrW(m.dlg, GWLP_USERDATA), 77);
    HWND collate = GetDlgItem(m.dlg, kCollate);
    EXPECT_EQ(GetDlgCtrlID(collate), kCollate);
    EXPECT_EQ(GetParent(collate), m.dlg);
    // EnableWindow returns whether the window was disabled before, not whether the call worked:
    // FALSE here, TRUE when it is enabled again below.
    EXPECT_FALSE(EnableWindow(collate, FALSE));
    EXPECT_FALSE(DlgClick(m.dlg, kCollate));
    EXPECT_TRUE(EnableWindow(collate, TRUE));
    EXPECT_TRUE(ShowWindow(collate, SW_HIDE));
    EXPECT_FALSE(DlgVisible(m.dlg, kCollate));
    // The box is enabled again at this point, so being hidden is by itself enough for a click to
    // be refused.
    EXPECT_FALSE(DlgClick(m.dlg, kCollate));
    // The focus moves with the person's work; a disabled control loses it.
    DlgType(m.dlg, kScaleEdit, u"5");
    EXPECT_EQ(DlgFocus(), GetDlgItem(m.dlg, kScaleEdit));
    EnableWindow(GetDlgItem(m.dlg, kScaleEdit), FALSE);
    EXPECT_EQ(DlgFocus(), nullptr);
    // The handle has to be fetched while the dialog still exists; destroying the dialog destroys
    // its controls too.
    HWND gone = GetDlgItem(m.dlg, kPaper);
    DestroyWindow(m.dlg);
    m.dlg = nullptr;
    EXPECT_FALSE(IsWindow(gone));
    EXPECT_EQ(SendMessageW(gone, CB_GETCOUNT, 0, 0), 0);
}

TEST(DlgResources, StringsOfTheModule) {
    // Room for seven characters and the terminator, which is why the long string is cut to "A
    // longe".
    WCHAR buf[8];
    struct Case {
        UINT id;
        int capacity;
        int want;
        const char16_t* text;
    } cases[] = {{kStrTitle, 8, 4, u"Demo"}, {kStrLong, 8, 7, u"A longe"}, {99, 8, 0, u""}};
    for (const auto& c : cases) {
        EXPECT_EQ(LoadStringW(Module(), c.id, buf, c.capacity), c.want) << c.id;
        // The buffer is shared by the rows. For the missing id it still holds "A longe" from the
        // row before, so the empty text shows that a failed load writes a terminator.
        EXPECT_EQ(std::u16string(buf), c.text) << c.id;
    }
    const WCHAR* direct = nullptr;
    // With a capacity of 0 the call copies nothing. It stores a pointer to the resource's own text
    // through the buffer argument and returns the length, which must be used because that text
    // need not be terminated.
    EXPECT_EQ(LoadStringW(nullptr, kStrLong, reinterpret_cast<LPWSTR>(&direct), 0), 27);
    EXPECT_EQ(std::u16string(direct, 27), u"A longer string of the demo");
}

TEST(DlgResources, BitmapsOfTheModule) {
    HBITMAP mono = LoadBitmapW(Module(), MAKEINTRESOURCEW(kBmpMono));
    HBITMAP colour = LoadBitmapW(Module(), MAKEINTRESOURCEW(kBmpColour));
    ASSERT_NE(mono, nullptr);
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(LoadBitmapW(Module(), MAKEINTRESOURCEW(4711)), nullptr);
    BITMAP info{};
    GetObjectW(mono, sizeof info, &info);
    EXPECT_EQ(info.bmBitsPixel, 1);
    EXPECT_EQ(info.bmWidth, 4);
    HDC dc = CreateCompatibleDC(nullptr);
    struct Case {
        HBITMAP bmp;
        int x, y;
        // Rows count from the top. Reading row 1 as well as row 0 exposes a bitmap loaded upside
        // down: colour is blue at (2, 0) and black at (2, 1).
        COLORREF want;
    } cases[] = {
        {mono, 0, 0, RGB(255, 255, 255)}, {mono, 1, 0, RGB(0, 0, 0)}, {mono, 0, 1, RGB(0, 0, 0)},
        {mono, 1, 1, RGB(255, 255, 255)}, {colour, 0, 0, RGB(255, 0, 0)}, {colour, 1, 0, RGB(0, 255, 0)},
        {colour, 2, 0, RGB(0, 0, 255)},   {colour, 3, 0, RGB(255, 255, 255)}, {colour, 2, 1, RGB(0, 0, 0)},
    };
    for (const auto& c : cases) {
        HGDIOBJ old = SelectObject(dc, c.bmp);
        EXPECT_EQ(GetPixel(dc, c.x, c.y), c.want) << c.x << "," << c.y;
        // A bitmap cannot be deleted while it is selected into a device context, so the old one
        // goes back before the cleanup below.
        SelectObject(dc, old);
    }
    DeleteDC(dc);
    DeleteObject(mono);
    DeleteObject(colour);
}

TEST(DlgBoxes, MessageBoxAnswersByScriptOrDefaultButton) {
    struct Case {
        UINT type;
        int want;
    } cases[] = {{MB_OK, IDOK},          {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL}, {MB_YESNO, IDYES},
                 {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL}, {MB_RETRYCANCEL, IDRETRY}};
    // The log outlives single tests; emptied here, it must hold exactly the five rows plus the
    // scripted call.
    ClearMessageBoxLog();
    for (const auto& c : cases) EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", c.type), c.want) << c.type;
    // While no answer function is set, the default button decides: the first one, or the one named
    // by MB_DEFBUTTON2 or MB_DEFBUTTON3.
    SetMessageBoxAnswer([](const MessageBoxCall& call) { return call.text == u"Delete?" ? IDNO : IDOK; });
    EXPECT_EQ(MessageBoxW(nullptr, u"Delete?", u"Job", MB_YESNO | MB_ICONQUESTION), IDNO);
    SetMessageBoxAnswer(nullptr);
    ASSERT_EQ(MessageBoxLog().size(), 6u);
    EXPECT_EQ(MessageBoxLog().back().caption, u"Job");
    EXPECT_EQ(MessageBoxLog().back().type, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION));
}

TEST(DlgBoxes, OpenFileDialogAnswers) {
    struct Case {
        const char16_t* answer;
        DWORD size;
        BOOL ok;
        DWORD error;
        // Character positions in the full path. In "C:\\pictures\\logo.bmp" the name starts at 12
        // and the extension, after its dot, at 17. Without an extension the position is that of
        // the terminator, 8 for "C:\\noext".
        WORD offset, extension;
    } cases[] = {
        {u"C:\\pictures\\logo.bmp", 260, TRUE, 0, 12, 17},
        {u"C:\\noext", 260, TRUE, 0, 3, 8},
        {u"", 260, FALSE, 0, 0, 0},
        {u"C:\\pictures\\logo.bmp", 8, FALSE, FNERR_BUFFERTOOSMALL, 0, 0},
    };
    for (const auto& c : cases) {
        SetOpenFileAnswer([&](const OPENFILENAMEW&) { return std::u16string(c.answer); });
        WCHAR file[260] = {0};
        WCHAR title[64] = {0};
        OPENFILENAMEW ofn{};
        ofn.lStructSize = sizeof ofn;
        ofn.lpstrFile = file;
        // The array always has 260 elements; only the stated capacity varies. The first path needs
        // 21 with its terminator, so 8 is too small.
        ofn.nMaxFile = c.size;
        ofn.lpstrFileTitle = title;
        ofn.nMaxFileTitle = 64;
        EXPECT_EQ(GetOpenFileNameW(&ofn), c.ok) << Str(c.answer);
        // Both a cancelled dialog and a failed one return FALSE; only this code tells them apart,
        // being 0 for the empty answer.
        EXPECT_EQ(CommDlgExtendedError(), c.error) << Str(c.answer);
        if (c.ok) {
            EXPECT_EQ(std::u16string(file), c.answer);
            EXPECT_EQ(ofn.nFileOffset, c.offset);
            EXPECT_EQ(ofn.nFileExtension, c.extension);
            EXPECT_EQ(std::u16string(title), std::u16string(c.answer).substr(c.offset));
        }
    }
    // The answer function holds a reference to the loop's row, so it must not stay installed after
    // the loop.
    SetOpenFileAnswer(nullptr);
    WCHAR file[16] = {0};
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.lpstrFile = file;
    ofn.nMaxFile = 16;
    EXPECT_FALSE(GetOpenFileNameW(&ofn));  // nobody to choose: cancelled
    EXPECT_EQ(CommDlgExtendedError(), 0u);
}

}  // namespace
