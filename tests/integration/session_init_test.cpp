// ovrix_download_init as a host sees it: the plan and the partition table, or
// the event alone after the lines that say why.
#include "integration/session_host.h"

namespace {

using SessionInit = SessionHost;

Json::Value& entry(Json::Value& recipe, const std::string& name)
{
    for (Json::Value& e : recipe["entries"])
        if (e["name"].asString() == name)
            return e;
    return recipe["entries"].append(Json::Value(Json::objectValue));
}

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
    EXPECT_EQ(from_file["commands"][1]["imageSize"].asUInt(), 1000u);
    EXPECT_EQ(from_file["commands"][2]["imageSize"].asUInt(), 300u);
    EXPECT_EQ(from_file["partitions"][0]["name"].asString(), "all");
    EXPECT_EQ(from_file["partitions"][0]["vstart"].asInt64(), -1);
    EXPECT_GE(position_of_log(OVRIX_LOG_PACKAGE_LOADED), 0);
    EXPECT_LT(position_of_log(OVRIX_LOG_PACKAGE_LOADED),
              position_of_event(OVRIX_EVENT_DOWNLOAD_INIT));

    std::vector<uint8_t> bytes = read_file(path);
    Json::Value from_memory = init_and_wait(memory_argument(bytes));
    EXPECT_EQ(from_memory, from_file);
}

std::string dump(const std::vector<HostEvent>& all, int event_at)
{
    std::string text = "\nevent at " + std::to_string(event_at) + ":\n";
    for (size_t i = 0; i < all.size(); ++i)
        text += std::to_string(i) + " " + all[i].json["message"].asString() + " " +
                std::to_string(all[i].json["event"].asInt()) + "\n";
    return text;
}

struct BadPackage {
    const char* what;
    std::function<void(Json::Value&)> change;
    std::vector<std::string> lines;  // expected in this order before the event
};

TEST_F(SessionInit, BadPackagesGiveTheEventAloneAfterTheirReasons)
{
    const BadPackage cases[] = {
        {"not a zip", [](Json::Value& s) { s["broken"]["not_zip"] = true; }, {"failed to open zip file '"}},
        {"truncated", [](Json::Value& s) { s["broken"]["truncate"] = -30; }, {"failed to open zip file '"}},
        {"no download.json", [](Json::Value& s) { remove_entry(s, "download.json"); },
         {"archive does not contain 'download.json'", "has no download.json"}},
        {"no partition.bin", [](Json::Value& s) { remove_entry(s, "partition.bin"); },
         {"archive does not contain 'partition.bin'", "has no partition.bin"}},
        {"image missing", [](Json::Value& s) { remove_entry(s, "2020.01.01/loader.bin"); },
         {"archive does not contain '2020.01.01/loader.bin'"}},
        {"plan of the wrong shape", [](Json::Value& s) { entry(s, "download.json")["json"] = json_of("[[1]]"); },
         {"Failed to parse download.json configuration: command 0 is not an object"}},
        {"plan of the wrong types",
         [](Json::Value& s) { entry(s, "download.json")["json"][0]["value"] = "forty"; },
         {"Failed to parse download.json configuration: command 0: member 'value' is not an unsigned integer"}},
        {"table with a bad magic", [](Json::Value& s) { entry(s, "partition.bin")["table"]["magic"] = 7; },
         {"partition.bin: unknown table magic 0x00000007", "Failed to parse partition.bin"}},
        {"table with a bad count", [](Json::Value& s) { entry(s, "partition.bin")["table"]["count"] = 9; },
         {"cannot hold 9 entries", "Failed to parse partition.bin"}},
        {"plan whose bytes do not match their CRC-32", [](Json::Value& s) { s["broken"]["bad_crc"] = "download.json"; },
         {"failed to extract 'download.json': its bytes do not match their CRC-32 (0x"}},
        {"table whose bytes do not match their CRC-32", [](Json::Value& s) { s["broken"]["bad_crc"] = "partition.bin"; },
         {"failed to extract 'partition.bin': its bytes do not match their CRC-32 (0x"}},
        {"image whose size does not fit",
         [](Json::Value& s) {
             s["broken"]["entry_size"] = json_of(R"({"name": "boot.img", "uncompressed": 4000000000})");
         },
         {"entry 'boot.img' cannot be read"}},
    };
    for (const BadPackage& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value recipe = good_package_recipe();
        c.change(recipe);
        std::string path = make_package(recipe);
        std::vector<uint8_t> bytes = read_file(path);
        for (const std::string& argument : {path_argument(path), memory_argument(bytes)}) {
            size_t n = events_of(OVRIX_EVENT_DOWNLOAD_INIT).size();
            Json::Value event = init_and_wait(argument);
            EXPECT_EQ(event.getMemberNames(), std::vector<std::string>{"event"});
            int event_at = position_of_event(OVRIX_EVENT_DOWNLOAD_INIT, static_cast<int>(n));
            int previous = -1;
            std::vector<HostEvent> all = log.snapshot();
            for (const std::string& line : c.lines) {
                int found = -1;
                for (int i = previous + 1; i < event_at; ++i)
                    if (all[i].json["message"].asString().find(line) != std::string::npos) {
                        found = i;
                        break;
                    }
                EXPECT_GE(found, 0) << "missing before the event: " << line << dump(all, event_at);
                if (found >= 0)
                    previous = found;
            }
        }
    }
    EXPECT_EQ(count_logs(OVRIX_LOG_PACKAGE_LOADED), 0u);
}

// A table whose CRC-32 is wrong reads as it is, after a line that names it.
TEST_F(SessionInit, TableWithAWrongCrcLoadsAfterALineThatNamesIt)
{
    Json::Value good = init_and_wait(path_argument(make_package(good_package_recipe())));
    Json::Value recipe = good_package_recipe();
    entry(recipe, "partition.bin")["table"]["crc"] = "bad";
    Json::Value event = init_and_wait(path_argument(make_package(recipe)));
    EXPECT_EQ(event["partitions"], good["partitions"]);
    EXPECT_EQ(event["commands"], good["commands"]);
    std::vector<uint8_t> table = make_table(entry(recipe, "partition.bin")["table"]);
    uint32_t stored = uint32_t(table[8]) | uint32_t(table[9]) << 8 | uint32_t(table[10]) << 16 |
                      uint32_t(table[11]) << 24;
    char line[128];
    snprintf(line, sizeof line, "partition.bin: BTPB table CRC-32 is 0x%08x, its bytes give 0x%08x; read as it is",
             stored, stored ^ 1);
    int at = position_of_log(line);
    EXPECT_GE(at, 0) << line;
    EXPECT_LT(at, position_of_event(OVRIX_EVENT_DOWNLOAD_INIT, 1));
    EXPECT_EQ(count_logs("initialized ovrix release package successfully."), 2u);
}

TEST_F(SessionInit, MissingFileAndEmptyMemoryBlockAreRefused)
{
    Json::Value event = init_and_wait(path_argument("/nonexistent/package.zip"));
    EXPECT_EQ(event.getMemberNames(), std::vector<std::string>{"event"});
    EXPECT_TRUE(log.has_log("Unable to open '/nonexistent/package.zip': No such file or directory"));

    std::vector<uint8_t> bytes = read_file(make_package(good_package_recipe()));
    Json::Value root;
    root["address"] = Json::UInt64(reinterpret_cast<uintptr_t>(bytes.data()));
    root["size"] = 0;
    event = init_and_wait(Json::FastWriter().write(root));
    EXPECT_EQ(event.getMemberNames(), std::vector<std::string>{"event"});
    EXPECT_TRUE(log.has_log("size(0), no package bytes given"));
}

TEST_F(SessionInit, ExtractionLinesNameTheSizeInItsUnit)
{
    struct Case {
        size_t size;
        const char* line;
    };
    const Case cases[] = {
        {1023, "extracting download.json (1023 Bytes)..."},
        {1024, "extracting download.json (1 KB)..."},
        {0x100000, "extracting download.json (1 MB)..."},
    };
    for (const Case& c : cases) {
        Json::Value recipe = good_package_recipe();
        Json::Value& plan = entry(recipe, "download.json");
        std::string text = Json::FastWriter().write(plan["json"]);
        text.resize(c.size, ' ');
        plan.removeMember("json");
        plan["text"] = text;
        Json::Value event = init_and_wait(path_argument(make_package(recipe)));
        EXPECT_TRUE(event.isMember("commands")) << c.line;
        EXPECT_TRUE(log.has_log(c.line)) << c.line;
    }
}

TEST_F(SessionInit, InitWhileASessionRunsIsRefusedButAnswered)
{
    std::string path = make_package(good_package_recipe());
    ASSERT_TRUE(init_and_wait(path_argument(path)).isMember("commands"));
    ASSERT_EQ(api.download_start("{}"), 0);
    ASSERT_FALSE(log.wait_for_event(OVRIX_EVENT_DOWNLOAD_START).text.empty());

    Json::Value refused = init_and_wait(path_argument(path));
    EXPECT_EQ(refused.getMemberNames(), std::vector<std::string>{"event"});
    EXPECT_TRUE(log.has_log(OVRIX_LOG_PACKAGE_REFUSED));

    ASSERT_EQ(api.download_stop(), 0);
    ASSERT_FALSE(log.wait_for_event(OVRIX_EVENT_DOWNLOAD_STOP).text.empty());
    EXPECT_TRUE(init_and_wait(path_argument(path)).isMember("commands"));
}

}  // namespace
