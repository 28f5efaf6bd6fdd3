// The twenty port slots of the main window: a label, a status text box and a
// progress bar each; ports 1 to 10 in the left column, 11 to 20 in the right.
// They show the slot model: its status text, its reason as the tool tip, its
// progress, and its colour state as the palette's highlight or green.
#pragma once

#include "slot_model.h"
#include "text_progress_bar.h"

#include <QColor>
#include <QGroupBox>
#include <QLineEdit>

#include <array>

inline const QColor SUCCESS_COLOR(0, 215, 40);

class PortSlots : public QGroupBox {
    Q_OBJECT
public:
    explicit PortSlots(const SlotModel& model, QWidget* parent = nullptr);

    QColor highlight() const;
    // Null outside 1 to 20.
    QLineEdit* text_box(int port) const;
    TextProgressBar* bar(int port) const;

private:
    void on_data_changed(const QModelIndex& top_left, const QModelIndex& bottom_right);
    // A bar's colour shows at its next repaint; its progress repaints it.
    void show_column(int port, int column);

    const SlotModel& model_;
    std::array<QLineEdit*, PORT_COUNT> text_boxes_{};
    std::array<TextProgressBar*, PORT_COUNT> bars_{};
};
