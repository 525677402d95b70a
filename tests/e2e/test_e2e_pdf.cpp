// A real PDF that nobody here wrote, printed by the command-line tool as its
// own process (GDI host, render library, spooler job, stream written to a
// file) and decoded by the tool's decoder as another process. The decoded
// report and pictures must agree with each other (page count, sizes, black
// dots, checksums, job totals), and every printed page must look like
// poppler's own 600 dpi render of the same page: the black pixels of the
// printed page lie next to poppler's black pixels and the other way round,
// at the place where the driver puts the page. The comparison itself is
// shown to reject a wrong page, a shifted page, a scaled page and a blank
// page.
#include "e2e_proc.h"
#include "testroot.h"

#include "common/misc.h"
#include "common/paper.h"
#include "win32/profile.h"
#include "zdecode/stream.h"

#include <gtest/gtest.h>
#include <png.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char kPdf[] = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";
constexpr int kFirstPage = 1, kLastPage = 4;
constexpr int kDpi = 600;

// ---------------------------------------------------------------------------
// The programs, as separate processes

std::string ExeDir() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    return fs::path(buf).parent_path().string();
}

struct RunResult {
    int rc = -1;  // exit code; -1 for a signal or when it couldn't start
    std::string out, err;
};

std::string Slurp(const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char b[65536];
        size_t n;
        while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
        std::fclose(f);
    }
    return s;
}

// Runs `zep7k1 ARGS` from the test's own folder in the current machine root
// (ZEP7K1_ROOT is inherited), with stdout and stderr into files of `work`.
// stdinPath: a file for the program's standard input (empty: the test's own).
RunResult Zep7k1(const std::vector<std::string>& args, const std::string& work, const std::string& stdinPath = "") {
    RunResult r;
    const std::string exe = ExeDir() + "/zep7k1";
    const std::string outPath = work + "/stdout.txt", errPath = work + "/stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!stdinPath.empty()) posix_spawn_file_actions_addopen(&fa, 0, stdinPath.c_str(), O_RDONLY, 0);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        r.err = "cannot start " + exe + ": " + std::strerror(rc);
        return r;
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = Slurp(outPath);
    r.err = Slurp(errPath);
    return r;
}

std::string Describe(const RunResult& r) { return "exit " + std::to_string(r.rc) + "\nstdout: " + r.out + "\nstderr: " + r.err; }

// ---------------------------------------------------------------------------
// Pictures: one bit per pixel, 1 = black, rows of 64-bit words (pixel x is
// bit x % 64 of word x / 64)

struct Bitmap {
    int width = 0, height = 0, words = 0;  // words per row
    std::vector<uint64_t> bits;
    Bitmap() = default;
    Bitmap(int w, int h) : width(w), height(h), words((w + 63) / 64), bits(static_cast<size_t>(words) * h, 0) {}
    uint64_t* Row(int y) { return &bits[static_cast<size_t>(y) * words]; }
    const uint64_t* Row(int y) const { return &bits[static_cast<size_t>(y) * words]; }
    bool Get(int x, int y) const { return (Row(y)[x / 64] >> (x % 64)) & 1; }
    void Set(int x, int y) { Row(y)[x / 64] |= uint64_t{1} << (x % 64); }
    uint64_t Black() const {
        uint64_t n = 0;
        for (uint64_t w : bits) n += static_cast<uint64_t>(__builtin_popcountll(w));
        return n;
    }
};

// A PNG as the decoder writes it: set where the printer puts ink (black, or
// on a twin-colour page red too), clear where the page stays white.
bool ReadPng(const std::string& path, Bitmap* out, std::string* error) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        *error = path + ": " + img.message;
        return false;
    }
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr)) {
        *error = path + ": " + img.message;
        png_image_free(&img);
        return false;
    }
    *out = Bitmap(static_cast<int>(img.width), static_cast<int>(img.height));
    for (int y = 0; y < out->height; ++y)
        for (int x = 0; x < out->width; ++x) {
            const uint8_t* px = &rgb[(static_cast<size_t>(y) * out->width + x) * 3];
            if (px[0] < 128 || px[1] < 128 || px[2] < 128) out->Set(x, y);
        }
    return true;
}

// The page packed as the printer holds it: MSB leftmost, 1 = black.
std::vector<uint8_t> Packed(const Bitmap& b) {
    const size_t lineBytes = (static_cast<size_t>(b.width) + 7) / 8;
    std::vector<uint8_t> out(lineBytes * b.height, 0);
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x)
            if (b.Get(x, y)) out[y * lineBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return out;
}

// Poppler's render of a PDF page as the GDI host puts it on a printable
// area of width x height pixels: scaled to fit, centred, at 600 dpi,
// thresholded at half grey.
bool PopplerPage(poppler::document& doc, int pageNo, int width, int height, Bitmap* out, std::string* error) {
    std::unique_ptr<poppler::page> page(doc.create_page(pageNo - 1));
    if (!page) {
        *error = "poppler cannot read page " + std::to_string(pageNo);
        return false;
    }
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    double wPt = box.width(), hPt = box.height();
    if (page->orientation() == poppler::page::landscape || page->orientation() == poppler::page::seascape)
        std::swap(wPt, hPt);
    const double scale = std::min(width / (wPt / 72.0 * kDpi), height / (hPt / 72.0 * kDpi));
    const double res = kDpi * scale;
    const int w = std::min(width, static_cast<int>(std::floor(wPt / 72.0 * res + 0.5)));
    const int h = std::min(height, static_cast<int>(std::floor(hPt / 72.0 * res + 0.5)));
    const int ox = (width - w) / 2, oy = (height - h) / 2;
    poppler::page_renderer r;
    r.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
    r.set_image_format(poppler::image::format_gray8);
    r.set_paper_color(0xFFFFFFFFu);
    const poppler::image img = r.render_page(page.get(), res, res, 0, 0, w, h);
    if (!img.is_valid() || img.width() != w || img.height() != h) {
        *error = "poppler cannot render page " + std::to_string(pageNo);
        return false;
    }
    *out = Bitmap(width, height);
    const char* data = img.const_data();
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const uint8_t*>(data + static_cast<size_t>(y) * img.bytes_per_row());
        for (int x = 0; x < w; ++x)
            if (row[x] < 128) out->Set(ox + x, oy + y);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Comparing a printed page with the reference

// One row moved by dx pixels (to the right when positive) into dst, white
// where nothing moved in.
void ShiftRow(const uint64_t* src, uint64_t* dst, int words, int width, int dx) {
    const int e = dx < 0 ? -dx : dx, q = e / 64, r = e % 64;
    auto at = [&](int i) -> uint64_t { return i >= 0 && i < words ? src[i] : 0; };
    for (int i = 0; i < words; ++i) {
        if (dx >= 0)
            dst[i] = (at(i - q) << r) | (r ? at(i - q - 1) >> (64 - r) : 0);
        else
            dst[i] = (at(i + q) >> r) | (r ? at(i + q + 1) << (64 - r) : 0);
    }
    if (width % 64) dst[words - 1] &= (uint64_t{1} << (width % 64)) - 1;
}

// `b` moved by (dx, dy), white where nothing moved in.
Bitmap Shifted(const Bitmap& b, int dx, int dy) {
    Bitmap out(b.width, b.height);
    for (int y = 0; y < b.height; ++y) {
        const int sy = y - dy;
        if (sy >= 0 && sy < b.height) ShiftRow(b.Row(sy), out.Row(y), b.words, b.width, dx);
    }
    return out;
}

// Every pixel within `r` pixels (square neighbourhood) of a black one.
Bitmap Dilated(const Bitmap& b, int r) {
    Bitmap across(b.width, b.height), out(b.width, b.height);
    std::vector<uint64_t> tmp(b.words);
    for (int y = 0; y < b.height; ++y) {
        uint64_t* a = across.Row(y);
        std::copy(b.Row(y), b.Row(y) + b.words, a);
        for (int d = 1; d <= r; ++d)
            for (int sign : {-1, 1}) {
                ShiftRow(b.Row(y), tmp.data(), b.words, b.width, sign * d);
                for (int i = 0; i < b.words; ++i) a[i] |= tmp[i];
            }
    }
    for (int y = 0; y < b.height; ++y) {
        uint64_t* o = out.Row(y);
        for (int sy = std::max(0, y - r); sy <= std::min(b.height - 1, y + r); ++sy) {
            const uint64_t* a = across.Row(sy);
            for (int i = 0; i < b.words; ++i) o[i] |= a[i];
        }
    }
    return out;
}

uint64_t Common(const Bitmap& a, const Bitmap& b) {
    uint64_t n = 0;
    for (size_t i = 0; i < a.bits.size(); ++i) n += static_cast<uint64_t>(__builtin_popcountll(a.bits[i] & b.bits[i]));
    return n;
}

// Common(a, Shifted(b, dx, dy)) without making the shifted picture.
uint64_t CommonShifted(const Bitmap& a, const Bitmap& b, int dx, int dy) {
    uint64_t n = 0;
    std::vector<uint64_t> tmp(b.words);
    for (int y = std::max(0, dy); y < std::min(a.height, b.height + dy); ++y) {
        ShiftRow(b.Row(y - dy), tmp.data(), b.words, b.width, dx);
        const uint64_t* ra = a.Row(y);
        for (int i = 0; i < a.words; ++i) n += static_cast<uint64_t>(__builtin_popcountll(ra[i] & tmp[i]));
    }
    return n;
}

// How well `ours` lies on `ref` (both in the printable area's pixels).
struct Match {
    int dx = 0, dy = 0;       // the shift of the reference that fits best
    double oursNearRef = 0;   // share of our black pixels within kTolerance of a reference black pixel
    double refNearOurs = 0;   // and the other way round
    uint64_t ours = 0, ref = 0;
};

constexpr int kSearch = 24;    // pixels each way in which the page's place is looked for
constexpr int kTolerance = 2;  // pixels

// Black pixels per row (or column) of a bitmap.
std::vector<double> Profile(const Bitmap& b, bool rows) {
    std::vector<double> p(rows ? b.height : b.width, 0);
    for (int y = 0; y < b.height; ++y) {
        const uint64_t* row = b.Row(y);
        for (int i = 0; i < b.words; ++i) {
            if (!row[i]) continue;
            if (rows) {
                p[y] += __builtin_popcountll(row[i]);
            } else {
                for (uint64_t w = row[i]; w; w &= w - 1) p[i * 64 + __builtin_ctzll(w)] += 1;
            }
        }
    }
    return p;
}
// The shift of `ref`'s profile that best fits `ours` (largest product sum).
int BestShift(const std::vector<double>& ours, const std::vector<double>& ref) {
    int best = 0;
    double bestScore = -1;
    const int n = static_cast<int>(ours.size());
    for (int d = -kSearch; d <= kSearch; ++d) {
        double score = 0;
        for (int i = 0; i < n; ++i) {
            const int j = i - d;
            if (j >= 0 && j < n) score += ours[i] * ref[j];
        }
        if (score > bestScore) bestScore = score, best = d;
    }
    return best;
}

// The two shares with the reference moved by (dx, dy), within r pixels.
void Shares(const Bitmap& ours, const Bitmap& ref, int dx, int dy, int r, double* oursNearRef, double* refNearOurs) {
    const Bitmap placed = Shifted(ref, dx, dy);
    const uint64_t oursBlack = ours.Black(), placedBlack = placed.Black();
    *oursNearRef = oursBlack ? static_cast<double>(Common(ours, Dilated(placed, r))) / oursBlack : 0;
    *refNearOurs = placedBlack ? static_cast<double>(Common(placed, Dilated(ours, r))) / placedBlack : 0;
}

Match Compare(const Bitmap& ours, const Bitmap& ref) {
    Match m;
    m.ours = ours.Black();
    m.ref = ref.Black();
    // The place: first from the row and column profiles, then the pixel
    // shift around it that puts the most black pixels on each other.
    const int dy0 = BestShift(Profile(ours, true), Profile(ref, true));
    const int dx0 = BestShift(Profile(ours, false), Profile(ref, false));
    uint64_t bestCommon = 0;
    m.dx = dx0, m.dy = dy0;
    for (int dy = dy0 - 2; dy <= dy0 + 2; ++dy)
        for (int dx = dx0 - 2; dx <= dx0 + 2; ++dx) {
            const uint64_t c = CommonShifted(ours, ref, dx, dy);
            if (c > bestCommon) bestCommon = c, m.dx = dx, m.dy = dy;
        }
    Shares(ours, ref, m.dx, m.dy, kTolerance, &m.oursNearRef, &m.refNearOurs);
    return m;
}

// The bound both shares must reach. Measured on pages 1-4 of the document
// (A4, 1-bit drawing at 100 %, poppler 22.12): at the driver's place 95-97 %
// of the black pixels of either picture are black in the other too, and
// every one of them (share 1.0000) lies within one pixel of a black pixel of
// the other; a neighbouring page scores 0.14-0.16, the page scaled by 3 %
// 0.26-0.27, and a shifted page is found away from the driver's place. 0.99
// leaves a per cent for anti-aliased edges that the driver's halftoning
// rounds the other way, and stays far above every wrong page.
constexpr double kBound = 0.99;

// The printed page is the reference page, at the driver's place: the
// printable area's origin (no shift beyond a pixel of rounding).
bool Acceptable(const Match& m) {
    return std::abs(m.dx) <= 1 && std::abs(m.dy) <= 1 && m.oursNearRef >= kBound && m.refNearOurs >= kBound;
}

std::string Show(const Match& m) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "shift (%d, %d), ours near poppler %.4f, poppler near ours %.4f, black %llu / %llu",
                  m.dx, m.dy, m.oursNearRef, m.refNearOurs, static_cast<unsigned long long>(m.ours),
                  static_cast<unsigned long long>(m.ref));
    return buf;
}

// `b` scaled by `f` about its centre (nearest pixel).
Bitmap Scaled(const Bitmap& b, double f) {
    Bitmap out(b.width, b.height);
    const double cx = b.width / 2.0, cy = b.height / 2.0;
    for (int y = 0; y < b.height; ++y) {
        const int sy = static_cast<int>(std::floor((y + 0.5 - cy) / f + cy));
        if (sy < 0 || sy >= b.height) continue;
        for (int x = 0; x < b.width; ++x) {
            const int sx = static_cast<int>(std::floor((x + 0.5 - cx) / f + cx));
            if (sx >= 0 && sx < b.width && b.Get(sx, sy)) out.Set(x, y);
        }
    }
    return out;
}

uint32_t ByteSum(const std::string& s) {
    uint32_t sum = 0;
    for (char c : s) sum += static_cast<unsigned char>(c);
    return sum;
}

// ---------------------------------------------------------------------------

// Which pages of the document are printed: the --pages list and the pages
// it names; from the command line's file or standard input.
struct Selection {
    std::string list = std::to_string(kFirstPage) + "-" + std::to_string(kLastPage);
    std::vector<int> pages;  // empty: kFirstPage..kLastPage
    bool fromStdin = false;
};

class E2ePdf : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kPdf)) GTEST_SKIP() << kPdf << " is not installed";
        if (!fs::exists(ExeDir() + "/zep7k1")) GTEST_SKIP() << "zep7k1 is not built beside the test";
        work_ = root_.Path("work");
        fs::create_directories(work_);
        ::unsetenv("ZEP7K1_DESPOOL");
    }
    zt::TempRoot root_;
    std::string work_;

    // Adds a printer, prints the selected pages with the extra print
    // options, decodes the stream and checks the report against the
    // pictures. The printed pages (with two planes, both planes' ink) and
    // poppler's pages, each at the printable area's size.
    void PrintAndDecode(const std::vector<std::string>& options, bool twin, std::vector<Bitmap>* printed,
                        std::vector<Bitmap>* refs, const Selection& selection = Selection{});
};

void E2ePdf::PrintAndDecode(const std::vector<std::string>& options, bool twin, std::vector<Bitmap>* printed,
                            std::vector<Bitmap>* refs, const Selection& selection) {
    std::vector<int> docPages = selection.pages;
    if (docPages.empty())
        for (int p = kFirstPage; p <= kLastPage; ++p) docPages.push_back(p);
    // A printer of this driver on port NUL, as a user adds it.
    RunResult r = Zep7k1({"printer", "add", "E2E", "--port", "NUL", "--default"}, work_);
    ASSERT_EQ(r.rc, 0) << Describe(r);
    // The printer's feature list as the capability query leaves it: feature
    // 5, so pages carry the sampled checksum (compression mode 3).
    WCHAR folder[MAX_PATH] = {};
    ASSERT_EQ(MISC_GetPathName(folder, MAX_PATH, MISC_REQ_SHARED_FOLDER), 1);
    const std::u16string ini = std::u16string(folder) + u"Zep7k1.ini";
    ASSERT_TRUE(WritePrivateProfileStringW(u"Printer Capability", u"FEATURE", u"5|", ini.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(u"Printer Capability", u"Tickcount", u"1", ini.c_str()));

    const std::string job = work_ + "/job.prn", pages = work_ + "/pages";
    std::vector<std::string> args = {"print", "--printer", "E2E", "--out", job, "--pages", selection.list, "--paper", "A4"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(selection.fromStdin ? "-" : kPdf);
    r = Zep7k1(args, work_, selection.fromStdin ? kPdf : "");
    ASSERT_EQ(r.rc, 0) << Describe(r);
    const int count = static_cast<int>(docPages.size());
    EXPECT_NE(r.out.find(std::to_string(count) + " page(s)"), std::string::npos) << r.out;
    // With two planes also each plane's own picture, for the stream's counts.
    std::vector<std::string> decode = {"decode", job, "--out", pages};
    if (twin) decode.push_back("--planes");
    r = Zep7k1(decode, work_);
    ASSERT_EQ(r.rc, 0) << Describe(r);

    // --- the report and the pictures agree ---
    const std::string stream = Slurp(job);
    ASSERT_FALSE(stream.empty());
    const e2e::Json report = e2e::ReadJson(pages + "/report.json");
    ASSERT_TRUE(report.is_object()) << "report.json: " << Slurp(pages + "/report.json").substr(0, 4000);
    EXPECT_TRUE(report.at("ok").get<bool>()) << Slurp(pages + "/report.json").substr(0, 4000);
    EXPECT_EQ(report.at("size").get<uint64_t>(), stream.size());
    EXPECT_EQ(report.at("pages").get<uint64_t>(), static_cast<uint64_t>(count));
    EXPECT_EQ(report.at("driver_bytes").get<uint64_t>(), stream.size()) << "every byte belongs to the job";
    EXPECT_EQ(report.at("driver_checksum").get<uint64_t>(), ByteSum(stream));
    ASSERT_EQ(report.at("jobs").size(), 1u);
    const e2e::Json& j = report.at("jobs").at(0);
    EXPECT_EQ(j.at("end").get<std::string>(), "trailer");
    EXPECT_EQ(j.at("header").at("document").get<std::string>(),
              selection.fromStdin ? "standard input" : "shared-mime-info-spec.pdf");
    // Every plane counts as a page.
    EXPECT_EQ(j.at("trailer").at("total_pages").get<uint64_t>(), static_cast<uint64_t>(count * (twin ? 2 : 1)));
    ASSERT_EQ(j.at("pages").size(), static_cast<size_t>(count));

    // The printable area of A4 at 600 dpi: the page the driver sends.
    PAPERFORMAT a4{};
    ASSERT_EQ(Lres_CalPaperFormat(DMPAPER_A4, 0, 0, DMORIENT_PORTRAIT, kDpi, 1000, 1, 43, &a4), 1);
    const int planes = twin ? 2 : 1;

    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE("printed page " + std::to_string(i + 1));
        const e2e::Json& p = j.at("pages").at(i);
        EXPECT_EQ(p.at("number").get<uint64_t>(), static_cast<uint64_t>(i + 1));
        EXPECT_EQ(p.at("width").get<uint64_t>(), static_cast<uint64_t>(a4.xPhy));
        EXPECT_EQ(p.at("height").get<uint64_t>(), static_cast<uint64_t>(a4.yPhy) * planes) << "the planes stacked";
        EXPECT_EQ(p.at("planes").get<uint64_t>(), static_cast<uint64_t>(planes));
        EXPECT_EQ(p.at("mode").get<uint64_t>(), 3u);
        EXPECT_TRUE(p.at("decoded").get<bool>());
        EXPECT_FALSE(p.at("blank").get<bool>());
        EXPECT_TRUE(p.at("checksum_ok").get<bool>());
        EXPECT_EQ(p.at("black_dots").get<uint64_t>(), p.at("black_dots_counted").get<uint64_t>());
        const std::string number = std::to_string(i + 1);
        ASSERT_EQ(p.at("png").get<std::string>(), "page-" + std::string(4 - number.size(), '0') + number + ".png");
        // The sheet side as one picture of the page's size.
        Bitmap ink;
        std::string error;
        ASSERT_TRUE(ReadPng(pages + "/" + p.at("png").get<std::string>(), &ink, &error)) << error;
        EXPECT_EQ(ink.width, a4.xPhy);
        EXPECT_EQ(ink.height, a4.yPhy) << "one picture the size of the page, not the planes stacked";
        EXPECT_GT(ink.Black(), 100000u) << "a page of text";
        // The image the stream carries: the page, or its planes one above
        // the other, from the planes' own pictures.
        Bitmap b = ink;
        if (twin) {
            ASSERT_TRUE(p.at("plane_pngs").is_array()) << p.dump();
            ASSERT_EQ(p.at("plane_pngs").size(), 2u);
            b = Bitmap(ink.width, ink.height * 2);
            for (int plane = 0; plane < 2; ++plane) {
                Bitmap one;
                ASSERT_TRUE(ReadPng(pages + "/" + p.at("plane_pngs").at(plane).get<std::string>(), &one, &error)) << error;
                ASSERT_EQ(one.width, ink.width);
                ASSERT_EQ(one.height, ink.height);
                for (int y = 0; y < one.height; ++y)
                    for (int x = 0; x < one.width; ++x)
                        if (one.Get(x, y)) b.Set(x, y + plane * one.height);
            }
            // The sheet's ink is both planes' ink.
            Bitmap both(ink.width, ink.height);
            for (int y = 0; y < b.height; ++y)
                for (int x = 0; x < b.width; ++x)
                    if (b.Get(x, y)) both.Set(x, y % ink.height);
            EXPECT_EQ(both.bits, ink.bits) << "the picture shows both planes";
        }
        EXPECT_EQ(static_cast<uint64_t>(b.width), p.at("width").get<uint64_t>());
        EXPECT_EQ(static_cast<uint64_t>(b.height), p.at("height").get<uint64_t>());
        EXPECT_EQ(p.at("image_data_size").get<uint64_t>(), (static_cast<uint64_t>(b.width) + 7) / 8 * b.height);
        // The pictures hold the dots and the checksum the page header gave.
        const std::vector<uint8_t> packed = Packed(b);
        EXPECT_EQ(b.Black(), p.at("black_dots").get<uint64_t>());
        EXPECT_EQ(zdec::SampledChecksum(packed.data(), packed.size(), b.width, b.height), p.at("checksum").at("stored").get<uint64_t>());
        ASSERT_EQ(b.height % planes, 0);
        printed->push_back(std::move(ink));
    }
    ASSERT_EQ(printed->size(), static_cast<size_t>(count));
    // The pages are not all the same.
    for (int i = 1; i < count; ++i) EXPECT_NE((*printed)[i].bits, (*printed)[i - 1].bits) << "pages " << i << " and " << i + 1;

    // --- each printed page against poppler's render of the same page ---
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(kPdf));
    ASSERT_TRUE(doc) << "poppler cannot open " << kPdf;
    ASSERT_GE(doc->pages(), docPages.back());
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE("page " + std::to_string(docPages[i]));
        Bitmap ref;
        std::string error;
        const Bitmap& ours = (*printed)[i];
        ASSERT_TRUE(PopplerPage(*doc, docPages[i], ours.width, ours.height, &ref, &error)) << error;
        const Match m = Compare(ours, ref);
        std::printf("page %d: %s\n", docPages[i], Show(m).c_str());
        EXPECT_TRUE(Acceptable(m)) << Show(m);
        refs->push_back(std::move(ref));
    }
}

TEST_F(E2ePdf, OneBitPagesAt100PercentMatchPopplersRender) {
    std::vector<Bitmap> printed, refs;
    PrintAndDecode({"--scale", "100", "--twin-colour", "off", "--quality", "0"}, false, &printed, &refs);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(refs.size(), 2u);

    // --- the comparison tells a wrong page from the right one ---
    {
        const Match m = Compare(printed[1], refs[0]);
        std::printf("printed page 2 against page 1: %s\n", Show(m).c_str());
        EXPECT_FALSE(Acceptable(m)) << "a wrong page: " << Show(m);
    }
    for (const auto& [dx, dy] : {std::pair{9, -7}, std::pair{2, 0}, std::pair{0, -3}}) {
        const Match m = Compare(Shifted(printed[0], dx, dy), refs[0]);
        std::printf("page 1 shifted by (%d, %d): %s\n", dx, dy, Show(m).c_str());
        EXPECT_FALSE(Acceptable(m)) << "a shifted page: " << Show(m);
    }
    {
        const Match m = Compare(Scaled(printed[0], 0.97), refs[0]);
        std::printf("page 1 scaled by 0.97: %s\n", Show(m).c_str());
        EXPECT_FALSE(Acceptable(m)) << "a scaled page: " << Show(m);
    }
    {
        const Match m = Compare(Bitmap(printed[0].width, printed[0].height), refs[0]);
        EXPECT_FALSE(Acceptable(m)) << "a blank page: " << Show(m);
    }
}

// The printer's own defaults: drawn in 24 bits, fitted to the paper, with
// the second colour plane.
TEST_F(E2ePdf, PagesWithThePrintersDefaultsMatchPopplersRender) {
    std::vector<Bitmap> printed, refs;
    PrintAndDecode({}, true, &printed, &refs);
}

// A page list as printing commands take it, on a document read from
// standard input: exactly the pages it names, in the document's order, each
// the page poppler renders for that number.
TEST_F(E2ePdf, PageListFromStandardInputPrintsThePagesItNames) {
    std::vector<Bitmap> printed, refs;
    Selection s;
    s.list = "3,1,16-";  // the order given does not matter; 16- runs to the end
    s.fromStdin = true;
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(kPdf));
    ASSERT_TRUE(doc);
    s.pages = {1, 3};
    for (int p = 16; p <= doc->pages(); ++p) s.pages.push_back(p);
    PrintAndDecode({"--scale", "100", "--twin-colour", "off", "--quality", "0"}, false, &printed, &refs, s);
}

// A program of the machine's PATH or a path, with standard output into
// `outPath` and standard error kept.
RunResult RunTo(const std::vector<std::string>& argv, const std::string& outPath, const std::string& work) {
    RunResult r;
    const std::string errPath = work + "/stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        r.err = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return r;
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = Slurp(errPath);
    return r;
}

bool OnPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        if (end > start && ::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// CUPS raster from other filters: Debian's cupsfilter turns the PDF into
// raster pages with its own filters for the printer's PPD (8-bit grey, or
// RGB with twin colour), the CUPS filter prints them, and each printed page
// is poppler's render of the same PDF page, as a PDF printed directly is.
TEST_F(E2ePdf, CupsRasterFromOtherFiltersMatchesPopplersRender) {
    const std::string filter = ExeDir() + "/zep7k1-cups-filter", ppd = ExeDir() + "/Zep7k1.ppd";
    if (!OnPath("cupsfilter")) GTEST_SKIP() << "no cupsfilter (Debian's cups; setup.sh installs it)";
    ASSERT_TRUE(fs::exists(filter) && fs::exists(ppd)) << "the CUPS filter and the PPD are built beside the test";
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(kPdf));
    ASSERT_TRUE(doc) << "poppler cannot open " << kPdf;
    PAPERFORMAT a4{};
    ASSERT_EQ(Lres_CalPaperFormat(DMPAPER_A4, 0, 0, DMORIENT_PORTRAIT, kDpi, 1000, 1, 43, &a4), 1);

    struct Case {
        const char* name;
        const char* twin;         // the PPD's TwinColor: the raster's colour space
        const char* ranges;       // applied by the filters that make the raster
        std::vector<int> pages;   // the PDF's pages that come out, in order
        int planes;
    };
    const Case cases[] = {
        {"8-bit grey raster", "False", "2-3", {2, 3}, 1},
        {"RGB raster, twin colour", "True", "1", {1}, 2},
    };
    ::setenv("PPD", ppd.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = work_ + "/" + c.twin;
        fs::create_directories(dir);
        const std::string raster = dir + "/job.ras", job = dir + "/job.prn", pages = dir + "/pages";
        const std::string twin = std::string("TwinColor=") + c.twin;
        RunResult r = RunTo({"cupsfilter", "-e", "-p", ppd, "-m", "application/vnd.cups-raster", "-o", "media=A4", "-o",
                             std::string("page-ranges=") + c.ranges, "-o", twin, kPdf},
                            raster, dir);
        ASSERT_EQ(r.rc, 0) << Describe(r);
        {
            char head[4] = {};
            std::FILE* f = std::fopen(raster.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            const size_t n = std::fread(head, 1, sizeof head, f);
            std::fclose(f);
            ASSERT_EQ(std::string(head + 1, n > 1 ? n - 1 : 0), "SaR") << "cupsfilter wrote no CUPS raster";
        }
        // The filter as CUPS runs it, with the job's options: the page
        // ranges are done already and must not be applied again.
        r = RunTo({filter, "7", "user", "raster", "1", twin + " media=A4 " + std::string("page-ranges=") + c.ranges, raster},
                  job, dir);
        ASSERT_EQ(r.rc, 0) << Describe(r);
        EXPECT_NE(r.err.find("PAGE: " + std::to_string(c.pages.size()) + " 1"), std::string::npos) << r.err;
        r = Zep7k1({"decode", job, "--out", pages}, dir);
        ASSERT_EQ(r.rc, 0) << Describe(r);
        const e2e::Json report = e2e::ReadJson(pages + "/report.json");
        ASSERT_TRUE(report.is_object());
        EXPECT_TRUE(report.at("ok").get<bool>());
        const e2e::Json& printed = report.at("jobs").at(0).at("pages");
        ASSERT_EQ(printed.size(), c.pages.size());
        for (size_t i = 0; i < c.pages.size(); ++i) {
            SCOPED_TRACE("printed page " + std::to_string(i + 1));
            const e2e::Json& p = printed.at(i);
            EXPECT_EQ(p.at("planes").get<uint64_t>(), static_cast<uint64_t>(c.planes));
            Bitmap ours, ref, other;
            std::string error;
            ASSERT_TRUE(ReadPng(pages + "/" + p.at("png").get<std::string>(), &ours, &error)) << error;
            ASSERT_EQ(ours.width, a4.xPhy);
            ASSERT_EQ(ours.height, a4.yPhy);
            ASSERT_TRUE(PopplerPage(*doc, c.pages[i], ours.width, ours.height, &ref, &error)) << error;
            const Match m = Compare(ours, ref);
            std::printf("%s, page %d: %s\n", c.name, c.pages[i], Show(m).c_str());
            EXPECT_TRUE(Acceptable(m)) << Show(m);
            // And not the page beside it.
            const int beside = c.pages[i] == 1 ? 2 : c.pages[i] - 1;
            ASSERT_TRUE(PopplerPage(*doc, beside, ours.width, ours.height, &other, &error)) << error;
            EXPECT_FALSE(Acceptable(Compare(ours, other))) << "page " << beside << " fits too";
        }
    }
    ::unsetenv("PPD");
}

}  // namespace
