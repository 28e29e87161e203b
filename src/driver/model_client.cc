#include "driver/model_client.h"

namespace tcd::driver {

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
  return m;
}

ModelClient::~ModelClient() { Stop(); }

Error ModelClient::Start() {
  const std::string& table = model_conf_->Id;
  std::map<std::string, TcpClientPtr> started;
  for (const std::string& address : device_mgr_->ListAddress()) {
    auto client = TcpClient::newClient(ctx_, model_conf_, scripts_, address,
                                       device_mgr_->GetAddressMappingDevices(address));
    if (!client.ok()) {
      logger_->Errorf("创建客户端: 设备表=%s. 创建 TCP 客户端失败, 服务器地址 '%s', %+v", table,
                      address, client.error());
      continue;
    }
    if (Error err = (*client)->start(); err.failed()) {
      logger_->Errorf("创建客户端: 设备表=%s. 启动 TCP 客户端失败, 服务器地址 '%s', %+v", table,
                      address, err);
      continue;
    }
    started[address] = *client;
  }
  std::lock_guard lk(mu_);
  clients_ = std::move(started);
  return {};
}

void ModelClient::BeginStop() {
  std::map<std::string, TcpClientPtr> clients;
  {
    std::lock_guard lk(mu_);
    clients = clients_;
  }
  for (auto& [address, client] : clients) client->close();
}

void ModelClient::Stop(std::chrono::steady_clock::time_point deadline) {
  std::map<std::string, TcpClientPtr> old;
  {
    std::lock_guard lk(mu_);
    old.swap(clients_);
  }
  // All closed first, so that they end side by side within the one deadline.
  for (auto& [address, client] : old) client->close();
  for (auto& [address, client] : old) client->shutdown(deadline);
}

TcpClientPtr ModelClient::client(const std::string& address) const {
  std::lock_guard lk(mu_);
  auto it = clients_.find(address);
  return it == clients_.end() ? nullptr : it->second;
}

Error ModelClient::SendCommand(const Context& ctx, const std::string& serial_no,
                               const std::string& table, const std::string& device_id,
                               const model::Command& command) {
  const model::Device* dev = device_mgr_->GetDeviceByDeviceId(device_id);
  if (dev == nullptr) return Error::New("未找到设备, 请确保添加设备后重启驱动");
  TcpClientPtr c = client(dev->Config.Settings.Address);
  if (!c) return Error::New("未找到设备关联的连接, 连接未建立或已断开");
  return c->sendCommand(ctx, serial_no, table, device_id, command);
}

}  // namespace tcd::driver
