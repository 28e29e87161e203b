/*
 * Runs a gRPC server that plays the manager's side of the driver protocol and records what the
 * driver sends. Each stream handler registers a slot in the shared State, may push automatic
 * requests, then reads results on its own thread until the stream ends. The Send methods build a
 * message and go through State::push, which finds the newest slot of that kind and writes under
 * its lock. Results, reports and health checks are stored under one mutex, and a condition
 * variable wakes the Wait methods. State outlives each server run, so records and settings carry
 * over a Stop and a later Start.
 */
#include "fake-manager/fake_manager.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "driver/driver.grpc.pb.h"

namespace tcd::fakemgr {
namespace {

using OJson = nlohmann::ordered_json;

// Indexed by the numeric value of StreamKind, so the order here must match the enumerators.
const char* const kStreamNames[kStreamKinds] = {"SchemaStream",   "StartStream", "RunStream",
                                                 "WriteTagStream", "BatchRunStream",
                                                 "DebugStream",    "HttpProxyStream"};

/// A JSON value for a payload: the parsed document when it is JSON, else the text itself.
OJson payloadJson(const std::string& text) {
  // The false argument turns off parse exceptions, so bad input comes back as a discarded value.
  // Text {"a":1} is nested as an object, while plain ok or an empty text becomes a JSON string.
  OJson j = OJson::parse(text, nullptr, false);
  if (j.is_discarded()) return OJson(text);
  return j;
}

// These overloads let the serve template read the payload of any result type, whether its field is
// message or data. A new stream type needs one here as well.
const std::string& payloadOf(const driver::SchemaResult& r) { return r.message(); }
const std::string& payloadOf(const driver::StartResult& r) { return r.message(); }
const std::string& payloadOf(const driver::RunResult& r) { return r.message(); }
const std::string& payloadOf(const driver::BatchRunResult& r) { return r.message(); }
const std::string& payloadOf(const driver::Debug& r) { return r.data(); }
const std::string& payloadOf(const driver::HttpProxyResult& r) { return r.data(); }

}  // namespace

const char* StreamName(StreamKind k) { return kStreamNames[static_cast<int>(k)]; }

/// One open stream as the manager sees it. The writer is cleared (under `mu`) before the
/// serving handler returns, so no push can touch a finished call.
struct Slot {
  // Held for the whole of a write, because a gRPC stream allows one writer at a time. Reads may
  // run alongside and do not take it.
  std::mutex mu;
  std::function<bool(const google::protobuf::Message&)> write;  // Guarded by mu.
  // Borrowed from gRPC and valid only until the handler returns, which is why serve clears it
  // first.
  grpc::ServerContext* ctx = nullptr;                            // Guarded by mu.
};

// State shared by FakeManager and the Service objects. Its mutex and a slot's mutex are taken one
// after the other, not nested, so pushing, closing and serving cannot block each other in a cycle.
struct FakeManager::State {
  // Set in the FakeManager constructor before a server exists and only read afterwards, so it
  // needs no lock.
  Options opts;
  // One counter for all stream kinds, so an id is unique across streams and result_by_id needs no
  // kind in its key.
  std::atomic<uint64_t> next_id{0};

  mutable std::mutex mu;
  // Shared by waiters with different conditions, hence notify_all after each change they may be
  // waiting for.
  mutable std::condition_variable cv;
  // Guarded by mu:
  std::vector<std::shared_ptr<Slot>> open[kStreamKinds];
  bool refused[kStreamKinds] = {};
  std::multimap<std::string, std::string> metadata[kStreamKinds];
  Health health = Health::kServing;
  std::vector<std::pair<int, std::string>> health_errors;
  // Keyed by table id, then record id.
  std::map<std::pair<std::string, std::string>, std::string> table_data;
  std::vector<StreamResult> results;
  // Keeps the latest payload for an id, while results keeps each one received.
  std::map<std::string, std::string> result_by_id;
  std::vector<Report> reports;
  int health_checks = 0;
  std::set<std::string> peers;

  // Separate from mu, so on_line runs without the state locked and may call the plain getters. It
  // is not recursive: a callback must not trigger another emit on its own thread.
  std::mutex out_mu;

  void emit(const OJson& line) {
    if (!opts.on_line) return;
    std::lock_guard lk(out_mu);
    opts.on_line(line.dump());
  }

  std::string newId() { return "req-" + std::to_string(++next_id); }

  /// The most recent open slot of a kind, or nullptr.
  std::shared_ptr<Slot> slotOf(StreamKind k) {
    // The returned shared_ptr keeps the slot alive after mu is released, even if the stream closes
    // meanwhile. The last element is the newest because serve appends.
    std::lock_guard lk(mu);
    auto& v = open[static_cast<int>(k)];
    return v.empty() ? nullptr : v.back();
  }

  // Writes one request and returns its id. The base Message type has no request setter, so the
  // caller passes set_id, which must fill the same object as msg. The concrete type of msg must be
  // the one its stream sends, since the writer casts without checking.
  Result<std::string> push(StreamKind k, google::protobuf::Message& msg,
                           const std::function<void(const std::string&)>& set_id,
                           const std::string& known_id = "") {
    std::shared_ptr<Slot> slot = slotOf(k);
    if (!slot) return Error::New(std::string(StreamName(k)) + " is not open");
    std::string id = known_id.empty() ? newId() : known_id;
    set_id(id);
    std::lock_guard lk(slot->mu);
    // The stream may have closed since slotOf returned, in which case write is empty. The id is
    // already used up then: if req-4 fails, the next request is req-5.
    if (!slot->write || !slot->write(msg)) {
      return Error::New(std::string(StreamName(k)) + " write failed");
    }
    // Logged after the write, so a failed push leaves no request line. A quick driver's result
    // line can still come out first, as the reading thread does not wait for this lock.
    if (opts.verbose) emit(OJson{{"type", "request"}, {"stream", StreamName(k)}, {"request", id}});
    return id;
  }

  // Called on the thread serving the stream. Waiters are woken before the line is emitted, so a
  // slow on_line does not delay them.
  void onResult(StreamKind k, const std::string& request, const std::string& payload) {
    {
      std::lock_guard lk(mu);
      results.push_back({k, request, payload});
      result_by_id[request] = payload;
    }
    cv.notify_all();
    emit(OJson{{"type", "result"},
               {"stream", StreamName(k)},
               {"request", request},
               {"message", payloadJson(payload)}});
  }

  void onReport(const std::string& method, const std::string& project, const std::string& data) {
    {
      // The scope ends before emit, so the callback can read the reports without deadlocking on
      // mu.
      std::lock_guard lk(mu);
      reports.push_back({method, project, data});
    }
    cv.notify_all();
    emit(OJson{{"type", "report"},
               {"method", method},
               {"project", project},
               {"data", payloadJson(data)}});
  }

  /// Serves one stream: registers it, pushes the automatic requests, reads results until the
  /// driver half-closes or the call ends.
  template <class Out, class In>
  grpc::Status serve(StreamKind k, grpc::ServerContext* ctx, grpc::ServerReaderWriter<Out, In>* rw) {
    const int ki = static_cast<int>(k);
    // Shared ownership lets push and CloseStreams keep using a slot they copied after it has left
    // the open list.
    auto slot = std::make_shared<Slot>();
    slot->ctx = ctx;
    // The cast holds because push is given a message of this stream kind's request type.
    slot->write = [rw](const google::protobuf::Message& m) {
      return rw->Write(static_cast<const Out&>(m));
    };
    {
      std::lock_guard lk(mu);
      // Checked under the same lock as the registration. A refused stream therefore leaves no
      // slot, metadata or peer behind and needs no cleanup.
      if (refused[ki]) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream refused");
      // Drops the previous opening's entries, so the map describes the latest accepted one.
      metadata[ki].clear();
      for (const auto& [key, value] : ctx->client_metadata()) {
        // gRPC's string_ref is not guaranteed to end in a null byte, so the length is passed
        // explicitly.
        metadata[ki].emplace(std::string(key.data(), key.size()),
                             std::string(value.data(), value.size()));
      }
      peers.insert(ctx->peer());
      open[ki].push_back(slot);
    }
    cv.notify_all();
    if (opts.verbose) {
      emit(OJson{{"type", "stream"}, {"stream", StreamName(k)}, {"state", "open"},
                 {"peer", ctx->peer()}});
    }
    // Must follow the registration, because push finds the stream through the open list, and
    // precede the read loop, which blocks this thread.
    autoRequests(k);

    In in;
    while (rw->Read(&in)) onResult(k, in.request(), payloadOf(in));

    {
      // Taking the lock waits for a write in progress. Clearing before the removal below covers a
      // push that already holds this slot: it finds no writer and reports a failure.
      std::lock_guard slk(slot->mu);
      slot->write = nullptr;
      slot->ctx = nullptr;
    }
    {
      std::lock_guard lk(mu);
      auto& v = open[ki];
      // Compares pointers, so another open stream of the same kind stays registered.
      std::erase(v, slot);
    }
    cv.notify_all();
    if (opts.verbose) emit(OJson{{"type", "stream"}, {"stream", StreamName(k)}, {"state", "closed"}});
    return grpc::Status::OK;
  }

  // Push errors are dropped here since no caller waits for the id; the stream may already have
  // ended.
  void autoRequests(StreamKind k) {
    if (k == StreamKind::kSchema && opts.send_schema_on_open) {
      driver::SchemaRequest req;
      (void)push(k, req, [&](const std::string& id) { req.set_request(id); });
    }
    if (k == StreamKind::kStart && !opts.instance.empty()) {
      driver::StartRequest req;
      req.set_config(opts.instance);
      (void)push(k, req, [&](const std::string& id) { req.set_request(id); });
    }
  }
};

namespace {

// Adapts gRPC calls to State. gRPC may run these methods on several threads at once, so the
// changing data lives in State behind its lock.
class Service final : public driver::DriverService::Service {
 public:
  explicit Service(std::shared_ptr<FakeManager::State> st) : st_(std::move(st)) {}

  grpc::Status HealthCheck(grpc::ServerContext*, const driver::HealthCheckRequest* req,
                           driver::HealthCheckResponse* resp) override {
    Health h;
    std::vector<std::pair<int, std::string>> errors;
    {
      // Status and errors are copied together, so a concurrent SetHealth cannot mix an old status
      // with new errors.
      std::lock_guard lk(st_->mu);
      ++st_->health_checks;
      h = st_->health;
      errors = st_->health_errors;
    }
    // Wakes waiters before the response is sent, so WaitHealthChecks can return before the driver
    // has its answer.
    st_->cv.notify_all();
    // The cast relies on Health using the same numbers as the wire enum.
    resp->set_status(static_cast<driver::HealthCheckResponse::ServingStatus>(h));
    for (const auto& [code, msg] : errors) {
      auto* e = resp->add_errors();
      e->set_code(static_cast<driver::Error::ErrorCode>(code));
      e->set_message(msg);
    }
    if (st_->opts.verbose) {
      st_->emit(OJson{{"type", "health"},
                      {"service", req->service()},
                      {"projectId", req->projectid()},
                      {"driverId", req->driverid()},
                      {"status", driver::HealthCheckResponse::ServingStatus_Name(resp->status())}});
    }
    return grpc::Status::OK;
  }

  grpc::Status Event(grpc::ServerContext*, const driver::Request* req,
                     driver::Response* resp) override {
    return report("Event", *req, resp);
  }
  grpc::Status CommandLog(grpc::ServerContext*, const driver::Request* req,
                          driver::Response* resp) override {
    return report("CommandLog", *req, resp);
  }
  grpc::Status UpdateTableData(grpc::ServerContext*, const driver::Request* req,
                               driver::Response* resp) override {
    grpc::Status s = report("UpdateTableData", *req, resp);
    // Set after report has filled in status and code, which it leaves in place.
    resp->set_result("{}");
    return s;
  }
  grpc::Status FindTableData(grpc::ServerContext*, const driver::TableDataRequest* req,
                             driver::Response* resp) override {
    OJson q{{"projectId", req->projectid()}, {"service", req->service()},
            {"driverId", req->driverid()},   {"tableId", req->tableid()},
            {"tableDataId", req->tabledataid()}};
    std::optional<std::string> found;
    {
      std::lock_guard lk(st_->mu);
      // A record stored with SetTableData("t1", "d1", json) is found by tableId t1 and tableDataId
      // d1.
      auto it = st_->table_data.find({req->tableid(), req->tabledataid()});
      if (it != st_->table_data.end()) found = it->second;
    }
    // Needs the lock above released, because onReport takes mu again. Hits and misses are both
    // recorded, with the query as the data.
    st_->onReport("FindTableData", req->projectid(), q.dump());
    if (found) {
      resp->set_status(true);
      resp->set_code(200);
      resp->set_result(*found);
    } else {
      // A miss is told in the response body; the call itself still ends with OK.
      resp->set_status(false);
      resp->set_code(404);
      resp->set_info("记录不存在");
    }
    return grpc::Status::OK;
  }

  // Like the other stream handlers, this stays inside serve for the life of the stream.
  grpc::Status SchemaStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>* rw) override {
    return st_->serve(StreamKind::kSchema, ctx, rw);
  }
  grpc::Status StartStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>* rw) override {
    return st_->serve(StreamKind::kStart, ctx, rw);
  }
  grpc::Status RunStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    return st_->serve(StreamKind::kRun, ctx, rw);
  }
  // Uses the same message types as RunStream, so the StreamKind passed here is what tells the two
  // apart.
  grpc::Status WriteTagStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    return st_->serve(StreamKind::kWriteTag, ctx, rw);
  }
  grpc::Status BatchRunStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>* rw) override {
    return st_->serve(StreamKind::kBatchRun, ctx, rw);
  }
  grpc::Status DebugStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<driver::Debug, driver::Debug>* rw) override {
    return st_->serve(StreamKind::kDebug, ctx, rw);
  }
  grpc::Status HttpProxyStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>* rw) override {
    return st_->serve(StreamKind::kHttpProxy, ctx, rw);
  }

 private:
  grpc::Status report(const std::string& method, const driver::Request& req,
                      driver::Response* resp) {
    st_->onReport(method, req.project(), req.data());
    resp->set_status(true);
    resp->set_code(200);
    return grpc::Status::OK;
  }

  std::shared_ptr<FakeManager::State> st_;
};

}  // namespace

FakeManager::FakeManager(Options opts) : opts_(std::move(opts)), state_(std::make_shared<State>()) {
  // Copies from opts_, since the constructor's parameter has been moved from by now.
  state_->opts = opts_;
}

FakeManager::~FakeManager() { Stop(); }

Error FakeManager::Start() {
  std::lock_guard lk(server_mu_);
  // Already running counts as success, and the running server is left alone.
  if (server_) return {};
  // Operators can also probe the server with the standard grpc.health.v1 service.
  static std::once_flag health_once;
  // A process-wide setting that must be made before the server is built; call_once covers several
  // managers in one process.
  std::call_once(health_once, [] { grpc::EnableDefaultHealthCheckService(true); });
  std::string addr = opts_.listen;
  if (port_ != 0) {
    auto colon = addr.rfind(':');
    addr = addr.substr(0, colon) + ":" + std::to_string(port_);
  }
  // Each start gets a new Service over the same State, so refusals, health and table data stay in
  // force.
  auto service = std::make_shared<Service>(state_);
  grpc::ServerBuilder b;
  int bound = 0;
  b.AddListeningPort(addr, grpc::InsecureServerCredentials(), &bound);
  b.RegisterService(service.get());
  // 100 MiB, or 104,857,600 bytes, in place of gRPC's default receive limit of 4 MiB.
  b.SetMaxReceiveMessageSize(100 * 1024 * 1024);
  b.SetMaxSendMessageSize(100 * 1024 * 1024);
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  // bound stays 0 when the port cannot be taken. The members are assigned below this check, so a
  // failed start leaves the manager stopped and port_ unchanged.
  if (!server || bound == 0) return Error::New("fake-manager: cannot listen on " + addr);
  server_ = std::move(server);
  service_ = std::move(service);
  port_ = bound;
  return {};
}

void FakeManager::Stop() {
  std::lock_guard lk(server_mu_);
  if (!server_) return;
  // Cancelling first makes handlers blocked in Read return; otherwise Shutdown would wait for them
  // until its two-second deadline.
  CloseStreams();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
  // The server goes before the service, because it holds a plain pointer to it. port_ is kept for
  // the next Start.
  server_.reset();
  service_.reset();
}

int FakeManager::port() const { return port_; }

// Until a start has succeeded, port_ is 0 and the address ends in ":0". The last colon is the one
// searched for, so [::1]:0 keeps its bracketed host.
std::string FakeManager::address() const {
  std::string addr = opts_.listen;
  auto colon = addr.rfind(':');
  return addr.substr(0, colon) + ":" + std::to_string(port_);
}

Result<std::string> FakeManager::SendSchema() {
  driver::SchemaRequest req;
  // Capturing req by reference is fine because push calls the lambda before it returns.
  return state_->push(StreamKind::kSchema, req, [&](const std::string& id) { req.set_request(id); });
}

Result<std::string> FakeManager::SendStart(const std::string& config) {
  driver::StartRequest req;
  req.set_config(config);
  return state_->push(StreamKind::kStart, req, [&](const std::string& id) { req.set_request(id); });
}

// The command text is passed on as given, without checking that it is JSON.
Result<std::string> FakeManager::SendRun(const std::string& table, const std::string& device,
                                         const std::string& serial, const std::string& command) {
  driver::RunRequest req;
  req.set_tableid(table);
  req.set_id(device);
  req.set_serialno(serial);
  req.set_command(command);
  return state_->push(StreamKind::kRun, req, [&](const std::string& id) { req.set_request(id); });
}

Result<std::string> FakeManager::SendWriteTag(const std::string& table, const std::string& device,
                                              const std::string& serial,
                                              const std::string& command) {
  driver::RunRequest req;
  req.set_tableid(table);
  req.set_id(device);
  req.set_serialno(serial);
  req.set_command(command);
  return state_->push(StreamKind::kWriteTag, req,
                      [&](const std::string& id) { req.set_request(id); });
}

Result<std::string> FakeManager::SendBatchRun(const std::string& table,
                                              const std::vector<std::string>& ids,
                                              const std::string& serial,
                                              const std::string& command) {
  driver::BatchRunRequest req;
  req.set_tableid(table);
  // An empty list is allowed and sends a request with no ids.
  for (const auto& id : ids) req.add_id(id);
  req.set_serialno(serial);
  req.set_command(command);
  return state_->push(StreamKind::kBatchRun, req,
                      [&](const std::string& id) { req.set_request(id); });
}

Result<std::string> FakeManager::SendDebug(const std::string& data) {
  driver::Debug req;
  req.set_data(data);
  return state_->push(StreamKind::kDebug, req, [&](const std::string& id) { req.set_request(id); });
}

Result<std::string> FakeManager::SendHttpProxy(const std::string& type, const std::string& headers,
                                               const std::string& data) {
  driver::HttpProxyRequest req;
  req.set_type(type);
  req.set_headers(headers);
  req.set_data(data);
  return state_->push(StreamKind::kHttpProxy, req,
                      [&](const std::string& id) { req.set_request(id); });
}

// Copies the slots first, so mu is free while each slot is locked. TryCancel does not wait for the
// handlers to leave; use WaitOpenStreams(0, ...) to see them gone.
void FakeManager::CloseStreams() {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lk(state_->mu);
    for (auto& v : state_->open) slots.insert(slots.end(), v.begin(), v.end());
  }
  for (auto& s : slots) {
    std::lock_guard lk(s->mu);
    // ctx is null once serve has finished with the stream; the lock keeps the context valid during
    // the call.
    if (s->ctx) s->ctx->TryCancel();
  }
}

// Affects later openings; streams already open carry on.
void FakeManager::RefuseStream(StreamKind k, bool refuse) {
  std::lock_guard lk(state_->mu);
  state_->refused[static_cast<int>(k)] = refuse;
}

// Replaces the earlier errors too, so leaving out the argument clears them.
void FakeManager::SetHealth(Health h, std::vector<std::pair<int, std::string>> errors) {
  std::lock_guard lk(state_->mu);
  state_->health = h;
  state_->health_errors = std::move(errors);
}

void FakeManager::SetTableData(const std::string& table, const std::string& device,
                               const std::string& json) {
  std::lock_guard lk(state_->mu);
  state_->table_data[{table, device}] = json;
}

int FakeManager::openStreams() const {
  std::lock_guard lk(state_->mu);
  int n = 0;
  for (const auto& v : state_->open) n += static_cast<int>(v.size());
  return n;
}

// Waits for exactly n streams across all kinds, not at least n. Returns false if the count does
// not match by the timeout.
bool FakeManager::WaitOpenStreams(int n, Clock::duration timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] {
    int c = 0;
    for (const auto& v : state_->open) c += static_cast<int>(v.size());
    return c == n;
  });
}

// Still available after the stream closes; empty if none of this kind has been accepted.
std::multimap<std::string, std::string> FakeManager::streamMetadata(StreamKind k) const {
  std::lock_guard lk(state_->mu);
  return state_->metadata[static_cast<int>(k)];
}

// Returns at once if the result has already arrived. An empty payload gives an empty string, while
// nullopt means the timeout passed.
std::optional<std::string> FakeManager::WaitResult(const std::string& request,
                                                   Clock::duration timeout) const {
  std::unique_lock lk(state_->mu);
  if (!state_->cv.wait_for(lk, timeout, [&] { return state_->result_by_id.count(request) > 0; })) {
    return std::nullopt;
  }
  return state_->result_by_id[request];
}

std::vector<StreamResult> FakeManager::results() const {
  std::lock_guard lk(state_->mu);
  return state_->results;
}

// Counts all reports since construction, including FindTableData look-ups. To wait for one more
// after 3, pass 4.
bool FakeManager::WaitReports(size_t n, Clock::duration timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->reports.size() >= n; });
}

std::vector<Report> FakeManager::reports() const {
  std::lock_guard lk(state_->mu);
  return state_->reports;
}

int FakeManager::healthChecks() const {
  std::lock_guard lk(state_->mu);
  return state_->health_checks;
}

bool FakeManager::WaitHealthChecks(int n, Clock::duration timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->health_checks >= n; });
}

std::set<std::string> FakeManager::peers() const {
  std::lock_guard lk(state_->mu);
  return state_->peers;
}

// Streams sharing a connection have the same peer address and count once, so waiting for 2 detects
// a reconnect from a new address.
bool FakeManager::WaitPeers(size_t n, Clock::duration timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->peers.size() >= n; });
}

}  // namespace tcd::fakemgr
