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
