// Self-update rules: what of a manifest is offered, the offer and progress texts, completion,
// checking and installing a downloaded release, its desktop entry and starting it.
#include "update/self_update.h"

#include "base/encoding.h"
#include "base/job.h"
#include "notify/ui/notification_settings_window.h"
#include "tests/support/message_boxes.h"
#include "tests/support/servers.h"
#include "tests/support/test_support.h"
#include "tests/update/signed_release.h"
#include "update/manifest.h"
#include "update/ui/update_panel.h"
#include "update/update_job.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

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

// Passed to read_release as the name of the running program, which a release must not take as its
// file name, in capitals or not.
const std::string kOwnName = "xq_mv";
const std::string kDigest2048 = std::string(64, 'a'); // a well-formed digest for field checks

// A manifest in which each field is acceptable. Tests change one field at a time, so a refusal can
// be traced to that field. The address here is only read as text; release_manifest() puts in one
// that a test server answers.
json good_manifest()
{
    return json { { "版本", "5.9" }, { "更新说明", "修复了若干问题" }, { "更新时间", "2026年12月1日" },
        { "文件名", "xq_mv_5.9" }, { "下载地址", "http://127.0.0.1:8080/xq_mv/xq_mv_5.9" },
        { "sha256", kDigest2048 }, { "大小", 2048 } };
}

// Takes a UTF-8 path. The functions under test return GBK paths, so callers convert those first;
// otherwise a Chinese folder name would look like a missing file.
bool file_exists_utf8(const std::string& p)
{
    return ::access(p.c_str(), F_OK) == 0;
}
mode_t mode_of(const std::string& p)
{
    // Zeroed first, so a path that stat cannot read gives mode 0, which differs from the 0755 that
    // callers expect.
    struct stat st { };
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits: a regular file with mode 0100755 comes back as 0755.
    return st.st_mode & 0777;
}

} // namespace

// Puts one changed field at a time into an otherwise good manifest. The row "good" writes the
// version that is already there and serves as the control: if it fails, the refusals in the other
// rows prove nothing.
TEST(ReleaseManifest, FieldsAreCheckedBeforeAnythingIsOffered)
{
    struct Case {
        const char* what;
        const char* key;
        json value; // null: the key is removed
        bool accepted;
    };
    // File names are refused when they hold a path, a line break or nothing, or when they would
    // collide with the program or its data and bin folders, in either case of letters. The size
    // may be a number or a string of digits, so "2048" passes and "2 KB" does not.
    const std::vector<Case> cases = {
        { "good", "版本", "5.9", true },
        { "file name ../x", "文件名", "../x", false },
        { "file name with a folder", "文件名", "sub/xq_mv", false },
        { "file name with a backslash", "文件名", "..\\xq_mv", false },
        { "file name ..", "文件名", "..", false },
        { "file name .", "文件名", ".", false },
        { "the program's own name", "文件名", "xq_mv", false },
        { "the program's own name in capitals", "文件名", "XQ_MV", false },
        { "the data folder", "文件名", "data", false },
        { "the bin folder", "文件名", "Bin", false },
        { "a line break in the name", "文件名", "xq\nmv", false },
        { "an empty name", "文件名", "", false },
        { "a Chinese name", "文件名", "星屿剪辑5.9", true },
        { "ftp address", "下载地址", "ftp://127.0.0.1/x", false },
        { "file address", "下载地址", "file:///etc/passwd", false },
        { "address without host", "下载地址", "http:///x", false },
        { "https address", "下载地址", "https://127.0.0.1:8443/x", true },
        { "version as a number", "版本", 5.9, false },
        { "notes as a number", "更新说明", 1, false },
        { "no file name", "文件名", nullptr, false },
        { "no digest", "sha256", nullptr, false },
        { "a short digest", "sha256", "abc", false },
        { "no size", "大小", nullptr, false },
        { "negative size", "大小", -1, false },
        { "size as digits", "大小", "2048", true },
        { "size as words", "大小", "2 KB", false },
    };
    for (const auto& c : cases) {
        json m = good_manifest();
        // The key is erased rather than set to null, so these rows test a field that is absent,
        // not one with a null value.
        if (c.value.is_null()) {
            m.erase(c.key);
        } else {
            m[c.key] = c.value;
        }
        ReleaseInfo r;
        std::string problem;
        // The problem text is printed when a row turns out differently from what was expected,
        // which tells a wrong refusal from a wrong row.
        EXPECT_EQ(read_release(m.dump(), kOwnName, r, &problem), c.accepted) << c.what << ": " << problem;
    }
}

TEST(ReleaseManifest, TextsArriveAsLocalTextAndOnlyUtf8JsonIsRead)
{
    ReleaseInfo r;
    ASSERT_TRUE(read_release(good_manifest().dump(), kOwnName, r));
    EXPECT_EQ(r.version, "5.9");
    // The manifest arrives as UTF-8, but the texts in ReleaseInfo are GBK, so the expected values
    // are converted before they are compared.
    EXPECT_EQ(r.notes, gbk("修复了若干问题"));
    EXPECT_EQ(r.time, gbk("2026年12月1日"));
    EXPECT_EQ(r.file_name, "xq_mv_5.9");
    EXPECT_EQ(r.size, 2048);

    // The same manifest in GBK bytes, and texts that are no JSON object.
    const std::string as_gbk = utf8_to_gbk(good_manifest().dump());
    // "[1,2]" is valid JSON but no object, and the last text breaks off after the colon. The GBK
    // bytes hold the same fields as the good manifest, so their encoding is the sole reason for
    // the refusal.
    for (const std::string& bytes :
        { as_gbk, std::string("[1,2]"), std::string(""), std::string("{\"版本\":") }) {
        ReleaseInfo none;
        EXPECT_FALSE(read_release(bytes, kOwnName, none)) << bytes;
    }
}

// An offer depends on the version text being different and not empty; there is no notion of newer
// or older. "5.7" is therefore offered to a running 5.8, which lets a server lead users back to an
// earlier release, and even a trailing space counts as a difference.
TEST(ReleaseOffer, VersionsAreComparedAsText)
{
    struct Case {
        const char* offered;
        bool offer;
    };
    const std::vector<Case> cases = { { "5.8", false }, { "", false }, { "5.9", true }, { "5.7", true },
        { "5.80", true }, { "5.8 ", true } };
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
    // 150 characters of two bytes make 300 bytes, so the limit of 200 falls exactly after the
    // 100th character.
    std::string hans150;
    for (int i = 0; i < 150; ++i) {
        hans150 += han;
    }
    // With a leading "a", 99 whole characters reach byte 199, and the 100th would take bytes 200
    // and 201. It is dropped whole, leaving 1 + 198 bytes; half a character would garble the text
    // that follows it in the box.
    const std::vector<Case> cases = {
        { "300 ASCII bytes", std::string(300, 'a'), std::string(200, 'a') },
        { "150 characters", hans150, hans150.substr(0, 200) },
        { "a character across byte 200", "a" + hans150, "a" + hans150.substr(0, 198) },
        { "short notes", gbk("修复"), gbk("修复") },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cut_gbk(c.notes, 200), c.shown) << c.what;
        ReleaseInfo r;
        r.version = "5.9";
        r.notes = c.notes;
        r.time = "T";
        // The same notes go through the complete message, which shows that offer_message applies
        // the cut itself and that the time line still follows the shortened notes.
        EXPECT_EQ(
            offer_message(r), gbk("发现新版本：v5.9，更新内容：\r\n") + c.shown + gbk("\r\nUpgradeTime：T"))
            << c.what;
    }
    EXPECT_EQ(version_field_text("5.8"), gbk("版本v5.8"));
}

// Numbers carry at most 13 significant digits, without trailing zeros and with a point as decimal
// sign. The texts come back as GBK and are converted for the comparison.
TEST(ReleaseProgress, TextsInTheG13FormWhateverTheLocale)
{
    struct Case {
        std::int64_t total;
        std::int64_t received;
        const char* text;
    };
    // For 1000 of 3000 bytes, 1000 / 1024 is 0.9765625 and the share is 33.33333333333 percent,
    // which is 13 digits. A total of 0 must give 0% and not a division by zero. One byte of 2^40
    // is so small a share that the exponent form appears.
    const std::vector<Case> cases = {
        { 2048, 2048, "已下载：2kb/2kb\r\n进度：100%" },
        { 2048, 1024, "已下载：1kb/2kb\r\n进度：50%" },
        { 3000, 1000, "已下载：0.9765625kb/2.9296875kb\r\n进度：33.33333333333%" },
        { 0, 0, "已下载：0kb/0kb\r\n进度：0%" },
        { 1099511627776, 1, "已下载：0.0009765625kb/1073741824kb\r\n进度：9.094947017729e-11%" },
    };
    // A process locale that writes decimal commas must not reach the texts.
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    // The locale takes ownership of the facet and deletes it, so there is no delete here. The call
    // returns the locale in force until now, which is kept so that it can be put back.
    const std::locale before = std::locale::global(std::locale(std::locale::classic(), new Comma));
    for (const auto& c : cases) {
        EXPECT_EQ(gbk_to_utf8(progress_text(c.total, c.received)), c.text);
    }
    // The global locale is shared by the whole process, so later tests would inherit the commas.
    // The loop uses EXPECT and not ASSERT, so a failed row does not return before this line.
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
    const std::vector<Case> cases = { { 2048, 2048, true }, { 2048, 2047, false }, { 0, 0, false },
        { 1000000000000, 999999999999, false }, { 1000000000000, 1000000000000, true } };
    for (const auto& c : cases) {
        EXPECT_EQ(download_complete(c.total, c.received), c.complete) << c.total << " " << c.received;
    }
}

// Walks a downloaded file through the last check before it may be run. The temporary file is gone
// afterwards whatever the result, while the final name appears only if size and digest both fit.
TEST(ReleaseInstall, OnlyAFileOfTheSignedSizeAndDigestIsMadeExecutableUnderItsName)
{
    test::TempDir dir;
    const std::string body(2048, 'x');
    test::write_bytes(dir.utf8() + "/probe", body);
    const std::string digest = sha256_hex(body);

    // Both paths are GBK, as the program uses them, hence the conversion to UTF-8 wherever the
    // test itself touches the files.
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
    // The last row has a correct size and digest and is still refused, since a file that short is
    // not accepted as a program. In the row before it, 2049 bytes arrive where 2048 were signed.
    const std::vector<Case> cases = {
        { "size and digest match", body, 2048, digest, true },
        { "digest mismatch", std::string(2048, 'y'), 2048, digest, false },
        { "size mismatch", body + "z", 2048, digest, false },
        { "below 80 bytes", "tiny", 4, sha256_hex("tiny"), false },
    };
    for (const auto& c : cases) {
        ::unlink(final_path.c_str());
        // The final name was removed just above, so a file found there later comes from this row.
        // The mode is set to 0644 below, so the 0755 expected after the install must be the work
        // of the function under test.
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
    // 2048 bytes of other content: the size fits and the digest does not, so the refusal comes
    // after the size check, and the older file must survive that as well.
    test::write_bytes(gbk_to_utf8(temp_path), std::string(2048, 'y'));
    EXPECT_FALSE(install_downloaded_release(temp_path, final_path, 2048, digest));
    EXPECT_EQ(test::read_bytes(gbk_to_utf8(final_path)), "older release");
}

// The expected entry is compared as a whole, since a launcher splits and expands the Exec line: a
// wrongly quoted path would start something else or nothing.
TEST(ReleaseShortcut, ADesktopEntryStartsTheDownloadedFileQuoted)
{
    test::TempDir desktop;
    // Sends the entry to a temporary folder, so the test does not write to the desktop of whoever
    // runs it.
    setenv("XQ_MV_DESKTOP_DIR", desktop.utf8().c_str(), 1);
    const std::string entry_path = desktop.utf8() + "/星屿剪辑.desktop";
    test::write_bytes(entry_path, "the user's old entry");

    const std::string target = gbk("/opt/my tools/星屿 \"new\" $HOME 100%/xq_mv_5.9");
    ASSERT_TRUE(create_desktop_shortcut(gbk("星屿剪辑"), target));
    const std::string entry = test::read_bytes(entry_path);
    // The Exec value is escaped in layers. Within the quotes, a quotation mark and a dollar sign
    // each get a backslash; that backslash is doubled because the value is also a desktop entry
    // string; and % becomes %%, as a single one would start a field code. Path names the folder of
    // the target and takes none of this.
    EXPECT_EQ(entry,
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=星屿剪辑\n"
        "Exec=\"/opt/my tools/星屿 \\\\\"new\\\\\" \\\\$HOME 100%%/xq_mv_5.9\"\n"
        "Path=/opt/my tools/星屿 \"new\" $HOME 100%\n"
        "Terminal=false\n");
    // The old entry at this path was replaced, and the new one carries the execute bits.
    EXPECT_EQ(mode_of(entry_path), 0755u);

    // A name holding a path is reduced to its file name without extension.
    ASSERT_TRUE(create_desktop_shortcut(gbk("/some/where/快捷.lnk"), "/opt/x/y"));
    EXPECT_TRUE(file_exists_utf8(desktop.utf8() + "/快捷.desktop"));

    // No target, or one that is no absolute path: nothing is created and nothing deleted.
    for (const std::string& bad :
        { std::string(), std::string("relative/x"), std::string("/opt/x\nExec=/bin/rm") }) {
        // The third target starts with a slash but holds a line break, which would end the Exec
        // line and add a second one of its own. The entry written earlier must remain byte for
        // byte.
        EXPECT_FALSE(create_desktop_shortcut(gbk("星屿剪辑"), bad)) << bad;
        EXPECT_EQ(test::read_bytes(entry_path), entry);
    }
    unsetenv("XQ_MV_DESKTOP_DIR");
}

// Uses a real shell script as the new version, in a path with a space, and lets it report its
// working folder and the variable it was given. Afterwards come three files that cannot be
// started.
TEST(ReleaseStart, TheNewVersionStartsDetachedAndAFailedStartIsReported)
{
    test::TempDir dir;
    const std::string marker = dir.utf8() + "/ran";
    const std::string program = dir.utf8() + "/new version";
    // The new version is told to wait for the lock on the run folder that this program holds.
    test::write_bytes(program,
        "#!/bin/sh\n(pwd; echo \"$XQ_MV_WAIT_FOR_RUN_LOCK\") > \"" + marker + ".part\"\nmv \"" + marker
            + ".part\" \"" + marker + "\"\n");
    ::chmod(program.c_str(), 0755);
    ASSERT_TRUE(start_new_version(utf8_to_gbk(program)));
    ASSERT_TRUE(
        test::wait_until([&] { return file_exists_utf8(marker) && !test::read_bytes(marker).empty(); }, 10s));
    EXPECT_EQ(test::read_bytes(marker), dir.utf8() + "\n1\n"); // started in its own folder, told to wait

    const std::string not_executable = dir.utf8() + "/plain";
    test::write_bytes(not_executable, "#!/bin/sh\n");
    ::chmod(not_executable.c_str(), 0644);
    EXPECT_FALSE(start_new_version(utf8_to_gbk(not_executable)));
    EXPECT_FALSE(start_new_version(utf8_to_gbk(dir.utf8() + "/missing")));
    // This file exists and has its execute bit, so a look at the file finds nothing wrong. The
    // failure shows up when the system tries to run it, and start_new_version must report that
    // too.
    const std::string broken = dir.utf8() + "/broken";
    test::write_bytes(broken, "#!/nonexistent/interpreter\n");
    ::chmod(broken.c_str(), 0755);
    EXPECT_FALSE(start_new_version(utf8_to_gbk(broken)));
}

} // namespace xq

// ---- The update job on a recording panel ----

namespace xq {
namespace {

// Records every panel operation (UTF-8 texts); callable from any thread.
class RecordingPanel final : public UpdatePanel {
public:
    // The answer is fixed here: confirm_offer returns it at once, without waiting for anybody.
    explicit RecordingPanel(bool accept)
        : m_accept(accept)
    {
    }

    void set_version_field(std::string_view t) override { log("version", t); }
    void set_update_text(std::string_view t) override { log("text", t); }
    void set_update_text_visible(bool v) override { log("text visible", v ? "1" : "0"); }
    bool confirm_offer(std::string_view title, std::string_view text) override
    {
        // Title and text are recorded before the answer is given, so a declined offer can be
        // examined as well.
        log("offer title", title);
        log("offer", text);
        return m_accept;
    }
    void set_open_button(std::string_view caption, std::string_view tag) override
    {
        // log() takes m_mutex itself, and std::mutex must not be locked twice by one thread, so
        // the lock for the tag is taken only after log() has returned.
        log("button", caption);
        std::lock_guard lock(m_mutex);
        m_tag = gbk_to_utf8(tag);
    }
    std::string open_button_tag() override
    {
        std::lock_guard lock(m_mutex);
        // The tag is kept as UTF-8 and handed out as GBK, the encoding in which set_open_button
        // received it.
        return utf8_to_gbk(m_tag);
    }
    void set_open_button_visible(bool v) override { log("button visible", v ? "1" : "0"); }
    void show_panel_window() override { log("window", "shown"); }
    void hide_panel_window() override { log("window", "hidden"); }

    std::vector<std::pair<std::string, std::string>> ops() const
    {
        std::lock_guard lock(m_mutex);
        // Returns a copy made under the lock, so a test can go through the list while the job is
        // still adding to it from another thread.
        return m_ops;
    }
    std::vector<std::string> all(const std::string& what) const
    {
        std::vector<std::string> out;
        for (const auto& [w, t] : ops()) {
            if (w == what) {
                out.push_back(t);
            }
        }
        return out;
    }
    std::string last(const std::string& what) const
    {
        const auto v = all(what);
        // Gives a placeholder when nothing was recorded yet, so a test can poll this from the
        // start and keep waiting instead of reading from an empty list.
        return v.empty() ? std::string("(none)") : v.back();
    }
    void set_tag(const std::string& utf8)
    {
        std::lock_guard lock(m_mutex);
        m_tag = utf8;
    }

private:
    void log(const char* what, std::string_view gbk_text)
    {
        std::lock_guard lock(m_mutex);
        m_ops.emplace_back(what, gbk_to_utf8(gbk_text));
    }
    bool m_accept;
    // Mutable because the const readers have to lock it too.
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_ops; // guarded by m_mutex
    std::string m_tag; // guarded by m_mutex
};

// A loopback update server: the signed release manifest and the program file, served in
// byte ranges as the segmented downloader asks for them.
struct UpdateServer {
    // The handler reads these fields anew for each request. A test can therefore change what is
    // served between two checks without restarting the server.
    std::string manifest;
    std::string signature; // raw 64 bytes; empty: no ".sig" on the server
    std::string program;
    bool fail_download = false;
    // Captures this, so the object has to stay where it was built. Standing last, the server
    // starts after the fields it reads exist and is destroyed before them.
    test::RawServer server { [this](test::RawServer::Connection& c, const test::RawRequest& r) {
        const std::string line = r.request_line();
        if (line == "GET /xq_mv/index.json HTTP/1.1") {
            c.send(test::http_response("200 OK", manifest));
        } else if (line == "GET /xq_mv/index.json.sig HTTP/1.1" && !signature.empty()) {
            // An empty signature fails the condition above and ends in the 404 branch, so clearing
            // the field is how a test removes the file from the server.
            c.send(test::http_response("200 OK", signature));
        } else if (line == "GET /xq_mv/new HTTP/1.1" && !fail_download) {
            test::send_ranged(c, r, program);
        } else {
            c.send(test::http_response("404 Not Found", ""));
        }
    } };
    // Ends with a slash, which is why paths are appended to it without a leading one.
    std::string base() const { return server.url("/"); }
};

json release_manifest(const std::string& base, const std::string& program)
{
    // Starts from the good manifest and fits address, size and digest to the program really
    // served. Version 5.9 and file name xq_mv_5.9 stay as they are, and final_utf8() depends on
    // that name.
    json m = good_manifest();
    m["下载地址"] = base + "xq_mv/new";
    m["大小"] = program.size();
    m["sha256"] = sha256_hex(program);
    return m;
}

// Runs the update job with the program's own services against a local server and temporary
// folders. The time scale, the desktop folder variable and the trusted key are global to the
// process, so TearDown puts each of them back.
class UpdateJobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_time_scale(0.01);
        setenv("XQ_MV_DESKTOP_DIR", desktop.utf8().c_str(), 1);
        // The order matters: the key must exist before it can be trusted, and before publish()
        // signs the first manifest with it.
        key = test::make_signing_key(keys);
        trusted = std::make_unique<test::TrustedKey>(key);
        server.program = std::string(2048, 'P');
        publish(release_manifest(server.base(), server.program).dump());
        // The shipped program's services (signed manifest, segmented downloader), pointed at
        // the test's server and folders.
        services = program_update_services();
        services.base_url = server.base();
        services.run_folder = folder.path();
        services.own_file_name = kOwnName;
        services.running_version = "5.8";
        // Records the exit code instead of ending the process, which would take the test run down
        // with it.
        services.exit_program = [this](int code) { exit_codes.push_back(code); };
    }
    void TearDown() override
    {
        trusted.reset();
        unsetenv("XQ_MV_DESKTOP_DIR");
        set_time_scale(1.0);
    }
    // Puts a manifest on the server, signed by `by` (the trusted key unless given).
    void publish(const std::string& manifest, const test::SigningKey* by = nullptr)
    {
        server.manifest = manifest;
        // Signs exactly the bytes being served. Tests that need a signature that does not fit
        // change one of the two fields after this call.
        server.signature = test::sign_bytes(keys, by ? *by : key, manifest);
    }
    std::string final_utf8() const { return folder.utf8() + "/xq_mv_5.9"; }

    test::TempDir folder;
    test::TempDir desktop;
    test::TempDir keys;
    test::SigningKey key;
    std::unique_ptr<test::TrustedKey> trusted;
    UpdateServer server;
    UpdateServices services;
    std::vector<int> exit_codes;
};

} // namespace

// Each manifest in the first table is signed with the trusted key, so its content alone stops the
// offer. The second table holds a good manifest and spoils the signature or the address instead.
TEST_F(UpdateJobTest, ManifestsThatOfferNothing)
{
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::string raw; // replaces the manifest when not empty
    };
    const std::vector<Case> cases = {
        { "same version", [](json& m) { m["版本"] = "5.8"; }, "" },
        { "empty version", [](json& m) { m["版本"] = ""; }, "" },
        { "version as a number", [](json& m) { m["版本"] = 5.9; }, "" },
        { "file name ../x", [](json& m) { m["文件名"] = "../x"; }, "" },
        { "the program's own name", [](json& m) { m["文件名"] = "xq_mv"; }, "" },
        { "ftp address", [](json& m) { m["下载地址"] = "ftp://127.0.0.1/x"; }, "" },
        { "GBK instead of UTF-8", nullptr, utf8_to_gbk(good_manifest().dump()) },
        { "not JSON", nullptr, "<html>502</html>" },
    };
    for (const auto& c : cases) {
        json m = release_manifest(server.base(), server.program);
        // Rows with a raw text have no change function. An empty std::function tests false and is
        // skipped; calling it would throw.
        if (c.change) {
            c.change(m);
        }
        publish(c.raw.empty() ? m.dump() : c.raw);
        auto panel = std::make_shared<RecordingPanel>(true);
        check_for_update(panel, services);
        using Ops = std::vector<std::pair<std::string, std::string>>;
        // The running version is filled in whatever the server says. Nothing else may reach the
        // panel, not even an error text, because this check was not asked for by the user.
        EXPECT_EQ(panel->ops(), (Ops { { "version", "版本v5.8" } })) << c.what;
    }
    // Signatures: none, over other bytes, by a foreign key; and no manifest at all.
    const std::string good = release_manifest(server.base(), server.program).dump();
    const test::SigningKey foreign = test::make_signing_key(keys, "foreign");
    struct Signed {
        const char* what;
        std::function<void()> put;
    };
    // The row without a manifest must stay last: it changes base_url, and nothing in the loop sets
    // it back, so a row placed after it would not reach its manifest.
    const std::vector<Signed> signatures = {
        { "unsigned",
            [&] {
                publish(good);
                server.signature.clear();
            } },
        { "bad signature",
            [&] {
                // Signs the text with one extra space and then serves it without, which gives a
                // genuine signature of the right length over other bytes.
                publish(good + " ");
                server.manifest = good;
            } },
        { "foreign key", [&] { publish(good, &foreign); } },
        { "no manifest", [&] { services.base_url = server.base() + "elsewhere/"; } },
    };
    for (const auto& c : signatures) {
        c.put();
        auto panel = std::make_shared<RecordingPanel>(true);
        check_for_update(panel, services);
        EXPECT_EQ(panel->ops().size(), 1u) << c.what;
    }
    EXPECT_FALSE(file_exists_utf8(final_utf8()));
}

// Version 5.7 differs from the running 5.8 and is offered although it is older. The notes of 300
// bytes show the two uses side by side: the label gets them whole, the box only the first 200.
TEST_F(UpdateJobTest, AnOlderVersionIsOfferedAndCancelStartsNothing)
{
    json m = release_manifest(server.base(), server.program);
    m["版本"] = "5.7";
    m["更新说明"] = std::string(300, 'n');
    m["更新时间"] = "2026年12月1日";
    publish(m.dump());
    auto panel = std::make_shared<RecordingPanel>(false);
    check_for_update(panel, services);
    EXPECT_EQ(panel->last("text"), std::string(300, 'n')); // the label holds all the notes
    EXPECT_EQ(panel->last("offer title"), "发现新版本，是否更新");
    EXPECT_EQ(panel->last("offer"),
        "发现新版本：v5.7，更新内容：\r\n" + std::string(200, 'n') + "\r\nUpgradeTime：2026年12月1日");
    // A download started by mistake would run in the background. The pause gives it time to show
    // up in the request count and the folder before their absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(panel->all("window").size(), 0u);
    EXPECT_EQ(server.server.requests().size(), 2u); // the manifest and its signature only
    EXPECT_FALSE(file_exists_utf8(final_utf8()));
}

// The program without windows: the offer is said with its text and declined, nothing more is
// fetched, and a text shown twice is said once.
TEST_F(UpdateJobTest, WithoutWindowsTheOfferIsSaidAndDeclined)
{
    json m = release_manifest(server.base(), server.program);
    m["更新说明"] = "修复若干问题";
    m["更新时间"] = "2026年12月1日";
    publish(m.dump());
    std::vector<std::string> lines; // UTF-8
    auto panel = declining_update_panel(
        [&](std::string_view line) { lines.push_back(gbk_to_utf8(std::string(line))); });
    check_for_update(panel, services);
    // The text is the same as the one already shown by the check, so no line may be added and the
    // count stays at 3.
    panel->set_update_text(gbk("修复若干问题"));
    // Three lines are the notes, the offer with title and text joined, and the answer given. The
    // version field is not among them, although the job sets it.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "修复若干问题");
    EXPECT_EQ(lines[1],
        "发现新版本，是否更新：发现新版本：v5.9，更新内容：\r\n修复若干问题\r\nUpgradeTime：2026年12月1日");
    EXPECT_EQ(lines[2], "无界面模式不自动更新，已回答“否”。需要更新时请在窗口中运行本程序。");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.server.requests().size(), 2u); // the manifest and its signature only
    EXPECT_FALSE(file_exists_utf8(final_utf8()));
}

TEST_F(UpdateJobTest, AcceptedOfferIsDownloadedCheckedInstalledAndStarted)
{
    // The new version is a small program that records that it ran.
    const std::string marker = folder.utf8() + "/ran";
    server.program = "#!/bin/sh\necho started > \"" + marker + "\"\n" + std::string(2048, '#');
    // Cuts the padding so that the script has exactly 2048 bytes and the progress ends in
    // "2kb/2kb". The row of # signs is a comment to the shell, so its length does not matter.
    server.program.resize(2048);
    publish(release_manifest(server.base(), server.program).dump());

    auto panel = std::make_shared<RecordingPanel>(true);
    check_for_update(panel, services);
    EXPECT_EQ(panel->all("window"), std::vector<std::string> { "shown" });
    // The visible button is the signal to wait for. The closing text is checked right after it
    // without another wait, so the job has to set that text before it shows the button.
    ASSERT_TRUE(
        test::wait_until([&] { return panel->last("button visible") == "1"; }, std::chrono::seconds(20)));

    const auto texts = panel->all("text");
    EXPECT_NE(std::find(texts.begin(), texts.end(), "开始更新"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "已下载：2kb/2kb\r\n进度：100%"), texts.end());
    EXPECT_EQ(texts.back(), "更新结束");
    EXPECT_EQ(panel->last("button"), "打开：xq_mv_5.9");
    EXPECT_EQ(gbk_to_utf8(panel->open_button_tag()), "升级");
    EXPECT_EQ(update_file_path(), folder.path("xq_mv_5.9"));
    EXPECT_EQ(test::read_bytes(final_utf8()), server.program);
    EXPECT_EQ(mode_of(final_utf8()), 0755u);
    // Finding no file under the final name plus ".download" shows that no partial file of that
    // name stays behind in the run folder.
    EXPECT_FALSE(file_exists_utf8(final_utf8() + ".download"));
    const std::string entry = test::read_bytes(desktop.utf8() + "/星屿剪辑.desktop");
    EXPECT_NE(entry.find("Exec=\"" + final_utf8() + "\"\n"), std::string::npos) << entry;

    // Does what a click on the button would do: it starts the installed file, hides the window and
    // asks for exit with code 0.
    open_new_version(*panel, services);
    ASSERT_TRUE(test::wait_until([&] { return file_exists_utf8(marker); }, std::chrono::seconds(10)));
    EXPECT_EQ(panel->last("window"), "hidden");
    EXPECT_EQ(exit_codes, std::vector<int> { 0 });
}

TEST_F(UpdateJobTest, FailedDownloadAndDigestMismatchOfferNothing)
{
    struct Case {
        const char* what;
        bool fail_download;
        std::string served; // what the server sends instead of the signed program
    };
    const std::vector<Case> cases
        = { { "failed download", true, "" }, { "digest mismatch", false, std::string(2048, 'Q') },
              { "size mismatch", false, std::string(2049, 'P') } };
    for (const auto& c : cases) {
        // The manifest is signed for the true program before the served bytes are swapped, so the
        // signature holds and it is the download that no longer fits: 2048 bytes of Q, or 2049 of
        // P.
        publish(release_manifest(server.base(), server.program).dump());
        server.fail_download = c.fail_download;
        const std::string signed_program = server.program;
        if (!c.served.empty()) {
            server.program = c.served;
        }
        auto panel = std::make_shared<RecordingPanel>(true);
        check_for_update(panel, services);
        // The failure text is what ends the wait. The checks after it look for things that must
        // not have happened, which would prove little while the job is still running.
        ASSERT_TRUE(test::wait_until(
            [&] { return panel->last("text") == kUpdateFailedText; }, std::chrono::seconds(20)))
            << c.what << ": " << panel->last("text");
        EXPECT_EQ(panel->all("button visible").size(), 0u) << c.what;
        EXPECT_FALSE(file_exists_utf8(final_utf8())) << c.what;
        EXPECT_FALSE(file_exists_utf8(final_utf8() + ".download")) << c.what;
        // Put back for the next row, whose manifest is computed from this field; otherwise it
        // would describe the wrong bytes and match them.
        server.program = signed_program;
    }
}

TEST_F(UpdateJobTest, OpenDoesNothingWithoutTheTagAndAFailedStartKeepsRunning)
{
    RecordingPanel panel(true);
    // A new panel has an empty tag. The call must return before touching the panel, so not even a
    // failure text is recorded.
    open_new_version(panel, services); // no tag
    EXPECT_TRUE(panel.ops().empty());

    // The tag is there, but the file cannot be started.
    server.program = std::string(2048, 'x'); // no program at all
    // The content is no program, but size and digest fit, so it is installed and offered for
    // opening. Taking away its execute bits afterwards makes the start fail.
    publish(release_manifest(server.base(), server.program).dump());
    auto accepted = std::make_shared<RecordingPanel>(true);
    check_for_update(accepted, services);
    ASSERT_TRUE(
        test::wait_until([&] { return accepted->last("button visible") == "1"; }, std::chrono::seconds(20)));
    ::chmod(final_utf8().c_str(), 0644);
    open_new_version(*accepted, services);
    EXPECT_EQ(accepted->last("text"), kUpdateFailedText);
    // The start has to succeed before the window is hidden and the exit requested. Otherwise the
    // user would be left with neither the old program nor the new one.
    EXPECT_EQ(accepted->all("window"), std::vector<std::string> { "shown" }); // not hidden
    EXPECT_TRUE(exit_codes.empty());
}

// Repeats the accepted update with the real window and a real message box, to cover the wiring
// between widgets and job that the recording panel leaves out.
TEST_F(UpdateJobTest, TheWholeRoadOnTheRealNotificationWindow)
{
    const std::string marker = folder.utf8() + "/ran";
    server.program = "#!/bin/sh\necho started > \"" + marker + "\"\n" + std::string(2048, '#');
    server.program.resize(2048);
    json m = release_manifest(server.base(), server.program);
    // Notes with markup: shown as rich text, they would lose their tags and offer a link chosen by
    // the server. Finding the tags literally in the box proves that they were not interpreted.
    m["更新说明"] = "<b>粗体</b> <a href=\"http://127.0.0.1:1/\">链接</a>";
    publish(m.dump());

    NotificationSettingsWindow window;
    // OK in the offer box once it is up; the box must show the server's text as plain text.
    test::BoxAnswerer clicker(QMessageBox::Ok, std::chrono::milliseconds(20));
    auto panel = start_update(&window, services);

    auto* label = window.findChild<QLabel*>(QStringLiteral("透明标签_更新"));
    auto* button = window.findChild<QPushButton*>(QStringLiteral("超级按钮_打开"));
    auto* status = window.findChild<QStatusBar*>(QStringLiteral("状态条1"));
    // The widgets are looked up by object name, and findChild returns null if one was renamed. The
    // test stops here then, before a null pointer is used.
    ASSERT_TRUE(label && button && status);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    ASSERT_TRUE(test::wait_until([&] { return button->isVisible(); }, std::chrono::seconds(20)));
    // Stopped before its findings are read, and these are copied into locals for the checks below.
    clicker.stop();
    const QString offer_text = clicker.text();
    const Qt::TextFormat offer_format = clicker.format();
    EXPECT_TRUE(offer_text.contains(QStringLiteral("<b>粗体</b>")));
    EXPECT_EQ(offer_format, Qt::PlainText);
    EXPECT_TRUE(window.isVisible()); // shown when the offer was accepted
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), QStringLiteral("更新结束"));
    EXPECT_EQ(button->text(), QStringLiteral("打开：xq_mv_5.9"));
    EXPECT_EQ(button->property("tag").toString(), QStringLiteral("升级"));
    EXPECT_NE(status->findChild<QLabel*>(), nullptr);
    EXPECT_EQ(status->findChild<QLabel*>()->text(), QStringLiteral("版本v5.8"));

    QTest::mouseClick(button, Qt::LeftButton);
    // The new process writes the marker and this one records the exit code. Neither order is
    // certain, so each is waited for on its own.
    ASSERT_TRUE(test::wait_until([&] { return file_exists_utf8(marker); }, std::chrono::seconds(10)));
    ASSERT_TRUE(test::wait_until([&] { return !exit_codes.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(exit_codes, std::vector<int> { 0 });
    EXPECT_FALSE(window.isVisible());
}

} // namespace xq
