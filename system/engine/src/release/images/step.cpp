// The image step of a generate job, and the opening or generating of one
// image entry.
#include "release/images/images.h"

#include "release/config/json.h"
#include "release/images/config_job.h"
#include "release/images/kinds/image_kind.h"
#include "release/layout/partition.h"

#include "core/files.h"
#include "core/unique_fd.h"

#include <algorithm>
#include <cstdio>

namespace {

// Writes the entry's image with its kind into a new temporary file.
bool generate_output(const Json::Value& entry, ReleaseConfig& config, int depth, UniqueFd& out)
{
    std::string indent = release_indent(depth);
    std::string format = release_text(entry, "format");
    std::string name = release_text(entry, "name");
    printf("%sGenerating %s image \"%s\" with id \"%s\" ...\n", indent.c_str(), format.c_str(), name.c_str(),
           release_text(entry, "image").c_str());
    // The format picks the kind that writes the bytes; an unknown format fails before any
    // temporary file is made.
    const ImageKind* kind = release_image_kind(format);
    if (!kind) {
        printf("%serror: unknown format type \"%s\" configed when generate \"%s\".\n", indent.c_str(),
               format.c_str(), name.c_str());
        return false;
    }
    // `out` is assigned only after the kind reports success, so on any failure the caller's
    // descriptor is left as it was and nothing gets stored for the entry.
    UniqueFd fd(tmpfile_fd());
    bool written = false;
    if (fd.valid()) {
        // The job wraps the entry, the working configuration, the temporary file's descriptor and
        // the depth; the kind writes through it and can have member images made through the same
        // configuration.
        ConfigImageJob job(entry, config, fd.get(), depth);
        written = kind->write(job);
    }
    // A temporary file that could not be made is reported with the same line as a kind that failed
    // to write.
    if (!written) {
        printf("%serror: generate %s image \"%s\" failed.\n", indent.c_str(), format.c_str(), name.c_str());
        return false;
    }
    out = std::move(fd);
    return true;
}

// Generates the entry unless one of the images it is made of is that entry
// itself or the chain is too deep.
bool generate_output_once(const Json::Value& entry, ReleaseConfig& config, int depth, UniqueFd& out)
{
    std::string name = release_text(entry, "name");
    std::vector<std::string>& chain = config.images_in_progress;
    // `chain` holds the names of the images being generated, outermost first. With A made of B and
    // B made of A, generating A pushes A, B's generation asks for A again, finds it in [A, B] and
    // fails; a chain already RELEASE_MAX_IMAGE_DEPTH long refuses any further level.
    if (std::find(chain.begin(), chain.end(), name) != chain.end() || chain.size() >= RELEASE_MAX_IMAGE_DEPTH) {
        printf("%serror: image \"%s\" is made of itself or of images nested more than %zu deep.\n",
               release_indent(depth).c_str(), name.c_str(), RELEASE_MAX_IMAGE_DEPTH);
        return false;
    }
    chain.push_back(name);
    // The guard pops the name on every way out of this function, normal return or exception, so
    // the chain always lists exactly the images still in progress.
    struct Leave {
        std::vector<std::string>& chain;
        ~Leave() { chain.pop_back(); }
    } leave{chain};
    return generate_output(entry, config, depth, out);
}

// The images named by commands that are made before the layout; the others
// are remembered for after it.
struct SetAside {
    bool fwcerts = false;
    bool bootctrl = false;
    bool bootloader = false;
};

// Walks the commands of type "image" in document order and makes each named image at depth 1,
// except the four that need the layout first: partition is always made later, and bootloader,
// fwcerts and bootctrl are only flagged here. A name repeated by several commands is made once,
// since later calls find it in the store.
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
            // For a bootloader that is flashed, the command's partition is remembered; with
            // several such commands the last one wins.
            if (release_text(command, "command") == "flash")
                config.bootloader_partition = release_text(command, "partition");
        } else if (name == "fwcerts" || name == "bootctrl") {
            (name == "fwcerts" ? later.fwcerts : later.bootctrl) = true;
        } else if (!release_generate_image(name, config, 1)) {
            // The first image that cannot be made stops the walk with false.
            return false;
        }
    }
    return true;
}

// The first signing stage's walk, on the working configuration.
class StageWalk final : public TemplateWalk {
public:
    // Both callbacks act on the same working configuration: make opens or generates a member
    // image, walk descends into that member's own first-stage processing.
    explicit StageWalk(ReleaseConfig& config) : config_(config) {}
    bool make(const std::string& name, int depth) override { return release_generate_image(name, config_, depth); }
    bool walk(const std::string& name, int depth) override
    {
        return release_process_template_images(name, config_, depth);
    }

private:
    ReleaseConfig& config_;
};

}  // namespace

// Resolves the name to its entry's index in the document's images; the store is keyed by that
// index, so an entry is opened or generated at most once per configuration and later requests
// reuse what was stored.
bool release_generate_image(const std::string& name, ReleaseConfig& config, int depth)
{
    std::string indent = release_indent(depth);
    std::optional<size_t> index = release_image_index(config, name);
    if (!index) {
        printf("%serror: no image \"%s\" defined in template.\n", indent.c_str(), name.c_str());
        return false;
    }
    const Json::Value& entry = config.doc["images"][static_cast<Json::ArrayIndex>(*index)];
    std::string id = release_text(entry, "image");
    if (config.store.find(*index)) {
        printf("%sUsing already opened/generated image \"%s\" with id \"%s\" ...\n", indent.c_str(), name.c_str(),
               id.c_str());
        printf("%sDone.\n", indent.c_str());
        return true;
    }
    // "in" opens an existing image file, "out" generates one with the self-reference and depth
    // check; any other io value fails without storing anything.
    std::string io = release_text(entry, "io");
    UniqueFd fd;
    bool made;
    if (io == "in") {
        made = release_open_input_image(entry, config, depth, fd);
    } else if (io == "out") {
        made = generate_output_once(Json::Value(entry), config, depth, fd);
    } else {
        printf("%serror: unknown io type \"%s\" configed when generate \"%s\".\n", indent.c_str(), io.c_str(),
               name.c_str());
        return false;
    }
    if (!made)
        return false;
    // Only a successfully made descriptor reaches the store, which takes it over.
    config.store.put(*index, std::move(fd));
    printf("%sDone.\n", indent.c_str());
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
    // Here the depth itself is bounded: a depth equal to RELEASE_MAX_IMAGE_DEPTH still passes, one
    // more fails.
    if (static_cast<size_t>(depth) > RELEASE_MAX_IMAGE_DEPTH) {
        printf("%serror: image \"%s\" is made of itself or of images nested more than %zu deep.\n",
               indent.c_str(), name.c_str(), RELEASE_MAX_IMAGE_DEPTH);
        return false;
    }
    const ImageKind* kind = release_image_kind(release_text(*entry, "format"));
    // Formats without a first-stage hook have nothing to do in this stage and count as success.
    if (!kind || !kind->stage1)
        return true;
    StageWalk walk(config);
    return kind->stage1(walk, *entry, depth);
}

bool release_process_images(ReleaseConfig& config)
{
    printf("Processing all images needed ...\n");
    SetAside later;
    // Named images come first and the partition layout second, so that the set-aside images are
    // made only once the layout has run.
    if (!generate_named_images(config, later) || !release_layout_partitions(config))
        return false;
    // Order after the layout: fwcerts, bootctrl, the partition image (made even when no command
    // names it), then bootloader; each other flag is set only when a command named that image.
    const std::pair<bool, const char*> after_layout[] = {
        {later.fwcerts, "fwcerts"}, {later.bootctrl, "bootctrl"}, {true, "partition"}, {later.bootloader, "bootloader"}};
    for (const auto& [named, name] : after_layout)
        if (named && !release_generate_image(name, config, 1))
            return false;
    // FOTA images are generated only when the document has a non-null "fota" member; both paths
    // end with the same Done line.
    if (release_member(config.doc, "fota").isNull()) {
        printf("Done.\n");
        return true;
    }
    if (!release_generate_fota_images(config))
        return false;
    printf("Done.\n");
    return true;
}
