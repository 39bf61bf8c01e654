// Self-update rules: what of a manifest is offered, the offer and progress texts, completion,
// checking and installing a downloaded release, its desktop entry and starting it.
#include "update/self_update.h"

#include "tests/support/test_support.h"
#include "web/encoding.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <locale>
#include <vector>

namespace xq {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

const std::string kOwnName = "xq_mv";
const std::string kDigest2048 = std::string(64, 'a'); // a well-formed digest for field checks

json good_manifest()
{
    return json {{"版本", "5.9"},
                 {"更新说明", "修复了若干问题"},
                 {"更新时间", "2026年12月1日"},
                 {"文件名", "xq_mv_5.9"},
                 {"下载地址", "http://127.0.0.1:8080/xq_mv/xq_mv_5.9"},
                 {"sha256", kDigest2048},
                 {"大小", 2048}};
}

bool file_exists_utf8(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }
mode_t mode_of(const std::string& p)
{
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

} // namespace

TEST(ReleaseManifest, FieldsAreCheckedBeforeAnythingIsOffered)
{
    struct Case {
        const char* what;
        const char* key;
        json value; // null: the key is removed
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"good", "版本", "5.9", true},
        {"file name ../x", "文件名", "../x", false},
        {"file name with a folder", "文件名", "sub/xq_mv", false},
        {"file name with a backslash", "文件名", "..\\xq_mv", false},
        {"file name ..", "文件名", "..", false},
        {"file name .", "文件名", ".", false},
        {"the program's own name", "文件名", "xq_mv", false},
        {"the program's own name in capitals", "文件名", "XQ_MV", false},
        {"the data folder", "文件名", "data", false},
        {"the bin folder", "文件名", "Bin", false},
        {"a line break in the name", "文件名", "xq\nmv", false},
        {"an empty name", "文件名", "", false},
        {"a Chinese name", "文件名", "星屿剪辑5.9", true},
        {"ftp address", "下载地址", "ftp://127.0.0.1/x", false},
        {"file address", "下载地址", "file:///etc/passwd", false},
        {"address without host", "下载地址", "http:///x", false},
        {"https address", "下载地址", "https://127.0.0.1:8443/x", true},
        {"version as a number", "版本", 5.9, false},
        {"notes as a number", "更新说明", 1, false},
        {"no file name", "文件名", nullptr, false},
        {"no digest", "sha256", nullptr, false},
        {"a short digest", "sha256", "abc", false},
        {"no size", "大小", nullptr, false},
        {"negative size", "大小", -1, false},
        {"size as digits", "大小", "2048", true},
        {"size as words", "大小", "2 KB", false},
    };
    for (const auto& c : cases) {
        json m = good_manifest();
        if (c.value.is_null()) {
            m.erase(c.key);
        } else {
            m[c.key] = c.value;
        }
        ReleaseInfo r;
        std::string problem;
        EXPECT_EQ(read_release(m.dump(), kOwnName, r, &problem), c.accepted) << c.what << ": " << problem;
    }
}

TEST(ReleaseManifest, TextsArriveAsLocalTextAndOnlyUtf8JsonIsRead)
{
    ReleaseInfo r;
    ASSERT_TRUE(read_release(good_manifest().dump(), kOwnName, r));
    EXPECT_EQ(r.version, "5.9");
    EXPECT_EQ(r.notes, gbk("修复了若干问题"));
    EXPECT_EQ(r.time, gbk("2026年12月1日"));
    EXPECT_EQ(r.file_name, "xq_mv_5.9");
    EXPECT_EQ(r.size, 2048);

    // The same manifest in GBK bytes, and texts that are no JSON object.
    const std::string as_gbk = utf8_to_gbk(good_manifest().dump());
    for (const std::string& bytes : {as_gbk, std::string("[1,2]"), std::string(""), std::string("{\"版本\":")}) {
        ReleaseInfo none;
        EXPECT_FALSE(read_release(bytes, kOwnName, none)) << bytes;
    }
}

TEST(ReleaseOffer, VersionsAreComparedAsText)
{
    struct Case {
        const char* offered;
        bool offer;
    };
    const std::vector<Case> cases = {{"5.8", false}, {"", false}, {"5.9", true}, {"5.7", true}, {"5.80", true},
                                     {"5.8 ", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(should_offer(c.offered, "5.8"), c.offer) << "[" << c.offered << "]";
    }
}

TEST(ReleaseOffer, TheBoxShowsTheFirst200BytesOfTheNotesCutOnAWholeCharacter)
{
    struct Case {
        const char* what;
        std::string notes;
        std::string shown;
    };
    const std::string han = gbk("新"); // two bytes
    std::string hans150;
    for (int i = 0; i < 150; ++i) {
        hans150 += han;
    }
    const std::vector<Case> cases = {
        {"300 ASCII bytes", std::string(300, 'a'), std::string(200, 'a')},
        {"150 characters", hans150, hans150.substr(0, 200)},
        {"a character across byte 200", "a" + hans150, "a" + hans150.substr(0, 198)},
        {"short notes", gbk("修复"), gbk("修复")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cut_gbk(c.notes, 200), c.shown) << c.what;
        ReleaseInfo r;
        r.version = "5.9";
        r.notes = c.notes;
        r.time = "T";
        EXPECT_EQ(offer_message(r), gbk("发现新版本：v5.9，更新内容：\r\n") + c.shown + gbk("\r\nUpgradeTime：T"))
            << c.what;
    }
    EXPECT_EQ(version_field_text("5.8"), gbk("版本v5.8"));
}

TEST(ReleaseProgress, TextsInTheG13FormWhateverTheLocale)
{
    struct Case {
        std::int64_t total;
        std::int64_t received;
        const char* text;
    };
    const std::vector<Case> cases = {
        {2048, 2048, "已下载：2kb/2kb\r\n进度：100%"},
        {2048, 1024, "已下载：1kb/2kb\r\n进度：50%"},
        {3000, 1000, "已下载：0.9765625kb/2.9296875kb\r\n进度：33.33333333333%"},
        {0, 0, "已下载：0kb/0kb\r\n进度：0%"},
        {1099511627776, 1, "已下载：0.0009765625kb/1073741824kb\r\n进度：9.094947017729e-11%"},
    };
    // A process locale that writes decimal commas must not reach the texts.
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    const std::locale before = std::locale::global(std::locale(std::locale::classic(), new Comma));
    for (const auto& c : cases) {
        EXPECT_EQ(gbk_to_utf8(progress_text(c.total, c.received)), c.text);
    }
    std::locale::global(before);
    EXPECT_EQ(format_g13(1.0 / 3.0), "0.3333333333333");
}

TEST(ReleaseProgress, CompleteOnlyWhenEveryByteArrived)
{
    struct Case {
        std::int64_t total;
        std::int64_t received;
        bool complete;
    };
    // A terabyte less one byte is 99.9999999999 percent: within 0.0000001 of 100, yet not complete.
    const std::vector<Case> cases = {{2048, 2048, true},
                                     {2048, 2047, false},
                                     {0, 0, false},
                                     {1000000000000, 999999999999, false},
                                     {1000000000000, 1000000000000, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(download_complete(c.total, c.received), c.complete) << c.total << " " << c.received;
    }
}

TEST(ReleaseInstall, OnlyAFileOfTheSignedSizeAndDigestIsMadeExecutableUnderItsName)
{
    test::TempDir dir;
    const std::string body(2048, 'x');
    test::write_bytes(dir.utf8() + "/probe", body);
    const std::string digest = file_sha256_hex(dir.path("probe"));
    ASSERT_EQ(digest.size(), 64u);
    EXPECT_EQ(file_sha256_hex(dir.path("missing")), "");

    const std::string final_path = release_file_path(dir.path(), "xq_mv_5.9");
    const std::string temp_path = release_download_path(final_path);
    EXPECT_NE(temp_path, final_path);
    struct Case {
        const char* what;
        std::string bytes;
        std::int64_t size;
        std::string sha256;
        bool installed;
    };
    const std::vector<Case> cases = {
        {"size and digest match", body, 2048, digest, true},
        {"digest mismatch", std::string(2048, 'y'), 2048, digest, false},
        {"size mismatch", body + "z", 2048, digest, false},
        {"below 80 bytes", "tiny", 4, file_sha256_hex(dir.path("probe")) /* any */, false},
    };
    for (const auto& c : cases) {
        ::unlink(final_path.c_str());
        test::write_bytes(gbk_to_utf8(temp_path), c.bytes);
        ::chmod(gbk_to_utf8(temp_path).c_str(), 0644);
        EXPECT_EQ(install_downloaded_release(temp_path, final_path, c.size, c.sha256), c.installed) << c.what;
        EXPECT_FALSE(file_exists_utf8(gbk_to_utf8(temp_path))) << c.what;
        EXPECT_EQ(file_exists_utf8(gbk_to_utf8(final_path)), c.installed) << c.what;
        if (c.installed) {
            EXPECT_EQ(mode_of(gbk_to_utf8(final_path)), 0755u);
            EXPECT_EQ(test::read_bytes(gbk_to_utf8(final_path)), c.bytes);
        }
    }

    // A failed check leaves an older file of that name as it was.
    test::write_bytes(gbk_to_utf8(final_path), "older release");
    test::write_bytes(gbk_to_utf8(temp_path), std::string(2048, 'y'));
    EXPECT_FALSE(install_downloaded_release(temp_path, final_path, 2048, digest));
    EXPECT_EQ(test::read_bytes(gbk_to_utf8(final_path)), "older release");
}

TEST(ReleaseShortcut, ADesktopEntryStartsTheDownloadedFileQuoted)
{
    test::TempDir desktop;
    setenv("XQ_MV_DESKTOP_DIR", desktop.utf8().c_str(), 1);
    const std::string entry_path = desktop.utf8() + "/星屿剪辑.desktop";
    test::write_bytes(entry_path, "the user's old entry");

    const std::string target = gbk("/opt/my tools/星屿 \"new\" $HOME 100%/xq_mv_5.9");
    ASSERT_TRUE(create_desktop_shortcut(gbk("星屿剪辑"), target));
    const std::string entry = test::read_bytes(entry_path);
    EXPECT_EQ(entry, "[Desktop Entry]\n"
                     "Type=Application\n"
                     "Name=星屿剪辑\n"
                     "Exec=\"/opt/my tools/星屿 \\\\\"new\\\\\" \\\\$HOME 100%%/xq_mv_5.9\"\n"
                     "Path=/opt/my tools/星屿 \"new\" $HOME 100%\n"
                     "Terminal=false\n");
    EXPECT_EQ(mode_of(entry_path), 0755u);

    // A name holding a path is reduced to its file name without extension.
    ASSERT_TRUE(create_desktop_shortcut(gbk("/some/where/快捷.lnk"), "/opt/x/y"));
    EXPECT_TRUE(file_exists_utf8(desktop.utf8() + "/快捷.desktop"));

    // No target, or one that is no absolute path: nothing is created and nothing deleted.
    for (const std::string& bad : {std::string(), std::string("relative/x"), std::string("/opt/x\nExec=/bin/rm")}) {
        EXPECT_FALSE(create_desktop_shortcut(gbk("星屿剪辑"), bad)) << bad;
        EXPECT_EQ(test::read_bytes(entry_path), entry);
    }
    unsetenv("XQ_MV_DESKTOP_DIR");
}

TEST(ReleaseStart, TheNewVersionStartsDetachedAndAFailedStartIsReported)
{
    test::TempDir dir;
    const std::string marker = dir.utf8() + "/ran";
    const std::string program = dir.utf8() + "/new version";
    test::write_bytes(program, "#!/bin/sh\npwd > \"" + marker + "\"\n");
    ::chmod(program.c_str(), 0755);
    ASSERT_TRUE(start_new_version(utf8_to_gbk(program)));
    ASSERT_TRUE(test::wait_until([&] { return file_exists_utf8(marker) && !test::read_bytes(marker).empty(); }, 10s));
    EXPECT_EQ(test::read_bytes(marker), dir.utf8() + "\n"); // started in its own folder

    const std::string not_executable = dir.utf8() + "/plain";
    test::write_bytes(not_executable, "#!/bin/sh\n");
    ::chmod(not_executable.c_str(), 0644);
    EXPECT_FALSE(start_new_version(utf8_to_gbk(not_executable)));
    EXPECT_FALSE(start_new_version(utf8_to_gbk(dir.utf8() + "/missing")));
    const std::string broken = dir.utf8() + "/broken";
    test::write_bytes(broken, "#!/nonexistent/interpreter\n");
    ::chmod(broken.c_str(), 0755);
    EXPECT_FALSE(start_new_version(utf8_to_gbk(broken)));
}

} // namespace xq
