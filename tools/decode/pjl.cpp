// PJL side of the stream checker: splitting a PJL line into command, key and
// value, and checking the job header and the job trailer line by line against
// the layout the driver writes.
#include "internal.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace zdec {

namespace {

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Decimal digits only, at most 9 of them, so the value fits in a long.
bool ParseUnsigned(std::string_view s, long* out) {
    if (!AllDigits(s) || s.size() > 9) return false;
    long v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    *out = v;
    return true;
}

}  // namespace

PjlLine ParsePjlLine(uint64_t offset, const std::string& text) {
    PjlLine l;
    l.offset = offset;
    l.text = text;
    if (!StartsWith(text, "@PJL")) return l;
    std::string_view rest(text);
    rest.remove_prefix(4);
    size_t i = 0;
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '=') ++j;
    l.command = std::string(rest.substr(i, j - i));
    if (l.command == "COMMENT") {
        // Comment text is kept as written, blanks included.
        if (j < rest.size()) l.value = std::string(rest.substr(j + 1));
        return l;
    }
    std::string_view args = rest.substr(j);
    size_t eq = args.find('=');
    if (eq == std::string_view::npos) {
        l.key = Trim(args);
        return l;
    }
    l.key = Trim(args.substr(0, eq));
    l.value = Trim(args.substr(eq + 1));
    if (l.value.size() >= 2 && l.value.front() == '"' && l.value.back() == '"')
        l.value = l.value.substr(1, l.value.size() - 2);
    return l;
}

namespace detail {

std::string Quote(const std::string& bytes) {
    std::string out = "\"";
    size_t n = bytes.size() < 80 ? bytes.size() : 80;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (n < bytes.size()) out += "...";
    out += '"';
    return out;
}

std::string Count(uint64_t n, const char* noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

std::string Hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

namespace {

// How one job header line is recognised and what its value must be.
enum class Form {
    Exact,         // the whole line is the text
    QuotedDigits,  // prefix, then a decimal number in double quotes
    Quoted,        // prefix, then any text in double quotes
    Int,           // prefix, then a decimal number in [lo, hi]
    Enum,          // prefix, then one of the '|'-separated words
    NameComment,   // "@PJL COMMENT " and free text of at most `hi` bytes (0: any)
    Date,          // "@PJL COMMENT " YYYY/MM/DD
    Time,          // "@PJL COMMENT " hh:mm:ss:ms
    Jbig,          // "@PJL COMMENT JBIG," order "," options
};

struct Row {
    const char* name;    // for messages
    const char* prefix;  // the line text, or its start
    Form form;
    long lo, hi;        // Int range; NameComment length limit
    const char* words;  // Enum values
    bool optional;
};

// The job header in the order the driver writes it (after its control
// block ESC E, UEL, "@PJL CANCEL", "@PJL EOJ", UEL, UEL).
const Row kHeaderRows[] = {
    {"\"@PJL\" line", "@PJL", Form::Exact, 0, 0, nullptr, false},
    {"job stamp", "@PJL JOB NAME=", Form::QuotedDigits, 0, 0, nullptr, false},
    {"time-out", "@PJL SET TIMEOUT=", Form::Int, 60, 1800, nullptr, false},
    {"version comment", "@PJL COMMENT 1, 0, 0, 10", Form::Exact, 0, 0, nullptr, false},
    {"document name comment", "@PJL COMMENT ", Form::NameComment, 0, 64, nullptr, false},
    {"user name comment", "@PJL COMMENT ", Form::NameComment, 0, 0, nullptr, false},
    {"machine name comment", "@PJL COMMENT ", Form::NameComment, 0, 0, nullptr, false},
    {"device name comment", "@PJL COMMENT ", Form::NameComment, 0, 0, nullptr, false},
    {"port name comment", "@PJL COMMENT ", Form::NameComment, 0, 64, nullptr, false},
    {"host address comment", "@PJL COMMENT ", Form::NameComment, 0, 49, nullptr, false},
    {"date comment", "@PJL COMMENT ", Form::Date, 0, 0, nullptr, false},
    {"time comment", "@PJL COMMENT ", Form::Time, 0, 0, nullptr, false},
    {"JBIG comment", "@PJL COMMENT JBIG,", Form::Jbig, 0, 0, nullptr, false},
    {"job name", "@PJL SET JOBNAME=", Form::Quoted, 0, 0, nullptr, false},
    {"account name", "@PJL SET USERNAME=", Form::Quoted, 0, 0, nullptr, true},
    {"account password", "@PJL SET ACCTPASS=", Form::Quoted, 0, 0, nullptr, true},
    {"toner saving", "@PJL SET ECONOMODE=", Form::Enum, 0, 0, "ON|OFF", false},
    {"density", "@PJL SET DENSITY=", Form::Int, 1, 7, nullptr, false},
    {"automatic tray selection", "@PJL SET AUTOSELECT=", Form::Enum, 0, 0, "ON|OFF", false},
    {"duplex", "@PJL SET DUPLEX=", Form::Enum, 0, 0, "ON|OFF", false},
    {"duplex type", "@PJL SET DUPLEXTYPE=", Form::Enum, 0, 0, "BOOKLET|CALENDAR", true},
    {"resolution", "@PJL SET RESOLUTION=", Form::Int, 1, 100000, nullptr, true},
    {"horizontal resolution", "@PJL SET XRESOLUTION=", Form::Int, 1, 100000, nullptr, true},
    {"vertical resolution", "@PJL SET YRESOLUTION=", Form::Int, 1, 100000, nullptr, true},
    {"copies", "@PJL SET COPIES=", Form::Int, 1, 100000, nullptr, false},
    {"media source", "@PJL SET MEDIASOURCE=TRAY1", Form::Exact, 0, 0, nullptr, false},
    {"justification", "@PJL SET JUSTIFIED=LEFT", Form::Exact, 0, 0, nullptr, false},
    {"mirror", "@PJL SET MIRROR=OFF", Form::Exact, 0, 0, nullptr, false},
    {"margins", "@PJL SET MARGINS=NORMAL", Form::Exact, 0, 0, nullptr, false},
    {"IMPR", "@PJL SET IMPR=1", Form::Exact, 0, 0, nullptr, true},
    {"bidirectional communication", "@PJL SET BIDICOMM=", Form::Enum, 0, 0, "ON|OFF", false},
    {"orientation", "@PJL SET ORIENTATION=", Form::Enum, 0, 0, "PORTRAIT|LANDSCAPE", false},
    {"language switch", "@PJL ENTER LANGUAGE=ZODID", Form::Exact, 0, 0, nullptr, false},
};
constexpr size_t kRowCount = sizeof kHeaderRows / sizeof kHeaderRows[0];

// Two decimal digits at least, as "%02d" writes them, at most `maxDigits`.
bool Field(std::string_view s, size_t minDigits, size_t maxDigits, long lo, long hi) {
    long v = 0;
    return s.size() >= minDigits && s.size() <= maxDigits && ParseUnsigned(s, &v) && v >= lo && v <= hi;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

bool IsDate(std::string_view v) {
    auto f = Split(v, '/');
    return f.size() == 3 && Field(f[0], 4, 4, 1601, 9999) && Field(f[1], 2, 2, 1, 12) && Field(f[2], 2, 2, 1, 31);
}

bool IsTime(std::string_view v) {
    // "%02d" of the milliseconds gives three digits from 100 on.
    auto f = Split(v, ':');
    return f.size() == 4 && Field(f[0], 2, 2, 0, 23) && Field(f[1], 2, 2, 0, 59) && Field(f[2], 2, 2, 0, 59) &&
           Field(f[3], 2, 3, 0, 999);
}

std::string_view After(const std::string& text, const char* prefix) {
    return std::string_view(text).substr(std::strlen(prefix));
}

bool IsTypedComment(const std::string& text) {
    if (!StartsWith(text, "@PJL COMMENT ")) return false;
    std::string_view v = After(text, "@PJL COMMENT ");
    return text == "@PJL COMMENT 1, 0, 0, 10" || IsDate(v) || IsTime(v) || StartsWith(v, "JBIG,");
}

bool Matches(const Row& row, const std::string& text) {
    switch (row.form) {
    case Form::Exact: return text == row.prefix;
    case Form::NameComment: return StartsWith(text, row.prefix) && !IsTypedComment(text);
    case Form::Date: return StartsWith(text, row.prefix) && IsDate(After(text, row.prefix));
    case Form::Time: return StartsWith(text, row.prefix) && IsTime(After(text, row.prefix));
    default: return StartsWith(text, row.prefix);
    }
}

bool IsQuoted(std::string_view v) {
    return v.size() >= 2 && v.front() == '"' && v.back() == '"' &&
           v.substr(1, v.size() - 2).find('"') == std::string_view::npos;
}

// The value check of a matched row; an empty result means the value is fine.
std::string ValueProblem(const Row& row, const std::string& text) {
    std::string_view v = After(text, row.prefix);
    switch (row.form) {
    case Form::Exact:
    case Form::Date:
    case Form::Time: return {};
    case Form::QuotedDigits:
        if (IsQuoted(v) && AllDigits(v.substr(1, v.size() - 2))) return {};
        return "is not a decimal number in double quotes";
    case Form::Quoted:
        if (IsQuoted(v)) return {};
        return "is not one text in double quotes";
    case Form::Int: {
        long n = 0;
        if (ParseUnsigned(v, &n) && n >= row.lo && n <= row.hi) return {};
        return "is not a number from " + std::to_string(row.lo) + " to " + std::to_string(row.hi);
    }
    case Form::Enum:
        for (auto w : Split(row.words, '|'))
            if (v == w) return {};
        return std::string("is not one of ") + row.words;
    case Form::NameComment:
        if (row.hi == 0 || static_cast<long>(v.size()) <= row.hi) return {};
        return "is longer than " + std::to_string(row.hi) + " bytes";
    case Form::Jbig: {
        auto f = Split(v, ',');
        if (f.size() == 2 && Field(f[0], 2, 2, 0, 99) && Field(f[1], 2, 3, 0, 255)) return {};
        return "is not JBIG,<order>,<options> with two-digit numbers";
    }
    }
    return {};
}

struct Walk {
    const Token* found[kRowCount] = {};
};

}  // namespace

void CheckJobHeader(const std::vector<Token>& tokens, int job, JobHeader* out, Sink& sink) {
    *out = JobHeader();
    if (tokens.empty()) return;
    out->offset = tokens.front().offset;
    out->length = TokenEnd(tokens.back()) - out->offset;

    std::vector<const Token*> items;
    for (const Token& t : tokens) {
        if (t.kind == Token::Garbage) {
            sink.Error(t.offset, job, 0,
                       Count(t.length, "byte") + " inside the job header " + (t.length == 1 ? "is" : "are") +
                           " not PJL: " + Quote(t.text));
            continue;
        }
        items.push_back(&t);
        if (t.kind == Token::Line) {
            out->lines.push_back(ParsePjlLine(t.offset, t.text));
            if (!StartsWith(t.text, "@PJL"))
                sink.Error(t.offset, job, 0, "job header line " + Quote(t.text) + " is not a PJL line");
            if (t.bareLf)
                sink.Error(t.offset, job, 0, "job header line " + Quote(t.text) + " ends with LF instead of CR LF");
        }
    }

    // The control block: ESC E, UEL, "@PJL CANCEL", "@PJL EOJ", UEL, UEL.
    auto is = [&](size_t i, Token::Kind k, const char* text = nullptr) {
        return i < items.size() && items[i]->kind == k && (!text || items[i]->text == text);
    };
    size_t first = 0;
    if (is(0, Token::Reset) && is(1, Token::Uel) && is(2, Token::Line, "@PJL CANCEL") &&
        is(3, Token::Line, "@PJL EOJ") && is(4, Token::Uel) && is(5, Token::Uel)) {
        first = 6;
    } else {
        sink.Error(out->offset, job, 0,
                   "job header doesn't start with ESC E, UEL, \"@PJL CANCEL\", \"@PJL EOJ\", UEL, UEL");
        // Check the lines anyway, from the first one that isn't part of a
        // (damaged) control block.
        while (first < items.size() && (items[first]->kind != Token::Line || items[first]->text == "@PJL CANCEL" ||
                                        items[first]->text == "@PJL EOJ"))
            ++first;
    }
    std::vector<const Token*> lines;
    for (size_t i = first; i < items.size(); ++i) {
        if (items[i]->kind == Token::Line) {
            lines.push_back(items[i]);
        } else if (first == 6) {
            sink.Error(items[i]->offset, job, 0,
                       std::string("unexpected ") + (items[i]->kind == Token::Uel ? "UEL" : "ESC E") +
                           " inside the job header");
        }
    }

    Walk w;
    size_t r = 0;
    for (const Token* t : lines) {
        size_t k = r;
        while (k < kRowCount && !Matches(kHeaderRows[k], t->text)) ++k;
        if (k == kRowCount) {
            sink.Error(t->offset, job, 0, "job header: unexpected line " + Quote(t->text));
            continue;
        }
        for (size_t m = r; m < k; ++m)
            if (!kHeaderRows[m].optional && kHeaderRows[m].form != Form::NameComment)
                sink.Error(
                    t->offset, job, 0,
                    std::string("job header: the ") + kHeaderRows[m].name + " is missing before " + Quote(t->text));
        const Row& row = kHeaderRows[k];
        w.found[k] = t;
        std::string why = ValueProblem(row, t->text);
        if (!why.empty())
            sink.Error(t->offset, job, 0,
                       std::string("job header: the ") + row.name + " " + Quote(t->text) + " " + why);
        r = k + 1;
    }
    // Lines after the language switch can't be (the header ends there), so
    // only rows that never came remain.
    for (size_t m = r; m < kRowCount; ++m)
        if (!kHeaderRows[m].optional && kHeaderRows[m].form != Form::NameComment)
            sink.Error(out->offset, job, 0, std::string("job header: the ") + kHeaderRows[m].name + " is missing");
    // The six name comments can't be told apart when one is missing.
    size_t names = 0;
    for (size_t m = 0; m < kRowCount; ++m) names += kHeaderRows[m].form == Form::NameComment && w.found[m];
    if (names != 6)
        sink.Error(out->offset, job, 0,
                   "job header has " + std::to_string(names) +
                       " of the 6 name comments (document, user, machine, device, port, host address)");

    auto row = [&](const char* name) -> const Token* {
        for (size_t m = 0; m < kRowCount; ++m)
            if (std::strcmp(kHeaderRows[m].name, name) == 0) return w.found[m];
        return nullptr;
    };
    auto value = [&](const char* name) -> std::string {
        for (size_t m = 0; m < kRowCount; ++m)
            if (std::strcmp(kHeaderRows[m].name, name) == 0 && w.found[m])
                return std::string(After(w.found[m]->text, kHeaderRows[m].prefix));
        return {};
    };

    if (row("document name comment")) out->document = value("document name comment");
    if (const Token* t = row("JBIG comment")) {
        const std::string text = value("JBIG comment");
        auto f = Split(text, ',');
        long order = 0, options = 0;
        if (f.size() == 2 && ParseUnsigned(f[0], &order) && ParseUnsigned(f[1], &options) && order <= 255 &&
            options <= 255) {
            out->hasJbigComment = true;
            out->jbigOrder = static_cast<int>(order);
            out->jbigOptions = static_cast<int>(options);
            if (order != 0 || options != 8)
                sink.Error(
                    t->offset, job, 0,
                    "job header: the JBIG comment " + Quote(t->text) + " is not JBIG,00,08 (order 0, options 8)");
        }
    }
    if (row("automatic tray selection")) out->autoSelect = value("automatic tray selection") == "ON";
    out->impr = row("IMPR") != nullptr;

    const Token* res = row("resolution");
    const Token* xres = row("horizontal resolution");
    const Token* yres = row("vertical resolution");
    if (!res && !xres && !yres) {
        sink.Error(out->offset, job, 0, "job header: no resolution line (RESOLUTION, or XRESOLUTION and YRESOLUTION)");
    } else if (res && (xres || yres)) {
        sink.Error(res->offset, job, 0, "job header: RESOLUTION together with XRESOLUTION/YRESOLUTION");
    } else if (!res && (!xres || !yres)) {
        sink.Error((xres ? xres : yres)->offset, job, 0, "job header: XRESOLUTION and YRESOLUTION must come together");
    } else if (xres && value("horizontal resolution") == "600") {
        sink.Warn(xres->offset, job, 0,
                  "job header: XRESOLUTION=600 (a horizontal resolution of 600 is written as RESOLUTION)");
    }
    if ((row("account name") != nullptr) != (row("account password") != nullptr))
        sink.Error(out->offset, job, 0, "job header: the account name and password lines must come together");
    if (const Token* t = row("orientation"))
        if (value("orientation") == "LANDSCAPE" && !out->impr.value())
            sink.Error(t->offset, job, 0, "job header: ORIENTATION=LANDSCAPE without the IMPR line");
    // DUPLEXTYPE follows the job's duplex mode (booklet, calendar) whether
    // or not the job prints on both sides, so it says nothing on its own.
}

void CheckJobTrailer(const std::vector<Token>& tokens, int job, JobTrailer* out, Sink& sink) {
    *out = JobTrailer();
    if (tokens.empty()) return;
    out->offset = tokens.front().offset;
    out->length = TokenEnd(tokens.back()) - out->offset;
    std::vector<const Token*> items;
    std::vector<const Token*> lines;
    for (const Token& t : tokens) {
        if (t.kind == Token::Garbage) {
            sink.Error(t.offset, job, 0,
                       Count(t.length, "byte") + " inside the job trailer " + (t.length == 1 ? "is" : "are") +
                           " not PJL: " + Quote(t.text));
            continue;
        }
        items.push_back(&t);
        if (t.kind == Token::Line) {
            lines.push_back(&t);
            out->lines.push_back(ParsePjlLine(t.offset, t.text));
            if (t.bareLf)
                sink.Error(t.offset, job, 0, "job trailer line " + Quote(t.text) + " ends with LF instead of CR LF");
        }
    }
    // ESC E, UEL, five lines, UEL.
    bool shape = items.size() == 8 && items[0]->kind == Token::Reset && items[1]->kind == Token::Uel &&
                 items[7]->kind == Token::Uel;
    for (size_t i = 2; shape && i < 7; ++i) shape = items[i]->kind == Token::Line;
    if (!shape)
        sink.Error(out->offset, job, 0,
                   "job trailer is not ESC E, UEL, \"@PJL\", the document comment, the TOTAL comment, "
                   "\"@PJL SET TIMEOUT=5\", \"@PJL EOJ\", UEL");

    auto total = [&](const std::string& text, uint32_t* n) {
        if (!StartsWith(text, "@PJL COMMENT TOTAL,")) return false;
        std::string_view v = After(text, "@PJL COMMENT TOTAL,");
        if (v.size() < 7 || v.substr(v.size() - 6) != ",PAGES") return false;
        long count = 0;
        if (!ParseUnsigned(v.substr(0, v.size() - 6), &count)) return false;
        *n = static_cast<uint32_t>(count);
        return true;
    };
    uint32_t n = 0;
    if (lines.size() == 5) {
        if (lines[0]->text != "@PJL")
            sink.Error(lines[0]->offset, job, 0,
                       "job trailer: first line " + Quote(lines[0]->text) + " is not \"@PJL\"");
        if (StartsWith(lines[1]->text, "@PJL COMMENT "))
            out->document = std::string(After(lines[1]->text, "@PJL COMMENT "));
        else
            sink.Error(lines[1]->offset, job, 0,
                       "job trailer: " + Quote(lines[1]->text) + " is not the document name comment");
        if (total(lines[2]->text, &n))
            out->totalPages = n;
        else
            sink.Error(lines[2]->offset, job, 0,
                       "job trailer: " + Quote(lines[2]->text) + " is not \"@PJL COMMENT TOTAL,<pages>,PAGES\"");
        if (lines[3]->text != "@PJL SET TIMEOUT=5")
            sink.Error(lines[3]->offset, job, 0,
                       "job trailer: " + Quote(lines[3]->text) + " is not \"@PJL SET TIMEOUT=5\"");
        if (lines[4]->text != "@PJL EOJ")
            sink.Error(lines[4]->offset, job, 0, "job trailer: " + Quote(lines[4]->text) + " is not \"@PJL EOJ\"");
    } else {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (total((*it)->text, &n)) {
                out->totalPages = n;
                break;
            }
        if (!out->totalPages)
            sink.Error(out->offset, job, 0, "job trailer has no \"@PJL COMMENT TOTAL,<pages>,PAGES\" line");
    }
}

}  // namespace detail
}  // namespace zdec
