// Where a session's download thread and the loop meet: the receive queue
// the loop fills for the reader, and the waits of the sender's writes.
#include "link/link_internal.h"
#include "link/link_session.h"

#include <mutex>

namespace {

const uint8_t FAIL_NO_RESPONSE[] = "FAILno response";

}  // namespace

void link_queue_packet(LinkSession* session, bool more, const uint8_t* bytes, size_t length,
                       size_t excess)
{
    {
        std::lock_guard lock(session->lock);
        session->receive_queue.push_back(
            RxPacket{more, std::vector<uint8_t>(bytes, bytes + length), excess});
        session->queued_bytes += length;
    }
    session->receive_semaphore.post();
}

void smux_fail_no_response(LinkSession* session)
{
    // One is enough while the reader has not taken the last one.
    bool pending;
    {
        std::lock_guard lock(session->lock);
        pending = !session->receive_queue.empty();
    }
    if (!pending)
        link_queue_packet(session, false, FAIL_NO_RESPONSE, sizeof FAIL_NO_RESPONSE - 1);
    link_wake_writer(session);
}

void link_clear_receive_queue(LinkSession* session)
{
    std::lock_guard lock(session->lock);
    session->receive_queue.clear();
    session->queued_bytes = 0;
    session->leftover = {};
    session->leftover_offset = 0;
}

bool link_send_stopped(LinkSession* session)
{
    if (session->aborted || !link_layer_running())
        return true;
    std::lock_guard lock(session->lock);
    return !session->receive_queue.empty();
}

void link_writer_wait(LinkSession* session, bool waiting)
{
    std::lock_guard lock(session->lock);
    if (!waiting || !session->receive_queue.empty()) {
        session->reader_waiting = false;
    } else if (!session->reader_waiting) {
        session->reader_waiting = true;
        session->reader_waiting_since_ms = link_now();
    }
}

void link_wake_writer(LinkSession* session)
{
    if (session->writer)
        session->writer->wake();
    link_netif_wake(session);
}
