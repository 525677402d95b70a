// Engine surfaces, devices and palettes: EngCreateBitmap over caller or
// engine memory (top-down or bottom-up), device surfaces with their hooks
// and banding mark, EngCreatePalette, EngCheckAbort, and the host's side of
// devices and surfaces (zplat/gdi.h).
//
// Handles are the addresses of the engine's records, checked against the
// registry of live ones before use, so a stale or foreign handle fails with
// ERROR_INVALID_HANDLE instead of being followed.
#include "gdi_internal.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace zplat::gdi {
namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_set<Surface*> surfaces;
    std::unordered_map<const SURFOBJ*, Surface*> byObject;
    std::unordered_set<Device*> devices;
    std::unordered_set<Palette*> palettes;
};

Registry& Reg() {
    // Never destroyed: other modules' static destructors may still release
    // engine objects while the process exits.
    static Registry* r = new Registry;
    return *r;
}

// The built-in halftone cell: a 16 x 16 ordered (recursive Bayer) dither
// with thresholds spread over 1..255.
std::shared_ptr<const std::vector<BYTE>> BuiltinCell() {
    static const std::shared_ptr<const std::vector<BYTE>> cell = [] {
        int m[16][16];
        m[0][0] = 0;
        for (int n = 1; n < 16; n *= 2) {
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    const int v = 4 * m[y][x];
                    m[y][x] = v;
                    m[y][x + n] = v + 2;
                    m[y + n][x] = v + 3;
                    m[y + n][x + n] = v + 1;
                }
        }
        auto t = std::make_shared<std::vector<BYTE>>(256);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) (*t)[y * 16 + x] = static_cast<BYTE>(1 + (m[y][x] * 254 + 127) / 255);
        return t;
    }();
    return cell;
}

// The palette an index means on a surface of bpp bits: a palette that does
// not fit the format falls back to what the format can mean.
PalPtr Adapt(PalPtr p, int bpp, ULONG format) {
    if (!p) return DefaultPalette(format);
    switch (p->mode) {
    case PAL_INDEXED:
        if (bpp <= 16) return p;
        break;
    case PAL_BITFIELDS:
        if (bpp >= 16) return p;
        break;
    case PAL_RGB:
    case PAL_BGR:
        if (bpp >= 24) return p;
        if (bpp == 4 || bpp == 8) {
            static const PalPtr gray = std::make_shared<PalInfo>(PalInfo{kPalGray, {}, {0, 0, 0}});
            return gray;
        }
        break;
    case kPalGray:
        if (bpp <= 8) return p;
        break;
    }
    return DefaultPalette(format);
}

}  // namespace

std::mutex& EngineLock() { return Reg().mutex; }

Surface* FindSurfaceLocked(HSURF h) {
    auto* s = reinterpret_cast<Surface*>(h);
    auto& r = Reg();
    if (!s || !r.surfaces.count(s) || s->deleted) return nullptr;
    return s;
}

Surface* FindSurfaceByObjectLocked(const SURFOBJ* pso) {
    auto& r = Reg();
    auto it = r.byObject.find(pso);
    return it == r.byObject.end() ? nullptr : it->second;
}

Device* FindDeviceLocked(HDEV h) {
    auto* d = reinterpret_cast<Device*>(h);
    return d && Reg().devices.count(d) ? d : nullptr;
}

Palette* FindPaletteLocked(HPALETTE h) {
    auto* p = reinterpret_cast<Palette*>(h);
    return p && Reg().palettes.count(p) ? p : nullptr;
}

int BitsPerPixel(ULONG iFormat) {
    switch (iFormat) {
    case BMF_1BPP: return 1;
    case BMF_4BPP: return 4;
    case BMF_8BPP: return 8;
    case BMF_16BPP: return 16;
    case BMF_24BPP: return 24;
    case BMF_32BPP: return 32;
    }
    return 0;
}

PalPtr DefaultPalette(ULONG iFormat) {
    static const PalPtr mono = std::make_shared<PalInfo>(PalInfo{PAL_INDEXED, {0x000000, 0xFFFFFF}, {0, 0, 0}});
    static const PalPtr vga = std::make_shared<PalInfo>(PalInfo{
        PAL_INDEXED,
        {0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0x808080, 0xC0C0C0, 0x0000FF,
         0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF},
        {0, 0, 0}});
    static const PalPtr gray = std::make_shared<PalInfo>(PalInfo{kPalGray, {}, {0, 0, 0}});
    static const PalPtr rgb565 = std::make_shared<PalInfo>(PalInfo{PAL_BITFIELDS, {}, {0xF800, 0x07E0, 0x001F}});
    static const PalPtr bgr = std::make_shared<PalInfo>(PalInfo{PAL_BGR, {}, {0, 0, 0}});
    switch (iFormat) {
    case BMF_1BPP: return mono;
    case BMF_4BPP: return vga;
    case BMF_8BPP: return gray;
    case BMF_16BPP: return rgb565;
    default: return bgr;
    }
}

namespace {
BYTE Field(ULONG index, ULONG mask) {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1u)) ++shift;
    const ULONG m = mask >> shift;
    const ULONG v = (index >> shift) & m;
    return static_cast<BYTE>((v * 255u + m / 2) / m);
}
ULONG Unfield(BYTE v, ULONG mask) {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1u)) ++shift;
    const ULONG m = mask >> shift;
    return ((static_cast<ULONG>(v) * m + 127u) / 255u) << shift;
}
}  // namespace

Rgb IndexToRgb(const PalInfo& pal, ULONG index, int bpp) {
    switch (pal.mode) {
    case PAL_INDEXED: {
        if (index >= pal.entries.size()) return Rgb{};
        const ULONG e = pal.entries[index];
        return Rgb{static_cast<BYTE>(e), static_cast<BYTE>(e >> 8), static_cast<BYTE>(e >> 16)};
    }
    case PAL_BITFIELDS:
        return Rgb{Field(index, pal.masks[0]), Field(index, pal.masks[1]), Field(index, pal.masks[2])};
    case PAL_RGB:
        return Rgb{static_cast<BYTE>(index), static_cast<BYTE>(index >> 8), static_cast<BYTE>(index >> 16)};
    case kPalGray: {
        const ULONG max = bpp >= 8 ? 255u : (1u << bpp) - 1u;
        const BYTE g = static_cast<BYTE>(((index & max) * 255u + max / 2) / max);
        return Rgb{g, g, g};
    }
    default:  // PAL_BGR
        return Rgb{static_cast<BYTE>(index >> 16), static_cast<BYTE>(index >> 8), static_cast<BYTE>(index)};
    }
}

ULONG RgbToIndex(const PalInfo& pal, Rgb c, int bpp) {
    switch (pal.mode) {
    case PAL_INDEXED: {
        ULONG best = 0;
        long bestD = -1;
        const size_t n = std::min<size_t>(pal.entries.size(), bpp < 32 ? (size_t{1} << bpp) : pal.entries.size());
        for (size_t i = 0; i < n; ++i) {
            const ULONG e = pal.entries[i];
            const long dr = static_cast<long>(e & 0xFF) - c.r;
            const long dg = static_cast<long>((e >> 8) & 0xFF) - c.g;
            const long db = static_cast<long>((e >> 16) & 0xFF) - c.b;
            const long d = dr * dr + dg * dg + db * db;
            if (bestD < 0 || d < bestD) {
                bestD = d;
                best = static_cast<ULONG>(i);
                if (d == 0) break;
            }
        }
        return best;
    }
    case PAL_BITFIELDS:
        return Unfield(c.r, pal.masks[0]) | Unfield(c.g, pal.masks[1]) | Unfield(c.b, pal.masks[2]);
    case PAL_RGB:
        return c.r | (static_cast<ULONG>(c.g) << 8) | (static_cast<ULONG>(c.b) << 16);
    case kPalGray: {
        const ULONG max = bpp >= 8 ? 255u : (1u << bpp) - 1u;
        return (static_cast<ULONG>(GrayOf(c)) * max + 127u) / 255u;
    }
    default:
        return c.b | (static_cast<ULONG>(c.g) << 8) | (static_cast<ULONG>(c.r) << 16);
    }
}

PalPtr SurfacePalette(const SURFOBJ* pso) {
    if (!pso) return DefaultPalette(BMF_24BPP);
    const int bpp = BitsPerPixel(pso->iBitmapFormat);
    PalPtr p;
    {
        std::lock_guard<std::mutex> lock(EngineLock());
        if (Surface* s = FindSurfaceByObjectLocked(pso)) {
            if (Palette* own = FindPaletteLocked(s->hpal))
                p = own->info;
            else if (s->dev)
                if (Palette* dp = FindPaletteLocked(s->dev->hpal)) p = dp->info;
        }
    }
    return Adapt(p, bpp, pso->iBitmapFormat);
}

BYTE HalftoneCell::At(LONG x, LONG y) const {
    return (*t)[static_cast<size_t>(Mod(y, static_cast<LONG>(cy))) * cx + static_cast<size_t>(Mod(x, static_cast<LONG>(cx)))];
}

HalftoneCell DeviceHalftone(HDEV hdev) {
    HalftoneCell c;
    {
        std::lock_guard<std::mutex> lock(EngineLock());
        if (Device* d = FindDeviceLocked(hdev))
            if (d->halftone) {
                c.t = d->halftone;
                c.cx = d->htcx;
                c.cy = d->htcy;
            }
    }
    if (!c.t) {
        c.t = BuiltinCell();
        c.cx = c.cy = 16;
    }
    return c;
}

HalftoneCell SurfaceHalftone(const SURFOBJ* pso) { return DeviceHalftone(pso ? pso->hdev : nullptr); }

void Touch(SURFOBJ* pso) {
    if (pso && ++pso->iUniq == 0) pso->iUniq = 1;
}

bool GetBits(const SURFOBJ* pso, Bits* out) {
    if (!pso) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const int bpp = BitsPerPixel(pso->iBitmapFormat);
    if (!pso->pvScan0 || pso->iType == STYPE_DEVICE || bpp == 0 || pso->sizlBitmap.cx <= 0 ||
        pso->sizlBitmap.cy <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    out->scan0 = static_cast<BYTE*>(pso->pvScan0);
    out->delta = pso->lDelta;
    out->cx = pso->sizlBitmap.cx;
    out->cy = pso->sizlBitmap.cy;
    out->bpp = bpp;
    out->format = pso->iBitmapFormat;
    out->rowBytes = (static_cast<size_t>(out->cx) * bpp + 7) / 8;
    return true;
}

void CopyBitRun(const BYTE* src, size_t srcBytes, size_t sbit, BYTE* dst, size_t dbit, size_t n) {
    if (n == 0) return;
    const size_t firstByte = dbit / 8;
    const size_t lastByte = (dbit + n - 1) / 8;
    // Output byte k holds source bits starting at q = sbit - (dbit % 8) + 8 * (k - firstByte).
    const long long base = static_cast<long long>(sbit) - static_cast<long long>(dbit % 8);
    auto byteAt = [&](long long i) -> unsigned {
        return (i >= 0 && static_cast<size_t>(i) < srcBytes) ? src[i] : 0u;
    };
    if ((base & 7) == 0) {
        long long a = base / 8;
        if (base >= 0 && static_cast<size_t>(a) + (lastByte - firstByte) < srcBytes) {
            std::memcpy(dst + firstByte, src + a, lastByte - firstByte + 1);
            return;
        }
        for (size_t k = firstByte; k <= lastByte; ++k, ++a) dst[k] = static_cast<BYTE>(byteAt(a));
        return;
    }
    long long q = base;
    for (size_t k = firstByte; k <= lastByte; ++k, q += 8) {
        const long long a = q >= 0 ? q / 8 : -((-q + 7) / 8);
        const int r = static_cast<int>(q - a * 8);
        dst[k] = static_cast<BYTE>((byteAt(a) << r) | (byteAt(a + 1) >> (8 - r)));
    }
}

}  // namespace zplat::gdi

using namespace zplat;
using namespace zplat::gdi;

// --- surfaces -------------------------------------------------------------------

HBITMAP EngCreateBitmap(SIZEL sizl, LONG lWidth, ULONG iFormat, FLONG fl, PVOID pvBits) {
    const int bpp = BitsPerPixel(iFormat);
    if (bpp == 0 || sizl.cx <= 0 || sizl.cy <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const uint64_t minBytes = (static_cast<uint64_t>(sizl.cx) * bpp + 7) / 8;
    uint64_t stride = lWidth == 0 ? ((static_cast<uint64_t>(sizl.cx) * bpp + 31) / 32) * 4
                                  : static_cast<uint64_t>(lWidth < 0 ? -static_cast<int64_t>(lWidth) : lWidth);
    const uint64_t total = stride * static_cast<uint64_t>(sizl.cy);
    if (stride < minBytes || stride > 0x7FFFFFFF || total > 0xFFFFFFFFull) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto s = std::make_unique<Surface>();
    BYTE* bits = static_cast<BYTE*>(pvBits);
    if (!bits) {
        s->ownBits.reset(new (std::nothrow) BYTE[static_cast<size_t>(total ? total : 1)]);
        if (!s->ownBits) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        bits = s->ownBits.get();
        if (!(fl & BMF_NOZEROINIT)) std::memset(bits, 0, static_cast<size_t>(total));
    }
    SURFOBJ& so = s->so;
    so.hsurf = reinterpret_cast<HSURF>(s.get());
    so.sizlBitmap = sizl;
    so.cjBits = static_cast<ULONG>(total);
    so.pvBits = bits;
    if (fl & BMF_TOPDOWN) {
        so.pvScan0 = bits;
        so.lDelta = static_cast<LONG>(stride);
    } else {
        so.pvScan0 = bits + (static_cast<size_t>(sizl.cy) - 1) * static_cast<size_t>(stride);
        so.lDelta = -static_cast<LONG>(stride);
    }
    so.iUniq = 1;
    so.iBitmapFormat = iFormat;
    so.iType = STYPE_BITMAP;
    so.fjBitmap = static_cast<USHORT>((fl & BMF_TOPDOWN) | (pvBits ? BMF_USERMEM : 0));
    Surface* raw = s.release();
    std::lock_guard<std::mutex> lock(EngineLock());
    auto& r = Reg();
    r.surfaces.insert(raw);
    r.byObject[&raw->so] = raw;
    return reinterpret_cast<HBITMAP>(raw);
}

HSURF EngCreateDeviceSurface(DHSURF dhsurf, SIZEL sizl, ULONG iFormatCompat) {
    if (BitsPerPixel(iFormatCompat) == 0 || sizl.cx <= 0 || sizl.cy <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* s = new (std::nothrow) Surface;
    if (!s) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    s->so.dhsurf = dhsurf;
    s->so.hsurf = reinterpret_cast<HSURF>(s);
    s->so.sizlBitmap = sizl;
    s->so.iUniq = 1;
    s->so.iBitmapFormat = iFormatCompat;
    s->so.iType = STYPE_DEVICE;
    std::lock_guard<std::mutex> lock(EngineLock());
    auto& r = Reg();
    r.surfaces.insert(s);
    r.byObject[&s->so] = s;
    return reinterpret_cast<HSURF>(s);
}

BOOL EngAssociateSurface(HSURF hsurf, HDEV hdev, FLONG flHooks) {
    std::lock_guard<std::mutex> lock(EngineLock());
    Surface* s = FindSurfaceLocked(hsurf);
    Device* d = FindDeviceLocked(hdev);
    if (!s || !d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    s->dev = d;
    s->hooks = flHooks;
    s->associated = true;
    s->so.hdev = hdev;
    s->so.dhpdev = d->dhpdev;
    return TRUE;
}

BOOL EngMarkBandingSurface(HSURF hsurf) {
    std::lock_guard<std::mutex> lock(EngineLock());
    Surface* s = FindSurfaceLocked(hsurf);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (s->so.iType != STYPE_DEVICE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    s->banding = true;
    return TRUE;
}

SURFOBJ* EngLockSurface(HSURF hsurf) {
    std::lock_guard<std::mutex> lock(EngineLock());
    Surface* s = FindSurfaceLocked(hsurf);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ++s->locks;
    return &s->so;
}

namespace {
void DestroyLocked(Surface* s) {
    auto& r = Reg();
    r.byObject.erase(&s->so);
    r.surfaces.erase(s);
    delete s;
}
}  // namespace

void EngUnlockSurface(SURFOBJ* pso) {
    std::lock_guard<std::mutex> lock(EngineLock());
    Surface* s = FindSurfaceByObjectLocked(pso);
    if (!s || s->locks == 0) return;
    if (--s->locks == 0 && s->deleted) DestroyLocked(s);
}

BOOL EngDeleteSurface(HSURF hsurf) {
    std::lock_guard<std::mutex> lock(EngineLock());
    Surface* s = FindSurfaceLocked(hsurf);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A surface still locked stays readable through its SURFOBJ until the
    // last unlock; its handle is dead from now on.
    if (s->locks)
        s->deleted = true;
    else
        DestroyLocked(s);
    return TRUE;
}

// --- palettes -------------------------------------------------------------------

HPALETTE EngCreatePalette(ULONG iMode, ULONG cColors, ULONG* pulColors, FLONG flRed, FLONG flGreen, FLONG flBlue) {
    auto info = std::make_shared<PalInfo>();
    info->mode = iMode;
    switch (iMode) {
    case PAL_INDEXED:
        if (cColors == 0 || cColors > 65536 || !pulColors) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        info->entries.reserve(cColors);
        for (ULONG i = 0; i < cColors; ++i) info->entries.push_back(pulColors[i] & 0x00FFFFFFu);
        break;
    case PAL_BITFIELDS:
        if (!flRed || !flGreen || !flBlue) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        info->masks[0] = flRed;
        info->masks[1] = flGreen;
        info->masks[2] = flBlue;
        break;
    case PAL_RGB:
    case PAL_BGR:
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* p = new (std::nothrow) Palette{info};
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(EngineLock());
    Reg().palettes.insert(p);
    return reinterpret_cast<HPALETTE>(p);
}

BOOL EngDeletePalette(HPALETTE hpal) {
    std::lock_guard<std::mutex> lock(EngineLock());
    Palette* p = FindPaletteLocked(hpal);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Reg().palettes.erase(p);
    delete p;
    return TRUE;
}

BOOL EngCheckAbort(SURFOBJ* pso) {
    std::lock_guard<std::mutex> lock(EngineLock());
    Surface* s = FindSurfaceByObjectLocked(pso);
    if (!s) return FALSE;
    if (s->abort.load(std::memory_order_acquire)) return TRUE;
    return s->dev && s->dev->abort.load(std::memory_order_acquire) ? TRUE : FALSE;
}

// --- host side ----------------------------------------------------------------------

namespace zplat {

HDEV GdiCreateDevice() {
    auto* d = new (std::nothrow) Device;
    if (!d) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(EngineLock());
    Reg().devices.insert(d);
    return reinterpret_cast<HDEV>(d);
}

BOOL GdiDeleteDevice(HDEV hdev) {
    std::lock_guard<std::mutex> lock(EngineLock());
    Device* d = FindDeviceLocked(hdev);
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    for (Surface* s : Reg().surfaces)
        if (s->dev == d) {
            s->dev = nullptr;
            s->so.hdev = nullptr;
        }
    Reg().devices.erase(d);
    delete d;
    return TRUE;
}

BOOL GdiSetDevicePdev(HDEV hdev, DHPDEV dhpdev) {
    std::lock_guard<std::mutex> lock(EngineLock());
    Device* d = FindDeviceLocked(hdev);
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    d->dhpdev = dhpdev;
    for (Surface* s : Reg().surfaces)
        if (s->dev == d) s->so.dhpdev = dhpdev;
    return TRUE;
}

DHPDEV GdiGetDevicePdev(HDEV hdev) {
    std::lock_guard<std::mutex> lock(EngineLock());
    Device* d = FindDeviceLocked(hdev);
    return d ? d->dhpdev : nullptr;
}

BOOL GdiSetDeviceRealizeBrush(HDEV hdev, PFN_DrvRealizeBrush pfn) {
    std::lock_guard<std::mutex> lock(EngineLock());
    Device* d = FindDeviceLocked(hdev);
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    d->realize = pfn;
    return TRUE;
}

BOOL GdiSetDevicePalette(HDEV hdev, HPALETTE hpal) {
    std::lock_guard<std::mutex> lock(EngineLock());
    Device* d = FindDeviceLocked(hdev);
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    d->hpal = hpal;
    return TRUE;
}

BOOL GdiSetDeviceHalftone(HDEV hdev, const BYTE* thresholds, ULONG cx, ULONG cy) {
    std::shared_ptr<std::vector<BYTE>> t;
    if (thresholds) {
        if (cx == 0 || cy == 0 || cx > 1024 || cy > 1024) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        t = std::make_shared<std::vector<BYTE>>(thresholds, thresholds + static_cast<size_t>(cx) * cy);
        for (BYTE& b : *t)
            if (b == 0) b = 1;
    }
    std::lock_guard<std::mutex> lock(EngineLock());
    Device* d = FindDeviceLocked(hdev);
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    d->halftone = t;
    d->htcx = t ? cx : 0;
    d->htcy = t ? cy : 0;
    return TRUE;
}

BOOL GdiSetDeviceAbort(HDEV hdev, BOOL aborted) {
    std::lock_guard<std::mutex> lock(EngineLock());
    Device* d = FindDeviceLocked(hdev);
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    d->abort.store(aborted != FALSE, std::memory_order_release);
    return TRUE;
}

BOOL GdiGetSurfaceInfo(HSURF hsurf, GdiSurfaceInfo* info) {
    std::lock_guard<std::mutex> lock(EngineLock());
    Surface* s = FindSurfaceLocked(hsurf);
    if (!s || !info) {
        SetLastError(s ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    info->hdev = s->dev ? s->so.hdev : nullptr;
    info->flHooks = s->hooks;
    info->bAssociated = s->associated;
    info->bBanding = s->banding;
    info->iType = s->so.iType;
    info->iFormat = s->so.iBitmapFormat;
    info->dhsurf = s->so.dhsurf;
    info->sizl = s->so.sizlBitmap;
    info->cLocks = s->locks;
    return TRUE;
}

HSURF GdiSurfaceFromObject(const SURFOBJ* pso) {
    std::lock_guard<std::mutex> lock(EngineLock());
    Surface* s = FindSurfaceByObjectLocked(pso);
    return s && !s->deleted ? reinterpret_cast<HSURF>(s) : nullptr;
}

BOOL GdiSetSurfacePalette(HSURF hsurf, HPALETTE hpal) {
    std::lock_guard<std::mutex> lock(EngineLock());
    Surface* s = FindSurfaceLocked(hsurf);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    s->hpal = hpal;
    return TRUE;
}

BOOL GdiSetSurfaceAbort(HSURF hsurf, BOOL aborted) {
    std::lock_guard<std::mutex> lock(EngineLock());
    Surface* s = FindSurfaceLocked(hsurf);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    s->abort.store(aborted != FALSE, std::memory_order_release);
    return TRUE;
}

BYTE GdiGrayLevel(COLORREF color) { return GrayOf(RgbOf(color)); }

std::vector<BYTE> GdiGetHalftoneThresholds(HDEV hdev, ULONG* cx, ULONG* cy) {
    const HalftoneCell c = DeviceHalftone(hdev);
    if (cx) *cx = c.cx;
    if (cy) *cy = c.cy;
    return *c.t;
}

HBITMAP GdiCreateHalftonePattern(BYTE gray, HDEV hdev) {
    const HalftoneCell c = DeviceHalftone(hdev);
    SIZEL sz{static_cast<LONG>(c.cx), static_cast<LONG>(c.cy)};
    HBITMAP hbm = EngCreateBitmap(sz, 0, BMF_1BPP, BMF_TOPDOWN, nullptr);
    if (!hbm) return nullptr;
    SURFOBJ* so = EngLockSurface(reinterpret_cast<HSURF>(hbm));
    for (LONG y = 0; y < sz.cy; ++y) {
        BYTE* row = static_cast<BYTE*>(so->pvScan0) + static_cast<ptrdiff_t>(y) * so->lDelta;
        for (LONG x = 0; x < sz.cx; ++x) PutPix(row, static_cast<size_t>(x), 1, gray >= c.At(x, y) ? 1u : 0u);
    }
    EngUnlockSurface(so);
    return hbm;
}

}  // namespace zplat
