#pragma once
// Fake chat robots on 127.0.0.1 that behave like the public robot APIs: HTTPS with a
// certificate for the platforms' host names under ".localhost" (which libcurl maps to the
// loopback address without any lookup), refusals as HTTP 200 with a code, an unknown key
// refused, 20 messages per minute per robot, the DingTalk keyword rule, and the WeChat Work
// image checks (at most 2 MiB, MD5 of the picture bytes). Every request is recorded.

#include "tests/support/servers.h"

#include "web/curl_transfer.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <nlohmann/json.hpp>

#include <deque>
#include <map>

namespace xq::test {

inline constexpr const char* kWeChatHost = "qyapi.weixin.qq.com.localhost";
inline constexpr const char* kDingTalkHost = "oapi.dingtalk.com.localhost";
inline constexpr const char* kFeishuHost = "open.feishu.cn.localhost";
inline constexpr const char* kOtherHost = "elsewhere.localhost";

// One certificate for all robot host names, made once per test program and trusted as the
// test certificate authority.
inline const TestCertificate& robot_certificate()
{
    static TempDir dir;
    static const TestCertificate cert
        = make_test_certificate(dir, { kWeChatHost, kDingTalkHost, kFeishuHost, kOtherHost }, "robots");
    return cert;
}

struct RobotRequest {
    std::string host; // the Host header
    std::string target; // path and query
    std::string content_type;
    std::string referer;
    std::string body;
};

// An answer; `reset` closes the connection without one.
struct RobotResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json; charset=utf-8";
    std::string extra_headers; // header lines, each ending in CR LF
    bool reset = false;
};

class FakeRobots {
public:
    // Answers a request before the robot logic when it returns true.
    using Override = std::function<bool(const RobotRequest&, RobotResponse&)>;

    // Over TLS, as the platforms answer; plain HTTP for a program the test starts, which cannot
    // be told to trust the test's certificate.
    enum class Transport { tls, plain };

    // The robots' server answers with each request's complete response; an empty response
    // closes the connection without an answer. (cpp-httplib refuses form-encoded bodies above
    // 8 KiB, and the WeChat Work robot takes pictures in such bodies.)
    explicit FakeRobots(Transport transport = Transport::tls)
        : m_tls(transport == Transport::tls)
        , m_server(
              [this](RawServer::Connection& c, const RawRequest& req) {
                  const std::string response = serve(req);
                  if (response.empty() || !c.send(response)) {
                      c.close_after();
                  }
              },
              { m_tls ? &robot_certificate() : nullptr, true })
    {
        if (m_tls) {
            set_test_ca_file(robot_certificate().cert_file);
        }
    }
    ~FakeRobots()
    {
        if (m_tls) {
            set_test_ca_file("");
        }
    }

    int port() const { return m_server.port(); }
    std::string origin(const char* host) const
    {
        return std::string(m_tls ? "https://" : "http://") + host + ":" + std::to_string(port());
    }
    std::string wechat_url(const std::string& key = "good") const
    {
        return origin(kWeChatHost) + "/cgi-bin/webhook/send?key=" + key;
    }
    std::string dingtalk_url(const std::string& token = "good") const
    {
        return origin(kDingTalkHost) + "/robot/send?access_token=" + token;
    }
    std::string feishu_url(const std::string& key = "good") const
    {
        return origin(kFeishuHost) + "/open-apis/bot/v2/hook/" + key;
    }

    std::vector<RobotRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    size_t count() const { return requests().size(); }
    void set_override(Override o)
    {
        std::lock_guard lock(m_mutex);
        m_override = std::move(o);
    }
    // The keyword the DingTalk robot was given on the platform (UTF-8).
    void set_dingtalk_keyword(const std::string& keyword)
    {
        std::lock_guard lock(m_mutex);
        m_keyword = keyword;
    }

private:
    static std::string reply(int code, const std::string& message, const char* code_key = "errcode",
        const char* message_key = "errmsg")
    {
        nlohmann::ordered_json j;
        j[code_key] = code;
        j[message_key] = message;
        return j.dump();
    }

    static std::string param(const std::string& target, const std::string& name)
    {
        const size_t q = target.find('?');
        if (q == std::string::npos) {
            return {};
        }
        for (size_t at = q + 1; at < target.size();) {
            size_t end = target.find('&', at);
            end = end == std::string::npos ? target.size() : end;
            const std::string item = target.substr(at, end - at);
            if (item.rfind(name + "=", 0) == 0) {
                return item.substr(name.size() + 1);
            }
            at = end + 1;
        }
        return {};
    }

    // True when this robot may take one more message this minute.
    bool within_rate(const std::string& robot)
    {
        auto& times = m_sent[robot];
        const auto now = std::chrono::steady_clock::now();
        while (!times.empty() && now - times.front() > std::chrono::minutes(1)) {
            times.pop_front();
        }
        if (times.size() >= 20) {
            return false;
        }
        times.push_back(now);
        return true;
    }

    std::string serve(const RawRequest& req)
    {
        const std::string line = req.request_line();
        const size_t sp = line.find(' ');
        const std::string target = line.substr(sp + 1, line.rfind(' ') - sp - 1);
        const auto opt = [&](const char* name) {
            const std::string v = req.header(name);
            return v == "(none)" ? std::string() : v;
        };
        RobotRequest r { opt("Host"), target, opt("Content-Type"), opt("Referer"), req.body };
        RobotResponse res;
        Override override_copy;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(r);
            override_copy = m_override;
        }
        if (!override_copy || !override_copy(r, res)) {
            std::lock_guard lock(m_mutex);
            answer(r, res);
        }
        if (res.reset) {
            return {};
        }
        return http_response(std::to_string(res.status) + (res.status == 200 ? " OK" : " Status"), res.body,
            "Content-Type: " + res.content_type + "\r\n" + res.extra_headers);
    }

    void answer(const RobotRequest& r, RobotResponse& res)
    {
        const std::string host = r.host.substr(0, r.host.find(':'));
        const std::string path = r.target.substr(0, r.target.find('?'));
        const auto json = nlohmann::json::parse(r.body, nullptr, false);
        if (host == kWeChatHost && path == "/cgi-bin/webhook/send") {
            res.body = wechat(param(r.target, "key"), json);
        } else if (host == kDingTalkHost && path == "/robot/send") {
            res.body = dingtalk(param(r.target, "access_token"), json, r.content_type);
        } else if (host == kFeishuHost && path.rfind("/open-apis/bot/v2/hook/", 0) == 0) {
            res.body = feishu(path.substr(23), json);
        } else {
            res.status = 404;
            res.body = "<html><body>not found</body></html>";
            res.content_type = "text/html";
        }
    }

    std::string wechat(const std::string& key, const nlohmann::json& j)
    {
        if (key != "good") {
            return reply(93000, "invalid webhook url");
        }
        if (!j.is_object() || !j.contains("msgtype")) {
            return reply(40008, "invalid message type");
        }
        if (j["msgtype"] == "text") {
            if (!j.contains("text") || !j["text"].contains("content") || !j["text"]["content"].is_string()) {
                return reply(44004, "empty content");
            }
        } else if (j["msgtype"] == "image") {
            const QByteArray b64 = QByteArray::fromStdString(j["image"].value("base64", std::string()));
            const QByteArray picture = QByteArray::fromBase64(b64);
            if (picture.isEmpty() || picture.size() > (2 << 20)) {
                return reply(40009, "invalid image size");
            }
            const QByteArray md5 = QCryptographicHash::hash(picture, QCryptographicHash::Md5).toHex();
            if (md5.toStdString() != j["image"].value("md5", std::string())) {
                return reply(301019, "media md5 not match");
            }
            if (!picture.startsWith("\xFF\xD8")) {
                return reply(40009, "invalid image type");
            }
        } else {
            return reply(40008, "invalid message type");
        }
        if (!within_rate("wechat")) {
            return reply(45009, "api freq out of limit");
        }
        return reply(0, "ok");
    }

    std::string dingtalk(const std::string& token, const nlohmann::json& j, const std::string& content_type)
    {
        if (token != "good") {
            return reply(300001, "token is not exist");
        }
        if (content_type.rfind("application/json", 0) != 0 || !j.is_object()
            || j.value("msgtype", "") != "text") {
            return reply(40035, "缺少参数 json");
        }
        const std::string content = j["text"].value("content", std::string());
        if (content.find(m_keyword) == std::string::npos) {
            return reply(310000, "关键词不匹配");
        }
        if (!within_rate("dingtalk")) {
            return reply(130101, "send too fast, exceed 20 times per minute");
        }
        return reply(0, "ok");
    }

    std::string feishu(const std::string& key, const nlohmann::json& j)
    {
        if (key != "good") {
            return reply(19001, "param invalid: incoming webhook access token invalid", "code", "msg");
        }
        if (!j.is_object() || j.value("msg_type", "") != "text" || !j["content"].contains("text")) {
            return reply(9499, "Bad Request", "code", "msg");
        }
        if (!within_rate("feishu")) {
            return reply(11232, "frequency limited", "code", "msg");
        }
        return R"({"StatusCode":0,"StatusMessage":"success","code":0,"data":{},"msg":"success"})";
    }

    mutable std::mutex m_mutex;
    std::vector<RobotRequest> m_requests; // guarded by m_mutex
    Override m_override; // guarded by m_mutex
    std::string m_keyword = "岚序"; // guarded by m_mutex
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> m_sent; // guarded by m_mutex
    bool m_tls;
    RawServer m_server; // last: it stops before the state it serves goes
};

} // namespace xq::test
