/*
 * Joins gRPC to this program's errors, logger and contexts. StatusError and StatusText turn a
 * call's status into one line of text, and RouteGrpcLogs sends the library's own messages to the
 * logger for the whole process. ApplyDeadline has to run on a ClientContext before its call
 * starts, since gRPC reads the deadline then.
 */
#include "apiclient/grpc_util.h"

#include <grpc/support/log.h>

#include <chrono>
#include <mutex>

#include "log/logger.h"

namespace tcd::apiclient {

// The names differ from the C++ constants: CANCELLED becomes "Canceled". A number outside the
// list, say 42, becomes "Code(42)".
std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

std::string StatusText(const grpc::Status& st) {
  return "rpc error: code = " + CodeName(st.error_code()) + " desc = " + st.error_message();
}

Error StatusError(const grpc::Status& st) {
  if (st.ok()) return {};
  return Error::New(StatusText(st));
}

namespace {

void logFromGrpc(gpr_log_func_args* args) {
  // A string_view must not be built from a null char pointer, so null becomes empty text.
  std::string_view message = args->message != nullptr ? args->message : "";
  std::string_view file = args->file != nullptr ? args->file : "";
  switch (args->severity) {
    case GPR_LOG_SEVERITY_ERROR:
      logger::Errorf("grpc: %s (%s:%d)", message, file, args->line);
      break;
    case GPR_LOG_SEVERITY_INFO:
      logger::Infof("grpc: %s", message);
      break;
    default:
      if (logger::IsLevelEnabled(5)) logger::Debugf("grpc: %s", message);
      break;
  }
}

}  // namespace

// Each new etcd client calls this; call_once installs the function once, even when several threads
// arrive together.
void RouteGrpcLogs() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(&logFromGrpc); });
}

void ApplyDeadline(grpc::ClientContext& cc, const Context& ctx,
                   std::optional<std::chrono::steady_clock::duration> limit) {
  std::optional<std::chrono::steady_clock::time_point> deadline = ctx.Deadline();
  // The earlier deadline wins: with 10 s left in ctx and a limit of 3 s the call gets 3 s. With
  // neither, none is set.
  if (limit) {
    auto own = std::chrono::steady_clock::now() + *limit;
    if (!deadline || own < *deadline) deadline = own;
  }
  if (!deadline) return;
  // gRPC wants a system_clock deadline.
  auto left = *deadline - std::chrono::steady_clock::now();
  // The two clocks have unrelated epochs, so only the time left carries over. If the deadline has
  // passed, left is negative and the call gets a deadline in the past, so it ends as
  // DeadlineExceeded.
  cc.set_deadline(std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
}

}  // namespace tcd::apiclient
