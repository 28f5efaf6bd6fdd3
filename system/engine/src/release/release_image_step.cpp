// The image step of a generate job, and the opening or generating of one
// image entry.
#include "release/release_images.h"

#include "release/release_json.h"
#include "release/release_partition_tables.h"
#include "release/release_security_images.h"

#include "core/files.h"
#include "core/unique_fd.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

// Kinds of generated images whose writers are not part of the engine yet.
constexpr const char* PENDING_FORMATS[] = {"finf", "ubi", "lzma", "rd", "aggr", "zipfs", "btcb"};

// The writers of generated images, by format; each writes at the descriptor
// it is given and returns 0, or non-zero after its message.
using ImageWriter = int (*)(const Json::Value& entry, ReleaseConfig& config, int fd, int depth);
struct ImageKind {
    const char* format;
    ImageWriter write;
};
// find_kind searches this table in order and returns the first format that matches.
const ImageKind IMAGE_KINDS[] = {
    {"aptb", release_write_aptb_image},
    {"bptb", release_write_bptb_image},
    {"fip", release_generate_fip},
    {"fuse", release_generate_fuse},
    {"pkey", release_generate_pkey},
};

const ImageKind* find_kind(const std::string& format)
{
    for (const ImageKind& kind : IMAGE_KINDS)
        if (format == kind.format)
            return &kind;
    return nullptr;
}

// A new temporary file with the image, or -1 after the message; nothing of a
// failed image is kept.
int generate_output(const Json::Value& entry, ReleaseConfig& config, int depth)
{
    std::string indent = release_indent(depth);
    std::string format = release_text(entry, "format");
    std::string name = release_text(entry, "name");
    printf("%sGenerating %s image \"%s\" with id \"%s\" ...\n", indent.c_str(), format.c_str(), name.c_str(),
           release_text(entry, "image").c_str());
    const ImageKind* kind = find_kind(format);
    if (!kind) {
        // Pending and unknown formats fail the same way; they differ only in the message.
        if (std::find(std::begin(PENDING_FORMATS), std::end(PENDING_FORMATS), format) != std::end(PENDING_FORMATS))
            printf("%serror: generating %s images is not available yet.\n", indent.c_str(), format.c_str());
        else
            printf("%serror: unknown format type \"%s\" configed when generate \"%s\".\n", indent.c_str(),
                   format.c_str(), name.c_str());
        return -1;
    }
    UniqueFd fd(tmpfile_fd());
    // The writer gets a copy of the entry, so its argument stays valid even if the writer changes
    // config.doc.
    if (!fd.valid() || kind->write(Json::Value(entry), config, fd.get(), depth) != 0) {
        printf("%serror: generate %s image \"%s\" failed.\n", indent.c_str(), format.c_str(), name.c_str());
        return -1;
    }
    // Ownership of the descriptor passes to the caller; on the failure paths above, the UniqueFd
    // still holds the temporary file.
    return fd.release();
}

// The images named by commands that are made before the layout; the others
// are remembered for after it.
struct SetAside {
    // Set when some image command names fwcerts; the image is generated after the layout.
    bool fwcerts = false;
    bool bootctrl = false;
    bool bootloader = false;
};

bool generate_named_images(ReleaseConfig& config, SetAside& later)
{
    for (const Json::Value& command : release_array(config.doc, "commands")) {
        if (release_text(command, "type") != "image")
            continue;
        std::string name = release_text(command, "name");
        // "partition" is never generated here; release_process_images always generates it after
        // the layout.
        if (name == "partition")
            continue;
        if (name == "bootloader") {
            later.bootloader = true;
            // A flash of the bootloader records its partition; if several commands flash it, the
            // last one wins.
            if (release_text(command, "command") == "flash")
                config.bootloader_partition = release_text(command, "partition");
        } else if (name == "fwcerts" || name == "bootctrl") {
            (name == "fwcerts" ? later.fwcerts : later.bootctrl) = true;
        } else if (release_generate_image(name, config, 1) < 0) {
            // Every other named image is generated now at depth 1, and the first failure stops the
            // step.
            return false;
        }
    }
    return true;
}

}  // namespace

int release_generate_image(const std::string& name, ReleaseConfig& config, int depth)
{
    std::string indent = release_indent(depth);
    Json::Value* entry = release_find_image(config, name);
    if (!entry) {
        printf("%serror: no image \"%s\" defined in template.\n", indent.c_str(), name.c_str());
        return -1;
    }
    std::string id = release_text(*entry, "image");
    // An entry that already has "fd" returns that same descriptor, so each image is opened or
    // generated only once per configuration.
    if (release_has(*entry, "fd")) {
        printf("%sUsing already opened/generated image \"%s\" with id \"%s\" ...\n", indent.c_str(), name.c_str(),
               id.c_str());
        printf("%sDone.\n", indent.c_str());
        return static_cast<int>(release_int(*entry, "fd"));
    }
    std::string io = release_text(*entry, "io");
    int fd;
    if (io == "in") {
        fd = release_open_input_image(*entry, config, depth);
    } else if (io == "out" && depth > RELEASE_MAX_IMAGE_DEPTH) {
        printf("%serror: image \"%s\" is nested too deeply: does it contain itself?\n", indent.c_str(),
               name.c_str());
        return -1;
    } else if (io == "out") {
        fd = generate_output(*entry, config, depth);
    } else {
        printf("%serror: unknown io type \"%s\" configed when generate \"%s\".\n", indent.c_str(), io.c_str(),
               name.c_str());
        return -1;
    }
    if (fd < 0)
        return -1;
    // The entry is looked up again because opening or generating may have changed config.doc and
    // left the earlier pointer stale.
    entry = release_find_image(config, name);
    struct stat st;
    (*entry)["fd"] = fd;
    (*entry)["size"] = Json::UInt64(fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0);
    printf("%sDone.\n", indent.c_str());
    return fd;
}

bool release_process_images(ReleaseConfig& config)
{
    printf("Processing all images needed ...\n");
    SetAside later;
    if (!generate_named_images(config, later) || !release_layout_partitions(config))
        return false;
    // Fixed order after the layout: fwcerts, then bootctrl, then always partition, then
    // bootloader.
    const std::pair<bool, const char*> after_layout[] = {
        {later.fwcerts, "fwcerts"}, {later.bootctrl, "bootctrl"}, {true, "partition"}, {later.bootloader, "bootloader"}};
    for (const auto& [named, name] : after_layout)
        if (named && release_generate_image(name, config, 1) < 0)
            return false;
    // With no "fota" member the step succeeds; any non-null "fota" fails it.
    if (release_member(config.doc, "fota").isNull()) {
        printf("Done.\n");
        return true;
    }
    printf("  error: generating fota images is not available yet.\n");
    return false;
}
