// The settings store against real widgets offscreen and real files.
#include "base/app_info.h"
#include "base/encoding.h"
#include "base/ui/control_set.h"
#include "fs/file_ops.h"
#include "fs/ini_file.h"
#include "fs/settings_store.h"
#include "tests/support/test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QWidget>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace xq {
namespace {

// Drives the settings store end to end: it puts known values into real Qt widgets, saves them to
// an INI file, compares the bytes on disk, and restores the file into the same window or a new
// one. Expected text is written as UTF-8 literals, which pass through q() on the way to a widget
// and through gbk() where the store and the file work in GBK bytes. Each test makes its own
// TempDir, so files are not shared between tests, and the last test puts the process-wide run
// folder back. The folder permission test does its saving in a child process, because it gives up
// root and lowers a resource limit.
QString q(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// A small window with every kind of persisted control, registered with kinds interleaved:
// the file still lists them kind by kind, each kind in registration order.
struct Window {
    // Keep this order: members are initialised as declared, so the window and the set must come
    // before the widgets, whose initialisers call add() and use both.
    QWidget window;
    ControlSet set { &window };
    QCheckBox* first = add<QCheckBox>("选择框_甲");
    QLineEdit* line = add<QLineEdit>("编辑框_单行");
    QComboBox* combo = add<QComboBox>("组合框1");
    QPlainTextEdit* text = add<QPlainTextEdit>("编辑框_多行");
    QCheckBox* second = add<QCheckBox>("选择框_乙");
    QCheckBox* gpu = add<QCheckBox>("选择框_gpu");
    QComboBox* editable = add<QComboBox>("组合框2");

    Window() { editable->setEditable(true); }

    // The widget is a child of the window, which deletes it, so the raw pointers last as long as
    // the Window. The object name is the key under which the control appears in the file.
    template <typename T> T* add(const char* name)
    {
        auto* w = new T(&window);
        w->setObjectName(q(name));
        set.add(w);
        return w;
    }
    // Takes the name in UTF-8 but returns the text in GBK, so compare the result with gbk(). In a
    // multi-line box the line breaks come back as CR LF.
    std::string edit(const char* name) { return set.edit_text(name); }
};

// UTF-16LE bytes of a UTF-8 text.
std::string utf16le(const char* utf8)
{
    const QString s = QString::fromUtf8(utf8);
    std::string out;
    for (const QChar ch : s) {
        // Low byte first: 旧 is U+65E7 and gives E7 65. A character beyond U+FFFF is two QChars,
        // which are written one after the other.
        out += static_cast<char>(ch.unicode() & 0xFF);
        out += static_cast<char>(ch.unicode() >> 8);
    }
    return out;
}

// Reads one value straight from the file, without the store, so separators and markers are still
// in it as saved.
std::string stored(const std::string& utf8_path, const char* section, const char* key)
{
    return IniFile(test::read_bytes(utf8_path)).value(gbk(section), gbk(key));
}

TEST(SettingsStore, WritesTheExactFileKindByKind)
{
    test::TempDir dir;
    Window w;
    w.first->setChecked(true);
    w.line->setText(q("say \"hi\""));
    w.text->setPlainText(q("第一行\n第二行"));
    w.combo->addItem(q("美食"), 0);
    w.combo->addItem(q("音乐"), 0);
    w.combo->setCurrentIndex(1);
    w.editable->addItem(q("甲"), 7);
    // The index must be set before the edit text, because changing the index of an editable combo
    // box also overwrites its edit field. This leaves text that belongs to no item.
    w.editable->setCurrentIndex(-1);
    w.editable->setEditText(q("自填"));

    const std::string path = dir.path("liebian.ini");
    ASSERT_TRUE(save_control_states(w.set, path, ""));
    // A combo value is its items as text<|>data, each ended by <||>, then the current index and
    // the shown text. In edit boxes a quote becomes #引号 and a line break ><br><, so a value always
    // fits on one INI line.
    const std::string want = gbk("[选择框]\r\n"
                                 "选择框_甲=真\r\n"
                                 "选择框_乙=假\r\n"
                                 "选择框_gpu=假\r\n"
                                 "[编辑框]\r\n"
                                 "编辑框_单行=say #引号hi#引号\r\n"
                                 "编辑框_多行=第一行><br><第二行\r\n"
                                 "[组合框]\r\n"
                                 "组合框1=美食<|>0<||>音乐<|>0<||>1<|>音乐\r\n"
                                 "组合框2=甲<|>7<||>-1<|>自填\r\n");
    EXPECT_EQ(test::read_bytes(dir.utf8() + "/liebian.ini"), want);
    // GBK on disk: "[选择框]" is these bytes.
    EXPECT_EQ(test::read_bytes(dir.utf8() + "/liebian.ini").substr(0, 10), "[\xD1\xA1\xD4\xF1\xBF\xF2]\r\n");

    // A second save replaces every value in place: same bytes, no temporary file left.
    ASSERT_TRUE(save_control_states(w.set, path, ""));
    EXPECT_EQ(test::read_bytes(dir.utf8() + "/liebian.ini"), want);
    std::vector<std::string> names;
    EXPECT_EQ(list_files(dir.path(), "*|.*", false, names), 1);
}

// The last argument of the save functions lists control names to leave out, separated by "|". The
// return value counts the controls of that kind, left out or not.
TEST(SettingsStore, EachKindSavesAloneAndCountsItsControls)
{
    test::TempDir dir;
    Window w;
    const std::string path = dir.path("s.ini");
    EXPECT_EQ(save_edit_boxes(w.set, path, gbk("编辑框_多行")), 2);
    // The box left out gets no line at all, while the empty one is stored as a key with nothing
    // after "=".
    EXPECT_EQ(test::read_bytes(dir.utf8() + "/s.ini"), gbk("[编辑框]\r\n编辑框_单行=\r\n"));
    EXPECT_EQ(save_check_boxes(w.set, path, gbk("选择框_甲|选择框_gpu")), 3);
    EXPECT_EQ(save_combo_boxes(w.set, path, ""), 2);
    // Sections stand in the order in which they were first saved, so here edit boxes come before
    // check boxes. A combo box without items stores only its last part, index -1 and an empty
    // text.
    EXPECT_EQ(test::read_bytes(dir.utf8() + "/s.ini"),
        gbk("[编辑框]\r\n编辑框_单行=\r\n"
            "[选择框]\r\n选择框_乙=假\r\n"
            "[组合框]\r\n组合框1=-1<|>\r\n组合框2=-1<|>\r\n"));
    // Restoring counts controls too, not keys found: the file holds one check box key, yet the
    // result is 3.
    EXPECT_EQ(restore_check_boxes(w.set, path), 3);
    EXPECT_EQ(restore_edit_boxes(w.set, path), 2);
    EXPECT_EQ(restore_combo_boxes(w.set, path), 2);
}

TEST(SettingsStore, WholeStateComesBackInAFreshWindow)
{
    test::TempDir dir;
    const std::string path = dir.path("s.ini");
    {
        Window w;
        w.second->setChecked(true);
        w.line->setText(q("素材 目录"));
        w.text->setPlainText(q("标题一\n标题\"二\"\n\n"));
        w.combo->addItem(q("游戏"), 3);
        w.combo->addItem(q("体育"), -2);
        w.combo->setCurrentIndex(0);
        ASSERT_TRUE(save_control_states(w.set, path, ""));
    }
    Window w;
    // The new window starts with a tick and an item that the file contradicts, so a restore that
    // only added to the present state would fail the checks below.
    w.first->setChecked(true);
    w.combo->addItem(q("旧的"));
    restore_control_states(w.set, path);
    EXPECT_FALSE(w.first->isChecked());
    EXPECT_TRUE(w.second->isChecked());
    EXPECT_EQ(w.line->text(), q("素材 目录"));
    // The two line breaks at the end survive because they are stored as markers, which the INI
    // reader does not trim as it does blanks.
    EXPECT_EQ(w.edit("编辑框_多行"), gbk("标题一\r\n标题\"二\"\r\n\r\n"));
    ASSERT_EQ(w.combo->count(), 2);
    EXPECT_EQ(w.combo->itemText(1), q("体育"));
    EXPECT_EQ(w.combo->itemData(1).toInt(), -2);
    EXPECT_EQ(w.combo->currentIndex(), 0);
}

// Each case is checked twice, as the line in the file and as the text after restoring, because not
// every text comes back unchanged. Blanks at the ends and one enclosing pair of quotes, single or
// double, are lost in reading, and marker text typed by hand comes back as the character it stands
// for.
TEST(SettingsStore, EditTextEdgeCasesRoundTrip)
{
    struct Case {
        const char* name; // which edit box
        const char* text; // UTF-8, put into the box before saving
        const char* value; // UTF-8, the stored value
        const char* back; // UTF-8, the box after restoring; nullptr: the initial text stays
    };
    // CR LF is matched as a pair before single characters are. So in CR, CR LF, LF, quote the
    // first CR is alone and gives ><cr><, the pair gives ><br><, the last LF gives ><lf>< and the
    // quote gives #引号.
    const Case cases[] = {
        { "编辑框_多行", "a\r\nb", "a><br><b", "a\r\nb" },
        { "编辑框_单行", "他说\"好\"", "他说#引号好#引号", "他说\"好\"" },
        { "编辑框_单行", "\"整句\"", "#引号整句#引号", "\"整句\"" },
        { "编辑框_多行", "x><br><y", "x><br><y", "x\r\ny" },
        { "编辑框_单行", "x#引号y", "x#引号y", "x\"y" },
        { "编辑框_单行", "  两边空格  ", "  两边空格  ", "两边空格" },
        { "编辑框_单行", "'单引号'", "'单引号'", "单引号" },
        { "编辑框_单行", "", "", nullptr },
        { "编辑框_单行", "   ", "   ", nullptr },
        { "编辑框_单行", "a\nb", "a><lf><b", "a\nb" },
        { "编辑框_单行", "a\rb", "a><cr><b", "a\rb" },
        { "编辑框_单行", "\r\r\n\n\"", "><cr><><br><><lf><#引号", "\r\r\n\n\"" },
        { "编辑框_单行", "尾\n", "尾><lf><", "尾\n" },
    };
    test::TempDir dir;
    // All cases share this file. Each save writes every control of a new window, so values of the
    // case before are replaced as well.
    const std::string path = dir.path("s.ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Window w;
        w.set.set_edit_text(c.name, gbk(c.text));
        ASSERT_EQ(w.edit(c.name), gbk(c.text)); // the widget holds the text as given
        ASSERT_TRUE(save_control_states(w.set, path, ""));
        const std::string raw = test::read_bytes(dir.utf8() + "/s.ini");
        // The search includes the line end, so extra characters after the expected value make it
        // fail.
        EXPECT_NE(raw.find(gbk(c.name) + "=" + gbk(c.value) + "\r\n"), std::string::npos) << raw;

        // A text that differs from the saved one shows whether restoring touched the box. Empty
        // and all-blank values leave it alone, which the cases mark with nullptr.
        w.set.set_edit_text(c.name, gbk("初始"));
        restore_control_states(w.set, path);
        EXPECT_EQ(w.edit(c.name), gbk(c.back ? c.back : "初始"));
    }
}

// Only 假 clears the box, compared as a whole after blanks and a pair of quotes are removed: 假的 and
// 0 both tick it. A value that is empty after this, such as "", keeps the state from before, hence
// the two empty cases with different starts.
TEST(SettingsStore, CheckBoxValuesTickUnlessFalse)
{
    struct Case {
        const char* value; // as written in the file, UTF-8
        bool before;
        bool after;
    };
    const Case cases[] = {
        { "真", false, true },
        { "假", true, false },
        { "1", false, true },
        { "0", false, true },
        { "", true, true },
        { "", false, false },
        { "  假 ", true, false },
        { "\"假\"", true, false },
        { "'假'", true, false },
        { "假的", false, true },
        { "\"\"", true, true },
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        test::write_bytes(
            dir.utf8() + "/s.ini", gbk(std::string("[选择框]\r\n选择框_甲=") + c.value + "\r\n"));
        Window w;
        w.first->setChecked(c.before);
        restore_control_states(w.set, dir.path("s.ini"));
        EXPECT_EQ(w.first->isChecked(), c.after);
    }
}

// Within a part the first and the last field count and those between are ignored: a<|>b<|>5 is
// item a with data 5, and 0<|>x<|>y is index 0 with the text y.
TEST(SettingsStore, ComboValuesRestoreByTheStoredFormat)
{
    struct Case {
        const char* value; // stored, UTF-8
        std::vector<std::pair<const char*, int>> items;
        int current;
        const char* shown; // edit field of the editable box
    };
    // Numbers are read from their leading digits, so 12abc gives 12 and x gives 0. An index past
    // the last item, such as 9 with two items, becomes -1. Text without <||> has no item part, so
    // the list ends up empty.
    const std::vector<Case> cases = {
        { "美食<|>0<||>音乐<|>0<||>1<|>音乐", { { "美食", 0 }, { "音乐", 0 } }, 1, "音乐" },
        { "a<|>b<|>5<||>0<|>x<|>y", { { "a", 5 } }, 0, "y" },
        { "a<|>x<||>-1<|>", { { "a", 0 } }, -1, "" },
        { "<||>b<|>12abc<||>9<|>z", { { "", 0 }, { "b", 12 } }, -1, "z" },
        { "#引号q#引号<|>3<||>0<|>#引号q#引号", { { "\"q\"", 3 } }, 0, "\"q\"" },
        { "甲<|>1<||>", { { "甲", 1 } }, 0, "" },
        { "只有文字", {}, -1, "" },
        { "甲<|>1<||>乙<|>2<||>x<|>看", { { "甲", 1 }, { "乙", 2 } }, 0, "看" },
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        test::write_bytes(dir.utf8() + "/s.ini", gbk(std::string("[组合框]\r\n组合框2=") + c.value + "\r\n"));
        Window w;
        // This item must be gone in every case, even when the stored value yields no items.
        w.editable->addItem(q("旧"));
        restore_control_states(w.set, dir.path("s.ini"));
        ASSERT_EQ(w.editable->count(), static_cast<int>(c.items.size()));
        for (size_t i = 0; i < c.items.size(); ++i) {
            EXPECT_EQ(w.editable->itemText(static_cast<int>(i)), q(c.items[i].first));
            EXPECT_EQ(w.editable->itemData(static_cast<int>(i)).toInt(), c.items[i].second);
        }
        // Index and shown text are checked apart because they may disagree: in the second case
        // index 0 is item a while the edit field shows y.
        EXPECT_EQ(w.editable->currentIndex(), c.current);
        EXPECT_EQ(w.editable->currentText(), q(c.shown));
    }
}

TEST(SettingsStore, ComboItemTextsHoldingSeparatorsAreCutOrSplit)
{
    test::TempDir dir;
    const std::string path = dir.path("s.ini");
    Window w;
    w.combo->addItem(q("前<|>后"), 4);
    w.combo->addItem(q("一<||>二"), 5);
    w.combo->setCurrentIndex(0);
    ASSERT_TRUE(save_control_states(w.set, path, ""));
    // Separators inside item texts are stored as they are, without any escape, and this is what
    // makes the value ambiguous when it is read.
    EXPECT_EQ(stored(dir.utf8() + "/s.ini", "组合框", "组合框1"),
        gbk("前<|>后<|>4<||>一<||>二<|>5<||>0<|>前<|>后"));

    Window fresh;
    restore_control_states(fresh.set, path);
    // Two items become three. Splitting at <||> gives 前<|>后<|>4, then 一, then 二<|>5, and the last
    // part is the selection. The first item keeps only the text before its first <|>.
    ASSERT_EQ(fresh.combo->count(), 3);
    EXPECT_EQ(fresh.combo->itemText(0), q("前"));
    EXPECT_EQ(fresh.combo->itemData(0).toInt(), 4);
    EXPECT_EQ(fresh.combo->itemText(1), q("")); // a part without "<|>" is an empty item
    EXPECT_EQ(fresh.combo->itemData(1).toInt(), 0);
    EXPECT_EQ(fresh.combo->itemText(2), q("二"));
    EXPECT_EQ(fresh.combo->itemData(2).toInt(), 5);
}

TEST(SettingsStore, HandWrittenGbkFileRestoresWithProfileRules)
{
    test::TempDir dir;
    // The sample mixes LF and CR LF, blanks around keys, values and section names, a line without
    // "=", a repeated key, a repeated section and a last line without a line end.
    test::write_bytes(dir.utf8() + "/s.ini",
        gbk("; 手写的配置\r\n"
            "[选择框]\r\n"
            "选择框_GPU = 真\r\n"
            "选择框_甲=假\n"
            "选择框_甲=真\r\n"
            "没有等号的一行\r\n"
            "[ 编辑框 ]\r\n"
            "  编辑框_单行 =  \"  留空格  \"  \r\n"
            "编辑框_多行=第一行><br><第二行\r\n"
            "\r\n"
            "[组合框]\n"
            "组合框1=美食<|>0<||>音乐<|>0<||>1<|>音乐\n"
            "[选择框]\r\n"
            "选择框_乙=真"));
    Window w;
    w.first->setChecked(true);
    restore_control_states(w.set, dir.path("s.ini"));
    EXPECT_TRUE(w.gpu->isChecked()); // key letters match in any case
    EXPECT_FALSE(w.first->isChecked()); // the first of two equal keys counts
    EXPECT_FALSE(w.second->isChecked()); // a second section of the same name is not read
    // The blanks outside the quotes are dropped first, then the quotes, so the blanks within them
    // stay.
    EXPECT_EQ(w.line->text(), q("  留空格  "));
    EXPECT_EQ(w.edit("编辑框_多行"), gbk("第一行\r\n第二行"));
    EXPECT_EQ(w.combo->currentText(), q("音乐"));

    // Saving keeps every other byte and puts new keys at the end of their section.
    w.second->setChecked(true);
    ASSERT_TRUE(save_control_states(w.set, dir.path("s.ini"), ""));
    // A replaced value starts right after "=", so the blank there goes while the one before it
    // stays. 选择框_乙 is added to the first section although the second one has it, since only the
    // first is read. A new line ends in CR LF even among lines that end in LF.
    EXPECT_EQ(test::read_bytes(dir.utf8() + "/s.ini"),
        gbk("; 手写的配置\r\n"
            "[选择框]\r\n"
            "选择框_GPU =真\r\n"
            "选择框_甲=假\n"
            "选择框_甲=真\r\n"
            "没有等号的一行\r\n"
            "选择框_乙=真\r\n"
            "[ 编辑框 ]\r\n"
            "  编辑框_单行 =  留空格  \r\n"
            "编辑框_多行=第一行><br><第二行\r\n"
            "\r\n"
            "[组合框]\n"
            "组合框1=美食<|>0<||>音乐<|>0<||>1<|>音乐\n"
            "组合框2=-1<|>\r\n"
            "[选择框]\r\n"
            "选择框_乙=真"));
}

TEST(SettingsStore, LongValuesComeBackWhole)
{
    std::string hundred_kb;
    while (hundred_kb.size() < 100 * 1024) {
        hundred_kb += gbk("长文本 \"引\" 0123456789 ");
    }
    hundred_kb += gbk("尾"); // the INI reader drops blanks at the ends
    std::string titles;
    for (int i = 0; titles.size() < 5 * 1024 * 1024; ++i) {
        // The lines end in CR LF because that is how the widget returns its text; with a bare LF
        // the comparison below could not match.
        titles += gbk("标题") + std::to_string(i) + gbk("：一段足够长的视频标题文字") + "\r\n";
    }
    test::TempDir dir;
    const std::string path = dir.path("s.ini");
    // The 5 MiB text is saved over the 100 KB one in the same file, so replacing a long value by a
    // longer one is covered too.
    for (const std::string* text : { &hundred_kb, &titles }) {
        Window w;
        w.set.set_edit_text("编辑框_多行", *text);
        ASSERT_TRUE(save_control_states(w.set, path, ""));
        Window fresh;
        restore_control_states(fresh.set, path);
        EXPECT_EQ(fresh.edit("编辑框_多行").size(), text->size());
        // EXPECT_TRUE is used with == because EXPECT_EQ would print both strings, megabytes of
        // them, on a mismatch. The size check above gives a short hint first.
        EXPECT_TRUE(fresh.edit("编辑框_多行") == *text);
    }
}

// A box changes only if its section and key can be read; otherwise it keeps what the window set
// up. Each damaged file must also accept a save, after which a new window restores from it.
TEST(SettingsStore, DamagedFilesNeverLoseTheInitialState)
{
    struct Case {
        const char* name;
        std::string bytes;
        const char* line_after; // UTF-8 text of 编辑框_单行 after restoring
        bool ticked_after;
        const char* line_again = nullptr; // after saving that and restoring again, when it differs
    };
    // The junk bytes start with NUL, so their length, 19, is passed explicitly; without it the
    // string would be empty. In the invalid GBK case each undecodable byte shows as U+FFFD, which
    // GBK cannot hold, so saving turns it into "?" and the second restore differs.
    const std::vector<Case> cases = {
        { "empty file", "", "初始", true },
        { "no sections", "编辑框_单行=x\r\n选择框_甲=假\r\n", "初始", true },
        { "other sections only", gbk("[组合框]\r\n组合框1=a<|>0<||>0<|>a\r\n"), "初始", true },
        { "junk",
            std::string("\0\x01[\xFF\xFE=]]\r\n[\r\n=\r\n\x81\r\n", 19) + gbk("[编辑框\r\n编辑框_单行=y\r\n"),
            "初始", true },
        { "utf-8 with byte-order mark",
            "\xEF\xBB\xBF[编辑框]\r\n编辑框_单行=UTF八\r\n[选择框]\r\n选择框_甲=假\r\n", "UTF八", false },
        { "invalid gbk",
            gbk("[编辑框]\r\n编辑框_单行=") + "\x81\x20ok\xFF" + "\r\n" + gbk("[选择框]\r\n选择框_甲=假\r\n"),
            "\xEF\xBF\xBD ok\xEF\xBF\xBD", false, "? ok?" },
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_bytes(dir.utf8() + "/s.ini", c.bytes);
        Window w;
        w.first->setChecked(true);
        w.line->setText(q("初始"));
        w.combo->addItem(q("原有"));
        restore_control_states(w.set, dir.path("s.ini"));
        EXPECT_EQ(w.line->text(), q(c.line_after));
        EXPECT_EQ(w.first->isChecked(), c.ticked_after);
        ASSERT_TRUE(save_control_states(w.set, dir.path("s.ini"), ""));
        Window again;
        restore_control_states(again.set, dir.path("s.ini"));
        EXPECT_EQ(again.line->text(), q(c.line_again ? c.line_again : c.line_after));
    }
}

// The byte-order mark decides how the file is decoded, but saving always produces GBK without a
// mark. The comment line must be converted as well, or the file would hold two encodings.
TEST(SettingsStore, ByteOrderMarkFileIsWrittenBackAsGbk)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    const char* text = "; 注释\r\n[编辑框]\r\n编辑框_单行=旧\r\n";
    const std::vector<Case> cases = {
        { "utf-8", "\xEF\xBB\xBF" + std::string(text) },
        { "utf-16le, the Windows editor's \"Unicode\"", "\xFF\xFE" + utf16le(text) },
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_bytes(dir.utf8() + "/s.ini", c.bytes);
        Window w;
        restore_edit_boxes(w.set, dir.path("s.ini"));
        EXPECT_EQ(w.line->text(), q("旧"));
        w.line->setText(q("新"));
        // The result is the count of edit boxes, so 2 means success; the empty multi-line box gets
        // its key added at the end.
        ASSERT_TRUE(save_edit_boxes(w.set, dir.path("s.ini"), "") == 2);
        EXPECT_EQ(test::read_bytes(dir.utf8() + "/s.ini"),
            gbk("; 注释\r\n[编辑框]\r\n编辑框_单行=新\r\n编辑框_多行=\r\n"));
    }
}

TEST(SettingsStore, ReadOnlyFileFailsForEveryUserAndStaysAsItWas)
{
    // No write permission bit means read-only, for root as well.
    test::TempDir dir;
    const std::string file = dir.utf8() + "/s.ini";
    const std::string old = gbk("[编辑框]\r\n编辑框_单行=旧\r\n");
    // The folder stays writable here, so replacing the file by a rename would succeed. The store
    // has to look at the mode of the file itself.
    for (mode_t mode : { 0444, 0440, 0400 }) {
        SCOPED_TRACE(mode);
        // From the second round on, the file is still read-only and must be made writable before
        // it can be filled again. In the first round it does not exist yet, hence ENOENT.
        ASSERT_EQ(chmod(file.c_str(), 0644) == 0 || errno == ENOENT, true);
        test::write_bytes(file, old);
        ASSERT_EQ(chmod(file.c_str(), mode), 0);
        Window w;
        w.line->setText(q("新"));
        EXPECT_FALSE(save_control_states(w.set, dir.path("s.ini"), ""));
        EXPECT_EQ(save_edit_boxes(w.set, dir.path("s.ini"), ""), -1);
        EXPECT_EQ(test::read_bytes(file), old);
        struct stat st { };
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // The mask drops the file type bits from st_mode and leaves the permissions.
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

TEST(SettingsStore, LinkedFileIsWrittenThroughItsLinkWhichStays)
{
    test::TempDir dir;
    const std::string data = dir.utf8() + "/data";
    const std::string real = dir.utf8() + "/real";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links; // link path, link text
        std::string target; // the file the links lead to
        bool target_exists;
    };
    // The first link is data/s.ini in every case, the path used for saving. A relative link text
    // counts from the folder of the link, so ../real/t.ini in data leads to real/t.ini.
    const std::vector<Case> cases = {
        { "relative", { { data + "/s.ini", "../real/t.ini" } }, real + "/t.ini", true },
        { "absolute", { { data + "/s.ini", real + "/t.ini" } }, real + "/t.ini", true },
        { "chain", { { data + "/s.ini", "hop.ini" }, { data + "/hop.ini", "../real/t.ini" } },
            real + "/t.ini", true },
        { "to a missing file", { { data + "/s.ini", "../real/new.ini" } }, real + "/new.ini", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data);
        std::filesystem::remove_all(real);
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(real);
        if (c.target_exists) {
            test::write_bytes(c.target, gbk("[编辑框]\r\n编辑框_单行=旧\r\n"));
        }
        for (const auto& [link, text] : c.links) {
            std::filesystem::create_symlink(text, link);
        }
        Window w;
        w.line->setText(q("新"));
        ASSERT_TRUE(save_control_states(w.set, gbk_path(data) + "/s.ini", ""));
        for (const auto& [link, text] : c.links) {
            // Renaming a new file over data/s.ini would put a regular file in place of the link
            // and leave the target with its old value.
            EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
            EXPECT_EQ(std::filesystem::read_symlink(link).string(), text);
        }
        EXPECT_EQ(stored(c.target, "编辑框", "编辑框_单行"), gbk("新"));
        Window again;
        restore_control_states(again.set, gbk_path(data) + "/s.ini");
        EXPECT_EQ(again.line->text(), q("新"));
        // Nothing else was left in either folder.
        std::vector<std::string> names;
        EXPECT_EQ(list_files(gbk_path(real), "*|.*", false, names), 1);
        // A default-made directory_iterator is the end, so this counts the entries of the folder;
        // only the links may be there.
        EXPECT_EQ(
            std::distance(std::filesystem::directory_iterator(data), {}), static_cast<long>(c.links.size()));
    }
}

// Runs `body` in a child process, as an ordinary user (nobody) when the tests run as root so
// that folder permissions apply; the child's exit code, or -1.
int run_as_ordinary_user(const std::function<int()>& body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups, so the user comes last.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(98);
        }
        // _exit ends the child here without running destructors or exit handlers, so it neither
        // cleans up objects that the parent still uses nor goes on with the remaining tests.
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // A child killed by a signal has no exit code and is reported as -1, the same as a failed fork
    // or wait.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SettingsStore, WritableFileInReadOnlyFolderIsWrittenInPlaceWholeOrNotAtAll)
{
    test::TempDir dir;
    const std::string data = dir.utf8() + "/data";
    const std::string file = data + "/liebian.ini";
    std::filesystem::create_directory(data);
    test::write_bytes(file, gbk("[编辑框]\r\n编辑框_单行=旧\r\n"));
    ASSERT_EQ(chmod(dir.utf8().c_str(), 0755), 0);
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    // Without the write bit on the folder, no temporary file can be created or renamed in it, so
    // the only way to save is to write into the existing file.
    ASSERT_EQ(chmod(data.c_str(), 0555), 0);
    struct Case {
        const char* name;
        std::string value;
        rlim_t size_limit; // largest file the child may write
        bool saved;
    };
    // The cases build on each other, since the file is not reset. The failing one must leave 新值
    // from the first, and the last replaces it with a shorter value, which would leave old bytes
    // at the end if the file were not cut.
    const std::vector<Case> cases = {
        { "fits", gbk("新值"), RLIM_INFINITY, true },
        { "disk full halfway", std::string(64 << 10, 'x'), 4096, false },
        { "shorter", "s", RLIM_INFINITY, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = test::read_bytes(file);
        const int rc = run_as_ordinary_user([&] {
            if (access(file.c_str(), R_OK | W_OK) != 0) {
                return 3;
            }
            // Going over the file size limit raises SIGXFSZ, which would kill the child. Ignored,
            // it makes the write fail with an error that save() can report. 64 KiB against a limit
            // of 4096 bytes fails after a part is already written.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit { c.size_limit, c.size_limit };
            setrlimit(RLIMIT_FSIZE, &limit);
            IniFile ini;
            if (!ini.load(gbk_path(file))) {
                return 4;
            }
            ini.set_value(gbk("编辑框"), gbk("编辑框_单行"), c.value);
            // Exit codes of the child: 0 saved, 1 save failed, 3 file out of reach, 4 load failed,
            // besides 98 when giving up root fails. Code 3 skips the test, and the check below
            // accepts only 0 or 1, as the case expects.
            return ini.save(gbk_path(file)) ? 0 : 1;
        });
        if (rc == 3) {
            GTEST_SKIP() << "an ordinary user cannot reach the temporary folder";
        }
        EXPECT_EQ(rc, c.saved ? 0 : 1);
        EXPECT_EQ(
            test::read_bytes(file), c.saved ? gbk("[编辑框]\r\n编辑框_单行=") + c.value + "\r\n" : before);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data), {}), 1);
    }
    // Gives the write bit back, since an ordinary user cannot delete entries from a folder without
    // it.
    chmod(data.c_str(), 0755);
}

TEST(SettingsStore, UnwritableTargetReportsFailure)
{
    test::TempDir dir;
    test::write_bytes(dir.utf8() + "/plain", "x");
    Window w;
    // Three ways to fail: a parent that is a plain file, a parent that does not exist, and a path
    // that is itself a folder.
    const std::vector<std::string> paths = { dir.path("plain/s.ini"), dir.path("missing/s.ini"), dir.path() };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(save_control_states(w.set, path, ""));
        EXPECT_EQ(save_check_boxes(w.set, path, ""), -1);
        EXPECT_EQ(save_edit_boxes(w.set, path, ""), -1);
        EXPECT_EQ(save_combo_boxes(w.set, path, ""), -1);
        restore_control_states(w.set, path); // reads nothing, changes nothing
    }
    EXPECT_EQ(test::read_bytes(dir.utf8() + "/plain"), "x");
    // Saving does not create missing folders; the default path in the next test does.
    EXPECT_FALSE(folder_exists(dir.path("missing")));
}

TEST(SettingsStore, DefaultPathMakesTheDataFolder)
{
    test::TempDir dir;
    const std::string old = run_folder();
    set_run_folder(dir.path(gbk("运行")));
    // The call itself creates the folders, both the run folder and data within it, so its result
    // can be saved to at once. The run folder is global to the process and is put back before the
    // checks.
    const std::string path = default_settings_path();
    set_run_folder(old);
    EXPECT_EQ(path, dir.path(gbk("运行/data/setsoft.ini")));
    EXPECT_TRUE(folder_exists(dir.path(gbk("运行/data"))));
}

} // namespace
} // namespace xq
