/*
 * Fills, compares and prints a GameInput. Set clears the frame and generation tags along with the
 * bytes, so a freshly set input is untagged until its caller tags it. SameAs and Describe read
 * only the first size bytes.
 */
#include "rollback/lib/GameInput.h"

#include <cstdio>
#include <cstring>

#include "rollback/lib/Rollback_Log.h"

void GameInput::Set(const void* newBits, int32_t newSize)
{
    ROLLBACK_ASSERT(newSize);
    ROLLBACK_ASSERT(newSize > 0 && newSize <= kGameInputMaxBytes);
    generation = NullFrame;
    frame = NullFrame;
    size = newSize;
    // Clearing the whole array, not just size bytes, is what lets SameAs compare only the first
    // size bytes of inputs set with different lengths.
    std::memset(bits, 0, sizeof bits);
    if (newBits != nullptr)
        std::memcpy(bits, newBits, static_cast<size_t>(newSize));
}

bool GameInput::SameAs(const GameInput& other, bool bitsOnly) const
{
    ROLLBACK_ASSERT(size && other.size);
    if (!bitsOnly && generation != other.generation)
        RollbackLog("generations don't match: %d, %d\n", generation, other.generation);
    if (!bitsOnly && frame != other.frame)
        RollbackLog("frames don't match: %d, %d\n", frame, other.frame);
    if (size != other.size)
        RollbackLog("sizes don't match: %d, %d\n", size, other.size);
    const bool sameBits = std::memcmp(bits, other.bits, static_cast<size_t>(size)) == 0;
    if (!sameBits)
        RollbackLog("bits don't match\n");
    // Sizes and bits always count. Frames and generations count only when bitsOnly is false, which
    // lets a prediction be checked against an input whatever their tags.
    return (bitsOnly || (generation == other.generation && frame == other.frame)) && size == other.size &&
           sameBits;
}

size_t GameInput::Describe(char* text, size_t capacity, bool showFrame) const
{
    ROLLBACK_ASSERT(text);
    ROLLBACK_ASSERT(size);
    if (capacity == 0)
        return 0;
    size_t used = 0;
    auto append = [&](const char* piece) {
        // One byte stays reserved for the terminator. With capacity 10 and the 14-character head
        // "(size:1, bits:", only 9 characters are kept and 1 is answered.
        const size_t room = capacity - 1 - used;
        size_t n = std::strlen(piece);
        if (n > room)
            n = room;
        std::memcpy(text + used, piece, n);
        used += n;
    };
    char head[96];
    if (showFrame)
        std::snprintf(head, sizeof head, "(gen: %d, frame: %d, size: %d, bits:", generation, frame, size);
    else
        std::snprintf(head, sizeof head, "(size:%d, bits:", size);
    append(head);
    for (int i = 0; i < size * 8; ++i) {
        if (i % 8 == 0)
            append(" ");
        append((bits[i / 8] >> (i % 8)) & 1 ? "1" : "0");
    }
    append(")");
    text[used] = '\0';
    return capacity - used;
}
