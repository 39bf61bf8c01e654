#pragma once
// A fake content platform on 127.0.0.1 for the download tests: the feed API on the port that
// the category URLs name (plain or TLS through a test certificate), a clip server that serves
// real MP4 files made by ffmpeg, and the clips themselves. No widgets: the tests of the download
// job and those of the main window (tests/download/ui/download_window.h) share it.

#include "base/encoding.h"
#include "download/category_catalogue.h"
#include "tests/fission/media_tools.h"
#include "tests/support/servers.h"
#include "tests/support/test_support.h"
#include "web/curl_transfer.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace xq::test {

// The port of the content API in every category URL of this test program, fixed before the
// catalogue is first read.
inline int content_port()
{
    static const int port = [] {
        const int p = free_port();
        setenv("XQ_MV_CONTENT_HOST", ("127.0.0.1:" + std::to_string(p)).c_str(), 1);
        return p;
    }();
    return port;
}
inline const int g_content_port_at_start = content_port();

struct Clip {
    std::string title; // UTF-8
    std::string url;
    nlohmann::json size = 8190000; // any JSON value
    bool has_title = true;
    bool has_url = true;
};

// A feed page holding `clips` in order (UTF-8 JSON).
inline std::string feed_page(const std::vector<Clip>& clips)
{
    nlohmann::ordered_json members = nlohmann::ordered_json::array();
    for (const Clip& c : clips) {
        nlohmann::ordered_json m;
        if (c.has_title) {
            m["title"] = c.title;
        }
        nlohmann::ordered_json hd;
        if (c.has_url) {
            hd["url"] = c.url;
        }
        hd["intsize"] = c.size;
        m["video_info"]["hd"] = hd;
        members.push_back(m);
    }
    nlohmann::ordered_json page;
    page["code"] = 0;
    page["data"]["data"] = members;
    return page.dump();
}

// The feed API: serves the queued pages in order, then an empty page for every later request.
class ContentPlatform {
public:
    explicit ContentPlatform(const TestCertificate* cert)
    {
        if (cert) {
            m_server = std::make_unique<httplib::SSLServer>(cert->cert_file.c_str(), cert->key_file.c_str());
        } else {
            m_server = std::make_unique<httplib::Server>();
        }
        m_server->Get("/content/getListV2", [this](const httplib::Request& req, httplib::Response& res) {
            std::string page = feed_page({});
            {
                std::lock_guard lock(m_mutex);
                m_targets.push_back(req.target);
                if (!m_pages.empty()) {
                    page = m_pages.front();
                    m_pages.pop_front();
                }
            }
            while (m_hold.load() && !m_closing.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            res.set_content(page, "application/json; charset=utf-8");
        });
        if (!m_server->bind_to_port("127.0.0.1", content_port())) {
            throw std::runtime_error("the content port is taken");
        }
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        while (!m_server->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~ContentPlatform()
    {
        m_closing = true;
        m_server->stop();
        m_thread.join();
    }
    void queue_page(std::string page)
    {
        std::lock_guard lock(m_mutex);
        m_pages.push_back(std::move(page));
    }
    // While held, feed requests are answered only when released (or when the server closes).
    void hold(bool on) { m_hold = on; }
    std::vector<std::string> targets() const
    {
        std::lock_guard lock(m_mutex);
        return m_targets;
    }
    size_t requests() const { return targets().size(); }

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::atomic<bool> m_hold { false };
    std::atomic<bool> m_closing { false };
    mutable std::mutex m_mutex;
    std::deque<std::string> m_pages; // guarded by m_mutex
    std::vector<std::string> m_targets; // guarded by m_mutex
};

// Serves files under /clips/<name>, and clips named by their query as some feeds give them
// (/play/?video_id=N&token=..., the body put under "play/N"); anything else is a 404 HTML page.
class ClipServer {
public:
    explicit ClipServer(const TestCertificate* cert = nullptr)
        : m_server(cert ? std::make_unique<HttplibServer>(*cert) : std::make_unique<HttplibServer>())
    {
        (*m_server)->Get(R"(/clips/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            m_paths.push_back(req.path);
            auto it = m_bodies.find(req.matches[1]);
            if (it == m_bodies.end()) {
                res.status = 404;
                res.set_content("<html><body>404 Not Found</body></html>", "text/html");
                return;
            }
            res.set_content(it->second, "video/mp4");
        });
        (*m_server)->Get("/play/", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            const std::string id = req.get_param_value("video_id");
            m_paths.push_back("/play/?video_id=" + id);
            auto it = m_bodies.find("play/" + id);
            if (it == m_bodies.end()) {
                res.status = 404;
                res.set_content("<html><body>404 Not Found</body></html>", "text/html");
                return;
            }
            res.set_content(it->second, "video/mp4");
        });
        (*m_server)->Get(R"(/redirect/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            m_paths.push_back(req.path);
            res.status = 302;
            res.set_header("Location", m_redirects[req.matches[1]]);
        });
        m_server->start();
    }
    void put(const std::string& name, std::string body)
    {
        std::lock_guard lock(m_mutex);
        m_bodies[name] = std::move(body);
    }
    void redirect(const std::string& name, const std::string& location)
    {
        std::lock_guard lock(m_mutex);
        m_redirects[name] = location;
    }
    std::string url(const std::string& target) const { return m_server->url(target); }
    std::vector<std::string> paths() const
    {
        std::lock_guard lock(m_mutex);
        return m_paths;
    }

private:
    std::unique_ptr<HttplibServer> m_server;
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_bodies; // guarded by m_mutex
    std::map<std::string, std::string> m_redirects; // guarded by m_mutex
    std::vector<std::string> m_paths; // guarded by m_mutex
};

inline std::string sha256(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Two real MP4 clips made by ffmpeg once per test program.
struct ClipFiles {
    std::string a, b;
};
inline const ClipFiles& clip_files()
{
    static TempDir dir;
    static const ClipFiles files = [] {
        ClipFiles f;
        make_clip(dir.path("a.mp4"), 1.0, "testsrc");
        make_clip(dir.path("b.mp4"), 1.0, "smptebars");
        f.a = read_bytes(dir.utf8() + "/a.mp4");
        f.b = read_bytes(dir.utf8() + "/b.mp4");
        return f;
    }();
    return files;
}

// `mp4` with a "free" box holding `n` appended: still a valid MP4, with bytes of its own, so
// that clips meant to differ are not taken for the same clip.
inline std::string distinct(const std::string& mp4, unsigned n)
{
    std::string box { '\0', '\0', '\0', '\x0c', 'f', 'r', 'e', 'e' };
    for (int shift = 24; shift >= 0; shift -= 8) {
        box += static_cast<char>((n >> shift) & 0xff);
    }
    return mp4 + box;
}

} // namespace xq::test
