#pragma once
// Starting again when the start-up could not reach the display. Qt gives up at the first failed
// connection to the X server and ends the program, and a busy X server now and then drops a
// connection being opened; a new start a moment later then succeeds. The count of tries travels
// in the environment of the new start and is removed once the program has started.

#include <string>

namespace xq::platform {

// Keeps the command line for start_again; call before the application object takes its options.
void remember_command_line(int argc, char** argv);
// The tries made before this start (0 for a first start).
int start_tries();
// Forgets the count once the program has started, so that programs it runs do not inherit it.
void forget_start_tries();
// Replaces the process with a new start of the same program and command line, the count of
// tries raised by one. Returns only when that is impossible.
void start_again();

} // namespace xq::platform
