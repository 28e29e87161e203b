#pragma once
// Frame splitting: the split result records, the ready-made cutting rules (delimiter, length
// prefix, start/end markers), their creators with argument checks, and the contract that turns a
// split handler's answer into one framing step of the receive pipeline. Pure functions over
// byte spans; safe from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/format.h"
#include "script/builtins/builtins.h"
#include "script/builtins/encoding.h"

namespace tcd::script::builtins {

/// Where a frame lies in the data handed to the split handler (script keys start/length/next).
struct Package {
  int64_t Start = 0;   // offset of the frame's first byte
  int64_t Length = 0;  // bytes in the frame
  int64_t Next = 0;    // bytes consumed from the front, frame and framing included

  bool operator==(const Package&) const = default;
  void goFormat(std::string& out, const FmtSpec& s) const {
    FieldWriter(out, s)("Start", Start)("Length", Length)("Next", Next);
  }
};

/// The decision of one split step (script keys package/drop).
struct Result {
  std::optional<builtins::Package> Package;  // the frame found, if any
  int64_t Drop = 0;                          // bytes to discard when no frame is given

  bool operator==(const Result&) const = default;
  void goFormat(std::string& out, const FmtSpec& s) const {
    FieldWriter(out, s)("Package", Package)("Drop", Drop);
  }
};

// The cutting rules; none means "no frame yet".

/// Frame = bytes before the first `delimiter`; the delimiter is consumed.
std::optional<Result> DelimiterSplit(std::string_view delimiter, std::span<const uint8_t> data);
/// Frame = payload after a `headerLength`-byte size prefix (its first 4 bytes at most count).
std::optional<Result> FixedLengthSplit(int64_t headerLength, ByteOrder order,
                                       std::span<const uint8_t> data);
/// Frame = bytes between the first `start` and the first `end`; noise around them is dropped.
std::optional<Result> StartEndDelimiterSplit(std::string_view start, std::string_view end,
                                             std::span<const uint8_t> data);

/// A configured cutting rule, as handed to scripts behind a SplitFn. Immutable; copyable.
class Splitter {
 public:
  enum class Kind { kDelimiter, kFixedLength, kStartEnd };

  /// Applies the rule to `data`.
  std::optional<Result> operator()(std::span<const uint8_t> data) const;
  Kind kind() const { return kind_; }

 private:
  friend tcd::Result<Splitter> NewDelimiterSplit(std::string_view delimiter);
  friend tcd::Result<Splitter> NewFixedLengthSplit(int64_t headerLength, std::string_view order);
  friend tcd::Result<Splitter> NewStartEndDelimiterSplit(std::string_view start,
                                                         std::string_view end);
  explicit Splitter(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string first_;   // delimiter, or start marker
  std::string second_;  // end marker
  int64_t header_length_ = 0;
  ByteOrder order_ = ByteOrder::kBig;
};

/// Host constructors. Errors: "分隔符至少包含 1 个有效字符" for an empty delimiter.
tcd::Result<Splitter> NewDelimiterSplit(std::string_view delimiter);
/// Errors: "长度头占用字节数必须大于 0". `order` is trimmed; "big" is big-endian, anything else
/// little-endian.
tcd::Result<Splitter> NewFixedLengthSplit(int64_t headerLength, std::string_view order);
/// Errors: "开始符至少包含 1 个有效字符", "结束符至少包含 1 个有效字符".
tcd::Result<Splitter> NewStartEndDelimiterSplit(std::string_view start, std::string_view end);

/// The script-facing creators: check the arguments with the texts scripts see, then build.
tcd::Result<Splitter> createDelimiterSplitFn(const ScriptArg& delimiter);
tcd::Result<Splitter> createFixedLengthSplitFn(const ScriptArg& headerLength,
                                               const ScriptArg& order);
tcd::Result<Splitter> createStartEndDelimiterSplitFn(const ScriptArg& start,
                                                     const ScriptArg& end);

/// A split handler's answer as read from the script object (only called for a valid value).
struct RawPackage {
  // Unset when the property is missing or undefined; null and NaN read as 0.
  std::optional<int64_t> start, length, next;
};
struct RawSplitResult {
  std::optional<int64_t> drop;        // unset when "drop" is not valid
  std::optional<RawPackage> package;  // unset when "package" is not valid; need not be read
                                      // when drop > 0
};

/// The split contract: a drop above 0 wins; else a package with start >= 0, length > 0 and
/// next > 0; anything else is no decision (none).
std::optional<Result> createSplitResult(const RawSplitResult& raw);
/// The same contract for a host-side record (e.g. a Splitter's answer).
std::optional<Result> createSplitResult(const Result& result);

enum class SplitAction {
  kNeedMore,  // nothing consumed, no frame (wait for more bytes)
  kDrop,      // `advance` bytes discarded, no frame
  kFrame,     // frame window[frame_start, frame_start + frame_length), then `advance` consumed
  kFinal,     // end of stream and no decision: one last, empty frame, then finished
};

struct SplitStep {
  SplitAction action = SplitAction::kNeedMore;
  size_t advance = 0;
  size_t frame_start = 0;
  size_t frame_length = 0;

  bool operator==(const SplitStep&) const = default;
};

/// One framing step from a contract-checked answer over a window of `window_length` bytes;
/// `at_end` says a read condition (end of stream or read error) is stored. Errors: a package
/// outside the window ("拆包失败, 拆包结果 %v 超出数据长度 %d"), a negative drop or one beyond
/// the window, a frame that consumes nothing.
tcd::Result<SplitStep> splitStep(const std::optional<Result>& result, size_t window_length,
                                 bool at_end);

// Framing errors whose texts are this library's own.
inline constexpr std::string_view kErrSplitPackageBeyondData = "拆包失败, 拆包结果 %v 超出数据长度 %d";
inline constexpr std::string_view kErrSplitNegativeDrop = "拆包失败, 丢弃字节数 %d 小于 0";
inline constexpr std::string_view kErrSplitDropBeyondData = "拆包失败, 丢弃字节数 %d 超出数据长度 %d";
inline constexpr std::string_view kErrSplitNoProgress = "拆包失败, 拆包结果 %v 未消耗任何数据";

}  // namespace tcd::script::builtins
