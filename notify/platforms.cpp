/*
 * Tells whether a webhook address belongs to a given robot service by searching the whole text for
 * that service's domain, so an empty address matches none.
 */
#include "notify/platforms.h"

namespace xq {

bool is_platform_url(std::string_view url, Platform platform)
{
    const char* fragment = deployment::kWeChatWorkFragment;
    switch (platform) {
    case Platform::wechat_work:
        break;
    case Platform::dingtalk:
        fragment = deployment::kDingTalkFragment;
        break;
    case Platform::feishu:
        fragment = deployment::kFeishuFragment;
        break;
    }
    return url.find(fragment) != std::string_view::npos;
}

} // namespace xq
