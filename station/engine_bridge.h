// Carries engine events from the engine's delivery thread (a pool thread) to
// the GUI thread: the callback decodes each text and queues the events the
// station acts on; the GUI thread takes them in arrival order and emits
// event_arrived() for each, in slices short enough that painting and input go
// on between them. The callback never waits for the GUI thread, so the engine
// can be stopped from it at any time.
#pragma once

#include "engine_event.h"

#include <ovrix.h>

#include <QObject>

#include <chrono>
#include <deque>
#include <mutex>

class EngineBridge : public QObject {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    // The bridge that callback() feeds; one at a time.
    explicit EngineBridge(QObject* parent = nullptr);
    ~EngineBridge() override;

    // The callback to register with the engine; `user` is not used.
    static void callback(const char* text, int user);

signals:
    // On the bridge's thread, in arrival order; `waited` is the event's time
    // from the callback to its handling.
    void event_arrived(const EngineEvent& event, EngineBridge::Clock::duration waited);

private:
    struct Queued {
        EngineEvent event;
        Clock::time_point arrived;
    };

    void push(EngineEvent event);
    void drain();

    std::mutex mutex_;
    std::deque<Queued> queue_;
    bool drain_posted_ = false;
};
