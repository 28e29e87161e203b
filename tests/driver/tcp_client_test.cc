// A table's TCP client against loopback devices: framing with real split scripts, parsing into
// points, reconnection, close from a script, timers.
#include "driver/tcp_client.h"

#include <gtest/gtest.h>

#include "driver_test_util.h"
#include "model/schema.h"

namespace tcd::driver {
namespace {

using namespace testing;  // NOLINT
using tcd::testing::Sequence;

// The script's answer is start 0, length 128, next 130. The first frame is bytes 0 to 127, the
// second starts at byte 130 and ends at byte 257, which the sequence wraps to 1. After 2 * 130 =
// 260 bytes, 40 of the 300 remain, and the same answer no longer fits.
TEST(ReceiveTest, DefaultSplitScriptCutsTwoFramesThenFailsAndReconnectsAtOnce) {
  DeviceServer dev([](DeviceServer& s, size_t i) {
    // Just the first connection gets data; the second stays silent, so the log counts below remain
    // exact.
    if (i == 0) s.Send(Sequence(300), static_cast<int>(i));
  });
  Running r;
  TableOpts o;
  o.split = model::splitScript;
  o.parse = R"js(function handler(client, data) {
    logger.Info("frame:" + data.length + ":" + data[0] + ":" + data[data.length - 1]);
  })js";
  o.reconnect = 30;  // a reconnection within the test's wait must be immediate
  r.Start(Table(dev.address(), o));
  ASSERT_TRUE(dev.WaitConnections(2));
  ASSERT_TRUE(r.logs.WaitFor("停止接收数据"));
  EXPECT_EQ(r.logs.count("frame:128:0:127"), 1u);
  EXPECT_EQ(r.logs.count("frame:128:130:1"), 1u);
  // The total of two shows that the failed third cut never reached the parse handler.
  EXPECT_EQ(r.logs.count("frame:"), 2u);
  auto failed = r.logs.find("读取数据失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].msg, "读取数据: 设备表=t1,服务端=" + dev.address() +
                               ". 读取数据失败, 拆包失败, 拆包结果 {0 128 130} 超出数据长度 40");
  ASSERT_TRUE(r.logs.WaitFor("conn:false:dev1"));
  // The reason for the loss must be logged before the devices are reported offline.
  EXPECT_LT(r.logs.indexOf("读取数据失败"), r.logs.indexOf("conn:false"));
}

TEST(ReceiveTest, NoiseIsDroppedAndTheFrameWaitsForTheNextRead) {
  DeviceServer dev;
  Running r;
  // 0xEE is 238 as a length, so without the first branch the script would wait for 239 bytes. If
  // the package beside the drop were used, a one-byte frame of noise would reach the parse
  // handler.
  TableOpts o;
  // 0xEE bytes are noise: drop them (the package beside the drop is ignored).
  o.split = R"js(function handler(client, data) {
    if (data[0] == 0xEE) { logger.Info("drop"); return {drop: 3, package: {start: 0, length: 1, next: 1}}; }
    if (data.length < 1 + data[0]) return;
    return {drop: 0, package: {start: 1, length: data[0], next: 1 + data[0]}};
  })js";
  r.Start(Table(dev.address(), o));
  ASSERT_TRUE(dev.WaitConnections(1));
  std::string first = "\xEE\xEE\xEE";
  auto f1 = Frame(R"([{"id":"dev1","values":{"t":1}}])");
  first.append(f1.begin(), f1.end());
  // Noise and a complete frame go out in one send. After the drop the frame stays in the buffer
  // and is cut once the second send brings more data.
  ASSERT_TRUE(dev.Send(first));
  ASSERT_TRUE(r.logs.WaitFor("drop"));
  EXPECT_TRUE(r.app.points().empty());
  ASSERT_TRUE(dev.Send(Frame(R"([{"id":"dev1","values":{"t":2}}])")));
  ASSERT_TRUE(r.app.WaitPoints(2));
  auto pts = r.app.points();
  // Both points arrive in sending order, so the drop removed the three noise bytes and nothing of
  // the frame behind them.
  EXPECT_EQ(std::get<int64_t>(pts[0].Fields.at(0).Value), 1);
  EXPECT_EQ(std::get<int64_t>(pts[1].Fields.at(0).Value), 2);
}

TEST(ReceiveTest, SmallBufferFullWithoutAFrameEndsTheStream) {
  DeviceServer dev([](DeviceServer& s, size_t i) {
    if (i == 0) s.Send(Sequence(20), 0);
  });
  Running r;
  TableOpts o;
  // The script wants 20 bytes but the buffer holds 16. With 16 bytes it asks for more, there is no
  // room left to read into, and the stream has to end instead of waiting forever.
  o.buffer = 16;
  o.split = R"js(function handler(client, data) {
    logger.Info("window:" + data.length);
    if (data.length < 20) return;
    return {package: {start: 0, length: 20, next: 20}};
  })js";
  r.Start(Table(dev.address(), o));
  ASSERT_TRUE(dev.WaitConnections(2));
  ASSERT_TRUE(r.logs.WaitFor("读取数据失败"));
  EXPECT_NE(r.logs.find("读取数据失败")[0].msg.find("缓冲区已满 (16 byte)"), std::string::npos);
  EXPECT_EQ(r.logs.count("window:16"), 1u);
  // Counting matches parts of a message, so this also rules out "window:20".
  EXPECT_EQ(r.logs.count("window:2"), 0u);  // never more than the buffer
}

TEST(ReceiveTest, EndOfStreamSplitsTheRestThenParsesAnEmptyFrame) {
  DeviceServer dev([](DeviceServer& s, size_t i) {
    if (i == 0) {
      // The length byte promises 5 bytes but 2 follow, so the stream ends in the middle of a
      // frame.
      s.Send(std::vector<uint8_t>{5, 'a', 'b'}, 0);
      s.Close(0);
    }
  });
  Running r;
  TableOpts o;
  o.reconnect = 30;
  r.Start(Table(dev.address(), o));
  ASSERT_TRUE(r.logs.WaitFor("conn:false"));
  // The split script may see the 3 bytes both when they arrive and again at the end of the stream,
  // so the number of calls is not fixed.
  EXPECT_GE(r.logs.count("split:3"), 1u);
  long last_split = -1;
  // Walks to the last split call, since the order below has to hold for the final one: split the
  // rest, parse the empty frame, then report the devices offline.
  for (long i = r.logs.indexOf("split:3"); i >= 0; i = r.logs.indexOf("split:3", i + 1)) last_split = i;
  long empty = r.logs.indexOf("parse:empty");
  ASSERT_GE(empty, 0);
  EXPECT_LT(last_split, empty);
  EXPECT_LT(empty, r.logs.indexOf("conn:false"));
  // A close by the device is a normal end, not a read error.
  EXPECT_EQ(r.logs.count("读取数据失败"), 0u);
  EXPECT_TRUE(dev.WaitConnections(2));
}

TEST(ReceiveTest, ParseResultsBecomePointsOfTheirDevices) {
  DeviceServer dev;
  Running r;
  // dev1 here; "far" at another address of the table (never reachable); d3 refused as a duplicate.
  r.Start(Table(dev.address(), {},
                {Device("d1", " dev1 ", "", {"t", "u"}), Device("d2", "far", "127.0.0.1:1", {"t"}),
                 Device("d3", "dev1", "", {"t"})}));
  ASSERT_TRUE(dev.WaitConnections(1));
  // Refuses the point with time 666, so one write of the frame fails while its neighbours succeed.
  r.app.FailPoints([](const entity::Point& p) { return p.UnixTime == 666; });
  // Seven records: dev1 with a known and an unknown tag, an unknown device, dev1 without values,
  // dev1 with just an unknown tag, a blank id, and two for "far". Three of them lead to a write,
  // and the one with time 666 is refused, which leaves two points.
  ASSERT_TRUE(dev.Send(Frame(R"([{"id":" dev1 ","values":{"t":1.5,"x":2}},)"
                             R"({"id":"ghost","values":{"t":1}},{"id":"dev1"},)"
                             R"({"id":"dev1","values":{"x":1}},{"id":"  ","values":{"t":1}},)"
                             R"({"id":"far","time":666,"values":{"t":0}},)"
                             R"({"id":"far","time":5,"values":{"t":"s"}}])")));
  // The refused write counts as a call too, hence three calls for two stored points.
  ASSERT_TRUE(r.app.WaitWriteCalls(3));
  // A frame's points are handed over together; the failed one is logged once all are.
  ASSERT_TRUE(r.logs.WaitFor("发送实时数据失败"));
  auto pts = r.app.points();
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[0].Table, "t1");
  // Surrounding blanks are ignored in both the configured and the returned id. Once trimmed, d3
  // has the same id as d1, and the point goes to d1, the earlier one.
  EXPECT_EQ(pts[0].ID, "d1");
  EXPECT_EQ(pts[0].UnixTime, 0);
  // The tag x is not configured for d1, so it is left out and t is kept.
  ASSERT_EQ(pts[0].Fields.size(), 1u);
  EXPECT_EQ(pts[0].Fields[0].Tag.ID, "t");
  EXPECT_DOUBLE_EQ(std::get<double>(pts[0].Fields[0].Value), 1.5);
  EXPECT_TRUE(pts[0].FieldTypes.has_value());
  // The connection belongs to another address, yet a record for "far" is still credited to d2. It
  // also comes after the refused point, so one failure does not stop the rest.
  EXPECT_EQ(pts[1].ID, "d2");
  EXPECT_EQ(pts[1].UnixTime, 5);
  EXPECT_EQ(std::get<std::string>(pts[1].Fields[0].Value), "s");
  const std::string pre = "数据解析: 设备表=t1,服务端=" + dev.address() + ". ";
  EXPECT_EQ(r.logs.count(pre + "未找到自定义标识为 'ghost' 的设备"), 1u);
  EXPECT_EQ(r.logs.count(pre + "脚本返回结果中的 values 为空"), 1u);
  EXPECT_EQ(r.logs.count(pre + "脚本返回结果中的 id 字段为空"), 1u);
  EXPECT_EQ(r.logs.count("未在平台中找到 values 字段中对应的数据点"), 1u);
  EXPECT_EQ(r.logs.count("发送实时数据失败"), 1u);
}

TEST(ReceiveTest, BadParseAnswersDropTheFrameAndReceivingGoesOn) {
  DeviceServer dev;
  Running r;
  r.Start(Table(dev.address()));
  ASSERT_TRUE(dev.WaitConnections(1));
  ASSERT_TRUE(dev.Send(Frame("one")));
  ASSERT_TRUE(dev.Send(Frame("{bad json")));
  ASSERT_TRUE(dev.Send(Frame(R"([{"id":"dev1","values":{"u":true}}])")));
  // The good frame is sent last, so its point shows that receiving went on past both bad ones and
  // that their errors can be checked now.
  ASSERT_TRUE(r.app.WaitPoints(1));
  auto failed = r.logs.find("脚本处理数据包失败");
  ASSERT_EQ(failed.size(), 2u);
  // The first answer is not a usable object, while the second frame makes the script itself throw.
  // Both drop the frame, but only the second counts as a failed script run.
  EXPECT_NE(failed[0].msg.find("数据处理脚本返回结果不是个有效的对象, "), std::string::npos);
  EXPECT_NE(failed[1].msg.find("SyntaxError"), std::string::npos);
  EXPECT_EQ(r.logs.count("执行数据处理脚本失败"), 1u);
  // Still the first connection: a bad answer costs a frame, not the link.
  EXPECT_EQ(dev.connections(), 1u);
}

TEST(ConnectTest, AttemptsCountFromOneEachCycle) {
  auto first = std::make_unique<DeviceServer>();
  const int port = first->port();
  const std::string address = first->address();
  Running r;
  r.Start(Table(address));
  ASSERT_TRUE(first->WaitConnections(1));
  // Listening stops before the connection is closed, otherwise the client could reconnect at once
  // and no attempt would be refused.
  first->StopListening();
  first->Close(0);
  const std::string attempt = "连接服务器: 设备表=t1,服务器地址=" + address + ". 第 ";
  ASSERT_TRUE(r.logs.WaitFor(attempt + "2 次连接服务器失败"));
  auto refused = r.logs.find(attempt + "1 次连接服务器失败");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].msg.find("connection refused"), std::string::npos);
  EXPECT_EQ(refused[0].fields.value("focus", 0), 1);
  EXPECT_FALSE(refused[0].fields.value("suggest", "").empty());
  // Takes over the same port and closes each connection as it arrives, so a success is followed at
  // once by a loss.
  DeviceServer second([](DeviceServer& s, size_t) { s.Close(0); }, port);
  ASSERT_TRUE(second.WaitConnections(1));
  // After that success and loss, the next cycle starts at attempt 1 again.
  ASSERT_TRUE(second.WaitConnections(2));
  // The search starts at the second failure, because the very first connection logged a success as
  // well.
  long success = r.logs.indexOf("连接已创建", static_cast<size_t>(r.logs.indexOf("第 2 次连接服务器失败")));
  ASSERT_GE(success, 0);
  EXPECT_GE(r.logs.indexOf(attempt + "1 次连接服务器", static_cast<size_t>(success)), success);
  first.reset();
}

TEST(ConnectTest, ClientCloseFromTheParseHandlerStopsReconnection) {
  DeviceServer dev;
  Running r;
  r.Start(Table(dev.address()));
  ASSERT_TRUE(dev.WaitConnections(1));
  auto client = r.client(dev.address());
  ASSERT_TRUE(client);
  ASSERT_TRUE(r.logs.WaitFor("conn:true"));
  // The state is read after the connection has been logged, since accepting on the device side can
  // come before the client is ready.
  EXPECT_EQ(client->state(), kStateConnected);
  ASSERT_TRUE(dev.Send(Frame("close")));
  ASSERT_TRUE(r.logs.WaitFor("conn:false:dev1"));
  EXPECT_TRUE(dev.WaitPeerClosed(0));
  // Stopped, not merely disconnected: a lost connection would be retried, a close from the script
  // is final until start is called.
  EXPECT_EQ(client->state(), kStateStopped);
  // Reconnection would come within the 1 s interval; nothing comes.
  EXPECT_FALSE(dev.WaitConnections(2, Ms(1500)));
  EXPECT_TRUE(client->send(std::vector<uint8_t>{1}).failed());
  EXPECT_EQ(client->start().ok(), true);  // a stopped client can be started again
  EXPECT_TRUE(dev.WaitConnections(2));
  // A second start while the client runs is refused with a text, so two connection loops cannot
  // run side by side.
  EXPECT_EQ(client->start().Text(), "表 't1' 已经启动");
}

TEST(TimerTest, DelayedTimerRunsItsTimesWithOneArrayAndStops) {
  DeviceServer dev;
  Running r;
  TableOpts o;
  // Timer 0 is disabled and must only be logged. Timer 1 has a period of 1 s, two runs and a delay
  // of 100 ms. Its script sends F on the first run, then S if it gets the same array object again
  // or D if not, so it also depends on script variables surviving between runs.
  o.timers = {Timer("function handler(c, ids) {}", 1, 0, 0, false),
              Timer(R"js(var prev;
                function handler(c, ids) {
                  c.send(Buffer.from(prev === undefined ? "F" : (prev === ids ? "S" : "D")));
                  prev = ids;
                  logger.Info("ids:" + ids.join(","));
                })js",
                    1, 2, 100)};
  r.Start(Table(dev.address(), o,
                {Device("d1", "dev1"), Device("d2", "b", "127.0.0.1:1"), Device("d3", "c")}));
  ASSERT_TRUE(r.logs.WaitFor("定时器[1]: 设备表=t1. 定时器已停止", 1, Ms(8000)));
  // The last byte may still be in flight when the stop is logged.
  ASSERT_TRUE(dev.WaitReceived(2, 0));
  // F then S: the runtime and the array were both kept from the first run to the second.
  EXPECT_EQ(dev.Received(0), (std::vector<uint8_t>{'F', 'S'}));
  // The device b has another address, so this connection's timer is given dev1 and c.
  EXPECT_EQ(r.logs.count("ids:dev1,c"), 2u);
  EXPECT_EQ(r.logs.count("定时器[1]: 设备表=t1. 达到设定的执行次数 2, 停止定时器"), 1u);
  EXPECT_EQ(r.logs.count("定时器: 表 't1' 的定时器[0]未启用"), 1u);
  EXPECT_LT(r.logs.indexOf("达到设定的执行次数"), r.logs.indexOf("定时器已停止"));
}

TEST(TimerTest, ReconnectionRestartsTheTimers) {
  DeviceServer dev;
  Running r;
  TableOpts o;
  o.timers = {Timer(R"js(function handler(c) { c.send(Buffer.from("T")); })js", 1, 3)};
  r.Start(Table(dev.address(), o));
  // Two of the three allowed runs are awaited before the close, so the old timer has at most one
  // left.
  ASSERT_TRUE(dev.WaitReceived(2, 0));
  dev.Close(0);
  ASSERT_TRUE(dev.WaitConnections(2));
  // Three runs again on the new connection (a heavily loaded host may squeeze a third run onto
  // the old one before it closes).
  ASSERT_TRUE(dev.WaitReceived(3, 1, Ms(8000)));
  // One stop belongs to each connection. Once both are logged no further run can follow, and the
  // exact count below is final.
  ASSERT_TRUE(r.logs.WaitFor("定时器已停止", 2, Ms(3000)));
  // Three bytes and not one: the run counter starts afresh with each connection.
  EXPECT_EQ(dev.Received(1), (std::vector<uint8_t>{'T', 'T', 'T'}));
  EXPECT_LE(dev.Received(0).size(), 3u);
}

TEST(TimerTest, FailingScriptIsLoggedEachRunAndStillStops) {
  DeviceServer dev;
  Running r;
  TableOpts o;
  // A run that throws still counts, so the limit of 2 is reached after two failures. The second
  // timer has an interval of 0 and would send a byte if it ever ran.
  o.timers = {Timer(R"js(function handler(c) { throw new Error("tick failed"); })js", 1, 2),
              Timer("function handler(c) { c.send(Buffer.from('x')); }", 0, 0)};
  r.Start(Table(dev.address(), o));
  ASSERT_TRUE(r.logs.WaitFor("定时器[0]: 设备表=t1. 定时器已停止", 1, Ms(8000)));
  EXPECT_EQ(r.logs.count("定时器[0]: 设备表=t1. 第 1 次执行定时器脚本失败"), 1u);
  EXPECT_EQ(r.logs.count("定时器[0]: 设备表=t1. 第 2 次执行定时器脚本失败"), 1u);
  EXPECT_EQ(r.logs.count("达到设定的执行次数 2"), 1u);
  // The timer without a period never runs.
  EXPECT_EQ(r.logs.count("定时器[1]: 设备表=t1. 定时器间隔 0 秒无效, 定时器不运行"), 1u);
  // No byte arrived, which confirms the log: the timer with interval 0 did not run.
  EXPECT_TRUE(dev.Received(0).empty());
}

TEST(TimerTest, ConnectionLostDuringTheDelayEndsWithoutARun) {
  DeviceServer dev([](DeviceServer& s, size_t i) {
    if (i == 0) s.Close(0);
  });
  Running r;
  TableOpts o;
  o.reconnect = 30;
  // The 60 s delay far outlasts the test, and the device closes the first connection immediately,
  // so the loss falls within the delay.
  o.timers = {Timer(R"js(function handler(c) { logger.Info("ran"); })js", 1, 1, 60000)};
  r.Start(Table(dev.address(), o));
  ASSERT_TRUE(dev.WaitConnections(2));
  // The second connection shows that the first cycle has ended, so its waiting timer did not hold
  // up reconnection for the rest of the delay.
  ASSERT_TRUE(r.logs.WaitFor("conn:true", 2));
  EXPECT_EQ(r.logs.count("ran"), 0u);
  // A timer that ends during its delay logs no stop. The new connection's timer is still in its
  // own delay and cannot add to either count.
  EXPECT_EQ(r.logs.count("定时器已停止"), 0u);
}

}  // namespace
}  // namespace tcd::driver
