/*
 * Runs the link layer on a libuv loop in its own thread for tests to drive and watch. Work reaches
 * that thread through defer, which queues it and wakes an async handle, or run and run_from_timer,
 * which wait for it. A 1 ms pump timer moves each device's due output into its session with
 * link_receive and aborts sessions whose device is due to unplug. The static hooks find the
 * harness through a file-level pointer to the last one built, recording log lines and forwarding
 * downloads and the clock. Accessors copy connection records under mutex_ and read session state
 * on the loop thread.
 */
#include "unit/link/link_harness.h"
#include "unit/link/link_harness_port.h"

#include "link/link_internal.h"
#include "link/link_layer.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

namespace {

// The link's hooks are plain functions with no context, so they find the harness here; set by the
// constructor and cleared by the destructor.
LinkHarness* active_harness;

}  // namespace

LinkHarness::LinkHarness()
{
    active_harness = this;
    uv_loop_init(&loop_);
    // Several sends can fold into one callback, so the whole queue is taken at once; it is swapped
    // out under the lock and run outside it, so a task may queue more work without deadlocking.
    uv_async_init(&loop_, &wakeup_, [](uv_async_t* handle) {
        auto* self = static_cast<LinkHarness*>(handle->data);
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard guard(self->tasks_mutex_);
            tasks.swap(self->tasks_);
        }
        for (auto& task : tasks)
            task();
    });
    wakeup_.data = this;
    uv_timer_init(&loop_, &pump_timer_);
    pump_timer_.data = this;
    uv_timer_start(&pump_timer_, [](uv_timer_t* t) { static_cast<LinkHarness*>(t->data)->pump(); },
                   1, 1);
    uv_thread_create(&thread_, [](void* self) { static_cast<LinkHarness*>(self)->loop_thread(); },
                     this);
    // The link is set up on the loop thread, and run waits for it, so the constructor returns with
    // the link started.
    run([this] {
        const LinkHooks hooks{
            .describe = hook_describe,
            .log = hook_log,
            .download_main = hook_download,
            .now_ms = hook_now,
        };
        link_layer_init(&loop_, hooks);
        link_layer_start(false);
    });
}

LinkHarness::~LinkHarness()
{
    // Both steps run on the loop thread, so no pump round can fall between clearing the sessions
    // and the cleanup.
    run([this] {
        // The cleanup frees every session: the pump feeds none of them after it.
        {
            std::lock_guard guard(mutex_);
            for (auto& entry : connections_)
                entry.second.session = nullptr;
        }
        link_layer_stop();
        link_layer_cleanup();
    });
    run([this] {
        stopping_ = true;
        uv_close(reinterpret_cast<uv_handle_t*>(&pump_timer_), nullptr);
        uv_close(reinterpret_cast<uv_handle_t*>(&wakeup_), nullptr);
        // The link closes every handle it made; one left open is its fault.
        uv_walk(&loop_, [](uv_handle_t* handle, void*) {
            if (uv_is_closing(handle))
                return;
            ADD_FAILURE() << "the link left a " << uv_handle_type_name(uv_handle_get_type(handle))
                          << " handle open";
            uv_close(handle, nullptr);
        }, nullptr);
    });
    // After the join, uv_loop_close returns 0 only if every handle has finished closing.
    uv_thread_join(&thread_);
    EXPECT_EQ(uv_loop_close(&loop_), 0);
    active_harness = nullptr;
}

void LinkHarness::loop_thread()
{
    // uv_run returns 0 when no handles are left active; until stopping_ is set the loop just runs
    // again, so the thread ends only after the destructor's last task.
    while (uv_run(&loop_, UV_RUN_DEFAULT) != 0 || !stopping_) {
    }
}

void LinkHarness::defer(std::function<void()> fn)
{
    {
        std::lock_guard guard(tasks_mutex_);
        tasks_.push_back(std::move(fn));
    }
    // libuv allows uv_async_send from any thread; it only wakes the loop, which then drains the
    // queue.
    uv_async_send(&wakeup_);
}

// Blocks until fn has run on the loop thread; fn and the promise are captured by reference, which
// holds because the caller waits. Called from the loop thread itself it would wait forever, since
// only that thread drains the queue.
void LinkHarness::run(const std::function<void()>& fn)
{
    std::promise<void> done;
    defer([&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

void LinkHarness::run_from_timer(const std::function<void()>& fn)
{
    struct Turn {
        uv_timer_t timer{};
        const std::function<void()>* fn = nullptr;
        std::promise<void> done;
    };
    // The Turn lives on the heap until the timer's close callback deletes it, since the handle
    // must stay valid until libuv finishes closing it.
    auto* turn = new Turn;
    turn->fn = &fn;
    std::future<void> done = turn->done.get_future();
    defer([this, turn] {
        uv_timer_init(&loop_, &turn->timer);
        turn->timer.data = turn;
        // A zero timeout with no repeat fires once, in the loop's next timer phase, so fn runs
        // from a timer callback rather than from the async one.
        uv_timer_start(&turn->timer, [](uv_timer_t* timer) {
            auto* due = static_cast<Turn*>(timer->data);
            (*due->fn)();
            due->done.set_value();
            uv_close(reinterpret_cast<uv_handle_t*>(timer),
                     [](uv_handle_t* handle) { delete static_cast<Turn*>(handle->data); });
        }, 0, 0);
    });
    done.wait();
}

uint64_t LinkHarness::now() const
{
    // uv_hrtime counts nanoseconds: 5,000,000,000 of them give 5000 ms, plus clock_offset_.
    return uv_hrtime() / 1000000 + clock_offset_;
}

bool LinkHarness::wait_until(const std::function<bool()>& condition, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        {
            std::lock_guard guard(mutex_);
            // The condition is checked under mutex_, the lock that guards the connection records
            // and log lines, and before the deadline, so one true at the deadline still counts.
            if (condition())
                return true;
        }
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void LinkHarness::pause(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace {

// Rounds of a timer of our own on the link's loop. The link timer is due at
// most one repeat after the loop's time; ours, started one millisecond later
// than that, runs after it: each round spans one turn of the link timer.
struct TimerRounds {
    uv_timer_t timer{};
    LinkHarness* harness = nullptr;
    int connection_id = 0;
    // Rounds still to wait; done gives true if they all ran and false if the session went away
    // first.
    int left = 0;
    std::promise<bool> done;
};

void timer_round(uv_timer_t* timer)
{
    auto* rounds = static_cast<TimerRounds*>(timer->data);
    LinkSession* session = rounds->harness->session(rounds->connection_id);
    if (!session || rounds->left == 0) {
        rounds->done.set_value(session != nullptr);
        uv_close(reinterpret_cast<uv_handle_t*>(timer),
                 [](uv_handle_t* handle) { delete static_cast<TimerRounds*>(handle->data); });
        return;
    }
    --rounds->left;
    // Each round waits one link-timer repeat plus 1 ms: with a 20 ms repeat the next round is 21
    // ms on, after the link timer's next run.
    uv_timer_start(timer, timer_round, uv_timer_get_repeat(&session->link_timer) + 1, 0);
}

}  // namespace

bool LinkHarness::wait_timer_runs(int connection_id, int runs)
{
    // Heap-held, as it outlives this call until timer_round closes the timer and its close
    // callback deletes it; runs of 0 resolve at once with whether the session exists.
    auto* rounds = new TimerRounds;
    rounds->harness = this;
    rounds->connection_id = connection_id;
    rounds->left = runs;
    std::future<bool> done = rounds->done.get_future();
    defer([this, rounds] {
        uv_timer_init(&loop_, &rounds->timer);
        rounds->timer.data = rounds;
        timer_round(&rounds->timer);
    });
    // Blocks until the rounds end, so this must not be called from the loop thread.
    return done.get();
}

bool LinkHarness::wait_reader_waiting(int connection_id, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        bool waiting = false;
        run([&] {
            // reader_waiting is read under the session's own lock; with no session the polling
            // goes on until the timeout.
            if (LinkSession* session = this->session(connection_id)) {
                std::lock_guard lock(session->lock);
                waiting = session->reader_waiting;
            }
        });
        if (waiting)
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void LinkHarness::pump()
{
    std::vector<std::pair<LinkSession*, std::vector<uint8_t>>> deliveries;
    std::vector<LinkSession*> removals;
    {
        std::lock_guard guard(mutex_);
        uint64_t time = now();
        for (auto& [id, connection] : connections_) {
            // Connections not yet opened, already closed, or whose session was cleared get
            // nothing.
            if (!connection.opened || connection.closed || !connection.session)
                continue;
            std::vector<uint8_t> out = connection.device->take_output(time);
            if (!out.empty())
                deliveries.emplace_back(connection.session, std::move(out));
            // unplugged keeps a due unplug from aborting the same session twice.
            if (connection.device->unplug_due() && !connection.unplugged) {
                connection.unplugged = true;
                removals.push_back(connection.session);
            }
        }
    }
    for (auto& [session, bytes] : deliveries) {
        if (getenv("OVRIX_LINK_TRACE"))
            printf("[%d] device sends %zu\n", session->connection_id, bytes.size());
        link_receive(*session, bytes.data(), bytes.size());
    }
    for (LinkSession* session : removals)
        link_abort(*session);
}

std::vector<std::string> LinkHarness::statuses(int connection_id)
{
    // Accessors return copies made under mutex_, so the caller holds a snapshot that later pump
    // rounds and hooks do not change.
    std::lock_guard guard(mutex_);
    return connections_[connection_id].statuses;
}

std::vector<HeardProgress> LinkHarness::progress(int connection_id)
{
    std::lock_guard guard(mutex_);
    return connections_[connection_id].progress;
}

std::string LinkHarness::last_status(int connection_id)
{
    std::lock_guard guard(mutex_);
    auto& list = connections_[connection_id].statuses;
    return list.empty() ? std::string() : list.back();
}

std::vector<std::string> LinkHarness::log_lines()
{
    std::lock_guard guard(mutex_);
    return logs_;
}

std::vector<uint8_t> LinkHarness::written(int connection_id)
{
    std::lock_guard guard(mutex_);
    return connections_[connection_id].written;
}

std::vector<size_t> LinkHarness::write_sizes(int connection_id)
{
    std::lock_guard guard(mutex_);
    return connections_[connection_id].write_sizes;
}

int LinkHarness::disconnects(int connection_id)
{
    std::lock_guard guard(mutex_);
    return connections_[connection_id].disconnects;
}

int LinkHarness::restarts(int connection_id)
{
    std::lock_guard guard(mutex_);
    return connections_[connection_id].restarts;
}

bool LinkHarness::closed(int connection_id)
{
    std::lock_guard guard(mutex_);
    return connections_[connection_id].closed;
}

LinkStage LinkHarness::stage(int connection_id)
{
    LinkStage stage = STAGE_FAILED;
    run([&] {
        if (LinkSession* session = this->session(connection_id))
            stage = session->stage;
    });
    return stage;
}

bool LinkHarness::wait_stage(int connection_id, LinkStage wanted, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (stage(connection_id) != wanted) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

LinkKind LinkHarness::kind(int connection_id)
{
    LinkKind kind = LINK_NETIF;
    run([&] {
        if (LinkSession* session = this->session(connection_id))
            kind = session->kind;
    });
    return kind;
}

bool LinkHarness::hook_describe(int id, std::string& path, std::string& location)
{
    path = "sim" + std::to_string(id);
    location = "1-" + std::to_string(id);
    return true;
}

void LinkHarness::hook_log(int id, const std::string& line)
{
    // Lines print only when OVRIX_LINK_TRACE is set, and are kept for log_lines either way.
    if (getenv("OVRIX_LINK_TRACE"))
        printf("[%d] %s", id, line.c_str());
    std::lock_guard guard(active_harness->mutex_);
    active_harness->logs_.push_back(line);
}

LinkRunOutcome LinkHarness::hook_download(const LinkRun& run)
{
    return active_harness->download(run);
}

uint64_t LinkHarness::hook_now()
{
    // The link reads time from the harness, so clock_offset_ moves the link's clock as well.
    return active_harness->now();
}
