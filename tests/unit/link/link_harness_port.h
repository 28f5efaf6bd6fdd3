// The harness's ports (link_harness_port.cpp): the LinkPort of each
// connection, on the loop thread, and the download thread's writer.
#pragma once

#include "unit/link/link_harness.h"

#include <ovrix_texts.h>

// What the link asks of a connection's port, as the device manager's record
// would answer it; loop thread.
class LinkHarness::DevicePort final : public LinkPort {
public:
    // One exists per connection, owned by the record's unique_ptr; free_port() destroys it.
    DevicePort(LinkHarness* harness, int id) : harness_(harness), id_(id) {}

    int id() const override { return id_; }

    // Bytes always reach deliver() first, held or not. A held port reports success but adds the
    // length to held_backlog, and hold_port(false) completes it later. Otherwise the completion
    // goes to the link before write returns. With no session left the bytes were still delivered,
    // yet write returns false.
    bool write(const void* bytes, size_t length) override
    {
        harness_->deliver(id_, static_cast<const uint8_t*>(bytes), length);
        LinkSession* session;
        {
            std::lock_guard guard(harness_->mutex_);
            Connection& connection = harness_->connections_[id_];
            if (connection.held) {
                connection.held_backlog += length;
                return true;
            }
            session = connection.session;
        }
        if (!session)
            return false;
        link_write_done(*session, length);
        return true;
    }

    std::shared_ptr<PortWriter> writer() override;

    // The deferred task copies the harness and id rather than this, since it runs after disconnect
    // returns and the port may be freed. It closes the session, marks the record closed and
    // appends OFFLINE, so OFFLINE follows any status set during the disconnect.
    void disconnect() override
    {
        LinkHarness* self = harness_;
        int id = id_;
        {
            std::lock_guard guard(self->mutex_);
            self->connections_[id].disconnects++;
        }
        // As the device manager's close completion does, a little later.
        self->defer([self, id] {
            self->close(id);
            std::lock_guard guard(self->mutex_);
            self->connections_[id].closed = true;
            self->connections_[id].statuses.push_back(OVRIX_STATUS_OFFLINE);
        });
    }

    void set_status(const std::string& status) override
    {
        std::lock_guard guard(harness_->mutex_);
        harness_->connections_[id_].statuses.push_back(status);
    }

    void clear_triggered() override {}

    void emulate_restart() override
    {
        std::lock_guard guard(harness_->mutex_);
        harness_->connections_[id_].restarts++;
    }

    // Pairs the percent with how many statuses came before it: {10, 1} means the report came after
    // one status, RUNNING in the tests.
    void report_progress(int percent) override
    {
        std::lock_guard guard(harness_->mutex_);
        Connection& connection = harness_->connections_[id_];
        connection.progress.push_back({percent, connection.statuses.size()});
    }

private:
    LinkHarness* harness_;
    int id_;
};

// The download thread's side of a connection's port: takes everything at
// once unless the test holds it.
class LinkHarness::Writer final : public PortWriter {
public:
    Writer(LinkHarness* harness, int id) : harness_(harness), id_(id) {}

    // Runs on the download thread. A held write counts once in held_writes however long it waits.
    // waits.stopped() is asked with the harness lock let go, and asked again after each wake-up. A
    // stopped run returns STOPPED without delivering anything. A released write delivers all its
    // bytes at once, and no completion is reported to the link here.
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
                // Wakes on release or on any wake() call, seen as a change of wakes_ from the
                // snapshot.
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
    // Counts wake() calls. Because write takes its snapshot before unlocking, a wake that lands
    // while stopped() runs still ends the next wait at once.
    uint64_t wakes_ = 0;
};
