// Internal to the user-mode GDI (ugdi_*.cpp): its objects, their handle
// table and the pixel work shared by the drawing and the text.
//
// Every entry point takes the one GDI lock for its whole call (GDI objects
// may be used from any thread, one call at a time); the text engine's own
// lock is taken inside it, never the other way round.
#pragma once

#include "win32/wingdi.h"
#include "zplat/textengine.h"
#include "zplat/ugdi.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zplat::ugdi {

enum class Kind { Dc, Bitmap, Pen, Brush, Font };

struct Obj {
    explicit Obj(Kind k) : kind(k) {}
    virtual ~Obj() = default;
    Kind kind;
    bool stock = false;
    int selections = 0;  // contexts it is selected into
    HGDIOBJ handle = nullptr;
};

struct Bitmap : Obj {
    Bitmap() : Obj(Kind::Bitmap) {}
    LONG width = 0, height = 0;
    int bpp = 1;           // 1, 24 or 32
    LONG stride = 0;       // bytes a row, padded to 4
    bool topDown = true;
    bool dib = false;      // a DIB section: its bits are the caller's to read
    std::unique_ptr<BYTE[]> store;
    RGBQUAD palette[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};

    BYTE* Row(LONG y) const {
        return store.get() + static_cast<size_t>(topDown ? y : height - 1 - y) * static_cast<size_t>(stride);
    }
    // Raw pixel values: the index for 1 bit, 0x00BBGGRR for colour.
    DWORD Get(LONG x, LONG y) const;
    void Set(LONG x, LONG y, DWORD v);
    // The value a colour takes here (the nearest index for 1 bit).
    DWORD ValueOf(COLORREF c) const;
    COLORREF ColorOf(DWORD v) const;
    DWORD Mask() const { return bpp == 1 ? 1u : 0xFFFFFFu; }
};

struct Pen : Obj {
    Pen() : Obj(Kind::Pen) {}
    int style = PS_SOLID;
    int width = 1;
    COLORREF color = 0;
};

struct Brush : Obj {
    Brush() : Obj(Kind::Brush) {}
    UINT style = BS_SOLID;
    COLORREF color = 0;
    int hatch = 0;
};

struct FontObj : Obj {
    FontObj() : Obj(Kind::Font) {}
    LOGFONTW lf{};
    zplat::text::FontPtr realized;  // made on first use
    DWORD error = 0;                // why it could not be made
};

struct DcState {
    std::shared_ptr<Bitmap> bitmap;
    std::shared_ptr<Pen> pen;
    std::shared_ptr<Brush> brush;
    std::shared_ptr<FontObj> font;
    COLORREF text = RGB(0, 0, 0);
    COLORREF bk = RGB(255, 255, 255);
    int bkMode = OPAQUE;
    int rop2 = R2_COPYPEN;
    int stretchMode = BLACKONWHITE;
    UINT align = TA_LEFT | TA_TOP;
    int graphicsMode = GM_COMPATIBLE;
    POINT pos{0, 0};
    POINT viewportOrg{0, 0};
    POINT windowOrg{0, 0};
};

struct Dc : Obj {
    Dc() : Obj(Kind::Dc) {}
    bool screen = false;
    DcState st;
    std::vector<DcState> saved;
    // Logical to device coordinates, kept within +-2^30 so that sums of
    // coordinates and sizes cannot overflow.
    static LONG Clamp(int64_t v) { return static_cast<LONG>(std::clamp<int64_t>(v, -(1 << 30), 1 << 30)); }
    LONG X(LONG x) const { return Clamp(int64_t(x) - st.windowOrg.x + st.viewportOrg.x); }
    LONG Y(LONG y) const { return Clamp(int64_t(y) - st.windowOrg.y + st.viewportOrg.y); }
};

std::recursive_mutex& Lock();
using Guard = std::lock_guard<std::recursive_mutex>;

// Handle table.
HGDIOBJ Register(std::shared_ptr<Obj> obj);
std::shared_ptr<Obj> Lookup(HGDIOBJ h);
std::shared_ptr<Dc> LookupDc(HDC h);
std::shared_ptr<Bitmap> LookupBitmap(HGDIOBJ h);
// The stock object, made on first use (STOCK_BITMAP: the 1 x 1 monochrome
// bitmap of a new memory context).
inline constexpr int kStockBitmap = 100;
std::shared_ptr<Obj> Stock(int index);
HGDIOBJ StockHandle(int index);

// The realised font of a context (its selected font); nullptr with the
// last error set.
zplat::text::FontPtr RealizedFont(Dc& dc);

// The selected bitmap of a context that can be drawn on, else nullptr with
// the last error set.
Bitmap* Target(Dc& dc);

// Ternary and binary raster operations on raw values (bitwise).
DWORD Rop3(BYTE rop, DWORD p, DWORD s, DWORD d);
DWORD Rop2(int rop2, DWORD p, DWORD d);

// Pixels x0..x1-1 of device row y set to value (clipped to the bitmap).
void SetRun(Bitmap& bm, LONG y, LONG x0, LONG x1, DWORD value);

}  // namespace zplat::ugdi
