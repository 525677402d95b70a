// The watermark's font and the drawing of its text (see textbmp.h), with
// GDI: the font is made for the display's resolution, the line is measured
// and placed in its turned box, then drawn once in the centre or tiled.
#include "textbmp.h"

#include "common/dbg.h"
#include "win32/windows.h"
#include "win32/wingdi.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// EnumFontFamiliesExW: the character set of the first font of the face.
int FirstCharset(const LOGFONTW* font, const TEXTMETRICW* /*metrics*/, DWORD /*type*/, LPARAM lParam) {
    *reinterpret_cast<int*>(lParam) = font->lfCharSet;
    return 0;
}

// Restores what qvDrawWatermarkText changed in the context, on every path.
class TextState {
public:
    TextState(HDC hdc, HFONT font) : hdc_(hdc), font_(font) {
        oldFont_ = SelectObject(hdc, font);
        oldColor_ = SetTextColor(hdc, RGB(0, 0, 0));
        oldMode_ = SetBkMode(hdc, TRANSPARENT);
        oldAlign_ = SetTextAlign(hdc, TA_LEFT | TA_TOP);
    }
    ~TextState() {
        SetTextAlign(hdc_, oldAlign_);
        SetBkMode(hdc_, oldMode_);
        SetTextColor(hdc_, oldColor_);
        if (oldFont_) SelectObject(hdc_, oldFont_);
        DeleteObject(font_);
    }
    TextState(const TextState&) = delete;
    TextState& operator=(const TextState&) = delete;
    bool Selected() const { return oldFont_ != nullptr; }

private:
    HDC hdc_;
    HFONT font_;
    HGDIOBJ oldFont_ = nullptr;
    COLORREF oldColor_ = 0;
    int oldMode_ = 0;
    UINT oldAlign_ = 0;
};

// The characters of text (distinct code points, in order) that the font
// selected in hdc has no glyph for; none when the font can't be asked.
std::vector<char32_t> MissingCharacters(HDC hdc, const WCHAR* text, int len) {
    std::vector<char32_t> missing;
    std::vector<WORD> idx(static_cast<size_t>(len));
    if (len <= 0 || GetGlyphIndicesW(hdc, text, len, idx.data(), GGI_MARK_NONEXISTING_GLYPHS) == GDI_ERROR)
        return missing;
    for (int i = 0; i < len; ++i) {
        char32_t cp = text[i];
        const bool pair = cp >= 0xD800 && cp <= 0xDBFF && i + 1 < len && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
        if (pair) cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
        if (idx[static_cast<size_t>(i)] == 0xFFFF && std::find(missing.begin(), missing.end(), cp) == missing.end())
            missing.push_back(cp);
        if (pair) ++i;
    }
    return missing;
}

std::u16string Utf16Of(const std::vector<char32_t>& cps) {
    std::u16string s;
    for (char32_t c : cps) {
        if (c >= 0x10000) {
            s += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            s += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            s += static_cast<char16_t>(c);
        }
    }
    return s;
}

std::string Utf8Of(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

int CollectFamily(const LOGFONTW* font, const TEXTMETRICW* /*metrics*/, DWORD /*type*/, LPARAM lParam) {
    reinterpret_cast<std::vector<std::u16string>*>(lParam)->push_back(font->lfFaceName);
    return 1;
}

// The installed family that draws the most of `wanted` (all of them when
// one does), and in *left what none of them draws. Empty when no family
// draws any of them.
std::u16string FamilyFor(HDC hdc, const std::vector<char32_t>& wanted, std::vector<char32_t>* left) {
    *left = wanted;
    LOGFONTW all{};
    all.lfCharSet = DEFAULT_CHARSET;
    std::vector<std::u16string> families;
    EnumFontFamiliesExW(hdc, &all, CollectFamily, reinterpret_cast<LPARAM>(&families), 0);
    const std::u16string probe = Utf16Of(wanted);
    std::u16string best;
    for (const std::u16string& family : families) {
        LOGFONTW lf{};
        lf.lfHeight = 16;
        StringCchCopyW(lf.lfFaceName, LF_FACESIZE, family.c_str());
        HFONT f = CreateFontIndirectW(&lf);
        if (!f) continue;
        HGDIOBJ old = SelectObject(hdc, f);
        WCHAR face[LF_FACESIZE] = {};
        GetTextFaceW(hdc, LF_FACESIZE, face);
        // Only the family itself, not what a missing name falls back to.
        const bool same = lstrcmpiW(face, family.c_str()) == 0;
        std::vector<char32_t> still =
            same ? MissingCharacters(hdc, probe.c_str(), static_cast<int>(probe.size())) : wanted;
        if (old) SelectObject(hdc, old);
        DeleteObject(f);
        if (still.size() < left->size()) {
            *left = std::move(still);
            best = family;
            if (left->empty()) break;
        }
    }
    return best;
}

}  // namespace

HFONT qvCreateFont(HINSTANCE /*instance*/, HDC hdc, LPCWSTR faceName, int height, int width, int style,
                   int escapement, BOOL useLogicalDpi) {
    DbgScope scope(WSTR("qvCreateFont"));
    LOGFONTW lf{};
    if (faceName) StringCchCopyW(lf.lfFaceName, LF_FACESIZE, faceName);
    int charset = 0;
    EnumFontFamiliesExW(hdc, &lf, FirstCharset, reinterpret_cast<LPARAM>(&charset), 0);

    const int saved = SaveDC(hdc);
    SetViewportOrgEx(hdc, 0, 0, nullptr);
    SetWindowOrgEx(hdc, 0, 0, nullptr);
    auto restore = [&](HFONT font) {
        if (saved) RestoreDC(hdc, saved);
        return font;
    };
    int cxDpi = GetDeviceCaps(hdc, LOGPIXELSX);
    int cyDpi = GetDeviceCaps(hdc, LOGPIXELSY);
    if (!useLogicalDpi) {
        const int horzRes = GetDeviceCaps(hdc, HORZRES), horzSize = GetDeviceCaps(hdc, HORZSIZE);
        const int vertRes = GetDeviceCaps(hdc, VERTRES), vertSize = GetDeviceCaps(hdc, VERTSIZE);
        Dbg_Print(1, WSTR("HORZRES = %d"), horzRes);
        Dbg_Print(1, WSTR("HORZSIZE = %d"), horzSize);
        Dbg_Print(1, WSTR("VERTRES = %d"), vertRes);
        Dbg_Print(1, WSTR("VERTSIZE = %d"), vertSize);
        if (horzSize > 0 && horzRes > 0) cxDpi = static_cast<int>(std::lround(horzRes * 25.4 / horzSize));
        if (vertSize > 0 && vertRes > 0) cyDpi = static_cast<int>(std::lround(vertRes * 25.4 / vertSize));
        Dbg_Print(1, WSTR("cxDpi = %d"), cxDpi);
        Dbg_Print(1, WSTR("cyDpi = %d"), cyDpi);
    }
    const long long ptx = static_cast<long long>(width) * cxDpi / 72;
    const long long pty = static_cast<long long>(height) * cyDpi / 72;
    Dbg_Print(1, WSTR("pt.x = %d"), static_cast<int>(std::clamp<long long>(ptx, INT_MIN, INT_MAX)));
    Dbg_Print(1, WSTR("pt.y = %d"), static_cast<int>(std::clamp<long long>(pty, INT_MIN, INT_MAX)));
    const double lfh = std::fabs(static_cast<double>(pty)) / 10.0 + 0.5;
    if (lfh >= INT_MAX) {
        Dbg_Print(4, WSTR("lf.lfHeight too large"));
        SetLastError(ERROR_NOT_SUPPORTED);
        return restore(nullptr);
    }
    lf.lfHeight = static_cast<LONG>(lfh);
    Dbg_Print(1, WSTR("lf.lfHeight = %d"), lf.lfHeight);
    if (lf.lfHeight == 0) {
        // Too small to show at this resolution.
        SetLastError(ERROR_INVALID_PARAMETER);
        return restore(nullptr);
    }
    lf.lfEscapement = escapement;
    lf.lfOrientation = 0;
    lf.lfWidth = 0;
    lf.lfWeight = (style & SM_STYLE_BOLD) ? FW_BOLD : FW_DONTCARE;
    lf.lfItalic = (style & SM_STYLE_ITALIC) ? 1 : 0;
    lf.lfUnderline = (style & SM_STYLE_UNDERLINE) ? 1 : 0;
    lf.lfStrikeOut = (style & SM_STYLE_STRIKEOUT) ? 1 : 0;
    lf.lfCharSet = static_cast<BYTE>(charset);
    HFONT font = CreateFontIndirectW(&lf);
    if (font && width != 0 && pty != 0) {
        // A width asks for glyphs of that average width: the face's own
        // average width scaled by |pt.x| / |pt.y|.
        HGDIOBJ old = SelectObject(hdc, font);
        TEXTMETRICW tm{};
        const BOOL ok = GetTextMetricsW(hdc, &tm);
        if (old) SelectObject(hdc, old);
        if (ok) {
            Dbg_Print(1, WSTR("tm.tmAveCharWidth = %d"), tm.tmAveCharWidth);
            lf.lfWidth = static_cast<LONG>(std::fabs(static_cast<double>(ptx)) * tm.tmAveCharWidth /
                                               std::fabs(static_cast<double>(pty)) +
                                           0.5);
            DeleteObject(font);
            font = CreateFontIndirectW(&lf);
        }
    }
    Dbg_Print(1, WSTR("lf.lfWidth = %d"), lf.lfWidth);
    Dbg_Print(1, WSTR("lf.lfWeight = %d"), lf.lfWeight);
    Dbg_Print(1, WSTR("lf.lfHeight = %d"), lf.lfHeight);
    return restore(font);
}

bool SM_GetFontInfo(HDC hdc, SM_FONTINFO* info) {
    if (!info) return false;
    *info = SM_FONTINFO{};
    HGDIOBJ font = GetCurrentObject(hdc, OBJ_FONT);
    LOGFONTW lf{};
    TEXTMETRICW tm{};
    if (!font || !GetObjectW(font, sizeof lf, &lf) || !GetTextMetricsW(hdc, &tm)) return false;
    info->lfHeight = lf.lfHeight;
    info->lfWidth = lf.lfWidth;
    info->lfWeight = lf.lfWeight;
    info->ascent = tm.tmAscent;
    info->descent = tm.tmDescent;
    info->escapement = lf.lfEscapement;
    WCHAR face[LF_FACESIZE * 2] = {};
    if (GetTextFaceW(hdc, LF_FACESIZE * 2, face) > 0) info->family = face;
    return true;
}

int qvDrawWatermarkText(HINSTANCE instance, HDC hdc, const RECT* rect, const QovWM* wm, int /*sizeX*/,
                        int /*sizeY*/, int fontSizeScale, int /*layoutCount*/, SM_TEXTLAYOUT* layout) {
    DbgScope scope(WSTR("qvDrawWatermarkText"));
    if (layout) *layout = SM_TEXTLAYOUT{};
    if (!hdc || !rect || !wm || fontSizeScale <= 0) return 0;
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
    HFONT font = qvCreateFont(instance, hdc, face, static_cast<int>(fontHeight), 0, style, E, FALSE);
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
    // Characters the watermark's face can't draw: the installed family
    // that draws them takes its place; one that no installed font draws is
    // named in a warning (and shows as the face's missing-glyph box).
    {
        HGDIOBJ old = SelectObject(hdc, font);
        const std::vector<char32_t> missing = MissingCharacters(hdc, text, len);
        if (old) SelectObject(hdc, old);
        if (!missing.empty()) {
            std::vector<char32_t> left;
            const std::u16string family = FamilyFor(hdc, missing, &left);
            for (char32_t c : missing)
                Dbg_Print(1, WSTR("face %s has no glyph for U+%04X"), face, static_cast<unsigned>(c));
            if (!family.empty()) {
                HFONT other = qvCreateFont(instance, hdc, family.c_str(), static_cast<int>(fontHeight), 0, style, E, FALSE);
                if (other) {
                    Dbg_Print(1, WSTR("drawing with %s"), family.c_str());
                    DeleteObject(font);
                    font = other;
                }
            }
            for (char32_t c : left) {
                Dbg_Print(4, WSTR("no installed font can draw U+%04X"), static_cast<unsigned>(c));
                std::fprintf(stderr, "Zep7k1sm: warning: no installed font can draw '%s' (U+%04X) of the watermark text\n",
                             Utf8Of(c).c_str(), static_cast<unsigned>(c));
            }
        }
    }
    TextState state(hdc, font);
    if (!state.Selected()) {
        Dbg_Print(4, WSTR("SelectObject fail!"));
        return SM_TWM_ERR_DC;
    }
    Dbg_Print(1, WSTR("OutString len = %d"), len);
    if (layout) {
        layout->fontHeight = static_cast<int>(fontHeight);
        layout->escapement = E;
        layout->textLength = len;
        SM_GetFontInfo(hdc, &layout->font);
    }
    if (len == 0) return 0;

    SIZE extent{0, 0};
    if (!GetTextExtentPoint32W(hdc, text, len, &extent)) {
        Dbg_Print(4, WSTR("GetTextExtentPoint32W fail! %d"), static_cast<int>(GetLastError()));
        return GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? SM_TWM_ERR_ALLOC : SM_TWM_ERR_DC;
    }
    const int tx = extent.cx;
    const int ty = extent.cy;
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

    const int placement = QovWM_GetWord(wm, TYWM_OFF_PLACEMENT);
    long long drawn = 0;
    auto out = [&](long long x, long long y) {
        if (!ExtTextOutW(hdc, static_cast<int>(x), static_cast<int>(y), ETO_CLIPPED, rect, text,
                         static_cast<UINT>(len), nullptr)) {
            return false;
        }
        ++drawn;
        return true;
    };
    bool ok = true;
    if (placement == 0) {
        // The centre of the turned cell on the centre of the rectangle, so
        // that the ink (not only the baseline) is centred at every angle.
        const double c = std::cos(theta);
        const double s = std::sin(theta);
        const double cx = rect->left + W / 2.0 - (tx / 2.0 * c + ty / 2.0 * s);
        const double cy = rect->top + H / 2.0 - (-tx / 2.0 * s + ty / 2.0 * c);
        ok = out(std::lround(cx), std::lround(cy));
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
        // Whole copies only: as many columns and rows at these steps as
        // fit inside the rectangle with the whole turned cell of each copy
        // (no copy is cut at an edge), the grid centred. A text too large
        // for even one whole copy is drawn once in the centre.
        const long long xStep = static_cast<long long>(RW) + gap;
        const long long yStep = t + gap;
        const double c = std::cos(theta);
        const double s = std::sin(theta);
        // The cell's corners from the reference point (its top left corner,
        // turned counter-clockwise; device y grows downwards).
        const double cxs[4] = {0, tx * c, ty * s, tx * c + ty * s};
        const double cys[4] = {0, -tx * s, ty * c, -tx * s + ty * c};
        const long long minX = static_cast<long long>(std::floor(*std::min_element(cxs, cxs + 4)));
        const long long maxX = static_cast<long long>(std::ceil(*std::max_element(cxs, cxs + 4)));
        const long long minY = static_cast<long long>(std::floor(*std::min_element(cys, cys + 4)));
        const long long maxY = static_cast<long long>(std::ceil(*std::max_element(cys, cys + 4)));
        const long long cellW = maxX - minX, cellH = maxY - minY;
        const long long columns = cellW <= W ? (W - cellW) / xStep + 1 : 0;
        const long long rows = cellH <= H ? (H - cellH) / yStep + 1 : 0;
        Dbg_Print(1, WSTR("columns = %d, rows = %d"), static_cast<int>(std::min<long long>(columns, INT_MAX)),
                  static_cast<int>(std::min<long long>(rows, INT_MAX)));
        if (columns == 0 || rows == 0) {
            const double cx = rect->left + W / 2.0 - (tx / 2.0 * c + ty / 2.0 * s);
            const double cy = rect->top + H / 2.0 - (-tx / 2.0 * s + ty / 2.0 * c);
            ok = out(std::lround(cx), std::lround(cy));
        } else {
            const long long left = rect->left + (W - ((columns - 1) * xStep + cellW)) / 2 - minX;
            const long long top = rect->top + (H - ((rows - 1) * yStep + cellH)) / 2 - minY;
            Dbg_Print(1, WSTR("MoveX = %d, MoveY = %d"), static_cast<int>(left), static_cast<int>(top));
            for (long long i = 0; ok && i < columns; ++i)
                for (long long j = 0; ok && j < rows; ++j) ok = out(left + i * xStep, top + j * yStep);
        }
    }
    if (layout) layout->placements = static_cast<int>(std::min<long long>(drawn, INT_MAX));
    Dbg_Print(1, WSTR("ExtTextOutW = %d"), static_cast<int>(std::min<long long>(drawn, INT_MAX)));
    if (!ok) {
        Dbg_Print(4, WSTR("ExtTextOutW fail! %d"), static_cast<int>(GetLastError()));
        return GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? SM_TWM_ERR_ALLOC : SM_TWM_ERR_DC;
    }
    return 1;
}
