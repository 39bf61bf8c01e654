#pragma once
// The chart of the window "生产记录" drawn with QPainter from the chart's layout
// (app/chart_layout.h), laid out again whenever the widget's size or buckets change: the same
// values the status page draws as SVG, at the window's own size and font. Hovering a bar
// names its bucket, series and count.

#include "app/chart_layout.h"

#include <QWidget>

#include <vector>

namespace xq {

class ChartView : public QWidget {
    Q_OBJECT
public:
    explicit ChartView(QWidget* parent = nullptr);

    void set_buckets(std::vector<PassBucket> buckets, ChartSpan span);
    const std::vector<PassBucket>& buckets() const { return m_buckets; }
    ChartSpan span() const { return m_span; }
    // The layout the widget draws now, for its present size.
    const ChartLayout& layout() const { return m_layout; }
    // The frame it lays out in: its size, its font's line height and text widths.
    ChartFrame frame() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void lay_out();

    std::vector<PassBucket> m_buckets;
    ChartSpan m_span = ChartSpan::hours;
    ChartLayout m_layout;
};

} // namespace xq
