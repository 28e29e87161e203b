/*
 * Exercises script runtimes from compiling to calling, on real isolates with the recording host
 * and connection of the fixture. Most tests build a runtime with MakeVM, call its handler through
 * CallJson and compare the answer or error as text, so argument and result conversion are covered
 * along the way. Tests of failing builds call CompileProgram and NewScriptVM themselves, because
 * MakeVM would report the expected error as a test failure. Several tests call the same runtime
 * again after an error to show that it stays usable.
 */
#include <chrono>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/response_error.h"
#include "script/errors.h"
#include "script_fixture.h"

namespace tcd::script {
namespace {

using testing::CallJson;
using testing::MakeVM;
using testing::TestConnection;
using testing::TestHost;

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool StartsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

TEST(ScriptVMTest, LibrariesAndGlobalsPresentInEveryHandlerRuntime) {
  TestHost host;
  // `missing` looks names up as properties of the handler's `this`, so the call must run with the
  // global object there. Buffer.Buffer has to be undefined to prove that the global is the class
  // and not the module holding it. AES is checked by a round trip because encrypting with a
  // passphrase uses a random salt, which makes the cipher text differ each time.
  const std::string src = R"JS(
    function handler(c) {
      var names = ['_', 'lodash', 'CryptoJS', 'cryptoJs', 'moment', 'xmlJs', 'formulajs', 'iconv',
                   'bcd', 'Buffer', 'require', 'console', '_state', 'apilib', 'logger', 'crc'];
      var missing = names.filter(function (n) { return typeof this[n] === 'undefined'; }, this);
      var b = Buffer.alloc(2);
      return {
        missing: missing,
        bufferIsClass: typeof Buffer.from === 'function' && typeof Buffer.alloc === 'function' &&
                       b instanceof Buffer && Buffer.Buffer === undefined,
        lodash: _.sum([1, 2, 3]),
        md5: CryptoJS.MD5('a').toString(),
        aes: CryptoJS.AES.decrypt(CryptoJS.AES.encrypt('x', 'pw').toString(), 'pw').toString(CryptoJS.enc.Utf8),
        moment: moment.utc(0).format('YYYY-MM-DD'),
        xml: xmlJs.js2xml({a: {_text: 'x'}}, {compact: true}),
        sum: formulajs.SUM(1, 2),
        gbk: iconv.decode(Buffer.from([0xc4, 0xe3]), 'gbk'),
        bcd: bcd.encode(1234, 3).toString('hex'),
        util: require('util').format('%s=%d', 'a', 1),
        consoleIsNative: require('console') === console
      };
    })JS";
  // The same script and answer serve all three option sets: the libraries must not depend on which
  // built-in groups a runtime gets.
  const std::vector<std::vector<OptionPtr>> kinds = {
      {WithBuiltinCrcOption()},
      {WithBuiltinCrcOption(), WithBuiltinSplitsOption()},
      {WithBuiltinCrcOption(), WithBuiltinEncodingOption()}};
  for (size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(i);
    auto vm = MakeVM(host, src, kinds[i]);
    ASSERT_TRUE(vm);
    EXPECT_EQ(CallJson(*vm),
              R"({"missing":[],"bufferIsClass":true,"lodash":6,"md5":"0cc175b9c0f1b6a831c399e269772661",)"
              R"("aes":"x","moment":"1970-01-01","xml":"<a>x</a>","sum":3,"gbk":"你","bcd":"001234",)"
              R"("util":"a=1","consoleIsNative":true})");
  }
}

TEST(ScriptVMTest, BuiltinGroupsOnlyInTheirRuntimes) {
  TestHost host;
  // typeof gives 'undefined' for a name that was never declared instead of throwing, so one script
  // can probe for groups its runtime lacks.
  const std::string src =
      "function handler(c) { return [typeof crc, typeof createDelimiterSplitFn, typeof bigEndian]; }";
  struct Case {
    std::vector<OptionPtr> options;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{WithBuiltinCrcOption()}, R"(["object","undefined","undefined"])"},
           {{WithBuiltinCrcOption(), WithBuiltinSplitsOption()}, R"(["object","function","undefined"])"},
           {{WithBuiltinCrcOption(), WithBuiltinEncodingOption()}, R"(["object","undefined","object"])"}}) {
    auto vm = MakeVM(host, src, c.options);
    ASSERT_TRUE(vm);
    EXPECT_EQ(CallJson(*vm), c.want);
  }
}

// Connections share a role's isolate, but threads building side by side (on different lanes) fill
// different ones: on one isolate they would take turns on its lock.
TEST(ScriptVMTest, RoleIsolatesAreSharedWithinALane) {
  Engine& engine = Engine::Get();
  const size_t per = static_cast<size_t>(engine.options().connections_per_isolate);
  // With room for one connection per isolate, nothing would be shared and the equalities below
  // could not hold.
  ASSERT_GT(per, 1u);
  constexpr size_t kSlot = 4711;  // timer indexes no other test uses (and the next)
  // Takes n isolates in a row from one lane, on a thread of its own that is joined before `out` is
  // returned. The returned pointers keep the isolates alive, so comparing addresses later cannot
  // be fooled by a freed isolate's address being used again.
  auto acquire = [&](int lane, size_t n, size_t slot, int per_isolate) {
    std::vector<std::shared_ptr<IsolateHost>> out;
    std::thread([&] {
      Engine::SetIsolateLane(lane);
      for (size_t i = 0; i < n; ++i) out.push_back(engine.AcquireIsolate(IsolateRole::kTimer, slot, per_isolate));
    }).join();
    return out;
  };
  // One more than fits: with a limit of 4, entries 0 to 3 are the same isolate and entry 4 is a
  // second one. Passing 0 as the last argument leaves the limit to the engine's default.
  auto lane0 = acquire(0, per + 1, kSlot, 0);
  auto lane1 = acquire(1, 2, kSlot, 0);
  auto lane4 = acquire(Engine::kIsolateLanes, 1, kSlot, 0);  // lanes wrap around
  for (size_t i = 1; i < per; ++i) EXPECT_EQ(lane0[i], lane0[0]) << i;
  EXPECT_NE(lane0[per], lane0[0]);  // the first one is full
  EXPECT_EQ(lane1[1], lane1[0]);
  EXPECT_NE(lane1[0], lane0[0]);
  EXPECT_NE(lane1[0], lane0[per]);
  // The wrapped lane lands on lane 0's second isolate, which has one user so far and therefore
  // still has room.
  EXPECT_EQ(lane4[0], lane0[per]);
  // The operator's setting overrides the default.
  auto two = acquire(2, 3, kSlot + 1, 2);
  EXPECT_EQ(two[1], two[0]);
  EXPECT_NE(two[2], two[0]);
}

// Conversion goes by the properties buffer, offset and length, not by class: a plain object with
// these is accepted, while a Uint8Array has no `offset`, which is reported as -1 and refused. An
// empty slice of a non-empty buffer gives no bytes, but Buffer.alloc(0) is an error. undefined
// counts as no bytes.
TEST(ScriptVMTest, BufferToBytesRules) {
  TestHost host;
  auto vm = MakeVM(host, R"JS(
    var base = Buffer.from([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
    var cases = {
      empty: Buffer.alloc(0), emptySlice: base.slice(5, 5), slice: base.slice(3, 7),
      uint8: new Uint8Array(4), plain: {buffer: new ArrayBuffer(4), offset: 1, length: 2},
      number: 5, noBuffer: {}, notArrayBuffer: {buffer: 1}, undef: undefined
    };
    function handler(c, name) { return cases[name]; })JS");
  ASSERT_TRUE(vm);
  struct Case {
    std::string name;
    std::string want;  // bytes as text, or the error text
  };
  for (const auto& c : std::vector<Case>{{"empty", "offset[0]或length[0]超出 buffer 大小"},
                                         {"emptySlice", "[]"},
                                         {"slice", "[3 4 5 6]"},
                                         {"uint8", "offset[-1]或length[4]超出 buffer 大小"},
                                         {"plain", "[0 0]"},
                                         {"number", "参数格式非Object"},
                                         {"noBuffer", "未找到buffer"},
                                         {"notArrayBuffer", "参数格式非arrayBuffer"},
                                         {"undef", "[]"}}) {
    SCOPED_TRACE(c.name);
    std::string got;
    // The raw V8 value is examined inside the callback, while the call is still in progress. The
    // outcome goes out through `got`, and the callback returns no error even when the conversion
    // fails, so `err` below speaks for the call itself.
    Error err = vm->CallWithClient({std::string(c.name)}, [&](v8::Local<v8::Value> v) -> Error {
      auto b = vm->BufferToBytes(v);
      got = b.ok() ? Sprintf("%+v", std::vector<uint8_t>(b->begin(), b->end())) : b.error().Text();
      if (c.name == "empty") {  // the copy between runtimes reports the same failure coded
        auto coded = ValueToBytes(vm->isolate(), vm->context(), v, true);
        const auto* re = coded.error().Find<ResponseError>();
        EXPECT_TRUE(re != nullptr && re->Code == kCodeOutOfRange && re->StatusCode == 400);
        EXPECT_EQ(coded.error().Text(), "offset 0 或 length 0 超出 buffer 大小");
      }
      return {};
    });
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(got, c.want);
  }
}

TEST(ScriptVMTest, BuildFailures) {
  TestHost host;
  struct Case {
    std::string source;
    std::string want_prefix;
    std::string want_part;
  };
  // These sources all compile; they fail when the top-level code runs or when the handler is
  // looked up afterwards. A `handler` that is not a function counts as not found. `client` does
  // not exist yet during the build, so top-level code cannot send. An empty want_part is found in
  // any text and so checks nothing.
  for (const auto& c : std::vector<Case>{
           {"", "未找到 handler 函数", ""},
           {"var handler = 1;", "未找到 handler 函数", ""},
           {"client.send(Buffer.from([1])); function handler() {}", "解析脚本失败, ", "client is not defined"},
           {"throw new Error('boom');", "解析脚本失败, ", "boom at parseHandler:1:"},
           {"crc.checksum16('x', 1); function handler() {}", "解析脚本失败, ", "data 参数不是有效的 Buffer 对象"}}) {
    SCOPED_TRACE(c.source);
    auto prog = CompileProgram("parseHandler", c.source);
    ASSERT_TRUE(prog.ok());
    auto vm = NewScriptVM(&host, "t1", "数据处理脚本", *prog, {WithBuiltinCrcOption()});
    ASSERT_FALSE(vm.ok());
    EXPECT_TRUE(StartsWith(vm.error().Text(), c.want_prefix)) << vm.error().Text();
    EXPECT_NE(vm.error().Text().find(c.want_part), std::string::npos) << vm.error().Text();
  }
}

TEST(ScriptVMTest, CompileScriptsNamesAndErrors) {
  // A timer whose flag is false is not compiled, so the broken "bad(" causes no error and leaves a
  // null program in its place. The connection source is empty too, yet it still yields a program
  // with a name.
  HandlerSources ok{"function handler(){}", "", "", "", {{"bad(", false}, {"", false}, {"function handler(){}", true}}};
  auto s = CompileScripts(ok);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->connectionProgram->name, "connectedHandler");
  ASSERT_EQ(s->timerPrograms.size(), 3u);
  EXPECT_FALSE(s->timerPrograms[0]);
  EXPECT_FALSE(s->timerPrograms[1]);
  // The number in the name is the timer's position in the list, counting the two before it that
  // were skipped.
  EXPECT_EQ(s->timerPrograms[2]->name, "timer-2");
  EXPECT_FALSE(s->parserProgram->code_cache.empty());

  struct Case {
    HandlerSources src;
    std::string prefix;
    std::string part;
  };
  for (const auto& c : std::vector<Case>{
           {{"a b", "", "", "", {}}, "解析数据处理脚本失败, ", "parseHandler:1:"},
           {{"", "a b", "", "", {}}, "解析拆包处理脚本失败, ", "splitHandler:1:"},
           {{"", "", "a b", "", {}}, "解析指令发送脚本失败, ", "commandHandler:1:"},
           {{"", "", "", "a b", {}}, "解析连接处理脚本失败, ", "connectedHandler:1:"},
           {{"", "", "", "", {{"", false}, {"", false}, {"\nx y", true}}}, "解析定时器[2]脚本失败, ", "timer-2:2:"}}) {
    auto r = CompileScripts(c.src);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(StartsWith(r.error().Text(), c.prefix)) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.part), std::string::npos) << r.error().Text();
  }
}

TEST(ScriptVMTest, ExceptionCarriesLocationAndRuntimeStaysUsable) {
  TestHost host;
  // The throw stands on the second line of the source, which is where the expected
  // "parseHandler:2:" comes from; the column is left unchecked.
  auto vm = MakeVM(host, "function handler(c, x) {\n  if (x) throw new TypeError('bad');\n  return 1; }");
  ASSERT_TRUE(vm);
  std::string err = CallJson(*vm, {true});
  EXPECT_TRUE(StartsWith(err, "error: TypeError: bad at parseHandler:2:")) << err;
  EXPECT_EQ(CallJson(*vm, {false}), "1");
}

TEST(ScriptVMTest, BuiltinInterruptIsUncatchableAndNextCallRuns) {
  TestHost host;
  auto vm = MakeVM(host, R"JS(
    var after = 0, fin = 0;
    function handler(c, x) {
      if (x === 1) {
        try { crc.checksum16('str', 1); after++; } catch (e) { after += 100; } finally { fin++; }
        return 'unreachable';
      }
      if (x === 2) { try { crc.checksum16(Buffer.from([1])); } catch (e) {} return 'unreachable'; }
      return [after, fin];
    })JS");
  ASSERT_TRUE(vm);
  std::string e1 = CallJson(*vm, {int64_t{1}});
  EXPECT_TRUE(StartsWith(e1, "error: data 参数不是有效的 Buffer 对象, str at parseHandler:5:")) << e1;
  // Compares exactly the first 25 bytes: 7 for "error: " and 6 Chinese characters of 3 bytes each
  // in UTF-8.
  EXPECT_EQ(CallJson(*vm, {int64_t{2}}).substr(0, 25), "error: 无效的二项式");
  EXPECT_EQ(CallJson(*vm, {int64_t{3}}), "[0,0]");
}

TEST(ScriptVMTest, WatchdogStopsEndlessCallsAndSleeps) {
  TestHost host;
  VMSettings settings;
  settings.timeout = std::chrono::milliseconds(200);
  // x = 1 spins in script code and x = 2 blocks inside a built-in, and the limit has to end both;
  // the catch around the sleep must not turn it into 'slept'. A sleep of 5 ms stays under the
  // limit and returns normally.
  auto vm = MakeVM(host, R"JS(
    function handler(c, x) {
      if (x === 1) { while (true) {} }
      if (x === 2) { try { apilib.SleepMill(60000); } catch (e) {} return 'slept'; }
      if (x === 3) { apilib.SleepMill(5); return 'short'; }
      return 'ok';
    })JS",
                   {WithBuiltinCrcOption()}, settings);
  ASSERT_TRUE(vm);
  auto t0 = std::chrono::steady_clock::now();
  std::string e1 = CallJson(*vm, {int64_t{1}});
  EXPECT_TRUE(StartsWith(e1, "error: 脚本执行超时, 超过 200ms 被中断")) << e1;
  std::string e2 = CallJson(*vm, {int64_t{2}});
  EXPECT_TRUE(StartsWith(e2, "error: 脚本执行超时")) << e2;
  // Generous for a slow machine, yet well below the 60 s sleep, so it fails if the sleep runs to
  // its end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(CallJson(*vm, {int64_t{3}}), "\"short\"");
  EXPECT_EQ(CallJson(*vm, {int64_t{4}}), "\"ok\"");

  // Top-level code is bounded too.
  auto prog = CompileProgram("parseHandler", "while (true) {} function handler() {}");
  ASSERT_TRUE(prog.ok());
  // The limit is passed in the settings because it already applies while the runtime is being
  // built. The time-out then appears behind the prefix used for build errors.
  auto bad = NewScriptVM(&host, "t1", "数据处理脚本", *prog, {}, settings);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(StartsWith(bad.error().Text(), "解析脚本失败, 脚本执行超时")) << bad.error().Text();
}

TEST(ScriptVMTest, CrcAndByteOrderFromScripts) {
  TestHost host;
  // Checksums over no bytes are covered too: 65535 for checksum16 and 0 for checksum32. Bytes 1, 2
  // read as 1 * 256 + 2 = 258 big-endian and 2 * 256 + 1 = 513 little-endian, and -1 wraps to four
  // bytes of 255. The encoded buffer is copied into a plain array because a Buffer has its own
  // JSON form.
  auto vm = MakeVM(host, R"JS(
    function handler(c) {
      var d = Buffer.from('123456789');
      return [crc.checksumModbus(d), crc.checksum32(d, 0xEDB88320), crc.checksum16(Buffer.alloc(0), 0xA001),
              crc.checksum32(Buffer.alloc(0), 0xEDB88320), bigEndian.decodeUint16(Buffer.from([1, 2])),
              littleEndian.decodeUint16(Buffer.from([1, 2])), Array.prototype.slice.call(littleEndian.encodeUint32(-1)),
              Buffer.isBuffer(bigEndian.encodeUint16(258))];
    })JS",
                   {WithBuiltinCrcOption(), WithBuiltinEncodingOption()});
  ASSERT_TRUE(vm);
  EXPECT_EQ(CallJson(*vm), "[19255,3421780262,65535,0,258,513,[255,255,255,255],true]");  // 0x4B37, 0xCBF43926
}

TEST(ScriptVMTest, ClientObject) {
  TestHost host;
  TestConnection conn;
  // send and reportCommand hand back an Error instead of throwing it, and msg turns that into
  // text, since an Error would be encoded as {}. `before` is read at the top level, where no
  // client exists yet. Device ids are matched exactly, so ' dev1' finds nothing. A serial of one
  // blank is refused as empty, whereas undefined becomes the text "undefined" and is accepted.
  auto vm = MakeVM(host, R"JS(
    var before = typeof client;
    function msg(v) { return v instanceof Error ? 'Error:' + v.message : v; }
    function handler(c, x) {
      return [before, c === client, msg(c.send()), msg(c.send(Buffer.alloc(0))),
              msg(c.send(Buffer.alloc(4).slice(1, 1))), msg(c.send(Buffer.from([1, 2]))),
              c.getDeviceId('dev1'), c.getDeviceId(' dev1'), msg(c.reportCommand(' ', 't1', 'dev1', 'ok')),
              msg(c.reportCommand(undefined, 't1', 'dev1', 'ok')), msg(c.reportCommand('s1', 't1', 'nope', 'ok')),
              msg(c.reportCommand('s2', 't1', 'dev1', 'Success', 'done')), typeof __owner_id__, __owner_id__.length];
    })JS");
  ASSERT_TRUE(vm);
  // The runtime is given the address of `conn`, which is declared before `vm` and so outlives it.
  ASSERT_TRUE(vm->SetClient(&conn).ok());
  EXPECT_EQ(CallJson(*vm),
            R"(["undefined",true,"无效的内容","Error:发送数据不是有效的 buffer 对象","Error:发送内容为空",null,)"
            R"("id-1",null,"Error:指令序列号[]、工作表标识[t1]或设备标识[dev1]为空",null,)"
            R"("Error:未根据自定义设备标识 nope 找到设备",null,"string",36])");
  // Four sends were made, but the three refused ones must not reach the connection. In the same
  // way, the run log below holds just the two accepted reports.
  ASSERT_EQ(conn.sent.size(), 1u);
  EXPECT_EQ(conn.sent[0], (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(host.run_logs, (std::vector<std::string>{"undefined|ok|", "s2|Success|done"}));
}

TEST(ScriptVMTest, GlobalsPersistPerRuntimeOnly) {
  TestHost host;
  const std::string src = "var n = 0; function handler(c) { _state.k = (_state.k || 0) + 1; return ++n; }";
  auto a = MakeVM(host, src);
  // The source is the same but the runtime is a second one, on an isolate acquired for it, so its
  // count starts again at 1.
  auto b = MakeVM(host, src, {}, {Engine::Get().AcquireIsolate()});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(CallJson(*a), "1");
  EXPECT_EQ(CallJson(*a), "2");
  EXPECT_EQ(CallJson(*b), "1");
}

TEST(ScriptVMTest, ArgumentsConvertAndFramesArriveAsBuffers) {
  TestHost host;
  // The handler changes `ids` on purpose: its answer must show the added 'x', while the caller's
  // vector must still have two entries afterwards, so the script works on a copy. std::monostate
  // arrives as null.
  auto vm = MakeVM(host, R"JS(
    function handler(c, b, ids, cmd, nothing, n) {
      ids.push('x');
      return [Buffer.isBuffer(b), b.length, b[2], ids, cmd.params.a, nothing, n];
    })JS");
  ASSERT_TRUE(vm);
  std::vector<uint8_t> frame{9, 8, 7};
  std::vector<std::string> ids{"d1", "d2"};
  Json cmd = Json::parse(R"({"id":"c","params":{"a":[1,"z"]}})");
  std::string got = CallJson(*vm, {BytesArg{frame}, ids, cmd, std::monostate{}, int64_t{42}});
  EXPECT_EQ(got, R"([true,3,7,["d1","d2","x"],[1,"z"],null,42])");
  EXPECT_EQ(ids.size(), 2u);
}

// V8 keeps Latin-1 text in one byte per character, which is not UTF-8 above 0x7F: the answer's
// text must be the same UTF-8 whichever way V8 stores it.
TEST(ScriptVMTest, AnswerTextIsUtf8WhateverTheStringStorage) {
  TestHost host;
  // Returning both `s` and `s + 'x'` makes V8 encode the string it was given and one built by the
  // script, which may be stored differently.
  auto vm = MakeVM(host, "function handler(c, s) { return [s, s + 'x']; }");
  ASSERT_TRUE(vm);
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain ascii", R"(["plain ascii","plain asciix"])"},
      {"caf\xC3\xA9 \xC3\xBF", "[\"caf\xC3\xA9 \xC3\xBF\",\"caf\xC3\xA9 \xC3\xBFx\"]"},  // Latin-1 range
      {"\xE6\xB8\xA9\xE5\xBA\xA6", "[\"\xE6\xB8\xA9\xE5\xBA\xA6\",\"\xE6\xB8\xA9\xE5\xBA\xA6x\"]"},
      {"\xF0\x9F\x98\x80", "[\"\xF0\x9F\x98\x80\",\"\xF0\x9F\x98\x80x\"]"},
      {"", R"(["","x"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallJson(*vm, {std::string(c.in)}), c.want) << c.in;
  }
}

TEST(ScriptVMTest, ConsoleLoggerAndRequire) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("script_require_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is written and closed by the end of the statement,
  // before any script requires it. The helper asks for './dep.json' relative to its own directory;
  // with k = 3 the call helper(2) gives 6.
  std::ofstream(dir / "helper.js") << "var dep = require('./dep.json'); module.exports = function (x) { return x * dep.k; };";
  std::ofstream(dir / "dep.json") << "{\"k\": 3}";
  TestHost host;
  // The helper is loaded by absolute path at the top level, during the build, while the module
  // that does not exist is requested inside the call, where the script can catch the error.
  auto vm = MakeVM(host, "var helper = require('" + (dir / "helper.js").string() + "');\n"
                   R"JS(function handler(c) {
                     console.log('line %d', 1);
                     logger.Info('a', 7, {k: 'v'});
                     var missing; try { require('./no-such-module'); } catch (e) { missing = e.message; }
                     return [helper(2), missing];
                   })JS");
  ASSERT_TRUE(vm);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();  // the default logger's output
  // No check stands between starting the captures and collecting them, since an early return would
  // leave both streams redirected.
  std::string got = CallJson(*vm);
  std::string log = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(got, R"([6,"Cannot find module './no-such-module'"])");
  EXPECT_NE(out.find(" line 1\n"), std::string::npos) << out;
  EXPECT_NE(log.find("a 7 map[k:v]"), std::string::npos) << log;
}

}  // namespace
}  // namespace tcd::script
