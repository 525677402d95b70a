// The drawing script: what each line parses to, the message and line number
// of every kind of bad line, which driver hooks the commands are recorded
// for, pages and the state that carries between them, and picture files.
#include "fake_driver.h"
#include "testroot.h"

#include "app/documents.h"
#include "zplat/gdihost.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace zplat::gdihost;

namespace {

// Rebuilds a command as one line: the verb, then the arguments with a mark for their kind. Words
// stand in angle brackets and strings in quotes, so a number parsed as a string gives different
// text and fails the comparison.
std::string Summary(const ScriptCommand& c) {
    std::string s = c.verb;
    for (const ScriptArg& a : c.args) {
        s += " ";
        switch (a.kind) {
        case ScriptArg::Number: {
            char buf[32];
            // %g keeps six significant digits and drops trailing zeros, so a length converted from
            // mm or pt with a tiny floating-point error still prints as 60 or 600.
            std::snprintf(buf, sizeof buf, "%g", a.number);
            s += buf;
            break;
        }
        case ScriptArg::Color: {
            char buf[16];
            // The value is a COLORREF with red in the low byte, so `#ff0000` in a script prints
            // here as #0000ff.
            std::snprintf(buf, sizeof buf, "#%06x", static_cast<unsigned>(a.color));
            s += buf;
            break;
        }
        case ScriptArg::Word:
            // A word's value is shown when it is not zero: srcand gives <rop=136>, bold gives
            // <bold>. The cast to long keeps std::to_string from writing 4.000000 for 4.
            s += "<" + a.text + (a.number ? "=" + std::to_string(static_cast<long>(a.number)) : std::string()) + ">";
            break;
        case ScriptArg::String:
            // The text goes in without escaping, so quotes that were escaped in the script appear
            // bare inside the outer pair.
            s += "\"" + a.text + "\"";
            break;
        }
    }
    return s;
}

// Parses one line per row and compares the whole command through Summary, so a wrong verb,
// argument kind, value or count shows up in a single string comparison.
TEST(GdiHostScript, GoodLinesParse) {
    struct Case {
        const char* line;
        const char* parsed;  // verb and arguments; colours as COLORREF (0xBBGGRR)
    };
    // Lengths become pixels during parsing at the 600 dpi passed below: 1in is 600, 2.54mm is a
    // tenth of an inch and so 60, 72pt is 600 again. A # followed by a space or the line end
    // starts a comment, while #ff0000 is a colour. Raster operation names come out as their ROP3
    // byte: srcand is 0x88, printed as 136, and pattern rows are hex, so aa prints as 170.
    const Case cases[] = {
        {"rect 10 20 30 40", "rect 10 20 30 40"},
        {"RECT 1in 0 2.54mm 72pt", "rect 600 0 60 600"},
        {"line 0 0 10 10   # a comment", "line 0 0 10 10"},
        {"line 0 0 10 10 #", "line 0 0 10 10"},
        {"pen #ff0000 3", "pen #0000ff 3"},
        {"pen none", "pen <none>"},
        {"brush lightgray", "brush #c0c0c0"},
        {"hatch cross red", "hatch <cross=4> #0000ff"},
        {"pattern aa 55 AA 55 aa 55 aa 55 black white", "pattern 170 85 170 85 170 85 170 85 #000000 #ffffff"},
        {"text 10 20 \"Hello \\\"world\\\" # not a comment\"", "text 10 20 \"Hello \"world\" # not a comment\""},
        {"font \"DejaVu Serif\" 12 bold italic", "font \"DejaVu Serif\" 12 <bold> <italic>"},
        {"bitmap @checker 0 0 64 64 srcand 8bpp", "bitmap \"@checker\" 0 0 64 64 <rop=136> <format=3>"},
        {"bitmap pic.png 0 0 64 64 0x66", "bitmap \"pic.png\" 0 0 64 64 <rop=102>"},
        {"patblt 0 0 5 5 dstinvert", "patblt 0 0 5 5 <rop=85>"},
        {"dash 10 5 2 5", "dash 10 5 2 5"},
        {"join miter 4", "join <miter=2> 4"},
        {"clip 0 0 10 10 20 20 30 30", "clip 0 0 10 10 20 20 30 30"},
        {"gradient 0 0 100 20 black white vertical", "gradient 0 0 100 20 #000000 #ffffff <vertical=1>"},
        {"triangle 0 0 red 10 0 lime 0 10 blue", "triangle 0 0 #0000ff 10 0 #00ff00 0 10 #ff0000"},
        {"alphablend @alpha 0 0 64 64 128", "alphablend \"@alpha\" 0 0 64 64 128"},
        {"mix xorpen", "mix <xorpen=7>"},
        {"fillmode winding", "fillmode <winding=2>"},
        {"image \"my picture.jpg\" actual", "image \"my picture.jpg\" <actual>"},
        {"polygon -5 0 5 0 0 8", "polygon -5 0 5 0 0 8"},
    };
    // Script and error are new for each row, so nothing left by one line can satisfy the next. The
    // size is asserted rather than expected because commands[0] is read right after it.
    for (const Case& c : cases) {
        Script s;
        std::string err;
        ASSERT_TRUE(ParseScript(c.line, 600, &s, &err)) << c.line << ": " << err;
        ASSERT_EQ(s.commands.size(), 1u) << c.line;
        EXPECT_EQ(Summary(s.commands[0]), c.parsed) << c.line;
        EXPECT_EQ(s.commands[0].line, 1);
    }
    Script s;
    std::string err;
    ASSERT_TRUE(ParseScript("\n# only a comment\n   \npage\n", 600, &s, &err)) << err;
    ASSERT_EQ(s.commands.size(), 1u);
    EXPECT_EQ(s.commands[0].line, 4);
}

// Compares complete messages, so changing the wording of an error or the list of allowed names in
// the parser means changing the matching row here.
TEST(GdiHostScript, BadLinesSayWhatAndWhere) {
    struct Case {
        const char* line;
        const char* error;
    };
    // Some rows pin down close distinctions. In `#note` no space follows the #, so it is a fifth
    // argument and not a comment. A quoted "4" is a string and is refused where a number is
    // needed. `#12345` has five digits and is refused as a colour although all of them are hex.
    const Case cases[] = {
        {"rectangle 1 2 3 4", "unknown command 'rectangle'"},
        {"rect 1 2 3", "rect needs 4 numbers (left top right bottom), got 3 arguments"},
        {"rect 1 2 3 4 5", "rect needs 4 numbers (left top right bottom), got 5 arguments"},
        {"rect 1 2 3 x", "'x' is not a number"},
        {"rect 1 2 3 4km", "'4km' has an unknown unit (px, mm, in or pt)"},
        {"rect 1 2 3 \"4\"", "'4' is not a number"},
        {"pen purplish", "'purplish' is not a colour (a name like red, or #rrggbb)"},
        {"pen #12345x", "'#12345x' is not a colour (a name like red, or #rrggbb)"},
        {"pen #12345", "'#12345' is not a colour (a name like red, or #rrggbb)"},
        {"rect 0 0 1 1 #note", "rect needs 4 numbers (left top right bottom), got 5 arguments"},
        {"hatch zigzag black",
         "hatch style 'zigzag' is not one of horizontal, vertical, fdiagonal, bdiagonal, cross or diagcross"},
        {"text 1 2 \"open", "the string is not closed (a '\"' is missing)"},
        {"polygon 1 2 3 4", "polygon needs at least 3 points (x y pairs), got 4 numbers"},
        {"polyline 1 2 3", "polyline needs at least 2 points (x y pairs), got 3 numbers"},
        {"pattern aa 55 aa 55 aa 55 aa zz", "pattern row 'zz' is not two hex digits"},
        {"pattern aa 55", "pattern needs 8 rows as two hex digits each, then an optional colour and background, got 2 "
                          "arguments"},
        {"dash 5", "dash needs pairs of dash and gap lengths (2 to 16 numbers), got 1"},
        {"dash 5 0", "dash lengths must be greater than 0"},
        {"bitmap f 0 0 10 10 srcxor",
         "'srcxor' is not a raster operation (srccopy, srcpaint, srcand, srcinvert, srcerase, notsrccopy, notsrcerase, "
         "mergecopy, mergepaint, patcopy, patpaint, patinvert, dstinvert, blackness or whiteness or 0xNN) or a source "
         "format (1bpp, 8bpp, 24bpp or 32bpp)"},
        {"copybits f 0 0 srccopy", "'srccopy' is not a source format (1bpp, 8bpp, 24bpp or 32bpp)"},
        {"font Sans 0", "font size must be between 0 and 2000 points"},
        {"font Sans 12 heavy", "'heavy' is not bold or italic"},
        {"alphablend f 0 0 1 1 300", "alpha must be between 0 and 255"},
        {"join sharp", "join style 'sharp' is not one of round, bevel or miter"},
        {"clip 0 0 10", "clip needs rectangles of 4 numbers (left top right bottom), got 3 numbers"},
        {"page now", "page needs no arguments, got 1 argument"},
        {"\"rect\" 0 0 1 1", "a line must start with a command, not a string"},
        {"mix sideways", "mix 'sideways' is not one of black, notmergepen, masknotpen, notcopypen, maskpennot, not, "
                         "xorpen, notmaskpen, maskpen, notxorpen, nop, mergenotpen, copypen, mergepennot, mergepen or "
                         "white"},
    };
    for (const Case& c : cases) {
        Script s;
        std::string err;
        EXPECT_FALSE(ParseScript(c.line, 600, &s, &err)) << c.line;
        // The parser puts the line number in front of the message; every row is a single line, so
        // the prefix is the same for all.
        EXPECT_EQ(err, std::string("line 1: ") + c.error) << c.line;
    }
    // The number is the line's in the file, blank and comment lines counted.
    Script s;
    std::string err;
    EXPECT_FALSE(ParseScript("page\n\n# c\nrect 0 0 1\nrect 0 0 1 1\n", 600, &s, &err));
    EXPECT_EQ(err, "line 4: rect needs 4 numbers (left top right bottom), got 3 arguments");
    // Nothing of a bad script is kept.
    EXPECT_TRUE(s.commands.empty());
}

// Reduces a recording to its hooks in drawing order, so a test can compare the whole sequence at
// once and a missing, extra or swapped call fails.
std::vector<Hook> HooksOf(const DisplayList& l) {
    std::vector<Hook> h;
    for (const DrawOp& op : l.ops) h.push_back(op.hook);
    return h;
}

// Parses the text at 600 dpi and records one page, counted from 0, on a canvas with default page
// facts. The parse check does not stop the function, so after a parse failure it still tries to
// draw whatever the script holds.
DisplayList Draw(const std::string& text, size_t page = 0, std::string* error = nullptr) {
    Script s;
    std::string err;
    EXPECT_TRUE(ParseScript(text, 600, &s, &err)) << err;
    DisplayList list;
    PageCanvas c(&list, PageFacts{});
    const bool ok = DrawScriptPage(s, page, c, &err);
    // With an error pointer the caller judges the result: it gets the message, or an empty string
    // on success. Without one, a failed draw fails the test here.
    if (error)
        *error = ok ? "" : err;
    else
        EXPECT_TRUE(ok) << err;
    return list;
}

// Runs one script through the drawing commands and checks which hook each becomes. Pen, brush and
// size decide the hook, so the order of the lines matters: the same `line` command gives LineTo
// with a thin pen and StrokePath once the pen is wide and dashed.
TEST(GdiHostScript, CommandsBecomeTheHooksGdiWouldCall) {
    DisplayList l = Draw(
        "pen black\n"
        "brush gray\n"
        "rect 0 0 100 100\n"         // fill (DrvBitBlt) and outline (DrvStrokePath)
        "line 0 0 50 50\n"           // cosmetic: DrvLineTo
        "pen black 4\n"
        "dash 10 5\n"
        "cap flat\n"
        "line 0 0 50 0\n"            // wide dashed: DrvStrokePath
        "ellipse 0 0 40 40\n"        // pen and brush: DrvStrokeAndFillPath
        "pen none\n"
        "hatch bdiagonal black\n"
        "polygon 0 0 10 0 5 8\n"     // brush only: DrvFillPath
        "paint 0 0 10 10 20 20 30 30\n"  // DrvPaint over a region
        "patblt 0 0 10 10 patinvert\n"
        "copybits @checker 5 5\n"
        "stretch @gradient 0 0 256 128\n"
        "bitmap @gray 0 0 256 32\n"  // the picture's own size: DrvBitBlt
        "bitmap @gray 0 0 512 64 srcand\n"  // stretched with a rop: stretched here, DrvBitBlt
        "plgblt @gradient 0 0 100 10 0 50\n"
        "alphablend @alpha 0 0 64 64 200\n"
        "transparent @checker 0 0 64 64 white 24bpp\n"
        "gradient 0 0 100 20 black white\n"
        "triangle 0 0 red 10 0 lime 0 10 blue\n");
    const std::vector<Hook> expected = {
        Hook::BitBlt,         Hook::StrokePath, Hook::LineTo,       Hook::StrokePath,   Hook::StrokeAndFillPath,
        Hook::FillPath,       Hook::Paint,      Hook::BitBlt,       Hook::CopyBits,     Hook::StretchBlt,
        Hook::BitBlt,         Hook::BitBlt,     Hook::PlgBlt,       Hook::AlphaBlend,   Hook::TransparentBlt,
        Hook::GradientFill,   Hook::GradientFill};
    // Asserted, not expected: the checks below index into the list and would read past its end if
    // operations were missing.
    ASSERT_EQ(HooksOf(l), expected);
    // A ROP4 carries two ROP3 bytes, one for the foreground and one for the background. Both are
    // 0xF0, pattern copy, so the brush is simply painted.
    EXPECT_EQ(l.ops[0].rop4, 0xF0F0u);
    EXPECT_EQ(l.ops[0].brush.color, ULONG{RGB(128, 128, 128)});
    EXPECT_EQ(l.ops[0].line, 3);
    EXPECT_EQ(l.ops[3].pen.width, 4.0f);
    ASSERT_EQ(l.ops[3].pen.dash.size(), 2u);
    EXPECT_EQ(l.ops[3].pen.endCap, ULONG{ENDCAP_BUTT});
    EXPECT_EQ(l.ops[4].brush2.color, ULONG{RGB(128, 128, 128)});  // the fill of StrokeAndFillPath
    EXPECT_EQ(l.ops[5].brush.kind, BrushKind::Hatch);
    EXPECT_EQ(l.ops[6].clip.size(), 2u);
    // 0x5A is the ROP3 of patinvert, the pattern XORed with the destination, again in both bytes.
    EXPECT_EQ(l.ops[7].rop4, 0x5A5Au);
    EXPECT_EQ(l.ops[11].rop4, 0x8888u);
    // The source is already 512 wide, like the destination: the 256-wide picture was enlarged
    // before recording, so a plain BitBlt can carry the srcand operation.
    EXPECT_EQ(l.ops[11].source->width, 512);
    EXPECT_EQ(l.ops[13].source->format, ULONG{BMF_32BPP});
    EXPECT_EQ(l.ops[13].blend.SourceConstantAlpha, 200);
    EXPECT_EQ(l.ops[14].source->format, ULONG{BMF_24BPP});
    EXPECT_EQ(l.ops[14].transColor, 0xFFFFFFu);
    // Without the word `vertical` the gradient runs from left to right.
    EXPECT_EQ(l.ops[15].mode, ULONG{GRADIENT_FILL_RECT_H});
    EXPECT_EQ(l.ops[16].mode, ULONG{GRADIENT_FILL_TRIANGLE});
}

// Clip and mix stay in force until they are changed. Three rects are drawn but two are recorded,
// since the second lies wholly outside its clip rectangle.
TEST(GdiHostScript, ClipAndMixApplyToLaterCommands) {
    DisplayList l = Draw(
        "pen none\n"
        "brush black\n"
        "mix xorpen\n"
        "clip 0 0 10 10\n"
        "rect 0 0 100 100\n"
        "clip 500 500 600 600\n"
        "rect 0 0 100 100\n"  // clipped away entirely: not recorded
        "clip none\n"
        "mix copypen\n"
        "rect 0 0 100 100\n");
    ASSERT_EQ(l.ops.size(), 2u);
    EXPECT_TRUE(l.ops[0].clipped);
    EXPECT_EQ(l.ops[0].rop4, 0x5A5Au);  // XORPEN over the pattern
    // The rect is 100 wide, but the recorded bounds are already cut to the clip, so the right edge
    // is 10.
    EXPECT_EQ(l.ops[0].bounds.right, 10);
    EXPECT_FALSE(l.ops[1].clipped);
    EXPECT_EQ(l.ops[1].rop4, 0xF0F0u);
}

// A page drawn alone must look as it would within the whole script, so state set on earlier pages
// has to reach it while their drawing must not.
TEST(GdiHostScript, PagesCarryTheStateButNotTheDrawing) {
    const std::string text =
        "pen red\n"
        "page\n"
        "line 0 0 10 10\n"
        "pen blue\n"
        "page\n"
        "line 0 0 20 20\n"
        "page\n";
    Script s;
    std::string err;
    ASSERT_TRUE(ParseScript(text, 600, &s, &err)) << err;
    // Three `page` commands make three pages. The pen in front of the first one draws nothing and
    // so starts no page of its own, and the last page counts though it is blank.
    EXPECT_EQ(ScriptPageCount(s), 3u);
    DisplayList p1 = Draw(text, 1);
    // One operation, ending at 20: the line to 10 belongs to page 0 and is left out, though the
    // blue pen set on that page is kept.
    ASSERT_EQ(p1.ops.size(), 1u);
    EXPECT_EQ(p1.ops[0].x2, 20);
    EXPECT_EQ(p1.ops[0].brush.color, ULONG{RGB(0, 0, 255)});  // the pen set on page 1
    EXPECT_TRUE(Draw(text, 2).ops.empty());
    // Drawing before the first "page" is a page of its own.
    ASSERT_TRUE(ParseScript("rect 0 0 1 1\npage\nrect 0 0 1 1\n", 600, &s, &err));
    // The script object still held the three pages from before, so the count of two also shows
    // that a parse replaces the old commands instead of adding to them.
    EXPECT_EQ(ScriptPageCount(s), 2u);
    ASSERT_TRUE(ParseScript("", 600, &s, &err));
    // Empty text is a valid script with no pages, not an error.
    EXPECT_EQ(ScriptPageCount(s), 0u);
}

// Missing files, unknown built-in pictures and a missing font all pass ParseScript and fail in
// DrawScriptPage. The command remembers its line, so the drawing error can still name it.
TEST(GdiHostScript, FilesAndFontsFailWithTheirLine) {
    zt::TempRoot root;
    Script s;
    std::string err;
    // Relative picture names are looked up in baseDir. It is set before parsing and must survive
    // the parse, as the full path in the first message shows.
    s.baseDir = root.Dir();
    ASSERT_TRUE(ParseScript("page\nbitmap missing.png 0 0 10 10\n", 600, &s, &err));
    DisplayList list;
    PageCanvas c(&list, PageFacts{});
    EXPECT_FALSE(DrawScriptPage(s, 0, c, &err));
    EXPECT_EQ(err, "line 2: cannot open '" + root.Dir() + "/missing.png'");
    ASSERT_TRUE(ParseScript("text 0 0 \"no font yet\"\n", 600, &s, &err));
    EXPECT_FALSE(DrawScriptPage(s, 0, c, &err));
    // No `font` command came before the text, and there is no default to fall back on. The line is
    // 1 because numbering starts again with each parsed script.
    EXPECT_EQ(err, "line 1: no font selected");
    ASSERT_TRUE(ParseScript("copybits @nothing 0 0\n", 600, &s, &err));
    EXPECT_FALSE(DrawScriptPage(s, 0, c, &err));
    // A leading @ marks a built-in picture, so an unknown name is reported as such and not as a
    // file that cannot be opened.
    EXPECT_EQ(err, "line 1: '@nothing' is not a built-in picture (@checker, @gradient, @gray or @alpha)");
    zt::WriteFile(root.Path("junk.png"), "this is no picture");
    s.baseDir = root.Dir();
    ASSERT_TRUE(ParseScript("bitmap junk.png 0 0 1 1\n", 600, &s, &err));
    EXPECT_FALSE(DrawScriptPage(s, 0, c, &err));
    // This file exists and opens, but its content is not a known picture format, which gets a
    // different message from a missing file.
    EXPECT_EQ(err, "line 1: '" + root.Path("junk.png") + "' is not a PNG, JPEG, PBM or BMP picture");
}

// Checks glyph bitmaps with ranges where the font's outlines decide the value, and with exact
// numbers where the script and the resolution do.
TEST(GdiHostScript, TextIsGlyphBitmapsAtTheDeviceResolution) {
    DisplayList l = Draw(
        "font \"DejaVu Sans\" 12\n"
        "text 100 200 \"Hi\"\n"
        "bkmode opaque\n"
        "bkcolor yellow\n"
        "text 100 400 \"Hi\"\n"
        "font \"No Such Family At All\" 12\n"  // falls back to a face fontconfig knows
        "text 100 600 \"Hi\"\n");
    ASSERT_EQ(l.ops.size(), 3u);
    const GlyphRun& run = *l.ops[0].text;
    ASSERT_EQ(run.glyphs.size(), 2u);
    EXPECT_EQ(run.text, u"Hi");
    // 12 points are 12/72 inch, and at 600 dpi that is 100 pixels.
    EXPECT_EQ(run.emHeight, 100);  // 12 pt at 600 dpi
    EXPECT_EQ(run.glyphs[0].pos.x, 100);
    // The y of the text command is the baseline. The glyph's origin is relative to it and negative
    // upwards, so the top of the H lies near 200 - 72 = 128.
    EXPECT_EQ(run.glyphs[0].pos.y, 200);
    EXPECT_GT(run.glyphs[1].pos.x, 100 + run.glyphs[0].size.cx / 2);
    // A capital H of 12 pt stands about 72 pixels above the baseline.
    EXPECT_NEAR(-run.glyphs[0].origin.y, 72, 6);
    EXPECT_LE(run.background.bottom, 201);
    // Ink: some bits set, every row within the glyph's size.
    size_t ink = 0;
    // Rows hold one bit per pixel, so counting the set bits of every byte gives the number of
    // inked pixels.
    for (BYTE b : run.glyphs[0].rows) ink += static_cast<size_t>(__builtin_popcount(b));
    EXPECT_GT(ink, 500u);
    // Each row is padded to whole bytes: a glyph 60 pixels wide takes (60 + 7) / 8 = 8 bytes per
    // row.
    EXPECT_EQ(run.glyphs[0].rows.size(), static_cast<size_t>((run.glyphs[0].size.cx + 7) / 8 * run.glyphs[0].size.cy));
    // Text is transparent until `bkmode opaque`; from then on brush2 carries the background
    // colour.
    EXPECT_FALSE(l.ops[0].opaque);
    EXPECT_TRUE(l.ops[1].opaque);
    EXPECT_EQ(l.ops[1].brush2.color, ULONG{RGB(255, 255, 0)});
    EXPECT_GT(l.ops[1].dst.bottom - l.ops[1].dst.top, 100);  // the cell: ascent and descent
    // An unknown family must still produce glyphs, not an error or an empty run.
    EXPECT_FALSE(l.ops[2].text->glyphs.empty());
}

TEST(GdiHostScript, PicturesRoundTripAndFillThePage) {
    zt::TempRoot root;
    // A 1-bit, a grey and a colour picture written as PNG and read back.
    BitmapPtr rgb = CreateBitmap(30, 20, BMF_24BPP);
    for (LONG y = 0; y < 20; ++y)
        for (LONG x = 0; x < 30; ++x) {
            // Bytes are in blue, green, red order. Blue changes with x and green with y, so
            // swapped axes, flipped rows or exchanged channels would all show. The largest values,
            // 29 * 8 = 232 and 19 * 12 = 228, still fit a byte.
            rgb->Line(y)[3 * x] = static_cast<BYTE>(x * 8);
            rgb->Line(y)[3 * x + 1] = static_cast<BYTE>(y * 12);
            rgb->Line(y)[3 * x + 2] = 77;
        }
    std::string err;
    ASSERT_TRUE(WritePng(root.Path("rgb.png"), 30, 20, 24, rgb->bits.data(), rgb->stride, &err)) << err;
    int dpi = -1;
    BitmapPtr back = LoadImageFile(root.Path("rgb.png"), &dpi, &err);
    ASSERT_TRUE(back) << err;
    EXPECT_EQ(back->format, ULONG{BMF_24BPP});
    // The variable started at -1, so 0 shows that the loader wrote it: the picture carries no
    // resolution.
    EXPECT_EQ(dpi, 0);
    for (LONG y = 0; y < 20; ++y)
        for (LONG x = 0; x < 30; ++x) ASSERT_EQ(back->Pixel(x, y), rgb->Pixel(x, y));
    // Reducing to one bit loses colour, so the file read back is compared with the converted
    // bitmap and not with the original.
    BitmapPtr mono = ConvertBitmap(*rgb, BMF_1BPP);
    ASSERT_TRUE(WritePng(root.Path("mono.png"), 30, 20, 1, mono->bits.data(), mono->stride, &err)) << err;
    back = LoadImageFile(root.Path("mono.png"), &dpi, &err);
    ASSERT_TRUE(back) << err;
    for (LONG y = 0; y < 20; ++y)
        for (LONG x = 0; x < 30; ++x) ASSERT_EQ(back->Pixel(x, y), mono->Pixel(x, y));
    zt::WriteFile(root.Path("p.pbm"), "P1\n4 2\n1 0 1 0\n0 0 0 0\n");
    back = LoadImageFile(root.Path("p.pbm"), &dpi, &err);
    ASSERT_TRUE(back) << err;
    EXPECT_EQ(back->format, ULONG{BMF_1BPP});
    EXPECT_EQ(back->Pixel(0, 0), ULONG{RGB(0, 0, 0)});  // PBM 1 = black
    EXPECT_EQ(back->Pixel(1, 0), ULONG{RGB(255, 255, 255)});

    // Fitted to a 4768 x 6816 page: 30 x 20 grows to 4768 x 3179, centred.
    DisplayList list;
    PageCanvas c(&list, PageFacts{});
    ASSERT_TRUE(DrawImagePage(root.Path("rgb.png"), ImageOptions{}, c, &err)) << err;
    ASSERT_EQ(list.ops.size(), 1u);
    EXPECT_EQ(list.ops[0].hook, Hook::StretchBlt);
    EXPECT_EQ(list.ops[0].dst.left, 0);
    EXPECT_EQ(list.ops[0].dst.right, 4768);
    // Width is the limit: 4768 / 30 is about 158.9, less than 6816 / 20 = 340.8. The height
    // becomes 20 * 158.93, rounded to 3179, and half of the remaining 3637 rows, 1818, goes above.
    EXPECT_EQ(list.ops[0].dst.bottom - list.ops[0].dst.top, 3179);
    EXPECT_EQ(list.ops[0].dst.top, (6816 - 3179) / 2);
    // At its own size it is a plain blit.
    list.ops.clear();
    // The canvas still records into the same list, which is why the list was emptied first and
    // again holds one operation.
    ImageOptions actual;
    actual.fitToPrintable = false;
    ASSERT_TRUE(DrawImagePage(root.Path("rgb.png"), actual, c, &err)) << err;
    ASSERT_EQ(list.ops.size(), 1u);
    EXPECT_EQ(list.ops[0].hook, Hook::BitBlt);
    EXPECT_EQ(list.ops[0].dst.right - list.ops[0].dst.left, 30);
}

// Pictures are read through the imaging library in the driver folder;
// without it a picture input fails and says what is missing.
TEST(GdiHostScript, PicturesNeedTheImagingLibrary) {
    zt::TempRoot root;
    zt::WriteFile(root.Path("p.pbm"), "P1\n2 1\n1 0\n");
    std::string err;
    int dpi = -1;
    // The load has to succeed once, so that the failure after the library is removed cannot be
    // blamed on the picture file. It also shows that an earlier load does not keep later ones
    // working.
    ASSERT_TRUE(LoadImageFile(root.Path("p.pbm"), &dpi, &err)) << err;
    std::filesystem::remove(zt::ImagingLibraryPath());
    EXPECT_FALSE(LoadImageFile(root.Path("p.pbm"), &dpi, &err));
    EXPECT_NE(err.find("the imaging library"), std::string::npos) << err;
    EXPECT_NE(err.find("Zep7k1img.dll"), std::string::npos) << err;
    DisplayList list;
    PageCanvas c(&list, PageFacts{});
    // Cleared so that the search below cannot match the message left by the previous call.
    err.clear();
    EXPECT_FALSE(DrawImagePage(root.Path("p.pbm"), ImageOptions{}, c, &err));
    EXPECT_NE(err.find("the imaging library"), std::string::npos) << err;
    EXPECT_TRUE(list.ops.empty());
}

// Plays scripts through an opened HostDC into the fake driver, so the results are calls that
// reached the driver and not a recording.
TEST(GdiHostScript, PrintScriptDrivesEveryPage) {
    // The fake driver's call records are reached through free functions and not through dc, so
    // they are cleared before the driver is opened.
    fakedrv::Reset();
    HostDC dc;
    OpenParams p;
    p.enableDriver = fakedrv::EnableDriver;
    ASSERT_TRUE(dc.Open(p)) << dc.Error();
    Script s;
    std::string err;
    ASSERT_TRUE(ParseScript("brush black\nrect 0 0 10 10\npage\nrect 0 150 10 160\npage\n", 600, &s, &err));
    ASSERT_TRUE(dc.StartDoc(u"script"));
    ASSERT_TRUE(PrintScript(dc, s, &err)) << err;
    ASSERT_TRUE(dc.EndDoc());
    // The rect before the first `page` makes page one, and the final `page` makes a blank page
    // three that the driver must still be told to start.
    EXPECT_EQ(dc.Stats().pages, 3u);
    EXPECT_EQ(fakedrv::CountOf(INDEX_DrvStartPage), 3u);
    EXPECT_EQ(fakedrv::CallsOf(INDEX_DrvBitBlt).size(), 2u);
    // A bad picture stops the job at its line.
    ASSERT_TRUE(ParseScript("page\ncopybits @nope 0 0\n", 600, &s, &err));
    ASSERT_TRUE(dc.StartDoc(u"script"));
    EXPECT_FALSE(PrintScript(dc, s, &err));
    // rfind with position 0 matches at the start of the string only, so this checks the beginning
    // of the message and leaves its ending open.
    EXPECT_EQ(err.rfind("line 2: '@nope'", 0), 0u) << err;
    // A failed PrintScript leaves the document open; ending it is up to the caller.
    EXPECT_TRUE(dc.AbortDoc());
}

// Sends different kinds of file through PrintDocument within one document. The page count runs on
// across the calls, so the later numbers include the earlier files.
TEST(GdiHostScript, PrintDocumentTellsFilesApart) {
    zt::TempRoot root;
    fakedrv::Reset();
    HostDC dc;
    OpenParams p;
    p.enableDriver = fakedrv::EnableDriver;
    ASSERT_TRUE(dc.Open(p)) << dc.Error();
    zt::WriteFile(root.Path("two.txt"), "pen none\nbrush black\nrect 0 0 10 10\npage\ntext 0 0 \"x\"\n");
    BitmapPtr pic = CreateBitmap(8, 8, BMF_24BPP);
    std::string err;
    ASSERT_TRUE(WritePng(root.Path("pic.png"), 8, 8, 24, pic->bits.data(), pic->stride, &err)) << err;
    ASSERT_TRUE(dc.StartDoc(u"docs"));
    // A script: its second page fails for want of a font, with the script's line.
    EXPECT_FALSE(PrintDocument(dc, root.Path("two.txt"), DocumentOptions{}, &err));
    EXPECT_EQ(err, "line 5: no font selected");
    // The second page had already started when its text failed, so it counts as well. The document
    // stays usable and the next file prints into it.
    EXPECT_EQ(dc.Stats().pages, 2u);
    // A picture: one page, stretched over the printable area.
    ASSERT_TRUE(PrintDocument(dc, root.Path("pic.png"), DocumentOptions{}, &err)) << err;
    EXPECT_EQ(dc.Stats().pages, 3u);
    // The page is played back in bands, so the single recorded stretch reaches the driver once per
    // band.
    EXPECT_EQ(dc.Stats().Count(INDEX_DrvStretchBlt), 3u);  // three bands
    ASSERT_TRUE(PrintTestPage(dc, &err)) << err;
    EXPECT_EQ(dc.Stats().pages, 4u);
    EXPECT_FALSE(PrintDocument(dc, root.Path("none.pdf"), DocumentOptions{}, &err));
    EXPECT_EQ(err, "cannot open '" + root.Path("none.pdf") + "'");
    EXPECT_TRUE(dc.EndDoc());
}

}  // namespace
