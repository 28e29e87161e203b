/*
 * Builds and walks chains of shared, immutable error records, with a null record standing for
 * success. A record links onward either through its cause or, for a WithStack copy, through the
 * error it copies, and the walks follow whichever is set. Identity is the record's address, so two
 * errors with equal text are still different.
 */
#include "common/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>

namespace tcd {

Error Error::New(std::string text) {
  auto d = std::make_shared<Data>();
  d->text = std::move(text);
  return Error(std::move(d));
}

Error Error::Wrap(std::string text, Error cause) {
  auto d = std::make_shared<Data>();
  d->text = std::move(text);
  d->cause = std::move(cause.data_);
  return Error(std::move(d));
}

Error Error::WithStack(Error err) {
  if (err.ok()) return err;
  auto d = std::make_shared<Data>();
  d->text = err.data_->text;
  // Skips two frames, CaptureStack and this function, so the trace starts at the caller.
  d->stack = CaptureStack(2);
  d->stack_of = err.data_;
  return Error(std::move(d));
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return data_ ? data_->text : kEmpty;
}

Error Error::Cause() const {
  if (!data_) return {};
  // A stack copy has no cause of its own; the question goes to the original, so the copy stays
  // invisible to callers.
  if (data_->stack_of) return Error(data_->stack_of).Cause();
  return Error(data_->cause);
}

std::string Error::Detail() const {
  if (!data_) return "<nil>";
  std::string out = data_->text;
  // Only stacks are gathered along the chain; the texts of causes are not added.
  for (const Data* d = data_.get(); d != nullptr;) {
    if (!d->stack.empty()) {
      out += "\n";
      out += d->stack;
    }
    d = d->stack_of ? d->stack_of.get() : d->cause.get();
  }
  return out;
}

bool Error::Is(const Error& target) const {
  // Success matches only success.
  if (target.ok()) return ok();
  for (const Data* d = data_.get(); d != nullptr;) {
    if (d == target.data_.get()) return true;
    d = d->stack_of ? d->stack_of.get() : d->cause.get();
  }
  return false;
}

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

std::string CaptureStack(int skip) {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n && symbols != nullptr; ++i) {
    std::string line = symbols[i];
    // "binary(mangled+0x12) [0x...]": demangle the function name when there is one
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // Skips frames without a function name, such as "binary(+0x12)".
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && dem != nullptr) line = std::string(dem) + " " + line.substr(0, open);
      // The demangler's buffer is malloc'ed; freeing null after a failure is harmless.
      std::free(dem);
    }
    if (!out.empty()) out += "\n";
    out += "\t" + line;
  }
  // One block holds all the strings, so they are not freed singly.
  std::free(symbols);
  return out;
}

}  // namespace tcd
