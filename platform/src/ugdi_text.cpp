// User-mode GDI text: fonts (CreateFontIndirectW, EnumFontFamiliesExW), their
// metrics and extents, and text output (ExtTextOutW, TextOutW, DrawTextW),
// all through the platform's text engine.
#include "ugdi_internal.h"

#include "win32/kernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using namespace zplat::ugdi;
namespace zt = zplat::text;

namespace {

// Puts the GDI font and text calls on top of the text engine. The calls on a device context take
// the lock, look the context up and, where they need the face, get it from RealizedFont; the
// engine then measures or draws. TextOutW forwards to ExtTextOutW, and this and DrawTextW turn
// their coordinates into device pixels and hand single lines to Output. Output reads alignment,
// colours, background mode and angles from the context's state, so that state must be right before
// it is called.
constexpr double kPi = 3.14159265358979323846;

// Stops at the first zero unit, so text must be non-null and terminated; DrawTextW tests the
// pointer before it calls.
int Length(LPCWSTR text) {
    int n = 0;
    while (text[n]) ++n;
    return n;
}

// Cuts the name to fit and terminates it whatever its length. capacity counts the terminator and
// must be at least 1, since capacity - 1 would wrap round at 0.
void CopyName(WCHAR* out, size_t capacity, const std::u16string& s) {
    const size_t n = std::min(s.size(), capacity - 1);
    std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n), out);
    out[n] = 0;
}

// Clears the structure first, so that fields not set here read as zero. Underline and strike-out
// are taken from the requested LOGFONTW, the sizes, weight and slant from the realized font.
void FillMetrics(const zt::FontMetrics& m, const LOGFONTW& lf, TEXTMETRICW* tm) {
    *tm = TEXTMETRICW{};
    tm->tmHeight = m.height;
    tm->tmAscent = m.ascent;
    tm->tmDescent = m.descent;
    tm->tmInternalLeading = m.internalLeading;
    tm->tmExternalLeading = m.externalLeading;
    tm->tmAveCharWidth = m.avgCharWidth;
    tm->tmMaxCharWidth = m.maxCharWidth;
    tm->tmWeight = m.weight;
    tm->tmDigitizedAspectX = 96;
    tm->tmDigitizedAspectY = 96;
    tm->tmFirstChar = 0x20;
    tm->tmLastChar = 0xFFFC;
    tm->tmDefaultChar = 0x1F;
    tm->tmBreakChar = 0x20;
    tm->tmItalic = m.italic ? 1 : 0;
    tm->tmUnderlined = lf.lfUnderline ? 1 : 0;
    tm->tmStruckOut = lf.lfStrikeOut ? 1 : 0;
    tm->tmPitchAndFamily = TMPF_VECTOR | TMPF_TRUETYPE | TMPF_FIXED_PITCH;
    tm->tmCharSet = ANSI_CHARSET;
}

// Angles of the context's font: the pen's (escapement) and the glyphs'
// (the escapement in the compatible mode, the orientation in the advanced).
void Angles(const Dc& dc, LONG* escapement, LONG* orientation) {
    // Angles are tenths of a degree. The remainder keeps its sign: 3700 becomes 100, and -900
    // stays -900.
    const LOGFONTW& lf = dc.st.font->lf;
    *escapement = lf.lfEscapement % 3600;
    *orientation = dc.st.graphicsMode == GM_ADVANCED ? lf.lfOrientation % 3600 : *escapement;
}

// Draws text at device (x, y) with the context's alignment, colours and
// background mode, clipped to clip (device). false when memory is short.
bool Output(Dc& dc, Bitmap& bm, const zt::Font& font, LONG x, LONG y, const char16_t* text, int n, const INT* dx,
            RECT clip) {
    const zt::FontMetrics& m = zt::Metrics(font);
    LONG esc = 0, ori = 0;
    Angles(dc, &esc, &ori);
    // The line's width, needed for right or centred alignment and for an
    // opaque background only (a tiled watermark draws many lines).
    const UINT h = dc.st.align & TA_CENTER;
    LONG width = 0;
    if (h != TA_LEFT || dc.st.bkMode == OPAQUE) {
        if (dx) {
            for (int i = 0; i < n; ++i) width += dx[i];
        } else {
            width = zt::Extent(font, text, n);
        }
    }
    // 1800 tenths of a degree make pi. With both angles at 900, (ax, ay) is (0, -1), so the line
    // runs up the screen, and (vx, vy) is (1, 0), so the glyphs' down direction points right.
    const double te = esc * kPi / 1800.0, to = ori * kPi / 1800.0;
    const double ax = std::cos(te), ay = -std::sin(te);  // along the baseline (device, y down)
    const double vx = std::sin(to), vy = std::cos(to);   // down the glyphs
    // Horizontal alignment moves the start back along the baseline.
    double back = 0;
    if (h == TA_RIGHT) back = width;
    if (h == TA_CENTER) back = width / 2.0;
    const LONG rx = Dc::Clamp(x - std::llround(back * ax));
    const LONG ry = Dc::Clamp(y - std::llround(back * ay));
    // TA_BASELINE contains the bit of TA_BOTTOM, so it serves as the mask for the vertical choice
    // and the results are compared whole. shift is the distance from the reference point down to
    // the baseline: the ascent for TA_TOP, negative for TA_BOTTOM.
    const UINT v = dc.st.align & TA_BASELINE;
    LONG shift = m.ascent;  // TA_TOP
    if (v == TA_BASELINE) shift = 0;
    if (v == TA_BOTTOM) shift = -m.descent;

    // The caller's clip may reach past the bitmap, so it is cut to it here. An empty result counts
    // as success, because false is kept for lack of memory.
    clip.left = std::max<LONG>(clip.left, 0);
    clip.top = std::max<LONG>(clip.top, 0);
    clip.right = std::min<LONG>(clip.right, bm.width);
    clip.bottom = std::min<LONG>(clip.bottom, bm.height);
    if (clip.left >= clip.right || clip.top >= clip.bottom) return true;
    if (dc.st.bkMode == OPAQUE && width > 0) {
        // The cells' background: from the top of the cell, the line's width
        // along the baseline and the cell height down.
        const double top = shift - m.ascent;
        const double ox = rx + top * vx, oy = ry + top * vy;
        const double xs[4] = {ox, ox + width * ax, ox + width * ax + m.height * vx, ox + m.height * vx};
        const double ys[4] = {oy, oy + width * ay, oy + width * ay + m.height * vy, oy + m.height * vy};
        const DWORD bk = bm.ValueOf(dc.st.bk);
        // A level line needs no rasterising: its cell is a plain rectangle, filled row by row. The
        // sums are made in 64 bits before Clamp, so that a far-off position cannot overflow.
        if (esc == 0 && ori == 0) {
            const LONG cellTop = Dc::Clamp(int64_t(ry) + static_cast<int64_t>(top));
            const RECT cell{rx, cellTop, Dc::Clamp(int64_t(rx) + width), Dc::Clamp(int64_t(cellTop) + m.height)};
            for (LONG yy = std::max(cell.top, clip.top); yy < std::min(cell.bottom, clip.bottom); ++yy)
                SetRun(bm, yy, std::max(cell.left, clip.left), std::min(cell.right, clip.right), bk);
        } else {
            zt::FillQuad(xs, ys, clip, [&](LONG yy, LONG x0, LONG x1) { SetRun(bm, yy, x0, x1, bk); });
        }
    }
    // The start point already includes the horizontal alignment; the vertical one travels as
    // shiftDown. The text is painted after the background, which would otherwise cover it.
    zt::DrawParams p;
    p.x = rx;
    p.y = ry;
    p.shiftDown = shift;
    p.escapement = esc;
    p.orientation = ori;
    p.dx = dx;
    p.clip = clip;
    const DWORD fore = bm.ValueOf(dc.st.text);
    return zt::Draw(font, text, n, p, [&](LONG yy, LONG x0, LONG x1) { SetRun(bm, yy, x0, x1, fore); });
}

}  // namespace

HFONT CreateFontIndirectW(const LOGFONTW* font) {
    if (!font) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Keeps a copy of the request, so the caller's structure may go away. The last unit of the
    // name is forced to zero because the caller may have filled the whole array.
    auto f = std::make_shared<FontObj>();
    f->lf = *font;
    f->lf.lfFaceName[LF_FACESIZE - 1] = 0;
    return static_cast<HFONT>(Register(f));
}

int EnumFontFamiliesExW(HDC hdc, const LOGFONTW* font, FONTENUMPROCW proc, LPARAM lParam, DWORD /*flags*/) {
    if (!proc || !font) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    {
        // The lock covers only the check of the context and is released at the end of this block,
        // so this function does not hold it while it runs the caller's callback.
        Guard g(Lock());
        if (!LookupDc(hdc)) return 0;
    }
    // Bounded by the array, since a name of full length may have no terminator.
    size_t n = 0;
    while (n < LF_FACESIZE && font->lfFaceName[n]) ++n;
    const std::u16string want(font->lfFaceName, n);
    const std::vector<zt::FamilyInfo> faces = zt::Families(want);
    // Returned unchanged when no face matches and the callback is never run.
    int last = 1;
    // Comparing with the previous entry alone is enough, because Families returns its list sorted
    // by family.
    std::u16string previous;
    for (const zt::FamilyInfo& fi : faces) {
        // Without a name: one call a family; with one: a call a style.
        if (want.empty() && fi.family == previous) continue;
        previous = fi.family;
        ENUMLOGFONTEXW elf{};
        elf.elfLogFont.lfHeight = 16;
        elf.elfLogFont.lfWeight = fi.weight;
        elf.elfLogFont.lfItalic = fi.italic ? 1 : 0;
        elf.elfLogFont.lfCharSet = ANSI_CHARSET;
        CopyName(elf.elfLogFont.lfFaceName, LF_FACESIZE, fi.family);
        CopyName(elf.elfFullName, LF_FULLFACESIZE, fi.family + u" " + fi.style);
        CopyName(elf.elfStyle, LF_FACESIZE, fi.style);
        CopyName(elf.elfScript, LF_FACESIZE, u"Western");
        NEWTEXTMETRICEXW ntm{};
        ntm.ntmTm.tm.tmHeight = 16;
        ntm.ntmTm.tm.tmWeight = fi.weight;
        ntm.ntmTm.tm.tmItalic = fi.italic ? 1 : 0;
        ntm.ntmTm.tm.tmCharSet = ANSI_CHARSET;
        // The bit works the other way round from its name: in GDI, TMPF_FIXED_PITCH set means
        // variable pitch, so it is left out for fixed-pitch faces.
        ntm.ntmTm.tm.tmPitchAndFamily = TMPF_VECTOR | TMPF_TRUETYPE | (fi.fixedPitch ? 0 : TMPF_FIXED_PITCH);
        last = proc(&elf.elfLogFont, &ntm.ntmTm.tm, TRUETYPE_FONTTYPE, lParam);
        if (last == 0) break;
    }
    return last;
}

BOOL GetTextMetricsW(HDC hdc, LPTEXTMETRICW metrics) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    if (!dc) return FALSE;
    if (!metrics) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto font = RealizedFont(*dc);
    if (!font) return FALSE;
    FillMetrics(zt::Metrics(*font), dc->st.font->lf, metrics);
    return TRUE;
}

int GetTextFaceW(HDC hdc, int count, LPWSTR face) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    if (!dc) return 0;
    auto font = RealizedFont(*dc);
    if (!font) return 0;
    const std::u16string& name = zt::Metrics(*font).family;
    // A null buffer asks for the size, terminator included; a real one returns the units copied
    // without it. For a name of 15 units that is 16 for null, and 7 with count 8.
    if (!face) return static_cast<int>(name.size() + 1);
    if (count <= 0) return 0;
    CopyName(face, static_cast<size_t>(count), name);
    return static_cast<int>(std::min<size_t>(name.size(), static_cast<size_t>(count - 1)));
}

BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR text, int count, LPSIZE size) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    if (!dc) return FALSE;
    // An empty string is valid even with a null pointer: the width is then 0 and the height still
    // that of the font.
    if (!size || count < 0 || (count > 0 && !text)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto font = RealizedFont(*dc);
    if (!font) return FALSE;
    size->cx = zt::Extent(*font, text, count);
    size->cy = zt::Metrics(*font).height;
    return TRUE;
}

DWORD GetGlyphIndicesW(HDC hdc, LPCWSTR text, int count, WORD* indices, DWORD flags) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    if (!dc) return GDI_ERROR;
    if (count < 0 || (count > 0 && (!text || !indices))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return GDI_ERROR;
    }
    auto font = RealizedFont(*dc);
    if (!font) return GDI_ERROR;
    std::vector<UINT> found;
    try {
        zt::GlyphIndices(*font, text, count, &found);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return GDI_ERROR;
    }
    for (int i = 0; i < count; ++i) {
        const UINT index = found[static_cast<size_t>(i)];
        // Index 0 is the missing glyph. It is passed on as 0 unless the caller asked for marking,
        // and real indices are capped at 0xFFFE so that none can be mistaken for the mark.
        indices[i] = index == 0 && (flags & GGI_MARK_NONEXISTING_GLYPHS) ? 0xFFFF
                                                                           : static_cast<WORD>(std::min<UINT>(index, 0xFFFE));
    }
    return static_cast<DWORD>(count);
}

BOOL ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT count, const INT* dx) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    Bitmap* bm = dc ? Target(*dc) : nullptr;
    if (!bm) return FALSE;
    if ((count > 0 && !text) || count > static_cast<UINT>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    RECT clip{0, 0, bm->width, bm->height};
    if (rect) {
        const RECT r{dc->X(rect->left), dc->Y(rect->top), dc->X(rect->right), dc->Y(rect->bottom)};
        // The rectangle is filled before the text and without need of a font, so a call with count
        // 0 serves as a plain fill.
        if (options & ETO_OPAQUE) {
            const DWORD bk = bm->ValueOf(dc->st.bk);
            for (LONG yy = std::max<LONG>(r.top, 0); yy < std::min<LONG>(r.bottom, bm->height); ++yy)
                SetRun(*bm, yy, r.left, r.right, bk);
        }
        if (options & ETO_CLIPPED) clip = r;
    }
    if (count == 0) return TRUE;
    auto font = RealizedFont(*dc);
    if (!font) return FALSE;
    if (!Output(*dc, *bm, *font, dc->X(x), dc->Y(y), text, static_cast<int>(count), dx, clip)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

BOOL TextOutW(HDC hdc, int x, int y, LPCWSTR text, int count) {
    // Refused before the cast, which would turn a negative count into a huge unsigned one.
    if (count < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return ExtTextOutW(hdc, x, y, 0, nullptr, text, static_cast<UINT>(count), nullptr);
}

int DrawTextW(HDC hdc, LPCWSTR text, int count, LPRECT rect, UINT format) {
    Guard g(Lock());
    auto dc = LookupDc(hdc);
    if (!dc) return 0;
    if (!rect || (!text && count != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A negative count means terminated text. The test above has already refused null text with a
    // count other than 0.
    if (count < 0) count = text ? Length(text) : 0;
    auto font = RealizedFont(*dc);
    if (!font) return 0;
    const zt::FontMetrics& m = zt::Metrics(*font);
    const LONG lineHeight = m.height + ((format & DT_EXTERNALLEADING) ? m.externalLeading : 0);
    const LONG boxWidth = rect->right - rect->left;

    // Lines: split at line breaks (unless single-line), and with
    // DT_WORDBREAK at blanks where a line would be wider than the box.
    std::vector<std::u16string> lines;
    std::u16string all(text ? text : u"", static_cast<size_t>(count));
    std::vector<std::u16string> paragraphs;
    if (format & DT_SINGLELINE) {
        for (char16_t& c : all)
            if (c == u'\r' || c == u'\n') c = u' ';
        paragraphs.push_back(all);
    } else {
        size_t start = 0;
        // Runs one step past the end so that the last paragraph is stored too; empty text
        // therefore gives one empty line. "a\r\nb" gives "a" and "b", the carriage return being
        // dropped from the end of the first.
        for (size_t i = 0; i <= all.size(); ++i) {
            if (i == all.size() || all[i] == u'\n') {
                std::u16string p = all.substr(start, i - start);
                if (!p.empty() && p.back() == u'\r') p.pop_back();
                paragraphs.push_back(p);
                start = i + 1;
            }
        }
    }
    for (const std::u16string& p : paragraphs) {
        if (!(format & DT_WORDBREAK) || (format & DT_SINGLELINE)) {
            lines.push_back(p);
            continue;
        }
        std::u16string line;
        size_t i = 0;
        // Words are added greedily while the joined line fits. With a box of 50, where "aa bb"
        // measures 45 and "aa bb cc" 70, the lines are "aa bb" and "cc". The bound is inclusive so
        // that an empty paragraph still makes a line and keeps its height.
        while (i <= p.size()) {
            size_t j = p.find(u' ', i);
            if (j == std::u16string::npos) j = p.size();
            const std::u16string word = p.substr(i, j - i);
            const std::u16string tryLine = line.empty() ? word : line + u" " + word;
            // A word too wide for the box is still placed, alone on its line, because an empty
            // line takes it unmeasured.
            if (!line.empty() &&
                zt::Extent(*font, tryLine.data(), static_cast<int>(tryLine.size())) > boxWidth) {
                lines.push_back(line);
                line = word;
            } else {
                line = tryLine;
            }
            i = j + 1;
        }
        lines.push_back(line);
    }
    LONG widest = 0;
    for (const auto& l : lines) widest = std::max(widest, zt::Extent(*font, l.data(), static_cast<int>(l.size())));
    const LONG total = lineHeight * static_cast<LONG>(lines.size());
    // Leaves before the bitmap is asked for, so measuring needs no drawing target. Only the right
    // and bottom edges change.
    if (format & DT_CALCRECT) {
        rect->right = rect->left + widest;
        rect->bottom = rect->top + total;
        return total;
    }
    Bitmap* bm = Target(*dc);
    if (!bm) return 0;
    LONG top = rect->top;
    // Vertical placement applies to single-line text only; when both flags are set, DT_BOTTOM wins
    // because it is tested last.
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER) top = rect->top + (rect->bottom - rect->top - lineHeight) / 2;
        if (format & DT_BOTTOM) top = rect->bottom - lineHeight;
    }
    const RECT dev{dc->X(rect->left), dc->Y(rect->top), dc->X(rect->right), dc->Y(rect->bottom)};
    const RECT clip = (format & DT_NOCLIP) ? RECT{0, 0, bm->width, bm->height} : dev;
    // Drawn left and top aligned; each line placed by the format.
    const UINT savedAlign = dc->st.align;
    // Output takes its alignment from the context, so the caller's setting is replaced during the
    // loop. The failing return inside the loop must put it back as well.
    dc->st.align = TA_LEFT | TA_TOP;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::u16string& l = lines[i];
        const LONG w = zt::Extent(*font, l.data(), static_cast<int>(l.size()));
        LONG x = rect->left;
        if (format & DT_CENTER) x = rect->left + (boxWidth - w) / 2;
        if (format & DT_RIGHT) x = rect->right - w;
        const LONG y = top + lineHeight * static_cast<LONG>(i);
        // Empty lines are not drawn but still take up their height, since y is worked out from the
        // index.
        if (!l.empty() && !Output(*dc, *bm, *font, dc->X(x), dc->Y(y), l.data(), static_cast<int>(l.size()),
                                  nullptr, clip)) {
            dc->st.align = savedAlign;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
    }
    dc->st.align = savedAlign;
    return total;
}
