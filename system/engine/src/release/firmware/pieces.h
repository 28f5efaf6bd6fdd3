// The pieces of one flashed image on their way into the firmware stream: each
// sparse piece, in its own temporary file, is compressed by the LZMA file tool
// on one of a few worker threads while the next pieces are made, and comes
// back in the order it went in. At most a small window of pieces is in
// flight, so the memory and temporary files held stay bounded whatever the
// image's size.
#pragma once

#include "core/unique_fd.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// True when an LZMA file of `compressed` bytes replaces a piece of `piece`
// bytes: at most 80 % of it (integer division).
bool release_firmware_keeps_lzma(uint64_t piece, uint64_t compressed);

class FirmwarePieces {
public:
    // Without `lzma` each piece comes back as it went in. With it, pieces
    // are compressed on up to `threads` threads (none: on the caller's).
    FirmwarePieces(bool lzma, unsigned threads);
    ~FirmwarePieces();  // drops the pieces in flight, once their workers let go
    FirmwarePieces(const FirmwarePieces&) = delete;
    FirmwarePieces& operator=(const FirmwarePieces&) = delete;

    // Room for one more piece in the window.
    bool has_room() const { return slots_.size() < window_; }
    bool empty() const { return slots_.empty(); }

    // Adds the next piece: a sparse image in a file of its own.
    void add(UniqueFd piece);
    // The oldest piece: its LZMA file when that is kept, else the piece
    // itself; invalid after an "error: ..." line when the compression failed.
    UniqueFd take();

private:
    struct Slot {
        UniqueFd piece;
        UniqueFd compressed;
        bool done = false;
        bool ok = false;
    };

    static void compress(Slot& slot);
    void work();

    bool lzma_;
    size_t window_;
    std::deque<std::unique_ptr<Slot>> slots_;  // in order; only the caller's thread changes it
    std::deque<Slot*> waiting_;                // not yet taken by a worker
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable slot_done_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};
