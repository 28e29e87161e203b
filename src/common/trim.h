#pragma once
// White space trimming for settings, ids and script arguments.
#include <string_view>

namespace tcd {

/// `s` without leading and trailing white space: ASCII (tab, LF, VT, FF, CR, space) and the
/// Unicode spaces (U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F,
/// U+3000). A view into `s`; invalid UTF-8 is kept as it is.
std::string_view TrimSpace(std::string_view s);

}  // namespace tcd
