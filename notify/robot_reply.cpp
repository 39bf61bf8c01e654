/*
 * Decides from a robot's reply whether it took the message. wechat_accepted and feishu_accepted
 * pass their member names to reply_code, which parses the reply anew on each call and returns an
 * empty optional for anything it cannot use. No state is kept between calls.
 */
#include "notify/robot_reply.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace xq {
namespace {

using nlohmann::ordered_json;

std::optional<ordered_json> parse_object(std::string_view utf8_reply)
{
    ordered_json doc = ordered_json::parse(utf8_reply, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return std::nullopt;
    }
    return doc;
}

} // namespace

std::optional<long long> reply_code(std::string_view utf8_reply, std::string_view key)
{
    const std::optional<ordered_json> doc = parse_object(utf8_reply);
    if (!doc) {
        return std::nullopt;
    }
    const auto it = doc->find(key);
    if (it == doc->end() || !it->is_number()) {
        return std::nullopt;
    }
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) {
            return std::nullopt;
        }
        return static_cast<long long>(std::trunc(v));
    }
    if (it->is_number_unsigned()) {
        const auto v = it->get<unsigned long long>();
        // A larger value would turn negative in the cast, so it is reported as no code at all.
        if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
            return std::nullopt;
        }
        return static_cast<long long>(v);
    }
    return it->get<long long>();
}

bool wechat_accepted(std::string_view utf8_reply)
{
    return reply_code(utf8_reply, "errcode") == 0;
}

bool feishu_accepted(std::string_view utf8_reply)
{
    // An empty optional never equals 0, so a reply with neither member counts as refused; one
    // member that is 0 is enough.
    return reply_code(utf8_reply, "code") == 0 || reply_code(utf8_reply, "StatusCode") == 0;
}

} // namespace xq
