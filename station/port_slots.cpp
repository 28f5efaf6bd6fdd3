/*
 * Builds a grid with a label, a read-only text box and a progress bar for every port, and keeps
 * the widgets in arrays indexed by port minus one. Each port is filled from the slot model at
 * construction. It is filled again whenever the model reports changed data, one model column at a
 * time: status to the text, detail to both tool tips, colour to the bar colour, progress to the
 * bar position.
 */
#include "port_slots.h"

#include <QGridLayout>
#include <QLabel>

namespace {

// Half the ports go in each group; with twenty ports, port 13 lands on row 2 of the right-hand
// group.
constexpr int ROWS = PORT_COUNT / 2;

}  // namespace

PortSlots::PortSlots(const SlotModel& model, QWidget* parent) : QGroupBox(parent), model_(model)
{
    auto* grid = new QGridLayout(this);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    for (int port = 1; port <= PORT_COUNT; ++port) {
        int row = (port - 1) % ROWS;
        // Each group spans four grid columns (label, text, bar and an empty spacer), so the right
        // group starts at column 4.
        int column = (port - 1) / ROWS * 4;
        auto* label = new QLabel(QStringLiteral("PORT%1").arg(port), this);
        auto* text = new QLineEdit(this);
        text->setObjectName(QStringLiteral("port%1Text").arg(port));
        // Read-only rather than disabled, so that the text keeps its contrast.
        text->setReadOnly(true);
        text->setFocusPolicy(Qt::NoFocus);
        text->setFixedWidth(110);
        auto* bar = new TextProgressBar(this);
        bar->setObjectName(QStringLiteral("port%1Bar").arg(port));
        bar->setMinimumSize(300, 22);
        grid->addWidget(label, row, column);
        grid->addWidget(text, row, column + 1);
        grid->addWidget(bar, row, column + 2);
        text_boxes_[static_cast<size_t>(port - 1)] = text;
        bars_[static_cast<size_t>(port - 1)] = bar;
        // Fills the new widgets from the model's current row before any change arrives.
        for (int shown : {SlotModel::STATUS, SlotModel::DETAIL, SlotModel::COLOR, SlotModel::PROGRESS})
            show_column(port, shown);
    }
    // Column 3 is the gap between the groups; only the two bar columns stretch.
    grid->setColumnMinimumWidth(3, 16);
    grid->setColumnStretch(2, 1);
    grid->setColumnStretch(6, 1);
    connect(&model_, &SlotModel::dataChanged, this, &PortSlots::on_data_changed);
}

void PortSlots::on_data_changed(const QModelIndex& top_left, const QModelIndex& bottom_right)
{
    // Model rows are ports minus one, and every column in the changed block is shown.
    for (int row = top_left.row(); row <= bottom_right.row(); ++row)
        for (int column = top_left.column(); column <= bottom_right.column(); ++column)
            show_column(row + 1, column);
}

void PortSlots::show_column(int port, int column)
{
    QVariant value = model_.data(model_.index(port - 1, column));
    switch (column) {
    case SlotModel::STATUS:
        text_box(port)->setText(value.toString());
        break;
    case SlotModel::DETAIL:
        text_box(port)->setToolTip(value.toString());
        bar(port)->setToolTip(value.toString());
        break;
    case SlotModel::COLOR:
        bar(port)->set_bar_color(value.value<SlotModel::BarColor>() == SlotModel::BarColor::SUCCESS ? SUCCESS_COLOR
                                                                                                   : highlight());
        break;
    case SlotModel::PROGRESS:
        bar(port)->set_pos(value.toInt());
        break;
    default:
        break;
    }
}

QColor PortSlots::highlight() const
{
    return palette().color(QPalette::Highlight);
}

QLineEdit* PortSlots::text_box(int port) const
{
    return SlotModel::valid(port) ? text_boxes_[static_cast<size_t>(port - 1)] : nullptr;
}

TextProgressBar* PortSlots::bar(int port) const
{
    return SlotModel::valid(port) ? bars_[static_cast<size_t>(port - 1)] : nullptr;
}
