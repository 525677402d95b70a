// zep7k1-ppdgen OUTPUT: writes the printer's PPD (ppd.h) to OUTPUT. Run by
// the build, so the PPD always matches the tables it is built with.
//
// The device mode rules it asks read the settings file of the machine root
// (a developer's MaxPageWidth switch, for one), so it works in a new, empty
// root of its own: the PPD describes the package as it ships. The file is
// written beside OUTPUT and renamed, so a failed run leaves no half PPD.
#include "tools/cups/ppd.h"

#include "zplat/root.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#ifndef ZEP7K1_VERSION
#define ZEP7K1_VERSION "0"
#endif

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zep7k1-ppdgen OUTPUT\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path output = argv[1];
    std::string scratch = (fs::temp_directory_path() / "zep7k1-ppdgen-XXXXXX").string();
    if (!mkdtemp(scratch.data())) {
        std::perror("zep7k1-ppdgen: temporary root");
        return 1;
    }
    zplat::SetRootDir(scratch);

    std::string text;
    const int ok = Ppd_Write(ZEP7K1_VERSION, &text);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    if (!ok) {
        std::fprintf(stderr, "zep7k1-ppdgen: no PPD written\n");
        return 1;
    }

    const std::string tmp = output.string() + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        std::perror(tmp.c_str());
        return 1;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !written) {
        std::fprintf(stderr, "zep7k1-ppdgen: can't write %s\n", tmp.c_str());
        std::remove(tmp.c_str());
        return 1;
    }
    if (std::rename(tmp.c_str(), output.c_str()) != 0) {
        std::perror(output.c_str());
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
