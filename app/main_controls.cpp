/*
 * Holds the main window's layout as one constant table and lends it out as a read-only span. No
 * widget is built here: a row's position in the array, its kind and its parent's name tell the
 * reader what to make of it. The group boxes stand before the rows that name them as parent, so a
 * single pass in table order meets each parent first.
 */
#include "app/main_controls.h"

namespace xq {
namespace {

using K = MainControlKind;

// Row order matters among rows of a saved kind: 选择框_gpu is the fourth check box, and a new check
// row above it would make it the fifth and shift its settings key. A parent is matched by text, so
// renaming a group means changing its children too. Places inside a group add to the group's own:
// 编辑框_长尾词库 at 18,21 in 分组框_长尾词 at 8,112 lies at 26,133 on the tab.
constexpr MainControlEntry kControls[] = {
    { "分组框1", K::group, 1, nullptr, 8, 32, 480, 72, "广告视频内容：文件的绝对路径" },
    { "分组框_长尾词", K::group, 1, nullptr, 8, 112, 448, 208, "长尾词，一行一个" },
    { "分组框3", K::group, 1, nullptr, 8, 324, 456, 72, "成品视频保存目录：" },
    { "选择框_标题库命名", K::check, 0, nullptr, 544, 328, 208, 48, "自动使用标题库命名下载的视频" },
    { "选择框_超清转码", K::check, 0, nullptr, 344, 336, 176, 32, "下载后的视频进行超清转码" },
    { "选择框_超清", K::check, 0, nullptr, 344, 288, 112, 24, "下载最高清晰度" },
    { "选择框_gpu", K::check, 1, nullptr, 688, 40, 72, 40, "GPU加速" },
    { "选择框_自动下载", K::check, 0, nullptr, 352, 232, 96, 40, "启动自动下载" },
    { "编辑框_标题前", K::edit, 1, nullptr, 536, 312, 240, 40, "" },
    { "编辑框_视频上限", K::edit, 0, nullptr, 472, 192, 80, 32, "10" },
    { "编辑框_长尾词库", K::multi_edit, 1, "分组框_长尾词", 18, 21, 414, 171, "示例标题1\r\n示例标题2" },
    { "编辑框_成品", K::edit, 1, "分组框3", 8, 24, 432, 32, "" },
    { "编辑框_回显", K::multi_edit, 1, nullptr, 480, 160, 336, 144, "" },
    { "编辑框_广告", K::edit, 1, "分组框1", 8, 24, 368, 32, "" },
    { "编辑框_保存目录", K::edit, 0, nullptr, 423, 152, 360, 32, "" },
    { "组合框1", K::combo, 0, nullptr, 400, 32, 168, 20, "" },
    { "标签3", K::label, 0, nullptr, 336, 32, 64, 16, "采集类目：" },
    { "按钮1", K::button, 0, nullptr, 728, 32, 72, 40, "重启软件" },
    { "标签1", K::label, 0, nullptr, 544, 56, 152, 32, "标签" },
    { "趣头条下载", K::button, 0, nullptr, 352, 80, 96, 40, "开始下载" },
    { "标签_显示", K::label, 0, nullptr, 472, 88, 344, 40, "下载的质量大多都不高" },
    { "标签4", K::label, 0, nullptr, 352, 152, 64, 32, "保存目录：" },
    { "标签2", K::label, 0, nullptr, 360, 192, 104, 32, "文件夹内视频上限" },
    { "按钮_设置开机启动", K::button, 0, nullptr, 472, 232, 128, 40, "设置开机启动" },
    { "按钮_保存配置", K::button, 0, nullptr, 616, 232, 144, 40, "保存配置" },
    { "超级列表框1", K::list, 0, nullptr, 5, 31, 320, 376, "" },
    { "按钮5", K::button, 1, "分组框1", 384, 24, 80, 40, "浏览" },
    { "按钮2", K::button, 1, nullptr, 504, 40, 160, 48, "2、广告视频首次使用编码" },
    { "按钮_开始", K::button, 1, nullptr, 504, 104, 176, 40, "开始制作" },
    { "标签6", K::label, 1, nullptr, 464, 312, 72, 32, "标题前添加" },
    { "进度条1", K::progress, 1, nullptr, 480, 384, 328, 24, "" },
    // What the fission run has made and has left, its expected end and the pass's step.
    { "标签_运行进度", K::label, 1, nullptr, 480, 352, 336, 32, "" },
    // The video encoder of the fission run ("软件编码", "h264_vaapi").
    { "标签_编码器", K::label, 1, nullptr, 688, 80, 128, 20, "" },
    // Opens the notification settings window (buttons are not saved).
    { "按钮_通知设置", K::button, 0, nullptr, 616, 280, 144, 40, "通知设置" },
    // Opens the production window (the record's passes and downloads, and a chart of them).
    { "按钮_生产记录", K::button, 0, nullptr, 472, 280, 128, 40, "生产记录" },
};

} // namespace

std::span<const MainControlEntry> main_controls()
{
    // The span takes its length from the array, so a new row needs no count changed, and it stays
    // valid for the whole run.
    return kControls;
}

} // namespace xq
