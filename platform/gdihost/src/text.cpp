// Fonts for the host's text, from the platform's text engine
// (zplat/textengine.h), the same that draws the user-mode GDI's text: a
// family at a size in points becomes a face at that em height in pixels of
// the device (wider per pixel when the horizontal resolution is the lower),
// and a string becomes one monochrome glyph bitmap a character, laid out
// along the baseline with the engine's advances.
#include "internal.h"

#include "win32/strings.h"
#include "zplat/textengine.h"

#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

namespace zplat::gdihost {

struct LoadedFont {
    zplat::text::FontPtr font;
    std::string file;
    LONG pixels = 0;  // em height
    LONG dpi = 600;
    ULONG uniq = 0;
};

namespace {

std::mutex& FontMutex() {
    static auto* m = new std::mutex();
    return *m;
}

using CacheKey = std::tuple<std::string, bool, bool, LONG, LONG, LONG>;
std::map<CacheKey, std::weak_ptr<LoadedFont>>& Cache() {
    static auto* m = new std::map<CacheKey, std::weak_ptr<LoadedFont>>();
    return *m;
}
ULONG g_nextUniq = 1;

}  // namespace

std::shared_ptr<LoadedFont> LoadFont(const Font& font, LONG dpiX, LONG dpiY, std::string* error) {
    std::lock_guard<std::mutex> lock(FontMutex());
    if (!(font.points > 0) || font.points > 2000) {
        *error = "font size must be between 0 and 2000 points";
        return nullptr;
    }
    if (dpiX <= 0) dpiX = 600;
    if (dpiY <= 0) dpiY = 600;
    const LONG pixels = std::max<LONG>(1, static_cast<LONG>(std::lround(font.points * dpiY / 72.0)));
    const CacheKey key{font.family, font.bold, font.italic, pixels, dpiX, dpiY};
    auto it = Cache().find(key);
    if (it != Cache().end()) {
        if (auto sp = it->second.lock()) return sp;
    }
    zplat::text::FontRequest request;
    request.face = Utf8ToUtf16(font.family);
    request.height = -pixels;
    request.weight = font.bold ? 700 : 400;
    request.italic = font.italic;
    // Horizontal resolution may differ from the vertical one (scaled
    // 1-bit output reports its own logical resolution).
    request.stretchX = static_cast<double>(dpiX) / static_cast<double>(dpiY);
    DWORD err = 0;
    auto made = zplat::text::Realize(request, &err);
    if (!made) {
        *error = "no font file found for '" + font.family + "' (nor DejaVu Sans)";
        return nullptr;
    }
    auto lf = std::make_shared<LoadedFont>();
    lf->font = std::move(made);
    lf->file = zplat::text::Metrics(*lf->font).file;
    lf->pixels = pixels;
    lf->dpi = dpiY;
    lf->uniq = g_nextUniq++;
    Cache()[key] = lf;
    return lf;
}

std::string FontFile(const LoadedFont& font) { return font.file; }

std::u32string DecodeUtf8(const std::string& s) {
    std::u32string out;
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int n = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        bool ok = true;
        for (int k = 1; ok && k <= n; ++k) {
            if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (!ok || cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<size_t>(n) + 1;
    }
    return out;
}

std::shared_ptr<GlyphRun> RenderText(LoadedFont& font, LONG x, LONG y, const std::string& utf8, std::string* error,
                                     const RECTL* keep) {
    auto run = std::make_shared<GlyphRun>();
    run->fontUniq = font.uniq;
    run->emHeight = font.pixels;
    run->dpi = font.dpi;
    for (char32_t cp : DecodeUtf8(utf8)) {
        if (cp == U'\n' || cp == U'\r') continue;
        if (cp < 0x10000) {
            run->text.push_back(static_cast<char16_t>(cp));
        } else {
            run->text.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            run->text.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    std::vector<zplat::text::GlyphImage> glyphs;
    LONG advance = 0;
    // The kept area relative to the line's start on the baseline.
    RECTL near{};
    if (keep) {
        near = RECTL{ClampLong(double(keep->left) - x), ClampLong(double(keep->top) - y),
                     ClampLong(double(keep->right) - x), ClampLong(double(keep->bottom) - y)};
    }
    if (!zplat::text::Glyphs(*font.font, run->text.data(), static_cast<int>(run->text.size()), &glyphs, &advance,
                             keep ? &near : nullptr)) {
        *error = "not enough memory for the text's glyphs";
        return nullptr;
    }
    for (zplat::text::GlyphImage& gi : glyphs) {
        if (gi.width <= 0 || gi.height <= 0) continue;
        GlyphImage g;
        g.hg = gi.index;
        g.pos = POINTL{x + gi.penX, y};
        g.origin = POINTL{gi.left, gi.top};
        g.size = SIZEL{gi.width, gi.height};
        g.rows = std::move(gi.rows);
        const RECTL box{g.pos.x + g.origin.x, g.pos.y + g.origin.y, g.pos.x + g.origin.x + g.size.cx,
                        g.pos.y + g.origin.y + g.size.cy};
        run->background = RectUnion(run->background, box);
        run->cxMax = std::max<ULONG>(run->cxMax, static_cast<ULONG>(g.size.cx));
        run->glyphs.push_back(std::move(g));
    }
    const zplat::text::FontMetrics& m = zplat::text::Metrics(*font.font);
    const LONG end = x + advance;
    run->cell = RECTL{std::min(x, end), y - m.ascent, std::max(x, end), y + m.descent};
    return run;
}

}  // namespace zplat::gdihost
