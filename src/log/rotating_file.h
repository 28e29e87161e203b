#pragma once
// A log file rotated by size: before a write that would overflow it, the file is renamed to
// <base>-<UTC YYYY-MM-DDThh-mm-ss.mmm><ext>; rotated files are gzipped and pruned in the
// background by a worker thread the writer owns.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "log/handler.h"

namespace tcd::logger {

/// Size-rotated file. Write() comes under the handler's lock; the compress/prune worker is this
/// object's own thread, joined on destruction (the default logger never destroys it).
class RotatingFileWriter : public Writer {
 public:
  /// `max_bytes` <= 0 means 100 MB; `max_age_days` <= 0 and `max_count` == 0 mean no limit.
  RotatingFileWriter(std::string path, int64_t max_bytes, int64_t max_age_days,
                     uint64_t max_count);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  void Write(std::string_view line) override;
  /// Waits until the background compress/prune work queued so far is done (tests, shutdown).
  void WaitIdle();

  /// The rotated name for `path` at time `t` (UTC, milliseconds).
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

 private:
  bool openExisting(size_t incoming);
  bool openNew();
  bool rotate();
  void mill();
  void run(std::stop_token st);

  const std::string path_;
  const int64_t max_bytes_;
  const int64_t max_age_days_;
  const uint64_t max_count_;

  // Touched only from Write() (serialised by the handler's lock).
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t last_rotation_ms_ = 0;

  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t requested_ = 0;  // Guarded by mu_.
  uint64_t done_ = 0;       // Guarded by mu_.
  std::jthread worker_;     // last: joined before the state above goes
};

}  // namespace tcd::logger
