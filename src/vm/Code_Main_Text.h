// StringBuilder: a growable, always 0-terminated text buffer (the toString of
// methods and the debugger's views build their texts in it). A text that does
// not fit grows the capacity to 3/2 of what is needed, so appends are
// amortised constant time.
#pragma once

#include <cstdint>

class StringBuilder {
public:
    StringBuilder() = default;
    ~StringBuilder();
    StringBuilder(const StringBuilder&) = delete;
    StringBuilder& operator=(const StringBuilder&) = delete;

    void Append(const char* text);
    void Append(const char* text, int32_t n);
    // A 32-bit integer written in decimal.
    void AppendInt(int32_t value);

    // "" before the first append.
    const char* Text() const { return m_text != nullptr ? m_text : ""; }
    int32_t Length() const { return m_length; }
    int32_t Capacity() const { return m_capacity; }

    char* m_text = nullptr;
    int32_t m_capacity = 0;
    int32_t m_length = 0;
};
