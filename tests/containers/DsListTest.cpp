// Slot tables, lists and their nested containers and collector proxies.
#include <thread>

#include "ContainersTestSupport.h"
#include "script/Code_Array.h"
#include "support/CaptureStdout.h"

namespace {

using namespace containers_test;

// Reads a list front to back through script calls. Each value is shown as text and its reference
// released, so the vector can be compared directly.
class DsListTest : public ContainersTest {
protected:
    std::vector<std::string> Items(double list)
    {
        std::vector<std::string> out;
        const int n = static_cast<int>(Real("ds_list_size", {Number(list)}));
        for (int i = 0; i < n; ++i) {
            RValue v = Call("ds_list_find_value", {Number(list), Number(i)});
            out.push_back(Show(v));
            ReleaseValue(&v);
        }
        return out;
    }
};

TEST_F(DsListTest, HandlesAreReusedAndTablesGrowBySixteen)
{
    // Handles count up from 0. Destroying list 1 frees its slot, which the next create reuses, so
    // the table count stays 3.
    EXPECT_EQ(Real("ds_list_create", {}), 0);
    EXPECT_EQ(Real("ds_list_create", {}), 1);
    EXPECT_EQ(Real("ds_list_create", {}), 2);
    Call("ds_list_destroy", {Number(1)});
    EXPECT_EQ(Real("ds_exists", {Number(1), Number(DS_KIND_LIST)}), 0);
    EXPECT_EQ(Real("ds_list_create", {}), 1);
    EXPECT_EQ(DsTable(DS_KIND_LIST).count, 3);
    // ds_exists also checks the kind. Handle 0 exists as a list, yet with kind 0 or kind 7 it
    // reports 0.
    EXPECT_EQ(Real("ds_exists", {Number(0), Number(0)}), 0);
    EXPECT_EQ(Real("ds_exists", {Number(0), Number(7)}), 0);
    EXPECT_EQ(Real("ds_exists", {Number(0), Number(DS_KIND_LIST)}), 1);

    // Seventeen maps overflow a 16-slot table, and the capacity grows by 16 to 32.
    for (int i = 0; i < 17; ++i)
        Call("ds_map_create", {});
    EXPECT_EQ(DsTable(DS_KIND_MAP).capacity, 32);
    // After every container is destroyed, the next map gets handle 0, while the table's count
    // still reads 17.
    DsDestroyAll();
    EXPECT_EQ(Real("ds_map_create", {}), 0);
    EXPECT_EQ(DsTable(DS_KIND_MAP).count, 17);
    EXPECT_EQ(Error("ds_list_size", {Number(40)}), "Data structure with index does not exist.");
}

TEST_F(DsListTest, GrowthSetInsertDeleteAndReplace)
{
    // The capacity is recorded each time it changes while 182 values are added. It steps by 16 up
    // to 144, then by an eighth of the old capacity: 144 + 18 = 162 and 162 + 20 = 182.
    const double l = Real("ds_list_create", {});
    CDS_List* list = DsListGet(0);
    std::vector<int> capacities;
    for (int i = 0; i < 182; ++i) {
        Call("ds_list_add", {Number(l), Number(i)});
        if (capacities.empty() || capacities.back() != list->m_capacity)
            capacities.push_back(list->m_capacity);
    }
    EXPECT_EQ(capacities, (std::vector<int>{16, 32, 48, 64, 80, 96, 112, 128, 144, 162, 182}));

    const double e = Real("ds_list_create", {});
    // Setting index 5 on an empty list grows it to six entries and fills the gap with 0.
    Call("ds_list_set", {Number(e), Number(5), Text("x")});
    EXPECT_EQ(Items(e), (std::vector<std::string>{"0", "0", "0", "0", "0", "x"}));
    // After a clear the emptied positions read as undefined.
    Call("ds_list_clear", {Number(e)});
    // After the clear the gap reads undefined instead of 0: three undefined entries, then 9.
    Call("ds_list_set", {Number(e), Number(3), Number(9)});
    EXPECT_EQ(Items(e), (std::vector<std::string>{"undefined", "undefined", "undefined", "9"}));

    // For a negative index, ds_list_set prints a line naming the list's handle (1), while set_post
    // raises an error instead.
    CaptureStdout capture;
    Call("ds_list_set", {Number(e), Number(-1), Number(1)});
    EXPECT_NE(capture.Finish().find("LIST 1 index is negative (-1)\n"), std::string::npos);
    EXPECT_EQ(Error("ds_list_set_post", {Number(e), Number(-1), Number(1)}), "DS_LIST index is negative (-1)\n");
    // Index 4 equals the size (4), so replace reports it as out of bounds.
    EXPECT_EQ(Error("ds_list_replace", {Number(e), Number(4), Number(1)}),
              "ds_list_replace :: Trying to access an out-of-bounds index [| 4]");
    EXPECT_EQ(Error("ds_list_add", {Number(e)}), "Data structure with index does not exist.");
    // Too few arguments are refused before any is read.
    EXPECT_EQ(Error("ds_list_insert", {Number(e), Number(0)}).rfind("incorrect number of arguments to", 0), 0u);
    EXPECT_EQ(Error("buffer_write", {Number(0)}).rfind("incorrect number of arguments to", 0), 0u);

    Call("ds_list_insert", {Number(e), Number(4), Number(7)});   // size: appends
    Call("ds_list_insert", {Number(e), Number(6), Number(8)});   // size + 1: nothing
    // Before this point the list is undefined, undefined, undefined, 9, 7. Deleting index 0 shifts
    // the rest down, which leaves four entries, so index 4 is past the end.
    Call("ds_list_delete", {Number(e), Number(0)});
    Call("ds_list_delete", {Number(e), Number(4)});              // size: nothing
    EXPECT_EQ(Items(e), (std::vector<std::string>{"undefined", "undefined", "9", "7"}));
    // set_post stores 10 and returns the old value 9.
    RValue old = Call("ds_list_set_post", {Number(e), Number(2), Number(10)});
    EXPECT_EQ(Show(old), "9");
    ReleaseValue(&old);
}

TEST_F(DsListTest, FindSortShuffleAndCopy)
{
    const double l = Real("ds_list_create", {});
    // One add call appends all four values in order.
    Call("ds_list_add", {Number(l), Text("1"), Number(3), Number(1), Number(2)});
    // The text "1" converts for the comparison.
    EXPECT_EQ(Real("ds_list_find_index", {Number(l), Number(1)}), 0);
    EXPECT_EQ(Real("ds_list_find_index", {Number(l), Number(5)}), -1);
    // With the text "1" deleted the list is 3, 1, 2. Sorting with 0 orders it descending.
    Call("ds_list_delete", {Number(l), Number(0)});
    Call("ds_list_sort", {Number(l), Number(0)});
    EXPECT_EQ(Items(l), (std::vector<std::string>{"3", "2", "1"}));
    Call("ds_list_sort", {Number(l), Number(1)});
    EXPECT_EQ(Items(l), (std::vector<std::string>{"1", "2", "3"}));

    const double t = Real("ds_list_create", {});
    // Text sorts by character code, so the upper-case B comes before a and b.
    Call("ds_list_add", {Number(t), Text("b"), Text("a"), Text("B")});
    Call("ds_list_sort", {Number(t), Number(1)});
    EXPECT_EQ(Items(t), (std::vector<std::string>{"B", "a", "b"}));

    // A comparison that is no strict weak order still sorts every value
    // exactly once.
    const double m = Real("ds_list_create", {});
    // Every third real is NaN and every other entry is undefined, so comparisons between them are
    // inconsistent. Checking the size shows the sort neither dropped nor added entries.
    for (int i = 0; i < 200; ++i) {
        Call("ds_list_add", {Number(m), Number(i % 3 == 0 ? std::nan("") : i * 1e-9)});
        Call("ds_list_add", {Number(m), Undefined()});
    }
    Call("ds_list_sort", {Number(m), Number(1)});
    EXPECT_EQ(Real("ds_list_size", {Number(m)}), 400);

    // Sorting the shuffled items shows the shuffle only reordered 1, 2 and 3.
    Call("ds_list_shuffle", {Number(l)});
    std::vector<std::string> shuffled = Items(l);
    std::sort(shuffled.begin(), shuffled.end());
    EXPECT_EQ(shuffled, (std::vector<std::string>{"1", "2", "3"}));

    // copy replaces t's three strings with l's contents. Copying t onto itself leaves it as it
    // was.
    Call("ds_list_copy", {Number(t), Number(l)});
    EXPECT_EQ(Items(t), Items(l));
    Call("ds_list_copy", {Number(t), Number(t)});
    EXPECT_EQ(Items(t), Items(l));
}

TEST_F(DsListTest, NestedMarksAreDestroyedOnceAndCyclesEnd)
{
    const double outer = Real("ds_list_create", {});
    const double inner = Real("ds_map_create", {});
    Call("ds_list_add", {Number(outer), Number(inner)});
    // Index 5 is past the end, so marking it returns -1. At index 0, marking returns the stored
    // value, the inner map's handle.
    EXPECT_EQ(Real("ds_list_mark_as_map", {Number(outer), Number(5)}), -1);
    EXPECT_EQ(Real("ds_list_mark_as_map", {Number(outer), Number(0)}), inner);
    // is_map returns a bool, while find_value returns the handle as a plain real with no mark.
    RValue isMap = Call("ds_list_is_map", {Number(outer), Number(0)});
    EXPECT_EQ(ValueKind(isMap), VALUE_BOOL);
    EXPECT_EQ(isMap.val, 1.0);
    RValue value = Call("ds_list_find_value", {Number(outer), Number(0)});
    EXPECT_EQ(value.kind, VALUE_REAL);
    // Destroying the outer list also destroys the map marked in it.
    Call("ds_list_destroy", {Number(outer)});
    EXPECT_EQ(Real("ds_exists", {Number(inner), Number(DS_KIND_MAP)}), 0);

    // A map holding a list marked, the list holding the map marked.
    const double map = Real("ds_map_create", {});
    const double list = Real("ds_list_create", {});
    Call("ds_map_add_list", {Number(map), Text("l"), Number(list)});
    Call("ds_list_add", {Number(list), Number(map)});
    Call("ds_list_mark_as_map", {Number(list), Number(0)});
    // Destroying the map reaches the marked list, which holds the map again. Both end up gone, so
    // the cycle does not loop.
    Call("ds_map_destroy", {Number(map)});
    EXPECT_EQ(Real("ds_exists", {Number(map), Number(DS_KIND_MAP)}), 0);
    EXPECT_EQ(Real("ds_exists", {Number(list), Number(DS_KIND_LIST)}), 0);

    // The same cycle reached by clearing the list: the map destroys the
    // list while the list is being cleared.
    const double m2 = Real("ds_map_create", {});
    const double l2 = Real("ds_list_create", {});
    Call("ds_map_add_list", {Number(m2), Text("l"), Number(l2)});
    Call("ds_list_add", {Number(l2), Number(m2)});
    Call("ds_list_mark_as_map", {Number(l2), Number(0)});
    // Clearing only the list still removes both members of the cycle.
    Call("ds_list_clear", {Number(l2)});
    EXPECT_EQ(Real("ds_exists", {Number(m2), Number(DS_KIND_MAP)}), 0);
    EXPECT_EQ(Real("ds_exists", {Number(l2), Number(DS_KIND_LIST)}), 0);
}

TEST_F(DsListTest, ListKeepsAnArrayAliveThroughAFullCollection)
{
    const double l = Real("ds_list_create", {});
    RValue array;
    CreateArrayFromReals(&array, 2, 4.0, 5.0);
    VXObjectBase* object = array.pObj;
    // Storing an array gives the list a proxy (m_proxy). While the proxy exists, full collections
    // keep the array live.
    Call("ds_list_add", {Number(l), array});  // the argument's reference goes with it
    CDS_List* list = DsListGet(static_cast<int32_t>(l));
    ASSERT_NE(list->m_proxy, nullptr);
    GC_CollectAll();
    GC_CollectAll();
    EXPECT_TRUE(IsLive(object));
    RValue back = Call("ds_list_find_value", {Number(l), Number(0)});
    // The array comes back intact with both elements.
    EXPECT_EQ(Show(back), "[ 4,5 ]");
    ReleaseValue(&back);

    // Cleared, the list lets it go and a new array gets a new proxy.
    Call("ds_list_clear", {Number(l)});
    // After the clear the proxy is gone, and the following collections free the array.
    EXPECT_EQ(list->m_proxy, nullptr);
    GC_CollectAll();
    GC_CollectAll();
    EXPECT_FALSE(IsLive(object));
    RValue again;
    CreateArrayFromReals(&again, 1, 1.0);
    Call("ds_list_add", {Number(l), again});
    EXPECT_NE(list->m_proxy, nullptr);
}

TEST_F(DsListTest, MapFilledByAnotherThreadUnderTheMutex)
{
    // A second thread adds 2000 keys through the C function while this thread polls the size and
    // the first key through script calls. The loop ends once all 2000 are counted, and each
    // find_first result is released on every pass.
    const int32_t map = static_cast<int32_t>(Real("ds_map_create", {}));
    std::thread filler([map] {
        for (int i = 0; i < 2000; ++i)
            DsMapAddReal(map, ("k" + std::to_string(i)).c_str(), i);
    });
    int seen = 0;
    while (seen < 2000) {
        seen = static_cast<int>(Real("ds_map_size", {Number(map)}));
        RValue first = Call("ds_map_find_first", {Number(map)});
        ReleaseValue(&first);
    }
    // The thread is joined before the final lookup, so every key is in place.
    filler.join();
    RValue v = Call("ds_map_find_value", {Number(map), Text("k1999")});
    EXPECT_EQ(Show(v), "1999");
    ReleaseValue(&v);
}

} // namespace
