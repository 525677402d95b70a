// Windows of the dialog layer: records, classes, per-thread message queues,
// SendMessageW/PostMessageW within the process, window data, text, state,
// rectangles and focus.
//
// Window records live in one table; a handle is a number that is never
// reused, so a stale handle finds nothing. A window belongs to the thread
// that made it: SendMessageW from another thread waits in that thread's
// queue until its message loop takes it. A destroyed window's record is
// kept until the thread is back outside every window procedure, so a
// procedure that destroys its own window returns safely.
#include "win32/kernel.h"
#include "wnd_internal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace zplat {
namespace wnd {
namespace {

struct SentMessage {
    MSG msg{};
    LRESULT result = 0;
    bool done = false;
};

struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<MSG> posted;
    std::deque<SentMessage*> sent;
    bool quit = false;
    int quitCode = 0;
};

struct ClassRecord {
    std::u16string name;
    WNDPROC proc = nullptr;
    int wndExtra = 0;
    HINSTANCE instance = nullptr;
    ATOM atom = 0;
    WNDCLASSW info{};
};

std::mutex g_mutex;
std::condition_variable g_sentDone;
std::map<HWND, std::unique_ptr<Window>>& Table() {
    static auto* t = new std::map<HWND, std::unique_ptr<Window>>();
    return *t;
}
std::map<DWORD, std::shared_ptr<Queue>>& Queues() {
    static auto* q = new std::map<DWORD, std::shared_ptr<Queue>>();
    return *q;
}
std::vector<ClassRecord>& Classes() {
    static auto* c = new std::vector<ClassRecord>();
    return *c;
}
uintptr_t g_nextHandle = 0x1000;
ATOM g_nextAtom = 0xC000;

thread_local HWND t_focus = nullptr;
thread_local HWND t_active = nullptr;
thread_local int t_depth = 0;
thread_local std::vector<std::unique_ptr<Window>> t_graveyard;
thread_local DialogFrontEnd* t_frontEnd = nullptr;

std::u16string Fold(std::u16string s) {
    for (auto& c : s) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return s;
}

std::shared_ptr<Queue> QueueOf(DWORD thread) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto& q = Queues()[thread];
    if (!q) q = std::make_shared<Queue>();
    return q;
}

struct BuiltIn {
    const char16_t* name;
    WNDPROC proc;
};
const BuiltIn kBuiltIns[] = {
    {u"Button", ButtonProc},       {u"Edit", EditProc},
    {u"Static", StaticProc},       {u"ComboBox", ComboProc},
    {u"ListBox", ListProc},        {u"ScrollBar", ScrollProc},
    {u"msctls_updown32", UpDownProc}, {u"msctls_trackbar32", TrackProc},
    {u"SysTabControl32", TabProc}, {u"#32770", DialogProc},
};

// The class of a name or atom: (procedure, extra bytes, name as registered).
bool LookupClass(LPCWSTR name, WNDPROC* proc, int* extra, std::u16string* clsName) {
    if (!name) return false;
    if (IS_INTRESOURCE(name)) {
        const auto atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
        if (atom == 0x8002) {
            *proc = DialogProc;
            *extra = DLGWINDOWEXTRA;
            *clsName = u"#32770";
            return true;
        }
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const auto& c : Classes()) {
            if (c.atom == atom) {
                *proc = c.proc;
                *extra = c.wndExtra;
                *clsName = c.name;
                return true;
            }
        }
        return false;
    }
    const std::u16string key = Fold(name);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const auto& c : Classes()) {
            if (Fold(c.name) == key) {
                *proc = c.proc;
                *extra = c.wndExtra;
                *clsName = c.name;
                return true;
            }
        }
    }
    for (const auto& b : kBuiltIns) {
        if (Fold(b.name) == key) {
            *proc = b.proc;
            *extra = b.proc == DialogProc ? DLGWINDOWEXTRA : 0;
            *clsName = b.name;
            return true;
        }
    }
    return false;
}

LRESULT CallProc(Window* w, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc = w->proc;
    HWND h = w->handle;
    ++t_depth;
    LRESULT r = proc ? proc(h, message, wParam, lParam) : DefWindowProcW(h, message, wParam, lParam);
    if (--t_depth == 0) t_graveyard.clear();
    return r;
}

// Runs the messages other threads sent to this one; true when one ran.
bool RunSent(Queue& q) {
    bool any = false;
    for (;;) {
        SentMessage* s = nullptr;
        {
            std::lock_guard<std::mutex> lock(q.m);
            if (q.sent.empty()) break;
            s = q.sent.front();
            q.sent.pop_front();
        }
        LRESULT r = 0;
        if (Window* w = Find(s->msg.hwnd)) r = CallProc(w, s->msg.message, s->msg.wParam, s->msg.lParam);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            s->result = r;
            s->done = true;
        }
        g_sentDone.notify_all();
        any = true;
    }
    return any;
}

bool Matches(const MSG& m, HWND hwnd, UINT fmin, UINT fmax) {
    if (hwnd && m.hwnd != hwnd) return false;
    if (fmin == 0 && fmax == 0) return true;
    return m.message >= fmin && m.message <= fmax;
}

// Takes a posted message for the filter; WM_QUIT once the queue is empty.
bool TakePosted(Queue& q, LPMSG msg, HWND hwnd, UINT fmin, UINT fmax, bool remove) {
    std::lock_guard<std::mutex> lock(q.m);
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (Matches(*it, hwnd, fmin, fmax)) {
            *msg = *it;
            if (remove) q.posted.erase(it);
            return true;
        }
    }
    if (q.quit) {
        *msg = MSG{};
        msg->message = WM_QUIT;
        msg->wParam = static_cast<WPARAM>(q.quitCode);
        if (remove) q.quit = false;
        return true;
    }
    return false;
}

void DestroyRecord(Window* w) {
    if (w->dying || w->destroyed) return;
    w->dying = true;
    if (t_focus == w->handle) t_focus = nullptr;
    if (t_active == w->handle) t_active = nullptr;
    CallProc(w, WM_DESTROY, 0, 0);
    // Children and owned windows go after their parent got WM_DESTROY.
    std::vector<Window*> kids = w->children;
    for (Window* c : kids) DestroyRecord(c);
    CallProc(w, WM_NCDESTROY, 0, 0);
    if (t_frontEnd) t_frontEnd->Destroyed(w->handle);
    if (w->parent) {
        auto& sib = w->parent->children;
        sib.erase(std::remove(sib.begin(), sib.end(), w), sib.end());
    }
    std::unique_ptr<Window> record;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        w->destroyed = true;
        auto it = Table().find(w->handle);
        if (it != Table().end()) {
            record = std::move(it->second);
            Table().erase(it);
        }
    }
    if (record) t_graveyard.push_back(std::move(record));
    if (t_depth == 0) t_graveyard.clear();
}

}  // namespace

Window* Find(HWND hwnd) {
    if (!hwnd) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Table().find(hwnd);
    return it == Table().end() || it->second->destroyed ? nullptr : it->second.get();
}

bool ClassIs(const Window* w, const char16_t* cls) { return w && Fold(w->cls) == Fold(cls); }

void NotifyChanged(Window* w) {
    if (t_frontEnd && w) t_frontEnd->Changed(w->handle);
}
void NotifyShown(Window* w) {
    if (t_frontEnd && w) t_frontEnd->Shown(w->handle);
}

void NotifyParent(Window* control, WORD code) {
    if (!control || !control->parent || !control->child) return;
    SendMessageW(control->parent->handle, WM_COMMAND, MAKEWPARAM(control->id, code),
                 reinterpret_cast<LPARAM>(control->handle));
}

void PumpPosted() {
    MSG m;
    int guard = 0;
    while (guard++ < 10000 && PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE)) {
        if (m.message == WM_QUIT) break;  // left for the program's own loop
        PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
        DispatchMessageW(&m);
    }
}

void MoveFocus(HWND to) {
    HWND old = t_focus;
    if (old == to) return;
    t_focus = to;
    if (Window* o = Find(old)) CallProc(o, WM_KILLFOCUS, reinterpret_cast<WPARAM>(to), 0);
    if (Window* n = Find(to)) CallProc(n, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
}

}  // namespace wnd

bool DescribeWindow(HWND hwnd, WindowView* view) {
    wnd::Window* w = wnd::Find(hwnd);
    if (!w || !view) return false;
    view->hwnd = hwnd;
    view->cls = w->cls;
    view->style = w->style;
    view->exStyle = w->exStyle;
    view->id = w->id;
    view->rect = w->rect;
    view->text = w->text;
    view->enabled = !(w->style & WS_DISABLED);
    view->visible = (w->style & WS_VISIBLE) != 0;
    view->check = w->check;
    view->items.clear();
    for (const auto& it : w->items) view->items.push_back(it.text);
    view->curSel = w->curSel;
    view->pos = w->pos;
    view->minPos = w->minPos;
    view->maxPos = w->maxPos;
    view->ownerDrawn = (wnd::ClassIs(w, u"Button") && (w->style & BS_TYPEMASK) == BS_OWNERDRAW) ||
                       (wnd::ClassIs(w, u"Static") && (w->style & SS_TYPEMASK) == SS_OWNERDRAW);
    const wnd::Window* d = w;
    while (d && d->fontFace.empty() && d->child) d = d->parent;
    if (d && !d->fontFace.empty()) {
        view->fontFace = d->fontFace;
        view->fontPoint = d->fontPoint;
    }
    view->modal = w->modal;
    return true;
}

std::vector<HWND> ChildWindows(HWND hwnd) {
    std::vector<HWND> out;
    if (wnd::Window* w = wnd::Find(hwnd)) {
        for (wnd::Window* c : w->children) {
            if (c->child) out.push_back(c->handle);
        }
    }
    return out;
}

void SetDialogFrontEnd(DialogFrontEnd* frontEnd) { wnd::t_frontEnd = frontEnd; }
DialogFrontEnd* GetDialogFrontEnd() { return wnd::t_frontEnd; }

}  // namespace zplat

using namespace zplat;
using namespace zplat::wnd;

ATOM RegisterClassW(const WNDCLASSW* wc) {
    if (!wc || !wc->lpszClassName || IS_INTRESOURCE(wc->lpszClassName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WNDPROC p;
    int e;
    std::u16string n;
    if (LookupClass(wc->lpszClassName, &p, &e, &n)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    ClassRecord c;
    c.name = wc->lpszClassName;
    c.proc = wc->lpfnWndProc;
    c.wndExtra = wc->cbWndExtra;
    c.instance = wc->hInstance;
    c.atom = g_nextAtom++;
    c.info = *wc;
    Classes().push_back(c);
    return c.atom;
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE /*instance*/) {
    if (!className) return FALSE;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto& cs = Classes();
    for (auto it = cs.begin(); it != cs.end(); ++it) {
        const bool hit = IS_INTRESOURCE(className)
                             ? it->atom == static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(className))
                             : Fold(it->name) == Fold(className);
        if (hit) {
            cs.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
}

BOOL GetClassInfoW(HINSTANCE /*instance*/, LPCWSTR className, LPWNDCLASSW out) {
    WNDPROC p;
    int e;
    std::u16string n;
    if (!out || !LookupClass(className, &p, &e, &n)) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    *out = WNDCLASSW{};
    out->lpfnWndProc = p;
    out->cbWndExtra = e;
    return TRUE;
}

int GetClassNameW(HWND hwnd, LPWSTR name, int capacity) {
    Window* w = Find(hwnd);
    if (!w || !name || capacity <= 0) return 0;
    const int n = std::min<int>(static_cast<int>(w->cls.size()), capacity - 1);
    std::copy(w->cls.begin(), w->cls.begin() + n, name);
    name[n] = 0;
    return n;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menuOrId, HINSTANCE instance, LPVOID param) {
    WNDPROC proc = nullptr;
    int extra = 0;
    std::u16string cls;
    if (!LookupClass(className, &proc, &extra, &cls)) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    Window* parentRec = nullptr;
    if (parent) {
        parentRec = Find(parent);
        if (!parentRec) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
    } else if (style & WS_CHILD) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto rec = std::make_unique<Window>();
    Window* w = rec.get();
    w->cls = cls;
    w->proc = proc;
    w->style = style;
    w->exStyle = exStyle;
    w->text = windowName && !IS_INTRESOURCE(windowName) ? windowName : u"";
    if (x == CW_USEDEFAULT) x = 0;
    if (y == CW_USEDEFAULT) y = 0;
    if (width == CW_USEDEFAULT) width = 400;
    if (height == CW_USEDEFAULT) height = 300;
    w->rect = RECT{x, y, x + width, y + height};
    w->parent = parentRec;
    w->child = (style & WS_CHILD) != 0;
    w->id = w->child ? static_cast<int>(reinterpret_cast<intptr_t>(menuOrId)) : 0;
    w->instance = instance;
    w->extra.assign(static_cast<size_t>((std::max(extra, 0) + 7) / 8), 0);
    w->thread = GetCurrentThreadId();
    w->dialog = proc == DialogProc;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        w->handle = reinterpret_cast<HWND>(g_nextHandle);
        g_nextHandle += 4;
        Table()[w->handle] = std::move(rec);
    }
    if (parentRec) parentRec->children.push_back(w);
    QueueOf(w->thread);
    CREATESTRUCTW cs{param, instance, menuOrId, parent, height, width, y, x, static_cast<LONG>(style), windowName,
                     className, exStyle};
    const HWND h = w->handle;
    if (CallProc(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        if (Window* again = Find(h)) DestroyRecord(again);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!Find(h)) return nullptr;
    if (parentRec) NotifyChanged(parentRec);
    if (!w->child && (w->style & WS_VISIBLE)) NotifyShown(w);
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL DestroyWindow(HWND hwnd) {
    Window* w = Find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Window* parent = w->child ? w->parent : nullptr;
    DestroyRecord(w);
    if (parent && Find(parent->handle)) NotifyChanged(parent);
    return TRUE;
}

BOOL IsWindow(HWND hwnd) { return Find(hwnd) ? TRUE : FALSE; }

HWND GetParent(HWND hwnd) {
    Window* w = Find(hwnd);
    return w && w->parent ? w->parent->handle : nullptr;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    std::u16string cls;
    if (className) {
        WNDPROC p;
        int e;
        if (!LookupClass(className, &p, &e, &cls)) return nullptr;
    }
    std::vector<HWND> candidates;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto& [h, w] : Table()) {
            if (w->destroyed || w->child) continue;
            if (className && Fold(w->cls) != Fold(cls)) continue;
            if (windowName && w->text != windowName) continue;
            candidates.push_back(h);
        }
    }
    return candidates.empty() ? nullptr : candidates.front();
}

LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(hwnd);
    if (!w) return 0;
    switch (message) {
        case WM_SETTEXT:
            w->text = lParam ? reinterpret_cast<LPCWSTR>(lParam) : u"";
            NotifyChanged(w);
            return TRUE;
        case WM_GETTEXT: {
            auto* out = reinterpret_cast<LPWSTR>(lParam);
            const int cap = static_cast<int>(wParam);
            if (!out || cap <= 0) return 0;
            const int n = std::min<int>(static_cast<int>(w->text.size()), cap - 1);
            std::copy(w->text.begin(), w->text.begin() + n, out);
            out[n] = 0;
            return n;
        }
        case WM_GETTEXTLENGTH:
            return static_cast<LRESULT>(w->text.size());
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_CONTEXTMENU:
        case WM_HELP:
            // Passed up to the parent, as Windows does.
            if (w->child && w->parent) return SendMessageW(w->parent->handle, message, wParam, lParam);
            return 0;
        default:
            return 0;
    }
}

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
    Window* w = Find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR old = 0;
    switch (index) {
        case GWLP_WNDPROC:
            old = reinterpret_cast<LONG_PTR>(w->proc);
            w->proc = reinterpret_cast<WNDPROC>(value);
            break;
        case GWLP_USERDATA:
            old = w->userData;
            w->userData = value;
            break;
        case GWLP_ID:
            old = w->id;
            w->id = static_cast<int>(value);
            break;
        case GWLP_HINSTANCE:
            old = reinterpret_cast<LONG_PTR>(w->instance);
            w->instance = reinterpret_cast<HINSTANCE>(value);
            break;
        case GWL_STYLE:
            old = static_cast<LONG_PTR>(w->style);
            w->style = static_cast<DWORD>(value);
            NotifyChanged(w);
            break;
        case GWL_EXSTYLE:
            old = static_cast<LONG_PTR>(w->exStyle);
            w->exStyle = static_cast<DWORD>(value);
            NotifyChanged(w);
            break;
        default: {
            if (index < 0 || index % 8 != 0 || static_cast<size_t>(index / 8) >= w->extra.size()) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return 0;
            }
            if (w->dialog && index == DWLP_DLGPROC) {
                old = reinterpret_cast<LONG_PTR>(w->dlgProc);
                w->dlgProc = reinterpret_cast<DLGPROC>(value);
                break;
            }
            old = w->extra[static_cast<size_t>(index / 8)];
            w->extra[static_cast<size_t>(index / 8)] = value;
        }
    }
    SetLastError(ERROR_SUCCESS);
    return old;
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
    Window* w = Find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (index) {
        case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
        case GWLP_USERDATA: return w->userData;
        case GWLP_ID: return w->id;
        case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
        case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(w->parent ? w->parent->handle : nullptr);
        case GWL_STYLE: return static_cast<LONG_PTR>(w->style);
        case GWL_EXSTYLE: return static_cast<LONG_PTR>(w->exStyle);
        default:
            if (index < 0 || index % 8 != 0 || static_cast<size_t>(index / 8) >= w->extra.size()) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return 0;
            }
            if (w->dialog && index == DWLP_DLGPROC) return reinterpret_cast<LONG_PTR>(w->dlgProc);
            return w->extra[static_cast<size_t>(index / 8)];
    }
}

LONG SetWindowLongW(HWND hwnd, int index, LONG value) {
    return static_cast<LONG>(SetWindowLongPtrW(hwnd, index, index == GWL_STYLE || index == GWL_EXSTYLE
                                                                 ? static_cast<LONG_PTR>(static_cast<DWORD>(value))
                                                                 : value));
}
LONG GetWindowLongW(HWND hwnd, int index) { return static_cast<LONG>(GetWindowLongPtrW(hwnd, index)); }

BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
    if (!Find(hwnd)) return FALSE;
    return SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int GetWindowTextW(HWND hwnd, LPWSTR text, int capacity) {
    if (!Find(hwnd) || !text || capacity <= 0) return 0;
    return static_cast<int>(SendMessageW(hwnd, WM_GETTEXT, static_cast<WPARAM>(capacity), reinterpret_cast<LPARAM>(text)));
}

int GetWindowTextLengthW(HWND hwnd) {
    if (!Find(hwnd)) return 0;
    return static_cast<int>(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
    Window* w = Find(hwnd);
    if (!w) return FALSE;
    const BOOL wasDisabled = (w->style & WS_DISABLED) ? TRUE : FALSE;
    if (enable && wasDisabled) {
        w->style &= ~static_cast<DWORD>(WS_DISABLED);
        CallProc(w, WM_ENABLE, TRUE, 0);
        NotifyChanged(w);
    } else if (!enable && !wasDisabled) {
        w->style |= WS_DISABLED;
        if (t_focus == hwnd) MoveFocus(nullptr);
        if (Window* again = Find(hwnd)) {
            CallProc(again, WM_ENABLE, FALSE, 0);
            NotifyChanged(again);
        }
    }
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND hwnd) {
    Window* w = Find(hwnd);
    return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hwnd, int command) {
    Window* w = Find(hwnd);
    if (!w) return FALSE;
    const BOOL wasVisible = (w->style & WS_VISIBLE) ? TRUE : FALSE;
    const bool show = command != SW_HIDE;
    if (show != static_cast<bool>(wasVisible)) {
        CallProc(w, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
        if (!(w = Find(hwnd))) return wasVisible;
        if (show) {
            w->style |= WS_VISIBLE;
        } else {
            w->style &= ~static_cast<DWORD>(WS_VISIBLE);
            if (t_focus == hwnd) MoveFocus(nullptr);
        }
        if (!w->child && show) NotifyShown(w);
        NotifyChanged(w);
    }
    return wasVisible;
}

BOOL IsWindowVisible(HWND hwnd) {
    for (Window* w = Find(hwnd); w; w = w->child ? w->parent : nullptr) {
        if (!(w->style & WS_VISIBLE)) return FALSE;
        if (!w->child) return TRUE;
    }
    return FALSE;
}

BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int width, int height, UINT flags) {
    Window* w = Find(hwnd);
    if (!w) return FALSE;
    if (!(flags & SWP_NOMOVE)) {
        const LONG wd = w->rect.right - w->rect.left, ht = w->rect.bottom - w->rect.top;
        w->rect = RECT{x, y, x + wd, y + ht};
    }
    if (!(flags & SWP_NOSIZE)) {
        w->rect.right = w->rect.left + width;
        w->rect.bottom = w->rect.top + height;
    }
    if (!(flags & SWP_NOZORDER)) {
        if (insertAfter == HWND_TOPMOST) w->exStyle |= WS_EX_TOPMOST;
        if (insertAfter == HWND_NOTOPMOST) w->exStyle &= ~static_cast<DWORD>(WS_EX_TOPMOST);
    }
    if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, SW_SHOWNA);
    if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
    if ((w = Find(hwnd))) NotifyChanged(w);
    return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL /*repaint*/) {
    return SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL GetClientRect(HWND hwnd, LPRECT rect) {
    Window* w = Find(hwnd);
    if (!w || !rect) return FALSE;
    *rect = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
}

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
    Window* w = Find(hwnd);
    if (!w || !rect) return FALSE;
    *rect = w->rect;
    for (Window* p = w->child ? w->parent : nullptr; p; p = p->child ? p->parent : nullptr) {
        rect->left += p->rect.left;
        rect->right += p->rect.left;
        rect->top += p->rect.top;
        rect->bottom += p->rect.top;
        if (!p->child) break;
    }
    return TRUE;
}

BOOL InvalidateRect(HWND hwnd, const RECT* /*rect*/, BOOL /*erase*/) {
    Window* w = Find(hwnd);
    if (!w) return hwnd ? FALSE : TRUE;
    NotifyChanged(w);
    return TRUE;
}

BOOL UpdateWindow(HWND hwnd) { return Find(hwnd) ? TRUE : FALSE; }

HWND SetFocus(HWND hwnd) {
    HWND old = t_focus;
    if (hwnd && !Find(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    MoveFocus(hwnd);
    return old;
}

HWND GetFocus() { return Find(t_focus) ? t_focus : nullptr; }
HWND GetActiveWindow() { return Find(t_active) ? t_active : nullptr; }

BOOL SetForegroundWindow(HWND hwnd) {
    if (!Find(hwnd)) return FALSE;
    t_active = hwnd;
    return TRUE;
}

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    const DWORD self = GetCurrentThreadId();
    if (w->thread == self) return CallProc(w, message, wParam, lParam);
    // Another thread's window: wait in its queue; meanwhile answer what is
    // sent to this thread, so two threads sending to each other go on.
    auto target = QueueOf(w->thread);
    auto own = QueueOf(self);
    SentMessage s;
    s.msg = MSG{hwnd, message, wParam, lParam, 0, {}};
    {
        std::lock_guard<std::mutex> lock(target->m);
        target->sent.push_back(&s);
    }
    target->cv.notify_all();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(g_mutex);
            if (g_sentDone.wait_for(lock, std::chrono::milliseconds(5), [&] { return s.done; })) break;
        }
        RunSent(*own);
        if (!Find(hwnd)) {
            // The window went away before its thread took the message.
            std::lock_guard<std::mutex> lock(target->m);
            auto& q = target->sent;
            auto it = std::find(q.begin(), q.end(), &s);
            if (it != q.end()) {
                q.erase(it);
                return 0;
            }
        }
    }
    return s.result;
}

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD thread = GetCurrentThreadId();
    if (hwnd) {
        Window* w = Find(hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        thread = w->thread;
    }
    auto q = QueueOf(thread);
    {
        std::lock_guard<std::mutex> lock(q->m);
        q->posted.push_back(MSG{hwnd, message, wParam, lParam, GetTickCount(), {}});
    }
    q->cv.notify_all();
    return TRUE;
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Queue> q;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = Queues().find(threadId);
        if (it != Queues().end()) q = it->second;
    }
    if (!q) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(q->m);
        q->posted.push_back(MSG{nullptr, message, wParam, lParam, GetTickCount(), {}});
    }
    q->cv.notify_all();
    return TRUE;
}

void PostQuitMessage(int exitCode) {
    auto q = QueueOf(GetCurrentThreadId());
    {
        std::lock_guard<std::mutex> lock(q->m);
        q->quit = true;
        q->quitCode = exitCode;
    }
    q->cv.notify_all();
}

BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    if (!msg || (hwnd && !Find(hwnd))) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    auto q = QueueOf(GetCurrentThreadId());
    for (;;) {
        RunSent(*q);
        if (TakePosted(*q, msg, hwnd, filterMin, filterMax, true)) return msg->message == WM_QUIT ? FALSE : TRUE;
        if (t_frontEnd) {
            // The person's input arrives through the front end's own loop.
            t_frontEnd->Pump(10);
            continue;
        }
        std::unique_lock<std::mutex> lock(q->m);
        q->cv.wait(lock, [&] { return !q->posted.empty() || !q->sent.empty() || q->quit; });
    }
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT remove) {
    if (!msg) return FALSE;
    auto q = QueueOf(GetCurrentThreadId());
    RunSent(*q);
    return TakePosted(*q, msg, hwnd, filterMin, filterMax, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG* /*msg*/) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
    if (!msg || !msg->hwnd) return 0;
    Window* w = Find(msg->hwnd);
    if (!w) return 0;
    return CallProc(w, msg->message, msg->wParam, msg->lParam);
}

// Keyboard navigation is the front end's: nothing to translate here.
BOOL IsDialogMessageW(HWND /*dialog*/, LPMSG /*msg*/) { return FALSE; }
