#include "fission/title_library.h"

#include "base/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

namespace xq {
namespace {

struct LoadCase {
    const char* name;
    std::string box; // GBK
    std::vector<std::string> titles; // GBK
};

TEST(TitleLibrary, LoadsTheLinesOfTheBox)
{
    // Double-byte characters whose trail bytes are ASCII letters or 0x5C (乗 is 81 5C, 丂 is
    // 81 40) stay whole; a lead byte before a CR LF does not swallow the separator.
    const std::string trail_bytes = gbk("乗表") + "\r\n" + gbk("丂");
    const std::vector<LoadCase> cases = {
        { "two sample titles", gbk("示例标题1\r\n示例标题2"), { gbk("示例标题1"), gbk("示例标题2") } },
        { "empty line kept, final break adds none", "a\r\n\r\nb\r\n", { "a", "", "b" } },
        { "empty box", "", {} },
        { "one title without a break", gbk("唯一"), { gbk("唯一") } },
        { "leading break gives an empty first title", "\r\nx", { "", "x" } },
        { "blanks kept", gbk(" a　b "), { gbk(" a　b ") } },
        { "lone LF does not split", "a\nb\r\nc", { "a\nb", "c" } },
        { "lone CR does not split", "a\rb", { "a\rb" } },
        { "double-byte trail bytes", trail_bytes, { gbk("乗表"), gbk("丂") } },
        { "stray lead byte before a break", "a\x81\r\nb", { "a\x81", "b" } },
    };
    for (const auto& c : cases) {
        TitleLibrary library;
        EXPECT_EQ(library.load(c.box), static_cast<int>(c.titles.size())) << c.name;
        std::vector<std::string> taken;
        while (auto t = library.take_first()) {
            taken.push_back(*t);
        }
        EXPECT_EQ(taken, c.titles) << c.name;
    }
}

TEST(TitleLibrary, EmptyListGivesNoTitleButAnEmptyLineIsATitle)
{
    TitleLibrary library;
    EXPECT_FALSE(library.take_random().has_value());
    EXPECT_FALSE(library.take_first().has_value());

    library.load("\r\n");
    EXPECT_EQ(library.count(), 1);
    auto t = library.take_random();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, "");
    EXPECT_EQ(library.count(), 0);
    EXPECT_FALSE(library.take_random().has_value());
}

TEST(TitleLibrary, RandomTakesAreNotInListOrder)
{
    TitleLibrary library;
    std::string box;
    std::vector<std::string> listed;
    for (int i = 0; i < 50; ++i) {
        listed.push_back("t" + std::to_string(i));
        box += listed.back() + "\r\n";
    }
    library.load(box);
    std::vector<std::string> drawn;
    while (auto t = library.take_random()) {
        drawn.push_back(*t);
    }
    EXPECT_NE(drawn, listed); // by chance once in 50! runs
    std::sort(drawn.begin(), drawn.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(drawn, listed);
}

TEST(TitleLibrary, RandomTakesHandOutEveryTitleOnce)
{
    TitleLibrary library;
    std::string box;
    const int n = 4000;
    for (int i = 0; i < n; ++i) {
        box += "t" + std::to_string(i) + "\r\n";
    }
    library.load(box);
    std::vector<std::string> a, b;
    auto drain = [&library](std::vector<std::string>& out) {
        while (auto t = library.take_random()) {
            out.push_back(*t);
        }
    };
    std::thread t1(drain, std::ref(a));
    std::thread t2(drain, std::ref(b));
    t1.join();
    t2.join();
    std::set<std::string> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    EXPECT_EQ(a.size() + b.size(), static_cast<size_t>(n));
    EXPECT_EQ(all.size(), static_cast<size_t>(n)); // no title twice, none lost
}

// Titles that already named a video are drawn last: first every other title, at random,
// then those, at random as well.
TEST(TitleLibrary, UsedTitlesAreDrawnLast)
{
    const std::map<std::string, int> used { { "A", 1 }, { "B", 1 },
        { "X", 1 } }; // "X" is no title of the box
    for (int round = 0; round < 40; ++round) {
        TitleLibrary library;
        library.load("A\r\nC\r\nB\r\nD\r\n");
        std::set<std::string> first { *library.take_random(used), *library.take_random(used) };
        EXPECT_EQ(first, (std::set<std::string> { "C", "D" }));
        std::set<std::string> last { *library.take_random(used), *library.take_random(used) };
        EXPECT_EQ(last, (std::set<std::string> { "A", "B" }));
        EXPECT_FALSE(library.take_random(used).has_value());
    }
}

// Once every title has named a video, the least-used are drawn first, each of them as often:
// the draws come in groups of equal use, and within a group every title is drawn first about
// equally often.
TEST(TitleLibrary, LeastUsedTitlesAreDrawnFirst)
{
    const std::map<std::string, int> uses { { "A", 3 }, { "B", 1 }, { "C", 2 }, { "D", 1 }, { "E", 2 },
        { "F", 1 } };
    std::map<std::string, int> drawn_first;
    const int rounds = 600;
    for (int round = 0; round < rounds; ++round) {
        TitleLibrary library;
        library.load("A\r\nB\r\nC\r\nD\r\nE\r\nF\r\n");
        std::vector<int> order;
        std::string first;
        while (const auto title = library.take_random(uses)) {
            if (first.empty()) {
                first = *title;
            }
            order.push_back(uses.at(*title));
        }
        ASSERT_EQ(order, (std::vector<int> { 1, 1, 1, 2, 2, 3 }));
        ++drawn_first[first];
    }
    // B, D and F each about 200 times; far from it once in millions of runs.
    ASSERT_EQ(drawn_first.size(), 3u);
    for (const auto& [title, count] : drawn_first) {
        EXPECT_GT(count, rounds / 3 - 80) << title;
        EXPECT_LT(count, rounds / 3 + 80) << title;
    }
}

} // namespace
} // namespace xq
