// Configuration sets read from folders and packs, and files opened by their
// names in the release root.
#include "release/config/config_set.h"
#include "release/files/zip_writer.h"
#include "support/line_names.h"
#include "support/release_tree.h"
#include "unit/release/release_unit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <utility>
#include <vector>

namespace {

// Joins each document's "name" with commas, using "?" for a document that has none. An empty array
// gives "", which the cases use for "no products".
std::string names_of(const Json::Value& array)
{
    std::string names;
    for (const Json::Value& document : array)
        names += (names.empty() ? "" : ",") + document.get("name", "?").asString();
    return names;
}

// One load's outcome: whether release_load_config succeeded, everything it printed, and the set it
// filled.
struct Load {
    bool ok;
    std::string output;
    ReleaseConfigSet set;
};

Load load(const std::string& path)
{
    Load result;
    // Output is captured only while the load runs, so a successful load can be checked to print
    // nothing at all.
    result.output = captured([&] { result.ok = release_load_config(path, result.set); });
    return result;
}

// Reads from the descriptor's current offset until end of file or an error. Content is compared
// only in full, so a read error shows up as a short text.
std::string read_all(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

// One folder layout: the files to write under a fresh tree root, the expected success, the product
// names in load order, and a name that a printed line must contain.
struct FolderCase {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files;
    bool ok;
    const char* products;   // names in load order
    const char* named;      // what a line of the load names, or ""
};

TEST(ReleaseConfigSet, FolderStructureDecidesWhatIsReadAndWhatFails)
{
    const FolderCase cases[] = {
        {"files in a subfolder of a kind folder", {{"config/product/a/b.json", R"({"name": "b"})"}}, true, "b", ""},
        {"a kind folder below a kind folder", {{"config/product/flash/x.json", R"({"name": "x"})"}}, true, "x", ""},
        {"JSON outside the kind folders", {{"config/misc/x.json", R"({"name": "m"})"}}, true, "", ""},
        {"a kind folder deeper in the tree",
         {{"config/extra/product/x.json", R"({"name": "x"})"}},
         false, "", ""},
        {"empty and non-JSON files",
         {{"config/product/empty.json", ""}, {"config/product/README.txt", "text"}, {"config/product/p.json", R"({"name": "p"})"}},
         true, "p", ""},
        {"comments", {{"config/product/c.json", "// a product\n{\"name\": /* inline */ \"c\"}"}}, true, "c", ""},
        {"a byte-order mark", {{"config/product/bom.json", "\xEF\xBB\xBF{\"name\": \"bom\"}"}}, true, "bom", ""},
        {"a file that does not parse", {{"config/product/bad.json", "{\"name\": "}}, false, "", "config/product/bad.json"},
        {"a document that is not an object", {{"config/template/list.json", "[1, 2]"}}, false, "",
         "config/template/list.json"},
        {"load order is the byte order of names",
         {{"config/product/b.json", R"({"name": "second"})"}, {"config/product/a.json", R"({"name": "first"})"},
          {"config/product/B.json", R"({"name": "upper"})"}},
         true, "upper,first,second", ""},
    };
    for (const FolderCase& c : cases) {
        ReleaseTree tree;
        std::filesystem::create_directories(tree.path("config"));
        // Paths are relative to the tree root. The "config" folder already exists, so a case with
        // no matching files still has a release root.
        for (const auto& [name, text] : c.files)
            tree.write(name, text);
        Load result = load(tree.root());
        EXPECT_EQ(result.ok, c.ok) << c.what << "\n" << result.output;
        // An empty `named` string skips this check. Otherwise some printed line must name the
        // failing file.
        EXPECT_TRUE(!*c.named || a_line_names(result.output, {c.named})) << c.what << "\n" << result.output;
        if (c.ok) {
            EXPECT_EQ(names_of(result.set.products), c.products) << c.what;
            // A load that succeeds prints nothing, not even warnings about the README or the empty
            // JSON file.
            EXPECT_EQ(result.output, "") << c.what;
        }
    }
}

TEST(ReleaseConfigSet, DeeplyNestedDocumentsDoNotParse)
{
    ReleaseTree tree;
    // 200000 bare opening brackets would take that many nesting levels. The partition file nests
    // 300 arrays. Only the layout file is checked to be named.
    tree.write("config/layout/deep.json", std::string(200000, '['));
    tree.write("config/partition/deep.json", "{\"partitions\": " + std::string(300, '[') + std::string(300, ']') + "}");
    Load result = load(tree.root());
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(a_line_names(result.output, {"config/layout/deep.json"})) << result.output;
}

TEST(ReleaseConfigSet, RootsThatAreNotReleaseRoots)
{
    ReleaseTree tree;
    Load missing = load(tree.path("nowhere"));
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(a_line_names(missing.output, {tree.path("nowhere")})) << missing.output;

    // An empty path fails. No line is checked, because there is no name to look for.
    Load empty_path = load("");
    EXPECT_FALSE(empty_path.ok);

    // The tree's root exists but has no "config" folder, so it is not a release root, and the
    // message names the root.
    Load no_config = load(tree.root());
    EXPECT_FALSE(no_config.ok);
    EXPECT_TRUE(a_line_names(no_config.output, {tree.root()})) << no_config.output;

    // A plain file as the root is read as a pack. One that is not a zip archive fails and is
    // named.
    tree.write("file.bin", "not a zip");
    Load not_zip = load(tree.path("file.bin"));
    EXPECT_FALSE(not_zip.ok);
    EXPECT_TRUE(a_line_names(not_zip.output, {tree.path("file.bin")})) << not_zip.output;
}

TEST(ReleaseConfigSet, AConfigurationFileOverTheLimitIsRefusedHoweverWellItCompresses)
{
    // 17 MiB of blanks around a valid document: the pack holds a few KiB of it.
    auto document = [](size_t size) {
        std::string head = "{\"name\": \"big\"";
        // The head is 14 bytes, so head, size minus 15 blanks and the closing brace come to
        // exactly `size` bytes, and the document still parses.
        return head + std::string(size - head.size() - 1, ' ') + "}";
    };
    std::string big = document(RELEASE_CONFIG_FILE_LIMIT + (1 << 20));
    ReleaseTree tree;
    tree.write("config/product/big.json", big);
    std::string pack = tree.pack();
    // The pack is under a sixteenth of the limit, so any refusal must come from the entry's
    // uncompressed size, not from the pack's size.
    ASSERT_LT(std::filesystem::file_size(pack), RELEASE_CONFIG_FILE_LIMIT / 16);
    for (const std::string& root : {tree.root(), pack}) {
        Load result = load(root);
        EXPECT_FALSE(result.ok) << root;
        EXPECT_TRUE(a_line_names(result.output, {"big.json"})) << result.output;
        EXPECT_EQ(result.set.products.size(), 0u) << root;
    }
    // A document of exactly the limit loads from both the folder and a fresh pack, so the limit
    // itself is allowed and only bytes beyond it are refused.
    tree.write("config/product/big.json", document(RELEASE_CONFIG_FILE_LIMIT));
    for (const std::string& root : {tree.root(), tree.pack("limit.zip")})
        EXPECT_TRUE(load(root).ok) << root;
}

TEST(ReleaseConfigSet, RootBelowAFolderNamedLikeAKindFolderLoads)
{
    ReleaseTree tree;
    // The root sits below a folder named "product". Only kind folders under the root's own
    // "config" count, so the load succeeds.
    std::string root = tree.path("product/release");
    std::filesystem::create_directories(root + "/config/template");
    tree.write("product/release/config/template/t.json", R"({"name": "t"})");
    Load result = load(root);
    EXPECT_TRUE(result.ok) << result.output;
    EXPECT_EQ(names_of(result.set.templates), "t");
}

TEST(ReleaseConfigSet, PackDocumentsAreFiledByFolderInArchiveOrder)
{
    ReleaseTree tree;
    tree.write("config/product/1.json", R"({"name": "zz"})");
    tree.write("config/product/2.json", R"({"name": "aa"})");
    tree.write("config/product/3.json", R"({"name": "mm"})");
    tree.write("config/template/t.json", R"({"name": "t"})");
    tree.write("images/not-config.json", R"({"name": "image"})");
    tree.write("config/flash/notes.txt", "ignored");
    // A pack keeps its entries in archive order, so the products come out as zz,aa,mm, not sorted
    // by name as a folder's would be. Text files under config and JSON outside config are skipped.
    Load result = load(tree.pack());
    ASSERT_TRUE(result.ok) << result.output;
    EXPECT_TRUE(result.set.zipped);
    EXPECT_EQ(names_of(result.set.products), "zz,aa,mm");
    EXPECT_EQ(names_of(result.set.templates), "t");
    EXPECT_EQ(result.set.flashes.size(), 0u);
    // Freeing the set clears the zipped flag and its document lists.
    release_free_config(result.set);
    EXPECT_FALSE(result.set.zipped);
    EXPECT_EQ(result.set.products.size(), 0u);
}

TEST(ReleaseConfigSet, FilesOpenByNameInFolderAndPack)
{
    ReleaseTree tree;
    tree.write("config/security/key/k.pem", "KEY BYTES");
    std::string pack = tree.pack();
    for (const std::string& root : {tree.root(), pack}) {
        Load result = load(root);
        ASSERT_TRUE(result.ok) << result.output;
        std::string name = "config/security/key/k.pem";
        UniqueFd fd;
        // On success the name is rewritten in place to a path under the root, the pack's path
        // included, and the descriptor is at offset 0.
        ASSERT_TRUE(release_config_path(result.set, name, fd)) << root;
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0) << root;
        EXPECT_EQ(read_all(fd.get()), "KEY BYTES") << root;
        EXPECT_EQ(name, root + "/config/security/key/k.pem");
        std::string missing = "config/security/key/none.pem";
        UniqueFd none;
        EXPECT_FALSE(release_config_path(result.set, missing, none));
        EXPECT_FALSE(none.valid());
        // On failure the descriptor stays invalid and the name is left exactly as it was passed
        // in.
        EXPECT_EQ(missing, "config/security/key/none.pem");
    }
}

// Copies a pack entry out; whether it could, with what it printed.
struct Copied {
    bool ok;
    uint64_t size;
    std::string output;
};

Copied copy_out(const ReleaseConfigSet& set, const std::string& entry)
{
    std::string name = entry;
    UniqueFd fd;
    Copied result;
    // The name is a copy because release_config_path rewrites it on success.
    result.output = captured([&] { result.ok = release_config_path(set, name, fd); });
    result.size = fd.valid() ? read_all(fd.get()).size() : 0;
    // A copy counts as done exactly when a descriptor came back.
    EXPECT_EQ(result.ok, fd.valid()) << entry;
    return result;
}

// Bytes that do not deflate.
std::string random_bytes(size_t size)
{
    // A fixed seed makes the bytes, and so the pack's layout, the same on every run.
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

TEST(ReleaseConfigSet, PackEntriesAreCopiedOutWhileAPackageCouldStillHoldEach)
{
    // A package's writer bounds an entry by the deflated bytes written before
    // it and the entry's own size: zeros take little room, random bytes theirs.
    constexpr uint64_t MIB = 1 << 20;
    ReleaseTree tree;
    tree.write("images/zeros3.bin", std::string(3 * MIB, '\0'));
    tree.write("images/zeros2.bin", std::string(2 * MIB, '\0'));
    tree.write("images/random.bin", random_bytes(2 * MIB + MIB / 2));
    tree.write("images/zeros-again.bin", std::string(MIB, '\0'));
    Load result = load(tree.pack());
    ASSERT_TRUE(result.ok) << result.output;
    // The limit is lowered only after the load, so it governs the copying out and not the loading.
    result.set.archive_limit = 4 * MIB;
    const struct {
        const char* entry;
        bool copied;
    } steps[] = {
        {"images/zeros3.bin", true},
        {"images/zeros3.bin", true},   // the same input again counts once
        {"images/zeros2.bin", true},   // 5 MiB copied out, but little of it held
        {"images/random.bin", true},
        {"images/random.bin", true},   // its own earlier copy is not beside it
        {"images/zeros3.bin", false},  // it would now come after 2.5 MiB of held bytes
        {"images/zeros-again.bin", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.entry);
        Copied copied = copy_out(result.set, step.entry);
        EXPECT_EQ(copied.ok, step.copied) << copied.output;
        if (step.copied) {
            EXPECT_EQ(copied.size, read_file_bytes(tree.path(step.entry)).size());
        } else {
            EXPECT_TRUE(a_line_names(copied.output, {step.entry, std::to_string(3 * MIB)})) << copied.output;
        }
    }
    // Four distinct entries were copied out. Repeats and the refused later request add no new
    // record.
    EXPECT_EQ(result.set.copied_out.size(), 4u);
}

TEST(ReleaseConfigSet, APackEntryIsRefusedByTheByteAPackageCouldNotHold)
{
    constexpr uint64_t MIB = 1 << 20;
    ReleaseTree tree;
    tree.write("images/z.bin", std::string(MIB, 'z'));
    Load result = load(tree.pack());
    ASSERT_TRUE(result.ok) << result.output;
    // An empty package holds the entry when the limit leaves room for its headers too.
    uint64_t headers = MIB - release_zip_entry_room(MIB, 0, std::string("images/z.bin").size());
    // One byte short: refused, with a message naming the entry and its size, 1048576, and nothing
    // recorded as copied.
    result.set.archive_limit = MIB + headers - 1;
    Copied refused = copy_out(result.set, "images/z.bin");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(a_line_names(refused.output, {"images/z.bin", "1048576"})) << refused.output;
    EXPECT_TRUE(result.set.copied_out.empty());
    // Exactly the entry's size plus its headers is enough.
    result.set.archive_limit = MIB + headers;
    EXPECT_TRUE(copy_out(result.set, "images/z.bin").ok);
}

TEST(ReleaseConfigSet, NamesThatCouldLeaveTheRootAreRefusedBeforeAnyOpen)
{
    ReleaseTree tree;
    tree.write("inside/config/x.json", "{}");
    tree.write("inside/outside.bin", "secret");  // the root is inside/config's parent: "inside"
    tree.write("outside.bin", "secret");
    std::string root = tree.path("inside");
    Load result = load(root);
    ASSERT_TRUE(result.ok) << result.output;
    // Each name climbs above the root, is absolute, uses a backslash or is empty. Each must be
    // refused with a printed line.
    const char* refused[] = {"../outside.bin", "config/../../outside.bin", "/etc/hostname", "config\\x.json", "",
                             "a/../../outside.bin", ".."};
    for (const char* name : refused) {
        std::string text = name;
        UniqueFd fd;
        std::string output = captured([&] { EXPECT_FALSE(release_config_path(result.set, text, fd)) << name; });
        // A nonempty name must appear in a printed line. The empty name must still cause some
        // output.
        EXPECT_TRUE(*name ? a_line_names(output, {name}) : !output.empty()) << output;
    }
    // The explicit length of 16 keeps the NUL and the "../x" after it, which a C string would cut
    // off.
    std::string with_nul("outside.bin\0../x", 16);
    EXPECT_FALSE(release_name_is_safe(with_nul));
    // Dot segments that do not climb, doubled slashes, and ".." inside a longer name are all
    // accepted.
    for (const char* allowed : {"outside.bin", "./outside.bin", "config//x.json", "..a", "a..b/c", "config/./x.json"})
        EXPECT_TRUE(release_name_is_safe(allowed)) << allowed;
}

}  // namespace
