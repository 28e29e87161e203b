/*
 * Appends log lines to a file and, when the next line would pass the size limit, renames the file
 * to a time-stamped backup and starts a new one. A worker thread then compresses backups and
 * deletes those that are too old or too many. The writing side uses the descriptor and size
 * without a lock, so Write() calls must not overlap. The two sides meet through a pair of counters
 * under the mutex: a rotation raises one, and the worker brings the other level after each
 * clean-up pass.
 */
#include "log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

namespace tcd::logger {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int64_t kDefaultMaxBytes = 100 * kMegabyte;
constexpr size_t kStampLen = 23;  // YYYY-MM-DDThh-mm-ss.mmm

// Joining dir, stem and ext gives back the path: "logs/app.log" splits into "logs/", "app" and
// ".log". Only the last dot counts, so "app.2.log" has the stem "app.2".
struct NameParts {
  std::string dir;   // with trailing separator, or empty
  std::string stem;  // file name without extension
  std::string ext;   // ".log" or empty
};

NameParts splitName(const std::string& path) {
  NameParts p;
  size_t slash = path.rfind('/');
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash != std::string::npos) p.dir = path.substr(0, slash + 1);
  size_t dot = file.rfind('.');
  if (dot == std::string::npos) {
    p.stem = file;
  } else {
    p.stem = file.substr(0, dot);
    p.ext = file.substr(dot);
  }
  return p;
}

int64_t toMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Uses UTC, so names do not shift with the local zone: 1700000000123 becomes
// "2023-11-14T22-13-20.123". The fixed width is what mill() relies on to find the stamp in a name.
std::string stampOf(int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

// Milliseconds since the epoch for a stamp made by stampOf, or -1.
int64_t parseStamp(std::string_view s) {
  if (s.size() != kStampLen) return -1;
  int y, mo, d, h, mi, sec, ms;
  char tail;
  std::string z(s);
  // The extra %c catches trailing text: a clean stamp gives exactly 7 conversions, one more
  // character gives 8. The copy in `z` supplies the terminating null that a string_view lacks.
  if (std::sscanf(z.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &sec, &ms,
                  &tail) != 7) {
    return -1;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, the reverse of gmtime_r in stampOf; a local-time conversion
  // would shift the age of each backup.
  std::time_t secs = timegm(&tm);
  if (secs == static_cast<std::time_t>(-1)) return -1;
  return static_cast<int64_t>(secs) * 1000 + ms;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Compresses `src` into `src.gz` and removes `src`; on failure the original stays.
void compressFile(const std::string& src) {
  const std::string dst = src + ".gz";
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  // Mode "wb" truncates, so a partial archive left by an interrupted run is overwritten.
  gzFile out = gzopen(dst.c_str(), "wb");
  bool ok = out != nullptr;
  char buf[64 * 1024];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // End of input (0) leaves `ok` true, while a read error has just cleared it.
    if (n <= 0) break;
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
  }
  ::close(in);
  // gzclose writes out what zlib still buffers, so its result must be known before the source may
  // be removed.
  if (out != nullptr && gzclose(out) != Z_OK) ok = false;
  if (ok) {
    ::unlink(src.c_str());
  } else {
    ::unlink(dst.c_str());
  }
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::string path, int64_t max_bytes, int64_t max_age_days,
                                       uint64_t max_count)
    : path_(std::move(path)),
      max_bytes_(max_bytes > 0 ? max_bytes : kDefaultMaxBytes),
      max_age_days_(max_age_days),
      max_count_(max_count),
      worker_([this](std::stop_token st) { run(st); }) {}

RotatingFileWriter::~RotatingFileWriter() {
  // A clean-up already requested is still finished before the join returns, since run() leaves
  // only when nothing is pending. The descriptor is closed after that.
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFileWriter::BackupName(const std::string& path,
                                           std::chrono::system_clock::time_point t) {
  NameParts p = splitName(path);
  return p.dir + p.stem + "-" + stampOf(toMillis(t)) + p.ext;
}

bool RotatingFileWriter::openNew() {
  std::error_code ec;
  fs::path parent = fs::path(path_).parent_path();
  // The error code is not examined, because a directory that could not be made shows up as a
  // failed open below.
  if (!parent.empty()) fs::create_directories(parent, ec);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  struct stat st;
  // Because the file is opened for appending, the bytes already in it count towards the limit.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return true;
}

bool RotatingFileWriter::openExisting(size_t incoming) {
  struct stat st;
  // With a limit of 100 bytes and 90 in the file, a 10-byte line still fits, while an 11-byte line
  // rotates first. An empty file is not rotated, as that would only produce an empty backup.
  if (::stat(path_.c_str(), &st) == 0 && st.st_size > 0 &&
      st.st_size + static_cast<int64_t>(incoming) > max_bytes_) {
    return rotate();
  }
  if (!openNew()) return false;
  // Leftovers of an earlier run (uncompressed or too many) are handled like fresh rotations.
  std::lock_guard lock(mu_);
  ++requested_;
  cv_.notify_all();
  return true;
}

bool RotatingFileWriter::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // If the new file cannot be opened, fd_ stays negative and the next Write() tries again
    // through openExisting().
    fd_ = -1;
  }
  // Names must be unique: two rotations within one millisecond would otherwise overwrite the
  // earlier file.
  int64_t ms = std::max(toMillis(std::chrono::system_clock::now()), last_rotation_ms_ + 1);
  NameParts p = splitName(path_);
  std::string backup;
  for (int tries = 0; tries < 100000; ++tries, ++ms) {
    backup = p.dir + p.stem + "-" + stampOf(ms) + p.ext;
    // The ".gz" name is checked as well, because the worker may already have compressed the backup
    // that had this stamp.
    if (!exists(backup) && !exists(backup + ".gz")) break;
  }
  last_rotation_ms_ = ms;
  (void)::rename(path_.c_str(), backup.c_str());
  bool ok = openNew();
  {
    std::lock_guard lock(mu_);
    ++requested_;
  }
  cv_.notify_all();
  return ok;
}

void RotatingFileWriter::Write(std::string_view line) {
  const int64_t n = static_cast<int64_t>(line.size());
  if (fd_ < 0) {
    if (!openExisting(line.size())) return;
  } else if (size_ > 0 && size_ + n > max_bytes_) {
    if (!rotate()) return;
  }
  // A line longer than the limit still goes out, alone in a fresh file, rather than be lost.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A write may take only part of the line, so the loop goes on with the rest; size_ grows by
    // what was really written.
    ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
    size_ += w;
  }
}

void RotatingFileWriter::WaitIdle() {
  std::unique_lock lock(mu_);
  // The condition is checked again on each wake-up, so rotations requested during the wait are
  // waited for too.
  cv_.wait(lock, [&] { return done_ >= requested_; });
}

void RotatingFileWriter::run(std::stop_token st) {
  for (;;) {
    uint64_t target;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, st, [&] { return requested_ > done_; });
      if (requested_ <= done_) return;  // stopped with nothing pending
      // Requests are taken together: with 5 requested and 3 done, one pass settles both. A
      // rotation during mill() raises requested_ above this target and leads to another pass.
      target = requested_;
    }
    // Runs without the mutex, so a slow compression does not hold up a rotation.
    mill();
    {
      std::lock_guard lock(mu_);
      done_ = target;
    }
    // Wakes WaitIdle(), which shares this condition variable with the worker; that is why
    // notify_all is used throughout.
    cv_.notify_all();
  }
}

void RotatingFileWriter::mill() {
  NameParts p = splitName(path_);
  const std::string prefix = p.stem + "-";
  fs::path dir = p.dir.empty() ? fs::path(".") : fs::path(p.dir);
  // Rotated files by stamp, newest first: (uncompressed path or "", compressed path or "").
  std::map<int64_t, std::pair<std::string, std::string>, std::greater<>> rotated;
  std::error_code ec;
  // The directory is read in full before anything is deleted or compressed, so the walk does not
  // meet its own changes. An error ends the walk, and the names found so far are still handled.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool gz = false;
    std::string_view rest(name);
    rest.remove_prefix(prefix.size());
    if (rest.ends_with(".gz")) {
      gz = true;
      rest.remove_suffix(3);
    }
    // The exact length keeps out files that merely share the prefix: for "app.log" only "app-", a
    // 23-character stamp and ".log", with or without ".gz", pass.
    if (!rest.ends_with(p.ext) || rest.size() != kStampLen + p.ext.size()) continue;
    int64_t ms = parseStamp(rest.substr(0, kStampLen));
    if (ms < 0) continue;
    // A plain file and an archive with the same stamp share one entry, so they count as one backup
    // and are dropped together.
    auto& slot = rotated[ms];
    (gz ? slot.second : slot.first) = it->path().string();
  }

  const int64_t cutoff =
      max_age_days_ > 0 ? toMillis(std::chrono::system_clock::now()) - max_age_days_ * 86400000
                        : INT64_MIN;
  uint64_t kept = 0;
  for (const auto& [ms, files] : rotated) {
    // Newest come first, so with a maximum of 2 the third and older ones go. A count of 0 turns
    // that limit off, and without an age limit the cutoff is so low that no stamp falls below it.
    bool drop = ms < cutoff || (max_count_ > 0 && kept >= max_count_);
    if (drop) {
      if (!files.first.empty()) ::unlink(files.first.c_str());
      if (!files.second.empty()) ::unlink(files.second.c_str());
      continue;
    }
    ++kept;
    if (!files.first.empty()) compressFile(files.first);
  }
}

}  // namespace tcd::logger
