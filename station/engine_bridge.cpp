/*
 * The static callback reaches the one live bridge through a pointer with its own mutex. push()
 * appends under the queue's mutex and posts drain() only when none is pending. drain() takes one
 * event at a time under the lock and emits with the lock released, so a handler never runs while
 * the engine thread could be waiting on it.
 */
#include "engine_bridge.h"

#include <QMetaObject>

namespace {

// Handling stops for other work once a slice has taken this long.
constexpr auto SLICE = std::chrono::milliseconds(8);

// Held across push() in callback(), so a bridge being destroyed waits here until a push in
// progress has ended and is never freed mid-call.
std::mutex current_mutex;
EngineBridge* current = nullptr;

}  // namespace

EngineBridge::EngineBridge(QObject* parent) : QObject(parent)
{
    std::lock_guard lock(current_mutex);
    current = this;
}

EngineBridge::~EngineBridge()
{
    std::lock_guard lock(current_mutex);
    if (current == this)
        current = nullptr;
}

void EngineBridge::callback(const char* text, int)
{
    if (!text)
        return;
    std::optional<EngineEvent> event = decode_event(QByteArray(text));
    if (!event || !concerns_station(*event))
        return;
    std::lock_guard lock(current_mutex);
    if (current)
        current->push(std::move(*event));
}

void EngineBridge::push(EngineEvent event)
{
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(event), Clock::now()});
    if (drain_posted_)
        return;
    drain_posted_ = true;
    QMetaObject::invokeMethod(this, &EngineBridge::drain, Qt::QueuedConnection);
}

void EngineBridge::drain()
{
    Clock::time_point until = Clock::now() + SLICE;
    for (;;) {
        Queued item;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                drain_posted_ = false;
                return;
            }
            // Out of time with events left: drain_posted_ stays true and a fresh drain is queued,
            // so pushes in the meantime post nothing more.
            if (Clock::now() >= until) {
                QMetaObject::invokeMethod(this, &EngineBridge::drain, Qt::QueuedConnection);
                return;
            }
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        emit event_arrived(item.event, Clock::now() - item.arrived);
    }
}
