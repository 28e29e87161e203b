// Bytes lent to a handler (the receive path's window and frames): a Buffer over the host's bytes
// for the call only, or a copy when they are few. Inside the call it behaves as a copy would;
// whatever the script keeps of it never shows the bytes the host puts there later.
#include <gtest/gtest.h>

#include "script/builtins/crc.h"
#include "script_fixture.h"

namespace tcd::script {
namespace {

using testing::MakeVM;
using testing::TestConnection;
using testing::TestHost;

// The handler's answer as JSON text, the bytes lent.
std::string CallLent(ScriptVM& vm, std::vector<uint8_t>& bytes) {
  std::string out;
  Arg arg = BytesArg{bytes, true};
  Error err = vm.CallWithClient(std::span<const Arg>(&arg, 1), [&](v8::Local<v8::Value> v) -> Error {
    v8::Local<v8::String> s;
    if (v8::JSON::Stringify(vm.context(), v).ToLocal(&s)) out = ToUtf8(vm.isolate(), s);
    return {};
  });
  return err.ok() ? out : "error: " + err.Text();
}

TEST(LentBufferTest, InsideTheCallLikeACopy) {
  TestHost host;
  auto vm = MakeVM(host, R"JS(
    function handler(c, d) {
      return [Buffer.isBuffer(d), d.length, d.byteOffset, d.buffer.byteLength, d.toString('hex'),
              d.readUInt16BE(1), Array.prototype.slice.call(new Uint8Array(d.buffer)),
              d.slice(1, 3).toString('hex'), crc.checksumModbus(d)];
    })JS");
  ASSERT_TRUE(vm);
  // The lent bytes lie inside a larger block, as a frame lies inside the receive buffer.
  std::vector<uint8_t> block = {9, 9, 0x31, 0x32, 0x33, 9};
  std::span<const uint8_t> frame(block.data() + 2, 3);
  std::string out;
  Arg arg = BytesArg{frame, true};
  ASSERT_TRUE(vm->CallWithClient(std::span<const Arg>(&arg, 1), [&](v8::Local<v8::Value> v) -> Error {
                   v8::Local<v8::String> s;
                   if (v8::JSON::Stringify(vm->context(), v).ToLocal(&s)) out = ToUtf8(vm->isolate(), s);
                   return {};
                 }).ok());
  std::vector<uint8_t> copy(frame.begin(), frame.end());
  const std::string want = CallLent(*vm, copy);
  EXPECT_EQ(out, want);
  EXPECT_EQ(out, R"([true,3,0,3,"313233",12851,[49,50,51],"3233",)" +
                     std::to_string(builtins::checksumModbus(copy)) + "]");
}

// Up to 64 bytes the handler gets a copy, which keeps its bytes; larger windows are lent, and what
// the script keeps of them reads as empty afterwards. Either way the host's later bytes never show.
TEST(LentBufferTest, WhatTheScriptKeepsNeverShowsTheHostsLaterBytes) {
  struct Case {
    size_t size;
    bool copied;
  };
  for (const Case& c : std::vector<Case>{{3, true}, {64, true}, {65, false}, {4096, false}}) {
    SCOPED_TRACE(c.size);
    TestHost host;
    TestConnection conn;
    auto vm = MakeVM(host, R"JS(
      var kept = [], copies = [];
      function handler(c, d) {
        if (d.length == 0) {
          var out = kept.map(function (k) { return [k.length, k.buffer.byteLength, k.length ? k[k.length - 1] : -1]; });
          out.push(copies.map(function (k) { return k[k.length - 1]; }));
          var threw = false;
          try { kept[0].readUInt8(0); } catch (e) { threw = true; }
          out.push(threw);
          return out;
        }
        kept.push(d, d.slice(1), d.subarray(d.length - 1), new Uint8Array(d.buffer));
        copies.push(Buffer.from(d));
        if (d[0] == 0xEE) throw new Error('boom');
        return d.length;
      })JS");
    ASSERT_TRUE(vm);
    ASSERT_TRUE(vm->SetClient(&conn).ok());
    std::vector<uint8_t> bytes(c.size, 0xAA);
    bytes.back() = 0xCC;
    EXPECT_EQ(CallLent(*vm, bytes), std::to_string(c.size));
    // The host reuses its bytes; a kept view must not show them.
    bytes.assign(c.size, 0x01);
    bytes.front() = 0xEE;
    bytes.back() = 0x02;
    EXPECT_NE(CallLent(*vm, bytes).find("boom"), std::string::npos);  // kept on a failing call too
    bytes.assign(c.size, 0x33);
    std::vector<uint8_t> none;
    const std::string n = std::to_string(c.size), m = std::to_string(c.size - 1);
    // d, d.slice(1) and d.subarray(last byte) (views of d), a Uint8Array over d.buffer.
    const auto kept = [&](int last) {
      const std::string l = std::to_string(last);
      if (!c.copied) return std::string("[0,0,-1],[0,0,-1],[0,0,-1],[0,0,-1]");
      return "[" + n + "," + n + "," + l + "],[" + m + "," + n + "," + l + "],[1," + n + "," + l + "],[" + n + "," + n +
             "," + l + "]";
    };
    const std::string first = kept(204), second = kept(2);
    EXPECT_EQ(CallLent(*vm, none), "[" + first + "," + second + ",[204,2]," + (c.copied ? "false" : "true") + "]");
  }
}

TEST(LentBufferTest, SplitWindowIsLentAndHostCallsSeeIt) {
  TestHost host;
  TestConnection conn;
  auto vm = MakeVM(host, R"JS(
    var split = createFixedLengthSplitFn(1, 'big');
    var last, lastHex;
    function handler(c, d) {
      if (last !== undefined && last.length !== 0 && last.toString('hex') !== lastHex) throw new Error('kept window changed');
      last = d;
      lastHex = d.toString('hex');
      c.send(d);
      return split(c, d);
    })JS",
                   {WithBuiltinCrcOption(), WithBuiltinSplitsOption()}, {}, "splitHandler");
  ASSERT_TRUE(vm);
  ASSERT_TRUE(vm->SetClient(&conn).ok());
  std::vector<uint8_t> window = {2, 7, 8, 9};
  auto r = vm->CallSplit(window);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_TRUE(*r && (*r)->Package);
  EXPECT_EQ((*r)->Package->Start, 1);
  EXPECT_EQ((*r)->Package->Length, 2);
  r = vm->CallSplit(std::span<const uint8_t>(window).subspan(3));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(conn.sent, (std::vector<std::vector<uint8_t>>{{2, 7, 8, 9}, {9}}));
}

// The lent Buffer and the built-in splitters' answers are made in script; nothing a program does
// to the globals at its top level may change what handlers get.
TEST(LentBufferTest, ProgramsCannotRedirectTheLentBufferOrSplitAnswers) {
  TestHost host;
  TestConnection conn;
  auto vm = MakeVM(host, R"JS(
    var split = createFixedLengthSplitFn(1, 'big');
    var B = Buffer;  // the library loads on first touch and needs the real Uint8Array
    Object.setPrototypeOf = function () { throw new Error('setPrototypeOf'); };
    Uint8Array = function () { throw new Error('Uint8Array'); };
    // Small windows are copied in script: no species or constructor lookup may reach the program.
    [ArrayBuffer, Object.getPrototypeOf(B.prototype.constructor)].forEach(function (C) {
      Object.defineProperty(C, Symbol.species, {get: function () { throw new Error('species'); }});
      Object.defineProperty(C.prototype, 'constructor', {get: function () { throw new Error('constructor'); }});
    });
    Object.defineProperty(Object.prototype, 'drop', {set: function () { throw new Error('drop setter'); }});
    Object.defineProperty(Object.prototype, 'start', {set: function () { throw new Error('start setter'); }});
    function handler(c, d) {
      var r = split(c, d);
      return [Object.getPrototypeOf(d) === Buffer.prototype, d.length, d.byteOffset, d.buffer.byteLength,
              d.toString('hex'), r === undefined ? 'none' : Object.keys(r),
              r && r.package ? Object.keys(r.package) : null, r && Object.getPrototypeOf(r) === Object.prototype,
              JSON.stringify(r)];
    })JS",
                   {WithBuiltinCrcOption(), WithBuiltinSplitsOption()}, {}, "splitHandler");
  ASSERT_TRUE(vm);
  ASSERT_TRUE(vm->SetClient(&conn).ok());
  struct Case {
    std::vector<uint8_t> bytes;
    std::string want;
  };
  std::string hex70;
  for (int i = 0; i < 70; ++i) hex70 += "20";
  for (const Case& c : std::vector<Case>{
           {{2, 7, 8, 9},
            R"([true,4,0,4,"02070809",["drop","package"],["start","length","next"],true,)"
            R"("{\"drop\":0,\"package\":{\"start\":1,\"length\":2,\"next\":3}}"])"},
           {{5, 1}, R"([true,2,0,2,"0501","none",null,null,null])"},
           // Larger than 64 bytes: lent instead of copied.
           {std::vector<uint8_t>(70, 0x20), R"([true,70,0,70,")" + hex70 + R"(",["drop","package"],)"
                                              R"(["start","length","next"],true,)"
                                              R"("{\"drop\":0,\"package\":{\"start\":1,\"length\":32,\"next\":33}}"])"},
           {{}, R"([true,0,0,0,"","none",null,null,null])"}}) {
    SCOPED_TRACE(c.want);
    std::vector<uint8_t> bytes = c.bytes;
    EXPECT_EQ(CallLent(*vm, bytes), c.want);
  }
}

// A program that leaves `Buffer` alone has the library loaded only when a Buffer is first lent or
// made; the Buffers are the library's then, whatever calls did to the global before.
TEST(LentBufferTest, BufferClassOfAnUntouchedProgramComesOnFirstUse) {
  TestHost host;
  auto vm = MakeVM(host, R"JS(
    function handler(c, d) {
      if (d === 'replace') { Buffer = null; return 'replaced'; }
      if (d === 'look') return 'no Buffer';
      return [Buffer !== null && Object.getPrototypeOf(d) === Buffer.prototype, Buffer === null,
              typeof d.readUInt16BE, d.length ? d.readUInt16BE(0) : -1, d.toString('hex')];
    })JS");
  ASSERT_TRUE(vm);
  auto call = [&](const Arg& arg) {
    std::string out;
    Error err = vm->CallWithClient(std::span<const Arg>(&arg, 1), [&](v8::Local<v8::Value> v) -> Error {
      v8::Local<v8::String> s;
      if (v8::JSON::Stringify(vm->context(), v).ToLocal(&s)) out = ToUtf8(vm->isolate(), s);
      return {};
    });
    return err.ok() ? out : "error: " + err.Text();
  };
  std::vector<uint8_t> bytes = {1, 2};
  struct Step {
    std::string name;
    Arg arg;
    std::string want;
  };
  for (const Step& s : std::vector<Step>{
           {"a call without a Buffer", std::string("look"), R"("no Buffer")"},
           {"first lent Buffer", BytesArg{bytes, true}, R"([true,false,"function",258,"0102"])"},
           {"a copy", BytesArg{bytes, false}, R"([true,false,"function",258,"0102"])"},
           {"the global replaced", std::string("replace"), R"("replaced")"},
           {"lent after that", BytesArg{bytes, true}, R"([false,true,"function",258,"0102"])"}}) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(call(s.arg), s.want);
  }
  // Replaced before any Buffer was handed out: the handler still gets the library's.
  auto late = MakeVM(host, R"JS(
    function handler(c, d) {
      if (d === 'replace') { Buffer = {prototype: {}}; return 'replaced'; }
      return [typeof d.readUInt16BE, d.readUInt16BE(0), Object.getPrototypeOf(d) === Buffer.prototype];
    })JS");
  ASSERT_TRUE(late);
  vm = std::move(late);
  EXPECT_EQ(call(std::string("replace")), R"("replaced")");
  EXPECT_EQ(call(BytesArg{bytes, true}), R"(["function",258,false])");
  EXPECT_EQ(call(BytesArg{bytes, false}), R"(["function",258,false])");
}

}  // namespace
}  // namespace tcd::script
