// Writing a Firmware Image Package: header, table of contents, payload.
#pragma once

#include "fiptool/fip_images.h"

#include <cstdint>
#include <cstdio>

constexpr uint32_t FIP_TOC_NAME = 0xAA640001;
constexpr uint32_t FIP_TOC_SERIAL_NUMBER = 0x12345678;
constexpr size_t FIP_TOC_HEADER_SIZE = 16;
constexpr size_t FIP_TOC_ENTRY_SIZE = 40;

struct FipPackSettings {
    uint64_t platform_flags = 0;  // bits 32 to 47 of the header flags
    uint64_t align = 1;
};

// Writes the images that the descriptors hold to `out` (named `out_name` in
// messages), in list order; an image with an explicit offset is listed there
// and not copied. The stream stays open.
void fip_pack(FipImageList& images, FILE* out, const char* out_name, const FipPackSettings& settings);
