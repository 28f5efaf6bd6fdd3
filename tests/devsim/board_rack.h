// Many simulated boards on one testbed, each at its own USB location; a
// watcher unplugs a board once it asks to be unplugged.
#pragma once

#include "devsim/board.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devsim {

class BoardRack {
public:
    explicit BoardRack(Testbed& bed);
    ~BoardRack();
    BoardRack(const BoardRack&) = delete;
    BoardRack& operator=(const BoardRack&) = delete;

    // Makes a board for location "3-<index>"; set its faults, then plug it.
    // LINK_NETIF boards get the MAC 02:0d:5e:00:00:<index + 1>.
    std::shared_ptr<Board> add(LinkDeviceKind kind = LinkDeviceKind::SMUX);
    void plug(const std::shared_ptr<Board>& board);
    void plug_all();

    const std::vector<std::shared_ptr<Board>>& boards() const { return boards_; }
    static std::string location_of(size_t index);
    // The index of the board at a location; -1 for another.
    int index_of(const std::string& location) const;

private:
    void watch();

    Testbed& bed_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Board>> boards_;
    std::vector<bool> plugged_;
    std::atomic<bool> stopping_{false};
    std::thread watcher_;
};

}  // namespace devsim
