// Handlers that never return, sleep for minutes or compute for seconds, and devices that stop
// reading: none of them may hold up Stop, the next connection, the receive path or a command.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "driver/socket.h"
#include "driver/tcp_client.h"
#include "metrics/metrics.h"
#include "driver_test_util.h"
#include "script/engine.h"

namespace tcd::driver {
namespace {

using namespace testing;  // NOLINT
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

model::Command NamedCommand(std::string name) {
  model::Command c;
  c.Id = "c1";
  c.Name = std::move(name);
  return c;
}

// A device that accepts connections and never reads (small receive buffer: it fills at once).
class DeafDevice {
 public:
  DeafDevice() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        conns_.push_back(c);
        cv_.notify_all();
      }
    });
  }
  ~DeafDevice() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    for (int c : conns_) ::close(c);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool WaitConnections(size_t n, Ms timeout = Ms(10000)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return conns_.size() >= n; });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conns_;
  std::thread acceptor_;
};

// No time limit is configured here: only the ending of the runtimes stops these handlers.
TEST(HandlerEndTest, StopEndsSpinningAndSleepingHandlersAtOnceAndReportsSlowCalls) {
  script::Engine::Get().SetSlowCallThreshold(Ms(300));
  DeviceServer dev;
  Running r;
  TableOpts o;
  o.split = R"js(function handler(client, data) { logger.Info("split:spin"); while (true) {} })js";
  o.command = R"js(function handler(client) { logger.Info("command:spin"); while (true) {} })js";
  o.timers = {Timer(R"js(function handler(c) { logger.Info("timer:sleep"); apilib.SleepMill(600000); })js", 1, 0)};
  r.Start(Table(dev.address(), o));
  ASSERT_TRUE(dev.WaitConnections(1));
  ASSERT_TRUE(r.logs.WaitFor("conn:true"));
  ASSERT_TRUE(dev.Send(Frame("x")));
  auto command = std::async(std::launch::async, [&] {
    return r.mc->SendCommand(Context(), "s1", "t1", "d1", NamedCommand("spin"));
  });
  ASSERT_TRUE(r.logs.WaitFor("split:spin"));
  ASSERT_TRUE(r.logs.WaitFor("command:spin"));
  ASSERT_TRUE(r.logs.WaitFor("timer:sleep", 1, Ms(5000)));
  // Each of the three is reported once as running long, with its table and runtime.
  for (const char* name : {"数据拆分脚本", "指令处理脚本"}) {
    SCOPED_TRACE(name);
    const std::string slow = std::string("脚本执行时间过长: 设备表=t1,脚本=") + name + ". 已执行 ";
    ASSERT_TRUE(r.logs.WaitFor(slow, 1, Ms(5000)));
    EXPECT_EQ(r.logs.find(slow)[0].level, "WARN");
  }

  const auto t0 = Clock::now();
  r.mc->Stop();
  const double stop_s = SecondsSince(t0);
  EXPECT_LT(stop_s, 4.0) << "Stop took " << stop_s << " s";
  ASSERT_EQ(command.wait_for(Ms(4000)), std::future_status::ready);
  EXPECT_TRUE(command.get().failed());
  EXPECT_TRUE(dev.WaitPeerClosed(0));
  EXPECT_EQ(r.logs.count("脚本执行时间过长: 设备表=t1,脚本=数据拆分脚本."), 1u);
  script::Engine::Get().SetSlowCallThreshold(script::kDefaultSlowCallThreshold);
}

// A connection builds its command runtime at its first command and keeps it; the program is
// tried once for the table up front, so a broken one still fails every connection's build.
TEST(CommandRuntimeTest, BuiltAtTheFirstCommandAndKeptAfterOneTableWideTry) {
  DeviceServer dev;
  Running r;
  TableOpts o;
  o.command = R"js(logger.Info("command:top"); var n = 0;
    function handler(client) { n++; return Buffer.from([n]); })js";
  r.Start(Table(dev.address(), o));
  ASSERT_TRUE(dev.WaitConnections(1));
  ASSERT_TRUE(r.logs.WaitFor("conn:true"));
  EXPECT_EQ(r.logs.count("command:top"), 1u);  // the table's try
  for (uint8_t want : {1, 2}) {
    Error err = r.mc->SendCommand(Context(), "s1", "t1", "d1", NamedCommand("c"));
    ASSERT_TRUE(err.ok()) << err.Text();
    ASSERT_TRUE(dev.WaitReceived(want, 0));
    EXPECT_EQ(dev.Received(0).back(), want);
  }
  EXPECT_EQ(r.logs.count("command:top"), 2u);  // and the connection's own runtime, once

  DeviceServer a, b;
  Running broken;
  o.id = "t2";
  o.command = R"js(logger.Info("command:top"); throw new Error("bad top");)js";
  broken.Start(Table(a.address(), o, {Device("d1", "dev1", a.address()), Device("d2", "dev2", b.address())}));
  ASSERT_TRUE(broken.logs.WaitFor("解析指令处理脚本失败", 2));
  EXPECT_EQ(broken.logs.count("command:top"), 1u);
  EXPECT_EQ(broken.logs.count("bad top"), 2u);
  EXPECT_FALSE(a.WaitConnections(1, Ms(200)));
}

// A split program that only hands its windows to a built-in splitter is answered by the splitter
// alone; its runtime is built when debug logging wants the script's own value. Like the command
// program, it is tried once for the table. A connection handler that does nothing has no runtime.
TEST(SplitRuntimeTest, BuiltInSplitterAnswersUntilDebugLoggingWantsTheScript) {
  DeviceServer dev;
  Running r;
  logger::SetLevel(4);
  const int64_t runtimes_before = metrics::Process().runtimes.Get();
  auto built = [&] { return metrics::Process().runtimes.Get() - runtimes_before; };
  TableOpts o;
  o.split = "var split = createFixedLengthSplitFn(1, 'big');\n"
            "function handler(client, data) { return split(client, data); }";
  o.conn = "function handler(client, state, deviceIds) {}";
  r.Start(Table(dev.address(), o));
  const auto frame = Frame(R"([{"id":"dev1","values":{"t":1}}])");
  ASSERT_TRUE(dev.WaitConnections(1));
  ASSERT_TRUE(dev.Send(frame));
  ASSERT_TRUE(r.app.WaitPoints(1));
  const std::string returned = "拆包脚本返回值为";
  EXPECT_EQ(r.logs.count(returned), 0u);
  EXPECT_EQ(built(), 1);  // parse alone; the tries of the table are gone
  EXPECT_EQ(r.client(dev.address())->metrics()->Handler(metrics::Runtime::kConnection).calls(), 1u);
  logger::SetLevel(5);
  ASSERT_TRUE(dev.Send(frame));
  ASSERT_TRUE(r.app.WaitPoints(2));
  EXPECT_GE(r.logs.count(returned), 1u);
  EXPECT_EQ(built(), 2);
  logger::SetLevel(4);
  ASSERT_TRUE(dev.Send(frame));
  ASSERT_TRUE(r.app.WaitPoints(3));
  ASSERT_TRUE(r.mc->SendCommand(Context(), "s1", "t1", "d1", NamedCommand("c")).ok());
  EXPECT_EQ(built(), 3);

  DeviceServer a, b;
  Running broken;
  logger::SetLevel(4);
  o.id = "t2";
  o.split = "var split = createFixedLengthSplitFn(0, 'big');\n"
            "function handler(client, data) { return split(client, data); }";
  broken.Start(Table(a.address(), o, {Device("d1", "dev1", a.address()), Device("d2", "dev2", b.address())}));
  ASSERT_TRUE(broken.logs.WaitFor("解析数据包拆分脚本失败", 2));
  EXPECT_EQ(broken.logs.count("长度头占用字节数必须大于 0"), 2u);
  EXPECT_FALSE(a.WaitConnections(1, Ms(200)));
}

TEST(HandlerEndTest, SleepingTimerDoesNotHoldUpTheNextConnection) {
  DeviceServer dev;
  Running r;
  TableOpts o;
  o.timers = {Timer(R"js(function handler(c) { logger.Info("timer:sleep"); apilib.SleepMill(600000); })js", 1, 0)};
  r.Start(Table(dev.address(), o));
  ASSERT_TRUE(dev.WaitConnections(1));
  ASSERT_TRUE(r.logs.WaitFor("timer:sleep", 1, Ms(5000)));
  dev.Close(0);
  ASSERT_TRUE(dev.WaitConnections(2));
  ASSERT_TRUE(r.logs.WaitFor("conn:true", 2));
  ASSERT_TRUE(dev.Send(Frame(R"([{"id":"dev1","values":{"t":7}}])"), 1));
  // Reconnection interval (1 s) plus one second.
  ASSERT_TRUE(r.app.WaitPoints(1, Ms(2000)));
  EXPECT_EQ(std::get<int64_t>(r.app.points()[0].Fields.at(0).Value), 7);
  const auto t0 = Clock::now();
  r.mc->Stop();
  EXPECT_LT(SecondsSince(t0), 4.0);
}

// The receive path and the command path go on while a timer of the same connection computes.
TEST(HandlerEndTest, ComputingTimerHoldsUpNeitherFramesNorCommands) {
  DeviceServer dev;
  Running r;
  TableOpts o;
  o.timers = {Timer(R"js(function handler(c) {
    logger.Info("timer:busy"); var t = Date.now(); while (Date.now() - t < 3000) {} })js", 1, 1)};
  o.command = "function handler(client) { return Buffer.from('ok'); }";
  r.Start(Table(dev.address(), o));
  ASSERT_TRUE(dev.WaitConnections(1));
  ASSERT_TRUE(r.logs.WaitFor("timer:busy", 1, Ms(5000)));
  const auto busy_since = Clock::now();
  double worst = 0;
  for (int i = 0; i < 5; ++i) {
    const auto sent = Clock::now();
    ASSERT_TRUE(dev.Send(Frame(R"([{"id":"dev1","values":{"t":)" + std::to_string(i) + "}}]")));
    // Generous: the timer holds its runtime for 3 s.
    ASSERT_TRUE(r.app.WaitPoints(static_cast<size_t>(i + 1), Ms(1500))) << "frame " << i;
    worst = std::max(worst, SecondsSince(sent));
  }
  const auto sent = Clock::now();
  EXPECT_TRUE(r.mc->SendCommand(Context(), "s1", "t1", "d1", NamedCommand("ok")).ok());
  EXPECT_LT(SecondsSince(sent), 1.5);
  EXPECT_LT(SecondsSince(busy_since), 3.0) << "the checks ran after the timer had finished";
  ASSERT_TRUE(dev.WaitReceived(2, 0));
  std::cout << "worst frame latency while the timer computed: " << worst * 1000 << " ms\n";
}

TEST(DeviceWriteTest, DeviceThatNeverReadsFailsCommandsWithinTheWriteDeadlineAndReconnects) {
  SetWriteTimeout(Ms(1000));
  DeafDevice dev;
  Running r;
  TableOpts o;
  o.command = "function handler(client) { return Buffer.alloc(1 << 20, 1); }";
  r.Start(Table(dev.address(), o));
  ASSERT_TRUE(dev.WaitConnections(1));
  ASSERT_TRUE(r.logs.WaitFor("conn:true"));
  // Pairs at once until the socket buffers are full (a few MB): then one blocks in the write,
  // the other waits for the write lock, and both give up within the deadline.
  bool failed = false;
  for (int round = 0; round < 12 && !failed; ++round) {
    SCOPED_TRACE(round);
    const auto t0 = Clock::now();
    auto first = std::async(std::launch::async, [&] {
      return r.mc->SendCommand(Context(), "s1", "t1", "d1", NamedCommand("big"));
    });
    auto second = std::async(std::launch::async, [&] {
      return r.mc->SendCommand(Context(), "s2", "t1", "d1", NamedCommand("big"));
    });
    ASSERT_EQ(first.wait_for(Ms(6000)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(Ms(6000)), std::future_status::ready);
    const double took = SecondsSince(t0);
    Error e1 = first.get(), e2 = second.get();
    if (e1.ok() && e2.ok()) continue;
    failed = true;
    for (const Error& e : {e1, e2}) {
      if (e.failed()) {
        EXPECT_EQ(e.Text().rfind("指令发送失败, ", 0), 0u) << e.Text();
      }
    }
    EXPECT_LT(took, 4.0);
  }
  ASSERT_TRUE(failed);
  // The missed deadline ended the connection cycle; the next one comes at once.
  EXPECT_TRUE(dev.WaitConnections(2, Ms(5000)));
  ASSERT_TRUE(r.logs.WaitFor("conn:true", 2));
  SetWriteTimeout(kDefaultWriteTimeout);
}

}  // namespace
}  // namespace tcd::driver
