// Feeds generator settings, plan entries and flashed images of any shape to
// the firmware stream: the first byte picks what the rest replaces (the
// generator object, one plan entry, as JSON text, or the bytes of the flashed
// image, raw or behind a sparse image's header). The stream must end, with a
// stream or without one, never with a crash, a hang or undefined behaviour; a
// wrong type ends it with ReleaseError.
#include "release/config/config.h"
#include "release/config/json.h"
#include "release/firmware/firmware.h"

#include "core/files.h"

#include <json/json.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

const char* const GENERATOR = R"({"name": "talwy", "call-max-download-size": "64KiB",
    "flash-max-download-size": "8KiB", "use-lzma-compression": true})";

// "IMAGE" entries get a small file as their image; "FLASHED" the fuzzed image.
const char* const PLAN = R"([
    {"command": "require", "group": "0", "name": "product", "value": "p"},
    {"command": "progress", "group": "0", "name": "weight", "value": 100},
    {"command": "call", "group": "0", "image": "IMAGE"},
    {"command": "flash", "group": "1", "image": "FLASHED", "partition": "system", "weight": 7},
    {"command": "flash", "group": "1", "image": "FLASHED", "partition": "vol", "weight": 7, "productionOnly": true},
    {"command": "erase", "group": "1", "partition": "env", "weight": 5},
    {"command": "upgrade", "group": "2", "name": "u", "value": "system/x", "weight": 3},
    {"command": "reboot", "group": "2"}])";

constexpr size_t IMAGE_LIMIT = 64 * 1024;

UniqueFd file_with(const std::string& bytes)
{
    UniqueFd fd(tmpfile_fd());
    if (fd.valid() && !write_fully(fd.get(), bytes.data(), bytes.size()))
        fd.reset();
    return fd;
}

// A sparse image header of 4 KiB blocks before the fuzzed bytes.
std::string sparse_header()
{
    const unsigned char header[28] = {0x3a, 0xff, 0x26, 0xed, 1, 0, 0, 0, 28, 0, 12, 0, 0, 0x10, 0, 0,
                                      4,    0,    0,    0,    1, 0, 0, 0, 0,  0, 0,  0};
    return std::string(reinterpret_cast<const char*>(header), sizeof header);
}

void run(const Json::Value& generator, const Json::Value& plan, const std::string& flashed)
{
    UniqueFd image = file_with(std::string(3000, 'i'));
    UniqueFd fuzzed = file_with(flashed);
    if (!image.valid() || !fuzzed.valid())
        return;
    ReleaseConfigSet set;
    ReleaseConfig config(set);
    config.store.put(0, std::move(image));  // the entries' positions in `images`
    config.store.put(1, std::move(fuzzed));
    config.doc["downloadJson"] = plan;
    for (const Json::Value& entry : plan) {
        std::optional<size_t> index;
        if (entry.isObject() && entry["image"] == "IMAGE")
            index = 0;
        else if (entry.isObject() && entry["image"] == "FLASHED")
            index = 1;
        config.plan_images.push_back(index);
    }
    PartitionNode volume;
    volume.name = "vol";
    volume.format = "ubi";
    config.flat_partitions.push_back(volume);
    try {
        UniqueFd stream;
        release_generate_firmware(config, generator, stream);
    } catch (const ReleaseError&) {
        // the job's named failure
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    static const Json::Value generator = [] {
        Json::Value value;
        Json::Reader().parse(GENERATOR, value);
        return value;
    }();
    static const Json::Value plan = [] {
        Json::Value value;
        Json::Reader().parse(PLAN, value);
        return value;
    }();
    if (size < 2 || size > IMAGE_LIMIT)
        return 0;
    std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    unsigned pick = data[0] % 4;
    if (pick >= 2) {
        run(generator, plan, pick == 3 ? sparse_header() + rest : rest);
        return 0;
    }
    Json::Value replacement;
    if (!release_parse_json(rest, replacement))
        return 0;
    if (pick == 0) {
        run(replacement, plan, std::string(10000, 'f'));
        return 0;
    }
    Json::Value changed = plan;
    changed[static_cast<Json::ArrayIndex>(data[1] % plan.size())] = replacement;
    run(generator, changed, std::string(10000, 'f'));
    return 0;
}
