#pragma once
// The chat platforms a webhook address may name, and the deployment values of the
// notification panel. An address is recognised by a case-sensitive substring test against each
// platform's registrable domain, always all three and in this order.

#include <string_view>

namespace xq {

enum class Platform { wechat_work, dingtalk, feishu };

inline constexpr Platform kPlatforms[] = { Platform::wechat_work, Platform::dingtalk, Platform::feishu };

namespace deployment {
// Address fragments: the registrable domains of the three robot services.
inline constexpr const char* kWeChatWorkFragment = "qq.com";
inline constexpr const char* kDingTalkFragment = "dingtalk.com";
inline constexpr const char* kFeishuFragment = "feishu.cn";
// Hosts of the example addresses in the panel's hint.
inline constexpr const char* kWeChatWorkApiHost = "qyapi.weixin.qq.com";
inline constexpr const char* kDingTalkApiHost = "oapi.dingtalk.com";
inline constexpr const char* kFeishuApiHost = "open.feishu.cn";
// The setup tutorial behind the panel's hyperlink (the product's web site is not public yet).
inline constexpr const char* kTutorialUrl = "https://www.xq-mv.invalid/tongzhi.html";
} // namespace deployment

// The fragment test of one platform.
bool is_platform_url(std::string_view url, Platform platform);

} // namespace xq
