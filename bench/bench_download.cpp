// Downloads through the engine (libovrix.so by dlopen) to simulated boards on
// umockdev ports, against raw bytes pushed through the same kind of port in
// the same run. Runs under umockdev-wrapper.
//
//   bench_download [--size MiB] [--devices N] [--multi-size MiB]
//                  [--memory-size MiB] [--memory-devices N] [--batches N]
//                  [--chunk MiB] [--repeat N] [--readers N] [--no-scale]
//                  [--no-memory] [--loop-library PATH]
//
// Raw and engine runs take --repeat turns in pairs (a raw turn, then the
// engine's); a ratio is the median of the paired turns' ratios, so that a
// stall of the machine in one turn does not decide it. One device runs two
// plans, framed and fast: one image of --size MiB, and two images (a raw one
// and a sparse one, bench_two_images.h) of --size MiB together, timed from the
// first data byte of the first to the last of the second; the single-device
// pairs alternate in which goes first. The raw baseline is
// measured twice: with blocking writes, which sleep in the kernel until the
// terminal takes more, and with a non-blocking descriptor that waits for room
// in poll. Beside them, each single-device raw turn also times a blocking
// writer that sends the image's bytes from a file, read 256 KiB at a time
// into one buffer, as the engine sends its cache file (the baseline writers
// send one hot block). The simulated boards are read by --readers threads
// (default: one per core), and the raw aggregate is shown for 1 to 40 ports,
// so that the rig is seen not to set the pace.
// Rates are payload bytes over the data phase as the boards see it (first
// "download:" to the last data byte); "whole" runs from the plug to the final
// status. The boards count data instead of keeping it. The engine's user CPU
// is the process's less the boards' reader threads and the main thread. Memory figures come from
// child processes (this program with --memory-child) so that each peak holds
// only its run: one batch of --memory-devices boards, and --batches
// successive batches of --devices boards in one engine session, the peak of
// each batch measured apart. With --loop-library, each twenty-device round
// also runs the engine library at PATH (the one whose loop thread carried
// every device's data) in a child process (--many-child) on its own boards.
#include "bench_support.h"
#include "bench_two_images.h"
#include "devsim/board.h"
#include "devsim/devsim.h"
#include "devsim/link/link_device.h"
#include "fastboot_device.h"
#include "support/ovrix_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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

// Twenty devices' aggregate on this machine while the loop thread still
// carried every device's data, measured with the boards on one reader thread
// (--loop-baseline measures that engine again, beside this one).
constexpr double LOOP_PATH_MIB_S = 158;

struct Options {
    uint64_t size_mib = 128;
    int devices = 20;
    uint64_t multi_size_mib = 32;
    uint64_t memory_size_mib = 256;
    int memory_devices = 40;
    uint64_t batches = 10;
    uint64_t chunk_mib = 256;  // max-download-size, as the devices answer it
    uint64_t repeats = 7;
    int readers = 0;           // 0: one per core
    bool scale = true;
    bool memory = true;
    bool memory_child = false;
    bool batch_child = false;
    bool many_child = false;
    std::string loop_library;  // the loop-path engine, run beside this one
};

double mib_per_s(double rate)
{
    return rate / static_cast<double>(MIB);
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

uint64_t now_ms()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// User CPU seconds of the whole process, and of the boards' reader threads.
double process_user_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

// User CPU seconds of this process's threads named `name`, or of its main
// thread for a null name.
double thread_user_seconds(const char* name)
{
    double total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return 0;
    long ticks = sysconf(_SC_CLK_TCK);
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t open = stat.find('(');
        size_t close = stat.rfind(')');
        bool main_thread = std::to_string(getpid()) == entry->d_name;
        if (open == std::string::npos || close == std::string::npos ||
            (name ? stat.compare(open + 1, close - open - 1, name) != 0 : !main_thread))
            continue;
        // Fields after the name: state is the 3rd field, utime the 14th.
        std::vector<std::string> fields;
        size_t at = close + 2;
        while (at < stat.size() && fields.size() < 12) {
            size_t end = stat.find(' ', at);
            fields.push_back(stat.substr(at, end - at));
            at = end == std::string::npos ? stat.size() : end + 1;
        }
        if (fields.size() == 12)
            total += static_cast<double>(strtoull(fields[11].c_str(), nullptr, 10)) / static_cast<double>(ticks);
    }
    closedir(tasks);
    return total;
}

// The process less the boards' readers and the main thread, which waits
// for the host events.
double engine_user_seconds()
{
    return process_user_seconds() - thread_user_seconds("devsim-reader") - thread_user_seconds(nullptr);
}

// Resets the process's peak resident size to its current one.
void reset_peak()
{
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

int reader_count(const Options& options)
{
    if (options.readers > 0)
        return options.readers;
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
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

// How a raw writer hands bytes to the port: blocking writes that sleep in the
// kernel until the terminal takes more (as the engine's download threads do),
// or a non-blocking descriptor that waits for room in poll (as the engine's
// loop does, and its threads where the host keeps the engine's signal).
enum class RawWriter { BLOCKING, POLLING };

// Writes until all is taken or the descriptor fails; false on a failure.
bool write_all(int fd, const uint8_t* bytes, size_t length, RawWriter writer)
{
    while (length > 0) {
        ssize_t written = write(fd, bytes, length);
        if (written > 0) {
            bytes += written;
            length -= static_cast<size_t>(written);
            // As the engine does: a part taken means the port is full.
            if (length == 0 || writer == RawWriter::BLOCKING)
                continue;
        }
        if ((written >= 0 || errno == EAGAIN) && writer == RawWriter::POLLING) {
            pollfd room{fd, POLLOUT, 0};
            poll(&room, 1, -1);
        } else if (written < 0 && errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
    return true;
}

// User CPU seconds of the calling thread.
double thread_user_now()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

// Blocking writes of the file's bytes, read 256 KiB at a time into one
// buffer, as the engine's fast download sends its cache file.
bool write_from_file(int fd, int source, uint64_t bytes)
{
    std::vector<uint8_t> window(256 << 10);
    for (uint64_t sent = 0; sent < bytes;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(window.size(), bytes - sent));
        if (pread(source, window.data(), n, static_cast<off_t>(sent)) != static_cast<ssize_t>(n) ||
            !write_all(fd, window.data(), n, RawWriter::BLOCKING))
            return false;
        sent += n;
    }
    return true;
}

// Writes from one hot block, or with `source` open from that file's pages.
bool write_block(int fd, int source, uint64_t bytes, RawWriter writer)
{
    if (source >= 0)
        return write_from_file(fd, source, bytes);
    // The poller hands over what the engine's download thread does at once.
    std::vector<uint8_t> block(writer == RawWriter::POLLING ? MIB : 64 * 1024, 0x5a);
    for (uint64_t sent = 0; sent < bytes;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - sent));
        if (!write_all(fd, block.data(), n, writer))
            return false;
        sent += n;
    }
    return true;
}

bool push_raw(const std::string& node, CountingDevice& device, uint64_t bytes, RawWriter writer, int source,
              double& user)
{
    double user_before = thread_user_now();
    int flags = O_RDWR | O_NOCTTY | (writer == RawWriter::POLLING ? O_NONBLOCK : 0);
    int fd = open(node.c_str(), flags);
    if (fd < 0 || !set_raw(fd)) {
        fprintf(stderr, "cannot open %s: %s\n", node.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (!write_block(fd, source, bytes, writer)) {
        fprintf(stderr, "write %s: %s\n", node.c_str(), strerror(errno));
        close(fd);
        return false;
    }
    user = thread_user_now() - user_before;
    while (device.received < bytes)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    close(fd);
    return true;
}

struct RawRun {
    double rate = 0;         // bytes per second, all ports together
    double user_per_gb = 0;  // the writers' user CPU seconds per GB
};

// `count` writer/reader pairs, each pushing `bytes`.
RawRun raw_rate(devsim::Testbed& bed, int first, int count, uint64_t bytes, RawWriter writer, int source = -1)
{
    std::vector<std::shared_ptr<CountingDevice>> devices;
    for (int i = 0; i < count; ++i) {
        devsim::UsbPort port = boot_port(first + i);
        port.interface_name = "Bench Raw Port";
        devices.push_back(bed.plug<CountingDevice>(port));
    }
    std::atomic<bool> ok{true};
    std::vector<double> users(devices.size(), 0);
    Clock::time_point start = Clock::now();
    std::vector<std::thread> writers;
    for (size_t i = 0; i < devices.size(); ++i)
        writers.emplace_back(
            [&, i] { ok = push_raw(devices[i]->node(), *devices[i], bytes, writer, source, users[i]) && ok; });
    for (std::thread& t : writers)
        t.join();
    double seconds = seconds_since(start);
    for (auto& device : devices)
        bed.unplug(*device);
    if (!ok)
        return {};
    double total = static_cast<double>(bytes) * count;
    double user = 0;
    for (double u : users)
        user += u;
    return {total / seconds, user / (total / 1e9)};
}

// --- engine runs ----------------------------------------------------------

// The image is text with no run of equal words, so that the engine cannot
// send it as sparse fill chunks: every byte crosses the link.
void write_image_bytes(std::ostream& out, uint64_t image_bytes)
{
    static const char PATTERN[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    constexpr size_t PERIOD = sizeof PATTERN - 1;
    std::string block;
    while (block.size() < MIB)
        block += PATTERN;
    block.resize(MIB / PERIOD * PERIOD);
    for (uint64_t left = image_bytes; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

bool write_recipe(const std::string& path, uint64_t image_bytes)
{
    std::ofstream out(path);
    out << R"({"entries": [{"name": "download.json", "json": [)"
        << R"({"command": "flash", "partition": "system", "image": "system.img", "group": ""}]},)"
        << R"({"name": "system.img", "compress": false, "text": ")";
    write_image_bytes(out, image_bytes);
    out << R"("},)"
        << R"({"name": "partition.bin", "table": {"layout": "BTPB", "entries": [)"
        << R"({"name": "system", "type": "part", "start": 0, "size": )" << image_bytes
        << R"(, "vstart": -1, "vsize": -1, "depth": 0}]}}]})";
    return static_cast<bool>(out);
}

// With `two_images`, the plan of write_two_image_recipe, the images holding
// `image_bytes` together.
std::string make_package(uint64_t image_bytes, bool two_images = false)
{
    char folder[] = "/tmp/bench_download.XXXXXX";
    if (!mkdtemp(folder))
        return {};
    std::string base = folder;
    std::vector<std::string> inputs;
    bool written = two_images ? write_two_image_recipe(base, image_bytes, write_image_bytes, inputs)
                              : write_recipe(base + "/recipe.json", image_bytes);
    auto remove_inputs = [&] {
        for (const std::string& input : inputs)
            unlink(input.c_str());
    };
    if (!written) {
        remove_inputs();
        return {};
    }
    const char* data = getenv("OVRIX_TEST_DATA");
    std::string script = std::string(data ? data : "tests/data") + "/download/make_package.py";
    std::string command = "python3 '" + script + "' package '" + base + "/recipe.json' '" + base + "/p.zip'";
    int built = std::system(command.c_str());
    remove_inputs();
    if (built != 0) {
        fprintf(stderr, "cannot build the package: %s\n", command.c_str());
        return {};
    }
    unlink((base + "/recipe.json").c_str());
    return base + "/p.zip";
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

    // Waits until each location has gone offline.
    bool wait_offline(const std::vector<std::string>& locations, std::chrono::seconds timeout)
    {
        for (const std::string& location : locations) {
            HostEvent e = log_.wait_for(
                [&](const HostEvent& event) {
                    return event.json["locationInfo"].asString() == location &&
                           event.json["status"].asString() == "OFFLINE";
                },
                timeout);
            if (e.json.isNull())
                return false;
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
    double user_per_gb = 0;  // the engine's user CPU seconds per GB flashed
};

// Plugs `count` boards into a started engine; the time runs from the plug to
// the last board's final status (the link handshake and identity included).
// The boards are unplugged and gone offline when it returns.
EngineRun batch_rate(Engine& engine, devsim::Testbed& bed, int first, int count, const std::string& version,
                     const Options& options, uint64_t image_bytes)
{
    EngineRun run;
    std::vector<std::shared_ptr<BenchBoard>> boards;
    std::vector<std::string> locations;
    double user_before = engine_user_seconds();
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
    double user = engine_user_seconds() - user_before;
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
    run.user_per_gb = total > 0 ? user / (static_cast<double>(total) / 1e9) : 0;
    for (auto& board : boards)
        bed.unplug(*board);
    if (!engine.wait_offline(locations, std::chrono::seconds(60))) {
        fprintf(stderr, "boards did not go offline\n");
        run.ok = false;
    }
    return run;
}

EngineRun engine_rate(devsim::Testbed& bed, const std::string& package, int first, int count,
                      const std::string& version, const Options& options, uint64_t image_bytes)
{
    Engine engine(package);
    if (!engine.ready())
        return {};
    return batch_rate(engine, bed, first, count, version, options, image_bytes);
}

// The median turn; a failed turn fails the whole.
EngineRun median_run(const std::vector<EngineRun>& runs)
{
    EngineRun result;
    std::vector<double> rates;
    std::vector<double> plug_rates;
    std::vector<double> users;
    result.ok = !runs.empty();
    for (const EngineRun& run : runs) {
        result.ok = result.ok && run.ok;
        rates.push_back(run.rate);
        plug_rates.push_back(run.plug_rate);
        users.push_back(run.user_per_gb);
    }
    result.rate = median(rates);
    result.plug_rate = median(plug_rates);
    result.user_per_gb = median(users);
    return result;
}

// --- memory children --------------------------------------------------------

uint64_t peak_kib()
{
    return status_kib("VmHWM");
}

// One batch of --devices boards flashing an image of `image_mib`, on boards
// of its own: the memory child's and the loop-path engine's turn.
int run_child(const Options& options, uint64_t image_mib)
{
    uint64_t image = image_mib * MIB;
    std::string package = make_package(image);
    if (package.empty())
        return 1;
    devsim::Testbed bed(reader_count(options));
    uint64_t before = status_kib("VmRSS");
    EngineRun run = engine_rate(bed, package, 0, options.devices, "0.4", options, image);
    uint64_t peak = peak_kib();
    remove_package(package);
    printf("RUN %d %" PRIu64 " %" PRIu64 " %.0f %.3f\n", run.ok ? 1 : 0, before, peak, run.rate, run.user_per_gb);
    return run.ok ? 0 : 1;
}

// Successive batches in one engine session; the peak of each batch apart.
int batch_child(const Options& options)
{
    uint64_t image = options.memory_size_mib * MIB;
    std::string package = make_package(image);
    if (package.empty())
        return 1;
    bool ok = true;
    {
        devsim::Testbed bed(reader_count(options));
        Engine engine(package);
        ok = engine.ready();
        for (uint64_t batch = 0; ok && batch < options.batches; ++batch) {
            reset_peak();
            EngineRun run = batch_rate(engine, bed, static_cast<int>(batch) * options.devices, options.devices,
                                       "0.4", options, image);
            ok = run.ok;
            printf("BATCH %" PRIu64 " %d %" PRIu64 " %" PRIu64 " %.0f\n", batch + 1, ok ? 1 : 0, peak_kib(),
                   status_kib("VmRSS"), run.rate);
            fflush(stdout);
        }
    }
    remove_package(package);
    return ok ? 0 : 1;
}

struct ChildRun {
    bool ok = false;
    uint64_t before_kib = 0;
    uint64_t peak_kib = 0;
    double rate = 0;
    double user_per_gb = 0;
};

std::string child_command(const char* self, const char* mode, int devices, const Options& options)
{
    return std::string("'") + self + "' " + mode + " --devices " + std::to_string(devices) + " --memory-size " +
           std::to_string(options.memory_size_mib) + " --multi-size " + std::to_string(options.multi_size_mib) +
           " --chunk " + std::to_string(options.chunk_mib) + " --batches " + std::to_string(options.batches) +
           " --readers " + std::to_string(reader_count(options));
}

// The figures of a child made by run_child.
ChildRun run_one_child(const std::string& command)
{
    ChildRun result;
    FILE* child = popen(command.c_str(), "r");
    if (!child)
        return result;
    char line[256];
    while (fgets(line, sizeof line, child)) {
        int ok = 0;
        if (sscanf(line, "RUN %d %" SCNu64 " %" SCNu64 " %lf %lf", &ok, &result.before_kib, &result.peak_kib,
                   &result.rate, &result.user_per_gb) == 5)
            result.ok = ok == 1;
    }
    result.ok = pclose(child) == 0 && result.ok;
    return result;
}

// One twenty-device turn of the library at --loop-library, in a child.
EngineRun run_many_child(const Options& options, const char* self)
{
    ChildRun child = run_one_child("OVRIX_LIBRARY='" + options.loop_library + "' " +
                                   child_command(self, "--many-child", options.devices, options));
    EngineRun run;
    run.ok = child.ok;
    run.rate = child.rate;
    run.user_per_gb = child.user_per_gb;
    return run;
}

ChildRun run_memory_child(const Options& options, const char* self)
{
    return run_one_child(child_command(self, "--memory-child", options.memory_devices, options));
}

struct BatchResult {
    bool ok = false;
    std::vector<uint64_t> peaks_kib;
    std::vector<uint64_t> after_kib;
};

BatchResult run_batch_child(const Options& options, const char* self)
{
    BatchResult result;
    FILE* child = popen(child_command(self, "--batch-child", options.devices, options).c_str(), "r");
    if (!child)
        return result;
    char line[256];
    result.ok = true;
    while (fgets(line, sizeof line, child)) {
        uint64_t batch = 0;
        int ok = 0;
        uint64_t peak = 0;
        uint64_t after = 0;
        double rate = 0;
        if (sscanf(line, "BATCH %" SCNu64 " %d %" SCNu64 " %" SCNu64 " %lf", &batch, &ok, &peak, &after, &rate) ==
            5) {
            result.ok = result.ok && ok == 1;
            result.peaks_kib.push_back(peak);
            result.after_kib.push_back(after);
        }
    }
    result.ok = pclose(child) == 0 && result.ok && result.peaks_kib.size() == options.batches;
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
        auto count = [&](int& out) {
            uint64_t value = 0;
            if (!number(value))
                return false;
            out = static_cast<int>(value);
            return true;
        };
        if (a == "--size" && number(options.size_mib)) {
        } else if (a == "--multi-size" && number(options.multi_size_mib)) {
        } else if (a == "--memory-size" && number(options.memory_size_mib)) {
        } else if (a == "--memory-devices" && count(options.memory_devices)) {
        } else if (a == "--batches" && number(options.batches)) {
        } else if (a == "--chunk" && number(options.chunk_mib)) {
        } else if (a == "--repeat" && number(options.repeats)) {
        } else if (a == "--devices" && count(options.devices)) {
        } else if (a == "--readers" && count(options.readers)) {
        } else if (a == "--no-scale") {
            options.scale = false;
        } else if (a == "--no-memory") {
            options.memory = false;
        } else if (a == "--memory-child") {
            options.memory_child = true;
        } else if (a == "--many-child") {
            options.many_child = true;
        } else if (a == "--loop-library" && i + 1 < argc) {
            options.loop_library = argv[++i];
        } else if (a == "--batch-child") {
            options.batch_child = true;
        } else {
            fprintf(stderr,
                    "usage: %s [--size MiB] [--devices N] [--multi-size MiB] [--memory-size MiB] "
                    "[--memory-devices N] [--batches N] [--chunk MiB] [--repeat N] [--readers N] [--no-scale] "
                    "[--no-memory]\n",
                    argv[0]);
            return false;
        }
    }
    return true;
}

// Raw rates of one turn, and the polled writer's user CPU per GB: what the
// writes themselves cost in user space (libc and umockdev's preload). With a
// source file, also the blocking writer sending that file's bytes.
struct Raw {
    double blocking = 0;
    double polling = 0;
    double polling_user = 0;
    double from_file = 0;
};

// Takes 2 * count ports from `first`, 3 * count with a source.
Raw raw_turn(devsim::Testbed& bed, int first, int count, uint64_t bytes, int source = -1)
{
    RawRun blocking = raw_rate(bed, first, count, bytes, RawWriter::BLOCKING);
    RawRun polling = raw_rate(bed, first + count, count, bytes, RawWriter::POLLING);
    Raw raw{blocking.rate, polling.rate, polling.user_per_gb, 0};
    if (source >= 0)
        raw.from_file = raw_rate(bed, first + 2 * count, count, bytes, RawWriter::BLOCKING, source).rate;
    return raw;
}

double ratio_of(double rate, double baseline)
{
    return baseline > 0 ? rate / baseline : 0;
}

// Paired turns: the raw turn and the engine turn of each round.
struct Pairs {
    std::vector<Raw> raw;
    std::vector<EngineRun> engine;

    double raw_median(double Raw::*figure) const
    {
        std::vector<double> v;
        for (const Raw& r : raw)
            v.push_back(r.*figure);
        return median(v);
    }
    double ratio(double Raw::*baseline) const
    {
        std::vector<double> v;
        for (size_t i = 0; i < raw.size() && i < engine.size(); ++i)
            v.push_back(ratio_of(engine[i].rate, raw[i].*baseline));
        return median(v);
    }
};

std::string goal_text(double target)
{
    return target > 0 ? std::to_string(target).substr(0, 4) : "-";
}

// The target applies to the ratio against the blocking writer.
void print_row(const std::string& what, const Pairs& pairs, double target)
{
    EngineRun run = median_run(pairs.engine);
    double ratio = pairs.ratio(&Raw::blocking);
    const char* verdict = !run.ok ? "FAILED" : target <= 0 || ratio >= target ? "ok" : "BELOW";
    double writes = pairs.raw_median(&Raw::polling_user);
    printf("%-30s %8.1f %8.1f %8.1f %6.3f %8.1f %6.3f %6s %-6s %7.2f %7.2f %7.2f\n", what.c_str(),
           mib_per_s(run.rate), mib_per_s(run.plug_rate), mib_per_s(pairs.raw_median(&Raw::blocking)), ratio,
           mib_per_s(pairs.raw_median(&Raw::polling)), pairs.ratio(&Raw::polling), goal_text(target).c_str(), verdict,
           run.user_per_gb, writes, run.user_per_gb - writes);
}

void print_spread(const char* what, const std::vector<EngineRun>& runs)
{
    fprintf(stderr, "%s turns:", what);
    for (const EngineRun& run : runs)
        fprintf(stderr, " %.1f", mib_per_s(run.rate));
    fprintf(stderr, " MiB/s\n");
}

// The raw aggregate of 1 to 40 ports, so that the rig is seen to grow with them.
void print_scaling(devsim::Testbed& bed, int& next_port, const Options& options)
{
    static const int COUNTS[] = {1, 5, 10, 20, 40};
    uint64_t bytes = options.multi_size_mib * MIB;
    printf("\n%-30s %10s %10s %12s\n", "raw ports (MiB each)", "blocking", "polled", "per port");
    for (int count : COUNTS) {
        std::vector<Raw> turns;
        for (int turn = 0; turn < 3; ++turn) {
            turns.push_back(raw_turn(bed, next_port, count, bytes));
            next_port += 2 * count;
        }
        Pairs pairs{turns, {}};
        printf("%-30s %10.1f %10.1f %12.1f\n",
               (std::to_string(count) + " ports, " + std::to_string(options.multi_size_mib) + " MiB").c_str(),
               mib_per_s(pairs.raw_median(&Raw::blocking)), mib_per_s(pairs.raw_median(&Raw::polling)),
               mib_per_s(pairs.raw_median(&Raw::blocking)) / count);
    }
}

// This engine against the loop-path engine's turns of the same rounds.
void print_loop_path(const std::vector<EngineRun>& engine, const std::vector<EngineRun>& loop_path, int devices)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < engine.size() && i < loop_path.size(); ++i)
        ratios.push_back(ratio_of(engine[i].rate, loop_path[i].rate));
    EngineRun loop = median_run(loop_path);
    printf("loop-path engine in the same rounds, %d devices: %.1f MiB/s, user CPU %.2f s per GB%s;\n"
           "this engine / loop-path engine: %.2f (median of the rounds' ratios)\n",
           devices, mib_per_s(loop.rate), loop.user_per_gb, loop.ok ? "" : " (FAILED)", median(ratios));
}

void print_memory(const Options& options, const char* self)
{
    ChildRun memory = run_memory_child(options, self);
    double engine_mib = static_cast<double>(memory.peak_kib - std::min(memory.peak_kib, memory.before_kib)) / 1024;
    printf("\n%-34s %10s %10s %10s %7s\n", "memory", "peak MiB", "before MiB", "engine MiB", "target");
    printf("%-34s %10.1f %10.1f %10.1f %7d  %s\n",
           (std::to_string(options.memory_devices) + " devices, " + std::to_string(options.memory_size_mib) +
            " MiB image").c_str(),
           static_cast<double>(memory.peak_kib) / 1024, static_cast<double>(memory.before_kib) / 1024, engine_mib,
           512, !memory.ok ? "FAILED" : memory.peak_kib < 512 * 1024 ? "ok" : "ABOVE");
    printf("(aggregate rate during the memory run: %.1f MiB/s)\n", mib_per_s(memory.rate));

    BatchResult batches = run_batch_child(options, self);
    printf("\n%zu batches of %d devices, %" PRIu64 " MiB, one session: peak MiB of each batch (after it)\n",
           batches.peaks_kib.size(), options.devices, options.memory_size_mib);
    for (size_t i = 0; i < batches.peaks_kib.size(); ++i)
        printf("  %zu: %.1f (%.1f)\n", i + 1, static_cast<double>(batches.peaks_kib[i]) / 1024,
               static_cast<double>(batches.after_kib[i]) / 1024);
    if (!batches.peaks_kib.empty()) {
        uint64_t highest = *std::max_element(batches.peaks_kib.begin(), batches.peaks_kib.end());
        double growth = static_cast<double>(highest) / static_cast<double>(batches.peaks_kib.front());
        printf("highest peak / first batch's: %.3f (target 1.10)  %s\n", growth,
               !batches.ok ? "FAILED" : growth <= 1.10 ? "ok" : "ABOVE");
    }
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
        return run_child(options, options.memory_size_mib);
    if (options.batch_child)
        return batch_child(options);
    if (options.many_child)
        return run_child(options, options.multi_size_mib);

    uint64_t one = options.size_mib * MIB;
    uint64_t multi = options.multi_size_mib * MIB;
    std::string package_one = make_package(one);
    std::string package_multi = make_package(multi);
    std::string package_two = make_package(one, true);
    if (package_one.empty() || package_multi.empty() || package_two.empty())
        return 1;
    // The single-device image's bytes as a plain file, for the raw writer
    // that sends from a file's pages.
    std::string image_file = package_one.substr(0, package_one.rfind('/')) + "/system.img";
    std::ofstream image_out(image_file);
    write_image_bytes(image_out, one);
    image_out.close();
    int image_fd = image_out ? open(image_file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (image_fd < 0) {
        fprintf(stderr, "cannot write %s\n", image_file.c_str());
        return 1;
    }

    Pairs framed;
    Pairs fast;
    Pairs two_framed;
    Pairs two_fast;
    Pairs many;
    std::vector<EngineRun> loop_path;
    {
        devsim::Testbed bed(reader_count(options));
        int next_port = 0;
        auto ports = [&](int count) {
            next_port += count;
            return next_port - count;
        };
        if (options.scale)
            print_scaling(bed, next_port, options);
        // Each engine turn right after a raw turn of its own; the two modes
        // take turns at going first, so that neither keeps the same place.
        auto pair_turn = [&](Pairs& pairs, const char* version, const std::string& package) {
            pairs.raw.push_back(raw_turn(bed, ports(3), 1, one, image_fd));
            pairs.engine.push_back(engine_rate(bed, package, ports(1), 1, version, options, one));
        };
        for (uint64_t round = 0; round < options.repeats; ++round) {
            if (round % 2 == 0) {
                pair_turn(framed, "0.4", package_one);
                pair_turn(fast, "0.6", package_one);
                pair_turn(two_framed, "0.4", package_two);
                pair_turn(two_fast, "0.6", package_two);
            } else {
                pair_turn(two_fast, "0.6", package_two);
                pair_turn(two_framed, "0.4", package_two);
                pair_turn(fast, "0.6", package_one);
                pair_turn(framed, "0.4", package_one);
            }
            fprintf(stderr,
                    "turn %" PRIu64 ": raw %.1f / %.1f, polled raw %.1f / %.1f, raw from the file %.1f / %.1f, "
                    "framed %.1f, fast %.1f MiB/s\n",
                    round + 1, mib_per_s(framed.raw.back().blocking), mib_per_s(fast.raw.back().blocking),
                    mib_per_s(framed.raw.back().polling), mib_per_s(fast.raw.back().polling),
                    mib_per_s(framed.raw.back().from_file), mib_per_s(fast.raw.back().from_file),
                    mib_per_s(framed.engine.back().rate), mib_per_s(fast.engine.back().rate));
            fprintf(stderr, "turn %" PRIu64 ": two images: raw %.1f / %.1f, framed %.1f, fast %.1f MiB/s\n",
                    round + 1, mib_per_s(two_framed.raw.back().blocking), mib_per_s(two_fast.raw.back().blocking),
                    mib_per_s(two_framed.engine.back().rate), mib_per_s(two_fast.engine.back().rate));
        }
        for (uint64_t round = 0; round < options.repeats; ++round) {
            many.raw.push_back(raw_turn(bed, ports(2 * options.devices), options.devices, multi));
            many.engine.push_back(
                engine_rate(bed, package_multi, ports(options.devices), options.devices, "0.4", options, multi));
            if (!options.loop_library.empty())
                loop_path.push_back(run_many_child(options, argv[0]));
            fprintf(stderr, "turn %" PRIu64 ": %d ports raw %.1f, polled raw %.1f, engine %.1f MiB/s", round + 1,
                    options.devices, mib_per_s(many.raw.back().blocking), mib_per_s(many.raw.back().polling),
                    mib_per_s(many.engine.back().rate));
            if (!loop_path.empty())
                fprintf(stderr, ", loop-path engine %.1f MiB/s", mib_per_s(loop_path.back().rate));
            fprintf(stderr, "\n");
        }
        print_spread("framed", framed.engine);
        print_spread("fast", fast.engine);
        print_spread("two images framed", two_framed.engine);
        print_spread("two images fast", two_fast.engine);
        print_spread("many", many.engine);
        if (!loop_path.empty())
            print_spread("loop-path", loop_path);
    }
    close(image_fd);
    unlink(image_file.c_str());
    remove_package(package_one);
    remove_package(package_multi);
    remove_package(package_two);

    // MiB/s: the data phase at the boards; whole: from the plug to the final
    // status; blocking and polled: the two raw writers, each with the median
    // ratio of the paired turns; user/GB: the engine's user CPU seconds per GB;
    // writes: the polled raw writer's per GB in the same turns; own: the rest.
    printf("\n%-30s %8s %8s %8s %6s %8s %6s %6s %-6s %7s %7s %7s\n", "download", "MiB/s", "whole", "blocking",
           "ratio", "polled", "ratio", "target", "", "user/GB", "writes", "own");
    std::string size = std::to_string(options.size_mib) + " MiB";
    print_row("1 device framed, " + size, framed, 0.8);
    print_row("1 device fast, " + size, fast, 0.9);
    print_row("2 images framed, " + size, two_framed, 0.85);
    print_row("2 images fast, " + size, two_fast, 0.85);
    print_row(std::to_string(options.devices) + " devices framed, " + std::to_string(options.multi_size_mib) +
                  " MiB each",
              many, 0.8);
    printf("beside the baseline, a blocking writer sending the image's bytes from its file, read 256 KiB at a time,\n"
           "as the engine sends its cache file: %.1f MiB/s; framed %.3f, fast %.3f of it\n",
           mib_per_s(fast.raw_median(&Raw::from_file)), framed.ratio(&Raw::from_file), fast.ratio(&Raw::from_file));
    printf("(%u cores, %d reader threads in the rig)\n", std::thread::hardware_concurrency(), reader_count(options));
    EngineRun aggregate = median_run(many.engine);
    printf("%d devices: %.1f MiB/s, %.2f times the %.0f MiB/s of the loop-thread data path (target 3)  %s;\n"
           "the raw %d ports themselves: %.2f times\n",
           options.devices, mib_per_s(aggregate.rate), mib_per_s(aggregate.rate) / LOOP_PATH_MIB_S, LOOP_PATH_MIB_S,
           mib_per_s(aggregate.rate) >= 3 * LOOP_PATH_MIB_S ? "ok" : "BELOW", options.devices,
           mib_per_s(many.raw_median(&Raw::blocking)) / LOOP_PATH_MIB_S);
    printf("engine user CPU, %d devices: %.2f s per GB (target 0.50)  %s; of it the writes' own cost as the polled\n"
           "raw writer pays it (libc, umockdev's preload): %.2f, the engine's own work: %.2f\n",
           options.devices, aggregate.user_per_gb, aggregate.user_per_gb <= 0.5 ? "ok" : "ABOVE",
           many.raw_median(&Raw::polling_user), aggregate.user_per_gb - many.raw_median(&Raw::polling_user));
    if (!loop_path.empty())
        print_loop_path(many.engine, loop_path, options.devices);

    if (options.memory)
        print_memory(options, argv[0]);
    bool ok = median_run(framed.engine).ok && median_run(fast.engine).ok && median_run(two_framed.engine).ok &&
              median_run(two_fast.engine).ok && median_run(many.engine).ok;
    return ok ? 0 : 1;
}
