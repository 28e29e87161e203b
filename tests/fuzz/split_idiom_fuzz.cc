// The split-idiom recogniser over any program text: it must end, never overflow its stack, and
// name only a binding that the program declares; a program with a comment or a line break after
// `return` is never the idiom. The do-nothing handler recogniser over the same text: it ends, and
// takes no program with a comment, a statement in the body or anything else beside the handler.
#include <string>

#include "fuzz/fuzz_util.h"
#include "script/split_idiom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  if (tcd::script::EmptyHandlerProgram(source)) {
    FUZZ_CHECK(!tcd::script::EmptyHandlerProgram(std::string(source) + "//"), "a comment taken");
    // One body, holding nothing but semicolons and white space; no default arguments, strings or
    // comments anywhere.
    const size_t open = source.find('{'), close = source.rfind('}');
    bool empty_body = open != std::string_view::npos && close != std::string_view::npos && open < close &&
                      source.find('{', open + 1) == std::string_view::npos &&
                      source.find('}') == close;
    for (size_t i = open + 1; empty_body && i < close; ++i) {
      empty_body = source[i] == ';' || source[i] == ' ' || source[i] == '\t' || source[i] == '\n' || source[i] == '\r';
    }
    FUZZ_CHECK(empty_body && source.find_first_of("=/'\"`") == std::string_view::npos, "more than a handler: %.*s",
               static_cast<int>(size), source.data());
  }
  const std::string binding = tcd::script::SplitIdiomBinding(source);
  if (binding.empty()) return 0;
  for (char c : binding) {
    const bool ident = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '$';
    FUZZ_CHECK(ident, "binding %s", binding.c_str());
  }
  FUZZ_CHECK(source.find(binding) != std::string_view::npos, "binding %s not in the program", binding.c_str());
  FUZZ_CHECK(source.find("SplitFn") != std::string_view::npos, "no creator in %.*s", static_cast<int>(size),
             source.data());
  FUZZ_CHECK(tcd::script::SplitIdiomBinding(std::string(source) + "//").empty(), "a comment taken");
  const size_t ret = source.find("return");
  if (ret != std::string_view::npos) {
    const std::string broken = std::string(source.substr(0, ret + 6)) + "\n" + std::string(source.substr(ret + 6));
    FUZZ_CHECK(tcd::script::SplitIdiomBinding(broken).empty(), "return + line break taken");
  }
  return 0;
}
