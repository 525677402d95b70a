// The system menu of a window: the standard items, taken out by command or
// by position, put back by a revert, and gone with the window.
#include "win32/winuser.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks the system menu of a popup window that is never shown. The fixture makes a new window for
// each test, and Items turns a menu into a list of command ids, so a whole menu is compared as one
// vector. The first test runs its table of removals on a single window and so reverts the menu
// before each row; the second sets two windows side by side and destroys one.
LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class WndMenu : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSW wc{};
        wc.lpfnWndProc = Proc;
        wc.lpszClassName = u"WndMenuTest";
        // The class is not unregistered, so a later test in the same process registers it again.
        // The result goes unchecked; the window made next is what is asserted.
        RegisterClassW(&wc);
        hwnd = CreateWindowExW(0, u"WndMenuTest", u"menu", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(hwnd, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when the assertion in SetUp failed and hwnd is still null.
        if (IsWindow(hwnd)) DestroyWindow(hwnd);
    }
    static std::vector<UINT> Items(HMENU menu) {
        std::vector<UINT> ids;
        // The separator has id 0, the 0 before SC_CLOSE in the expected lists.
        for (int i = 0; i < GetMenuItemCount(menu); ++i) ids.push_back(GetMenuItemID(menu, i));
        return ids;
    }
    HWND hwnd = nullptr;
};

TEST_F(WndMenu, RemovesByCommandOrPosition) {
    const std::vector<UINT> standard = {SC_RESTORE, SC_MOVE, SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE, 0, SC_CLOSE};
    struct Case {
        const char* what;
        std::vector<std::pair<UINT, UINT>> removals;  // (position or command, flags)
        // One result for each removal, in the same order.
        std::vector<BOOL> results;
        std::vector<UINT> left;
    };
    // Positions count in the menu as the earlier removals left it. In "by position", 0 takes
    // SC_RESTORE, 4 is then the separator, and 5 fails because only five items remain.
    const Case cases[] = {
        {"nothing", {}, {}, standard},
        {"by command", {{SC_MOVE, MF_BYCOMMAND}, {SC_SIZE, MF_BYCOMMAND}}, {TRUE, TRUE},
         {SC_RESTORE, SC_MINIMIZE, SC_MAXIMIZE, 0, SC_CLOSE}},
        {"a command it lacks", {{SC_MOVE, MF_BYCOMMAND}, {SC_MOVE, MF_BYCOMMAND}, {0x1234, MF_BYCOMMAND}},
         {TRUE, FALSE, FALSE}, {SC_RESTORE, SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE, 0, SC_CLOSE}},
        {"by position", {{0, MF_BYPOSITION}, {4, MF_BYPOSITION}, {5, MF_BYPOSITION}}, {TRUE, TRUE, FALSE},
         {SC_MOVE, SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE, SC_CLOSE}},
        {"all but Close",
         {{SC_MOVE, MF_BYCOMMAND}, {SC_SIZE, MF_BYCOMMAND}, {SC_MAXIMIZE, MF_BYCOMMAND}, {SC_MINIMIZE, MF_BYCOMMAND},
          {SC_RESTORE, MF_BYCOMMAND}},
         {TRUE, TRUE, TRUE, TRUE, TRUE}, {0, SC_CLOSE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(GetSystemMenu(hwnd, TRUE), nullptr);  // back to the standard items
        // The revert returns null, so the handle takes a second call.
        HMENU menu = GetSystemMenu(hwnd, FALSE);
        ASSERT_NE(menu, nullptr);
        for (size_t i = 0; i < c.removals.size(); ++i)
            EXPECT_EQ(RemoveMenu(menu, c.removals[i].first, c.removals[i].second), c.results[i]) << i;
        EXPECT_EQ(Items(menu), c.left);
        // The same window gives the same, changed, menu.
        EXPECT_EQ(GetSystemMenu(hwnd, FALSE), menu);
        EXPECT_EQ(Items(GetSystemMenu(hwnd, FALSE)), c.left);
    }
    // A position past the end gives -1 as a UINT, distinct from the separator's 0.
    EXPECT_EQ(GetMenuItemID(GetSystemMenu(hwnd, FALSE), 99), 0xFFFFFFFFu);
}

TEST_F(WndMenu, EachWindowHasItsOwnAndItGoesWithTheWindow) {
    HWND other = CreateWindowExW(0, u"WndMenuTest", u"other", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    HMENU mine = GetSystemMenu(hwnd, FALSE);
    HMENU theirs = GetSystemMenu(other, FALSE);
    ASSERT_NE(mine, theirs);
    EXPECT_TRUE(RemoveMenu(mine, SC_CLOSE, MF_BYCOMMAND));
    EXPECT_EQ(GetMenuItemCount(mine), 6);
    EXPECT_EQ(GetMenuItemCount(theirs), 7);
    DestroyWindow(other);
    // The stale handle counts as -1, not as an empty menu's 0.
    EXPECT_EQ(GetMenuItemCount(theirs), -1);
    EXPECT_FALSE(RemoveMenu(theirs, SC_MOVE, MF_BYCOMMAND));
    EXPECT_EQ(GetSystemMenu(other, FALSE), nullptr);
    EXPECT_EQ(GetMenuItemCount(nullptr), -1);
}

}  // namespace
