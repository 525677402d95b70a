// The Duplex and More pages of the document sheets: two-sided printing and
// its binding edge; the printer's job time-out and the twin-colour options.
// Both edit the record's ENVIRONMENT like the other pages and share their
// procedure (ui_pages.cpp) for activation, Apply, OK and Cancel.
//
// A monochrome choice is a setting like any other: it enables Apply, so
// that Apply stores it as OK does. The time-out and the level are limited
// to their ranges whenever they are taken: on leaving the field, on leaving
// the page and on Apply and OK, whatever was typed.
#include "common/dbg.h"
#include "common/records.h"
#include "ui_pages.h"

#include <algorithm>
#include <string>

namespace {

// Counts up for as long as it lives and down again when it goes out of scope, on early returns
// too. A counter rather than a flag because guards nest: MoreDlgInit holds one while ShowLevel
// takes another, so the count goes 0, 1, 2, 1, 0 and the inner exit doesn't end the outer guard.
struct Busy {
    int* b;
    explicit Busy(int* busy) : b(busy) { ++*b; }
    ~Busy() { --*b; }
};

ENVIRONMENT& Env(UIDATA* ui) { return *ui->pEnvEdit; }

// The control number doubles as the number of its text, so a new label needs the same number in
// both places.
void Label(HWND hwnd, int id) { SetDlgItemTextW(hwnd, id, Util_GetText(id)); }

// A control the template doesn't have is passed over.
void Enable(HWND hwnd, int id, bool on) {
    if (HWND item = GetDlgItem(hwnd, id)) EnableWindow(item, on ? TRUE : FALSE);
}

bool Checked(HWND hwnd, int id) { return IsDlgButtonChecked(hwnd, id) == BST_CHECKED; }

// More than a query: it first brings the record's ConflictFlag up to date, then works out the
// support from that new flag and the same table snapshot.
DWORD Support(UIDATA* ui) {
    WORKING_TABLES t;
    Util_SnapshotWorkingTables(&t);
    ui->ConflictFlag = Paper_CheckDuplexConflict(ui->pEnvEdit, ui->ConflictFlag, t.papers);
    return Duplex_Support(ui->pEnvEdit, ui->ConflictFlag, t.papers);
}

void LogBooklet(const ENVIRONMENT& e) {
    const int booklet = e.pdm.Duplex == DMDUP_DUPLEX_WITH_BOOKLET               ? 1
                        : e.pdm.Duplex == DMDUP_DUPLEX_WITH_BOOKLET_NO_REDUCTION ? 2
                                                                                  : 0;
    Dbg_Print(1, WSTR("BookletDivideMode = %d"), booklet);
}

// --- More: the level bar and its edit ---

void ShowLevel(HWND hwnd, int level, int* busy) {
    Busy guard(busy);
    SetScrollPos(GetDlgItem(hwnd, IDC_TWIN_BAR), SB_CTL, level, TRUE);
    SetDlgItemInt(hwnd, IDC_TWIN_LEVEL, static_cast<UINT>(level), FALSE);
}

// Takes the level field into the record; true only when the stored level changed. The options
// choose how strictly the field is checked: NUMCHK_MAX while typing, NUMCHK_ALL when the field is
// left or the page commits.
bool CommitLevel(UIDATA* ui, HWND hwnd, int options, int* busy) {
    ENVIRONMENT& e = Env(ui);
    HWND edit = GetDlgItem(hwnd, IDC_TWIN_LEVEL);
    // A greyed field belongs to a switched-off twin colour; its text must not alter the stored
    // level.
    if (!edit || !IsWindowEnabled(edit)) return false;
    int v = 0;
    if (!Util_CheckEditNumber(busy, hwnd, IDC_TWIN_LEVEL, UI_TWINLEVEL_MIN, UI_TWINLEVEL_MAX, options,
                              e.pdm.TwinColorDiff, &v))
        return false;
    // The bar follows the field before the comparison, so it is set right even when the record
    // already holds this level.
    SetScrollPos(GetDlgItem(hwnd, IDC_TWIN_BAR), SB_CTL, v, TRUE);
    if (v == e.pdm.TwinColorDiff) return false;
    e.pdm.TwinColorDiff = static_cast<BYTE>(v);
    return true;
}

// The time-out as typed: not a number counts as 0; limited to its range,
// the field rewritten when it was limited.
bool CommitTimeout(UIDATA* ui, HWND hwnd, int* busy) {
    ENVIRONMENT& e = Env(ui);
    if (!GetDlgItem(hwnd, IDC_TIMEOUT)) return false;
    WCHAR text[32] = {};
    GetDlgItemTextW(hwnd, IDC_TIMEOUT, text, 32);
    int typed = 0;
    if (!Util_ParseNumber(text, &typed)) typed = 0;
    const int v = More_LimitTimeout(typed);
    // An empty field is rewritten even when limiting leaves its number alone, so that it shows the
    // value taken.
    if (v != typed || !text[0]) {
        // SetDlgItemInt sends EN_CHANGE before it returns; the guard marks that one as the page's
        // own.
        Busy guard(busy);
        SetDlgItemInt(hwnd, IDC_TIMEOUT, static_cast<UINT>(v), FALSE);
    }
    // A number in range was already stored by TypingTimeout, so leaving the field afterwards finds
    // it equal and reports no second change.
    if (v == Env_GetWord(e.pdm.WaitTimeout)) return false;
    Env_SetWord(e.pdm.WaitTimeout, static_cast<WORD>(v));
    return true;
}

// Never rewrites the field, which would disturb the typing. Text that is no number, or a number
// out of range, returns true but leaves the last good value in the record until CommitTimeout
// limits it.
bool TypingTimeout(UIDATA* ui, HWND hwnd) {
    ENVIRONMENT& e = Env(ui);
    WCHAR text[32] = {};
    GetDlgItemTextW(hwnd, IDC_TIMEOUT, text, 32);
    int typed = 0;
    const WORD stored = Env_GetWord(e.pdm.WaitTimeout);
    if (!Util_ParseNumber(text, &typed)) return true;
    if (typed == stored) return false;
    if (typed == More_LimitTimeout(typed)) Env_SetWord(e.pdm.WaitTimeout, static_cast<WORD>(typed));
    return true;
}

}  // namespace

// --- Duplex ---

void DuplexDlgInit(UIDATA* ui, HWND hwnd, int* busy) {
    DbgScope scope(WSTR("DuplexDlgInit"));
    Busy guard(busy);
    ENVIRONMENT& e = Env(ui);
    for (int id : {IDC_DUPLEX_GROUP, IDC_DUPLEX, IDC_FLIP_HORZ, IDC_FLIP_VERT}) Label(hwnd, id);
    // The order matters: Support refreshes the flag, Duplex_Normalize may then adjust the record,
    // and only after that are the buttons set from it.
    const DWORD support = Support(ui);
    ui->ConflictFlag = Duplex_Normalize(&e, support, ui->ConflictFlag);
    // Duplex_GetDlgSetting
    CheckRadioButton(hwnd, IDC_FLIP_HORZ, IDC_FLIP_VERT,
                     e.pdm.Duplex == DMDUP_DUPLEX_CALENDER ? IDC_FLIP_VERT : IDC_FLIP_HORZ);
    CheckDlgButton(hwnd, IDC_DUPLEX, support && e.pdm.DuplexEnable ? BST_CHECKED : BST_UNCHECKED);
    Duplex_UpdateItemsEnabled(ui, hwnd);
}

// Each edge needs its own support bit as well as duplex switched on: with only DUPLEX_SUPPORT_UNIT
// set, IDC_FLIP_HORZ is enabled and IDC_FLIP_VERT is greyed. Uses ConflictFlag as it stands,
// without refreshing it.
void Duplex_UpdateItemsEnabled(UIDATA* ui, HWND hwnd) {
    const ENVIRONMENT& e = Env(ui);
    WORKING_TABLES t;
    Util_SnapshotWorkingTables(&t);
    const DWORD support = Duplex_Support(&e, ui->ConflictFlag, t.papers);
    Enable(hwnd, IDC_FLIP_HORZ, (support & DUPLEX_SUPPORT_UNIT) && e.pdm.DuplexEnable);
    Enable(hwnd, IDC_FLIP_VERT, (support & DUPLEX_SUPPORT_SHORT) && e.pdm.DuplexEnable);
}

BOOL Duplex_CmdProc(UIDATA* ui, HWND hwnd, int id, int code, int*) {
    ENVIRONMENT& e = Env(ui);
    DWORD& flag = ui->ConflictFlag;
    if (code != BN_CLICKED) return FALSE;
    bool changed = false;
    switch (id) {
    case IDC_DUPLEX: {
        const bool on = Checked(hwnd, IDC_DUPLEX);
        if (on == (e.pdm.DuplexEnable != 0)) break;
        e.pdm.DuplexEnable = on ? 1 : 0;
        // The public dmDuplex is kept in step with the private fields. The binding in pdm.Duplex
        // is left alone, so switching duplex off and on again keeps the chosen edge.
        e.dm.dmDuplex = Duplex_PublicValue(on, e.pdm.Duplex);
        flag = Duplex_SwitchFlag(flag, on);
        Dbg_Print(1, WSTR("ConflictFlag, %08x"), static_cast<unsigned>(flag));
        changed = true;
        break;
    }
    case IDC_FLIP_HORZ:
    case IDC_FLIP_VERT: {
        if (!Checked(hwnd, id)) break;
        const WORD binding = id == IDC_FLIP_VERT ? DMDUP_DUPLEX_CALENDER : DMDUP_DUPLEX_BOOKLET;
        const short dm = Duplex_PublicValue(e.pdm.DuplexEnable != 0, binding);
        // Compared before the two assignments below; after them the values would always match.
        changed = e.pdm.Duplex != binding || e.dm.dmDuplex != dm;
        e.pdm.Duplex = binding;
        e.dm.dmDuplex = dm;
        flag &= ~(CF_BOOKLET_LEFT | CF_BOOKLET_RIGHT);
        break;
    }
    default: return FALSE;
    }
    LogBooklet(e);
    if (!changed) return FALSE;
    // Reached only on a real change, with the flag already updated. The edge buttons follow, since
    // they depend on DuplexEnable.
    Util_CheckConflictSettingNew(hwnd, flag);
    Duplex_UpdateItemsEnabled(ui, hwnd);
    return TRUE;
}

// --- More ---

void MoreDlgInit(UIDATA* ui, HWND hwnd, int* busy) {
    // Runs when the page is set up and again after each switch of IDC_TWIN, so it must stay
    // repeatable: it reloads the fields from the record.
    DbgScope scope(WSTR("MoreDlgInit"));
    Busy guard(busy);
    ENVIRONMENT& e = Env(ui);
    for (int id : {IDC_TIMEOUT_UNIT, IDC_TWIN_GROUP, IDC_TWIN, IDC_MONO_BLACK, IDC_MONO_RED}) Label(hwnd, id);
    CheckRadioButton(hwnd, IDC_MONO_BLACK, IDC_MONO_RED, e.pdm.MonochromeType ? IDC_MONO_RED : IDC_MONO_BLACK);
    // The time-out label names its range, unless the language's text does.
    LPCWSTR label = Util_GetText(IDC_TIMEOUT_LABEL);
    if (std::u16string_view(label).find(u"1800") == std::u16string_view::npos) {
        WCHAR text[128];
        StringCchPrintfW(text, 128, WSTR("%s (%d - %d):"), label, UI_TIMEOUT_MIN, UI_TIMEOUT_MAX);
        SetDlgItemTextW(hwnd, IDC_TIMEOUT_LABEL, text);
    } else {
        SetDlgItemTextW(hwnd, IDC_TIMEOUT_LABEL, label);
    }
    // The record itself is limited before it is shown, so field and record start out equal.
    Env_SetWord(e.pdm.WaitTimeout, static_cast<WORD>(More_LimitTimeout(Env_GetWord(e.pdm.WaitTimeout))));
    SendDlgItemMessageW(hwnd, IDC_TIMEOUT, EM_LIMITTEXT, 4, 0);
    SetDlgItemInt(hwnd, IDC_TIMEOUT, Env_GetWord(e.pdm.WaitTimeout), FALSE);
    CheckDlgButton(hwnd, IDC_TWIN, e.pdm.TwinColorEnable ? BST_CHECKED : BST_UNCHECKED);
    SendDlgItemMessageW(hwnd, IDC_TWIN_LEVEL, EM_LIMITTEXT, 3, 0);
    // The range comes before ShowLevel, because a scroll position is clamped to the range in
    // force. No redraw here; ShowLevel redraws.
    SetScrollRange(GetDlgItem(hwnd, IDC_TWIN_BAR), SB_CTL, UI_TWINLEVEL_MIN, UI_TWINLEVEL_MAX, FALSE);
    ShowLevel(hwnd, e.pdm.TwinColorDiff, busy);
    More_UpdateItemsEnabled(ui, hwnd);
}

void More_UpdateItemsEnabled(UIDATA* ui, HWND hwnd) {
    const bool twin = Env(ui).pdm.TwinColorEnable != 0;
    Enable(hwnd, IDC_TWIN_BAR, twin);
    Enable(hwnd, IDC_TWIN_LEVEL, twin);
}

BOOL More_CmdProc(UIDATA* ui, HWND hwnd, int id, int code, int* busy) {
    ENVIRONMENT& e = Env(ui);
    switch (id) {
    case IDC_TIMEOUT:
        if (code == EN_KILLFOCUS) return CommitTimeout(ui, hwnd, busy);
        // While typing, a number within the range is taken; any other text
        // still counts as a change, so that Apply can take it (limited).
        if (code == EN_CHANGE) return TypingTimeout(ui, hwnd);
        return FALSE;
    case IDC_TWIN_LEVEL:
        if (code == EN_CHANGE) return CommitLevel(ui, hwnd, NUMCHK_MAX, busy);
        if (code == EN_KILLFOCUS) return CommitLevel(ui, hwnd, NUMCHK_ALL, busy);
        return FALSE;
    case IDC_TWIN: {
        if (code != BN_CLICKED) return FALSE;
        const bool on = Checked(hwnd, IDC_TWIN);
        if (on == (e.pdm.TwinColorEnable != 0)) return FALSE;
        e.pdm.TwinColorEnable = on ? 1 : 0;
        // CF_TWINCOLOR mirrors the check box and must be set before the conflict check reads the
        // flag.
        ui->ConflictFlag = on ? (ui->ConflictFlag | CF_TWINCOLOR) : (ui->ConflictFlag & ~CF_TWINCOLOR);
        Util_CheckConflictSettingNew(hwnd, ui->ConflictFlag);
        MoreDlgInit(ui, hwnd, busy);
        return TRUE;
    }
    case IDC_MONO_BLACK:
    case IDC_MONO_RED: {
        if (code != BN_CLICKED || !Checked(hwnd, id)) return FALSE;
        const WORD type = id == IDC_MONO_RED ? 1 : 0;
        if (e.pdm.MonochromeType == type) return FALSE;
        e.pdm.MonochromeType = type;
        return TRUE;
    }
    default: return FALSE;
    }
}

// Two separate statements on purpose: joined directly by ||, a changed time-out would skip the
// level.
BOOL More_CommitEdits(UIDATA* ui, HWND hwnd, int* busy) {
    const bool timeout = CommitTimeout(ui, hwnd, busy);
    const bool level = CommitLevel(ui, hwnd, NUMCHK_ALL, busy);
    return timeout || level;
}

BOOL More_Scroll(UIDATA* ui, HWND hwnd, WPARAM wParam, LPARAM lParam, int* busy) {
    HWND bar = reinterpret_cast<HWND>(lParam);
    // lParam is the bar's handle for a scroll bar control and null for a window's own scroll bars.
    if (!bar || bar != GetDlgItem(hwnd, IDC_TWIN_BAR)) return FALSE;
    const int code = LOWORD(wParam);
    // Only marks the end of a scroll action; the position was handled by the messages before it.
    if (code == SB_ENDSCROLL) return FALSE;
    const int pos = Util_ScrollStep(code, static_cast<short>(HIWORD(wParam)), GetScrollPos(bar, SB_CTL),
                                    UI_TWINLEVEL_MIN, UI_TWINLEVEL_MAX);
    ShowLevel(hwnd, pos, busy);
    // Must follow ShowLevel: taking the focus from the level field sends EN_KILLFOCUS, and
    // CommitLevel then reads the new number rather than the old one.
    SetFocus(bar);
    if (pos == Env(ui).pdm.TwinColorDiff) return FALSE;
    Env(ui).pdm.TwinColorDiff = static_cast<BYTE>(pos);
    return TRUE;
}
