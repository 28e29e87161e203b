#include "driver/answer_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <span>

namespace tcd::driver {

namespace {

// pack(answer) writes an answer of the common shape into `slots` and returns how many it took, or
// -1 for any other answer; hook(answer), the runtime's result hook, leaves that count (-1 also
// for a throw) in the last slot, where the host takes it instead of calling pack. Per record:
// kind (0 for a null element), id (an interned name's index, -1 for none), time (NaN for none),
// the number of values; then per value: its name, a tag (0 number, 1 string at that index of
// `strings`, 2 true, 3 false, 4 null) and the number.
// Properties are read once each, in JSON.stringify's order; what JSON leaves out (undefined) is
// left out. Objects must be plain ones of this context without a toJSON; anything JSON would
// turn into other text than the reader below expects gives -1 before it is written.
constexpr std::string_view kPackMakerSource = R"js((function (slots, names, strings, plain, maxNames, maxLength) {
  'use strict';
  var keysOf = Object.keys, isArray = Array.isArray, protoOf = Object.getPrototypeOf;
  var methods = {get: Map.prototype.get, set: Map.prototype.set};
  Object.setPrototypeOf(methods, null);
  var index = Object.setPrototypeOf(new Map(), methods);
  Object.setPrototypeOf(names, null);
  Object.setPrototypeOf(strings, null);
  var cap = slots.length - 1, named = 0, held = 0;
  function name(text) {
    var i = index.get(text);
    if (i === undefined) {
      if (named === maxNames || text.length > maxLength) return -1;
      i = named++;
      index.set(text, i);
      names[i] = text;
    }
    return i;
  }
  function isPlain(o) {
    return typeof o === 'object' && protoOf(o) === plain && o.toJSON === undefined;
  }
  function pack(a) {
    // The last answer's strings are let go (the host has read them).
    if (held > 0) strings.length = held = 0;
    if (!isArray(a) || a.toJSON !== undefined) return -1;
    var n = a.length, o = 0, s = 0;
    for (var i = 0; i < n; i++) {
      var r = a[i];
      if (r === undefined || r === null) {
        if (o === cap) return -1;
        slots[o++] = 0;
        continue;
      }
      if (!isPlain(r) || o + 4 > cap) return -1;
      var head = o;
      slots[o] = 1; slots[o + 1] = -1; slots[o + 2] = NaN; slots[o + 3] = 0;
      o += 4;
      var keys = keysOf(r);
      for (var j = 0; j < keys.length; j++) {
        var k = keys[j], v = r[k];
        if (v === undefined) continue;
        if (k === 'id') {
          if (v === null) continue;
          if (typeof v !== 'string') return -1;
          var x = name(v);
          if (x < 0) return -1;
          slots[head + 1] = x;
        } else if (k === 'time') {
          if (v === null) continue;
          if (typeof v !== 'number') return -1;
          // NaN and the infinities are JSON's null: no time. Others must be whole, and exact:
          // beyond 2^53 JSON prints fewer digits than the value has.
          if (v - v === 0 && (v % 1 !== 0 || v < -9007199254740992 || v > 9007199254740992)) return -1;
          slots[head + 2] = v;
        } else if (k === 'values') {
          if (v === null) continue;
          if (!isPlain(v)) return -1;
          var vk = keysOf(v), c = 0;
          for (var m = 0; m < vk.length; m++) {
            var value = v[vk[m]], tag = 4, num = 0;
            switch (typeof value) {
              case 'number':
                if ((value > 9007199254740992 || value < -9007199254740992) && value - value === 0) return -1;
                tag = 0;
                num = value;
                break;
              case 'string': tag = 1; num = s; break;
              case 'boolean': tag = value ? 2 : 3; break;
              case 'undefined': continue;
              default: if (value !== null) return -1;
            }
            if (o + 3 > cap) return -1;
            var key = name(vk[m]);
            if (key < 0) return -1;
            if (tag === 1) {
              strings[s++] = value;
              held = s;
            }
            slots[o] = key; slots[o + 1] = tag; slots[o + 2] = num;
            o += 3;
            c++;
          }
          slots[head + 3] = c;
        } else {
          return -1;
        }
      }
    }
    return o;
  }
  return [pack, function (a) {
    try {
      slots[cap] = pack(a);
    } catch (e) {
      slots[cap] = -1;
    }
  }];
}))js";

// The JSON number a value prints as, as the text reader types it: whole values unsigned, or
// signed when negative; others floating point; NaN and infinities null. (Whole values beyond
// 2^53, which JSON prints rounded, are not packed.)
void numberValue(double d, Json& out) {
  if (!std::isfinite(d)) {
    out = nullptr;
  } else if (d != std::trunc(d)) {
    out = d;
  } else if (d >= 0) {
    out = static_cast<uint64_t>(d);  // -0 too: JSON prints it as 0
  } else {
    out = static_cast<int64_t>(d);
  }
}

}  // namespace

script::OptionPtr AnswerReader::Option(AnswerReader** slot) {
  return std::make_shared<script::OptionFn>([slot](script::ScriptVM& vm) -> Error {
    v8::Isolate* iso = vm.isolate();
    v8::Local<v8::Context> ctx = vm.context();
    // Without the helper (it could only fail for want of memory) answers take the JSON path.
    auto maker = vm.HelperFunction("answer", kPackMakerSource);
    if (!maker.ok()) return {};
    auto reader = std::make_shared<AnswerReader>();
    reader->slots_ = v8::ArrayBuffer::NewBackingStore(iso, (kSlots + 1) * sizeof(double));
    static_cast<double*>(reader->slots_->Data())[kSlots] = kNotPacked;
    v8::Local<v8::ArrayBuffer> ab = v8::ArrayBuffer::New(iso, reader->slots_);
    v8::Local<v8::Array> names = v8::Array::New(iso);
    v8::Local<v8::Array> strings = v8::Array::New(iso);
    v8::Local<v8::Value> argv[] = {v8::Float64Array::New(ab, 0, kSlots + 1), names, strings, vm.ObjectPrototype(),
                                   v8::Integer::New(iso, kMaxNames), v8::Integer::New(iso, kMaxNameLength)};
    v8::TryCatch tc(iso);
    v8::Local<v8::Value> made, pack, hook;
    if (!(*maker)->Call(ctx, v8::Undefined(iso), static_cast<int>(std::size(argv)), argv).ToLocal(&made) ||
        !made->IsArray() || !made.As<v8::Array>()->Get(ctx, 0).ToLocal(&pack) || !pack->IsFunction() ||
        !made.As<v8::Array>()->Get(ctx, 1).ToLocal(&hook) || !hook->IsFunction()) {
      return {};
    }
    reader->pack_.Reset(iso, pack.As<v8::Function>());
    vm.SetResultHook(hook.As<v8::Function>());
    reader->names_.Reset(iso, names);
    reader->strings_.Reset(iso, strings);
    *slot = reader.get();
    vm.KeepAlive(std::move(reader));
    return {};
  });
}

const AnswerReader::Name* AnswerReader::name(script::ScriptVM& vm, double ref) {
  if (!(ref >= 0 && ref < kMaxNames)) return nullptr;
  const auto i = static_cast<size_t>(ref);
  v8::Isolate* iso = vm.isolate();
  v8::Local<v8::Context> ctx = vm.context();
  while (name_text_.size() <= i) {
    Name& n = name_text_.emplace_back();
    v8::Local<v8::Value> v;
    n.ok = names_.Get(iso)->Get(ctx, static_cast<uint32_t>(name_text_.size() - 1)).ToLocal(&v) && v->IsString() &&
           script::WriteWellFormedUtf8To(iso, v.As<v8::String>(), n.text);
  }
  return name_text_[i].ok ? &name_text_[i] : nullptr;
}

Result<bool> AnswerReader::Read(script::ScriptVM& vm, v8::Local<v8::Value> answer, PlainResults& out) {
  v8::Isolate* iso = vm.isolate();
  v8::Local<v8::Context> ctx = vm.context();
  double* d = static_cast<double*>(slots_->Data());
  // Packed already by the result hook on the way out of the call, or packed now.
  double used = d[kSlots];
  d[kSlots] = kNotPacked;
  if (used == kNotPacked) {
    v8::Local<v8::Value> packed;
    v8::TryCatch tc(iso);
    if (!pack_.Get(iso)->Call(ctx, v8::Undefined(iso), 1, &answer).ToLocal(&packed)) {
      if (tc.HasTerminated() || iso->IsExecutionTerminating()) return script::InterruptedError();
      return false;
    }
    if (!packed->IsInt32()) return false;
    used = packed.As<v8::Int32>()->Value();
  }
  if (!(used >= 0 && used <= kSlots)) return false;
  const double* end = d + static_cast<size_t>(used);
  // Records first counted, so that the span is sized once.
  size_t records = 0;
  for (const double* p = d; p < end; ++records) {
    const size_t step = *p == 0 ? 1 : end - p >= 4 ? 4 + 3 * static_cast<size_t>(p[3]) : SIZE_MAX;
    if (step > static_cast<size_t>(end - p)) return false;
    p += step;
  }
  std::span<PlainResult> results = out.resize(records);
  const double* p = d;
  for (PlainResult& r : results) {
    r.id.clear();
    r.time = 0;
    r.value_count = 0;
    if (*p++ == 0) continue;
    if (p[0] >= 0) {
      const Name* id = name(vm, p[0]);
      if (id == nullptr) return false;
      r.id = id->text;
    }
    if (std::isfinite(p[1])) r.time = static_cast<int64_t>(p[1]);
    const auto count = static_cast<size_t>(p[2]);
    p += 3;
    if (r.values.size() < count) r.values.resize(count);
    for (size_t i = 0; i < count; ++i, p += 3) {
      const Name* key = name(vm, p[0]);
      if (key == nullptr) return false;
      auto& [k, value] = r.values[i];
      k = key->text;
      switch (static_cast<int>(p[1])) {
        case 0: numberValue(p[2], value); break;
        case 1: {
          v8::Local<v8::Value> v;
          if (!strings_.Get(iso)->Get(ctx, static_cast<uint32_t>(p[2])).ToLocal(&v) || !v->IsString() ||
              !script::WriteWellFormedUtf8To(iso, v.As<v8::String>(), text_)) {
            return false;
          }
          value = text_;
          break;
        }
        case 2: value = true; break;
        case 3: value = false; break;
        default: value = nullptr; break;
      }
    }
    if (count > PlainResult::kUnsortedValues) {
      auto begin = r.values.begin();
      std::sort(begin, begin + static_cast<std::ptrdiff_t>(count),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    r.value_count = count;
  }
  return true;
}

}  // namespace tcd::driver
