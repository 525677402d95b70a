// The verb "properties": the printer's document settings in a window, as an
// application opens them (DocumentPropertiesW with a prompt). What OK
// stores becomes this user's own device mode of the printer (level 9),
// which their next "zep7k1 print" starts from; other users keep theirs, or
// the printer's default.
//
// The window needs a display: without one the verb says so and changes
// nothing.
#include "cli.h"

#include "win32/spooler.h"
#include "win32/strings.h"
#include "win32/windows.h"
#include "win32/winddiui.h"
#if ZEP7K1_HAVE_GTK
#include "zplat/dlggtk.h"
#endif

#include <cstdio>
#include <string>
#include <vector>

namespace zcli {

namespace {

const char kPropertiesHelp[] =
    "usage: zep7k1 properties [--printer NAME]\n"
    "\n"
    "Opens the printer's document settings (Basic, Paper, Layout) in a window.\n"
    "OK stores them as your default for the printer, which your next\n"
    "'zep7k1 print' uses (other users keep theirs); Cancel changes nothing.\n"
    "Needs a display (DISPLAY).\n"
    "\n"
    "options:\n"
    "  --printer NAME   the printer (default: the default printer)\n";


struct Printer {
    HANDLE h = nullptr;
    ~Printer() {
        if (h) ClosePrinter(h);
    }
};

#if ZEP7K1_HAVE_GTK
struct Front {
    ~Front() { zplat::gtk::Stop(); }
};
#endif

// Stores the device mode as this user's own for the printer (level 9).
bool StoreDefault(HANDLE h, DEVMODEW* dm) {
    PRINTER_INFO_9W info{dm};
    return SetPrinterW(h, 9, reinterpret_cast<LPBYTE>(&info), 0) != FALSE;
}

}  // namespace

int CmdProperties(const std::vector<std::string>& args) {
    const std::string verb = "properties";
    Args a;
    std::string error;
    if (!ParseArgs(args, {"--printer"}, {}, &a, &error)) return UsageError(verb, error);
    if (a.flags.count("--help")) {
        std::fputs(kPropertiesHelp, stdout);
        return kExitOk;
    }
    if (!a.positional.empty()) return UsageError(verb, "unexpected argument '" + Shown(a.positional[0]) + "'");
    if (a.values.count("--printer") && a.values["--printer"].empty()) return UsageError(verb, "empty printer name");

    std::string printerText;
    if (!TargetPrinter(a, &printerText, &error)) return Failure(verb, error);
    std::u16string name = Utf8ToUtf16(printerText);
    const std::string shownName = Shown(printerText);

    Printer printer;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
    if (!OpenPrinterW(name.data(), &printer.h, &defaults))
        return Failure(verb, "no printer named '" + shownName + "'");

#if ZEP7K1_HAVE_GTK
    std::string why;
    if (!zplat::gtk::Start(&why))
        return Failure(verb, "no display to show the settings on (" + why + "); set DISPLAY");
    Front front;
#else
    return Failure(verb, "no display to show the settings on (this build has no window front end)");
#endif

    const LONG size = DocumentPropertiesW(nullptr, printer.h, name.data(), nullptr, nullptr, 0);
    if (size < static_cast<LONG>(sizeof(DEVMODEW)) || size > (1L << 20))
        return Failure(verb, "the printer's driver gives no device mode");
    const size_t bytes = static_cast<size_t>(size);
    std::vector<uint64_t> current((bytes + 7) / 8), edited((bytes + 7) / 8);
    auto* cur = reinterpret_cast<DEVMODEW*>(current.data());
    auto* out = reinterpret_cast<DEVMODEW*>(edited.data());
    if (DocumentPropertiesW(nullptr, printer.h, name.data(), cur, nullptr, DM_OUT_BUFFER) != IDOK)
        return Failure(verb, "the printer's driver gives no device mode");
    const LONG rc = DocumentPropertiesW(nullptr, printer.h, name.data(), out, cur,
                                        DM_IN_BUFFER | DM_OUT_BUFFER | DM_IN_PROMPT);
    if (rc == IDCANCEL) {
        std::printf("cancelled; the settings of '%s' are unchanged\n", shownName.c_str());
        return kExitOk;
    }
    if (rc != IDOK) return Failure(verb, "the printer's settings could not be shown: " + ErrorText(GetLastError()));
    if (!StoreDefault(printer.h, out))
        return Failure(verb, "cannot store the settings: " + ErrorText(GetLastError()));
    std::printf("stored as the default settings of '%s'\n", shownName.c_str());
    return kExitOk;
}

}  // namespace zcli
