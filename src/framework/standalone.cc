#include "framework/standalone.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "common/json.h"
#include "common/trim.h"
#include "framework/api/entity.h"
#include "log/logger.h"

namespace tcd::framework {
namespace {

using namespace std::chrono_literals;

// The reload pipe: the SIGHUP handler writes a byte (async-signal-safe), the control thread reads.
int g_reload_pipe[2] = {-1, -1};

void onReloadSignal(int) {
  const int saved = errno;
  const char b = 1;
  // A full pipe already holds a request: nothing is lost by dropping this one.
  [[maybe_unused]] ssize_t n = ::write(g_reload_pipe[1], &b, 1);
  errno = saved;
}

constexpr char kStartModule[] = "启动驱动";
constexpr char kRunModule[] = "执行指令";
// How long Stop waits for the control and command threads before leaving them to the process exit.
constexpr auto kStopWait = 2s;

/// What the control thread and the command thread share; they hold it, so a Stop that gave up
/// waiting leaves nothing dangling.
struct State {
  Application* app = nullptr;
  std::shared_ptr<Driver> driver;
  StandaloneOptions opts;
  int wake_fd = -1;  // eventfd: Stop wakes the control thread

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;                              // Guarded by mu.
  std::deque<std::pair<int64_t, entity::Command>> queue;  // Guarded by mu. (line number, command)
  int running = 0;                                    // Guarded by mu. threads alive

  std::mutex out_mu;  // one answer line at a time on the output

  ~State() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void answer(int64_t line, const Result<Json>& r) {
    Json out = Json::object();
    out["line"] = line;
    out["code"] = r.ok() ? 200 : 400;
    out["error"] = r.ok() ? std::string() : r.error().Text();
    out["result"] = r.ok() ? *r : Json(nullptr);
    std::string text = out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    if (opts.output_fd < 0) return;
    // One write per line, so answers and log lines on the same descriptor do not mix mid-line.
    std::lock_guard lk(out_mu);
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(opts.output_fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  bool isStopping() {
    std::lock_guard lk(mu);
    return stopping;
  }

  // Loads the file and starts the driver with it; a bad file keeps what runs.
  void load(const char* why) {
    auto log = logger::WithContext(logger::NewModuleContext(Context(), kStartModule));
    auto text = LoadInstanceFile(opts.instance_path, opts.validate);
    if (!text.ok()) {
      log->Errorf("独立运行: 文件=%s,原因=%s. 实例文件不可用, 继续运行当前的设备表, %+v",
                  opts.instance_path, why, text.error());
      return;
    }
    if (isStopping()) return;
    // Decoded already by LoadInstanceFile; read again for the settings a start request carries.
    auto inst = DecodeJson<entity::Instance>(*text);
    if (inst.ok()) {
      if (inst->Debug.has_value()) logger::SetLevel(*inst->Debug ? 5 : 4);
      app->configCache().Refill(*inst);
      if (!inst->GroupId.empty()) Cfg.GroupID.Set(inst->GroupId);
    }
    log->Infof("独立运行: 文件=%s,原因=%s. 启动设备表", opts.instance_path, why);
    const std::vector<uint8_t> bytes(text->begin(), text->end());
    Error err;
    try {
      err = driver->Start(logger::NewModuleContext(Context(), kStartModule), *app, bytes);
    } catch (const std::exception& e) {
      err = Errorf("启动驱动失败, %s", e.what());
    }
    if (err.failed()) log->Errorf("独立运行: 文件=%s. 启动失败, %+v", opts.instance_path, err);
  }

  // One command line: "run <table> <device> <command JSON>", a JSON object with "table",
  // "device", optional "serialNo" and "command", "reload", or "help".
  void line(int64_t no, std::string_view raw) {
    std::string_view l = TrimSpace(raw);
    if (l.empty() || l[0] == '#') return;
    auto word = [&l]() {
      l = TrimSpace(l);
      const size_t sp = l.find_first_of(" \t");
      std::string_view w = l.substr(0, sp);
      l = sp == std::string_view::npos ? std::string_view() : l.substr(sp + 1);
      return std::string(w);
    };
    entity::Command cmd;
    if (l[0] == '{') {
      auto j = ParseJson(l);
      auto str = [&](const char* k) {
        auto it = j->find(k);
        return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      if (!j.ok() || !j->is_object() || str("table").empty() || str("device").empty() ||
          !j->contains("command")) {
        answer(no, Error::New("命令无效: 需要 {\"table\":..,\"device\":..,\"command\":{..}}"));
        return;
      }
      cmd.Table = str("table");
      cmd.Id = str("device");
      cmd.SerialNo = str("serialNo");
      const std::string c = (*j)["command"].dump();
      cmd.Cmd.assign(c.begin(), c.end());
    } else {
      const std::string verb = word();
      if (verb == "reload") {
        answer(no, Json(nullptr));
        wakeReload();
        return;
      }
      if (verb == "help") {
        answer(no, Json("run <table> <device> <command JSON> | {\"table\":..,\"device\":..,"
                        "\"serialNo\":..,\"command\":{..}} | reload | help"));
        return;
      }
      if (verb != "run") {
        answer(no, Errorf("未知命令 %q, 可用: run, reload, help", verb));
        return;
      }
      cmd.Table = word();
      cmd.Id = word();
      const std::string_view json = TrimSpace(l);
      if (cmd.Table.empty() || cmd.Id.empty() || json.empty()) {
        answer(no, Error::New("命令无效: run <table> <device> <command JSON>"));
        return;
      }
      cmd.Cmd.assign(json.begin(), json.end());
    }
    if (cmd.SerialNo.empty()) cmd.SerialNo = Sprintf("local-%d", no);
    {
      std::lock_guard lk(mu);
      if (!stopping && queue.size() < kMaxPendingCommands) {
        queue.emplace_back(no, std::move(cmd));
        cv.notify_all();
        return;
      }
    }
    answer(no, Errorf("命令过多: 已有 %d 条命令等待执行, 请稍后再试", static_cast<int64_t>(kMaxPendingCommands)));
  }

  void wakeReload() {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(g_reload_pipe[1], &b, 1);
  }

  // The command thread: one command at a time, in arrival order.
  void commands() {
    for (;;) {
      std::pair<int64_t, entity::Command> item;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        item = std::move(queue.front());
        queue.pop_front();
      }
      const entity::Command* cmd = &item.second;
      Context ctx = logger::NewTDMContext(logger::NewModuleContext(Context(), kRunModule), cmd->Table,
                                          cmd->Id, kRunModule);
      Result<Json> r = Json(nullptr);
      try {
        r = driver->Run(ctx, *app, *cmd);
      } catch (const std::exception& e) {
        r = Errorf("执行指令失败, %s", e.what());
      }
      answer(item.first, r);
    }
  }

  // The control thread: the first start, reload requests and the command input.
  void control() {
    load("启动");
    std::string pending;
    bool discarding = false;  // inside a line that was too long
    int64_t line_no = 0;
    int in_fd = opts.input_fd;
    char buf[65536];
    for (;;) {
      pollfd fds[3] = {{wake_fd, POLLIN, 0}, {g_reload_pipe[0], POLLIN, 0}, {in_fd, POLLIN, 0}};
      const int n = ::poll(fds, in_fd >= 0 ? 3 : 2, -1);
      if (n < 0 && errno != EINTR) {
        logger::Errorf("独立运行: 等待输入失败, %s", std::strerror(errno));
        return;
      }
      if (isStopping()) return;
      if (n <= 0) continue;
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (::read(g_reload_pipe[0], drain, sizeof drain) > 0) {
        }
        load("重新加载");
        if (isStopping()) return;
      }
      if (in_fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t got = ::read(in_fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
          // End of input (or an unreadable one): reloads still work, commands end.
          if (!pending.empty() && !discarding) line(++line_no, pending);
          in_fd = -1;
          continue;
        }
        for (ssize_t i = 0; i < got; ++i) {
          if (buf[i] != '\n') {
            if (discarding) continue;
            if (pending.size() >= kMaxCommandLine) {
              discarding = true;
              pending.clear();
              continue;
            }
            pending += buf[i];
            continue;
          }
          ++line_no;
          if (discarding) {
            answer(line_no, Errorf("命令过长: 超过 %d 字节", static_cast<int64_t>(kMaxCommandLine)));
          } else {
            line(line_no, pending);
          }
          pending.clear();
          discarding = false;
        }
      }
    }
  }
};

class StandaloneClient final : public ManagerClient {
 public:
  StandaloneClient(Application& app, std::shared_ptr<Driver> driver, StandaloneOptions opts)
      : st_(std::make_shared<State>()) {
    st_->app = &app;
    st_->driver = std::move(driver);
    st_->opts = std::move(opts);
  }
  ~StandaloneClient() override { Stop(); }

  void Start() override {
    InstallReloadSignal();
    st_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (st_->wake_fd < 0) {
      logger::Errorf("独立运行: 无法创建事件描述符, %s", std::strerror(errno));
      return;
    }
    if (st_->opts.input_fd >= 0) {
      // Non-blocking, so the control thread never sits in a read that Stop cannot end.
      const int fl = ::fcntl(st_->opts.input_fd, F_GETFL);
      if (fl >= 0) ::fcntl(st_->opts.input_fd, F_SETFL, fl | O_NONBLOCK);
    }
    spawn([](State& s) { s.control(); });
    spawn([](State& s) { s.commands(); });
  }

  void Stop() override {
    {
      std::lock_guard lk(st_->mu);
      if (st_->stopping) return;
      st_->stopping = true;
      st_->cv.notify_all();
    }
    if (st_->wake_fd >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(st_->wake_fd, &one, sizeof one);
    }
    // A command still in the driver ends soon after the driver's Stop; if not, the process exit
    // takes the threads with it.
    std::unique_lock lk(st_->mu);
    st_->cv.wait_for(lk, kStopWait, [&] { return st_->running == 0; });
  }

 private:
  void spawn(void (*fn)(State&)) {
    {
      std::lock_guard lk(st_->mu);
      ++st_->running;
    }
    try {
      std::thread([st = st_, fn] {
        fn(*st);
        std::lock_guard lk(st->mu);
        --st->running;
        st->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      std::lock_guard lk(st_->mu);
      --st_->running;
      logger::Errorf("独立运行: 无法创建线程, %s", e.what());
    }
  }

  std::shared_ptr<State> st_;
};

}  // namespace

void InstallReloadSignal() {
  static const bool installed = [] {
    if (::pipe2(g_reload_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = onReloadSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
    return true;
  }();
  (void)installed;
}

Result<std::string> LoadInstanceFile(const std::string& path,
                                     const std::function<Error(std::string_view)>& validate) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errorf("读取实例文件失败, %s: %s", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Errorf("读取实例文件失败, %s 不是普通文件", path);
  if (static_cast<size_t>(st.st_size) > kMaxInstanceFile) {
    return Errorf("读取实例文件失败, %s 超过 %d 字节", path, static_cast<int64_t>(kMaxInstanceFile));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("读取实例文件失败, %s: %s", path, std::strerror(errno));
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  // Bounded even when the file grows while it is read.
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxInstanceFile) {
      return Errorf("读取实例文件失败, %s 超过 %d 字节", path, static_cast<int64_t>(kMaxInstanceFile));
    }
  }
  if (in.bad()) return Errorf("读取实例文件失败, %s", path);
  Result<entity::Instance> inst = Error::New("");
  try {
    inst = DecodeJson<entity::Instance>(text);
  } catch (const std::exception& e) {
    inst = Error::New(e.what());
  }
  if (!inst.ok()) return Errorf("解析驱动配置失败, %+v", inst.error());
  if (validate) {
    if (Error err = validate(text); err.failed()) return Errorf("解析驱动配置失败, %+v", err);
  }
  return text;
}

ManagerClientFactory StandaloneClientFactory(StandaloneOptions opts) {
  return [opts = std::move(opts)](Application& app, std::shared_ptr<Driver> driver) -> std::unique_ptr<ManagerClient> {
    return std::make_unique<StandaloneClient>(app, std::move(driver), opts);
  };
}

}  // namespace tcd::framework
