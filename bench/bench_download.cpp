// Downloads through the engine (libovrix.so by dlopen) to simulated boards on
// umockdev ports, against raw bytes pushed through the same kind of port in
// the same run. Runs under umockdev-wrapper.
//
//   bench_download [--size MiB] [--devices N] [--multi-size MiB]
//                  [--memory-size MiB] [--chunk MiB] [--repeat N] [--no-memory]
//
// Each rate is the best of --repeat runs, the raw baseline's as the engine's,
// so that a stall of the machine in one run does not decide the ratio.
// Rates are payload bytes over the data phase as the boards see it (first
// "download:" to the last data byte); "whole" runs from the plug to the final
// status. The boards count data instead of keeping it. The memory figure
// comes from a child process (this program with --memory-child) so that its
// peak holds only that run.
#include "devsim/board.h"
#include "devsim/devsim.h"
#include "devsim/link/link_device.h"
#include "fastboot_device.h"
#include "support/ovrix_host.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t MIB = 1024 * 1024;
using Clock = std::chrono::steady_clock;

struct Options {
    uint64_t size_mib = 64;
    int devices = 20;
    uint64_t multi_size_mib = 16;
    uint64_t memory_size_mib = 256;
    uint64_t chunk_mib = 256;  // max-download-size, as the devices answer it
    uint64_t repeats = 3;
    bool memory = true;
    bool memory_child = false;
};

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

uint64_t now_ms()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// kB figure of one /proc/self/status line.
uint64_t status_kib(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t length = strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, length, key) == 0 && line.size() > length && line[length] == ':')
            return strtoull(line.c_str() + length + 1, nullptr, 10);
    return 0;
}

// Counts what arrives; the far end of a raw writer.
class CountingDevice : public devsim::Device {
public:
    void on_bytes(const uint8_t*, size_t size) override { received += size; }
    std::atomic<uint64_t> received{0};
};

// The fastboot end of a bench board: commands go to the simulated fastboot
// device, download data is counted, not kept, so twenty boards flashing a
// large image hold no copy of it. Unframed data follows "DATA" once the host
// enabled fast downloading.
class CountingPort : public devsim::FastbootPort {
public:
    CountingPort(devsim::FastbootDevice& device, uint64_t limit) : device_(device), limit_(limit) {}

    void on_command(devsim::LinkDevice& link, std::string_view command) override
    {
        if (command.substr(0, 9) == "download:") {
            start_download(link, std::string(command.substr(9)));
            return;
        }
        if (command == "enable:fast-download")
            fast_ = true;
        for (const std::string& reply :
             device_.receive(reinterpret_cast<const uint8_t*>(command.data()), command.size()))
            link.send_reply(reply);
    }

    void on_data(devsim::LinkDevice& link, const uint8_t*, size_t length) override
    {
        uint64_t take = std::min<uint64_t>(length, expected_);
        expected_ -= take;
        data_bytes += take;
        if (take > 0 && expected_ == 0) {
            last_ms = now_ms();
            link.send_reply("OKAY");
        }
    }

    std::atomic<uint64_t> data_bytes{0};
    // From the first download command to the last byte of data.
    std::atomic<uint64_t> first_ms{0};
    std::atomic<uint64_t> last_ms{0};

private:
    void start_download(devsim::LinkDevice& link, const std::string& size_text)
    {
        uint64_t size = strtoull(size_text.c_str(), nullptr, 16);
        if (size == 0 || size > limit_) {
            link.send_reply("FAILdata too large");
            return;
        }
        expected_ = size;
        if (first_ms == 0)
            first_ms = now_ms();
        if (fast_)
            link.expect_raw(size);
        char reply[32];
        snprintf(reply, sizeof reply, "DATA%08" PRIx64, size);
        link.send_reply(reply);
    }

    devsim::FastbootDevice& device_;
    uint64_t limit_;
    uint64_t expected_ = 0;
    bool fast_ = false;
};

// A simulated board whose fastboot end counts the data.
class BenchBoard : public devsim::Board {
public:
    BenchBoard(const std::string& version, uint64_t chunk) : counting_(fastboot(), chunk)
    {
        char text[32];
        snprintf(text, sizeof text, "0x%" PRIx64, chunk);
        fastboot().set_var("max-download-size", text);
        fastboot().set_var("version", version);
        set_port(&counting_);
    }

    uint64_t data_bytes() const { return counting_.data_bytes; }
    uint64_t first_ms() const { return counting_.first_ms; }
    uint64_t last_ms() const { return counting_.last_ms; }

private:
    CountingPort counting_;
};

devsim::UsbPort boot_port(int index)
{
    devsim::UsbPort port;
    port.location = "3-" + std::to_string(index + 1);
    return port;
}

// --- raw baseline -------------------------------------------------------

bool set_raw(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

bool push_raw(const std::string& node, CountingDevice& device, uint64_t bytes)
{
    int fd = open(node.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0 || !set_raw(fd)) {
        fprintf(stderr, "cannot open %s: %s\n", node.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    std::vector<uint8_t> block(64 * 1024, 0x5a);
    uint64_t sent = 0;
    while (sent < bytes) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - sent));
        ssize_t written = write(fd, block.data(), n);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            fprintf(stderr, "write %s: %s\n", node.c_str(), strerror(errno));
            close(fd);
            return false;
        }
        sent += static_cast<uint64_t>(written);
    }
    while (device.received < bytes)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    close(fd);
    return true;
}

// Bytes per second of `count` writer/reader pairs, each pushing `bytes`.
double raw_rate(devsim::Testbed& bed, int first, int count, uint64_t bytes)
{
    std::vector<std::shared_ptr<CountingDevice>> devices;
    for (int i = 0; i < count; ++i) {
        devsim::UsbPort port = boot_port(first + i);
        port.interface_name = "Bench Raw Port";
        devices.push_back(bed.plug<CountingDevice>(port));
    }
    std::atomic<bool> ok{true};
    Clock::time_point start = Clock::now();
    std::vector<std::thread> writers;
    for (auto& device : devices)
        writers.emplace_back([&, device] { ok = push_raw(device->node(), *device, bytes) && ok; });
    for (std::thread& t : writers)
        t.join();
    double seconds = seconds_since(start);
    for (auto& device : devices)
        bed.unplug(*device);
    return ok ? static_cast<double>(bytes) * count / seconds : 0;
}

// --- engine runs ----------------------------------------------------------

// The image is text with no run of equal words, so that the engine cannot
// send it as sparse fill chunks: every byte crosses the link.
bool write_recipe(const std::string& path, uint64_t image_bytes)
{
    static const char PATTERN[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    constexpr size_t PERIOD = sizeof PATTERN - 1;
    std::string block;
    while (block.size() < MIB)
        block += PATTERN;
    block.resize(MIB / PERIOD * PERIOD);
    std::ofstream out(path);
    out << R"({"entries": [{"name": "download.json", "json": [)"
        << R"({"command": "flash", "partition": "system", "image": "system.img", "group": ""}]},)"
        << R"({"name": "system.img", "compress": false, "text": ")";
    for (uint64_t left = image_bytes; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    out << R"("},)"
        << R"({"name": "partition.bin", "table": {"layout": "BTPB", "entries": [)"
        << R"({"name": "system", "type": "part", "start": 0, "size": )" << image_bytes
        << R"(, "vstart": -1, "vsize": -1, "depth": 0}]}}]})";
    return static_cast<bool>(out);
}

std::string make_package(uint64_t image_bytes)
{
    char folder[] = "/tmp/bench_download.XXXXXX";
    if (!mkdtemp(folder))
        return {};
    std::string base = folder;
    if (!write_recipe(base + "/recipe.json", image_bytes))
        return {};
    const char* data = getenv("OVRIX_TEST_DATA");
    std::string script = std::string(data ? data : "tests/data") + "/download/make_package.py";
    std::string command = "python3 '" + script + "' package '" + base + "/recipe.json' '" + base + "/p.zip'";
    if (std::system(command.c_str()) != 0) {
        fprintf(stderr, "cannot build the package: %s\n", command.c_str());
        return {};
    }
    unlink((base + "/recipe.json").c_str());
    return base + "/p.zip";
}

void remove_package(const std::string& path)
{
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
}

class Engine {
public:
    explicit Engine(const std::string& package) : api_(ovrix_api())
    {
        api_.engine_init();
        api_.engine_register_cb(EventLog::callback, 0);
        api_.download_init(path_argument(package).c_str());
        Json::Value loaded = log_.wait_for_event(OVRIX_EVENT_DOWNLOAD_INIT, std::chrono::seconds(120)).json;
        ready_ = loaded.isMember("commands");
        if (!ready_) {
            fprintf(stderr, "the package did not load: %s\n", loaded.toStyledString().c_str());
            dump_failure();
            return;
        }
        api_.download_start(R"({"baudRate": 921600, "usbOnly": true, "usbAutoEnable": true})");
        ready_ = !log_.wait_for_event(OVRIX_EVENT_DOWNLOAD_START, std::chrono::seconds(30)).text.empty();
    }
    ~Engine()
    {
        if (ready_) {
            api_.download_stop();
            log_.wait_for_event(OVRIX_EVENT_DOWNLOAD_STOP, std::chrono::seconds(30));
        }
        api_.engine_exit();
    }

    bool ready() const { return ready_; }

    // Waits for a final status of each location; false on a failure or time-out.
    bool wait_done(const std::vector<std::string>& locations, std::chrono::seconds timeout)
    {
        for (const std::string& location : locations) {
            HostEvent e = log_.wait_for(
                [&](const HostEvent& event) {
                    return event.json["locationInfo"].asString() == location &&
                           is_final_status(event.json["status"].asString());
                },
                timeout);
            if (e.json["status"].asString() != "SUCCEEDED") {
                fprintf(stderr, "%s: %s\n", location.c_str(),
                        e.json.isNull() ? "no final status" : e.json["status"].asString().c_str());
                dump_failure();
                return false;
            }
        }
        return true;
    }

private:
    void dump_failure()
    {
        std::vector<std::string> lines = log_.log_lines();
        size_t from = lines.size() > 30 ? lines.size() - 30 : 0;
        for (size_t i = from; i < lines.size(); ++i)
            fprintf(stderr, "  | %s", lines[i].c_str());
    }

    const OvrixApi& api_;
    EventLog log_;
    bool ready_ = false;
};

struct EngineRun {
    bool ok = false;
    double rate = 0;       // data phase: payload bytes per second, all boards together
    double plug_rate = 0;  // from the plug to the last final status
};

// Plugs `count` boards into a started engine; the time runs from the plug to
// the last board's final status (the link handshake and identity included).
EngineRun engine_rate(devsim::Testbed& bed, const std::string& package, int first, int count,
                      const std::string& version, const Options& options, uint64_t image_bytes)
{
    Engine engine(package);
    EngineRun run;
    if (!engine.ready())
        return run;
    std::vector<std::shared_ptr<BenchBoard>> boards;
    std::vector<std::string> locations;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto board = std::make_shared<BenchBoard>(version, options.chunk_mib * MIB);
        devsim::UsbPort port = boot_port(first + i);
        bed.plug(board, port);
        boards.push_back(board);
        locations.push_back(port.location);
    }
    run.ok = engine.wait_done(locations, std::chrono::seconds(600));
    double seconds = seconds_since(start);
    uint64_t total = 0;
    uint64_t first_data = UINT64_MAX;
    uint64_t last = 0;
    for (auto& board : boards) {
        total += board->data_bytes();
        first_data = std::min(first_data, board->first_ms());
        last = std::max(last, board->last_ms());
    }
    // The engine sends the image as a sparse file: a header more than the image.
    if (run.ok && total < image_bytes * count) {
        fprintf(stderr, "boards received %" PRIu64 " bytes, expected %" PRIu64 "\n", total, image_bytes * count);
        for (const std::string& command : boards[0]->link().commands())
            fprintf(stderr, "  > %s\n", command.c_str());
        run.ok = false;
    }
    run.plug_rate = static_cast<double>(total) / seconds;
    run.rate = last > first_data ? static_cast<double>(total) * 1000 / static_cast<double>(last - first_data) : 0;
    for (auto& board : boards)
        bed.unplug(*board);
    return run;
}

// The faster of two runs; a failed run fails the pair.
EngineRun best_of(const EngineRun& so_far, const EngineRun& run, uint64_t round)
{
    if (round == 0)
        return run;
    EngineRun best = run.rate > so_far.rate ? run : so_far;
    best.ok = so_far.ok && run.ok;
    return best;
}

// --- memory child ---------------------------------------------------------

int memory_child(const Options& options)
{
    uint64_t image = options.memory_size_mib * MIB;
    std::string package = make_package(image);
    if (package.empty())
        return 1;
    devsim::Testbed bed;
    uint64_t before = status_kib("VmRSS");
    EngineRun run;
    {
        run = engine_rate(bed, package, 0, options.devices, "0.4", options, image);
    }
    uint64_t peak = status_kib("VmHWM");
    remove_package(package);
    printf("MEMORY %d %" PRIu64 " %" PRIu64 " %.0f\n", run.ok ? 1 : 0, before, peak, run.rate);
    return run.ok ? 0 : 1;
}

struct MemoryResult {
    bool ok = false;
    uint64_t before_kib = 0;
    uint64_t peak_kib = 0;
    double rate = 0;
};

MemoryResult run_memory_child(const Options& options, const char* self)
{
    MemoryResult result;
    std::string command = std::string("'") + self + "' --memory-child --devices " +
                          std::to_string(options.devices) + " --memory-size " +
                          std::to_string(options.memory_size_mib) + " --chunk " +
                          std::to_string(options.chunk_mib);
    FILE* child = popen(command.c_str(), "r");
    if (!child)
        return result;
    char line[256];
    while (fgets(line, sizeof line, child)) {
        int ok = 0;
        if (sscanf(line, "MEMORY %d %" SCNu64 " %" SCNu64 " %lf", &ok, &result.before_kib, &result.peak_kib,
                   &result.rate) == 4)
            result.ok = ok == 1;
    }
    result.ok = pclose(child) == 0 && result.ok;
    return result;
}

// --- main -----------------------------------------------------------------

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto number = [&](uint64_t& out) {
            if (i + 1 >= argc)
                return false;
            out = strtoull(argv[++i], nullptr, 10);
            return out > 0;
        };
        uint64_t devices = 0;
        if (a == "--size" && number(options.size_mib)) {
        } else if (a == "--multi-size" && number(options.multi_size_mib)) {
        } else if (a == "--memory-size" && number(options.memory_size_mib)) {
        } else if (a == "--chunk" && number(options.chunk_mib)) {
        } else if (a == "--repeat" && number(options.repeats)) {
        } else if (a == "--devices" && number(devices)) {
            options.devices = static_cast<int>(devices);
        } else if (a == "--no-memory") {
            options.memory = false;
        } else if (a == "--memory-child") {
            options.memory_child = true;
        } else {
            fprintf(stderr,
                    "usage: %s [--size MiB] [--devices N] [--multi-size MiB] [--memory-size MiB] "
                    "[--chunk MiB] [--repeat N] [--no-memory]\n",
                    argv[0]);
            return false;
        }
    }
    return true;
}

double mib_per_s(double rate)
{
    return rate / static_cast<double>(MIB);
}

void print_row(const char* what, const EngineRun& run, double baseline, double target)
{
    double rate = run.rate;
    bool ok = run.ok;
    double ratio = baseline > 0 ? rate / baseline : 0;
    std::string goal = target > 0 ? std::to_string(target).substr(0, 4) : "-";
    printf("%-34s %10.1f %10.1f %10.1f %7.3f %7s  %s\n", what, mib_per_s(rate), mib_per_s(run.plug_rate),
           mib_per_s(baseline), ratio, goal.c_str(), !ok ? "FAILED" : target <= 0 || ratio >= target ? "ok" : "BELOW");
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options))
        return 2;
    if (!devsim::Testbed::available()) {
        fprintf(stderr, "bench_download needs umockdev-wrapper\n");
        return 2;
    }
    if (options.memory_child)
        return memory_child(options);

    uint64_t one = options.size_mib * MIB;
    uint64_t multi = options.multi_size_mib * MIB;
    std::string package_one = make_package(one);
    std::string package_multi = make_package(multi);
    if (package_one.empty() || package_multi.empty())
        return 1;

    EngineRun framed;
    EngineRun fast;
    EngineRun many;
    double raw_one = 0;
    double raw_many = 0;
    {
        devsim::Testbed bed;
        int next_port = 0;
        auto ports = [&](int count) {
            next_port += count;
            return next_port - count;
        };
        // Raw and engine runs take turns.
        for (uint64_t round = 0; round < options.repeats; ++round) {
            raw_one = std::max(raw_one, raw_rate(bed, ports(1), 1, one));
            framed = best_of(framed, engine_rate(bed, package_one, ports(1), 1, "0.4", options, one), round);
            fast = best_of(fast, engine_rate(bed, package_one, ports(1), 1, "0.6", options, one), round);
        }
        for (uint64_t round = 0; round < options.repeats; ++round) {
            raw_many = std::max(raw_many, raw_rate(bed, ports(options.devices), options.devices, multi));
            many = best_of(many,
                           engine_rate(bed, package_multi, ports(options.devices), options.devices, "0.4", options,
                                       multi),
                           round);
        }
    }
    remove_package(package_one);
    remove_package(package_multi);

    // MiB/s: the data phase at the boards; whole: from the plug to the final status.
    printf("\n%-34s %10s %10s %10s %7s %7s\n", "download", "MiB/s", "whole", "raw MiB/s", "ratio", "target");
    print_row(("1 device framed, " + std::to_string(options.size_mib) + " MiB").c_str(), framed, raw_one, 0.6);
    print_row(("1 device fast, " + std::to_string(options.size_mib) + " MiB").c_str(), fast, raw_one, 0.9);
    print_row((std::to_string(options.devices) + " devices framed, " + std::to_string(options.multi_size_mib) +
               " MiB each").c_str(),
              many, raw_many, 0.0);

    if (options.memory) {
        MemoryResult memory = run_memory_child(options, argv[0]);
        double engine_mib = static_cast<double>(memory.peak_kib - std::min(memory.peak_kib, memory.before_kib)) / 1024;
        printf("\n%-34s %10s %10s %10s %7s\n", "memory", "peak MiB", "before MiB", "engine MiB", "target");
        printf("%-34s %10.1f %10.1f %10.1f %7d  %s\n",
               (std::to_string(options.devices) + " devices, " + std::to_string(options.memory_size_mib) +
                " MiB image").c_str(),
               static_cast<double>(memory.peak_kib) / 1024, static_cast<double>(memory.before_kib) / 1024,
               engine_mib, 512, !memory.ok ? "FAILED" : memory.peak_kib < 512 * 1024 ? "ok" : "ABOVE");
        printf("(aggregate rate during the memory run: %.1f MiB/s)\n", mib_per_s(memory.rate));
    }
    return framed.ok && fast.ok && many.ok ? 0 : 1;
}
