// The work-table methods without a platform: argument checks, result objects, log lines and the
// neutral form of script values.
#include <cmath>

#include <gtest/gtest.h>

#include "api_host.h"
#include "support/device_log_capture.h"

namespace tcd::script::api {
namespace {

using script::testing::CallJson;
using script::testing::TestConnection;
using testing::ApiHost;
using testing::MakeApiVM;

// handler(client, name) runs the named call and returns what it answered.
constexpr const char* kCalls = R"JS(
  var cyclic = {a: 1}; cyclic.self = cyclic;
  var calls = {
    'query blank table':        function (c) { return c.queryWorkTable(' \t\u3000', {a: 1}); },
    'query no arguments':       function (c) { return c.queryWorkTable(); },
    'query null':               function (c) { return c.queryWorkTable('t', null); },
    'query NaN':                function (c) { return c.queryWorkTable('t', NaN); },
    'query empty object':       function (c) { return c.queryWorkTable('t', {}); },
    'query array':              function (c) { return c.queryWorkTable('t', [{a: 1}]); },
    'query string':             function (c) { return c.queryWorkTable('t', 'a=1'); },
    'query function':           function (c) { return c.queryWorkTable('t', function () {}); },
    'query cyclic':             function (c) { return c.queryWorkTable('t', cyclic); },
    'query no client':          function (c) { return c.queryWorkTable('t', {a: 1}); },
    'save blank table':         function (c) { return c.saveWorkTableRow('  ', {a: 1}); },
    'save undefined row':       function (c) { return c.saveWorkTableRow('t'); },
    'save number row':          function (c) { return c.saveWorkTableRow('t', 5); },
    'save array row':           function (c) { return c.saveWorkTableRow('t', [1, 2]); },
    'save function inside':     function (c) { return c.saveWorkTableRow('t', {f: function () {}}); },
    'update blank table':       function (c) { return c.updateWorkTableRowById('', 1, {a: 1}); },
    'update undefined id':      function (c) { return c.updateWorkTableRowById('t', undefined, {a: 1}); },
    'update null id':           function (c) { return c.updateWorkTableRowById('t', null, {a: 1}); },
    'update NaN id':            function (c) { return c.updateWorkTableRowById('t', NaN, {a: 1}); },
    'update blank id':          function (c) { return c.updateWorkTableRowById('t', '   ', {a: 1}); },
    'update id 0, no changes':  function (c) { return c.updateWorkTableRowById('t', 0); },
    'update string changes':    function (c) { return c.updateWorkTableRowById('t', 'r1', 'x'); },
    'update no client':         function (c) { return c.updateWorkTableRowById('t', 0, {a: 1}); },
    'delete blank table':       function (c) { return c.deleteWorkTableRowById('\n', 'r1'); },
    'delete no id':             function (c) { return c.deleteWorkTableRowById('t'); },
    'delete no client':         function (c) { return c.deleteWorkTableRowById('t', 'r1'); },
    'table toString throws':    function (c) { return c.deleteWorkTableRowById({toString: function () { throw 1; }}, 'r'); }
  };
  function handler(c, name) { return show(calls[name](c)); }
)JS";

// A case's name selects one call in kCalls, so both lists must use the same names. Two answer
// shapes are told apart: a refusal by an argument check has just success and message, while a
// later failure shows error and a list of keys that names success and message but not error.
TEST(WorkTableTest, ArgumentChecksAndResultsWithoutPlatform) {
  ApiHost host;  // no API client: calls that pass the checks fail
  TestConnection conn;
  auto vm = MakeApiVM(host, conn, kCalls);
  ASSERT_TRUE(vm);
  const std::string no_client =
      R"({"success":false,"error":"平台接口客户端未初始化","keys":["success","message"]})";
  // Joins the text in without JSON escaping, so it must hold no quotes or backslashes.
  auto refused = [](const std::string& text) { return R"({"success":false,"message":")" + text + "\"}"; };
  struct Case {
    std::string name, want;
  };
  // With no client in the host, a refusal also shows that the check runs before the client is
  // needed. With no arguments the table turns into non-blank text, so the condition is what gets
  // refused. Id 0 counts as given, so that call is refused for its row instead. An array is
  // refused as a condition but accepted as a row. A table whose toString throws is treated like a
  // blank one.
  for (const auto& c : std::vector<Case>{
           {"query blank table", refused("数据表标识不能为空")},
           {"query no arguments", refused("查询条件不能为空")},  // the table is "undefined"
           {"query null", refused("查询条件不能为空")},
           {"query NaN", refused("查询条件不能为空")},
           {"query empty object", refused("查询条件不能为空")},
           {"query array", refused("查询条件不是有效对象")},
           {"query string", refused("查询条件格式不正确, 必须为 JSON 对象")},
           {"query function", refused("查询条件不是有效对象")},
           {"query cyclic", refused("查询条件不是有效对象")},
           {"query no client", no_client},
           {"save blank table", refused("数据表标识不能为空")},
           {"save undefined row", refused("记录信息不能为空")},
           {"save number row", refused("记录信息格式不正确, 必须为 JSON 对象")},
           {"save array row", no_client},
           {"save function inside",
            R"({"success":false,"error":"不支持的数据类型: function","keys":["success","message"]})"},
           {"update blank table", refused("数据表标识不能为空")},
           {"update undefined id", refused("记录ID不能为空")},
           {"update null id", refused("记录ID不能为空")},
           {"update NaN id", refused("记录ID不能为空")},
           {"update blank id", refused("记录ID不能为空")},
           {"update id 0, no changes", refused("记录信息不能为空")},
           {"update string changes", refused("数据表记录数据格式不正确, 必须为 JSON 对象")},
           {"update no client", no_client},
           {"delete blank table", refused("数据表标识不能为空")},
           {"delete no id", refused("记录ID不能为空")},
           {"delete no client", no_client},
           {"table toString throws", refused("数据表标识不能为空")}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CallJson(*vm, {c.name}), c.want);
  }
}

// Three calls take three ways to a log line: a condition of the wrong type, a blank id, and a call
// that passes its checks but finds no client. The capture is declared first, so it is in place
// while the host and runtime are set up and is destroyed after them.
TEST(WorkTableTest, LogLinesCarryTheModuleTableAndGroup) {
  tcd::testing::LogCapture logs;
  ApiHost host;
  TestConnection conn;
  auto vm = MakeApiVM(host, conn, kCalls);
  ASSERT_TRUE(vm);
  CallJson(*vm, {std::string("query string")});
  CallJson(*vm, {std::string("update blank id")});
  CallJson(*vm, {std::string("delete no client")});

  auto q = logs.find("查询数据表数据: 查询条件格式不正确, 必须为 JSON 对象, a=1");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].level, "ERROR");
  EXPECT_EQ(q[0].fields.value("module", ""), "平台接口");
  // The script named table t, so t1 shows that this field is not filled from the call's argument.
  EXPECT_EQ(q[0].fields.value("table", ""), "t1");  // the runtime's table
  EXPECT_EQ(q[0].fields.value("group", ""), "g1");
  EXPECT_EQ(logs.count("更新数据表记录: 数据表=t. 记录ID不能为空"), 1u);
  // Both lines contain this text, so the search returns the two of them; the second goes on with
  // the reason.
  auto before = logs.find("删除数据表记录: 数据表=t. 记录ID r1");
  ASSERT_EQ(before.size(), 2u);  // the info line before the call, the error line after it
  EXPECT_EQ(before[0].level, "INFO");
  EXPECT_EQ(before[1].msg, "删除数据表记录: 数据表=t. 记录ID r1, 平台接口客户端未初始化");
}

// Object.keys lists such names in the order they were added, so the slice pins both the names and
// their order; a method put in ahead of these would shift it. The trailing typeof shows that send
// is still callable on the same object.
TEST(WorkTableTest, MethodsAreAddedInOrderAndLeaveOtherClientMethods) {
  ApiHost host;
  TestConnection conn;
  auto vm = MakeApiVM(host, conn, "function handler(c) { return Object.keys(c).slice(0, 4).concat([typeof c.send]); }");
  ASSERT_TRUE(vm);
  EXPECT_EQ(CallJson(*vm),
            R"(["saveWorkTableRow","updateWorkTableRowById","queryWorkTable","deleteWorkTableRowById","function"])");
}

// Converts live script values with ToNeutral. A cycle, a throwing getter and a symbol must come
// back as errors with a readable text. The cycle runs through an object inside an array, so
// detection has to follow both containers.
TEST(WorkTableTest, NeutralFormOfScriptValues) {
  ApiHost host;
  TestConnection conn;
  auto vm = MakeApiVM(host, conn, R"JS(
    function handler(c, which) {
      var cyclic = []; cyclic.push({inner: cyclic});
      switch (which) {
        case 'values': return {i: 3, neg: -0, f: 1.5, big: 1e300, s: 'x', b: true, n: null, u: undefined,
                               list: [1, 'a', [null]], nested: {z: {y: 2}}, buf: Buffer.from([1, 2, 255]),
                               date: new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 6)), boxed: new String('s')};
        case 'cyclic': return cyclic;
        case 'getter': return {get x() { throw new Error('no x'); }};
        case 'symbol': return {s: Symbol('q')};
        case 'nan': return [NaN];
      }
    })JS");
  ASSERT_TRUE(vm);
  struct Case {
    std::string which, want;  // the encoded neutral form, or "error: <text>"
  };
  // In the values case undefined becomes null instead of losing its key, -0 becomes 0, a boxed
  // string becomes a plain one, and keys come out sorted. A Buffer becomes base64: bytes 01 02 FF
  // split into the 6-bit groups 0, 16, 11 and 63, which are A, Q, L and /.
  for (const auto& c : std::vector<Case>{
           {"values", R"({"b":true,"big":1e+300,"boxed":"s","buf":"AQL/","date":"2024-01-02T03:04:05.006Z",)"
                      R"("f":1.5,"i":3,"list":[1,"a",[null]],"n":null,"neg":0,"nested":{"z":{"y":2}},"s":"x",)"
                      R"("u":null})"},
           {"cyclic", "error: 数据存在循环引用"},
           {"getter", "error: Error: no x"},
           {"symbol", "error: 不支持的数据类型: symbol"},
           {"nan", "nan"}}) {
    SCOPED_TRACE(c.which);
    std::string got;
    // The conversion runs inside the callback because a V8 local handle is valid only while its
    // handle scope lives; got carries the outcome out as text. A conversion error goes into got
    // too, so err reports just the call itself.
    Error err = vm->CallWithClient({c.which}, [&](v8::Local<v8::Value> v) {
      auto j = ToNeutral(vm->isolate(), vm->context(), v);
      if (!j.ok()) {
        got = "error: " + j.error().Text();
      } else if (c.which == "nan") {
        // JSON has no NaN and dump would print null, so the number is examined directly. The type
        // test comes first because reading a double from a non-number throws.
        got = (*j)[0].is_number_float() && std::isnan((*j)[0].get<double>()) ? "nan" : j->dump();
      } else {
        got = Marshal(*j, true).value();
      }
      return Error();
    });
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(got, c.want);
  }
}

// The endless loop sits in a getter, so it starts when the argument is read, not when the handler
// builds it. The script's try/catch must not be able to swallow the timeout; if it did, the answer
// would be 'went on'.
TEST(WorkTableTest, TimeLimitStopsAnEndlessArgument) {
  ApiHost host;
  TestConnection conn;
  VMSettings settings;
  settings.timeout = std::chrono::milliseconds(200);
  auto vm = MakeApiVM(host, conn, R"JS(
    function handler(c, x) {
      if (x) return c.queryWorkTable('t', {a: 1}).success;
      try { c.queryWorkTable('t', {get a() { while (true) {} }}); } catch (e) {}
      return 'went on';
    })JS",
                      settings);
  ASSERT_TRUE(vm);
  std::string got = CallJson(*vm);
  EXPECT_EQ(got.rfind("error: 脚本执行超时", 0), 0u) << got;
  // The plain query finds no client, so its success is false; getting that answer needs the script
  // to run normally after the earlier stop.
  EXPECT_EQ(CallJson(*vm, {true}), "false");  // the runtime stays usable
}

}  // namespace
}  // namespace tcd::script::api
