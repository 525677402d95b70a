// "zep7k1 printer set" and "zep7k1 printer show": a user's default settings
// of a printer (printer_defaults.h), checked as zep7k1 print would take them.
#include "default_paper.h"
#include "print_request.h"
#include "printer_defaults.h"

#include "win32/spooler.h"
#include "win32/strings.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace zcli {

namespace {

// Edits and lists one user's stored print options for a printer. PrinterSet loads the stored
// options, applies the arguments to that copy from left to right, checks the result as a whole and
// saves it last, so an error on the way leaves the stored settings as they were. PrinterShow loads
// the same options and prints them as a table, followed by the system's paper. Both first make
// sure that the printer can be opened, and both tell flags from options with a value by
// StorableFlags.
const char kSetHelp[] =
    "usage: zep7k1 printer set NAME [--OPTION VALUE | --FLAG | --no-FLAG | --unset OPTION | --reset]...\n"
    "\n"
    "Stores your default settings for printer NAME: any job option of\n"
    "'zep7k1 print' (--paper, --copies, --duplex, --nup, --watermark-text, ...,\n"
    "--collate, --toner-save, ...), which 'zep7k1 print' then takes when its\n"
    "command line does not say otherwise. --no-FLAG and --unset OPTION remove a\n"
    "stored setting, --reset all of them. The settings are checked as a print\n"
    "would check them, and kept for you alone.\n";

const char kShowHelp[] =
    "usage: zep7k1 printer show NAME\n"
    "\n"
    "Lists your stored settings for printer NAME, and the system's default\n"
    "paper, which a printer whose own settings nobody set prints on.\n";

// Asks the spooler by opening the printer with no more than the right to use it, and closes the
// handle at once.
bool PrinterExists(const std::string& name) {
    std::u16string w = Utf8ToUtf16(name);
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
    HANDLE h = nullptr;
    if (!OpenPrinterW(w.data(), &h, &defaults)) return false;
    ClosePrinter(h);
    return true;
}

// Lets --unset take a name with or without dashes: "copies" and "--copies" both give "--copies". A
// name that is neither a storable option nor a storable flag gives an empty string, which the
// caller reports.
std::string Known(const std::string& name) {
    std::string n = name.rfind("--", 0) == 0 ? name : "--" + name;
    return StorableValued().count(n) || StorableFlags().count(n) ? n : std::string();
}

}  // namespace

// Reads its arguments itself because their order counts: "--copies 2 --reset" ends with nothing
// stored, while "--reset --copies 2" ends with the copies alone.
int PrinterSet(const std::vector<std::string>& argv) {
    const char* verb = "printer set";
    // A help word in any position wins, before a printer is looked up or a setting read.
    for (const auto& arg : argv) {
        if (IsHelp(arg)) {
            std::fputs(kSetHelp, stdout);
            return kExitOk;
        }
    }
    // The name has to come first, so a leading dash means it was left out. An empty name passes
    // this test and is caught two lines below.
    if (argv.empty() || argv[0].rfind("-", 0) == 0) return UsageError(verb, "missing printer name");
    const std::string printer = argv[0];
    if (printer.empty()) return UsageError(verb, "empty printer name");
    if (argv.size() == 1) return UsageError(verb, "missing settings (--OPTION VALUE ...)");
    if (!PrinterExists(printer)) return Failure(verb, "no printer named '" + printer + "'");
    StoredOptions options;
    std::string error;
    if (!LoadPrinterDefaults(printer, &options, &error)) return Failure(verb, error);
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        const size_t eq = arg.find('=');
        // "--copies=2" splits into "--copies" and "2". Without "=", eq is npos and the whole
        // argument is the name.
        const std::string name = arg.substr(0, eq);
        if (name == "--reset" && eq == std::string::npos) {
            options.clear();
        } else if (name == "--unset") {
            std::string what;
            if (eq != std::string::npos) what = arg.substr(eq + 1);
            else if (i + 1 < argv.size()) what = argv[++i];
            else return UsageError(verb, "option '--unset' needs an option name");
            const std::string known = Known(what);
            if (known.empty()) return UsageError(verb, "'" + what + "' is no setting of 'zep7k1 print'");
            RemoveStoredOption(&options, known);
        } else if (StorableValued().count(name)) {
            std::string value;
            // The next word is taken as the value even when it starts with dashes; whether it
            // makes sense is left to CheckPrintOptions.
            if (eq != std::string::npos) value = arg.substr(eq + 1);
            else if (i + 1 < argv.size()) value = argv[++i];
            else return UsageError(verb, "option '" + name + "' needs a value");
            // A picture is kept by its whole path: later prints run elsewhere.
            if (name == "--watermark-image" && !value.empty()) {
                std::error_code ec;
                const auto abs = std::filesystem::absolute(value, ec);
                // From /home/u, "pics/../logo.png" becomes "/home/u/logo.png". The cleanup works
                // on the text alone, so the file need not exist; if no absolute path can be
                // formed, the value stays as typed.
                if (!ec) value = abs.lexically_normal().string();
            }
            SetStoredOption(&options, name, value);
        } else if (StorableFlags().count(name) && eq == std::string::npos) {
            // A flag is on by being present, so it is stored with an empty value.
            SetStoredOption(&options, name, "");
        } else if (name.rfind("--no-", 0) == 0 && eq == std::string::npos && StorableFlags().count("--" + name.substr(5))) {
            // Position 5 is just past "--no-": "--no-collate" removes "--collate". The stored form
            // has no "off" entry, so switching a flag off means dropping it.
            RemoveStoredOption(&options, "--" + name.substr(5));
        } else {
            return UsageError(verb, "'" + arg + "' is no setting of 'zep7k1 print'");
        }
    }
    // Rebuilds the options in the form a parsed command line has, flags in one set and values in a
    // map, because CheckPrintOptions takes them that way.
    Args a;
    for (const auto& [name, value] : options) {
        if (StorableFlags().count(name)) a.flags.insert(name);
        else a.values[name] = value;
    }
    // Checks the stored and the new settings together, so a new one that does not go with an older
    // one is found here, before anything is written.
    if (std::string bad = CheckPrintOptions(a, printer); !bad.empty()) return UsageError(verb, bad);
    // This is the one place that writes. After a lone --reset it saves an empty set, and the
    // message counts 0 settings.
    if (!SavePrinterDefaults(printer, options, &error)) return Failure(verb, error);
    std::printf("%zu setting(s) stored for printer '%s'\n", options.size(), Shown(printer).c_str());
    return kExitOk;
}

int PrinterShow(const std::vector<std::string>& argv) {
    const char* verb = "printer show";
    Args a;
    std::string error;
    if (!ParseArgs(argv, {}, {}, &a, &error)) return UsageError(verb, error);
    if (a.flags.count("--help")) {
        std::fputs(kShowHelp, stdout);
        return kExitOk;
    }
    if (a.positional.empty()) return UsageError(verb, "missing printer name");
    if (a.positional.size() > 1) return UsageError(verb, "unexpected argument '" + a.positional[1] + "'");
    const std::string& printer = a.positional[0];
    if (!PrinterExists(printer)) return Failure(verb, "no printer named '" + printer + "'");
    StoredOptions options;
    if (!LoadPrinterDefaults(printer, &options, &error)) return Failure(verb, error);
    if (options.empty()) {
        std::printf("no stored settings for printer '%s'\n", Shown(printer).c_str());
    } else {
        std::vector<std::vector<std::string>> rows = {{"SETTING", "VALUE"}};
        // A flag's stored value is empty, so the table shows "on" in its place.
        for (const auto& [name, value] : options) rows.push_back({name, StorableFlags().count(name) ? "on" : value});
        PrintTable(rows);
    }
    // Shown whether or not the user has stored settings, since it is looked up apart from them.
    const SystemPaper sp = FindSystemPaper();
    if (sp.found) {
        std::printf("system paper: %s (%s)%s\n", Shown(sp.name).c_str(), Shown(sp.source).c_str(),
                    sp.code ? "" : ", not one of the driver's papers");
    } else {
        std::printf("system paper: none set\n");
    }
    return kExitOk;
}

}  // namespace zcli
