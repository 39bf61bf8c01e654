#pragma once
// Desktop pictures for the WeChat Work robot: capture of the primary screen, conversion to
// JPEG within the robot's size limit, the image message and the captions.

#include "notify/notify.h"

#include <QImage>

#include <ctime>
#include <string>

namespace xq {

// The robot refuses an image whose bytes exceed 2 MiB.
inline constexpr std::size_t kMaxPictureBytes = std::size_t { 2 } << 20;

// Converts picture bytes (any format Qt reads) to the format of `index` (1 BMP, 2 JPEG, 3 GIF,
// 4 TIFF, 5 PNG) at the encoder's default quality. With a file name the result is also written
// there (the format's extension appended unless the name ends in it, case ignored). False and
// `out` unchanged when the input has fewer than 3 bytes, cannot be read, or the format cannot
// be written. With `flatten` the picture is first drawn on white, dropping transparency.
bool convert_picture(const std::string& bytes, int index, const std::string& file_name, std::string& out,
    bool flatten = false);

// The primary screen at full resolution; a null image when it cannot be captured.
QImage capture_primary_screen();
// JPEG bytes of the picture that the robot takes: the default quality first, then lower
// qualities, then smaller sizes, until the bytes fit `limit`. Empty when it cannot be encoded.
std::string fitted_jpeg(const QImage& picture, std::size_t limit = kMaxPictureBytes);

// Captures the screen and posts it as a WeChat Work image message. Nothing is posted (and the
// reply is not answered) when the capture or the encoding fails. An empty `url` means the
// panel's address.
RobotReply post_wechat_picture(const std::string& url);
std::string send_wechat_picture(const std::string& url);

// Captions: "<date-time>【<host>】的桌面截图如下。" for the timer, "<date-time>的桌面截图如下。" for the
// test button.
std::string timer_caption(const std::tm& local_time);
std::string test_caption(const std::tm& local_time);
std::tm local_now();
// The machine's host name; empty when it does not fit 15 characters.
std::string short_host_name();

} // namespace xq
