#pragma once
// Fixed-width unsigned integers in either byte order, for the scripts' `bigEndian` and
// `littleEndian` objects.
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace tcd::script::builtins {

enum class ByteOrder { kBig, kLittle };

/// Reads the first bits/8 bytes of `data` as an unsigned integer (bits: 16, 32 or 64); further
/// bytes are ignored. Fails when `data` holds fewer bytes.
tcd::Result<uint64_t> decodeUint(ByteOrder order, int bits, std::span<const uint8_t> data);

/// Writes `value` cut to `bits` (16, 32 or 64) into bits/8 bytes in the given order.
std::vector<uint8_t> encodeUint(ByteOrder order, int bits, uint64_t value);

}  // namespace tcd::script::builtins
