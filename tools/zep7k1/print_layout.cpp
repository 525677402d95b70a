// zep7k1 print: reverse order, duplex, N-up and watermark options, and the
// watermark list item written for a watermark given by its text or picture.
#include "print_layout.h"

#include "common/misc.h"
#include "win32/profile.h"
#include "win32/strings.h"
#include "zplat/root.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace zcli {

namespace {

namespace fs = std::filesystem;

// Limits of the watermark record's fields (characters, no terminator).
constexpr size_t kNameMax = 63;
constexpr size_t kStringMax = 259;
constexpr size_t kFieldListMax = 519;
// Item sections of the list: Item1..19 (text), OverlayItem1..9 (picture).
constexpr int kTextItems = 19;
constexpr int kImageItems = 9;

std::optional<long> Number(const std::string& text, long lo, long hi) {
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

std::u16string ListPath() {
    WCHAR path[MAX_PATH + 1] = {};
    if (!MISC_GetPathName(path, MAX_PATH, MISC_REQ_WMLIST)) return {};
    return path;
}

std::u16string ReadValue(const std::u16string& file, const std::u16string& section, const char16_t* key) {
    WCHAR buf[1024] = {};
    GetPrivateProfileStringW(section.c_str(), key, u"", buf, 1024, file.c_str());
    return buf;
}

// Field 2 of a field list ("|kind|text|..."): the text or picture path.
std::u16string SecondField(const std::u16string& list) {
    const size_t a = list.find(u'|');
    if (a == std::u16string::npos) return {};
    const size_t b = list.find(u'|', a + 1);
    if (b == std::u16string::npos) return {};
    const size_t c = list.find(u'|', b + 1);
    return list.substr(b + 1, c == std::u16string::npos ? std::u16string::npos : c - b - 1);
}

struct ListItem {
    bool found = false;
    bool image = false;
    std::u16string section;
    std::u16string text;
};

// The first item of the list whose name equals name exactly (text items
// first, as the driver searches by kind).
ListItem FindItem(const std::u16string& file, const std::u16string& name) {
    ListItem item;
    for (int kind = 0; kind < 2 && !item.found; ++kind) {
        const bool image = kind == 1;
        const int count = image ? kImageItems : kTextItems;
        for (int n = 1; n <= count; ++n) {
            const std::u16string section = Utf8ToUtf16((image ? "OverlayItem" : "Item") + std::to_string(n));
            if (ReadValue(file, section, u"Name") != name) continue;
            const std::u16string list = ReadValue(file, section, image ? u"FullPathName" : u"Watermark");
            if (list.empty()) continue;
            item = ListItem{true, image, section, SecondField(list)};
            break;
        }
    }
    return item;
}

struct Position {
    const char* name;
    int code;  // picture position 0..8; -1 tiled
};
const Position kPositions[] = {{"top-left", 0},    {"top", 1},         {"top-right", 2},
                               {"left", 3},        {"centre", 4},      {"center", 4},
                               {"right", 5},       {"bottom-left", 6}, {"bottom", 7},
                               {"bottom-right", 8}, {"tiled", -1}};

struct Order {
    const char* name;
    DWORD style;
};
// Layout styles 1..4 of the N-up tables.
const Order kOrders[] = {{"right-down", 1}, {"down-right", 2}, {"left-down", 3}, {"down-left", 4}};

}  // namespace

const char* const kLayoutValued[] = {"--duplex",           "--nup",              "--nup-border",
                                     "--nup-order",        "--watermark",        "--watermark-text",
                                     "--watermark-angle",  "--watermark-size",   "--watermark-density",
                                     "--watermark-position", "--watermark-image"};
const size_t kLayoutValuedCount = sizeof kLayoutValued / sizeof kLayoutValued[0];
const char* const kLayoutFlags[] = {"--reverse"};
const size_t kLayoutFlagsCount = sizeof kLayoutFlags / sizeof kLayoutFlags[0];

std::string ReadLayoutRequest(const Args& a, LayoutRequest* r) {
    auto value = [&](const char* name) -> const std::string* {
        auto it = a.values.find(name);
        return it == a.values.end() ? nullptr : &it->second;
    };
    r->reverse = a.flags.count("--reverse") != 0;
    if (const std::string* v = value("--duplex")) {
        const std::string d = Lower(*v);
        if (d == "long") r->duplex = DuplexMode::LongEdge;
        else if (d == "short") r->duplex = DuplexMode::ShortEdge;
        else if (d == "manual") r->duplex = DuplexMode::Manual;
        else if (d == "off") r->duplex = DuplexMode::Off;
        else return "bad --duplex '" + *v + "' (long, short, manual or off)";
    }
    if (const std::string* v = value("--nup")) {
        auto n = Number(*v, 1, 16);
        if (!n || (*n != 1 && *n != 2 && *n != 4 && *n != 6 && *n != 9 && *n != 16))
            return "bad --nup '" + *v + "' (1, 2, 4, 6, 9 or 16 pages per sheet)";
        r->nup = static_cast<DWORD>(*n);
    }
    if (const std::string* v = value("--nup-border")) {
        const std::string b = Lower(*v);
        if (b == "none") r->nupBorder = 0;
        else if (b == "solid") r->nupBorder = 1;
        else if (b == "dashed") r->nupBorder = 2;
        else return "bad --nup-border '" + *v + "' (none, solid or dashed)";
    }
    if (const std::string* v = value("--nup-order")) {
        const std::string o = Lower(*v);
        for (const Order& k : kOrders)
            if (o == k.name) r->nupOrder = k.style;
        if (!r->nupOrder) return "bad --nup-order '" + *v + "' (right-down, down-right, left-down or down-left)";
    }
    if ((value("--nup-border") || value("--nup-order")) && (!r->nup || *r->nup < 2))
        return "--nup-border and --nup-order need --nup 2 or more";

    // Watermarks: one of a list item, a text or a picture.
    const std::string* named = value("--watermark");
    const std::string* text = value("--watermark-text");
    const std::string* image = value("--watermark-image");
    if ((named ? 1 : 0) + (text ? 1 : 0) + (image ? 1 : 0) > 1)
        return "give one of --watermark, --watermark-text and --watermark-image";
    const char* details[] = {"--watermark-angle", "--watermark-size", "--watermark-density", "--watermark-position"};
    if (!text && !image)
        for (const char* d : details)
            if (value(d)) return std::string(d) + " needs --watermark-text or --watermark-image";
    if (image && value("--watermark-angle")) return "--watermark-angle is for --watermark-text only";

    if (named) {
        const std::u16string name = Utf8ToUtf16(*named);
        if (name.empty() || name.size() > kNameMax)
            return "bad --watermark '" + *named + "' (a name of 1.." + std::to_string(kNameMax) + " characters)";
        const std::u16string file = ListPath();
        const ListItem item = FindItem(file, name);
        if (!item.found)
            return "no watermark named '" + *named + "' in the watermark list " + zplat::MapPath(file);
        if (item.text.empty() || item.text.size() > kStringMax)
            return "the watermark '" + *named + "' in the list has no usable text or picture";
        r->watermark = true;
        r->wmImage = item.image ? 1 : 0;
        r->wmName = name;
        r->wmString = item.text;
        return {};
    }
    if (text) {
        const std::u16string t = Utf8ToUtf16(*text);
        if (t.empty() || t.size() > kStringMax)
            return "bad --watermark-text (1.." + std::to_string(kStringMax) + " characters)";
        if (t.find(u'|') != std::u16string::npos) return "bad --watermark-text: it can't contain '|'";
        long angle = 45, size = 72, density = 60, placement = 0;
        if (const std::string* v = value("--watermark-angle")) {
            auto n = Number(*v, 0, 360);
            if (!n) return "bad --watermark-angle '" + *v + "' (0..360 degrees, counter-clockwise)";
            angle = *n;
        }
        if (const std::string* v = value("--watermark-size")) {
            auto n = Number(*v, 1, 288);
            if (!n) return "bad --watermark-size '" + *v + "' (1..288 points)";
            size = *n;
        }
        if (const std::string* v = value("--watermark-density")) {
            auto n = Number(*v, 20, 100);
            if (!n || *n % 20 != 0) return "bad --watermark-density '" + *v + "' (20, 40, 60, 80 or 100 percent)";
            density = *n;
        }
        if (const std::string* v = value("--watermark-position")) {
            const std::string p = Lower(*v);
            if (p == "centre" || p == "center") placement = 0;
            else if (p == "tiled") placement = 1;
            else return "bad --watermark-position '" + *v + "' for a text (centre or tiled)";
        }
        r->listFieldList = u"|0|" + t + u"|" + Utf8ToUtf16(std::to_string(density)) + u"|Arial|" +
                           Utf8ToUtf16(std::to_string(size)) + u"|0|" + Utf8ToUtf16(std::to_string(angle)) + u"|" +
                           Utf8ToUtf16(std::to_string(placement));
        r->watermark = true;
        r->wmImage = 0;
        r->wmName = kCliTextWatermarkName;
        r->wmString = t;
        return {};
    }
    if (image) {
        std::error_code ec;
        if (image->empty() || !fs::is_regular_file(*image, ec)) return "bad --watermark-image '" + *image + "' (no such file)";
        const std::u16string path = zplat::UnmapPath(fs::absolute(*image, ec).string());
        if (path.empty() || path.size() > kStringMax || path.find(u'|') != std::u16string::npos)
            return "bad --watermark-image '" + *image + "' (its path is too long or holds '|')";
        long density = 1, resize = 0, position = 4;
        if (const std::string* v = value("--watermark-density")) {
            auto n = Number(*v, 0, 4);
            if (!n) return "bad --watermark-density '" + *v + "' for a picture (0 light .. 4 dark)";
            density = *n;
        }
        if (const std::string* v = value("--watermark-size")) {
            const std::string s = Lower(*v);
            if (s == "original") resize = 0;
            else if (s == "fit") resize = 2;
            else return "bad --watermark-size '" + *v + "' for a picture (original or fit)";
        }
        if (const std::string* v = value("--watermark-position")) {
            const std::string p = Lower(*v);
            bool ok = false;
            for (const Position& k : kPositions)
                if (p == k.name) {
                    ok = true;
                    if (k.code < 0) resize = 1;  // tiled over the page
                    else position = k.code;
                }
            if (!ok)
                return "bad --watermark-position '" + *v +
                       "' (top-left, top, top-right, left, centre, right, bottom-left, bottom, bottom-right or tiled)";
        }
        if (resize == 1 && value("--watermark-size") && Lower(*value("--watermark-size")) == "fit")
            return "--watermark-size fit and --watermark-position tiled exclude each other";
        const std::u16string d = Utf8ToUtf16(std::to_string(density));
        r->listFieldList = u"|0|" + path + u"|" + d + u"||" + Utf8ToUtf16(std::to_string(resize)) + u"|" +
                           Utf8ToUtf16(std::to_string(position)) + u"|0|100|" + path + u"|" + d + u"|0";
        r->watermark = true;
        r->wmImage = 1;
        r->wmName = kCliImageWatermarkName;
        r->wmString = path;
        return {};
    }
    return {};
}

std::string WriteListItem(const LayoutRequest& r) {
    if (r.listFieldList.empty()) return {};
    if (r.listFieldList.size() > kFieldListMax) return "the watermark's field list is longer than 519 characters";
    const std::u16string file = ListPath();
    if (file.empty() || !MISC_CreateUniFile(file.c_str()))
        return "cannot write the watermark list " + zplat::MapPath(file);
    const bool image = r.wmImage != 0;
    const int count = image ? kImageItems : kTextItems;
    // This command's own item when there is one, else the first free one.
    std::u16string section;
    for (int n = 1; n <= count && section.empty(); ++n) {
        const std::u16string s = Utf8ToUtf16((image ? "OverlayItem" : "Item") + std::to_string(n));
        if (lstrcmpiW(ReadValue(file, s, u"Name").c_str(), r.wmName.c_str()) == 0) section = s;
    }
    for (int n = 1; n <= count && section.empty(); ++n) {
        const std::u16string s = Utf8ToUtf16((image ? "OverlayItem" : "Item") + std::to_string(n));
        if (ReadValue(file, s, u"Name").empty()) section = s;
    }
    if (section.empty())
        return std::string("the watermark list is full (") + std::to_string(count) + (image ? " pictures" : " texts") +
               "); remove an item from " + zplat::MapPath(file);
    const char16_t* key = image ? u"FullPathName" : u"Watermark";
    if (!WritePrivateProfileStringW(section.c_str(), u"Name", r.wmName.c_str(), file.c_str()) ||
        !WritePrivateProfileStringW(section.c_str(), key, r.listFieldList.c_str(), file.c_str()))
        return "cannot write the watermark list " + zplat::MapPath(file);
    // The count the UI keeps (the driver reads every item section anyway).
    if (ReadValue(file, section, u"Name") == r.wmName) {
        int items = 0;
        for (int n = 1; n <= count; ++n)
            if (!ReadValue(file, Utf8ToUtf16((image ? "OverlayItem" : "Item") + std::to_string(n)), u"Name").empty())
                ++items;
        WritePrivateProfileStringW(image ? u"OverlayFiles" : u"Watermarks", u"NumberOfItems",
                                   Utf8ToUtf16(std::to_string(items)).c_str(), file.c_str());
    }
    return {};
}

void ApplyLayoutPublic(const LayoutRequest& r, DEVMODEW* d) {
    if (!r.duplex) return;
    d->dmFields |= DM_DUPLEX;
    // Short-edge binding turns the back side (horizontal); long-edge
    // binding and the manual mode keep it (vertical).
    switch (*r.duplex) {
        case DuplexMode::Off: d->dmDuplex = DMDUP_SIMPLEX; break;
        case DuplexMode::ShortEdge: d->dmDuplex = DMDUP_HORIZONTAL; break;
        case DuplexMode::LongEdge:
        case DuplexMode::Manual: d->dmDuplex = DMDUP_VERTICAL; break;
    }
}

}  // namespace zcli
