// The windowed view of the status: the always-on-top modeless status dialog
// (template 102, carried by the program as data) owned by the program's
// hidden main window. The dialog shows what the status logic decided
// (SM_DIALOG) and hands the person's Delete, Continue and closing back to
// it, the same actions the terminal view takes. The dialog layer's front
// end (GTK, or none when headless) shows the windows; the timer's Poll runs
// the program's message loop between ticks.
#include "sm.h"

#include "common/dbg.h"
#include "common/records.h"
#include "win32/dlgres.h"
#include "win32/kernel.h"
#include "zplat/dlgfront.h"

namespace {

constexpr WORD kStatusDialog = 102;
constexpr int kMessageText = 1001;
constexpr int kSecondText = 1002;
constexpr int kGroupBox = 1118;
constexpr int kContinueButton = 1119;
constexpr int kDeleteButton = 1117;
constexpr int kPicture = 1120;

// The texts here only name the controls: every visible text is set from
// the language file when the dialog is shown.
const ZDLGITEM kStatusItems[] = {
    {kGroupBox, WC_BUTTONW, u"Status Message", BS_GROUPBOX, 0, 7, 7, 176, 51},
    {kMessageText, WC_STATICW, nullptr, SS_LEFT | SS_NOPREFIX, 0, 12, 19, 145, 32},
    {kSecondText, WC_STATICW, nullptr, SS_LEFT | SS_NOPREFIX, 0, 12, 42, 145, 11},
    {kPicture, WC_STATICW, nullptr, SS_BITMAP, 0, 7, 65, 81, 22},
    {kContinueButton, WC_BUTTONW, u"Continue", BS_PUSHBUTTON | WS_TABSTOP, 0, 91, 65, 45, 18},
    {kDeleteButton, WC_BUTTONW, u"Delete", BS_PUSHBUTTON | WS_TABSTOP, 0, 138, 65, 45, 18},
};
const ZDLGTEMPLATE kDialogs[] = {
    {kStatusDialog, DS_MODALFRAME | DS_SETFONT | DS_3DLOOK | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 0,
     190, 90, u"MFP Status Monitor", u"Courier New", 10, kStatusItems,
     sizeof kStatusItems / sizeof kStatusItems[0]},
};
const ZMODULERES kResources = {kDialogs, 1, nullptr, 0, nullptr, 0};
const bool kRegistered = ZplatRegisterModuleResources(&kResources);

struct DlgViewState {
    SM_APP* app = nullptr;
    HWND main = nullptr;
    HWND dialog = nullptr;
    bool classRegistered = false;
};
DlgViewState g_view;

LRESULT WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        Dbg_Print(1, WSTR("WndProc: WM_CREATE"));
        return 0;
    case WM_SM_EXIT:
        Dbg_Print(1, WSTR("WndProc: WM_SM_EXIT"));
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        Dbg_Print(1, WSTR("WndProc: WM_DESTROY"));
        if (g_view.main == hwnd) g_view.main = nullptr;
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// The hidden main window that owns the dialog, made once.
HWND MainWindow() {
    if (g_view.main) return g_view.main;
    if (!g_view.classRegistered) {
        WNDCLASSW wc{};
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = WndProc;
        wc.lpszClassName = kSmWindowClass;
        if (!RegisterClassW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            Dbg_Print(4, WSTR("RegisterClass fail!"));
            return nullptr;
        }
        g_view.classRegistered = true;
    }
    Dbg_Print(1, WSTR("create WndProc"));
    g_view.main = CreateWindowExW(0, kSmWindowClass, WSTR("MFP Status Monitor"), WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, nullptr, nullptr);
    if (!g_view.main) {
        Dbg_Print(4, WSTR("create window fail!"));
        return nullptr;
    }
    // A window nobody moves or sizes: only Close stays in its menu.
    if (HMENU menu = GetSystemMenu(g_view.main, FALSE))
        for (UINT item : {SC_MOVE, SC_SIZE, SC_MAXIMIZE, SC_MINIMIZE, SC_RESTORE}) RemoveMenu(menu, item, MF_BYCOMMAND);
    return g_view.main;
}

INT_PTR MsgDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    switch (message) {
    case WM_INITDIALOG:
        Dbg_Print(1, WSTR("MsgDlgProc: WM_INITDIALOG"));
        // Continue is offered only for the problems the person may override.
        ShowWindow(GetDlgItem(hwnd, kContinueButton), SW_HIDE);
        return TRUE;
    case WM_CLOSE:
        if (g_view.app) SM_OnClose(g_view.app);
        else DestroyWindow(hwnd);
        return TRUE;
    case WM_COMMAND: {
        if (HIWORD(wParam) != BN_CLICKED || !g_view.app) return FALSE;
        const int id = LOWORD(wParam);
        if (id == kDeleteButton) {
            SM_OnDelete(g_view.app);
            return TRUE;
        }
        if (id == kContinueButton) {
            SM_OnContinue(g_view.app);
            return TRUE;
        }
        // Escape (IDCANCEL) closes as the caption's close box does.
        if (id == IDCANCEL) {
            SM_OnClose(g_view.app);
            return TRUE;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

void DlgShow(void*, const SM_DIALOG* d) {
    DbgScope scope(WSTR("SM_DialogShow"));
    if (!kRegistered) return;
    HWND main = MainWindow();
    if (!g_view.dialog || !IsWindow(g_view.dialog)) {
        g_view.dialog = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(kStatusDialog), main, MsgDlgProc, 0);
        if (!g_view.dialog) {
            Dbg_Print(4, WSTR("Create Dialog fail!"));
            return;
        }
    } else {
        Dbg_Print(1, WSTR("HIDE hMainWND"));
    }
    HWND dlg = g_view.dialog;
    SetWindowTextW(dlg, d->title);
    SetDlgItemTextW(dlg, kGroupBox, d->group);
    SetDlgItemTextW(dlg, kDeleteButton, d->btnDelete);
    SetDlgItemTextW(dlg, kContinueButton, d->btnContinue);
    // Made topmost where it is, and shown: always on top while shown.
    SetWindowPos(dlg, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    SetDlgItemTextW(dlg, kMessageText, d->message);
    ShowWindow(GetDlgItem(dlg, kContinueButton), d->showContinue ? SW_SHOW : SW_HIDE);
    SetFocus(GetDlgItem(dlg, d->showContinue ? kContinueButton : kDeleteButton));
    SetForegroundWindow(dlg);
}

void DlgHide(void*) {
    if (g_view.dialog && IsWindow(g_view.dialog)) DestroyWindow(g_view.dialog);
    g_view.dialog = nullptr;
}

// The program's message loop: what is queued for this thread, then what
// the person did in the front end's windows. False on the quit message.
bool RunMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) return false;
        if (g_view.dialog && IsDialogMessageW(g_view.dialog, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (zplat::DialogFrontEnd* front = zplat::GetDialogFrontEnd()) front->Pump(0);
    return true;
}

// A quit message taken while waiting, for the next Poll.
bool g_quitSeen = false;

int DlgPoll(void*, SM_APP* app) {
    g_view.app = app;
    if (g_quitSeen || !RunMessages()) {
        g_quitSeen = false;
        return 0;
    }
    return 1;
}

// Between two ticks the windows keep answering: the wait is cut into short
// slices with the message loop run after each. A quit message is left for
// the next Poll.
constexpr DWORD kSliceMs = 25;
void DlgWait(void*, DWORD ms) {
    for (DWORD waited = 0; waited < ms; waited += kSliceMs) {
        Sleep(ms - waited < kSliceMs ? ms - waited : kSliceMs);
        if (!g_quitSeen && !RunMessages()) g_quitSeen = true;
    }
}

constexpr SM_VIEW kDialogView = {nullptr, DlgShow, DlgHide, DlgPoll, DlgWait};

}  // namespace

const SM_VIEW* SM_DialogView(SM_APP* app) {
    g_view.app = app;
    return &kDialogView;
}

HWND SM_DialogWindow() { return g_view.dialog && IsWindow(g_view.dialog) ? g_view.dialog : nullptr; }

HWND SM_MainWindow() { return g_view.main; }
