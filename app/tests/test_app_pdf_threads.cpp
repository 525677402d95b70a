// PDF pages drawn on several threads at once by a process that has drawn
// none before, as `zep7k1 print` starts its render workers: each thread
// opens its own poppler document, and what poppler shares between them is
// made once. The threads label puts the test under ThreadSanitizer, which
// sees a race there even when it does no visible harm; every thread must
// also record exactly what the others recorded.
#include "testroot.h"

#include "app/documents.h"
#include "zplat/gdihost.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace zplat::gdihost;

namespace {

// From the Debian package shared-mime-info.
const char* const kPdf = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";

// The pixels of every bitmap the recording holds, in order.
std::vector<BYTE> Pixels(const DisplayList& list) {
    std::vector<BYTE> all;
    for (const DrawOp& op : list.ops)
        if (op.source) all.insert(all.end(), op.source->bits.begin(), op.source->bits.end());
    return all;
}

TEST(PdfThreads, FirstPagesOnSeveralThreadsAtOnceAgree) {
    struct stat st {};
    if (::stat(kPdf, &st) != 0) GTEST_SKIP() << kPdf << " is missing (Debian package shared-mime-info)";
    constexpr int kThreads = 4;
    PdfOptions options;
    options.dpi = 100;
    std::vector<DisplayList> lists(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<int> ok(kThreads, 0);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            PageCanvas canvas(&lists[i], PageFacts{});
            start.arrive_and_wait();  // all start their first page together
            ok[i] = DrawPdfPage(kPdf, 1, options, canvas, &errors[i]) ? 1 : 0;
        });
    }
    for (std::thread& t : threads) t.join();
    const std::vector<BYTE> first = Pixels(lists[0]);
    EXPECT_FALSE(first.empty());
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(ok[i], 1) << "thread " << i << ": " << errors[i];
        EXPECT_EQ(lists[i].ops.size(), lists[0].ops.size()) << "thread " << i;
        EXPECT_TRUE(Pixels(lists[i]) == first) << "thread " << i << " drew another page";
    }
}

}  // namespace
