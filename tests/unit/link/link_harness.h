// Plays the device manager for the link: runs a loop thread of its own,
// installs the link's hooks, gives each connection a LinkPort of its own that
// connects it to a simulated device, and records what the link asks of it.
#pragma once

#include "devsim/link/link_device.h"
#include "link/link_session.h"

#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A progress report the port heard, with the count of statuses it had
// heard before it.
struct HeardProgress {
    int percent;
    size_t after_statuses;
    bool operator==(const HeardProgress&) const = default;
};

class LinkHarness {
public:
    LinkHarness();
    ~LinkHarness();
    LinkHarness(const LinkHarness&) = delete;
    LinkHarness& operator=(const LinkHarness&) = delete;

    // Runs `fn` on the loop thread and waits for it.
    void run(const std::function<void()>& fn);
    // Runs `fn` on the loop thread later.
    void post(std::function<void()> fn) { defer(std::move(fn)); }
    // Runs `fn` on the loop thread from a timer's callback and waits for it.
    // A wake-up (uv_async_t) made there is called after the link layer's one
    // for the stack's frames in each turn of the loop; one made in run()
    // before it.
    void run_from_timer(const std::function<void()>& fn);
    // Opens a link to the device, in run() or run_from_timer(); returns its
    // connection id.
    int plug(devsim::LinkDevice& device, const LinkOpenParams& params, bool from_timer = false);
    // The device manager's removal: link_abort.
    void unplug(int connection_id);
    // Loop thread: the connection's port, and its session in the link's list
    // (null once closed).
    LinkPort& port(int connection_id);
    LinkSession* session(int connection_id);
    // Loop thread: link_close of the connection's session; true when it was
    // the last.
    bool close(int connection_id);
    // Loop thread: frees the connection's port, as the device manager frees
    // a record that its session has let go (closed).
    void free_port(int connection_id);
    // Moves the link's clock.
    void advance(uint64_t milliseconds) { clock_offset_ += milliseconds; }
    uint64_t now() const;
    // Polls `condition` (under the harness lock) until it holds or the time is up.
    bool wait_until(const std::function<bool()>& condition, int timeout_ms = 10000);
    // Lets the loop run for a while (real time).
    void pause(int milliseconds);
    // Waits until the connection's link timer has had `runs` more turns; false
    // when its session went away first. Proves that a "never" has had its chance.
    bool wait_timer_runs(int connection_id, int runs);
    // Waits until the download thread waits for a reply of the device.
    bool wait_reader_waiting(int connection_id, int timeout_ms = 10000);

    // What the link did.
    std::recursive_mutex& lock() { return mutex_; }
    std::vector<std::string> statuses(int connection_id);
    std::vector<HeardProgress> progress(int connection_id);
    std::string last_status(int connection_id);
    // The lines the link logged, in order.
    std::vector<std::string> log_lines();
    std::vector<uint8_t> written(int connection_id);
    // Sizes of the device writes of a connection, in order.
    std::vector<size_t> write_sizes(int connection_id);
    int disconnects(int connection_id);
    // While held, the port of a connection takes no bytes from the download
    // thread: its writes wait as for a full port; the loop's writes stay in
    // the port's backlog until it is let go.
    void hold_port(int connection_id, bool held);
    // Download-thread writes of a connection that found its port held.
    int held_writes(int connection_id);
    int restarts(int connection_id);
    bool closed(int connection_id);
    LinkStage stage(int connection_id);
    // Polls the connection's stage until it is `stage`; false on time-out.
    bool wait_stage(int connection_id, LinkStage stage, int timeout_ms = 10000);
    LinkKind kind(int connection_id);

    // The download thread's body.
    std::function<LinkRunOutcome(const LinkRun&)> download = [](const LinkRun&) { return LinkRunOutcome{}; };

private:
    class DevicePort;
    class Writer;

    struct Connection {
        devsim::LinkDevice* device = nullptr;
        std::unique_ptr<DevicePort> port;
        LinkSession* session = nullptr;  // loop thread
        std::vector<uint8_t> written;
        std::vector<size_t> write_sizes;
        std::vector<std::string> statuses;
        std::vector<HeardProgress> progress;
        int disconnects = 0;
        int restarts = 0;
        bool closed = false;
        bool opened = false;
        bool unplugged = false;
        bool held = false;
        int held_writes = 0;
        size_t held_backlog = 0;
    };

    void deliver(int id, const uint8_t* bytes, size_t length);

    static bool hook_describe(int id, std::string& path, std::string& location);
    static void hook_log(int id, const std::string& line);
    static LinkRunOutcome hook_download(const LinkRun& run);
    static uint64_t hook_now();

    void loop_thread();
    void pump();
    void defer(std::function<void()> fn);

    uv_loop_t loop_{};
    uv_thread_t thread_{};
    uv_async_t wakeup_{};
    uv_timer_t pump_timer_{};
    std::mutex tasks_mutex_;
    std::vector<std::function<void()>> tasks_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> clock_offset_{0};

    std::recursive_mutex mutex_;
    std::condition_variable_any port_changed_;
    std::map<int, Connection> connections_;
    std::vector<std::string> logs_;
    int next_id_ = 1;
};
