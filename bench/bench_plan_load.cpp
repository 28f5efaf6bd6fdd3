// Loading a release package whose download plan holds many small commands:
// the time from ovrix_download_init to its event and from ovrix_download_start
// to its event, and the engine's peak memory, against jsoncpp parsing the
// same plan text alone. Each figure comes from a child process (this program
// with --child), so that its peak holds that run only.
//
//   bench_plan_load [--counts 10000,100000,1000000]
//
// Memory is the child's peak resident size less its size before the init; the
// peak is reset before the start, so the start's figure holds the plan kept
// from the init but not the init's own peak. "x text" and "x parse" compare a
// figure with the text's size and with the parse alone; "event" is the size
// of the init event's text, which the init's figure holds. The host callback
// only measures the event texts, it keeps none of them.
#include "bench_options.h"
#include "bench_support.h"
#include "support/ovrix_host.h"

#include <json/json.h>
#include <ziparchive/zip_writer.h>
#include <zlib.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Small commands of about 64 bytes, one in ten naming an image.
std::string plan_text(size_t count)
{
    std::string text = "[\n";
    char line[160];
    for (size_t i = 0; i < count; ++i) {
        const char* format = i % 10 == 9
                                 ? "{\"command\":\"flash\",\"group\":\"\",\"image\":\"a.img\",\"partition\":\"p%05zu\"}"
                                 : "{\"command\":\"erase\",\"group\":\"\",\"partition\":\"p%05zu\",\"weight\":1}";
        snprintf(line, sizeof line, format, i % 100000);
        text += line;
        text += i + 1 < count ? ",\n" : "\n";
    }
    return text + "]\n";
}

// A BTPB table of two entries.
std::string partition_bin()
{
    std::string table(16 + 2 * 88, '\0');
    memcpy(&table[0], "BTPB", 4);
    table[4] = 2;
    memcpy(&table[16], "all", 3);
    memcpy(&table[16 + 32], "group", 5);
    memcpy(&table[16 + 88], "p", 1);
    memcpy(&table[16 + 88 + 32], "part", 4);
    auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(table.data()),
                                            static_cast<uInt>(table.size())));
    for (int i = 0; i < 4; ++i)
        table[8 + i] = static_cast<char>(crc >> (8 * i));
    return table;
}

bool add_entry(ZipWriter& writer, const std::string& name, const std::string& bytes)
{
    return writer.StartEntry(name, ZipWriter::kCompress) == 0 &&
           writer.WriteBytes(bytes.data(), bytes.size()) == 0 && writer.FinishEntry() == 0;
}

bool write_package(const std::string& path, const std::string& plan)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    ZipWriter writer(file);
    bool good = add_entry(writer, "download.json", plan) && add_entry(writer, "partition.bin", partition_bin()) &&
                add_entry(writer, "a.img", std::string(4096, 'a')) && writer.Finish() == 0;
    return fclose(file) == 0 && good;
}

// ---- child: the engine ---------------------------------------------------

std::mutex event_mutex;
std::condition_variable event_arrived;
int awaited_code = -1;
bool awaited_seen = false;
size_t awaited_size = 0;
bool awaited_has_commands = false;

bool is_event(const char* text, int code)
{
    char member[32];
    int length = snprintf(member, sizeof member, "\"event\" : %d", code);
    for (const char* at = strstr(text, member); at; at = strstr(at + 1, member))
        if (at[length] == ',' || at[length] == '\n')
            return true;
    return false;
}

void host_callback(const char* text, int)
{
    std::lock_guard lock(event_mutex);
    if (awaited_seen || !is_event(text, awaited_code))
        return;
    awaited_seen = true;
    awaited_size = strlen(text);
    awaited_has_commands = strstr(text, "\"commands\" : ") != nullptr;
    event_arrived.notify_all();
}

void expect_event(int code)
{
    std::lock_guard lock(event_mutex);
    awaited_code = code;
    awaited_seen = false;
}

bool wait_event()
{
    std::unique_lock lock(event_mutex);
    return event_arrived.wait_for(lock, std::chrono::minutes(10), [] { return awaited_seen; });
}

std::string json_path_argument(const std::string& path)
{
    Json::Value root;
    root["path"] = path;
    return Json::FastWriter().write(root);
}

// Starts a new peak resident size from the current one.
void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Prints "init seconds, init KiB, init event bytes, start seconds, start KiB".
int engine_child(const std::string& package)
{
    const OvrixApi& api = ovrix_api();
    if (api.engine_init() != 0)
        return 1;
    api.engine_register_cb(host_callback, 0);
    uint64_t before = status_kib("VmRSS");

    expect_event(OVRIX_EVENT_DOWNLOAD_INIT);
    Clock::time_point start = Clock::now();
    if (api.download_init(json_path_argument(package).c_str()) != 0 || !wait_event() || !awaited_has_commands)
        return 1;
    double init_seconds = seconds_since(start);
    uint64_t init_peak = peak_kib_above(before);
    size_t init_event = awaited_size;

    expect_event(OVRIX_EVENT_DOWNLOAD_START);
    reset_peak();
    start = Clock::now();
    if (api.download_start(R"({"usbOnly": true})") != 0 || !wait_event())
        return 1;
    double start_seconds = seconds_since(start);
    uint64_t start_peak = peak_kib_above(before);

    expect_event(OVRIX_EVENT_DOWNLOAD_STOP);
    api.download_stop();
    wait_event();
    api.engine_exit();
    printf("%.3f %llu %zu %.3f %llu\n", init_seconds,
           static_cast<unsigned long long>(init_peak), init_event, start_seconds,
           static_cast<unsigned long long>(start_peak));
    return 0;
}

// ---- child: jsoncpp alone ------------------------------------------------

// Prints "seconds, KiB" of reading the text file and parsing it.
int parse_child(const std::string& path)
{
    uint64_t before = status_kib("VmRSS");
    Clock::time_point start = Clock::now();
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string error;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &error))
        return 1;
    double seconds = seconds_since(start);
    printf("%.3f %llu\n", seconds, static_cast<unsigned long long>(peak_kib_above(before)));
    return root.size() > 0 ? 0 : 1;
}

// ---- parent --------------------------------------------------------------

double mib(double kib)
{
    return kib / 1024.0;
}

}  // namespace

int main(int argc, char** argv)
{
#ifdef OVRIX_LIBRARY_PATH
    setenv("OVRIX_LIBRARY", OVRIX_LIBRARY_PATH, 0);
#endif
    std::vector<size_t> counts = {10000, 100000, 1000000};
    std::vector<std::string> child;
    OptionParser parser;
    parser.numbers("--counts", counts, "N");
    parser.internal();
    parser.texts("--child", child, {"engine|parse", "PATH"});
    if (!parser.parse(argc, argv))
        return 2;
    if (!child.empty())
        return child[0] == "engine" ? engine_child(child[1]) : parse_child(child[1]);

    std::string folder = make_temp_folder("ovrix-plan-bench-");
    if (folder.empty())
        return 1;
    printf("%10s %10s | %8s %9s | %8s %9s %8s %7s %7s | %8s %9s %8s %7s\n", "commands", "text MiB",
           "parse s", "parse MiB", "init s", "init MiB", "x text", "x parse", "event", "start s", "start MiB",
           "x text", "x parse");
    int status = 0;
    for (size_t count : counts) {
        std::string text = plan_text(count);
        std::string plan_file = folder + "/download.json";
        std::string package = folder + "/package.zip";
        std::ofstream(plan_file, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
        double text_mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
        bool written = write_package(package, text);
        text = std::string();
        std::vector<double> parse, engine;
        if (!written || !run_self({"--child", "parse", plan_file}, parse) ||
            !run_self({"--child", "engine", package}, engine) || parse.size() != 2 || engine.size() != 5) {
            fprintf(stderr, "%zu commands: a run failed\n", count);
            status = 1;
            continue;
        }
        printf("%10zu %10.1f | %8.3f %9.1f | %8.3f %9.1f %8.1f %7.2f %6.1fM | %8.3f %9.1f %8.1f %7.2f\n", count,
               text_mib, parse[0], mib(parse[1]), engine[0], mib(engine[1]), mib(engine[1]) / text_mib,
               engine[1] / parse[1], engine[2] / (1024.0 * 1024.0), engine[3], mib(engine[4]),
               mib(engine[4]) / text_mib, engine[4] / parse[1]);
        fflush(stdout);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
