// The verb "printer": add, list and remove printers.
#include "cli.h"
#include "printer_defaults.h"

#include "win32/files.h"
#include "win32/kernel.h"
#include "win32/spooler.h"
#include "win32/strings.h"
#include "zplat/root.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zcli {

namespace {

const char kPrinterHelp[] =
    "usage: zep7k1 printer add NAME --port PORT [--driver DRIVER] [--default]\n"
    "       zep7k1 printer list\n"
    "       zep7k1 printer remove NAME\n"
    "       zep7k1 printer set NAME [--OPTION VALUE ...]\n"
    "       zep7k1 printer show NAME\n"
    "\n"
    "Adds, lists and removes printers; stores and shows your default settings\n"
    "of a printer. 'zep7k1 printer ACTION --help' tells more.\n";

const char kAddHelp[] =
    "usage: zep7k1 printer add NAME --port PORT [--driver DRIVER] [--default]\n"
    "\n"
    "Adds the printer NAME on port PORT. The port is added when it is new:\n"
    "  USB001 .. USB999   a USB printer\n"
    "  IP_a.b.c.d         a network printer (raw TCP, port 9100)\n"
    "  NUL, FILE:         nowhere, or a file named at print time\n"
    "  C:\\path\\file       a file\n"
    "\n"
    "With the package's own driver, its files (render library, interface library,\n"
    "language monitor, status monitor) are copied from the program's folder into\n"
    "the machine root, and refreshed there when the program's are newer.\n"
    "\n"
    "options:\n"
    "  --port PORT        the printer's port (required)\n"
    "  --driver DRIVER    the printer's driver (default Zep7k1, installed when missing)\n"
    "  --default          make it the default printer\n";

const char kListHelp[] =
    "usage: zep7k1 printer list\n"
    "\n"
    "Lists the printers with their port, driver, number of jobs and status.\n";

const char kRemoveHelp[] =
    "usage: zep7k1 printer remove NAME\n"
    "\n"
    "Removes the printer NAME and its jobs.\n";

constexpr char16_t kOwnDriver[] = u"Zep7k1";

std::string Narrow(LPCWSTR s) { return s ? Utf16ToUtf8(s) : std::string(); }

template <typename Call>
bool FetchAll(Call call, std::vector<BYTE>* buf, DWORD* count) {
    DWORD needed = 0;
    *count = 0;
    if (call(nullptr, 0, &needed, count)) return true;  // nothing there
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    buf->assign(needed, 0);
    return call(buf->data(), needed, &needed, count) != FALSE;
}

bool DriverInstalled(const std::u16string& name) {
    std::vector<BYTE> buf;
    DWORD count = 0;
    if (!FetchAll([](LPBYTE b, DWORD s, LPDWORD n, LPDWORD r) { return EnumPrinterDriversW(nullptr, nullptr, 3, b, s, n, r); },
                  &buf, &count))
        return false;
    const auto* d = reinterpret_cast<const DRIVER_INFO_3W*>(buf.data());
    for (DWORD i = 0; i < count; ++i) {
        if (lstrcmpiW(d[i].pName, name.c_str()) == 0) return true;
    }
    return false;
}

// The package's built files beside the running program, and where the
// spooler looks for them in the machine root.
struct PackageFile {
    const char* built;     // file name in the program's folder
    bool driverFolder;     // true: the driver folder, else the system folder
    const char16_t* name;  // installed name
    bool required;
};
const PackageFile kPackageFiles[] = {
    {"libZep7k1drv.so", true, u"Zep7k1drv.dll", true},
    {"libZep7k1img.so", true, u"Zep7k1img.dll", false},
    {"libZep7k1ui.so", true, u"Zep7k1ui.dll", false},
    {"libZep7k1lm.so", false, u"Zep7k1lm.dll", false},
    {"Zep7k1sm", false, u"Zep7k1sm.exe", false},
    {"Zep7k1sm", true, u"Zep7k1sm.exe", false},
};

// Copies one built file when the installed one is missing or differs from
// it (older, or of another size). The copy goes to a temporary name first
// and is renamed over the old file, so a process that has the old library
// loaded keeps its mapping intact.
bool InstallFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto srcTime = fs::last_write_time(from, ec);
    if (ec) {
        *error = "cannot read '" + from.string() + "': " + ec.message();
        return false;
    }
    const auto srcSize = fs::file_size(from, ec);
    std::error_code ec2, ec3;
    const auto dstTime = fs::last_write_time(to, ec2);
    const auto dstSize = fs::file_size(to, ec3);
    if (!ec2 && !ec3 && dstSize == srcSize && dstTime >= srcTime) return true;  // up to date
    fs::path tmp = to;
    tmp += ".new-" + std::to_string(::getpid());
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
        const fs::perms mode = fs::status(from, ec).permissions();
        if (!ec) fs::permissions(tmp, mode, ec);
    }
    if (!ec) fs::last_write_time(tmp, srcTime, ec);
    if (!ec) fs::rename(tmp, to, ec);
    if (ec) {
        fs::remove(tmp, ec2);
        *error = "cannot install '" + to.string() + "': " + ec.message();
        return false;
    }
    return true;
}

// Puts the package's built files where the driver record names them: the
// render and interface libraries (and the status monitor) in the driver
// folder, the language monitor and the status monitor in the system folder.
bool InstallPackageFiles(std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        *error = "cannot find the program's folder: " + ec.message();
        return false;
    }
    const fs::path from = self.parent_path();
    WCHAR dir[MAX_PATH] = {};
    DWORD needed = 0;
    if (!GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(dir), sizeof dir, &needed)) {
        *error = "cannot find the driver folder: " + ErrorText(GetLastError());
        return false;
    }
    const std::string driverFolder = zplat::MapPath(std::u16string(dir) + u"\\3");
    WCHAR sys[MAX_PATH] = {};
    if (GetSystemDirectoryW(sys, MAX_PATH) == 0) {
        *error = "cannot find the system folder: " + ErrorText(GetLastError());
        return false;
    }
    const std::string systemFolder = zplat::MapPath(sys);
    if (driverFolder.empty() || systemFolder.empty()) {
        *error = "cannot map the driver and system folders";
        return false;
    }
    fs::create_directories(driverFolder, ec);
    fs::create_directories(systemFolder, ec);
    for (const PackageFile& f : kPackageFiles) {
        const fs::path src = from / f.built;
        if (!fs::is_regular_file(src, ec)) {
            if (!f.required) continue;
            *error = "the render library '" + src.string() + "' is missing (build the package first)";
            return false;
        }
        const fs::path dst = fs::path(f.driverFolder ? driverFolder : systemFolder) / Utf16ToUtf8(f.name);
        if (!InstallFile(src, dst, error)) return false;
    }
    return true;
}

// Installs or refreshes the package's files, then adds the driver record
// when it is not there yet.
bool InstallOwnDriver(bool addRecord, std::string* error) {
    if (!InstallPackageFiles(error)) return false;
    if (!addRecord) return true;
    std::u16string name = kOwnDriver, drv = u"Zep7k1drv.dll", ui = u"Zep7k1ui.dll", data = u"Zep7k1.ini",
                   help = u"Zep7k1.chm", monitor = u"Zep7k1lm", type = u"RAW";
    DRIVER_INFO_3W di{};
    di.cVersion = 3;
    di.pName = name.data();
    di.pDriverPath = drv.data();
    di.pDataFile = data.data();
    di.pConfigFile = ui.data();
    di.pHelpFile = help.data();
    di.pMonitorName = monitor.data();
    di.pDefaultDataType = type.data();
    if (AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di))) return true;
    *error = ErrorText(GetLastError());
    return false;
}

bool PortKnown(const std::u16string& port) {
    std::vector<BYTE> buf;
    DWORD count = 0;
    if (!FetchAll([](LPBYTE b, DWORD s, LPDWORD n, LPDWORD r) { return EnumPortsW(nullptr, 1, b, s, n, r); }, &buf,
                  &count))
        return false;
    const auto* p = reinterpret_cast<const PORT_INFO_1W*>(buf.data());
    for (DWORD i = 0; i < count; ++i) {
        if (lstrcmpiW(p[i].pName, port.c_str()) == 0) return true;
    }
    return false;
}

int Add(const std::vector<std::string>& argv) {
    const char* verb = "printer add";
    Args a;
    std::string error;
    if (!ParseArgs(argv, {"--port", "--driver"}, {"--default"}, &a, &error)) return UsageError(verb, error);
    if (a.flags.count("--help")) {
        std::fputs(kAddHelp, stdout);
        return kExitOk;
    }
    if (a.positional.empty()) return UsageError(verb, "missing printer name");
    if (a.positional.size() > 1) return UsageError(verb, "unexpected argument '" + a.positional[1] + "'");
    if (!a.values.count("--port") || a.values["--port"].empty()) return UsageError(verb, "missing --port PORT");
    const std::string nameText = a.positional[0];
    const std::string portText = a.values["--port"];
    const std::string driverText = a.values.count("--driver") ? a.values["--driver"] : Utf16ToUtf8(kOwnDriver);
    if (nameText.empty()) return UsageError(verb, "empty printer name");
    if (driverText.empty()) return UsageError(verb, "empty driver name");
    std::u16string name = Utf8ToUtf16(nameText), port = Utf8ToUtf16(portText), driver = Utf8ToUtf16(driverText);

    // The package's own driver is installed when missing, and its files
    // refreshed from the build on every add.
    const bool installed = DriverInstalled(driver);
    if (lstrcmpiW(driver.c_str(), kOwnDriver) == 0) {
        if (!InstallOwnDriver(!installed, &error)) return Failure(verb, "could not install driver 'Zep7k1': " + error);
    } else if (!installed) {
        return Failure(verb, "driver '" + driverText + "' is not installed");
    }
    if (!PortKnown(port)) {
        PORT_INFO_1W pi{port.data()};
        if (!AddPortExW(nullptr, 1, reinterpret_cast<LPBYTE>(&pi), nullptr)) {
            const DWORD rc = GetLastError();
            if (rc == ERROR_INVALID_NAME) {
                return UsageError(verb, "bad port '" + portText + "' (USB001..USB999, IP_a.b.c.d, NUL, FILE: or a file path)");
            }
            if (rc != ERROR_ALREADY_EXISTS) return Failure(verb, "could not add port '" + portText + "': " + ErrorText(rc));
        }
    }
    PRINTER_INFO_2W info{};
    info.pPrinterName = name.data();
    info.pPortName = port.data();
    info.pDriverName = driver.data();
    HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    if (!h) {
        const DWORD rc = GetLastError();
        if (rc == ERROR_INVALID_PRINTER_NAME) return UsageError(verb, "bad printer name '" + nameText + "'");
        if (rc == ERROR_PRINTER_ALREADY_EXISTS) return Failure(verb, "printer '" + nameText + "' exists already");
        return Failure(verb, "could not add printer '" + nameText + "': " + ErrorText(rc));
    }
    ClosePrinter(h);
    if (a.flags.count("--default") && !SetDefaultPrinterW(name.c_str())) {
        return Failure(verb, "could not make '" + nameText + "' the default printer: " + ErrorText(GetLastError()));
    }
    std::printf("added printer '%s' on port %s (driver %s)%s\n", Shown(nameText).c_str(), Shown(portText).c_str(),
                Shown(driverText).c_str(), a.flags.count("--default") ? ", the default printer" : "");
    return kExitOk;
}

int List(const std::vector<std::string>& argv) {
    const char* verb = "printer list";
    Args a;
    std::string error;
    if (!ParseArgs(argv, {}, {}, &a, &error)) return UsageError(verb, error);
    if (a.flags.count("--help")) {
        std::fputs(kListHelp, stdout);
        return kExitOk;
    }
    if (!a.positional.empty()) return UsageError(verb, "unexpected argument '" + a.positional[0] + "'");
    std::vector<BYTE> buf;
    DWORD count = 0;
    if (!FetchAll(
            [](LPBYTE b, DWORD s, LPDWORD n, LPDWORD r) {
                return EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, b, s, n, r);
            },
            &buf, &count))
        return Failure(verb, "could not list the printers: " + ErrorText(GetLastError()));
    if (count == 0) {
        std::printf("no printers\n");
        return kExitOk;
    }
    WCHAR def[256] = {};
    DWORD defSize = 256;
    if (!GetDefaultPrinterW(def, &defSize)) def[0] = 0;
    std::vector<std::vector<std::string>> rows = {{"PRINTER", "PORT", "DRIVER", "JOBS", "STATUS"}};
    const auto* p = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
    for (DWORD i = 0; i < count; ++i) {
        std::string name = Narrow(p[i].pPrinterName);
        if (def[0] && lstrcmpiW(def, p[i].pPrinterName) == 0) name += " (default)";
        rows.push_back({name, Narrow(p[i].pPortName), Narrow(p[i].pDriverName), std::to_string(p[i].cJobs),
                        PrinterStatusWords(p[i].Status, p[i].Attributes)});
    }
    PrintTable(rows);
    return kExitOk;
}

int Remove(const std::vector<std::string>& argv) {
    const char* verb = "printer remove";
    Args a;
    std::string error;
    if (!ParseArgs(argv, {}, {}, &a, &error)) return UsageError(verb, error);
    if (a.flags.count("--help")) {
        std::fputs(kRemoveHelp, stdout);
        return kExitOk;
    }
    if (a.positional.empty()) return UsageError(verb, "missing printer name");
    if (a.positional.size() > 1) return UsageError(verb, "unexpected argument '" + a.positional[1] + "'");
    const std::string nameText = a.positional[0];
    std::u16string name = Utf8ToUtf16(nameText);
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE h = nullptr;
    if (!OpenPrinterW(name.data(), &h, &defaults)) return Failure(verb, "no printer named '" + nameText + "'");
    const BOOL ok = DeletePrinter(h);
    const DWORD rc = GetLastError();
    ClosePrinter(h);
    if (!ok) return Failure(verb, "could not remove printer '" + nameText + "': " + ErrorText(rc));
    std::printf("removed printer '%s'\n", Shown(nameText).c_str());
    return kExitOk;
}

}  // namespace

int CmdPrinter(const std::vector<std::string>& args) {
    if (args.empty()) return UsageError("printer", "missing action (add, list, remove, set or show)");
    if (IsHelp(args[0])) {
        std::fputs(kPrinterHelp, stdout);
        return kExitOk;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "add") return Add(rest);
    if (args[0] == "list") return List(rest);
    if (args[0] == "remove") return Remove(rest);
    if (args[0] == "set") return PrinterSet(rest);
    if (args[0] == "show") return PrinterShow(rest);
    return UsageError("printer", "unknown action '" + args[0] + "'");
}

}  // namespace zcli
