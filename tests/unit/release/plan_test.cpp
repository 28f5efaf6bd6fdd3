// The download plan of a generate job: progress weights, upgrade values and
// the plan entries, from laid-out configurations with opened images.
#include "release/layout/partition.h"
#include "release/plan/plan.h"
#include "support/line_names.h"
#include "support/release_tree.h"
#include "unit/release/release_unit.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <map>

namespace {

// `weighed` records that the upgrade step passed, and `planned` that the download step passed as
// well; config() is valid only when prepare succeeded.
struct Planned {
    Prepared prepared;
    bool weighed = false;
    bool planned = false;
    std::string output;
    ReleaseConfig& config() { return *prepared.config; }
    const Json::Value& doc() { return prepared.config->doc; }
};

// Prepares product "p" of `documents`, opens the images of `sizes`, lays the
// partitions out and runs both plan steps.
Planned plan(const Json::Value& documents, const std::map<std::string, uint64_t>& sizes)
{
    Planned result;
    result.prepared = prepare(documents, *generate_args());
    if (!result.prepared.config) {
        ADD_FAILURE() << result.prepared.output;
        return result;
    }
    for (const auto& [name, size] : sizes)
        mark_opened(result.config(), name, size);
    result.output = captured([&] {
        // A failed layout leaves both flags false.
        if (!release_layout_partitions(result.config()))
            return;
        result.weighed = release_generate_upgrade_commands(result.config());
        // The download step runs only after the upgrade step has passed.
        result.planned = result.weighed && release_generate_download_commands(result.config());
    });
    return result;
}

// JSON values compared by their text (a number parsed from a test's text is
// signed, the one the generator stores unsigned).
std::string text_of(const Json::Value& value)
{
    return value.toStyledString();
}

std::vector<uint64_t> weights(const Json::Value& commands)
{
    std::vector<uint64_t> list;
    // A command with no weight counts as 0.
    for (const Json::Value& command : commands)
        list.push_back(command["weight"].asUInt64());
    return list;
}

// The base documents with a system partition of 8 KiB, for command lists
// that do not flash it.
Json::Value fixed_system()
{
    Json::Value documents = base_documents();
    // The second child of nor0 is system, given a fixed size here.
    documents["layouts"][0]["partitions"][0]["partitions"][1]["size"] = "8KiB";
    return documents;
}

Json::Value flash_type(const char* type, const char* boot_size = "1MiB")
{
    Json::Value documents = base_documents();
    documents["flashes"][0]["type"] = type;
    documents["layouts"][0]["partitions"][0]["partitions"][0]["size"] = boot_size;
    return documents;
}

TEST(ReleasePlan, WeightsFollowTheFlashTypeAndTheirSumIsTheProgressTotal)
{
    const std::map<std::string, uint64_t> images = {
        {"flasher", 1000}, {"partition", 456}, {"boot", 5000}, {"system", 5000}};
    struct {
        const char* type;
        std::vector<uint64_t> weights;  // require, call, partition, flash boot, flash system, erase data, reboot
    } cases[] = {
        // flash: partition size + image size in 4 KiB blocks; erase: the partition's size
        {"NOR", {0, 0, 0, 1048576 + 8192, 8192 + 8192, 16 * 1048576 - 1048576 - 8192, 0}},
        // EMMC: (image blocks of 512 bytes + 16) * 32 per flash, 512 per erase
        {"EMMC", {0, 0, 0, (8192 / 512 + 16) * 32, (8192 / 512 + 16) * 32, 512, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Planned p = plan(flash_type(c.type), images);
        ASSERT_TRUE(p.planned) << p.output;
        EXPECT_EQ(weights(p.doc()["commands"]), c.weights);
        uint64_t total = 0;
        for (uint64_t w : c.weights)
            total += w;
        EXPECT_EQ(p.doc()["values"]["weight"].asUInt64(), total);
    }
}

// Two flash devices, EMMC first: the EMMC rule holds for the partitions on
// the EMMC device, and not for those of the NOR device after it.
TEST(ReleasePlan, TheFlashTypeIsThatOfTheDeviceAPartitionLiesOn)
{
    Json::Value documents = fixed_system();
    documents["products"][0]["flashes"].append(release_json(R"({"name": "emmc0", "flash": "emmc8m"})"));
    documents["flashes"].append(
        release_json(R"({"name": "emmc8m", "type": "EMMC", "pebSize": "512", "flashSize": "8MiB"})"));
    // nor0 is copied, replaced at the front by the EMMC device, and then appended after it.
    Json::Value nor0 = documents["layouts"][0]["partitions"][0];
    documents["layouts"][0]["partitions"][0] = release_json(R"({"name": "emmc0", "format": "flash",
        "partitions": [{"name": "user", "format": "raw", "size": "-1"}]})");
    documents["layouts"][0]["partitions"].append(nor0);
    documents["templates"][0]["commands"] = release_json(R"([
        {"command": "erase", "partition": "user"},
        {"command": "erase", "partition": "data"},
        {"command": "erase", "partition": "nowhere"},
        {"command": "upload", "partition": "system", "image": "system.back"},
        {"command": "upload", "partition": "nowhere", "image": "n.back"},
        {"command": "partition", "type": "image", "name": "partition"}])");
    Planned p = plan(documents, {{"partition", 1}, {"system", 5000}});
    ASSERT_TRUE(p.planned) << p.output;
    // Erasing "user" on EMMC weighs 512; erasing data on NOR weighs 16 MiB - 65536 - 8192 =
    // 16703488; the upload into system weighs its 8192-byte partition; the two "nowhere" commands
    // and the partition command weigh 0.
    EXPECT_EQ(weights(p.doc()["commands"]), (std::vector<uint64_t>{512, 16 * 1048576 - 65536 - 8192, 0, 8192, 0, 0}));
}

TEST(ReleasePlan, FlashIntoAMissingPartitionWeighsNothingAndStaysInThePlan)
{
    Json::Value documents = base_documents();
    // Command 3 of the base template flashes boot; here it names a partition that is not laid out.
    documents["templates"][0]["commands"][3]["partition"] = "nowhere";
    Planned p = plan(documents, {{"flasher", 1000}, {"partition", 1}, {"boot", 5000}, {"system", 5000}});
    ASSERT_TRUE(p.planned) << p.output;
    EXPECT_EQ(p.doc()["commands"][3]["weight"].asUInt64(), 0u);
    Json::Value entry = p.doc()["downloadJson"][3];
    // The entry still holds its image, even though it weighs nothing.
    EXPECT_NE(release_plan_image(p.config(), 3), nullptr);
    EXPECT_EQ(text_of(entry), text_of(release_json(R"({"command": "flash", "group": "1", "image": "boot.bin",
        "partition": "nowhere", "weight": 0, "version-bootrom": null})")));
}

Json::Value upgrade_documents(const char* value)
{
    Json::Value documents = base_documents();
    documents["templates"][0]["values"]["fw"] = value;
    documents["templates"][0]["images"].append(
        release_json(R"({"name": "b", "io": "in", "format": "raw", "image": "b.bin"})"));
    documents["templates"][0]["commands"] = release_json(R"([
        {"command": "flash", "type": "image", "name": "system", "partition": "system"},
        {"command": "upgrade", "type": "value", "name": "fw"}])");
    return documents;
}

TEST(ReleasePlan, UpgradeValuesNameTheFlashedPartitionAndTheFurtherImages)
{
    struct {
        const char* value;
        const char* type;  // of the upgrade command
        const char* resolved;  // "" for a failure
        std::vector<std::string> named;  // what the failure's line names
    } cases[] = {
        {"system/b", "value", "system/b.bin", {}},
        {"system", "value", "system", {}},
        {"b/system", "value", "/system.img", {}},  // b is flashed nowhere
        {"b/b/b", "value", "/b.bin/b.bin", {}},
        {"system/nope", "value", "", {"nope", "upgrade"}},
        {"nope/b", "value", "", {"nope/b", "upgrade"}},
        {"", "value", "", {"upgrade"}},
        {"system/b", "image", "", {"upgrade"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Json::Value documents = upgrade_documents(c.value);
        documents["templates"][0]["commands"][1]["type"] = c.type;
        Planned p = plan(documents, {{"system", 5000}, {"b", 100}});
        if (!*c.resolved) {
            // A bad upgrade value fails the upgrade step, so no download plan is written.
            EXPECT_FALSE(p.weighed);
            EXPECT_TRUE(a_line_names(last_line(p.output), c.named)) << p.output;
            EXPECT_FALSE(p.doc().isMember("downloadJson"));
            continue;
        }
        ASSERT_TRUE(p.planned) << p.output;
        const Json::Value& upgrade = p.doc()["downloadJson"][1];
        EXPECT_EQ(upgrade["value"].asString(), c.resolved);
        EXPECT_EQ(p.doc()["values"]["fw"].asString(), c.resolved);
        // twice the first image's size in 4 KiB blocks
        uint64_t first = std::string(c.value).rfind("system", 0) == 0 ? 8192 : 4096;
        EXPECT_EQ(upgrade["weight"].asUInt64(), 2 * first);
        EXPECT_EQ(upgrade["name"].asString(), "fw");
    }
}

TEST(ReleasePlan, EntriesCarryTheMembersOfTheirKind)
{
    Json::Value documents = fixed_system();
    // Without secure boot the fuse command would not be kept.
    documents["products"][0]["secureBoot"] = true;  // keeps the fuse command
    documents["templates"][0]["images"].append(
        release_json(R"({"name": "efuse", "io": "in", "format": "raw", "image": "fuse.bin"})"));
    documents["templates"][0]["commands"] = release_json(R"([
        {"command": "require", "group": 3, "type": "value", "name": "product", "productionOnly": true},
        {"command": "require", "type": "value", "name": "missing"},
        {"command": "progress", "type": "value", "name": "weight"},
        {"command": "nop", "type": "image", "name": "boot", "partition": "boot"},
        {"command": "call", "type": "image", "name": "flasher", "group": "0"},
        {"command": "boot", "type": "image", "name": "flasher"},
        {"command": "identify", "type": "image", "name": "flasher"},
        {"command": "partition", "type": "image", "name": "partition"},
        {"command": "flash", "type": "image", "name": "boot", "partition": "boot", "productionOnly": false},
        {"command": "fuse", "type": "image", "name": "efuse"},
        {"command": "erase", "partition": "data"},
        {"command": "upload", "partition": "boot", "image": "boot.back"},
        {"command": "reboot"},
        {"command": "go"}])");
    Planned p = plan(documents, {{"flasher", 1000}, {"partition", 100}, {"boot", 5000}, {"efuse", 64}});
    ASSERT_TRUE(p.planned) << p.output;
    Json::Value plan = p.doc()["downloadJson"];
    for (Json::ArrayIndex i = 0; i < plan.size(); ++i) {
        const Json::Value& entry = plan[i];
        // Each entry that names an image holds an image, except uploads, whose image name refers
        // to nothing that was opened.
        EXPECT_EQ(release_plan_image(p.config(), i) != nullptr,
                  entry.isMember("image") && entry["command"] != "upload")
            << entry;
    }
    // The nop command is absent from the plan; numeric groups become text and missing groups
    // become "". The progress value 16842816 is the sum 73728 + 64 + 16703488 + 65536 of the
    // weights below.
    EXPECT_EQ(text_of(plan), text_of(release_json(R"([
        {"command": "require", "group": "3", "version-bootrom": null, "productionOnly": true, "name": "product",
         "value": "p"},
        {"command": "require", "group": "", "version-bootrom": null, "name": "missing", "value": null},
        {"command": "progress", "group": "", "version-bootrom": null, "name": "weight", "value": 16842816},
        {"command": "call", "group": "0", "version-bootrom": null, "image": "flasher.bin"},
        {"command": "boot", "group": "", "version-bootrom": null, "image": "flasher.bin"},
        {"command": "identify", "group": "", "version-bootrom": null, "image": "flasher.bin"},
        {"command": "partition", "group": "", "version-bootrom": null, "image": "partition.bin"},
        {"command": "flash", "group": "", "version-bootrom": null, "productionOnly": false, "image": "boot.bin",
         "partition": "boot", "weight": 73728},
        {"command": "fuse", "group": "", "version-bootrom": null, "image": "fuse.bin", "weight": 64},
        {"command": "erase", "group": "", "version-bootrom": null, "partition": "data", "weight": 16703488},
        {"command": "upload", "group": "", "version-bootrom": null, "partition": "boot", "weight": 65536,
         "image": "boot.back"},
        {"command": "reboot", "group": "", "version-bootrom": null},
        {"command": "go", "group": "", "version-bootrom": null}])")));
}

// Two images named "loader", one per boot ROM version: each command takes
// the image of its own version, and one whose version has no image fails.
TEST(ReleasePlan, ImagesAreMatchedByNameAndBootRomVersion)
{
    Json::Value documents = fixed_system();
    Json::Value& images = documents["templates"][0]["images"];
    images.append(release_json(R"({"name": "loader", "io": "in", "image": "old.bin", "version-bootrom": "2020.01.01"})"));
    images.append(release_json(R"({"name": "loader", "io": "in", "image": "new.bin", "version-bootrom": "2021.10.16"})"));
    struct {
        const char* version;  // of the call, "" for none
        const char* image;    // the entry's image, "" for a failure
    } cases[] = {{"2021.10.16", "new.bin"}, {"2020.01.01", "old.bin"}, {"", ""}, {"2019.01.01", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // The commands are replaced in each case, so a version set by an earlier case does not
        // carry over.
        documents["templates"][0]["commands"] = release_json(R"([{"command": "call", "type": "image", "name": "loader"}])");
        if (*c.version)
            documents["templates"][0]["commands"][0]["version-bootrom"] = c.version;
        Planned p = plan(documents, {});
        // Both loader entries get a descriptor, and then the download step alone is run again; the
        // result of the run inside plan() is not checked.
        const Json::Value& entries = p.config().doc["images"];
        for (Json::ArrayIndex i = 0; i < entries.size(); ++i)
            if (entries[i]["name"] == "loader")
                p.config().store.put(i, UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)));
        p.output = captured([&] { p.planned = release_generate_download_commands(p.config()); });
        if (!*c.image) {
            EXPECT_FALSE(p.planned);
            // The failure names the image and the command, and names the version when one was
            // given.
            EXPECT_TRUE(a_line_names(last_line(p.output), *c.version
                                                              ? std::vector<std::string>{"loader", c.version, "call"}
                                                              : std::vector<std::string>{"loader", "call"}))
                << p.output;
            continue;
        }
        ASSERT_TRUE(p.planned) << p.output;
        EXPECT_EQ(p.doc()["downloadJson"][0]["image"].asString(), c.image);
        // The version of the call is copied into the entry unchanged.
        EXPECT_EQ(p.doc()["downloadJson"][0]["version-bootrom"].asString(), c.version);
    }
}

TEST(ReleasePlan, BadCommandsFailWithTheirMessage)
{
    struct {
        const char* command;
        const char* named;  // what the failure's line names
    } cases[] = {
        {R"({"command": "frobnicate"})", "frobnicate"},
        {R"({"command": "reject", "type": "value", "name": "product"})", "reject"},
        {R"({"command": "require", "type": "image", "name": "product"})", "require"},
        {R"({"command": "progress", "name": "weight"})", "progress"},
        {R"({"command": "flash", "type": "value", "name": "boot", "partition": "boot"})", "flash"},
        {R"({"command": "partition", "name": "partition"})", "partition"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Json::Value documents = fixed_system();
        documents["templates"][0]["commands"] = release_json(std::string("[") + c.command + "]");
        Planned p = plan(documents, {{"boot", 5000}, {"partition", 10}});
        // The upgrade step passes, so each failure comes from the download step.
        EXPECT_TRUE(p.weighed);
        EXPECT_FALSE(p.planned);
        EXPECT_TRUE(a_line_names(last_line(p.output), {c.named})) << p.output;
        EXPECT_FALSE(p.doc().isMember("downloadJson"));
    }
}

TEST(ReleasePlan, AnImageLargerThanItsPartitionFailsTheWeights)
{
    // The boot partition is 4 KiB and its image one byte more, 4097, so weighing fails and names
    // boot.
    Planned p = plan(flash_type("NOR", "4KiB"), {{"boot", 4097}, {"system", 10}});
    EXPECT_FALSE(p.weighed);
    EXPECT_TRUE(a_line_names(last_line(p.output), {"boot"})) << p.output;
}

}  // namespace
