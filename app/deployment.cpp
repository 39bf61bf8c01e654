/*
 * Gives server addresses from environment variables, falling back to built-in ones when unset or
 * empty.
 */
#include "app/deployment.h"

#include <cstdlib>
#include <string>

namespace xq::deployment {
namespace {

const char* from_env(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

} // namespace

const char* content_api_host()
{
    // Copied once at the first call; the returned pointer stays valid until the program exits.
    static const std::string host = from_env("XQ_MV_CONTENT_HOST", kContentApiHost);
    return host.c_str();
}

const char* update_fallback_base_url()
{
    static const std::string url = from_env("XQ_MV_UPDATE_BASE_URL", kUpdateFallbackBaseUrl);
    return url.c_str();
}

} // namespace xq::deployment
