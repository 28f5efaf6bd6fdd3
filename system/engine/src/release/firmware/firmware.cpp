// The firmware stream of a generated plan: a header, then one record per plan
// entry.
#include "release/firmware/firmware.h"

#include "release/config/json.h"

#include "core/files.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// The largest value a 32-bit field holds; both limits and the stream size are checked against it.
constexpr uint64_t LIMIT_MAX = 0xFFFFFFFF;
// The length placeholder follows the eight-byte magic.
constexpr size_t LENGTH_AT = 8;

struct Magic {
    const char* name;
    const char* magic;  // eight bytes
};

// Each generator name maps to the eight bytes that open its stream.
constexpr Magic MAGICS[] = {
    {"talwy", "!TALWY! "},
    {"morvek", "!MORVEK!"},
    {"quilan", "!QUILAN!"},
};

struct Settings {
    uint64_t call_limit = 0;   // "call" and "boot"
    uint64_t flash_limit = 0;  // every other download, and the piece size of flashed images
    bool lzma = false;
};

// Gives at least eight lowercase hex digits, zero padded: 70 gives "00000046".
std::string hex8(uint64_t value)
{
    char text[24];
    snprintf(text, sizeof text, "%08" PRIx64, value);
    return text;
}

const char* magic_of(const std::string& name)
{
    for (const Magic& magic : MAGICS)
        if (name == magic.name)
            return magic.magic;
    return nullptr;
}

// The device's limits are 32-bit numbers.
bool read_limit(const Json::Value& generator, const char* member, uint64_t& limit)
{
    // A value above 0xFFFFFFFF is refused with a message naming the member and its text.
    limit = release_size(generator, member);
    if (limit <= LIMIT_MAX)
        return true;
    printf("error: firmware generator's \"%s\" of \"%s\" does not fit 32 bits.\n", member,
           release_text(generator, member).c_str());
    return false;
}

// The weights of the entries left out of the stream.
uint64_t production_weight(const Json::Value& plan)
{
    uint64_t total = 0;
    // Only productionOnly entries whose weight reads as a number add to the total.
    for (const Json::Value& entry : plan) {
        uint64_t weight = 0;
        if (release_flag(entry, "productionOnly") && release_value_number(release_member(entry, "weight"),
                                                                          UINT64_MAX, weight))
            total += weight;
    }
    return total;
}

bool image_exchange(FirmwareStream& stream, const Json::Value& entry, const StoredImage* image, uint64_t limit)
{
    // A missing image fails the same way as a failed download.
    bool ok = image && do_firmware_download_fd(stream, image->fd.get(), limit);
    if (!ok)
        printf("error: do_firmware_download_fd failed with image (%s)\n", release_text(entry, "image").c_str());
    return ok;
}

bool write_record(FirmwareStream& stream, const ReleaseConfig& config, const Json::Value& entry,
                  const StoredImage* image, const Settings& settings, uint64_t production)
{
    std::string command = release_text(entry, "command");
    // These commands add no record to the stream.
    if (command == "reboot" || command == "go" || command == "upload")
        return true;
    // Each record begins with an empty line.
    stream.line("");
    if (command == "require") {
        stream.line("getvar:" + release_text(entry, "name"));
        stream.line("OKAY" + release_text(entry, "value"));
    } else if (command == "progress") {
        uint64_t value = 0;
        // A missing value leaves 0; a value that is present but not a number is an error.
        if (!release_value_number(release_member(entry, "value"), UINT64_MAX, value) &&
            !release_member(entry, "value").isNull()) {
            printf("error: progress value \"%s\" is not a number.\n", release_text(entry, "value").c_str());
            return false;
        }
        // Progress is shifted down by the weight of the entries left out: value 100 with a
        // production weight of 30 gives "progress:00000046".
        stream.line("progress:" + hex8(static_cast<uint32_t>(value - production)));
        stream.line("OKAY");
    } else if (command == "call" || command == "boot") {
        if (!image_exchange(stream, entry, image, settings.call_limit))
            return false;
        // After its image, a call or boot record gives "verify", "OKAY", the command and "OKAY".
        for (const std::string& line : {std::string("verify"), std::string("OKAY"), command, std::string("OKAY")})
            stream.line(line);
    } else if (command == "partition" || command == "fuse" || command == "identify") {
        if (!image_exchange(stream, entry, image, settings.flash_limit))
            return false;
        stream.line(command);
        stream.line("OKAY");
    } else if (command == "flash") {
        if (!release_firmware_flash(stream, config, entry, image, settings.flash_limit, settings.lzma)) {
            printf("error: do_firmware_flash_fd failed with image (%s)\n", release_text(entry, "image").c_str());
            return false;
        }
    } else if (command == "erase") {
        stream.line("erase:" + release_text(entry, "partition"));
        stream.line("OKAY");
    } else if (command == "upgrade") {
        uint64_t weight = 0;
        // A weight that cannot be read leaves 0.
        release_value_number(release_member(entry, "weight"), UINT64_MAX, weight);
        stream.line("upgrade:" + release_text(entry, "name") + ":" + release_text(entry, "value") + ":" +
                    hex8(static_cast<uint32_t>(weight)));
        stream.line("OKAY");
    } else {
        printf("error : unknown command \"%s\".\n", command.c_str());
        return false;
    }
    return true;
}

// The length field, once the whole stream is written; the stream rewound.
bool finish_stream(FirmwareStream& stream)
{
    if (!stream.flush())
        return false;
    if (stream.size() > LIMIT_MAX) {
        printf("error: firmware stream too large\n");
        return false;
    }
    // This is written only after the flush, so the size covers all the data. pwrite puts it over
    // the placeholder at offset 8 without moving the position, and the seek then rewinds for the
    // caller.
    std::string length = hex8(stream.size());
    if (pwrite(stream.fd(), length.data(), length.size(), LENGTH_AT) != static_cast<ssize_t>(length.size()) ||
        lseek(stream.fd(), 0, SEEK_SET) != 0) {
        printf("error: writing the firmware stream failed: %s\n", strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

bool release_generate_firmware(const ReleaseConfig& config, const Json::Value& generator, UniqueFd& out)
{
    std::string name = release_text(generator, "name");
    printf("Generating %s firmware image ...\n", name.c_str());
    Settings settings;
    // Both limits must fit 32 bits before the name is looked up; the first that does not fails the
    // call.
    if (!read_limit(generator, "call-max-download-size", settings.call_limit) ||
        !read_limit(generator, "flash-max-download-size", settings.flash_limit))
        return false;
    settings.lzma = release_flag(generator, "use-lzma-compression");
    const char* magic = magic_of(name);
    if (!magic) {
        printf("Unknown firmware generator name: %s\n", name.c_str());
        return false;
    }
    // The stream is built in a temporary file that becomes `out` only on success; on any failure
    // it is closed here.
    UniqueFd fd(tmpfile_fd());
    if (!fd.valid())
        return false;
    FirmwareStream stream(fd.get());
    stream.bytes(magic, strlen(magic));
    // This is the placeholder that finish_stream overwrites with the total length.
    stream.line("00000000");
    const Json::Value& plan = release_array(config.doc, "downloadJson");
    // The production weight is summed over the whole plan first, so every progress record is
    // shifted by the same amount.
    uint64_t production = production_weight(plan);
    // Entries marked productionOnly are skipped. The plan index goes to release_plan_image so each
    // record gets its entry's image, and the first failed record stops the stream.
    for (Json::ArrayIndex i = 0; i < plan.size(); ++i)
        if (!release_flag(plan[i], "productionOnly") &&
            !write_record(stream, config, plan[i], release_plan_image(config, i), settings, production))
            return false;
    if (!finish_stream(stream))
        return false;
    printf("Done.\n");
    out = std::move(fd);
    return true;
}
