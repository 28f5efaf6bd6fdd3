// The release package writer: the plan's images, the update images,
// "download.json" and "fota.json" in one zip (deflated, data aligned to 4
// bytes, times of the source files).
#include "release/package/package.h"

#include "release/config/config_set.h"
#include "release/config/json.h"
#include "release/config/size.h"
#include "release/files/image_io.h"
#include "release/files/zip_pack.h"
#include "release/firmware/firmware.h"
#include "release/package/output_file.h"

#include "core/files.h"
#include "core/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Passed to release_zip_pack by write_archive as the alignment argument of the package.
constexpr uint32_t PACKAGE_ALIGNMENT = 4;

// A JSON document as styled text in a new temporary file, owned by the map.
bool add_json(ZipSourceMap& map, const char* name, const Json::Value& document)
{
    // On success the descriptor's ownership moves into the map, and on an early return the
    // UniqueFd still owns it.
    UniqueFd fd(tmpfile_fd());
    if (!fd.valid())
        return false;
    // The whole document is serialized to indented, multi-line text in memory before the single
    // write below.
    std::string text = Json::StyledWriter().write(document);
    // A short write and an error both end here, and errno from the failed write names the cause in
    // the message.
    if (!write_fully(fd.get(), text.data(), text.size())) {
        printf("error: writing \"%s\" failed: %s\n", name, strerror(errno));
        return false;
    }
    // The descriptor is moved, so the map owns the temporary file from here on; the last argument
    // is the map's description of this source.
    return map.add_file(name, std::move(fd), std::string("the generated \"") + name + "\"");
}

// The image's descriptor goes in as a plain int and is not moved, so its StoredImage keeps it. A
// name rejected by release_check_name fails before anything is added.
bool add_entry(ZipSourceMap& map, const std::string& name, int fd, const std::string& image)
{
    return release_check_name(name) && map.add_file(name, fd, "image \"" + image + "\"");
}

void drop_null_members(Json::Value& command)
{
    // getMemberNames returns a separate list of names, so removing members while walking it does
    // not disturb the loop.
    for (const std::string& member : command.getMemberNames())
        if (command[member].isNull())
            command.removeMember(member);
}

// The plan without null members; each image of the plan goes into the map
// under its package entry name.
bool add_plan_images(const ReleaseConfig& config, ZipSourceMap& map, Json::Value& plan)
{
    // The plan is assigned by value, so removing members below leaves config.doc's downloadJson as
    // it was.
    plan = release_member(config.doc, "downloadJson");
    const Json::Value& images = release_array(config.doc, "images");
    // i indexes both the plan and config.plan_images, which release_generate_download_commands
    // fills in the same order with one slot per plan entry.
    for (Json::ArrayIndex i = 0; i < plan.size(); ++i) {
        Json::Value& command = plan[i];
        const StoredImage* image = release_plan_image(config, i);
        if (release_has(command, "image") && image) {
            std::string name = release_text(command, "image");
            std::string version = release_text(command, "version-bootrom");
            // The catalog entry of this command's image; its "name" describes the source to the
            // map.
            const Json::Value& entry = images[static_cast<Json::ArrayIndex>(*config.plan_images[i])];
            // For example, image "boot.img" with version-bootrom "v2" is stored as "v2/boot.img",
            // and with an empty version as plain "boot.img".
            if (!add_entry(map, version.empty() ? name : version + "/" + name, image->fd.get(),
                           release_text(entry, "name")))
                return false;
        }
        // Commands without a version-bootrom or a value carry null members (see commands.cpp);
        // they are removed here, after the image lookup has read them.
        drop_null_members(command);
    }
    return true;
}

// The update images, under the file names of the update list.
bool add_fota_images(const ReleaseConfig& config, ZipSourceMap& map)
{
    const Json::Value& images = release_array(config.doc, "images");
    // An update element without "image", or with no matching stored catalog image, is skipped
    // without a message.
    for (const Json::Value& element : release_array(config.doc, "fota")) {
        if (!release_has(element, "image"))
            continue;
        std::string name = release_text(element, "image");
        for (Json::ArrayIndex i = 0; i < images.size(); ++i) {
            const StoredImage* image = config.store.find(i);
            // The catalog entry must carry the same "image" id and also have a stored image in
            // config.store.
            if (release_text(images[i], "image") != name || !image)
                continue;
            if (!add_entry(map, name, image->fd.get(), release_text(images[i], "name")))
                return false;
            // Only the first match is added, even when several catalog entries share the id.
            break;
        }
    }
    return true;
}

// Each of the three steps prints its own line and returns false, and nothing is committed after a
// failed pack.
bool write_archive(const std::string& path, const ZipSourceMap& map, uint64_t limit)
{
    ReleaseOutputFile output(path);
    if (!output.create()) {
        fprintf(stderr, "create file \"%s\" failed\n", path.c_str());
        return false;
    }
    // The size limit comes from the configuration set's archive_limit.
    if (!release_zip_pack(output.fd(), map, true, false, PACKAGE_ALIGNMENT, {}, limit)) {
        fprintf(stderr, "write to \"%s\" failed\n", path.c_str());
        return false;
    }
    if (!output.commit()) {
        fprintf(stderr, "write to \"%s\" failed: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// The firmware stream alone at the path.
bool write_firmware_only(int firmware, const std::string& path)
{
    ReleaseOutputFile output(path);
    // Short-circuit order: the copy runs only after create succeeds, and commit runs only after
    // the copy succeeds. Any failure gives the one message below.
    bool ok = output.create() && release_copy_image(firmware, 0, RELEASE_TO_END, output.fd()) && output.commit();
    if (!ok)
        fprintf(stderr, "write to \"%s\" failed: %s\n", path.c_str(), strerror(errno));
    return ok;
}

bool write_package(const ReleaseConfig& config, const std::string& path, ZipSourceMap& map, const Json::Value& plan)
{
    printf("Generating target release package ...\n");
    const Json::Value& fota = release_array(config.doc, "fota");
    // download.json is always added, and fota.json only when the update list is non-empty. Both go
    // into the same map as the images.
    if (!add_json(map, "download.json", plan) || (!fota.empty() && !add_json(map, "fota.json", fota)))
        return false;
    bool ok = write_archive(path, map, config.set.archive_limit);
    // "Done." is printed whether or not the archive was written; a failure has already printed
    // write_archive's message.
    printf("Done.\n");
    return ok;
}

}  // namespace

bool release_write_target_package(const ReleaseConfig& config, const std::string& path, bool firmware_only)
{
    // The images first: a name given to two different images fails the job
    // before anything is written, also when only the firmware stream is.
    ZipSourceMap map;
    Json::Value plan;
    if (!add_plan_images(config, map, plan) || !add_fota_images(config, map))
        return false;
    // Without a generator, a firmware-only request cannot be met and fails; otherwise the package
    // is written without a firmware.bin entry.
    if (!release_has(config.doc, "firmwareGenerator")) {
        if (firmware_only) {
            printf("error: no firmware genrator configured.\n");
            return false;
        }
        return write_package(config, path, map, plan);
    }
    UniqueFd firmware;
    if (!release_generate_firmware(config, release_object(config.doc, "firmwareGenerator"), firmware))
        return false;
    // The raw descriptor is taken before the move hands the UniqueFd to the map. The map keeps it
    // open while write_firmware_only reads through this copy.
    int stream = firmware.get();
    if (!map.add_file("firmware.bin", std::move(firmware), "the firmware stream"))
        return false;
    if (firmware_only)
        return write_firmware_only(stream, path);
    return write_package(config, path, map, plan);
}
