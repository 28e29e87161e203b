#pragma once
// WritePoints: converts each value of a device by its point definition, checks it against the
// definition's range or conditions (and the point's previous value), and publishes the values of
// the device as one JSON message on "data"/project/table/device.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "framework/api/entity.h"
#include "framework/pipeline/caches.h"
#include "framework/pipeline/decimal.h"
#include "framework/pipeline/tag_plan.h"
#include "mq/mq.h"

namespace tcd::pipeline {

/// Scales a raw value by the definition: raw range → engineering range (extrapolated outside
/// the raw range), then rounding to `Fixed` places, then the factor `Mod`. Prepares a TagPlan
/// for the call; the pipeline keeps its plans.
Decimal ConvertValue(const Decimal& raw, const entity::Tag& tag);

/// Checks `v` against the definition's range, with the previous value `prev` when there is one.
CheckResult CheckRange(const Decimal& v, const std::optional<Decimal>& prev,
                       const std::optional<entity::Range>& range);

/// The JSON text of a published point, exactly as EncodeJson writes the record, but written
/// straight from the record without building a document first (this runs for every point).
/// Fails as EncodeJson does (a non-finite double among the fields).
Result<std::string> EncodeWritePoint(const entity::WritePoint& wp);

/// The point pipeline. Stateless apart from the shared caches; WritePoints may be called from
/// any number of threads at once. The collaborators must outlive it.
class PointPipeline {
 public:
  /// `group_id` is read at every point because a start request may replace the group id.
  PointPipeline(mq::MQ& mq, std::string project_id, std::chrono::nanoseconds mq_timeout,
                const ConfigCache& configs, LastValueCache& values,
                std::function<std::string()> group_id = {});

  /// Processes and publishes one point. Returns success once the message was handed to the
  /// queue, otherwise the first error that stopped the point (table-id resolution, empty device
  /// id or fields, nothing left to publish, JSON writing, the queue's error). Definitions are
  /// prepared once per thread (TagPlan, compared with the definition at each use); the field
  /// list, the JSON text and the topic live in buffers each thread keeps.
  Error WritePoints(const Context& ctx, const entity::Point& point);
  /// WritePoints for several points, whose messages go to the queue together (PublishBatch);
  /// errs[i] is point i's result.
  void WritePointsBatch(const Context& ctx, std::span<const entity::Point> points, std::span<Error> errs);

 private:
  struct Scratch;
  class LogScope;
  void processField(LogScope& log, const std::string& table, const std::string& device,
                    const entity::Field& field, Scratch& sc);
  void processNumber(const std::string& table, const std::string& device,
                     const entity::Tag& tag, const Decimal& raw, Scratch& sc);
  Error publish(const Context& ctx, Scratch& sc);
  /// The point's message into sc.json and sc.topic.
  Error encode(LogScope& log, const std::string& table, const entity::Point& point, Scratch& sc);
  /// Converts a point's fields and encodes its message (see WritePoints).
  Error prepare(const Context& ctx, const entity::Point& point, Scratch& sc);

  mq::MQ& mq_;
  const std::string project_id_;
  const std::chrono::nanoseconds mq_timeout_;
  const ConfigCache& configs_;
  LastValueCache& values_;
  const std::function<std::string()> group_id_;
};

}  // namespace tcd::pipeline
