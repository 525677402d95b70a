// One text engine: the GDI host's glyph bitmaps for a text are the very
// pixels the user-mode GDI draws for the same font, size and position.
#include "win32/windows.h"
#include "win32/wingdi.h"
#include "zplat/gdihost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace zplat::gdihost;

TEST(GdiHostTextEngine, HostGlyphsAreTheUserModeGdisPixels) {
    // The page is large enough for the text at 600 dots per inch, and both renderings use the same
    // size and starting point, so their pixels can be compared one to one.
    const LONG W = 1200, H = 300, x0 = 50, baseline = 200;
    for (double points : {12.0, 20.0}) {
        SCOPED_TRACE(points);
        DisplayList list;
        PageCanvas canvas(&list, PageFacts{W, H, 600, 600});
        std::string err;
        Font font;
        font.family = "DejaVu Sans";
        font.points = points;
        ASSERT_TRUE(canvas.SetFont(font, &err)) << err;
        ASSERT_TRUE(canvas.Text(x0, baseline, "Engine Wq", &err)) << err;
        // Setting the font records nothing; the text is the only operation in the list.
        ASSERT_EQ(list.ops.size(), 1u);
        const GlyphRun& run = *list.ops[0].text;
        std::vector<bool> host(static_cast<size_t>(W) * H, false);
        for (const GlyphImage& g : run.glyphs) {
            // Each glyph row is padded to whole bytes: a width of 9 needs (9 + 7) / 8 = 2.
            const size_t stride = (static_cast<size_t>(g.size.cx) + 7) / 8;
            for (LONG y = 0; y < g.size.cy; ++y)
                for (LONG x = 0; x < g.size.cx; ++x) {
                    // The leftmost pixel is the highest bit. Column 10 is in byte 1 under the mask
                    // 0x80 >> 2 = 0x20.
                    if (!(g.rows[static_cast<size_t>(y) * stride + x / 8] & (0x80u >> (x % 8)))) continue;
                    const LONG px = g.pos.x + g.origin.x + x, py = g.pos.y + g.origin.y + y;
                    if (px >= 0 && py >= 0 && px < W && py < H) host[static_cast<size_t>(py) * W + px] = true;
                }
        }

        // The same text through the user-mode GDI: an em height of
        // points * 600 / 72 pixels, on the baseline at (x0, baseline).
        HDC dc = CreateCompatibleDC(nullptr);
        HBITMAP bm = CreateBitmap(W, H, 1, 1, nullptr);
        HGDIOBJ oldBm = SelectObject(dc, bm);
        PatBlt(dc, 0, 0, W, H, WHITENESS);
        LOGFONTW lf{};
        // A negative height asks GDI for the em height instead of the cell height. 12 points give
        // 100 pixels, and 20 points give 166.67, rounded to 167.
        lf.lfHeight = -static_cast<LONG>(std::lround(points * 600 / 72.0));
        const std::u16string face = u"DejaVu Sans";
        // The structure was zeroed, so the eleven characters copied here are followed by a
        // terminator.
        std::copy(face.begin(), face.end(), lf.lfFaceName);
        HFONT f = CreateFontIndirectW(&lf);
        HGDIOBJ oldFont = SelectObject(dc, f);
        SetBkMode(dc, TRANSPARENT);
        // Makes the reference point the left end of the baseline, as for the canvas text; the
        // default would be the top of the cell.
        SetTextAlign(dc, TA_LEFT | TA_BASELINE);
        ASSERT_TRUE(ExtTextOutW(dc, x0, baseline, 0, nullptr, u"Engine Wq", 9, nullptr));
        SIZE extent{};
        GetTextExtentPoint32W(dc, u"Engine Wq", 9, &extent);
        long ink = 0, differ = 0;
        for (LONG y = 0; y < H; ++y)
            for (LONG x = 0; x < W; ++x) {
                const bool gdi = GetPixel(dc, x, y) == RGB(0, 0, 0);
                ink += gdi;
                differ += gdi != host[static_cast<size_t>(y) * W + x];
            }
        // Without this, two empty pictures would also count as equal.
        EXPECT_GT(ink, 1000);
        EXPECT_EQ(differ, 0);
        // The cell: the advance width along the baseline.
        EXPECT_EQ(run.cell.right - run.cell.left, extent.cx);
        EXPECT_EQ(run.cell.bottom - run.cell.top, extent.cy);
        // The old objects go back first, since a bitmap or font must not be deleted while it is
        // selected into a context.
        SelectObject(dc, oldFont);
        SelectObject(dc, oldBm);
        DeleteObject(f);
        DeleteObject(bm);
        DeleteDC(dc);
    }
}

}  // namespace
