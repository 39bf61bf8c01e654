// Memory of one large feed page: a page of about 50 MB (give the megabytes as the first
// argument) served by cpp-httplib on 127.0.0.1, fetched with fetch_feed_text and read with
// parse_feed_items on a thread of its own, as the download job does, with the job's
// JsonDocument kept afterwards. Prints the peak growth of the resident size during the page
// (against three times the page size), the growth still resident once the page is done, and
// the growth still resident when the next page is asked for (the job's next step). Every
// figure is against the resident size before the first round.
//
// Usage: feed_page_bench [megabytes] [rounds]   (default 50 and 3)

#include "download/feed_client.h"
#include "script/json_document.h"
#include "tests/support/servers.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

double status_mib(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::stod(line.substr(std::string(key).size())) / 1024.0;
        }
    }
    return -1;
}

// A page of the feed's shape: members with a Chinese title, addresses, sizes and a few more
// fields, until the text reaches `bytes`.
std::string make_page(size_t bytes)
{
    std::string members;
    members.reserve(bytes + 4096);
    for (int i = 0; members.size() < bytes; ++i) {
        nlohmann::ordered_json m;
        m["id"] = 7000000000LL + i;
        m["title"] = "  第" + std::to_string(i) + "个视频的标题，内容很精彩😀 ";
        m["cover"] = "http://127.0.0.1/cover/" + std::to_string(i) + ".jpg";
        m["video_info"]["hd"]["url"] = "http://127.0.0.1/clip/" + std::to_string(i) + "/ld.mp4";
        m["video_info"]["hd"]["intsize"] = 8190000 + i;
        m["video_info"]["ld"]["url"] = "http://127.0.0.1/clip/" + std::to_string(i) + "/sd.mp4";
        m["video_info"]["ld"]["intsize"] = 4000000 + i;
        m["tags"] = nlohmann::ordered_json::array({ "美食", "生活", i });
        members += members.empty() ? "" : ",";
        members += m.dump();
    }
    return R"({"code":0,"data":{"data":[)" + members + R"(],"next":"cursor"}})";
}

} // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a failing benchmark ends with the text of what it threw
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const size_t megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    static const std::string page = make_page(megabytes << 20);
    static std::atomic<double> resident_at_request { 0 };

    xq::test::HttplibServer server;
    server->Get("/feed", [](const httplib::Request&, httplib::Response& res) {
        resident_at_request = status_mib("VmRSS:");
        // Served in pieces from the one copy, so the server adds no copy of its own.
        res.set_content_provider(
            page.size(), "application/json", [](size_t offset, size_t length, httplib::DataSink& sink) {
                sink.write(page.data() + offset, std::min<size_t>(length, 1 << 20));
                return true;
            });
    });
    server.start();
    const std::string url = server.url("/feed");
    const double page_mib = static_cast<double>(page.size()) / (1 << 20);

    std::printf("feed_page_bench: one page of %.1f MiB, %d rounds\n", page_mib, rounds);
    xq::JsonDocument document; // the job's document, kept across pages
    const double before = status_mib("VmRSS:");
    bool all_ok = true;
    for (int round = 0; round < rounds; ++round) {
        std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
        size_t items = 0;
        std::thread job([&] {
            const std::string text = xq::fetch_feed_text(url);
            items = xq::parse_feed_items(document, text).size();
        });
        job.join();
        const double peak = status_mib("VmHWM:") - before;
        const double after = status_mib("VmRSS:") - before;
        all_ok = all_ok && items > 0;
        if (round > 0) {
            std::printf("    when this page was asked for, still resident of the one before: %.1f MiB\n",
                resident_at_request - before);
        }
        std::printf("  round %d: %zu items; peak growth %.1f MiB (%.2f x the page, target below 3); "
                    "still resident after the page %.1f MiB\n",
            round + 1, items, peak, peak / page_mib, after);
    }
    return all_ok ? 0 : 1;
}
