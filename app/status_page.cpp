#include "app/status_page.h"

#include "app/chart_layout.h"
#include "base/app_info.h"
#include "base/encoding.h"
#include "fission/fission.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// Stacked bars, one an hour: videos made, failed, duplicates skipped. The layout of the
// window's chart, at a size whose text still reads on a phone once scaled to its width.
std::string hours_chart(const std::vector<PassBucket>& hours)
{
    ChartFrame frame;
    frame.width = 640;
    frame.height = 240;
    frame.font_px = 14;
    return chart_svg(lay_out_chart(hours, ChartSpan::hours, frame), "hours", "videos per hour");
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
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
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
        + "</td></tr></table>";
    page += "<h2>" + std::string("最近24小时每小时") + " <span class=\"made\">" + std::string("制作")
        + "</span> / <span class=\"failed\">" + std::string("失败") + "</span> / <span class=\"duplicates\">"
        + std::string("重复") + "</span></h2>";
    page += hours_chart(status.hours);
    page += "<p><a href=\"/status.json\">status.json</a></p></body></html>\n";
    return page;
}

struct StatusPage::Server {
    httplib::Server http;
    std::thread thread;
    int port = 0;
};

StatusPage::StatusPage() = default;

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
    const auto serve = [&http](const char* path, std::string (*render)(const ProductionStatus&),
                           const char* type) {
        http.Get(path, [render, type](const httplib::Request&, httplib::Response& response) {
            response.set_header("Cache-Control", "no-store");
            response.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
            response.set_header("X-Content-Type-Options", "nosniff");
            std::string problem;
            const std::optional<ProductionStatus> status = production_status(problem);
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
