#pragma once
// The process settings the manager client reads, taken from the framework's configuration
// record at the moment of use, and the group id, which a start request may replace.
#include <chrono>
#include <string>

namespace tcd::manager {

/// What the manager client reads of the process settings: the ids and the driverGrpc section.
struct ClientSettings {
  std::string ServiceID;
  std::string Project;
  std::string DriverID;
  std::string DriverName;
  std::string Host = "driver";
  int Port = 9224;
  std::chrono::milliseconds RequestTime{10000};
  int Retry = 3;
  std::chrono::milliseconds WaitTime{5000};
  std::chrono::milliseconds Timeout{600000};
  int Limit = 100;  // MiB
};

/// A snapshot of the current settings.
ClientSettings CurrentSettings();
/// Writes `s` into the process configuration (start-up and tests).
void ApplySettings(const ClientSettings& s);
/// The driver-manager section as "%+v" prints it.
std::string DescribeDriverGrpc();
std::string GroupID();
void SetGroupID(std::string group);

}  // namespace tcd::manager
