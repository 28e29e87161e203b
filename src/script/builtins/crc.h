#pragma once
// Table-driven CRCs for the scripts' `crc` object. The polynomial-parameterised checksums keep one
// 256-entry table per polynomial in a cache owned by the runtime; the MODBUS table is a constant.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

namespace tcd::script::builtins {

/// Per-polynomial lookup tables (least-significant-bit-first). A present table is read without a
/// lock; a missing one is built once under the cache's lock and never changed afterwards, so the
/// returned pointer stays valid for the cache's lifetime. At most kMaxTables are kept: a script
/// looping over polynomials must not grow its runtime without bound. Safe for use from any thread.
template <class T>
class CrcTableCache {
 public:
  using Table = std::array<T, 256>;

  CrcTableCache() = default;
  ~CrcTableCache();
  CrcTableCache(const CrcTableCache&) = delete;
  CrcTableCache& operator=(const CrcTableCache&) = delete;

  static constexpr size_t kMaxTables = 16;

  /// The table of `poly`, built on first use; nullptr when it is not cached and the cache is
  /// full (the caller then builds one for the single use).
  const Table* table(T poly);
  /// Number of tables built so far.
  size_t size() const { return size_.load(std::memory_order_relaxed); }

 private:
  struct Node {
    T poly;
    Table table;
    const Node* next;
  };
  static constexpr size_t kBuckets = 32;
  static size_t bucketOf(T poly);

  // Lists only ever grow at the head, under mu_; readers follow them with acquire loads.
  std::array<std::atomic<const Node*>, kBuckets> heads_{};
  std::atomic<size_t> size_{0};
  std::mutex mu_;
};

using Crc16 = CrcTableCache<uint16_t>;
using Crc32 = CrcTableCache<uint32_t>;
using Crc64 = CrcTableCache<uint64_t>;

/// The three caches of one runtime.
struct CrcCaches {
  Crc16 crc16;
  Crc32 crc32;
  Crc64 crc64;
};

/// The least-significant-bit-first table of `poly` (0xA001 gives the MODBUS table).
template <class T>
constexpr std::array<T, 256> makeCrcTable(T poly) {
  std::array<T, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    T reg = static_cast<T>(i);
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 1) ? static_cast<T>((reg >> 1) ^ poly) : static_cast<T>(reg >> 1);
    }
    table[i] = reg;
  }
  return table;
}

/// The constant CRC-16/MODBUS table.
inline constexpr std::array<uint16_t, 256> kCrcModbusTable = makeCrcTable<uint16_t>(0xA001);

/// CRC-16 with `poly` (LSB-first table), register preset 0xFFFF, no final XOR.
uint16_t checksum16(Crc16& cache, std::span<const uint8_t> data, uint16_t poly);
/// CRC-32 with `poly` in LSB-first form (0xEDB88320: the common CRC-32), preset and final XOR
/// all ones.
uint32_t checksum32(Crc32& cache, std::span<const uint8_t> data, uint32_t poly);
/// CRC-64 with `poly` in LSB-first form, preset and final XOR all ones.
uint64_t checksum64(Crc64& cache, std::span<const uint8_t> data, uint64_t poly);
/// CRC-16/MODBUS: preset 0xFFFF, no final XOR.
uint16_t checksumModbus(std::span<const uint8_t> data);

}  // namespace tcd::script::builtins
