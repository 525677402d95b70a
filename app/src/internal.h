// Shared by the application side's sources: the built-in pictures and the
// rectangle arithmetic the inputs use.
#pragma once

#include "app/documents.h"

#include <algorithm>
#include <climits>
#include <string>

namespace zplat::gdihost {

// Right and bottom exclusive.
inline bool RectEmpty(const RECTL& r) { return r.right <= r.left || r.bottom <= r.top; }
inline RECTL RectNormalize(const RECTL& r) {
    return RECTL{std::min(r.left, r.right), std::min(r.top, r.bottom), std::max(r.left, r.right),
                 std::max(r.top, r.bottom)};
}
// Rounds to the nearest device unit, kept well inside the range that
// coordinate arithmetic may take without overflowing.
inline LONG ClampLong(double v) {
    if (v != v) return 0;
    if (v <= static_cast<double>(INT_MIN / 32)) return INT_MIN / 32;
    if (v >= static_cast<double>(INT_MAX / 32)) return INT_MAX / 32;
    return static_cast<LONG>(v < 0 ? v - 0.5 : v + 0.5);
}

// Built-in pictures ("@checker", "@gradient", "@gray", "@alpha") of the
// drawing script and the test page; null for an unknown name.
BitmapPtr BuiltinBitmap(const std::string& name);

// Whether the first line of the text that is neither blank nor a comment is
// a good drawing command: what tells a drawing script from plain text.
bool StartsLikeScript(const std::string& text);

}  // namespace zplat::gdihost
