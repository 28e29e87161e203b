#pragma once
// Tables, scripts and a running table for the driver's integration tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/model_client.h"
#include "support/device_app.h"
#include "support/device_log_capture.h"
#include "support/device_server.h"

namespace tcd::driver::testing {

using tcd::testing::DeviceServer;
using tcd::testing::LogCapture;
using tcd::testing::RecordingApp;
using Ms = std::chrono::milliseconds;

// First byte: payload length; the frame is the payload.
inline const char* kLenSplit = R"js(
function handler(client, data) {
  logger.Info("split:" + data.length);
  if (data.length < 1 || data.length < 1 + data[0]) return undefined;
  return {package: {start: 1, length: data[0], next: 1 + data[0]}};
})js";

// The frame is the JSON text of the parse results; "close" closes the client; "one" answers one
// object instead of an array.
inline const char* kJsonParse = R"js(
function handler(client, data) {
  if (data.length == 0) { logger.Info("parse:empty"); return; }
  var text = data.toString();
  logger.Info("parse:" + text);
  if (text == "close") { client.close(); return; }
  if (text == "one") return {id: "dev1", values: {t: 1}};
  return JSON.parse(text);
})js";

inline const char* kLogConn = R"js(
function handler(client, state, ids) { logger.Info("conn:" + state + ":" + ids.join(",")); })js";

// Answers by the command's name.
inline const char* kCommand = R"js(
function handler(client, serialNo, table, deviceId, command) {
  if (command.name == "str") return "abc";
  if (command.name == "undef") return undefined;
  if (command.name == "throw") throw new Error("bad command");
  return Buffer.from(JSON.stringify({serialNo: serialNo, table: table, deviceId: deviceId, command: command}));
})js";

struct TableOpts {
  std::string id = "t1";
  std::string split = kLenSplit;
  std::string parse = kJsonParse;
  std::string conn = kLogConn;
  std::string command = kCommand;
  int64_t buffer = 0;
  int64_t reconnect = 1;
  std::vector<model::TimerConfig> timers;
};

inline entity::Tag Tag(std::string id) {
  entity::Tag t;
  t.ID = std::move(id);
  return t;
}

inline model::Device Device(std::string id, std::string custom, std::string address = "",
                            std::vector<std::string> tags = {}) {
  model::Device d;
  d.Id = std::move(id);
  d.Config.Settings.CustomId = std::move(custom);
  d.Config.Settings.Address = std::move(address);
  for (auto& t : tags) d.Config.Tags.push_back(Tag(t));
  return d;
}

inline model::TimerConfig Timer(std::string script, int64_t interval, int64_t times,
                                int64_t delay_ms = 0, bool enabled = true) {
  model::TimerConfig t;
  t.Enabled = enabled;
  t.DelayMs = delay_ms;
  t.Interval = interval;
  t.Times = times;
  t.Script = std::move(script);
  return t;
}

/// One table at `address` with device d1 (custom id dev1, points t and u) unless told otherwise.
inline model::Model Table(const std::string& address, TableOpts o = {},
                          std::vector<model::Device> devices = {}) {
  model::Model m;
  m.Id = o.id;
  m.ProjectId = "p1";
  auto& s = m.Config.Settings;
  s.Address = address;
  s.ParseScript = o.parse;
  s.SplitScript = o.split;
  s.ConnectionScript = o.conn;
  s.CommandScript = o.command;
  s.BufferSize = o.buffer > 0 ? o.buffer : kDefaultBufferSize;
  s.ReconnectInterval = o.reconnect;
  s.Timers = o.timers;
  m.Devices = devices.empty() ? std::vector<model::Device>{Device("d1", "dev1", "", {"t", "u"})}
                              : std::move(devices);
  return m;
}

/// A length-prefixed frame.
inline std::vector<uint8_t> Frame(std::string_view payload) {
  std::vector<uint8_t> out(payload.size() + 1);
  out[0] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + 1);
  return out;
}

/// A started table with its log capture and recording app.
struct Running {
  LogCapture logs;
  RecordingApp app;
  ModelClientPtr mc;

  void Start(model::Model table) {
    auto r = ModelClient::NewModelClient(Context(), &app, nullptr, mergeConfig(std::move(table)));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    mc = *r;
    ASSERT_TRUE(mc->Start().ok());
  }
  TcpClientPtr client(const std::string& address) const { return mc->client(address); }
  ~Running() {
    if (mc) mc->Stop();
  }
};

}  // namespace tcd::driver::testing
