#include "driver/answer_reader.h"

#include <gtest/gtest.h>

#include "common/json_copy.h"
#include "script/script_fixture.h"

namespace tcd::driver {
namespace {

using script::testing::TestHost;

struct Runtime {
  TestHost host;
  script::ScriptVMPtr vm;
  AnswerReader* reader = nullptr;

  // handler(client, i) returns answers[i](); i is a number, or a Buffer holding it as the receive
  // path lends its frames (the answer is then packed by the runtime's result hook).
  explicit Runtime(const std::vector<std::string>& answers, const std::string& prelude = "") {
    std::string src = prelude + "\nvar answers = [\n";
    for (const std::string& a : answers) src += "  function () { return " + a + "; },\n";
    src += "];\nfunction handler(client, i) { return answers[typeof i === 'number' ? i : i[0]](); }\n";
    vm = script::testing::MakeVM(host, src, {script::WithBuiltinCrcOption(), AnswerReader::Option(&reader)});
  }

  // Reads answers[i]() from its objects (false: declined), the call's argument lent bytes or not.
  bool read(int64_t i, PlainResults& out, bool lent = true) {
    const auto byte = static_cast<uint8_t>(i);
    script::Arg arg = lent ? script::Arg(script::BytesArg{std::span<const uint8_t>(&byte, 1), true}) : script::Arg(i);
    bool got = false;
    reader->BeginCall();
    Error err = vm->CallWithClient(std::span<const script::Arg>(&arg, 1), [&](v8::Local<v8::Value> v) -> Error {
      auto r = reader->Read(*vm, v, out);
      if (!r.ok()) return r.error();
      got = *r;
      return {};
    });
    EXPECT_TRUE(err.ok()) << err.Text();
    return got;
  }

  // The answer read from its objects and through its JSON text.
  struct Both {
    bool read = false;
    std::string json;  // the JSON text, or "error: ..." when the JSON path fails
  };
  Both call(int64_t i, PlainResults& direct, bool lent = true) {
    Both out;
    out.read = read(i, direct, lent);
    script::Arg arg = i;
    Error err = vm->CallWithClient(std::span<const script::Arg>(&arg, 1), [&](v8::Local<v8::Value> v) -> Error {
      v8::TryCatch tc(vm->isolate());
      v8::Local<v8::String> text;
      if (!v8::JSON::Stringify(vm->context(), v).ToLocal(&text)) {
        out.json = "error: " + script::ToUtf8(vm->isolate(), tc.Exception());
      } else {
        script::WriteUtf8To(vm->isolate(), text, out.json);
      }
      return {};
    });
    EXPECT_TRUE(err.ok()) << err.Text();
    return out;
  }
};

// Same records, values of the same JSON type, as the receive path decodes the JSON text.
void expectSame(PlainResults& got, const std::string& json) {
  PlainResults want;
  if (!want.decode(json)) {
    std::vector<ParseResult> general;
    Result<Json> parsed = ParseJson(json);
    ASSERT_TRUE(parsed.ok()) << json;
    ASSERT_TRUE(CopyByJson(&general, &*parsed).ok()) << json;
    auto slots = want.resize(general.size());
    for (size_t i = 0; i < general.size(); ++i) slots[i].assign(std::move(general[i]));
  }
  ASSERT_EQ(got.results().size(), want.results().size());
  for (size_t i = 0; i < want.results().size(); ++i) {
    const PlainResult& g = got.results()[i];
    const PlainResult& w = want.results()[i];
    EXPECT_EQ(g.id, w.id);
    EXPECT_EQ(g.time, w.time);
    ASSERT_EQ(g.value_count, w.value_count);
    for (size_t k = 0; k < w.value_count; ++k) {
      const auto& [key, value] = w.values[k];
      const Json* v = g.find(key);
      ASSERT_NE(v, nullptr) << key;
      EXPECT_EQ(v->type(), value.type()) << key;
      EXPECT_EQ(*v, value) << key;
    }
  }
}

TEST(AnswerReaderTest, ReadsWhatItsJsonTextDecodesToOrDeclines) {
  struct Case {
    std::string answer;
    bool read;  // otherwise left to the JSON path
  };
  const std::vector<Case> cases = {
      {"[]", true},
      {"[{id: 'dev1', time: 1700000000123, values: {t: 1.5, h: 2, s: 'x', b: true, f: false, n: null}}]", true},
      {"[null, undefined, {}, {id: null, time: null, values: null}, {values: {}}, {id: undefined, x: undefined}]",
       true},
      {"[{id: 'a', values: {t: 1}}, {id: 'b', time: -5, values: {t: 2, u: undefined}}]", true},
      {"[{id: 'x', values: {a: 0, b: -0, c: 2 ** 53, d: -(2 ** 53), e: 0.1, f: -2.5e-3, g: 123456789.125, "
       "h: 1e-7, i: 5e-324, j: -7}}]",
       true},
      {"[{id: 'x', time: NaN, values: {a: NaN, b: Infinity, c: -Infinity}}, {time: Infinity}, {time: -0}]", true},
      {"[{id: 'caf\\u00e9 \\u6e29\\u5ea6 \\ud83d\\ude00', values: {'\\u6e29\\u5ea6': '\\u00e9\\u6e29\\ud83d\\ude00', "
       "'a\"b\\\\c\\n': 'q\"\\u0001'}}]",
       true},
      {"[{values: {1: 'one', b: 2, a: 3}}]", true},
      {"[{id: 'x', time: -9007199254740992, values: {a: 1}}, {time: 9007199254740992}]", true},
      {"[{id: 'a', values: Object.fromEntries(Array.from({length: 40}, function (_, i) { return ['k' + (39 - i), i]; }))}]",
       true},
      // Declined: other shapes and keys, what JSON prints otherwise, and what does not fit.
      {"({id: 'dev1', values: {t: 1}})", false},
      {"[{ID: 'dev1', values: {t: 1}}]", false},
      {"[{id: 'dev1', raw: [1, 2], values: {t: 1}}]", false},
      {"[{id: 1}]", false},
      {"[{time: 1.5}]", false},
      {"[{time: '1'}]", false},
      {"[{time: 2 ** 63}]", false},
      {"[{time: 2 ** 60}]", false},
      {"[{values: [1]}]", false},
      {"[{values: {a: {b: 1}}}]", false},
      {"[{values: {a: [1]}}]", false},
      {"[{values: {a: 2 ** 60}}]", false},
      {"[{values: {a: -(2 ** 63)}}]", false},
      {"[{values: {a: 1e21}}]", false},
      {"[{values: {f: function () {}}}]", false},
      {"[{values: {b: 1n}}]", false},
      {"[{values: {s: Symbol('s')}}]", false},
      {"[1]", false},
      {"['x']", false},
      {"[{id: '\\ud800'}]", false},
      {"[{values: {s: 'a\\udc00'}}]", false},
      {"[{values: {'\\udbff': 1}}]", false},
      {"[new Date(0)]", false},
      {"[{id: 'a', toJSON: function () { return {id: 'b'}; }}]", false},
      {"Object.assign([{id: 'a'}], {toJSON: function () { return []; }})", false},
      {"[{values: {toJSON: function () { return {}; }, a: 1}}]", false},
      {"[new (class { constructor() { this.id = 'a'; } })()]", false},
      {"[Object.create(null)]", false},
      {"[new Number(5)]", false},
      {"[{id: 'x'.repeat(65)}]", false},
      {"[{id: 'a', values: Object.fromEntries(Array.from({length: 200}, function (_, i) { return ['k' + i, i]; }))}]",
       false},
      {"new Array(1e9)", false},
  };
  std::vector<std::string> answers;
  for (const Case& c : cases) answers.push_back(c.answer);
  Runtime rt(answers);
  ASSERT_NE(rt.vm, nullptr);
  ASSERT_NE(rt.reader, nullptr);
  PlainResults direct;
  for (int round = 0; round < 2; ++round) {  // the second time with every name interned
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].answer);
      Runtime::Both both = rt.call(static_cast<int64_t>(i), direct);
      EXPECT_EQ(both.read, cases[i].read) << both.json;
      if (both.read) expectSame(direct, both.json);
    }
  }
}

TEST(AnswerReaderTest, ThrowsAreLeftToTheJsonPathAndGettersRunInItsOrder) {
  Runtime rt({"[{get id() { throw new Error('boom'); }}]",
              "[{get time() { order.push('time'); return 1; }, get id() { order.push('id'); return 'a'; }, "
              "values: {get b() { order.push('b'); return 2; }, get a() { order.push('a'); return 1; }}}]",
              "[{id: order.splice(0).join()}]"},
             "var order = [];");
  ASSERT_NE(rt.vm, nullptr);
  PlainResults direct;
  Runtime::Both thrown = rt.call(0, direct);
  EXPECT_FALSE(thrown.read);
  EXPECT_EQ(thrown.json, "error: Error: boom");
  Runtime::Both got = rt.call(1, direct);
  ASSERT_TRUE(got.read);
  expectSame(direct, got.json);
  // Each call read every property once, in the same order.
  ASSERT_TRUE(rt.call(2, direct).read);
  EXPECT_EQ(direct.results()[0].id, "time,id,b,a,time,id,b,a");
}

TEST(AnswerReaderTest, TheBuiltInsAreTakenBeforeTheProgramRuns) {
  Runtime rt({"[{id: 'dev1', time: 3, values: {t: 1, s: 'x'}}]"},
             "Object.keys = function () { return []; };\n"
             "Array.isArray = function () { return false; };\n"
             "Object.getPrototypeOf = function () { return null; };\n"
             "Map.prototype.get = function () { return 0; };\n"
             "Map.prototype.set = function () { return this; };\n"
             "Object.defineProperty(Array.prototype, '0', {set: function () { throw new Error('set'); }});\n");
  ASSERT_NE(rt.vm, nullptr);
  PlainResults direct;
  // Without lent bytes: such a setter would break the Buffer class that lending loads.
  Runtime::Both got = rt.call(0, direct, /*lent=*/false);
  ASSERT_TRUE(got.read);
  expectSame(direct, got.json);
}

TEST(AnswerReaderTest, InternedNamesAreBoundedAndKeepBeingRead) {
  Runtime rt({"[{id: 'd' + next++, values: {v: 1}}]", "[{id: 'd0', values: {v: 2}}]"}, "var next = 0;");
  ASSERT_NE(rt.vm, nullptr);
  PlainResults direct;
  int read = 0;
  for (int i = 0; i < AnswerReader::kMaxNames + 50; ++i) {
    if (rt.read(0, direct, /*lent=*/false)) ++read;  // packed by a call of its own
  }
  // "v" takes one of the names; once they are all taken, new ones go the JSON way.
  EXPECT_EQ(read, AnswerReader::kMaxNames - 1);
  Runtime::Both known = rt.call(1, direct);
  ASSERT_TRUE(known.read);
  expectSame(direct, known.json);
}

TEST(AnswerReaderTest, WhatTheHookLeftIsTakenOnlyByItsOwnCall) {
  Runtime rt({"[{id: 'hooked', values: {v: 1}}]", "[{id: 'own', values: {v: 2}}]"});
  ASSERT_NE(rt.vm, nullptr);
  // A receive-path call whose answer is not read, then a call without lent bytes (no hook).
  const uint8_t zero = 0;
  script::Arg lent = script::BytesArg{std::span<const uint8_t>(&zero, 1), true};
  ASSERT_TRUE(rt.vm->CallWithClient(std::span<const script::Arg>(&lent, 1)).ok());
  PlainResults out;
  ASSERT_TRUE(rt.read(1, out, /*lent=*/false));
  ASSERT_EQ(out.results().size(), 1u);
  EXPECT_EQ(out.results()[0].id, "own");
}

}  // namespace
}  // namespace tcd::driver
