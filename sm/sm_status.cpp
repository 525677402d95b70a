// The resident status monitor's timer: the language monitor's hand-over in
// section "Printer Information" of the settings file ("Message", "Status",
// "LastMsg"), what it makes the user see, and the user's answers.
//
// Only the language monitor writes "Message". The hand-over last acted on
// is remembered by its "LastMsg" value, which the language monitor makes
// strictly increasing, so a status is neither lost nor shown twice: the
// value is read before and after "Message" and "Status", and a hand-over
// that changed in between is taken at the next tick.
#include "sm.h"

#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "win32/profile.h"
#include "win32/spooler.h"

#include <cstring>

namespace {

LONGLONG ReadNumber(LPCWSTR file, LPCWSTR section, LPCWSTR key) {
    WCHAR text[32] = {};
    GetPrivateProfileStringW(section, key, WSTR("0"), text, 32, file);
    LONGLONG v = 0;
    int i = 0;
    while (text[i] == u' ') ++i;
    bool neg = false;
    if (text[i] == u'-') {
        neg = true;
        ++i;
    }
    for (; text[i] >= u'0' && text[i] <= u'9' && v < (LONGLONG{1} << 40); ++i) v = v * 10 + (text[i] - u'0');
    return neg ? -v : v;
}

bool SameAsShown(const SM_APP* app, const int* codes, int count) {
    for (int i = 0; i < SM_MAX_CODES; ++i) {
        const int c = i < count ? codes[i] : 0;
        if (c != app->shown[i]) return false;
    }
    return true;
}

void TakeAsShown(SM_APP* app, const int* codes, int count) {
    for (int i = 0; i < SM_MAX_CODES; ++i) app->shown[i] = i < count ? codes[i] : 0;
}

void ClearShown(SM_APP* app) { std::memset(app->shown, 0, sizeof app->shown); }

void HideDialog(SM_APP* app) {
    if (!app->dialogShown) return;
    app->dialogShown = FALSE;
    if (app->view && app->view->Hide) app->view->Hide(app->view->ctx);
}

}  // namespace

void SM_ResetStatus(SM_APP* app) {
    ClearShown(app);
    app->lastSeq = 0;
    app->storeName[0] = 0;
    app->spoolerStatus = -1;
    app->spoolerBusy = FALSE;
    app->dialogShown = FALSE;
    std::memset(&app->dialog, 0, sizeof app->dialog);
}

void SM_InitApp(SM_APP* app) {
    std::memset(app, 0, sizeof *app);
    if (!MISC_GetPathName(app->settingsFile, MAX_PATH, MISC_REQ_SETTINGS)) app->settingsFile[0] = 0;
    if (!MISC_GetPathName(app->languageFile, MAX_PATH, MISC_REQ_LANGFILE)) app->languageFile[0] = 0;
    app->osVersion = MISC_GetOSVersion();
    SM_ResetStatus(app);
}

int GetErrCode(SM_APP* app, LPCWSTR statusList, int* codes) {
    DbgScope scope(WSTR("GetErrCode"));
    // The list is parsed item by item: a code only from a whole numeric
    // item, the store name from the item after "StoreName" alone, so text in
    // a store name never becomes a code.
    MISC_STATUS_LIST parsed;
    MISC_ParseStatusList(statusList, &parsed);
    if (parsed.storeName[0]) StringCchCopyW(app->storeName, MAX_PATH, parsed.storeName);
    int n = 0;
    for (int i = 0; i < parsed.count && n < SM_MAX_CODES; ++i) {
        if (parsed.codes[i] == 112) continue;
        codes[n++] = parsed.codes[i];
    }
    Dbg_Print(1, WSTR("i = %d"), n);
    return n;
}

void SM_OnTimer(SM_APP* app) {
    const LPCWSTR file = app->settingsFile;
    const LONGLONG seq = ReadNumber(file, kSecPrinterInfo, kKeyLastMsg);
    const LONGLONG message = ReadNumber(file, kSecPrinterInfo, kKeyMessage);
    if (message == WM_SM_EXIT) {
        // A hide once per hand-over: the value stays until the next one.
        if (seq != 0 && seq == app->lastSeq) return;
        if (seq != 0) app->lastSeq = seq;
        Dbg_Print(1, WSTR("WndProc: sm exit!"));
        ClearShown(app);
        SM_CloseSM(app, 64, TRUE);
        return;
    }
    if (message != WM_SM_PSTATUS) return;
    if (seq == 0 || seq == app->lastSeq) return;
    Dbg_Print(1, WSTR("WndProc: WM_SM_PSTATUS"));
    WCHAR status[MISC_STATUS_MAX + 1] = {};
    GetPrivateProfileStringW(kSecPrinterInfo, kKeyStatus, WSTR(""), status, MISC_STATUS_MAX + 1, file);
    if (ReadNumber(file, kSecPrinterInfo, kKeyLastMsg) != seq ||
        ReadNumber(file, kSecPrinterInfo, kKeyMessage) != message) {
        Dbg_Print(1, WSTR("WndProc: hand-over changed while read"));
        return;
    }
    app->lastSeq = seq;
    int codes[SM_MAX_CODES] = {};
    const int count = GetErrCode(app, status, codes);
    if (count == 0) {
        Dbg_Print(1, WSTR("WndProc: no error"));
        return;
    }
    bool differ = false;
    for (int i = 0; i < SM_MAX_CODES; ++i) {
        if (codes[i] != app->shown[i]) {
            Dbg_Print(1, WSTR("WndProc: NeedUpdate status"));
            differ = true;
        }
    }
    if (!differ) {
        Dbg_Print(1, WSTR("WndProc: Error status same"));
        return;
    }
    Dbg_Print(1, WSTR("WndProc: update status"));
    SM_SetSMStatus(app, codes, count);
}

void SM_SetSMStatus(SM_APP* app, const int* codes, int count) {
    DbgScope scope(WSTR("SM_SetSMStatus"));
    bool acted = false;
    for (int i = 0; i < count; ++i) {
        if (codes[i] == 117 && SM_SetPrinterJob(app, JOB_CONTROL_CANCEL)) acted = true;
        if (codes[i] == 118 && SM_SetPrinterJob(app, JOB_CONTROL_RESTART)) acted = true;
    }
    if (acted) return;
    const LONG status = SM_PrinterStatusOf(count > 0 ? codes[0] : 0);
    if (status >= 0) SM_SetSpoolerStatus(app, status);
    SM_ShowPrinterStatus(app, codes, count);
}

int SM_ShowPrinterStatus(SM_APP* app, const int* codes, int count) {
    DbgScope scope(WSTR("SM_ShowPrinterStatus"));
    if (GetPrivateProfileIntW(kSecPrinterInfo, kKeyShowQovSM, 1, app->settingsFile) == 0) return 1;
    Dbg_Print(1, WSTR("Count = %d"), count);
    if (SameAsShown(app, codes, count)) return 1;
    SM_DIALOG d;
    std::memset(&d, 0, sizeof d);
    d.firstCode = codes[0];
    SM_GetMessage(app, codes[0], d.message, SM_TEXT_CHARS);
    if (!d.message[0]) {
        Dbg_Print(1, WSTR("SM_ShowPrinterStatus::got empty message!"));
        TakeAsShown(app, codes, count);
        return 1;
    }
    SM_GetLangText(app, WSTR("title"), WSTR("MFP Status Monitor"), d.title, SM_TEXT_CHARS);
    SM_GetLangText(app, WSTR("group"), WSTR("Status Message"), d.group, SM_TEXT_CHARS);
    SM_GetLangText(app, WSTR("btn001"), WSTR("Delete"), d.btnDelete, SM_TEXT_CHARS);
    SM_GetLangText(app, WSTR("btn002"), WSTR("Continue"), d.btnContinue, SM_TEXT_CHARS);
    d.showContinue = codes[0] == 35 || codes[0] == 277;
    app->dialog = d;
    app->dialogShown = TRUE;
    if (app->view && app->view->Show) app->view->Show(app->view->ctx, &app->dialog);
    TakeAsShown(app, codes, count);
    return 1;
}

void SM_CloseSM(SM_APP* app, DWORD waitMs, BOOL clear) {
    DbgScope scope(WSTR("SM_CloseSM"));
    HideDialog(app);
    Sleep(waitMs);
    if (app->resident && clear) {
        // "Message" stays the language monitor's: the hand-over just handled
        // is known by its "LastMsg" value.
        SM_SetSpoolerStatus(app, 0);
        app->spoolerStatus = -1;
        ClearShown(app);
        app->storeName[0] = 0;
    }
    Dbg_Print(1, WSTR("HIDE window"));
}

void SM_OnDelete(SM_APP* app) {
    DbgScope scope(WSTR("MsgDlgProc"));
    Dbg_Print(1, WSTR("MsgDlgProc: WM_COMMAND"));
    SM_SetPrinterJob(app, JOB_CONTROL_CANCEL);
    SM_CloseSM(app, 64, TRUE);
}

void SM_OnContinue(SM_APP* app) {
    DbgScope scope(WSTR("MsgDlgProc"));
    Dbg_Print(1, WSTR("MsgDlgProc: WM_COMMAND"));
    if (!app->dialogShown || !app->dialog.showContinue) return;
    if (!MISC_WriteProfileString(app->settingsFile, kSecPrinterInfo, kKeyContinuePrint, WSTR("1"))) {
        if (GetPrivateProfileIntW(kSecPrinterInfo, kKeyContinuePrint, 0, app->settingsFile) == 1) {
            Dbg_Print(1, WSTR("R ContinuePrint == 1"));
        } else {
            Dbg_Print(1, WSTR("R/W ContinuePrint == 0"));
            return;
        }
    }
    SM_CloseSM(app, 64, FALSE);
}

void SM_OnClose(SM_APP* app) {
    Dbg_Print(1, WSTR("MsgDlgProc: WM_CLOSE"));
    SM_CloseSM(app, 64, FALSE);
}
