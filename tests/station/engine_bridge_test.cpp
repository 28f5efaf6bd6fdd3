// The bridge from the engine's delivery thread to the GUI thread.
#include "engine_bridge.h"
#include "station_support.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <thread>
#include <vector>

namespace {

// Each round sends a device event, a log line and a null. Only the 500 device events and the
// closing init event are expected through event_arrived.
TEST(EngineBridge, HandsTheStationsEventsToTheGuiThreadInArrivalOrder)
{
    constexpr int COUNT = 500;
    EngineBridge bridge;
    std::vector<QString> locations;
    bool all_on_gui_thread = true;
    QObject::connect(&bridge, &EngineBridge::event_arrived, [&](const EngineEvent& event, EngineBridge::Clock::duration) {
        all_on_gui_thread = all_on_gui_thread && QThread::currentThread() == bridge.thread();
        locations.push_back(event.location);
    });
    std::thread engine([] {
        for (int i = 0; i < COUNT; ++i) {
            QJsonObject device{{"event", 6}, {"displayName", "d"}, {"locationInfo", QString::number(i)}};
            EngineBridge::callback(QJsonDocument(device).toJson().constData(), 0);
            EngineBridge::callback(R"({"event": 0, "message": "a log line"})", 0);
            EngineBridge::callback(nullptr, 0);
        }
        EngineBridge::callback(R"({"event": 1, "commands": []})", 0);
    });
    engine.join();
    // Nothing has been delivered yet because delivery runs on the GUI thread's event loop, which
    // has not been pumped.
    EXPECT_TRUE(locations.empty());
    // 501 means COUNT device events plus the final init event; log lines and null calls add none.
    ASSERT_TRUE(wait_until([&] { return locations.size() == COUNT + 1; }));
    // Pumping further shows no extra deliveries arrive after the expected count.
    pump_events(20);
    ASSERT_EQ(locations.size(), size_t(COUNT + 1));
    // Only the device events carry locations 0 to 499; the last entry comes from the init event
    // and is not checked.
    for (int i = 0; i < COUNT; ++i)
        ASSERT_EQ(locations[static_cast<size_t>(i)], QString::number(i));
    EXPECT_TRUE(all_on_gui_thread);
}

}  // namespace
