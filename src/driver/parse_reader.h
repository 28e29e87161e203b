#pragma once
// Decodes a parse handler's answer, as the runtime encodes it in JSON, straight into reusable
// result records, without the general JSON tree and record decoding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/memory_return.h"
#include "common/reuse_window.h"
#include "driver/tcp_client.h"
#include "framework/api/entity.h"

namespace tcd::driver {

/// One element of a parse handler's answer, with its values as (point id, value) pairs, sorted
/// by point id when there are more than kUnsortedValues. Its storage is reused from frame to
/// frame.
struct PlainResult {
  static constexpr size_t kUnsortedValues = 16;
  std::string id;
  int64_t time = 0;
  std::vector<std::pair<std::string, Json>> values;  // the first `value_count` are in use
  size_t value_count = 0;

  /// The value under exactly `key`, or nullptr.
  const Json* find(std::string_view key) const;
  /// The same result as a ParseResult (for log lines).
  ParseResult toParseResult() const;
  /// Takes over a result decoded the general way.
  void assign(ParseResult&& r);
};

/// The results of one parse answer; the records and their strings are reused.
class PlainResults {
 public:
  std::span<PlainResult> results() { return {results_.data(), count_}; }
  /// Makes `n` records current (their old contents remain until overwritten).
  std::span<PlainResult> resize(size_t n);

  /// Decodes `text` when it has the common shape: an array of nulls and objects whose only keys
  /// are "id" (a string or null), "time" (an integer or null) and "values" (null or an object
  /// of numbers, strings, booleans and nulls), in well-formed JSON. The results are then exactly
  /// what the general decoding (ParseJson, then CopyByJson into ParseResults) gives. False for
  /// anything else, which the caller hands to the general decoding (and its error texts).
  bool decode(std::string_view text);

 private:
  std::vector<PlainResult> results_;
  size_t count_ = 0;
};

/// What a receive task keeps from frame to frame for parsing: the JSON text, the results and
/// the point records, whose strings and field lists are refilled rather than allocated anew.
class ParseScratch {
 public:
  std::string text;
  PlainResults results;
  /// The answer is wanted as JSON text (in `text`) even when it could be read without.
  bool want_text = false;

  /// The points parsed since the last clear() (the receive loop gathers a few frames' worth).
  std::span<const entity::Point> points() const { return {points_.data(), count_}; }
  size_t size() const { return count_; }
  /// Point slots kept for reuse.
  size_t slots() const { return points_.size(); }
  /// Ends a batch. The slots kept are what the batches of the last few seconds needed, so a
  /// burst's slots go once it is over.
  void clear() {
    if (const size_t keep = window_.use(count_, points_.size()); keep < points_.size()) {
      points_.resize(keep);
      points_.shrink_to_fit();
      NoteMemoryReleased();
    }
    count_ = 0;
  }
  /// A slot to fill; it becomes part of points() by commit().
  entity::Point& next() {
    if (count_ == points_.size()) points_.emplace_back();
    return points_[count_];
  }
  void commit() { ++count_; }

 private:
  std::vector<entity::Point> points_;
  size_t count_ = 0;
  ReuseWindow window_;
};

}  // namespace tcd::driver
