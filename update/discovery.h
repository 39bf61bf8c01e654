#pragma once
// Finding the update server at start-up.
//
// While the splash is up, its start-up check thread probes two candidate base URLs in turn: the
// first fallback base URL, then the base URL published in the TXT record of the discovery name
// (looked up with "nslookup"; an empty or unusable record gives the first fallback again). A
// candidate answers when GET <candidate>1.txt returns exactly the body "1". The last candidate
// tried becomes `update_base_url`, and the splash status line tells how the search went.
//
// Every wait is bounded: a probe ends after its connect limit (2 s), when nothing arrives for
// its transfer limit (3 s) and, whatever a server does, at connect + transfer limit (5 s); the
// lookup command is ended at its own hard deadline. Names under the reserved ".invalid" domain
// (the shipped placeholders) are never looked up and never probed.

#include "base/controls.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace xq {

// The update server's base URL found at start-up (ends in "/"); the first fallback until then.
// Written by the start-up check thread before any reader runs; guarded by a lock all the same.
std::string update_base_url();
void set_update_base_url(const std::string& url);

// Splash status texts (UTF-8 here; shown as local text) and their colours as 0x00BBGGRR.
inline constexpr const char* kDiscoveryFailedText = "更新服务器异常，无法自动更新最新版";
inline constexpr const char* kDiscoveryProbingText = "检测1号自动更新服务器";
inline constexpr const char* kDiscoveryFoundText = "自动更新服务器正常";
inline constexpr std::uint32_t kColorRed = 255;
inline constexpr std::uint32_t kColorBlue = 0xff0000;

struct DiscoverySettings {
    std::string fallback_base_url; // first candidate, and the second one when DNS gives nothing
    std::string discovery_name; // DNS name whose TXT record holds a base URL in double quotes
    std::string dns_server; // server nslookup asks; empty: the system's resolver
    int dns_port = 0; // its port; 0: the standard port
    std::chrono::milliseconds connect_limit { 2000 };
    std::chrono::milliseconds transfer_limit { 3000 };
    std::chrono::milliseconds lookup_deadline { 4000 }; // nslookup is ended after this
};

// The deployment values with the environment overrides of the tests: XQ_MV_UPDATE_BASE_URL,
// XQ_MV_UPDATE_DISCOVERY_NAME and XQ_MV_NSLOOKUP_SERVER ("host" or "host:port", "[::1]:port").
DiscoverySettings discovery_settings();

// True for an http or https URL with a host, ending in "/", without blanks or control
// characters: the only form a published base URL is taken in.
bool is_usable_base_url(std::string_view url);
// True when the name lies under the reserved ".invalid" domain (for URLs:
// url_host_is_reserved_invalid of web/segmented_downloader.h).
bool is_reserved_invalid_name(std::string_view name);
// A name the lookup command takes as the name to look up and nothing else: letters, digits,
// "-", "_" and dots, not beginning with "-" (nslookup would read an option) or ".", and not
// under ".invalid".
bool is_lookup_name(std::string_view name);

// The text between the first double quote of the lookup output and the next one ("" when there
// are fewer than two).
std::string text_between_first_quotes(std::string_view output);
// The candidate a lookup output publishes: the quoted text when it is a usable base URL, else "".
std::string dns_candidate_from_output(std::string_view output);

// Runs "nslookup -type=TXT -timeout=2 -retry=1 [-port=P] <name> [server]" as an argument list
// (no shell) and returns its standard output. Returns "" without running anything when the name
// fails is_lookup_name, when the command cannot start, or when it is
// still running at the lookup deadline (it is then ended). A job stop ends it at once.
std::string run_discovery_lookup(const DiscoverySettings& settings);

// GET base_url + "1.txt" within the probe limits; true when the body is exactly "1".
bool probe_update_server(const std::string& base_url, const DiscoverySettings& settings);

// Runs on the splash's start-up check thread and reports on the splash status line
// (control operations only). Returns when the search has ended.
void discover_update_server(Controls& splash);
void discover_update_server(Controls& splash, const DiscoverySettings& settings);

} // namespace xq
