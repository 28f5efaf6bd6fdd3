#include "download/upload_table.h"

#include "core/little_endian.h"
#include "download/image_cache.h"

#include <cstring>

namespace {

constexpr size_t NAME_BYTES = 32;
constexpr size_t TYPE_BYTES = 16;
constexpr size_t BTPA_HEADER = 8;
constexpr size_t BTPA_ENTRY = 68;
constexpr size_t BTPB_HEADER = 16;
constexpr size_t BTPB_ENTRY = 88;

}  // namespace

std::string upload_text_field(const uint8_t* p, size_t width)
{
    const char* text = reinterpret_cast<const char*>(p);
    return std::string(text, strnlen(text, width));
}

bool upload_read_table(const std::vector<uint8_t>& bytes, std::vector<UploadEntry>& entries)
{
    if (bytes.size() < BTPA_HEADER)
        return false;
    bool btpb = load_le(bytes.data(), 4) == MAGIC_BTPB;
    size_t header = btpb ? BTPB_HEADER : BTPA_HEADER;
    size_t entry_size = btpb ? BTPB_ENTRY : BTPA_ENTRY;
    size_t width = btpb ? 8 : 4;
    uint64_t count = load_le(bytes.data() + 4, 4);
    if (bytes.size() < header || count > (bytes.size() - header) / entry_size)
        return false;
    uint64_t unset = btpb ? UINT64_MAX : UINT32_MAX;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* p = bytes.data() + header + i * entry_size;
        const uint8_t* numbers = p + NAME_BYTES + TYPE_BYTES;
        UploadEntry entry;
        entry.name = upload_text_field(p, NAME_BYTES);
        entry.type = upload_text_field(p + NAME_BYTES, TYPE_BYTES);
        entry.start = load_le(numbers, width);
        entry.size = load_le(numbers + width, width);
        entry.vsize = load_le(numbers + 3 * width, width);
        entry.vsize_set = entry.vsize != unset;
        entries.push_back(entry);
    }
    return true;
}

bool upload_followed_by_area(const std::vector<UploadEntry>& entries, size_t index)
{
    return index + 1 < entries.size() && entries[index + 1].type == "area";
}

bool upload_read_back(const std::vector<UploadEntry>& entries, size_t index)
{
    const UploadEntry& entry = entries[index];
    return (entry.type == "flash" && !upload_followed_by_area(entries, index)) || entry.type == "area";
}

bool upload_is_partition(const UploadEntry& entry)
{
    return entry.name != "all" && entry.type != "flash" && entry.type != "area";
}

bool upload_has_image_file(const UploadEntry& entry)
{
    return entry.type != "priv" && entry.vsize_set && entry.vsize != entry.size;
}

std::string upload_described(const UploadEntry& entry)
{
    return "'" + entry.name + "' of type '" + entry.type + "'";
}
