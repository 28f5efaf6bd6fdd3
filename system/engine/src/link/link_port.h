// The port a link session runs over: what the session asks of the device
// it serves. The device manager's record implements it in the engine, a test
// harness its own.
//
// Owning: the one who opens the session owns the port; it outlives the
// session's use of it, which ends at link_close.
// Threads: loop thread, unless a line says otherwise.
#pragma once

#include "core/port_writer.h"

#include <cstddef>
#include <memory>
#include <string>

class LinkPort {
public:
    // The connection id: for log lines and events only.
    virtual int id() const = 0;
    // The bytes reach the port after the ones written before; once they have
    // gone out or are dropped the port calls link_write_done. False when
    // the port drops them at once (the call is not made then).
    virtual bool write(const void* bytes, size_t length) = 0;
    // The port's writer for the download thread; null when there is none.
    virtual std::shared_ptr<PortWriter> writer() = 0;
    // The session asks for the port's close (which ends later, with
    // link_close, never inside the call), its status and progress changes,
    // and a plain serial device's restart.
    virtual void disconnect() = 0;
    virtual void set_status(const std::string& status) = 0;
    virtual void clear_triggered() = 0;
    virtual void emulate_restart() = 0;
    virtual void report_progress(int percent) = 0;

protected:
    ~LinkPort() = default;
};
