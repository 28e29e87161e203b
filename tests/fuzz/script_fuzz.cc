// The byte conversions and built-ins of a real runtime over values of every shape: the input is
// handed to a handler as a Buffer, and the handler reads it as a recipe — which built-in to call
// (crc, byte-order codecs, the splitters and the functions they create, or none) and which values
// to build for its arguments (Buffers and their slices, typed arrays, ArrayBuffers, arrays,
// look-alike objects with odd offsets and lengths, getters that throw, proxies, numbers at the
// edges). The handler's result goes through BufferToBytes. Errors are expected; a crash, a hang
// or an unbounded allocation is not. One runtime is made per process and reused.
#include <memory>
#include <optional>
#include <string>

#include "fuzz/fuzz_util.h"
#include "script/builtin_options.h"
#include "script/context/managed_context.h"
#include "script/vm.h"

namespace {

using namespace tcd::script;  // NOLINT

constexpr char kHandler[] = R"JS(
function handler(client, data) {
  var p = 0;
  function b() { return p < data.length ? data[p++] : 0; }
  function num() {
    switch (b() % 12) {
      case 0: return b();
      case 1: return -b();
      case 2: return b() * 16777216 + b() * 65536 + b();
      case 3: return b() / 4;
      case 4: return NaN;
      case 5: return Infinity;
      case 6: return -Infinity;
      case 7: return Math.pow(2, b() % 80);
      case 8: return -Math.pow(2, b() % 80);
      case 9: return 9223372036854775807;
      case 10: return "" + b();
      default: return 1e300;
    }
  }
  function bytes(n) {
    var buf = Buffer.alloc(n);
    for (var i = 0; i < n; i++) buf[i] = b();
    return buf;
  }
  function shape(depth) {
    switch (b() % 20) {
      case 0: return undefined;
      case 1: return null;
      case 2: return num();
      case 3: return String.fromCharCode(b(), b());
      case 4: case 5: return bytes(b() % 24);
      case 6: { var s = bytes(b() % 24); return s.subarray(b() % 8, b() % 24); }
      case 7: return new Uint16Array(bytes(b() % 16).buffer);
      case 8: return new ArrayBuffer(b() % 16);
      case 9: return new DataView(bytes(8).buffer, b() % 8);
      case 10: {
        var a = [];
        for (var n = b() % 6; n > 0; n--) a.push(depth < 3 ? shape(depth + 1) : b());
        return a;
      }
      case 11: { var big = []; big.length = [0, 1, 1000, 4294967295][b() % 4]; return big; }
      case 12: return { buffer: bytes(8).buffer, offset: num(), length: num() };
      case 13: return { buffer: num(), length: num() };
      case 14: {
        var o = { buffer: new ArrayBuffer(4) };
        Object.defineProperty(o, "length", { get: function () { throw new Error("length"); } });
        return o;
      }
      case 15:
        return new Proxy({}, { has: function () { if (b() & 1) throw new Error("has"); return true; },
                               get: function (t, k) { return k === "buffer" ? new ArrayBuffer(4) : num(); } });
      case 16: { var v = bytes(16); return { buffer: v.buffer, offset: b() % 20, length: b() % 20 }; }
      case 17: return true;
      case 18: return { length: num(), 0: b(), 1: b() };
      default: return Buffer.from(String.fromCharCode(b(), b(), b()));
    }
  }
  var fns = [
    function () { return shape(0); },
    function () { return crc.checksum16(shape(0), num()); },
    function () { return crc.checksum32(shape(0), num()); },
    function () { return crc.checksum64(shape(0), num()); },
    function () { return crc.checksumModbus(shape(0)); },
    function () { return bigEndian.decodeUint16(shape(0)); },
    function () { return bigEndian.decodeUint32(shape(0)); },
    function () { return littleEndian.decodeUint64(shape(0)); },
    function () { return bigEndian.encodeUint64(num()); },
    function () { return littleEndian.encodeUint16(shape(0)); },
    function () { return littleEndian.encodeUint32(num()); },
    function () { return createDelimiterSplitFn(shape(0))(client, shape(0)); },
    function () { return createFixedLengthSplitFn(shape(0), shape(0))(client, shape(0)); },
    function () { return createStartEndDelimiterSplitFn(shape(0), shape(0))(client, shape(0)); },
    function () { var f = createFixedLengthSplitFn(b() % 5, ["big", "little"][b() % 2]); return f(client, shape(0)); },
  ];
  var result;
  for (var calls = b() % 4 + 1; calls > 0; calls--) {
    try { result = fns[b() % fns.length](); } catch (e) { result = e; }
  }
  return result;
}
)JS";

class Host : public ScriptHost {
 public:
  ManagedContext& Contexts() override { return contexts_; }
  std::string GroupId() const override { return "g1"; }
  std::string ProjectId() const override { return "p1"; }
  std::optional<std::string> DeviceIdByCustomId(std::string_view) const override { return std::nullopt; }
  tcd::Error RunLog(const tcd::Context&, const std::string&, const std::string&, int64_t,
                    const std::string&) override {
    return {};
  }
  void LogInfo(const std::string&, const std::string&, const std::string&) override {}
  void LogError(const std::string&, const std::string&, const std::string&) override {}

 private:
  ManagedContext contexts_;
};

class Connection : public ClientBinding {
 public:
  tcd::Error Send(std::span<const uint8_t>) override { return {}; }
  void Close() override {}
};

ScriptVM& runtime() {
  static Host host;
  static Connection conn;
  static ScriptVMPtr vm = [] {
    auto prog = CompileProgram("splitHandler", kHandler);
    FUZZ_CHECK(prog.ok(), "compile: %s", prog.error().Text().c_str());
    VMSettings settings;
    settings.timeout = std::chrono::milliseconds(5000);
    auto made = NewScriptVM(&host, "t1", "数据处理脚本", *prog,
                            {WithBuiltinCrcOption(), WithBuiltinSplitsOption(), WithBuiltinEncodingOption()},
                            settings);
    FUZZ_CHECK(made.ok(), "runtime: %s", made.error().Text().c_str());
    FUZZ_CHECK((*made)->SetClient(&conn).ok(), "client");
    return std::move(made).value();
  }();
  return *vm;
}

}  // namespace

// Starting V8 and compiling the bundled libraries takes seconds under ASan on a busy host; done
// here, before libFuzzer's clock, the first input is not reported as a time-out.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const Arg arg = BytesArg{std::span<const uint8_t>()};
  (void)runtime().CallForBytes(std::span<const Arg>(&arg, 1));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptVM& vm = runtime();
  const Arg arg = BytesArg{std::span<const uint8_t>(data, size)};
  tcd::Result<std::vector<uint8_t>> out = vm.CallForBytes(std::span<const Arg>(&arg, 1));
  if (!out.ok()) {
    // A time-out would mean a built-in loops (or allocates without end) on some shape.
    const ScriptInterrupt* interrupt = out.error().Find<ScriptInterrupt>();
    FUZZ_CHECK(interrupt == nullptr || !interrupt->timeout, "call timed out: %s",
               out.error().Text().c_str());
  }
  return 0;
}
