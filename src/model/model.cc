/*
 * Binds the keys of the configuration document to the members of the records and decodes JSON text
 * into them. Each TCD_RECORD lists a record's members twice, first under the document's keys and
 * then under their C++ names. The records nest, from the driver instance through its tables to
 * their devices, so decoding the outermost one fills the whole tree. Both decoders pass the text
 * to DecodeJson and return its value or error unchanged.
 */
#include "model/model.h"

namespace tcd::model {

// Keys in the first list follow the document, not the member: TimerConfig ties "delay" to DelayMs,
// and Model ties "device" to Config. A new field needs an entry in both lists, as the existing
// ones have.
TCD_RECORD(Op,
           ("index", Index)("offset", Offset)("area", Area)("dataType", DataType)(
               "single", Single)("param", Param)("Value", Value)("Length", Length)(
               "ValueBytes", ValueBytes),
           ("Index", Index)("Offset", Offset)("Area", Area)("DataType", DataType)(
               "Single", Single)("Param", Param)("Value", Value)("Length", Length)(
               "ValueBytes", ValueBytes))

TCD_RECORD(Command, ("id", Id)("name", Name)("ops", Ops)("params", Params),
           ("Id", Id)("Name", Name)("Ops", Ops)("Params", Params))

TCD_RECORD(TimerConfig,
           ("enabled", Enabled)("delay", DelayMs)("interval", Interval)("times", Times)(
               "script", Script),
           ("Enabled", Enabled)("DelayMs", DelayMs)("Interval", Interval)("Times", Times)(
               "Script", Script))

TCD_RECORD(Settings,
           ("address", Address)("bufferSize", BufferSize)("reconnectInterval", ReconnectInterval)(
               "connectionHandler", ConnectionScript)("parseHandler", ParseScript)(
               "splitHandler", SplitScript)("commandHandler", CommandScript)("timers", Timers),
           ("Address", Address)("BufferSize", BufferSize)("ReconnectInterval", ReconnectInterval)(
               "ConnectionScript", ConnectionScript)("ParseScript", ParseScript)(
               "SplitScript", SplitScript)("CommandScript", CommandScript)("Timers", Timers))

TCD_RECORD(Config, ("tags", Tags)("commands", Commands)("settings", Settings),
           ("Tags", Tags)("Commands", Commands)("Settings", Settings))

TCD_RECORD(DeviceSettings, ("customID", CustomId)("address", Address),
           ("CustomId", CustomId)("Address", Address))

TCD_RECORD(DeviceConfig, ("tags", Tags)("commands", Commands)("settings", Settings),
           ("Tags", Tags)("Commands", Commands)("Settings", Settings))

TCD_RECORD(Device,
           ("id", Id)("project", ProjectId)("modelId", ModelId)("device", Config),
           ("Id", Id)("ProjectId", ProjectId)("ModelId", ModelId)("Config", Config))

TCD_RECORD(Model,
           ("id", Id)("project", ProjectId)("device", Config)("devices", Devices),
           ("Id", Id)("ProjectId", ProjectId)("Config", Config)("Devices", Devices))

TCD_RECORD(DriverInstance,
           ("id", ID)("name", Name)("driverType", DriverType)("tables", Models),
           ("ID", ID)("Name", Name)("DriverType", DriverType)("Models", Models))


Result<DriverInstance> DecodeDriverInstance(std::string_view json) {
  // Scripts and addresses arrive as plain strings; a malformed one is not noticed at this point.
  return DecodeJson<DriverInstance>(json);
}

// A run request and a configured command share the Command record, and so the same keys.
Result<Command> DecodeCommand(std::string_view json) { return DecodeJson<Command>(json); }

}  // namespace tcd::model
