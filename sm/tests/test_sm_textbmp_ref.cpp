// The text watermark maker's pictures against kept reference pictures.
//
// The references in sm/tests/ref/ are the maker's own output (1-bit BMP
// files) from before it was moved onto the platform's drawing calls; a
// change of the text engine or of the maker's layout must keep them. With
// ZEP7K1_SM_WRITE_REFS set to a folder the test writes its pictures there
// instead of comparing (to renew the references after an intended change).
//
// Tolerance: at most 0.5 % of the reference's black pixels may differ (as
// black in one picture and white in the other), and the bounding box of the
// ink may move by at most one pixel on each side.
#include "common/dbg.h"
#include "common/ibitmap.h"
#include "common/misc.h"
#include "common/records.h"
#include "testroot.h"
#include "textbmp.h"
#include "win32/windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr double kMaxDifferingShare = 0.005;
constexpr int kMaxBoxShift = 1;

struct RefCase {
    const char* name;
    const char16_t* text;
    int density, fontSize, style, angle, placement;
    int width, height, dstScale;
    float textScale;
    bool screened;  // the spread table instead of an all-keeping one
};

const RefCase kCases[] = {
    {"sample_0", u"SAMPLE", 100, 10, 0, 0, 0, 640, 480, 1, 1.0f, false},
    {"sample_45", u"SAMPLE", 100, 10, 0, 45, 0, 640, 480, 1, 1.0f, false},
    {"bold_90", u"Bold 90", 100, 10, 1, 90, 0, 640, 480, 1, 1.0f, false},
    {"italic_180", u"Italic", 100, 12, 2, 180, 0, 640, 480, 1, 1.0f, false},
    {"lines_300", u"Lined", 100, 10, 4 | 8, 300, 0, 640, 480, 1, 1.0f, false},
    {"tiled_30", u"CONFIDENTIAL", 100, 4, 0, 30, 1, 640, 480, 1, 1.0f, false},
    {"nup_1200dpi", u"\u00c4rger \u00fcber \u00d6l", 100, 5, 0, 0, 0, 640, 480, 2, 0.7f, false},
    {"screened_tiled_45", u"DRAFT", 60, 6, 1, 45, 1, 640, 480, 1, 1.0f, true},
    {"scaled_up", u"Big", 100, 3, 0, 0, 0, 640, 480, 1, 1.5f, false},
};

std::u16string TempFolder() {
    WCHAR buf[MAX_PATH];
    if (!MISC_GetPathName(buf, MAX_PATH, MISC_REQ_TEMP_FOLDER)) return u"";
    return buf;
}

QovWM MakeWM(const RefCase& c) {
    QovWM wm;
    std::memset(&wm, 0, sizeof wm);
    QovWM_SetText(&wm, c.text);
    QovWM_SetFace(&wm, u"Arial");
    QovWM_SetWord(&wm, TYWM_OFF_DENSITY, static_cast<WORD>(c.density));
    QovWM_SetWord(&wm, TYWM_OFF_FONTSIZE, static_cast<WORD>(c.fontSize));
    QovWM_SetWord(&wm, TYWM_OFF_STYLE, static_cast<WORD>(c.style));
    QovWM_SetWord(&wm, TYWM_OFF_ANGLE, static_cast<WORD>(c.angle));
    QovWM_SetWord(&wm, TYWM_OFF_PLACEMENT, static_cast<WORD>(c.placement));
    return wm;
}

std::vector<BYTE> TableFor(const RefCase& c) {
    std::vector<BYTE> t(16 * 16, 0);
    if (c.screened) {
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) t[y * 16 + x] = static_cast<BYTE>((x * 37 + y * 101 + (x * y) % 13) % 256);
    }
    return t;
}

// A 1-bit BMP file's pixels (true = black).
struct Picture {
    int width = 0, height = 0;
    std::vector<bool> black;
    bool ok = false;
    bool At(int x, int y) const { return black[static_cast<size_t>(y) * width + x]; }
};

Picture Parse(const std::string& bytes) {
    Picture p;
    BITMAPFILEHEADER fh;
    BITMAPINFOHEADER ih;
    if (bytes.size() < sizeof fh + sizeof ih) return p;
    std::memcpy(&fh, bytes.data(), sizeof fh);
    std::memcpy(&ih, bytes.data() + sizeof fh, sizeof ih);
    if (ih.biBitCount != 1 || ih.biWidth <= 0 || ih.biHeight == 0) return p;
    p.width = ih.biWidth;
    p.height = std::abs(ih.biHeight);
    const int stride = iBitmap_LineBytes(1, p.width);
    const size_t off = fh.bfOffBits;
    if (bytes.size() < off + static_cast<size_t>(stride) * p.height) return p;
    p.black.assign(static_cast<size_t>(p.width) * p.height, false);
    for (int y = 0; y < p.height; ++y) {
        const size_t line = static_cast<size_t>(ih.biHeight > 0 ? p.height - 1 - y : y);
        const auto* row = reinterpret_cast<const unsigned char*>(bytes.data() + off + line * stride);
        for (int x = 0; x < p.width; ++x) p.black[static_cast<size_t>(y) * p.width + x] = !(row[x >> 3] & (0x80u >> (x & 7)));
    }
    p.ok = true;
    return p;
}

struct Box {
    long count = 0;
    int l = 1 << 30, t = 1 << 30, r = -1, b = -1;
};
Box InkBox(const Picture& p) {
    Box bx;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if (p.At(x, y)) {
                ++bx.count;
                bx.l = std::min(bx.l, x);
                bx.r = std::max(bx.r, x);
                bx.t = std::min(bx.t, y);
                bx.b = std::max(bx.b, y);
            }
    return bx;
}

class SmRefTest : public ::testing::Test {
protected:
    void SetUp() override { Dbg_Init(DBG_MODULE_SM, nullptr); }
    zt::TempRoot root_;
    zt::FakeClockScope clock_;
};

TEST_F(SmRefTest, PicturesMatchTheReferences) {
    const char* writeTo = std::getenv("ZEP7K1_SM_WRITE_REFS");
    for (const RefCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const QovWM wm = MakeWM(c);
        const auto table = TableFor(c);
        const std::u16string out = TempFolder() + Utf8ToUtf16(c.name) + u".bmp";
        ASSERT_EQ(iBitmap_BMPCreateTextWM(nullptr, out.c_str(), &wm, c.width, c.height, c.dstScale, 4, 7, c.textScale,
                                          table.data(), 16, 16),
                  1);
        const std::string got = zt::ReadFile(zplat::MapPath(out));
        if (writeTo && *writeTo) {
            zt::WriteFile(std::string(writeTo) + "/" + c.name + ".bmp", got);
            continue;
        }
        const Picture ref = Parse(zt::ReadFile(std::string(ZEP7K1_SM_REF_DIR) + "/" + c.name + ".bmp"));
        const Picture now = Parse(got);
        ASSERT_TRUE(ref.ok);
        ASSERT_TRUE(now.ok);
        ASSERT_EQ(now.width, ref.width);
        ASSERT_EQ(now.height, ref.height);
        long differing = 0;
        for (int y = 0; y < ref.height; ++y)
            for (int x = 0; x < ref.width; ++x) differing += ref.At(x, y) != now.At(x, y);
        const Box rb = InkBox(ref), nb = InkBox(now);
        ASSERT_GT(rb.count, 500);  // every reference shows real text
        EXPECT_LE(differing, static_cast<long>(kMaxDifferingShare * rb.count))
            << differing << " of " << rb.count << " black pixels differ";
        EXPECT_LE(std::abs(nb.l - rb.l), kMaxBoxShift);
        EXPECT_LE(std::abs(nb.t - rb.t), kMaxBoxShift);
        EXPECT_LE(std::abs(nb.r - rb.r), kMaxBoxShift);
        EXPECT_LE(std::abs(nb.b - rb.b), kMaxBoxShift);
    }
}

}  // namespace
