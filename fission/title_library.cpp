#include "fission/title_library.h"

#include "base/encoding.h"
#include "base/text_util.h"

#include <chrono>
#include <random>

namespace xq {

std::vector<std::string> TitleLibrary::split(std::string_view box_text)
{
    // gbk_split never takes a trail byte for the start of the separator, and always gives
    // the text after the last separator as a last piece: drop it when it is empty, so a
    // final line break adds no title and an empty box gives none.
    std::vector<std::string> titles = gbk_split(box_text, "\r\n");
    if (!titles.empty() && titles.back().empty()) {
        titles.pop_back();
    }
    return titles;
}

int TitleLibrary::load(std::string_view box_text)
{
    return replace(split(box_text));
}

int TitleLibrary::replace(std::vector<std::string> titles)
{
    std::lock_guard lock(m_mutex);
    m_titles = std::move(titles);
    return static_cast<int>(m_titles.size());
}

int TitleLibrary::count() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_titles.size());
}

std::optional<std::string> TitleLibrary::take_random(const std::map<std::string, int>& uses)
{
    std::lock_guard lock(m_mutex);
    if (m_titles.empty()) {
        return std::nullopt;
    }
    // The titles that named the fewest videos; those that named none come first.
    const auto uses_of = [&](const std::string& title) {
        const auto found = uses.find(title);
        return found == uses.end() ? 0 : found->second;
    };
    std::vector<size_t> least;
    int fewest = 0;
    for (size_t i = 0; i < m_titles.size(); ++i) {
        const int n = uses_of(m_titles[i]);
        if (least.empty() || n < fewest) {
            least.clear();
            fewest = n;
        }
        if (n == fewest) {
            least.push_back(i);
        }
    }
    // Seeded afresh from the clock for every draw.
    std::mt19937 generator(static_cast<std::mt19937::result_type>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<size_t> position(0, least.size() - 1);
    const auto at = m_titles.begin() + static_cast<std::ptrdiff_t>(least[position(generator)]);
    std::string title = std::move(*at);
    m_titles.erase(at);
    return title;
}

std::optional<std::string> TitleLibrary::take_first()
{
    std::lock_guard lock(m_mutex);
    if (m_titles.empty()) {
        return std::nullopt;
    }
    std::string title = std::move(m_titles.front());
    m_titles.erase(m_titles.begin());
    return title;
}

TitleLibrary& title_library()
{
    static TitleLibrary library;
    return library;
}

int load_titles(const std::string& text, JobHost& host)
{
    // The caption is set outside the library's lock: a host's calls may run on the UI thread,
    // which may itself be waiting for the lock (a start press while a worker takes a title), so
    // holding the lock across them could deadlock.
    std::vector<std::string> titles = TitleLibrary::split(text);
    std::string caption = gbk("本次读取到 ") + dec(static_cast<long long>(titles.size()));
    if (titles.empty()) {
        caption += gbk(" 个长尾词");
    } else {
        caption += gbk(" 个长尾词,第一个是：") + titles.front();
    }
    const int count = title_library().replace(std::move(titles));
    host.titles_loaded(caption);
    return count;
}

int title_count()
{
    return title_library().count();
}
std::optional<std::string> take_random_title(const std::map<std::string, int>& uses)
{
    return title_library().take_random(uses);
}
std::optional<std::string> take_first_title()
{
    return title_library().take_first();
}

} // namespace xq
