// Serial port I/O driven by the engine loop. Every function here runs on the
// loop thread, and completions are called there, except the writes that a
// port's writer (serial_writer) makes from another thread.
//
// Failing: a failed open is told (no port) after the line that says why; a
// write completion carries an error name; the blocking helpers return an
// invalid descriptor or false with the reason in a std::string& error.
// Owning: serial_io owns each open SerialPort (its output with the
// descriptor, its queue of writes, and its loop handles, whose data points at
// it). The port tells its owner what it reads and how its writes and its
// close ended, always on a later turn than the call that started them: the
// writes in the order made, every write still queued at a close as cancelled,
// then the close. It is freed right after its close completion, once its
// handles have closed, never before; an open or a close that ends while the
// engine stops is told all the same. A writer handed out shares the output:
// the close waits until no thread writes through it, and a writer outliving
// its port fails its writes.
#pragma once

#include "core/port_writer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct SerialPort;

// The error name of a write that a close or serial_cancel_waiting ended.
inline constexpr char SERIAL_WRITE_CANCELLED[] = "cancelled";

// What an open port tells its owner (loop thread).
class SerialPortOwner {
public:
    virtual void serial_received(const uint8_t* bytes, size_t count) = 0;
    // A write of `length` bytes has ended: all of them are out, or (an error
    // name) the rest is dropped.
    virtual void serial_write_done(size_t length, const std::string& error_name) = 0;
    // The close has ended, after every write's completion; the port is freed
    // right after.
    virtual void serial_closed(bool success) = 0;

protected:
    ~SerialPortOwner() = default;
};

struct SerialOpenResult {
    std::string path;            // handed back unchanged
    std::string location;        // handed back unchanged
    SerialPort* port = nullptr;  // null when the open failed
};

using SerialOpenDone = void (*)(const SerialOpenResult& result);

// Opens `port` exclusively at `baud_rate` on the thread pool.
void serial_open(const std::string& port, const std::string& path, const std::string& location,
                 int baud_rate, SerialOpenDone done);
// The owner hears from the port from now on; null drops what it would hear.
void serial_set_owner(SerialPort& port, SerialPortOwner* owner);
// The connection id of the port, for log lines and events.
int serial_port_id(const SerialPort& port);
// Queues the bytes after the writes before them; the owner's
// serial_write_done ends the write. False, after the line that says why, when
// the port closes already (no completion comes then).
bool serial_write(SerialPort& port, std::vector<uint8_t> bytes);
// The writes that wait behind the one on the port end cancelled, in their
// turn, unwritten.
void serial_cancel_waiting(SerialPort& port);
// Begins the close; the owner's serial_closed ends it.
void serial_close(SerialPort& port);
// True once the close of the port has begun.
bool serial_closing(const SerialPort& port);
// The port's writer for another thread. Its writes and the loop's reach the
// port one after the other.
std::shared_ptr<PortWriter> serial_writer(SerialPort& port);

// True when no open is on its way and every port has been freed (the
// engine's way out waits for it).
bool serial_ports_idle();

// "<message>: <reason>" for a system error code (errno).
std::string serial_error_text(const std::string& message, int error);
