// The plan entries ("downloadJson") made from the weighted commands.
#include "release/config/json.h"
#include "release/plan/plan.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

// "type" must equal `type` exactly; `kind` is used only in the message.
bool has_type(const Json::Value& command, const char* type, const std::string& kind)
{
    if (release_text(command, "type") == type)
        return true;
    printf("error: unknown value type for command \"%s\".\n", kind.c_str());
    return false;
}

// `name` and the value of that name; a missing value stays null.
bool add_value(const ReleaseConfig& config, const Json::Value& command, const std::string& kind, Json::Value& entry)
{
    // "name" is set before the type check, but a failure abandons the whole plan, so the partial
    // entry is never used.
    std::string name = release_text(command, "name");
    entry["name"] = name;
    if (!has_type(command, "value", kind))
        return false;
    // values[name] is copied as a Json value. With no such value the entry's "value" is null, and
    // the package writer removes it later.
    entry["value"] = release_member(release_member(config.doc, "values"), name.c_str());
    return true;
}

// The generated image of that name whose boot ROM version is the command's,
// as the entry's image; a command whose image was not made fails, so that no
// package goes out without the image its plan names.
bool add_image(const ReleaseConfig& config, const Json::Value& command, const std::string& kind, Json::Value& entry,
               std::optional<size_t>& image_entry)
{
    if (!has_type(command, "image", kind))
        return false;
    std::string name = release_text(command, "name");
    std::string version = release_text(command, "version-bootrom");
    const Json::Value& images = release_array(config.doc, "images");
    // The first catalog entry whose name and version-bootrom both match, as text, is the one used.
    for (Json::ArrayIndex i = 0; i < images.size(); ++i) {
        const Json::Value& image = images[i];
        if (release_text(image, "name") != name || release_text(image, "version-bootrom") != version)
            continue;
        // If that first match has no stored image, the loop stops instead of trying later entries
        // with the same name and version, and the error below is printed.
        if (!config.store.find(i))
            break;
        entry["image"] = release_text(image, "image");
        // The catalog index, which add_plan_images later uses to reach this entry's "name".
        image_entry = i;
        return true;
    }
    printf("error: no image \"%s\" with version-bootrom \"%s\" was generated for command \"%s\".\n", name.c_str(),
           version.c_str(), kind.c_str());
    return false;
}

bool is_image_command(const std::string& kind)
{
    // Each of these six kinds resolves an image through add_image; add_members adds "partition"
    // for flash and "weight" for flash and fuse.
    for (const char* image_kind : {"call", "boot", "partition", "flash", "fuse", "identify"})
        if (kind == image_kind)
            return true;
    return false;
}

// The members of the entry by the command's kind; false after the message.
bool add_members(const ReleaseConfig& config, const Json::Value& command, const std::string& kind,
                 Json::Value& entry, std::optional<size_t>& image_entry)
{
    if (kind == "require" || kind == "progress")
        return add_value(config, command, kind, entry);
    if (is_image_command(kind)) {
        if (!add_image(config, command, kind, entry, image_entry))
            return false;
        if (kind == "flash")
            entry["partition"] = release_text(command, "partition");
        if (kind == "flash" || kind == "fuse")
            entry["weight"] = release_member(command, "weight");
        return true;
    }
    // No image is looked up here; upload copies the command's "image" text without checking that
    // such an image was generated.
    if (kind == "erase" || kind == "upload") {
        entry["partition"] = release_text(command, "partition");
        entry["weight"] = release_member(command, "weight");
        if (kind == "upload")
            entry["image"] = release_text(command, "image");
        return true;
    }
    if (kind == "upgrade") {
        if (!add_value(config, command, kind, entry))
            return false;
        entry["weight"] = release_member(command, "weight");
        return true;
    }
    // reboot and go carry only the common members set by the caller.
    if (kind == "reboot" || kind == "go")
        return true;
    printf("error: unknown command \"%s\".\n", kind.c_str());
    return false;
}

}  // namespace

bool release_generate_download_commands(ReleaseConfig& config)
{
    printf("Generating download commands ...\n");
    // plan and images grow together, so images[k] belongs to plan[k]. Since "nop" commands get
    // neither, plan indices can differ from command indices.
    Json::Value plan(Json::arrayValue);
    std::vector<std::optional<size_t>> images;
    for (const Json::Value& command : release_array(config.doc, "commands")) {
        std::string kind = release_text(command, "command");
        if (kind == "nop")
            continue;
        Json::Value entry(Json::objectValue);
        entry["command"] = kind;
        entry["group"] = release_text(command, "group");
        // Copied as a Json value, so a command without a version-bootrom gives a null member.
        entry["version-bootrom"] = release_member(command, "version-bootrom");
        if (release_has(command, "productionOnly"))
            entry["productionOnly"] = release_member(command, "productionOnly");
        std::optional<size_t> image;
        if (!add_members(config, command, kind, entry, image))
            return false;
        plan.append(entry);
        images.push_back(image);
    }
    // plan_images is also replaced only here, after every command has succeeded.
    config.doc["downloadJson"] = plan;
    config.plan_images = std::move(images);
    printf("Done.\n");
    return true;
}
