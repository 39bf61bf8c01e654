/*
 * Writes the JSON bodies of robot posts and reads the robots' answers. robot_body serialises a
 * tree and, for the line layout, passes the compact text through in_lines. On the reading side
 * reply_code and reply_member_json each parse the reply afresh, and the two accepted tests rest on
 * reply_code. Unusable replies come back as an empty result, not as an exception.
 */
#include "notify/robot_json.h"

#include "base/encoding.h"

#include <cmath>
#include <limits>

namespace xq {
namespace {

std::optional<RobotJson> parse_object(std::string_view utf8_reply)
{
    // The false argument turns parse exceptions off: malformed text, an empty reply included,
    // yields a discarded value that the next test catches.
    RobotJson doc = RobotJson::parse(utf8_reply, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return std::nullopt;
    }
    return doc;
}

std::string dump(const RobotJson& doc, int indent)
{
    // Non-ASCII text is written unescaped, and the replace handler puts U+FFFD for invalid UTF-8
    // where the default handler would throw.
    return doc.dump(indent, ' ', false, RobotJson::error_handler_t::replace);
}

// The compact text with a line break after every opening bracket and comma and before every
// closing bracket; strings are copied as they are. An empty object or array keeps one break.
std::string in_lines(std::string_view compact)
{
    constexpr std::string_view kCrLf = "\r\n";
    std::string out;
    out.reserve(compact.size() + compact.size() / 4);
    bool in_string = false;
    bool escaped = false;
    for (const char c : compact) {
        if (in_string) {
            out.push_back(c);
            // A quote closes the string unless a backslash escapes it. In "a\"b" the backslash
            // sets escaped, so the inner quote is kept as text; in "a\\" the second backslash
            // clears it, so the last quote closes.
            in_string = escaped || c != '"';
            escaped = !escaped && c == '\\';
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            out.push_back(c);
            break;
        case '{':
        case '[':
        case ',':
            out.push_back(c);
            out.append(kCrLf);
            break;
        case '}':
        case ']':
            // For {} the opening bracket has just added the break, so none is added here; for
            // [1,2] the text ends in 2 and gets one.
            if (!std::string_view(out).ends_with(kCrLf)) {
                out.append(kCrLf);
            }
            out.push_back(c);
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

std::string robot_body(const RobotJson& body, BodyLayout layout)
{
    switch (layout) {
    case BodyLayout::indented:
        return dump(body, 4);
    case BodyLayout::lines:
        return in_lines(dump(body, -1));
    case BodyLayout::compact:
        break;
    }
    return dump(body, -1);
}

std::optional<long long> reply_code(std::string_view utf8_reply, std::string_view key)
{
    const std::optional<RobotJson> doc = parse_object(utf8_reply);
    if (!doc) {
        return std::nullopt;
    }
    const auto it = doc->find(key);
    if (it == doc->end() || !it->is_number()) {
        return std::nullopt;
    }
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // 9.2e18 lies just below the long long limit of about 9.223e18; converting a double beyond
        // that limit is undefined behaviour.
        if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) {
            return std::nullopt;
        }
        return static_cast<long long>(std::trunc(v));
    }
    // The parser stores non-negative integers as unsigned, so ordinary codes such as 0 take this
    // branch and negative ones reach the last return.
    if (it->is_number_unsigned()) {
        const auto v = it->get<unsigned long long>();
        if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
            return std::nullopt;
        }
        return static_cast<long long>(v);
    }
    return it->get<long long>();
}

std::string reply_member_json(std::string_view utf8_reply, std::string_view key)
{
    const std::optional<RobotJson> doc = parse_object(utf8_reply);
    if (!doc) {
        return {};
    }
    const auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) {
        return {};
    }
    // A string member keeps its JSON quotes, so an empty string comes back as two quotes and stays
    // distinct from a missing member.
    return utf8_to_gbk(dump(*it, -1));
}

bool wechat_accepted(std::string_view utf8_reply)
{
    return reply_code(utf8_reply, "errcode") == 0;
}

bool feishu_accepted(std::string_view utf8_reply)
{
    return reply_code(utf8_reply, "code") == 0 || reply_code(utf8_reply, "StatusCode") == 0;
}

} // namespace xq
