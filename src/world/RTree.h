// RTree: the spatial index of the collision tree, a 2-D R-tree of float
// rectangles with Guttman's quadratic split and a pooled node store.
//
// Invariants:
// - every node holds 0..MAXNODES branches; every node other than the root
//   holds at least MINNODES (a removal that leaves fewer reinserts the rest);
// - a leaf has level 0, a parent one more than its children; the rectangle
//   of an inner branch covers every rectangle below it;
// - nodes come from pages of `pageSize` nodes and go back to a free list, so
//   a warm tree allocates no node storage; pages are freed with the tree.
//
// Rectangles overlap inclusively: touching edges overlap. Every area is the
// plain width × height.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

template <class DATA, class ELEM, class ELEMREAL, int MAXNODES, int MINNODES>
class RTree {
    static_assert(MAXNODES > MINNODES && MINNODES > 0, "node limits");

public:
    struct Rect {
        ELEM min[2];  // min x, min y
        ELEM max[2];  // max x, max y
    };
    struct Node;
    struct Branch {
        Rect rect;
        Node* child;  // inner nodes
        DATA data;    // leaves
    };
    struct Node {
        int32_t count;  // branches in use
        int32_t level;  // 0 leaf; -1 fresh from the pool
        Branch branch[MAXNODES];
        bool IsLeaf() const { return level == 0; }
    };

    // Pages of nodes handed out in order; released nodes are linked through
    // their first word.
    class NodePool {
    public:
        explicit NodePool(int32_t pageSize) : m_pageSize(pageSize < 1 ? 1 : pageSize) { AddPage(); }
        ~NodePool()
        {
            for (Node* page : m_pages)
                std::free(page);
        }
        NodePool(const NodePool&) = delete;
        NodePool& operator=(const NodePool&) = delete;

        Node* Allocate()
        {
            Node* node;
            if (m_free != nullptr) {
                node = m_free;
                std::memcpy(&m_free, static_cast<void*>(node), sizeof(Node*));
            } else {
                if (m_usedInLastPage == m_pageSize)
                    AddPage();
                node = m_pages.back() + m_usedInLastPage++;
            }
            node->count = 0;
            node->level = -1;
            return node;
        }
        void Release(Node* node)
        {
            std::memcpy(static_cast<void*>(node), &m_free, sizeof(Node*));
            m_free = node;
        }
        int32_t PageCount() const { return static_cast<int32_t>(m_pages.size()); }
        int32_t PageSize() const { return m_pageSize; }
        // Nodes ever handed out from pages (released ones included).
        int64_t NodesCarved() const { return int64_t(m_pages.size() - 1) * m_pageSize + m_usedInLastPage; }

    private:
        void AddPage()
        {
            void* page = std::malloc(sizeof(Node) * size_t(m_pageSize));
            if (page == nullptr)
                throw std::bad_alloc();
            m_pages.push_back(static_cast<Node*>(page));
            m_usedInLastPage = 0;
        }
        int32_t m_pageSize;
        std::vector<Node*> m_pages;
        int32_t m_usedInLastPage = 0;
        Node* m_free = nullptr;
    };

    // Called for every leaf hit; false stops the walk.
    using Callback = bool (*)(DATA data, void* context);

    explicit RTree(int32_t pageSize = 1024) : m_pool(pageSize)
    {
        m_root = m_pool.Allocate();
        m_root->level = 0;
    }
    virtual ~RTree() = default;
    RTree(const RTree&) = delete;
    RTree& operator=(const RTree&) = delete;

    Node* Root() const { return m_root; }
    const NodePool& Pool() const { return m_pool; }
    // Kept for the record; every area here is the plain rectangle area.
    const ELEMREAL m_unitSphereVolume = ELEMREAL(3.14159274);

    // ---- rectangle helpers ---------------------------------------------------------------

    static bool Overlap(const Rect& a, const Rect& b)
    {
        for (int d = 0; d < 2; ++d)
            if (a.min[d] > b.max[d] || b.min[d] > a.max[d])
                return false;
        return true;
    }
    static Rect Combine(const Rect& a, const Rect& b)
    {
        Rect r;
        for (int d = 0; d < 2; ++d) {
            r.min[d] = a.min[d] < b.min[d] ? a.min[d] : b.min[d];
            r.max[d] = a.max[d] > b.max[d] ? a.max[d] : b.max[d];
        }
        return r;
    }
    static ELEMREAL Area(const Rect& r)
    {
        return ELEMREAL(r.max[0] - r.min[0]) * ELEMREAL(r.max[1] - r.min[1]);
    }
    // The union of a node's branch rectangles (a zero rectangle when empty).
    static Rect Cover(const Node* node)
    {
        if (node->count == 0)
            return Rect{{0, 0}, {0, 0}};
        Rect r = node->branch[0].rect;
        for (int i = 1; i < node->count; ++i)
            r = Combine(r, node->branch[i].rect);
        return r;
    }

    // ---- operations -------------------------------------------------------------------

    void Insert(const Rect& rect, DATA data)
    {
        Branch branch;
        branch.rect = rect;
        branch.child = nullptr;
        branch.data = data;
        InsertAtLevel(branch, 0);
    }

    // False when no leaf with this data lies under branches overlapping rect.
    bool Remove(const Rect& rect, DATA data)
    {
        std::vector<Node*> reinsert;
        if (RemoveRec(rect, data, m_root, reinsert))
            return false;
        for (Node* node : reinsert) {
            for (int i = 0; i < node->count; ++i)
                InsertAtLevel(node->branch[i], node->level);
            m_pool.Release(node);
        }
        if (m_root->count == 1 && !m_root->IsLeaf()) {
            Node* child = m_root->branch[0].child;
            m_pool.Release(m_root);
            m_root = child;
        }
        return true;
    }

    // The number of leaves hit before the walk ended.
    int32_t Search(const Rect& rect, Callback callback, void* context) const
    {
        int32_t count = 0;
        SearchNode(m_root, rect, count, callback, context);
        return count;
    }
    // False when the callback stopped the walk.
    static bool SearchNode(const Node* node, const Rect& rect, int32_t& count, Callback callback, void* context)
    {
        if (node->level > 0) {
            for (int i = 0; i < node->count; ++i)
                if (Overlap(rect, node->branch[i].rect) &&
                    !SearchNode(node->branch[i].child, rect, count, callback, context))
                    return false;
            return true;
        }
        for (int i = 0; i < node->count; ++i) {
            if (!Overlap(rect, node->branch[i].rect))
                continue;
            ++count;
            if (callback != nullptr && !callback(node->branch[i].data, context))
                return false;
        }
        return true;
    }

    // Leaves hit by the line from (x1, y1) to (x1 + dx, y1 + dy), dx >= 0;
    // every rectangle covers [min, max + 1) on both axes. Returns the hits.
    int32_t SearchLine(ELEM x1, ELEM y1, ELEM dx, ELEM dy, Callback callback, void* context) const
    {
        int32_t count = 0;
        LineNode(m_root, x1, y1, x1 + dx, y1 + dy, count, callback, context);
        return count;
    }
    static bool LineHits(const Rect& r, ELEM x1, ELEM y1, ELEM x2, ELEM y2)
    {
        ELEM ylo = y1 < y2 ? y1 : y2, yhi = y1 < y2 ? y2 : y1;
        if (x1 >= r.max[0] + 1 || r.min[0] > x2 || ylo >= r.max[1] + 1 || r.min[1] > yhi)
            return false;
        ELEM ya = x1 >= r.min[0] ? y1 : y1 + (y2 - y1) * (r.min[0] - x1) / (x2 - x1);
        ELEM yb;
        ELEM from = x1 > r.min[0] ? x1 : r.min[0];
        // A clipped segment without width (a vertical line past max x) is
        // judged by its y range alone, which the tests above passed.
        if (r.max[0] >= x2 || x2 == from)
            yb = y2;
        else
            yb = y2 + (y2 - ya) * (r.max[0] - x2) / (x2 - from);
        if (r.min[1] > ya && r.min[1] > yb)
            return false;
        if (r.max[1] + 1 <= ya && r.max[1] + 1 <= yb)
            return false;
        return true;
    }

private:
    static bool LineNode(const Node* node, ELEM x1, ELEM y1, ELEM x2, ELEM y2, int32_t& count, Callback callback,
                         void* context)
    {
        for (int i = 0; i < node->count; ++i) {
            const Branch& b = node->branch[i];
            if (!LineHits(b.rect, x1, y1, x2, y2))
                continue;
            if (node->level > 0) {
                if (!LineNode(b.child, x1, y1, x2, y2, count, callback, context))
                    return false;
            } else {
                ++count;
                if (callback != nullptr && !callback(b.data, context))
                    return false;
            }
        }
        return true;
    }

    void InsertAtLevel(const Branch& branch, int32_t level)
    {
        Node* sibling = nullptr;
        if (InsertRec(branch, m_root, &sibling, level)) {
            Node* root = m_pool.Allocate();
            root->level = m_root->level + 1;
            Branch b;
            b.data = DATA();
            b.rect = Cover(m_root);
            b.child = m_root;
            AddBranch(b, root, nullptr);
            b.rect = Cover(sibling);
            b.child = sibling;
            AddBranch(b, root, nullptr);
            m_root = root;
        }
    }

    // True when the node split (the new sibling in *sibling).
    bool InsertRec(const Branch& branch, Node* node, Node** sibling, int32_t level)
    {
        if (node->level > level) {
            int index = PickBranch(branch.rect, node);
            Node* other = nullptr;
            if (!InsertRec(branch, node->branch[index].child, &other, level)) {
                node->branch[index].rect = Combine(branch.rect, node->branch[index].rect);
                return false;
            }
            node->branch[index].rect = Cover(node->branch[index].child);
            Branch b;
            b.data = DATA();
            b.child = other;
            b.rect = Cover(other);
            return AddBranch(b, node, sibling);
        }
        return AddBranch(branch, node, sibling);
    }

    // True when the node was full and split.
    bool AddBranch(const Branch& branch, Node* node, Node** sibling)
    {
        if (node->count < MAXNODES) {
            node->branch[node->count++] = branch;
            return false;
        }
        SplitNode(node, branch, sibling);
        return true;
    }

    // Least enlargement, then smallest area, then the first.
    static int PickBranch(const Rect& rect, const Node* node)
    {
        int best = 0;
        ELEMREAL bestIncr = 0, bestArea = 0;
        for (int i = 0; i < node->count; ++i) {
            ELEMREAL area = Area(node->branch[i].rect);
            ELEMREAL incr = Area(Combine(rect, node->branch[i].rect)) - area;
            if (i == 0 || incr < bestIncr || (incr == bestIncr && area < bestArea)) {
                best = i;
                bestIncr = incr;
                bestArea = area;
            }
        }
        return best;
    }

    void SplitNode(Node* node, const Branch& extra, Node** sibling)
    {
        constexpr int kTotal = MAXNODES + 1;
        constexpr int kMaxGroup = kTotal - MINNODES;
        Branch buf[kTotal];
        for (int i = 0; i < MAXNODES; ++i)
            buf[i] = node->branch[i];
        buf[MAXNODES] = extra;
        const int32_t level = node->level;

        Rect cover = buf[0].rect;
        for (int i = 1; i < kTotal; ++i)
            cover = Combine(cover, buf[i].rect);
        ELEMREAL coverArea = Area(cover);
        ELEMREAL areas[kTotal];
        int group[kTotal];
        for (int i = 0; i < kTotal; ++i) {
            areas[i] = Area(buf[i].rect);
            group[i] = -1;
        }
        int count[2] = {0, 0};
        Rect groupCover[2];
        ELEMREAL groupArea[2];
        auto classify = [&](int i, int g) {
            group[i] = g;
            groupCover[g] = count[g] == 0 ? buf[i].rect : Combine(buf[i].rect, groupCover[g]);
            groupArea[g] = Area(groupCover[g]);
            ++count[g];
        };

        int seed0 = 0, seed1 = 1;
        ELEMREAL worst = -coverArea - 1;
        for (int i = 0; i < kTotal - 1; ++i)
            for (int j = i + 1; j < kTotal; ++j) {
                ELEMREAL waste = Area(Combine(buf[i].rect, buf[j].rect)) - areas[i] - areas[j];
                if (waste > worst) {
                    worst = waste;
                    seed0 = i;
                    seed1 = j;
                }
            }
        classify(seed0, 0);
        classify(seed1, 1);

        while (count[0] + count[1] < kTotal && count[0] < kMaxGroup && count[1] < kMaxGroup) {
            ELEMREAL biggest = -1;
            int chosen = -1, chosenGroup = 0;
            for (int i = 0; i < kTotal; ++i) {
                if (group[i] != -1)
                    continue;
                ELEMREAL growth0 = Area(Combine(buf[i].rect, groupCover[0])) - groupArea[0];
                ELEMREAL growth1 = Area(Combine(buf[i].rect, groupCover[1])) - groupArea[1];
                ELEMREAL diff = growth1 - growth0;
                int g = 0;
                if (diff < 0) {
                    g = 1;
                    diff = -diff;
                }
                if (diff > biggest) {
                    biggest = diff;
                    chosen = i;
                    chosenGroup = g;
                } else if (diff == biggest && count[g] < count[chosenGroup]) {
                    chosen = i;
                    chosenGroup = g;
                }
            }
            classify(chosen, chosenGroup);
        }
        if (count[0] + count[1] < kTotal) {
            int rest = count[0] >= kMaxGroup ? 1 : 0;
            for (int i = 0; i < kTotal; ++i)
                if (group[i] == -1)
                    classify(i, rest);
        }

        Node* other = m_pool.Allocate();
        other->level = level;
        node->count = 0;
        node->level = level;
        for (int i = 0; i < kTotal; ++i) {
            Node* target = group[i] == 0 ? node : other;
            target->branch[target->count++] = buf[i];
        }
        *sibling = other;
    }

    static void Disconnect(Node* node, int index)
    {
        node->branch[index] = node->branch[node->count - 1];
        --node->count;
    }

    // False when found and removed (the reinsert list may have grown).
    bool RemoveRec(const Rect& rect, DATA data, Node* node, std::vector<Node*>& reinsert)
    {
        if (node->level > 0) {
            for (int i = 0; i < node->count; ++i) {
                if (!Overlap(rect, node->branch[i].rect))
                    continue;
                Node* child = node->branch[i].child;
                if (!RemoveRec(rect, data, child, reinsert)) {
                    if (child->count >= MINNODES) {
                        node->branch[i].rect = Cover(child);
                    } else {
                        reinsert.push_back(child);
                        Disconnect(node, i);
                    }
                    return false;
                }
            }
            return true;
        }
        for (int i = 0; i < node->count; ++i)
            if (node->branch[i].data == data) {
                Disconnect(node, i);
                return false;
            }
        return true;
    }

    NodePool m_pool;
    Node* m_root;
};
