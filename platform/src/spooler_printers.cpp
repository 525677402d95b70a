// Printers: open and close, add and delete, their information levels 1, 2,
// 7, 8 and 9, control codes, enumeration, printer data and the default printer.
#include "spooler_internal.h"

#include "win32/kernel.h"
#include "win32/profile.h"
#include "win32/strings.h"
#include "win32/winddiui.h"
#include "zplat/root.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace zplat;
using namespace zplat::spool;

namespace {

constexpr size_t kMaxPrinterName = 220;
constexpr DWORD kKeptAttributes = PRINTER_ATTRIBUTE_LOCAL | PRINTER_ATTRIBUTE_NETWORK;

std::u16string LocalServer() { return u"\\\\" + ComputerName(); }

// "\\server\share" of a connection: the server part, else empty.
std::u16string ServerOf(const std::u16string& name) {
    if (name.size() < 3 || name[0] != u'\\' || name[1] != u'\\') return {};
    size_t slash = name.find(u'\\', 2);
    return slash == std::u16string::npos ? name : name.substr(0, slash);
}

bool ValidPrinterName(const std::u16string& name, bool connection) {
    if (name.empty() || name.size() > kMaxPrinterName) return false;
    for (char16_t c : name) {
        if (c < 0x20) return false;
    }
    if (connection) {
        // "\\server\share", both parts non-empty, no further backslash.
        std::u16string server = ServerOf(name);
        if (server.size() < 3 || server.size() + 1 >= name.size()) return false;
        return name.find(u'\\', server.size() + 1) == std::u16string::npos && name.find(u',') == std::u16string::npos;
    }
    return name.find(u'\\') == std::u16string::npos && name.find(u',') == std::u16string::npos;
}

std::string DataKey(const std::u16string& name) { return "Data." + Hex(U8(Fold(name))); }

std::string DefaultFile() { return Dirs().config + "/default"; }

DWORD DefaultPrinterId() {
    std::string text = ReadText(DefaultFile());
    return text.empty() ? 0 : static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10));
}

// Finds a printer by the name a caller gives: its own name, or the local
// server's name in front of it.
std::optional<Entry> FindPrinter(const std::u16string& name) {
    auto e = Printers().Find(name);
    if (e) return e;
    const std::u16string server = LocalServer() + u"\\";
    if (StartsWithI(name, server)) return Printers().Find(name.substr(server.size()));
    return std::nullopt;
}

// Port, driver and device mode of a level 2 record, checked; the caller holds
// the lock. Returns ERROR_SUCCESS or the error to report. A record that was
// read back whole carries the caller's own device mode (userOwn): set again,
// it leaves the printer's default as it was, so that it never becomes
// everyone's.
DWORD ApplyInfo2(const PRINTER_INFO_2W* info, bool connection, Record& rec, const std::string& userOwn = {}) {
    const std::u16string driver = FromW(info->pDriverName);
    if (driver.empty()) return ERROR_INVALID_PARAMETER;
    auto drv = FindDriver(driver);
    if (!drv) return ERROR_UNKNOWN_PRINTER_DRIVER;
    std::u16string port = FromW(info->pPortName);
    if (port.empty()) return ERROR_INVALID_PARAMETER;
    if (!connection) {
        DWORD rc = EnsurePortLocked(port, true, &port);
        if (rc != ERROR_SUCCESS) return rc;
    }
    std::string devmode;
    if (!CopyDevMode(info->pDevMode, &devmode)) return ERROR_INVALID_PARAMETER;
    SetStr(rec, "Port", port);
    SetStr(rec, "Driver", GetStr(drv->rec, "Name"));
    SetStr(rec, "Comment", FromW(info->pComment));
    SetStr(rec, "Location", FromW(info->pLocation));
    SetStr(rec, "Share", FromW(info->pShareName));
    SetStr(rec, "SepFile", FromW(info->pSepFile));
    SetStr(rec, "PrintProcessor", info->pPrintProcessor && *info->pPrintProcessor ? FromW(info->pPrintProcessor)
                                                                                   : std::u16string(u"winprint"));
    SetStr(rec, "Datatype", info->pDatatype && *info->pDatatype ? FromW(info->pDatatype) : std::u16string(u"RAW"));
    SetStr(rec, "Parameters", FromW(info->pParameters));
    SetDword(rec, "Priority", info->Priority ? info->Priority : 1);
    SetDword(rec, "DefaultPriority", info->DefaultPriority);
    SetDword(rec, "StartTime", info->StartTime);
    SetDword(rec, "UntilTime", info->UntilTime);
    if (info->pDevMode && (userOwn.empty() || devmode != userOwn)) SetBlob(rec, "DevMode", devmode);
    return ERROR_SUCCESS;
}

void FillInfo1(Packer& p, PRINTER_INFO_1W* out, const Record& rec) {
    const std::u16string name = GetStr(rec, "Name");
    out->Flags = PRINTER_ENUM_ICON8;
    out->pDescription = p.Str(name + u"," + GetStr(rec, "Driver") + u"," + GetStr(rec, "Location"));
    out->pName = p.Str(name);
    out->pComment = p.Str(GetStr(rec, "Comment"));
}

// The device mode a user's documents start from: their own, else the
// printer's default (none when neither is stored).
std::string EffectiveDevMode(const Entry& e) {
    std::string own = UserDevMode(e.serial);
    return own.empty() ? GetBlob(e.rec, "DevMode") : own;
}

// Level 2 of a printer for the calling user; devmode is EffectiveDevMode's.
void FillInfo2(Packer& p, PRINTER_INFO_2W* out, const Entry& e, DWORD jobs, const std::string& devmode) {
    const Record& rec = e.rec;
    const std::u16string name = GetStr(rec, "Name");
    const DWORD attributes = GetDword(rec, "Attributes");
    out->pDevMode = static_cast<LPDEVMODEW>(p.Blob(devmode, 8));
    out->pServerName = (attributes & PRINTER_ATTRIBUTE_NETWORK) ? p.OptStr(ServerOf(name)) : nullptr;
    out->pPrinterName = p.Str(name);
    out->pShareName = p.Str(GetStr(rec, "Share"));
    out->pPortName = p.Str(GetStr(rec, "Port"));
    out->pDriverName = p.Str(GetStr(rec, "Driver"));
    out->pComment = p.Str(GetStr(rec, "Comment"));
    out->pLocation = p.Str(GetStr(rec, "Location"));
    out->pSepFile = p.Str(GetStr(rec, "SepFile"));
    out->pPrintProcessor = p.Str(GetStr(rec, "PrintProcessor"));
    out->pDatatype = p.Str(GetStr(rec, "Datatype"));
    out->pParameters = p.Str(GetStr(rec, "Parameters"));
    out->pSecurityDescriptor = nullptr;
    out->Attributes = attributes;
    out->Priority = GetDword(rec, "Priority", 1);
    out->DefaultPriority = GetDword(rec, "DefaultPriority");
    out->StartTime = GetDword(rec, "StartTime");
    out->UntilTime = GetDword(rec, "UntilTime");
    out->Status = GetDword(rec, "Status");
    out->cJobs = jobs;
    out->AveragePPM = 0;
}

void FillInfo7(Packer& p, PRINTER_INFO_7W* out, const Entry& e) {
    if (GetDword(e.rec, "Published")) {
        char guid[64];
        std::snprintf(guid, sizeof guid, "{5A3E7C00-0000-4000-8000-%012X}", e.serial);
        out->pszObjectGUID = p.Str(U16(guid));
        out->dwAction = DSPRINT_PUBLISH;
    } else {
        out->pszObjectGUID = nullptr;
        out->dwAction = DSPRINT_UNPUBLISH;
    }
}

}  // namespace

BOOL OpenPrinterW(LPWSTR printerName, PHANDLE printer, LPPRINTER_DEFAULTSW defaults) {
    if (!printer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *printer = nullptr;
    std::u16string name = FromW(printerName);
    auto* h = new SpoolHandle();
    h->access = defaults ? defaults->DesiredAccess : PRINTER_ACCESS_USE;
    if (defaults) {
        h->datatype = FromW(defaults->pDatatype);
        if (!CopyDevMode(defaults->pDevMode, &h->devmode)) {
            delete h;
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    // A local server prefix ("\\HOST\") is the same as none.
    std::u16string rest = name;
    const std::u16string server = LocalServer();
    if (SameName(rest, server)) rest.clear();
    if (StartsWithI(rest, server + u"\\")) rest = rest.substr(server.size() + 1);

    const std::u16string xcvPort = u",XcvPort ", xcvMonitor = u",XcvMonitor ";
    if (rest.empty()) {
        h->kind = SpoolHandle::Kind::Server;
    } else if (StartsWithI(rest, xcvPort)) {
        std::u16string port;
        if (!PortExists(rest.substr(xcvPort.size()), &port)) {
            delete h;
            SetLastError(ERROR_INVALID_PRINTER_NAME);
            return FALSE;
        }
        h->kind = SpoolHandle::Kind::XcvPort;
        h->target = port;
    } else if (StartsWithI(rest, xcvMonitor)) {
        const std::u16string monitor = rest.substr(xcvMonitor.size());
        if (!SameName(monitor, u"Standard TCP/IP Port") && !SameName(monitor, u"Local Port") &&
            !SameName(monitor, u"USB Monitor")) {
            delete h;
            SetLastError(ERROR_INVALID_PRINTER_NAME);
            return FALSE;
        }
        h->kind = SpoolHandle::Kind::XcvMonitor;
        h->target = monitor;
    } else {
        auto e = FindPrinter(name);
        if (!e) {
            delete h;
            SetLastError(ERROR_INVALID_PRINTER_NAME);
            return FALSE;
        }
        h->kind = SpoolHandle::Kind::Printer;
        h->printerId = e->serial;
    }
    HANDLE out = NewHandle(h);
    if (!out) return FALSE;
    *printer = out;
    return TRUE;
}

BOOL ClosePrinter(HANDLE printer) {
    if (!LookupAny(printer)) return FALSE;
    return CloseHandle(printer);
}

HANDLE AddPrinterW(LPWSTR server, DWORD level, LPBYTE info) {
    if (server && *server && !SameName(server, LocalServer())) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (level != 2) {
        SetLastError(ERROR_INVALID_LEVEL);
        return nullptr;
    }
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(info);
    const std::u16string name = FromW(pi->pPrinterName);
    const bool connection = (pi->Attributes & PRINTER_ATTRIBUTE_NETWORK) != 0;
    if (!ValidPrinterName(name, connection)) {
        SetLastError(ERROR_INVALID_PRINTER_NAME);
        return nullptr;
    }
    DWORD serial = 0;
    {
        Lock lock;
        Table printers = Printers();
        if (printers.Find(name)) {
            SetLastError(ERROR_PRINTER_ALREADY_EXISTS);
            return nullptr;
        }
        Record rec;
        SetStr(rec, "Name", name);
        DWORD rc = ApplyInfo2(pi, connection, rec);
        if (rc != ERROR_SUCCESS) {
            SetLastError(rc);
            return nullptr;
        }
        // A printer is either a connection to a shared printer or a local one;
        // local printers talk both ways with their port by default.
        DWORD attributes = pi->Attributes & ~(kKeptAttributes | PRINTER_ATTRIBUTE_DEFAULT);
        attributes |= connection ? PRINTER_ATTRIBUTE_NETWORK : (PRINTER_ATTRIBUTE_LOCAL | PRINTER_ATTRIBUTE_ENABLE_BIDI);
        SetDword(rec, "Attributes", attributes);
        SetDword(rec, "Status", 0);
        serial = printers.NextSerial();
        if (!printers.Put(serial, rec)) return nullptr;
    }
    // The driver initialises its new printer (or takes note of the
    // connection) through its interface library, as the spooler has it do.
    SendPrinterEvent(name, connection ? PRINTER_EVENT_ADD_CONNECTION : PRINTER_EVENT_INITIALIZE, 0);
    auto* h = new SpoolHandle();
    h->kind = SpoolHandle::Kind::Printer;
    h->printerId = serial;
    h->access = PRINTER_ALL_ACCESS;
    return NewHandle(h);
}

BOOL DeletePrinter(HANDLE printer) {
    SpoolHandle* h = LookupPrinter(printer);
    if (!h) return FALSE;
    // The driver hears of the deletion while the printer is still there.
    if (Record before; LoadPrinter(h->printerId, &before)) {
        const bool connection = (GetDword(before, "Attributes") & PRINTER_ATTRIBUTE_NETWORK) != 0;
        SendPrinterEvent(GetStr(before, "Name"), connection ? PRINTER_EVENT_DELETE_CONNECTION : PRINTER_EVENT_DELETE,
                         0);
    }
    Lock lock;
    Table printers = Printers();
    if (!printers.Get(h->printerId)) {
        SetLastError(ERROR_INVALID_PRINTER_NAME);
        return FALSE;
    }
    DeleteJobsLocked(h->printerId);
    ForgetUserDevModesLocked(h->printerId);
    printers.Remove(h->printerId);
    if (DefaultPrinterId() == h->printerId) ::unlink(DefaultFile().c_str());
    return TRUE;
}

BOOL GetPrinterW(HANDLE printer, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed) {
    SpoolHandle* h = LookupPrinter(printer);
    if (!h) return FALSE;
    if (level != 1 && level != 2 && level != 7 && level != 8 && level != 9) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    Entry e;
    e.serial = h->printerId;
    if (!LoadPrinter(h->printerId, &e.rec)) return FALSE;
    const DWORD jobs = level == 2 ? CountJobs(h->printerId) : 0;
    // Level 8 and 9 are one device mode pointer each: the printer's own and
    // the user's own, with nothing in between.
    std::string devmode = level == 2 ? EffectiveDevMode(e)
                          : level == 8 ? GetBlob(e.rec, "DevMode")
                          : level == 9 ? UserDevMode(e.serial)
                                       : std::string();
    static_assert(sizeof(PRINTER_INFO_8W) == sizeof(PRINTER_INFO_9W));
    switch (level) {
        case 1:
            return PackRecords(
                sizeof(PRINTER_INFO_1W), 1,
                [&](Packer& p, BYTE* rec, size_t) { FillInfo1(p, reinterpret_cast<PRINTER_INFO_1W*>(rec), e.rec); },
                buffer, size, needed, nullptr);
        case 2:
            return PackRecords(
                sizeof(PRINTER_INFO_2W), 1,
                [&](Packer& p, BYTE* rec, size_t) {
                    FillInfo2(p, reinterpret_cast<PRINTER_INFO_2W*>(rec), e, jobs, devmode);
                },
                buffer, size, needed, nullptr);
        case 8:
        case 9:
            return PackRecords(
                sizeof(PRINTER_INFO_8W), 1,
                [&](Packer& p, BYTE* rec, size_t) {
                    reinterpret_cast<PRINTER_INFO_8W*>(rec)->pDevMode = static_cast<LPDEVMODEW>(p.Blob(devmode, 8));
                },
                buffer, size, needed, nullptr);
        default:
            return PackRecords(
                sizeof(PRINTER_INFO_7W), 1,
                [&](Packer& p, BYTE* rec, size_t) { FillInfo7(p, reinterpret_cast<PRINTER_INFO_7W*>(rec), e); },
                buffer, size, needed, nullptr);
    }
}

BOOL SetPrinterW(HANDLE printer, DWORD level, LPBYTE info, DWORD command) {
    SpoolHandle* h = LookupPrinter(printer);
    if (!h) return FALSE;
    if (level != 0 && command != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (level != 0 && level != 2 && level != 7 && level != 8 && level != 9) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (level != 0 && !info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (level == 0 && command == PRINTER_CONTROL_SET_STATUS && !info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (level == 0 && command > PRINTER_CONTROL_SET_STATUS) {
        SetLastError(ERROR_INVALID_PRINTER_COMMAND);
        return FALSE;
    }
    if (level == 8 || level == 9) {
        // Null removes the device mode: the printer's default then applies
        // to the user (9), the driver's own to everyone without one (8).
        std::string devmode;
        if (!CopyDevMode(reinterpret_cast<const PRINTER_INFO_8W*>(info)->pDevMode, &devmode)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        Lock lock;
        Table printers = Printers();
        auto e = printers.Get(h->printerId);
        if (!e) {
            SetLastError(ERROR_INVALID_PRINTER_NAME);
            return FALSE;
        }
        if (level == 9) return SetUserDevModeLocked(e->serial, devmode) ? TRUE : FALSE;
        SetBlob(e->rec, "DevMode", devmode);
        return printers.Put(e->serial, e->rec) ? TRUE : FALSE;
    }
    PRINTER_EVENT_ATTRIBUTES_INFO change{sizeof change, 0, 0};
    std::u16string changedName;  // set when the attributes change
    BOOL stored = FALSE;
    {
        Lock lock;
        Table printers = Printers();
        auto e = printers.Get(h->printerId);
        if (!e) {
            SetLastError(ERROR_INVALID_PRINTER_NAME);
            return FALSE;
        }
        Record& rec = e->rec;
        DWORD status = GetDword(rec, "Status");
        if (level == 0) {
            switch (command) {
                case 0: return TRUE;
                case PRINTER_CONTROL_PAUSE: status |= PRINTER_STATUS_PAUSED; break;
                case PRINTER_CONTROL_RESUME: status &= ~DWORD{PRINTER_STATUS_PAUSED}; break;
                case PRINTER_CONTROL_PURGE: PurgeJobsLocked(h->printerId); return TRUE;
                case PRINTER_CONTROL_SET_STATUS: {
                    // Paused and pending deletion belong to the spooler, not to
                    // whoever reports the device's state.
                    DWORD value;
                    std::memcpy(&value, info, sizeof value);
                    const DWORD own = PRINTER_STATUS_PAUSED | PRINTER_STATUS_PENDING_DELETION;
                    status = (status & own) | (value & ~own);
                    break;
                }
            }
            SetDword(rec, "Status", status);
        } else if (level == 2) {
            const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(info);
            const DWORD attributes = GetDword(rec, "Attributes");
            const bool connection = (attributes & PRINTER_ATTRIBUTE_NETWORK) != 0;
            const std::u16string newName = FromW(pi->pPrinterName);
            if (!newName.empty() && newName != GetStr(rec, "Name")) {
                if (!ValidPrinterName(newName, connection)) {
                    SetLastError(ERROR_INVALID_PRINTER_NAME);
                    return FALSE;
                }
                auto other = printers.Find(newName);
                if (other && other->serial != e->serial) {
                    SetLastError(ERROR_PRINTER_ALREADY_EXISTS);
                    return FALSE;
                }
                SetStr(rec, "Name", newName);
            }
            DWORD rc = ApplyInfo2(pi, connection, rec, UserDevMode(e->serial));
            if (rc != ERROR_SUCCESS) {
                SetLastError(rc);
                return FALSE;
            }
            const DWORD newAttributes =
                (attributes & kKeptAttributes) | (pi->Attributes & ~(kKeptAttributes | PRINTER_ATTRIBUTE_DEFAULT));
            SetDword(rec, "Attributes", newAttributes);
            if (newAttributes != attributes) {
                change.dwOldAttributes = attributes;
                change.dwNewAttributes = newAttributes;
                changedName = GetStr(rec, "Name");
            }
        } else {
            const auto* pi = reinterpret_cast<const PRINTER_INFO_7W*>(info);
            if (pi->dwAction == DSPRINT_PUBLISH || pi->dwAction == DSPRINT_UPDATE) {
                SetDword(rec, "Published", 1);
            } else if (pi->dwAction == DSPRINT_UNPUBLISH) {
                SetDword(rec, "Published", 0);
            } else {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
        }
        stored = printers.Put(e->serial, rec) ? TRUE : FALSE;
    }
    if (stored && !changedName.empty())
        SendPrinterEvent(changedName, PRINTER_EVENT_ATTRIBUTES_CHANGED, reinterpret_cast<LPARAM>(&change));
    return stored;
}

BOOL EnumPrintersW(DWORD flags, LPWSTR name, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed,
                   LPDWORD returned) {
    if (!needed || !returned) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *returned = 0;
    if (level != 1 && level != 2) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (name && *name && !SameName(name, LocalServer())) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    std::vector<Entry> chosen;
    {
        Lock lock(false);
        const DWORD def = DefaultPrinterId();
        for (auto& e : Printers().All()) {
            const bool connection = (GetDword(e.rec, "Attributes") & PRINTER_ATTRIBUTE_NETWORK) != 0;
            bool take;
            if (flags & PRINTER_ENUM_DEFAULT) {
                take = e.serial == def;
            } else {
                take = (!connection && (flags & (PRINTER_ENUM_LOCAL | PRINTER_ENUM_NAME))) ||
                       (connection && (flags & PRINTER_ENUM_CONNECTIONS));
            }
            if (take) chosen.push_back(std::move(e));
        }
    }
    std::stable_sort(chosen.begin(), chosen.end(), [](const Entry& a, const Entry& b) {
        return Fold(GetStr(a.rec, "Name")) < Fold(GetStr(b.rec, "Name"));
    });
    std::vector<DWORD> jobs(chosen.size());
    if (level == 2) {
        std::vector<std::string> devmodes(chosen.size());
        for (size_t i = 0; i < chosen.size(); ++i) {
            jobs[i] = CountJobs(chosen[i].serial);
            devmodes[i] = EffectiveDevMode(chosen[i]);
        }
        return PackRecords(
            sizeof(PRINTER_INFO_2W), chosen.size(),
            [&](Packer& p, BYTE* rec, size_t i) {
                FillInfo2(p, reinterpret_cast<PRINTER_INFO_2W*>(rec), chosen[i], jobs[i], devmodes[i]);
            },
            buffer, size, needed, returned);
    }
    return PackRecords(
        sizeof(PRINTER_INFO_1W), chosen.size(),
        [&](Packer& p, BYTE* rec, size_t i) { FillInfo1(p, reinterpret_cast<PRINTER_INFO_1W*>(rec), chosen[i].rec); },
        buffer, size, needed, returned);
}

// --- printer data ---
DWORD GetPrinterDataW(HANDLE printer, LPWSTR name, LPDWORD type, LPBYTE data, DWORD size, LPDWORD needed) {
    SpoolHandle* h = LookupAny(printer);
    if (!h) return ERROR_INVALID_HANDLE;
    if (!needed) return ERROR_INVALID_PARAMETER;
    *needed = 0;
    if (h->kind == SpoolHandle::Kind::Server) return ERROR_FILE_NOT_FOUND;
    if (h->kind != SpoolHandle::Kind::Printer) return ERROR_INVALID_HANDLE;
    Record rec;
    if (!LoadPrinter(h->printerId, &rec)) return ERROR_INVALID_PRINTER_NAME;
    auto it = rec.find(DataKey(FromW(name)));
    if (it == rec.end()) return ERROR_FILE_NOT_FOUND;
    // "<type>:<hex bytes>"
    const size_t colon = it->second.find(':');
    if (colon == std::string::npos) return ERROR_FILE_NOT_FOUND;
    const DWORD valueType = static_cast<DWORD>(std::strtoul(it->second.substr(0, colon).c_str(), nullptr, 10));
    Record tmp;
    tmp["v"] = it->second.substr(colon + 1);
    const std::string bytes = GetBlob(tmp, "v");
    if (type) *type = valueType;
    *needed = static_cast<DWORD>(bytes.size());
    if (bytes.size() > size || (!data && !bytes.empty())) return ERROR_MORE_DATA;
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

DWORD SetPrinterDataW(HANDLE printer, LPWSTR name, DWORD type, LPBYTE data, DWORD size) {
    SpoolHandle* h = LookupPrinter(printer);
    if (!h) return ERROR_INVALID_HANDLE;
    switch (type) {
        case REG_NONE:
        case REG_SZ:
        case REG_EXPAND_SZ:
        case REG_BINARY:
        case REG_MULTI_SZ: break;
        case REG_DWORD:
            if (size != sizeof(DWORD)) return ERROR_INVALID_PARAMETER;
            break;
        default: return ERROR_INVALID_PARAMETER;
    }
    if (!data && size) return ERROR_INVALID_PARAMETER;
    Lock lock;
    Table printers = Printers();
    auto e = printers.Get(h->printerId);
    if (!e) return ERROR_INVALID_PRINTER_NAME;
    e->rec[DataKey(FromW(name))] =
        std::to_string(type) + ":" + Hex(std::string(reinterpret_cast<const char*>(data), data ? size : 0));
    return printers.Put(e->serial, e->rec) ? ERROR_SUCCESS : GetLastError();
}

// --- default printer ---
BOOL GetDefaultPrinterW(LPWSTR buffer, LPDWORD size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto e = Printers().Get(DefaultPrinterId());
    if (!e) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    const std::u16string name = GetStr(e->rec, "Name");
    const DWORD need = static_cast<DWORD>(name.size() + 1);
    if (!buffer || *size < need) {
        *size = need;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), need * sizeof(WCHAR));
    *size = need;
    return TRUE;
}

BOOL SetDefaultPrinterW(LPCWSTR printer) {
    Lock lock;
    Table printers = Printers();
    std::optional<Entry> e;
    if (!printer || !*printer) {
        if (printers.Get(DefaultPrinterId())) return TRUE;
        auto all = printers.All();
        if (all.empty()) return TRUE;
        e = all.front();
    } else {
        e = FindPrinter(printer);
        if (!e) {
            SetLastError(ERROR_INVALID_PRINTER_NAME);
            return FALSE;
        }
    }
    return WriteText(DefaultFile(), std::to_string(e->serial) + "\n") ? TRUE : FALSE;
}
