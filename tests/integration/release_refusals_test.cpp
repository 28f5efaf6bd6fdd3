// Refusals of the release exports, each with a line naming what it refuses:
// members of the wrong type, roots that are neither a folder nor a file, and
// entries that no package can hold.
#include "support/engine_fixture.h"
#include "support/file_size_limit.h"
#include "support/line_names.h"
#include "support/ovrix_host.h"
#include "support/release_tree.h"
#include "support/sample_tree.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The exports, as bits of the set that refuses a case.
enum : unsigned { PRODUCTS = 1, IMAGES = 2, GENERATE = 4, KEYGEN = 8, SIGN = 16 };

// One release export as the refusal test uses it: its bit in a case's set, a name for traces, the
// entry point called with the argument document, and the event that answers it.
struct ReleaseExport {
    unsigned bit;
    const char* name;
    int (*call)(const char*);
    int event;
};

class ReleaseRefusals : public EngineFixture {
protected:
    ReleaseRefusals() : EngineFixture(60s) {}

    // The order matters: the test keeps one baseline per export and indexes it by the position in
    // this list.
    std::vector<ReleaseExport> exports() const
    {
        return {{PRODUCTS, "list products", api.release_list_products, OVRIX_EVENT_RELEASE_LIST_PRODUCTS},
                {IMAGES, "list images", api.release_list_images, OVRIX_EVENT_RELEASE_LIST_IMAGES},
                {GENERATE, "generate", api.release_generate, OVRIX_EVENT_RELEASE_GENERATE},
                {KEYGEN, "keygen", api.release_keygen, OVRIX_EVENT_RELEASE_KEYGEN},
                {SIGN, "sign", api.release_sign, OVRIX_EVENT_RELEASE_SIGN}};
    }

    // Every export's members for the sample product "demo", variant "std".
    static Json::Value args(const ReleaseTree& tree, const std::string& path)
    {
        // A single document carries the members any export may read, so the same arguments serve
        // every call.
        Json::Value args;
        args["path"] = path;
        args["product"] = "demo";
        args["variant"] = "std";
        args["output"] = tree.beside("out.bin");
        args["input"] = tree.path("images/update.pkg");
        args["keyAlg"] = "rsa";
        return args;
    }

    // Whether the event reports a refusal: no product list, or an error.
    static bool refused(const ReleaseExport& job, const HostEvent& e)
    {
        // The product list reports a refusal by lacking "products"; every other export reports one
        // with an "error" member.
        return job.bit == PRODUCTS ? e.json["products"].isNull() : e.json.isMember("error");
    }
};

// Adds an honest deflated entry of `size` zero bytes to a zip archive, a few
// MB for 4 GiB.
void add_zeros_entry(const std::string& archive, const std::string& entry, uint64_t size)
{
    // Runs test data's zeros_entry.py with the archive, the entry name and the size in decimal.
    // The script's exit status must be 0.
    std::string command = python_program() + " '" + test_data_file("release/zeros_entry.py") + "' '" + archive +
                          "' '" + entry + "' " + std::to_string(size);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A change to one JSON file of the sample tree.
std::function<std::string(ReleaseTree&)> edit(const char* file, std::function<void(Json::Value&)> change)
{
    // Returns the tree's root, so an edit case gives the edited tree as the release root.
    return [file, change](ReleaseTree& tree) {
        Json::Value document = tree.read_json(file);
        change(document);
        tree.write_json(file, document);
        return tree.root();
    };
}

TEST_F(ReleaseRefusals, EveryExportNamesWhatItRefuses)
{
    const char* product = "config/product/demo.json";
    const char* tpl = "config/template/demo.json";
    struct {
        const char* what;
        std::function<std::string(ReleaseTree&)> make;  // the release root to give
        unsigned refusing;                              // the exports that read what is broken
        std::vector<std::string> named;
    } cases[] = {
        {"a product name that is no text", edit(product, [](Json::Value& d) { d["name"] = release_json("[1]"); }),
         PRODUCTS | IMAGES | GENERATE | SIGN, {"name", "product"}},
        {"a product name that is a number", edit(product, [](Json::Value& d) { d["name"] = 5; }),
         IMAGES | GENERATE | SIGN, {"demo"}},
        {"a product template that is no text",
         edit(product, [](Json::Value& d) { d["template"] = release_json("[1]"); }), IMAGES | GENERATE,
         {"template", "demo"}},
        {"variants that are no list", edit(product, [](Json::Value& d) { d["variants"] = 5; }),
         PRODUCTS | IMAGES | GENERATE | SIGN, {"variants", "demo"}},
        {"a variant that is no object",
         edit(product, [](Json::Value& d) { d["variants"] = release_json(R"([5, {"name": "std"}])"); }),
         PRODUCTS | IMAGES | GENERATE | SIGN, {"variants", "demo"}},
        {"a variant name that is no text",
         edit(product, [](Json::Value& d) { d["variants"][0]["name"] = release_json("{}"); }),
         PRODUCTS | IMAGES | GENERATE | SIGN, {"name", "demo"}},
        {"a variant template that is no text",
         edit(product, [](Json::Value& d) { d["variants"][0]["template"] = release_json("[1]"); }),
         IMAGES | GENERATE, {"template", "std"}},
        {"a template name that is no text", edit(tpl, [](Json::Value& d) { d["name"] = release_json("[1]"); }),
         IMAGES | GENERATE, {"name", "template"}},
        {"a template named by a number", edit(tpl, [](Json::Value& d) { d["name"] = 7; }), IMAGES | GENERATE,
         {"demo-tpl"}},
        {"a flash without a size", edit("config/flash/nor16m.json", [](Json::Value& d) { d["flashSize"] = -1; }),
         GENERATE, {"flashSize", "nor16m"}},
        {"a release root that is a FIFO",
         [](ReleaseTree& tree) {
             // The FIFO is created beside the tree, and that path becomes the release root.
             EXPECT_EQ(mkfifo(tree.beside("fifo").c_str(), 0600), 0);
             return tree.beside("fifo");
         },
         PRODUCTS | IMAGES | GENERATE | KEYGEN | SIGN, {}},
        {"a release root that is a device", [](ReleaseTree&) { return std::string("/dev/null"); },
         PRODUCTS | IMAGES | GENERATE | KEYGEN | SIGN, {"/dev/null"}},
        {"keys into a release pack", [](ReleaseTree& tree) { return tree.pack(); }, KEYGEN, {}},
    };
    ReleaseTree good;
    good.add_sample();
    // One baseline of job lines per export, in the order of exports().
    std::vector<std::vector<std::string>> usual;
    for (const ReleaseExport& job : exports()) {
        if (job.bit == KEYGEN) {
            // The empty entry keeps the indexes of the later exports aligned with their baselines.
            usual.emplace_back();  // its good run makes keys: nothing it says is a refusal's
            continue;
        }
        // The good tree's run supplies the baseline lines for that export.
        HostEvent e = run(job.call, args(good, good.root()), job.event);
        EXPECT_TRUE(job.bit == SIGN || !refused(job, e)) << job.name << ": " << e.text;  // "demo" signs with no keys
        usual.push_back(job_lines());
    }
    for (const auto& c : cases) {
        ReleaseTree tree;
        tree.add_sample();
        std::string path = c.make(tree);
        // With no names given, the refusal must name the root itself: the FIFO's path, or the
        // pack's.
        std::vector<std::string> named = c.named.empty() ? std::vector<std::string>{path} : c.named;
        std::vector<ReleaseExport> jobs = exports();
        // Uses the index so each export's run is filtered against its own baseline usual[i].
        for (size_t i = 0; i < jobs.size(); ++i) {
            // Only the exports whose bits are in the case's set are run.
            if (!(c.refusing & jobs[i].bit))
                continue;
            SCOPED_TRACE(std::string(c.what) + ", " + jobs[i].name);
            HostEvent e = run(jobs[i].call, args(tree, path), jobs[i].event);
            EXPECT_TRUE(refused(jobs[i], e)) << e.text;
            std::vector<std::string> reasons = reason_lines(job_lines(), tree.beside(""), usual[i], good.beside(""));
            EXPECT_TRUE(a_line_names(reasons, named)) << named[0];
        }
    }
}

TEST_F(ReleaseRefusals, APackImageNoPackageCanHoldIsRefusedBeforeItIsCopied)
{
    const struct {
        const char* what;
        uint64_t size;
        std::vector<std::string> named;
    } cases[] = {
        {"4 GiB less 2 bytes, declared honestly", (uint64_t{4} << 30) - 2, {"images/system.img", "4294967294"}},
        {"2 MiB, more than the file-size limit lets the job write", 2 << 20, {"images/system.img"}},
    };
    ReleaseTree good;
    good.add_sample();
    // The good tree's pack must generate without error, and its lines become the baseline.
    ASSERT_FALSE(run(api.release_generate, args(good, good.pack()), OVRIX_EVENT_RELEASE_GENERATE).json.isMember("error"));
    std::vector<std::string> usual = job_lines();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReleaseTree tree;
        tree.add_sample();
        // The real image is removed before packing, so the pack's only system.img is the entry of
        // zeros.
        fs::remove(tree.path("images/system.img"));
        std::string pack = tree.pack();
        add_zeros_entry(pack, "images/system.img", c.size);
        HostEvent e;
        {
            FileSizeLimit limit(1 << 20);  // a job copying the entry out stops here, not after 4 GiB
            e = run(api.release_generate, args(tree, pack), OVRIX_EVENT_RELEASE_GENERATE);
        }
        EXPECT_EQ(e.json["error"].asString(), OVRIX_RELEASE_GENERATE_FAILED) << e.text;
        EXPECT_TRUE(a_line_names(reason_lines(job_lines(), tree.beside(""), usual, good.beside("")), c.named))
            << c.named[0];
        // The refused job leaves no output file.
        EXPECT_FALSE(fs::exists(tree.beside("out.bin")));
    }
}

}  // namespace
