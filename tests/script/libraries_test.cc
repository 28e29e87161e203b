// The preloaded libraries load on first touch: a script must not be able to tell, whatever it
// defines or reads first, and every runtime keeps its own copy.
#include <gtest/gtest.h>

#include "script_fixture.h"

namespace tcd::script {
namespace {

using testing::CallJson;
using testing::MakeVM;
using testing::TestHost;

// The object literal is evaluated in source order, which is what gives "before and after": lodash
// and _ are described first, then the comparisons in "same" touch four libraries, then lodash is
// described again. The names are listed at the top level, ahead of all of that.
TEST(ScriptLibrariesTest, GlobalsLookPreloadedBeforeAndAfterFirstUse) {
  TestHost host;
  auto vm = MakeVM(host, R"JS(
    var names = ['bcd', 'Buffer', 'lodash', 'cryptoJs', 'moment', 'xmlJs', 'formulajsformulajs',
                 'iconvLite', '_', 'CryptoJS', 'formulajs', 'iconv'];
    var keys = Object.keys(this);
    var listed = names.filter(function (n) { return keys.indexOf(n) >= 0 && (n in this); }, this).length;
    function descr(n) {
      var d = Object.getOwnPropertyDescriptor(this, n);
      return [typeof d.value, 'get' in d, d.writable, d.enumerable, d.configurable].join(',');
    }
    function handler(c) {
      return {
        listed: listed,
        lodash: descr.call(this, 'lodash'), alias: descr.call(this, '_'),
        same: _ === lodash && CryptoJS === cryptoJs && formulajs === formulajsformulajs && iconv === iconvLite,
        bufferClass: typeof Buffer.from === 'function' && Buffer.Buffer === undefined,
        lodashAgain: descr.call(this, 'lodash')
      };
    })JS");
  ASSERT_TRUE(vm);
  // All 12 names are listed. The descriptor fields are typeof value, whether a getter shows,
  // writable, enumerable and configurable. The loading must not show, so a plain data property is
  // expected both times. lodash and _ differ only in the last field: lodash can be deleted, its
  // alias cannot.
  EXPECT_EQ(CallJson(*vm), R"({"listed":12,"lodash":"function,false,true,true,true",)"
                           R"("alias":"function,false,true,true,false","same":true,"bufferClass":true,)"
                           R"("lodashAgain":"function,false,true,true,true"})");
}

// What the script does before it first reads a library must not change what it gets: module
// system look-alikes, `self`, a replaced `crypto`, or a global of the same name.
TEST(ScriptLibrariesTest, ScriptDefinitionsNeitherHideNorRedirectLibraries) {
  TestHost host;
  struct Case {
    std::string name;
    std::string prelude;
    std::string expr;
    std::string want;
  };
  // Losing one name must leave the other working: after "lodash = 5" or "delete lodash" the
  // library is still reached through _, and after "_ = 1" through lodash. noConflict puts back the
  // _ from before the load; there was none, so the second typeof gives "undefined".
  for (const Case& c : std::vector<Case>{
           {"module system look-alikes", "var module = {exports: {}}, exports = module.exports; var define = function () {};"
            " define.amd = {}; var window = {}, global = {}, self = {};",
            "[_.sum([1, 2]), moment.utc(0).year(), typeof module.exports.lodash, typeof window.moment, typeof self.bcd]",
            R"([3,1970,"undefined","undefined","undefined"])"},
           {"require replaced", "require = function () { throw new Error('no'); };",
            "xmlJs.js2xml({a: {_text: 'x'}}, {compact: true})", R"("<a>x</a>")"},
           {"crypto replaced before crypto-js loads", "crypto = undefined;",
            "CryptoJS.lib.WordArray.random(8).sigBytes", "8"},
           {"assigned before first use", "lodash = 5; moment = 'm';", "[lodash, typeof _.map, moment]",
            R"([5,"function","m"])"},
           {"deleted before first use", "delete lodash;", "[typeof lodash, typeof _.map]", R"(["undefined","function"])"},
           {"alias assigned, library still loads", "_ = 1;", "[_, typeof lodash.map]", R"([1,"function"])"},
           {"noConflict finds no earlier _", "", "[typeof _.noConflict(), typeof _]", R"(["function","undefined"])"}}) {
    SCOPED_TRACE(c.name);
    // The prelude is top-level code and has finished before the handler first reads a library.
    // Each case needs a new runtime, since a library loaded by an earlier one would no longer meet
    // the prelude unloaded.
    auto vm = MakeVM(host, c.prelude + "\nfunction handler(c) { return " + c.expr + "; }");
    ASSERT_TRUE(vm);
    EXPECT_EQ(CallJson(*vm), c.want);
  }
}

// Both runtimes share one isolate, so the separation cannot come from the isolate.
TEST(ScriptLibrariesTest, EachRuntimeHasItsOwnCopy) {
  TestHost host;
  auto iso = Engine::Get().AcquireIsolate();
  const std::string src = R"JS(
    function handler(c, mark) {
      if (mark) { _.mark = mark; Buffer.prototype.mark = mark; }
      return [_.mark || null, Buffer.alloc(1).mark || null];
    })JS";
  auto a = MakeVM(host, src, {WithBuiltinCrcOption()}, {iso, {}});
  auto b = MakeVM(host, src, {WithBuiltinCrcOption()}, {iso, {}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(CallJson(*a, {std::string("a")}), R"(["a","a"])");
  // Called without a mark, b only reads, so a mark leaking over from a would show here. The last
  // call on a checks the other direction, after b has set its own.
  EXPECT_EQ(CallJson(*b, {}), "[null,null]");
  EXPECT_EQ(CallJson(*b, {std::string("b")}), R"(["b","b"])");
  EXPECT_EQ(CallJson(*a, {}), R"(["a","a"])");
}

}  // namespace
}  // namespace tcd::script
