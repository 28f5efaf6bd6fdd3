// The compact plan and the init event written from it against the event
// writer's text for the whole document.
#include "core/events.h"
#include "download/init_event.h"
#include "download/plan_store.h"
#include "unit/download/package_fixture.h"

#include <gtest/gtest.h>

#include <ovrix.h>

namespace {

// Commands of every shape a plan may hold, repeated to `count`.
Json::Value plan_of(size_t count, bool empty_objects = false)
{
    // The shapes cover the uint64 maximum, an empty string and a negative number as group, a bool,
    // a fraction, nested arrays and objects with null, an empty object and array, escapes and a
    // NUL inside a key's value, and an empty command.
    const Json::Value shapes = json_of(R"([
        {"command": "flash", "partition": "boot", "image": "boot.img", "weight": 18446744073709551615,
         "group": "", "imageSize": 4096},
        {"command": "require", "name": "board", "value": "a | b*", "group": "G", "productionOnly": true},
        {"command": "progress", "value": 0.1, "note": [1, [2, 3], {"x": null}], "empty": {}, "list": []},
        {"command": "erase", "partition": "\u00e9\u0000\t\"q\"", "group": -7},
        {}])");
    Json::Value plan(Json::arrayValue);
    // Either every command is {} or the five shapes repeat in order, index i taking shape i % 5.
    for (size_t i = 0; i < count; ++i)
        plan.append(empty_objects ? Json::Value(Json::objectValue) : shapes[static_cast<Json::ArrayIndex>(i % shapes.size())]);
    return plan;
}

TEST(PlanStore, CommandsReadBackAsTheyWereStored)
{
    Json::Value plan = plan_of(10);
    // Bytes that are not UTF-8 stay as they are.
    plan[3]["image"] = std::string("name\xff\xfe", 6);
    PlanStore store;
    store.assign(plan);
    ASSERT_EQ(store.size(), 10u);
    for (Json::ArrayIndex i = 0; i < plan.size(); ++i) {
        Json::Value back = store.command(i);
        // Equal event text shows the values and their types came back. Comparing member names as
        // well shows no key was lost or added.
        EXPECT_EQ(event_text(back), event_text(plan[i])) << i;
        EXPECT_EQ(back.getMemberNames(), plan[i].getMemberNames()) << i;
    }
    EXPECT_EQ(store.command(3)["image"].asString(), std::string("name\xff\xfe", 6));
    // These values would suffer if a number were narrowed or turned into text on the way through
    // the store.
    EXPECT_EQ(store.command(0)["weight"].asUInt64(), UINT64_MAX);
    EXPECT_DOUBLE_EQ(store.command(2)["value"].asDouble(), 0.1);
    // clear leaves the store empty.
    store.clear();
    EXPECT_EQ(store.size(), 0u);
}

TEST(InitEvent, TextIsTheEventWritersTextOfTheWholeDocument)
{
    struct Case {
        size_t count;
        bool empty_objects;
    };
    // Small arrays of empty objects go on one line; from 2048 commands on the
    // text is written in chunks.
    const Case cases[] = {{0, false}, {1, false}, {5, false},   {17, true},   {18, true},  {24, true},
                          {25, true}, {2047, false}, {2048, false}, {2049, true}, {5000, false}, {5121, false}};
    // One table is empty, and the other has two entries, one of them with -1 values.
    const Json::Value partitions[] = {
        Json::Value(Json::arrayValue),
        json_of(R"([{"name": "all", "type": "part", "start": 0, "size": 4096, "vstart": -1, "vsize": -1,
                     "depth": 0}, {"name": "boot", "type": "raw", "start": 0, "size": 1, "vstart": 2,
                     "vsize": 3, "depth": 1}])"),
    };
    for (const Case& c : cases) {
        for (const Json::Value& table : partitions) {
            SCOPED_TRACE(std::to_string(c.count) + (c.empty_objects ? " empty" : "") + " commands, " +
                         std::to_string(table.size()) + " partitions");
            Json::Value plan = plan_of(c.count, c.empty_objects);
            PlanStore store;
            store.assign(plan);
            Json::Value document(Json::objectValue);
            document["commands"] = plan;
            document["event"] = OVRIX_EVENT_DOWNLOAD_INIT;
            document["partitions"] = table;
            // The event writer's text for the whole document is the reference. init_event_text
            // must produce it from the store and the table without building that document.
            std::string expected = event_text(document);
            std::string text = init_event_text(store, table);
            // Comparing sizes first gives a short message on a mismatch. EXPECT_TRUE then avoids
            // printing texts that can run to thousands of commands.
            ASSERT_EQ(text.size(), expected.size());
            EXPECT_TRUE(text == expected);
        }
    }
}

}  // namespace
