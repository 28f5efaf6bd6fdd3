// Reading a Firmware Image Package by file name.
#pragma once

#include "fiptool/fip_images.h"

#include <cstdint>
#include <vector>

struct FipTocHeader {
    uint32_t name = 0;
    uint32_t serial_number = 0;
    uint64_t flags = 0;
};

// Loads every image the package lists into the descriptor of its UUID (a new
// blob descriptor for an unknown one); fatal when the file cannot be read or
// is no sound package.
FipTocHeader fip_read(FipImageList& images, const char* filename);

// The same for a package's bytes; `filename` names it in messages.
FipTocHeader fip_parse(FipImageList& images, const std::vector<uint8_t>& data, const char* filename);
