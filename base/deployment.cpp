/*
 * Decides which content host and update URL are in force, taking an override first and the
 * built-in constant last. Environment values are read on first use and then kept for the life of
 * the process. The update URL can also be replaced at run time, and that replacement wins over the
 * environment. Both accessors return plain pointers that stay valid until the program ends, so the
 * storage behind them must never be freed or moved.
 */
#include "base/deployment.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

namespace xq::deployment {
namespace {

// Returns the variable's value, or the fallback when it is unset or empty, so setting a variable
// to an empty text does not blank the host. The pointer may refer to the environment's own
// storage, which is why both callers copy it into a std::string at once.
const char* from_env(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Null means that no override was set. It is atomic so that update_fallback_base_url can read it
// without taking the mutex.
std::atomic<const char*> g_fallback_override { nullptr };
std::mutex g_override_mutex;
// A deque and not a vector, because adding at its end leaves the existing strings where they are.
// A vector may move them when it grows, and a short text can be stored inside the string object
// itself, so pointers from c_str() would then dangle.
std::deque<std::string> g_override_texts; // guarded by g_override_mutex; never shrinks, so
                                          // every pointer handed out stays valid

} // namespace

// The environment is read on the first call only, and C++ makes that initialisation happen once
// even when several threads arrive together. Changing the variable afterwards has no effect, and
// unlike the update URL this host has no setter.
const char* content_api_host()
{
    static const std::string host = from_env("XQ_MV_CONTENT_HOST", kContentApiHost);
    return host.c_str();
}

const char* update_fallback_base_url()
{
    // Checked on every call and before the static below, so an override takes effect even after
    // the environment value has been read and kept.
    if (const char* o = g_fallback_override.load()) {
        return o;
    }
    static const std::string url = from_env("XQ_MV_UPDATE_BASE_URL", kUpdateFallbackBaseUrl);
    return url.c_str();
}

// Copies the text, so the caller may release its buffer afterwards; url must not be null. An empty
// text still counts as an override, because the stored pointer is not null, whereas an empty
// environment variable is ignored. Nothing sets the pointer back to null, so the environment value
// cannot return once this has been called.
void set_update_fallback_base_url(const char* url)
{
    // Serialises setters only. Without it two calls could change the deque at the same time, or
    // one could publish the other's text through back().
    std::lock_guard lock(g_override_mutex);
    g_override_texts.emplace_back(url);
    // Published last, once the text is complete in the deque, so a concurrent reader gets either
    // the previous URL or the whole new one. After two calls both texts still exist, and a pointer
    // obtained after the first call still reads the first URL.
    g_fallback_override = g_override_texts.back().c_str();
}

} // namespace xq::deployment
