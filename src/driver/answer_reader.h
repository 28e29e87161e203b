#pragma once
// Reads a parse handler's answer straight from its objects into the records that its JSON text
// decodes to (parse_reader.h), for the common shape.
#include <memory>
#include <string>
#include <vector>

#include <v8.h>

#include "common/error.h"
#include "driver/parse_reader.h"
#include "script/vm.h"

namespace tcd::driver {

/// Reads a parse handler's answer from its objects, without JSON text: a helper in script, made
/// before the handler's program runs (with the built-ins as they were then), copies an answer of
/// the common shape into numbers and names it interns, which decode here into the records that
/// the JSON text gives. Other answers (other shapes, a toJSON, classes, more than fits) are
/// left to the JSON path.
class AnswerReader {
 public:
  /// Makes the helper in a runtime, which then owns the reader; `*slot` points at it. The helper
  /// is also the runtime's result hook (ScriptVM::SetResultHook): a receive call's answer is
  /// packed before the call returns, without another entry into script.
  static script::OptionPtr Option(AnswerReader** slot);

  /// Before a call whose answer is read: what the hook left of an earlier call is forgotten. The
  /// thread that makes the runtime's calls.
  void BeginCall() { static_cast<double*>(slots_->Data())[kSlots] = kNotPacked; }
  /// Inside the call's entry. True: `answer` is in `out`. False: take the JSON path, which also
  /// meets whatever the helper threw. An error only for an interruption.
  Result<bool> Read(script::ScriptVM& vm, v8::Local<v8::Value> answer, PlainResults& out);

  /// Distinct ids and value names interned at most, and the longest one interned.
  static constexpr int kMaxNames = 1024;
  static constexpr int kMaxNameLength = 64;
  /// Numbers one answer may take (4 per record, 3 per value).
  static constexpr int kSlots = 512;
  /// In the slot after them: no count left by the result hook.
  static constexpr double kNotPacked = -2;

 private:
  // One interned name as UTF-8; not well-formed ones send their answers the JSON way.
  struct Name {
    std::string text;
    bool ok = false;
  };
  const Name* name(script::ScriptVM& vm, double ref);

  v8::Global<v8::Function> pack_;
  v8::Global<v8::Array> names_;
  v8::Global<v8::Array> strings_;
  std::shared_ptr<v8::BackingStore> slots_;
  std::vector<Name> name_text_;
  std::string text_;  // a value's string, reused
};

}  // namespace tcd::driver
