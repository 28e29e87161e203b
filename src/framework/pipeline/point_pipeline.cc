#include "framework/pipeline/point_pipeline.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <utility>
#include <variant>

#include "common/format.h"
#include "common/memory_return.h"
#include "common/reuse_window.h"
#include "common/string_map.h"
#include "log/logger.h"
#include "metrics/metrics.h"

namespace tcd::pipeline {
namespace {

constexpr char kNormaliseError[] =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, "
    "float64, string, bool";

bool isBlank(const std::string& s) {
  for (unsigned char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// The prepared definitions a thread has met, by point id; a few definitions per id (tables may
// define the same id differently). Bounded: past kMaxIds ids it starts afresh.
class PlanCache {
 public:
  const TagPlan& get(const entity::Tag& tag) {
    auto it = plans_.find(std::string_view(tag.ID));
    if (it != plans_.end()) {
      for (const auto& p : it->second) {
        if (p->SameDefinition(tag)) return *p;
      }
    } else {
      if (plans_.size() >= kMaxIds) plans_.clear();
      it = plans_.try_emplace(tag.ID).first;
    }
    auto& list = it->second;
    if (list.size() >= kPerId) list.erase(list.begin());
    list.push_back(std::make_unique<TagPlan>(tag));
    return *list.back();
  }

 private:
  static constexpr size_t kMaxIds = 1024;
  static constexpr size_t kPerId = 4;
  StringMap<std::vector<std::unique_ptr<TagPlan>>> plans_;
};

void hexInto(std::string& out, const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.assign("hex__");
  out.reserve(out.size() + bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
}

// Texts of ASCII letters, digits and harmless punctuation are written as they are; anything else
// goes through the JSON writer for its escapes.
void appendString(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      AppendJsonString(out, s);
      return;
    }
  }
  out += '"';
  out.append(s);
  out += '"';
}

// A published double; a non-finite one fails with the encoder's error, as the general writer does.
Error appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return Marshal(Json(d)).error();
  AppendJsonDouble(out, d);
  return {};
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void appendFieldTypes(std::string& out,
                      const std::optional<std::map<std::string, std::string>>& types) {
  if (!types) {
    out += "null";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : *types) {
    if (!first) out += ',';
    first = false;
    appendString(out, key);
    out += ':';
    appendString(out, value);
  }
  out += '}';
}

Error appendValue(std::string& out, const Json& v) {
  if (v.is_string()) {
    appendString(out, v.get_ref<const std::string&>());
    return {};
  }
  if (v.is_number_float()) return appendNumber(out, v.get<double>());
  Result<std::string> text = Marshal(v, /*sort_keys=*/true);
  if (!text.ok()) return text.error();
  out += *text;
  return {};
}

}  // namespace

Result<std::string> EncodeWritePoint(const entity::WritePoint& wp) {
  std::string out;
  out.reserve(128 + wp.Fields.size() * 32);
  out += "{\"id\":";
  appendString(out, wp.ID);
  out += ",\"cid\":";
  appendString(out, wp.CID);
  out += ",\"source\":";
  appendString(out, wp.Source);
  out += ",\"fields\":{";
  bool first = true;
  for (const auto& [key, value] : wp.Fields) {
    if (!first) out += ',';
    first = false;
    appendString(out, key);
    out += ':';
    if (Error e = appendValue(out, value); e.failed()) return e;
  }
  out += "},\"time\":";
  appendInt(out, wp.UnixTime);
  out += ",\"fieldTypes\":";
  appendFieldTypes(out, wp.FieldTypes);
  out += '}';
  return out;
}

Decimal ConvertValue(const Decimal& raw, const entity::Tag& tag) {
  return TagPlan(tag).Convert(raw);
}

CheckResult CheckRange(const Decimal& v, const std::optional<Decimal>& prev,
                       const std::optional<entity::Range>& range) {
  entity::Tag tag;
  tag.Range = range;
  return TagPlan(tag).Check(v, prev);
}

// What one thread keeps from point to point: the published fields (reused slots), the JSON text,
// the topic, the key buffer and the prepared definitions.
struct PointPipeline::Scratch {
  struct Entry {
    std::string key;
    std::string text;
    double number = 0;
    bool is_text = false;
  };
  std::vector<Entry> entries;  // the first `used` are this point's, in the order written
  size_t used = 0;
  std::vector<uint32_t> order;
  std::string json;
  std::string key;
  std::vector<std::string> topic;
  PlanCache plans;
  bool busy = false;

  Entry& add(std::string_view id, std::string_view suffix) {
    if (used == entries.size()) entries.emplace_back();
    Entry& e = entries[used++];
    e.key.assign(id);
    e.key.append(suffix);
    return e;
  }
  void addNumber(std::string_view id, std::string_view suffix, double d) {
    Entry& e = add(id, suffix);
    e.is_text = false;
    e.number = d;
  }
  void addText(std::string_view id, std::string_view suffix, std::string_view text) {
    Entry& e = add(id, suffix);
    e.is_text = true;
    e.text.assign(text);
  }
  // Buffers are kept for the next point, but not the memory of an exceptionally large one.
  void release() {
    constexpr size_t kKeep = 1u << 20;
    if (json.capacity() > kKeep) std::string().swap(json);
    for (size_t i = 0; i < used; ++i) {
      if (entries[i].text.capacity() > kKeep) std::string().swap(entries[i].text);
    }
  }
  // The entries in key order, a later entry of the same key replacing an earlier one.
  void sortEntries() {
    order.resize(used);
    for (uint32_t i = 0; i < used; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
      const int c = entries[a].key.compare(entries[b].key);
      return c != 0 ? c < 0 : a < b;
    });
    size_t n = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      if (n > 0 && entries[order[n - 1]].key == entries[order[i]].key) {
        order[n - 1] = order[i];
      } else {
        order[n++] = order[i];
      }
    }
    order.resize(n);
  }
};

// The log context of a point (table, and group when set), made only when something is logged.
class PointPipeline::LogScope {
 public:
  LogScope(const Context& base, const std::string& table,
           const std::function<std::string()>& group)
      : base_(base), table_(table), group_(group) {}
  const Context& get() {
    if (!ctx_) {
      Context c = logger::NewTableContext(base_, table_);
      if (group_) {
        if (std::string g = group_(); !g.empty()) c = logger::NewGroupContext(c, std::move(g));
      }
      ctx_ = std::move(c);
    }
    return *ctx_;
  }

 private:
  const Context& base_;
  const std::string& table_;
  const std::function<std::string()>& group_;
  std::optional<Context> ctx_;
};

PointPipeline::PointPipeline(mq::MQ& mq, std::string project_id,
                             std::chrono::nanoseconds mq_timeout, const ConfigCache& configs,
                             LastValueCache& values, std::function<std::string()> group_id)
    : mq_(mq),
      project_id_(std::move(project_id)),
      mq_timeout_(mq_timeout),
      configs_(configs),
      values_(values),
      group_id_(std::move(group_id)) {}

Error PointPipeline::prepare(const Context& ctx, const entity::Point& point, Scratch& sc) {
  std::string resolved;
  if (point.Table.empty()) {
    Result<std::string> found = configs_.Resolve(point.ID);
    if (!found.ok()) return found.error();
    resolved = std::move(*found);
  }
  const std::string& table = point.Table.empty() ? resolved : point.Table;
  if (point.ID.empty()) return Error::New("设备id为空");
  if (point.Fields.empty()) return Error::New("采集数据有空值");
  LogScope log(ctx, table, group_id_);
  sc.used = 0;
  for (const entity::Field& f : point.Fields) processField(log, table, point.ID, f, sc);
  return encode(log, table, point, sc);
}

Error PointPipeline::WritePoints(const Context& ctx, const entity::Point& point) {
  thread_local Scratch kept;
  // A nested call on the same thread (nothing does that today) gets buffers of its own.
  std::optional<Scratch> own;
  Scratch& sc = kept.busy ? own.emplace() : kept;
  sc.busy = true;
  Error err = prepare(ctx, point, sc);
  if (err.ok()) err = publish(ctx, sc);
  sc.release();
  sc.busy = false;
  return err;
}

namespace {

// What a thread keeps from one batch of messages to the next.
struct BatchBuffers {
  struct Outgoing {
    std::vector<std::string> topic;
    std::string payload;
  };
  std::vector<Outgoing> out;
  std::vector<mq::MQ::Message> msgs;
  std::vector<Error> errs;
  std::vector<size_t> index;
  ReuseWindow window;
  bool busy = false;

  // After a batch of `n`: not the memory of an exceptionally large message, nor the slots of an
  // exceptionally large batch, nor for long those of a burst.
  void settle(size_t n) {
    constexpr size_t kKeep = 1u << 20;
    for (size_t k = 0; k < msgs.size(); ++k) {
      if (out[k].payload.capacity() > kKeep) std::string().swap(out[k].payload);
    }
    msgs.clear();
    constexpr size_t kKeepMessages = 1024;
    if (const size_t keep = std::min(kKeepMessages, window.use(n, out.size())); keep < out.size()) {
      out.resize(keep);
      out.shrink_to_fit();
      msgs.shrink_to_fit();
      errs.clear();
      errs.shrink_to_fit();
      index.clear();
      index.shrink_to_fit();
      NoteMemoryReleased();
    }
  }
};

BatchBuffers& ThreadBatchBuffers() {
  thread_local BatchBuffers buffers;
  return buffers;
}

}  // namespace

void PointPipeline::WritePointsBatch(const Context& ctx, std::span<const entity::Point> points,
                                     std::span<Error> errs) {
  const size_t n = std::min(points.size(), errs.size());
  BatchBuffers& b = ThreadBatchBuffers();
  if (n <= 1) {
    if (n == 1) errs[0] = WritePoints(ctx, points[0]);
    if (!b.busy) b.settle(n);
    return;
  }
  // Each thread keeps the messages' buffers from batch to batch.
  thread_local Scratch kept;
  if (b.busy || kept.busy) {
    for (size_t i = 0; i < n; ++i) errs[i] = WritePoints(ctx, points[i]);
    return;
  }
  b.busy = true;
  kept.busy = true;
  if (b.out.size() < n) b.out.resize(n);
  b.msgs.clear();
  b.index.clear();
  for (size_t i = 0; i < n; ++i) {
    errs[i] = prepare(ctx, points[i], kept);
    if (errs[i].failed()) continue;
    BatchBuffers::Outgoing& o = b.out[b.msgs.size()];
    o.topic.swap(kept.topic);
    o.payload.swap(kept.json);
    b.msgs.push_back(mq::MQ::Message{&o.topic, o.payload});
    b.index.push_back(i);
  }
  if (!b.msgs.empty()) {
    b.errs.assign(b.msgs.size(), Error());
    const Context pub_ctx = ctx.WithTimeout(mq_timeout_);
    const auto start = std::chrono::steady_clock::now();
    mq_.PublishBatch(pub_ctx, b.msgs, b.errs);
    const auto took = std::chrono::steady_clock::now() - start;
    for (size_t k = 0; k < b.msgs.size(); ++k) {
      metrics::Process().CountPublish(b.errs[k].ok(), took);
      errs[b.index[k]] = std::move(b.errs[k]);
    }
  }
  b.settle(n);
  kept.release();
  kept.busy = false;
  b.busy = false;
}

Error PointPipeline::publish(const Context& ctx, Scratch& sc) {
  // The broker clients read only the deadline and their own named values from the context, so
  // it derives from the caller's context rather than the log context.
  const Context pub_ctx = ctx.WithTimeout(mq_timeout_);
  return metrics::Process().TimedPublish([&] { return mq_.Publish(pub_ctx, sc.topic, sc.json); });
}

Error PointPipeline::encode(LogScope& log, const std::string& table, const entity::Point& point,
                            Scratch& sc) {
  if (sc.used == 0) return Error::New("数据点为空值");
  int64_t time_ms = point.UnixTime;
  if (time_ms == 0) {
    time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  }
  sc.sortEntries();
  std::string& out = sc.json;
  out.clear();
  out += "{\"id\":";
  appendString(out, point.ID);
  out += ",\"cid\":";
  appendString(out, point.CID);
  out += ",\"source\":\"device\",\"fields\":{";
  bool first = true;
  for (uint32_t i : sc.order) {
    const Scratch::Entry& e = sc.entries[i];
    if (!first) out += ',';
    first = false;
    appendString(out, e.key);
    out += ':';
    if (e.is_text) {
      appendString(out, e.text);
    } else if (Error err = appendNumber(out, e.number); err.failed()) {
      return err;
    }
  }
  out += "},\"time\":";
  appendInt(out, time_ms);
  out += ",\"fieldTypes\":";
  appendFieldTypes(out, point.FieldTypes);
  out += '}';

  if (logger::IsLevelEnabled(5)) {
    logger::Default()->DebugContext(log.get(), "存数据点: 设备表=%s,设备=%s,数据=%s. 保存数据成功",
                                    table, point.ID, out);
  }
  sc.topic.resize(4);
  sc.topic[0].assign("data");
  sc.topic[1].assign(project_id_);
  sc.topic[2].assign(table);
  sc.topic[3].assign(point.ID);
  return {};
}

void PointPipeline::processField(LogScope& log, const std::string& table,
                                 const std::string& device, const entity::Field& field,
                                 Scratch& sc) {
  const entity::Tag& tag = field.Tag;
  const auto warn_empty = [&] {
    logger::Default()->WarnContext(log.get(), "存数据点: 设备表=%s,设备=%s. 设备数据点值为空",
                                   table, device);
  };
  const auto blank_id = [&] {
    logger::Default()->ErrorContext(log.get(), "存数据点: 设备表=%s,设备=%s. 设备数据点标识为空",
                                    table, device);
  };
  const auto invalid_float = [&](const auto& v) {
    logger::Default()->ErrorContext(
        log.get(), "存数据点: 设备表=%s,设备=%s,数据点=%s,值=%f. 设备数据点值不合法", table,
        device, tag.ID, v);
  };
  const bool plain = TagPlan::IsPlain(tag);
  // One handler per kind of value, for plain values and for JSON scalars alike (a JSON scalar is
  // read as the plain value it holds, so a number is converted and checked like any number).
  const auto handle = [&](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>) {
      // Without a definition an integer's decimal is published as its nearest double, which is
      // what the conversion gives.
      if (plain) return sc.addNumber(tag.ID, {}, static_cast<double>(v));
      processNumber(table, device, tag,
                    std::is_same_v<V, int64_t> ? Decimal::FromInt(static_cast<int64_t>(v))
                                               : Decimal::FromUint(static_cast<uint64_t>(v)),
                    sc);
    } else if constexpr (std::is_same_v<V, float>) {
      if (!std::isfinite(v)) return invalid_float(v);
      if (plain) return sc.addNumber(tag.ID, {}, Decimal::FromFloat(v).ToDouble());
      processNumber(table, device, tag, Decimal::FromFloat(v), sc);
    } else if constexpr (std::is_same_v<V, double>) {
      if (!std::isfinite(v)) return invalid_float(v);
      // A double's shortest decimal reads back as the double itself; zero loses its sign.
      if (plain) return sc.addNumber(tag.ID, {}, v == 0 ? 0.0 : v);
      processNumber(table, device, tag, Decimal::FromDouble(v), sc);
    } else if constexpr (std::is_same_v<V, std::vector<uint8_t>>) {
      Scratch::Entry& e = sc.add(tag.ID, {});
      e.is_text = true;
      hexInto(e.text, v);
    } else if constexpr (std::is_same_v<V, bool>) {
      sc.addNumber(tag.ID, {}, v ? 1.0 : 0.0);
    } else if constexpr (std::is_same_v<V, std::string>) {
      sc.addText(tag.ID, {}, v);
    } else if constexpr (std::is_same_v<V, Json>) {
      // Lists and maps (scalars are read as plain values) have no point value.
      const Context err_ctx = logger::NewErrorContext(log.get(), Error::New(kNormaliseError));
      logger::Default()->ErrorContext(
          err_ctx, "存数据点: 设备表=%s,设备=%s,数据点=%s. 设备数据点转类型失败", table, device,
          tag.ID);
    }
  };

  const Json* j = std::get_if<Json>(&field.Value);
  const bool null_value =
      j != nullptr ? (j->is_null() || j->is_discarded()) : field.Value.isNull();
  if (null_value) return warn_empty();
  if (isBlank(tag.ID)) return blank_id();
  if (j == nullptr) {
    std::visit(
        [&](const auto& v) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) handle(v);
        },
        static_cast<const entity::FieldValue::variant&>(field.Value));
    return;
  }
  switch (j->type()) {
    case Json::value_t::boolean: return handle(j->get<bool>());
    case Json::value_t::number_integer: return handle(j->get<int64_t>());
    case Json::value_t::number_unsigned: return handle(j->get<uint64_t>());
    case Json::value_t::number_float: return handle(j->get<double>());
    case Json::value_t::string: return handle(j->get_ref<const std::string&>());
    case Json::value_t::binary:
      return handle(static_cast<const std::vector<uint8_t>&>(j->get_binary()));
    default: return handle(*j);
  }
}

void PointPipeline::processNumber(const std::string& table, const std::string& device,
                                  const entity::Tag& tag, const Decimal& raw, Scratch& sc) {
  const TagPlan& plan = sc.plans.get(tag);
  const Decimal v = plan.Convert(raw);
  std::atomic<double>* cell = nullptr;
  std::optional<Decimal> prev;
  if (plan.UsesPrevious()) {
    LastValueCache::KeyInto(sc.key, table, device, tag.ID);
    cell = values_.Find(sc.key);
    if (cell != nullptr) {
      if (const double p = cell->load(std::memory_order_relaxed); std::isfinite(p)) {
        prev = Decimal::FromDouble(p);
      }
    }
  }
  CheckResult r = plan.Check(v, prev);
  if (r.value) {
    const double d = r.value->ToDouble();
    sc.addNumber(tag.ID, {}, d);
    // Only the conditions save, and they use the previous value, so the key is built.
    if (r.save) {
      if (cell != nullptr) {
        cell->store(d, std::memory_order_relaxed);
      } else {
        values_.Store(sc.key, d);
      }
    }
  }
  if (r.rejected) sc.addNumber(tag.ID, "__invalid", r.rejected->ToDouble());
  if (!r.label.empty()) sc.addText(tag.ID, "__invalid__type", r.label);
}

}  // namespace tcd::pipeline
