// Pages recorded ahead on worker threads (PageAhead): pages come out in
// order with their parts joined in part order whatever order the workers
// finish in, a failed part fails its page only, the window of pages ahead
// holds, a recorder dropped with pages not taken stops; and a PDF page drawn
// in parts of rows records exactly what the whole page records.
#include "app/documents.h"
#include "zplat/gdihost.h"
#include "zplat/hooks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace zplat::gdihost;

namespace {

const char* const kPdf = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";

// A part that records one blit whose left edge names it.
bool Mark(PageCanvas& c, LONG id) {
    c.BitBlt(RECTL{id, 0, id + 1, 1}, CreateBitmap(1, 1, BMF_24BPP), POINTL{0, 0}, 0xCC);
    return true;
}
std::vector<LONG> Marks(const DisplayList& list) {
    std::vector<LONG> ids;
    for (const DrawOp& op : list.ops) ids.push_back(op.dst.left);
    return ids;
}

// A latch the parts of a test wait on.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void Open() {
        {
            std::lock_guard<std::mutex> g(m);
            open = true;
        }
        cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return open; });
    }
};

TEST(PageAhead, PagesInOrderPartsJoinedInPartOrderWhateverFinishesFirst) {
    // Page 0 has three parts; its first part waits until the last one has
    // been recorded, so the parts finish out of order.
    Gate lastDone;
    std::atomic<int> finishedFirst{-1};
    std::vector<PageAhead::Parts> pages(4);
    pages[0].push_back([&](PageCanvas& c, std::string*) {
        lastDone.Wait();
        int none = -1;
        finishedFirst.compare_exchange_strong(none, 0);
        return Mark(c, 0);
    });
    pages[0].push_back([](PageCanvas& c, std::string*) { return Mark(c, 1); });
    pages[0].push_back([&](PageCanvas& c, std::string*) {
        const bool ok = Mark(c, 2);
        int none = -1;
        finishedFirst.compare_exchange_strong(none, 2);
        lastDone.Open();
        return ok;
    });
    for (LONG p = 1; p < 4; ++p)
        for (LONG k = 0; k < 2; ++k)
            pages[p].push_back([p, k](PageCanvas& c, std::string*) { return Mark(c, 10 * p + k); });
    PageAhead::Options o;
    o.workers = 3;
    PageAhead ahead(PageFacts{}, std::move(pages), o);
    EXPECT_EQ(ahead.Pages(), 4u);
    EXPECT_EQ(ahead.Workers(), 3);
    std::vector<std::vector<LONG>> got;
    for (size_t i = 0; i < 4; ++i) {
        DisplayList list;
        std::string error;
        ASSERT_TRUE(ahead.Take(i, &list, &error)) << error;
        got.push_back(Marks(list));
    }
    EXPECT_EQ(finishedFirst.load(), 2);
    const std::vector<std::vector<LONG>> want{{0, 1, 2}, {10, 11}, {20, 21}, {30, 31}};
    EXPECT_EQ(got, want);
}

TEST(PageAhead, FailedPartFailsItsPageOnlyAndTakingOutOfOrderIsRefused) {
    std::vector<PageAhead::Parts> pages(3);
    pages[0].push_back([](PageCanvas& c, std::string*) { return Mark(c, 1); });
    pages[1].push_back([](PageCanvas& c, std::string*) { return Mark(c, 2); });
    pages[1].push_back([](PageCanvas&, std::string* why) {
        *why = "rows 1024-2047 cannot be rendered";
        return false;
    });
    pages[1].push_back([](PageCanvas&, std::string*) { return false; });  // no message of its own
    pages[2].push_back([](PageCanvas& c, std::string*) { return Mark(c, 3); });
    PageAhead ahead(PageFacts{}, std::move(pages));
    DisplayList list;
    std::string error;
    EXPECT_FALSE(ahead.Take(1, &list, &error));
    EXPECT_EQ(error, "page 2 taken out of order");
    ASSERT_TRUE(ahead.Take(0, &list, &error));
    EXPECT_EQ(Marks(list), std::vector<LONG>{1});
    list = DisplayList{};
    EXPECT_FALSE(ahead.Take(1, &list, &error));
    EXPECT_EQ(error, "rows 1024-2047 cannot be rendered");
    EXPECT_TRUE(list.ops.empty());
    ASSERT_TRUE(ahead.Take(2, &list, &error));
    EXPECT_EQ(Marks(list), std::vector<LONG>{3});
    EXPECT_FALSE(ahead.Take(3, &list, &error));
}

TEST(PageAhead, NoPageStartsBeforeThePagesAheadOfItAreTaken) {
    // Each part checks its page against the pages whose taking has begun
    // (the recorder's own count is never higher): page p may start only
    // when p < begun + ahead.
    struct Case {
        int workers, ahead;
        size_t budget;
        int allowed;
    };
    for (const Case& t : {Case{4, 1, size_t{1} << 30, 1}, Case{4, 2, size_t{1} << 30, 2},
                          Case{4, 3, size_t{1} << 30, 3}, Case{1, 3, 0, 1},
                          Case{4, 0, size_t{1} << 30, 1}}) {  // ahead 0: the default, the next page only
        SCOPED_TRACE(std::to_string(t.workers) + " workers, ahead " + std::to_string(t.ahead) + ", budget " +
                     std::to_string(t.budget));
        std::atomic<int> begun{0}, worst{0};
        const int kPages = 12;
        std::vector<PageAhead::Parts> pages(kPages);
        for (int p = 0; p < kPages; ++p)
            for (int k = 0; k < 3; ++k)
                pages[p].push_back([&, p](PageCanvas& c, std::string*) {
                    const int span = p - begun.load() + 1;
                    int w = worst.load();
                    while (span > w && !worst.compare_exchange_weak(w, span)) {
                    }
                    // Each part holds a bitmap, for the byte budget.
                    BitmapPtr b = CreateBitmap(8, 8, BMF_24BPP);
                    c.BitBlt(RECTL{0, 0, 8, 8}, b, POINTL{0, 0}, 0xCC);
                    return true;
                });
        PageAhead::Options o;
        o.workers = t.workers;
        o.ahead = t.ahead;
        o.budgetBytes = t.budget;
        PageAhead ahead(PageFacts{}, std::move(pages), o);
        for (int i = 0; i < kPages; ++i) {
            DisplayList list;
            std::string error;
            begun = i + 1;
            ASSERT_TRUE(ahead.Take(static_cast<size_t>(i), &list, &error)) << error;
            ASSERT_EQ(list.ops.size(), 3u);
            EXPECT_EQ(DisplayListBytes(list), 3u * 8 * 24);  // 8 lines of 24 bytes each
        }
        EXPECT_LE(worst.load(), t.allowed);
    }
}

TEST(PageAhead, DroppedWithPagesNotTakenStopsItsWorkers) {
    std::atomic<int> drawn{0};
    {
        std::vector<PageAhead::Parts> pages(50);
        for (auto& parts : pages)
            parts.push_back([&](PageCanvas& c, std::string*) {
                ++drawn;
                return Mark(c, 0);
            });
        PageAhead::Options o;
        o.workers = 2;
        o.ahead = 2;
        PageAhead ahead(PageFacts{}, std::move(pages), o);
        DisplayList list;
        std::string error;
        ASSERT_TRUE(ahead.Take(0, &list, &error));
    }
    // Page 0 taken, so at most pages 1 and 2 were started.
    EXPECT_LE(drawn.load(), 3);
}

// Every operation of two recordings, bitmaps compared by content.
void ExpectSameRecording(const DisplayList& a, const DisplayList& b) {
    ASSERT_EQ(a.ops.size(), b.ops.size());
    for (size_t i = 0; i < a.ops.size(); ++i) {
        const DrawOp &x = a.ops[i], &y = b.ops[i];
        SCOPED_TRACE("operation " + std::to_string(i));
        EXPECT_EQ(x.hook, y.hook);
        EXPECT_EQ(x.dst.left, y.dst.left);
        EXPECT_EQ(x.dst.top, y.dst.top);
        EXPECT_EQ(x.dst.right, y.dst.right);
        EXPECT_EQ(x.dst.bottom, y.dst.bottom);
        ASSERT_TRUE(x.source && y.source);
        EXPECT_EQ(x.source->width, y.source->width);
        EXPECT_EQ(x.source->height, y.source->height);
        EXPECT_TRUE(x.source->bits == y.source->bits);
    }
}

TEST(PageAhead, PdfPageInPartsOfRowsRecordsWhatTheWholePageRecords) {
    struct stat st {};
    ASSERT_EQ(stat(kPdf, &st), 0) << kPdf << " (package shared-mime-info) is missing";
    const PageFacts facts;
    PdfOptions whole;
    DisplayList expected;
    {
        PageCanvas canvas(&expected, facts);
        std::string error;
        ASSERT_TRUE(DrawPdfPage(kPdf, 3, whole, canvas, &error)) << error;
    }
    ASSERT_GT(expected.ops.size(), 10u);
    const LONG rows = PdfRenderRows(whole);
    EXPECT_EQ(rows % whole.stripRows, 0);
    const LONG parts = (facts.height + rows - 1) / rows;
    std::vector<PageAhead::Parts> pages(1);
    for (LONG k = 0; k < parts; ++k) {
        PdfOptions o;
        o.rowBegin = k * rows;
        o.rowEnd = k + 1 < parts ? (k + 1) * rows : 0;
        pages[0].push_back([o](PageCanvas& c, std::string* why) { return DrawPdfPage(kPdf, 3, o, c, why); });
    }
    PageAhead::Options ao;
    ao.workers = 3;
    PageAhead ahead(facts, std::move(pages), ao);
    DisplayList got;
    std::string error;
    ASSERT_TRUE(ahead.Take(0, &got, &error)) << error;
    ExpectSameRecording(expected, got);
    // A part that starts off a strip boundary takes the strips starting in it.
    DisplayList tail;
    {
        PdfOptions o;
        o.rowBegin = facts.height - 10;
        PageCanvas canvas(&tail, facts);
        ASSERT_TRUE(DrawPdfPage(kPdf, 3, o, canvas, &error)) << error;
    }
    for (const DrawOp& op : tail.ops) EXPECT_GE(op.dst.top, facts.height - 10 - whole.stripRows);
}

// --- pages with pictures ---

// A one-page PDF of 200 x 300 pt with a content stream and, as the case
// wants, a 64 x 48 RGB image drawn over the page directly or from inside a
// form, or no image at all (a grey rectangle over the whole page).
std::string PicturePdf(const std::string& dir, const char* name, int kind) {
    std::string img;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            img += static_cast<char>(4 * x);
            img += static_cast<char>(5 * y);
            img += static_cast<char>((x * y) & 0xFF);
        }
    std::vector<std::string> objs;
    const std::string image = "<< /Type /XObject /Subtype /Image /Width 64 /Height 48 /ColorSpace /DeviceRGB "
                              "/BitsPerComponent 8 /Length " + std::to_string(img.size()) + " >>\nstream\n" + img +
                              "\nendstream";
    std::string content, resources;
    if (kind == 0) {
        content = "q 200 0 0 300 0 0 cm /Im1 Do Q";
        resources = "<< /XObject << /Im1 5 0 R >> >>";
    } else if (kind == 1) {
        content = "/Fm1 Do";
        resources = "<< /XObject << /Fm1 6 0 R >> >>";
    } else {
        content = "0.5 g 0 0 200 300 re f";
        resources = "<< >>";
    }
    const std::string form = "<< /Type /XObject /Subtype /Form /BBox [0 0 200 300] /Resources << /XObject << /Im1 5 0 R "
                             ">> >> /Length 31 >>\nstream\nq 200 0 0 300 0 0 cm /Im1 Do Q\nendstream";
    objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objs.push_back("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Contents 4 0 R /Resources " + resources +
                   " >>");
    objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    objs.push_back(image);
    objs.push_back(form);
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objs.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    const std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return "";
    std::fwrite(pdf.data(), 1, pdf.size(), f);
    std::fclose(f);
    return path;
}

TEST(PageAhead, PicturePageIsDrawnWholeByItsFirstPart) {
    char tmpl[] = "/tmp/zep7k1-picture-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Case {
        const char* name;
        int kind;
        bool picture;
    };
    const Case cases[] = {
        {"image.pdf", 0, true},
        {"image-in-form.pdf", 1, true},
        {"no-image.pdf", 2, false},
    };
    const PageFacts facts;
    PdfOptions base;
    base.fitToPrintable = false;  // 1667 x 2500 pixels: three parts of rows
    const LONG rows = PdfRenderRows(base);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pdf = PicturePdf(dir, c.name, c.kind);
        ASSERT_FALSE(pdf.empty());
        std::string error;
        DisplayList expected;
        {
            PageCanvas canvas(&expected, facts);
            ASSERT_TRUE(DrawPdfPage(pdf, 1, base, canvas, &error)) << error;
        }
        ASSERT_FALSE(expected.ops.empty());
        const LONG height = 2500, parts = (height + rows - 1) / rows;
        ASSERT_EQ(parts, 3);
        std::vector<PageAhead::Parts> pages(1);
        std::vector<DisplayList> alone(parts);
        for (LONG k = 0; k < parts; ++k) {
            PdfOptions o = base;
            o.rowBegin = k * rows;
            o.rowEnd = k + 1 < parts ? (k + 1) * rows : 0;
            pages[0].push_back([o, pdf](PageCanvas& cv, std::string* why) { return DrawPdfPage(pdf, 1, o, cv, why); });
            PageCanvas canvas(&alone[k], facts);
            ASSERT_TRUE(DrawPdfPage(pdf, 1, o, canvas, &error)) << error;
        }
        // Joined in order, the parts are the page drawn as one part.
        PageAhead::Options ao;
        ao.workers = 3;
        PageAhead ahead(facts, std::move(pages), ao);
        DisplayList got;
        ASSERT_TRUE(ahead.Take(0, &got, &error)) << error;
        ExpectSameRecording(expected, got);
        // With a picture the first part draws the whole page (one render
        // call decodes the image once), the others nothing; without one
        // every part draws its own rows.
        LONG bottom = 0;
        for (const DrawOp& op : alone[0].ops) bottom = std::max(bottom, op.dst.bottom);
        if (c.picture) {
            EXPECT_GT(bottom, 2 * rows);
            EXPECT_TRUE(alone[1].ops.empty());
            EXPECT_TRUE(alone[2].ops.empty());
        } else {
            EXPECT_LE(bottom, rows);
            EXPECT_FALSE(alone[1].ops.empty());
            EXPECT_FALSE(alone[2].ops.empty());
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(PageAhead, PagesDrawnAfterTheDocumentIsOpenedAgainAreTheSame) {
    struct stat st {};
    ASSERT_EQ(stat(kPdf, &st), 0) << kPdf << " (package shared-mime-info) is missing";
    // One thread draws pages 1..5 over and over, past the pages a document
    // is kept open for: every drawing of a page records what its first did.
    const PageFacts facts;
    PdfOptions o;
    o.dpi = 50;
    o.fitToPrintable = false;
    std::thread t([&] {
        std::vector<DisplayList> first(5);
        for (int i = 0; i < 60; ++i) {
            const int page = 1 + i % 5;
            DisplayList list;
            PageCanvas canvas(&list, facts);
            std::string error;
            ASSERT_TRUE(DrawPdfPage(kPdf, page, o, canvas, &error)) << error;
            if (i < 5) {
                ASSERT_FALSE(list.ops.empty()) << "page " << page;
                first[page - 1] = std::move(list);
            } else {
                SCOPED_TRACE("drawing " + std::to_string(i) + ", page " + std::to_string(page));
                ExpectSameRecording(first[page - 1], list);
            }
        }
    });
    zplat::NoteThreadStarted();
    t.join();
}

}  // namespace
