// Loading a release package and reading its entries, from a file and from memory.
#include "core/events.h"
#include "download/package.h"
#include "download/plan.h"
#include "download/plan_source.h"
#include "output_capture.h"
#include "support/line_names.h"
#include "unit/download/package_fixture.h"

#include <gtest/gtest.h>

#include <ovrix.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace {

class Package : public ::testing::Test {
protected:
    // Each test ends by releasing the package, so no load carries into the next test.
    void TearDown() override { download_package_release(); }

    // An address and size of 0 load from the path.
    bool load_file(const std::string& path) { return loaded(download_package_load(path, 0, 0)); }
    bool load_memory(const std::vector<uint8_t>& bytes)
    {
        // An empty path with the block's address and size loads from memory.
        return loaded(download_package_load("", reinterpret_cast<uintptr_t>(bytes.data()), bytes.size()));
    }
    // The init event of a good load, as the host reads it.
    bool loaded(bool good)
    {
        // Only a good load has an init event to read; a failed one leaves `result` null so tests
        // can tell.
        result = good ? json_of(download_init_event_text()) : Json::Value();
        return good;
    }

    Json::Value result;
};

TEST_F(Package, LoadReportsThePlanWithImageSizesAndThePartitions)
{
    std::string path = make_package(good_package_recipe());
    std::vector<uint8_t> bytes = read_file(path);
    // The same checks run on a file load and a memory load of the same bytes; releasing at the end
    // of each pass lets the next load start fresh.
    for (bool memory : {false, true}) {
        result = Json::Value();
        ASSERT_TRUE(memory ? load_memory(bytes) : load_file(path)) << memory;
        const Json::Value& commands = result["commands"];
        ASSERT_EQ(commands.size(), 4u);
        // Only commands whose image is in the package carry imageSize: the flash (1000) and the
        // call (300, found under 2020.01.01/); progress has no image and dump.bin is absent.
        EXPECT_FALSE(commands[0].isMember("imageSize"));
        EXPECT_EQ(commands[1]["imageSize"].asUInt(), 1000u);
        EXPECT_EQ(commands[2]["imageSize"].asUInt(), 300u);
        EXPECT_FALSE(commands[3].isMember("imageSize"));
        ASSERT_EQ(result["partitions"].size(), 1u);
        EXPECT_EQ(result["partitions"][0]["name"].asString(), "all");
        EXPECT_EQ(result["partitions"][0]["size"].asInt64(), 1048576);
        // The recipe's vsize of -1 is reported as -1.
        EXPECT_EQ(result["partitions"][0]["vsize"].asInt64(), -1);
        EXPECT_EQ(package_partition_table().layout, PartitionLayout::BTPB);
        download_package_release();
    }
}

TEST_F(Package, LoadFailsOnBadPackages)
{
    struct Case {
        const char* what;
        std::function<void(Json::Value&)> change;
    };
    // Returns the named recipe entry, appending an empty one when none matches so a change still
    // has an entry to land on.
    auto entry = [](Json::Value& recipe, const std::string& name) -> Json::Value& {
        for (Json::Value& e : recipe["entries"])
            if (e["name"].asString() == name)
                return e;
        return recipe["entries"].append(Json::Value(Json::objectValue));
    };
    // Rebuilds the entry list without the named one.
    auto remove = [](Json::Value& recipe, const std::string& name) {
        Json::Value kept(Json::arrayValue);
        for (const Json::Value& e : recipe["entries"])
            if (e["name"].asString() != name)
                kept.append(e);
        recipe["entries"] = kept;
    };
    // Each case breaks one part of the good recipe: the zip itself, a needed entry, the plan's
    // JSON, the table header, a CRC-32 or a declared size.
    const Case cases[] = {
        {"not a zip", [](Json::Value& s) { s["broken"]["not_zip"] = true; }},
        {"truncated zip", [](Json::Value& s) { s["broken"]["truncate"] = -100; }},
        {"no download.json", [&](Json::Value& s) { remove(s, "download.json"); }},
        {"no partition.bin", [&](Json::Value& s) { remove(s, "partition.bin"); }},
        {"missing image", [&](Json::Value& s) { remove(s, "boot.img"); }},
        {"image only at the root", [&](Json::Value& s) { entry(s, "2020.01.01/loader.bin")["name"] = "loader.bin"; }},
        {"plan not an array", [&](Json::Value& s) { entry(s, "download.json")["json"] = json_of(R"({"a": 1})"); }},
        {"plan member of the wrong type",
         [&](Json::Value& s) { entry(s, "download.json")["json"][1]["weight"] = "ten"; }},
        {"plan that does not parse", [&](Json::Value& s) {
             Json::Value& e = entry(s, "download.json");
             e.removeMember("json");
             e["text"] = "[{\"command\": ";
         }},
        {"table with a bad magic", [&](Json::Value& s) { entry(s, "partition.bin")["table"]["magic"] = 1; }},
        {"table with a bad count", [&](Json::Value& s) { entry(s, "partition.bin")["table"]["count"] = 2; }},
        {"BTPA table of 4 KiB with count 33", [&](Json::Value& s) {
             // 33 entries exceed the 32 slots even though 4096 bytes are present.
             entry(s, "partition.bin")["table"] = json_of(R"({"layout": "BTPA", "count": 33, "length": 4096})");
         }},
        {"plan whose bytes do not match their CRC-32", [](Json::Value& s) { s["broken"]["bad_crc"] = "download.json"; }},
        {"table whose bytes do not match their CRC-32", [](Json::Value& s) { s["broken"]["bad_crc"] = "partition.bin"; }},
        {"image whose size does not fit",
         [](Json::Value& s) { s["broken"]["entry_size"] = json_of(R"({"name": "boot.img", "uncompressed": 4000000000})"); }},
        {"stored image whose size does not fit", [](Json::Value& s) {
             // Declares 301 bytes for the 300-byte stored loader.
             s["broken"]["entry_size"] = json_of(R"({"name": "2020.01.01/loader.bin", "uncompressed": 301})");
         }},
        {"table whose size does not fit", [](Json::Value& s) {
             s["broken"]["entry_size"] = json_of(R"({"name": "partition.bin", "uncompressed": 3000000000})");
         }},
    };
    // Each broken package must fail from a file and from memory alike and report no init event.
    for (const Case& c : cases) {
        Json::Value recipe = good_package_recipe();
        c.change(recipe);
        std::string path = make_package(recipe);
        result = Json::Value();
        EXPECT_FALSE(load_file(path)) << c.what;
        EXPECT_FALSE(load_memory(read_file(path))) << c.what << " (memory)";
        EXPECT_TRUE(result.isNull()) << c.what;
        // With no package loaded, prepare has nothing to start.
        EXPECT_FALSE(download_prepare_commands(Json::Value(), {})) << c.what;
    }
}

// Images are checked when they are read: a stored one with an inverted byte,
// a compressed one whose CRC-32 was changed.
TEST_F(Package, ImagesThatDoNotMatchTheirCrcAreNotExtracted)
{
    struct Case {
        const char* entry;
        const char* broken;
    };
    const Case cases[] = {
        {"2020.01.01/loader.bin", R"({"flip_byte": {"name": "2020.01.01/loader.bin", "offset": 299}})"},
        {"boot.img", R"({"bad_crc": "boot.img"})"},
    };
    // The load succeeds in each case, since CRC-32 is checked only as an entry is extracted, to a
    // descriptor or to memory.
    for (const Case& c : cases) {
        Json::Value recipe = good_package_recipe();
        recipe["broken"] = json_of(c.broken);
        std::string path = make_package(recipe);
        std::vector<uint8_t> bytes = read_file(path);
        for (bool memory : {false, true}) {
            SCOPED_TRACE(std::string(c.entry) + (memory ? " (memory)" : ""));
            ASSERT_TRUE(memory ? load_memory(bytes) : load_file(path));
            ASSERT_TRUE(download_prepare_commands(Json::Value(), {}));
            int fd = memfd_create("entry", 0);
            ASSERT_GE(fd, 0);
            std::string error;
            EXPECT_FALSE(package_extract_to_fd(c.entry, fd, error));
            // rfind from position 0 tests that the error starts with this text.
            EXPECT_EQ(error.rfind("its bytes do not match their CRC-32 (0x", 0), 0u) << error;
            close(fd);
            PackageBuffer buffer;
            EXPECT_FALSE(zip_extract_to_memory(c.entry, buffer));
            // Released each pass so the memory load does not start with the file's package.
            download_package_release();
        }
    }
}

// Entries the zip reader refuses from their headers, or that hold more than
// they declare, fail the load with a line naming them.
TEST_F(Package, EntriesTheZipReaderRefusesFailTheLoad)
{
    struct Case {
        const char* entry;
        const char* broken;
    };
    // Methods 12 and 14 are refused from the headers alone; the other two entries hold more bytes
    // than they declare.
    const Case cases[] = {
        {"boot.img", R"({"method": {"name": "boot.img", "method": 12}})"},
        {"download.json", R"({"method": {"name": "download.json", "method": 14}})"},
        {"2020.01.01/loader.bin", R"({"declared": {"name": "2020.01.01/loader.bin", "uncompressed": 299}})"},
        {"partition.bin", R"({"declared": {"name": "partition.bin", "uncompressed": 50}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.broken);
        Json::Value recipe = good_package_recipe();
        recipe["broken"] = json_of(c.broken);
        std::string path = make_package(recipe);
        std::vector<uint8_t> bytes = read_file(path);
        for (bool memory : {false, true}) {
            OutputCapture capture;
            bool loaded = memory ? load_memory(bytes) : load_file(path);
            std::string output = capture.take();
            EXPECT_FALSE(loaded) << memory;
            // The output must hold a line naming the refused entry, for both kinds of load.
            EXPECT_TRUE(a_line_names(lines_of(output), {c.entry})) << memory << "\n" << output;
        }
    }
}

// An image that inflates past its declared size loads (its headers hold
// together), but its extraction stops at that size and fails.
TEST_F(Package, AnImageIsNeverExtractedPastItsDeclaredSize)
{
    Json::Value recipe = good_package_recipe();
    // boot.img holds 1000 bytes but declares 500; its headers agree with each other, so the load
    // passes and reports 500.
    recipe["broken"] = json_of(R"({"declared": {"name": "boot.img", "uncompressed": 500}})");
    ASSERT_TRUE(load_file(make_package(recipe)));
    EXPECT_EQ(result["commands"][1]["imageSize"].asUInt(), 500u);
    ASSERT_TRUE(download_prepare_commands(Json::Value(), {}));
    int fd = memfd_create("entry", 0);
    ASSERT_GE(fd, 0);
    std::string error;
    EXPECT_FALSE(package_extract_to_fd("boot.img", fd, error));
    EXPECT_FALSE(error.empty());
    // Whatever was written before the stop stays within the declared 500 bytes.
    EXPECT_LE(lseek(fd, 0, SEEK_END), 500);
    close(fd);
    PackageBuffer buffer;
    EXPECT_FALSE(zip_extract_to_memory("boot.img", buffer));
}

TEST_F(Package, LoadRefusesAMissingFileAndAnEmptyMemoryBlock)
{
    EXPECT_FALSE(load_file("/nonexistent/package.zip"));
    std::vector<uint8_t> bytes = read_file(make_package(good_package_recipe()));
    // A zero size or a zero address is refused even when the other argument is real.
    EXPECT_FALSE(download_package_load("", reinterpret_cast<uintptr_t>(bytes.data()), 0));
    EXPECT_FALSE(download_package_load("", 0, bytes.size()));
}

TEST_F(Package, PrepareReloadsTheLoadedPackageUntilItIsReleased)
{
    std::vector<uint8_t> bytes = read_file(make_package(good_package_recipe()));
    // Nothing is loaded yet, so there is nothing to prepare.
    EXPECT_FALSE(download_prepare_commands(Json::Value(), {}));
    ASSERT_TRUE(load_memory(bytes));
    // With these options the productionOnly flash drops out, the progress total loses its weight
    // of 10 (40 to 30), and a reboot is appended, leaving progress, call, upload and reboot.
    ASSERT_TRUE(download_prepare_commands(Json::Value(), {true, false, false}));
    const PlanStore& plan = download_plan();
    ASSERT_EQ(plan.size(), 4u);
    EXPECT_EQ(command_text(plan.command(1), "command"), "call");
    EXPECT_EQ(command_text(plan.command(3), "command"), "reboot");
    EXPECT_EQ(command_uint64(plan.command(0), "value"), 30u);
    PackageEntry entry;
    EXPECT_TRUE(package_find_entry("boot.img", entry));

    // Release empties the plan and the entries, after which prepare fails again.
    download_package_release();
    EXPECT_EQ(download_plan().size(), 0u);
    EXPECT_FALSE(package_find_entry("boot.img", entry));
    EXPECT_FALSE(download_prepare_commands(Json::Value(), {}));
}

// The start reads the package again: it runs the plan that the load read and
// reported to the host, or none. A package replaced in between starts
// nothing, and the line says why.
TEST_F(Package, PrepareRunsOnlyThePlanThatWasLoaded)
{
    std::string path = make_package(good_package_recipe());
    ASSERT_TRUE(load_file(path));
    Json::Value other = good_package_recipe();
    // The replacement differs only in one command's group, yet prepare refuses it because it is
    // not the plan the load reported, and prints a line naming download.json.
    other["entries"][0]["json"][1]["group"] = "H";
    ASSERT_EQ(rename(make_package(other).c_str(), path.c_str()), 0);
    OutputCapture capture;
    EXPECT_FALSE(download_prepare_commands(Json::Value(), {}));
    EXPECT_TRUE(line_names(capture.take(), "download.json"));
    EXPECT_EQ(download_plan().size(), 0u);

    // Loading the replacement makes it the reported plan, so prepare then succeeds.
    ASSERT_TRUE(load_file(path));
    EXPECT_TRUE(download_prepare_commands(Json::Value(), {}));
}

// A production-mode run takes a prepared plan as it stands, entries and all,
// and a plan of no commands whenever none stands: before a package, after a
// load alone, after a start that failed, after the release.
TEST_F(Package, AProductionRunTakesOnlyAPreparedPlan)
{
    // Commands of the production source, expected to be 0 whenever no prepared plan stands.
    auto commands = [] { return production_plan_source().command_count(); };
    std::string path = make_package(good_package_recipe());
    EXPECT_EQ(commands(), 0u);
    ASSERT_TRUE(load_file(path));
    EXPECT_EQ(commands(), 0u);
    uint64_t size = 0;
    // Entry sizes are unavailable from it until prepare too.
    EXPECT_FALSE(production_plan_source().entry_size("boot.img", size));

    ASSERT_TRUE(download_prepare_commands(Json::Value(), {true, false, true}));
    ASSERT_EQ(commands(), download_plan().size());
    // The production source is the prepared plan itself, reboot last.
    EXPECT_EQ(command_text(production_plan_source().command(commands() - 1), "command"), "reboot");
    EXPECT_TRUE(production_plan_source().entry_size("boot.img", size));
    EXPECT_EQ(size, 1000u);

    Json::Value other = good_package_recipe();
    other["entries"][0]["json"][1]["group"] = "H";
    ASSERT_EQ(rename(make_package(other).c_str(), path.c_str()), 0);
    OutputCapture capture;
    // The failed prepare also drops what the earlier prepare left.
    EXPECT_FALSE(download_prepare_commands(Json::Value(), {}));
    EXPECT_EQ(commands(), 0u);

    ASSERT_TRUE(load_file(path));
    ASSERT_TRUE(download_prepare_commands(Json::Value(), {}));
    EXPECT_GT(commands(), 0u);
    download_package_release();
    // Release empties the production source again.
    EXPECT_EQ(commands(), 0u);
}

TEST_F(Package, EntriesCanBeFoundAndExtracted)
{
    Json::Value recipe = good_package_recipe();
    std::string path = make_package(recipe);
    std::vector<uint8_t> bytes = read_file(path);
    for (bool memory : {false, true}) {
        ASSERT_TRUE(memory ? load_memory(bytes) : load_file(path));
        ASSERT_TRUE(download_prepare_commands(Json::Value(), {}));

        PackageEntry entry;
        ASSERT_TRUE(package_find_entry("boot.img", entry));
        EXPECT_EQ(entry.size, 1000u);
        EXPECT_FALSE(entry.stored);
        // Names match exactly, so a different case finds nothing.
        EXPECT_FALSE(package_find_entry("BOOT.IMG", entry));

        PackageBuffer buffer;
        ASSERT_TRUE(zip_extract_to_memory("boot.img", buffer));
        ASSERT_EQ(buffer.size, 1000u);
        // The test expects boot.img as 1000 bytes of 0x5a, as the script writes it.
        EXPECT_EQ(std::vector<uint8_t>(buffer.data.get(), buffer.data.get() + 1000),
                  std::vector<uint8_t>(1000, 0x5a));
        EXPECT_FALSE(zip_extract_to_memory("absent.img", buffer));

        int fd = memfd_create("entry", 0);
        ASSERT_GE(fd, 0);
        std::string error;
        // The stored loader is found by its full path under the version folder and extracts to its
        // 300 bytes.
        ASSERT_TRUE(package_extract_to_fd("2020.01.01/loader.bin", fd, error)) << error;
        EXPECT_EQ(lseek(fd, 0, SEEK_END), 300);
        close(fd);
        download_package_release();
    }
}

// One plan in several layouts: the plain ones are read a command at a time,
// the others whole. The host's event is the event writer's text of the whole
// document, and the prepared plan is the same, whatever the layout.
TEST_F(Package, EveryLayoutOfAPlanLoadsAsTheWholeDocument)
{
    const std::string odd = R"({"command": "require", "name": "a]}\"[{b", "value": "\u00e9\ud83d\ude00", )"
                            R"("group": "", "extra": [1, [2, {"x": "/*"}], {}]})";
    // The same plan as the recipe's, with the odd command's escapes written as raw UTF-8.
    const std::string compact =
        R"([{"command":"progress","name":"total","value":40,"group":""},)"
        R"({"command":"flash","partition":"boot","image":"boot.img","weight":10,"group":"G","productionOnly":true},)"
        R"({"command":"call","image":"loader.bin","version-bootrom":"2020.01.01","group":""},)"
        R"({"command":"upload","partition":"all","image":"dump.bin","weight":30,"group":"U"},)"
        R"({"command":"require","name":"a]}\"[{b","value":"é😀","group":"","extra":[1,[2,{"x":"/*"}],{}]}])";
    // Adds a byte-order mark, CRLF line ends, tabs, and line and block comments, some holding
    // brackets or braces.
    const std::string commented =
        "\xEF\xBB\xBF// plan ]\r\n[\r\n\t/* first ] } */ {\"command\": \"progress\", \"name\": \"total\", "
        "\"value\": 40, \"group\": \"\"},\r\n\t{\"command\": \"flash\", \"partition\": \"boot\", \"image\": "
        "\"boot.img\", \"weight\": 10, \"group\": \"G\", \"productionOnly\": true} // boot ]\r\n\t, "
        "{\"command\": \"call\", \"image\": \"loader.bin\", \"version-bootrom\": \"2020.01.01\", \"group\": \"\"},"
        "{\"command\": \"upload\", \"partition\": \"all\", \"image\": \"dump.bin\", \"weight\": 30, "
        "\"group\": \"U\" /* } */},\r\n\t" + odd + "\r\n]\r\n// end";
    std::string trailing_comma = compact;
    // Inserted before the closing bracket, giving a comma after the last command.
    trailing_comma.insert(trailing_comma.size() - 1, ",");
    // Text after the array, as in compact + " and more", still loads; the empty text selects the
    // recipe's own json form with the odd command appended.
    const std::string texts[] = {compact, commented, trailing_comma, compact + " and more", ""};

    Json::Value partitions = json_of(
        R"([{"name": "all", "type": "part", "start": 0, "size": 1048576, "vstart": -1, "vsize": -1, "depth": 0}])");
    std::vector<std::string> first_prepared;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.empty() ? "styled" : text);
        Json::Value recipe = good_package_recipe();
        Json::Value& plan = recipe["entries"][0];
        if (!text.empty()) {
            plan.removeMember("json");
            plan["text"] = text;
        } else {
            plan["json"].append(json_of(odd));
        }
        std::string path = make_package(recipe);
        ASSERT_TRUE(download_package_load(path, 0, 0));

        Json::Value document(Json::objectValue);
        std::string error;
        // The expected commands come from plan_parse of the same text, then gain the imageSize
        // values the load adds.
        ASSERT_TRUE(plan_parse(text.empty() ? Json::FastWriter().write(plan["json"]) : text,
                               document["commands"], error))
            << error;
        document["commands"][1]["imageSize"] = 1000;
        document["commands"][2]["imageSize"] = 300;
        document["event"] = OVRIX_EVENT_DOWNLOAD_INIT;
        document["partitions"] = partitions;
        // The host's event must equal the event writer's text of this document.
        EXPECT_EQ(download_init_event_text(), event_text(document));

        // Every layout must prepare to the same five commands: four of the plan's five remain and
        // a reboot is appended.
        ASSERT_TRUE(download_prepare_commands(Json::Value(), {true, false, false}));
        std::vector<std::string> prepared;
        for (size_t i = 0; i < download_plan().size(); ++i)
            prepared.emplace_back(download_plan().text(i));
        EXPECT_EQ(prepared.size(), 5u);
        if (first_prepared.empty())
            first_prepared = prepared;
        EXPECT_EQ(prepared, first_prepared);
        download_package_release();
    }
}

}  // namespace
