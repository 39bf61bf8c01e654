/*
 * Turns counts per time bucket into whole-pixel geometry, then turns that geometry into SVG text.
 * The layout works in a fixed order because each part needs the one before: the highest bucket
 * sets the scale, the width of the tick texts sets the left edge of the plot, the label widths set
 * the right edge, and only then can columns, labels and bars be placed. The SVG writer computes no
 * scale of its own; it reads the finished layout, styles the bars from the constant table here and
 * escapes outside text through markup_text.
 */
#include "app/chart_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace xq {
namespace {

// Indexed by the value of ChartSeries, so the rows must keep the enum's order. Keys and colours go
// into the SVG unescaped and must stay free of markup characters.
constexpr ChartSeriesStyle kStyles[kChartSeriesCount] = {
    { "made", "#2e7d32" },
    { "failed", "#c62828" },
    { "duplicates", "#9e9e9e" },
};

// "14" of "2026-12-18 14", "12-18" of "2026-12-18".
std::string label_of(const std::string& start, ChartSpan span)
{
    // The positions just past "2026-12-18 " and "2026-". A start too short to have that part is
    // shown whole, as substr throws for a position past the end.
    const size_t from = span == ChartSpan::hours ? 11 : 5;
    return start.size() > from ? start.substr(from) : start;
}

int count_of(const PassBucket& bucket, ChartSeries series)
{
    switch (series) {
    case ChartSeries::made:
        return bucket.counts.made;
    case ChartSeries::failed:
        return bucket.counts.failed;
    case ChartSeries::duplicates:
        return bucket.counts.duplicates;
    }
    // Reached only by a value outside the enum; with 0 the layout draws no bar for it.
    return 0;
}

// `value` of `top` as pixels of `span`, rounded.
int scaled(std::int64_t value, int top, int span)
{
    // The product is taken in 64 bits, and adding half of `top` first makes the division round to
    // nearest: 7 of 10 over 232 pixels is (1624 + 5) / 10 = 162. `top` must not be 0.
    return static_cast<int>((value * span + top / 2) / top);
}

std::string num(int value)
{
    return std::to_string(value);
}

} // namespace

const ChartSeriesStyle& chart_series_style(ChartSeries series)
{
    return kStyles[static_cast<int>(series)];
}

int chart_step(int highest, int most_intervals)
{
    // At least one interval is allowed, so the search ends at the latest when a step reaches
    // `highest`.
    const std::int64_t most = std::max(most_intervals, 1);
    for (std::int64_t power = 1;; power *= 10) {
        for (const std::int64_t factor : { 1, 2, 5 }) {
            const std::int64_t step = factor * power;
            // Intervals needed, rounded up. For 37 with at most 5: step 1 needs 37, 2 needs 19, 5
            // needs 8 and 10 needs 4, so the step is 10.
            if ((std::max(highest, 1) + step - 1) / step <= most) {
                return static_cast<int>(step);
            }
        }
    }
}

ChartLayout lay_out_chart(const std::vector<PassBucket>& buckets, ChartSpan span, const ChartFrame& frame)
{
    ChartLayout out;
    out.span = span;
    // Lower bounds for a window squeezed to nothing; a font height of 0 would also divide by zero
    // when the intervals are counted below.
    out.width = std::max(frame.width, 40);
    out.height = std::max(frame.height, 40);
    out.font_px = std::max(frame.font_px, 1);
    const int font = out.font_px;
    // The fallback counts bytes, which fits the digits and dashes shown here: "100" at 12 pixels
    // is 21.6, rounded up to 22.
    const auto width_of = [&](const std::string& text) {
        return frame.text_width ? frame.text_width(text)
                                : static_cast<int>(std::ceil(0.6 * font * static_cast<double>(text.size())));
    };

    // Rows: half a line above for the top tick's text, a line and a half below for the labels.
    const int plot_top = font / 2 + 2;
    // The default frame of 260 pixels with font 12 gives rows 8 to 240. The plot keeps at least
    // one pixel of height when the text alone would fill the frame.
    const int plot_bottom = std::max(out.height - font - font / 2 - 2, plot_top + 1);
    const int plot_height = plot_bottom - plot_top;

    // The scale: whole numbers at round steps, ticks at least two lines apart.
    int highest = 0;
    for (const PassBucket& bucket : buckets) {
        highest = std::max(highest, bucket.counts.made + bucket.counts.failed + bucket.counts.duplicates);
    }
    // With 232 rows and font 12 there is room for 9 intervals, cut to 5.
    out.step = chart_step(highest, std::clamp(plot_height / (2 * font), 1, 5));
    // The highest count rounded up to a whole step: 37 with step 10 gives 40. Without counts `top`
    // is still 1, which `scaled` needs as its divisor.
    out.top = std::max(1, (std::max(highest, 1) + out.step - 1) / out.step) * out.step;
    int widest_tick = 0;
    for (int value = 0; value <= out.top; value += out.step) {
        ChartTick tick;
        tick.value = value;
        // Pixel rows grow downwards, so heights are subtracted from the bottom edge.
        tick.y = plot_bottom - scaled(value, out.top, plot_height);
        tick.text = num(value);
        widest_tick = std::max(widest_tick, width_of(tick.text));
        out.ticks.push_back(std::move(tick));
    }

    // Columns: the tick texts at the left; room at the right for half the newest label.
    std::vector<std::string> texts;
    int widest_label = 0;
    for (const PassBucket& bucket : buckets) {
        out.starts.push_back(bucket.start);
        texts.push_back(label_of(bucket.start, span));
        widest_label = std::max(widest_label, width_of(texts.back()));
    }
    const int plot_left = widest_tick + font / 2 + 2;
    const int plot_right = std::max(out.width - std::max(widest_label / 2, font / 2) - 2, plot_left + 1);
    out.plot = { plot_left, plot_top, plot_right - plot_left, plot_height };
    out.label_baseline = plot_bottom + font + 1;

    const int n = static_cast<int>(buckets.size());
    // No columns to place: the empty scale is still returned, and the divisions by `n` below are
    // not reached.
    if (n == 0) {
        return out;
    }
    const int plot_width = out.plot.width;
    // Each edge is computed from the whole width, so rounding errors do not add up, neighbouring
    // columns share an edge and edge(n) is exactly the right side of the plot.
    const auto edge = [&](int i) { return plot_left + scaled(i, n, plot_width); };

    // Labels counted back from the newest, as many as fit side by side with a gap.
    const double slot = static_cast<double>(plot_width) / n;
    const int needed = widest_label + font / 2;
    // Rounded up, since a label needing 42 pixels over slots of 22 must skip every second bucket.
    // Line up any change with the test below, which counts from the end: 30 buckets then label 29,
    // 27, down to 1.
    out.label_every = std::max(1, static_cast<int>(std::ceil(needed / std::max(slot, 0.001))));
    for (int i = 0; i < n; ++i) {
        if ((n - 1 - i) % out.label_every == 0) {
            out.labels.push_back({ i, (edge(i) + edge(i + 1)) / 2, texts[static_cast<size_t>(i)] });
        }
    }

    // Bars: each series stacked on the one below; a count is never less than a pixel high.
    for (int i = 0; i < n; ++i) {
        const int left = edge(i);
        const int right = edge(i + 1);
        // A sixth of the column stays free on each side: 22 pixels give gaps of 3 and a bar of 16.
        const int gap = std::max(1, (right - left) / 6);
        const int bar_x = left + gap;
        const int bar_width = std::max(1, right - left - 2 * gap);
        int lower = plot_bottom;
        std::int64_t sum = 0;
        for (int s = 0; s < kChartSeriesCount; ++s) {
            const auto series = static_cast<ChartSeries>(s);
            const int count = count_of(buckets[static_cast<size_t>(i)], series);
            if (count <= 0) {
                continue;
            }
            sum += count;
            // The running sum is scaled, not the single count, so the stack's height matches the
            // scale instead of collecting rounding errors. Where a small count rounds to no
            // height, `lower - 1` still gives it one pixel.
            const int upper = std::min(plot_bottom - scaled(sum, out.top, plot_height), lower - 1);
            out.bars.push_back({ i, series, count, { bar_x, upper, bar_width, lower - upper } });
            lower = upper;
        }
    }
    return out;
}

std::string chart_svg(const ChartLayout& layout, const std::string& id, const std::string& label)
{
    const ChartRect& plot = layout.plot;
    const std::string font = num(layout.font_px);
    // The viewBox carries the layout's own pixels, while the drawn size follows the container up
    // to one and a half times the layout's width, 1080 for 720.
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" id=\"" + markup_text(id)
        + "\" viewBox=\"0 0 " + num(layout.width) + " " + num(layout.height)
        + "\" width=\"100%\" preserveAspectRatio=\"xMidYMid meet\" "
          "style=\"display:block;height:auto;max-width:"
        + num(layout.width * 3 / 2) + "px\" font-family=\"sans-serif\" aria-label=\"" + markup_text(label)
        + "\">";
    for (const ChartTick& tick : layout.ticks) {
        svg += "<line x1=\"" + num(plot.x) + "\" y1=\"" + num(tick.y) + "\" x2=\"" + num(plot.x + plot.width)
            + "\" y2=\"" + num(tick.y) + "\" stroke=\"#e0e0e0\"/>";
        // Moving the baseline down by two fifths of the font height centres the digits on their
        // line. The text ends half a font height left of the plot, within the margin the layout
        // kept there.
        svg += "<text class=\"tick\" x=\"" + num(plot.x - layout.font_px / 2) + "\" y=\""
            + num(tick.y + layout.font_px * 2 / 5) + "\" font-size=\"" + font + "\" text-anchor=\"end\">"
            + markup_text(tick.text) + "</text>";
    }
    for (const ChartBar& bar : layout.bars) {
        const ChartSeriesStyle& style = chart_series_style(bar.series);
        // `bar.bucket` indexes `starts`, so the layout must hold a start for each bucket that has
        // a bar.
        const std::string& start = layout.starts[static_cast<size_t>(bar.bucket)];
        svg += "<rect class=\"" + std::string(style.key) + "\" x=\"" + num(bar.rect.x) + "\" y=\""
            + num(bar.rect.y) + "\" width=\"" + num(bar.rect.width) + "\" height=\"" + num(bar.rect.height)
            + "\" fill=\"" + style.colour + "\"><title>" + markup_text(start) + " " + style.key + " "
            + num(bar.count) + "</title></rect>";
    }
    for (const ChartLabel& text : layout.labels) {
        svg += "<text class=\"label\" x=\"" + num(text.x) + "\" y=\"" + num(layout.label_baseline)
            + "\" font-size=\"" + font + "\" text-anchor=\"middle\">" + markup_text(text.text) + "</text>";
    }
    // SVG paints in document order: drawn last, the dark base line covers the pale line of tick 0
    // and lies over the feet of the bars.
    const int bottom = plot.y + plot.height;
    svg += "<line x1=\"" + num(plot.x) + "\" y1=\"" + num(bottom) + "\" x2=\"" + num(plot.x + plot.width)
        + "\" y2=\"" + num(bottom) + "\" stroke=\"#555\"/></svg>";
    return svg;
}

std::string markup_text(const std::string& utf8)
{
    std::string out;
    out.reserve(utf8.size());
    // One pass over the input, so the ampersand of an entity just written is not escaped again.
    // The bytes of multi-byte UTF-8 characters are all above ASCII and pass through unchanged.
    for (const char c : utf8) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace xq
