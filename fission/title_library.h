#pragma once
// The title library: the titles ("长尾词") that finished videos and, optionally, downloaded
// clips take their names from. Read from the title box when a run starts, then used up title
// by title. One list for the whole process, shared by the fission and download workers.

#include "base/job_host.h"

#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace xq {

class TitleLibrary {
public:
    // Replaces the list with the lines of `box_text` (GBK): split at every CR LF, empty lines
    // kept as empty titles, no title after a final line break. Returns the new count.
    int load(std::string_view box_text);
    int count() const;
    // No title (std::nullopt) when the list is empty; an empty line is an empty title. The
    // draw is among the titles that named the fewest videos by `uses` (a title it does not
    // hold named none): every title is used once before any is used twice, and so on.
    std::optional<std::string> take_random(const std::map<std::string, int>& uses = {});
    std::optional<std::string> take_first();
    // Replaces the list with `titles`; returns their count.
    int replace(std::vector<std::string> titles);

    // The lines of a box text as titles, by the rules of load().
    static std::vector<std::string> split(std::string_view box_text);

private:
    mutable std::mutex m_mutex; // guards m_titles; held for every whole operation
    std::vector<std::string> m_titles; // in the order of the box's lines
};

// The process-wide library.
TitleLibrary& title_library();

// Loads the library from the title box's text and tells the host what it holds.
int load_titles(const std::string& text, JobHost& host);
int title_count();
std::optional<std::string> take_random_title(const std::map<std::string, int>& uses = {});
std::optional<std::string> take_first_title();

} // namespace xq
