#include "fission/fission.h"
#include "fission/title_library.h"
#include "notify/notify_names.h"
#include "tests/fission/fission_jobs.h"
#include "tests/notify/important_event_robot.h"
#include "tests/notify/fake_robots.h"

#include "fs/clip_record.h"
#include "fs/file_ops.h"
#include "fs/record_query.h"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <regex>
#include <set>

namespace xq::test {
namespace {

using Fission = FissionJobs;

const std::string kUsedUp = gbk("标题库已用完，您可以重新开始制作");

// The last title's video ends the run: no pass begins without a title, so the third clip is
// never taken (no encoder run for it, the clip untouched in the material folder).
TEST_F(Fission, TwoTitlesMakeTwoVideosThenTheRunEnds)
{
    prepare_advert_clip();
    // Every encoder run of the passes is written into a log.
    const std::string log = m_root.utf8() + "/runs.log";
    const std::string wrapper = gbk_to_utf8(run) + "/ffmpeg";
    {
        std::ofstream w(wrapper);
        w << "#!/bin/sh\necho \"$*\" >> '" << log << "'\nexec '" << platform::find_in_path("ffmpeg")
          << "' \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    set_titles(gbk("甲\r\n乙"));
    // Three different clips (the same bytes twice would make one video only), oldest first.
    const char* sources[] = { "testsrc", "testsrc2", "rgbtestsrc" };
    int i = 0;
    const auto now = fs::file_time_type::clock::now();
    for (const char* name : { "片一.mp4", "片二.mp4", "片三.mp4" }) {
        make_clip(material + "/" + gbk(name), 0.6, sources[i]);
        fs::last_write_time(u8path(material + "/" + gbk(name)), now - std::chrono::minutes(10 - i));
        ++i;
    }
    const std::string third = gbk_to_utf8(material) + "/片三.mp4";
    const std::string third_bytes = read_bytes(third);
    const auto third_time = fs::last_write_time(third);

    press_start();
    EXPECT_TRUE(running());
    EXPECT_EQ(host.titles_caption(), gbk("本次读取到 2 个长尾词,第一个是：甲"));
    EXPECT_EQ(host.progress_position(), 1);
    ASSERT_TRUE(wait_until([&] { return echo().starts_with(kUsedUp) && idle(); }, 120s))
        << gbk_to_utf8(echo());

    EXPECT_EQ(file_names(output), (std::vector<std::string> { "前缀_乙.mp4", "前缀_甲.mp4" }));
    EXPECT_EQ(file_names(material), std::vector<std::string> { "片三.mp4" });
    EXPECT_TRUE(read_bytes(third) == third_bytes);
    EXPECT_EQ(fs::last_write_time(third), third_time);
    EXPECT_EQ(times_shown(gbk("1/6准备素材：")), 2);
    // Four encoder runs per video (probe, encode, rewrap, join), none for the third clip. The
    // work files of the passes are gone, none of them into the Trash.
    std::ifstream in(log);
    std::set<std::string> stems;
    int runs = 0;
    for (std::string line; std::getline(in, line); ++runs) {
        const size_t at = line.find("linshi");
        ASSERT_NE(at, std::string::npos) << line;
        stems.insert(line.substr(at, 12));
    }
    EXPECT_EQ(runs, 8);
    EXPECT_EQ(stems.size(), 2u);
    for (const auto& n : file_names(bin)) {
        EXPECT_FALSE(n.starts_with("linshi")) << n;
    }
    EXPECT_TRUE(file_names(m_root.path("xdg/Trash/files")).empty());
    fs::remove(wrapper);

    EXPECT_EQ(successful_passes(), 2);
    for (const char* name : { "前缀_甲.mp4", "前缀_乙.mp4" }) {
        const std::string video = output + "/" + gbk(name);
        EXPECT_NEAR(probe_duration(video), 0.5 + 0.6, 0.3) << name;
        expect_finished_video(video, 0.5 + 0.6);
        const auto sizes = probe_frame_sizes(video);
        ASSERT_FALSE(sizes.empty()) << name;
        EXPECT_EQ(sizes, std::vector<std::string>(sizes.size(), "1920x1080")) << name;
    }
}

// Whatever the advert's size (landscape of another size, portrait), every frame of a finished
// video is 1920x1080, the advert's included, and the video's header says so.
TEST_F(Fission, EveryFrameOfAFinishedVideoIs1920x1080WhateverTheAdvert)
{
    int index = 0;
    for (const char* size : { "1280x720", "720x1280" }) {
        SCOPED_TRACE(size);
        advert = m_root.path(gbk("广告 ") + size + ".mp4");
        make_clip(advert, 0.5, "smptebars", size);
        set_advert(advert);
        start_advert_preparation();
        ASSERT_TRUE(
            wait_until([&] { return echo().ends_with(gbk("广告编码完成，可以开始生成视频了。")); }, 60s))
            << gbk_to_utf8(echo());
        set_titles(gbk("甲\r\n乙"));
        make_clip(material + "/clip.mp4", 0.4 + 0.05 * index++, "testsrc", "640x360");
        press_start();
        ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 1; }, 60s)) << gbk_to_utf8(echo());
        press_start();
        const std::string video = output + "/" + utf8_to_gbk(file_names(output).front());
        const auto sizes = probe_frame_sizes(video);
        EXPECT_GE(sizes.size(), 20u); // the advert's frames and the clip's
        EXPECT_EQ(sizes, std::vector<std::string>(sizes.size(), "1920x1080"));
        const std::string header = run_tool("ffprobe",
            { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                QStringLiteral("v"), QStringLiteral("-show_entries"), QStringLiteral("stream=width,height"),
                QStringLiteral("-of"), QStringLiteral("csv=p=0:s=x"),
                QString::fromUtf8(gbk_to_utf8(video)) });
        EXPECT_EQ(header, "1920x1080\n");
        fs::remove(u8path(video));
    }
}

TEST_F(Fission, NameClashesAndBlankTitles)
{
    prepare_advert_clip();
    // Two equal titles, one of blanks only (full-width and half-width), one with blanks
    // around and inside.
    set_titles(gbk("同名\r\n同名\r\n　 \r\n 有 空格 "));
    write_bytes(gbk_to_utf8(output + "/" + gbk("前缀_同名.mp4")), "earlier run");
    for (int i = 0; i < 4; ++i) {
        make_clip(material + "/c" + std::to_string(i) + ".mp4", 0.4 + 0.1 * i);
    }
    press_start();
    // The fourth title's video ends the run.
    ASSERT_TRUE(wait_until([&] { return echo().starts_with(kUsedUp) && idle(); }, 120s))
        << gbk_to_utf8(echo());
    EXPECT_EQ(file_names(output).size(), 5u);
    EXPECT_EQ(successful_passes(), 4);

    auto names = file_names(output);
    EXPECT_EQ(read_bytes(gbk_to_utf8(output + "/" + gbk("前缀_同名.mp4"))), "earlier run");
    EXPECT_TRUE(std::count(names.begin(), names.end(), "前缀_同名（1）.mp4"));
    EXPECT_TRUE(std::count(names.begin(), names.end(), "前缀_同名（2）.mp4"));
    EXPECT_TRUE(std::count(names.begin(), names.end(), "前缀_ 有 空格 .mp4"));
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                  [](const std::string& n) {
                      return std::regex_match(n, std::regex("前缀_title_[a-z]{8}\\.mp4"));
                  }),
        1);
    EXPECT_EQ(title_count(), 0);
}

TEST_F(Fission, FewerThanTwoTitlesAreRefused)
{
    struct Case {
        const char* titles;
        const char* count;
    };
    for (const Case& c : std::vector<Case> { { "唯一标题", "1" }, { "", "0" } }) {
        set_titles(gbk(c.titles));
        const size_t seen = host.messages().size();
        press_start();
        const auto messages = host.messages();
        ASSERT_EQ(messages.size(), seen + 1) << c.titles;
        EXPECT_EQ(messages.back(), gbk("标题库不正常。请重试或修复")) << c.titles;
        EXPECT_TRUE(idle());
        EXPECT_EQ(echo(), gbk("开始读取标题库\r\n读取到标题：") + c.count + "\r\n");
        EXPECT_EQ(job_run.job, nullptr);
    }
}

// The encoder options come from one profile, for the advert as for the clips. Without
// "GPU加速" the commands use the software encoder and nothing is probed. With it, each hardware
// encoder is tried by a one-frame test encode (here, on a machine without video hardware, every
// one fails), the echo box says once why the software encoder is used, and the videos are made
// in software with the same commands.
TEST_F(Fission, GpuSwitchDecidesTheEncoderOption)
{
    const std::string log = m_root.utf8() + "/commands.log";
    const std::string wrapper = gbk_to_utf8(run) + "/ffmpeg";
    {
        std::ofstream w(wrapper);
        w << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log << "'\nexec '" << platform::find_in_path("ffmpeg")
          << "' \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    const std::string profile = "-s 1920x1080 -b:v 4501k -ac 2 -r 25 -ar 44100 -b:a 128k -c:a aac -vf "
                                "scale=1920:1080,pad=1920:1080:0:0:black -pix_fmt yuv420p -aspect 16:9 "
                                "-max_muxing_queue_size 1024 ";
    const std::vector<std::string> probes = {
        "-hide_banner -v error -f lavfi -i color=c=black:s=1920x1080:r=25 -frames:v 1 -an -s 1920x1080 -b:v "
        "4501k "
        "-ac 2 -r 25 -c:v h264_nvenc -ar 44100 -b:a 128k -c:a aac -vf "
        "scale=1920:1080,pad=1920:1080:0:0:black "
        "-pix_fmt yuv420p -aspect 16:9 -max_muxing_queue_size 1024 -f null -",
        "-hide_banner -v error -f lavfi -i color=c=black:s=1920x1080:r=25 -frames:v 1 -an -s 1920x1080 -b:v "
        "4501k "
        "-ac 2 -r 25 -c:v h264_qsv -ar 44100 -b:a 128k -c:a aac -vf "
        "scale=1920:1080,pad=1920:1080:0:0:black,format=nv12 -aspect 16:9 -max_muxing_queue_size 1024 -f "
        "null -",
        "-hide_banner -v error -vaapi_device /dev/dri/renderD128 -f lavfi -i color=c=black:s=1920x1080:r=25 "
        "-frames:v 1 -an -b:v 4501k -ac 2 -r 25 -c:v h264_vaapi -ar 44100 -b:a 128k -c:a aac -vf "
        "scale=1920:1080,pad=1920:1080:0:0:black,format=nv12,hwupload -aspect 16:9 -max_muxing_queue_size "
        "1024 "
        "-f null -",
    };
    const std::string software = gbk("本机没有可用的硬件编码，使用软件编码（h264_nvenc：");

    for (const bool gpu : { false, true }) {
        SCOPED_TRACE(gpu ? "gpu" : "no gpu");
        fs::remove(log);
        forget_echo_log();
        set_gpu(gpu);
        advert = m_root.path(gbk("我的 广告.mp4"));
        make_clip(advert, 0.5, "smptebars");
        set_advert(advert);
        start_advert_preparation();
        ASSERT_TRUE(
            wait_until([&] { return echo_has_shown(gbk("\r\n广告编码完成，可以开始生成视频了。")); }, 60s))
            << gbk_to_utf8(echo());

        set_titles(gbk("甲\r\n乙"));
        make_clip(material + "/clip.mp4", gpu ? 0.5 : 0.4); // not the bytes of the clip made before
        press_start();
        ASSERT_TRUE(wait_polling_empty(60s));
        press_start();

        std::ifstream in(log);
        std::vector<std::string> lines;
        std::vector<std::string> probed;
        for (std::string line; std::getline(in, line);) {
            (line.find("color=c=black") != std::string::npos ? probed : lines).push_back(line);
        }
        // Probed when the advert was prepared and when the run began; each probe said so once.
        std::vector<std::string> expected_probes;
        if (gpu) {
            expected_probes.insert(expected_probes.end(), probes.begin(), probes.end());
            expected_probes.insert(expected_probes.end(), probes.begin(), probes.end());
        }
        EXPECT_EQ(probed, expected_probes);
        EXPECT_EQ(times_shown(software), gpu ? 2 : 0) << gbk_to_utf8(echo());
        EXPECT_FALSE(echo_has_shown(gbk("使用硬件编码：")));
        if (gpu) {
            // Each hardware encoder gives its own reason, on the one line.
            const std::vector<std::string> log = echo_log();
            EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& t) {
                const size_t at = t.find(software);
                const std::string line
                    = at == std::string::npos ? std::string() : t.substr(at, t.find('\n', at) - at);
                return line.find(gbk("；h264_qsv：")) != std::string::npos
                    && line.find(gbk("；h264_vaapi：")) != std::string::npos;
            })) << gbk_to_utf8(echo());
        }
        // The encoder in use is said beside the switch.
        ASSERT_FALSE(host.encoders_in_use().empty());
        EXPECT_EQ(host.encoders_in_use().back(), gbk("软件编码"));

        const std::string formats
            = "-format_whitelist mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,flv,mpegts,mpeg,asf ";
        // Advert: probe, encode, rewrap; clip: probe, encode, rewrap, join.
        ASSERT_EQ(lines.size(), 7u);
        EXPECT_EQ(lines[0],
            "-hide_banner -v info " + formats + "-i " + gbk_to_utf8(advert)
                + " -map 0:v:0 -map 0:a:0 -frames:v 1 -t 1 -f null -");
        EXPECT_EQ(lines[1], "-y -i " + gbk_to_utf8(advert) + " " + profile + gbk_to_utf8(bin) + "/a.mp4");
        EXPECT_EQ(lines[2], "-i a.mp4 -vcodec copy -acodec copy -vbsf h264_mp4toannexb a.ts");
        std::smatch stem;
        ASSERT_TRUE(std::regex_search(lines[3], stem, std::regex("-i (linshi[a-z]{6})\\.mp4 "))) << lines[3];
        const std::string s = stem[1];
        EXPECT_EQ(lines[3],
            "-hide_banner -v info " + formats + "-i " + s
                + ".mp4 -map 0:v:0 -map 0:a:0 -frames:v 1 -t 1 -f null -");
        // The encode writes its progress report to its standard output.
        EXPECT_EQ(lines[4], "-y -progress pipe:1 " + formats + "-i " + s + ".mp4 " + profile + s + "b.mp4");
        EXPECT_EQ(
            lines[5], "-i " + s + "b.mp4 -vcodec copy -acodec copy -vbsf h264_mp4toannexb -y " + s + "b.ts");
        EXPECT_EQ(lines[6], "-safe 0 -y -f concat -i hb.txt -c copy " + s + "c.mp4");
        EXPECT_EQ(read_bytes(gbk_to_utf8(bin) + "/hb.txt"), "file 'a.ts'\r\nfile '" + s + "b.ts'");
        EXPECT_TRUE(file_names(material).empty());
    }
    EXPECT_EQ(file_names(output).size(), 2u);
}

// An encoder standing in for a machine with one working hardware encoder (Quick Sync, done here
// by the software encoder); the other two fail as they do without their hardware. With the file
// "lost" beside it, every Quick Sync encode of a clip fails as a device that went away would.
// The probe picks Quick Sync, once per run and again when the encoder build changes; a clip
// whose hardware encode fails is made in software; after three hardware failures in a row the run keeps to
// software, said once in the echo box and to the robot.
TEST_F(Fission, TheProbeChoosesTheHardwareAndAHardwareFailureCostsNoClip)
{
    ImportantEventRobot important;
    FakeRobots& robots = important.robots;
    prepare_advert_clip();
    const std::string log = m_root.utf8() + "/commands.log";
    const std::string lost = m_root.utf8() + "/lost";
    const std::string wrapper = gbk_to_utf8(run) + "/ffmpeg";
    {
        std::ofstream w(wrapper);
        w << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log << "'\n"
          << "case \"$*\" in\n"
          << "  *h264_nvenc*) echo '[h264_nvenc @ 0x1] Cannot load libcuda.so.1' >&2; exit 1;;\n"
          << "  *h264_vaapi*) echo '[AVHWDeviceContext @ 0x1] No VA display found' >&2; exit 1;;\n"
          << "  *h264_qsv*linshi*) if [ -e '" << lost << "' ]; then echo '[h264_qsv @ 0x1] device lost' >&2;"
          << " echo 'Conversion failed!' >&2; exit 1; fi;;\n"
          << "esac\n"
          << "for a; do shift; [ \"$a\" = h264_qsv ] && a=libx264; set -- \"$@\" \"$a\"; done\n"
          << "exec '" << platform::find_in_path("ffmpeg") << "' \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    // Lines of the log with `part`, probes left out unless `part` is what makes a probe.
    const auto lines_with = [&](const std::string& part) {
        std::ifstream in(log);
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            const bool probe = line.find("color=c=black") != std::string::npos;
            n += line.find(part) != std::string::npos && (!probe || part == "color=c=black");
        }
        return n;
    };
    set_gpu(true);
    set_titles(gbk("甲\r\n乙\r\n丙\r\n丁\r\n戊\r\n己"));
    make_clip(material + "/c0.mp4", 0.4);
    press_start();
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 1; }, 60s)) << gbk_to_utf8(echo());
    EXPECT_EQ(times_shown(gbk("使用硬件编码：h264_qsv\r\n")), 1);
    EXPECT_EQ(lines_with("-c:v h264_qsv"), 1); // the clip's encode
    EXPECT_EQ(lines_with("color=c=black"), 2); // NVENC, then Quick Sync, which works

    // A new encoder build is probed again, at the next pass.
    std::ofstream(wrapper, std::ios::app) << "# rebuilt\n";
    make_clip(material + "/rebuilt.mp4", 0.35);
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 2; }, 60s)) << gbk_to_utf8(echo());
    EXPECT_EQ(lines_with("color=c=black"), 4);
    EXPECT_EQ(times_shown(gbk("使用硬件编码：h264_qsv\r\n")), 2);
    EXPECT_EQ(lines_with("-c:v h264_qsv"), 2);

    // The device goes away: each clip is made in software all the same.
    write_bytes(lost, "");
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        make_clip(material + "/c" + std::to_string(i) + ".mp4", 0.4 + 0.05 * i);
        ASSERT_TRUE(wait_until([&] { return file_names(output).size() == static_cast<size_t>(i + 2); }, 60s))
            << gbk_to_utf8(echo());
    }
    press_start();
    EXPECT_TRUE(echo_has_shown(gbk("硬件编码失败，改用软件编码：[h264_qsv @ 0x1] device lost\r\n")));
    const std::string switched = gbk("硬件编码（h264_qsv）连续3次失败，本次运行改用软件编码。");
    EXPECT_EQ(times_shown(switched), 1);
    EXPECT_EQ(lines_with("-c:v h264_qsv"), 5); // not after the third failure
    EXPECT_EQ(lines_with("color=c=black"), 4); // never again within the run
    EXPECT_FALSE(fs::exists(u8path(failed_folder())));
    EXPECT_FALSE(echo_has_shown(gbk("视频编码失败")));
    ASSERT_TRUE(wait_until([&] { return robots.count() >= 1; }, 30s));
    bool told = false;
    for (const auto& r : robots.requests()) {
        told = told || r.body.find(gbk_to_utf8(switched)) != std::string::npos;
    }
    EXPECT_TRUE(told);
    for (const auto& name : file_names(output)) {
        const auto sizes = probe_frame_sizes(output + "/" + utf8_to_gbk(name));
        EXPECT_EQ(sizes, std::vector<std::string>(sizes.size(), "1920x1080")) << name;
    }
}

// A pass never changes the program's current folder (the file dialog changes it on the UI
// thread); a change of it during a pass does not disturb the pass, whose programs run in bin.
TEST_F(Fission, APassLeavesTheCurrentFolderAlone)
{
    prepare_advert_clip();
    install_pausing_encoder(gbk_to_utf8(run), m_root.utf8());
    const std::string elsewhere = m_root.utf8() + "/elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_TRUE(QDir::setCurrent(QString::fromUtf8(m_root.utf8())));
    write_bytes(m_root.utf8() + "/hang", "-s 1920x1080");
    set_titles(gbk("甲\r\n乙"));
    make_clip(material + "/clip.mp4", 0.4);
    press_start();
    ASSERT_TRUE(wait_until([&] { return fs::exists(m_root.utf8() + "/hanging"); }, 60s))
        << gbk_to_utf8(echo());
    EXPECT_EQ(fs::current_path(), fs::path(m_root.utf8()));
    ASSERT_TRUE(QDir::setCurrent(QString::fromUtf8(elsewhere))); // as the file dialog does
    fs::remove(m_root.utf8() + "/hang");
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 1; }, 60s)) << gbk_to_utf8(echo());
    press_start();
    EXPECT_EQ(fs::current_path(), fs::path(elsewhere));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Bytes that are no media file.
std::string noise_bytes()
{
    std::string noise(4096, '\0');
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>((i * 7919 + 13) % 251);
    }
    return noise;
}

// Two failed passes, a good one, two failed ones: the good pass resets the count, so the run
// goes on; every failed clip is kept in "处理失败".
TEST_F(Fission, BrokenClipsAreKeptAndASuccessResetsTheCount)
{
    prepare_advert_clip();
    set_titles(gbk("甲\r\n乙\r\n丙"));
    write_bytes(gbk_to_utf8(material) + "/broken1.mp4", noise_bytes());
    write_bytes(gbk_to_utf8(material) + "/broken2.mp4", noise_bytes());
    press_start();
    ASSERT_TRUE(wait_until([&] { return file_names(failed_folder()).size() == 2; }, 60s));
    make_clip(material + "/good.mp4", 0.4);
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 1; }, 60s));
    write_bytes(gbk_to_utf8(material) + "/broken3.mp4", noise_bytes());
    write_bytes(gbk_to_utf8(material) + "/broken4.mp4", noise_bytes());
    ASSERT_TRUE(wait_until([&] { return file_names(failed_folder()).size() == 4; }, 60s));
    ASSERT_TRUE(wait_polling_empty(10s));
    EXPECT_TRUE(running());
    EXPECT_EQ(file_names(failed_folder()),
        (std::vector<std::string> { "broken1.mp4", "broken2.mp4", "broken3.mp4", "broken4.mp4" }));
    EXPECT_EQ(read_bytes(gbk_to_utf8(failed_folder()) + "/broken3.mp4"), noise_bytes());
    EXPECT_TRUE(echo_has_shown(gbk("素材已移到：") + failed_folder() + "/broken4.mp4\r\n"));
    EXPECT_EQ(title_count(), 2); // the failed passes drew no title
    EXPECT_EQ(successful_passes(), 1);
}

// With an encoder that fails every clip's encode, after three failed passes the run ends by
// itself and says what to check; no clip is lost. The echo box and the record give the
// encoder's own last words for each failure.
TEST_F(Fission, ThreeFailedPassesInARowEndTheRun)
{
    // The user asked for important-event notices: the end of the run reaches their robot.
    ImportantEventRobot important;
    FakeRobots& robots = important.robots;
    prepare_advert_clip();
    const std::string wrapper = gbk_to_utf8(run) + "/ffmpeg";
    {
        std::ofstream w(wrapper);
        w << "#!/bin/sh\ncase \"$*\" in *'-s 1920x1080'*) echo 'frame=    0 fps=0.0' >&2;"
          << " echo '[libx264 @ 0x55] broken encoder here' >&2; echo 'Conversion failed!' >&2; exit 1;; "
             "esac\n"
          << "exec '" << platform::find_in_path("ffmpeg") << "' \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    set_titles(gbk("甲\r\n乙"));
    for (int i = 0; i < 4; ++i) {
        make_clip(material + "/c" + std::to_string(i) + ".mp4", 0.4);
    }
    press_start();
    ASSERT_TRUE(wait_until([&] { return idle(); }, 60s));
    const std::string line = gbk("连续3次处理失败，已停止制作。请检查素材和编码组件。\r\n");
    EXPECT_NE(echo().find(line), std::string::npos) << gbk_to_utf8(echo());
    EXPECT_EQ(file_names(failed_folder()).size(), 3u);
    EXPECT_EQ(file_names(material).size(), 1u); // the fourth clip was never taken
    EXPECT_TRUE(file_names(output).empty());
    EXPECT_EQ(title_count(), 2);
    const std::string said = gbk("视频编码失败\r\nffmpeg：[libx264 @ 0x55] broken encoder here\r\n");
    int times = 0;
    for (size_t at = echo().find(said); at != std::string::npos; at = echo().find(said, at + 1)) {
        ++times;
    }
    EXPECT_EQ(times, 3) << gbk_to_utf8(echo()) << "\n---\n" << gbk_to_utf8(said);
    sqlite3* db = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(gbk_to_utf8(record_path()).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000); // the worker may be writing
    sqlite3_stmt* reasons = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT reason, source, result FROM passes", -1, &reasons, nullptr),
        SQLITE_OK);
    int failed_rows = 0;
    while (sqlite3_step(reasons) == SQLITE_ROW) {
        ++failed_rows;
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(reasons, 0)),
            "视频编码失败：[libx264 @ 0x55] broken encoder here")
            << sqlite3_column_text(reasons, 1) << " " << sqlite3_column_text(reasons, 2);
    }
    sqlite3_finalize(reasons);
    sqlite3_close(db);
    EXPECT_EQ(failed_rows, 3);
    const size_t seen = echo_log().size();
    wait_until([] { return false; }, 300ms); // several pauses of a run that would go on
    EXPECT_EQ(echo_log().size(), seen);
    ASSERT_TRUE(wait_until([&] { return robots.count() == 1; }, 30s)) << robots.count();
    const std::string body = robots.requests()[0].body;
    EXPECT_NE(
        body.find("视频制作已结束：连续3次处理失败，已停止制作。请检查素材和编码组件。"), std::string::npos)
        << body;
}

// Material checked by the encoder before it is used: what cannot be used goes to
// "处理失败" with the reason; 10-bit and silent clips become ordinary finished videos.
TEST_F(Fission, MaterialIsCheckedBeforeItIsUsed)
{
    prepare_advert_clip();
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* reason; // nullptr: the clip makes a finished video
    };
    const std::vector<Case> cases = {
        { "sound.mp4", [](const std::string& p) { make_sound_only(p, 0.4); }, "没有可以解码的视频画面" },
        // A concatenation list under a clip's name would publish the advert's own a.mp4.
        { "list.mp4",
            [](const std::string& p) { write_bytes(gbk_to_utf8(p), "ffconcat version 1.0\nfile 'a.mp4'\n"); },
            "不是可用的视频文件" },
        { "text.mp4", [](const std::string& p) { write_bytes(gbk_to_utf8(p), "just some text\n"); },
            "不是可用的视频文件" },
        { "ten.mp4",
            [](const std::string& p) { make_clip(p, 0.4, "testsrc", "320x240", 10, true, "yuv420p10le"); },
            nullptr },
        { "mute.mp4", [](const std::string& p) { make_clip(p, 0.4, "testsrc", "320x240", 10, false); },
            nullptr },
    };
    set_titles(gbk("甲\r\n乙\r\n丙"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget_echo_log();
        const std::string clip = material + "/" + c.name;
        c.make(clip);
        const size_t made = file_names(output).size();
        press_start();
        ASSERT_TRUE(wait_until([&] { return file_names(material).empty(); }, 60s));
        ASSERT_TRUE(wait_polling_empty(60s));
        press_start();
        const bool kept = fs::exists(u8path(failed_folder() + "/" + c.name));
        if (c.reason) {
            EXPECT_TRUE(kept);
            EXPECT_TRUE(echo_has_shown(gbk("素材无法使用：") + gbk(c.reason)))
                << gbk_to_utf8(echo_log().back());
            EXPECT_EQ(file_names(output).size(), made);
        } else {
            EXPECT_FALSE(kept) << gbk_to_utf8(echo_log().back());
            ASSERT_EQ(file_names(output).size(), made + 1);
            EXPECT_EQ(successful_passes(), 1);
        }
    }
    for (const auto& name : file_names(output)) {
        expect_finished_video(output + "/" + utf8_to_gbk(name), 0.5 + 0.4);
    }
}

// An advert without sound still gives finished videos with sound from start to end.
TEST_F(Fission, AnAdvertWithoutSoundDoesNotSilenceTheVideos)
{
    advert = m_root.path(gbk("无声广告.mp4"));
    make_clip(advert, 0.5, "smptebars", "320x240", 10, false);
    set_advert(advert);
    start_advert_preparation();
    ASSERT_TRUE(wait_until([&] { return echo().ends_with(gbk("广告编码完成，可以开始生成视频了。")); }, 60s))
        << gbk_to_utf8(echo());
    set_titles(gbk("甲\r\n乙"));
    make_clip(material + "/c.mp4", 0.4);
    press_start();
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 1; }, 60s));
    expect_finished_video(output + "/" + utf8_to_gbk(file_names(output).front()), 0.5 + 0.4);
    EXPECT_EQ(successful_passes(), 1);
}

// A probe that does not end is ended at its time limit and the clip counts as failed. A
// wrapper in the run folder (searched before bin) hangs on every probe and runs the real
// ffmpeg otherwise.
TEST_F(Fission, AProbeThatHangsIsEndedAtItsTimeLimit)
{
    prepare_advert_clip();
    const std::string wrapper = gbk_to_utf8(run) + "/ffmpeg";
    {
        std::ofstream w(wrapper);
        w << "#!/bin/sh\ncase \"$*\" in *'-f null -'*) exec sleep 60;; esac\nexec '"
          << platform::find_in_path("ffmpeg") << "' \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    set_titles(gbk("甲\r\n乙"));
    make_clip(material + "/c.mp4", 0.4);
    press_start();
    ASSERT_TRUE(wait_until([&] { return fs::exists(u8path(failed_folder() + "/c.mp4")); }, 60s));
    EXPECT_TRUE(echo_has_shown(gbk("素材无法使用：检查超时，文件可能已损坏\r\n")));
    EXPECT_TRUE(ffmpeg_in(gbk_to_utf8(bin)).empty());
    fs::remove(wrapper);
}

// A clip still being copied into the material folder is taken only once it is complete.
TEST_F(Fission, AClipStillBeingWrittenIsNotTaken)
{
    prepare_advert_clip();
    set_titles(gbk("甲\r\n乙"));
    const std::string source = m_root.path("whole.mp4");
    make_clip(source, 0.6);
    const std::string bytes = read_bytes(gbk_to_utf8(source));
    press_start();
    ASSERT_TRUE(wait_polling_empty(30s));
    // A slow writer: small pieces with pauses, as a copy from a slow disk or a download.
    std::thread writer([&] {
        std::ofstream out(gbk_to_utf8(material) + "/slow.mp4", std::ios::binary);
        for (size_t at = 0; at < bytes.size(); at += 1024) {
            out.write(
                bytes.data() + at, static_cast<std::streamsize>(std::min<size_t>(1024, bytes.size() - at)));
            out.flush();
            std::this_thread::sleep_for(15ms);
        }
    });
    writer.join();
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 1; }, 60s)) << gbk_to_utf8(echo());
    EXPECT_FALSE(fs::exists(u8path(failed_folder())));
    expect_finished_video(output + "/" + utf8_to_gbk(file_names(output).front()), 0.5 + 0.6);
    EXPECT_NEAR(probe_duration(output + "/" + utf8_to_gbk(file_names(output).front())), 0.5 + 0.6, 0.3);
}

// Clips that can never be taken are reported once and passed over for the next one.
TEST_F(Fission, ClipsThatCannotBeTakenDoNotBlockTheQueue)
{
    prepare_advert_clip();
    set_titles(gbk("甲\r\n乙"));
    const std::string dir = gbk_to_utf8(material);
    ASSERT_EQ(mkfifo((dir + "/pipe.mp4").c_str(), 0600), 0);
    make_clip(m_root.path("emoji.mp4"), 0.4);
    fs::copy_file(m_root.utf8() + "/emoji.mp4", dir + "/表情\xF0\x9F\x98\x80.mp4");
    press_start();
    // Nothing can be taken yet: the run reports both and keeps polling.
    ASSERT_TRUE(wait_until(
        [&] {
            return echo_has_shown(gbk("不是普通文件")) && echo_has_shown(gbk("无法处理的字符"))
                && echo().ends_with(gbk("找到素材：2\r\n"));
        },
        60s));
    make_clip(material + "/good.mp4", 0.4);
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 1; }, 60s));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(wait_until([&] { return echo().ends_with(gbk("找到素材：2\r\n")); }, 10s));
        clear_echo();
    }
    EXPECT_EQ(times_shown(gbk("无法处理的素材：") + material + gbk("/pipe.mp4，不是普通文件\r\n")), 1);
    EXPECT_EQ(times_shown(gbk("无法处理的素材：") + material
                  + gbk("/表情?.mp4，文件名含有无法处理的字符，请改名\r\n")),
        1);
    EXPECT_TRUE(fs::exists(dir + "/pipe.mp4"));
    EXPECT_TRUE(fs::exists(dir + "/表情\xF0\x9F\x98\x80.mp4"));
    EXPECT_FALSE(fs::exists(u8path(failed_folder())));
}

// Titles are drawn at random: two videos from a long list almost never get its first two.
TEST_F(Fission, TitlesAreDrawnAtRandom)
{
    prepare_advert_clip();
    std::string titles;
    for (int i = 0; i < 200; ++i) {
        titles += "t" + std::to_string(1000 + i) + "\r\n";
    }
    set_titles(titles);
    make_clip(material + "/a.mp4", 0.4);
    make_clip(material + "/b.mp4", 0.5);
    press_start();
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 2; }, 120s));
    EXPECT_NE(file_names(output), (std::vector<std::string> { "前缀_t1000.mp4", "前缀_t1001.mp4" }));
    EXPECT_EQ(title_count(), 198);
}

// Titles that file names cannot carry as they are (forbidden characters, a way out of the
// folder, more than a file name can hold) name their videos by the rule of the downloaded
// clips' names: nothing fails, nothing lands outside the output folder.
TEST_F(Fission, TitlesThatAreNoFileNamesBecomeSafeNames)
{
    prepare_advert_clip();
    std::string long_title;
    for (int i = 0; i < 84; ++i) {
        long_title += gbk("长");
    }
    set_titles(gbk("../外面\r\n问?号\r\n") + long_title);
    make_clip(material + "/a.mp4", 0.4);
    make_clip(material + "/b.mp4", 0.45, "testsrc2");
    make_clip(material + "/c.mp4", 0.5, "rgbtestsrc");

    press_start();
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 3; }, 120s)) << gbk_to_utf8(echo());
    std::string cut = gbk_to_utf8(gbk("前缀_") + long_title.substr(0, 2 * 81)) + ".mp4";
    std::vector<std::string> expected { "前缀_.._外面.mp4", "前缀_问_号.mp4", cut };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(file_names(output), expected);
    EXPECT_EQ(cut.size(), 254u);
    expect_finished_video(output + "/" + utf8_to_gbk(cut), 0.5 + 0.5);
    EXPECT_FALSE(fs::exists(u8path(failed_folder())));
    EXPECT_FALSE(echo_has_shown(gbk("移动成品失败")));
    EXPECT_FALSE(fs::exists(m_root.utf8() + "/外面.mp4"));
}

// A pass that fails after its title was drawn records that title with the failure, so the
// production window shows which title the lost video was to carry.
TEST_F(Fission, AFailedDeliveryRecordsTheTitleItWasToUse)
{
    prepare_advert_clip();
    set_titles(gbk("甲\r\n乙"));
    change([&](FissionSettings& s) { s.output = m_root.path(gbk("不存在的成品目录")); });
    make_clip(material + "/a.mp4", 0.4);
    press_start();
    ASSERT_TRUE(wait_until([&] { return file_names(failed_folder()).size() == 1; }, 60s))
        << gbk_to_utf8(echo());
    ASSERT_TRUE(echo_has_shown(gbk("移动成品失败"))) << gbk_to_utf8(echo());
    RecordQuery query;
    RowFilter failed;
    failed.result = ResultFilter::failed;
    ASSERT_TRUE(wait_until([&] { return query.count(failed) == 1; }, 10s));
    const std::vector<RecordEntry> rows = query.rows(failed, 0, 10);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_TRUE(rows[0].title == gbk("甲") || rows[0].title == gbk("乙")) << gbk_to_utf8(rows[0].title);
    EXPECT_EQ(rows[0].reason, gbk("移动成品失败"));
    EXPECT_EQ(title_count(), 1); // the title was used up by the pass that failed
}

TEST_F(Fission, StopDuringAnEncodeEndsEverything)
{
    prepare_advert_clip();
    set_titles(gbk("甲\r\n乙"));
    make_clip(material + "/long.mp4", 30); // takes far longer to encode than the test waits

    // An unrelated program named ffmpeg, started before the run (so with a lower id).
    const std::string decoy = m_root.utf8() + "/other/ffmpeg";
    fs::create_directories(m_root.utf8() + "/other");
    fs::copy_file("/bin/sleep", decoy);
    // Its folder is not bin: ours are told apart by it.
    ChildProgram other({ "/bin/sh", "-c", "cd \"$1\" && exec ./ffmpeg 60", "sh", m_root.utf8() + "/other" },
        {}, ChildProgram::Output::captured_quiet);
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(wait_until([&] { return running_program(other.pid()) == decoy; }, 10s));

    press_start();
    const std::string bin_utf8 = gbk_to_utf8(bin);
    ASSERT_TRUE(wait_until(
        [&] { return echo().ends_with(gbk("开始编码片尾...")) && !ffmpeg_in(bin_utf8).empty(); }, 30s));
    press_start();
    const size_t seen = echo_log().size(); // the press itself gives the run-end line

    EXPECT_TRUE(idle());
    EXPECT_TRUE(wait_until([&] { return ffmpeg_in(bin_utf8).empty(); }, 5s));
    EXPECT_EQ(running_program(other.pid()), decoy);
    other.kill();
    other.wait(10s);
    // Longer than any of the worker's scaled pauses: nothing may follow the press.
    wait_until([] { return false; }, 500ms);
    EXPECT_EQ(echo_log().size(), seen);
    EXPECT_TRUE(file_names(output).empty());
    EXPECT_EQ(title_count(), 2);
    // The clip stays material until its video is delivered.
    EXPECT_EQ(file_names(material), std::vector<std::string> { "long.mp4" });
}

// Titles that already named a video in the output folder are drawn after all the others:
// with eight of ten recorded there, the two videos of a run get the other two. A title that
// named a video in another folder counts as unused here. Once all have named one, the
// least-used come first.
TEST_F(Fission, TitlesThatNamedNoVideoHereAreDrawnFirst)
{
    prepare_advert_clip();
    const std::vector<std::string> titles { gbk("甲"), gbk("乙"), gbk("丙"), gbk("丁"), gbk("戊"), gbk("己"),
        gbk("庚"), gbk("辛"), gbk("壬"), gbk("癸") };
    std::string box;
    {
        ClipRecord record;
        for (size_t i = 0; i < titles.size(); ++i) {
            box += titles[i] + "\r\n";
            const std::string folder = i < 8 ? output : m_root.path("elsewhere");
            if (i < 8 || i == 9) {
                record.add_pass(PassRow { "earlier", material + "/x.mp4", "sha" + std::to_string(i),
                    titles[i], folder + "/" + gbk("前缀_") + titles[i] + ".mp4", 1, kResultDone, "" });
            }
        }
    }
    set_titles(box);
    make_clip(material + "/a.mp4", 0.4);
    make_clip(material + "/b.mp4", 0.5);
    press_start();
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 2; }, 120s));
    EXPECT_EQ(file_names(output), (std::vector<std::string> { "前缀_壬.mp4", "前缀_癸.mp4" }));
    press_start();

    // Now every title has named a video here. With all but 丙 and 庚 used twice, the next two
    // videos of a run get those two.
    {
        ClipRecord record;
        for (size_t i = 0; i < titles.size(); ++i) {
            if (i != 2 && i != 6) {
                record.add_pass(
                    PassRow { "earlier", material + "/x.mp4", "again" + std::to_string(i), titles[i],
                        output + "/" + gbk("前缀_") + titles[i] + gbk("（1）.mp4"), 1, kResultDone, "" });
            }
        }
    }
    set_titles(box);
    make_clip(material + "/c.mp4", 0.6);
    make_clip(material + "/d.mp4", 0.7);
    press_start();
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 4; }, 120s));
    EXPECT_EQ(file_names(output),
        (std::vector<std::string> { "前缀_丙.mp4", "前缀_壬.mp4", "前缀_庚.mp4", "前缀_癸.mp4" }));
}

// The run reads the folders and the name prefix from the settings cell again at every pass: an
// output folder and a prefix changed during a run are those of the next pass.
TEST_F(Fission, SettingsChangedDuringARunReachTheNextPass)
{
    prepare_advert_clip();
    set_titles(gbk("甲\r\n乙\r\n丙"));
    make_clip(material + "/" + gbk("片一.mp4"), 0.4, "testsrc", "160x120");
    press_start();
    ASSERT_TRUE(wait_until([&] { return file_names(output).size() == 1; }, 60s)) << gbk_to_utf8(echo());
    ASSERT_TRUE(wait_polling_empty(30s));
    const std::string later = m_root.path(gbk("后来 的成品"));
    fs::create_directories(u8path(later));
    change([&](FissionSettings& s) {
        s.output = later;
        s.prefix = gbk("新_");
    });
    make_clip(material + "/" + gbk("片二.mp4"), 0.5, "testsrc2", "160x120");
    ASSERT_TRUE(wait_until([&] { return file_names(later).size() == 1; }, 60s)) << gbk_to_utf8(echo());
    EXPECT_TRUE(running());
    press_start();
    EXPECT_EQ(file_names(output).size(), 1u);
    EXPECT_TRUE(file_names(output).front().starts_with("前缀_")) << file_names(output).front();
    EXPECT_TRUE(file_names(later).front().starts_with("新_")) << file_names(later).front();
    expect_finished_video(later + "/" + utf8_to_gbk(file_names(later).front()), 0.5 + 0.5);
}

} // namespace
} // namespace xq::test
