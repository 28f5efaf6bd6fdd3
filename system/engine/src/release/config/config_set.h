// The configuration set of one release job: the JSON documents of a release
// root (a folder holding config/ and images/, or a zipped release pack) and
// the open archive of a pack.
#pragma once

#include "core/unique_fd.h"
#include "release/files/zip_writer.h"

#include <json/json.h>
#include <ziparchive/zip_archive.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The largest configuration file read, in a folder or a pack.
constexpr uint64_t RELEASE_CONFIG_FILE_LIMIT = 16 << 20;

struct ReleaseArchiveCloser {
    void operator()(ZipArchive* archive) const;
};

struct ReleaseConfigSet {
    // One array per kind folder, in load order.
    Json::Value flashes{Json::arrayValue};     // config/flash
    Json::Value layouts{Json::arrayValue};     // config/partition
    Json::Value products{Json::arrayValue};    // config/product
    Json::Value templates{Json::arrayValue};   // config/template
    Json::Value securities{Json::arrayValue};  // config/security

    std::string root;        // absolute path of the release root
    std::string config_dir;  // root + "/config"
    std::string image_dir;   // root + "/images", or the job's imageBase
    bool zipped = false;     // the root is a release pack
    std::unique_ptr<ZipArchive, ReleaseArchiveCloser> archive;  // while zipped
    // The most bytes one archive of the job (its package, its pack) may
    // hold: the zip limit, or less in a test.
    uint64_t archive_limit = RELEASE_ZIP_LIMIT;
    // The entries this job copied out of the pack into temporary files, each
    // once, with what it takes in a package as its writer counts it: headers
    // and the data as the pack holds it, deflated.
    mutable std::map<std::string, uint64_t> copied_out;
};

// {name, port, gpio, clk, flash: the flash file named by the entry's `flash`}; false
// after "error: flash config \"%s\" not found\n".
bool release_flash_entry(const ReleaseConfigSet& set, const Json::Value& entry, Json::Value& out);

// Loads the set from a folder or a pack. False after its message lines; the
// set may then hold documents read before the failure.
bool release_load_config(const std::string& path, ReleaseConfigSet& set);
// Empties the arrays and closes the pack.
void release_free_config(ReleaseConfigSet& set);

// Opens a file of the release root by its relative name ("config/security/key/k.pem",
// "images/boot.bin"): from the pack into a new temporary file, or from the
// folder. Leaves a read-only descriptor at offset 0 in `fd` and replaces
// `name` by the file's absolute path (for a pack: the pack's path, a slash
// and the name); false when it cannot. A name that could leave the root is
// refused with a message, and so is a pack entry that declares more than a
// package can still hold beside the other entries the job copied out of the
// pack before (nothing of it is copied), or one whose copy cannot be written.
bool release_config_path(const ReleaseConfigSet& set, std::string& name, UniqueFd& fd);

// An entry of a pack, with its name.
struct PackEntry {
    std::string name;
    ZipEntry entry;
};
// The entries of the archive whose names begin with `prefix` and end with
// `suffix`, in the order they lie in it; false when it cannot be read to its
// end.
bool release_pack_entries(ZipArchive* archive, std::string_view prefix, std::string_view suffix,
                          std::vector<PackEntry>& entries);

// True when input images come from the pack: the set is zipped and the image
// folder lies inside it (no imageBase elsewhere).
bool release_images_in_pack(const ReleaseConfigSet& set);

// An image entry member: `path` is a local path chosen by the host (custom)
// or resolved inside the image folder, opened as it is, not a name of the
// release root.
inline constexpr const char* RELEASE_PATH_RESOLVED = "pathResolved";

// Names that a configuration or a pack gives for files: relative, no ".."
// component, no backslash, no NUL. The check prints
// "error: file name \"%s\" in the configuration is not allowed.\n" and
// returns false for any other.
bool release_name_is_safe(std::string_view name);
bool release_check_name(std::string_view name);
