// Conversions between script values and host values (bytes, Buffers, JSON, plain texts).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/format.h"
#include "script/errors.h"
#include "script/libraries.h"
#include "script/vm.h"

namespace tcd::script {
// ---- conversions ----

std::string ToUtf8(v8::Isolate* iso, v8::Local<v8::Value> v) {
  if (v.IsEmpty()) return "";
  v8::String::Utf8Value s(iso, v);
  return *s ? std::string(*s, static_cast<size_t>(s.length())) : std::string();
}

void WriteUtf8To(v8::Isolate* iso, v8::Local<v8::String> s, std::string& out) {
  const int n = s->Length();
  // ASCII text (what JSON.stringify gives for most answers) is its own UTF-8: one copy, without
  // the length pass and the per-character encoding of WriteUtf8.
  if (s->IsOneByte()) {
    out.resize(static_cast<size_t>(n));
    s->WriteOneByte(iso, reinterpret_cast<uint8_t*>(out.data()), 0, n, v8::String::NO_NULL_TERMINATION);
    unsigned char high = 0;
    for (const char c : out) high |= static_cast<unsigned char>(c);
    if (high < 0x80) return;
  }
  out.resize(static_cast<size_t>(s->Utf8Length(iso)));
  s->WriteUtf8(iso, out.data(), static_cast<int>(out.size()), nullptr, v8::String::NO_NULL_TERMINATION);
}

bool WriteWellFormedUtf8To(v8::Isolate* iso, v8::Local<v8::String> s, std::string& out) {
  if (s->IsOneByte()) {
    WriteUtf8To(iso, s, out);
    return true;
  }
  const int n = s->Length();
  std::u16string units(static_cast<size_t>(n), u'\0');
  s->Write(iso, reinterpret_cast<uint16_t*>(units.data()), 0, n, v8::String::NO_NULL_TERMINATION);
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return false;
    }
  }
  WriteUtf8To(iso, s, out);
  return true;
}

bool IsValid(v8::Local<v8::Value> v) {
  if (v.IsEmpty() || v->IsUndefined() || v->IsNull()) return false;
  if (v->IsNumber() && std::isnan(v.As<v8::Number>()->Value())) return false;
  return true;
}

namespace {

// The integer value of offset or length: fraction dropped, NaN as 0, values beyond the signed
// 64-bit range (infinities included) clamped to it, so the range check sees them as the huge
// values they are instead of wrapped ones.
int64_t ClampedInteger(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

Result<std::span<const uint8_t>> ValueToBytes(v8::Isolate* iso, v8::Local<v8::Context> ctx,
                                              v8::Local<v8::Value> value, bool coded) {
  if (value.IsEmpty() || !value->IsObject()) {
    return coded ? CodedText(kCodeNotObject, "参数格式非Object") : Error::New("参数格式非Object");
  }
  v8::Local<v8::Object> obj = value.As<v8::Object>();
  // Reading the properties may run script (getters, a Proxy, valueOf); whatever that throws makes
  // the conversion fail here and never escapes into the caller's script.
  v8::TryCatch tc(iso);
  auto thrown = [&]() -> Error {
    // A termination is left to go on by itself (rethrowing would make it catchable).
    if (tc.HasTerminated() || iso->IsExecutionTerminating()) return InterruptedError();
    std::string text = "读取 buffer 对象失败, " + ToUtf8(iso, tc.Exception());
    return coded ? CodedText(kCodeNotObject, std::move(text)) : Error::New(std::move(text));
  };
  auto key = [&](const char* k) { return v8::String::NewFromUtf8(iso, k).ToLocalChecked(); };
  v8::Maybe<bool> has_buffer = obj->Has(ctx, key("buffer"));
  if (has_buffer.IsNothing()) return thrown();
  if (!has_buffer.FromJust()) {
    return coded ? CodedText(kCodeNoBuffer, "未找到buffer") : Error::New("未找到buffer");
  }
  v8::Local<v8::Value> ab;
  if (!obj->Get(ctx, key("buffer")).ToLocal(&ab)) return thrown();
  if (!ab->IsArrayBuffer()) {
    return coded ? CodedText(kCodeNotArrayBuffer, "参数格式非arrayBuffer")
                 : Error::New("参数格式非arrayBuffer");
  }
  // False when reading threw.
  auto integer = [&](const char* k, int64_t& out) -> bool {
    v8::Local<v8::String> name = key(k);
    v8::Maybe<bool> has = obj->Has(ctx, name);
    if (has.IsNothing()) return false;
    out = -1;
    if (!has.FromJust()) return true;
    v8::Local<v8::Value> v;
    double d = 0;
    if (!obj->Get(ctx, name).ToLocal(&v) || !v->NumberValue(ctx).To(&d)) return false;
    out = ClampedInteger(d);
    return true;
  };
  int64_t offset = -1, length = -1;
  if (!integer("offset", offset) || !integer("length", length)) return thrown();
  // The size is read only now: the getters above ran script.
  auto store = ab.As<v8::ArrayBuffer>();
  const size_t n = store->ByteLength();
  // Each bound against what is left, so no sum can overflow.
  if (offset >= 0 && length >= 0 && static_cast<uint64_t>(offset) < n &&
      static_cast<uint64_t>(length) <= n - static_cast<uint64_t>(offset)) {
    const auto* base = static_cast<const uint8_t*>(store->Data());
    return std::span<const uint8_t>(base + offset, static_cast<size_t>(length));
  }
  if (coded) {
    return CodedText(kCodeOutOfRange, Sprintf("offset %d 或 length %d 超出 buffer 大小", offset, length),
                     Json{{"offset", offset}, {"length", length}});
  }
  return Errorf("offset[%d]或length[%d]超出 buffer 大小", offset, length);
}

Result<v8::Local<v8::Value>> BytesToBuffer(v8::Isolate* iso, v8::Local<v8::Context> ctx,
                                           std::span<const uint8_t> bytes, bool coded) {
  v8::Local<v8::Value> buffer;
  if (!ctx->Global()->Get(ctx, v8::String::NewFromUtf8Literal(iso, "Buffer")).ToLocal(&buffer) ||
      !IsValid(buffer) || !buffer->IsObject()) {
    return coded ? CodedText(kCodeBufferMissing, "未加载Buffer") : Error::New("未加载Buffer");
  }
  v8::Local<v8::Value> from;
  if (!buffer.As<v8::Object>()->Get(ctx, v8::String::NewFromUtf8Literal(iso, "from")).ToLocal(&from) ||
      !IsValid(from)) {
    return coded ? CodedText(kCodeFromMissing, "未加载Buffer from方法") : Error::New("未加载Buffer from方法");
  }
  if (!from->IsFunction()) {
    return coded ? CodedText(kCodeFromNotFunction, "Buffer from方法类型非FunctionCall")
                 : Error::New("Buffer from方法类型非FunctionCall");
  }
  v8::Local<v8::Array> arr = v8::Array::New(iso, static_cast<int>(bytes.size()));
  for (size_t i = 0; i < bytes.size(); ++i) {
    (void)arr->Set(ctx, static_cast<uint32_t>(i), v8::Integer::New(iso, bytes[i]));
  }
  v8::TryCatch tc(iso);
  v8::Local<v8::Value> argv[] = {arr};
  v8::Local<v8::Value> out;
  if (!from.As<v8::Function>()->Call(ctx, buffer, 1, argv).ToLocal(&out)) {
    // A termination must not be rethrown: that would turn it into a catchable `throw null`.
    // Left alone it keeps unwinding the script; the caller only has to stop.
    if (tc.HasTerminated()) return InterruptedError();
    return Error::New(ToUtf8(iso, tc.Exception()));
  }
  return out;
}

namespace {

// Plain texts go into log lines: a huge (or sparse, with a length of billions) value is cut here
// instead of taking the process's time and memory.
constexpr size_t kPlainTextLimit = 64 * 1024;

void PlainInto(std::string& out, v8::Isolate* iso, v8::Local<v8::Context> ctx,
               v8::Local<v8::Value> v, int depth) {
  if (out.size() >= kPlainTextLimit) return;
  if (v.IsEmpty() || v->IsUndefined() || v->IsNull()) {
    out += "<nil>";
    return;
  }
  if (!v->IsObject() || v->IsFunction() || depth > 8) {
    out += ToUtf8(iso, v);
    return;
  }
  if (v->IsDate()) {
    out += ToUtf8(iso, v);
    return;
  }
  if (v->IsArray() || v->IsTypedArray()) {
    auto obj = v.As<v8::Object>();
    uint32_t n = v->IsArray() ? v.As<v8::Array>()->Length()
                              : static_cast<uint32_t>(v.As<v8::TypedArray>()->Length());
    out += '[';
    for (uint32_t i = 0; i < n && out.size() < kPlainTextLimit; ++i) {
      if (i > 0) out += ' ';
      v8::Local<v8::Value> e;
      if (obj->Get(ctx, i).ToLocal(&e)) PlainInto(out, iso, ctx, e, depth + 1);
    }
    out += ']';
    return;
  }
  auto obj = v.As<v8::Object>();
  v8::Local<v8::Array> names;
  if (!obj->GetOwnPropertyNames(ctx, v8::ONLY_ENUMERABLE, v8::KeyConversionMode::kConvertToString)
           .ToLocal(&names)) {
    out += "map[]";
    return;
  }
  // Maps print with sorted keys.
  std::vector<std::pair<std::string, v8::Local<v8::Value>>> entries;
  for (uint32_t i = 0; i < names->Length() && i < kPlainTextLimit; ++i) {
    v8::Local<v8::Value> k, e;
    if (!names->Get(ctx, i).ToLocal(&k) || !obj->Get(ctx, k).ToLocal(&e)) continue;
    entries.emplace_back(ToUtf8(iso, k), e);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out += "map[";
  for (size_t i = 0; i < entries.size() && out.size() < kPlainTextLimit; ++i) {
    if (i > 0) out += ' ';
    out += entries[i].first;
    out += ':';
    PlainInto(out, iso, ctx, entries[i].second, depth + 1);
  }
  out += ']';
}
}  // namespace

std::string PlainText(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  v8::TryCatch tc(iso);
  std::string out;
  PlainInto(out, iso, ctx, v, 0);
  if (out.size() >= kPlainTextLimit) {
    out.resize(kPlainTextLimit);
    out += "...";
  }
  return out;
}

v8::Local<v8::String> ScriptVM::Str(std::string_view text) {
  return v8::String::NewFromUtf8(iso_, text.data(), v8::NewStringType::kNormal, static_cast<int>(text.size()))
      .ToLocalChecked();
}

v8::Local<v8::Value> ScriptVM::NewError(std::string_view text) { return v8::Exception::Error(Str(text)); }

void ScriptVM::useBufferPrototype(v8::Local<v8::Object> proto) {
  buffer_proto_.Reset(iso_, proto);
  buffer_deferred_ = false;
  if (lend_maker_.IsEmpty()) return;
  // The staging bytes belong to an ArrayBuffer only the helper sees; the store is kept here too,
  // for the host to write into.
  std::shared_ptr<v8::BackingStore> stage = v8::ArrayBuffer::NewBackingStore(iso_, kStageBytes);
  v8::Local<v8::ArrayBuffer> stage_ab = v8::ArrayBuffer::New(iso_, stage);
  v8::Local<v8::Value> hook = result_hook_.IsEmpty() ? v8::Local<v8::Value>(v8::Undefined(iso_))
                                                     : v8::Local<v8::Value>(result_hook_.Get(iso_));
  v8::Local<v8::Value> args[] = {proto, stage_ab, hook};
  v8::Local<v8::Value> call;
  if (lend_maker_.Get(iso_)->Call(context(), v8::Undefined(iso_), 3, args).ToLocal(&call) && call->IsFunction()) {
    lend_call_.Reset(iso_, call.As<v8::Function>());
    stage_ = std::move(stage);
  }
  lend_maker_.Reset();
}

v8::MaybeLocal<v8::Object> ScriptVM::bufferPrototype() {
  if (!buffer_deferred_) {
    if (buffer_proto_.IsEmpty()) return {};
    return buffer_proto_.Get(iso_);
  }
  // The library's own class, as the program's global `Buffer` was when it finished, whatever
  // handler calls did to the global since.
  v8::Local<v8::Context> ctx = context();
  v8::Local<v8::Object> cls;
  v8::Local<v8::Value> proto;
  if (!LibraryBufferClass(ctx).ToLocal(&cls) || !cls->Get(ctx, Str("prototype")).ToLocal(&proto) ||
      !proto->IsObject()) {
    return {};
  }
  useBufferPrototype(proto.As<v8::Object>());
  return proto.As<v8::Object>();
}

v8::Local<v8::Value> ScriptVM::NewBuffer(std::span<const uint8_t> bytes) {
  v8::Local<v8::ArrayBuffer> ab = v8::ArrayBuffer::New(iso_, bytes.size());
  if (!bytes.empty()) std::memcpy(ab->Data(), bytes.data(), bytes.size());
  v8::Local<v8::Uint8Array> arr = v8::Uint8Array::New(ab, 0, bytes.size());
  // Without the prototype (its library failed to load: the call is being ended) the bytes still
  // arrive, as a plain Uint8Array.
  if (v8::Local<v8::Object> proto; bufferPrototype().ToLocal(&proto)) (void)arr->SetPrototype(context(), proto);
  return arr;
}

v8::Local<v8::ArrayBuffer> ScriptVM::lendArrayBuffer(std::span<const uint8_t> bytes) {
  // The store only points at the bytes (no zero-fill, no copy, nothing to free); an ArrayBuffer of
  // exactly the lent bytes keeps `buffer`, `byteOffset` and `length` what a copy would give.
  if (bytes.empty()) return v8::ArrayBuffer::New(iso_, 0);
  std::shared_ptr<v8::BackingStore> store = v8::ArrayBuffer::NewBackingStore(
      const_cast<uint8_t*>(bytes.data()), bytes.size(), v8::BackingStore::EmptyDeleter, nullptr);
  return v8::ArrayBuffer::New(iso_, std::move(store));
}

v8::Local<v8::Value> ScriptVM::LendBuffer(std::span<const uint8_t> bytes, v8::Local<v8::ArrayBuffer>* owner) {
  v8::Local<v8::ArrayBuffer> ab = lendArrayBuffer(bytes);
  *owner = ab;
  v8::Local<v8::Uint8Array> arr = v8::Uint8Array::New(ab, 0, bytes.size());
  if (v8::Local<v8::Object> proto; bufferPrototype().ToLocal(&proto)) (void)arr->SetPrototype(context(), proto);
  return arr;
}

Result<v8::Local<v8::Value>> ScriptVM::ToValue(const Arg& value) {
  v8::Local<v8::Context> ctx = context();
  struct Visitor {
    ScriptVM* vm;
    v8::Local<v8::Context> ctx;
    Result<v8::Local<v8::Value>> operator()(std::monostate) { return v8::Local<v8::Value>(v8::Null(vm->iso_)); }
    Result<v8::Local<v8::Value>> operator()(bool b) { return v8::Local<v8::Value>(v8::Boolean::New(vm->iso_, b)); }
    Result<v8::Local<v8::Value>> operator()(int64_t n) {
      return v8::Local<v8::Value>(v8::Number::New(vm->iso_, static_cast<double>(n)));
    }
    Result<v8::Local<v8::Value>> operator()(double n) { return v8::Local<v8::Value>(v8::Number::New(vm->iso_, n)); }
    Result<v8::Local<v8::Value>> operator()(const std::string& s) { return v8::Local<v8::Value>(vm->Str(s)); }
    Result<v8::Local<v8::Value>> operator()(const std::vector<std::string>& list) {
      v8::Local<v8::Array> arr = v8::Array::New(vm->iso_, static_cast<int>(list.size()));
      for (size_t i = 0; i < list.size(); ++i) (void)arr->Set(ctx, static_cast<uint32_t>(i), vm->Str(list[i]));
      return v8::Local<v8::Value>(arr);
    }
    Result<v8::Local<v8::Value>> operator()(const BytesArg& b) { return vm->NewBuffer(b.data); }
    Result<v8::Local<v8::Value>> operator()(const Json& j) { return fromJson(j); }
    Result<v8::Local<v8::Value>> operator()(const ValueRef& r) { return vm->isolate_host_->Retained(r.id); }
    Result<v8::Local<v8::Value>> fromJson(const Json& j) {
      v8::Isolate* iso = vm->iso_;
      switch (j.type()) {
        case Json::value_t::null: return v8::Local<v8::Value>(v8::Null(iso));
        case Json::value_t::boolean: return v8::Local<v8::Value>(v8::Boolean::New(iso, j.get<bool>()));
        case Json::value_t::number_integer:
          return v8::Local<v8::Value>(v8::Number::New(iso, static_cast<double>(j.get<int64_t>())));
        case Json::value_t::number_unsigned:
          return v8::Local<v8::Value>(v8::Number::New(iso, static_cast<double>(j.get<uint64_t>())));
        case Json::value_t::number_float: return v8::Local<v8::Value>(v8::Number::New(iso, j.get<double>()));
        case Json::value_t::string: return v8::Local<v8::Value>(vm->Str(j.get_ref<const std::string&>()));
        case Json::value_t::array: {
          v8::Local<v8::Array> arr = v8::Array::New(iso, static_cast<int>(j.size()));
          uint32_t i = 0;
          for (const auto& e : j) {
            auto v = fromJson(e);
            if (!v.ok()) return v;
            (void)arr->Set(ctx, i++, *v);
          }
          return v8::Local<v8::Value>(arr);
        }
        case Json::value_t::object: {
          v8::Local<v8::Object> obj = v8::Object::New(iso);
          for (const auto& [k, e] : j.items()) {
            auto v = fromJson(e);
            if (!v.ok()) return v;
            (void)obj->CreateDataProperty(ctx, vm->Str(k), *v);
          }
          return v8::Local<v8::Value>(obj);
        }
        case Json::value_t::binary: {
          const auto& bin = j.get_binary();
          return vm->NewBuffer(std::span<const uint8_t>(bin.data(), bin.size()));
        }
        default: return Error::New("无法转换的参数");
      }
    }
  };
  return std::visit(Visitor{this, ctx}, value);
}

Result<std::span<const uint8_t>> ScriptVM::BufferToBytes(v8::Local<v8::Value> value) {
  if (!IsValid(value)) return std::span<const uint8_t>();
  return ValueToBytes(iso_, context(), value, false);
}
}  // namespace tcd::script
