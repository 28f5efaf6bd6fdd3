// The demo host: writes the sample release tree, has libovrix.so generate the
// tree's keys, generate the secure-boot product's release package (and its
// release pack) and sign the tree's update package, presents simulated
// boards, flashes every board in parallel through libovrix.so as the station
// does, and prints each board's progress and result, checking every
// partition against the image the package holds for it.
//
//   ovrix_demo [-n COUNT | --devices COUNT | COUNT]
//
// Runs under umockdev-wrapper; $OVRIX_TEST_DATA points at tests/data (for
// release/make_tree.py); $OVRIX_DEMO_LOG set prints the engine's log too.
#include "devsim/board_rack.h"
#include "fastboot_device.h"
#include "support/ovrix_host.h"
#include "support/scratch_folder.h"

#include <ovrix_texts.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// What a partition must hold once flashed: the image file's bytes, a sparse
// image expanded.
struct Image {
    // Name of the partition a flash command writes, as download.json gives it.
    std::string partition;
    // Expected content: a sparse image is stored here already expanded, so it compares byte for
    // byte with what the board's fastboot device holds.
    Bytes raw;
};

// One board's latest engine report, written by take on the host delivery thread and read by the
// main thread, both under mutex_.
struct BoardState {
    std::string path;
    std::string status;
    int progress = 0;
    // Last tenth of progress printed; -1 so that the first report, even at 0%, prints once.
    int printed_step = -1;
    // Set once the board's final line was printed, so that line prints only once.
    bool reported = false;
};

// Each argument is a count, or -n/--devices followed by one, or --devices=N, and the last one
// wins. Example: "-n 5 7" leaves 7, and a lone trailing "-n" is read as the count "-n" and fails.
// With no arguments count keeps its default.
bool parse_count(int argc, char** argv, int& count)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value = arg;
        if ((arg == "-n" || arg == "--devices") && i + 1 < argc)
            value = argv[++i];
        else if (arg.rfind("--devices=", 0) == 0)
            value = arg.substr(10);
        char* end = nullptr;
        long n = strtol(value.c_str(), &end, 10);
        // strtol must consume the whole value: "8x", "" and "0" all fail, as does 65.
        if (value.empty() || *end != '\0' || n < 1 || n > 64) {
            fprintf(stderr, "usage: %s [-n COUNT | --devices COUNT | COUNT] (1 to 64 devices)\n", argv[0]);
            return false;
        }
        count = static_cast<int>(n);
    }
    return true;
}

Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives no bytes.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Json::Value read_json(const std::string& path)
{
    Json::Value value;
    std::ifstream in(path, std::ios::binary);
    // A missing or malformed file leaves value null, which iterates as empty, so flashed_images
    // then yields no images.
    Json::Reader().parse(in, value);
    return value;
}

bool run(const std::string& command)
{
    // std::system gives 0 only when the shell ran the command and it exited with 0.
    if (std::system(command.c_str()) == 0)
        return true;
    fprintf(stderr, "failed: %s\n", command.c_str());
    return false;
}

// The sample release tree in `root` (make_tree.py).
bool build_tree(const std::string& root)
{
    const char* data = getenv("OVRIX_TEST_DATA");
    std::string script = std::string(data ? data : "tests/data") + "/release/make_tree.py";
    // Prefers the system interpreter and otherwise leaves python3 to the shell's PATH lookup.
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    // Paths are single-quoted for the shell; the fixed seed makes the tree the same on each run.
    return run(std::string(python) + " '" + script + "' '" + root + "' --seed 1");
}

// The images the package's flash commands put into partitions, from the
// package unpacked into `folder`.
std::vector<Image> flashed_images(const std::string& package, const std::string& folder)
{
    // unzip -o overwrites an earlier unpack into the same folder.
    if (!run("mkdir -p '" + folder + "' && cd '" + folder + "' && unzip -q -o '" + package + "'"))
        return {};
    std::vector<Image> images;
    for (const Json::Value& command : read_json(folder + "/download.json")) {
        if (command["command"].asString() != "flash")
            continue;
        // Commands with a version-bootrom keep their image in that subfolder of the package.
        std::string version = command["version-bootrom"].asString();
        std::string image = command["image"].asString();
        Bytes bytes = read_file(folder + "/" + (version.empty() ? image : version + "/" + image));
        // Expanded so that the comparison in verified sees what the flashed partition holds.
        if (devsim::is_sparse(bytes)) {
            Bytes expanded;
            devsim::apply_sparse(bytes, expanded);
            bytes = expanded;
        }
        images.push_back({command["partition"].asString(), bytes});
    }
    return images;
}

class Demo {
public:
    // bed_ is declared before rack_, so the testbed exists when the rack is built and outlives the
    // rack's watcher thread.
    Demo(int count, std::string folder) : count_(count), folder_(std::move(folder)), rack_(bed_) {}

    int run(const std::string& root)
    {
        const OvrixApi& api = ovrix_api();
        // The handler is set before the engine's callback is registered, so every delivered event
        // reaches take.
        log_.on_event = [this](const HostEvent& e) { take(e); };
        if (api.engine_init() != 0) {
            fprintf(stderr, "engine start failed\n");
            return 1;
        }
        api.engine_register_cb(EventLog::callback, 0);
        std::string package = folder_ + "/secure.zip";
        bool made = release_steps(api, root, package);
        // Only a package that was made is unpacked; an empty image list counts as failure below,
        // since there would be nothing to check.
        if (made)
            images_ = flashed_images(package, folder_ + "/unpacked");
        int result = made && !images_.empty() ? flash(api, package) : 1;
        // Whatever the result, the session is stopped and its stop event awaited before the engine
        // shuts down.
        api.download_stop();
        log_.wait_for_event(OVRIX_EVENT_DOWNLOAD_STOP);
        api.engine_exit();
        return result;
    }

private:
    // One release job; false (with the engine's log) when it failed.
    bool release_job(int (*job)(const char*), const Json::Value& args, int event, const char* what)
    {
        // The job only starts the work; its result comes as the event, awaited for up to 120 s. An
        // event without json fails just like one with an error member.
        job(Json::FastWriter().write(args).c_str());
        HostEvent done = log_.wait_for_event(event, std::chrono::seconds(120));
        if (done.json.isNull() || done.json.isMember("error")) {
            fprintf(stderr, "%s failed: %s\n", what, done.json["error"].asCString());
            print_log();
            return false;
        }
        return true;
    }

    // The tree's keys, the secure-boot product's package and pack, and the
    // update package's signature.
    bool release_steps(const OvrixApi& api, const std::string& root, const std::string& package)
    {
        Json::Value keygen;
        keygen["path"] = root;
        keygen["keyAlg"] = "rsa";
        if (!release_job(api.release_keygen, keygen, OVRIX_EVENT_RELEASE_KEYGEN, "key generation"))
            return false;
        printf("generated the rsa keys of the sample release tree into config/security/key/\n");
        Json::Value args;
        args["path"] = root;
        args["product"] = "secure";
        args["variant"] = "std";
        args["output"] = package;
        // The release pack goes next to the package in the scratch folder.
        args["releasePack"] = folder_ + "/secure-pack.zip";
        if (!release_job(api.release_generate, args, OVRIX_EVENT_RELEASE_GENERATE, "generating the package"))
            return false;
        printf("generated %s (FIP with its certificate chain, public-key and fuse images, firmware.bin) and its "
               "release pack\n",
               package.c_str());
        Json::Value sign;
        sign["path"] = root;
        sign["product"] = "secure";
        sign["variant"] = "std";
        sign["input"] = root + "/images/update.pkg";
        sign["output"] = folder_ + "/update.pkg.sig";
        if (!release_job(api.release_sign, sign, OVRIX_EVENT_RELEASE_SIGN, "signing the update package"))
            return false;
        // The signature's size is read back from the file the signing job wrote.
        printf("signed images/update.pkg: update.pkg.sig holds %zu bytes\n", read_file(sign["output"].asString()).size());
        return true;
    }

    int flash(const OvrixApi& api, const std::string& package)
    {
        api.download_init(path_argument(package).c_str());
        HostEvent init = log_.wait_for_event(OVRIX_EVENT_DOWNLOAD_INIT);
        // The init event lists the package's commands only when the package loaded.
        if (!init.json.isMember("commands")) {
            fprintf(stderr, "the package did not load:\n");
            print_log();
            return 1;
        }
        api.download_start(R"({"baudRate": 921600, "usbOnly": true, "dumpEnable": false})");
        if (log_.wait_for_event(OVRIX_EVENT_DOWNLOAD_START).json.isNull()) {
            fprintf(stderr, "the download session did not start:\n");
            print_log();
            return 1;
        }
        printf("flashing %d simulated devices with %s\n", count_, package.c_str());
        fflush(stdout);
        for (int i = 0; i < count_; ++i)
            rack_.add()->fastboot().set_var("product", "secure");
        rack_.plug_all();
        // The deadline grows with the count: 8 boards give 60 + 40 = 100 s.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60 + count_ * 5);
        while (!all_finished()) {
            // Devices that take queued as new are enabled here, on the main thread, not in the
            // delivery callback.
            enable_new(api);
            if (std::chrono::steady_clock::now() > until) {
                fprintf(stderr, "timed out waiting for the devices\n");
                break;
            }
            // A predicate that never holds makes this a plain 20 ms wait on the event log.
            log_.wait_for([](const HostEvent&) { return false; }, std::chrono::milliseconds(20));
        }
        // Once every status is final, up to 50 more waits of 20 ms (about 1 s) let the last
        // success reach 100% and print its final line.
        for (int i = 0; i < 50 && !all_finished(true); ++i)
            log_.wait_for([](const HostEvent&) { return false; }, std::chrono::milliseconds(20));
        return report();
    }

    void print_log()
    {
        for (const std::string& line : log_.log_lines())
            fprintf(stderr, "  %s", line.c_str());
    }

    // Host delivery thread.
    void take(const HostEvent& e)
    {
        // Runs on the host delivery thread; log messages print only when OVRIX_DEMO_LOG is set,
        // and only new-device and change events go further.
        int code = e.json["event"].asInt();
        if (code == OVRIX_EVENT_SYSTEM_LOG && verbose_)
            printf("log   %s", e.json["message"].asCString());
        if (code != OVRIX_EVENT_DEVICE_NEW && code != OVRIX_EVENT_DEVICE_CHANGE)
            return;
        // locationInfo is the rack location "3-<n>"; devices outside the rack give -1 and their
        // events are dropped.
        int index = rack_.index_of(e.json["locationInfo"].asString());
        if (index < 0)
            return;
        std::lock_guard lock(mutex_);
        BoardState& state = states_[index];
        state.path = e.json["path"].asString();
        state.status = e.json["status"].asString();
        state.progress = e.json["progress"].asInt();
        // Each new device is queued for enable_new, which enables it from the main thread.
        if (code == OVRIX_EVENT_DEVICE_NEW)
            to_enable_.push_back(state.path);
        // Progress prints in tenths, each at most once: 37% gives step 3 and prints 30% unless
        // step 3 or higher already printed. Offline reports never print.
        int step = state.progress / 10;
        if (step > state.printed_step && state.status != OVRIX_STATUS_OFFLINE) {
            state.printed_step = step;
            printf("device %-4s %-14s %3d%%\n", rack_.location_of(index).c_str(), state.path.c_str(),
                   step * 10);
        }
        // A success counts as complete only at 100%; any other final status is complete at once.
        bool complete = state.progress >= 100 || state.status != OVRIX_STATUS_SUCCEEDED;
        if (is_final_status(state.status) && complete && !state.reported) {
            state.reported = true;
            printf("device %-4s %-14s %s\n", rack_.location_of(index).c_str(), state.path.c_str(),
                   state.status.c_str());
        }
        fflush(stdout);
    }

    void enable_new(const OvrixApi& api)
    {
        std::vector<std::string> paths;
        {
            std::lock_guard lock(mutex_);
            // Swapping empties the queue under the lock; the engine is called after the lock is
            // released, so take is not held up on mutex_.
            paths.swap(to_enable_);
        }
        for (const std::string& path : paths)
            api.download_enable_device(path_argument(path).c_str());
    }

    // With `reported`, also the last progress step of a success came.
    bool all_finished(bool reported = false)
    {
        std::lock_guard lock(mutex_);
        size_t done = 0;
        // Boards never reported have no entry in states_, so they keep the count short and the
        // wait runs to its deadline.
        for (const auto& [index, state] : states_)
            done += (reported ? state.reported : is_final_status(state.status)) ? 1 : 0;
        return done == static_cast<size_t>(count_);
    }

    // Each partition against its image (the zeros of its last 4 KiB block after it).
    bool verified(size_t index)
    {
        // auto makes this a copy of the board's partitions, looked up by name.
        auto partitions = rack_.boards()[index]->fastboot().partitions();
        for (const Image& image : images_) {
            auto it = partitions.find(image.partition);
            // The partition must be at least as long as the image, start with its bytes and hold
            // only zeros after them: a 5000-byte image in an 8192-byte partition needs zeros from
            // byte 5000 to 8191. A partition the board lacks fails.
            if (it == partitions.end() || it->second.size() < image.raw.size() ||
                !std::equal(image.raw.begin(), image.raw.end(), it->second.begin()) ||
                !std::all_of(it->second.begin() + static_cast<long>(image.raw.size()), it->second.end(),
                             [](uint8_t b) { return b == 0; }))
                return false;
        }
        return true;
    }

    int report()
    {
        // Held for the whole table so that take cannot change states_ while it prints.
        std::lock_guard lock(mutex_);
        printf("\n%-6s %-14s %-9s %-8s %s\n", "device", "port", "progress", "images", "result");
        int succeeded = 0;
        for (int i = 0; i < count_; ++i) {
            const BoardState& state = states_[i];
            // A board counts only when its status is success and every partition matches.
            bool ok = state.status == OVRIX_STATUS_SUCCEEDED && verified(static_cast<size_t>(i));
            succeeded += ok ? 1 : 0;
            // A board the engine never reported has an empty status and shows as not seen.
            printf("%-6s %-14s %7d%% %-8s %s\n", rack_.location_of(static_cast<size_t>(i)).c_str(),
                   state.path.c_str(), state.progress, verified(static_cast<size_t>(i)) ? "match" : "differ",
                   state.status.empty() ? "not seen" : state.status.c_str());
        }
        printf("\n%d of %d devices flashed successfully\n", succeeded, count_);
        fflush(stdout);
        // Exit 0 only when every board succeeded.
        return succeeded == count_ ? 0 : 1;
    }

    int count_;
    std::string folder_;
    // Read once, when the Demo is built.
    bool verbose_ = getenv("OVRIX_DEMO_LOG") != nullptr;
    std::vector<Image> images_;
    devsim::Testbed bed_;
    devsim::BoardRack rack_;
    EventLog log_;
    std::mutex mutex_;
    // Keyed by rack index, so the key matches BoardRack::index_of and location_of.
    std::map<int, BoardState> states_;
    std::vector<std::string> to_enable_;
};

}  // namespace

int main(int argc, char** argv)
{
    int count = 8;
    // Usage errors and a missing umockdev exit with 2; later failures exit with 1.
    if (!parse_count(argc, argv, count))
        return 2;
    // Testbed::available checks LD_PRELOAD for umockdev.
    if (!devsim::Testbed::available()) {
        fprintf(stderr, "run this under umockdev-wrapper\n");
        return 2;
    }
    ScratchFolder folder("ovrix-demo-");
    if (folder.path().empty()) {
        fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    // The tree is made inside the scratch folder, where the package and its unpacked images also
    // go.
    std::string root = folder.file("tree");
    if (!build_tree(root))
        return 1;
    return Demo(count, folder.path()).run(root);
}
