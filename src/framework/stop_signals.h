#pragma once
// Process-wide handling of the stop signals (interrupt, terminate). From InstallStopSignals on:
// during start-up a signal ends the process at once with status 0 (nothing is published or
// registered with the driver manager yet, so there is nothing to undo); once the application is
// created the signal is kept for App::Start, which runs the shutdown sequence. Whatever that
// sequence waits for, the process ends with status 0 by kStopDeadline after the first signal;
// should even that not happen in time (a machine so overloaded that the watcher thread does not
// get to run), a kernel timer armed by the signal handler kills it at kStopBackstop.
#include <chrono>
#include <string>
#include <string_view>

namespace tcd::framework {

/// How long after the first stop signal the process is ended whatever is still running; below
/// the 10 s a supervisor allows before it kills.
inline constexpr std::chrono::milliseconds kStopDeadline{8500};

/// When the kernel kills the process (SIGKILL) if the forced exit at kStopDeadline (a log line
/// and a flush, each bounded to 300 ms, then _Exit) has not begun; the rest of the 10 s is left
/// for the kernel to take down thousands of threads and gigabytes of memory.
inline constexpr std::chrono::milliseconds kStopBackstop{9400};

/// Catches SIGINT and SIGTERM and starts the watcher thread. Idempotent; any thread, but call it
/// first thing in main so that every stage of start-up is covered.
void InstallStopSignals();

/// Ends start-up: from now on a stop signal is kept for AwaitStopSignal instead of ending the
/// process. Any thread.
void KeepStopSignals();

/// Blocks until a stop signal has arrived (or returns at once when one already has) and returns
/// its number. Entry-point thread.
int AwaitStopSignal();

/// True once a stop signal has arrived: the process is ending (work done only for a later run,
/// such as freeing what a stopped driver held, can be skipped). Any thread.
bool StopSignalReceived();
/// Names the shutdown step under way, for the log line written when the deadline ends the process.
void SetStopStep(std::string_view step);

/// Flushes standard I/O (for at most a short while) and ends the process with `code` without
/// running static destructors under threads that may still run.
[[noreturn]] void ExitProcess(int code);

/// Text of a stop signal as it is logged ("interrupt", "terminated").
std::string SignalName(int signal);

}  // namespace tcd::framework
