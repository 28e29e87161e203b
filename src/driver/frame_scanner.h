#pragma once
// Cuts frames out of a byte stream with a split step: a window inside one fixed buffer, the split
// step consulted after every read and after every delivered frame, frames handed out as views
// into the buffer (valid until the next call of Next).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "script/builtins/split.h"

namespace tcd::driver {

/// Framing errors of the scanner itself.
inline constexpr std::string_view kErrBufferFull = "拆包失败, 缓冲区已满 (%d byte), 未找到完整的数据包";
inline constexpr std::string_view kErrNoProgress = "读取数据失败, 连续 %d 次读取未收到任何数据";
inline constexpr std::string_view kErrBadAdvance = "拆包失败, 消耗字节数 %d 超出数据长度 %d";
/// Reads that return no bytes and no error in a row before the stream counts as stuck.
inline constexpr int kMaxEmptyReads = 100;

/// One pass of a receive task over one connection. Not thread-safe: its task alone uses it.
class FrameScanner {
 public:
  /// Reads into `buf`: bytes read (0 allowed) or an error (ErrEOF() at the end of the stream).
  using ReadFn = std::function<Result<size_t>(std::span<uint8_t> buf)>;
  /// One framing step over `window`; `at_end` says a read condition is stored.
  using SplitFn = std::function<Result<script::builtins::SplitStep>(std::span<const uint8_t> window,
                                                                     bool at_end)>;

  FrameScanner(size_t buffer_size, ReadFn read, SplitFn split);

  /// The next frame, or none when the stream is over (see err()).
  std::optional<std::span<const uint8_t>> Next();

  /// The stored condition: success, ErrEOF(), a read error or a framing error.
  const Error& err() const { return err_; }
  bool atEof() const { return err_.ok() ? false : err_ == ErrEOF(); }
  size_t bufferSize() const { return buf_.size(); }

 private:
  void store(Error e);

  std::vector<uint8_t> buf_;
  ReadFn read_;
  SplitFn split_;
  size_t start_ = 0;  // window = buf_[start_, end_)
  size_t end_ = 0;
  Error err_;
  bool finished_ = false;
};

}  // namespace tcd::driver
