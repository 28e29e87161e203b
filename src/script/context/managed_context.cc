/*
 * Lets script runtimes share named key/value stores, although a V8 handle is usable only in its
 * own isolate. Putting a value keeps two forms: the original, retained in the owning runtime, and
 * a neutral copy from which other runtimes rebuild it. ManagedContext finds stores by id in two
 * tables, each with its own lock, and Attach installs the script functions that reach them. Each
 * context object holds its store through a shared pointer, so a store removed from its table keeps
 * working for objects already handed out.
 */
#include "script/context/managed_context.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>

#include "common/format.h"
#include "script/host_fn.h"
#include "script/vm.h"

namespace tcd::script {
namespace {

// Bounds the recursion in Neutralize, so an object that refers to itself ends in an error value
// instead of exhausting the stack. The root is depth 0, so values at depth 64 are still copied and
// those at 65 fail.
constexpr int kMaxDepth = 64;

std::string CopyFailure(const std::string& cause) {
  return Sprintf("在不同的 Runtime 之间复制数据失败, %+v", Error::New(cause));
}

NeutralValue ErrorValue(std::string text) {
  NeutralValue n;
  n.kind = NeutralValue::Kind::kError;
  n.text = std::move(text);
  return n;
}

// Returns false (with `err` set) when a property could not be read.
bool Neutralize(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, int depth,
                NeutralValue& out, std::string& err) {
  using K = NeutralValue::Kind;
  // A null is therefore copied as undefined: other runtimes read undefined where the owner gets
  // its retained original.
  if (!IsValid(v)) {  // undefined, null, NaN
    out.kind = K::kUndefined;
    return true;
  }
  if (depth > kMaxDepth) {
    err = Sprintf("嵌套超过 %d 层", kMaxDepth);
    return false;
  }
  if (!v->IsObject()) {
    if (v->IsBoolean()) {
      out.kind = K::kBool;
      out.boolean = v->BooleanValue(iso);
    } else if (v->IsNumber()) {
      out.kind = K::kNumber;
      out.number = v.As<v8::Number>()->Value();
    } else if (v->IsString()) {
      out.kind = K::kString;
      out.text = ToUtf8(iso, v);
    } else {
      out.kind = K::kUndefined;  // symbols and big integers do not cross runtimes
    }
    return true;
  }
  v8::Local<v8::Object> obj = v.As<v8::Object>();
  // Has also sees inherited properties, so typed arrays, whose buffer getter sits on the
  // prototype, are copied as bytes here instead of index by index below. Another object that
  // merely has a property called buffer takes this path too.
  if (obj->Has(ctx, v8::String::NewFromUtf8Literal(iso, "buffer")).FromMaybe(false)) {
    auto bytes = ValueToBytes(iso, ctx, v, /*coded=*/true);
    if (!bytes.ok()) {
      // A failed byte conversion becomes an error value in this one place and still counts as
      // success, so the rest of the surrounding object is copied.
      out = ErrorValue(bytes.error().Text());
    } else {
      out.kind = K::kBytes;
      out.bytes.assign(bytes->begin(), bytes->end());
    }
    return true;
  }
  v8::Local<v8::Array> names;
  if (!obj->GetOwnPropertyNames(ctx, v8::ONLY_ENUMERABLE, v8::KeyConversionMode::kConvertToString)
           .ToLocal(&names)) {
    err = "无法读取属性";
    return false;
  }
  // The object's type is examined only when it has no properties to copy. A date without added
  // properties keeps its time value, and a bare function becomes undefined.
  if (names->Length() == 0) {
    if (v->IsArray()) {
      out.kind = K::kEmptyArray;
    } else if (v->IsDate()) {
      out.kind = K::kDate;
      out.number = v.As<v8::Date>()->ValueOf();
    } else if (v->IsFunction()) {
      out.kind = K::kUndefined;
    } else {
      out.kind = K::kObject;
    }
    return true;
  }
  // A non-empty array also arrives here, so [7, 8] crosses as a plain object with the keys "0" and
  // "1" and not as an array.
  out.kind = K::kObject;
  out.prop_names.reserve(names->Length());
  out.prop_values.reserve(names->Length());
  for (uint32_t i = 0; i < names->Length(); ++i) {
    // Reading a property can run a script getter, so each one is read under its own TryCatch, and
    // the exception text becomes the cause reported for the whole copy.
    v8::TryCatch tc(iso);
    v8::Local<v8::Value> key, val;
    if (!names->Get(ctx, i).ToLocal(&key) || !obj->Get(ctx, key).ToLocal(&val)) {
      // An interrupted getter: stop; the termination keeps unwinding the script by itself.
      if (tc.HasTerminated()) {
        err = InterruptedError().Text();
      } else {
        err = tc.HasCaught() ? ToUtf8(iso, tc.Exception()) : "无法读取属性";
      }
      return false;
    }
    NeutralValue child;
    // A failure at any depth abandons the copy; MakeNeutral then discards the partial result. Name
    // and value are appended only after the child succeeds, which keeps both vectors the same
    // length for the index loop in Build.
    if (!Neutralize(iso, ctx, val, depth + 1, child, err)) return false;
    out.prop_names.push_back(ToUtf8(iso, key));
    out.prop_values.push_back(std::move(child));
  }
  return true;
}

// Returns false when a property could not be set.
bool Build(ScriptVM& vm, const NeutralValue& n, v8::Local<v8::Value>& out, std::string& err) {
  using K = NeutralValue::Kind;
  // Everything below is created in the reader's isolate and context, so the result holds no handle
  // from the runtime that stored the value.
  v8::Isolate* iso = vm.isolate();
  v8::Local<v8::Context> ctx = vm.context();
  switch (n.kind) {
    case K::kUndefined: out = v8::Undefined(iso); return true;
    case K::kNull: out = v8::Null(iso); return true;
    case K::kBool: out = v8::Boolean::New(iso, n.boolean); return true;
    case K::kNumber: out = v8::Number::New(iso, n.number); return true;
    case K::kString: out = vm.Str(n.text); return true;
    case K::kEmptyArray: out = v8::Array::New(iso, 0); return true;
    case K::kDate: {
      v8::Local<v8::Value> d;
      // A date that cannot be created becomes undefined and does not fail the surrounding object.
      if (!v8::Date::New(ctx, n.number).ToLocal(&d)) d = v8::Undefined(iso);
      out = d;
      return true;
    }
    case K::kError: out = vm.NewError(n.text); return true;
    case K::kBytes: {
      auto b = BytesToBuffer(iso, ctx, n.bytes, /*coded=*/true);
      // Only an interrupt stops the build; another conversion failure is placed in the result as
      // an error object.
      if (!b.ok() && b.error().Find<ScriptInterrupt>() != nullptr) {
        err = b.error().Text();  // the reader's call is being ended: build no more
        return false;
      }
      out = b.ok() ? *b : vm.NewError(b.error().Text());
      return true;
    }
    case K::kObject: {
      v8::Local<v8::Object> obj = v8::Object::New(iso);
      for (size_t i = 0; i < n.prop_names.size(); ++i) {
        const std::string& k = n.prop_names[i];
        const NeutralValue& child = n.prop_values[i];
        v8::Local<v8::Value> cv;
        if (!Build(vm, child, cv, err)) return false;
        v8::TryCatch tc(iso);
        // CreateDataProperty defines an own property directly, so a key such as "__proto__"
        // becomes plain data and does not trigger the inherited setter as an ordinary assignment
        // would.
        if (!obj->CreateDataProperty(ctx, vm.Str(k), cv).FromMaybe(false)) {
          err = tc.HasCaught() ? ToUtf8(iso, tc.Exception()) : "无法设置属性 " + k;
          return false;
        }
      }
      out = obj;
      return true;
    }
  }
  out = v8::Undefined(iso);
  return true;
}

std::string NewUuid() {
  // One generator per thread needs no lock and is seeded once, on the thread's first call.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  uint64_t a = rng(), b = rng();
  a = (a & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 1
  // The groups are the upper 32 bits of a, its next 16 and its low 16, then the upper 16 bits of b
  // and its low 48. The fixed bits make the third group start with 4 and the fourth with 8, 9, a
  // or b.
  return Sprintf("%08x-%04x-%04x-%04x-%012x", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFFF, b >> 48,
                 b & 0xFFFFFFFFFFFFull);
}

std::shared_ptr<DataContext> GetOrCreate(std::shared_mutex& mu,
                                         std::unordered_map<std::string, std::shared_ptr<DataContext>>& m,
                                         const std::string& id, const char* announce) {
  {
    // Looking up an existing id needs only the shared lock, so concurrent readers do not block
    // each other.
    std::shared_lock lk(mu);
    if (auto it = m.find(id); it != m.end()) return it->second;
  }
  std::unique_lock lk(mu);
  // Another thread may have added the id between the two locks. Without this second look, emplace
  // would leave that entry in place and the caller would get a store that is not in the table.
  if (auto it = m.find(id); it != m.end()) return it->second;
  auto store = std::make_shared<DataContext>();
  m.emplace(id, store);
  // Built and written while the exclusive lock is held, so the count includes exactly the stores
  // present at this creation and the lines of one table appear in creation order.
  std::string line = Sprintf(announce, id, m.size());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return store;
}

std::vector<std::string> Ids(std::shared_mutex& mu,
                             const std::unordered_map<std::string, std::shared_ptr<DataContext>>& m) {
  // The ids are copied under the lock, so the list is a snapshot in no particular order, and an id
  // in it may be removed before the caller uses it.
  std::shared_lock lk(mu);
  std::vector<std::string> ids;
  ids.reserve(m.size());
  for (const auto& [k, v] : m) ids.push_back(k);
  return ids;
}

}  // namespace

NeutralValue MakeNeutral(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  NeutralValue n;
  std::string err;
  // Failure is reported as a value: a reader in another runtime gets an error object where the
  // data would have been, and the caller needs no error path.
  if (!Neutralize(iso, ctx, v, 0, n, err)) return ErrorValue(CopyFailure(err));
  return n;
}

v8::Local<v8::Value> FromNeutral(ScriptVM& reader, const NeutralValue& v) {
  v8::Local<v8::Value> out;
  std::string err;
  if (!Build(reader, v, out, err)) return reader.NewError(CopyFailure(err));
  return out;
}

// ---- DataValue / DataContext ----

DataValue::DataValue(ScriptVM& owner, v8::Local<v8::Value> value, NeutralValue copy)
    : owner_(owner.id()), copy_(std::move(copy)) {
  retained_ = owner.isolateHost().Retain(value);
  // The entry may outlive the isolate; the handle is freed only while the isolate is still there.
  owner_host_ = owner.isolateHostPtr();
}

DataValue::~DataValue() {
  // The last reference may be dropped by a runtime other than the owner, so the release goes
  // through the owner's host. If that host is already gone, there is nothing left to free.
  if (auto h = owner_host_.lock()) h->Release(retained_);
}

namespace {
std::atomic<size_t> g_live_stores{0};
}  // namespace

DataContext::DataContext() { g_live_stores.fetch_add(1, std::memory_order_relaxed); }
DataContext::~DataContext() { g_live_stores.fetch_sub(1, std::memory_order_relaxed); }
size_t DataContext::Live() { return g_live_stores.load(std::memory_order_relaxed); }

void DataContext::Put(ScriptVM& vm, const std::string& key, v8::Local<v8::Value> value) {
  // Copied before mu_ is taken, because reading properties can run script getters, and one that
  // used this same store would deadlock on the lock.
  NeutralValue copy = MakeNeutral(vm.isolate(), vm.context(), value);
  // Interrupted while reading the value: the call is ending and the old entry stays.
  if (vm.isolate()->IsExecutionTerminating()) return;
  auto entry = std::make_shared<const DataValue>(vm, value, std::move(copy));
  // Receives the replaced entry so that it is destroyed after the unlock; its destructor calls
  // into the owner's host, which should not happen while other users of the store wait on mu_. For
  // a new key it stays null.
  std::shared_ptr<const DataValue> old;
  std::unique_lock lk(mu_);
  auto& slot = data_[key];
  old.swap(slot);
  slot = std::move(entry);
  lk.unlock();
}

bool DataContext::ContainsKey(const std::string& key) const {
  std::shared_lock lk(mu_);
  return data_.count(key) > 0;
}

std::shared_ptr<const DataValue> DataContext::Get(const std::string& key) const {
  // The shared pointer is copied under the lock, so the entry stays usable even if another thread
  // replaces or removes it right afterwards.
  std::shared_lock lk(mu_);
  auto it = data_.find(key);
  return it == data_.end() ? nullptr : it->second;
}

void DataContext::Remove(const std::string& key) {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the lock is
  // released first and the entry dies outside it.
  std::shared_ptr<const DataValue> old;
  std::unique_lock lk(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return;
  old = std::move(it->second);
  data_.erase(it);
}

std::shared_ptr<const DataValue> DataContext::GetAndRemove(const std::string& key) {
  // Lookup and removal happen under one exclusive lock, so of two callers racing for the same key
  // only one receives the entry.
  std::unique_lock lk(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return nullptr;
  auto v = std::move(it->second);
  data_.erase(it);
  return v;
}

void DataContext::Clear() {
  // The swap empties the map in constant time under the lock; the entries, however many, are
  // destroyed after it is released.
  std::unordered_map<std::string, std::shared_ptr<const DataValue>> old;
  std::unique_lock lk(mu_);
  old.swap(data_);
}

size_t DataContext::Size() const {
  std::shared_lock lk(mu_);
  return data_.size();
}

// ---- ManagedContext ----

std::shared_ptr<DataContext> ManagedContext::GetContext(const std::string& id) {
  return GetOrCreate(mu_, contexts_, id, "创建上下文, contextId = %s, 共有 %d 个上下文对象\r\n");
}

std::shared_ptr<DataContext> ManagedContext::GetDeviceContext(const std::string& id) {
  return GetOrCreate(device_mu_, device_contexts_, id, "创建设备上下文, deviceId = %s, 共有 %d 个上下文对象\r\n");
}

void ManagedContext::RemoveContext(const std::string& id) {
  // If the table held the last reference, the whole store with its entries is destroyed here,
  // after mu_ is released, so lookups of other ids do not wait for it.
  std::shared_ptr<DataContext> old;
  std::unique_lock lk(mu_);
  if (auto it = contexts_.find(id); it != contexts_.end()) {
    old = std::move(it->second);
    contexts_.erase(it);
  }
}

void ManagedContext::RemoveDeviceContext(const std::string& id) {
  std::shared_ptr<DataContext> old;
  std::unique_lock lk(device_mu_);
  if (auto it = device_contexts_.find(id); it != device_contexts_.end()) {
    old = std::move(it->second);
    device_contexts_.erase(it);
  }
}

std::vector<std::string> ManagedContext::GetContextIds() const { return Ids(mu_, contexts_); }
std::vector<std::string> ManagedContext::GetDeviceContextIds() const { return Ids(device_mu_, device_contexts_); }

// ---- script methods ----

// The host side of a context object: one per getContext result, freed when the script can no
// longer reach the object's methods (a weak handle on their shared data). A removed store thus
// lives exactly as long as some runtime still holds a context object of it.
class ContextBinding {
 public:
  struct Holder {
    ScriptVM* vm;
    std::shared_ptr<DataContext> store;
    v8::Global<v8::External> handle;
  };
  // Holds plain pointers, so the ManagedContext must outlive every use of the functions attached
  // to a runtime.
  struct TableHolder {
    ScriptVM* vm;
    ManagedContext* table;
  };

  /// The data of a new context object's methods. The runtime keeps the holder (so its end frees
  /// whatever the collector has not); the collector drops it earlier.
  static v8::Local<v8::External> NewHolder(ScriptVM& vm, const std::shared_ptr<DataContext>& store) {
    auto h = std::make_shared<Holder>(Holder{&vm, store, {}});
    v8::Local<v8::External> data = v8::External::New(vm.isolate(), h.get());
    h->handle.Reset(vm.isolate(), data);
    // The weak handle does not keep the External alive; the context object's methods do, by
    // carrying it as their data. Once none of them can be reached, the collector passes this
    // holder to Collected.
    h->handle.SetWeak(h.get(), &Collected, v8::WeakCallbackType::kParameter);
    vm.context_holders_.emplace(h.get(), h);
    return data;
  }
  static TableHolder* TableHolderFor(ScriptVM& vm, ManagedContext* table) {
    auto h = std::make_shared<TableHolder>(TableHolder{&vm, table});
    // Unlike a context holder, this one is not tied to the collector: the runtime keeps it in
    // keep_alive_, and each Attach adds one.
    vm.keep_alive_.push_back(h);
    return h.get();
  }

 private:
  // Runs inside a collection under the isolate's lock, as every use of context_holders_ does.
  // Freeing the store releases its retained values lazily (IsolateHost::Release), no V8 call.
  static void Collected(const v8::WeakCallbackInfo<Holder>& info) {
    Holder* h = info.GetParameter();
    // V8 requires a weak callback to reset its handle. This must come before the erase, which
    // drops the map's reference and can free h along with its store.
    h->handle.Reset();
    h->vm->context_holders_.erase(h);
  }
};

namespace {

using Info = v8::FunctionCallbackInfo<v8::Value>;

ContextBinding::Holder* HolderOf(const Info& info) {
  // The cast is unchecked, so callbacks that use HolderOf must be created with the External from
  // NewHolder, and those that use TableOf with the one from Attach; mixing them would misread
  // memory.
  return static_cast<ContextBinding::Holder*>(info.Data().As<v8::External>()->Value());
}
ContextBinding::TableHolder* TableOf(const Info& info) {
  return static_cast<ContextBinding::TableHolder*>(info.Data().As<v8::External>()->Value());
}
v8::Local<v8::Value> Arg(const Info& info, int i) {
  // A missing argument is treated like an explicit undefined, so IdOf converts both to the same
  // id.
  return i < info.Length() ? info[i] : v8::Undefined(info.GetIsolate()).As<v8::Value>();
}
std::string IdOf(const Info& info) { return ToUtf8(info.GetIsolate(), Arg(info, 0)); }

void CtxPut(const Info& info) {
  auto* h = HolderOf(info);
  if (info.Length() < 1 || !IsValid(info[0])) return;  // "put data to model data failed, the key is invalid"
  // Only an absent second argument is ignored: put(key, undefined) does store an entry, and
  // containsKey then answers true.
  if (info.Length() < 2) return;                       // "cannot save nil to data"
  h->store->Put(*h->vm, ToUtf8(info.GetIsolate(), info[0]), info[1]);
}
void CtxContainsKey(const Info& info) {
  auto* h = HolderOf(info);
  bool found = info.Length() > 0 && IsValid(info[0]) && h->store->ContainsKey(ToUtf8(info.GetIsolate(), info[0]));
  info.GetReturnValue().Set(found);
}
void CtxGet(const Info& info) {
  auto* h = HolderOf(info);
  if (info.Length() < 1 || !IsValid(info[0])) return;
  if (auto v = h->store->Get(ToUtf8(info.GetIsolate(), info[0]))) info.GetReturnValue().Set(v->ValueFor(*h->vm));
}
void CtxGetAndRemove(const Info& info) {
  auto* h = HolderOf(info);
  if (info.Length() < 1 || !IsValid(info[0])) return;
  if (auto v = h->store->GetAndRemove(ToUtf8(info.GetIsolate(), info[0]))) {
    // The entry has already left the store, so v keeps it and its retained original alive until
    // the return value is set.
    info.GetReturnValue().Set(v->ValueFor(*h->vm));
  }
}
void CtxRemove(const Info& info) {
  auto* h = HolderOf(info);
  if (info.Length() < 1 || !IsValid(info[0])) return;
  h->store->Remove(ToUtf8(info.GetIsolate(), info[0]));
}
void CtxClear(const Info& info) { HolderOf(info)->store->Clear(); }

v8::Local<v8::Object> ContextObject(ScriptVM& vm, const std::shared_ptr<DataContext>& store) {
  v8::Local<v8::Context> ctx = vm.context();
  // All six methods share this one holder, so a script that keeps just one of them still keeps the
  // store. Each getContext call makes a new object, and two objects for the same id are different
  // but work on the same store.
  v8::Local<v8::Value> data = ContextBinding::NewHolder(vm, store);
  v8::Local<v8::Object> obj = v8::Object::New(vm.isolate());
  struct M {
    const char* name;
    v8::FunctionCallback cb;
  };
  // Context methods never throw: an unexpected host failure is answered with an error value.
  constexpr auto kAnswer = OnFailure::kReturnError;
  for (const M& m : {M{"put", Guarded<CtxPut, kAnswer>}, M{"containsKey", Guarded<CtxContainsKey, kAnswer>},
                     M{"get", Guarded<CtxGet, kAnswer>}, M{"remove", Guarded<CtxRemove, kAnswer>},
                     M{"getAndRemove", Guarded<CtxGetAndRemove, kAnswer>}, M{"clear", Guarded<CtxClear, kAnswer>}}) {
    (void)obj->Set(ctx, vm.Str(m.name), v8::Function::New(ctx, m.cb, data).ToLocalChecked());
  }
  return obj;
}

v8::Local<v8::Array> IdArray(ScriptVM& vm, const std::vector<std::string>& ids) {
  v8::Local<v8::Array> arr = v8::Array::New(vm.isolate(), static_cast<int>(ids.size()));
  for (size_t i = 0; i < ids.size(); ++i) (void)arr->Set(vm.context(), static_cast<uint32_t>(i), vm.Str(ids[i]));
  return arr;
}

void GetContextFn(const Info& info) {
  auto* t = TableOf(info);
  info.GetReturnValue().Set(ContextObject(*t->vm, t->table->GetContext(IdOf(info))));
}
void GetDeviceContextFn(const Info& info) {
  auto* t = TableOf(info);
  info.GetReturnValue().Set(ContextObject(*t->vm, t->table->GetDeviceContext(IdOf(info))));
}
void RemoveContextFn(const Info& info) {
  auto* t = TableOf(info);
  std::string id = IdOf(info);
  // Deletes a global of the calling runtime only, "__a__" for id "a", whereas the table entry
  // disappears for all runtimes that share the table. A later getContext with the same id starts
  // with a new, empty store.
  v8::Local<v8::Context> ctx = t->vm->context();
  (void)ctx->Global()->Delete(ctx, t->vm->Str(Sprintf("__%s__", id)));
  t->table->RemoveContext(id);
}
void RemoveDeviceContextFn(const Info& info) {
  auto* t = TableOf(info);
  std::string id = IdOf(info);
  v8::Local<v8::Context> ctx = t->vm->context();
  (void)ctx->Global()->Delete(ctx, t->vm->Str(Sprintf("__device_%s__", id)));
  t->table->RemoveDeviceContext(id);
}
void GetContextIdsFn(const Info& info) {
  auto* t = TableOf(info);
  info.GetReturnValue().Set(IdArray(*t->vm, t->table->GetContextIds()));
}
void GetDeviceContextIdsFn(const Info& info) {
  auto* t = TableOf(info);
  info.GetReturnValue().Set(IdArray(*t->vm, t->table->GetDeviceContextIds()));
}

}  // namespace

v8::Local<v8::Value> DataValue::ValueFor(ScriptVM& reader) const {
  // The owner gets its original back, including changes made to it since the put. Other runtimes
  // get a fresh object built from the copy taken at put time, so those later changes do not show
  // there.
  if (reader.id() == owner_) return reader.isolateHost().Retained(retained_);
  return FromNeutral(reader, copy_);
}

Error ManagedContext::Attach(ScriptVM& vm, v8::Local<v8::Object> target) {
  v8::Local<v8::Context> ctx = vm.context();
  v8::Local<v8::Value> data = v8::External::New(vm.isolate(), ContextBinding::TableHolderFor(vm, this));
  struct M {
    const char* name;
    v8::FunctionCallback cb;
  };
  constexpr auto kAnswer = OnFailure::kReturnError;
  for (const M& m : {M{"getContext", Guarded<GetContextFn, kAnswer>}, M{"removeContext", Guarded<RemoveContextFn, kAnswer>},
                     M{"getContextIds", Guarded<GetContextIdsFn, kAnswer>},
                     M{"getDeviceContext", Guarded<GetDeviceContextFn, kAnswer>},
                     M{"removeDeviceContext", Guarded<RemoveDeviceContextFn, kAnswer>},
                     M{"getDeviceContextIds", Guarded<GetDeviceContextIdsFn, kAnswer>}}) {
    v8::Local<v8::Function> f;
    // The first failure ends the setup and names the function; functions set before it stay on the
    // target.
    if (!v8::Function::New(ctx, m.cb, data).ToLocal(&f) || !target->Set(ctx, vm.Str(m.name), f).FromMaybe(false)) {
      return Errorf("初始化脚本上下文方法失败[%s]", m.name);
    }
  }
  v8::Local<v8::String> owner_key = vm.Str("__owner_id__");
  // An id that is already there is kept, so attaching a second time does not change the runtime's
  // identity.
  if (!ctx->Global()->Has(ctx, owner_key).FromMaybe(false)) {
    (void)ctx->Global()->Set(ctx, owner_key, vm.Str(NewUuid()));
  }
  return {};
}

}  // namespace tcd::script
