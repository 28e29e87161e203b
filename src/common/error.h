#pragma once
// Errors are values: an empty Error means success. An Error keeps the text the operator sees, an
// optional cause (so wrapped sentinels such as end of input can be recognised), an optional call
// stack and an optional kind payload (LogError, ResponseError, ...).
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tcd {

class Error {
 public:
  /// Success.
  Error() = default;

  /// A plain error with the given text.
  static Error New(std::string text);
  /// An error with `text` whose cause is `cause` (like Go's %w): Is/Find look through it.
  static Error Wrap(std::string text, Error cause);
  /// An error carrying a kind payload; `text` is what Text() returns.
  template <class T>
  static Error WithPayload(std::string text, Error cause, T payload) {
    Error e = Wrap(std::move(text), std::move(cause));
    std::const_pointer_cast<Data>(e.data_)->payload = std::move(payload);
    return e;
  }
  /// A copy of `err` (same text, same identity for Is) that also carries the current call stack.
  static Error WithStack(Error err);

  bool ok() const { return data_ == nullptr; }
  bool failed() const { return data_ != nullptr; }

  /// The operator text ("" for success).
  const std::string& Text() const;
  /// Text followed by the captured call stacks of this error and its causes (the `%+v` form).
  std::string Detail() const;
  /// The direct cause, or success.
  Error Cause() const;

  /// Whether this error or one of its causes is `target` (same identity; sentinel errors).
  bool Is(const Error& target) const;
  /// The payload of this error itself when it is a T (causes are not searched).
  template <class T>
  const T* As() const {
    return data_ ? std::any_cast<T>(&data_->payload) : nullptr;
  }
  /// The payload of the first error in the chain (this one first) that is a T.
  template <class T>
  const T* Find() const {
    for (const Data* d = data_.get(); d != nullptr; d = d->cause.get()) {
      if (d->stack_of != nullptr) {
        if (const T* p = Error(d->stack_of).template Find<T>()) return p;
        continue;
      }
      if (const T* p = std::any_cast<T>(&d->payload)) return p;
    }
    return nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.data_ == b.data_; }

 private:
  struct Data {
    std::string text;
    std::shared_ptr<const Data> cause;
    std::any payload;
    std::string stack;                       // captured frames, one per line
    std::shared_ptr<const Data> stack_of;    // set when this is a WithStack copy of another error
  };
  explicit Error(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  std::shared_ptr<const Data> data_;
};

/// The end of input (Go's io.EOF): a device closed its side of the connection.
const Error& ErrEOF();
/// An unexpected end of input (Go's io.ErrUnexpectedEOF).
const Error& ErrUnexpectedEOF();

/// The current call stack as text, one frame per line; `skip` frames of the caller are dropped.
std::string CaptureStack(int skip = 1);

/// A value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT
  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace tcd
