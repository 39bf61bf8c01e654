#pragma once
// Object names of the main window's controls. They are also the keys of the settings file.

namespace xq::ctl {

inline constexpr const char* kTabs = "选择夹1";
// Tab "素材下载"
inline constexpr const char* kCategoryCaption = "标签3";
inline constexpr const char* kCategory = "组合框1";
inline constexpr const char* kRestart = "按钮1";
inline constexpr const char* kTagLabel = "标签1";
inline constexpr const char* kDownloadButton = "趣头条下载";
inline constexpr const char* kStatus = "标签_显示";
inline constexpr const char* kSaveFolderCaption = "标签4";
inline constexpr const char* kSaveFolder = "编辑框_保存目录";
inline constexpr const char* kLimitCaption = "标签2";
inline constexpr const char* kLimit = "编辑框_视频上限";
inline constexpr const char* kAutoDownload = "选择框_自动下载";
inline constexpr const char* kAutoStart = "按钮_设置开机启动";
inline constexpr const char* kSaveSettings = "按钮_保存配置";
inline constexpr const char* kHighQuality = "选择框_超清";
inline constexpr const char* kNameFromTitles = "选择框_标题库命名";
inline constexpr const char* kTranscode = "选择框_超清转码";
inline constexpr const char* kDownloadList = "超级列表框1";
// Tab "视频拼接"
inline constexpr const char* kAdvertGroup = "分组框1";
inline constexpr const char* kAdvert = "编辑框_广告";
inline constexpr const char* kBrowse = "按钮5";
inline constexpr const char* kPrepareAdvert = "按钮2";
inline constexpr const char* kGpu = "选择框_gpu";
inline constexpr const char* kStart = "按钮_开始";
inline constexpr const char* kTitleGroup = "分组框_长尾词";
inline constexpr const char* kTitles = "编辑框_长尾词库";
inline constexpr const char* kEcho = "编辑框_回显";
inline constexpr const char* kPrefixCaption = "标签6";
inline constexpr const char* kPrefix = "编辑框_标题前";
inline constexpr const char* kOutputGroup = "分组框3";
inline constexpr const char* kOutput = "编辑框_成品";
inline constexpr const char* kProgress = "进度条1";
// How far the fission run has got (over the progress bar), and the video encoder it uses
// (beside "GPU加速").
inline constexpr const char* kRunProgress = "标签_运行进度";
inline constexpr const char* kEncoderInUse = "标签_编码器";

// Splash window
inline constexpr const char* kSplashStatus = "透明标签1";
inline constexpr const char* kSplashQuote = "透明标签2";
inline constexpr const char* kSplashClose = "透明标签3";
inline constexpr const char* kSplashTimer = "时钟2";

} // namespace xq::ctl
