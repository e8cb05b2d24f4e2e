// The collision tree's R-tree: splits, removals with reinsertion, root growth
// and shrinking, the node pool, inclusive overlap, the line search, and
// random workloads checked against a brute-force scan and Boost.Geometry's
// quadratic R-tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "world/RTree.h"

namespace {

using Tree = RTree<int*, float, float, 6, 2>;
using Rect = Tree::Rect;
using Node = Tree::Node;

// Builds a rectangle from its minimum corner (x0, y0) and maximum corner (x1, y1).
Rect R(float x0, float y0, float x1, float y1) { return Rect{{x0, y0}, {x1, y1}}; }

// Search callback that appends each hit to the vector passed as context. It returns true so the
// walk goes on; the stop case in OverlapIsInclusiveAndCallbackCanStop returns false instead.
bool Collect(int* data, void* context)
{
    static_cast<std::vector<int*>*>(context)->push_back(data);
    return true;
}

std::vector<int*> Find(const Tree& tree, const Rect& rect)
{
    std::vector<int*> out;
    // Search returns its own hit count, so the count must match the number of callbacks made. The
    // result is sorted by address so it can be compared with the brute-force and Boost lists.
    int32_t count = tree.Search(rect, Collect, &out);
    EXPECT_EQ(count, int32_t(out.size()));
    std::sort(out.begin(), out.end());
    return out;
}

// Walks the tree: levels fall by one, every non-root node holds 2..6
// branches, inner rectangles are exactly the covers of their children.
// Returns the number of leaves.
int Check(const Node* node, bool isRoot)
{
    EXPECT_LE(node->count, 6);
    if (!isRoot) {
        EXPECT_GE(node->count, 2);
    }
    // At a leaf the branch count is the number of stored entries, so the sum over all leaves
    // equals the live item count.
    if (node->level == 0)
        return node->count;
    int leaves = 0;
    for (int i = 0; i < node->count; ++i) {
        const Node* child = node->branch[i].child;
        EXPECT_EQ(child->level, node->level - 1);
        Rect cover = Tree::Cover(child);
        const Rect& r = node->branch[i].rect;
        // Exact float equality works here because a cover is built only from min and max of the
        // children's corners, with no arithmetic.
        EXPECT_TRUE(r.min[0] == cover.min[0] && r.min[1] == cover.min[1] && r.max[0] == cover.max[0] &&
                    r.max[1] == cover.max[1]);
        leaves += Check(child, false);
    }
    return leaves;
}

// Six boxes fill the root leaf to its maximum of 6 (x = 0, 10, ..., 50, each 5 wide). The seventh
// at x = 60 overflows it, so the leaf splits and the root grows to level 1 with two children.
TEST(RTreeTest, SeventhBranchSplitsLeafIntoTwoNodesOfAtLeastTwo)
{
    Tree tree;
    int items[7];
    for (int i = 0; i < 6; ++i)
        tree.Insert(R(i * 10.0f, 0, i * 10.0f + 5, 5), &items[i]);
    EXPECT_EQ(tree.Root()->level, 0);
    EXPECT_EQ(tree.Root()->count, 6);
    tree.Insert(R(60, 0, 65, 5), &items[6]);
    const Node* root = tree.Root();
    ASSERT_EQ(root->level, 1);
    ASSERT_EQ(root->count, 2);
    EXPECT_GE(root->branch[0].child->count, 2);
    EXPECT_GE(root->branch[1].child->count, 2);
    // No entry is lost or duplicated by the split: 7 in, 7 across the two leaves.
    EXPECT_EQ(root->branch[0].child->count + root->branch[1].child->count, 7);
    EXPECT_EQ(Check(root, true), 7);
    // The seeds are the pair wasting most: the two far ends go apart.
    EXPECT_EQ(Find(tree, R(-100, -100, 100, 100)).size(), 7u);
}

TEST(RTreeTest, RemovingLastButOneReinsertsTheOtherAndRootShrinks)
{
    Tree tree;
    int items[7];
    for (int i = 0; i < 7; ++i)
        tree.Insert(R(i * 10.0f, 0, i * 10.0f + 5, 5), &items[i]);
    // A split of 7 with at least 2 per side leaves the smaller leaf with 2 or 3 entries. Removing
    // all but one of them takes it below the minimum of 2.
    ASSERT_EQ(tree.Root()->level, 1);
    // Empty the smaller leaf down to one branch: it is reinserted, its node
    // released, and the root left with one child shrinks to that child.
    const Node* small = tree.Root()->branch[0].child->count <= tree.Root()->branch[1].child->count
                            ? tree.Root()->branch[0].child
                            : tree.Root()->branch[1].child;
    std::vector<std::pair<Rect, int*>> inSmall;
    for (int i = 0; i < small->count; ++i)
        inSmall.emplace_back(small->branch[i].rect, small->branch[i].data);
    // Recorded before the removals, so the insert loop below can show that no new node is carved.
    int64_t carved = tree.Pool().NodesCarved();
    for (size_t i = 0; i + 1 < inSmall.size(); ++i)
        ASSERT_TRUE(tree.Remove(inSmall[i].first, inSmall[i].second));
    // The survivor went back through insertion; the root kept one child and
    // shrank to it.
    EXPECT_EQ(tree.Root()->level, 0);
    // Example: if the smaller leaf held 3, two were removed and 5 entries remain in the single
    // root leaf.
    EXPECT_EQ(Check(tree.Root(), true), 7 - int(inSmall.size() - 1));
    std::vector<int*> all = Find(tree, R(-100, -100, 100, 100));
    EXPECT_EQ(std::count(all.begin(), all.end(), inSmall.back().second), 1);
    // The two released nodes (the leaf and the old root) serve the next
    // split before the page is carved further.
    for (int i = 0; tree.Root()->level == 0; ++i)
        tree.Insert(R(200.0f + i, 0, 201.0f + i, 1), &items[i]);
    EXPECT_EQ(tree.Pool().NodesCarved(), carved);
}

TEST(RTreeTest, RootWithOneChildShrinksOneLevelPerRemoval)
{
    Tree tree;
    std::vector<int> items(200);
    std::vector<Rect> rects;
    for (int i = 0; i < 200; ++i) {
        // A 20 x 10 grid on a 10-unit pitch with 4-unit boxes, so no two boxes overlap. 200
        // entries exceed the 36 that a level-1 tree of 6 x 6 can hold, hence level ≥ 2.
        rects.push_back(R(float(i % 20) * 10, float(i / 20) * 10, float(i % 20) * 10 + 4, float(i / 20) * 10 + 4));
        tree.Insert(rects.back(), &items[i]);
    }
    int level = tree.Root()->level;
    ASSERT_GE(level, 2);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(tree.Remove(rects[i], &items[i]));
        int now = tree.Root()->level;
        // A single removal may lower the root by at most one level.
        EXPECT_GE(now, level - 1) << "removal " << i;
        level = now;
        // An inner root must never be left with one child; it has to be replaced by that child.
        EXPECT_FALSE(tree.Root()->level > 0 && tree.Root()->count == 1);
        EXPECT_EQ(Check(tree.Root(), true), 199 - i);
    }
    EXPECT_EQ(tree.Root()->level, 0);
    EXPECT_EQ(tree.Root()->count, 0);
    // Once the tree is empty, removing an entry that is no longer present must report failure.
    EXPECT_FALSE(tree.Remove(rects[0], &items[0]));
}

TEST(RTreeTest, WarmPoolAllocatesNothing)
{
    Tree tree;
    // A new tree starts with one pool page of 1024 nodes.
    EXPECT_EQ(tree.Pool().PageCount(), 1);
    EXPECT_EQ(tree.Pool().PageSize(), 1024);
    constexpr int kItems = 6000;
    std::vector<int> items(kItems);
    std::vector<Rect> rects;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(0, 1000);
    for (int i = 0; i < kItems; ++i) {
        float x = pos(rng), y = pos(rng);
        rects.push_back(R(x, y, x + 8, y + 8));
        tree.Insert(rects.back(), &items[i]);
    }
    // 6000 entries need at least 1000 leaves plus inner nodes, so the first page alone cannot hold
    // them.
    EXPECT_GT(tree.Pool().PageCount(), 1);  // more than 1024 nodes
    for (int i = 0; i < kItems; ++i)
        ASSERT_TRUE(tree.Remove(rects[i], &items[i]));
    int pages = tree.Pool().PageCount();
    int64_t carved = tree.Pool().NodesCarved();
    // The same build again takes every node from the free list.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kItems; ++i)
            tree.Insert(rects[i], &items[i]);
        for (int i = 0; i < kItems; ++i)
            ASSERT_TRUE(tree.Remove(rects[i], &items[i]));
    }
    EXPECT_EQ(tree.Pool().PageCount(), pages);
    EXPECT_EQ(tree.Pool().NodesCarved(), carved);
}

TEST(RTreeTest, OverlapIsInclusiveAndCallbackCanStop)
{
    Tree tree;
    // Two 10 x 10 boxes separated by a 10-unit gap on x.
    int a, b;
    tree.Insert(R(0, 0, 10, 10), &a);
    tree.Insert(R(20, 0, 30, 10), &b);
    struct Case {
        const char* name;
        Rect query;
        size_t hits;
    } cases[] = {
        {"touching right edge", R(10, 5, 15, 6), 1},
        {"touching corner", R(-5, -5, 0, 0), 1},
        {"just past", R(10.001f, 0, 19.999f, 10), 0},
        {"bridging", R(10, 0, 20, 0), 2},
        {"point inside", R(5, 5, 5, 5), 1},
    };
    // The cases require boundaries to be inclusive. Touching an edge or corner counts, a
    // degenerate segment from x = 10 to x = 20 touches both boxes, and a zero-size point query
    // inside a box still hits.
    for (const Case& c : cases)
        EXPECT_EQ(Find(tree, c.query).size(), c.hits) << c.name;
    int32_t count = 0;
    // Calling SearchNode directly with a callback that returns false shows that the search returns
    // false and stops after the first hit. The count already includes that hit (1, not 0).
    auto stop = [](int*, void*) { return false; };
    EXPECT_FALSE(Tree::SearchNode(tree.Root(), R(-100, -100, 100, 100), count, stop, nullptr));
    EXPECT_EQ(count, 1);
    // With no callback, Search only counts, here both boxes.
    EXPECT_EQ(tree.Search(R(-100, -100, 100, 100), nullptr, nullptr), 2);
}

// SearchLine takes a start point and a delta. The cases require a hit at exactly min x, a miss at
// max x + 1, and a hit anywhere within max x's last pixel (10.5 for max 10).
TEST(RTreeTest, LineSearch)
{
    struct Case {
        const char* name;
        Rect box;
        float x1, y1, dx, dy;
        bool hit;
    } cases[] = {
        {"horizontal reaching min x", R(10, -5, 12, 5), 0, 0, 10, 0, true},
        {"horizontal short of min x", R(11, -5, 12, 5), 0, 0, 10, 0, false},
        {"from inside", R(0, 0, 10, 10), 5, 5, 100, 100, true},
        {"passes above", R(10, 10, 20, 20), 0, 0, 30, 5, false},
        {"diagonal through", R(10, 10, 20, 20), 0, 0, 30, 30, true},
        {"descending through", R(10, 10, 20, 20), 0, 30, 30, -30, true},
        {"misses corner", R(10, 10, 20, 20), 0, 25, 10, 10, false},
        {"start on max x + 1", R(0, 0, 10, 10), 11, 0, 5, 5, false},
        {"start inside last pixel", R(0, 0, 10, 10), 10.5f, 0, 5, 5, true},
        // A vertical line just past max x, within the box's last pixel: no
        // width to clip, judged by its y range.
        {"vertical past max x", R(0, 0, 10, 10), 10.5f, -5, 0, 20, true},
        {"vertical past max x, below", R(0, 0, 10, 10), 10.5f, 12, 0, 20, false},
        {"vertical inside", R(0, 0, 10, 10), 5, 20, 0, -40, true},
        {"point inside", R(0, 0, 10, 10), 5, 5, 0, 0, true},
    };
    // Each case uses a fresh tree with one box, so the expected count is 0 or 1.
    for (const Case& c : cases) {
        Tree tree;
        int item;
        tree.Insert(c.box, &item);
        EXPECT_EQ(tree.SearchLine(c.x1, c.y1, c.dx, c.dy, nullptr, nullptr), c.hit ? 1 : 0) << c.name;
    }
}

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using BPoint = bg::model::point<float, 2, bg::cs::cartesian>;
using BBox = bg::model::box<BPoint>;
using BValue = std::pair<BBox, int*>;

TEST(RTreeTest, RandomWorkloadMatchesBruteForceAndBoost)
{
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> pos(0, 500), size(0, 30);
    std::uniform_int_distribution<int> op(0, 9);
    constexpr int kItems = 600;
    std::vector<int> items(kItems);
    std::vector<Rect> where(kItems);
    std::vector<bool> present(kItems, false);
    Tree tree;
    // Boost's quadratic tree uses the same maximum of 6 and minimum of 2 as Tree.
    bgi::rtree<BValue, bgi::quadratic<6, 2>> peer;
    auto box = [](const Rect& r) { return BBox(BPoint(r.min[0], r.min[1]), BPoint(r.max[0], r.max[1])); };
    auto randomRect = [&] {
        float x = pos(rng), y = pos(rng);
        return R(x, y, x + size(rng), y + size(rng));
    };
    std::uniform_int_distribution<int> pick(0, kItems - 1);
    // Each step picks an id. An absent id is always inserted; a present one is moved when kind is
    // 0..5 (6 in 10) and removed otherwise.
    for (int step = 0; step < 6000; ++step) {
        int i = pick(rng);
        int kind = op(rng);
        if (!present[i]) {
            where[i] = randomRect();
            tree.Insert(where[i], &items[i]);
            peer.insert(BValue(box(where[i]), &items[i]));
            present[i] = true;
        } else if (kind < 6) {  // move
            // Remove needs the exact rectangle the entry was inserted with, which is why where[i]
            // is kept per id.
            ASSERT_TRUE(tree.Remove(where[i], &items[i]));
            peer.remove(BValue(box(where[i]), &items[i]));
            where[i] = randomRect();
            tree.Insert(where[i], &items[i]);
            peer.insert(BValue(box(where[i]), &items[i]));
        } else {  // remove
            ASSERT_TRUE(tree.Remove(where[i], &items[i]));
            peer.remove(BValue(box(where[i]), &items[i]));
            present[i] = false;
        }
        // Checks run on steps 0, 50, 100, ...; each runs a structure walk plus 5 rectangle queries
        // and 5 line queries.
        if (step % 50 != 0)
            continue;
        int live = int(std::count(present.begin(), present.end(), true));
        ASSERT_EQ(Check(tree.Root(), true), live);
        ASSERT_EQ(int(peer.size()), live);
        for (int q = 0; q < 5; ++q) {
            Rect query = randomRect();
            std::vector<int*> brute;
            // The brute list is built in k order over one vector, so it is already in address
            // order and needs no sort.
            for (int k = 0; k < kItems; ++k)
                if (present[k] && Tree::Overlap(query, where[k]))
                    brute.push_back(&items[k]);
            std::vector<BValue> found;
            // Boost's intersects also counts touching boundaries, so it agrees with the inclusive
            // Overlap.
            peer.query(bgi::intersects(box(query)), std::back_inserter(found));
            std::vector<int*> boost;
            for (const BValue& v : found)
                boost.push_back(v.second);
            std::sort(boost.begin(), boost.end());
            std::vector<int*> ours = Find(tree, query);
            ASSERT_EQ(ours, brute) << "step " << step;
            ASSERT_EQ(ours, boost) << "step " << step;
            // Lines: the tree agrees with testing every leaf directly.
            float x1 = pos(rng), y1 = pos(rng), dx = size(rng) * 5, dy = size(rng) * 10 - 150;
            int direct = 0;
            for (int k = 0; k < kItems; ++k)
                direct += present[k] && Tree::LineHits(where[k], x1, y1, x1 + dx, y1 + dy);
            ASSERT_EQ(tree.SearchLine(x1, y1, dx, dy, nullptr, nullptr), direct);
        }
    }
}

}  // namespace
