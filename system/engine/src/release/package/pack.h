// The release pack: a zipped configuration set that generates the same
// package again, reduced to the product and variant of the job. It holds the
// configuration files (the key files of config/security/key/ among them),
// the product with only that variant, the template with the images that
// cannot be made again taken as stored files, the layout, and those stored
// images under "images/".
#pragma once

#include "release/config/config.h"
#include "release/jobs/jobs.h"
#include "release/files/zip_writer.h"

#include <string>

// Writes the pack of a generated configuration (its images still open) to
// the job's `releasePack`: beside it, readable by its owner only, renamed
// over it once complete and checked, so that a failure leaves nothing under
// that name. A line says when it holds key files. False after its message.
bool release_write_release_pack(const ReleaseGenerateArgs& args, const ReleaseConfig& config);

// True for an image entry of the job that the pack stores, once `opened`:
// an input, reliable data and a zip file system of a folder (whose sources
// the pack does not hold; the pack's template takes them as inputs).
bool release_pack_stores(const Json::Value& image, bool opened);

// True when the job's options, run on the pack at `pack`, would open every
// image the pack stores with the bytes this job used, so that the pack
// generates the same package; false after a line saying which image would
// differ.
bool release_pack_regenerates(const std::string& pack, const ReleaseConfig& config, const ReleaseGenerateArgs& args);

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
