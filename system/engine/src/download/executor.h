// The executor of the download plan for one device.
#pragma once

#include "download/plan_source.h"
#include "fastboot/transport.h"
#include "link/link_run.h"

#include <cstdint>
#include <functional>
#include <memory>

// What a run asks of the device's link, from the download thread.
class RunLink {
public:
    virtual ~RunLink() = default;
    virtual bool aborted() = 0;
    virtual void set_timeout(int milliseconds) = 0;
    virtual void progress(int percent) = 0;
};

struct RunEnv {
    const PlanSource& plan;
    RunLink& link;
    int connection_id;
    int32_t order;  // the device's order, handed to the image hook
};

using TransportOpener = std::function<std::unique_ptr<Transport>()>;

// Download thread: opens the channel, reads the device's identity, runs
// every command of the plan and ends with "complete". 0 on success; nonzero
// otherwise, with the reason in fastboot_error().
int executor_run(const RunEnv& env, const TransportOpener& open);

// Download thread: the run over the engine's link and loaded package; a
// production-mode device's run takes production_plan_source()'s plan.
int download_run_commands(const LinkRun& run);
