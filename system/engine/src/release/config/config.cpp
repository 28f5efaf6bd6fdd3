#include "release/config/config.h"

#include "release/config/json.h"

#include "core/files.h"

#include <unistd.h>

#include <algorithm>

namespace {

// Android sparse images: magic, versions, header sizes, block size (at 12)
// and block count (at 16) of the expanded image.
constexpr uint32_t SPARSE_MAGIC = 0xed26ff3a;
constexpr size_t SPARSE_HEADER_SIZE = 28;

// Closes the descriptor in `member` of each object of the list, when it holds
// one, and removes the member.
void close_members(Json::Value& list, const char* member)
{
    if (!list.isArray())
        return;
    for (Json::Value& element : list) {
        if (!element.isObject())
            continue;
        const Json::Value* fd = element.find(member, member + std::char_traits<char>::length(member));
        if (fd && fd->isInt() && fd->asInt() >= 0) {
            close(fd->asInt());
            element.removeMember(member);
        }
    }
}

}  // namespace

ReleaseConfig::~ReleaseConfig()
{
    release_close_image_descriptors(*this);
    release_close_key_descriptors(*this);
}

void release_close_image_descriptors(ReleaseConfig& config)
{
    if (config.doc.isObject() && config.doc.isMember("images"))
        close_members(config.doc["images"], "fd");
}

void release_close_key_descriptors(ReleaseConfig& config)
{
    Json::Value& doc = config.doc;
    if (doc.isObject() && doc.isMember("security") && doc["security"].isObject() &&
        doc["security"].isMember("keys"))
        close_members(doc["security"]["keys"], "param");
}

const Json::Value* release_find_image(const ReleaseConfig& config, const std::string& name)
{
    for (const Json::Value& entry : release_array(config.doc, "images"))
        if (release_text(entry, "name") == name)
            return &entry;
    return nullptr;
}

Json::Value* release_find_image(ReleaseConfig& config, const std::string& name)
{
    return const_cast<Json::Value*>(release_find_image(static_cast<const ReleaseConfig&>(config), name));
}

uint64_t release_image_size(const Json::Value& entry)
{
    if (!release_has(entry, "fd"))
        return 0;
    const Json::Value& size = release_member(entry, "size");
    return size.isUInt64() ? size.asUInt64() : 0;
}

uint64_t release_image_content_size(const Json::Value& entry)
{
    uint64_t size = release_image_size(entry);
    uint8_t header[SPARSE_HEADER_SIZE];
    if (size < sizeof header || !pread_fully(static_cast<int>(release_int(entry, "fd")), header, sizeof header, 0))
        return size;
    auto u32 = [&](size_t offset) {
        return uint32_t(header[offset]) | uint32_t(header[offset + 1]) << 8 | uint32_t(header[offset + 2]) << 16 |
               uint32_t(header[offset + 3]) << 24;
    };
    if (u32(0) != SPARSE_MAGIC)
        return size;
    return std::max(size, uint64_t{u32(12)} * u32(16));
}
