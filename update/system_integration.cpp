/*
 * Manages the program's autostart entries, restarts it through a small shell script and can move
 * it to another folder. Autostart state is kept on disk alone: entry_in gives the entry the same
 * file name in both autostart folders, which is how setting, finding and removing agree on it, and
 * the resulting AutoStartResult supplies the button's caption and message. A restart writes the
 * script, starts it detached and then ends this process, while the new one is told through an
 * environment variable to wait for the run folder's lock.
 */
#include "update/system_integration.h"

#include "base/app_info.h"
#include "base/encoding.h"
#include "base/job.h"
#include "base/process_control.h"
#include "base/text_util.h"
#include "fs/file_ops.h"
#include "fs/run_folder_lock.h"
#include "platform/process.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace xq {
namespace {

// Quoting for a POSIX shell word: everything inside single quotes is literal.
std::string shell_quote(const std::string& s)
{
    // A single quote cannot appear inside single quotes, so each one closes the word, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    return "'" + replace_all(s, "'", "'\\''") + "'";
}

std::string running_executable_gbk()
{
    return run_folder() + "/" + executable_name();
}

} // namespace

std::string desktop_exec_quote(const std::string& s)
{
    std::string quoted = "\"";
    for (char c : s) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    // This second layer must come after the quoting, because a reader of the entry undoes the file
    // format's escaping first. a$b becomes "a\$b" in the loop and "a\\$b" here; a single backslash
    // ends up as four.
    return replace_all(replace_all(quoted, "\\", "\\\\"), "%", "%%");
}

std::string autostart_folder()
{
    const char* over = std::getenv("XQ_MV_AUTOSTART_DIR");
    // A variable that is set but empty counts as not set.
    return over && *over ? utf8_to_gbk(over) : std::string("/etc/xdg/autostart");
}

std::string user_autostart_folder()
{
    // As freedesktop's base directory rules say, a relative $XDG_CONFIG_HOME is ignored.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') {
        return utf8_to_gbk(config) + "/autostart";
    }
    const char* home = std::getenv("HOME");
    // A relative HOME is treated like a missing one, and the folder then comes from the password
    // database.
    std::string base = home && home[0] == '/' ? std::string(home) : std::string();
    if (base.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
            base = pw->pw_dir;
        }
    }
    return utf8_to_gbk(base) + "/.config/autostart";
}

namespace {

std::string entry_in(const std::string& folder)
{
    return folder + "/" + executable_name() + ".desktop";
}

// A name taken by a file or a link (even a dangling one).
bool entry_present(const std::string& path)
{
    // A real folder of that name does not count, so it is neither reported as an entry nor handed
    // to file_remove.
    return name_taken(path) && !is_real_folder(path);
}

std::string auto_start_entry_text()
{
    // The entry is a UTF-8 file by its format.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name="
        + std::string(app_info.product_title)
        + "\n"
          "Exec="
        + desktop_exec_quote(gbk_to_utf8(running_executable_gbk()))
        + "\n"
          "X-GNOME-Autostart-enabled=true\n";
}

// An old entry left in place is no success: the write itself must have worked.
bool write_entry(const std::string& path)
{
    return write_file_atomic(path, auto_start_entry_text()) && file_exists(path);
}

} // namespace

std::vector<std::string> auto_start_entries()
{
    std::vector<std::string> found;
    // The all-users folder comes first; remove_auto_start lists the entries in its message in this
    // same order.
    for (const std::string& folder : { autostart_folder(), user_autostart_folder() }) {
        if (entry_present(entry_in(folder))) {
            found.push_back(entry_in(folder));
        }
    }
    return found;
}

AutoStartResult set_auto_start()
{
    using Done = AutoStartResult::Done;
    const std::string all_users = entry_in(autostart_folder());
    // The all-users folder is not created when it is missing; the write then has to succeed as
    // things stand, or the user's own folder is tried.
    if (write_entry(all_users)) {
        return { Done::all_users, all_users };
    }
    const std::string own = entry_in(user_autostart_folder());
    // The user's folder may not exist yet, so it is created before the write.
    if (make_folders(user_autostart_folder()) && write_entry(own)) {
        return { Done::this_user, own };
    }
    // Both attempts failed, so the result names both paths.
    return { Done::failed_set, all_users + gbk("、") + own };
}

AutoStartResult remove_auto_start()
{
    using Done = AutoStartResult::Done;
    // Starts out as success: with no entry present the loop does nothing, and the result is
    // removed with an empty entry.
    AutoStartResult r { Done::removed, std::string() };
    std::string left;
    for (const std::string& entry : auto_start_entries()) {
        // A link is removed itself, never what it leads to.
        const bool gone = file_remove(entry) || !entry_present(entry);
        // Removed and remaining entries are collected apart. If the all-users entry cannot be
        // deleted but the user's can, the result is failed_remove and names only the first.
        std::string& list = gone ? r.entry : left;
        list += (list.empty() ? "" : gbk("、")) + entry;
    }
    if (!left.empty()) {
        return { Done::failed_remove, left };
    }
    return r;
}

AutoStartResult toggle_auto_start()
{
    // One entry in either folder is enough to make this press a removal. The disk is read at each
    // press, so entries changed by other means are taken into account.
    return auto_start_entries().empty() ? set_auto_start() : remove_auto_start();
}

std::string auto_start_caption(const AutoStartResult& r)
{
    using Done = AutoStartResult::Done;
    // The caption names what the next press will do. After failed_remove an entry is still there,
    // so the button goes on offering removal.
    switch (r.done) {
    case Done::all_users:
    case Done::this_user:
    case Done::failed_remove:
        return gbk("取消开机启动");
    case Done::removed:
        return gbk("设置开机启动");
    case Done::failed_set:
        break;
    }
    return gbk("设置开机启动失败");
}

std::string auto_start_message(const AutoStartResult& r)
{
    using Done = AutoStartResult::Done;
    switch (r.done) {
    case Done::all_users:
        return gbk("设置开机启动成功（所有用户）：") + r.entry;
    case Done::this_user:
        return gbk("设置开机启动成功（仅本用户，所有用户的启动目录") + autostart_folder() + gbk("不可写）：")
            + r.entry;
    case Done::removed:
        return gbk("已取消开机启动，删除了：") + r.entry;
    case Done::failed_remove:
        return gbk("取消开机启动失败，无法删除：") + r.entry;
    case Done::failed_set:
        break;
    }
    return gbk("设置开机启动失败，无法写入：") + r.entry;
}

std::string restart_script_text(const std::string& executable, int delay_seconds)
{
    // The default delay of 2 gives "sleep 1"; 1, 0 and negative delays all give "sleep 0", so
    // sleep does not receive a negative number.
    const int wait = delay_seconds > 1 ? delay_seconds - 1 : 0;
    // The new start waits for this program's lock on the run folder: the old program may still
    // be ending when the new one starts.
    return "#!/bin/sh\n"
           "sleep "
        + dec(wait) + "\n" + kWaitForRunLockVariable + "=1 " + shell_quote(executable)
        + " &\n"
          "rm -f Restart.sh\n";
}

RestartResult launch_restart_script(int delay_seconds)
{
    const std::string exe = running_executable_gbk();
    // Checked before anything is written: without the executable, the script would have nothing to
    // start after this program has ended.
    if (!file_exists(exe)) {
        return RestartResult::no_executable;
    }
    const std::string script = run_folder() + "/Restart.sh";
    // The script holds a file-system path, so it is written in the file system's encoding.
    if (!write_file_atomic(script, restart_script_text(gbk_to_utf8(exe), delay_seconds))) {
        return RestartResult::script_not_written;
    }
    // Run from the current folder: the script deletes Restart.sh from there.
    if (!platform::spawn_detached("/bin/sh", { fs_path(script) }, std::string())) {
        return RestartResult::script_not_written;
    }
    return RestartResult::started;
}

RestartResult restart_program(int delay_seconds)
{
    const RestartResult r = launch_restart_script(delay_seconds);
    // The program ends only once the script is running; after any other result it goes on and the
    // caller gets the reason.
    if (r == RestartResult::started) {
        terminate_process(0);
    }
    return r;
}

bool path_fits_local_text(const std::string& utf8_path)
{
    // A character that GBK lacks cannot come back from the round trip, so the two texts differ.
    // Comparing the whole path catches this at any position.
    return gbk_to_utf8(utf8_to_gbk(utf8_path)) == utf8_path;
}

bool relocation_wanted(const std::string& folder, bool data_folder_exists)
{
    // A path that already contains this name, or a data folder already in use, rules out a move
    // whatever the drive. This also keeps a relocated copy from moving again.
    if (folder.find("quillora") != std::string::npos || data_folder_exists) {
        return false;
    }
    // "C:\x" qualifies; an absolute POSIX path begins with a slash and does not.
    return !folder.empty() && folder.front() == 'C';
}

bool relocate_if_needed()
{
    const std::string here = run_folder();
    if (!relocation_wanted(here, folder_exists(data_folder()))) {
        return false;
    }
    // Drive D: is tried first and C: is the fallback; the first root that ends up holding the
    // executable is used.
    for (const char* root : { "D:\\quillora\\", "C:\\quillora\\" }) {
        const std::string folder = std::string(root) + app_info.internal_name;
        make_folders(folder);
        const std::string target = folder + "\\" + executable_name();
        // An executable already at the target is started as it is, not overwritten.
        if (!file_exists(target)) {
            file_copy(running_executable_gbk(), target);
        }
        // This one test covers a failed make_folders or file_copy as well, which is why their
        // results are not looked at above.
        if (file_exists(target)) {
            platform::spawn_detached(fs_path(target), {}, std::string());
            delay_with_events(1, 1);
            return true;
        }
    }
    return false;
}

} // namespace xq
