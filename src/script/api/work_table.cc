/*
 * Lets scripts query, create, update and delete platform table rows through methods placed on a
 * client object. AttachWorkTableApi builds one ApiState, hands it to the runtime to keep, and
 * binds its address to the four callbacks. A callback opens a MethodCall, reads its arguments as
 * text or through ToNeutral, sends the request inside blocking, then checks the reply and answers
 * with a result object. Steps that may run script code or wait are followed by a termination
 * check, because a call being ended must return without an answer.
 */
#include "script/api/work_table.h"

#include <cmath>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/format.h"
#include "common/trim.h"
#include "log/logger.h"
#include "script/engine.h"

namespace tcd::script::api {

namespace {

// Bounds the native recursion of Neutralizer and the length of the path it scans for cycles.
constexpr int kMaxDepth = 100;
constexpr const char* kNoClient = "平台接口客户端未初始化";

/// What the four methods of one runtime share; kept alive with the runtime.
struct ApiState {
  // Not owned: the runtime keeps this state alive, so an owning pointer back to it would form a
  // cycle and neither would be freed.
  ScriptVM* vm = nullptr;
  Context logger_ctx;  // module "平台接口", group, table
  // Read once when the methods are attached, and empty when the runtime has no host.
  std::string project_id;
  // May be null; MethodCall::blocking then yields the kNoClient error in place of a request.
  std::shared_ptr<apiclient::Client> api;

  logger::LoggerPtr log() const { return logger::WithContext(logger_ctx); }
};

// ---- texts ----

std::string isoTime(double ms) {
  // Rounds down, not toward zero, so times before 1970 keep a non-negative millisecond part. For
  // ms = -1, whole is -1 and millis is -1 + 1000 = 999, giving 1969-12-31T23:59:59.999Z;
  // truncation would give whole 0 and millis -1.
  auto whole = static_cast<int64_t>(std::floor(ms / 1000));
  auto millis = static_cast<int>(ms - static_cast<double>(whole) * 1000);
  std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

// ---- script values to neutral values ----

class Neutralizer {
 public:
  Neutralizer(v8::Isolate* iso, v8::Local<v8::Context> ctx) : iso_(iso), ctx_(ctx) {}

  Result<Json> convert(v8::Local<v8::Value> v, int depth) {
    if (v.IsEmpty() || v->IsUndefined() || v->IsNull()) return Json();
    if (v->IsBoolean()) return Json(v->BooleanValue(iso_));
    if (v->IsNumber()) return number(v.As<v8::Number>()->Value());
    if (v->IsString()) return Json(ToUtf8(iso_, v));
    // A BigInt has to fit a signed 64-bit integer. 9223372036854775807n passes, while
    // 9223372036854775808n would wrap and is refused with its own digits in the message.
    if (v->IsBigInt()) {
      bool lossless = false;
      int64_t n = v.As<v8::BigInt>()->Int64Value(&lossless);
      if (!lossless) return Error::New("数值超出范围: " + ToUtf8(iso_, v));
      return Json(n);
    }
    // Functions are objects to V8 too, so they must be refused before the generic object case,
    // which would turn them into maps of their properties.
    if (v->IsSymbol() || v->IsFunction()) return Error::New("不支持的数据类型: " + typeName(v));
    // Boxed primitives, dates and buffers also count as objects. They have to be recognised before
    // the generic case below, which would send only their enumerable own properties: new Number(5)
    // would become an empty map.
    if (v->IsNumberObject()) return number(v.As<v8::NumberObject>()->ValueOf());
    if (v->IsStringObject()) return Json(ToUtf8(iso_, v.As<v8::StringObject>()->ValueOf()));
    if (v->IsBooleanObject()) return Json(v.As<v8::BooleanObject>()->ValueOf());
    if (v->IsDate()) {
      double ms = v.As<v8::Date>()->ValueOf();
      // An invalid Date holds NaN, which isoTime could not cast to an integer.
      if (!std::isfinite(ms)) return Error::New("无效的日期");
      return Json(isoTime(ms));
    }
    // Copies just the window the view covers, not the whole buffer beneath it, and skips the copy
    // when the view is empty.
    if (v->IsArrayBufferView()) {
      auto view = v.As<v8::ArrayBufferView>();
      std::vector<uint8_t> bytes(view->ByteLength());
      if (!bytes.empty()) view->CopyContents(bytes.data(), bytes.size());
      return Json::binary(std::move(bytes));
    }
    if (v->IsArrayBuffer()) {
      auto store = v.As<v8::ArrayBuffer>()->GetBackingStore();
      const auto* p = static_cast<const uint8_t*>(store->Data());
      return Json::binary(std::vector<uint8_t>(p, p + store->ByteLength()));
    }
    if (!v->IsObject()) return Error::New("不支持的数据类型: " + typeName(v));

    v8::Local<v8::Object> obj = v.As<v8::Object>();
    // The outermost container has depth 0, so 100 nested containers pass and the 101st, at depth
    // 100, is refused. Plain values return earlier and are still accepted at that depth.
    if (depth >= kMaxDepth) return Error::New("数据嵌套层数过多");
    // Compares identity with the enclosing containers only. In {a: x, b: x} the object x has left
    // the path before b is read, so it is converted twice and is not taken for a cycle.
    for (const auto& seen : path_) {
      if (seen == obj) return Error::New("数据存在循环引用");
    }
    // Frees the handles of this level's elements on return, so a large structure doesn't pile them
    // up. The result is plain Json and holds no handle that would need to escape.
    v8::HandleScope hs(iso_);
    path_.push_back(obj);
    Result<Json> out = v->IsArray() ? array(v.As<v8::Array>(), depth) : object(obj, depth);
    // Reached on failure as well, since array and object return their errors instead of throwing;
    // the path therefore matches the current nesting again.
    path_.pop_back();
    return out;
  }

 private:
  static Json number(double d) {
    // Integral values travel as integers; others (NaN included, refused when encoded) as doubles.
    constexpr double kSafe = 9007199254740992.0;  // 2^53
    // Within ±2^53 the cast to int64_t is exact and in range. 3.0 becomes the integer 3 and -0
    // becomes 0, while 2.5 and 1e16 stay doubles.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kSafe) return Json(static_cast<int64_t>(d));
    return Json(d);
  }

  std::string typeName(v8::Local<v8::Value> v) { return ToUtf8(iso_, v->TypeOf(iso_)); }

  Result<Json> array(v8::Local<v8::Array> arr, int depth) {
    Json out = Json::array();
    // The length is read again on each pass because a getter run by Get may resize the array.
    // Holes read as undefined and become null.
    for (uint32_t i = 0; i < arr->Length(); ++i) {
      v8::Local<v8::Value> e;
      if (!arr->Get(ctx_, i).ToLocal(&e)) return Error::New("读取数组元素失败");
      auto j = convert(e, depth + 1);
      if (!j.ok()) return j;
      out.push_back(std::move(*j));
    }
    return out;
  }

  Result<Json> object(v8::Local<v8::Object> obj, int depth) {
    Json out = Json::object();
    v8::Local<v8::Array> names;
    // Takes own enumerable string keys, so inherited and symbol-keyed properties are left out.
    // Index keys arrive as strings: {1: "a"} gives the key "1".
    auto filter = static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS);
    if (!obj->GetOwnPropertyNames(ctx_, filter, v8::KeyConversionMode::kConvertToString).ToLocal(&names)) {
      return Error::New("读取对象属性失败");
    }
    for (uint32_t i = 0; i < names->Length(); ++i) {
      v8::Local<v8::Value> k, e;
      if (!names->Get(ctx_, i).ToLocal(&k) || !obj->Get(ctx_, k).ToLocal(&e)) {
        return Error::New("读取对象属性失败");
      }
      auto j = convert(e, depth + 1);
      if (!j.ok()) return j;
      // A property holding undefined keeps its key with null, so {a: undefined} yields a map with
      // one entry, not an empty one.
      out[ToUtf8(iso_, k)] = std::move(*j);
    }
    return out;
  }

  v8::Isolate* iso_;
  v8::Local<v8::Context> ctx_;
  std::vector<v8::Local<v8::Object>> path_;  // objects being converted, for cycles
};

// ---- one method call ----

/// The frame of one method call: its arguments, its runtime and how it answers.
class MethodCall {
 public:
  explicit MethodCall(const v8::FunctionCallbackInfo<v8::Value>& info)
      : info_(info),
        st_(*static_cast<ApiState*>(info.Data().As<v8::External>()->Value())),
        vm_(*st_.vm),
        iso_(vm_.isolate()),
        ctx_(vm_.context()),
        tc_(iso_),
        log_(st_.log()) {}


  v8::Local<v8::Value> arg(int i) const { return i < info_.Length() ? info_[i] : v8::Undefined(iso_).As<v8::Value>(); }
  // Must be asked after anything that can run script code or wait. Once it is true, the method
  // returns without setting a return value.
  bool terminating() const { return tc_.HasTerminated() || iso_->IsExecutionTerminating(); }
  const logger::LoggerPtr& log() const { return log_; }
  const ApiState& state() const { return st_; }

  /// The table id: the first argument's string form without surrounding white space.
  std::string tableId() { return std::string(TrimSpace(ToUtf8(iso_, arg(0)))); }
  /// A row id: none for undefined, null, NaN or a blank string form.
  std::string rowId(int i) {
    v8::Local<v8::Value> v = arg(i);
    if (!IsValid(v)) return {};
    return std::string(TrimSpace(ToUtf8(iso_, v)));
  }
  std::string plain(v8::Local<v8::Value> v) { return PlainText(iso_, ctx_, v); }
  Result<Json> neutral(v8::Local<v8::Value> v) { return ToNeutral(iso_, ctx_, v); }

  /// Runs `fn` with the isolate released so that other runtimes of the isolate go on while the
  /// platform answers. The context carries the handler call's time limit, if any, and is
  /// cancelled when the call is ended (close, Stop); a limit that passes meanwhile ends the call
  /// the way an over-long SleepMill does. False: the handler call
  /// is being ended; the method must return at once without an answer.
  bool blocking(const std::function<Error(const Context&)>& fn, Error& err) {
    // Nothing is sent when the call is already being ended; err is then left as the caller had it.
    if (terminating()) return false;
    // The context carries the call's time limit and is cancelled when the call is ended.
    bool going_on = vm_.WithoutIsolate([&](const Context& ctx) {
      err = st_.api ? fn(ctx) : Error::New(kNoClient);
    });
    // Asked again because the call may have been ended while the platform was answering; whatever
    // fn stored is then to be ignored.
    return going_on && !terminating();
  }

  // Answers a failed check with `message` as a plain string, whereas fail puts an error object
  // there.
  void refuse(std::string_view text) {
    auto r = result(false);
    set(r, "message", vm_.Str(text));
    info_.GetReturnValue().Set(r);
  }
  void fail(const Error& err) {
    auto r = result(false);
    set(r, "message", vm_.NewError(err.Text()));
    info_.GetReturnValue().Set(r);
  }
  void succeed(const Json* data = nullptr) {
    v8::Local<v8::Value> v;
    if (data != nullptr) {
      // Converts before building the result, so data that can't be represented in the script gives
      // a failure answer rather than a success lacking its data.
      auto conv = vm_.ToValue(*data);
      if (!conv.ok()) return fail(conv.error());
      v = *conv;
    }
    auto r = result(true);
    set(r, "message", vm_.Str("OK"));
    if (data != nullptr) set(r, "data", v);
    info_.GetReturnValue().Set(r);
  }
  /// The answer of an update or delete that the platform refused with `reported`.
  void platformError(const Json& reported) {
    auto r = result(false);
    if (reported.is_object()) {
      // Both keys are set in either case: one that is absent or can't be converted reads null. A
      // reported {"code": 5} gives {success: false, code: 5, message: null}.
      for (const char* key : {"code", "message"}) {
        auto it = reported.find(key);
        v8::Local<v8::Value> v = v8::Null(iso_);
        if (it != reported.end()) {
          auto conv = vm_.ToValue(*it);
          if (conv.ok()) v = *conv;
        }
        set(r, key, v);
      }
    } else {
      std::string text;
      try {
        Result<std::string> m = Marshal(reported, true);
        text = m.ok() ? *m : std::string("未知错误, 请查看控制台日志");
      } catch (const std::exception&) {
        text = "未知错误, 请查看控制台日志";
      }
      set(r, "message", vm_.Str(text));
    }
    info_.GetReturnValue().Set(r);
  }

 private:
  v8::Local<v8::Object> result(bool success) {
    v8::Local<v8::Object> r = v8::Object::New(iso_);
    set(r, "success", v8::Boolean::New(iso_, success));
    return r;
  }
  // Defines an own data property directly, so a setter that a script put on Object.prototype is
  // not run.
  void set(v8::Local<v8::Object> r, std::string_view key, v8::Local<v8::Value> v) {
    if (r->CreateDataProperty(ctx_, vm_.Str(key), v).IsNothing()) return;  // cannot fail on a fresh object
  }

  const v8::FunctionCallbackInfo<v8::Value>& info_;
  // Members initialise in declaration order, and each of vm_, iso_, ctx_ and tc_ needs one
  // declared before it; keep this order.
  const ApiState& st_;
  ScriptVM& vm_;
  v8::Isolate* iso_;
  v8::Local<v8::Context> ctx_;
  // Spans the whole method: an exception thrown by an argument's own toString is held here and
  // dropped on return, so it does not reach the script.
  v8::TryCatch tc_;
  logger::LoggerPtr log_;
};

// The answer of create, update and delete is a map; null counts as an empty one.
Error answerMap(Json& answer) {
  // The callers use find on the answer, which needs a map. An empty one has no "error" key, so
  // update and delete count it as success, while create still reports the absent InsertedID.
  if (answer.is_null()) answer = Json::object();
  if (!answer.is_object()) return Error::New("解析请求结果错误, 返回结果不是对象");
  return {};
}

void QueryWorkTable(const v8::FunctionCallbackInfo<v8::Value>& info) {
  MethodCall c(info);
  std::string table = c.tableId();
  // Turning the argument into text may have run a script's toString, during which the call can
  // have been ended.
  if (c.terminating()) return;
  if (table.empty()) {
    c.log()->Errorf("查询数据表数据: 数据表标识不能为空");
    return c.refuse("数据表标识不能为空");
  }
  v8::Local<v8::Value> query = c.arg(1);
  if (!IsValid(query)) {
    c.log()->Errorf("查询数据表数据: 查询条件不能为空");
    return c.refuse("查询条件不能为空");
  }
  if (!query->IsObject()) {
    c.log()->Errorf("查询数据表数据: 查询条件格式不正确, 必须为 JSON 对象, %+v", c.plain(query));
    return c.refuse("查询条件格式不正确, 必须为 JSON 对象");
  }
  auto q = c.neutral(query);
  if (c.terminating()) return;
  // IsObject above also accepts arrays, dates and functions. An array converts to a list and a
  // date to a text, so both are turned away here along with failed conversions.
  if (!q.ok() || !q->is_object()) {
    c.log()->Errorf("查询数据表数据: 查询条件不是有效 map 对象, %+v", c.plain(query));
    return c.refuse("查询条件不是有效对象");
  }
  if (q->empty()) {
    c.log()->Errorf("查询数据表数据: 查询条件不能为空");
    return c.refuse("查询条件不能为空");
  }
  c.log()->Infof("查询数据表数据: 数据表=%s,查询条件=%+v", table, *q);
  Json rows;
  Error err;
  const ApiState& st = c.state();
  if (!c.blocking([&](const Context& ctx) { return st.api->QueryTableData(ctx, st.project_id, table, *q, rows).err; },
                  err)) {
    return;
  }
  // Must come before the list check, which would otherwise report a null reply as an error.
  if (err.ok() && rows.is_null()) rows = Json::array();  // a reply without rows
  if (err.ok() && !rows.is_array()) err = Error::New("解析请求结果错误, 查询结果不是列表");
  if (err.failed()) {
    c.log()->Errorf("查询数据表数据: 数据表=%s,查询条件=%+v. %+v", table, *q, err);
    return c.fail(err);
  }
  c.log()->Infof("查询数据表数据: 数据表=%s,查询条件=%+v. 查询结果为 %+v", table, *q, rows);
  c.succeed(&rows);
}

void SaveWorkTableRow(const v8::FunctionCallbackInfo<v8::Value>& info) {
  MethodCall c(info);
  std::string table = c.tableId();
  if (c.terminating()) return;
  if (table.empty()) {
    c.log()->Errorf("新增数据表记录: 数据表标识不能为空");
    return c.refuse("数据表标识不能为空");
  }
  v8::Local<v8::Value> row = c.arg(1);
  if (!IsValid(row)) {
    c.log()->Errorf("新增数据表记录: 记录信息不能为空");
    return c.refuse("记录信息不能为空");
  }
  if (!row->IsObject()) {
    c.log()->Errorf("新增数据表记录: 记录信息格式不正确, 必须为 JSON 对象, %+v", c.plain(row));
    return c.refuse("记录信息格式不正确, 必须为 JSON 对象");
  }
  auto data = c.neutral(row);
  if (c.terminating()) return;
  std::string shown = data.ok() ? Sprintf("%+v", *data) : c.plain(row);
  c.log()->Infof("新增数据表记录: 数据表=%s. %s", table, shown);
  Json answer;
  // A failed conversion skips the request through the short circuit below and is answered by fail,
  // with the conversion error as the message.
  Error err = data.ok() ? Error() : data.error();
  const ApiState& st = c.state();
  if (err.ok() && !c.blocking([&](const Context& ctx) {
        return st.api->CreateTableData(ctx, st.project_id, table, *data, answer);
      }, err)) {
    return;
  }
  if (err.ok()) err = answerMap(answer);
  if (err.failed()) {
    c.log()->Errorf("新增数据表记录: 数据表=%s. 新增数据失败, 记录数据 %s, %+v", table, shown, err);
    return c.fail(err);
  }
  c.log()->Infof("新增数据表记录: 数据表=%s. 记录数据 %s, 响应结果为 %+v", table, shown, answer);
  auto id = answer.find("InsertedID");
  if (id == answer.end()) {
    c.log()->Errorf("新增数据表记录: 数据表=%s. 未从返回结果中找到 InsertedID 字段, %+v", table, answer);
    return c.refuse("未从返回结果中找到 InsertedID 字段");
  }
  // Only the key's presence was checked, so a null InsertedID is still answered as a success with
  // data null.
  Json inserted = *id;
  c.succeed(&inserted);
}

void UpdateWorkTableRowById(const v8::FunctionCallbackInfo<v8::Value>& info) {
  MethodCall c(info);
  std::string table = c.tableId();
  std::string id = c.rowId(1);
  // One check covers both conversions above, as either may have run script code.
  if (c.terminating()) return;
  if (table.empty()) {
    c.log()->Errorf("更新数据表记录: 数据表标识不能为空");
    return c.refuse("数据表标识不能为空");
  }
  if (id.empty()) {
    c.log()->Errorf("更新数据表记录: 数据表=%s. 记录ID不能为空", table);
    return c.refuse("记录ID不能为空");
  }
  v8::Local<v8::Value> changes = c.arg(2);
  if (!IsValid(changes)) {
    c.log()->Errorf("更新数据表记录: 数据表=%s. 记录信息不能为空", table);
    return c.refuse("记录信息不能为空");
  }
  if (!changes->IsObject()) {
    c.log()->Errorf("更新数据表记录: 数据表=%s. 数据表记录数据格式不正确, 必须为 JSON 对象, %+v", table,
                    c.plain(changes));
    return c.refuse("数据表记录数据格式不正确, 必须为 JSON 对象");
  }
  auto data = c.neutral(changes);
  if (c.terminating()) return;
  std::string shown = data.ok() ? Sprintf("%+v", *data) : c.plain(changes);
  c.log()->Infof("更新数据表记录: 数据表=%s. 记录ID %+v, 更新内容 %s", table, id, shown);
  Json answer;
  Error err = data.ok() ? Error() : data.error();
  const ApiState& st = c.state();
  if (err.ok() && !c.blocking([&](const Context& ctx) {
        return st.api->UpdateTableData(ctx, st.project_id, table, id, *data, answer);
      }, err)) {
    return;
  }
  if (err.ok()) err = answerMap(answer);
  if (err.failed()) {
    c.log()->Errorf("更新数据表记录: 数据表=%s. 记录ID %+v, 更新内容 %s, %+v", table, id, shown, err);
    return c.fail(err);
  }
  // A request can succeed and still carry a refusal in its reply. The presence of the key decides,
  // whatever its value, and platformError shapes the answer.
  if (auto reported = answer.find("error"); reported != answer.end()) {
    c.log()->Errorf("更新数据表记录: 数据表=%s. 记录ID %+v, 更新内容 %s, %+v", table, id, shown, *reported);
    return c.platformError(*reported);
  }
  c.log()->Infof("更新表记录: 设备表=%s. 记录ID %+v, 更新内容 %s, 更新结果为 %+v", table, id, shown, answer);
  c.succeed();
}

void DeleteWorkTableRowById(const v8::FunctionCallbackInfo<v8::Value>& info) {
  MethodCall c(info);
  std::string table = c.tableId();
  std::string id = c.rowId(1);
  if (c.terminating()) return;
  if (table.empty()) {
    c.log()->Errorf("删除数据表记录: 数据表标识不能为空");
    return c.refuse("数据表标识不能为空");
  }
  if (id.empty()) {
    c.log()->Errorf("删除数据表记录: 数据表=%s. 记录ID不能为空", table);
    return c.refuse("记录ID不能为空");
  }
  c.log()->Infof("删除数据表记录: 数据表=%s. 记录ID %+v", table, id);
  Json answer;
  Error err;
  const ApiState& st = c.state();
  if (!c.blocking([&](const Context& ctx) { return st.api->DeleteTableData(ctx, st.project_id, table, id, answer); },
                  err)) {
    return;
  }
  if (err.ok()) err = answerMap(answer);
  if (err.failed()) {
    c.log()->Errorf("删除数据表记录: 数据表=%s. 记录ID %+v, %+v", table, id, err);
    return c.fail(err);
  }
  // As with update, a refusal inside the reply is kept apart from a failed request: this one
  // answers with code and message, the other with an error object.
  if (auto reported = answer.find("error"); reported != answer.end()) {
    c.log()->Errorf("删除数据表记录: 数据表=%s. 记录ID %+v, %+v", table, id, *reported);
    return c.platformError(*reported);
  }
  c.log()->Infof("删除数据表记录: 数据表=%s. 记录ID %+v, 删除结果 %+v", table, id, answer);
  c.succeed();
}

}  // namespace

Result<Json> ToNeutral(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> value) {
  // Catches what getters and proxies throw, so that the exception's own text replaces the general
  // read error from Neutralizer. After a termination the returned value means nothing, and callers
  // check for that first.
  v8::TryCatch tc(iso);
  Neutralizer n(iso, ctx);
  auto out = n.convert(value, 0);
  // A termination (time limit, built-in abort) is left to V8, which passes it on by itself.
  if (tc.HasCaught() && !tc.HasTerminated()) return Error::New(ToUtf8(iso, tc.Exception()));
  return out;
}

Error AttachWorkTableApi(ScriptVM& vm, v8::Local<v8::Object> client, std::shared_ptr<apiclient::Client> api) {
  auto st = std::make_shared<ApiState>();
  st->vm = &vm;
  ScriptHost* host = vm.host();
  st->project_id = host != nullptr ? host->ProjectId() : std::string();
  st->logger_ctx = logger::NewPGTMContext(Context(), "", host != nullptr ? host->GroupId() : std::string(),
                                          vm.tableId(), "平台接口");
  st->api = std::move(api);
  // The callbacks get only a raw address through the External, which owns nothing. This keeps the
  // state alive after the local pointer goes out of scope.
  vm.KeepAlive(st);

  v8::Isolate* iso = vm.isolate();
  v8::Local<v8::Context> ctx = vm.context();
  v8::Local<v8::Value> data = v8::External::New(iso, st.get());
  struct Method {
    const char* name;
    const char* label;  // as failures name it
    v8::FunctionCallback cb;
  };
  // Stops at the first failure; methods set before it stay on the client object.
  for (const Method& m : {Method{"saveWorkTableRow", "saveWorkTableRow", SaveWorkTableRow},
                          Method{"updateWorkTableRowById", "updateWorkTableRow", UpdateWorkTableRowById},
                          Method{"queryWorkTable", "queryWorkTable", QueryWorkTable},
                          Method{"deleteWorkTableRowById", "deleteWorkTableRowById", DeleteWorkTableRowById}}) {
    v8::TryCatch tc(iso);
    v8::Local<v8::Function> f;
    // Set can fail without throwing or by throwing; both end up as false here, and tc keeps a
    // thrown exception from going further than the returned error.
    if (!v8::Function::New(ctx, m.cb, data).ToLocal(&f) || !client->Set(ctx, vm.Str(m.name), f).FromMaybe(false)) {
      return Errorf("初始化脚本内置客户端对象失败[%s], %w", m.label, Error::New(ToUtf8(iso, tc.Exception())));
    }
  }
  return {};
}

}  // namespace tcd::script::api
