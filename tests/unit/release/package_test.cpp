// The zip writer and the release package writer, read back with Python's
// zipfile (read_package.py).
#include "release/files/zip_pack.h"
#include "release/package/package.h"
#include "support/line_names.h"
#include "support/release_tree.h"
#include "unit/release/release_unit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// A file of the scratch tree with a known modification time, opened read-only.
int source(const ReleaseTree& tree, const std::string& name, const std::string& bytes, time_t mtime = 1500000000)
{
    // The source's access and modification times are both set to `mtime` with zero nanoseconds, so
    // the entry time that packing stores can be predicted by dos_time.
    tree.write(name, bytes);
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, tree.path(name).c_str(), times, 0), 0);
    // The caller owns the returned descriptor; it is -1 if open fails, which the tests do not
    // check here.
    return open(tree.path(name).c_str(), O_RDONLY | O_CLOEXEC);
}

// The stored time of an entry written with `mtime`: local time, even seconds.
Json::Value dos_time(time_t mtime)
{
    // localtime_r gives the time in the local zone, so the expected value follows the machine's
    // time zone, like the time stored in the archive.
    struct tm local;
    localtime_r(&mtime, &local);
    Json::Value time(Json::arrayValue);
    // Seconds are rounded down to even: 37 seconds gives 37 / 2 * 2 = 36.
    for (int part : {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                     local.tm_sec / 2 * 2})
        time.append(part);
    return time;
}

// The archive's entry names, in the order that read_package reports them.
std::vector<std::string> names(const Json::Value& package)
{
    std::vector<std::string> list;
    for (const Json::Value& name : package["names"])
        list.push_back(name.asString());
    return list;
}

bool pack(const std::string& path, const ZipSourceMap& map, bool compress, bool fixed_time, uint32_t alignment,
          std::string* errors = nullptr)
{
    // O_TRUNC empties any archive left by an earlier case, so each case reads back only what this
    // pack wrote.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    // Stderr is captured around the call so a failing case can check the report; when `errors` is
    // null the text is dropped.
    testing::internal::CaptureStderr();
    bool ok = release_zip_pack(fd, map, compress, fixed_time, alignment);
    std::string text = testing::internal::GetCapturedStderr();
    if (errors)
        *errors = text;
    close(fd);
    return ok;
}

TEST(ReleaseZipPack, EntriesInByteOrderWithTheirDataTimesAndAlignment)
{
    ReleaseTree tree;
    // Three MiB and 17 bytes, filled from a multiplicative hash of each index so the data is not
    // one repeated byte and its length is not a whole number of MiB.
    std::string big(3 * 1048576 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    ZipSourceMap map;
    // Added out of order; a shared descriptor left at its end of file.
    int shared = source(tree, "s.bin", "shared bytes", 1600000000);
    // Twelve is the length of "shared bytes", so the descriptor now sits at its end of file.
    ASSERT_EQ(lseek(shared, 0, SEEK_END), 12);
    EXPECT_TRUE(map.add_file("b", shared, "b"));
    EXPECT_TRUE(map.add_file("a/b", UniqueFd(source(tree, "ab.bin", big)), "a/b"));
    EXPECT_TRUE(map.add_file("ab", shared, "ab"));
    EXPECT_TRUE(map.add_file("A", UniqueFd(source(tree, "A.bin", "")), "A"));
    // Adding the same directory twice succeeds both times, and the archive still lists "a/" once.
    EXPECT_TRUE(map.add_directory("a/"));
    EXPECT_TRUE(map.add_directory("a/"));
    // A name holds one source: the same bytes again stay one entry, other bytes are refused.
    EXPECT_TRUE(map.add_file("a", UniqueFd(source(tree, "a.bin", "first")), "image \"one\""));
    // A different description with equal bytes is accepted, and "a" still appears once in the
    // names.
    EXPECT_TRUE(map.add_file("a", UniqueFd(source(tree, "a1.bin", "first")), "image \"copy\""));
    testing::internal::CaptureStdout();
    // Refusals are written to stdout, which is captured here for the two lines checked below.
    EXPECT_FALSE(map.add_file("a", UniqueFd(source(tree, "a2.bin", "replaced")), "image \"other\""));
    EXPECT_FALSE(map.add_directory("a"));
    // Each refusal is a line that names both entries and the name.
    std::vector<std::string> refusals = lines_of(testing::internal::GetCapturedStdout());
    // Exactly one line per refusal: the rejected file "a" and the directory "a" that clashes with
    // it.
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_TRUE(line_names(refusals[0], "one") && line_names(refusals[0], "other") && line_names(refusals[0], "a"));
    EXPECT_TRUE(line_names(refusals[1], "one") && line_names(refusals[1], "a"));
    struct {
        bool compress;
        bool fixed_time;
        uint32_t alignment;
    } cases[] = {{true, false, 4}, {false, true, 4}, {true, false, 0}, {false, false, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.compress) + " " + std::to_string(c.fixed_time) + " " +
                     std::to_string(c.alignment));
        ASSERT_TRUE(pack(tree.path("out.zip"), map, c.compress, c.fixed_time, c.alignment));
        Json::Value package = read_package(tree.path("out.zip"));
        // Names sort by byte value: "A" (0x41) comes before "a" (0x61), and "a/" comes before
        // "a/b" and "ab" because '/' (0x2F) is below 'b'.
        EXPECT_EQ(names(package), (std::vector<std::string>{"A", "a", "a/", "a/b", "ab", "b"}));
        // These contents line up with the sorted names; the directory "a/" holds no data.
        const std::string contents[] = {"", "first", "", big, "shared bytes", "shared bytes"};
        // The 0 for the directory is never compared, because directory times are checked only in
        // the fixed-time case.
        const time_t mtimes[] = {1500000000, 1500000000, 0, 1500000000, 1600000000, 1600000000};
        for (Json::ArrayIndex i = 0; i < package["entries"].size(); ++i) {
            const Json::Value& entry = package["entries"][i];
            SCOPED_TRACE(entry["name"].asString());
            EXPECT_EQ(entry["sha256"].asString(), sha256_hex(contents[i]));
            EXPECT_TRUE(entry["crc_ok"].asBool());
            bool directory = entry["name"] == "a/";
            // Directories are stored even when compression is asked for.
            EXPECT_EQ(entry["method"].asString(), c.compress && !directory ? "deflated" : "stored");
            if (c.alignment) {
                EXPECT_EQ(entry["offset"].asUInt64() % c.alignment, 0u);
            }
            if (c.fixed_time) {
                EXPECT_EQ(entry["time"], release_json("[1980, 1, 1, 0, 0, 0]"));  // time 0: the earliest there is
            } else if (!directory) {
                EXPECT_EQ(entry["time"], dos_time(mtimes[i]));
            }
        }
    }
    // `shared` is closed only after every case has packed from it.
    close(shared);
}

TEST(ReleaseZipPack, FailuresAreReportedNotPackedAsSuccess)
{
    ReleaseTree tree;
    fs::create_directories(tree.path("folder"));
    // Created empty and then extended to 4 GiB (4 << 30 bytes) without writing data.
    int huge = source(tree, "huge", "");
    EXPECT_EQ(truncate(tree.path("huge").c_str(), off_t{4} << 30), 0);  // sparse: refused before it is read
    struct {
        const char* what;
        std::string name;
        int fd;
        uint32_t alignment;
        const char* output;  // where the archive goes
        bool named;          // the report names the entry
    } cases[] = {
        {"a full disk", "a", source(tree, "a", std::string(100000, 'a')), 4, "/dev/full", false},
        {"a source that cannot be read", "dir", open(tree.path("folder").c_str(), O_RDONLY | O_CLOEXEC), 4, "", true},
        {"a name that is not UTF-8", "\xff\xfe", source(tree, "b", "b"), 4, "", true},
        {"an alignment that is not a power of two", "c", source(tree, "c", "c"), 3, "", true},
        {"an archive that would pass 4 GiB, deflated or not", "huge", huge, 4, "", true},
    };
    // Each case builds its own one-entry map, so only that entry can cause the failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZipSourceMap map;
        // The result of add_file is not checked; the failure under test must come from the pack
        // itself.
        map.add_file(c.name, UniqueFd(c.fd), c.name);
        std::string errors;
        // An empty output means the scratch archive; "/dev/full" makes every write fail for lack
        // of space.
        std::string output = *c.output ? c.output : tree.path("out.zip");
        EXPECT_FALSE(pack(output, map, true, false, c.alignment, &errors));
        EXPECT_NE(errors, "");
        // The full-disk case does not require its report to name the entry; every other case does.
        EXPECT_TRUE(!c.named || a_line_names(errors, {c.name})) << errors;
    }
}

// A working configuration whose plan and images are set by the test.
struct Package {
    // Members are built in declaration order, so `set` exists before `config` takes it, and `tree`
    // is destroyed last, after `config` has closed the image descriptors that point into it.
    Package() : set(memory_set(Json::Value(Json::objectValue))), config(*set) {}
    // An image entry `name` of the file name `file` holding `bytes`; its position.
    size_t image(const std::string& name, const std::string& file, const std::string& bytes)
    {
        // The source goes under "src/" of the scratch tree; the returned position is what plan()
        // attaches to a plan entry.
        return add_image_entry(config, name, file, UniqueFd(source(tree, "src/" + file, bytes)));
    }
    void plan(const char* json, std::optional<size_t> image = std::nullopt)
    {
        // Entries that carry no image pass no position, such as require, upload and reboot.
        add_plan_entry(config, release_json(json), image);
    }
    bool write(const std::string& path, bool firmware_only = false)
    {
        bool ok = false;
        testing::internal::CaptureStderr();
        // Stdout is collected by `captured` and stderr separately, so a failure can show both.
        output = captured([&] { ok = release_write_target_package(config, path, firmware_only); });
        errors = testing::internal::GetCapturedStderr();
        return ok;
    }
    ReleaseTree tree;
    std::unique_ptr<ReleaseConfigSet> set;
    ReleaseConfig config;  // closes the images
    std::string output;
    std::string errors;
};

TEST(ReleasePackageWriter, ThePlanItsImagesAndTheUpdateListGoIntoTheArchive)
{
    Package p;
    // The null "value" and null "version-bootrom" are absent from the stored plan, while the empty
    // version of the partition entry below is kept.
    p.plan(R"({"command": "require", "group": "0", "name": "product", "value": null, "version-bootrom": null})");
    p.plan(R"({"command": "call", "group": "0", "image": "boot.img", "version-bootrom": "2021.10.16"})",
           p.image("boot", "boot.img", "boot"));
    p.plan(R"({"command": "partition", "group": "0", "image": "partition.bin", "version-bootrom": ""})",
           p.image("partition", "partition.bin", "table"));
    p.plan(R"({"command": "flash", "group": "1", "image": "sys.img", "partition": "system", "weight": 10,
               "productionOnly": false})",
           p.image("system", "sys.img", "system"));
    // The upload names "x.bin" but has no image, and no such entry appears in the archive.
    p.plan(R"({"command": "upload", "group": "1", "image": "x.bin", "partition": "all", "weight": 3})");
    p.plan(R"({"command": "reboot", "group": "2", "version-bootrom": null})");
    // This image has no plan entry, and the archive still holds it as "vendor.img", last in name
    // order.
    p.image("vendor", "vendor.img", "vendor");
    p.config.doc["fota"] = release_json(R"([{"partition": "system", "start": 4096, "image": "sys.img"},
        {"partition": "vendor", "image": "vendor.img"}, {"partition": "cache", "start": 0}])");
    const Json::Value stored_plan = release_json(R"([
        {"command": "require", "group": "0", "name": "product"},
        {"command": "call", "group": "0", "image": "boot.img", "version-bootrom": "2021.10.16"},
        {"command": "partition", "group": "0", "image": "partition.bin", "version-bootrom": ""},
        {"command": "flash", "group": "1", "image": "sys.img", "partition": "system", "weight": 10,
         "productionOnly": false},
        {"command": "upload", "group": "1", "image": "x.bin", "partition": "all", "weight": 3},
        {"command": "reboot", "group": "2"}])");
    // A copy taken before writing, to show afterwards that the writer did not change the plan in
    // memory.
    const Json::Value in_memory = p.config.doc["downloadJson"];

    std::string path = p.tree.path("out/release.zip");
    fs::create_directories(p.tree.path("out"));
    // A 1 MiB file is already at the path; the size check below shows that no tail of it is left
    // behind.
    p.tree.write("out/release.zip", std::string(1 << 20, 'o'));  // longer than the package
    ASSERT_TRUE(p.write(path)) << p.output << p.errors;
    Json::Value package = read_package(path);
    // "2021.10.16/boot.img" sorts first because the digit '2' comes before any letter.
    EXPECT_EQ(names(package), (std::vector<std::string>{"2021.10.16/boot.img", "download.json", "fota.json",
                                                        "partition.bin", "sys.img", "vendor.img"}));
    EXPECT_EQ(package["download"], stored_plan) << package["download"].toStyledString();
    for (const Json::Value& entry : package["entries"]) {
        EXPECT_EQ(entry["method"].asString(), "deflated");
        EXPECT_EQ(entry["offset"].asUInt64() % 4, 0u);
    }
    EXPECT_EQ(package["entries"][0]["sha256"].asString(), sha256_hex("boot"));
    // 1500000000 is the default time that source() gives its files.
    EXPECT_EQ(package["entries"][0]["time"], dos_time(1500000000));
    EXPECT_EQ(package["entries"][5]["sha256"].asString(), sha256_hex("vendor"));
    EXPECT_EQ(fs::file_size(path), package["length"].asUInt64());
    // A single file in "out" means the writer leaves nothing else beside the package.
    EXPECT_EQ(std::distance(fs::directory_iterator(p.tree.path("out")), fs::directory_iterator()), 1);
    EXPECT_EQ(p.config.doc["downloadJson"], in_memory);  // the plan itself stays as it was

    // The stored plan is styled text: members by name, three blanks a level.
    ReleaseTree unpacked;
    // Requires the unzip tool; only the two JSON entries are extracted, into a separate scratch
    // tree.
    std::string command = "cd '" + unpacked.root() + "' && unzip -q '" + path + "' download.json fota.json";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file_bytes(unpacked.path("download.json")), Json::StyledWriter().write(stored_plan));
    EXPECT_EQ(read_file_bytes(unpacked.path("fota.json")), Json::StyledWriter().write(p.config.doc["fota"]));
}

TEST(ReleasePackageWriter, AFailureLeavesTheOutputAsItWas)
{
    struct {
        const char* what;
        std::function<void(Package&)> change;
        bool firmware_only;
        const char* named;  // what a line on stdout or stderr names, or ""
    } cases[] = {
        {"an entry name that climbs",
         [](Package& p) {
             // A relative image name that climbs two folders out of the archive root.
             p.config.doc["downloadJson"][0]["image"] = "../../boot.img";
         },
         false, "../../boot.img"},
        {"a boot ROM version folder that is absolute",
         [](Package& p) { p.config.doc["downloadJson"][0]["version-bootrom"] = "/etc"; },
         false, "/etc/boot.img"},
        {"an image that cannot be read",
         [](Package& p) {
             fs::create_directories(p.tree.path("folder"));
             // The boot image's descriptor is replaced by one of a directory, so reading its data
             // fails.
             p.config.store.put(*p.config.plan_images[0],
                                UniqueFd(open(p.tree.path("folder").c_str(), O_RDONLY | O_CLOEXEC)));
         },
         false, "boot.img"},
        {"an output folder that does not exist", [](Package& p) { fs::remove_all(p.tree.path("out")); }, false,
         "out/release.zip"},
        {"firmware only without a firmware generator", {}, true, ""},
        {"a firmware stream that cannot be made",
         [](Package& p) { p.config.doc["firmwareGenerator"]["name"] = "nope"; }, false, "nope"},
        {"firmware only, with a stream that cannot be made",
         [](Package& p) { p.config.doc["firmwareGenerator"]["name"] = "nope"; }, true, "nope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Package p;
        // Each case starts from one flash entry of "boot.img" and an existing package holding
        // known text.
        p.plan(R"({"command": "flash", "image": "boot.img", "partition": "boot"})", p.image("boot", "boot.img", "b"));
        fs::create_directories(p.tree.path("out"));
        p.tree.write("out/release.zip", "the previous package");
        // The firmware-only case has no change: the plain configuration has no firmware generator.
        if (c.change)
            c.change(p);
        EXPECT_FALSE(p.write(p.tree.path("out/release.zip"), c.firmware_only));
        EXPECT_NE(p.output + p.errors, "");
        // An empty `named` only requires that some output exists, without checking what it names.
        EXPECT_TRUE(!*c.named || a_line_names(p.output + p.errors, {c.named})) << p.output << p.errors;
        // The missing-folder case removes "out", so the old package can be compared only when the
        // folder is still there.
        if (fs::exists(p.tree.path("out"))) {
            EXPECT_EQ(read_file_bytes(p.tree.path("out/release.zip")), "the previous package");
            EXPECT_EQ(std::distance(fs::directory_iterator(p.tree.path("out")), fs::directory_iterator()), 1);
        }
    }
}

TEST(ReleasePackageWriter, AFirmwareGeneratorAddsItsStreamWhichFirmwareOnlyWritesAlone)
{
    Package p;
    // 4 KiB is 4096, 0x1000, which appears below in the stream as "00001000".
    p.config.doc["firmwareGenerator"] = release_json(R"({"name": "morvek", "call-max-download-size": "4KiB"})");
    p.plan(R"({"command": "require", "group": "0", "name": "product", "value": "X"})");
    p.plan(R"({"command": "call", "group": "0", "image": "boot.img", "version-bootrom": "2021.10.16"})",
           p.image("boot", "boot.img", "boot"));
    p.plan(R"({"command": "upload", "group": "1", "image": "x.bin", "partition": "all"})");
    fs::create_directories(p.tree.path("out"));
    ASSERT_TRUE(p.write(p.tree.path("out/release.zip"))) << p.output << p.errors;
    Json::Value package = read_package(p.tree.path("out/release.zip"));
    // The stream is added as "firmware.bin", the third name.
    EXPECT_EQ(names(package), (std::vector<std::string>{"2021.10.16/boot.img", "download.json", "firmware.bin"}));
    EXPECT_EQ(package["entries"][2]["method"].asString(), "deflated");

    // The firmware-only output is the bare stream at the given path, and its SHA-256 matches the
    // archive's "firmware.bin" entry.
    ASSERT_TRUE(p.write(p.tree.path("out/firmware.bin"), true)) << p.output << p.errors;
    std::string stream = read_file_bytes(p.tree.path("out/firmware.bin"));
    EXPECT_EQ(sha256_hex(stream), package["entries"][2]["sha256"].asString());
    // Per the expected text, the require entry asks for the product and expects "X", the call
    // entry downloads the four bytes of "boot" and then verifies and calls it, and the upload
    // entry adds nothing.
    EXPECT_EQ(stream, "!MORVEK!0000008e\n\ngetvar:product\nOKAYX\n\ngetvar:max-download-size\nOKAY\t00001000\n"
                      "download:00000004\nDATA00000004\nboot\nOKAY\nverify\nOKAY\ncall\nOKAY\n");
    // The two files are release.zip and firmware.bin.
    EXPECT_EQ(std::distance(fs::directory_iterator(p.tree.path("out")), fs::directory_iterator()), 2);
}

}  // namespace
