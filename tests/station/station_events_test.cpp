// What the station sends the engine, and what it does with the engine's
// device events, slot by slot.
#include "device_events.h"
#include "engine_documents.h"
#include "engine_event.h"
#include "plan_groups.h"
#include "port_slots.h"
#include "station_support.h"
#include "support/line_names.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>
#include <vector>

namespace {

// download_enable_device takes a plain function, which cannot capture, so record_enable stores
// each JSON it is given here and returns 0.
std::vector<std::string> enabled;

int record_enable(const char* json)
{
    enabled.emplace_back(json);
    return 0;
}

// A parse error is a non-fatal failure naming the text; the object returned is then whatever the
// document holds, empty for bad text.
QJsonObject parsed(const QByteArray& text)
{
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text.constData();
    return doc.object();
}

TEST(EngineDocuments, StartDocumentKeepsItsLayout)
{
    // The members that come first whatever the options, each on its own CRLF line.
    const char* head = "{\r\n\"baudRate\" : 115200,\r\n\"usbOnly\" : true,\r\n\"usbAutoEnable\" : false,\r\n"
                       "\"enableOnce\" : false,\r\n";
    // From the cases: the first flag sets autoBoot, the second atFallback, and the groups fill
    // disabledGroups; `{}` writes "[]" but groups marked found with none write "[  ]".
    struct Case {
        StartOptions options;
        QByteArray tail;
    } cases[] = {
        {{false, false, {}},
         "\"atFallback\" : false,\r\n\"productionMode\" : false,\r\n\"reboot\" : false,\r\n\"autoBoot\" : false,\r\n"
         "\"dumpEnable\" : false,\r\n\"disabledGroups\" : []\r\n}\r\n"},
        {{true, true, {true, {"3", "7"}}},
         "\"atFallback\" : true,\r\n\"productionMode\" : false,\r\n\"reboot\" : false,\r\n\"autoBoot\" : true,\r\n"
         "\"dumpEnable\" : false,\r\n\"disabledGroups\" : [ \"3\", \"7\" ]\r\n}\r\n"},
        {{false, true, {true, {}}},
         "\"atFallback\" : true,\r\n\"productionMode\" : false,\r\n\"reboot\" : false,\r\n\"autoBoot\" : false,\r\n"
         "\"dumpEnable\" : false,\r\n\"disabledGroups\" : [  ]\r\n}\r\n"},
    };
    for (const Case& c : cases) {
        QByteArray doc = download_start_document(c.options);
        EXPECT_EQ(doc, head + c.tail);
        // The parsed array has as many entries as groups were given.
        EXPECT_EQ(parsed(doc).value("disabledGroups").toArray().size(), c.options.groups.groups.size());
    }
    // A group text that is not a plain number stays one JSON text.
    QByteArray odd = download_start_document({false, false, {true, {"0\"5", "a\\b"}}});
    QJsonArray groups = parsed(odd).value("disabledGroups").toArray();
    EXPECT_EQ(groups, QJsonArray({"0\"5", "a\\b"}));
}

TEST(EngineDocuments, PathsOfAnyShapeStayOneMember)
{
    // The init document uses CRLF and ends with one, while the enable document uses LF and has no
    // final newline; backslashes are doubled.
    EXPECT_EQ(download_init_document("/pkgs/a.zip"), "{\r\n\"path\" : \"/pkgs/a.zip\"\r\n}\r\n");
    EXPECT_EQ(download_init_document("C:\\pkgs\\a.zip"), "{\r\n\"path\" : \"C:\\\\pkgs\\\\a.zip\"\r\n}\r\n");
    EXPECT_EQ(enable_device_document("/dev/ttyACM2"), "{\n\"path\" : \"/dev/ttyACM2\"\n}");
    // A path holding a quote, comma and key text, quotes, tab, newline, backslash or non-ASCII
    // text each parses back as the one "path" member, unchanged.
    const QString paths[] = {
        QStringLiteral("/tmp/x.zip\", \"path\" : \"/other.zip"),
        QStringLiteral("/tmp/-p \"q\" ,x.zip"),
        QStringLiteral("/tmp/tab\there\nnew\\line.zip"),
        QStringLiteral(u"/tmp/下载 包.zip"),
    };
    for (const QString& path : paths) {
        QJsonObject init = parsed(download_init_document(path));
        EXPECT_EQ(init.size(), 1);
        EXPECT_EQ(init.value("path").toString(), path);
        EXPECT_EQ(parsed(enable_device_document(path)).value("path").toString(), path);
    }
}

// One device event as the engine writes it.
QByteArray device_event(const QString& location, const QString& status, int progress,
                        const QString& path = QStringLiteral("/dev/ttyACM2"))
{
    // Event 6 with fixed device members; only the location, status, progress and path vary.
    QJsonObject event{{"event", 6},       {"path", path},       {"vendorId", 0x2ECC},
                      {"productId", 0x3017}, {"displayName", "Zaph Usb Boot Port (ttyACM2)"},
                      {"locationInfo", location}, {"description", "Zaph Usb Boot Port"},
                      {"status", status}, {"progress", progress}, {"enabled", true},
                      {"triggered", true}, {"order", 1}};
    return QJsonDocument(event).toJson();
}

// DeviceEvents is wired to the slot model, the config, an engine whose only function is
// record_enable, and `told`, which collects what the operator is told.
class DeviceEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // `enabled` is global and survives between tests, so each test starts it empty.
        enabled.clear();
        EngineApi api;
        api.download_enable_device = record_enable;
        engine = EngineLibrary(api);
    }

    // Slots 1..count get L1..Lcount: with 3 the file holds PORT1=L1, PORT2=L2 and PORT3=L3, and
    // the model loads them.
    void known_locations(int count)
    {
        QByteArray file = "[INFO]\r\n";
        for (int n = 1; n <= count; ++n)
            file += "PORT" + QByteArray::number(n) + "=L" + QByteArray::number(n) + "\r\n";
        home.write("Config.ini", file);
        model.load_locations(config);
    }

    void handle(const QByteArray& text)
    {
        // A text that does not decode stops only this helper, through the ASSERT.
        std::optional<EngineEvent> event = decode_event(text);
        ASSERT_TRUE(event.has_value());
        events.handle(*event);
    }

    StationHome home;
    StationConfig config{home.path()};
    SlotModel model;
    PortSlots view{model};
    EngineLibrary engine;
    QStringList told;
    DeviceEvents events{model, config, engine, [this](const QString& text) { told.append(text); }};
};

TEST_F(DeviceEventsTest, SlotFollowsTheDeviceThroughItsRun)
{
    known_locations(5);
    // Each enable carries the event's path in this LF document.
    const std::string enable = "{\n\"path\" : \"/dev/ttyACM2\"\n}";
    struct Step {
        const char* status;
        int progress;
        int bar;
        QColor color;
        const char* text;
        const char* detail;
        size_t enables;
    } steps[] = {
        {OVRIX_STATUS_ONLINE, 0, 0, view.highlight(), "DOWNLOAD...\n", "", 1},
        {OVRIX_STATUS_RUNNING, 45, 45, view.highlight(), "DOWNLOAD...\n", "", 2},
        {OVRIX_STATUS_SUCCEEDED, 97, 97, view.highlight(), "SUCCEEDED\n", "", 3},
        {OVRIX_STATUS_SUCCEEDED, 100, 100, SUCCESS_COLOR, "SUCCEEDED\n", "", 4},
        {OVRIX_STATUS_OFFLINE, 0, 0, view.highlight(), "DOWNLOAD...\n", "", 4},
        {OVRIX_STATUS_ONLINE, 0, 0, view.highlight(), "DOWNLOAD...\n", "", 5},
        {OVRIX_STATUS_FAILED "flash failed: disk error", 30, 30, view.highlight(), "FAILED\n",
         "flash failed: disk error", 6},
        // A device that fails at its very end: its bar stays, its failure shows.
        {OVRIX_STATUS_RUNNING, 99, 99, view.highlight(), "DOWNLOAD...\n", "", 7},
        {OVRIX_STATUS_FAILED "final check failed", 100, 99, view.highlight(), "FAILED\n", "final check failed", 8},
    };
    // Every event is for L3, so slot 3: each enables the device once more except OFFLINE (4 stays
    // 4); SUCCEEDED at 97 keeps the highlight and only 100 turns the bar green; OFFLINE sends the
    // bar to 0; FAILED at 100 leaves the bar at the 99 it had.
    for (const Step& step : steps) {
        handle(device_event("L3", step.status, step.progress));
        SCOPED_TRACE(step.status);
        EXPECT_EQ(view.bar(3)->pos(), step.bar);
        EXPECT_EQ(view.bar(3)->bar_color(), step.color);
        EXPECT_EQ(view.text_box(3)->text(), step.text);
        EXPECT_EQ(view.text_box(3)->toolTip(), step.detail);
        ASSERT_EQ(enabled.size(), step.enables);
        EXPECT_EQ(enabled.back(), enable);
    }
    // Slots 2 and 4 are never touched.
    for (int port : {2, 4})
        EXPECT_EQ(view.text_box(port)->text(), "");
}

TEST_F(DeviceEventsTest, NewLocationsAreLearnedAsTheNextSlot)
{
    known_locations(5);
    // L9 is not among L1..L5, so it becomes slot 6.
    handle(device_event("L9", OVRIX_STATUS_ONLINE, 0, "/dev/ttyACM7"));
    EXPECT_EQ(model.port_table().locations().size(), 6);
    // The file is read only after events are pumped.
    pump_events(10);
    EXPECT_TRUE(home.read("Config.ini").contains("PORT6=L9\r\n"));
    EXPECT_EQ(view.text_box(6)->text(), "DOWNLOAD...\n");
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(enabled[0], "{\n\"path\" : \"/dev/ttyACM7\"\n}");

    // Learned just before the window goes: still saved.
    {
        // This DeviceEvents is destroyed at the block's end with no pump, and its learned PORT7 is
        // in the file anyway.
        DeviceEvents closing(model, config, engine, [this](const QString& text) { told.append(text); });
        closing.handle(*decode_event(device_event("L10", OVRIX_STATUS_ONLINE, 0)));
    }
    EXPECT_TRUE(home.read("Config.ini").contains("PORT7=L10\r\n"));
    enabled.clear();

    // Beyond the twentieth slot a location is kept but has no slot.
    known_locations(20);
    // With 20 slots held, L21 is written as PORT21 but no device is enabled.
    handle(device_event("L21", OVRIX_STATUS_ONLINE, 0));
    pump_events(10);
    EXPECT_TRUE(home.read("Config.ini").contains("PORT21=L21\r\n"));
    EXPECT_TRUE(enabled.empty());
}

// An entry read from the file that it could not take anew (a NUL in PORT2)
// stays as it is, and the locations learned after it are saved.
TEST_F(DeviceEventsTest, LearnedLocationsAreSavedPastAnEntryHoldingANul)
{
    // PORT2 holds a NUL; all three locations still load.
    const QByteArray before = QByteArray("[INFO]\r\nPORT1=L1\r\nPORT2=L") + '\0' + "2\r\nPORT3=L3\r\n";
    home.write("Config.ini", before);
    model.load_locations(config);
    ASSERT_EQ(model.port_table().locations().size(), 3);
    handle(device_event("L9", OVRIX_STATUS_ONLINE, 0));
    handle(device_event("L10", OVRIX_STATUS_ONLINE, 0));
    pump_events(10);
    // The first bytes stay as they were, NUL and all, with the two new keys after them.
    EXPECT_EQ(home.read("Config.ini"), before + "PORT4=L9\r\nPORT5=L10\r\n");
    EXPECT_TRUE(told.isEmpty());
    ASSERT_EQ(enabled.size(), 2u);

    // A file that cannot be written loses the learned slot: the operator is told.
    QFile::remove(home.file("Config.ini"));
    // A folder where the file should be makes the save fail, and `told` gets one message naming
    // that path.
    QDir(home.path()).mkdir("Config.ini");
    handle(device_event("L11", OVRIX_STATUS_ONLINE, 0));
    pump_events(10);
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(line_names(told[0].toStdString(), home.file("Config.ini").toStdString())) << told[0].toStdString();
}

TEST_F(DeviceEventsTest, TextsThatNameNoPlaceAreNeverLearned)
{
    known_locations(2);
    QByteArray before = home.read("Config.ini");
    // Empty, blank, "Unknown location" and a text with CRLF and a section header: none is learned,
    // the file stays as it was, nothing is enabled and no bar moves, even at progress 40.
    for (const QString& location : {QString(), QStringLiteral("  "), QStringLiteral("Unknown location"),
                                    QStringLiteral("1-1\r\n[SETTING]\r\nREBOOT=1")}) {
        handle(device_event(location, OVRIX_STATUS_ONLINE, 40));
        EXPECT_EQ(model.port_table().locations().size(), 2);
    }
    pump_events(10);
    EXPECT_EQ(home.read("Config.ini"), before);
    EXPECT_TRUE(enabled.empty());
    for (int port = 1; port <= PORT_COUNT; ++port)
        EXPECT_EQ(view.bar(port)->pos(), 0);

    // After an empty entry the next device still gets the next slot.
    handle(device_event("L3", OVRIX_STATUS_ONLINE, 0));
    // With L1 and L2 known, L3 takes slot 3.
    EXPECT_EQ(model.port_table().find("L3"), 3);
}

TEST_F(DeviceEventsTest, EventsWithoutDeviceMembersChangeNoSlot)
{
    known_locations(3);
    // An event 0 whose message looks like status and progress members, but changes nothing.
    QJsonObject log{{"event", 0}, {"locationInfo", "L1"}, {"path", "/dev/ttyACM0"},
                    {"message", "\"status\" : \"FAILED\", \"progress\" : 50,"}};
    handle(QJsonDocument(log).toJson());
    handle(R"({"event": 1, "commands": [], "partitions": []})");
    EXPECT_TRUE(enabled.empty());
    EXPECT_EQ(view.text_box(1)->text(), "");
    EXPECT_EQ(view.bar(1)->pos(), 0);
    // Text that is not JSON decodes to no event.
    EXPECT_FALSE(decode_event("not json").has_value());
}

TEST(PortTable, StopsAtTheFirstEmptyKey)
{
    StationHome home;
    // Loading stops at the empty PORT4, so PORT5=E is not read.
    home.write("Config.ini", "[INFO]\r\nPORT1=A\r\nPORT2=B\r\nPORT3=C\r\nPORT4=\r\nPORT5=E\r\n");
    StationConfig config(home.path());
    PortTable table;
    table.load(config);
    EXPECT_EQ(table.locations(), QStringList({"A", "B", "C"}));
    // E is not among A, B, C, so it is learned as slot 4.
    EXPECT_EQ(table.find_or_learn("E"), 4);
    table.save(config);
    // Saving writes PORT4=E; PORT5 keeps its old E.
    EXPECT_TRUE(home.read("Config.ini").contains("PORT4=E\r\nPORT5=E\r\n"));
}

std::string plan_of(const QJsonArray& commands)
{
    return QJsonDocument(commands).toJson().toStdString();
}

// The group is left out when Undefined, and the image is added only when given; QJsonObject orders
// keys by name, so "image" comes before "partition".
QJsonObject plan_command(const char* name, const char* partition, const QJsonValue& group, const char* image = nullptr)
{
    QJsonObject command{{"command", name}, {"partition", partition}};
    if (!group.isUndefined())
        command["group"] = group;
    if (image)
        command["image"] = image;
    return command;
}

TEST(PlanGroups, TakesTheGroupOfEachFactoryPartitionsCommand)
{
    struct Case {
        const char* what;
        QJsonArray plan;
        QStringList names;
        bool found;
        QStringList groups;
    } cases[] = {
        {"erases, start-up order",
         {plan_command("erase", "factory", "2"), plan_command("erase", "factory_a", "5"),
          plan_command("erase", "factory_b", "5")},
         STARTUP_GROUP_NAMES, true, {"2", "5"}},
        {"erases, settings order",
         {plan_command("erase", "factory", "2"), plan_command("erase", "factory_a", "5"),
          plan_command("erase", "factory_b", "5")},
         SETTINGS_GROUP_NAMES, true, {"5", "2"}},
        {"flash commands carry an image before their partition",
         {plan_command("flash", "factory", "3", "factory.img"), plan_command("erase", "factory_a", "5"),
          plan_command("erase", "factory_b", "05")},
         STARTUP_GROUP_NAMES, true, {"3", "5", "05"}},
        {"every command per name",
         {plan_command("erase", "factory", "1"), plan_command("flash", "factory", "9", "f.img")},
         STARTUP_GROUP_NAMES, true, {"1", "9"}},
        {"a number as group", {plan_command("erase", "factory_b", 4)}, STARTUP_GROUP_NAMES, true, {"4"}},
        {"a command without a group", {plan_command("erase", "factory", QJsonValue::Undefined)},
         STARTUP_GROUP_NAMES, true, {}},
        {"none of the names", {plan_command("flash", "boot", "1", "boot.img")}, STARTUP_GROUP_NAMES, false, {}},
    };
    // The name list's order decides the group order, 2 then 5 or 5 then 2; a repeated 5 is listed
    // once while "05" stays apart, the number 4 becomes "4", and a command without a group is
    // found but gives none.
    for (const Case& c : cases) {
        PlanGroups groups = plan_groups(plan_of(c.plan), c.names);
        EXPECT_TRUE(groups.readable) << c.what;
        EXPECT_EQ(groups.found, c.found) << c.what;
        EXPECT_EQ(groups.groups, c.groups) << c.what;
    }
    // An object, an array of numbers, text that is not JSON and empty text are each unreadable.
    for (const char* text : {"{\"commands\": []}", "[1, 2]", "not json", ""})
        EXPECT_FALSE(plan_groups(text, STARTUP_GROUP_NAMES).readable) << text;
}

}  // namespace
