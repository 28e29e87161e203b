#include "script/libraries.h"

#include <string>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "script/embedded_files.h"
#include "script/engine.h"

namespace tcd::script {
namespace {

constexpr LibraryInfo kLibraries[kLibraryCount] = {
    {"packages/bcd.js", "bcd"},         {"packages/buffer.js", "Buffer"},
    {"packages/lodash.js", "lodash"},   {"packages/crypto-js.js", "cryptoJs"},
    {"packages/moment.js", "moment"},   {"packages/xml-js.js", "xmlJs"},
    {"packages/formulajs.js", "formulajsformulajs"}, {"packages/iconv-lite.js", "iconvLite"}};

// The globals a runtime sees, in the order a fully preloaded runtime had them: each library's own
// global, then the aliases (which were declared with var, hence not deletable). `Buffer` is the
// buffer module's Buffer class, not the module.
struct LibraryGlobal {
  const char* name;
  size_t library;
  bool buffer_class;
  v8::PropertyAttribute attributes;
};
constexpr LibraryGlobal kGlobals[] = {
    {"bcd", 0, false, v8::None},       {"Buffer", 1, true, v8::None},
    {"lodash", 2, false, v8::None},    {"cryptoJs", 3, false, v8::None},
    {"moment", 4, false, v8::None},    {"xmlJs", 5, false, v8::None},
    {"formulajsformulajs", 6, false, v8::None}, {"iconvLite", 7, false, v8::None},
    {"_", 2, false, v8::DontDelete},   {"CryptoJS", 3, false, v8::DontDelete},
    {"formulajs", 6, false, v8::DontDelete}, {"iconv", 7, false, v8::DontDelete}};
constexpr size_t kBufferGlobal = 1;

v8::Local<v8::String> Name(v8::Isolate* iso, std::string_view s) {
  return v8::String::NewFromUtf8(iso, s.data(), v8::NewStringType::kInternalized, static_cast<int>(s.size()))
      .ToLocalChecked();
}

// Where a context keeps a loaded library: a private property of its global object.
v8::Local<v8::Private> LoadedKey(v8::Isolate* iso, size_t library) {
  std::string key = "tcd.library.";
  key += kLibraries[library].global;
  return v8::Private::ForApi(iso, Name(iso, key));
}

// The libraries being loaded on this thread: a library whose own code reads its global (lodash
// looks for an earlier `_`) must find nothing there, as it did when it ran before the aliases
// existed, instead of loading itself again.
thread_local std::vector<std::pair<v8::Local<v8::Context>, size_t>> t_loading;

// Loads `library` into `ctx` once. Empty with an exception (or termination) pending on failure;
// undefined (and *loading set) when the library is being loaded right now in this context.
v8::MaybeLocal<v8::Value> Load(v8::Local<v8::Context> ctx, size_t library, bool* loading) {
  v8::Isolate* iso = ctx->GetIsolate();
  v8::Local<v8::Object> global = ctx->Global();
  v8::Local<v8::Private> key = LoadedKey(iso, library);
  v8::Local<v8::Value> loaded;
  if (!global->GetPrivate(ctx, key).ToLocal(&loaded)) return {};
  if (!loaded->IsUndefined()) return loaded;
  for (const auto& [c, l] : t_loading) {
    if (l == library && c == ctx) {
      *loading = true;
      return v8::Undefined(iso);
    }
  }
  IsolateHost* host = IsolateHost::From(iso);
  v8::Local<v8::UnboundScript> code;
  if (host == nullptr || !host->LibraryScript(library).ToLocal(&code)) return {};
  t_loading.emplace_back(ctx, library);
  struct Pop {
    ~Pop() { t_loading.pop_back(); }
  } pop;
  v8::Local<v8::Value> fn;
  if (!code->BindToCurrentContext()->Run(ctx).ToLocal(&fn)) return {};
  if (!fn->IsFunction()) {
    iso->ThrowException(v8::Exception::Error(Name(iso, "library did not compile to a function")));
    return {};
  }
  // Undefined for exports, module, define, window, global, require and globalThis: the wrapper
  // then settles on `self`, which is the object it assigns the library to (left to itself it
  // would pick the global object through a plain call's `this`). crypto-js looks there for
  // crypto.getRandomValues when it loads.
  v8::Local<v8::Object> target = v8::Object::New(iso);
  v8::Local<v8::Value> argv[8];
  for (auto& a : argv) a = v8::Undefined(iso);
  argv[5] = target;
  if (kLibraries[library].global == "cryptoJs") {
    v8::Local<v8::Object> crypto = v8::Object::New(iso);
    v8::Local<v8::Function> grv;
    if (!v8::Function::New(ctx, GetRandomValues).ToLocal(&grv) ||
        !crypto->Set(ctx, Name(iso, "getRandomValues"), grv).FromMaybe(false) ||
        !target->Set(ctx, Name(iso, "crypto"), crypto).FromMaybe(false)) {
      return {};
    }
  }
  v8::Local<v8::Value> lib;
  if (fn.As<v8::Function>()->Call(ctx, target, 8, argv).IsEmpty() ||
      !target->Get(ctx, Name(iso, kLibraries[library].global)).ToLocal(&lib)) {
    return {};
  }
  if (!lib->IsObject()) {
    iso->ThrowException(v8::Exception::Error(
        Name(iso, std::string(kLibraries[library].path) + " did not define " + std::string(kLibraries[library].global))));
    return {};
  }
  if (!global->SetPrivate(ctx, key, lib).FromMaybe(false)) return {};
  Engine::Get().offerLibraryCache(library, code);
  return lib;
}

v8::MaybeLocal<v8::Value> GlobalValue(v8::Local<v8::Context> ctx, const LibraryGlobal& g, bool* loading) {
  v8::Local<v8::Value> lib;
  if (!Load(ctx, g.library, loading).ToLocal(&lib)) return {};
  if (*loading || !g.buffer_class) return lib;
  return lib.As<v8::Object>()->Get(ctx, Name(ctx->GetIsolate(), "Buffer"));
}

// First read of a library global: load the library and leave a plain property in its place.
void LibraryGlobalGetter(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  v8::Local<v8::Context> ctx = iso->GetCurrentContext();
  const LibraryGlobal& g = kGlobals[info.Data().As<v8::Uint32>()->Value()];
  bool loading = false;
  v8::Local<v8::Value> value;
  if (!GlobalValue(ctx, g, &loading).ToLocal(&value)) return;  // the exception propagates
  if (!loading) {
    // Storing into a native data property turns it into a plain one with the same attributes.
    if (!ctx->Global()->Set(ctx, name, value).FromMaybe(false)) return;
  }
  info.GetReturnValue().Set(value);
}

const LibraryGlobal* FindGlobal(std::string_view name) {
  for (const LibraryGlobal& g : kGlobals) {
    if (name == g.name) return &g;
  }
  return nullptr;
}

}  // namespace

const LibraryInfo& Library(size_t index) { return kLibraries[index]; }

std::string_view LibraryWrappedSource(size_t index) {
  const std::string_view path = kLibraries[index].path;
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    if (f.name == path && f.load) return f.as_function;
  }
  return {};
}

void InstallLibraryGlobals(v8::Local<v8::Context> ctx) {
  v8::Isolate* iso = ctx->GetIsolate();
  v8::Local<v8::Object> global = ctx->Global();
  for (uint32_t i = 0; i < std::size(kGlobals); ++i) {
    (void)global->SetNativeDataProperty(ctx, Name(iso, kGlobals[i].name), LibraryGlobalGetter, nullptr,
                                        v8::Integer::NewFromUnsigned(iso, i), kGlobals[i].attributes);
  }
}

bool LibraryGlobalPending(v8::Local<v8::Context> ctx, std::string_view name) {
  const LibraryGlobal* g = FindGlobal(name);
  if (g == nullptr) return false;
  v8::Isolate* iso = ctx->GetIsolate();
  v8::Local<v8::Object> global = ctx->Global();
  v8::Local<v8::Value> loaded;
  if (!global->GetPrivate(ctx, LoadedKey(iso, g->library)).ToLocal(&loaded) || !loaded->IsUndefined()) return false;
  return global->HasRealNamedCallbackProperty(ctx, Name(iso, name)).FromMaybe(false);
}

v8::MaybeLocal<v8::Object> LibraryBufferClass(v8::Local<v8::Context> ctx) {
  bool loading = false;
  v8::Local<v8::Value> v;
  if (!GlobalValue(ctx, kGlobals[kBufferGlobal], &loading).ToLocal(&v) || loading || !v->IsObject()) return {};
  return v.As<v8::Object>();
}

}  // namespace tcd::script
