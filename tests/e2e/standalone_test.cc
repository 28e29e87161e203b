// The binary without a driver manager: standalone mode (--instance FILE) against a loopback
// device and the shared mosquitto, with commands on its standard input and reloads on SIGHUP;
// the script workbench (`try`) over hex input and over a capture that a live connection wrote.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "e2e/driver_process.h"
#include "mq/config.h"
#include "mq/mq.h"
#include "support/device_server.h"

namespace tcd {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

/// One length byte, then the payload.
std::string frame(const std::string& payload) { return std::string(1, static_cast<char>(payload.size())) + payload; }

// Returns undefined until the whole frame is buffered, so a partial read produces no frame. With a
// 16-byte payload data[0] is 16: the package starts at 1, after the length byte, is 16 long, and
// the next frame begins at 17.
const char* kSplit =
    "function handler(client, data) {\n"
    "  if (data.length < 1 || data.length < 1 + data[0]) return undefined;\n"
    "  return {package: {start: 1, length: data[0], next: 1 + data[0]}};\n"
    "}";

// `scale` multiplies the value "v", so a reload that changes it shows in the published value.
std::string parseScript(int scale) {
  // An empty buffer returns an empty list first, because JSON.parse of an empty string would
  // throw. The time is fixed so that the published text can be compared exactly; with scale 100 an
  // input of 9 becomes 900.
  return "function handler(client, data) {\n"
         "  if (data.length === 0) return [];\n"
         "  var m = JSON.parse(data.toString());\n"
         "  return [{id: m.id, time: 1700000000000, values: {v: m.v * " +
         std::to_string(scale) + "}}];\n}";
}

// The settings of the table and of its device are separate: the scripts and the address sit on the
// table, while the device adds customID "A". Frames therefore carry "A" and the values appear
// under dev-a. The command handler joins the id it is handed with the command name, which shows on
// the wire which id that was.
std::string instanceJson(const std::string& table, const std::string& address, int scale) {
  Json inst = {
      {"id", "standalone"},
      {"tables",
       Json::array({{{"id", table},
                     {"device",
                      {{"tags", Json::array({{{"id", "v"}, {"name", "值"}}})},
                       {"settings",
                        {{"address", address},
                         {"bufferSize", 64},
                         {"reconnectInterval", 1},
                         {"splitHandler", kSplit},
                         {"parseHandler", parseScript(scale)},
                         {"connectionHandler", "function handler(client, state, ids) {}"},
                         {"commandHandler",
                          "function handler(client, serialNo, table, deviceId, command) {\n"
                          "  return Buffer.from(deviceId + ':' + command.name);\n}"}}}}},
                     {"devices", Json::array({{{"id", "dev-a"}, {"device", {{"settings", {{"customID", "A"}}}}}}})}}})}};
  return inst.dump(2);
}

// The log goes to standard error because standard output carries the command answers, and
// Child::ReadLine would otherwise take log lines for answers.
std::string yamlFor(const std::string& project) {
  std::ostringstream y;
  y << "serviceId: standalone-test\n"
    << "project: " << project << "\n"
    << "driver: {id: tcp-client, name: TCP-Client}\n"
    << "log: {level: 4, format: text, output: stderr}\n"
    << "mq:\n  type: mqtt\n  mqtt: {host: " << mqttHost() << ", port: " << mqttPort()
    << ", username: e2e, password: e2e-not-a-secret}\n";
  return y.str();
}

// Collects everything published to a subscription and never clears it, so a check can match an old
// message. That is why each step of a test sends a value not used before, such as 7, then 8, then
// 900.
struct Inbox {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;  // Guarded by mu.

  mq::Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>&, const std::string& payload) {
      std::lock_guard lock(mu);
      got.emplace_back(topic, payload);
    };
  }
  /// Whether a message on `topic` has a payload containing `part`.
  bool has(const std::string& topic, const std::string& part) {
    std::lock_guard lock(mu);
    for (const auto& [t, p] : got) {
      // This is a substring match, so `"v":7` would also be found in `"v":70`. Values used in one
      // test must not be prefixes of each other.
      if (t == topic && p.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

/// The binary as a child with its own pipes: commands in, answers out, log lines to a file.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    // Process id plus counter keeps the directories of several children, and of test runs side by
    // side, apart.
    dir_ = fs::temp_directory_path() / ("tcd-standalone-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter_++));
    fs::create_directories(dir_);
    int in[2], out[2];
    // On failure pid_ stays -1, so running() is false and the caller stops there.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both pipes are opened close-on-exec, and the duplicates made here lose that flag. The child
    // thus keeps just its descriptors 0 and 1 and no copy of the parent's ends; with a copy of the
    // input's write end it would never see end of input.
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    const std::string log = (dir_ / "err.log").string();
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv_s{TCD_DRIVER_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers refer into the strings of argv_s, which must not change or go away before
    // posix_spawn has run. The list ends with a null pointer, as exec requires; envp below is
    // built the same way.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The test's variables come before the inherited ones, so a lookup that takes the first match,
    // as getenv in glibc does, finds the test's value when a name occurs twice.
    std::vector<std::string> vars = env;
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    // posix_spawn returns an error number and may leave the pid unspecified on failure, so pid_ is
    // set back to -1 to keep the destructor from signalling some other process.
    if (posix_spawn(&pid_, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    // The parent then closes the two ends the child uses. If it kept out[1], reading from out[0]
    // would never reach end of file after the child's exit, and Finish would run to its limit.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    // Wait sets pid_ to -1 once it has collected the child, so a process that has already ended is
    // not signalled here. A child left over from a failed assertion is killed and reaped.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    // The error_code overload is used because an exception leaving a destructor would terminate
    // the test program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The pipe is blocking, so a line larger than its capacity waits here until the child reads. The
  // assertion leaves just this function; the calling test goes on.
  void Write(const std::string& line) { ASSERT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size())); }
  // Gives the child end of input. Setting in_ to -1 afterwards keeps the destructor from closing
  // the same number twice.
  void CloseInput() {
    ::close(in_);
    in_ = -1;
  }
  /// Standard error so far (the log).
  std::string Log() const { return readFile(dir_ / "err.log"); }
  /// The next line of standard output within `limit`, or nullopt.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 100000; ++i) {
      // The buffer is searched before the clock is checked, so a line that has already arrived is
      // returned even when the limit has passed. One read may bring several lines; the rest stays
      // in buf_ for the next call.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A time-out or an interrupted poll goes back to the top, where the remaining time is worked
      // out again, so interruptions do not extend the limit.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = ::read(out_, b, sizeof b);
      // At end of file an unfinished last line is not returned; it stays in buf_, where Finish
      // picks it up.
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
    return std::nullopt;
  }
  /// Everything on standard output until the process ends (at most `limit`), and its status.
  std::pair<std::string, std::optional<int>> Finish(std::chrono::milliseconds limit = 60s) {
    // Starts with what ReadLine has read but not handed out. Output is drained before the exit
    // status is awaited, because a child that writes more than the pipe holds would block and
    // never exit.
    std::string all = buf_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 1000000 && std::chrono::steady_clock::now() < end; ++i) {
      pollfd p{out_, POLLIN, 0};
      // Waits in slices of 100 ms so that the loop condition gets to check the deadline even when
      // the child is silent.
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[4096];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) break;
      all.append(b, static_cast<size_t>(n));
    }
    // The wait gets whatever time the reading left, but at least 1 ms: output that ended after 2 s
    // of 60 leaves 58 s, and a used-up limit does not turn into a negative one.
    return {all, Wait(std::max(std::chrono::milliseconds(1),
                               std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())))};
  }
  // Polls without blocking until the child has ended or the limit passes. Nullopt means it was
  // still running, which compares unequal to any expected status.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    std::optional<int> code;
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          pid_ = -1;
          // Death by a signal is mapped as a shell does it, so SIGTERM (15) gives 143 and cannot
          // be mistaken for an orderly exit with 0.
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit);
    return code;
  }
  const fs::path& dir() const { return dir_; }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  // -1 means that no child was started or that it has already been reaped.
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p.string() + ".tmp", std::ios::binary);
  out << text;
  // Closing writes out the buffered text before the rename; otherwise the final name could point
  // to a file that is still empty or cut short.
  out.close();
  fs::rename(p.string() + ".tmp", p);  // whole, as an operator's editor would leave it
}

/// Runs `try` with `args` and returns (standard output, exit status).
std::pair<std::string, std::optional<int>> runTry(const std::vector<std::string>& args) {
  std::vector<std::string> all{"try"};
  all.insert(all.end(), args.begin(), args.end());
  Child c(all);
  if (!c.running()) return {"", std::nullopt};
  // The child sees end of input from the start, so it cannot wait for commands that nobody sends.
  c.CloseInput();
  return c.Finish();
}

// A missing line becomes JSON null, and a line that is not JSON is kept as a JSON string.
Json answer(const std::optional<std::string>& line) {
  if (!line) return Json();
  auto j = ParseJson(*line);
  return j.ok() ? *j : Json(*line);
}

TEST(StandaloneTest, PublishesFromTheFileTakesCommandsAndReloadsOnHangup) {
  // The broker is shared, so the process id in the project name keeps this run's topics apart from
  // those of others.
  const std::string project = "sa" + std::to_string(::getpid());
  const std::string table = "standalone-t";
  const std::string topic = "data/" + project + "/" + table + "/dev-a";
  testing::DeviceServer first, second;

  mq::Config mc;
  mc.Type = "mqtt";
  mc.MQTT.Host = mqttHost();
  mc.MQTT.Port = mqttPort();
  auto sub = mq::NewMQ(mc);
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  Inbox data;
  // The subscription is in place before the driver starts, so its first message cannot be missed.
  // The trailing # covers each table and device below the project.
  ASSERT_TRUE(sub->mq->Consume(Context(), {"data", project, "#"}, -1, data.handler()).ok());

  const fs::path etc = fs::temp_directory_path() / ("tcd-sa-etc-" + std::to_string(::getpid()));
  fs::create_directories(etc);
  // The temporary stream is destroyed at the end of this statement, which writes the file out
  // before the driver is started.
  std::ofstream(etc / "config.yaml") << yamlFor(project);
  const fs::path inst = etc / "instance.json";
  writeFile(inst, instanceJson(table, first.address(), 1));

  Child driver({"--config=" + etc.string() + "/", "--instance", inst.string()});
  ASSERT_TRUE(driver.running());
  ASSERT_TRUE(first.WaitConnections(1, 20s)) << driver.Log();
  first.Send(frame(R"({"id":"A","v":7})"));
  EXPECT_TRUE(eventually([&] { return data.has(topic, R"("v":7)"); })) << driver.Log();

  // Commands on standard input, one JSON answer line each, numbered by input line.
  driver.Write("run " + table + " dev-a {\"name\":\"open\"}\n");
  Json a = answer(driver.ReadLine());
  EXPECT_EQ(a.value("line", 0), 1) << a.dump();
  EXPECT_EQ(a.value("code", 0), 200) << a.dump();
  // The answer line and the bytes to the device travel separately, so the arrival has to be
  // awaited. Six bytes are "A", a colon and "open": the handler was given the customID, not the id
  // dev-a used in the command.
  EXPECT_TRUE(first.WaitReceived(6));
  const std::vector<uint8_t> got = first.Received();
  EXPECT_EQ(std::string(got.begin(), got.end()), "A:open");
  struct Bad {
    std::string line;
    std::string error_part;
  };
  int64_t no = 1;
  // The last case is 1048586 characters long, ten more than 1 MiB. It must still get a single
  // answer and count as one line.
  for (const Bad& b : std::vector<Bad>{{"run other dev-a {\"name\":\"x\"}\n", "设备不存在"},
                                       {"run " + table + " dev-a not-json\n", "解析指令参数失败"},
                                       {"explode now\n", "未知命令"},
                                       {"run " + table + "\n", "命令无效"},
                                       {std::string((1 << 20) + 10, 'x') + "\n", "命令过长"}}) {
    // Cut to 40 characters so that a failure does not print the megabyte line.
    SCOPED_TRACE(b.line.substr(0, 40));
    driver.Write(b.line);
    Json r = answer(driver.ReadLine());
    EXPECT_EQ(r.value("line", 0), ++no) << r.dump();
    EXPECT_EQ(r.value("code", 0), 400) << r.dump();
    EXPECT_NE(r.value("error", "").find(b.error_part), std::string::npos) << r.dump();
  }

  // A file that does not decode keeps the running table.
  writeFile(inst, "{\"tables\": [");
  ASSERT_EQ(::kill(driver.pid(), SIGHUP), 0);
  // Waits for the refusal to be logged before sending again; otherwise the value 8 could pass
  // through before the reload was tried and would prove nothing.
  EXPECT_TRUE(eventually([&] { return driver.Log().find("实例文件不可用") != std::string::npos; }))
      << driver.Log();
  first.Send(frame(R"({"id":"A","v":8})"));
  EXPECT_TRUE(eventually([&] { return data.has(topic, R"("v":8)"); })) << driver.Log();
  // Still one connection in total, so the refused reload did not drop the link and dial again.
  EXPECT_EQ(first.connections(), 1u);

  // A good one replaces it as a new start request would: the old connection ends, the new
  // address is dialled and the new parse handler runs.
  writeFile(inst, instanceJson(table, second.address(), 100));
  ASSERT_EQ(::kill(driver.pid(), SIGHUP), 0);
  ASSERT_TRUE(second.WaitConnections(1, 20s)) << driver.Log();
  EXPECT_TRUE(first.WaitPeerClosed(0, 10s));
  // The old script would publish 9; 900 shows that the script with scale 100 is the one running.
  second.Send(frame(R"({"id":"A","v":9})"));
  EXPECT_TRUE(eventually([&] { return data.has(topic, R"("v":900)"); })) << driver.Log();

  ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
  EXPECT_EQ(driver.Wait(10s), 0);
  std::error_code ec;
  fs::remove_all(etc, ec);
}

// The bytes a live connection received, in uneven reads, come back out of `try --capture` as the
// same frames and the same published values; the table id cannot place the file outside the
// capture directory.
TEST(StandaloneTest, CaptureOfALiveConnectionReplaysThroughTryToTheSameFrames) {
  const std::string project = "sc" + std::to_string(::getpid());
  const std::string table = "../cap t";
  testing::DeviceServer device;
  const fs::path etc = fs::temp_directory_path() / ("tcd-cap-etc-" + std::to_string(::getpid()));
  // The test creates the parent directory but not this one; the driver has to make it, or the
  // listing below would throw.
  const fs::path caps = etc / "captures";
  fs::create_directories(etc);
  std::ofstream(etc / "config.yaml") << yamlFor(project);
  const fs::path inst = etc / "instance.json";
  writeFile(inst, instanceJson(table, device.address(), 1));

  mq::Config mc;
  mc.Type = "mqtt";
  mc.MQTT.Host = mqttHost();
  mc.MQTT.Port = mqttPort();
  auto sub = mq::NewMQ(mc);
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  Inbox data;
  ASSERT_TRUE(sub->mq->Consume(Context(), {"data", project, "#"}, -1, data.handler()).ok());
  const std::string topic = "data/" + project + "/" + table + "/dev-a";

  const std::string f1 = frame(R"({"id":"A","v":31})"), f2 = frame(R"({"id":"A","v":32})");
  {
    // The block ends the driver before the capture is read, so nothing is still being written to
    // the file.
    Child driver({"--config=" + etc.string() + "/", "--instance", inst.string()},
                 {"DEBUG.CAPTURE=" + caps.string()});
    ASSERT_TRUE(driver.running());
    ASSERT_TRUE(device.WaitConnections(1, 20s)) << driver.Log();
    // The first frame in two pieces, the second piece together with the whole second frame.
    device.Send(f1.substr(0, 3));
    std::this_thread::sleep_for(100ms);  // lets the first piece arrive as a read of its own
    device.Send(f1.substr(3) + f2);
    // 32 comes from the last frame, so the driver has taken in all 36 bytes sent before it is told
    // to stop.
    ASSERT_TRUE(eventually([&] { return data.has(topic, R"("v":32)"); })) << driver.Log();
    ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
    EXPECT_EQ(driver.Wait(10s), 0);
  }

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(caps)) files.push_back(e.path());
  // One connection leaves one file. Had the ".." in the table id been followed, the file would lie
  // outside and this count would be wrong.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].parent_path(), caps);
  EXPECT_EQ(files[0].filename().string().find('/'), std::string::npos);
  EXPECT_NE(files[0].filename().string()[0], '.');

  auto [out, code] = runTry({"--instance", inst.string(), "--table", table, "--capture", files[0].string()});
  EXPECT_EQ(code, 0) << out;
  // Writes bytes as the workbench prints them, separated by blanks. The buffer holds a blank, two
  // digits and the terminator; the unsigned loop variable keeps bytes from 0x80 up from being
  // sign-extended to eight digits.
  auto hex = [](const std::string& s) {
    std::string h;
    char b[4];
    for (unsigned char c : s) {
      std::snprintf(b, sizeof b, h.empty() ? "%02x" : " %02x", c);
      h += b;
    }
    return h;
  };
  // The payload is 17 bytes as the value has two digits; substr(1) drops the length byte, which
  // the split handler leaves out of the frame.
  EXPECT_NE(out.find("frame 1: 17 bytes: " + hex(f1.substr(1))), std::string::npos) << out;
  EXPECT_NE(out.find("frame 2: 17 bytes: " + hex(f2.substr(1))), std::string::npos) << out;
  // The workbench is given no project here, so "default" stands in its place in the topic; the
  // first five characters are "data/".
  EXPECT_NE(out.find("publish " + topic.substr(0, 5) + "default/" + table + "/dev-a"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("fields":{"v":31})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("fields":{"v":32})"), std::string::npos) << out;
  EXPECT_EQ(out.find("frame 3"), std::string::npos) << out;
  std::error_code ec;
  fs::remove_all(etc, ec);
}

// The workbench over hex input: reads as given, frames, answers and the exact messages; script
// failures are named by handler and line and end with status 1.
TEST(TryTest, RunsTheHandlersOverHexInputAndNamesScriptErrors) {
  const fs::path dir = fs::temp_directory_path() / ("tcd-try-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string good = instanceJson("t", "127.0.0.1:1", 1);
  // Parses the good instance anew for each call, so a case differs from it in exactly one handler.
  auto with = [&](const char* key, const std::string& script) {
    Json j = ParseJson(good).value();
    j["tables"][0]["device"]["settings"][key] = script;
    return j.dump();
  };
  auto hexOf = [](const std::string& s) {
    std::string h;
    char b[3];
    for (unsigned char c : s) {
      std::snprintf(b, sizeof b, "%02x", c);
      h += b;
    }
    return h;
  };
  // Each frame is one length byte and 16 payload bytes, 34 in all. Read sizes of 4 and 100
  // therefore give reads of 4 and 30 bytes, and the first read ends inside the first frame.
  const std::string two = hexOf(frame(R"({"id":"A","v":5})") + frame(R"({"id":"A","v":6})"));
  struct Case {
    std::string name;
    std::string instance;
    std::vector<std::string> extra;
    int status;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a frame split across two reads",
       good,
       {"--hex", two, "--read-sizes", "4,100"},
       0,
       {"read 1: 4 bytes", "read 2: 30 bytes",
        "frame 1: 16 bytes: 7b 22 69 64 22 3a 22 41 22 2c 22 76 22 3a 35 7d",
        R"(parse answer: [{"id":"A","time":1700000000000,"values":{"v":5}}])",
        R"(publish data/default/t/dev-a {"id":"dev-a","cid":"","source":"device","fields":{"v":5},"time":1700000000000,"fieldTypes":{}})",
        R"("fields":{"v":6})", "frame 3: 0 bytes", "end of stream"}},
      {"parse handler throws",
       with("parseHandler",
            "function handler(client, data) {\n  if (data.length === 0) return [];\n  throw new Error('bad frame');\n}"),
       {"--hex", two},
       1,
       {"parse error:", "bad frame", "parseHandler:3", "--> parseHandler:3: throw new Error('bad frame');"}},
      {"split handler fails",
       with("splitHandler", "function handler(client, data) {\n  return nothing.here;\n}"),
       {"--text", "abc"},
       1,
       {"framing stopped:", "nothing is not defined", "splitHandler:2"}},
      {"syntax error",
       with("parseHandler", "function handler(client, data) {\n  return [;\n}"),
       {"--hex", two},
       1,
       {"script error:", "parseHandler:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file name. runTry collects a finished child before it returns, so the
    // next case can replace the file.
    const fs::path inst = dir / "instance.json";
    writeFile(inst, c.instance);
    std::vector<std::string> args{"--instance", inst.string(), "--table", "t"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto [out, code] = runTry(args);
    EXPECT_EQ(code, c.status) << out;
    // Each text is looked for on its own in the whole output, so the order of the list is not
    // checked.
    for (const std::string& w : c.want) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tcd
