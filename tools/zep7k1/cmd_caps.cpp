// The verb "caps": what the printer reports it can take (papers, media,
// trays, features) next to what the driver offers, and where the report came
// from.
//
// The report is the capability record that the printer's interface library
// keeps in the shared settings file ("Printer Capability" of "Zep7k1.ini").
// A fresh report is asked for the way an application makes the driver ask:
// the printer's interface library is loaded by the path its driver record
// gives, and its document properties are opened (the simple call without
// sheets), which queries the printer over USB or SNMP at most once in five
// seconds. What the driver offers comes from the same library's
// DrvDeviceCapabilities; the shared paper and media tables give the printer's
// own code of each offered row. Nothing of the driver is compiled in.
#include "cli.h"

#include "common/misc.h"
#include "common/paper.h"
#include "common/records.h"
#include "win32/profile.h"
#include "win32/spooler.h"
#include "win32/strings.h"
#include "win32/winddiui.h"
#include "win32/windows.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zcli {

namespace {

const char kCapsHelp[] =
    "usage: zep7k1 caps [--printer NAME] [--refresh]\n"
    "\n"
    "Shows the papers, media, trays and features the printer reports next to\n"
    "what the driver offers, and where the report came from: the capability\n"
    "cache (with its age) or a query of the printer just now.\n"
    "\n"
    "options:\n"
    "  --printer NAME   the printer (default: the default printer)\n"
    "  --refresh        ask the printer now, as opening its document properties\n"
    "                   does (the driver asks at most once in 5 seconds); without\n"
    "                   it the cache is shown, and the printer is asked only when\n"
    "                   there is no cache yet\n";

// Result codes the interface library records for its last query.
enum { kStored = 1, kNotAsked = 0, kNoDevice = -1, kNoAnswer = -2, kBadReply = -3 };
constexpr DWORD kQueryIntervalMs = 5000;

std::string Narrow(LPCWSTR s) { return s ? Utf16ToUtf8(s) : std::string(); }

using PFN_DrvDocumentPropertySheets = LONG (*)(PPROPSHEETUI_INFO, LPARAM);
using PFN_DrvDeviceCapabilities = DWORD (*)(HANDLE, PWSTR, WORD, PVOID, DEVMODEW*);

struct Library {
    HMODULE module = nullptr;
    ~Library() {
        if (module) FreeLibrary(module);
    }
};

struct PrinterHandle {
    HANDLE h = nullptr;
    ~PrinterHandle() {
        if (h) ClosePrinter(h);
    }
};

bool Fetch(HANDLE printer, bool driver, std::vector<uint64_t>* buf) {
    DWORD needed = 0;
    auto call = [&](LPBYTE b, DWORD s) {
        return driver ? GetPrinterDriverW(printer, nullptr, 3, b, s, &needed) : GetPrinterW(printer, 2, b, s, &needed);
    };
    if (call(nullptr, 0) || GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return false;
    buf->assign((needed + 7) / 8, 0);
    return call(reinterpret_cast<LPBYTE>(buf->data()), needed) != FALSE;
}

// One value of the capability record.
std::u16string RecordValue(const std::u16string& ini, LPCWSTR key) {
    WCHAR v[600] = {};
    GetPrivateProfileStringW(kSecPrinterCap, key, u"", v, 600, ini.c_str());
    return v;
}

// A list "%4d|" ... as numbers (text after the last bar is not a number).
std::vector<int> Numbers(const std::u16string& text) {
    std::vector<int> out;
    size_t start = 0;
    for (size_t bar = text.find(u'|'); bar != std::u16string::npos; bar = text.find(u'|', start)) {
        const std::string part = Utf16ToUtf8(text.substr(start, bar - start));
        out.push_back(std::atoi(part.c_str()));
        start = bar + 1;
    }
    return out;
}

bool Has(const std::vector<int>& list, int v) { return std::find(list.begin(), list.end(), v) != list.end(); }

std::string List(const std::vector<int>& list) {
    if (list.empty()) return "none";
    std::string out;
    for (int v : list) out += (out.empty() ? "" : " ") + std::to_string(v);
    return out;
}

// A tick count of the record as a number; false when there is none.
bool Tick(const std::u16string& text, DWORD* out) {
    if (text.empty()) return false;
    *out = static_cast<DWORD>(std::strtoul(Utf16ToUtf8(text).c_str(), nullptr, 10));
    return true;
}

std::string Age(DWORD then) {
    const DWORD ms = GetTickCount() - then;
    if (ms < 1000) return "less than a second ago";
    if (ms < 120000) return std::to_string(ms / 1000) + " s ago";
    if (ms < 7200000) return std::to_string(ms / 60000) + " min ago";
    return std::to_string(ms / 3600000) + " h ago";
}

std::string ResultText(int rc) {
    switch (rc) {
    case kNotAsked:
        return "the printer was not asked (it is offline or in error, a connection to a shared printer, or on a "
               "port that is neither USB nor network)";
    case kNoDevice: return "there was no printer to ask (no USB printer on the port, or no SNMP agent address)";
    case kNoAnswer: return "the printer did not answer";
    case kBadReply: return "the printer's answer was not usable";
    default: return "the query failed (result " + std::to_string(rc) + ")";
    }
}

// The cache as it stands: its age, or that it is the driver's own.
std::string CacheText(const std::u16string& ini) {
    DWORD stored = 0;
    if (Tick(RecordValue(ini, kKeyCapStored), &stored)) return "the printer's report stored " + Age(stored);
    if (!RecordValue(ini, kKeyPaper).empty()) return "the driver's built-in record (no report of the printer stored)";
    return "none";
}

// Names of a DC_*NAMES answer, `width` characters each.
std::vector<std::string> Names(PFN_DrvDeviceCapabilities caps, HANDLE printer, LPWSTR name, WORD index,
                               size_t width) {
    const DWORD n = caps(printer, name, index, nullptr, nullptr);
    if (n == 0 || n == static_cast<DWORD>(-1) || n > 4096) return {};
    std::vector<WCHAR> buf(n * width + 1, 0);
    caps(printer, name, index, buf.data(), nullptr);
    std::vector<std::string> out;
    for (DWORD i = 0; i < n; ++i) {
        std::u16string s(buf.data() + i * width, width);
        s.resize(std::char_traits<char16_t>::length(s.c_str()));
        out.push_back(Utf16ToUtf8(s));
    }
    return out;
}

template <typename T>
std::vector<T> Codes(PFN_DrvDeviceCapabilities caps, HANDLE printer, LPWSTR name, WORD index) {
    const DWORD n = caps(printer, name, index, nullptr, nullptr);
    if (n == 0 || n == static_cast<DWORD>(-1) || n > 4096) return {};
    std::vector<T> out(n);
    caps(printer, name, index, out.data(), nullptr);
    return out;
}

std::string Mark(bool b) { return b ? "yes" : "no"; }

}  // namespace

int CmdCaps(const std::vector<std::string>& args) {
    const std::string verb = "caps";
    Args a;
    std::string error;
    if (!ParseArgs(args, {"--printer"}, {"--refresh"}, &a, &error)) return UsageError(verb, error);
    if (a.flags.count("--help")) {
        std::fputs(kCapsHelp, stdout);
        return kExitOk;
    }
    if (!a.positional.empty()) return UsageError(verb, "unexpected argument '" + a.positional[0] + "'");
    if (a.values.count("--printer") && a.values["--printer"].empty()) return UsageError(verb, "empty printer name");

    std::string printerText;
    if (!TargetPrinter(a, &printerText, &error)) return Failure(verb, error);
    std::u16string printerName = Utf8ToUtf16(printerText);
    const std::string shownName = Shown(printerText);

    PrinterHandle printer;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
    if (!OpenPrinterW(printerName.data(), &printer.h, &defaults))
        return Failure(verb, "no printer named '" + shownName + "'");
    std::vector<uint64_t> info2, driver3;
    if (!Fetch(printer.h, false, &info2)) return Failure(verb, "cannot read the printer: " + ErrorText(GetLastError()));
    if (!Fetch(printer.h, true, &driver3))
        return Failure(verb, "cannot find the driver of the printer: " + ErrorText(GetLastError()));
    const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(info2.data());
    const auto* di = reinterpret_cast<const DRIVER_INFO_3W*>(driver3.data());
    const std::string port = Narrow(pi->pPortName);

    // The printer's interface library, by the path of its driver record.
    Library ui;
    if (di->pConfigFile && di->pConfigFile[0]) ui.module = LoadLibraryW(di->pConfigFile);
    if (!ui.module)
        return Failure(verb, "cannot load the interface library '" + Shown(Narrow(di->pConfigFile)) +
                                 "' of the printer: " + ErrorText(GetLastError()));
    auto sheets = reinterpret_cast<PFN_DrvDocumentPropertySheets>(GetProcAddress(ui.module, "DrvDocumentPropertySheets"));
    auto caps = reinterpret_cast<PFN_DrvDeviceCapabilities>(GetProcAddress(ui.module, "DrvDeviceCapabilities"));
    if (!sheets || !caps) return Failure(verb, "the interface library of the printer lacks its entry points");

    WCHAR iniPath[MAX_PATH] = {};
    if (MISC_GetPathName(iniPath, MAX_PATH, MISC_REQ_SETTINGS) != 1)
        return Failure(verb, "cannot find the shared settings file");
    const std::u16string ini = iniPath;

    // Ask the printer when told to, or when there is nothing to show yet.
    const bool noCache = RecordValue(ini, kKeyPaper).empty();
    const bool ask = a.flags.count("--refresh") || noCache;
    std::string source;
    bool failed = false;  // a query was wanted and the printer's report did not come
    int failure = 0;
    if (ask) {
        const std::u16string tickBefore = RecordValue(ini, kKeyTickcount);
        DOCUMENTPROPERTYHEADER header{};
        header.cbSize = sizeof header;
        header.hPrinter = printer.h;
        header.pszPrinterName = printerName.data();
        header.fMode = 0;  // the size query: no device mode in or out
        sheets(nullptr, reinterpret_cast<LPARAM>(&header));
        const std::u16string tickAfter = RecordValue(ini, kKeyTickcount);
        DWORD last = 0;
        if (tickAfter != tickBefore || tickBefore.empty()) {
            const std::u16string resultText = RecordValue(ini, kKeyCapResult);
            const int rc = resultText.empty() ? kNoAnswer : std::atoi(Utf16ToUtf8(resultText).c_str());
            if (rc == kStored) {
                source = "asked the printer just now: it answered";
            } else {
                failed = true;
                failure = rc;
                source = ResultText(rc) + "; the cache is kept: " + CacheText(ini);
            }
        } else if (Tick(tickBefore, &last) && GetTickCount() - last < kQueryIntervalMs) {
            source = "not asked again: the driver asked the printer " + Age(last) + " and asks at most once in " +
                     std::to_string(kQueryIntervalMs / 1000) + " s; from the cache: " + CacheText(ini);
        } else {
            source = "not asked; from the cache: " + CacheText(ini);
        }
    } else {
        source = "from the cache: " + CacheText(ini) + " ('zep7k1 caps --refresh' asks the printer)";
    }

    const std::vector<int> papers = Numbers(RecordValue(ini, kKeyPaper));
    const std::vector<int> media = Numbers(RecordValue(ini, kKeyMediaType));
    const std::vector<int> trays = Numbers(RecordValue(ini, kKeyTray));
    const std::vector<int> features = Numbers(RecordValue(ini, kKeyFeature));
    const std::vector<int> accessories = Numbers(RecordValue(ini, kKeyAccessory));

    std::printf("printer: %s (port %s)\n", shownName.c_str(), Shown(port).c_str());
    std::printf("report: %s\n", source.c_str());

    // Papers: each the driver offers, with the printer's code of it (a code
    // plus 128 is the same paper fed long edge first).
    const std::vector<WORD> paperCodes = Codes<WORD>(caps, printer.h, printerName.data(), DC_PAPERS);
    const std::vector<std::string> paperNames = Names(caps, printer.h, printerName.data(), DC_PAPERNAMES, 64);
    std::vector<int> matched;
    std::vector<std::vector<std::string>> rows{{"PAPER", "CODE", "DRIVER", "PRINTER"}};
    for (size_t i = 0; i < paperCodes.size(); ++i) {
        int type = -1;
        for (const PAPERFORMAT* p = Lib_GetPaperTable(); p->code; ++p)
            if (p->code == static_cast<int16_t>(paperCodes[i])) type = p->paper_type;
        const bool reported = type >= 0 && (Has(papers, type) || Has(papers, type + 128));
        if (type >= 0) {
            matched.push_back(type);
            matched.push_back(type + 128);
        }
        rows.push_back({i < paperNames.size() ? Shown(paperNames[i]) : "?", type >= 0 ? std::to_string(type) : "-",
                        "yes", Mark(reported)});
    }
    std::printf("\n");
    PrintTable(rows);
    std::vector<int> otherPapers;
    for (int v : papers)
        if (!Has(matched, v)) otherPapers.push_back(v);
    if (!otherPapers.empty()) std::printf("papers reported that the driver does not offer: %s\n", List(otherPapers).c_str());

    const std::vector<DWORD> mediaCodes = Codes<DWORD>(caps, printer.h, printerName.data(), DC_MEDIATYPES);
    const std::vector<std::string> mediaNames = Names(caps, printer.h, printerName.data(), DC_MEDIATYPENAMES, 64);
    matched.clear();
    rows = {{"MEDIA", "CODE", "DRIVER", "PRINTER"}};
    for (size_t i = 0; i < mediaCodes.size(); ++i) {
        int code = -1;
        for (const MEDIATYPEINFO* m = Lib_GetMediaTable(); m->code; ++m)
            if (static_cast<DWORD>(m->code) == mediaCodes[i]) code = m->PrinterCode;
        if (code >= 0) matched.push_back(code);
        rows.push_back({i < mediaNames.size() ? Shown(mediaNames[i]) : "?", code >= 0 ? std::to_string(code) : "-",
                        "yes", Mark(code >= 0 && Has(media, code))});
    }
    std::printf("\n");
    PrintTable(rows);
    std::vector<int> otherMedia;
    for (int v : media)
        if (!Has(matched, v)) otherMedia.push_back(v);
    if (!otherMedia.empty()) std::printf("media reported that the driver does not offer: %s\n", List(otherMedia).c_str());

    // Trays: the printer reports how many it has; a tray of the driver's
    // list is usable when its position is at most that many (the manual tray
    // always).
    const std::vector<std::string> binNames = Names(caps, printer.h, printerName.data(), DC_BINNAMES, 24);
    const int trayCount = trays.empty() ? -1 : trays[0];
    rows = {{"TRAY", "DRIVER", "PRINTER"}};
    for (size_t i = 0; i < binNames.size(); ++i)
        rows.push_back({Shown(binNames[i]), "yes", trayCount < 0 ? "?" : Mark(static_cast<int>(i) <= trayCount)});
    std::printf("\n");
    PrintTable(rows);
    std::printf("\ntrays reported: %s\n", trayCount < 0 ? "none" : std::to_string(trayCount).c_str());
    std::printf("features reported: %s\n", List(features).c_str());
    std::printf("accessories reported: %s\n", List(accessories).c_str());

    if (failed) return Failure(verb, "the printer '" + shownName + "' gave no report: " + ResultText(failure));
    return kExitOk;
}

}  // namespace zcli
