// The headless person of the dialog layer: drives controls as a person's
// input would and reads back what they show (zplat/dialogs.h).
#include "win32/kernel.h"
#include "wnd_internal.h"
#include "zplat/dialogs.h"

namespace zplat {

using wnd::Find;
using wnd::Window;

namespace {

// The control, when a person could work it now.
Window* Workable(HWND dialog, int id) {
    // The lookup is repeated on every call, so nothing is cached between calls. Hidden and
    // disabled controls come back as null, and the driving functions turn that into FALSE.
    HWND c = GetDlgItem(dialog, id);
    Window* w = Find(c);
    if (!w || !IsWindowEnabled(c) || !IsWindowVisible(c)) return nullptr;
    return w;
}

// The argument, usually a SendMessageW call, has finished before the posted messages are pumped.
// Work that a handler posted in response has therefore run by the time the caller reads the dialog
// back.
BOOL Done(LRESULT r) {
    wnd::PumpPosted();
    return r ? TRUE : FALSE;
}

}  // namespace

BOOL DlgClick(HWND dialog, int id) {
    Window* w = Workable(dialog, id);
    if (!w || !(wnd::ClassIs(w, u"Button") || wnd::ClassIs(w, u"Static"))) return FALSE;
    return Done(SendMessageW(w->handle, ZWM_CLICK, 0, 0));
}

BOOL DlgSelect(HWND dialog, int id, int index) {
    Window* w = Workable(dialog, id);
    if (!w || !(wnd::ClassIs(w, u"ComboBox") || wnd::ClassIs(w, u"ListBox") || wnd::ClassIs(w, u"SysTabControl32")))
        return FALSE;
    return Done(SendMessageW(w->handle, ZWM_PICK, static_cast<WPARAM>(index), 0));
}

// The match is exact, case included, and the first of several equal items wins. DlgSelect then
// applies the class and usability checks.
BOOL DlgSelectText(HWND dialog, int id, std::u16string_view text) {
    const auto items = DlgItems(dialog, id);
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i] == text) return DlgSelect(dialog, id, static_cast<int>(i));
    }
    return FALSE;
}

// Moves the focus first, as a person would, then types one UTF-16 unit at a time. Handlers run in
// between and may destroy the control, so after the focus move only the handle is used, not w.
BOOL DlgType(HWND dialog, int id, std::u16string_view text) {
    Window* w = Workable(dialog, id);
    if (!w || !wnd::ClassIs(w, u"Edit") || (w->style & ES_READONLY)) return FALSE;
    HWND h = w->handle;
    wnd::MoveFocus(h);
    // The focus change itself may have removed the control. Done(0) still pumps what that change
    // posted, but reports FALSE.
    if (!Find(h)) return Done(0);
    SendMessageW(h, ZWM_SELECTALL, 0, 0);
    for (char16_t ch : text) {
        // A handler may close or disable the control halfway through. Typing then stops, and the
        // call still returns TRUE.
        if (!Find(h) || !IsWindowEnabled(h)) break;
        SendMessageW(h, ZWM_TYPECHAR, ch, 0);
    }
    return Done(1);
}

// Unlike DlgType, this types over a range the caller gives, and it leaves the focus alone when the
// control already has it.
BOOL DlgTypeAt(HWND dialog, int id, DWORD selStart, DWORD selEnd, std::u16string_view text) {
    Window* w = Workable(dialog, id);
    if (!w || !wnd::ClassIs(w, u"Edit") || (w->style & ES_READONLY)) return FALSE;
    HWND h = w->handle;
    if (GetFocus() != h) wnd::MoveFocus(h);
    if (!Find(h)) return Done(0);
    SendMessageW(h, EM_SETSEL, selStart, static_cast<LPARAM>(selEnd));
    // Character 8 is backspace, so an empty text sends one backspace to the selection just set.
    if (text.empty()) return Done(SendMessageW(h, ZWM_TYPECHAR, 8, 0));
    for (char16_t ch : text) {
        if (!Find(h) || !IsWindowEnabled(h)) break;
        SendMessageW(h, ZWM_TYPECHAR, ch, 0);
    }
    return Done(1);
}

// Only the control that holds the focus can be left. For any other one nothing happens and the
// result is FALSE.
BOOL DlgLeave(HWND dialog, int id) {
    HWND c = GetDlgItem(dialog, id);
    if (!c || GetFocus() != c) return FALSE;
    wnd::MoveFocus(nullptr);
    return Done(1);
}

BOOL DlgSpin(HWND dialog, int id, int steps) {
    Window* w = Workable(dialog, id);
    if (!w || !wnd::ClassIs(w, UPDOWN_CLASSW) || steps == 0) return FALSE;
    HWND h = w->handle;
    const int n = steps < 0 ? -steps : steps;
    // Sends one message per step: steps = -3 sends -1 three times. The handle is looked up again
    // before each, because a handler may destroy the control.
    for (int i = 0; i < n && Find(h); ++i) SendMessageW(h, ZWM_SPIN, static_cast<WPARAM>(steps > 0 ? 1 : -1), 0);
    return Done(1);
}

BOOL DlgSlide(HWND dialog, int id, int request, int pos) {
    Window* w = Workable(dialog, id);
    if (!w || !(wnd::ClassIs(w, TRACKBAR_CLASSW) || wnd::ClassIs(w, u"ScrollBar"))) return FALSE;
    return Done(SendMessageW(w->handle, ZWM_SLIDE, static_cast<WPARAM>(request), pos));
}

// The readers from here on skip the Workable test, so hidden and disabled controls can be read
// too.
bool DlgExists(HWND dialog, int id) { return GetDlgItem(dialog, id) != nullptr; }
bool DlgEnabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }
bool DlgVisible(HWND dialog, int id) { return IsWindowVisible(GetDlgItem(dialog, id)) != FALSE; }
UINT DlgChecked(HWND dialog, int id) { return IsDlgButtonChecked(dialog, id); }

std::u16string DlgText(HWND dialog, int id) {
    HWND c = GetDlgItem(dialog, id);
    if (!c) return {};
    const int n = GetWindowTextLengthW(c);
    // One extra unit leaves room for the terminator that GetWindowTextW writes. The resize below
    // cuts it off again, along with any surplus if fewer units were copied.
    std::u16string s(static_cast<size_t>(n) + 1, u'\0');
    const int got = GetWindowTextW(c, s.data(), n + 1);
    s.resize(static_cast<size_t>(got < 0 ? 0 : got));
    return s;
}

std::vector<std::u16string> DlgItems(HWND dialog, int id) {
    std::vector<std::u16string> out;
    if (Window* w = Find(GetDlgItem(dialog, id))) {
        for (const auto& it : w->items) out.push_back(it.text);
    }
    return out;
}

int DlgCurSel(HWND dialog, int id) {
    Window* w = Find(GetDlgItem(dialog, id));
    return w ? w->curSel : CB_ERR;
}

int DlgPos(HWND dialog, int id) {
    Window* w = Find(GetDlgItem(dialog, id));
    return w ? w->pos : 0;
}

HWND DlgFocus() { return GetFocus(); }

std::u16string WindowClass(HWND hwnd) {
    Window* w = Find(hwnd);
    return w ? w->cls : std::u16string();
}

COLORREF DialogBackground() { return 0x00F0F0F0; }

// Has the dialog paint one owner-drawn control into a memory bitmap and returns the pixels. A
// missing control, an empty client area or a failed GDI step gives a default Picture.
Picture DlgDrawItem(HWND dialog, int id) {
    Picture pic;
    HWND c = GetDlgItem(dialog, id);
    Window* w = Find(c);
    if (!w) return pic;
    RECT rc;
    GetClientRect(c, &rc);
    const int width = rc.right, height = rc.bottom;
    if (width <= 0 || height <= 0) return pic;
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, width, height);
    ReleaseDC(nullptr, screen);
    if (!dc || !bmp) {
        if (dc) DeleteDC(dc);
        if (bmp) DeleteObject(bmp);
        return pic;
    }
    HGDIOBJ old = SelectObject(dc, bmp);
    // Pixels that the dialog's handler leaves unpainted show the dialog colour instead of
    // undefined bitmap contents.
    HBRUSH bg = CreateSolidBrush(DialogBackground());
    FillRect(dc, &rc, bg);
    DeleteObject(bg);
    DRAWITEMSTRUCT dis{};
    dis.CtlType = wnd::ClassIs(w, u"Static") ? ODT_STATIC : ODT_BUTTON;
    dis.CtlID = static_cast<UINT>(id);
    dis.itemAction = ODA_DRAWENTIRE;
    dis.itemState = (IsWindowEnabled(c) ? 0 : ODS_DISABLED) | (GetFocus() == c ? ODS_FOCUS : 0) |
                    (w->pressed ? ODS_SELECTED : 0);
    dis.hwndItem = c;
    dis.hDC = dc;
    dis.rcItem = rc;
    SendMessageW(dialog, WM_DRAWITEM, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(&dis));
    // GetDIBits requires that the bitmap is not selected into a device context, and DeleteObject
    // fails on a selected one, so the old object goes back first.
    SelectObject(dc, old);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = width;
    // A negative height asks for rows from top to bottom, so pixel 0 is the top left corner.
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    std::vector<BYTE> raw(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    if (GetDIBits(dc, bmp, 0, static_cast<UINT>(height), raw.data(), &bi, DIB_RGB_COLORS) == height) {
        pic.width = width;
        pic.height = height;
        pic.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
        for (size_t i = 0; i < pic.pixels.size(); ++i) {
            const BYTE* p = &raw[i * 4];
            // The bytes come as blue, green, red and unused, while a COLORREF holds red in its low
            // byte. Bytes 10 20 30 (hex) become 0x00102030.
            pic.pixels[i] = static_cast<COLORREF>(p[2] | (p[1] << 8) | (p[0] << 16));
        }
    }
    DeleteObject(bmp);
    DeleteDC(dc);
    return pic;
}

}  // namespace zplat
