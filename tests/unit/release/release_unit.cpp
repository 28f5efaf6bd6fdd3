/*
 * Helpers for the release unit tests. They build configuration sets from JSON held in memory, and
 * prepare a working configuration through release_prepare_config while capturing what it prints on
 * stdout. They also read back or plant stored images, append image and plan entries by hand, and
 * turn commands and partitions into strings that can be compared with tables. capture_begin and
 * capture_end share two file-scope variables, so each begin needs its matching end before another
 * begin; captured wraps a body between the two.
 */
#include "unit/release/release_unit.h"

#include "release/jobs/generate.h"

#include "core/files.h"
#include "support/release_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

// capture_begin sets these and capture_end uses them up, so a second begin before the matching end
// replaces them.
int saved_stdout = -1;
FILE* capture_file = nullptr;

// Lowercase hex with no prefix or padding, e.g. 65536 gives "10000"; 32 characters are enough for
// the at most 16 digits of a 64-bit value.
std::string hex(uint64_t value)
{
    char text[32];
    snprintf(text, sizeof text, "%" PRIx64, value);
    return text;
}

}  // namespace

void capture_begin()
{
    // Flushing first sends anything already buffered to the real stdout instead of into the
    // capture file.
    fflush(stdout);
    capture_file = tmpfile();
    // The duplicate keeps the real stdout so capture_end can restore it; after dup2, both stdio
    // output and direct writes to descriptor 1 go into the temporary file.
    saved_stdout = dup(STDOUT_FILENO);
    dup2(fileno(capture_file), STDOUT_FILENO);
}

std::string capture_end()
{
    // Flushes the last buffered lines into the file while descriptor 1 still points at it;
    // otherwise they would reach the real stdout after the switch back.
    fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    std::string text;
    // The writes through descriptor 1 left the shared file offset at the end, so reading must
    // start again from the beginning.
    rewind(capture_file);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, capture_file)) > 0)
        text.append(buffer, n);
    fclose(capture_file);
    return text;
}

// The folders sit under a root that is not meant to exist, so the documents come only from the
// JSON given.
std::unique_ptr<ReleaseConfigSet> memory_set(const Json::Value& documents)
{
    auto set = std::make_unique<ReleaseConfigSet>();
    set->root = "/nonexistent-release-root";
    set->config_dir = set->root + "/config";
    set->image_dir = set->root + "/images";
    // Copies a member only when it is present, so an absent name leaves that array of the set as
    // it was built.
    auto take = [&](const char* name, Json::Value& array) {
        if (documents.isMember(name))
            array = documents[name];
    };
    take("products", set->products);
    take("templates", set->templates);
    take("layouts", set->layouts);
    take("flashes", set->flashes);
    take("securities", set->securities);
    return set;
}

Json::Value base_documents()
{
    // Each call parses a fresh value, so tests can change their copy (commands, flashes, layout)
    // without affecting other tests.
    return release_json(R"({
      "products": [{
        "name": "p", "template": "t", "layout": "l", "keyAlg": "none", "version": "1.0",
        "version-bootrom": "2021.10.16",
        "flashes": [{"name": "nor0", "flash": "nor16m", "port": "QSPI"}],
        "variants": [{"name": "v"}]
      }],
      "templates": [{
        "name": "t",
        "values": {"product": "p"},
        "images": [
          {"name": "flasher", "io": "in", "format": "raw", "image": "flasher.bin"},
          {"name": "partition", "io": "out", "format": "bptb", "image": "partition.bin"},
          {"name": "boot", "io": "in", "format": "raw", "image": "boot.bin"},
          {"name": "system", "io": "in", "format": "raw", "image": "system.img"}
        ],
        "commands": [
          {"command": "require", "group": "0", "type": "value", "name": "product"},
          {"command": "call", "group": "0", "type": "image", "name": "flasher"},
          {"command": "partition", "group": "0", "type": "image", "name": "partition"},
          {"command": "flash", "group": "1", "type": "image", "name": "boot", "partition": "boot"},
          {"command": "flash", "group": "1", "type": "image", "name": "system", "partition": "system"},
          {"command": "erase", "group": "2", "partition": "data"},
          {"command": "reboot", "group": "2"}
        ]
      }],
      "layouts": [{
        "name": "l",
        "partitions": [{"name": "nor0", "format": "flash", "partitions": [
          {"name": "boot", "format": "raw", "size": "64KiB"},
          {"name": "system", "format": "raw", "size": "0"},
          {"name": "data", "format": "cust", "size": "-1"}
        ]}]
      }],
      "flashes": [{"name": "nor16m", "type": "NOR", "pebSize": "4KiB", "flashSize": "16MiB",
                   "combinedFlashSize": "0", "erasedValue": "0xFF"}],
      "securities": [{"keyAlg": "none", "keys": []}]
    })");
}

std::unique_ptr<ReleaseGenerateArgs> generate_args()
{
    auto args = std::make_unique<ReleaseGenerateArgs>();
    args->product = "p";
    args->variant = "v";
    return args;
}

// The set is owned by the result next to the config built from it. The config is moved in only
// when preparing returned true, so a null config means failure and output holds what was printed.
Prepared prepare(const Json::Value& documents, const ReleaseGenerateArgs& args)
{
    Prepared result;
    result.set = memory_set(documents);
    auto config = std::make_unique<ReleaseConfig>(*result.set);
    bool ok = false;
    result.output = captured([&] { ok = release_prepare_config(args, *config); });
    if (ok)
        result.config = std::move(config);
    return result;
}

// Reads with pread from offset 0, so the descriptor's own position is neither used nor moved.
// Reading stops at a return of 0 or -1; with no stored image the loop never runs and the result is
// "". For 10000 bytes: 4096, 4096, 1808, then 0.
std::string stored_bytes(const ReleaseConfig& config, const std::string& image)
{
    const StoredImage* stored = release_stored_image(config, image);
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    for (off_t at = 0; stored && (n = pread(stored->fd.get(), buffer, sizeof buffer, at)) > 0; at += n)
        bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
}

// ASSERT failures return from this function only. The temporary file is extended by ftruncate to
// `size`, so it reads as zeros, and it is stored under the entry's index.
void mark_opened(ReleaseConfig& config, const std::string& image, uint64_t size)
{
    std::optional<size_t> entry = release_image_index(config, image);
    ASSERT_TRUE(entry) << image;
    UniqueFd fd(tmpfile_fd());
    ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    config.store.put(*entry, std::move(fd));
}

size_t add_image_entry(ReleaseConfig& config, const std::string& name, const std::string& file, UniqueFd fd)
{
    Json::Value entry;
    entry["name"] = name;
    entry["image"] = file;
    // Taken before the append, so it is the new entry's position (4 after the base template's four
    // images) and also its key in the store.
    size_t index = config.doc["images"].size();
    config.doc["images"].append(entry);
    config.store.put(index, std::move(fd));
    return index;
}

void add_plan_entry(ReleaseConfig& config, const Json::Value& entry, std::optional<size_t> image)
{
    // downloadJson and plan_images grow together, one element each, so position i in one matches
    // position i in the other.
    config.doc["downloadJson"].append(entry);
    config.plan_images.push_back(image);
}

// asString on a missing member gives "", so a reboot without name or partition becomes
// "reboot/2//"; a numeric group becomes its decimal text.
std::vector<std::string> command_rows(const Json::Value& commands)
{
    std::vector<std::string> rows;
    for (const Json::Value& c : commands) {
        std::string row = c["command"].asString() + "/" + c["group"].asString() + "/" + c["name"].asString() + "/" +
                          c["partition"].asString();
        if (c.isMember("version-bootrom"))
            row += "@" + c["version-bootrom"].asString();
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::string> partition_rows(const std::vector<PartitionNode>& list)
{
    std::vector<std::string> rows;
    for (const PartitionNode& node : list) {
        // RELEASE_ALL_ONES marks a node without vstart. A 64 KiB raw node "boot" at 0 without
        // vstart gives "boot raw 0 10000 - " followed by its depth.
        std::string vstart = node.vstart == RELEASE_ALL_ONES ? "-" : hex(node.vstart);
        rows.push_back(node.name + " " + node.format + " " + hex(node.start) + " " + hex(node.size) + " " + vstart +
                       " " + std::to_string(node.depth) + (node.emmc_area ? " emmc" : ""));
    }
    return rows;
}
