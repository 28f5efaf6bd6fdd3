// The partition layout: sizes, starts, virtual starts, depths and the flat
// list, from layouts read by the generate job.
#include "release/config/config_set.h"
#include "release/images/images.h"
#include "release/jobs/generate.h"
#include "release/layout/partition.h"
#include "support/line_names.h"
#include "support/release_tree.h"
#include "unit/release/release_unit.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using Rows = std::vector<std::string>;

// The base documents with nor0's children (and nor0's own members) replaced.
Json::Value with_nor0(const std::string& children, const std::string& nor0_members = "")
{
    // Only the first partition of the first layout is replaced; the rest of the base documents
    // stays.
    Json::Value documents = base_documents();
    // Extra members go between format and partitions, so passing "\"vstart\": \"0x80000000\""
    // yields {"name": "nor0", "format": "flash", "vstart": "0x80000000", "partitions": children}.
    Json::Value nor0 = release_json("{\"name\": \"nor0\", \"format\": \"flash\"" +
                                    (nor0_members.empty() ? "" : ", " + nor0_members) +
                                    ", \"partitions\": " + children + "}");
    documents["layouts"][0]["partitions"][0] = nor0;
    return documents;
}

// One layout run; prepared keeps the config alive so tests can inspect it after lay_out returns.
struct LaidOut {
    bool ok = false;
    std::string output;
    Rows rows;
    Prepared prepared;
};

// Prepares product "p", gives boot and system the sizes of opened images, and
// lays the partitions out.
LaidOut lay_out(const Json::Value& documents, uint64_t boot = 3000, uint64_t system = 5000)
{
    // If preparing fails, its output is returned with ok false and no rows, and layout is never
    // attempted.
    LaidOut result;
    result.prepared = prepare(documents, *generate_args());
    if (!result.prepared.config) {
        result.output = result.prepared.output;
        return result;
    }
    ReleaseConfig& config = *result.prepared.config;
    // A size of 0 skips marking, leaving that image with no opened size; the failure cases use
    // this for system.
    if (boot)
        mark_opened(config, "boot", boot);
    if (system)
        mark_opened(config, "system", system);
    result.output = captured([&] { result.ok = release_layout_partitions(config); });
    // Rows are taken even when layout fails. Each reads name, format, start, size, virtual start
    // or "-", and depth, numbers in hex.
    result.rows = partition_rows(config.flat_partitions);
    return result;
}

// The variants differ only in bootloader size, 0x10000 or 0x20000; system follows it, env sits at
// 0xff0000, and data fills the gap, 0xff0000 - 0x12000 = 0xfde000 for std.
TEST(ReleaseLayout, SampleTreeIsSizedPlacedAndFlattened)
{
    ReleaseTree tree;
    tree.add_sample();
    struct {
        const char* variant;
        Rows rows;
    } cases[] = {
        {"std",
         {"all group 0 1000000 - 0", "nor0 flash 0 1000000 80000000 1", "bootloader raw 0 10000 80000000 2",
          "system raw 10000 2000 80010000 2", "data cust 12000 fde000 80012000 2", "env raw ff0000 10000 80ff0000 2"}},
        {"big",
         {"all group 0 1000000 - 0", "nor0 flash 0 1000000 80000000 1", "bootloader raw 0 20000 80000000 2",
          "system raw 20000 2000 80020000 2", "data cust 22000 fce000 80022000 2", "env raw ff0000 10000 80ff0000 2"}},
    };
    for (const auto& c : cases) {
        ReleaseConfigSet set;
        ASSERT_TRUE(release_load_config(tree.root(), set));
        auto args = generate_args();
        args->product = "demo";
        args->variant = c.variant;
        ReleaseConfig config(set);
        bool ok = false;
        std::string output = captured([&] {
            // The images are generated before layout, since a partition sized by its image needs
            // that image's size.
            ok = release_prepare_config(*args, config) && release_generate_image("flasher", config, 1) &&
                 release_generate_image("boot", config, 1) && release_generate_image("system", config, 1) &&
                 release_layout_partitions(config);
        });
        ASSERT_TRUE(ok) << output;
        EXPECT_EQ(partition_rows(config.flat_partitions), c.rows) << c.variant;
        // The flasher of the product's boot ROM version, from its folder.
        EXPECT_EQ(stored_bytes(config, "flasher"), read_file_bytes(tree.path("images/2021.10.16/flasher.bin")));
    }
}

TEST(ReleaseLayout, TreesOfNestedAutoExtendedAndDisabledPartitions)
{
    struct {
        const char* what;
        Json::Value documents;
        Rows rows;
    } cases[] = {
        {"a part of size 0 takes the sum of its children; an image size is rounded to the erase block",
         with_nor0(R"([{"name": "boot", "format": "raw", "size": "64KiB"},
                       {"name": "grp", "format": "part", "size": 0, "vstart": "0x90000000", "partitions": [
                         {"name": "a", "format": "raw", "size": "4KiB"},
                         {"name": "system", "format": "raw"}]},
                       {"name": "data", "format": "cust", "size": "-1"}])",
                   R"("vstart": "0x80000000")"),
         {"all group 0 1000000 - 0", "nor0 flash 0 1000000 80000000 1", "boot raw 0 10000 80000000 2",
          "grp part 10000 3000 90000000 2", "a raw 10000 1000 90000000 3", "system raw 11000 2000 90001000 3",
          "data cust 13000 fed000 80013000 2"}},
        {"an auto-extended part holds an auto-extended child",
         with_nor0(R"([{"name": "boot", "format": "raw", "size": "0x10000"},
                       {"name": "grp", "format": "part", "size": "-1", "partitions": [
                         {"name": "x", "format": "raw", "size": 4096},
                         {"name": "y", "format": "raw", "size": -1}]}])"),
         {"all group 0 1000000 - 0", "nor0 flash 0 1000000 - 1", "boot raw 0 10000 - 2", "grp part 10000 ff0000 - 2",
          "x raw 10000 1000 - 3", "y raw 11000 fef000 - 3"}},
        {"a disabled part leaves with its subtree before sizes are counted",
         with_nor0(R"([{"name": "boot", "format": "raw", "size": "64KiB"},
                       {"name": "huge", "format": "part", "size": "32MiB", "disable": true, "partitions": [
                         {"name": "inner", "format": "raw", "size": "32MiB"}]},
                       {"name": "grp", "format": "part", "size": 0, "partitions": [
                         {"name": "gone", "format": "raw", "size": "20MiB", "disable": true},
                         {"name": "system", "format": "raw"}]},
                       {"name": "data", "format": "cust", "size": "-1"}])"),
         {"all group 0 1000000 - 0", "nor0 flash 0 1000000 - 1", "boot raw 0 10000 - 2", "grp part 10000 2000 - 2",
          "system raw 10000 2000 - 3", "data cust 12000 fee000 - 2"}},
    };
    // First case: 5000 system bytes round to 0x2000, so grp is 0x1000 + 0x2000 = 0x3000 and data
    // starts at 0x13000 with 0x1000000 - 0x13000 = 0xfed000; grp's vstart 0x90000000 carries to
    // its children while data returns to nor0's 0x80000000 base. Second: grp takes 0x1000000 -
    // 0x10000 = 0xff0000 and y what x leaves. Third: the 32 MiB huge could not fit 16 MiB were it
    // counted.
    for (auto& c : cases) {
        LaidOut result = lay_out(c.documents);
        EXPECT_TRUE(result.ok) << c.what << "\n" << result.output;
        EXPECT_EQ(result.rows, c.rows) << c.what;
    }
}

TEST(ReleaseLayout, ImageSizesRoundUpToWholeEraseBlocksAndMoveWhatFollows)
{
    struct {
        const char* peb;
        uint64_t image;
        uint64_t size;  // of system
    } cases[] = {
        {"4KiB", 1, 0x1000},          {"4KiB", 0x1000, 0x1000},   {"4KiB", 0x1001, 0x2000},
        {"4KiB", 0x2000, 0x2000},     {"4KiB", 0x2001, 0x3000},   {"64KiB", 0x20000, 0x20000},
        {"64KiB", 0x20001, 0x30000},  {"512", 0x200, 0x200},      {"512", 0x201, 0x400},
    };
    for (const auto& c : cases) {
        // System's size "0" lets its image decide its size.
        Json::Value documents = with_nor0(R"([{"name": "boot", "format": "raw", "size": "64KiB"},
                                              {"name": "system", "format": "raw", "size": "0"},
                                              {"name": "env", "format": "raw", "size": "4KiB"},
                                              {"name": "data", "format": "cust", "size": "-1"}])");
        // The erase block system's image rounds to: 1 byte takes a whole 0x1000 block, and 0x1001
        // bytes take two.
        documents["flashes"][0]["pebSize"] = c.peb;
        LaidOut result = lay_out(documents, 3000, c.image);
        ASSERT_TRUE(result.ok) << result.output;
        // System sits at 0x10000 after boot, env follows at 0x10000 + size, and data at 0x11000 +
        // size fills to 0x1000000. For 0x1001 bytes in 4KiB blocks: system 0x2000, env at 0x12000,
        // data at 0x13000 with 0xfed000.
        char rows[3][64];
        snprintf(rows[0], sizeof rows[0], "system raw 10000 %llx - 2", static_cast<unsigned long long>(c.size));
        snprintf(rows[1], sizeof rows[1], "env raw %llx 1000 - 2", static_cast<unsigned long long>(0x10000 + c.size));
        snprintf(rows[2], sizeof rows[2], "data cust %llx %llx - 2",
                 static_cast<unsigned long long>(0x11000 + c.size),
                 static_cast<unsigned long long>(0x1000000 - 0x11000 - c.size));
        EXPECT_EQ(result.rows, (Rows{"all group 0 1000000 - 0", "nor0 flash 0 1000000 - 1", "boot raw 0 10000 - 2",
                                     rows[0], rows[1], rows[2]}))
            << c.image << " bytes in blocks of " << c.peb;
    }
}

TEST(ReleaseLayout, EmmcAreasHaveTheirOwnAddressesAndEachFlashStartsAtZero)
{
    Json::Value documents = base_documents();
    // A second flash for the product, an 8 MiB eMMC, whose layout node is appended after nor0.
    documents["products"][0]["flashes"].append(release_json(R"({"name": "emmc0", "flash": "emmc8m"})"));
    documents["flashes"].append(release_json(
        R"({"name": "emmc8m", "type": "EMMC", "pebSize": 512, "flashSize": "8MiB", "combinedFlashSize": "0"})"));
    documents["layouts"][0]["partitions"].append(release_json(R"({
      "name": "emmc0", "format": "flash", "vstart": "0xFFFFFFFF", "partitions": [
        {"name": "boot0", "format": "part", "size": "1MiB", "partitions": [
          {"name": "bl", "format": "raw", "size": "512KiB"}, {"name": "env", "format": "raw", "size": "-1"}]},
        {"name": "user", "format": "part", "size": "-1", "partitions": [
          {"name": "grp", "format": "part", "size": "2MiB", "partitions": [{"name": "g1", "format": "raw", "size": "1MiB"}]},
          {"name": "rest", "format": "raw", "size": "-1"}]}]})"));
    LaidOut result = lay_out(documents);
    ASSERT_TRUE(result.ok) << result.output;
    // The group spans 0x1000000 + 0x800000. boot0 and user each start at 0, marked emmc; user
    // takes 0x800000 - 0x100000 = 0x700000, env the 0x80000 that bl leaves of boot0, and rest
    // 0x700000 - 0x200000.
    Rows expected = {"all group 0 1800000 - 0",       "nor0 flash 0 1000000 - 1",   "boot raw 0 10000 - 2",
                     "system raw 10000 2000 - 2",      "data cust 12000 fee000 - 2", "emmc0 flash 0 800000 - 1",
                     "boot0 part 0 100000 - 2 emmc",   "bl raw 0 80000 - 3",         "env raw 80000 80000 - 3",
                     "user part 0 700000 - 2 emmc",    "grp part 0 200000 - 3",      "g1 raw 0 100000 - 4",
                     "rest raw 200000 500000 - 3"};
    EXPECT_EQ(result.rows, expected);
    // Index 5 is emmc0 in the flat list, after all, nor0 and nor0's three children.
    const PartitionNode& emmc = result.prepared.config->flat_partitions[5];
    EXPECT_EQ(emmc.flash_type, "EMMC");
    EXPECT_FALSE(emmc.flash_id.has_value());
}

TEST(ReleaseLayout, LayoutsThatCannotBeLaidOutFailWithTheirMessage)
{
    // A layout with a second first-level flash, nor1.
    Json::Value two_flashes = with_nor0(R"([{"name": "boot", "format": "raw", "size": "64KiB"}])");
    two_flashes["layouts"][0]["partitions"].append(release_json(R"({"name": "nor1", "format": "flash"})"));
    Json::Value first_level_part = base_documents();
    // nor0 turned into a part at the first level.
    first_level_part["layouts"][0]["partitions"][0]["format"] = "part";
    Json::Value endless_flash = base_documents();
    endless_flash["flashes"][0]["flashSize"] = "-1";
    Json::Value no_block = base_documents();
    no_block["flashes"][0]["pebSize"] = "0";
    struct {
        Json::Value documents;
        uint64_t system;
        std::vector<std::string> named;  // what the reason line names
    } cases[] = {
        {with_nor0(R"([{"name": "a", "size": "-1"}, {"name": "b", "size": "-1"}])"), 5000, {}},
        {with_nor0(R"([{"name": "a", "size": "16MiB"}, {"name": "b", "size": "-1"}])"), 5000, {"nor0"}},
        {with_nor0(R"([{"name": "a", "size": "16MiB"}, {"name": "b", "size": "1"}])"), 5000, {"nor0"}},
        {with_nor0(R"([{"name": "g", "format": "part", "partitions": [{"name": "x", "size": "-1"}]}])"), 5000,
         {"g"}},
        {with_nor0(R"([{"name": "orphan", "format": "raw"}])"), 5000, {"orphan"}},
        {base_documents(), 0, {"system"}},
        {two_flashes, 5000, {"nor1"}},
        {first_level_part, 5000, {}},
        {endless_flash, 5000, {}},
        {no_block, 5000, {"nor16m", "pebSize"}},
    };
    // In order: two siblings both taking the rest; 16 MiB filling nor0 before an auto-extended
    // sibling; the same before a one-byte one; a part with no size holding an auto-extended child;
    // a raw partition with no size or image; system with no opened image; the extra nor1; a
    // first-level part; an endless flash; a zero erase block.
    for (auto& c : cases) {
        LaidOut result = lay_out(c.documents, 3000, c.system);
        EXPECT_FALSE(result.ok) << result.output;
        EXPECT_NE(result.output, "");
        // With no names given only nonempty output is required; otherwise a_line_names must find
        // them in the output.
        EXPECT_TRUE(c.named.empty() || a_line_names(result.output, c.named)) << result.output;
    }
}

TEST(ReleaseLayout, ImageSizeCheckSetsContentSizes)
{
    Json::Value documents = base_documents();
    // blob is an input image placed into data by a nop image command.
    documents["templates"][0]["images"].append(release_json(R"({"name": "blob", "io": "in", "image": "b.bin"})"));
    documents["templates"][0]["commands"].append(
        release_json(R"({"command": "nop", "type": "image", "name": "blob", "partition": "data"})"));
    LaidOut result = lay_out(documents);
    ASSERT_TRUE(result.ok) << result.output;
    ReleaseConfig& config = *result.prepared.config;
    // blob's 100 bytes are marked only after layout, right before the check.
    mark_opened(config, "blob", 100);
    ASSERT_TRUE(release_partition_check_image_size(config.flat_partitions, config));
    std::vector<uint64_t> vsizes;
    for (const PartitionNode& node : config.flat_partitions)
        vsizes.push_back(node.vsize);
    // all and nor0 keep their sizes, boot and system get their opened images' byte counts, and
    // data keeps its partition size 0xfee000, not blob's 100 bytes.
    EXPECT_EQ(vsizes, (std::vector<uint64_t>{0x1000000, 0x1000000, 3000, 5000, 0xfee000}));

    // A boot image of 0x10001 bytes, one more than boot's 0x10000 partition: layout still
    // succeeds, and only the size check fails, naming boot.
    LaidOut too_big = lay_out(base_documents(), 0x10001);
    ASSERT_TRUE(too_big.ok) << too_big.output;
    ReleaseConfig& big = *too_big.prepared.config;
    std::string output = captured([&] { EXPECT_FALSE(release_partition_check_image_size(big.flat_partitions, big)); });
    EXPECT_TRUE(a_line_names(output, {"boot"})) << output;
}

}  // namespace
