#include "script/builtin_options.h"

#include <optional>

#include "common/format.h"
#include "script/host_fn.h"
#include "script/builtins/builtins.h"
#include "script/builtins/crc.h"
#include "script/builtins/encoding.h"

namespace tcd::script {
namespace {

namespace bi = builtins;
using Info = v8::FunctionCallbackInfo<v8::Value>;

struct CrcData {
  ScriptVM* vm;
  bi::CrcCaches caches;
};
struct EncodingData {
  ScriptVM* vm;
  bi::ByteOrder order;
  int bits;
};
struct SplitData {
  ScriptVM* vm;
  bi::Splitter splitter;
  // The last decision for the script side (drop, start, length, next), read there as a
  // Float64Array over these very numbers.
  double out[4] = {0, 0, 0, 0};
  bool out_of_script = false;  // answer through `out` (the script wrapper is in place)
};
struct VMData {
  ScriptVM* vm;
};

template <class T>
T* DataOf(const Info& info) {
  return static_cast<T*>(info.Data().As<v8::External>()->Value());
}

v8::Local<v8::Value> ArgAt(const Info& info, int i) {
  return i < info.Length() ? info[i] : v8::Undefined(info.GetIsolate()).As<v8::Value>();
}

// True when reading an argument threw (a getter, a Proxy trap, valueOf): the built-in must return
// at once. A script exception goes on to the script as thrown; a termination goes on by itself.
bool Threw(v8::TryCatch& tc) {
  if (!tc.HasCaught() && !tc.HasTerminated()) return false;
  if (!tc.HasTerminated()) tc.ReThrow();
  return true;
}

// The buffer predicate: valid, an object, and has a property named "buffer". Nothing when asking
// threw.
v8::Maybe<bool> IsBufferArg(ScriptVM& vm, v8::Local<v8::Value> v) {
  if (!IsValid(v) || !v->IsObject()) return v8::Just(false);
  return v.As<v8::Object>()->Has(vm.context(), vm.Str("buffer"));
}

// The bytes of a value that passed the predicate; a failed conversion is no bytes. Nothing when
// the call is being ended meanwhile.
std::optional<std::span<const uint8_t>> DataBytes(ScriptVM& vm, v8::Local<v8::Value> v) {
  auto b = ValueToBytes(vm.isolate(), vm.context(), v, false);
  if (!b.ok() && b.error().Find<ScriptInterrupt>() != nullptr) return std::nullopt;
  return b.ok() ? *b : std::span<const uint8_t>();
}

// The argument's number value; false when converting threw (see Threw).
bool NumberOf(ScriptVM& vm, v8::Local<v8::Value> v, double& out) {
  return v->NumberValue(vm.context()).To(&out);
}

// False when converting threw (see Threw).
bool ToScriptArg(ScriptVM& vm, v8::Local<v8::Value> v, bi::ScriptArg& a) {
  a.valid = IsValid(v);
  if (a.valid) a.text = ToUtf8(vm.isolate(), v);
  double d = 0;
  if (!NumberOf(vm, v, d)) return false;
  a.integer = bi::toInteger(d);
  a.plain = PlainText(vm.isolate(), vm.context(), v);
  return true;
}

// True when `data` passed the buffer predicate; otherwise the call was interrupted with the
// built-in's text or the exception of the check goes on.
bool CheckData(ScriptVM& vm, v8::TryCatch& tc, v8::Local<v8::Value> data) {
  v8::Maybe<bool> is_buffer = IsBufferArg(vm, data);
  if (Threw(tc)) return false;
  if (is_buffer.FromMaybe(false)) return true;
  vm.Interrupt(Errorf(bi::kErrDataNotBuffer, PlainText(vm.isolate(), vm.context(), data)));
  return false;
}

template <int Bits>
void Checksum(const Info& info) {
  auto* d = DataOf<CrcData>(info);
  ScriptVM& vm = *d->vm;
  v8::TryCatch tc(vm.isolate());
  v8::Local<v8::Value> data = ArgAt(info, 0), poly = ArgAt(info, 1);
  if (!CheckData(vm, tc, data)) return;
  if (!IsValid(poly)) {
    vm.Interrupt(Error::New(std::string(bi::kErrInvalidPoly)));
    return;
  }
  double poly_number = 0;
  if (!NumberOf(vm, poly, poly_number) && Threw(tc)) return;
  uint64_t p = bi::toUintBits(poly_number);
  auto bytes = DataBytes(vm, data);
  if (!bytes) return;
  double r = 0;
  if constexpr (Bits == 16) r = bi::checksum16(d->caches.crc16, *bytes, static_cast<uint16_t>(p));
  if constexpr (Bits == 32) r = bi::checksum32(d->caches.crc32, *bytes, static_cast<uint32_t>(p));
  if constexpr (Bits == 64) r = static_cast<double>(bi::checksum64(d->caches.crc64, *bytes, p));
  info.GetReturnValue().Set(r);
}

void ChecksumModbus(const Info& info) {
  ScriptVM& vm = *DataOf<CrcData>(info)->vm;
  v8::TryCatch tc(vm.isolate());
  v8::Local<v8::Value> data = ArgAt(info, 0);
  if (!CheckData(vm, tc, data)) return;
  auto bytes = DataBytes(vm, data);
  if (!bytes) return;
  info.GetReturnValue().Set(static_cast<double>(bi::checksumModbus(*bytes)));
}

void Decode(const Info& info) {
  auto* d = DataOf<EncodingData>(info);
  ScriptVM& vm = *d->vm;
  v8::TryCatch tc(vm.isolate());
  v8::Local<v8::Value> data = ArgAt(info, 0);
  if (!CheckData(vm, tc, data)) return;
  auto bytes = DataBytes(vm, data);
  if (!bytes) return;
  auto v = bi::decodeUint(d->order, d->bits, *bytes);
  if (!v.ok()) {
    vm.Interrupt(v.error());
    return;
  }
  info.GetReturnValue().Set(static_cast<double>(*v));
}

void Encode(const Info& info) {
  auto* d = DataOf<EncodingData>(info);
  ScriptVM& vm = *d->vm;
  v8::TryCatch tc(vm.isolate());
  double value = 0;
  if (!NumberOf(vm, ArgAt(info, 0), value) && Threw(tc)) return;
  auto bytes = bi::encodeUint(d->order, d->bits, bi::toUintBits(value));
  info.GetReturnValue().Set(vm.NewBuffer(bytes));
}

// A split function given an array copies it; one longer than any receive buffer is refused
// rather than copied element by element (a sparse array may claim billions).
constexpr uint32_t kMaxSplitArray = 64u << 20;

void CallSplitFn(const Info& info) {
  auto* d = DataOf<SplitData>(info);
  ScriptVM& vm = *d->vm;
  v8::Isolate* iso = vm.isolate();
  v8::Local<v8::Value> data = ArgAt(info, 1);
  std::vector<uint8_t> copy;
  std::span<const uint8_t> bytes;
  if (data->IsArrayBufferView()) {
    auto view = data.As<v8::ArrayBufferView>();
    bytes = {static_cast<const uint8_t*>(view->Buffer()->Data()) + view->ByteOffset(), view->ByteLength()};
  } else if (data->IsArrayBuffer()) {
    auto ab = data.As<v8::ArrayBuffer>();
    bytes = {static_cast<const uint8_t*>(ab->Data()), ab->ByteLength()};
  } else if (data->IsArray()) {
    auto arr = data.As<v8::Array>();
    if (arr->Length() > kMaxSplitArray) {
      iso->ThrowException(v8::Exception::TypeError(vm.Str("SplitFn: 参数 data 过长")));
      return;
    }
    copy.reserve(arr->Length());
    for (uint32_t i = 0; i < arr->Length(); ++i) {
      v8::Local<v8::Value> e;
      int32_t b = 0;
      // A throwing element (getter, valueOf) goes on to the script as thrown.
      if (!arr->Get(vm.context(), i).ToLocal(&e) || !e->Int32Value(vm.context()).To(&b)) return;
      copy.push_back(static_cast<uint8_t>(b));
    }
    bytes = copy;
  } else if (!data->IsUndefined() && !data->IsNull()) {
    iso->ThrowException(v8::Exception::TypeError(vm.Str("SplitFn: 参数 data 不是字节序列")));
    return;
  }
  auto r = d->splitter(bytes);
  if (!d->out_of_script) {
    if (r) info.GetReturnValue().Set(SplitResultObject(vm, *r));
    return;
  }
  // The answer as numbers; the script side builds the object (far cheaper there than through
  // the API): 0 no decision, 1 {drop}, 2 {drop, package}.
  if (!r) {
    info.GetReturnValue().Set(0);
    return;
  }
  d->out[0] = static_cast<double>(r->Drop);
  if (r->Package) {
    d->out[1] = static_cast<double>(r->Package->Start);
    d->out[2] = static_cast<double>(r->Package->Length);
    d->out[3] = static_cast<double>(r->Package->Next);
  }
  info.GetReturnValue().Set(r->Package ? 2 : 1);
}

// Wraps the native splitter (which answers in numbers, see CallSplitFn) into the SplitFn that
// scripts see. Object literals here make the same objects SplitResultObject makes: own data
// properties in the same order, this context's Object.prototype.
constexpr std::string_view kSplitFnSource = R"js((function (split, out) {
  'use strict';
  return function (client, data) {
    var kind = split(client, data);
    if (kind === 1) return {drop: out[0]};
    if (kind === 2) return {drop: out[0], package: {start: out[1], length: out[2], next: out[3]}};
  };
}))js";

template <class Make>
void CreateSplit(const Info& info, Make make) {
  ScriptVM& vm = *DataOf<VMData>(info)->vm;
  v8::TryCatch tc(vm.isolate());
  bi::ScriptArg a, b;
  if (!ToScriptArg(vm, ArgAt(info, 0), a) || !ToScriptArg(vm, ArgAt(info, 1), b)) {
    Threw(tc);
    return;
  }
  tcd::Result<bi::Splitter> s = make(a, b);
  if (!s.ok()) {
    vm.Interrupt(s.error());
    return;
  }
  info.GetReturnValue().Set(NewSplitFn(vm, std::move(*s)));
}

void CreateDelimiter(const Info& info) {
  CreateSplit(info, [](const bi::ScriptArg& a, const bi::ScriptArg&) { return bi::createDelimiterSplitFn(a); });
}
void CreateFixedLength(const Info& info) {
  CreateSplit(info, [](const bi::ScriptArg& a, const bi::ScriptArg& b) { return bi::createFixedLengthSplitFn(a, b); });
}
void CreateStartEnd(const Info& info) {
  CreateSplit(info,
              [](const bi::ScriptArg& a, const bi::ScriptArg& b) { return bi::createStartEndDelimiterSplitFn(a, b); });
}

// Sets `object.name` (or the global `name`) to a function; the registration failure text on error.
Error SetFunction(ScriptVM& vm, const bi::BuiltinFunction& f, v8::FunctionCallback cb, v8::Local<v8::Value> data,
                  v8::Local<v8::Object> target) {
  v8::Local<v8::Context> ctx = vm.context();
  v8::TryCatch tc(vm.isolate());
  v8::Local<v8::Function> fn;
  if (!v8::Function::New(ctx, cb, data).ToLocal(&fn) || !target->Set(ctx, vm.Str(f.name), fn).FromMaybe(false)) {
    return Errorf(f.failure_format, Error::New(tc.HasCaught() ? ToUtf8(vm.isolate(), tc.Exception()) : "set failed"));
  }
  return {};
}

Error SetObject(ScriptVM& vm, std::string_view name, v8::Local<v8::Object> obj, std::string_view failure) {
  v8::Local<v8::Context> ctx = vm.context();
  v8::TryCatch tc(vm.isolate());
  if (!ctx->Global()->Set(ctx, vm.Str(name), obj).FromMaybe(false)) {
    return Errorf(failure, Error::New(tc.HasCaught() ? ToUtf8(vm.isolate(), tc.Exception()) : "set failed"));
  }
  return {};
}

}  // namespace

v8::Local<v8::Object> SplitResultObject(ScriptVM& vm, const builtins::Result& r) {
  // Interned names and data properties: no strings made and no setters looked up per call.
  v8::Isolate* iso = vm.isolate();
  v8::Local<v8::Context> ctx = vm.context();
  auto number = [iso](int64_t n) { return v8::Number::New(iso, static_cast<double>(n)); };
  v8::Local<v8::Object> obj = v8::Object::New(iso);
  (void)obj->CreateDataProperty(ctx, vm.Name(Key::kDrop), number(r.Drop));
  if (r.Package) {
    v8::Local<v8::Object> p = v8::Object::New(iso);
    (void)p->CreateDataProperty(ctx, vm.Name(Key::kStart), number(r.Package->Start));
    (void)p->CreateDataProperty(ctx, vm.Name(Key::kLength), number(r.Package->Length));
    (void)p->CreateDataProperty(ctx, vm.Name(Key::kNext), number(r.Package->Next));
    (void)obj->CreateDataProperty(ctx, vm.Name(Key::kPackage), p);
  }
  return obj;
}

v8::Local<v8::Function> NewSplitFn(ScriptVM& vm, builtins::Splitter splitter) {
  v8::Isolate* iso = vm.isolate();
  auto d = std::make_shared<SplitData>(SplitData{&vm, std::move(splitter)});
  v8::Local<v8::Value> data = v8::External::New(iso, d.get());
  v8::Local<v8::Function> fn = v8::Function::New(vm.context(), Guarded<CallSplitFn>, data, 2).ToLocalChecked();
  if (auto wrap = vm.HelperFunction("splitFn", kSplitFnSource); wrap.ok()) {
    // The numbers stay with the data (kept below as long as the function); the store never frees them.
    v8::Local<v8::ArrayBuffer> ab = v8::ArrayBuffer::New(
        iso, v8::ArrayBuffer::NewBackingStore(d->out, sizeof d->out, v8::BackingStore::EmptyDeleter, nullptr));
    v8::Local<v8::Value> argv[] = {fn, v8::Float64Array::New(ab, 0, std::size(d->out))};
    v8::Local<v8::Value> wrapped;
    if ((*wrap)->Call(vm.context(), v8::Undefined(iso), 2, argv).ToLocal(&wrapped) && wrapped->IsFunction()) {
      d->out_of_script = true;
      fn = wrapped.As<v8::Function>();
    }
  }
  // Only the returned function reaches the native one and the numbers: the data goes with it, so
  // a handler that makes a split function per call does not pile them up.
  vm.KeepWhileReachable(fn, d);
  vm.NoteSplitFn(fn, std::shared_ptr<const bi::Splitter>(d, &d->splitter));
  return fn;
}

OptionPtr WithBuiltinCrcOption() {
  return std::make_shared<OptionFn>([](ScriptVM& vm) -> Error {
    auto d = std::make_shared<CrcData>();
    d->vm = &vm;
    vm.KeepAlive(d);
    v8::Local<v8::Value> data = v8::External::New(vm.isolate(), d.get());
    v8::Local<v8::Object> crc = v8::Object::New(vm.isolate());
    const v8::FunctionCallback cbs[] = {Guarded<Checksum<16>>, Guarded<Checksum<32>>, Guarded<Checksum<64>>,
                                         Guarded<ChecksumModbus>};
    for (size_t i = 0; i < std::size(bi::kCrcFunctions); ++i) {
      Error err = SetFunction(vm, bi::kCrcFunctions[i], cbs[i], data, crc);
      if (err.failed()) return err;
    }
    return SetObject(vm, "crc", crc, bi::kCrcFunctions[0].failure_format);
  });
}

OptionPtr WithBuiltinSplitsOption() {
  return std::make_shared<OptionFn>([](ScriptVM& vm) -> Error {
    auto d = std::make_shared<VMData>(VMData{&vm});
    vm.KeepAlive(d);
    v8::Local<v8::Value> data = v8::External::New(vm.isolate(), d.get());
    const v8::FunctionCallback cbs[] = {Guarded<CreateDelimiter>, Guarded<CreateFixedLength>, Guarded<CreateStartEnd>};
    for (size_t i = 0; i < std::size(bi::kSplitFunctions); ++i) {
      Error err = SetFunction(vm, bi::kSplitFunctions[i], cbs[i], data, vm.context()->Global());
      if (err.failed()) return err;
    }
    return {};
  });
}

OptionPtr WithBuiltinEncodingOption() {
  return std::make_shared<OptionFn>([](ScriptVM& vm) -> Error {
    v8::Local<v8::Object> big = v8::Object::New(vm.isolate());
    v8::Local<v8::Object> little = v8::Object::New(vm.isolate());
    for (const bi::EncodingFunction& f : bi::kEncodingFunctions) {
      auto d = std::make_shared<EncodingData>(EncodingData{&vm, f.order, f.bits});
      vm.KeepAlive(d);
      v8::Local<v8::Value> data = v8::External::New(vm.isolate(), d.get());
      Error err = SetFunction(vm, f.fn, f.encode ? Guarded<Encode> : Guarded<Decode>, data,
                              f.order == bi::ByteOrder::kBig ? big : little);
      if (err.failed()) return err;
    }
    Error err = SetObject(vm, "bigEndian", big, bi::kEncodingFunctions[0].fn.failure_format);
    if (err.failed()) return err;
    return SetObject(vm, "littleEndian", little, bi::kEncodingFunctions[6].fn.failure_format);
  });
}

}  // namespace tcd::script
