// The first signing stage's walk of the images: certificate images are made,
// UBI volumes are walked, nothing else is opened.
#include "release/images/images.h"
#include "support/line_names.h"
#include "support/release_tree.h"
#include "unit/release/release_unit.h"

#include <gtest/gtest.h>

namespace {

TEST(ReleaseTemplateImages, UbiVolumesAreWalkedAndOnlyCertificateImagesAreMade)
{
    // Nests UBI images. outer holds boot and inner, and inner holds system and certs, a FIP image.
    // plain holds only ordinary images, and lost names the image nowhere, which no entry defines.
    Json::Value documents = base_documents();
    Json::Value& images = documents["templates"][0]["images"];
    images.append(release_json(R"({"name": "outer", "io": "out", "format": "ubi", "image": "outer.ubi",
        "ubi": [{"image": "boot"}, {"image": "inner"}]})"));
    images.append(release_json(R"({"name": "inner", "io": "out", "format": "ubi", "image": "inner.ubi",
        "ubi": [{"image": "system"}, {"image": "certs"}]})"));
    images.append(release_json(R"({"name": "certs", "io": "out", "format": "fip", "image": "certs.bin"})"));
    images.append(release_json(R"({"name": "plain", "io": "out", "format": "ubi", "image": "plain.ubi",
        "ubi": [{"image": "boot"}, {"image": "system"}]})"));
    images.append(release_json(R"({"name": "lost", "io": "out", "format": "ubi", "image": "lost.ubi",
        "ubi": [{"image": "boot"}, {"image": "nowhere"}]})"));
    Prepared prepared = prepare(documents, *generate_args());
    ASSERT_TRUE(prepared.config) << prepared.output;
    ReleaseConfig& config = *prepared.config;
    struct {
        const char* name;
        bool ok;
        std::vector<std::string> named;  // what a line of a failure names
    } cases[] = {
        {"boot", true, {}},
        {"plain", true, {}},
        {"outer", false, {"certs"}},
        {"lost", false, {"nowhere"}},
    };
    for (const auto& c : cases) {
        bool ok = false;
        // The walk of outer fails with its last line naming certs, reached two levels down. lost
        // fails naming nowhere, while boot and plain succeed.
        std::string output = captured([&] { ok = release_process_template_images(c.name, config, 1); });
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_TRUE(c.named.empty() || a_line_names(last_line(output), c.named)) << output;
    }
    // After all the walks, the store holds no image for any entry, including the ones whose walks
    // succeeded.
    for (Json::ArrayIndex i = 0; i < config.doc["images"].size(); ++i)
        EXPECT_EQ(config.store.find(i), nullptr) << config.doc["images"][i]["name"];
}

}  // namespace
