// Maps: key identity, traversal order against zlib's CRC-32, nested values,
// and the mended faults (bucket counts, find_previous, copy onto itself).
#include <sstream>

#include "ContainersTestSupport.h"
#include "containers/DS_Builtins.h"
#include "script/Code_Array.h"
#include "support/Subprocess.h"

namespace {

using namespace containers_test;
using script_test::Kind;

class DsMapTest : public ContainersTest {
protected:
    std::vector<std::string> Walk(double map)
    {
        std::vector<std::string> keys;
        RValue k = Call("ds_map_find_first", {Number(map)});
        // The cap of 10000 keys ends the loop even if find_next never returns undefined.
        while (ValueKind(k) != VALUE_UNDEFINED && keys.size() < 10000) {
            keys.push_back(Show(k));
            RValue next = Call("ds_map_find_next", {Number(map), k});  // k released by Call
            k = next;
        }
        return keys;
    }
};

TEST_F(DsMapTest, KeyIdentity)
{
    const double m = Real("ds_map_create", {});
    // add returns 1 when it inserts and 0 when the key is present. The real 1 and the int32 1 are
    // one key, while the text "1" is a separate one. A lookup with int32 1 finds the value stored
    // under the real 1.
    EXPECT_EQ(Real("ds_map_add", {Number(m), Number(1), Text("real")}), 1);
    EXPECT_EQ(Real("ds_map_add", {Number(m), Int32(1), Text("int32")}), 0);
    EXPECT_EQ(Real("ds_map_add", {Number(m), Text("1"), Text("text")}), 1);
    EXPECT_EQ(Real("ds_map_size", {Number(m)}), 2);
    RValue v = Call("ds_map_find_value", {Number(m), Int32(1)});
    EXPECT_EQ(Show(v), "real");
    ReleaseValue(&v);

    // Keys compare by exact value. 0.1 + 0.2 is not 0.3 as a double, so 0.3 becomes a fourth key.
    Call("ds_map_add", {Number(m), Number(0.1 + 0.2), Number(1)});
    EXPECT_EQ(Real("ds_map_exists", {Number(m), Number(0.3)}), 0);
    Call("ds_map_add", {Number(m), Number(0.3), Number(2)});
    EXPECT_EQ(Real("ds_map_size", {Number(m)}), 4);

    // set overwrites the value under 1. replace returns 0 while the key "new" is absent and 1 once
    // it replaces it. set_post then hands back the old 7.
    Call("ds_map_set", {Number(m), Number(1), Number(5)});
    EXPECT_EQ(Real("ds_map_find_value", {Number(m), Number(1)}), 5);
    EXPECT_EQ(Real("ds_map_replace", {Number(m), Text("new"), Number(6)}), 0);
    EXPECT_EQ(Real("ds_map_replace", {Number(m), Text("new"), Number(7)}), 1);
    RValue post = Call("ds_map_set_post", {Number(m), Text("new"), Number(8)});
    EXPECT_EQ(Show(post), "7");
    ReleaseValue(&post);

    RValue vec3 = Kind(VALUE_VEC3, &post);
    // A vec3 key is refused by set with an error, while add returns 1 for the same key.
    EXPECT_EQ(Error("ds_map_set", {Number(m), vec3, Number(1)}), "Illegal key type for ds_map");
    EXPECT_EQ(Real("ds_map_add", {Number(m), vec3, Number(1)}), 1);
}

TEST_F(DsMapTest, TraversalFollowsTheCrcRegisterOfTheKeys)
{
    std::vector<std::string> keys;
    // The keys are key0, key7, ... key413, sixty in all.
    for (int i = 0; i < 60; ++i)
        keys.push_back("key" + std::to_string(i * 7));
    std::string input;
    for (const std::string& k : keys)
        input += k + "\n";
    // The reference: buckets by (crc32 ^ 0xFFFFFFFF) & 255, insertion order
    // within a bucket, and the same with 100 buckets.
    const SubprocessResult ref = RunSubprocess(
        "python3 -c 'import sys,zlib\n"
        "keys=sys.stdin.read().split()\n"
        "for mask in (255, 99):\n"
        "  order=sorted(range(len(keys)), key=lambda i:((zlib.crc32(keys[i].encode())^0xFFFFFFFF)&mask, i))\n"
        "  print(\" \".join(keys[i] for i in order))'",
        input);
    ASSERT_TRUE(ref.ok) << ref.error;
    // The script prints two lines. The first is the expected walk of the default map; the second
    // is the walk of the map made with 100 buckets, whose bucket is the register masked with 99.
    std::vector<std::string> expected;
    std::stringstream lines(ref.output);
    for (std::string line; std::getline(lines, line);)
        expected.push_back(line);
    ASSERT_EQ(expected.size(), 2u);

    const double m = Real("ds_map_create", {});
    // A number passed to create sets the bucket count, which BucketCount reports.
    const double h = Real("ds_map_create", {Number(100)});
    EXPECT_EQ(DsMapGet(static_cast<int32_t>(h))->BucketCount(), 100);
    // Both maps receive the same keys in the same order, so only the bucket count separates their
    // walks.
    for (const std::string& k : keys) {
        Call("ds_map_add", {Number(m), Text(k.c_str()), Number(1)});
        Call("ds_map_add", {Number(h), Text(k.c_str()), Number(1)});
    }
    auto joined = [](const std::vector<std::string>& v) {
        std::string s;
        for (const std::string& k : v)
            s += (s.empty() ? "" : " ") + k;
        return s;
    };
    EXPECT_EQ(joined(Walk(m)), expected[0]);
    EXPECT_EQ(joined(Walk(h)), expected[1]);

    // Deleting keeps the others' order; previous walks backwards.
    std::vector<std::string> order = Walk(m);
    // Deleting the sixth key in walk order must leave the rest in the same relative order.
    Call("ds_map_delete", {Number(m), Text(order[5].c_str())});
    order.erase(order.begin() + 5);
    EXPECT_EQ(Walk(m), order);
    // find_previous of the fourth key returns the third, and find_last returns the final key of
    // the walk.
    RValue prev = Call("ds_map_find_previous", {Number(m), Text(order[3].c_str())});
    EXPECT_EQ(Show(prev), order[2]);
    ReleaseValue(&prev);
    RValue last = Call("ds_map_find_last", {Number(m)});
    EXPECT_EQ(Show(last), order.back());
    ReleaseValue(&last);
    // Next after the last key, previous before the first, and next of a key not in the map all
    // return undefined.
    RValue none = Call("ds_map_find_next", {Number(m), Text(order.back().c_str())});
    EXPECT_EQ(ValueKind(none), VALUE_UNDEFINED);
    none = Call("ds_map_find_previous", {Number(m), Text(order.front().c_str())});
    EXPECT_EQ(ValueKind(none), VALUE_UNDEFINED);
    none = Call("ds_map_find_next", {Number(m), Text("absent")});
    EXPECT_EQ(ValueKind(none), VALUE_UNDEFINED);
}

TEST_F(DsMapTest, MendedFaults)
{
    // A bucket count below 1 gives the default table.
    const double z = Real("ds_map_create", {Number(0)});
    const double n = Real("ds_map_create", {Number(-5)});
    // Bucket counts of 0 and -5 both give 256 buckets, the same as the default. The map still
    // stores and finds keys.
    EXPECT_EQ(DsMapGet(static_cast<int32_t>(z))->BucketCount(), 256);
    EXPECT_EQ(DsMapGet(static_cast<int32_t>(n))->BucketCount(), 256);
    Call("ds_map_add", {Number(z), Text("a"), Number(1)});
    EXPECT_EQ(Real("ds_map_find_value", {Number(z), Text("a")}), 1);

    // find_previous matches as find does: "1" does not find the key 1.
    const double m = Real("ds_map_create", {});
    // The map holds the text "a" and the real 1. A search for the text "1" must not match the real
    // key 1.
    Call("ds_map_add", {Number(m), Text("a"), Number(0)});
    Call("ds_map_add", {Number(m), Number(1), Number(0)});
    RValue prev = Call("ds_map_find_previous", {Number(m), Text("1")});
    EXPECT_EQ(ValueKind(prev), VALUE_UNDEFINED);

    // Copying a map onto itself leaves it as it was.
    Call("ds_map_copy", {Number(m), Number(m)});
    // After the self-copy the size is still 2. A map made with 100 buckets receives both keys from
    // the copy.
    EXPECT_EQ(Real("ds_map_size", {Number(m)}), 2);
    const double c = Real("ds_map_create", {Number(100)});
    Call("ds_map_copy", {Number(c), Number(m)});
    EXPECT_EQ(Real("ds_map_size", {Number(c)}), 2);

    // The C functions check their handle.
    EXPECT_FALSE(DsMapAddReal(99, "x", 1));
    // Handles 99 and -1 name no map, so each add returns false. Adding the text key x a second
    // time also returns false.
    EXPECT_FALSE(DsMapAddString(-1, "x", "y"));
    EXPECT_FALSE(DsMapAddRealKeyReal(99, 1, 1));
    EXPECT_TRUE(DsMapAddString(static_cast<int32_t>(m), "x", "y"));
    EXPECT_FALSE(DsMapAddString(static_cast<int32_t>(m), "x", "z"));
    // The checked add returns true for an existing key once the map was reached. A null key
    // returns false.
    EXPECT_TRUE(DsMapAddRealChecked(static_cast<int32_t>(m), "x", 1));  // reached the map
    EXPECT_FALSE(DsMapAddRealChecked(static_cast<int32_t>(m), nullptr, 1));
}

TEST_F(DsMapTest, NestedListsAndMaps)
{
    const double m = Real("ds_map_create", {});
    const double l = Real("ds_list_create", {});
    // add_list refuses the handle when it is passed as an int32. replace_list accepts the same
    // int32, returns 0, and the key then reports as a list.
    EXPECT_EQ(Error("ds_map_add_list", {Number(m), Text("l"), Int32(static_cast<int32_t>(l))}),
              "Invalid list index for value");
    EXPECT_EQ(Real("ds_map_replace_list", {Number(m), Text("l"), Int32(static_cast<int32_t>(l))}), 0);
    RValue isList = Call("ds_map_is_list", {Number(m), Text("l")});
    EXPECT_EQ(isList.val, 1.0);
    RValue handle = Call("ds_map_find_value", {Number(m), Text("l")});
    // The marked value comes back from find_value as an int32 handle.
    EXPECT_EQ(handle.kind, VALUE_INT32);
    // A map cannot be stored in itself by replace_map. add_map refuses handle 77, which names no
    // map.
    EXPECT_EQ(Error("ds_map_replace_map", {Number(m), Text("x"), Number(m)}), "Unable to use same map for replace");
    EXPECT_EQ(Error("ds_map_add_map", {Number(m), Text("x"), Number(77)}), "Invalid map index for value");

    const double inner = Real("ds_map_create", {});
    // Deleting the key does not destroy the map it marked, so inner still exists. Destroying m
    // later removes both marked children, inner and l.
    EXPECT_EQ(Real("ds_map_add_map", {Number(m), Text("inner"), Number(inner)}), 1);
    Call("ds_map_delete", {Number(m), Text("inner")});
    EXPECT_EQ(Real("ds_exists", {Number(inner), Number(DS_KIND_MAP)}), 1);
    Call("ds_map_add_map", {Number(m), Text("inner"), Number(inner)});
    Call("ds_map_destroy", {Number(m)});
    EXPECT_EQ(Real("ds_exists", {Number(inner), Number(DS_KIND_MAP)}), 0);
    EXPECT_EQ(Real("ds_exists", {Number(l), Number(DS_KIND_LIST)}), 0);
}

// A map holding a chain of 100,000 lists, each marked as holding the next;
// the last list holds the map again (a cycle) and a marked text that names
// no container. Destroying the map reaches every list without deepening the
// host stack, and the bad mark's error comes after all of them are gone.
TEST_F(DsMapTest, DestroyReachesEveryContainerOfADeepChain)
{
    // The chain is built through the C API. This lets marks be set directly in the value's kind
    // bits.
    const int32_t map = DsMapCreate(4);
    int32_t previous = -1;
    for (int i = 0; i < 100000; ++i) {
        const int32_t list = DsListCreate();
        // The mark is OR-ed into kind, so the value stays the number list but is treated as a
        // marked list handle.
        RValue marked = Number(list);
        marked.kind |= KIND_MARK_LIST;
        // The first list goes into the map under "first"; each later list goes into the one made
        // before it.
        if (previous < 0) {
            RValue key = Text("first");
            DsMapGet(map)->Add(&key, &marked);
            ReleaseValue(&key);
        } else {
            DsListGet(previous)->Add(&marked);
        }
        previous = list;
    }
    RValue back = Number(map);
    back.kind |= KIND_MARK_MAP;
    // The map's handle is added to the last list with the map mark, closing the cycle.
    DsListGet(previous)->Add(&back);
    // This text carries the list mark but names no container. The local copy is released once it
    // has been added.
    RValue bad = Text("no handle");
    bad.kind |= KIND_MARK_LIST;
    DsListGet(previous)->Add(&bad);
    ReleaseValue(&bad);

    EXPECT_EQ(Error("ds_map_destroy", {Number(map)}), "unable to convert string \"no handle\" to integer");
    // Both counts read 0 after the failed destroy.
    EXPECT_EQ(DsMapCount(nullptr, nullptr), 0);
    EXPECT_EQ(DsListCount(nullptr, nullptr), 0);
    // Every slot is free again, the lowest first.
    EXPECT_EQ(Real("ds_list_create", {}), 0);
    EXPECT_EQ(Real("ds_list_create", {}), 1);
    Call("ds_list_destroy", {Number(0)});
    EXPECT_EQ(Real("ds_list_create", {}), 0);

    // The game's end raises nothing and still destroys everything.
    const int32_t holder = DsMapCreate(4);
    RValue key = Text("bad");
    RValue badMark = Text("no handle");
    // This time the unreadable text carries the map mark and sits directly in a map.
    badMark.kind |= KIND_MARK_MAP;
    DsMapGet(holder)->Add(&key, &badMark);
    ReleaseValue(&key);
    ReleaseValue(&badMark);
    // ErrorOf returns "<no error>" when the call raised nothing.
    EXPECT_EQ(ErrorOf([] { DsDestroyAll(); }), "<no error>");
    EXPECT_EQ(DsMapCount(nullptr, nullptr), 0);
    EXPECT_EQ(DsListCount(nullptr, nullptr), 0);
}

TEST_F(DsMapTest, KeysToArrayAppendsAfterTheGivenArray)
{
    const double m = Real("ds_map_create", {});
    Call("ds_map_add", {Number(m), Text("only"), Number(4)});
    RValue base;
    CreateArrayFromReals(&base, 3, 1.0, 2.0, 3.0);
    // keys_to_array appends the map's key after the given array's 1, 2, 3.
    RValue keys = Call("ds_map_keys_to_array", {Number(m), base});
    EXPECT_EQ(Show(keys), "[ 1,2,3,\"only\" ]");
    ReleaseValue(&keys);
    // Without an array argument, values_to_array returns a new array of just the values.
    RValue values = Call("ds_map_values_to_array", {Number(m)});
    EXPECT_EQ(Show(values), "[ 4 ]");
    ReleaseValue(&values);
    // A number in place of the array raises an error naming the wrong kind.
    EXPECT_EQ(Error("ds_map_keys_to_array", {Number(m), Number(1)}), "expected array got number\n");
}

} // namespace
