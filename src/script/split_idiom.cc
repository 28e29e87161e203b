// Recognising split programs that delegate to a built-in splitter, so that each window can go to
// the splitter without a script call.
#include "script/split_idiom.h"

#include <regex>

namespace tcd::script {
namespace {

// Longer programs are never the idiom; the bound also keeps the regex engine's recursion short.
constexpr size_t kMaxIdiomSource = 1024;

#define TCD_IDENT "[A-Za-z_$][A-Za-z0-9_$]*"
#define TCD_CREATOR "create(?:FixedLength|Delimiter|StartEndDelimiter)SplitFn"
// Number and string literals only: their values cannot depend on anything the program does.
#define TCD_LITERAL "(?:-?[0-9]+(?:\\.[0-9]+)?|'(?:[^'\\\\\\n\\r]|\\\\[^\\n\\r])*'|\"(?:[^\"\\\\\\n\\r]|\\\\[^\\n\\r])*\")"
#define TCD_ARGS "\\(\\s*(?:" TCD_LITERAL "(?:\\s*,\\s*" TCD_LITERAL ")*)?\\s*\\)"

const std::regex& Delegating() {
  static const std::regex re(
      "^\\s*(?:var|let|const)\\s+(" TCD_IDENT ")\\s*=\\s*" TCD_CREATOR "\\s*" TCD_ARGS "\\s*;?\\s*"
      "function\\s+handler\\s*\\(\\s*(" TCD_IDENT ")\\s*,\\s*(" TCD_IDENT ")\\s*\\)\\s*"
      "\\{\\s*return\\s+\\1\\s*\\(\\s*\\2\\s*,\\s*\\3\\s*\\)\\s*;?\\s*\\}\\s*;?\\s*$");
  return re;
}

const std::regex& Direct() {
  static const std::regex re("^\\s*var\\s+handler\\s*=\\s*" TCD_CREATOR "\\s*" TCD_ARGS "\\s*;?\\s*$");
  return re;
}

#undef TCD_ARGS
#undef TCD_LITERAL
#undef TCD_CREATOR
#undef TCD_IDENT

}  // namespace

std::string SplitIdiomBinding(std::string_view source) {
  if (source.size() > kMaxIdiomSource || source.find("SplitFn") == std::string_view::npos) return {};
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_match(source.begin(), source.end(), m, Direct())) return "handler";
  if (!std::regex_match(source.begin(), source.end(), m, Delegating())) return {};
  const std::string name = m[1].str(), a = m[2].str(), b = m[3].str();
  // A parameter named like the splitter would shadow it; `handler` would be redeclared.
  if (name == a || name == b || a == b || name == "handler") return {};
  return name;
}

}  // namespace tcd::script
