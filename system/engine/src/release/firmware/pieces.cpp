/*
 * Pieces go through an ordered window of slots. The caller's thread adds pieces and takes them
 * back oldest first. With LZMA and workers running, each worker pulls a slot from the waiting
 * queue, compresses it into a temporary file and marks it done under the mutex. take waits only
 * for the oldest slot, so later pieces may finish first but still leave in order. With LZMA but no
 * workers, take compresses on the caller's thread, and without LZMA each piece passes straight
 * through.
 */
#include "release/firmware/pieces.h"

#include "release/images/kinds/lzma_kind.h"

#include "core/files.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

namespace {

uint64_t file_size(int fd)
{
    struct stat st;
    // A failed fstat reads as size 0.
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

bool release_firmware_keeps_lzma(uint64_t piece, uint64_t compressed)
{
    // The percentage is split so that piece * 80 cannot overflow 64 bits. For example, piece 1050
    // gives 10 * 80 + 50 * 80 / 100 = 840, so an 840-byte LZMA file is kept and an 841-byte one is
    // not.
    return compressed <= piece / 100 * 80 + piece % 100 * 80 / 100;
}

FirmwarePieces::FirmwarePieces(bool lzma, unsigned threads) : lzma_(lzma), window_(1)
{
    if (!lzma)
        return;
    // Two pieces a worker: one being compressed, one made and waiting.
    window_ = threads > 1 ? 2 * size_t{threads} : 2;
    try {
        // If creation throws partway, workers_ keeps the threads already started. With none
        // started, add skips the waiting queue.
        for (unsigned i = 0; i < threads; ++i)
            workers_.emplace_back(&FirmwarePieces::work, this);
    } catch (const std::system_error&) {
        // Fewer threads than asked, or none: take() compresses on the caller's.
    }
}

FirmwarePieces::~FirmwarePieces()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Slots no worker has taken are dropped. A worker that is mid-compression finishes its
        // slot first, and the joins below wait for it, so slots_ is destroyed only after no worker
        // touches it.
        waiting_.clear();
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

void FirmwarePieces::compress(Slot& slot)
{
    slot.compressed = UniqueFd(tmpfile_fd());
    slot.ok = slot.compressed.valid() && release_lzma_compress(slot.piece.get(), slot.compressed.get());
}

void FirmwarePieces::work()
{
    for (;;) {
        Slot* slot = nullptr;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            // stopping_ wins over queued work, so pieces still waiting are abandoned.
            if (stopping_)
                return;
            slot = waiting_.front();
            waiting_.pop_front();
        }
        compress(*slot);  // the slot is this worker's until it is done
        {
            std::lock_guard lock(mutex_);
            // done is set under the mutex so that take's predicate sees it together with the
            // slot's finished files.
            slot->done = true;
        }
        slot_done_.notify_all();
    }
}

void FirmwarePieces::add(UniqueFd piece)
{
    auto slot = std::make_unique<Slot>();
    slot->piece = std::move(piece);
    Slot* added = slot.get();
    slots_.push_back(std::move(slot));
    if (!lzma_ || workers_.empty())
        return;
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(added);
    }
    work_ready_.notify_one();
}

UniqueFd FirmwarePieces::take()
{
    // At least one piece must have been added; write_pieces takes only when the window is full or
    // every piece is made.
    Slot& front = *slots_.front();
    if (lzma_ && workers_.empty()) {
        compress(front);
    } else if (lzma_) {
        std::unique_lock lock(mutex_);
        slot_done_.wait(lock, [&front] { return front.done; });
    }
    std::unique_ptr<Slot> slot = std::move(slots_.front());
    slots_.pop_front();
    if (!lzma_)
        return std::move(slot->piece);
    if (!slot->ok) {
        printf("error: the LZMA tool could not compress a piece.\n");
        return UniqueFd();
    }
    // Both sizes are read from the files themselves.
    if (release_firmware_keeps_lzma(file_size(slot->piece.get()), file_size(slot->compressed.get())))
        return std::move(slot->compressed);
    return std::move(slot->piece);
}
