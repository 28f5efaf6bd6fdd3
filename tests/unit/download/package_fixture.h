// Test packages and tables, built by tests/data/download/make_package.py
// (Python's zipfile and struct), never by the engine's own code.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

// JSON text to a value; fails the test when it does not parse.
Json::Value json_of(const std::string& text);

// The path of a new package file built from `recipe` (a temporary folder that
// is removed when the test process ends).
std::string make_package(const Json::Value& recipe);
std::vector<uint8_t> read_file(const std::string& path);

// The bytes of one partition table built from `table`.
std::vector<uint8_t> make_table(const Json::Value& table);

// A small good package: a progress, a flash of "boot.img" (1000 bytes) in
// group "G" marked productionOnly, a "call" of "2020.01.01/loader.bin", an
// upload of a file not in the package, and a one-entry "BTPB" table.
Json::Value good_package_recipe();

// A package of "boot.img" and "system.img" from the files at those paths,
// for a "BTPB" table of "boot" (1 MiB) and "system" (`system_size` bytes
// after it), with `commands` as its plan; `compress` false stores the images.
Json::Value boot_system_recipe(const Json::Value& commands, const std::string& boot_file,
                               const std::string& system_file, uint64_t system_size, bool compress = true);

// Image bytes that differ from block to block, from `seed`; with `holes`,
// every third 4 KiB block zero, as a sparse image skips it.
std::vector<uint8_t> image_pattern(size_t size, uint32_t seed, bool holes = false);

// A plan's "flash" of `image` into `partition` in no group; a weight of 0
// leaves the weight out.
Json::Value flash_command(const std::string& partition, const std::string& image, int weight = 0);
