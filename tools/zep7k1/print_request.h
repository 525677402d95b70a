// zep7k1 print: what the user asked of the job, read from the command line
// (cmd_print.cpp) and set on the device mode the printer's driver hands out.
#pragma once

#include "cli.h"
#include "print_layout.h"

#include "win32/types.h"

#include <optional>
#include <string>

namespace zcli {

// Unset members keep the printer's settings.
struct Request {
    std::optional<short> paper;
    int paperWidth = 0, paperLength = 0;  // tenths of a millimetre, custom paper
    std::optional<short> orientation;
    std::optional<short> copies;
    bool collate = false;
    std::optional<std::string> tray;   // a tray by the driver's name for it
    std::optional<std::string> media;  // a media type by the driver's name for it
    std::optional<short> trayCode;     // the tray's and the media's codes, once the
    std::optional<DWORD> mediaCode;    //   driver's capabilities named them
    std::optional<WORD> scale;
    std::optional<short> fitTo;
    std::optional<DWORD> density;
    bool tonerSave = false;
    bool negative = false;
    std::optional<BYTE> twinColour;
    std::optional<WORD> quality;
    LayoutRequest layout;
};

// Checks job options as zep7k1 print takes them (their form, and what the
// printer's driver offers): empty when they are good, else what is wrong.
// zep7k1 printer set checks what it stores with it.
std::string CheckPrintOptions(const Args& a, const std::string& printer);

}  // namespace zcli
