/*
 * Draws a progress bar as two rectangles split at the filled width, then the centred text twice,
 * each time clipped to one side and in the opposite colour, so the text stays readable over both
 * parts. set_pos repaints only when the filled width in pixels changes, keeping that width in
 * bar_width_, and resizeEvent resets it so the next set_pos always repaints.
 */
#include "text_progress_bar.h"

#include <QPainter>
#include <QPalette>

#include <algorithm>

TextProgressBar::TextProgressBar(QWidget* parent) : QWidget(parent)
{
    // Every pixel is painted; nothing is erased first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The text colours are the bar colours swapped, so text over the filled part contrasts with it
    // and text over the empty part contrasts with that.
    QPalette colors = palette();
    bar_color_ = colors.color(QPalette::Highlight);
    background_color_ = colors.color(QPalette::Base);
    empty_text_color_ = colors.color(QPalette::Highlight);
    filled_text_color_ = colors.color(QPalette::Base);
}

int TextProgressBar::filled_width(int width) const
{
    if (minimum_ >= maximum_)
        return 0;
    // For example, range 0..200, position 50 and width 300 give 0.25 and 75 pixels; position 250
    // gives 375, which the clamp limits to 300.
    double fraction = static_cast<double>(position_ - minimum_) / (maximum_ - minimum_);
    return static_cast<int>(std::clamp(width * fraction, 0.0, static_cast<double>(width)));
}

int TextProgressBar::set_pos(int position)
{
    int old = position_;
    position_ = position;
    int width = filled_width(this->width());
    // The cached width is -1 after a resize and the result is never below 0, so the first set_pos
    // after a resize always repaints.
    if (width != bar_width_) {
        bar_width_ = width;
        repaint();
    }
    return old;
}

void TextProgressBar::set_range(int minimum, int maximum)
{
    minimum_ = minimum;
    maximum_ = maximum;
}

void TextProgressBar::set_show_text(bool show)
{
    if (show == show_text_)
        return;
    show_text_ = show;
    update();
}

void TextProgressBar::set_text(const QString& text)
{
    if (text == text_)
        return;
    text_ = text;
    update();
}

QString TextProgressBar::shown_text() const
{
    if (!text_.isEmpty())
        return text_;
    // This is reached only from paintEvent after the range check, so the divisor is positive. The
    // percentage is truncated and not clamped: position 37 of 0..200 shows "18%", and position 250
    // shows "125%".
    double fraction = static_cast<double>(position_ - minimum_) / (maximum_ - minimum_);
    return QStringLiteral("%1%").arg(static_cast<int>(fraction * 100.0));
}

void TextProgressBar::paintEvent(QPaintEvent*)
{
    if (minimum_ >= maximum_)
        return;
    QPainter painter(this);
    QRect all = rect();
    QRect filled = all;
    filled.setWidth(filled_width(all.width()));
    QRect empty = all;
    empty.setLeft(all.left() + filled.width());
    painter.fillRect(filled, bar_color_);
    painter.fillRect(empty, background_color_);
    if (!show_text_)
        return;
    QString text = shown_text();
    int flags = Qt::AlignCenter | Qt::TextSingleLine;
    painter.setClipRect(filled);
    painter.setPen(filled_text_color_);
    painter.drawText(all, flags, text);
    painter.setClipRect(empty);
    painter.setPen(empty_text_color_);
    painter.drawText(all, flags, text);
}

void TextProgressBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Forces the next set_pos to repaint, since the width the cache was computed for has changed.
    bar_width_ = -1;
}
