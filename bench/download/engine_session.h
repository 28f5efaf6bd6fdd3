// The engine (libovrix.so by dlopen) with a package loaded and its download
// started, and the turns that plug bench boards into it.
#pragma once

#include "devsim/devsim.h"
#include "download_options.h"
#include "support/ovrix_host.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class EngineSession {
public:
    explicit EngineSession(const std::string& package);
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    bool ready() const { return ready_; }

    // Waits for a final status of each location; false on a failure or time-out.
    bool wait_done(const std::vector<std::string>& locations, std::chrono::seconds timeout);
    // Waits until each location has gone offline.
    bool wait_offline(const std::vector<std::string>& locations, std::chrono::seconds timeout);

private:
    void dump_failure();

    const OvrixApi& api_;
    EventLog log_;
    bool ready_ = false;
};

struct EngineRun {
    bool ok = false;
    double rate = 0;         // data phase: payload bytes per second, all boards together
    double plug_rate = 0;    // from the plug to the last final status
    double user_per_gb = 0;  // the engine's user CPU seconds per GB flashed
};

// Plugs `count` boards of `version` from port `first` into a started engine;
// the time runs from the plug to the last board's final status (the link
// handshake and identity included). The boards are unplugged and gone
// offline when it returns.
EngineRun batch_rate(EngineSession& engine, devsim::Testbed& bed, int first, int count, const std::string& version,
                     const DownloadOptions& options, uint64_t image_bytes);

// batch_rate in an engine session of its own.
EngineRun engine_rate(devsim::Testbed& bed, const std::string& package, int first, int count,
                      const std::string& version, const DownloadOptions& options, uint64_t image_bytes);
