/*
 * Records what device connections receive as lines of text, and parses such files back into
 * connections. Open finds or creates the File for a table and address through a registry of weak
 * pointers, and hands out a Stream that formats each event as one record. File appends the records
 * and starts a new file when the size limit would be passed. The registry's mutex and a File's
 * mutex are not held together, and neither is held during a write. ReadFile goes the other way,
 * sorting interleaved records by connection number.
 */
#include "driver/capture.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "common/format.h"
#include "common/json.h"
#include "framework/config.h"
#include "log/logger.h"

namespace tcd::driver::capture {

namespace {

constexpr char kHeader[] = "# tcp-client-driver capture 1\n";
// Longest table or address part of a file name.
constexpr size_t kMaxNamePart = 48;

// "2026-12-16T15:40:01.123456Z"
std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(((us % 1000000) + 1000000) % 1000000));
  return buf;
}

// Cuts to 48 bytes, then replaces each byte outside the permitted set, so "a/b" becomes "a_b" and
// a multi-byte character becomes several underscores. Different inputs can give the same result;
// the hash in FileName tells them apart.
std::string safePart(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, kMaxNamePart)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    out += ok ? c : '_';
  }
  if (out.empty()) out = "_";
  if (out[0] == '.') out[0] = '_';
  return out;
}

// FNV-1a over both parts with a separator no table id can fake (its length goes first).
uint64_t nameHash(std::string_view table, std::string_view address) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      // Unsigned overflow wraps, which FNV-1a relies on.
      h *= 1099511628211ull;
    }
  };
  // With the length in front, ("ab", "c") hashes "2:abc" and ("a", "bc") hashes "1:abc"; without
  // it both would hash the same bytes.
  mix(std::to_string(table.size()));
  mix(":");
  mix(table);
  mix(address);
  return h;
}

// Carries on after a short write and retries when a signal interrupts. On false, errno still holds
// the reason, and part of `s` may already be in the file.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int openFile(const std::string& path) {
  // O_APPEND puts each write at the current end, so threads sharing a descriptor do not overwrite
  // each other's records. O_NOFOLLOW makes the open fail when the last path component is a
  // symbolic link.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
}

}  // namespace

/// An open descriptor, closed when the last writer lets it go (rotation swaps it while other
/// writers may still hold the old one).
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

/// One capture file, shared by the connections of one table and address. Its mutex guards only
/// the descriptor handle and the size count; the writes happen outside it.
class File {
 public:
  File(std::string path, int64_t max_bytes) : path_(std::move(path)), max_(max_bytes) {}

  // Runs before the File is shared. A file left by an earlier run is continued, and its present
  // size counts toward the limit.
  Error openInitial() {
    int fd = openFile(path_);
    if (fd < 0) return Errorf("%s: %s", path_, std::strerror(errno));
    struct stat st {};
    // A failed fstat counts as size 0; the extra header this may add does no harm, as the reader
    // skips lines starting with '#'.
    int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    if (size == 0) {
      if (!writeAll(fd, kHeader)) {
        // Saved first, because close may change errno.
        const int e = errno;
        ::close(fd);
        return Errorf("%s: %s", path_, std::strerror(e));
      }
      // sizeof counts the terminating NUL, which is not written.
      size = sizeof kHeader - 1;
    }
    std::lock_guard lk(mu_);
    fd_ = std::make_shared<Fd>(fd);
    size_ = size;
    return {};
  }

  // Chooses the descriptor and books the size under the lock, then writes without it. The local
  // shared_ptr keeps the descriptor open even if a rotation or a failure replaces fd_ meanwhile.
  void write(const std::string& record) {
    std::shared_ptr<Fd> fd;
    bool rotate = false;
    {
      std::lock_guard lk(mu_);
      if (failed_ || !fd_) return;
      // Only the writer that sets rotating_ does the rotation; others arriving meanwhile go on
      // with the old descriptor. With a limit of 1000 and 900 booked, a record of 100 still fits
      // and one of 101 rotates.
      if (!rotating_ && size_ + static_cast<int64_t>(record.size()) > max_) {
        rotating_ = rotate = true;
      }
      fd = fd_;
      size_ += static_cast<int64_t>(record.size());
    }
    if (rotate) fd = this->rotate(static_cast<int64_t>(record.size()));
    if (!fd) return;
    if (!writeAll(fd->fd, record)) fail(std::strerror(errno));
  }

 private:
  // The current file becomes "<name>.1" (replacing an older one) and a new file starts; the
  // files of one connection are therefore bounded by twice the limit.
  std::shared_ptr<Fd> rotate(int64_t pending) {
    const std::string old = path_ + ".1";
    std::shared_ptr<Fd> next;
    int64_t size = 0;
    // Descriptors follow the file, not its name, so writers still holding the old one now append
    // to "<name>.1".
    if (::rename(path_.c_str(), old.c_str()) == 0) {
      int fd = openFile(path_);
      if (fd >= 0 && writeAll(fd, kHeader)) {
        next = std::make_shared<Fd>(fd);
        size = sizeof kHeader - 1;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    if (!next) {
      fail(std::strerror(errno));
      return nullptr;
    }
    std::lock_guard lk(mu_);
    fd_ = next;
    // Overwrites what was booked during the rotation, since those records went to the old file.
    size_ = size + pending;  // the record that asked for the rotation goes into the new file
    rotating_ = false;
    return next;
  }

  // The first failure wins: later calls return without logging, and write() gives up at its
  // failed_ check. The descriptor closes once the last writer drops its copy. Logging waits until
  // the lock is released.
  void fail(const char* why) {
    {
      std::lock_guard lk(mu_);
      if (failed_) return;
      failed_ = true;
      fd_.reset();
    }
    logger::Errorf("抓包: 文件=%s. 写入失败, 停止抓包, %s", path_, why);
  }

  const std::string path_;
  const int64_t max_;
  std::mutex mu_;
  std::shared_ptr<Fd> fd_;  // Guarded by mu_.
  // Bytes booked by write() before they reach the file, so concurrent writers see each other's
  // share.
  int64_t size_ = 0;        // Guarded by mu_.
  bool rotating_ = false;   // Guarded by mu_.
  bool failed_ = false;     // Guarded by mu_.
};

namespace {

// The files in use, by path: connections of the same table and address (an old cycle still
// ending beside a new one) append to one File. Entries go with their last connection.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<File>> files;  // Guarded by mu.
};
Registry& registry() {
  static Registry* r = new Registry();  // used by connection threads until exit
  return *r;
}

// Numbers start at 1 in each process, so a file continued after a restart can hold the same number
// twice; the "open" record separates the two streams.
std::atomic<uint64_t> g_conn{0};

// An empty Capture turns captures off; an empty CaptureTables means every table, otherwise the id
// must match exactly.
bool wanted(const framework::DebugConfig& d, const std::string& table) {
  if (d.Capture.empty()) return false;
  if (d.CaptureTables.empty()) return true;
  return std::find(d.CaptureTables.begin(), d.CaptureTables.end(), table) != d.CaptureTables.end();
}

}  // namespace

std::string FileName(std::string_view table, std::string_view address) {
  // At most 118 characters: two parts of 48, two underscores, 16 hash digits and ".cap". Table
  // "t1" at "host:502" begins "t1_host_502_".
  return Sprintf("%s_%s_%016x.cap", safePart(table), safePart(address),
                 static_cast<uint64_t>(nameHash(table, address)));
}

std::shared_ptr<Stream> Open(const std::string& table, const std::string& address,
                             const std::string& local, const std::string& remote) {
  const framework::DebugConfig& d = framework::Cfg.Debug;
  if (!wanted(d, table)) return nullptr;
  std::string dir = d.Capture;
  // Creates only the last directory level; a missing parent is an error.
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    logger::Errorf("抓包: 设备表=%s,服务器地址=%s. 创建抓包目录 %s 失败, %s", table, address, dir,
                   std::strerror(errno));
    return nullptr;
  }
  if (dir.back() != '/') dir += '/';
  const std::string path = dir + FileName(table, address);
  // Zero or less selects the default, and a small positive limit is raised to the minimum.
  const int64_t max = d.CaptureMaxBytes > 0 ? std::max(d.CaptureMaxBytes, framework::kMinCaptureBytes)
                                            : framework::kDefaultCaptureBytes;
  std::shared_ptr<File> file;
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    // Drops entries whose File is gone, including empty ones left below by an open that failed.
    for (auto it = r.files.begin(); it != r.files.end();) {
      it = it->second.expired() ? r.files.erase(it) : std::next(it);
    }
    // operator[] adds an empty entry for a new path, and lock() on it gives null.
    file = r.files[path].lock();
  }
  if (!file) {
    // Opened without the registry lock, so a slow disk does not hold up other connections. If
    // another thread registers first, this File is dropped and its descriptor closed.
    auto fresh = std::make_shared<File>(path, max);
    if (Error err = fresh->openInitial(); err.failed()) {
      logger::Errorf("抓包: 设备表=%s,服务器地址=%s. 打开抓包文件失败, %s", table, address, err.Text());
      return nullptr;
    }
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    file = r.files[path].lock();  // another connection may have opened it meanwhile
    if (!file) {
      r.files[path] = fresh;
      file = fresh;
    }
  }
  const uint64_t conn = ++g_conn;
  auto stream = std::make_shared<Stream>(file, conn);
  Json open = Json::object();
  open["address"] = address;
  open["local"] = local;
  open["remote"] = remote;
  open["table"] = table;
  // Written before the stream is returned, so the "open" record comes ahead of the connection's
  // reads.
  file->write(Sprintf("%s %d open %s\n", utcNow(), conn, open.dump()));
  return stream;
}

Stream::Stream(std::shared_ptr<File> file, uint64_t conn) : file_(std::move(file)), conn_(conn) {}

void Stream::Bytes(std::span<const uint8_t> data) {
  const std::string ts = utcNow();
  // `off == 0` lets an empty read still produce one record. 10000 bytes give a "read" of 4096,
  // then "more" of 4096 and 1808, all with the same timestamp.
  for (size_t off = 0; off < data.size() || off == 0; off += kBytesPerLine) {
    const auto part = data.subspan(off, std::min(kBytesPerLine, data.size() - off));
    file_->write(Sprintf("%s %d %s %s\n", ts, conn_, off == 0 ? "read" : "more", EncodeHex(part)));
    if (data.empty()) break;
  }
}

void Stream::End() { file_->write(Sprintf("%s %d eof\n", utcNow(), conn_)); }

void Stream::Failed(std::string_view error) {
  // JSON quoting escapes line breaks in the text, which would otherwise split the record.
  file_->write(Sprintf("%s %d error %s\n", utcNow(), conn_, Json(std::string(error)).dump()));
}

std::string EncodeHex(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

Result<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  // First digit of an unfinished byte, or -1 between bytes. Separators count only at -1: "0a:ff"
  // gives 10 and 255, while "0 a" is an error.
  int high = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) {
      if ((c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':') && high < 0) continue;
      return Errorf("十六进制数据无效: 第 %d 个字符 %q", static_cast<int64_t>(i + 1), std::string(1, c));
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return Error::New("十六进制数据无效: 位数为奇数");
  return out;
}

Result<std::vector<Connection>> ReadFile(const std::string& path, size_t max_bytes) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return Errorf("打开抓包文件 %s 失败, %s", path, std::strerror(errno));
  std::vector<Connection> out;
  // Holds indexes, not pointers, because `out` moves its elements as it grows. For the same reason
  // a reference from streamOf is good only until the next connection is added.
  std::map<uint64_t, size_t> current;  // connection number -> its latest stream in `out`
  auto streamOf = [&](uint64_t conn) -> Connection& {
    auto it = current.find(conn);
    if (it != current.end()) return out[it->second];
    out.emplace_back();  // the file begins inside this connection (rotated)
    current[conn] = out.size() - 1;
    return out.back();
  };
  int64_t line_no = 0;
  auto fail = [&](std::string_view why) {
    return Errorf("抓包文件 %s 第 %d 行: %s", path, line_no, std::string(why));
  };
  auto handle = [&](std::string_view line) -> Error {
    if (line.empty() || line[0] == '#') return {};
    // Takes the next word off the front of `line`; after the three calls below, `line` is just the
    // record's payload.
    auto word = [&line]() {
      const size_t sp = line.find(' ');
      std::string_view w = line.substr(0, sp);
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      return w;
    };
    const std::string_view ts = word();
    const std::string_view conn_text = word();
    const std::string_view kind = word();
    uint64_t conn = 0;
    for (char c : conn_text) {
      if (c < '0' || c > '9' || conn > UINT64_MAX / 10) return fail("连接编号无效");
      conn = conn * 10 + static_cast<uint64_t>(c - '0');
    }
    if (conn_text.empty()) return fail("连接编号无效");
    if (kind == "open") {
      Result<Json> j = ParseJson(line);
      if (!j.ok() || !j->is_object()) return fail("open 记录无效");
      Connection c;
      c.opened = std::string(ts);
      auto text = [&](const char* k) {
        auto it = j->find(k);
        return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      c.table = text("table");
      c.address = text("address");
      c.remote = text("remote");
      out.push_back(std::move(c));
      // A number seen before now points at the new stream, so later records no longer reach the
      // earlier one.
      current[conn] = out.size() - 1;
      return {};
    }
    if (kind == "read" || kind == "more") {
      auto bytes = DecodeHex(line);
      if (!bytes.ok()) return fail(bytes.error().Text());
      Connection& c = streamOf(conn);
      // A "more" with no read before it, as at the start of a rotated file, begins a read of its
      // own.
      if (kind == "read" || c.reads.empty()) {
        c.reads.push_back(std::move(bytes).value());
      } else {
        c.reads.back().insert(c.reads.back().end(), bytes->begin(), bytes->end());
      }
      return {};
    }
    if (kind == "eof") {
      streamOf(conn).eof = true;
      return {};
    }
    if (kind == "error") {
      Result<Json> j = ParseJson(line);
      // Text that is not a JSON string is kept as it stands.
      streamOf(conn).error = j.ok() && j->is_string() ? j->get<std::string>() : std::string(line);
      return {};
    }
    return fail(Sprintf("未知记录 %q", std::string(kind)));
  };
  std::string line;
  char buf[65536];
  size_t total = 0;
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f.get());
    if (n == 0) break;
    total += n;
    // Going over the limit fails the whole call rather than returning a shortened result.
    if (total > max_bytes) return Errorf("抓包文件 %s 超过 %d 字节", path, static_cast<int64_t>(max_bytes));
    for (size_t i = 0; i < n; ++i) {
      // `line` lives across chunks, so a record split between two fread calls is joined again.
      if (buf[i] != '\n') {
        line += buf[i];
        if (line.size() > kMaxLine) {
          // The count otherwise rises only at a line feed, so this makes the error name the line
          // being read.
          ++line_no;
          return fail("行过长");
        }
        continue;
      }
      ++line_no;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (Error e = handle(line); e.failed()) return e;
      line.clear();
    }
  }
  // fread returns 0 both at the end and on an error; only ferror tells them apart.
  if (std::ferror(f.get())) return Errorf("读取抓包文件 %s 失败", path);
  // A last line without its line feed is a record cut off by the end of the process: left out.
  if (!line.empty()) {
    ++line_no;
    (void)handle(line);
  }
  return out;
}

}  // namespace tcd::driver::capture
