#pragma once
// The controls of the notification settings: their names, kinds, places and first texts, in
// control order (the order of each kind is the order of the settings keys), and the file they
// are saved in. The window (notify/ui) builds its widgets from this table; a program without
// windows reads the same file into values of the same controls.

#include "notify/notify_names.h"

#include <span>
#include <string>

namespace xq {

enum class NotifyControlKind { label, check, edit, multi_edit, button, link };

struct NotifyControlEntry {
    const char* name;
    NotifyControlKind kind;
    int x, y, w, h;
    const char* text; // initial text, UTF-8; nullptr: notification_examples_text()
};

inline constexpr const char* kNotifyResultHint
    = "支持主流的3大平台，飞书每分钟最多推送20条，超过的会被忽略。\r\n\r\n微信和钉钉限制比较小";
inline constexpr const char* kNotifyTestTextInitial
    = "所有视频已制作完毕！\r\n【测试通知】\r\n请查看是否收到.";

std::span<const NotifyControlEntry> notification_controls();
// The example addresses shown under the address box (UTF-8).
std::string notification_examples_text();
// The documents folder + "/quillora/xq_mv/login.ini" (local text).
std::string notification_settings_path();

} // namespace xq
