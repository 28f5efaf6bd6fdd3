/*
 * Keeps a rack of boards, each plugged into the testbed at location "3-<index+1>". A watcher
 * thread checks every 10 ms for plugged boards that want unplugging and unplugs them. The watcher
 * starts in the constructor and is joined in the destructor, and mutex_ guards the boards and
 * their plugged flags.
 */
#include "devsim/board_rack.h"

#include <chrono>
#include <cstdlib>

namespace devsim {

BoardRack::BoardRack(Testbed& bed) : bed_(bed), watcher_([this] { watch(); }) {}

BoardRack::~BoardRack()
{
    stopping_ = true;
    watcher_.join();
}

std::string BoardRack::location_of(size_t index)
{
    return "3-" + std::to_string(index + 1);
}

int BoardRack::index_of(const std::string& location) const
{
    if (location.rfind("3-", 0) != 0)
        return -1;
    // atoi reads the number after "3-": "3-2" gives index 1, while "3-0" or "3-x" give -1 and are
    // rejected below.
    int index = std::atoi(location.c_str() + 2) - 1;
    std::lock_guard lock(mutex_);
    return index >= 0 && static_cast<size_t>(index) < boards_.size() ? index : -1;
}

std::shared_ptr<Board> BoardRack::add(LinkDeviceKind kind)
{
    std::lock_guard lock(mutex_);
    // The board number is split over the last two MAC bytes, so board 300 gets 01:2c.
    const uint8_t mac[6] = {0x02, 0x0d, 0x5e, 0, static_cast<uint8_t>((boards_.size() + 1) >> 8),
                            static_cast<uint8_t>(boards_.size() + 1)};
    boards_.push_back(std::make_shared<Board>(kind, mac));
    plugged_.push_back(false);
    return boards_.back();
}

void BoardRack::plug(const std::shared_ptr<Board>& board)
{
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < boards_.size(); ++i)
        if (boards_[i] == board && !plugged_[i]) {
            UsbPort port;
            port.location = location_of(i);
            bed_.plug(board, port);
            plugged_[i] = true;
        }
}

void BoardRack::plug_all()
{
    for (size_t i = 0; i < boards_.size(); ++i)
        plug(boards_[i]);
}

void BoardRack::watch()
{
    while (!stopping_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < boards_.size(); ++i)
            if (plugged_[i] && boards_[i]->wants_unplug()) {
                bed_.unplug(*boards_[i]);
                plugged_[i] = false;
            }
    }
}

}  // namespace devsim
