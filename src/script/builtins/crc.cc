/*
 * Computes least-significant-bit-first CRCs with one table lookup per byte. The checksums that
 * take a polynomial fetch its table from the runtime's cache, or build a temporary one when the
 * cache is full, then run the shared loop; they differ in width, preset and final XOR.
 */
#include "script/builtins/crc.h"

namespace tcd::script::builtins {

template <class T>
CrcTableCache<T>::~CrcTableCache() {
  for (auto& head : heads_) {
    const Node* n = head.load(std::memory_order_relaxed);
    while (n != nullptr) {
      const Node* next = n->next;
      delete n;
      n = next;
    }
  }
}

template <class T>
size_t CrcTableCache<T>::bucketOf(T poly) {
  uint64_t h = static_cast<uint64_t>(poly) * 0x9E3779B97F4A7C15ULL;
  // The top five bits of the product give 0 to 31, which covers the 32 buckets exactly.
  return static_cast<size_t>(h >> 59) % kBuckets;
}

template <class T>
const typename CrcTableCache<T>::Table* CrcTableCache<T>::table(T poly) {
  auto& head = heads_[bucketOf(poly)];
  for (const Node* n = head.load(std::memory_order_acquire); n != nullptr; n = n->next) {
    if (n->poly == poly) return &n->table;
  }
  std::lock_guard lock(mu_);
  // Second look: another thread may have built it while we waited.
  const Node* first = head.load(std::memory_order_relaxed);
  for (const Node* n = first; n != nullptr; n = n->next) {
    if (n->poly == poly) return &n->table;
  }
  // The count is raised only under mu_, so this check keeps the cap exact even when threads race
  // to add tables.
  if (size_.load(std::memory_order_relaxed) >= kMaxTables) return nullptr;
  const Node* node = new Node{poly, makeCrcTable<T>(poly), first};
  // Published only once the table and next are filled in; the release pairs with the acquire load
  // above, so a lock-free reader cannot see a half-built node.
  head.store(node, std::memory_order_release);
  size_.fetch_add(1, std::memory_order_relaxed);
  return &node->table;
}

template class CrcTableCache<uint16_t>;
template class CrcTableCache<uint32_t>;
template class CrcTableCache<uint64_t>;

namespace {

template <class T>
T run(const std::array<T, 256>& table, std::span<const uint8_t> data, T reg) {
  for (uint8_t b : data) {
    // With preset 0xFFFF and first byte 0x01 in the 16-bit case, the index is 0xFE and the shifted
    // register is 0x00FF.
    reg = static_cast<T>((reg >> 8) ^ table[static_cast<uint8_t>(reg ^ b)]);
  }
  return reg;
}

// With the cached table of `poly`, or one built for this call when the cache is full.
template <class T>
T run(CrcTableCache<T>& cache, T poly, std::span<const uint8_t> data, T reg) {
  if (const auto* t = cache.table(poly)) return run<T>(*t, data, reg);
  const auto t = makeCrcTable<T>(poly);
  return run<T>(t, data, reg);
}

}  // namespace

uint16_t checksum16(Crc16& cache, std::span<const uint8_t> data, uint16_t poly) {
  return run<uint16_t>(cache, poly, data, 0xFFFF);
}

uint32_t checksum32(Crc32& cache, std::span<const uint8_t> data, uint32_t poly) {
  return run<uint32_t>(cache, poly, data, 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
}

uint64_t checksum64(Crc64& cache, std::span<const uint8_t> data, uint64_t poly) {
  return run<uint64_t>(cache, poly, data, ~uint64_t{0}) ^ ~uint64_t{0};
}

uint16_t checksumModbus(std::span<const uint8_t> data) {
  return run<uint16_t>(kCrcModbusTable, data, 0xFFFF);
}

}  // namespace tcd::script::builtins
