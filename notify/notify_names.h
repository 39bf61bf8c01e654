#pragma once
// Object names of the notification panel's controls. They are also the keys of its settings
// file.

namespace xq::ntf {

inline constexpr const char* kHeading = "透明标签_群提醒";
inline constexpr const char* kEnabled = "选择框_启用微信webhook";
inline constexpr const char* kAddress = "编辑框_webhook地址";
inline constexpr const char* kExamples = "标签6";
inline constexpr const char* kSave = "按钮4";
inline constexpr const char* kScreenshots = "选择框_截屏通知";
inline constexpr const char* kTimer = "时钟_webhook";
inline constexpr const char* kImportant = "选择框_重要事件通知";
inline constexpr const char* kResult = "标签_hook返回信息";
inline constexpr const char* kTest = "按钮1";
inline constexpr const char* kTestText = "编辑框_webhook测试内容";
inline constexpr const char* kTutorial = "超级链接框1";

} // namespace xq::ntf
