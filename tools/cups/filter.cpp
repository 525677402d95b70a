// zep7k1-cups-filter: the CUPS filter of the printer. It takes a PDF, or
// CUPS raster pages from other filters (raster.h), and writes the printer's
// data stream, made by exactly the path `zep7k1 print`
// takes (the printing application's document side, the GDI host, the
// driver's interface and render libraries): it runs `zep7k1 print --out`
// on a printer record of the machine root kept for CUPS, with the job's
// options translated by the one table of CUPS words (options.h).
//
//   zep7k1-cups-filter JOB USER TITLE COPIES OPTIONS [FILE]
//
// Without FILE the document comes on standard input. The stream goes to
// standard output; messages go to standard error as CUPS reads them
// (INFO:, WARNING:, ERROR:, DEBUG:, and PAGE: for every page the stream
// holds, checked with the stream decoder before it is written). Exit status
// 0 when the whole stream was written, 1 otherwise.
#include "tools/cups/host.h"
#include "tools/cups/options.h"
#include "tools/cups/raster.h"

#include "zdecode/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The printer record the filter prints on; its port is never used, the
// stream goes to the file --out names.
const char kFilterPrinter[] = "zep7k1-cups";

// The words of the queue's PPD that set a job option, in its defaults:
// "*DefaultDensity: 4" is Density=4 unless the job says otherwise.
void PpdDefaults(const char* path, std::vector<std::pair<std::string, std::string>>* words) {
    if (!path || !*path) return;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("*Default", 0) != 0) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(8, colon - 8);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        // The PPD's own bookkeeping words and sizes CUPS fills in.
        if (key == "PageRegion" || key == "ImageableArea" || key == "PaperDimension" || key == "Resolution") continue;
        if (CupsOpt_Known(key) && !value.empty()) words->emplace_back(key, value);
    }
}

// A file name from the job's title, for the stream's job name.
std::string SafeName(const std::string& title) {
    std::string s;
    for (char c : title) s += (c == '/' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
    if (s.empty() || s == "." || s == "..") s = "document";
    if (s.size() > 100) s.resize(100);
    return s;
}

struct TempDir {
    fs::path path;
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

bool CopyStream(std::FILE* in, std::FILE* out) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        if (std::fwrite(buf, 1, n, out) != n) return false;
    return !std::ferror(in) && std::fflush(out) == 0;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "ERROR: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
        return 1;
    }
    const std::string title = argv[3];
    const std::string copies = argv[4];
    const std::string root = CupsHost_Root();
    if (root.empty()) return Fail("no machine root for the printer (ZEP7K1_ROOT, or 'zep7k1 cups install')");
    ::setenv("ZEP7K1_ROOT", root.c_str(), 1);

    // CUPS raster from other filters: its first bytes say so.
    bool raster = false;
    unsigned char head[4] = {};
    size_t headSize = 0;
    if (argc == 7) {
        std::ifstream f(argv[6], std::ios::binary);
        f.read(reinterpret_cast<char*>(head), sizeof head);
        headSize = static_cast<size_t>(f.gcount());
    } else {
        headSize = std::fread(head, 1, sizeof head, stdin);
    }
    raster = CupsRaster_Sniff(head, headSize);

    // The words: the queue's defaults, the copies, then the job's options.
    std::vector<std::pair<std::string, std::string>> words;
    PpdDefaults(std::getenv("PPD"), &words);
    if (copies != "1") words.emplace_back("copies", copies);
    std::string error;
    if (!CupsOpt_Split(argv[5], &words, &error)) return Fail(error);
    // The filters that made the raster have laid the pages out already
    // (page ranges, N-up, order, orientation, scaling): only the words the
    // printer does are left.
    if (raster) std::erase_if(words, [](const auto& w) { return CupsOpt_DoneBeforeRaster(w.first); });
    std::vector<std::string> options, notes;
    CupsOpt_MapAll(words, true, &options, &notes, &error);
    for (const std::string& n : notes)
        std::fprintf(stderr, "%s: %s\n", n.rfind("unknown option", 0) == 0 ? "DEBUG" : "WARNING", n.c_str());

    TempDir temp;
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zep7k1-filter-XXXXXX";
        if (!::mkdtemp(pattern.data())) return Fail(std::string("cannot make a temporary folder: ") + std::strerror(errno));
        temp.path = pattern;
    }
    // The document under the job's title, so that the printer shows it, in
    // a folder of its own: no title meets the filter's other files.
    const fs::path document = temp.path / "doc" / SafeName(title);
    std::error_code ec;
    fs::create_directory(temp.path / "doc", ec);
    if (raster) fs::create_directory(temp.path / "pages", ec);
    if (ec) return Fail("cannot make a temporary folder: " + ec.message());
    if (raster) {
        // Pictures of the pages and a drawing script naming them, under the
        // job's title.
        const int fd = argc == 7 ? ::open(argv[6], O_RDONLY | O_CLOEXEC) : -1;
        if (argc == 7 && fd < 0)
            return Fail("cannot read the document '" + std::string(argv[6]) + "': " + std::strerror(errno));
        int inFd = fd;
        const fs::path kept = temp.path / "raster.in";
        if (argc != 7) {
            // Standard input (its sync word read already) is kept in a file.
            std::FILE* out = std::fopen(kept.c_str(), "wb");
            if (!out) return Fail("cannot keep the document: " + std::string(std::strerror(errno)));
            const bool ok = std::fwrite(head, 1, headSize, out) == headSize && CopyStream(stdin, out);
            if (std::fclose(out) != 0 || !ok) return Fail("cannot read the document from standard input");
            inFd = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC);
            if (inFd < 0) return Fail("cannot read the kept document: " + std::string(std::strerror(errno)));
        }
        size_t pages = 0;
        const bool ok = CupsRaster_ToPictures(inFd, (temp.path / "pages").string(), document.string(), &pages, &error);
        ::close(inFd);
        fs::remove(kept, ec);
        if (!ok) return Fail("cannot read the raster: " + error);
        std::fprintf(stderr, "DEBUG: %zu raster page(s)\n", pages);
    } else if (argc == 7) {
        fs::create_symlink(fs::absolute(argv[6], ec), document, ec);
        if (ec) return Fail("cannot read the document '" + std::string(argv[6]) + "': " + ec.message());
    } else {
        std::FILE* out = std::fopen(document.c_str(), "wb");
        if (!out) return Fail("cannot keep the document: " + std::string(std::strerror(errno)));
        const bool ok = std::fwrite(head, 1, headSize, out) == headSize && CopyStream(stdin, out);
        if (std::fclose(out) != 0 || !ok) return Fail("cannot read the document from standard input");
    }

    std::string output;
    bool terminated = false;
    // The record is made once per root; "exists already" is the usual answer.
    CupsHost_Run({"printer", "add", kFilterPrinter, "--port", "NUL"}, &output, &terminated);
    const fs::path stream = temp.path / "job.prn";
    std::vector<std::string> args{"print", "--printer", kFilterPrinter, "--out", stream.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.push_back(document.string());
    std::string shown;
    for (const std::string& a : args) shown += " " + a;
    std::fprintf(stderr, "DEBUG: zep7k1%s\n", shown.c_str());
    const int rc = CupsHost_Run(args, &output, &terminated);
    if (terminated) {
        CupsHost_Lines("DEBUG", output);
        return Fail("the job was cancelled");
    }
    if (rc != 0) {
        CupsHost_Lines("ERROR", output);
        return Fail("the driver could not print the document (zep7k1 print exit " + std::to_string(rc) + ")");
    }
    CupsHost_Lines("DEBUG", output);

    // The stream is checked as the printer will read it before a byte goes on.
    std::vector<uint8_t> data;
    {
        std::ifstream f(stream, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    const zdec::Stream decoded = zdec::DecodeStream(data.data(), data.size());
    if (!decoded.Ok()) {
        for (const auto& m : decoded.Messages(zdec::Severity::Error)) std::fprintf(stderr, "ERROR: %s\n", m.c_str());
        return Fail("the driver's stream has " + std::to_string(decoded.ErrorCount()) + " error(s)");
    }
    std::fprintf(stderr, "INFO: %zu page(s) for the printer\n", decoded.PageCount());
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0)
        return Fail("cannot write the stream: " + std::string(std::strerror(errno)));
    for (size_t i = 1; i <= decoded.PageCount(); ++i) std::fprintf(stderr, "PAGE: %zu 1\n", i);
    std::fprintf(stderr, "ATTR: job-impressions-completed=%zu\n", decoded.PageCount());
    return 0;
}
