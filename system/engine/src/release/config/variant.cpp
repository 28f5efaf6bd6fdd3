// A variant merged into the working configuration.
#include "release/config/variant.h"

#include "release/config/json.h"

#include "core/files.h"

#include <ziparchive/zip_archive.h>

#include <sys/stat.h>

#include <cstdio>

namespace {

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// This is the first images entry with the format; it is null when there is none or no images
// member.
Json::Value* first_image_of_format(Json::Value& doc, const char* format)
{
    if (!doc.isMember("images"))
        return nullptr;
    for (Json::Value& entry : doc["images"])
        if (release_text(entry, "format") == format)
            return &entry;
    return nullptr;
}

void merge_fota(Json::Value& doc, const Json::Value& variant)
{
    Json::Value fota(Json::arrayValue);
    for (const Json::Value& element : release_array(variant, "fota"))
        fota.append(Json::Value(Json::objectValue))["partition"] = release_value_text(element, "an element of fota");
    doc["fota"] = fota;
}

bool merge_flashes(ReleaseConfig& config, const Json::Value& variant)
{
    const Json::Value& entries = release_array(variant, "flashes");
    release_require_objects(entries, "flashes of variant " + release_describe(variant));
    // The flashes array is replaced; if an entry fails, the entries before it stay in the
    // document.
    config.doc["flashes"] = Json::Value(Json::arrayValue);
    for (const Json::Value& entry : entries) {
        Json::Value flash;
        if (!release_flash_entry(config.set, entry, flash))
            return false;
        config.doc["flashes"].append(flash);
    }
    return true;
}

bool merge_layout(ReleaseConfig& config, const Json::Value& variant)
{
    std::string name = release_text(variant, "layout");
    const Json::Value* layout = release_find_named(config.set.layouts, "name", name, "layout");
    if (!layout) {
        printf("error: layout config \"%s\" not found\n", name.c_str());
        return false;
    }
    // The layout replaces the whole partition tree, so partial nodes must be applied after it.
    config.partitions = release_partition_read(*layout);
    config.has_layout = true;
    return true;
}

void merge_partitions(ReleaseConfig& config, const Json::Value& variant)
{
    for (const Json::Value& partial : release_array(variant, "partitions")) {
        if (!partial.isObject())
            throw ReleaseError("a partition of variant " + release_describe(variant) + " is not an object");
        // Partial nodes that name no node of the tree are ignored.
        if (PartitionNode* node = release_partition_find_by_name(config.partitions, release_text(partial, "name")))
            release_partition_apply(*node, partial);
    }
}

bool command_matches(const Json::Value& change, const Json::Value& command)
{
    std::string kind = release_text(change, "command");
    if (release_text(command, "command") != kind)
        return false;
    // The command kind decides the key: flash and erase match on partition; partition, identify,
    // call and fuse match on name. Other kinds never match.
    if (kind == "flash" || kind == "erase")
        return release_text(command, "partition") == release_text(change, "partition");
    if (kind == "partition" || kind == "identify" || kind == "call" || kind == "fuse")
        return release_text(command, "name") == release_text(change, "name");
    return false;
}

void merge_commands(Json::Value& doc, const Json::Value& variant)
{
    const Json::Value& changes = release_array(variant, "commands");
    release_require_objects(changes, "commands of variant " + release_describe(variant));
    if (!doc.isMember("commands"))
        return;
    for (const Json::Value& change : changes) {
        for (Json::Value& command : doc["commands"]) {
            if (!command_matches(change, command))
                continue;
            // All members of the change except "command" overwrite those of the first matching
            // command only.
            for (const std::string& key : change.getMemberNames())
                if (key != "command")
                    command[key] = change[key];
            break;
        }
    }
}

// A variant's file name for an input image, inside the image folder: a pack
// entry when the images come from the pack, else an existing file.
bool resolve_variant_path(const ReleaseConfig& config, const std::string& text, Json::Value& entry)
{
    if (!release_check_name(text))
        return false;
    const ReleaseConfigSet& set = config.set;
    std::string path = set.image_dir + "/" + text;
    if (release_images_in_pack(set)) {
        // The pack entry name is relative to the root, such as "images/x.bin".
        std::string name = path.substr(set.root.size() + 1);
        ZipEntry found;
        // If the entry is not in the pack the image keeps its old path and the merge still
        // succeeds.
        if (FindEntry(set.archive.get(), name, &found) == 0) {
            entry["path"] = name;
            entry.removeMember(RELEASE_PATH_RESOLVED);
        }
        return true;
    }
    // If the file is missing, the image also keeps its old path.
    if (file_exists(path)) {
        entry["path"] = absolute_path(path);
        entry[RELEASE_PATH_RESOLVED] = true;
    }
    return true;
}

bool merge_images(ReleaseConfig& config, const Json::Value& variant)
{
    const Json::Value& changes = release_array(variant, "images");
    release_require_objects(changes, "images of variant " + release_describe(variant));
    if (!config.doc.isMember("images"))
        return true;
    for (const Json::Value& change : changes) {
        std::string name = release_text(change, "name");
        for (Json::Value& entry : config.doc["images"]) {
            if (release_text(entry, "name") != name)
                continue;
            // Among output images only "rd" ones take use and size; other outputs are left
            // unchanged.
            if (release_text(entry, "io") != "in") {
                if (release_text(entry, "format") == "rd")
                    for (const char* member : {"use", "size"})
                        if (release_has(change, member))
                            entry[member] = change[member];
                continue;
            }
            if (release_has(change, "image"))
                entry["image"] = change["image"];
            if (release_has(change, "path") && !resolve_variant_path(config, release_text(change, "path"), entry))
                return false;
        }
    }
    return true;
}

void merge_fuse(Json::Value& doc, const Json::Value& variant)
{
    const Json::Value& change = release_object(variant, "fuse");
    release_object(doc, "fuse");
    Json::Value& fuse = doc["fuse"];
    for (const std::string& key : change.getMemberNames()) {
        if (key != "fuseBits") {
            fuse[key] = change[key];
            continue;
        }
        const Json::Value& bits = release_array(change, "fuseBits");
        // Existing fuseBits must be an array. Bits are overwritten one index at a time, so [a,b,c]
        // merged with [x] gives [x,b,c].
        if (!release_member(fuse, "fuseBits").isNull())
            release_array(fuse, "fuseBits");
        for (Json::ArrayIndex i = 0; i < bits.size(); ++i)
            fuse["fuseBits"][i] = bits[i];
    }
}

bool merge_member(ReleaseConfig& config, const Json::Value& variant, const std::string& key)
{
    Json::Value& doc = config.doc;
    const char* name = key.c_str();
    // version, version-bootrom and product go under "values"; keys not listed here are ignored and
    // the merge continues.
    if (key == "version" || key == "version-bootrom" || key == "product")
        doc["values"][key] = release_text(variant, name);
    else if (key == "secureBoot")
        doc["secureBoot"] = release_flag(variant, name);
    else if (key == "nvCounter")
        doc["nvCounter"] = release_int_as<int>(variant, name);
    else if (key == "firmwareGenerator")
        doc["firmwareGenerator"] = variant[key];
    else if (key == "fota")
        merge_fota(doc, variant);
    else if (key == "flashes")
        return merge_flashes(config, variant);
    else if (key == "layout")
        return merge_layout(config, variant);
    else if (key == "partitions")
        merge_partitions(config, variant);
    else if (key == "commands")
        merge_commands(doc, variant);
    else if (key == "images")
        return merge_images(config, variant);
    else if (key == "fuse")
        merge_fuse(doc, variant);
    return true;
}

}  // namespace

bool release_merge_variant(ReleaseConfig& config, const Json::Value& variant)
{
    if (!variant.isObject())
        throw ReleaseError("a variant is " + release_describe(variant) + ", not an object");
    // The first fuse image's fuse is lifted into the document so the variant's fuse changes apply
    // to it; it is copied back below.
    if (Json::Value* fuse_image = first_image_of_format(config.doc, "fuse"))
        if (release_has(*fuse_image, "fuse"))
            config.doc["fuse"] = (*fuse_image)["fuse"];
    // Member names come out of jsoncpp sorted, so "layout" is merged before "partitions". The
    // first failing member stops the merge with the earlier ones applied.
    for (const std::string& key : variant.getMemberNames())
        if (!merge_member(config, variant, key))
            return false;
    if (Json::Value* fuse_image = first_image_of_format(config.doc, "fuse"))
        if (release_has(config.doc, "fuse"))
            (*fuse_image)["fuse"] = config.doc["fuse"];
    return true;
}
