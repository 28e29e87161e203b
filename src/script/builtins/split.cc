/*
 * Cuts frames out of a byte window by delimiter, length prefix or start and end markers. A
 * script-facing creator checks its arguments and calls a host constructor, which yields a
 * Splitter; calling that on a window applies the configured rule. createSplitResult reduces an
 * answer to a drop, a package or no decision, and splitStep checks such an answer against the
 * window before turning it into a step. Offsets stay signed until then, so negative values can be
 * detected.
 */
#include "script/builtins/split.h"

#include <algorithm>
#include <limits>

#include "common/trim.h"

namespace tcd::script::builtins {

namespace {

// Offset of the first occurrence of `needle` in `data`, or -1.
int64_t find(std::span<const uint8_t> data, std::string_view needle) {
  auto it = std::search(data.begin(), data.end(), needle.begin(), needle.end(),
                        [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  // An empty needle matches at offset 0 even in empty data, where begin equals end; the second
  // test keeps that match from being reported as -1.
  if (it == data.end() && !needle.empty()) return -1;
  return it - data.begin();
}

Result drop(int64_t n) { return Result{std::nullopt, n}; }

Result frame(int64_t start, int64_t length, int64_t next) {
  return Result{Package{start, length, next}, 0};
}

}  // namespace

std::optional<Result> DelimiterSplit(std::string_view delimiter, std::span<const uint8_t> data) {
  if (data.empty()) return std::nullopt;
  const int64_t at = find(data, delimiter);
  if (at < 0) return std::nullopt;
  // For data "ab;c" and delimiter ";", at is 2, so the frame is the first 2 bytes and 3 are
  // consumed.
  return frame(0, at, at + static_cast<int64_t>(delimiter.size()));
}

std::optional<Result> FixedLengthSplit(int64_t headerLength, ByteOrder order,
                                       std::span<const uint8_t> data) {
  // The sign is tested first because the cast would turn a negative length into a huge unsigned
  // one.
  if (headerLength < 0 || data.size() < static_cast<uint64_t>(headerLength)) return std::nullopt;
  // With a prefix longer than 4 bytes, only its first 4 give the size, but the whole prefix is
  // still skipped when the frame start is computed.
  const size_t n = static_cast<size_t>(std::min<int64_t>(headerLength, 4));
  // The header bytes sit at the low end of a 4-byte number in the given order.
  uint32_t size = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = order == ByteOrder::kBig ? data[i] : data[n - 1 - i];
    size = (size << 8) | b;
  }
  // headerLength <= data.size() here, so the sum cannot overflow.
  const uint64_t total = static_cast<uint64_t>(headerLength) + size;
  if (data.size() < total) return std::nullopt;
  // Header length 2 in big-endian order with bytes 00 03 41 42 43 gives size 3 and total 5: the
  // frame starts at 2, has 3 bytes, and 5 are consumed. With only 4 of those bytes present there
  // is no answer yet.
  return frame(headerLength, size, static_cast<int64_t>(total));
}

std::optional<Result> StartEndDelimiterSplit(std::string_view start, std::string_view end,
                                             std::span<const uint8_t> data) {
  if (data.empty()) return std::nullopt;
  const int64_t s = find(data, start);
  const int64_t e = find(data, end);
  const auto start_len = static_cast<int64_t>(start.size());
  const auto end_len = static_cast<int64_t>(end.size());
  if (s < 0 && e >= 0) return drop(e + end_len);  // an orphan end marker and all before it
  // Also taken when the end marker is absent, since e is then -1. With markers "<" and ">", "ab<c"
  // drops 2 bytes; the remaining "<c" gives a drop of 0, which splitStep treats as a wait for more
  // data.
  if (e < s) return drop(s);                      // noise before the start marker
  if (s < 0) return drop(static_cast<int64_t>(data.size()));
  // For "<ab>" s is 0 and e is 3, so the frame starts at 1, has 2 bytes, and 4 are consumed.
  return frame(s + start_len, e - s - start_len, e + end_len);
}

std::optional<Result> Splitter::operator()(std::span<const uint8_t> data) const {
  switch (kind_) {
    case Kind::kDelimiter:
      return DelimiterSplit(first_, data);
    case Kind::kFixedLength:
      return FixedLengthSplit(header_length_, order_, data);
    case Kind::kStartEnd:
      return StartEndDelimiterSplit(first_, second_, data);
  }
  return std::nullopt;
}

tcd::Result<Splitter> NewDelimiterSplit(std::string_view delimiter) {
  if (delimiter.empty()) return Error::New(std::string(kErrEmptyDelimiter));
  Splitter s(Splitter::Kind::kDelimiter);
  s.first_ = delimiter;
  return s;
}

tcd::Result<Splitter> NewFixedLengthSplit(int64_t headerLength, std::string_view order) {
  if (headerLength <= 0) return Error::New(std::string(kErrHeaderLengthNotPositive));
  Splitter s(Splitter::Kind::kFixedLength);
  s.header_length_ = headerLength;
  // Trimming matters to host callers only: the script creator compares the untrimmed text and lets
  // just "big" and "little" through.
  s.order_ = TrimSpace(order) == "big" ? ByteOrder::kBig : ByteOrder::kLittle;
  return s;
}

tcd::Result<Splitter> NewStartEndDelimiterSplit(std::string_view start, std::string_view end) {
  if (start.empty()) return Error::New(std::string(kErrEmptyStart));
  if (end.empty()) return Error::New(std::string(kErrEmptyEnd));
  Splitter s(Splitter::Kind::kStartEnd);
  s.first_ = start;
  s.second_ = end;
  return s;
}

tcd::Result<Splitter> createDelimiterSplitFn(const ScriptArg& delimiter) {
  if (!delimiter.valid || delimiter.text.empty()) {
    return Error::New(std::string(kErrInvalidDelimiter));
  }
  return NewDelimiterSplit(delimiter.text);
}

tcd::Result<Splitter> createFixedLengthSplitFn(const ScriptArg& headerLength,
                                               const ScriptArg& order) {
  if (!headerLength.valid) return Errorf(kErrInvalidHeaderLength, headerLength.plain);
  // Checked before the sign of the header length, so a call with both arguments wrong reports the
  // byte order.
  if (!order.valid || (order.text != "big" && order.text != "little")) {
    return Errorf(kErrInvalidOrder, order.plain);
  }
  if (headerLength.integer <= 0) return Error::New(std::string(kErrHeaderLengthNotPositive));
  return NewFixedLengthSplit(headerLength.integer, order.text);
}

tcd::Result<Splitter> createStartEndDelimiterSplitFn(const ScriptArg& start,
                                                     const ScriptArg& end) {
  // Both arguments are checked for presence before either is checked for being empty, so an empty
  // start with a missing end reports the end delimiter.
  if (!start.valid) return Error::New(std::string(kErrInvalidStartDelimiter));
  if (!end.valid) return Error::New(std::string(kErrInvalidEndDelimiter));
  if (start.text.empty()) return Error::New(std::string(kErrInvalidStartDelimiter));
  if (end.text.empty()) return Error::New(std::string(kErrInvalidEndDelimiter));
  return NewStartEndDelimiterSplit(start.text, end.text);
}

std::optional<Result> createSplitResult(const RawSplitResult& raw) {
  // A positive drop settles the answer without looking at the package; a drop of 0 or below is
  // ignored and the package decides.
  if (raw.drop && *raw.drop > 0) return drop(*raw.drop);
  if (!raw.package) return std::nullopt;
  const RawPackage& p = *raw.package;
  if (!p.start || !p.length || !p.next) return std::nullopt;
  if (*p.start < 0 || *p.length <= 0 || *p.next <= 0) return std::nullopt;
  return frame(*p.start, *p.length, *p.next);
}

std::optional<Result> createSplitResult(const Result& result) {
  // Drop is set here even when it is 0, and 0 falls through to the package check, so a Splitter's
  // frame is judged by the same rules as a script's.
  RawSplitResult raw{result.Drop, std::nullopt};
  if (result.Package) {
    raw.package = RawPackage{result.Package->Start, result.Package->Length, result.Package->Next};
  }
  return createSplitResult(raw);
}

tcd::Result<SplitStep> splitStep(const std::optional<Result>& result, size_t window_length,
                                 bool at_end) {
  if (!result) {
    return SplitStep{at_end ? SplitAction::kFinal : SplitAction::kNeedMore, 0, 0, 0};
  }
  // Capping at the largest int64_t keeps the length from turning negative when it is compared with
  // the signed fields.
  const auto len = static_cast<int64_t>(std::min<size_t>(
      window_length, static_cast<size_t>(std::numeric_limits<int64_t>::max())));
  if (!result->Package) {
    const int64_t n = result->Drop;
    if (n < 0) return Errorf(kErrSplitNegativeDrop, n);
    if (n > len) return Errorf(kErrSplitDropBeyondData, n, window_length);
    if (n == 0) return SplitStep{SplitAction::kNeedMore, 0, 0, 0};
    return SplitStep{SplitAction::kDrop, static_cast<size_t>(n), 0, 0};
  }
  const Package& p = *result->Package;
  // Written so that no sum can overflow: each bound is checked against what is left.
  if (p.Start < 0 || p.Length < 0 || p.Next < 0 || p.Start > len || p.Length > len - p.Start ||
      p.Next > len) {
    // In a window of 10 bytes, Start 8 with Length 5 ends up here because only 2 bytes are left
    // after Start.
    return Errorf(kErrSplitPackageBeyondData, p, window_length);
  }
  // A frame that consumes nothing would be cut again and again from the same bytes.
  if (p.Next == 0) return Errorf(kErrSplitNoProgress, p);
  return SplitStep{SplitAction::kFrame, static_cast<size_t>(p.Next), static_cast<size_t>(p.Start),
                   static_cast<size_t>(p.Length)};
}

}  // namespace tcd::script::builtins
