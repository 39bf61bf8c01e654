/*
 * Sends notices to the group robot whose webhook address stands in the notification panel, and
 * tells the user when they do not arrive. report_important_event stamps a line and starts a job;
 * the job runs notify_important_event, which reads the settings on the UI thread, picks the
 * platform by address, posts and judges the answer. finish_notices lets the program wait for such
 * jobs before it ends. The *_body functions build each platform's message, and WeChat and Feishu
 * posts share the local post function.
 */
#include "notify/notify.h"

#include "base/control_names.h"
#include "base/encoding.h"
#include "base/job.h"
#include "base/text_util.h"
#include "notify/dingtalk.h"
#include "notify/notify_names.h"
#include "notify/platforms.h"
#include "notify/robot_json.h"
#include "web/http_request.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace xq {
namespace {

Controls* g_panel = nullptr; // UI thread only
Controls* g_echo = nullptr; // UI thread only
// Inside a stretch of important-event notices that did not arrive (any thread).
std::atomic<bool> g_undelivered { false };
// The important-event notices reported and perhaps still on their way.
std::mutex g_notices_mutex;
std::vector<JobHandle> g_notices; // guarded by g_notices_mutex

// Robots answer with a short JSON object; anything longer is no robot's answer.
constexpr std::size_t kMaxReply = std::size_t { 1 } << 20;

// Empty when no panel is set. It reads through the UI thread, so it can be called from a job.
std::string panel_address()
{
    const std::optional<NotifySettings> s = read_notify_settings();
    return s ? s->address : std::string();
}

RobotReply post(const std::string& url, std::string body, const std::string& headers)
{
    HttpRequest request;
    request.url = url;
    request.method = 1;
    request.body_bytes = std::move(body);
    request.headers = headers;
    // The key is in the address: never follow a redirect (the body or a Referer would carry it
    // to the new site); a 3xx is a failed post.
    request.no_redirect = true;
    request.max_body_bytes = kMaxReply;
    HttpResult result;
    std::string text = http_request(request, result);
    RobotReply reply;
    // Only a 2xx status fills the reply; with any other it goes back as constructed, and the body
    // is dropped.
    if (result.status_code >= 200 && result.status_code <= 299) {
        reply.answered = true;
        reply.text = std::move(text);
        reply.bytes = std::move(result.response_bytes);
    }
    return reply;
}

} // namespace

void set_notification_panel(Controls* panel)
{
    g_panel = panel;
}

void set_echo_controls(Controls* main_window)
{
    g_echo = main_window;
}

const std::string& undelivered_notice_text()
{
    static const std::string t
        = gbk("重要事件通知未能发到群里，请检查通知设置中的webhook地址和群机器人的设置。");
    return t;
}

std::optional<NotifySettings> read_notify_settings()
{
    std::optional<NotifySettings> settings;
    // The lambda writes to a local of this call, so this relies on run_on_ui returning only after
    // the lambda has run. With no panel the result stays without a value, which callers can tell
    // from settings that are switched off.
    run_on_ui([&] {
        if (!g_panel) {
            return;
        }
        settings = notify_settings_from(*g_panel);
    });
    return settings;
}

// Touches the panel directly; the change to the UI thread is left to the caller, as
// read_notify_settings does it. A field added here belongs in put_notify_settings too.
NotifySettings notify_settings_from(Controls& panel)
{
    NotifySettings s;
    s.enabled = panel.checked(ntf::kEnabled);
    s.important = panel.checked(ntf::kImportant);
    s.screenshots = panel.checked(ntf::kScreenshots);
    s.address = panel.text(ntf::kAddress);
    return s;
}

void put_notify_settings(Controls& panel, const NotifySettings& settings)
{
    panel.set_checked(ntf::kEnabled, settings.enabled);
    panel.set_checked(ntf::kImportant, settings.important);
    panel.set_checked(ntf::kScreenshots, settings.screenshots);
    panel.set_text(ntf::kAddress, settings.address);
}

std::string wechat_text_body(std::string_view content)
{
    RobotJson doc;
    doc["msgtype"] = "text";
    doc["text"]["content"] = local_to_utf8(content);
    return robot_body(doc, BodyLayout::compact);
}

std::string feishu_text_body(std::string_view content)
{
    RobotJson doc;
    // Feishu's keys differ from WeChat's: "msg_type" with an underscore, and the text under
    // "content", not the reverse.
    doc["msg_type"] = "text";
    doc["content"]["text"] = local_to_utf8(content);
    return robot_body(doc, BodyLayout::indented);
}

std::string wechat_image_body(std::string_view picture)
{
    RobotJson doc;
    doc["msgtype"] = "image";
    doc["image"]["base64"] = base64_encode(picture);
    // The digest is taken over the raw picture, not over its base64 form.
    doc["image"]["md5"] = md5_hex(picture);
    return robot_body(doc, BodyLayout::compact);
}

RobotReply post_wechat_text(const std::string& url, const std::string& content)
{
    const std::string address = url.empty() ? panel_address() : url;
    // The client's default form Content-Type goes with it, as the robot accepts.
    return post(address, wechat_text_body(content), {});
}

// Unlike the WeChat posts, this one does not fall back to the panel's address when url is empty.
RobotReply post_feishu_text(const std::string& url, const std::string& content)
{
    return post(url, feishu_text_body(content), "Content-Type:application/json;charset=UTF-8");
}

RobotReply post_wechat_image(const std::string& url, const std::string& picture)
{
    const std::string address = url.empty() ? panel_address() : url;
    return post(address, wechat_image_body(picture), {});
}

// Gives only the text, so a failed post and an empty answer look alike; post_wechat_text keeps
// them apart.
std::string send_wechat_text(const std::string& url, const std::string& content)
{
    return post_wechat_text(url, content).text;
}

std::string send_feishu_text(const std::string& url, const std::string& content)
{
    return post_feishu_text(url, content).text;
}

// Runs in the calling thread until the robot has answered, which is why report_important_event
// puts it into a job. It does nothing without a panel, or when notices or important events are
// switched off.
void notify_important_event(const std::string& text)
{
    const std::optional<NotifySettings> s = read_notify_settings();
    if (!s || !s->enabled || !s->important) {
        return;
    }
    bool sent = false;
    bool delivered = true;
    if (is_platform_url(s->address, Platform::wechat_work)) {
        sent = true;
        // The post stands left of && so that it is made in any case; the other way round, an
        // earlier failure would skip it.
        delivered = wechat_accepted(post_wechat_text(s->address, text).bytes) && delivered;
    }
    if (is_platform_url(s->address, Platform::dingtalk)) {
        const int handle = register_dingtalk_robot(s->address);
        // A copy, because send_dingtalk_text trims the string it is given.
        std::string content = text;
        std::string error;
        sent = true;
        delivered = send_dingtalk_text(handle, content, {}, false, error) && delivered;
    }
    if (is_platform_url(s->address, Platform::feishu)) {
        sent = true;
        delivered = feishu_accepted(post_feishu_text(s->address, text).bytes) && delivered;
    }
    // An address of no known platform neither starts nor ends an undelivered stretch.
    if (!sent) {
        return;
    }
    if (delivered) {
        g_undelivered.store(false);
        return;
    }
    // Set and tested in one step, so of two jobs failing together just one shows the text. For the
    // outcomes fail, fail, arrive, fail it is shown at the first and the fourth.
    if (g_undelivered.exchange(true)) {
        return; // already shown in this stretch
    }
    run_on_ui([] {
        if (g_panel) {
            g_panel->set_text(ntf::kResult, undelivered_notice_text());
        }
        if (g_echo) {
            g_echo->append_text(ctl::kEcho, "\r\n" + undelivered_notice_text());
        }
    });
}

void report_important_event(const std::string& line)
{
    // The text is built before the job starts, so it carries the time of the report and not that
    // of the sending.
    JobHandle notice = start_job([text = important_event_text(line)] { notify_important_event(text); });
    std::lock_guard lock(g_notices_mutex);
    // Finished jobs are cleared at each report, or the list would grow for as long as the program
    // runs.
    std::erase_if(g_notices, [](const JobHandle& job) { return job->finished(); });
    g_notices.push_back(std::move(notice));
}

// True once no notice is left, false when the limit runs out first; the unfinished jobs then stay
// in the list. The list is looked at before the clock, so a limit of 0 still gives one look.
bool finish_notices(std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool left = false;
        {
            // Held just for the look, not during the sleep, so other threads can go on reporting.
            std::lock_guard lock(g_notices_mutex);
            std::erase_if(g_notices, [](const JobHandle& job) { return job->finished(); });
            left = !g_notices.empty();
        }
        if (!left) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        if (on_ui_thread()) {
            // A notice needs the UI thread to read the settings and to show a failure. If this
            // loop blocked that thread without handling events, those jobs could not finish.
            process_events();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string important_event_text(const std::string& line)
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    // Fills this call's own struct; plain localtime shares one between threads.
    localtime_r(&now, &local);
    // The product's name carries the DingTalk keyword, so the notice passes the keyword rule.
    return gbk("【岚序软件】 ") + datetime_text(local) + " " + line;
}

} // namespace xq
