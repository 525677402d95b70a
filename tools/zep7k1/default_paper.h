// The system's default paper, as programs on this system find it: the
// PAPERSIZE variable, then the paper size file (/etc/papersize, or the file
// PAPERCONF names), read through libpaper, then the paper of the user's
// locale (LC_PAPER). zep7k1 print takes it for a printer whose device mode
// nobody has set, in place of the driver's own guess from the country.
#pragma once

#include "win32/types.h"

#include <optional>
#include <string>

namespace zcli {

struct SystemPaper {
    bool found = false;
    std::string name;    // as the source gives it ("a4", "letter"; the locale's "210x297mm")
    std::string source;  // "PAPERSIZE", the file's path, or "LC_PAPER"
    double widthMm = 0, heightMm = 0;
    std::optional<short> code;  // the driver's paper of that size (DMPAPER_*), if it has one
};
SystemPaper FindSystemPaper();

// The driver's paper of this size (within a millimetre, either way round).
std::optional<short> PaperOfSize(double widthMm, double heightMm);

}  // namespace zcli
