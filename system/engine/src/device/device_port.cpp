// The record as its port's owner and as its link's port (loop thread): the
// loop's writes and their completions, the bytes read, the AT switch, and
// what the link asks of the device.
#include "device/device_notify.h"
#include "device/device_record.h"
#include "link/link_session.h"
#include "platform/serial_io.h"

#include "core/log_capture.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr char AT_DOWNLOAD_COMMAND[] = "AT$MYDOWNLOAD=1\r\n";
constexpr char AT_QDOWNLOAD_COMMAND[] = "AT+QDOWNLOAD=1\r\n";

void log_write_failed(const DeviceRecord& record, const std::string& error_name)
{
    DeviceTagScope tag(record.connection_id);
    printf("send data to serial device <%s> failed with error \"%s\"\n", record.path.c_str(), error_name.c_str());
}

// The loop's write of an AT command; the link's writes go the same way.
void write_command(DeviceRecord& record, const char* command)
{
    if (!record.write(command, strlen(command)) && record.link)
        link_write_done(*record.link, strlen(command));
}

void at_switch(DeviceRecord& record, const uint8_t* bytes, size_t count)
{
    std::string_view text(reinterpret_cast<const char*>(bytes), count);
    if (text.find("OK") == std::string_view::npos)
        return;
    DeviceTagScope tag(record.connection_id);
    printf("sending \"AT$MYDOWNLOAD=1\" command to serial device <%s>...\n", record.path.c_str());
    write_command(record, AT_DOWNLOAD_COMMAND);
    printf("sending \"AT+QDOWNLOAD=1\" command to serial device <%s>...\n", record.path.c_str());
    write_command(record, AT_QDOWNLOAD_COMMAND);
}

}  // namespace

bool DeviceRecord::write(const void* bytes, size_t length)
{
    if (!device_running() || !port || status == STATUS_OFFLINE)
        return false;
    const auto* data = static_cast<const uint8_t*>(bytes);
    if (serial_write(*port, std::vector<uint8_t>(data, data + length)))
        return true;
    log_write_failed(*this, "system_error");
    return false;
}

std::shared_ptr<PortWriter> DeviceRecord::writer()
{
    if (!device_running() || !port || status == STATUS_OFFLINE)
        return nullptr;
    return serial_writer(*port);
}

void DeviceRecord::set_status(const std::string& new_status)
{
    status = new_status;
    device_send_status(*this);
}

void DeviceRecord::clear_triggered()
{
    triggered = false;
}

void DeviceRecord::emulate_restart()
{
    device_notify_restart(device_port_info(*this));
    DeviceTagScope tag(connection_id);
    printf("emulate a device restart\n");
}

void DeviceRecord::report_progress(int percent)
{
    progress = percent;
    device_send_status(*this);
}

void DeviceRecord::serial_received(const uint8_t* bytes, size_t count)
{
    if (!device_running())
        return;
    const EngineSettings& settings = device_settings();
    if (settings.mode == ENGINE_MODE_DOWNLOAD && settings.at_fallback && device_is_at_port(class_of(*this))) {
        at_switch(*this, bytes, count);
        return;
    }
    bool linked = settings.mode == ENGINE_MODE_DOWNLOAD || settings.mode == ENGINE_MODE_PRODUCTION;
    if (linked && link)
        link_receive(*link, bytes, count);
}

// Every write handed to the port ends here once, its bytes counted down for
// the link; the ones a close or a removal cancelled are dropped silently.
void DeviceRecord::serial_write_done(size_t length, const std::string& error_name)
{
    if (!error_name.empty() && error_name != SERIAL_WRITE_CANCELLED)
        log_write_failed(*this, error_name);
    if (link)
        link_write_done(*link, length);
}
