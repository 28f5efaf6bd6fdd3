// Feeds generator settings, plan entries and flashed images of any shape to
// the firmware stream: the first byte picks what the rest replaces (the
// generator object, one plan entry, as JSON text, or the bytes of the flashed
// image, raw or behind a sparse image's header). The stream must end, with a
// descriptor or -1, never with a crash, a hang or undefined behaviour; a
// wrong type ends it with ReleaseError.
#include "release/config/config.h"
#include "release/firmware/firmware.h"
#include "release/config/json.h"

#include "core/files.h"

#include <json/json.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

const char* const GENERATOR = R"({"name": "talwy", "call-max-download-size": "64KiB",
    "flash-max-download-size": "8KiB", "use-lzma-compression": true})";

// "IMAGE" entries get the descriptor of a small file; "FLASHED" the fuzzed image's.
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

int file_with(const std::string& bytes)
{
    int fd = tmpfile_fd();
    if (fd >= 0 && !write_fully(fd, bytes.data(), bytes.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// A sparse image header of 4 KiB blocks before the fuzzed bytes.
std::string sparse_header()
{
    const unsigned char header[28] = {0x3a, 0xff, 0x26, 0xed, 1, 0, 0, 0, 28, 0, 12, 0, 0, 0x10, 0, 0,
                                      4,    0,    0,    0,    1, 0, 0, 0, 0,  0, 0,  0};
    return std::string(reinterpret_cast<const char*>(header), sizeof header);
}

void run(const Json::Value& generator, Json::Value plan, const std::string& flashed)
{
    int image = file_with(std::string(3000, 'i'));
    int fuzzed = file_with(flashed);
    if (image < 0 || fuzzed < 0) {
        close(image);
        close(fuzzed);
        return;
    }
    for (Json::Value& entry : plan) {
        if (!entry.isObject() || !entry["image"].isString())
            continue;
        if (entry["image"] == "IMAGE")
            entry["fd"] = image;
        else if (entry["image"] == "FLASHED")
            entry["fd"] = fuzzed;
    }
    ReleaseConfigSet set;
    ReleaseConfig config(set);
    config.doc["downloadJson"] = plan;
    PartitionNode volume;
    volume.name = "vol";
    volume.format = "ubi";
    config.flat_partitions.push_back(volume);
    try {
        int fd = release_generate_firmware(config, generator);
        if (fd >= 0)
            close(fd);
    } catch (const ReleaseError&) {
        // the job's named failure
    }
    close(image);
    close(fuzzed);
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
