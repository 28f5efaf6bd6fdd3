// Release packages generated through libovrix.so, read back with Python's
// zipfile and loaded by the download side; bad input fails the job and
// leaves no output.
#include "support/engine_fixture.h"
#include "support/file_size_limit.h"
#include "support/line_names.h"
#include "support/ovrix_host.h"
#include "support/release_firmware.h"
#include "support/release_tree.h"
#include "unit/download/package_fixture.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The sample tree whose images have a known modification time.
void sample(ReleaseTree& tree, int seed = 1)
{
    // Each call builds the sample from its seed. Different seeds give different image bytes, which
    // the generation test relies on.
    tree.add_sample(seed);
    // The walk also visits folders, so folders get the same times as files. Every image's
    // modification time is then one fixed value, and the package's entry times can be predicted.
    for (const auto& entry : fs::recursive_directory_iterator(tree.path("images"))) {
        // The first element sets the access time and the second the modification time. Both get
        // the same seconds with zero nanoseconds. Flag 0 follows symbolic links.
        struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, entry.path().c_str(), times, 0), 0);
    }
}

// The plan of the sample tree: weights from its layout (NOR, 16 MiB).
const char* const SAMPLE_PLAN = R"([
    {"command": "require", "group": "0", "name": "product", "value": "demo"},
    {"command": "progress", "group": "0", "name": "weight", "value": 17080320},
    {"command": "call", "group": "0", "image": "flasher.bin"},
    {"command": "partition", "group": "0", "image": "finf.bin"},
    {"command": "partition", "group": "0", "image": "partition.bin"},
    {"command": "flash", "group": "1", "image": "boot.bin", "partition": "bootloader", "weight": 69632},
    {"command": "flash", "group": "1", "image": "system.img", "partition": "system", "weight": 16384},
    {"command": "flash", "group": "1", "image": "data.img", "partition": "data", "weight": 16928768},
    {"command": "erase", "group": "2", "partition": "env", "weight": 65536},
    {"command": "reboot", "group": "2"}])";

// Its partition table: the flash device is the first of the flash
// information image, data takes what the others leave (automatic size) and,
// being "cust", counts as used whole.
const char* const SAMPLE_TABLE = R"([
    {"name": "all", "type": "group", "start": 0, "size": 16777216, "vstart": -1, "vsize": 16777216, "depth": 0},
    {"name": "nor0", "type": "flash\u00000", "start": 0, "size": 16777216, "vstart": 2147483648, "vsize": 16777216,
     "depth": 1},
    {"name": "bootloader", "type": "raw", "start": 0, "size": 65536, "vstart": 2147483648, "vsize": 3000,
     "depth": 2},
    {"name": "system", "type": "raw", "start": 65536, "size": 8192, "vstart": 2147549184, "vsize": 5000,
     "depth": 2},
    {"name": "data", "type": "cust", "start": 73728, "size": 16637952, "vstart": 2147557376, "vsize": 16637952,
     "depth": 2},
    {"name": "env", "type": "raw", "start": 16711680, "size": 65536, "vstart": 2164195328, "vsize": 65536,
     "depth": 2}])";

// Runs the release and download jobs through the engine host. Each helper hands back the job's
// event document, so the tests compare whole documents rather than single members.
class ReleasePackages : public EngineFixture {
protected:
    // Generates product "demo", variant "std", from the tree's root into `output`. The caller
    // checks the event, because the failure tests expect an error document here.
    HostEvent generate(const ReleaseTree& tree, const std::string& output)
    {
        Json::Value args;
        args["path"] = tree.root();
        args["product"] = "demo";
        args["variant"] = "std";
        args["output"] = output;
        // A successful generation answers exactly {"event": 8}; any other member means the job
        // failed.
        return run(api.release_generate, args, OVRIX_EVENT_RELEASE_GENERATE);
    }
    // RSA keys in the tree's key folder; the job's event is checked.
    void generate_keys(const ReleaseTree& tree)
    {
        Json::Value keygen;
        keygen["path"] = tree.root();
        keygen["keyAlg"] = "rsa";
        // The keygen job's whole answer must be {"event": 11}. An error member would make the
        // documents differ and stop the test.
        ASSERT_EQ(run(api.release_keygen, keygen, OVRIX_EVENT_RELEASE_KEYGEN).json, release_json(R"({"event": 11})"));
    }
    // The document of OVRIX_EVENT_DOWNLOAD_INIT for a package, "event" removed.
    Json::Value load(const std::string& package)
    {
        // The package path goes to the init job as its argument document. The event member is
        // removed so two loads of equal packages compare equal.
        HostEvent e = run(api.download_init, release_json(path_argument(package)), OVRIX_EVENT_DOWNLOAD_INIT);
        e.json.removeMember("event");
        return e.json;
    }
};

// Takes the entries by value, so removing a member from each leaves the caller's document
// unchanged. An empty or null value has no elements and comes back as it was.
Json::Value without(Json::Value entries, const char* member)
{
    for (Json::Value& entry : entries)
        entry.removeMember(member);
    return entries;
}

TEST_F(ReleasePackages, TheSampleTreeGivesThePackageTheDownloadSideReads)
{
    ReleaseTree tree;
    sample(tree);
    std::string output = tree.beside("release.zip");
    HostEvent e = generate(tree, output);
    ASSERT_EQ(e.json, release_json(R"({"event": 8})")) << e.text;

    // read_package reports each zip entry's method, offset, CRC check, digest, size and time, plus
    // the parsed plan and table.
    Json::Value package = read_package(output);
    std::vector<std::string> names;
    for (const Json::Value& entry : package["entries"]) {
        SCOPED_TRACE(entry["name"].asString());
        names.push_back(entry["name"].asString());
        EXPECT_EQ(entry["method"].asString(), "deflated");
        // Every entry's offset must be a multiple of 4, for images and generated files alike.
        EXPECT_EQ(entry["offset"].asUInt64() % 4, 0u);
        EXPECT_TRUE(entry["crc_ok"].asBool());
        std::string input = tree.path("images/" + entry["name"].asString());
        // The package stores the flasher at its top level, while its source sits in the boot ROM
        // version's folder.
        if (entry["name"] == "flasher.bin")
            input = tree.path("images/2021.10.16/flasher.bin");
        if (!fs::exists(input))
            continue;  // generated: the plan and the table
        // A stored entry must hold the source file's exact bytes, checked by SHA-256 digest.
        EXPECT_EQ(entry["sha256"].asString(), sha256_hex(read_file_bytes(input)));
        // Zip times are local calendar fields. The expected list is built by converting the fixed
        // modification time with localtime_r, in the order year, month, day, hour, minute, second.
        time_t mtime = 1600000000;
        struct tm local;
        localtime_r(&mtime, &local);
        // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1.
        EXPECT_EQ(entry["time"], release_json("[" + std::to_string(local.tm_year + 1900) + "," +
                                               std::to_string(local.tm_mon + 1) + "," + std::to_string(local.tm_mday) +
                                               "," + std::to_string(local.tm_hour) + "," +
                                               std::to_string(local.tm_min) + "," + std::to_string(local.tm_sec) + "]"));
    }
    // Eight entries in this order. Besides the five image files, download.json and partition.bin
    // come from the plan and the table, and firmware.bin is the firmware stream.
    EXPECT_EQ(names, (std::vector<std::string>{"boot.bin", "data.img", "download.json", "finf.bin", "firmware.bin",
                                               "flasher.bin", "partition.bin", "system.img"}));
    // The plan's progress weight is the sum of the flash and erase weights: 69632 + 16384 +
    // 16928768 + 65536 = 17080320.
    EXPECT_EQ(package["download"], release_json(SAMPLE_PLAN)) << package["download"].toStyledString();
    EXPECT_EQ(package["table"]["magic"].asString(), "BTPB");
    EXPECT_TRUE(package["table"]["crc_ok"].asBool());
    EXPECT_TRUE(package["table"]["zero_tail"].asBool());
    // The padded names are dropped before comparing. In the table, each partition starts where the
    // previous one ends (0, 65536, 73728, 16711680), and env ends at 16777216, the flash size.
    // Each vstart is 2147483648 plus the start, for example 2147483648 + 73728 = 2147557376.
    EXPECT_EQ(without(package["table"]["entries"], "name_padded"), release_json(SAMPLE_TABLE));

    // The download side loads it: the plan with each image's size, and the table.
    Json::Value loaded = load(output);
    // The download side adds imageSize to every command naming an image, taken from that entry's
    // size. Commands without an image, such as progress, erase and reboot, stay as they are.
    Json::Value commands = release_json(SAMPLE_PLAN);
    for (Json::Value& command : commands)
        if (command.isMember("image"))
            for (const Json::Value& entry : package["entries"])
                if (entry["name"] == command["image"])
                    command["imageSize"] = entry["size"];
    EXPECT_EQ(loaded["commands"], commands) << loaded.toStyledString();
    Json::Value partitions = release_json(SAMPLE_TABLE);
    for (Json::Value& partition : partitions)  // the download side's types end at their first NUL
        partition["type"] = partition["type"].asString().c_str();
    EXPECT_EQ(loaded["partitions"], partitions);

    // A package that make_package.py builds of the same plan, table and images
    // loads the same, and its table has the same bytes.
    Json::Value recipe;
    Json::Value& entries = recipe["entries"];
    // append returns a reference to the new element, so the "json" member is set on the entry just
    // added.
    entries.append(release_json(R"({"name": "download.json"})"))["json"] = package["download"];
    Json::Value table;
    table["layout"] = "BTPB";
    table["entries"] = release_json(SAMPLE_TABLE);
    // The table is handed to make_package as a layout and its entries, not as bytes. The same
    // table object later rebuilds partition.bin with make_table.
    entries.append(release_json(R"({"name": "partition.bin"})"))["table"] = table;
    ReleaseTree unpacked;
    // Unpacks the generated package into a fresh tree, so every other entry can be given to
    // make_package as a file. The paths are quoted for the shell.
    ASSERT_EQ(std::system(("cd '" + unpacked.root() + "' && unzip -q '" + output + "'").c_str()), 0);
    for (const std::string& name : names)
        if (name != "download.json" && name != "partition.bin")
            entries.append(release_json(R"({"name": ")" + name + "\"}"))["file"] = unpacked.path(name);
    // Loading the package built by make_package must give the same commands and partitions as
    // loading the generated one.
    EXPECT_EQ(load(make_package(recipe)), loaded);

    // The firmware stream records the conversation of the plan, its images and
    // its flashes' pieces (the product's generator: 256 KiB calls, 4 MiB pieces).
    FirmwareExpectation expected;
    expected.magic = "!TALWY! ";
    expected.plan = package["download"];
    for (const std::string& name : names)
        expected.images[name] = read_file_bytes(unpacked.path(name));
    expected.call_limit = 256 * 1024;
    // Call pieces are limited to 256 KiB (256 × 1024) and flash pieces to 4 MiB (4 << 20).
    expected.flash_limit = 4 << 20;
    FirmwarePieceCount pieces = expect_firmware(read_firmware(unpacked.path("firmware.bin")), expected);
    EXPECT_EQ(pieces.sparse, 3u);  // one piece of each image
    std::vector<uint8_t> rebuilt = make_table(table);
    // make_table must rebuild the table from the same entries byte for byte, so the generated
    // partition.bin matches it exactly.
    EXPECT_TRUE(std::string(rebuilt.begin(), rebuilt.end()) == read_file_bytes(unpacked.path("partition.bin")));
}

TEST_F(ReleasePackages, TheSecureProductsStreamSendsItsPiecesAsLzmaFiles)
{
    ReleaseTree tree;
    sample(tree, 5);
    // The secure product needs keys in the tree first. ASSERT_NO_FATAL_FAILURE stops the test if
    // keygen failed inside the helper.
    ASSERT_NO_FATAL_FAILURE(generate_keys(tree));
    Json::Value args;
    args["path"] = tree.root();
    args["product"] = "secure";
    args["variant"] = "std";
    args["output"] = tree.beside("secure.zip");
    HostEvent e = run(api.release_generate, args, OVRIX_EVENT_RELEASE_GENERATE);
    ASSERT_EQ(e.json, release_json(R"({"event": 8})")) << e.text;
    ReleaseTree unpacked;
    ASSERT_EQ(std::system(("cd '" + unpacked.root() + "' && unzip -q '" + tree.beside("secure.zip") + "'").c_str()), 0);
    FirmwareExpectation expected;
    expected.magic = "!TALWY! ";
    // The expected plan is the one the package itself holds, since the secure product's plan is
    // not listed in this test.
    expected.plan = read_package(tree.beside("secure.zip"))["download"];
    // Every unpacked file is offered as an image, whether it is plain or generated, so the checker
    // can match any image the stream names.
    for (const auto& entry : fs::directory_iterator(unpacked.root()))
        expected.images[entry.path().filename().string()] = read_file_bytes(entry.path().string());
    expected.call_limit = 256 * 1024;
    expected.flash_limit = 4 << 20;
    FirmwarePieceCount pieces = expect_firmware(read_firmware(unpacked.path("firmware.bin")), expected);
    EXPECT_EQ(pieces.lzma + pieces.sparse, 5u);  // fip, fwcerts, cp, rotpk, system: one piece each
    // The sum alone would pass with sparse pieces only; at least one piece must be LZMA.
    EXPECT_GT(pieces.lzma, 0u);
}

TEST_F(ReleasePackages, TwoGenerationsOfOneTreeHoldTheSameEntries)
{
    ReleaseTree tree;
    sample(tree, 7);
    std::vector<Json::Value> packages;
    for (const char* name : {"first.zip", "second.zip"}) {
        ASSERT_EQ(generate(tree, tree.beside(name)).json, release_json(R"({"event": 8})"));
        packages.push_back(read_package(tree.beside(name)));
    }
    // Two runs over one unchanged tree must give equal entries once the times are removed.
    EXPECT_EQ(without(packages[0]["entries"], "time"), without(packages[1]["entries"], "time"));
    // Another seed, other bytes: the comparison sees the data.
    ReleaseTree other;
    sample(other, 8);
    ASSERT_EQ(generate(other, other.beside("other.zip")).json, release_json(R"({"event": 8})"));
    // With another seed the entries must differ. This shows the equality above depends on the data
    // and cannot hold trivially.
    EXPECT_NE(without(read_package(other.beside("other.zip"))["entries"], "time"),
              without(packages[0]["entries"], "time"));
}

// An old boot ROM (up to 2020.04.08) reads back through the flasher of either
// boot ROM version: zaph.bin for its own, the product's flasher for
// 2021.10.16; each call finds its image under its version's folder.
TEST_F(ReleasePackages, AnUploadOnlyPackageForAnOldBootRomCallsTheFlasherOfEachVersion)
{
    ReleaseTree tree;
    sample(tree);
    Json::Value product = tree.read_json("config/product/demo.json");
    // Setting the product to an older boot ROM version makes the plan call a flasher for each boot
    // ROM version.
    product["version-bootrom"] = "2020.01.01";
    tree.write_json("config/product/demo.json", product);
    // Its 31 bytes come back below as the first call's imageSize.
    tree.write("images/zaph.bin", "the flasher of the old boot ROM");
    Json::Value args;
    args["path"] = tree.root();
    args["product"] = "demo";
    args["variant"] = "std";
    // uploadOnly turns the flashes and the erase into a single upload of the whole "all" group.
    // Its weight is the full 16777216 bytes, which is also the progress value.
    args["uploadOnly"] = true;
    args["output"] = tree.beside("upload.zip");
    HostEvent e = run(api.release_generate, args, OVRIX_EVENT_RELEASE_GENERATE);
    ASSERT_EQ(e.json, release_json(R"({"event": 8})")) << e.text;

    Json::Value package = read_package(tree.beside("upload.zip"));
    EXPECT_EQ(package["download"], release_json(R"([
        {"command": "require", "group": "0", "name": "product", "value": "demo"},
        {"command": "progress", "group": "0", "name": "weight", "value": 16777216},
        {"command": "call", "group": "0", "image": "zaph.bin", "version-bootrom": "2020.01.01"},
        {"command": "call", "group": "0", "image": "flasher.bin", "version-bootrom": "2021.10.16"},
        {"command": "partition", "group": "0", "image": "finf.bin"},
        {"command": "partition", "group": "0", "image": "partition.bin"},
        {"command": "upload", "group": "1", "image": "all.group", "partition": "all", "weight": 16777216}])"))
        << package["download"].toStyledString();
    // Maps each entry name to its digest. The flashers are stored under their version folders,
    // "2020.01.01/zaph.bin" and "2021.10.16/flasher.bin".
    std::map<std::string, std::string> flashers;
    for (const Json::Value& entry : package["entries"])
        flashers[entry["name"].asString()] = entry["sha256"].asString();
    EXPECT_EQ(flashers["2020.01.01/zaph.bin"], sha256_hex(read_file_bytes(tree.path("images/zaph.bin"))));
    EXPECT_EQ(flashers["2021.10.16/flasher.bin"],
              sha256_hex(read_file_bytes(tree.path("images/2021.10.16/flasher.bin"))));

    // The download side finds both calls' images.
    Json::Value loaded = load(tree.beside("upload.zip"));
    // Seven commands, as in the plan above. Indexes 2 and 3 are the two calls.
    ASSERT_EQ(loaded["commands"].size(), 7u) << loaded.toStyledString();
    // The length of the text written to zaph.bin: "the flasher of the old boot ROM" is 31 bytes.
    EXPECT_EQ(loaded["commands"][2]["imageSize"].asUInt(), 31u);
    EXPECT_EQ(loaded["commands"][3]["imageSize"].asUInt(), 1000u);
}

// A partition of size 0 takes the size its sparse image expands to (128
// blocks of 4 KiB), not the size of the sparse file; what follows moves with it.
TEST_F(ReleasePackages, ASparseImageSizesItsPartitionByWhatItExpandsTo)
{
    ReleaseTree tree;
    sample(tree);
    Json::Value layout = tree.read_json("config/partition/demo.json");
    // Index 2 of the flash's partitions is data, matching table entry 4 after all, nor0,
    // bootloader and system.
    layout["partitions"][0]["partitions"][2]["size"] = "0";
    tree.write_json("config/partition/demo.json", layout);
    HostEvent e = generate(tree, tree.beside("release.zip"));
    ASSERT_EQ(e.json, release_json(R"({"event": 8})")) << e.text;
    Json::Value table = without(read_package(tree.beside("release.zip"))["table"]["entries"], "name_padded");
    // Six entries: the group, the flash and four partitions.
    ASSERT_EQ(table.size(), 6u) << table.toStyledString();
    // The size is 128 × 4096 = 524288, the expanded image, and it starts right after system at
    // 73728.
    EXPECT_EQ(table[4], release_json(R"({"name": "data", "type": "cust", "start": 73728, "size": 524288,
                                         "vstart": 2147557376, "vsize": 524288, "depth": 2})"));
    // Env moves to 73728 + 524288 = 598016, and its vstart to 2147483648 + 598016 = 2148081664.
    EXPECT_EQ(table[5], release_json(R"({"name": "env", "type": "raw", "start": 598016, "size": 65536,
                                         "vstart": 2148081664, "vsize": 65536, "depth": 2})"));
}

// What a package holds: entry names and data, without the times.
Json::Value contents(const std::string& package)
{
    // Offsets are removed as well as times, so packages whose entries sit at different positions
    // still compare by name and data.
    Json::Value entries = read_package(package)["entries"];
    for (Json::Value& entry : entries) {
        entry.removeMember("time");
        entry.removeMember("offset");
    }
    return entries;
}

TEST_F(ReleasePackages, APackGeneratesThePackageItsTreeGenerates)
{
    ReleaseTree tree;
    sample(tree, 6);
    ASSERT_NO_FATAL_FAILURE(generate_keys(tree));
    // Two entries of one image file: the pack stores the file once (a zip of two entries of one name does not open).
    Json::Value demo_tpl = tree.read_json("config/template/demo.json");
    // Adds a template image "again" that reads boot.bin, so boot.bin is used by two template
    // images.
    demo_tpl["images"].append(release_json(R"({"name": "again", "io": "in", "format": "raw", "image": "boot.bin"})"));
    // Inserted at index 3, the partition command for "again" runs among the group-0 commands.
    demo_tpl["commands"].insert(3, release_json(R"({"command": "partition", "group": "0", "type": "image",
                                                    "name": "again"})"));
    tree.write_json("config/template/demo.json", demo_tpl);
    struct {
        const char* product;
        const char* variant;
        // The paths under images/ that the pack must hold, sorted as the check below sorts them.
        std::vector<std::string> stored;  // the pack's images
    } cases[] = {
        {"demo", "std", {"2021.10.16/flasher.bin", "boot.bin", "data.img", "system.img"}},
        // reliable data and a zip file system of a folder are stored; an LZMA, a UBI image are made again
        {"demo", "ab", {"2021.10.16/flasher.bin", "apps.zip", "boot.bin", "kernel.bin", "nvdata.bin", "ota_a.bin",
                        "ota_b.bin", "system.img"}},
        // FIP, public-key and fuse images are made again from the keys and inputs
        {"secure", "rollback", {"2021.10.16/flasher.bin", "bl33.bin", "boot.bin", "cp.bin", "system.img"}},
    };
    for (const auto& c : cases) {
        std::string name = std::string(c.product) + "-" + c.variant;
        SCOPED_TRACE(name);
        Json::Value args;
        args["path"] = tree.root();
        args["product"] = c.product;
        args["variant"] = c.variant;
        args["output"] = tree.beside(name + ".zip");
        args["releasePack"] = tree.beside(name + ".pack");
        // The releasePack member makes the same run write a pack next to the package.
        ASSERT_EQ(run(api.release_generate, args, OVRIX_EVENT_RELEASE_GENERATE).json, release_json(R"({"event": 8})"));
        struct stat st;
        ASSERT_EQ(stat(tree.beside(name + ".pack").c_str(), &st), 0);
        // Only the owner's read and write bits may be set.
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // From the pack, and from a pack of the pack: the same entries, the same bytes.
        args["path"] = tree.beside(name + ".pack");
        args["output"] = tree.beside(name + "-again.zip");
        args["releasePack"] = tree.beside(name + "-again.pack");
        ASSERT_EQ(run(api.release_generate, args, OVRIX_EVENT_RELEASE_GENERATE).json, release_json(R"({"event": 8})"));
        args["path"] = tree.beside(name + "-again.pack");
        args["output"] = tree.beside(name + "-third.zip");
        args.removeMember("releasePack");
        ASSERT_EQ(run(api.release_generate, args, OVRIX_EVENT_RELEASE_GENERATE).json, release_json(R"({"event": 8})"));
        // Every package in the chain must hold the same names and data as the one generated from
        // the tree.
        Json::Value original = contents(tree.beside(name + ".zip"));
        EXPECT_EQ(contents(tree.beside(name + "-again.zip")), original);
        EXPECT_EQ(contents(tree.beside(name + "-third.zip")), original);

        Json::Value pack = read_package(tree.beside(name + ".pack"));
        std::vector<std::string> images;
        for (const Json::Value& entry : pack["entries"]) {
            std::string entry_name = entry["name"].asString();
            // Folder entries, whose names end in '/', are stored; every file is deflated.
            EXPECT_EQ(entry["method"].asString(), entry_name.back() == '/' ? "stored" : "deflated") << entry_name;
            EXPECT_EQ(entry["offset"].asUInt64() % 4, 0u) << entry_name;
            // Keeps paths under "images/" and skips the "images/" folder entry itself, whose size
            // is exactly 7.
            if (entry_name.rfind("images/", 0) == 0 && entry_name.size() > 7)
                images.push_back(entry_name.substr(7));
        }
        // Sorted, because the comparison must not depend on the order in which the pack writes its
        // entries.
        std::sort(images.begin(), images.end());
        EXPECT_EQ(images, c.stored);
        // It holds the private keys, as its mode says.
        bool keys = false;
        // The pack's name list must include the private key file.
        for (const Json::Value& entry_name : pack["names"])
            keys = keys || entry_name.asString() == "config/security/key/rot_key.pem";
        EXPECT_TRUE(keys);
        Json::Value product = release_json(unzipped(tree.beside(name + ".pack"), "config/product/" +
                                                                                  std::string(c.product) + ".json"));
        // The pack's product file keeps only the variant that was generated.
        ASSERT_EQ(product["variants"].size(), 1u);
        EXPECT_EQ(product["variants"][0]["name"].asString(), c.variant);
        // The pack's first entry is the config/ folder.
        EXPECT_EQ(pack["names"][0].asString(), "config/");
    }
    // The template of the pack takes reliable data and the folder's zip file system as stored files.
    Json::Value tpl = release_json(unzipped(tree.beside("demo-ab.pack"), "config/template/demo-ab-tpl.json"));
    for (const Json::Value& image : tpl["images"]) {
        std::string format = image["format"].asString();
        // Reliable data and the apps image become inputs and lose their "use" or "zipfs" members.
        // LZMA and UBI images stay outputs and are made again.
        if (format == "rd" || image["name"] == "apps") {
            EXPECT_EQ(image["io"].asString(), "in") << image;
            EXPECT_FALSE(image.isMember(format == "rd" ? "use" : "zipfs")) << image;
        } else if (format == "lzma" || format == "ubi") {
            EXPECT_EQ(image["io"].asString(), "out") << image;
        }
    }
}

TEST_F(ReleasePackages, APackThatCannotBeWrittenFailsTheJobAndLeavesNone)
{
    ReleaseTree tree;
    sample(tree, 2);
    // A configuration file the pack holds and the package does not: the pack is larger.
    std::ifstream random("/dev/urandom", std::ios::binary);
    // 600 KiB of random bytes do not compress, so under deflate this file makes the pack bigger
    // than the package.
    std::string noise(600 * 1024, '\0');
    random.read(noise.data(), static_cast<std::streamsize>(noise.size()));
    tree.write("config/notes/big.bin", noise);
    // A configuration pack with an entry whose name climbs out of the root.
    tree.pack("climbing.zip");
    // Python's zipfile in append mode adds the entry "config/../evil.txt" to the configuration
    // pack.
    std::string append = "/usr/bin/python3 -c \"import zipfile; zipfile.ZipFile('" + tree.beside("climbing.zip") +
                         "', 'a').writestr('config/../evil.txt', 'x')\"";
    ASSERT_EQ(std::system(append.c_str()), 0);
    struct {
        const char* what;
        std::string path;
        std::string pack;
        std::string named;  // what a line of the job names
        rlim_t file_limit;
    } cases[] = {
        {"a pack in a folder that does not exist", tree.root(), tree.beside("missing/x.pack"),
         tree.beside("missing/x.pack"), 0},
        {"a name of the configuration pack that climbs out", tree.beside("climbing.zip"),
         tree.beside("out/x.pack"), "config/../evil.txt", 0},
        {"a pack the disk cannot take", tree.root(), tree.beside("out/x.pack"), "images/data.img", 800 * 1024},
    };
    for (const auto& c : cases) {
        // Each case runs twice: with no earlier pack, and with one that must survive the failure
        // unchanged.
        for (bool previous : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (previous ? ", over a previous pack" : ""));
            // A fresh, empty out folder for each run, so the count of files below is exact.
            fs::remove_all(tree.beside("out"));
            fs::create_directories(tree.beside("out"));
            if (previous)
                tree.write("../out/x.pack", "the previous pack");
            Json::Value args;
            args["path"] = c.path;
            args["product"] = "demo";
            args["variant"] = "std";
            args["output"] = tree.beside("out/release.zip");
            args["releasePack"] = c.pack;
            HostEvent e;
            {
                // The limit object exists only inside this block, so the checks after the run are
                // not bound by it. A limit of 0 means no object is made.
                std::unique_ptr<FileSizeLimit> limit(c.file_limit ? new FileSizeLimit(c.file_limit) : nullptr);
                e = run(api.release_generate, args, OVRIX_EVENT_RELEASE_GENERATE);
            }
            EXPECT_EQ(e.json["error"].asString(), OVRIX_RELEASE_GENERATE_FAILED) << e.text;
            // Some line of the job must name what made the pack fail: the missing path, the
            // climbing entry, or the image being written.
            EXPECT_TRUE(a_line_names(job_lines(), {c.named})) << c.named;
            EXPECT_TRUE(fs::exists(tree.beside("out/release.zip")));  // the package written before it stays
            // A failed pack leaves no new file, and an earlier pack is kept.
            EXPECT_EQ(fs::exists(tree.beside("out/x.pack")), previous);
            if (previous) {
                EXPECT_TRUE(read_file_bytes(tree.beside("out/x.pack")) == "the previous pack");
            }
            // Only release.zip remains, plus the previous pack when there was one, so no partial
            // or temporary file is left behind.
            EXPECT_EQ(std::distance(fs::directory_iterator(tree.beside("out")), fs::directory_iterator()),
                      previous ? 2 : 1);
        }
    }
}

TEST_F(ReleasePackages, BadInputFailsTheJobAndLeavesNoOutput)
{
    // Builds a case change that reads one JSON file of the tree, applies `change` and writes the
    // result back.
    auto edit = [](const char* file, std::function<void(Json::Value&)> change) {
        return [file, change](ReleaseTree& tree) {
            Json::Value document = tree.read_json(file);
            change(document);
            tree.write_json(file, document);
        };
    };
    const char* layout = "config/partition/demo.json";
    const char* tpl = "config/template/demo.json";
    struct {
        const char* what;
        std::function<void(ReleaseTree&)> change;
        std::vector<std::string> named;  // what a reason line names
        rlim_t file_limit;               // 0: none
    } cases[] = {
        {"partitions larger than their flash",
         edit(layout, [](Json::Value& d) { d["partitions"][0]["partitions"][3]["size"] = "16MiB"; }), {"nor0"}, 0},
        {"an image name no template image has",
         edit(tpl, [](Json::Value& d) { d["commands"][6]["name"] = "sytsem"; }), {"sytsem"}, 0},
        {"an image larger than its partition",
         edit(layout, [](Json::Value& d) { d["partitions"][0]["partitions"][1]["size"] = "4KiB"; }), {"system"}, 0},
        {"a sparse image expanding past its partition",
         edit(layout, [](Json::Value& d) {
             d["partitions"][0]["partitions"][2]["size"] = "384KiB";  // the file is smaller, its image 512 KiB
             // A size of -1 on env keeps env from absorbing data's change, so data must hold the
             // image's full expanded size.
             d["partitions"][0]["partitions"][3]["size"] = "-1";
         }),
         {"data"}, 0},
        {"a package the disk cannot take",
         edit("config/product/demo.json", [](Json::Value& d) { d.removeMember("firmwareGenerator"); }),
         {"data.img"}, 64 * 1024},
        {"a package the disk cannot take: its file is named",
         edit("config/product/demo.json", [](Json::Value& d) { d.removeMember("firmwareGenerator"); }),
         {"out/release.zip"}, 64 * 1024},
        {"a flashed piece the disk cannot take", {}, {"data.img"}, 64 * 1024},
        {"a firmware stream the disk cannot take (its pieces can: 280 KiB)", {}, {"data.img"}, 290 * 1024},
    };
    ReleaseTree good;
    sample(good);
    fs::create_directories(good.beside("out"));
    // A successful run of an identical tree, kept as the baseline of job lines that reason_lines
    // is given together with both trees' roots.
    ASSERT_EQ(generate(good, good.beside("out/release.zip")).json, release_json(R"({"event": 8})"));
    std::vector<std::string> usual = job_lines();
    for (const auto& c : cases) {
        for (bool previous : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (previous ? ", over a previous package" : ""));
            ReleaseTree tree;
            sample(tree);
            // A case without a change leaves the sample tree as it is.
            if (c.change)
                c.change(tree);
            fs::create_directories(tree.beside("out"));
            std::string output = tree.beside("out/release.zip");
            if (previous)
                tree.write("../out/release.zip", "the previous package");
            HostEvent e;
            {
                std::unique_ptr<FileSizeLimit> limit(c.file_limit ? new FileSizeLimit(c.file_limit) : nullptr);
                e = generate(tree, output);
            }
            EXPECT_EQ(e.json["error"].asString(), OVRIX_RELEASE_GENERATE_FAILED) << e.text;
            std::vector<std::string> reasons = reason_lines(job_lines(), tree.beside(""), usual, good.beside(""));
            EXPECT_TRUE(a_line_names(reasons, c.named)) << c.named[0];
            // The output exists only if it was there before; a failed job writes none of its own.
            EXPECT_EQ(fs::exists(output), previous);
            if (previous) {
                EXPECT_EQ(read_file_bytes(output), "the previous package");
            }
            // The out folder holds the previous package or nothing, so no partial file remains.
            EXPECT_EQ(std::distance(fs::directory_iterator(tree.beside("out")), fs::directory_iterator()),
                      previous ? 1 : 0);
        }
    }
}

}  // namespace
