// The system menu of a window: the standard items as a list the program
// may shorten (a hidden main window takes out Move, Size and the like).
// Menus are kept per window and checked against the window table, so a
// menu of a destroyed window is no menu any more.
#include "win32/kernel.h"
#include "wnd_internal.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct Menu {
    std::vector<UINT> items;
};

constexpr UINT kStandard[] = {SC_RESTORE, SC_MOVE, SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE, 0, SC_CLOSE};

std::mutex g_menuMutex;
std::map<HWND, std::unique_ptr<Menu>>& Menus() {
    static auto* m = new std::map<HWND, std::unique_ptr<Menu>>();
    return *m;
}

// The menu behind a handle while its window lives (the caller holds the lock).
Menu* FindMenu(HMENU handle) {
    auto& menus = Menus();
    for (auto it = menus.begin(); it != menus.end();) {
        if (!zplat::wnd::Find(it->first)) {
            it = menus.erase(it);
            continue;
        }
        if (reinterpret_cast<HMENU>(it->second.get()) == handle) return it->second.get();
        ++it;
    }
    return nullptr;
}

}  // namespace

HMENU GetSystemMenu(HWND hwnd, BOOL revert) {
    if (!zplat::wnd::Find(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_menuMutex);
    auto& slot = Menus()[hwnd];
    if (!slot) {
        slot = std::make_unique<Menu>();
        slot->items.assign(std::begin(kStandard), std::end(kStandard));
    }
    if (revert) {
        slot->items.assign(std::begin(kStandard), std::end(kStandard));
        return nullptr;
    }
    return reinterpret_cast<HMENU>(slot.get());
}

BOOL RemoveMenu(HMENU menu, UINT position, UINT flags) {
    std::lock_guard<std::mutex> lock(g_menuMutex);
    Menu* m = FindMenu(menu);
    if (!m) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (flags & MF_BYPOSITION) {
        if (position >= m->items.size()) return FALSE;
        m->items.erase(m->items.begin() + position);
        return TRUE;
    }
    for (auto it = m->items.begin(); it != m->items.end(); ++it) {
        if (*it == position) {
            m->items.erase(it);
            return TRUE;
        }
    }
    return FALSE;
}

int GetMenuItemCount(HMENU menu) {
    std::lock_guard<std::mutex> lock(g_menuMutex);
    Menu* m = FindMenu(menu);
    return m ? static_cast<int>(m->items.size()) : -1;
}

UINT GetMenuItemID(HMENU menu, int pos) {
    std::lock_guard<std::mutex> lock(g_menuMutex);
    Menu* m = FindMenu(menu);
    if (!m || pos < 0 || static_cast<size_t>(pos) >= m->items.size()) return 0xFFFFFFFFu;
    return m->items[static_cast<size_t>(pos)];
}
