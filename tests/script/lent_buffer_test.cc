// Bytes lent to a handler (the receive path's window and frames): a Buffer over the host's bytes
// for the call only. Inside the call it behaves as a copy would; whatever the script keeps of it
// reads as empty afterwards, never as the bytes the host puts there later.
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

TEST(LentBufferTest, WhatTheScriptKeepsReadsEmptyAfterTheCall) {
  TestHost host;
  TestConnection conn;
  auto vm = MakeVM(host, R"JS(
    var kept = [], copies = [];
    function handler(c, d) {
      if (d.length == 0) {
        var out = kept.map(function (k) { return [k.length, k.buffer.byteLength, k[0] === undefined]; });
        out.push(copies.map(function (k) { return k.toString('hex'); }));
        var threw = false;
        try { kept[0].readUInt8(0); } catch (e) { threw = true; }
        out.push(threw);
        return out;
      }
      kept.push(d, d.slice(1), d.subarray(0, 1), new Uint8Array(d.buffer));
      copies.push(Buffer.from(d));
      if (d[0] == 0xEE) throw new Error('boom');
      return d.length;
    })JS");
  ASSERT_TRUE(vm);
  ASSERT_TRUE(vm->SetClient(&conn).ok());
  std::vector<uint8_t> bytes = {0xAA, 0xBB, 0xCC};
  EXPECT_EQ(CallLent(*vm, bytes), "3");
  // The host reuses its bytes; a kept view must not show them.
  bytes = {0xEE, 0x01, 0x02};
  EXPECT_NE(CallLent(*vm, bytes).find("boom"), std::string::npos);  // kept on a failing call too
  bytes.assign({0x11, 0x22, 0x33});
  std::vector<uint8_t> none;
  EXPECT_EQ(CallLent(*vm, none),
            R"([[0,0,true],[0,0,true],[0,0,true],[0,0,true],)"
            R"([0,0,true],[0,0,true],[0,0,true],[0,0,true],["aabbcc","ee0102"],true])");
}

TEST(LentBufferTest, SplitWindowIsLentAndHostCallsSeeIt) {
  TestHost host;
  TestConnection conn;
  auto vm = MakeVM(host, R"JS(
    var split = createFixedLengthSplitFn(1, 'big');
    var last;
    function handler(c, d) {
      if (last !== undefined && last.length !== 0) throw new Error('kept window still readable');
      last = d;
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
  for (const Case& c : std::vector<Case>{
           {{2, 7, 8, 9},
            R"([true,4,0,4,"02070809",["drop","package"],["start","length","next"],true,)"
            R"("{\"drop\":0,\"package\":{\"start\":1,\"length\":2,\"next\":3}}"])"},
           {{5, 1}, R"([true,2,0,2,"0501","none",null,null,null])"},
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
