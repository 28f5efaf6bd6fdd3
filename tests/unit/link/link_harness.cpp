#include "unit/link/link_harness.h"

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

LinkHarness* active_harness;

}  // namespace

LinkHarness::LinkHarness()
{
    active_harness = this;
    uv_loop_init(&loop_);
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
    run([this] {
        const LinkHooks hooks{
            .write = hook_write,
            .writer = hook_writer,
            .disconnect = hook_disconnect,
            .set_status = hook_set_status,
            .clear_triggered = hook_clear_triggered,
            .emulate_restart = hook_emulate_restart,
            .progress = hook_progress,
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
    run([] {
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
    uv_thread_join(&thread_);
    EXPECT_EQ(uv_loop_close(&loop_), 0);
    active_harness = nullptr;
}

void LinkHarness::loop_thread()
{
    while (uv_run(&loop_, UV_RUN_DEFAULT) != 0 || !stopping_) {
    }
}

void LinkHarness::defer(std::function<void()> fn)
{
    {
        std::lock_guard guard(tasks_mutex_);
        tasks_.push_back(std::move(fn));
    }
    uv_async_send(&wakeup_);
}

void LinkHarness::run(const std::function<void()>& fn)
{
    std::promise<void> done;
    defer([&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

int LinkHarness::plug(devsim::LinkDevice& device, const LinkOpenParams& params)
{
    int id;
    {
        std::lock_guard guard(mutex_);
        id = next_id_++;
        connections_[id].device = &device;
    }
    // The pump may only feed a connection once its session exists.
    run([&] {
        link_open(id, params);
        std::lock_guard guard(mutex_);
        connections_[id].opened = true;
    });
    return id;
}

void LinkHarness::unplug(int connection_id)
{
    {
        std::lock_guard guard(mutex_);
        connections_[connection_id].unplugged = true;
    }
    run([&] { link_abort(connection_id); });
}

uint64_t LinkHarness::now() const
{
    return uv_hrtime() / 1000000 + clock_offset_;
}

bool LinkHarness::wait_until(const std::function<bool()>& condition, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        {
            std::lock_guard guard(mutex_);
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
    int connection_id = 0;
    int left = 0;
    std::promise<bool> done;
};

void timer_round(uv_timer_t* timer)
{
    auto* rounds = static_cast<TimerRounds*>(timer->data);
    LinkSession* session = link_find(rounds->connection_id);
    if (!session || rounds->left == 0) {
        rounds->done.set_value(session != nullptr);
        uv_close(reinterpret_cast<uv_handle_t*>(timer),
                 [](uv_handle_t* handle) { delete static_cast<TimerRounds*>(handle->data); });
        return;
    }
    --rounds->left;
    uv_timer_start(timer, timer_round, uv_timer_get_repeat(&session->link_timer) + 1, 0);
}

}  // namespace

bool LinkHarness::wait_timer_runs(int connection_id, int runs)
{
    auto* rounds = new TimerRounds;
    rounds->connection_id = connection_id;
    rounds->left = runs;
    std::future<bool> done = rounds->done.get_future();
    defer([this, rounds] {
        uv_timer_init(&loop_, &rounds->timer);
        rounds->timer.data = rounds;
        timer_round(&rounds->timer);
    });
    return done.get();
}

bool LinkHarness::wait_reader_waiting(int connection_id, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        bool waiting = false;
        run([&] {
            if (LinkSession* session = link_find(connection_id)) {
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
    std::vector<std::pair<int, std::vector<uint8_t>>> deliveries;
    std::vector<int> removals;
    {
        std::lock_guard guard(mutex_);
        uint64_t time = now();
        for (auto& [id, connection] : connections_) {
            if (!connection.opened || connection.closed)
                continue;
            std::vector<uint8_t> out = connection.device->take_output(time);
            if (!out.empty())
                deliveries.emplace_back(id, std::move(out));
            if (connection.device->unplug_due() && !connection.unplugged) {
                connection.unplugged = true;
                removals.push_back(id);
            }
        }
    }
    for (auto& [id, bytes] : deliveries) {
        if (getenv("OVRIX_LINK_TRACE"))
            printf("[%d] device sends %zu\n", id, bytes.size());
        link_receive(id, bytes.data(), bytes.size());
    }
    for (int id : removals)
        link_abort(id);
}

std::vector<std::string> LinkHarness::statuses(int connection_id)
{
    std::lock_guard guard(mutex_);
    return connections_[connection_id].statuses;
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
        if (LinkSession* session = link_find(connection_id))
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
        if (LinkSession* session = link_find(connection_id))
            kind = session->kind;
    });
    return kind;
}

// The download thread's side of a connection's port: takes everything at
// once unless the test holds it.
class LinkHarness::Port final : public PortWriter {
public:
    Port(LinkHarness* harness, int id) : harness_(harness), id_(id) {}

    PortWriteEnd write(const uint8_t* bytes, size_t length, PortWaits& waits) override
    {
        std::unique_lock guard(harness_->mutex_);
        Connection& connection = harness_->connections_[id_];
        if (connection.held) {
            connection.held_writes++;
            waits.waiting(true);
            while (connection.held) {
                uint64_t seen = wakes_;
                guard.unlock();
                bool stopped = waits.stopped();
                guard.lock();
                if (stopped) {
                    waits.waiting(false);
                    return PortWriteEnd::STOPPED;
                }
                harness_->port_changed_.wait(guard, [&] { return !connection.held || wakes_ != seen; });
            }
            waits.waiting(false);
        }
        harness_->deliver(id_, bytes, length);
        return PortWriteEnd::DONE;
    }

    void wake() override
    {
        std::lock_guard guard(harness_->mutex_);
        ++wakes_;
        harness_->port_changed_.notify_all();
    }

private:
    LinkHarness* harness_;
    int id_;
    uint64_t wakes_ = 0;
};

std::shared_ptr<PortWriter> LinkHarness::hook_writer(int id)
{
    return std::make_shared<Port>(active_harness, id);
}

void LinkHarness::hold_port(int connection_id, bool held)
{
    size_t released = 0;
    {
        std::lock_guard guard(mutex_);
        Connection& connection = connections_[connection_id];
        connection.held = held;
        if (!held)
            std::swap(released, connection.held_backlog);
        port_changed_.notify_all();
    }
    if (released > 0)
        link_write_done(connection_id, released);
}

int LinkHarness::held_writes(int connection_id)
{
    std::lock_guard guard(mutex_);
    return connections_[connection_id].held_writes;
}

void LinkHarness::hook_write(int id, const void* bytes, size_t length)
{
    LinkHarness* self = active_harness;
    self->deliver(id, static_cast<const uint8_t*>(bytes), length);
    {
        std::lock_guard guard(self->mutex_);
        Connection& connection = self->connections_[id];
        if (connection.held) {
            connection.held_backlog += length;
            return;
        }
    }
    link_write_done(id, length);
}

void LinkHarness::deliver(int id, const uint8_t* p, size_t length)
{
    LinkHarness* self = this;
    std::lock_guard guard(self->mutex_);
    Connection& connection = self->connections_[id];
    if (getenv("OVRIX_LINK_TRACE")) {
        printf("[%d] host writes %zu:", id, length);
        for (size_t i = 0; i < std::min<size_t>(length, 16); ++i)
            printf(" %02x", p[i]);
        printf("\n");
    }
    connection.written.insert(connection.written.end(), p, p + length);
    connection.write_sizes.push_back(length);
    if (connection.device && !connection.closed && !connection.unplugged)
        connection.device->receive(p, length, self->now());
}

void LinkHarness::hook_disconnect(int id)
{
    LinkHarness* self = active_harness;
    {
        std::lock_guard guard(self->mutex_);
        self->connections_[id].disconnects++;
    }
    // As the device manager's close completion does, a little later.
    self->defer([self, id] {
        link_close(id);
        std::lock_guard guard(self->mutex_);
        self->connections_[id].closed = true;
        self->connections_[id].statuses.push_back(OVRIX_STATUS_OFFLINE);
    });
}

void LinkHarness::hook_set_status(int id, const std::string& status)
{
    std::lock_guard guard(active_harness->mutex_);
    active_harness->connections_[id].statuses.push_back(status);
}

void LinkHarness::hook_clear_triggered(int) {}

void LinkHarness::hook_emulate_restart(int id)
{
    std::lock_guard guard(active_harness->mutex_);
    active_harness->connections_[id].restarts++;
}

void LinkHarness::hook_progress(int id, int percent)
{
    hook_log(id, "progress " + std::to_string(percent) + "\n");
}

bool LinkHarness::hook_describe(int id, std::string& path, std::string& location)
{
    path = "sim" + std::to_string(id);
    location = "1-" + std::to_string(id);
    return true;
}

void LinkHarness::hook_log(int id, const std::string& line)
{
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
    return active_harness->now();
}
