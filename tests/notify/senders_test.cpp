// The senders against fake robots: recognition, the exact bodies on the wire, the DingTalk
// robot's own checks, and how every kind of reply is judged.
#include "tests/notify/fake_robots.h"

#include "base/encoding.h"
#include "notify/dingtalk.h"
#include "notify/notify.h"
#include "notify/platforms.h"
#include "notify/robot_json.h"
#include "web/http_request.h"
#include <iostream>

#include <unistd.h>

#include <gtest/gtest.h>

namespace xq {
namespace {

// A text with a double quote, a backslash, CR LF, a tab, a full-width blank, 淺 (whose GBK
// trail byte is a backslash) and an emoji (which GBK cannot hold: it arrives as "?").
const std::string kTrickyUtf8 = "a\"b\\c\r\nd\te\u3000f淺g";
// Converts kTrickyUtf8 to GBK, the encoding the senders take, and appends the emoji through
// from_qstring. The emoji comes out as a single "?", so the bodies expected below end their
// content in "g?".
std::string tricky_local()
{
    return gbk(kTrickyUtf8) + from_qstring(QString::fromUtf8("\U0001F600"));
}

// One address may belong to several platforms or to none, so each platform is asked about
// separately.
TEST(Platforms, RecognitionIsACaseSensitiveSubstringTestOfEachFragment)
{
    struct Case {
        const char* url;
        bool wechat, dingtalk, feishu;
    };
    const Case cases[] = {
        { "https://qyapi.weixin.qq.com.localhost/cgi-bin/webhook/send?key=k", true, false, false },
        { "https://oapi.dingtalk.com.localhost/robot/send?access_token=t", false, true, false },
        { "https://open.feishu.cn.localhost/open-apis/bot/v2/hook/k", false, false, true },
        { "https://QYAPI.WEIXIN.QQ.COM.LOCALHOST/cgi-bin/webhook/send", false, false, false },
        { "https://127.0.0.1/?a=qq.com&b=feishu.cn", true, false, true },
        { "", false, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_platform_url(c.url, Platform::wechat_work), c.wechat);
        EXPECT_EQ(is_platform_url(c.url, Platform::dingtalk), c.dingtalk);
        EXPECT_EQ(is_platform_url(c.url, Platform::feishu), c.feishu);
    }
}

// post_wechat_text turns the GBK text into UTF-8 JSON without blanks. The fake robot records the
// raw request, so body and header are compared exactly.
TEST(Senders, WeChatWorkTextIsCompactUtf8JsonWithTheFormContentType)
{
    test::FakeRobots robots;
    const RobotReply reply = post_wechat_text(robots.wechat_url(), tricky_local());
    ASSERT_EQ(robots.count(), 1u);
    const test::RobotRequest r = robots.requests()[0];
    EXPECT_EQ(r.body, "{\"msgtype\":\"text\",\"text\":{\"content\":\"a\\\"b\\\\c\\r\\nd\\te\u3000f淺g?\"}}");
    EXPECT_EQ(r.content_type, "application/x-www-form-urlencoded");
    EXPECT_TRUE(reply.answered);
    EXPECT_TRUE(wechat_accepted(reply.bytes));
    // send_wechat_text hands back the robot's raw reply text, where post_wechat_text returns a
    // RobotReply that also tells whether there was an answer.
    EXPECT_EQ(send_wechat_text(robots.wechat_url(), gbk("abc")), "{\"errcode\":0,\"errmsg\":\"ok\"}");
}

// The same text as for WeChat Work, but with other field names, an indent of four spaces per level
// and a JSON content type. The escapes inside the string are the same.
TEST(Senders, FeishuTextIsIndentedUtf8Json)
{
    test::FakeRobots robots;
    const RobotReply reply = post_feishu_text(robots.feishu_url(), tricky_local());
    ASSERT_EQ(robots.count(), 1u);
    const test::RobotRequest r = robots.requests()[0];
    EXPECT_EQ(r.body,
        "{\n    \"msg_type\": \"text\",\n    \"content\": {\n        \"text\": "
        "\"a\\\"b\\\\c\\r\\nd\\te\u3000f淺g?\"\n    }\n}");
    EXPECT_EQ(r.content_type, "application/json;charset=UTF-8");
    EXPECT_TRUE(feishu_accepted(reply.bytes));
}

TEST(Senders, DingTalkBodyIsBuiltByteForByteAndEscapedByWholeCharacters)
{
    test::FakeRobots robots;
    // ASCII and full-width blanks are put at both ends to show that the sender trims both kinds.
    // The blank after 岚序 is inside the text and must stay.
    std::string content = gbk("  \u3000岚序 ") + tricky_local() + gbk(" \u3000");
    std::string error;
    const int handle = register_dingtalk_robot(robots.dingtalk_url());
    // The phone numbers are trimmed and blank ones dropped: of the four entries only 123 and 456
    // reach atMobiles. An entry made of one full-width blank counts as blank too.
    ASSERT_TRUE(send_dingtalk_text(handle, content, { " 123 ", "", gbk("\u3000"), "456" }, true, error))
        << error;
    // The content is passed by reference and comes back trimmed, so a caller that uses its string
    // after the call sees the text that was sent.
    EXPECT_EQ(content, gbk("岚序 ") + tricky_local());
    ASSERT_EQ(robots.count(), 1u);
    const test::RobotRequest r = robots.requests()[0];
    // The line ends between the fields are real CR LF bytes, while those of the content are the
    // escapes \r\n. The comparison covers every byte, so a change of layout shows up here.
    EXPECT_EQ(r.body,
        "{\r\n\"msgtype\":\"text\",\r\n\"text\":{\r\n\"content\":\"岚序 a\\\"b\\\\c\\r\\nd\\te\u3000f淺g?\""
        "\r\n},\r\n\"at\":{\r\n\"atMobiles\":[\r\n\"123\",\r\n\"456\"\r\n],\r\n\"isAtAll\":true\r\n}\r\n}");
    EXPECT_EQ(r.content_type, "application/json;charset=UTF-8");
    // 淺 is 9C 5C in GBK: its trail byte is not escaped as a backslash. A1 5C is no character
    // GBK maps: it arrives as U+FFFD and a backslash, escaped, so the body stays JSON.
    content = gbk("岚序淺\\") + "\xA1\x5C" + "x";
    // The content ends 淺 with a byte 5C and then has a real backslash. Only the real one is
    // doubled; escaping byte by byte would have doubled both and broken the character.
    ASSERT_TRUE(send_dingtalk_text(handle, content, {}, false, error)) << error;
    ASSERT_EQ(robots.count(), 2u);
    EXPECT_NE(
        robots.requests()[1].body.find("\"content\":\"岚序淺\\\\\xEF\xBF\xBD\\\\x\"\r\n}"), std::string::npos)
        << robots.requests()[1].body;
    // Without phone numbers the array stays in the body, with just a line end between its
    // brackets.
    EXPECT_EQ(dingtalk_body("x", {}, false),
        "{\r\n\"msgtype\":\"text\",\r\n\"text\":{\r\n\"content\":\"x\"\r\n},\r\n\"at\":{\r\n\"atMobiles\":["
        "\r\n],"
        "\r\n\"isAtAll\":false\r\n}\r\n}");
}

// The handle, the blank content and the keyword are checked before anything is sent, and each
// failure has its own error text. The count of requests at the end proves that the refused calls
// did not reach the robot.
TEST(Senders, DingTalkChecksBeforePosting)
{
    test::FakeRobots robots;
    const int handle = register_dingtalk_robot(robots.dingtalk_url());
    // A port may come back in a later test: the table's top is a never-used address's handle.
    const int top = register_dingtalk_robot(
        "https://127.0.0.1:9/top-" + std::to_string(::getpid()) + "-" + std::to_string(handle));
    struct Case {
        int handle;
        std::string content;
        const std::string& error;
    };
    // The two bad handles, 0 and one past the highest handed out, come with a content that would
    // pass, so the handle alone causes the refusal. The blank content has no keyword either, yet
    // it gives the error for empty content: that check comes before the keyword check.
    const Case cases[] = {
        { 0, gbk("岚序"), dingtalk_error::bad_handle() },
        { top + 1, gbk("岚序"), dingtalk_error::bad_handle() },
        { handle, gbk(" \u3000 "), dingtalk_error::empty_content() },
        { handle, gbk("没有关键词"), dingtalk_error::missing_keyword() },
        // The keyword is searched by whole characters: these three characters hold the bytes of
        // 岚序 (E1 B0 D0 F2) across their boundaries.
        { handle, std::string("\xB0\xE1\xB0\xD0\xF2\xA1"), dingtalk_error::missing_keyword() },
    };
    for (const Case& c : cases) {
        // The sender may trim the string it is given, so each case passes a copy of its constant
        // content.
        std::string content = c.content;
        std::string error;
        EXPECT_FALSE(send_dingtalk_text(c.handle, content, {}, false, error));
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(robots.count(), 0u);
    // The trim takes blanks but not line ends: the leading CR LF stays and the two trailing blanks
    // go.
    std::string content = "\r\n" + gbk("岚序 ok  ");
    std::string error;
    EXPECT_TRUE(send_dingtalk_text(handle, content, {}, false, error)) << error;
    EXPECT_EQ(content, "\r\n" + gbk("岚序 ok"));
}

TEST(Senders, EachDingTalkAddressIsRegisteredOnce)
{
    // Every notice registers its address: the table must not grow with the notices.
    const std::string tag = std::to_string(::getpid());
    const std::string a = "https://oapi.dingtalk.com.localhost:9/robot/send?access_token=once-a" + tag;
    const std::string b = "https://oapi.dingtalk.com.localhost:9/robot/send?access_token=once-b" + tag;
    // The returned number is the handle that send_dingtalk_text takes. Registering a known address
    // again gives back its old handle.
    const int first = register_dingtalk_robot(a);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(register_dingtalk_robot(a), first);
    }
    const int second = register_dingtalk_robot(b);
    // Handles are given out in sequence, so a new address gets first + 1 only if the thousand
    // repeats before it added no entry.
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(register_dingtalk_robot(b), second);
    EXPECT_EQ(register_dingtalk_robot(a), first);
}

// The robots answer with a short JSON object: a reply above 1 MiB is no robot's answer and is
// dropped while it arrives; one of exactly 1 MiB is still read.
TEST(Senders, ARobotReplyIsReadUpToOneMebibyte)
{
    test::FakeRobots robots;
    // The reply carries errcode for WeChat Work and code for Feishu, so one body can be judged by
    // both.
    const std::string head = R"({"errcode":0,"code":0,"errmsg":")";
    const std::string tail = R"("})";
    struct Case {
        size_t size;
        bool accepted;
    };
    const Case cases[] = { { size_t { 1 } << 20, true }, { (size_t { 1 } << 20) + 1, false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The filler brings the body to the exact size. Head and tail take 32 + 2 bytes, so the
        // first case has 1048576 - 34 = 1048542 times x, and the second has one more.
        const std::string body = head + std::string(c.size - head.size() - tail.size(), 'x') + tail;
        // The override holds a reference to body, which ends with this pass of the loop. The posts
        // below are finished by then, and the next pass sets a new override before it posts.
        robots.set_override([&body](const test::RobotRequest&, test::RobotResponse& res) {
            res.body = body;
            return true;
        });
        const RobotReply w = post_wechat_text(robots.wechat_url(), gbk("x"));
        // An oversized reply counts as no answer at all, not as an answer that was cut short.
        EXPECT_EQ(w.answered, c.accepted);
        EXPECT_EQ(wechat_accepted(w.bytes), c.accepted);
        EXPECT_EQ(feishu_accepted(post_feishu_text(robots.feishu_url(), gbk("x")).bytes), c.accepted);
    }
}

// How a reply is judged on each platform, from a robot that answers as told.
TEST(Senders, RepliesAreJudgedByWhatTheRobotSays)
{
    test::FakeRobots robots;
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* content_type;
        bool wechat_ok, dingtalk_ok, feishu_ok;
        std::string dingtalk_error; // UTF-8
    };
    const std::string bad_reply = "返回的json结果解析失败！";
    // WeChat Work and DingTalk need a numeric errcode of 0, Feishu a numeric code or StatusCode of
    // 0; the text "0" is not enough. A 502 is refused even when its body says ok. DingTalk's error
    // is the reply's errmsg still in its JSON quotes, or bad_reply when the reply is unusable or
    // has no errmsg.
    const Case cases[] = {
        { "accepted", 200, R"({"errcode":0,"errmsg":"ok","code":0})", "application/json", true, true, true,
            "" },
        { "refused", 200, R"({"errcode":310000,"errmsg":"关键词不匹配","code":19001})", "application/json",
            false, false, false, "\"关键词不匹配\"" },
        { "feishu StatusCode", 200, R"({"StatusCode":0,"StatusMessage":"success"})", "application/json",
            false, false, true, bad_reply },
        { "feishu code refused, StatusCode missing", 200, R"({"code":9499,"msg":"Bad Request"})",
            "application/json", false, false, false, bad_reply },
        { "empty 200", 200, "", "text/plain", false, false, false, bad_reply },
        { "html 502", 502, "<html><body>502 Bad Gateway</body></html>", "text/html", false, false, false,
            bad_reply },
        { "json 502 saying ok", 502, R"({"errcode":0,"code":0})", "application/json", false, false, false,
            bad_reply },
        { "json without a code", 200, R"({"errmsg":"ok"})", "application/json", false, false, false,
            "\"ok\"" },
        { "code as text", 200, R"({"errcode":"0","code":"0"})", "application/json", false, false, false,
            bad_reply },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        robots.set_override([&c](const test::RobotRequest&, test::RobotResponse& res) {
            res.status = c.status;
            res.body = c.body;
            res.content_type = c.content_type;
            return true;
        });
        EXPECT_EQ(wechat_accepted(post_wechat_text(robots.wechat_url(), gbk("岚序")).bytes), c.wechat_ok);
        EXPECT_EQ(feishu_accepted(post_feishu_text(robots.feishu_url(), gbk("岚序")).bytes), c.feishu_ok);
        // The content must hold the keyword, or the sender would refuse it itself and the robot's
        // reply would not be judged.
        std::string content = gbk("岚序");
        std::string error;
        EXPECT_EQ(
            send_dingtalk_text(register_dingtalk_robot(robots.dingtalk_url()), content, {}, false, error),
            c.dingtalk_ok);
        EXPECT_EQ(error, gbk(c.dingtalk_error));
    }
}

// A robot's address carries its key and the post carries the user's notice, so a redirect must not
// take either to another host.
TEST(Senders, ARedirectIsAFailureAndTheOtherOriginReceivesNothing)
{
    test::FakeRobots robots;
    const std::string elsewhere = robots.origin(test::kOtherHost) + "/collect";
    robots.set_override([&](const test::RobotRequest& r, test::RobotResponse& res) {
        // rfind with position 0 asks whether the host begins with kOtherHost, so a port after the
        // name does no harm. The other origin would answer with an acceptance, so that following
        // the redirect would show as a success.
        if (r.host.rfind(test::kOtherHost, 0) == 0) {
            res.body = R"({"errcode":0,"code":0,"StatusCode":0})";
            return true;
        }
        res.status = 302;
        res.extra_headers = "Location: " + elsewhere + "\r\n";
        // Even the redirect's own body says accepted. The failures below therefore come from the
        // status, not from the text.
        res.body = R"({"errcode":0,"code":0})";
        return true;
    });
    const RobotReply w = post_wechat_text(robots.wechat_url("secret1"), gbk("岚序"));
    const RobotReply f = post_feishu_text(robots.feishu_url("secret2"), gbk("岚序"));
    std::string content = gbk("岚序");
    std::string error;
    const bool d = send_dingtalk_text(
        register_dingtalk_robot(robots.dingtalk_url("secret3")), content, {}, false, error);
    EXPECT_FALSE(w.answered);
    EXPECT_FALSE(wechat_accepted(w.bytes));
    EXPECT_FALSE(feishu_accepted(f.bytes));
    EXPECT_FALSE(d);
    // One request for each of the three senders: none repeated its post or went on to the
    // Location.
    ASSERT_EQ(robots.count(), 3u);
    for (const test::RobotRequest& r : robots.requests()) {
        // Only the robots themselves were reached: nothing went to the other origin.
        EXPECT_NE(r.host.rfind(test::kOtherHost, 0), 0u) << r.host;
    }
}

TEST(Senders, ASlowRobotIsWaitedForAndAResetIsAFailure)
{
    test::FakeRobots robots;
    // An answer that takes 1.5 s must still be within the senders' time limit.
    robots.set_override([](const test::RobotRequest&, test::RobotResponse& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.body = R"({"errcode":0,"errmsg":"ok"})";
        return true;
    });
    EXPECT_TRUE(wechat_accepted(post_wechat_text(robots.wechat_url(), gbk("x")).bytes));

    // A robot that closes the connection without an answer.
    robots.set_override([](const test::RobotRequest&, test::RobotResponse& res) {
        res.reset = true;
        return true;
    });
    // With the connection reset there are no reply bytes, and wechat_accepted must judge the empty
    // text as a refusal.
    const RobotReply r = post_wechat_text(robots.wechat_url(), gbk("x"));
    EXPECT_FALSE(r.answered);
    EXPECT_FALSE(wechat_accepted(r.bytes));
}

// The limit is kept by the fake robot, not by the sender: all 21 posts arrive and one of them is
// refused. The loop relies on being done within the robot's minute.
TEST(Senders, TheRobotsTakeTwentyMessagesAMinute)
{
    test::FakeRobots robots;
    int accepted = 0;
    for (int i = 0; i < 21; ++i) {
        accepted += wechat_accepted(post_wechat_text(robots.wechat_url(), gbk("n")).bytes) ? 1 : 0;
    }
    EXPECT_EQ(accepted, 20);
    EXPECT_EQ(robots.count(), 21u);
}

} // namespace
} // namespace xq
