// The common property sheet ("compstui.dll"): CommonPropertySheetUIW, its
// service function, and the sheet window with its tabs, pages and OK,
// Cancel and Apply buttons, run in the order a Windows property sheet
// uses (see win32/prsht.h and win32/compstui.h).
#include "handles.h"
#include "win32/compstui.h"
#include "win32/kernel.h"
#include "wnd_internal.h"
#include "zplat/dialogs.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace zplat {

using wnd::Find;
using wnd::Window;

namespace {

// Runs a modal property sheet on the calling thread. CommonPropertySheetUIW creates the window,
// attaches a Sheet to it and calls the caller's sheet function, which adds pages through Service;
// then the size is worked out from the page templates and the first page is activated. SheetProc
// turns button, tab and PSM_ messages into Activate, ApplyAll or CancelSheet, which question the
// pages through NotifyPage. Closing only sets a flag that SheetEnded reports to the modal loop;
// the window is destroyed afterwards.
const char16_t kSheetClass[] = u"ZplatPropertySheet";
const int kMargin = 7;
const int kTabHeight = 24;
const int kButtonWidth = 75;
const int kButtonHeight = 23;
const int kButtonGap = 6;
const int kTabsId = 0x3020;

// psp is the sheet's own copy. dialog stays null until the page is first activated, so a page the
// user never opened gets no PSN_APPLY or PSN_RESET.
struct Page {
    PROPSHEETPAGEW psp{};
    std::u16string title;
    HWND dialog = nullptr;
    bool changed = false;
};

// Held both by its window and by the running CommonPropertySheetUIW call. current is -1 until the
// first page is up. The same info block goes to the sheet function at every call, with Reason
// rewritten before it.
struct Sheet {
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    std::vector<Page> pages;
    int current = -1;
    HWND tabs = nullptr, ok = nullptr, cancel = nullptr, apply = nullptr;
    bool closed = false;
    bool closedByOK = false;
    PFNPROPSHEETUI function = nullptr;
    PROPSHEETUI_INFO info{};
    std::vector<std::string> trace;
};

// Trace of the last sheet that ran its modal loop on this thread; a sheet that fails before the
// loop leaves it unchanged.
thread_local std::vector<std::string> t_lastTrace;

// What an HPROPSHEETPAGE points to. Service copies the page out of it and doesn't free it.
struct PageHandle {
    PROPSHEETPAGEW psp{};
};

// The class check must come before the cast, which checks nothing itself. Null also comes back for
// a sheet window whose state isn't attached yet.
Sheet* SheetOf(HWND hwnd) {
    Window* w = Find(hwnd);
    if (!w || !wnd::ClassIs(w, kSheetClass)) return nullptr;
    return static_cast<Sheet*>(w->state.get());
}

const char* NotifyName(UINT code) {
    switch (code) {
        case PSN_SETACTIVE: return "SETACTIVE";
        case PSN_KILLACTIVE: return "KILLACTIVE";
        case PSN_APPLY: return "APPLY";
        case PSN_RESET: return "RESET";
        case PSN_QUERYCANCEL: return "QUERYCANCEL";
        case PSN_HELP: return "HELP";
        default: return "?";
    }
}

// Sends one notification and returns the page's answer. A page without a live dialog answers 0,
// which callers take as no objection. The trace entry is written before the send, for example
// 1:APPLY(ok) when OK applies page 1, so notifications sent while a page handles this one come
// after it.
LRESULT NotifyPage(Sheet* s, int index, UINT code, LPARAM lParam) {
    Page& p = s->pages[static_cast<size_t>(index)];
    if (!IsWindow(p.dialog)) return 0;
    std::string entry = std::to_string(index) + ":" + NotifyName(code);
    if (code == PSN_APPLY) entry += lParam ? "(ok)" : "(apply)";
    s->trace.push_back(entry);
    // Cleared first so that a result left by an earlier message isn't taken for the answer to this
    // one.
    SetWindowLongPtrW(p.dialog, DWLP_MSGRESULT, 0);
    PSHNOTIFY pn{};
    pn.hdr.hwndFrom = s->hwnd;
    pn.hdr.idFrom = 0;
    pn.hdr.code = code;
    pn.lParam = lParam;
    return SendMessageW(p.dialog, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&pn));
}

// Picks the tab text: the PSP_USETITLE title, given as a string or a string resource id, else the
// caption of the dialog template, else nothing. An id that can't be loaded falls through to the
// caption.
std::u16string PageTitle(const PROPSHEETPAGEW& psp, const ZDLGTEMPLATE* tpl) {
    if ((psp.dwFlags & PSP_USETITLE) && psp.pszTitle) {
        if (!IS_INTRESOURCE(psp.pszTitle)) return psp.pszTitle;
        WCHAR buf[256];
        if (LoadStringW(psp.hInstance, static_cast<UINT>(reinterpret_cast<ULONG_PTR>(psp.pszTitle)), buf, 256) > 0)
            return buf;
    }
    return tpl && tpl->caption ? tpl->caption : u"";
}

void UpdateTabs(Sheet* s) {
    Window* t = Find(s->tabs);
    if (!t) return;
    t->items.clear();
    for (const auto& p : s->pages) t->items.push_back({p.title, 0});
    t->curSel = s->current;
    wnd::NotifyChanged(t);
}

// Creates the dialog on first use and does nothing on later calls, so a page keeps its controls
// and their contents when the user moves between tabs.
bool MakePage(Sheet* s, int index) {
    Page& p = s->pages[static_cast<size_t>(index)];
    if (p.dialog) return true;
    const ZDLGTEMPLATE* tpl = ZplatFindDialogTemplate(p.psp.hInstance, p.psp.pszTemplate);
    if (!tpl) return false;
    if ((p.psp.dwFlags & PSP_USECALLBACK) && p.psp.pfnCallback) p.psp.pfnCallback(nullptr, PSPCB_CREATE, &p.psp);
    HWND d = wnd::CreateFromTemplate(p.psp.hInstance, tpl, s->hwnd, p.psp.pfnDlgProc,
                                     reinterpret_cast<LPARAM>(&s->pages[static_cast<size_t>(index)].psp), true);
    if (!d) return false;
    s->pages[static_cast<size_t>(index)].dialog = d;
    SetWindowPos(d, nullptr, kMargin + 2, kMargin + kTabHeight + 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    return true;
}

// Makes index the current page: the old one may refuse (PSN_KILLACTIVE).
bool Activate(Sheet* s, int index, bool askOld) {
    if (index < 0 || index >= static_cast<int>(s->pages.size())) return false;
    if (index == s->current) return true;
    const int old = s->current;
    // ApplyAll passes askOld as false because it has already sent PSN_KILLACTIVE, and a second
    // refusal would keep the page with the invalid input hidden.
    if (askOld && old >= 0 && NotifyPage(s, old, PSN_KILLACTIVE, 0)) return false;
    // Created before anything is hidden, so a dialog that can't be made leaves the old page shown
    // and current.
    if (!MakePage(s, index)) return false;
    NotifyPage(s, index, PSN_SETACTIVE, 0);
    if (old >= 0 && IsWindow(s->pages[static_cast<size_t>(old)].dialog))
        ShowWindow(s->pages[static_cast<size_t>(old)].dialog, SW_HIDE);
    ShowWindow(s->pages[static_cast<size_t>(index)].dialog, SW_SHOW);
    s->current = index;
    UpdateTabs(s);
    return true;
}

// Asks the current page with PSN_KILLACTIVE, then sends PSN_APPLY in index order to the pages that
// have a dialog. The first refusal stops the round, but earlier pages have applied by then: if
// page 1 of three open pages refuses, page 0 has applied and page 2 isn't asked. The changed flags
// and the Apply button are reset only when no page refuses.
bool ApplyAll(Sheet* s, bool closing) {
    if (s->current >= 0 && NotifyPage(s, s->current, PSN_KILLACTIVE, 0)) return false;
    for (int i = 0; i < static_cast<int>(s->pages.size()); ++i) {
        if (!s->pages[static_cast<size_t>(i)].dialog) continue;
        const LRESULT r = NotifyPage(s, i, PSN_APPLY, closing ? TRUE : FALSE);
        if (r == PSNRET_INVALID) {
            // PSNRET_INVALID brings the refusing page to the front, while
            // PSNRET_INVALID_NOCHANGEPAGE leaves the current page where it is.
            Activate(s, i, false);
            return false;
        }
        if (r == PSNRET_INVALID_NOCHANGEPAGE) return false;
    }
    for (auto& p : s->pages) p.changed = false;
    EnableWindow(s->apply, FALSE);
    return true;
}

// Only the current page can refuse, through PSN_QUERYCANCEL; after that each created page gets
// PSN_RESET, with TRUE for the close box. closedByOK stays false, which is how the end of the run
// tells a cancel from OK.
bool CancelSheet(Sheet* s, bool closeBox) {
    if (s->current >= 0 && NotifyPage(s, s->current, PSN_QUERYCANCEL, 0)) return false;
    for (int i = 0; i < static_cast<int>(s->pages.size()); ++i) {
        if (s->pages[static_cast<size_t>(i)].dialog) NotifyPage(s, i, PSN_RESET, closeBox ? TRUE : FALSE);
    }
    s->closed = true;
    return true;
}

int PageIndex(Sheet* s, HWND page) {
    for (size_t i = 0; i < s->pages.size(); ++i) {
        if (s->pages[i].dialog == page) return static_cast<int>(i);
    }
    return -1;
}

LRESULT SheetProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Sheet* s = SheetOf(hwnd);
    // Messages that arrive while CreateWindowExW is still running find no Sheet, because it is
    // attached only after that call returns.
    if (!s) return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDOK:
                    if (ApplyAll(s, true)) {
                        s->closedByOK = true;
                        s->closed = true;
                    }
                    return 0;
                case IDCANCEL:
                    CancelSheet(s, false);
                    return 0;
                case ID_PSAPPLY:
                    // PSM_PRESSBUTTON also ends up here, so a simulated press does nothing while
                    // Apply is disabled; PSM_APPLY calls ApplyAll directly and applies even then.
                    if (IsWindowEnabled(s->apply)) ApplyAll(s, false);
                    return 0;
                default:
                    return 0;
            }
        case WM_CLOSE:
            CancelSheet(s, true);
            return 0;
        case ZWM_SHEETTAB:
            return Activate(s, static_cast<int>(wParam), true) ? TRUE : FALSE;
        case PSM_SETCURSEL:
            return Activate(s, static_cast<int>(wParam), true) ? TRUE : FALSE;
        case PSM_CHANGED: {
            const int i = PageIndex(s, reinterpret_cast<HWND>(wParam));
            if (i >= 0) s->pages[static_cast<size_t>(i)].changed = true;
            // Enabled even if the sender isn't one of the pages, but not while the button is
            // hidden, as with PSUIHDRF_NOAPPLYNOW.
            if (IsWindowVisible(s->apply)) EnableWindow(s->apply, TRUE);
            return 0;
        }
        case PSM_UNCHANGED: {
            const int i = PageIndex(s, reinterpret_cast<HWND>(wParam));
            if (i >= 0) s->pages[static_cast<size_t>(i)].changed = false;
            // With pages 0 and 1 both changed, PSM_UNCHANGED from page 0 leaves Apply enabled for
            // the sake of page 1.
            if (std::none_of(s->pages.begin(), s->pages.end(), [](const Page& p) { return p.changed; }))
                EnableWindow(s->apply, FALSE);
            return 0;
        }
        case PSM_QUERYSIBLINGS:
            for (size_t i = 0; i < s->pages.size(); ++i) {
                if (!IsWindow(s->pages[i].dialog)) continue;
                const LRESULT r = SendMessageW(s->pages[i].dialog, PSM_QUERYSIBLINGS, wParam, lParam);
                if (r) return r;
            }
            return 0;
        case PSM_GETCURRENTPAGEHWND:
            return s->current >= 0 ? reinterpret_cast<LRESULT>(s->pages[static_cast<size_t>(s->current)].dialog) : 0;
        case PSM_INDEXTOHWND: {
            // As an unsigned value a negative index becomes huge and fails the range check.
            const auto i = static_cast<size_t>(wParam);
            return i < s->pages.size() ? reinterpret_cast<LRESULT>(s->pages[i].dialog) : 0;
        }
        case PSM_HWNDTOINDEX:
            return PageIndex(s, reinterpret_cast<HWND>(wParam));
        case PSM_APPLY:
            return ApplyAll(s, false) ? TRUE : FALSE;
        case PSM_PRESSBUTTON:
            switch (wParam) {
                case PSBTN_OK: return SendMessageW(hwnd, WM_COMMAND, IDOK, 0);
                case PSBTN_CANCEL: return SendMessageW(hwnd, WM_COMMAND, IDCANCEL, 0);
                case PSBTN_APPLYNOW: return SendMessageW(hwnd, WM_COMMAND, ID_PSAPPLY, 0);
                default: return 0;
            }
        case PSM_CANCELTOCLOSE:
            SetWindowTextW(s->cancel, u"Close");
            return 0;
        case PSM_SETTITLEW:
            if (lParam && !IS_INTRESOURCE(reinterpret_cast<LPCWSTR>(lParam)))
                SetWindowTextW(hwnd, reinterpret_cast<LPCWSTR>(lParam));
            return 0;
        case PSM_RESTARTWINDOWS:
        case PSM_REBOOTSYSTEM:
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

void RegisterSheetClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = SheetProc;
        wc.lpszClassName = kSheetClass;
        RegisterClassW(&wc);
    });
}

// The sheet function reaches this through info.pfnComPropSheet, and the handle it passes is the
// sheet window itself. Adding a page returns the new page count, so 0 means the page was refused.
LONG_PTR Service(HANDLE hComPropSheet, UINT function, LPARAM lParam1, LPARAM lParam2) {
    Sheet* s = SheetOf(static_cast<HWND>(hComPropSheet));
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    switch (function) {
        case CPSFUNC_ADD_PROPSHEETPAGEW:
        case CPSFUNC_ADD_HPROPSHEETPAGE: {
            const PROPSHEETPAGEW* in = nullptr;
            if (function == CPSFUNC_ADD_PROPSHEETPAGEW) {
                in = reinterpret_cast<const PROPSHEETPAGEW*>(lParam1);
            } else if (lParam1) {
                in = &reinterpret_cast<const PageHandle*>(lParam1)->psp;
            }
            // The structure must cover everything up to pfnCallback. What a shorter one leaves out
            // after that stays zero in the copy, and what a longer one adds is cut off.
            if (!in || in->dwSize < offsetof(PROPSHEETPAGEW, pfnCallback)) return 0;
            Page p;
            std::memcpy(&p.psp, in, std::min<size_t>(in->dwSize, sizeof(PROPSHEETPAGEW)));
            p.psp.dwSize = sizeof(PROPSHEETPAGEW);
            const ZDLGTEMPLATE* tpl = ZplatFindDialogTemplate(p.psp.hInstance, p.psp.pszTemplate);
            if (!tpl) return 0;  // a page whose dialog can't be made is refused
            p.title = PageTitle(p.psp, tpl);
            s->pages.push_back(p);
            UpdateTabs(s);
            return static_cast<LONG_PTR>(s->pages.size());
        }
        case CPSFUNC_GET_PAGECOUNT:
            return static_cast<LONG_PTR>(s->pages.size());
        case CPSFUNC_SET_RESULT: {
            if (!s->function) return 0;
            SETRESULT_INFO sri{};
            sri.cbSize = sizeof(SETRESULT_INFO);
            sri.hSetResult = reinterpret_cast<HANDLE>(lParam1);
            sri.Result = lParam2;
            // The result reaches the sheet function as a nested call, made while it may still be
            // inside its own call to Service.
            s->info.Reason = PROPSHEETUI_REASON_SET_RESULT;
            return s->function(&s->info, reinterpret_cast<LPARAM>(&sri));
        }
        default:
            return 0;
    }
}

// A window that no longer exists counts as ended too, so the modal loop doesn't wait for it.
bool SheetEnded(HWND hwnd) {
    Sheet* s = SheetOf(hwnd);
    return !s || s->closed;
}

// Fits the sheet to the widest and the tallest page, so all pages must be added first. Template
// sizes are in dialog units: with base units 6 by 13, a 200 by 160 page takes 200 * 6 / 4 = 300 by
// 160 * 13 / 8 = 260 pixels.
void Layout(Sheet* s) {
    int pw = 200, ph = 150;
    for (const auto& p : s->pages) {
        const ZDLGTEMPLATE* tpl = ZplatFindDialogTemplate(p.psp.hInstance, p.psp.pszTemplate);
        if (!tpl) continue;
        const std::u16string face = tpl->fontFace && *tpl->fontFace ? tpl->fontFace : u"DejaVu Sans";
        int bx, by;
        wnd::FontBaseUnits(face, tpl->fontPoint ? tpl->fontPoint : 8, &bx, &by);
        pw = std::max(pw, MulDiv(tpl->cx, bx, 4));
        ph = std::max(ph, MulDiv(tpl->cy, by, 8));
        // The first page with a template gives the sheet its font; later pages affect only the
        // size.
        if (Window* w = Find(s->hwnd); w && w->fontFace.empty()) {
            w->fontFace = face;
            w->fontPoint = tpl->fontPoint ? tpl->fontPoint : 8;
            w->baseX = bx;
            w->baseY = by;
        }
    }
    // A page area of 300 by 260 gives width 318, buttonsY 302 and height 332; the buttons then
    // start at x 74 (OK), 155 (Cancel) and 236 (Apply).
    const int width = pw + 2 * kMargin + 4;
    const int buttonsY = kMargin + kTabHeight + ph + 4 + kMargin;
    const int height = buttonsY + kButtonHeight + kMargin;
    SetWindowPos(s->hwnd, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
    SetWindowPos(s->tabs, nullptr, kMargin, kMargin, pw + 4, kTabHeight, SWP_NOZORDER);
    // OK, Cancel, Apply from left to right at the bottom right.
    const int applyX = width - kMargin - kButtonWidth;
    const int cancelX = applyX - kButtonGap - kButtonWidth;
    const int okX = cancelX - kButtonGap - kButtonWidth;
    SetWindowPos(s->ok, nullptr, okX, buttonsY, kButtonWidth, kButtonHeight, SWP_NOZORDER);
    SetWindowPos(s->cancel, nullptr, cancelX, buttonsY, kButtonWidth, kButtonHeight, SWP_NOZORDER);
    SetWindowPos(s->apply, nullptr, applyX, buttonsY, kButtonWidth, kButtonHeight, SWP_NOZORDER);
}

}  // namespace

// --- the driving and reading side for tests ---
int SheetPageCount(HWND sheet) {
    Sheet* s = SheetOf(sheet);
    return s ? static_cast<int>(s->pages.size()) : 0;
}
int SheetCurrent(HWND sheet) {
    Sheet* s = SheetOf(sheet);
    return s ? s->current : -1;
}
// Null for a page that hasn't been opened yet as well as for an index out of range.
HWND SheetPage(HWND sheet, int index) {
    Sheet* s = SheetOf(sheet);
    if (!s || index < 0 || index >= static_cast<int>(s->pages.size())) return nullptr;
    return s->pages[static_cast<size_t>(index)].dialog;
}
std::u16string SheetTabText(HWND sheet, int index) {
    Sheet* s = SheetOf(sheet);
    if (!s || index < 0 || index >= static_cast<int>(s->pages.size())) return {};
    return s->pages[static_cast<size_t>(index)].title;
}
std::u16string SheetTitle(HWND sheet) {
    Window* w = Find(sheet);
    return w ? w->text : std::u16string();
}
BOOL SheetSwitch(HWND sheet, int index) {
    Sheet* s = SheetOf(sheet);
    if (!s) return FALSE;
    // The old page may refuse the change, so the answer also depends on current, not just on the
    // selection.
    const BOOL r = DlgSelect(sheet, kTabsId, index);
    return r && s->current == index ? TRUE : FALSE;
}
// Success is read from the effects of the click: the trace has gained an APPLY entry and the
// button is disabled again. A page that refuses PSN_APPLY adds an entry too but leaves the button
// enabled, which gives FALSE.
BOOL SheetApply(HWND sheet) {
    Sheet* s = SheetOf(sheet);
    if (!s || !IsWindowEnabled(s->apply) || !IsWindowVisible(s->apply)) return FALSE;
    int applied = 0;
    for (const auto& t : s->trace) applied += t.find("APPLY") != std::string::npos;
    DlgClick(sheet, ID_PSAPPLY);
    int after = 0;
    for (const auto& t : s->trace) after += t.find("APPLY") != std::string::npos;
    return after > applied && !IsWindowEnabled(s->apply) ? TRUE : FALSE;
}
BOOL SheetOK(HWND sheet) {
    Sheet* s = SheetOf(sheet);
    if (!s) return FALSE;
    DlgClick(sheet, IDOK);
    return s->closed && s->closedByOK ? TRUE : FALSE;
}
BOOL SheetCancel(HWND sheet) {
    Sheet* s = SheetOf(sheet);
    if (!s) return FALSE;
    DlgClick(sheet, IDCANCEL);
    return s->closed ? TRUE : FALSE;
}
bool SheetApplyEnabled(HWND sheet) {
    Sheet* s = SheetOf(sheet);
    return s && IsWindowEnabled(s->apply);
}
bool SheetApplyVisible(HWND sheet) {
    Sheet* s = SheetOf(sheet);
    return s && IsWindowVisible(s->apply);
}
std::vector<std::string> SheetTrace(HWND sheet) {
    Sheet* s = SheetOf(sheet);
    return s ? s->trace : std::vector<std::string>();
}
std::vector<std::string> LastSheetTrace() { return t_lastTrace; }

namespace {
const bool g_registered =
    RegisterSystemExport(u"compstui", "CommonPropertySheetUIW", reinterpret_cast<FARPROC>(&CommonPropertySheetUIW));
}

}  // namespace zplat

using namespace zplat;

// Copies the structure, so the caller may free its own after this call. The strings and the
// template it points to are not copied and must stay valid while the page is in use.
HPROPSHEETPAGE CreatePropertySheetPageW(LPCPROPSHEETPAGEW page) {
    if (!page || page->dwSize < offsetof(PROPSHEETPAGEW, pfnCallback)) return nullptr;
    auto* h = new PageHandle();
    std::memcpy(&h->psp, page, std::min<size_t>(page->dwSize, sizeof(PROPSHEETPAGEW)));
    h->psp.dwSize = sizeof(PROPSHEETPAGEW);
    return reinterpret_cast<HPROPSHEETPAGE>(h);
}

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page) {
    if (!page) return FALSE;
    delete reinterpret_cast<PageHandle*>(page);
    return TRUE;
}

// Returns CPSUI_OK or CPSUI_CANCEL by how the sheet was closed, while *result gets whatever the
// sheet function left in info.Result. Once INIT has succeeded, each way out makes a
// PROPSHEETUI_REASON_DESTROY call, so the sheet function can release what it set up.
LONG CommonPropertySheetUIW(HWND owner, PFNPROPSHEETUI sheetFunction, LPARAM lParam, LPDWORD result) {
    if (!sheetFunction) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERR_CPSUI_GETLASTERROR;
    }
    RegisterSheetClass();
    HWND hwnd = CreateWindowExW(0, kSheetClass, u"", WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 400, 300, owner,
                                nullptr, nullptr, nullptr);
    Window* w = Find(hwnd);
    if (!w) return ERR_CPSUI_GETLASTERROR;
    // This local reference keeps the Sheet alive after DestroyWindow, since s and info are still
    // used for the last call to the sheet function.
    auto state = std::make_shared<Sheet>();
    Sheet* s = state.get();
    w->state = state;
    s->hwnd = hwnd;
    s->owner = owner;
    s->function = sheetFunction;
    s->tabs = CreateWindowExW(0, u"SysTabControl32", u"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 0, 10, 10, hwnd,
                              reinterpret_cast<HMENU>(static_cast<intptr_t>(kTabsId)), nullptr, nullptr);
    s->ok = CreateWindowExW(0, WC_BUTTONW, u"OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0, 10,
                            10, hwnd, reinterpret_cast<HMENU>(static_cast<intptr_t>(IDOK)), nullptr, nullptr);
    s->cancel = CreateWindowExW(0, WC_BUTTONW, u"Cancel", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 0, 10, 10, hwnd,
                                reinterpret_cast<HMENU>(static_cast<intptr_t>(IDCANCEL)), nullptr, nullptr);
    s->apply = CreateWindowExW(0, WC_BUTTONW, u"&Apply", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_DISABLED, 0, 0, 10,
                               10, hwnd, reinterpret_cast<HMENU>(static_cast<intptr_t>(ID_PSAPPLY)), nullptr, nullptr);

    PROPSHEETUI_INFO& info = s->info;
    info.cbSize = sizeof(PROPSHEETUI_INFO);
    info.Version = 0x0100;
    info.Reason = PROPSHEETUI_REASON_INIT;
    info.hComPropSheet = hwnd;
    info.pfnComPropSheet = Service;
    info.lParamInit = lParam;
    const LONG init = sheetFunction(&info, lParam);
    if (init <= 0 || s->pages.empty()) {
        if (init > 0) {
            info.Reason = PROPSHEETUI_REASON_DESTROY;
            sheetFunction(&info, FALSE);
        }
        DestroyWindow(hwnd);
        if (result) *result = static_cast<DWORD>(CPSUI_CANCEL);
        SetLastError(ERROR_INVALID_DATA);
        return ERR_CPSUI_GETLASTERROR;
    }
    PROPSHEETUI_INFO_HEADER header{};
    header.cbSize = sizeof(header);
    header.hWndParent = owner;
    info.Reason = PROPSHEETUI_REASON_GET_INFO_HEADER;
    sheetFunction(&info, reinterpret_cast<LPARAM>(&header));
    std::u16string title = header.pTitle ? header.pTitle : u"Printing Preferences";
    // A pTitle of Laser becomes Laser Properties; the default title doesn't get the suffix.
    if (header.pTitle && (header.Flags & PSUIHDRF_PROPTITLE)) title += u" Properties";
    SetWindowTextW(hwnd, title.c_str());
    if (header.Flags & PSUIHDRF_NOAPPLYNOW) ShowWindow(s->apply, SW_HIDE);
    Layout(s);
    if (!Activate(s, 0, false)) {
        info.Reason = PROPSHEETUI_REASON_DESTROY;
        sheetFunction(&info, FALSE);
        DestroyWindow(hwnd);
        if (result) *result = static_cast<DWORD>(CPSUI_CANCEL);
        return ERR_CPSUI_GETLASTERROR;
    }
    // Looked up again because the sheet function and page code have run since the first lookup,
    // and the window may be gone.
    if ((w = Find(hwnd))) w->modal = true;
    // An owner that was already disabled, say by another modal window, must stay disabled
    // afterwards.
    const bool ownerWasEnabled = owner && IsWindowEnabled(owner);
    if (ownerWasEnabled) EnableWindow(owner, FALSE);
    ShowWindow(hwnd, SW_SHOW);
    wnd::RunModal(hwnd, SheetEnded, [](HWND h) {
        Sheet* sh = SheetOf(h);
        if (!sh) return;
        if (!CancelSheet(sh, false)) sh->closed = true;  // a page that keeps refusing is closed anyway
    });
    const bool ok = s->closedByOK;
    t_lastTrace = s->trace;
    // The pages go before the sheet function hears of the end.
    DestroyWindow(hwnd);
    if (ownerWasEnabled && IsWindow(owner)) EnableWindow(owner, TRUE);
    info.Reason = PROPSHEETUI_REASON_DESTROY;
    sheetFunction(&info, ok ? TRUE : FALSE);
    if (result) *result = static_cast<DWORD>(info.Result);
    return ok ? CPSUI_OK : CPSUI_CANCEL;
}
