// Hostile values at the script boundary: out-of-range and throwing buffer objects, huge values
// in log lines, modules that are not files, and the memory of removed contexts.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "script_fixture.h"

namespace tcd::script {
namespace {

using testing::CallJson;
using testing::MakeVM;
using testing::TestConnection;
using testing::TestHost;

// Offsets and lengths over an 8-byte store that must all be refused; none may wrap into range.
const std::vector<std::pair<std::string, std::string>> kOutOfRange = {
    {"length 2^63", "{buffer: new ArrayBuffer(8), offset: 1, length: Math.pow(2, 63)}"},
    {"length 2^64", "{buffer: new ArrayBuffer(8), offset: 1, length: Math.pow(2, 64)}"},
    {"length Infinity", "{buffer: new ArrayBuffer(8), offset: 1, length: Infinity}"},
    {"offset -Infinity", "{buffer: new ArrayBuffer(8), offset: -Infinity, length: 1}"},
    {"offset 2^63 - 1 and length 2", "{buffer: new ArrayBuffer(8), offset: 9223372036854775807, length: 2}"},
    {"offset 2^53 + 2", "{buffer: new ArrayBuffer(8), offset: Math.pow(2, 53) + 2, length: 1}"},
    {"negative length", "{buffer: new ArrayBuffer(8), offset: 0, length: -1}"},
    {"negative offset", "{buffer: new ArrayBuffer(8), offset: -1, length: 2}"},
    {"one past the end", "{buffer: new ArrayBuffer(8), offset: 7, length: 2}"},
    {"offset at the end", "{buffer: new ArrayBuffer(8), offset: 8, length: 0}"},
    {"NaN offset is 0, length 9", "{buffer: new ArrayBuffer(8), offset: NaN, length: 9}"},
    {"no offset", "{buffer: new ArrayBuffer(8), length: 1}"},
};

// Buffer objects whose reading throws: getters, valueOf, Proxy traps, values without a number.
const std::vector<std::pair<std::string, std::string>> kThrowing = {
    {"offset getter", "{buffer: new ArrayBuffer(8), get offset() { throw new Error('g'); }, length: 1}"},
    {"length getter", "{buffer: new ArrayBuffer(8), offset: 0, get length() { throw new Error('g'); }}"},
    {"buffer getter", "{get buffer() { throw new Error('g'); }, offset: 0, length: 1}"},
    {"valueOf", "{buffer: new ArrayBuffer(8), offset: {valueOf: function () { throw 1; }}, length: 1}"},
    {"BigInt", "{buffer: new ArrayBuffer(8), offset: 1n, length: 1}"},
    {"Symbol", "{buffer: new ArrayBuffer(8), offset: 0, length: Symbol('x')}"},
    {"Proxy has trap", "new Proxy({}, {has: function () { throw new Error('p'); }})"},
    {"Proxy get trap",
     "new Proxy({buffer: 1}, {get: function () { throw new Error('p'); }})"},
    {"Proxy over a Buffer", "new Proxy(Buffer.from([1, 2]), {get: function (t, k) { "
                            "if (k === 'length') throw new Error('p'); return t[k]; }})"},
};

// handler(c, expr): evaluates expr, then sends it, checksums it and reports what happened;
// an exception reaching the script is reported as "threw".
const char* kProbe = R"JS(
  function handler(c, expr) {
    var v = eval('(' + expr + ')');
    var out = {};
    try {
      var r = c.send(v);
      out.send = r instanceof Error ? 'error: ' + r.message : String(r);
    } catch (e) { out.send = 'threw'; }
    try { out.crc = crc.checksum16(v, 0xA001); } catch (e) { out.crc = 'threw'; }
    return out;
  })JS";

TEST(ScriptBoundaryTest, OutOfRangeBufferObjectsAreRefusedWithoutTouchingMemory) {
  TestHost host;
  TestConnection conn;
  auto vm = MakeVM(host, kProbe);
  ASSERT_TRUE(vm);
  ASSERT_TRUE(vm->SetClient(&conn).ok());
  for (const auto& [name, expr] : kOutOfRange) {
    SCOPED_TRACE(name);
    // The checksum works on no bytes (0xFFFF) when the object passes the buffer check but cannot
    // be converted; send answers with its error object.
    EXPECT_EQ(CallJson(*vm, {expr}), R"({"send":"error: 发送数据不是有效的 buffer 对象","crc":65535})");
  }
  EXPECT_TRUE(conn.sent.empty());
  // The same runtime still converts good objects.
  EXPECT_EQ(CallJson(*vm, {std::string("{buffer: new Uint8Array([1, 2, 3, 4]).buffer, offset: 1, length: 2}")}),
            R"({"send":"undefined","crc":53568})");
  ASSERT_EQ(conn.sent.size(), 1u);
  EXPECT_EQ(conn.sent[0], (std::vector<uint8_t>{2, 3}));
}

TEST(ScriptBoundaryTest, ThrowingBufferObjectsGiveSendsErrorValueAndWriteNothing) {
  TestHost host;
  TestConnection conn;
  auto vm = MakeVM(host, kProbe);
  ASSERT_TRUE(vm);
  ASSERT_TRUE(vm->SetClient(&conn).ok());
  for (const auto& [name, expr] : kThrowing) {
    SCOPED_TRACE(name);
    std::string got = CallJson(*vm, {expr});
    EXPECT_NE(got.find(R"("send":"error: 发送数据不是有效的 buffer 对象")"), std::string::npos) << got;
  }
  EXPECT_TRUE(conn.sent.empty());
}

TEST(ScriptBoundaryTest, HugeAndSparseValuesInLogLinesAreCut) {
  TestHost host;
  TestConnection conn;
  // A sparse array claiming 2^32 - 1 elements, printed by the logger and by send's warning.
  auto vm = MakeVM(host, R"JS(
    function handler(c) {
      var a = []; a.length = 4294967295;
      logger.Info(a);
      var r = c.send({buffer: 1, a: a});
      var t = new Uint8Array(1 << 20);
      logger.Info(t);
      return r.message;
    })JS");
  ASSERT_TRUE(vm);
  ASSERT_TRUE(vm->SetClient(&conn).ok());
  EXPECT_EQ(CallJson(*vm), R"("发送数据不是有效的 buffer 对象")");
}

TEST(ScriptBoundaryTest, ModulesMustBeRegularFilesAndMainChainsEnd) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tcd-require-" + std::to_string(getpid()));
  fs::create_directories(dir / "loop");
  std::ofstream(dir / "loop" / "package.json") << R"({"main": "."})";
  TestHost host;
  auto vm = MakeVM(host, R"JS(
    function handler(c, dir) {
      var out = [];
      ['/dev/zero', '/dev/stdin', dir + '/loop'].forEach(function (m) {
        try { require(m); out.push('loaded ' + m); } catch (e) { out.push(e.message.indexOf('Cannot find module') === 0); }
      });
      return out;
    })JS");
  ASSERT_TRUE(vm);
  EXPECT_EQ(CallJson(*vm, {dir.string()}), "[true,true,true]");
  fs::remove_all(dir);
}

TEST(ScriptBoundaryTest, RemovedContextsAreFreedWithTheirValues) {
  TestHost host;
  TestConnection conn;
  // The pattern of a command handler: a context per serial number, dropped when answered.
  auto vm = MakeVM(host, R"JS(
    var big = new Array(1024).join('x');
    function handler(c, n) {
      for (var i = 0; i < n; i++) {
        var sn = 'sn-' + i;
        c.getContext(sn).put('pending', {text: big, i: i});
        c.removeContext(sn);
      }
      return c.getContextIds().length;
    })JS");
  ASSERT_TRUE(vm);
  ASSERT_TRUE(vm->SetClient(&conn).ok());
  const size_t before = DataContext::Live();
  EXPECT_EQ(CallJson(*vm, {int64_t{10000}}), "0");
  {
    // The context objects are garbage now; a full collection must release their stores.
    v8::Locker locker(vm->isolate());
    v8::Isolate::Scope scope(vm->isolate());
    vm->isolate()->LowMemoryNotification();
  }
  EXPECT_LE(DataContext::Live(), before + 1);
  // A context object still held by the script keeps its removed store working.
  auto keeper = MakeVM(host, R"JS(
    var kept;
    function handler(c, step) {
      if (step === 'keep') { kept = c.getContext('k'); kept.put('v', 1); c.removeContext('k'); return 0; }
      return kept.get('v');
    })JS");
  ASSERT_TRUE(keeper);
  ASSERT_TRUE(keeper->SetClient(&conn).ok());
  EXPECT_EQ(CallJson(*keeper, {std::string("keep")}), "0");
  {
    v8::Locker locker(keeper->isolate());
    v8::Isolate::Scope scope(keeper->isolate());
    keeper->isolate()->LowMemoryNotification();
  }
  EXPECT_EQ(CallJson(*keeper, {std::string("read")}), "1");
}

}  // namespace
}  // namespace tcd::script
