// Fonts for the host's text: fontconfig finds a file for a family name,
// FreeType renders monochrome glyph bitmaps at the device resolution, laid
// out along the baseline with the face's hinted advances and kerning.
//
// FreeType objects are not safe to share between threads, so one mutex
// guards the library, the face cache and every rendering.
#include "internal.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

namespace zplat::gdihost {

struct LoadedFont {
    FT_Face face = nullptr;
    std::string file;
    int index = 0;
    LONG pixels = 0;  // em height
    LONG dpi = 600;
    ULONG uniq = 0;
    ~LoadedFont() {
        if (face) FT_Done_Face(face);
    }
};

namespace {

std::mutex& FontMutex() {
    static auto* m = new std::mutex();
    return *m;
}

FT_Library Library(std::string* error) {
    static FT_Library lib = nullptr;
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
    }
    if (!lib) *error = "FreeType could not be initialised";
    return lib;
}

// The file fontconfig picks for a family with weight and slant.
bool MatchFont(const std::string& family, bool bold, bool italic, std::string* file, int* index) {
    static bool inited = false;
    if (!inited) {
        inited = FcInit() == FcTrue;
        // The configuration lives until the process ends; give it back then,
        // so that leak checkers see a clean exit.
        if (inited) std::atexit(FcFini);
    }
    if (!inited) return false;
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
    FcChar8* f = nullptr;
    int idx = 0;
    bool ok = FcPatternGetString(match, FC_FILE, 0, &f) == FcResultMatch && f;
    if (ok) {
        *file = reinterpret_cast<const char*>(f);
        if (FcPatternGetInteger(match, FC_INDEX, 0, &idx) != FcResultMatch) idx = 0;
        *index = idx;
    }
    FcPatternDestroy(match);
    return ok;
}

using CacheKey = std::tuple<std::string, int, LONG, LONG>;
std::map<CacheKey, std::weak_ptr<LoadedFont>>& Cache() {
    static auto* m = new std::map<CacheKey, std::weak_ptr<LoadedFont>>();
    return *m;
}
ULONG g_nextUniq = 1;

}  // namespace

std::shared_ptr<LoadedFont> LoadFont(const Font& font, LONG dpiX, LONG dpiY, std::string* error) {
    std::lock_guard<std::mutex> lock(FontMutex());
    FT_Library lib = Library(error);
    if (!lib) return nullptr;
    if (!(font.points > 0) || font.points > 2000) {
        *error = "font size must be between 0 and 2000 points";
        return nullptr;
    }
    if (dpiX <= 0) dpiX = 600;
    if (dpiY <= 0) dpiY = 600;
    const LONG pixels = std::max<LONG>(1, static_cast<LONG>(std::lround(font.points * dpiY / 72.0)));

    std::string file;
    int index = 0;
    std::vector<std::pair<std::string, int>> candidates;
    if (MatchFont(font.family, font.bold, font.italic, &file, &index)) candidates.emplace_back(file, index);
    if (MatchFont("DejaVu Sans", font.bold, font.italic, &file, &index)) candidates.emplace_back(file, index);
    for (const char* fixed : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}) candidates.emplace_back(fixed, 0);

    for (const auto& [path, idx] : candidates) {
        const CacheKey key{path, idx, pixels, dpiX};
        auto it = Cache().find(key);
        if (it != Cache().end()) {
            if (auto sp = it->second.lock()) return sp;
        }
        FT_Face face = nullptr;
        if (FT_New_Face(lib, path.c_str(), idx, &face) != 0) continue;
        // Horizontal resolution may differ from the vertical one (scaled
        // 1-bit output reports its own logical resolution).
        if (FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(font.points * 64)),
                             static_cast<FT_UInt>(dpiX), static_cast<FT_UInt>(dpiY)) != 0) {
            FT_Done_Face(face);
            continue;
        }
        auto lf = std::make_shared<LoadedFont>();
        lf->face = face;
        lf->file = path;
        lf->index = idx;
        lf->pixels = pixels;
        lf->dpi = dpiY;
        lf->uniq = g_nextUniq++;
        Cache()[key] = lf;
        return lf;
    }
    *error = "no font file found for '" + font.family + "' (nor DejaVu Sans)";
    return nullptr;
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
    std::lock_guard<std::mutex> lock(FontMutex());
    auto run = std::make_shared<GlyphRun>();
    run->fontUniq = font.uniq;
    run->emHeight = font.pixels;
    run->dpi = font.dpi;
    FT_Face face = font.face;
    const std::u32string text = DecodeUtf8(utf8);
    int64_t pen = static_cast<int64_t>(x) * 64;  // 26.6
    FT_UInt previous = 0;
    const bool kerning = FT_HAS_KERNING(face);
    for (char32_t cp : text) {
        if (cp == U'\n' || cp == U'\r') continue;
        if (cp < 0x10000) {
            run->text.push_back(static_cast<char16_t>(cp));
        } else {
            run->text.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            run->text.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
        const FT_UInt gi = FT_Get_Char_Index(face, cp);
        if (kerning && previous && gi) {
            FT_Vector delta{};
            if (FT_Get_Kerning(face, previous, gi, FT_KERNING_DEFAULT, &delta) == 0) pen += delta.x;
        }
        previous = gi;
        if (FT_Load_Glyph(face, gi, FT_LOAD_TARGET_MONO) != 0) {
            *error = "the font cannot render character U+" + std::to_string(static_cast<unsigned>(cp));
            return nullptr;
        }
        const FT_GlyphSlot slot = face->glyph;
        const LONG origin = static_cast<LONG>((pen + 32) >> 6);
        if (keep) {
            // The outline's box (26.6) with a pixel to spare for rounding.
            const FT_Glyph_Metrics& m = slot->metrics;
            const int64_t left = origin + (m.horiBearingX >> 6) - 1, top = y - ((m.horiBearingY + 63) >> 6) - 1;
            const int64_t right = left + ((m.width + 63) >> 6) + 3, bottom = top + ((m.height + 63) >> 6) + 3;
            if (right <= keep->left || left >= keep->right || bottom <= keep->top || top >= keep->bottom) {
                pen += slot->advance.x;
                continue;
            }
        }
        if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_MONO) != 0) {
            *error = "the font cannot render character U+" + std::to_string(static_cast<unsigned>(cp));
            return nullptr;
        }
        const FT_Bitmap& bm = slot->bitmap;
        if (bm.width > 0 && bm.rows > 0 && bm.pixel_mode == FT_PIXEL_MODE_MONO) {
            GlyphImage g;
            g.hg = gi;
            g.pos = POINTL{origin, y};
            g.origin = POINTL{slot->bitmap_left, -slot->bitmap_top};
            g.size = SIZEL{static_cast<LONG>(bm.width), static_cast<LONG>(bm.rows)};
            const size_t rowBytes = (bm.width + 7) / 8;
            g.rows.resize(rowBytes * bm.rows);
            for (unsigned r = 0; r < bm.rows; ++r) {
                const unsigned char* src =
                    bm.pitch >= 0 ? bm.buffer + static_cast<size_t>(r) * bm.pitch
                                  : bm.buffer + static_cast<size_t>(bm.rows - 1 - r) * static_cast<size_t>(-bm.pitch);
                std::copy(src, src + rowBytes, g.rows.begin() + static_cast<std::ptrdiff_t>(r * rowBytes));
            }
            const RECTL box{g.pos.x + g.origin.x, g.pos.y + g.origin.y, g.pos.x + g.origin.x + g.size.cx,
                            g.pos.y + g.origin.y + g.size.cy};
            run->background = RectUnion(run->background, box);
            run->cxMax = std::max<ULONG>(run->cxMax, static_cast<ULONG>(g.size.cx));
            run->glyphs.push_back(std::move(g));
        }
        pen += slot->advance.x;
    }
    const LONG ascent = static_cast<LONG>((face->size->metrics.ascender + 63) >> 6);
    const LONG descent = static_cast<LONG>((-face->size->metrics.descender + 63) >> 6);
    const LONG end = static_cast<LONG>((pen + 32) >> 6);
    run->cell = RECTL{std::min(x, end), y - ascent, std::max(x, end), y + descent};
    return run;
}

}  // namespace zplat::gdihost
