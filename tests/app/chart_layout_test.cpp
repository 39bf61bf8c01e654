// The chart laid out as values (the scale's round ticks, the labels that fit, each bar's
// rectangle), the same layout as SVG text, and the status page that carries it.
#include "app/chart_layout.h"
#include "app/status_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xq {
namespace {

// Takes `start` in either form the chart uses, a day ("2026-12-18") or a day and hour ("2026-12-18
// 14"). Only the three counts a bar is stacked from are set; everything else in the bucket keeps
// its default.
PassBucket bucket(const std::string& start, int made, int failed, int duplicates)
{
    PassBucket out;
    out.start = start;
    out.counts.made = made;
    out.counts.failed = failed;
    out.counts.duplicates = duplicates;
    return out;
}

// Drops position and text, so that a whole scale compares with a plain list in one expectation,
// order and length included.
std::vector<int> values_of(const std::vector<ChartTick>& ticks)
{
    std::vector<int> out;
    for (const ChartTick& tick : ticks) {
        out.push_back(tick.value);
    }
    return out;
}

// 30 days up to 2026-12-18, the newest holding `highest` videos.
std::vector<PassBucket> thirty_days(int highest)
{
    std::vector<PassBucket> days;
    for (int i = 0; i < 30; ++i) {
        // The day runs on past the end of November: i = 11 gives 30 and stays "2026-11-30", i = 12
        // gives 31 and becomes "2026-12-01", i = 29 gives 48 and becomes "2026-12-18".
        const int day = 19 + i; // 11-19 … 12-18
        const std::string start = day <= 30
            ? "2026-11-" + std::to_string(day)
            : "2026-12-" + std::string(day - 30 < 10 ? "0" : "") + std::to_string(day - 30);
        // The earlier days cycle through 0, 1 and 2, so `highest` is the maximum of the month only
        // when it is at least 2.
        days.push_back(bucket(start, i == 29 ? highest : i % 3, 0, 0));
    }
    return days;
}

// The expected step is the smallest of 1, 2, 5, 10, 20 and so on that covers the highest count in
// at most five intervals. For 11, steps of 2 would need six intervals, so the step is 5 and the
// top 15. An empty chart still gets a top of 1, which keeps the scale from having no height.
TEST(ChartLayout, TicksAreWholeNumbersAtRoundSteps)
{
    const struct {
        int highest;
        int step;
        std::vector<int> ticks;
    } cases[] = {
        { 0, 1, { 0, 1 } },
        { 1, 1, { 0, 1 } },
        { 3, 1, { 0, 1, 2, 3 } },
        { 5, 1, { 0, 1, 2, 3, 4, 5 } },
        { 6, 2, { 0, 2, 4, 6 } },
        { 7, 2, { 0, 2, 4, 6, 8 } },
        { 11, 5, { 0, 5, 10, 15 } },
        { 22, 5, { 0, 5, 10, 15, 20, 25 } },
        { 30, 10, { 0, 10, 20, 30 } },
        { 99, 20, { 0, 20, 40, 60, 80, 100 } },
        { 1234, 500, { 0, 500, 1000, 1500 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.highest);
        // Five is the number of intervals the default frame has room for, so the bare step and the
        // step of the full layout below must agree.
        EXPECT_EQ(chart_step(c.highest, 5), c.step);
        const ChartLayout layout
            = lay_out_chart({ bucket("2026-12-18 14", c.highest, 0, 0) }, ChartSpan::hours, {});
        EXPECT_EQ(layout.step, c.step);
        EXPECT_EQ(layout.top, c.ticks.back());
        EXPECT_EQ(values_of(layout.ticks), c.ticks);
        for (const ChartTick& tick : layout.ticks) {
            EXPECT_EQ(tick.text, std::to_string(tick.value));
        }
        // The scale spans the plot: 0 at its bottom, the top value at its top.
        EXPECT_EQ(layout.ticks.front().y, layout.plot.y + layout.plot.height);
        EXPECT_EQ(layout.ticks.back().y, layout.plot.y);
    }
}

// Four hours in a small frame, every value worked out by hand: the scale, the labels and each
// series' part of each bar, stacked made, failed, duplicates from the bottom.
TEST(ChartLayout, BarsLabelsAndTicksOfASmallChart)
{
    ChartFrame frame;
    frame.width = 200;
    frame.height = 100;
    frame.font_px = 10;
    // A fixed six pixels per character replaces the default text measure, so the hand-worked
    // positions depend on no font.
    frame.text_width = [](const std::string& text) { return 6 * static_cast<int>(text.size()); };
    const ChartLayout layout
        = lay_out_chart({ bucket("2026-12-18 10", 2, 1, 0), bucket("2026-12-18 11", 0, 0, 0),
                            bucket("2026-12-18 12", 5, 0, 2), bucket("2026-12-18 13", 0, 1, 0) },
            ChartSpan::hours, frame);
    // The plot's right edge is 19 + 173 = 192 and its bottom 7 + 76 = 83; the tick, label and bar
    // positions below all follow from these.
    EXPECT_EQ(layout.plot, (ChartRect { 19, 7, 173, 76 }));
    // Highest 7 with room for three intervals: steps of 5.
    EXPECT_EQ(values_of(layout.ticks), (std::vector<int> { 0, 5, 10 }));
    std::vector<int> tick_ys;
    for (const ChartTick& tick : layout.ticks) {
        tick_ys.push_back(tick.y);
    }
    // Ten videos span 76 pixels, 7.6 each, so the tick at 5 lies 38 above the bottom: 83 - 38 =
    // 45.
    EXPECT_EQ(tick_ys, (std::vector<int> { 83, 45, 7 }));

    const struct {
        int bucket;
        int x;
        // Each hour has a slot of 173 / 4 = 43.25 pixels, and its label is centred on the bar: the
        // first bar starts at 26 and is 29 wide, so 26 + 29 / 2 = 40 in whole pixels. The hour
        // without videos has no bar but keeps its label.
        const char* text;
    } labels[] = { { 0, 40, "10" }, { 1, 84, "11" }, { 2, 127, "12" }, { 3, 170, "13" } };
    // Stops the test on a different size, since the loop indexes the layout by the expected table.
    ASSERT_EQ(layout.labels.size(), std::size(labels));
    for (size_t i = 0; i < std::size(labels); ++i) {
        EXPECT_EQ(layout.labels[i].bucket, labels[i].bucket);
        EXPECT_EQ(layout.labels[i].x, labels[i].x);
        EXPECT_EQ(layout.labels[i].text, labels[i].text);
    }
    EXPECT_EQ(layout.label_baseline, 94);

    const struct {
        int bucket;
        ChartSeries series;
        int count;
        // Heights are counts times 7.6, rounded: 2 videos give 15 and 1 gives 8, so the first
        // bar's parts start at 83 - 15 = 68 and 68 - 8 = 60. A series with a count of zero yields
        // no entry, so bucket 1 is absent altogether.
        ChartRect rect;
    } bars[] = {
        { 0, ChartSeries::made, 2, { 26, 68, 29, 15 } },
        { 0, ChartSeries::failed, 1, { 26, 60, 29, 8 } },
        { 2, ChartSeries::made, 5, { 113, 45, 29, 38 } },
        { 2, ChartSeries::duplicates, 2, { 113, 30, 29, 15 } },
        { 3, ChartSeries::failed, 1, { 156, 75, 29, 8 } },
    };
    ASSERT_EQ(layout.bars.size(), std::size(bars));
    for (size_t i = 0; i < std::size(bars); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(layout.bars[i].bucket, bars[i].bucket);
        EXPECT_EQ(layout.bars[i].series, bars[i].series);
        EXPECT_EQ(layout.bars[i].count, bars[i].count);
        EXPECT_EQ(layout.bars[i].rect, bars[i].rect);
    }

    // One video beside a thousand is still a pixel high, on top of the thousand.
    const ChartLayout tiny = lay_out_chart({ bucket("2026-12-18 10", 1000, 1, 0) }, ChartSpan::hours, frame);
    ASSERT_EQ(tiny.bars.size(), 2U);
    // The stack is 1001 high, and three intervals of 500 are the first round steps to cover it.
    EXPECT_EQ(tiny.top, 1500);
    // 76 * 1000 / 1500 is 50.67, rounded to 51; the single video would come to 0.05 pixels and is
    // raised to 1.
    EXPECT_EQ(tiny.bars[0].rect.height, 51);
    EXPECT_EQ(tiny.bars[1].rect.height, 1);
    EXPECT_EQ(tiny.bars[1].rect.y + 1, tiny.bars[0].rect.y);
}

// The 30 days' labels read "12-18"; as many as fit, counted back from today, never touching.
TEST(ChartLayout, DayLabelsAreThinnedToTheWidth)
{
    const struct {
        int width;
        // Distance in buckets between neighbouring labels, growing as the frame narrows.
        int every;
    } cases[] = { { 1600, 1 }, { 720, 2 }, { 390, 4 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        ChartFrame frame;
        frame.width = c.width;
        const ChartLayout layout = lay_out_chart(thirty_days(30), ChartSpan::days, frame);
        EXPECT_EQ(layout.label_every, c.every);
        ASSERT_FALSE(layout.labels.empty());
        // Counting back from the newest bucket means today is labelled at every width, while the
        // oldest label need not be bucket 0: with every fourth day it is bucket 1.
        EXPECT_EQ(layout.labels.back().bucket, 29);
        EXPECT_EQ(layout.labels.back().text, "12-18");
        // Skipping five characters removes the year and its hyphen, leaving month and day.
        EXPECT_EQ(layout.labels.front().text,
            layout.starts[static_cast<size_t>(layout.labels.front().bucket)].substr(5));
        // Whole division leaves out the incomplete step at the old end: 29 / 4 + 1 = 8 labels.
        EXPECT_EQ(layout.labels.size(), static_cast<size_t>((29 / c.every) + 1));
        // Estimated width of a five-character label at 0.6 of the font size per character, plus
        // one pixel; centres at least this far apart cannot overlap.
        const int width = static_cast<int>(0.6 * frame.font_px * 5 + 1);
        for (size_t i = 1; i < layout.labels.size(); ++i) {
            EXPECT_EQ(layout.labels[i].bucket - layout.labels[i - 1].bucket, c.every);
            EXPECT_GE(layout.labels[i].x - layout.labels[i - 1].x, width);
        }
        EXPECT_EQ(values_of(layout.ticks), (std::vector<int> { 0, 10, 20, 30 }));
    }
}

TEST(ChartLayout, TheSvgDrawsTheLayoutAndScalesToItsWidth)
{
    // The first hour is empty, so all three bars belong to hour 14, which is why one title prefix
    // serves the whole loop below. The stack of 3 + 1 + 2 = 6 also makes 6 the top tick.
    const ChartLayout layout = lay_out_chart(
        { bucket("2026-12-18 13", 0, 0, 0), bucket("2026-12-18 14", 3, 1, 2) }, ChartSpan::hours, {});
    const std::string svg = chart_svg(layout, "hours", "videos per hour");
    EXPECT_TRUE(svg.starts_with(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" id=\"hours\" viewBox=\"0 0 720 "
        "260\" width=\"100%\""))
        << svg;
    // With the width relative and no height given, the browser derives the height from the
    // viewBox; a fixed height would break that proportion.
    EXPECT_EQ(svg.find(" height=\"260\""), std::string::npos) << svg; // no fixed size
    EXPECT_TRUE(svg.ends_with("</svg>"));
    ASSERT_EQ(layout.bars.size(), 3U);
    for (const ChartBar& bar : layout.bars) {
        const ChartSeriesStyle& style = chart_series_style(bar.series);
        const std::string rect = "<rect class=\"" + std::string(style.key) + "\" x=\""
            + std::to_string(bar.rect.x) + "\" y=\"" + std::to_string(bar.rect.y) + "\" width=\""
            + std::to_string(bar.rect.width) + "\" height=\"" + std::to_string(bar.rect.height) + "\" fill=\""
            + style.colour + "\"><title>2026-12-18 14 " + style.key + " " + std::to_string(bar.count)
            + "</title></rect>";
        // The rectangle is compared as one string, so the order of its attributes is part of what
        // the test holds fixed.
        EXPECT_NE(svg.find(rect), std::string::npos) << rect << "\n" << svg;
    }
    for (const char* label : { ">13</text>", ">14</text>", ">0</text>", ">6</text>" }) {
        EXPECT_NE(svg.find(label), std::string::npos) << label;
    }
}

TEST(ChartLayout, TheStatusPageFitsAPhone)
{
    ProductionStatus status;
    status.day = "2026-12-18";
    for (int hour = 0; hour < 24; ++hour) {
        // Hours are padded to two digits, and only the last holds videos, so a single bar is
        // drawn.
        status.hours.push_back(
            bucket("2026-12-18 " + std::string(hour < 10 ? "0" : "") + std::to_string(hour),
                hour == 23 ? 2 : 0, 0, 0));
    }
    const std::string page = status_page_html(status);
    const size_t head_end = page.find("</head>");
    ASSERT_NE(head_end, std::string::npos);
    // A missing tag fails here too, because `npos` is greater than any position in the page.
    EXPECT_LT(page.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"), head_end)
        << page;
    EXPECT_NE(page.find("viewBox=\"0 0 640 240\" width=\"100%\""), std::string::npos) << page;
    EXPECT_NE(page.find("<rect class=\"made\" "), std::string::npos);
    EXPECT_NE(page.find(">23</text>"), std::string::npos); // the current hour is labelled
}

} // namespace
} // namespace xq
