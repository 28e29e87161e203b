// Compiling handler programs: syntax checks and V8 code caches on a compile isolate of its own.
#include <memory>
#include <mutex>

#include "common/format.h"
#include "script/split_idiom.h"
#include "script/vm.h"
#include "script/vm_internal.h"

namespace tcd::script {
namespace {

// Turns handler source text into Program values that are syntax-checked and carry a V8 code cache.
// CompileScripts feeds the four handlers and the enabled timers to CompileProgram, which uses one
// process-wide isolate under a mutex, and stops at the first failure. SourceString later hands a
// program's text to a given isolate, without copying when the check here found no byte of 0x80 or
// above, since only then do UTF-8 and one-byte text agree.
bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// An external one-byte source that keeps its program alive for as long as V8 holds the string.
class ProgramSource : public v8::String::ExternalOneByteStringResource {
 public:
  explicit ProgramSource(Program p) : p_(std::move(p)) {}
  // V8 reads these characters in place, so the source must not be modified once a string has been
  // made from it.
  const char* data() const override { return p_->source.data(); }
  size_t length() const override { return p_->source.size(); }

 private:
  Program p_;
};

std::string Location(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Message> m) {
  if (m.IsEmpty()) return "";
  std::string name = ToUtf8(iso, m->GetScriptResourceName());
  return Sprintf("%s:%d:%d", name, m->GetLineNumber(ctx).FromMaybe(0), m->GetStartColumn() + 1);
}

// The compile isolate: syntax checks and code caches for CompileScripts.
struct Compiler {
  // Guards host and ctx, and is held for a whole compile, so compiles on different threads run one
  // after another.
  std::mutex mu;
  std::shared_ptr<IsolateHost> host;
  v8::Global<v8::Context> ctx;
};
Compiler& TheCompiler() {
  static Compiler* c = new Compiler();  // lives until exit
  return *c;
}

}  // namespace

v8::Local<v8::String> SourceString(v8::Isolate* iso, const Program& p) {
  // V8 disposes of the resource when the string is collected, which drops its hold on the program.
  // Empty or non-ASCII sources take the copying path below.
  if (p->ascii && !p->source.empty()) {
    return v8::String::NewExternalOneByte(iso, new ProgramSource(p)).ToLocalChecked();
  }
  return v8::String::NewFromUtf8(iso, p->source.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(p->source.size()))
      .ToLocalChecked();
}

std::string ExceptionWithLocation(v8::Isolate* iso, v8::Local<v8::Context> ctx,
                                  const v8::TryCatch& tc) {
  std::string text = ToUtf8(iso, tc.Exception());
  std::string loc = Location(iso, ctx, tc.Message());
  return loc.empty() ? text : text + " at " + loc;
}

// ---- compilation ----

Result<Program> CompileProgram(std::string name, std::string source) {
  auto prog = std::make_shared<CompiledProgram>();
  prog->name = std::move(name);
  prog->source = std::move(source);
  prog->ascii = IsAscii(prog->source);
  prog->split_binding = SplitIdiomBinding(prog->source);
  prog->empty_handler = EmptyHandlerProgram(prog->source);
  Compiler& c = TheCompiler();
  std::lock_guard lk(c.mu);
  if (!c.host) c.host = std::make_shared<IsolateHost>();
  v8::Isolate* iso = c.host->isolate();
  v8::Locker locker(iso);
  v8::Isolate::Scope is(iso);
  v8::HandleScope hs(iso);
  if (c.ctx.IsEmpty()) c.ctx.Reset(iso, v8::Context::New(iso));
  v8::Local<v8::Context> ctx = c.ctx.Get(iso);
  v8::Context::Scope cs(ctx);
  v8::TryCatch tc(iso);
  // A copied source here: this isolate must not keep the program alive.
  v8::Local<v8::String> src = v8::String::NewFromUtf8(iso, prog->source.data(), v8::NewStringType::kNormal,
                                                      static_cast<int>(prog->source.size()))
                                  .ToLocalChecked();
  v8::ScriptOrigin origin(iso, v8::String::NewFromUtf8(iso, prog->name.c_str()).ToLocalChecked());
  v8::ScriptCompiler::Source input(src, origin);
  v8::Local<v8::UnboundScript> unbound;
  if (!v8::ScriptCompiler::CompileUnboundScript(iso, &input, v8::ScriptCompiler::kEagerCompile)
           .ToLocal(&unbound)) {
    return Error::New(ExceptionWithLocation(iso, ctx, tc));
  }
  std::unique_ptr<v8::ScriptCompiler::CachedData> cache(v8::ScriptCompiler::CreateCodeCache(unbound));
  if (cache) prog->code_cache.assign(cache->data, cache->data + cache->length);
  return Program(std::move(prog));
}

Result<Scripts> CompileScripts(const HandlerSources& settings) {
  Scripts s;
  struct Step {
    const std::string* src;
    const char* name;
    const char* text;
    Program* out;
  };
  // Each row points into s, so a compiled program lands directly in its field. An empty handler
  // source is not skipped; it compiles as an empty script.
  const Step steps[] = {
      {&settings.parseHandler, "parseHandler", "解析数据处理脚本失败, %w", &s.parserProgram},
      {&settings.splitHandler, "splitHandler", "解析拆包处理脚本失败, %w", &s.splitProgram},
      {&settings.commandHandler, "commandHandler", "解析指令发送脚本失败, %w", &s.commandProgram},
      {&settings.connectionHandler, "connectedHandler", "解析连接处理脚本失败, %w", &s.connectionProgram},
  };
  for (const Step& st : steps) {
    auto p = CompileProgram(st.name, *st.src);
    if (!p.ok()) return Errorf(st.text, p.error());
    *st.out = *p;
  }
  // Slots match settings.timers by index, and a disabled timer leaves its slot unset. With timers
  // 0 and 2 enabled out of three, slot 1 stays empty and the script names are timer-0 and timer-2.
  s.timerPrograms.resize(settings.timers.size());
  for (size_t i = 0; i < settings.timers.size(); ++i) {
    if (!settings.timers[i].enabled) continue;
    auto p = CompileProgram(Sprintf("timer-%d", i), settings.timers[i].script);
    if (!p.ok()) return Errorf("解析定时器[%d]脚本失败, %+v", i, p.error());
    s.timerPrograms[i] = *p;
  }
  return s;
}
}  // namespace tcd::script
