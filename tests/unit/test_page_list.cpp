// Page lists as printing commands take them ("1-3,5,8-").
#include "page_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PageList, PicksThePagesItNamesInTheDocumentsOrder) {
    // The count matters as much as the list: "8-" has no end of its own and takes it from the
    // document, and the same list "1-3,5,8-" gives seven pages of 10 but three of 4.
    struct Case {
        const char* list;
        int count;  // pages of the document
        std::vector<int> pages;
    };
    const Case cases[] = {
        {"1-3,5,8-", 10, {1, 2, 3, 5, 8, 9, 10}},
        {"8-", 10, {8, 9, 10}},
        {"-3", 10, {1, 2, 3}},
        {"4", 10, {4}},
        {"5,1", 10, {1, 5}},             // the document's order, not the list's
        {"2-4,3-6", 10, {2, 3, 4, 5, 6}},  // overlapping ranges: each page once
        {"3-3", 10, {3}},
        {"9-20", 10, {9, 10}},           // past the end: what there is
        {"12-", 10, {}},                 // none of its pages
        {"1-3,5,8-", 4, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        zcli::PageList list;
        std::string error;
        ASSERT_TRUE(zcli::ParsePageList(c.list, &list, &error)) << error;
        EXPECT_EQ(list.Pages(c.count), c.pages);
        // Pages() and Contains() answer the same question in two ways, so they are compared for
        // every page of the document, including those that must be left out.
        for (int p = 1; p <= c.count; ++p) {
            const bool named = std::find(c.pages.begin(), c.pages.end(), p) != c.pages.end();
            EXPECT_EQ(list.Contains(p), named) << "page " << p;
        }
    }
}

TEST(PageList, RefusesWhatIsNoPageList) {
    struct Case {
        const char* list;
        const char* error;
    };
    const Case cases[] = {
        {"", "an empty page list"},
        {"-", "'-' is no page or range"},
        {"0", "'0' is no page or range"},
        {"1,,3", "an empty item"},
        {"1,", "an empty item"},
        {",2", "an empty item"},
        {"5-3", "the range '5-3' runs backwards"},
        {"a-3", "'a-3' is no page or range"},
        {"1-2-3", "'1-2-3' is no page or range"},
        {" 1", "' 1' is no page or range"},
        {"+2", "'+2' is no page or range"},
        {"100000", "'100000' is no page or range"},
        {"1.5", "'1.5' is no page or range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        zcli::PageList list;
        // Gives the list a known content before the parse. A parser that clears or fills its
        // output while it reads would lose page 7 on a bad item.
        list.ranges.push_back({7, 7});
        std::string error;
        EXPECT_FALSE(zcli::ParsePageList(c.list, &list, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(list.Pages(10), std::vector<int>{7}) << "a refused list leaves the old one";
    }
}

TEST(PageList, NoListIsEveryPage) {
    // A list without ranges means the whole document. That is why an empty text has to be refused
    // above: accepted as "no ranges", it would select every page.
    const zcli::PageList all;
    EXPECT_EQ(all.Pages(3), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(all.Contains(99999));
}

}  // namespace
