// Instances joining and leaving their objects' lists (own list, and the
// all-instances lists of the object and every ancestor) and the instance-id
// map: 50,000 instances of 10 objects with parents, removed in creation order
// and in random order. The reference does the same work with a
// std::unordered_map from id to record and intrusive doubly linked lists,
// over records as large as an instance.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include "world/Instance_Class.h"
#include "world/Object_Main.h"

namespace {

constexpr int kInstances = 50000;
constexpr int kObjects = 10;
// Parent of each object: a forest three levels deep.
constexpr int kParent[kObjects] = {-1, 0, 0, 1, 1, 2, -1, 6, 7, 7};

struct KilnWorld {
    std::vector<CInstance*> instances;
    KilnWorld()
    {
        Object_Init();
        for (int i = 0; i < kObjects; ++i)
            Object_Add();
        for (int i = 0; i < kObjects; ++i) {
            CGameObject* o = Object_Get(i);
            o->m_parentIndex = kParent[i];
            if (kParent[i] >= 0) {
                o->m_pParent = Object_Get(kParent[i]);
                o->m_pParent->m_pChildren->Insert(i, o);
            }
        }
        for (int i = 0; i < kInstances; ++i)
            instances.push_back(new CInstance(0, 0, 100001 + i, i % kObjects, false));
    }
};

KilnWorld& World()
{
    static KilnWorld world;
    return world;
}

std::vector<int> Order(bool random)
{
    std::vector<int> order(kInstances);
    for (int i = 0; i < kInstances; ++i)
        order[size_t(i)] = i;
    if (random)
        std::shuffle(order.begin(), order.end(), std::mt19937(77));
    return order;
}

void KilnJoinLeave(benchmark::State& state)
{
    KilnWorld& w = World();
    const std::vector<int> order = Order(state.range(0) != 0);
    for (auto _ : state) {
        for (CInstance* i : w.instances) {
            i->m_pObject->AddInstance(i);
            InstanceIdMap_Add(i);
        }
        for (int k : order) {
            CInstance* i = w.instances[size_t(k)];
            i->m_pObject->RemoveInstance(i);
            InstanceIdMap_Remove(i);
        }
    }
    state.SetItemsProcessed(state.iterations() * kInstances);
}

// The reference: intrusive links for the own list and up to four all-lists.
struct RefRecord;
struct RefLink {
    RefRecord* next = nullptr;
    RefRecord* prev = nullptr;
};
struct RefList {
    RefRecord* head = nullptr;
    RefRecord* tail = nullptr;
    int count = 0;
};
struct RefRecordLinks {
    int id;
    int object;
    RefLink links[5];  // own list, then the object's and each ancestor's all-list
    RefList* lists[5];
    int listCount = 0;
};
// As large as an instance, so both sides touch as much memory per instance
// and the comparison is of the structures, not of the record sizes.
struct RefRecord : RefRecordLinks {
    char payload[sizeof(CInstance) > sizeof(RefRecordLinks) ? sizeof(CInstance) - sizeof(RefRecordLinks) : 1];
};

void RefAppend(RefList& list, RefRecord* r, int slot)
{
    r->links[slot].prev = list.tail;
    r->links[slot].next = nullptr;
    if (list.tail != nullptr)
        list.tail->links[slot].next = r;  // the same slot: records of one list share depth
    else
        list.head = r;
    list.tail = r;
    ++list.count;
    r->lists[slot] = &list;
}

void RefUnlink(RefList& list, RefRecord* r, int slot)
{
    RefLink& l = r->links[slot];
    if (l.prev != nullptr)
        l.prev->links[slot].next = l.next;
    else
        list.head = l.next;
    if (l.next != nullptr)
        l.next->links[slot].prev = l.prev;
    else
        list.tail = l.prev;
    --list.count;
}

void RefJoinLeave(benchmark::State& state)
{
    // A list's members all use the same link slot: own lists slot 0, the
    // all-list of an object at depth d from the record's object slot d + 1
    // differs between records, so each list is keyed by (object, slot).
    std::vector<RefList> own(kObjects);
    std::vector<std::vector<RefList>> all(kObjects, std::vector<RefList>(5));
    std::vector<RefRecord> records(kInstances);
    for (int i = 0; i < kInstances; ++i) {
        records[size_t(i)].id = 100001 + i;
        records[size_t(i)].object = i % kObjects;
    }
    std::unordered_map<int, RefRecord*> map;
    const std::vector<int> order = Order(state.range(0) != 0);
    for (auto _ : state) {
        for (RefRecord& r : records) {
            RefAppend(own[size_t(r.object)], &r, 0);
            int slot = 1;
            for (int o = r.object; o >= 0; o = kParent[o], ++slot)
                RefAppend(all[size_t(o)][size_t(slot)], &r, slot);
            r.listCount = slot;
            map.emplace(r.id, &r);
        }
        for (int k : order) {
            RefRecord& r = records[size_t(k)];
            for (int slot = 0; slot < r.listCount; ++slot)
                RefUnlink(*r.lists[slot], &r, slot);
            map.erase(r.id);
        }
    }
    state.SetItemsProcessed(state.iterations() * kInstances);
}

} // namespace

BENCHMARK(KilnJoinLeave)->Name("kiln:instances join and leave, creation order")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(RefJoinLeave)->Name("ref:instances join and leave, creation order")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(KilnJoinLeave)->Name("kiln:instances join and leave, random order")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RefJoinLeave)->Name("ref:instances join and leave, random order")->Arg(1)->Unit(benchmark::kMillisecond);
