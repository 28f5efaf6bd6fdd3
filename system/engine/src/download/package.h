// The release package of the download session: loading, the prepared plan,
// the partition table and the package's entries.
//
// Loading and preparing run on a pool thread, one at a time; release runs on
// the loop thread once every device of the session has closed. Download
// threads use the read-only part below between the start's completion and the
// release: the plan and the table do not change then, and entry access may
// be called from several threads at once.
#pragma once

#include "formats/partition_table.h"
#include "download/plan.h"
#include "download/plan_store.h"

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// --- session steps -------------------------------------------------------

// Opens the package (a file path in UTF-8, or, with an empty path, `size`
// bytes at `address`), reads and checks "download.json" (each command naming
// an image gets its `imageSize`) and "partition.bin". Closes the archive
// again. False after its own log lines.
bool download_package_load(const std::string& path, uintptr_t address, uint64_t size);

// The event text of the good load: "commands", "event" and "partitions"
// (`PartitionInfo` objects).
std::string download_init_event_text();

// Reopens the loaded package, reloads the plan and filters it for the start;
// the archive stays open. False after its own log lines (also when no package
// has been loaded, or the last one was released).
bool download_prepare_commands(const Json::Value& disabled_groups, const PlanOptions& flags);

// Runs the release hook, empties the plan and the table and closes the
// archive. A memory package is forgotten: the next start needs a new load.
void download_package_release();

// Called by download_package_release before the archive closes (the image
// cache frees what it holds, including its entry mappings). Loop thread.
using PackageReleaseHook = void (*)();
void package_set_release_hook(PackageReleaseHook hook);

// --- read-only access for the download threads ------------------------

// True from a good load until the release.
bool download_package_loaded();

// Any thread: true from a good preparation of the plan until the release (or
// the next load or preparation). While it holds, the prepared plan stays as it
// is and the archive open.
bool download_plan_prepared();

// The prepared plan (the loaded one between load and start): `DownloadCommand`
// objects in execution order (read their members with command_text,
// command_uint64 and command_flag of plan.h; the image entry name with
// package_image_entry_name of package_entries.h).
const PlanStore& download_plan();

// The table read from "partition.bin" at load.
const PartitionTable& package_partition_table();

struct PackageEntry {
    std::string name;
    uint64_t size = 0;             // uncompressed
    uint64_t compressed_size = 0;
    bool stored = false;           // not compressed: can be mapped
    uint32_t crc32 = 0;
};

// Finds an entry (names compared byte for byte); no log line when missing.
// False also when the archive is not open or the zip reader refuses the
// entry (core/zip_entry.h: its method or declared sizes; with a log line
// then).
bool package_find_entry(const std::string& name, PackageEntry& entry);

struct PackageBuffer {
    std::unique_ptr<uint8_t[]> data;
    uint64_t size = 0;
};

// Extracts an entry whole into a new buffer. Logs "extracting ..." and, on
// false, why (on the standard error stream).
bool zip_extract_to_memory(const std::string& name, PackageBuffer& out);

// Writes an entry's uncompressed bytes to `fd` at its current offset, never
// more than its declared size. False with `error` and no log line (the
// caller's line names the entry). Like every entry the engine reads, it is
// checked against its CRC-32 as it is read. The engine's exit cuts it short
// ("cancelled").
bool package_extract_to_fd(const std::string& name, int fd, std::string& error);

