// DrvDeviceCapabilities: what the printer offers, by capability index, for
// GDI's DeviceCapabilitiesW and the spooler.
//
// Every answer starts from a default ENVIRONMENT validated against the
// caller's device mode and from working tables rebuilt from the built-in
// ones (the capability the printer reported is applied only when the
// property sheets open). A list answer returns its number of entries and
// fills the buffer only when one is given, so a first call with a null
// buffer gives the size to allocate.
//
// Paper sizes are answered in tenths of a millimetre throughout, the unit of
// the device mode and of DeviceCapabilities: the paper sizes (from the forms'
// micrometres) and both extents (from the paper table's hundredths), so that
// every size a caller reads can be compared with every other and with the
// device mode's dmPaperWidth and dmPaperLength.
#include "common/dbg.h"
#include "common/devmode.h"
#include "ui.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The user-defined paper's smallest size, as ValidateDevModeForm clamps it.
constexpr LONG kUserMinWidth = 760;
constexpr LONG kUserMinLength = 1270;
constexpr LONG kUserMaxLength = 20000;
constexpr LONG kExtentCap = 0x7FFF;

constexpr DWORD kError = GDI_ERROR_DWORD;

// Writes entry i of a list of fixed-size records into an output buffer that
// may sit at any address.
template <class T>
void Put(void* out, DWORD i, const T& value) {
    std::memcpy(static_cast<BYTE*>(out) + static_cast<size_t>(i) * sizeof(T), &value, sizeof(T));
}

// Entry i of a list of names of `width` characters: the name cut to
// width - 1 characters, the rest of the entry zero.
void PutName(void* out, DWORD i, DWORD width, LPCWSTR name) {
    WCHAR* entry = static_cast<WCHAR*>(out) + static_cast<size_t>(i) * width;
    WCHAR tmp[CCH_PAPERNAME] = {};
    if (name) StringCchCopyW(tmp, std::min<DWORD>(width, CCH_PAPERNAME), name);
    std::memcpy(entry, tmp, width * sizeof(WCHAR));
}

LONG PackExtent(LONG width, LONG length) {
    const LONG w = std::clamp<LONG>(width, 0, kExtentCap);
    const LONG l = std::clamp<LONG>(length, 0, kExtentCap);
    return static_cast<LONG>(static_cast<DWORD>(w) | (static_cast<DWORD>(l) << 16));
}

// The least or greatest paper of the built-in table's supported rows, in
// tenths of a millimetre; the user-defined row stands for the range the
// device mode accepts for it.
LONG PaperExtent(bool greatest, LPCWSTR settingsFile) {
    const PAPERFORMAT* papers = Lib_GetPaperTable();
    LONG w = greatest ? 0 : kExtentCap, l = greatest ? 0 : kExtentCap;
    for (int i = 0; i < PAPER_TABLE_ROWS && papers[i].code != 0; ++i) {
        if (!(papers[i].Enabled & 1)) continue;
        LONG rw, rl;
        if (papers[i].code == PAPER_CODE_USER) {
            rw = greatest ? Util_GetMaxPageWidth(settingsFile) : kUserMinWidth;
            rl = greatest ? kUserMaxLength : kUserMinLength;
        } else {
            rw = papers[i].PaperWidth / 10;
            rl = papers[i].PaperLength / 10;
        }
        w = greatest ? std::max(w, rw) : std::min(w, rw);
        l = greatest ? std::max(l, rl) : std::min(l, rl);
    }
    return PackExtent(w, l);
}

// Frees the logical forms of one answer.
struct FormsDeleter {
    void operator()(LOGICAL_FORM* f) const {
        if (f) HeapFree(GetProcessHeap(), 0, f);
    }
};
using FormsPtr = std::unique_ptr<LOGICAL_FORM, FormsDeleter>;

DWORD Answer(HANDLE printer, WORD index, void* out, const ENVIRONMENT& env, const WORKING_TABLES& t,
             LPCWSTR settingsFile) {
    switch (index) {
    case DC_FIELDS: return env.dm.dmFields;
    case DC_PAPERS:
    case DC_PAPERSIZE:
    case DC_PAPERNAMES: {
        DWORD count = 0;
        FormsPtr forms(GetDatabaseForms(Util_GetModule(), printer, &count, t.papers));
        if (!forms) {
            Dbg_Error(WSTR("DrvDeviceCapabilities"), WSTR("GetDatabaseForms fail!"));
            return kError;
        }
        if (out) {
            for (DWORD i = 0; i < count; ++i) {
                const LOGICAL_FORM& f = forms.get()[i];
                if (index == DC_PAPERS) {
                    Put(out, i, static_cast<WORD>(f.PaperCode));
                } else if (index == DC_PAPERSIZE) {
                    // Micrometres to tenths of a millimetre.
                    Put(out, i, POINT{f.fi.Size.cx / 100, f.fi.Size.cy / 100});
                } else {
                    PutName(out, i, CCH_PAPERNAME, f.FormName);
                }
            }
        }
        return count;
    }
    case DC_MINEXTENT: return static_cast<DWORD>(PaperExtent(false, settingsFile));
    case DC_MAXEXTENT: return static_cast<DWORD>(PaperExtent(true, settingsFile));
    case DC_BINS:
    case DC_BINNAMES: {
        DWORD n = 0;
        for (int i = 0; i < PAPER_SOURCE_TABLE_ROWS && t.trays[i].code != 0; ++i) {
            if (!(t.trays[i].Enabled & 1)) continue;
            if (out) {
                if (index == DC_BINS)
                    Put(out, n, static_cast<WORD>(t.trays[i].code));
                else
                    PutName(out, n, CCH_BINNAME, Lib_GetTableNameText(t.trays[i].NameId));
            }
            ++n;
        }
        return n;
    }
    case DC_DUPLEX: {
        const DWORD ret = 1;
        Dbg_Print(1, WSTR("DC_DUPLEX dwRet = %d"), static_cast<int>(ret));
        return ret;
    }
    case DC_SIZE: return ENV_PUBLIC_SIZE;
    case DC_EXTRA: return ENV_PRIVATE_SIZE;
    case DC_VERSION: return ENV_SPEC_VERSION;
    case DC_DRIVER: return ENV_DRIVER_VERSION;
    case DC_ENUMRESOLUTIONS: {
        const RESOLUTIONINFO* res = Lib_GetResolutionTable();
        DWORD n = 0;
        for (int i = 0; i < RESOLUTION_TABLE_ROWS && res[i].Dpi != 0; ++i) {
            if (!(res[i].Enabled & 1)) continue;
            if (out) {
                Put(out, 2 * n, static_cast<LONG>(res[i].XDpi));
                Put(out, 2 * n + 1, static_cast<LONG>(res[i].YDpi));
            }
            ++n;
        }
        return n;
    }
    case DC_FILEDEPENDENCIES:
        if (out) Put(out, 0, WCHAR{0});
        return 0;
    case DC_TRUETYPE: return (env.dm.dmFields & DM_TTOPTION) ? static_cast<DWORD>(env.dm.dmTTOption) : 0;
    case DC_ORIENTATION: return 270;
    case DC_COPIES: return 999;
    case DC_COLLATE: return 1;
    case DC_PERSONALITY:
        if (out) PutName(out, 0, CCH_PERSONALITY, WSTR("GDI"));
        return 1;
    case DC_MEDIAREADY: {
        if (Util_IsDTM()) return 0;
        const PAPERFORMAT* papers = Lib_GetPaperTable();
        DWORD n = 0;
        for (int i = 0; i < PAPER_TABLE_ROWS && papers[i].code != 0; ++i) {
            if (!(papers[i].Enabled & 1)) continue;
            LPCWSTR name = Lib_GetTableNameText(papers[i].NameId);
            Dbg_Print(1, WSTR("PAPER %s"), name);
            if (out) PutName(out, n, CCH_PAPERNAME, name);
            ++n;
        }
        Dbg_Print(1, WSTR("DC_MEDIAREADY ret = %d"), static_cast<int>(n));
        return n;
    }
    case DC_STAPLE: return 0;
    case DC_PRINTRATEPPM: return 30;
    case DC_COLORDEVICE: return 0;
    case DC_MEDIATYPENAMES:
    case DC_MEDIATYPES: {
        DWORD n = 0;
        for (int i = 0; i < MEDIA_TABLE_ROWS && t.media[i].code != 0; ++i) {
            if (!(t.media[i].Enabled & 1)) continue;
            if (out) {
                if (index == DC_MEDIATYPES)
                    Put(out, n, static_cast<DWORD>(t.media[i].code));
                else
                    PutName(out, n, CCH_PAPERNAME, Lib_GetTableNameText(t.media[i].NameId));
            }
            ++n;
        }
        return n;
    }
    default:
        Dbg_Print(1, WSTR("unsupported index %d"), static_cast<int>(index));
        return kError;
    }
}

}  // namespace

ZEP7K1_EXPORT DWORD DrvDeviceCapabilities(HANDLE hPrinter, PWSTR pDeviceName, WORD iDevCap, PVOID pvOutput,
                                          DEVMODEW* pDevMode) {
    DbgScope scope(WSTR("DrvDeviceCapabilities"));
    WCHAR settings[MAX_PATH] = {};
    Util_EnterCall(settings);
    Dbg_Print(1, WSTR("iDevCap = %d"), static_cast<int>(iDevCap));

    std::unique_ptr<ENVIRONMENT> env(new (std::nothrow) ENVIRONMENT);
    if (!env) {
        Dbg_Error(WSTR("DrvDeviceCapabilities"), WSTR("MEMALLOC fail!"));
        return kError;
    }
    SetDefaultDevMode(env.get(), pDeviceName, Util_GetMetricFlag());
    // The caller's device mode comes through the spooler or GDI, which
    // checked its sizes against its buffer. Without one the defaults are
    // validated, so that the answers describe a device mode as the driver
    // hands it out either way (DC_FIELDS with DM_COLOR, which every
    // validated device mode carries).
    alignas(8) ENVIRONMENT defaults;
    std::memcpy(&defaults, env.get(), sizeof defaults);
    const DEVMODEW* source = pDevMode ? pDevMode : &defaults.dm;
    if (!ValidateSetDevMode(env.get(), source, pDevMode ? DevmodeDeclaredSize(pDevMode) : ENV_SIZE)) {
        Dbg_Error(WSTR("DrvDeviceCapabilities"), WSTR("ValidateSetDevMode fail!"));
        return kError;
    }

    Util_InitWorkingTables(settings);
    WORKING_TABLES tables;
    Util_SnapshotWorkingTables(&tables);
    const DWORD rc = Answer(hPrinter, iDevCap, pvOutput, *env, tables, settings);
    Dbg_Print(1, WSTR("rc = %d"), static_cast<int>(rc));
    return rc;
}
