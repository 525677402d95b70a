// Fonts and the drawing of the watermark text (see textbmp.h).
//
// A font is realised as GDI realises a LOGFONT with a positive height: the
// face is matched by name through fontconfig (with metric-compatible
// substitutes for the common faces and the system's best match as the last
// resort), and scaled so that its cell height, ascent plus descent from the
// face's Windows metrics, is the requested height. Bold and italic are
// simulated (emboldened or slanted outlines) when the face found has no
// such style. Glyphs are placed on whole-pixel advances without kerning,
// as ExtTextOutW does, and the line is turned by the escapement around its
// reference point, the top left corner of its cell.
//
// Glyph outlines are rasterised with coverage: a pixel is black when the
// outline covers at least half of it, which gives the 1-bit look of
// non-antialiased text.
#include "textbmp.h"

#include "common/dbg.h"
#include "win32/windows.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
// A pixel is black when the outline covers at least this much of it (of 255).
constexpr int kCoverageBlack = 128;
// The rasteriser's span coordinates are 16-bit.
constexpr long kSpanLimit = 32000;
// Tiled lines drawn from one pre-rasterised copy when there are more than
// this many of them, and while the copy has at most kStampRunMax runs.
constexpr int kStampMinPlacements = 4;
constexpr size_t kStampRunMax = 4u << 20;
// Slant of a simulated italic (tan of about 12 degrees, 16.16).
constexpr FT_Fixed kObliqueShear = 0x0366A;
constexpr int kLogicalDpi = 96;

const SM_DISPLAY kDefaultDisplay = {1920, 508, 1080, 286};
SM_DISPLAY g_display = kDefaultDisplay;

// The FreeType library of the program, made on first use.
struct FtLibrary {
    FT_Library lib = nullptr;
    FtLibrary() {
        if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
    }
    ~FtLibrary() {
        if (lib) FT_Done_FreeType(lib);
    }
};
FT_Library Library() {
    static FtLibrary holder;
    return holder.lib;
}

// fontconfig's configuration, loaded on first use and released at exit.
struct Fontconfig {
    bool ready = false;
    Fontconfig() { ready = FcInit() == FcTrue; }
    ~Fontconfig() {
        if (ready) FcFini();
    }
};
bool FontconfigReady() {
    static Fontconfig holder;
    return holder.ready;
}

// Metric-compatible substitutes of common faces, tried in order when the
// face itself is not installed.
struct Alias {
    const char* face;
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
constexpr const char* kDefaultFace = "Arial";
constexpr const char* kLastResortFace = "DejaVu Sans";

struct FaceChoice {
    std::string file;
    int index = 0;
    std::string family;
    int weight = FC_WEIGHT_REGULAR;
    int slant = FC_SLANT_ROMAN;
};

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
        bool familyOk = !exact;
        FcChar8* fam = nullptr;
        for (int n = 0; FcPatternGetString(match, FC_FAMILY, n, &fam) == FcResultMatch; ++n) {
            if (n == 0) first = reinterpret_cast<const char*>(fam);
            if (FcStrCmpIgnoreCase(fam, reinterpret_cast<const FcChar8*>(family.c_str())) == 0) familyOk = true;
        }
        if (familyOk) {
            out.file = reinterpret_cast<const char*>(file);
            int index = 0;
            if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
            out.index = index;
            out.family = first;
            int weight = FC_WEIGHT_REGULAR;
            double dweight = 0;
            if (FcPatternGetInteger(match, FC_WEIGHT, 0, &weight) != FcResultMatch) {
                weight = FcPatternGetDouble(match, FC_WEIGHT, 0, &dweight) == FcResultMatch
                             ? static_cast<int>(dweight)
                             : FC_WEIGHT_REGULAR;
            }
            out.weight = weight;
            int slant = FC_SLANT_ROMAN;
            if (FcPatternGetInteger(match, FC_SLANT, 0, &slant) != FcResultMatch) slant = FC_SLANT_ROMAN;
            out.slant = slant;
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

// Decodes UTF-16 to code points (an unpaired surrogate becomes U+FFFD).
std::vector<FT_ULong> CodePoints(LPCWSTR text, int length) {
    std::vector<FT_ULong> cps;
    cps.reserve(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) {
        FT_ULong c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<FT_ULong>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        cps.push_back(c);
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
    OwnedOutline(OwnedOutline&& other) noexcept : o(other.o), valid(other.valid) { other.valid = false; }
    ~OwnedOutline() {
        if (valid) FT_Outline_Done(Library(), &o);
    }
};

// One laid-out line of text: outlines in rasteriser coordinates (26.6,
// y up) relative to the reference point.
struct TextLine {
    std::vector<OwnedOutline> outlines;
    int tx = 0;
    int ty = 0;
};

// Where spans go: the canvas, clipped.
struct CanvasSink {
    SM_CANVAS* canvas;
    RECT clip;  // device coordinates, right and bottom exclusive
};
// Or a list of runs relative to the reference point.
struct Run {
    int y;
    int x0;
    int x1;
};
struct RunSink {
    std::vector<Run>* runs;
    bool overflow = false;
};

void CanvasSpans(int y, int count, const FT_Span* spans, void* user) {
    auto* sink = static_cast<CanvasSink*>(user);
    const int row = -y - 1;
    if (row < sink->clip.top || row >= sink->clip.bottom) return;
    for (int i = 0; i < count; ++i) {
        if (spans[i].coverage < kCoverageBlack) continue;
        const int x0 = std::max<int>(spans[i].x, sink->clip.left);
        const int x1 = std::min<int>(spans[i].x + spans[i].len, sink->clip.right);
        if (x0 < x1) SM_CanvasBlackRun(sink->canvas, row, x0, x1);
    }
}

void CollectSpans(int y, int count, const FT_Span* spans, void* user) {
    auto* sink = static_cast<RunSink*>(user);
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
    const FT_Pos ox = static_cast<FT_Pos>(dx) * 64;
    const FT_Pos oy = -static_cast<FT_Pos>(dy) * 64;
    FT_BBox cbox;
    FT_Outline_Get_CBox(o, &cbox);
    if (clip) {
        if (cbox.xMax + ox <= clip->xMin * 64 || cbox.xMin + ox >= clip->xMax * 64 ||
            cbox.yMax + oy <= clip->yMin * 64 || cbox.yMin + oy >= clip->yMax * 64) {
            return;
        }
    }
    FT_Outline_Translate(o, ox, oy);
    FT_Raster_Params params{};
    params.source = o;
    params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | (clip ? FT_RASTER_FLAG_CLIP : 0);
    params.gray_spans = fn;
    params.user = user;
    if (clip) params.clip_box = *clip;
    FT_Outline_Render(Library(), o, &params);
    FT_Outline_Translate(o, -ox, -oy);
}

// Whole-line bounding box in pixels (rasteriser coordinates, y up).
FT_BBox LineBox(const TextLine& line) {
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
    return FT_BBox{box.xMin >> 6, box.yMin >> 6, (box.xMax + 63) >> 6, (box.yMax + 63) >> 6};
}

}  // namespace

struct SM_FONT {
    FT_Face face = nullptr;
    SM_FONTINFO info{};
    int style = 0;
    double ppem = 0;
    FT_Pos embolden = 0;  // 26.6; 0 = none
    double xScale = 1.0;  // horizontal scale for a requested width
    // Decoration lines, in pixels from the top of the cell.
    int underlineTop = 0;
    int underlineThick = 0;
    int strikeTop = 0;
    int strikeThick = 0;
    ~SM_FONT() {
        if (face) FT_Done_Face(face);
    }
};

void SM_SetDisplayMetrics(const SM_DISPLAY* display) { g_display = display ? *display : kDefaultDisplay; }

SM_FONT* qvCreateFont(HINSTANCE /*instance*/, LPCWSTR faceName, int height, int width, int style, int escapement,
                      BOOL useLogicalDpi) {
    DbgScope scope(WSTR("qvCreateFont"));
    int cxDpi = kLogicalDpi;
    int cyDpi = kLogicalDpi;
    if (!useLogicalDpi) {
        Dbg_Print(1, WSTR("HORZRES = %d"), g_display.horzRes);
        Dbg_Print(1, WSTR("HORZSIZE = %d"), g_display.horzSize);
        Dbg_Print(1, WSTR("VERTRES = %d"), g_display.vertRes);
        Dbg_Print(1, WSTR("VERTSIZE = %d"), g_display.vertSize);
        if (g_display.horzSize > 0 && g_display.horzRes > 0) {
            cxDpi = static_cast<int>(std::lround(g_display.horzRes * 25.4 / g_display.horzSize));
        }
        if (g_display.vertSize > 0 && g_display.vertRes > 0) {
            cyDpi = static_cast<int>(std::lround(g_display.vertRes * 25.4 / g_display.vertSize));
        }
        Dbg_Print(1, WSTR("cxDpi = %d"), cxDpi);
        Dbg_Print(1, WSTR("cyDpi = %d"), cyDpi);
    }
    const long long ptx = static_cast<long long>(width) * cxDpi / 72;
    const long long pty = static_cast<long long>(height) * cyDpi / 72;
    Dbg_Print(1, WSTR("pt.x = %d"), static_cast<int>(std::clamp<long long>(ptx, INT_MIN, INT_MAX)));
    Dbg_Print(1, WSTR("pt.y = %d"), static_cast<int>(std::clamp<long long>(pty, INT_MIN, INT_MAX)));
    // The reason of a failure is the thread's last error: ERROR_INVALID_PARAMETER
    // for a height of 0 (nothing to show), else the font can't be made.
    auto fail = [](DWORD err) -> SM_FONT* {
        SetLastError(err);
        return nullptr;
    };
    const double lfh = std::fabs(static_cast<double>(pty)) / 10.0 + 0.5;
    if (lfh >= kSpanLimit) {
        Dbg_Print(4, WSTR("lf.lfHeight too large"));
        return fail(ERROR_NOT_SUPPORTED);
    }
    const int lfHeight = static_cast<int>(lfh);
    Dbg_Print(1, WSTR("lf.lfHeight = %d"), lfHeight);
    if (lfHeight == 0) {
        // Too small to show at this resolution.
        return fail(ERROR_INVALID_PARAMETER);
    }
    const bool bold = (style & SM_STYLE_BOLD) != 0;
    const bool italic = (style & SM_STYLE_ITALIC) != 0;

    if (!Library()) {
        Dbg_Print(4, WSTR("FreeType init fail!"));
        return fail(ERROR_FILE_NOT_FOUND);
    }
    const std::string face = faceName ? Utf16ToUtf8(faceName) : std::string();
    FaceChoice choice;
    if (!ResolveFace(face, bold, italic, choice)) {
        Dbg_Print(4, WSTR("no font for face %s"), faceName ? faceName : WSTR(""));
        return fail(ERROR_FILE_NOT_FOUND);
    }
    std::unique_ptr<SM_FONT> font(new (std::nothrow) SM_FONT);
    if (!font) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (FT_New_Face(Library(), choice.file.c_str(), choice.index, &font->face) != 0 || !font->face) {
        font->face = nullptr;
        Dbg_Print(4, WSTR("load font %S fail!"), choice.file.c_str());
        return fail(ERROR_FILE_NOT_FOUND);
    }
    FT_Face f = font->face;
    if (!FT_IS_SCALABLE(f) || f->units_per_EM == 0) {
        Dbg_Print(4, WSTR("font %S not scalable!"), choice.file.c_str());
        return fail(ERROR_FILE_NOT_FOUND);
    }
    FT_Select_Charmap(f, FT_ENCODING_UNICODE);
    const double upem = f->units_per_EM;
    // The cell: the face's Windows ascent and descent, as GDI measures it.
    double asc = 0;
    double desc = 0;
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2));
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
    const double ppem = lfHeight * upem / (asc + desc);
    const double scale = ppem / upem;
    if (FT_Set_Char_Size(f, 0, static_cast<FT_F26Dot6>(std::llround(ppem * 64)), 72, 72) != 0) {
        Dbg_Print(4, WSTR("set font size fail!"));
        return fail(ERROR_FILE_NOT_FOUND);
    }
    font->ppem = ppem;
    font->style = style;
    SM_FONTINFO& info = font->info;
    info.lfHeight = lfHeight;
    info.lfWeight = bold ? 700 : 0;
    info.ascent = std::clamp(static_cast<int>(std::lround(asc * scale)), 0, lfHeight);
    info.descent = lfHeight - info.ascent;
    info.escapement = escapement;
    info.simBold = bold && choice.weight < FC_WEIGHT_DEMIBOLD;
    info.simItalic = italic && choice.slant == FC_SLANT_ROMAN;
    info.family = choice.family;
    info.file = choice.file;
    if (info.simBold) font->embolden = static_cast<FT_Pos>(std::lround(ppem * 64 / 24));

    // Underline and strike-out from the face's own metrics.
    const double ulThick = f->underline_thickness > 0 ? f->underline_thickness : upem / 14.0;
    const double ulCentre = f->underline_thickness > 0 ? f->underline_position : -upem / 10.0;
    font->underlineThick = std::max(1, static_cast<int>(std::lround(ulThick * scale)));
    font->underlineTop = static_cast<int>(std::lround(info.ascent - ulCentre * scale - font->underlineThick / 2.0));
    double soSize = ulThick;
    double soPos = asc * 0.3 + ulThick / 2;
    if (os2 && os2->version != 0xFFFF && os2->yStrikeoutSize > 0) {
        soSize = os2->yStrikeoutSize;
        soPos = os2->yStrikeoutPosition;
    }
    font->strikeThick = std::max(1, static_cast<int>(std::lround(soSize * scale)));
    font->strikeTop = static_cast<int>(std::lround(info.ascent - soPos * scale));

    int lfWidth = 0;
    if (width != 0 && pty != 0) {
        // A width asks for glyphs of that average width: the face's own
        // average width scaled by |pt.x| / |pt.y|.
        const int avg = os2 && os2->xAvgCharWidth > 0 ? static_cast<int>(std::lround(os2->xAvgCharWidth * scale))
                                                       : lfHeight / 2;
        Dbg_Print(1, WSTR("tm.tmAveCharWidth = %d"), avg);
        const double ratio = std::fabs(static_cast<double>(ptx)) / std::fabs(static_cast<double>(pty));
        lfWidth = static_cast<int>(ratio * avg + 0.5);
        if (avg > 0 && lfWidth > 0) font->xScale = static_cast<double>(lfWidth) / avg;
    }
    info.lfWidth = lfWidth;
    Dbg_Print(1, WSTR("lf.lfWidth = %d"), lfWidth);
    Dbg_Print(1, WSTR("lf.lfWeight = %d"), info.lfWeight);
    Dbg_Print(1, WSTR("lf.lfHeight = %d"), lfHeight);
    Dbg_Print(1, WSTR("face = %S"), info.family.c_str());
    return font.release();
}

void qvDeleteFont(SM_FONT* font) { delete font; }

bool SM_GetFontInfo(const SM_FONT* font, SM_FONTINFO* info) {
    if (!font || !info) return false;
    *info = font->info;
    return true;
}

namespace {

// A rectangle of the text's own coordinates (u along the baseline from the
// reference point, v down from the top of the cell) as an outline.
bool AddBar(TextLine& line, double u0, double u1, double v0, double v1, double c, double s) {
    OwnedOutline bar;
    if (FT_Outline_New(Library(), 4, 1, &bar.o) != 0) return false;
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
    bar.o.contours[0] = 3;
    line.outlines.push_back(std::move(bar));
    return true;
}

// Lays out the text in the font at escapement E. Returns false when memory
// or the font fails.
bool LayOut(const SM_FONT* font, LPCWSTR text, int length, int escapement, TextLine& line) {
    FT_Face f = font->face;
    const double theta = escapement * kPi / 1800.0;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    const FT_Matrix rot = {static_cast<FT_Fixed>(std::llround(c * 65536)),
                           static_cast<FT_Fixed>(std::llround(-s * 65536)),
                           static_cast<FT_Fixed>(std::llround(s * 65536)),
                           static_cast<FT_Fixed>(std::llround(c * 65536))};
    const FT_Matrix shear = {0x10000, kObliqueShear, 0, 0x10000};
    const FT_Matrix widen = {static_cast<FT_Fixed>(std::llround(font->xScale * 65536)), 0, 0, 0x10000};
    const int ascent = font->info.ascent;
    const int emboldenPx = static_cast<int>((font->embolden + 32) >> 6);
    long long pen = 0;
    try {
        for (FT_ULong cp : CodePoints(text, length)) {
            const FT_UInt gi = FT_Get_Char_Index(f, cp);
            if (FT_Load_Glyph(f, gi, FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING) != 0) continue;
            FT_GlyphSlot slot = f->glyph;
            const long long advance =
                std::llround(static_cast<double>(slot->linearHoriAdvance) / 65536.0 * font->xScale);
            if (slot->format == FT_GLYPH_FORMAT_OUTLINE && slot->outline.n_points > 0) {
                OwnedOutline ol;
                if (FT_Outline_New(Library(), slot->outline.n_points, slot->outline.n_contours, &ol.o) != 0) {
                    return false;
                }
                ol.valid = true;
                FT_Outline_Copy(&slot->outline, &ol.o);
                if (font->xScale != 1.0) FT_Outline_Transform(&ol.o, &widen);
                if (font->info.simItalic) FT_Outline_Transform(&ol.o, &shear);
                if (font->embolden) FT_Outline_EmboldenXY(&ol.o, font->embolden, font->embolden);
                FT_Outline_Transform(&ol.o, &rot);
                // Glyph origin: pen along the baseline, ascent down from the top.
                const double ox = pen * c + ascent * s;
                const double oy = pen * s - ascent * c;
                FT_Outline_Translate(&ol.o, static_cast<FT_Pos>(std::llround(ox * 64)),
                                     static_cast<FT_Pos>(std::llround(oy * 64)));
                line.outlines.push_back(std::move(ol));
            }
            pen += advance + (font->embolden ? emboldenPx : 0);
        }
        line.tx = static_cast<int>(std::min<long long>(pen, INT_MAX));
        line.ty = font->info.ascent + font->info.descent;
        if (line.tx > 0 && (font->style & SM_STYLE_UNDERLINE)) {
            if (!AddBar(line, 0, line.tx, font->underlineTop, font->underlineTop + font->underlineThick, c, s)) {
                return false;
            }
        }
        if (line.tx > 0 && (font->style & SM_STYLE_STRIKEOUT)) {
            if (!AddBar(line, 0, line.tx, font->strikeTop, font->strikeTop + font->strikeThick, c, s)) return false;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Draws the line at each of the count reference points that forEach
// enumerates (forEach(fn) calls fn(POINT) for each), clipped to clip.
template <class ForEach>
long long DrawLine(TextLine& line, SM_CANVAS* canvas, const RECT& clip, long long count, ForEach forEach) {
    CanvasSink sink{canvas, clip};
    const FT_BBox ftClip = {clip.left, -clip.bottom, clip.right, -clip.top};
    bool stamped = false;
    if (count > kStampMinPlacements) {
        // Many lines: rasterise once, then paint the runs at every point.
        // The result is the same as rasterising each (whole-pixel moves).
        const FT_BBox box = LineBox(line);
        if (box.xMin > -kSpanLimit && box.xMax < kSpanLimit && box.yMin > -kSpanLimit && box.yMax < kSpanLimit) {
            std::vector<Run> runs;
            RunSink rs{&runs};
            for (auto& ol : line.outlines) {
                RenderAt(&ol.o, 0, 0, CollectSpans, &rs, &box);
                if (rs.overflow) break;
            }
            if (!rs.overflow) {
                std::sort(runs.begin(), runs.end(),
                          [](const Run& a, const Run& b) { return a.y != b.y ? a.y < b.y : a.x0 < b.x0; });
                // Overlapping runs of a row become one (in place).
                size_t kept = 0;
                for (size_t i = 0; i < runs.size(); ++i) {
                    if (kept > 0 && runs[kept - 1].y == runs[i].y && runs[i].x0 <= runs[kept - 1].x1) {
                        runs[kept - 1].x1 = std::max(runs[kept - 1].x1, runs[i].x1);
                    } else {
                        runs[kept++] = runs[i];
                    }
                }
                runs.resize(kept);
                const std::vector<Run>& merged = runs;
                // Device box of the line relative to its reference point.
                const long left = box.xMin, right = box.xMax, top = -box.yMax, bottom = -box.yMin;
                forEach([&](const POINT& p) {
                    if (p.x + right <= clip.left || p.x + left >= clip.right || p.y + bottom <= clip.top ||
                        p.y + top >= clip.bottom) {
                        return;
                    }
                    for (const Run& r : merged) {
                        const long y = p.y + r.y;
                        if (y < clip.top || y >= clip.bottom) continue;
                        const long x0 = std::max<long>(p.x + r.x0, clip.left);
                        const long x1 = std::min<long>(p.x + r.x1, clip.right);
                        if (x0 < x1) SM_CanvasBlackRun(canvas, static_cast<int>(y), static_cast<int>(x0),
                                                       static_cast<int>(x1));
                    }
                });
                stamped = true;
            }
        }
    }
    if (!stamped) {
        forEach([&](const POINT& p) {
            for (auto& ol : line.outlines) RenderAt(&ol.o, p.x, p.y, CanvasSpans, &sink, &ftClip);
        });
    }
    return count;
}

}  // namespace

int SM_ExtTextOut(SM_CANVAS* canvas, const RECT* clip, int x, int y, const SM_FONT* font, LPCWSTR text, int length,
                  SIZE* extent) {
    if (extent) *extent = SIZE{0, 0};
    if (!canvas || !canvas->bits || !font || !text || length < 0) return 0;
    TextLine line;
    if (!LayOut(font, text, length, font->info.escapement, line)) return SM_TWM_ERR_ALLOC;
    if (extent) *extent = SIZE{line.tx, line.ty};
    RECT box{0, 0, canvas->width, canvas->height};
    if (clip) {
        box.left = std::max<LONG>(box.left, clip->left);
        box.top = std::max<LONG>(box.top, clip->top);
        box.right = std::min<LONG>(box.right, clip->right);
        box.bottom = std::min<LONG>(box.bottom, clip->bottom);
    }
    if (box.left >= box.right || box.top >= box.bottom) return 1;
    const POINT ref{x, y};
    DrawLine(line, canvas, box, 1, [&](auto&& fn) { fn(ref); });
    return 1;
}

int qvDrawWatermarkText(HINSTANCE instance, SM_CANVAS* canvas, const RECT* rect, const QovWM* wm, int /*sizeX*/,
                        int /*sizeY*/, int fontSizeScale, int /*layoutCount*/, SM_TEXTLAYOUT* layout) {
    DbgScope scope(WSTR("qvDrawWatermarkText"));
    if (layout) *layout = SM_TEXTLAYOUT{};
    if (!canvas || !canvas->bits || !rect || !wm || fontSizeScale <= 0) return 0;
    const long long W = static_cast<long long>(rect->right) - rect->left;
    const long long H = static_cast<long long>(rect->bottom) - rect->top;
    Dbg_Print(1, WSTR("szDrawRect.cx = %d"), static_cast<int>(W));
    Dbg_Print(1, WSTR("szDrawRect.cy = %d"), static_cast<int>(H));
    if (W <= 0 || H <= 0) return 0;

    const WORD fontSize = QovWM_GetWord(wm, TYWM_OFF_FONTSIZE);
    // Kept whole: a 16-bit height would wrap for large sizes at 1200 dpi.
    const long long fontHeight = static_cast<long long>(fontSize) * fontSizeScale;
    Dbg_Print(1, WSTR("lpWmark->wFontSize = %d"), fontSize);
    Dbg_Print(1, WSTR("nFontSizeScale = %d"), fontSizeScale);
    Dbg_Print(1, WSTR("iFontHeight = %d"), static_cast<int>(std::min<long long>(fontHeight, INT_MAX)));
    if (fontHeight > INT_MAX) return SM_TWM_ERR_DC;
    const int E = (QovWM_GetWord(wm, TYWM_OFF_ANGLE) * 10) % 3600;
    Dbg_Print(1, WSTR("iEscapement = %d"), E);

    WCHAR face[TYWM_FACE_CHARS];
    QovWM_GetFace(wm, face, TYWM_FACE_CHARS);
    const int style = QovWM_GetWord(wm, TYWM_OFF_STYLE);
    std::unique_ptr<SM_FONT, void (*)(SM_FONT*)> font(
        qvCreateFont(instance, face, static_cast<int>(fontHeight), 0, style, E, FALSE), qvDeleteFont);
    if (!font) {
        if (GetLastError() == ERROR_INVALID_PARAMETER) {
            Dbg_Print(1, WSTR("font height 0, nothing drawn"));
            return 0;
        }
        Dbg_Print(4, WSTR("qvCreateFont fail!"));
        return SM_TWM_ERR_DC;
    }
    WCHAR text[TYWM_STRING_CHARS];
    QovWM_GetText(wm, text, TYWM_STRING_CHARS);
    const int len = lstrlenW(text);
    Dbg_Print(1, WSTR("OutString len = %d"), len);
    if (layout) {
        layout->fontHeight = static_cast<int>(fontHeight);
        layout->escapement = E;
        layout->textLength = len;
        layout->font = font->info;
    }
    if (len == 0) return 0;

    TextLine line;
    if (!LayOut(font.get(), text, len, E, line)) {
        Dbg_Print(4, WSTR("text layout fail!"));
        return SM_TWM_ERR_ALLOC;
    }
    const int tx = line.tx;
    const int ty = line.ty;
    Dbg_Print(1, WSTR("szText.cx = %d"), tx);
    Dbg_Print(1, WSTR("szText.cy = %d"), ty);

    const double theta = E * kPi / 1800.0;
    const double cs = std::fabs(std::cos(theta));
    const double sn = std::fabs(std::sin(theta));
    const bool rightAngle = E % 900 == 0;
    const int RW = static_cast<int>(tx * cs) + (rightAngle ? static_cast<int>(ty * sn) : 0);
    const int RH = static_cast<int>(tx * sn) + (rightAngle ? static_cast<int>(ty * cs) : 0);
    Dbg_Print(1, WSTR("szRotateText.cx = %d"), RW);
    Dbg_Print(1, WSTR("szRotateText.cy = %d"), RH);
    if (layout) {
        layout->tx = tx;
        layout->ty = ty;
        layout->rw = RW;
        layout->rh = RH;
    }
    if (RW == 0 || RH == 0) return 0;

    int x0 = 0;
    int y0 = 0;
    if (E <= 900) {
        y0 = static_cast<int>(tx * sn);
    } else if (E <= 1800) {
        x0 = static_cast<int>(tx * cs);
        y0 = RH;
    } else if (E <= 2700) {
        x0 = RW;
        y0 = RH - static_cast<int>(tx * sn);
    } else {
        x0 = RW - static_cast<int>(tx * cs);
    }
    Dbg_Print(1, WSTR("iStartX = %d"), x0);
    Dbg_Print(1, WSTR("iStartY = %d"), y0);
    const long long centerH = (H - RH) / 2;
    Dbg_Print(1, WSTR("CenterH = %d"), static_cast<int>(centerH));

    // Clip: the rectangle, within the canvas.
    RECT clip;
    clip.left = std::max<LONG>(rect->left, 0);
    clip.top = std::max<LONG>(rect->top, 0);
    clip.right = std::min<LONG>(rect->right, canvas->width);
    clip.bottom = std::min<LONG>(rect->bottom, canvas->height);
    if (clip.left >= clip.right || clip.top >= clip.bottom) return 0;

    const int placement = QovWM_GetWord(wm, TYWM_OFF_PLACEMENT);
    long long drawn = 0;
    if (placement == 0) {
        // The centre of the turned cell on the centre of the rectangle, so
        // that the ink (not only the baseline) is centred at every angle.
        const double c = std::cos(theta);
        const double s = std::sin(theta);
        const double cx = rect->left + W / 2.0 - (tx / 2.0 * c + ty / 2.0 * s);
        const double cy = rect->top + H / 2.0 - (-tx / 2.0 * s + ty / 2.0 * c);
        const POINT ref{static_cast<LONG>(std::lround(cx)), static_cast<LONG>(std::lround(cy))};
        drawn = DrawLine(line, canvas, clip, 1, [&](auto&& fn) { fn(ref); });
    } else {
        const int gap = RW / len;
        double m = tx;
        if (cs >= 0.001) m = std::min<double>(tx, (ty + 1) / cs);
        const long long t = static_cast<long long>(m);
        Dbg_Print(1, WSTR("cosVal = %f"), cs);
        Dbg_Print(1, WSTR("txtSpace = %d"), gap);
        Dbg_Print(1, WSTR("maxMoveH = %d"), static_cast<int>(t));
        Dbg_Print(1, WSTR("fMoveH = %f"), m);
        if (t == 0) return 0;
        const long long firstRow =
            centerH - t * static_cast<long long>(std::ceil(static_cast<double>(centerH) / t)) - RH;
        Dbg_Print(1, WSTR("MoveY = %d"), static_cast<int>(firstRow));
        const long long xStep = static_cast<long long>(RW) + gap;
        const long long yStep = t + gap;
        const long long columns = (W + xStep - 1) / xStep;
        const long long rows = H > firstRow ? (H - firstRow + yStep - 1) / yStep : 0;
        drawn = DrawLine(line, canvas, clip, columns * rows, [&](auto&& fn) {
            for (long long x = 0; x < W; x += xStep) {
                for (long long row = firstRow; row < H; row += yStep) {
                    fn(POINT{static_cast<LONG>(rect->left + x + x0), static_cast<LONG>(rect->top + row + y0)});
                }
            }
        });
    }
    if (layout) layout->placements = static_cast<int>(std::min<long long>(drawn, INT_MAX));
    Dbg_Print(1, WSTR("ExtTextOutW = %d"), static_cast<int>(std::min<long long>(drawn, INT_MAX)));
    return 1;
}
