// Feeds format objects, flash descriptions, layouts and fota lists of any
// shape to the image step of a generate job: the first byte picks the member
// of a small product that every image kind uses, the rest is the member's
// JSON text. The image files lie in a temporary release root made once. A
// wrong type must end the job with ReleaseError, never with another
// exception, a crash or undefined behaviour.
#include "release/config/config.h"
#include "release/config/json.h"
#include "release/files/zip_pack.h"
#include "release/images/images.h"
#include "release/jobs/generate.h"
#include "support/scratch_folder.h"

#include <json/json.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// One product "p" with variant "v", template "t", layout "l" and flash "nor", where the template's
// images build on each other: "ag" joins "a" and "b", "lz" compresses "ag", "fs" packs "lz" with
// the folder "t", and "ub" holds "fs" and "b". The image order (0 partition, 1 a, 2 b, 3 finf, 4
// bootctrl, 5 ag, 6 lz, 7 fs, 8 ub, 9 rd) is what the numeric pieces in TARGETS point at, so
// reordering images here means renumbering there.
const char* const BASE = R"({
  "products": [{"name": "p", "template": "t", "layout": "l", "keyAlg": "none", "fota": ["g", "g1"],
                "flashes": [{"name": "nor0", "flash": "nor", "port": "SSP0", "gpio": "gpio4@func2,gpio5@func2,gpio6@func2,gpio7@func2", "clk": "13m"}],
                "variants": [{"name": "v"}]}],
  "templates": [{"name": "t", "values": {},
    "images": [{"name": "partition", "io": "in", "image": "a.bin"},
               {"name": "a", "io": "in", "image": "a.bin"}, {"name": "b", "io": "in", "image": "b.bin"},
               {"name": "finf", "io": "out", "format": "finf", "image": "finf.bin"},
               {"name": "bootctrl", "io": "out", "format": "btcb", "image": "bc.bin",
                "btcb": {"slotSuffix": "_a", "numSlot": 2, "currentSlot": 0}},
               {"name": "ag", "io": "out", "format": "aggr", "image": "ag.bin", "aggr": [{"image": "a"}, {"image": "b"}]},
               {"name": "lz", "io": "out", "format": "lzma", "image": "lz.bin", "lzma": {"image": "ag"}},
               {"name": "fs", "io": "out", "format": "zipfs", "image": "fs.zip",
                "zipfs": {"images": [{"image": "lz"}], "root": "t", "align": "8"}},
               {"name": "ub", "io": "out", "format": "ubi", "image": "ub.bin",
                "ubi": [{"image": "fs", "volume": "fs", "type": "dynamic"}, {"image": "b", "volume": "b", "type": "static"}]},
               {"name": "rd", "io": "out", "format": "rd", "image": "rd.bin", "use": "x", "size": "4KiB"}],
    "commands": [{"command": "partition", "group": "0", "type": "image", "name": "finf"},
                 {"command": "partition", "group": "0", "type": "image", "name": "partition"},
                 {"command": "flash", "group": "1", "type": "image", "name": "bootctrl", "partition": "bootctrl_a"},
                 {"command": "flash", "group": "1", "type": "image", "name": "ub", "partition": "bootloader_a"},
                 {"command": "flash", "group": "1", "type": "image", "name": "rd", "partition": "g1"},
                 {"command": "flash", "group": "1", "type": "image", "name": "a", "partition": "g2"}]}],
  "layouts": [{"name": "l", "partitions": [
    {"name": "nor0", "format": "flash", "partitions": [
      {"name": "bootctrl_a", "size": "4KiB"}, {"name": "bootloader_a", "size": "1MiB"},
      {"name": "g", "format": "part", "partitions": [{"name": "g1", "size": "8KiB"}, {"name": "gap", "size": "4KiB"},
                                                      {"name": "g2", "size": "4KiB"}]},
      {"name": "data", "format": "cust", "size": "-1"}]}]}],
  "flashes": [{"name": "nor", "type": "NOR", "devices": [{"name": "n", "vendorId": "0xEF", "deviceId": "1"}],
               "erasedValue": "0xFF", "pebSize": "4KiB", "flashSize": "16MiB", "combinedFlashSize": "0"}],
  "securities": [{"keyAlg": "none", "keys": []}]
})";

// Where the fuzzed value goes: a document and one member path inside it.
struct Target {
    // Top-level key in BASE; the fuzzed value always goes into the first element of that array.
    const char* array;
    // Members walked in order; slots left out of an initializer are null, and the first null ends
    // the walk.
    const char* path[4];
};

// For example {"images", "8", "ubi", "0"} reaches the first volume entry of image "ub", while
// {"images", "9"} replaces the whole "rd" image object.
const Target TARGETS[] = {
    {"templates", {"images", "3"}},
    {"templates", {"images", "4", "btcb"}},
    {"templates", {"images", "5", "aggr"}},
    {"templates", {"images", "6", "lzma"}},
    {"templates", {"images", "7", "zipfs"}},
    {"templates", {"images", "8", "ubi"}},
    {"templates", {"images", "8", "ubi", "0"}},
    {"templates", {"images", "9"}},
    {"templates", {"images", "9", "rd"}},
    {"templates", {"commands", "3"}},
    {"products", {"flashes", "0"}},
    {"products", {"fota"}},
    {"flashes", {"devices"}},
    {"flashes", {"erasedValue"}},
    {"layouts", {"partitions", "0", "partitions"}},
    {"layouts", {"partitions", "0", "partitions", "2"}},
};

// Returns a reference to the member at path, turning any value of the wrong kind into an empty
// array or object on the way, so a replacement can always be put there.
Json::Value& member_at(Json::Value& document, const char* const* path)
{
    Json::Value* at = &document;
    for (int i = 0; i < 4 && path[i]; ++i) {
        std::string piece = path[i];
        // Only the first character decides, so a piece starting with a digit is read as an array
        // index and any other piece as an object key.
        bool index = piece[0] >= '0' && piece[0] <= '9';
        if (index && !at->isArray())
            *at = Json::Value(Json::arrayValue);
        if (!index && !at->isObject())
            *at = Json::Value(Json::objectValue);
        at = index ? &(*at)[static_cast<Json::ArrayIndex>(std::stoul(piece))] : &(*at)[piece];
    }
    return *at;
}

void write_file(const std::string& path, const std::string& bytes)
{
    // Nested paths such as reliabledata/x/f need their folders made first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* file = fopen(path.c_str(), "wb");
    if (file) {
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
    }
}

// The release root with the images, a reliable-data source and a folder tree
// holding a package; removed when the fuzzer ends.
std::string make_root()
{
    // Static, so every run shares one root; an empty path means the folder could not be made and
    // no run could find its images.
    static ScratchFolder folder("release-images-fuzz-");
    if (folder.path().empty())
        abort();
    const std::string& root = folder.path();
    write_file(root + "/images/a.bin", std::string(300, 'a'));
    write_file(root + "/images/b.bin", std::string(5000, 'b'));
    write_file(root + "/reliabledata/x/config.json", R"([{"image": "f", "id": "IMEI"}])");
    write_file(root + "/reliabledata/x/f", "0123456789");
    write_file(root + "/t/sub/file.txt", "text");
    // The package res/a.bin goes into t/app.hap, inside the folder the "fs" image names as its
    // zipfs root.
    UniqueFd in(open((root + "/images/a.bin").c_str(), O_RDONLY));
    UniqueFd out(open((root + "/t/app.hap").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    if (!in.valid() || !out.valid())
        abort();
    ZipSourceMap map;
    map.add_directory("res/");
    map.add_file("res/a.bin", std::move(in), "a.bin");
    if (!release_zip_pack(out.get(), map, false, true, 4))
        abort();
    return root;
}

// Builds a config set from the possibly changed documents; product "p" and variant "v" must match
// names in BASE, or preparing fails on every run.
void run_job(const Json::Value& documents, const std::string& root)
{
    ReleaseConfigSet set;
    set.root = root;
    set.config_dir = root + "/config";
    set.image_dir = root + "/images";
    set.products = documents["products"];
    set.templates = documents["templates"];
    set.layouts = documents["layouts"];
    set.flashes = documents["flashes"];
    set.securities = documents["securities"];
    ReleaseGenerateArgs args;
    args.product = "p";
    args.variant = "v";
    ReleaseConfig config(set);
    // Images are only processed once preparing has succeeded, so a refused config ends the run
    // quietly.
    if (release_prepare_config(args, config))
        release_process_images(config);
}

// Fota lists longer than a few groups only repeat the same work.
bool small_enough(const Json::Value& value)
{
    // Values that are not arrays always pass; an array passes with at most four elements, so a
    // five-element fota list is skipped.
    return !value.isArray() || value.size() <= 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Both statics are set up on the first call only; stdout goes to /dev/null so job output does
    // not flood the fuzzer log.
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    static const std::string root = make_root();
    static const Json::Value base = [] {
        Json::Value value;
        Json::Reader().parse(BASE, value);
        return value;
    }();
    // The first byte picks the target, so an input needs at least that byte before data + 1 is
    // read.
    if (size < 1)
        return 0;
    Json::Value replacement;
    if (!release_parse_json(std::string(reinterpret_cast<const char*>(data + 1), size - 1), replacement) ||
        !small_enough(replacement))
        return 0;
    // Each run edits its own copy, so no earlier input's change stays in base.
    Json::Value documents = base;
    // With the 16 targets, a first byte of 19 gives 19 % 16 = 3, the "lzma" member of image 6.
    const Target& target = TARGETS[data[0] % (sizeof TARGETS / sizeof TARGETS[0])];
    member_at(documents[target.array][0], target.path) = replacement;
    // Only ReleaseError is caught; any other exception leaves the fuzzer and is reported as a
    // failure.
    try {
        run_job(documents, root);
    } catch (const ReleaseError&) {
        // the job's named failure
    }
    return 0;
}
