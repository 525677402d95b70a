// The system's default paper: libpaper for PAPERSIZE and the paper size
// file, the C library's locale data for LC_PAPER.
#include "default_paper.h"

#include "win32/spooler.h"

#include <langinfo.h>
#include <locale.h>
#include <paper.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace zcli {

namespace {

struct SizedPaper {
    short code;
    double w, h;  // millimetres, portrait
};
// The papers of the driver's table by their sizes.
const SizedPaper kSizes[] = {
    {DMPAPER_A4, 210, 297},      {DMPAPER_A5, 148, 210},    {DMPAPER_A6, 105, 148},
    {DMPAPER_B5, 182, 257},      {DMPAPER_B6_JIS, 128, 182}, {DMPAPER_LETTER, 215.9, 279.4},
    {DMPAPER_LEGAL, 215.9, 355.6},
};

constexpr double kPointMm = 25.4 / 72.0;

}  // namespace

std::optional<short> PaperOfSize(double widthMm, double heightMm) {
    if (widthMm > heightMm) std::swap(widthMm, heightMm);
    for (const SizedPaper& p : kSizes)
        if (std::fabs(p.w - widthMm) <= 1.0 && std::fabs(p.h - heightMm) <= 1.0) return p.code;
    return std::nullopt;
}

SystemPaper FindSystemPaper() {
    SystemPaper out;
    // libpaper keeps its state in the process; one caller at a time.
    static std::mutex m;
    {
        std::lock_guard<std::mutex> g(m);
        paperinit();
        if (char* name = systempapername()) {
            out.found = true;
            out.name = name;
            std::free(name);
            const char* env = std::getenv("PAPERSIZE");
            if (env && *env) {
                out.source = "PAPERSIZE";
            } else {
                const char* file = systempapersizefile();
                out.source = file ? file : "the paper size file";
            }
            if (const struct paper* p = paperinfo(out.name.c_str())) {
                out.widthMm = paperpswidth(p) * kPointMm;
                out.heightMm = paperpsheight(p) * kPointMm;
            }
        }
        paperdone();
    }
    // The locale's paper, when the user names a locale (the C locale's A4
    // is no one's choice).
    const char* named = nullptr;
    for (const char* var : {"LC_ALL", "LC_PAPER", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v) {
            named = v;
            break;
        }
    }
    const std::string locale = named ? named : "";
    const bool cLocale = locale.empty() || locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0;
    if (!out.found && !cLocale) {
        // The paper category alone, set for the read and put back. (A
        // locale of its own through newlocale would keep the process's
        // locale untouched, but glibc then loses the LOCPATH it copied.)
        const char* was = setlocale(LC_PAPER, nullptr);
        const std::string before = was ? was : "C";
        if (setlocale(LC_PAPER, "")) {
            // Word-sized items come back in the first bytes of the pointer
            // (the C library's union of a string and a word).
            auto word = [](nl_item item) {
                const char* p = nl_langinfo(item);
                unsigned int v = 0;
                std::memcpy(&v, &p, sizeof v);
                return v;
            };
            const unsigned int w = word(_NL_PAPER_WIDTH), h = word(_NL_PAPER_HEIGHT);
            if (w > 0 && h > 0 && w < 10000 && h < 10000) {
                out.found = true;
                out.source = "LC_PAPER";
                out.widthMm = w;
                out.heightMm = h;
                out.name = std::to_string(w) + "x" + std::to_string(h) + "mm";
            }
            setlocale(LC_PAPER, before.c_str());
        }
    }
    if (out.found && out.widthMm > 0) out.code = PaperOfSize(out.widthMm, out.heightMm);
    return out;
}

}  // namespace zcli
