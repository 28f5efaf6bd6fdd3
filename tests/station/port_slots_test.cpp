// The slot model and the slots that show it.
#include "port_slots.h"
#include "slot_model.h"
#include "station_support.h"

#include <gtest/gtest.h>

namespace {

TEST(PortSlots, ShowWhatTheModelHolds)
{
    SlotModel model;
    model.set_status(4, "FAILED\n", "disk error");
    model.set_progress(4, 30);
    model.set_color(4, SlotModel::BarColor::SUCCESS);
    // The view is built after the model already holds state for port 4, so these checks expect
    // construction to read the rows that exist, not only later change signals.
    PortSlots view(model);
    // A view opened on a model with state shows it.
    EXPECT_EQ(view.text_box(4)->text(), "FAILED\n");
    EXPECT_EQ(view.text_box(4)->toolTip(), "disk error");
    EXPECT_EQ(view.bar(4)->toolTip(), "disk error");
    EXPECT_EQ(view.bar(4)->pos(), 30);
    EXPECT_EQ(view.bar(4)->bar_color(), SUCCESS_COLOR);

    view.show();
    // With the window shown, the view is expected to follow model edits made afterwards, while
    // ports 1 and 19, which were never set, stay at zero.
    pump_events(20);
    model.set_progress(20, 70);
    model.set_status(20, "DOWNLOAD...\n", "");
    model.set_color(4, SlotModel::BarColor::HIGHLIGHT);
    EXPECT_EQ(view.bar(20)->pos(), 70);
    EXPECT_EQ(view.text_box(20)->text(), "DOWNLOAD...\n");
    EXPECT_EQ(view.bar(4)->bar_color(), view.highlight());
    for (int port : {1, 19})
        EXPECT_EQ(view.bar(port)->pos(), 0) << port;
}

TEST(PortSlots, ModelSignalsOnlyChangesOfItsTwentySlots)
{
    SlotModel model;
    int signals_seen = 0;
    QObject::connect(&model, &SlotModel::dataChanged, [&] { ++signals_seen; });
    // Ports 0, 21 and -1 lie outside the model's slots, so none of these setters may emit
    // dataChanged.
    for (int port : {0, 21, -1}) {
        model.set_progress(port, 50);
        model.set_status(port, "FAILED\n", "x");
        model.set_color(port, SlotModel::BarColor::SUCCESS);
        model.set_port(port, "/dev/ttyACM0");
    }
    EXPECT_EQ(signals_seen, 0);
    model.set_progress(2, 50);
    model.set_progress(2, 50);
    model.set_status(2, "SUCCEEDED\n", "");
    model.set_status(2, "SUCCEEDED\n", "");
    // Only two signals are expected, because repeating set_progress or set_status with equal
    // values emits nothing; port 2 is row 1 of the model, as the next check reads.
    EXPECT_EQ(signals_seen, 2);
    EXPECT_EQ(model.data(model.index(1, SlotModel::PROGRESS)).toInt(), 50);
    EXPECT_EQ(model.rowCount(), PORT_COUNT);
}

}  // namespace
