// The bit writer and reader that pack inputs into peer messages.
#pragma once

#include <cstdint>

// Bit offsets advance with every call; bit n is bit n mod 8 of byte n / 8.
// A "nibble" here is 8 bits wide, written and read least significant first.
constexpr int BITVECTOR_NIBBLE_SIZE = 8;
void BitVector_SetBit(uint8_t* vector, int* offset);
void BitVector_ClearBit(uint8_t* vector, int* offset);
void BitVector_WriteNibble(uint8_t* vector, int nibble, int* offset);
int BitVector_ReadBit(const uint8_t* vector, int* offset);
int BitVector_ReadNibble(const uint8_t* vector, int* offset);
