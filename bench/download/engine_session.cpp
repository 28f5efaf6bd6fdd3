/*
 * Drives the engine through a session: it loads a package, starts the download, plugs simulated
 * boards into a testbed and waits for their host events. EngineSession wraps the engine's API
 * together with an EventLog registered as its callback; the constructor pairs init and start with
 * the destructor's stop and exit. batch_rate plugs the boards and waits for each to finish and
 * then go offline. It turns the boards' byte counts and timestamps, plus the engine's CPU time,
 * into an EngineRun. engine_rate runs batch_rate in a session of its own.
 */
#include "engine_session.h"

#include "bench_board.h"
#include "bench_support.h"
#include "cpu_time.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>

EngineSession::EngineSession(const std::string& package) : api_(ovrix_api())
{
    api_.engine_init();
    // The callback is registered before download_init, so that the DOWNLOAD_INIT event reaches
    // log_.
    api_.engine_register_cb(EventLog::callback, 0);
    api_.download_init(path_argument(package).c_str());
    Json::Value loaded = log_.wait_for_event(OVRIX_EVENT_DOWNLOAD_INIT, std::chrono::seconds(120)).json;
    // A load counts as successful only when the init event's JSON has a "commands" member;
    // anything else counts as a failed load.
    ready_ = loaded.isMember("commands");
    if (!ready_) {
        fprintf(stderr, "the package did not load: %s\n", loaded.toStyledString().c_str());
        dump_failure();
        // Returning with ready_ false makes the destructor skip download_stop and call only
        // engine_exit.
        return;
    }
    api_.download_start(R"({"baudRate": 921600, "usbOnly": true, "usbAutoEnable": true})");
    // The start counts as done when the start event carries any text.
    ready_ = !log_.wait_for_event(OVRIX_EVENT_DOWNLOAD_START, std::chrono::seconds(30)).text.empty();
}

EngineSession::~EngineSession()
{
    if (ready_) {
        api_.download_stop();
        log_.wait_for_event(OVRIX_EVENT_DOWNLOAD_STOP, std::chrono::seconds(30));
    }
    api_.engine_exit();
}

bool EngineSession::wait_done(const std::vector<std::string>& locations, std::chrono::seconds timeout)
{
    for (const std::string& location : locations) {
        // Locations are waited on one after another, each with the full timeout, so the total wait
        // can reach the location count times the timeout.
        HostEvent e = log_.wait_for(
            [&](const HostEvent& event) {
                return event.json["locationInfo"].asString() == location &&
                       is_final_status(event.json["status"].asString());
            },
            timeout);
        // A final status other than SUCCEEDED, or a null event when nothing came in time, fails
        // the wait at the first such location.
        if (e.json["status"].asString() != "SUCCEEDED") {
            fprintf(stderr, "%s: %s\n", location.c_str(),
                    e.json.isNull() ? "no final status" : e.json["status"].asString().c_str());
            dump_failure();
            return false;
        }
    }
    return true;
}

bool EngineSession::wait_offline(const std::vector<std::string>& locations, std::chrono::seconds timeout)
{
    for (const std::string& location : locations) {
        HostEvent e = log_.wait_for(
            [&](const HostEvent& event) {
                return event.json["locationInfo"].asString() == location &&
                       event.json["status"].asString() == "OFFLINE";
            },
            timeout);
        // Only a time-out, which gives null JSON, fails here.
        if (e.json.isNull())
            return false;
    }
    return true;
}

void EngineSession::dump_failure()
{
    std::vector<std::string> lines = log_.log_lines();
    // Prints only the last 30 log lines. No newline is added, so each line is printed with
    // whatever ending it already carries.
    size_t from = lines.size() > 30 ? lines.size() - 30 : 0;
    for (size_t i = from; i < lines.size(); ++i)
        fprintf(stderr, "  | %s", lines[i].c_str());
}

namespace {

// The boards' figures once they are done: the data phase from the first
// download command to the last data byte, all boards together.
void add_board_figures(EngineRun& run, const std::vector<std::shared_ptr<BenchBoard>>& boards, uint64_t image_bytes,
                       double seconds, double user)
{
    uint64_t total = 0;
    // Starts at UINT64_MAX so that the first board's time replaces it.
    uint64_t first_data = UINT64_MAX;
    uint64_t last = 0;
    for (auto& board : boards) {
        total += board->data_bytes();
        first_data = std::min(first_data, board->first_ms());
        last = std::max(last, board->last_ms());
    }
    // The engine sends the image as a sparse file: a header more than the image.
    if (run.ok && total < image_bytes * boards.size()) {
        fprintf(stderr, "boards received %" PRIu64 " bytes, expected %" PRIu64 "\n", total,
                image_bytes * boards.size());
        for (const std::string& command : boards[0]->link().commands())
            fprintf(stderr, "  > %s\n", command.c_str());
        run.ok = false;
    }
    // plug_rate divides by the whole wall time since the first plug, while rate uses only the data
    // window in milliseconds. For example, 268435456 bytes over 2000 ms give 134217728 bytes per
    // second.
    run.plug_rate = static_cast<double>(total) / seconds;
    // An empty or reversed window, such as when no data arrived, gives a rate of 0 instead of
    // dividing by zero.
    run.rate = last > first_data ? static_cast<double>(total) * 1000 / static_cast<double>(last - first_data) : 0;
    // This is user seconds per 1e9 bytes; for example, 0.5 s over 2.5e8 bytes gives 2.0.
    run.user_per_gb = total > 0 ? user / (static_cast<double>(total) / 1e9) : 0;
}

}  // namespace

EngineRun batch_rate(EngineSession& engine, devsim::Testbed& bed, int first, int count, const std::string& version,
                     const DownloadOptions& options, uint64_t image_bytes)
{
    EngineRun run;
    std::vector<std::shared_ptr<BenchBoard>> boards;
    std::vector<std::string> locations;
    // The CPU time and the clock are read before plugging, so the link handshake and identity
    // exchange count in both figures.
    double user_before = engine_user_seconds();
    Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        // Each board is given the chunk size in bytes, which the header describes as the
        // max-download-size the devices report.
        auto board = std::make_shared<BenchBoard>(version, options.chunk_mib * MIB);
        devsim::UsbPort port = boot_port(first + i);
        bed.plug(board, port);
        boards.push_back(board);
        locations.push_back(port.location);
    }
    run.ok = engine.wait_done(locations, std::chrono::seconds(600));
    double seconds = seconds_since(start);
    // The figures are taken before unplugging, so the offline wait never counts in the rates or
    // the CPU time.
    add_board_figures(run, boards, image_bytes, seconds, engine_user_seconds() - user_before);
    for (auto& board : boards)
        bed.unplug(*board);
    // A board that does not go offline fails the run, even when its flash succeeded.
    if (!engine.wait_offline(locations, std::chrono::seconds(60))) {
        fprintf(stderr, "boards did not go offline\n");
        run.ok = false;
    }
    return run;
}

EngineRun engine_rate(devsim::Testbed& bed, const std::string& package, int first, int count,
                      const std::string& version, const DownloadOptions& options, uint64_t image_bytes)
{
    EngineSession engine(package);
    // A session that failed to load or start returns a default EngineRun, with ok false and all
    // rates 0.
    if (!engine.ready())
        return {};
    return batch_rate(engine, bed, first, count, version, options, image_bytes);
}
