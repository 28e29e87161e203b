#pragma once
// The driver binary run as a child process for the end-to-end tests: a configuration directory of
// its own (or a given one), extra environment variables, output to a file or to a pipe the test
// holds. Stopped and reaped by its PID; killed by the destructor if a test left it running.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tcd::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}
inline std::string mqttHost() { return envOr("TCD_MQTT_HOST", "127.0.0.1"); }
inline int mqttPort() { return std::stoi(envOr("TCD_MQTT_PORT", "1883")); }
inline std::string etcdEndpoint() { return envOr("TCD_ETCD_ENDPOINT", "127.0.0.1:2379"); }

/// A TCP port on 127.0.0.1 that was free a moment ago (for a listener the child opens).
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

/// Polls `pred` every 10 ms until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < end; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DriverProcess {
 public:
  /// A configuration directory of its own holding `yaml` as config.yaml.
  explicit DriverProcess(const std::string& yaml) : DriverProcess() {
    fs::create_directories(dir_ / "etc");
    std::ofstream(dir_ / "etc" / "config.yaml") << yaml;
    config_dir_ = dir_ / "etc";
  }
  /// The configuration directory `config_dir`, used as it is.
  static DriverProcess InDirectory(const fs::path& config_dir) {
    DriverProcess p;
    p.config_dir_ = config_dir;
    return p;
  }
  DriverProcess(DriverProcess&& o) noexcept
      : dir_(std::move(o.dir_)), config_dir_(std::move(o.config_dir_)), pid_(o.pid_) {
    o.pid_ = -1;
    o.dir_.clear();
  }
  ~DriverProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  /// Starts the binary with `env` ("NAME=value") added to this process's environment. Output goes
  /// to `out_fd` when given, else to a file read by Output().
  bool Spawn(const std::vector<std::string>& env = {}, int out_fd = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (dir_ / "out.log").string();
    if (out_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string bin = TCD_DRIVER_BIN;
    const std::string conf = "--config=" + config_dir_.string() + "/";
    const char* argv[] = {bin.c_str(), conf.c_str(), nullptr};
    std::vector<std::string> vars = env;
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);  // the first of a name wins
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, const_cast<char* const*>(argv), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  pid_t pid() const { return pid_; }

  /// Waits for the process to end by itself; its exit status, or nullopt on timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    std::optional<int> code;
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          pid_ = -1;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit);
    return code;
  }

  /// Sends `sig` (SIGTERM by default) and waits for the exit status.
  std::optional<int> Terminate(std::chrono::milliseconds limit = 20s, int sig = SIGTERM) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, sig);
    return WaitExit(limit);
  }

  /// Everything the process wrote to standard output and standard error (file output only).
  std::string Output() const { return readFile(dir_ / "out.log"); }

 private:
  DriverProcess() {
    dir_ = fs::temp_directory_path() /
           ("tcd-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
  }
  static inline int counter_ = 0;
  fs::path dir_;
  fs::path config_dir_;
  pid_t pid_ = -1;
};

}  // namespace tcd::e2e
