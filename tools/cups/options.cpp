// The CUPS words of a job, mapped onto the long options of `zep7k1 print`
// through one table (options.h).
#include "tools/cups/options.h"

#include "tools/cups/ppd.h"

#include "common/paper.h"
#include "win32/strings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>

namespace {

// Turns CUPS name=value words into long options of zep7k1 print. CupsOpt_Split cuts an option
// string into pairs, CupsOpt_MapAll drops repeated names, and CupsOpt_Map looks up the row in
// kWords and calls its mapping function. Those functions append to an output list and return a
// CUPSOPT code, with a message when the value is refused; papers, trays and media types are looked
// up in the driver's tables. CupsOpt_ExpandArgs does the same for -o and -n in a command line.
// Names and fixed values are compared in lower case, letters A to Z only.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A value that is neither true here nor false in IsFalse is a bad one, which lets FitToPage tell a
// refusal from a misspelling.
bool IsTrue(const std::string& v) {
    const std::string t = Lower(v);
    return t == "true" || t == "yes" || t == "on" || t == "1";
}
bool IsFalse(const std::string& v) {
    const std::string t = Lower(v);
    return t == "false" || t == "no" || t == "off" || t == "0";
}

// A value and the long option (and its value) it stands for; a null
// longOption: nothing to add, the job does it already.
struct Choice {
    // Must be written in lower case: FromChoices lowers the job's value but not this one.
    const char* value;
    const char* longOption;
    const char* longValue;  // null: a flag
};

using Out = std::vector<std::string>;

// Looks the value up in a table and appends what its row holds. Duplex=DuplexTumble becomes
// "duplextumble" and adds "--duplex", "short". A row with a null longOption still counts as
// mapped. When no row fits, allowed becomes the message that lists the accepted values.
int FromChoices(const Choice* choices, size_t n, const char* allowed, const std::string& value, Out* out,
                std::string* message) {
    const std::string v = Lower(value);
    for (size_t i = 0; i < n; ++i) {
        if (v != choices[i].value) continue;
        if (choices[i].longOption) out->push_back(choices[i].longOption);
        if (choices[i].longValue) out->push_back(choices[i].longValue);
        return CUPSOPT_MAPPED;
    }
    *message = allowed;
    return CUPSOPT_BAD;
}

// Wraps a table in a lambda that fits the plain function pointer Word::map. That works because the
// lambda captures nothing: the tables are at namespace scope. The table's name must be that of an
// array, since std::size takes its length from the type.
#define CHOICES(table, allowed) \
    [](const std::string& v, Out* o, std::string* m) { return FromChoices(table, std::size(table), allowed, v, o, m); }

const Choice kSides[] = {{"one-sided", "--duplex", "off"},
                         {"two-sided-long-edge", "--duplex", "long"},
                         {"two-sided-short-edge", "--duplex", "short"}};
const Choice kDuplex[] = {{"none", "--duplex", "off"},
                          {"duplexnotumble", "--duplex", "long"},
                          {"duplextumble", "--duplex", "short"}};
// False adds nothing, so a sides or Duplex word of the same job keeps the --duplex it gave.
const Choice kManualDuplex[] = {{"true", "--duplex", "manual"}, {"false", nullptr, nullptr}};
const Choice kCollate[] = {{"true", "--collate", nullptr}, {"false", nullptr, nullptr}};
const Choice kDocumentHandling[] = {{"separate-documents-collated-copies", "--collate", nullptr},
                                    {"separate-documents-uncollated-copies", nullptr, nullptr}};
const Choice kOutputOrder[] = {{"reverse", "--reverse", nullptr}, {"normal", nullptr, nullptr}};
const Choice kLayout[] = {{"lrtb", "--nup-order", "right-down"},
                          {"tblr", "--nup-order", "down-right"},
                          {"rltb", "--nup-order", "left-down"},
                          {"tbrl", "--nup-order", "down-left"}};
// The driver frames a page with one solid or dashed line; CUPS's single and
// double frames are both drawn as the solid one.
const Choice kBorder[] = {{"none", "--nup-border", "none"},
                          {"single", "--nup-border", "solid"},
                          {"single-thick", "--nup-border", "solid"},
                          {"double", "--nup-border", "solid"},
                          {"double-thick", "--nup-border", "solid"}};
// IPP's 3..6: portrait, landscape, and each turned over; the driver turns a
// page one way only.
const Choice kOrientation[] = {{"3", "--orientation", "portrait"},
                               {"4", "--orientation", "landscape"},
                               {"5", "--orientation", "landscape"},
                               {"6", "--orientation", "portrait"},
                               {"portrait", "--orientation", "portrait"},
                               {"landscape", "--orientation", "landscape"}};
const Choice kLandscape[] = {{"true", "--orientation", "landscape"}, {"false", nullptr, nullptr}};
const Choice kToner[] = {{"true", "--toner-save", nullptr}, {"false", nullptr, nullptr}};
// Unlike the other true/false tables here, False is written out as "off" and not left to a
// default.
const Choice kTwin[] = {{"true", "--twin-colour", "on"}, {"false", "--twin-colour", "off"}};

// A whole number in [lo, hi].
std::optional<long> Number(const std::string& text, long lo, long hi) {
    // Nine digits stay below 1000000000, so strtol cannot overflow even where long has 32 bits.
    // Leading zeros are taken: "007" is 7. A sign or a space is refused by the digit check below.
    if (text.empty() || text.size() > 9) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

int Copies(const std::string& v, Out* out, std::string* message) {
    if (!Number(v, 1, 999)) {
        *message = "1..999";
        return CUPSOPT_BAD;
    }
    // The text goes on as the job wrote it, leading zeros included; NumberUp writes its number
    // afresh.
    out->push_back("--copies");
    out->push_back(v);
    return CUPSOPT_MAPPED;
}

int NumberUp(const std::string& v, Out* out, std::string* message) {
    // The range check alone would let through counts such as 3 or 8, so the set decides.
    static const std::set<long> kCounts{1, 2, 4, 6, 9, 16};
    const auto n = Number(v, 1, 16);
    if (!n || !kCounts.count(*n)) {
        *message = "1, 2, 4, 6, 9 or 16";
        return CUPSOPT_BAD;
    }
    out->push_back("--nup");
    out->push_back(std::to_string(*n));
    return CUPSOPT_MAPPED;
}

// Page lists go to --pages as they are: its parser is the one that reads
// them.
int PageRanges(const std::string& v, Out* out, std::string* message) {
    if (v.empty()) {
        *message = "a page list such as 1-3,5,8-";
        return CUPSOPT_BAD;
    }
    out->push_back("--pages");
    out->push_back(v);
    return CUPSOPT_MAPPED;
}

int Density(const std::string& v, Out* out, std::string* message) {
    if (!Number(v, 1, 7)) {
        *message = "1..7";
        return CUPSOPT_BAD;
    }
    out->push_back("--density");
    out->push_back(v);
    return CUPSOPT_MAPPED;
}

int Watermark(const std::string& v, Out* out, std::string* message) {
    if (Lower(v) == "none") return CUPSOPT_MAPPED;
    // "custom." has seven characters, and a longer value is required so that the name is not
    // empty. The name is cut from v and not from its lowered copy, which keeps its capitals.
    if (v.size() > 7 && Lower(v.substr(0, 7)) == "custom." ) {
        out->push_back("--watermark");
        out->push_back(v.substr(7));
        return CUPSOPT_MAPPED;
    }
    *message = "None or Custom.NAME, an item of the watermark list";
    return CUPSOPT_BAD;
}

// Pages are drawn fitted into the printable area (and centred) already;
// other scalings are not offered by the printing path.
int FitToPage(const std::string& v, Out*, std::string* message) {
    // True adds no option because it asks for what happens anyway. False is a valid word that
    // cannot be met, hence CUPSOPT_NOT_OFFERED and not CUPSOPT_BAD.
    if (IsTrue(v)) return CUPSOPT_MAPPED;
    if (IsFalse(v)) {
        *message = "pages are always fitted to the printable area";
        return CUPSOPT_NOT_OFFERED;
    }
    *message = "true or false";
    return CUPSOPT_BAD;
}
int PrintScaling(const std::string& v, Out*, std::string* message) {
    const std::string t = Lower(v);
    if (t == "auto" || t == "auto-fit" || t == "fit") return CUPSOPT_MAPPED;
    if (t == "fill" || t == "none") {
        *message = "pages are always fitted to the printable area";
        return CUPSOPT_NOT_OFFERED;
    }
    *message = "auto, auto-fit, fit, fill or none";
    return CUPSOPT_BAD;
}

int Resolution(const std::string& v, Out*, std::string* message) {
    // The table ends with a row whose Dpi is 0, and bit 0 of Enabled marks the rows in use. The
    // value must be one number and "dpi": a row of 600 matches "600dpi" but not "600x600dpi". A
    // match adds no option.
    for (const RESOLUTIONINFO* r = Lib_GetResolutionTable(); r->Dpi != 0; ++r)
        if ((r->Enabled & 1) && Lower(v) == std::to_string(r->Dpi) + "dpi") return CUPSOPT_MAPPED;
    *message = "the printer's resolution";
    return CUPSOPT_BAD;
}

// --- papers, trays and media ---

std::string Narrow(const WCHAR* s) { return s ? Utf16ToUtf8(s) : std::string(); }

// A size in tenths of a millimetre as "W.WxH.Hmm", the form --paper reads.
std::string MmText(long w, long h) {
    // Whole-number division keeps the text exact and free of the locale's decimal sign: 2159 by
    // 2794 gives "215.9x279.4mm".
    char s[48];
    std::snprintf(s, sizeof s, "%ld.%ldx%ld.%ldmm", w / 10, w % 10, h / 10, h % 10);
    return s;
}

// A length with its unit ("210", "8.5in", "297mm") in tenths of a
// millimetre; a bare number is in unit.
std::optional<long> Length(std::string text, const std::string& unit) {
    // The unit in the text wins over the caller's. "m" is tried last because "mm" and "cm" end in
    // it too; tried first, it would cut "210mm" to "210m", which the digit check refuses.
    std::string u = unit;
    for (const char* k : {"mm", "cm", "in", "pt", "m"}) {
        const size_t n = std::strlen(k);
        if (text.size() > n && Lower(text.substr(text.size() - n)) == k) {
            u = k;
            text.resize(text.size() - n);
            break;
        }
    }
    // Only digits and one dot get as far as strtod, which would otherwise also read signs,
    // exponents and hexadecimal. A lone "." passes these checks, reads as 0 and is refused by the
    // range check.
    if (text.empty() || text.size() > 12) return std::nullopt;
    bool dot = false;
    for (char c : text) {
        if (c == '.' && !dot) dot = true;
        else if (c < '0' || c > '9') return std::nullopt;
    }
    double v = std::strtod(text.c_str(), nullptr);
    // The factors give tenths of a millimetre, with 254 to the inch and 72 points to the inch.
    // "8.5in" is 8.5 * 254 = 2159, and 612 points are 612 * 254 / 72 = 2159 as well.
    if (u == "mm") v *= 10;
    else if (u == "cm") v *= 100;
    else if (u == "m") v *= 10000;
    else if (u == "in") v *= 254;
    else v *= 254.0 / 72;  // points
    // The upper bound, 1000000 tenths or 100 metres, also keeps the rounded value well within a
    // long.
    if (!(v > 0) || v > 1e6) return std::nullopt;
    return std::lround(v);
}

// "WxH" with units (each or after both) in tenths of a millimetre.
bool Size(const std::string& text, const std::string& unit, long* w, long* h) {
    // Splits at the first "x" and reads both halves with Length. *w and *h are written only when
    // both halves are good, so a failed call leaves them as they were.
    const size_t x = Lower(text).find('x');
    if (x == std::string::npos) return false;
    std::string a = text.substr(0, x), b = text.substr(x + 1);
    // "8.5x11in": the unit after both.
    std::string u = unit;
    // A unit at the end of the height becomes the default for the width. In "8.5x11in" the width
    // is read in inches too, giving 2159 by 2794; in "8.5inx297mm" the width keeps its own unit.
    for (const char* k : {"mm", "cm", "in", "pt"})
        if (b.size() > 2 && Lower(b.substr(b.size() - 2)) == k) u = k;
    auto lw = Length(a, u), lh = Length(b, u);
    if (!lw || !lh) return false;
    *w = *lw;
    *h = *lh;
    return true;
}

// The paper names --paper takes, by the PPD's keyword and the PWG media
// names of the same sizes.
struct PaperWord {
    // In lower case, as Paper compares it with a lowered name.
    const char* word;
    const char* paper;
};
const PaperWord kPaperWords[] = {
    {"a4", "A4"},           {"a5", "A5"},          {"a6", "A6"},           {"b5", "B5"},
    {"b6", "B6"},           {"letter", "Letter"},  {"legal", "Legal"},     {"iso_a4", "A4"},
    {"iso_a5", "A5"},       {"iso_a6", "A6"},      {"jis_b5", "B5"},       {"jis_b6", "B6"},
    {"na_letter", "Letter"}, {"na_legal", "Legal"},
};

// One paper word: a name, a PPD PageSize keyword, a PWG name
// ("iso_a4_210x297mm"), or Custom.WxH (points unless a unit follows).
bool Paper(const std::string& word, Out* out) {
    // Tries the known names, then a custom size, then the size within a PWG name, then the
    // driver's table. Nothing is appended unless a paper is found, which lets MediaList offer the
    // same word to Tray and Media next.
    const std::string t = Lower(word);
    std::string name = t;
    // A PWG name: class_name_size; its name part decides, else its size.
    std::string pwgSize;
    // Two underscores are needed for a size part. "iso_a4_210x297mm" splits into "iso_a4" and
    // "210x297mm", while "iso_a4" has one underscore and stays whole.
    if (size_t last = t.rfind('_'); last != std::string::npos && t.find('_') != last) {
        name = t.substr(0, last);
        pwgSize = word.substr(last + 1);
    }
    for (const PaperWord& p : kPaperWords)
        if (name == p.word) {
            out->push_back("--paper");
            out->push_back(p.paper);
            return true;
        }
    long w = 0, h = 0;
    // A bare size is in points, as in a PPD: "Custom.612x792" becomes "215.9x279.4mm".
    if (t.rfind("custom.", 0) == 0 && Size(word.substr(7), "pt", &w, &h)) {
        out->push_back("--paper");
        out->push_back(MmText(w, h));
        return true;
    }
    // Reached when the name part is not in kPaperWords. "om_small-photo_100x150mm" then goes on as
    // "100.0x150.0mm".
    if (!pwgSize.empty() && Size(pwgSize, "mm", &w, &h)) {
        out->push_back("--paper");
        out->push_back(MmText(w, h));
        return true;
    }
    // Another paper of the driver's table, by its PPD keyword: its size.
    for (const PAPERFORMAT* p = Lib_GetPaperTable(); p->code != 0; ++p) {
        // Bit 0 of Enabled marks a paper in use; the row with code 0 ends the table.
        if (!(p->Enabled & 1)) continue;
        const std::string k = Ppd_PaperKeyword(*p);
        if (k.empty() || Lower(k) != t) continue;
        out->push_back("--paper");
        // MmText wants tenths of a millimetre, so the table's lengths are divided by ten: a
        // PaperWidth of 21000 becomes 2100 and prints as "210.0".
        out->push_back(MmText(std::lround(p->PaperWidth / 10.0), std::lround(p->PaperLength / 10.0)));
        return true;
    }
    return false;
}

// The IPP media-source and media-type words of the driver's rows.
struct Alias {
    const char* word;
    const char* keyword;  // the PPD keyword it stands for
};
const Alias kSourceAliases[] = {{"auto", "Auto"}, {"manual", "Manual"}, {"main", "Main"}, {"tray-1", "Main"}};
const Alias kMediaAliases[] = {{"stationery", "Plain"}, {"stationery-lightweight", "Thin"},
                               {"stationery-heavyweight", "Thick"}, {"cardstock", "Thick"},
                               {"envelope", "Envelope"}, {"bond", "Bond"}};

// A word without an alias comes back unchanged, so PPD keywords such as "Manual" go through the
// same lookup as the IPP words.
std::string Aliased(const Alias* a, size_t n, const std::string& word) {
    for (size_t i = 0; i < n; ++i)
        if (Lower(word) == a[i].word) return a[i].keyword;
    return word;
}

// A tray by its PPD keyword (or IPP word): --tray with the driver's name.
bool Tray(const std::string& word, Out* out) {
    // The word is turned into a PPD keyword and compared with the keyword of each enabled row.
    // "tray-1" and "main" both look for "Main". What goes to --tray is the row's name text in
    // UTF-8, not the keyword. Without a match nothing is appended.
    const std::string k = Lower(Aliased(kSourceAliases, std::size(kSourceAliases), word));
    for (const PAPERSOURCEINFO* s = Lib_GetPaperSourceTable(); s->code != 0; ++s) {
        if (!(s->Enabled & 1) || Lower(Ppd_SourceKeyword(*s)) != k) continue;
        out->push_back("--tray");
        out->push_back(Narrow(Lib_GetTableNameText(s->NameId)));
        return true;
    }
    return false;
}

bool Media(const std::string& word, Out* out) {
    // Works as Tray does, on the media table: "cardstock" looks for the enabled row whose keyword
    // is "Thick".
    const std::string k = Lower(Aliased(kMediaAliases, std::size(kMediaAliases), word));
    for (const MEDIATYPEINFO* m = Lib_GetMediaTable(); m->code != 0; ++m) {
        if (!(m->Enabled & 1) || Lower(Ppd_MediaKeyword(*m)) != k) continue;
        out->push_back("--media");
        out->push_back(Narrow(Lib_GetTableNameText(m->NameId)));
        return true;
    }
    return false;
}

// media: a comma list of a size, a source and a type, in any order, as CUPS
// takes it.
int MediaList(const std::string& v, Out* out, std::string* message) {
    size_t start = 0;
    bool any = false;
    // After the last item start is set to one past the size, which ends the loop. Empty items are
    // skipped, so "A4,,Manual" reads as two words.
    while (start <= v.size()) {
        const size_t comma = v.find(',', start);
        const std::string word = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? v.size() + 1 : comma + 1;
        if (word.empty()) continue;
        // The order settles a word that fits more than one kind: paper first, then tray, then
        // media type. Options added for earlier items do not outlive a bad one, because
        // CupsOpt_Map drops the list unless the whole value is mapped.
        if (!Paper(word, out) && !Tray(word, out) && !Media(word, out)) {
            *message = "'" + word + "' is no paper (A4, Letter, Custom.WxHmm, ...), tray or media type of the printer";
            return CUPSOPT_BAD;
        }
        any = true;
    }
    // Reached with an empty value or one made of commas alone.
    if (!any) {
        *message = "a paper, tray or media type";
        return CUPSOPT_BAD;
    }
    return CUPSOPT_MAPPED;
}
int PageSize(const std::string& v, Out* out, std::string* message) {
    // Takes a single paper, not a list: "A4,Manual" is fine for media but refused here.
    if (Paper(v, out)) return CUPSOPT_MAPPED;
    *message = "a paper of the printer (A4, Letter, Custom.WxHmm, ...)";
    return CUPSOPT_BAD;
}
int Source(const std::string& v, Out* out, std::string* message) {
    // The table is asked first, so an enabled tray with the keyword "Auto" is named outright.
    if (Tray(v, out)) return CUPSOPT_MAPPED;
    // Without a tray of that name "auto" leaves the choice to the printer's
    // settings.
    if (Lower(v) == "auto") return CUPSOPT_MAPPED;
    *message = "a tray of the printer (auto, manual, main)";
    return CUPSOPT_BAD;
}
int MediaType(const std::string& v, Out* out, std::string* message) {
    if (Media(v, out)) return CUPSOPT_MAPPED;
    *message = "a media type of the printer (Plain, Thick, Envelope, ...)";
    return CUPSOPT_BAD;
}

// The one table: each CUPS word, what maps it, and its help line.
struct Word {
    // Compared without regard to case, so two rows must not differ in capitals alone: Find would
    // return the first and the second would have no effect.
    const char* name;
    // Appends to out and returns CUPSOPT_MAPPED, or sets *message and returns another code.
    int (*map)(const std::string& value, Out* out, std::string* message);
    const char* help;  // null: a synonym, not listed
    // Page layout the CUPS filters before a raster page do themselves (the
    // raster's pages are laid out already): the CUPS filter leaves the word
    // out for raster input.
    bool layout = false;
};
// The order of the rows is the order of the help text and has no effect on the mapping. Synonyms
// such as sides and Duplex are separate names to CupsOpt_MapAll, so a job with both gives --duplex
// twice, in the order of its words.
const Word kWords[] = {
    {"copies", Copies, nullptr},
    {"collate", CHOICES(kCollate, "true or false"), "  -o collate=true        --collate\n"},
    {"multiple-document-handling",
     CHOICES(kDocumentHandling, "separate-documents-collated-copies or separate-documents-uncollated-copies"),
     nullptr},
    {"sides", CHOICES(kSides, "one-sided, two-sided-long-edge or two-sided-short-edge"),
     "  -o sides=one-sided|two-sided-long-edge|two-sided-short-edge\n"
     "                         --duplex off|long|short\n"},
    {"Duplex", CHOICES(kDuplex, "None, DuplexNoTumble or DuplexTumble"), nullptr},
    {kPpdManualDuplex, CHOICES(kManualDuplex, "True or False"),
     "  -o ManualDuplex=True   --duplex manual\n"},
    {"number-up", NumberUp, "  -o number-up=N         --nup N\n", true},
    {"number-up-layout", CHOICES(kLayout, "lrtb, tblr, rltb or tbrl"),
     "  -o number-up-layout=lrtb|tblr|rltb|tbrl\n"
     "                         --nup-order right-down|down-right|left-down|down-left\n", true},
    {"page-border", CHOICES(kBorder, "none, single, single-thick, double or double-thick"),
     "  -o page-border=none|single|double\n"
     "                         --nup-border none|solid (a double frame is drawn solid)\n", true},
    {"page-ranges", PageRanges, "  -o page-ranges=LIST    --pages LIST\n", true},
    {"media", MediaList,
     "  -o media=A4|Letter|...|Custom.WxHmm[,TRAY][,TYPE]\n"
     "                         --paper (and --tray, --media)\n"},
    {"PageSize", PageSize, nullptr},
    {"PageRegion", PageSize, nullptr},
    {"media-source", Source, "  -o media-source=auto|manual|main  --tray\n"},
    {"InputSlot", Source, nullptr},
    {"media-type", MediaType, "  -o media-type=TYPE     --media\n"},
    {"MediaType", MediaType, nullptr},
    {"fit-to-page", FitToPage, "  -o fit-to-page         pages fit the printable area (always)\n", true},
    {"print-scaling", PrintScaling, "  -o print-scaling=auto|auto-fit|fit   the same\n", true},
    {"outputorder", CHOICES(kOutputOrder, "normal or reverse"), "  -o outputorder=reverse --reverse\n", true},
    {"orientation-requested", CHOICES(kOrientation, "3, 4, 5 or 6"),
     "  -o orientation-requested=3|4  --orientation portrait|landscape\n", true},
    {"landscape", CHOICES(kLandscape, "true or false"), "  -o landscape           --orientation landscape\n", true},
    {kPpdDensity, Density, "  -o Density=N           --density N\n"},
    {kPpdTonerSaving, CHOICES(kToner, "True or False"), "  -o TonerSaving=True    --toner-save\n"},
    {kPpdTwinColor, CHOICES(kTwin, "True or False"), "  -o TwinColor=True|False  --twin-colour on|off\n"},
    {kPpdWatermark, Watermark, "  -o Watermark=Custom.NAME  --watermark NAME\n"},
    {"Resolution", Resolution, nullptr},
};

// The pointer leads into the constant table and stays valid for the life of the program.
const Word* Find(const std::string& name) {
    const std::string n = Lower(name);
    for (const Word& w : kWords)
        if (Lower(w.name) == n) return &w;
    return nullptr;
}

}  // namespace

bool CupsOpt_Known(const std::string& name) { return Find(name) != nullptr; }

// False for an unknown name too, so the filter keeps such a word and reports it later.
bool CupsOpt_DoneBeforeRaster(const std::string& name) {
    const Word* w = Find(name);
    return w && w->layout;
}

int CupsOpt_Map(const std::string& name, const std::string& value, std::vector<std::string>* out,
                std::string* message) {
    const Word* w = Find(name);
    if (!w) {
        *message = "no such option";
        return CUPSOPT_BAD;
    }
    // The mapping function fills a list of its own, so a value refused halfway leaves *out
    // untouched.
    std::vector<std::string> got;
    const int rc = w->map(value, &got, message);
    if (rc == CUPSOPT_MAPPED) out->insert(out->end(), got.begin(), got.end());
    return rc;
}

// Appends to *out, so the queue defaults that the filter put there stay in front. On an unclosed
// quote it returns false, and the words read before it remain in *out.
bool CupsOpt_Split(const std::string& text, std::vector<std::pair<std::string, std::string>>* out,
                   std::string* error) {
    size_t i = 0;
    const size_t n = text.size();
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < n) {
        while (i < n && space(text[i])) ++i;
        if (i >= n) break;
        std::string name;
        while (i < n && !space(text[i]) && text[i] != '=') name += text[i++];
        if (i < n && text[i] == '=') {
            ++i;
            std::string value;
            char quote = 0;
            // Quotes may open and close in the middle of a value: 'My file'.pdf gives My file.pdf.
            // A space ends the value only outside quotes.
            while (i < n && (quote || !space(text[i]))) {
                const char c = text[i++];
                if (quote) {
                    // A backslash takes the next character as it is, within single quotes as well,
                    // unlike in a shell. At the very end of the text it stands for itself.
                    if (c == quote) quote = 0;
                    else if (c == '\\' && i < n) value += text[i++];
                    else value += c;
                } else if (c == '\'' || c == '"') {
                    quote = c;
                } else if (c == '\\' && i < n) {
                    value += text[i++];
                } else {
                    value += c;
                }
            }
            if (quote) {
                *error = "option '" + name + "' has an unclosed quote";
                return false;
            }
            // A word that starts with "=" has no name and is dropped without a message.
            if (!name.empty()) out->emplace_back(name, value);
        } else if (!name.empty()) {
            // "nocollate" becomes collate=false, and a plain "landscape" becomes landscape=true.
            // The table is asked first, so that an option whose own name began with "no" would not
            // be cut.
            if (name.size() > 2 && Lower(name.substr(0, 2)) == "no" && !CupsOpt_Known(name))
                out->emplace_back(name.substr(2), "false");
            else
                out->emplace_back(name, "true");
        }
    }
    return true;
}

// Reduces the words to one per name, then maps them in order. A lenient call returns true whatever
// the words are and puts the refused ones in notes; a strict call stops at the first refusal, with
// the options mapped so far already in *out.
bool CupsOpt_MapAll(const std::vector<std::pair<std::string, std::string>>& words, bool lenient,
                    std::vector<std::string>* out, std::vector<std::string>* notes, std::string* error) {
    // The last of each name counts; the words keep their first places.
    std::vector<std::pair<std::string, std::string>> kept;
    std::map<std::string, size_t> at;
    for (const auto& w : words) {
        const std::string key = Lower(w.first);
        if (auto it = at.find(key); it != at.end()) {
            // Only the value is replaced. With Density=4 from the PPD and density=6 from the job,
            // one entry named Density with the value 6 remains, in the first one's place.
            kept[it->second].second = w.second;
        } else {
            at[key] = kept.size();
            kept.push_back(w);
        }
    }
    bool nup = false;
    if (auto it = at.find("number-up"); it != at.end()) {
        // The range starts at 2 because one page per sheet has no layout: number-up=1 counts here
        // as no N-up.
        const auto n = Number(kept[it->second].second, 2, 16);
        nup = n.has_value();
    }
    for (const auto& [name, value] : kept) {
        const std::string key = Lower(name);
        // Without N-up these two words are left out silently, with no note and no check of their
        // value.
        if (!nup && (key == "number-up-layout" || key == "page-border")) continue;
        std::string message;
        const int rc = CupsOpt_Map(name, value, out, &message);
        if (rc == CUPSOPT_MAPPED) continue;
        // Only a name missing from the table is called unknown; the filter looks for that wording
        // to log it as DEBUG instead of WARNING. CUPSOPT_NOT_OFFERED gets the same text as a bad
        // value.
        const std::string line = rc == CUPSOPT_BAD && !CupsOpt_Known(name)
                                     ? "unknown option '" + name + "'"
                                     : "bad -o '" + name + "=" + value + "' (" + message + ")";
        if (!lenient) {
            *error = line;
            return false;
        }
        if (notes) notes->push_back(line);
    }
    return true;
}

// Takes the -o and -n words out of the arguments and puts their long options where the first of
// them stood. "print -n 2 --tray Main -o Density=4 a.pdf" becomes "print --copies 2 --density 4
// --tray Main a.pdf".
bool CupsOpt_ExpandArgs(const std::vector<std::string>& argv, std::vector<std::string>* out, std::string* error) {
    std::vector<std::pair<std::string, std::string>> words;
    std::vector<std::string> rest;
    size_t place = std::string::npos;  // where the first CUPS word stood in rest
    bool optionsDone = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (optionsDone) {
            rest.push_back(a);
            continue;
        }
        // The "--" itself still goes to rest through the last branch below. What follows it is
        // copied unread, so a file named "-o" is not taken for an option.
        if (a == "--") optionsDone = true;
        std::string text;
        bool copies = false;
        if (a == "-o" || a == "-n") {
            if (i + 1 >= argv.size()) {
                *error = "option '" + a + "' needs a value";
                return false;
            }
            copies = a == "-n";
            // The next argument is taken even when it starts with a dash.
            text = argv[++i];
        } else if (a.size() > 2 && (a.rfind("-o", 0) == 0 || a.rfind("-n", 0) == 0)) {
            // The value joined to its letter, as in "-n2" or "-oDensity=4". Long options do not
            // come here, since their second character is a dash.
            copies = a[1] == 'n';
            text = a.substr(2);
        } else {
            rest.push_back(a);
            continue;
        }
        if (place == std::string::npos) place = rest.size();
        if (copies) {
            words.emplace_back("copies", text);
            continue;
        }
        if (!CupsOpt_Split(text, &words, error)) return false;
    }
    std::vector<std::string> mapped;
    // Strict, unlike the filter's call: on a command line one bad word refuses the whole line.
    if (!CupsOpt_MapAll(words, false, &mapped, nullptr, error)) return false;
    // *out is cleared only after success, and argv is not read from here on, so both may be the
    // same vector.
    out->clear();
    for (size_t i = 0; i < rest.size(); ++i) {
        if (i == place) out->insert(out->end(), mapped.begin(), mapped.end());
        out->push_back(rest[i]);
    }
    // Covers a CUPS word with no other argument after it, a place the loop does not reach. Without
    // CUPS words place is npos and neither insertion happens.
    if (place == rest.size()) out->insert(out->end(), mapped.begin(), mapped.end());
    return true;
}

const char* CupsOpt_Help() {
    // Built on the first call and kept, so the returned pointer stays valid.
    static const std::string text = [] {
        std::string s =
            "\n"
            "CUPS words (as lp takes them; each stands for the long option beside it):\n"
            "  -n N                   --copies N\n";
        for (const Word& w : kWords)
            if (w.help) s += w.help;
        return s;
    }();
    return text.c_str();
}
