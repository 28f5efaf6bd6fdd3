// One name, one source: the entries of a release package and of a release
// pack, and the package a pack generates again, through libovrix.so on
// copies of the sample tree changed in one place.
#include "support/engine_fixture.h"
#include "support/line_names.h"
#include "support/ovrix_host.h"
#include "support/release_tree.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs release generation through the host API on fresh ReleaseTree copies of the sample, each
// case changing one config file or job field before calling generate. A passing job must return an
// empty object, and the package it writes is then read back to check its entry names, hashes and
// download commands. A failing job must return only the generate-failed error, leave a job line
// naming the clashing items, and leave no new package or pack at its output paths. The pack tests
// generate twice, once from the tree and once from the pack, and compare the two packages' entries
// with times removed. Each case builds its own tree, so cases share no files.
const char* const TEMPLATE = "config/template/demo.json";

// Reads, changes and rewrites one JSON file of the tree; the file is written back even when the
// change leaves the document as it was.
void edit(const ReleaseTree& tree, const std::string& file, const std::function<void(Json::Value&)>& change)
{
    Json::Value document = tree.read_json(file);
    change(document);
    tree.write_json(file, document);
}

// The template gains `entry` (named "boot_b"), flashed to env.
void add_env_image(const ReleaseTree& tree, const char* entry)
{
    // insert at 8 moves every command from index 8 onward one place later; entry is JSON text that
    // release_json parses into the new image.
    edit(tree, TEMPLATE, [entry](Json::Value& d) {
        d["images"].append(release_json(entry));
        d["commands"].insert(8, release_json(R"({"command": "flash", "group": "1", "type": "image",
                                                "name": "boot_b", "partition": "env"})"));
    });
}

// A package's entries but their times: names, methods, offsets, sizes, data.
Json::Value entries_of(const std::string& package)
{
    // The compared packages are written one after the other, so their entry times may differ while
    // everything else must match.
    Json::Value entries = read_package(package)["entries"];
    for (Json::Value& entry : entries)
        entry.removeMember("time");
    return entries;
}

// A name missing from the package reads as an empty string through operator[], and a repeated name
// keeps the hash of its last entry.
std::map<std::string, std::string> hashes_of(const std::string& package)
{
    std::map<std::string, std::string> hashes;
    Json::Value read = read_package(package);
    for (const Json::Value& entry : read["entries"])
        hashes[entry["name"].asString()] = entry["sha256"].asString();
    return hashes;
}

class ReleaseNames : public EngineFixture {
protected:
    // Cases add or overwrite keys such as releasePack, firmwareOnly, custom or imageBase on this
    // base job before running it.
    static Json::Value job(const std::string& path, const std::string& output)
    {
        Json::Value a;
        a["path"] = path;
        a["product"] = "demo";
        a["variant"] = "std";
        a["output"] = output;
        return a;
    }
    // The job's event without "event": {} on success.
    Json::Value generate(const Json::Value& a)
    {
        HostEvent e = run(api.release_generate, a, OVRIX_EVENT_RELEASE_GENERATE);
        // With the event key gone, only the outcome remains, so a success compares equal to ok and
        // a refusal compares equal to failed.
        e.json.removeMember("event");
        return e.json;
    }

    // The whole expected body of a refusal is the error code alone, so any extra key in the result
    // fails the comparison.
    const Json::Value failed = [] {
        Json::Value value;
        value["error"] = OVRIX_RELEASE_GENERATE_FAILED;
        return value;
    }();
    // An empty object rather than null, so that it equals the stripped success event.
    const Json::Value ok = Json::Value(Json::objectValue);
};

TEST_F(ReleaseNames, TwoImagesOfOneNameAreOneEntryOnlyWhenTheyHoldTheSameBytes)
{
    // A clash of boot_b's file name with boot's names both images and the file name they share.
    const std::vector<std::string> both = {"boot", "boot_b", "boot.bin"};
    struct {
        const char* what;
        const char* image;  // of boot_b
        const char* path;
        bool firmware_only;
        std::vector<std::string> refused;  // what the line of the refusal names; none: taken
    } cases[] = {
        {"another file under the name", "boot.bin", "extra/boot.bin", false, both},
        {"another file under the name, firmware only", "boot.bin", "extra/boot.bin", true, both},
        {"an image under the plan's name", "download.json", "extra/boot.bin", false, {"boot_b", "download.json"}},
        {"a copy of the same bytes", "boot.bin", "extra/same.bin", false, {}},
        {"the same file", "boot.bin", "images/boot.bin", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReleaseTree tree;
        tree.add_sample(3);
        std::string boot = read_file_bytes(tree.path("images/boot.bin"));
        // The same size as images/boot.bin but different bytes, so only the content can tell the
        // two files apart.
        tree.write("extra/boot.bin", std::string(boot.size(), 'x'));
        // A byte-for-byte copy under another file name, for the case that must be taken.
        tree.write("extra/same.bin", boot);
        Json::Value entry = release_json(R"({"name": "boot_b", "io": "in", "format": "raw"})");
        entry["image"] = c.image;
        entry["path"] = c.path;
        // entry is turned back into text because add_env_image takes the image as a JSON string.
        add_env_image(tree, Json::FastWriter().write(entry).c_str());
        Json::Value a = job(tree.root(), tree.beside("release.zip"));
        a["firmwareOnly"] = c.firmware_only;
        // A refused job must also leave no package at the output path.
        if (!c.refused.empty()) {
            EXPECT_EQ(generate(a), failed);
            EXPECT_TRUE(a_line_names(job_lines(), c.refused));
            EXPECT_FALSE(fs::exists(tree.beside("release.zip")));
            continue;
        }
        Json::Value result = generate(a);
        EXPECT_EQ(result, ok);
        // Stops this case here so that a package that may not exist is never read.
        if (result != ok)
            continue;
        Json::Value package = read_package(tree.beside("release.zip"));
        size_t boots = 0;
        // Counts boot.bin in the package's name list; a count of one means both images share a
        // single stored entry.
        for (const Json::Value& name : package["names"])
            boots += name == "boot.bin";
        EXPECT_EQ(boots, 1u);
        // The stored bytes are those of images/boot.bin, whichever path boot_b was given.
        EXPECT_EQ(hashes_of(tree.beside("release.zip"))["boot.bin"], sha256_hex(boot));
        // The two download entries read here must both point at the shared file name.
        for (Json::ArrayIndex i : {5u, 8u})
            EXPECT_EQ(package["download"][i]["image"].asString(), "boot.bin") << package["download"][i];
    }
}

// The package of the tree, then its pack, then the package of the pack: the
// same entries with the same bytes.
TEST_F(ReleaseNames, APackGeneratesThePackageOfItsTree)
{
    struct {
        const char* what;
        std::function<void(const ReleaseTree&, Json::Value&)> change;
        std::vector<std::string> stored;  // besides those of the sample
    } cases[] = {
        {"a flasher for each boot ROM version, of one file name",
         [](const ReleaseTree& tree, Json::Value&) {
             // A second flasher.bin under another boot ROM version folder, so two images share a
             // file name and differ only by version.
             tree.write("images/2020.01.01/flasher.bin", std::string(1200, 'o'));
             edit(tree, TEMPLATE, [](Json::Value& d) {
                 d["images"].append(release_json(R"({"name": "flasher_old", "io": "in", "format": "raw",
                                                     "image": "flasher.bin", "version-bootrom": "2020.01.01"})"));
                 // The call command for the old flasher goes in at index 3 and carries the same
                 // version-bootrom as its image.
                 d["commands"].insert(3, release_json(R"({"command": "call", "group": "0", "type": "image",
                                                         "name": "flasher_old", "version-bootrom": "2020.01.01"})"));
             });
         },
         {"images/2020.01.01/flasher.bin"}},
        {"an image given by a template path",
         [](const ReleaseTree& tree, Json::Value&) {
             tree.write("extra/boot_b.bin", std::string(2000, 'b'));
             add_env_image(tree, R"({"name": "boot_b", "io": "in", "format": "raw", "image": "boot_b.bin",
                                     "path": "extra/boot_b.bin"})");
         },
         {"extra/boot_b.bin"}},
        {"an image the host gives by its path (the pack's template names the stored copy)",
         [](const ReleaseTree& tree, Json::Value& a) {
             tree.write("extra/boot_b.bin", std::string(2000, 'c'));
             add_env_image(tree, R"({"name": "boot_b", "io": "in", "format": "raw", "image": "boot_b.bin"})");
             // custom maps the image name to a host path; afterwards the pack is checked to hold
             // extra/boot_b.bin with these bytes.
             a["custom"]["boot_b"] = tree.path("extra/boot_b.bin");
         },
         {"extra/boot_b.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReleaseTree tree;
        tree.add_sample(4);
        // The first generate writes tree.zip and, through releasePack, tree.pack.
        Json::Value a = job(tree.root(), tree.beside("tree.zip"));
        a["releasePack"] = tree.beside("tree.pack");
        c.change(tree, a);
        Json::Value from_tree = generate(a);
        EXPECT_EQ(from_tree, ok);
        // The second job takes the pack itself as its path and writes pack.zip, with no release
        // pack of its own.
        Json::Value from_pack = generate(job(tree.beside("tree.pack"), tree.beside("pack.zip")));
        EXPECT_EQ(from_pack, ok);
        if (from_tree != ok || from_pack != ok)
            continue;
        // The regenerated package must match entry for entry, offsets and data included, apart
        // from times.
        EXPECT_EQ(entries_of(tree.beside("pack.zip")), entries_of(tree.beside("tree.zip")));
        std::map<std::string, std::string> pack = hashes_of(tree.beside("tree.pack"));
        for (const std::string& name : c.stored)
            EXPECT_EQ(pack[name], sha256_hex(read_file_bytes(tree.path(name)))) << name;
        // Every case also checks that the pack stores the sample's flasher under its version
        // folder with the tree's bytes.
        EXPECT_EQ(pack["images/2021.10.16/flasher.bin"],
                  sha256_hex(read_file_bytes(tree.path("images/2021.10.16/flasher.bin"))));
    }
}

TEST_F(ReleaseNames, APackThatWouldGenerateAnotherPackageIsNotWritten)
{
    struct {
        const char* what;
        std::function<void(const ReleaseTree&, Json::Value&)> change;
        std::vector<std::string> named;  // what a line of the job names
    } cases[] = {
        {"a variant's file that only the pack holds",
         [](const ReleaseTree& tree, Json::Value& a) {
             // The tree has no images/apps.zip (the variant's path is passed over); the pack stores the
             // generated one there.
             a["variant"] = "ab";
             edit(tree, "config/product/demo.json", [](Json::Value& d) {
                 d["variants"][2]["images"] = release_json(R"([{"name": "boot", "path": "apps.zip"}])");
             });
         },
         {"boot"}},
        {"two files for one name of the pack",
         [](const ReleaseTree& tree, Json::Value& a) {
             // boot from the host's image folder, boot_b from the tree's images/boot.bin
             fs::copy(tree.path("images"), tree.beside("host-images"), fs::copy_options::recursive);
             // The host copy of boot.bin gets bytes unlike the tree's, so boot and boot_b would
             // store different bytes under the one name.
             tree.write("../host-images/boot.bin", std::string(3000, 'h'));
             a["imageBase"] = tree.beside("host-images");
             add_env_image(tree, R"({"name": "boot_b", "io": "in", "format": "raw", "image": "boot_b.bin",
                                     "path": "images/boot.bin"})");
         },
         {"boot", "boot_b", "images/boot.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReleaseTree tree;
        tree.add_sample(5);
        Json::Value a = job(tree.root(), tree.beside("release.zip"));
        a["releasePack"] = tree.beside("release.pack");
        c.change(tree, a);
        // The job fails, names the clashing items, and leaves no pack file behind.
        EXPECT_EQ(generate(a), failed);
        EXPECT_TRUE(a_line_names(job_lines(), c.named));
        EXPECT_FALSE(fs::exists(tree.beside("release.pack")));
    }
}

TEST_F(ReleaseNames, APackOverTheOutputIsRefusedAndNothingIsOverwritten)
{
    ReleaseTree tree;
    tree.add_sample(6);
    fs::create_directories(tree.beside("out"));
    // link.zip points at the output path even before any output exists there.
    fs::create_symlink(tree.beside("out/release.zip"), tree.beside("link.zip"));
    struct {
        const char* what;
        std::string pack;
        bool previous;  // an output there before
    } cases[] = {
        {"the same text", tree.beside("out/release.zip"), true},
        {"the same path in other words, no file yet", tree.beside("out/../out/./release.zip"), false},
        {"a link to the output", tree.beside("link.zip"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no output and places a previous one only when it checks that this
        // output survives.
        fs::remove(tree.beside("out/release.zip"));
        if (c.previous)
            tree.write("../out/release.zip", "the previous package");
        Json::Value a = job(tree.root(), tree.beside("out/release.zip"));
        a["releasePack"] = c.pack;
        EXPECT_EQ(generate(a), failed);
        // The refusal line names the pack as the job gave it, together with the output path.
        EXPECT_TRUE(a_line_names(job_lines(), {c.pack, tree.beside("out/release.zip")}));
        if (c.previous) {
            EXPECT_EQ(read_file_bytes(tree.beside("out/release.zip")), "the previous package");
        }
        // out must hold exactly the previous output or nothing, so no partial or temporary file is
        // left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(tree.beside("out")), fs::directory_iterator()),
                  c.previous ? 1 : 0);
    }
}

}  // namespace
