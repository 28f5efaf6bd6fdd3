/*
 * Opens the port of an enabled record, hands the opened port to a new link session, and takes both
 * down again on removal, while counting failed opens so a stop knows when it may end.
 * device_connect holds the notification queue and starts an asynchronous open. device_open_done
 * then either wires the port into the record (owner, connection id, link) or marks the open failed
 * and counts it, and resumes the queue either way. device_extinguish aborts the link and
 * disconnect closes the port; serial_closed drops both, marks the record offline and resumes. The
 * last close and the last failed-open decrement can each call device_devices_closed.
 */
#include "device/device_connect.h"

#include "device/device_classify.h"
#include "device/device_run.h"
#include "device/device_notify.h"
#include "link/link_session.h"
#include "platform/serial_io.h"

#include "core/log_capture.h"

#include <cstdio>

namespace {

// Records whose open failed and that have not been removed since; a stop cannot end while this is
// above zero, since serial_closed and device_open_failed_dec both check it.
int device_open_failed_num = 0;  // loop thread

// Every open connection has its link session.
size_t open_connection_count()
{
    // A nonzero connection id is set by port_opened and cleared on a failed open or a close, so
    // this counts ports that are open or still closing.
    size_t count = 0;
    device_for_each([&](DeviceRecord& record) { count += record.connection_id != 0 ? 1 : 0; });
    return count;
}

// The record becomes the port's owner and takes the port's id before the tag scope and link_open,
// so both see the final connection id.
void port_opened(DeviceRecord& record, SerialPort& port)
{
    record.port = &port;
    serial_set_owner(port, &record);
    device_set_connection(record, serial_port_id(port));
    DeviceTagScope tag(record.connection_id);
    printf("connected to serial device <%s> successfully!\n", record.path.c_str());
    printf("starting to fire device <%s>...\n", record.path.c_str());
    // The link may come back null; the port then stays open with no link, and only the ONLINE line
    // is skipped.
    record.link = link_open(record, device_link_params(record, device_settings()));
    if (record.link)
        printf("ONLINE device_open_failed_num = %d, device_list size = %zu\n", device_open_failed_num,
               link_session_count());
    printf("device <%s> fired successfully.\n", record.path.c_str());
}

// Runs once per serial_open; the record is looked up again by location, since it may have been
// dropped while the open ran.
void device_open_done(const SerialOpenResult& result)
{
    DeviceRecord* record = device_find_by_location(result.location);
    if (!record) {
        // The record is gone (the manager was stopped): the port is not wanted.
        if (result.port)
            serial_close(*result.port);
    } else if (result.port) {
        port_opened(*record, *result.port);
    } else {
        // A failed open leaves connection id 0, is counted, and reaches the host as
        // STATUS_OPEN_FAILED; the count holds a stop open until the record's removal decrements
        // it.
        device_set_connection(*record, 0);
        printf("connected to serial device <%s> failed!\n", record->path.c_str());
        device_open_failed_inc(record->path);
        record->status = STATUS_OPEN_FAILED;
        device_send_status(*record);
    }
    // Every branch releases the hold taken in device_connect, even when the record is gone, so
    // queued arrivals and removals drain again.
    device_notify_resume();
}

}  // namespace

// The port's close has ended: the record forgets the port and its link.
void DeviceRecord::serial_closed(bool success)
{
    printf(success ? "disconnected from serial device <%s> successfully!\n"
                   : "disconnected from serial device <%s> failed!\n",
           path.c_str());
    bool had_link = link != nullptr;
    // A close can end the run only if it had a link, link_close returned true and no failed open
    // is outstanding; otherwise device_open_failed_dec may end it later.
    bool last = had_link && link_close(*link) && device_open_failed_num == 0;
    link = nullptr;
    port = nullptr;
    if (had_link)
        printf("<%s> OFFLINE device_open_failed_num = %d, device_list size = %zu\n", path.c_str(),
               device_open_failed_num, link_session_count());
    // The record stays listed under CLOSED_PATH and STATUS_OFFLINE, and the host hears that
    // status; the path goes through the list lock because device_describe reads it from other
    // threads.
    device_set_path(*this, CLOSED_PATH);
    status = STATUS_OFFLINE;
    device_send_status(*this);
    device_set_connection(*this, 0);
    device_notify_resume();
    // The last close may end a stop, which drops the records: this one too.
    if (last)
        device_devices_closed();
}

// The hold keeps arrivals and removals waiting until device_open_done resumes; the open's result
// arrives there, matched by location_info.
void device_connect(DeviceRecord& record)
{
    device_notify_hold();
    record.status = STATUS_CONNECTING;
    record.progress = 0;
    printf("connecting to serial device <%s>...\n", record.path.c_str());
    serial_open(record.path, record.path, record.location_info, device_settings().baud_rate,
                device_open_done);
    device_send_status(record);
}

// Example: in download mode an AT port gets PROBE_AT and any other port PROBE_SYNC, while every
// other mode gets PROBE_PROD; enable_once true with triggered true gives false.
LinkOpenParams device_link_params(const DeviceRecord& record, const EngineSettings& settings)
{
    LinkOpenParams params;
    params.is_usb = device_is_usb_link(class_of(record), settings.at_fallback);
    params.enable_once = settings.enable_once && !record.triggered;
    params.high_speed = record.high_speed;
    params.order = record.order;
    if (settings.mode == ENGINE_MODE_DOWNLOAD)
        params.probe_kind = device_is_at_port(class_of(record)) ? PROBE_AT : PROBE_SYNC;
    else
        params.probe_kind = PROBE_PROD;
    return params;
}

void device_extinguish(DeviceRecord& record)
{
    DeviceTagScope tag(record.connection_id);
    printf("extinguishing device <%s>...\n", record.path.c_str());
    device_notify_hold();
    if (record.link)
        link_abort(*record.link);
}

// Returns without doing anything when there is no port or its close is already running; otherwise
// the close ends in serial_closed.
void DeviceRecord::disconnect()
{
    // A second request while the close runs has nothing left to do.
    if (!port || serial_closing(*port))
        return;
    DeviceTagScope tag(connection_id);
    printf("device <%s> extinguished successfully.\n", path.c_str());
    printf("disconnecting from serial device <%s>...\n", path.c_str());
    serial_close(*port);
}

void device_open_failed_inc(const std::string& path)
{
    ++device_open_failed_num;
    printf("<%s> INC device_open_failed_num = %d, device_list size = %zu\n", path.c_str(),
           device_open_failed_num, open_connection_count());
}

void device_open_failed_dec(const std::string& path)
{
    --device_open_failed_num;
    size_t sessions = open_connection_count();
    printf("<%s> DEC device_open_failed_num = %d, device_list size = %zu\n", path.c_str(),
           device_open_failed_num, sessions);
    // With no connection left and no failed open remaining, a stop that waited only on failed
    // records ends here.
    if (sessions == 0 && device_open_failed_num == 0)
        device_devices_closed();
}

int device_open_failed_count()
{
    return device_open_failed_num;
}

void device_open_failed_reset()
{
    device_open_failed_num = 0;
}
