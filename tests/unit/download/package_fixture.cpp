/*
 * Builds test packages and tables outside the engine: each recipe is written as JSON to a numbered
 * file in one scratch folder shared by the whole process, and a Python script turns it into a .zip
 * package or a .bin table beside it. The counter gives every build its own file names, so builds
 * never overwrite one another. The other helpers assemble recipes and plan commands and produce
 * patterned image bytes.
 */
#include "unit/download/package_fixture.h"

#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

// One scratch folder for the process; `counter` numbers each build's files within it.
struct FixtureFolder {
    ScratchFolder scratch{"ovrix-pkg-"};
    int counter = 0;
};

FixtureFolder& folder()
{
    // A function-local static, so the folder is made on the first build and kept until the process
    // ends.
    static FixtureFolder instance;
    return instance;
}

std::string script()
{
    // OVRIX_TEST_DATA names the data folder; without it the relative path is resolved from the
    // working directory.
    const char* data = getenv("OVRIX_TEST_DATA");
    return std::string(data ? data : "tests/data") + "/download/make_package.py";
}

std::string build(const char* kind, const Json::Value& recipe)
{
    FixtureFolder& f = folder();
    std::string base = f.scratch.file(std::to_string(++f.counter));
    // The temporary stream writes and closes within this statement, before the script reads the
    // file.
    std::ofstream(base + ".json") << Json::FastWriter().write(recipe);
    // A "table" build yields raw table bytes, anything else a zip package.
    std::string out = base + (std::string(kind) == "table" ? ".bin" : ".zip");
    // The system interpreter starts much faster than a version-manager shim.
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string command = std::string(python) + " '" + script() + "' " + kind + " '" + base + ".json' '" + out + "'";
    // A failing script fails the test, but the path is returned either way.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
}

}  // namespace

Json::Value json_of(const std::string& text)
{
    Json::Value value;
    Json::Reader reader;
    // On a parse failure the test fails and a null value is returned.
    EXPECT_TRUE(reader.parse(text, value)) << text;
    return value;
}

std::string make_package(const Json::Value& recipe)
{
    return build("package", recipe);
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> make_table(const Json::Value& table)
{
    return read_file(build("table", table));
}

Json::Value good_package_recipe()
{
    // The flash is productionOnly with weight 10 under a progress total of 40, the call's image
    // sits under its version-bootrom folder, and dump.bin is not in the package.
    return json_of(R"({"entries": [
        {"name": "download.json", "json": [
            {"command": "progress", "name": "total", "value": 40, "group": ""},
            {"command": "flash", "partition": "boot", "image": "boot.img", "weight": 10,
             "group": "G", "productionOnly": true},
            {"command": "call", "image": "loader.bin", "version-bootrom": "2020.01.01", "group": ""},
            {"command": "upload", "partition": "all", "image": "dump.bin", "weight": 30, "group": "U"}]},
        {"name": "boot.img", "size": 1000},
        {"name": "2020.01.01/loader.bin", "size": 300, "compress": false},
        {"name": "partition.bin", "table": {"layout": "BTPB", "entries": [
            {"name": "all", "type": "part", "start": 0, "size": 1048576,
             "vstart": -1, "vsize": -1, "depth": 0}]}}]})");
}

Json::Value boot_system_recipe(const Json::Value& commands, const std::string& boot_file,
                               const std::string& system_file, uint64_t system_size, bool compress)
{
    Json::Value recipe = json_of(R"({"entries": [{"name": "partition.bin", "table": {"layout": "BTPB",
        "entries": [{"name": "boot", "type": "part", "start": 0, "size": 1048576, "vstart": -1, "vsize": -1},
                    {"name": "system", "type": "part", "start": 1048576, "vstart": -1, "vsize": -1}]}}]})");
    // The system entry's size comes from the argument; the parsed text leaves it out.
    recipe["entries"][0]["table"]["entries"][1]["size"] = Json::UInt64(system_size);
    Json::Value& entries = recipe["entries"];
    Json::Value plan;
    plan["name"] = "download.json";
    plan["json"] = commands;
    // download.json follows partition.bin, then the two images in that order.
    entries.append(plan);
    for (const auto& [name, file] : {std::pair{"boot.img", boot_file}, std::pair{"system.img", system_file}}) {
        Json::Value image;
        image["name"] = name;
        image["file"] = file;
        // "compress" is written only when false, leaving the script's default otherwise.
        if (!compress)
            image["compress"] = false;
        entries.append(image);
    }
    return recipe;
}

std::vector<uint8_t> image_pattern(size_t size, uint32_t seed, bool holes)
{
    std::vector<uint8_t> bytes(size);
    // The seed is mixed once, then a multiply-add step runs per byte and bits 16 to 23 of the
    // state become that byte.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // With holes, blocks 1, 4, 7 and so on are zero, yet the state still advances, so the
        // other blocks match the hole-free pattern of the same seed.
        bytes[i] = holes && (i / 4096) % 3 == 1 ? 0 : static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

Json::Value flash_command(const std::string& partition, const std::string& image, int weight)
{
    Json::Value command;
    command["command"] = "flash";
    command["partition"] = partition;
    command["image"] = image;
    if (weight != 0)
        command["weight"] = weight;
    command["group"] = "";
    return command;
}
