// Parsing a plan whole: its shape check and the member reads.
#include "plan/plan_reader.h"
#include "support/line_names.h"

#include <gtest/gtest.h>

namespace {

TEST(PlanParse, RefusesPlansOfTheWrongShapeOrTypes)
{
    struct Case {
        const char* text;
        const char* error_fragment;
    };
    const Case cases[] = {
        {R"({"command": "flash"})", "not an array"},
        {R"([{"command": "flash"}, 3])", "command 1 is not an object"},
        {R"([{"command": "flash", "image": {"a": 1}}])", "'image' is not a text"},
        {R"([{"command": ["go"]}])", "'command' is not a text"},
        {R"([{"command": "flash", "weight": "10"}])", "'weight' is not an unsigned integer"},
        {R"([{"command": "flash", "weight": -1}])", "'weight' is not an unsigned integer"},
        {R"([{"command": "flash", "weight": 1.5}])", "'weight' is not an unsigned integer"},
        {R"([{"command": "progress", "value": "40"}])", "'value' is not an unsigned integer"},
        {R"([{"command": "require", "value": [1]}])", "'value' is not a text"},
        {R"([{"command": "flash", "productionOnly": "yes"}])", "'productionOnly' is not a boolean"},
        {R"([{"command": "flash",)", "Missing '}'"},
        {"", "Syntax error"},
    };
    for (const Case& c : cases) {
        Json::Value commands;
        std::string error;
        EXPECT_FALSE(plan_parse(c.text, commands, error)) << c.text;
        EXPECT_NE(error.find(c.error_fragment), std::string::npos) << c.text << ": " << error;
    }
}

// A text the engine puts into a device command, or compares, holds no control
// character: a device reading "erase:factory\0..." as a C string would erase
// "factory". The reason names the command and its member.
TEST(PlanParse, RefusesControlCharactersInCommandTexts)
{
    struct Case {
        const char* member;
        const char* text;  // JSON text of the member's value
    };
    const Case cases[] = {
        {"partition", R"("factory\u0000")"}, {"partition", R"("factory\n")"}, {"image", R"("a\tb.img")"},
        {"name", R"("product\u001f")"},    {"value", R"("a\u007f")"},     {"group", R"("\u0000")"},
        {"command", R"("erase\r")"},        {"version-bootrom", R"("2022\b")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + c.text);
        std::string text = R"([{"command": "erase", "partition": "boot"}, {"command": "erase", )";
        text += std::string("\"") + c.member + "\": " + c.text + "}]";
        Json::Value commands;
        std::string error;
        EXPECT_FALSE(plan_parse(text, commands, error));
        EXPECT_TRUE(line_names(error, "1") && line_names(error, c.member)) << error;
        EXPECT_FALSE(plan_read_commands(text, [](Json::Value&) { return true; }));
    }
    // Other members may hold control characters, and texts go beyond ASCII.
    Json::Value commands;
    std::string error;
    EXPECT_TRUE(plan_parse(R"([{"command": "erase", "partition": "f\u00e9\u0085", "note": "a\t\n"}])",
                           commands, error))
        << error;
}

// The init event shows the host each command as it is stored; its writer ends
// a text at a NUL, so a member name "group\0" would be shown as a second
// "group". No member name holds a control character, and no text or name at
// any depth a NUL.
TEST(PlanParse, RefusesWhatTheEventCannotShowAsItIs)
{
    struct Case {
        const char* members;  // the second command's members after "command"
        const char* named;    // the member the reason names; empty: none
    };
    const Case cases[] = {
        {R"("partition": "factory", "group": "1", "group\u0000": "8")", ""},
        {R"("partition\u0000": "boot", "partition": "factory")", ""},
        {R"("gro\u0001up": "1")", ""},
        {R"("note": "a\u0000b")", "note"},
        {R"("extra": {"k\u0000": 1})", "extra"},
        {R"("extra": [1, ["\u0000"]])", "extra"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        std::string text = std::string(R"([{"command": "go"}, {"command": "erase", )") + c.members + "}]";
        Json::Value commands;
        std::string error;
        EXPECT_FALSE(plan_parse(text, commands, error));
        EXPECT_TRUE(line_names(error, "1")) << error;
        if (*c.named) {
            EXPECT_TRUE(line_names(error, c.named)) << error;
        }
        EXPECT_FALSE(plan_read_commands(text, [](Json::Value&) { return true; }));
    }
}

TEST(PlanParse, DeepNestingIsRefusedNotACrash)
{
    std::string text = "[{\"command\": \"flash\", \"x\": " + std::string(100000, '[') + "]}]";
    Json::Value commands;
    std::string error;
    EXPECT_FALSE(plan_parse(text, commands, error));
    EXPECT_FALSE(error.empty());
}

TEST(PlanParse, AcceptsCommentsAndScalarTexts)
{
    Json::Value commands;
    std::string error;
    ASSERT_TRUE(plan_parse(R"(// the plan
        [ /* first */ {"command": "require", "name": "board", "value": 17, "group": 2},
          {"command": "progress", "value": 18446744073709551615}, {"command": "go", "productionOnly": false}])",
                           commands, error))
        << error;
    EXPECT_EQ(command_text(commands[0], "value"), "17");
    EXPECT_EQ(command_text(commands[0], "group"), "2");
    EXPECT_EQ(command_text(commands[0], "partition"), "");
    EXPECT_EQ(command_uint64(commands[1], "value"), UINT64_MAX);
    EXPECT_EQ(command_uint64(commands[2], "weight"), 0u);
    EXPECT_FALSE(command_flag(commands[2], "productionOnly"));
}

// Every reader takes a member by the same rule: the filter's group, the
// executor's partition and the station's guard see the same text.
TEST(PlanMembers, ScalarsReadAsOneText)
{
    struct Case {
        const char* json;
        bool text;
        const char* expected;
    };
    const Case cases[] = {
        {R"("7")", true, "7"},    {"7", true, "7"},         {"7.0", true, "7"},        {"7e0", true, "7"},
        {"70E-1", true, "7"},     {"-0", true, "0"},        {"-7.0", true, "-7"},      {"1.5", true, "1.5"},
        {"18446744073709551615", true, "18446744073709551615"}, {"-9223372036854775808", true, "-9223372036854775808"},
        {"true", true, "true"},   {"false", true, "false"}, {"null", true, ""},        {"{}", false, ""},
        {"[7]", false, ""},
    };
    for (const Case& c : cases) {
        Json::Value commands;
        std::string error;
        std::string plan = std::string(R"([{"command": "erase", "group": )") + c.json + "}]";
        EXPECT_EQ(plan_parse(plan, commands, error), c.text) << c.json << ": " << error;
        Json::Value command;
        ASSERT_TRUE(Json::Reader().parse(std::string(R"({"group": )") + c.json + "}", command)) << c.json;
        std::string text = "unset";
        EXPECT_EQ(plan_member_text(command, "group", text), c.text) << c.json;
        if (c.text) {
            EXPECT_EQ(text, c.expected) << c.json;
            EXPECT_EQ(command_text(command, "group"), c.expected) << c.json;
        }
    }
    Json::Value absent(Json::objectValue);
    std::string text = "unset";
    EXPECT_TRUE(plan_member_text(absent, "group", text));
    EXPECT_EQ(text, "");
}

}  // namespace
