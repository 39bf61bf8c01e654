// Encoder provisioning: bin/ffmpeg must be in place before any command line runs.
#include "fission/fission.h"
#include "fission/fission_internal.h"

#include "app/app_info.h"
#include "app/control_names.h"
#include "app/process_control.h"
#include "app/text_util.h"
#include "fs/file_ops.h"
#include "platform/process.h"
#include "web/encoding.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace xq {
namespace {

// ---------------------------------------------------------------------------------------
// DOWNLOAD PATH (not built yet). Without bin/ffmpeg and without an ffmpeg on PATH the
// encoder build is fetched from the update server: the segmented downloader with 3 worker
// threads into bin/ffmpeg.temp, progress texts in the echo box, an integrity check of the
// completed file, then the rename to bin/ffmpeg. It arrives with the segmented downloader
// and the update server's deployment constants; until then no download is started and a
// waiting fission pass waits as for a download that never completes (a stop ends it).
enum class EncoderDownload { startup, per_pass };

void start_encoder_download(Controls& controls, EncoderDownload which)
{
    (void)controls;
    (void)which;
}
// ---------------------------------------------------------------------------------------

// Links the first ffmpeg on PATH into the bin folder; false when there is none or the link
// cannot be made.
bool link_system_encoder()
{
    const std::string system = platform::find_in_path("ffmpeg");
    if (system.empty()) {
        return false;
    }
    const QString target = QFileInfo(QString::fromUtf8(system)).absoluteFilePath();
    const QString link = QString::fromUtf8(fs_path(encoder_path()));
    return job_act([&] {
        make_folders(bin_folder());
        const QFileInfo info(link);
        if (info.isSymLink() && !info.exists()) {
            QFile::remove(link); // a link whose target has gone
        }
        return QFile::link(target, link);
    });
}

} // namespace

std::string encoder_path()
{
    return bin_folder() + "/ffmpeg";
}

bool encoder_in_place()
{
    if (file_exists(encoder_path())) {
        return true;
    }
    // Another check may make the link at the same moment; either way it is there after.
    link_system_encoder();
    return file_exists(encoder_path());
}

bool enter_bin_folder()
{
    return QDir::setCurrent(QString::fromUtf8(fs_path(bin_folder())));
}

bool run_encoder(const std::string& command_line, const std::string& output)
{
    // The command lines name their files relative to bin: never run them from elsewhere.
    if (!enter_bin_folder()) {
        return false;
    }
    int exit_code = -1;
    if (!run_hidden_and_wait(command_line, &exit_code)) {
        return false;
    }
    return exit_code == 0 && file_size_of(output) > 0;
}

std::string apply_gpu_switch(Controls& controls, std::string command_line)
{
    if (!controls.checked(ctl::kGpu)) {
        command_line = replace_all(std::move(command_line), "-c:v h264_nvenc ", "");
    }
    return command_line;
}

void check_encoder_at_startup(Controls& controls)
{
    if (encoder_in_place()) {
        controls.set_text(ctl::kEcho, gbk("组件正常，请放心使用。"));
        return;
    }
    start_encoder_download(controls, EncoderDownload::startup);
}

void ensure_encoder_for_fission(Controls& controls)
{
    if (encoder_in_place()) {
        return;
    }
    controls.append_text(ctl::kEcho, gbk("组件缺失，正在下载"));
    start_encoder_download(controls, EncoderDownload::per_pass);
    controls.append_text(ctl::kEcho, gbk("等待组件下载完成"));
    // An ffmpeg installed on the system meanwhile ends the wait as well.
    while (!encoder_in_place()) {
        delay_with_events(1, 1);
        controls.append_text(ctl::kEcho, ".");
    }
}

} // namespace xq
