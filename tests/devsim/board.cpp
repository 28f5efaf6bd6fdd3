#include "devsim/board.h"

#include <chrono>

namespace devsim {

namespace {

uint64_t now_ms()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

Board::Board(LinkDeviceKind kind) : port_(fastboot_), link_(kind)
{
    link_.set_port(&port_);
}

void Board::on_bytes(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> out;
    {
        std::lock_guard lock(mutex_);
        uint64_t now = now_ms();
        link_.receive(data, size, now);
        out = link_.take_output(now);
    }
    if (!out.empty())
        send(out.data(), out.size());
}

void Board::set_port(FastbootPort* port)
{
    std::lock_guard lock(mutex_);
    link_.set_port(port);
}

bool Board::wants_unplug()
{
    std::lock_guard lock(mutex_);
    return link_.unplug_due() || fastboot_.unplugged();
}

}  // namespace devsim
