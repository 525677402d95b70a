// The standard controls: button (push, check, three-state, radio, group,
// owner-drawn), static, edit, combo box, list box, scroll bar, up-down,
// track bar, and the tab strip of a property sheet.
//
// Each control keeps its state in its window record and notifies its
// parent the way Windows does: changes made by message are quiet (except
// an edit's WM_SETTEXT, which sends EN_UPDATE and EN_CHANGE), changes made
// by the person (the ZWM_ messages of the driving functions) notify.
#include "win32/kernel.h"
#include "wnd_internal.h"

#include <algorithm>
#include <cwchar>

namespace zplat::wnd {
namespace {

// Implements the window procedures of the standard controls and, at the end, the scroll bar
// functions that forward to them or work on the window record directly. A procedure resolves its
// handle with Find, reads or changes fields of the Window record, reports the change with
// NotifyChanged and, where due, tells the parent. Combo and list boxes share ListMessage for their
// items, while scroll bar, up-down and track bar share the pos, minPos, maxPos and page fields. A
// message to the parent runs its code, which may destroy the control, so look the pointer up again
// with Find before using it further.
std::u16string Fold(std::u16string s) {
    for (auto& c : s) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return s;
}

// Capacity counts the terminating zero, the result does not: "Letter" with capacity 4 copies "Let"
// and returns 3. A null buffer gives -1. With the default capacity the caller must have room for
// the whole text.
LRESULT CopyText(const std::u16string& text, LPARAM out, int capacity = 0x7FFFFFFF) {
    auto* p = reinterpret_cast<LPWSTR>(out);
    if (!p) return -1;
    const int n = std::min<int>(static_cast<int>(text.size()), capacity - 1);
    std::copy(text.begin(), text.begin() + std::max(n, 0), p);
    p[std::max(n, 0)] = 0;
    return n;
}

// The controls of w's radio group: from the nearest WS_GROUP at or before
// it to the next WS_GROUP.
std::vector<Window*> RadioGroup(Window* w) {
    std::vector<Window*> group;
    if (!w->parent) return {w};
    auto& sib = w->parent->children;
    auto at = std::find(sib.begin(), sib.end(), w);
    if (at == sib.end()) return {w};
    // The walk back tests the control itself first, so a control with WS_GROUP starts its own
    // group. Without any WS_GROUP the group starts at the first child.
    auto first = at;
    while (first != sib.begin() && !((*first)->style & WS_GROUP)) --first;
    // With children A (WS_GROUP), B, C and D (WS_GROUP), the group of C is A, B, C. Controls of
    // other kinds in that run are included, so callers filter with IsAutoRadio.
    for (auto it = first; it != sib.end(); ++it) {
        if (it != first && ((*it)->style & WS_GROUP)) break;
        group.push_back(*it);
    }
    return group;
}

// The type bits hold one number, not separate flags, so they are masked and compared as a whole.
bool IsAutoRadio(const Window* w) {
    return ClassIs(w, u"Button") && (w->style & BS_TYPEMASK) == BS_AUTORADIOBUTTON;
}

// --- the item list of combo and list boxes ---
enum class ListOp { Add, Insert, Delete, Reset, Count, GetCur, SetCur, GetText, GetTextLen, GetData, SetData, Find,
                    FindExact, Select };

// The one implementation behind the CB_ and LB_ item messages. wParam is an item index; lParam is
// a string, an output buffer or item data, depending on op. Failure is -1, the value of CB_ERR and
// LB_ERR. The sorted flag matters to Add alone.
LRESULT ListMessage(Window* w, ListOp op, WPARAM wParam, LPARAM lParam, bool sorted) {
    auto& items = w->items;
    const int count = static_cast<int>(items.size());
    // Going through INT_PTR lets a caller's -1 arrive as -1.
    const int index = static_cast<int>(static_cast<INT_PTR>(wParam));
    // Searches in a circle, starting after index and testing index itself last: with 5 items and
    // index 3 the order is 4, 0, 1, 2, 3. An index out of range, such as -1, starts at item 0.
    // ASCII case is ignored.
    auto find = [&](bool exact) -> int {
        if (!lParam || count == 0) return -1;
        const std::u16string key = Fold(reinterpret_cast<LPCWSTR>(lParam));
        const int start = index < 0 || index >= count ? -1 : index;
        for (int k = 1; k <= count; ++k) {
            const int i = (start + k) % count;
            const std::u16string t = Fold(items[static_cast<size_t>(i)].text);
            // Without exact, the key needs to match just the start of the item, so an empty key
            // matches the first item tested.
            if (exact ? t == key : t.compare(0, key.size(), key) == 0) return i;
        }
        return -1;
    };
    switch (op) {
        case ListOp::Add:
        case ListOp::Insert: {
            if (!lParam) return -1;
            ListItem item{reinterpret_cast<LPCWSTR>(lParam), 0};
            int at = count;
            if (op == ListOp::Insert) {
                // Insert takes the position as given, even in a sorted list: -1 appends, and a
                // position past the end is refused.
                at = index < 0 ? count : index;
                if (at > count) return -1;
            } else if (sorted) {
                const std::u16string key = Fold(item.text);
                // Passes equal items too, so a new duplicate goes after the ones already there:
                // adding "letter" to "A4", "Letter" puts it at 2.
                at = 0;
                while (at < count && Fold(items[static_cast<size_t>(at)].text) <= key) ++at;
            }
            items.insert(items.begin() + at, item);
            // Keeps the same item selected: with item 2 selected, an insert at 1 moves the
            // selection to 3. No selection (-1) is below every position and stays.
            if (w->curSel >= at) ++w->curSel;
            NotifyChanged(w);
            return at;
        }
        case ListOp::Delete:
            if (index < 0 || index >= count) return -1;
            items.erase(items.begin() + index);
            // Deleting the selected item leaves none selected; deleting an earlier one shifts the
            // index, so selection 3 becomes 2 after item 1 goes.
            if (w->curSel == index) w->curSel = -1;
            else if (w->curSel > index) --w->curSel;
            NotifyChanged(w);
            // count was taken before the erase, so this is the number of items left.
            return count - 1;
        case ListOp::Reset:
            items.clear();
            w->curSel = -1;
            NotifyChanged(w);
            return 0;
        case ListOp::Count:
            return count;
        case ListOp::GetCur:
            return w->curSel;
        case ListOp::SetCur:
            // Passing -1 is the way to clear the selection, so -1 is returned for a deliberate
            // clear as well as for a bad index.
            if (index < 0 || index >= count) {
                w->curSel = -1;
                NotifyChanged(w);
                return -1;
            }
            w->curSel = index;
            NotifyChanged(w);
            return index;
        case ListOp::GetText:
            if (index < 0 || index >= count) return -1;
            return CopyText(items[static_cast<size_t>(index)].text, lParam);
        case ListOp::GetTextLen:
            if (index < 0 || index >= count) return -1;
            return static_cast<LRESULT>(items[static_cast<size_t>(index)].text.size());
        case ListOp::GetData:
            if (index < 0 || index >= count) return -1;
            return items[static_cast<size_t>(index)].data;
        case ListOp::SetData:
            if (index < 0 || index >= count) return -1;
            items[static_cast<size_t>(index)].data = lParam;
            return 0;
        case ListOp::Find:
            return find(false);
        case ListOp::FindExact:
            return find(true);
        case ListOp::Select: {
            // Matches by prefix like Find. When nothing matches, the old selection stays.
            const int i = find(false);
            if (i < 0) return -1;
            w->curSel = i;
            NotifyChanged(w);
            return i;
        }
    }
    return -1;
}

// Builds the text from the last digit backwards and puts a comma in before every fourth, seventh
// and later digit: 1234567 becomes "1,234,567".
std::u16string Thousands(int v, bool separators) {
    std::u16string digits;
    const bool neg = v < 0;
    // Widened before negating, since the lowest int has no positive counterpart in int.
    long long a = neg ? -static_cast<long long>(v) : v;
    int n = 0;
    // The body runs at least once, so 0 gives "0" and not an empty text.
    do {
        if (separators && n > 0 && n % 3 == 0) digits.insert(digits.begin(), u',');
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + a % 10));
        a /= 10;
        ++n;
    } while (a);
    if (neg) digits.insert(digits.begin(), u'-');
    return digits;
}

// Reads back what Thousands writes, and also takes surrounding spaces and a plus sign: " -1,200 "
// gives -1200. On failure *out is left untouched.
bool ParseInt(const std::u16string& text, int* out) {
    size_t i = 0;
    while (i < text.size() && text[i] == u' ') ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) neg = text[i++] == u'-';
    long long v = 0;
    size_t digits = 0;
    for (; i < text.size(); ++i) {
        // Commas are skipped wherever they stand among the digits, so "1,2,3" reads as 123.
        if (text[i] == u',') continue;
        if (text[i] < u'0' || text[i] > u'9') break;
        v = v * 10 + (text[i] - u'0');
        // Tested after each digit, so v cannot overflow however long the text is. The limit
        // applies to the magnitude, so -2147483648 is refused too.
        if (v > 0x7FFFFFFF) return false;
        ++digits;
    }
    while (i < text.size() && text[i] == u' ') ++i;
    // Rejects text without digits and text with something left over, such as "12 pt".
    if (!digits || i != text.size()) return false;
    *out = static_cast<int>(neg ? -v : v);
    return true;
}

// Copies the position into the buddy's text, for controls with UDS_SETBUDDYINT whose buddy can be
// found. UDS_NOTHOUSANDS turns the commas off.
void UpDownShowBuddy(Window* w) {
    if (!(w->style & UDS_SETBUDDYINT)) return;
    if (Find(w->buddy)) SetWindowTextW(w->buddy, Thousands(w->pos, !(w->style & UDS_NOTHOUSANDS)).c_str());
}

// Takes the bounds in either order, which std::clamp does not allow. An up-down's range may run
// from 100 to 0: 120 then gives 100.
int ClampRange(int v, int a, int b) { return std::clamp(v, std::min(a, b), std::max(a, b)); }

// The handle is saved first because the parent's EN_UPDATE handler may destroy the edit; EN_CHANGE
// is sent only if it still exists. Callers must not use w after this returns.
void EditChanged(Window* w) {
    NotifyChanged(w);
    HWND h = w->handle;
    NotifyParent(w, EN_UPDATE);
    if (Window* again = Find(h)) NotifyParent(again, EN_CHANGE);
}

}  // namespace

LRESULT ButtonProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(hwnd);
    if (!w) return 0;
    const DWORD type = w->style & BS_TYPEMASK;
    switch (message) {
        case BM_GETCHECK:
            return w->check;
        case BM_SETCHECK:
            // Keeps the two bits that hold the check state, so that BM_GETSTATE can add its other
            // flags above them.
            w->check = static_cast<UINT>(wParam) & 3;
            NotifyChanged(w);
            return 0;
        case BM_GETSTATE:
            return static_cast<LRESULT>(w->check | (w->pressed ? BST_PUSHED : 0) | (GetFocus() == hwnd ? BST_FOCUS : 0));
        case BM_SETSTATE:
            w->pressed = wParam != 0;
            NotifyChanged(w);
            return 0;
        case BM_SETSTYLE:
            // Replaces the low 16 bits, where the button styles live; the WS_ styles in the upper
            // half, such as WS_VISIBLE, are kept.
            w->style = (w->style & ~0xFFFFu) | (static_cast<DWORD>(wParam) & 0xFFFFu);
            NotifyChanged(w);
            return 0;
        case BM_SETIMAGE: {
            // The old image is not deleted here. It is returned, and the caller decides what
            // becomes of it.
            HGDIOBJ old = w->image;
            w->image = reinterpret_cast<HGDIOBJ>(lParam);
            NotifyChanged(w);
            return reinterpret_cast<LRESULT>(old);
        }
        case BM_GETIMAGE:
            return reinterpret_cast<LRESULT>(w->image);
        // BM_CLICK takes the same path as a person's click, so unlike the other BM_ messages here
        // it notifies the parent with BN_CLICKED.
        case BM_CLICK:
        case ZWM_CLICK: {
            if (type == BS_GROUPBOX) return FALSE;
            MoveFocus(hwnd);
            // Moving the focus can run the parent's handlers, which may destroy this button.
            if (!(w = Find(hwnd))) return FALSE;
            if (type == BS_AUTOCHECKBOX) {
                // An indeterminate box also becomes checked, as only BST_CHECKED turns into
                // unchecked.
                w->check = w->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
            } else if (type == BS_AUTO3STATE) {
                // Cycles through unchecked (0), checked (1) and indeterminate (2), then back to 0.
                w->check = (w->check + 1) % 3;
            } else if (type == BS_AUTORADIOBUTTON) {
                // Clears the others before checking this one. Only automatic radio buttons that
                // were checked are touched, so other controls in the group keep their state.
                for (Window* other : RadioGroup(w)) {
                    if (other != w && IsAutoRadio(other) && other->check) {
                        other->check = BST_UNCHECKED;
                        NotifyChanged(other);
                    }
                }
                w->check = BST_CHECKED;
            }
            // Types without "auto" reach this point with check unchanged; their parent is expected
            // to set it on BN_CLICKED.
            NotifyChanged(w);
            NotifyParent(w, BN_CLICKED);
            return TRUE;
        }
        case WM_SETFOCUS:
            // Focus changes are reported on request, through BS_NOTIFY, while BN_CLICKED needs no
            // style.
            if (w->style & BS_NOTIFY) NotifyParent(w, BN_SETFOCUS);
            return 0;
        case WM_KILLFOCUS:
            if (w->style & BS_NOTIFY) NotifyParent(w, BN_KILLFOCUS);
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(hwnd);
    if (!w) return 0;
    switch (message) {
        case STM_SETIMAGE: {
            HGDIOBJ old = w->image;
            w->image = reinterpret_cast<HGDIOBJ>(lParam);
            NotifyChanged(w);
            return reinterpret_cast<LRESULT>(old);
        }
        case STM_GETIMAGE:
            return reinterpret_cast<LRESULT>(w->image);
        case ZWM_CLICK:
            // Without SS_NOTIFY the parent hears nothing, yet the click still counts as handled.
            if (w->style & SS_NOTIFY) NotifyParent(w, 0 /* STN_CLICKED */);
            return TRUE;
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// The selection runs from selStart up to but not including selEnd, and the caret is a selection of
// no length. Undo is one level deep: undoText holds the text from before the current run of
// typing, and the typing flag marks that run as still open. Clearing typing makes the next
// keystroke take a new snapshot.
LRESULT EditProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(hwnd);
    if (!w) return 0;
    switch (message) {
        case WM_CREATE:
            // The limit is applied to typed characters; WM_SETTEXT may store a longer text.
            w->limit = 32767;
            w->selStart = w->selEnd = static_cast<DWORD>(w->text.size());
            return 0;
        case WM_SETTEXT:
            w->text = lParam ? reinterpret_cast<LPCWSTR>(lParam) : u"";
            // Text set by message cannot be undone, and it ends the typing run so that the next
            // keystroke saves this text as its undo state.
            w->canUndo = false;
            w->modified = false;
            w->typing = false;
            w->selStart = w->selEnd = static_cast<DWORD>(w->text.size());
            EditChanged(w);
            return TRUE;
        case EM_LIMITTEXT:
            // 0 asks for the largest limit. Bigger requests are cut to the same value so that they
            // fit an int.
            w->limit = wParam ? static_cast<int>(std::min<WPARAM>(wParam, 0x7FFFFFFE)) : 0x7FFFFFFE;
            return 0;
        case EM_GETLIMITTEXT:
            return w->limit;
        case EM_SETSEL: {
            const auto len = static_cast<DWORD>(w->text.size());
            const INT_PTR a = static_cast<INT_PTR>(wParam), b = lParam;
            // A negative start drops the selection and leaves the caret at its end.
            if (a < 0) {
                w->selStart = w->selEnd;
            } else {
                w->selStart = static_cast<DWORD>(std::min<INT_PTR>(a, len));
                // A negative end means the end of the text, so (0, -1) selects everything. In a
                // text of 8 characters (3, 100) becomes 3 to 8, and (5, 2) is swapped to 2 to 5.
                w->selEnd = b < 0 ? len : static_cast<DWORD>(std::min<INT_PTR>(b, len));
                if (w->selEnd < w->selStart) std::swap(w->selStart, w->selEnd);
            }
            w->typing = false;
            return 0;
        }
        case EM_GETSEL:
            if (wParam) *reinterpret_cast<DWORD*>(wParam) = w->selStart;
            if (lParam) *reinterpret_cast<DWORD*>(lParam) = w->selEnd;
            // Each half of the result holds 16 bits and is capped at 65535; positions beyond that
            // are exact only through the two pointers.
            return MAKELONG(std::min<DWORD>(w->selStart, 0xFFFF), std::min<DWORD>(w->selEnd, 0xFFFF));
        case ZWM_SELECTALL:
            w->selStart = 0;
            w->selEnd = static_cast<DWORD>(w->text.size());
            w->typing = false;
            return 0;
        case EM_CANUNDO:
            return w->canUndo ? TRUE : FALSE;
        case EM_EMPTYUNDOBUFFER:
            w->canUndo = false;
            return 0;
        case EM_UNDO:
        case 0x0304 /* WM_UNDO */: {
            if (!w->canUndo) return FALSE;
            // Swapping keeps the undone text, so a second undo brings it back.
            std::swap(w->text, w->undoText);
            w->typing = false;
            w->selStart = w->selEnd = static_cast<DWORD>(w->text.size());
            EditChanged(w);
            return TRUE;
        }
        case EM_GETMODIFY:
            return w->modified ? TRUE : FALSE;
        case EM_SETMODIFY:
            w->modified = wParam != 0;
            return 0;
        case EM_SETREADONLY:
            // Read-only blocks ZWM_TYPECHAR; WM_SETTEXT does not test it.
            if (wParam) w->style |= ES_READONLY;
            else w->style &= ~static_cast<DWORD>(ES_READONLY);
            NotifyChanged(w);
            return TRUE;
        case ZWM_TYPECHAR: {
            const auto ch = static_cast<char16_t>(wParam);
            if (w->style & ES_READONLY) return FALSE;
            if (ch == 8) {  // backspace: the selection, else the character before the caret
                DWORD a = w->selStart, b = w->selEnd;
                // With no selection, take in the character before the caret: caret 3 in "abcd"
                // removes "c" and leaves the caret at 2. At position 0 the range stays empty and
                // nothing is deleted.
                if (a == b && a > 0) --a;
                if (a == b) return FALSE;
                // The snapshot is taken at the first change of a run only, so one undo reverts the
                // whole run and not a single key.
                if (!w->typing) {
                    w->undoText = w->text;
                    w->typing = true;
                }
                w->canUndo = true;
                w->modified = true;
                w->text.erase(a, b - a);
                w->selStart = w->selEnd = a;
                EditChanged(w);
                return TRUE;
            }
            // Comes after the backspace branch, so a number-only edit can still be corrected.
            if ((w->style & ES_NUMBER) && (ch < u'0' || ch > u'9')) return FALSE;
            // The character replaces the selection: "x" typed over 1 to 3 of "abcd" gives "axd"
            // with the caret at 2.
            std::u16string next = w->text.substr(0, w->selStart) + ch + w->text.substr(w->selEnd);
            // Measures the text as it would become, so typing over a selection still works in a
            // full edit. A refusal leaves text and undo state alone.
            if (static_cast<int>(next.size()) > w->limit) {
                NotifyParent(w, EN_MAXTEXT);
                return FALSE;
            }
            if (!w->typing) {
                w->undoText = w->text;
                w->typing = true;
            }
            w->canUndo = true;
            w->modified = true;
            w->text = next;
            w->selStart = w->selEnd = w->selStart + 1;
            EditChanged(w);
            return TRUE;
        }
        case WM_SETFOCUS:
            // Coming back to the edit starts a new undo run.
            w->typing = false;
            NotifyParent(w, EN_SETFOCUS);
            return 0;
        case WM_KILLFOCUS:
            NotifyParent(w, EN_KILLFOCUS);
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

LRESULT ComboProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(hwnd);
    if (!w) return 0;
    const bool sorted = (w->style & CBS_SORT) != 0;
    switch (message) {
        case WM_CREATE:
            // A drop-down combo box's height in a template is that of its
            // open list; closed it is one line high, as on Windows.
            if ((w->style & 3) != CBS_SIMPLE && w->parent && w->parent->dialog) {
                // page has no scrolling meaning in a combo box, so it is free to keep the full
                // height before the rectangle is shortened.
                w->page = w->rect.bottom - w->rect.top;  // the open list's height
                // Twelve vertical dialog units converted to pixels, plus 2: with a baseY of 16
                // that is 24 + 2 = 26.
                w->rect.bottom = w->rect.top + MulDiv(12, w->parent->baseY, 8) + 2;
            }
            return 0;
        case CB_ADDSTRING: return ListMessage(w, ListOp::Add, wParam, lParam, sorted);
        case CB_INSERTSTRING: return ListMessage(w, ListOp::Insert, wParam, lParam, sorted);
        case CB_DELETESTRING: return ListMessage(w, ListOp::Delete, wParam, lParam, sorted);
        case CB_RESETCONTENT: return ListMessage(w, ListOp::Reset, wParam, lParam, sorted);
        case CB_GETCOUNT: return ListMessage(w, ListOp::Count, wParam, lParam, sorted);
        case CB_GETCURSEL: return ListMessage(w, ListOp::GetCur, wParam, lParam, sorted);
        case CB_SETCURSEL: return ListMessage(w, ListOp::SetCur, wParam, lParam, sorted);
        case CB_GETLBTEXT: return ListMessage(w, ListOp::GetText, wParam, lParam, sorted);
        case CB_GETLBTEXTLEN: return ListMessage(w, ListOp::GetTextLen, wParam, lParam, sorted);
        case CB_GETITEMDATA: return ListMessage(w, ListOp::GetData, wParam, lParam, sorted);
        case CB_SETITEMDATA: return ListMessage(w, ListOp::SetData, wParam, lParam, sorted);
        case CB_FINDSTRING: return ListMessage(w, ListOp::Find, wParam, lParam, sorted);
        case CB_FINDSTRINGEXACT: return ListMessage(w, ListOp::FindExact, wParam, lParam, sorted);
        case CB_SELECTSTRING: return ListMessage(w, ListOp::Select, wParam, lParam, sorted);
        // Accepted without effect; neither a text limit nor an open state is recorded here.
        case CB_LIMITTEXT:
        case CB_SHOWDROPDOWN:
            return TRUE;
        case WM_GETTEXT:
            // The low two style bits hold the combo type. A drop-down list has no edit field, so
            // its text is that of the selected item, or empty when none is selected.
            if ((w->style & 3) == CBS_DROPDOWNLIST) {
                if (w->curSel < 0) return CopyText(u"", lParam, static_cast<int>(wParam));
                return CopyText(w->items[static_cast<size_t>(w->curSel)].text, lParam, static_cast<int>(wParam));
            }
            return DefWindowProcW(hwnd, message, wParam, lParam);
        case WM_GETTEXTLENGTH:
            if ((w->style & 3) == CBS_DROPDOWNLIST)
                return w->curSel < 0 ? 0 : static_cast<LRESULT>(w->items[static_cast<size_t>(w->curSel)].text.size());
            return DefWindowProcW(hwnd, message, wParam, lParam);
        // Plays a whole visit to the list: open, select, confirm, close. CBN_SELCHANGE is sent
        // even if the same item is picked again, unlike in ListProc.
        case ZWM_PICK: {
            const int index = static_cast<int>(static_cast<INT_PTR>(wParam));
            if (index < 0 || index >= static_cast<int>(w->items.size())) return FALSE;
            MoveFocus(hwnd);
            if (!(w = Find(hwnd))) return FALSE;
            NotifyParent(w, CBN_DROPDOWN);
            if (!(w = Find(hwnd))) return FALSE;
            w->curSel = index;
            NotifyChanged(w);
            NotifyParent(w, CBN_SELCHANGE);
            // The combo is looked up before each further notification, because the handler of the
            // one before may have destroyed it.
            if ((w = Find(hwnd))) NotifyParent(w, CBN_SELENDOK);
            if ((w = Find(hwnd))) NotifyParent(w, CBN_CLOSEUP);
            return TRUE;
        }
        case WM_SETFOCUS:
            NotifyParent(w, CBN_SETFOCUS);
            return 0;
        case WM_KILLFOCUS:
            NotifyParent(w, CBN_KILLFOCUS);
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

LRESULT ListProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(hwnd);
    if (!w) return 0;
    const bool sorted = (w->style & LBS_SORT) != 0;
    const bool notify = (w->style & LBS_NOTIFY) != 0;
    switch (message) {
        case LB_ADDSTRING: return ListMessage(w, ListOp::Add, wParam, lParam, sorted);
        case LB_INSERTSTRING: return ListMessage(w, ListOp::Insert, wParam, lParam, sorted);
        case LB_DELETESTRING: return ListMessage(w, ListOp::Delete, wParam, lParam, sorted);
        case LB_RESETCONTENT: return ListMessage(w, ListOp::Reset, wParam, lParam, sorted);
        case LB_GETCOUNT: return ListMessage(w, ListOp::Count, wParam, lParam, sorted);
        case LB_GETCURSEL: return ListMessage(w, ListOp::GetCur, wParam, lParam, sorted);
        case LB_SETCURSEL: return ListMessage(w, ListOp::SetCur, wParam, lParam, sorted);
        case LB_GETTEXT: return ListMessage(w, ListOp::GetText, wParam, lParam, sorted);
        case LB_GETTEXTLEN: return ListMessage(w, ListOp::GetTextLen, wParam, lParam, sorted);
        case LB_GETITEMDATA: return ListMessage(w, ListOp::GetData, wParam, lParam, sorted);
        case LB_SETITEMDATA: return ListMessage(w, ListOp::SetData, wParam, lParam, sorted);
        case LB_FINDSTRING: return ListMessage(w, ListOp::Find, wParam, lParam, sorted);
        case LB_FINDSTRINGEXACT: return ListMessage(w, ListOp::FindExact, wParam, lParam, sorted);
        case LB_SELECTSTRING: return ListMessage(w, ListOp::Select, wParam, lParam, sorted);
        case LB_GETSEL:
            // Selection is the single curSel, so at most one item reports 1. The second test stops
            // index -1 from matching when nothing is selected.
            return static_cast<int>(static_cast<INT_PTR>(wParam)) == w->curSel && w->curSel >= 0 ? 1 : 0;
        case ZWM_PICK: {
            const int index = static_cast<int>(static_cast<INT_PTR>(wParam));
            if (index < 0 || index >= static_cast<int>(w->items.size())) return FALSE;
            MoveFocus(hwnd);
            if (!(w = Find(hwnd))) return FALSE;
            // Compared before curSel is overwritten: the parent is told only if the selection
            // really moves, and only with LBS_NOTIFY.
            const bool changed = w->curSel != index;
            w->curSel = index;
            NotifyChanged(w);
            if (notify && changed) NotifyParent(w, LBN_SELCHANGE);
            return TRUE;
        }
        case WM_SETFOCUS:
            if (notify) NotifyParent(w, LBN_SETFOCUS);
            return 0;
        case WM_KILLFOCUS:
            if (notify) NotifyParent(w, LBN_KILLFOCUS);
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

LRESULT ScrollProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(hwnd);
    if (!w) return 0;
    switch (message) {
        case WM_CREATE:
            w->minPos = 0;
            w->maxPos = 100;
            return 0;
        case SBM_SETPOS: {
            const int old = w->pos;
            // The position is brought into the range, and the previous one is returned.
            w->pos = ClampRange(static_cast<int>(static_cast<INT_PTR>(wParam)), w->minPos, w->maxPos);
            NotifyChanged(w);
            return old;
        }
        case SBM_GETPOS:
            return w->pos;
        case SBM_SETRANGE:
        case SBM_SETRANGEREDRAW: {
            const int old = w->pos;
            w->minPos = static_cast<int>(static_cast<INT_PTR>(wParam));
            w->maxPos = static_cast<int>(lParam);
            // Done after both bounds are stored, so a position of 80 becomes 50 when the range
            // shrinks to 0 to 50.
            w->pos = ClampRange(w->pos, w->minPos, w->maxPos);
            NotifyChanged(w);
            return old;
        }
        case SBM_GETRANGE:
            if (wParam) *reinterpret_cast<int*>(wParam) = w->minPos;
            if (lParam) *reinterpret_cast<int*>(lParam) = w->maxPos;
            return 0;
        case SBM_SETSCROLLINFO: {
            const auto* si = reinterpret_cast<const SCROLLINFO*>(lParam);
            if (!si) return w->pos;
            // fMask says which fields of the structure count; the others keep their present
            // values.
            if (si->fMask & SIF_RANGE) {
                w->minPos = si->nMin;
                w->maxPos = si->nMax;
            }
            if (si->fMask & SIF_PAGE) {
                w->page = static_cast<int>(si->nPage);
                w->pageSet = true;
            }
            if (si->fMask & SIF_POS) w->pos = si->nPos;
            // Clamped last, so a call that sets range and position together is judged by the new
            // range: 300 survives when 0 to 500 comes with it.
            w->pos = ClampRange(w->pos, w->minPos, w->maxPos);
            NotifyChanged(w);
            return w->pos;
        }
        case SBM_GETSCROLLINFO: {
            auto* si = reinterpret_cast<SCROLLINFO*>(lParam);
            if (!si) return FALSE;
            if (si->fMask & SIF_RANGE) {
                si->nMin = w->minPos;
                si->nMax = w->maxPos;
            }
            if (si->fMask & SIF_PAGE) si->nPage = static_cast<UINT>(w->page);
            if (si->fMask & SIF_POS) si->nPos = w->pos;
            // No separate drag position is kept, so the current position stands in for it.
            if (si->fMask & SIF_TRACKPOS) si->nTrackPos = w->pos;
            return TRUE;
        }
        // The bar does not move itself. It passes the request to the parent, which is expected to
        // set the new position, and then reports the end of scrolling.
        case ZWM_SLIDE: {
            const int request = static_cast<int>(wParam);
            const UINT msg = (w->style & SBS_VERT) ? WM_VSCROLL : WM_HSCROLL;
            if (!w->parent) return FALSE;
            HWND parent = w->parent->handle;
            // Thumb requests alone carry a position. It travels in the high word, so the parent
            // sees 16 bits of it.
            const int pos = (request == SB_THUMBTRACK || request == SB_THUMBPOSITION) ? static_cast<int>(lParam) : 0;
            SendMessageW(parent, msg, MAKEWPARAM(request, pos), reinterpret_cast<LPARAM>(hwnd));
            if (Find(hwnd)) SendMessageW(parent, msg, MAKEWPARAM(SB_ENDSCROLL, 0), reinterpret_cast<LPARAM>(hwnd));
            return TRUE;
        }
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// minPos may be greater than maxPos, so code here goes through ClampRange or orders the bounds
// itself. With UDS_SETBUDDYINT the buddy's text is read before the position is used, as a person
// may have typed into it.
LRESULT UpDownProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(hwnd);
    if (!w) return 0;
    switch (message) {
        case WM_CREATE: {
            w->minPos = 100;  // Windows' default range runs from 100 down to 0
            w->maxPos = 0;
            w->pos = 0;
            if ((w->style & UDS_AUTOBUDDY) && w->parent && w->parent->children.size() >= 2) {
                // Relies on the new control already being the last child, which makes the one
                // before it the buddy.
                Window* prev = w->parent->children[w->parent->children.size() - 2];
                w->buddy = prev->handle;
                const LONG width = w->rect.right - w->rect.left;
                // The control's width is taken out of its buddy: with a width of 16, a buddy from
                // 10 to 110 shrinks to 94 and the up-down covers 94 to 110.
                if (w->style & UDS_ALIGNRIGHT) {
                    prev->rect.right -= width;
                    w->rect = RECT{prev->rect.right, prev->rect.top, prev->rect.right + width, prev->rect.bottom};
                } else if (w->style & UDS_ALIGNLEFT) {
                    prev->rect.left += width;
                    w->rect = RECT{prev->rect.left - width, prev->rect.top, prev->rect.left, prev->rect.bottom};
                }
                NotifyChanged(prev);
            }
            return 0;
        }
        case UDM_SETRANGE:
            // The upper bound is in the low word and the lower bound in the high word, the reverse
            // of TBM_SETRANGE. Both are signed 16-bit values.
            w->maxPos = static_cast<SHORT>(LOWORD(lParam));
            w->minPos = static_cast<SHORT>(HIWORD(lParam));
            NotifyChanged(w);
            return 0;
        case UDM_SETRANGE32:
            w->minPos = static_cast<int>(static_cast<INT_PTR>(wParam));
            w->maxPos = static_cast<int>(lParam);
            NotifyChanged(w);
            return 0;
        case UDM_GETRANGE:
            return MAKELONG(static_cast<SHORT>(w->maxPos), static_cast<SHORT>(w->minPos));
        case UDM_GETRANGE32:
            if (wParam) *reinterpret_cast<int*>(wParam) = w->minPos;
            if (lParam) *reinterpret_cast<int*>(lParam) = w->maxPos;
            return 0;
        case UDM_SETPOS:
        case UDM_SETPOS32: {
            const int old = w->pos;
            // The short form carries a signed 16-bit value, so a low word of 0xFFFF means -1.
            const int v = message == UDM_SETPOS ? static_cast<SHORT>(LOWORD(lParam)) : static_cast<int>(lParam);
            w->pos = ClampRange(v, w->minPos, w->maxPos);
            UpDownShowBuddy(w);
            NotifyChanged(w);
            return old;
        }
        case UDM_GETPOS:
        case UDM_GETPOS32: {
            bool error = false;
            if ((w->style & UDS_SETBUDDYINT) && Find(w->buddy)) {
                int v;
                if (ParseInt(Find(w->buddy)->text, &v)) {
                    w->pos = ClampRange(v, w->minPos, w->maxPos);
                    // A number outside the range is an error even though the position is clamped:
                    // with 1 to 99, the text "150" gives position 99 and the error flag. Text that
                    // is not a number leaves the position alone.
                    error = v != w->pos;
                } else {
                    error = true;
                }
            }
            // The two forms differ in where the error goes: UDM_GETPOS32 writes it through lParam,
            // UDM_GETPOS puts it in the high word.
            if (message == UDM_GETPOS32) {
                if (lParam) *reinterpret_cast<BOOL*>(lParam) = error ? TRUE : FALSE;
                return w->pos;
            }
            return MAKELONG(static_cast<SHORT>(w->pos), error ? 1 : 0);
        }
        case UDM_SETBUDDY: {
            HWND old = w->buddy;
            w->buddy = reinterpret_cast<HWND>(wParam);
            return reinterpret_cast<LRESULT>(old);
        }
        case UDM_GETBUDDY:
            return reinterpret_cast<LRESULT>(w->buddy);
        case ZWM_SPIN: {
            // Only the sign of wParam counts; the step is one, and 0 steps down.
            const int dir = static_cast<int>(static_cast<INT_PTR>(wParam)) > 0 ? 1 : -1;
            if ((w->style & UDS_SETBUDDYINT) && Find(w->buddy)) {
                int v;
                if (ParseInt(Find(w->buddy)->text, &v)) w->pos = ClampRange(v, w->minPos, w->maxPos);
            }
            if (!w->parent) return FALSE;
            HWND parent = w->parent->handle;
            NMUPDOWN nm{};
            nm.hdr.hwndFrom = hwnd;
            nm.hdr.idFrom = static_cast<UINT_PTR>(w->id);
            nm.hdr.code = UDN_DELTAPOS;
            nm.iPos = w->pos;
            // A step up heads for maxPos, so the sign flips when the range is reversed: in the
            // default range from 100 to 0, up gives -1.
            nm.iDelta = w->minPos <= w->maxPos ? dir : -dir;
            if (SendMessageW(parent, WM_NOTIFY, static_cast<WPARAM>(w->id), reinterpret_cast<LPARAM>(&nm)) != 0) {
                return TRUE;  // the parent stopped the change
            }
            if (!(w = Find(hwnd))) return TRUE;
            const int lo = std::min(w->minPos, w->maxPos), hi = std::max(w->minPos, w->maxPos);
            // Uses nm.iDelta and not dir, because the parent may have changed the step in its
            // UDN_DELTAPOS handler.
            int next = w->pos + nm.iDelta;
            // With range 1 to 5 and position 5, a step of +1 gives 1 under UDS_WRAP and stays at 5
            // otherwise.
            if (next < lo) next = (w->style & UDS_WRAP) ? hi : lo;
            if (next > hi) next = (w->style & UDS_WRAP) ? lo : hi;
            w->pos = next;
            // The buddy is updated before the scroll message, so a parent that reads its text in
            // the handler finds the new number.
            UpDownShowBuddy(w);
            NotifyChanged(w);
            const UINT msg = (w->style & UDS_HORZ) ? WM_HSCROLL : WM_VSCROLL;
            SendMessageW(parent, msg, MAKEWPARAM(SB_THUMBPOSITION, static_cast<WORD>(next)), reinterpret_cast<LPARAM>(hwnd));
            if (Find(hwnd)) SendMessageW(parent, msg, MAKEWPARAM(SB_ENDSCROLL, static_cast<WORD>(next)), reinterpret_cast<LPARAM>(hwnd));
            return TRUE;
        }
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

LRESULT TrackProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(hwnd);
    if (!w) return 0;
    // Until a page size is set it follows the range, at a fifth of it but at least 1: 20 for 0 to
    // 100, and 1 for 0 to 3.
    auto pageSize = [&] { return w->pageSet ? w->page : std::max(1, (w->maxPos - w->minPos) / 5); };
    switch (message) {
        case WM_CREATE:
            w->minPos = 0;
            w->maxPos = 100;
            w->line = 1;
            return 0;
        case TBM_GETPOS: return w->pos;
        case TBM_GETRANGEMIN: return w->minPos;
        case TBM_GETRANGEMAX: return w->maxPos;
        case TBM_SETPOS:
            w->pos = ClampRange(static_cast<int>(lParam), w->minPos, w->maxPos);
            NotifyChanged(w);
            return 0;
        case TBM_SETRANGE:
            // Lower bound in the low word, upper bound in the high word, each signed 16-bit.
            w->minPos = static_cast<SHORT>(LOWORD(lParam));
            w->maxPos = static_cast<SHORT>(HIWORD(lParam));
            w->pos = ClampRange(w->pos, w->minPos, w->maxPos);
            NotifyChanged(w);
            return 0;
        case TBM_SETRANGEMIN:
            w->minPos = static_cast<int>(lParam);
            w->pos = ClampRange(w->pos, w->minPos, w->maxPos);
            NotifyChanged(w);
            return 0;
        case TBM_SETRANGEMAX:
            w->maxPos = static_cast<int>(lParam);
            w->pos = ClampRange(w->pos, w->minPos, w->maxPos);
            NotifyChanged(w);
            return 0;
        case TBM_SETPAGESIZE: {
            // Read before page is stored, so the first call returns the size derived from the
            // range.
            const int old = pageSize();
            w->page = static_cast<int>(lParam);
            w->pageSet = true;
            return old;
        }
        case TBM_GETPAGESIZE: return pageSize();
        case TBM_SETLINESIZE: {
            const int old = w->line;
            w->line = static_cast<int>(lParam);
            return old;
        }
        case TBM_GETLINESIZE: return w->line;
        // Unlike the scroll bar, the track bar moves itself first and then tells the parent, which
        // can read the new position with TBM_GETPOS.
        case ZWM_SLIDE: {
            const int request = static_cast<int>(wParam);
            int next = w->pos;
            switch (request) {
                case TB_LINEUP: next -= w->line; break;
                case TB_LINEDOWN: next += w->line; break;
                case TB_PAGEUP: next -= pageSize(); break;
                case TB_PAGEDOWN: next += pageSize(); break;
                case TB_THUMBTRACK:
                case TB_THUMBPOSITION: next = static_cast<int>(lParam); break;
                case TB_TOP: next = w->minPos; break;
                case TB_BOTTOM: next = w->maxPos; break;
                // An unknown request is refused before the focus moves or anything changes.
                default: return FALSE;
            }
            MoveFocus(hwnd);
            if (!(w = Find(hwnd)) || !w->parent) return FALSE;
            // The target may lie outside the range, for instance a page down near the end, and is
            // brought back here.
            w->pos = ClampRange(next, w->minPos, w->maxPos);
            NotifyChanged(w);
            HWND parent = w->parent->handle;
            const UINT msg = (w->style & TBS_VERT) ? WM_VSCROLL : WM_HSCROLL;
            const bool thumb = request == TB_THUMBTRACK || request == TB_THUMBPOSITION;
            // Thumb requests send the clamped position, not the one asked for; the others send 0.
            SendMessageW(parent, msg, MAKEWPARAM(request, thumb ? static_cast<WORD>(w->pos) : 0),
                         reinterpret_cast<LPARAM>(hwnd));
            if (Find(hwnd)) SendMessageW(parent, msg, MAKEWPARAM(TB_ENDTRACK, 0), reinterpret_cast<LPARAM>(hwnd));
            return TRUE;
        }
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

LRESULT TabProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(hwnd);
    if (!w) return 0;
    // The strip itself changes nothing on a pick: it hands the index to the property sheet, its
    // parent, and returns the sheet's answer.
    if (message == ZWM_PICK) {
        if (!w->parent) return FALSE;
        return SendMessageW(w->parent->handle, ZWM_SHEETTAB, wParam, 0);
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace zplat::wnd

using namespace zplat::wnd;

// SB_CTL means hwnd is itself a scroll bar and is asked by message. Other values of bar are not
// told apart: one set of pos, minPos and maxPos in the window's record serves them.
int SetScrollPos(HWND hwnd, int bar, int pos, BOOL /*redraw*/) {
    Window* w = Find(hwnd);
    if (!w) return 0;
    if (bar == SB_CTL) return static_cast<int>(SendMessageW(hwnd, SBM_SETPOS, static_cast<WPARAM>(pos), TRUE));
    const int old = w->pos;
    w->pos = std::clamp(pos, std::min(w->minPos, w->maxPos), std::max(w->minPos, w->maxPos));
    return old;
}

int GetScrollPos(HWND hwnd, int bar) {
    Window* w = Find(hwnd);
    if (!w) return 0;
    if (bar == SB_CTL) return static_cast<int>(SendMessageW(hwnd, SBM_GETPOS, 0, 0));
    return w->pos;
}

BOOL SetScrollRange(HWND hwnd, int bar, int minPos, int maxPos, BOOL /*redraw*/) {
    Window* w = Find(hwnd);
    if (!w) return FALSE;
    if (bar == SB_CTL) {
        // A negative bound survives the trip through WPARAM, because ScrollProc casts it back by
        // way of INT_PTR.
        SendMessageW(hwnd, SBM_SETRANGE, static_cast<WPARAM>(minPos), maxPos);
        return TRUE;
    }
    w->minPos = minPos;
    w->maxPos = maxPos;
    return TRUE;
}

BOOL GetScrollRange(HWND hwnd, int bar, int* minPos, int* maxPos) {
    Window* w = Find(hwnd);
    // Both pointers are required here, whereas SBM_GETRANGE itself accepts a null for either.
    if (!w || !minPos || !maxPos) return FALSE;
    if (bar == SB_CTL) {
        SendMessageW(hwnd, SBM_GETRANGE, reinterpret_cast<WPARAM>(minPos), reinterpret_cast<LPARAM>(maxPos));
        return TRUE;
    }
    *minPos = w->minPos;
    *maxPos = w->maxPos;
    return TRUE;
}

// Returns the position after the change. For a window's own bars the range and position are taken
// from info, and the page is not.
int SetScrollInfo(HWND hwnd, int bar, LPCSCROLLINFO info, BOOL redraw) {
    if (!Find(hwnd) || !info) return 0;
    if (bar == SB_CTL) return static_cast<int>(SendMessageW(hwnd, SBM_SETSCROLLINFO, static_cast<WPARAM>(redraw),
                                                            reinterpret_cast<LPARAM>(info)));
    // The range must be set first, since SetScrollPos clamps to the range in force.
    if (info->fMask & SIF_RANGE) SetScrollRange(hwnd, bar, info->nMin, info->nMax, redraw);
    if (info->fMask & SIF_POS) SetScrollPos(hwnd, bar, info->nPos, redraw);
    return GetScrollPos(hwnd, bar);
}

// For a window's own bars, nPage and nTrackPos keep what the caller had in them; a scroll bar
// control fills them if fMask asks.
BOOL GetScrollInfo(HWND hwnd, int bar, LPSCROLLINFO info) {
    Window* w = Find(hwnd);
    if (!w || !info) return FALSE;
    if (bar == SB_CTL) return static_cast<BOOL>(SendMessageW(hwnd, SBM_GETSCROLLINFO, 0, reinterpret_cast<LPARAM>(info)));
    if (info->fMask & SIF_RANGE) {
        info->nMin = w->minPos;
        info->nMax = w->maxPos;
    }
    if (info->fMask & SIF_POS) info->nPos = w->pos;
    return TRUE;
}

void InitCommonControls() {}
// Checks only that the pointer is not null; the classes asked for are not looked at.
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) { return init ? TRUE : FALSE; }
