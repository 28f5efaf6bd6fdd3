// The working configuration of a generate job: product, template, keys,
// flashes, layout, fota, variant, checks, then the command rewrites.
#include "release/jobs/generate.h"
#include "release/config/choice.h"
#include "release/config/json.h"
#include "release/config/keys.h"
#include "release/config/variant.h"
#include "release/layout/partition.h"

#include <cstdio>

namespace {

// The template's lists must hold objects before anything is written into them.
void check_template(const Json::Value& tpl)
{
    release_object(tpl, "values");
    release_object(tpl, "security");
    release_require_objects(release_array(tpl, "images"), "images of template " + release_describe(tpl));
    release_require_objects(release_array(tpl, "commands"), "commands of template " + release_describe(tpl));
}

// Only the host and the variant step mark paths as resolved: a template's own
// marks are dropped, from its entries and from their format objects.
void drop_path_marks(Json::Value& doc)
{
    if (!doc.isMember("images"))
        return;
    for (Json::Value& entry : doc["images"]) {
        entry.removeMember(RELEASE_PATH_RESOLVED);
        for (const std::string& member : entry.getMemberNames())
            if (entry[member].isObject())
                entry[member].removeMember(RELEASE_PATH_RESOLVED);
    }
}

// Images and key files are the job's own, in its store: a template's image
// `fd` goes, with the `size` that comes with it (an rd image's `size` is its
// size text and stays), and so does a key `param` that is not a key file
// name.
void drop_descriptors(Json::Value& doc)
{
    if (doc.isMember("images"))
        for (Json::Value& entry : doc["images"]) {
            entry.removeMember("fd");
            if (release_text(entry, "format") != "rd")
                entry.removeMember("size");
        }
    if (!release_member(release_member(doc, "security"), "keys").isArray())
        return;
    for (Json::Value& key : doc["security"]["keys"]) {
        if (!key.isObject())
            continue;
        if (!release_member(key, "param").isString())
            key.removeMember("param");
    }
}

void copy_product_members(const Json::Value& product, Json::Value& doc)
{
    doc["name"] = release_text(product, "name");
    doc["values"]["version"] = release_text(product, "version");
    doc["values"]["version-bootrom"] = release_text(product, "version-bootrom");
    doc["security"]["keyAlg"] = release_text(product, "keyAlg");
    doc["security"]["hashAlg"] = release_text(product, "hashAlg");
    for (const char* member : {"secureBoot", "firmwareGenerator"})
        doc[member] = release_member(product, member);
    if (release_has(product, "nvCounter"))
        doc["nvCounter"] = release_int_as<int>(product, "nvCounter");
}

// The keys of the product's security file, else the template's own; either
// way checked and opened by the job.
bool open_keys(ReleaseConfig& config, const Json::Value& product, const Json::Value& tpl)
{
    const Json::Value* security =
        release_find_named(config.set.securities, "keyAlg", release_text(product, "keyAlg"), "security file");
    if (security)
        return release_open_keys(config, release_member(*security, "keys"), release_security_source(*security));
    Json::Value keys = release_member(release_member(config.doc, "security"), "keys");
    return keys.isNull() || release_open_keys(config, keys, "template " + release_describe(tpl));
}

bool add_flashes(ReleaseConfig& config, const Json::Value& product)
{
    if (!release_has(product, "flashes"))
        return true;
    const Json::Value& entries = release_array(product, "flashes");
    release_require_objects(entries, "flashes of product " + release_describe(product));
    Json::Value flashes(Json::arrayValue);
    for (const Json::Value& entry : entries) {
        Json::Value flash;
        if (!release_flash_entry(config.set, entry, flash))
            return false;
        flashes.append(flash);
    }
    config.doc["flashes"] = flashes;
    return true;
}

void take_layout(ReleaseConfig& config, const Json::Value& product)
{
    if (config.doc.isMember("partitions")) {
        config.partitions = release_partition_read(config.doc["partitions"]);
        config.has_layout = true;
        config.doc.removeMember("partitions");
    }
    if (const Json::Value* layout = release_find_named(config.set.layouts, "name", release_text(product, "layout"), "layout")) {
        config.partitions = release_partition_read(*layout);
        config.has_layout = true;
    }
}

bool checks_pass(const ReleaseConfig& config)
{
    if (release_member(release_member(config.doc, "security"), "keys").isNull()) {
        printf("error: security keys not defined.\n");
        return false;
    }
    if (release_member(config.doc, "flashes").isNull()) {
        printf("error: flash config is null.\n");
        return false;
    }
    if (!config.has_layout) {
        printf("error: partitions config is null.\n");
        return false;
    }
    return true;
}

void drop_disabled_commands(Json::Value& doc)
{
    Json::Value kept(Json::arrayValue);
    for (const Json::Value& command : release_array(doc, "commands"))
        if (!release_flag(command, "disable"))
            kept.append(command);
    doc["commands"] = kept;
}

}  // namespace

bool release_prepare_config(const ReleaseGenerateArgs& args, ReleaseConfig& config)
{
    const ReleaseConfigSet& set = config.set;
    const Json::Value* product = release_find_product(set, args.product);
    if (!product)
        return false;
    const Json::Value* variant = release_find_variant(*product, args.variant);
    const Json::Value* tpl = release_find_template(set, *product, variant);
    if (!tpl)
        return false;
    check_template(*tpl);
    config.doc = *tpl;
    drop_path_marks(config.doc);
    drop_descriptors(config.doc);
    copy_product_members(*product, config.doc);
    if (!open_keys(config, *product, *tpl) || !add_flashes(config, *product))
        return false;
    take_layout(config, *product);
    if (release_has(*product, "fota")) {
        config.doc["fota"] = Json::Value(Json::arrayValue);
        for (const Json::Value* element : release_entries(*product, "fota"))
            config.doc["fota"].append(Json::Value(Json::objectValue))["partition"] =
                release_value_text(*element, "an element of fota");
    }
    if (!variant)
        return release_variant_missing(*product, args.variant);
    if (!release_merge_variant(config, *variant) || !checks_pass(config))
        return false;
    config.partitions = release_partition_drop_disabled(config.partitions);
    drop_disabled_commands(config.doc);
    release_apply_custom_paths(config, args.custom);
    return release_rewrite_commands(config, args);
}
