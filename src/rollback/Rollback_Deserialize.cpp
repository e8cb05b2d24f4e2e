// Reading the instance section back: into the world (restore, with the
// resurrection of instances whose destruction was deferred), into detached
// instances (the differ and the state summary), and preference values.
//
// A restore reads the section twice: first it checks all of it, every read
// against the bytes left, making the values that are neither plain numbers
// nor strings as fresh objects that nothing in the world reaches yet; only
// when all of it is sound (and every instance it names will be there) does
// it read the checked bytes again into the world. A failing load leaves
// behind only unreachable objects for the collector.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/Hash.h"
#include "foundation/Support_Bytes.h"
#include "rollback/Rollback_StateFormat.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_Object.h"
#include "script/Function_Value.h"
#include "sequence/AnimCurve.h"
#include "sequence/Sequence_Manager.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Class.h"
#include "vm/Script_Main.h"
#include "world/Command_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Main.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/Room_Seams.h"

namespace {

// The length of the zero-terminated text at p, looking at most at left
// bytes; left when there is no zero among them. Short texts (most
// variables') are scanned eight bytes at a time without a library call.
inline size_t TextLength(const uint8_t* p, size_t left)
{
    size_t n = 0;
    for (; n + 8 <= left && n < 64; n += 8) {
        uint64_t w;
        memcpy(&w, p + n, 8);
        // The lowest set bit marks the first zero byte (little-endian).
        const uint64_t zero = Bytes_ZeroBits(w);
        if (zero != 0)
            return n + size_t(__builtin_ctzll(zero) >> 3);
    }
    const void* found = n < left ? memchr(p + n, 0, left - n) : nullptr;
    return found != nullptr ? size_t(static_cast<const uint8_t*>(found) - p) : left;
}

// Whether the text at bytes (before end) is the n bytes of held: the same
// bytes, none of them zero, and a zero after them, so that the text a scan
// for its end reads is held's. Short texts by two overlapping loads each.
// Word's size to twice that bytes compared by two overlapping loads of a
// word from each side; with kNoZero, none of held's bytes may be zero.
template <typename Word, bool kNoZero>
inline bool SameByEnds(const char* held, const uint8_t* bytes, size_t n)
{
    Word h0, h1, b0, b1;
    memcpy(&h0, held, sizeof(Word));
    memcpy(&b0, bytes, sizeof(Word));
    memcpy(&h1, held + n - sizeof(Word), sizeof(Word));
    memcpy(&b1, bytes + n - sizeof(Word), sizeof(Word));
    Word differ = (h0 ^ b0) | (h1 ^ b1);
    if constexpr (kNoZero)
        differ |= Bytes_ZeroBits(h0) | Bytes_ZeroBits(h1);
    return differ == 0;
}
inline bool IsHeldText(const char* held, size_t n, const uint8_t* bytes, const uint8_t* end)
{
    if (n >= size_t(end - bytes) || bytes[n] != 0)
        return false;
    if (n >= 8 && n <= 16)
        return SameByEnds<uint64_t, true>(held, bytes, n);
    if (n >= 4 && n < 8)
        return SameByEnds<uint32_t, true>(held, bytes, n);
    if (n < 4) {
        for (size_t k = 0; k < n; ++k)
            if (held[k] == 0 || uint8_t(held[k]) != bytes[k])
                return false;
        return true;
    }
    return memcmp(held, bytes, n) == 0 && memchr(held, 0, n) == nullptr;
}

// Bytes with a cursor; every read is checked against the bytes left, and the
// first failure's message is kept.
class CheckedReader {
public:
    CheckedReader(const uint8_t* data, size_t size, size_t pos) : data_(data), size_(size), pos_(pos) {}

    bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (message_.empty()) {
            char text[1024];
            va_list args;
            va_start(args, format);
            vsnprintf(text, sizeof text, format, args);
            va_end(args);
            message_ = text;
        }
        return false;
    }
    bool Need(size_t n)
    {
        if (pos_ <= size_ && size_ - pos_ >= n)
            return true;
        return Fail("Rollback state truncated at byte %d.", static_cast<int32_t>(pos_));
    }
    template <typename T>
    bool Get(T* v)
    {
        if (!Need(sizeof(T)))
            return false;
        memcpy(v, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return true;
    }
    bool GetFloats(float* out, size_t n)
    {
        if (!Need(4 * n))
            return false;
        memcpy(out, data_ + pos_, 4 * n);
        pos_ += 4 * n;
        return true;
    }
    // A zero-terminated text inside the bytes.
    bool String(const char** text, size_t* length)
    {
        const size_t left = Left();
        const size_t n = TextLength(data_ + pos_, left);
        if (n == left)
            return Fail("Rollback state truncated at byte %d.", static_cast<int32_t>(pos_));
        *text = reinterpret_cast<const char*>(data_ + pos_);
        *length = n;
        pos_ += n + 1;
        return true;
    }
    // A count whose items take at least each bytes: checked against the
    // bytes left before anything is made for them.
    bool Count(int32_t* n, size_t each)
    {
        const size_t at = pos_;
        if (!Get(n))
            return false;
        if (*n < 0)
            return Fail("Rollback state has a negative count %d at byte %d.", *n, static_cast<int32_t>(at));
        // (A product, not a quotient: a count is below 2^31 and each item a
        // few hundred bytes at most, so it cannot overflow.)
        if (uint64_t(*n) * each > size_ - pos_)
            return Fail("Rollback state truncated at byte %d.", static_cast<int32_t>(size_));
        return true;
    }

    size_t Position() const { return pos_; }
    // The bytes at the cursor and how many are left, for reads that check
    // the room themselves; Skip moves past bytes so checked.
    const uint8_t* Here() const { return data_ + pos_; }
    size_t Left() const { return pos_ <= size_ ? size_ - pos_ : 0; }
    void Skip(size_t n) { pos_ += n; }
    void Seek(size_t at) { pos_ = at; }
    bool Failed() const { return !message_.empty(); }
    const std::string& Message() const { return message_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_;
    std::string message_;
};

inline bool FitsInt32(float v)
{
    return RollbackFormat_FitsInt32(v);
}

struct PendingInstance {
    RValue* target;
    int32_t id;
    int32_t object;
};

// Which instances a reference may name once the load is applied.
using LiveTest = bool (*)(CInstance* instance, void* context);

class RollbackDeserializer {
public:
    RollbackDeserializer(CheckedReader& in, const int32_t* ids, int32_t idCount, int32_t maxDepth, bool prefs,
                         bool registerCurves)
        : in_(in), ids_(ids), idCount_(idCount), maxDepth_(maxDepth), prefs_(prefs), registerCurves_(registerCurves)
    {
    }

    bool ReadValue(CInstance* owner, VXObjectBase* container, RValue* target, int32_t depth);
    // An instance record's variable value (depth 1) into target, which is
    // undefined. A struct, array or other object met before in the section
    // (tag 1), as values that many instances share are, takes one look at
    // its bytes; anything else, and any fault, is read by ReadValue from the
    // same position.
    bool ReadRecordValue(CInstance* owner, RValue* target)
    {
        // kind word, null flag, object kind, tag, index: 17 bytes; an array
        // has neither null flag nor object kind.
        const uint8_t* p = in_.Here();
        if (in_.Left() >= 17) {
            uint32_t word;
            memcpy(&word, p, 4);
            int32_t kind = -1;
            size_t at = 4;
            if (word == VALUE_OBJECT) {
                int32_t isNull;
                memcpy(&isNull, p + 4, 4);
                memcpy(&kind, p + 8, 4);
                if (isNull != 0 || kind == OBJECT_KIND_INSTANCE)
                    kind = -1;
                at = 12;
            } else if (word == VALUE_ARRAY) {
                kind = OBJECT_KIND_ARRAY;
            }
            if (kind != -1 && p[at] == kRollbackTagSeen) {
                int32_t index;
                memcpy(&index, p + at + 1, 4);
                // Mostly the object met just before (the one many
                // instances share).
                VXObjectBase** entry = index == lastIndex_ && lastEntry_ != nullptr ? lastEntry_ : objects_.Find(index);
                if (entry != nullptr && (*entry)->m_kind == kind) {
                    lastIndex_ = index;
                    lastEntry_ = entry;
                    if (word == VALUE_ARRAY) {
                        RValue shared;
                        shared.pArray = static_cast<RefDynamicArrayOfRValue*>(*entry);
                        shared.flags = 0;
                        shared.kind = VALUE_ARRAY;
                        CopyValue(target, &shared);
                    } else {
                        target->pObj = *entry;
                    }
                    target->kind = word;
                    in_.Skip(at + 5);
                    return true;
                }
            }
        }
        return ReadValue(owner, owner, target, 1);
    }
    // The variables of a new object: s32 count, then (id, value) pairs with
    // ascending ids.
    bool ReadVariables(CInstance* owner, VXObjectBase* object, int32_t depth);
    bool ResolvePendingInstances(LiveTest live, void* context);
    // A failed read: the curves it registered leave the curve table.
    void Undo()
    {
        for (CAnimCurve* curve : curves_)
            CurveList_RemoveCurve(curve);
        curves_.clear();
    }

private:
    bool ReadArray(CInstance* owner, VXObjectBase* container, RValue* target, uint32_t kindWord, int32_t depth);
    bool ReadObject(CInstance* owner, VXObjectBase* container, RValue* target, uint32_t kindWord, int32_t depth);
    // The tag of an array or object: *found is an object to use as it is
    // (tags 1 and 2), else *made is a new one whose body follows (tags 0 and 3).
    bool ReadReference(CInstance* owner, VXObjectBase* container, int32_t kind, VXObjectBase** found,
                       VXObjectBase** made, int32_t depth);
    VXObjectBase* CreateObjectOfKind(int32_t kind, VXObjectBase* container, int32_t constructor);
    bool ReadPoint(CCurvePoint* p)
    {
        float f[6];
        if (!in_.GetFloats(f, 6))
            return false;
        p->m_x = f[0];
        p->m_value = f[1];
        p->m_handleInX = f[2];
        p->m_handleInY = f[3];
        p->m_handleOutX = f[4];
        p->m_handleOutY = f[5];
        return true;
    }
    bool ReadChannel(CAnimCurveChannel* c);
    void Enter(int32_t index, VXObjectBase* object)
    {
        lastEntry_ = nullptr;  // an insert may move the entries
        if (VXObjectBase** slot = objects_.Find(index))
            *slot = object;
        else
            objects_.Insert(index, object);
    }

    CheckedReader& in_;
    const int32_t* ids_;
    int32_t idCount_;
    int32_t maxDepth_;
    bool prefs_;
    bool registerCurves_;
    Hash<int32_t, VXObjectBase*> objects_;
    // The entry ReadRecordValue found last, and its index.
    VXObjectBase** lastEntry_ = nullptr;
    int32_t lastIndex_ = 0;
    std::vector<PendingInstance> pending_;
    std::vector<CAnimCurve*> curves_;
};

// Store of an object reference into a container: the collector hears of it.
void Connect(VXObjectBase* container, const RValue* value)
{
    const uint32_t kind = ValueKind(*value);
    if ((kind == VALUE_OBJECT || kind == VALUE_ARRAY) && value->ptr != nullptr)
        GC_WriteBarrier(container, value->pObj);
}

bool RollbackDeserializer::ReadValue(CInstance* owner, VXObjectBase* container, RValue* target, int32_t depth)
{
    SetUndefined(target);
    if (depth > maxDepth_)
        return in_.Fail("Rollback state nests deeper than %d.", maxDepth_);
    uint32_t word;
    if (!in_.Get(&word))
        return false;
    // Only the data structures' marks may ride above the kind.
    if ((word & ~KIND_MASK & ~(KIND_MARK_LIST | KIND_MARK_MAP)) != 0)
        return in_.Fail("Invalid RValue in deserialisation.");
    switch (word & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_BOOL:
        if (!in_.Get(&target->val))
            return false;
        target->kind = word;
        return true;
    case VALUE_STRING: {
        const char* text = nullptr;
        size_t length = 0;
        if (!in_.String(&text, &length))
            return false;
        if (length == 1 && text[0] == kRollbackNoText[0])
            target->pRefString = nullptr;
        else
            target->pRefString = RefString_CreateBytes(text, length);
        target->kind = word;
        return true;
    }
    case VALUE_ARRAY:
        return ReadArray(owner, container, target, word, depth);
    case VALUE_PTR:
    case VALUE_INT64: {
        uint64_t bits;
        if (!in_.Get(&bits))
            return false;
        // An address from another player must never become a pointer here.
        if (prefs_ && (word & KIND_MASK) == VALUE_PTR)
            return true;
        target->v64 = static_cast<int64_t>(bits);
        target->kind = word;
        return true;
    }
    case VALUE_UNDEFINED:
    case VALUE_NULL:
        target->kind = word;
        return true;
    case VALUE_OBJECT:
        return ReadObject(owner, container, target, word, depth);
    case VALUE_INT32:
        if (!in_.Get(&target->v32))
            return false;
        target->kind = word;
        return true;
    case VALUE_REF: {
        int32_t n;
        if (!in_.Get(&n))
            return false;
        int32_t id = n;
        if (idCount_ > 0) {
            if (n < 0 || n >= idCount_)
                return in_.Fail(
                    "Instance mapping is enabled but we tried to deserialise an out of range index. %d is not in "
                    "[0, %d].",
                    n, idCount_);
            id = ids_[n];
        }
        target->v64 = static_cast<int64_t>((uint64_t(0x7FF80000u) << 32) | uint32_t(id));
        target->kind = word;
        return true;
    }
    default:
        return in_.Fail("Invalid RValue in deserialisation.");
    }
}

bool RollbackDeserializer::ReadReference(CInstance* owner, VXObjectBase* container, int32_t kind,
                                         VXObjectBase** found, VXObjectBase** made, int32_t depth)
{
    *found = *made = nullptr;
    uint8_t tag;
    if (!in_.Get(&tag))
        return false;
    switch (tag) {
    case kRollbackTagFirst:
    case kRollbackTagNone: {
        int32_t index = 0, constructor = -1;
        if (tag == kRollbackTagFirst && !in_.Get(&index))
            return false;
        if (kind == OBJECT_KIND_STRUCT && !in_.Get(&constructor))
            return false;
        if (kind == OBJECT_KIND_SCRIPTREF) {
            int32_t function, hasSelf;
            if (!in_.Get(&function))
                return false;
            if (!Method_IsValidFunctionIndex(function))
                return in_.Fail("Rollback state names no function %d (malformed input?).", function);
            RValue method;
            Method_FromIndex(&method, function, container, container);
            if (ValueKind(method) != VALUE_OBJECT || method.pObj == nullptr)
                return in_.Fail("Rollback state names no function %d (malformed input?).", function);
            auto* ref = static_cast<CScriptRef*>(method.pObj);
            GC_WriteBarrier(container, ref);
            if (tag == kRollbackTagFirst)
                Enter(index, ref);
            *made = ref;
            if (!in_.Get(&hasSelf))
                return false;
            ReleaseValue(&ref->m_boundSelf);
            SetUnset(&ref->m_boundSelf);
            if (hasSelf != 0) {
                if (!ReadValue(owner, ref, &ref->m_boundSelf, depth + 1))
                    return false;
                Connect(ref, &ref->m_boundSelf);
            }
            return true;
        }
        VXObjectBase* object = CreateObjectOfKind(kind, container, constructor);
        if (object == nullptr)
            return false;
        if (tag == kRollbackTagFirst)
            Enter(index, object);
        *made = object;
        return true;
    }
    case kRollbackTagSeen: {
        int32_t index;
        if (!in_.Get(&index))
            return false;
        VXObjectBase** entry = objects_.Find(index);
        if (entry == nullptr)
            return in_.Fail("RefID %d has no object (malformed input?).", index);
        // An index of another kind of object would be read as the wrong class.
        if ((*entry)->m_kind != kind)
            return in_.Fail("RefID %d has no object of kind %d (malformed input?).", index, kind);
        *found = *entry;
        return true;
    }
    case kRollbackTagOwner:
        if (owner == nullptr || prefs_ || kind == OBJECT_KIND_ARRAY)
            return in_.Fail("Invalid ReferenceKind %d (malformed input?).", tag);
        *found = owner;
        return true;
    default:
        return in_.Fail("Invalid ReferenceKind %d (malformed input?).", tag);
    }
}

VXObjectBase* RollbackDeserializer::CreateObjectOfKind(int32_t kind, VXObjectBase* container, int32_t constructor)
{
    VXObjectBase* object = nullptr;
    switch (kind) {
    case OBJECT_KIND_STRUCT: {
        CScript* script = nullptr;
        if (constructor != -1) {
            script = constructor >= 100000 && constructor < 500000 ? GetScript(constructor - 100000) : nullptr;
            if (script == nullptr || script->m_pCode == nullptr) {
                in_.Fail("Rollback state names no constructor %d (malformed input?).", constructor);
                return nullptr;
            }
        }
        object = AllocObject(g_StructSlotCountHint, VALUE_UNSET, OBJECT_KIND_STRUCT);
        InitGenericObject(object);
        if (script == nullptr) {
            object->m_class = "___struct___";
        } else {
            VXObjectBase* statics = script->m_pCode->GetStatics();
            object->m_prototype = statics;
            object->m_class = script->m_pName;
            GC_WriteBarrier(object, statics);
        }
        break;
    }
    case OBJECT_KIND_ARRAY:
        object = CreateArray();
        break;
    case OBJECT_KIND_ANIMCURVE:
        if (registerCurves_) {
            CAnimCurve* curve = CurveList_NewCurve();
            if (curve == nullptr) {
                in_.Fail("No idea how to create OBJECT_KIND=%d.", kind);
                return nullptr;
            }
            curves_.push_back(curve);
            object = curve;
        } else {
            object = new CAnimCurve();
        }
        break;
    case OBJECT_KIND_ANIMCURVECHANNEL:
        object = new CAnimCurveChannel();
        break;
    case OBJECT_KIND_ANIMCURVEPOINT:
        object = new CCurvePoint();
        break;
    default:
        in_.Fail("No idea how to create OBJECT_KIND=%d.", kind);
        return nullptr;
    }
    GC_WriteBarrier(container, object);
    return object;
}

bool RollbackDeserializer::ReadArray(CInstance* owner, VXObjectBase* container, RValue* target, uint32_t kindWord,
                                     int32_t depth)
{
    VXObjectBase *found, *made;
    if (!ReadReference(owner, container, OBJECT_KIND_ARRAY, &found, &made, depth))
        return false;
    if (found != nullptr) {
        RValue shared;
        shared.pArray = static_cast<RefDynamicArrayOfRValue*>(found);
        shared.flags = 0;
        shared.kind = VALUE_ARRAY;
        CopyValue(target, &shared);
        target->kind = kindWord;
        return true;
    }
    auto* array = static_cast<RefDynamicArrayOfRValue*>(made);
    target->pArray = array;  // takes the creation's count
    target->kind = kindWord;
    int32_t length;
    if (!in_.Count(&length, 4))
        return false;
    if (!Array_SetLength(array, length))
        return in_.Fail("Rollback state array of %d items is too long.", length);
    for (int32_t i = 0; i < length; ++i) {
        if (!ReadValue(owner, array, &array->m_items[i], depth + 1))
            return false;
        Connect(array, &array->m_items[i]);
    }
    return true;
}

bool RollbackDeserializer::ReadChannel(CAnimCurveChannel* c)
{
    const char* name = nullptr;
    size_t length = 0;
    int32_t points;
    if (!in_.String(&name, &length) || !in_.Get(&c->m_type) || !in_.Get(&c->m_iterations) ||
        !in_.Count(&points, 24))
        return false;
    c->SetName(name);
    for (int32_t k = 0; k < points; ++k) {
        auto* p = new CCurvePoint();
        c->m_points.push_back(p);
        GC_WriteBarrier(c, p);
        if (!ReadPoint(p))
            return false;
    }
    c->m_samples.clear();
    return true;
}

bool RollbackDeserializer::ReadObject(CInstance* owner, VXObjectBase* container, RValue* target, uint32_t kindWord,
                                      int32_t depth)
{
    int32_t isNull, kind;
    if (!in_.Get(&isNull))
        return false;
    target->pObj = nullptr;
    target->kind = kindWord;
    if (isNull != 0)
        return true;
    if (!in_.Get(&kind))
        return false;
    if (kind == OBJECT_KIND_INSTANCE) {
        int32_t id, object;
        if (!in_.Get(&id) || !in_.Get(&object))
            return false;
        if (prefs_) {  // no instance is looked up by an id another player chose
            SetUndefined(target);
            return true;
        }
        if (id == -1) {
            if (owner == nullptr)
                return in_.Fail("Rollback state refers to its own instance outside an instance record.");
            target->pObj = owner;
            return true;
        }
        pending_.push_back({target, id, object});
        return true;
    }
    VXObjectBase *found, *made;
    if (!ReadReference(owner, container, kind, &found, &made, depth))
        return false;
    if (found != nullptr) {
        target->pObj = found;
        return true;
    }
    target->pObj = made;
    switch (kind) {
    case OBJECT_KIND_ANIMCURVEPOINT:
        if (!ReadPoint(static_cast<CCurvePoint*>(made)))
            return false;
        break;
    case OBJECT_KIND_ANIMCURVECHANNEL:
        if (!ReadChannel(static_cast<CAnimCurveChannel*>(made)))
            return false;
        break;
    case OBJECT_KIND_ANIMCURVE: {
        auto* curve = static_cast<CAnimCurve*>(made);
        const char* name = nullptr;
        size_t length = 0;
        int32_t channels, flag;
        if (!in_.String(&name, &length) || !in_.Count(&channels, 13) || !in_.Get(&flag))
            return false;
        curve->SetName(name);
        curve->m_loadedFromDataFile = flag != 0;
        for (int32_t k = 0; k < channels; ++k) {
            auto* c = new CAnimCurveChannel();
            curve->m_channels.push_back(c);
            GC_WriteBarrier(curve, c);
            if (!ReadChannel(c))
                return false;
        }
        break;
    }
    default:
        break;
    }
    return ReadVariables(owner, made, depth);
}

bool RollbackDeserializer::ReadVariables(CInstance* owner, VXObjectBase* object, int32_t depth)
{
    int32_t count;
    if (!in_.Count(&count, 8))
        return false;
    int32_t previous = -1;
    for (int32_t k = 0; k < count; ++k) {
        const size_t at = in_.Position();
        int32_t id;
        if (!in_.Get(&id))
            return false;
        if (id <= previous || id > VARIABLE_ID_MAX)
            return in_.Fail("Rollback state variable %d at byte %d is out of order.", id, static_cast<int32_t>(at));
        previous = id;
        RValue* slot = object->FindOrAllocSlot(id);
        ReleaseValue(slot);
        PushContextStack(object);
        const bool ok = ReadValue(owner, object, slot, depth + 1);
        PopContextStack(1);
        if (!ok)
            return false;
        Connect(object, slot);
    }
    return true;
}

bool RollbackDeserializer::ResolvePendingInstances(LiveTest live, void* context)
{
    for (const PendingInstance& p : pending_) {
        CInstance* instance = InstanceIdMap_Find(p.id);
        if (instance == nullptr || !live(instance, context))
            return in_.Fail("Couldn't find instance %d of object %d (%s) referenced in rollback data.", p.id,
                            p.object, Object_GetName(p.object));
        p.target->pObj = instance;
    }
    pending_.clear();
    return true;
}

// ---- instance records ---------------------------------------------------------------------------

// A record's sprite, image, blend, mask, depth and motion fields and its
// persistence: 32 words, which PlaceFields places.
constexpr size_t kPlacedFieldsBytes = 4 * 32;
static_assert(size_t(kRollbackRecordHead) == 8 + kPlacedFieldsBytes + 12 * 4, "flags, object, placed fields, alarms");

// Whether the placed fields' depth (the thirteenth word) and image index
// (the fifth) are whole numbers, as a restore needs them.
inline bool PlacedWholeNumbers(const uint8_t* placed)
{
    float imageIndex, depth;
    memcpy(&imageIndex, placed + 4 * 4, 4);
    memcpy(&depth, placed + 4 * 12, 4);
    return FitsInt32(depth) && FitsInt32(imageIndex);
}

struct ParsedRecord {
    uint32_t flags = 0;
    int32_t object = 0;
    uint8_t placed[kPlacedFieldsBytes] = {};
    int32_t alarms[12] = {};
    bool hasPath = false;
    PathTimelineState path;
    int32_t layer = -1;
    int16_t mouseOver = 0;
    float lastImageNumber = -1;
};

// Where a restore keeps what its check made: the values its records hold
// that are not plain numbers or strings
// (those are read again from the bytes when applied), each with the byte
// position after it. The values lie in chunks that never move while the
// restore runs (pending instance references point into them); a store is
// kept between restores so that its room is made once.
class RecordStore {
public:
    std::vector<RValue*> values;
    std::vector<size_t> valueEnds;
    const uint8_t* end = nullptr;  // the end of the bytes

    // The length of each record variable's string, in section order, as a
    // check found it (a checked restore's walk then compares a cell's text
    // with the bytes without looking for their end). Written through a
    // pointer into room made for a record's variables before they are read.
    // The lengths follow one 0 of their own, so that a check may look at the
    // length noted a stride back (GuessStride) from any of them.
    size_t* Lengths(size_t room)
    {
        if (1 + lengthCount_ + room > lengthCapacity_) {
            size_t capacity = lengthCapacity_ < 1024 ? 1024 : lengthCapacity_;
            while (capacity < 1 + lengthCount_ + room)
                capacity *= 2;
            std::unique_ptr<size_t[]> grown(new size_t[capacity]);
            grown[0] = 0;
            if (lengthCount_ > 0)
                memcpy(grown.get() + 1, lengths_.get() + 1, lengthCount_ * sizeof(size_t));
            lengths_ = std::move(grown);
            lengthCapacity_ = capacity;
        }
        return lengths_.get() + 1 + lengthCount_;
    }
    // The lengths noted from the last Lengths up to end are kept.
    void KeepLengths(const size_t* end)
    {
        const size_t count = size_t(end - (lengths_.get() + 1));
        recordStrings_ = count - lengthCount_;
        lengthCount_ = count;
    }
    const size_t* FirstLength() const { return lengths_.get() + 1; }
    // How far back from a record's strings the check looks for the length
    // it guesses: to the same string of the record before, which mostly
    // holds as many strings (records of one object), else to the string
    // just before. Never past the leading 0.
    size_t GuessStride() const { return recordStrings_ > 0 ? recordStrings_ : 1; }

    // One value, undefined. Mostly the current chunk has room.
    RValue* TakeValue()
    {
        if (current_ < chunks_.size()) {
            Chunk& chunk = chunks_[current_];
            if (chunk.used < chunk.size) {
                RValue* value = chunk.values.get() + chunk.used++;
                SetUndefined(value);
                values.push_back(value);
                return value;
            }
        }
        return TakeValueFromNextChunk();
    }
    __attribute__((noinline)) RValue* TakeValueFromNextChunk()
    {
        while (current_ < chunks_.size() && chunks_[current_].used == chunks_[current_].size)
            ++current_;
        if (current_ == chunks_.size()) {
            Chunk chunk;
            chunk.size = 4096;
            chunk.values.reset(new RValue[chunk.size]);
            chunks_.push_back(std::move(chunk));
        }
        Chunk& chunk = chunks_[current_];
        RValue* value = chunk.values.get() + chunk.used++;
        SetUndefined(value);
        values.push_back(value);
        return value;
    }
    // Releases what the values still hold and empties the store.
    void Clear()
    {
        for (RValue* value : values)
            ReleaseValue(value);
        values.clear();
        valueEnds.clear();
        lengthCount_ = 0;
        recordStrings_ = 0;
        for (Chunk& chunk : chunks_)
            chunk.used = 0;
        current_ = 0;
    }

private:
    struct Chunk {
        std::unique_ptr<RValue[]> values;
        size_t size = 0;
        size_t used = 0;
    };
    std::vector<Chunk> chunks_;
    size_t current_ = 0;
    std::unique_ptr<size_t[]> lengths_;
    size_t lengthCount_ = 0, lengthCapacity_ = 0;
    size_t recordStrings_ = 0;  // the strings of the record kept last
};

// The store of the running restore: the kept one, or one of its own when a
// restore runs inside another (a clean-up event of a removed instance).
class StoreLease {
public:
    StoreLease()
    {
        // Made once and never freed, as restores may run until the process ends.
        static auto* kept = new RecordStore;
        static bool busy = false;
        if (busy) {
            owned_ = std::make_unique<RecordStore>();
            store_ = owned_.get();
        } else {
            busy_ = &busy;
            busy = true;
            store_ = kept;
        }
    }
    ~StoreLease()
    {
        store_->Clear();
        if (busy_ != nullptr)
            *busy_ = false;
    }
    StoreLease(const StoreLease&) = delete;
    StoreLease& operator=(const StoreLease&) = delete;
    RecordStore& operator*() { return *store_; }

private:
    RecordStore* store_ = nullptr;
    std::unique_ptr<RecordStore> owned_;
    bool* busy_ = nullptr;
};

// The fields of one record, up to its variables; the variables are read into
// the record (restore) or straight into the instance (detached).
bool ParseFieldsChecked(CheckedReader& in, ParsedRecord& r);

// A record's fields take at most this many bytes: the head, the path flag,
// a path record, the layer, the mouse-over state and the image count.
constexpr size_t kRecordFieldsMax = size_t(kRollbackRecordHead) + 4 + 13 * 4 + 4 + 2 + 4;

template <typename T>
const uint8_t* Take(const uint8_t* p, T* v)
{
    memcpy(v, p, sizeof(T));
    return p + sizeof(T);
}

// A 4-byte field of the record straight into the instance's field of that
// size.
template <typename T>
const uint8_t* TakeField(const uint8_t* p, T* field)
{
    static_assert(sizeof(T) == 4, "record fields are 4 bytes");
    return Take(p, field);
}

// A record's path and time-line fields, in their order.
const uint8_t* TakePath(const uint8_t* p, PathTimelineState* t)
{
    p = Take(p, &t->pathIndex);
    p = Take(p, &t->pathPosition);
    p = Take(p, &t->pathPositionPrevious);
    p = Take(p, &t->pathSpeed);
    p = Take(p, &t->pathScale);
    p = Take(p, &t->pathOrientation);
    p = Take(p, &t->pathEndAction);
    p = Take(p, &t->pathXStart);
    p = Take(p, &t->pathYStart);
    p = Take(p, &t->timelineIndex);
    p = Take(p, &t->timelinePrevious);
    p = Take(p, &t->timelinePosition);
    p = Take(p, &t->timelineSpeed);
    return p;
}

bool ParseFields(CheckedReader& in, ParsedRecord& r)
{
    // Where the longest record fits in the bytes left, one check covers all
    // its reads; near the end each read is checked, so that a cut record
    // names the byte where it stops.
    if (in.Left() < kRecordFieldsMax)
        return ParseFieldsChecked(in, r);
    const size_t start = in.Position();
    const uint8_t* p = in.Here();
    p = Take(p, &r.flags);
    p = Take(p, &r.object);
    memcpy(r.placed, p, sizeof r.placed);
    p += sizeof r.placed;
    memcpy(r.alarms, p, sizeof r.alarms);
    p += sizeof r.alarms;
    int32_t hasPath;
    p = Take(p, &hasPath);
    r.hasPath = hasPath != 0;
    if (r.hasPath)
        p = TakePath(p, &r.path);
    p = Take(p, &r.layer);
    p = Take(p, &r.mouseOver);
    p = Take(p, &r.lastImageNumber);
    in.Skip(size_t(p - in.Here()));
    if (!PlacedWholeNumbers(r.placed))
        return in.Fail("Rollback state record at byte %d has a depth or image index that is no whole number.",
                       static_cast<int32_t>(start));
    return true;
}

// Checks a record's fields where a restore reads them (ParseFields' checks,
// without a parsed copy: a restore reads the fields again from the bytes).
bool CheckFields(CheckedReader& in)
{
    if (in.Left() < kRecordFieldsMax) {
        ParsedRecord r;
        return ParseFieldsChecked(in, r);
    }
    // Flags and object, then the placed fields; the path flag ends the head.
    const size_t start = in.Position();
    const uint8_t* p = in.Here();
    int32_t hasPath;
    memcpy(&hasPath, p + kRollbackRecordHead, 4);
    const bool whole = PlacedWholeNumbers(p + 8);
    in.Skip(size_t(kRollbackRecordHead) + 4 + (hasPath != 0 ? 13 * 4 : 0) + 4 + 2 + 4);
    if (!whole)
        return in.Fail("Rollback state record at byte %d has a depth or image index that is no whole number.",
                       static_cast<int32_t>(start));
    return true;
}

bool ParseFieldsChecked(CheckedReader& in, ParsedRecord& r)
{
    const size_t start = in.Position();
    int32_t hasPath = 0;
    if (!in.Get(&r.flags) || !in.Get(&r.object) || !in.Get(&r.placed))
        return false;
    for (int32_t& alarm : r.alarms)
        if (!in.Get(&alarm))
            return false;
    if (!in.Get(&hasPath))
        return false;
    r.hasPath = hasPath != 0;
    if (r.hasPath) {
        PathTimelineState& p = r.path;
        if (!in.Get(&p.pathIndex) || !in.Get(&p.pathPosition) || !in.Get(&p.pathPositionPrevious) ||
            !in.Get(&p.pathSpeed) || !in.Get(&p.pathScale) || !in.Get(&p.pathOrientation) ||
            !in.Get(&p.pathEndAction) || !in.Get(&p.pathXStart) || !in.Get(&p.pathYStart) ||
            !in.Get(&p.timelineIndex) || !in.Get(&p.timelinePrevious) || !in.Get(&p.timelinePosition) ||
            !in.Get(&p.timelineSpeed))
            return false;
    }
    if (!in.Get(&r.layer) || !in.Get(&r.mouseOver) || !in.Get(&r.lastImageNumber))
        return false;
    if (!PlacedWholeNumbers(r.placed))
        return in.Fail("Rollback state record at byte %d has a depth or image index that is no whole number.",
                       static_cast<int32_t>(start));
    return true;
}

float Clamp01(float v)
{
    if (!(v >= 0))  // NaN as well
        return 0;
    return v > 1 ? 1 : v;
}

// The bits that say where the instance sits in this run's lists, and the
// managed bit its object gives it, stay the live instance's; a record never
// makes an instance marked or deferred.
constexpr uint32_t kKeptFlags =
    IF_ON_LAYER | IF_IN_TREE | IF_CHANGE_PENDING | IF_IN_DEACTIVATED_LIST | IF_DEACTIVATED | IF_MANAGED;

// Fields that follow one another in a record and lie next to one another in
// the instance, in the record's order (held so by the format's asserts),
// move as one block: where each block starts in the instance.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr size_t kSpriteAt = offsetof(CInstance, i_spriteindex);
constexpr size_t kImageIndexAt = offsetof(CInstance, i_imageindex);
constexpr size_t kScaleXAt = offsetof(CInstance, i_imagescalex);
constexpr size_t kDepthAt = offsetof(CInstance, i_depth);
constexpr size_t kXAt = offsetof(CInstance, i_x);
constexpr size_t kXStartAt = offsetof(CInstance, i_xstart);
constexpr size_t kXPreviousAt = offsetof(CInstance, i_xprevious);
constexpr size_t kDirectionAt = offsetof(CInstance, i_direction);
constexpr size_t kHSpeedAt = offsetof(CInstance, i_hspeed);
#pragma GCC diagnostic pop

// n bytes of a record into the instance at the given offset; answers the
// position after them.
template <size_t kAt, size_t kBytes>
inline const uint8_t* TakeBlock(CInstance* i, const uint8_t* p)
{
    static_assert(kAt + kBytes <= sizeof(CInstance), "inside the instance");
    memcpy(reinterpret_cast<char*>(i) + kAt, p, kBytes);
    return p + kBytes;
}

// The placed fields of a record (kPlacedFieldsBytes) into an instance;
// answers the position after them. Straight from the bytes, a block or a
// field at a time: gathered through arrays, the fields would go through the
// stack in vector shuffles.
const uint8_t* PlaceFields(CInstance* i, const uint8_t* p)
{
    p = TakeBlock<kSpriteAt, 16>(i, p);
    p = TakeBlock<kImageIndexAt, 8>(i, p);
    p = TakeBlock<kScaleXAt, 20>(i, p);
    p = TakeField(p, &i->i_maskindex);
    p = TakeBlock<kDepthAt, 8>(i, p);
    p = TakeBlock<kXAt, 8>(i, p);
    p = TakeBlock<kXStartAt, 8>(i, p);
    p = TakeBlock<kXPreviousAt, 8>(i, p);
    p = TakeBlock<kDirectionAt, 20>(i, p);
    p = TakeBlock<kHSpeedAt, 8>(i, p);
    p = TakeField(p, &i->i_bbox[0]);
    p = TakeField(p, &i->i_bbox[2]);
    p = TakeField(p, &i->i_bbox[1]);
    p = TakeField(p, &i->i_bbox[3]);
    int32_t persistent;
    p = Take(p, &persistent);
    if (persistent > 0)
        i->m_instFlags |= IF_PERSISTENT;
    else
        i->m_instFlags &= ~IF_PERSISTENT;
    return p;
}

// The instance's path state when the record has a path; otherwise none:
// restored equals saved, so a path state made after the saved frame goes.
PathTimelineState* KeepPath(CInstance* i, bool hasPath)
{
    if (hasPath)
        return i->PathTimeline();
    if (i->m_pPathTimeline != nullptr)
        i->DropPathTimeline();
    return nullptr;
}

// Positions clamp to 0..1 as the setters do; NaN becomes 0.
void ClampPathPositions(PathTimelineState* t)
{
    t->pathPosition = Clamp01(t->pathPosition);
    t->pathPositionPrevious = Clamp01(t->pathPositionPrevious);
}

// A parsed record into a detached instance.
void ApplyFields(CInstance* i, const ParsedRecord& r)
{
    // A detached instance sits in no list, tree or layer.
    i->m_instFlags = r.flags & ~(IF_ON_LAYER | IF_IN_TREE | IF_CHANGE_PENDING | IF_IN_DEACTIVATED_LIST);
    PlaceFields(i, r.placed);
    memcpy(i->i_timer, r.alarms, sizeof r.alarms);
    if (PathTimelineState* t = KeepPath(i, r.hasPath)) {
        *t = r.path;
        ClampPathPositions(t);
    }
    i->m_layerId = r.layer;
    i->m_skeletonFrameCount = r.lastImageNumber;
}

// The fields of a checked record straight from its bytes into the live
// instance it restores (the layout of ParseFields, without a parsed copy);
// answers the position after them and the recorded layer. The bits that say
// where the instance sits in this run's lists, and the managed bit its
// object gives it, stay the live instance's; a record never makes an
// instance marked or deferred; the object index stays the instance's own.
const uint8_t* RestoreFields(CInstance* i, const uint8_t* p, int32_t* layer)
{
    uint32_t flags;
    p = Take(p, &flags);
    p += 4;  // the object
    if ((i->m_instFlags & IF_DEFERRED_DESTROY) && RoomPendingDeferredDestroys > 0)
        --RoomPendingDeferredDestroys;
    i->m_instFlags = (flags & ~(kKeptFlags | IF_MARKED | IF_DEFERRED_DESTROY)) | (i->m_instFlags & kKeptFlags);
    i->m_deferredDestroyFrame = -1;
    int32_t hasPath;
    float lastImageNumber;
    p = PlaceFields(i, p);
    static_assert(sizeof i->i_timer == 12 * 4, "twelve alarms");
    memcpy(i->i_timer, p, sizeof i->i_timer);
    p += sizeof i->i_timer;
    p = Take(p, &hasPath);
    if (PathTimelineState* t = KeepPath(i, hasPath != 0)) {
        p = TakePath(p, t);
        ClampPathPositions(t);
    }
    p = Take(p, layer);
    i->m_layerId = *layer;
    p += 2;  // the mouse-over state
    p = Take(p, &lastImageNumber);
    i->m_skeletonFrameCount = lastImageNumber;
    return p;
}

// How a restore reads a variable's value: plain numbers and strings (the
// kind word alone, no marks) straight from the bytes, both when checking and
// when applying; anything else through ReadValue into the store.
enum class VariableForm { Number, Text, Other };

inline VariableForm FormOf(uint32_t word)
{
    if (word == VALUE_REAL || word == VALUE_BOOL)
        return VariableForm::Number;
    return word == VALUE_STRING ? VariableForm::Text : VariableForm::Other;
}

// The length of a text shorter than 16 bytes at p, with 16 bytes readable
// there; 16 when it is longer (no zero among them).
inline size_t ShortTextLength(const uint8_t* p)
{
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const uint32_t zero = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
    return size_t(uint32_t(__builtin_ctz(zero | 0x10000u)));
#else
    uint64_t w0, w1;
    memcpy(&w0, p, 8);
    memcpy(&w1, p + 8, 8);
    const uint64_t z0 = Bytes_ZeroBits(w0), z1 = Bytes_ZeroBits(w1);
    if (z0 != 0)
        return size_t(__builtin_ctzll(z0) >> 3);
    return z1 != 0 ? 8 + size_t(__builtin_ctzll(z1) >> 3) : 16;
#endif
}

// TextLength out of line, for the few texts of 16 bytes or more met in a
// loop that keeps its values in registers.
__attribute__((noinline)) size_t LongTextLength(const uint8_t* p, size_t left)
{
    return TextLength(p, left);
}

// A run of variables that are plain numbers or strings, each whole within
// the bytes before end, their ids ascending from *previous (and, with
// kBounded, none beyond the variable range), at most *left of them: answers
// the position after the run, with *left and *previous moved past it and
// each string's length written at *lengths (moved past them). Kept to a few
// values so that they stay in registers, out of line so that the caller's
// do not crowd them.
//
// Each string's end is where the next value starts, so each depends on the
// last: the run guesses that a text is as long as the one noted stride
// strings before (the same string of the record before, see GuessStride)
// and, when it is, moves on by the guess, which the processor, predicting
// that branch, need not wait for; the length found still decides the branch.
template <bool kBounded>
__attribute__((noinline)) const uint8_t* TakeCheckedRun(const uint8_t* p, const uint8_t* end, int32_t* left,
                                                        int32_t* previous, size_t** lengths, size_t stride)
{
    // Where an id, a kind word and 16 bytes after them still fit: a number,
    // or a text shorter than 16 bytes with its zero, is taken there without
    // a look at the room left.
    int32_t n = *left;
    if (end - p < 24 || n <= 0)
        return p;
    const uint8_t* const last = end - 24;
    int32_t prev = *previous;
    size_t* noted = *lengths;
    const size_t* guessed = noted - stride;
    while (p <= last) {
        int32_t id;
        uint32_t word;
        memcpy(&id, p, 4);
        memcpy(&word, p + 4, 4);
        if (id <= prev || (kBounded && id > VARIABLE_ID_MAX))
            break;
        if (word == VALUE_REAL) {
            prev = id;
            p += 16;
            if (--n == 0)
                break;
            continue;
        }
        if (word == VALUE_STRING) {
            size_t length = ShortTextLength(p + 8);
            if (length == 16) {
                const size_t room = size_t(end - (p + 8));
                length = LongTextLength(p + 8, room);
                if (length == room)
                    break;
            }
            // (The difference is hidden from the compiler, which would
            // otherwise move by the length found on both branches, and the
            // step by the guess is kept a branch of its own, not a
            // conditional move.)
            const size_t guess = *guessed++;
            size_t differ = guess ^ length;
            __asm__("" : "+r"(differ));
            *noted++ = length;
            prev = id;
            if (differ == 0) {
                size_t step = guess;
                __asm__("" : "+r"(step));
                p += 9 + step;
            } else {
                p += 9 + length;
            }
            if (--n == 0)
                break;
            continue;
        }
        if (word != VALUE_BOOL)
            break;
        prev = id;
        p += 16;
        if (--n == 0)
            break;
    }
    *left = n;
    *previous = prev;
    *lengths = noted;
    return p;
}

// Checks a record's variables (s32 count, then (id, value) pairs by
// ascending id), reading into the store the values that are neither plain
// numbers nor strings.
bool CheckVariables(CheckedReader& in, RollbackDeserializer& d, CInstance* owner, RecordStore& store)
{
    int32_t count;
    if (!in.Count(&count, 8))
        return false;
    int32_t previous = -1;
    const uint8_t* const end = store.end;
    // Room for a length per variable (the count is checked against the bytes).
    size_t* lengths = store.Lengths(size_t(count));
    const size_t stride = store.GuessStride();
    for (int32_t k = 0; k < count; ++k) {
        // Most variables are numbers and strings in order, well inside the
        // bytes: a run of them is taken in a loop of its own, and anything
        // else, and every fault, takes the checked reads below from where
        // the run stopped. The run leaves the upper bound of the ids to its
        // end (they ascend, so its last id is its greatest); a run that
        // passed it is taken again with the bound on every id, which stops
        // it before the first id beyond.
        // (A run that would stop at once, at a value of another kind or
        // too near the end, is not asked for.)
        const uint8_t* const start = in.Here();
        uint32_t head = VALUE_UNSET;
        if (end - start >= 24)
            memcpy(&head, start + 4, 4);
        if (FormOf(head) != VariableForm::Other) {
            size_t* const runLengths = lengths;
            int32_t left = count - k, last = previous;
            const uint8_t* p = TakeCheckedRun<false>(start, end, &left, &last, &lengths, stride);
            if (last > VARIABLE_ID_MAX) {
                left = count - k, last = previous, lengths = runLengths;
                p = TakeCheckedRun<true>(start, end, &left, &last, &lengths, stride);
            }
            k = count - left;
            previous = last;
            in.Skip(size_t(p - start));
            if (k == count)
                break;
        }
        const size_t at = in.Position();
        int32_t id;
        if (!in.Get(&id))
            return false;
        if (id <= previous || id > VARIABLE_ID_MAX)
            return in.Fail("Rollback state variable %d at byte %d is out of order.", id, static_cast<int32_t>(at));
        previous = id;
        uint32_t word = VALUE_UNSET;
        if (in.Left() >= 4)
            memcpy(&word, in.Here(), 4);
        const VariableForm form = FormOf(word);
        if (form == VariableForm::Number && in.Left() >= 12) {
            in.Skip(12);
            continue;
        }
        if (form == VariableForm::Text) {
            in.Skip(4);
            const char* text = nullptr;
            size_t length = 0;
            if (!in.String(&text, &length))
                return false;
            *lengths++ = length;
            continue;
        }
        if (!d.ReadRecordValue(owner, store.TakeValue()))
            return false;
        store.valueEnds.push_back(in.Position());
    }
    store.KeepLengths(lengths);
    return true;
}

// A value the check read into the store goes into its cell, which hands
// the store's value over; answers the position after the value.
__attribute__((noinline)) const uint8_t* PlaceStored(CInstance* i, RValue* cell, const uint8_t* base,
                                                      RecordStore& store, size_t& next)
{
    RValue* value = store.values[next];
    const size_t end = store.valueEnds[next++];
    ReleaseValue(cell);
    *cell = *value;
    SetUndefined(value);
    Connect(i, cell);
    return base + end;
}

// A checked variable's value into its cell; p is at its kind word. Answers
// the position after the value. Numbers and strings, nearly every variable,
// are placed in the walk's own loop.
__attribute__((always_inline)) inline const uint8_t* PlaceValue(CInstance* i, RValue* cell, const uint8_t* p,
                                                                const uint8_t* base, RecordStore& store,
                                                                size_t& next, const size_t*& lengths)
{
    uint32_t word;
    memcpy(&word, p, 4);
    switch (FormOf(word)) {
    case VariableForm::Number:
        ReleaseValue(cell);
        memcpy(&cell->val, p + 4, 8);
        cell->flags = 0;
        cell->kind = word;
        return p + 12;
    case VariableForm::Text: {
        const char* text = reinterpret_cast<const char*>(p + 4);
        // Where the check was made here it noted the text's length, which
        // is taken in turn.
        const size_t* const known = lengths;
        if (lengths != nullptr)
            ++lengths;
        // Mostly the cell holds the very text: it is compared first, and the
        // cell stays as it is, without a scan of the bytes for the text's end.
        const RefString* s = cell->pRefString;
        if (cell->kind == word && s != nullptr && s->text != nullptr) {
            const size_t held = RefString_Length(s);
            if (IsHeldText(s->text, held, p + 4, store.end) && !(held == 1 && text[0] == kRollbackNoText[0]))
                return p + 5 + held;
        }
        // Checked: a zero ends it.
        const size_t length = known != nullptr ? *known : TextLength(p + 4, size_t(store.end - (p + 4)));
        if (length == 1 && text[0] == kRollbackNoText[0]) {
            ReleaseValue(cell);
            cell->pRefString = nullptr;
        } else {
            // (A cell holding these bytes as its text was taken above.)
            ReleaseValue(cell);
            cell->pRefString = RefString_CreateBytes(text, length);
        }
        cell->flags = 0;
        cell->kind = word;
        return p + 5 + length;
    }
    case VariableForm::Other:
        break;
    }
    return PlaceStored(i, cell, base, store, next);
}

// A variable the instance lacks a cell for: placed once the walk is over.
struct MissingVariable {
    int32_t id;
    const uint8_t* at;
    size_t next;
    const size_t* length;  // its text's noted length, if it is one and the check noted it
};

// Whether the n bytes at held (a string's text) are the n at bytes, a text
// the check measured: n long, no zero among them and one after them.
// Short texts by two overlapping loads each.
inline bool SameBytes(const char* held, const uint8_t* bytes, size_t n)
{
    if (n >= 8 && n <= 16)
        return SameByEnds<uint64_t, false>(held, bytes, n);
    if (n >= 4 && n < 8)
        return SameByEnds<uint32_t, false>(held, bytes, n);
    return memcmp(held, bytes, n) == 0;
}

// A number's record (id, kind word, payload) into its cell.
inline void PlaceNumber(RValue* cell, const uint8_t* p, uint32_t word)
{
    ReleaseValue(cell);
    memcpy(&cell->val, p + 8, 8);
    cell->flags = 0;
    cell->kind = word;
}

// A run of checked variables whose ids are the entries' in turn, each a
// plain number or the very string its cell holds, placed into the cells:
// answers the position after the run, *placed how many it took (at most
// run). With kLengths the strings' lengths as the check noted them are at
// *lengths, taken in turn. Kept to a few values so that they stay in
// registers.
template <bool kLengths>
__attribute__((noinline)) const uint8_t* PlaceRun(const uint8_t* p, const RollbackVariableWalk::Entry* entries,
                               const CPropertyMap::Slot* slots, int32_t run, const uint8_t* end, int32_t* placed,
                               const size_t** lengths)
{
    const RollbackVariableWalk::Entry* e = entries;
    const RollbackVariableWalk::Entry* const stop = entries + run;
    const size_t* noted = *lengths;
    for (; e != stop; ++e) {
        // The id and the kind word as one word, compared with the entry's id
        // and each kind in turn: reals first, then strings (booleans are
        // rare); one test takes a real of the right id.
        uint64_t head;
        memcpy(&head, p, 8);
        const uint64_t id = uint32_t(e->id);
        RValue* const cell = slots[e->slot].value;
        if (head == (id | uint64_t(VALUE_REAL) << 32)) {
            PlaceNumber(cell, p, VALUE_REAL);
            p += 16;
            continue;
        }
        if (head == (id | uint64_t(VALUE_STRING) << 32)) {
            if (cell->kind != VALUE_STRING)
                break;
            const RefString* s = cell->pRefString;
            if (s == nullptr || s->text == nullptr)
                break;
            const size_t held = RefString_Length(s);
            if (kLengths) {
                // The text is as long as the check found it: the same length
                // and bytes are the same text. The position moves by the
                // noted length, so that the next value's bytes wait on no
                // load from the cell.
                const size_t n = *noted;
                if (held != n || !SameBytes(s->text, p + 8, n) || (n == 1 && s->text[0] == kRollbackNoText[0]))
                    break;
                ++noted;
                p += 9 + n;
                continue;
            }
            if (!IsHeldText(s->text, held, p + 8, end) || (held == 1 && s->text[0] == kRollbackNoText[0]))
                break;
            p += 9 + held;
            continue;
        }
        if (head != (id | uint64_t(VALUE_BOOL) << 32))
            break;
        PlaceNumber(cell, p, VALUE_BOOL);
        p += 16;
    }
    *placed = int32_t(e - entries);
    *lengths = noted;
    return p;
}

// The variables of a restored instance become the record's exactly (the
// record is checked): the cells the record has are set and the others unset;
// ids the instance lacks get new cells. Answers the position after the
// record.
const uint8_t* ApplyVariables(CInstance* i, const uint8_t* p, const uint8_t* base, RecordStore& store, size_t& next,
                              std::vector<MissingVariable>& missing, const size_t*& lengths)
{
    int32_t count;
    p = Take(p, &count);
    missing.clear();
    {
        const RollbackVariableWalk walk(i);
        // The walk's order and slots in locals, which no store into a cell
        // can change.
        const RollbackVariableWalk::Entry* const order = walk.Entries();
        const CPropertyMap::Slot* const slots = walk.Slots();
        const int32_t size = walk.Size();
        // The store's end in a local too: a store into a cell could be into
        // the store, which the compiler would then read again.
        const uint8_t* const end = store.end;
        int32_t w = 0;
        for (int32_t k = 0; k < count; ++k) {
            // Mostly the record and the instance hold the same ids, and the
            // values are numbers and the strings the cells hold already: a
            // run of those is placed in a loop of its own, with few values
            // to keep at hand; anything else goes the general way below.
            // (A run that would stop at once, at a value of another kind,
            // is not asked for.)
            const int32_t run = std::min(count - k, size - w);
            int32_t j = 0;
            uint32_t head;
            memcpy(&head, p + 4, 4);
            if (FormOf(head) != VariableForm::Other)
                p = lengths != nullptr ? PlaceRun<true>(p, order + w, slots, run, end, &j, &lengths)
                                       : PlaceRun<false>(p, order + w, slots, run, end, &j, &lengths);
            k += j;
            w += j;
            if (k == count)
                break;
            int32_t id;
            p = Take(p, &id);
            // Mostly the record and the instance hold the same ids.
            if (w < size && order[w].id == id) {
                p = PlaceValue(i, slots[order[w++].slot].value, p, base, store, next, lengths);
                continue;
            }
            for (; w < size && order[w].id < id; ++w) {
                RValue* cell = slots[order[w].slot].value;
                if (ValueKind(*cell) != VALUE_UNSET) {
                    ReleaseValue(cell);
                    SetUnset(cell);
                }
            }
            if (w < size && order[w].id == id) {
                p = PlaceValue(i, slots[order[w++].slot].value, p, base, store, next, lengths);
                continue;
            }
            // Skipped for now, the value's end found as placing finds it.
            missing.push_back({id, p, next, nullptr});
            uint32_t word;
            memcpy(&word, p, 4);
            switch (FormOf(word)) {
            case VariableForm::Number:
                p += 12;
                break;
            case VariableForm::Text:
                if (lengths != nullptr) {
                    missing.back().length = lengths;
                    p += 5 + *lengths++;
                } else {
                    p += 5 + TextLength(p + 4, size_t(store.end - (p + 4)));
                }
                break;
            case VariableForm::Other:
                p = base + store.valueEnds[next++];
                break;
            }
        }
        for (; w < size; ++w) {
            RValue* cell = slots[order[w].slot].value;
            if (ValueKind(*cell) != VALUE_UNSET) {
                ReleaseValue(cell);
                SetUnset(cell);
            }
        }
    }
    for (const MissingVariable& m : missing) {
        size_t at = m.next;
        const size_t* length = m.length;
        PlaceValue(i, i->FindOrAllocSlot(m.id), m.at, base, store, at, length);
    }
    return p;
}

// Which instances come back and which go. The map from id to the instance
// restored for it is the first managed instance with that id in the walk
// over all instances. Mostly the walk's managed instances are the saved ones,
// in the saved order, which a save of an unchanged world writes by ascending
// id: then the k-th of them is restored for ids[k], none goes, and the map is
// made only if an instance reference asks for it.
struct RestorePlan {
    RestorePlan(const int32_t* ids, int32_t count) : ids(ids), count(count) {}
    const int32_t* ids;
    int32_t count;
    std::vector<CInstance*> targets;  // the instance restored for each id, in id-list order
    std::vector<CInstance*> removed;  // destroyed before the records apply
    std::unique_ptr<Hash<int32_t, CInstance*>> wanted;  // id -> the instance restored for it

    // Each managed instance of the with-walk over all instances, in its
    // order, while the visit answers true; answers whether it went through.
    template <typename Visit>
    static bool ForEachManaged(Visit visit)
    {
        return RollbackFormat_ForEachInstance(
            [&visit](CInstance* instance) { return (instance->m_instFlags & IF_MANAGED) == 0 || visit(instance); });
    }
    void MakeMap()
    {
        // Room for every id from the start (the map grows past 0.6 full).
        wanted = std::make_unique<Hash<int32_t, CInstance*>>(count < (1 << 28) ? count * 2 : 8);
        for (int32_t k = 0; k < count; ++k)
            wanted->Insert(ids[k], nullptr);
    }
    // The walk's managed instances are the ids in order, and the ids ascend
    // (so none repeats): the targets are those instances.
    bool TakeWalkInOrder()
    {
        targets.clear();
        targets.reserve(size_t(count));
        return ForEachManaged([this](CInstance* instance) {
                   const size_t k = targets.size();
                   if (k >= size_t(count) || instance->i_id != ids[k] || (k > 0 && ids[k] <= ids[k - 1]))
                       return false;
                   targets.push_back(instance);
                   return true;
               }) &&
               targets.size() == size_t(count);
    }
    // The general case: the map over the walk, the instances that go, and
    // the targets (null for an id no managed instance has).
    void TakeWalk(int64_t frame)
    {
        MakeMap();
        ForEachManaged([this, frame](CInstance* instance) {
            if (CInstance** slot = wanted->Find(instance->i_id)) {
                if (*slot == nullptr)
                    *slot = instance;
                return true;
            }
            if ((instance->m_instFlags & IF_MARKED) == 0 &&
                ((instance->m_instFlags & IF_DEFERRED_DESTROY) == 0 || instance->m_deferredDestroyFrame > frame))
                removed.push_back(instance);
            return true;
        });
        targets.clear();
        for (int32_t k = 0; k < count; ++k)
            targets.push_back(*wanted->Find(ids[k]));
    }
    // The map of the walk taken in order: each id's instance is its target.
    void MapTargets()
    {
        MakeMap();
        for (int32_t k = 0; k < count; ++k)
            *wanted->Find(ids[k]) = targets[size_t(k)];
    }
};

bool LiveAfterRestore(CInstance* instance, void* context)
{
    auto* plan = static_cast<RestorePlan*>(context);
    if (plan->wanted == nullptr)
        plan->MapTargets();
    if (std::find(plan->removed.begin(), plan->removed.end(), instance) != plan->removed.end())
        return false;
    CInstance** restored = plan->wanted->Find(instance->i_id);
    if (restored != nullptr && *restored == instance)
        return true;
    return (instance->m_instFlags & (IF_MARKED | IF_DEFERRED_DESTROY)) == 0;
}

bool LiveNow(CInstance* instance, void*)
{
    return (instance->m_instFlags & (IF_MARKED | IF_DEFERRED_DESTROY)) == 0;
}

uint64_t g_sealedRestores = 0;

bool Raise(const CheckedReader& in)
{
    RaiseRuntimeErrorText(in.Message().c_str());
    return false;
}

} // namespace

bool Rollback_RestoreInstances(const uint8_t* state, size_t length, size_t offset, const int32_t* ids,
                               int32_t idCount, size_t* end, const RollbackSeal* seal)
{
    CheckedReader in(state, length, offset);
    if (idCount < 0 || (idCount > 0 && ids == nullptr)) {
        in.Fail("Rollback state has a negative count %d at byte %d.", idCount, static_cast<int32_t>(offset));
        return Raise(in);
    }
    RestorePlan plan(ids, idCount);
    if (!plan.TakeWalkInOrder())
        plan.TakeWalk(RoomRollback.currentFrame);

    // The whole section, checked before anything changes. A sealed section
    // (written by this process and unchanged since) is not scanned: only the
    // values that make objects or refer to instances are read, from the
    // positions the serialiser noted, in the order a scan meets them.
    RollbackDeserializer d(in, ids, idCount, kRollbackMaxDepth, false, true);
    StoreLease lease;
    RecordStore& store = *lease;
    store.end = state + length;
    const bool sealed = seal != nullptr && seal->Covers(state, length, offset, ids, idCount);
    int32_t count;
    bool ok = in.Count(&count, size_t(kRollbackRecordHead));
    const size_t first = in.Position();
    for (int32_t k = 0; ok && k < idCount; ++k) {
        CInstance* instance = plan.targets[size_t(k)];
        if (instance == nullptr) {
            in.Fail("Trying to resurrect an instance which has been deleted!");
            ok = false;
            break;
        }
        if (!sealed)
            ok = CheckFields(in) && CheckVariables(in, d, instance, store);
    }
    if (sealed) {
        for (const RollbackSeal::Other& o : RollbackSealAccess::Others(*seal)) {
            if (!ok)
                break;
            CInstance* owner = plan.targets[size_t(o.record)];
            in.Seek(o.at);
            ok = d.ReadRecordValue(owner, store.TakeValue());
            store.valueEnds.push_back(in.Position());
        }
        in.Seek(RollbackSealAccess::End(*seal));
    }
    ok = ok && d.ResolvePendingInstances(LiveAfterRestore, &plan);
    if (!ok) {
        store.Clear();
        d.Undo();
        return Raise(in);
    }
    if (end != nullptr)
        *end = in.Position();
    if (sealed)
        ++g_sealedRestores;

    for (CInstance* instance : plan.removed)
        Command_InstanceDestroyImmediate(instance);
    // The checked bytes again, into the world.
    CRoom* room = Room_Current();
    std::vector<MissingVariable> missing;
    CheckedReader again(state, length, first);
    size_t next = 0;
    // The strings' lengths the check noted (a sealed section was not checked
    // here: its texts are measured as they are met).
    const size_t* lengths = sealed ? nullptr : store.FirstLength();
    // (Every target is an instance: the check refused a missing one.)
    const std::vector<CInstance*>& targets = plan.targets;
    for (size_t k = 0; k < targets.size(); ++k) {
        CInstance* instance = targets[k];
        if (k + 2 < targets.size())
            RollbackVariableWalk::PrefetchMap(targets[k + 2]);
        int32_t recorded;
        const uint8_t* fieldsEnd = RestoreFields(instance, again.Here(), &recorded);
        const uint8_t* after = ApplyVariables(instance, fieldsEnd, state, store, next, missing, lengths);
        again.Skip(size_t(after - again.Here()));
        if (room != nullptr && recorded != -1) {
            // Most instances are on their recorded layer: only those that are
            // not look the layer up.
            const int32_t current = Layer_GetInstanceLayerId(room, instance->i_id);
            CLayer* layer = current != recorded ? Layer_FindById(room, recorded) : nullptr;
            if (layer != nullptr) {
                instance->m_layerId = current;
                // Adding does nothing for an instance on a layer already.
                if ((instance->m_instFlags & IF_ON_LAYER) == 0)
                    Layer_AddInstance(room, layer, instance);
            }
        }
    }
    // The restored fields were written in place: the motion walk looks again.
    Instance_WakeMotion();
    return true;
}

uint64_t Rollback_SealedRestoreCount()
{
    return g_sealedRestores;
}

bool RollbackFormat_ReadDetached(const uint8_t* state, size_t length, size_t offset, std::vector<CInstance*>& out,
                                  size_t* end, bool raise)
{
    CheckedReader in(state, length, offset);
    RollbackDeserializer d(in, nullptr, 0, kRollbackMaxDepth, false, false);
    int32_t count;
    bool ok = in.Count(&count, size_t(kRollbackRecordHead));
    for (int32_t k = 0; ok && k < count; ++k) {
        ParsedRecord r;
        if (!ParseFields(in, r)) {
            ok = false;
            break;
        }
        if (!Object_Exists(r.object)) {
            ok = in.Fail("Rollback state names no object %d.", r.object);
            break;
        }
        auto* instance = new CInstance(0, 0, 0, r.object, false);
        GC_AddRoot(instance);
        out.push_back(instance);
        ApplyFields(instance, r);
        ok = d.ReadVariables(instance, instance, 0);
    }
    ok = ok && d.ResolvePendingInstances(LiveNow, nullptr);
    if (!ok)
        return raise ? Raise(in) : false;
    if (end != nullptr)
        *end = in.Position();
    return true;
}

bool Rollback_ReadDetachedInstances(const uint8_t* state, size_t length, size_t offset, std::vector<CInstance*>& out,
                                    size_t* end)
{
    return RollbackFormat_ReadDetached(state, length, offset, out, end, true);
}

void Rollback_FreeDetachedInstances(std::vector<CInstance*>& instances)
{
    for (CInstance* instance : instances) {
        GC_RemoveRoot(instance);
        instance->Free(false);
    }
    instances.clear();
}

bool Rollback_ReadPreferenceValue(const uint8_t* bytes, size_t length, RValue* out)
{
    SetUndefined(out);
    CheckedReader in(bytes, length, 0);
    if (length > kRollbackPrefsMaxBytes)
        in.Fail("Player preferences take %d bytes; at most %d are allowed.", static_cast<int32_t>(length),
                static_cast<int32_t>(kRollbackPrefsMaxBytes));
    RollbackDeserializer d(in, nullptr, 0, kRollbackPrefsMaxDepth, true, false);
    bool ok = !in.Failed() && d.ReadValue(nullptr, nullptr, out, 0);
    if (ok && in.Position() != length)
        ok = in.Fail("Player preferences have %d bytes after their value.", static_cast<int32_t>(length - in.Position()));
    if (!ok) {
        ReleaseValue(out);
        SetUndefined(out);
        return Raise(in);
    }
    return true;
}
