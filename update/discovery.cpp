/*
 * Picks the base URL that update_base_url() hands out and reports the search on the splash. The
 * settings combine deployment values with environment overrides. The fallback is probed first; if
 * it does not answer, nslookup is run, its output is cut down to one quoted URL, and that URL is
 * checked and probed in turn. Each candidate goes into a mutex-guarded global before its probe, so
 * readers get the last one tried even when it did not answer.
 */
#include "update/discovery.h"

#include "base/control_names.h"
#include "base/deployment.h"
#include "base/encoding.h"
#include "base/job.h"
#include "base/process_control.h"
#include "web/curl_transfer.h"
#include "web/segmented_downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace xq {
namespace {

std::mutex g_mutex;
// Empty means that nothing has been chosen yet, and update_base_url() then answers with the
// deployment fallback.
std::string g_base_url; // guarded by g_mutex

// What is kept of the lookup output; a real answer is a few hundred bytes.
constexpr std::size_t kMaxLookupOutput = 64 * 1024;
// What is kept of a probe answer: "1" is all that counts.
constexpr std::size_t kMaxProbeBody = 64;
constexpr std::size_t kMaxProbeHeaders = 16 * 1024;

std::string env_or(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset, so both cases give the fallback.
    return v && *v ? std::string(v) : std::string(fallback);
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_ci(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(text[i]) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// A server argument: a host name or an IPv4/IPv6 address, never an option.
bool is_plain_server(std::string_view server)
{
    if (server.empty() || server.size() > 253 || server.front() == '-') {
        return false;
    }
    return std::all_of(server.begin(), server.end(), [](char c) {
        // The colon is let through for IPv6 addresses such as "::1"; discovery_settings has
        // already split off a port by then.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_' || c == '.' || c == ':';
    });
}

void set_status(Controls& splash, const char* utf8_text)
{
    splash.set_text(ctl::kSplashStatus, gbk(utf8_text));
}

} // namespace

bool is_lookup_name(std::string_view name)
{
    if (name.empty() || name.size() > 253 || name.front() == '-' || name.front() == '.') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_' || c == '.';
    }) && !is_reserved_invalid_name(name);
}

std::string update_base_url()
{
    std::lock_guard lock(g_mutex);
    // The caller gets its own copy, made under the lock, so a later set_update_base_url cannot
    // change the string while it is being read.
    return g_base_url.empty() ? std::string(deployment::update_fallback_base_url()) : g_base_url;
}

void set_update_base_url(const std::string& url)
{
    std::lock_guard lock(g_mutex);
    g_base_url = url;
}

DiscoverySettings discovery_settings()
{
    DiscoverySettings s;
    s.fallback_base_url = deployment::update_fallback_base_url();
    s.discovery_name = env_or("XQ_MV_UPDATE_DISCOVERY_NAME", deployment::kUpdateDiscoveryName);
    const std::string server = env_or("XQ_MV_NSLOOKUP_SERVER", "");
    std::string host = server;
    std::string port;
    // Brackets separate an IPv6 address from its port: "[::1]:5353" has its "]" at index 4, which
    // gives the host "::1" and the port "5353". Without a closing bracket the rest of the text is
    // the host.
    if (!server.empty() && server.front() == '[') {
        const std::size_t close = server.find(']');
        host = server.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < server.size() && server[close + 1] == ':') {
            port = server.substr(close + 2);
        }
    } else if (const std::size_t colon = server.find(':');
               colon != std::string::npos && server.find(':', colon + 1) == std::string::npos) {
        host = server.substr(0, colon);
        port = server.substr(colon + 1);
    }
    s.dns_server = host;
    // At most five digits keep std::stoi from throwing or overflowing. "99999" passes this test
    // but fails the range check below and gives 0, the standard port, as does text such as "53a".
    if (!port.empty() && port.size() <= 5
        && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const int p = std::stoi(port);
        s.dns_port = p > 0 && p < 65536 ? p : 0;
    }
    return s;
}

bool is_usable_base_url(std::string_view url)
{
    // The final "/" is required because the probe appends "1.txt" to the URL as it stands.
    if (url.empty() || url.back() != '/') {
        return false;
    }
    for (const char c : url) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters; the cast lets them pass.
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7f) {
            return false;
        }
    }
    std::size_t rest = 0;
    if (starts_with_ci(url, "http://")) {
        rest = 7;
    } else if (starts_with_ci(url, "https://")) {
        rest = 8;
    } else {
        return false;
    }
    // A host between "://" and the path: not empty, also after user information.
    std::string_view authority = url.substr(rest);
    authority = authority.substr(0, authority.find('/'));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    return !authority.empty() && authority.front() != ':';
}

bool is_reserved_invalid_name(std::string_view name)
{
    std::string n;
    n.reserve(name.size());
    for (const char c : name) {
        n.push_back(ascii_lower(c));
    }
    // A fully qualified name may end in a dot, so "Host.INVALID." has to be reduced to
    // "host.invalid" before the comparison.
    while (!n.empty() && n.back() == '.') {
        n.pop_back();
    }
    // The dot is part of the compared suffix, so "a.invalid" matches while "notinvalid" does not.
    return n == "invalid" || (n.size() > 8 && n.compare(n.size() - 8, 8, ".invalid") == 0);
}

std::string text_between_first_quotes(std::string_view output)
{
    const std::size_t open = output.find('"');
    if (open == std::string_view::npos) {
        return {};
    }
    const std::size_t close = output.find('"', open + 1);
    if (close == std::string_view::npos) {
        return {};
    }
    return std::string(output.substr(open + 1, close - open - 1));
}

std::string dns_candidate_from_output(std::string_view output)
{
    std::string text = text_between_first_quotes(output);
    // Empty quotes also end here, since an empty text is not a usable URL.
    return is_usable_base_url(text) ? text : std::string();
}

std::string run_discovery_lookup(const DiscoverySettings& settings)
{
    const std::string& name = settings.discovery_name;
    if (!is_lookup_name(name)) {
        return {};
    }
    std::vector<std::string> args { "-type=TXT", "-timeout=2", "-retry=1" };
    if (settings.dns_port > 0) {
        args.push_back("-port=" + std::to_string(settings.dns_port));
    }
    // nslookup takes the first plain argument as the name and the second as the server, so this
    // order matters and the options come before both.
    args.push_back(name);
    if (!settings.dns_server.empty()) {
        if (!is_plain_server(settings.dns_server)) {
            // An unfit server gives up the whole lookup instead of quietly asking the system's
            // resolver.
            return {};
        }
        args.push_back(settings.dns_server);
    }
    // No shell: the program is found on PATH and gets exactly these arguments. One still
    // running at the deadline is ended by its process id (never by name).
    std::string output;
    if (!run_hidden_for_output("nslookup", args, output, kMaxLookupOutput, settings.lookup_deadline)) {
        return {};
    }
    return output;
}

bool probe_update_server(const std::string& base_url, const DiscoverySettings& settings)
{
    if (url_host_is_reserved_invalid(base_url)) {
        return false; // never looked up
    }
    UrlProblem problem = UrlProblem::None;
    const std::string url = wire_url(base_url + "1.txt", problem);
    if (url.empty() || !curl_ready()) {
        return false;
    }
    CurlTransfer transfer;
    // The reset comes before the options below, because resetting a libcurl handle puts its
    // options back to their defaults.
    if (!transfer.valid() || transfer.reset() != CURLE_OK) {
        return false;
    }
    CURL* h = transfer.easy();
    const long connect_ms = static_cast<long>(settings.connect_limit.count());
    const long transfer_ms = static_cast<long>(settings.transfer_limit.count());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    // The total deadline: a server dripping a byte now and then cannot hold the splash.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, connect_ms + transfer_ms);
    transfer.set_idle_timeout(settings.transfer_limit);
    transfer.set_max_body(kMaxProbeBody);
    transfer.set_max_header_block(kMaxProbeHeaders);
    // The comparison is exact, so an answer of "1" followed by a line break counts as a failure.
    return transfer.perform() == CURLE_OK && transfer.body() == "1";
}

void discover_update_server(Controls& splash)
{
    discover_update_server(splash, discovery_settings());
}

void discover_update_server(Controls& splash, const DiscoverySettings& settings)
{
    set_status(splash, kDiscoveryFailedText);
    splash.set_text_color(ctl::kSplashStatus, kColorRed);

    const auto try_candidate = [&](const std::string& candidate) {
        // Stored before the probe and not taken back on failure, so the last candidate remains in
        // force.
        set_update_base_url(candidate);
        if (!probe_update_server(candidate, settings)) {
            return false;
        }
        set_status(splash, kDiscoveryFoundText);
        splash.set_text_color(ctl::kSplashStatus, kColorBlue);
        return true;
    };

    set_status(splash, kDiscoveryProbingText);
    if (try_candidate(settings.fallback_base_url)) {
        return;
    }
    // Reached only when the fallback did not answer. With the default limits the search takes
    // about 5 s + 4 s + 5 s = 14 s at worst, so it does not belong on a thread that must stay
    // responsive.
    std::string published = dns_candidate_from_output(run_discovery_lookup(settings));
    try_candidate(published.empty() ? settings.fallback_base_url : published);
}

} // namespace xq
