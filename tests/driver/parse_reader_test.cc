#include "driver/parse_reader.h"

#include <gtest/gtest.h>

#include "common/json_copy.h"

namespace tcd::driver {
namespace {

// The general decoding of a parse answer: JSON tree, then records.
Result<std::vector<ParseResult>> general(std::string_view text) {
  std::vector<ParseResult> out;
  Result<Json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  if (Error e = CopyByJson(&out, &*parsed); e.failed()) return e;
  return out;
}

// Same value and the same JSON type (1 unsigned and 1 signed compare equal in nlohmann).
void expectSameValue(const Json& got, const Json& want, const std::string& key) {
  SCOPED_TRACE(key);
  EXPECT_EQ(got.type(), want.type()) << got.dump() << " vs " << want.dump();
  EXPECT_EQ(got, want);
  entity::FieldValue a, b;
  ASSERT_TRUE(a.fromJson(got, "").ok());
  ASSERT_TRUE(b.fromJson(want, "").ok());
  EXPECT_EQ(a.index(), b.index());
}

TEST(PlainResultsTest, DecodesLikeTheGeneralWayOrDeclines) {
  struct Case {
    std::string text;
    bool decoded;  // by the direct decoder; otherwise the general way answers
  };
  const std::vector<Case> cases = {
      {R"([])", true},
      {R"( [ ] )", true},
      {R"([{"id":"dev1","values":{"t":1.5,"x":2}}])", true},
      {R"([{"id":" dev1 ","time":1700000000123,"values":{"b":true,"a":null,"s":"x","n":-7}}])", true},
      {R"([null,{},{"id":null,"time":null,"values":null},{"values":{}}])", true},
      {R"([ {"id" : "a" , "values" : { "t" : 1 } } ,{"id":"b","values":{"t":2}} ])", true},
      {R"([{"id":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00","values":{"温度":"\u6e29"}}])", true},
      {R"([{"id":"x","values":{"a":0,"b":-0,"c":18446744073709551615,"d":18446744073709551616}}])", true},
      {R"([{"id":"x","values":{"a":-9223372036854775808,"b":-9223372036854775809,"c":1e21,"d":1E+2}}])", true},
      {R"([{"id":"x","values":{"a":0.1,"b":-2.5e-3,"c":123456789.125,"d":9007199254740993}}])", true},
      {R"([{"id":"x","time":-5,"values":{"a":1}}])", true},
      {R"([{"id":"x","time":9223372036854775807,"values":{"a":1}}])", true},
      // Left to the general way: other shapes, other keys, errors, odd text.
      {R"({"id":"dev1","values":{"t":1}})", false},
      {R"([{"ID":"dev1","values":{"t":1}}])", false},
      {R"([{"id":"dev1","raw":[1,2],"values":{"t":1}}])", false},
      {R"([{"id":1}])", false},
      {R"([{"time":1.5}])", false},
      {R"([{"time":1e3}])", false},
      {R"([{"time":"1"}])", false},
      {R"([{"time":9223372036854775808}])", false},
      {R"([{"values":[1]}])", false},
      {R"([{"values":{"a":{"b":1}}}])", false},
      {R"([{"values":{"a":[1]}}])", false},
      {R"([{"values":{"a":1,"a":2}}])", false},
      {R"([{"id":"a","id":"b"}])", false},
      {R"([1])", false},
      {R"(["x"])", false},
      {R"([{"id":"\ud800"}])", false},
      {R"([{"id":"\udc00"}])", false},
      {"[{\"id\":\"\xff\"}]", false},
      {"[{\"id\":\"\xed\xa0\x80\"}]", false},
      {"[{\"id\":\"a\nb\"}]", false},
      {R"([{"values":{"a":01}}])", false},
      {R"([{"values":{"a":1.}}])", false},
      {R"([{"values":{"a":nul}}])", false},
      {R"([{"values":{"a":1e400}}])", false},
      {R"([{"id":"a"},])", false},
      {R"([] x)", false},
      {R"()", false},
      {R"(undefined)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PlainResults fast;
    const bool decoded = fast.decode(c.text);
    EXPECT_EQ(decoded, c.decoded);
    if (!decoded) continue;
    auto want = general(c.text);
    ASSERT_TRUE(want.ok()) << want.error().Text();
    auto got = fast.results();
    ASSERT_EQ(got.size(), want->size());
    for (size_t i = 0; i < got.size(); ++i) {
      const ParseResult& w = (*want)[i];
      EXPECT_EQ(got[i].id, w.ID);
      EXPECT_EQ(got[i].time, w.Time);
      ASSERT_EQ(got[i].value_count, w.Values.size());
      for (const auto& [k, v] : w.Values) {
        const Json* g = got[i].find(k);
        ASSERT_NE(g, nullptr) << k;
        expectSameValue(*g, v, k);
      }
      EXPECT_EQ(Sprintf("%+v", got[i].toParseResult()), Sprintf("%+v", w));
    }
  }
}

TEST(PlainResultsTest, ReusedRecordsCarryNothingOver) {
  PlainResults r;
  ASSERT_TRUE(r.decode(R"([{"id":"a","time":5,"values":{"x":1,"y":"long enough to leave the small buffer"}},)"
                       R"({"id":"b","values":{"z":2}}])"));
  ASSERT_TRUE(r.decode(R"([{"values":{"y":3}}])"));
  auto got = r.results();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "");
  EXPECT_EQ(got[0].time, 0);
  EXPECT_EQ(got[0].value_count, 1u);
  EXPECT_EQ(got[0].find("x"), nullptr);
  ASSERT_NE(got[0].find("y"), nullptr);
  EXPECT_EQ(*got[0].find("y"), Json(3));
  // A declined text leaves no results behind either.
  EXPECT_FALSE(r.decode(R"([{"id":"a"},{"id":1}])"));
  EXPECT_TRUE(r.results().empty());
}

TEST(PlainResultsTest, GeneralResultsAreTakenOverSorted) {
  auto decoded = general(R"([{"ID":"a","Time":7,"Values":{"b":2,"a":{"k":1}}}])");
  ASSERT_TRUE(decoded.ok());
  PlainResults r;
  auto slots = r.resize(1);
  ParseResult copy = (*decoded)[0];
  slots[0].assign(std::move(copy));
  EXPECT_EQ(slots[0].id, "a");
  EXPECT_EQ(slots[0].time, 7);
  ASSERT_EQ(slots[0].value_count, 2u);
  EXPECT_EQ(slots[0].values[0].first, "a");
  EXPECT_EQ(Sprintf("%+v", slots[0].toParseResult()), Sprintf("%+v", (*decoded)[0]));
}

}  // namespace
}  // namespace tcd::driver

// ---- the direct reader of script values against the JSON road ----

namespace tcd::driver {
namespace {

// Kind and platform text of a value: 1 and 1.0 are different answers.
std::string describe(const Json& v) {
  Result<std::string> text = Marshal(v);
  return std::to_string(static_cast<int>(v.type())) + ":" + (text.ok() ? *text : "!" + text.error().Text());
}

std::string outcome(std::span<const PlainResult> results) {
  std::string out;
  for (const PlainResult& r : results) {
    out += "[" + r.id + "|" + std::to_string(r.time) + "|";
    for (size_t i = 0; i < r.value_count; ++i) out += r.values[i].first + "=" + describe(r.values[i].second) + ",";
    out += "]";
  }
  return out;
}

// What the receive path makes of an answer on the JSON road: JSON.stringify, then the text
// reader, else the general decoding (whose error is the answer's error).
std::string jsonRoad(script::ScriptVM& vm, v8::Local<v8::Value> v) {
  v8::TryCatch tc(vm.isolate());
  v8::Local<v8::String> s;
  if (!v8::JSON::Stringify(vm.context(), v).ToLocal(&s)) return "error: " + script::ToUtf8(vm.isolate(), tc.Exception());
  const std::string text = script::ToUtf8(vm.isolate(), s);
  PlainResults fast;
  if (fast.decode(text)) return outcome(fast.results());
  std::vector<ParseResult> decoded;
  Result<Json> parsed = ParseJson(text);
  Error err = parsed.ok() ? CopyByJson(&decoded, &*parsed) : parsed.error();
  if (err.failed()) return "error: " + err.Text();
  PlainResults general;
  auto slots = general.resize(decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i) slots[i].assign(std::move(decoded[i]));
  return outcome(general.results());
}

TEST(DirectAnswerReaderTest, AgreesWithTheJsonRoadAndRunsNoScriptWhenItDeclines) {
  // Each case is a script expression for the answer; `effects` counts what script code the
  // reading ran (getters, toJSON, traps); `restore()` undoes what a case did to the prototypes.
  struct Case {
    std::string answer;
    bool direct;  // taken by the direct reader
  };
  const std::vector<Case> cases = {
      {"[{id: 'dev1', time: 1700000000123, values: {t: 1.5, h: 2, s: 'x', b: true, n: null}}]", true},
      {"[]", true},
      {"[null, {}, {id: null, time: null, values: null}, {values: {}}]", true},
      {"[{id: ' dev1 ', values: {a: -0, b: -7, c: 0.1, d: 1e21, e: 2 ** 53, f: -(2 ** 53), g: 1e-7, h: 1.7976931348623157e308}}]", true},
      {"[{id: 'a', time: -0, values: {a: 1}}, {id: 'b', time: -5}, {id: 'c', time: 2 ** 53}]", true},
      {"[{id: NaN, time: NaN, values: {x: NaN, y: Infinity, z: -Infinity}}, NaN, Infinity, {values: NaN}]", true},
      {"[{id: 'a', values: {u: undefined, s: Symbol('q')}, extra: undefined, sym: Symbol('z')}, undefined, Symbol('x')]", true},
      {"[{id: 'a', values: {x: 1}}, {id: 'a', values: {x: 2}}]", true},  // duplicate ids stay two results
      {"[{id: '温度\\n\\u0001\"\\\\', values: {'键': '值😀', '1': 2, 'a b': 'c'}}]", true},
      {"[{values: {z: 1, a: 2, m: 3}, id: 'order'}]", true},
      {"new Array(3000).fill({id: 'many', values: {x: 1}})", true},
      // Numbers whose text would lose or change digits, subnormals, floats as times.
      {"[{id: 'a', values: {a: 2 ** 53 + 2, b: 2 ** 63, c: 2 ** 64, d: 123456789012345680000}}]", false},
      {"[{id: 'a', values: {x: 5e-324}}]", false},
      {"[{id: 'a', time: 1.5}]", false},
      {"[{id: 'a', time: 1e21}]", false},
      {"[{id: 'a', time: 2 ** 53 + 2}]", false},
      {"[{id: 'a', time: '1'}]", false},
      {"[{id: 'a', time: true}]", false},
      // Other types and shapes.
      {"[{id: 1}]", false},
      {"[{id: true}]", false},
      {"[{id: {}}]", false},
      {"[{id: 'a', values: {o: {k: 1}}}]", false},
      {"[{id: 'a', values: {arr: [1, 2]}}]", false},
      {"[{id: 'a', values: [1, 2]}]", false},
      {"[{id: 'a', values: 5}]", false},
      {"[{id: 'a', ID: 'b', values: {x: 1}}]", false},
      {"[{id: 'a', raw: [1, 2]}]", false},
      {"[{id: 'a', values: {f: function () {}}}]", false},
      {"[function () {}]", false},
      {"{id: 'a', values: {x: 1}}", false},
      {"[1]", false},
      {"['a']", false},
      {"[true]", false},
      {"[{id: 'a', values: {x: 10n}}]", false},
      {"(function () { var o = {id: 'a'}; o.values = {self: o}; return [o]; })()", false},
      {"[{id: '\\ud800', values: {x: 1}}]", false},
      {"[{id: 'a', values: {x: '\\udc00'}}]", false},
      {"[{id: 'a', values: {'\\ud800': 1}}]", false},
      // Dates, wrappers, other prototypes.
      {"[{id: 'a', values: {d: new Date(0)}}]", false},
      {"[new Date(0)]", false},
      {"[{id: new String('a'), values: {n: new Number(5), b: new Boolean(false)}}]", false},
      {"[{id: 'a', values: {n: Object.assign(new Number(5), {valueOf: function () { effects++; return 6; }})}}]", false},
      {"[Object.create({id: 'inherited'})]", false},
      {"[Object.assign(Object.create(null), {id: 'a'})]", false},
      {"[new (function Dev() { this.id = 'a'; })()]", false},
      {"[{id: 'a', values: Object.create({x: 1})}]", false},
      {"[{id: 'a', values: new Uint8Array(2)}]", false},
      {"Object.assign(Object.create(Array.prototype), {length: 0})", false},
      {"(function () { var a = [{id: 'a'}]; Object.setPrototypeOf(a, Object.prototype); return a; })()", false},
      // toJSON anywhere on the way.
      {"[{id: 'a', values: {x: 1}, toJSON: function () { effects++; return {id: 'b', values: {x: 2}}; }}]", false},
      {"(function () { var o = {id: 'a', values: {x: 1}}; Object.defineProperty(o, 'toJSON', {value: function () { effects++; return {id: 'z'}; }}); return [o]; })()", false},
      {"[{id: 'a', values: {x: 1, toJSON: function () { effects++; return {y: 2}; }}}]", false},
      {"(function () { var a = [{id: 'a'}]; a.toJSON = function () { effects++; return [{id: 'b'}]; }; return a; })()", false},
      {"(Object.prototype.toJSON = function () { effects++; return this; }, [{id: 'a', values: {x: 1}}])", false},
      {"(Array.prototype.toJSON = function () { effects++; return [{id: 'p'}]; }, [{id: 'a'}])", false},
      {"(Object.setPrototypeOf(Array.prototype, {toJSON: function () { effects++; return []; }}), [{id: 'a'}])", false},
      // Getters, also throwing ones, and proxies.
      {"[{get id() { effects++; return 'a'; }, values: {x: 1}}]", false},
      {"[{id: 'a', get values() { effects++; throw new Error('boom'); }}]", false},
      {"[{id: 'a', values: {get x() { effects++; return 5; }}}]", false},
      {"[{id: 'a', values: {get x() { effects++; throw new RangeError('bad x'); }}}]", false},
      {"(function () { var a = []; Object.defineProperty(a, 0, {get: function () { effects++; return {id: 'a'}; }, enumerable: true}); return a; })()", false},
      {"new Proxy([{id: 'a'}], {get: function (t, k) { effects++; return t[k]; }})", false},
      {"[new Proxy({id: 'a'}, {ownKeys: function (t) { effects++; return Reflect.ownKeys(t); }})]", false},
      {"[{id: 'a', values: new Proxy({x: 1}, {get: function (t, k) { effects++; return t[k]; }})}]", false},
      // Holes, sparse and prototype elements.
      {"[, {id: 'a'}]", false},
      {"(function () { var a = []; a[10000] = {id: 'far'}; return a; })()", false},
      {"(Array.prototype[0] = {id: 'from the prototype'}, [, {id: 'b'}])", false},
  };
  auto prog = script::CompileProgram("parseHandler", R"JS(
    var effects = 0, cases = [];
    var saved = {op: Object.prototype.toJSON, ap: Array.prototype.toJSON, app: Object.getPrototypeOf(Array.prototype)};
    function restore() {
      delete Object.prototype.toJSON;
      delete Array.prototype.toJSON;
      delete Array.prototype[0];
      Object.setPrototypeOf(Array.prototype, saved.app);
    }
    function handler(c, i, source) {
      if (i < 0) { restore(); var e = effects; effects = 0; return e; }
      return eval('(' + source + ')');
    })JS");
  ASSERT_TRUE(prog.ok()) << prog.error().Text();
  auto vm = script::NewScriptVM(nullptr, "t1", "数据处理脚本", *prog, {});
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  script::ScriptVM& rt = **vm;
  PlainResults reused;  // one reader for all cases, as on a connection
  // Effects of the reading alone: the restore call answers the count and resets it.
  auto effects = [&]() {
    int64_t n = -1;
    const script::Arg args[] = {int64_t{-1}, std::string()};
    EXPECT_TRUE(rt.CallWithClient(args, [&](v8::Local<v8::Value> v) -> Error {
                    n = v->IntegerValue(rt.context()).FromMaybe(-1);
                    return {};
                  }).ok());
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const script::Arg args[] = {int64_t{0}, c.answer};
    std::string want, got;
    ASSERT_TRUE(rt.CallWithClient(args, [&](v8::Local<v8::Value> v) -> Error {
                    want = jsonRoad(rt, v);
                    return {};
                  }).ok());
    const int64_t want_effects = effects();
    bool direct = false;
    ASSERT_TRUE(rt.CallWithClient(args, [&](v8::Local<v8::Value> v) -> Error {
                    direct = reused.read(rt, v);
                    got = direct ? outcome(reused.results()) : jsonRoad(rt, v);
                    return {};
                  }).ok());
    EXPECT_EQ(effects(), want_effects);  // declining ran no script code
    EXPECT_EQ(direct, c.direct);
    EXPECT_EQ(got, want);
    if (c.direct) {
      EXPECT_EQ(want.rfind("error", 0), std::string::npos) << want;
    }
  }
}

}  // namespace
}  // namespace tcd::driver
