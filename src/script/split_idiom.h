#pragma once
// Program shapes the runtime answers without running them: the split program that only hands each
// window to one built-in splitter, and the handler that does nothing.
#include <string>
#include <string_view>

namespace tcd::script {

/// For a program of exactly one of these shapes, with only literals as the creator's arguments
/// (whitespace and semicolons free; no comments, no line break right after `return`):
///   var|let|const NAME = createXxxSplitFn(literals); function handler(a, b) { return NAME(a, b); }
///   var handler = createXxxSplitFn(literals);
/// the binding whose value must be the built-in split function (NAME, or "handler"); "" for any
/// other program. The runtime still checks, once built, that the binding holds the one split
/// function the program made.
std::string SplitIdiomBinding(std::string_view source);

/// True for a program that is exactly `function handler(a, b, ...) {}` (distinct parameter names,
/// whitespace and semicolons free, no comments): calling it has no effect and answers undefined.
bool EmptyHandlerProgram(std::string_view source);

}  // namespace tcd::script
