// The state behind a HostDC, shared by the device-context code
// (hostdc.cpp) and the replay of display lists (replay.cpp).
#pragma once

#include "internal.h"

#include "zplat/gdi.h"
#include "zplat/gdi_path.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zplat::gdihost {

// A loaded driver library, shared by the device contexts of a process.
struct DriverModule {
    const void* key = nullptr;      // the module handle, or the in-process entry point
    HMODULE module = nullptr;       // null for a driver compiled into the caller
    std::map<ULONG, PFN> table;     // the driver's functions by index
    ULONG version = 0;              // DRVENABLEDATA iDriverVersion
    int refs = 0;
};

// Engine objects made for the replay of one page and released after it.
struct PageObjects {
    struct Source {
        HBITMAP hbm = nullptr;
        SURFOBJ* so = nullptr;
        HPALETTE hpal = nullptr;
        XLATEOBJ* xlate = nullptr;  // to the device surface
    };
    std::map<const HostBitmap*, Source> sources;
    std::map<Brush, BRUSHOBJ*> brushes;
    std::map<COLORREF, ULONG> dither;  // DrvDitherColor's answer per colour
    std::map<ULONG, FONTOBJ*> fonts;   // by GlyphRun::fontUniq
    XLATEOBJ* rgbXlate = nullptr;      // RGB to the device (DrvGradientFill)
    XFORMOBJ* xform = nullptr;         // identity (geometric lines)
    std::vector<BitmapPtr> keep;       // bitmaps made during the replay
};

struct HostDC::Impl {
    // Driver and printer.
    DriverModule* drv = nullptr;
    HANDLE printer = nullptr;
    std::u16string deviceName;    // passed to DrvEnablePDEV (terminated)
    std::vector<BYTE> devmode;    // the device mode DrvEnablePDEV got
    // Device context.
    HDEV hdev = nullptr;
    DHPDEV dhpdev = nullptr;
    GDIINFO gdi{};
    DEVINFO dev{};
    HSURF patterns[HS_DDI_MAX]{};
    HSURF hsurf = nullptr;
    SURFOBJ* pso = nullptr;
    GdiSurfaceInfo sinfo{};
    // Document and page.
    bool inDoc = false;
    bool inPage = false;
    bool spoolJob = false;  // StartDocPrinterW made a job
    DWORD jobId = 0;
    std::u16string docName;
    DisplayList page;
    std::unique_ptr<PageCanvas> canvas;

    CallStats stats;
    std::string error;
    BandObserver observer;

    template <typename F>
    F Fn(ULONG index) const {
        if (!drv) return nullptr;
        auto it = drv->table.find(index);
        return it == drv->table.end() ? nullptr : reinterpret_cast<F>(reinterpret_cast<void (*)()>(it->second));
    }
    void Count(ULONG index) { ++stats.calls[index]; }
    // Sets the message, with the thread's last error when there is one;
    // returns false.
    bool Fail(const std::string& message);
    bool Hooked(Hook h) const;

    // Device context steps (hostdc.cpp).
    bool CheckDevmode(const std::vector<BYTE>& dm, std::string* why) const;
    bool EnablePdev(const std::vector<BYTE>& dm, HDEV* hdevOut, DHPDEV* pdevOut, GDIINFO* gdiOut,
                    DEVINFO* devOut);
    void SetupDevice(HDEV hdev, DHPDEV pdev, const GDIINFO& gdi, const DEVINFO& dev);
    bool EnableSurface();
    void DisableSurface();
    void DisablePdev();

    // Replay (replay.cpp).
    bool ReplayPage();
    void ReplayBand(POINTL org, SIZEL band, PageObjects& objs, std::string* firstFailure);
    bool DrawOne(const DrawOp& op, POINTL org, CLIPOBJ* pco, PageObjects& objs, std::string* why);
    PageObjects::Source* SourceFor(const BitmapPtr& bmp, bool withXlate, PageObjects& objs);
    BRUSHOBJ* BrushFor(const Brush& brush, PageObjects& objs);
    FONTOBJ* FontFor(const GlyphRun& run, PageObjects& objs);
    void ReleasePageObjects(PageObjects& objs);
};

}  // namespace zplat::gdihost
