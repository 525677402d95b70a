// Dialogs of the dialog layer: module resources (templates, strings,
// bitmaps), dialogs made from templates, the dialog class's default
// handling, modal loops, message boxes and the open-file dialog.
#include "handles.h"
#include "win32/kernel.h"
#include "win32/strings.h"
#include "wnd_internal.h"
#include "zplat/dialogs.h"
#include "zplat/root.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <unistd.h>

namespace zplat {
namespace wnd {
namespace {

// Keeps one resource table per module and turns table entries into windows, strings and bitmaps. A
// dialog call looks up its template, CreateFromTemplate measures the font, builds the hidden
// dialog and its controls and sends WM_INITDIALOG, and a modal call then runs RunModal until
// EndDialog has marked the window ended. Modal loops, message boxes and the file dialog take their
// answer from a script set on the calling thread, else from the registered front end, else from a
// built-in fallback. The resource map is shared by threads under g_resMutex, while scripts, the
// message box log and the dialog error are separate for each thread.
const char16_t kDefaultFace[] = u"DejaVu Sans";
const int kDefaultPoint = 8;

std::mutex g_resMutex;
// The map is allocated once and never freed, so it is usable from static constructors and
// destructors in any order. Hold g_resMutex while using the returned reference.
std::map<std::string, const ZMODULERES*>& Resources() {
    static auto* m = new std::map<std::string, const ZMODULERES*>();
    return *m;
}

// Keyed by the module's host file, so a change of the machine root (tests)
// doesn't lose a table registered at load time.
std::string ModuleKeyOf(HINSTANCE instance) { return ModuleRealPath(reinterpret_cast<HMODULE>(instance)); }

// The key is worked out before the lock is taken, so the mutex covers only the map lookup. The
// table pointer is used after the lock is released, so a registered table has to stay alive and
// unchanged.
const ZMODULERES* ResourcesOf(HINSTANCE instance) {
    const std::string key = ModuleKeyOf(instance);
    std::lock_guard<std::mutex> lock(g_resMutex);
    auto it = Resources().find(key);
    return it == Resources().end() ? nullptr : it->second;
}

thread_local ModalScript t_modalScript;
thread_local MessageBoxScript t_boxScript;
thread_local OpenFileScript t_fileScript;
thread_local std::vector<MessageBoxCall> t_boxLog;
thread_local DWORD t_dlgError = 0;

// A window that no longer exists counts as ended, so a modal loop also stops when a handler
// destroys the dialog outright.
bool DialogEnded(HWND hwnd) {
    Window* w = Find(hwnd);
    return !w || w->ended;
}

}  // namespace

// Measures the average letter width and the height of a font, the pixel base for dialog units, and
// caches the pair by face and point size. If measuring fails, 6 by 13 is used, and that fallback
// is cached too.
void FontBaseUnits(const std::u16string& face, int point, int* baseX, int* baseY) {
    static std::mutex m;
    static std::map<std::pair<std::u16string, int>, std::pair<int, int>> cache;
    {
        // The lock is dropped before measuring, so two threads may measure the same font at once;
        // both then store a result under the same key.
        std::lock_guard<std::mutex> lock(m);
        auto it = cache.find({face, point});
        if (it != cache.end()) {
            *baseX = it->second.first;
            *baseY = it->second.second;
            return;
        }
    }
    int bx = 6, by = 13;
    HDC dc = CreateCompatibleDC(nullptr);
    if (dc) {
        LOGFONTW lf{};
        // A negative height asks for character height rather than cell height. At 96 dpi, 8 points
        // give MulDiv(8, 96, 72) = 11, so lfHeight is -11.
        lf.lfHeight = -MulDiv(point, 96, 72);
        lf.lfWeight = FW_NORMAL;
        // One place is left for the terminator that the zeroed LOGFONTW already holds; a longer
        // face name is cut.
        const size_t n = std::min<size_t>(face.size(), LF_FACESIZE - 1);
        std::copy(face.begin(), face.begin() + static_cast<long>(n), lf.lfFaceName);
        HFONT font = CreateFontIndirectW(&lf);
        HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
        TEXTMETRICW tm{};
        SIZE ext{};
        const char16_t letters[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        if (font && GetTextMetricsW(dc, &tm) && GetTextExtentPoint32W(dc, letters, 52, &ext) && ext.cx > 0) {
            // This is the width of 52 letters divided by 52, rounded to nearest in integer steps:
            // 338 pixels give 338 / 26 = 13, then (13 + 1) / 2 = 7.
            bx = (ext.cx / 26 + 1) / 2;
            by = tm.tmHeight;
        }
        // The font has to be deselected before it is deleted, because GDI doesn't delete an object
        // that is still selected into a device context.
        if (old) SelectObject(dc, old);
        if (font) DeleteObject(font);
        DeleteDC(dc);
    }
    std::lock_guard<std::mutex> lock(m);
    cache[{face, point}] = {bx, by};
    *baseX = bx;
    *baseY = by;
}

// Offers each message to the dialog's own procedure first and applies the default handling only
// when that returns zero.
LRESULT DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(hwnd);
    if (!w) return 0;
    DLGPROC proc = w->dlgProc;
    const INT_PTR r = proc ? proc(hwnd, message, wParam, lParam) : FALSE;
    // The procedure may have destroyed the window, so the pointer from before the call can't be
    // reused and is looked up again.
    if (!(w = Find(hwnd))) return r;
    if (r) {
        // For these messages the procedure's return value is itself the answer. For others a
        // nonzero return only means "handled", and the real result is read from the first extra
        // slot, or is 0 if the window has none.
        switch (message) {
            case WM_INITDIALOG:
            case 0x0039 /* WM_COMPAREITEM */:
            case 0x002E /* WM_VKEYTOITEM */:
            case 0x002F /* WM_CHARTOITEM */:
                return r;
            default:
                return w->extra.empty() ? 0 : w->extra[0];
        }
    }
    switch (message) {
        case WM_CLOSE:
            // A dialog closes as its Cancel button would.
            SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(hwnd, IDCANCEL)));
            return 0;
        case WM_INITDIALOG:
            return TRUE;
        case WM_NOTIFY:
        case WM_COMMAND:
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// Builds the dialog and its controls from a template and returns it still hidden, so callers
// decide when to show it. Returns null if the template is null, a window can't be created, or the
// dialog is destroyed while it is being set up.
HWND CreateFromTemplate(HINSTANCE instance, const ZDLGTEMPLATE* tpl, HWND parent, DLGPROC proc, LPARAM param,
                        bool asChild) {
    if (!tpl) return nullptr;
    const std::u16string face = tpl->fontFace && *tpl->fontFace ? tpl->fontFace : kDefaultFace;
    const int point = tpl->fontPoint ? tpl->fontPoint : kDefaultPoint;
    int bx, by;
    FontBaseUnits(face, point, &bx, &by);
    // Horizontal units are quarters of the base width and vertical units eighths of the base
    // height. With a 6 by 13 base, a 50 by 14 unit button becomes 75 by 23 pixels, as MulDiv
    // rounds to nearest.
    auto px = [&](int v) { return MulDiv(v, bx, 4); };
    auto py = [&](int v) { return MulDiv(v, by, 8); };
    // WS_VISIBLE is removed so that the user doesn't see the dialog before its controls exist and
    // WM_INITDIALOG has run.
    DWORD style = tpl->style & ~static_cast<DWORD>(WS_VISIBLE);
    // The caller's choice overrides the template: an embedded dialog loses its frame styles, and a
    // top-level one becomes a popup even if the template says WS_CHILD.
    if (asChild) {
        style = (style & ~static_cast<DWORD>(WS_POPUP | WS_CAPTION | WS_SYSMENU)) | WS_CHILD;
    } else {
        style = (style & ~static_cast<DWORD>(WS_CHILD)) | WS_POPUP;
    }
    HWND hwnd = CreateWindowExW(tpl->exStyle, WC_DIALOG, tpl->caption ? tpl->caption : u"", style, px(tpl->x),
                                py(tpl->y), px(tpl->cx), py(tpl->cy), parent, nullptr, instance, nullptr);
    Window* w = Find(hwnd);
    if (!w) return nullptr;
    // The procedure is attached only now, so it sees no messages sent during CreateWindowExW
    // above; DialogProc copes with a null procedure.
    w->dlgProc = proc;
    w->fontFace = face;
    w->fontPoint = point;
    w->baseX = bx;
    w->baseY = by;
    HWND firstTab = nullptr;
    for (UINT i = 0; i < tpl->itemCount; ++i) {
        const ZDLGITEM& it = tpl->items[i];
        const int x = px(it.x), y = py(it.y);
        // For a child window the menu argument carries the control id, which GetDlgItem later
        // matches.
        HWND c = CreateWindowExW(it.exStyle, it.cls, it.text, it.style | WS_CHILD | WS_VISIBLE, x, y, px(it.cx),
                                 py(it.cy), hwnd, reinterpret_cast<HMENU>(static_cast<intptr_t>(it.id)), instance,
                                 nullptr);
        // A dialog with a missing control is not handed out: one failure destroys the window
        // together with the controls made so far.
        if (!c) {
            DestroyWindow(hwnd);
            return nullptr;
        }
        // Remembers the first enabled tab stop in template order; it goes to WM_INITDIALOG as
        // wParam and is the candidate for the initial focus.
        if (!firstTab && (it.style & WS_TABSTOP) && !(it.style & WS_DISABLED)) firstTab = c;
    }
    const LRESULT focus = SendMessageW(hwnd, WM_INITDIALOG, reinterpret_cast<WPARAM>(firstTab), param);
    // The WM_INITDIALOG handler may have destroyed the dialog.
    if (!Find(hwnd)) return nullptr;
    if (focus && firstTab && !asChild && Find(firstTab)) {
        SetFocus(firstTab);
        // An edit control that gets the initial focus has all its text selected, so typing
        // replaces it.
        if (ClassIs(Find(firstTab), u"Edit")) SendMessageW(firstTab, EM_SETSEL, 0, -1);
    }
    // Moving the focus and selecting text run handlers too, so the window is checked once more
    // before its handle is returned.
    return Find(hwnd) ? hwnd : nullptr;
}

// Runs a modal window until `ended` says so. The thread's script comes first, then the front end;
// if either returns with the window still open, `cancel` is called to close it.
void RunModal(HWND top, bool (*ended)(HWND), const std::function<void(HWND)>& cancel) {
    // Messages posted during creation are delivered first, since they may already end the dialog
    // and leave nothing to ask.
    PumpPosted();
    if (ended(top)) return;
    if (t_modalScript) {
        ModalScript script = t_modalScript;  // a script may replace itself
        script(top);
        PumpPosted();
        if (!ended(top)) cancel(top);
        return;
    }
    if (DialogFrontEnd* fe = GetDialogFrontEnd()) {
        fe->RunModal(top, ended);
        if (!ended(top)) cancel(top);
        return;
    }
    // With neither script nor front end nobody can answer, so the dialog is cancelled at once
    // instead of waiting forever.
    cancel(top);
}

}  // namespace wnd

// Applies to dialogs run on the calling thread only; an empty function switches scripting off
// again.
void SetModalScript(ModalScript script) { wnd::t_modalScript = std::move(script); }
void SetMessageBoxAnswer(MessageBoxScript script) { wnd::t_boxScript = std::move(script); }
// Returns the live log, not a copy: a later MessageBoxW or ClearMessageBoxLog on this thread
// changes it.
const std::vector<MessageBoxCall>& MessageBoxLog() { return wnd::t_boxLog; }
void ClearMessageBoxLog() { wnd::t_boxLog.clear(); }
void SetOpenFileAnswer(OpenFileScript script) { wnd::t_fileScript = std::move(script); }

}  // namespace zplat

using namespace zplat;
using namespace zplat::wnd;

// Stores the pointer without copying the table. Registering again from the same module replaces
// the earlier entry.
BOOL ZplatRegisterModuleResources(const ZMODULERES* resources) {
    if (!resources) return FALSE;
    Dl_info info{};
    std::string real;
    // The table's own address tells which loaded file contains it, so the caller needs no module
    // handle. The path is resolved with realpath because it has to equal the key that ModuleKeyOf
    // builds at lookup.
    if (dladdr(static_cast<const void*>(resources), &info) && info.dli_fname && *info.dli_fname) {
        if (char* r = realpath(info.dli_fname, nullptr)) {
            real = r;
            // realpath with a null buffer allocates the result with malloc, so it is released
            // here.
            free(r);
        }
    }
    if (real.empty()) real = ModuleRealPath(nullptr);  // the program itself
    const std::string key = real;
    std::lock_guard<std::mutex> lock(g_resMutex);
    Resources()[key] = resources;
    return TRUE;
}

const ZDLGTEMPLATE* ZplatFindDialogTemplate(HINSTANCE instance, LPCWSTR templateName) {
    const ZMODULERES* res = ResourcesOf(instance);
    // Templates are found by integer id only; a name given as a string finds nothing.
    if (!res || !IS_INTRESOURCE(templateName)) return nullptr;
    const auto id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(templateName));
    for (UINT i = 0; i < res->dialogCount; ++i) {
        if (res->dialogs[i].id == id) return &res->dialogs[i];
    }
    return nullptr;
}

// Copies a string resource and returns its length without the terminator, or 0 with an empty
// buffer and the last error set if the id isn't found. Entries with a null text are passed over.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int capacity) {
    if (!buffer) return 0;
    const ZMODULERES* res = ResourcesOf(instance);
    const ZSTRINGRES* hit = nullptr;
    for (UINT i = 0; res && i < res->stringCount; ++i) {
        if (res->strings[i].id == id && res->strings[i].text) {
            hit = &res->strings[i];
            break;
        }
    }
    if (!hit) {
        if (capacity > 0) buffer[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    const std::u16string text = hit->text;
    // With capacity 0, `buffer` is really the address of a pointer, which receives the table's own
    // text. The caller must neither change nor free that text.
    if (capacity == 0) {
        *reinterpret_cast<LPCWSTR*>(buffer) = hit->text;
        return static_cast<int>(text.size());
    }
    // Longer text is cut to leave room for the terminator: "Cancel" with capacity 4 gives "Can"
    // and returns 3.
    const int n = std::min<int>(static_cast<int>(text.size()), capacity - 1);
    std::copy(text.begin(), text.begin() + n, buffer);
    buffer[n] = 0;
    return n;
}

// Decodes an uncompressed BMP file image from the table into a bitmap: 1 bit per pixel stays
// monochrome, other depths become 32-bit. The rows are always passed on top-down.
HBITMAP LoadBitmapW(HINSTANCE instance, LPCWSTR name) {
    const ZMODULERES* res = ResourcesOf(instance);
    if (!res || !IS_INTRESOURCE(name)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    const auto id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
    const ZBITMAPRES* hit = nullptr;
    for (UINT i = 0; i < res->bitmapCount; ++i) {
        // The loop doesn't stop at a match, so of several entries with the same id the last one
        // wins.
        if (res->bitmaps[i].id == id) hit = &res->bitmaps[i];
    }
    // 54 bytes are the 14-byte file header plus the 40-byte info header, which the fixed offsets
    // below read without further checks.
    if (!hit || !hit->data || hit->size < 54) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // Values are put together byte by byte, as BMP fields are little-endian and u32 fields such as
    // the one at offset 10 aren't aligned.
    auto u16 = [&](size_t at) { return static_cast<uint32_t>(hit->data[at] | (hit->data[at + 1] << 8)); };
    auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
    if (u16(0) != 0x4D42) return nullptr;
    const uint32_t offBits = u32(10), hdrSize = u32(14);
    const int32_t width = static_cast<int32_t>(u32(18));
    const int32_t rawHeight = static_cast<int32_t>(u32(22));
    const uint32_t bpp = u16(28), compression = u32(30);
    uint32_t colors = u32(46);
    // The size limits keep the later size arithmetic small and let a negative height be negated
    // without overflow.
    if (width <= 0 || rawHeight == 0 || width > 16384 || rawHeight > 16384 || rawHeight < -16384 || compression != 0)
        return nullptr;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return nullptr;
    const int height = rawHeight < 0 ? -rawHeight : rawHeight;
    // A colour count of 0 means the full palette for the depth, for example 256 entries at 8 bits.
    if (bpp <= 8 && colors == 0) colors = 1u << bpp;
    const size_t palAt = 14 + hdrSize;
    // BMP rows are padded to four bytes: 10 pixels at 24 bits are 240 bits, which gives (240 + 31)
    // / 32 = 8 words or 32 bytes.
    const size_t stride = ((static_cast<size_t>(width) * bpp + 31) / 32) * 4;
    // All rows have to lie within the resource, because `pixel` reads them without bounds checks.
    if (offBits + stride * static_cast<size_t>(height) > hit->size || (bpp <= 8 && palAt + colors * 4 > hit->size))
        return nullptr;
    auto paletteColor = [&](uint32_t index) -> uint32_t {  // 0x00RRGGBB
        // Pixel data may name a colour beyond a short palette, such as index 12 with 10 colours;
        // it is read as black.
        if (index >= colors) return 0;
        const BYTE* p = hit->data + palAt + index * 4;
        return static_cast<uint32_t>(p[2] << 16 | p[1] << 8 | p[0]);
    };
    auto pixel = [&](int x, int y) -> uint32_t {
        // A positive height means the file stores the bottom row first, so row 0 of the picture is
        // the last one stored. A negative height means top-down order.
        const int row = rawHeight < 0 ? y : height - 1 - y;
        const BYTE* r = hit->data + offBits + stride * static_cast<size_t>(row);
        switch (bpp) {
            // The leftmost pixel sits in the highest bits of a byte, at 1 and at 4 bits per pixel
            // alike.
            case 1: return paletteColor((r[x / 8] >> (7 - x % 8)) & 1);
            case 4: return paletteColor((r[x / 2] >> (x % 2 ? 0 : 4)) & 15);
            case 8: return paletteColor(r[x]);
            case 24: return static_cast<uint32_t>(r[x * 3 + 2] << 16 | r[x * 3 + 1] << 8 | r[x * 3]);
            default: return static_cast<uint32_t>(r[x * 4 + 2] << 16 | r[x * 4 + 1] << 8 | r[x * 4]);
        }
    };
    if (bpp == 1) {
        // A monochrome resource stays monochrome (masks): 1 is white.
        const size_t ddbStride = ((static_cast<size_t>(width) + 15) / 16) * 2;
        std::vector<BYTE> bits(ddbStride * static_cast<size_t>(height), 0);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const uint32_t c = pixel(x, y);
                // The palette may hold any two colours, so each is weighed by brightness. Pure red
                // gives 255 * 30 / 100 = 76, below 128, and becomes black.
                const int lum = static_cast<int>(((c >> 16) & 255) * 30 + ((c >> 8) & 255) * 59 + (c & 255) * 11) / 100;
                if (lum >= 128) bits[ddbStride * static_cast<size_t>(y) + static_cast<size_t>(x / 8)] |= static_cast<BYTE>(0x80 >> (x % 8));
            }
        }
        return CreateBitmap(width, height, 1, 1, bits.data());
    }
    std::vector<BYTE> bits(static_cast<size_t>(width) * 4 * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t c = pixel(x, y);
            BYTE* p = &bits[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
            // A 32-bit pixel is stored as blue, green, red and an unused zero byte.
            p[0] = static_cast<BYTE>(c & 255);
            p[1] = static_cast<BYTE>((c >> 8) & 255);
            p[2] = static_cast<BYTE>((c >> 16) & 255);
            p[3] = 0;
        }
    }
    return CreateBitmap(width, height, 1, 32, bits.data());
}

// Creates a modeless dialog. It is shown only after WM_INITDIALOG has run, and only if the
// template has WS_VISIBLE.
HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param) {
    const ZDLGTEMPLATE* tpl = ZplatFindDialogTemplate(instance, templateName);
    if (!tpl) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    const bool asChild = (tpl->style & WS_CHILD) != 0;
    HWND h = CreateFromTemplate(instance, tpl, parent, proc, param, asChild);
    if (h && (tpl->style & WS_VISIBLE)) ShowWindow(h, SW_SHOWNORMAL);
    return h;
}

// Runs a dialog modally and returns the value given to EndDialog, -1 if the dialog couldn't be
// created, or 0 if the window was destroyed without EndDialog's result being left to read.
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param) {
    const ZDLGTEMPLATE* tpl = ZplatFindDialogTemplate(instance, templateName);
    if (!tpl) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    HWND h = CreateFromTemplate(instance, tpl, parent, proc, param, false);
    if (!h) return -1;
    Window* w = Find(h);
    // Set after WM_INITDIALOG has already run. From here on EndDialog leaves the window alone, and
    // this function destroys it.
    w->modal = true;
    // Only an owner that this call disabled is enabled again, so an owner already disabled, say by
    // an outer modal dialog, stays that way.
    const bool ownerWasEnabled = parent && IsWindowEnabled(parent);
    if (ownerWasEnabled) EnableWindow(parent, FALSE);
    // A procedure may call EndDialog from WM_INITDIALOG; such a dialog is never shown, and
    // RunModal returns at once.
    if (!w->ended) ShowWindow(h, SW_SHOWNORMAL);
    RunModal(h, DialogEnded, [](HWND d) {
        // Cancelling goes through the dialog's procedure first, so its own Cancel handling runs.
        // If it ignores the command, EndDialog forces the end with IDCANCEL.
        SendMessageW(d, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(d, IDCANCEL)));
        if (!DialogEnded(d)) EndDialog(d, IDCANCEL);
    });
    INT_PTR result = 0;
    if ((w = Find(h))) {
        result = w->endResult;
        DestroyWindow(h);
    }
    if (ownerWasEnabled && IsWindow(parent)) EnableWindow(parent, TRUE);
    return result;
}

// Only marks the dialog as ended and stores the result; the window is not destroyed here. A
// non-modal one is hidden, while for a modal one RunModal sees the flag and DialogBoxParamW cleans
// up.
BOOL EndDialog(HWND dialog, INT_PTR result) {
    Window* w = Find(dialog);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    w->ended = true;
    w->endResult = result;
    if (!w->modal) ShowWindow(dialog, SW_HIDE);
    return TRUE;
}

// Searches direct children only, and the first match wins if an id occurs twice.
HWND GetDlgItem(HWND dialog, int id) {
    Window* w = Find(dialog);
    if (!w) return nullptr;
    for (Window* c : w->children) {
        if (c->child && c->id == id) return c->handle;
    }
    return nullptr;
}

int GetDlgCtrlID(HWND hwnd) {
    Window* w = Find(hwnd);
    return w && w->child ? w->id : 0;
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND c = GetDlgItem(dialog, id);
    return c ? SendMessageW(c, message, wParam, lParam) : 0;
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    HWND c = GetDlgItem(dialog, id);
    return c ? SetWindowTextW(c, text) : FALSE;
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int capacity) {
    HWND c = GetDlgItem(dialog, id);
    if (!c) {
        if (text && capacity > 0) text[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextW(c, text, capacity));
}

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned) {
    // The sign decides how the same bits are written: 0xFFFFFFFF becomes "-1" when signed and
    // "4294967295" when not.
    const long long v = isSigned ? static_cast<long long>(static_cast<INT>(value)) : static_cast<long long>(value);
    const std::string s = std::to_string(v);
    const std::u16string t(s.begin(), s.end());
    return SetDlgItemTextW(dialog, id, t.c_str());
}

// Reads a control's text as a whole number, with spaces allowed around it. A return of 0 is
// ambiguous, so callers need `translated` to tell a real zero from a failure; it is set to FALSE
// first so that every early return reports failure.
UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned) {
    if (translated) *translated = FALSE;
    HWND c = GetDlgItem(dialog, id);
    if (!c) return 0;
    WCHAR buf[64];
    const int n = GetWindowTextW(c, buf, 64);
    size_t i = 0;
    const size_t len = static_cast<size_t>(n);
    while (i < len && buf[i] == u' ') ++i;
    bool neg = false;
    if (i < len && (buf[i] == u'-' || buf[i] == u'+')) {
        // A minus sign is refused for unsigned reads, while a plus sign is accepted in both modes.
        if (buf[i] == u'-' && !isSigned) return 0;
        neg = buf[i++] == u'-';
    }
    unsigned long long v = 0;
    size_t digits = 0;
    for (; i < len && buf[i] >= u'0' && buf[i] <= u'9'; ++i, ++digits) {
        v = v * 10 + static_cast<unsigned>(buf[i] - u'0');
        // Checking after each digit keeps v within 32 bits before the next multiplication, so it
        // can't wrap around.
        if (v > 0xFFFFFFFFull) return 0;
    }
    while (i < len && buf[i] == u' ') ++i;
    // At least one digit is needed and nothing may follow: "12a" and "-" both fail.
    if (!digits || i != len) return 0;
    if (isSigned) {
        // The negative range reaches one further than the positive, so "-2147483648" is accepted
        // and "2147483648" is not.
        if ((!neg && v > 0x7FFFFFFFull) || (neg && v > 0x80000000ull)) return 0;
        if (translated) *translated = TRUE;
        return static_cast<UINT>(neg ? -static_cast<long long>(v) : static_cast<long long>(v));
    }
    if (translated) *translated = TRUE;
    return static_cast<UINT>(v);
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    HWND c = GetDlgItem(dialog, id);
    if (!c) return FALSE;
    SendMessageW(c, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
    HWND c = GetDlgItem(dialog, id);
    return c ? static_cast<UINT>(SendMessageW(c, BM_GETCHECK, 0, 0)) : 0;
}

// Checks one button and clears the others whose ids lie in first..last. If `check` is outside that
// range, all of them are cleared.
BOOL CheckRadioButton(HWND dialog, int first, int last, int check) {
    Window* w = Find(dialog);
    if (!w) return FALSE;
    // Handles are collected first because BM_SETCHECK may run code that changes the child list,
    // which would break a loop over it.
    std::vector<HWND> targets;
    for (Window* c : w->children) {
        if (c->child && c->id >= first && c->id <= last) targets.push_back(c->handle);
    }
    for (HWND t : targets) SendMessageW(t, BM_SETCHECK, GetDlgCtrlID(t) == check ? BST_CHECKED : BST_UNCHECKED, 0);
    return TRUE;
}

// Converts dialog units to pixels in place, with the base measured when the dialog was created, so
// results match the layout of its controls.
BOOL MapDialogRect(HWND dialog, LPRECT rect) {
    Window* w = Find(dialog);
    if (!w || !rect || !w->dialog) return FALSE;
    rect->left = MulDiv(rect->left, w->baseX, 4);
    rect->right = MulDiv(rect->right, w->baseX, 4);
    rect->top = MulDiv(rect->top, w->baseY, 8);
    rect->bottom = MulDiv(rect->bottom, w->baseY, 8);
    return TRUE;
}

LONG GetDialogBaseUnits() {
    int bx, by;
    FontBaseUnits(kDefaultFace, kDefaultPoint, &bx, &by);
    return MAKELONG(bx, by);
}

// Steps through the visible, enabled tab stops in child order and wraps at both ends. If `control`
// isn't among them, the search starts at the first stop, or the last when going back.
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
    Window* w = Find(dialog);
    if (!w) return nullptr;
    std::vector<Window*> stops;
    for (Window* c : w->children) {
        if (c->child && (c->style & WS_TABSTOP) && (c->style & WS_VISIBLE) && !(c->style & WS_DISABLED))
            stops.push_back(c);
    }
    if (stops.empty()) return nullptr;
    auto at = std::find_if(stops.begin(), stops.end(), [&](Window* c) { return c->handle == control; });
    if (at == stops.end()) return previous ? stops.back()->handle : stops.front()->handle;
    const size_t i = static_cast<size_t>(at - stops.begin());
    const size_t n = stops.size();
    // Adding n before subtracting keeps the unsigned index from going below zero: with 3 stops,
    // going back from 0 gives (0 + 3 - 1) % 3 = 2.
    return stops[previous ? (i + n - 1) % n : (i + 1) % n]->handle;
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    MessageBoxCall call{owner, text ? text : u"", caption ? caption : u"Error", type};
    // The call is logged before it is answered, so the log also holds boxes that a script or the
    // front end handles.
    t_boxLog.push_back(call);
    if (t_boxScript) {
        MessageBoxScript script = t_boxScript;
        return script(call);
    }
    if (DialogFrontEnd* fe = GetDialogFrontEnd()) return fe->MessageBox(owner, call.text, call.caption, type);
    // Indexed by the button type in the low bits of `type`, from MB_OK to MB_RETRYCANCEL; an
    // unknown type is treated as MB_OK.
    static const std::vector<int> kButtons[] = {{IDOK}, {IDOK, IDCANCEL}, {IDABORT, IDRETRY, IDIGNORE},
                                                {IDYES, IDNO, IDCANCEL}, {IDYES, IDNO}, {IDRETRY, IDCANCEL}};
    const UINT kind = type & MB_TYPEMASK;
    const auto& buttons = kButtons[kind < 6 ? kind : 0];
    // Without script or front end the default button is the answer: MB_YESNO with MB_DEFBUTTON2
    // gives 0x100 >> 8 = 1, so IDNO. The index is limited to the buttons that exist.
    const size_t def = std::min<size_t>((type & MB_DEFMASK) >> 8, buttons.size() - 1);
    return buttons[def];
}

BOOL MessageBeep(UINT /*type*/) { return TRUE; }

// Asks for one path and fills in the caller's buffers and offsets. FALSE covers both cancelling
// and failure; CommDlgExtendedError tells them apart, as it is 0 after a cancel.
BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn) {
    if (!ofn || ofn->lStructSize < sizeof(OPENFILENAMEW) || !ofn->lpstrFile || ofn->nMaxFile == 0) {
        t_dlgError = ofn && ofn->lStructSize < sizeof(OPENFILENAMEW) ? CDERR_STRUCTSIZE : CDERR_INITIALIZATION;
        return FALSE;
    }
    std::u16string path;
    if (t_fileScript) {
        OpenFileScript script = t_fileScript;
        path = script(*ofn);
    } else if (DialogFrontEnd* fe = GetDialogFrontEnd()) {
        const std::string host = fe->OpenFile(ofn->hwndOwner, ofn->lpstrTitle ? ofn->lpstrTitle : u"");
        // The front end answers with a host path, which is converted to the program's form of
        // path; an empty answer means cancelled.
        if (!host.empty()) path = UnmapPath(host);
    }
    if (path.empty()) {
        t_dlgError = 0;
        return FALSE;
    }
    if (path.size() + 1 > ofn->nMaxFile) {
        // The size needed goes into the buffer's first character, as Windows does.
        ofn->lpstrFile[0] = static_cast<WCHAR>(std::min<size_t>(path.size() + 1, 0xFFFF));
        t_dlgError = FNERR_BUFFERTOOSMALL;
        return FALSE;
    }
    std::copy(path.begin(), path.end(), ofn->lpstrFile);
    ofn->lpstrFile[path.size()] = 0;
    const size_t slash = path.find_last_of(u"\\/");
    const size_t nameAt = slash == std::u16string::npos ? 0 : slash + 1;
    const size_t dot = path.find_last_of(u'.');
    ofn->nFileOffset = static_cast<WORD>(nameAt);
    // The extension starts after the last dot, but only if that dot is in the file name. For
    // "C:\a\b.txt" the offsets are 5 and 7; for "C:\a.b\c" the dot belongs to the folder, so the
    // extension offset is 8, at the terminator.
    ofn->nFileExtension = static_cast<WORD>(dot != std::u16string::npos && dot >= nameAt ? dot + 1 : path.size());
    if (ofn->lpstrFileTitle && ofn->nMaxFileTitle > 0) {
        const std::u16string name = path.substr(nameAt);
        // A title that is too long is cut without an error, unlike the full path above.
        const size_t n = std::min<size_t>(name.size(), ofn->nMaxFileTitle - 1);
        std::copy(name.begin(), name.begin() + static_cast<long>(n), ofn->lpstrFileTitle);
        ofn->lpstrFileTitle[n] = 0;
    }
    t_dlgError = 0;
    return TRUE;
}

DWORD CommDlgExtendedError() { return t_dlgError; }
