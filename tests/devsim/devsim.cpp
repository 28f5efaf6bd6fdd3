/*
 * Simulates serial devices for umockdev. Testbed::plug adds a device to the testbed: a USB device
 * with one interface and a ttyACM under it when the port has a location, otherwise a ttyS. It
 * hands the terminal's master descriptor to one of the reader threads, picked in turn. Each reader
 * polls its descriptors and passes the bytes to the device's on_bytes, and Device::send writes
 * answers back on the same descriptor. unplug detaches the descriptor from its reader before the
 * testbed removes the nodes, and every testbed change first waits for room in the uevent monitors'
 * queues.
 */
#include "devsim/devsim.h"

#include <umockdev.h>

#include <glob.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace devsim {

namespace {

std::string take_string(gchar* text)
{
    // The gchar is freed after the copy; null gives an empty string.
    std::string copy = text ? text : "";
    g_free(text);
    return copy;
}

std::string take_root(UMockdevTestbed* testbed)
{
    return take_string(umockdev_testbed_get_root_dir(testbed));
}

// The testbed sends each uevent without waiting to every monitor socket of
// the process (its root's "event<N>"), and aborts the process when one of
// them has its queue full (EAGAIN): a receiver that lags under load, since a
// unix datagram queue holds only a few. Before each event, wait until every
// monitor has room: a connected datagram socket polls writable exactly then.
void wait_for_event_room(UMockdevTestbed* testbed)
{
    // The monitor sockets are looked up anew on each call; a pattern with no match leaves nothing
    // to wait for.
    std::string pattern = take_root(testbed) + "/event[0-9]*";
    glob_t found{};
    if (glob(pattern.c_str(), 0, nullptr, &found) != 0) {
        globfree(&found);
        return;
    }
    for (size_t i = 0; i < found.gl_pathc; ++i) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A path too long for sockaddr_un is skipped.
        if (strlen(found.gl_pathv[i]) >= sizeof address.sun_path)
            continue;
        strcpy(address.sun_path, found.gl_pathv[i]);
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        // A socket whose monitor has gone refuses the connection; the testbed skips it too.
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            pollfd out{fd, POLLOUT, 0};
            int ready;
            // Waits up to 10 s per monitor and repeats after signals; after a timeout it only
            // prints a message and goes on.
            while ((ready = poll(&out, 1, 10000)) < 0 && errno == EINTR) {
            }
            if (ready == 0)
                fprintf(stderr, "devsim: %s has had no room for 10 s\n", found.gl_pathv[i]);
        }
        close(fd);
    }
    globfree(&found);
}

std::string hex4(int value)
{
    char text[8];
    // Masked to 16 bits: 0x1d6b gives "1d6b" and -1 gives "ffff".
    snprintf(text, sizeof text, "%04x", value & 0xffff);
    return text;
}

std::string strip_sys(const std::string& syspath)
{
    // Turns "/sys/devices/x" into "/devices/x", the form the testbed's description text takes
    // after P:.
    return syspath.rfind("/sys", 0) == 0 ? syspath.substr(4) : syspath;
}

}  // namespace

void Device::on_bytes(const uint8_t* data, size_t size)
{
    keep(data, size);
}

void Device::keep(const uint8_t* data, size_t size)
{
    std::lock_guard lock(mutex_);
    received_.append(reinterpret_cast<const char*>(data), size);
    changed_.notify_all();
}

void Device::send(const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    // master_fd_ is read again on each pass, so an unplug, which sets it to -1, ends the write.
    for (int fd = master_fd_; size > 0 && fd >= 0; fd = master_fd_) {
        ssize_t count = write(fd, bytes, size);
        if (count < 0) {
            // A full terminal is waited on for up to 100 ms and the write retried; any other error
            // drops the rest.
            if (errno != EAGAIN && errno != EINTR)
                return;
            pollfd out{fd, POLLOUT, 0};
            poll(&out, 1, 100);
            continue;
        }
        bytes += count;
        size -= static_cast<size_t>(count);
    }
}

std::string Device::received()
{
    std::lock_guard lock(mutex_);
    return received_;
}

bool Device::wait_received(std::string_view fragment, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // keep notifies changed_, so the fragment is found as soon as it arrives, even when it spans
    // several reads.
    return changed_.wait_for(lock, timeout, [&] {
        return received_.find(fragment) != std::string::npos;
    });
}

void AtModem::on_bytes(const uint8_t* data, size_t size)
{
    keep(data, size);
    probe_text_.append(reinterpret_cast<const char*>(data), size);
    size_t end = 0;
    // Each "AT\r\n" gets one OK; end marks what has been answered, and that part is then erased.
    for (size_t at = probe_text_.find("AT\r\n"); at != std::string::npos;
         at = probe_text_.find("AT\r\n", end)) {
        send("\r\nOK\r\n");
        end = at + 4;
    }
    probe_text_.erase(0, end);
    // Only the last 64 characters are kept, enough to match a probe split across reads: "A" then
    // "T\r\n" still give one OK.
    if (probe_text_.size() > 64)
        probe_text_.erase(0, probe_text_.size() - 64);
}

bool AtModem::wait_download_requested(std::chrono::milliseconds timeout)
{
    return wait_received("AT$MYDOWNLOAD=1\r\nAT+QDOWNLOAD=1\r\n", timeout);
}

bool Testbed::available()
{
    const char* preload = getenv("LD_PRELOAD");
    return preload && strstr(preload, "umockdev") != nullptr;
}

Testbed::Testbed(int readers)
{
    testbed_ = umockdev_testbed_new();
    // At least one reader, even when readers is zero or less.
    for (int i = 0; i < std::max(readers, 1); ++i) {
        auto reader = std::make_unique<Reader>();
        reader->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        readers_.push_back(std::move(reader));
    }
    // Threads start only once every reader and its eventfd exist.
    for (auto& reader : readers_)
        reader->thread = std::thread([this, r = reader.get()] { reader_loop(*r); });
}

Testbed::~Testbed()
{
    {
        std::lock_guard lock(mutex_);
        // Set under mutex_, where reader_loop reads it, and each reader is woken so that a poll
        // without a timeout returns.
        stopping_ = true;
    }
    for (auto& reader : readers_) {
        wake(*reader);
        reader->thread.join();
        close(reader->wake_fd);
    }
    g_object_unref(testbed_);
}

void Testbed::wake(Reader& reader)
{
    uint64_t one = 1;
    if (write(reader.wake_fd, &one, sizeof one) < 0)
        perror("devsim wake");
}

void Testbed::plug(const std::shared_ptr<Device>& device, const UsbPort& port)
{
    // Example: location "3-1" with no names gives usb device "3-1", interface "3-1:1.0" and a
    // ttyACM under it.
    device->port_ = port;
    std::string parent;
    std::string name;
    if (!port.location.empty()) {
        const std::string& usb_name = port.location;
        std::string vendor = hex4(port.vendor_id);
        std::string product = hex4(port.product_id);
        std::string speed = std::to_string(port.speed);
        std::vector<const gchar*> attributes = {"idVendor", vendor.c_str(), "idProduct",
                                                product.c_str(), "speed", speed.c_str(),
                                                "bDeviceClass", "00"};
        if (!port.product_name.empty()) {
            attributes.push_back("product");
            attributes.push_back(port.product_name.c_str());
        }
        attributes.push_back(nullptr);
        const gchar* usb_properties[] = {"DEVTYPE", "usb_device", nullptr};
        wait_for_event_room(testbed_);
        device->usb_syspath_ = take_string(umockdev_testbed_add_devicev(
            testbed_, "usb", usb_name.c_str(), nullptr, const_cast<gchar**>(attributes.data()),
            const_cast<gchar**>(usb_properties)));

        std::string interface = usb_name + ":1.0";
        std::vector<const gchar*> interface_attributes = {"bInterfaceNumber", "00"};
        if (!port.interface_name.empty()) {
            interface_attributes.push_back("interface");
            interface_attributes.push_back(port.interface_name.c_str());
        }
        interface_attributes.push_back(nullptr);
        const gchar* interface_properties[] = {"DEVTYPE", "usb_interface", nullptr};
        wait_for_event_room(testbed_);
        device->interface_syspath_ = take_string(umockdev_testbed_add_devicev(
            testbed_, "usb", interface.c_str(), device->usb_syspath_.c_str(),
            const_cast<gchar**>(interface_attributes.data()),
            const_cast<gchar**>(interface_properties)));
        parent = strip_sys(device->interface_syspath_);
        // next_tty_ numbers both kinds, so serial ports are ttyS100 and up.
        name = "ttyACM" + std::to_string(next_tty_++);
    } else {
        parent = "/devices/platform/serial8250";
        name = "ttyS" + std::to_string(100 + next_tty_++);
    }

    std::string tty = parent + "/tty/" + name;
    std::string description = "P: " + tty + "\nN: " + name + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" +
                              name + "\n";
    // Only serial ports without a location get a type attribute.
    if (port.location.empty())
        description += "A: type=" + std::to_string(port.serial_type) + "\n";
    GError* error = nullptr;
    wait_for_event_room(testbed_);
    if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), &error)) {
        std::string message = error ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("devsim: cannot add " + name + ": " + message);
    }
    device->tty_syspath_ = "/sys" + tty;
    device->node_ = "/dev/" + name;
    // The master end of the pseudo-terminal the testbed made for the node; the reader reads from
    // it what is written to the node.
    int master = umockdev_testbed_get_dev_fd(testbed_, device->node_.c_str());
    if (master < 0)
        throw std::runtime_error("devsim: no pseudo-terminal for " + name);
    Reader* reader;
    {
        std::lock_guard lock(mutex_);
        device->master_fd_ = master;
        // Readers are assigned round robin. The reader's map holds a shared_ptr to the device
        // while it is plugged.
        reader = readers_[next_reader_++ % readers_.size()].get();
        reader->devices[master] = device;
        reader_of_[device.get()] = reader;
    }
    // Woken so the reader rebuilds its poll list with the new descriptor.
    wake(*reader);
}

void Testbed::unplug(Device& device)
{
    // A device that is not plugged, or already unplugged, is left alone.
    if (device.master_fd_ < 0)
        return;
    Reader* reader;
    {
        std::lock_guard lock(mutex_);
        reader = reader_of_[&device];
        reader_of_.erase(&device);
        reader->devices.erase(device.master_fd_);
        // From here on, neither the reader nor send uses the descriptor.
        device.master_fd_ = -1;
    }
    wake(*reader);
    wait_for_event_room(testbed_);
    // The remove uevent goes out before the tty node is removed.
    umockdev_testbed_uevent(testbed_, device.tty_syspath_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, device.tty_syspath_.c_str());
    // Children first: the testbed leaves their bus links behind otherwise.
    if (!device.interface_syspath_.empty())
        umockdev_testbed_remove_device(testbed_, device.interface_syspath_.c_str());
    if (!device.usb_syspath_.empty())
        umockdev_testbed_remove_device(testbed_, device.usb_syspath_.c_str());
}

// A terminal with no one at the engine's side reports a hang-up at once; it
// sits out the poll for a while so that it neither spins nor delays the
// devices that do have data.
void Testbed::reader_loop(Reader& reader)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto HANG_UP_PAUSE = std::chrono::milliseconds(5);
    pthread_setname_np(pthread_self(), "devsim-reader");
    std::vector<uint8_t> buffer(65536);
    // Descriptors that reported a hang-up, each with the time until which it stays out of the
    // poll.
    std::map<int, Clock::time_point> paused;
    for (;;) {
        std::vector<pollfd> fds{{reader.wake_fd, POLLIN, 0}};
        Clock::time_point now = Clock::now();
        std::erase_if(paused, [&](const auto& entry) { return entry.second <= now; });
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            for (const auto& entry : reader.devices)
                if (!paused.count(entry.first))
                    fds.push_back({entry.first, POLLIN, 0});
        }
        // With none paused, the poll waits for data or a wake; otherwise it returns after 5 ms to
        // readmit them.
        int timeout = paused.empty() ? -1 : static_cast<int>(HANG_UP_PAUSE.count());
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            return;
        if (fds[0].revents) {
            uint64_t count;
            // The eventfd is drained so that it does not stay readable.
            while (read(reader.wake_fd, &count, sizeof count) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) {
                // Events without POLLIN, such as a hang-up, pause the descriptor for 5 ms.
                if (fds[i].revents != 0)
                    paused[fds[i].fd] = Clock::now() + HANG_UP_PAUSE;
                continue;
            }
            // The shared_ptr is copied under the lock, so an unplug during on_bytes cannot free
            // the device.
            std::shared_ptr<Device> device;
            {
                std::lock_guard lock(mutex_);
                auto it = reader.devices.find(fds[i].fd);
                if (it != reader.devices.end())
                    device = it->second;
            }
            if (!device)
                continue;
            ssize_t count = read(fds[i].fd, buffer.data(), buffer.size());
            if (count > 0)
                device->on_bytes(buffer.data(), static_cast<size_t>(count));
        }
    }
}

}  // namespace devsim
