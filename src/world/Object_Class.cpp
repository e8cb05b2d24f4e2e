/*
 * Holds one object definition: its event map keyed by EventKey, with a one-entry lookup cache,
 * plus the intrusive lists of its instances. Each method that changes the event map calls
 * ForgetFoundEvent first, so FindEvent cannot hand back a result cached before the change. At
 * load, once parent pointers and child maps are wired, InheritEvents copies ancestors' events into
 * the map. ExpandCollisionEvents then recurses to the parent before itself and spreads each
 * collision event over the descendants of the other object. AddInstance links an instance into its
 * own object's list and into the all-instances list of that object and each ancestor.
 */
#include "world/Object_Class.h"

#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "vm/Code_Main_Entries.h"
#include "world/Instance_Class.h"
#include "world/Object_Main.h"

// ---- events ------------------------------------------------------------------------------

bool CEvent::CreateCode(const uint8_t* firstAction)
{
    // With no code chunk loaded, or an event with no actions, m_code stays null; the result is
    // true in every case.
    if (g_CodeChunk.file == nullptr || firstAction == nullptr)
        return true;
    // LoadEntry has already checked this index against g_CodeChunk.count whenever a code chunk
    // exists.
    const int32_t codeIndex = static_cast<int32_t>(Bytes_LoadU32(firstAction + 32));
    m_code = new CCode(codeIndex, 0);
    return true;
}

// ---- lists -----------------------------------------------------------------------------------

bool SLinkedList::RemoveFirst(CInstance* item)
{
    // A linear walk; only the first node holding the item is unlinked, so a duplicate entry stays.
    for (SLinkedListNode* node = head; node != nullptr; node = node->next) {
        if (node->item == item) {
            Unlink(node);
            return true;
        }
    }
    return false;
}

void SLinkedList::Clear()
{
    SLinkedListNode* node = head;
    while (node != nullptr) {
        SLinkedListNode* next = node->next;
        // Nodes are not freed here: each is detached by nulling its list back-pointer and stays
        // with its instance.
        node->list = nullptr;
        node = next;
    }
    head = tail = nullptr;
    count = 0;
}

// ---- definitions --------------------------------------------------------------------------

CGameObject::CGameObject(int32_t index)
    : m_pChildren(new CObjectChildMap(4)), m_pEvents(new CEventMap(8)), m_index(index)
{
    // The constructor applies the same defaults a reload applies through Clear.
    Clear();
}

CGameObject::~CGameObject()
{
    // Instance lists are detached before the maps go, so no node still names this object's lists.
    ClearInstanceLists();
    delete m_pEvents;
    delete m_pChildren;
    KILN_FREE(m_pShapePoints);
    KILN_FREE(m_pName);
}

void CGameObject::Clear()
{
    m_flags = OBJECT_FLAG_VISIBLE | OBJECT_FLAG_DEFAULT_10;
    m_spriteIndex = -1;
    m_depth = 0;
    m_parentIndex = -1;
    m_maskIndex = -1;
    m_pParent = nullptr;
    KILN_FREE(m_pName);
    m_pName = nullptr;
}

CEvent* CGameObject::LookUpEvent(int64_t key)
{
    CEvent** found = m_pEvents->Find(key);
    // Misses are cached as well: the key is stored with a null event, so repeating the lookup of
    // an absent event also skips the hash.
    m_foundEventKey = key;
    m_foundEvent = found != nullptr ? *found : nullptr;
    return m_foundEvent;
}

CEvent* CGameObject::FindOwnEvent(int32_t type, int32_t subtype)
{
    CEvent* event = FindEvent(type, subtype);
    // An inherited entry keeps the declaring ancestor's index as owner. For example, if object 5
    // inherits Step from parent 2, the owner is 2, which is not 5, so this returns null.
    return event != nullptr && event->m_owner == m_index ? event : nullptr;
}

bool CGameObject::HasEvent(int32_t type, int32_t subtype)
{
    // Goes straight to the map and neither reads nor updates the lookup cache.
    return m_pEvents->Find(EventKey(type, subtype)) != nullptr;
}

void CGameObject::AddEvent(int32_t type, int32_t subtype, CEvent* event)
{
    // This is needed even for a new key: a cached miss for this same key would otherwise keep
    // FindEvent returning null.
    ForgetFoundEvent();
    m_pEvents->Insert(EventKey(type, subtype), event);
}

void CGameObject::InheritEvents()
{
    // The parent links were cut where they looped, so the walk ends.
    for (int32_t index = m_parentIndex; index >= 0;) {
        // The walk runs nearest ancestor first, and an existing key is never overwritten, so the
        // nearest declarer wins. If both the parent and the grandparent have Draw, the parent's
        // event is kept.
        CGameObject* ancestor = Object_Get(index);
        // A parent index that names no object ends the walk, as does meeting this object again.
        if (ancestor == nullptr || ancestor == this)
            break;
        for (auto& entry : *ancestor->m_pEvents)
            if (m_pEvents->Find(entry.key) == nullptr) {
                ForgetFoundEvent();
                m_pEvents->Insert(entry.key, entry.value);
            }
        index = ancestor->m_parentIndex;
    }
}

void CGameObject::RemoveInheritedEvents()
{
    // Collect first: removal shifts the slots the walk stands on.
    int32_t n = 0;
    // Sized at count + 1, enough for every key, and at least one element even when the map is
    // empty.
    auto* keys = static_cast<int64_t*>(KILN_ALLOC(sizeof(int64_t) * size_t(m_pEvents->Count() + 1), false));
    for (auto& entry : *m_pEvents)
        if (entry.value->m_owner != m_index)
            keys[n++] = entry.key;
    // Forgotten once, before any removal.
    ForgetFoundEvent();
    for (int32_t i = 0; i < n; ++i)
        m_pEvents->Remove(keys[i]);
    KILN_FREE(keys);
}

void CGameObject::AddCollisionEventToDescendants(CEvent* event, CGameObject* other)
{
    // For each child of other, this object gets the same event under (collision, child index),
    // then the walk recurses into that child's children. A collision with P therefore also fires
    // against instances of P's descendants.
    for (auto& child : *other->m_pChildren) {
        CGameObject* c = child.value;
        const int64_t key = EventKey(EVENT_COLLISION, c->m_index);
        // An existing entry for that child, own or already added, wins, and the subtree below that
        // child is skipped as well.
        if (m_pEvents->Find(key) != nullptr)
            continue;
        ForgetFoundEvent();
        m_pEvents->Insert(key, event);
        AddCollisionEventToDescendants(event, c);
    }
}

void CGameObject::ExpandCollisionEvents()
{
    if ((m_flags & OBJECT_FLAG_EXPANDED) != 0)
        return;
    // Marked first: a parent chain is acyclic, but this also keeps a
    // recursion through a damaged table finite.
    m_flags |= OBJECT_FLAG_EXPANDED;
    // The parent is expanded first, so the copy at the end takes its collision keys with their
    // expansion already done.
    if (m_pParent != nullptr && (m_pParent->m_flags & OBJECT_FLAG_EXPANDED) == 0)
        m_pParent->ExpandCollisionEvents();

    struct Pair {
        CEvent* event;
        CGameObject* other;
    };
    int32_t n = 0, capacity = 0;
    Pair* pairs = nullptr;
    // Pairs are collected first because AddCollisionEventToDescendants inserts into this same map,
    // which must not change while it is walked.
    for (auto& entry : *m_pEvents) {
        if (EventKey_Type(entry.key) != EVENT_COLLISION)
            continue;
        CGameObject* other = Object_Get(EventKey_Subtype(entry.key));
        // Only another object that has children needs expansion; a missing object is skipped.
        if (other == nullptr || other->m_pChildren->Count() == 0)
            continue;
        if (n == capacity) {
            // Capacity starts at 256 and doubles, for example 256, 512, 1024.
            capacity = capacity == 0 ? 256 : capacity * 2;
            pairs = static_cast<Pair*>(KILN_REALLOC(pairs, sizeof(Pair) * size_t(capacity)));
        }
        pairs[n++] = {entry.value, other};
    }
    for (int32_t i = 0; i < n; ++i)
        AddCollisionEventToDescendants(pairs[i].event, pairs[i].other);
    KILN_FREE(pairs);

    if (m_pParent != nullptr) {
        for (auto& entry : *m_pParent->m_pEvents) {
            // Collision entries whose subtype names no existing object are not copied.
            if (EventKey_Type(entry.key) != EVENT_COLLISION || !Object_Exists(EventKey_Subtype(entry.key)))
                continue;
            if (m_pEvents->Find(entry.key) == nullptr) {
                ForgetFoundEvent();
                m_pEvents->Insert(entry.key, entry.value);
            }
        }
    }
}

void CGameObject::MarkCollisionTreeUsers()
{
    // An object already flagged for collisions, or already marked, ends the walk, so its children
    // are not visited from here.
    if ((m_flags & (OBJECT_FLAG_COLLISIONS | OBJECT_FLAG_IN_TREE)) != 0)
        return;
    m_flags |= OBJECT_FLAG_IN_TREE;
    for (auto& child : *m_pChildren)
        child.value->MarkCollisionTreeUsers();
}

void CGameObject::AddInstance(CInstance* instance)
{
    // An instance is in one object's lists at a time, and its own node is
    // the one its own list links (the event walks find the instance from it).
    if (instance->InObjectLists())
        instance->LeaveObjectLists();
    // The instance goes into its own object's list first, then into the all-instances list of each
    // object from this one up through every ancestor.
    m_instances.Link(instance->TakeListNode(), instance);
    // Parent links never loop (cut at load), so this ends.
    for (CGameObject* o = this; o != nullptr; o = o->m_pParent)
        o->m_allInstances.Link(instance->TakeListNode(), instance);
}

void CGameObject::RemoveInstance(CInstance* instance)
{
    // The instance carries the nodes it was linked by, wherever its
    // ancestry has moved since.
    instance->LeaveObjectLists();
}

void CGameObject::ClearInstanceLists()
{
    // The instances keep their nodes, now unlinked (list null).
    m_instances.Clear();
    m_allInstances.Clear();
}

void CGameObject::SetName(const char* text)
{
    KILN_FREE(m_pName);
    m_pName = nullptr;
    // A null or empty text leaves the object unnamed, and Object_GetName then reports
    // "<undefined>".
    if (text != nullptr && text[0] != '\0')
        m_pName = MemoryManager_StrDup(text);
}

void CGameObject::AdoptName(char* text)
{
    // Takes ownership without copying. The pointer is later released with KILN_FREE, so text must
    // come from that allocator.
    KILN_FREE(m_pName);
    m_pName = text;
}
