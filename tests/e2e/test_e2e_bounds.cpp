// Hostile documents through the whole print path (the command-line tool as
// its own process: GDI host, render library, spooler job, --out file): each
// ends, printed or with a clear error, within a stated memory bound. The
// bound is measured as the peak resident size the kernel reports for the
// child process (wait4), against the same tool printing a small page.
//
// The bound: a document may take at most the budget the GDI host gives one
// render call of a PDF (256 MiB) over what a small page takes; under a
// sanitizer, whose quarantine keeps up to 256 MiB of freed memory, twice
// that.
#include "e2e_proc.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr long kBudgetKb = 256L * 1024;
constexpr long kAllowedKb = kSanitized ? 2 * kBudgetKb : kBudgetKb;

struct Measured {
    int rc = -1;  // exit code; -1 for a signal
    long maxRssKb = 0;
    std::string err;
};

// Runs zep7k1 with args; its stderr kept, its peak resident size measured.
// Without a sanitizer the child's address space is limited to a few GB, so
// that a regression fails here instead of taking the machine's memory.
Measured RunMeasured(const std::vector<std::string>& args, const std::string& errFile) {
    const std::string tool = e2e::ExeDir() + "/zep7k1";
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) ::dup2(fd, 2);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) ::dup2(null, 1);
        if (!kSanitized) {
            struct rlimit lim {};
            lim.rlim_cur = lim.rlim_max = 6ull << 30;
            ::setrlimit(RLIMIT_AS, &lim);
        }
        ::execv(tool.c_str(), cargv.data());
        ::_exit(127);
    }
    Measured m;
    if (pid < 0) return m;
    int status = 0;
    struct rusage ru {};
    if (::wait4(pid, &status, 0, &ru) != pid) return m;
    m.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m.maxRssKb = ru.ru_maxrss;
    m.err = e2e::Slurp(errFile);
    return m;
}

// A one-page PDF whose page content is `content`.
std::string OnePagePdf(const std::string& content) {
    const std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    };
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objs.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string Repeat(const std::string& s, int n) {
    std::string r;
    r.reserve(s.size() * n);
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

TEST(E2eBounds, HostileDocumentsEndWithinTheMemoryBound) {
    zt::TempRoot root;
    ASSERT_EQ(e2e::Zep7k1({"printer", "add", "Bounds", "--port", "NUL", "--default"}).code, 0);
    const std::string dir = root.Dir();
    const std::string out = dir + "/job.prn", err = dir + "/stderr";

    zt::WriteFile(dir + "/small.txt", "rect 10mm 10mm 50mm 30mm\n");
    const Measured base = RunMeasured({"print", "--out", out, dir + "/small.txt"}, err);
    ASSERT_EQ(base.rc, 0) << base.err;
    ASSERT_GT(base.maxRssKb, 0);

    struct Case {
        const char* what;
        std::string file, bytes;
        int rc;               // the tool's exit code
        const char* message;  // on stderr when it fails
    };
    const std::vector<Case> cases = {
        // Clipped to the page before the dashes are made: it prints.
        {"dashed wide line 9999999 long", "dash.txt", "pen black 3\ndash 1 1\nline 0 100 9999999 100\n", 0, ""},
        {"dashed diagonal far off the page", "diag.txt",
         "pen black 5\ndash 2 3\ncap round\npolyline -9999999 -9999999 9999999 9999999 -9999999 9999999\n", 0, ""},
        // Stretched, blended and keyed pictures work out their columns and
        // rows on the page only (those of the whole picture took 600 MB).
        {"pictures stretched far past the page", "stretch.txt",
         "stretch @checker -9999999 -9999999 9999999 9999999\n"
         "alphablend @alpha -9999999 -9999999 9999999 9999999 128\n"
         "transparent @checker -9999999 -9999999 9999999 9999999 white\n",
         0, ""},
        // Glyphs off the page are not rendered (each of these is 2 MB).
        {"large text running far off the page", "text.txt",
         "font \"DejaVu Sans\" 500\ntext 0 5000 \"" + std::string(2000, 'W') + "\"\n", 0, ""},
        // Poppler's saved states and a huge inline image: the page fails.
        {"100000 saved graphics states", "q.pdf", OnePagePdf(Repeat("q\n", 100000) + "0 0 1 rg 10 10 100 100 re f\n"),
         1, "cannot be drawn within 256 MiB: graphics states are nested"},
        {"huge inline image in a small file", "inline.pdf",
         OnePagePdf("q 500 0 0 700 50 50 cm BI /W 100000 /H 100000 /BPC 8 /CS /RGB ID\n" + std::string(1000, 'x') +
                    "\nEI Q\n"),
         1, "an image of 100000 x 100000 samples is too large"},
        // Poppler scales an image to its whole size on the device, however
        // little of it is on the page (6 GB for this one).
        {"image scaled far past the page", "scaled.pdf",
         OnePagePdf("q 3000 0 0 3000 -1000 -1000 cm BI /W 2 /H 2 /BPC 8 /CS /G ID\nabcd\nEI Q\n"), 1,
         "cannot be drawn within 256 MiB: an image needs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zt::WriteFile(dir + "/" + c.file, c.bytes);
        const Measured m = RunMeasured({"print", "--out", out, dir + "/" + c.file}, err);
        EXPECT_EQ(m.rc, c.rc) << m.err;
        if (c.rc != 0) {
            EXPECT_NE(m.err.find(c.message), std::string::npos) << m.err;
        }
        EXPECT_LE(m.maxRssKb, base.maxRssKb + kAllowedKb) << "small page " << base.maxRssKb << " KB";
    }
    EXPECT_EQ(e2e::Zep7k1({"jobs"}).out, "no jobs\n");
}

}  // namespace
