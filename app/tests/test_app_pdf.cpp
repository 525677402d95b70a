// PDF pages through the GDI host: a real PDF from a Debian package rendered
// with poppler, cut into strips and handed to a test driver through the
// blit hooks, is compared with poppler-utils' own rendering (pdftoppm) of
// the same page at the same resolution; the strips' size bound, the fit
// into the printable area and the other deliveries are checked on the
// calls the driver received.
#include "fake_driver.h"
#include "testroot.h"

#include "app/documents.h"
#include "zplat/gdihost.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zplat::gdihost;

namespace {

// From the Debian package shared-mime-info.
const char* const kPdf = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool HavePdftoppm() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (Exists(std::string(dir) + "/pdftoppm")) return true;
    return false;
}

// pdftoppm run without a shell; true when it exited with 0.
bool RunPdftoppm(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        std::vector<char*> argv;
        static std::string name = "pdftoppm";
        argv.push_back(name.data());
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp("pdftoppm", argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Ppm {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

bool ReadPpm(const std::string& path, Ppm* out) {
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    if (!(f >> magic >> out->width >> out->height >> maxval) || magic != "P6" || maxval != 255) return false;
    f.get();
    out->rgb.resize(static_cast<size_t>(out->width) * out->height * 3);
    return static_cast<bool>(f.read(reinterpret_cast<char*>(out->rgb.data()), static_cast<std::streamsize>(out->rgb.size())));
}

class GdiHostPdf : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Exists(kPdf)) GTEST_SKIP() << kPdf << " is missing (Debian package shared-mime-info)";
    }

    // Prints page 1 on the test driver and returns what it assembled.
    fakedrv::State Print(const fakedrv::Settings& s, const PdfOptions& o, CallStats* stats = nullptr) {
        fakedrv::Reset(s);
        HostDC dc;
        OpenParams p;
        p.enableDriver = fakedrv::EnableDriver;
        EXPECT_TRUE(dc.Open(p)) << dc.Error();
        EXPECT_TRUE(dc.StartDoc(u"pdf"));
        std::string err;
        EXPECT_TRUE(PrintPdf(dc, kPdf, o, &err)) << err;
        EXPECT_TRUE(dc.EndDoc());
        if (stats) *stats = dc.Stats();
        return fakedrv::G();
    }
};

TEST_F(GdiHostPdf, PageMatchesPdftoppm) {
    if (!HavePdftoppm()) GTEST_SKIP() << "pdftoppm is missing (Debian package poppler-utils)";
    zt::TempRoot root;
    ASSERT_TRUE(RunPdftoppm({"-r", "50", "-f", "1", "-l", "1", "-singlefile", kPdf, root.Path("ref")}));
    Ppm ref;
    ASSERT_TRUE(ReadPpm(root.Path("ref.ppm"), &ref));
    ASSERT_GT(ref.width, 400);

    // A 50 dpi device exactly as large as the page, drawn in bands of 100
    // lines, the page cut into strips of 64 rows.
    fakedrv::Settings s;
    s.width = ref.width;
    s.height = ref.height;
    s.dpi = 50;
    s.bandHeight = 100;
    PdfOptions o;
    o.fitToPrintable = false;
    o.stripRows = 64;
    o.lastPage = 1;
    fakedrv::State got = Print(s, o);

    // Every strip went through DrvBitBlt as a 24-bit bitmap of at most 64 rows.
    const auto blits = fakedrv::CallsOf(INDEX_DrvBitBlt);
    ASSERT_FALSE(blits.empty());
    for (const auto& b : blits) {
        EXPECT_EQ(b.srcFormat, ULONG{BMF_24BPP});
        EXPECT_EQ(b.rop4, 0xCCCCu);
        EXPECT_LE(b.target.bottom - b.target.top, 64);
    }

    // Compare where both have pixels (our page may be a column narrower:
    // we round the page width, pdftoppm rounds up).
    const int w = std::min(ref.width, s.width), h = std::min(ref.height, s.height);
    long long diff = 0;
    long far = 0, ink = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w - 1; ++x) {
            const unsigned char* r = &ref.rgb[(static_cast<size_t>(y) * ref.width + x) * 3];
            const BYTE* g = &got.page[(static_cast<size_t>(y) * s.width + x) * 3];  // BGR
            const int d = std::abs(r[0] - g[2]) + std::abs(r[1] - g[1]) + std::abs(r[2] - g[0]);
            diff += d;
            if (d > 48) ++far;
            if (r[0] < 128) ++ink;
        }
    const double pixels = static_cast<double>(h) * (w - 1);
    EXPECT_GT(ink, 2000) << "the reference page should carry text";
    EXPECT_LT(diff / pixels, 1.5) << "mean difference per pixel (three channels)";
    EXPECT_LT(far / pixels, 0.002) << "share of pixels that differ visibly";
}

TEST_F(GdiHostPdf, FitsIntoThePrintableAreaCentred) {
    fakedrv::Settings s;
    s.width = 300;
    s.height = 300;
    s.dpi = 50;
    s.bandHeight = 0;
    PdfOptions o;
    o.lastPage = 1;
    o.stripRows = 40;
    Print(s, o);
    // 609.7 x 789.0 points at 50 dpi is 423.4 x 548.0 pixels; fitted to 300
    // lines: 232 x 300, centred across.
    const auto blits = fakedrv::CallsOf(INDEX_DrvBitBlt);
    ASSERT_FALSE(blits.empty());
    RECTL u{1 << 20, 1 << 20, -1, -1};
    for (const auto& b : blits) {
        u.left = std::min(u.left, b.target.left);
        u.top = std::min(u.top, b.target.top);
        u.right = std::max(u.right, b.target.right);
        u.bottom = std::max(u.bottom, b.target.bottom);
    }
    const LONG left = (300 - 232) / 2;
    EXPECT_GE(u.left, left);
    EXPECT_LE(u.right, left + 232);
    EXPECT_GE(u.top, 0);
    EXPECT_LE(u.bottom, 300);
    // The text block spans most of the width: the page was not shrunk more.
    EXPECT_GT(u.right - u.left, 232 / 2);
}

TEST_F(GdiHostPdf, OtherDeliveries) {
    fakedrv::Settings s;
    s.width = 424;
    s.height = 548;
    s.dpi = 50;
    s.bandHeight = 200;
    PdfOptions o;
    o.lastPage = 1;
    o.fitToPrintable = false;
    o.delivery = PdfOptions::BitBlt32;
    Print(s, o);
    auto blits = fakedrv::CallsOf(INDEX_DrvBitBlt);
    ASSERT_FALSE(blits.empty());
    for (const auto& b : blits) EXPECT_EQ(b.srcFormat, ULONG{BMF_32BPP});

    o.delivery = PdfOptions::StretchBlt24;
    o.stretchFactor = 0.5;
    o.stripRows = 50;
    CallStats stats;
    Print(s, o, &stats);
    EXPECT_EQ(stats.Count(INDEX_DrvBitBlt), 0u);
    auto stretches = fakedrv::CallsOf(INDEX_DrvStretchBlt);
    ASSERT_FALSE(stretches.empty());
    // Strips of 50 rows rendered at half size cover 100 page rows each and
    // never overlap; in band coordinates they move with the band.
    std::vector<std::pair<LONG, LONG>> rows;
    for (const auto& c : stretches) {
        EXPECT_EQ(c.srcFormat, ULONG{BMF_24BPP});
        const LONG top = c.target.top + c.band.y, bottom = c.target.bottom + c.band.y;
        EXPECT_LE(bottom - top, 101);
        if (c.band.y == 0) rows.emplace_back(top, bottom);
    }
    std::sort(rows.begin(), rows.end());
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_GE(rows[i].first, rows[i - 1].second);
}

TEST_F(GdiHostPdf, PagesAndErrors) {
    std::string err;
    EXPECT_EQ(PdfPageCount(kPdf, &err), 17) << err;
    zt::TempRoot root;
    zt::WriteFile(root.Path("not.pdf"), "%PDF-1.4 but nothing else");
    EXPECT_EQ(PdfPageCount(root.Path("not.pdf"), &err), -1);
    EXPECT_EQ(err, "'" + root.Path("not.pdf") + "' cannot be opened as a PDF");
    DisplayList list;
    PageCanvas c(&list, PageFacts{});
    EXPECT_FALSE(DrawPdfPage(kPdf, 18, PdfOptions{}, c, &err));
    EXPECT_EQ(err, std::string("'") + kPdf + "' has no page 18");
}

}  // namespace
