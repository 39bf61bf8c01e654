#pragma once
// DingTalk group robots: a process-wide table of registered robots, the keyword rule every
// message must pass, the robot's text message layout and the judgement of its reply.

#include <string>
#include <string_view>
#include <vector>

namespace xq {

// The keyword every robot is registered with; the panel's hint asks the user to give the
// DingTalk robot the same one.
const std::string& dingtalk_keyword();

// Registers a robot with the address and the keyword list [岚序] and returns its handle
// (counted from 1). An address registered before gives its existing handle, so repeated
// notices do not grow the table. Thread-safe.
int register_dingtalk_robot(const std::string& address);

// Sends a text message. `content` comes back trimmed. False with one error text when the
// handle is unknown, the keyword check fails, the post fails or the robot refuses (its "errmsg"
// in JSON form). The post follows no redirect.
bool send_dingtalk_text(int handle, std::string& content, const std::vector<std::string>& mobiles,
    bool is_at_all, std::string& error);

// The message body for an already trimmed content, as it goes on the wire: UTF-8, a line break
// (CR LF) after every opening bracket and comma and before every closing one. Texts are
// escaped by whole characters, so the trail byte of a GBK character (which may equal "\") is
// never taken for a backslash.
std::string dingtalk_body(std::string_view content, const std::vector<std::string>& mobiles, bool is_at_all);

// The error texts (local text).
namespace dingtalk_error {
const std::string& bad_handle();
const std::string& no_keywords();
const std::string& empty_content();
const std::string& missing_keyword();
const std::string& bad_reply();
} // namespace dingtalk_error

} // namespace xq
