/*
 * Draws the buckets as a bar chart and shows a bar's details under the mouse. The geometry is
 * worked out when the data or the size changes and kept in m_layout; painting and tooltips both
 * read that copy, so the areas that react to the mouse match the bars drawn.
 */
#include "app/ui/chart_view.h"

#include <QColor>
#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include <utility>

namespace xq {
namespace {

QColor colour_of(ChartSeries series)
{
    return QColor(QString::fromLatin1(chart_series_style(series).colour));
}

QString series_name(ChartSeries series)
{
    switch (series) {
    case ChartSeries::made:
        return QString::fromUtf8("成功");
    case ChartSeries::failed:
        return QString::fromUtf8("失败");
    case ChartSeries::duplicates:
        return QString::fromUtf8("重复");
    }
    return {};
}

QRect rect_of(const ChartRect& r)
{
    return { r.x, r.y, r.width, r.height };
}

} // namespace

ChartView::ChartView(QWidget* parent)
    : QWidget(parent)
{
    // Qt no longer clears the background before a paint, so paintEvent must cover the whole widget
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    lay_out();
}

// The layout is renewed before update(), which only schedules the paint that will read it.
void ChartView::set_buckets(std::vector<PassBucket> buckets, ChartSpan span)
{
    m_buckets = std::move(buckets);
    m_span = span;
    lay_out();
    update();
}

ChartFrame ChartView::frame() const
{
    const QFontMetrics metrics = fontMetrics();
    ChartFrame frame;
    frame.width = width();
    frame.height = height();
    frame.font_px = metrics.height();
    // The metrics are captured by copy, so the function stays usable after this method returns.
    frame.text_width = [metrics](const std::string& text) {
        return metrics.horizontalAdvance(QString::fromStdString(text));
    };
    return frame;
}

void ChartView::lay_out()
{
    m_layout = lay_out_chart(m_buckets, m_span, frame());
}

QSize ChartView::sizeHint() const
{
    return { 720, 260 };
}

QSize ChartView::minimumSizeHint() const
{
    // Eight text lines high: a font height of 16 gives 128 pixels.
    return { 240, 8 * fontMetrics().height() };
}

void ChartView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // No update() is needed, as Qt repaints the widget after a resize.
    lay_out();
}

bool ChartView::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        for (const ChartBar& bar : m_layout.bars) {
            if (rect_of(bar.rect).contains(help->pos())) {
                // Passing the bar's rectangle makes the tip go away once the mouse leaves that
                // bar. Its bucket number must be a valid index into the layout's starts.
                QToolTip::showText(help->globalPos(),
                    QString::fromStdString(m_layout.starts[static_cast<size_t>(bar.bucket)])
                        + QStringLiteral(" ") + series_name(bar.series) + QStringLiteral(" ")
                        + QString::number(bar.count),
                    this, rect_of(bar.rect));
                return true;
            }
        }
        // Between bars an old tip is hidden, and the ignored event may go on to the parent widget.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QWidget::event(event);
}

void ChartView::paintEvent(QPaintEvent*)
{
    const ChartLayout& layout = m_layout;
    QPainter painter(this);
    painter.fillRect(rect(), palette().base());
    const ChartRect& plot = layout.plot;
    const int font = layout.font_px;
    const QColor text = palette().text().color();

    // The scale: a light line at each tick, its value right-aligned before the plot.
    for (const ChartTick& tick : layout.ticks) {
        painter.setPen(QColor(0xe0, 0xe0, 0xe0));
        painter.drawLine(plot.x, tick.y, plot.x + plot.width, tick.y);
        painter.setPen(text);
        // The box is one font height tall and centred on the tick: with font 16, plot.x 40 and
        // tick.y 100 it spans x 0 to 32 and y 92 to 108, leaving half a font height before the
        // plot.
        painter.drawText(QRect(0, tick.y - font / 2, plot.x - font / 2, font),
            Qt::AlignRight | Qt::AlignVCenter, QString::fromStdString(tick.text));
    }
    for (const ChartBar& bar : layout.bars) {
        painter.fillRect(rect_of(bar.rect), colour_of(bar.series));
    }
    painter.setPen(text);
    const QFontMetrics metrics = fontMetrics();
    for (const ChartLabel& label : layout.labels) {
        const QString shown = QString::fromStdString(label.text);
        // Centred on label.x by hand, because this overload takes the left end and the baseline: a
        // text 30 wide at x 100 starts at 85.
        painter.drawText(label.x - metrics.horizontalAdvance(shown) / 2, layout.label_baseline, shown);
    }
    const int bottom = plot.y + plot.height;
    // Drawn last, so that the base line stays visible over the bars and tick lines.
    painter.setPen(QColor(0x55, 0x55, 0x55));
    painter.drawLine(plot.x, bottom, plot.x + plot.width, bottom);
}

} // namespace xq
