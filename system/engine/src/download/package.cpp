#include "download/package.h"

#include "core/log_capture.h"
#include "download/init_event.h"
#include "download/package_archive.h"
#include "download/package_entries.h"

#include <malloc.h>

#include <cstdio>

namespace {

// "download.json" and "partition.bin" are small; larger claims are refused
// before anything is allocated for them.
constexpr uint64_t METADATA_LIMIT = 64ull << 20;

struct PackageSource {
    bool loaded = false;
    std::string path;
    uintptr_t address = 0;
    uint64_t size = 0;
};

PackageSource source;
PlanStore commands;
PartitionTable partition_table;
PackageReleaseHook release_hook = nullptr;

const char* shown_path()
{
    return source.path.c_str();
}

// The tree of a large plan lives only while the plan is read: what it took
// goes back to the system, so that the next load does not add its own on top
// in another thread's arena.
void give_back_plan_memory()
{
    malloc_trim(0);
}

// Every command that names a package image gets the entry's size.
bool add_image_sizes(Json::Value& plan)
{
    for (Json::Value& command : plan) {
        if (command_text(command, "image").empty() || command_text(command, "command") == "upload")
            continue;
        std::string name = package_image_entry_name(command);
        PackageEntry entry;
        EntryLookup lookup = archive_find(name, entry);
        if (lookup == EntryLookup::MISSING)
            printf("archive does not contain '%s'\n", name.c_str());
        if (lookup != EntryLookup::FOUND)
            return false;
        command["imageSize"] = Json::UInt(static_cast<uint32_t>(entry.size));
    }
    return true;
}

// Opens the archive from the stored source and loads the plan into `plan`;
// the archive stays open on success and is closed on failure.
bool download_json_load(Json::Value& plan)
{
    if (!archive_open(source.path, source.address, source.size))
        return false;
    std::string text;
    bool found = false;
    if (!archive_read_text(DOWNLOAD_JSON_ENTRY, METADATA_LIMIT, text, found)) {
        archive_close();
        if (!found)
            printf("release package '%s' has no download.json\n", shown_path());
        return false;
    }
    std::string error;
    if (!plan_parse(text, plan, error)) {
        archive_close();
        printf("Failed to parse download.json configuration: %s\n", error.c_str());
        return false;
    }
    if (!add_image_sizes(plan)) {
        archive_close();
        return false;
    }
    return true;
}

bool read_partition_table(PartitionTable& table)
{
    std::string bytes;
    bool found = false;
    bool read = archive_read_text(PARTITION_BIN_ENTRY, METADATA_LIMIT, bytes, found);
    archive_close();
    if (!read) {
        if (!found)
            printf("release package '%s' has no partition.bin\n", shown_path());
        return false;
    }
    std::string error;
    if (!partition_table_read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), table,
                              error)) {
        printf("partition.bin: %s\n", error.c_str());
        printf("Failed to parse partition.bin\n");
        return false;
    }
    if (table.stored_crc != table.computed_crc)
        printf("partition.bin: %s table CRC-32 is 0x%08x, its bytes give 0x%08x; read as it is\n",
               table.layout == PartitionLayout::BTPA ? "BTPA" : "BTPB", table.stored_crc,
               table.computed_crc);
    return true;
}

}  // namespace

bool download_package_load(const std::string& path, uintptr_t address, uint64_t size)
{
    DeviceTagScope untagged(0);
    source = {false, path, address, size};
    commands.clear();
    partition_table = {};
    PartitionTable table;
    {
        Json::Value plan;
        if (!download_json_load(plan) || !read_partition_table(table))
            return false;
        commands.assign(plan);
    }
    give_back_plan_memory();
    partition_table = table;
    source.loaded = true;
    return true;
}

std::string download_init_event_text()
{
    return init_event_text(commands, partition_table_to_json(partition_table));
}

bool download_prepare_commands(const Json::Value& disabled_groups, const PlanOptions& flags)
{
    DeviceTagScope untagged(0);
    if (!source.loaded) {
        printf("no release package is loaded\n");
        return false;
    }
    {
        Json::Value plan;
        if (!download_json_load(plan))
            return false;
        std::string error;
        if (!plan_prepare(plan, disabled_groups, flags, error)) {
            archive_close();
            printf("cannot prepare the download plan: %s\n", error.c_str());
            return false;
        }
        commands.assign(plan);
    }
    give_back_plan_memory();
    return true;
}

void download_package_release()
{
    if (release_hook)
        release_hook();
    commands.clear();
    partition_table = {};
    archive_close();
    source = {};
}

void package_set_release_hook(PackageReleaseHook hook)
{
    release_hook = hook;
}

bool download_package_loaded()
{
    return source.loaded;
}

const PlanStore& download_plan()
{
    return commands;
}

const PartitionTable& package_partition_table()
{
    return partition_table;
}
