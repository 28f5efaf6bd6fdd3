// The command lists of special packages: secure boot, fuse-only, erase-all
// and upload-only, as the generate job leaves them.
#include "unit/release/release_unit.h"

#include "support/line_names.h"
#include "support/release_tree.h"

#include <gtest/gtest.h>

namespace {

using Rows = std::vector<std::string>;

// Replaces only the template's command list; images, layout and flashes stay as in base_documents.
Json::Value with_commands(const std::string& commands)
{
    Json::Value documents = base_documents();
    documents["templates"][0]["commands"] = release_json(commands);
    return documents;
}

// Two flash devices: emmc0 (EMMC, three areas) first, then nor0.
Json::Value two_flashes(const std::string& commands)
{
    Json::Value documents = with_commands(commands);
    // emmc0 comes after nor0 among the product's flashes but before it in the layout.
    documents["products"][0]["flashes"].append(release_json(R"({"name": "emmc0", "flash": "emmc8m"})"));
    documents["flashes"].append(release_json(R"({"name": "emmc8m", "type": "EMMC", "flashSize": "8MiB"})"));
    // Copied before it is replaced, so nor0's subtree can be appended after the EMMC one.
    Json::Value layout = documents["layouts"][0]["partitions"];
    documents["layouts"][0]["partitions"] = release_json(R"([{"name": "emmc0", "format": "flash", "partitions": [
        {"name": "a1", "format": "part", "size": "1MiB", "partitions": [{"name": "a1x", "size": "4KiB"}]},
        {"name": "a2", "format": "part", "size": "1MiB"},
        {"name": "a3", "format": "part", "size": "-1"}]}])");
    documents["layouts"][0]["partitions"].append(layout[0]);
    // A one-entry update list gives the rewrites something to clear; the plain erase-all run
    // expects it to stay.
    documents["products"][0]["fota"] = release_json(R"(["boot"])");
    return documents;
}

// The four package switches that run copies into the generate arguments; all false gives an
// ordinary package.
struct Flags {
    bool fuse_only = false;
    bool erase_all = false;
    bool erase_all_only = false;
    bool upload_only = false;
};

// New arguments for product "p" and variant "v" on every call, so no case sees another's switches.
Prepared run(const Json::Value& documents, Flags flags)
{
    auto args = generate_args();
    args->fuse_only = flags.fuse_only;
    args->erase_all = flags.erase_all;
    args->erase_all_only = flags.erase_all_only;
    args->upload_only = flags.upload_only;
    return prepare(documents, *args);
}

// The groups skip numbers (0, 2, 3, 5, 6), which shows which group a rewrite picks; the two fuse
// commands sit in separate groups, the second shared with the reboot.
const char* const FUSED = R"([
  {"command": "require", "group": "0", "type": "value", "name": "product"},
  {"command": "call", "group": "2", "type": "image", "name": "flasher"},
  {"command": "partition", "group": "2", "type": "image", "name": "partition"},
  {"command": "identify", "group": "3", "type": "image", "name": "id"},
  {"command": "flash", "group": "3", "type": "image", "name": "boot", "partition": "boot"},
  {"command": "fuse", "group": "5", "type": "image", "name": "efuse"},
  {"command": "fuse", "group": "6", "type": "image", "name": "efuse2"},
  {"command": "reboot", "group": "6"}])";

// Has two calls and a version-bootrom require, so the upload-only rewrite on an old boot ROM has
// calls to duplicate; "loader" has no image entry in the base template.
const char* const PLAIN = R"([
  {"command": "require", "group": "0", "type": "value", "name": "product"},
  {"command": "require", "group": "0", "type": "value", "name": "version-bootrom"},
  {"command": "call", "group": "0", "type": "image", "name": "flasher"},
  {"command": "call", "group": "0", "type": "image", "name": "loader"},
  {"command": "partition", "group": "0", "type": "image", "name": "partition"},
  {"command": "flash", "group": "1", "type": "image", "name": "boot", "partition": "boot"},
  {"command": "flash", "group": "1", "type": "image", "name": "system", "partition": "system"},
  {"command": "erase", "group": "2", "partition": "data"},
  {"command": "reboot", "group": "2"}])";

// The documents are taken by value, so the caller's copy is unchanged. secureBoot is set only when
// `on`, but version-bootrom is always overwritten; the default equals base_documents' value.
Json::Value secure(Json::Value documents, bool on, const char* bootrom = "2021.10.16")
{
    if (on)
        documents["products"][0]["secureBoot"] = true;
    documents["products"][0]["version-bootrom"] = bootrom;
    return documents;
}

// The template's flasher made as a FIP of the input flasher_bin.
Json::Value fip_flasher(Json::Value documents)
{
    // The flasher is replaced in place, so it keeps the first position; its input flasher_bin is
    // appended at the end.
    Json::Value& images = documents["templates"][0]["images"];
    images[0] = release_json(R"({"name": "flasher", "io": "out", "format": "fip", "image": "flasher.fip",
                                 "fip": {"images": [{"id": "BL2_IMAGE_ID", "image": "flasher_bin"}]}})");
    images.append(release_json(R"({"name": "flasher_bin", "io": "in", "format": "raw", "image": "flasher.bin"})"));
    return documents;
}

// Each case prepares from scratch and compares command_rows with the table. In the erase-all case
// the erases take group 1, right after the partition group 0, and every later group moves up by
// one (flash 1 to 2, erase and reboot 2 to 3). The erases follow layout order: the EMMC areas a1,
// a2, a3, then nor0. In the numeric case the inserted erase keeps group 7 and the original
// commands move to 8.
TEST(ReleaseRewrites, CommandListsOfSpecialPackages)
{
    struct {
        const char* what;
        Json::Value documents;
        Flags flags;
        Rows rows;
    } cases[] = {
        {"fuse commands only with secure boot", secure(with_commands(FUSED), false), {},
         {"require/0/product/", "call/2/flasher/", "partition/2/partition/", "identify/3/id/", "flash/3/boot/boot",
          "reboot/6//"}},
        {"secure boot keeps them", secure(with_commands(FUSED), true), {},
         {"require/0/product/", "call/2/flasher/", "partition/2/partition/", "identify/3/id/", "flash/3/boot/boot",
          "fuse/5/efuse/", "fuse/6/efuse2/", "reboot/6//"}},
        {"fuse-only: the fuse runs in the group after the flasher's and ends the list",
         secure(with_commands(FUSED), true), {.fuse_only = true},
         {"require/0/product/", "call/2/__fuse_app_img__/", "partition/2/partition/", "identify/3/id/",
          "fuse/3/efuse/"}},
        {"fuse-only without secure boot ends with the last partition or identify",
         secure(with_commands(FUSED), false), {.fuse_only = true},
         {"require/0/product/", "call/2/__fuse_app_img__/", "partition/2/partition/", "identify/3/id/"}},
        {"erase-all: one erase per EMMC area and per other flash, later groups one higher",
         two_flashes(PLAIN), {.erase_all = true},
         {"require/0/product/", "require/0/version-bootrom/", "call/0/flasher/", "call/0/loader/",
          "partition/0/partition/", "erase/1//a1", "erase/1//a2", "erase/1//a3", "erase/1//nor0", "flash/2/boot/boot",
          "flash/2/system/system", "erase/3//data", "reboot/3//"}},
        {"erase-all-only alone changes nothing", two_flashes(PLAIN), {.erase_all_only = true},
         {"require/0/product/", "require/0/version-bootrom/", "call/0/flasher/", "call/0/loader/",
          "partition/0/partition/", "flash/1/boot/boot", "flash/1/system/system", "erase/2//data", "reboot/2//"}},
        {"erase-all-only keeps nothing after the erases", two_flashes(PLAIN), {.erase_all = true, .erase_all_only = true},
         {"require/0/product/", "require/0/version-bootrom/", "call/0/flasher/", "call/0/loader/",
          "partition/0/partition/", "erase/1//a1", "erase/1//a2", "erase/1//a3", "erase/1//nor0"}},
        {"upload-only reads everything back in the group of the first flash", two_flashes(PLAIN),
         {.upload_only = true},
         {"require/0/product/", "require/0/version-bootrom/", "call/0/flasher/", "call/0/loader/",
          "partition/0/partition/", "upload/1//all"}},
        {"upload-only on an old boot ROM runs each call for both boot ROM versions; the newer call carries the "
         "version of its image copy (loader has no image)",
         secure(two_flashes(PLAIN), false, "2020.04.08"), {.upload_only = true},
         {"require/0/product/", "call/0/flasher_2020.04.08/@2020.04.08", "call/0/loader_2020.04.08/@2020.04.08",
          "call/0/flasher_2021.10.16/@2021.10.16", "call/0/loader_2021.10.16/", "partition/0/partition/",
          "upload/1//all"}},
        {"a FIP flasher's newer copy has no boot ROM version, nor has its call",
         fip_flasher(secure(two_flashes(PLAIN), false, "2020.04.08")), {.upload_only = true},
         {"require/0/product/", "call/0/flasher_2020.04.08/@2020.04.08", "call/0/loader_2020.04.08/@2020.04.08",
          "call/0/flasher_2021.10.16/", "call/0/loader_2021.10.16/", "partition/0/partition/", "upload/1//all"}},
        {"numeric groups are read as their decimal text",
         with_commands(R"([{"command": "erase", "group": 7, "partition": "data"}, {"command": "reboot", "group": 7}])"),
         {.erase_all = true}, {"erase/7//nor0", "erase/8//data", "reboot/8//"}},
    };
    // ASSERT stops at the first case whose preparation fails and reports its name and printed
    // lines.
    for (auto& c : cases) {
        Prepared prepared = run(c.documents, c.flags);
        ASSERT_TRUE(prepared.config) << c.what << "\n" << prepared.output;
        EXPECT_EQ(command_rows(prepared.config->doc["commands"]), c.rows) << c.what;
    }
}

// Under erase-all-only and upload-only, the update list is cleared, the EMMC areas stay but lose
// their partitions (a1 loses a1x), and nor0's partitions go. The later plain erase-all run shows
// these cuts come from the two modes: the list keeps "boot" and a1 keeps a1x.
TEST(ReleaseRewrites, UploadAndEraseCutTheTreeAndTheUpdateList)
{
    for (Flags flags : {Flags{.erase_all = true, .erase_all_only = true}, Flags{.upload_only = true}}) {
        Prepared prepared = run(two_flashes(PLAIN), flags);
        ASSERT_TRUE(prepared.config) << prepared.output;
        const ReleaseConfig& config = *prepared.config;
        EXPECT_TRUE(config.doc["fota"].isNull());
        const PartitionNode& emmc = config.partitions.partitions[0];
        ASSERT_EQ(emmc.partitions.size(), 3u);  // the areas stay, without their partitions
        EXPECT_TRUE(emmc.partitions[0].partitions.empty());
        EXPECT_TRUE(config.partitions.partitions[1].partitions.empty());
    }
    Prepared plain = run(two_flashes(PLAIN), {.erase_all = true});
    ASSERT_TRUE(plain.config);
    EXPECT_EQ(plain.config->doc["fota"].size(), 1u);
    EXPECT_EQ(plain.config->partitions.partitions[0].partitions[0].partitions.size(), 1u);
}

TEST(ReleaseRewrites, UploadOnlyNamesTheReadBackFile)
{
    // Uses the single-flash template, so the upload is the last command of the list.
    Prepared prepared = run(with_commands(PLAIN), {.upload_only = true});
    ASSERT_TRUE(prepared.config) << prepared.output;
    const Json::Value& commands = prepared.config->doc["commands"];
    const Json::Value& upload = commands[commands.size() - 1];
    // Comparing the styled text checks every member at once, so any extra member such as a type
    // would also fail.
    EXPECT_EQ(upload.toStyledString(), release_json(R"({"command": "upload", "group": "1", "image": "all.group",
                                                        "partition": "all"})").toStyledString());
}

// The versions straddle a boundary: 2020.07.29 and an empty version give an input raw image, while
// 2020.07.30 and later give an output FIP. fip is compared only when the format is fip. In every
// case fuse-only clears nor0's partitions and the update list.
TEST(ReleaseRewrites, FuseOnlyImageDependsOnTheBootRomVersion)
{
    struct {
        const char* bootrom;
        const char* io;
        const char* format;
    } cases[] = {{"2020.07.29", "in", "raw"}, {"2020.07.30", "out", "fip"}, {"2021.10.16", "out", "fip"}, {"", "in", "raw"}};
    for (const auto& c : cases) {
        Prepared prepared = run(secure(with_commands(FUSED), true, c.bootrom), {.fuse_only = true});
        ASSERT_TRUE(prepared.config) << prepared.output;
        const ReleaseConfig& config = *prepared.config;
        // The fuse image entry is appended after all the others, so it is the last one.
        const Json::Value& image = config.doc["images"][config.doc["images"].size() - 1];
        EXPECT_EQ(image["name"].asString(), "__fuse_app_img__");
        EXPECT_EQ(image["image"].asString(), "fuse.img");
        EXPECT_EQ(image["io"].asString(), c.io) << c.bootrom;
        EXPECT_EQ(image["format"].asString(), c.format) << c.bootrom;
        if (image["format"] == "fip") {
            EXPECT_EQ(image["fip"].toStyledString(),
                      release_json(R"({"images": [{"id": "BL2_IMAGE_ID", "image": "flasher_bin"}], "callBoot2": true,
                                       "certOnly": false})").toStyledString());
        }
        EXPECT_TRUE(config.partitions.partitions[0].partitions.empty());
        EXPECT_TRUE(config.doc["fota"].isNull());
    }
}

TEST(ReleaseRewrites, UploadOnlySplitsTheCalledImages)
{
    Json::Value documents = secure(with_commands(PLAIN), false, "2020.01.01");
    // Gives loader an image entry, so its call gets copies like the flasher's.
    documents["templates"][0]["images"].append(release_json(R"({"name": "loader", "io": "in", "image": "ld.bin"})"));
    Prepared prepared = run(documents, {.upload_only = true});
    ASSERT_TRUE(prepared.config) << prepared.output;
    Rows images;
    for (const Json::Value& image : prepared.config->doc["images"])
        images.push_back(image["name"].asString() + " " + image["image"].asString() + " " +
                         image.get("version-bootrom", "-").asString());
    // The called images are renamed in place with the newer version and keep their files, and the
    // older copies are appended at the end. The older flasher copy takes a different file name,
    // while both loader copies keep ld.bin.
    EXPECT_EQ(images, (Rows{"flasher_2021.10.16 flasher.bin 2021.10.16", "partition partition.bin -",
                            "boot boot.bin -", "system system.img -", "loader_2021.10.16 ld.bin 2021.10.16",
                            "flasher_2020.01.01 zaph.bin 2020.01.01", "loader_2020.01.01 ld.bin 2020.01.01"}));
}

// Every case must fail: no config, and a printed line that a_line_names matches against the listed
// words. The cases are upload-only combined with erase-all, a non-numeric group, a reboot without
// a group, and a negative group under fuse-only.
TEST(ReleaseRewrites, RewritesThatCannotBeMadeFailTheJob)
{
    struct {
        Json::Value documents;
        Flags flags;
        std::vector<std::string> named;  // what the reason line names
    } cases[] = {
        {with_commands(PLAIN), {.erase_all = true, .upload_only = true}, {"uploadOnly", "eraseAll"}},
        {with_commands(R"([{"command": "flash", "group": "x1", "name": "boot", "partition": "boot"}])"),
         {.erase_all = true}, {"x1", "flash"}},
        {with_commands(R"([{"command": "erase", "group": "1", "partition": "boot"}, {"command": "reboot"}])"),
         {.erase_all = true}, {"reboot"}},
        {secure(with_commands(R"([{"command": "call", "group": "-1", "name": "flasher"}])"), true), {.fuse_only = true},
         {"-1", "call"}},
    };
    for (auto& c : cases) {
        Prepared prepared = run(c.documents, c.flags);
        // named[0] is the word that identifies the case in the failure message.
        EXPECT_FALSE(prepared.config) << c.named[0];
        EXPECT_TRUE(a_line_names(prepared.output, c.named)) << prepared.output;
    }
}

}  // namespace
