// Plain text as pages, and telling a file's kind from its first bytes.
//
// Text is laid out in a monospace font measured with the platform's text
// engine (the same engine, face and size that the page canvas draws the
// glyphs with), so that the wrap points found here are where the printed
// glyphs end. Each line is cut into runs at its tabs and wraps; a run is one
// DrvTextOut on the page.
#include "internal.h"

#include "zplat/imgfile.h"
#include "zplat/textengine.h"
#include "win32/strings.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zplat::gdihost {

namespace {

// The code points of the text: UTF-8, a byte that does not start a good
// sequence taken as Latin-1.
std::u32string Decode(const std::string& s) {
    std::u32string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned b = p[i];
        const size_t len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                                                                  : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            ok = (p[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        const char32_t least = len == 3 ? 0x800 : len == 4 ? 0x10000 : 0;
        if (!ok || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(b);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

void AppendUtf8(std::string* out, char32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u16string Utf16Of(char32_t cp) {
    if (cp < 0x10000) return std::u16string(1, static_cast<char16_t>(cp));
    cp -= 0x10000;
    return {static_cast<char16_t>(0xD800 + (cp >> 10)), static_cast<char16_t>(0xDC00 + (cp & 0x3FF))};
}

bool ReadHead(const std::string& realPath, size_t max, std::string* out, std::string* error) {
    std::ifstream f(realPath, std::ios::binary);
    if (!f) {
        *error = "cannot open '" + realPath + "'";
        return false;
    }
    out->resize(max);
    f.read(out->data(), static_cast<std::streamsize>(max));
    out->resize(static_cast<size_t>(f.gcount()));
    return true;
}

}  // namespace

bool LayoutText(const std::string& text, const PageFacts& facts, const TextOptions& options, TextDocument* out,
                std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    TextDocument doc;
    doc.font.family = options.family;
    doc.font.points = options.points;
    const LONG dpiX = facts.dpiX > 0 ? facts.dpiX : 600, dpiY = facts.dpiY > 0 ? facts.dpiY : 600;
    // The em height and request the page canvas makes for this font.
    text::FontRequest request;
    request.face = Utf8ToUtf16(options.family);
    request.height = -std::max<LONG>(1, static_cast<LONG>(std::lround(options.points * dpiY / 72.0)));
    request.stretchX = static_cast<double>(dpiX) / static_cast<double>(dpiY);
    DWORD err = 0;
    const text::FontPtr font = text::Realize(request, &err);
    if (!font) {
        *error = "no font file found for '" + options.family + "'";
        return false;
    }
    const text::FontMetrics& m = text::Metrics(*font);
    const LONG marginX = static_cast<LONG>(std::lround(options.marginMm * dpiX / 25.4));
    const LONG marginY = static_cast<LONG>(std::lround(options.marginMm * dpiY / 25.4));
    const LONG left = marginX, right = facts.width - marginX;
    doc.lineHeight = std::max<LONG>(1, m.height + m.externalLeading);
    doc.linesPerPage = static_cast<int>((facts.height - 2 * marginY) / doc.lineHeight);
    const LONG space = std::max<LONG>(1, text::Extent(*font, u" ", 1));
    doc.columns = static_cast<int>((right - left) / space);
    if (doc.linesPerPage < 1 || doc.columns < 1) {
        *error = "the page is too small for text";
        return false;
    }
    const LONG tab = space * std::max(1, options.tabColumns);

    // The layout walks the text once: x is the pen on the current line,
    // line its number on the page, run the text not yet placed.
    const std::u32string cps = Decode(text);
    std::vector<TextRun> page;
    int line = 0;
    LONG x = left, runX = left;
    std::string run;
    bool pageUsed = false;  // something (a line or a form feed) began this page
    auto baseline = [&] { return marginY + m.ascent + static_cast<LONG>(line) * doc.lineHeight; };
    auto flush = [&] {
        if (!run.empty()) page.push_back({runX, baseline(), run});
        run.clear();
        runX = x;
    };
    auto newPage = [&] {
        doc.pages.push_back(std::move(page));
        page.clear();
        line = 0;
    };
    auto newLine = [&] {
        flush();
        x = runX = left;
        if (++line >= doc.linesPerPage) newPage();
    };
    for (size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        if (c == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n') continue;
        pageUsed = true;
        if (c == U'\n') {
            newLine();
            // A line end that fills the page leaves it; the next page is
            // begun only by what follows.
            if (line == 0) pageUsed = false;
            continue;
        }
        if (c == U'\f') {
            flush();
            newPage();
            x = runX = left;
            pageUsed = false;
            continue;
        }
        if (c == U'\r') {  // back to the start of the line: what follows overprints
            flush();
            x = runX = left;
            continue;
        }
        if (c == U'\t') {
            flush();
            x = left + ((x - left) / tab + 1) * tab;
            if (x >= right) newLine();
            runX = x;
            continue;
        }
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) continue;
        const std::u16string u = Utf16Of(c);
        const LONG w = text::Extent(*font, u.data(), static_cast<int>(u.size()));
        if (x + w > right && x > left) newLine();
        AppendUtf8(&run, c);
        x += w;
    }
    flush();
    if (pageUsed || !page.empty()) doc.pages.push_back(std::move(page));
    *out = std::move(doc);
    return true;
}

bool LoadTextFile(const std::string& realPath, const PageFacts& facts, const TextOptions& options,
                  TextDocument* out, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    std::ifstream f(realPath, std::ios::binary);
    if (!f) {
        *error = "cannot open '" + realPath + "'";
        return false;
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    return LayoutText(ss.str(), facts, options, out, error);
}

bool DrawTextPage(const TextDocument& doc, size_t index, PageCanvas& canvas, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    if (index >= doc.pages.size()) {
        *error = "no page " + std::to_string(index + 1) + " in the text";
        return false;
    }
    if (!canvas.SetFont(doc.font, error)) return false;
    canvas.SetTextColor(RGB(0, 0, 0));
    canvas.SetBkOpaque(false);
    for (const TextRun& r : doc.pages[index]) {
        if (!canvas.Text(r.x, r.y, r.utf8, error)) return false;
    }
    return true;
}

DocumentKind SniffDocument(const std::string& realPath, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    // Enough for the first drawing command after a long comment block.
    std::string head;
    if (!ReadHead(realPath, 64 * 1024, &head, error)) return DocumentKind::Unknown;
    const auto* bytes = reinterpret_cast<const BYTE*>(head.data());
    if (head.size() >= 5 && std::memcmp(bytes, "%PDF-", 5) == 0) return DocumentKind::Pdf;
    if (ImgFile_Sniff(bytes, head.size()) != IMGFILE_UNKNOWN) return DocumentKind::Picture;
    const size_t dot = realPath.rfind('.');
    const size_t slash = realPath.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        std::string ext = realPath.substr(dot + 1);
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ext == "zds") return DocumentKind::Script;
    }
    if (head.find('\0') != std::string::npos) {
        *error = "'" + realPath + "' is no PDF, picture, drawing script or text";
        return DocumentKind::Unknown;
    }
    // A script cut in the middle of its first line still tells by it.
    const size_t end = head.size() < 64 * 1024 ? head.size() : head.rfind('\n');
    if (StartsLikeScript(head.substr(0, end == std::string::npos ? head.size() : end))) return DocumentKind::Script;
    return DocumentKind::Text;
}

}  // namespace zplat::gdihost
