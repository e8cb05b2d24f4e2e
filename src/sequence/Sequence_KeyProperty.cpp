// The script view of the keyframe channel data: the property rows of the
// twelve data classes. Every setter stamps the datum, so parameter tracks
// built from it are rebuilt.
#include <cstring>
#include <iterator>

#include "foundation/MemoryManager.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Value.h"
#include "sequence/Sequence_Keyframe.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Property.h"
#include "sequence/Sequence_Track.h"

namespace {

// Unchecked downcast: each getter and setter relies on its row being attached only to the data
// class it names.
template <typename T>
T* Datum(VXObjectBase* self)
{
    return static_cast<T*>(self);
}

// ---- integer fields -------------------------------------------------------------------------

// A row over one int32_t field of a data class, read as a number and
// written as an integer without any check.
template <typename T, int32_t T::*Field>
void GetIntField(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    // The field is read only when ScalarGet accepts the arguments, and the integer is returned as
    // a real.
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultReal(result, Datum<T>(self)->*Field);
}

// Stores the converted integer, then stamps the datum so anything built from it is rebuilt.
template <typename T, int32_t T::*Field>
void SetIntField(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    T* datum = Datum<T>(self);
    datum->*Field = SequenceProperty_Int(*args[0]);
    datum->MarkModified();
}

// A row of name, getter and setter over one int32_t member, as in KILN_INT_ROW("fontIndex",
// CTextTrackKey, m_fontIndex).
#define KILN_INT_ROW(name, T, field) {name, GetIntField<T, &T::field>, SetIntField<T, &T::field>}

// ---- sequence -------------------------------------------------------------------------------

void GetSequence(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    if (!SequenceProperty_ScalarGet(argc, args))
        return;
    // An index that maps to no sequence reads back as -1 instead of an object.
    CSequence* sequence = g_SequenceManager.GetSequence(Datum<CSequenceTrackKey>(self)->m_sequence);
    if (sequence != nullptr)
        SequenceProperty_ResultObject(result, sequence);
    else
        SequenceProperty_ResultReal(result, -1);
}

// Accepts either a sequence object or an index. Anything that resolves to no sequence raises an
// error and leaves the datum unchanged.
void SetSequence(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    const RValue& v = *args[0];
    CSequence* sequence = nullptr;
    if (ValueKind(v) == VALUE_OBJECT && v.pObj != nullptr && v.pObj->m_kind == OBJECT_KIND_SEQUENCE)
        sequence = static_cast<CSequence*>(v.pObj);
    else
        sequence = g_SequenceManager.GetSequence(SequenceProperty_Int(v));
    if (sequence == nullptr) {
        RaiseRuntimeErrorText("Invalid sequence passed to sequence property of keyframe channel");
        return;
    }
    auto* datum = Datum<CSequenceTrackKey>(self);
    // Only the index is kept; GetSequence and Mark look the sequence up from it each time.
    datum->m_sequence = sequence->m_index;
    datum->MarkModified();
}

// ---- text -----------------------------------------------------------------------------------

// A copy of the value's text (converted as a built-in argument is).
char* TextOf(RValue** args)
{
    return Sequence_CopyText(GetArgString(args[0], 0));
}

void GetText(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultString(result, Datum<CTextTrackKey>(self)->m_text);
}

// The new copy is made before the old text is freed. The datum owns m_text, and its destructor
// frees it again.
void SetText(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    char* text = TextOf(args);
    auto* datum = Datum<CTextTrackKey>(self);
    Sequence_FreeText(datum->m_text);
    datum->m_text = text;
    datum->MarkModified();
}

void GetWrap(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultBool(result, Datum<CTextTrackKey>(self)->m_wrap);
}

void SetWrap(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    auto* datum = Datum<CTextTrackKey>(self);
    datum->m_wrap = SequenceProperty_Bool(*args[0]);
    datum->MarkModified();
}

// The horizontal alignment is the low byte of m_alignment and the vertical one sits above it, so
// 0x0201 reads as horizontal 1.
void GetAlignmentH(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultInt32(result, Datum<CTextTrackKey>(self)->m_alignment & 0xFF);
}

// Replaces bits 0 to 7 and keeps the rest; a value of 0x1FF stores 0xFF.
void SetAlignmentH(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    auto* datum = Datum<CTextTrackKey>(self);
    const uint32_t low = uint32_t(SequenceProperty_Int(*args[0])) & 0xFFu;
    datum->m_alignment = int32_t((uint32_t(datum->m_alignment) & ~0xFFu) | low);
    datum->MarkModified();
}

// Everything above bit 7 is returned, so 0x0201 reads as vertical 2.
void GetAlignmentV(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultInt32(result, Datum<CTextTrackKey>(self)->m_alignment >> 8);
}

// The new value's low byte goes into bits 8 to 15, and only the old low byte is kept. With 0x0201
// stored, setting 3 gives 0x0301.
void SetAlignmentV(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    auto* datum = Datum<CTextTrackKey>(self);
    const uint32_t v = uint32_t(SequenceProperty_Int(*args[0]));
    datum->m_alignment = int32_t(((v << 8) & 0xFF00u) | (uint32_t(datum->m_alignment) & 0xFFu));
    datum->MarkModified();
}

// ---- bool and string values -----------------------------------------------------------------

void GetBoolValue(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultBool(result, Datum<CBoolTrackKey>(self)->m_value);
}

void SetBoolValue(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    auto* datum = Datum<CBoolTrackKey>(self);
    datum->m_value = SequenceProperty_Bool(*args[0]);
    datum->MarkModified();
}

void GetStringValue(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultString(result, Datum<CStringTrackKey>(self)->m_value);
}

// Same ownership rule as SetText: copy first, then free the old string.
void SetStringValue(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    char* text = TextOf(args);
    auto* datum = Datum<CStringTrackKey>(self);
    Sequence_FreeText(datum->m_value);
    datum->m_value = text;
    datum->MarkModified();
}

// ---- real and colour values, curves ---------------------------------------------------------

// After a plain value was stored: the key holds no curve of either form.
void ClearCurve(CCurveTrackKey* datum)
{
    // Both the embedded and the registry forms are dropped and the index becomes -1, so GetCurve
    // then reads -1.
    datum->m_hasEmbeddedCurve = 0;
    datum->m_curveIndex = -1;
    datum->m_curve = nullptr;
    datum->m_registryCurve = nullptr;
    // The stamp is taken here, so the real and colour setters don't take one themselves.
    datum->MarkModified();
}

void GetRealValue(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    if (SequenceProperty_ScalarGet(argc, args))
        SequenceProperty_ResultReal(result, Datum<CRealTrackKey>(self)->m_value);
}

void SetRealValue(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    auto* datum = Datum<CRealTrackKey>(self);
    // The double is narrowed to float. Storing a plain value always drops any curve.
    datum->m_value = static_cast<float>(SequenceProperty_Real(*args[0]));
    ClearCurve(datum);
}

void GetColour(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    // Returns four channels in alpha, red, green, blue order, each scaled to 0 to 1 by
    // ColorTrackKey_Channel.
    SequenceProperty_ArrayGet(
        result, SequenceProperty_GetterIndex(argc, args), 4,
        [](void* context, int32_t i, RValue* out) {
            SequenceProperty_ResultReal(out, ColorTrackKey_Channel(static_cast<CColorTrackKey*>(context)->m_colour, i));
        },
        self);
}

void SetColour(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    const RValue& v = *args[0];
    uint32_t word;
    // An array must hold exactly four reals in alpha, red, green, blue order; any non-array value
    // is taken as the packed word itself.
    if (ValueKind(v) == VALUE_ARRAY) {
        const RefDynamicArrayOfRValue* array = v.pArray;
        if (array == nullptr || array->m_items == nullptr || array->m_length != 4) {
            RaiseRuntimeErrorText("Invalid array passed to color property");
            return;
        }
        uint32_t byte[4];  // alpha, red, green, blue
        for (int i = 0; i < 4; ++i)
            byte[i] = uint32_t(int64_t(ValueToReal(array->m_items[i]) * 255.0)) & 0xFFu;
        // Red goes in the low byte, then green and blue, with alpha at the top, so [1, 1, 0.5, 0]
        // packs to 0xFF007FFF.
        word = byte[1] | byte[2] << 8 | byte[3] << 16 | byte[0] << 24;
    } else {
        word = uint32_t(SequenceProperty_Int(v));
    }
    auto* datum = Datum<CColorTrackKey>(self);
    datum->m_colour = word;
    ClearCurve(datum);
}

void GetCurve(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    if (!SequenceProperty_ScalarGet(argc, args))
        return;
    auto* datum = Datum<CCurveTrackKey>(self);
    // Prefers an embedded curve that is actually held. Next comes the registry curve, if its index
    // still maps to the stored pointer; otherwise the result is -1.
    CAnimCurve* curve = datum->m_hasEmbeddedCurve != 0 && datum->m_curve != nullptr ? datum->m_curve
                                                                                    : datum->RegistryCurve();
    if (curve != nullptr)
        SequenceProperty_ResultObject(result, curve);
    else
        SequenceProperty_ResultReal(result, -1);
}

void SetCurve(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    if (!SequenceProperty_ScalarSet(argc, args))
        return;
    const RValue& v = *args[0];
    auto* datum = Datum<CCurveTrackKey>(self);
    // A curve object is stored in whichever form fits. It is embedded when it has no registry
    // index or its registry slot now holds another curve, and kept in registry form when the slot
    // matches. The other form's fields are cleared either way.
    if (ValueKind(v) == VALUE_OBJECT && v.pObj != nullptr && v.pObj->m_kind == OBJECT_KIND_ANIMCURVE) {
        auto* curve = static_cast<CAnimCurve*>(v.pObj);
        if (curve->m_index == -1 || CurveList_Get(curve->m_index) != curve) {
            // Not registered: the key holds it itself.
            datum->m_hasEmbeddedCurve = 1;
            datum->m_curveIndex = -1;
            datum->m_registryCurve = nullptr;
            SequenceProperty_Store(datum, reinterpret_cast<VXObjectBase**>(&datum->m_curve), curve);
        } else {
            datum->m_hasEmbeddedCurve = 0;
            datum->m_curveIndex = curve->m_index;
            datum->m_curve = nullptr;
            SequenceProperty_Store(datum, reinterpret_cast<VXObjectBase**>(&datum->m_registryCurve), curve);
        }
        datum->MarkModified();
        return;
    }
    // Any other value is read as a registry index, which must name an existing curve.
    CAnimCurve* curve = CurveList_Get(SequenceProperty_Int(v));
    if (curve == nullptr) {
        RaiseRuntimeErrorText("Invalid curve passed to curve property of keyframe channel");
        return;
    }
    datum->m_hasEmbeddedCurve = 0;
    datum->m_curveIndex = curve->m_index;
    datum->m_curve = nullptr;
    SequenceProperty_Store(datum, reinterpret_cast<VXObjectBase**>(&datum->m_registryCurve), curve);
    datum->MarkModified();
}

// ---- message events -------------------------------------------------------------------------

void GetEvents(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    auto* datum = Datum<CMessageEventKey>(self);
    // Produces one string per event, read from m_events up to m_eventCount.
    SequenceProperty_ArrayGet(
        result, SequenceProperty_GetterIndex(argc, args), datum->m_eventCount,
        [](void* context, int32_t i, RValue* out) {
            SequenceProperty_ResultString(out, static_cast<CMessageEventKey*>(context)->m_events[i]);
        },
        datum, true);
}

// Element check for SetEvents: every non-string is rejected, and so is a string with no text
// object.
bool IsString(void*, const RValue& element)
{
    return ValueKind(element) == VALUE_STRING && element.pRefString != nullptr;
}

void SetEvents(VXObjectBase* self, VXObjectBase*, RValue*, int argc, RValue** args)
{
    // The whole array is replaced at once. ArrayAssign gets the error texts and the element check,
    // and a null result leaves the datum as it was.
    RefDynamicArrayOfRValue* array = SequenceProperty_ArrayAssign(
        argc, args, "Can't currently set an individual element of the events property",
        "Invalid array passed to events property", IsString, nullptr,
        "Entry %d in array passed to events property is not a string");
    if (array == nullptr)
        return;
    const int32_t count = array->m_length;
    char** events = nullptr;
    // An empty array stores no list at all (null, count 0). Otherwise each string is copied, so
    // the datum owns its copies.
    if (count > 0) {
        events = static_cast<char**>(KILN_ALLOC(sizeof(char*) * size_t(count), true));
        for (int32_t i = 0; i < count; ++i)
            events[i] = Sequence_CopyText(RefString_Text(array->m_items[i].pRefString));
    }
    auto* datum = Datum<CMessageEventKey>(self);
    // SetEvents frees the previous list and its strings before taking this one.
    datum->SetEvents(events, count);
    datum->MarkModified();
}

// ---- the tables -----------------------------------------------------------------------------

#define KILN_CHANNEL_ROW KILN_INT_ROW("channel", CTrackKeyBase, m_channel)

// Every table starts with the shared channel row.
const PropertyTableRow kGraphicRows[] = {KILN_CHANNEL_ROW,
                                         KILN_INT_ROW("spriteIndex", CGraphicTrackKey, m_spriteIndex)};
const PropertyTableRow kInstanceRows[] = {KILN_CHANNEL_ROW,
                                          KILN_INT_ROW("objectIndex", CInstanceTrackKey, m_objectIndex)};
const PropertyTableRow kSequenceRows[] = {KILN_CHANNEL_ROW, {"sequence", GetSequence, SetSequence}};
const PropertyTableRow kAudioRows[] = {KILN_CHANNEL_ROW, KILN_INT_ROW("soundIndex", CAudioTrackKey, m_soundIndex),
                                       KILN_INT_ROW("emitterIndex", CAudioTrackKey, m_emitterIndex),
                                       KILN_INT_ROW("playbackMode", CAudioTrackKey, m_playbackMode)};
const PropertyTableRow kTextRows[] = {KILN_CHANNEL_ROW,
                                      {"text", GetText, SetText},
                                      {"wrap", GetWrap, SetWrap},
                                      {"alignmentV", GetAlignmentV, SetAlignmentV},
                                      {"alignmentH", GetAlignmentH, SetAlignmentH},
                                      KILN_INT_ROW("fontIndex", CTextTrackKey, m_fontIndex)};
const PropertyTableRow kSpriteFramesRows[] = {KILN_CHANNEL_ROW,
                                              KILN_INT_ROW("imageIndex", CSpriteFramesTrackKey, m_imageIndex)};
const PropertyTableRow kBoolRows[] = {KILN_CHANNEL_ROW, {"value", GetBoolValue, SetBoolValue}};
const PropertyTableRow kStringRows[] = {KILN_CHANNEL_ROW, {"value", GetStringValue, SetStringValue}};
const PropertyTableRow kRealRows[] = {KILN_CHANNEL_ROW, {"value", GetRealValue, SetRealValue},
                                      {"curve", GetCurve, SetCurve}};
// Both spellings reach the same getter and setter.
const PropertyTableRow kColourRows[] = {
    KILN_CHANNEL_ROW, {"color", GetColour, SetColour}, {"colour", GetColour, SetColour}, {"curve", GetCurve, SetCurve}};
const PropertyTableRow kMessageRows[] = {KILN_CHANNEL_ROW, {"events", GetEvents, SetEvents}};
// Holds only the channel row; moment keys get their "event" member in their constructor.
const PropertyTableRow kMomentRows[] = {KILN_CHANNEL_ROW};

// One kind's rows and how many there are.
struct RowTable {
    const PropertyTableRow* rows;
    int32_t count;
};

// The count comes from the array's own size, so it cannot drift from the rows.
template <size_t N>
constexpr RowTable Table(const PropertyTableRow (&rows)[N])
{
    return {rows, int32_t(N)};
}

// By key kind, in the order of SequenceKeyKind.
const RowTable kRowTables[SEQKEY_COUNT] = {
    Table(kGraphicRows), Table(kInstanceRows),     Table(kSequenceRows), Table(kAudioRows),
    Table(kTextRows),    Table(kSpriteFramesRows), Table(kBoolRows),     Table(kStringRows),
    Table(kRealRows),    Table(kColourRows),       Table(kMessageRows),  Table(kMomentRows),
};

} // namespace

float ColorTrackKey_Channel(uint32_t word, int32_t channel)
{
    // Channel 0 is alpha from bits 24 to 31, 1 is red from bits 0 to 7, 2 is green from bits 8 to
    // 15 and 3 is blue from bits 16 to 23; any other channel reads 0. Example: 0xFF007FFF, channel
    // 2, gives 127 / 255, about 0.498.
    static const int kShift[4] = {24, 0, 8, 16};
    return channel >= 0 && channel < 4 ? float((word >> kShift[channel]) & 0xFFu) / 255.0f : 0.0f;
}

const PropertyTableRow* TrackKey_Rows(SequenceKeyKind kind, int32_t* count)
{
    // Kinds outside the table give a count of 0 and no rows.
    if (kind < 0 || kind >= SEQKEY_COUNT) {
        *count = 0;
        return nullptr;
    }
    *count = kRowTables[kind].count;
    return kRowTables[kind].rows;
}
