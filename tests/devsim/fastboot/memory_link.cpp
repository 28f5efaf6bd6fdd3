/*
 * Connects a host-side Transport to a FastbootDevice in memory: host writes queue packets in
 * inbox_, a worker thread started by the constructor hands each to the device's receive() and
 * queues the replies in outbox_, and each host read takes one reply packet. One mutex guards both
 * queues and the flags; to_device_ wakes the worker, to_host_ wakes readers and drain(). The
 * destructor stops and joins the worker, and each transport from open() holds a reference to the
 * link, so the link must outlive them.
 */
#include "memory_link.h"

#include <algorithm>
#include <cstring>

namespace devsim {

namespace {

class MemoryTransport : public Transport {
public:
    explicit MemoryTransport(MemoryLink& link) : link_(link) {}
    int32_t read(void* data, uint32_t length) override { return link_.host_read(data, length); }
    int32_t write(const void* data, uint32_t length) override { return link_.host_write(data, length); }
    int32_t close() override { return 0; }
    int32_t send_disconnect() override
    {
        // Sends the disconnect command through the normal write path after a 30 ms pause, so the
        // device handles it like any other command.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        link_.host_write("disconnect", 10);
        return 0;
    }

private:
    MemoryLink& link_;
};

constexpr char NO_RESPONSE[] = "FAILno response";

}  // namespace

MemoryLink::MemoryLink(FastbootDevice& device, std::chrono::milliseconds silence)
    : device_(device), silence_(silence), worker_([this] { serve(); })
{
}

MemoryLink::~MemoryLink()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    to_device_.notify_all();
    worker_.join();
}

std::unique_ptr<Transport> MemoryLink::open()
{
    return std::make_unique<MemoryTransport>(*this);
}

void MemoryLink::unplug()
{
    {
        std::lock_guard lock(mutex_);
        gone_ = true;
    }
    to_host_.notify_all();
}

bool MemoryLink::gone() const
{
    std::lock_guard lock(mutex_);
    return gone_;
}

// Waits until the worker has taken every packet and finished the last one, so a test can then
// inspect the device.
void MemoryLink::drain()
{
    std::unique_lock lock(mutex_);
    to_host_.wait(lock, [this] { return inbox_.empty() && !serving_; });
}

std::vector<uint32_t> MemoryLink::write_lengths() const
{
    std::lock_guard lock(mutex_);
    return write_lengths_;
}

// Waits up to silence_ for a reply; a longer reply is cut to length and its rest dropped. On
// timeout the link marks itself gone and returns FAILno response once; later reads return 0.
int32_t MemoryLink::host_read(void* data, uint32_t length)
{
    std::unique_lock lock(mutex_);
    to_host_.wait_for(lock, silence_, [this] { return !outbox_.empty() || gone_; });
    if (!outbox_.empty()) {
        std::string reply = std::move(outbox_.front());
        outbox_.pop_front();
        size_t count = std::min<size_t>(reply.size(), length);
        memcpy(data, reply.data(), count);
        return static_cast<int32_t>(count);
    }
    if (gone_)
        return 0;
    gone_ = true;  // the link gives up on a silent device
    size_t count = std::min<size_t>(sizeof NO_RESPONSE - 1, length);
    memcpy(data, NO_RESPONSE, count);
    return static_cast<int32_t>(count);
}

int32_t MemoryLink::host_write(const void* data, uint32_t length)
{
    // TRANSPORT_BULK_MARK bits are stripped for the byte count, while write_lengths_ keeps the raw
    // length. Once gone, writes report success but are dropped.
    uint32_t count = length & ~TRANSPORT_BULK_MARK;
    std::lock_guard lock(mutex_);
    write_lengths_.push_back(length);
    if (gone_)
        return static_cast<int32_t>(count);
    auto* bytes = static_cast<const uint8_t*>(data);
    inbox_.emplace_back(bytes, bytes + count);
    to_device_.notify_one();
    return static_cast<int32_t>(count);
}

void MemoryLink::serve()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        to_device_.wait(lock, [this] { return stopping_ || !inbox_.empty(); });
        if (stopping_)
            return;
        Bytes packet = std::move(inbox_.front());
        inbox_.pop_front();
        serving_ = true;
        // Unlocked while the device works so the host can keep writing; serving_ keeps drain()
        // waiting meanwhile.
        lock.unlock();
        std::vector<std::string> replies = device_.receive(packet.data(), packet.size());
        bool unplugged = device_.unplugged();
        lock.lock();
        serving_ = false;
        to_host_.notify_all();
        // Replies are dropped if the link went away while the device was working.
        if (gone_)
            continue;
        for (std::string& reply : replies) {
            // A DATA reply with a staged upload is followed at once by the payload as its own
            // packet, ahead of OKAY.
            bool data = reply.rfind("DATA", 0) == 0 && device_.has_upload();
            outbox_.push_back(std::move(reply));
            if (data) {
                Bytes upload = device_.take_upload();
                outbox_.emplace_back(upload.begin(), upload.end());
            }
        }
        // Set only after queueing, so the host still reads the last replies of a device that
        // unplugged itself.
        gone_ = unplugged;
        to_host_.notify_all();
    }
}

}  // namespace devsim
