/*
 * Indents lines by nesting depth and implements the job's own helpers: printing at a depth,
 * finding a key file by option, and making each member image in order until one fails.
 */
#include "release/images/kinds/image_kind.h"

#include "release/config/json.h"

#include <cstdarg>
#include <cstdio>

std::string release_indent(int depth)
{
    return std::string(depth > 0 ? 2 * static_cast<size_t>(depth) : 0, ' ');
}

void ImageJob::print(int deeper, const char* format, ...) const
{
    fputs(release_indent(depth_ + deeper).c_str(), stdout);
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
}

std::optional<KeyFile> ImageJob::key(const std::string& option) const
{
    // keys() returns its vector by value, so the first match is moved out of that temporary copy.
    for (KeyFile& file : keys())
        if (file.option == option)
            return std::move(file);
    return std::nullopt;
}

bool ImageJob::make_members(const Json::Value& members)
{
    release_require_objects(members, "members of image " + release_describe(entry_));
    for (const Json::Value& member : members)
        if (!make(release_text(member, "image")))
            return false;
    return true;
}
