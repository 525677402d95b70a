// Plain text as pages (LayoutText, DrawTextPage) and telling a file's kind
// (SniffDocument).
#include "fake_driver.h"
#include "testroot.h"

#include "app/documents.h"
#include "zplat/gdihost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zplat::gdihost;

namespace {

PageFacts A4() { return PageFacts{}; }  // the printable area of A4 at 600 dpi

// Lays text out on the default page with default options. A failure is reported here and the
// document is still returned, so callers check sizes before they index.
TextDocument Layout(const std::string& text) {
    TextDocument doc;
    std::string err;
    EXPECT_TRUE(LayoutText(text, A4(), TextOptions{}, &doc, &err)) << err;
    return doc;
}

// Positions are measured from real layouts and not written down as numbers, so the tests do not
// depend on the exact metrics of the font.
struct Geometry {
    LONG left, top, space;  // first baseline, width of a column
};
Geometry Measure() {
    // One column is what 'x' advances: the font is monospaced.
    const TextDocument one = Layout("x\n");
    const TextDocument two = Layout("x\tx\n");
    EXPECT_EQ(one.pages.size(), 1u);
    EXPECT_EQ(two.pages.at(0).size(), 2u);
    const LONG left = one.pages.at(0).at(0).x;
    // The tab moves the second x to column 8, so the distance between the two runs is eight
    // columns. Dividing by 8 gives the width of one.
    return {left, one.pages.at(0).at(0).y, (two.pages.at(0).at(1).x - left) / 8};
}

TEST(AppText, PageSizeFontAndMargins) {
    const TextDocument doc = Layout("x\n");
    // 10 mm are 10 / 25.4 inch, which at 600 dpi is 236.2, cut to 236 pixels.
    const Geometry g = Measure();
    // 10 mm at 600 dpi inside the printable area, a 10 pt line.
    EXPECT_EQ(g.left, 236);
    // The y of a run is its baseline, so the first one lies below the margin, but by less than a
    // line.
    EXPECT_GT(g.top, 236);
    EXPECT_LT(g.top, 236 + doc.lineHeight);
    EXPECT_GE(doc.lineHeight, 83) << "at least the em of 10 pt";
    EXPECT_LE(doc.lineHeight, 110);
    // Margins come off both sides: 6816 - 472 = 6344 rows remain. The 60 lines asked for below
    // therefore need a line height of at most 105.
    EXPECT_EQ(doc.linesPerPage, (6816 - 2 * 236) / doc.lineHeight);
    EXPECT_EQ(doc.columns, (4768 - 2 * 236) / g.space);
    EXPECT_GE(doc.columns, 80) << "a line holds the 80 columns text is written for";
    EXPECT_GE(doc.linesPerPage, 60);
}

// Lays out short texts and turns the pixel positions back into page, column and line, so the table
// can be written without pixels.
TEST(AppText, LinesPagesTabsAndFormFeeds) {
    const Geometry g = Measure();
    const TextDocument probe = Layout("x\n");
    // Page and line lengths come from a real layout, so the rows about full pages and wrapping hit
    // the exact limit whatever font is in use.
    const int lines = probe.linesPerPage, cols = probe.columns;
    const LONG lh = probe.lineHeight;
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Run {
        size_t page;
        int column, line;  // where the run starts
        std::string text;
    };
    struct Case {
        const char* what;
        std::string text;
        size_t pages;
        std::vector<Run> runs;  // every run, in order
    };
    // A form feed ends a page and nothing opens after the last one: "\f\f" is two blank pages,
    // "a\n\f" just one. After eight characters a tab goes on to column 16, because column 8 is
    // already reached. A lone \xe9 is read as Latin-1 and comes out as UTF-8. The control
    // character literals are split because "\x07b" would be read as one hex escape.
    const Case cases[] = {
        {"three lines", "one\ntwo\nthree\n", 1, {{0, 0, 0, "one"}, {0, 0, 1, "two"}, {0, 0, 2, "three"}}},
        {"no line end at the end", "one\ntwo", 1, {{0, 0, 0, "one"}, {0, 0, 1, "two"}}},
        {"empty lines keep their place", "a\n\n\nb\n", 1, {{0, 0, 0, "a"}, {0, 0, 3, "b"}}},
        {"DOS line ends", "a\r\nb\r\n", 1, {{0, 0, 0, "a"}, {0, 0, 1, "b"}}},
        {"nothing", "", 0, {}},
        {"a page full", repeat("x\n", lines), 1, {}},
        {"one line more", repeat("x\n", lines) + "last\n", 2, {}},
        {"a form feed starts a page", "a\fb\n", 2, {{0, 0, 0, "a"}, {1, 0, 0, "b"}}},
        {"a form feed at the end", "a\n\f", 1, {{0, 0, 0, "a"}}},
        {"two form feeds: two blank pages", "\f\f", 2, {}},
        {"form feed mid-line", "ab\fcd", 2, {{0, 0, 0, "ab"}, {1, 0, 0, "cd"}}},
        {"tabs every 8 columns", "a\tb\tc", 1, {{0, 0, 0, "a"}, {0, 8, 0, "b"}, {0, 16, 0, "c"}}},
        {"a tab past a full stop", "12345678\tx", 1, {{0, 0, 0, "12345678"}, {0, 16, 0, "x"}}},
        {"a long line wraps", repeat("y", cols) + repeat("z", cols) + "end", 1,
         {{0, 0, 0, repeat("y", cols)}, {0, 0, 1, repeat("z", cols)}, {0, 0, 2, "end"}}},
        {"a line of exactly one width does not wrap", repeat("w", cols) + "\nnext", 1,
         {{0, 0, 0, repeat("w", cols)}, {0, 0, 1, "next"}}},
        {"Latin-1 and UTF-8 alike", "caf\xe9 caf\xc3\xa9", 1, {{0, 0, 0, "caf\xc3\xa9 caf\xc3\xa9"}}},
        {"control characters are left out", "a\x07" "b\x1b" "c", 1, {{0, 0, 0, "abc"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TextDocument doc = Layout(c.text);
        ASSERT_EQ(doc.pages.size(), c.pages);
        // Picks the rows that fill pages, which list no runs because there would be too many. The
        // row of two form feeds also lists none, but it must reach the comparison below, where
        // zero runs is the expected result.
        if (c.runs.empty() && c.pages > 0 && c.text.find('\f') == std::string::npos) {
            // Full pages: every line on its page, one run each.
            size_t total = 0;
            for (const auto& p : doc.pages) total += p.size();
            // Every line in these rows ends in '\n' and holds one run, so newlines and runs must
            // match in number. With one line too many the first page is still exactly full.
            EXPECT_EQ(total, static_cast<size_t>(std::count(c.text.begin(), c.text.end(), '\n')));
            EXPECT_EQ(doc.pages[0].size(), static_cast<size_t>(lines));
            continue;
        }
        // Collects the runs of all pages in order, with the position divided by the column width
        // and line height to give grid numbers.
        std::vector<Run> got;
        for (size_t p = 0; p < doc.pages.size(); ++p)
            for (const TextRun& r : doc.pages[p])
                got.push_back({p, static_cast<int>((r.x - g.left) / g.space), static_cast<int>((r.y - g.top) / lh), r.utf8});
        ASSERT_EQ(got.size(), c.runs.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE("run " + std::to_string(i));
            EXPECT_EQ(got[i].page, c.runs[i].page);
            EXPECT_EQ(got[i].column, c.runs[i].column);
            EXPECT_EQ(got[i].line, c.runs[i].line);
            EXPECT_EQ(got[i].text, c.runs[i].text);
        }
    }
    // Runs sit on whole columns and lines.
    const TextDocument tabs = Layout("a\tb\n\tc");
    for (const TextRun& r : tabs.pages.at(0)) {
        EXPECT_EQ((r.x - g.left) % g.space, 0);
        EXPECT_EQ((r.y - g.top) % lh, 0);
    }
}

TEST(AppText, ThePageCanvasDrawsEachRun) {
    const TextDocument doc = Layout("first\tsecond\nthird\n");
    DisplayList list;
    PageCanvas canvas(&list, A4());
    std::string err;
    ASSERT_TRUE(DrawTextPage(doc, 0, canvas, &err)) << err;
    size_t texts = 0;
    for (const DrawOp& op : list.ops) texts += op.hook == Hook::TextOut;
    // The tab splits the first line into two runs and the second line adds one, so three text
    // calls are recorded.
    EXPECT_EQ(texts, 3u);
    EXPECT_FALSE(DrawTextPage(doc, 1, canvas, &err));
    // Pages are passed counting from 0 but reported counting from 1, so index 1 is called page 2.
    EXPECT_EQ(err, "no page 2 in the text");
}

TEST(AppText, PrintDocumentPrintsTextAsItsPages) {
    zt::TempRoot root;
    fakedrv::Reset();
    HostDC dc;
    OpenParams p;
    p.enableDriver = fakedrv::EnableDriver;
    ASSERT_TRUE(dc.Open(p)) << dc.Error();
    zt::WriteFile(root.Path("note.txt"), "Dear reader,\nthree pages follow.\fsecond\fthird\n");
    ASSERT_TRUE(dc.StartDoc(u"text"));
    std::string err;
    // The stand-in driver's page is 240 x 300 pixels: small type, no margin.
    DocumentOptions small;
    small.text.points = 4;
    small.text.marginMm = 0;
    ASSERT_TRUE(PrintDocument(dc, root.Path("note.txt"), small, &err)) << err;
    EXPECT_EQ(dc.Stats().pages, 3u);
    // The file has four lines on three pages. The count is a lower bound, since a line may reach
    // the driver in more than one call.
    EXPECT_GE(dc.Stats().Count(INDEX_DrvTextOut), 4u) << "every line reaches the driver as text";
    // Binary data is refused before a page starts.
    zt::WriteFile(root.Path("data.bin"), std::string("\x01\0\x02", 3));
    EXPECT_FALSE(PrintDocument(dc, root.Path("data.bin"), small, &err));
    EXPECT_EQ(err, "'" + root.Path("data.bin") + "' is no PDF, picture, drawing script or text");
    EXPECT_EQ(dc.Stats().pages, 3u);
    EXPECT_TRUE(dc.EndDoc());
}

// Writes small files and checks the kind found for them. The names are often misleading on
// purpose, to show when content decides and when the extension does.
TEST(AppText, SniffTellsTheKindsApart) {
    zt::TempRoot root;
    struct Case {
        const char* name;
        std::string bytes;
        DocumentKind kind;
    };
    // A .zds name, in either case, makes a script even of prose; otherwise content decides. The
    // first line that is neither blank nor a comment must be a whole valid command: `text me when
    // you are there` starts with a command word but stays text. Commands further down do not
    // count, an empty file is text, and a zero byte makes the file Unknown.
    const Case cases[] = {
        {"doc.pdf", "%PDF-1.4\n...", DocumentKind::Pdf},
        {"pic.bin", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0'), DocumentKind::Picture},
        {"page.txt", "rect 10mm 10mm 50mm 30mm\n", DocumentKind::Script},
        {"commented.txt", "# a test page\n\n#  more\npen black 3\nline 0 0 10 10\n", DocumentKind::Script},
        {"blank first.txt", "\n\n   \npage\n", DocumentKind::Script},
        {"by name.zds", "Hello, this is not a command\n", DocumentKind::Script},
        {"BY NAME.ZDS", "Hello\n", DocumentKind::Script},
        {"letter.txt", "Dear reader,\n\nrect 0 0 1 1 is no start\n", DocumentKind::Text},
        {"command word with prose.txt", "text me when you are there\n", DocumentKind::Text},
        {"heading.md", "# Title\n\nSome prose.\n", DocumentKind::Text},
        {"empty.txt", "", DocumentKind::Text},
        {"zds.txt", "page\n", DocumentKind::Script},
        {"latin1.txt", "caf\xe9\n", DocumentKind::Text},
        {"data.bin", std::string("ab\0cd", 5), DocumentKind::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root.Path(c.name);
        zt::WriteFile(path, c.bytes);
        std::string err;
        EXPECT_EQ(SniffDocument(path, &err), c.kind) << err;
    }
    std::string err;
    // A file that cannot be opened gives Unknown, just as binary data does, so the message is what
    // names the cause.
    EXPECT_EQ(SniffDocument(root.Path("missing.txt"), &err), DocumentKind::Unknown);
    EXPECT_EQ(err, "cannot open '" + root.Path("missing.txt") + "'");
}

}  // namespace
