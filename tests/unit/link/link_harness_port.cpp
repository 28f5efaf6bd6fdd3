/*
 * Keeps the harness's record of each connection in step with the link. plug() builds the record
 * and its DevicePort, then opens the session on the loop thread. unplug() and close() end the
 * session, and free_port() drops the port while the record stays readable. Every host write, from
 * either the loop or the download thread, passes through deliver(), which records it and hands it
 * to the simulated device while the connection is live.
 */
#include "unit/link/link_harness_port.h"

#include "link/link_internal.h"

#include <cstdio>
#include <cstdlib>

// Returns a new Writer for each call. Every writer of a connection shares that connection's
// record, so a hold applies to all of them.
std::shared_ptr<PortWriter> LinkHarness::DevicePort::writer()
{
    return std::make_shared<Writer>(harness_, id_);
}

// Releasing hands the whole backlog back to the link in one completion: loop writes of 5 and 7
// bytes made while held come back as a single link_write_done of 12. The swap leaves held_backlog
// at zero, so a second release reports nothing. notify_all wakes download-thread writers blocked
// in Writer::write.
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
    // run() waits for the loop thread, so it is called after the lock is let go. If the session is
    // gone by then, the released bytes are never acknowledged.
    if (released > 0)
        run([&] {
            if (LinkSession* session = connections_[connection_id].session)
                link_write_done(*session, released);
        });
}

int LinkHarness::held_writes(int connection_id)
{
    std::lock_guard guard(mutex_);
    return connections_[connection_id].held_writes;
}

// Records every write, even one made after close or unplug, so written() shows everything the link
// sent. The bytes go on to the device only when the connection has one and is neither closed nor
// unplugged, stamped with the link's clock. The trace prints at most the first 16 bytes.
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

// The record and port are made under the lock first. link_open then runs on the loop thread, and
// session and opened are set only after it returns. from_timer picks the wake-up order that the
// header describes for run_from_timer().
int LinkHarness::plug(devsim::LinkDevice& device, const LinkOpenParams& params, bool from_timer)
{
    int id;
    LinkPort* port;
    {
        std::lock_guard guard(mutex_);
        id = next_id_++;
        Connection& connection = connections_[id];
        connection.device = &device;
        connection.port = std::make_unique<DevicePort>(this, id);
        port = connection.port.get();
    }
    // The pump may only feed a connection once its session exists.
    auto open = [&] {
        LinkSession* session = link_open(*port, params);
        std::lock_guard guard(mutex_);
        connections_[id].session = session;
        connections_[id].opened = true;
    };
    if (from_timer)
        run_from_timer(open);
    else
        run(open);
    return id;
}

// unplugged is set before link_abort so that deliver() stops feeding the device from then on,
// including any bytes written during the abort.
void LinkHarness::unplug(int connection_id)
{
    {
        std::lock_guard guard(mutex_);
        connections_[connection_id].unplugged = true;
    }
    run([&] {
        if (LinkSession* session = connections_[connection_id].session)
            link_abort(*session);
    });
}

LinkPort& LinkHarness::port(int connection_id)
{
    std::lock_guard guard(mutex_);
    return *connections_[connection_id].port;
}

// Searches the link's own list rather than the record, so it returns null as soon as the link lets
// the session go, even while the record still names it.
LinkSession* LinkHarness::session(int connection_id)
{
    for (LinkSession* session : link_sessions()) {
        if (session->connection_id == connection_id)
            return session;
    }
    return nullptr;
}

// The record forgets the session before link_close, so later port writes, hold releases and
// unplugs find none. A second close finds none and returns false.
bool LinkHarness::close(int connection_id)
{
    LinkSession* session;
    {
        std::lock_guard guard(mutex_);
        session = connections_[connection_id].session;
        connections_[connection_id].session = nullptr;
    }
    return session && link_close(*session);
}

void LinkHarness::free_port(int connection_id)
{
    std::lock_guard guard(mutex_);
    connections_[connection_id].port.reset();
}
