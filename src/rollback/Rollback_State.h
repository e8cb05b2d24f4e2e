// The game side of rollback state: the managed instances of the current room
// written as bytes (the instance section of a saved frame), read back into
// the world, read into detached instances, and compared.
//
// Instance section: s32 count, then one record per live managed instance in
// the with-iterator's order over all instances; the ids travel apart, in the
// same order (the id list). A record holds the instance's fields, then its
// own variables by ascending id. Values are a u32 kind word and a payload by
// kind. Arrays and objects are written once per section: the first
// occurrence carries a new object index (tag 0) and later ones refer to it
// (tag 1), so sharing and cycles survive; tag 2 is the instance whose record
// is being written, tag 3 an empty array pointer. A struct carries its
// constructor's function index (-1 for a plain struct) after its object
// index, so constructed structs keep their class. Instance references (kind
// 15) hold positions in the id list; one to an instance that is not saved is
// the s32 5 of an undefined value.
//
// Invariants:
// - saving an unchanged world gives the same bytes (instances in walk order,
//   variables sorted by id); save, load, save gives the same bytes;
// - a load checks the whole section (every read against the bytes left,
//   every count against the bytes it needs before anything is made, tags,
//   kinds, object indexes, instance positions and references) before the
//   world changes: a failing load raises its runtime error and changes
//   nothing;
// - nesting is limited to 1024 on both sides, so a save never makes what a
//   load refuses.
//
// A section this process wrote itself and still holds unchanged needs none
// of the checks meant for outside bytes: the serialiser seals what it wrote
// (RollbackSeal), and a restore given a seal that covers the bytes it loads
// skips the byte-by-byte check of numbers, strings and record fields; the
// values that make objects or refer to instances are still read, and every
// instance checked, before the world changes, so a sealed load fails exactly
// where a checked one would. Bytes from anywhere else (a copy, a file, a
// peer) have no seal and take the checked path.
//
// Player preferences use the same value form with tighter limits (they come
// from other players): at most 800 bytes, nesting at most 64, no tag 2, no
// position map, and instance objects and pointers read as undefined.
//
// Main thread only. The session listener calls these while it saves, loads,
// logs and compares frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "script/Code_Value.h"

class CInstance;
class VXObjectBase;

constexpr int32_t kRollbackMaxDepth = 1024;
constexpr int32_t kRollbackPrefsMaxDepth = 64;
constexpr size_t kRollbackPrefsMaxBytes = 800;

// Where the serialiser left an instance section and what a sealed restore
// needs to know of it: the block, the section's bounds in it, the id list
// written with it, and the position of each variable value of an instance
// record that is neither a plain number nor a string (with its record's
// index), so that those are read ahead without scanning the rest. Only the
// serialiser fills one, through the block it wrote into (never from a byte
// of the section); the block drops it on any write into the section, and a
// block handed over without asking for its seal gives none.
class RollbackSeal {
public:
    RollbackSeal() = default;
    RollbackSeal(RollbackSeal&&) = default;
    RollbackSeal& operator=(RollbackSeal&&) = default;
    RollbackSeal(const RollbackSeal&) = delete;
    RollbackSeal& operator=(const RollbackSeal&) = delete;

    // Whether this seal vouches for the section at state[offset..length)
    // read with these ids: the very block it was made for, of the length it
    // had when handed over, and the same id list.
    bool Covers(const uint8_t* state, size_t length, size_t offset, const int32_t* ids, int32_t idCount) const;
    bool Valid() const { return valid_; }
    void Reset()
    {
        valid_ = false;
        data_ = nullptr;
        length_ = begin_ = end_ = 0;
        ids_.clear();
        others_.clear();
    }

    struct Other {
        size_t at;       // the value's kind word, from the block's start
        int32_t record;  // the index of the instance record that holds it
    };

private:
    friend class RollbackBytes;
    friend class RollbackSealAccess;
    bool valid_ = false;
    const uint8_t* data_ = nullptr;  // set when the block is handed over
    size_t length_ = 0;
    size_t begin_ = 0, end_ = 0;
    std::vector<int32_t> ids_;
    std::vector<Other> others_;
};

// A growable little-endian byte block (alignment 1, doubling).
class RollbackBytes {
public:
    RollbackBytes() = default;
    ~RollbackBytes();
    RollbackBytes(const RollbackBytes&) = delete;
    RollbackBytes& operator=(const RollbackBytes&) = delete;

    void U8(uint8_t v) { Put(&v, 1); }
    void S16(int16_t v) { Put(&v, 2); }
    void U32(uint32_t v) { Put(&v, 4); }
    void S32(int32_t v) { Put(&v, 4); }
    void F32(float v) { Put(&v, 4); }
    void F64(double v) { Put(&v, 8); }
    void U64(uint64_t v) { Put(&v, 8); }
    // The text and one zero byte.
    void String(const char* text, size_t length);
    void Put(const void* bytes, size_t n)
    {
        if (size_ + n > capacity_)
            Grow(n);
        __builtin_memcpy(data_ + size_, bytes, n);
        size_ += n;
    }
    void PatchS32(size_t at, int32_t v)
    {
        if (at < seal_.end_)
            seal_.Reset();
        __builtin_memcpy(data_ + at, &v, 4);
    }
    // Room for up to n more bytes, written through the pointer and then
    // counted by Commit with the pointer past the last one written.
    uint8_t* Reserve(size_t n)
    {
        if (size_ + n > capacity_)
            Grow(n);
        return data_ + size_;
    }
    void Commit(const uint8_t* end)
    {
        size_ = static_cast<size_t>(end - data_);
        if (size_ < seal_.end_)
            seal_.Reset();
    }

    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }
    size_t Capacity() const { return capacity_; }
    void Clear()
    {
        size_ = 0;
        seal_.Reset();
    }
    // Hands the bytes over (freed with RollbackBytes_FreeBlock, or adopted
    // again) and leaves the block empty; Adopt takes such a block of the
    // given capacity as empty room, freeing the block's own. Given a seal,
    // Release moves the block's seal there (bound to the bytes handed over),
    // else the seal is dropped.
    uint8_t* Release(RollbackSeal* seal = nullptr);
    void Adopt(uint8_t* data, size_t capacity);
    // Whether the block holds a section as the serialiser wrote it.
    bool Sealed() const { return seal_.valid_; }

private:
    friend class RollbackSealAccess;
    void Grow(size_t n);
    RollbackSeal seal_;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Frees bytes handed over by RollbackBytes::Release; null is ignored.
void RollbackBytes_FreeBlock(uint8_t* data);

// Writes s32 count and the records of every live managed instance (managed,
// neither marked deleted nor waiting for a deferred destroy); ids receives
// their ids in record order. A whole section is sealed in out (see
// RollbackSeal) unless a record's depth or image index has no whole number
// (which a restore refuses). A value that cannot be written raises its
// runtime error (the save is abandoned; false when errors are quiet).
bool Rollback_SerializeInstances(RollbackBytes& out, std::vector<int32_t>& ids);

// Puts the world back into the section at state[offset..length) (offset:
// after the frame field; byte positions in messages count from state). The
// managed instances named by the id list get their saved fields and
// variables back (variables the record lacks become unset); one whose
// destruction was deferred at or before the current rollback frame comes
// back to life; managed instances not in the list that are live, or were
// deferred at a later frame, are destroyed at once (clean-up event, no
// destroy event). Then the recorded layers are fixed up. Any fault raises its
// runtime error before anything changes (false when errors are quiet).
// *end receives the position after the section when given.
// With a seal that covers these bytes and ids (RollbackSeal::Covers) the
// restore reads them as sealed; with any other seal, or none, it checks them.
bool Rollback_RestoreInstances(const uint8_t* state, size_t length, size_t offset, const int32_t* ids,
                               int32_t idCount, size_t* end = nullptr, const RollbackSeal* seal = nullptr);

// How many restores have read their section as sealed (for tests and
// diagnostics: it shows which path a load took).
uint64_t Rollback_SealedRestoreCount();

// Reads the section into new unregistered instances (id 0, in no room or
// list), appended to out in record order; the caller frees them with
// Rollback_FreeDetachedInstances. On a fault the instances read so far stay
// in out, and the error is raised (false when errors are quiet).
bool Rollback_ReadDetachedInstances(const uint8_t* state, size_t length, size_t offset, std::vector<CInstance*>& out,
                                    size_t* end = nullptr);
void Rollback_FreeDetachedInstances(std::vector<CInstance*>& instances);

// One preference value: written (false, with its runtime error raised, for a
// value that cannot be written or that passes 800 bytes; the message names
// the built-in when one is given) and read (false, with out undefined and the
// error raised, for bytes that are not one whole value within the limits).
bool Rollback_WritePreferenceValue(const RValue& value, RollbackBytes& out, const char* builtin = nullptr);
bool Rollback_ReadPreferenceValue(const uint8_t* bytes, size_t length, RValue* out);

// ---- the differ ----------------------------------------------------------------------------

// Values already compared (arrays and objects by address), shared by one
// comparison so that sharing and cycles are walked once.
struct RollbackVisited;
RollbackVisited* RollbackVisited_New();
void RollbackVisited_Free(RollbackVisited* visited);

// Prints on the console, between "============= Diff =============" and
// "=========== End Diff ===========", every field and value where the two
// saved frames differ (each a frame field, the instance section and
// whatever follows, which is compared bytewise only).
void Rollback_DiffStates(RollbackVisited* visited, const uint8_t* base, int32_t baseLength, const uint8_t* rollback,
                         int32_t rollbackLength);
void Rollback_DiffVariableMaps(RollbackVisited* visited, int32_t position, const char* objectName, const char* label,
                               VXObjectBase* base, VXObjectBase* rollback);
void Rollback_DiffValues(RollbackVisited* visited, int32_t position, const char* objectName, const char* label,
                         const RValue* base, const RValue* rollback);
