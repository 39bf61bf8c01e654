#pragma once
// How the robots' replies are judged. Every robot answers HTTP 200 and says in a JSON object
// whether it took the message: a code member that is 0 when accepted.

#include <optional>
#include <string>
#include <string_view>

namespace xq {

// The number member `key` of the JSON object in `utf8_reply`, truncated to an integer; nullopt
// when the reply is no JSON object or the member is missing or not a number.
std::optional<long long> reply_code(std::string_view utf8_reply, std::string_view key);

// Accepted by WeChat Work ("errcode" present and 0) or Feishu ("code" or "StatusCode" present
// and 0). DingTalk replies are judged where they are sent.
bool wechat_accepted(std::string_view utf8_reply);
bool feishu_accepted(std::string_view utf8_reply);

} // namespace xq
