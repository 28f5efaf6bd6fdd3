// A release pack's round trip where the archives are bounded by a small
// limit: inputs that pass it together, uncompressed, but fit deflated.
#include "release/jobs/generate.h"
#include "support/release_tree.h"
#include "unit/release/release_unit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace {

constexpr uint64_t MIB = 1 << 20;
constexpr uint64_t LIMIT = 4 * MIB;

// The small product of these tests as files of a release root, with room
// for its large images, and a second image entry of boot.bin.
void write_tree(ReleaseTree& tree)
{
    Json::Value documents = base_documents();
    Json::Value& tpl = documents["templates"][0];
    tpl["images"].append(release_json(R"({"name": "again", "io": "in", "format": "raw", "image": "boot.bin"})"));
    tpl["commands"].insert(5, release_json(R"({"command": "flash", "group": "1", "type": "image", "name": "again",
                                               "partition": "data"})"));
    documents["layouts"][0]["partitions"][0]["partitions"][0]["size"] = "4MiB";
    tree.write_json("config/product/p.json", documents["products"][0]);
    tree.write_json("config/template/t.json", tpl);
    tree.write_json("config/partition/l.json", documents["layouts"][0]);
    tree.write_json("config/flash/nor16m.json", documents["flashes"][0]);
    tree.write_json("config/security/none.json", documents["securities"][0]);
    std::mt19937 random(3);
    std::string flasher(1000, '\0');
    for (char& byte : flasher)
        byte = static_cast<char>(random());
    tree.write("images/2021.10.16/flasher.bin", flasher);
    std::string boot(3 * MIB, '\0');
    boot.replace(0, 4, "BOOT");
    tree.write("images/boot.bin", boot);
    std::string system(2 * MIB, '\0');
    system.replace(system.size() - 6, 6, "SYSTEM");
    tree.write("images/system.img", system);
}

// Product "p" variant "v" of `root` into `output`, and into the pack `pack`
// unless empty, with every archive bounded by LIMIT.
bool generate(const std::string& root, const std::string& output, const std::string& pack, std::string& log)
{
    ReleaseConfigSet set;
    set.archive_limit = LIMIT;
    ReleaseConfig config(set);
    std::unique_ptr<ReleaseGenerateArgs> args = generate_args();
    args->path = root;
    args->output = output;
    args->release_pack = pack;
    bool ok = false;
    log = captured([&] {
        ok = release_load_config(root, set) && release_prepare_config(*args, config) &&
             release_generate_package(config, *args);
        config.store.close_keys();
    });
    return ok;
}

// Each entry's name, method, size and CRC-32.
Json::Value listing(const std::string& archive)
{
    Json::Value entries = read_package(archive)["entries"];
    for (Json::Value& entry : entries) {
        EXPECT_TRUE(entry["crc_ok"].asBool()) << entry;
        for (const char* member : {"time", "offset", "sha256", "crc_ok"})
            entry.removeMember(member);
    }
    return entries;
}

TEST(ReleasePack, InputsLargerTogetherThanAPackageButFittingDeflatedGenerateTheSamePackageAgain)
{
    ReleaseTree tree;
    write_tree(tree);
    uint64_t inputs = 0;
    for (const auto& file : std::filesystem::recursive_directory_iterator(tree.path("images")))
        inputs += file.is_regular_file() ? file.file_size() : 0;
    ASSERT_GT(inputs, LIMIT);
    std::string log;
    ASSERT_TRUE(generate(tree.root(), tree.beside("tree.zip"), tree.beside("pack.zip"), log)) << log;
    ASSERT_TRUE(generate(tree.beside("pack.zip"), tree.beside("again.zip"), "", log)) << log;
    Json::Value package = listing(tree.beside("tree.zip"));
    EXPECT_EQ(listing(tree.beside("again.zip")), package);
    uint64_t held = 0;
    for (const Json::Value& entry : package)
        held += entry["size"].asUInt64();
    EXPECT_GT(held, LIMIT) << package;
    EXPECT_LE(std::filesystem::file_size(tree.beside("tree.zip")), LIMIT);
    EXPECT_LE(std::filesystem::file_size(tree.beside("pack.zip")), LIMIT);
}

}  // namespace
