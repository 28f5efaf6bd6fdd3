// Feeds configuration JSON of any shape to the generate job's steps: the
// first byte picks a document of a small product and the member it replaces
// (or a size text), the second the job's flags, the rest is the member's JSON
// text. A wrong type must end the job with ReleaseError, never with another
// exception, a crash or undefined behaviour.
#include "release/config/config.h"
#include "release/config/json.h"
#include "release/config/size.h"
#include "release/jobs/generate.h"
#include "release/layout/partition.h"

#include "core/files.h"

#include <json/json.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// A small valid configuration: one product with one variant, a template whose commands span groups
// 0 to 2, a layout with a NOR flash and an eMMC holding nested parts, two flash types and a
// keyless security entry. Each input replaces one member of it.
const char* const BASE = R"({
  "products": [{"name": "p", "template": "t", "layout": "l", "keyAlg": "none", "version-bootrom": "2020.01.01",
                "secureBoot": true, "fota": ["boot"],
                "flashes": [{"name": "nor0", "flash": "nor"}, {"name": "emmc0", "flash": "emmc"}],
                "variants": [{"name": "v", "partitions": [{"name": "boot", "size": "8KiB"}],
                              "commands": [{"command": "flash", "partition": "boot", "group": "1"}],
                              "images": [{"name": "boot", "image": "b.bin"}], "fuse": {"fuseBits": [[1]]}}]}],
  "templates": [{"name": "t", "values": {"product": "p"},
    "images": [{"name": "flasher", "io": "in", "image": "f.bin"},
               {"name": "efuse", "io": "out", "format": "fuse", "image": "fuse.img", "fuse": {"fuseBits": [[0], []]}},
               {"name": "boot", "io": "in", "image": "boot.bin"}, {"name": "system", "io": "in", "image": "s.bin"}],
    "commands": [{"command": "require", "group": "0", "type": "value", "name": "version-bootrom"},
                 {"command": "call", "group": "0", "type": "image", "name": "flasher"},
                 {"command": "flash", "group": "1", "type": "image", "name": "boot", "partition": "boot"},
                 {"command": "flash", "group": "1", "type": "image", "name": "system", "partition": "system"},
                 {"command": "fuse", "group": "2", "type": "image", "name": "efuse"},
                 {"command": "erase", "group": "2", "partition": "data"}]}],
  "layouts": [{"name": "l", "partitions": [
    {"name": "nor0", "format": "flash", "vstart": "0x80000000", "partitions": [
      {"name": "boot", "size": "64KiB"}, {"name": "grp", "format": "part", "partitions": [{"name": "system"}]},
      {"name": "data", "format": "cust", "size": "-1"}]},
    {"name": "emmc0", "format": "flash", "partitions": [{"name": "a1", "format": "part", "size": "-1",
      "partitions": [{"name": "x", "size": "1MiB"}, {"name": "y", "size": "-1"}]}]}]}],
  "flashes": [{"name": "nor", "type": "NOR", "pebSize": "4KiB", "flashSize": "16MiB", "combinedFlashSize": "0"},
              {"name": "emmc", "type": "EMMC", "pebSize": 512, "flashSize": "8MiB"}],
  "securities": [{"keyAlg": "none", "keys": []}]
})";

// Where the fuzzed value goes: a document and one member path inside it.
struct Target {
    // The top-level array whose first document receives the replacement.
    const char* array;
    // Up to four member names or array indices, with the unused ones null. A piece starting with a
    // digit is taken as an index.
    const char* path[4];
};

// data[0] modulo the 27 entries picks one, so 28 picks the second.
const Target TARGETS[] = {
    {"products", {"variants"}},
    {"products", {"variants", "0"}},
    {"products", {"variants", "0", "partitions"}},
    {"products", {"variants", "0", "commands", "0"}},
    {"products", {"variants", "0", "images"}},
    {"products", {"variants", "0", "fuse"}},
    {"products", {"flashes"}},
    {"products", {"flashes", "0"}},
    {"products", {"fota"}},
    {"products", {"secureBoot"}},
    {"products", {"version-bootrom"}},
    {"products", {"layout"}},
    {"templates", {"images"}},
    {"templates", {"images", "1"}},
    {"templates", {"images", "1", "fuse"}},
    {"templates", {"commands"}},
    {"templates", {"commands", "2"}},
    {"templates", {"commands", "2", "group"}},
    {"templates", {"values"}},
    {"layouts", {"partitions"}},
    {"layouts", {"partitions", "0"}},
    {"layouts", {"partitions", "0", "partitions"}},
    {"layouts", {"partitions", "0", "partitions", "1"}},
    {"layouts", {"partitions", "1", "partitions"}},
    {"flashes", {"pebSize"}},
    {"flashes", {"flashSize"}},
    {"securities", {"keys"}},
};

// Walks the path, creating missing members, and returns a reference to the last one for the caller
// to overwrite.
Json::Value& member_at(Json::Value& document, const char* const* path)
{
    Json::Value* at = &document;
    for (int i = 0; i < 4 && path[i]; ++i) {
        std::string piece = path[i];
        bool index = !piece.empty() && piece[0] >= '0' && piece[0] <= '9';
        // jsoncpp's operator[] rejects a value of the wrong kind, so a mismatched value is first
        // replaced by an empty array or object.
        if (index && !at->isArray())
            *at = Json::Value(Json::arrayValue);
        if (!index && !at->isObject())
            *at = Json::Value(Json::objectValue);
        at = index ? &(*at)[static_cast<Json::ArrayIndex>(std::stoul(piece))] : &(*at)[piece];
    }
    return *at;
}

void run_job(const Json::Value& documents, uint8_t flags)
{
    ReleaseConfigSet set;
    // Made-up paths; the images are supplied below as open descriptors instead.
    set.root = "/nonexistent";
    set.config_dir = "/nonexistent/config";
    set.image_dir = "/nonexistent/images";
    set.products = documents["products"];
    set.templates = documents["templates"];
    set.layouts = documents["layouts"];
    set.flashes = documents["flashes"];
    set.securities = documents["securities"];
    ReleaseGenerateArgs args;
    args.product = "p";
    args.variant = "v";
    // Bits 0 to 3 of the second byte set the flags, and upload_only is set only when erase_all is
    // not, so 0x0A gives erase_all alone.
    args.fuse_only = flags & 1;
    args.erase_all = flags & 2;
    args.erase_all_only = flags & 4;
    args.upload_only = (flags & 8) && !(flags & 2);
    ReleaseConfig config(set);
    if (!release_prepare_config(args, config))
        return;
    const Json::Value& images = config.doc["images"];
    for (Json::ArrayIndex i = 0; i < images.size(); ++i) {
        // Each object image gets an empty temporary file of flags*1000+1 bytes, for example 2001
        // for flags 2. Sizes therefore vary with the second byte and are never zero.
        UniqueFd image(tmpfile_fd());  // opened, as far as the layout can tell
        if (images[i].isObject() && ftruncate(image.get(), off_t{flags} * 1000 + 1) == 0)
            config.store.put(i, std::move(image));
    }
    // The size check runs only when the partitions could be laid out.
    if (release_layout_partitions(config))
        release_partition_check_image_size(config.flat_partitions, config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // stdout goes to /dev/null once, on the first input, and stays there for later runs.
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size < 2)
        return 0;
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    // A first byte of 0xFF sends the rest of the input to the size text parser alone.
    if (data[0] == 0xFF) {
        release_parse_size_text(text);
        return 0;
    }
    // The base is parsed once and copied for each input, so every run starts from the same
    // documents.
    static const Json::Value base = [] {
        Json::Value value;
        Json::Reader().parse(BASE, value);
        return value;
    }();
    Json::Value replacement;
    // Input that is not JSON ends the run before any job starts.
    if (!release_parse_json(text, replacement))
        return 0;
    Json::Value documents = base;
    const Target& target = TARGETS[data[0] % (sizeof TARGETS / sizeof TARGETS[0])];
    member_at(documents[target.array][0], target.path) = replacement;
    // Only ReleaseError is caught, so any other exception escapes and the fuzzer reports it.
    try {
        run_job(documents, data[1]);
    } catch (const ReleaseError&) {
        // the job's named failure
    }
    return 0;
}
