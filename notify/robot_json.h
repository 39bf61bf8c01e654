#pragma once
// The robots' JSON, written and read in one place: the bodies of the posts, laid out as each
// robot's body is, and the judgement of the replies. Every robot answers HTTP 200 and says in
// a JSON object whether it took the message: a code member that is 0 when accepted. Bodies
// and replies are UTF-8, as on the wire.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace xq {

// A body as a tree; members keep the order they were added in.
using RobotJson = nlohmann::ordered_json;

enum class BodyLayout {
    compact, // no blank anywhere (WeChat Work)
    indented, // a member a line, four blanks a level, a blank after each colon (Feishu)
    lines, // CR LF after every opening bracket and comma and before every closing one (DingTalk)
};

// The body's text. Strings are written whole characters at a time: only the quote, the
// backslash and the control characters are escaped.
std::string robot_body(const RobotJson& body, BodyLayout layout);

// The number member `key` of the JSON object in `utf8_reply`, truncated to an integer; nullopt
// when the reply is no JSON object or the member is missing or not a number.
std::optional<long long> reply_code(std::string_view utf8_reply, std::string_view key);
// The member `key` of the JSON object in `utf8_reply` written as JSON, in local text; empty when
// the reply is no JSON object or the member is missing or null.
std::string reply_member_json(std::string_view utf8_reply, std::string_view key);

// Accepted by WeChat Work ("errcode" present and 0) or Feishu ("code" or "StatusCode" present
// and 0). DingTalk replies are judged where they are sent.
bool wechat_accepted(std::string_view utf8_reply);
bool feishu_accepted(std::string_view utf8_reply);

} // namespace xq
