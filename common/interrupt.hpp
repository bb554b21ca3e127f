#pragma once
// Process-level signal handling shared by both modes.

namespace common {

/// Ignores SIGPIPE and blocks SIGINT in the calling thread, so that every thread created later
/// inherits the mask; then starts the interrupt task, a thread that waits for SIGINT, writes
/// "\nshutting down..." to standard output and ends the process with status 0 at once, closing
/// nothing first. Call once, first thing in main, before any other thread exists.
void startInterruptTask();

}  // namespace common
