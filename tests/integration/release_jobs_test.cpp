// The release jobs through the exported C interface, as a host drives them.
#include "support/engine_fixture.h"
#include "support/line_names.h"
#include "support/open_watch.h"
#include "support/ovrix_host.h"
#include "support/release_tree.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Export = int (*)(const char*);

bool is_log(const HostEvent& e)
{
    return e.json["event"].asInt() == OVRIX_EVENT_SYSTEM_LOG;
}

size_t count_entries(const std::string& folder)
{
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(folder); it != std::filesystem::directory_iterator(); ++it)
        ++count;
    return count;
}

class ReleaseJobs : public EngineFixture {
protected:
    ReleaseJobs() : EngineFixture(30s) {}

    static Json::Value generate_args(const std::string& path, const std::string& product = "demo",
                                     const std::string& variant = "std")
    {
        Json::Value args;
        args["path"] = path;
        args["product"] = product;
        args["variant"] = variant;
        return args;
    }
    // The same with an output beside the tree.
    static Json::Value generate_args(const ReleaseTree& tree, const std::string& variant = "std")
    {
        Json::Value args = generate_args(tree.root(), "demo", variant);
        args["output"] = tree.beside("release.zip");
        return args;
    }
    // The log lines of a good generate job of the sample tree.
    std::vector<std::string> good_lines(ReleaseTree& good, const std::string& variant = "std")
    {
        good.add_sample();
        HostEvent e = run(api.release_generate, generate_args(good, variant), OVRIX_EVENT_RELEASE_GENERATE);
        EXPECT_FALSE(e.json.isMember("error")) << e.text;
        return job_lines();
    }
};

TEST_F(ReleaseJobs, JobsRunOneAtATimeInTheOrderQueued)
{
    ReleaseTree a, b;
    a.add_sample(1);
    b.add_sample(2);
    struct Job {
        Export run;
        Json::Value args;
        int event;
        std::string named;  // what a line only this job prints names
    };
    std::vector<Job> jobs;
    for (int i = 0; i < 40; ++i) {
        std::string missing = "/nowhere/job-" + std::to_string(i);
        Json::Value args;
        args["path"] = missing;
        switch (i % 5) {
        case 0: jobs.push_back({api.release_generate, args, OVRIX_EVENT_RELEASE_GENERATE, missing}); break;
        case 1: jobs.push_back({api.release_keygen, args, OVRIX_EVENT_RELEASE_KEYGEN, missing}); break;
        case 2: jobs.push_back({api.release_sign, args, OVRIX_EVENT_RELEASE_SIGN, missing}); break;
        case 3: jobs.push_back({api.release_list_images, args, OVRIX_EVENT_RELEASE_LIST_IMAGES, missing}); break;
        default: jobs.push_back({api.release_list_products, args, OVRIX_EVENT_RELEASE_LIST_PRODUCTS, missing}); break;
        }
        if (i == 10 || i == 30) {  // key generation takes a while: the next job must still wait for it
            ReleaseTree& tree = i == 10 ? a : b;
            Json::Value keygen;
            keygen["path"] = tree.root();
            keygen["keyAlg"] = "rsa";
            jobs.push_back({api.release_keygen, keygen, OVRIX_EVENT_RELEASE_KEYGEN, "Root Of Trust key"});
        }
    }
    for (const Job& job : jobs)
        ASSERT_EQ(job.run(text_of(job.args).c_str()), 0);
    ASSERT_FALSE(nth_event(OVRIX_EVENT_RELEASE_LIST_PRODUCTS, 8, 60s).text.empty());
    ASSERT_FALSE(nth_event(OVRIX_EVENT_RELEASE_LIST_IMAGES, 8, 60s).text.empty());

    // Every job's lines come after the event of the job before it.
    std::vector<HostEvent> events = log.snapshot();
    size_t at = 0;
    for (size_t j = 0; j < jobs.size(); ++j) {
        bool line_seen = false;
        for (; at < events.size(); ++at) {
            const HostEvent& e = events[at];
            if (is_log(e)) {
                line_seen = line_seen || line_names(strip_log_prefix(e.json["message"].asString()), jobs[j].named);
                continue;
            }
            if (e.json["event"].asInt() >= OVRIX_EVENT_RELEASE_LIST_PRODUCTS)
                break;
        }
        ASSERT_LT(at, events.size()) << "job " << j;
        EXPECT_EQ(events[at].json["event"].asInt(), jobs[j].event) << "job " << j;
        EXPECT_TRUE(line_seen) << "job " << j << " printed no line of its own before its event";
        ++at;
    }
}

TEST_F(ReleaseJobs, EventsCarryTheMembersAndErrorsOfEachJob)
{
    ReleaseTree tree;
    tree.add_sample();
    std::string pack = tree.pack();
    std::string missing = tree.path("missing");
    auto args = [](std::initializer_list<std::pair<const char*, std::string>> members) {
        Json::Value value(Json::objectValue);
        for (const auto& [name, text] : members)
            value[name] = text;
        return value;
    };
    struct {
        Export job;
        Json::Value args;
        int event;
        const char* members;             // the event's members besides "event" and "error", as JSON
        const char* error;               // its "error", or null
        std::vector<std::string> named;  // what a line of the job names
    } cases[] = {
        {api.release_list_products, args({{"path", missing}}), 7, R"({"products": null})", nullptr, {missing}},
        {api.release_list_products, args({{"path", tree.root()}}), 7,
         R"({"products": [{"name": "demo", "variants": ["ab", "big", "std"]},
                          {"name": "secure", "variants": ["rollback", "std"]}]})",
         nullptr, {}},
        {api.release_list_products, args({{"path", pack}}), 7,
         R"({"products": [{"name": "demo", "variants": ["ab", "big", "std"]},
                          {"name": "secure", "variants": ["rollback", "std"]}]})",
         nullptr, {}},
        {api.release_list_images, args({{"path", tree.root()}, {"product", "demo"}, {"variant", "big"}}), 13,
         R"({"images": ["boot", "data", "flasher", "system"]})", nullptr, {}},
        {api.release_list_images, args({{"path", missing}}), 13, R"({"images": null})",
         OVRIX_RELEASE_CONFIG_UNREADABLE, {}},
        {api.release_list_images, args({{"path", tree.root()}, {"product", "demo"}, {"variant", "nope"}}), 13,
         R"({"images": null})", OVRIX_RELEASE_LIST_IMAGES_FAILED, {}},
        {api.release_generate, args({{"path", missing}}), 8, "{}", OVRIX_RELEASE_CONFIG_UNREADABLE, {}},
        {api.release_generate, generate_args(tree.root(), "nope"), 8, "{}", OVRIX_RELEASE_GENERATE_FAILED, {"nope"}},
        {api.release_generate, generate_args(tree.root(), "demo", "nope"), 8, "{}", OVRIX_RELEASE_GENERATE_FAILED,
         {"nope"}},
        {api.release_generate, generate_args(tree.root()), 8, "{}", OVRIX_RELEASE_GENERATE_FAILED,
         {}},  // no output path
        {api.release_keygen, args({{"path", pack}, {"keyAlg", "rsa"}}), 11, "{}", OVRIX_RELEASE_KEYGEN_ZIPPED, {}},
        {api.release_keygen, args({{"path", tree.root()}, {"keyAlg", "dsa"}}), 11, "{}", OVRIX_RELEASE_KEYGEN_FAILED,
         {"dsa"}},
        {api.release_sign, args({{"path", missing}}), 12, "{}", OVRIX_RELEASE_CONFIG_UNREADABLE, {}},
        {api.release_sign, args({{"path", tree.root()}}), 12, "{}", OVRIX_RELEASE_SIGN_FAILED, {}},
    };
    for (const auto& c : cases) {
        HostEvent e = run(c.job, c.args, c.event);
        Json::Value expected = release_json(c.members);
        expected["event"] = c.event;
        if (c.error)
            expected["error"] = c.error;
        EXPECT_EQ(e.json, expected) << text_of(c.args) << "\n" << e.text;
        for (const std::string& name : c.named)
            EXPECT_TRUE(a_line_names(job_lines(), {name})) << name;
    }
}

TEST_F(ReleaseJobs, KeyGenerationWritesPrivateKeysAndAnEventAlone)
{
    ReleaseTree tree;
    tree.add_sample();
    Json::Value args;
    args["path"] = tree.root();
    args["keyAlg"] = "rsa";
    HostEvent e = run(api.release_keygen, args, OVRIX_EVENT_RELEASE_KEYGEN);
    EXPECT_EQ(e.text, "{\n   \"event\" : 11\n}\n");
    std::string folder = tree.path("config/security/key");
    EXPECT_EQ(count_entries(folder), 8u);
    for (const char* name : {"rot_key.pem", "nt_os_key.pem"}) {
        struct stat st;
        ASSERT_EQ(stat((folder + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        std::ifstream in(folder + "/" + name);
        std::string first;
        std::getline(in, first);
        EXPECT_EQ(first, "-----BEGIN PRIVATE KEY-----") << name;
    }
}

TEST_F(ReleaseJobs, ProductListsAreSortedByName)
{
    ReleaseTree tree;
    tree.write("config/product/1.json", R"({"name": "beta", "variants": [{"name": "two"}, {"name": "one"}]})");
    tree.write("config/product/2.json", R"({"name": "alpha"})");
    tree.write("config/product/3.json", R"({"name": "Zeta", "variants": {"x": {"name": "b"}, "y": {"name": "a"}}})");
    tree.write("config/product/4.json", R"({"variants": [{"name": "solo"}]})");
    Json::Value args;
    args["path"] = tree.root();
    HostEvent e = run(api.release_list_products, args, OVRIX_EVENT_RELEASE_LIST_PRODUCTS);
    EXPECT_EQ(e.json["products"], release_json(R"([
        {"name": null, "variants": ["solo"]}, {"name": "Zeta", "variants": ["a", "b"]},
        {"name": "alpha", "variants": []}, {"name": "beta", "variants": ["one", "two"]}])"))
        << e.text;
}

TEST_F(ReleaseJobs, ListingsAnswerEmptyTreesAndBrokenFilesWithTheirEvents)
{
    const char* demo = "config/product/demo.json";
    struct {
        const char* what;
        std::function<void(ReleaseTree&)> setup;
        const char* products;  // the listing's "products"
        const char* images;    // the image listing of demo/std: its "images"
        const char* error;     // and its "error", or null
    } cases[] = {
        {"a folder without configuration", [](ReleaseTree&) {}, "null", "null", OVRIX_RELEASE_CONFIG_UNREADABLE},
        {"an empty configuration folder", [](ReleaseTree& t) { fs::create_directories(t.path("config/product")); },
         "[]", "null", OVRIX_RELEASE_LIST_IMAGES_FAILED},
        {"a product file that does not parse",
         [](ReleaseTree& t) { t.add_sample(); t.write("config/product/broken.json", "{\"name\": \"x\", "); }, "null",
         "null", OVRIX_RELEASE_CONFIG_UNREADABLE},
        {"a product file that is no object",
         [](ReleaseTree& t) { t.add_sample(); t.write("config/product/list.json", "[1, 2]"); }, "null",
         "null", OVRIX_RELEASE_CONFIG_UNREADABLE},
        {"a variant that is no object",
         [demo](ReleaseTree& t) {
             t.add_sample();
             Json::Value d = t.read_json(demo);
             d["variants"].append(5);
             t.write_json(demo, d);
         },
         "null", R"(["boot", "data", "flasher", "system"])", nullptr},
        {"a product whose template is missing",
         [demo](ReleaseTree& t) {
             t.add_sample();
             Json::Value d = t.read_json(demo);
             d["template"] = "gone";
             t.write_json(demo, d);
         },
         R"([{"name": "demo", "variants": ["ab", "big", "std"]}, {"name": "secure", "variants": ["rollback", "std"]}])",
         "null", OVRIX_RELEASE_LIST_IMAGES_FAILED},
        {"a pack that is no zip archive", [](ReleaseTree& t) { t.write("../pack.zip", "not a zip"); }, "null", "null",
         OVRIX_RELEASE_CONFIG_UNREADABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReleaseTree tree;
        c.setup(tree);
        Json::Value args;
        args["path"] = std::string(c.what).find("pack") != std::string::npos ? tree.beside("pack.zip") : tree.root();
        HostEvent products = run(api.release_list_products, args, OVRIX_EVENT_RELEASE_LIST_PRODUCTS);
        Json::Value expected;
        expected["event"] = OVRIX_EVENT_RELEASE_LIST_PRODUCTS;
        expected["products"] = release_json(c.products);
        EXPECT_EQ(products.json, expected) << products.text;
        args["product"] = "demo";
        args["variant"] = "std";
        HostEvent images = run(api.release_list_images, args, OVRIX_EVENT_RELEASE_LIST_IMAGES);
        expected = Json::Value(Json::objectValue);
        expected["event"] = OVRIX_EVENT_RELEASE_LIST_IMAGES;
        expected["images"] = release_json(c.images);
        if (c.error)
            expected["error"] = c.error;
        EXPECT_EQ(images.json, expected) << images.text;
    }
}

TEST_F(ReleaseJobs, ArgumentsOfTheWrongTypesAreRefusedByTheExport)
{
    const char* refused[] = {"[1]", "\"text\"", R"({"path": [5]})", R"({"path": "x", "eraseAll": "yes"})",
                             R"({"custom": "file.bin"})", R"({"stage1": {}})"};
    for (const char* text : refused)
        EXPECT_EQ(api.release_generate(text), -1) << text;
    EXPECT_EQ(api.release_keygen(R"({"keyAlg": ["rsa"]})"), -1);
    EXPECT_EQ(api.release_list_images(R"({"variant": {}})"), -1);
    EXPECT_EQ(api.release_sign(R"({"stage2": "no"})"), -1);
    EXPECT_EQ(api.release_generate(R"({"eraseAll": 1, "custom": null})"), 0);  // a number is a flag, null is missing
    EXPECT_FALSE(run(api.release_list_products, Json::Value(Json::objectValue), OVRIX_EVENT_RELEASE_LIST_PRODUCTS)
                     .text.empty());
}

// A change to one file of the sample tree, as JSON text replacing a member.
struct Breakage {
    const char* file;
    std::function<void(Json::Value&)> change;
    std::vector<std::string> named;  // what a reason line names
};

TEST_F(ReleaseJobs, ConfigurationsOfTheWrongTypesEndTheJobWithTheReason)
{
    const char* product = "config/product/demo.json";
    const char* tpl = "config/template/demo.json";
    const char* layout = "config/partition/demo.json";
    const Breakage cases[] = {
        {tpl, [](Json::Value& d) { d["images"][0] = "flasher"; }, {"images", "demo-tpl"}},
        {tpl, [](Json::Value& d) { d["commands"] = release_json(R"({"a": 1})"); }, {"commands", "demo-tpl"}},
        {tpl, [](Json::Value& d) { d["values"] = release_json("[1]"); }, {"values", "demo-tpl"}},
        {product, [](Json::Value& d) { d["flashes"][0] = "nor0"; }, {"flashes", "demo"}},
        {product, [](Json::Value& d) { d["variants"] = "std"; }, {"variants", "demo"}},
        {product, [](Json::Value& d) { d["variants"][0]["commands"] = release_json("[5]"); }, {"commands", "std"}},
        {product, [](Json::Value& d) { d["variants"][0]["fuse"] = "x"; }, {"fuse", "std"}},
        {product, [](Json::Value& d) { d["secureBoot"] = "yes"; }, {"secureBoot", "demo"}},
        {product, [](Json::Value& d) { d["fota"] = release_json(R"([{"p": 1}])"); }, {"fota"}},
        {product, [](Json::Value& d) { d["template"] = release_json("[]"); }, {"template", "demo"}},
        {layout, [](Json::Value& d) { d["partitions"][0]["partitions"][0]["size"] = true; }, {"size", "bootloader"}},
        {layout, [](Json::Value& d) { d["partitions"][0]["partitions"][0]["size"] = 4096.5; },
         {"size", "bootloader"}},
        {layout, [](Json::Value& d) { d["partitions"][0]["partitions"][0]["size"] = -2; }, {"size", "bootloader"}},
        {product, [](Json::Value& d) { d["nvCounter"] = 2.5; }, {"nvCounter", "demo"}},
        {product, [](Json::Value& d) { d["nvCounter"] = Json::Int64(3000000000); }, {"nvCounter", "demo"}},
        {product, [](Json::Value& d) { d["variants"][0]["nvCounter"] = 1e30; }, {"nvCounter", "std"}},
        {layout, [](Json::Value& d) { d["partitions"][0]["partitions"] = release_json(R"({"a": {}})"); },
         {"partitions", "nor0"}},
        {"config/security/none.json", [](Json::Value& d) { d["keys"] = release_json(R"([{"param": ["k"]}])"); },
         {"param"}},
        {"config/security/none.json", [](Json::Value& d) { d["keys"] = 3; }, {"keys", "none"}},
    };
    ReleaseTree good;
    std::vector<std::string> usual = good_lines(good);
    for (const Breakage& c : cases) {
        ReleaseTree tree;
        tree.add_sample();
        Json::Value document = tree.read_json(c.file);
        c.change(document);
        tree.write_json(c.file, document);
        HostEvent e = run(api.release_generate, generate_args(tree), OVRIX_EVENT_RELEASE_GENERATE);
        EXPECT_EQ(e.json["error"].asString(), OVRIX_RELEASE_GENERATE_FAILED) << e.text;
        EXPECT_FALSE(fs::exists(tree.beside("release.zip")));
        std::vector<std::string> reasons = reason_lines(job_lines(), tree.beside(""), usual, good.beside(""));
        EXPECT_TRUE(a_line_names(reasons, c.named)) << c.named[0];
    }
    ReleaseTree broken;
    broken.add_sample();
    Json::Value document = broken.read_json(product);
    document["name"] = release_json("[1]");
    broken.write_json(product, document);
    Json::Value args;
    args["path"] = broken.root();
    HostEvent listing = run(api.release_list_products, args, OVRIX_EVENT_RELEASE_LIST_PRODUCTS);
    EXPECT_TRUE(listing.json.isMember("products") && listing.json["products"].isNull()) << listing.text;
    args["product"] = "demo";
    args["variant"] = "std";
    HostEvent images = run(api.release_list_images, args, OVRIX_EVENT_RELEASE_LIST_IMAGES);
    EXPECT_EQ(images.json["error"].asString(), OVRIX_RELEASE_LIST_IMAGES_FAILED) << images.text;
}

TEST_F(ReleaseJobs, NamesFromTheConfigurationNeverLeaveTheTree)
{
    struct {
        const char* what;
        std::function<void(ReleaseTree&)> change;
        std::function<std::string(const ReleaseTree&)> named;  // the name a reason line gives
    } cases[] = {
        {"a key file above the key folder",
         [](ReleaseTree& t) {
             t.write_json("config/security/none.json",
                          release_json(R"({"keyAlg": "none", "keys": [{"option": "--rot-key", "param": "../../../../outside.bin"}]})"));
         },
         [](const ReleaseTree&) { return "config/security/key/../../../../outside.bin"; }},
        {"an image name with a parent folder",
         [](ReleaseTree& t) {
             Json::Value tpl = t.read_json("config/template/demo.json");
             tpl["images"][0]["image"] = "../../outside.bin";
             t.write_json("config/template/demo.json", tpl);
         },
         [](const ReleaseTree&) { return "../../outside.bin"; }},
        {"an absolute image path",
         [](ReleaseTree& t) {
             Json::Value tpl = t.read_json("config/template/demo.json");
             tpl["images"][0]["path"] = t.path("../outside.bin");
             t.write_json("config/template/demo.json", tpl);
         },
         [](const ReleaseTree& t) { return t.path("../outside.bin"); }},
        {"a boot ROM version folder that climbs",
         [](ReleaseTree& t) {
             Json::Value product = t.read_json("config/product/demo.json");
             product["version-bootrom"] = "../..";
             t.write_json("config/product/demo.json", product);
         },
         [](const ReleaseTree&) { return "../.."; }},
    };
    ReleaseTree good;
    std::vector<std::string> usual = good_lines(good);
    for (const auto& c : cases) {
        ReleaseTree tree;
        tree.add_sample();
        tree.write("../outside.bin", "outside");
        c.change(tree);
        OpenWatch watch(tree.path("../outside.bin"));
        HostEvent e = run(api.release_generate, generate_args(tree), OVRIX_EVENT_RELEASE_GENERATE);
        EXPECT_EQ(e.json["error"].asString(), OVRIX_RELEASE_GENERATE_FAILED) << c.what;
        EXPECT_FALSE(fs::exists(tree.beside("release.zip"))) << c.what;
        std::vector<std::string> reasons = reason_lines(job_lines(), tree.beside(""), usual, good.beside(""));
        EXPECT_TRUE(a_line_names(reasons, {c.named(tree)})) << c.what;
        EXPECT_FALSE(watch.opened()) << c.what;
    }
}

TEST_F(ReleaseJobs, AReceivedPackNeverFallsBackToTheLocalDisk)
{
    ReleaseTree tree;
    tree.add_sample();
    Json::Value tpl = tree.read_json("config/template/demo.json");
    tpl["images"][0]["path"] = "images/local.bin";  // in no pack, but beside the host's current folder
    tree.write_json("config/template/demo.json", tpl);
    std::string pack = tree.pack();
    ReleaseTree cwd;
    cwd.write("images/local.bin", "local bytes");
    std::string saved = std::filesystem::current_path();
    std::filesystem::current_path(cwd.root());
    OpenWatch watch(cwd.path("images/local.bin"));
    Json::Value args = generate_args(pack);
    args["output"] = tree.beside("release.zip");
    HostEvent e = run(api.release_generate, args, OVRIX_EVENT_RELEASE_GENERATE);
    std::filesystem::current_path(saved);
    EXPECT_EQ(e.json["error"].asString(), OVRIX_RELEASE_GENERATE_FAILED);
    EXPECT_FALSE(fs::exists(tree.beside("release.zip")));
    EXPECT_TRUE(a_line_names(job_lines(), {"images/local.bin"}));
    EXPECT_FALSE(watch.opened());

}

// With the tree's images gone, a package made from its pack shows that
// they were read from the pack.
TEST_F(ReleaseJobs, PackImagesAreReadFromThePack)
{
    ReleaseTree tree;
    tree.add_sample();
    std::string pack = tree.pack();
    fs::remove_all(tree.path("images"));
    Json::Value args = generate_args(pack);
    args["output"] = tree.beside("release.zip");
    HostEvent e = run(api.release_generate, args, OVRIX_EVENT_RELEASE_GENERATE);
    EXPECT_FALSE(e.json.isMember("error")) << e.text;
    EXPECT_TRUE(fs::exists(tree.beside("release.zip")));
}

size_t open_descriptors()
{
    return count_entries("/proc/self/fd");
}

TEST_F(ReleaseJobs, FiftyFailingJobsLeakNoDescriptorOrTemporaryFile)
{
    ReleaseTree tree;
    tree.add_sample();
    Json::Value product = tree.read_json("config/product/demo.json");
    product["keyAlg"] = "rsa";
    tree.write_json("config/product/demo.json", product);
    for (const char* key : {"rot_key", "trusted_world_key", "non_trusted_world_key", "scp_fw_key", "soc_fw_key",
                            "tos_fw_key", "nt_fw_key", "nt_os_key"})
        tree.write(std::string("config/security/key/") + key + ".pem", "not a key, only opened");
    std::string pack = tree.pack();
    ReleaseTree temp;
    const char* saved = getenv("TMPDIR");
    std::string saved_tmpdir = saved ? saved : "";
    setenv("TMPDIR", temp.root().c_str(), 1);

    const Json::Value jobs[] = {generate_args(pack, "demo", "nope"), generate_args(pack), generate_args(tree.root()),
                                generate_args(tree.root(), "demo", "nope"), generate_args(pack, "nope")};
    run(api.release_generate, jobs[0], OVRIX_EVENT_RELEASE_GENERATE);  // the engine's own descriptors settle
    OpenWatch images_opened(tree.path("images/data.img"));
    size_t before = open_descriptors();
    size_t done = events_of(OVRIX_EVENT_RELEASE_GENERATE);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(api.release_generate(text_of(jobs[i % 5]).c_str()), 0);
    HostEvent last = nth_event(OVRIX_EVENT_RELEASE_GENERATE, done + 50, 120s);
    ASSERT_FALSE(last.text.empty());
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(count_entries(temp.root()), 0u);
    EXPECT_TRUE(a_line_names(log.log_lines(), {"nope"}));  // the variant's name
    EXPECT_TRUE(images_opened.opened());                     // the jobs of the tree went as far as its images
    if (saved)
        setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

// The images of the sample's variant "ab" broken one at a time.
TEST_F(ReleaseJobs, ImagesThatCannotBeMadeEndTheJobAndLeaveNothingOpen)
{
    const char* tpl = "config/template/demo-ab.json";
    auto image = [](Json::Value& d, const char* name) -> Json::Value& {
        for (Json::Value& entry : d["images"])
            if (entry["name"].asString() == name)
                return entry;
        ADD_FAILURE() << name;
        return d;
    };
    const Breakage cases[] = {
        {tpl, [&](Json::Value& d) { image(d, "nvdata")["rd"] = release_json(R"([{"path": "other"}])"); }, {"nvdata"}},
        {tpl, [&](Json::Value& d) { image(d, "system")["ubi"][0]["volume"] = "rootfs\nimage=3"; }, {"rootfs"}},
        {tpl, [&](Json::Value& d) { image(d, "apps")["zipfs"]["align"] = "3"; }, {"apps"}},
        {tpl, [&](Json::Value& d) { image(d, "kernel")["lzma"]["image"] = "nope"; }, {"nope"}},
        {tpl, [&](Json::Value& d) { image(d, "apps")["zipfs"]["images"][0]["image"] = "system"; }, {"system"}},
        {tpl, [&](Json::Value& d) { image(d, "bootctrl")["btcb"]["slotSuffix"] = "_b"; }, {"bootloader_b"}},
        {tpl, [&](Json::Value& d) { image(d, "kernel_raw")["image"] = "missing.bin"; }, {"kernel_raw"}},
        {tpl, [&](Json::Value& d) { image(d, "kernel")["format"] = "tar"; }, {"tar", "kernel"}},
        {tpl, [&](Json::Value& d) { image(d, "system")["ubi"] = "rootfs"; }, {"ubi", "system"}},
        {"config/product/demo.json", [](Json::Value& d) { d["variants"][2]["flashes"][0]["clk"] = "1Hz"; }, {"1Hz"}},
    };
    ReleaseTree good;
    std::vector<std::string> usual = good_lines(good, "ab");
    std::vector<std::unique_ptr<ReleaseTree>> trees;
    for (const Breakage& c : cases) {
        trees.push_back(std::make_unique<ReleaseTree>());
        trees.back()->add_sample();
        Json::Value document = trees.back()->read_json(c.file);
        c.change(document);
        trees.back()->write_json(c.file, document);
    }
    ReleaseTree temp;
    const char* saved = getenv("TMPDIR");
    std::string saved_tmpdir = saved ? saved : "";
    setenv("TMPDIR", temp.root().c_str(), 1);
    run(api.release_generate, generate_args(*trees[0], "ab"), OVRIX_EVENT_RELEASE_GENERATE);
    size_t before = open_descriptors();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const ReleaseTree& tree = *trees[i];
        HostEvent e = run(api.release_generate, generate_args(tree, "ab"), OVRIX_EVENT_RELEASE_GENERATE);
        EXPECT_EQ(e.json["error"].asString(), OVRIX_RELEASE_GENERATE_FAILED) << e.text;
        EXPECT_FALSE(fs::exists(tree.beside("release.zip"))) << cases[i].named[0];
        std::vector<std::string> reasons = reason_lines(job_lines(), tree.beside(""), usual, good.beside(""));
        EXPECT_TRUE(a_line_names(reasons, cases[i].named)) << cases[i].named[0];
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(count_entries(temp.root()), 0u);
    if (saved)
        setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST(ReleaseJobExit, ExitWithJobsQueuedReturnsAndDropsThem)
{
    const OvrixApi& api = ovrix_api();
    EventLog log;
    std::vector<std::unique_ptr<ReleaseTree>> trees;
    ASSERT_EQ(api.engine_init(), 0);
    api.engine_register_cb(EventLog::callback, 0);
    for (int i = 0; i < 12; ++i) {
        trees.push_back(std::make_unique<ReleaseTree>());
        trees.back()->add_sample(i);
        Json::Value args;
        args["path"] = trees.back()->root();
        args["keyAlg"] = "rsa";
        ASSERT_EQ(api.release_keygen(text_of(args).c_str()), 0);
    }
    // The first job has begun writing its keys.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (count_entries(trees[0]->path("config/security/key")) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(count_entries(trees[0]->path("config/security/key")), 0u);
    EXPECT_EQ(api.engine_exit(), 0);
    size_t events_at_exit = log.snapshot().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.snapshot().size(), events_at_exit);  // nothing arrives after exit has returned
    auto keys_made = [&] {
        std::vector<size_t> counts;
        for (const auto& tree : trees)
            counts.push_back(count_entries(tree->path("config/security/key")));
        return counts;
    };
    std::vector<size_t> at_exit = keys_made();
    EXPECT_EQ(at_exit[0], 8u);  // the running job was finished
    size_t finished = 0;
    for (size_t count : at_exit) {
        EXPECT_TRUE(count == 0 || count == 8) << count;  // no job half-written
        finished += count == 8;
    }
    EXPECT_EQ(at_exit.back(), 0u);  // the queued ones were dropped
    size_t keygen_events = 0;
    for (const auto& e : log.snapshot())
        keygen_events += e.json["event"].asInt() == OVRIX_EVENT_RELEASE_KEYGEN;
    // Every finished job sent its event, except the one running at exit (and
    // at most one whose event was still on its way): none ran after it.
    EXPECT_LT(keygen_events, finished);
    EXPECT_LE(finished, keygen_events + 2);

    // Nothing of the dropped jobs runs later, not even after the next start.
    ASSERT_EQ(api.engine_init(), 0);
    api.engine_register_cb(EventLog::callback, 0);
    ASSERT_EQ(api.release_list_products("{}"), 0);
    log.wait_for_event(OVRIX_EVENT_RELEASE_LIST_PRODUCTS);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(keys_made(), at_exit);
    api.engine_exit();
}

}  // namespace
