// Reading the download plan and preparing it for a start.
#include "download/package_entries.h"
#include "download/plan.h"
#include "unit/download/package_fixture.h"

#include <gtest/gtest.h>

namespace {

// Loads the commands into a PlanStore.
PlanStore store_of(const Json::Value& commands)
{
    PlanStore store;
    store.assign(commands);
    return store;
}

// Rebuilds a JSON array from the store, one command at a time, so it can be compared after
// plan_prepare.
Json::Value values_of(const PlanStore& store)
{
    Json::Value commands(Json::arrayValue);
    for (size_t i = 0; i < store.size(); ++i)
        commands.append(store.command(i));
    return commands;
}

// Labels each command as "command:group", for example "flash:G" or "progress:" when the group is
// empty.
std::vector<std::string> kinds(const Json::Value& commands)
{
    std::vector<std::string> out;
    for (const Json::Value& c : commands)
        out.push_back(command_text(c, "command") + ":" + command_text(c, "group"));
    return out;
}

TEST(PlanEntries, ImageNamesFollowTheBootRomVersion)
{
    // A non-empty version-bootrom becomes a directory in front of the image name. An empty or
    // missing one leaves the bare name, and a number such as 2022 is used as text.
    EXPECT_EQ(package_image_entry_name(json_of(R"({"image": "a.bin", "version-bootrom": "2022.07.28"})")),
              "2022.07.28/a.bin");
    EXPECT_EQ(package_image_entry_name(json_of(R"({"image": "a.bin", "version-bootrom": ""})")), "a.bin");
    EXPECT_EQ(package_image_entry_name(json_of(R"({"image": "a.bin"})")), "a.bin");
    EXPECT_EQ(package_image_entry_name(json_of(R"({"image": "a.bin", "version-bootrom": 2022})")), "2022/a.bin");
}

Json::Value sample_plan()
{
    // The first progress has a total of 100. The weighted commands add up to 10+20+5+7+40 = 82,
    // and the only productionOnly flag sits on a command in group G.
    return json_of(R"([
        {"command": "progress", "name": "total", "value": 100, "group": ""},
        {"command": "require", "name": "board", "value": "x", "group": "G"},
        {"command": "flash", "partition": "a", "image": "a.img", "weight": 10, "group": "G", "productionOnly": true},
        {"command": "flash", "partition": "b", "image": "b.img", "weight": 20, "group": "G"},
        {"command": "erase", "partition": "c", "weight": 5, "group": "2"},
        {"command": "upload", "partition": "d", "image": "d.bin", "weight": 7, "group": "3"},
        {"command": "progress", "name": "again", "value": 100, "group": ""},
        {"command": "flash", "partition": "e", "image": "e.img", "weight": 40, "group": ""}])");
}

TEST(PlanPrepare, FiltersGroupsAndLowersTheFirstProgress)
{
    // Holds the case label, disabled (JSON text for the disabled groups), options (given as
    // {reboot, auto_boot, production_mode}), the "command:group" labels that must remain, and the
    // value expected on the first progress.
    struct Case {
        const char* what;
        const char* disabled;
        PlanOptions options;
        std::vector<std::string> kept;
        uint64_t first_progress;
    };
    // In upgrade mode all of group G goes: 100 - 10 - 20 = 70. Disabling groups 2 and "3" drops 5
    // + 7, leaving 88. Production mode keeps everything, even with G listed, so the value stays
    // 100. An empty list behaves like null and also appends "reboot:" and "go:". Disabling "" and
    // "G" drops both progress commands and the ungrouped flash.
    const Case cases[] = {
        {"upgrade mode drops productionOnly groups", "null", {},
         {"progress:", "erase:2", "upload:3", "progress:", "flash:"}, 70},
        {"named groups, numbers as text", R"([2, "3"])", {},
         {"progress:", "require:G", "flash:G", "flash:G", "progress:", "flash:"}, 88},
        {"production mode keeps everything", R"(["G"])", {false, false, true},
         {"progress:", "require:G", "flash:G", "flash:G", "erase:2", "upload:3", "progress:", "flash:"}, 100},
        {"an empty list falls back to productionOnly", "[]", {true, true, false},
         {"progress:", "erase:2", "upload:3", "progress:", "flash:", "reboot:", "go:"}, 70},
        {"the empty group is a group too", R"(["", "G"])", {},
         {"erase:2", "upload:3"}, 0},
    };
    for (const Case& c : cases) {
        PlanStore store = store_of(sample_plan());
        std::string error;
        ASSERT_TRUE(plan_prepare(store, json_of(c.disabled), c.options, error)) << c.what << error;
        Json::Value commands = values_of(store);
        EXPECT_EQ(kinds(commands), c.kept) << c.what;
        // When the first command is not a progress, as in the last case, the value checks are
        // skipped.
        if (command_text(commands[0], "command") == "progress") {
            EXPECT_EQ(command_uint64(commands[0], "value"), c.first_progress) << c.what;
            // The second progress sits two from the end, or four from the end once reboot and go
            // are appended. It keeps its 100, so only the first progress is lowered.
            EXPECT_EQ(command_uint64(commands[commands.size() - (c.options.reboot ? 4 : 2)], "value"), 100u)
                << c.what;
        }
    }
}

TEST(PlanPrepare, ZeroTotalAfterDroppingMoreThanItHeld)
{
    // The total is 15, but the disabled group A weighs 10 + 10 = 20.
    PlanStore store = store_of(json_of(R"([{"command": "progress", "value": 15},
        {"command": "flash", "weight": 10, "group": "A"}, {"command": "fuse", "weight": 10, "group": "A"}])"));
    std::string error;
    ASSERT_TRUE(plan_prepare(store, json_of(R"(["A"])"), {}, error));
    Json::Value commands = values_of(store);
    ASSERT_EQ(commands.size(), 1u);
    // The total stops at 0 instead of wrapping around below zero.
    EXPECT_EQ(command_uint64(commands[0], "value"), 0u);
}

TEST(PlanPrepare, RefusesDisabledGroupsOfTheWrongType)
{
    // A bare string, an object, a nested array and a number are all refused, and each error names
    // disabledGroups.
    for (const char* disabled : {R"("G")", R"({"G": 1})", R"([["G"]])", "7"}) {
        PlanStore store = store_of(sample_plan());
        std::string error;
        EXPECT_FALSE(plan_prepare(store, json_of(disabled), {}, error)) << disabled;
        EXPECT_NE(error.find("disabledGroups"), std::string::npos) << disabled;
    }
}

}  // namespace
