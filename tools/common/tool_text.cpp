/*
 * Formats printf arguments into a string sized by a first measuring pass.
 */
#include "common/tool_text.h"

#include <cstdio>

std::string format_text(const char* format, va_list args)
{
    va_list again;
    // The first vsnprintf consumes args.
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}
