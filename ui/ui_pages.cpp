// The Basic, Paper and Layout pages of the document sheets (the Duplex and
// More pages' own handling is in ui_pages_duplex.cpp), and what every
// page shares: its state, labels from the text table, lists, the numeric
// edit check, the conflict check after a change, activation, Apply, OK and
// Cancel, and the owner-drawn previews.
//
// A page edits the record's ENVIRONMENT directly; Apply and OK store it
// through the record's save routine. A value typed into an edit field is
// taken when the field is left, and also when the page is left and on Apply
// and OK, so a number typed last is never lost.
#include "ui_pages.h"

#include "common/dbg.h"
#include "common/records.h"

#include <algorithm>

namespace {

// One page's state. PageProc takes it from the record's private heap at WM_INITDIALOG, which hands
// out zeroed memory, so busy starts at 0 without a constructor. No page frees it: PSUI_HeapDestroy
// does so together with everything else the sheet took.
struct PAGE {
    UIDATA* ui;
    // The template's number, which picks the page's branch in every switch below. It is 0 when the
    // template wasn't given as a number, and then each of those switches takes its default.
    int tmpl;
    int busy;  // >0 while the page writes its own controls
};

// Null until WM_INITDIALOG has stored the state, and for good if that step failed; PageProc then
// answers FALSE to every later message.
PAGE* PageOf(HWND hwnd) { return reinterpret_cast<PAGE*>(GetWindowLongPtrW(hwnd, DWLP_USER)); }

ENVIRONMENT& Env(PAGE* p) { return *p->ui->pEnvEdit; }

// Raises the page's busy count for a scope. Writing an edit field sends EN_CHANGE back to the page
// at once, and PageProc drops commands while the count isn't 0. It is a count and not a flag
// because scopes nest: PaperDlgInit holds one (1) while Paper_ShowSize takes another (2), and the
// inner end must not reopen the page.
struct Busy {
    PAGE* p;
    explicit Busy(PAGE* page) : p(page) { ++p->busy; }
    ~Busy() { --p->busy; }
};

bool Booklet(DWORD flag) { return (flag & (CF_BOOKLET_LEFT | CF_BOOKLET_RIGHT)) != 0; }

void SetBit(DWORD& flag, DWORD bit, bool on) { flag = on ? (flag | bit) : (flag & ~bit); }

// Works only for labels whose control number is also their text number.
void Label(HWND hwnd, int id) { SetDlgItemTextW(hwnd, id, Util_GetText(id)); }

void Changed(HWND hwnd) { PropSheet_Changed(GetParent(hwnd), hwnd); }

// Covers the previews of all pages in one list; a control the page doesn't have is skipped. Each
// invalidated item comes back as WM_DRAWITEM and is painted by DrawItem from the current settings.
void Redraw(HWND hwnd) {
    for (int id : {IDC_PREVIEW, IDC_PAPERTEXT, IDC_COPIES_PICTURE, IDC_ORIENT_PICTURE, IDC_PAPER_PICTURE,
                   IDC_ICON_DUPLEX})
        if (HWND item = GetDlgItem(hwnd, id)) InvalidateRect(item, nullptr, TRUE);
}

// The list filler: the localized texts with the values as item data, the
// current value selected.
void FillList(HWND hwnd, int id, const std::vector<UI_LISTITEM>& list, int current) {
    SendDlgItemMessageW(hwnd, id, CB_RESETCONTENT, 0, 0);
    int selected = -1;
    for (const UI_LISTITEM& item : list) {
        const LRESULT at = SendDlgItemMessageW(hwnd, id, CB_ADDSTRING, 0,
                                               reinterpret_cast<LPARAM>(Util_GetText(item.textId)));
        // A negative result means the list didn't take the text; the item is left out, since there
        // is no row to hang its value on.
        if (at < 0) continue;
        // The value travels as item data, so Selected gets the setting back without knowing the
        // text or its place in the list.
        SendDlgItemMessageW(hwnd, id, CB_SETITEMDATA, static_cast<WPARAM>(at), item.value);
        if (item.value == current) selected = static_cast<int>(at);
    }
    // With the current value missing from the list this is -1, which leaves the box without a
    // selection. Callers that can't accept that replace the setting by a listed value first.
    SendDlgItemMessageW(hwnd, id, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
}

// Reads what FillList stored. On false *value is left as it was, so callers must return before
// using it.
bool Selected(HWND hwnd, int id, int* value) {
    const LRESULT at = SendDlgItemMessageW(hwnd, id, CB_GETCURSEL, 0, 0);
    if (at < 0) return false;  // no item: nothing changes
    *value = static_cast<int>(SendDlgItemMessageW(hwnd, id, CB_GETITEMDATA, static_cast<WPARAM>(at), 0));
    return true;
}

// Hands over the page's own busy count, so that a number corrected in the field doesn't come back
// as a new edit.
bool CheckNumber(PAGE* p, HWND hwnd, int id, int lo, int hi, int options, int current, int* out) {
    return Util_CheckEditNumber(&p->busy, hwnd, id, lo, hi, options, current, out) != FALSE;
}

void SetSpin(HWND hwnd, int id, int lo, int hi, int pos) {
    // The range goes first, because the control limits a new position to the range it has at that
    // moment.
    SendDlgItemMessageW(hwnd, id, UDM_SETRANGE32, static_cast<WPARAM>(lo), hi);
    SendDlgItemMessageW(hwnd, id, UDM_SETPOS32, 0, pos);
}

void Enable(HWND hwnd, int id, bool on) {
    if (HWND item = GetDlgItem(hwnd, id)) EnableWindow(item, on ? TRUE : FALSE);
}
// A control the page doesn't have counts as disabled.
bool IsEnabled(HWND hwnd, int id) {
    HWND item = GetDlgItem(hwnd, id);
    return item && IsWindowEnabled(item);
}

// A copy taken under the tables' lock. It doesn't follow later changes: after
// Util_SetWorkingUserSize a caller needs a new copy to see the new user-defined size. Used inside
// a call, as in Tables().papers, the copy lives until that statement ends, so the pointer must not
// be kept.
WORKING_TABLES Tables() {
    WORKING_TABLES t;
    Util_SnapshotWorkingTables(&t);
    return t;
}

// Right-to-left languages: the page is laid out mirrored, each control at
// the same distance from the right edge as it had from the left.
void MirrorLayout(HWND hwnd) {
    RECT page;
    GetWindowRect(hwnd, &page);
    const int width = page.right - page.left;
    SetWindowLongW(hwnd, GWL_EXSTYLE, GetWindowLongW(hwnd, GWL_EXSTYLE) | WS_EX_LAYOUTRTL | WS_EX_RTLREADING);
    // Only controls numbered 500 to 999 are moved. The move undoes itself when repeated, so it
    // runs once, at WM_INITDIALOG, and not on each activation.
    for (int id = 500; id < 1000; ++id) {
        HWND item = GetDlgItem(hwnd, id);
        if (!item) continue;
        RECT r;
        GetWindowRect(item, &r);
        // Window rectangles are in screen coordinates, so the page's own origin is taken off. On a
        // page 400 wide, a control 100 wide at 20 goes to 400 - 20 - 100 = 280.
        const int x = r.left - page.left, w = r.right - r.left;
        MoveWindow(item, width - x - w, r.top - page.top, w, r.bottom - r.top, TRUE);
    }
}

// --- Basic ---

void Basic_Rules(PAGE* p, HWND hwnd) {
    ENVIRONMENT& e = Env(p);
    // Booklets are always collated.
    if (Booklet(p->ui->ConflictFlag)) {
        e.dm.dmCollate = 1;
        e.pdm.Collate = 1;
        CheckDlgButton(hwnd, IDC_COLLATE, BST_CHECKED);
        Enable(hwnd, IDC_COLLATE, false);
    } else {
        // This overrides what the conflict table decided for the box, so Basic_Rules has to run
        // after Util_CheckConflictSettingNew.
        Enable(hwnd, IDC_COLLATE, true);
    }
}

// Fills the Basic page from the settings, at creation and again on each activation. Copies and
// density are brought into range in the record itself, not just in the display, so the fields and
// the settings agree from the start.
void GetFeatureCapability(PAGE* p, HWND hwnd) {
    DbgScope scope(WSTR("GetFeatureCapability"));
    Busy busy(p);
    ENVIRONMENT& e = Env(p);
    for (int id : {501, 502, 503, 505, 508, 509, 520, 527, 529, 532, 526, 525}) Label(hwnd, id);
    CheckRadioButton(hwnd, IDC_PORTRAIT, IDC_LANDSCAPE,
                     e.dm.dmOrientation == DMORIENT_LANDSCAPE ? IDC_LANDSCAPE : IDC_PORTRAIT);
    // Limits only what the user types. The range itself is enforced by Basic_CommitEdits.
    SendDlgItemMessageW(hwnd, IDC_COPIES, EM_LIMITTEXT, 3, 0);
    e.dm.dmCopies = static_cast<short>(std::clamp<int>(e.dm.dmCopies, UI_COPIES_MIN, UI_COPIES_MAX));
    SetSpin(hwnd, IDC_COPIES_SPIN, UI_COPIES_MIN, UI_COPIES_MAX, e.dm.dmCopies);
    SetDlgItemInt(hwnd, IDC_COPIES, static_cast<UINT>(e.dm.dmCopies), FALSE);
    // The setting is held twice, in the public and the private part. Where they differ, the
    // private one wins.
    if (e.pdm.Collate != e.dm.dmCollate) e.dm.dmCollate = static_cast<short>(e.pdm.Collate);
    CheckDlgButton(hwnd, IDC_COLLATE, e.dm.dmCollate ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(hwnd, IDC_REVERSE, e.pdm.ReverseOrder ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(hwnd, IDC_PICTURE_MODE, e.pdm.QualityMode ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(hwnd, IDC_TEXT_BLACK, e.pdm.TextAsBlack ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(hwnd, IDC_TONER_SAVE, e.pdm.TonerSaving ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(hwnd, IDC_INVERT, e.pdm.Negative ? BST_CHECKED : BST_UNCHECKED);
    SendDlgItemMessageW(hwnd, IDC_DENSITY, EM_LIMITTEXT, 1, 0);
    // The stored number is unsigned; the cast makes the comparison signed, so 0xFFFFFFFF is
    // compared as -1.
    e.pdm.Density = static_cast<DWORD>(std::clamp<int>(static_cast<int>(e.pdm.Density), UI_DENSITY_MIN, UI_DENSITY_MAX));
    SetSpin(hwnd, IDC_DENSITY_SPIN, UI_DENSITY_MIN, UI_DENSITY_MAX, static_cast<int>(e.pdm.Density));
    SetDlgItemInt(hwnd, IDC_DENSITY, e.pdm.Density, FALSE);
}

// The copies and density fields: TRUE when the setting changed.
bool Basic_CommitEdits(PAGE* p, HWND hwnd, int options) {
    // Both fields are checked whichever of them sent the notification. A number equal to the
    // setting isn't a change, so merely leaving a field doesn't mark the page as changed. Text
    // that CheckNumber refuses leaves the setting alone.
    ENVIRONMENT& e = Env(p);
    bool changed = false;
    int v = 0;
    if (CheckNumber(p, hwnd, IDC_COPIES, UI_COPIES_MIN, UI_COPIES_MAX, options, e.dm.dmCopies, &v) &&
        v != e.dm.dmCopies) {
        // Public and private copies are written together, so that neither part is left with the
        // old count.
        e.dm.dmCopies = static_cast<short>(v);
        e.pdm.Copies = static_cast<WORD>(v);
        changed = true;
    }
    if (CheckNumber(p, hwnd, IDC_DENSITY, UI_DENSITY_MIN, UI_DENSITY_MAX, options, static_cast<int>(e.pdm.Density),
                    &v) &&
        v != static_cast<int>(e.pdm.Density)) {
        e.pdm.Density = static_cast<DWORD>(v);
        changed = true;
    }
    return changed;
}

bool Basic_Command(PAGE* p, HWND hwnd, int id, int code) {
    ENVIRONMENT& e = Env(p);
    DWORD& flag = p->ui->ConflictFlag;
    const bool checked = IsDlgButtonChecked(hwnd, id) == BST_CHECKED;
    switch (id) {
    case IDC_PORTRAIT:
    case IDC_LANDSCAPE:
        // Only the button that ends up checked sets the orientation.
        if (code != BN_CLICKED || !checked) return false;
        e.dm.dmOrientation = static_cast<short>(id == IDC_PORTRAIT ? DMORIENT_PORTRAIT : DMORIENT_LANDSCAPE);
        e.pdm.Orientation = static_cast<WORD>(e.dm.dmOrientation);
        return true;
    case IDC_COPIES:
    case IDC_DENSITY:
        // While the user types, only the upper limit is enforced. A number that is still too small
        // may be unfinished: with a lower limit of 25, the 1 of an intended 100 would otherwise
        // turn into 25 under the user's hands. The remaining checks wait until the field is left.
        if (code == EN_CHANGE) return Basic_CommitEdits(p, hwnd, NUMCHK_MAX);
        if (code == EN_KILLFOCUS) return Basic_CommitEdits(p, hwnd, NUMCHK_ALL);
        return false;
    case IDC_COLLATE:
        if (code != BN_CLICKED) return false;
        e.dm.dmCollate = checked ? 1 : 0;
        e.pdm.Collate = checked ? 1 : 0;
        // The conflict flags repeat this setting as a bit. The bit must be set before the table is
        // consulted, and Basic_Rules comes last because it has the final word on the collate box.
        SetBit(flag, CF_COLLATE, checked);
        Util_CheckConflictSettingNew(hwnd, flag);
        Basic_Rules(p, hwnd);
        return true;
    case IDC_REVERSE:
        if (code != BN_CLICKED) return false;
        e.pdm.ReverseOrder = checked ? 1 : 0;
        SetBit(flag, CF_REVERSE, checked);
        Util_CheckConflictSettingNew(hwnd, flag);
        Basic_Rules(p, hwnd);
        return true;
    case IDC_INVERT:
        if (code != BN_CLICKED) return false;
        e.pdm.Negative = checked ? 1 : 0;
        return true;
    case IDC_TONER_SAVE:
        if (code != BN_CLICKED) return false;
        e.pdm.TonerSaving = checked ? 1 : 0;
        return true;
    case IDC_PICTURE_MODE:
        if (code != BN_CLICKED) return false;
        e.pdm.QualityMode = checked ? 1 : 0;
        SetBit(flag, CF_QUALITY, checked);
        Util_CheckConflictSettingNew(hwnd, flag);
        return true;
    case IDC_TEXT_BLACK:
        if (code != BN_CLICKED) return false;
        e.pdm.TextAsBlack = checked ? 1 : 0;
        SetBit(flag, CF_TEXTBLACK, checked);
        Util_CheckConflictSettingNew(hwnd, flag);
        return true;
    default: return false;
    }
}

// --- Paper ---

void Paper_ShowSize(PAGE* p, HWND hwnd) {
    // Rewrites both fields, so text typed but not yet taken is replaced. The texts come from
    // Paper_FormatSize, the form Paper_CommitSize compares against to see whether the user changed
    // anything.
    Busy busy(p);
    WCHAR text[32];
    Paper_FormatSize(Env(p).dm.dmPaperWidth, text, 32);
    SetDlgItemTextW(hwnd, IDC_WIDTH, text);
    Paper_FormatSize(Env(p).dm.dmPaperLength, text, 32);
    SetDlgItemTextW(hwnd, IDC_HEIGHT, text);
}

// The size of the paper from its working row (the user-defined paper keeps
// the device mode's own size, which its row then takes).
void Paper_SizeFromRow(ENVIRONMENT& e, const WORKING_TABLES& t) {
    if (e.dm.dmPaperSize == PAPER_CODE_USER) {
        e.dm.dmPaperWidth = static_cast<short>(std::clamp<int>(e.dm.dmPaperWidth, UI_WIDTH_MIN, Util_MaxPageWidth()));
        e.dm.dmPaperLength = static_cast<short>(std::clamp<int>(e.dm.dmPaperLength, UI_LENGTH_MIN, UI_LENGTH_MAX));
        // The row takes the size after it was limited. The caller's table copy keeps the old one.
        Util_SetWorkingUserSize(e.dm.dmPaperWidth, e.dm.dmPaperLength);
        return;
    }
    const int row = Lib_FindPaperRow(t.papers, e.dm.dmPaperSize, FALSE);
    // A paper without a row keeps the size the device mode already has.
    if (row < 0) return;
    // Rows hold hundredths of a millimetre, the device mode tenths: 21000 becomes 2100.
    e.dm.dmPaperWidth = static_cast<short>(t.papers[row].PaperWidth / 10);
    e.dm.dmPaperLength = static_cast<short>(t.papers[row].PaperLength / 10);
}

// Two-sided printing needs a paper that can take it: otherwise duplex is
// switched off, in the public part as well.
void Paper_DuplexForPaper(PAGE* p, const WORKING_TABLES& t) {
    ENVIRONMENT& e = Env(p);
    // With fit to paper on (ScaleOption 1) the sheet that gets printed is the output paper, so
    // that one decides and not the document's size.
    const int paper = e.pdm.ScaleOption == 1 ? e.pdm.ScaleToPage : e.dm.dmPaperSize;
    const int row = Lib_FindPaperRow(t.papers, paper, FALSE);
    // An unknown paper counts as one that can't be printed on both sides.
    const bool twoSided = row >= 0 && (t.papers[row].PaperFlags & (PAPER_FLAG_AUTO_DUPLEX | PAPER_FLAG_MANUAL_DUPLEX));
    if (!twoSided && e.pdm.DuplexEnable) {
        Dbg_Print(1, WSTR("DuplexEnable off for paper %d"), paper);
        e.pdm.DuplexEnable = 0;
        e.dm.dmDuplex = DMDUP_SIMPLEX;
        DWORD& flag = p->ui->ConflictFlag;
        // The on and off bits must stay opposites, and a booklet can't remain without duplex, so
        // all of them change in one step. The private duplex mode is kept; only its switch goes
        // off.
        flag = (flag & ~(CF_DUPLEX_ON | CF_BOOKLET_LEFT | CF_BOOKLET_RIGHT)) | CF_DUPLEX_OFF;
    }
}

// The preferred value if the list has it, else the first item. An empty list gives the preferred
// value back although it isn't listed, so the setting always gets some value.
template <typename T>
int FirstOr(const std::vector<UI_LISTITEM>& list, T preferred) {
    if (Util_ListHas(list, preferred)) return preferred;
    return list.empty() ? preferred : list.front().value;
}

void SetBin(PAGE* p, HWND hwnd, const WORKING_TABLES& t) {
    ENVIRONMENT& e = Env(p);
    // Manual duplex doesn't go with source 7, so 14 takes its place. This comes before the list
    // check on purpose: if the list lacks 14 as well, the setting moves on to the first tray
    // listed.
    if (e.pdm.Duplex == DMDUP_MANUAL && e.pdm.DuplexEnable && e.dm.dmDefaultSource == 7) {
        Dbg_Print(1, WSTR("set to tray1"));
        e.dm.dmDefaultSource = 14;
    }
    const std::vector<UI_LISTITEM> trays = Paper_BuildTrayList(t.trays);
    if (!Util_ListHas(trays, e.dm.dmDefaultSource)) {
        e.dm.dmDefaultSource = static_cast<short>(FirstOr(trays, 14));
        Dbg_Print(1, WSTR("set default tray is %d"), e.dm.dmDefaultSource);
    }
    FillList(hwnd, IDC_TRAY_LIST, trays, e.dm.dmDefaultSource);
}

// The size fields are open whenever the list offers the user-defined paper, not only while it is
// selected: typing a size is itself a way to select that paper.
void Paper_EnableSize(HWND hwnd, const std::vector<UI_LISTITEM>& papers) {
    const bool user = Util_ListHas(papers, PAPER_CODE_USER);
    for (int id : {IDC_WIDTH, IDC_WIDTH_SPIN, IDC_HEIGHT, IDC_HEIGHT_SPIN}) Enable(hwnd, id, user);
}

// Fills the Paper page; a change of tray runs it again. The order matters because each step can
// correct a setting the next one uses: the tray, then duplex for the current paper, then the paper
// list built from those settings, then the size of the paper finally chosen, then the media. The
// conflict flags are worked out last, from the corrected settings.
void PaperDlgInit(PAGE* p, HWND hwnd) {
    DbgScope scope(WSTR("PaperDlgInit"));
    Busy busy(p);
    ENVIRONMENT& e = Env(p);
    const WORKING_TABLES t = Tables();
    for (int id : {550, 551, 559, 562, 556, 553}) Label(hwnd, id);
    SetBin(p, hwnd, t);
    Paper_DuplexForPaper(p, t);
    const std::vector<UI_LISTITEM> papers = Paper_BuildPaperList(&e, t.papers);
    if (!Util_ListHas(papers, e.dm.dmPaperSize)) {
        // The fallback is a paper the list has: A4 when it is there.
        e.dm.dmPaperSize = static_cast<short>(FirstOr(papers, 9));
        Dbg_Print(1, WSTR("dmPaperSize change %d"), e.dm.dmPaperSize);
    }
    FillList(hwnd, IDC_PAPER_LIST, papers, e.dm.dmPaperSize);
    SetSpin(hwnd, IDC_WIDTH_SPIN, UI_WIDTH_MIN, Util_MaxPageWidth(), e.dm.dmPaperWidth);
    SetSpin(hwnd, IDC_HEIGHT_SPIN, UI_LENGTH_MIN, UI_LENGTH_MAX, e.dm.dmPaperLength);
    Paper_SizeFromRow(e, Tables());
    Paper_ShowSize(p, hwnd);
    const std::vector<UI_LISTITEM> media = Paper_BuildMediaList(&e, t.trays, t.media);
    // With no media listed the setting stays as it is, as there is nothing to replace it with.
    if (!Util_ListHas(media, e.dm.dmMediaType) && !media.empty()) {
        Dbg_Print(1, WSTR("dmMediaType change %d -> %d"), static_cast<int>(e.dm.dmMediaType), media.front().value);
        e.dm.dmMediaType = static_cast<DWORD>(media.front().value);
    }
    FillList(hwnd, IDC_MEDIA_LIST, media, static_cast<int>(e.dm.dmMediaType));
    Paper_EnableSize(hwnd, papers);
    p->ui->ConflictFlag = Paper_CheckDuplexConflict(&e, p->ui->ConflictFlag, t.papers);
}

// Scaling is 100 % while N-up or a booklet is on.
void Layout_ScaleRule(PAGE* p) {
    // Changes the setting only. The scale controls are on the Layout page, which shows the new
    // value when it is next activated.
    if (Booklet(p->ui->ConflictFlag) || (p->ui->ConflictFlag & CF_NUP)) Env(p).pdm.ScaleRatio = 100;
}

void Paper_AfterChange(PAGE* p, HWND hwnd) {
    // The flags are renewed first, since both the controls' state and the scale rule below read
    // them.
    p->ui->ConflictFlag = Paper_CheckDuplexConflict(&Env(p), p->ui->ConflictFlag, Tables().papers);
    Util_CheckConflictSettingNew(hwnd, p->ui->ConflictFlag);
    Layout_ScaleRule(p);
}

// A typed size finds the listed paper of that size, or becomes the
// user-defined paper.
void SelectCustomSize(PAGE* p, HWND hwnd) {
    ENVIRONMENT& e = Env(p);
    const WORKING_TABLES t = Tables();
    const std::vector<UI_LISTITEM> papers = Paper_BuildPaperList(&e, t.papers);
    // 0 can stand for "none" because code 0 marks the end of the paper table and so is no paper's
    // code.
    int found = 0;
    for (const UI_LISTITEM& item : papers) {
        // The user-defined row is left out, or the size it already holds could be found ahead of a
        // listed paper with the same measures.
        if (item.value == PAPER_CODE_USER) continue;
        const int row = Lib_FindPaperRow(t.papers, item.value, FALSE);
        // Width and length must both match, in tenths of a millimetre: a row of 21000 by 29700
        // matches 2100 by 2970 but not 2970 by 2100. The first match in list order wins.
        if (row >= 0 && t.papers[row].PaperWidth / 10 == e.dm.dmPaperWidth &&
            t.papers[row].PaperLength / 10 == e.dm.dmPaperLength) {
            found = item.value;
            break;
        }
    }
    if (found) {
        e.dm.dmPaperSize = static_cast<short>(found);
        Dbg_Print(1, WSTR("exist paper size change %d"), found);
    } else {
        e.dm.dmPaperSize = PAPER_CODE_USER;
        // The row has to follow the device mode, because later readers of the table take the
        // user-defined size from there.
        Util_SetWorkingUserSize(e.dm.dmPaperWidth, e.dm.dmPaperLength);
    }
    {
        Busy busy(p);
        FillList(hwnd, IDC_PAPER_LIST, papers, e.dm.dmPaperSize);
    }
    Paper_EnableSize(hwnd, papers);
    Paper_AfterChange(p, hwnd);
}

// A size field: TRUE when the setting changed. Nothing happens while the
// field still shows the setting.
bool Paper_CommitSize(PAGE* p, HWND hwnd, int id) {
    ENVIRONMENT& e = Env(p);
    const bool width = id == IDC_WIDTH;
    // A reference into the record: the new size must be stored through it before SelectCustomSize
    // runs, which searches by the record's values.
    short& field = width ? e.dm.dmPaperWidth : e.dm.dmPaperLength;
    WCHAR text[32] = {}, shown[32];
    GetDlgItemTextW(hwnd, id, text, 32);
    Paper_FormatSize(field, shown, 32);
    // Comparing texts keeps an untouched field from doing anything. Without this, just tabbing
    // through it would run SelectCustomSize, which could swap the chosen paper for an earlier one
    // of the same size. A disabled field is ignored too.
    if (std::u16string(text) == shown || !IsEnabled(hwnd, id)) return false;
    const int raw = Paper_ReadSizeText(text);
    const int v = std::clamp(raw, width ? UI_WIDTH_MIN : UI_LENGTH_MIN, width ? Util_MaxPageWidth() : UI_LENGTH_MAX);
    // The field is rewritten only if the number was limited, so that it shows what is really
    // stored.
    if (v != raw) {
        Busy busy(p);
        WCHAR limited[32];
        Paper_FormatSize(v, limited, 32);
        SetDlgItemTextW(hwnd, id, limited);
    }
    field = static_cast<short>(v);
    SelectCustomSize(p, hwnd);
    return true;
}

bool Paper_Command(PAGE* p, HWND hwnd, int id, int code) {
    ENVIRONMENT& e = Env(p);
    int v = 0;
    switch (id) {
    case IDC_PAPER_LIST:
        if (code != CBN_SELCHANGE || !Selected(hwnd, id, &v)) return false;
        e.dm.dmPaperSize = static_cast<short>(v);
        Paper_SizeFromRow(e, Tables());
        Paper_ShowSize(p, hwnd);
        Paper_AfterChange(p, hwnd);
        return true;
    case IDC_MEDIA_LIST:
        if (code != CBN_SELCHANGE || !Selected(hwnd, id, &v)) return false;
        e.dm.dmMediaType = static_cast<DWORD>(v);
        Paper_AfterChange(p, hwnd);
        return true;
    case IDC_TRAY_LIST:
        if (code != CBN_SELCHANGE || !Selected(hwnd, id, &v)) return false;
        e.dm.dmDefaultSource = static_cast<short>(v);
        // The tray affects the lists and the settings that depend on them, so the whole page is
        // filled again before the conflicts are checked.
        PaperDlgInit(p, hwnd);
        Paper_AfterChange(p, hwnd);
        // The Layout page's output paper list follows the tray.
        PropSheet_QuerySiblings(GetParent(hwnd), 0, 0);
        return true;
    case IDC_WIDTH:
    case IDC_HEIGHT:
        // Sizes are taken only when the field is left. Taken at every keystroke, a half-typed
        // number would be limited and would select another paper.
        if (code != EN_KILLFOCUS) return false;
        return Paper_CommitSize(p, hwnd, id);
    default: return false;
    }
}

// One click moves the size by one unit, whatever the spin's delta, in the direction of its sign.
// It counts from the text in the field and not from the spin's position, so a number typed but not
// yet taken is the starting point. Notify then stops the control's own change, which would
// otherwise act on the field as well.
bool Paper_Spin(PAGE* p, HWND hwnd, const NMUPDOWN* nm) {
    const bool width = nm->hdr.idFrom == IDC_WIDTH_SPIN;
    const int edit = width ? IDC_WIDTH : IDC_HEIGHT;
    ENVIRONMENT& e = Env(p);
    WCHAR text[32] = {};
    GetDlgItemTextW(hwnd, edit, text, 32);
    const int v = std::clamp(Paper_ReadSizeText(text) + (nm->iDelta > 0 ? 1 : -1), width ? UI_WIDTH_MIN : UI_LENGTH_MIN,
                             width ? Util_MaxPageWidth() : UI_LENGTH_MAX);
    (width ? e.dm.dmPaperWidth : e.dm.dmPaperLength) = static_cast<short>(v);
    Paper_ShowSize(p, hwnd);
    SelectCustomSize(p, hwnd);
    return true;
}

// --- Layout ---

void Layout_Percent(PAGE* p, HWND hwnd) {
    ENVIRONMENT& e = Env(p);
    WCHAR settings[MAX_PATH] = {};
    Util_GetSettingsFile(settings);
    const int fit = Lib_CalculatePaperResizeScale(e.pdm.ScaleOption, 1, e.dm.dmPaperSize, e.pdm.ScaleToPage,
                                                  e.dm.dmPaperWidth, e.dm.dmPaperLength, settings);
    WCHAR text[16];
    // The result is in tenths of a percent and the remainder is dropped: 707 is shown as 70%.
    StringCchPrintfW(text, 16, WSTR("%d%%"), fit / 10);
    SetDlgItemTextW(hwnd, IDC_FIT_PERCENT, text);
}

void Layout_OutputList(PAGE* p, HWND hwnd) {
    Busy busy(p);
    ENVIRONMENT& e = Env(p);
    // Built like the Paper page's list, with duplex as the two-sided filter.
    ENVIRONMENT filter = e;
    // Set in the copy only, so the user's choice is untouched. With a fixed option the list is the
    // same whichever scaling button is checked.
    filter.pdm.ScaleOption = 2;
    const std::vector<UI_LISTITEM> papers = Paper_BuildPaperList(&filter, Tables().papers);
    if (!Util_ListHas(papers, e.pdm.ScaleToPage)) e.pdm.ScaleToPage = static_cast<WORD>(FirstOr(papers, 9));
    FillList(hwnd, IDC_OUTPUT_LIST, papers, e.pdm.ScaleToPage);
}

// Turns controls off but never on. Layout_After and ApplyEnables therefore run the conflict table
// first, which can enable them again once N-up or the booklet is gone.
void Layout_Rule(PAGE* p, HWND hwnd) {
    const DWORD flag = p->ui->ConflictFlag;
    ENVIRONMENT& e = Env(p);
    if (Booklet(flag) || (flag & CF_NUP)) {
        Busy busy(p);
        e.pdm.ScaleRatio = 100;
        SetDlgItemInt(hwnd, IDC_SCALE_VALUE, 100, FALSE);
        SetScrollPos(GetDlgItem(hwnd, IDC_SCALE_BAR), SB_CTL, 100, TRUE);
        Enable(hwnd, IDC_SCALE_BAR, false);
    }
    if (!(flag & CF_NUP)) {
        Enable(hwnd, IDC_ORDER_LIST, false);
        Enable(hwnd, IDC_BORDER_LIST, false);
    }
}

void Layout_GetDlgSettings(PAGE* p, HWND hwnd) {
    DbgScope scope(WSTR("Layout_GetDlgSettings"));
    Busy busy(p);
    ENVIRONMENT& e = Env(p);
    for (int id : {600, 601, 603, 605, 607, 610, 611, 614}) Label(hwnd, id);
    FillList(hwnd, IDC_NUP_LIST, Layout_NupList(), static_cast<int>(e.pdm.NUP));
    FillList(hwnd, IDC_ORDER_LIST, Layout_OrderList(), static_cast<int>(e.pdm.NUPLayoutStyle));
    FillList(hwnd, IDC_BORDER_LIST, Layout_BorderList(), static_cast<int>(e.pdm.NUPBorder));
    // A ratio out of range goes back to 100 rather than to the nearer limit.
    if (e.pdm.ScaleRatio < UI_SCALE_MIN || e.pdm.ScaleRatio > UI_SCALE_MAX) e.pdm.ScaleRatio = 100;
    CheckRadioButton(hwnd, IDC_USER_SCALE, IDC_FIT_PAPER, e.pdm.ScaleOption == 1 ? IDC_FIT_PAPER : IDC_USER_SCALE);
    // The list comes before the percentage: it may replace an output paper that isn't offered, and
    // the percentage is computed from that paper.
    Layout_OutputList(p, hwnd);
    Layout_Percent(p, hwnd);
    SendDlgItemMessageW(hwnd, IDC_SCALE_VALUE, EM_LIMITTEXT, 3, 0);
    SetScrollRange(GetDlgItem(hwnd, IDC_SCALE_BAR), SB_CTL, UI_SCALE_MIN, UI_SCALE_MAX, FALSE);
    SetScrollPos(GetDlgItem(hwnd, IDC_SCALE_BAR), SB_CTL, e.pdm.ScaleRatio, TRUE);
    SetDlgItemInt(hwnd, IDC_SCALE_VALUE, e.pdm.ScaleRatio, FALSE);
    CheckDlgButton(hwnd, IDC_CENTER, e.pdm.CenterImage ? BST_CHECKED : BST_UNCHECKED);
}

bool Layout_CommitScale(PAGE* p, HWND hwnd, int options) {
    ENVIRONMENT& e = Env(p);
    int v = 0;
    // The order of the tests matters: a disabled field is neither read nor corrected, and v holds
    // a number only once CheckNumber has succeeded.
    if (!IsEnabled(hwnd, IDC_SCALE_VALUE) ||
        !CheckNumber(p, hwnd, IDC_SCALE_VALUE, UI_SCALE_MIN, UI_SCALE_MAX, options, e.pdm.ScaleRatio, &v) ||
        v == e.pdm.ScaleRatio)
        return false;
    e.pdm.ScaleRatio = static_cast<WORD>(v);
    // The bar follows the field. The field isn't written here, as the user may still be typing in
    // it.
    SetScrollPos(GetDlgItem(hwnd, IDC_SCALE_BAR), SB_CTL, v, TRUE);
    return true;
}

void Layout_After(PAGE* p, HWND hwnd) {
    p->ui->ConflictFlag = Paper_CheckDuplexConflict(&Env(p), p->ui->ConflictFlag, Tables().papers);
    Util_CheckConflictSettingNew(hwnd, p->ui->ConflictFlag);
    Layout_Rule(p, hwnd);
}

bool Layout_Command(PAGE* p, HWND hwnd, int id, int code) {
    ENVIRONMENT& e = Env(p);
    DWORD& flag = p->ui->ConflictFlag;
    int v = 0;
    switch (id) {
    case IDC_NUP_LIST:
        if (code != CBN_SELCHANGE || !Selected(hwnd, id, &v)) return false;
        e.pdm.NUP = static_cast<DWORD>(v);
        // One page per sheet is the value 1, so 1 clears the bit and 2 or more sets it.
        SetBit(flag, CF_NUP, v > 1);
        // N-up prints in one colour: twin colour goes off with it.
        if (v > 1 && e.pdm.TwinColorEnable) {
            Dbg_Print(1, WSTR("TwinColorEnable off for N-up %d"), v);
            e.pdm.TwinColorEnable = 0;
            flag &= ~CF_TWINCOLOR;
        }
        Layout_After(p, hwnd);
        return true;
    case IDC_BORDER_LIST:
        if (code != CBN_SELCHANGE || !Selected(hwnd, id, &v)) return false;
        e.pdm.NUPBorder = static_cast<DWORD>(v);
        return true;
    case IDC_ORDER_LIST:
        if (code != CBN_SELCHANGE || !Selected(hwnd, id, &v)) return false;
        e.pdm.NUPLayoutStyle = static_cast<DWORD>(v);
        Layout_Rule(p, hwnd);
        return true;
    case IDC_SCALE_VALUE:
        if (code == EN_CHANGE) return Layout_CommitScale(p, hwnd, NUMCHK_MAX);
        if (code == EN_KILLFOCUS) return Layout_CommitScale(p, hwnd, NUMCHK_ALL);
        return false;
    case IDC_USER_SCALE:
    case IDC_FIT_PAPER: {
        if (code != BN_CLICKED || IsDlgButtonChecked(hwnd, id) != BST_CHECKED) return false;
        const bool fit = id == IDC_FIT_PAPER;
        // A click on the option already in force isn't a change. Any stored value other than 1 is
        // displayed as user scale, so a stored 0 becomes 2 on such a click.
        if (e.pdm.ScaleOption == (fit ? 1 : 2)) return false;
        e.pdm.ScaleOption = fit ? 1 : 2;
        // The two bits are always written as opposites.
        SetBit(flag, CF_FITPAPER, fit);
        SetBit(flag, CF_USERSCALE, !fit);
        Layout_Percent(p, hwnd);
        Layout_After(p, hwnd);
        return true;
    }
    case IDC_OUTPUT_LIST:
        if (code != CBN_SELCHANGE || !Selected(hwnd, id, &v)) return false;
        e.pdm.ScaleToPage = static_cast<WORD>(v);
        Layout_Percent(p, hwnd);
        Layout_After(p, hwnd);
        return true;
    case IDC_CENTER: {
        if (code != BN_CLICKED) return false;
        const bool checked = IsDlgButtonChecked(hwnd, id) == BST_CHECKED;
        e.pdm.CenterImage = checked ? 1 : 0;
        SetBit(flag, CF_CENTER, checked);
        Layout_After(p, hwnd);
        return true;
    }
    default: return false;
    }
}

bool Layout_Scroll(PAGE* p, HWND hwnd, WPARAM wParam, LPARAM lParam) {
    HWND bar = reinterpret_cast<HWND>(lParam);
    // Other scroll bars, and messages without a control's handle, are none of this page's
    // business.
    if (!bar || bar != GetDlgItem(hwnd, IDC_SCALE_BAR)) return false;
    const int code = LOWORD(wParam);
    // The end of a scroll brings no new position; the steps before it have already been taken.
    if (code == SB_ENDSCROLL) return false;
    // The position in the message has 16 bits and is widened with its sign.
    const int pos = Util_ScrollStep(code, static_cast<short>(HIWORD(wParam)), GetScrollPos(bar, SB_CTL), UI_SCALE_MIN,
                                    UI_SCALE_MAX);
    SetScrollPos(bar, SB_CTL, pos, TRUE);
    {
        Busy busy(p);
        SetDlgItemInt(hwnd, IDC_SCALE_VALUE, static_cast<UINT>(pos), FALSE);
    }
    // If the scale field had the focus, this sends its EN_KILLFOCUS at once, after the guard above
    // has ended. Layout_CommitScale then finds the new number in the field, stores it, and that
    // command marks the page as changed. The comparison below then sees no difference and returns
    // false, but nothing is lost.
    SetFocus(bar);
    if (pos == Env(p).pdm.ScaleRatio) return false;
    Env(p).pdm.ScaleRatio = static_cast<WORD>(pos);
    return true;
}

// --- every page ---

void InitPage(PAGE* p, HWND hwnd) {
    // Runs at creation and on every activation, so each of these routines must bear being
    // repeated.
    switch (p->tmpl) {
    case IDD_BASIC: GetFeatureCapability(p, hwnd); break;
    case IDD_PAPER: PaperDlgInit(p, hwnd); break;
    case IDD_LAYOUT: Layout_GetDlgSettings(p, hwnd); break;
    case IDD_DUPLEX: DuplexDlgInit(p->ui, hwnd, &p->busy); break;
    case IDD_MORE: MoreDlgInit(p->ui, hwnd, &p->busy); break;
    default: break;
    }
}

// The enabled state: the conflict table, then each page's own rules.
void ApplyEnables(PAGE* p, HWND hwnd) {
    Util_CheckConflictSettingNew(hwnd, p->ui->ConflictFlag);
    switch (p->tmpl) {
    case IDD_BASIC: Basic_Rules(p, hwnd); break;
    case IDD_PAPER: {
        const WORKING_TABLES t = Tables();
        Paper_EnableSize(hwnd, Paper_BuildPaperList(&Env(p), t.papers));
        break;
    }
    case IDD_LAYOUT: Layout_Rule(p, hwnd); break;
    case IDD_DUPLEX: Duplex_UpdateItemsEnabled(p->ui, hwnd); break;
    case IDD_MORE: More_UpdateItemsEnabled(p->ui, hwnd); break;
    default: break;
    }
}

// The edit fields, taken as when they lose the focus.
bool CommitEdits(PAGE* p, HWND hwnd) {
    switch (p->tmpl) {
    case IDD_BASIC: return Basic_CommitEdits(p, hwnd, NUMCHK_ALL);
    case IDD_PAPER: {
        // Two separate statements, because a direct || would skip the height whenever the width
        // had changed.
        const bool w = Paper_CommitSize(p, hwnd, IDC_WIDTH);
        const bool h = Paper_CommitSize(p, hwnd, IDC_HEIGHT);
        return w || h;
    }
    case IDD_LAYOUT: return Layout_CommitScale(p, hwnd, NUMCHK_ALL);
    case IDD_MORE: return More_CommitEdits(p->ui, hwnd, &p->busy);
    default: return false;
    }
}

void DrawItem(PAGE* p, const DRAWITEMSTRUCT* d) {
    if (!d || !d->hDC) {
        Dbg_Print(1, WSTR("HWND NULL!"));
        return;
    }
    const ENVIRONMENT& e = Env(p);
    const RECT& r = d->rcItem;
    // The background continues the dialog's: the colour at the item's left
    // edge.
    const COLORREF bg = GetPixel(d->hDC, r.left, (r.top + r.bottom) / 2);
    // A new copy for each drawing, so that the previews use the user-defined size as last set.
    const WORKING_TABLES t = Tables();
    switch (d->CtlID) {
    case IDC_PREVIEW: Util_DrawNupParer(d->hDC, &r, &e, t.papers, bg); break;
    case IDC_PAPERTEXT: Util_DrawPaperText(d->hDC, &r, &e, t.papers, bg); break;
    case IDC_COPIES_PICTURE: Util_DrawCopies(d->hDC, &r, &e, bg); break;
    case IDC_ORIENT_PICTURE:
    case IDC_PAPER_PICTURE: Util_DrawOrientation(d->hDC, &r, &e, bg); break;
    case IDC_ICON_ACCOUNT: Util_DrawStatusIcon(d->hDC, &r, e.pdm.AccountingEnable ? u"A" : nullptr, bg); break;
    case IDC_ICON_SECURE: Util_DrawStatusIcon(d->hDC, &r, e.pdm.SecuryEnable ? u"S" : nullptr, bg); break;
    case IDC_ICON_DUPLEX: Util_DrawStatusIcon(d->hDC, &r, e.pdm.DuplexEnable ? u"2" : nullptr, bg); break;
    default: break;
    }
}

INT_PTR Notify(PAGE* p, HWND hwnd, const NMHDR* hdr) {
    // A dialog procedure answers a notification through DWLP_MSGRESULT and returns TRUE to say
    // that the answer is there; the value returned directly wouldn't reach the sheet.
    auto result = [hwnd](LONG_PTR v) {
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, v);
        return static_cast<INT_PTR>(TRUE);
    };
    switch (hdr->code) {
    case PSN_SETACTIVE:
        // Filled again from the settings, because other pages may have changed them or the
        // conflict flags since this page was last shown. The enabled state follows the filling,
        // which can correct both.
        InitPage(p, hwnd);
        ApplyEnables(p, hwnd);
        Redraw(hwnd);
        return result(0);
    case PSN_KILLACTIVE:
        if (CommitEdits(p, hwnd)) Changed(hwnd);
        if (p->tmpl == IDD_BASIC) Env(p).dm.dmYResolution = Env(p).dm.dmPrintQuality;
        // FALSE lets the page be left: a bad number has been dealt with by now and never holds the
        // user back.
        return result(FALSE);
    case PSN_APPLY: {
        // Must come before the save, or a number still in a field would be missing from what is
        // stored. Whether anything changed doesn't matter here, since the save runs in any case.
        CommitEdits(p, hwnd);
        const auto* n = reinterpret_cast<const PSHNOTIFY*>(hdr);
        // The notification's lParam tells OK from Apply. The state is set before the save so that
        // the save routine can already see it. Each page that gets this notification saves the
        // whole record, so the save has to bear being repeated.
        p->ui->dwCloseState = n->lParam ? UIDATA_CLOSED_OK : UIDATA_CLOSED_APPLY;
        qvApplyOrOKProc(p->ui);
        return result(PSNRET_NOERROR);
    }
    case PSN_RESET:
        // Nothing is saved and the edits aren't taken back here; the close state is what tells the
        // record's owner that the user cancelled.
        p->ui->dwCloseState = UIDATA_CLOSED_CANCEL;
        return result(0);
    case UDN_DELTAPOS:
        if (p->tmpl == IDD_PAPER && (hdr->idFrom == IDC_WIDTH_SPIN || hdr->idFrom == IDC_HEIGHT_SPIN)) {
            if (Paper_Spin(p, hwnd, reinterpret_cast<const NMUPDOWN*>(hdr))) {
                Changed(hwnd);
                Redraw(hwnd);
            }
            return result(1);  // the spin's own change is stopped
        }
        return FALSE;
    default: return FALSE;
    }
}

// The one dialog procedure of all pages; the template number in PAGE selects the handler. Handlers
// change the settings and return whether they did, and only this procedure and Notify turn that
// into an enabled Apply button and redrawn previews.
INT_PTR PageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        const auto* psp = reinterpret_cast<const PROPSHEETPAGEW*>(lParam);
        auto* ui = psp ? reinterpret_cast<UIDATA*>(psp->lParam) : nullptr;
        // Without a valid record no state is stored, so the page stays blank and handles nothing.
        if (!PSUI_ValidUiData(ui)) return FALSE;
        auto* p = static_cast<PAGE*>(PSUI_HeapAlloc(ui->hHeap, sizeof(PAGE)));
        if (!p) return FALSE;
        p->ui = ui;
        p->tmpl = IS_INTRESOURCE(psp->pszTemplate) ? static_cast<int>(reinterpret_cast<ULONG_PTR>(psp->pszTemplate)) : 0;
        SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(p));
        if (Util_IsRtlLanguage(Util_GetLanguage())) MirrorLayout(hwnd);
        InitPage(p, hwnd);
        ApplyEnables(p, hwnd);
        return TRUE;
    }
    PAGE* p = PageOf(hwnd);
    if (!p || !PSUI_ValidUiData(p->ui)) return FALSE;
    switch (message) {
    case WM_COMMAND: {
        // These are echoes of the page's own writing. Handled as user input, they would store
        // half-filled controls back into the settings.
        if (p->busy) return TRUE;
        const int id = LOWORD(wParam), code = HIWORD(wParam);
        bool changed = false;
        switch (p->tmpl) {
        case IDD_BASIC: changed = Basic_Command(p, hwnd, id, code); break;
        case IDD_PAPER: changed = Paper_Command(p, hwnd, id, code); break;
        case IDD_LAYOUT: changed = Layout_Command(p, hwnd, id, code); break;
        case IDD_DUPLEX: changed = Duplex_CmdProc(p->ui, hwnd, id, code, &p->busy); break;
        case IDD_MORE: changed = More_CmdProc(p->ui, hwnd, id, code, &p->busy); break;
        default: break;
        }
        if (changed) {
            Changed(hwnd);
            Redraw(hwnd);
        }
        return TRUE;
    }
    case WM_HSCROLL:
        if ((p->tmpl == IDD_LAYOUT && Layout_Scroll(p, hwnd, wParam, lParam)) ||
            (p->tmpl == IDD_MORE && More_Scroll(p->ui, hwnd, wParam, lParam, &p->busy))) {
            Changed(hwnd);
            Redraw(hwnd);
        }
        return TRUE;
    case WM_NOTIFY: return Notify(p, hwnd, reinterpret_cast<const NMHDR*>(lParam));
    case WM_DRAWITEM: DrawItem(p, reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)); return TRUE;
    case PSM_QUERYSIBLINGS:
        // Sent by the Paper page when the tray changes. The result 0 lets the sheet pass the query
        // on to the remaining pages.
        if (p->tmpl == IDD_LAYOUT) Layout_OutputList(p, hwnd);
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, 0);
        return TRUE;
    case WM_HELP:
    case WM_CONTEXTMENU: return TRUE;
    default: return FALSE;
    }
}

}  // namespace

// Null means that the page can't be shown, either because the templates aren't registered or
// because no handler exists for it. UI_PageTemplates also lists such pages, so a caller has to
// check.
DLGPROC UI_PageProc(int templateId) {
    switch (templateId) {
    case IDD_BASIC:
    case IDD_PAPER:
    case IDD_LAYOUT:
    case IDD_DUPLEX:
    case IDD_MORE: return UI_TemplatesRegistered() ? &PageProc : nullptr;
    default: return nullptr;  // the pages this library doesn't have yet
    }
}

// Sets every listed control one way or the other, overwriting any earlier state; a page's own
// rules must therefore come after it. One list serves all pages, as controls missing from this
// page are skipped.
void Util_CheckConflictSettingNew(HWND page, DWORD flag) {
    for (int id : Util_ConflictControls()) {
        HWND item = GetDlgItem(page, id);
        if (!item) continue;
        const BOOL off = Util_ConflictDisables(id, flag);
        if (off) Dbg_Print(1, WSTR("Conflict, %04x"), static_cast<int>(Util_ConflictOwnBit(id)));
        EnableWindow(item, !off);
    }
}

// Reads a whole number from a field and corrects the field as far as options allow. *out is
// written only when TRUE is returned. With limits 1 and 99, a typed 150 becomes 99 under
// NUMCHK_MAX; without that option it is refused and the text stays.
BOOL Util_CheckEditNumber(int* busy, HWND hwnd, int id, int lo, int hi, int options, int current, int* out) {
    WCHAR text[32] = {};
    GetDlgItemTextW(hwnd, id, text, 32);
    int v = 0;
    ++*busy;
    // Lowers the count on every way out, including the early returns; a count left raised would
    // make the page ignore all further commands.
    struct Lower {
        int* b;
        ~Lower() { --*b; }
    } lower{busy};
    if (!Util_ParseNumber(text, &v)) {
        if (options & NUMCHK_UNDO) {
            // Back to the value the setting holds.
            SendDlgItemMessageW(hwnd, id, EM_UNDO, 0, 0);
            GetDlgItemTextW(hwnd, id, text, 32);
            // The undo may bring back text that is no better, or nothing at all, so the result is
            // checked again and the current setting is written if it fails. The answer is still
            // FALSE, as nothing new was entered.
            if (!Util_ParseNumber(text, &v) || v < lo || v > hi) SetDlgItemInt(hwnd, id, static_cast<UINT>(current), TRUE);
        }
        return FALSE;
    }
    if (v < lo) {
        if (!(options & NUMCHK_MIN)) return FALSE;
        v = lo;
        SetDlgItemInt(hwnd, id, static_cast<UINT>(v), TRUE);
    } else if (v > hi) {
        if (!(options & NUMCHK_MAX)) return FALSE;
        v = hi;
        SetDlgItemInt(hwnd, id, static_cast<UINT>(v), TRUE);
    } else if ((options & NUMCHK_ZERO) && text[0] == '0' && text[1] && text[2]) {
        // Drops leading zeros from texts of three or more characters: 007 becomes 7, while 07
        // stays as typed. The value is the same either way.
        SetDlgItemInt(hwnd, id, static_cast<UINT>(v), TRUE);
    }
    *out = v;
    return TRUE;
}
