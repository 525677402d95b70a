// The text engine (see zplat/textengine.h): faces through fontconfig,
// outlines through FreeType, rasterised with the half-coverage rule.
//
// FreeType faces are not safe to share between threads: one mutex guards the
// library, the faces and every rendering. A font keeps the black runs of the
// last line it drew more than once, so that a line repeated at whole-pixel
// steps (a tiled watermark) is rasterised once and then painted.
#include "zplat/textengine.h"

#include "win32/kernel.h"
#include "win32/strings.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <tuple>

namespace zplat::text {

namespace {

// Finds a font file for a requested face, lays lines of text out as FreeType outlines and turns
// these into horizontal pixel runs for a caller's span function. Realize picks and scales the face
// and works out its metrics once; Extent, GlyphIndices, Draw and Glyphs then work on that Font.
// Draw has LayOut build outlines around the reference point and RenderAt move them into place, or
// replays runs kept earlier. The public functions that touch FreeType or fontconfig take the
// engine mutex themselves, so they must not be called with it held, nor from inside a span
// function.
constexpr double kPi = 3.14159265358979323846;
// A pixel is black when the outline covers at least this much of it (of 255).
constexpr int kCoverageBlack = 128;
// The rasteriser's span coordinates are 16-bit.
constexpr long kSpanLimit = 32000;
// Most runs a font keeps of a repeated line.
constexpr size_t kStampRunMax = 4u << 20;
// Slant of a simulated italic (tan of about 12 degrees, 16.16).
constexpr FT_Fixed kObliqueShear = 0x0366A;
// Stands in for a requested height of 0 and, being positive, counts as a cell height.
constexpr LONG kDefaultHeight = 16;
// Requests from this weight up are served as bold and reported as 700, lighter ones as regular and
// 400.
constexpr int kBoldWeight = 600;

// Allocated once and never deleted, so it can still be locked while static objects are being
// destroyed at exit. It is not recursive.
std::mutex& EngineMutex() {
    static auto* m = new std::mutex();
    return *m;
}

// The library lives until the process ends (fonts may outlive any scope).
FT_Library Library() {
    // A failed start is remembered as null and not tried again; Realize and FillQuad test for it.
    static FT_Library lib = [] {
        FT_Library l = nullptr;
        if (FT_Init_FreeType(&l) != 0) l = nullptr;
        return l;
    }();
    return lib;
}

// Makes one attempt per process and keeps its result. Families and, through MatchFace, Realize ask
// here before they use fontconfig.
bool FontconfigReady() {
    static bool ready = [] {
        const bool ok = FcInit() == FcTrue;
        // Given back at exit, so that leak checkers see a clean end.
        if (ok) std::atexit(FcFini);
        return ok;
    }();
    return ready;
}

// Metric-compatible substitutes of common faces, tried in order when the
// face itself is not installed.
struct Alias {
    const char* face;
    // A null entry means there is no second substitute; ResolveFace skips it.
    const char* subs[2];
};
const Alias kAliases[] = {
    {"Arial", {"Liberation Sans", "Arimo"}},
    {"Helvetica", {"Liberation Sans", "Arimo"}},
    {"Arial Narrow", {"Liberation Sans Narrow", nullptr}},
    {"Times New Roman", {"Liberation Serif", "Tinos"}},
    {"Times", {"Liberation Serif", "Tinos"}},
    {"Courier New", {"Liberation Mono", "Cousine"}},
    {"Courier", {"Liberation Mono", "Cousine"}},
    {"Calibri", {"Carlito", nullptr}},
    {"Cambria", {"Caladea", nullptr}},
    {"Georgia", {"Gelasio", nullptr}},
    {"Verdana", {"DejaVu Sans", nullptr}},
    {"Tahoma", {"DejaVu Sans", nullptr}},
};
// Replaces an empty face name. It is looked up like a requested name, so the substitutes in the
// table apply to it too.
constexpr const char* kDefaultFace = "Arial";
constexpr const char* kLastResortFace = "DejaVu Sans";

// Describes the face that was found, not the one asked for. Realize compares weight and slant,
// which are in fontconfig's units, with the request to decide what has to be simulated.
struct FaceChoice {
    std::string file;
    int index = 0;
    std::string family;
    int weight = FC_WEIGHT_REGULAR;
    int slant = FC_SLANT_ROMAN;
};

// Accepts a number stored as an integer or as a double, whose fraction is cut off. A missing value
// or one of another type gives the fallback.
int PatternInt(FcPattern* p, const char* key, int fallback) {
    int v = 0;
    if (FcPatternGetInteger(p, key, 0, &v) == FcResultMatch) return v;
    double d = 0;
    if (FcPatternGetDouble(p, key, 0, &d) == FcResultMatch) return static_cast<int>(d);
    return fallback;
}

// The face fontconfig finds for a family and style. With exact, only a
// face of that very family is taken.
bool MatchFace(const std::string& family, bool bold, bool italic, bool exact, FaceChoice& out) {
    if (!FontconfigReady()) return false;
    FcPattern* pat = FcPatternCreate();
    if (!pat) return false;
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pat, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
    // FcFontMatch expects a pattern that has been through both substitutions: the configured rules
    // first, then defaults for what is still unset.
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pat, &result);
    FcPatternDestroy(pat);
    if (!match) return false;
    bool ok = false;
    FcChar8* file = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file && *file) {
        std::string first;
        // fontconfig answers with its nearest face even when the family is not installed, so an
        // exact request has to check the names itself. A face can carry several family names; any
        // of them may match, ignoring case, but the first is the one reported.
        bool familyOk = !exact;
        FcChar8* fam = nullptr;
        for (int n = 0; FcPatternGetString(match, FC_FAMILY, n, &fam) == FcResultMatch; ++n) {
            if (n == 0) first = reinterpret_cast<const char*>(fam);
            if (FcStrCmpIgnoreCase(fam, reinterpret_cast<const FcChar8*>(family.c_str())) == 0) familyOk = true;
        }
        if (familyOk) {
            // The strings belong to the match pattern and have to be copied before it is
            // destroyed. out is written only on success, so a failed attempt leaves it as it was.
            out.file = reinterpret_cast<const char*>(file);
            out.index = PatternInt(match, FC_INDEX, 0);
            out.family = first;
            out.weight = PatternInt(match, FC_WEIGHT, FC_WEIGHT_REGULAR);
            out.slant = PatternInt(match, FC_SLANT, FC_SLANT_ROMAN);
            ok = true;
        }
    }
    FcPatternDestroy(match);
    return ok;
}

// The face for a face name: the face itself, a metric-compatible
// substitute, the system's best match, the last-resort face.
bool ResolveFace(const std::string& requested, bool bold, bool italic, FaceChoice& out) {
    const std::string face = requested.empty() ? std::string(kDefaultFace) : requested;
    // For "Calibri" this tries Calibri, then Carlito, both by exact name, then whatever fontconfig
    // thinks nearest to Calibri. The loose match has to come after the substitutes, as it accepts
    // almost any face and would hide them.
    if (MatchFace(face, bold, italic, true, out)) return true;
    for (const Alias& a : kAliases) {
        if (FcStrCmpIgnoreCase(reinterpret_cast<const FcChar8*>(a.face),
                               reinterpret_cast<const FcChar8*>(face.c_str())) != 0) {
            continue;
        }
        for (const char* sub : a.subs) {
            if (sub && MatchFace(sub, bold, italic, true, out)) return true;
        }
    }
    if (MatchFace(face, bold, italic, false, out)) return true;
    return MatchFace(kLastResortFace, bold, italic, false, out);
}

// Decodes UTF-16 to code points, each with the index of its first unit (an
// unpaired surrogate becomes U+FFFD).
struct CodePoint {
    FT_ULong cp;
    // Lets per-unit arrays such as dx and the advances be indexed from a code point.
    int unit;
};
std::vector<CodePoint> CodePoints(const char16_t* text, int length) {
    std::vector<CodePoint> cps;
    cps.reserve(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) {
        const int first = i;
        FT_ULong c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
            // step of i consumes the second half, so the pair makes one entry.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<FT_ULong>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        cps.push_back(CodePoint{c, first});
    }
    return cps;
}

// An outline owned by the library.
struct OwnedOutline {
    FT_Outline o{};
    bool valid = false;
    OwnedOutline() = default;
    OwnedOutline(const OwnedOutline&) = delete;
    OwnedOutline& operator=(const OwnedOutline&) = delete;
    // Both objects share the same point arrays after the copy, so the source gives up its claim;
    // otherwise they would be freed twice. Being noexcept, it lets a growing vector move its
    // elements.
    OwnedOutline(OwnedOutline&& other) noexcept : o(other.o), valid(other.valid) { other.valid = false; }
    ~OwnedOutline() {
        if (valid) FT_Outline_Done(Library(), &o);
    }
};

// One laid-out line: outlines in rasteriser coordinates (26.6, y up)
// relative to the reference point.
struct TextLine {
    std::vector<OwnedOutline> outlines;
};

// One row's pixels from x0 up to but not including x1. In a font's kept runs, y counts down and
// both axes are relative to the reference point.
struct Run {
    LONG y, x0, x1;
};

struct ClipSink {
    const SpanFn* fn;
    RECTL clip;
};
void ClipSpans(int y, int count, const FT_Span* spans, void* user) {
    auto* sink = static_cast<ClipSink*>(user);
    // Rasteriser rows count upwards and are named by their lower edge, so row 0, just above the
    // baseline, is device row -1. CollectSpans turns rows over in the same way.
    const LONG row = -y - 1;
    if (row < sink->clip.top || row >= sink->clip.bottom) return;
    for (int i = 0; i < count; ++i) {
        if (spans[i].coverage < kCoverageBlack) continue;
        const LONG x0 = std::max<LONG>(spans[i].x, sink->clip.left);
        const LONG x1 = std::min<LONG>(spans[i].x + spans[i].len, sink->clip.right);
        if (x0 < x1) (*sink->fn)(row, x0, x1);
    }
}

struct RunSink {
    std::vector<Run>* runs;
    bool overflow = false;
};
void CollectSpans(int y, int count, const FT_Span* spans, void* user) {
    auto* sink = static_cast<RunSink*>(user);
    // Once the copy is given up, the remaining spans are ignored and Draw throws the partial list
    // away.
    if (sink->overflow) return;
    for (int i = 0; i < count; ++i) {
        if (spans[i].coverage < kCoverageBlack) continue;
        if (sink->runs->size() >= kStampRunMax) {
            sink->overflow = true;
            return;
        }
        try {
            sink->runs->push_back(Run{-y - 1, spans[i].x, spans[i].x + spans[i].len});
        } catch (const std::bad_alloc&) {
            // Never through the rasteriser's frames: give up the copy.
            sink->overflow = true;
            return;
        }
    }
}

// Renders outline translated by (dx, dy) whole pixels (device coordinates).
void RenderAt(FT_Outline* o, long dx, long dy, FT_SpanFunc fn, void* user, const FT_BBox* clip) {
    // Outlines use 64 units to the pixel. Moving by whole pixels keeps each edge's position within
    // its pixel, and so the coverage, which is what lets kept runs stand for a fresh rendering.
    const FT_Pos ox = static_cast<FT_Pos>(dx) * 64;
    const FT_Pos oy = -static_cast<FT_Pos>(dy) * 64;
    FT_BBox cbox;
    FT_Outline_Get_CBox(o, &cbox);
    if (clip) {
        // The control box encloses the whole outline, though perhaps loosely, so an outline is
        // skipped only when it surely lies outside the clip.
        if (cbox.xMax + ox <= clip->xMin * 64 || cbox.xMin + ox >= clip->xMax * 64 ||
            cbox.yMax + oy <= clip->yMin * 64 || cbox.yMin + oy >= clip->yMax * 64) {
            return;
        }
    }
    FT_Outline_Translate(o, ox, oy);
    FT_Raster_Params params{};
    params.source = o;
    // Direct mode reports spans to the callback instead of filling a bitmap, and the clip box
    // takes effect only in this mode.
    params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | (clip ? FT_RASTER_FLAG_CLIP : 0);
    params.gray_spans = fn;
    params.user = user;
    if (clip) params.clip_box = *clip;
    FT_Outline_Render(Library(), o, &params);
    // Undoes the move, so that Draw can render the same outline once around the reference point
    // and again at its place.
    FT_Outline_Translate(o, -ox, -oy);
}

// Whole-line bounding box in pixels (rasteriser coordinates, y up).
FT_BBox LineBox(const TextLine& line) {
    // Starts inside out so that the first outline sets all four edges. If there is none, as for a
    // line of blanks, the box stays inverted and is returned as all zeros.
    FT_BBox box{LONG_MAX, LONG_MAX, LONG_MIN, LONG_MIN};
    for (const auto& ol : line.outlines) {
        FT_BBox b;
        FT_Outline_Get_CBox(const_cast<FT_Outline*>(&ol.o), &b);
        box.xMin = std::min(box.xMin, b.xMin);
        box.yMin = std::min(box.yMin, b.yMin);
        box.xMax = std::max(box.xMax, b.xMax);
        box.yMax = std::max(box.yMax, b.yMax);
    }
    if (box.xMin > box.xMax) return FT_BBox{0, 0, 0, 0};
    // Rounds outwards to whole pixels: -10 to 130 in 26.6 units becomes -1 to 3.
    return FT_BBox{box.xMin >> 6, box.yMin >> 6, (box.xMax + 63) >> 6, (box.yMax + 63) >> 6};
}

// The key of a drawn line, for the repeated-line runs.
using LineKey = std::tuple<std::u16string, std::vector<int>, LONG, LONG, LONG>;

}  // namespace

// Holds an open face together with what Realize worked out for it. Although they take a const
// Font, the engine's functions change the face's glyph slot and the mutable fields, so they do so
// under the engine mutex.
class Font {
public:
    ~Font() {
        if (face) FT_Done_Face(face);
    }
    FT_Face face = nullptr;
    FontMetrics metrics;
    bool underline = false;
    bool strikeOut = false;
    FT_Pos embolden = 0;  // 26.6; 0 = none
    double xScale = 1.0;  // horizontal scale (asked width, device stretch)
    // Decoration lines, in pixels from the top of the cell.
    LONG underlineTop = 0, underlineThick = 0, strikeTop = 0, strikeThick = 0;

    // The line drawn last and how often in a row; its runs once repeated.
    mutable LineKey lastKey;
    // 1 after a line's first draw; from 2 on Draw tries to keep the runs.
    mutable int repeats = 0;
    mutable bool haveRuns = false;
    mutable std::vector<Run> runs;
    // Encloses the runs in pixels with y up, unlike the runs themselves, whose y counts down.
    mutable FT_BBox runBox{0, 0, 0, 0};

    LONG Advance(FT_UInt gi) const;
    bool LayOut(const char16_t* text, int n, const DrawParams& p, TextLine& line) const;
    bool AddBar(TextLine& line, double u0, double u1, double v0, double v1, double c, double s) const;
};

// Gives the advance in whole pixels; the caller must hold the mutex, since loading replaces the
// face's glyph slot. linearHoriAdvance is 16.16 and unhinted. An advance of 9.56 rounds to 10, and
// an embolden of 38 adds (38 + 32) >> 6 = 1, making 11. LayOut rounds in the same way, which keeps
// measured and drawn widths equal; change both together.
LONG Font::Advance(FT_UInt gi) const {
    if (FT_Load_Glyph(face, gi, FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING) != 0) return 0;
    const LONG emboldenPx = static_cast<LONG>((embolden + 32) >> 6);
    return static_cast<LONG>(std::llround(static_cast<double>(face->glyph->linearHoriAdvance) / 65536.0 * xScale)) +
           (embolden ? emboldenPx : 0);
}

// A rectangle of the text's own coordinates (u along the baseline from the
// reference point, v down from the baseline) as an outline.
bool Font::AddBar(TextLine& line, double u0, double u1, double v0, double v1, double c, double s) const {
    OwnedOutline bar;
    if (FT_Outline_New(Library(), 4, 1, &bar.o) != 0) return false;
    // Set only after the library has made the outline, so that the destructor never releases one
    // that was not created.
    bar.valid = true;
    const double us[4] = {u0, u1, u1, u0};
    const double vs[4] = {v0, v0, v1, v1};
    for (int i = 0; i < 4; ++i) {
        // device (x, y down) = (u c + v s, -u s + v c); rasteriser y = -device y
        const double x = us[i] * c + vs[i] * s;
        const double y = us[i] * s - vs[i] * c;
        bar.o.points[i].x = static_cast<FT_Pos>(std::llround(x * 64));
        bar.o.points[i].y = static_cast<FT_Pos>(std::llround(y * 64));
        bar.o.tags[i] = FT_CURVE_TAG_ON;
    }
    // A contour is given by the index of its last point, here the fourth corner.
    bar.o.contours[0] = 3;
    line.outlines.push_back(std::move(bar));
    return true;
}

// Fills line with one outline for each glyph that has a shape, then one for each decoration bar,
// all relative to the reference point; p.x, p.y and p.clip play no part. false means an outline or
// memory could not be had.
bool Font::LayOut(const char16_t* text, int n, const DrawParams& p, TextLine& line) const {
    const double te = p.escapement * kPi / 1800.0, to = p.orientation * kPi / 1800.0;
    const double ce = std::cos(te), se = std::sin(te), co = std::cos(to), so = std::sin(to);
    // Turns counter-clockwise by the orientation in the y-up system of the outlines. The
    // escapement moves the pen and does not turn the glyphs.
    const FT_Matrix rot = {static_cast<FT_Fixed>(std::llround(co * 65536)),
                           static_cast<FT_Fixed>(std::llround(-so * 65536)),
                           static_cast<FT_Fixed>(std::llround(so * 65536)),
                           static_cast<FT_Fixed>(std::llround(co * 65536))};
    const FT_Matrix shear = {0x10000, kObliqueShear, 0, 0x10000};
    const FT_Matrix widen = {static_cast<FT_Fixed>(std::llround(xScale * 65536)), 0, 0, 0x10000};
    const double shift = p.shiftDown;
    const LONG emboldenPx = static_cast<LONG>((embolden + 32) >> 6);
    long long pen = 0;
    try {
        for (const CodePoint& c : CodePoints(text, n)) {
            const FT_UInt gi = FT_Get_Char_Index(face, c.cp);
            if (FT_Load_Glyph(face, gi, FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING) != 0) continue;
            FT_GlyphSlot slot = face->glyph;
            long long advance = std::llround(static_cast<double>(slot->linearHoriAdvance) / 65536.0 * xScale) +
                                (embolden ? emboldenPx : 0);
            if (p.dx) {
                // Given distances replace the font's own advances and are counted per UTF-16 unit,
                // so a surrogate pair takes the sum of its two entries: 10 and 0 make 10.
                advance = p.dx[c.unit];
                if (c.unit + 1 < n && text[c.unit] >= 0xD800 && text[c.unit] <= 0xDBFF) advance += p.dx[c.unit + 1];
            }
            // A blank has no outline and only moves the pen.
            if (slot->format == FT_GLYPH_FORMAT_OUTLINE && slot->outline.n_points > 0) {
                OwnedOutline ol;
                if (FT_Outline_New(Library(), slot->outline.n_points, slot->outline.n_contours, &ol.o) != 0) {
                    return false;
                }
                ol.valid = true;
                FT_Outline_Copy(&slot->outline, &ol.o);
                // The order matters: widening, slant and emboldening act along the glyph's own
                // axes, so they have to come before the rotation. The shift to the pen position
                // comes last, or it would be transformed too.
                if (xScale != 1.0) FT_Outline_Transform(&ol.o, &widen);
                if (metrics.simItalic) FT_Outline_Transform(&ol.o, &shear);
                if (embolden) FT_Outline_EmboldenXY(&ol.o, embolden, embolden);
                FT_Outline_Transform(&ol.o, &rot);
                // Glyph origin: pen along the escapement, the baseline shift
                // down the turned vertical.
                const double ox = pen * ce + shift * so;
                const double oy = pen * se - shift * co;
                FT_Outline_Translate(&ol.o, static_cast<FT_Pos>(std::llround(ox * 64)),
                                     static_cast<FT_Pos>(std::llround(oy * 64)));
                line.outlines.push_back(std::move(ol));
            }
            pen += advance;
        }
        // The bars span the distance the pen covered, given dx included, rather than the ink of
        // the glyphs.
        const double width = static_cast<double>(std::min<long long>(pen, INT_MAX));
        // Bars in cell coordinates (v down from the top of the cell).
        const double top = shift - metrics.ascent;
        if (width > 0 && underline &&
            !AddBar(line, 0, width, top + underlineTop, top + underlineTop + underlineThick, ce, se)) {
            return false;
        }
        if (width > 0 && strikeOut &&
            !AddBar(line, 0, width, top + strikeTop, top + strikeTop + strikeThick, ce, se)) {
            return false;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Opens and scales the best face for a request. On failure it returns null and writes the reason
// to error if that is given; on success error is left alone.
FontPtr Realize(const FontRequest& request, DWORD* error) {
    auto fail = [error](DWORD e) -> FontPtr {
        if (error) *error = e;
        return nullptr;
    };
    LONG height = request.height == 0 ? kDefaultHeight : request.height;
    // A positive height is that of the whole cell, a negative one that of the em square alone.
    const bool cellHeight = height > 0;
    const double asked = std::fabs(static_cast<double>(height));
    if (asked >= kSpanLimit) return fail(ERROR_NOT_SUPPORTED);
    const bool bold = request.weight >= kBoldWeight;
    // Declared before font, so that on a failing return the font and its face are released while
    // the mutex is still held.
    std::lock_guard<std::mutex> lock(EngineMutex());
    if (!Library()) return fail(ERROR_FILE_NOT_FOUND);
    FaceChoice choice;
    if (!ResolveFace(Utf16ToUtf8(request.face), bold, request.italic, choice)) return fail(ERROR_FILE_NOT_FOUND);
    std::shared_ptr<Font> font(new (std::nothrow) Font);
    if (!font) return fail(ERROR_NOT_ENOUGH_MEMORY);
    if (FT_New_Face(Library(), choice.file.c_str(), choice.index, &font->face) != 0 || !font->face) {
        font->face = nullptr;
        return fail(ERROR_FILE_NOT_FOUND);
    }
    FT_Face f = font->face;
    if (!FT_IS_SCALABLE(f) || f->units_per_EM == 0) return fail(ERROR_FILE_NOT_FOUND);
    FT_Select_Charmap(f, FT_ENCODING_UNICODE);
    const double upem = f->units_per_EM;
    // The cell: the face's Windows ascent and descent, as GDI measures it.
    double asc = 0, desc = 0;
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2));
    // FreeType marks a missing OS/2 table with version 0xFFFF. Without usable Windows values the
    // face's general ascender and descender serve, and failing those a split of 80 to 20 of the
    // em. Each branch leaves asc + desc above zero, which the division below needs.
    if (os2 && os2->version != 0xFFFF && os2->usWinAscent + os2->usWinDescent > 0) {
        asc = os2->usWinAscent;
        desc = os2->usWinDescent;
    } else if (f->ascender - f->descender > 0) {
        asc = f->ascender;
        desc = -f->descender;
    } else {
        asc = upem * 0.8;
        desc = upem * 0.2;
    }
    // With 2048 units to the em, asc 1854 and desc 434, height 16 gives 16 * 2048 / 2288 = 14.32
    // pixels to the em, while height -16 gives 16 and a cell of 17.875, rounded to 18.
    const double ppem = cellHeight ? asked * upem / (asc + desc) : asked;
    const double scale = ppem / upem;
    // At 72 dpi a point is a pixel, so the size can be passed as pixels in 26.6 form, fraction
    // included.
    if (FT_Set_Char_Size(f, 0, static_cast<FT_F26Dot6>(std::llround(ppem * 64)), 72, 72) != 0) {
        return fail(ERROR_FILE_NOT_FOUND);
    }
    const LONG cell = cellHeight ? height : static_cast<LONG>(std::lround((asc + desc) * scale));
    FontMetrics& m = font->metrics;
    m.height = cell;
    // The descent is what remains of the cell rather than rounded by itself, so that both always
    // add up to the height. In the example of height 16, ascent 12.97 becomes 13, descent 3 and
    // internal leading 16 - 14 = 2.
    m.ascent = std::clamp(static_cast<LONG>(std::lround(asc * scale)), LONG{0}, cell);
    m.descent = cell - m.ascent;
    m.internalLeading = std::max<LONG>(0, cell - static_cast<LONG>(std::lround(ppem)));
    const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(f, FT_SFNT_HHEA));
    if (hhea) {
        // Only the part of the line gap that the Windows cell has not already used up counts. With
        // a gap of 67 units and equal cell heights, a scale of 0.028 gives 1.88, so 2 pixels; a
        // negative rest becomes 0.
        const double gap = hhea->Line_Gap - ((asc + desc) - (hhea->Ascender - hhea->Descender));
        m.externalLeading = std::max<LONG>(0, static_cast<LONG>(std::lround(gap * scale)));
    }
    m.weight = bold ? 700 : 400;
    m.italic = request.italic;
    // A style is simulated only if the face found lacks it, so that a real bold is not thickened
    // again. An oblique face counts as italic already.
    m.simBold = bold && choice.weight < FC_WEIGHT_DEMIBOLD;
    m.simItalic = request.italic && choice.slant == FC_SLANT_ROMAN;
    m.family = Utf8ToUtf16(choice.family);
    m.file = choice.file;
    font->underline = request.underline;
    font->strikeOut = request.strikeOut;
    // One twenty-fourth of the em in 26.6 units: 14.32 pixels give 38, a little over half a pixel.
    if (m.simBold) font->embolden = static_cast<FT_Pos>(std::lround(ppem * 64 / 24));

    // Underline and strike-out from the face's own metrics.
    const double ulThick = f->underline_thickness > 0 ? f->underline_thickness : upem / 14.0;
    // The position is the centre of the line, negative below the baseline; hence half the
    // thickness is taken off below to reach the top edge. With ascent 13, centre 1.4 pixels below
    // the baseline and thickness 1, the top is 13 + 1.4 - 0.5 = 13.9, so row 14.
    const double ulCentre = f->underline_thickness > 0 ? f->underline_position : -upem / 10.0;
    font->underlineThick = std::max<LONG>(1, static_cast<LONG>(std::lround(ulThick * scale)));
    font->underlineTop =
        static_cast<LONG>(std::lround(m.ascent - ulCentre * scale - font->underlineThick / 2.0));
    double soSize = ulThick;
    // Unlike the underline's centre, this is the top edge of the bar, as in the OS/2 table. The
    // default puts the middle of the bar at 30 percent of the ascent.
    double soPos = asc * 0.3 + ulThick / 2;
    if (os2 && os2->version != 0xFFFF && os2->yStrikeoutSize > 0) {
        soSize = os2->yStrikeoutSize;
        soPos = os2->yStrikeoutPosition;
    }
    font->strikeThick = std::max<LONG>(1, static_cast<LONG>(std::lround(soSize * scale)));
    font->strikeTop = static_cast<LONG>(std::lround(m.ascent - soPos * scale));

    // The face's own average width; an asked width scales the glyphs across.
    const LONG avg = os2 && os2->version != 0xFFFF && os2->xAvgCharWidth > 0
                         ? static_cast<LONG>(std::lround(os2->xAvgCharWidth * scale))
                         : cell / 2;
    font->xScale = request.stretchX > 0 ? request.stretchX : 1.0;
    // An asked width wins over the device stretch and its sign is ignored. With a natural average
    // of 6, width 9 scales the glyphs by 1.5, and 9 is reported as the average.
    if (request.width != 0 && avg > 0) font->xScale = std::fabs(static_cast<double>(request.width)) / avg;
    m.avgCharWidth = request.width != 0 ? std::labs(request.width) : static_cast<LONG>(std::lround(avg * font->xScale));
    m.maxCharWidth = static_cast<LONG>(std::lround((f->bbox.xMax - f->bbox.xMin) * scale * font->xScale));
    return font;
}

const FontMetrics& Metrics(const Font& font) { return font.metrics; }

// Adds up the rounded advances and caps the sum at INT_MAX. If asked for, advances gets one entry
// per UTF-16 unit, with the second half of a pair at 0, so that summing over units gives the same
// width.
LONG Extent(const Font& font, const char16_t* text, int n, std::vector<LONG>* advances) {
    if (advances) advances->assign(static_cast<size_t>(std::max(n, 0)), 0);
    if (!text || n <= 0) return 0;
    std::lock_guard<std::mutex> lock(EngineMutex());
    long long pen = 0;
    for (const CodePoint& c : CodePoints(text, n)) {
        const LONG a = font.Advance(FT_Get_Char_Index(font.face, c.cp));
        if (advances) (*advances)[static_cast<size_t>(c.unit)] = a;
        pen += a;
    }
    return static_cast<LONG>(std::min<long long>(pen, INT_MAX));
}

void GlyphIndices(const Font& font, const char16_t* text, int n, std::vector<UINT>* out) {
    if (!out) return;
    out->assign(static_cast<size_t>(std::max(n, 0)), 0);
    if (!text || n <= 0) return;
    std::lock_guard<std::mutex> lock(EngineMutex());
    const std::vector<CodePoint> cps = CodePoints(text, n);
    for (size_t k = 0; k < cps.size(); ++k) {
        // Both halves of a pair get the index of their code point, so the result keeps one entry
        // for every unit of the text.
        const int end = k + 1 < cps.size() ? cps[k + 1].unit : n;
        const UINT index = FT_Get_Char_Index(font.face, cps[k].cp);
        for (int u = cps[k].unit; u < end; ++u) (*out)[static_cast<size_t>(u)] = index;
    }
}

// Hands the line's black pixels to span as clipped rows, with the mutex held throughout. An empty
// text or clip is a success and leaves the kept line untouched; false means the line could not be
// laid out or keyed.
bool Draw(const Font& font, const char16_t* text, int n, const DrawParams& p, const SpanFn& span) {
    if (!text || n <= 0) return true;
    const RECTL& clip = p.clip;
    if (clip.left >= clip.right || clip.top >= clip.bottom) return true;
    std::lock_guard<std::mutex> lock(EngineMutex());
    LineKey key;
    try {
        // Holds what shapes the line: text, distances, baseline shift and angles. Position and
        // clip are left out on purpose, so that the same line drawn elsewhere still matches.
        // Anything new that changes the outlines must be added here, or stale runs would be
        // painted.
        key = LineKey{std::u16string(text, static_cast<size_t>(n)),
                      p.dx ? std::vector<int>(p.dx, p.dx + n) : std::vector<int>(), p.shiftDown, p.escapement,
                      p.orientation};
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (font.haveRuns && key == font.lastKey) {
        // Painted from the runs of the line: the same pixels as rasterising
        // it again, since the line only moves by whole pixels.
        const FT_BBox& box = font.runBox;
        const long left = box.xMin, right = box.xMax, top = -box.yMax, bottom = -box.yMin;
        if (p.x + right <= clip.left || p.x + left >= clip.right || p.y + bottom <= clip.top ||
            p.y + top >= clip.bottom) {
            return true;
        }
        for (const Run& r : font.runs) {
            const long y = p.y + r.y;
            if (y < clip.top || y >= clip.bottom) continue;
            const long x0 = std::max<long>(p.x + r.x0, clip.left);
            const long x1 = std::min<long>(p.x + r.x1, clip.right);
            if (x0 < x1) span(static_cast<LONG>(y), static_cast<LONG>(x0), static_cast<LONG>(x1));
        }
        return true;
    }
    TextLine line;
    // Done before the kept key is replaced, so a failed layout leaves the earlier line and its
    // runs valid.
    if (!font.LayOut(text, n, p, line)) return false;
    // The first draw stores the key, the second also collects the runs, and from the third on the
    // branch above paints from them. A different line in between starts the count again.
    if (key == font.lastKey) {
        ++font.repeats;
    } else {
        font.lastKey = std::move(key);
        font.repeats = 1;
        font.haveRuns = false;
        font.runs.clear();
    }
    if (font.repeats >= 2) {
        // Drawn again: keep its runs for the next time.
        const FT_BBox box = LineBox(line);
        // Span coordinates are 16-bit, so a line reaching past the limit is not kept. haveRuns
        // then stays false and the line is rasterised at every draw.
        if (box.xMin > -kSpanLimit && box.xMax < kSpanLimit && box.yMin > -kSpanLimit && box.yMax < kSpanLimit) {
            std::vector<Run> runs;
            RunSink rs{&runs};
            for (auto& ol : line.outlines) {
                // Rendered at the reference point and clipped to the line's own box only, since
                // later draws may use another position and clip.
                RenderAt(&ol.o, 0, 0, CollectSpans, &rs, &box);
                if (rs.overflow) break;
            }
            if (!rs.overflow) {
                // Glyphs are rendered one after another, so the runs of a row lie scattered. The
                // merge below looks only at the last run kept and needs them ordered by row, then
                // by start.
                std::sort(runs.begin(), runs.end(),
                          [](const Run& a, const Run& b) { return a.y != b.y ? a.y < b.y : a.x0 < b.x0; });
                // Overlapping runs of a row become one (in place).
                size_t kept = 0;
                for (size_t i = 0; i < runs.size(); ++i) {
                    // Touching runs are joined as well: 0-4, 3-8 and 8-9 in one row become 0-9.
                    if (kept > 0 && runs[kept - 1].y == runs[i].y && runs[i].x0 <= runs[kept - 1].x1) {
                        runs[kept - 1].x1 = std::max(runs[kept - 1].x1, runs[i].x1);
                    } else {
                        runs[kept++] = runs[i];
                    }
                }
                runs.resize(kept);
                font.runs = std::move(runs);
                font.runBox = box;
                font.haveRuns = true;
            }
        }
    }
    ClipSink sink{&span, clip};
    // Turned over for the y-up rasteriser: device rows 10 to 20 become -20 to -10.
    const FT_BBox ftClip = {clip.left, -clip.bottom, clip.right, -clip.top};
    for (auto& ol : line.outlines) RenderAt(&ol.o, p.x, p.y, ClipSpans, &sink, &ftClip);
    return true;
}

// Fills a four-sided area given in device pixels, with the corners in order around its edge. It
// uses the same half-coverage rule as text. If no outline can be made, nothing is painted and
// nothing reported.
void FillQuad(const double xs[4], const double ys[4], const RECTL& clip, const SpanFn& span) {
    if (clip.left >= clip.right || clip.top >= clip.bottom) return;
    std::lock_guard<std::mutex> lock(EngineMutex());
    if (!Library()) return;
    OwnedOutline q;
    if (FT_Outline_New(Library(), 4, 1, &q.o) != 0) return;
    q.valid = true;
    for (int i = 0; i < 4; ++i) {
        q.o.points[i].x = static_cast<FT_Pos>(std::llround(xs[i] * 64));
        q.o.points[i].y = static_cast<FT_Pos>(std::llround(-ys[i] * 64));
        q.o.tags[i] = FT_CURVE_TAG_ON;
    }
    q.o.contours[0] = 3;
    ClipSink sink{&span, clip};
    const FT_BBox ftClip = {clip.left, -clip.bottom, clip.right, -clip.top};
    RenderAt(&q.o, 0, 0, ClipSpans, &sink, &ftClip);
}

// Makes a one-bit image of each glyph along with its pen position and index. Glyphs go through
// Draw one by one, so the font's kept line is replaced. On failure out holds the glyphs finished
// so far and advance stays 0.
bool Glyphs(const Font& font, const char16_t* text, int n, std::vector<GlyphImage>* out, LONG* advance,
            const RECTL* keep) {
    if (out) out->clear();
    if (advance) *advance = 0;
    if (!text || n <= 0 || !out) return true;
    std::vector<LONG> adv;
    // Taken before the loop because Extent locks the mutex itself; the entries per unit let the
    // pen step over pairs below.
    Extent(font, text, n, &adv);
    long long pen = 0;
    try {
        for (int i = 0; i < n; ++i) {
            if (text[i] >= 0xDC00 && text[i] <= 0xDFFF && i > 0 && text[i - 1] >= 0xD800 && text[i - 1] <= 0xDBFF) {
                continue;  // second half of a pair
            }
            const int units = (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < n) ? 2 : 1;
            if (keep) {
                // The glyph's room: its cell with the widest glyph and a
                // margin for slant, emboldening and overhangs.
                const FontMetrics& m = font.metrics;
                // For a height of 16 this is 10 pixels on every side. keep is measured from the
                // line's start on the baseline, y down.
                const long long margin = m.height / 2 + 2;
                const long long l = pen - margin, r = pen + m.maxCharWidth + margin;
                const long long t = -static_cast<long long>(m.ascent) - margin, b = m.descent + margin;
                if (r <= keep->left || l >= keep->right || b <= keep->top || t >= keep->bottom) {
                    // A glyph outside keep gets no image, but the pen still has to pass it, or the
                    // following glyphs would move left.
                    for (int k = 0; k < units; ++k) pen += adv[static_cast<size_t>(i + k)];
                    continue;
                }
            }
            // Each glyph drawn alone at a reference on its baseline; the
            // runs give its bitmap.
            // The rasteriser rounds negative coordinates its own way, so the
            // glyph is drawn where it lies at positive ones, as on a page,
            // and moved back.
            std::vector<Run> runs;
            DrawParams p;
            // A height of 16 puts the reference at (80, 96), which leaves room on the left for
            // overhangs and above for the ascent. The span function takes the offset off again.
            p.x = std::min<LONG>(font.metrics.height + 64, kSpanLimit / 4);
            p.y = std::min<LONG>(2 * font.metrics.height + 64, kSpanLimit / 2);
            p.clip = RECTL{0, 0, kSpanLimit - 1, kSpanLimit - 1};
            const LONG ox = p.x, oy = p.y;
            if (!Draw(font, text + i, units, p,
                      [&runs, ox, oy](LONG y, LONG x0, LONG x1) { runs.push_back(Run{y - oy, x0 - ox, x1 - ox}); })) {
                return false;
            }
            GlyphImage g;
            {
                // Locked only for this lookup: Draw has released the mutex by now and takes it
                // again for the next glyph.
                std::lock_guard<std::mutex> lock(EngineMutex());
                FT_ULong cp = text[i];
                if (units == 2) cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<FT_ULong>(text[i + 1]) - 0xDC00);
                g.index = FT_Get_Char_Index(font.face, cp);
            }
            g.penX = static_cast<LONG>(pen);
            // A blank leaves no runs and is still added, with just its index and pen position set
            // here.
            if (!runs.empty()) {
                LONG l = INT32_MAX, t = INT32_MAX, r = INT32_MIN, b = INT32_MIN;
                for (const Run& rn : runs) {
                    l = std::min(l, rn.x0);
                    r = std::max(r, rn.x1);
                    t = std::min(t, rn.y);
                    // The bottom edge is exclusive like x1, so the height below is a plain
                    // difference.
                    b = std::max(b, rn.y + 1);
                }
                g.left = l;
                g.top = t;
                g.width = r - l;
                g.height = b - t;
                // Rows are padded to whole bytes only: a width of 10 takes 2 bytes.
                const size_t stride = (static_cast<size_t>(g.width) + 7) / 8;
                g.rows.assign(stride * static_cast<size_t>(g.height), 0);
                for (const Run& rn : runs) {
                    BYTE* row = g.rows.data() + static_cast<size_t>(rn.y - t) * stride;
                    for (LONG x = rn.x0; x < rn.x1; ++x) {
                        const LONG gx = x - l;
                        // The leftmost pixel is the highest bit. Column 9 falls in byte 1 with
                        // mask 0x80 >> 1 = 0x40.
                        row[gx >> 3] = static_cast<BYTE>(row[gx >> 3] | (0x80u >> (gx & 7)));
                    }
                }
            }
            out->push_back(std::move(g));
            for (int k = 0; k < units; ++k) pen += adv[static_cast<size_t>(i + k)];
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (advance) *advance = static_cast<LONG>(std::min<long long>(pen, INT_MAX));
    return true;
}

// Lists the installed scalable faces of a family, or of all families if the name is empty. When
// fontconfig is not available or has no match, the list is empty.
std::vector<FamilyInfo> Families(const std::u16string& family) {
    std::vector<FamilyInfo> list;
    std::lock_guard<std::mutex> lock(EngineMutex());
    if (!FontconfigReady()) return list;
    FcPattern* pat = FcPatternCreate();
    if (!pat) return list;
    FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
    const std::string want = Utf16ToUtf8(family);
    if (!want.empty()) FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(want.c_str()));
    // FcFontList returns only the properties named here, so one that is read below has to be in
    // this list too.
    FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, FC_STYLE, FC_FILE, FC_WEIGHT, FC_SLANT, FC_SPACING, nullptr);
    FcFontSet* set = os ? FcFontList(nullptr, pat, os) : nullptr;
    if (set) {
        for (int i = 0; i < set->nfont; ++i) {
            FcPattern* p = set->fonts[i];
            FcChar8* fam = nullptr;
            FcChar8* style = nullptr;
            FcChar8* file = nullptr;
            if (FcPatternGetString(p, FC_FAMILY, 0, &fam) != FcResultMatch || !fam) continue;
            FamilyInfo fi;
            fi.family = Utf8ToUtf16(reinterpret_cast<const char*>(fam));
            if (FcPatternGetString(p, FC_STYLE, 0, &style) == FcResultMatch && style) {
                fi.style = Utf8ToUtf16(reinterpret_cast<const char*>(style));
            }
            if (FcPatternGetString(p, FC_FILE, 0, &file) == FcResultMatch && file) {
                fi.file = reinterpret_cast<const char*>(file);
            }
            // Reduced to the two weights that Realize also reports.
            fi.weight = PatternInt(p, FC_WEIGHT, FC_WEIGHT_REGULAR) >= FC_WEIGHT_DEMIBOLD ? 700 : 400;
            fi.italic = PatternInt(p, FC_SLANT, FC_SLANT_ROMAN) != FC_SLANT_ROMAN;
            // A face without a spacing value counts as proportional.
            fi.fixedPitch = PatternInt(p, FC_SPACING, FC_PROPORTIONAL) == FC_MONO;
            list.push_back(std::move(fi));
        }
        FcFontSetDestroy(set);
    }
    if (os) FcObjectSetDestroy(os);
    FcPatternDestroy(pat);
    // Keeps the faces of a family together, which EnumFontFamiliesExW relies on to report each
    // family once. Style and file make the order the same from call to call.
    std::sort(list.begin(), list.end(), [](const FamilyInfo& a, const FamilyInfo& b) {
        return std::tie(a.family, a.style, a.file) < std::tie(b.family, b.style, b.file);
    });
    return list;
}

}  // namespace zplat::text
