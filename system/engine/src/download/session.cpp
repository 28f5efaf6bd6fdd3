/*
 * Runs the download session on the engine loop. An init or start command queues one pool job. Jobs
 * pass through waiting_jobs, so only one is on the pool at a time. Their completions return to the
 * loop, where they post events and, after a start, bring up the link layer and the device manager.
 * state moves from IDLE to STARTING, then to RUNNING or back to IDLE, then to STOPPING and IDLE
 * again. A stop during STARTING waits in stop_pending until the start completes. Once the engine
 * is stopping, completions end the session instead of reporting. The custom image registration is
 * shared with other threads and guarded by cust_mutex.
 */
#include "download/session.h"

#include "core/engine_loop.h"
#include "core/events.h"
#include "download/package.h"
#include "link/link_layer.h"

#include <ovrix_texts.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

namespace {

// Longer names keep their first 31 bytes.
constexpr size_t CUST_NAME_MAX = 31;

enum class SessionState { IDLE, STARTING, RUNNING, STOPPING };

// Loop thread; read by download threads (download_session_stopping).
std::atomic<SessionState> state{SessionState::IDLE};
// This is set only while STARTING, and download_start_done consumes and clears it.
bool stop_pending = false;

// Pool jobs of the session run one at a time; the others wait here.
bool job_running = false;
// job_running and waiting_jobs are used only by the loop-side handlers and completions, so they
// take no lock.
std::deque<std::function<void()>> waiting_jobs;

std::mutex cust_mutex;
CustImage cust_image;

// Runs a loop callback's body; nothing thrown inside leaves the callback.
template <typename Body>
void guarded(Body body)
{
    try {
        body();
    } catch (const std::exception& e) {
        printf("download session: %s\n", e.what());
    }
}

void post_event_code(int code)
{
    Json::Value event(Json::objectValue);
    event["event"] = code;
    engine_post_json(event);
}

void run_next_job()
{
    if (job_running || waiting_jobs.empty())
        return;
    std::function<void()> job = std::move(waiting_jobs.front());
    waiting_jobs.pop_front();
    // The flag is set before the job runs. If queue_work's failure path calls the completion
    // synchronously, its job_finished then clears the flag and starts the next job.
    job_running = true;
    job();
}

void submit_job(std::function<void()> job)
{
    waiting_jobs.push_back(std::move(job));
    run_next_job();
}

void job_finished()
{
    job_running = false;
    run_next_job();
}

// A completion that runs while the engine stops: the session is over.
bool finish_when_stopping()
{
    if (!engine_stopping())
        return false;
    // The waiting jobs are dropped and the state is reset without job_finished or any event, so no
    // further queued work starts.
    waiting_jobs.clear();
    job_running = false;
    download_package_release();
    state = SessionState::IDLE;
    stop_pending = false;
    return true;
}

void clear_cust()
{
    std::lock_guard lock(cust_mutex);
    cust_image = {};
}

void download_init_work(uv_work_t* request)
{
    auto* args = static_cast<DownloadInitArgs*>(request->data);
    try {
        // The registration is cleared before every load attempt, including one that fails.
        clear_cust();
        if (download_package_load(args->path, args->address, args->size))
            args->event = download_init_event_text();
    } catch (const std::exception& e) {
        printf("cannot load the release package: %s\n", e.what());
        // A throw discards any partial event text, so the completion answers with the bare init
        // event code.
        args->event.clear();
    }
}

void download_init_done(uv_work_t* request, int)
{
    // This takes back the record released in queue_work. It is freed on every return path,
    // including the stopping one.
    std::unique_ptr<DownloadInitArgs> args(static_cast<DownloadInitArgs*>(request->data));
    if (finish_when_stopping())
        return;
    guarded([&] {
        if (args->event.empty()) {
            // A failed load is still answered, with the init event code only.
            post_event_code(OVRIX_EVENT_DOWNLOAD_INIT);
            return;
        }
        printf(OVRIX_LOG_PACKAGE_LOADED "\n");
        engine_post_event(std::move(args->event));
    });
    job_finished();
}

void download_start_work(uv_work_t* request)
{
    auto* options = static_cast<DownloadOptions*>(request->data);
    options->error.clear();
    try {
        // A false result and a throw leave the same error text for the completion to log.
        if (!download_prepare_commands(options->disabled_groups, download_plan_options(*options)))
            options->error = OVRIX_LOG_START_PREPARE_FAILED;
    } catch (const std::exception& e) {
        printf("cannot prepare the download plan: %s\n", e.what());
        options->error = OVRIX_LOG_START_PREPARE_FAILED;
    }
}

// The device manager's last device of the session has closed: releases the
// package, stops the link layer and reports the stop.
void download_session_closed()
{
    download_package_release();
    link_layer_stop();
    state = SessionState::IDLE;
    printf("ovrix download engine stopped successfully.\n");
    post_event_code(OVRIX_EVENT_DOWNLOAD_STOP);
}

void stop_session()
{
    // From IDLE or STOPPING the state is left as it is, but device_manager_stop is still called.
    if (state == SessionState::RUNNING)
        state = SessionState::STOPPING;
    device_manager_stop();
}

void download_start_done(uv_work_t* request, int)
{
    std::unique_ptr<DownloadOptions> options(static_cast<DownloadOptions*>(request->data));
    if (finish_when_stopping())
        return;
    // The pending stop is taken and cleared first, and the state drops to IDLE, so a failed start
    // leaves the session idle. Only the success path moves it to RUNNING.
    bool stop_now = stop_pending;
    stop_pending = false;
    state = SessionState::IDLE;
    guarded([&] {
        if (!options->error.empty()) {
            printf(OVRIX_LOG_START_FAILED_PREFIX "%s\n", options->error.c_str());
            return;
        }
        printf("ovrix download engine started successfully.\n");
        post_event_code(OVRIX_EVENT_DOWNLOAD_START);
        link_layer_start(options->dump_enable);
        // RUNNING is set before the device manager starts, so download_session_stopping and
        // stop_session see a running session from then on.
        state = SessionState::RUNNING;
        device_manager_start(download_engine_settings(*options),
                             DeviceListener{download_session_closed});
    });
    // The deferred stop runs whether the start succeeded or not. After a failure, stop_session
    // only calls device_manager_stop.
    if (stop_now)
        guarded(stop_session);
    job_finished();
}

template <typename Record>
void queue_work(std::unique_ptr<Record> record, uv_work_cb work, uv_after_work_cb done)
{
    // From here the record is owned through request.data until the completion wraps it in a
    // unique_ptr again.
    Record* raw = record.release();
    raw->request.data = raw;
    int status = uv_queue_work(engine_loop(), &raw->request, work, done);
    // When libuv refuses the work, the completion runs at once, so the record is still freed and
    // the next job can start.
    if (status != 0)
        done(&raw->request, status);
}

}  // namespace

void download_init_command(std::unique_ptr<DownloadInitArgs> args)
{
    // An init is refused in every state but IDLE, STARTING included.
    if (state != SessionState::IDLE) {
        printf(OVRIX_LOG_PACKAGE_REFUSED "\n");
        post_event_code(OVRIX_EVENT_DOWNLOAD_INIT);
        return;
    }
    // std::function needs a copyable callable, so the move-only record travels inside a
    // shared_ptr.
    auto shared = std::make_shared<std::unique_ptr<DownloadInitArgs>>(std::move(args));
    submit_job([shared] { queue_work(std::move(*shared), download_init_work, download_init_done); });
}

void download_start_command(std::unique_ptr<DownloadOptions> options)
{
    if (state != SessionState::IDLE) {
        printf(OVRIX_LOG_START_FAILED_PREFIX "%s\n", OVRIX_LOG_START_RUNNING);
        return;
    }
    // STARTING is set at submission, before the job may wait behind another, so a second start is
    // refused at once.
    state = SessionState::STARTING;
    auto shared = std::make_shared<std::unique_ptr<DownloadOptions>>(std::move(options));
    submit_job([shared] { queue_work(std::move(*shared), download_start_work, download_start_done); });
}

void download_stop_command()
{
    if (state == SessionState::STARTING) {
        stop_pending = true;
        printf(OVRIX_LOG_STOP_DEFERRED "\n");
        return;
    }
    stop_session();
}

void download_session_wind_down()
{
    // Only waiting jobs are dropped. The job on the pool still completes, and
    // download_session_wound_down reports when it has.
    waiting_jobs.clear();
}

bool download_session_wound_down()
{
    return !job_running;
}

void download_session_cleanup()
{
    // The link layer starts only on the success path of a start, which is also where the state
    // becomes RUNNING.
    if (state == SessionState::RUNNING || state == SessionState::STOPPING)
        link_layer_stop();
    download_package_release();
    state = SessionState::IDLE;
    stop_pending = false;
}

EngineSettings download_engine_settings(const DownloadOptions& options)
{
    EngineSettings settings;
    settings.baud_rate = options.baud_rate;
    settings.usb_only = options.usb_only;
    settings.usb_auto_enable = options.usb_auto_enable;
    settings.enable_once = options.enable_once;
    settings.at_fallback = options.at_fallback;
    settings.mode = ENGINE_MODE_DOWNLOAD;
    return settings;
}

PlanOptions download_plan_options(const DownloadOptions& options)
{
    PlanOptions flags;
    flags.reboot = options.reboot;
    flags.auto_boot = options.auto_boot;
    flags.production_mode = options.production_mode;
    return flags;
}

void download_set_cust(const char* name, ovrix_download_cust_cb hook)
{
    // strnlen bounds the read, so a name needs no terminator within its first 31 bytes.
    std::string text = name ? std::string(name, strnlen(name, CUST_NAME_MAX)) : std::string();
    std::lock_guard lock(cust_mutex);
    cust_image.name = std::move(text);
    cust_image.callback = hook;
}

bool download_session_stopping()
{
    return state == SessionState::STOPPING;
}

CustImage download_cust_image()
{
    std::lock_guard lock(cust_mutex);
    // The copy is taken under the lock, so its name and callback belong to the same registration.
    return cust_image;
}
