// The W1 frame shared by the end-to-end benchmark's programs: a 2-byte big-endian length, then
// 30 bytes: device index (0-9), a uint32 counter, four int16 readings (t, h, p, v), the send time
// in microseconds since 1970 as a uint64 (CLOCK_REALTIME), and filler. All big-endian.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

namespace w1 {

inline constexpr size_t kPayload = 30;
inline constexpr size_t kFrame = 2 + kPayload;
inline constexpr int kDevices = 10;

struct Reading {
  int index;
  uint32_t counter;
  int16_t t, h, p, v;
  uint64_t ts_us;
};

inline uint64_t nowUs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) { return uint32_t{get16(p)} << 16 | get16(p + 2); }

/// Frame number `n` (device n % 10) stamped with `ts_us`, written to out[0, kFrame).
inline void encode(uint8_t* out, uint32_t n, uint64_t ts_us) {
  put16(out, kPayload);
  uint8_t* p = out + 2;
  p[0] = static_cast<uint8_t>(n % kDevices);
  put32(p + 1, n);
  // Readings that move and take both signs, so number formatting is exercised.
  put16(p + 5, static_cast<uint16_t>(static_cast<int16_t>(n % 700) - 200));
  put16(p + 7, static_cast<uint16_t>(n % 1000));
  put16(p + 9, static_cast<uint16_t>(static_cast<int16_t>(10000 + n % 97)));
  put16(p + 11, static_cast<uint16_t>(-static_cast<int16_t>(n % 3000)));
  put32(p + 13, static_cast<uint32_t>(ts_us >> 32));
  put32(p + 17, static_cast<uint32_t>(ts_us));
  for (size_t i = 21; i < kPayload; ++i) p[i] = 0xA5;
}

/// Reads a payload of kPayload bytes (without the length prefix).
inline Reading decode(const uint8_t* p) {
  Reading r{};
  r.index = p[0];
  r.counter = get32(p + 1);
  r.t = static_cast<int16_t>(get16(p + 5));
  r.h = static_cast<int16_t>(get16(p + 7));
  r.p = static_cast<int16_t>(get16(p + 9));
  r.v = static_cast<int16_t>(get16(p + 11));
  r.ts_us = uint64_t{get32(p + 13)} << 32 | get32(p + 17);
  return r;
}

}  // namespace w1
