#include "support/release_tree.h"
#include "support/sample_tree.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

std::string script(const char* name = "make_tree.py")
{
    return test_data_file(std::string("release/") + name);
}

void run_script(const std::string& arguments)
{
    std::string command = python_program() + " '" + script() + "' " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The standard output of a command; fails the test when it does not exit 0.
std::string output_of(const std::string& command)
{
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << command;
        return text;
    }
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return text;
}

bool is_sparse(const std::string& bytes)
{
    return bytes.size() >= 4 && bytes.compare(0, 4, "\x3a\xff\x26\xed", 4) == 0;
}

}  // namespace

ReleaseTree::ReleaseTree() : root_(base_.file("root"))
{
    fs::create_directories(root_);
}

void ReleaseTree::add_sample(int seed)
{
    std::string error;
    ASSERT_TRUE(write_sample_tree(root_, seed, error)) << error;
}

void ReleaseTree::write(const std::string& relative, const std::string& bytes) const
{
    fs::path target = path(relative);
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << bytes;
}

void ReleaseTree::write_json(const std::string& relative, const Json::Value& document) const
{
    write(relative, Json::StyledWriter().write(document));
}

Json::Value ReleaseTree::read_json(const std::string& relative) const
{
    std::ifstream in(path(relative), std::ios::binary);
    return release_json(std::string(std::istreambuf_iterator<char>(in), {}));
}

std::string ReleaseTree::pack(const std::string& name) const
{
    std::string target = base_.file(name);
    run_script("'" + root_ + "' --no-sample --pack '" + target + "'");
    return target;
}

Json::Value release_json(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
    return value;
}

std::map<std::string, std::string> ReleaseTree::flashed_images(const std::string& tpl) const
{
    Json::Value document = read_json(tpl);
    std::string version = read_json("config/product/demo.json")["version-bootrom"].asString();
    std::map<std::string, std::string> images;
    for (const Json::Value& command : document["commands"]) {
        if (command["command"].asString() != "flash")
            continue;
        for (const Json::Value& image : document["images"]) {
            if (image["name"] != command["name"])
                continue;
            std::string file = path("images/" + version + "/" + image["image"].asString());
            if (!fs::exists(file))
                file = path("images/" + image["image"].asString());
            std::string bytes = read_file_bytes(file);
            if (is_sparse(bytes)) {
                std::string raw = beside("expanded.raw");
                output_of("simg2img '" + file + "' '" + raw + "'");
                bytes = read_file_bytes(raw);
            }
            images[command["partition"].asString()] = bytes;
        }
    }
    return images;
}

Json::Value read_package(const std::string& path)
{
    return release_json(output_of(python_program() + " '" + script("read_package.py") + "' package '" + path + "'"));
}

Json::Value read_partition_table(const std::string& path)
{
    return release_json(output_of(python_program() + " '" + script("read_package.py") + "' table '" + path + "'"));
}

std::string make_package_table(const Json::Value& table)
{
    ReleaseTree scratch;
    scratch.write_json("table.json", table);
    std::string builder = test_data_file("download/make_package.py");
    std::string command = python_program() + " '" + builder + "' table '" + scratch.path("table.json") + "' '" +
                          scratch.path("table.bin") + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file_bytes(scratch.path("table.bin"));
}

std::string read_file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string unzipped(const std::string& archive, const std::string& name)
{
    ReleaseTree scratch;
    std::string command = "cd '" + scratch.root() + "' && unzip -q '" + archive + "' '" + name + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file_bytes(scratch.path(name));
}

std::string sha256_hex(const std::string& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string text;
    char pair[3];
    for (unsigned char byte : digest) {
        snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}
