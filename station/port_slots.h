// The twenty port slots of the main window: a label, a status text box and a
// progress bar each; ports 1 to 10 in the left column, 11 to 20 in the right.
// The setters ignore a port outside 1 to 20.
#pragma once

#include "station_config.h"
#include "text_progress_bar.h"

#include <QColor>
#include <QGroupBox>
#include <QLineEdit>

#include <array>

class PortSlots : public QGroupBox {
    Q_OBJECT
public:
    explicit PortSlots(QWidget* parent = nullptr);

    void set_port_text(int port, const QString& text);
    // Shown when the pointer rests on the slot (the reason of a failure).
    void set_port_detail(int port, const QString& text);
    void set_port_bar_pos(int port, int position);
    // Shown at the bar's next repaint.
    void set_port_bar_color(int port, const QColor& color);
    void set_port_bar_color_pos(int port, int position, const QColor& color);

    QColor highlight() const;
    QLineEdit* text_box(int port) const;
    TextProgressBar* bar(int port) const;

private:
    static bool valid(int port) { return port >= 1 && port <= PORT_COUNT; }

    std::array<QLineEdit*, PORT_COUNT> text_boxes_{};
    std::array<TextProgressBar*, PORT_COUNT> bars_{};
};
