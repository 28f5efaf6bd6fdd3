#include "port_slots.h"

#include <QGridLayout>
#include <QLabel>

namespace {

constexpr int ROWS = PORT_COUNT / 2;

}  // namespace

PortSlots::PortSlots(QWidget* parent) : QGroupBox(parent)
{
    auto* grid = new QGridLayout(this);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    for (int port = 1; port <= PORT_COUNT; ++port) {
        int row = (port - 1) % ROWS;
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
    }
    grid->setColumnMinimumWidth(3, 16);
    grid->setColumnStretch(2, 1);
    grid->setColumnStretch(6, 1);
}

void PortSlots::set_port_text(int port, const QString& text)
{
    if (valid(port))
        text_box(port)->setText(text);
}

void PortSlots::set_port_detail(int port, const QString& text)
{
    if (!valid(port))
        return;
    text_box(port)->setToolTip(text);
    bar(port)->setToolTip(text);
}

void PortSlots::set_port_bar_pos(int port, int position)
{
    if (valid(port))
        bar(port)->set_pos(position);
}

void PortSlots::set_port_bar_color(int port, const QColor& color)
{
    if (valid(port))
        bar(port)->set_bar_color(color);
}

void PortSlots::set_port_bar_color_pos(int port, int position, const QColor& color)
{
    if (!valid(port))
        return;
    bar(port)->set_bar_color(color);
    bar(port)->set_pos(position);
}

QColor PortSlots::highlight() const
{
    return palette().color(QPalette::Highlight);
}

QLineEdit* PortSlots::text_box(int port) const
{
    return valid(port) ? text_boxes_[static_cast<size_t>(port - 1)] : nullptr;
}

TextProgressBar* PortSlots::bar(int port) const
{
    return valid(port) ? bars_[static_cast<size_t>(port - 1)] : nullptr;
}
