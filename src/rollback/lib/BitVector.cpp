/*
 * Reads and writes single bits and 8-bit groups in a byte array through a bit offset that the
 * caller holds and each call advances. Writes and reads that walk the same offsets in the same
 * order see the same layout.
 */
#include "rollback/lib/BitVector.h"

#include "rollback/lib/Rollback_Log.h"

void BitVector_SetBit(uint8_t* vector, int* offset)
{
    vector[*offset / 8] |= static_cast<uint8_t>(1 << (*offset % 8));
    ++*offset;
}

void BitVector_ClearBit(uint8_t* vector, int* offset)
{
    vector[*offset / 8] &= static_cast<uint8_t>(~(1 << (*offset % 8)));
    ++*offset;
}

void BitVector_WriteNibble(uint8_t* vector, int nibble, int* offset)
{
    ROLLBACK_ASSERT(nibble < (1 << BITVECTOR_NIBBLE_SIZE));
    for (int i = 0; i < BITVECTOR_NIBBLE_SIZE; ++i) {
        // Bit i of the value is the i-th bit written, so 0x05 goes out as 1,0,1,0,0,0,0,0.
        if (nibble & (1 << i))
            BitVector_SetBit(vector, offset);
        else
            BitVector_ClearBit(vector, offset);
    }
}

int BitVector_ReadBit(const uint8_t* vector, int* offset)
{
    const int bit = (vector[*offset / 8] >> (*offset % 8)) & 1;
    ++*offset;
    return bit;
}

int BitVector_ReadNibble(const uint8_t* vector, int* offset)
{
    int nibble = 0;
    for (int i = 0; i < BITVECTOR_NIBBLE_SIZE; ++i)
        nibble |= BitVector_ReadBit(vector, offset) << i;
    return nibble;
}
