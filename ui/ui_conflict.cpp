// The conflict rules of the pages and the lists they show.
//
// ConflictFlag holds one bit per feature that can clash with another; the
// conflict table says which bits grey out which control. Two rules keep a
// user from being trapped by it:
//  - a control that switches a feature that is on is never greyed out, so a
//    setting can always be switched off where it was switched on;
//  - twin colour doesn't grey out the N-up lists (it is on by default, and
//    would lock N-up away); choosing N-up switches twin colour off instead
//    (see the Layout page), and the twin-colour switch is greyed out while
//    N-up is on.
#include "common/dbg.h"
#include "psui.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

namespace {

struct ConflictRow {
    int control;
    DWORD ownBit;
    DWORD mask;
    bool isSwitch;  // the control switches its own feature (never greyed while on)
};

const ConflictRow kConflicts[] = {
    {509, CF_REVERSE, CF_DUPLEX_ON, true},
    {781, CF_DUPLEX_ON, CF_REVERSE | CF_SECURE | CF_MEDIA_NODUPLEX | CF_PAPER_NODUPLEX, true},
    {602, CF_NUP, CF_CENTER | CF_BOOKLET_LEFT | CF_BOOKLET_RIGHT, true},
    {606, CF_NUP, CF_CENTER | CF_BOOKLET_LEFT | CF_BOOKLET_RIGHT, false},
    {604, CF_NUP, CF_CENTER | CF_BOOKLET_LEFT | CF_BOOKLET_RIGHT, false},
    {785, CF_BOOKLET_LEFT, CF_REVERSE | CF_NUP | CF_FITPAPER | CF_DUPLEX_OFF, true},
    {786, CF_BOOKLET_RIGHT, CF_REVERSE | CF_NUP | CF_FITPAPER | CF_DUPLEX_OFF, true},
    {611, CF_FITPAPER, CF_BOOKLET_LEFT | CF_BOOKLET_RIGHT, true},
    {613, CF_FITPAPER, CF_USERSCALE | CF_BOOKLET_LEFT | CF_BOOKLET_RIGHT, false},
    {612, CF_FITPAPER, CF_USERSCALE | CF_BOOKLET_LEFT | CF_BOOKLET_RIGHT, false},
    {610, CF_USERSCALE, CF_BOOKLET_LEFT | CF_BOOKLET_RIGHT, true},
    {609, CF_USERSCALE, CF_NUP | CF_FITPAPER | CF_BOOKLET_LEFT | CF_BOOKLET_RIGHT, false},
    {608, CF_USERSCALE, CF_NUP | CF_FITPAPER | CF_BOOKLET_LEFT | CF_BOOKLET_RIGHT, false},
    {614, CF_CENTER, CF_NUP, true},
    {831, CF_JOBBUILD, CF_DUPLEX_ON | CF_SECURE | CF_ACCOUNTING, true},
    {751, CF_SECURE, CF_DUPLEX_ON | CF_JOBBUILD, true},
    {813, CF_ACCOUNTING, CF_JOBBUILD, true},
    {820, CF_TWINCOLOR, CF_NUP, true},
    {827, CF_MONOCHROME, CF_TWINCOLOR, false},
    {828, CF_MONOCHROME, CF_TWINCOLOR, false},
    {527, CF_QUALITY, CF_TEXTBLACK, true},
    {529, CF_TEXTBLACK, CF_QUALITY, true},
};

const ConflictRow* FindRow(int control) {
    for (const ConflictRow& r : kConflicts)
        if (r.control == control) return &r;
    return nullptr;
}

}  // namespace

DWORD Util_InitialConflictFlag(const ENVIRONMENT* env) {
    const PRIVDEVMODE& p = env->pdm;
    DWORD f = 0;
    if (env->dm.dmCollate) f |= CF_COLLATE;
    if (p.ReverseOrder) f |= CF_REVERSE;
    // "Text as black" counts as on when it is: its switch is then never
    // greyed out by picture mode, which is on by default as well.
    if (p.TextAsBlack) f |= CF_TEXTBLACK;
    if (p.FixedPaperSize) f |= CF_FIXEDPAPER;
    if (p.NUP > 1) f |= CF_NUP;
    if (p.ScaleOption == 2) f |= CF_USERSCALE;
    if (p.ScaleOption == 1) f |= CF_FITPAPER;
    if (p.CenterImage) f |= CF_CENTER;
    f |= p.DuplexEnable ? CF_DUPLEX_ON : CF_DUPLEX_OFF;
    if (p.DuplexEnable && p.Duplex == DMDUP_DUPLEX_WITH_BOOKLET) f |= CF_BOOKLET_LEFT;
    if (p.DuplexEnable && p.Duplex == DMDUP_DUPLEX_WITH_BOOKLET_NO_REDUCTION) f |= CF_BOOKLET_RIGHT;
    if (p.JobBuildEnable) f |= CF_JOBBUILD;
    if (p.SecuryEnable) f |= CF_SECURE;
    if (p.AccountingEnable) f |= CF_ACCOUNTING;
    if (p.TwinColorEnable) f |= CF_TWINCOLOR;
    if (p.QualityMode) f |= CF_QUALITY;
    return f;
}

BOOL Paper_MediaNoDuplex(int media) {
    return media == 259 || media == 260 || media == 262 || media == 265 || media == 277;
}

DWORD Paper_CheckDuplexConflict(const ENVIRONMENT* env, DWORD flag, const PAPERFORMAT* papers) {
    const int paper = env->pdm.ScaleOption == 1 ? env->pdm.ScaleToPage : env->dm.dmPaperSize;
    const int row = Lib_FindPaperRow(papers, paper, FALSE);
    const bool twoSided =
        row >= 0 && (papers[row].PaperFlags & (PAPER_FLAG_MANUAL_DUPLEX | PAPER_FLAG_AUTO_DUPLEX)) != 0;
    flag = twoSided ? (flag & ~CF_PAPER_NODUPLEX) : (flag | CF_PAPER_NODUPLEX);
    flag = Paper_MediaNoDuplex(env->dm.dmMediaType) ? (flag | CF_MEDIA_NODUPLEX) : (flag & ~CF_MEDIA_NODUPLEX);
    return flag;
}

BOOL Util_ConflictDisables(int controlId, DWORD flag) {
    const ConflictRow* r = FindRow(controlId);
    if (!r || !(flag & r->mask)) return FALSE;
    if (r->isSwitch && (flag & r->ownBit)) return FALSE;
    return TRUE;
}

DWORD Util_ConflictOwnBit(int controlId) {
    const ConflictRow* r = FindRow(controlId);
    return r ? r->ownBit : 0;
}

const std::vector<int>& Util_ConflictControls() {
    static const std::vector<int> ids = [] {
        std::vector<int> v;
        for (const ConflictRow& r : kConflicts) v.push_back(r.control);
        return v;
    }();
    return ids;
}

// --- two-sided printing and the job time-out ---

DWORD Duplex_Support(const ENVIRONMENT* env, DWORD flag, const PAPERFORMAT* papers) {
    if (flag & CF_MEDIA_NODUPLEX) {
        Dbg_Print(1, WSTR("Disable duplex for CONFLICT some media type"));
        return 0;
    }
    const int paper = env->pdm.ScaleOption == 1 ? env->pdm.ScaleToPage : env->dm.dmPaperSize;
    const int row = Lib_FindPaperRow(papers, paper, FALSE);
    const DWORD attrib = row >= 0 ? papers[row].PaperFlags : 0;
    Dbg_Print(1, WSTR("attrib = 0x%x"), static_cast<unsigned>(attrib));
    if (!(attrib & PAPER_FLAG_AUTO_DUPLEX)) return 0;
    Dbg_Print(1, WSTR("support duplex"));
    return DUPLEX_SUPPORT_UNIT | DUPLEX_SUPPORT_SHORT;
}

// Manual two-sided printing names the long edge publicly, as the device
// mode's own reconciliation does.
short Duplex_PublicValue(BOOL enabled, int binding) {
    if (!enabled) return DMDUP_SIMPLEX;
    return binding == DMDUP_DUPLEX_CALENDER ? DMDUP_HORIZONTAL : DMDUP_VERTICAL;
}

DWORD Duplex_SwitchFlag(DWORD flag, BOOL on) {
    if (on) return (flag | CF_DUPLEX_ON) & ~CF_DUPLEX_OFF;
    return (flag & ~(CF_DUPLEX_ON | CF_BOOKLET_LEFT | CF_BOOKLET_RIGHT)) | CF_DUPLEX_OFF;
}

DWORD Duplex_Normalize(ENVIRONMENT* env, DWORD support, DWORD flag) {
    PRIVDEVMODE& p = env->pdm;
    if (!support) {
        p.DuplexEnable = 0;
        env->dm.dmDuplex = DMDUP_SIMPLEX;
        p.Duplex = DMDUP_DUPLEX_BOOKLET;
        return Duplex_SwitchFlag(flag, FALSE);
    }
    if (p.DuplexEnable != 1 && (env->dm.dmDuplex == DMDUP_HORIZONTAL || env->dm.dmDuplex == DMDUP_VERTICAL)) {
        p.DuplexEnable = 1;
        p.Duplex = env->dm.dmDuplex == DMDUP_HORIZONTAL ? DMDUP_DUPLEX_CALENDER : DMDUP_DUPLEX_BOOKLET;
    }
    // The page offers no booklet: a booklet becomes the long edge. Manual
    // two-sided printing (chosen where it is offered, as by zep7k1 print)
    // is kept, shown as the long edge, until a binding is chosen here.
    if (p.Duplex == DMDUP_DUPLEX_WITH_BOOKLET || p.Duplex == DMDUP_DUPLEX_WITH_BOOKLET_NO_REDUCTION) {
        p.Duplex = DMDUP_DUPLEX_BOOKLET;
        flag &= ~(CF_BOOKLET_LEFT | CF_BOOKLET_RIGHT);
        if (p.DuplexEnable) env->dm.dmDuplex = Duplex_PublicValue(TRUE, p.Duplex);
    }
    return Duplex_SwitchFlag(flag, p.DuplexEnable ? TRUE : FALSE);
}

int More_LimitTimeout(int seconds) { return std::clamp(seconds, UI_TIMEOUT_MIN, UI_TIMEOUT_MAX); }

// --- lists ---

const std::vector<UI_LISTITEM>& Layout_NupList() {
    static const std::vector<UI_LISTITEM> list = {{1, 2170}, {2, 2171}, {4, 2172}, {9, 2173}, {16, 2174}};
    return list;
}
const std::vector<UI_LISTITEM>& Layout_OrderList() {
    static const std::vector<UI_LISTITEM> list = {{1, 2190}, {2, 2191}, {3, 2192}, {4, 2193}};
    return list;
}
const std::vector<UI_LISTITEM>& Layout_BorderList() {
    static const std::vector<UI_LISTITEM> list = {{0, 2180}, {1, 2181}, {2, 2182}};
    return list;
}

DWORD Paper_TrayBit(int source) {
    switch (source) {
    case 7: return 0x1;
    case 4: return 0x4;
    case 257: return 0x8;
    case 258: return 0x10;
    case 259: return 0x20;
    default: return 0x2;  // the main tray and every other source
    }
}

DWORD Paper_MediaBit(int media) {
    switch (media) {
    case 257: return 0x100;
    case 258: return 0x200;
    case 259: return 0x80000;
    case 260: return 0x10000;
    case 261: return 0x800;
    case 262: return 0x400;
    case 263: return 0x20000;
    case 264: return 0x40000;
    case 265: return 0x400000;
    case 276: return 0x100000;
    case 277: return 0x200000;
    default: return 0;
    }
}

BOOL Util_ListHas(const std::vector<UI_LISTITEM>& list, int value) {
    for (const UI_LISTITEM& i : list)
        if (i.value == value) return TRUE;
    return FALSE;
}

std::vector<UI_LISTITEM> Paper_BuildTrayList(const PAPERSOURCEINFO* trays) {
    std::vector<UI_LISTITEM> list;
    for (int i = 0; trays && trays[i].code; ++i)
        if (trays[i].Enabled & 1) list.push_back({trays[i].code, trays[i].NameId});
    return list;
}

std::vector<UI_LISTITEM> Paper_BuildPaperList(const ENVIRONMENT* env, const PAPERFORMAT* papers) {
    std::vector<UI_LISTITEM> list;
    const DWORD trayBit = Paper_TrayBit(env->dm.dmDefaultSource);
    // Two-sided printing narrows the list, unless the page is fitted to an
    // output paper (which then decides). Manual two-sided printing takes the
    // papers marked for it, automatic the papers marked for that.
    DWORD sideBit = 0;
    if (env->pdm.DuplexEnable && env->pdm.ScaleOption != 1)
        sideBit = env->pdm.Duplex == DMDUP_MANUAL ? PAPER_FLAG_MANUAL_DUPLEX : PAPER_FLAG_AUTO_DUPLEX;
    for (int i = 0; papers && papers[i].code; ++i) {
        const PAPERFORMAT& p = papers[i];
        if (!(p.Enabled & 1) || !(p.PaperFlags & trayBit)) continue;
        if (sideBit && !(p.PaperFlags & sideBit)) continue;
        list.push_back({p.code, p.NameId});
    }
    if (list.empty()) Dbg_Print(1, WSTR("DMPaper_Support = 0!"));
    return list;
}

std::vector<UI_LISTITEM> Paper_BuildMediaList(const ENVIRONMENT* env, const PAPERSOURCEINFO* trays,
                                              const MEDIATYPEINFO* media) {
    std::vector<UI_LISTITEM> list;
    DWORD mask = 0;
    for (int i = 0; trays && trays[i].code; ++i)
        if (trays[i].code == env->dm.dmDefaultSource) {
            mask = trays[i].MediaMask;
            break;
        }
    for (int i = 0; media && media[i].code; ++i) {
        const MEDIATYPEINFO& m = media[i];
        if (!(m.Enabled & 1) || !(mask & Paper_MediaBit(m.code))) continue;
        if (env->pdm.DuplexEnable == 1 && Paper_MediaNoDuplex(m.code)) continue;
        list.push_back({m.code, m.NameId});
    }
    if (list.empty()) Dbg_Print(1, WSTR("DMMedia_Support = 0!"));
    return list;
}

// --- the page helpers ---

BOOL Util_ParseNumber(LPCWSTR text, int* value) {
    if (!text) return FALSE;
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = false;
    if (*text == '-' || *text == '+') negative = *text++ == '-';
    if (*text < '0' || *text > '9') return FALSE;
    long long v = 0;
    while (*text >= '0' && *text <= '9') {
        v = v * 10 + (*text++ - '0');
        if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
    }
    while (*text == ' ' || *text == '\t') ++text;
    if (*text) return FALSE;
    *value = static_cast<int>(negative ? -v : v);
    return TRUE;
}

int Paper_ReadSizeText(LPCWSTR text) {
    if (!text) return 0;
    // The number ends at the first letter ("21.59 cm", "25cm").
    std::string digits;
    for (; *text; ++text) {
        const WCHAR c = *text;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) break;
        if (c < 0x80) digits.push_back(static_cast<char>(c));
    }
    char* end = nullptr;
    const double cm = std::strtod(digits.c_str(), &end);
    if (end == digits.c_str() || !(cm >= 0) || cm > 1e6) {
        Dbg_Print(1, WSTR("convert fail, code = %d"), 0);
        return 0;
    }
    return static_cast<int>(cm * 100 + 0.001);
}

void Paper_FormatSize(int tenths, LPWSTR out, int cch) {
    StringCchPrintfW(out, cch, WSTR("%4.2f %s"), tenths / 100.0, WSTR("cm"));
}

int Util_ScrollStep(int code, int thumb, int pos, int lo, int hi) {
    // The scroll-bar codes of WM_HSCROLL.
    enum { kLineLeft, kLineRight, kPageLeft, kPageRight, kThumbPosition, kThumbTrack, kLeft, kRight };
    switch (code) {
    case kLineLeft: pos -= 1; break;
    case kLineRight: pos += 1; break;
    case kPageLeft: pos -= 10; break;
    case kPageRight: pos += 10; break;
    case kThumbPosition:
    case kThumbTrack: pos = thumb; break;
    case kLeft: pos = lo; break;
    case kRight: pos = hi; break;
    default: break;
    }
    return pos < lo ? lo : (pos > hi ? hi : pos);
}

namespace {
std::atomic<int> g_maxPageWidth{0};
}
void Util_SetMaxPageWidth(int width) { g_maxPageWidth.store(width); }
int Util_MaxPageWidth() { return g_maxPageWidth.load(); }
