#include "driver/model_client.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "common/duration.h"
#include "script/engine.h"

namespace tcd::driver {

namespace {

using Clock = std::chrono::steady_clock;

// Clients built at once, process-wide: building is CPU work (script runtimes), so more builders
// than cores would only make each of them slower.
int buildWorkers() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n == 0 ? 2 : static_cast<int>(n), 1, 4);
}

}  // namespace

/// The clients of one table and their building. The pool's workers hold it while they build
/// one of its addresses, so it outlives a ModelClient that gave up waiting for them.
struct TableBuild {
  std::shared_ptr<ClientContext> ctx;
  std::shared_ptr<const model::Model> model;
  std::shared_ptr<const script::Scripts> scripts;
  std::shared_ptr<const DeviceMgr> devices;
  logger::LoggerPtr log;

  std::mutex mu;
  std::condition_variable cv;                   // `building` fell, or the queue was emptied
  std::deque<std::string> pending;              // Guarded by mu: addresses still to build.
  std::map<std::string, TcpClientPtr> clients;  // Guarded by mu.
  int building = 0;      // Guarded by mu: addresses taken by a worker and not yet done.
  uint64_t generation = 0;  // Guarded by mu: one per Start, so a stale worker never registers.
  bool stopped = true;   // Guarded by mu.
  size_t started = 0, failed = 0;  // Guarded by mu: of the current generation.
  Clock::time_point began;         // Guarded by mu.

  bool done() const { return pending.empty() && building == 0; }  // under mu

  /// The next address to build and its generation; false when none is left.
  bool take(std::string& address, uint64_t& gen) {
    std::lock_guard lk(mu);
    if (stopped || pending.empty()) return false;
    address = std::move(pending.front());
    pending.pop_front();
    gen = generation;
    ++building;
    return true;
  }

  /// Builds, registers and starts the client of `address`. A client is registered before it
  /// starts, so a Stop that comes meanwhile sees it and closes it; one that finished after its
  /// table stopped is closed and waited for here, before `building` falls, so Stop's wait on
  /// `building` covers its threads too.
  void buildOne(const std::string& address, uint64_t gen) {
    const std::string& table = model->Id;
    auto made = TcpClient::newClient(ctx, model, scripts, address,
                                     devices->GetAddressMappingDevices(address));
    bool ok = false;
    if (!made.ok()) {
      log->Errorf("创建客户端: 设备表=%s. 创建 TCP 客户端失败, 服务器地址 '%s', %+v", table, address,
                  made.error());
    } else {
      TcpClientPtr client = *made;
      bool live = false;
      {
        std::lock_guard lk(mu);
        live = !stopped && gen == generation;
        if (live) clients[address] = client;
      }
      if (live) {
        if (Error err = client->start(); err.failed()) {
          log->Errorf("创建客户端: 设备表=%s. 启动 TCP 客户端失败, 服务器地址 '%s', %+v", table,
                      address, err);
          std::lock_guard lk(mu);
          auto it = clients.find(address);
          if (it != clients.end() && it->second == client) clients.erase(it);
        } else {
          ok = true;
          std::lock_guard lk(mu);
          live = !stopped && gen == generation;
        }
      }
      if (!live) client->close();  // the table stopped meanwhile
      // Dropping the handle here shuts a closed client down (bounded by kStopTimeout).
    }
    bool finished = false;
    int64_t n_started = 0, n_failed = 0;
    Clock::duration took{};
    {
      std::lock_guard lk(mu);
      --building;
      if (gen == generation) {
        ++(ok ? started : failed);
        finished = done() && !stopped;
        n_started = static_cast<int64_t>(started);
        n_failed = static_cast<int64_t>(failed);
        took = Clock::now() - began;
      }
      cv.notify_all();
    }
    if (finished) {
      log->Infof("创建客户端: 设备表=%s. %d 个 TCP 客户端已启动, %d 个失败, 用时 %s", table, n_started,
                 n_failed, FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(took)));
    }
  }
};

namespace {

/// Builds the clients of every table that was started, a few at a time, round-robin over the
/// tables. Workers are started on demand (at most buildWorkers()) and end when nothing is queued.
class BuildPool {
 public:
  /// Never destroyed: a worker left behind at exit never sees a destroyed pool.
  static BuildPool& Get() {
    static BuildPool* pool = new BuildPool();
    return *pool;
  }

  /// Queues the pending addresses of `b` (b->mu not held by the caller).
  void Add(const std::shared_ptr<TableBuild>& b) {
    size_t queued = 0;
    std::lock_guard lk(mu_);
    builds_.push_back(b);
    for (const auto& t : builds_) {
      std::lock_guard tl(t->mu);
      queued += t->pending.size();
    }
    while (workers_ < max_workers_ && static_cast<size_t>(workers_) < queued) {
      try {
        // Each worker on its own isolate lane: two workers filling one shared isolate would
        // take turns on its lock and build no faster than one.
        const int lane = next_lane_;
        next_lane_ = (next_lane_ + 1) % script::Engine::kIsolateLanes;
        std::thread([this, lane] {
          script::Engine::SetIsolateLane(lane);
          work();
        }).detach();
      } catch (const std::exception& e) {
        // The workers that run build everything in turn; with none, the queue waits for the
        // next Add (Stop empties it either way).
        logger::Errorf("创建客户端: 无法启动创建连接的线程, %s", std::string(e.what()));
        break;
      }
      ++workers_;
    }
  }

 private:
  BuildPool() = default;

  void work() {
    for (;;) {
      std::shared_ptr<TableBuild> b;
      std::string address;
      uint64_t gen = 0;
      {
        std::lock_guard lk(mu_);
        while (!builds_.empty()) {
          b = std::move(builds_.front());
          builds_.pop_front();
          if (b->take(address, gen)) {
            builds_.push_back(b);  // its next address after the other tables' next ones
            break;
          }
          b.reset();
        }
        if (!b) {
          --workers_;
          return;
        }
      }
      b->buildOne(address, gen);
    }
  }

  std::mutex mu_;
  std::deque<std::shared_ptr<TableBuild>> builds_;  // Guarded by mu_: tables that may have work.
  int workers_ = 0;                                 // Guarded by mu_.
  int next_lane_ = 0;                               // Guarded by mu_.
  const int max_workers_ = buildWorkers();
};

}  // namespace


Result<std::shared_ptr<ModelClient>> ModelClient::NewModelClient(const Context& ctx,
                                                                 framework::App* app,
                                                                 ApiClientPtr api_client,
                                                                 model::Model table) {
  const model::Settings& s = table.Config.Settings;
  script::HandlerSources sources{s.ParseScript, s.SplitScript, s.CommandScript,
                                 s.ConnectionScript, {}};
  for (const model::TimerConfig& t : s.Timers) sources.timers.push_back({t.Script, t.Enabled});
  auto scripts = script::CompileScripts(sources);
  if (!scripts.ok()) return scripts.error();

  std::shared_ptr<ModelClient> m(new ModelClient());
  m->scripts_ = std::make_shared<const script::Scripts>(std::move(scripts).value());
  m->script_ctx_ = std::make_shared<script::ManagedContext>();
  m->model_conf_ = std::make_shared<const model::Model>(std::move(table));
  m->device_mgr_ = std::make_shared<const DeviceMgr>(m->model_conf_);
  m->logger_ = logger::WithContext(
      logger::NewModuleContext(logger::NewTableContext(ctx, m->model_conf_->Id), "TCP客户端"));
  m->ctx_ = std::make_shared<ClientContext>(ctx, m->script_ctx_, m->device_mgr_, app,
                                            std::move(api_client));
  m->build_ = std::make_shared<TableBuild>();
  m->build_->ctx = m->ctx_;
  m->build_->model = m->model_conf_;
  m->build_->scripts = m->scripts_;
  m->build_->devices = m->device_mgr_;
  m->build_->log = m->logger_;
  return m;
}

ModelClient::~ModelClient() { Stop(); }

Error ModelClient::Start() {
  Stop();  // a second Start builds from scratch
  std::vector<std::string> addresses = device_mgr_->ListAddress();
  {
    std::lock_guard lk(build_->mu);
    ++build_->generation;
    build_->stopped = false;
    build_->pending.assign(addresses.begin(), addresses.end());
    build_->started = build_->failed = 0;
    build_->began = Clock::now();
  }
  if (!addresses.empty()) BuildPool::Get().Add(build_);
  return {};
}

bool ModelClient::WaitBuilt(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lk(build_->mu);
  return build_->cv.wait_until(lk, deadline, [&] { return build_->done(); });
}

void ModelClient::BeginStop() {
  std::map<std::string, TcpClientPtr> clients;
  {
    std::lock_guard lk(build_->mu);
    build_->stopped = true;
    build_->pending.clear();
    clients = build_->clients;
  }
  for (auto& [address, client] : clients) client->close();
}

std::map<std::string, TcpClientPtr> ModelClient::Stop(std::chrono::steady_clock::time_point deadline) {
  std::map<std::string, TcpClientPtr> old;
  {
    std::lock_guard lk(build_->mu);
    build_->stopped = true;
    build_->pending.clear();
    old.swap(build_->clients);
  }
  // All closed first, so that they end side by side within the one deadline.
  for (auto& [address, client] : old) client->close();
  for (auto& [address, client] : old) client->shutdown(deadline);
  // Clients being built right now are closed and waited for by their builder.
  std::unique_lock lk(build_->mu);
  if (!build_->cv.wait_until(lk, deadline, [&] { return build_->building == 0; })) {
    logger_->Errorf("停止连接: 设备表=%s. %d 个连接仍在创建, 不再等待", model_conf_->Id,
                    static_cast<int64_t>(build_->building));
  }
  return old;
}

TcpClientPtr ModelClient::client(const std::string& address) const {
  std::lock_guard lk(build_->mu);
  auto it = build_->clients.find(address);
  return it == build_->clients.end() ? nullptr : it->second;
}

Error ModelClient::SendCommand(const Context& ctx, const std::string& serial_no,
                               const std::string& table, const std::string& device_id,
                               const model::Command& command) {
  const model::Device* dev = device_mgr_->GetDeviceByDeviceId(device_id);
  if (dev == nullptr) return Error::New("未找到设备, 请确保添加设备后重启驱动");
  TcpClientPtr c = client(dev->Config.Settings.Address);
  if (!c) return Error::New("未找到设备关联的连接, 连接未建立或已断开");
  return metrics::CountCommand(c->metrics(), c->sendCommand(ctx, serial_no, table, device_id, command));
}

}  // namespace tcd::driver
