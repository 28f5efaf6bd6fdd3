// An image split into one copy per boot ROM version.
#include "release/config/variant.h"

#include "release/config/json.h"

namespace {

bool is_fip_output(const Json::Value& image)
{
    return release_text(image, "io") != "in" && release_text(image, "format") == "fip";
}

// The name of the first FIP member's image.
std::string fip_member(const Json::Value& image)
{
    const Json::Value& members = release_array(release_object(image, "fip"), "images");
    return members.empty() ? std::string() : release_text(members[0], "image");
}

void set_fip_member(Json::Value& image, const std::string& member)
{
    if (!image["fip"].isMember("images"))
        return;
    Json::Value& members = image["fip"]["images"];
    if (!members.empty() && members[0].isObject())
        members[0]["image"] = member;
}

}  // namespace

void release_select_flasher(Json::Value& images, const std::string& name, const std::string& old_version,
                            const std::string& new_version)
{
    if (!images.isArray())
        return;
    Json::ArrayIndex index = 0;
    // Only the first image with the name is split.
    while (index < images.size() && release_text(images[index], "name") != name)
        ++index;
    if (index == images.size())
        return;
    // Kept by value because images is appended to below, which may move its elements.
    const Json::Value original = images[index];
    bool input = release_text(original, "io") == "in";
    // True for any name that starts with "flasher".
    bool flasher = name.rfind("flasher", 0) == 0;
    bool fip = release_text(original, "format") == "fip";
    std::string member = fip ? fip_member(original) : std::string();

    Json::Value copy = original;
    copy["name"] = name + "_" + old_version;
    if (is_fip_output(original))
        set_fip_member(copy, member + "_" + old_version);
    // An old-version input flasher takes "zaph.bin" as its image.
    if (input && flasher)
        copy["image"] = "zaph.bin";
    copy["version-bootrom"] = old_version;
    images.append(copy);

    // The same copy is reused, so members set for the old version stay unless they are reset here.
    copy["name"] = name + "_" + new_version;
    if (is_fip_output(original)) {
        set_fip_member(copy, member + "_" + new_version);
        copy.removeMember("version-bootrom");
    }
    if (input) {
        if (flasher)
            copy["image"] = original["image"];
        copy["version-bootrom"] = new_version;
    }
    // The original's slot gets the new-version copy. For example, "flasher" with "v1" and "v2"
    // yields "flasher_v2" in place and "flasher_v1" at the end.
    images[index] = copy;
    // The FIP's first member image is split the same way, so its names match the "_<version>"
    // member names set above.
    if (fip)
        release_select_flasher(images, member, old_version, new_version);
}
