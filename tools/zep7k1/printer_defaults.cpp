// Per-user default settings of printers: stored in the profile file
// "C:\Users\<user>\AppData\Roaming\Zep7k1\printers.ini", one section per
// printer, one key per option. Section names carry the printer's name
// hex-encoded (folded to lower case), because a printer's name may hold
// brackets and other characters a section header can't.
#include "printer_defaults.h"

#include "print_layout.h"

#include "win32/kernel.h"
#include "win32/profile.h"
#include "win32/strings.h"
#include "zplat/root.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace zcli {

namespace {

// Options that exclude each other: given on the command line, one drops the
// stored others.
const std::vector<std::vector<std::string>> kExclusive = {
    {"--scale", "--fit-to"},
    {"--watermark", "--watermark-text", "--watermark-image"},
};

// An empty result means failure, with the reason in *error; both callers test for that and not for
// the text.
std::u16string DefaultsFile(std::string* error) {
    WCHAR user[256] = {};
    DWORD size = 256;
    if (!GetUserNameW(user, &size)) {
        *error = "cannot tell the user";
        return {};
    }
    const std::u16string folder = u"C:\\Users\\" + std::u16string(user) + u"\\AppData\\Roaming\\Zep7k1";
    std::error_code ec;
    // A folder that already exists is no error here. The file system needs the mapped path, while
    // the profile functions are given the Windows path returned below.
    std::filesystem::create_directories(zplat::MapPath(folder), ec);
    if (ec) {
        *error = "cannot create the settings folder: " + ec.message();
        return {};
    }
    return folder + u"\\printers.ini";
}

// Two hex digits per byte of the folded name: "Ab [1]" becomes "printer 6162205b315d". Just A to Z
// are folded, so other letters keep their case. Changing this scheme would orphan the sections
// already stored.
std::u16string Section(const std::string& printer) {
    std::string s = "printer ";
    for (char c : printer) {
        // Made unsigned first: a negative char would be widened and print as eight digits, of
        // which the buffer keeps the wrong two.
        const unsigned char b = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        s += hex;
    }
    return Utf8ToUtf16(s);
}

}  // namespace

const std::set<std::string>& StorableValued() {
    static const std::set<std::string> names = [] {
        std::set<std::string> n{"--pages",  "--render-threads", "--paper",   "--orientation", "--copies",
                                "--tray",   "--media",          "--scale",   "--fit-to",      "--density",
                                "--twin-colour", "--quality"};
        // The layout part owns its option names, so an option added to its list becomes storable
        // without a change here.
        n.insert(kLayoutValued, kLayoutValued + kLayoutValuedCount);
        return n;
    }();
    return names;
}

const std::set<std::string>& StorableFlags() {
    static const std::set<std::string> names = [] {
        std::set<std::string> n{"--collate", "--toner-save", "--negative"};
        n.insert(kLayoutFlags, kLayoutFlags + kLayoutFlagsCount);
        return n;
    }();
    return names;
}

// Expects a name with its leading dashes: "--collate" gives "--no-collate".
std::string Negation(const std::string& flag) { return "--no-" + flag.substr(2); }

// The old contents of *out are gone even when this fails. A printer without stored settings is a
// success with an empty list.
bool LoadPrinterDefaults(const std::string& printer, StoredOptions* out, std::string* error) {
    out->clear();
    const std::u16string file = DefaultsFile(error);
    if (file.empty()) return false;
    std::vector<WCHAR> buf(1 << 16);
    const DWORD n = GetPrivateProfileSectionW(Section(printer).c_str(), buf.data(), static_cast<DWORD>(buf.size()),
                                              file.c_str());
    for (DWORD i = 0; i < n;) {
        const std::u16string line(buf.data() + i);
        // The section arrives as "key=value" strings, each closed by a zero, so the next one
        // starts one character past this one's end.
        i += static_cast<DWORD>(line.size()) + 1;
        if (line.empty()) break;
        // Split at the first equals sign, so a value may hold more of them.
        const size_t eq = line.find(u'=');
        if (eq == std::u16string::npos) continue;
        const std::string name = "--" + Utf16ToUtf8(line.substr(0, eq));
        std::string value = Utf16ToUtf8(line.substr(eq + 1));
        // Names that are in neither set are skipped without an error, and so is a flag whose value
        // is not exactly "on".
        if (StorableFlags().count(name)) {
            if (value == "on") out->emplace_back(name, "");
        } else if (StorableValued().count(name)) {
            // Values are stored in quotes, so blanks at their ends stay.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            out->emplace_back(name, value);
        }
    }
    return true;
}

bool SavePrinterDefaults(const std::string& printer, const StoredOptions& options, std::string* error) {
    const std::u16string file = DefaultsFile(error);
    if (file.empty()) return false;
    // A null key removes the whole section, so options no longer in the list don't survive. A file
    // that does not exist yet has nothing to remove and is no failure.
    const std::u16string section = Section(printer);
    if (!WritePrivateProfileStringW(section.c_str(), nullptr, nullptr, file.c_str()) &&
        GetLastError() != ERROR_FILE_NOT_FOUND) {
        *error = "cannot write the settings file: " + ErrorText(GetLastError());
        return false;
    }
    for (const auto& [name, value] : options) {
        const std::u16string key = Utf8ToUtf16(name.substr(2));
        // Loading strips exactly one pair of quotes, so a value that has quotes of its own comes
        // back unchanged.
        const std::u16string text = StorableFlags().count(name) ? u"on" : u"\"" + Utf8ToUtf16(value) + u"\"";
        if (!WritePrivateProfileStringW(section.c_str(), key.c_str(), text.c_str(), file.c_str())) {
            *error = "cannot write the settings file: " + ErrorText(GetLastError());
            return false;
        }
    }
    return true;
}

void RemoveStoredOption(StoredOptions* options, const std::string& name) {
    options->erase(std::remove_if(options->begin(), options->end(), [&](const auto& o) { return o.first == name; }),
                   options->end());
}

void SetStoredOption(StoredOptions* options, const std::string& name, const std::string& value) {
    // The rivals go first: setting --fit-to removes a stored --scale, and setting one watermark
    // option removes the other two.
    for (const auto& group : kExclusive) {
        if (std::find(group.begin(), group.end(), name) == group.end()) continue;
        for (const auto& other : group)
            if (other != name) RemoveStoredOption(options, other);
    }
    // An option already in the list is changed in place and keeps its position, so there is one
    // entry per name.
    for (auto& o : *options) {
        if (o.first == name) {
            o.second = value;
            return;
        }
    }
    options->emplace_back(name, value);
}

void MergeDefaults(const StoredOptions& stored, Args* a) {
    // Looks at the arguments as they stand now, stored options already merged included. If a list
    // held both --scale and --fit-to, the first would be taken and would then shut out the second.
    auto given = [&](const std::string& name) { return a->values.count(name) || a->flags.count(name); };
    for (const auto& [name, value] : stored) {
        if (given(name) || a->flags.count(Negation(name))) continue;
        bool excluded = false;
        for (const auto& group : kExclusive) {
            if (std::find(group.begin(), group.end(), name) == group.end()) continue;
            // Looks for a rival that is already given, leaving out the option itself:
            // --watermark-text on the command line keeps a stored --watermark from being added.
            for (const auto& other : group) excluded = excluded || (other != name && given(other));
        }
        if (excluded) continue;
        if (StorableFlags().count(name)) a->flags.insert(name);
        else a->values[name] = value;
    }
}

}  // namespace zcli
