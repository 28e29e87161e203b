/*
 * Checks how script numbers become integers and bytes. toInteger and toUintBits turn a double into
 * 64 bits, encodeUint lays the low bits out in a byte order, and decodeUint reads them back or
 * fails when the data is too short. The last test compares the failure texts in the registration
 * tables with the functions they name.
 */
#include "script/builtins/encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "script/builtins/builtins.h"

namespace tcd::script::builtins {
namespace {

TEST(EncodingTest, EncodesAndDecodesEachWidthAndOrder) {
  struct Case {
    std::string name;
    ByteOrder order;
    int bits;
    uint64_t value;
    std::vector<uint8_t> want;
  };
  // The expected bytes serve both directions: they are compared with the encoding, then decoded
  // back to the value. The top-bit case would lose its last bit if the value passed through a
  // double, which holds 53 significant bits.
  for (const auto& c : std::vector<Case>{
           {"be16", ByteOrder::kBig, 16, 0x1234, {0x12, 0x34}},
           {"le16", ByteOrder::kLittle, 16, 0x1234, {0x34, 0x12}},
           {"be32", ByteOrder::kBig, 32, 0x01020304, {1, 2, 3, 4}},
           {"le32", ByteOrder::kLittle, 32, 0x01020304, {4, 3, 2, 1}},
           {"be64", ByteOrder::kBig, 64, 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
           {"le64", ByteOrder::kLittle, 64, 0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}},
           {"be64 top bit", ByteOrder::kBig, 64, 0xFF00000000000001, {0xFF, 0, 0, 0, 0, 0, 0, 1}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeUint(c.order, c.bits, c.value), c.want);
    auto got = decodeUint(c.order, c.bits, c.want);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.value);
  }
}

TEST(EncodingTest, EncodeCutsToWidthAndDecodeIgnoresExtraBytes) {
  // Only the low 16 bits, 0x3456, are kept; a value too large is cut, not refused.
  EXPECT_EQ(encodeUint(ByteOrder::kBig, 16, 0x123456), (std::vector<uint8_t>{0x34, 0x56}));
  EXPECT_EQ(encodeUint(ByteOrder::kLittle, 32, toUintBits(-1)),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  const std::vector<uint8_t> data{0xAB, 0xCD, 0xEF, 0x01, 0x99};
  EXPECT_EQ(*decodeUint(ByteOrder::kBig, 16, data), 0xABCDu);
  // Reads AB CD EF 01 from the lowest byte up, giving 0x01EFCDAB, and leaves 0x99 unread.
  EXPECT_EQ(*decodeUint(ByteOrder::kLittle, 32, data), 0x01EFCDABu);
}

TEST(EncodingTest, DecodeOfTooFewBytesFails) {
  struct Case {
    int bits;
    size_t have;
    std::string want;
  };
  // The bytes needed are bits / 8, so 32 bits want 4; the text is the same for both orders.
  for (const auto& c : std::vector<Case>{
           {16, 0, "data 参数长度不足, 需要 2 个字节, 实际为 0 个字节"},
           {32, 3, "data 参数长度不足, 需要 4 个字节, 实际为 3 个字节"},
           {64, 7, "data 参数长度不足, 需要 8 个字节, 实际为 7 个字节"},
       }) {
    SCOPED_TRACE(c.bits);
    std::vector<uint8_t> data(c.have, 1);
    for (ByteOrder order : {ByteOrder::kBig, ByteOrder::kLittle}) {
      auto got = decodeUint(order, c.bits, data);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST(EncodingTest, IntegerConversionFollowsTheInterpreter) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    double in;
    int64_t integer;
    uint64_t bits;
  };
  // toInteger cuts the fraction toward zero and clamps to the int64 range, so 2^63 gives 2^63 - 1.
  // toUintBits keeps values below 2^64, gives all ones from there on, and shows negatives in two's
  // complement: -2.9 becomes -2, which is 2^64 - 2. NaN is 0 for both. Above 2^63 doubles lie 2048
  // apart, so the literal ending in 2306 is really the number ending in 2496.
  for (const auto& c : std::vector<Case>{
           {"fraction", 2.9, 2, 2},
           {"negative fraction", -2.9, -2, ~uint64_t{0} - 1},
           {"minus one", -1, -1, ~uint64_t{0}},
           {"nan", nan, 0, 0},
           {"poly 32", 3988292384.0, 3988292384, 0xEDB88320},
           {"2^63", 9223372036854775808.0, std::numeric_limits<int64_t>::max(), uint64_t{1} << 63},
           {"above 2^63", 14514072000185962306.0, std::numeric_limits<int64_t>::max(),
            14514072000185962496u},
           {"2^64", 18446744073709551616.0, std::numeric_limits<int64_t>::max(), ~uint64_t{0}},
           {"+inf", inf, std::numeric_limits<int64_t>::max(), ~uint64_t{0}},
           {"-inf", -inf, std::numeric_limits<int64_t>::min(), uint64_t{1} << 63},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toInteger(c.in), c.integer);
    EXPECT_EQ(toUintBits(c.in), c.bits);
  }
  // Narrower uses take the low bits: 0x1A001 loses its seventeenth bit and becomes 0xA001.
  EXPECT_EQ(static_cast<uint16_t>(toUintBits(-1)), 0xFFFF);
  EXPECT_EQ(static_cast<uint16_t>(toUintBits(0x1A001)), 0xA001);
}

TEST(EncodingTest, RegistrationTextsNameEachFunction) {
  auto expected = [](const BuiltinFunction& f) {
    std::string path = f.object.empty() ? std::string(f.name)
                                        : std::string(f.object) + "." + std::string(f.name);
    return "添加脚本执行器内置函数 " + path + " 失败, %+v";
  };
  for (const auto& f : kCrcFunctions) EXPECT_EQ(f.failure_format, expected(f));
  for (const auto& f : kSplitFunctions) EXPECT_EQ(f.failure_format, expected(f));
  constexpr size_t n = std::size(kEncodingFunctions);
  // Two orders, three widths, and encode or decode for each make 12.
  static_assert(n == 12);
  for (size_t i = 0; i + 1 < n; ++i) {
    const auto& e = kEncodingFunctions[i];
    SCOPED_TRACE(e.fn.name);
    EXPECT_EQ(e.fn.failure_format, expected(e.fn));
    EXPECT_EQ(e.fn.object, e.order == ByteOrder::kBig ? "bigEndian" : "littleEndian");
    EXPECT_EQ(e.fn.name, std::string(e.encode ? "encodeUint" : "decodeUint") +
                             std::to_string(e.bits));
  }
  EXPECT_EQ(kEncodingFunctions[n - 1].fn.object, "littleEndian");
  EXPECT_EQ(kEncodingFunctions[n - 1].fn.failure_format,
            "添加脚本执行器内置函数 llittleEndian.encodeUint64 失败, %+v");
}

}  // namespace
}  // namespace tcd::script::builtins
