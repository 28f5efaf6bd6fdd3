// Variants merged into a product, the host's file overrides, and flasher
// copies per boot ROM version.
#include "release/config/variant.h"
#include "release/jobs/generate.h"
#include "support/line_names.h"
#include "support/release_tree.h"
#include "unit/release/release_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

namespace {

using Rows = std::vector<std::string>;

// Builds the base documents with the first product's variants replaced by the given text, wrapped
// in brackets so a caller may pass several comma-separated variant objects, as
// TemplateAndVariantChoice does with two.
Json::Value with_variant(const std::string& variant)
{
    Json::Value documents = base_documents();
    documents["products"][0]["variants"] = release_json("[" + variant + "]");
    return documents;
}

// Prepares with the default generate arguments except the variant name; the default "v" is the
// name most variants here carry, and passing "" takes the path that looks for a variant without a
// name.
Prepared run(const Json::Value& documents, const std::string& variant = "v")
{
    auto args = generate_args();
    args->variant = variant;
    return prepare(documents, *args);
}

TEST(ReleaseVariants, MergedMembersChangeTheBuild)
{
    // Besides known members, the variant carries an unknown member and a partition member
    // "ignored", which must not reach the config, and a partition "not-there" that layout l2
    // lacks, which still lets the run succeed.
    Json::Value documents = with_variant(R"({
        "name": "v", "version": "2.0", "version-bootrom": "2020.01.01", "product": "pv", "secureBoot": true,
        "nvCounter": 7, "firmwareGenerator": {"name": "quilan"}, "fota": ["boot", 5], "unknown": {"x": 1},
        "layout": "l2", "partitions": [{"name": "b2", "size": "128KiB", "vstart": "0x1000", "ignored": 1},
                                       {"name": "not-there", "size": "1MiB"}],
        "commands": [
          {"command": "flash", "partition": "system", "disable": true},
          {"command": "erase", "group": "9"},
          {"command": "call", "name": "flasher", "productionOnly": true},
          {"command": "reboot", "group": "7"}]})");
    // Layout l2 gives nor0 a single partition b2 of 64KiB, so the variant's 128KiB size and vstart
    // are checked against a layout the variant itself switched to.
    documents["layouts"].append(release_json(R"({"name": "l2", "partitions": [{"name": "nor0", "format": "flash",
        "partitions": [{"name": "b2", "size": "64KiB"}]}]})"));
    // Two template erases without a partition, groups 3 and 4: the variant's group-9 erase
    // replaces the first, so the rows end with erase/9 and then erase/4.
    documents["templates"][0]["commands"].append(release_json(R"({"command": "erase", "group": "3"})"));
    documents["templates"][0]["commands"].append(release_json(R"({"command": "erase", "group": "4"})"));
    Prepared prepared = run(documents);
    ASSERT_TRUE(prepared.config) << prepared.output;
    const ReleaseConfig& config = *prepared.config;
    const Json::Value& doc = config.doc;
    EXPECT_EQ(doc["values"]["version"], "2.0");
    EXPECT_EQ(doc["values"]["version-bootrom"], "2020.01.01");
    EXPECT_EQ(doc["values"]["product"], "pv");
    EXPECT_EQ(doc["secureBoot"], true);
    EXPECT_EQ(doc["nvCounter"], 7);
    EXPECT_EQ(doc["firmwareGenerator"]["name"], "quilan");
    // The variant's ["boot", 5] becomes partition objects, the number 5 turned into the string
    // "5"; comparing styled text catches a difference in value type as well as content.
    EXPECT_EQ(doc["fota"].toStyledString(), release_json(R"([{"partition": "boot"}, {"partition": "5"}])").toStyledString());
    // A member the merge does not know is dropped, not copied through.
    EXPECT_FALSE(doc.isMember("unknown"));
    // The new layout is in place before its partitions are changed.
    ASSERT_EQ(config.partitions.partitions[0].partitions.size(), 1u);
    const PartitionNode& b2 = config.partitions.partitions[0].partitions[0];
    // 128KiB is 128 × 1024 = 131072 = 0x20000, so the variant's size replaced the layout's 64KiB.
    EXPECT_EQ(b2.size, 0x20000u);
    EXPECT_TRUE(b2.has_vstart);
    EXPECT_EQ(b2.vstart, 0x1000u);
    // The disabled flash of system is gone; the erase without partition matched the first such erase only.
    EXPECT_EQ(command_rows(doc["commands"]),
              (Rows{"require/0/product/", "call/0/flasher/", "partition/0/partition/", "flash/1/boot/boot",
                    "erase/2//data", "reboot/2//", "erase/9//", "erase/4//"}));
    // Row 1 is the call to flasher, which keeps the variant's productionOnly flag after the merge.
    EXPECT_TRUE(doc["commands"][1]["productionOnly"].asBool());
}

TEST(ReleaseVariants, TemplateAndVariantChoice)
{
    // Two variants: "v" asks for template t2 and the unnamed one asks for t, so the chosen
    // template shows which variant was taken.
    Json::Value documents = with_variant(R"({"name": "v", "template": "t2"}, {"template": "t"})");
    // t2 is a copy of the first template whose commands are cut down to one reboot, making its use
    // plain in the rows.
    Json::Value other = documents["templates"][0];
    other["name"] = "t2";
    other["commands"] = release_json(R"([{"command": "reboot", "group": "0"}])");
    documents["templates"].append(other);
    Prepared chosen = run(documents);
    ASSERT_TRUE(chosen.config) << chosen.output;
    EXPECT_EQ(command_rows(chosen.config->doc["commands"]), Rows{"reboot/0//"});
    // An empty variant name picks the variant without a name.
    Prepared unnamed = run(documents, "");
    ASSERT_TRUE(unnamed.config) << unnamed.output;
    // Seven commands means template t was used, not t2 with its single reboot.
    EXPECT_EQ(unnamed.config->doc["commands"].size(), 7u);

    // With no variants at all, both an unnamed and a named request fail; a named one must be named
    // in the output, while an empty name only needs some output.
    Json::Value none = base_documents();
    none["products"][0].removeMember("variants");
    for (const char* variant : {"", "v"}) {
        Prepared missing = run(none, variant);
        EXPECT_FALSE(missing.config);
        EXPECT_TRUE(*variant ? a_line_names(missing.output, {variant}) : !missing.output.empty()) << missing.output;
    }
}

TEST(ReleaseVariants, AProductTemplateOrVariantNotFoundIsToldThenNamedOnALineOfItsOwn)
{
    // Each case breaks one lookup, then checks that the exact refusal line appears and that the
    // line after it names what was missing; for the variant the next line must name both the
    // product "p" and "w".
    struct {
        const char* what;
        std::function<void(Json::Value&, ReleaseGenerateArgs&)> change;
        const char* refusal;             // the job's line, as it stands
        std::vector<std::string> named;  // what the line after it names
    } cases[] = {
        {"a product", [](Json::Value&, ReleaseGenerateArgs& a) { a.product = "q"; },
         "error: no specified product found.", {"q"}},
        {"a template", [](Json::Value& d, ReleaseGenerateArgs&) { d["products"][0]["template"] = "t9"; },
         "error: no specified template found.", {"t9"}},
        {"a variant", [](Json::Value&, ReleaseGenerateArgs& a) { a.variant = "w"; },
         "error: variant config \"w\" not found", {"p", "w"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value documents = base_documents();
        auto args = generate_args();
        c.change(documents, *args);
        Prepared prepared = prepare(documents, *args);
        EXPECT_FALSE(prepared.config);
        // The output is split into lines so the refusal is matched as a whole line and its
        // successor can be read.
        std::vector<std::string> lines;
        std::istringstream output(prepared.output);
        for (std::string line; std::getline(output, line);)
            lines.push_back(line);
        auto refusal = std::find(lines.begin(), lines.end(), c.refusal);
        ASSERT_NE(refusal, lines.end()) << prepared.output;
        // Without this check refusal[1] would read past the end when the refusal is the last line.
        ASSERT_NE(refusal + 1, lines.end()) << prepared.output;
        EXPECT_TRUE(a_line_names({refusal[1]}, c.named)) << prepared.output;
    }
}

TEST(ReleaseVariants, FuseBitsAreReplacedByIndex)
{
    // The variant's bankNum 6 replaces the template's 5 and its two fuseBits entries replace
    // indices 0 and 1 only; entries 2 to 4 and bankSize 256, absent from the variant, stay as the
    // template has them.
    Json::Value documents = with_variant(R"({"name": "v", "fuse": {"bankNum": 6, "fuseBits": [[1], [2, 3]]}})");
    documents["templates"][0]["images"].append(release_json(R"({"name": "efuse", "io": "out", "format": "fuse",
        "image": "fuse.img", "fuse": {"bankNum": 5, "bankSize": 256, "fuseBits": [[0], [9], [], [4], [5]]}})"));
    Prepared prepared = run(documents);
    ASSERT_TRUE(prepared.config) << prepared.output;
    const Json::Value& fuse = (*release_find_image(*prepared.config, "efuse"))["fuse"];
    EXPECT_EQ(fuse.toStyledString(),
              release_json(R"({"bankNum": 6, "bankSize": 256, "fuseBits": [[1], [2, 3], [], [4], [5]]})").toStyledString());
}

TEST(ReleaseVariants, MissingFlashOrLayoutFilesFailTheJob)
{
    struct {
        const char* variant;
        const char* named;  // what the reason line names
    } cases[] = {
        {R"({"name": "v", "flashes": [{"name": "nor0", "flash": "nope"}]})", "nope"},
        {R"({"name": "v", "layout": "nope"})", "nope"},
        {R"({"name": "v", "images": [{"name": "boot", "path": "../boot.bin"}]})", "../boot.bin"},
    };
    for (const auto& c : cases) {
        Prepared prepared = run(with_variant(c.variant));
        EXPECT_FALSE(prepared.config) << c.variant;
        EXPECT_TRUE(a_line_names(prepared.output, {c.named})) << prepared.output;
    }
}

TEST(ReleaseVariants, VariantImagesAndCustomPaths)
{
    // A real tree on disk lets image paths resolve against existing files, which the memory-only
    // sets of the other tests cannot do.
    ReleaseTree tree;
    tree.write("images/alt/boot2.bin", "boot two");
    tree.write("images/custom.bin", "custom");
    tree.write("host/system.img", "from the host");
    // boot takes new image and path but loses "use"; system points at a file that does not exist
    // but the host overrides it; blob takes use and size while its image stays the template's; fw
    // is an output image.
    Json::Value documents = with_variant(R"({"name": "v", "images": [
        {"name": "boot", "image": "b2.bin", "path": "alt/boot2.bin", "use": "ignored"},
        {"name": "system", "path": "alt/missing.bin"},
        {"name": "blob", "use": "imei", "size": "1KiB", "image": "ignored.bin"},
        {"name": "fw", "path": "alt/boot2.bin"}]})");
    documents["templates"][0]["images"].append(
        release_json(R"({"name": "blob", "io": "out", "format": "rd", "image": "rd.bin", "use": "sn"})"));
    documents["templates"][0]["images"].append(
        release_json(R"({"name": "fw", "io": "out", "format": "fip", "image": "fw.bin", "label": "text"})"));
    auto args = generate_args();
    // Host overrides: "flasher" resolves against the image directory, "system" is an absolute host
    // path, dotted "fw.fip.key" sets a member inside fw, "fw.label.x" is reported as ignored, and
    // "fw" tries to give an output image a path.
    args->custom = release_json(R"({"flasher": "custom.bin", "system": ")" + tree.path("host/system.img") +
                                R"(", "fw.fip.key": "custom.bin", "fw.label.x": "y", "fw": "custom.bin",
                                   "nobody": "custom.bin"})");
    Prepared prepared;
    // The set is built by hand, not by run(), so its root, config and image directories can point
    // into the tree before preparing.
    prepared.set = memory_set(documents);
    prepared.set->root = tree.root();
    prepared.set->config_dir = tree.path("config");
    prepared.set->image_dir = tree.path("images");
    ReleaseConfig config(*prepared.set);
    bool ok = false;
    // The job's printed lines are captured so the ignored-override message can be checked.
    std::string output = captured([&] { ok = release_prepare_config(*args, config); });
    ASSERT_TRUE(ok) << output;
    EXPECT_TRUE(a_line_names(output, {"fw.label.x"})) << output;  // ignored, and said so
    const Json::Value& boot = *release_find_image(config, "boot");
    EXPECT_EQ(boot["image"], "b2.bin");
    EXPECT_EQ(boot["path"], tree.path("images/alt/boot2.bin"));
    // The marker records that the path was resolved against the image directory.
    EXPECT_EQ(boot[RELEASE_PATH_RESOLVED], true);
    EXPECT_FALSE(boot.isMember("use"));
    const Json::Value& system = *release_find_image(config, "system");
    EXPECT_EQ(system["path"], tree.path("host/system.img"));  // the host's path wins over the variant's
    const Json::Value& flasher = *release_find_image(config, "flasher");
    EXPECT_EQ(flasher["path"], tree.path("images/custom.bin"));
    const Json::Value& blob = *release_find_image(config, "blob");
    EXPECT_EQ(blob["use"], "imei");
    EXPECT_EQ(blob["size"], "1KiB");
    // The variant's "ignored.bin" is not applied to blob; the template's image name stays.
    EXPECT_EQ(blob["image"], "rd.bin");
    const Json::Value& fw = *release_find_image(config, "fw");
    EXPECT_EQ(fw["fip"]["key"], tree.path("images/custom.bin"));
    EXPECT_FALSE(fw.isMember("path"));  // an output image takes no path of its own
    EXPECT_EQ(fw["label"], "text");
}

TEST(ReleaseVariants, FlasherCopiesPerBootRomVersion)
{
    Json::Value images = release_json(R"([
        {"name": "flasher", "io": "in", "image": "F.bin"},
        {"name": "other", "io": "in", "image": "o.bin"},
        {"name": "boot2", "io": "out", "format": "fip", "image": "b2.fip",
         "fip": {"images": [{"id": "BL2_IMAGE_ID", "image": "flasher_bin"}]}},
        {"name": "flasher_bin", "io": "in", "image": "fb.bin"}])");
    // The flasher and the FIP boot2 are split per boot ROM version, while "none" is a name that is
    // not in the list and adds no rows, leaving seven.
    release_select_flasher(images, "flasher", "2020.01.01", "2021.10.16");
    release_select_flasher(images, "boot2", "2020.01.01", "2021.10.16");
    release_select_flasher(images, "none", "2020.01.01", "2021.10.16");
    // The FIP's member is split as well; an input whose name begins with
    // "flasher" gets "zaph.bin" for the old boot ROM.
    Rows rows;
    // Each row is name, image, version-bootrom or "-", and the first FIP member's image, which is
    // empty for images without a FIP.
    for (const Json::Value& image : images)
        rows.push_back(image["name"].asString() + " " + image["image"].asString() + " " +
                       image.get("version-bootrom", "-").asString() + " " +
                       image["fip"]["images"][0]["image"].asString());
    EXPECT_EQ(rows, (Rows{"flasher_2021.10.16 F.bin 2021.10.16 ", "other o.bin - ",
                          "boot2_2021.10.16 b2.fip - flasher_bin_2021.10.16", "flasher_bin_2021.10.16 fb.bin 2021.10.16 ",
                          "flasher_2020.01.01 zaph.bin 2020.01.01 ", "boot2_2020.01.01 b2.fip 2020.01.01 flasher_bin_2020.01.01",
                          "flasher_bin_2020.01.01 zaph.bin 2020.01.01 "}));
}

}  // namespace
