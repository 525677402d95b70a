// Shared pieces of the zep7k1 command: messages, argument parsing, status
// words and table output.
#include "cli.h"
#include "words.h"

#include "win32/spooler.h"
#include "win32/strings.h"

#include <algorithm>
#include <cstdio>

namespace zcli {

int UsageError(const std::string& verb, const std::string& message) {
    const std::string help = verb.empty() ? "zep7k1 --help" : "zep7k1 " + verb + " --help";
    std::fprintf(stderr, "zep7k1: %s%s%s; try '%s'\n", verb.c_str(), verb.empty() ? "" : ": ",
                 Shown(message).c_str(), help.c_str());
    return kExitUsage;
}

int Failure(const std::string& verb, const std::string& message) {
    std::fprintf(stderr, "zep7k1: %s%s%s\n", verb.c_str(), verb.empty() ? "" : ": ", Shown(message).c_str());
    return kExitFailed;
}

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

std::string Shown(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [&](unsigned v, int digits, const char* prefix) {
        char buf[12];
        std::snprintf(buf, sizeof buf, "%s%0*X", prefix, digits, v);
        out += buf;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned b = p[i];
        if (b < 0x20 || b == 0x7F) {
            hex(b, 2, "\\x");
            ++i;
            continue;
        }
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // A UTF-8 sequence: its length, the smallest value it may have,
        // and its value; anything else is a stray byte.
        const size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        unsigned cp = len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            ok = (p[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        const unsigned least = len == 3 ? 0x800 : len == 4 ? 0x10000 : 0x80;
        if (!ok || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            hex(b, 2, "\\x");
            ++i;
            continue;
        }
        if ((cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
            hex(cp, 4, "\\u");
        else
            out.append(text, i, len);
        i += len;
    }
    return out;
}

size_t ShownWidth(const std::string& text) {
    size_t w = 0;
    for (unsigned char c : text) w += (c & 0xC0) != 0x80;
    return w;
}

bool ParseArgs(const std::vector<std::string>& argv, const std::set<std::string>& valued,
               const std::set<std::string>& flags, Args* out, std::string* error) {
    bool optionsDone = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (optionsDone || a.size() < 2 || a[0] != '-') {
            out->positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsDone = true;
            continue;
        }
        if (IsHelp(a)) {
            out->flags.insert("--help");
            continue;
        }
        const size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        if (valued.count(name)) {
            if (eq != std::string::npos) {
                out->values[name] = a.substr(eq + 1);
            } else if (i + 1 < argv.size()) {
                out->values[name] = argv[++i];
            } else {
                *error = "option '" + name + "' needs a value";
                return false;
            }
        } else if (flags.count(name) && eq == std::string::npos) {
            out->flags.insert(name);
        } else {
            *error = "unknown option '" + a + "'";
            return false;
        }
    }
    return true;
}

std::string ErrorText(DWORD code) {
    switch (code) {
        case ERROR_INVALID_PRINTER_NAME: return "no such printer";
        case ERROR_PRINTER_ALREADY_EXISTS: return "a printer of that name exists already";
        case ERROR_UNKNOWN_PRINTER_DRIVER: return "the driver is not installed";
        case ERROR_UNKNOWN_PORT: return "no such port";
        case ERROR_INVALID_NAME: return "not a valid name";
        case ERROR_ALREADY_EXISTS: return "exists already";
        case ERROR_ACCESS_DENIED: return "access denied";
        case ERROR_DISK_FULL: return "the disk is full";
        case ERROR_WRITE_FAULT: return "the spooler's files could not be written";
        case ERROR_INVALID_PARAMETER: return "invalid parameter";
        default: return ErrorSentence(code, {}, {});
    }
}

namespace {

struct Word {
    DWORD bit;
    const char* word;
};

std::string Words(DWORD value, const Word* table, size_t count, const char* none) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (!(value & table[i].bit)) continue;
        if (!out.empty()) out += ", ";
        out += table[i].word;
    }
    return out.empty() ? none : out;
}

}  // namespace

std::string PrinterStatusWords(DWORD status, DWORD attributes) {
    static const Word kWords[] = {
        {PRINTER_STATUS_PAUSED, "paused"},
        {PRINTER_STATUS_ERROR, "error"},
        {PRINTER_STATUS_PENDING_DELETION, "pending deletion"},
        {PRINTER_STATUS_PAPER_JAM, "paper jam"},
        {PRINTER_STATUS_PAPER_OUT, "paper out"},
        {PRINTER_STATUS_MANUAL_FEED, "manual feed"},
        {PRINTER_STATUS_PAPER_PROBLEM, "paper problem"},
        {PRINTER_STATUS_OFFLINE, "offline"},
        {PRINTER_STATUS_IO_ACTIVE, "i/o active"},
        {PRINTER_STATUS_BUSY, "busy"},
        {PRINTER_STATUS_PRINTING, "printing"},
        {PRINTER_STATUS_OUTPUT_BIN_FULL, "output bin full"},
        {PRINTER_STATUS_NOT_AVAILABLE, "not available"},
        {PRINTER_STATUS_WAITING, "waiting"},
        {PRINTER_STATUS_PROCESSING, "processing"},
        {PRINTER_STATUS_INITIALIZING, "initializing"},
        {PRINTER_STATUS_WARMING_UP, "warming up"},
        {PRINTER_STATUS_TONER_LOW, "toner low"},
        {PRINTER_STATUS_NO_TONER, "no toner"},
        {PRINTER_STATUS_PAGE_PUNT, "page punt"},
        {PRINTER_STATUS_USER_INTERVENTION, "user intervention"},
        {PRINTER_STATUS_OUT_OF_MEMORY, "out of memory"},
        {PRINTER_STATUS_DOOR_OPEN, "door open"},
        {PRINTER_STATUS_SERVER_UNKNOWN, "server unknown"},
        {PRINTER_STATUS_POWER_SAVE, "power save"},
    };
    std::string words = Words(status, kWords, std::size(kWords), "ready");
    if ((attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) && !(status & PRINTER_STATUS_OFFLINE)) {
        words = words == "ready" ? "offline" : words + ", offline";
    }
    return words;
}

std::string JobStatusWords(DWORD status) {
    static const Word kWords[] = {
        {JOB_STATUS_PAUSED, "paused"},
        {JOB_STATUS_ERROR, "error"},
        {JOB_STATUS_DELETING, "deleting"},
        {JOB_STATUS_SPOOLING, "spooling"},
        {JOB_STATUS_PRINTING, "printing"},
        {JOB_STATUS_OFFLINE, "offline"},
        {JOB_STATUS_PAPEROUT, "paper out"},
        {JOB_STATUS_PRINTED, "printed"},
        {JOB_STATUS_DELETED, "deleted"},
        {JOB_STATUS_BLOCKED_DEVQ, "blocked"},
        {JOB_STATUS_USER_INTERVENTION, "user intervention"},
        {JOB_STATUS_RESTART, "restart"},
        {JOB_STATUS_COMPLETE, "complete"},
    };
    return Words(status, kWords, std::size(kWords), "queued");
}

void PrintTable(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], ShownWidth(Shown(row[i])));
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            const std::string cell = Shown(row[i]);
            line += cell;
            if (i + 1 < row.size()) line += std::string(widths[i] - ShownWidth(cell) + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

bool TargetPrinter(const Args& a, std::string* name, std::string* error) {
    if (auto it = a.values.find("--printer"); it != a.values.end()) {
        *name = it->second;
        return true;
    }
    WCHAR def[256] = {};
    DWORD size = 256;
    if (!GetDefaultPrinterW(def, &size) || def[0] == 0) {
        *error = "there is no default printer; give --printer NAME or add one with "
                 "'zep7k1 printer add NAME --port PORT --default'";
        return false;
    }
    *name = Utf16ToUtf8(def);
    return true;
}

}  // namespace zcli
