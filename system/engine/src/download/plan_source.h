// What a download run reads from the loaded release package.
#pragma once

#include <ovrix.h>

#include <json/json.h>

#include <cstdint>
#include <string>

// Download threads and their loads ahead (ImageAhead), between the start's
// completion and the package's release; several at once.
class PlanSource {
public:
    virtual ~PlanSource() = default;
    // The prepared plan: DownloadCommand objects in execution order.
    virtual size_t command_count() const = 0;
    virtual Json::Value command(size_t index) const = 0;
    // A package entry's uncompressed size; false when it is missing.
    virtual bool entry_size(const std::string& name, uint64_t& size) const = 0;
    // Writes the entry's bytes to fd; false with the reader's error text.
    virtual bool extract_entry(const std::string& name, int fd, std::string& error) const = 0;
    // The custom image registration (partition name and host hook).
    virtual std::string cust_image_name() const = 0;
    virtual ovrix_download_cust_cb cust_image_hook() const = 0;
};

// Download thread: the package of the running download session; null when
// none is loaded.
PlanSource* download_plan_source();

// Download thread: the plan of a production-mode run: a download session's
// prepared plan while one stands, else a plan of no commands. A package only
// loaded is not run: its archive is closed and a start may rewrite its plan
// at any time.
const PlanSource& production_plan_source();
