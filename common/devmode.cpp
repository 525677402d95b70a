// The driver's device mode (see devmode.h): defaults, the merge of an
// incoming device mode, the copy between device modes and the paper's form.
//
// The incoming device mode is only ever read with memcpy from inside the
// bounds its caller gave (it may sit at any address and hold any bytes);
// everything the rules look at is first copied into an aligned scratch
// record.
#include "common/devmode.h"

#include "common/dbg.h"
#include "common/misc.h"
#include "common/paper.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Public device-mode sizes of the earlier dmSpecVersion values 0x320 and 0x400.
constexpr WORD kSize320 = 188;
constexpr WORD kSize400 = 212;
constexpr SHORT kDefaultTray = 14;   // the main tray
constexpr DWORD kDefaultDensity = 3;

using DmHeader = ENV_DMHEADER;
DmHeader ReadHeader(const void* pdm) { return Env_ReadDmHeader(pdm); }

// Does a device mode of cb bytes hold what its header declares?
bool SizesFit(const DmHeader& h, DWORD cb) {
    return h.size >= DM_MIN_PUBLIC_SIZE && static_cast<DWORD>(h.size) + h.driverExtra <= cb;
}

// Length of a text held in a field of capacity characters; capacity when it
// is not terminated inside the field.
size_t BoundedLength(const WCHAR* s, size_t capacity) {
    size_t n = 0;
    while (n < capacity && s[n] != 0) ++n;
    return n;
}

// Copies a text that is terminated inside its field; what followed its end
// in the source is not carried (the rest of the field is zeroed).
template <size_t N>
void CopyText(WCHAR (&dst)[N], const WCHAR (&src)[N]) {
    const size_t n = BoundedLength(src, N);
    std::memset(dst, 0, sizeof dst);
    std::memcpy(dst, src, n * sizeof(WCHAR));
}

bool IsSupportedPaper(int code) { return Lib_FindPaperRow(Lib_GetPaperTable(), code, TRUE) >= 0; }

// Public members (source = the scratch record, destination = pdmOut). The
// destination keeps its own value wherever a rule does not accept the
// source's.
void ValidateSetDM(ENVIRONMENT* out, const ENVIRONMENT* in) {
    DbgScope scope(WSTR("ValidateSetDM"));
    DEVMODEW& d = out->dm;
    const DEVMODEW& s = in->dm;
    const DWORD fields = s.dmFields;
    Dbg_Print(1, WSTR("dmFields = %x"), fields);

    // An automatic source is the printer's default tray; any other unknown
    // or unsupported tray becomes the first row's (the manual tray).
    if (fields & DM_DEFAULTSOURCE) {
        const int row = LocatePaperTray(s.dmDefaultSource == DMBIN_AUTO ? kDefaultTray : s.dmDefaultSource);
        d.dmDefaultSource = Lib_GetPaperSourceTable()[row].code;
        d.dmFields |= DM_DEFAULTSOURCE;
        Dbg_Print(1, WSTR("dmDefaultSource = %d"), d.dmDefaultSource);
    }

    if ((fields & DM_ORIENTATION) && (s.dmOrientation == DMORIENT_PORTRAIT || s.dmOrientation == DMORIENT_LANDSCAPE)) {
        d.dmOrientation = s.dmOrientation;
        d.dmFields |= DM_ORIENTATION;
    }
    Dbg_Print(1, WSTR("dmOrientation = %d"), d.dmOrientation);

    // The paper, whatever the source's flags say. A user-defined size is
    // taken as it stands (ValidateDevModeForm clamps it later), but a size of
    // zero or less is no size at all: the destination's paper stays.
    if (s.dmPaperSize == DMPAPER_USER) {
        if (s.dmPaperWidth > 0 && s.dmPaperLength > 0) {
            d.dmPaperSize = s.dmPaperSize;
            d.dmPaperLength = s.dmPaperLength;
            d.dmPaperWidth = s.dmPaperWidth;
            d.dmFields |= DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH;
            std::memset(d.dmFormName, 0, sizeof d.dmFormName);
        } else {
            Dbg_Error(WSTR("ValidateSetDM"), WSTR("custom paper %d x %d refused"), s.dmPaperWidth, s.dmPaperLength);
        }
    } else {
        const int row = Lib_FindPaperRow(Lib_GetPaperTable(), s.dmPaperSize, TRUE);
        if (row >= 0) {
            const PAPERFORMAT& p = Lib_GetPaperTable()[row];
            d.dmPaperSize = s.dmPaperSize;
            d.dmFields |= DM_PAPERSIZE;
            d.dmPaperWidth = static_cast<SHORT>(p.PaperWidth / 10);
            d.dmPaperLength = static_cast<SHORT>(p.PaperLength / 10);
        }
    }
    Dbg_Print(1, WSTR("dmPaperSize = %d"), d.dmPaperSize);
    Dbg_Print(1, WSTR("dmPaperWidth = %d"), d.dmPaperWidth);
    Dbg_Print(1, WSTR("dmPaperLength = %d"), d.dmPaperLength);

    if (s.dmScale >= 25 && s.dmScale <= 400) d.dmScale = s.dmScale;
    Dbg_Print(1, WSTR("dmScale = %d"), d.dmScale);

    if ((fields & DM_COPIES) && s.dmCopies >= 1 && s.dmCopies <= 999) {
        d.dmCopies = s.dmCopies;
        d.dmFields |= DM_COPIES;
    }
    Dbg_Print(1, WSTR("dmCopies = %d"), d.dmCopies);

    if (fields & DM_PRINTQUALITY) {
        const RESOLUTIONINFO* res = Lib_GetResolutionTable();
        for (int i = 0; res[i].Dpi != 0; ++i) {
            if ((res[i].Enabled & 1) && res[i].XDpi == s.dmPrintQuality) {
                d.dmPrintQuality = s.dmPrintQuality;
                d.dmYResolution = s.dmPrintQuality;
                break;
            }
        }
        d.dmFields |= DM_PRINTQUALITY | DM_YRESOLUTION;
    }
    Dbg_Print(1, WSTR("dmPrintQuality = %d"), d.dmPrintQuality);

    d.dmColor = DMCOLOR_MONOCHROME;
    d.dmFields |= DM_COLOR;
    d.dmTTOption = DMTT_BITMAP;

    if ((fields & DM_COLLATE) && (s.dmCollate == 0 || s.dmCollate == 1)) {
        d.dmCollate = s.dmCollate;
        d.dmFields |= DM_COLLATE;
    }
    Dbg_Print(1, WSTR("dmCollate = %d"), d.dmCollate);

    // The first media row (261) is accepted whether it is flagged or not;
    // any other code only where LocateMediaType finds it.
    if (fields & DM_MEDIATYPE) {
        const MEDIATYPEINFO* media = Lib_GetMediaTable();
        const LONG code = static_cast<LONG>(s.dmMediaType);
        if (LocateMediaType(code) != 0 || code == media[0].code) {
            d.dmMediaType = s.dmMediaType;
            d.dmFields |= DM_MEDIATYPE;
        }
    }
    Dbg_Print(1, WSTR("dmMediaType = %d"), static_cast<int>(d.dmMediaType));

    // Anything but 1..3 clears dmDuplex; the reconciliation decides.
    if (fields & DM_DUPLEX) {
        if (s.dmDuplex >= DMDUP_SIMPLEX && s.dmDuplex <= DMDUP_HORIZONTAL) {
            d.dmDuplex = s.dmDuplex;
            d.dmFields |= DM_DUPLEX;
        } else {
            d.dmDuplex = 0;
        }
    }
    Dbg_Print(1, WSTR("dmDuplex = %d"), d.dmDuplex);
}

bool IsBit(unsigned v) { return v == 0 || v == 1; }

// Private part (source = the scratch record's, destination = pdmOut's).
void ValidateSetPDM(ENVIRONMENT* out, const ENVIRONMENT* in) {
    DbgScope scope(WSTR("ValidateSetPDM"));
    PRIVDEVMODE& d = out->pdm;
    const PRIVDEVMODE& s = in->pdm;

    const WORD saved = Env_GetWord(s.SavedPaperSize);
    if (IsSupportedPaper(saved)) Env_SetWord(d.SavedPaperSize, saved);
    if (s.Orientation == 1 || s.Orientation == 2) d.Orientation = s.Orientation;
    if (s.Copies >= 1 && s.Copies <= 999) d.Copies = s.Copies;
    if (IsBit(s.Collate)) d.Collate = s.Collate;
    if (IsBit(s.ReverseOrder)) d.ReverseOrder = s.ReverseOrder;
    if (s.ScaleRatio >= 25 && s.ScaleRatio <= 400) d.ScaleRatio = s.ScaleRatio;
    if (s.ScaleOption == 1 || s.ScaleOption == 2) {
        d.ScaleOption = s.ScaleOption;
        if (IsSupportedPaper(s.ScaleToPage)) d.ScaleToPage = s.ScaleToPage;
    }
    if (s.NUP == 1 || s.NUP == 2 || s.NUP == 4 || s.NUP == 6 || s.NUP == 9 || s.NUP == 16) d.NUP = s.NUP;
    if (s.NUPLayoutStyle >= 1 && s.NUPLayoutStyle <= 4) d.NUPLayoutStyle = s.NUPLayoutStyle;
    // The watermark's name and text travel together, and only when each is
    // terminated inside its field.
    if (IsBit(s.WMBGEnable)) {
        d.WMBGEnable = s.WMBGEnable;
        if (BoundedLength(s.wmName, 64) < 64 && BoundedLength(s.wmString, 260) < 260) {
            CopyText(d.wmName, s.wmName);
            CopyText(d.wmString, s.wmString);
        }
    }
    if (s.WMBGApply == 1 || s.WMBGApply == 2) d.WMBGApply = s.WMBGApply;
    if (s.NUPBorder <= 2) d.NUPBorder = s.NUPBorder;
    d.Density = (s.Density >= 1 && s.Density <= 7) ? s.Density : kDefaultDensity;
    if (IsBit(s.TonerSaving)) d.TonerSaving = s.TonerSaving;
    if (IsBit(s.Negative)) d.Negative = s.Negative;
    if (IsBit(s.DuplexEnable)) d.DuplexEnable = s.DuplexEnable;
    // Every duplex mode of the record is a user's choice the render library
    // acts on (manual duplex, the two bindings, booklet), so all five pass.
    if (s.Duplex >= DMDUP_MANUAL && s.Duplex <= DMDUP_DUPLEX_WITH_BOOKLET_NO_REDUCTION) d.Duplex = s.Duplex;
    if (s.Feeding == 1 || s.Feeding == 2) d.Feeding = s.Feeding;
    if (s.QualityMode <= 2) d.QualityMode = s.QualityMode;
    if (IsBit(s.TextAsBlack)) d.TextAsBlack = s.TextAsBlack;
    if (IsBit(s.TwinColorEnable)) d.TwinColorEnable = s.TwinColorEnable;
    if (IsBit(s.MonochromeType)) d.MonochromeType = s.MonochromeType;
    if (IsBit(s.CenterImage)) d.CenterImage = s.CenterImage;
    const WORD timeout = Env_GetWord(s.WaitTimeout);
    if (timeout >= 60 && timeout <= 1800) Env_SetWord(d.WaitTimeout, timeout);
    if (BoundedLength(s.ReservedText, 33) < 33) CopyText(d.ReservedText, s.ReservedText);
    const WORD collateType = Env_GetWord(s.CollateType);
    if (IsBit(collateType)) Env_SetWord(d.CollateType, collateType);
    d.TwinColorDiff = s.TwinColorDiff;

    // Job settings the render library acts on and a user chooses: booklet
    // layout, 180-degree turn, job build and fixed paper. Each within the
    // values its field defines. Secure print and accounting (and with them
    // the account name and password) are never taken from an incoming
    // device mode: nothing in the package completes such a job, and a
    // password has no business arriving from an application's buffer.
    if (s.BookletDivideSheets >= 1 && s.BookletDivideSheets <= 20) d.BookletDivideSheets = s.BookletDivideSheets;
    if (IsBit(s.BookletBinding)) d.BookletBinding = s.BookletBinding;
    if (IsBit(s.BookletDivideMode)) d.BookletDivideMode = s.BookletDivideMode;
    if (IsBit(s.Rotate180)) d.Rotate180 = s.Rotate180;
    if (IsBit(s.JobBuildEnable)) d.JobBuildEnable = s.JobBuildEnable;
    if (IsBit(s.FixedPaperSize)) d.FixedPaperSize = s.FixedPaperSize;

    Dbg_Print(1, WSTR("NUP = %d"), static_cast<int>(d.NUP));
    Dbg_Print(1, WSTR("Density = %d"), static_cast<int>(d.Density));
    Dbg_Print(1, WSTR("DuplexEnable = %d"), d.DuplexEnable);
    Dbg_Print(1, WSTR("Duplex = %d"), d.Duplex);
    Dbg_Print(1, WSTR("BookletDivideSheets = %d"), d.BookletDivideSheets);
    Dbg_Print(1, WSTR("Rotate180 = %d"), d.Rotate180);
    Dbg_Print(1, WSTR("JobBuildEnable = %d"), d.JobBuildEnable);
    Dbg_Print(1, WSTR("FixedPaperSize = %d"), d.FixedPaperSize);
}

// The public dmDuplex decides whether duplex is on; the private Duplex keeps
// the binding, or a manual or booklet mode.
void ReconcileDuplex(ENVIRONMENT* out) {
    DEVMODEW& d = out->dm;
    PRIVDEVMODE& p = out->pdm;
    if (d.dmDuplex > DMDUP_SIMPLEX) {
        p.DuplexEnable = 1;
        if (d.dmDuplex == DMDUP_HORIZONTAL) Dbg_Print(1, WSTR("DMDUP_HORIZONTAL"));
        if (d.dmDuplex == DMDUP_VERTICAL) Dbg_Print(1, WSTR("DMDUP_VERTICAL"));
    } else if (d.dmDuplex == DMDUP_SIMPLEX) {
        p.DuplexEnable = 0;
    }
    if (p.DuplexEnable == 0) {
        d.dmDuplex = DMDUP_SIMPLEX;
    } else if (p.Duplex == DMDUP_MANUAL || p.Duplex == DMDUP_DUPLEX_WITH_BOOKLET ||
               p.Duplex == DMDUP_DUPLEX_WITH_BOOKLET_NO_REDUCTION) {
        // kept as chosen
    } else if (d.dmDuplex == DMDUP_HORIZONTAL) {
        p.Duplex = DMDUP_DUPLEX_CALENDER;
    } else if (d.dmDuplex == DMDUP_VERTICAL) {
        p.Duplex = DMDUP_DUPLEX_BOOKLET;
    }
    // Duplex on privately with a public value that was refused (0): the
    // public member must still name a duplex mode, the one of the binding.
    if (p.DuplexEnable != 0 && d.dmDuplex != DMDUP_VERTICAL && d.dmDuplex != DMDUP_HORIZONTAL)
        d.dmDuplex = p.Duplex == DMDUP_DUPLEX_CALENDER ? DMDUP_HORIZONTAL : DMDUP_VERTICAL;
    Dbg_Print(1, WSTR("dmDuplex = %d, DuplexEnable = %d, Duplex = %d"), d.dmDuplex, p.DuplexEnable, p.Duplex);
}

}  // namespace

int SetDefaultDevMode(ENVIRONMENT* pdm, LPCWSTR deviceName, BOOL metric) {
    DbgScope scope(WSTR("SetDefaultDevMode"));
    if (!pdm) {
        Dbg_Error(WSTR("SetDefaultDevMode"), WSTR("pdm NULL"));
        return 0;
    }
    alignas(8) ENVIRONMENT e;
    std::memset(&e, 0, sizeof e);
    DEVMODEW& dm = e.dm;
    for (size_t i = 0; deviceName && i + 1 < CCHDEVICENAME && deviceName[i] != 0; ++i) dm.dmDeviceName[i] = deviceName[i];
    dm.dmSpecVersion = ENV_SPEC_VERSION;
    dm.dmDriverVersion = ENV_DRIVER_VERSION;
    dm.dmSize = ENV_PUBLIC_SIZE;
    dm.dmDriverExtra = ENV_PRIVATE_SIZE;
    dm.dmFields = ENV_DEFAULT_FIELDS;
    dm.dmOrientation = DMORIENT_PORTRAIT;
    dm.dmPaperSize = metric ? DMPAPER_A4 : DMPAPER_LETTER;
    const PAPERFORMAT& paper = Lib_GetPaperTable()[std::max(0, Lib_FindPaperRow(Lib_GetPaperTable(), dm.dmPaperSize, FALSE))];
    dm.dmPaperWidth = static_cast<SHORT>(paper.PaperWidth / 10);
    dm.dmPaperLength = static_cast<SHORT>(paper.PaperLength / 10);
    dm.dmScale = 100;
    dm.dmCopies = 1;
    dm.dmDefaultSource = kDefaultTray;
    dm.dmPrintQuality = 600;
    dm.dmYResolution = 600;
    dm.dmColor = DMCOLOR_MONOCHROME;
    dm.dmDuplex = DMDUP_SIMPLEX;
    dm.dmTTOption = DMTT_BITMAP;
    dm.dmCollate = DMCOLLATE_FALSE;
    dm.dmNup = 1;
    dm.dmMediaType = 257;  // plain
    dm.dmDitherType = 257;

    PRIVDEVMODE& p = e.pdm;
    p.dwPrivDATA = PRIVDATA_SIGNATURE;
    p.ReverseOrder = 0;
    p.WMBGApply = 1;
    p.WMBGEnable = 0;
    p.NUP = 1;
    p.NUPLayoutStyle = 1;
    p.Density = kDefaultDensity;
    p.ScaleRatio = 100;
    p.ScaleOption = 2;
    p.ScaleToPage = static_cast<WORD>(dm.dmPaperSize);
    p.DuplexEnable = 0;
    p.Duplex = DMDUP_DUPLEX_BOOKLET;
    p.Feeding = 1;
    p.Collate = static_cast<WORD>(dm.dmCollate);
    p.Copies = static_cast<WORD>(dm.dmCopies);
    p.Orientation = static_cast<WORD>(dm.dmOrientation);
    p.QualityMode = 1;
    p.BookletDivideSheets = 3;
    p.TextAsBlack = 1;
    p.TwinColorEnable = 1;
    Env_SetWord(p.WaitTimeout, 300);
    p.FixedPaperSize = 1;
    Env_SetWord(p.SavedPaperSize, static_cast<WORD>(dm.dmPaperSize));
    p.BookletDivideMode = 1;
    p.TwinColorDiff = 30;
    p.Reserved1290 = 7;
    std::memcpy(pdm, &e, sizeof e);
    Dbg_Print(1, WSTR("dmPaperSize = %d"), dm.dmPaperSize);
    return 1;
}

int MyCheckDevmodeVersion(const DEVMODEW* pdm, DWORD cb) {
    if (!pdm || cb < DM_MIN_PUBLIC_SIZE) return 0;
    const DmHeader h = ReadHeader(pdm);
    switch (h.size) {
    case kSize320: return 0x320;
    case kSize400: return 0x400;
    case ENV_PUBLIC_SIZE: return 0x401;
    default: return h.specVersion;
    }
}

DWORD DevmodeDeclaredSize(const DEVMODEW* pdm) {
    if (!pdm) return 0;
    const DmHeader h = ReadHeader(pdm);
    return static_cast<DWORD>(h.size) + h.driverExtra;
}

int ConvertDevmode(const DEVMODEW* pdmIn, DWORD cbIn, DEVMODEW* pdmOut, DWORD cbOut) {
    DbgScope scope(WSTR("ConvertDevmode"));
    if (!pdmIn || !pdmOut) {
        Dbg_Error(WSTR("ConvertDevmode"), WSTR("pdmIn or pdmOut is NULL"));
        return -1;
    }
    const int versionIn = MyCheckDevmodeVersion(pdmIn, cbIn);
    const int versionOut = MyCheckDevmodeVersion(pdmOut, cbOut);
    if (versionIn == 0 || versionOut == 0) {
        Dbg_Error(WSTR("ConvertDevmode"), WSTR("MyCheckDevmodeVersion fail"));
        return -1;
    }
    const DmHeader in = ReadHeader(pdmIn);
    const DmHeader out = ReadHeader(pdmOut);
    // Sizes that do not fit their buffer (or are too small to hold the
    // header) are refused whole: copying "what fits" would take the private
    // part from the wrong place.
    if (!SizesFit(in, cbIn)) {
        Dbg_Error(WSTR("ConvertDevmode"), WSTR("pdmIn dmSize = %d, dmDriverExtra = %d, buffer = %lu"), in.size,
                  in.driverExtra, cbIn);
        return -1;
    }
    if (!SizesFit(out, cbOut)) {
        Dbg_Error(WSTR("ConvertDevmode"), WSTR("pdmOut dmSize = %d, dmDriverExtra = %d, buffer = %lu"), out.size,
                  out.driverExtra, cbOut);
        return -1;
    }
    const BYTE* src = reinterpret_cast<const BYTE*>(pdmIn);
    BYTE* dst = reinterpret_cast<BYTE*>(pdmOut);

    const size_t publicBytes = std::min(in.size, out.size);
    std::memmove(dst, src, publicBytes);
    const WORD specVersion = static_cast<WORD>(versionOut);
    std::memcpy(dst + offsetof(DEVMODEW, dmSpecVersion), &specVersion, 2);
    std::memcpy(dst + offsetof(DEVMODEW, dmDriverVersion), &out.driverVersion, 2);
    std::memcpy(dst + offsetof(DEVMODEW, dmSize), &out.size, 2);
    std::memcpy(dst + offsetof(DEVMODEW, dmDriverExtra), &out.driverExtra, 2);

    const size_t privateBytes = std::min(in.driverExtra, out.driverExtra);
    std::memmove(dst + out.size, src + in.size, privateBytes);
    Dbg_Print(1, WSTR("public = %d, private = %d"), static_cast<int>(publicBytes), static_cast<int>(privateBytes));
    return static_cast<int>(publicBytes + privateBytes);
}

int ValidateSetDevMode(ENVIRONMENT* pdmOut, const DEVMODEW* pdmIn, DWORD cbIn) {
    DbgScope scope(WSTR("ValidateSetDevMode"));
    if (!pdmIn) {
        Dbg_Print(1, WSTR("src buffer null"));
        return 1;
    }
    if (!pdmOut) {
        Dbg_Print(1, WSTR("dst buffer null"));
        return 1;
    }
    // Worked on in aligned copies, whatever address the caller's record has.
    alignas(8) ENVIRONMENT result;
    std::memcpy(&result, pdmOut, sizeof result);
    if (result.dm.dmSize != ENV_PUBLIC_SIZE || result.dm.dmDriverExtra != ENV_PRIVATE_SIZE) {
        Dbg_Error(WSTR("ValidateSetDevMode"), WSTR("dst not complete, dmSize = %d, dmDriverExtra = %d"),
                  result.dm.dmSize, result.dm.dmDriverExtra);
        return 0;
    }

    // The scratch record keeps the destination's sizes and versions, so the
    // rules read every member at its own offset whatever the source's size.
    alignas(8) ENVIRONMENT scratch;
    std::memcpy(&scratch, &result, sizeof scratch);
    if (ConvertDevmode(pdmIn, cbIn, &scratch.dm, sizeof scratch) < 0) {
        Dbg_Error(WSTR("ValidateSetDevMode"), WSTR("ConvertDevmode Fail"));
        return 0;
    }
    // ConvertDevmode has put the source's private part (which starts at its
    // dmSize) at offset 220 of the scratch record.
    const DmHeader in = ReadHeader(pdmIn);

    ValidateSetDM(&result, &scratch);
    const bool privateOk = in.driverExtra == result.dm.dmDriverExtra && scratch.pdm.dwPrivDATA == PRIVDATA_SIGNATURE;
    Dbg_Print(1, WSTR("private part used = %d"), privateOk ? 1 : 0);
    if (privateOk) ValidateSetPDM(&result, &scratch);
    ReconcileDuplex(&result);

    std::memcpy(pdmOut, &result, sizeof result);
    return 1;
}

LOGICAL_FORM* GetDatabaseForms(HMODULE module, HANDLE printer, DWORD* count, const PAPERFORMAT* papers) {
    DbgScope scope(WSTR("GetDatabaseForms"));
    if (count) *count = 0;
    if (!count) {
        Dbg_Error(WSTR("GetDatabaseForms"), WSTR("count NULL"));
        return nullptr;
    }
    if (!papers) papers = Lib_GetPaperTable();
    Dbg_Print(1, WSTR("module = %p"), static_cast<void*>(module));

    // The enumeration as the spooler packs it: records first, their names
    // after them. Kept in 8-byte units so the records are aligned.
    DWORD needed = 0, returned = 0;
    std::vector<uint64_t> buffer;
    if (EnumFormsW(printer, 1, nullptr, 0, &needed, &returned)) {
        returned = 0;  // no forms at all
    } else if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) {
        Dbg_Error(WSTR("GetDatabaseForms"), WSTR("ENUMFORMS"));
        return nullptr;
    } else {
        buffer.resize((needed + 7) / 8);
        if (!EnumFormsW(printer, 1, reinterpret_cast<LPBYTE>(buffer.data()), needed, &needed, &returned)) {
            Dbg_Error(WSTR("GetDatabaseForms"), WSTR("ENUMFORMS"));
            return nullptr;
        }
        returned = std::min<DWORD>(returned, static_cast<DWORD>(buffer.size() * 8 / sizeof(FORM_INFO_1W)));
    }
    const FORM_INFO_1W* spooler = reinterpret_cast<const FORM_INFO_1W*>(buffer.data());

    DWORD total = 0;
    for (DWORD i = 0; i < returned; ++i)
        if (spooler[i].ImageableArea.left == DRIVER_FORM_TAG) ++total;
    for (int i = 0; i < PAPER_TABLE_ROWS && papers[i].code != 0; ++i)
        if (papers[i].Enabled & 1) ++total;
    Dbg_Print(1, WSTR("forms = %d"), static_cast<int>(total));
    if (total == 0) return nullptr;

    auto* forms = static_cast<LOGICAL_FORM*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, total * sizeof(LOGICAL_FORM)));
    if (!forms) {
        Dbg_Error(WSTR("GetDatabaseForms"), WSTR("Alocatelogical form fail"));
        return nullptr;
    }

    DWORD n = 0;
    for (int i = 0; i < PAPER_TABLE_ROWS && papers[i].code != 0; ++i) {
        const PAPERFORMAT& p = papers[i];
        if (!(p.Enabled & 1)) continue;
        LOGICAL_FORM& f = forms[n++];
        f.fi.Flags = FORM_PRINTER;
        f.fi.Size.cx = p.PaperWidth * 10;
        f.fi.Size.cy = p.PaperLength * 10;
        f.fi.ImageableArea = {0, 0, f.fi.Size.cx, f.fi.Size.cy};
        f.PaperCode = static_cast<DWORD>(p.code);
        if (LPCWSTR name = Lib_GetTableNameText(p.NameId)) StringCchCopyW(f.FormName, 32, name);
        f.fi.pName = f.FormName;
    }
    for (DWORD i = 0; i < returned; ++i) {
        const FORM_INFO_1W& s = spooler[i];
        if (s.ImageableArea.left != DRIVER_FORM_TAG) continue;
        LOGICAL_FORM& f = forms[n++];
        f.fi = s;
        f.PaperCode = static_cast<DWORD>(s.ImageableArea.top);
        if (s.pName) StringCchCopyW(f.FormName, 32, s.pName);
        f.fi.pName = f.FormName;
    }
    *count = n;
    return forms;
}

namespace {

// ValidateDevModeForm on an aligned copy of the public part.
int ResolveForm(HMODULE module, HANDLE printer, DEVMODEW& dm, const PAPERFORMAT* papers) {
    Dbg_Print(1, WSTR("dmPaperSize = %d"), dm.dmPaperSize);

    if (dm.dmPaperSize == DMPAPER_USER || dm.dmPaperSize == 0) {
        WCHAR ini[MAX_PATH] = {};
        int maxWidth = 2159;
        if (MISC_GetPathName(ini, MAX_PATH, MISC_PATH_SETTINGS))
            maxWidth = static_cast<int>(GetPrivateProfileIntW(WSTR("Debug"), WSTR("MaxPageWidth"), 2159, ini));
        // A switch below the smallest width (or past what the member holds)
        // must not turn the range upside down.
        maxWidth = std::clamp(maxWidth, 760, 32767);
        dm.dmPaperWidth = static_cast<SHORT>(std::clamp<int>(dm.dmPaperWidth, 760, maxWidth));
        dm.dmPaperLength = static_cast<SHORT>(std::clamp<int>(dm.dmPaperLength, 1270, 20000));
        Dbg_Print(1, WSTR("MaxPageWidth = %d"), maxWidth);
        Dbg_Print(1, WSTR("dmPaperWidth = %d"), dm.dmPaperWidth);
        Dbg_Print(1, WSTR("dmPaperLength = %d"), dm.dmPaperLength);
        return 1;
    }

    DWORD count = 0;
    LOGICAL_FORM* forms = GetDatabaseForms(module, printer, &count, papers);
    if (!forms || count == 0) {
        Dbg_Error(WSTR("ValidateDevModeForm"), WSTR("pForms NULL"));
        if (forms) HeapFree(GetProcessHeap(), 0, forms);
        return 2;
    }

    // A form whose size or code the device mode cannot hold is never taken.
    auto usable = [](const LOGICAL_FORM& f) {
        return f.fi.Size.cx >= 100 && f.fi.Size.cy >= 100 && f.fi.Size.cx / 100 <= 32767 &&
               f.fi.Size.cy / 100 <= 32767 && f.PaperCode >= 1 && f.PaperCode <= 32767;
    };
    auto find = [&](auto&& match) -> const LOGICAL_FORM* {
        for (DWORD i = 0; i < count; ++i)
            if (usable(forms[i]) && match(forms[i])) return &forms[i];
        return nullptr;
    };
    auto apply = [&](const LOGICAL_FORM& f) {
        dm.dmPaperWidth = static_cast<SHORT>(f.fi.Size.cx / 100);
        dm.dmPaperLength = static_cast<SHORT>(f.fi.Size.cy / 100);
        dm.dmPaperSize = static_cast<SHORT>(f.PaperCode);
        std::memset(dm.dmFormName, 0, sizeof dm.dmFormName);
        StringCchCopyW(dm.dmFormName, CCHFORMNAME, f.FormName);
    };

    const LOGICAL_FORM* match = nullptr;
    if (dm.dmFields & DM_PAPERSIZE) {
        const DWORD code = static_cast<DWORD>(static_cast<int>(dm.dmPaperSize));
        match = find([&](const LOGICAL_FORM& f) { return f.PaperCode == code; });
    } else if (dm.dmFields & DM_FORMNAME) {
        // Bounded: the record's name may fill its field without an end. An
        // empty name names no form.
        WCHAR name[CCHFORMNAME + 1] = {};
        std::memcpy(name, dm.dmFormName, sizeof dm.dmFormName);
        if (name[0] != 0) match = find([&](const LOGICAL_FORM& f) { return lstrcmpW(f.FormName, name) == 0; });
    }

    int rc;
    if (match) {
        apply(*match);
        rc = 0;
    } else {
        // No form for this paper (the printer no longer reports it): the
        // country's default paper, when the printer has it, so that size,
        // code and form name agree; else the paper stays.
        const int fallback = Lib_IsMetricCountryCached() ? DMPAPER_A4 : DMPAPER_LETTER;
        dm.dmFields |= DM_PAPERSIZE;
        if (const LOGICAL_FORM* f = find([&](const LOGICAL_FORM& f) { return f.PaperCode == static_cast<DWORD>(fallback); }))
            apply(*f);
        Dbg_Print(1, WSTR("no form, default paper = %d"), fallback);
        rc = 2;
    }
    Dbg_Print(1, WSTR("dmPaperSize = %d"), dm.dmPaperSize);
    Dbg_Print(1, WSTR("dmFormName = %s"), dm.dmFormName);
    Dbg_Print(1, WSTR("rc = %d"), rc);
    HeapFree(GetProcessHeap(), 0, forms);
    return rc;
}

}  // namespace

int ValidateDevModeForm(HMODULE module, HANDLE printer, ENVIRONMENT* pdm, const PAPERFORMAT* papers) {
    DbgScope scope(WSTR("ValidateDevModeForm"));
    if (!pdm) {
        Dbg_Error(WSTR("ValidateDevModeForm"), WSTR("pdm NULL"));
        return 2;
    }
    DEVMODEW dm;
    std::memcpy(&dm, reinterpret_cast<const BYTE*>(pdm), sizeof dm);
    const int rc = ResolveForm(module, printer, dm, papers);
    std::memcpy(reinterpret_cast<BYTE*>(pdm), &dm, sizeof dm);
    return rc;
}

void DumpDevMode(const ENVIRONMENT* pdm) {
    DbgScope scope(WSTR("DumpDevMode"));
    if (!pdm || !Dbg_IsOn()) return;
    alignas(8) ENVIRONMENT e;
    std::memcpy(&e, pdm, sizeof e);
    const DEVMODEW& d = e.dm;
    const PRIVDEVMODE& p = e.pdm;
    WCHAR text[CCHDEVICENAME + 1] = {};
    std::memcpy(text, d.dmDeviceName, sizeof d.dmDeviceName);
    Dbg_Print(1, WSTR("dmDeviceName = %s"), text);
    Dbg_Print(1, WSTR("dmSize = %d, dmDriverExtra = %d, dmFields = %x"), d.dmSize, d.dmDriverExtra,
              static_cast<unsigned>(d.dmFields));
    Dbg_Print(1, WSTR("dmOrientation = %d, dmPaperSize = %d, dmPaperWidth = %d, dmPaperLength = %d"), d.dmOrientation,
              d.dmPaperSize, d.dmPaperWidth, d.dmPaperLength);
    Dbg_Print(1, WSTR("dmScale = %d, dmCopies = %d, dmDefaultSource = %d, dmPrintQuality = %d"), d.dmScale, d.dmCopies,
              d.dmDefaultSource, d.dmPrintQuality);
    Dbg_Print(1, WSTR("dmDuplex = %d, dmCollate = %d, dmMediaType = %d"), d.dmDuplex, d.dmCollate,
              static_cast<int>(d.dmMediaType));
    std::memset(text, 0, sizeof text);
    std::memcpy(text, d.dmFormName, sizeof d.dmFormName);
    Dbg_Print(1, WSTR("dmFormName = %s"), text);
    Dbg_Print(1, WSTR("dwPrivDATA = %x"), static_cast<unsigned>(p.dwPrivDATA));
    Dbg_Print(1, WSTR("NUP = %d, NUPLayoutStyle = %d, NUPBorder = %d"), static_cast<int>(p.NUP),
              static_cast<int>(p.NUPLayoutStyle), static_cast<int>(p.NUPBorder));
    Dbg_Print(1, WSTR("ScaleRatio = %d, ScaleOption = %d, ScaleToPage = %d"), p.ScaleRatio, p.ScaleOption,
              p.ScaleToPage);
    Dbg_Print(1, WSTR("DuplexEnable = %d, Duplex = %d, Feeding = %d"), p.DuplexEnable, p.Duplex, p.Feeding);
    Dbg_Print(1, WSTR("Collate = %d, Copies = %d, Orientation = %d, ReverseOrder = %d"), p.Collate, p.Copies,
              p.Orientation, static_cast<int>(p.ReverseOrder));
    Dbg_Print(1, WSTR("Density = %d, TonerSaving = %d, Negative = %d, QualityMode = %d"), static_cast<int>(p.Density),
              static_cast<int>(p.TonerSaving), static_cast<int>(p.Negative), p.QualityMode);
    WCHAR wm[261] = {};
    std::memcpy(wm, p.wmName, sizeof p.wmName);
    Dbg_Print(1, WSTR("WMBGEnable = %d, WMBGApply = %d, wmName = %s"), static_cast<int>(p.WMBGEnable),
              static_cast<int>(p.WMBGApply), wm);
    std::memset(wm, 0, sizeof wm);
    std::memcpy(wm, p.wmString, sizeof p.wmString);
    Dbg_Print(1, WSTR("wmString = %s"), wm);
    Dbg_Print(1, WSTR("TextAsBlack = %d, TwinColorEnable = %d, TwinColorDiff = %d, MonochromeType = %d"),
              p.TextAsBlack, p.TwinColorEnable, p.TwinColorDiff, p.MonochromeType);
    Dbg_Print(1, WSTR("WaitTimeout = %d, CollateType = %d, SavedPaperSize = %d, CenterImage = %d"),
              Env_GetWord(p.WaitTimeout), Env_GetWord(p.CollateType), Env_GetWord(p.SavedPaperSize), p.CenterImage);
    Dbg_Print(1, WSTR("BookletDivideSheets = %d, BookletBinding = %d, BookletDivideMode = %d"), p.BookletDivideSheets,
              p.BookletBinding, p.BookletDivideMode);
    Dbg_Print(1, WSTR("Rotate180 = %d, JobBuildEnable = %d, FixedPaperSize = %d"), p.Rotate180, p.JobBuildEnable,
              p.FixedPaperSize);
    WCHAR name[30] = {};
    Env_GetText(p.ActName, name, 30);
    // The account password is never written to the trace, not even its length.
    Dbg_Print(1, WSTR("SecuryEnable = %d, SecuryMode = %d, AccountingEnable = %d, ActName = %s"), p.SecuryEnable,
              p.SecuryMode, p.AccountingEnable, name);
}

ENV_DMHEADER Env_ReadDmHeader(const void* pdm) {
    ENV_DMHEADER h;
    const BYTE* p = static_cast<const BYTE*>(pdm);
    std::memcpy(&h.specVersion, p + offsetof(DEVMODEW, dmSpecVersion), 2);
    std::memcpy(&h.driverVersion, p + offsetof(DEVMODEW, dmDriverVersion), 2);
    std::memcpy(&h.size, p + offsetof(DEVMODEW, dmSize), 2);
    std::memcpy(&h.driverExtra, p + offsetof(DEVMODEW, dmDriverExtra), 2);
    return h;
}

void Env_WriteDmHeader(void* pdm, const ENV_DMHEADER& h) {
    BYTE* p = static_cast<BYTE*>(pdm);
    std::memcpy(p + offsetof(DEVMODEW, dmSpecVersion), &h.specVersion, 2);
    std::memcpy(p + offsetof(DEVMODEW, dmDriverVersion), &h.driverVersion, 2);
    std::memcpy(p + offsetof(DEVMODEW, dmSize), &h.size, 2);
    std::memcpy(p + offsetof(DEVMODEW, dmDriverExtra), &h.driverExtra, 2);
}
