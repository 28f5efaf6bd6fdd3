// Download session control: init, start, stop and the image hook.
#pragma once

#include "core/command_queue.h"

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
    Json::Value result;      // the loaded package document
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

// Loop thread: handlers of ENGINE_CMD_DOWNLOAD_INIT and _START.
void download_init_command(std::unique_ptr<DownloadInitArgs> args);
void download_start_command(std::unique_ptr<DownloadOptions> options);

// Loop thread: the device manager's last device of a download session has
// closed; releases the package, stops the link layer and reports the stop.
void download_session_closed();

// Host thread: the body of ovrix_download_cust.
void download_set_cust(const char* name, ovrix_download_cust_cb hook);
