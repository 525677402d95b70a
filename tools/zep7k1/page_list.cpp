// Page lists ("1-3,5,8-"): parsing and the pages they pick.
#include "page_list.h"

#include <cstdlib>

namespace zcli {

namespace {

// Reads a page list into ranges and answers which pages they pick. ParsePageList cuts the text at
// commas and checks each number with Number; PageList::Pages then asks Contains about each page of
// a document. Overlapping ranges thus never repeat a page or change the order.
constexpr int kMaxPage = 99999;

// A page number: digits only, 1..kMaxPage.
bool Number(const std::string& text, int* out) {
    // Five characters at most keeps strtol far from overflow; leading zeros count, so "00007" is 7
    // but "000007" is refused.
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < 1 || v > kMaxPage) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

bool PageList::Contains(int page) const {
    if (ranges.empty()) return true;
    for (const PageRange& r : ranges)
        if (page >= r.first && (r.last == 0 || page <= r.last)) return true;
    return false;
}

std::vector<int> PageList::Pages(int count) const {
    std::vector<int> out;
    for (int p = 1; p <= count; ++p)
        if (Contains(p)) out.push_back(p);
    return out;
}

bool ParsePageList(const std::string& text, PageList* out, std::string* error) {
    PageList list;
    if (text.empty()) {
        *error = "an empty page list";
        return false;
    }
    size_t start = 0;
    // The <= lets a trailing comma yield one last, empty item: "1," is refused, not read as "1".
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        PageRange r;
        const size_t dash = item.find('-');
        bool ok;
        if (dash == std::string::npos) {
            ok = Number(item, &r.first);
            r.last = r.first;
        } else {
            const std::string a = item.substr(0, dash), b = item.substr(dash + 1);
            // "8-" keeps last at 0, "-3" keeps first at 1, and a bare "-" fails.
            ok = (a.empty() || Number(a, &r.first)) && (b.empty() || Number(b, &r.last)) && !(a.empty() && b.empty());
            if (ok && r.last != 0 && r.last < r.first) {
                *error = "the range '" + item + "' runs backwards";
                return false;
            }
        }
        if (!ok) {
            *error = item.empty() ? std::string("an empty item") : "'" + item + "' is no page or range";
            return false;
        }
        list.ranges.push_back(r);
        start = comma + 1;
    }
    *out = std::move(list);
    return true;
}

}  // namespace zcli
