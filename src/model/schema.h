#pragma once
// The schema document the driver reports to the platform (the platform builds its table and
// device editors from it) and the five default handler scripts it embeds.
#include <string>

namespace tcd::model {

// Default handler scripts, shown by the platform's editors for new tables.
extern const char* const parseScript;
extern const char* const splitScript;
extern const char* const connectionScript;
extern const char* const commandScript;
extern const char* const timerScript;

/// The schema text: a parenthesised JavaScript object literal (not strict JSON). Built once,
/// immutable; any thread.
const std::string& Schema();

}  // namespace tcd::model
