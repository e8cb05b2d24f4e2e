/*
 * Keeps a run-time index of tags per asset. Tag texts are interned in g_TagNames so that equal
 * texts share one pointer, and each packed asset key maps to an AssetTagList of those pointers in
 * g_AssetTags. ReadTagsChunk fills both tables from a TAGS chunk whose offsets point into the
 * loaded file image. TagManager_InternTags and the add, remove and clear functions change the
 * tables at run time, and new names are copied into g_OwnedTagNames. Every membership test
 * compares pointers, so a text must be interned before it is checked against a list. The script
 * built-ins at the end unpack their arguments, call these functions and return script arrays or
 * 0/1 reals.
 */
#include "sequence/TagManager.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/Hash.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "script/Code_Array.h"
#include "script/Code_Builtin.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "sequence/Asset_Lookup.h"
#include "vm/Code_Function.h"

namespace {

using TagNameTable = Hash<const char*, const char*>;
using AssetTagTable = Hash<int32_t, AssetTagList*>;

constexpr int32_t kTableSlots = 128;

// Key and value are the same pointer, and the stored value is what lists hold, so equal texts
// found through it compare equal as pointers.
TagNameTable* g_TagNames = nullptr;
// The names made at run time (the others point into the file image).
std::vector<char*> g_OwnedTagNames;
// Owns each AssetTagList and its tags array, but not the texts the entries point at.
AssetTagTable* g_AssetTags = nullptr;

// *error is pointed here, so a reported message stays valid only until the next failure rewrites
// it.
char g_TagsError[256];

// Drops every table before returning, so a half-read chunk leaves no partial tags behind.
bool Fail(const char** error, const char* format, unsigned a, unsigned b = 0)
{
    snprintf(g_TagsError, sizeof g_TagsError, format, a, b);
    *error = g_TagsError;
    TagManager_Free();
    return false;
}

bool Fits(size_t imageSize, uint64_t offset, uint64_t length)
{
    // The subtraction runs only after offset <= imageSize holds, so it cannot wrap. For example,
    // imageSize 100, offset 96 and length 8 give 8 <= 4, which is false.
    return offset <= imageSize && length <= imageSize - offset;
}

bool TextFits(const uint8_t* image, size_t imageSize, uint32_t offset)
{
    // True only when a NUL lies between offset and the image end, so the text can be read as a C
    // string without leaving the image.
    return offset < imageSize && memchr(image + offset, 0, imageSize - offset) != nullptr;
}

void MakeTables()
{
    // Frees first, so every earlier tag is lost, run-time names included.
    TagManager_Free();
    g_TagNames = new TagNameTable(kTableSlots);
    g_AssetTags = new AssetTagTable(kTableSlots);
}

void FreeList(AssetTagList* list)
{
    if (list == nullptr)
        return;
    KILN_FREE(list->tags);
    delete list;
}

// The list of the asset, made empty when missing (the tables too).
AssetTagList* GetOrMakeList(int32_t key)
{
    // Lazily builds the tables, so adding tags works before any chunk was read.
    if (g_AssetTags == nullptr)
        MakeTables();
    if (AssetTagList** found = g_AssetTags->Find(key))
        return *found;
    auto* list = new AssetTagList;
    g_AssetTags->Insert(key, list);
    return list;
}

bool ListHolds(const AssetTagList* list, const char* tag)
{
    for (int32_t i = 0; i < list->count; ++i) {
        // Compares pointers, not text, so tag must already be the interned pointer.
        if (list->tags[i] == tag)
            return true;
    }
    return false;
}

} // namespace

// Each global is reset after release, so a second call does nothing and later adds rebuild the
// tables. Only run-time copies are freed; names read from the image belong to the image.
void TagManager_Free()
{
    if (g_AssetTags != nullptr) {
        for (auto& slot : *g_AssetTags)
            FreeList(slot.value);
        delete g_AssetTags;
        g_AssetTags = nullptr;
    }
    delete g_TagNames;
    g_TagNames = nullptr;
    for (char* name : g_OwnedTagNames)
        KILN_FREE(name);
    g_OwnedTagNames.clear();
}

// The payload holds u32 version, u32 name count, that many u32 name offsets, u32 asset count and
// that many u32 record offsets, all into image. Each record holds an int32 key, a u32 tag count
// and that many u32 name offsets.
bool ReadTagsChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize, const char** error)
{
    // Starts from empty tables, so an unknown version returns true with no tags at all.
    MakeTables();
    if (size < 8)
        return Fail(error, "The TAGS chunk of %u bytes has no version and tag count", unsigned(size));
    const uint32_t version = Bytes_LoadU32(payload);
    if (version != TAGS_VERSION) {
        ConsolePrintf("unknown TAGS_VERSION:%d expected:%d\n", static_cast<int>(version), TAGS_VERSION);
        return true;
    }
    const uint32_t names = Bytes_LoadU32(payload + 4);
    // The first test bounds names by the 4-byte slots after the header, and the second demands one
    // more slot for the asset count. With size 16 there are 2 slots: names 1 passes and names 2
    // fails.
    if (names > (size - 8) / 4 || (size - 8) / 4 - names < 1)
        return Fail(error, "The TAGS chunk of %u bytes cannot hold %u tag names and the asset count",
                    unsigned(size), names);
    for (uint32_t i = 0; i < names; ++i) {
        const uint32_t offset = Bytes_LoadU32(payload + 8 + 4 * size_t(i));
        // A zero offset names nothing and is skipped.
        if (offset == 0)
            continue;
        if (!TextFits(image, imageSize, offset))
            return Fail(error, "TAGS: tag name %u (file offset %u) lies outside the file", i, offset);
        const char* text = reinterpret_cast<const char*>(image + offset);
        g_TagNames->Insert(text, text);
    }
    const size_t assetsAt = 8 + 4 * size_t(names);
    const uint32_t assets = Bytes_LoadU32(payload + assetsAt);
    // size - assetsAt - 4 cannot underflow because the check above kept at least one slot. For
    // example, size 20 with names 1 gives assetsAt 12 and room for (20 - 12 - 4) / 4 = 1 record
    // offset.
    if (assets > (size - assetsAt - 4) / 4)
        return Fail(error, "The TAGS chunk of %u bytes cannot hold the offsets of %u asset records",
                    unsigned(size), assets);
    for (uint32_t a = 0; a < assets; ++a) {
        const uint32_t offset = Bytes_LoadU32(payload + assetsAt + 4 + 4 * size_t(a));
        if (!Fits(imageSize, offset, 8))
            return Fail(error, "TAGS: asset record %u (file offset %u) lies outside the file", a, offset);
        const int32_t key = static_cast<int32_t>(Bytes_LoadU32(image + offset));
        const uint32_t count = Bytes_LoadU32(image + offset + 4);
        // Capping count at INT32_MAX / 8 keeps the int32 count and sizeof(char*) * count in range,
        // and 64-bit sums keep offset + 8 from wrapping.
        if (count > INT32_MAX / 8 || !Fits(imageSize, uint64_t(offset) + 8, uint64_t(count) * 4))
            return Fail(error, "TAGS: the %u tags of asset record %u run past the end of the file", count, a);
        auto* list = new AssetTagList;
        list->count = list->capacity = static_cast<int32_t>(count);
        list->tags = count > 0 ? static_cast<const char**>(KILN_ALLOC(sizeof(char*) * count, true)) : nullptr;
        // Inserting an existing key replaces its list; the old one goes.
        if (AssetTagList** old = g_AssetTags->Find(key))
            FreeList(*old);
        // The list is in the table before its tags are read, so a failure below frees it with the
        // rest through Fail.
        g_AssetTags->Insert(key, list);
        // Skipped entries keep their slot, so count still includes them.
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t name = Bytes_LoadU32(image + offset + 8 + 4 * size_t(k));
            if (name == 0)
                continue;  // a null entry matches no tag
            if (!TextFits(image, imageSize, name))
                return Fail(error, "TAGS: tag %u of asset record %u lies outside the file", k, a);
            // The very pointer the name table holds (a name missing from it
            // is interned as it is).
            const char* text = reinterpret_cast<const char*>(image + name);
            const char** interned = g_TagNames->Find(text);
            if (interned == nullptr) {
                g_TagNames->Insert(text, text);
                interned = g_TagNames->Find(text);
            }
            list->tags[k] = *interned;
        }
    }
    return true;
}

// Rewrites strings in place: the interned pointers of the texts it resolves are packed into
// strings[0..n) and n is returned. For example, with create false, ["a", null, "zz"] where only
// "a" is known becomes strings[0] = interned "a" and returns 1.
int32_t TagManager_InternTags(const char** strings, int32_t count, bool create)
{
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) {
        const char* text = strings[i];
        if (text == nullptr)
            continue;
        const char** found = g_TagNames != nullptr ? g_TagNames->Find(text) : nullptr;
        if (found != nullptr) {
            strings[n++] = *found;
        } else if (create && text[0] != 0) {
            if (g_TagNames == nullptr)
                MakeTables();
            // The copy is owned here and stays until TagManager_Free.
            char* copy = MemoryManager_StrDup(text);
            g_OwnedTagNames.push_back(copy);
            g_TagNames->Insert(copy, copy);
            strings[n++] = copy;
        }
    }
    return n;
}

AssetTagList* TagManager_GetAssetTags(int32_t index, int32_t type)
{
    if (g_AssetTags == nullptr)
        return nullptr;
    // The queries below read a key back as type in its top 8 bits and index in its low 24 bits.
    AssetTagList** found = g_AssetTags->Find(AssetTagKey(index, type));
    return found != nullptr ? *found : nullptr;
}

bool TagManager_AddAssetTags(int32_t index, int32_t type, const char** strings, int32_t count)
{
    if (index < 0)
        return false;
    // The list is made even when none of the texts ends up added.
    AssetTagList* list = GetOrMakeList(AssetTagKey(index, type));
    const int32_t n = TagManager_InternTags(strings, count, true);
    const int32_t before = list->count;
    for (int32_t i = 0; i < n; ++i) {
        const char* tag = strings[i];
        // Checking after each append also skips repeats within strings, so a list [a] given [a, b,
        // b] gains b once and returns true.
        if (tag == nullptr || ListHolds(list, tag))
            continue;
        if (list->count >= list->capacity) {
            // Grows once to hold every remaining new tag, not by a fixed step.
            const int32_t capacity = list->count + n;
            auto* grown = static_cast<const char**>(KILN_ALLOC(sizeof(char*) * size_t(capacity), true));
            if (list->count > 0)
                memcpy(grown, list->tags, sizeof(char*) * size_t(list->count));
            KILN_FREE(list->tags);
            list->tags = grown;
            list->capacity = capacity;
        }
        list->tags[list->count++] = tag;
    }
    return list->count > before;
}

bool TagManager_RemoveAssetTags(int32_t index, int32_t type, const char** strings, int32_t count)
{
    if (index < 0)
        return false;
    AssetTagList* list = TagManager_GetAssetTags(index, type);
    if (list == nullptr)
        return false;
    const int32_t n = TagManager_InternTags(strings, count, false);
    bool removed = false;
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t k = 0; k < list->count; ++k) {
            if (list->tags[k] == strings[i]) {
                // The last entry fills the hole, so tag order is not kept; only the first match of
                // each text is removed.
                list->tags[k] = list->tags[list->count - 1];
                --list->count;
                removed = true;
                break;
            }
        }
    }
    return removed;
}

bool TagManager_ClearAssetTags(int32_t index, int32_t type)
{
    if (index < 0)
        return false;
    AssetTagList* list = TagManager_GetAssetTags(index, type);
    if (list == nullptr)
        return false;
    // The list and its storage stay, and true is returned even when it was already empty.
    list->count = 0;
    return true;
}

bool TagManager_AssetHasTags(int32_t index, int32_t type, const char** strings, int32_t count, bool all)
{
    const AssetTagList* list = TagManager_GetAssetTags(index, type);
    if (list == nullptr)
        return false;
    const int32_t n = TagManager_InternTags(strings, count, false);
    // Any text that did not intern cannot be on a list, so an all-query fails at once.
    if (all && n < count)
        return false;
    // Only count 0 reaches here with all set, so "all of nothing" is true and "any of nothing" is
    // false.
    if (n == 0)
        return all;
    if (list->count == 0)
        return false;
    for (int32_t i = 0; i < n; ++i) {
        const bool has = ListHolds(list, strings[i]);
        if (all && !has)
            return false;
        if (!all && has)
            return true;
    }
    return all;
}

namespace {

template <typename T>
void Append(T*& items, int32_t& count, int32_t& capacity, T item)
{
    if (count == capacity) {
        // Starts at 256 entries and doubles after that.
        capacity = capacity == 0 ? 256 : capacity * 2;
        auto* grown = static_cast<T*>(KILN_ALLOC(sizeof(T) * size_t(capacity), false));
        if (count > 0)
            memcpy(grown, items, sizeof(T) * size_t(count));
        KILN_FREE(items);
        items = grown;
    }
    items[count++] = item;
}

bool ListHoldsAny(const AssetTagList* list, const char** tags, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        if (ListHolds(list, tags[i]))
            return true;
    }
    return false;
}

} // namespace

int32_t* TagManager_GetAssetIdsWithTags(const char** strings, int32_t type, int32_t count, int32_t* outCount)
{
    *outCount = 0;
    const int32_t n = TagManager_InternTags(strings, count, false);
    if (n == 0 || g_AssetTags == nullptr)
        return nullptr;
    int32_t* ids = nullptr;
    int32_t capacity = 0;
    for (auto& slot : *g_AssetTags) {
        const int32_t keyType = static_cast<int32_t>(uint32_t(slot.key) >> 24);
        // A type of -1 matches assets of every type; the result order follows the table's
        // iteration.
        if ((type == -1 || keyType == type) && ListHoldsAny(slot.value, strings, n))
            Append(ids, *outCount, capacity, slot.key & 0xFFFFFF);
    }
    return ids;
}

const char** TagManager_GetAssetNamesWithTags(const char** strings, int32_t count, int32_t* outCount)
{
    *outCount = 0;
    const int32_t n = TagManager_InternTags(strings, count, false);
    if (n == 0 || g_AssetTags == nullptr)
        return nullptr;
    const char** names = nullptr;
    int32_t capacity = 0;
    for (auto& slot : *g_AssetTags) {
        if (!ListHoldsAny(slot.value, strings, n))
            continue;
        const char* name = GetAssetByType(slot.key & 0xFFFFFF, static_cast<int32_t>(uint32_t(slot.key) >> 24));
        // Assets whose name lookup yields null are left out, so outCount can be smaller than the
        // number of matching lists.
        if (name != nullptr)
            Append(names, *outCount, capacity, name);
    }
    return names;
}

// ---- the built-ins --------------------------------------------------------------------------

namespace {

// The texts of a tag argument; false (console message written) when it is
// neither a string nor an array with element storage.
bool GetTagListArgument(RValue* args, int n, const char* name, std::vector<const char*>* out)
{
    out->clear();
    const RValue& v = args[n];
    const uint32_t kind = ValueKind(v);
    if (kind == VALUE_STRING) {
        // A string with no text counts as "", which only matches if "" is already an interned tag.
        out->push_back(v.pRefString != nullptr ? RefString_Text(v.pRefString) : "");
        return true;
    }
    if (kind == VALUE_ARRAY) {
        const RefDynamicArrayOfRValue* array = v.pArray;
        if (array == nullptr || array->m_items == nullptr) {
            ConsolePrintf("%s: array parameter %d invalid\n", name, n + 1);
            return false;
        }
        for (int32_t i = 0; i < array->m_length; ++i) {
            const RValue& e = array->m_items[i];
            // Non-string elements are skipped without a message.
            if (ValueKind(e) == VALUE_STRING)
                out->push_back(e.pRefString != nullptr ? RefString_Text(e.pRefString) : "");
        }
        return true;
    }
    ConsolePrintf("%s: parameter %d should be string or array of strings\n", name, n + 1);
    return false;
}

// The asset named by argument n: a name, or an index with the type at
// argument typeArg. False after raising the missing-type error.
bool GetAssetArgument(RValue* args, int argc, int n, int typeArg, const char* name, int32_t* index, int32_t* type)
{
    if (ValueKind(args[n]) == VALUE_STRING) {
        *index = FindAssetByName(GetArgString(args, n), type);
        // Tags key a script by its own index, not its call index.
        if (*type == ASSET_SCRIPT)
            *index -= 100000;
        return true;
    }
    // An index on its own is ambiguous, so the type argument must be present.
    if (argc <= typeArg) {
        RaiseRuntimeError("%s() - asset type argument is required", name);
        return false;
    }
    *index = GetArgInt32(args, n);
    *type = GetArgInt32(args, typeArg);
    return true;
}

void SetResultEmptyArray(RValue& result)
{
    // Array-returning built-ins call this first, so each early return still yields an empty array.
    SetResultNewArray(result);
}

void FillStrings(RValue& result, const char* const* texts, int32_t count)
{
    RefDynamicArrayOfRValue* array = result.pArray;
    // When the count is zero or the length cannot be set, the array stays empty.
    if (count <= 0 || !Array_SetLength(array, count))
        return;
    for (int32_t i = 0; i < count; ++i)
        MakeStringValue(&array->m_items[i], texts[i]);
}

void tag_get_asset_ids(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultEmptyArray(result);
    if (argc != 2) {
        RaiseRuntimeError("tag_get_asset_ids() - wrong number of arguments");
        return;
    }
    std::vector<const char*> tags;
    if (!GetTagListArgument(args, 0, "tag_get_asset_ids", &tags))
        return;
    const int32_t type = GetArgInt32(args, 1);
    int32_t count = 0;
    // Interning overwrites the first entries of tags with interned pointers; only count results
    // come back, and the caller releases the buffer.
    int32_t* ids = TagManager_GetAssetIdsWithTags(tags.data(), type, int32_t(tags.size()), &count);
    if (count > 0 && Array_SetLength(result.pArray, count)) {
        for (int32_t i = 0; i < count; ++i)
            SetReal(&result.pArray->m_items[i], ids[i]);
    }
    KILN_FREE(ids);
}

void tag_get_assets(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultEmptyArray(result);
    if (argc != 1) {
        RaiseRuntimeError("tag_get_assets() - wrong number of arguments");
        return;
    }
    std::vector<const char*> tags;
    if (!GetTagListArgument(args, 0, "tag_get_assets", &tags))
        return;
    int32_t count = 0;
    const char** names = TagManager_GetAssetNamesWithTags(tags.data(), int32_t(tags.size()), &count);
    FillStrings(result, names, count);
    KILN_FREE(names);
}

void asset_get_tags(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultEmptyArray(result);
    if (argc != 1 && argc != 2) {
        RaiseRuntimeError("tag_get_assets() - wrong number of arguments");
        return;
    }
    int32_t index, type;
    // Here the optional type sits at argument 1, since there is no tag argument.
    if (!GetAssetArgument(args, argc, 0, 1, "asset_get_tags", &index, &type))
        return;
    if (const AssetTagList* list = TagManager_GetAssetTags(index, type)) {
        // A null entry from the file names no tag and is left out.
        std::vector<const char*> texts;
        for (int32_t i = 0; i < list->count; ++i) {
            if (list->tags[i] != nullptr)
                texts.push_back(list->tags[i]);
        }
        FillStrings(result, texts.data(), int32_t(texts.size()));
    }
}

// The shared body of add, remove and the two queries: asset, tags, type.
template <typename Op>
void AssetTagsCall(RValue& result, int argc, RValue* args, const char* errorName, const char* consoleName, Op op)
{
    // Defaults to 0, so every early return reports 0.
    SetResultReal(result, 0.0);
    if (argc != 2 && argc != 3) {
        RaiseRuntimeError("%s() - wrong number of arguments", errorName);
        return;
    }
    int32_t index, type;
    if (!GetAssetArgument(args, argc, 0, 2, errorName, &index, &type))
        return;
    std::vector<const char*> tags;
    // consoleName labels console messages about the tag argument, while errorName labels runtime
    // errors.
    if (!GetTagListArgument(args, 1, consoleName, &tags))
        return;
    SetResultReal(result, op(index, type, tags.data(), int32_t(tags.size())) ? 1.0 : 0.0);
}

void asset_add_tags(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    AssetTagsCall(result, argc, args, "asset_add_tags", "asset_add_tags", TagManager_AddAssetTags);
}

void asset_remove_tags(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    AssetTagsCall(result, argc, args, "asset_remove_tags", "asset_remove_tags", TagManager_RemoveAssetTags);
}

void asset_has_tags(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // all = true requires every given tag to be on the asset.
    AssetTagsCall(result, argc, args, "asset_has_tag", "asset_has_tag",
                  [](int32_t i, int32_t t, const char** s, int32_t n) { return TagManager_AssetHasTags(i, t, s, n, true); });
}

void asset_has_any_tag(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // all = false asks whether at least one given tag is on the asset.
    AssetTagsCall(result, argc, args, "asset_has_any_tag", "asset_has_tag", [](int32_t i, int32_t t, const char** s, int32_t n) {
        return TagManager_AssetHasTags(i, t, s, n, false);
    });
}

void asset_clear_tags(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, 0.0);
    if (argc != 1 && argc != 2) {
        RaiseRuntimeError("asset_clear_tags() - wrong number of arguments");
        return;
    }
    int32_t index, type;
    if (!GetAssetArgument(args, argc, 0, 1, "asset_clear_tags", &index, &type))
        return;
    SetResultReal(result, TagManager_ClearAssetTags(index, type) ? 1.0 : 0.0);
}

// The third field goes to RegisterBuiltin as the argument count, and each body also checks argc
// itself.
const BuiltinEntry kTagBuiltins[] = {
    {"tag_get_asset_ids", tag_get_asset_ids, 2}, {"tag_get_assets", tag_get_assets, 1},
    {"asset_get_tags", asset_get_tags, 1},       {"asset_add_tags", asset_add_tags, 2},
    {"asset_remove_tags", asset_remove_tags, 2}, {"asset_has_tags", asset_has_tags, 2},
    {"asset_has_any_tag", asset_has_any_tag, 2}, {"asset_clear_tags", asset_clear_tags, 1},
};

} // namespace

void RegisterTagBuiltins()
{
    for (const BuiltinEntry& e : kTagBuiltins)
        RegisterBuiltin(e.name, e.function, e.argc);
}
