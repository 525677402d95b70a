// The drawing script: one command per line (docs/drawing-script.md). The
// whole script is parsed and checked first, each bad line reported with its
// number; drawing then works on checked commands, so only what depends on
// files (pictures, fonts) can still fail, again with the line number.
#include "internal.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zplat::gdihost {

namespace {

// --- words -------------------------------------------------------------------------

struct Named {
    // Table names are in lowercase because the script's word is lowercased before it is looked up;
    // a name with a capital in it would not match.
    const char* name;
    // Holds whatever the table is about: a colour, a style constant, a raster operation or a plain
    // 0 or 1. Word() stores it as the argument's number, from where Player::Run casts it back.
    ULONG value;
};

const Named kColors[] = {
    {"black", RGB(0, 0, 0)},         {"white", RGB(255, 255, 255)},   {"red", RGB(255, 0, 0)},
    {"green", RGB(0, 128, 0)},       {"lime", RGB(0, 255, 0)},        {"blue", RGB(0, 0, 255)},
    {"yellow", RGB(255, 255, 0)},    {"cyan", RGB(0, 255, 255)},      {"magenta", RGB(255, 0, 255)},
    {"gray", RGB(128, 128, 128)},    {"grey", RGB(128, 128, 128)},    {"darkgray", RGB(64, 64, 64)},
    {"lightgray", RGB(192, 192, 192)}, {"orange", RGB(255, 165, 0)},  {"darkred", RGB(139, 0, 0)},
    {"navy", RGB(0, 0, 128)},
};

const Named kHatches[] = {{"horizontal", HS_HORIZONTAL}, {"vertical", HS_VERTICAL}, {"fdiagonal", HS_FDIAGONAL},
                          {"bdiagonal", HS_BDIAGONAL},   {"cross", HS_CROSS},       {"diagcross", HS_DIAGCROSS}};

const Named kMixes[] = {{"black", R2_BLACK},         {"notmergepen", R2_NOTMERGEPEN}, {"masknotpen", R2_MASKNOTPEN},
                        {"notcopypen", R2_NOTCOPYPEN}, {"maskpennot", R2_MASKPENNOT}, {"not", R2_NOT},
                        {"xorpen", R2_XORPEN},       {"notmaskpen", R2_NOTMASKPEN}, {"maskpen", R2_MASKPEN},
                        {"notxorpen", R2_NOTXORPEN}, {"nop", R2_NOP},               {"mergenotpen", R2_MERGENOTPEN},
                        {"copypen", R2_COPYPEN},     {"mergepennot", R2_MERGEPENNOT}, {"mergepen", R2_MERGEPEN},
                        {"white", R2_WHITE}};

// Ternary raster operations by their usual names.
const Named kRops[] = {{"srccopy", 0xCC},    {"srcpaint", 0xEE},  {"srcand", 0x88},    {"srcinvert", 0x66},
                       {"srcerase", 0x44},   {"notsrccopy", 0x33}, {"notsrcerase", 0x11}, {"mergecopy", 0xC0},
                       {"mergepaint", 0xBB}, {"patcopy", 0xF0},   {"patpaint", 0xFB},  {"patinvert", 0x5A},
                       {"dstinvert", 0x55},  {"blackness", 0x00}, {"whiteness", 0xFF}};

const Named kCaps[] = {{"round", ENDCAP_ROUND}, {"square", ENDCAP_SQUARE}, {"flat", ENDCAP_BUTT}};
const Named kJoins[] = {{"round", JOIN_ROUND}, {"bevel", JOIN_BEVEL}, {"miter", JOIN_MITER}};
const Named kFormats[] = {{"1bpp", BMF_1BPP}, {"8bpp", BMF_8BPP}, {"24bpp", BMF_24BPP}, {"32bpp", BMF_32BPP}};

// Compares exactly, so callers pass a word already lowercased. On a miss *out is left untouched,
// which lets BitmapOptions and RopValue try one table after another with the same variable.
template <size_t N>
bool Lookup(const Named (&table)[N], const std::string& word, ULONG* out) {
    for (const Named& n : table) {
        if (word == n.name) {
            *out = n.value;
            return true;
        }
    }
    return false;
}

// Lists the table's names in table order for an error message: the cap styles come out as "round,
// square or flat". Reordering a table therefore changes the wording of messages but not what is
// accepted.
template <size_t N>
std::string Choices(const Named (&table)[N]) {
    std::string s;
    for (size_t i = 0; i < N; ++i) {
        if (i) s += i + 1 == N ? " or " : ", ";
        s += table[i].name;
    }
    return s;
}

std::string Lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127, such as those of UTF-8 text.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// --- tokens ---------------------------------------------------------------------------

struct Token {
    std::string text;
    // Tells "12" in quotes from a bare 12: a quoted token is refused as a command, a number, a
    // table word or a keyword such as none.
    bool quoted = false;
};

// Splits a line into words at blanks and into quoted strings, appending to *out, which must come
// in empty because an empty list is also how a '#' at the start of the line is recognised. An
// unclosed string is the one error. A carriage return counts as a blank, so scripts with CRLF line
// ends read the same.
bool Tokenize(const std::string& line, std::vector<Token>* out, std::string* error) {
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        // A '#' begins a comment at the start of a line or before a blank;
        // elsewhere it is part of a word (a #rrggbb colour).
        if (c == '#' && (out->empty() || i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t' ||
                         line[i + 1] == '\r'))
            break;
        Token t;
        // A quote opens a string only where a token begins; inside a bare word it is an ordinary
        // character. An empty string "" still yields a token, so it counts as an argument.
        if (c == '"') {
            t.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\' && i < line.size()) {
                    const char e = line[i++];
                    // A backslash takes the next character literally, which is how a quote or a
                    // backslash gets into a string. The exception is \n, which becomes a blank, so
                    // a string never gains a line break here.
                    t.text.push_back(e == 'n' ? ' ' : e);
                    continue;
                }
                t.text.push_back(d);
            }
            if (!closed) {
                *error = "the string is not closed (a '\"' is missing)";
                return false;
            }
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                t.text.push_back(line[i++]);
        }
        out->push_back(std::move(t));
    }
    return true;
}

// --- one command --------------------------------------------------------------------------

class LineParser {
public:
    LineParser(std::vector<Token> tokens, LONG dpi) : toks_(std::move(tokens)), dpi_(dpi) {}

    bool Parse(ScriptCommand* cmd, std::string* error);

private:
    // The command word is token 0 and arguments are counted from 0 after it. The subtraction needs
    // at least one token, or it would wrap around; ParseScript and StartsLikeScript skip lines
    // without tokens before they build a parser.
    size_t Args() const { return toks_.size() - 1; }
    const Token& Arg(size_t i) const { return toks_[i + 1]; }
    // Returns false so that a check can report and fail in one expression. The message waits in
    // err_ until Parse ends and copies it to the caller; the && chains stop at the first failure,
    // so that is the message reported.
    bool Fail(const std::string& m) {
        err_ = m;
        return false;
    }
    bool Count(size_t lo, size_t hi, const char* what) {
        if (Args() < lo || Args() > hi) {
            std::string m = verb_ + " needs ";
            m += what;
            m += ", got " + std::to_string(Args()) + (Args() == 1 ? " argument" : " arguments");
            return Fail(m);
        }
        return true;
    }
    // Reads argument i and appends it in device units. strtod takes the longest numeric start of
    // the word and leaves the rest as the unit, so at 600 dpi "12pt" becomes 100 and "0.5in"
    // becomes 300. With length false a unit is refused, as for a font size, a miter limit or an
    // alpha value. The unit must touch the number, since a blank would make it a separate
    // argument.
    bool Number(size_t i, bool length = true) {
        const std::string& s = Arg(i).text;
        char* end = nullptr;
        const double v = std::strtod(s.c_str(), &end);
        // strtod also accepts words such as inf and nan, and returns infinity for a number too
        // large for a double; the isfinite test turns these into an error. The test on end catches
        // words that do not start with a number at all.
        if (s.empty() || end == s.c_str() || Arg(i).quoted || !std::isfinite(v))
            return Fail("'" + s + "' is not a number");
        std::string unit = Lower(end);
        double px = v;
        if (!length && !unit.empty()) return Fail("'" + s + "' is not a plain number");
        if (unit.empty() || unit == "px") {
            px = v;
        } else if (unit == "mm") {
            px = v * dpi_ / 25.4;
        } else if (unit == "in") {
            px = v * dpi_;
        } else if (unit == "pt") {
            px = v * dpi_ / 72.0;
        } else {
            return Fail("'" + s + "' has an unknown unit (px, mm, in or pt)");
        }
        // The limit applies after the unit is converted, so it bounds device units. It lies below
        // the range at which ClampLong starts to cut, so a coordinate that passes here is rounded
        // later but not clamped.
        if (std::fabs(px) > 1e7) return Fail("'" + s + "' is out of range");
        ScriptArg a;
        a.kind = ScriptArg::Number;
        a.number = px;
        cmd_->args.push_back(a);
        return true;
    }
    bool Numbers(size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            if (!Number(i)) return false;
        return true;
    }
    // Accepts a table name or exactly '#' and six hex digits. For #ff8000 the shifts give red 255,
    // green 128 and blue 0, which RGB() then packs with red in the lowest byte; the hex value
    // can't be used as it stands because its byte order is the reverse.
    bool Color(size_t i) {
        const std::string s = Lower(Arg(i).text);
        ULONG c = 0;
        if (!Lookup(kColors, s, &c)) {
            if (s.size() == 7 && s[0] == '#' && s.find_first_not_of("0123456789abcdef", 1) == std::string::npos) {
                const unsigned long v = std::strtoul(s.c_str() + 1, nullptr, 16);
                c = RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
            } else {
                return Fail("'" + Arg(i).text + "' is not a colour (a name like red, or #rrggbb)");
            }
        }
        ScriptArg a;
        a.kind = ScriptArg::Color;
        a.color = c;
        cmd_->args.push_back(a);
        return true;
    }
    // Appends one argument that carries both the lowercased word and its table value. Run uses the
    // number for styles and modes, so a new table entry needs no change there as long as its value
    // is valid for the call that receives it.
    template <size_t N>
    bool Word(size_t i, const Named (&table)[N], const char* what) {
        const std::string s = Lower(Arg(i).text);
        ULONG v = 0;
        if (Arg(i).quoted || !Lookup(table, s, &v))
            return Fail(std::string(what) + " '" + Arg(i).text + "' is not one of " + Choices(table));
        ScriptArg a;
        a.kind = ScriptArg::Word;
        a.text = s;
        a.number = v;
        cmd_->args.push_back(a);
        return true;
    }
    void String(size_t i) {
        ScriptArg a;
        a.kind = ScriptArg::String;
        a.text = Arg(i).text;
        cmd_->args.push_back(a);
    }
    // False for an argument that is not there, so Parse may ask about the first argument before it
    // has checked the count.
    bool Is(size_t i, const char* word) const { return i < Args() && !Arg(i).quoted && Lower(Arg(i).text) == word; }
    void Keyword(const char* word) {
        ScriptArg a;
        a.kind = ScriptArg::Word;
        a.text = word;
        cmd_->args.push_back(a);
    }
    // Trailing options of the bitmap commands: a raster operation and/or a
    // source format.
    bool BitmapOptions(size_t from, bool rop) {
        bool haveRop = false, haveFormat = false;
        for (size_t i = from; i < Args(); ++i) {
            const std::string s = Lower(Arg(i).text);
            ULONG v = 0;
            if (Lookup(kFormats, s, &v) && !haveFormat) {
                haveFormat = true;
                ScriptArg a;
                a.kind = ScriptArg::Word;
                a.text = "format";
                a.number = v;
                cmd_->args.push_back(a);
                continue;
            }
            if (rop && !haveRop && RopValue(s, &v)) {
                haveRop = true;
                ScriptArg a;
                a.kind = ScriptArg::Word;
                a.text = "rop";
                a.number = v;
                cmd_->args.push_back(a);
                continue;
            }
            return Fail("'" + Arg(i).text + "' is not " +
                        (rop ? "a raster operation (" + Choices(kRops) + " or 0xNN) or " : std::string()) +
                        "a source format (1bpp, 8bpp, 24bpp or 32bpp)");
        }
        return true;
    }
    // Expects lowercase input: a name from kRops, or 0x followed by one to four hex digits. So
    // "patcopy" and "0xf0" give the same value, while "0x" alone is refused.
    static bool RopValue(const std::string& s, ULONG* v) {
        if (Lookup(kRops, s, v)) return true;
        if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && s.size() <= 6 &&
            s.find_first_not_of("0123456789abcdef", 2) == std::string::npos) {
            *v = static_cast<ULONG>(std::strtoul(s.c_str() + 2, nullptr, 16));
            return true;
        }
        return false;
    }

    std::vector<Token> toks_;
    LONG dpi_;
    std::string verb_;
    // Borrowed from the caller for the length of Parse; the helpers append to its args. It is null
    // until Parse sets it, so no helper that stores an argument may run earlier.
    ScriptCommand* cmd_ = nullptr;
    std::string err_;
};

// Checks one line and fills cmd with its verb and arguments. The order in which the helpers append
// is a contract with Player::Run, which reads args by index without checking again: a change to a
// branch here needs the matching change there. On failure cmd may hold some of the arguments, and
// the callers drop it.
bool LineParser::Parse(ScriptCommand* cmd, std::string* error) {
    cmd_ = cmd;
    verb_ = Lower(toks_[0].text);
    cmd->verb = verb_;
    const size_t n = Args();
    bool ok = true;
    // Reads a list of points of free length: the count must be even and cover minPoints pairs. A
    // polygon with 5 numbers fails as odd, and one with 4 fails because 3 points need 6.
    auto pairs = [&](size_t minPoints, const char* what) {
        if (n < 2 * minPoints || n % 2) {
            std::string m = verb_ + " needs " + what + ", got " + std::to_string(n) + " numbers";
            return Fail(m);
        }
        return Numbers(0, n);
    };
    if (toks_[0].quoted) {
        ok = Fail("a line must start with a command, not a string");
    } else if (verb_ == "page" || verb_ == "testpage") {
        ok = Count(0, 0, "no arguments");
    } else if (verb_ == "pen") {
        // For commands that take "none", the keyword is stored as a Word where a value would be a
        // Color or a Number, and Run tells the two apart by that kind. The comma expression is
        // there because Keyword returns nothing while the chain needs a bool.
        if (Is(0, "none"))
            ok = Count(1, 1, "a colour and a width, or none") && (Keyword("none"), true);
        else
            ok = Count(1, 2, "a colour and an optional width") && Color(0) && (n < 2 || Number(1));
    } else if (verb_ == "dash") {
        if (Is(0, "none"))
            ok = Count(1, 1, "dash and gap lengths, or none") && (Keyword("none"), true);
        else if (n < 2 || n % 2 || n > 16)
            ok = Fail("dash needs pairs of dash and gap lengths (2 to 16 numbers), got " + std::to_string(n));
        else
            ok = Numbers(0, n);
        // Checks the lengths after conversion to device units. The kind test passes over the
        // "none" keyword, whose number is not a length.
        for (size_t i = 0; ok && i < cmd->args.size(); ++i)
            if (cmd->args[i].kind == ScriptArg::Number && !(cmd->args[i].number > 0))
                ok = Fail("dash lengths must be greater than 0");
    } else if (verb_ == "cap") {
        ok = Count(1, 1, "a cap style") && Word(0, kCaps, "cap style");
    } else if (verb_ == "join") {
        ok = Count(1, 2, "a join style and an optional miter limit") && Word(0, kJoins, "join style") &&
             (n < 2 || Number(1, false));
    } else if (verb_ == "brush") {
        if (Is(0, "none"))
            ok = Count(1, 1, "a colour, or none") && (Keyword("none"), true);
        else
            ok = Count(1, 1, "a colour, or none") && Color(0);
    } else if (verb_ == "hatch") {
        ok = Count(2, 3, "a hatch style, a colour and an optional background") && Word(0, kHatches, "hatch style") &&
             Color(1) && (n < 3 || Color(2));
    } else if (verb_ == "pattern") {
        ok = Count(8, 10, "8 rows as two hex digits each, then an optional colour and background");
        // Rows are read as hex even without a prefix, so "10" means 16. Exactly two digits keep
        // each value within a byte, which the cast in Run relies on. The rows fill args 0 to 7,
        // leaving 8 and 9 for the optional colour and background.
        for (size_t i = 0; ok && i < 8; ++i) {
            const std::string s = Lower(Arg(i).text);
            if (s.size() != 2 || s.find_first_not_of("0123456789abcdef") != std::string::npos) {
                ok = Fail("pattern row '" + Arg(i).text + "' is not two hex digits");
                break;
            }
            ScriptArg a;
            a.kind = ScriptArg::Number;
            a.number = static_cast<double>(std::strtoul(s.c_str(), nullptr, 16));
            cmd->args.push_back(a);
        }
        ok = ok && (n < 9 || Color(8)) && (n < 10 || Color(9));
    } else if (verb_ == "fillmode") {
        static const Named modes[] = {{"alternate", FP_ALTERNATEMODE}, {"winding", FP_WINDINGMODE}};
        ok = Count(1, 1, "alternate or winding") && Word(0, modes, "fill mode");
    } else if (verb_ == "mix") {
        ok = Count(1, 1, "a mix") && Word(0, kMixes, "mix");
    } else if (verb_ == "brushorigin") {
        ok = Count(2, 2, "2 numbers (x y)") && Numbers(0, 2);
    } else if (verb_ == "clip") {
        if (Is(0, "none"))
            ok = Count(1, 1, "rectangles, or none") && (Keyword("none"), true);
        else if (n == 0 || n % 4)
            ok = Fail("clip needs rectangles of 4 numbers (left top right bottom), got " + std::to_string(n) +
                      " numbers");
        else
            ok = Numbers(0, n);
    } else if (verb_ == "font") {
        ok = Count(2, 4, "a family name, a size in points and optional bold, italic");
        if (ok) {
            String(0);
            ok = Number(1, false);
            // back() is the size just read, so this test has to come before the loop that appends
            // bold and italic. The size is in points and takes no unit.
            if (ok && !(cmd->args.back().number > 0 && cmd->args.back().number <= 2000))
                ok = Fail("font size must be between 0 and 2000 points");
            for (size_t i = 2; ok && i < n; ++i) {
                if (Is(i, "bold"))
                    Keyword("bold");
                else if (Is(i, "italic"))
                    Keyword("italic");
                else
                    ok = Fail("'" + Arg(i).text + "' is not bold or italic");
            }
        }
    } else if (verb_ == "textcolor" || verb_ == "bkcolor") {
        ok = Count(1, 1, "a colour") && Color(0);
    } else if (verb_ == "bkmode") {
        static const Named modes[] = {{"opaque", 1}, {"transparent", 0}};
        ok = Count(1, 1, "opaque or transparent") && Word(0, modes, "background mode");
    } else if (verb_ == "line") {
        ok = Count(4, 4, "4 numbers (x1 y1 x2 y2)") && Numbers(0, 4);
    } else if (verb_ == "polyline") {
        ok = pairs(2, "at least 2 points (x y pairs)");
    } else if (verb_ == "polygon") {
        ok = pairs(3, "at least 3 points (x y pairs)");
    } else if (verb_ == "rect" || verb_ == "ellipse") {
        ok = Count(4, 4, "4 numbers (left top right bottom)") && Numbers(0, 4);
    } else if (verb_ == "paint") {
        if (n == 0 || n % 4)
            ok = Fail("paint needs rectangles of 4 numbers (left top right bottom), got " + std::to_string(n) +
                      " numbers");
        else
            ok = Numbers(0, n);
    } else if (verb_ == "patblt") {
        ok = Count(5, 5, "4 numbers (left top right bottom) and a raster operation") && Numbers(0, 4);
        // The raster operation is stored as the fifth argument, after the four numbers, and Run
        // reads it by that position and not through Option().
        ULONG v = 0;
        if (ok && !RopValue(Lower(Arg(4).text), &v))
            ok = Fail("'" + Arg(4).text + "' is not a raster operation (" + Choices(kRops) + " or 0xNN)");
        if (ok) {
            ScriptArg a;
            a.kind = ScriptArg::Word;
            a.text = "rop";
            a.number = v;
            cmd->args.push_back(a);
        }
    } else if (verb_ == "text") {
        ok = Count(3, 3, "2 numbers (x y) and a string") && Numbers(0, 2);
        if (ok) String(2);
    } else if (verb_ == "bitmap" || verb_ == "stretch") {
        // The file name is stored first, so the rectangle sits in args 1 to 4 and the options
        // follow from 5. The upper limit of 7 leaves room for two options, but "stretch" takes no
        // raster operation, so BitmapOptions accepts just a format there.
        ok = Count(5, 7, "a file, 4 numbers (left top right bottom) and options");
        if (ok) String(0);
        ok = ok && Numbers(1, 5) && BitmapOptions(5, verb_ == "bitmap");
    } else if (verb_ == "copybits") {
        ok = Count(3, 4, "a file, 2 numbers (x y) and an optional format");
        if (ok) String(0);
        ok = ok && Numbers(1, 3) && BitmapOptions(3, false);
    } else if (verb_ == "plgblt") {
        ok = Count(7, 8, "a file, 6 numbers (x0 y0 x1 y1 x2 y2) and an optional format");
        if (ok) String(0);
        ok = ok && Numbers(1, 7) && BitmapOptions(7, false);
    } else if (verb_ == "alphablend") {
        ok = Count(6, 6, "a file, 4 numbers (left top right bottom) and an alpha 0..255");
        if (ok) String(0);
        ok = ok && Numbers(1, 5) && Number(5, false);
        // The range check keeps the later cast to BYTE from wrapping. A fraction is allowed and is
        // cut off there, so 127.5 draws as 127.
        if (ok && !(cmd->args.back().number >= 0 && cmd->args.back().number <= 255))
            ok = Fail("alpha must be between 0 and 255");
    } else if (verb_ == "transparent") {
        ok = Count(6, 7, "a file, 4 numbers (left top right bottom), the transparent colour and an optional format");
        if (ok) String(0);
        ok = ok && Numbers(1, 5) && Color(5) && BitmapOptions(6, false);
    } else if (verb_ == "gradient") {
        static const Named dirs[] = {{"horizontal", 0}, {"vertical", 1}};
        ok = Count(6, 7, "4 numbers (left top right bottom), 2 colours and an optional direction") && Numbers(0, 4) &&
             Color(4) && Color(5) && (n < 7 || Word(6, dirs, "direction"));
    } else if (verb_ == "triangle") {
        ok = Count(9, 9, "3 corners, each x y colour");
        // Corners are stored as x, y, colour three times over, so the colours land in args 2, 5
        // and 8, where Run picks them up.
        for (size_t i = 0; ok && i < 9; i += 3) ok = Number(i) && Number(i + 1) && Color(i + 2);
    } else if (verb_ == "image") {
        static const Named fits[] = {{"fit", 1}, {"actual", 0}};
        ok = Count(1, 2, "a file and optional fit or actual");
        if (ok) String(0);
        ok = ok && (n < 2 || Word(1, fits, "placement"));
    } else {
        ok = Fail("unknown command '" + toks_[0].text + "'");
    }
    if (!ok) *error = err_;
    return ok;
}

}  // namespace

// Builds the result in a local script and moves it to *out at the end, so on failure *out keeps
// its old commands. Parsing stops at the first bad line. Lengths are converted with dpi here,
// once, so a script must be parsed again for a device of another resolution; a dpi of 0 or less
// counts as 600.
bool ParseScript(const std::string& text, LONG dpi, Script* out, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    if (dpi <= 0) dpi = 600;
    Script script;
    // The folder for relative picture names is taken from *out and carried over, because the final
    // move replaces the whole object. A caller sets out->baseDir before the call, as
    // LoadScriptFile does.
    script.baseDir = out->baseDir;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::vector<Token> toks;
        std::string why;
        if (!Tokenize(line, &toks, &why)) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        if (toks.empty()) continue;
        ScriptCommand cmd;
        cmd.line = number;
        LineParser p(std::move(toks), dpi);
        if (!p.Parse(&cmd, &why)) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        script.commands.push_back(std::move(cmd));
    }
    *out = std::move(script);
    return true;
}

// Only the first line with tokens decides; later lines are not looked at. A text that begins "Line
// up here please" starts with a known verb but fails the argument check, so it is taken as plain
// text, as is a text with nothing but blanks and comments. The resolution of 600 matters merely
// for checking lengths with units.
bool StartsLikeScript(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<Token> toks;
        std::string why;
        if (!Tokenize(line, &toks, &why)) return false;
        if (toks.empty()) continue;
        ScriptCommand cmd;
        LineParser p(std::move(toks), 600);
        return p.Parse(&cmd, &why);
    }
    return false;
}

bool LoadScriptFile(const std::string& realPath, LONG dpi, Script* out, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    std::ifstream f(realPath, std::ios::binary);
    if (!f) {
        *error = "cannot open the script '" + realPath + "'";
        return false;
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    const size_t slash = realPath.rfind('/');
    // Has to be set before ParseScript, which copies it into the parsed script. It stays set even
    // if parsing then fails.
    out->baseDir = slash == std::string::npos ? "." : realPath.substr(0, slash);
    if (!ParseScript(ss.str(), dpi, out, error)) {
        *error = realPath + ": " + *error;
        return false;
    }
    return true;
}

// --- drawing ------------------------------------------------------------------------------

namespace {

// Must name the same verbs that Player::Run handles ahead of its "!draw" branch. Page counting
// depends on it: a verb missing here would open a first page of its own when it stands before the
// first "page".
bool IsState(const std::string& v) {
    static const char* const kState[] = {"pen",   "dash",        "cap",  "join", "brush",     "hatch",
                                         "pattern", "fillmode",  "mix",  "brushorigin", "clip", "font",
                                         "textcolor", "bkcolor", "bkmode"};
    for (const char* s : kState)
        if (v == s) return true;
    return false;
}

// Rounds to whole device units, halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
// Arguments keep their fraction until this point, so 10mm at 600 dpi is stored as 236.22 and drawn
// at 236.
LONG Px(const ScriptArg& a) { return ClampLong(a.number); }

// Keeps the corners in the order the script gives them, so left may exceed right; callers that
// need an ordered rectangle normalize it. Needs four arguments from index i on.
RECTL RectAt(const std::vector<ScriptArg>& a, size_t i) { return RECTL{Px(a[i]), Px(a[i + 1]), Px(a[i + 2]), Px(a[i + 3])}; }

std::vector<POINTL> PointsOf(const std::vector<ScriptArg>& a) {
    std::vector<POINTL> pts;
    for (size_t i = 0; i + 1 < a.size(); i += 2) pts.push_back(POINTL{Px(a[i]), Px(a[i + 1])});
    return pts;
}

// An option of the bitmap commands, or the default.
ULONG Option(const std::vector<ScriptArg>& a, const char* name, ULONG def) {
    // Testing the kind as well as the text keeps a picture file that happens to be called "format"
    // from being taken for the option, since file names are stored as String.
    for (const ScriptArg& x : a)
        if (x.kind == ScriptArg::Word && x.text == name) return static_cast<ULONG>(x.number);
    return def;
}

// Executes checked commands on one canvas. It keeps the pen between commands, while brush, clip,
// font and colours go straight to the canvas. Script and canvas are held by reference and must
// outlive it.
class Player {
public:
    Player(const Script& s, PageCanvas& c) : script_(s), canvas_(c) {}

    bool Run(const ScriptCommand& cmd, bool draw, std::string* why);

private:
    BitmapPtr Picture(const std::string& name, ULONG format, std::string* why);
    // Pen, dash, cap and join each change a part of pen_, and the whole pen is then set again, so
    // "cap flat" after "pen red 3" keeps the colour and the width.
    void ApplyPen() {
        Pen p = pen_;
        canvas_.SetPen(p);
    }

    const Script& script_;
    PageCanvas& canvas_;
    Pen pen_;
    // Saves loading and converting a picture again when commands repeat it. DrawScriptPage makes a
    // new Player for each call, so the cache lasts for one page.
    std::map<std::string, BitmapPtr> pictures_;
};

// Returns the picture in the wanted format, or in its own when format is 0. A relative name is
// looked up in the script's folder. On failure *why is set and nothing is cached, so a later use
// of the name tries again.
BitmapPtr Player::Picture(const std::string& name, ULONG format, std::string* why) {
    // The format is part of the key because the same file may be used in several: "a.png" as it is
    // and as 8bpp are two entries, each already converted.
    const std::string key = name + "|" + std::to_string(format);
    auto it = pictures_.find(key);
    if (it != pictures_.end()) return it->second;
    BitmapPtr bmp;
    if (!name.empty() && name[0] == '@') {
        bmp = BuiltinBitmap(name);
        if (!bmp) {
            *why = "'" + name + "' is not a built-in picture (@checker, @gradient, @gray or @alpha)";
            return nullptr;
        }
    } else {
        const std::string path =
            (!name.empty() && name[0] == '/') || script_.baseDir.empty() ? name : script_.baseDir + "/" + name;
        int dpi = 0;
        bmp = LoadImageFile(path, &dpi, why);
        if (!bmp) return nullptr;
    }
    if (format && bmp->format != format) {
        BitmapPtr conv = ConvertBitmap(*bmp, format);
        if (!conv) {
            *why = "'" + name + "' cannot be converted";
            return nullptr;
        }
        bmp = conv;
    }
    pictures_[key] = bmp;
    return bmp;
}

// Runs one command, trusting the counts and kinds that LineParser::Parse has checked. With draw
// false it applies state and skips the rest, so pictures of skipped pages are not opened, though a
// font that can't be set fails even there.
bool Player::Run(const ScriptCommand& cmd, bool draw, std::string* why) {
    const std::string& v = cmd.verb;
    const auto& a = cmd.args;
    canvas_.SetLine(cmd.line);
    if (v == "pen") {
        if (a[0].kind == ScriptArg::Word) {
            pen_.null = true;
        } else {
            pen_.null = false;
            pen_.color = a[0].color;
            // Without a width the pen goes back to 0 instead of keeping the earlier width.
            // Negative widths are accepted by the parser and raised to 0 here.
            pen_.width = a.size() > 1 ? static_cast<FLOAT>(std::max(0.0, a[1].number)) : 0.0f;
        }
        ApplyPen();
    } else if (v == "dash") {
        pen_.dash.clear();
        if (a[0].kind == ScriptArg::Number)
            for (const ScriptArg& x : a) pen_.dash.push_back(static_cast<FLOAT>(x.number));
        ApplyPen();
    } else if (v == "cap") {
        pen_.endCap = static_cast<ULONG>(a[0].number);
        ApplyPen();
    } else if (v == "join") {
        pen_.join = static_cast<ULONG>(a[0].number);
        // A limit below 1 is raised to 1. If the limit is left out, the one set earlier stays in
        // force.
        if (a.size() > 1) pen_.miterLimit = static_cast<FLOAT>(std::max(1.0, a[1].number));
        ApplyPen();
    } else if (v == "brush") {
        canvas_.SetBrush(a[0].kind == ScriptArg::Word ? Brush::Null() : Brush::Solid(a[0].color));
    } else if (v == "hatch") {
        canvas_.SetBrush(Brush::Hatch(static_cast<ULONG>(a[0].number), a[1].color,
                                      a.size() > 2 ? a[2].color : RGB(255, 255, 255)));
    } else if (v == "pattern") {
        std::array<BYTE, 8> rows{};
        for (size_t i = 0; i < 8; ++i) rows[i] = static_cast<BYTE>(a[i].number);
        canvas_.SetBrush(Brush::Pattern(rows, a.size() > 8 ? a[8].color : RGB(0, 0, 0),
                                        a.size() > 9 ? a[9].color : RGB(255, 255, 255)));
    } else if (v == "fillmode") {
        canvas_.SetFillMode(static_cast<FLONG>(a[0].number));
    } else if (v == "mix") {
        canvas_.SetMix(static_cast<ULONG>(a[0].number));
    } else if (v == "brushorigin") {
        canvas_.SetBrushOrigin(POINTL{Px(a[0]), Px(a[1])});
    } else if (v == "clip") {
        if (a[0].kind == ScriptArg::Word) {
            canvas_.ClearClip();
        } else {
            std::vector<RECTL> rects;
            for (size_t i = 0; i + 3 < a.size(); i += 4) rects.push_back(RectAt(a, i));
            canvas_.SetClip(rects);
        }
    } else if (v == "font") {
        Font f;
        f.family = a[0].text;
        f.points = a[1].number;
        for (size_t i = 2; i < a.size(); ++i) {
            if (a[i].text == "bold") f.bold = true;
            if (a[i].text == "italic") f.italic = true;
        }
        if (!canvas_.SetFont(f, why)) return false;
    } else if (v == "textcolor") {
        canvas_.SetTextColor(a[0].color);
    } else if (v == "bkcolor") {
        canvas_.SetBkColor(a[0].color);
    } else if (v == "bkmode") {
        canvas_.SetBkOpaque(a[0].number != 0);
    } else if (!draw) {
        // Everything above this branch is drawing state and runs for skipped pages too; everything
        // below puts marks on the page. A new command has to go on the right side, and a state
        // command into IsState as well.
        return true;
    } else if (v == "line") {
        canvas_.Line(Px(a[0]), Px(a[1]), Px(a[2]), Px(a[3]));
    } else if (v == "polyline") {
        canvas_.Polyline(PointsOf(a));
    } else if (v == "polygon") {
        canvas_.Polygon(PointsOf(a));
    } else if (v == "rect") {
        canvas_.Rectangle(RectAt(a, 0));
    } else if (v == "ellipse") {
        canvas_.Ellipse(RectAt(a, 0));
    } else if (v == "paint") {
        std::vector<RECTL> rects;
        for (size_t i = 0; i + 3 < a.size(); i += 4) rects.push_back(RectAt(a, i));
        canvas_.Paint(rects);
    } else if (v == "patblt") {
        canvas_.PatBlt(RectAt(a, 0), static_cast<ROP4>(a[4].number));
    } else if (v == "text") {
        if (!canvas_.Text(Px(a[0]), Px(a[1]), a[2].text, why)) return false;
    } else if (v == "bitmap" || v == "stretch" || v == "copybits" || v == "plgblt" || v == "alphablend" ||
               v == "transparent") {
        // Alphablend works on 32-bit pictures whatever the file holds; the others use the format
        // option, where 0 means no conversion.
        const ULONG format = v == "alphablend" ? BMF_32BPP : Option(a, "format", 0);
        BitmapPtr bmp = Picture(a[0].text, format, why);
        if (!bmp) return false;
        const RECTL all{0, 0, bmp->width, bmp->height};
        if (v == "copybits") {
            canvas_.CopyBits(POINTL{Px(a[1]), Px(a[2])}, bmp, all);
        } else if (v == "plgblt") {
            const POINTL pts[3] = {{Px(a[1]), Px(a[2])}, {Px(a[3]), Px(a[4])}, {Px(a[5]), Px(a[6])}};
            canvas_.PlgBlt(pts, bmp, all, HALFTONE);
        } else {
            // Normalizing lets the script give the corners in any order; swapped corners do not
            // mirror the picture. It also makes the width and height used below nonnegative.
            const RECTL dst = RectNormalize(RectAt(a, 1));
            if (v == "alphablend") {
                canvas_.AlphaBlend(dst, bmp, all, BLENDFUNCTION{AC_SRC_OVER, 0, static_cast<BYTE>(a[5].number), 0});
            } else if (v == "transparent") {
                canvas_.TransparentBlt(dst, bmp, all, a[5].color);
            } else if (v == "stretch") {
                canvas_.StretchBlt(dst, bmp, all, HALFTONE);
            } else {
                const ROP4 rop = Option(a, "rop", 0xCC);
                // A destination of exactly the picture's size is copied pixel for pixel, and
                // others are stretched. A 100 by 50 picture at 10 20 110 70 takes the first way;
                // at 10 20 111 70 it is stretched.
                if (dst.right - dst.left == bmp->width && dst.bottom - dst.top == bmp->height)
                    canvas_.BitBlt(dst, bmp, POINTL{0, 0}, rop);
                else
                    canvas_.StretchBlt(dst, bmp, all, HALFTONE, rop);
            }
        }
    } else if (v == "gradient") {
        canvas_.GradientRect(RectAt(a, 0), a[4].color, a[5].color, a.size() > 6 && a[6].number != 0);
    } else if (v == "triangle") {
        const POINTL pts[3] = {{Px(a[0]), Px(a[1])}, {Px(a[3]), Px(a[4])}, {Px(a[6]), Px(a[7])}};
        const COLORREF colors[3] = {a[2].color, a[5].color, a[8].color};
        canvas_.GradientTriangle(pts, colors);
    } else if (v == "image") {
        ImageOptions o;
        o.fitToPrintable = a.size() < 2 || a[1].number != 0;
        const std::string& name = a[0].text;
        const std::string path =
            (!name.empty() && name[0] == '/') || script_.baseDir.empty() ? name : script_.baseDir + "/" + name;
        if (!DrawImagePage(path, o, canvas_, why)) return false;
    } else if (v == "testpage") {
        if (!DrawTestPage(canvas_, why)) return false;
    }
    return true;
}

}  // namespace

// Counts each "page" command, plus one page if something is drawn before the first of them. State
// commands alone open no page, so a script of pens and brushes has none. The rule has to match the
// one in DrawScriptPage, or the last page would be lost or come out blank.
size_t ScriptPageCount(const Script& script) {
    size_t pages = 0;
    bool drawnBeforeFirst = false;
    for (const ScriptCommand& c : script.commands) {
        if (c.verb == "page")
            ++pages;
        else if (pages == 0 && !IsState(c.verb))
            drawnBeforeFirst = true;
    }
    if (drawnBeforeFirst) ++pages;
    return pages;
}

// Replays the script from its start for each page, so pages can be drawn in any order, given a
// canvas in its initial state. For "pen", "page", "line", "page", the pen does not start a page,
// the first "page" opens page 0, and the second moves on to page 1. An index past the end draws
// nothing and still returns true.
bool DrawScriptPage(const Script& script, size_t index, PageCanvas& canvas, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    Player player(script, canvas);
    // Page k: the drawing state of every earlier page carries over, the
    // drawing of page k alone is recorded.
    size_t page = 0;
    bool started = false;  // a drawing command or "page" has opened page 0
    for (const ScriptCommand& cmd : script.commands) {
        if (cmd.verb == "page") {
            // The first "page" adds a page only if something was drawn before it; otherwise it
            // just opens page 0, and no empty page comes out ahead of it.
            if (started) ++page;
            started = true;
            if (page > index) break;
            continue;
        }
        if (!IsState(cmd.verb)) started = true;
        if (page > index) break;
        std::string why;
        if (!player.Run(cmd, page == index, &why)) {
            *error = "line " + std::to_string(cmd.line) + ": " + why;
            return false;
        }
    }
    canvas.SetLine(0);
    return true;
}

// Prints the pages in order and stops at the first failure; pages already ended are not taken
// back. A script without pages starts none and returns true.
bool PrintScript(HostDC& dc, const Script& script, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    const size_t pages = ScriptPageCount(script);
    for (size_t i = 0; i < pages; ++i) {
        if (!dc.StartPage()) {
            *error = dc.Error();
            return false;
        }
        if (!DrawScriptPage(script, i, dc.Canvas(), error)) {
            // Closes the page that StartPage opened, even though its drawing failed. The result is
            // ignored so that *error keeps the script's message with its line number.
            dc.EndPage();
            return false;
        }
        if (!dc.EndPage()) {
            *error = "page " + std::to_string(i + 1) + ": " + dc.Error();
            return false;
        }
    }
    return true;
}

}  // namespace zplat::gdihost
