// Download session control: init, start, stop and the image hook.
//
// Failing: loop-side steps return false after their own log lines, pool work
// leaves an error text in its record, and a failed init still answers with
// its event. A download thread's run returns nonzero with the reason in
// fastboot_error(); its fatal errors (FatalError, PlanError) stay inside the
// download thread, which ends that device's run as failed.
// Owning: the image cache owns the extracted files (UniqueFd) and sparse
// pieces; the session owns the package until its last device has closed.
#pragma once

#include "core/command_queue.h"
#include "device/device_manager.h"
#include "download/plan.h"

#include <ovrix.h>

#include <json/json.h>
#include <uv.h>

#include <cstdint>
#include <memory>
#include <string>

struct DownloadInitArgs : CommandPayload {
    uv_work_t request{};
    std::string path;        // the package file; empty when it lies in memory
    uintptr_t address = 0;   // the package bytes in the host's memory
    uint64_t size = 0;
    std::string event;       // the init event's text; empty when the load failed
};

struct DownloadOptions : CommandPayload {
    uv_work_t request{};
    int32_t baud_rate = 0;
    bool usb_only = false;
    bool usb_auto_enable = false;
    bool dump_enable = false;
    bool enable_once = false;
    bool reboot = false;
    bool production_mode = false;
    bool at_fallback = false;
    bool auto_boot = false;
    Json::Value disabled_groups;
    std::string error;
};

// Loop thread: handlers of ENGINE_CMD_DOWNLOAD_INIT, _START and _STOP. The
// pool work of inits and starts runs one at a time, in the order queued. An
// init while a session runs is refused (and still answered with its event);
// so is a second start. A stop that arrives before the start has completed
// ends the session right after it.
void download_init_command(std::unique_ptr<DownloadInitArgs> args);
void download_start_command(std::unique_ptr<DownloadOptions> options);
void download_stop_command();

// What a start hands the device manager and the plan filter.
EngineSettings download_engine_settings(const DownloadOptions& options);
PlanOptions download_plan_options(const DownloadOptions& options);

// Loop thread, the engine's way out. Wind down drops the jobs that wait; the
// session has wound down once the job on the pool has ended; cleanup, once
// no device is left, releases the package and forgets the session.
void download_session_wind_down();
bool download_session_wound_down();
void download_session_cleanup();

// Any thread (the download threads): true from the handling of
// ovrix_download_stop until the session has ended.
bool download_session_stopping();

// Host thread: the body of ovrix_download_cust. Stores the partition name (cut
// to 31 bytes; null reads as empty) and the hook together.
void download_set_cust(const char* name, ovrix_download_cust_cb hook);

// Any thread (the download threads): a consistent copy of the registration;
// `callback` is null when none is registered. Every package load clears it.
struct CustImage {
    std::string name;
    ovrix_download_cust_cb callback = nullptr;
};
CustImage download_cust_image();
