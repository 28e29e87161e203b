#pragma once
// Identification the driver sends when it opens a request stream: four entries whose values are
// the UTF-8 bytes of the configured texts as lowercase hexadecimal, so any text travels safely
// as an ASCII metadata value.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tcd::manager {

/// Lowercase hexadecimal of the bytes of `text`, two digits per byte ("ab" -> "6162").
std::string HexText(std::string_view text);

/// The metadata entries of a stream, keys in lower case as they travel:
/// serviceid, projectid, driverid, drivername.
std::vector<std::pair<std::string, std::string>> StreamMetadata(std::string_view service_id,
                                                                std::string_view project_id,
                                                                std::string_view driver_id,
                                                                std::string_view driver_name);

}  // namespace tcd::manager
