// Release roots for tests: the sample tree of tests/data/release (built by
// make_tree.py from a seed) or files written by the test, in a temporary
// folder removed with the object; packs made with Python's zipfile.
#pragma once

#include "support/scratch_folder.h"

#include <json/json.h>

#include <map>
#include <string>

class ReleaseTree {
public:
    // An empty release root.
    ReleaseTree();

    // The sample tree (config/ and images/) written into this root.
    void add_sample(int seed = 1);

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    void write(const std::string& relative, const std::string& bytes) const;
    void write_json(const std::string& relative, const Json::Value& document) const;
    // A JSON file of the tree.
    Json::Value read_json(const std::string& relative) const;

    // A release pack of everything under the root, beside it; returns its path.
    std::string pack(const std::string& name = "pack.zip") const;

    // A file path beside the root (in the temporary folder, outside the tree).
    std::string beside(const std::string& name) const { return base_.file(name); }

    // What each partition holds once the sample template's flash commands ran:
    // partition name -> the image file's bytes, a sparse image expanded (by
    // simg2img).
    std::map<std::string, std::string> flashed_images(const std::string& tpl = "config/template/demo.json") const;

private:
    ScratchFolder base_{"ovrix-release-"};  // the root is base_/root
    std::string root_;
};

// JSON text to a value; fails the test when it does not parse.
Json::Value release_json(const std::string& text);

// A release package or a partition table file as read by read_package.py
// (Python's zipfile, struct and zlib; see the script for the members).
Json::Value read_package(const std::string& path);
Json::Value read_partition_table(const std::string& path);

// The bytes of a partition table that the download tests' make_package.py
// builds from `table` (its TABLE form).
std::string make_package_table(const Json::Value& table);

std::string read_file_bytes(const std::string& path);
// The bytes of one member of a zip archive (by unzip).
std::string unzipped(const std::string& archive, const std::string& name);
std::string sha256_hex(const std::string& bytes);
