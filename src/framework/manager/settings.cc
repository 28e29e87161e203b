/*
 * Copies settings between the process configuration and the flat ClientSettings record.
 * CurrentSettings and ApplySettings mirror each other field by field, so a new setting needs a
 * line in both. Neither takes a lock here, and a snapshot does not follow later changes.
 */
#include "framework/manager/settings.h"

#include "framework/config.h"

namespace tcd::manager {
namespace {
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using framework::Cfg;
}  // namespace

ClientSettings CurrentSettings() {
  ClientSettings s;
  s.ServiceID = Cfg.ServiceID;
  s.Project = Cfg.Project;
  s.DriverID = Cfg.Driver.ID;
  s.DriverName = Cfg.Driver.Name;
  s.Host = Cfg.DriverGrpc.Host;
  s.Port = Cfg.DriverGrpc.Port;
  // The cast drops any fraction of a millisecond: 1500 microseconds would become 1 ms.
  s.RequestTime = duration_cast<milliseconds>(Cfg.DriverGrpc.Health.RequestTime);
  s.Retry = Cfg.DriverGrpc.Health.Retry;
  s.WaitTime = duration_cast<milliseconds>(Cfg.DriverGrpc.WaitTime);
  s.Timeout = duration_cast<milliseconds>(Cfg.DriverGrpc.Timeout);
  s.Limit = Cfg.DriverGrpc.Limit;
  return s;
}

void ApplySettings(const ClientSettings& s) {
  Cfg.ServiceID = s.ServiceID;
  Cfg.Project = s.Project;
  Cfg.Driver.ID = s.DriverID;
  Cfg.Driver.Name = s.DriverName;
  Cfg.DriverGrpc.Host = s.Host;
  Cfg.DriverGrpc.Port = s.Port;
  Cfg.DriverGrpc.Health.RequestTime = s.RequestTime;
  Cfg.DriverGrpc.Health.Retry = s.Retry;
  Cfg.DriverGrpc.WaitTime = s.WaitTime;
  Cfg.DriverGrpc.Timeout = s.Timeout;
  Cfg.DriverGrpc.Limit = s.Limit;
}

std::string DescribeDriverGrpc() { return Sprintf("%+v", Cfg.DriverGrpc); }

// The group id is not part of ClientSettings, so code holding a snapshot has to ask here for the
// current one.
std::string GroupID() { return Cfg.GroupID.Get(); }

void SetGroupID(std::string group) { Cfg.GroupID.Set(std::move(group)); }

}  // namespace tcd::manager
