#include "support/release_tree.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

std::string script()
{
    const char* data = getenv("OVRIX_TEST_DATA");
    return std::string(data ? data : "tests/data") + "/release/make_tree.py";
}

void run_script(const std::string& arguments)
{
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string command = std::string(python) + " '" + script() + "' " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace

ReleaseTree::ReleaseTree()
{
    std::string pattern = (fs::temp_directory_path() / "ovrix-release-XXXXXX").string();
    base_ = mkdtemp(pattern.data()) ? pattern : std::string();
    root_ = base_ + "/root";
    fs::create_directories(root_);
}

ReleaseTree::~ReleaseTree()
{
    std::error_code ignored;
    if (!base_.empty())
        fs::remove_all(base_, ignored);
}

void ReleaseTree::add_sample(int seed)
{
    run_script("'" + root_ + "' --seed " + std::to_string(seed));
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
    std::string target = base_ + "/" + name;
    run_script("'" + root_ + "' --no-sample --pack '" + target + "'");
    return target;
}

Json::Value release_json(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
    return value;
}
