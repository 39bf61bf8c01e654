#pragma once
// Group-chat notices: the senders of WeChat Work and Feishu text messages and the dispatcher
// of important-event notices. Every send reads the notification panel's controls at the moment
// it runs. Texts are local (GBK) text; bodies go out in UTF-8.
//
// A robot post never follows a redirect: a 3xx, like any other non-2xx answer or a failed
// exchange, gives an empty reply, so the key in the address never travels to another site
// (neither in a re-sent body nor in a Referer).

#include "base/controls.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace xq {

// The notification panel's controls, registered by the panel while it exists (UI thread only).
// The senders reach them only on the UI thread, so a panel going away cannot be used after.
void set_notification_panel(Controls* panel);

// The main window's controls, registered by the main window while it exists (UI thread only):
// an important-event notice the robot did not take is reported in its echo box.
void set_echo_controls(Controls* main_window);

// What the senders read from the panel; nullopt when there is no panel.
struct NotifySettings {
    bool enabled = false; // the master switch
    bool important = false; // important-event notices
    bool screenshots = false; // screenshot notices
    std::string address; // the webhook address (a secret: never logged or shown elsewhere)
};
std::optional<NotifySettings> read_notify_settings();
// The settings as a panel's controls hold them (the window's, or the same controls as values),
// and those controls set to hold `settings`. On the thread the controls allow.
NotifySettings notify_settings_from(Controls& panel);
void put_notify_settings(Controls& panel, const NotifySettings& settings);

// The bodies as they go on the wire (UTF-8).
std::string wechat_text_body(std::string_view content);
std::string feishu_text_body(std::string_view content);
std::string wechat_image_body(std::string_view picture);

// Result of one robot post.
struct RobotReply {
    bool answered = false; // a 2xx answer came back (no failure, no redirect)
    std::string text; // the reply body as local text (empty unless answered)
    std::string bytes; // the reply body as received (empty unless answered)
};

// Posts a WeChat Work text message; an empty `url` means the panel's address.
RobotReply post_wechat_text(const std::string& url, const std::string& content);
RobotReply post_feishu_text(const std::string& url, const std::string& content);
// Posts a WeChat Work image message holding `picture` (JPEG bytes).
RobotReply post_wechat_image(const std::string& url, const std::string& picture);

// The reply texts (empty when the post failed).
std::string send_wechat_text(const std::string& url, const std::string& content);
std::string send_feishu_text(const std::string& url, const std::string& content);

// Sends one important-event notice to the platform(s) the panel's address names, when both
// the master switch and the important-event box are ticked. A notice that a robot refused or
// that did not arrive is shown where the user looks: the panel's result label and one line
// of the echo box, once per stretch of such notices (a notice taken ends the stretch), so a
// robot that refuses every notice does not fill the echo box.
void notify_important_event(const std::string& text);

// The text shown for a notice that did not arrive (local text).
const std::string& undelivered_notice_text();

// An important-event notice: "【岚序软件】 ", the date-time text of now, a blank and the line.
std::string important_event_text(const std::string& line);

// Sends the important-event notice of `line` (dated now) from a job of its own, so that the
// worker reporting the event never waits for a robot. The job belongs to the reporting job's
// owner: closing the worker's window stops the notice too. Nothing is sent unless the panel
// asks for important-event notices.
void report_important_event(const std::string& line);

// How long an ending program waits for the notices still on their way (the run-end notice of
// the stop or the close that ends it): a robot that does not answer delays the end by at most
// this, well inside a service manager's stop timeout.
inline constexpr std::chrono::seconds kNoticesAtEnd { 5 };
// Waits until every important-event notice reported so far has been sent and answered (or has
// failed), at most `limit`; on the UI thread it serves events meanwhile, as the notices read the
// panel there. True when none is left on its way. Call before the jobs are stopped: a stop ends
// a notice at once.
bool finish_notices(std::chrono::milliseconds limit);

} // namespace xq
