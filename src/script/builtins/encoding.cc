/*
 * Packs and unpacks unsigned integers of 16, 32 or 64 bits byte by byte, so the result does not
 * depend on the host's own byte order.
 */
#include "script/builtins/encoding.h"

#include <cstdio>
#include <cstdlib>

#include "common/format.h"
#include "script/builtins/builtins.h"

namespace tcd::script::builtins {

namespace {

size_t widthOf(int bits) {
  if (bits != 16 && bits != 32 && bits != 64) {
    // A wrong width is a programming error in the host, not bad script input, so it ends the
    // process.
    std::fprintf(stderr, "encoding: unsupported width %d\n", bits);
    std::abort();
  }
  return static_cast<size_t>(bits / 8);
}

}  // namespace

tcd::Result<uint64_t> decodeUint(ByteOrder order, int bits, std::span<const uint8_t> data) {
  const size_t n = widthOf(bits);
  if (data.size() < n) return Errorf(kErrDecodeTooShort, n, data.size());
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    // Takes the most significant byte first: bytes 01 02 give 258 in big-endian order and 513 in
    // little-endian.
    const uint8_t b = order == ByteOrder::kBig ? data[i] : data[n - 1 - i];
    v = (v << 8) | b;
  }
  return v;
}

std::vector<uint8_t> encodeUint(ByteOrder order, int bits, uint64_t value) {
  const size_t n = widthOf(bits);
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    out[order == ByteOrder::kBig ? n - 1 - i : i] = b;
  }
  return out;
}

}  // namespace tcd::script::builtins
