#pragma once
// What the script binding needs besides the algorithms: the names of the globals in the order
// they are installed, the operator texts of registration and argument errors, the shape of a
// script argument as the creators check it, and the interpreter's integer conversion.
#include <cstdint>
#include <string>
#include <string_view>

#include "script/builtins/encoding.h"

namespace tcd::script::builtins {

// Argument errors of the script-facing functions ("%+v" takes the offending argument's plain
// rendering).
inline constexpr std::string_view kErrDataNotBuffer = "data 参数不是有效的 Buffer 对象, %+v";
inline constexpr std::string_view kErrInvalidPoly = "无效的二项式";
inline constexpr std::string_view kErrInvalidDelimiter = "无效的分隔符";
inline constexpr std::string_view kErrInvalidHeaderLength = "无效的长度头, %+v";
inline constexpr std::string_view kErrInvalidOrder = "无效的字节序, 只能为 big 或 little, %+v";
inline constexpr std::string_view kErrHeaderLengthNotPositive = "长度头占用字节数必须大于 0";
inline constexpr std::string_view kErrInvalidStartDelimiter = "无效的起始分隔符";
inline constexpr std::string_view kErrInvalidEndDelimiter = "无效的结束分隔符";
/// A decode function given fewer bytes than it reads (%d: bytes needed, bytes given).
inline constexpr std::string_view kErrDecodeTooShort = "data 参数长度不足, 需要 %d 个字节, 实际为 %d 个字节";

// Errors of the host constructors.
inline constexpr std::string_view kErrEmptyDelimiter = "分隔符至少包含 1 个有效字符";
inline constexpr std::string_view kErrEmptyStart = "开始符至少包含 1 个有效字符";
inline constexpr std::string_view kErrEmptyEnd = "结束符至少包含 1 个有效字符";

/// One host function installed in a runtime: `object.name`, or the global `name` when `object`
/// is empty. `failure_format` is the error when it cannot be set ("%+v": the cause).
struct BuiltinFunction {
  std::string_view object;
  std::string_view name;
  std::string_view failure_format;
};

/// WithBuiltinCrcOption, in installation order.
inline constexpr BuiltinFunction kCrcFunctions[] = {
    {"crc", "checksum16", "添加脚本执行器内置函数 crc.checksum16 失败, %+v"},
    {"crc", "checksum32", "添加脚本执行器内置函数 crc.checksum32 失败, %+v"},
    {"crc", "checksum64", "添加脚本执行器内置函数 crc.checksum64 失败, %+v"},
    {"crc", "checksumModbus", "添加脚本执行器内置函数 crc.checksumModbus 失败, %+v"},
};

/// WithBuiltinSplitsOption, in installation order.
inline constexpr BuiltinFunction kSplitFunctions[] = {
    {"", "createDelimiterSplitFn", "添加脚本执行器内置函数 createDelimiterSplitFn 失败, %+v"},
    {"", "createFixedLengthSplitFn", "添加脚本执行器内置函数 createFixedLengthSplitFn 失败, %+v"},
    {"", "createStartEndDelimiterSplitFn",
     "添加脚本执行器内置函数 createStartEndDelimiterSplitFn 失败, %+v"},
};

/// One byte-order function: decodeUint<bits>(data) or encodeUint<bits>(value).
struct EncodingFunction {
  BuiltinFunction fn;
  ByteOrder order;
  int bits;
  bool encode;
};

/// WithBuiltinEncodingOption, in installation order. The last text reads "llittleEndian": that is
/// the text this failure has always carried, so it stays.
inline constexpr EncodingFunction kEncodingFunctions[] = {
    {{"bigEndian", "decodeUint16", "添加脚本执行器内置函数 bigEndian.decodeUint16 失败, %+v"}, ByteOrder::kBig, 16, false},
    {{"bigEndian", "decodeUint32", "添加脚本执行器内置函数 bigEndian.decodeUint32 失败, %+v"}, ByteOrder::kBig, 32, false},
    {{"bigEndian", "decodeUint64", "添加脚本执行器内置函数 bigEndian.decodeUint64 失败, %+v"}, ByteOrder::kBig, 64, false},
    {{"bigEndian", "encodeUint16", "添加脚本执行器内置函数 bigEndian.encodeUint16 失败, %+v"}, ByteOrder::kBig, 16, true},
    {{"bigEndian", "encodeUint32", "添加脚本执行器内置函数 bigEndian.encodeUint32 失败, %+v"}, ByteOrder::kBig, 32, true},
    {{"bigEndian", "encodeUint64", "添加脚本执行器内置函数 bigEndian.encodeUint64 失败, %+v"}, ByteOrder::kBig, 64, true},
    {{"littleEndian", "decodeUint16", "添加脚本执行器内置函数 littleEndian.decodeUint16 失败, %+v"}, ByteOrder::kLittle, 16, false},
    {{"littleEndian", "decodeUint32", "添加脚本执行器内置函数 littleEndian.decodeUint32 失败, %+v"}, ByteOrder::kLittle, 32, false},
    {{"littleEndian", "decodeUint64", "添加脚本执行器内置函数 littleEndian.decodeUint64 失败, %+v"}, ByteOrder::kLittle, 64, false},
    {{"littleEndian", "encodeUint16", "添加脚本执行器内置函数 littleEndian.encodeUint16 失败, %+v"}, ByteOrder::kLittle, 16, true},
    {{"littleEndian", "encodeUint32", "添加脚本执行器内置函数 littleEndian.encodeUint32 失败, %+v"}, ByteOrder::kLittle, 32, true},
    {{"littleEndian", "encodeUint64", "添加脚本执行器内置函数 llittleEndian.encodeUint64 失败, %+v"}, ByteOrder::kLittle, 64, true},
};

/// A script argument as the splitter creators check it; the binding fills it from the value.
struct ScriptArg {
  bool valid = false;   // present, and not undefined, null or NaN
  std::string text;     // its string form (UTF-8); read only when valid
  int64_t integer = 0;  // its integer conversion (toInteger of its number value)
  std::string plain;    // its plain rendering (an object as a map of its properties), for errors
};

/// The interpreter's conversion of a number to an integer: fraction dropped toward zero, NaN as
/// 0, values beyond the signed 64-bit range clamped to it.
int64_t toInteger(double v);

/// The bits of a number taken as an integer, for cutting to 16, 32 or 64 bits (static_cast):
/// negative values in two's complement (−1 gives all ones), values from 2^63 up to 2^64 kept
/// exactly as unsigned, larger ones all ones, smaller than −2^63 clamped; NaN as 0. Doubles
/// hold integers exactly only up to 2^53, so larger 64-bit values are those of the nearest double.
uint64_t toUintBits(double v);

}  // namespace tcd::script::builtins
