#pragma once
// What a log of echo texts (every text of the echo, in order, as the fission job left it) shows:
// for the fixtures of the fission job with and without the window.

#include "base/encoding.h"

#include <regex>
#include <string>
#include <vector>

namespace xq::test {

// Counts in an echo log (every echo text, in order).
struct EchoLogCounts {
    // True when some echo text seen contains `gbk_text`.
    static bool has_shown(const std::vector<std::string>& log, const std::string& gbk_text)
    {
        for (const auto& t : log) {
            if (t.find(gbk_text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Number of passes that ended well: the echo showed the success texts in their order, then
    // "合成成功" replaced them.
    static int successful_passes(const std::vector<std::string>& log)
    {
        static const std::regex pass(
            "1/6准备素材：[^\r\n]*\r\n开始编码片尾\\.\\.\\.编码片尾完成\\.\\.\\.开始合成视频\r\n"
            "视频合成成功，开始重命名$");
        int count = 0;
        for (size_t i = 1; i < log.size(); ++i) {
            if (log[i] == gbk("合成成功") && std::regex_search(gbk_to_utf8(log[i - 1]), pass)) {
                ++count;
            }
        }
        return count;
    }
    // How often some echo text contained `gbk_text` for the first time: texts appended once
    // show up in every later text until the echo is replaced.
    static int times_shown(const std::vector<std::string>& log, const std::string& gbk_text)
    {
        int count = 0;
        bool inside = false;
        for (const auto& t : log) {
            const bool has = t.find(gbk_text) != std::string::npos;
            if (has && !inside) {
                ++count;
            }
            inside = has;
        }
        return count;
    }
};

} // namespace xq::test
