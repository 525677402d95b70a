// Clip objects: the three complexities, the region normalised to disjoint
// rectangles, enumeration in batches and directions, the unique identifier,
// and clip objects the driver makes itself.
#include "win32/winddi.h"
#include "zplat/gdi.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

// Found by argument-dependent lookup from inside the standard containers.
static bool operator==(const RECTL& a, const RECTL& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

namespace {

// Enumerates a clip the way a driver does, with a buffer of `batch` rectangles.
std::vector<RECTL> Enumerate(CLIPOBJ* pco, ULONG direction, ULONG batch, ULONG* started = nullptr) {
    const ULONG n = CLIPOBJ_cEnumStart(pco, TRUE, CT_RECTANGLES, direction, 0);
    if (started) *started = n;
    std::vector<ULONG> buf(1 + 4 * batch);
    std::vector<RECTL> out;
    BOOL more;
    int guard = 0;
    do {
        more = CLIPOBJ_bEnum(pco, static_cast<ULONG>(buf.size() * sizeof(ULONG)), buf.data());
        const auto* er = reinterpret_cast<const ENUMRECTS*>(buf.data());
        const RECTL* r = reinterpret_cast<const RECTL*>(buf.data() + 1);
        for (ULONG i = 0; i < er->c; ++i) out.push_back(r[i]);
    } while (more && ++guard < 10000);
    return out;
}

std::set<std::pair<LONG, LONG>> Pixels(const std::vector<RECTL>& rs, bool* overlap = nullptr) {
    std::set<std::pair<LONG, LONG>> px;
    if (overlap) *overlap = false;
    for (const RECTL& r : rs)
        for (LONG y = r.top; y < r.bottom; ++y)
            for (LONG x = r.left; x < r.right; ++x)
                if (!px.insert({x, y}).second && overlap) *overlap = true;
    return px;
}

TEST(GdiClip, TrivialAndRectEnumerateTheirBounds) {
    CLIPOBJ* t = zplat::GdiCreateTrivialClip(RECTL{0, 0, 100, 50});
    EXPECT_EQ(t->iDComplexity, DC_TRIVIAL);
    EXPECT_NE(t->iUniq, 0u);
    EXPECT_EQ(Enumerate(t, CD_ANY, 20), (std::vector<RECTL>{{0, 0, 100, 50}}));
    CLIPOBJ* r = zplat::GdiCreateRectClip(RECTL{30, 40, 10, 20});  // given unordered
    EXPECT_EQ(r->iDComplexity, DC_RECT);
    EXPECT_EQ(r->rclBounds, (RECTL{10, 20, 30, 40}));
    ULONG n = 0;
    EXPECT_EQ(Enumerate(r, CD_RIGHTDOWN, 1, &n), (std::vector<RECTL>{{10, 20, 30, 40}}));
    EXPECT_EQ(n, 1u);
    zplat::GdiDeleteClip(t);
    zplat::GdiDeleteClip(r);
}

TEST(GdiClip, OverlappingRectanglesBecomeDisjointBands) {
    std::mt19937 rng(5);
    for (int round = 0; round < 30; ++round) {
        std::vector<RECTL> in;
        const int count = 2 + static_cast<int>(rng() % 12);
        for (int i = 0; i < count; ++i) {
            const LONG x = rng() % 60, y = rng() % 40;
            in.push_back(RECTL{x, y, x + 1 + static_cast<LONG>(rng() % 30), y + 1 + static_cast<LONG>(rng() % 20)});
        }
        CLIPOBJ* c = zplat::GdiCreateRegionClip(in.data(), static_cast<ULONG>(in.size()));
        ASSERT_NE(c, nullptr);
        const std::vector<RECTL> out = Enumerate(c, CD_ANY, 3);
        bool overlap = false;
        EXPECT_EQ(Pixels(out, &overlap), Pixels(in));
        EXPECT_FALSE(overlap);
        // The bounds hold every rectangle and touch the region on each side.
        LONG l = 1 << 30, t = 1 << 30, r = -1, b = -1;
        for (const RECTL& q : out) {
            l = std::min(l, q.left);
            t = std::min(t, q.top);
            r = std::max(r, q.right);
            b = std::max(b, q.bottom);
        }
        EXPECT_EQ(c->rclBounds, (RECTL{l, t, r, b}));
        EXPECT_EQ(c->iDComplexity, out.size() == 1 ? DC_RECT : DC_COMPLEX);
        zplat::GdiDeleteClip(c);
    }
}

TEST(GdiClip, BatchesCountAndDirections) {
    // An L-shaped region of 3 x 2 cells.
    std::vector<RECTL> cells;
    for (LONG y = 0; y < 3; ++y)
        for (LONG x = 0; x < 3; ++x)
            if (x == 0 || y == 2) cells.push_back(RECTL{x * 10, y * 10, x * 10 + 5, y * 10 + 5});
    CLIPOBJ* c = zplat::GdiCreateRegionClip(cells.data(), static_cast<ULONG>(cells.size()));
    ASSERT_EQ(c->iDComplexity, DC_COMPLEX);
    EXPECT_EQ(CLIPOBJ_cEnumStart(c, TRUE, CT_RECTANGLES, CD_ANY, 3), 0xFFFFFFFFu);  // 5 > limit 3
    EXPECT_EQ(CLIPOBJ_cEnumStart(c, TRUE, CT_RECTANGLES, CD_ANY, 5), 5u);
    for (ULONG batch : {1u, 2u, 20u}) {
        const std::vector<RECTL> down = Enumerate(c, CD_RIGHTDOWN, batch);
        ASSERT_EQ(down.size(), 5u) << batch;
        for (size_t i = 1; i < down.size(); ++i)
            EXPECT_TRUE(down[i - 1].top < down[i].top || (down[i - 1].top == down[i].top && down[i - 1].left < down[i].left));
        const std::vector<RECTL> up = Enumerate(c, CD_LEFTUP, batch);
        ASSERT_EQ(up.size(), 5u);
        for (size_t i = 1; i < up.size(); ++i)
            EXPECT_TRUE(up[i - 1].bottom > up[i].bottom ||
                        (up[i - 1].bottom == up[i].bottom && up[i - 1].left > up[i].left));
    }
    // A buffer without room for a rectangle ends the enumeration instead of
    // looping forever.
    CLIPOBJ_cEnumStart(c, TRUE, CT_RECTANGLES, CD_ANY, 0);
    ULONG small[3];
    EXPECT_FALSE(CLIPOBJ_bEnum(c, sizeof(small), small));
    EXPECT_EQ(small[0], 0u);
    zplat::GdiDeleteClip(c);
}

TEST(GdiClip, NewRegionNewUniqueIdentifier) {
    const RECTL a{0, 0, 10, 10}, b[2] = {{0, 0, 5, 5}, {6, 6, 9, 9}};
    CLIPOBJ* c = zplat::GdiCreateRegionClip(&a, 1);
    const ULONG u0 = c->iUniq;
    ASSERT_TRUE(zplat::GdiSetClipRegion(c, b, 2));
    EXPECT_NE(c->iUniq, u0);
    EXPECT_NE(c->iUniq, 0u);
    EXPECT_EQ(c->iDComplexity, DC_COMPLEX);
    EXPECT_EQ(zplat::GdiGetClipRects(c).size(), 2u);
    const ULONG u1 = c->iUniq;
    ASSERT_TRUE(zplat::GdiSetClipRegion(c, &a, 1, TRUE));
    EXPECT_NE(c->iUniq, u1);
    EXPECT_EQ(c->iDComplexity, DC_TRIVIAL);
    // An empty region is a rectangle clip with nothing inside.
    ASSERT_TRUE(zplat::GdiSetClipRegion(c, nullptr, 0));
    EXPECT_EQ(c->iDComplexity, DC_RECT);
    EXPECT_TRUE(zplat::GdiGetClipRects(c).empty());
    EXPECT_EQ(CLIPOBJ_cEnumStart(c, TRUE, CT_RECTANGLES, CD_ANY, 0), 0u);
    zplat::GdiDeleteClip(c);
}

TEST(GdiClip, DriverMadeClipIsFilledByTheDriver) {
    CLIPOBJ* c = EngCreateClip();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->iUniq, 0u);  // never cached
    c->iDComplexity = DC_RECT;
    c->rclBounds = RECTL{3, 4, 9, 8};
    EXPECT_EQ(Enumerate(c, CD_ANY, 4), (std::vector<RECTL>{{3, 4, 9, 8}}));
    EngDeleteClip(c);
}

TEST(GdiClip, NarrowedBoundsLimitAComplexRegion) {
    // A driver that narrows rclBounds of a complex clip gets only what lies inside.
    const RECTL rs[2] = {{0, 0, 10, 10}, {20, 0, 30, 10}};
    CLIPOBJ* c = zplat::GdiCreateRegionClip(rs, 2);
    const RECTL saved = c->rclBounds;
    c->rclBounds = RECTL{5, 2, 25, 8};
    EXPECT_EQ(Enumerate(c, CD_RIGHTDOWN, 8), (std::vector<RECTL>{{5, 2, 10, 8}, {20, 2, 25, 8}}));
    c->rclBounds = saved;
    EXPECT_EQ(Enumerate(c, CD_RIGHTDOWN, 8).size(), 2u);
    zplat::GdiDeleteClip(c);
}

}  // namespace
