#pragma once
// Script contexts: named key/value stores shared by every runtime of one device table. Values are
// stored with their owner (the runtime that put them) and a neutral copy taken at put time; the
// owner reads back its own object, every other runtime gets a fresh copy built from the neutral
// one. Readers therefore never touch the storing runtime, so no lock order between runtimes
// exists and two runtimes reading each other's values cannot deadlock.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <v8.h>

#include "common/error.h"

namespace tcd::script {

class ScriptVM;
class IsolateHost;

/// A value detached from any runtime (see the copy rules in managed_context.cc).
struct NeutralValue {
  enum class Kind { kUndefined, kNull, kBool, kNumber, kString, kBytes, kObject, kEmptyArray, kDate, kError };
  Kind kind = Kind::kUndefined;
  bool boolean = false;
  double number = 0;
  std::string text;  // string, or the error text
  std::vector<uint8_t> bytes;
  // Own enumerable properties, in order: names and values side by side (a pair would need the
  // value's type complete here).
  std::vector<std::string> prop_names;
  std::vector<NeutralValue> prop_values;
};

/// One stored entry. Immutable once made; shared by readers while in use.
class DataValue {
 public:
  DataValue(ScriptVM& owner, v8::Local<v8::Value> value, NeutralValue copy);
  ~DataValue();
  DataValue(const DataValue&) = delete;
  DataValue& operator=(const DataValue&) = delete;

  uint64_t owner() const { return owner_; }
  /// The value for `reader`: the stored object itself for its owner, else a new copy.
  v8::Local<v8::Value> ValueFor(ScriptVM& reader) const;

 private:
  uint64_t owner_;
  std::weak_ptr<IsolateHost> owner_host_;
  uint64_t retained_ = 0;
  NeutralValue copy_;
};

/// One key/value store. Thread-safe: reads under the shared lock, changes under the exclusive one.
class DataContext {
 public:
  DataContext();
  ~DataContext();
  DataContext(const DataContext&) = delete;
  DataContext& operator=(const DataContext&) = delete;

  /// Stores alive in the process (held by a table or by a context object a script still has).
  static size_t Live();

  /// Stores `value` for `key`, owned by `vm` (inside vm's entry).
  void Put(ScriptVM& vm, const std::string& key, v8::Local<v8::Value> value);
  bool ContainsKey(const std::string& key) const;
  /// The entry, or nullptr.
  std::shared_ptr<const DataValue> Get(const std::string& key) const;
  void Remove(const std::string& key);
  std::shared_ptr<const DataValue> GetAndRemove(const std::string& key);
  void Clear();
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const DataValue>> data_;  // guarded by mu_
};

/// The contexts and device contexts of one table. Thread-safe.
class ManagedContext {
 public:
  /// The store of `id`, created (and announced on standard output) if missing.
  std::shared_ptr<DataContext> GetContext(const std::string& id);
  std::shared_ptr<DataContext> GetDeviceContext(const std::string& id);
  void RemoveContext(const std::string& id);
  void RemoveDeviceContext(const std::string& id);
  std::vector<std::string> GetContextIds() const;
  std::vector<std::string> GetDeviceContextIds() const;

  /// Adds getContext, removeContext, getContextIds, getDeviceContext, removeDeviceContext and
  /// getDeviceContextIds to `target` and gives the runtime its `__owner_id__` (inside vm's entry).
  Error Attach(ScriptVM& vm, v8::Local<v8::Object> target);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<DataContext>> contexts_;  // guarded by mu_
  mutable std::shared_mutex device_mu_;
  std::unordered_map<std::string, std::shared_ptr<DataContext>> device_contexts_;  // guarded by device_mu_
};

/// The neutral copy of a script value (copy rules of the script contexts).
NeutralValue MakeNeutral(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v);
/// A value of `reader` built from a neutral copy (errors become script Error objects).
v8::Local<v8::Value> FromNeutral(ScriptVM& reader, const NeutralValue& v);

}  // namespace tcd::script
