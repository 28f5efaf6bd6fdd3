// The text fields of the stored layouts: zero-padded, with no NUL when the
// text fills its field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// The text up to the field's first NUL.
inline std::string field_text(const uint8_t* field, size_t size)
{
    const char* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, size));
}

// At most `size` bytes of `text` into a zeroed field.
inline void put_field_text(uint8_t* field, size_t size, const std::string& text)
{
    memcpy(field, text.data(), text.size() < size ? text.size() : size);
}
