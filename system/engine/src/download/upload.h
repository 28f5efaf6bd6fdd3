// The plan's "upload": reads a device's storage back into files on the host.
#pragma once

#include "fastboot/transport.h"

#include <cstddef>
#include <cstdint>
#include <string>

constexpr char UPLOAD_FOLDER[] = "upload";
constexpr uint32_t UPLOAD_TABLE_CAPACITY = 0x4000;
constexpr uint32_t UPLOAD_STAGE_SMALL = 0x400000;
constexpr uint32_t UPLOAD_STAGE_LARGE = 0x4000000;

struct UploadPlace {
    // The device's own folder below "upload" (one per device, so that
    // devices uploading at once never share a file).
    std::string device_folder;
    std::string version_bootrom;  // selects the stage size
};

// Download thread: reads every flash device or area of the device's table
// back in stages, then cuts the partitions and private images out of those
// files. 0, or -1 after its message (on stderr, also kept as the fastboot
// error).
int upload_partitions(Transport& transport, const std::string& partition, const UploadPlace& place);

// A name from a device that may become a file name in the upload folder:
// not empty, no "/", not starting with ".".
bool upload_name_safe(const std::string& name);
// The stage size for a boot ROM version (dates compared as 11 bytes).
uint32_t upload_stage_size(const std::string& version_bootrom);
// "0x" in front unless there, white space trimmed.
std::string normalize_hex_text(const std::string& text);
