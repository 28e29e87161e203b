/*
 * Runs splitter scripts over windows of bytes and checks the answer: a package, a number of bytes
 * to drop, or nothing yet. MakeVM compiles a source as splitHandler, then Split or CallSplit hands
 * it one window at a time. One test runs both ways of answering, the built-in splitter directly
 * and the script, and requires the same decision and error text. The rest covers recognising empty
 * handlers from their source and releasing splitters made during calls.
 */
#include <gtest/gtest.h>

#include "script/split_idiom.h"
#include "script_fixture.h"

namespace tcd::script {
namespace {

using builtins::Package;
using builtins::Result;
using testing::CallJson;
using testing::MakeVM;
using testing::TestHost;

// A failed call and an answer without a frame both come back as nullopt; the EXPECT inside still
// fails the test on an error.
std::optional<Result> Split(ScriptVM& vm, std::vector<uint8_t> data) {
  auto r = vm.CallSplit(data);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::nullopt;
}

std::vector<OptionPtr> SplitOptions() { return {WithBuiltinCrcOption(), WithBuiltinSplitsOption()}; }

TEST(SplitBindingTest, ReadySplittersThroughTheContract) {
  TestHost host;
  struct Case {
    std::string create;
    std::vector<uint8_t> data;
    std::optional<Result> want;
  };
  // In the first row the header 0, 3 gives length 3, so the frame starts at 2 and the next one at
  // 5. Read little-endian it is 0x0300 = 768, more than the window holds, so there is no answer
  // yet. In the fifth row an end mark has no start mark before it, so the 2 bytes up to and
  // including it are dropped.
  for (const auto& c : std::vector<Case>{
           {"createFixedLengthSplitFn(2, 'big')", {0, 3, 0x41, 0x42, 0x43, 0x44}, Result{Package{2, 3, 5}, 0}},
           {"createFixedLengthSplitFn(2, 'little')", {0, 3, 0x41, 0x42, 0x43, 0x44}, std::nullopt},
           {"createDelimiterSplitFn('\\r\\n')", {0x61, 0x62, 0x0D, 0x0A, 0x63}, Result{Package{0, 2, 4}, 0}},
           {"createDelimiterSplitFn('\\r\\n')", {0x0D, 0x0A, 0x63}, std::nullopt},  // empty frame refused
           {"createStartEndDelimiterSplitFn('<', '>')", {0x61, 0x3E, 0x62}, Result{std::nullopt, 2}},
           {"createStartEndDelimiterSplitFn('<', '>')", {0x3C, 0x61, 0x3E}, Result{Package{1, 1, 3}, 0}}}) {
    SCOPED_TRACE(c.create);
    auto vm = MakeVM(host, "var f = " + c.create + "; function handler(c, d) { return f(c, d); }", SplitOptions(),
                     {}, "splitHandler");
    ASSERT_TRUE(vm);
    EXPECT_EQ(Split(*vm, c.data), c.want);
  }
}

// A positive drop wins over a package beside it, and the string '2' counts as a number. A package
// without next or with length 0 is no answer, like null and NaN. Length 128 is accepted for a
// 3-byte window, so positions are not checked against the window here.
TEST(SplitBindingTest, HandlerAnswersReadByTheContract) {
  TestHost host;
  auto vm = MakeVM(host, R"JS(
    var answers = [
      {drop: 3, package: {start: 0, length: 1, next: 1}},
      {drop: 0, package: {start: 0, length: 128, next: 130}},
      {package: {start: 0, length: 1}},
      {package: {start: 0, length: 0, next: 1}},
      null, NaN, {drop: '2'}
    ];
    var i = 0;
    function handler(c, d) { return answers[i++]; })JS",
                   SplitOptions(), {}, "splitHandler");
  ASSERT_TRUE(vm);
  std::vector<std::optional<Result>> want = {Result{std::nullopt, 3}, Result{Package{0, 128, 130}, 0},
                                             std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                             Result{std::nullopt, 2}};
  // The script moves to its next answer on each call, so `want` must keep the order of `answers`.
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Split(*vm, {1, 2, 3}), want[i]);
  }
}

// A bad creator argument ends the whole call, so case 1 never gets to return 'caught'. Text passed
// as data to a finished splitter throws an ordinary TypeError instead, which the script can catch;
// x = 5 takes the default branch to show it.
TEST(SplitBindingTest, CreatorArgumentErrorsInterruptAndBadDataThrowsTypeError) {
  TestHost host;
  auto vm = MakeVM(host, R"JS(
    function handler(c, x) {
      switch (x) {
        case 1: try { createFixedLengthSplitFn(2, 'BIG'); } catch (e) {} return 'caught';
        case 2: createFixedLengthSplitFn(0, 'big'); return 'no';
        case 3: createDelimiterSplitFn(''); return 'no';
        case 4: createStartEndDelimiterSplitFn('<'); return 'no';
        default:
          var f = createDelimiterSplitFn(',');
          try { f(c, 'abc'); } catch (e) { return e instanceof TypeError; }
          return 'no TypeError';
      }
    })JS",
                   SplitOptions(), {}, "splitHandler");
  ASSERT_TRUE(vm);
  struct Case {
    int64_t x;
    std::string prefix;
  };
  for (const auto& c : std::vector<Case>{{1, "error: 无效的字节序, 只能为 big 或 little, BIG at splitHandler:"},
                                         {2, "error: 长度头占用字节数必须大于 0 at "},
                                         {3, "error: 无效的分隔符 at "},
                                         {4, "error: 无效的结束分隔符 at "},
                                         {5, "true"}}) {
    SCOPED_TRACE(c.x);
    std::string got = CallJson(*vm, {c.x});
    EXPECT_EQ(got.rfind(c.prefix, 0), 0u) << got;
  }
}


// A program that only delegates to a built-in splitter is answered by the splitter without a
// script call; its decisions and errors must be the script's (CallSplit with `returned` always
// takes the script path). Near misses keep the script path.
TEST(SplitDelegationTest, DelegatingProgramsDecideAsTheirScripts) {
  TestHost host;
  struct Case {
    std::string source;
    bool delegated;
  };
  // Some near misses fail or answer nothing as scripts: `undefined` cannot be reassigned, so
  // calling it throws, and a line break after `return` makes the handler return undefined.
  const std::vector<Case> cases = {
      {"var split = createFixedLengthSplitFn(2, 'big');\nfunction handler(client, data) { return split(client, data); }\n",
       true},
      {"const f=createDelimiterSplitFn('\\r\\n');function handler(c,d){return f(c,d)}", true},
      {"let s = createStartEndDelimiterSplitFn(\"<\", \">\")\nfunction handler(a, b) {\n  return s(a, b);\n}", true},
      {"var handler = createFixedLengthSplitFn(1, 'little');", true},
      // The data changed, the arguments swapped or shadowed, a computed argument, a binding that
      // cannot hold the function, a comment, `return` ending its line: the script decides.
      {"var split = createFixedLengthSplitFn(2, 'big'); function handler(c, d) { return split(c, d.slice(1)); }", false},
      {"var split = createFixedLengthSplitFn(2, 'big'); function handler(c, d) { return split(d, c); }", false},
      {"var split = createFixedLengthSplitFn(2, 'big'); function handler(split, d) { return split(split, d); }", false},
      {"var n = 2; var split = createFixedLengthSplitFn(n, 'big'); function handler(c, d) { return split(c, d); }", false},
      {"var undefined = createFixedLengthSplitFn(2, 'big'); function handler(c, d) { return undefined(c, d); }", false},
      {"var split = createFixedLengthSplitFn(2, 'big'); // frames\nfunction handler(c, d) { return split(c, d); }", false},
      {"var split = createFixedLengthSplitFn(2, 'big'); function handler(c, d) { return\n split(c, d); }", false},
  };
  // Every window goes to every program, so a full frame for one splitter is stray data for
  // another.
  std::vector<std::vector<uint8_t>> windows = {{},
                                               {0},
                                               {0, 3, 1, 2, 3},
                                               {0, 3, 1, 2},
                                               {3, 0, 1, 2, 3, 9},
                                               {'a', 'b', '\r', '\n', 'c'},
                                               {'\r', '\n'},
                                               {'<', 'x', '>', 'y'},
                                               {'x', '>', '<'}};
  // As a 2-byte big-endian header, 0x0101 is length 257, so the frame ends at 259 with 41 bytes
  // left over.
  windows.emplace_back(300, 0x01);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto vm = MakeVM(host, c.source, SplitOptions(), {}, "splitHandler");
    ASSERT_TRUE(vm);
    // Without this check a runtime that never delegated would pass, as both calls below would take
    // the script path.
    EXPECT_EQ(vm->splitDelegated(), c.delegated);
    for (const auto& w : windows) {
      SCOPED_TRACE(w.size());
      std::string text;
      auto fast = vm->CallSplit(w);
      auto script = vm->CallSplit(w, &text);
      // Has to be an ASSERT: the branches below read a value or an error from both results,
      // relying on this match.
      ASSERT_EQ(fast.ok(), script.ok()) << (fast.ok() ? script.error().Text() : fast.error().Text());
      if (fast.ok()) {
        EXPECT_EQ(*fast, *script);
      } else {
        EXPECT_EQ(fast.error().Text(), script.error().Text());
      }
    }
    // A delegated answer involves no script call that could be refused, so retirement has to be
    // honoured on that path too.
    vm->Retire();
    EXPECT_FALSE(vm->CallSplit(windows[2]).ok());
  }
}

// Handlers that do nothing are left uncalled; anything that might do something is not.
TEST(EmptyHandlerTest, OnlyTheDoNothingShapeIsRecognised) {
  // Recognition works on the source text and leans towards false: `return;` does nothing either,
  // yet is not recognised. A wrong false costs a call, while a wrong true would skip code that has
  // effects.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"function handler(client, state, deviceIds) {}", true},
      {"function handler() { }\n", true},
      {";\nfunction handler(a,b){;};", true},
      {"function handler(a, a) {}", false},  // duplicate parameters
      {"function handler(a) { return; }", false},
      {"function handler(a) {} var x = 1;", false},
      {"var n = 0; function handler(a) {}", false},
      {"function handler(a) {} // nothing", false},
      {"function handler(a = f()) {}", false},  // a default argument runs code
      {"function handler(...a) {}", false},
      {"function handle(a) {}", false},
      {"async function handler(a) {}", false},
      {"", false},
  };
  for (const auto& [source, want] : cases) EXPECT_EQ(EmptyHandlerProgram(source), want) << source;
}

// The handler makes a new splitter on each call, so what the runtime keeps for it must go once the
// function is garbage, or memory would grow with the number of calls.
TEST(SplitDelegationTest, SplitFunctionsMadePerCallAreLetGo) {
  TestHost host;
  auto vm = MakeVM(host, "function handler(c, d) { return createFixedLengthSplitFn(2, 'big')(c, d); }",
                   SplitOptions(), {}, "splitHandler");
  ASSERT_TRUE(vm);
  for (int i = 0; i < 3000; ++i) {
    auto r = vm->CallSplit(std::vector<uint8_t>{0, 1, 7});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(*r, (Result{Package{2, 1, 3}, 0}));
  }
  {
    // This thread must lock and enter the isolate before asking V8 to collect.
    v8::Locker locker(vm->isolate());
    v8::Isolate::Scope scope(vm->isolate());
    vm->isolate()->LowMemoryNotification();
  }
  EXPECT_LT(vm->reachableKept(), 100u);
}

}  // namespace
}  // namespace tcd::script
