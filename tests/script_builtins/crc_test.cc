/*
 * Checks CRC-16, CRC-32 and CRC-64 against known values and against each other. A checksum call
 * takes a cache, the bytes and a polynomial; the cache hands out a lookup table per polynomial, or
 * null for a new one once kMaxTables are held, and the checksum must be the same either way.
 * checksumModbus takes no cache and must agree with the 16-bit call for 0xA001.
 */
#include "script/builtins/crc.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tcd::script::builtins {
namespace {

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const std::string kDigits = "123456789";

TEST(CrcTest, MatchesCatalogueCheckValues) {
  CrcCaches caches;
  struct Case {
    std::string name;
    uint64_t got, want;
  };
  // Polynomials are given bit-reversed: 0xA001 is the usual 0x8005 mirrored, and 0xEDB88320 is
  // 0x04C11DB7.
  for (const auto& c : std::vector<Case>{
           {"modbus", checksumModbus(bytes(kDigits)), 0x4B37},
           {"16 modbus poly", checksum16(caches.crc16, bytes(kDigits), 0xA001), 0x4B37},
           {"16 mcrf4xx", checksum16(caches.crc16, bytes(kDigits), 0x8408), 0x6F91},
           {"32 common", checksum32(caches.crc32, bytes(kDigits), 0xEDB88320), 0xCBF43926},
           {"32 castagnoli", checksum32(caches.crc32, bytes(kDigits), 0x82F63B78), 0xE3069283},
           {"64 xz", checksum64(caches.crc64, bytes(kDigits), 0xC96C5795D7870F42), 0x995DC9BBDF1939FA},
           {"64 iso", checksum64(caches.crc64, bytes(kDigits), 0xD800000000000000), 0xB90956C775A41001},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// The 16-bit sums return their preset 0xFFFF untouched. The 32- and 64-bit ones end with an
// inversion that cancels their all-ones preset, leaving 0.
TEST(CrcTest, EmptyInputGivesPresetOrZero) {
  CrcCaches caches;
  const std::span<const uint8_t> none;
  EXPECT_EQ(checksumModbus(none), 0xFFFF);
  EXPECT_EQ(checksum16(caches.crc16, none, 0xA001), 0xFFFF);
  EXPECT_EQ(checksum32(caches.crc32, none, 0xEDB88320), 0u);
  EXPECT_EQ(checksum64(caches.crc64, none, 0xC96C5795D7870F42), 0u);
}

TEST(CrcTest, ModbusTableMatchesGeneratedTableOfA001) {
  CrcCaches caches;
  std::vector<uint8_t> data(1000);
  // The factor 31 is odd, so the low byte runs through all 256 values before repeating, and 1000
  // bytes cover them.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  EXPECT_EQ(checksumModbus(data), checksum16(caches.crc16, data, 0xA001));
  EXPECT_EQ(kCrcModbusTable[1], 0xC0C1);
  EXPECT_EQ(kCrcModbusTable[255], 0x4040);
}

TEST(CrcTest, CacheBuildsEachTableOnceAndKeepsItInPlace) {
  Crc32 cache;
  const auto* first = cache.table(0xEDB88320);
  ASSERT_NE(first, nullptr);
  // Together with the first table these kMaxTables - 1 polynomials fill the cache exactly; the
  // pointer handed out first must survive that growth.
  for (uint32_t p = 1; p < Crc32::kMaxTables; ++p) ASSERT_NE(cache.table(p), nullptr);
  EXPECT_EQ(cache.table(0xEDB88320), first);
  EXPECT_EQ(cache.size(), Crc32::kMaxTables);
  EXPECT_EQ((*first)[1], 0x77073096u);
}

TEST(CrcTest, FullCacheStopsGrowingButChecksumsStayRight) {
  CrcCaches caches, fresh;
  // Many more polynomials than the cache keeps: a script looping over polynomials.
  for (uint32_t p = 1; p <= 1000; ++p) (void)checksum32(caches.crc32, bytes(kDigits), p);
  EXPECT_EQ(caches.crc32.size(), Crc32::kMaxTables);
  // The full cache has no table to give for this polynomial, so the checksum on the next line must
  // manage without a stored one.
  EXPECT_EQ(caches.crc32.table(0xEDB88320), nullptr);
  EXPECT_EQ(checksum32(caches.crc32, bytes(kDigits), 0xEDB88320), 0xCBF43926u);
  for (uint16_t p : {uint16_t{0xA001}, uint16_t{0x8408}, uint16_t{0x1021}}) {
    for (uint16_t q = 1; q <= 40; ++q) (void)checksum16(caches.crc16, bytes(kDigits), q);
    EXPECT_EQ(checksum16(caches.crc16, bytes(kDigits), p), checksum16(fresh.crc16, bytes(kDigits), p));
  }
  EXPECT_EQ(checksum64(caches.crc64, bytes(kDigits), 0xC96C5795D7870F42),
            checksum64(fresh.crc64, bytes(kDigits), 0xC96C5795D7870F42));
}

TEST(CrcTest, CacheIsSafeForConcurrentUse) {
  Crc16 cache;
  constexpr int kThreads = 4;
  std::vector<std::vector<uint16_t>> results(kThreads);
  {
    // Leaving the inner block joins the threads, so the results are read only afterwards. Each
    // thread appends to its own vector, and the outer one has its final size before they start.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&cache, &results, t] {
        for (uint16_t p = 0; p < 300; ++p) {
          results[t].push_back(checksum16(cache, bytes(kDigits), static_cast<uint16_t>(p * 7)));
        }
      });
    }
  }
  EXPECT_EQ(cache.size(), Crc16::kMaxTables);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(results[t], results[0]);
  EXPECT_EQ(results[0][0], checksum16(cache, bytes(kDigits), 0));
}

}  // namespace
}  // namespace tcd::script::builtins
