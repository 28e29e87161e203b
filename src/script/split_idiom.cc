// Recognising split programs that delegate to a built-in splitter, so that each window can go to
// the splitter without a script call. A small tokenizer, not a regex: no recursion on the input,
// whatever the thread's stack.
#include "script/split_idiom.h"

#include <vector>

namespace tcd::script {
namespace {

// Longer programs are never the idiom.
constexpr size_t kMaxIdiomSource = 4096;

enum class Tok { kIdent, kLiteral, kPunct };

struct Token {
  Tok kind;
  std::string_view text;
  bool line_before;  // a line terminator precedes it (return + newline is `return;`)
};

bool IdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// Identifiers, number and string literals, and the punctuation of the idiom; false for anything
// else (comments, operators, template strings, ...).
bool Tokenize(std::string_view s, std::vector<Token>& out) {
  size_t i = 0;
  bool line = false;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '\n' || c == '\r') {
      line = true;
      ++i;
      continue;
    }
    const size_t start = i;
    Tok kind;
    if (IdentStart(c)) {
      while (i < s.size() && (IdentStart(s[i]) || Digit(s[i]))) ++i;
      kind = Tok::kIdent;
    } else if (Digit(c) || (c == '-' && i + 1 < s.size() && Digit(s[i + 1]))) {
      ++i;
      while (i < s.size() && Digit(s[i])) ++i;
      if (i + 1 < s.size() && s[i] == '.' && Digit(s[i + 1])) {
        i += 2;
        while (i < s.size() && Digit(s[i])) ++i;
      }
      if (i < s.size() && (IdentStart(s[i]) || s[i] == '.')) return false;  // 0x.., 1e3, 1.
      kind = Tok::kLiteral;
    } else if (c == '\'' || c == '"') {
      ++i;
      while (i < s.size() && s[i] != c) {
        if (s[i] == '\n' || s[i] == '\r') return false;
        if (s[i] == '\\') {
          ++i;
          if (i >= s.size() || s[i] == '\n' || s[i] == '\r') return false;
        }
        ++i;
      }
      if (i >= s.size()) return false;
      ++i;
      kind = Tok::kLiteral;
    } else if (c == '(' || c == ')' || c == '{' || c == '}' || c == ',' || c == ';' || c == '=') {
      ++i;
      kind = Tok::kPunct;
    } else {
      return false;
    }
    out.push_back(Token{kind, s.substr(start, i - start), line});
    line = false;
  }
  return true;
}

class Matcher {
 public:
  explicit Matcher(const std::vector<Token>& t) : t_(t) {}
  bool done() const { return at_ == t_.size(); }
  bool word(std::string_view w) { return take(Tok::kIdent, w); }
  bool punct(std::string_view p) { return take(Tok::kPunct, p); }
  void optional(std::string_view p) { (void)take(Tok::kPunct, p); }
  bool ident(std::string_view* out) {
    if (at_ >= t_.size() || t_[at_].kind != Tok::kIdent) return false;
    *out = t_[at_++].text;
    return true;
  }
  bool lineBefore() const { return at_ < t_.size() && t_[at_].line_before; }
  // createXxxSplitFn(literal, ...)
  bool creatorCall() {
    std::string_view name;
    if (!ident(&name) || (name != "createFixedLengthSplitFn" && name != "createDelimiterSplitFn" &&
                          name != "createStartEndDelimiterSplitFn")) {
      return false;
    }
    if (!punct("(")) return false;
    if (punct(")")) return true;
    for (;;) {
      if (at_ >= t_.size() || t_[at_].kind != Tok::kLiteral) return false;
      ++at_;
      if (punct(")")) return true;
      if (!punct(",")) return false;
    }
  }

 private:
  bool take(Tok kind, std::string_view text) {
    if (at_ >= t_.size() || t_[at_].kind != kind || t_[at_].text != text) return false;
    ++at_;
    return true;
  }
  const std::vector<Token>& t_;
  size_t at_ = 0;
};

}  // namespace

std::string SplitIdiomBinding(std::string_view source) {
  if (source.size() > kMaxIdiomSource || source.find("SplitFn") == std::string_view::npos) return {};
  std::vector<Token> tokens;
  if (!Tokenize(source, tokens)) return {};
  {
    // var handler = createXxxSplitFn(...);
    Matcher m(tokens);
    if (m.word("var") && m.word("handler") && m.punct("=") && m.creatorCall()) {
      m.optional(";");
      if (m.done()) return "handler";
    }
  }
  // var|let|const NAME = createXxxSplitFn(...); function handler(a, b) { return NAME(a, b); }
  Matcher m(tokens);
  std::string_view name, a, b, called, a2, b2;
  if (!(m.word("var") || m.word("let") || m.word("const"))) return {};
  if (!m.ident(&name) || !m.punct("=") || !m.creatorCall()) return {};
  m.optional(";");
  if (!m.word("function") || !m.word("handler") || !m.punct("(") || !m.ident(&a) || !m.punct(",") ||
      !m.ident(&b) || !m.punct(")") || !m.punct("{") || !m.word("return") || m.lineBefore() ||
      !m.ident(&called) || !m.punct("(") || !m.ident(&a2) || !m.punct(",") || !m.ident(&b2) || !m.punct(")")) {
    return {};
  }
  m.optional(";");
  if (!m.punct("}")) return {};
  m.optional(";");
  if (!m.done()) return {};
  // The call must pass the handler's own arguments through, in order, to the binding; a parameter
  // named like the binding would shadow it, and `handler` would be redeclared.
  if (called != name || a2 != a || b2 != b || name == a || name == b || a == b || name == "handler") return {};
  return std::string(name);
}

bool EmptyHandlerProgram(std::string_view source) {
  if (source.size() > kMaxIdiomSource || source.find("handler") == std::string_view::npos) return false;
  std::vector<Token> tokens;
  if (!Tokenize(source, tokens)) return false;
  Matcher m(tokens);
  m.optional(";");
  if (!m.word("function") || !m.word("handler") || !m.punct("(")) return false;
  std::vector<std::string_view> params;
  if (!m.punct(")")) {
    for (;;) {
      std::string_view p;
      if (!m.ident(&p)) return false;
      params.push_back(p);
      if (m.punct(")")) break;
      if (!m.punct(",")) return false;
    }
  }
  // Duplicate parameter names are a syntax error in some modes: not this shape.
  for (size_t i = 0; i < params.size(); ++i) {
    for (size_t j = i + 1; j < params.size(); ++j) {
      if (params[i] == params[j]) return false;
    }
  }
  if (!m.punct("{")) return false;
  while (m.punct(";")) {
  }
  if (!m.punct("}")) return false;
  while (m.punct(";")) {
  }
  return m.done();
}

}  // namespace tcd::script
