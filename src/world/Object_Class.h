// Object definitions: CGameObject, the template instances are made from, and
// CEvent, the code of one event (or timeline moment).
//
// Invariants:
// - an event map holds the definition's own events and, after inheritance,
//   the nearest ancestor's event for every key it does not declare; an
//   inherited event is the very CEvent of the declaring object, whose owner
//   field names that object;
// - events and their code live until the program ends: nothing frees a
//   CEvent that a definition drops;
// - the own-instances list holds the instances whose object is this one, the
//   all-instances list those of this object and of every descendant, both in
//   the order they joined; an instance carries the nodes it is linked by, so
//   it leaves every list in constant time (SLinkedList.h).
//
// Main thread only.
#pragma once

#include <cstdint>

#include "foundation/Hash.h"
#include "world/SLinkedList.h"

class CCode;
class CInstance;
class CGameObject;

// ---- events ------------------------------------------------------------------------------

// The 64-bit key of an event: (type << 32) | subtype sign-extended, so a
// negative subtype fills the upper half with ones. Every reader and writer
// of an event map forms it here.
inline int64_t EventKey(int32_t type, int32_t subtype)
{
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(type)) << 32) |
           static_cast<int64_t>(subtype);
}
inline int32_t EventKey_Type(int64_t key) { return static_cast<int32_t>(static_cast<uint64_t>(key) >> 32); }
inline int32_t EventKey_Subtype(int64_t key) { return static_cast<int32_t>(static_cast<uint32_t>(key)); }

// Event types.
enum EventType : int32_t {
    EVENT_CREATE = 0,
    EVENT_DESTROY = 1,
    EVENT_ALARM = 2,
    EVENT_STEP = 3,
    EVENT_COLLISION = 4,
    EVENT_KEYBOARD = 5,
    EVENT_MOUSE = 6,
    EVENT_OTHER = 7,
    EVENT_DRAW = 8,
    EVENT_KEYPRESS = 9,
    EVENT_KEYRELEASE = 10,
    EVENT_CLEANUP = 12,
    EVENT_GESTURE = 13,
    EVENT_PRECREATE = 14,
    EVENT_TYPE_COUNT = 15,
    EVENT_TIMELINE = 100000,  // a timeline moment runs as this type
};

class CEvent {
public:
    CEvent(int32_t owner) : m_owner(owner) {}
    // Creates the code from the first action record's code index (byte 32)
    // when the game carries bytecode; else the code stays absent. The
    // caller has checked the record lies inside the file.
    bool CreateCode(const uint8_t* firstAction);

    CCode* m_code = nullptr;
    int32_t m_owner;  // object index of the declaring definition
};

// ---- definitions --------------------------------------------------------------------------

// Object flag bits.
constexpr uint32_t OBJECT_FLAG_SOLID = 0x1;
constexpr uint32_t OBJECT_FLAG_VISIBLE = 0x2;        // default on
constexpr uint32_t OBJECT_FLAG_PERSISTENT = 0x4;
constexpr uint32_t OBJECT_FLAG_COLLISIONS = 0x8;     // has a collision event or is the other of one
constexpr uint32_t OBJECT_FLAG_DEFAULT_10 = 0x10;    // set by Clear and kept
constexpr uint32_t OBJECT_FLAG_IN_TREE = 0x20;       // instances belong in the collision tree
constexpr uint32_t OBJECT_FLAG_EXPANDED = 0x40;      // collision events expanded
constexpr uint32_t OBJECT_FLAG_MANAGED = 0x80;       // instances take part in rollback state

using CEventMap = Hash<int64_t, CEvent*>;
using CObjectChildMap = Hash<int32_t, CGameObject*>;

class CGameObject {
public:
    explicit CGameObject(int32_t index);
    ~CGameObject();
    CGameObject(const CGameObject&) = delete;
    CGameObject& operator=(const CGameObject&) = delete;

    // Defaults: flags 0x12, sprite -1, depth 0, parent -1, mask -1, no
    // parent pointer, no name.
    void Clear();

    // The event of (type, subtype), null when none; the last key found is
    // kept, so an event walk over one object's instances looks it up once.
    CEvent* FindEvent(int32_t type, int32_t subtype)
    {
        const int64_t key = EventKey(type, subtype);
        if (key == m_foundEventKey)
            return m_foundEvent;
        return LookUpEvent(key);
    }
    CEvent* FindOwnEvent(int32_t type, int32_t subtype);
    bool HasEvent(int32_t type, int32_t subtype);
    void AddEvent(int32_t type, int32_t subtype, CEvent* event);

    // Takes every ancestor's events for the keys not present, nearest first.
    void InheritEvents();
    // Drops every entry whose owner is not this definition.
    void RemoveInheritedEvents();
    void ExpandCollisionEvents();
    void AddCollisionEventToDescendants(CEvent* event, CGameObject* other);
    void MarkCollisionTreeUsers();

    void AddInstance(CInstance* instance);
    void RemoveInstance(CInstance* instance);
    void ClearInstanceLists();

    void SetName(const char* text);
    void AdoptName(char* text);

    char* m_pName = nullptr;
    CGameObject* m_pParent = nullptr;
    CObjectChildMap* m_pChildren;
    CEventMap* m_pEvents;
    float* m_pShapePoints = nullptr;
    uint8_t m_usesPhysics = 0, m_sensor = 0, m_awake = 0, m_kinematic = 0;
    int32_t m_shape = 0;
    int32_t m_collisionGroup = 0;
    float m_density = 0, m_restitution = 0, m_linearDamping = 0, m_angularDamping = 0, m_friction = 0;
    int32_t m_pointCount = 0;
    SLinkedList m_instances;     // own instances
    SLinkedList m_allInstances;  // this object's and every descendant's
    uint32_t m_flags = 0x12;
    int32_t m_spriteIndex = -1;
    int32_t m_depth = 0;
    int32_t m_parentIndex = -1;
    int32_t m_maskIndex = -1;
    int32_t m_index;

private:
    CEvent* LookUpEvent(int64_t key);
    // Every change of m_pEvents forgets the kept lookup first.
    void ForgetFoundEvent() { m_foundEventKey = kNoEventKey; }
    // (No event key has this value: its type would be negative.)
    static constexpr int64_t kNoEventKey = INT64_MIN;
    int64_t m_foundEventKey = kNoEventKey;
    CEvent* m_foundEvent = nullptr;
};
