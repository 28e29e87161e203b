#pragma once
// Small helpers shared by the gRPC users of this library.
#include <chrono>
#include <optional>
#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "common/context.h"
#include "common/error.h"

namespace tcd::apiclient {

/// "rpc error: code = Unavailable desc = ..." — the form operators know from the platform's logs.
std::string StatusText(const grpc::Status& st);
/// StatusText as an Error (success for an OK status).
Error StatusError(const grpc::Status& st);
/// Name of a status code ("Unavailable", "DeadlineExceeded", ...).
std::string CodeName(grpc::StatusCode code);

/// Sends gRPC's own log output (all channels and servers of the process) to our logger: errors
/// as errors, the rest as info or debug. Process-wide; the first call installs it, later calls do
/// nothing. Called at start-up and by the first etcd and API clients.
void RouteGrpcLogs();

/// Applies the earlier of the context's deadline and `limit` (when set) to `cc`.
void ApplyDeadline(grpc::ClientContext& cc, const Context& ctx,
                   std::optional<std::chrono::steady_clock::duration> limit);

}  // namespace tcd::apiclient
