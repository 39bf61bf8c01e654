#pragma once
// The chart of the videos made, failed and skipped as duplicates, per hour over the last 24
// hours or per day over the last 30 days. It is laid out once, as plain values in whole pixels
// (the scale with its round ticks, the labels that fit, each bar's rectangle), and that layout
// is drawn twice with what the program has anyway: as SVG text for the status page
// (chart_svg) and with QPainter in the window "生产记录" (app/ui/chart_view.h). No chart
// library is involved, so both drawings agree by construction.

#include "fs/record_query.h"

#include <functional>
#include <string>
#include <vector>

namespace xq {

enum class ChartSpan { hours, days };
// Stacked from the bottom in this order.
enum class ChartSeries { made, failed, duplicates };
inline constexpr int kChartSeriesCount = 3;

struct ChartSeriesStyle {
    const char* key; // "made", "failed", "duplicates": the SVG's class names
    const char* colour; // "#rrggbb"
};
const ChartSeriesStyle& chart_series_style(ChartSeries series);

struct ChartRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ChartRect&) const = default;
};

// One series' part of one bucket's bar; only parts with a count are laid out.
struct ChartBar {
    int bucket = 0; // index into the buckets, oldest first
    ChartSeries series = ChartSeries::made;
    int count = 0;
    ChartRect rect;
};

// A line of the scale: its value, where it lies and its text.
struct ChartTick {
    int value = 0;
    int y = 0;
    std::string text;
};

// The label under a bucket ("14" for an hour, "12-18" for a day), centred on `x`.
struct ChartLabel {
    int bucket = 0;
    int x = 0;
    std::string text;
};

// What the chart is laid out in: its size, the height of a line of text and how wide a text is
// (the window measures with its font; without a measure, digits of 0.6 font heights).
struct ChartFrame {
    int width = 720;
    int height = 260;
    int font_px = 12;
    std::function<int(const std::string&)> text_width;
};

struct ChartLayout {
    ChartSpan span = ChartSpan::hours;
    int width = 0;
    int height = 0;
    int font_px = 12;
    ChartRect plot; // where the bars stand; the scale's 0 is its bottom edge
    int top = 1; // the scale's highest value, a whole number of steps
    int step = 1; // between ticks: 1, 2 or 5 times a power of ten
    std::vector<ChartTick> ticks; // 0 to `top`, bottom first
    std::vector<ChartLabel> labels; // the labels that fit, oldest first; the newest bucket always
    int label_every = 1; // one label per this many buckets
    int label_baseline = 0; // the y of the labels' baseline
    std::vector<ChartBar> bars; // oldest bucket first, then made, failed, duplicates
    std::vector<std::string> starts; // each bucket's start, as the record names it
};

// The step between whole-number ticks for a highest value of `highest`: the smallest of 1, 2,
// 5, 10, 20, 50, … that needs at most `most_intervals` intervals.
int chart_step(int highest, int most_intervals);

// Lays out `buckets` (oldest first) in `frame`.
ChartLayout lay_out_chart(const std::vector<PassBucket>& buckets, ChartSpan span, const ChartFrame& frame);

// The layout as one SVG element (UTF-8) that scales to the width of its container (viewBox,
// width 100%), each bar titled with its bucket, series and count. `id` and `label` are ASCII.
std::string chart_svg(const ChartLayout& layout, const std::string& id, const std::string& label);

// UTF-8 text as HTML and SVG show it literally, in content and in quoted attribute values.
std::string markup_text(const std::string& utf8);

} // namespace xq
