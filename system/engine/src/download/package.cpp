#include "download/package.h"

#include "core/log_capture.h"
#include "download/init_event.h"
#include "download/package_archive.h"
#include "download/package_entries.h"
#include "download/partition_info.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <malloc.h>

#include <array>
#include <atomic>

#include <cstdio>

namespace {

// "download.json" and "partition.bin" are small; larger claims are refused
// before anything is allocated for them.
constexpr uint64_t METADATA_LIMIT = PLAN_SIZE_LIMIT;

using PlanDigest = std::array<unsigned char, 32>;

struct PackageSource {
    bool loaded = false;
    std::string path;
    uintptr_t address = 0;
    uint64_t size = 0;
    // The SHA-256 of the download.json that the load read: the start, which
    // reads the package again, runs that plan or none.
    PlanDigest plan_digest{};
};

PackageSource source;
PlanStore commands;
// Cleared before the plan or the archive change, set once a prepared plan stands.
std::atomic<bool> plan_prepared{false};
PartitionTable partition_table;
PackageReleaseHook release_hook = nullptr;

const char* shown_path()
{
    return source.path.c_str();
}

// What a plan's load or start took for a while goes back to the system, so
// that the next one does not add its own on top in another thread's arena.
void give_back_plan_memory()
{
    malloc_trim(0);
}

bool names_image(const Json::Value& command)
{
    return !command_text(command, "image").empty() && command_text(command, "command") != "upload";
}

void set_image_size(Json::Value& command, uint64_t size)
{
    command["imageSize"] = Json::UInt(static_cast<uint32_t>(size));
}

// A command that names a package image gets the entry's size. False after
// the log lines when the entry cannot be had.
bool add_image_size(Json::Value& command)
{
    if (!names_image(command))
        return true;
    std::string name = package_image_entry_name(command);
    PackageEntry entry;
    EntryLookup lookup = archive_find(name, entry);
    if (lookup == EntryLookup::MISSING)
        printf("archive does not contain '%s'\n", name.c_str());
    if (lookup != EntryLookup::FOUND)
        return false;
    set_image_size(command, entry.size);
    return true;
}

// The same without log lines: false when the entry cannot be had.
bool add_image_size_quietly(Json::Value& command)
{
    uint64_t size = 0;
    if (!names_image(command))
        return true;
    if (!archive_entry_size(package_image_entry_name(command), size))
        return false;
    set_image_size(command, size);
    return true;
}

// The stored plan of `text`, with the image sizes. False after the log lines.
// A plan read a command at a time takes no log lines; one that is not read
// so is read whole, as are all that fail: their messages come from the whole
// reading.
bool store_plan(const std::string& text, PlanStore& plan)
{
    // A stored command is about as long as its text (or shorter: the text
    // has blanks), with room for the image sizes, so the texts are not moved
    // while they grow; pages never written take no memory.
    plan.reserve(text.size() + text.size() / 4);
    auto store = [&plan](Json::Value& command, bool whole) {
        if (!(whole ? add_image_size(command) : add_image_size_quietly(command)))
            return false;
        plan.append(command);
        return true;
    };
    std::string error;
    if (plan_read(text, store, [&plan] { plan.clear(); }, error))
        return true;
    if (!error.empty())
        printf("Failed to parse download.json configuration: %s\n", error.c_str());
    return false;
}

// The digest runs on a pool thread, which lives as long as the process: the
// error queue and the state the crypto library gives that thread go back here.
bool plan_digest_of(const std::string& text, PlanDigest& digest)
{
    unsigned int length = 0;
    bool made = EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1 &&
                length == digest.size();
    OPENSSL_thread_stop();
    if (!made)
        printf("release package '%s': cannot take the digest of download.json\n", shown_path());
    return made;
}

// Opens the archive from the stored source and stores the plan in `plan`,
// with the digest of its text; the archive stays open on success and is
// closed on failure.
bool download_json_load(PlanStore& plan, PlanDigest& digest)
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
    if (!plan_digest_of(text, digest) || !store_plan(text, plan)) {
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
    plan_prepared = false;
    source = {false, path, address, size};
    commands.clear();
    partition_table = {};
    PartitionTable table;
    bool loaded = download_json_load(commands, source.plan_digest) && read_partition_table(table);
    if (!loaded)
        commands.clear();
    give_back_plan_memory();
    if (!loaded)
        return false;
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
    plan_prepared = false;
    if (!source.loaded) {
        printf("no release package is loaded\n");
        return false;
    }
    // The plan is stored anew from the package: the loaded one goes first.
    commands.clear();
    std::string error;
    PlanDigest digest{};
    bool prepared = download_json_load(commands, digest);
    if (prepared && digest != source.plan_digest) {
        archive_close();
        printf("release package '%s': download.json is not the one loaded; load the package again\n", shown_path());
        prepared = false;
    }
    if (prepared && !plan_prepare(commands, disabled_groups, flags, error)) {
        archive_close();
        printf("cannot prepare the download plan: %s\n", error.c_str());
        prepared = false;
    }
    if (!prepared)
        commands.clear();
    give_back_plan_memory();
    plan_prepared = prepared;
    return prepared;
}

void download_package_release()
{
    plan_prepared = false;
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

bool download_plan_prepared()
{
    return plan_prepared;
}

const PlanStore& download_plan()
{
    return commands;
}

const PartitionTable& package_partition_table()
{
    return partition_table;
}
