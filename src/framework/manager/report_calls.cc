/*
 * Carries the pipeline's unary calls over the manager client. Each method copies its plain record
 * into a protocol message, calls the client with the caller's context and hands the outcome to
 * fromProto. FindTableData fills its message itself, because its query has different fields from
 * the request toProto handles.
 */
#include "framework/manager/report_calls.h"

#include "framework/manager/client.h"

namespace tcd::manager {
namespace {

::driver::Request toProto(const pipeline::UnaryRequest& req) {
  ::driver::Request out;
  out.set_project(req.project);
  out.set_data(req.data);
  return out;
}

Result<pipeline::UnaryResponse> fromProto(const Result<::driver::Response>& r) {
  // A failed call passes its error on before the response is touched. A response that did arrive
  // is returned as a success whatever its status and code hold, so callers have to check those
  // fields themselves.
  if (!r.ok()) return r.error();
  pipeline::UnaryResponse out;
  out.status = r->status();
  out.code = r->code();
  out.info = r->info();
  out.detail = r->detail();
  out.result = r->result();
  return out;
}

}  // namespace

Result<pipeline::UnaryResponse> ReportCalls::Event(const Context& ctx,
                                                   const pipeline::UnaryRequest& req) {
  return fromProto(client_.Event(ctx, toProto(req)));
}

Result<pipeline::UnaryResponse> ReportCalls::CommandLog(const Context& ctx,
                                                        const pipeline::UnaryRequest& req) {
  return fromProto(client_.CommandLog(ctx, toProto(req)));
}

Result<pipeline::UnaryResponse> ReportCalls::UpdateTableData(const Context& ctx,
                                                             const pipeline::UnaryRequest& req) {
  return fromProto(client_.UpdateTableData(ctx, toProto(req)));
}

Result<pipeline::UnaryResponse> ReportCalls::FindTableData(const Context& ctx,
                                                           const pipeline::TableDataQuery& req) {
  ::driver::TableDataRequest out;
  out.set_projectid(req.projectId);
  out.set_service(req.service);
  out.set_driverid(req.driverId);
  out.set_tableid(req.tableId);
  out.set_tabledataid(req.tableDataId);
  return fromProto(client_.FindTableData(ctx, out));
}

}  // namespace tcd::manager
