// Firmware streams read back with read_firmware.py (Python's struct, zlib and
// lzma, from the stream's layout) and checked against the conversation a
// download plan asks for.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

// The stream as read_firmware.py prints it (see the script).
Json::Value read_firmware(const std::string& path);

struct FirmwareExpectation {
    std::string magic;
    Json::Value plan;                               // download.json: the entries, with images by file name
    std::map<std::string, std::string> images;      // file name -> bytes, for every image of the plan
    uint64_t call_limit = 0;                        // "call" and "boot"
    uint64_t flash_limit = 0;                       // every other download, and the pieces of a flash
    std::set<std::string> preamble_partitions;      // of format "ubi" or "ext4"
};

// Pieces of the flashes in the stream, by how they were sent.
struct FirmwarePieceCount {
    size_t sparse = 0;
    size_t lzma = 0;
};

// Expects every record of the stream to be the one its plan entry asks for,
// in order: host lines, answers, each download's bytes; and each flash's
// pieces (sparse images with their CRC, or LZMA files of them, none larger
// than the limit) to rebuild the image flashed (a sparse image expanded).
FirmwarePieceCount expect_firmware(const Json::Value& stream, const FirmwareExpectation& expected);

// A sparse image's bytes expanded (simg2img); any other bytes as they are.
std::string expanded_image(const std::string& bytes);
