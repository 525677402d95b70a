// The verb "print": prints documents (PDF, pictures, drawing scripts, plain
// text, standard input) or the
// built-in test page through the GDI host and the printer's render library
// into a spooler job, then either despools the job to the printer's port or
// writes its stream to a file.
#include "cli.h"
#include "default_paper.h"
#include "out_file.h"
#include "page_list.h"
#include "print_layout.h"
#include "print_private.h"
#include "print_request.h"
#include "print_watch.h"
#include "words.h"
#include "printer_defaults.h"

#include "zdecode/stream.h"

#include "tools/cups/options.h"

#include "app/documents.h"
#include "win32/kernel.h"
#include "win32/spooler.h"
#include "win32/strings.h"
#include "win32/winddiui.h"
#include "zplat/imgfile.h"
#include "zplat/gdihost.h"
#include "zplat/spooler.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace zcli {

namespace {

namespace gh = zplat::gdihost;
namespace fs = std::filesystem;

const char kPrintHelp[] =
    "usage: zep7k1 print [--printer NAME] [--out PATH] [OPTIONS] FILE...\n"
    "       zep7k1 print [--printer NAME] [--out PATH] [OPTIONS] --test-page\n"
    "\n"
    "Prints each FILE (PDF, PNG/JPEG/PBM/BMP picture, drawing script, else plain\n"
    "text) in one job, or the built-in test page; '-' is standard input. A file\n"
    "is a drawing script when its name ends in .zds or its first line that is\n"
    "not blank or a comment is a drawing command. Plain text is printed in a\n"
    "monospace font (10 pt), tabs every 8 columns, a form feed starts a page,\n"
    "long lines are wrapped. The job goes to the printer's port;\n"
    "with --out the finished job's data stream is written to PATH instead.\n"
    "A progress line per page is shown on a terminal, a summary at the end with\n"
    "the command's time and the part of it spent waiting for the printer. While\n"
    "the printer needs you (paper jam, open cover, no paper, another paper) the\n"
    "terminal says so; Ctrl-C cancels the job. With --duplex manual you are told\n"
    "when to turn the stack. Network printers are reached on raw TCP port 9101.\n"
    "\n"
    "options:\n"
    "  --printer NAME         the printer (default: the default printer)\n"
    "  --out PATH             write the job's data stream to PATH, not to the port\n"
    "  --png DIR              debugging: also decode the job's stream as the printer\n"
    "                         would and write its pages to DIR as PNG (with\n"
    "                         report.json), to look at what the driver drew\n"
    "  --test-page            print the test page instead of files\n"
    "  --pages LIST           only these pages of each PDF, script or text: pages\n"
    "                         and ranges, 1-based, such as 1-3,5,8- (8 to the end)\n"
    "  --render-threads N     threads that render pages ahead of the driver, 1..16\n"
    "                         (default: one per processor, at most 3; each one\n"
    "                         holds about 60 MB while it renders)\n"
    "  --paper PAPER          A4, A5, A6, B5, B6, Letter, Legal or WxHmm\n"
    "                         (a custom size, 76..215.9 x 127..2000 mm)\n"
    "  --orientation O        portrait or landscape\n"
    "  --copies N             1..999 copies\n"
    "  --collate              collate the copies\n"
    "  --tray TRAY            the tray to take the paper from, by the driver's name\n"
    "                         for it (its first word will do: manual, main)\n"
    "  --media MEDIA          the media type, by the driver's name for it (thin,\n"
    "                         plain, laser, thick, bond, post card, envelope)\n"
    "  --scale PCT            scale the pages, 25..400 percent\n"
    "  --fit-to PAPER         scale the pages to fit PAPER (A4 .. Legal)\n"
    "  --density N            print density, 1 (light) .. 7 (dark)\n"
    "  --toner-save           save toner\n"
    "  --negative             print the pages inverted\n"
    "  --twin-colour on|off   print the second colour (red) or not\n"
    "  --quality N            quality mode 0..2\n"
    "\n"
    "sheets:\n"
    "  --reverse              print the pages last to first\n"
    "  --duplex MODE          long (long-edge binding), short (short-edge binding),\n"
    "                         manual (the printer asks to turn the stack) or off\n"
    "  --nup N                N pages on each sheet: 2, 4, 6, 9 or 16 (1: off)\n"
    "  --nup-border STYLE     frame round each page: none, solid or dashed\n"
    "  --nup-order ORDER      where the pages go: right-down (rows left to right),\n"
    "                         down-right (columns top to bottom), left-down (rows\n"
    "                         right to left) or down-left (columns, right first)\n"
    "\n"
    "watermarks (one of --watermark, --watermark-text, --watermark-image):\n"
    "  --watermark NAME       an item of the watermark list (wmZep7k1.ini)\n"
    "  --watermark-text TEXT  a text watermark (at most 259 characters, no '|');\n"
    "                         it becomes the list item 'zep7k1 print text'\n"
    "  --watermark-angle DEG  its angle, 0..360 degrees counter-clockwise (45)\n"
    "  --watermark-size PT    its font size, 1..288 points (72); for a picture:\n"
    "                         original (its own size) or fit (to the page)\n"
    "  --watermark-density D  a text's darkness, 20, 40, 60, 80 or 100 percent (60);\n"
    "                         a picture's, 0 (light) .. 4 (dark) (1)\n"
    "  --watermark-position P a text: centre (one line) or tiled (over the page);\n"
    "                         a picture: top-left, top, top-right, left, centre,\n"
    "                         right, bottom-left, bottom, bottom-right or tiled\n"
    "  --watermark-image FILE a picture watermark (PNG, JPEG, PBM or BMP); it\n"
    "                         becomes the list item 'zep7k1 print picture'\n"
    "\n"
    "Settings not given come from your defaults for the printer ('zep7k1 printer\n"
    "set'), then from the printer's own; --no-collate, --no-toner-save,\n"
    "--no-negative and --no-reverse drop a stored flag. A printer whose settings\n"
    "nobody has set takes the system's default paper: PAPERSIZE, else the paper\n"
    "size file (/etc/papersize, or the file PAPERCONF names), else the locale's\n"
    "LC_PAPER. Papers, trays, media and copies are checked against what the\n"
    "printer's driver offers.\n";

// How long the port may take for the job when it is despooled.
constexpr DWORD kDespoolTimeoutMs = 120000;

std::string Narrow(LPCWSTR s) { return s ? Utf16ToUtf8(s) : std::string(); }

// A whole decimal number in [lo, hi], nothing else in the text.
std::optional<long> ParseNumber(const std::string& text, long lo, long hi) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

struct PaperName {
    const char* name;
    short code;
};
const PaperName kPapers[] = {{"a4", DMPAPER_A4},       {"a5", DMPAPER_A5},         {"a6", DMPAPER_A6},
                             {"b5", DMPAPER_B5},       {"b6", DMPAPER_B6_JIS},     {"letter", DMPAPER_LETTER},
                             {"legal", DMPAPER_LEGAL}};

std::optional<short> NamedPaper(const std::string& text) {
    const std::string t = Lower(text);
    for (const auto& p : kPapers)
        if (t == p.name) return p.code;
    return std::nullopt;
}

// A length in millimetres ("100", "215.9") in tenths of a millimetre.
std::optional<int> ParseTenthsMm(const std::string& text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    size_t dot = text.find('.');
    for (size_t i = 0; i < text.size(); ++i)
        if (i != dot && (text[i] < '0' || text[i] > '9')) return std::nullopt;
    if (dot == 0 || dot + 1 == text.size()) return std::nullopt;
    if (dot != std::string::npos && text.size() - dot - 1 > 1) return std::nullopt;  // one decimal at most
    const double mm = std::strtod(text.c_str(), nullptr);
    return static_cast<int>(std::lround(mm * 10));
}

// "WxHmm": a custom paper in tenths of a millimetre, within the sizes the
// driver takes.
bool ParseCustomPaper(const std::string& text, int* width, int* length) {
    const std::string t = Lower(text);
    if (t.size() < 5 || t.compare(t.size() - 2, 2, "mm") != 0) return false;
    const std::string body = t.substr(0, t.size() - 2);
    const size_t x = body.find('x');
    if (x == std::string::npos) return false;
    auto w = ParseTenthsMm(body.substr(0, x));
    auto h = ParseTenthsMm(body.substr(x + 1));
    if (!w || !h || *w < 760 || *w > 2159 || *h < 1270 || *h > 20000) return false;
    *width = *w;
    *length = *h;
    return true;
}

// Reads the job options; an empty result when all are good, else the
// usage message.
std::string ReadRequest(const Args& a, Request* r) {
    auto value = [&](const char* name) -> const std::string* {
        auto it = a.values.find(name);
        return it == a.values.end() ? nullptr : &it->second;
    };
    if (const std::string* v = value("--paper")) {
        if (auto code = NamedPaper(*v)) {
            r->paper = *code;
        } else if (ParseCustomPaper(*v, &r->paperWidth, &r->paperLength)) {
            r->paper = static_cast<short>(DMPAPER_USER);
        } else {
            return "bad --paper '" + *v + "' (A4, A5, A6, B5, B6, Letter, Legal or WxHmm, 76..215.9 x 127..2000 mm)";
        }
    }
    if (const std::string* v = value("--orientation")) {
        const std::string o = Lower(*v);
        if (o == "portrait") r->orientation = DMORIENT_PORTRAIT;
        else if (o == "landscape") r->orientation = DMORIENT_LANDSCAPE;
        else return "bad --orientation '" + *v + "' (portrait or landscape)";
    }
    if (const std::string* v = value("--copies")) {
        auto n = ParseNumber(*v, 1, 999);
        if (!n) return "bad --copies '" + *v + "' (1..999)";
        r->copies = static_cast<short>(*n);
    }
    r->collate = a.flags.count("--collate") != 0;
    // Trays and media are named as the driver names them; its
    // capabilities decide (CheckCapabilities).
    if (const std::string* v = value("--tray")) {
        if (v->empty()) return "empty --tray";
        r->tray = *v;
    }
    if (const std::string* v = value("--media")) {
        if (v->empty()) return "empty --media";
        r->media = *v;
    }
    if (value("--scale") && value("--fit-to")) return "--scale and --fit-to exclude each other";
    if (const std::string* v = value("--scale")) {
        auto n = ParseNumber(*v, 25, 400);
        if (!n) return "bad --scale '" + *v + "' (25..400 percent)";
        r->scale = static_cast<WORD>(*n);
    }
    if (const std::string* v = value("--fit-to")) {
        auto code = NamedPaper(*v);
        if (!code) return "bad --fit-to '" + *v + "' (A4, A5, A6, B5, B6, Letter or Legal)";
        r->fitTo = *code;
    }
    if (const std::string* v = value("--density")) {
        auto n = ParseNumber(*v, 1, 7);
        if (!n) return "bad --density '" + *v + "' (1..7)";
        r->density = static_cast<DWORD>(*n);
    }
    r->tonerSave = a.flags.count("--toner-save") != 0;
    r->negative = a.flags.count("--negative") != 0;
    if (const std::string* v = value("--twin-colour")) {
        const std::string t = Lower(*v);
        if (t == "on") r->twinColour = 1;
        else if (t == "off") r->twinColour = 0;
        else return "bad --twin-colour '" + *v + "' (on or off)";
    }
    if (const std::string* v = value("--quality")) {
        auto n = ParseNumber(*v, 0, 2);
        if (!n) return "bad --quality '" + *v + "' (0..2)";
        r->quality = static_cast<WORD>(*n);
    }
    return ReadLayoutRequest(a, &r->layout);
}

// Sets the asked-for settings that have public device-mode fields; the
// driver's private settings are print_private.cpp's.
void ApplyPublic(const Request& r, DEVMODEW* d) {
    if (r.paper) {
        d->dmFields |= DM_PAPERSIZE;
        d->dmPaperSize = *r.paper;
        if (*r.paper == DMPAPER_USER) {
            d->dmFields |= DM_PAPERWIDTH | DM_PAPERLENGTH;
            d->dmPaperWidth = static_cast<short>(r.paperWidth);
            d->dmPaperLength = static_cast<short>(r.paperLength);
        }
        std::memset(d->dmFormName, 0, sizeof d->dmFormName);
        d->dmFields &= ~static_cast<DWORD>(DM_FORMNAME);
    }
    if (r.orientation) {
        d->dmFields |= DM_ORIENTATION;
        d->dmOrientation = *r.orientation;
    }
    if (r.copies) {
        d->dmFields |= DM_COPIES;
        d->dmCopies = *r.copies;
    }
    if (r.collate) {
        d->dmFields |= DM_COLLATE;
        d->dmCollate = DMCOLLATE_TRUE;
    }
    if (r.trayCode) {
        d->dmFields |= DM_DEFAULTSOURCE;
        d->dmDefaultSource = *r.trayCode;
    }
    if (r.mediaCode) {
        d->dmFields |= DM_MEDIATYPE;
        d->dmMediaType = *r.mediaCode;
    }
    // A scale is the driver's own setting; the public one stays whole.
    if (r.scale) d->dmScale = 100;
    ApplyLayoutPublic(r.layout, d);
}

// Names the public settings the merge did not keep as asked.
std::string RefusedPublic(const Request& r, const DEVMODEW& d) {
    std::string out;
    auto add = [&](const std::string& what) { out += (out.empty() ? "" : ", ") + what; };
    if (r.paper && (d.dmPaperSize != *r.paper ||
                    (*r.paper == DMPAPER_USER && (d.dmPaperWidth != r.paperWidth || d.dmPaperLength != r.paperLength))))
        add("--paper");
    if (r.orientation && d.dmOrientation != *r.orientation) add("--orientation");
    if (r.copies && d.dmCopies != *r.copies) add("--copies");
    if (r.collate && d.dmCollate != DMCOLLATE_TRUE) add("--collate");
    if (r.trayCode && d.dmDefaultSource != *r.trayCode) add("--tray");
    if (r.mediaCode && d.dmMediaType != *r.mediaCode) add("--media");
    return out;
}

// What the printer's driver offers, as DeviceCapabilitiesW answers.
struct Choice {
    DWORD code = 0;
    std::string name;
};
struct Capabilities {
    std::vector<Choice> papers, trays, media;
    long copies = 0;  // the most copies
};

// One list: the codes (of codeBytes each) and their names (of nameChars
// characters each), which the driver gives in the same order.
bool ReadChoices(const std::u16string& printer, WORD codesIndex, size_t codeBytes, WORD namesIndex,
                 size_t nameChars, std::vector<Choice>* out) {
    const int n = DeviceCapabilitiesW(printer.c_str(), nullptr, codesIndex, nullptr, nullptr);
    const int names = DeviceCapabilitiesW(printer.c_str(), nullptr, namesIndex, nullptr, nullptr);
    if (n < 0 || names != n || n > 4096) return false;
    std::vector<uint64_t> codes((static_cast<size_t>(n) * codeBytes + 7) / 8 + 1);
    std::vector<char16_t> text(static_cast<size_t>(n) * nameChars + 1);
    if (DeviceCapabilitiesW(printer.c_str(), nullptr, codesIndex, reinterpret_cast<LPWSTR>(codes.data()), nullptr) != n ||
        DeviceCapabilitiesW(printer.c_str(), nullptr, namesIndex, text.data(), nullptr) != n)
        return false;
    const BYTE* c = reinterpret_cast<const BYTE*>(codes.data());
    for (int i = 0; i < n; ++i) {
        Choice ch;
        if (codeBytes == sizeof(WORD)) {
            WORD w;
            std::memcpy(&w, c + static_cast<size_t>(i) * codeBytes, sizeof w);
            ch.code = w;
        } else {
            std::memcpy(&ch.code, c + static_cast<size_t>(i) * codeBytes, sizeof ch.code);
        }
        const char16_t* name = text.data() + static_cast<size_t>(i) * nameChars;
        ch.name = Utf16ToUtf8(std::u16string(name, std::find(name, name + nameChars, u'\0')));
        out->push_back(std::move(ch));
    }
    return true;
}

// What failed in the printer's driver, with the thread's last error; a
// missing interface library says how it gets installed.
std::string DriverError(const std::string& what) {
    const DWORD rc = GetLastError();
    std::string text = what + ": " + ErrorText(rc);
    if (rc == ERROR_MOD_NOT_FOUND) text += " (the driver's files are installed by 'zep7k1 printer add')";
    return text;
}

bool ReadCapabilities(const std::u16string& printer, Capabilities* caps, std::string* error) {
    if (!ReadChoices(printer, DC_PAPERS, sizeof(WORD), DC_PAPERNAMES, CCH_PAPERNAME, &caps->papers) ||
        !ReadChoices(printer, DC_BINS, sizeof(WORD), DC_BINNAMES, CCH_BINNAME, &caps->trays) ||
        !ReadChoices(printer, DC_MEDIATYPES, sizeof(DWORD), DC_MEDIATYPENAMES, CCH_PAPERNAME, &caps->media)) {
        *error = DriverError("the printer's driver does not say what it offers");
        return false;
    }
    caps->copies = DeviceCapabilitiesW(printer.c_str(), nullptr, DC_COPIES, nullptr, nullptr);
    if (caps->copies < 1) {
        *error = "the printer's driver does not say how many copies it makes";
        return false;
    }
    return true;
}

std::string Names(const std::vector<Choice>& choices) {
    std::string out;
    for (const Choice& c : choices) out += (out.empty() ? "" : ", ") + c.name;
    return out;
}

bool Offers(const std::vector<Choice>& choices, DWORD code) {
    return std::any_of(choices.begin(), choices.end(), [&](const Choice& c) { return c.code == code; });
}

// A choice by its name, or by the first word of it, ignoring case.
const Choice* ByName(const std::vector<Choice>& choices, const std::string& text) {
    const std::string t = Lower(text);
    for (const Choice& c : choices)
        if (Lower(c.name) == t) return &c;
    for (const Choice& c : choices)
        if (Lower(c.name.substr(0, c.name.find(' '))) == t) return &c;
    return nullptr;
}

// Holds the options to what the driver offers and takes the tray's and the
// media's codes from it. Empty when all are offered, else the message,
// which names the choices.
std::string CheckCapabilities(const Args& a, const Capabilities& caps, Request* r) {
    auto text = [&](const char* name) {
        auto it = a.values.find(name);
        return it == a.values.end() ? std::string() : it->second;
    };
    if (r->paper && !Offers(caps.papers, static_cast<WORD>(*r->paper)))
        return "bad --paper '" + text("--paper") + "': the printer's driver offers " + Names(caps.papers);
    if (r->fitTo && !Offers(caps.papers, static_cast<WORD>(*r->fitTo)))
        return "bad --fit-to '" + text("--fit-to") + "': the printer's driver offers " + Names(caps.papers);
    if (r->copies && *r->copies > caps.copies)
        return "bad --copies '" + text("--copies") + "': the printer's driver makes 1.." +
               std::to_string(caps.copies) + " copies";
    if (r->tray) {
        const Choice* c = ByName(caps.trays, *r->tray);
        if (!c) return "bad --tray '" + *r->tray + "': the printer's trays are " + Names(caps.trays);
        r->trayCode = static_cast<short>(c->code);
    }
    if (r->media) {
        const Choice* c = ByName(caps.media, *r->media);
        if (!c) return "bad --media '" + *r->media + "': the printer's media types are " + Names(caps.media);
        r->mediaCode = c->code;
    }
    return {};
}

// The printer's facts this verb needs.
struct PrinterFacts {
    std::string port;
    DWORD attributes = 0;
    bool ownDevmode = false;  // somebody set the printer's device mode
};

bool ReadPrinter(HANDLE h, PrinterFacts* out) {
    DWORD needed = 0;
    if (GetPrinterW(h, 2, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    std::vector<uint64_t> buf((needed + 7) / 8);
    if (!GetPrinterW(h, 2, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed)) return false;
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
    out->port = Narrow(info->pPortName);
    out->attributes = info->Attributes;
    out->ownDevmode = info->pDevMode != nullptr;
    return true;
}

// The device mode of the job, as the printer's driver makes it
// (DocumentPropertiesW): its size, the printer's device mode, then that
// device mode with the asked-for settings merged in by the driver, so that
// the job gets exactly what passes the driver's rules.
bool BuildDevmode(const std::u16string& printer, const Request& r, std::vector<BYTE>* out, std::string* error) {
    std::u16string name = printer;
    name.push_back(u'\0');
    HANDLE h = nullptr;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
    if (!OpenPrinterW(name.data(), &h, &defaults)) {
        *error = "cannot open the printer: " + ErrorText(GetLastError());
        return false;
    }
    struct Closer {
        HANDLE h;
        ~Closer() { ClosePrinter(h); }
    } closer{h};
    const LONG size = DocumentPropertiesW(nullptr, h, name.data(), nullptr, nullptr, 0);
    if (size < static_cast<LONG>(sizeof(DEVMODEW)) || size > (1L << 20)) {
        *error = size < 0 ? DriverError("the printer's driver gives no device mode")
                          : "the printer's driver gives a device mode of " + std::to_string(size) + " bytes";
        return false;
    }
    const size_t bytes = static_cast<size_t>(size);
    std::vector<uint64_t> current((bytes + 7) / 8), merged((bytes + 7) / 8);
    auto* cur = reinterpret_cast<DEVMODEW*>(current.data());
    if (DocumentPropertiesW(nullptr, h, name.data(), cur, nullptr, DM_OUT_BUFFER) != IDOK) {
        *error = DriverError("the printer's driver gives no device mode");
        return false;
    }
    if (cur->dmSize < sizeof(DEVMODEW) || static_cast<size_t>(cur->dmSize) + cur->dmDriverExtra > bytes) {
        *error = "the printer's driver gives a device mode it does not fit (dmSize " + std::to_string(cur->dmSize) +
                 ", dmDriverExtra " + std::to_string(cur->dmDriverExtra) + ")";
        return false;
    }
    const size_t declared = static_cast<size_t>(cur->dmSize) + cur->dmDriverExtra;
    ApplyPublic(r, cur);
    std::vector<BYTE> want(reinterpret_cast<const BYTE*>(cur), reinterpret_cast<const BYTE*>(cur) + declared);
    if (!SetPrivateSettings(r, &want)) {
        *error = "the printer's driver gives a device mode of another driver";
        return false;
    }
    std::memcpy(cur, want.data(), declared);
    auto* got = reinterpret_cast<DEVMODEW*>(merged.data());
    if (DocumentPropertiesW(nullptr, h, name.data(), got, cur, DM_IN_BUFFER | DM_OUT_BUFFER) != IDOK) {
        *error = "the driver refused the job settings: " + ErrorText(GetLastError());
        return false;
    }
    const size_t gotBytes = static_cast<size_t>(got->dmSize) + got->dmDriverExtra;
    if (got->dmSize < sizeof(DEVMODEW) || gotBytes > bytes) {
        *error = "the driver refused the job settings";
        return false;
    }
    out->assign(reinterpret_cast<const BYTE*>(got), reinterpret_cast<const BYTE*>(got) + gotBytes);
    std::string refused = RefusedPublic(r, *got);
    if (std::string more = RefusedPrivate(r, *out); !more.empty()) refused += (refused.empty() ? "" : ", ") + more;
    if (!refused.empty()) {
        *error = "the driver refused the setting(s) " + refused;
        return false;
    }
    return true;
}

// One input file, checked before the job starts.
struct Input {
    enum Kind { Pdf, Image, Script, Text } kind = Script;
    std::string path;
    std::string name;  // for messages
    std::vector<int> pages;  // pages printed (1-based), in order
    int pageCount = 1;
    gh::Script script;
    gh::TextDocument text;
};

// Why a file can't be read, or empty.
std::string Unreadable(const std::string& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return "no such file";
    if (fs::is_directory(st)) return "is a folder";
    if (!fs::is_regular_file(st)) return "not a regular file";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::strerror(errno);
    std::fclose(f);
    return {};
}

// label names the input in messages (its path, or "standard input").
bool PrepareInput(const std::string& path, const std::string& label, const gh::PageFacts& facts,
                  const PageList& pages, Input* in, std::string* error) {
    in->path = path;
    in->name = label == path ? fs::path(path).filename().string() : label;
    const std::string& name = label;
    std::string why;
    switch (gh::SniffDocument(path, &why)) {
        case gh::DocumentKind::Pdf:
            in->kind = Input::Pdf;
            in->pageCount = gh::PdfPageCount(path, &why);
            if (in->pageCount < 0) {
                const std::string damage = DamagedFileWords(path, "PDF");
                *error = "cannot print '" + name + "': " +
                         (damage.rfind("the file ends early", 0) == 0 ? damage : "a damaged PDF (" + why + ")");
                return false;
            }
            break;
        case gh::DocumentKind::Picture: {
            in->kind = Input::Image;
            int fileDpi = 0;
            if (!gh::LoadImageFile(path, &fileDpi, &why)) {
                unsigned char head[16] = {};
                size_t got = 0;
                if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
                    got = std::fread(head, 1, sizeof head, f);
                    std::fclose(f);
                }
                *error = "cannot print '" + name + "': " + DamagedFileWords(path, FileKind(head, got));
                return false;
            }
            in->pageCount = 1;
            break;
        }
        case gh::DocumentKind::Script:
            in->kind = Input::Script;
            if (!gh::LoadScriptFile(path, facts.dpiY, &in->script, &why)) {
                if (why.rfind(path + ": ", 0) == 0) why.erase(0, path.size() + 2);
                *error = "'" + name + "' is no PDF or picture, nor a good drawing script: " + why;
                return false;
            }
            in->pageCount = static_cast<int>(gh::ScriptPageCount(in->script));
            break;
        case gh::DocumentKind::Text:
            in->kind = Input::Text;
            if (!gh::LoadTextFile(path, facts, gh::TextOptions{}, &in->text, &why)) {
                *error = "cannot print the text '" + name + "': " + why;
                return false;
            }
            in->pageCount = static_cast<int>(in->text.pages.size());
            break;
        case gh::DocumentKind::Unknown:
            if (why.find("cannot open") == 0) why = "cannot read '" + name + "'";
            else why = "'" + name + "' is no PDF, picture, drawing script or text";
            *error = why;
            return false;
    }
    // A picture is one page whatever the list says.
    in->pages = in->kind == Input::Image ? std::vector<int>{1} : pages.Pages(in->pageCount);
    return true;
}

// The job settings of the command line (or of it with the stored ones):
// empty when all are good, else the usage message.
std::string ReadJobOptions(const Args& a, Request* request, PageList* pages, gh::PageAhead::Options* ahead) {
    if (std::string bad = ReadRequest(a, request); !bad.empty()) return bad;
    if (auto it = a.values.find("--pages"); it != a.values.end()) {
        std::string why;
        if (!ParsePageList(it->second, pages, &why))
            return "bad --pages '" + it->second + "': " + why + " (pages and ranges such as 1-3,5,8-)";
    }
    if (auto it = a.values.find("--render-threads"); it != a.values.end()) {
        auto n = ParseNumber(it->second, 1, 16);
        if (!n) return "bad --render-threads '" + it->second + "' (1..16)";
        ahead->workers = static_cast<int>(*n);
    }
    return {};
}

// A file of the verb's own, removed when the verb ends.
struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

bool CopyStdin(TempFile* out, std::string* error) {
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec);
    if (ec) {
        *error = "cannot keep standard input: no folder for temporary files (" + ec.message() + ")";
        return false;
    }
    std::string tmpl = (dir / "zep7k1-stdin-XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        *error = std::string("cannot keep standard input: ") + std::strerror(errno);
        return false;
    }
    out->path = tmpl;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::string("cannot read standard input: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                *error = std::string("cannot keep standard input: ") + std::strerror(errno);
                ::close(fd);
                return false;
            }
            done += w;
        }
    }
    if (::close(fd) != 0) {
        *error = std::string("cannot keep standard input: ") + std::strerror(errno);
        return false;
    }
    return true;
}

unsigned long long FileSize(const std::string& path) {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : static_cast<unsigned long long>(n);
}

// How a job that is no longer in the queue ended, from the spooler's note.
bool EndedOutcome(DWORD jobId, std::string* text) {
    std::u16string why;
    const zplat::JobEnd end = zplat::JobEnding(jobId, &why);
    zplat::ForgetJobEnding(jobId);
    const std::string reason = why.empty() ? std::string() : " (" + Narrow(why.c_str()) + ")";
    switch (end) {
        case zplat::JobEnd::Printed: *text = "printed"; return true;
        case zplat::JobEnd::Cancelled: *text = "cancelled" + reason; return false;
        case zplat::JobEnd::Failed:
            *text = "failed" + (why.empty() ? std::string() : ": " + Narrow(why.c_str()));
            return false;
        case zplat::JobEnd::Unknown: break;
    }
    *text = "gone from the queue without a word of how it ended";
    return false;
}

// Whether the job was cancelled from outside (or went with its printer) while
// it was being written; *text says so.
bool CancelledMeanwhile(HANDLE printer, DWORD jobId, std::string* text) {
    DWORD needed = 0;
    if (GetJobW(printer, jobId, 1, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return !EndedOutcome(jobId, text) && text->rfind("cancelled", 0) == 0;
    std::vector<uint64_t> buf((needed + 7) / 8);
    if (!GetJobW(printer, jobId, 1, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed)) return false;
    if (!(reinterpret_cast<const JOB_INFO_1W*>(buf.data())->Status & JOB_STATUS_DELETING)) return false;
    *text = "cancelled";
    return true;
}

// The job's status after despooling; false when it did not print.
bool JobOutcome(HANDLE printer, DWORD jobId, std::string* text) {
    DWORD needed = 0;
    // Gone from the queue (or with its printer): the spooler's note tells.
    if (GetJobW(printer, jobId, 2, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return EndedOutcome(jobId, text);
    std::vector<uint64_t> buf((needed + 7) / 8);
    if (!GetJobW(printer, jobId, 2, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed))
        return EndedOutcome(jobId, text);
    zplat::ForgetJobEnding(jobId);
    const auto* j = reinterpret_cast<const JOB_INFO_2W*>(buf.data());
    const std::string why = Narrow(j->pStatus);
    if (j->Status & JOB_STATUS_ERROR) {
        *text = "failed" + (why.empty() ? std::string() : ": " + why);
        return false;
    }
    if (j->Status & (JOB_STATUS_DELETING | JOB_STATUS_DELETED)) {
        *text = "cancelled";
        return false;
    }
    if (j->Status & JOB_STATUS_PRINTED) {
        *text = "printed";
        return true;
    }
    *text = "still waiting for the port (" + JobStatusWords(j->Status) + ")";
    return false;
}

// Ctrl-C (SIGINT), SIGTERM and SIGHUP while the verb runs: the signals are
// blocked in every thread and taken by a thread of their own. Before the job
// has started the program ends as it would have; afterwards the first one
// cancels the job in the spooler, and the print ends as a cancelled job does:
// the driver stops at its next write, the language monitor sends the printer
// the cancel sequence, and the verb waits for that before it exits. A second
// signal ends the program at once (the spooler then fails the job left
// behind).
class Interrupts {
public:
    Interrupts() {
        sigemptyset(&set_);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, sig);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        thread_ = std::thread([this] { Watch(); });
    }
    ~Interrupts() {
        stop_ = true;
        thread_.join();
        // A signal that came after the watch ended still ends the job: the
        // program is about to exit anyway.
        if (!signal_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    // The job the signal cancels; one that already came cancels it now.
    void SetJob(const std::u16string& printer, DWORD jobId) {
        std::lock_guard<std::mutex> g(m_);
        printer_ = printer;
        jobId_ = jobId;
        if (signal_) CancelLocked();
    }
    int Signal() const { return signal_.load(); }

private:
    void Watch() {
        const timespec step{0, 100 * 1000 * 1000};
        while (!stop_) {
            const int sig = sigtimedwait(&set_, nullptr, &step);
            if (sig <= 0) continue;
            std::lock_guard<std::mutex> g(m_);
            if (signal_ || jobId_ == 0) {
                // Again, or before there is a job to cancel: as the signal
                // would have done.
                if (jobId_ != 0) std::fprintf(stderr, "zep7k1: print: interrupted again; job %lu is left to the "
                                                      "spooler\n", static_cast<unsigned long>(jobId_));
                ::signal(sig, SIG_DFL);
                pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
                ::kill(::getpid(), sig);
                continue;
            }
            signal_ = sig;
            std::fprintf(stderr, "zep7k1: print: interrupted; cancelling job %lu\n", static_cast<unsigned long>(jobId_));
            CancelLocked();
        }
    }
    void CancelLocked() {
        if (cancelled_ || jobId_ == 0) return;
        cancelled_ = true;
        std::u16string name = printer_;
        HANDLE h = nullptr;
        PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
        if (!OpenPrinterW(name.data(), &h, &defaults)) return;
        SetJobW(h, jobId_, 0, nullptr, JOB_CONTROL_CANCEL);
        ClosePrinter(h);
    }

    sigset_t set_{}, old_{};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> signal_{0};
    std::mutex m_;
    std::u16string printer_;
    DWORD jobId_ = 0;
    bool cancelled_ = false;
};

// The exit code of a verb ended by a signal, as a shell reports it.
int SignalExit(int sig) { return 128 + sig; }

// The CUPS words (-n N, -o NAME=VALUE) as the long options they stand for,
// so that both forms go through the same parsing below.
bool CupsWordsAsLongOptions(const std::vector<std::string>& given, std::vector<std::string>* argv,
                            std::string* error) {
    return CupsOpt_ExpandArgs(given, argv, error);
}

}  // namespace

std::string CheckPrintOptions(const Args& a, const std::string& printer) {
    Request request;
    PageList pages;
    gh::PageAhead::Options ahead;
    if (std::string bad = ReadJobOptions(a, &request, &pages, &ahead); !bad.empty()) return bad;
    Capabilities caps;
    std::string error;
    if (!ReadCapabilities(Utf8ToUtf16(printer), &caps, &error)) return "printer '" + printer + "': " + error;
    return CheckCapabilities(a, caps, &request);
}

int CmdPrint(const std::vector<std::string>& given) {
    const auto commandStarted = std::chrono::steady_clock::now();
    const char* verb = "print";
    Args a;
    std::string error;
    std::vector<std::string> argv;
    if (!CupsWordsAsLongOptions(given, &argv, &error)) return UsageError(verb, error);
    std::set<std::string> valued{"--printer", "--out",     "--png",     "--pages",       "--paper",  "--orientation",
                                 "--copies",  "--scale",   "--fit-to",  "--density",     "--twin-colour", "--quality",
                                 "--render-threads", "--tray", "--media"};
    std::set<std::string> flags{"--test-page", "--collate", "--toner-save", "--negative"};
    valued.insert(kLayoutValued, kLayoutValued + kLayoutValuedCount);
    flags.insert(kLayoutFlags, kLayoutFlags + kLayoutFlagsCount);
    for (const std::string& f : StorableFlags()) flags.insert(Negation(f));
    if (!ParseArgs(argv, valued, flags, &a, &error)) return UsageError(verb, error);
    if (a.flags.count("--help")) {
        std::fputs(kPrintHelp, stdout);
        std::fputs(CupsOpt_Help(), stdout);
        return kExitOk;
    }
    const bool testPage = a.flags.count("--test-page") != 0;
    if (testPage && !a.positional.empty()) return UsageError(verb, "give files or --test-page, not both");
    if (!testPage && a.positional.empty()) return UsageError(verb, "missing FILE (or --test-page)");
    Request request;
    PageList pages;
    gh::PageAhead::Options ahead;
    if (std::string bad = ReadJobOptions(a, &request, &pages, &ahead); !bad.empty()) return UsageError(verb, bad);
    const size_t fromStdin = static_cast<size_t>(std::count(a.positional.begin(), a.positional.end(), "-"));
    if (fromStdin > 1) return UsageError(verb, "standard input ('-') can be read once only");
    std::string pngDir;
    if (auto it = a.values.find("--png"); it != a.values.end()) {
        pngDir = it->second;
        if (pngDir.empty()) return UsageError(verb, "empty --png DIR");
        std::error_code ec;
        fs::create_directories(pngDir, ec);
        if (ec || !fs::is_directory(pngDir, ec)) return Failure(verb, "cannot create the folder '" + pngDir + "'");
    }
    std::string outPath;
    if (auto it = a.values.find("--out"); it != a.values.end()) {
        outPath = it->second;
        if (outPath.empty()) return UsageError(verb, "empty --out PATH");
    }
    if (a.values.count("--printer") && a.values["--printer"].empty()) return UsageError(verb, "empty printer name");

    // Every input must be readable before a job starts.
    for (const auto& file : a.positional) {
        if (file == "-") continue;
        if (std::string why = Unreadable(file); !why.empty()) return Failure(verb, "cannot read '" + file + "': " + why);
    }
    if (!outPath.empty()) {
        std::error_code ec;
        const fs::path parent = fs::absolute(outPath, ec).parent_path();
        if (fs::is_directory(outPath, ec)) return Failure(verb, "cannot write '" + outPath + "': is a folder");
        if (!fs::is_directory(parent, ec)) return Failure(verb, "cannot write '" + outPath + "': no such folder");
    }

    // The printer.
    std::string printerText;
    if (!TargetPrinter(a, &printerText, &error)) return Failure(verb, error);
    std::u16string printer = Utf8ToUtf16(printerText);
    // Before any thread of the job starts, so that every one inherits the
    // blocked signals.
    Interrupts interrupts;
    PrinterFacts facts;
    {
        PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
        HANDLE h = nullptr;
        if (!OpenPrinterW(printer.data(), &h, &defaults)) return Failure(verb, "no printer named '" + printerText + "'");
        const bool ok = ReadPrinter(h, &facts);
        const DWORD rc = GetLastError();
        ClosePrinter(h);
        if (!ok) return Failure(verb, "cannot read the printer '" + printerText + "': " + ErrorText(rc));
    }

    // The user's stored settings for the printer, under the command line's.
    {
        StoredOptions stored;
        if (!LoadPrinterDefaults(printerText, &stored, &error))
            return Failure(verb, "cannot read your settings for printer '" + printerText + "': " + error);
        if (!stored.empty()) {
            Args merged = a;
            MergeDefaults(stored, &merged);
            request = Request{};
            pages = PageList{};
            ahead = gh::PageAhead::Options{};
            if (std::string bad = ReadJobOptions(merged, &request, &pages, &ahead); !bad.empty())
                return Failure(verb, "your stored settings for printer '" + printerText + "' ('zep7k1 printer show " +
                                         printerText + "'): " + bad);
            a = std::move(merged);
        }
    }

    // A file port takes the name of its file at print time.
    if (outPath.empty() && lstrcmpiW(Utf8ToUtf16(facts.port).c_str(), u"FILE:") == 0)
        return UsageError(verb, "printer '" + printerText + "' prints to FILE:; give --out PATH");

    // The options against what the printer's driver offers.
    Capabilities caps;
    if (!ReadCapabilities(printer, &caps, &error)) return Failure(verb, "printer '" + printerText + "': " + error);
    // A printer whose settings nobody set takes the system's paper, not the
    // driver's guess from the country.
    if (!request.paper && !facts.ownDevmode) {
        const SystemPaper sp = FindSystemPaper();
        if (sp.code && Offers(caps.papers, static_cast<WORD>(*sp.code))) {
            request.paper = *sp.code;
        } else if (sp.found) {
            std::fprintf(stderr, "zep7k1: print: the system's paper '%s' (%s) is not one the printer takes; it "
                                 "prints on its own paper\n", Shown(sp.name).c_str(), Shown(sp.source).c_str());
        }
    }
    if (std::string bad = CheckCapabilities(a, caps, &request); !bad.empty()) return UsageError(verb, bad);

    // A watermark given by text or picture becomes the list item the
    // driver looks up by name.
    if (std::string why = WriteListItem(request.layout); !why.empty()) return Failure(verb, why);

    gh::OpenParams params;
    params.printerName = printer;
    if (!BuildDevmode(printer, request, &params.devmode, &error)) return Failure(verb, error);

    gh::HostDC dc;
    if (!dc.Open(params)) {
        std::string hint;
        if (GetLastError() == ERROR_MOD_NOT_FOUND)
            hint = " (the driver's files are installed by 'zep7k1 printer add')";
        return Failure(verb, "cannot open the printer '" + printerText + "': " + dc.Error() + hint);
    }

    // Standard input is read whole into a file of its own first: every
    // kind of input is read by its path, a PDF even out of order.
    TempFile stdinCopy;
    if (fromStdin && !CopyStdin(&stdinCopy, &error)) return Failure(verb, error);
    std::vector<Input> inputs;
    inputs.reserve(a.positional.size());
    int totalPages = testPage ? 1 : 0;
    for (const auto& file : a.positional) {
        Input in;
        const bool stdinInput = file == "-";
        const std::string label = stdinInput ? "standard input" : file;
        if (!PrepareInput(stdinInput ? stdinCopy.path : file, label, dc.Facts(), pages, &in, &error))
            return Failure(verb, error);
        if (in.pageCount == 0) return Failure(verb, "'" + label + "' has no pages");
        if (in.pages.empty())
            return Failure(verb, "'" + label + "' has " + std::to_string(in.pageCount) + " page(s), none in --pages");
        totalPages += static_cast<int>(in.pages.size());
        inputs.push_back(std::move(in));
    }

    std::string docName = testPage ? "Test page" : inputs[0].name;
    if (inputs.size() > 1) docName += " and " + std::to_string(inputs.size() - 1) + " more";
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    const auto started = std::chrono::steady_clock::now();
    // Every page of the job, in order: what it is called and how it is
    // drawn. The pages are recorded ahead on worker threads (PDF pages
    // rendered by poppler meanwhile), starting now, while the driver starts
    // the document.
    // A PDF page is drawn in parts of rows, so that several workers share
    // one page.
    std::vector<std::string> pageNames;
    std::vector<gh::PageAhead::Parts> draws;
    if (testPage) {
        pageNames.push_back("test page");
        draws.push_back({[](gh::PageCanvas& c, std::string* why) { return gh::DrawTestPage(c, why); }});
    }
    const LONG pdfRows = gh::PdfRenderRows(gh::PdfOptions{});
    const LONG pdfParts = std::max<LONG>(1, (dc.Facts().height + pdfRows - 1) / pdfRows);
    for (const Input& in : inputs) {
        for (int p : in.pages) {
            pageNames.push_back(in.name + " page " + std::to_string(p) + "/" + std::to_string(in.pageCount));
            gh::PageAhead::Parts parts;
            switch (in.kind) {
                case Input::Pdf:
                    for (LONG k = 0; k < pdfParts; ++k) {
                        gh::PdfOptions o;
                        o.rowBegin = k * pdfRows;
                        o.rowEnd = k + 1 < pdfParts ? (k + 1) * pdfRows : 0;
                        parts.push_back([&in, p, o](gh::PageCanvas& c, std::string* why) {
                            return gh::DrawPdfPage(in.path, p, o, c, why);
                        });
                    }
                    break;
                case Input::Image:
                    parts.push_back([&in](gh::PageCanvas& c, std::string* why) {
                        return gh::DrawImagePage(in.path, gh::ImageOptions{}, c, why);
                    });
                    break;
                case Input::Script:
                    parts.push_back([&in, p](gh::PageCanvas& c, std::string* why) {
                        return gh::DrawScriptPage(in.script, static_cast<size_t>(p - 1), c, why);
                    });
                    break;
                case Input::Text:
                    parts.push_back([&in, p](gh::PageCanvas& c, std::string* why) {
                        return gh::DrawTextPage(in.text, static_cast<size_t>(p - 1), c, why);
                    });
                    break;
            }
            draws.push_back(std::move(parts));
        }
    }
    gh::PageAhead recorded(dc.Facts(), std::move(draws), ahead);
    if (!dc.StartDoc(Utf8ToUtf16(docName))) return Failure(verb, "cannot start the job: " + dc.Error());
    const DWORD jobId = dc.JobId();
    interrupts.SetJob(printer, jobId);
    // A job for the port: the printer's state is followed while it goes.
    std::optional<PrinterWatch> watch;
    if (outPath.empty()) watch.emplace(jobId, terminal);
    // The end of a job cut short by a signal.
    auto interrupted = [&]() {
        std::fprintf(stderr, "zep7k1: print: job %lu cancelled (interrupted)\n", static_cast<unsigned long>(jobId));
        return SignalExit(interrupts.Signal());
    };
    const std::string stream = zplat::JobStreamPath(jobId);
    // A job written to a file is held, so that no despooler takes it to the
    // port meanwhile; it is removed once its stream is copied.
    if (!outPath.empty()) SetJobW(dc.Printer(), jobId, 0, nullptr, JOB_CONTROL_PAUSE);
    // A printer that does not wait for the whole job prints it while it is
    // rendered: a despooler thread follows the stream as it grows. A job
    // whose stream is decoded afterwards goes to the port after that.
    const bool despoolWhileRendering =
        outPath.empty() && pngDir.empty() && !(facts.attributes & PRINTER_ATTRIBUTE_QUEUED);
    // The stream's final size, even when the job has left the queue (and its
    // stream the spool folder) by the time the document has ended.
    struct StreamHandle {
        int fd = -1;
        ~StreamHandle() {
            if (fd >= 0) ::close(fd);
        }
    } streamHandle;
    if (despoolWhileRendering) streamHandle.fd = ::open(stream.c_str(), O_RDONLY | O_CLOEXEC);
    struct Joined {
        std::thread thread;
        void Join() {
            if (thread.joinable()) thread.join();
        }
        ~Joined() { Join(); }
    } despooler;  // ends after the job is ended or aborted (every way out below)
    if (despoolWhileRendering) despooler.thread = std::thread([] { zplat::DespoolPendingJobs(kDespoolTimeoutMs); });

    int printed = 0;
    auto fail = [&](const std::string& what) {
        std::string cancelled;
        const bool fromOutside = !interrupts.Signal() && CancelledMeanwhile(dc.Printer(), jobId, &cancelled);
        dc.AbortDoc();
        if (interrupts.Signal()) {
            despooler.Join();  // the printer gets the job's cancel first
            return interrupted();
        }
        if (fromOutside) return Failure(verb, "job " + std::to_string(jobId) + " " + cancelled);
        return Failure(verb, what);
    };
    for (size_t i = 0; i < pageNames.size(); ++i) {
        const std::string& what = pageNames[i];
        if (!dc.StartPage()) return fail(what + ": " + dc.Error());
        std::string why;
        if (!recorded.Take(i, dc.Canvas().List(), &why)) {
            dc.EndPage();
            return fail(what + ": " + why);
        }
        if (!dc.EndPage()) return fail(what + ": " + dc.Error());
        ++printed;
        if (terminal) {
            std::printf("page %d/%d  %s\n", printed, totalPages, Shown(what).c_str());
            std::fflush(stdout);
        }
    }

    if (!dc.EndDoc()) return fail("cannot end the job: " + dc.Error());
    if (outPath.empty() && request.layout.duplex == DuplexMode::Manual) {
        std::fputs(ManualDuplexGuide(request.copies ? *request.copies : 1).c_str(), stdout);
        std::fflush(stdout);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    unsigned long long bytes = FileSize(stream);
    if (struct stat st {}; streamHandle.fd >= 0 && ::fstat(streamHandle.fd, &st) == 0)
        bytes = static_cast<unsigned long long>(st.st_size);
    despooler.Join();
    const std::string summary = std::to_string(printed) + " page(s), " + std::to_string(bytes) + " bytes";
    char timeText[32];
    std::snprintf(timeText, sizeof timeText, "%.2f s", seconds);

    if (!pngDir.empty()) {
        zdec::Stream decoded;
        std::string decodeError;
        if (!zdec::DecodeFileToFolder(stream, pngDir, {}, &decoded, &decodeError))
            return Failure(verb, "cannot decode the job's stream into '" + pngDir + "': " + decodeError);
        for (const auto& m : decoded.Messages(zdec::Severity::Error)) std::fprintf(stderr, "error: %s\n", m.c_str());
        std::printf("%zu page(s) decoded into %s\n", decoded.PageCount(), Shown(pngDir).c_str());
        if (!decoded.Ok()) {
            SetJobW(dc.Printer(), jobId, 0, nullptr, JOB_CONTROL_DELETE);
            return Failure(verb, "the job's stream has " + std::to_string(decoded.ErrorCount()) + " error(s)");
        }
    }

    if (!outPath.empty()) {
        const bool ok = WriteOutFile(stream, outPath, &error);
        // Written whole, the job is done as a printed one is.
        if (ok) SetJobW(dc.Printer(), jobId, 0, nullptr, JOB_CONTROL_LAST_PAGE_EJECTED);
        SetJobW(dc.Printer(), jobId, 0, nullptr, JOB_CONTROL_DELETE);
        if (!ok) return Failure(verb, error);
        std::printf("%s in %s; job %lu written to %s\n", summary.c_str(), timeText, static_cast<unsigned long>(jobId),
                    Shown(outPath).c_str());
        return kExitOk;
    }

    if (!zplat::DespoolPendingJobs(kDespoolTimeoutMs)) {
        std::fprintf(stderr, "zep7k1: print: the port did not take the jobs within %lu s\n",
                     static_cast<unsigned long>(kDespoolTimeoutMs / 1000));
    }
    std::string status;
    const bool ok = JobOutcome(dc.Printer(), jobId, &status);
    if (!ok && status.rfind("failed: ", 0) == 0)
        status = "failed: " + JobFailureWords(status.substr(8), ErrorPlace{printerText, facts.port, {}});
    // The command's whole time, with the part the printer made it wait.
    watch->Stop();
    const std::string took = TimeWords(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - commandStarted).count(),
        watch->WaitedSeconds());
    std::printf("%s in %s; job %lu on printer '%s' (port %s): %s\n", summary.c_str(), took.c_str(),
                static_cast<unsigned long>(jobId), Shown(printerText).c_str(), Shown(facts.port).c_str(),
                Shown(status).c_str());
    if (interrupts.Signal() && !ok) return interrupted();
    if (!ok) {
        // A job that left the queue (cancelled, its printer removed) has
        // nothing left to remove.
        DWORD needed = 0;
        const bool queued = !GetJobW(dc.Printer(), jobId, 1, nullptr, 0, &needed) &&
                            GetLastError() == ERROR_INSUFFICIENT_BUFFER;
        if (!queued) return Failure(verb, "job " + std::to_string(jobId) + " " + status);
        return Failure(verb, "job " + std::to_string(jobId) + " " + status + "; it stays in the queue ('zep7k1 cancel " +
                                 printerText + " " + std::to_string(jobId) + "' removes it)");
    }
    return kExitOk;
}

}  // namespace zcli
