// The images a FIP names by UUID, with their command-line options.
#pragma once

#include <cstdint>

struct FipImageRow {
    const char* name;
    uint8_t uuid[16];
    const char* option;
};

// 55 rows, ended by an all-zero row.
extern const FipImageRow fip_image_table[];
