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

}  // namespace

struct SerialPort {
    int connection_id = 0;
    SerialPortOwner* owner = nullptr;
    std::shared_ptr<SerialOutput> output;
    uv_poll_t poll{};
    uv_async_t release{};  // a thread's write has ended
    bool reading = true;
    std::vector<uint8_t> out;
    size_t written = 0;
    bool writing = false;
    bool write_waits = false;  // for a thread's write to end
    // The close: the handles still to close, the pool's work and its result.
    bool closing = false;
    int open_handles = 0;
    bool close_ended = false;
    uv_work_t close_request{};
    std::shared_ptr<SerialOutput> closed_output;
    std::string close_error;
};

namespace {

void free_if_closed(SerialPort* port)
{
    if (port->open_handles == 0 && port->close_ended) {
        delete port;
        --ports_alive;
    }
}

void handle_closed(uv_handle_t* handle)
{
    auto* port = static_cast<SerialPort*>(handle->data);
    --port->open_handles;
    free_if_closed(port);
}

void update_poll(SerialPort& port);

void finish_write(SerialPort& port, const std::string& error_name)
{
    size_t written = port.written;
    port.writing = false;
    port.out = {};
    port.written = 0;
    port.output->end_loop_write();
    update_poll(port);
    if (port.owner)
        port.owner->serial_write_done(written, error_name);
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

// True when the write has ended (its completion may have closed the port).
bool write_ready(SerialPort& port)
{
    ssize_t count =
        write(port.output->fd(), port.out.data() + port.written, port.out.size() - port.written);
    if (count < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return false;
        printf("%s\n", serial_error_text("Writing to COM port (GetOverlappedResult)", errno).c_str());
        finish_write(port, "system_error");
        return true;
    }
    port.written += static_cast<size_t>(count);
    if (port.written < port.out.size())
        return false;
    finish_write(port, "");
    return true;
}

void poll_cb(uv_poll_t* handle, int status, int events)
{
    auto* port = static_cast<SerialPort*>(handle->data);
    if (port->closing)
        return;
    if (status < 0) {
        printf("%s\n", serial_error_text("Reading from COM port (ReadIOCompletion)", -status).c_str());
        port->reading = false;
        if (port->writing)
            finish_write(*port, "system_error");
        else
            update_poll(*port);
        return;
    }
    if ((events & UV_WRITABLE) && port->writing && !port->write_waits)
        write_ready(*port);
    // The write completion may have closed the port; it is freed only later.
    if (!port->closing && (events & (UV_READABLE | UV_DISCONNECT)) && port->reading)
        read_ready(*port);
}

void update_poll(SerialPort& port)
{
    if (port.closing)
        return;
    bool writing = port.writing && !port.write_waits;
    int events = (port.reading ? UV_READABLE : 0) | (writing ? UV_WRITABLE : 0);
    if (events)
        uv_poll_start(&port.poll, events, poll_cb);
    else
        uv_poll_stop(&port.poll);
}

// Starts the loop's write unless a thread writes; false when it has ended
// at once (its completion may have closed the port).
bool start_write(SerialPort& port)
{
    if (!port.output->begin_loop_write()) {
        port.write_waits = true;
        update_poll(port);
        return false;
    }
    port.write_waits = false;
    if (write_ready(port))
        return true;
    update_poll(port);
    return false;
}

void release_cb(uv_async_t* handle)
{
    auto* port = static_cast<SerialPort*>(handle->data);
    if (!port->closing && port->writing && port->write_waits)
        start_write(*port);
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
    port->open_handles = 2;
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
    if (port->owner)
        port->owner->serial_closed(port->close_error.empty());
    free_if_closed(port);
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

void serial_write(SerialPort& port, std::vector<uint8_t> bytes)
{
    if (port.closing) {
        printf("%s\n", serial_error_text("Writing to COM port (WriteFileEx)", EBADF).c_str());
        if (port.owner)
            port.owner->serial_write_done(0, "system_error");
        return;
    }
    port.out = std::move(bytes);
    port.written = 0;
    port.writing = true;
    // Most writes fit at once; the loop's writable watch takes the rest.
    start_write(port);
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
