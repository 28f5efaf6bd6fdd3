// Option handling shared by the fiptool commands.
#pragma once

#include "fiptool/fip_images.h"

#include <getopt.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// getopt_long values of the options without a short form; the image options
// are IMAGE_OPTION + their index in the descriptor list.
enum : int {
    OPTION_ALIGN = 0x100,
    OPTION_PLAT_TOC_FLAGS,
    OPTION_FORCE,
    IMAGE_OPTION = 0x1000,
};

// The long options of a command: one per named descriptor, then `extra`.
class FipLongOptions {
public:
    FipLongOptions(FipImageList& images, int image_argument, std::initializer_list<option> extra);
    const option* get() const { return options_.data(); }

private:
    std::vector<option> options_;
};

// The descriptor an image option's value names, or null for another value.
FipImageDesc* image_of_option(FipImageList& images, int value);

uint64_t parse_platform_flags(const char* text);
uint64_t parse_align(const char* text);
uint64_t parse_offset(const char* text);

// The values of the parts "uuid=" and "<second>=" of a comma-separated text
// (empty when a part is missing); other parts are ignored.
struct FipKeyPair {
    std::string uuid;
    std::string value;
};
FipKeyPair split_uuid_pair(const char* text, const char* second);

// Reports the parser's error for the option just read and prints `usage`.
[[noreturn]] void option_error(char** argv, int index_before, const char* short_options,
                               const option* long_options, void (*usage)());
