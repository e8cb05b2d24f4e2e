// Writing the instance section and preference values (the byte layout is
// described in Rollback_State.h and, field by field, beside the writers).
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/Hash.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "rollback/Rollback_StateFormat.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_Object.h"
#include "script/Function_Value.h"
#include "sequence/AnimCurve.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Class.h"
#include "vm/Script_Main.h"
#include "world/Instance_Class.h"

// ---- the byte block ----------------------------------------------------------------------------

RollbackBytes::~RollbackBytes()
{
    if (data_ != nullptr)
        KILN_FREE(data_);
}

void RollbackBytes::Grow(size_t n)
{
    size_t capacity = capacity_ < 128 ? 128 : capacity_;
    while (capacity < size_ + n)
        capacity *= 2;
    auto* grown = static_cast<uint8_t*>(KILN_ALLOC(capacity, false));
    if (size_ > 0)
        memcpy(grown, data_, size_);
    if (data_ != nullptr)
        KILN_FREE(data_);
    data_ = grown;
    capacity_ = capacity;
}

uint8_t* RollbackBytes::Release(RollbackSeal* seal)
{
    uint8_t* data = data_;
    if (seal != nullptr) {
        *seal = std::move(seal_);
        if (seal->valid_) {
            seal->data_ = data;
            seal->length_ = size_;
        }
    }
    seal_.Reset();
    data_ = nullptr;
    size_ = capacity_ = 0;
    return data;
}

void RollbackBytes::Adopt(uint8_t* data, size_t capacity)
{
    seal_.Reset();
    if (data_ != nullptr)
        KILN_FREE(data_);
    data_ = data;
    capacity_ = data != nullptr ? capacity : 0;
    size_ = 0;
}

void RollbackBytes_FreeBlock(uint8_t* data)
{
    if (data != nullptr)
        KILN_FREE(data);
}

void RollbackBytes::String(const char* text, size_t length)
{
    Put(text, length);
    U8(0);
}

bool RollbackSeal::Covers(const uint8_t* state, size_t length, size_t offset, const int32_t* ids,
                          int32_t idCount) const
{
    if (!valid_ || state == nullptr || state != data_ || length != length_ || offset != begin_ || end_ > length)
        return false;
    if (idCount < 0 || size_t(idCount) != ids_.size())
        return false;
    return idCount == 0 || (ids != nullptr && memcmp(ids, ids_.data(), ids_.size() * sizeof(int32_t)) == 0);
}

// ---- shared pieces of the format ---------------------------------------------------------------

int32_t RollbackFormat_ConstructorIndex(VXObjectBase* object)
{
    VXObjectBase* prototype = object->m_prototype;
    if (prototype == nullptr || object->m_class == nullptr || prototype == GenericObject_Prototype())
        return -1;
    const int32_t index = FindScriptIndex(object->m_class);
    CScript* script = index >= 0 ? GetScript(index) : nullptr;
    if (script == nullptr || script->m_pCode == nullptr || script->m_pCode->m_pStatics != prototype)
        return -1;
    return index + 100000;
}

// Map: a CPropertyMap or the view of a struct's small member block.
template <typename Map>
bool RollbackVariableWalk::Order::Fits(const Map& map) const
{
    if (capacity != map.Capacity() || count != map.Count())
        return false;
    // A slot holds the entry's id when its key and stored hash are the
    // entry's: one 8-byte comparison (an empty slot's hash is 0, which no key's
    // is). The differences are gathered without a branch per slot (every
    // entry's slot lies within a map of this capacity).
    const auto* slots = reinterpret_cast<const uint8_t*>(&map.SlotAt(0)) + offsetof(CPropertyMap::Slot, key);
    uint64_t differ = 0;
    const Entry* const e = entries.data();
#pragma GCC unroll 4
    for (int32_t k = 0; k < size; ++k) {
        uint64_t want, have;
        memcpy(&want, &e[k].id, 8);
        memcpy(&have, slots + size_t(e[k].slot) * sizeof(CPropertyMap::Slot), 8);
        differ |= want ^ have;
    }
    return differ == 0;
}

template <typename Map>
void RollbackVariableWalk::Order::Make(const Map& map)
{
    capacity = map.Capacity();
    count = map.Count();
    entries.clear();
    for (int32_t k = 0; k < capacity; ++k) {
        const CPropertyMap::Slot& slot = map.SlotAt(k);
        if (slot.hash != 0)
            entries.push_back({k, slot.key, slot.hash});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    size = static_cast<int32_t>(entries.size());
}

RollbackVariableWalk::Order* const RollbackVariableWalk::s_orders = new RollbackVariableWalk::Order[kOrderLines];

namespace {

// The number of contents made for kept orders so far.
uint64_t g_orderContents = 0;

// A struct's small member block as its map would hold it.
struct SmallSlotsView {
    const CPropertyMap::Slot* slots;
    int32_t count;
    int32_t Capacity() const { return ObjectSmallMembers::kSlots; }
    int32_t Count() const { return count; }
    const CPropertyMap::Slot& SlotAt(int32_t i) const { return slots[i]; }
};

template <typename Map>
uint32_t OrderLine(VXObjectBase* object, const Map& map)
{
    uint32_t tag = object->m_kind == OBJECT_KIND_INSTANCE
                       ? static_cast<uint32_t>(static_cast<CInstance*>(object)->i_objindex)
                       : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object->m_class) >> 4);
    const uint32_t h = static_cast<uint32_t>(map.Capacity()) * 0x9E3779B1u ^
                       static_cast<uint32_t>(map.Count()) * 0x85EBCA77u ^ (tag + uint32_t(object->m_kind)) * 0xC2B2AE3Du;
    return (h ^ (h >> 15)) % RollbackVariableWalk::kOrderLines;
}

} // namespace

template <typename Map>
RollbackVariableWalk::Order* RollbackVariableWalk::KeptOrder(VXObjectBase* object, const Map& map)
{
    const uint32_t line = OrderLine(object, map);
    Order* order = &s_orders[line];
    if (order->Fits(map))
        return order;
    if (order->users > 0) {
        // A kept order another walk is using stays as it is.
        owned_ = new Order();
        owned_->Make(map);
        order_ = owned_->entries.data();
        size_ = owned_->size;
        return nullptr;
    }
    order->Make(map);
    order->tag = ++g_orderContents * kOrderLines + line;
    return order;
}

void RollbackVariableWalk::Find(VXObjectBase* object, const CPropertyMap* map)
{
    Order* order = KeptOrder(object, *map);
    if (order == nullptr) {
        slots_ = &map->SlotAt(0);
        return;
    }
    map->SetLayoutTag(order->tag);
    Hold(order, &map->SlotAt(0));
}

void RollbackVariableWalk::FindSmall(VXObjectBase* object, const PropertyMapField& field)
{
    field.Small()->FillSlots(small_);
    slots_ = small_;
    if (Order* order = KeptOrder(object, SmallSlotsView{small_, field.Count()}))
        Hold(order, small_);
}

void RollbackVariableWalk::Drop()
{
    delete owned_;
}

// ---- the serializer ----------------------------------------------------------------------------

namespace {

template <typename T>
uint8_t* Emit(uint8_t* p, T v)
{
    memcpy(p, &v, sizeof v);
    return p + sizeof v;
}

// N bytes of fields that lie side by side, as one copy.
template <size_t N>
uint8_t* Copy(uint8_t* p, const void* first)
{
    memcpy(p, first, N);
    return p + N;
}

// How much of a string's text is written: a text ends at its first zero
// byte in the section, so a string holding a zero (one read from JSON can)
// is written up to it, which is what a load reads back; writing it whole
// would leave bytes after that zero that a load takes for the next value.
size_t WrittenLength(const char* text, size_t length)
{
    const void* zero = memchr(text, 0, length);
    return zero != nullptr ? size_t(static_cast<const char*>(zero) - text) : length;
}

// The written part of a text (WrittenLength) and its zero byte; answers its
// length. Short texts (most variables' strings) go without a library call,
// by two overlapping loads that stay within the text and tell whether it
// holds a zero.
template <typename Word>
inline bool CopyEnds(uint8_t* to, const char* text, size_t length)
{
    Word head, tail;
    memcpy(&head, text, sizeof(Word));
    memcpy(&tail, text + length - sizeof(Word), sizeof(Word));
    memcpy(to, &head, sizeof(Word));
    memcpy(to + length - sizeof(Word), &tail, sizeof(Word));
    to[length] = 0;
    return (Bytes_ZeroBits(head) | Bytes_ZeroBits(tail)) == 0;
}
#if defined(__SSE2__)
// CopyEnds for 8 to 16 bytes: both words in one vector register, which
// stores them and tells in one compare whether the text holds a zero. The
// register goes out as one 16-byte store and its last word again where it
// belongs: what lies past the text's zero (at most 7 bytes) is within the
// room every writer keeps for a value and is written over next.
inline bool CopyEnds16(uint8_t* to, const char* text, size_t length)
{
    const __m128d both = _mm_loadh_pd(_mm_load_sd(reinterpret_cast<const double*>(text)),
                                      reinterpret_cast<const double*>(text + length - 8));
    _mm_storeu_pd(reinterpret_cast<double*>(to), both);
    _mm_storeh_pd(reinterpret_cast<double*>(to + length - 8), both);
    to[length] = 0;
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_castpd_si128(both), _mm_setzero_si128())) == 0;
}
#else
inline bool CopyEnds16(uint8_t* to, const char* text, size_t length)
{
    return CopyEnds<uint64_t>(to, text, length);
}
#endif
inline size_t CopyText(uint8_t* to, const char* text, size_t length)
{
    if (length >= 8 && length <= 16) {
        if (CopyEnds16(to, text, length))
            return length;
    } else if (length >= 4 && length < 8) {
        if (CopyEnds<uint32_t>(to, text, length))
            return length;
    }
    const size_t n = WrittenLength(text, length);
    memcpy(to, text, n);
    to[n] = 0;
    return n;
}

// The longest text a run writes: kEach (the room kept for each variable
// still to write) less its id, kind word and zero byte.
constexpr size_t kRunEach = 32;
constexpr size_t kShortText = kRunEach - 9;

class RollbackSerializer {
public:
    RollbackSerializer(RollbackBytes& out, int32_t maxDepth) : out_(out), maxDepth_(maxDepth) {}

    // The ids of the saved instances in record order (none for preferences);
    // the id -> position map is made from them when a reference first needs it.
    const std::vector<int32_t>* ids = nullptr;
    // Where an instance record's values that are neither plain numbers nor
    // strings lie (for the seal; none for preferences), and whether every
    // record is one a restore takes.
    std::vector<RollbackSeal::Other>* others = nullptr;
    int32_t record = 0;
    bool sealable = true;

    bool WriteValue(CInstance* owner, const RValue& value, int32_t depth);
    // s32 count and the (id, value) pairs, by ascending id.
    // listed: the variables are an instance record's own (the seal lists
    // those that are neither plain numbers nor strings).
    bool WriteVariables(CInstance* owner, VXObjectBase* object, int32_t depth, bool listed = false);
    bool WriteInstance(CInstance* instance);

private:
    // What WriteVariables keeps for its general way (WriteOther).
    struct VariablesFrame {
        CInstance* owner;
        int32_t depth;
        bool listed;   // the values are an instance record's own
        int32_t count; // of the set variables
        size_t countAt;
        const RollbackVariableWalk::Entry* end;
        uint8_t* limit;  // of the room reserved
    };
    // A value the run does not write, at p (moved past its bytes).
    [[gnu::noinline]] bool WriteOther(VariablesFrame& f, const RValue& value, const RollbackVariableWalk::Entry* e,
                                      uint8_t*& p);
    struct RunEnd {
        uint8_t* p;                          // after the bytes written
        const RollbackVariableWalk::Entry* e;  // the first variable not written
    };
    RunEnd WriteRun(uint8_t* p, const RollbackVariableWalk::Entry* e,
                                      const RollbackVariableWalk::Entry* end, const CPropertyMap::Slot* slots,
                                      const void* seen, bool listed);
    bool TooDeep(int32_t depth)
    {
        if (depth <= maxDepth_)
            return false;
        RaiseRuntimeError("Rollback state nests deeper than %d.", maxDepth_);
        return true;
    }
    // A struct, array or other object written before in this section (as a
    // value many instances share is): its kind word, its object head and tag
    // 1 with its index, as WriteValue writes it, without the walk there.
    // False, having written nothing, for any other value.
    bool WriteSeen(CInstance* owner, const RValue& value, int32_t depth)
    {
        const uint32_t kind = ValueKind(value);
        if ((kind != VALUE_OBJECT && kind != VALUE_ARRAY) || value.ptr == nullptr || depth > maxDepth_)
            return false;
        VXObjectBase* object = value.pObj;
        if (object == owner || (kind == VALUE_OBJECT && object->m_kind == OBJECT_KIND_INSTANCE))
            return false;
        const int32_t* index = objects_.Find(object);
        if (index == nullptr)
            return false;
        seen_ = object;
        seenKind_ = kind;
        // The bytes after its kind word: the object head, tag 1 and the index.
        uint8_t* b = seenBody_;
        if (kind == VALUE_OBJECT)
            b = Emit(Emit(b, int32_t(0)), int32_t(object->m_kind));
        b = Emit(Emit(b, kRollbackTagSeen), *index);
        seenBodyLength_ = uint32_t(b - seenBody_);
        uint8_t* p = out_.Reserve(4 + sizeof seenBody_);
        p = Emit(p, value.kind);
        memcpy(p, seenBody_, sizeof seenBody_);
        p += seenBodyLength_;
        out_.Commit(p);
        return true;
    }
    // The tag, and the object index where one follows; true when the body
    // must follow (a first occurrence).
    bool WriteReference(CInstance* owner, VXObjectBase* object);
    bool WriteObject(CInstance* owner, VXObjectBase* object, int32_t depth);
    void WritePoint(const CCurvePoint* p)
    {
        out_.F32(p->m_x);
        out_.F32(p->m_value);
        out_.F32(p->m_handleInX);
        out_.F32(p->m_handleInY);
        out_.F32(p->m_handleOutX);
        out_.F32(p->m_handleOutY);
    }
    void WriteChannel(const CAnimCurveChannel* c)
    {
        const char* name = c->m_name != nullptr ? c->m_name : "";
        out_.String(name, strlen(name));
        out_.S32(c->m_type);
        out_.S32(c->m_iterations);
        out_.S32(static_cast<int32_t>(c->m_points.size()));
        for (const CCurvePoint* p : c->m_points)
            WritePoint(p);
    }

    const int32_t* Position(int32_t id)
    {
        if (positions_.Count() == 0)
            for (size_t k = 0; k < ids->size(); ++k)
                if (positions_.Find((*ids)[k]) == nullptr)
                    positions_.Insert((*ids)[k], static_cast<int32_t>(k));
        return positions_.Find(id);
    }

    RollbackBytes& out_;
    int32_t maxDepth_;
    Hash<int32_t, int32_t> positions_;
    Hash<VXObjectBase*, int32_t, ObjectPointerTraits> objects_;
    int32_t nextIndex_ = 0;
    // The object WriteSeen wrote last, its value kind and the bytes of its
    // seen form after the kind word (an object's index never changes within
    // a section).
    VXObjectBase* seen_ = nullptr;
    uint32_t seenKind_ = VALUE_UNSET;
    uint8_t seenBody_[16] = {};
    uint32_t seenBodyLength_ = 0;
};

// Writes the variables from e on while they are plain numbers (kind word 0
// or 13, no marks above it), strings of at most kShortText bytes with a
// text, or the object seen (WriteSeen's last, when not null), and answers
// the first it did not write. The room must hold kRunEach bytes for each.
// Every value is read before its bytes are stored (a byte store may be to
// anything, and would have the compiler read it again).
inline RollbackSerializer::RunEnd RollbackSerializer::WriteRun(uint8_t* p, const RollbackVariableWalk::Entry* e,
                                                       const RollbackVariableWalk::Entry* const end,
                                                       const CPropertyMap::Slot* const slots, const void* const seen,
                                                       const bool listed)
{
    for (; e != end; ++e) {
        const RValue& value = *slots[e->slot].value;
        const uint32_t kind = value.kind;
        // The id and the kind word as one 8-byte store.
        const uint64_t id = uint32_t(e->id);
        if (kind == VALUE_REAL) {
            const double number = value.val;
            memcpy(p, &id, 8);
            memcpy(p + 8, &number, 8);
            p += 16;
            continue;
        }
        if (kind == VALUE_STRING) {
            const RefString* s = value.pRefString;
            if (s == nullptr)
                break;
            const char* text = s->text;
            if (text == nullptr)
                break;
            // An owned text of 8 to 16 bytes (most variables' strings) by
            // the two overlapping words of CopyEnds16, the length read
            // without its not-owned bit (which sends a text the longer way).
            const uint32_t raw = uint32_t(s->length);
            if (raw - 8 <= 8) {
                const size_t length = raw;
                memcpy(p, &id, 4);
                memcpy(p + 4, &kind, 4);
                if (__builtin_expect(!CopyEnds16(p + 8, text, length), 0))
                    break;  // a zero within: the general way writes it
                p += 9 + length;
                continue;
            }
            const size_t length = raw & 0x7FFFFFFFu;
            if (length > kShortText)
                break;
            memcpy(p, &id, 4);
            memcpy(p + 4, &kind, 4);
            p += 9 + CopyText(p + 8, text, length);
            continue;
        }
        if (kind != VALUE_BOOL) {
            // The struct or array WriteSeen wrote last (a value many
            // instances share): its seen form, from the bytes kept of it.
            if (value.ptr != seen || seen == nullptr || ValueKind(value) != seenKind_)
                break;
            if (listed)
                others->push_back({size_t(p + 4 - out_.Data()), record});
            memcpy(p, &id, 4);
            memcpy(p + 4, &kind, 4);
            memcpy(p + 8, seenBody_, sizeof seenBody_);
            p += 8 + seenBodyLength_;
            continue;
        }
        const uint64_t head = id | uint64_t(VALUE_BOOL) << 32;
        const double number = value.val;
        memcpy(p, &head, 8);
        memcpy(p + 8, &number, 8);
        p += 16;
    }
    return {p, e};
}

bool RollbackSerializer::WriteReference(CInstance* owner, VXObjectBase* object)
{
    if (object == owner) {
        out_.U8(kRollbackTagOwner);
        return false;
    }
    if (const int32_t* index = objects_.Find(object)) {
        out_.U8(kRollbackTagSeen);
        out_.S32(*index);
        return false;
    }
    out_.U8(kRollbackTagFirst);
    out_.S32(nextIndex_);
    // Entered before its body, so that the body reaching it again writes tag 1.
    objects_.Insert(object, nextIndex_++);
    return true;
}

bool RollbackSerializer::WriteObject(CInstance* owner, VXObjectBase* object, int32_t depth)
{
    if (object == nullptr) {
        out_.S32(1);
        return true;
    }
    out_.S32(0);
    out_.S32(object->m_kind);
    if (object->m_kind == OBJECT_KIND_INSTANCE) {
        auto* instance = static_cast<CInstance*>(object);
        out_.S32(instance == owner ? -1 : instance->i_id);
        out_.S32(instance->i_objindex);
        return true;
    }
    if (!WriteReference(owner, object))
        return true;
    switch (object->m_kind) {
    case OBJECT_KIND_STRUCT:
        out_.S32(RollbackFormat_ConstructorIndex(object));
        break;
    case OBJECT_KIND_SCRIPTREF: {
        auto* method = static_cast<CScriptRef*>(object);
        out_.S32(Method_GetFunctionIndex(method));
        const bool hasSelf = ValueKind(method->m_boundSelf) != VALUE_UNSET;
        out_.S32(hasSelf ? 1 : 0);
        if (hasSelf && !WriteValue(owner, method->m_boundSelf, depth + 1))
            return false;
        break;
    }
    case OBJECT_KIND_ANIMCURVE: {
        auto* curve = static_cast<CAnimCurve*>(object);
        const char* name = curve->m_name != nullptr ? curve->m_name : "";
        out_.String(name, strlen(name));
        out_.S32(static_cast<int32_t>(curve->m_channels.size()));
        out_.S32(curve->m_loadedFromDataFile ? 1 : 0);
        for (const CAnimCurveChannel* c : curve->m_channels)
            WriteChannel(c);
        break;
    }
    case OBJECT_KIND_ANIMCURVECHANNEL:
        WriteChannel(static_cast<CAnimCurveChannel*>(object));
        break;
    case OBJECT_KIND_ANIMCURVEPOINT:
        WritePoint(static_cast<CCurvePoint*>(object));
        break;
    default:
        break;
    }
    return WriteVariables(owner, object, depth);
}

bool RollbackSerializer::WriteValue(CInstance* owner, const RValue& value, int32_t depth)
{
    if (TooDeep(depth))
        return false;
    const uint32_t kind = ValueKind(value);
    if (kind == VALUE_REF) {
        const int32_t id = value.v32;
        if (ids == nullptr || ids->empty()) {
            out_.U32(value.kind);
            out_.S32(id);
        } else if (const int32_t* position = Position(id)) {
            out_.U32(value.kind);
            out_.S32(*position);
        } else {
            out_.S32(VALUE_UNDEFINED);  // not saved: reads back as undefined
        }
        return true;
    }
    out_.U32(value.kind);
    switch (kind) {
    case VALUE_REAL:
    case VALUE_BOOL:
        out_.F64(value.val);
        return true;
    case VALUE_STRING: {
        const RefString* s = value.pRefString;
        if (s == nullptr || s->text == nullptr)
            out_.String(kRollbackNoText, 1);
        else
            out_.String(s->text, WrittenLength(s->text, RefString_Length(s)));
        return true;
    }
    case VALUE_ARRAY: {
        RefDynamicArrayOfRValue* array = value.pArray;
        if (array == nullptr) {
            out_.U8(kRollbackTagNone);
            out_.S32(0);
            return true;
        }
        if (!WriteReference(owner, array))
            return true;
        out_.S32(array->m_length);
        for (int32_t i = 0; i < array->m_length; ++i)
            if (!WriteValue(owner, array->m_items[i], depth + 1))
                return false;
        return true;
    }
    case VALUE_PTR:
    case VALUE_INT64:
        out_.U64(static_cast<uint64_t>(value.v64));
        return true;
    case VALUE_UNDEFINED:
    case VALUE_NULL:
        return true;
    case VALUE_OBJECT:
        return WriteObject(owner, value.pObj, depth);
    case VALUE_INT32:
        out_.S32(value.v32);
        return true;
    default:
        RaiseRuntimeError("Can't serialize RValue with kind=%d (%s).", static_cast<int32_t>(kind), KindName(value));
        return false;
    }
}

// The room WriteVariables keeps: kRoom beyond kEach bytes for each variable
// not yet written, which a number or a short string never takes more of.
constexpr size_t kRoom = 512, kEach = kRunEach;

bool RollbackSerializer::WriteVariables(CInstance* owner, VXObjectBase* object, int32_t depth, bool listed)
{
    if (TooDeep(depth + 1))
        return false;
    const RollbackVariableWalk walk(object);
    // The walk's order and slots in locals: the byte stores below could
    // otherwise be any object's, the walk's own fields among them, and every
    // store would have them read again.
    const RollbackVariableWalk::Entry* const order = walk.Entries();
    const CPropertyMap::Slot* const slots = walk.Slots();
    const int32_t size = walk.Size();
    // What only the general way needs lies in memory (WriteOther's), so that
    // the run keeps its own few values in registers.
    VariablesFrame f;
    f.owner = owner;
    f.depth = depth;
    f.listed = listed && others != nullptr;
    f.count = size;
    f.countAt = out_.Size();
    f.end = order + size;
    // The ids, kind words and plain payloads go through a local pointer into
    // reserved room; nesting, references and failures go through WriteValue.
    // Only a longer string and another value look at the room again.
    const size_t room = kRoom + size_t(size) * kEach;
    uint8_t* p = out_.Reserve(room);
    f.limit = p + room;
    p = Emit(p, int32_t(0));  // the count of set variables, patched below
    // A restore refuses ids out of the variable range; the walk is by
    // ascending id, so its ends tell.
    if (size > 0 && (order[0].id < 0 || order[size - 1].id > VARIABLE_ID_MAX))
        sealable = false;
    const RollbackVariableWalk::Entry* e = order;
    const RollbackVariableWalk::Entry* const end = f.end;
    for (;; ++e) {
        // A run of plain numbers, short strings and the object written just
        // before (nearly every variable) in a loop of its own; anything else
        // goes the general way.
        const RunEnd run = WriteRun(p, e, end, slots, f.depth < maxDepth_ ? seen_ : nullptr, f.listed);
        p = run.p;
        e = run.e;
        if (e == end)
            break;
        if (!WriteOther(f, *slots[e->slot].value, e, p))
            return false;
    }
    out_.Commit(p);
    // Unset variables are not written; counting those (few) off instead of
    // counting the written ones keeps the count out of the run's way.
    out_.PatchS32(f.countAt, f.count);
    return true;
}

bool RollbackSerializer::WriteOther(VariablesFrame& f, const RValue& value, const RollbackVariableWalk::Entry* e,
                                    uint8_t*& out)
{
    uint8_t* p = out;
    // Plain numbers and short strings are the kind word alone (no marks
    // above it), as a restore tells them apart; anything else, marked
    // numbers too, is a value the seal lists.
    const uint32_t kind = value.kind;
    const int32_t id = e->id;
    // The variables after this one.
    const size_t after = size_t(f.end - e - 1);
    if (ValueKind(value) == VALUE_UNSET) {
        --f.count;
        return true;
    }
    if (kind == VALUE_STRING) {
        const RefString* s = value.pRefString;
        const bool noText = s == nullptr || s->text == nullptr;
        const char* text = noText ? kRollbackNoText : s->text;
        const size_t length = noText ? 1 : RefString_Length(s);
        if (length > kShortText) {
            // This string, and kEach for each variable after it.
            const size_t need = 9 + length + after * kEach;
            if (size_t(f.limit - p) < need) {
                out_.Commit(p);
                p = out_.Reserve(kRoom + need);
                f.limit = p + kRoom + need;
            }
        }
        p = Emit(Emit(p, id), value.kind);
        // (The room is counted for the whole text; less may be written.)
        p += CopyText(p, text, length) + 1;
    } else {
        out_.Commit(p);
        out_.S32(id);
        if (f.listed)
            others->push_back({out_.Size(), record});
        if (!WriteSeen(f.owner, value, f.depth + 1) && !WriteValue(f.owner, value, f.depth + 1))
            return false;
        const size_t need = kRoom + (after + 1) * kEach;
        p = out_.Reserve(need);
        f.limit = p + need;
    }
    out = p;
    return true;
}

bool RollbackSerializer::WriteInstance(CInstance* i)
{
    if (i->m_instFlags & IF_BBOX_DIRTY)
        i->Compute_BoundingBox(false);
    if (!RollbackFormat_FitsInt32(float(i->i_depth)) || !RollbackFormat_FitsInt32(i->i_imageindex))
        sealable = false;
    // The record up to its variables, in one reserve.
    uint8_t* p = out_.Reserve(size_t(kRollbackRecordHead) + 4 + 13 * 4 + 4 + 2 + 4);
    // The fields go in runs that lie side by side in the instance too (the
    // layout is held to that below), each run one copy: the flags with the
    // object, the sprite with three image floats, the image index and
    // speed, the scales, angle, alpha and blend, mask, the depths, then the
    // motion floats and the box.
    uint64_t flagsObject;
    memcpy(&flagsObject, &i->m_instFlags, 8);
    flagsObject &= ~uint64_t(IF_ON_LAYER | IF_IN_TREE);
    p = Emit(p, flagsObject);
    p = Copy<16>(p, &i->i_spriteindex);  // sprite, sequence frame, unnamed, playback scale
    p = Copy<8>(p, &i->i_imageindex);    // image index, speed
    p = Copy<20>(p, &i->i_imagescalex);  // scales, angle, alpha, blend
    p = Emit(p, int32_t(i->i_maskindex));
    p = Copy<8>(p, &i->i_depth);         // depth, list depth
    p = Copy<8>(p, &i->i_x);             // x, y
    p = Copy<8>(p, &i->i_xstart);        // start x, y
    p = Copy<8>(p, &i->i_xprevious);     // previous x, y
    p = Copy<20>(p, &i->i_direction);    // direction, speed, friction, gravity direction, gravity
    p = Copy<8>(p, &i->i_hspeed);        // horizontal, vertical speed
    // The box as left, right, top, bottom (the instance keeps left, top,
    // right, bottom).
#if defined(__SSE2__)
    const __m128i box = _mm_loadu_si128(reinterpret_cast<const __m128i*>(i->i_bbox));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_shuffle_epi32(box, _MM_SHUFFLE(3, 1, 2, 0)));
    p += 16;
#else
    p = Emit(p, float(i->i_bbox[0]));
    p = Emit(p, float(i->i_bbox[2]));
    p = Emit(p, float(i->i_bbox[1]));
    p = Emit(p, float(i->i_bbox[3]));
#endif
    p = Emit(p, int32_t((i->m_instFlags & IF_PERSISTENT) ? 1 : 0));
    static_assert(sizeof i->i_timer == 12 * 4, "twelve alarms");
    memcpy(p, i->i_timer, sizeof i->i_timer);
    p += sizeof i->i_timer;
    const PathTimelineState* t = i->m_pPathTimeline;
    p = Emit(p, int32_t(t != nullptr ? 1 : 0));
    if (t != nullptr) {
        p = Emit(p, int32_t(t->pathIndex));
        p = Emit(p, float(t->pathPosition));
        p = Emit(p, float(t->pathPositionPrevious));
        p = Emit(p, float(t->pathSpeed));
        p = Emit(p, float(t->pathScale));
        p = Emit(p, float(t->pathOrientation));
        p = Emit(p, int32_t(t->pathEndAction));
        p = Emit(p, float(t->pathXStart));
        p = Emit(p, float(t->pathYStart));
        p = Emit(p, int32_t(t->timelineIndex));
        p = Emit(p, float(t->timelinePrevious));
        p = Emit(p, float(t->timelinePosition));
        p = Emit(p, float(t->timelineSpeed));
    }
    p = Emit(p, int32_t(i->m_layerId));
    p = Emit(p, int16_t(0));  // the mouse-over state: instances keep none here
    p = Emit(p, float(i->m_skeletonFrameCount));
    out_.Commit(p);
    return WriteVariables(i, i, 0, true);
}

} // namespace

namespace {

// Rollback_IsSavedInstance, inline for the save's walk.
inline bool IsSaved(const CInstance* instance)
{
    return (instance->m_instFlags & (IF_MANAGED | IF_MARKED | IF_DEFERRED_DESTROY)) == IF_MANAGED;
}

} // namespace

bool Rollback_IsSavedInstance(const CInstance* instance)
{
    return IsSaved(instance);
}

bool Rollback_SerializeInstances(RollbackBytes& out, std::vector<int32_t>& ids)
{
    // As many instances as the id list held last time, in one block.
    std::vector<CInstance*> saved;
    saved.reserve(ids.capacity());
    ids.clear();
    RollbackFormat_ForEachInstance([&](CInstance* instance) {
        if (IsSaved(instance)) {
            saved.push_back(instance);
            ids.push_back(instance->i_id);
        }
        return true;
    });
    RollbackSeal& seal = RollbackSealAccess::Of(out);
    seal.Reset();
    RollbackSerializer serializer(out, kRollbackMaxDepth);
    serializer.ids = &ids;
    serializer.others = &RollbackSealAccess::Others(seal);
    const size_t begin = out.Size();
    out.S32(static_cast<int32_t>(saved.size()));
    // The instances' property maps lie all over the heap: the slot array of
    // the instance after next is fetched while this one is written.
    for (size_t k = 0; k < saved.size(); ++k) {
        if (k + 2 < saved.size())
            RollbackVariableWalk::PrefetchMap(saved[k + 2]);
        serializer.record = int32_t(k);
        if (!serializer.WriteInstance(saved[k])) {
            seal.Reset();
            return false;
        }
    }
    if (serializer.sealable)
        RollbackSealAccess::Seal(seal, begin, out.Size(), ids);
    else
        seal.Reset();
    return true;
}

bool Rollback_WritePreferenceValue(const RValue& value, RollbackBytes& out, const char* builtin)
{
    const size_t start = out.Size();
    RollbackSerializer serializer(out, kRollbackPrefsMaxDepth);
    if (!serializer.WriteValue(nullptr, value, 0))
        return false;
    const int32_t size = static_cast<int32_t>(out.Size() - start);
    if (size > static_cast<int32_t>(kRollbackPrefsMaxBytes)) {
        if (builtin != nullptr)
            RaiseRuntimeError("%s: the preferences take %d bytes, at most %d are allowed.", builtin, size,
                              static_cast<int32_t>(kRollbackPrefsMaxBytes));
        else
            RaiseRuntimeError("Player preferences take %d bytes; at most %d are allowed.", size,
                              static_cast<int32_t>(kRollbackPrefsMaxBytes));
        return false;
    }
    return true;
}
