// Partition table images of the generate job, read back by read_package.py
// (struct, magic, CRC) and compared with the tables that the download tests'
// make_package.py builds from the same entries.
#include "release/images/images.h"
#include "release/layout/partition.h"
#include "support/release_tree.h"
#include "unit/release/release_unit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace {

// `ok` stays false unless both layout and generation succeed; `bytes` and `read` stay empty
// otherwise.
struct Table {
    bool ok = false;
    std::string output;
    std::string bytes;
    Json::Value read;  // by read_package.py
};

// pread reads from offset 0 upward without moving the descriptor's offset; the loop stops at end
// of file (0) or on an error (-1).
std::string file_bytes(int fd)
{
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, buffer, sizeof buffer, at)) > 0; at += n)
        bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
}

// Prepares product "p", opens the images of `sizes` (as /dev/null), lays out
// and generates the "partition" image in `format`.
Table generate(Json::Value documents, const char* format, const std::map<std::string, uint64_t>& sizes,
               const std::function<void(ReleaseConfig&)>& before_layout = {})
{
    Table table;
    // The template's second image gets the requested table format.
    documents["templates"][0]["images"][1]["format"] = format;
    Prepared prepared = prepare(documents, *generate_args());
    // A failed prepare is recorded and returns a Table that is not ok.
    if (!prepared.config) {
        ADD_FAILURE() << prepared.output;
        return table;
    }
    ReleaseConfig& config = *prepared.config;
    for (const auto& [name, size] : sizes)
        mark_opened(config, name, size);
    // The hook runs after the images are opened and before layout, so a case can replace a
    // descriptor or set flash ids.
    if (before_layout)
        before_layout(config);
    table.output = captured([&] {
        // The && skips image generation when the layout fails.
        table.ok = release_layout_partitions(config) && release_generate_image("partition", config, 1);
    });
    if (!table.ok)
        return table;
    // The stored table is read back, and its length must equal the image size the configuration
    // reports.
    table.bytes = file_bytes(release_stored_image(config, "partition")->fd.get());
    EXPECT_EQ(release_image_size(config, "partition"), table.bytes.size());
    ReleaseTree scratch;
    scratch.write("table.bin", table.bytes);
    // The bytes go to a scratch file because read_partition_table reads from a path.
    table.read = read_partition_table(scratch.path("table.bin"));
    return table;
}

// These sizes become the boot and system "vsize" values in the expected entries.
const std::map<std::string, uint64_t> BASE_IMAGES = {{"boot", 3000}, {"system", 5000}};

Json::Value with_nor0(const char* children, const char* nor0_vstart = nullptr)
{
    Json::Value documents = base_documents();
    Json::Value& nor0 = documents["layouts"][0]["partitions"][0];
    nor0["partitions"] = release_json(children);
    // Without a vstart argument, nor0 keeps whatever the base documents give it.
    if (nor0_vstart)
        nor0["vstart"] = nor0_vstart;
    return documents;
}

// The table that make_package.py builds from the entries read back.
std::string rebuilt(const Json::Value& read)
{
    Json::Value recipe;
    recipe["layout"] = read["magic"];
    recipe["entries"] = Json::Value(Json::arrayValue);
    for (Json::Value entry : read["entries"]) {
        // "name_padded" is a check made on reading, not a field that the rebuild takes as input.
        entry.removeMember("name_padded");
        recipe["entries"].append(entry);
    }
    return make_package_table(recipe);
}

TEST(ReleasePartitionTable, BothLayoutsHoldTheFlatListWithTheirMagicAndCrc)
{
    Json::Value documents = with_nor0(R"([{"name": "boot", "format": "raw", "size": "64KiB"},
        {"name": "system", "format": "raw", "size": "0", "vstart": "0x10000000"},
        {"name": "data", "format": "cust", "size": "-1"}])",
                                      "0x80000000");
    // Worked layout: boot takes 64 KiB (65536), so system starts at 65536 with size 8192, data
    // starts at 65536 + 8192 = 73728, and "-1" takes the rest, 16777216 - 73728 = 16703488. Data's
    // vstart is nor0's 0x80000000 plus 73728 = 2147557376, while system keeps its own 0x10000000.
    const char* expected = R"([
        {"name": "all", "type": "group", "start": 0, "size": 16777216, "vstart": -1, "vsize": 16777216, "depth": 0},
        {"name": "nor0", "type": "flash", "start": 0, "size": 16777216, "vstart": 2147483648, "vsize": 16777216,
         "depth": 1},
        {"name": "boot", "type": "raw", "start": 0, "size": 65536, "vstart": 2147483648, "vsize": 3000, "depth": 2},
        {"name": "system", "type": "raw", "start": 65536, "size": 8192, "vstart": 268435456, "vsize": 5000,
         "depth": 2},
        {"name": "data", "type": "cust", "start": 73728, "size": 16703488, "vstart": 2147557376,
         "vsize": 16703488, "depth": 2}])";
    struct {
        const char* format;
        const char* magic;
        size_t length;
    } cases[] = {{"aptb", "BTPA", 2188}, {"bptb", "BTPB", 16 + 88 * 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        Table table = generate(documents, c.format, BASE_IMAGES);
        ASSERT_TRUE(table.ok) << table.output;
        EXPECT_EQ(table.bytes.size(), c.length);
        EXPECT_EQ(table.read["magic"].asString(), c.magic);
        // The five entries are all, nor0, boot, system and data.
        EXPECT_EQ(table.read["count"].asInt(), 5);
        EXPECT_TRUE(table.read["crc_ok"].asBool());
        EXPECT_TRUE(table.read["zero_tail"].asBool());
        Json::Value entries = table.read["entries"];
        for (Json::Value& entry : entries) {
            EXPECT_TRUE(entry["name_padded"].asBool()) << entry;
            entry.removeMember("name_padded");
        }
        EXPECT_EQ(entries, release_json(expected)) << entries.toStyledString();
        // The table must match, byte for byte, what make_package.py builds from the same entries.
        EXPECT_TRUE(rebuilt(table.read) == table.bytes);
    }
}

TEST(ReleasePartitionTable, TypeTextsNamesAndCutsFollowTheEntry)
{
    // Forty bytes, which the table cuts to 31.
    std::string long_name(40, 'n');
    Json::Value documents = with_nor0(R"([{"name": "boot", "format": "raw", "size": "64KiB"},
        {"name": "system", "format": "raw", "size": "0"}])");
    documents["layouts"][0]["partitions"][0]["partitions"].append(
        release_json(R"({"name": ")" + long_name + R"(", "format": "a-type-of-twenty-chars", "size": "4KiB"})"));
    documents["products"][0]["flashes"].append(release_json(R"({"name": "emmc0", "flash": "emmc8m"})"));
    documents["flashes"].append(release_json(R"({"name": "emmc8m", "type": "EMMC", "pebSize": 512, "flashSize": "8MiB"})"));
    // The "part" areas of the new device appear with type "area" in the rows below.
    documents["layouts"][0]["partitions"].append(release_json(R"({"name": "emmc0", "format": "flash", "partitions": [
        {"name": "boot0", "format": "part", "size": "1MiB", "partitions": [{"name": "spl", "format": "raw", "size": "4KiB"}]},
        {"name": "user", "format": "part", "size": "-1"}]})"));
    struct {
        const char* what;
        std::function<void(ReleaseConfig&)> ids;
    } cases[] = {
        {"no flash ids (no flash information image)", {}},
        {"flash ids given",
         [](ReleaseConfig& config) {
             config.doc["flashes"][0]["id"] = 0;
             // A 13-digit id, longer than the type text can hold.
             config.doc["flashes"][1]["id"] = Json::Int64(1234567890123);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* format : {"aptb", "bptb"}) {
            SCOPED_TRACE(format);
            Table table = generate(documents, format, BASE_IMAGES, c.ids);
            ASSERT_TRUE(table.ok) << table.output;
            std::vector<std::string> rows;
            for (const Json::Value& e : table.read["entries"])
                rows.push_back(e["name"].asString() + "|" + e["type"].asString() + "|" + e["depth"].asString());
            // The second case is the one that has a hook, so the hook's presence tells which rows
            // to expect.
            bool ids = static_cast<bool>(c.ids);
            std::vector<std::string> expected = {
                "all|group|0",
                ids ? std::string("nor0|flash") + '\0' + "0|1" : "nor0|flash|1",
                "boot|raw|2",
                "system|raw|2",
                long_name.substr(0, 31) + "|a-type-of-twent|2",
                // cut to 15 bytes: "flash", NUL and nine of the id's thirteen digits
                ids ? std::string("emmc0|flash") + '\0' + "123456789|1" : "emmc0|flash|1",
                "boot0|area|2",
                "spl|raw|3",
                "user|area|2",
            };
            EXPECT_EQ(rows, expected);
            EXPECT_TRUE(rebuilt(table.read) == table.bytes);
        }
    }
}

TEST(ReleasePartitionTable, AptbHoldsThirtyTwoEntriesAndThirtyTwoBitValues)
{
    // `count` raw partitions of 4 KiB named p0, p1 and so on; with "all" and nor0 added, 30 give
    // 32 entries and 31 give 33.
    auto children = [](int count) {
        std::string list = "[";
        for (int i = 0; i < count; ++i)
            list += std::string(i ? "," : "") + R"({"name": "p)" + std::to_string(i) + R"(", "format": "raw", "size": "4KiB"})";
        return list + "]";
    };
    Json::Value big_flash = with_nor0(R"([{"name": "boot", "format": "raw", "size": "64KiB"}])");
    // 8 GiB is 8 << 30 bytes, more than a 32-bit field can hold.
    big_flash["flashes"][0]["flashSize"] = "8GiB";
    Json::Value big_and_full = with_nor0(children(31).c_str());
    big_and_full["flashes"][0]["flashSize"] = "8GiB";
    struct {
        const char* what;
        Json::Value documents;
        bool aptb;  // the aptb table is made; the bptb table always is
        const char* line;
    } cases[] = {
        {"32 entries", with_nor0(children(30).c_str()), true, ""},
        {"33 entries", with_nor0(children(31).c_str()), false, "error: too many partition tables defined.\n"},
        {"an 8 GiB flash", big_flash, false,
         "error: partition \"all\" does not fit the 32-bit fields of an aptb table.\n"},
        {"33 entries on an 8 GiB flash: the count is told", big_and_full, false,
         "error: too many partition tables defined.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No images are opened, since these cases turn only on entry count and field width.
        Table aptb = generate(c.documents, "aptb", {});
        EXPECT_EQ(aptb.ok, c.aptb) << aptb.output;
        if (!c.aptb) {
            // Each error line in the output is indented by two spaces.
            EXPECT_NE(aptb.output.find(std::string("  ") + c.line), std::string::npos) << aptb.output;
            EXPECT_NE(aptb.output.find("  error: generate aptb image \"partition\" failed.\n"), std::string::npos);
        }
        // The bptb table is made in every case, so it shows the limits belong to aptb alone.
        Table bptb = generate(c.documents, "bptb", {});
        ASSERT_TRUE(bptb.ok) << bptb.output;
        // Entry 0 is "all", whose size is the whole flash.
        EXPECT_EQ(bptb.read["entries"][0]["size"].asUInt64(), c.documents["flashes"][0]["flashSize"] == "8GiB"
                                                                  ? 8ull << 30
                                                                  : 16ull << 20);
    }
}

// A sparse image: its header says 32 blocks of 4096 bytes, its file holds
// the header and one skipped run.
std::string sparse_file(uint32_t blocks)
{
    std::string bytes(28 + 12, '\0');
    // put writes `value` little-endian, low byte first, into `width` bytes starting at `at`.
    auto put = [&](size_t at, uint64_t value, size_t width) {
        for (size_t i = 0; i < width; ++i)
            bytes[at + i] = static_cast<char>(value >> (8 * i));
    };
    put(0, 0xed26ff3a, 4);
    put(4, 1, 2);
    // The 28 and 12 here match the lengths of the two parts of the 40-byte string.
    put(8, 28, 2);
    put(10, 12, 2);
    put(12, 4096, 4);
    // The block count appears both in the header and in the single run, so the image expands to
    // blocks * 4096 bytes: 2 gives 8192 and 32 gives 131072.
    put(16, blocks, 4);
    put(20, 1, 4);
    put(28, 0xCAC3, 2);
    put(32, blocks, 4);
    put(36, 12, 4);
    return bytes;
}

TEST(ReleasePartitionTable, AnImageLargerThanItsPartitionWritesNoTable)
{
    ReleaseTree scratch;
    struct {
        const char* what;
        std::string system;  // the bytes of the system image, flashed into an 8 KiB partition
        bool fits;
    } cases[] = {
        {"a plain image of the partition's size", std::string(8192, 'x'), true},
        {"a plain image one byte larger", std::string(8193, 'x'), false},
        {"a sparse image expanding to 8 KiB", sparse_file(2), true},
        {"a small sparse image expanding to 128 KiB", sparse_file(32), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value documents = with_nor0(R"([{"name": "boot", "format": "raw", "size": "64KiB"},
            {"name": "system", "format": "raw", "size": "8KiB"}, {"name": "data", "format": "cust", "size": "-1"}])");
        scratch.write("system.img", c.system);
        // Only boot is marked opened; the system image's descriptor is put in place before layout
        // so its real bytes are measured.
        Table table = generate(documents, "bptb", {{"boot", 3000}}, [&](ReleaseConfig& config) {
            config.store.put(*release_image_index(config, "system"),
                             UniqueFd(open(scratch.path("system.img").c_str(), O_RDONLY | O_CLOEXEC)));
        });
        EXPECT_EQ(table.ok, c.fits) << table.output;
        if (c.fits) {
            // Entry 3 is system; for the sparse case its vsize is the 40-byte file length, not the
            // 8192 bytes it expands to.
            EXPECT_EQ(table.read["entries"][3]["vsize"].asUInt64(), c.system.size());
            EXPECT_EQ(table.read["entries"][4]["vsize"], table.read["entries"][4]["size"]);  // "cust"
        } else {
            // Offset 2 means the generation message opens the output after its two-space indent,
            // so the layout printed nothing and the failure came while making the table.
            EXPECT_EQ(table.output.find("Generating bptb image"), 2u) << table.output;
            EXPECT_NE(table.output.find("error: partition \"system\" too small to hold image with id \"system\".\n"),
                      std::string::npos)
                << table.output;
        }
    }
}

}  // namespace
