// A progress bar that paints itself: the filled part in the bar colour, the
// rest in the background colour, and a centred text over both (the
// percentage, or a text set on the bar) in the background colour over the
// filled part and the bar colour over the rest.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class TextProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit TextProgressBar(QWidget* parent = nullptr);

    // Repaints at once when the filled width changes; returns the old position.
    int set_pos(int position);
    int pos() const { return position_; }
    void set_range(int minimum, int maximum);
    void set_show_text(bool show);
    // Shown at the next repaint.
    void set_bar_color(const QColor& color) { bar_color_ = color; }
    QColor bar_color() const { return bar_color_; }
    // Replaces the percentage when not empty.
    void set_text(const QString& text);
    QString text() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int filled_width(int width) const;
    QString shown_text() const;

    int position_ = 0;
    int maximum_ = 100;
    int minimum_ = 0;
    QString text_;
    bool show_text_ = true;
    int bar_width_ = -1;
    QColor bar_color_;
    QColor background_color_;
    QColor empty_text_color_;
    QColor filled_text_color_;
};
