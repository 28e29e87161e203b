// The metrics and health listener of the real driver binary: a live /metrics checked by promtool,
// counters that follow frames, errors, reconnections and commands of a loopback device, /readyz
// following a broker of the test's own that is stopped and started again, and the start refused
// for a taken port or a bad value.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "e2e/driver_process.h"
#include "fake-manager/fake_manager.h"
#include "support/device_server.h"

namespace tcd {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

// Prefixes the payload with its length as two bytes, high byte first, which is what the split
// handler in instanceFor reads. For "not json" (8 bytes) the prefix is 00 08 and the result is 10
// bytes long. The length is cut to 16 bits, so a payload above 65535 bytes would carry a wrong
// prefix.
std::string frame(const std::string& payload) {
  std::string out;
  out.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(payload.size() & 0xff));
  return out + payload;
}

// A table id with a quote and a backslash, so the scrape carries escaped label values.
const char kTable[] = "t\"m\\1";

// Builds one table with one device whose customID is "A", the id that the test frames carry. The
// command handler returns the three bytes of 'cmd' with no length prefix, and the counter test
// relies on that size. The parse handler throws on a payload that is not JSON, which is how the
// test provokes a parse error.
std::string instanceFor(const std::string& address) {
  Json inst = {
      {"id", "metrics-instance"},
      {"tables",
       Json::array({{{"id", kTable},
                     {"device",
                      {{"tags", Json::array({{{"id", "temperature"}, {"name", "温度"}}})},
                       {"settings",
                        {{"address", address},
                         {"bufferSize", 1024},
                         {"reconnectInterval", 1},
                         {"splitHandler",
                          "var split = createFixedLengthSplitFn(2, 'big');\n"
                          "function handler(client, data) { return split(client, data); }"},
                         {"parseHandler",
                          "function handler(client, data) {\n"
                          "  if (data.length === 0) return [];\n"
                          "  var m = JSON.parse(data.toString());\n"
                          "  return [{id: m.id, values: m.values}];\n"
                          "}"},
                         {"connectionHandler", "function handler(client, state, ids) {}"},
                         {"commandHandler",
                          "function handler(client, serialNo, table, deviceId, command) {\n"
                          "  return Buffer.from('cmd');\n"
                          "}"},
                         {"timers", Json::array({{{"enabled", true}, {"interval", 1},
                                                  {"script", "function handler(client, ids) {}"}}})}}}}},
                     {"devices", Json::array({{{"id", "dev-a"}, {"device", {{"settings", {{"customID", "A"}}}}}}})}}})}};
  return inst.dump();
}

// The broker port is a parameter so that a test can choose between the shared broker and one it
// can stop. The metrics port is written as a quoted YAML string, the same form the refused-start
// cases use.
std::string yamlFor(int manager_port, int mqtt_port, int metrics_port) {
  std::ostringstream y;
  // The process id in the project name keeps simultaneous runs apart on the shared broker.
  y << "serviceId: metrics-e2e\nproject: m" << ::getpid() << "\n"
    << "driver: {id: tcp-client, name: TCP-Client}\n"
    << "driverGrpc: {host: 127.0.0.1, port: " << manager_port << ", waitTime: 1s}\n"
    << "log: {level: 4, format: text, output: stdout}\n"
    << "mq:\n  type: mqtt\n  mqtt: {host: 127.0.0.1, port: " << mqtt_port << "}\n"
    << "grpcClient: {etcdConfig: /tcd-e2e/none.json}\n"
    << "etcd: {endpoints: [\"" << etcdEndpoint() << "\"]}\n"
    << "metrics: {host: 127.0.0.1, port: \"" << metrics_port << "\"}\n";
  return y.str();
}

/// One sample's value from a scrape (nullopt when the series is missing).
std::optional<double> value(const std::string& scrape, const std::string& series) {
  // The trailing space makes the series match up to its end: a series asked for without labels
  // does not match one that continues with "{" or with a longer name.
  const std::string key = series + " ";
  size_t pos = 0;
  while ((pos = scrape.find(key, pos)) != std::string::npos) {
    // A match counts only at the start of a line, because HELP and TYPE comment lines also hold
    // the metric name followed by a space. stod reads the number and stops at the line end, so the
    // rest of the scrape after it does no harm.
    if (pos == 0 || scrape[pos - 1] == '\n') return std::stod(scrape.substr(pos + key.size()));
    pos += key.size();
  }
  return std::nullopt;
}

class Scraper {
 public:
  // Short timeouts keep one stuck request from using up the whole limit of an eventually() loop,
  // which checks its deadline only between polls.
  explicit Scraper(int port) : cli_("127.0.0.1", port) {
    cli_.set_connection_timeout(2, 0);
    cli_.set_read_timeout(5, 0);
  }
  // A failed request or a status other than 200 gives an empty string. value() then finds no
  // series, so a polling loop simply tries again while the driver is still starting.
  std::string metrics() {
    auto r = cli_.Get("/metrics");
    return r && r->status == 200 ? r->body : std::string();
  }
  /// The status and body of `path` (0 when the listener did not answer).
  std::pair<int, std::string> get(const std::string& path) {
    auto r = cli_.Get(path);
    if (!r) return {0, ""};
    return {r->status, r->body};
  }

 private:
  httplib::Client cli_;
};

/// Runs a command line with `input` on its standard input; its exit status and output.
std::pair<int, std::string> run(const std::string& cmd, const std::string& input) {
  const fs::path in = fs::temp_directory_path() / ("tcd-metrics-in-" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(in) << input;
  std::string out;
  // popen gives a pipe in one direction only, so the input comes from a file and the pipe carries
  // the output. Standard error is merged in, so a failing command's message ends up in the
  // returned text.
  FILE* p = ::popen((cmd + " < " + in.string() + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  fs::remove(in);
  // A command the shell cannot find ends with status 127, and a shell killed by a signal gives -1,
  // so neither passes for success.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

/// A mosquitto of the test's own on 127.0.0.1 (the shared one is never stopped).
class OwnBroker {
 public:
  // The port is picked once and kept across Stop and Start, so a driver configured with it can
  // reach the restarted broker.
  OwnBroker() : port_(freePort()) {
    dir_ = fs::temp_directory_path() / ("tcd-metrics-mqtt-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                                           << "persistence false\nlog_dest none\n";
  }
  // The broker is stopped and reaped before its directory is removed.
  ~OwnBroker() {
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool Start() {
    const std::string conf = (dir_ / "mosquitto.conf").string();
    const char* argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
    if (posix_spawnp(&pid_, "mosquitto", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      pid_ = -1;
      return false;
    }
    // A successful spawn says nothing about the listener yet, so this connects until the port
    // accepts. Each attempt uses a new socket, and false comes back if 10 seconds pass without
    // success.
    return eventually([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      return up;
    }, 10s);
  }
  // Waits until the process has been reaped, so its listening socket is closed before Start binds
  // the same port again. Resetting pid_ makes a second call harmless, such as the one from the
  // destructor.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int port() const { return port_; }

 private:
  fs::path dir_;
  int port_;
  pid_t pid_ = -1;
};

TEST(MetricsTest, LiveScrapePassesPromtoolAndCountersFollowTheDevice) {
  testing::DeviceServer device([](testing::DeviceServer& d, size_t index) {
    if (index > 0) return;
    d.Send(frame(R"({"id":"A","values":{"temperature":21.5}})"));
    d.Send(frame(R"({"id":"A","values":{"temperature":22.5}})"));
    d.Send(frame("not json"));  // the parse handler throws
  });
  fakemgr::Options mo;
  mo.instance = instanceFor(device.address());
  fakemgr::FakeManager mgr(mo);
  ASSERT_TRUE(mgr.Start().ok());

  const int port = freePort();
  DriverProcess driver(yamlFor(mgr.port(), mqttPort(), port));
  ASSERT_TRUE(driver.Spawn());
  Scraper s(port);

  const std::string conn = std::string("{table=\"t\\\"m\\\\1\",address=\"") + device.address() + "\"";
  auto has = [&](const std::string& scrape, const std::string& series, double at_least) {
    auto v = value(scrape, series);
    return v && *v >= at_least;
  };
  std::string m;
  ASSERT_TRUE(eventually([&] {
    m = s.metrics();
    return has(m, "tcd_parse_errors_total" + conn + "}", 1) && has(m, "tcd_points_written_total" + conn + "}", 2);
  }, 30s)) << m << driver.Output();
  EXPECT_EQ(value(m, "tcd_frames_total" + conn + "}"), 3);
  EXPECT_EQ(value(m, "tcd_connection_state" + conn + "}"), 2);
  EXPECT_EQ(value(m, "tcd_connections_total" + conn + "}"), 1);
  const size_t sent = frame(R"({"id":"A","values":{"temperature":21.5}})").size() * 2 + frame("not json").size();
  EXPECT_EQ(value(m, "tcd_bytes_read_total" + conn + "}"), static_cast<double>(sent));
  EXPECT_GE(value(m, "tcd_handler_calls_total" + conn + ",runtime=\"split\"}").value_or(0), 3);  // one per frame
  EXPECT_EQ(value(m, "tcd_handler_errors_total" + conn + ",runtime=\"parse\"}"), 1);
  EXPECT_EQ(value(m, "tcd_handler_calls_total" + conn + ",runtime=\"connection\"}"), 1);

  // The device ends the connection: counted as an orderly end, then a new connection.
  device.Close();
  ASSERT_TRUE(eventually([&] {
    m = s.metrics();
    return has(m, "tcd_connections_total" + conn + "}", 2) &&
           has(m, "tcd_handler_calls_total" + conn + ",runtime=\"connection\"}", 3);  // true, false, true
  }, 30s)) << m;
  EXPECT_EQ(value(m, "tcd_disconnections_total" + conn + ",reason=\"eof\"}"), 1);
  EXPECT_GE(value(m, "tcd_connection_attempts_total" + conn + "}").value_or(0), 2);

  // A command through the manager: its bytes and its result are counted.
  auto cmd = mgr.SendRun(kTable, "dev-a", "m-1", R"({"name":"relay","ops":[{"value":1}]})");
  ASSERT_TRUE(cmd.ok());
  ASSERT_TRUE(mgr.WaitResult(*cmd, 20s).has_value());
  ASSERT_TRUE(eventually([&] {
    m = s.metrics();
    return has(m, "tcd_commands_total" + conn + ",result=\"success\"}", 1) &&
           has(m, "tcd_timer_runs_total" + conn + "}", 1);
  }, 20s)) << m;
  EXPECT_EQ(value(m, "tcd_bytes_written_total" + conn + "}"), 3);
  EXPECT_GE(value(m, "tcd_points_published_total{broker=\"mqtt\"}").value_or(0), 2);
  EXPECT_GE(value(m, "tcd_publish_duration_seconds_count{broker=\"mqtt\"}").value_or(0), 2);
  // parse, command (built at the first command) and timer; the split program is answered by its
  // built-in splitter and the connection handler does nothing, so neither has a runtime
  EXPECT_GE(value(m, "tcd_script_runtimes").value_or(0), 3);
  EXPECT_TRUE(eventually([&] { return value(s.metrics(), "tcd_manager_streams_open") == 7; }, 20s));

  // The whole live scrape passes the format's own checker.
  m = s.metrics();
  auto [rc, out] = run("promtool check metrics", m);
  EXPECT_EQ(rc, 0) << out << "\n" << m;

  auto [hs, hb] = s.get("/healthz");
  EXPECT_EQ(hs, 200);
  EXPECT_EQ(ParseJson(hb).value()["alive"], true);

  EXPECT_EQ(driver.Terminate(), 0) << driver.Output();
}

TEST(MetricsTest, ReadinessFollowsTheBrokerAndTheDeviceConnection) {
  OwnBroker broker;
  ASSERT_TRUE(broker.Start());
  testing::DeviceServer device;
  fakemgr::Options mo;
  mo.instance = instanceFor(device.address());
  fakemgr::FakeManager mgr(mo);
  ASSERT_TRUE(mgr.Start().ok());

  const int port = freePort();
  DriverProcess driver(yamlFor(mgr.port(), broker.port(), port));
  ASSERT_TRUE(driver.Spawn());
  Scraper s(port);
  std::pair<int, std::string> r;
  // Ready once the table has started and its connection is up (before the start request there
  // is no connection to wait for).
  ASSERT_TRUE(eventually([&] {
    // The body is parsed only after a 200, since get() returns an empty body while the listener is
    // not answering yet.
    r = s.get("/readyz");
    return r.first == 200 && ParseJson(r.second).value()["connections"]["total"] == 1;
  }, 30s)) << r.second << driver.Output();

  broker.Stop();
  // The lambda stores each answer in r, so the body examined next belongs to the very response
  // that had status 503.
  ASSERT_TRUE(eventually([&] { return (r = s.get("/readyz")).first == 503; }, 30s)) << r.second;
  Json body = ParseJson(r.second).value();
  EXPECT_EQ(body["broker"]["ready"], false) << r.second;
  EXPECT_EQ(body["broker"]["state"], "disconnected") << r.second;
  // The manager still being ready shows that the lost broker alone is enough for a 503.
  EXPECT_EQ(body["manager"]["ready"], true) << r.second;
  EXPECT_EQ(s.get("/healthz").first, 200);  // alive all the same

  // The broker returns on its old port and the driver is not restarted, so readiness can come back
  // only if the driver reconnects by itself.
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(eventually([&] { return (r = s.get("/readyz")).first == 200; }, 40s)) << r.second;

  // The device server goes away for good: once the connection has been down for longer than its
  // reconnect interval (1 s) and the grace, the connection is named as not ready.
  device.StopListening();
  device.Close();
  ASSERT_TRUE(eventually([&] { return (r = s.get("/readyz")).first == 503; }, 30s)) << r.second;
  body = ParseJson(r.second).value();
  EXPECT_EQ(body["broker"]["ready"], true) << r.second;
  // The JSON body is compared with the plain table id, because parsing has already undone its
  // escaping, unlike the label text in the scrape.
  EXPECT_EQ(body["connections"]["notReady"][0]["table"], kTable) << r.second;
  EXPECT_EQ(body["connections"]["notReady"][0]["state"], "connecting") << r.second;

  EXPECT_EQ(driver.Terminate(), 0) << driver.Output();
}

TEST(MetricsTest, ATakenPortOrABadValueRefusesTheStart) {
  // freePort closes its socket again, so the port is bound and listened on here to keep it
  // occupied while the driver tries to open it.
  const int taken = freePort();
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(taken));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  // Everything but the metrics section, which each case appends. No fake manager or device runs in
  // this test, as the driver is expected to exit during start-up.
  const std::string base = "serviceId: s1\ndriver: {id: d1, name: n1}\nlog: {format: text}\n"
                           "driverGrpc: {host: 127.0.0.1, port: 1}\n"
                           "grpcClient: {etcdConfig: /tcd-e2e/none.json}\n"
                           "etcd: {endpoints: [\"" + etcdEndpoint() + "\"]}\n"
                           "mq: {mqtt: {host: " + mqttHost() + ", port: " + std::to_string(mqttPort()) + "}}\n";
  struct Case {
    std::string name, metrics, want;
  };
  // Each wanted text names the cause, so an exit for some other reason does not pass. 70000 is a
  // valid number but above the highest TCP port, 65535.
  for (const auto& c : std::vector<Case>{
           {"port taken", "{host: 127.0.0.1, port: \"" + std::to_string(taken) + "\"}", "Address already in use"},
           {"port not a number", "{host: 127.0.0.1, port: \"nine\"}", "'metrics.port'"},
           {"port out of range", "{host: 127.0.0.1, port: \"70000\"}", "'metrics.port'"},
           {"host not an address", "{host: metrics.example, port: \"9464\"}", "'metrics.host'"},
       }) {
    SCOPED_TRACE(c.name);
    // Every case gets a new directory and log, so the text searched for cannot come from an
    // earlier case.
    DriverProcess driver(base + "metrics: " + c.metrics + "\n");
    ASSERT_TRUE(driver.Spawn());
    // A driver that starts in spite of the bad setting makes WaitExit time out with nullopt, which
    // is not equal to 1; the destructor then kills it.
    EXPECT_EQ(driver.WaitExit(30s), 1) << driver.Output();
    EXPECT_NE(driver.Output().find(c.want), std::string::npos) << driver.Output();
  }
  ::close(holder);
}

}  // namespace
}  // namespace tcd
