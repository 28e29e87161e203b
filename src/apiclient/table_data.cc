// Table data of the "core" back-end: JSON payloads in protocol-buffers messages, the project in
// the call metadata, the general api.Response as the reply.
#include <cmath>

#include "apiclient/client.h"
#include "common/response_error.h"
#include "core/core.grpc.pb.h"

namespace tcd::apiclient {

namespace {

// The same text serves the wrapped error, which keeps `cause` reachable, and the message built on
// it. It is passed as an argument to "%s" so that a percent sign inside it is not read as a format
// directive.
Error wrapResponse(const Error& cause, const std::string& text) {
  return NewErrorMsg(Error::Wrap(text, cause), "%s", text);
}

// JSON has no NaN or infinities; encoding one is a failure, not a silent null.
Error checkEncodable(const Json& v) { return CheckEncodable(v); }

// Untyped results hold every number as a double.
void numbersToDouble(Json& v) {
  // Rewrites integers in place at every depth: {"n": [3]} becomes {"n": [3.0]}. Strings, booleans
  // and nulls stay as they are. Integers beyond 2^53 may lose precision, for example
  // 9007199254740993 becomes 9007199254740992.
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_object() || v.is_array()) {
    for (auto& e : v) numbersToDouble(e);
  }
}

// The conversion to doubles runs on the parsed tree before it is handed to `result`, so callers do
// not see integers. When parsing fails, `result` is left untouched.
Error decodeResult(const std::string& bytes, Json& result) {
  auto j = ParseJson(bytes);
  if (!j.ok()) return j.error();
  numbersToDouble(*j);
  return FromJson(*j, result);
}

// An empty project is sent as "default", so the header always has a value.
Context projectContext(const Context& ctx, const std::string& project) {
  return GetGrpcContext(ctx, {{"x-request-project", project.empty() ? "default" : project}});
}

// The reply's detail goes into the underlying error and its info into the message on top, so the
// two texts stay apart.
Error notSuccessful(const api::Response& resp) {
  return NewErrorMsg(Error::New(Sprintf("响应不成功, %s", resp.detail())), "%s", resp.info());
}

Error noStub(const Error& err) { return wrapResponse(err, Sprintf("获取客户端错误,%s", err)); }

// One call under the project: the transport's error or the platform's refusal, else success.
template <class Req>
Error exchange(const ServiceStub<core::TableDataService>& stub, const Context& ctx,
               const std::string& project, std::string_view method,
               grpc::Status (core::TableDataService::Stub::*rpc)(grpc::ClientContext*, const Req&,
                                                                  api::Response*),
               const Req& req, api::Response& resp) {
  // The transport error has to be looked at first: the reply's status field means something only
  // once the call itself has succeeded. `resp` belongs to the caller, who reads the result and
  // count from it afterwards.
  Error err = stub.Call(projectContext(ctx, project), method, rpc, req, &resp);
  if (err.failed()) return wrapResponse(err, Sprintf("请求错误, %s", err));
  if (!resp.status()) return notSuccessful(resp);
  return {};
}

// Gives a decoding failure its own text, so that it can be told from a failed request: here the
// platform has already accepted the call.
Error decodeReply(const api::Response& resp, Json& result) {
  if (Error e = decodeResult(resp.result(), result); e.failed()) {
    return wrapResponse(e, Sprintf("解析请求结果错误, %s", e));
  }
  return {};
}

// A call whose reply must carry a result (create, update, delete).
template <class Req>
Error exchangeForResult(const ServiceStub<core::TableDataService>& stub, const Context& ctx,
                        const std::string& project, std::string_view method,
                        grpc::Status (core::TableDataService::Stub::*rpc)(grpc::ClientContext*,
                                                                           const Req&, api::Response*),
                        const Req& req, Json& result) {
  // The reply lives only for this call; what the caller keeps is the decoded `result`. Unlike in
  // QueryTableData, an empty result gets no special treatment and goes to the parser like any
  // other text. An error from decoding therefore does not mean that the write was refused.
  api::Response resp;
  if (Error e = exchange(stub, ctx, project, method, rpc, req, resp); e.failed()) return e;
  return decodeReply(resp, result);
}

}  // namespace

// Failures up to and including the exchange report a count of 0. A null `query` is not refused
// here, whereas creating and updating reject null data.
Client::QueryOutcome Client::QueryTableData(const Context& ctx, const std::string& project,
                                            const std::string& table, const Json& query,
                                            Json& result) {
  if (table.empty()) return {0, NewMsg("表为空")};
  auto stub = CoreClient->TableDataService();
  if (!stub.ok()) return {0, noStub(stub.error())};
  // Must come before the Marshal below, whose result is dereferenced without a check of its own.
  if (Error e = checkEncodable(query); e.failed()) {
    return {0, wrapResponse(e, Sprintf("序列化查询参数为空, %s", e))};
  }
  core::QueryDataRequest req;
  req.set_table(table);
  req.set_query(*Marshal(query, true));  // checked above
  api::Response resp;
  if (Error e = exchange(*stub, ctx, project, "Query", &core::TableDataService::Stub::Query, req, resp);
      e.failed()) {
    return {0, e};
  }
  // A reply without a result leaves `result` as it is.
  if (resp.result().empty()) return {resp.count(), {}};
  // The count is returned even when decoding fails, so callers should look at the error before
  // using it.
  return {resp.count(), decodeReply(resp, result)};
}

// Arguments are checked before the stub is fetched, so a bad call is answered without needing a
// connection. Only null data counts as missing; an empty object or array gets past this check.
Error Client::CreateTableData(const Context& ctx, const std::string& project, const std::string& table,
                              const Json& data, Json& result) {
  if (table.empty()) return NewMsg("表为空");
  if (data.is_null()) return NewMsg("插入数据为空");
  auto stub = CoreClient->TableDataService();
  if (!stub.ok()) return noStub(stub.error());
  // This text leaves out the encoder's message, which is passed on only as the cause.
  if (Error e = checkEncodable(data); e.failed()) return wrapResponse(e, "marshal 插入数据为空");
  core::CreateDataRequest req;
  req.set_table(table);
  req.set_data(*Marshal(data, true));  // checked above
  return exchangeForResult(*stub, ctx, project, "Create", &core::TableDataService::Stub::Create, req, result);
}

// The checks run in the order table, data, id, and the first one that fails decides the message
// when several arguments are missing.
Error Client::UpdateTableData(const Context& ctx, const std::string& project, const std::string& table,
                              const std::string& id, const Json& data, Json& result) {
  if (table.empty()) return NewMsg("表为空");
  if (data.is_null()) return NewMsg("更新数据为空");
  if (id.empty()) return NewMsg("id为空");
  auto stub = CoreClient->TableDataService();
  if (!stub.ok()) return noStub(stub.error());
  if (Error e = checkEncodable(data); e.failed()) return wrapResponse(e, "marshal 更新数据为空");
  core::UpdateDataRequest req;
  req.set_table(table);
  req.set_id(id);
  req.set_data(*Marshal(data, true));  // checked above
  return exchangeForResult(*stub, ctx, project, "Update", &core::TableDataService::Stub::Update, req, result);
}

// The id is mandatory, so a request without a row id never leaves the client. There is no payload
// to encode, which is why the encodability check is absent.
Error Client::DeleteTableData(const Context& ctx, const std::string& project, const std::string& table,
                              const std::string& id, Json& result) {
  if (table.empty()) return NewMsg("表为空");
  if (id.empty()) return NewMsg("id为空");
  auto stub = CoreClient->TableDataService();
  if (!stub.ok()) return noStub(stub.error());
  core::GetOrDeleteDataRequest req;
  req.set_table(table);
  req.set_id(id);
  return exchangeForResult(*stub, ctx, project, "Delete", &core::TableDataService::Stub::Delete, req, result);
}

}  // namespace tcd::apiclient
