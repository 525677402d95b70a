// Page lists as users give them to printing commands: "1-3,5,8-" (ranges
// and single pages, 1-based, separated by commas; "8-" runs to the last page,
// "-3" starts at the first). The one reader of such lists: --pages of
// zep7k1 print and the page-ranges word of the CUPS options both call it.
#pragma once

#include <string>
#include <vector>

namespace zcli {

struct PageRange {
    int first = 1;
    int last = 0;  // 0: to the last page
};
struct PageList {
    std::vector<PageRange> ranges;  // none: every page
    bool Contains(int page) const;
    // The pages of a document of `count` pages that the list names, in the
    // document's order and each once.
    std::vector<int> Pages(int count) const;
};

// False with *error (what is wrong, for a usage message) for a bad list.
bool ParsePageList(const std::string& text, PageList* out, std::string* error);

}  // namespace zcli
