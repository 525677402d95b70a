// Printer drivers: the driver folder, installing a driver record (its files
// copied into the folder when given by path), and the level 3 record of a
// printer's driver with full paths.
#include "spooler_internal.h"

#include "win32/kernel.h"
#include "zplat/root.h"

#include <filesystem>

namespace fs = std::filesystem;
using namespace zplat;
using namespace zplat::spool;

namespace {

constexpr char16_t kX64[] = u"Windows x64";
constexpr char16_t kX86[] = u"Windows NT x86";

// The canonical environment name, or empty when unknown.
std::u16string Environment(LPCWSTR env) {
    if (!env || !*env || SameName(env, kX64)) return kX64;
    if (SameName(env, kX86)) return kX86;
    return {};
}

std::u16string DriverDirectory(const std::u16string& env) {
    return env == kX86 ? u"C:\\Windows\\System32\\spool\\drivers\\W32X86" : u"C:\\Windows\\System32\\spool\\drivers\\x64";
}

std::string RealDriverDir(const std::u16string& env) { return env == kX86 ? Dirs().driverX86 : Dirs().driverX64; }

// Takes a file of the driver: a bare name stays as it is (a file of the
// driver folder); a path is copied into the driver folder when it lies
// elsewhere. Returns the bare name, or empty with the error set.
std::u16string TakeFile(const std::u16string& file, const std::u16string& env, DWORD* error) {
    const size_t slash = file.find_last_of(u"\\/");
    if (slash == std::u16string::npos) return file;
    const std::u16string name = file.substr(slash + 1);
    if (name.empty()) {
        *error = ERROR_INVALID_PARAMETER;
        return {};
    }
    const std::string real = MapPath(file);
    const fs::path dir = RealDriverDir(env);
    std::error_code ec;
    if (real.empty()) {
        *error = ERROR_FILE_NOT_FOUND;
        return {};
    }
    const bool inFolder = fs::weakly_canonical(fs::path(real).parent_path(), ec) == fs::weakly_canonical(dir, ec);
    if (inFolder) return name;
    if (!fs::is_regular_file(real, ec)) {
        *error = ERROR_FILE_NOT_FOUND;
        return {};
    }
    fs::copy_file(real, dir / U8(name), fs::copy_options::overwrite_existing, ec);
    if (ec) {
        *error = ERROR_ACCESS_DENIED;
        return {};
    }
    return name;
}

std::vector<std::u16string> SplitList(const std::u16string& list) {
    std::vector<std::u16string> out;
    size_t start = 0;
    while (start < list.size()) {
        size_t bar = list.find(u'|', start);
        if (bar == std::u16string::npos) bar = list.size();
        if (bar > start) out.push_back(list.substr(start, bar - start));
        start = bar + 1;
    }
    return out;
}

std::optional<Entry> FindDriverIn(const std::u16string& name, const std::u16string& env) {
    for (auto& e : Drivers().All()) {
        if (SameName(GetStr(e.rec, "Name"), name) && GetStr(e.rec, "Environment") == env) return e;
    }
    return std::nullopt;
}

void FillDriver3(Packer& p, DRIVER_INFO_3W* out, const Record& rec) {
    const std::u16string env = GetStr(rec, "Environment");
    const std::u16string folder = DriverDirectory(env) + u"\\3\\";
    auto full = [&](const char* key) {
        const std::u16string f = GetStr(rec, key);
        return f.empty() ? f : folder + f;
    };
    out->cVersion = GetDword(rec, "Version", 3);
    out->pName = p.Str(GetStr(rec, "Name"));
    out->pEnvironment = p.Str(env);
    out->pDriverPath = p.Str(full("DriverPath"));
    out->pDataFile = p.Str(full("DataFile"));
    out->pConfigFile = p.Str(full("ConfigFile"));
    out->pHelpFile = p.OptStr(full("HelpFile"));
    std::vector<std::u16string> deps;
    for (auto& d : SplitList(GetStr(rec, "Dependent"))) deps.push_back(folder + d);
    out->pDependentFiles = p.MultiSz(deps);
    out->pMonitorName = p.OptStr(GetStr(rec, "Monitor"));
    out->pDefaultDataType = p.OptStr(GetStr(rec, "DefaultDataType"));
}

}  // namespace

namespace zplat::spool {

std::optional<Entry> FindDriver(const std::u16string& name) { return FindDriverIn(name, kX64); }

}  // namespace zplat::spool

BOOL GetPrinterDriverDirectoryW(LPWSTR, LPWSTR environment, DWORD level, LPBYTE buffer, DWORD size,
                                LPDWORD needed) {
    if (level != 1) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    const std::u16string env = Environment(environment);
    if (env.empty()) {
        SetLastError(ERROR_INVALID_ENVIRONMENT);
        return FALSE;
    }
    Dirs();  // the folders exist once someone asks for them
    const std::u16string dir = DriverDirectory(env);
    return PackRecords(
        0, 1, [&](Packer& p, BYTE*, size_t) { p.Str(dir); }, buffer, size, needed, nullptr);
}

BOOL AddPrinterDriverW(LPWSTR, DWORD level, LPBYTE info) {
    if (level != 3) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* di = reinterpret_cast<const DRIVER_INFO_3W*>(info);
    const std::u16string env = Environment(di->pEnvironment);
    if (env.empty()) {
        SetLastError(ERROR_INVALID_ENVIRONMENT);
        return FALSE;
    }
    const std::u16string name = FromW(di->pName);
    if (name.empty() || !di->pDriverPath || !*di->pDriverPath || !di->pDataFile || !*di->pDataFile ||
        !di->pConfigFile || !*di->pConfigFile) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD error = ERROR_SUCCESS;
    Record rec;
    SetStr(rec, "Name", name);
    SetStr(rec, "Environment", env);
    SetDword(rec, "Version", 3);
    const std::pair<const char*, LPWSTR> files[] = {{"DriverPath", di->pDriverPath},
                                                    {"DataFile", di->pDataFile},
                                                    {"ConfigFile", di->pConfigFile},
                                                    {"HelpFile", di->pHelpFile}};
    for (const auto& [key, file] : files) {
        if (!file || !*file) continue;
        std::u16string bare = TakeFile(file, env, &error);
        if (bare.empty()) {
            SetLastError(error);
            return FALSE;
        }
        SetStr(rec, key, bare);
    }
    std::u16string deps;
    for (LPCWSTR d = di->pDependentFiles; d && *d; d += FromW(d).size() + 1) {
        std::u16string bare = TakeFile(d, env, &error);
        if (bare.empty()) {
            SetLastError(error);
            return FALSE;
        }
        if (!deps.empty()) deps += u'|';
        deps += bare;
    }
    SetStr(rec, "Dependent", deps);
    SetStr(rec, "Monitor", FromW(di->pMonitorName));
    SetStr(rec, "DefaultDataType", FromW(di->pDefaultDataType));

    Lock lock;
    Table drivers = Drivers();
    // Adding a driver again replaces its record (an upgrade).
    auto existing = FindDriverIn(name, env);
    const DWORD serial = existing ? existing->serial : drivers.NextSerial();
    return drivers.Put(serial, rec) ? TRUE : FALSE;
}

BOOL GetPrinterDriverW(HANDLE printer, LPWSTR environment, DWORD level, LPBYTE buffer, DWORD size,
                       LPDWORD needed) {
    SpoolHandle* h = LookupPrinter(printer);
    if (!h) return FALSE;
    if (level != 3) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    const std::u16string env = Environment(environment);
    if (env.empty()) {
        SetLastError(ERROR_INVALID_ENVIRONMENT);
        return FALSE;
    }
    Record printerRec;
    if (!LoadPrinter(h->printerId, &printerRec)) return FALSE;
    auto drv = FindDriverIn(GetStr(printerRec, "Driver"), env);
    if (!drv) {
        SetLastError(ERROR_UNKNOWN_PRINTER_DRIVER);
        return FALSE;
    }
    return PackRecords(
        sizeof(DRIVER_INFO_3W), 1,
        [&](Packer& p, BYTE* rec, size_t) { FillDriver3(p, reinterpret_cast<DRIVER_INFO_3W*>(rec), drv->rec); },
        buffer, size, needed, nullptr);
}

BOOL EnumPrinterDriversW(LPWSTR, LPWSTR environment, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed,
                         LPDWORD returned) {
    if (!needed || !returned) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *returned = 0;
    if (level != 3) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    const std::u16string env = Environment(environment);
    if (env.empty()) {
        SetLastError(ERROR_INVALID_ENVIRONMENT);
        return FALSE;
    }
    std::vector<Entry> chosen;
    for (auto& e : Drivers().All()) {
        if (GetStr(e.rec, "Environment") == env) chosen.push_back(std::move(e));
    }
    return PackRecords(
        sizeof(DRIVER_INFO_3W), chosen.size(),
        [&](Packer& p, BYTE* rec, size_t i) {
            FillDriver3(p, reinterpret_cast<DRIVER_INFO_3W*>(rec), chosen[i].rec);
        },
        buffer, size, needed, returned);
}
