#pragma once
// Helpers shared by advert preparation, the fission worker and the encoder checks.

#include "app/controls.h"

#include <string>

namespace xq {

// bin/ffmpeg under the run folder: the encoder every command line of this subsystem runs.
std::string encoder_path();
// True when bin/ffmpeg is in place. When it is missing and an ffmpeg is on PATH, a symbolic
// link to that one is made first (the Linux build uses the distribution's encoder).
bool encoder_in_place();
// Makes the bin folder the process's current folder, where the relative file names of the
// command lines resolve. False when that folder cannot be entered.
bool enter_bin_folder();
// Runs an encoder command line from the bin folder. True only when the program could be
// started, ended with exit code 0 and left `output` (a full path) existing and not empty;
// nothing is run when the bin folder cannot be entered.
bool run_encoder(const std::string& command_line, const std::string& output);
// Removes every "-c:v h264_nvenc " unless the GPU box is ticked, so that ffmpeg falls back to
// its default encoder for the output.
std::string apply_gpu_switch(Controls& controls, std::string command_line);

} // namespace xq
