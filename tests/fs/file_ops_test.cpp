// File operations on real temporary folders.
#include "base/app_info.h"
#include "base/encoding.h"
#include "base/job.h"
#include "fs/file_ops.h"
#include "tests/support/test_support.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <sys/stat.h>

namespace xq {
namespace {

namespace fsys = std::filesystem;

// The Trash of these tests: a private data home, set before the first use of the Trash.
const std::string& trash_home()
{
    // Both statics live until the process ends, so tests that call this share one folder, and it
    // is deleted at exit.
    static QTemporaryDir dir;
    // The lambda runs once, on the first call. Later calls return the path without setting the
    // variable again, so a test that changes XDG_DATA_HOME has to put it back itself.
    static const std::string path = [] {
        qputenv("XDG_DATA_HOME", dir.path().toUtf8());
        return dir.path().toStdString();
    }();
    return path;
}

// Names of a folder in the order the file system enumerates them.
std::vector<std::string> enumeration_order(const std::string& utf8_folder)
{
    // The iterator skips "." and ".." but returns dot names and folders too, so the size of the
    // result also works as a leftover check. The order is unspecified, and tests that need a fixed
    // one sort the names.
    std::vector<std::string> names;
    for (const auto& entry : fsys::directory_iterator(fsys::u8path(utf8_folder))) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

void make_dir(const std::string& utf8_path)
{
    // Creates missing parents as well and accepts a folder that is already there.
    fsys::create_directories(fsys::u8path(utf8_path));
}

bool exists(const std::string& utf8_path)
{
    // Takes UTF-8, unlike the functions under test, which take GBK paths. Links are followed, so a
    // link is judged by its target.
    return fsys::exists(fsys::u8path(utf8_path));
}

// The expected lists are built from the order the file system really gives, because the test
// cannot dictate that order. Names are written as UTF-8 on disk and compared as GBK.
TEST(FileOps, ListFilesFollowsPatternsInEnumerationOrder)
{
    test::TempDir dir;
    for (const char* name :
        { "a.mp4", "B.MP4", "c.txt", "noext", "linshi1.ts", "视频.mp4", "ab.mp4.part", ".x.mp4" }) {
        test::write_bytes(dir.utf8() + "/" + name, "x");
    }
    make_dir(dir.utf8() + "/x.mp4"); // a folder: never listed
    make_dir(dir.utf8() + "/sub");
    test::write_bytes(dir.utf8() + "/sub/deep.mp4", "x"); // no descent into subfolders
    // Read after the last file is created, since adding an entry may change the enumeration order.
    const std::vector<std::string> order = enumeration_order(dir.utf8());

    struct Case {
        const char* patterns;
        // One inner list for each pattern between "|" signs. A file that matches two patterns is
        // expected twice: "*.txt|c.*" must return 2 with c.txt listed both times.
        std::vector<std::vector<const char*>> per_pattern; // matches of each pattern, any order
    };
    // The rules behind the rows: letter case is ignored, "*.*" and "noext.*" also match names
    // without a dot, and "?" stands for one whole character, so "视?.mp4" finds 视频.mp4 although 频
    // takes two bytes in GBK. An empty pattern lists nothing here, while in recycle_matching it
    // takes all the files.
    const std::vector<Case> cases = {
        { "*.mp4", { { "a.mp4", "B.MP4", "视频.mp4", ".x.mp4" } } },
        { "*.MP4", { { "a.mp4", "B.MP4", "视频.mp4", ".x.mp4" } } },
        { "*.mp4|*.txt", { { "a.mp4", "B.MP4", "视频.mp4", ".x.mp4" }, { "c.txt" } } },
        { "*.txt|c.*", { { "c.txt" }, { "c.txt" } } },
        { "*.*",
            { { "a.mp4", "B.MP4", "c.txt", "noext", "linshi1.ts", "视频.mp4", "ab.mp4.part", ".x.mp4" } } },
        { "*",
            { { "a.mp4", "B.MP4", "c.txt", "noext", "linshi1.ts", "视频.mp4", "ab.mp4.part", ".x.mp4" } } },
        { "noext.*", { { "noext" } } },
        { "?.mp4", { { "a.mp4", "B.MP4" } } },
        { "视?.mp4", { { "视频.mp4" } } },
        { "linshi*", { { "linshi1.ts" } } },
        { "*.mp4*", { { "a.mp4", "B.MP4", "视频.mp4", "ab.mp4.part", ".x.mp4" } } },
        { "", { {} } },
        { "nothing.here", { {} } },
        { "deep.mp4", { {} } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patterns);
        std::vector<std::string> want;
        // Patterns form the outer loop, so results are grouped by pattern and follow the folder
        // order inside a group. For "*.mp4|*.txt", c.txt comes last even if the file system
        // enumerates it first.
        for (const auto& matches : c.per_pattern) {
            for (const std::string& name : order) {
                if (std::find_if(matches.begin(), matches.end(), [&](const char* m) { return name == m; })
                    != matches.end()) {
                    want.push_back(gbk(name));
                }
            }
        }
        // The old entry shows that list_files replaces the contents of the vector instead of
        // appending to them. With the pattern "" the result must be an empty vector and the count
        // 0.
        std::vector<std::string> got = { "stale" };
        EXPECT_EQ(list_files(dir.path(), gbk(c.patterns), false, got), static_cast<int>(want.size()));
        EXPECT_EQ(got, want);
    }
}

TEST(FileOps, ListFilesFullPathsAddOneSeparator)
{
    test::TempDir dir;
    test::write_bytes(dir.utf8() + "/clip.mp4", "x");
    // The folder is given with and without a final slash, and both must yield the same path with a
    // single separator before the name.
    for (const std::string& folder : { dir.path(), dir.path() + "/" }) {
        std::vector<std::string> got;
        ASSERT_EQ(list_files(folder, "*.mp4", true, got), 1);
        EXPECT_EQ(got[0], dir.path() + "/clip.mp4");
    }
    // A missing folder gives the same answer as one without matches: count 0 and a cleared vector.
    std::vector<std::string> got = { "stale" };
    EXPECT_EQ(list_files(dir.path("missing"), "*.*", true, got), 0);
    EXPECT_TRUE(got.empty());
}

// Conversion to GBK loses information here, so the listed path cannot lead back to the file. The
// operations must then fail cleanly instead of acting on something else.
TEST(FileOps, NameGbkCannotHoldIsListedWithQuestionMarkAndCannotBeUsed)
{
    test::TempDir dir;
    // The four bytes are one UTF-8 character outside GBK, so it appears as a single "?" in the
    // listed name, not as four.
    test::write_bytes(dir.utf8() + "/clip\xF0\x9F\x98\x80" + "x.mp4", "12345");
    std::vector<std::string> got;
    ASSERT_EQ(list_files(dir.path(), "*.mp4", true, got), 1);
    EXPECT_EQ(got[0], dir.path() + "/clip?x.mp4");
    // No file on disk is called "clip?x.mp4", so the path behaves like that of a missing file:
    // size 0, and false from the other calls.
    EXPECT_FALSE(file_exists(got[0]));
    EXPECT_EQ(file_size_of(got[0]), 0);
    EXPECT_FALSE(file_copy(got[0], dir.path("copy.mp4")));
    EXPECT_FALSE(file_move(got[0], dir.path("moved.mp4")));
    EXPECT_FALSE(file_remove(got[0]));
    EXPECT_FALSE(exists(dir.utf8() + "/copy.mp4"));
    // One entry means that the original is still there and that the failed copy and move left
    // nothing beside it.
    EXPECT_EQ(enumeration_order(dir.utf8()).size(), 1u);
}

// A deletable folder is an absolute path with at least one name below the root. Repeated and
// trailing slashes do not count as names, so "////" is still the root, while "//tmp//x//" passes.
// A backslash is no separator, which makes "\\/" and the drive and share forms relative paths.
TEST(FileOps, DeletableFolders)
{
    struct Case {
        const char* path;
        bool deletable;
    };
    const Case cases[] = {
        { "/tmp/x", true },
        { "/tmp/x/", true },
        { "//tmp//x//", true },
        { "/a", true },
        { "/", false },
        { "//", false },
        { "////", false },
        { "", false },
        { "relative/x", false },
        { "./x", false },
        { "D:\\x\\", false },
        { "D:\\", false },
        { "D:", false },
        { "\\\\server\\share", false },
        { "1/x", false },
        { "\\/", false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_deletable_folder(c.path), c.deletable) << c.path;
    }
}

TEST(FileOps, RecycleSendsMatchingFilesToTheTrashAndLeavesSubfolders)
{
    // The freedesktop.org layout: the files go to Trash/files, and a record with the original path
    // goes to Trash/info under the same name plus ".trashinfo".
    const std::string trash = trash_home() + "/Trash/files";
    test::TempDir dir;
    struct Case {
        const char* pattern;
        std::vector<const char*> gone;
        std::vector<const char*> kept;
    };
    // The last row has an empty pattern, which means all files of the folder, with or without an
    // extension. Subfolders stay even then.
    const std::vector<Case> cases = {
        { "linshi*", { "linshi1.mp4", "linshi2.ts" }, { "a.ts", "noext" } },
        { "*.ts|*.txt", { "a.ts", "b.txt" }, { "noext", "linshi1.mp4" } },
        { "", { "a.ts", "noext", "linshi1.mp4", "视频.mp4" }, {} },
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        // A new folder for each round. The increment happens after the name is built, so the call
        // below uses round - 1 to reach the same folder: the first round creates r0 and recycles
        // "//r0".
        const std::string folder = dir.utf8() + "/r" + std::to_string(round++);
        // The folder's name fits "*.ts" on purpose: a pattern match alone must not send a folder,
        // or the file inside it, to the Trash.
        make_dir(folder + "/sub.ts");
        test::write_bytes(folder + "/sub.ts/inner.ts", "x");
        for (const auto* list : { &c.gone, &c.kept }) {
            for (const char* name : *list) {
                test::write_bytes(folder + "/" + name, "x");
            }
        }
        // Doubled separators pass as the same folder.
        recycle_matching(gbk_path(dir.utf8()) + "//r" + std::to_string(round - 1), gbk(c.pattern));
        for (const char* name : c.gone) {
            EXPECT_FALSE(exists(folder + "/" + name)) << name;
            EXPECT_TRUE(exists(trash + "/" + name)) << name;
            // The record has to start with the group header and hold an absolute path, since a
            // desktop restores the file from it.
            EXPECT_NE(test::read_bytes(trash_home() + "/Trash/info/" + name + ".trashinfo")
                          .find("[Trash Info]\nPath=/"),
                std::string::npos)
                << name;
        }
        for (const char* name : c.kept) {
            EXPECT_TRUE(exists(folder + "/" + name)) << name;
        }
        EXPECT_TRUE(exists(folder + "/sub.ts/inner.ts"));
        // The Trash is emptied between rounds because names recur. A leftover a.ts from the second
        // round would satisfy the check in the third without anything having been moved.
        fsys::remove_all(fsys::u8path(trash_home() + "/Trash"));
    }
}

// When the Trash cannot take a file, recycling must leave it in place and not fall back to
// deleting it. That holds for the program's own bin folder as well as for a user's folder.
TEST(FileOps, FilesTheTrashRefusesStayWhereTheyAre)
{
    // Called before the variables are saved: the first call sets XDG_DATA_HOME, and if it came
    // later it would either undo the blocked path below or be missing from the saved value.
    trash_home();
    test::TempDir dir;
    // The run folder and the environment belong to the whole process, so they are saved here and
    // restored before the checks. No ASSERT stands in between, because a fatal failure would
    // return with the changed values still in force for later tests.
    const std::string old_run_folder = run_folder();
    const QByteArray old_home = qgetenv("HOME");
    const QByteArray old_data_home = qgetenv("XDG_DATA_HOME");
    // A home on the same file system whose Trash cannot be made: a regular file blocks it.
    make_dir(dir.utf8() + "/home");
    // No folder can be created below a regular file, so making blocker/share/Trash fails whatever
    // permissions the test runs with.
    test::write_bytes(dir.utf8() + "/blocker", "x");
    qputenv("HOME", (dir.utf8() + "/home").c_str());
    qputenv("XDG_DATA_HOME", (dir.utf8() + "/blocker/share").c_str());
    set_run_folder(dir.path(gbk("程序")));
    // The path is spelled out in UTF-8 for the checks, while the calls go through bin_folder(),
    // which depends on the run folder set above.
    const std::string bin = dir.utf8() + "/程序/bin";
    const std::string user = dir.utf8() + "/素材";
    make_dir(bin);
    make_dir(user);
    for (const char* name : { "linshi1.mp4", "linshi2.ts", "a.ts" }) {
        test::write_bytes(bin + "/" + name, "x");
    }
    test::write_bytes(user + "/linshi3.mp4", "x");
    test::write_bytes(user + "/clip.mp4", "x");

    recycle_matching(bin_folder(), "linshi*.*");
    recycle_matching(bin_folder(), "*.ts");
    recycle_matching(gbk_path(user), "*.mp4");

    qputenv("HOME", old_home);
    qputenv("XDG_DATA_HOME", old_data_home);
    set_run_folder(old_run_folder);
    EXPECT_TRUE(exists(bin + "/linshi1.mp4"));
    EXPECT_TRUE(exists(bin + "/linshi2.ts"));
    EXPECT_TRUE(exists(bin + "/a.ts"));
    EXPECT_TRUE(exists(user + "/linshi3.mp4"));
    EXPECT_TRUE(exists(user + "/clip.mp4"));
}

// The three calls have to return without throwing, as an exception would fail the test. An empty
// pattern is combined with a missing and with an empty folder path because it is the widest
// request.
TEST(FileOps, RecycleRefusesMissingAndUndeletableFolders)
{
    trash_home();
    test::TempDir dir;
    test::write_bytes(dir.utf8() + "/keep.ts", "x");
    recycle_matching(dir.path("missing"), "");
    recycle_matching("/", "keep.ts");
    recycle_matching("", "");
    EXPECT_TRUE(exists(dir.utf8() + "/keep.ts"));
}

TEST(FileOps, SizeOfMissingEmptyAndFilledFiles)
{
    test::TempDir dir;
    test::write_bytes(dir.utf8() + "/empty", "");
    test::write_bytes(dir.utf8() + "/five", "12345");
    // More than 16 bits can hold: a size cut to 16 bits would come back as 70000 - 65536 = 4464.
    test::write_bytes(dir.utf8() + "/大小.bin", std::string(70000, 'z'));
    // Size 0 is the answer for a missing file, an empty file and a folder alike, so callers that
    // must tell them apart need file_exists or folder_exists. Those two exclude each other: a
    // folder is no file, and a file is no folder.
    EXPECT_EQ(file_size_of(dir.path("missing")), 0);
    EXPECT_EQ(file_size_of(dir.path("empty")), 0);
    EXPECT_EQ(file_size_of(dir.path("five")), 5);
    EXPECT_EQ(file_size_of(dir.path(gbk("大小.bin"))), 70000);
    EXPECT_EQ(file_size_of(dir.path()), 0);
    EXPECT_TRUE(folder_exists(dir.path()));
    EXPECT_FALSE(folder_exists(dir.path("five")));
    EXPECT_FALSE(folder_exists(dir.path("missing")));
    EXPECT_TRUE(file_exists(dir.path("five")));
    EXPECT_FALSE(file_exists(dir.path()));
}

// Copy replaces an existing target, while move refuses one and leaves both files as they were.
// Neither creates a missing parent folder, and remove does not accept folders.
TEST(FileOps, CopyRemoveAndMove)
{
    test::TempDir dir;
    const std::string u = dir.utf8();
    auto reset = [&] {
        // Removes the temporary folder itself too; make_dir then brings it back along with
        // "folder". Rows therefore do not depend on what earlier rows did.
        fsys::remove_all(fsys::u8path(u));
        make_dir(u + "/folder");
        test::write_bytes(u + "/源.mp4", "source");
        test::write_bytes(u + "/已有.mp4", "existing");
    };
    enum Op { copy, move, remove };
    struct Case {
        const char* what;
        Op op;
        const char* from;
        const char* to;
        bool ok;
        // Because "" stands for an absent file, a row cannot expect a file that exists but is
        // empty.
        std::vector<std::pair<const char*, const char*>> after; // name, content ("" = absent)
    };
    const std::vector<Case> cases = {
        { "copy to a new name", copy, "源.mp4", "新.mp4", true,
            { { "源.mp4", "source" }, { "新.mp4", "source" } } },
        { "copy replaces", copy, "源.mp4", "已有.mp4", true,
            { { "源.mp4", "source" }, { "已有.mp4", "source" } } },
        { "copy of a missing file", copy, "无.mp4", "已有.mp4", false, { { "已有.mp4", "existing" } } },
        { "copy onto a folder", copy, "源.mp4", "folder", false, { { "源.mp4", "source" } } },
        { "copy into a missing folder", copy, "源.mp4", "missing/x.mp4", false, { { "源.mp4", "source" } } },
        { "move to a new name", move, "源.mp4", "folder/移.mp4", true,
            { { "源.mp4", "" }, { "folder/移.mp4", "source" } } },
        { "move refuses an existing target", move, "源.mp4", "已有.mp4", false,
            { { "源.mp4", "source" }, { "已有.mp4", "existing" } } },
        { "move of a missing file", move, "无.mp4", "新.mp4", false, { { "新.mp4", "" } } },
        { "move into a missing folder", move, "源.mp4", "missing/x.mp4", false, { { "源.mp4", "source" } } },
        { "remove a file", remove, "源.mp4", "", true, { { "源.mp4", "" }, { "已有.mp4", "existing" } } },
        { "remove a missing file", remove, "无.mp4", "", false, {} },
        { "remove refuses a folder", remove, "folder", "", false, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        const std::string from = dir.path(gbk(c.from));
        const std::string to = dir.path(gbk(c.to));
        bool ok = false;
        switch (c.op) {
        case copy:
            ok = file_copy(from, to);
            break;
        case move:
            ok = file_move(from, to);
            break;
        case remove:
            ok = file_remove(from);
            break;
        }
        EXPECT_EQ(ok, c.ok);
        for (const auto& [name, content] : c.after) {
            // Tests the first character of the text, not the pointer: "" means that the name must
            // not exist.
            if (*content) {
                EXPECT_EQ(test::read_bytes(u + "/" + name), content) << name;
            } else {
                EXPECT_FALSE(exists(u + "/" + name)) << name;
            }
        }
        EXPECT_TRUE(exists(u + "/folder"));
        // No temporary file is ever left behind.
        std::vector<std::string> temps;
        // list_files does return dot names, so an empty result is real evidence. It looks at the
        // top folder and not inside "folder".
        EXPECT_EQ(list_files(dir.path(), ".xq-*", false, temps), 0);
    }
}

// A rename cannot cross file systems, so the move has to copy the data and then remove the source.
// The rule against replacing a target must hold on this path too.
TEST(FileOps, MoveAcrossFileSystemsCopiesWithoutReplacing)
{
    struct stat a { };
    struct stat b { };
    test::TempDir dir;
    QTemporaryDir other(QStringLiteral("/dev/shm/xq-test-XXXXXX"));
    // Equal device numbers mean one file system, where a plain rename would succeed and the test
    // would prove nothing. It is skipped then, and also where /dev/shm cannot be used.
    if (!other.isValid() || stat(dir.utf8().c_str(), &a) != 0 || stat("/dev/shm", &b) != 0
        || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    const std::string there = other.path().toStdString();
    test::write_bytes(dir.utf8() + "/clip.mp4", std::string(3 << 20, 'v'));
    test::write_bytes(there + "/taken.mp4", "taken");
    // The refused move must also leave the source alone: the next move needs clip.mp4 to be there
    // still.
    EXPECT_FALSE(file_move(dir.path("clip.mp4"), gbk_path(there) + "/taken.mp4"));
    EXPECT_EQ(test::read_bytes(there + "/taken.mp4"), "taken");
    EXPECT_TRUE(file_move(dir.path("clip.mp4"), gbk_path(there) + "/clip.mp4"));
    EXPECT_FALSE(exists(dir.utf8() + "/clip.mp4"));
    EXPECT_EQ(test::read_bytes(there + "/clip.mp4"), std::string(3 << 20, 'v'));
    // Exactly taken.mp4 and clip.mp4, so no temporary file of the copy remains on the target side.
    EXPECT_EQ(enumeration_order(there).size(), 2u);
}

TEST(FileOps, MakeFoldersCreatesEveryLevel)
{
    test::TempDir dir;
    struct Case {
        std::string path; // GBK
        bool ok;
        std::vector<std::string> folders; // UTF-8, relative to the temporary folder
    };
    test::write_bytes(dir.utf8() + "/plain", "x");
    // The rows share one folder without a reset, so "a//c" finds "a" already made by the row
    // before it. A backslash is an ordinary character: "p\\q/r" gives the two levels "p\\q" and
    // "r". An existing folder counts as success, and "plain/x" fails because plain is a file.
    const std::vector<Case> cases = {
        { dir.path(gbk("数据/子/孙")), true, { "数据", "数据/子", "数据/子/孙" } },
        { dir.path("a/b/"), true, { "a", "a/b" } },
        { dir.path("a//c"), true, { "a/c" } },
        { dir.path("p\\q/r"), true, { "p", "p\\q", "p\\q/r" } },
        { dir.path(), true, {} },
        { dir.path("plain/x"), false, {} },
        { "zq", false, {} },
        { "", false, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(make_folders(c.path), c.ok);
        for (const std::string& f : c.folders) {
            EXPECT_TRUE(fsys::is_directory(fsys::u8path(dir.utf8() + "/" + f))) << f;
        }
    }
    EXPECT_FALSE(exists("zq")); // too short to be touched
    EXPECT_TRUE(make_folder(dir.path("one")));
    // The second call finds the folder in place and still reports success. Unlike make_folders,
    // make_folder creates a single level, so "two/three" fails while "two" is missing.
    EXPECT_TRUE(make_folder(dir.path("one")));
    EXPECT_FALSE(make_folder(dir.path("two/three")));
}

TEST(FileOps, WriteFileAtomicReplacesWholeAndKeepsPermissions)
{
    test::TempDir dir;
    const std::string path = dir.path(gbk("配置.ini"));
    ASSERT_TRUE(write_file_atomic(path, "first"));
    // 0640 differs from the 0644 that a new file gets under the common umask 022, so the check
    // further down can tell kept permissions from fresh ones.
    ASSERT_EQ(chmod((dir.utf8() + "/配置.ini").c_str(), 0640), 0);
    // The length is given because the text holds a zero byte: without it the string would end
    // after "se". All 7 bytes must survive writing and reading.
    ASSERT_TRUE(write_file_atomic(path, std::string("se\0cond", 7)));
    std::string back;
    ASSERT_TRUE(read_file(path, back));
    EXPECT_EQ(back, std::string("se\0cond", 7));
    struct stat st { };
    ASSERT_EQ(stat((dir.utf8() + "/配置.ini").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    test::write_bytes(dir.utf8() + "/plain", "x");
    // A target fails if its parent is a file, if its parent is missing, or if it is itself a
    // folder. Parents are not created on the way.
    EXPECT_FALSE(write_file_atomic(dir.path("plain/x.ini"), "y"));
    EXPECT_FALSE(write_file_atomic(dir.path("missing/x.ini"), "y"));
    EXPECT_FALSE(write_file_atomic(dir.path(), "y"));
    EXPECT_FALSE(read_file(dir.path("missing"), back));
    EXPECT_FALSE(read_file(dir.path(), back));
    EXPECT_EQ(enumeration_order(dir.utf8()).size(), 2u); // 配置.ini and plain, no leftovers
}

// The program's own work files are deleted outright: the Trash stays as it was, links are
// removed without touching what they lead to, folders and other names stay.
TEST(FileOps, RemoveMatchingDeletesWithoutTheTrash)
{
    trash_home();
    test::TempDir dir;
    const std::string bin = dir.utf8() + "/bin";
    make_dir(bin);
    // The listing rules let ".*" match a name without a dot, so this name fits "linshi*.*" and the
    // folder must be spared for being a folder.
    make_dir(bin + "/linshi_folder");
    for (const char* name : { "linshiabcdef.mp4", "linshiabcdefb.ts", "linshiabcdefc.mp4", "a.ts" }) {
        test::write_bytes(bin + "/" + name, "x");
    }
    test::write_bytes(dir.utf8() + "/kept", "elsewhere");
    fsys::create_symlink(dir.utf8() + "/kept", bin + "/linshilink.mp4");
    // Counts the entries directly in the data home, which would show a newly made Trash folder.
    // The last check of the test looks for the file inside the Trash itself.
    const auto trash_before = enumeration_order(trash_home()).size();

    remove_matching(gbk_path(bin), "linshi*.*");

    std::vector<std::string> left = enumeration_order(bin);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string> { "a.ts", "linshi_folder" }));
    EXPECT_EQ(test::read_bytes(dir.utf8() + "/kept"), "elsewhere");
    EXPECT_EQ(enumeration_order(trash_home()).size(), trash_before);
    EXPECT_FALSE(exists(trash_home() + "/Trash/files/linshiabcdef.mp4"));
}

// The digest comes with the copy: the known SHA-256 values of the empty text, "abc" and a
// text longer than one read of the copy.
TEST(FileOps, CopyGivesTheDigestOfTheBytes)
{
    test::TempDir dir;
    struct Case {
        std::string bytes;
        const char* sha256;
    };
    // An empty sha256 means that no constant is given and the digest is computed in the loop. The
    // 3 MiB row (3 << 20 = 3145728 bytes) shows that the digest covers the pieces of a long copy
    // in order.
    const std::vector<Case> cases = {
        { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { std::string(3 << 20, 'a'), "" },
    };
    for (const Case& c : cases) {
        // Both names are used again in each round, so from the second round on the copy also
        // replaces an existing target.
        test::write_bytes(dir.utf8() + "/from", c.bytes);
        std::string digest;
        ASSERT_TRUE(file_copy_digest(dir.path("from"), dir.path("to"), digest));
        EXPECT_EQ(test::read_bytes(dir.utf8() + "/to"), c.bytes);
        if (*c.sha256) {
            EXPECT_EQ(digest, c.sha256);
        } else {
            // Compared with a digest taken by a separate reader.
            QCryptographicHash hash(QCryptographicHash::Sha256);
            hash.addData(QByteArray::fromStdString(c.bytes));
            EXPECT_EQ(digest, hash.result().toHex().toStdString());
        }
    }
    // A failed copy must clear the digest, so that a caller cannot take an old value for that of
    // the new file.
    std::string digest = "stale";
    EXPECT_FALSE(file_copy_digest(dir.path("missing"), dir.path("to2"), digest));
    EXPECT_TRUE(digest.empty());
}

// A file the program owns is written in place of a link planted under its name, never
// through it; a new file gets the umask's permissions.
TEST(FileOps, WriteOwnFileReplacesAPlantedLink)
{
    test::TempDir dir;
    test::write_bytes(dir.utf8() + "/victim", "precious");
    fsys::create_symlink(dir.utf8() + "/victim", dir.utf8() + "/hb.txt");
    // The umask applies to the whole process and is fixed here so that the expected mode does not
    // depend on the environment: 0666 without the bits of 022 is 0644.
    const mode_t old_mask = umask(022);
    ASSERT_TRUE(write_own_file(dir.path("hb.txt"), "file 'a.ts'"));
    EXPECT_EQ(test::read_bytes(dir.utf8() + "/victim"), "precious");
    // is_symlink looks at the name itself without following it, so this shows that the link gave
    // way to a regular file.
    EXPECT_FALSE(fsys::is_symlink(dir.utf8() + "/hb.txt"));
    EXPECT_EQ(test::read_bytes(dir.utf8() + "/hb.txt"), "file 'a.ts'");
    struct stat st { };
    ASSERT_EQ(stat((dir.utf8() + "/hb.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    make_dir(dir.utf8() + "/folder");
    EXPECT_FALSE(write_own_file(dir.path("folder"), "x"));
    umask(old_mask);
}

// A file kept for the user gets the permissions a new file of theirs would get.
TEST(FileOps, OrdinaryModeFollowsTheUmask)
{
    test::TempDir dir;
    // Chosen so that the result differs from both the usual 0644 and the 0600 set below: 0666
    // without the bits of 027 is 0640.
    const mode_t old_mask = umask(027);
    test::write_bytes(dir.utf8() + "/clip.mp4", "x");
    ASSERT_EQ(chmod((dir.utf8() + "/clip.mp4").c_str(), 0600), 0);
    EXPECT_TRUE(give_ordinary_mode(dir.path("clip.mp4")));
    struct stat st { };
    ASSERT_EQ(stat((dir.utf8() + "/clip.mp4").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    umask(old_mask);
    fsys::create_symlink(dir.utf8() + "/clip.mp4", dir.utf8() + "/link.mp4");
    EXPECT_FALSE(give_ordinary_mode(dir.path("link.mp4"))); // never through a link
}

// Inside a stopped job the operations throw JobStopped instead of returning false, and they do so
// before touching the disk.
TEST(FileOps, StoppedJobChangesNothing)
{
    trash_home();
    test::TempDir dir;
    const std::string u = dir.utf8();
    test::write_bytes(u + "/a.mp4", "a");
    test::write_bytes(u + "/b.ts", "b");
    // Each entry would change the folder if it ran, so the final list of names reveals one that
    // did. The lambdas hold references to locals, which is why the test waits for the job before
    // it returns.
    const std::vector<std::function<void()>> ops = {
        [&] { write_file_atomic(dir.path("new.ini"), "x"); },
        [&] { file_copy(dir.path("a.mp4"), dir.path("c.mp4")); },
        [&] { file_move(dir.path("a.mp4"), dir.path("d.mp4")); },
        [&] { file_remove(dir.path("b.ts")); },
        [&] { make_folders(dir.path("x/y")); },
        [&] { make_folder(dir.path("z")); },
        [&] { recycle_matching(dir.path(), "*.*"); },
    };
    std::atomic<int> refused { 0 };
    JobHandle job = start_job([&] {
        // Holds the job until the stop has arrived, so that the operations start in a job already
        // stopped and not in one stopped halfway.
        while (!current_job()->stopped()) {
            current_job()->sleep_for(std::chrono::milliseconds(10));
        }
        for (const auto& op : ops) {
            // The try is inside the loop so that one refusal does not keep the remaining
            // operations from being tried.
            try {
                op();
            } catch (const JobStopped&) {
                ++refused;
            }
        }
    });
    stop_job(job);
    ASSERT_TRUE(job->wait_finished(std::chrono::seconds(10)));
    // A smaller count would mean that some operation returned normally or never ran.
    EXPECT_EQ(refused.load(), static_cast<int>(ops.size()));
    std::vector<std::string> names = enumeration_order(u);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "a.mp4", "b.ts" }));
}

TEST(FileOps, CopyStoppedMidwayLeavesNoPartialFile)
{
    test::TempDir dir;
    // 48 MiB, or 50331648 bytes, so that the copy takes long enough for a stop to land in the
    // middle of it.
    const std::string big(48 << 20, 'q');
    test::write_bytes(dir.utf8() + "/big.mp4", big);
    // The delays spread the stop over different stages of the copy. Which stage is hit depends on
    // the machine, so the checks accept either outcome.
    for (int delay_ms : { 0, 5, 20 }) {
        SCOPED_TRACE(delay_ms);
        // Clears the copy of the previous round, which would otherwise be taken for this round's.
        // Removing a missing file is no error.
        fsys::remove(fsys::u8path(dir.utf8() + "/copy.mp4"));
        std::atomic<bool> started { false };
        JobHandle job = start_job([&] {
            started = true;
            file_copy(dir.path("big.mp4"), dir.path("copy.mp4"));
        });
        // Waits until the job's thread is really running, so that the delay is counted from there
        // and not from the request to start it.
        while (!started) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        stop_job(job);
        // Taken after stop_job returns but before the job is known to have ended. If the copy
        // could still appear after that point, this value and the one read after the wait would
        // differ.
        const bool copied = exists(dir.utf8() + "/copy.mp4");
        ASSERT_TRUE(job->wait_finished(std::chrono::seconds(30)));
        // Whatever the moment of the stop: the copy is whole or absent, and stays so.
        EXPECT_EQ(exists(dir.utf8() + "/copy.mp4"), copied);
        if (copied) {
            EXPECT_EQ(file_size_of(dir.path("copy.mp4")), static_cast<std::int64_t>(big.size()));
        }
        // big.mp4 alone, or big.mp4 and the finished copy. A further entry would be a temporary
        // file the stopped copy left behind.
        EXPECT_EQ(enumeration_order(dir.utf8()).size(), copied ? 2u : 1u);
    }
}

} // namespace
} // namespace xq
