// The node-style `require` of every runtime: the native modules `console` and `util`, and script
// files from the file system (relative paths from the working directory or from the requiring
// module, bare names from node_modules folders).
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/json.h"
#include "script/base_internal.h"
#include "script/host_fn.h"
#include "script/vm.h"

namespace tcd::script {
namespace {

namespace fs = std::filesystem;

// Module files are read whole into the runtime: larger ones (or anything that is not a regular
// file, such as a device or a pipe that never ends) are refused.
constexpr uintmax_t kMaxModuleBytes = 16 << 20;
// package.json "main" may point at another folder; a chain this long is a loop.
constexpr int kMaxMainHops = 8;

// The file's text, or nothing when it is not a regular file of at most kMaxModuleBytes.
std::optional<std::string> ReadModuleFile(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  const uintmax_t size = fs::file_size(p, ec);
  if (ec || size > kMaxModuleBytes) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  text.resize(static_cast<size_t>(in.gcount()));  // the file may have shrunk meanwhile
  return text;
}

std::optional<fs::path> TryFile(const fs::path& p, int hops = 0) {
  std::error_code ec;
  for (const fs::path& c : {p, fs::path(p.string() + ".js"), fs::path(p.string() + ".json")}) {
    if (fs::is_regular_file(c, ec)) return fs::weakly_canonical(c, ec);
  }
  if (fs::is_directory(p, ec)) {
    if (auto text = ReadModuleFile(p / "package.json"); text && hops < kMaxMainHops) {
      auto j = ParseJson(*text);  // depth-bounded
      if (j.ok() && j->is_object() && j->contains("main") && (*j)["main"].is_string()) {
        if (auto m = TryFile(p / (*j)["main"].get<std::string>(), hops + 1)) return m;
      }
    }
    fs::path index = p / "index.js";
    if (fs::is_regular_file(index, ec)) return fs::weakly_canonical(index, ec);
  }
  return std::nullopt;
}

std::optional<fs::path> Resolve(const std::string& name, const fs::path& base) {
  if (name.empty()) return std::nullopt;
  if (name[0] == '/') return TryFile(name);
  if (name.rfind("./", 0) == 0 || name.rfind("../", 0) == 0 || name == "." || name == "..") {
    return TryFile(base / name);
  }
  for (fs::path dir = base;; dir = dir.parent_path()) {
    if (auto p = TryFile(dir / "node_modules" / name)) return p;
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

v8::Local<v8::String> S(v8::Isolate* iso, std::string_view s) {
  return v8::String::NewFromUtf8(iso, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()))
      .ToLocalChecked();
}

void Throw(v8::Isolate* iso, const std::string& text) { iso->ThrowException(v8::Exception::Error(S(iso, text))); }

void RequireFn(const v8::FunctionCallbackInfo<v8::Value>& info);

v8::Local<v8::Function> MakeRequire(v8::Local<v8::Context> ctx, v8::Local<v8::Object> shared,
                                    const std::string& base) {
  v8::Isolate* iso = ctx->GetIsolate();
  v8::Local<v8::Object> data = v8::Object::New(iso);
  (void)data->Set(ctx, S(iso, "shared"), shared);
  (void)data->Set(ctx, S(iso, "base"), S(iso, base));
  return v8::Function::New(ctx, Guarded<RequireFn>, data).ToLocalChecked();
}

void RequireFn(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  v8::Local<v8::Context> ctx = iso->GetCurrentContext();
  v8::Local<v8::Object> data = info.Data().As<v8::Object>();
  // Reads of our own objects fail only when the call is being ended: then just return.
  v8::Local<v8::Value> shared_v, base_v, cache_v;
  if (!data->Get(ctx, S(iso, "shared")).ToLocal(&shared_v) || !shared_v->IsObject() ||
      !data->Get(ctx, S(iso, "base")).ToLocal(&base_v)) {
    return;
  }
  v8::Local<v8::Object> shared = shared_v.As<v8::Object>();
  std::string base = ToUtf8(iso, base_v);
  std::string name = info.Length() > 0 ? ToUtf8(iso, info[0]) : "undefined";
  if (name == "console" || name == "util") {
    v8::Local<v8::Value> native;
    if (shared->Get(ctx, S(iso, name)).ToLocal(&native)) info.GetReturnValue().Set(native);
    return;
  }
  auto path = Resolve(name, base);
  if (!path) {
    Throw(iso, "Cannot find module '" + name + "'");
    return;
  }
  std::string file = path->string();
  if (!shared->Get(ctx, S(iso, "cache")).ToLocal(&cache_v) || !cache_v->IsObject()) return;
  v8::Local<v8::Object> cache = cache_v.As<v8::Object>();
  v8::Local<v8::Value> cached;
  if (cache->Get(ctx, S(iso, file)).ToLocal(&cached) && cached->IsObject()) {
    v8::Local<v8::Value> exports;
    if (cached.As<v8::Object>()->Get(ctx, S(iso, "exports")).ToLocal(&exports)) info.GetReturnValue().Set(exports);
    return;
  }
  std::optional<std::string> src = ReadModuleFile(*path);
  if (!src) {
    Throw(iso, "Cannot read module '" + file + "'");
    return;
  }
  v8::Local<v8::Object> module = v8::Object::New(iso);
  if (path->extension() == ".json") {
    v8::Local<v8::Value> v;
    if (!v8::JSON::Parse(ctx, S(iso, *src)).ToLocal(&v)) return;
    (void)module->Set(ctx, S(iso, "exports"), v);
    (void)cache->Set(ctx, S(iso, file), module);
    info.GetReturnValue().Set(v);
    return;
  }
  std::string wrapped = "(function (exports, require, module, __filename, __dirname) {" + *src + "\n})";
  v8::ScriptOrigin origin(iso, S(iso, file));
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> fn;
  if (!v8::Script::Compile(ctx, S(iso, wrapped), &origin).ToLocal(&script) || !script->Run(ctx).ToLocal(&fn) ||
      !fn->IsFunction()) {
    return;  // the exception propagates to the caller
  }
  v8::Local<v8::Object> exports = v8::Object::New(iso);
  (void)module->Set(ctx, S(iso, "exports"), exports);
  (void)cache->Set(ctx, S(iso, file), module);
  std::string dir = path->parent_path().string();
  v8::Local<v8::Value> argv[] = {exports, MakeRequire(ctx, shared, dir), module, S(iso, file), S(iso, dir)};
  if (fn.As<v8::Function>()->Call(ctx, exports, 5, argv).IsEmpty()) {
    (void)cache->Delete(ctx, S(iso, file));
    return;
  }
  v8::Local<v8::Value> result;
  if (module->Get(ctx, S(iso, "exports")).ToLocal(&result)) info.GetReturnValue().Set(result);
}

}  // namespace

void InstallRequire(ScriptVM& vm, v8::Local<v8::Object> console, v8::Local<v8::Object> util) {
  v8::Isolate* iso = vm.isolate();
  v8::Local<v8::Context> ctx = vm.context();
  v8::Local<v8::Object> shared = v8::Object::New(iso);
  (void)shared->Set(ctx, S(iso, "console"), console);
  (void)shared->Set(ctx, S(iso, "util"), util);
  (void)shared->Set(ctx, S(iso, "cache"), v8::Object::New(iso));
  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  (void)ctx->Global()->Set(ctx, S(iso, "require"), MakeRequire(ctx, shared, cwd));
}

}  // namespace tcd::script
