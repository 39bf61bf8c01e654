/*
 * Supplies the notification panel's fixed data: the table of its controls, the example addresses
 * and the path of the settings file. Whoever builds widgets walks the rows in order and calls
 * notification_examples_text() for the row whose text is null. No function here changes any state.
 */
#include "notify/notify_controls.h"

#include "notify/platforms.h"
#include "base/encoding.h"
#include "fs/file_ops.h"

#include <QStandardPaths>
#include <QString>

namespace xq {
namespace {

using K = NotifyControlKind;

// The window finds rows by name and casts them to the widget of their kind (kSave and kTest to
// push buttons, kScreenshots to a check box), so a changed kind breaks its signal connections.
constexpr NotifyControlEntry kControls[] = {
    { ntf::kHeading, K::label, 426, 13, 70, 24, "群提醒功能" },
    { ntf::kEnabled, K::check, 24, 24, 392, 32, "启用webhook群通知（支持企业微信群、钉钉群、飞书群通知）" },
    { ntf::kAddress, K::edit, 24, 64, 456, 40, "" },
    { ntf::kExamples, K::label, 24, 112, 472, 48, nullptr },
    { ntf::kSave, K::button, 400, 176, 88, 32, "保存配置" },
    { ntf::kScreenshots, K::check, 32, 193, 312, 24, "每隔5分钟截屏通知（微信支持）" },
    { ntf::kImportant, K::check, 32, 225, 320, 24, "重要事件通知（发送视频成功、制作成功等）" },
    { ntf::kResult, K::label, 32, 256, 240, 72, kNotifyResultHint },
    { ntf::kTest, K::button, 392, 296, 88, 40, "功能测试" },
    { ntf::kTestText, K::multi_edit, 304, 344, 192, 104, kNotifyTestTextInitial },
    { ntf::kTutorial, K::link, 32, 408, 208, 24, "设置教程和使用方法" },
};

} // namespace

std::span<const NotifyControlEntry> notification_controls()
{
    return kControls;
}

std::string notification_examples_text()
{
    using namespace deployment;
    return std::string("微信示例地址：https://") + kWeChatWorkApiHost + "/cgi-bin/webhook/send?key=key\r\n"
        + "钉钉示例地址：https://" + kDingTalkApiHost + "/robot/send?access_token=token\r\n"
        + "钉钉关键词设置为：岚序\r\n" + "飞书示例地址：https://" + kFeishuApiHost
        + "/open-apis/bot/v2/hook/key";
}

std::string notification_settings_path()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // toStdString() gives UTF-8, so the folder is converted to local text first; the ASCII file
    // name needs no conversion.
    return gbk_path((documents + QStringLiteral("/quillora/xq_mv")).toStdString()) + "/login.ini";
}

} // namespace xq
