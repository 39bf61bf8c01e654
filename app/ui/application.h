#pragma once

namespace xq {

// Program start: global objects, relocation, splash, start-up checks, main window, event loop.
int run_application(int argc, char** argv);

} // namespace xq
