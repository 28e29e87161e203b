#pragma once
// The driver-instance configuration as the driver manager sends it: device tables with their
// settings, handler scripts, timers, points and commands, and their devices. Plain value records;
// lists keep the document's order. Decoding applies no defaults.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "common/json.h"
#include "framework/api/entity.h"

namespace tcd::model {

/// One operation of a command; its fields are handed to the command handler as they are.
struct Op {
  std::optional<int64_t> Index;  // absent (or null) differs from 0
  int64_t Offset = 0;
  std::string Area;
  std::string DataType;
  bool Single = false;
  std::string Param;
  Json Value;                                  // key "Value"; the platform's editor writes "value"
  int64_t Length = 0;                          // working field
  std::optional<std::vector<uint8_t>> ValueBytes;  // working field; absent is written as null

  TCD_RECORD_HOOKS;
};

/// A command as the command handler sees it.
struct Command {
  std::string Id;
  std::string Name;
  std::vector<Op> Ops;
  std::optional<std::map<std::string, Json>> Params;  // absent is written as null

  TCD_RECORD_HOOKS;
};

/// One periodic script; its position in Settings::Timers is its timer index.
struct TimerConfig {
  bool Enabled = false;
  int64_t DelayMs = 0;   // milliseconds; 0 or less: none
  int64_t Interval = 0;  // seconds
  int64_t Times = 0;     // 0 or less: no limit
  std::string Script;

  TCD_RECORD_HOOKS;
};

/// What the driver needs to serve a table.
struct Settings {
  std::string Address;
  int64_t BufferSize = 0;         // bytes
  int64_t ReconnectInterval = 0;  // seconds
  std::string ConnectionScript;
  std::string ParseScript;
  std::string SplitScript;
  std::string CommandScript;
  std::vector<TimerConfig> Timers;

  TCD_RECORD_HOOKS;
};

/// Table-level configuration.
struct Config {
  std::vector<entity::Tag> Tags;
  std::vector<Command> Commands;
  model::Settings Settings;

  TCD_RECORD_HOOKS;
};

struct DeviceSettings {
  std::string CustomId;  // key "customID"; empty: the device id is used
  std::string Address;   // empty: the table's address is used

  TCD_RECORD_HOOKS;
};

struct DeviceConfig {
  std::vector<entity::Tag> Tags;
  std::vector<Command> Commands;
  DeviceSettings Settings;

  TCD_RECORD_HOOKS;
};

struct Device {
  std::string Id;
  std::string ProjectId;
  std::string ModelId;
  DeviceConfig Config;

  TCD_RECORD_HOOKS;
};

/// One device table.
struct Model {
  std::string Id;
  std::string ProjectId;
  model::Config Config;  // key "device"
  std::vector<Device> Devices;

  TCD_RECORD_HOOKS;
};

/// The whole document given to Start.
struct DriverInstance {
  std::string ID;
  std::string Name;
  std::string DriverType;
  std::vector<Model> Models;  // key "tables"

  TCD_RECORD_HOOKS;
};


/// Decodes a driver-instance configuration; a value of the wrong type anywhere fails the whole
/// document with an error naming the field.
Result<DriverInstance> DecodeDriverInstance(std::string_view json);
/// Decodes the command of a run request.
Result<Command> DecodeCommand(std::string_view json);

}  // namespace tcd::model
