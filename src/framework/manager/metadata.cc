/*
 * Builds the four identification entries of a stream, passing each value through HexText so that
 * it holds hexadecimal digits and nothing else.
 */
#include "framework/manager/metadata.h"

namespace tcd::manager {

std::string HexText(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  // Reading each byte as unsigned keeps the index in range: 0xE9 splits into 14 and 9 and gives
  // "e9", while a negative char would index before the table.
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> StreamMetadata(std::string_view service_id,
                                                                std::string_view project_id,
                                                                std::string_view driver_id,
                                                                std::string_view driver_name) {
  return {{"serviceid", HexText(service_id)},
          {"projectid", HexText(project_id)},
          {"driverid", HexText(driver_id)},
          {"drivername", HexText(driver_name)}};
}

}  // namespace tcd::manager
