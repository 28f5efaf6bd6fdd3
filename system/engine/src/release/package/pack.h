// The release pack: a zipped configuration set that generates the same
// package again, reduced to the product and variant of the job. It holds the
// configuration files (the key files of config/security/key/ among them),
// the product with only that variant, the template with the images that
// cannot be made again taken as stored files, the layout, and those stored
// images under "images/".
#pragma once

#include "release/config/config.h"
#include "release/files/zip_writer.h"

#include <functional>
#include <string>

// Where a pack goes and what it is checked with: its path (the job's
// `releasePack`), the job's product and variant, and the check the pack
// written aside at the path it is given must pass before it is renamed into
// place (false after its line).
struct ReleasePackTarget {
    std::string path;
    std::string product;
    std::string variant;
    std::function<bool(const std::string& pack)> regenerates;
};

// Writes the pack of a generated configuration (its images still open) to
// the target's path: beside it, readable by its owner only, renamed over it
// once complete and checked, so that a failure leaves nothing under that
// name. A line says when it holds key files. False after its message.
bool release_write_release_pack(const ReleasePackTarget& target, const ReleaseConfig& config);

// True for an image entry of the job that the pack stores, once `opened`:
// an input, reliable data and a zip file system of a folder (whose sources
// the pack does not hold; the pack's template takes them as inputs).
bool release_pack_stores(const Json::Value& image, bool opened);

// What the configuration part of a pack copied.
struct ReleasePackCopy {
    bool key_files = false;  // files of config/security/key/
};

// Adds the folder `relative` (ending in a slash) of the release root `root`
// and, unless it is config/product/, config/template/ or config/partition/,
// every file and folder below it, in byte order of the names, with their
// modification times. Links are followed; a folder reached twice is added
// once. A folder that cannot be opened adds nothing. False after its message.
bool release_pack_add_config_dir(ReleaseZipWriter& writer, const std::string& root, const std::string& relative,
                                 ReleasePackCopy& copy);

// Adds the "config/" entries of the job's own pack, in archive order, with
// their times, but for the files below config/product/, config/template/ and
// config/partition/. False after its message (a name that leaves the root, an
// entry that does not read).
bool release_pack_add_config_entries(ReleaseZipWriter& writer, const ReleaseConfigSet& set, ReleasePackCopy& copy);
