/*
 * Builds the getopt_long tables of the commands and decodes their arguments. Each named descriptor
 * becomes a long option whose value encodes its list index, and image_of_option turns that value
 * back into the descriptor. The parse functions check hex, alignment and offset numbers and end
 * the run on bad text. split_uuid_pair reads "key=value" lists.
 */
#include "fiptool/fip_options.h"

#include "common/tool_options.h"
#include "fiptool/fip_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

FipLongOptions::FipLongOptions(FipImageList& images, int image_argument,
                               std::initializer_list<option> extra)
{
    int index = 0;
    for (auto& desc : images.all()) {
        // index advances for blobs too, so IMAGE_OPTION + index is always the descriptor's
        // position in all(). For example, a blob at index 3 leaves the next named image at
        // IMAGE_OPTION + 4. The stored c_str pointers stay valid because each descriptor lives
        // behind a unique_ptr and does not move when the vector grows.
        if (desc->option != "blob")
            options_.push_back({desc->option.c_str(), image_argument, nullptr, IMAGE_OPTION + index});
        ++index;
    }
    options_.insert(options_.end(), extra);
    // getopt_long needs an all-null row to find the end of the table.
    options_.push_back({nullptr, 0, nullptr, 0});
}

FipImageDesc* image_of_option(FipImageList& images, int value)
{
    // Values below IMAGE_OPTION, such as OPTION_ALIGN, and values past the list give null.
    if (value < IMAGE_OPTION || value - IMAGE_OPTION >= static_cast<int>(images.all().size()))
        return nullptr;
    return images.all()[static_cast<size_t>(value - IMAGE_OPTION)].get();
}

namespace {

bool parse_unsigned(const char* text, int base, uint64_t& value)
{
    char* end = nullptr;
    // errno is cleared so that ERANGE reflects only this call. The whole text must be consumed,
    // and an empty text fails because end stays at text.
    errno = 0;
    unsigned long long parsed = strtoull(text, &end, base);
    if (errno == ERANGE || end == text || *end != '\0')
        return false;
    value = parsed;
    return true;
}

}  // namespace

uint64_t parse_platform_flags(const char* text)
{
    uint64_t value = 0;
    // Always read as hex, so "10" means 0x10. The value must fit the 16 platform bits.
    if (!parse_unsigned(text, 16, value) || value > 0xFFFF)
        fip_fatal("Invalid platform ToC flags: %s", text);
    return value;
}

uint64_t parse_align(const char* text)
{
    uint64_t value = 0;
    // Base 0 accepts 0x and leading-0 octal forms. A power of two has one bit set, so value &
    // (value - 1) is 0: 64 passes, while 48 gives 48 & 47 = 32 and is refused.
    if (!parse_unsigned(text, 0, value) || value == 0 || (value & (value - 1)) != 0)
        fip_fatal("Invalid alignment: %s", text);
    return value;
}

uint64_t parse_offset(const char* text)
{
    uint64_t value = 0;
    // Zero passes here; set_offset is the one that refuses it.
    if (!parse_unsigned(text, 0, value))
        fip_fatal("Invalid offset address: %s", text);
    return value;
}

// For example, "uuid=U,file=a.bin" with second "file" gives uuid "U" and value "a.bin". A repeated
// key keeps its last value. The split is at every comma, so a value cannot contain one.
FipKeyPair split_uuid_pair(const char* text, const char* second)
{
    FipKeyPair pair;
    std::string key = std::string(second) + "=";
    const char* part = text;
    for (;;) {
        const char* comma = strchr(part, ',');
        std::string item = comma ? std::string(part, comma) : std::string(part);
        if (item.rfind("uuid=", 0) == 0)
            pair.uuid = item.substr(5);
        else if (item.rfind(key, 0) == 0)
            pair.value = item.substr(key.size());
        if (!comma)
            break;
        part = comma + 1;
    }
    return pair;
}

void option_error(char** argv, int index_before, const char* short_options,
                  const option* long_options, void (*usage)())
{
    report_option_error(argv, index_before, short_options, long_options);
    usage();
    // Reached only if usage returns; the usage functions passed in throw FipFailure themselves.
    throw FipFailure();
}
