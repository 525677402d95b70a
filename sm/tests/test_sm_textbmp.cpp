// The status monitor's text watermark maker: record checks, the font and
// the drawn text (size, angle, style, placement), the screening, the BMP
// file, and the real program run the way the render library runs it.
#include "common/dbg.h"
#include "common/ibitmap.h"
#include "common/misc.h"
#include "common/records.h"
#include "debugcapture.h"
#include "testroot.h"
#include "textbmp.h"
#include "win32/windows.h"
#include "win32/wingdi.h"
#include "zplat/ugdi.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using zt::DebugCapture;

std::u16string PathOf(DWORD request) {
    WCHAR buf[MAX_PATH];
    if (!MISC_GetPathName(buf, MAX_PATH, request)) return u"";
    return buf;
}

// A fresh root with the status monitor's trace on.
class SmTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::u16string sw = PathOf(MISC_REQ_SHARED_FOLDER) + u"QovPrinter.ini";
        WritePrivateProfileStringW(u"Debug", u"DebugLevel", u"1", sw.c_str());
        WritePrivateProfileStringW(u"Debug", u"SM", u"1", sw.c_str());
        Dbg_Init(DBG_MODULE_SM, PathOf(MISC_REQ_SETTINGS).c_str());
        zplat::SetDisplayMetrics(nullptr);
    }
    void TearDown() override {
        zplat::SetDisplayMetrics(nullptr);
        Dbg_Init(DBG_MODULE_SM, nullptr);
    }
    zt::TempRoot root_;
    zt::FakeClockScope clock_;  // temporary names wait a random while
    DebugCapture trace_;
};

QovWM MakeWM(const std::u16string& text, int density = 100, int fontSize = 24, int style = 0, int angle = 0,
             int placement = 0, int width = 1600, int height = 1200) {
    QovWM wm;
    std::memset(&wm, 0, sizeof wm);
    QovWM_SetText(&wm, text.c_str());
    QovWM_SetFace(&wm, u"Arial");
    QovWM_SetWord(&wm, TYWM_OFF_DENSITY, static_cast<WORD>(density));
    QovWM_SetWord(&wm, TYWM_OFF_FONTSIZE, static_cast<WORD>(fontSize));
    QovWM_SetWord(&wm, TYWM_OFF_STYLE, static_cast<WORD>(style));
    QovWM_SetWord(&wm, TYWM_OFF_ANGLE, static_cast<WORD>(angle));
    QovWM_SetWord(&wm, TYWM_OFF_PLACEMENT, static_cast<WORD>(placement));
    wm.nWidth = width;
    wm.nHeight = height;
    wm.nDstScale = 1;
    wm.nPageDensity = 4;
    wm.nMaxPageDensity = 7;
    wm.fTextScale = 100;
    wm.nTableW = 16;
    wm.nTableH = 16;
    return wm;
}

// A white 1-bit bitmap (a bottom-up DIB section, 0 black, 1 white)
// selected into a memory context.
struct Canvas {
    struct {
        int width = 0, height = 0, stride = 0;
        const BYTE* bits = nullptr;
    } c;
    HDC dc = nullptr;
    HBITMAP bm = nullptr;
    HGDIOBJ old = nullptr;
    Canvas(int w, int h) {
        struct {
            BITMAPINFOHEADER h;
            RGBQUAD colors[2];
        } info{};
        info.h.biSize = sizeof info.h;
        info.h.biWidth = w;
        info.h.biHeight = h;
        info.h.biPlanes = 1;
        info.h.biBitCount = 1;
        info.colors[1] = RGBQUAD{255, 255, 255, 0};
        void* bits = nullptr;
        dc = CreateCompatibleDC(nullptr);
        bm = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
        EXPECT_NE(bm, nullptr);
        old = SelectObject(dc, bm);
        EXPECT_TRUE(PatBlt(dc, 0, 0, w, h, WHITENESS));
        c.width = w;
        c.height = h;
        c.stride = iBitmap_LineBytes(1, w);
        c.bits = static_cast<const BYTE*>(bits);
    }
    Canvas(Canvas&& o) noexcept : c(o.c), dc(o.dc), bm(o.bm), old(o.old) { o.dc = nullptr; o.bm = nullptr; }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
    ~Canvas() {
        if (dc) {
            SelectObject(dc, old);
            DeleteDC(dc);
        }
        if (bm) DeleteObject(bm);
    }
    bool Black(int x, int y) const {
        if (x < 0 || y < 0 || x >= c.width || y >= c.height) return false;
        const BYTE* row = c.bits + static_cast<size_t>(c.height - 1 - y) * c.stride;
        return (row[x >> 3] & (0x80u >> (x & 7))) == 0;
    }
};

// The font qvCreateFont makes, selected into a context: what it came out
// as and its font file.
bool FontOf(LPCWSTR face, int height, int width, SM_FONTINFO* info, std::string* file = nullptr) {
    Canvas cv(8, 8);
    HFONT font = qvCreateFont(nullptr, cv.dc, face, height, width, 0, 0, FALSE);
    if (!font) return false;
    HGDIOBJ old = SelectObject(cv.dc, font);
    const bool ok = SM_GetFontInfo(cv.dc, info);
    if (file) *file = zplat::GdiFontFile(cv.dc);
    SelectObject(cv.dc, old);
    DeleteObject(font);
    return ok;
}

struct Ink {
    long count = 0;
    int minX = INT32_MAX, minY = INT32_MAX, maxX = -1, maxY = -1;  // inclusive
    double cx = 0, cy = 0;                                          // centroid
    int Width() const { return maxX - minX + 1; }
    int Height() const { return maxY - minY + 1; }
};
Ink InkOf(const std::function<bool(int, int)>& black, int w, int h, int x0 = 0, int y0 = 0, int x1 = -1,
          int y1 = -1) {
    if (x1 < 0) x1 = w;
    if (y1 < 0) y1 = h;
    Ink ink;
    double sx = 0, sy = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (!black(x, y)) continue;
            ++ink.count;
            ink.minX = std::min(ink.minX, x);
            ink.maxX = std::max(ink.maxX, x);
            ink.minY = std::min(ink.minY, y);
            ink.maxY = std::max(ink.maxY, y);
            sx += x;
            sy += y;
        }
    }
    if (ink.count) {
        ink.cx = sx / ink.count;
        ink.cy = sy / ink.count;
    }
    return ink;
}
Ink InkOf(const Canvas& cv) {
    return InkOf([&](int x, int y) { return cv.Black(x, y); }, cv.c.width, cv.c.height);
}

// Draws the record's text into a width x height canvas at the status
// monitor's sizing for 600 dpi and text scale 1.
Canvas Draw(const QovWM& wm, SM_TEXTLAYOUT* layout, int scale = 69) {
    Canvas cv(wm.nWidth, wm.nHeight);
    RECT r{0, 0, wm.nWidth, wm.nHeight};
    EXPECT_EQ(qvDrawWatermarkText(nullptr, cv.dc, &r, &wm, 0, 0, scale, 1, layout), 1);
    return cv;
}

// Longest run of black pixels in device row y.
int LongestRowRun(const Canvas& cv, int y) {
    int best = 0, run = 0;
    for (int x = 0; x < cv.c.width; ++x) {
        run = cv.Black(x, y) ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}
int LongestColumnRun(const Canvas& cv, int x) {
    int best = 0, run = 0;
    for (int y = 0; y < cv.c.height; ++y) {
        run = cv.Black(x, y) ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// A parsed 1-bit BMP file.
struct Bmp {
    BITMAPFILEHEADER fh{};
    BITMAPINFOHEADER ih{};
    RGBQUAD pal[2]{};
    std::string bytes;
    int stride = 0;
    bool ok = false;
    bool Black(int x, int y) const {
        const int h = std::abs(ih.biHeight);
        const size_t line = static_cast<size_t>(ih.biHeight > 0 ? h - 1 - y : y);
        const unsigned char b =
            static_cast<unsigned char>(bytes[fh.bfOffBits + line * stride + static_cast<size_t>(x >> 3)]);
        return (b & (0x80u >> (x & 7))) == 0;
    }
};
Bmp ReadBmp(const std::u16string& winPath) {
    Bmp b;
    b.bytes = zt::ReadFile(zplat::MapPath(winPath));
    if (b.bytes.size() < sizeof b.fh + sizeof b.ih + sizeof b.pal) return b;
    std::memcpy(&b.fh, b.bytes.data(), sizeof b.fh);
    std::memcpy(&b.ih, b.bytes.data() + sizeof b.fh, sizeof b.ih);
    std::memcpy(b.pal, b.bytes.data() + sizeof b.fh + sizeof b.ih, sizeof b.pal);
    b.stride = iBitmap_LineBytes(1, b.ih.biWidth);
    b.ok = b.ih.biBitCount == 1 && b.stride > 0 &&
           b.bytes.size() >= b.fh.bfOffBits + static_cast<size_t>(b.stride) * std::abs(b.ih.biHeight);
    return b;
}

std::vector<BYTE> Table(int n, const std::function<BYTE(int, int)>& cell) {
    std::vector<BYTE> t(static_cast<size_t>(n) * n);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) t[static_cast<size_t>(y) * n + x] = cell(x, y);
    return t;
}
BYTE Spread(int x, int y) { return static_cast<BYTE>((x * 37 + y * 101 + (x * y) % 13) % 256); }

// Writes the parameter file the way the render library does and returns
// its path; the overlay name is a new temporary file.
std::u16string WriteParamFile(QovWM& wm, const std::vector<BYTE>& table, std::u16string* overlay) {
    const std::u16string param = PathOf(MISC_REQ_WM_PARAMFILE);
    const std::u16string out = PathOf(MISC_REQ_TEMP_BMP);
    EXPECT_FALSE(param.empty());
    EXPECT_FALSE(out.empty());
    StringCchCopyW(wm.wmFileName, MAX_PATH, out.c_str());
    if (wm.nTableW == 16 && wm.nTableH == 16) {  // the default: take the table's size
        wm.nTableW = wm.nTableH = static_cast<LONG>(std::lround(std::sqrt(static_cast<double>(table.size()))));
    }
    WCHAR text[TYWM_STRING_CHARS];
    QovWM_GetText(&wm, text, TYWM_STRING_CHARS);
    MISC_CreateUniFile(param.c_str());
    EXPECT_TRUE(WritePrivateProfileStringW(kSecJobInfo, kKeyText, text, param.c_str()));
    EXPECT_EQ(MISC_WritePrivateProfileStruct(kSecJobInfo, kKeyParam, &wm, sizeof wm, param.c_str()), 1);
    EXPECT_EQ(MISC_WritePrivateProfileStruct(kSecJobInfo, kKeyWmTable, table.data(),
                                             static_cast<UINT>(table.size()), param.c_str()),
              1);
    if (overlay) *overlay = out;
    return param;
}

// --- record checks -------------------------------------------------------------

TEST_F(SmTest, ScreenLevelsFollowTheDensitySteps) {
    const struct {
        int density, level;
    } cases[] = {{20, 30}, {39, 30}, {40, 54}, {60, 84}, {70, 84}, {80, 114}, {100, 150}, {19, 0}, {101, 0}, {0, 0}};
    for (const auto& c : cases) EXPECT_EQ(SM_ScreenLevel(c.density), c.level) << c.density;
}

TEST_F(SmTest, RecordFieldsOutOfRangeAreRefusedWithTheirLine) {
    const QovWM good = MakeWM(u"SAMPLE");
    ASSERT_EQ(SM_CheckTextWMParam(&good), 1);
    struct Case {
        const char* name;
        std::function<void(QovWM&)> change;
        const char* line;  // nullptr: accepted
    };
    auto word = [](size_t off, int v) { return [off, v](QovWM& w) { QovWM_SetWord(&w, off, static_cast<WORD>(v)); }; };
    auto fill = [](BYTE* p, size_t chars) {
        for (size_t i = 0; i < chars; ++i) {
            const WCHAR c = u'x';
            std::memcpy(p + i * 2, &c, 2);
        }
    };
    const Case cases[] = {
        {"density 19", word(TYWM_OFF_DENSITY, 19), "wDensity error"},
        {"density 101", word(TYWM_OFF_DENSITY, 101), "wDensity error"},
        {"density 20", word(TYWM_OFF_DENSITY, 20), nullptr},
        {"font size 0", word(TYWM_OFF_FONTSIZE, 0), "wFontSize error, 0"},
        {"font size 289", word(TYWM_OFF_FONTSIZE, 289), "wFontSize error, 289"},
        {"font size 288", word(TYWM_OFF_FONTSIZE, 288), nullptr},
        {"style 4", word(TYWM_OFF_STYLE, 4), "wStyle error"},
        {"angle 361", word(TYWM_OFF_ANGLE, 361), "wAngleDegree error"},
        {"angle 360", word(TYWM_OFF_ANGLE, 360), nullptr},
        {"width 0", [](QovWM& w) { w.nWidth = 0; }, "nWidth error"},
        {"width 19201", [](QovWM& w) { w.nWidth = 19201; }, "nWidth error"},
        {"width 19200", [](QovWM& w) { w.nWidth = 19200; }, nullptr},
        {"height -1", [](QovWM& w) { w.nHeight = -1; }, "nHeight error"},
        {"dst scale 3", [](QovWM& w) { w.nDstScale = 3; }, "nDstScale error"},
        {"page density 8", [](QovWM& w) { w.nPageDensity = 8; }, "nPageDensity error"},
        {"max density 0", [](QovWM& w) { w.nMaxPageDensity = 0; }, "nMaxPageDensity error"},
        {"table w 15", [](QovWM& w) { w.nTableW = 15; }, "nTableW error"},
        {"table h 257", [](QovWM& w) { w.nTableH = 257; }, "nTableH error"},
        {"text scale 4", [](QovWM& w) { w.fTextScale = 4; }, "fTextScale = 4/100"},
        {"text scale 201", [](QovWM& w) { w.fTextScale = 201; }, "fTextScale = 201/100"},
        {"placement 2", word(TYWM_OFF_PLACEMENT, 2), "wPlacement error"},
        {"table not square", [](QovWM& w) { w.nTableH = 32; }, "error nTableW != nTableH"},
        {"name unterminated", [&](QovWM& w) { fill(w.TyWM + 4, 64); }, "szName error"},
        {"text unterminated", [&](QovWM& w) { fill(w.TyWM + TYWM_OFF_STRING, TYWM_STRING_CHARS); }, "szString error"},
        {"text of 259", [&](QovWM& w) { fill(w.TyWM + TYWM_OFF_STRING, TYWM_STRING_CHARS - 1); }, nullptr},
        {"face unterminated", [&](QovWM& w) { fill(w.TyWM + TYWM_OFF_FACE, TYWM_FACE_CHARS); }, "face name error"},
        {"file name unterminated",
         [&](QovWM& w) { fill(reinterpret_cast<BYTE*>(w.wmFileName), MAX_PATH); }, "wmFileName error"},
    };
    for (const Case& c : cases) {
        QovWM wm = good;
        c.change(wm);
        trace_.Clear();
        if (c.line) {
            EXPECT_EQ(SM_CheckTextWMParam(&wm), SM_TWM_ERR_PARAM) << c.name;
            EXPECT_TRUE(trace_.Has(c.line)) << c.name;
            EXPECT_TRUE(trace_.Has("ERROR")) << c.name;
        } else {
            EXPECT_EQ(SM_CheckTextWMParam(&wm), 1) << c.name;
        }
    }
}

TEST_F(SmTest, MakerRefusesBadArgumentsWithoutWritingAFile) {
    QovWM wm = MakeWM(u"SAMPLE", 60, 12, 0, 0, 0, 400, 300);
    const std::u16string out = PathOf(MISC_REQ_TEMP_FOLDER) + u"refused.bmp";
    const auto t16 = Table(16, Spread);
    const auto t200 = Table(200, Spread);
    struct Case {
        const char* name;
        LPCWSTR file;
        const BYTE* table;
        int tw, th, page, max;
        const char* line;
    } cases[] = {
        {"empty file name", u"", t16.data(), 16, 16, 4, 7, "file name error!"},
        {"no table", out.c_str(), nullptr, 16, 16, 4, 7, "halftone table null!"},
        {"table 15", out.c_str(), t16.data(), 15, 15, 4, 7, "halftone table size can't accept 15 x 15!"},
        {"table 200", out.c_str(), t200.data(), 200, 200, 4, 7, "halftone table size can't accept 200 x 200!"},
        {"page density 0", out.c_str(), t16.data(), 16, 16, 0, 7, "density value error nPageDensity = 0!"},
        {"max below page", out.c_str(), t16.data(), 16, 16, 5, 4, "density value error nMaxPageDensity = 4!"},
    };
    for (const auto& c : cases) {
        trace_.Clear();
        EXPECT_EQ(iBitmap_BMPCreateTextWM(nullptr, c.file, &wm, 400, 300, 1, c.page, c.max, 1.0f, c.table, c.tw,
                                          c.th),
                  SM_TWM_ERR_ARG)
            << c.name;
        EXPECT_TRUE(trace_.Has(c.line)) << c.name;
        EXPECT_EQ(MISC_FileExists(out.c_str()), 0) << c.name;
    }
}

// --- fonts and drawing ---------------------------------------------------------

TEST_F(SmTest, CellHeightIsTheFontHeightAtTheDisplayResolution) {
    // 24 pt at scale 69 = 1656 tenths; at 96 dpi 1656 * 96 / 72 = 2208 -> 221 pixels.
    SM_FONTINFO info;
    std::string file;
    ASSERT_TRUE(FontOf(u"Arial", 24 * 69, 0, &info, &file));
    EXPECT_EQ(info.lfHeight, 221);
    EXPECT_EQ(info.ascent + info.descent, 221);
    EXPECT_FALSE(info.family.empty());

    // The glyph "H" is as tall as the face's cap height scaled by the cell
    // (ascent + descent of the Windows metrics), not by the em.
    QovWM wm = MakeWM(u"H", 100, 24, 0, 0, 0, 600, 400);
    SM_TEXTLAYOUT lay;
    Canvas cv = Draw(wm, &lay);
    EXPECT_EQ(lay.ty, 221);
    const Ink ink = InkOf(cv);
    ASSERT_GT(ink.count, 0);
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face;
    ASSERT_EQ(FT_New_Face(lib, file.c_str(), 0, &face), 0);
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    ASSERT_NE(os2, nullptr);
    ASSERT_EQ(FT_Load_Char(face, 'H', FT_LOAD_NO_SCALE), 0);
    FT_BBox cb;
    FT_Outline_Get_CBox(&face->glyph->outline, &cb);
    const double cell = os2->usWinAscent + os2->usWinDescent;
    const double capPx = (cb.yMax - cb.yMin) * 221.0 / cell;
    const double emCapPx = (cb.yMax - cb.yMin) * 221.0 / face->units_per_EM;
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    EXPECT_NEAR(ink.Height(), capPx, 2.0);
    EXPECT_GT(std::fabs(emCapPx - capPx), 10.0);  // the two sizings are told apart
}

TEST_F(SmTest, TextSizeFollowsTheDisplayResolution) {
    QovWM wm = MakeWM(u"H", 100, 12, 0, 0, 0, 800, 600);
    SM_TEXTLAYOUT at96;
    const Ink small = InkOf(Draw(wm, &at96));
    zplat::DisplayMetrics hiDpi;  // 192 dpi
    hiDpi.horzRes = 3840;
    hiDpi.vertRes = 2160;
    zplat::SetDisplayMetrics(&hiDpi);
    SM_TEXTLAYOUT at192;
    const Ink large = InkOf(Draw(wm, &at192));
    EXPECT_TRUE(trace_.Has("HORZRES = 3840"));
    EXPECT_TRUE(trace_.Has("cxDpi = 192"));
    EXPECT_NEAR(at192.font.lfHeight, 2 * at96.font.lfHeight, 1);
    EXPECT_NEAR(large.Height(), 2.0 * small.Height(), 3.0);
}

TEST_F(SmTest, UnknownFaceFallsBackToAnInstalledFace) {
    for (const char16_t* face : {u"Arial", u"Times New Roman", u"NoSuchFaceAnywhere", u""}) {
        SM_FONTINFO info;
        std::string file;
        ASSERT_TRUE(FontOf(face, 1000, 0, &info, &file)) << Utf16ToUtf8(face);
        EXPECT_FALSE(info.family.empty());
        EXPECT_EQ(access(file.c_str(), R_OK), 0) << file;
    }
    // Where a metric-compatible face is installed, "Arial" uses it.
    SM_FONTINFO info;
    ASSERT_TRUE(FontOf(u"Arial", 1000, 0, &info));
    SM_FONTINFO libInfo;
    ASSERT_TRUE(FontOf(u"Liberation Sans", 1000, 0, &libInfo));
    if (libInfo.family == u"Liberation Sans") {
        EXPECT_EQ(info.family, u"Liberation Sans");
    }
}

TEST_F(SmTest, RequestedWidthScalesTheGlyphsAcross) {
    // Width = height keeps the face's proportions; half the height halves
    // the glyphs and the advances, not their height.
    auto measure = [](int width, SIZE* extent, SM_FONTINFO* info) {
        Canvas cv(1600, 400);
        HFONT font = qvCreateFont(nullptr, cv.dc, u"Arial", 1656, width, 0, 0, FALSE);
        EXPECT_NE(font, nullptr);
        HGDIOBJ old = SelectObject(cv.dc, font);
        SetBkMode(cv.dc, TRANSPARENT);
        EXPECT_TRUE(ExtTextOutW(cv.dc, 20, 50, 0, nullptr, u"SAMPLE", 6, nullptr));
        EXPECT_TRUE(GetTextExtentPoint32W(cv.dc, u"SAMPLE", 6, extent));
        SM_GetFontInfo(cv.dc, info);
        SelectObject(cv.dc, old);
        DeleteObject(font);
        return InkOf(cv);
    };
    SIZE e0, eSame, eHalf;
    SM_FONTINFO i0, iSame, iHalf;
    const Ink natural = measure(0, &e0, &i0);
    const Ink same = measure(1656, &eSame, &iSame);
    const Ink half = measure(828, &eHalf, &iHalf);
    EXPECT_EQ(i0.lfWidth, 0);
    EXPECT_GT(iSame.lfWidth, 0);
    EXPECT_NEAR(iHalf.lfWidth, iSame.lfWidth / 2.0, 1.0);
    EXPECT_NEAR(eSame.cx, e0.cx, 6);
    EXPECT_NEAR(eHalf.cx, e0.cx / 2.0, 6);
    EXPECT_EQ(eHalf.cy, e0.cy);
    EXPECT_NEAR(same.Width(), natural.Width(), 4);
    EXPECT_NEAR(half.Width(), natural.Width() / 2.0, 4);
    EXPECT_EQ(half.Height(), natural.Height());
}

TEST_F(SmTest, CentredTextLiesInsideItsBoxAtZeroDegrees) {
    QovWM wm = MakeWM(u"SAMPLE");
    SM_TEXTLAYOUT lay;
    Canvas cv = Draw(wm, &lay);
    EXPECT_EQ(lay.placements, 1);
    ASSERT_GT(lay.tx, 0);
    const Ink ink = InkOf(cv);
    ASSERT_GT(ink.count, 0);
    const int left = (1600 - lay.tx) / 2, top = (1200 - lay.ty) / 2;
    EXPECT_GE(ink.minX, left - 2);
    EXPECT_LE(ink.maxX, left + lay.tx + 2);
    EXPECT_GE(ink.minY, top - 1);
    EXPECT_LE(ink.maxY, top + lay.ty + 1);
    EXPECT_GT(ink.Width(), 0.85 * lay.tx);
    EXPECT_LT(ink.Height(), lay.ty);
    EXPECT_NEAR((ink.minX + ink.maxX) / 2.0, 800.0, 0.05 * lay.tx);
    EXPECT_TRUE(trace_.Has("szText.cx = " + std::to_string(lay.tx)));
    EXPECT_TRUE(trace_.Has("iEscapement = 0"));
}

TEST_F(SmTest, TextTurnsCounterClockwiseWithTheAngle) {
    QovWM wm0 = MakeWM(u"SAMPLE");
    SM_TEXTLAYOUT lay0;
    const Ink flat = InkOf(Draw(wm0, &lay0));
    const double tx = lay0.tx, ty = lay0.ty;

    // 90 degrees: the line stands upright, centred.
    QovWM wm90 = MakeWM(u"SAMPLE", 100, 24, 0, 90);
    SM_TEXTLAYOUT lay90;
    const Ink up = InkOf(Draw(wm90, &lay90));
    EXPECT_EQ(lay90.escapement, 900);
    EXPECT_EQ(lay90.rw, lay90.ty);
    EXPECT_EQ(lay90.rh, lay90.tx);
    EXPECT_NEAR(up.Width(), flat.Height(), 2);
    EXPECT_NEAR(up.Height(), flat.Width(), 2);
    EXPECT_NEAR((up.minY + up.maxY) / 2.0, 600.0, 0.05 * tx);
    EXPECT_GE(up.minX, (1600 - ty) / 2 - 2);
    EXPECT_LE(up.maxX, (1600 + ty) / 2 + 2);

    // 45 degrees: the ink's box is the turned cell's, centred on the page.
    QovWM wm45 = MakeWM(u"SAMPLE", 100, 24, 0, 45);
    SM_TEXTLAYOUT lay45;
    const Ink diag = InkOf(Draw(wm45, &lay45));
    const double boxSide = (tx + ty) * std::sqrt(0.5);
    EXPECT_LE(diag.Width(), boxSide + 2);
    EXPECT_LE(diag.Height(), boxSide + 2);
    EXPECT_GT(diag.Width(), tx * std::sqrt(0.5));
    EXPECT_GT(diag.Height(), tx * std::sqrt(0.5));
    EXPECT_NEAR((diag.minX + diag.maxX) / 2.0, 800.0, 0.1 * ty);
    EXPECT_NEAR((diag.minY + diag.maxY) / 2.0, 600.0, 0.15 * ty);
    EXPECT_EQ(lay45.rw, static_cast<int>(tx * std::cos(M_PI / 4)));

    // Direction: a line heavy at its start ("M" then dots) has its ink
    // centroid towards where the line starts.
    const struct {
        int angle;
        int sx, sy;  // expected sign of centroid - centre
    } dirs[] = {{0, -1, 0}, {90, 0, 1}, {45, -1, 1}, {180, 1, 0}, {270, 0, -1}};
    for (const auto& d : dirs) {
        QovWM wm = MakeWM(u"MM.......", 100, 24, 0, d.angle);
        SM_TEXTLAYOUT lay;
        Canvas cv = Draw(wm, &lay);
        const Ink ink = InkOf(cv);
        const double bx = (ink.minX + ink.maxX) / 2.0, by = (ink.minY + ink.maxY) / 2.0;
        const double margin = 0.07 * lay.tx;
        if (d.sx) {
            EXPECT_GT(d.sx * (ink.cx - bx), margin) << d.angle;
        }
        if (d.sy) {
            EXPECT_GT(d.sy * (ink.cy - by), margin) << d.angle;
        }
    }
}

TEST_F(SmTest, BoldIsDarkerAndItalicLeans) {
    const Ink regular = InkOf(Draw(MakeWM(u"SAMPLE", 100, 24, 0), nullptr));
    SM_TEXTLAYOUT boldLay;
    const Ink bold = InkOf(Draw(MakeWM(u"SAMPLE", 100, 24, SM_STYLE_BOLD), &boldLay));
    EXPECT_EQ(boldLay.font.lfWeight, 700);
    EXPECT_GT(bold.count, regular.count * 1.2);

    // A sans "I" is an upright bar: its top row's centre lies over its bottom
    // row's; in italic the top lies to the right.
    auto lean = [](const Canvas& cv) {
        const Ink ink = InkOf(cv);
        auto rowCentre = [&](int y) {
            double s = 0;
            int n = 0;
            for (int x = 0; x < cv.c.width; ++x)
                if (cv.Black(x, y)) s += x, ++n;
            return n ? s / n : 0.0;
        };
        return rowCentre(ink.minY + 2) - rowCentre(ink.maxY - 2);
    };
    SM_TEXTLAYOUT upLay;
    const Canvas upright = Draw(MakeWM(u"I", 100, 24, 0, 0, 0, 600, 400), &upLay);
    SM_TEXTLAYOUT itLay;
    const Canvas italic = Draw(MakeWM(u"I", 100, 24, SM_STYLE_ITALIC, 0, 0, 600, 400), &itLay);
    const double height = InkOf(upright).Height();
    EXPECT_LT(std::fabs(lean(upright)), 2.0);
    EXPECT_GT(lean(italic), 0.1 * height);
}

TEST_F(SmTest, UnderlineAndStrikeOutDrawLinesAcrossTheText) {
    SM_TEXTLAYOUT lay;
    const Canvas plain = Draw(MakeWM(u"SAMPLE", 100, 24, 0), &lay);
    const Canvas under = Draw(MakeWM(u"SAMPLE", 100, 24, SM_STYLE_UNDERLINE), nullptr);
    const Canvas strike = Draw(MakeWM(u"SAMPLE", 100, 24, SM_STYLE_STRIKEOUT), nullptr);
    const int top = (1200 - lay.ty) / 2;
    const int baseline = top + lay.font.ascent;
    const int full = static_cast<int>(lay.tx * 0.97);
    auto rowsWithLine = [&](const Canvas& cv, int y0, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y) n += LongestRowRun(cv, y) >= full;
        return n;
    };
    EXPECT_EQ(rowsWithLine(plain, 0, 1200), 0);
    EXPECT_GT(rowsWithLine(under, baseline, top + lay.ty + 1), 0);
    EXPECT_EQ(rowsWithLine(under, 0, baseline), 0);
    EXPECT_GT(rowsWithLine(strike, top, baseline), 0);
    EXPECT_EQ(rowsWithLine(strike, baseline, 1200), 0);

    // Turned by 90 degrees, the underline is a column right of the glyphs.
    const Canvas under90 = Draw(MakeWM(u"SAMPLE", 100, 24, SM_STYLE_UNDERLINE, 90), nullptr);
    const Ink ink = InkOf(under90);
    int columns = 0;
    for (int x = ink.minX; x <= ink.maxX; ++x) columns += LongestColumnRun(under90, x) >= full;
    EXPECT_GT(columns, 0);
}

TEST_F(SmTest, TiledTextCoversTheWholeRectangle) {
    QovWM wm = MakeWM(u"SAMPLE", 100, 8, 0, 45, 1);
    SM_TEXTLAYOUT lay;
    Canvas cv = Draw(wm, &lay);
    EXPECT_GT(lay.placements, 10);
    // Lines repeat across by the rotated width plus the gap (width / text
    // length) and down by the line pitch (the smaller of the text width and
    // the cell height over cos 45) plus the gap: away from the edges the
    // image is the same shifted by either step.
    const int gap = lay.rw / 6;
    const int pitch = static_cast<int>(std::min<double>(lay.tx, (lay.ty + 1) / std::cos(M_PI / 4)));
    const int xStep = lay.rw + gap, yStep = pitch + gap;
    ASSERT_LT(xStep, 400);
    ASSERT_LT(yStep, 300);
    long across = 0, down = 0, inked = 0;
    for (int y = 300; y < 900; ++y) {
        for (int x = 400; x < 1200; ++x) {
            inked += cv.Black(x, y);
            across += cv.Black(x, y) != cv.Black(x + xStep, y);
            down += cv.Black(x, y) != cv.Black(x, y + yStep);
        }
    }
    EXPECT_GT(inked, 10000);
    EXPECT_EQ(across, 0);
    EXPECT_EQ(down, 0);
    // Every cell of an 8 x 6 grid holds ink, the corners included.
    for (int gy = 0; gy < 6; ++gy) {
        for (int gx = 0; gx < 8; ++gx) {
            const Ink ink = InkOf([&](int x, int y) { return cv.Black(x, y); }, 1600, 1200, gx * 200, gy * 200,
                                  gx * 200 + 200, gy * 200 + 200);
            EXPECT_GT(ink.count, 100) << gx << "," << gy;
        }
    }
}

// Tiled, only whole copies are drawn: none is cut at an edge of the page,
// so no ink touches the outermost pixels; and the copies fill the page: on
// each side less room is left than another column or row would take.
TEST_F(SmTest, TiledTextDrawsWholeCopiesOnly) {
    struct Case {
        const char16_t* text;
        int fontSize, angle, width, height;
    } cases[] = {
        {u"SAMPLE", 8, 0, 1600, 1200},     {u"SAMPLE", 8, 45, 1600, 1200},  {u"CONFIDENTIAL", 6, 30, 1600, 1200},
        {u"DRAFT", 10, 90, 1200, 1600},    {u"DRAFT", 10, 180, 1000, 700},  {u"Copy", 12, 315, 900, 1300},
        {u"SAMPLE", 9, 0, 1237, 911},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.angle) + " degrees, " + std::to_string(c.width) + " x " + std::to_string(c.height));
        QovWM wm = MakeWM(c.text, 100, c.fontSize, 0, c.angle, 1, c.width, c.height);
        SM_TEXTLAYOUT lay;
        Canvas cv = Draw(wm, &lay);
        EXPECT_GT(lay.placements, 2);
        const Ink ink = InkOf([&](int x, int y) { return cv.Black(x, y); }, c.width, c.height);
        ASSERT_GT(ink.count, 0);
        EXPECT_GT(ink.minX, 0) << "a copy cut at the left edge";
        EXPECT_GT(ink.minY, 0) << "a copy cut at the top edge";
        EXPECT_LT(ink.maxX, c.width - 1) << "a copy cut at the right edge";
        EXPECT_LT(ink.maxY, c.height - 1) << "a copy cut at the bottom edge";
        // Room left beside the ink: less than one step of the grid (plus
        // the cell's own blank side bearings, a few pixels).
        const int len = static_cast<int>(std::char_traits<char16_t>::length(c.text));
        const int gap = lay.rw / len;
        const double cs = std::fabs(std::cos(c.angle * M_PI / 180));
        const int pitch = static_cast<int>(cs >= 0.001 ? std::min<double>(lay.tx, (lay.ty + 1) / cs) : lay.tx);
        const int xStep = lay.rw + gap, yStep = pitch + gap;
        const int slack = lay.ty / 2;
        EXPECT_LT(ink.minX + (c.width - 1 - ink.maxX), xStep + 2 * slack) << "room for another column";
        EXPECT_LT(ink.minY + (c.height - 1 - ink.maxY), yStep + 2 * slack) << "room for another row";
        // The grid is centred.
        EXPECT_NEAR(ink.minX, c.width - 1 - ink.maxX, slack);
        EXPECT_NEAR(ink.minY, c.height - 1 - ink.maxY, slack);
    }
}

// Characters the watermark's face (Arial) can't draw: an installed family
// that draws them takes its place; a character that no installed font
// draws is named in a warning on standard error and in the trace.
TEST_F(SmTest, CharactersTheFaceLacksUseAnotherFontOrAreNamed) {
    struct Case {
        const char16_t* text;
        bool otherFamily;     // drawn with a family other than Arial's
        const char* warning;  // expected in the warning, or nullptr for none
    } cases[] = {
        {u"SAMPLE", false, nullptr},
        {u"\u6a5f\u5bc6", true, nullptr},                   // CJK: Noto Sans CJK
        {u"A\U00013000B", false, "'\xF0\x93\x80\x80' (U+13000)"},  // a hieroglyph: no font here
        {u"\u6a5f\U00013000", true, "(U+13000)"},
    };
    SM_TEXTLAYOUT plain;
    Draw(MakeWM(u"SAMPLE", 100, 24, 0, 0, 0, 800, 300), &plain);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning ? c.warning : "no warning");
        trace_.Clear();
        testing::internal::CaptureStderr();
        SM_TEXTLAYOUT lay;
        Canvas cv = Draw(MakeWM(c.text, 100, 24, 0, 0, 0, 800, 300), &lay);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_GT(InkOf(cv).count, 100);
        EXPECT_EQ(lay.font.family != plain.font.family, c.otherFamily) << Utf16ToUtf8(lay.font.family);
        if (c.otherFamily) {
            EXPECT_NE(Utf16ToUtf8(lay.font.family).find("CJK"), std::string::npos);
        }
        if (!c.warning) {
            EXPECT_EQ(err, "");
            EXPECT_FALSE(trace_.Has("no installed font"));
            continue;
        }
        EXPECT_NE(err.find("warning: no installed font can draw"), std::string::npos) << err;
        EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line a character: " << err;
        EXPECT_TRUE(trace_.Has("no installed font can draw U+13000"));
    }
}

TEST_F(SmTest, NothingToDrawLeavesTheCanvasWhite) {
    Canvas cv(400, 300);
    RECT r{0, 0, 400, 300};
    QovWM empty = MakeWM(u"", 100, 24, 0, 0, 0, 400, 300);
    EXPECT_EQ(qvDrawWatermarkText(nullptr, cv.dc, &r, &empty, 0, 0, 69, 1), 0);
    RECT none{0, 0, 0, 300};
    QovWM text = MakeWM(u"SAMPLE", 100, 24, 0, 0, 0, 400, 300);
    EXPECT_EQ(qvDrawWatermarkText(nullptr, cv.dc, &none, &text, 0, 0, 69, 1), 0);
    // A font too small to show at the resolution: nothing drawn, and the
    // maker still writes its (white) bitmap.
    QovWM tiny = MakeWM(u"SAMPLE", 100, 1, 0, 0, 1, 400, 300);
    EXPECT_EQ(qvDrawWatermarkText(nullptr, cv.dc, &r, &tiny, 0, 0, 3, 1), 0);
    EXPECT_EQ(InkOf(cv).count, 0);
    const auto table = Table(16, [](int, int) { return BYTE{0}; });
    const std::u16string out = PathOf(MISC_REQ_TEMP_FOLDER) + u"tiny.bmp";
    ASSERT_EQ(iBitmap_BMPCreateTextWM(nullptr, out.c_str(), &tiny, 400, 300, 1, 4, 7, 0.05f, table.data(), 16, 16), 1);
    const Bmp b = ReadBmp(out);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(InkOf([&](int x, int y) { return b.Black(x, y); }, 400, 300).count, 0);
}

// --- screening and the file ----------------------------------------------------

TEST_F(SmTest, DensityTableScreensTheText) {
    const auto table = Table(16, Spread);
    QovWM base = MakeWM(u"SAMPLE", 100, 24, 0, 0, 0, 1600, 1200);
    const Canvas ink = Draw(base, nullptr);
    long previous = -1;
    for (int density : {20, 40, 60, 80, 100}) {
        QovWM wm = MakeWM(u"SAMPLE", density, 24, 0, 0, 0, 1600, 1200);
        const std::u16string out =
            PathOf(MISC_REQ_TEMP_FOLDER) + u"screen" + Utf8ToUtf16(std::to_string(density)) + u".bmp";
        ASSERT_EQ(iBitmap_BMPCreateTextWM(nullptr, out.c_str(), &wm, 1600, 1200, 1, 4, 7, 1.0f, table.data(), 16, 16),
                  1);
        const Bmp bmp = ReadBmp(out);
        ASSERT_TRUE(bmp.ok);
        const int level = SM_ScreenLevel(density);
        long black = 0, mismatches = 0;
        for (int y = 0; y < 1200; ++y) {
            for (int x = 0; x < 1600; ++x) {
                const bool expect = ink.Black(x, y) && table[(y % 16) * 16 + x % 16] <= level;
                mismatches += bmp.Black(x, y) != expect;
                black += bmp.Black(x, y);
            }
        }
        EXPECT_EQ(mismatches, 0) << density;
        EXPECT_GT(black, previous) << density;
        previous = black;
    }
    // All-zero and all-255 tables keep all and none of the text.
    for (int v : {0, 255}) {
        const auto flat = Table(16, [v](int, int) { return static_cast<BYTE>(v); });
        const std::u16string out = PathOf(MISC_REQ_TEMP_FOLDER) + u"flat.bmp";
        ASSERT_EQ(
            iBitmap_BMPCreateTextWM(nullptr, out.c_str(), &base, 1600, 1200, 1, 4, 7, 1.0f, flat.data(), 16, 16), 1);
        const Bmp bmp = ReadBmp(out);
        ASSERT_TRUE(bmp.ok);
        const Ink got = InkOf([&](int x, int y) { return bmp.Black(x, y); }, 1600, 1200);
        EXPECT_EQ(got.count, v == 0 ? InkOf(ink).count : 0);
    }
}

TEST_F(SmTest, BitmapFileHeaderFields) {
    QovWM wm = MakeWM(u"SAMPLE", 100, 12, 0, 0, 0, 1001, 700);
    const auto table = Table(32, [](int, int) { return BYTE{0}; });
    const std::u16string out = PathOf(MISC_REQ_TEMP_FOLDER) + u"hdr.bmp";
    ASSERT_EQ(iBitmap_BMPCreateTextWM(nullptr, out.c_str(), &wm, 1001, 700, 1, 4, 7, 1.0f, table.data(), 32, 32), 1);
    const Bmp b = ReadBmp(out);
    ASSERT_TRUE(b.ok);
    // The file header is packed: copy its fields before comparing.
    const WORD type = b.fh.bfType;
    const DWORD size = b.fh.bfSize;
    const DWORD offBits = b.fh.bfOffBits;
    EXPECT_EQ(type, 0x4D42);
    EXPECT_EQ(size, b.bytes.size());
    EXPECT_EQ(offBits, 14u + 40u + 8u);
    EXPECT_EQ(b.ih.biSize, 40u);
    EXPECT_EQ(b.ih.biWidth, 1001);
    EXPECT_EQ(b.ih.biHeight, 700);  // bottom-up
    EXPECT_EQ(b.ih.biPlanes, 1);
    EXPECT_EQ(b.ih.biBitCount, 1);
    EXPECT_EQ(b.ih.biCompression, static_cast<DWORD>(BI_RGB));
    EXPECT_EQ(b.ih.biXPelsPerMeter, 23622);
    EXPECT_EQ(b.ih.biYPelsPerMeter, 23622);
    EXPECT_EQ(b.bytes.size(), 62u + 128u * 700u);  // (1001 + 31) / 32 * 4 = 128 bytes a line
    EXPECT_EQ(b.pal[0].rgbRed + b.pal[0].rgbGreen + b.pal[0].rgbBlue, 0);
    EXPECT_EQ(b.pal[1].rgbRed + b.pal[1].rgbGreen + b.pal[1].rgbBlue, 3 * 255);
    // The text is black in the file where it was drawn: top rows white,
    // middle rows inked.
    const Ink ink = InkOf([&](int x, int y) { return b.Black(x, y); }, 1001, 700);
    EXPECT_GT(ink.count, 0);
    EXPECT_NEAR((ink.minY + ink.maxY) / 2.0, 350.0, 30.0);
}

TEST_F(SmTest, ParameterFileRunsTheMaker) {
    QovWM wm = MakeWM(u"DRAFT", 60, 36, 0, 45, 0, 2400, 3300);
    std::u16string out;
    const std::u16string param = WriteParamFile(wm, Table(128, Spread), &out);
    ASSERT_EQ(SM_CreateTextBMPUsingIni_New(param.c_str()), 1) << trace_.Errors();
    EXPECT_TRUE(trace_.Has("QovWM 2336 bytes"));
    EXPECT_TRUE(trace_.Has("wmOut->nWidth = 2400"));
    const Bmp b = ReadBmp(out);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.ih.biWidth, 2400);
    EXPECT_EQ(b.ih.biHeight, 3300);
    EXPECT_GT(InkOf([&](int x, int y) { return b.Black(x, y); }, 2400, 3300).count, 1000);
}

TEST_F(SmTest, ParameterFileFailuresWriteNoBitmap) {
    // Parameters out of range: -11, the overlay file stays as it was (empty).
    {
        QovWM wm = MakeWM(u"DRAFT");
        wm.nHeight = 0;
        std::u16string out;
        const std::u16string param = WriteParamFile(wm, Table(16, Spread), &out);
        EXPECT_EQ(SM_CreateTextBMPUsingIni_New(param.c_str()), SM_TWM_ERR_PARAM);
        EXPECT_TRUE(trace_.Has("nHeight error"));
        EXPECT_EQ(zt::ReadFile(zplat::MapPath(out)).size(), 0u);
    }
    // A table of 200 x 200 passes the record check but not the screening.
    {
        QovWM wm = MakeWM(u"DRAFT");
        wm.nTableW = wm.nTableH = 200;
        std::u16string out;
        const std::u16string param = WriteParamFile(wm, Table(200, Spread), &out);
        trace_.Clear();
        EXPECT_EQ(SM_CreateTextBMPUsingIni_New(param.c_str()), SM_TWM_ERR_ARG);
        EXPECT_TRUE(trace_.Has("halftone table size can't accept 200 x 200!"));
        EXPECT_EQ(zt::ReadFile(zplat::MapPath(out)).size(), 0u);
    }
    // No "Param", or no "wm_table": 0.
    {
        const std::u16string param = PathOf(MISC_REQ_TEMP_FOLDER) + u"empty.ini";
        MISC_CreateUniFile(param.c_str());
        trace_.Clear();
        EXPECT_EQ(SM_CreateTextBMPUsingIni_New(param.c_str()), 0);
        EXPECT_TRUE(trace_.Has("read watermark setting fail!"));
        QovWM wm = MakeWM(u"DRAFT");
        ASSERT_EQ(MISC_WritePrivateProfileStruct(kSecJobInfo, kKeyParam, &wm, sizeof wm, param.c_str()), 1);
        trace_.Clear();
        EXPECT_EQ(SM_CreateTextBMPUsingIni_New(param.c_str()), 0);
        EXPECT_TRUE(trace_.Has("read DEVMODE setting fail!"));
    }
}

// --- the program -----------------------------------------------------------------

// Installs the built program as the system folder's "Zep7k1sm.exe" of the
// test root, runs it with parameters and returns its exit code.
int RunProgram(const std::u16string& params) {
    const std::u16string exe = PathOf(MISC_REQ_SMEXE_SYSTEM);
    EXPECT_FALSE(exe.empty());
    std::string real = zplat::MapPath(exe);
    real = real.substr(0, real.size() - 4);  // programs carry no extension here
    struct stat st;
    if (stat(real.c_str(), &st) != 0) {
        EXPECT_EQ(symlink(ZEP7K1_SM_PROGRAM, real.c_str()), 0);
    }
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = exe.c_str();
    info.lpParameters = params.c_str();
    if (!ShellExecuteExW(&info) || !info.hProcess) {
        ADD_FAILURE() << "program did not start";
        return -1;
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    CloseHandle(info.hProcess);
    return static_cast<int>(code);
}

TEST_F(SmTest, ProgramMakesTheBitmapFromTheRenderLibrarysParameterFile) {
    QovWM wm = MakeWM(u"CONFIDENTIAL", 80, 48, SM_STYLE_BOLD, 30, 1, 4768, 6816);
    wm.fTextScale = 70;  // 2-up
    std::u16string out;
    const std::u16string param = WriteParamFile(wm, Table(128, Spread), &out);
    EXPECT_EQ(RunProgram(u"CreateTextBMP \"" + param + u"\""), 1);
    const Bmp b = ReadBmp(out);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.ih.biWidth, 4768);
    EXPECT_EQ(b.ih.biHeight, 6816);
    // Tiled: ink in every quarter of the page.
    for (int q = 0; q < 4; ++q) {
        const int x0 = (q % 2) * 2384, y0 = (q / 2) * 3408;
        EXPECT_GT(InkOf([&](int x, int y) { return b.Black(x, y); }, 4768, 6816, x0, y0, x0 + 2384, y0 + 3408).count,
                  1000)
            << q;
    }
}

TEST_F(SmTest, ProgramExitCodes) {
    QovWM bad = MakeWM(u"DRAFT");
    bad.nDstScale = 0;
    std::u16string out;
    const std::u16string param = WriteParamFile(bad, Table(16, Spread), &out);
    EXPECT_EQ(RunProgram(u"CreateTextBMP \"" + param + u"\""), 256 + SM_TWM_ERR_PARAM);
    EXPECT_EQ(zt::ReadFile(zplat::MapPath(out)).size(), 0u);
    EXPECT_EQ(RunProgram(u"CreateTextBMP"), 0);        // no parameter file
    EXPECT_EQ(RunProgram(u"createtextbmp x"), 0);      // words are case-sensitive
    EXPECT_EQ(RunProgram(u"accounting"), 0);           // not a command word: nothing
    EXPECT_EQ(RunProgram(u"PREHEAT \"My Printer\""), 120);  // not offered yet
    EXPECT_EQ(RunProgram(u""), 120);                   // resident start: not offered yet
}


// --- where the bitmap may be written ---------------------------------------------

bool RealExists(const std::string& real) {
    struct stat st;
    return lstat(real.c_str(), &st) == 0;
}

TEST_F(SmTest, BitmapIsWrittenOnlyInTheTemporaryFolders) {
    QovWM wm = MakeWM(u"SAMPLE", 100, 6, 0, 0, 0, 200, 100);
    const auto table = Table(16, [](int, int) { return BYTE{0}; });
    const std::u16string temp = PathOf(MISC_REQ_TEMP_FOLDER);
    const std::u16string shared = PathOf(MISC_REQ_SHARED_FOLDER);
    WCHAR windows[MAX_PATH];
    ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    ASSERT_TRUE(CreateDirectoryW((temp + u"sub").c_str(), nullptr));
    // A file outside that a planted link points at.
    const std::u16string outsideFile = std::u16string(windows) + u"\\victim.bmp";
    zt::WriteFile(zplat::MapPath(outsideFile), "keep");
    ASSERT_EQ(symlink(zplat::MapPath(outsideFile).c_str(), zplat::MapPath(temp + u"planted.bmp").c_str()), 0);

    struct Case {
        const char* name;
        std::u16string path;
        std::u16string whereItWouldLand;  // checked to stay absent
    };
    const std::u16string parent = temp.substr(0, temp.rfind(u'\\', temp.size() - 2) + 1);
    const Case refused[] = {
        {"dot-dot out of the folder", temp + u"..\\escaped.bmp", parent + u"escaped.bmp"},
        {"dot-dot back into it", temp + u"sub\\..\\back.bmp", temp + u"back.bmp"},
        {"dot component", temp + u".\\dot.bmp", temp + u"dot.bmp"},
        {"forward slashes", temp + u"sub/../slash.bmp", temp + u"slash.bmp"},
        {"absolute elsewhere", std::u16string(windows) + u"\\elsewhere.bmp", std::u16string(windows) + u"\\elsewhere.bmp"},
        {"a subfolder", temp + u"sub\\deeper.bmp", temp + u"sub\\deeper.bmp"},
        {"relative", u"relative.bmp", u""},
        {"the folder itself", temp.substr(0, temp.size() - 1), u""},
    };
    for (const Case& c : refused) {
        trace_.Clear();
        EXPECT_EQ(iBitmap_BMPCreateTextWM(nullptr, c.path.c_str(), &wm, 200, 100, 1, 4, 7, 1.0f, table.data(), 16, 16),
                  SM_TWM_ERR_ARG)
            << c.name;
        EXPECT_TRUE(trace_.Has("SM_CheckOutputPath")) << c.name;
        EXPECT_TRUE(trace_.Has("ERROR")) << c.name;
        if (!c.whereItWouldLand.empty()) {
            EXPECT_FALSE(RealExists(zplat::MapPath(c.whereItWouldLand))) << c.name;
        }
    }
    // A planted link in place of the file: refused, its target untouched.
    trace_.Clear();
    EXPECT_EQ(iBitmap_BMPCreateTextWM(nullptr, (temp + u"planted.bmp").c_str(), &wm, 200, 100, 1, 4, 7, 1.0f,
                                      table.data(), 16, 16),
              SM_TWM_ERR_ARG);
    EXPECT_TRUE(trace_.Has("link"));
    EXPECT_EQ(zt::ReadFile(zplat::MapPath(outsideFile)), "keep");

    // Inside either folder, in any letter case: written.
    std::u16string upper = temp;
    for (auto& ch : upper) ch = static_cast<char16_t>(ch >= u'a' && ch <= u'z' ? ch - 32 : ch);
    for (const std::u16string& ok : {temp + u"fine.bmp", shared + u"fine.bmp", upper + u"UPPER.bmp"}) {
        trace_.Clear();
        EXPECT_EQ(iBitmap_BMPCreateTextWM(nullptr, ok.c_str(), &wm, 200, 100, 1, 4, 7, 1.0f, table.data(), 16, 16), 1)
            << Utf16ToUtf8(ok) << trace_.Errors();
        EXPECT_TRUE(ReadBmp(ok).ok) << Utf16ToUtf8(ok);
    }
}

TEST_F(SmTest, BitmapIsRefusedWhenTheTemporaryFolderIsALink) {
    // The user's temporary folder replaced by a link to a folder elsewhere:
    // nothing is written through it.
    const std::u16string temp = PathOf(MISC_REQ_TEMP_FOLDER);
    const std::string real = zplat::MapPath(temp.substr(0, temp.size() - 1));
    WCHAR windows[MAX_PATH];
    ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    const std::string away = zplat::MapPath(std::u16string(windows) + u"\\away");
    ASSERT_EQ(rename(real.c_str(), away.c_str()), 0);
    ASSERT_EQ(symlink(away.c_str(), real.c_str()), 0);
    QovWM wm = MakeWM(u"SAMPLE", 100, 6, 0, 0, 0, 200, 100);
    const auto table = Table(16, [](int, int) { return BYTE{0}; });
    EXPECT_EQ(iBitmap_BMPCreateTextWM(nullptr, (temp + u"through.bmp").c_str(), &wm, 200, 100, 1, 4, 7, 1.0f,
                                      table.data(), 16, 16),
              SM_TWM_ERR_ARG);
    EXPECT_TRUE(trace_.Has("link"));
    EXPECT_FALSE(RealExists(away + "/through.bmp"));
}

// The program refuses a parameter file whose output lies elsewhere.
TEST_F(SmTest, ProgramRefusesAnOutputOutsideTheTemporaryFolder) {
    QovWM wm = MakeWM(u"DRAFT", 60, 12, 0, 0, 0, 300, 200);
    std::u16string out;
    const std::u16string param = WriteParamFile(wm, Table(16, Spread), &out);
    WCHAR windows[MAX_PATH];
    ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    const std::u16string elsewhere = std::u16string(windows) + u"\\wm.bmp";
    StringCchCopyW(wm.wmFileName, MAX_PATH, elsewhere.c_str());
    ASSERT_EQ(MISC_WritePrivateProfileStruct(kSecJobInfo, kKeyParam, &wm, sizeof wm, param.c_str()), 1);
    EXPECT_EQ(RunProgram(u"CreateTextBMP \"" + param + u"\""), 256 + SM_TWM_ERR_ARG);
    EXPECT_FALSE(RealExists(zplat::MapPath(elsewhere)));
}


// The command line reaches the program through GetCommandLineW and
// CommandLineToArgvW: a quoted parameter file with blanks stays one argument.
TEST_F(SmTest, ProgramTakesAQuotedParameterFileWithBlanks) {
    QovWM wm = MakeWM(u"DRAFT", 60, 12, 0, 0, 0, 300, 200);
    std::u16string out;
    const std::u16string param = WriteParamFile(wm, Table(16, Spread), &out);
    const std::u16string spaced = PathOf(MISC_REQ_TEMP_FOLDER) + u"two  words \u00e9.ini";
    ASSERT_TRUE(CopyFileW(param.c_str(), spaced.c_str(), FALSE));
    EXPECT_EQ(RunProgram(u"CreateTextBMP \"" + spaced + u"\""), 1);
    EXPECT_TRUE(ReadBmp(out).ok);
}


// The file itself is written without following a link at its name, so a
// link planted between the check and the write is not written through.
TEST_F(SmTest, BitmapFileIsNotWrittenThroughALink) {
    const std::u16string temp = PathOf(MISC_REQ_TEMP_FOLDER);
    WCHAR windows[MAX_PATH];
    ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    const std::u16string victim = std::u16string(windows) + u"\\victim2.bmp";
    zt::WriteFile(zplat::MapPath(victim), "keep");
    const std::u16string name = temp + u"late.bmp";
    ASSERT_EQ(symlink(zplat::MapPath(victim).c_str(), zplat::MapPath(name).c_str()), 0);
    const BYTE bits[4] = {0, 0, 0, 0};
    IBITMAP obj;
    iBitmap_Init(&obj);
    EXPECT_LT(iBitmap_CreateBMP(&obj, name.c_str(), 1, 600, 8, 1, bits, sizeof bits), 0);
    iBitmap_Term(&obj);
    EXPECT_EQ(zt::ReadFile(zplat::MapPath(victim)), "keep");
}

}  // namespace
