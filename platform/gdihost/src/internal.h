// Shared by the GDI host's sources: rectangle arithmetic, the font loader
// behind PageCanvas::SetFont/Text, and the replay of one operation.
#pragma once

#include "zplat/gdihost.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

namespace zplat::gdihost {

// --- rectangles (right and bottom exclusive) ---

inline bool RectEmpty(const RECTL& r) { return r.right <= r.left || r.bottom <= r.top; }
inline RECTL RectIntersect(const RECTL& a, const RECTL& b) {
    RECTL r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
    if (RectEmpty(r)) r = RECTL{0, 0, 0, 0};
    return r;
}
inline RECTL RectUnion(const RECTL& a, const RECTL& b) {
    if (RectEmpty(a)) return b;
    if (RectEmpty(b)) return a;
    return RECTL{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                 std::max(a.bottom, b.bottom)};
}
inline RECTL RectOffset(const RECTL& r, LONG dx, LONG dy) {
    return RECTL{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}
inline RECTL RectNormalize(const RECTL& r) {
    return RECTL{std::min(r.left, r.right), std::min(r.top, r.bottom), std::max(r.left, r.right),
                 std::max(r.top, r.bottom)};
}
inline bool RectContains(const RECTL& outer, const RECTL& inner) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}
inline LONG ClampLong(double v) {
    if (v != v) return 0;
    if (v <= static_cast<double>(INT_MIN / 32)) return INT_MIN / 32;
    if (v >= static_cast<double>(INT_MAX / 32)) return INT_MAX / 32;
    return static_cast<LONG>(v < 0 ? v - 0.5 : v + 0.5);
}

// Bytes per line of a format at a width, padded to 4.
LONG BitmapStride(LONG width, ULONG format);
int FormatBits(ULONG format);

// --- fonts ---

struct LoadedFont;
// Loads (or finds in the process-wide cache) a face at the size in pixels
// that `points` gives at dpiY.
std::shared_ptr<LoadedFont> LoadFont(const Font& font, LONG dpiX, LONG dpiY, std::string* error);
// Glyph bitmaps of a UTF-8 string laid out from the baseline origin (x, y).
// Glyphs that lie wholly outside *keep (when given) are not rendered, only
// stepped over: a long line of large text costs what shows of it.
std::shared_ptr<GlyphRun> RenderText(LoadedFont& font, LONG x, LONG y, const std::string& utf8, std::string* error,
                                     const RECTL* keep = nullptr);
// The file a font was loaded from (tests, messages).
std::string FontFile(const LoadedFont& font);

// UTF-8 to code points (invalid bytes become U+FFFD).
std::u32string DecodeUtf8(const std::string& s);

}  // namespace zplat::gdihost
