// The image step of a generate job, and the opening or generating of one
// image entry.
#include "release/images/images.h"

#include "release/images/image_kind.h"
#include "release/config/json.h"

#include "core/files.h"
#include "core/unique_fd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

using ImageWriter = bool (*)(const ReleaseImageJob& job);

struct ImageKind {
    const char* format;
    ImageWriter write;
};

constexpr ImageKind IMAGE_KINDS[] = {
    {"finf", release_write_finf_image},
    {"aptb", release_write_aptb_image},
    {"bptb", release_write_bptb_image},
    {"ubi", release_write_ubi_image},
    {"lzma", release_write_lzma_image},
    {"rd", release_write_rd_image},
    {"aggr", release_write_aggr_image},
    {"zipfs", release_write_zipfs_image},
    {"btcb", release_write_btcb_image},
    {"pkey", release_write_pkey_image},
    {"fuse", release_write_fuse_image},
    {"fip", release_write_fip_image},
};

ImageWriter find_writer(const std::string& format)
{
    for (const ImageKind& kind : IMAGE_KINDS)
        if (format == kind.format)
            return kind.write;
    return nullptr;
}

int generate_output(const Json::Value& entry, ReleaseConfig& config, int depth)
{
    std::string indent = release_indent(depth);
    std::string format = release_text(entry, "format");
    std::string name = release_text(entry, "name");
    printf("%sGenerating %s image \"%s\" with id \"%s\" ...\n", indent.c_str(), format.c_str(), name.c_str(),
           release_text(entry, "image").c_str());
    ImageWriter write = find_writer(format);
    if (!write) {
        printf("%serror: unknown format type \"%s\" configed when generate \"%s\".\n", indent.c_str(),
               format.c_str(), name.c_str());
        return -1;
    }
    UniqueFd fd(tmpfile_fd());
    if (!fd.valid() || !write(ReleaseImageJob{entry, config, fd.get(), depth})) {
        printf("%serror: generate %s image \"%s\" failed.\n", indent.c_str(), format.c_str(), name.c_str());
        return -1;
    }
    return fd.release();
}

// Generates the entry unless one of the images it is made of is that entry
// itself or the chain is too deep.
int generate_output_once(const Json::Value& entry, ReleaseConfig& config, int depth)
{
    std::string name = release_text(entry, "name");
    std::vector<std::string>& chain = config.images_in_progress;
    if (std::find(chain.begin(), chain.end(), name) != chain.end() || chain.size() >= RELEASE_MAX_IMAGE_DEPTH) {
        printf("%serror: image \"%s\" is made of itself or of images nested more than %zu deep.\n",
               release_indent(depth).c_str(), name.c_str(), RELEASE_MAX_IMAGE_DEPTH);
        return -1;
    }
    chain.push_back(name);
    struct Leave {
        std::vector<std::string>& chain;
        ~Leave() { chain.pop_back(); }
    } leave{chain};
    return generate_output(entry, config, depth);
}

// The images named by commands that are made before the layout; the others
// are remembered for after it.
struct SetAside {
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
        if (name == "partition")
            continue;
        if (name == "bootloader") {
            later.bootloader = true;
            if (release_text(command, "command") == "flash")
                config.bootloader_partition = release_text(command, "partition");
        } else if (name == "fwcerts" || name == "bootctrl") {
            (name == "fwcerts" ? later.fwcerts : later.bootctrl) = true;
        } else if (release_generate_image(name, config, 1) < 0) {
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
    } else if (io == "out") {
        fd = generate_output_once(Json::Value(*entry), config, depth);
    } else {
        printf("%serror: unknown io type \"%s\" configed when generate \"%s\".\n", indent.c_str(), io.c_str(),
               name.c_str());
        return -1;
    }
    if (fd < 0)
        return -1;
    entry = release_find_image(config, name);
    struct stat st;
    (*entry)["fd"] = fd;
    (*entry)["size"] = Json::UInt64(fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0);
    printf("%sDone.\n", indent.c_str());
    return fd;
}

bool release_generate_members(const ReleaseImageJob& job, const Json::Value& members)
{
    release_require_objects(members, "members of image " + release_describe(job.entry));
    for (const Json::Value& member : members)
        if (release_generate_image(release_text(member, "image"), job.config, job.depth + 1) < 0)
            return false;
    return true;
}

bool release_process_template_images(const std::string& name, ReleaseConfig& config, int depth)
{
    std::string indent = release_indent(depth);
    const Json::Value* entry = release_find_image(config, name);
    if (!entry) {
        printf("%sError: no image \"%s\" found im template\n", indent.c_str(), name.c_str());
        return false;
    }
    if (static_cast<size_t>(depth) > RELEASE_MAX_IMAGE_DEPTH) {
        printf("%serror: image \"%s\" is made of itself or of images nested more than %zu deep.\n",
               indent.c_str(), name.c_str(), RELEASE_MAX_IMAGE_DEPTH);
        return false;
    }
    std::string format = release_text(*entry, "format");
    if (format == "fip")
        return release_generate_image(name, config, depth) >= 0;
    if (format != "ubi")
        return true;
    printf("%sProcessing \"%s\" image \"%s\" with id \"%s\"\n", indent.c_str(), format.c_str(), name.c_str(),
           release_text(*entry, "image").c_str());
    Json::Value volumes = release_array(*entry, "ubi");
    release_require_objects(volumes, "volumes of image " + release_describe(*entry));
    for (const Json::Value& volume : volumes)
        if (!release_process_template_images(release_text(volume, "image"), config, depth + 1))
            return false;
    printf("%sDone.\n", indent.c_str());
    return true;
}

bool release_process_images(ReleaseConfig& config)
{
    printf("Processing all images needed ...\n");
    SetAside later;
    if (!generate_named_images(config, later) || !release_layout_partitions(config))
        return false;
    const std::pair<bool, const char*> after_layout[] = {
        {later.fwcerts, "fwcerts"}, {later.bootctrl, "bootctrl"}, {true, "partition"}, {later.bootloader, "bootloader"}};
    for (const auto& [named, name] : after_layout)
        if (named && release_generate_image(name, config, 1) < 0)
            return false;
    if (release_member(config.doc, "fota").isNull()) {
        printf("Done.\n");
        return true;
    }
    if (!release_generate_fota_images(config))
        return false;
    printf("Done.\n");
    return true;
}
