#pragma once
// The split program that only hands each window to one built-in splitter.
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

}  // namespace tcd::script
