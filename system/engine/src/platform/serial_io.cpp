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
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr size_t READ_BUFFER_SIZE = 16384;

struct SerialPort {
    int connection_id = 0;
    std::shared_ptr<SerialOutput> output;
    uv_poll_t* poll = nullptr;
    uv_async_t* release = nullptr;  // a thread's write has ended
    bool reading = true;
    std::vector<uint8_t> out;
    size_t written = 0;
    SerialWriteDone write_done = nullptr;
    bool write_waits = false;       // for a thread's write to end
};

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

struct CloseRequest {
    uv_work_t request{};
    int connection_id = 0;
    std::shared_ptr<SerialOutput> output;
    SerialCloseDone done = nullptr;
    std::string error;
};

std::map<int, std::unique_ptr<SerialPort>> open_ports;
int next_connection_id = 1;
SerialReceive receive_callback = nullptr;

SerialPort* find_port(int connection_id)
{
    auto it = open_ports.find(connection_id);
    return it == open_ports.end() ? nullptr : it->second.get();
}

void update_poll(SerialPort& port);

void finish_write(SerialPort& port, const std::string& error_name)
{
    SerialWriteDone done = port.write_done;
    size_t written = port.written;
    int connection_id = port.connection_id;
    port.write_done = nullptr;
    port.out = {};
    port.written = 0;
    port.output->end_loop_write();
    update_poll(port);
    done(connection_id, written, error_name);
}

void read_ready(SerialPort& port)
{
    uint8_t buffer[READ_BUFFER_SIZE];
    ssize_t count = read(port.output->fd(), buffer, sizeof buffer);
    if (count > 0) {
        if (receive_callback)
            receive_callback(port.connection_id, buffer, static_cast<size_t>(count));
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
    int connection_id = static_cast<int>(reinterpret_cast<intptr_t>(handle->data));
    SerialPort* port = find_port(connection_id);
    if (!port)
        return;
    if (status < 0) {
        printf("%s\n", serial_error_text("Reading from COM port (ReadIOCompletion)", -status).c_str());
        port->reading = false;
        if (port->write_done)
            finish_write(*port, "system_error");
        else
            update_poll(*port);
        return;
    }
    if ((events & UV_WRITABLE) && port->write_done && !port->write_waits)
        write_ready(*port);
    // The write completion may have closed the port.
    port = find_port(connection_id);
    if (port && (events & (UV_READABLE | UV_DISCONNECT)) && port->reading)
        read_ready(*port);
}

void update_poll(SerialPort& port)
{
    bool writing = port.write_done && !port.write_waits;
    int events = (port.reading ? UV_READABLE : 0) | (writing ? UV_WRITABLE : 0);
    if (events)
        uv_poll_start(port.poll, events, poll_cb);
    else
        uv_poll_stop(port.poll);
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
    SerialPort* port = find_port(static_cast<int>(reinterpret_cast<intptr_t>(handle->data)));
    if (port && port->write_done && port->write_waits)
        start_write(*port);
}

void open_work(uv_work_t* request)
{
    auto* open = static_cast<OpenRequest*>(request->data);
    open->fd = serial_open_port(open->port, open->baud_rate, open->error);
}

void open_done(uv_work_t* request, int)
{
    std::unique_ptr<OpenRequest> open(static_cast<OpenRequest*>(request->data));
    if (engine_stopping())
        return;
    SerialOpenResult result{open->path, open->location, 0};
    if (!open->fd.valid()) {
        printf("%s\n", open->error.c_str());
        open->done(result);
        return;
    }
    auto port = std::make_unique<SerialPort>();
    port->connection_id = next_connection_id++;
    if (next_connection_id <= 0)
        next_connection_id = 1;
    port->output = std::make_shared<SerialOutput>(std::move(open->fd), write_interrupt_available());
    port->poll = new uv_poll_t;
    if (uv_poll_init(engine_loop(), port->poll, port->output->fd()) != 0) {
        printf("%s\n", serial_error_text("Opening " + open->port, EBADF).c_str());
        delete port->poll;
        port.reset();
        open->done(result);
        return;
    }
    void* id = reinterpret_cast<void*>(static_cast<intptr_t>(port->connection_id));
    port->poll->data = id;
    port->release = new uv_async_t;
    uv_async_init(engine_loop(), port->release, release_cb);
    port->release->data = id;
    port->output->set_release(port->release);
    result.connection_id = port->connection_id;
    SerialPort& opened = *port;
    open_ports[port->connection_id] = std::move(port);
    update_poll(opened);
    open->done(result);
}

// Stops the loop's watch of a port and forgets it; the descriptor stays open.
std::shared_ptr<SerialOutput> detach_port(int connection_id)
{
    SerialPort* port = find_port(connection_id);
    if (!port)
        return nullptr;
    std::shared_ptr<SerialOutput> output = std::move(port->output);
    output->set_release(nullptr);
    close_and_delete(port->poll);
    close_and_delete(port->release);
    open_ports.erase(connection_id);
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
    auto* close_request = static_cast<CloseRequest*>(request->data);
    UniqueFd fd = close_request->output ? close_request->output->shut() : UniqueFd();
    if (!fd.valid())
        close_request->error = serial_error_text("Closing connection (CloseHandle)", EBADF);
    else
        close_descriptor(std::move(fd), close_request->error);
}

void close_done(uv_work_t* request, int)
{
    std::unique_ptr<CloseRequest> close_request(static_cast<CloseRequest*>(request->data));
    if (engine_stopping())
        return;
    if (!close_request->error.empty())
        printf("%s\n", close_request->error.c_str());
    close_request->done(close_request->connection_id, close_request->error.empty());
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
    if (uv_queue_work(engine_loop(), &open->request, open_work, open_done) != 0) {
        open->error = serial_error_text("Opening " + port, EBUSY);
        open->request.data = open;
        open_done(&open->request, 0);
    }
}

void serial_write(int connection_id, std::vector<uint8_t> bytes, SerialWriteDone done)
{
    SerialPort* port = find_port(connection_id);
    if (!port) {
        printf("%s\n", serial_error_text("Writing to COM port (WriteFileEx)", EBADF).c_str());
        done(connection_id, 0, "system_error");
        return;
    }
    port->out = std::move(bytes);
    port->written = 0;
    port->write_done = done;
    // Most writes fit at once; the loop's writable watch takes the rest.
    start_write(*port);
}

std::shared_ptr<PortWriter> serial_writer(int connection_id)
{
    SerialPort* port = find_port(connection_id);
    return port ? port->output : nullptr;
}

void serial_close(int connection_id, SerialCloseDone done)
{
    SerialPort* port = find_port(connection_id);
    if (port && port->reading)
        printf("%s\n", serial_error_text("Reading from COM port (ReadIOCompletion)", ECANCELED).c_str());
    auto* close_request = new CloseRequest;
    close_request->connection_id = connection_id;
    close_request->output = detach_port(connection_id);
    close_request->done = done;
    close_request->request.data = close_request;
    if (uv_queue_work(engine_loop(), &close_request->request, close_work, close_done) != 0) {
        close_work(&close_request->request);
        close_done(&close_request->request, 0);
    }
}

bool serial_is_open(int connection_id)
{
    return find_port(connection_id) != nullptr;
}

void serial_set_receive_callback(SerialReceive receive)
{
    receive_callback = receive;
}

void serial_close_all()
{
    while (!open_ports.empty()) {
        std::string error;
        close_descriptor(detach_port(open_ports.begin()->first)->shut(), error);
    }
}
