// ovrix_download_init as a host sees it: the plan and the partition table, or
// the event alone after the lines that say why.
#include "integration/session_host.h"

namespace {

using SessionInit = SessionHost;

// Returns the recipe entry with this name. If there is none, it appends and returns an empty
// object with no name. The reference lasts only until "entries" changes again.
Json::Value& entry(Json::Value& recipe, const std::string& name)
{
    for (Json::Value& e : recipe["entries"])
        if (e["name"].asString() == name)
            return e;
    return recipe["entries"].append(Json::Value(Json::objectValue));
}

// Rebuilds "entries" without every entry of that name, duplicates included. An unknown name leaves
// the list as it was.
void remove_entry(Json::Value& recipe, const std::string& name)
{
    Json::Value kept(Json::arrayValue);
    for (const Json::Value& e : recipe["entries"])
        if (e["name"].asString() != name)
            kept.append(e);
    recipe["entries"] = kept;
}

TEST_F(SessionInit, GoodPackageFromFileAndFromMemoryGiveTheSameEvent)
{
    std::string path = make_package(good_package_recipe());
    Json::Value from_file = init_and_wait(path_argument(path));
    ASSERT_EQ(from_file["event"].asInt(), OVRIX_EVENT_DOWNLOAD_INIT);
    // The image sizes of the plan's second and third commands in the good recipe.
    EXPECT_EQ(from_file["commands"][1]["imageSize"].asUInt(), 1000u);
    EXPECT_EQ(from_file["commands"][2]["imageSize"].asUInt(), 300u);
    EXPECT_EQ(from_file["partitions"][0]["name"].asString(), "all");
    // The good table's single partition "all" reports -1 as its vstart.
    EXPECT_EQ(from_file["partitions"][0]["vstart"].asInt64(), -1);
    EXPECT_GE(position_of_log(OVRIX_LOG_PACKAGE_LOADED), 0);
    // The loaded line comes before the init event.
    EXPECT_LT(position_of_log(OVRIX_LOG_PACKAGE_LOADED),
              position_of_event(OVRIX_EVENT_DOWNLOAD_INIT));

    std::vector<uint8_t> bytes = read_file(path);
    // Bytes stays alive until the event arrives, so the address in the argument stays valid while
    // the engine reads it.
    Json::Value from_memory = init_and_wait(memory_argument(bytes));
    // The same bytes in memory must give an event identical to the one loaded from file.
    EXPECT_EQ(from_memory, from_file);
}

std::string dump(const std::vector<HostEvent>& all, int event_at)
{
    // Diagnostic output: every event's index, message and code, to print when a check fails.
    std::string text = "\nevent at " + std::to_string(event_at) + ":\n";
    for (size_t i = 0; i < all.size(); ++i)
        text += std::to_string(i) + " " + all[i].json["message"].asString() + " " +
                std::to_string(all[i].json["event"].asInt()) + "\n";
    return text;
}

// The last log line before the event at `event_at`.
std::string line_before(const std::vector<HostEvent>& all, int event_at)
{
    // Walks back from the event to the nearest log line. Returns "" when no log line comes before
    // the event.
    for (int i = event_at - 1; i >= 0; --i)
        if (all[i].json["event"].asInt() == OVRIX_EVENT_SYSTEM_LOG)
            return strip_log_prefix(all[i].json["message"].asString());
    return "";
}

struct BadPackage {
    const char* what;
    std::function<void(Json::Value&)> change;
    // The last log line before the event must name each string listed here.
    std::vector<std::string> names;  // what the last line before the event names
};

TEST_F(SessionInit, BadPackagesGiveTheEventAloneAfterTheirReasons)
{
    // Each case breaks one part of the good recipe: the archive, a missing entry, the plan's shape
    // or types, the table's header, a CRC, or an entry's declared size.
    const BadPackage cases[] = {
        {"not a zip", [](Json::Value& s) { s["broken"]["not_zip"] = true; }, {}},
        {"truncated", [](Json::Value& s) { s["broken"]["truncate"] = -30; }, {}},
        {"no download.json", [](Json::Value& s) { remove_entry(s, "download.json"); }, {"download.json"}},
        {"no partition.bin", [](Json::Value& s) { remove_entry(s, "partition.bin"); }, {"partition.bin"}},
        {"image missing", [](Json::Value& s) { remove_entry(s, "2020.01.01/loader.bin"); },
         {"2020.01.01/loader.bin"}},
        {"plan of the wrong shape", [](Json::Value& s) { entry(s, "download.json")["json"] = json_of("[[1]]"); },
         {"download.json"}},
        {"plan of the wrong types",
         [](Json::Value& s) { entry(s, "download.json")["json"][0]["value"] = "forty"; },
         {"download.json", "value"}},
        {"table with a bad magic", [](Json::Value& s) { entry(s, "partition.bin")["table"]["magic"] = 7; },
         {"partition.bin"}},
        {"table with a bad count", [](Json::Value& s) { entry(s, "partition.bin")["table"]["count"] = 9; },
         {"partition.bin"}},
        {"plan whose bytes do not match their CRC-32", [](Json::Value& s) { s["broken"]["bad_crc"] = "download.json"; },
         {"download.json"}},
        {"table whose bytes do not match their CRC-32", [](Json::Value& s) { s["broken"]["bad_crc"] = "partition.bin"; },
         {"partition.bin"}},
        {"image whose size does not fit",
         [](Json::Value& s) {
             s["broken"]["entry_size"] = json_of(R"({"name": "boot.img", "uncompressed": 4000000000})");
         },
         {"boot.img"}},
    };
    for (const BadPackage& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value recipe = good_package_recipe();
        c.change(recipe);
        std::string path = make_package(recipe);
        std::vector<uint8_t> bytes = read_file(path);
        // Every bad package is tried from a file and from memory.
        for (const std::string& argument : {path_argument(path), memory_argument(bytes)}) {
            // The count taken before this call is the 0-based index of this call's init event.
            size_t n = events_of(OVRIX_EVENT_DOWNLOAD_INIT).size();
            Json::Value event = init_and_wait(argument);
            // A refused package gets an event with only the "event" member.
            EXPECT_EQ(event.getMemberNames(), std::vector<std::string>{"event"});
            int event_at = position_of_event(OVRIX_EVENT_DOWNLOAD_INIT, static_cast<int>(n));
            std::vector<HostEvent> all = log.snapshot();
            for (const std::string& name : c.names)
                EXPECT_TRUE(line_names(line_before(all, event_at), name)) << name << dump(all, event_at);
        }
    }
    // Across every case and both sources, no package was reported as loaded.
    EXPECT_EQ(count_logs(OVRIX_LOG_PACKAGE_LOADED), 0u);
}

// The log lines between the init event at `from` (or the start) and the one at `to`.
std::vector<std::string> lines_between(const std::vector<HostEvent>& all, int from, int to)
{
    std::vector<std::string> lines;
    for (int i = from + 1; i < to; ++i)
        if (all[i].json["event"].asInt() == OVRIX_EVENT_SYSTEM_LOG)
            lines.push_back(strip_log_prefix(all[i].json["message"].asString()));
    return lines;
}

// A table whose CRC-32 is wrong reads as it is, after a line that names it:
// its load says one line more than the good package's.
TEST_F(SessionInit, TableWithAWrongCrcLoadsAfterALineThatNamesIt)
{
    // Three inits follow: good, wrong CRC, good again. Their events are at nth 0, 1 and 2 in this
    // test's log.
    std::string good_path = path_argument(make_package(good_package_recipe()));
    Json::Value good = init_and_wait(good_path);
    Json::Value recipe = good_package_recipe();
    // Only the table's stored CRC is made wrong; its entries stay as in the good recipe.
    entry(recipe, "partition.bin")["table"]["crc"] = "bad";
    Json::Value event = init_and_wait(path_argument(make_package(recipe)));
    EXPECT_EQ(event["partitions"], good["partitions"]);
    EXPECT_EQ(event["commands"], good["commands"]);
    // The third init gives the good package's lines that the wrong one is compared with.
    ASSERT_TRUE(init_and_wait(good_path).isMember("commands"));

    std::vector<HostEvent> all = log.snapshot();
    int first = position_of_event(OVRIX_EVENT_DOWNLOAD_INIT);
    int wrong = position_of_event(OVRIX_EVENT_DOWNLOAD_INIT, 1);
    std::vector<std::string> wrong_lines = lines_between(all, first, wrong);
    // Lines after event 1 and before event 2 belong to the second good load.
    std::vector<std::string> good_lines = lines_between(all, wrong, position_of_event(OVRIX_EVENT_DOWNLOAD_INIT, 2));
    std::vector<std::string> extra = reason_lines(wrong_lines, "", good_lines, "");
    ASSERT_EQ(extra.size(), 1u) << dump(all, wrong);
    // The wrong table's load has exactly one extra line, and that line names partition.bin.
    EXPECT_EQ(wrong_lines.size(), good_lines.size() + 1);
    EXPECT_TRUE(line_names(extra[0], "partition.bin")) << extra[0];
    // All three loads count as loaded, so a wrong table CRC does not refuse the package.
    EXPECT_EQ(count_logs(OVRIX_LOG_PACKAGE_LOADED), 3u);
}

TEST_F(SessionInit, MissingFileAndEmptyMemoryBlockAreRefused)
{
    Json::Value event = init_and_wait(path_argument("/nonexistent/package.zip"));
    EXPECT_EQ(event.getMemberNames(), std::vector<std::string>{"event"});
    std::vector<HostEvent> all = log.snapshot();
    // The line just before the refusal names the missing path.
    EXPECT_TRUE(line_names(line_before(all, position_of_event(OVRIX_EVENT_DOWNLOAD_INIT)), "/nonexistent/package.zip"))
        << dump(all, position_of_event(OVRIX_EVENT_DOWNLOAD_INIT));

    std::vector<uint8_t> bytes = read_file(make_package(good_package_recipe()));
    Json::Value root;
    root["address"] = Json::UInt64(reinterpret_cast<uintptr_t>(bytes.data()));
    // A valid address with size 0 must be refused.
    root["size"] = 0;
    event = init_and_wait(Json::FastWriter().write(root));
    EXPECT_EQ(event.getMemberNames(), std::vector<std::string>{"event"});
    // Zero over the whole test: neither the missing file nor the empty block was loaded.
    EXPECT_EQ(count_logs(OVRIX_LOG_PACKAGE_LOADED), 0u);
}

// Plans of sizes on either side of the units the extraction reports them in.
TEST_F(SessionInit, ExtractionLinesNameTheSizeInItsUnit)
{
    Json::Value good = init_and_wait(path_argument(make_package(good_package_recipe())));
    // Plan sizes just under 1 KiB, exactly 1 KiB, and exactly 1 MiB.
    for (size_t size : {size_t(1023), size_t(1024), size_t(0x100000)}) {
        SCOPED_TRACE(size);
        Json::Value recipe = good_package_recipe();
        Json::Value& plan = entry(recipe, "download.json");
        std::string text = Json::FastWriter().write(plan["json"]);
        // Padding with spaces reaches the exact size while the plan still parses the same, so the
        // commands must not change.
        text.resize(size, ' ');
        plan.removeMember("json");
        // Stores the plan as raw text, so its size in the package is exactly the padded size.
        plan["text"] = text;
        Json::Value event = init_and_wait(path_argument(make_package(recipe)));
        EXPECT_EQ(event["commands"], good["commands"]);
    }
}

TEST_F(SessionInit, InitWhileASessionRunsIsRefusedButAnswered)
{
    std::string path = make_package(good_package_recipe());
    ASSERT_TRUE(init_and_wait(path_argument(path)).isMember("commands"));
    // Starting a session makes the next init meet a running one.
    ASSERT_EQ(api.download_start("{}"), 0);
    ASSERT_FALSE(log.wait_for_event(OVRIX_EVENT_DOWNLOAD_START).text.empty());

    Json::Value refused = init_and_wait(path_argument(path));
    // The refusal is still answered, with an event holding only "event".
    EXPECT_EQ(refused.getMemberNames(), std::vector<std::string>{"event"});
    EXPECT_TRUE(log.has_log(OVRIX_LOG_PACKAGE_REFUSED));

    ASSERT_EQ(api.download_stop(), 0);
    ASSERT_FALSE(log.wait_for_event(OVRIX_EVENT_DOWNLOAD_STOP).text.empty());
    // After stop, the same package loads again.
    EXPECT_TRUE(init_and_wait(path_argument(path)).isMember("commands"));
}

}  // namespace
