#pragma once
// Helpers shared by advert preparation, the fission worker and the encoder checks.

#include "base/job_host.h"
#include "fission/encode_profile.h"
#include "fs/clip_record.h"

#include <functional>
#include <string>
#include <string_view>

namespace xq {

// Appends a text that begins a line of its own in the echo box: after a line break when the box
// holds text that does not end with one.
void append_line(JobHost& host, const std::string& text);
// bin/ffmpeg under the run folder: the encoder every command line of this subsystem runs.
std::string encoder_path();
// True when bin/ffmpeg is in place. When it is missing and an ffmpeg is on PATH, a symbolic
// link to that one is made first (the Linux build uses the distribution's encoder).
bool encoder_in_place();
// What a user reads when no encoder can be found: the program's name for it (ffmpeg), where it
// is looked for (bin/ffmpeg of the run folder, then PATH) and how to install it.
std::string encoder_missing_text();
// Runs an encoder command line with the bin folder as the child's own folder, where the
// relative file names of the command lines resolve (the program's current folder is never
// changed). True only when the program could be started, ended with exit code 0 and left
// `output` (a full path) existing and not empty. `exit_code` (when given) receives the
// program's exit code, -1 when it did not run; `reason` (when given) the last line of its error
// output ("" when it said nothing).
// With `on_output`, what the program writes to its standard output is handed to it as it
// arrives (its progress report, "-progress pipe:1").
bool run_encoder(const std::string& command_line, const std::string& output, int* exit_code = nullptr,
    std::string* reason = nullptr, const std::function<void(std::string_view)>& on_output = {});
// The option that has the encoder write its progress report to its standard output, to put
// after "ffmpeg -y " (every other argument of a command line stays as it is). Ends with a blank.
const std::string& progress_report_option();
// Reads the encoder's progress report (key=value lines; each report ends with
// "progress=continue", the last with "progress=end") as the share of a clip of
// `duration_seconds` encoded so far.
class EncodeProgress {
public:
    explicit EncodeProgress(double duration_seconds)
        : m_duration(duration_seconds)
    {
    }
    // Takes the next bytes of the report; true when the share changed.
    bool feed(std::string_view bytes);
    // 0 to 100; -1 before the first report.
    int percent() const { return m_percent; }

private:
    bool line(std::string_view line);

    double m_duration;
    std::string m_line; // the report's open line
    double m_done_seconds = 0;
    int m_percent = -1;
};
// The label beside "GPU加速" for `encoder`: "软件编码", or the hardware encoder's name.
std::string encoder_caption(VideoEncoder encoder);
// The encoder's own words as the echo box gives them: "ffmpeg：" + `reason` (GBK; the reason as
// run_encoder gives it), "" when it said nothing.
std::string encoder_says(const std::string& reason);
// The video encoder for the advert and the passes. Without `gpu` ("GPU加速") the software encoder.
// With it, the hardware encoders are tried in order by a one-frame test encode and the first
// that works is used; the echo box says which, or that none works and why. The answer is kept
// until the switch or the encoder build changes, or `probe_again` asks for a fresh probe (the
// start of a run).
VideoEncoder video_encoder(JobHost& host, bool gpu, bool probe_again = false);
// What a probe of a material clip or an advert found.
enum class MediaCheck {
    usable, // a single-file container with decodable video and sound
    silent, // decodable video, no sound
    no_video, // opens, but no video stream can be decoded
    not_media, // not a container the encoder may open (text, playlist, broken file ...)
    timed_out, // the probe did not end within its time limit
};
// The input option that restricts what the encoder may open to ordinary single-file
// containers, never playlists or concatenation lists (which could pull other local files
// into a published video). Ends with a blank.
const std::string& input_format_option();
// Options after an input without sound: a silent stereo 44.1 kHz track as the sound, as long
// as the video. Ends with a blank.
const std::string& silent_track_option();
// Probes `input` (a command-line argument: a name relative to bin, or a quoted path) with the
// encoder itself, under a time limit per run. `duration_seconds` (when given) receives the
// input's duration as the encoder read it (0 when it gave none).
MediaCheck probe_media(const std::string& input, double* duration_seconds = nullptr);
// The reason shown for a probe result other than usable and silent (GBK).
std::string media_problem(MediaCheck check);

// The note a pass writes beside its clip in the material folder while it delivers the clip's
// video (a hidden file named from the clip's name): whichever program sharing the folder claims
// the clip next finishes that delivery when it was cut short.
std::string delivery_note_beside(const std::string& clip);

// The videos of `run` whose delivery was cut short after they reached the output folder and
// before the record had them (a kill between the video's move and the clip's removal): their
// notes lie beside the clips of `material` or in bin, and the next pass that claims the clip
// finishes the delivery and records it. Clips the record already has are not counted.
struct UnfinishedDeliveries {
    int videos = 0;
    double seconds = 0; // the passes' time
};
UnfinishedDeliveries unfinished_deliveries(
    const std::string& run, const std::string& material, ClipRecord* record);

// The marker of the run going on, in the data folder: written when a run starts, removed
// when its run-end line has been given (only while it names that run).
void mark_run_started(const std::string& run);
void clear_run_mark(const std::string& run);

} // namespace xq
