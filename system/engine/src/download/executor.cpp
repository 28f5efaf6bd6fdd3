/*
 * Runs one device's download. download_run_commands picks the production or loaded plan and wraps
 * the link run in an EngineRunLink. executor_run opens the transport, reads the device's identity
 * and tunes the link timeout. run_plan feeds each plan command to execute_plan_command and runs
 * the queued actions after each. A RunState carries identity and flags between commands, and an
 * ImageAhead loads the next flash image meanwhile. Every failure returns nonzero.
 */
#include "download/executor.h"

#include "core/log_capture.h"
#include "download/executor_commands.h"
#include "download/image_ahead.h"
#include "download/transport_open.h"
#include "fastboot/action_queue.h"
#include "fastboot/fastboot.h"
#include "fastboot/util.h"

#include <cstdio>

namespace {

constexpr size_t ANSWER_SIZE = 129;

int timing_factor(const std::string& platform)
{
    // Three named platforms get factor 6 and every other platform 24; executor_run multiplies it
    // by 1500 for the link timeout, giving 9000 ms or 36000 ms.
    return platform == "SILICON" || platform == "NATIVE" || platform == "ZAPH-TINY-BOOT2" ? 6 : 24;
}

bool read_identity(RunState& state)
{
    action_queue_notice("processing command [get bootrom info]");
    action_queue_getvar("version", &state.version, ANSWER_SIZE);
    action_queue_getvar("version-bootrom", &state.version_bootrom, ANSWER_SIZE);
    action_queue_getvar("platform", &state.platform, ANSWER_SIZE);
    action_queue_getvar("boardid", &state.board_id, ANSWER_SIZE);
    // The four getvars are only queued here; running the queue fills the state's strings, and a
    // failure ends the run before any plan command.
    return action_queue_run(state.transport) == 0;
}

// Runs every command of the plan; the run's result. The next flash image is
// loaded ahead while the device takes each command's data.
int run_plan(RunState& state)
{
    const PlanSource& plan = state.env.plan;
    ImageAhead ahead(plan, state.env.connection_id);
    for (size_t index = 0; index < plan.command_count(); ++index) {
        // Checked before each command, so a device taken off-line stops the run between commands.
        if (state.env.link.aborted()) {
            fastboot_set_error("device taken off-line");
            return 1;
        }
        CommandOutcome outcome = execute_plan_command(state, plan.command(index));
        if (outcome.next == CommandNext::SKIP)
            continue;
        if (outcome.next == CommandNext::END) {
            if (outcome.result != 0)
                return outcome.result;
            continue;
        }
        // Started only after commands that leave queued work, with the limit from the latest image
        // load; ImageAhead ignores a zero limit.
        ahead.start(index + 1, state.limit);
        if (action_queue_run(state.transport) != 0)
            return 1;
    }
    action_queue_command("complete", "waiting for all operations to complete");
    // A queued reboot or go makes the final run also wait for the device to disconnect.
    if (state.reboot_or_go)
        action_queue_wait_disconnect();
    return static_cast<int>(action_queue_run(state.transport));
}

int run_plan_guarded(RunState& state)
{
    try {
        return run_plan(state);
    } catch (const FatalError&) {
        return 1;
    } catch (const PlanError& e) {
        printf("bad command in download plan: %s\n", e.what());
        fastboot_set_error("bad command in download plan: %s", e.what());
        return 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "error: %s\n", e.what());
        fastboot_set_error("%s", e.what());
        return 1;
    }
}

// Holds the run by reference, so it lives only inside download_run_commands.
class EngineRunLink : public RunLink {
public:
    explicit EngineRunLink(const LinkRun& run) : run_(run) {}
    bool aborted() override { return link_run_aborted(run_); }
    void set_timeout(int milliseconds) override { link_run_set_timeout(run_, milliseconds); }
    void progress(int percent) override { link_run_report_progress(run_, percent); }

private:
    const LinkRun& run_;
};

}  // namespace

int executor_run(const RunEnv& env, const TransportOpener& open)
{
    DeviceTagScope tag(env.connection_id);
    double start = now_seconds();
    env.link.set_timeout(20000);
    std::unique_ptr<Transport> transport = open();
    if (!transport)
        return 1;
    // Captures the link by reference; env outlives the transport, which is destroyed when
    // executor_run returns.
    transport->context.progress = [&link = env.link](int percent) { link.progress(percent); };
    RunState state{env, *transport, {}, {}, {}, {}};
    if (!read_identity(state))
        return 1;
    printf("BOARD_ID: %s\n", state.board_id.c_str());
    transport->context.timing_factor = timing_factor(state.platform);
    env.link.set_timeout(transport->context.timing_factor * 1500);
    // Only a device answering version exactly "0.6" gets fast download, which flash_command
    // enables before its first flash only.
    state.fast_download = state.version == "0.6";

    int result = run_plan_guarded(state);

    action_queue_clear();
    fprintf(stderr, "all finished. total time: %.3fs\n", now_seconds() - start);
    env.link.set_timeout(transport->context.usb_link ? 6000 : 1000);
    return result;
}

int download_run_commands(const LinkRun& run)
{
    const PlanSource* plan = run.production ? &production_plan_source() : download_plan_source();
    if (!plan) {
        printf("no release package is loaded\n");
        fastboot_set_error("no release package is loaded");
        return 1;
    }
    EngineRunLink link(run);
    RunEnv env{*plan, link, run.connection_id, run.order};
    // The opener runs inside executor_run after the 20000 ms timeout is set, so the open counts
    // against it.
    return executor_run(env, [&] { return transport_open(run); });
}
