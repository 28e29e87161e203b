#pragma once
// A request context in the manner of Go's context.Context: immutable, cheap to copy, carrying
// values (under private or named keys), an optional deadline and a cancellation scope.
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace tcd {

/// A key for Context values: either private (the address of a static object, unreadable to
/// anyone without that object) or named (a text key such as "exchange").
struct ContextKey {
  const void* id = nullptr;
  std::string name;
  static ContextKey Private(const void* id) { return ContextKey{id, {}}; }
  static ContextKey Named(std::string name) { return ContextKey{nullptr, std::move(name)}; }
  bool operator==(const ContextKey& o) const {
    return id != nullptr || o.id != nullptr ? id == o.id : name == o.name;
  }
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  /// The empty (background) context: no values, no deadline, never cancelled.
  Context() = default;

  Context WithValue(ContextKey key, std::any value) const;
  /// The value stored under `key` nearest to this context, or nullptr.
  const std::any* Value(const ContextKey& key) const;
  /// The value under `key` when it is a T; a value of another type counts as absent.
  template <class T>
  const T* ValueAs(const ContextKey& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  /// A child that is cancelled at `deadline` (or earlier, with its parent).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }
  /// A child with its own cancellation; the returned function cancels it (idempotent).
  std::pair<Context, std::function<void()>> WithCancel() const;

  /// The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  /// Requested stop when this context or an ancestor was cancelled (deadlines are not timers:
  /// callers combine StopToken() with Deadline() in their waits).
  std::stop_token StopToken() const;
  /// Cancelled or past its deadline.
  bool Done() const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace tcd
