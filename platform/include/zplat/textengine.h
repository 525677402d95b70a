// The platform's one text engine: fonts found through fontconfig, drawn with
// FreeType, with GDI's layout rules. The user-mode GDI (win32/wingdi.h) and
// the GDI host's glyph output both draw text through it, so a text looks the
// same wherever the package draws it.
//
// Layout rules, as GDI lays out text for the package's fonts:
//  - A face is matched by name (with metric-compatible substitutes for the
//    common faces, then the system's best match, then a last-resort face).
//  - A positive height is the cell height (ascent + descent of the face's
//    Windows metrics), a negative one the em height, 0 a default of 16.
//  - Bold (weight >= 600) and italic are simulated (emboldened or slanted
//    outlines) when the face found has no such style; underline and
//    strike-out come from the face's own metrics.
//  - Glyphs sit on whole-pixel advances (the unhinted advance rounded),
//    without kerning; outlines are not hinted.
//  - A pixel is black when the outline covers at least half of it.
//  - The pen moves along the escapement; glyphs are turned by the
//    orientation (counter-clockwise, tenths of a degree).
//
// Fonts are immutable once made and may be used from any thread.
#pragma once

#include "win32/types.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zplat::text {

struct FontRequest {
    std::u16string face;      // empty: the default face
    LONG height = 0;          // > 0 cell height, < 0 em height, 0 default (pixels)
    LONG width = 0;           // average glyph width asked for, 0 = the face's own (pixels)
    LONG weight = 0;          // 0 or 400 regular, >= 600 bold
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
    double stretchX = 1.0;    // extra horizontal scale (a device wider than tall per pixel)
};

struct FontMetrics {
    LONG height = 0;           // cell height
    LONG ascent = 0;           // above the baseline
    LONG descent = 0;          // below it
    LONG internalLeading = 0;  // cell height minus em height
    LONG externalLeading = 0;
    LONG avgCharWidth = 0;
    LONG maxCharWidth = 0;
    LONG weight = 400;
    bool italic = false;
    bool simBold = false;      // bold made by emboldening the outlines
    bool simItalic = false;    // italic made by slanting the outlines
    std::u16string family;     // family of the face used
    std::string file;          // its font file
};

class Font;
using FontPtr = std::shared_ptr<const Font>;

// A font for the request; nullptr with *error set (ERROR_FILE_NOT_FOUND when
// no face or no engine, ERROR_NOT_SUPPORTED for a size beyond the
// rasteriser, ERROR_NOT_ENOUGH_MEMORY).
FontPtr Realize(const FontRequest& request, DWORD* error);
const FontMetrics& Metrics(const Font& font);

// Advance width of n UTF-16 units of text (per unit in advances when given:
// the second unit of a surrogate pair advances 0).
LONG Extent(const Font& font, const char16_t* text, int n, std::vector<LONG>* advances = nullptr);

// The face's glyph index for each UTF-16 unit of text, 0 where the face has
// no glyph for the character (both units of a surrogate pair get the pair's
// index; an unpaired surrogate is U+FFFD).
void GlyphIndices(const Font& font, const char16_t* text, int n, std::vector<UINT>* out);

// Receives black runs x0..x1-1 of device row y.
using SpanFn = std::function<void(LONG y, LONG x0, LONG x1)>;

struct DrawParams {
    LONG x = 0, y = 0;       // reference point (device pixels)
    LONG shiftDown = 0;      // baseline below the reference point along the turned vertical
                             // (ascent: the reference is the top of the cell; 0: the baseline)
    LONG escapement = 0;     // pen direction, tenths of a degree counter-clockwise
    LONG orientation = 0;    // glyph direction
    const int* dx = nullptr; // advances per UTF-16 unit instead of the font's, or nullptr
    RECTL clip{0, 0, 0, 0};  // device rectangle, right and bottom exclusive
};
// Draws n units of text. false when memory is short.
bool Draw(const Font& font, const char16_t* text, int n, const DrawParams& p, const SpanFn& span);

// Fills a quadrilateral (device coordinates, any order around) with the same
// coverage rule, clipped: an opaque text background.
void FillQuad(const double xs[4], const double ys[4], const RECTL& clip, const SpanFn& span);

// One glyph as a 1-bit bitmap (most significant bit leftmost, rows of
// (width + 7) / 8 bytes), for outputs that take glyph images.
struct GlyphImage {
    UINT index = 0;          // glyph index in the face
    LONG penX = 0;           // pen position along the baseline from the start
    LONG left = 0, top = 0;  // the bitmap's top left from the pen position (y down)
    LONG width = 0, height = 0;
    std::vector<BYTE> rows;
};
// The glyphs of n units of text at escapement 0; *advance the line's width.
// With keep (relative to the pen's start on the baseline), a glyph whose
// cell lies wholly outside it is only stepped over, not rasterised: a long
// line of large text costs what shows of it.
bool Glyphs(const Font& font, const char16_t* text, int n, std::vector<GlyphImage>* out, LONG* advance,
            const RECTL* keep = nullptr);

struct FamilyInfo {
    std::u16string family;
    std::u16string style;
    std::string file;
    LONG weight = 400;
    bool italic = false;
    bool fixedPitch = false;
};
// Installed scalable faces, of one family (case ignored) or all of them
// when family is empty; sorted by family, then style.
std::vector<FamilyInfo> Families(const std::u16string& family);

}  // namespace zplat::text
