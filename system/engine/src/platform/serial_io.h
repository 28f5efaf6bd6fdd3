// Serial port I/O driven by the engine loop. Every function here runs on the
// loop thread, and completions are called there, except the writes that a
// port's writer (serial_writer) makes from another thread.
//
// Failing: a completion is told (connection 0, an error name, success false)
// after the line that says why; the blocking helpers return an invalid
// descriptor or false with the reason in a std::string& error.
// Owning: the port table owns each open port's output (with its descriptor)
// and its loop handles, which it closes itself; serial_close_all closes what
// is left. A writer handed out shares the output: the close waits until no
// thread writes through it, and a writer outliving its port fails its writes.
#pragma once

#include "core/port_writer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct SerialOpenResult {
    std::string path;       // handed back unchanged
    std::string location;   // handed back unchanged
    int connection_id = 0;  // 0 when the open failed
};

using SerialOpenDone = void (*)(const SerialOpenResult& result);
using SerialWriteDone = void (*)(int connection_id, size_t written, const std::string& error_name);
using SerialCloseDone = void (*)(int connection_id, bool success);
using SerialReceive = void (*)(int connection_id, const uint8_t* bytes, size_t count);

// Opens `port` exclusively at `baud_rate` on the thread pool.
void serial_open(const std::string& port, const std::string& path, const std::string& location,
                 int baud_rate, SerialOpenDone done);
// Writes all bytes; one write per connection at a time.
void serial_write(int connection_id, std::vector<uint8_t> bytes, SerialWriteDone done);
void serial_close(int connection_id, SerialCloseDone done);
// The port's writer for another thread; null for a port that is not open.
// Its writes and the loop's reach the port one after the other.
std::shared_ptr<PortWriter> serial_writer(int connection_id);
// False once the close of a connection has begun.
bool serial_is_open(int connection_id);
void serial_set_receive_callback(SerialReceive receive);

// Engine exit: closes every open port at once, without completions.
void serial_close_all();

// "<message>: <reason>" for a system error code (errno).
std::string serial_error_text(const std::string& message, int error);
