#pragma once
// Standalone mode: the process runs the tables of a driver-instance file instead of waiting for a
// driver manager. It stands in for the manager client: it starts the driver with the file, starts
// it again with the file on SIGHUP (or the line "reload"), and takes commands as lines on an input
// descriptor, answering each with one JSON line. Points, warnings and device logs still go to the
// configured broker; the manager's unary reports (run logs, events) fail as they do without one.
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "framework/app.h"

namespace tcd::framework {

/// Longest command line; a longer one is answered with an error and skipped.
inline constexpr size_t kMaxCommandLine = 1 << 20;
/// Commands waiting for the command task; one more is answered busy.
inline constexpr size_t kMaxPendingCommands = 16;
/// Largest instance file accepted.
inline constexpr size_t kMaxInstanceFile = 64u << 20;

/// Catches SIGHUP as a reload request from now on (a request that comes before the standalone
/// client runs is kept for it). Call early in main, before anything slow. Idempotent.
void InstallReloadSignal();

struct StandaloneOptions {
  std::string instance_path;
  /// The driver's own check of a document it would be started with (its decoding); a failure
  /// keeps the running tables. Optional.
  std::function<Error(std::string_view)> validate;
  int input_fd = 0;   // command lines; -1 for none
  int output_fd = 1;  // one JSON line per command
};

/// Reads the instance file and checks that a start with it can succeed: a regular file of at most
/// kMaxInstanceFile bytes that decodes as the framework's instance record and passes `validate`.
Result<std::string> LoadInstanceFile(const std::string& path,
                                     const std::function<Error(std::string_view)>& validate);

/// The manager-client factory of standalone mode, for NewApp.
ManagerClientFactory StandaloneClientFactory(StandaloneOptions opts);

}  // namespace tcd::framework
