// Release input from outside, through libovrix.so: descriptors that a
// configuration names, packs and zip images that lie about their entries,
// inputs that are not regular files, and sparse headers that libsparse
// cannot take. Each tree or pack is the sample with one change.
#include "support/engine_fixture.h"
#include "support/file_size_limit.h"
#include "support/line_names.h"
#include "support/ovrix_host.h"
#include "support/release_tree.h"
#include "support/sample_tree.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void run_python(const std::string& arguments)
{
    std::string command = python_program() + " " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Sets the CRC-32 or the declared size of one entry of a zip archive.
void edit_zip(const std::string& archive, const std::string& entry, const char* field, const std::string& value)
{
    run_python("'" + test_data_file("release/zip_edit.py") + "' '" + archive + "' '" + entry + "' " + field + " " +
               value);
}

// Adds a deflated entry of `zeros` zero bytes to a zip archive (made when missing).
void add_zeros_entry(const std::string& archive, const std::string& entry, size_t zeros)
{
    run_python("-c \"import zipfile; z = zipfile.ZipFile('" + archive + "', 'a', zipfile.ZIP_DEFLATED); z.writestr('" +
               entry + "', bytes(" + std::to_string(zeros) + ")); z.close()\"");
}

class ReleaseInputs : public EngineFixture {
protected:
    // Starts generating product "demo" of the release root or pack at
    // `path`; the job's number among this run's generate jobs.
    size_t start_generate(const std::string& path, const std::string& output, const std::string& variant = "std")
    {
        Json::Value args;
        args["path"] = path;
        args["product"] = "demo";
        args["variant"] = variant;
        args["output"] = output;
        EXPECT_EQ(api.release_generate(text_of(args).c_str()), 0);
        return ++jobs;
    }
    // The event of that job, or a null one when none came within `timeout`.
    HostEvent job_event(size_t job, std::chrono::milliseconds timeout = 60s)
    {
        size_t seen = 0;
        return log.wait_for(
            [&](const HostEvent& e) {
                return e.json["event"].asInt() == OVRIX_EVENT_RELEASE_GENERATE && ++seen == job;
            },
            timeout);
    }
    HostEvent generate(const std::string& path, const std::string& output, const std::string& variant = "std")
    {
        return job_event(start_generate(path, output, variant));
    }

    // The job failed with `error`, wrote no package, and one of `lines`
    // names `named`.
    void expect_failure(const HostEvent& e, const std::string& output, const char* error,
                        const std::vector<std::string>& lines, const std::vector<std::string>& named)
    {
        EXPECT_EQ(e.json["error"].asString(), error) << e.text;
        EXPECT_TRUE(a_line_names(lines, named)) << named[0];
        EXPECT_FALSE(fs::exists(output));
    }

    size_t jobs = 0;
};

TEST_F(ReleaseInputs, DescriptorsNamedByATemplateAreNeitherReadNorClosed)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "host", 4), 4);
    const int held = ends[0];
    struct {
        const char* what;
        std::function<void(Json::Value& tpl, Json::Value& product)> change;
        std::vector<std::string> named;  // what a line of the failed job names; none: the job succeeds
    } cases[] = {
        {"an image with a descriptor and its size",
         [held](Json::Value& tpl, Json::Value&) {
             tpl["images"][3]["fd"] = held;
             tpl["images"][3]["size"] = 4;
         },
         {}},
        {"a template key whose param is a descriptor",
         [held](Json::Value& tpl, Json::Value& product) {
             product["keyAlg"] = "own";
             tpl["security"]["keys"] = release_json(R"([{"option": "--rot-key"}])");
             tpl["security"]["keys"][0]["param"] = held;
         },
         {"config/security/key/"}},
        {"a template key with an option that is not a key option",
         [](Json::Value& tpl, Json::Value& product) {
             product["keyAlg"] = "own";
             tpl["security"]["keys"] = release_json(R"([{"option": "--tfw-nvctr", "param": "k.pem"}])");
         },
         {"--tfw-nvctr", "demo-tpl"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReleaseTree tree;
        tree.add_sample();
        tree.write("config/security/key/k.pem", "not read");
        Json::Value tpl = tree.read_json("config/template/demo.json");
        Json::Value product = tree.read_json("config/product/demo.json");
        ASSERT_EQ(tpl["images"][3]["name"].asString(), "boot");
        c.change(tpl, product);
        tree.write_json("config/template/demo.json", tpl);
        tree.write_json("config/product/demo.json", product);
        std::string output = tree.beside("release.zip");
        HostEvent e = generate(tree.root(), output);
        if (!c.named.empty()) {
            expect_failure(e, output, OVRIX_RELEASE_GENERATE_FAILED, job_lines(), c.named);
        } else {
            ASSERT_EQ(e.json, release_json(R"({"event": 8})")) << e.text;
            std::string boot = sha256_hex(tree.flashed_images()["bootloader"]);
            Json::Value package = read_package(output);
            bool found = false;
            for (const Json::Value& entry : package["entries"])
                if (entry["name"].asString() == "boot.bin")
                    found = entry["sha256"].asString() == boot;
            EXPECT_TRUE(found) << "boot.bin holds the image file's bytes";
        }
        int waiting = -1;
        EXPECT_NE(fcntl(held, F_GETFD), -1) << "the descriptor is still open";
        EXPECT_EQ(ioctl(held, FIONREAD, &waiting), 0);
        EXPECT_EQ(waiting, 4) << "nothing was read from it";
    }
    close(ends[0]);
    close(ends[1]);
}

TEST_F(ReleaseInputs, PackEntriesThatLieAboutThemselvesAreRefused)
{
    struct {
        const char* what;
        std::function<void(const std::string& pack)> change;
        const char* error;
        std::vector<std::string> named;  // what a reason line names
    } cases[] = {
        {"a configuration entry declaring 1 GiB",
         [](const std::string& pack) {
             add_zeros_entry(pack, "config/product/huge.json", 100);
             edit_zip(pack, "config/product/huge.json", "size", "0x40000000");
         },
         OVRIX_RELEASE_CONFIG_UNREADABLE, {"config/product/huge.json"}},
        {"a configuration entry declaring more than its data can inflate to",
         [](const std::string& pack) {
             add_zeros_entry(pack, "config/product/huge.json", 100);
             edit_zip(pack, "config/product/huge.json", "size", "0x800000");
         },
         OVRIX_RELEASE_CONFIG_UNREADABLE, {"config/product/huge.json"}},
        {"a configuration entry inflating past its declared 4 KiB",
         [](const std::string& pack) {
             add_zeros_entry(pack, "config/product/bomb.json", 1 << 20);
             edit_zip(pack, "config/product/bomb.json", "size", "4096");
         },
         OVRIX_RELEASE_CONFIG_UNREADABLE, {"config/product/bomb.json"}},
        {"an image whose bytes do not match their CRC-32",
         [](const std::string& pack) { edit_zip(pack, "images/boot.bin", "crc", "0x12345678"); },
         OVRIX_RELEASE_GENERATE_FAILED, {"images/boot.bin"}},
    };
    ReleaseTree good;
    good.add_sample();
    ASSERT_EQ(generate(good.pack(), good.beside("release.zip")).json, release_json(R"({"event": 8})"));
    std::vector<std::string> usual = job_lines();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReleaseTree tree;
        tree.add_sample();
        std::string pack = tree.pack();
        c.change(pack);
        std::string output = tree.beside("release.zip");
        HostEvent e = generate(pack, output);
        expect_failure(e, output, c.error, reason_lines(job_lines(), tree.beside(""), usual, good.beside("")),
                       c.named);
    }
}

TEST_F(ReleaseInputs, AZipImagePackageInflatingPastItsDeclaredSizeIsNotRepacked)
{
    ReleaseTree tree;
    tree.add_sample();
    std::string bomb = tree.path("apps/pkg/bomb.hap");
    add_zeros_entry(bomb, "x.bin", 1 << 20);
    edit_zip(bomb, "x.bin", "size", "4096");
    std::string output = tree.beside("release.zip");
    HostEvent e = generate(tree.root(), output, "ab");
    EXPECT_EQ(e.json, release_json(R"({"event": 8})")) << e.text;
    // Stored as it is, as a package that cannot be repacked is.
    tree.write("../apps.zip", unzipped(output, "apps.zip"));
    EXPECT_EQ(sha256_hex(unzipped(tree.beside("apps.zip"), "pkg/bomb.hap")), sha256_hex(read_file_bytes(bomb)));
}

TEST_F(ReleaseInputs, InputsThatAreNotRegularFilesAreRefusedWithoutBlocking)
{
    struct {
        const char* what;
        std::function<void(const std::string& path)> make;
    } cases[] = {
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"a link to /dev/urandom", [](const std::string& path) { fs::create_symlink("/dev/urandom", path); }},
        {"a folder", [](const std::string& path) { fs::create_directory(path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReleaseTree tree;
        tree.add_sample();
        std::string image = tree.path("images/boot.bin");
        fs::remove(image);
        c.make(image);
        std::string output = tree.beside("release.zip");
        HostEvent e;
        {
            FileSizeLimit limit(64 << 20);  // a job reading without end fails here
            size_t job = start_generate(tree.root(), output);
            e = job_event(job, 20s);
            if (e.json.isNull()) {
                // The job is stuck in the FIFO's open: a writer ends it.
                close(open(image.c_str(), O_WRONLY | O_NONBLOCK));
                e = job_event(job);
            }
        }
        expect_failure(e, output, OVRIX_RELEASE_GENERATE_FAILED, job_lines(), {image});
    }
}

TEST_F(ReleaseInputs, ASparseImageWithBlockSizeZeroFailsTheJob)
{
    ReleaseTree tree;
    tree.add_sample();
    std::string data = read_file_bytes(tree.path("images/data.img"));
    ASSERT_EQ(data.compare(0, 4, "\x3a\xff\x26\xed", 4), 0) << "data.img is a sparse image";
    data.replace(12, 4, std::string(4, '\0'));
    tree.write("images/data.img", data);
    std::string output = tree.beside("release.zip");
    ReleaseTree good;
    good.add_sample();
    ASSERT_EQ(generate(good.root(), good.beside("release.zip")).json, release_json(R"({"event": 8})"));
    std::vector<std::string> usual = job_lines();
    HostEvent e = generate(tree.root(), output);
    expect_failure(e, output, OVRIX_RELEASE_GENERATE_FAILED,
                   reason_lines(job_lines(), tree.beside(""), usual, good.beside("")), {"data.img"});
}

}  // namespace
