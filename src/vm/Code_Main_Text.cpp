/*
 * Appends text to a growable buffer that stays 0-terminated after every successful append. When
 * the text doesn't fit, the buffer grows to about 3/2 of the size needed. AppendInt formats the
 * number first, then goes through the counted Append.
 */
#include "vm/Code_Main_Text.h"

#include <cstdio>
#include <cstring>

#include "foundation/MemoryManager.h"

StringBuilder::~StringBuilder()
{
    KILN_FREE(m_text);
}

void StringBuilder::Append(const char* text)
{
    if (text != nullptr)
        Append(text, static_cast<int32_t>(strnlen(text, INT32_MAX - 1)));
}

void StringBuilder::Append(const char* text, int32_t n)
{
    if (text == nullptr || n < 0)
        return;
    // With no buffer yet, the right side is -1, so even an empty first append allocates.
    if (n >= m_capacity - 1 - m_length) {
        // Computed wide: a text near the 32-bit limit must not wrap the size.
        const int64_t needed = int64_t(m_length) + n + 1;
        // Example: an empty builder appending 10 bytes gets (10 + 1) * 3 / 2 = 16 bytes.
        int64_t capacity = (m_capacity != 0 ? int64_t(m_capacity) : int64_t(n) + 1) * 3 / 2;
        if (capacity < needed)
            capacity = needed * 3 / 2;
        if (capacity < needed)
            capacity = needed;
        // If 3/2 growth passes the 32-bit limit, only the exact need is requested; if even that is
        // too large, the append is dropped.
        if (capacity > INT32_MAX)
            capacity = needed;
        if (capacity > INT32_MAX)
            return;
        char* grown = static_cast<char*>(KILN_REALLOC(m_text, static_cast<size_t>(capacity)));
        // A failed reallocation leaves the old text and length unchanged.
        if (grown == nullptr)
            return;
        m_text = grown;
        m_capacity = static_cast<int32_t>(capacity);
    }
    memcpy(m_text + m_length, text, static_cast<size_t>(n));
    m_length += n;
    m_text[m_length] = '\0';
}

void StringBuilder::AppendInt(int32_t value)
{
    char digits[16];
    // A 32-bit decimal has at most 11 characters, so it fits in 16.
    const int n = snprintf(digits, sizeof digits, "%d", value);
    Append(digits, n);
}
