// User-mode GDI objects: the handle table, stock objects, device contexts
// and their state, bitmaps with their pixels in and out (DIB sections,
// GetDIBits, SetDIBits), pens and brushes.
#include "ugdi_internal.h"

#include "win32/kernel.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>

namespace zplat::ugdi {

namespace {

// Handles are numbers of their own (never pointers), so a stale or foreign
// handle is refused, not followed.
constexpr uintptr_t kHandleBase = 0x47440000u;  // "GD"
uintptr_t g_next = 1;
// Made with new and not deleted, so the table outlives static destructors: code that runs at
// process exit can still look up or delete handles. The table holds one reference to each
// registered object, and erasing the entry drops just that one.
std::unordered_map<uintptr_t, std::shared_ptr<Obj>>& Table() {
    static auto* t = new std::unordered_map<uintptr_t, std::shared_ptr<Obj>>();
    return *t;
}
// Stock index to handle. Entries are not removed, which works because DeleteObject leaves stock
// objects in the handle table.
std::unordered_map<int, HGDIOBJ>& Stocks() {
    static auto* t = new std::unordered_map<int, HGDIOBJ>();
    return *t;
}

DisplayMetrics g_display;

// Largest bitmap side and size this stand-in makes.
constexpr LONG kMaxSide = 1 << 16;
// Checked apart from the sides, because two permitted sides can still ask for too much: 65536 x
// 65536 at 1 bit is 512 MiB and passes, while at 24 bits it is 12 GiB and is refused.
constexpr size_t kMaxBytes = size_t(1) << 31;

// Makes a bitmap that has no handle yet; the caller fills in the rest and then calls Register. On
// failure the result is null with the last error set. It touches neither the handle table nor a
// context, so it needs no lock.
std::shared_ptr<Bitmap> NewBitmap(LONG w, LONG h, int bpp, bool topDown) {
    if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || (bpp != 1 && bpp != 24 && bpp != 32)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto bm = std::make_shared<Bitmap>();
    bm->width = w;
    bm->height = h;
    bm->bpp = bpp;
    // Rounds a row up to whole 32-bit units, in 64 bits so the product cannot overflow. Five
    // pixels at 24 bits: (120 + 31) / 32 * 4 = 16 bytes, 15 of them used. Ten pixels at 1 bit take
    // 4 bytes.
    bm->stride = static_cast<LONG>((static_cast<int64_t>(w) * bpp + 31) / 32 * 4);
    bm->topDown = topDown;
    const size_t bytes = static_cast<size_t>(bm->stride) * static_cast<size_t>(h);
    if (bytes > kMaxBytes) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The nothrow form turns a failed allocation into a null pointer, so the caller gets a last
    // error instead of an exception.
    bm->store.reset(new (std::nothrow) BYTE[bytes]);
    if (!bm->store) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A new bitmap is thus black in colour formats and all index 0 in the 1-bit format. It also
    // gives the padding bytes a fixed value.
    std::memset(bm->store.get(), 0, bytes);
    return bm;
}

// Rows of a device bitmap as CreateBitmap takes them: padded to 2 bytes.
LONG DdbStride(LONG w, int bpp) { return static_cast<LONG>((static_cast<int64_t>(w) * bpp + 15) / 16 * 2); }

int PaletteEntries(const BITMAPINFOHEADER& h) { return h.biBitCount == 1 ? 2 : 0; }

// The colour of pixel (x, y) of a DIB laid out as info says.
COLORREF DibColor(const BYTE* row, LONG x, int bpp, const RGBQUAD* pal) {
    // The leftmost pixel is the top bit of its byte. For x = 10 the byte is row[1] and the shift
    // is 7 - 2 = 5. The index then picks one of two palette entries, so pal must hold both.
    if (bpp == 1) {
        const RGBQUAD& q = pal[(row[x >> 3] >> (7 - (x & 7))) & 1];
        return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue);
    }
    const BYTE* p = row + static_cast<size_t>(x) * (bpp / 8);
    return RGB(p[2], p[1], p[0]);
}

// Writes one raw value into a row, for bitmaps and for callers' DIB buffers alike. For 1 bit, any
// non-zero v sets the pixel, so a value with stray high bits must be masked first. For colour, v
// is 0x00BBGGRR and lands in memory as blue, green, red; the fourth byte of a 32-bit pixel is
// cleared.
void SetDibPixel(BYTE* row, LONG x, int bpp, DWORD v) {
    if (bpp == 1) {
        const BYTE bit = static_cast<BYTE>(0x80u >> (x & 7));
        row[x >> 3] = static_cast<BYTE>(v ? (row[x >> 3] | bit) : (row[x >> 3] & ~bit));
        return;
    }
    BYTE* p = row + static_cast<size_t>(x) * (bpp / 8);
    p[0] = GetBValue(v);
    p[1] = GetGValue(v);
    p[2] = GetRValue(v);
    if (bpp == 32) p[3] = 0;
}

// Accepts uncompressed DIBs of 1, 24 or 32 bits. A negative height passes, since it marks a
// top-down DIB; zero does not. A null info is refused here, so callers can test the pointer and
// the header in one call.
bool ValidDibHeader(const BITMAPINFO* info) {
    if (!info) return false;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    return h.biSize >= sizeof(BITMAPINFOHEADER) && h.biWidth > 0 && h.biHeight != 0 && h.biPlanes == 1 &&
           (h.biBitCount == 1 || h.biBitCount == 24 || h.biBitCount == 32) && h.biCompression == BI_RGB;
}

}  // namespace

// Recursive because entry points hold it while calling Lookup, Register and StockHandle, which
// lock again; a plain mutex would deadlock there. Like the tables it is never destroyed, so it
// stays usable during process exit.
std::recursive_mutex& Lock() {
    static auto* m = new std::recursive_mutex();
    return *m;
}

// Does no range check: x and y must lie inside the bitmap, as GetPixel and SetPixel make sure
// before they call it.
DWORD Bitmap::Get(LONG x, LONG y) const {
    const BYTE* row = Row(y);
    if (bpp == 1) return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    const BYTE* p = row + static_cast<size_t>(x) * (bpp / 8);
    return RGB(p[2], p[1], p[0]);
}

void Bitmap::Set(LONG x, LONG y, DWORD v) { SetDibPixel(Row(y), x, bpp, v); }

// For 1 bit, compares squared distances in RGB to the two palette colours; a tie goes to index 0.
// With the default black and white palette, grey 128 is nearer to white (3 * 127^2 against 3 *
// 128^2) and gives 1, while grey 127 gives 0.
DWORD Bitmap::ValueOf(COLORREF c) const {
    if (bpp != 1) return c & 0xFFFFFFu;
    auto dist = [c](const RGBQUAD& q) {
        const int dr = GetRValue(c) - q.rgbRed, dg = GetGValue(c) - q.rgbGreen, db = GetBValue(c) - q.rgbBlue;
        return dr * dr + dg * dg + db * db;
    };
    return dist(palette[1]) < dist(palette[0]) ? 1u : 0u;
}

COLORREF Bitmap::ColorOf(DWORD v) const {
    if (bpp != 1) return v & 0xFFFFFFu;
    const RGBQUAD& q = palette[v & 1];
    return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue);
}

// Bit i of rop is the result for one combination of inputs, with i = 4 * p + 2 * s + d. Each set
// bit adds the term that matches its combination, over all 32 bits at once. For rop 0xCC the set
// bits are 2, 3, 6 and 7, exactly those with s = 1, so the result is s. Inverted terms also set
// bits above the pixel, so mask the result with Bitmap::Mask before storing it in a 1-bit bitmap.
DWORD Rop3(BYTE rop, DWORD p, DWORD s, DWORD d) {
    DWORD out = 0;
    for (int i = 0; i < 8; ++i) {
        if (!((rop >> i) & 1)) continue;
        out |= ((i & 4) ? p : ~p) & ((i & 2) ? s : ~s) & ((i & 1) ? d : ~d);
    }
    return out;
}

DWORD Rop2(int rop2, DWORD p, DWORD d) {
    // The R2_ codes run from 1 to 16, so code minus one is the truth table, with bit index 2 * p +
    // d. R2_XORPEN is 7, giving 0110: bits 1 and 2, where p and d differ. R2_COPYPEN is 13, giving
    // 1100, which is p.
    const int table = (rop2 - 1) & 0xF;
    DWORD out = 0;
    for (int i = 0; i < 4; ++i) {
        if (!((table >> i) & 1)) continue;
        out |= ((i & 2) ? p : ~p) & ((i & 1) ? d : ~d);
    }
    return out;
}

// The run is half open and may lie partly or wholly outside the bitmap, or be empty or reversed;
// what is left after clipping gets drawn.
void SetRun(Bitmap& bm, LONG y, LONG x0, LONG x1, DWORD value) {
    if (y < 0 || y >= bm.height) return;
    x0 = std::max<LONG>(x0, 0);
    x1 = std::min<LONG>(x1, bm.width);
    if (x0 >= x1) return;
    BYTE* row = bm.Row(y);
    if (bm.bpp != 1) {
        for (LONG x = x0; x < x1; ++x) SetDibPixel(row, x, bm.bpp, value);
        return;
    }
    // A 1-bit run is drawn in three parts: single pixels up to a byte boundary, whole bytes, then
    // the remaining pixels. From 3 to 21: pixels 3 to 7, byte 1 for pixels 8 to 15, then pixels 16
    // to 20. Here x is on a byte boundary whenever 8 or more pixels remain, which the memset
    // relies on.
    LONG x = x0;
    while (x < x1 && (x & 7)) SetDibPixel(row, x++, 1, value);
    if (x1 - x >= 8) {
        const LONG bytes = (x1 - x) >> 3;
        std::memset(row + (x >> 3), value ? 0xFF : 0x00, static_cast<size_t>(bytes));
        x += bytes * 8;
    }
    while (x < x1) SetDibPixel(row, x++, 1, value);
}

HGDIOBJ Register(std::shared_ptr<Obj> obj) {
    if (!obj) return nullptr;
    Guard g(Lock());
    // The low four bits carry the kind and the counter sits above them, so the first object, if it
    // is a pen (kind 2), gets 0x47440012. The counter moves on with each registration and is not
    // turned back by deletion, so a deleted handle is not given to a later object.
    const uintptr_t h = kHandleBase + (g_next++ << 4) + static_cast<uintptr_t>(obj->kind);
    // Must come before the move below, which empties obj. SelectObject and GetCurrentObject read
    // this field to name the object they return.
    obj->handle = reinterpret_cast<HGDIOBJ>(h);
    Table()[h] = std::move(obj);
    return reinterpret_cast<HGDIOBJ>(h);
}

// Returns a shared reference, so the object stays alive for the caller even if its table entry is
// erased meanwhile. A null handle is simply not in the table and fails like any unknown one.
std::shared_ptr<Obj> Lookup(HGDIOBJ h) {
    Guard g(Lock());
    auto it = Table().find(reinterpret_cast<uintptr_t>(h));
    if (it == Table().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

std::shared_ptr<Dc> LookupDc(HDC h) {
    auto o = Lookup(h);
    // The kind test is what makes the static cast below valid; a pen's handle passed as a context
    // ends here with an invalid handle error.
    if (!o || o->kind != Kind::Dc) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<Dc>(o);
}

std::shared_ptr<Bitmap> LookupBitmap(HGDIOBJ h) {
    auto o = Lookup(h);
    if (!o || o->kind != Kind::Bitmap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<Bitmap>(o);
}

// Makes a stock object once and then hands out the same handle. The lock covers the search and the
// insertion, so two threads cannot both create one. If creation fails nothing is recorded, and the
// next call tries again.
HGDIOBJ StockHandle(int index) {
    Guard g(Lock());
    auto it = Stocks().find(index);
    if (it != Stocks().end()) return it->second;
    std::shared_ptr<Obj> obj;
    auto brush = [](UINT style, COLORREF c) {
        auto b = std::make_shared<Brush>();
        b->style = style;
        b->color = c;
        return b;
    };
    auto pen = [](int style, COLORREF c) {
        auto p = std::make_shared<Pen>();
        p->style = style;
        p->color = c;
        return p;
    };
    auto font = [](LONG height, const char16_t* face) {
        auto f = std::make_shared<FontObj>();
        f->lf.lfHeight = height;
        f->lf.lfWeight = FW_NORMAL;
        // Stops one short of LF_FACESIZE, so the zeroed last element always ends the name.
        for (size_t i = 0; face[i] && i + 1 < LF_FACESIZE; ++i) f->lf.lfFaceName[i] = face[i];
        return f;
    };
    switch (index) {
    case WHITE_BRUSH: obj = brush(BS_SOLID, RGB(255, 255, 255)); break;
    case LTGRAY_BRUSH: obj = brush(BS_SOLID, RGB(192, 192, 192)); break;
    case GRAY_BRUSH: obj = brush(BS_SOLID, RGB(128, 128, 128)); break;
    case DKGRAY_BRUSH: obj = brush(BS_SOLID, RGB(64, 64, 64)); break;
    case BLACK_BRUSH: obj = brush(BS_SOLID, RGB(0, 0, 0)); break;
    case NULL_BRUSH: obj = brush(BS_NULL, 0); break;
    case WHITE_PEN: obj = pen(PS_SOLID, RGB(255, 255, 255)); break;
    case BLACK_PEN: obj = pen(PS_SOLID, RGB(0, 0, 0)); break;
    case NULL_PEN: obj = pen(PS_NULL, 0); break;
    case SYSTEM_FONT: obj = font(16, u""); break;
    case DEFAULT_GUI_FONT: obj = font(-11, u"Tahoma"); break;
    case kStockBitmap: obj = NewBitmap(1, 1, 1, true); break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
    }
    if (!obj) return nullptr;
    // Set before the handle is given out. The flag makes DeleteObject leave the object alone, lets
    // the bitmap be selected into many contexts, and keeps it out of GdiObjectCount.
    obj->stock = true;
    HGDIOBJ h = Register(obj);
    Stocks()[index] = h;
    return h;
}

std::shared_ptr<Obj> Stock(int index) { return Lookup(StockHandle(index)); }

// A screen context has no pixels here, so reading or drawing on it fails with an invalid handle.
// The pointer is borrowed from the context: hold the lock and keep the bitmap selected while using
// it.
Bitmap* Target(Dc& dc) {
    if (dc.screen || !dc.st.bitmap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return dc.st.bitmap.get();
}

zplat::text::FontPtr RealizedFont(Dc& dc) {
    FontObj* f = dc.st.font.get();
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Tries once per font object and remembers either outcome. After a failure f->error is
    // non-zero, so later calls skip the attempt and report the same error again.
    if (!f->realized && !f->error) {
        zplat::text::FontRequest request;
        size_t n = 0;
        while (n < LF_FACESIZE && f->lf.lfFaceName[n]) ++n;
        // The length is counted with a limit because a name may fill all LF_FACESIZE characters
        // without a terminator.
        request.face.assign(f->lf.lfFaceName, n);
        request.height = f->lf.lfHeight;
        request.width = f->lf.lfWidth;
        request.weight = f->lf.lfWeight;
        request.italic = f->lf.lfItalic != 0;
        request.underline = f->lf.lfUnderline != 0;
        request.strikeOut = f->lf.lfStrikeOut != 0;
        DWORD err = 0;
        f->realized = zplat::text::Realize(request, &err);
        // The stored error must not be 0, since 0 means the font has not been tried yet; hence the
        // fallback code.
        if (!f->realized) f->error = err ? err : ERROR_FILE_NOT_FOUND;
    }
    if (!f->realized) SetLastError(f->error);
    return f->realized;
}

}  // namespace zplat::ugdi

using namespace zplat::ugdi;

namespace zplat {

// Null puts the defaults back. GetDeviceCaps reads these values on each call, so contexts that
// already exist see the change too.
void SetDisplayMetrics(const DisplayMetrics* display) {
    Guard g(Lock());
    g_display = display ? *display : DisplayMetrics{};
}

// Realizes the selected font if that has not happened yet. The result is empty for a bad context
// or a font that cannot be made, with the last error set.
std::string GdiFontFile(HDC hdc) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    if (!dc) return {};
    auto f = RealizedFont(*dc);
    return f ? zplat::text::Metrics(*f).file : std::string();
}

// Counts contexts as well as bitmaps, pens, brushes and fonts, so a context that was not released
// shows up. Stock objects are left out because they appear on first use and stay.
size_t GdiObjectCount() {
    Guard g(Lock());
    size_t n = 0;
    for (const auto& [h, o] : Table()) n += o->stock ? 0 : 1;
    return n;
}

}  // namespace zplat

// --- device contexts ---

namespace {

// Keeps an object's selections in step with the slots that hold it. The old count goes down before
// the slot is overwritten, as the slot may hold the last reference. Putting the same object back
// leaves its count unchanged. Assigning a slot directly would make DeleteObject and SelectObject
// decide on a wrong count.
template <class T>
void SelectInto(std::shared_ptr<T>& slot, std::shared_ptr<T> obj) {
    if (slot) --slot->selections;
    slot = std::move(obj);
    if (slot) ++slot->selections;
}

// Leaves all four slots null. Running it again, or on a state that has been moved from, therefore
// changes nothing.
void ReleaseState(DcState& st) {
    SelectInto(st.bitmap, std::shared_ptr<Bitmap>());
    SelectInto(st.pen, std::shared_ptr<Pen>());
    SelectInto(st.brush, std::shared_ptr<Brush>());
    SelectInto(st.font, std::shared_ptr<FontObj>());
}

// The caller must hold the lock, as selection counts change here. A screen context gets no bitmap;
// a memory context starts with the shared 1 x 1 monochrome one.
HDC NewDc(bool screen) {
    auto dc = std::make_shared<Dc>();
    dc->screen = screen;
    if (!screen) SelectInto(dc->st.bitmap, std::static_pointer_cast<Bitmap>(Stock(kStockBitmap)));
    SelectInto(dc->st.pen, std::static_pointer_cast<Pen>(Stock(BLACK_PEN)));
    SelectInto(dc->st.brush, std::static_pointer_cast<Brush>(Stock(WHITE_BRUSH)));
    SelectInto(dc->st.font, std::static_pointer_cast<FontObj>(Stock(SYSTEM_FONT)));
    return static_cast<HDC>(Register(dc));
}

}  // namespace

// The given context is only checked, and null is accepted. The new context starts out monochrome
// whatever hdc's format is, until a bitmap is selected into it.
HDC CreateCompatibleDC(HDC hdc) {
    Guard g(Lock());
    if (hdc && !LookupDc(hdc)) return nullptr;
    return NewDc(false);
}

// Only the whole screen (a null window) is supported. Each call makes a new context that stays in
// the handle table until ReleaseDC or DeleteDC.
HDC GetDC(HWND hwnd) {
    if (hwnd) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    Guard g(Lock());
    return NewDc(true);
}

BOOL DeleteDC(HDC hdc) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    if (!dc) return FALSE;
    ReleaseState(dc->st);
    // Saved states hold selections of their own. Without this loop, a bitmap selected at the time
    // of a SaveDC would count as in use for good and could not be deleted.
    for (DcState& s : dc->saved) ReleaseState(s);
    dc->saved.clear();
    Table().erase(reinterpret_cast<uintptr_t>(hdc));
    return TRUE;
}

int ReleaseDC(HWND /*hwnd*/, HDC hdc) { return DeleteDC(hdc) ? 1 : 0; }

int GetDeviceCaps(HDC hdc, int index) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    if (!dc) return 0;
    switch (index) {
    case TECHNOLOGY: return DT_RASDISPLAY;
    case HORZSIZE: return g_display.horzSize;
    case VERTSIZE: return g_display.vertSize;
    case HORZRES: return g_display.horzRes;
    case VERTRES: return g_display.vertRes;
    case BITSPIXEL: return g_display.bitsPixel;
    case PLANES: return 1;
    case LOGPIXELSX:
    case LOGPIXELSY: return g_display.logPixels;
    default: return 0;
    }
}

int SaveDC(HDC hdc) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    if (!dc) return 0;
    DcState copy = dc->st;
    // Copying the state copies the pointers but not the selection counts, so these are raised by
    // hand. An object held only by a saved state thus still counts as selected, and DeleteObject
    // refuses it until that state is restored or dropped.
    for (Obj* o : {static_cast<Obj*>(copy.bitmap.get()), static_cast<Obj*>(copy.pen.get()),
                   static_cast<Obj*>(copy.brush.get()), static_cast<Obj*>(copy.font.get())}) {
        if (o) ++o->selections;
    }
    dc->saved.push_back(std::move(copy));
    // The new depth is the level that RestoreDC takes: 1 after the first save, 2 after the second.
    return static_cast<int>(dc->saved.size());
}

BOOL RestoreDC(HDC hdc, int savedDC) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    if (!dc) return FALSE;
    const int count = static_cast<int>(dc->saved.size());
    // Positive values name a level, negative ones count back from the newest. With three levels
    // saved, -1 gives 3 and -3 gives 1. Zero gives level 0 and is refused, as is -4.
    const int level = savedDC < 0 ? count + 1 + savedDC : savedDC;
    if (level < 1 || level > count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The current selections must be given up before the move overwrites their slots. The saved
    // state brings its own counts along with its pointers, so they are not raised again.
    ReleaseState(dc->st);
    dc->st = std::move(dc->saved[static_cast<size_t>(level - 1)]);
    // Levels above the restored one are dropped too. Restoring level 1 of 3 releases levels 2 and
    // 3, and the resize below then leaves none.
    for (size_t i = static_cast<size_t>(level); i < dc->saved.size(); ++i) ReleaseState(dc->saved[i]);
    dc->saved.resize(static_cast<size_t>(level - 1));
    return TRUE;
}

// Shifts later drawing: device x is logical x minus the window origin plus the viewport origin.
// With window origin 10 and viewport origin 100, logical 15 lands on device 105. Pixels already
// drawn do not move.
BOOL SetViewportOrgEx(HDC hdc, int x, int y, LPPOINT previous) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    if (!dc) return FALSE;
    if (previous) *previous = dc->st.viewportOrg;
    dc->st.viewportOrg = POINT{x, y};
    return TRUE;
}

BOOL SetWindowOrgEx(HDC hdc, int x, int y, LPPOINT previous) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    if (!dc) return FALSE;
    if (previous) *previous = dc->st.windowOrg;
    dc->st.windowOrg = POINT{x, y};
    return TRUE;
}

int SetGraphicsMode(HDC hdc, int mode) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    if (!dc || (mode != GM_COMPATIBLE && mode != GM_ADVANCED)) return 0;
    const int old = dc->st.graphicsMode;
    dc->st.graphicsMode = mode;
    return old;
}

int GetGraphicsMode(HDC hdc) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    return dc ? dc->st.graphicsMode : 0;
}

// --- objects ---

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ obj) {
    // Hands back the handle that was selected before, so the caller can restore it later. On
    // failure the result is null and the selection is unchanged.
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    auto o = Lookup(obj);
    if (!dc || !o) return nullptr;
    auto handleOf = [](const std::shared_ptr<Obj>& p) -> HGDIOBJ { return p ? p->handle : nullptr; };
    switch (o->kind) {
    case Kind::Bitmap: {
        auto bm = std::static_pointer_cast<Bitmap>(o);
        // Bitmaps go into memory contexts only; a screen context keeps its bitmap slot empty.
        if (dc->screen) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // Must come before the count check: the bitmap is already selected here, so that check
        // would refuse it.
        if (bm == dc->st.bitmap) return obj;
        // A bitmap is drawn on through one context at a time.
        if (bm->selections > 0 && !bm->stock) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // Read before SelectInto, which replaces the slot.
        HGDIOBJ old = handleOf(dc->st.bitmap);
        SelectInto(dc->st.bitmap, bm);
        return old;
    }
    // Pens, brushes and fonts may be selected into several contexts at once, so their counts are
    // not checked here; they matter to DeleteObject.
    case Kind::Pen: {
        HGDIOBJ old = handleOf(dc->st.pen);
        SelectInto(dc->st.pen, std::static_pointer_cast<Pen>(o));
        return old;
    }
    case Kind::Brush: {
        HGDIOBJ old = handleOf(dc->st.brush);
        SelectInto(dc->st.brush, std::static_pointer_cast<Brush>(o));
        return old;
    }
    case Kind::Font: {
        HGDIOBJ old = handleOf(dc->st.font);
        SelectInto(dc->st.font, std::static_pointer_cast<FontObj>(o));
        return old;
    }
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
    }
}

BOOL DeleteObject(HGDIOBJ obj) {
    Guard g(Lock());
    auto o = Lookup(obj);
    // Contexts must go through DeleteDC, which gives up their selections; erasing one here would
    // leave those counts raised.
    if (!o || o->kind == Kind::Dc) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Reports success but keeps the object, so handles cached by StockHandle stay valid.
    if (o->stock) return TRUE;
    // An object still selected into a context stays (and the call fails).
    if (o->selections > 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    Table().erase(reinterpret_cast<uintptr_t>(obj));
    return TRUE;
}

HGDIOBJ GetStockObject(int index) {
    // The internal index for the shared 1 x 1 bitmap is not offered to callers, though StockHandle
    // would accept it.
    if (index == kStockBitmap) return nullptr;
    return StockHandle(index);
}

HGDIOBJ GetCurrentObject(HDC hdc, UINT type) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    if (!dc) return nullptr;
    std::shared_ptr<Obj> want;
    switch (type) {
    case OBJ_BITMAP: want = dc->st.bitmap; break;
    case OBJ_PEN: want = dc->st.pen; break;
    case OBJ_BRUSH: want = dc->st.brush; break;
    case OBJ_FONT: want = dc->st.font; break;
    default: return nullptr;
    }
    return want ? want->handle : nullptr;
}

DWORD GetObjectType(HGDIOBJ obj) {
    auto o = Lookup(obj);
    if (!o) return 0;
    switch (o->kind) {
    case Kind::Dc: return static_cast<Dc*>(o.get())->screen ? OBJ_DC : OBJ_MEMDC;
    case Kind::Bitmap: return OBJ_BITMAP;
    case Kind::Pen: return OBJ_PEN;
    case Kind::Brush: return OBJ_BRUSH;
    case Kind::Font: return OBJ_FONT;
    }
    return 0;
}

int GetObjectW(HGDIOBJ obj, int size, LPVOID out) {
    Guard g(Lock());
    auto o = Lookup(obj);
    if (!o) return 0;
    // With a null buffer the answer is the size needed, and size is ignored. A buffer that is too
    // small gets nothing written and the result is 0.
    auto give = [&](const void* rec, int bytes) {
        if (!out) return bytes;
        if (size < bytes) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(out, rec, static_cast<size_t>(bytes));
        return bytes;
    };
    switch (o->kind) {
    case Kind::Bitmap: {
        const auto* bm = static_cast<Bitmap*>(o.get());
        BITMAP b{};
        b.bmWidth = bm->width;
        b.bmHeight = bm->height;
        // A device bitmap reports rows padded to 2 bytes, the layout CreateBitmap takes, though
        // its store pads to 4. Ten pixels at 1 bit report 2 bytes and occupy 4. A DIB section
        // reports its real stride, because its bits pointer is given out below.
        b.bmWidthBytes = bm->dib ? bm->stride : DdbStride(bm->width, bm->bpp);
        b.bmPlanes = 1;
        b.bmBitsPixel = static_cast<WORD>(bm->bpp);
        b.bmBits = bm->dib ? bm->store.get() : nullptr;
        return give(&b, sizeof b);
    }
    case Kind::Pen: {
        const auto* p = static_cast<Pen*>(o.get());
        LOGPEN lp{static_cast<UINT>(p->style), POINT{p->width, 0}, p->color};
        return give(&lp, sizeof lp);
    }
    case Kind::Brush: {
        const auto* b = static_cast<Brush*>(o.get());
        LOGBRUSH lb{b->style, b->color, static_cast<ULONG_PTR>(b->hatch)};
        return give(&lb, sizeof lb);
    }
    case Kind::Font: return give(&static_cast<FontObj*>(o.get())->lf, sizeof(LOGFONTW));
    default: SetLastError(ERROR_INVALID_HANDLE); return 0;
    }
}

// --- bitmaps ---

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
    if (planes != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto bm = NewBitmap(width, height, static_cast<int>(bitsPerPixel), true);
    if (!bm) return nullptr;
    if (bits) {
        const LONG in = DdbStride(width, bm->bpp);
        // Rows differ in padding between the caller's buffer and the store, so they are copied one
        // at a time. For ten 1-bit pixels, 2 bytes are copied and the other 2 in the store stay
        // zero.
        const size_t copy = static_cast<size_t>(std::min(in, bm->stride));
        for (LONG y = 0; y < height; ++y) {
            std::memcpy(bm->Row(y), static_cast<const BYTE*>(bits) + static_cast<size_t>(y) * in, copy);
        }
    }
    return static_cast<HBITMAP>(Register(bm));
}

HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height) {
    int bpp = 0;
    {
        Guard g(Lock());
        auto dc = LookupDc(hdc);
        if (!dc) return nullptr;
        // Follows the bitmap selected now. A fresh memory context still holds the monochrome stock
        // bitmap and so yields a 1-bit bitmap; pass a screen context, or select a colour bitmap
        // first, to get colour.
        bpp = dc->screen || !dc->st.bitmap ? 32 : dc->st.bitmap->bpp;
    }
    auto bm = NewBitmap(width, height, bpp, true);
    return bm ? static_cast<HBITMAP>(Register(bm)) : nullptr;
}

HBITMAP CreateDIBSection(HDC /*hdc*/, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                         DWORD /*offset*/) {
    // Cleared first, so each failure below leaves the caller with a null pointer.
    if (bits) *bits = nullptr;
    if (!ValidDibHeader(info) || usage != DIB_RGB_COLORS || section) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const BITMAPINFOHEADER& h = info->bmiHeader;
    // A negative height means the first row in memory is the top one; otherwise it is the bottom
    // one, and Bitmap::Row turns y around.
    auto bm = NewBitmap(h.biWidth, h.biHeight < 0 ? -h.biHeight : h.biHeight, h.biBitCount, h.biHeight < 0);
    if (!bm) return nullptr;
    bm->dib = true;
    if (h.biBitCount == 1) {
        bm->palette[0] = info->bmiColors[0];
        // BITMAPINFO declares a single colour, and the second lies directly behind it. The caller
        // must provide room for both with a 1-bit DIB.
        bm->palette[1] = (&info->bmiColors[0])[1];
    }
    // The pointer leads straight into the bitmap's store, which the bitmap owns. It is valid only
    // as long as the bitmap lives, and writes through it do not take the lock.
    if (bits) *bits = bm->store.get();
    return static_cast<HBITMAP>(Register(bm));
}

int GetDIBits(HDC hdc, HBITMAP bitmap, UINT start, UINT lines, LPVOID bits, BITMAPINFO* info, UINT usage) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    auto bm = LookupBitmap(bitmap);
    if (!dc || !bm || !info || usage != DIB_RGB_COLORS) {
        // If a lookup failed it has already set the invalid handle error, which is kept.
        if (dc && bm) SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    BITMAPINFOHEADER& h = info->bmiHeader;
    if (!bits) {
        // The header only: the bitmap's own format.
        if (h.biBitCount == 0) h.biBitCount = static_cast<WORD>(bm->bpp);
        h.biSize = sizeof(BITMAPINFOHEADER);
        h.biWidth = bm->width;
        h.biHeight = bm->height;
        h.biPlanes = 1;
        h.biCompression = BI_RGB;
        // Computed for the depth now in the header, which is the caller's own if it was not 0. A
        // 10 x 4 bitmap at 24 bits needs 32 bytes a row, 128 in all.
        h.biSizeImage = static_cast<DWORD>(((static_cast<int64_t>(bm->width) * h.biBitCount + 31) / 32 * 4) *
                                           bm->height);
        return bm->height;
    }
    if (h.biWidth != bm->width || !ValidDibHeader(info)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int bpp = h.biBitCount;
    // Only the sign of the height is used from here on; the number of lines comes from the bitmap.
    const bool topDown = h.biHeight < 0;
    const LONG stride = static_cast<LONG>((static_cast<int64_t>(bm->width) * bpp + 31) / 32 * 4);
    RGBQUAD* pal = info->bmiColors;
    if (bpp == 1) {
        // The palette is an output: a 1-bit bitmap passes on its own two colours, a colour bitmap
        // gets black and white. The row copy below compares against what is written here.
        pal[0] = bm->bpp == 1 ? bm->palette[0] : RGBQUAD{0, 0, 0, 0};
        (&pal[0])[1] = bm->bpp == 1 ? bm->palette[1] : RGBQUAD{255, 255, 255, 0};
    }
    const UINT total = static_cast<UINT>(bm->height);
    if (start >= total) return 0;
    const UINT n = std::min(lines, total - start);
    for (UINT i = 0; i < n; ++i) {
        const UINT line = start + i;  // in the DIB's own order
        const LONG y = topDown ? static_cast<LONG>(line) : bm->height - 1 - static_cast<LONG>(line);
        BYTE* out = static_cast<BYTE*>(bits) + static_cast<size_t>(i) * stride;
        // Equal depth and width mean equal strides, so whole rows can be copied. At 1 bit the
        // palettes must match too, or the same index would mean another colour.
        if (bpp == bm->bpp && !(bpp == 1 && std::memcmp(bm->palette, pal, 2 * sizeof(RGBQUAD)) != 0)) {
            std::memcpy(out, bm->Row(y), static_cast<size_t>(stride));
            continue;
        }
        std::memset(out, 0, static_cast<size_t>(stride));
        for (LONG x = 0; x < bm->width; ++x) {
            const COLORREF c = bm->ColorOf(bm->Get(x, y));
            if (bpp == 1) {
                // The sum runs from 0 to 765, and 383 is the first whole number above half. Grey
                // 128 sums to 384 and becomes white; grey 127 sums to 381 and becomes black.
                const int lum = GetRValue(c) + GetGValue(c) + GetBValue(c);
                SetDibPixel(out, x, 1, lum >= 383 ? 1u : 0u);
            } else {
                SetDibPixel(out, x, bpp, c);
            }
        }
    }
    return static_cast<int>(n);
}

int SetDIBits(HDC hdc, HBITMAP bitmap, UINT start, UINT lines, const void* bits, const BITMAPINFO* info,
              UINT usage) {
    Guard g(Lock());
    auto bm = LookupBitmap(bitmap);
    // The context is optional and only checked; its state does not affect the conversion.
    if (hdc && !LookupDc(hdc)) return 0;
    if (!bm) return 0;
    if (!bits || !ValidDibHeader(info) || usage != DIB_RGB_COLORS || info->bmiHeader.biWidth != bm->width) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const BITMAPINFOHEADER& h = info->bmiHeader;
    const int bpp = h.biBitCount;
    const bool topDown = h.biHeight < 0;
    const LONG stride = static_cast<LONG>((static_cast<int64_t>(h.biWidth) * bpp + 31) / 32 * 4);
    const UINT total = static_cast<UINT>(bm->height);
    if (start >= total) return 0;
    const UINT n = std::min(lines, total - start);
    (void)PaletteEntries(h);
    for (UINT i = 0; i < n; ++i) {
        const UINT line = start + i;
        const LONG y = topDown ? static_cast<LONG>(line) : bm->height - 1 - static_cast<LONG>(line);
        const BYTE* in = static_cast<const BYTE*>(bits) + static_cast<size_t>(i) * stride;
        // Raw 1-bit rows can be copied only when both palettes agree. If the source has white at 0
        // and black at 1 but the bitmap has them the other way round, each pixel goes through its
        // colour: source index 1 is black and is stored as 0.
        if (bpp == bm->bpp && (bpp != 1 || std::memcmp(bm->palette, info->bmiColors, 2 * sizeof(RGBQUAD)) == 0)) {
            std::memcpy(bm->Row(y), in, static_cast<size_t>(bm->stride));
            continue;
        }
        for (LONG x = 0; x < bm->width; ++x) bm->Set(x, y, bm->ValueOf(DibColor(in, x, bpp, info->bmiColors)));
    }
    return static_cast<int>(n);
}

COLORREF GetPixel(HDC hdc, int x, int y) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    Bitmap* bm = dc ? Target(*dc) : nullptr;
    if (!bm) return CLR_INVALID;
    const LONG dx = dc->X(x), dy = dc->Y(y);
    // Tested after the mapping to device coordinates, since a negative logical position can still
    // fall inside the bitmap once the origins are applied.
    if (dx < 0 || dy < 0 || dx >= bm->width || dy >= bm->height) return CLR_INVALID;
    return bm->ColorOf(bm->Get(dx, dy));
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    Bitmap* bm = dc ? Target(*dc) : nullptr;
    if (!bm) return CLR_INVALID;
    const LONG dx = dc->X(x), dy = dc->Y(y);
    if (dx < 0 || dy < 0 || dx >= bm->width || dy >= bm->height) return CLR_INVALID;
    bm->Set(dx, dy, bm->ValueOf(color));
    // Returns the colour as stored, which may differ from the one asked for. Red on a black and
    // white bitmap is nearer to black, so black comes back.
    return bm->ColorOf(bm->Get(dx, dy));
}

// --- pens and brushes ---

HPEN CreatePen(int style, int width, COLORREF color) {
    if (style < PS_SOLID || style > PS_INSIDEFRAME) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto p = std::make_shared<Pen>();
    // A wide pen draws solid, whatever its style, as GDI's default pens do.
    p->width = std::max(width, 1);
    // A dashed pen of width 3 becomes solid, while a null pen stays null at any width. Width 0 or
    // less has already been raised to 1, so such a pen keeps its dash style.
    p->style = (p->width > 1 && style != PS_NULL) ? PS_SOLID : style;
    if (style == PS_INSIDEFRAME) p->style = PS_SOLID;
    p->color = color & 0xFFFFFFu;
    return static_cast<HPEN>(Register(p));
}

HBRUSH CreateBrushIndirect(const LOGBRUSH* lb) {
    // The hatch number is checked only for hatched brushes; the other styles store it as given.
    if (!lb || (lb->lbStyle != BS_SOLID && lb->lbStyle != BS_NULL && lb->lbStyle != BS_HATCHED) ||
        (lb->lbStyle == BS_HATCHED && lb->lbHatch > HS_DIAGCROSS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto b = std::make_shared<Brush>();
    b->style = lb->lbStyle;
    b->color = lb->lbColor & 0xFFFFFFu;
    b->hatch = static_cast<int>(lb->lbHatch);
    return static_cast<HBRUSH>(Register(b));
}

HBRUSH CreateSolidBrush(COLORREF color) {
    const LOGBRUSH lb{BS_SOLID, color, 0};
    return CreateBrushIndirect(&lb);
}

HBRUSH CreateHatchBrush(int hatch, COLORREF color) {
    // A negative hatch turns into a huge unsigned value here, so the upper limit in
    // CreateBrushIndirect refuses it as well.
    const LOGBRUSH lb{BS_HATCHED, color, static_cast<ULONG_PTR>(hatch)};
    return CreateBrushIndirect(&lb);
}

// --- context state ---

namespace {
// Runs f on the context with the lock held, or returns failed with the last error set by the
// lookup. T is taken from failed and is also the return type, so the setters use std::exchange to
// store the new value and hand back the old one.
template <class T, class F>
T WithDc(HDC hdc, T failed, F f) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    return dc ? f(*dc) : failed;
}
}  // namespace

COLORREF SetTextColor(HDC hdc, COLORREF color) {
    // Cutting the top byte also keeps results unambiguous: a stored colour can never equal
    // CLR_INVALID, which marks failure.
    return WithDc(hdc, CLR_INVALID, [&](Dc& dc) { return std::exchange(dc.st.text, color & 0xFFFFFFu); });
}
COLORREF GetTextColor(HDC hdc) { return WithDc(hdc, CLR_INVALID, [](Dc& dc) { return dc.st.text; }); }
COLORREF SetBkColor(HDC hdc, COLORREF color) {
    return WithDc(hdc, CLR_INVALID, [&](Dc& dc) { return std::exchange(dc.st.bk, color & 0xFFFFFFu); });
}
COLORREF GetBkColor(HDC hdc) { return WithDc(hdc, CLR_INVALID, [](Dc& dc) { return dc.st.bk; }); }
int SetBkMode(HDC hdc, int mode) {
    if (mode != TRANSPARENT && mode != OPAQUE) return 0;
    return WithDc(hdc, 0, [&](Dc& dc) { return std::exchange(dc.st.bkMode, mode); });
}
int GetBkMode(HDC hdc) { return WithDc(hdc, 0, [](Dc& dc) { return dc.st.bkMode; }); }
int SetROP2(HDC hdc, int rop2) {
    // Keeps the code within 1 to 16, so that Rop2 can subtract one and get a four-bit table
    // without wrapping.
    if (rop2 < R2_BLACK || rop2 > R2_WHITE) return 0;
    return WithDc(hdc, 0, [&](Dc& dc) { return std::exchange(dc.st.rop2, rop2); });
}
int SetStretchBltMode(HDC hdc, int mode) {
    if (mode < BLACKONWHITE || mode > HALFTONE) return 0;
    return WithDc(hdc, 0, [&](Dc& dc) { return std::exchange(dc.st.stretchMode, mode); });
}
UINT SetTextAlign(HDC hdc, UINT align) {
    // Failure has to be GDI_ERROR, because 0 is a valid alignment (left and top). The flags are
    // stored unchecked.
    return WithDc(hdc, static_cast<UINT>(GDI_ERROR), [&](Dc& dc) { return std::exchange(dc.st.align, align); });
}
UINT GetTextAlign(HDC hdc) {
    return WithDc(hdc, static_cast<UINT>(GDI_ERROR), [](Dc& dc) { return dc.st.align; });
}
