// A table of assets by index with their names: a slot is empty (deleted
// asset, or a zero offset in the chunk) or owns its asset. An index outside
// the table or an empty slot has no asset and the name "<undefined>".
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

template <typename T>
struct AssetTable {
    struct Slot {
        std::unique_ptr<T> item;
        std::string name;
    };
    std::vector<Slot> slots;

    T* Get(int32_t index) const
    {
        if (index < 0 || size_t(index) >= slots.size())
            return nullptr;
        return slots[size_t(index)].item.get();
    }
    const char* Name(int32_t index) const
    {
        return Get(index) != nullptr ? slots[size_t(index)].name.c_str() : "<undefined>";
    }
    // The first filled slot of that exact name, else -1.
    int32_t Find(const char* name) const
    {
        if (name == nullptr)
            return -1;
        for (size_t k = 0; k < slots.size(); ++k)
            if (slots[k].item != nullptr && slots[k].name == name)
                return int32_t(k);
        return -1;
    }
    void Free()
    {
        slots.clear();
        slots.shrink_to_fit();
    }
};
