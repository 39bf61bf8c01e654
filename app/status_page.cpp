#include "app/status_page.h"

#include "base/app_info.h"
#include "base/encoding.h"
#include "fission/fission.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace xq {
namespace {

// Text as HTML shows it literally.
std::string escaped(const std::string& utf8)
{
    std::string out;
    out.reserve(utf8.size());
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

// Local text for the page.
std::string shown(const std::string& local)
{
    return escaped(gbk_to_utf8(local));
}

std::string figures(const RunSummary& counts)
{
    return shown(run_figures(counts));
}

// Stacked bars, one an hour: videos made, failed, duplicates skipped.
std::string hours_chart(const std::vector<PassBucket>& hours)
{
    constexpr int kBarWidth = 24;
    constexpr int kGap = 6;
    constexpr int kHeight = 180;
    constexpr int kTop = 20;
    constexpr int kLabels = 24;
    int most = 1;
    for (const PassBucket& h : hours) {
        most = std::max(most, h.counts.made + h.counts.failed + h.counts.duplicates);
    }
    const int width = static_cast<int>(hours.size()) * (kBarWidth + kGap) + kGap;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" id=\"hours\" width=\""
        + std::to_string(width) + "\" height=\"" + std::to_string(kTop + kHeight + kLabels)
        + "\" aria-label=\"videos per hour\">";
    svg += "<text x=\"" + std::to_string(kGap) + "\" y=\"14\" font-size=\"12\">" + std::to_string(most)
        + "</text>";
    int x = kGap;
    for (const PassBucket& h : hours) {
        int bottom = kTop + kHeight;
        const auto bar = [&](int count, const char* kind, const char* colour) {
            if (count <= 0) {
                return;
            }
            const int height = std::max(1, count * kHeight / most);
            bottom -= height;
            svg += "<rect class=\"" + std::string(kind) + "\" x=\"" + std::to_string(x) + "\" y=\""
                + std::to_string(bottom) + "\" width=\"" + std::to_string(kBarWidth) + "\" height=\""
                + std::to_string(height) + "\" fill=\"" + colour + "\"><title>" + escaped(h.start) + " "
                + kind + " " + std::to_string(count) + "</title></rect>";
        };
        bar(h.counts.made, "made", "#2e7d32");
        bar(h.counts.failed, "failed", "#c62828");
        bar(h.counts.duplicates, "duplicates", "#9e9e9e");
        // The hour of the bucket ("yyyy-MM-dd HH"), under its bar.
        const std::string hour = h.start.size() >= 2 ? h.start.substr(h.start.size() - 2) : h.start;
        svg += "<text x=\"" + std::to_string(x + 4) + "\" y=\"" + std::to_string(kTop + kHeight + 16)
            + "\" font-size=\"11\">" + escaped(hour) + "</text>";
        x += kBarWidth + kGap;
    }
    svg += "<line x1=\"0\" y1=\"" + std::to_string(kTop + kHeight) + "\" x2=\"" + std::to_string(width)
        + "\" y2=\"" + std::to_string(kTop + kHeight) + "\" stroke=\"#555\"/></svg>";
    return svg;
}

} // namespace

std::string status_page_html(const ProductionStatus& status)
{
    std::string running;
    if (status.run_going_on) {
        running = std::string("正在制作，自") + escaped(status.run_started) + std::string("起");
    } else if (status.run_interrupted) {
        running = std::string("未在制作（上次运行被中断）");
    } else {
        running = std::string("未在制作");
    }
    std::string page = "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                       "<meta http-equiv=\"refresh\" content=\"30\"><title>"
        + escaped(app_info.product_title) + std::string(" 生产状态")
        + "</title><style>body{font-family:sans-serif;margin:2em}td{padding:.2em 1em .2em 0}"
          ".made{color:#2e7d32}.failed{color:#c62828}.duplicates{color:#757575}</style></head><body>";
    page += "<h1>" + escaped(app_info.product_title) + std::string(" 生产状态") + "</h1>";
    page += "<table><tr><td>" + std::string("运行") + "</td><td id=\"running\">" + running + "</td></tr>";
    page += "<tr><td>" + std::string("今日") + " (" + escaped(status.day) + ")</td><td id=\"today\">"
        + figures(status.today) + "</td></tr>";
    page += "<tr><td>" + std::string("上次运行") + "</td><td id=\"last-run\">"
        + (status.last_run ? figures(status.last_run->counts) : std::string("无")) + "</td></tr>";
    page += "<tr><td>" + std::string("最近失败") + "</td><td id=\"last-failure\">"
        + (status.last_failure ? escaped(status.last_failure->time) + " " + shown(status.last_failure->source)
                    + std::string("，原因：") + shown(status.last_failure->reason)
                               : std::string("无"))
        + "</td></tr>";
    if (status.progress) {
        page += "<tr><td>" + std::string("本次进度") + "</td><td id=\"progress\">"
            + shown(run_progress_line(*status.progress)) + "</td></tr>";
    }
    page += "</table>";
    page += "<h2>" + std::string("最近24小时每小时") + " <span class=\"made\">" + std::string("制作")
        + "</span> / <span class=\"failed\">" + std::string("失败") + "</span> / <span class=\"duplicates\">"
        + std::string("重复") + "</span></h2>";
    page += hours_chart(status.hours);
    page += "<p><a href=\"/status.json\">status.json</a></p></body></html>\n";
    return page;
}

struct StatusPage::Progress {
    std::mutex mutex;
    std::optional<RunProgress> latest; // guarded by mutex
};

struct StatusPage::Server {
    httplib::Server http;
    std::thread thread;
    int port = 0;
};

StatusPage::StatusPage()
    : m_progress(std::make_shared<Progress>())
{
}

void StatusPage::set_run_progress(const RunProgress& progress)
{
    std::lock_guard lock(m_progress->mutex);
    m_progress->latest = progress;
}

StatusPage::~StatusPage()
{
    stop();
}

bool StatusPage::start(const std::string& address, int port, std::string& problem)
{
    stop();
    auto server = std::make_unique<Server>();
    httplib::Server& http = server->http;
    // Nothing but reading: any other method is refused before it reaches a handler.
    http.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        if (request.method == "GET" || request.method == "HEAD") {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        response.status = 405;
        response.set_header("Allow", "GET, HEAD");
        response.set_content("GET only\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    // Each answer reads the status afresh; a record that cannot be read is a 503 with the reason.
    const auto serve = [&http, progress = m_progress](const char* path,
                           std::string (*render)(const ProductionStatus&), const char* type) {
        http.Get(path, [render, type, progress](const httplib::Request&, httplib::Response& response) {
            response.set_header("Cache-Control", "no-store");
            response.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
            response.set_header("X-Content-Type-Options", "nosniff");
            std::string problem;
            std::optional<ProductionStatus> status = production_status(problem);
            if (status) {
                std::lock_guard lock(progress->mutex);
                status->progress = progress->latest;
            }
            if (!status) {
                response.status = 503;
                response.set_content(gbk_to_utf8(problem) + "\n", "text/plain; charset=utf-8");
                return;
            }
            response.set_content(render(*status), type);
        });
    };
    serve("/", &status_page_html, "text/html; charset=utf-8");
    serve("/status.json", &status_json, "application/json; charset=utf-8");
    const std::string host = address.empty() ? std::string("127.0.0.1") : address;
    const int bound = port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        problem = "cannot listen on " + host + ":" + std::to_string(port);
        return false;
    }
    server->port = bound;
    server->thread = std::thread([&http] { http.listen_after_bind(); });
    // A stop only reaches a server that has begun to listen.
    for (int i = 0; i < 200 && !http.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_server = std::move(server);
    return true;
}

int StatusPage::port() const
{
    return m_server ? m_server->port : 0;
}

void StatusPage::stop()
{
    if (!m_server) {
        return;
    }
    m_server->http.stop();
    if (m_server->thread.joinable()) {
        m_server->thread.join();
    }
    m_server.reset();
}

} // namespace xq
