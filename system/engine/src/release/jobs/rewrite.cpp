// The command rewrites of special packages: secure boot, fuse-only,
// upload-only and erase-all.
#include "release/jobs/generate.h"
#include "release/config/json.h"
#include "release/config/variant.h"
#include "release/layout/partition.h"

#include <cstdio>
#include <limits>

namespace {

// The added call and the added image entry both use this name, so the call finds the image.
constexpr const char* FUSE_APP_IMAGE = "__fuse_app_img__";
constexpr const char* FIP_FLASHER_SINCE = "2020.07.30";     // fuse-only: older boot ROMs take a raw fuse.img
constexpr const char* SPLIT_FLASHER_UNTIL = "2020.04.08";   // upload-only: these boot ROMs get two flashers
constexpr const char* SPLIT_FLASHER_VERSION = "2021.10.16";

std::string kind_of(const Json::Value& command)
{
    return release_text(command, "command");
}

std::string group_text(const Json::Value& command)
{
    return release_text(command, "group");
}

// The group text read as a decimal number; false after its message.
bool group_number(const Json::Value& command, int64_t& number)
{
    // Only plain digits count: "12" gives 12, while "", "-1" and "1a" fail. Before each digit the
    // number must be at most (max-9)/10, so number*10+9 stays in range. A text too long for int64
    // is therefore rejected as not decimal instead of wrapping.
    std::string text = group_text(command);
    number = 0;
    bool digits = !text.empty();
    for (char c : text) {
        if (c < '0' || c > '9' || number > (std::numeric_limits<int64_t>::max() - 9) / 10) {
            digits = false;
            break;
        }
        number = number * 10 + (c - '0');
    }
    if (!digits)
        printf("error: group \"%s\" of command \"%s\" is not a decimal number.\n", text.c_str(),
               kind_of(command).c_str());
    return digits;
}

// A copy of the command in the group after its own.
bool next_group(const Json::Value& command, Json::Value& out)
{
    int64_t number;
    if (!group_number(command, number))
        return false;
    out = command;
    // The overflow guard keeps the largest accepted value below the int64 maximum, so adding one
    // is in range. Leading zeros are lost: "07" becomes "8".
    out["group"] = std::to_string(number + 1);
    return true;
}

std::string bootrom_version(const ReleaseConfig& config)
{
    return release_text(release_member(config.doc, "values"), "version-bootrom");
}

void drop_fuse_commands(Json::Value& doc)
{
    Json::Value kept(Json::arrayValue);
    for (const Json::Value& command : release_array(doc, "commands"))
        if (kind_of(command) != "fuse")
            kept.append(command);
    doc["commands"] = kept;
}

// Every first-level partition loses its sub-partitions.
void cut_flash_children(PartitionNode& root)
{
    for (PartitionNode& flash : root.partitions)
        flash.partitions.clear();
}

// Commands are kept up to the first flasher call, which becomes a call to the fuse image in the
// same group. After that call only partition and identify commands are kept, plus the first fuse
// command, moved to the flasher group plus one, and the walk stops there. Flasher group 3 puts the
// fuse command in 4. Without a flasher call every command is kept, but the image is still added.
bool rewrite_fuse_only(ReleaseConfig& config)
{
    Json::Value commands(Json::arrayValue);
    bool flasher_seen = false;
    int64_t flasher_group = 0;
    for (const Json::Value& command : release_array(config.doc, "commands")) {
        std::string kind = kind_of(command);
        if (!flasher_seen) {
            if (kind == "call" && release_text(command, "name") == "flasher") {
                if (!group_number(command, flasher_group))
                    return false;
                Json::Value call;
                call["command"] = "call";
                call["name"] = FUSE_APP_IMAGE;
                call["type"] = "image";
                call["group"] = group_text(command);
                commands.append(call);
                flasher_seen = true;
            } else {
                commands.append(command);
            }
        } else if (kind == "partition" || kind == "identify") {
            commands.append(command);
        } else if (kind == "fuse") {
            Json::Value fuse = command;
            fuse["group"] = std::to_string(flasher_group + 1);
            commands.append(fuse);
            break;
        }
    }
    config.doc["commands"] = commands;

    Json::Value image;
    image["name"] = FUSE_APP_IMAGE;
    image["image"] = "fuse.img";
    // The boot ROM version is compared as text. "2020.05.01" sorts before "2020.07.30" and takes
    // fuse.img as a raw input. "2021.01.01" builds it as a FIP output around flasher_bin.
    if (bootrom_version(config) < FIP_FLASHER_SINCE) {
        image["io"] = "in";
        image["format"] = "raw";
    } else {
        image["io"] = "out";
        image["format"] = "fip";
        Json::Value member;
        member["id"] = "BL2_IMAGE_ID";
        member["image"] = "flasher_bin";
        image["fip"]["images"].append(member);
        image["fip"]["callBoot2"] = true;
        image["fip"]["certOnly"] = false;
    }
    config.doc["images"].append(image);
    cut_flash_children(config.partitions);
    config.doc["fota"] = Json::Value();
    return true;
}

// The boot ROM version of the image copy the side call runs: the copy's own,
// so that the plan finds it (none for a FIP flasher).
void set_copy_version(const Json::Value& images, const std::string& copy, Json::Value& call)
{
    // The version the original call carried is removed first. A copy with no version-bootrom of
    // its own then leaves the side call with none, rather than the old boot ROM's.
    call.removeMember("version-bootrom");
    if (const Json::Value* image = release_find_named(images, "name", copy))
        if (release_has(*image, "version-bootrom"))
            call["version-bootrom"] = release_text(*image, "version-bootrom");
}

// Old boot ROMs: every call runs twice, as name_<version> for the boot ROM's
// own version and as name_2021.10.16 right after the run of calls.
void split_calls(ReleaseConfig& config, const std::string& version)
{
    // Example with version "2020.01.01" and commands [call flasher, call x, flash]. The first pass
    // gives [flasher_2020.01.01, x_2020.01.01, flash] and the side list [flasher_2021.10.16,
    // x_2021.10.16]. Require commands on version-bootrom are dropped.
    Json::Value commands(Json::arrayValue);
    Json::Value side(Json::arrayValue);
    for (const Json::Value& command : release_array(config.doc, "commands")) {
        std::string kind = kind_of(command);
        std::string name = release_text(command, "name");
        if (kind == "call") {
            Json::Value own = command;
            own["name"] = name + "_" + version;
            own["version-bootrom"] = version;
            commands.append(own);
            release_select_flasher(config.doc["images"], name, version, SPLIT_FLASHER_VERSION);
            Json::Value newer = command;
            newer["name"] = name + "_" + SPLIT_FLASHER_VERSION;
            set_copy_version(release_array(config.doc, "images"), newer["name"].asString(), newer);
            side.append(newer);
        } else if (!(kind == "require" && name == "version-bootrom")) {
            commands.append(command);
        }
    }
    Json::Value merged(Json::arrayValue);
    bool after_call = false;
    // The side calls go in before each command that follows a call, that is, after every run of
    // calls. The example becomes [flasher_2020.01.01, x_2020.01.01, flasher_2021.10.16,
    // x_2021.10.16, flash]. A list ending in calls gets no side calls, and two runs get them
    // twice.
    for (const Json::Value& command : commands) {
        bool call = kind_of(command) == "call";
        if (after_call && !call)
            for (const Json::Value& extra : side)
                merged.append(extra);
        merged.append(command);
        after_call = call;
    }
    config.doc["commands"] = merged;
}

void append_erases(const ReleaseConfig& config, const std::string& group, Json::Value& commands)
{
    auto erase = [&](const std::string& partition) {
        Json::Value command;
        command["command"] = "erase";
        command["group"] = group;
        command["partition"] = partition;
        commands.append(command);
    };
    // An EMMC flash gets one erase per area under it. Any other flash is erased whole by its own
    // name. All the erases share the group of the command that triggered them.
    for (const PartitionNode& flash : config.partitions.partitions) {
        if (flash.flash_type == "EMMC") {
            for (const PartitionNode& area : flash.partitions)
                erase(area.name);
        } else {
            erase(flash.name);
        }
    }
}

bool rewrite_upload_erase(ReleaseConfig& config, const ReleaseGenerateArgs& args)
{
    if (args.upload_only && args.erase_all) {
        printf("error: uploadOnly and eraseAll can not be combined.\n");
        return false;
    }
    std::string version = bootrom_version(config);
    // The split happens only for upload-only with a version at or before 2020.04.08 in text order:
    // "2020.04.08" splits, "2020.04.09" does not.
    if (args.upload_only && version <= SPLIT_FLASHER_UNTIL)
        split_calls(config, version);
    if (!release_partition_check_flash_level(config))
        return false;
    bool only = args.erase_all_only || args.upload_only;
    Json::Value commands(Json::arrayValue);
    bool reached = false;
    // Commands before the first flash or erase command are kept. At that command, erase-all adds
    // the erases in its group and then, unless erase-all-only, the command itself one group later.
    // Upload-only replaces it with a single upload of all.group. Afterwards the "only" modes stop.
    // Plain erase-all moves every later command, of any kind, one group on: flash g2 and flash g3
    // become erases g2, flash g3, flash g4.
    for (const Json::Value& command : release_array(config.doc, "commands")) {
        std::string kind = kind_of(command);
        if (reached) {
            if (only)
                break;
            Json::Value moved;
            if (!next_group(command, moved))
                return false;
            commands.append(moved);
        } else if (kind != "flash" && kind != "erase") {
            commands.append(command);
        } else if (args.erase_all) {
            reached = true;
            append_erases(config, group_text(command), commands);
            Json::Value moved;
            if (!args.erase_all_only) {
                if (!next_group(command, moved))
                    return false;
                commands.append(moved);
            }
        } else {
            reached = true;
            Json::Value upload;
            upload["command"] = "upload";
            upload["image"] = "all.group";
            upload["group"] = group_text(command);
            upload["partition"] = "all";
            commands.append(upload);
        }
    }
    config.doc["commands"] = commands;
    // With the flash as root, an EMMC flash keeps its areas but loses their sub-partitions. Other
    // flashes lose all their children, and fota is nulled.
    if (only) {
        for (PartitionNode& flash : config.partitions.partitions) {
            if (flash.flash_type == "EMMC")
                cut_flash_children(flash);
            else
                flash.partitions.clear();
        }
        config.doc["fota"] = Json::Value();
    }
    return true;
}

}  // namespace

bool release_rewrite_commands(ReleaseConfig& config, const ReleaseGenerateArgs& args)
{
    // Without secureBoot the fuse commands are gone before the fuse-only rewrite runs, so that
    // rewrite then keeps no fuse command.
    if (!release_flag(config.doc, "secureBoot"))
        drop_fuse_commands(config.doc);
    // Fuse-only returns here, so the upload and erase options are not applied alongside it.
    if (args.fuse_only)
        return rewrite_fuse_only(config);
    if (args.upload_only || args.erase_all)
        return rewrite_upload_erase(config, args);
    return true;
}
