#pragma once
// Durations as the settings write them ("10s", "1m30s", "250ms"): one parser and one canonical
// text for every settings section (framework, broker, etcd).
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace tcd {

using Duration = std::chrono::nanoseconds;

/// Parses decimal numbers each followed by a unit ns, us, µs, ms, s, m, h ("1h2m", "-1.5s");
/// "0" is the one number allowed without a unit. Errors: "time: invalid duration %q",
/// "time: missing unit in duration %q", "time: unknown unit %q in duration %q".
Result<Duration> ParseDuration(std::string_view text);

/// The canonical text of a duration ("1m0s", "10s", "500ms", "1.5µs", "0s").
std::string FormatDuration(Duration d);

/// A duration setting as YAML, JSON or the environment give it: a text with units, or zero as a
/// number or text. A bare non-zero number is refused, naming `key` and the expected form
/// ("5s"): it has no unit, and reading it as nanoseconds or seconds would only guess.
Result<Duration> DurationSetting(const Json& value, std::string_view key);

}  // namespace tcd
