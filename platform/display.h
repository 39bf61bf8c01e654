#pragma once
// Whether an X display answers at all. Qt's connection to the X server has no time limit: a
// server that accepts the connection and never answers would hold the start-up forever, with
// nothing said. The probe makes the X11 connection setup itself, under a time limit.

#include <chrono>
#include <string>

namespace xq::platform {

enum class DisplayAnswer {
    answered, // the server answered the connection setup (accepted or refused)
    silent, // connected, but no answer within the limit
    unreachable, // no connection (nothing listens there, or the name is not a display)
};

// Connects to the X display named `display` (the form of $DISPLAY: "[host]:number[.screen]";
// no host or "unix" is the local socket, any other host TCP port 6000 + number), sends a
// connection setup and waits up to `limit` for the first bytes of the answer.
DisplayAnswer probe_x_display(const std::string& display, std::chrono::milliseconds limit);

} // namespace xq::platform
