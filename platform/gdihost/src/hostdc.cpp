// HostDC: the device context as GDI runs it on a printer driver. The
// driver library is loaded once per process and shared, its device context
// is enabled on the printer's handle and device mode, documents go through
// the spooler, and pages are replayed from their recording at EndPage
// (replay.cpp).
#include "hostdc_impl.h"

#include "win32/kernel.h"
#include "win32/spooler.h"
#include "win32/strings.h"
#include "win32/winddiui.h"

#include <cstring>
#include <malloc.h>
#include <mutex>

namespace zplat::gdihost {

ULONG CallStats::Count(ULONG index) const {
    auto it = calls.find(index);
    return it == calls.end() ? 0 : it->second;
}

// --- driver modules ---------------------------------------------------------------

namespace {

std::mutex& ModuleMutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::map<const void*, DriverModule*>& Modules() {
    static auto* m = new std::map<const void*, DriverModule*>();
    return *m;
}

std::string Narrow(const std::u16string& s) { return Utf16ToUtf8(s); }

// Loads a driver (or takes another reference on it) and asks it for its
// function table the first time.
DriverModule* AcquireDriver(const std::u16string& path, PFN_DrvEnableDriver inProcess, std::string* error) {
    std::lock_guard<std::mutex> lock(ModuleMutex());
    HMODULE module = nullptr;
    PFN_DrvEnableDriver enable = inProcess;
    if (!enable) {
        module = LoadLibraryW(path.c_str());
        if (!module) {
            *error = "cannot load the driver '" + Narrow(path) + "' (last error " + std::to_string(GetLastError()) +
                     ")";
            return nullptr;
        }
    }
    const void* key = module ? static_cast<const void*>(module) : reinterpret_cast<const void*>(enable);
    auto it = Modules().find(key);
    if (it != Modules().end()) {
        ++it->second->refs;
        if (module) FreeLibrary(module);  // the module's own reference is held once
        return it->second;
    }
    if (!enable) {
        enable = reinterpret_cast<PFN_DrvEnableDriver>(GetProcAddress(module, "DrvEnableDriver"));
        if (!enable) {
            *error = "the driver '" + Narrow(path) + "' exports no DrvEnableDriver";
            FreeLibrary(module);
            return nullptr;
        }
    }
    DRVENABLEDATA ded{};
    SetLastError(0);
    if (!enable(ZEP7K1_ENGINE_VERSION, sizeof ded, &ded)) {
        *error = "DrvEnableDriver failed (last error " + std::to_string(GetLastError()) + ")";
        if (module) FreeLibrary(module);
        return nullptr;
    }
    if (ded.iDriverVersion < DDI_DRIVER_VERSION_NT4 || ded.c == 0 || !ded.pdrvfn || ded.c > 200) {
        *error = "DrvEnableDriver returned an unusable function table (version " + std::to_string(ded.iDriverVersion) +
                 ", " + std::to_string(ded.c) + " entries)";
        if (module) FreeLibrary(module);
        return nullptr;
    }
    auto* dm = new DriverModule();
    dm->key = key;
    dm->module = module;
    dm->version = ded.iDriverVersion;
    for (ULONG i = 0; i < ded.c; ++i)
        if (ded.pdrvfn[i].pfn && ded.pdrvfn[i].iFunc <= INDEX_LAST) dm->table[ded.pdrvfn[i].iFunc] = ded.pdrvfn[i].pfn;
    dm->refs = 1;
    Modules()[key] = dm;
    return dm;
}

void ReleaseDriver(DriverModule* dm) {
    if (!dm) return;
    std::lock_guard<std::mutex> lock(ModuleMutex());
    if (--dm->refs > 0) return;
    auto it = dm->table.find(INDEX_DrvDisableDriver);
    PFN_DrvDisableDriver disable =
        it != dm->table.end() ? reinterpret_cast<PFN_DrvDisableDriver>(reinterpret_cast<void (*)()>(it->second)) : nullptr;
    if (!disable && dm->module)
        disable = reinterpret_cast<PFN_DrvDisableDriver>(GetProcAddress(dm->module, "DrvDisableDriver"));
    if (disable) disable();
    if (dm->module) FreeLibrary(dm->module);
    Modules().erase(dm->key);
    delete dm;
}

// The public part's header up to dmFields: what must be there to read a
// device mode's sizes.
constexpr size_t kDevmodeHeader = offsetof(DEVMODEW, dmFields) + sizeof(DWORD);

// The bytes a device mode declares (public and private part), 0 when its
// header is not there.
size_t DeclaredSize(const BYTE* dm, size_t have) {
    if (!dm || have < kDevmodeHeader) return 0;
    WORD size = 0, extra = 0;
    std::memcpy(&size, dm + offsetof(DEVMODEW, dmSize), sizeof size);
    std::memcpy(&extra, dm + offsetof(DEVMODEW, dmDriverExtra), sizeof extra);
    return size < kDevmodeHeader ? 0 : static_cast<size_t>(size) + extra;
}

// The printer's device mode as its driver hands it out: the size from the
// interface library, then the device mode (DocumentPropertiesW). Empty when
// the driver has no interface library or it fails.
std::vector<BYTE> DriverDevmode(HANDLE printer, std::u16string name) {
    name.push_back(u'\0');
    const LONG size = DocumentPropertiesW(nullptr, printer, name.data(), nullptr, nullptr, 0);
    if (size < static_cast<LONG>(kDevmodeHeader) || size > (1L << 20)) return {};
    std::vector<uint64_t> buf((static_cast<size_t>(size) + 7) / 8);
    if (DocumentPropertiesW(nullptr, printer, name.data(), reinterpret_cast<DEVMODEW*>(buf.data()), nullptr,
                            DM_OUT_BUFFER) != IDOK)
        return {};
    const BYTE* p = reinterpret_cast<const BYTE*>(buf.data());
    const size_t declared = DeclaredSize(p, static_cast<size_t>(size));
    if (declared == 0 || declared > static_cast<size_t>(size)) return {};
    return std::vector<BYTE>(p, p + declared);
}

// A spooler answer of unknown size: ask for the size, then the data.
template <typename Call>
bool Fetch(Call call, std::vector<BYTE>* out) {
    DWORD needed = 0;
    call(nullptr, 0, &needed);
    if (needed == 0) return false;
    out->assign(needed, 0);
    return call(out->data(), needed, &needed) != FALSE;
}

}  // namespace

// --- Impl helpers ------------------------------------------------------------------------

bool HostDC::Impl::Fail(const std::string& message) {
    const DWORD le = GetLastError();
    error = message;
    if (le != 0) error += " (last error " + std::to_string(le) + ")";
    return false;
}

bool HostDC::Impl::Hooked(Hook h) const {
    return (sinfo.flHooks & HookFlag(h)) != 0 && Fn<PFN>(HookIndex(h)) != nullptr;
}

bool HostDC::Impl::CheckDevmode(const std::vector<BYTE>& dm, std::string* why) const {
    if (dm.empty()) return true;  // none: the driver takes its own defaults
    if (dm.size() < kDevmodeHeader) {
        *why = "the device mode has " + std::to_string(dm.size()) + " bytes, fewer than its header needs";
        return false;
    }
    DEVMODEW head{};
    std::memcpy(&head, dm.data(), std::min(dm.size(), sizeof head));
    const size_t declared = static_cast<size_t>(head.dmSize) + head.dmDriverExtra;
    if (head.dmSize < kDevmodeHeader || declared > dm.size()) {
        *why = "the device mode declares " + std::to_string(declared) + " bytes (dmSize " +
               std::to_string(head.dmSize) + ", dmDriverExtra " + std::to_string(head.dmDriverExtra) + ") but " +
               std::to_string(dm.size()) + " were given";
        return false;
    }
    return true;
}

bool HostDC::Impl::EnablePdev(const std::vector<BYTE>& dm, HDEV* hdevOut, DHPDEV* pdevOut, GDIINFO* gdiOut,
                              DEVINFO* devOut) {
    auto enablePdev = Fn<PFN_DrvEnablePDEV>(INDEX_DrvEnablePDEV);
    if (!enablePdev) return Fail("the driver has no DrvEnablePDEV");
    HDEV hdevNew = GdiCreateDevice();
    if (!hdevNew) return Fail("the engine could not create a device");
    // GDI hands the driver its own copy of the device mode, aligned.
    std::vector<BYTE> copy(dm);
    *gdiOut = GDIINFO{};
    *devOut = DEVINFO{};
    HSURF pats[HS_DDI_MAX]{};
    Count(INDEX_DrvEnablePDEV);
    SetLastError(0);
    DHPDEV pdev = enablePdev(copy.empty() ? nullptr : reinterpret_cast<DEVMODEW*>(copy.data()), nullptr, HS_DDI_MAX, pats, sizeof(GDIINFO),
                             reinterpret_cast<ULONG*>(gdiOut), sizeof(DEVINFO), devOut, hdevNew, deviceName.data(),
                             printer);
    if (!pdev) {
        Fail("DrvEnablePDEV failed");
        GdiDeleteDevice(hdevNew);
        return false;
    }
    std::memcpy(patterns, pats, sizeof patterns);
    *hdevOut = hdevNew;
    *pdevOut = pdev;
    return true;
}

void HostDC::Impl::SetupDevice(HDEV h, DHPDEV pdev, const GDIINFO& g, const DEVINFO& d) {
    GdiSetDevicePdev(h, pdev);
    GdiSetDeviceRealizeBrush(h, Fn<PFN_DrvRealizeBrush>(INDEX_DrvRealizeBrush));
    if (d.hpalDefault) GdiSetDevicePalette(h, d.hpalDefault);
    // A user halftone cell is what the engine halftones with on this device.
    if (g.ulHTPatternSize == HT_PATSIZE_USER && g.pHTPatA && g.cxHTPat > 0 && g.cyHTPat > 0 && g.cxHTPat <= 256 &&
        g.cyHTPat <= 256)
        GdiSetDeviceHalftone(h, g.pHTPatA, g.cxHTPat, g.cyHTPat);
    if (g.denStyleStep > 0) GdiSetDeviceStyleStep(h, g.xStyleStep, g.yStyleStep, g.denStyleStep);
}

bool HostDC::Impl::EnableSurface() {
    auto enableSurface = Fn<PFN_DrvEnableSurface>(INDEX_DrvEnableSurface);
    if (!enableSurface) return Fail("the driver has no DrvEnableSurface");
    Count(INDEX_DrvEnableSurface);
    SetLastError(0);
    hsurf = enableSurface(dhpdev);
    if (!hsurf) return Fail("DrvEnableSurface failed");
    GdiSurfaceInfo info{};
    if (!GdiGetSurfaceInfo(hsurf, &info)) {
        hsurf = nullptr;
        return Fail("DrvEnableSurface returned a handle that is not a surface");
    }
    if (!info.bAssociated || info.hdev != hdev) {
        DisableSurface();
        return Fail("DrvEnableSurface returned a surface not associated with the device");
    }
    sinfo = info;
    pso = EngLockSurface(hsurf);
    if (!pso) {
        DisableSurface();
        return Fail("the device surface cannot be locked");
    }
    return true;
}

void HostDC::Impl::DisableSurface() {
    if (pso) {
        EngUnlockSurface(pso);
        pso = nullptr;
    }
    if (hsurf) {
        if (auto disable = Fn<PFN_DrvDisableSurface>(INDEX_DrvDisableSurface)) {
            Count(INDEX_DrvDisableSurface);
            disable(dhpdev);
        }
        hsurf = nullptr;
    }
    sinfo = GdiSurfaceInfo{};
}

void HostDC::Impl::DisablePdev() {
    if (dhpdev) {
        if (auto disable = Fn<PFN_DrvDisablePDEV>(INDEX_DrvDisablePDEV)) {
            Count(INDEX_DrvDisablePDEV);
            disable(dhpdev);
        }
        dhpdev = nullptr;
    }
    if (hdev) {
        GdiDeleteDevice(hdev);
        hdev = nullptr;
    }
}

// --- HostDC ---------------------------------------------------------------------------------

HostDC::HostDC() : impl_(std::make_unique<Impl>()) {}
HostDC::~HostDC() { Close(); }

bool HostDC::IsOpen() const { return impl_->dhpdev != nullptr; }

namespace {

// Large blocks (page images, band buffers, render bitmaps: megabytes each)
// come straight from the system and go back to it when freed, as a Windows
// heap gives blocks of that size. The C library's default moves its limit
// for that up to the size of the largest block freed (32 MiB at most), after
// which blocks of a few megabytes are cut from its heaps; with render
// threads and the driver's threads freeing them in turns, the heaps grow
// with the job's length instead of staying at what a page needs.
void KeepLargeBlocksApart() {
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 1 << 20); });
}

}  // namespace

bool HostDC::Open(const OpenParams& params) {
    KeepLargeBlocksApart();
    Impl& d = *impl_;
    if (IsOpen()) {
        SetLastError(0);
        return d.Fail("the device context is already open");
    }
    Close();
    d.error.clear();
    // Every failure below undoes what was done so far and keeps its message.
    auto abandon = [&](const std::string& message) {
        Close();
        d.error = message;
        return false;
    };
    auto abandonLastError = [&](const std::string& message) {
        d.Fail(message);
        return abandon(d.error);
    };
    d.deviceName = params.printerName;
    d.deviceName.push_back(u'\0');

    // The printer: its handle is what the driver talks to the spooler with.
    if (!params.printerName.empty()) {
        std::u16string name = params.printerName;
        PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
        SetLastError(0);
        if (!OpenPrinterW(name.data(), &d.printer, &defaults)) {
            d.printer = nullptr;
            return abandonLastError("cannot open the printer '" + Narrow(params.printerName) + "'");
        }
    }

    // The device mode: the caller's, else the printer's as its driver's
    // interface library hands it out, else the one the spooler keeps for
    // the printer; without any the driver starts from its own defaults.
    std::vector<BYTE> dm = params.devmode;
    if (dm.empty() && d.printer) dm = DriverDevmode(d.printer, params.printerName);
    if (dm.empty() && d.printer) {
        std::vector<BYTE> info;
        if (Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return GetPrinterW(d.printer, 2, b, s, n); }, &info) &&
            info.size() >= sizeof(PRINTER_INFO_2W)) {
            PRINTER_INFO_2W pi{};
            std::memcpy(&pi, info.data(), sizeof pi);
            const BYTE* p = reinterpret_cast<const BYTE*>(pi.pDevMode);
            const BYTE* end = info.data() + info.size();
            if (p && p >= info.data() && p + kDevmodeHeader <= end) {
                const size_t avail = static_cast<size_t>(end - p);
                const size_t want = std::min(avail, DeclaredSize(p, avail));
                dm.assign(p, p + want);
            }
        }
    }
    std::string why;
    if (!d.CheckDevmode(dm, &why)) return abandon(why);

    // The driver: compiled in, by path, or the printer's.
    std::u16string path = params.driverPath;
    if (!params.enableDriver && path.empty()) {
        if (!d.printer) return abandon("no driver given and no printer to take it from");
        std::vector<BYTE> info;
        SetLastError(0);
        if (!Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return GetPrinterDriverW(d.printer, nullptr, 3, b, s, n); },
                   &info) ||
            info.size() < sizeof(DRIVER_INFO_3W))
            return abandonLastError("cannot find the driver of the printer '" + Narrow(params.printerName) + "'");
        DRIVER_INFO_3W di{};
        std::memcpy(&di, info.data(), sizeof di);
        if (di.pDriverPath) path = di.pDriverPath;
        if (path.empty()) return abandon("the printer '" + Narrow(params.printerName) + "' names no driver file");
    }
    std::string err;
    d.drv = AcquireDriver(path, params.enableDriver, &err);
    if (!d.drv) return abandon(err);
    static const std::pair<ULONG, const char*> required[] = {
        {INDEX_DrvEnablePDEV, "DrvEnablePDEV"},       {INDEX_DrvCompletePDEV, "DrvCompletePDEV"},
        {INDEX_DrvEnableSurface, "DrvEnableSurface"}, {INDEX_DrvDisableSurface, "DrvDisableSurface"},
        {INDEX_DrvDisablePDEV, "DrvDisablePDEV"}};
    for (const auto& [index, name] : required)
        if (!d.Fn<PFN>(index)) return abandon(std::string("the driver's function table has no ") + name);

    // The device context.
    if (!d.EnablePdev(dm, &d.hdev, &d.dhpdev, &d.gdi, &d.dev)) return abandon(d.error);
    d.devmode = dm;
    d.SetupDevice(d.hdev, d.dhpdev, d.gdi, d.dev);
    d.Count(INDEX_DrvCompletePDEV);
    d.Fn<PFN_DrvCompletePDEV>(INDEX_DrvCompletePDEV)(d.dhpdev, d.hdev);
    if (!d.EnableSurface()) return abandon(d.error);
    return true;
}

void HostDC::Close() {
    Impl& d = *impl_;
    if (d.inDoc) AbortDoc();
    d.inPage = false;
    d.canvas.reset();
    d.page.ops.clear();
    d.DisableSurface();
    d.DisablePdev();
    if (d.drv) {
        ReleaseDriver(d.drv);
        d.drv = nullptr;
    }
    if (d.printer) {
        ClosePrinter(d.printer);
        d.printer = nullptr;
    }
    d.inDoc = false;
    d.spoolJob = false;
    d.jobId = 0;
}

bool HostDC::StartDoc(const std::u16string& docName, const std::u16string& outputFile) {
    Impl& d = *impl_;
    SetLastError(0);
    if (!d.pso) return d.Fail("the device context has no surface");
    if (d.inDoc) return d.Fail("a document is already started");
    d.docName = docName;
    d.docName.push_back(u'\0');
    d.jobId = 0;
    d.spoolJob = false;
    if (d.printer) {
        std::u16string out = outputFile;
        out.push_back(u'\0');
        DOC_INFO_1W di{d.docName.data(), outputFile.empty() ? nullptr : out.data(), nullptr};
        d.jobId = StartDocPrinterW(d.printer, 1, reinterpret_cast<LPBYTE>(&di));
        if (d.jobId == 0) return d.Fail("StartDocPrinterW failed");
        d.spoolJob = true;
    }
    GdiSetDeviceAbort(d.hdev, FALSE);
    if (auto startDoc = d.Fn<PFN_DrvStartDoc>(INDEX_DrvStartDoc)) {
        d.Count(INDEX_DrvStartDoc);
        SetLastError(0);
        if (!startDoc(d.pso, d.docName.data(), d.jobId)) {
            d.Fail("DrvStartDoc failed");
            const std::string msg = d.error;
            if (d.spoolJob) AbortPrinter(d.printer);
            d.spoolJob = false;
            d.jobId = 0;
            d.error = msg;
            return false;
        }
    }
    d.inDoc = true;
    return true;
}

bool HostDC::StartPage() {
    Impl& d = *impl_;
    SetLastError(0);
    if (!d.inDoc) return d.Fail("StartPage outside a document");
    if (d.inPage) return d.Fail("a page is already started");
    if (!d.pso) return d.Fail("the device context has no surface");
    if (d.spoolJob) StartPagePrinter(d.printer);
    if (auto startPage = d.Fn<PFN_DrvStartPage>(INDEX_DrvStartPage)) {
        d.Count(INDEX_DrvStartPage);
        SetLastError(0);
        if (!startPage(d.pso)) {
            d.Fail("DrvStartPage failed");
            if (d.spoolJob) EndPagePrinter(d.printer);
            return false;
        }
    }
    d.page.ops.clear();
    d.canvas = std::make_unique<PageCanvas>(&d.page, Facts());
    d.inPage = true;
    return true;
}

PageCanvas& HostDC::Canvas() {
    Impl& d = *impl_;
    if (!d.canvas) d.canvas = std::make_unique<PageCanvas>(&d.page, Facts());
    return *d.canvas;
}

bool HostDC::EndPage() {
    Impl& d = *impl_;
    SetLastError(0);
    if (!d.inPage) return d.Fail("EndPage without StartPage");
    const bool ok = d.ReplayPage();
    d.inPage = false;
    d.page.ops.clear();
    d.canvas.reset();
    if (d.spoolJob) EndPagePrinter(d.printer);
    ++d.stats.pages;
    return ok;
}

bool HostDC::EndDoc() {
    Impl& d = *impl_;
    SetLastError(0);
    if (!d.inDoc) return d.Fail("EndDoc without StartDoc");
    if (d.inPage) {
        // GDI ends an open page before the document.
        if (!EndPage()) {
            const std::string msg = d.error;
            AbortDoc();
            d.error = msg;
            return false;
        }
    }
    bool ok = true;
    if (auto endDoc = d.Fn<PFN_DrvEndDoc>(INDEX_DrvEndDoc); endDoc && d.pso) {
        d.Count(INDEX_DrvEndDoc);
        SetLastError(0);
        if (!endDoc(d.pso, 0)) ok = d.Fail("DrvEndDoc failed");
    }
    if (d.spoolJob) {
        const std::string msg = d.error;
        SetLastError(0);
        if (!EndDocPrinter(d.printer) && ok) ok = d.Fail("EndDocPrinter failed");
        if (!ok && d.error.empty()) d.error = msg;
    }
    d.inDoc = false;
    d.spoolJob = false;
    return ok;
}

bool HostDC::AbortDoc() {
    Impl& d = *impl_;
    SetLastError(0);
    if (!d.inDoc) return d.Fail("AbortDoc without StartDoc");
    d.inPage = false;
    d.page.ops.clear();
    d.canvas.reset();
    if (d.hdev) GdiSetDeviceAbort(d.hdev, TRUE);
    bool ok = true;
    if (auto endDoc = d.Fn<PFN_DrvEndDoc>(INDEX_DrvEndDoc); endDoc && d.pso) {
        d.Count(INDEX_DrvEndDoc);
        endDoc(d.pso, ED_ABORTDOC);
    }
    if (d.spoolJob) ok = AbortPrinter(d.printer) != FALSE;
    if (d.hdev) GdiSetDeviceAbort(d.hdev, FALSE);
    d.inDoc = false;
    d.spoolJob = false;
    if (!ok) return d.Fail("AbortPrinter failed");
    return true;
}

bool HostDC::ResetDC(const std::vector<BYTE>& devmode) {
    Impl& d = *impl_;
    SetLastError(0);
    if (!d.dhpdev) return d.Fail("the device context is not open");
    if (d.inPage) return d.Fail("ResetDC inside a page");
    std::string why;
    if (!d.CheckDevmode(devmode, &why)) return d.Fail(why);

    HDEV hdevNew = nullptr;
    DHPDEV pdevNew = nullptr;
    GDIINFO gdiNew{};
    DEVINFO devNew{};
    if (!d.EnablePdev(devmode, &hdevNew, &pdevNew, &gdiNew, &devNew)) return false;
    d.SetupDevice(hdevNew, pdevNew, gdiNew, devNew);
    if (auto reset = d.Fn<PFN_DrvResetPDEV>(INDEX_DrvResetPDEV)) {
        d.Count(INDEX_DrvResetPDEV);
        SetLastError(0);
        if (!reset(d.dhpdev, pdevNew)) {
            d.Fail("DrvResetPDEV refused the new device mode");
            const std::string msg = d.error;
            d.Count(INDEX_DrvDisablePDEV);
            d.Fn<PFN_DrvDisablePDEV>(INDEX_DrvDisablePDEV)(pdevNew);
            GdiDeleteDevice(hdevNew);
            d.error = msg;
            return false;
        }
    }
    // The old context goes; the new one takes its place.
    d.DisableSurface();
    d.DisablePdev();
    d.hdev = hdevNew;
    d.dhpdev = pdevNew;
    d.gdi = gdiNew;
    d.dev = devNew;
    d.devmode = devmode;
    d.Count(INDEX_DrvCompletePDEV);
    d.Fn<PFN_DrvCompletePDEV>(INDEX_DrvCompletePDEV)(d.dhpdev, d.hdev);
    return d.EnableSurface();
}

LONG HostDC::ExtEscape(ULONG code, ULONG cjIn, const void* in, ULONG cjOut, void* out) {
    Impl& d = *impl_;
    SetLastError(0);
    if (!d.pso) {
        d.Fail("the device context has no surface");
        return 0;
    }
    auto escape = d.Fn<PFN_DrvEscape>(INDEX_DrvEscape);
    if (!escape) {
        d.Fail("the driver has no DrvEscape");
        return 0;
    }
    // The driver gets its own copy of the input, as across the kernel
    // boundary.
    std::vector<BYTE> input(static_cast<const BYTE*>(in), static_cast<const BYTE*>(in) + (in ? cjIn : 0));
    d.Count(INDEX_DrvEscape);
    return static_cast<LONG>(escape(d.pso, code, in ? cjIn : 0, in ? input.data() : nullptr, out ? cjOut : 0, out));
}

const std::string& HostDC::Error() const { return impl_->error; }
const GDIINFO& HostDC::GdiInfo() const { return impl_->gdi; }
const DEVINFO& HostDC::DevInfo() const { return impl_->dev; }
FLONG HostDC::Hooks() const { return impl_->sinfo.flHooks; }
bool HostDC::Banding() const { return impl_->sinfo.bBanding != FALSE; }
ULONG HostDC::SurfaceFormat() const { return impl_->sinfo.iFormat; }
SIZEL HostDC::SurfaceSize() const { return impl_->sinfo.sizl; }
DHPDEV HostDC::Pdev() const { return impl_->dhpdev; }
HDEV HostDC::Device() const { return impl_->hdev; }
SURFOBJ* HostDC::Surface() const { return impl_->pso; }
HANDLE HostDC::Printer() const { return impl_->printer; }
DWORD HostDC::JobId() const { return impl_->jobId; }
bool HostDC::InDoc() const { return impl_->inDoc; }
bool HostDC::InPage() const { return impl_->inPage; }
PFN HostDC::Function(ULONG index) const { return impl_->Fn<PFN>(index); }
const CallStats& HostDC::Stats() const { return impl_->stats; }
void HostDC::ResetStats() { impl_->stats = CallStats{}; }
void HostDC::SetBandObserver(BandObserver fn) { impl_->observer = std::move(fn); }

PageFacts HostDC::Facts() const {
    const Impl& d = *impl_;
    PageFacts f;
    f.width = d.gdi.ulHorzRes ? static_cast<LONG>(d.gdi.ulHorzRes) : d.sinfo.sizl.cx;
    f.height = d.gdi.ulVertRes ? static_cast<LONG>(d.gdi.ulVertRes) : d.sinfo.sizl.cy;
    f.dpiX = d.gdi.ulLogPixelsX ? static_cast<LONG>(d.gdi.ulLogPixelsX) : 600;
    f.dpiY = d.gdi.ulLogPixelsY ? static_cast<LONG>(d.gdi.ulLogPixelsY) : 600;
    return f;
}

}  // namespace zplat::gdihost
