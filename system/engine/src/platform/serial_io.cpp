#include "platform/serial_io.h"
#include "platform/serial_open.h"
#include "platform/serial_output.h"
#include "platform/write_interrupt.h"

#include "core/engine_loop.h"

#include <termios.h>
#include <unistd.h>
#include <uv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace {

constexpr size_t READ_BUFFER_SIZE = 16384;

struct OpenRequest {
    uv_work_t request{};
    std::string port;
    std::string path;
    std::string location;
    int baud_rate = 0;
    SerialOpenDone done = nullptr;
    UniqueFd fd;
    std::string error;
};

// Opens on the pool and ports not yet freed: the engine's way out waits for
// both to be none.
int opens_in_flight = 0;
int ports_alive = 0;
int next_connection_id = 1;

// A loop write in the port's queue; the first is the one on the port.
struct QueuedWrite {
    std::vector<uint8_t> bytes;
    size_t written = 0;
    bool cancelled = false;  // ends unwritten in its turn
};

// A write that has ended, its completion on its way to the owner.
struct EndedWrite {
    size_t length = 0;
    const char* error_name = "";
};

}  // namespace

struct SerialPort {
    int connection_id = 0;
    SerialPortOwner* owner = nullptr;
    std::shared_ptr<SerialOutput> output;
    uv_poll_t poll{};
    uv_async_t release{};  // a thread's write has ended
    uv_idle_t completions{};  // the ended writes reach the owner on the next turn
    bool reading = true;
    // The loop's writes: the first holds the output (`claimed`) or waits for
    // a thread's write to end.
    std::deque<QueuedWrite> writes;
    bool claimed = false;
    std::deque<EndedWrite> ended;
    // The close: the handles still to close, the pool's work and its result.
    bool closing = false;
    int open_handles = 0;
    bool close_ended = false;
    uv_work_t close_request{};
    std::shared_ptr<SerialOutput> closed_output;
    std::string close_error;
};

namespace {

void update_poll(SerialPort& port);

// Once the handles have closed and the pool's close has ended, the owner
// hears the writes that had ended, then those still queued as cancelled,
// then the close; the port is freed.
void end_close_if_done(SerialPort* port)
{
    if (port->open_handles > 0 || !port->close_ended)
        return;
    for (const QueuedWrite& write : port->writes)
        port->ended.push_back({write.bytes.size(), SERIAL_WRITE_CANCELLED});
    port->writes.clear();
    if (port->owner) {
        for (const EndedWrite& end : port->ended)
            port->owner->serial_write_done(end.length, end.error_name);
        port->owner->serial_closed(port->close_error.empty());
    }
    delete port;
    --ports_alive;
}

void handle_closed(uv_handle_t* handle)
{
    auto* port = static_cast<SerialPort*>(handle->data);
    --port->open_handles;
    end_close_if_done(port);
}

// The owner hears the writes that had ended when the turn began, in order;
// those of a port that closes meanwhile wait for the close's end.
void completions_cb(uv_idle_t* handle)
{
    auto* port = static_cast<SerialPort*>(handle->data);
    uv_idle_stop(handle);
    for (size_t count = port->ended.size(); count > 0 && !port->closing; --count) {
        EndedWrite end = port->ended.front();
        port->ended.pop_front();
        if (port->owner)
            port->owner->serial_write_done(end.length, end.error_name);
    }
}

void end_write(SerialPort& port, const char* error_name)
{
    port.ended.push_back({port.writes.front().bytes.size(), error_name});
    port.writes.pop_front();
    if (port.claimed) {
        port.claimed = false;
        port.output->end_loop_write();
    }
    uv_idle_start(&port.completions, completions_cb);
}

void read_ready(SerialPort& port)
{
    uint8_t buffer[READ_BUFFER_SIZE];
    ssize_t count = read(port.output->fd(), buffer, sizeof buffer);
    if (count > 0) {
        if (port.owner)
            port.owner->serial_received(buffer, static_cast<size_t>(count));
        return;
    }
    if (count < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    int error = count == 0 ? EIO : errno;
    printf("%s\n", serial_error_text("Reading from COM port (ReadFile)", error).c_str());
    port.reading = false;
    update_poll(port);
}

// Writes what the port takes of the first write; true once it has ended.
bool write_first(SerialPort& port)
{
    QueuedWrite& first = port.writes.front();
    ssize_t count = write(port.output->fd(), first.bytes.data() + first.written, first.bytes.size() - first.written);
    if (count < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return false;
        printf("%s\n", serial_error_text("Writing to COM port (GetOverlappedResult)", errno).c_str());
        end_write(port, "system_error");
        return true;
    }
    first.written += static_cast<size_t>(count);
    if (first.written < first.bytes.size())
        return false;
    end_write(port, "");
    return true;
}

// Writes the queue as far as the port takes it now. A write waits until a
// thread's write has ended; the writable watch or the release goes on.
void write_queued(SerialPort& port)
{
    while (!port.writes.empty()) {
        if (port.writes.front().cancelled) {
            end_write(port, SERIAL_WRITE_CANCELLED);
            continue;
        }
        if (!port.claimed && !port.output->begin_loop_write())
            break;
        port.claimed = true;
        if (!write_first(port))
            break;
    }
    update_poll(port);
}

void poll_cb(uv_poll_t* handle, int status, int events)
{
    auto* port = static_cast<SerialPort*>(handle->data);
    if (port->closing)
        return;
    if (status < 0) {
        printf("%s\n", serial_error_text("Reading from COM port (ReadIOCompletion)", -status).c_str());
        port->reading = false;
        if (!port->writes.empty())
            end_write(*port, "system_error");
        write_queued(*port);
        return;
    }
    if ((events & UV_WRITABLE) && port->claimed)
        write_queued(*port);
    if ((events & (UV_READABLE | UV_DISCONNECT)) && port->reading)
        read_ready(*port);
}

void update_poll(SerialPort& port)
{
    if (port.closing)
        return;
    // A write that waits for a thread's goes on at the release, not here.
    bool writing = port.claimed;
    int events = (port.reading ? UV_READABLE : 0) | (writing ? UV_WRITABLE : 0);
    if (events)
        uv_poll_start(&port.poll, events, poll_cb);
    else
        uv_poll_stop(&port.poll);
}

void release_cb(uv_async_t* handle)
{
    auto* port = static_cast<SerialPort*>(handle->data);
    if (!port->closing && !port->claimed && !port->writes.empty())
        write_queued(*port);
}

void open_work(uv_work_t* request)
{
    auto* open = static_cast<OpenRequest*>(request->data);
    open->fd = serial_open_port(open->port, open->baud_rate, open->error);
}

int take_connection_id()
{
    int id = next_connection_id++;
    if (next_connection_id <= 0)
        next_connection_id = 1;
    return id;
}

void open_done(uv_work_t* request, int)
{
    std::unique_ptr<OpenRequest> open(static_cast<OpenRequest*>(request->data));
    --opens_in_flight;
    SerialOpenResult result{open->path, open->location, nullptr};
    if (!open->fd.valid()) {
        printf("%s\n", open->error.c_str());
        open->done(result);
        return;
    }
    auto port = std::make_unique<SerialPort>();
    port->connection_id = take_connection_id();
    port->output = std::make_shared<SerialOutput>(std::move(open->fd), write_interrupt_available());
    if (uv_poll_init(engine_loop(), &port->poll, port->output->fd()) != 0) {
        printf("%s\n", serial_error_text("Opening " + open->port, EBADF).c_str());
        open->done(result);
        return;
    }
    port->poll.data = port.get();
    uv_async_init(engine_loop(), &port->release, release_cb);
    port->release.data = port.get();
    uv_idle_init(engine_loop(), &port->completions);
    port->completions.data = port.get();
    port->open_handles = 3;
    port->output->set_release(&port->release);
    result.port = port.release();
    ++ports_alive;
    update_poll(*result.port);
    open->done(result);
}

// Stops the loop's watch of a port and closes its handles; the descriptor
// stays open.
std::shared_ptr<SerialOutput> detach_port(SerialPort& port)
{
    port.closing = true;
    std::shared_ptr<SerialOutput> output = std::move(port.output);
    output->set_release(nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&port.poll), handle_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&port.release), handle_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&port.completions), handle_closed);
    return output;
}

void close_descriptor(UniqueFd fd, std::string& error)
{
    // Unsent output would hold the close for the driver's closing wait.
    tcflush(fd.get(), TCOFLUSH);
    if (close(fd.release()) != 0)
        error = serial_error_text("Closing connection (CloseHandle)", errno);
}

void close_work(uv_work_t* request)
{
    auto* port = static_cast<SerialPort*>(request->data);
    UniqueFd fd = port->closed_output->shut();
    if (!fd.valid())
        port->close_error = serial_error_text("Closing connection (CloseHandle)", EBADF);
    else
        close_descriptor(std::move(fd), port->close_error);
}

void close_done(uv_work_t* request, int)
{
    auto* port = static_cast<SerialPort*>(request->data);
    port->close_ended = true;
    port->closed_output.reset();
    if (!port->close_error.empty())
        printf("%s\n", port->close_error.c_str());
    end_close_if_done(port);
}

}  // namespace

void serial_open(const std::string& port, const std::string& path, const std::string& location,
                 int baud_rate, SerialOpenDone done)
{
    auto* open = new OpenRequest;
    open->port = port;
    open->path = path;
    open->location = location;
    open->baud_rate = baud_rate;
    open->done = done;
    open->request.data = open;
    ++opens_in_flight;
    if (uv_queue_work(engine_loop(), &open->request, open_work, open_done) != 0) {
        open->error = serial_error_text("Opening " + port, EBUSY);
        open->request.data = open;
        open_done(&open->request, 0);
    }
}

void serial_set_owner(SerialPort& port, SerialPortOwner* owner)
{
    port.owner = owner;
}

int serial_port_id(const SerialPort& port)
{
    return port.connection_id;
}

bool serial_write(SerialPort& port, std::vector<uint8_t> bytes)
{
    if (port.closing) {
        printf("%s\n", serial_error_text("Writing to COM port (WriteFileEx)", EBADF).c_str());
        return false;
    }
    port.writes.push_back({std::move(bytes)});
    // Most writes fit at once; the loop's writable watch takes the rest.
    if (port.writes.size() == 1)
        write_queued(port);
    return true;
}

void serial_cancel_waiting(SerialPort& port)
{
    for (size_t i = 1; i < port.writes.size(); ++i)
        port.writes[i].cancelled = true;
}

std::shared_ptr<PortWriter> serial_writer(SerialPort& port)
{
    return port.output;
}

void serial_close(SerialPort& port)
{
    if (port.closing)
        return;
    if (port.reading)
        printf("%s\n", serial_error_text("Reading from COM port (ReadIOCompletion)", ECANCELED).c_str());
    port.closed_output = detach_port(port);
    port.close_request.data = &port;
    if (uv_queue_work(engine_loop(), &port.close_request, close_work, close_done) != 0) {
        close_work(&port.close_request);
        close_done(&port.close_request, 0);
    }
}

bool serial_closing(const SerialPort& port)
{
    return port.closing;
}

bool serial_ports_idle()
{
    return opens_in_flight == 0 && ports_alive == 0;
}
