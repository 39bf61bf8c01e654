#include "app/status_page.h"

#include "app/chart_layout.h"
#include "base/app_info.h"
#include "base/encoding.h"
#include "base/job.h"
#include "base/text_util.h"
#include "fission/fission.h"
#include "platform/http_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>

namespace xq {
namespace {

// Local text for the page.
std::string shown(const std::string& local)
{
    return markup_text(gbk_to_utf8(local));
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
        running = std::string("正在制作，自") + markup_text(status.run_started) + std::string("起");
    } else if (status.run_interrupted) {
        running = std::string("未在制作（上次运行被中断）");
    } else {
        running = std::string("未在制作");
    }
    std::string page = "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                       "<meta http-equiv=\"refresh\" content=\"30\"><title>"
        + markup_text(app_info.product_title) + std::string(" 生产状态")
        + "</title><style>body{font-family:sans-serif;margin:2em}td{padding:.2em 1em .2em 0}"
          ".made{color:#2e7d32}.failed{color:#c62828}.duplicates{color:#757575}</style></head><body>";
    page += "<h1>" + markup_text(app_info.product_title) + std::string(" 生产状态") + "</h1>";
    page += "<table><tr><td>" + std::string("运行") + "</td><td id=\"running\">" + running + "</td></tr>";
    page += "<tr><td>" + std::string("今日") + " (" + markup_text(status.day) + ")</td><td id=\"today\">"
        + figures(status.today) + "</td></tr>";
    page += "<tr><td>" + std::string("上次运行") + "</td><td id=\"last-run\">"
        + (status.last_run ? figures(status.last_run->counts) : std::string("无")) + "</td></tr>";
    page += "<tr><td>" + std::string("最近失败") + "</td><td id=\"last-failure\">"
        + (status.last_failure
                ? markup_text(status.last_failure->time) + " " + shown(status.last_failure->source)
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

namespace {

// The page's bounds: what a flood of clients or a slow one can hold, well below the
// descriptors the production needs (the encoders, the record, the downloads).
constexpr int kMostConnections = 32;
constexpr std::chrono::milliseconds kHeadTime { 10000 }; // from the connection to its whole head
constexpr std::chrono::milliseconds kIdleTime { 5000 }; // a kept-alive connection between requests
constexpr std::chrono::milliseconds kSendTime { 10000 }; // one answer to a client that reads

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
        [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

// The host of a Host header without its port, in lower case ("[::1]" keeps its brackets);
// empty when the header is not a host with an optional port.
std::string host_of(std::string_view value)
{
    std::string_view host = value;
    std::string_view port;
    if (value.starts_with('[')) {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos) {
            return {};
        }
        host = value.substr(0, close + 1);
        port = value.substr(close + 1);
    } else if (const std::size_t colon = value.rfind(':'); colon != std::string_view::npos) {
        host = value.substr(0, colon);
        port = value.substr(colon);
    }
    if (!port.empty() && (port.front() != ':' || !std::all_of(port.begin() + 1, port.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))) {
        return {};
    }
    const bool bracketed = host.starts_with('[');
    if (host.empty() || (!bracketed && host.find_first_of(":/@[] ") != std::string_view::npos)) {
        return {};
    }
    return lowered(std::string(host));
}

// Whether a request's Host names this page. A page on loopback answers only to loopback names,
// so that a web page whose name an attacker rebinds to 127.0.0.1 cannot read it; a page on
// other addresses also to this machine's names and addresses. Any port is taken: a page
// reached through a forwarded port (ssh -L) is named with the forwarding port.
bool host_accepted(const std::string& header, bool loopback_only, const std::string& address)
{
    const std::string host = host_of(header);
    if (host.empty()) {
        return false;
    }
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == address
        || "[" + address + "]" == host) {
        return true;
    }
    return !loopback_only && platform::is_own_host(host);
}

platform::HttpResponse plain_answer(int status, std::string body)
{
    platform::HttpResponse response;
    response.status = status;
    response.content_type = "text/plain; charset=utf-8";
    response.body = std::move(body);
    return response;
}

// One request's answer. Each reads the status afresh; a record that cannot be read is a 503
// with the reason. A Range is never honoured: the answers are made for each request, small.
platform::HttpResponse answer(const platform::HttpRequest& request, bool loopback_only,
    const std::string& address, const std::optional<RunProgress>& progress)
{
    platform::HttpResponse response;
    if (request.count("Host") != 1) {
        response = plain_answer(400, "one Host header is needed\n");
    } else if (!host_accepted(request.value("Host"), loopback_only, address)) {
        response = plain_answer(421, "this page answers only to the names of this machine\n");
    } else if (request.method != "GET" && request.method != "HEAD") {
        // Nothing but reading.
        response = plain_answer(405, "GET only\n");
        response.headers.emplace_back("Allow", "GET, HEAD");
    } else if (request.path != "/" && request.path != "/status.json") {
        response = plain_answer(404, "not found\n");
    } else {
        std::string problem;
        std::optional<ProductionStatus> status = production_status(problem);
        if (!status) {
            response = plain_answer(503, gbk_to_utf8(bounded_text(problem)) + "\n");
        } else {
            status->progress = progress;
            if (status->last_failure) {
                status->last_failure->reason = bounded_text(status->last_failure->reason);
            }
            const bool html = request.path == "/";
            response.content_type = html ? "text/html; charset=utf-8" : "application/json; charset=utf-8";
            response.body = html ? status_page_html(*status) : status_json(*status);
        }
    }
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
}

} // namespace
struct StatusPage::Progress {
    std::mutex mutex;
    std::optional<RunProgress> latest; // guarded by mutex
};

struct StatusPage::Server {
    platform::HttpServer http;
    std::string address; // as given, lower case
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
    server->address = lowered(address.empty() ? std::string("127.0.0.1") : address);
    const Server* self = server.get();
    platform::HttpServerLimits limits;
    limits.connections = kMostConnections;
    limits.head_time = scaled(kHeadTime);
    limits.idle_time = scaled(kIdleTime);
    limits.send_time = scaled(kSendTime);
    const auto handler = [self, progress = m_progress](const platform::HttpRequest& request) {
        std::optional<RunProgress> latest;
        {
            std::lock_guard lock(progress->mutex);
            latest = progress->latest;
        }
        return answer(request, self->http.loopback_only(), self->address, latest);
    };
    if (!server->http.start(
            address.empty() ? std::string("127.0.0.1") : address, port, limits, handler, problem)) {
        return false;
    }
    m_server = std::move(server);
    return true;
}

int StatusPage::port() const
{
    return m_server ? m_server->http.port() : 0;
}

std::string StatusPage::url() const
{
    return m_server ? m_server->http.url() : std::string();
}

void StatusPage::stop()
{
    if (!m_server) {
        return;
    }
    m_server->http.stop();
    m_server.reset();
}

} // namespace xq
