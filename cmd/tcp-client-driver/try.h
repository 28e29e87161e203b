#pragma once
// The script workbench subcommand (`tcp-client-driver try ...`).
#include <string>
#include <vector>

namespace tcd::cmd {

/// Runs the workbench with the arguments after "try"; returns the exit status (0 fine, 1 a
/// script failed, 2 bad arguments or input). Writes its report to standard output.
int RunTry(const std::vector<std::string>& args);

}  // namespace tcd::cmd
