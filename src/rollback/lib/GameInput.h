// The input of one frame and its text form for the log.
//
// A GameInput carries up to kGameInputMaxBytes input bytes (every player's
// input of a frame fits), tagged with its frame and its input generation.
// Bytes past size are always 0, so two inputs compare by their first size
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kGameInputMaxBytes = 30;

struct GameInput {
    static constexpr int32_t NullFrame = -1;

    int32_t generation = NullFrame;
    int32_t frame = NullFrame;
    int32_t size = 0;
    uint8_t bits[kGameInputMaxBytes] = {};

    // Generation and frame -1, the given size, the bits cleared and then size
    // bytes copied from bits when given. The size is 1..kGameInputMaxBytes.
    void Set(const void* bits, int32_t size);
    // Equal generations and frames (unless bitsOnly), sizes and first size
    // bytes; every mismatch is logged.
    bool SameAs(const GameInput& other, bool bitsOnly) const;
    // "(gen: G, frame: F, size: S, bits: 10100000 ...)" or without the frame
    // "(size:S, bits: ...)"; each byte's bits least significant first. Writes
    // at most capacity bytes with the terminator (longer text is cut) and
    // answers the capacity left.
    size_t Describe(char* text, size_t capacity, bool showFrame) const;
};
