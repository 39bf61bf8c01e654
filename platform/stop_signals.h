#pragma once
// SIGTERM, SIGINT and SIGHUP as a readable descriptor, for a program without windows that ends
// its work when the service manager or the terminal asks (SIGHUP: the terminal or the SSH
// session it ran in was closed; a SIGHUP ignored when the program starts, as under nohup,
// stays ignored). The handler only writes one byte to a pipe (async-signal-safe); everything
// else happens where the program reads that pipe, on its event loop.

namespace xq::platform {

// Installs the handler for SIGTERM, SIGINT and SIGHUP (once per process) and returns the read
// end of its pipe: non-blocking, closed in programs this one starts. -1 when no pipe could be
// made.
int watch_stop_signals();
// Reads every byte waiting on the descriptor; returns how many signals they stand for.
int take_stop_signals(int fd);

} // namespace xq::platform
