/*
 * Keeps a table of robots and posts text messages to them. register_dingtalk_robot turns an
 * address into a handle, and send_dingtalk_text takes that handle, checks the content locally,
 * posts the body made by dingtalk_body and judges the reply. A message that fails a local check
 * never reaches the network. The table is shared by all threads and is touched only under its
 * mutex.
 */
#include "notify/dingtalk.h"

#include "base/encoding.h"
#include "base/text_util.h"
#include "notify/robot_json.h"
#include "web/scripted_request.h"

#include <mutex>

namespace xq {
namespace {

struct Robot {
    std::string address;
    std::vector<std::string> keywords;
};

std::mutex g_robots_mutex;
std::vector<Robot> g_robots; // guarded by g_robots_mutex; one record per address

} // namespace

const std::string& dingtalk_keyword()
{
    static const std::string keyword = gbk("岚序");
    return keyword;
}

namespace dingtalk_error {
const std::string& bad_handle()
{
    static const std::string t = gbk("[ Init ] 参数非法 ！");
    return t;
}
const std::string& no_keywords()
{
    static const std::string t = gbk("[ 初始化 ] 时，未设置有效的关键字 ！");
    return t;
}
const std::string& empty_content()
{
    static const std::string t = gbk("参数 [ 判断文本 ] 和 [ 文本数组 ] 不能同时为空 ！");
    return t;
}
const std::string& missing_keyword()
{
    static const std::string t = gbk("当前发送的内容中，未设置有效的关键字 ！");
    return t;
}
const std::string& bad_reply()
{
    static const std::string t = gbk("返回的json结果解析失败！");
    return t;
}
} // namespace dingtalk_error

// The handle is the position in the table plus one: a first address gets 1, a second gets 2, and
// the first again gets 1. Records are only appended, never removed or moved to another position,
// which keeps handed-out handles valid.
int register_dingtalk_robot(const std::string& address)
{
    std::lock_guard lock(g_robots_mutex);
    // Every notice registers the address it goes to: an address already known keeps its
    // record, so the table stays as small as the set of addresses used.
    for (size_t i = 0; i < g_robots.size(); ++i) {
        if (g_robots[i].address == address) {
            return static_cast<int>(i + 1);
        }
    }
    g_robots.push_back(Robot { address, { dingtalk_keyword() } });
    return static_cast<int>(g_robots.size());
}

std::string dingtalk_body(std::string_view content, const std::vector<std::string>& mobiles, bool is_at_all)
{
    RobotJson body;
    body["msgtype"] = "text";
    body["text"]["content"] = gbk_to_utf8(content);
    // Made as an array from the start, so "atMobiles" is an array even when no number is given or
    // all of them are blank.
    RobotJson numbers = RobotJson::array();
    for (const std::string& m : mobiles) {
        const std::string number = trim_blanks(m);
        if (!number.empty()) {
            numbers.push_back(gbk_to_utf8(number));
        }
    }
    body["at"]["atMobiles"] = std::move(numbers);
    body["at"]["isAtAll"] = is_at_all;
    return robot_body(body, BodyLayout::lines);
}

bool send_dingtalk_text(int handle, std::string& content, const std::vector<std::string>& mobiles,
    bool is_at_all, std::string& error)
{
    // A copy is taken under the lock and used after it. The slow post then blocks no other thread,
    // and a registration that makes the vector grow cannot pull the record away.
    Robot robot;
    {
        std::lock_guard lock(g_robots_mutex);
        if (handle < 1 || handle > static_cast<int>(g_robots.size())) {
            error = dingtalk_error::bad_handle();
            return false;
        }
        robot = g_robots[static_cast<size_t>(handle - 1)];
    }
    if (robot.keywords.empty()) {
        error = dingtalk_error::no_keywords();
        return false;
    }
    // Trims the caller's own string, which stays trimmed even if a later check fails.
    content = trim_blanks(content);
    if (content.empty()) {
        error = dingtalk_error::empty_content();
        return false;
    }
    bool found = false;
    for (const std::string& k : robot.keywords) {
        const std::string keyword = trim_blanks(k);
        // A blank keyword is passed over, or it could let any content through. One matching
        // keyword is enough.
        if (!keyword.empty() && gbk_find(content, keyword) != std::string_view::npos) {
            found = true;
            break;
        }
    }
    if (!found) {
        error = dingtalk_error::missing_keyword();
        return false;
    }

    ScriptedRequest request;
    request.url = robot.address;
    request.method = 1;
    request.body_bytes = dingtalk_body(content, mobiles, is_at_all);
    request.headers = "Content-Type:application/json;charset=UTF-8";
    // The key is in the address: a redirect is not followed but counts as a failed post.
    request.no_redirect = true;
    ScriptedResult result;
    std::string reply = scripted_request(request, result);
    // Dropping the body here keeps an error page or a redirect answer with "errcode" 0 in it from
    // counting as delivered.
    if (result.status_code < 200 || result.status_code > 299) {
        reply.clear();
    }
    // A missing or non-numeric code is no acceptance.
    if (reply_code(reply, "errcode") == 0) {
        return true;
    }
    const std::string message = reply_member_json(reply, "errmsg");
    // Without an "errmsg" the caller still gets a text. On success error is left as it was.
    error = message.empty() ? dingtalk_error::bad_reply() : message;
    return false;
}

} // namespace xq
