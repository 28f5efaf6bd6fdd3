// The slots' progress bar: what it paints and when.
#include "station_support.h"
#include "text_progress_bar.h"

#include <gtest/gtest.h>

#include <QEvent>
#include <QImage>
#include <QPalette>

#include <cstdlib>

namespace {

class PaintCounter : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
    int paints = 0;
};

class TextProgressBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bar.resize(200, 20);
        bar.show();
        pump_events(50);
        bar.installEventFilter(&counter);
    }

    QImage image() { return bar.grab().toImage(); }

    // Columns [from, to) at `y` holding `color`.
    int count(const QImage& picture, int from, int to, int y, const QColor& color)
    {
        int n = 0;
        for (int x = from; x < to; ++x)
            n += picture.pixelColor(x, y) == color ? 1 : 0;
        return n;
    }

    static int distance(const QColor& a, const QColor& b)
    {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    }

    // Pixels of columns [from, to), all rows, nearer to `ink` than to `paper`:
    // text drawn in `ink` over `paper`.
    int ink(const QImage& picture, int from, int to, const QColor& ink_color, const QColor& paper)
    {
        int n = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = from; x < to; ++x)
                n += distance(picture.pixelColor(x, y), ink_color) < distance(picture.pixelColor(x, y), paper);
        return n;
    }

    TextProgressBar bar;
    PaintCounter counter;
    QColor highlight = bar.palette().color(QPalette::Highlight);
    QColor base = bar.palette().color(QPalette::Base);
};

TEST_F(TextProgressBarTest, PaintsFilledAndEmptyPartsWithTextInTheOtherColour)
{
    QImage fresh = image();
    EXPECT_EQ(count(fresh, 0, 200, 1, base), 200);
    // "0%" stands in the middle, in the bar colour over the empty bar.
    EXPECT_GT(ink(fresh, 80, 120, highlight, base), 0);
    EXPECT_EQ(ink(fresh, 0, 80, highlight, base), 0);

    bar.set_pos(50);
    QImage half = image();
    EXPECT_EQ(half.pixelColor(99, 1), highlight);
    EXPECT_EQ(half.pixelColor(100, 1), base);
    EXPECT_EQ(count(half, 0, 100, 1, highlight), 100);
    // The text "50%" is split by the bar's edge: background-coloured on the left.
    EXPECT_GT(ink(half, 70, 100, base, highlight), 0);
    EXPECT_GT(ink(half, 100, 130, highlight, base), 0);
    EXPECT_EQ(ink(half, 0, 70, base, highlight), 0);

    bar.set_pos(150);
    EXPECT_EQ(count(image(), 0, 200, 1, highlight), 200);
    bar.set_pos(-20);
    EXPECT_EQ(count(image(), 0, 200, 1, base), 200);
}

TEST_F(TextProgressBarTest, RepaintsOnlyWhenItsPicturesChange)
{
    EXPECT_EQ(bar.set_pos(40), 0);
    int after_move = counter.paints;
    EXPECT_EQ(after_move, 1);
    // A colour shows at the next repaint, not before.
    bar.set_bar_color(QColor(0, 215, 40));
    EXPECT_EQ(bar.set_pos(40), 40);
    pump_events(50);
    EXPECT_EQ(counter.paints, after_move);
    // The same filled width in pixels: no repaint either.
    bar.set_pos(40);
    pump_events(50);
    EXPECT_EQ(counter.paints, after_move);
    EXPECT_EQ(image().pixelColor(10, 1), QColor(0, 215, 40));

    int before_text = counter.paints;
    bar.set_text("X");
    pump_events(50);
    bar.set_text("X");
    pump_events(50);
    EXPECT_EQ(counter.paints, before_text + 1);
}

TEST_F(TextProgressBarTest, EmptyRangeDrawsNoBar)
{
    bar.set_range(5, 5);
    bar.set_pos(50);
    EXPECT_EQ(count(image(), 0, 200, 1, highlight), 0);
    bar.set_range(0, 100);
    bar.set_pos(100);
    EXPECT_EQ(count(image(), 0, 200, 1, highlight), 200);
}

}  // namespace
