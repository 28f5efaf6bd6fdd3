/*
 * Closes the descriptors kept in a configuration's JSON document and finds image entries by name.
 * Image entries hold an open descriptor in "fd" and security keys hold one in "param". The
 * destructor closes both kinds, and either close function can also be called earlier. A closed
 * member is removed, so a later call does not close it a second time.
 */
#include "release/release_config.h"

#include "release/release_json.h"

#include <unistd.h>

namespace {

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
        // Only non-negative integer values are closed and removed; any other value is left in
        // place.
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
    // The const search is reused; casting the result back is sound because config itself is not
    // const here.
    return const_cast<Json::Value*>(release_find_image(static_cast<const ReleaseConfig&>(config), name));
}

uint64_t release_image_size(const Json::Value& entry)
{
    // An entry with no open descriptor reports size 0, even when it has a "size" member.
    if (!release_has(entry, "fd"))
        return 0;
    const Json::Value& size = release_member(entry, "size");
    return size.isUInt64() ? size.asUInt64() : 0;
}
