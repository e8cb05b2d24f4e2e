// The Hash map: key hashing, Robin Hood placement, growth, replacement,
// removal by backward shift, keys whose masked hash is 0, and a randomised
// run against std::unordered_map.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/Hash.h"

namespace {

// Keys hash to themselves, so a test can choose every home slot.
struct IdentityTraits {
    static uint32_t Hash(uint32_t k) { return k >> 8; }  // low byte tells keys apart
    static bool Equal(uint32_t a, uint32_t b) { return a == b; }
};
uint32_t KeyWithHash(uint32_t hash, uint32_t tag) { return hash << 8 | tag; }

// Every slot's distance from home may grow by at most one from its
// predecessor's (Robin Hood order), and every key must be findable.
template <typename K, typename V, typename T>
void ExpectSound(const Hash<K, V, T>& map)
{
    const int32_t mask = map.Capacity() - 1;
    int32_t used = 0;
    for (int32_t i = 0; i < map.Capacity(); ++i) {
        const auto& s = map.SlotAt(i);
        if (s.hash == 0)
            continue;
        ++used;
        ASSERT_EQ(s.hash, (Hash<K, V, T>::HashOf(s.key))) << "slot " << i;
        ASSERT_EQ(map.FindIndex(s.key), i) << "slot " << i;
        const auto& next = map.SlotAt((i + 1) & mask);
        if (next.hash != 0) {
            int32_t d = (i + map.Capacity() - (s.hash & mask)) & mask;
            int32_t dn = ((i + 1) + map.Capacity() - (next.hash & mask)) & mask;
            ASSERT_LE(dn, d + 1) << "slot " << i;
        }
    }
    ASSERT_EQ(used, map.Count());
}

// 32-bit inverse of an odd multiplier (Newton's iteration).
uint32_t Inverse(uint32_t a)
{
    uint32_t x = a;
    for (int i = 0; i < 5; ++i)
        x *= 2u - a * x;
    return x;
}

TEST(HashMapTest, StoredHashesFollowTheKeyHashes)
{
    Hash<int32_t, int32_t> ints;
    Hash<int64_t, int32_t> longs;
    Hash<const char*, int32_t> texts;
    const int32_t intKeys[] = {0, 1, -1, 77, 0x7FFFFFFF};
    const int64_t longKeys[] = {0, 1, -1, 0x123456789ABCLL};
    const char* textKeys[] = {"", "abc", "layer_background"};
    for (int32_t k : intKeys) {
        ints.Insert(k, 1);
        EXPECT_EQ(ints.SlotAt(ints.FindIndex(k)).hash, static_cast<int32_t>(Hash_Int32(k) & 0x7FFFFFFF)) << k;
    }
    for (int64_t k : longKeys) {
        longs.Insert(k, 1);
        EXPECT_EQ(longs.SlotAt(longs.FindIndex(k)).hash, static_cast<int32_t>(Hash_Int64(k) & 0x7FFFFFFF)) << k;
    }
    for (const char* k : textKeys) {
        if (Hash_String(k) == 0)
            continue;  // "" hashes to 0: covered by the zero-hash test
        texts.Insert(k, 1);
        EXPECT_EQ(texts.SlotAt(texts.FindIndex(k)).hash, static_cast<int32_t>(Hash_String(k) & 0x7FFFFFFF)) << k;
    }
    // Text keys compare by content, not by pointer.
    std::string copy = "abc";
    ASSERT_NE(texts.Find(copy.c_str()), nullptr);
    EXPECT_EQ(texts.Find("abd"), nullptr);
}

TEST(HashMapTest, GrowsWhenTheCountExceedsThreshold)
{
    Hash<int32_t, int32_t> map(8);
    EXPECT_EQ(map.GrowThreshold(), 4);
    for (int32_t k = 0; k < 5; ++k)
        map.Insert(k, k);
    EXPECT_EQ(map.Capacity(), 8);  // count 5 sits above the threshold but no insert saw it yet
    map.Insert(5, 5);
    EXPECT_EQ(map.Capacity(), 16);
    EXPECT_EQ(map.GrowThreshold(), 9);
    EXPECT_EQ(map.Count(), 6);
    for (int32_t k = 0; k < 6; ++k)
        EXPECT_EQ(*map.Find(k), k);
    ExpectSound(map);

    struct Sizes {
        int32_t asked, capacity, threshold;
    };
    for (Sizes s : {Sizes{128, 128, 76}, Sizes{1, 1, 0}, Sizes{0, 1, 0}, Sizes{100, 128, 76}}) {
        Hash<int32_t, int32_t> m(s.asked);
        EXPECT_EQ(m.Capacity(), s.capacity) << s.asked;
        EXPECT_EQ(m.GrowThreshold(), s.threshold) << s.asked;
    }
}

TEST(HashMapTest, TinyTablesStayFindable)
{
    // Capacity 1 and 2 fill up completely before the next insert doubles
    // them; absent-key lookups must still end.
    Hash<int32_t, int32_t> map(1);
    for (int32_t k = 10; k < 20; ++k) {
        map.Insert(k, -k);
        EXPECT_EQ(map.Find(999), nullptr);
        ExpectSound(map);
    }
    EXPECT_EQ(map.Count(), 10);
}

TEST(HashMapTest, RobinHoodPlacementTakesSlotsFromNearerResidents)
{
    using Map = Hash<uint32_t, int32_t, IdentityTraits>;
    Map map(8);
    const uint32_t a = KeyWithHash(1, 0xA), b = KeyWithHash(2, 0xB), c = KeyWithHash(1, 0xC);
    map.Insert(a, 1);
    map.Insert(b, 2);
    map.Insert(c, 3);  // home 1 is taken; at slot 2, b sits at home, so c takes it
    EXPECT_EQ(map.SlotAt(1).key, a);
    EXPECT_EQ(map.SlotAt(2).key, c);
    EXPECT_EQ(map.SlotAt(3).key, b);
    ExpectSound(map);

    // Removing a shifts c and then b back one step, each onto its own home.
    ASSERT_TRUE(map.Remove(a));
    EXPECT_EQ(map.SlotAt(1).key, c);
    EXPECT_EQ(map.SlotAt(2).key, b);
    EXPECT_EQ(map.SlotAt(3).hash, 0);
    EXPECT_EQ(*map.Find(b), 2);
    EXPECT_EQ(*map.Find(c), 3);
    EXPECT_FALSE(map.Remove(a));
    EXPECT_EQ(map.Count(), 2);
}

// FindOrInsert: a hit gives the stored value and makes nothing; a miss
// places the made value where Insert would (the Robin Hood order and the
// growth rule included), from the one probe walk.
TEST(HashMapTest, FindOrInsertMakesAValueOnlyOnAMissAndPlacesItAsInsertWould)
{
    using Map = Hash<uint32_t, int32_t, IdentityTraits>;
    const uint32_t a = KeyWithHash(1, 0xA), b = KeyWithHash(2, 0xB), c = KeyWithHash(1, 0xC);
    struct Case {
        const char* name;
        std::vector<uint32_t> before;  // inserted first, values 1, 2, ...
        uint32_t key;
        bool inserted;
        int32_t value;
    };
    const Case cases[] = {
        {"hit at home", {a, b}, a, false, 1},
        {"hit past home", {a, b, c}, c, false, 3},
        {"miss into an empty home", {a}, b, true, 99},
        {"miss taking a nearer resident's slot", {a, b}, c, true, 99},
        {"miss that grows the map", {KeyWithHash(0, 1), KeyWithHash(3, 2), KeyWithHash(4, 3), KeyWithHash(5, 4),
                                     KeyWithHash(6, 5)},
         c, true, 99},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Map map(8);
        Map reference(8);
        int32_t value = 0;
        for (uint32_t k : tc.before) {
            map.Insert(k, ++value);
            reference.Insert(k, value);
        }
        int made = 0;
        bool inserted = !tc.inserted;
        const int32_t got = map.FindOrInsert(tc.key, [&] { ++made; return 99; }, &inserted);
        EXPECT_EQ(inserted, tc.inserted);
        EXPECT_EQ(made, tc.inserted ? 1 : 0);
        EXPECT_EQ(got, tc.value);
        ExpectSound(map);
        if (tc.inserted)
            reference.Insert(tc.key, 99);
        ASSERT_EQ(map.Capacity(), reference.Capacity());
        ASSERT_EQ(map.Count(), reference.Count());
        for (int32_t i = 0; i < map.Capacity(); ++i) {
            EXPECT_EQ(map.SlotAt(i).key, reference.SlotAt(i).key) << "slot " << i;
            EXPECT_EQ(map.SlotAt(i).value, reference.SlotAt(i).value) << "slot " << i;
        }
    }
}

TEST(HashMapTest, RemovalKeepsDisplacedKeysFindable)
{
    // A cluster that wraps past the end of a 16-slot array: homes 14, 14,
    // 15, 15 and 0 (hash 16), laid out in slots 14, 15, 0, 1, 2.
    using Map = Hash<uint32_t, int32_t, IdentityTraits>;
    const uint32_t keys[] = {KeyWithHash(14, 1), KeyWithHash(14, 2), KeyWithHash(15, 3), KeyWithHash(15, 4),
                             KeyWithHash(16, 5)};
    struct Case {
        const char* name;
        int removeIndex;
    };
    for (Case c : {Case{"first", 0}, Case{"before_wrap", 1}, Case{"wrapped", 3}, Case{"last", 4}}) {
        SCOPED_TRACE(c.name);
        Map map(16);
        for (uint32_t k : keys)
            map.Insert(k, static_cast<int32_t>(k));
        ASSERT_EQ(map.SlotAt(2).key, keys[4]);
        ASSERT_TRUE(map.Remove(keys[c.removeIndex]));
        ExpectSound(map);
        for (int i = 0; i < 5; ++i) {
            if (i == c.removeIndex) {
                EXPECT_EQ(map.Find(keys[i]), nullptr);
            } else {
                ASSERT_NE(map.Find(keys[i]), nullptr) << i;
            }
        }
        EXPECT_EQ(map.SlotAt(2).hash, 0);  // the tail of the cluster moved back
    }
}

TEST(HashMapTest, ClearEmptiesEverySlotAndKeepsTheCapacity)
{
    // The wrapped cluster again: after Clear no key is found, no slot is
    // used, and the same keys go back to the same slots.
    using Map = Hash<uint32_t, int32_t, IdentityTraits>;
    const uint32_t keys[] = {KeyWithHash(14, 1), KeyWithHash(14, 2), KeyWithHash(15, 3), KeyWithHash(15, 4),
                             KeyWithHash(16, 5)};
    Map map(16);
    for (uint32_t k : keys)
        map.Insert(k, static_cast<int32_t>(k));
    map.Clear();
    EXPECT_EQ(map.Count(), 0);
    EXPECT_EQ(map.Capacity(), 16);
    for (int32_t i = 0; i < map.Capacity(); ++i)
        EXPECT_EQ(map.SlotAt(i).hash, 0) << "slot " << i;
    for (uint32_t k : keys)
        EXPECT_EQ(map.Find(k), nullptr);
    for (uint32_t k : {keys[4], keys[0]})
        map.Insert(k, 7);
    EXPECT_EQ(map.Count(), 2);
    EXPECT_EQ(map.SlotAt(0).key, keys[4]);
    EXPECT_EQ(map.SlotAt(14).key, keys[0]);
    ExpectSound(map);
}

TEST(HashMapTest, InsertingAnExistingKeyReplacesItsValue)
{
    static std::vector<std::pair<std::string, int32_t>> replaced;
    replaced.clear();
    Hash<const char*, int32_t> map(8);
    map.SetReplaceCallback([](const char** key, int32_t* value) { replaced.emplace_back(*key, *value); });
    std::string first = "speed", second = "speed";
    map.Insert(first.c_str(), 1);
    map.Insert("direction", 2);
    map.Insert(second.c_str(), 3);
    EXPECT_EQ(map.Count(), 2);
    EXPECT_EQ(*map.Find("speed"), 3);
    EXPECT_EQ(map.SlotAt(map.FindIndex("speed")).key, second.c_str());  // the key is replaced too
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].first, "speed");
    EXPECT_EQ(replaced[0].second, 1);
}

TEST(HashMapTest, KeysWhoseMaskedHashIsZeroAreStoredAndFound)
{
    // k x 0x9E3779B1 + 1 is 0 or 0x80000000 for exactly these two keys; with
    // bit 31 cleared both look like the empty-slot marker.
    const uint32_t inv = Inverse(0x9E3779B1u);
    const int32_t zeroKeys[] = {static_cast<int32_t>(0xFFFFFFFFu * inv), static_cast<int32_t>(0x7FFFFFFFu * inv)};
    for (int32_t k : zeroKeys)
        ASSERT_EQ(Hash_Int32(static_cast<uint32_t>(k)) & 0x7FFFFFFFu, 0u) << k;

    Hash<int32_t, int32_t> map(8);
    for (int32_t k : zeroKeys)
        map.Insert(k, k ^ 0x55);
    for (int32_t k = 0; k < 40; ++k)  // grows a few times: the re-insert must keep them
        map.Insert(k, k);
    EXPECT_EQ(map.Count(), 42);
    for (int32_t k : zeroKeys) {
        ASSERT_NE(map.Find(k), nullptr) << k;
        EXPECT_EQ(*map.Find(k), k ^ 0x55);
    }
    ExpectSound(map);
    map.Insert(zeroKeys[0], 7);  // replace, not a second entry
    EXPECT_EQ(map.Count(), 42);
    EXPECT_EQ(*map.Find(zeroKeys[0]), 7);
    ASSERT_TRUE(map.Remove(zeroKeys[0]));
    EXPECT_EQ(map.Find(zeroKeys[0]), nullptr);
    EXPECT_EQ(*map.Find(zeroKeys[1]), zeroKeys[1] ^ 0x55);

    // Text keys: the empty text hashes to 0.
    Hash<const char*, int32_t> texts(8);
    texts.Insert("", 5);
    texts.Insert("x", 6);
    ASSERT_NE(texts.Find(""), nullptr);
    EXPECT_EQ(*texts.Find(""), 5);

    // Many keys that all hash to 0 or to bit 31 alone still tell apart by key.
    struct ZeroTraits {
        static uint32_t Hash(uint32_t k) { return (k & 1) ? 0x80000000u : 0u; }
        static bool Equal(uint32_t a, uint32_t b) { return a == b; }
    };
    Hash<uint32_t, uint32_t, ZeroTraits> zeros(4);
    for (uint32_t k = 0; k < 12; ++k)
        zeros.Insert(k, k * 10);
    EXPECT_EQ(zeros.Count(), 12);
    for (uint32_t k = 0; k < 12; ++k)
        ASSERT_EQ(*zeros.Find(k), k * 10) << k;
    ExpectSound(zeros);
}

TEST(HashMapTest, IteratesEveryEntryOnce)
{
    Hash<int32_t, int32_t> map(4);
    for (int32_t k = 0; k < 100; k += 3)
        map.Insert(k, k * 2);
    int32_t seen = 0;
    int64_t keySum = 0;
    for (auto& slot : map) {
        EXPECT_EQ(slot.value, slot.key * 2);
        keySum += slot.key;
        ++seen;
    }
    EXPECT_EQ(seen, map.Count());
    EXPECT_EQ(keySum, 1683);  // 0 + 3 + ... + 99

    // ForEachValue and TakeAll visit the same values in the same order;
    // TakeAll leaves the map empty, of its capacity, and ready for keys.
    std::vector<int32_t> walked;
    for (auto& slot : map)
        walked.push_back(slot.value);
    std::vector<int32_t> each;
    map.ForEachValue([&](int32_t v) { each.push_back(v); });
    EXPECT_EQ(each, walked);
    const int32_t capacity = map.Capacity();
    std::vector<int32_t> taken;
    map.TakeAll([&](int32_t v) { taken.push_back(v); });
    EXPECT_EQ(taken, walked);
    EXPECT_EQ(map.Count(), 0);
    EXPECT_EQ(map.Capacity(), capacity);
    for (int32_t i = 0; i < capacity; ++i)
        EXPECT_EQ(map.SlotAt(i).hash, 0) << "slot " << i;
    map.ForEachValue([](int32_t) { ADD_FAILURE() << "an emptied map has no values"; });
    map.Insert(3, 6);
    EXPECT_EQ(*map.Find(3), 6);
    EXPECT_EQ(map.Find(6), nullptr);
}

TEST(HashMapTest, RandomisedAgainstUnorderedMap)
{
    std::mt19937 rng(20240611);
    struct Run {
        const char* name;
        uint32_t keyRange;  // small ranges give many replacements and removals
        int initialCapacity;
    };
    for (Run run : {Run{"dense", 200, 8}, Run{"sparse", 1u << 30, 1}, Run{"medium", 5000, 64}}) {
        SCOPED_TRACE(run.name);
        Hash<int32_t, int32_t> map(run.initialCapacity);
        std::unordered_map<int32_t, int32_t> ref;
        std::uniform_int_distribution<uint32_t> key(0, run.keyRange - 1);
        for (int step = 0; step < 60000; ++step) {
            int32_t k = static_cast<int32_t>(key(rng)) - static_cast<int32_t>(run.keyRange / 2);
            switch (rng() % 5) {
            case 0:
            case 1:
                map.Insert(k, step);
                ref[k] = step;
                break;
            case 4: {
                bool inserted = false;
                const int32_t v = map.FindOrInsert(k, [step] { return step; }, &inserted);
                const auto it = ref.find(k);
                ASSERT_EQ(inserted, it == ref.end()) << "step " << step;
                ASSERT_EQ(v, inserted ? step : it->second) << "step " << step;
                ref.emplace(k, step);
                break;
            }
            case 2: {
                bool removed = map.Remove(k);
                ASSERT_EQ(removed, ref.erase(k) == 1) << "step " << step;
                break;
            }
            default: {
                int32_t* v = map.Find(k);
                auto it = ref.find(k);
                ASSERT_EQ(v != nullptr, it != ref.end()) << "step " << step;
                if (v != nullptr) {
                    ASSERT_EQ(*v, it->second) << "step " << step;
                }
            }
            }
            ASSERT_EQ(map.Count(), static_cast<int32_t>(ref.size())) << "step " << step;
        }
        for (const auto& [k, v] : ref) {
            ASSERT_NE(map.Find(k), nullptr) << k;
            ASSERT_EQ(*map.Find(k), v) << k;
        }
        ExpectSound(map);
    }

    // Text keys, backed by strings that outlive the map.
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i)
        names.push_back("name_" + std::to_string(i * 7919 % 10007));
    Hash<const char*, int32_t> texts(8);
    std::unordered_map<std::string, int32_t> ref;
    for (int step = 0; step < 30000; ++step) {
        const std::string& n = names[rng() % names.size()];
        if (rng() % 3 == 0) {
            ASSERT_EQ(texts.Remove(n.c_str()), ref.erase(n) == 1);
        } else {
            texts.Insert(n.c_str(), step);
            ref[n] = step;
        }
    }
    ASSERT_EQ(texts.Count(), static_cast<int32_t>(ref.size()));
    for (const auto& [k, v] : ref)
        ASSERT_EQ(*texts.Find(k.c_str()), v) << k;
    ExpectSound(texts);
}

// A map with a layout tag loses the number stored in it with every change
// of its key set or slot order, and keeps it through lookups and value
// writes; a map without one takes no room for it.
TEST(HashMapTest, ALayoutTagIsClearedByEveryChangeOfTheKeysOnly)
{
    using Tagged = Hash<int32_t, int32_t, HashKeyTraits<int32_t>, HashLayoutTag>;
    static_assert(sizeof(Hash<int32_t, int32_t>) == sizeof(Tagged) - sizeof(uint64_t),
                  "only a tagged map holds a tag");
    struct Case {
        const char* name;
        bool clears;
        void (*change)(Tagged& map);
    };
    const Case cases[] = {
        {"insert of a new key", true, [](Tagged& m) { m.Insert(100, 1); }},
        {"insert of a held key", true, [](Tagged& m) { m.Insert(3, 9); }},
        {"insert known new", true, [](Tagged& m) { m.InsertNew(100, 1); }},
        {"find or insert of a new key", true,
         [](Tagged& m) {
             bool inserted = false;
             m.FindOrInsert(100, [] { return 1; }, &inserted);
         }},
        {"removal", true, [](Tagged& m) { m.Remove(3); }},
        {"growth", true,
         [](Tagged& m) {
             for (int32_t k = 100; k < 140; ++k)
                 m.Insert(k, k);
         }},
        {"clear", true, [](Tagged& m) { m.Clear(); }},
        {"clear of a small map", true, [](Tagged& m) { m.ClearSmall<16>(); }},
        {"taking all", true, [](Tagged& m) { m.TakeAll([](int32_t) {}); }},
        {"find or insert of a held key", false,
         [](Tagged& m) {
             bool inserted = true;
             m.FindOrInsert(3, [] { return 1; }, &inserted);
         }},
        {"a lookup", false, [](Tagged& m) { EXPECT_EQ(m.FindIndex(100), -1); }},
        {"a value written", false, [](Tagged& m) { *m.Find(3) = 42; }},
        {"removal of an absent key", false, [](Tagged& m) { EXPECT_FALSE(m.Remove(100)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tagged map(16);
        for (int32_t k = 0; k < 8; ++k)
            map.Insert(k, k);
        EXPECT_EQ(map.LayoutTag(), 0u);
        map.SetLayoutTag(77);
        c.change(map);
        EXPECT_EQ(map.LayoutTag(), c.clears ? 0u : 77u);
    }
}

} // namespace
