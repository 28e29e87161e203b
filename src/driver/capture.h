#pragma once
// Byte captures of device connections (setting debug.capture): what each connection received,
// with timestamps, in one text file per table and server address, read back by the script
// workbench (`tcp-client-driver try --capture FILE`).
//
// File format, one record per line:
//   # tcp-client-driver capture 1                         (header; lines starting with # are skipped)
//   <UTC time> <conn> open {"address":..,"local":..,"remote":..,"table":..}
//   <UTC time> <conn> read <hex>                           (one socket read)
//   <UTC time> <conn> more <hex>                           (the same read, continued)
//   <UTC time> <conn> eof | error "<text>"
// <conn> numbers the connections of one process; each "open" starts a new stream.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tcd::driver::capture {

/// Bytes of one read per record line; longer reads continue on "more" lines.
inline constexpr size_t kBytesPerLine = 4096;
/// The longest line the reader accepts.
inline constexpr size_t kMaxLine = 2 * kBytesPerLine + 256;

class File;

/// The records of one connection. Any thread; each record is written whole (one write call) and
/// no lock is held while writing. A failed write stops the capture of that file with one log line.
class Stream {
 public:
  Stream(std::shared_ptr<File> file, uint64_t conn);
  void Bytes(std::span<const uint8_t> data);
  void End();
  void Failed(std::string_view error);

 private:
  std::shared_ptr<File> file_;
  uint64_t conn_;
};

/// The stream of a new connection of `table` at `address`, when captures are on for the table
/// (Cfg.Debug); null otherwise or when the file cannot be opened (logged).
std::shared_ptr<Stream> Open(const std::string& table, const std::string& address,
                             const std::string& local, const std::string& remote);

/// The capture file name of (table, address): only [A-Za-z0-9._-], never starting with a dot,
/// bounded in length, with a hash of both so that different pairs never share a name.
std::string FileName(std::string_view table, std::string_view address);

/// One connection read back from a capture file.
struct Connection {
  std::string opened;   // time of the open record ("" when the file starts inside a stream)
  std::string table;
  std::string address;
  std::string remote;
  std::vector<std::vector<uint8_t>> reads;
  bool eof = false;     // the stream ended in order
  std::string error;    // the read error that ended it, if any
};

/// Reads a capture file: its connections in the order they were opened. Errors name the line.
/// At most `max_bytes` of file are read.
Result<std::vector<Connection>> ReadFile(const std::string& path, size_t max_bytes = 256u << 20);

/// Decodes hexadecimal text (upper or lower case; white space and ':' between bytes allowed).
Result<std::vector<uint8_t>> DecodeHex(std::string_view text);
/// Lower-case hexadecimal of `data`.
std::string EncodeHex(std::span<const uint8_t> data);

}  // namespace tcd::driver::capture
