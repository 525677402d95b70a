// zep7k1 print: the sheet options (reverse order, duplex, N-up with its
// frame and page order) and the watermark options. They are read from the
// command line, set on the job's device mode (print_private.h for the
// driver's private settings), and, for a watermark given
// by its text or picture, written as an item of the watermark list that
// the render library reads.
#pragma once

#include "cli.h"

#include "win32/types.h"

#include <optional>
#include <string>

namespace zcli {

// The names "zep7k1 print" gives the list items it writes for a watermark
// given on the command line; each run replaces its item.
inline constexpr char16_t kCliTextWatermarkName[] = u"zep7k1 print text";
inline constexpr char16_t kCliImageWatermarkName[] = u"zep7k1 print picture";

// Two-sided printing as the options name it.
enum class DuplexMode { Off, LongEdge, ShortEdge, Manual };

struct LayoutRequest {
    bool reverse = false;
    std::optional<DuplexMode> duplex;
    std::optional<DWORD> nup;
    std::optional<DWORD> nupBorder;
    std::optional<DWORD> nupOrder;
    // The job's watermark: the list item's kind, name and text (or picture
    // path), as the driver looks it up.
    bool watermark = false;
    DWORD wmImage = 0;  // WMBGEnable
    std::u16string wmName;
    std::u16string wmString;
    // A watermark given by text or picture: the list item to write.
    std::u16string listFieldList;  // empty: nothing to write
};

// The option names this part reads (values, then flags).
extern const char* const kLayoutValued[];
extern const size_t kLayoutValuedCount;
extern const char* const kLayoutFlags[];
extern const size_t kLayoutFlagsCount;

// Reads the options: empty when all are good, else the usage message.
// A --watermark NAME is looked up in the watermark list.
std::string ReadLayoutRequest(const Args& a, LayoutRequest* r);
// Writes the command line's watermark into the list (its own item, made or
// replaced). Empty on success, else the failure message.
std::string WriteListItem(const LayoutRequest& r);
// Sets the public device-mode fields these options have (two-sided
// printing); the rest are the driver's private settings (print_private.h).
void ApplyLayoutPublic(const LayoutRequest& r, DEVMODEW* d);

}  // namespace zcli
