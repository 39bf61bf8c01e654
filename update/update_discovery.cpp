#include "update/update_discovery.h"

#include "app/deployment.h"

#include <mutex>

namespace xq {
namespace {

std::mutex g_mutex;
std::string g_base_url; // guarded by g_mutex

} // namespace

std::string update_base_url()
{
    std::lock_guard lock(g_mutex);
    return g_base_url.empty() ? std::string(deployment::update_fallback_base_url()) : g_base_url;
}

void set_update_base_url(const std::string& url)
{
    std::lock_guard lock(g_mutex);
    g_base_url = url;
}

void discover_update_server(Controls&)
{
    // Placeholder step of the start-up order: the probes of the update service go here.
    set_update_base_url(deployment::update_fallback_base_url());
}

} // namespace xq
