// The direct reader of parse answers: the common shape read from the V8 value itself, so the
// receive path builds neither JSON text nor intermediate objects. It must agree exactly with the
// JSON road (JSON.stringify, then PlainResults::decode), so it declines everything where
// JSON.stringify could run script code or write something other than the plain data.
#include <cfloat>
#include <cmath>

#include "driver/parse_reader.h"

namespace tcd::driver {
namespace {

using script::Key;

class ValueReader {
 public:
  ValueReader(script::ScriptVM& vm, std::u16string& utf16)
      : vm_(vm), iso_(vm.isolate()), ctx_(vm.context()), object_proto_(vm.ObjectPrototype()), utf16_(utf16) {}

  // `v` is an array that JSON.stringify writes element by element without running script code.
  bool plainArray(v8::Local<v8::Value> v, uint32_t& length) {
    if (!v->IsArray()) return false;  // a Proxy is not an array here
    auto arr = v.As<v8::Array>();
    v8::Local<v8::Object> array_proto = vm_.ArrayPrototype();
    if (arr->GetPrototype() != array_proto || array_proto->GetPrototype() != object_proto_) return false;
    if (hasOwn(arr, vm_.Name(Key::kToJSON)) || hasOwn(array_proto, vm_.Name(Key::kToJSON)) ||
        hasOwn(object_proto_, vm_.Name(Key::kToJSON))) {
      return false;
    }
    length = arr->Length();
    return true;
  }

  // Element i of a plain array: an own data property (a hole would be looked up on the prototypes).
  bool element(v8::Local<v8::Array> arr, uint32_t i, v8::Local<v8::Value>& out) {
    if (!arr->HasRealIndexedProperty(ctx_, i).FromMaybe(false)) return false;
    v8::Local<v8::String> name;
    if (!v8::Integer::NewFromUnsigned(iso_, i)->ToString(ctx_).ToLocal(&name)) return false;
    if (arr->HasRealNamedCallbackProperty(ctx_, name).FromMaybe(true)) return false;
    return arr->Get(ctx_, i).ToLocal(&out);
  }

  // An object JSON.stringify writes as its own enumerable string keys and their values: an
  // ordinary object inheriting straight from Object.prototype, without toJSON of its own.
  bool plainObject(v8::Local<v8::Value> v) {
    if (!v->IsObject() || v->IsProxy() || v->IsArray() || v->IsFunction() || v->IsNumberObject() ||
        v->IsStringObject() || v->IsBooleanObject() || v->IsBigIntObject() || v->IsSymbolObject()) {
      return false;
    }
    auto obj = v.As<v8::Object>();
    if (obj->InternalFieldCount() > 0 || obj->GetPrototype() != object_proto_) return false;
    return !hasOwn(obj, vm_.Name(Key::kToJSON));
  }

  // The own enumerable string keys of a plain object.
  bool keys(v8::Local<v8::Object> obj, v8::Local<v8::Array>& out) {
    return obj->GetOwnPropertyNames(ctx_, static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                                    v8::KeyConversionMode::kConvertToString)
        .ToLocal(&out);
  }

  // The value of own data property `key` (an accessor would run script).
  bool dataValue(v8::Local<v8::Object> obj, v8::Local<v8::Value> key, v8::Local<v8::Value>& out) {
    if (!key->IsString()) return false;
    if (obj->HasRealNamedCallbackProperty(ctx_, key.As<v8::String>()).FromMaybe(true)) return false;
    return obj->Get(ctx_, key).ToLocal(&out);
  }

  // What JSON.stringify leaves out of an object, and writes as null in an array.
  static bool omitted(v8::Local<v8::Value> v) { return v->IsUndefined() || v->IsSymbol(); }
  // What JSON.stringify writes as null.
  static bool writtenAsNull(v8::Local<v8::Value> v) {
    return v->IsNull() || (v->IsNumber() && !std::isfinite(v.As<v8::Number>()->Value()));
  }

  // UTF-8 of a string, unless it holds a lone surrogate (which JSON.stringify escapes and the
  // text reader leaves to the general decoder).
  bool string(v8::Local<v8::Value> v, std::string& out) {
    auto s = v.As<v8::String>();
    const int n = s->Length();
    if (!s->IsOneByte() && !s->ContainsOnlyOneByte()) {
      utf16_.resize(static_cast<size_t>(n));
      s->Write(iso_, reinterpret_cast<uint16_t*>(utf16_.data()), 0, n, v8::String::NO_NULL_TERMINATION);
      for (size_t i = 0; i < utf16_.size(); ++i) {
        const char16_t c = utf16_[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
          if (i + 1 == utf16_.size() || utf16_[i + 1] < 0xDC00 || utf16_[i + 1] > 0xDFFF) return false;
          ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
          return false;
        }
      }
    }
    out.resize(static_cast<size_t>(s->Utf8Length(iso_)));
    s->WriteUtf8(iso_, out.data(), static_cast<int>(out.size()), nullptr, v8::String::NO_NULL_TERMINATION);
    return true;
  }

  // A finite number as the text reader types the digits JSON.stringify writes: integers exactly
  // (unsigned unless negative; -0 is written 0), other values as the same double. Integers
  // beyond 2^53 below 1e21 are written with padded digits: left to the JSON road.
  static bool number(double d, Json& out) {
    if (d == std::trunc(d)) {
      if (std::fabs(d) <= 9007199254740992.0) {
        if (d >= 0) {
          out = static_cast<uint64_t>(d);
        } else {
          out = static_cast<int64_t>(d);
        }
        return true;
      }
      if (std::fabs(d) < 1e21) return false;
      out = d;
      return true;
    }
    if (std::fabs(d) < DBL_MIN) return false;  // subnormal: as the text reader would read it is its business
    out = d;
    return true;
  }

  bool result(v8::Local<v8::Value> v, PlainResult& r) {
    r.id.clear();
    r.time = 0;
    r.value_count = 0;
    if (omitted(v) || writtenAsNull(v)) return true;  // null: an empty result
    if (!plainObject(v)) return false;
    auto obj = v.As<v8::Object>();
    v8::Local<v8::Array> names;
    if (!keys(obj, names)) return false;
    const uint32_t n = names->Length();
    for (uint32_t i = 0; i < n; ++i) {
      v8::Local<v8::Value> key, value;
      if (!names->Get(ctx_, i).ToLocal(&key) || !dataValue(obj, key, value)) return false;
      if (omitted(value)) continue;
      if (key->StrictEquals(vm_.Name(Key::kId))) {
        if (writtenAsNull(value)) continue;
        if (!value->IsString() || !string(value, r.id)) return false;
      } else if (key->StrictEquals(vm_.Name(Key::kTime))) {
        if (writtenAsNull(value)) continue;
        if (!value->IsNumber()) return false;
        const double d = value.As<v8::Number>()->Value();
        if (d != std::trunc(d) || std::fabs(d) > 9007199254740992.0) return false;
        r.time = static_cast<int64_t>(d);
      } else if (key->StrictEquals(vm_.Name(Key::kValues))) {
        if (writtenAsNull(value)) continue;
        if (!values(value, r)) return false;
      } else {
        return false;  // other keys (also "ID" and the like) go the general way
      }
    }
    return true;
  }

 private:
  bool hasOwn(v8::Local<v8::Object> obj, v8::Local<v8::String> name) {
    return obj->HasRealNamedProperty(ctx_, name).FromMaybe(true);
  }

  bool values(v8::Local<v8::Value> v, PlainResult& r) {
    if (!plainObject(v)) return false;
    auto obj = v.As<v8::Object>();
    v8::Local<v8::Array> names;
    if (!keys(obj, names)) return false;
    const uint32_t count = names->Length();
    size_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
      v8::Local<v8::Value> key, value;
      if (!names->Get(ctx_, i).ToLocal(&key) || !dataValue(obj, key, value)) return false;
      if (omitted(value)) continue;
      if (n == r.values.size()) r.values.emplace_back();
      auto& [name, json] = r.values[n];
      if (!string(key, name)) return false;
      if (writtenAsNull(value)) {
        json = nullptr;
      } else if (value->IsString()) {
        std::string text;
        if (json.is_string()) text = std::move(json.get_ref<std::string&>());  // keeps its capacity
        if (!string(value, text)) return false;
        json = std::move(text);
      } else if (value->IsNumber()) {
        if (!number(value.As<v8::Number>()->Value(), json)) return false;
      } else if (value->IsBoolean()) {
        json = value->IsTrue();
      } else {
        return false;  // objects, arrays, BigInts, functions: the general way
      }
      ++n;
    }
    auto begin = r.values.begin();
    auto end = begin + static_cast<std::ptrdiff_t>(n);
    std::sort(begin, end, [](const auto& a, const auto& b) { return a.first < b.first; });
    // Keys of one object are distinct, but two of them may have the same UTF-8 (lone surrogates
    // are refused above, so this cannot happen; kept as the text reader has it).
    if (std::adjacent_find(begin, end, [](const auto& a, const auto& b) { return a.first == b.first; }) != end) {
      return false;
    }
    r.value_count = n;
    return true;
  }

  script::ScriptVM& vm_;
  v8::Isolate* iso_;
  v8::Local<v8::Context> ctx_;
  v8::Local<v8::Object> object_proto_;
  std::u16string& utf16_;
};

}  // namespace

bool PlainResults::read(script::ScriptVM& vm, v8::Local<v8::Value> value) {
  count_ = 0;
  ValueReader r(vm, utf16_);
  uint32_t length = 0;
  if (!r.plainArray(value, length)) return false;
  auto arr = value.As<v8::Array>();
  // Elements are read one at a time: a length far beyond the elements present meets a hole
  // (and is declined) at once.
  for (uint32_t i = 0; i < length; ++i) {
    v8::Local<v8::Value> e;
    if (!r.element(arr, i, e)) return false;
    if (i == results_.size()) results_.emplace_back();
    if (!r.result(e, results_[i])) return false;
  }
  count_ = length;
  return true;
}

}  // namespace tcd::driver
