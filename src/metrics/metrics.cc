/*
 * Keeps the list of live connection blocks and turns their atomics into a readiness list and a
 * Prometheus text page. AddConnection puts a block on the list, and dropping its handle takes it
 * off under the same lock before the block is freed. Exposition and Connections both start from
 * snapshot(), which copies the blocks under that lock, so formatting runs on plain values and
 * never touches a block that may be going away. Process-wide counters live in a single object
 * reached through Process(), read directly during a scrape. Text is built by small append helpers
 * that share one string.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <utility>

namespace tcd::metrics {
namespace {

// Steady clock, so the value means something only as a difference to another nowNs() and does not
// jump when the wall clock is set.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The connections' blocks, in registration order. The lock is held only to add, remove and copy.
struct Registry {
  std::mutex mu;
  // Non-owning: each block belongs to its ConnectionHandle. A pointer may be followed only while
  // mu is held, because Unregister needs the same lock before it deletes. push_back and erase keep
  // registration order, which snapshot() relies on to tell newer from older.
  std::vector<ConnectionMetrics*> blocks;  // Guarded by mu.
};
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: handles may outlive static destructors
  return *r;
}

// What a scrape reads of one block, copied under the registry's lock.
struct Copy {
  // Plain values instead of atomics, so a Copy can be moved and kept after the lock is gone. A new
  // counter in ConnectionMetrics needs a field here and a line in snapshot() to reach the output.
  std::string table, address;
  int32_t state = 0;
  int64_t down_since_ns = 0;
  std::chrono::seconds reconnect{0};
  uint64_t attempts = 0, connections = 0, bytes_read = 0, bytes_written = 0, frames = 0,
           split_errors = 0, parse_errors = 0, points_written = 0, timer_runs = 0;
  std::array<uint64_t, kDisconnectReasons> disconnections{};
  std::array<uint64_t, 2> commands{};
  std::array<uint64_t, kRuntimes> calls{}, errors{};
  std::array<Histogram::Snapshot, kRuntimes> seconds{};
};

// Copies every block; of blocks with the same table and address (a client being replaced while
// its successor already runs) the newest wins, so no series appears twice.
std::vector<Copy> snapshot() {
  // The loads are relaxed and the writers do not take the lock, so one copy is not a single
  // instant. With 5 attempts and 5 connections, a connection made between the two loads gives
  // attempts 5 and connections 6.
  std::vector<Copy> out;
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    out.reserve(r.blocks.size());
    for (const ConnectionMetrics* m : r.blocks) {
      Copy c;
      c.table = m->table();
      c.address = m->address();
      // Follows the client's state pointer, which is why that state has to outlive the handle:
      // until Unregister has run, a scrape may read it.
      c.state = m->state();
      c.down_since_ns = m->downSinceNs();
      c.reconnect = m->reconnectInterval();
      c.attempts = m->attempts.Get();
      c.connections = m->connections.Get();
      c.bytes_read = m->bytes_read.Get();
      c.bytes_written = m->bytes_written.Get();
      c.frames = m->frames.Get();
      c.split_errors = m->split_errors.Get();
      c.parse_errors = m->parse_errors.Get();
      c.points_written = m->points_written.Get();
      c.timer_runs = m->timer_runs.Get();
      for (size_t i = 0; i < kDisconnectReasons; ++i) c.disconnections[i] = m->disconnections[i].Get();
      for (size_t i = 0; i < 2; ++i) c.commands[i] = m->commands[i].Get();
      for (size_t i = 0; i < kRuntimes; ++i) {
        c.errors[i] = m->handlers[i].errors.Get();
        c.seconds[i] = m->handlers[i].seconds.Read();
        // Calls have no counter of their own. Taking the total from the same snapshot makes the
        // calls series equal the histogram's count within a scrape.
        c.calls[i] = c.seconds[i].count;
      }
      out.push_back(std::move(c));
    }
  }
  std::map<std::pair<std::string, std::string>, size_t> newest;
  // Later indexes overwrite earlier ones, and later means registered later. For blocks A, B, A the
  // map ends as A to 2 and B to 1; its size 2 differs from 3, so the loop below keeps indexes 1
  // and 2. The older A's counts are dropped, not added to the newer one's.
  for (size_t i = 0; i < out.size(); ++i) newest[{out[i].table, out[i].address}] = i;
  if (newest.size() == out.size()) return out;
  std::vector<Copy> unique;
  unique.reserve(newest.size());
  for (size_t i = 0; i < out.size(); ++i) {
    // The key is built from out[i] before that element is moved from, and no later pass looks at
    // it again.
    if (newest[{out[i].table, out[i].address}] == i) unique.push_back(std::move(out[i]));
  }
  return unique;
}

void appendUint(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, and the smallest int64_t takes 20 characters with its
  // sign, so 24 bytes are enough here and in appendInt and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}
void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}
// to_chars without a format gives the shortest text that reads back as the same double, whatever
// the locale: 0.0025 stays 0.0025, while 0.00005 becomes 5e-05.
void appendDouble(std::string& out, double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Help text runs to the end of its line, so a raw line feed would split it. Double quotes stay as
// they are, unlike in EscapeLabel.
std::string escapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Call it once per metric name, ahead of all samples of that name; the text format allows one HELP
// and one TYPE line per name.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += escapeHelp(help);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Label pairs, already escaped: {table="..",address=".."} plus extras.
struct Labels {
  std::string text;  // without braces
  // Returns an extended copy and leaves this set unchanged, so one connection's base labels can be
  // reused for several reasons or runtimes. Only the value is escaped; the key must already be a
  // valid label name.
  Labels with(std::string_view key, std::string_view value) const {
    Labels l{text};
    if (!l.text.empty()) l.text += ',';
    l.text += key;
    l.text += "=\"";
    l.text += EscapeLabel(value);
    l.text += '"';
    return l;
  }
};

// The series name and its labels, up to the value.
void sampleHead(std::string& out, std::string_view name, const Labels& l) {
  out += name;
  if (!l.text.empty()) {
    out += '{';
    out += l.text;
    out += '}';
  }
  out += ' ';
}
void sample(std::string& out, std::string_view name, const Labels& l, uint64_t v) {
  sampleHead(out, name, l);
  appendUint(out, v);
  out += '\n';
}
void sampleInt(std::string& out, std::string_view name, const Labels& l, int64_t v) {
  sampleHead(out, name, l);
  appendInt(out, v);
  out += '\n';
}

// Turns per-bucket counts into the running totals the format wants: buckets 2, 0, 3 are written as
// 2, 2, 5. The last bucket has no bound in kDurationBounds, so it is labelled +Inf and carries the
// total.
void histogram(std::string& out, std::string_view name, const Labels& l, const Histogram::Snapshot& h) {
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < Histogram::kBuckets; ++i) {
    cumulative += h.buckets[i];
    std::string le;
    if (i + 1 < Histogram::kBuckets) {
      appendDouble(le, kDurationBounds[i]);
    } else {
      le = "+Inf";
    }
    sample(out, bucket, l.with("le", le), cumulative);
  }
  // The count is the buckets' total, so the two always agree within one scrape.
  sampleHead(out, std::string(name) + "_sum", l);
  // Nanoseconds to seconds, the unit of the bounds: 1500000 becomes 0.0015.
  appendDouble(out, static_cast<double>(h.sum_ns) / 1e9);
  out += '\n';
  sample(out, std::string(name) + "_count", l, cumulative);
}

Labels connLabels(const Copy& c) { return Labels{}.with("table", c.table).with("address", c.address); }

}  // namespace

// ---- Histogram ----

void Histogram::Observe(std::chrono::nanoseconds d) {
  // Bounds are inclusive, as "le" requires. 3 ms is 0.003 s, which passes 0.0025 at index 5 and
  // stops at 0.005, index 6; exactly 2.5 ms stays in 5. 12 s passes all 16 bounds and lands in
  // index 16, the +Inf bucket.
  const double s = static_cast<double>(d.count()) / 1e9;
  size_t i = 0;
  while (i < kDurationBounds.size() && s > kDurationBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration is counted in the first bucket but adds nothing to the sum, since the cast
  // to unsigned would otherwise add a huge number. A scrape between the two adds sees the
  // observation without its time.
  sum_ns_.fetch_add(d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0, std::memory_order_relaxed);
}

uint64_t Histogram::Count() const {
  uint64_t n = 0;
  for (const auto& b : buckets_) n += b.load(std::memory_order_relaxed);
  return n;
}

// Derives the count from the bucket values just loaded instead of calling Count(), whose second
// round of loads could give a different total.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  for (size_t i = 0; i < kBuckets; ++i) {
    s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    s.count += s.buckets[i];
  }
  s.sum_ns = sum_ns_.load(std::memory_order_relaxed);
  return s;
}

// ---- connections ----

ConnectionMetrics::ConnectionMetrics(std::string table, std::string address,
                                     const std::atomic<int32_t>* state,
                                     std::chrono::seconds reconnect_interval)
    : table_(std::move(table)),
      address_(std::move(address)),
      state_(state),
      reconnect_(reconnect_interval),
      down_since_ns_(nowNs()) {}

// Restarts the down time that Connections() measures. The constructor sets the same field, so a
// block that has never connected is timed from its creation.
void ConnectionMetrics::Disconnected(Disconnect why) {
  disconnections[static_cast<size_t>(why)].Add();
  down_since_ns_.store(nowNs(), std::memory_order_relaxed);
}

// Once the erase is done under the lock, no snapshot can still hold the pointer, so the delete can
// run after the lock is released.
void Unregister::operator()(ConnectionMetrics* m) const {
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    std::erase(r.blocks, m);
  }
  delete m;
}

ConnectionHandle AddConnection(std::string table, std::string address,
                               const std::atomic<int32_t>* state,
                               std::chrono::seconds reconnect_interval) {
  // The handle owns the block before it is listed, and it is declared before the lock. If
  // push_back throws, the lock is released first, and the handle's deleter can then take the same
  // mutex without deadlocking.
  ConnectionHandle h(new ConnectionMetrics(std::move(table), std::move(address), state, reconnect_interval));
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  r.blocks.push_back(h.get());
  return h;
}

// The name must match byte for byte. The result points into the block, so it is valid only as long
// as the connection's handle.
HandlerStats* HandlerFor(ConnectionMetrics* m, std::string_view name) {
  if (m == nullptr) return nullptr;
  static const std::array<std::pair<std::string_view, Runtime>, kRuntimes> kByName = {{
      {"连接处理脚本", Runtime::kConnection},
      {"数据拆分脚本", Runtime::kSplit},
      {"数据处理脚本", Runtime::kParse},
      {"指令处理脚本", Runtime::kCommand},
      {"定时器脚本", Runtime::kTimer},
  }};
  for (const auto& [n, r] : kByName) {
    if (n == name) return &m->Handler(r);
  }
  return nullptr;
}

std::vector<ConnectionStatus> Connections() {
  const int64_t now = nowNs();
  std::vector<ConnectionStatus> out;
  for (Copy& c : snapshot()) {
    ConnectionStatus s;
    s.table = std::move(c.table);
    s.address = std::move(c.address);
    s.state = c.state;
    // now is read before the snapshot, so a connection lost in between has a later timestamp; the
    // clamp turns that negative time into zero. The value is also filled in for connected entries,
    // where it is the time since the last loss or since creation.
    s.down_for = std::chrono::nanoseconds(std::max<int64_t>(0, now - c.down_since_ns));
    s.reconnect_interval = c.reconnect;
    // With a reconnect interval of 10 s and the 5 s grace, a connecting client 12 s down is
    // healthy and one at 15 s is not. State 0 is never healthy.
    s.healthy = c.state == 2 || (c.state == 1 && s.down_for < c.reconnect + kReconnectGrace);
    out.push_back(std::move(s));
  }
  return out;
}

// ---- process ----

ProcessMetrics& Process() {
  static ProcessMetrics* p = new ProcessMetrics();  // never destroyed, like the registry
  return *p;
}

void ProcessMetrics::SetBroker(std::string_view type) {
  std::string t;
  // Lowercases ASCII letters only, independent of locale, so "MQTT" and "mqtt" give the same
  // label. The string is built before the lock is taken.
  for (char c : type) t += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::lock_guard lk(mu_);
  broker_ = std::move(t);
}

std::string ProcessMetrics::broker() const {
  std::lock_guard lk(mu_);
  return broker_;
}

// Replacing in place keeps the name unique, so Exposition writes one header for it. A scrape that
// has already copied the old function may still call it after this returns, so whatever it
// captured must remain valid that long.
void ProcessMetrics::SetGaugeFn(std::string name, std::string help, std::function<int64_t()> fn) {
  std::lock_guard lk(mu_);
  for (GaugeFn& g : gauge_fns_) {
    if (g.name == name) {
      g.help = std::move(help);
      g.fn = std::move(fn);
      return;
    }
  }
  gauge_fns_.push_back({std::move(name), std::move(help), std::move(fn)});
}

// A bare quote would end the label value early and a raw line feed would end the sample. One pass
// over the input means added backslashes are not escaped again: a"b becomes a\"b.
std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Exposition() {
  // One snapshot serves every per-connection family, so they all list the same connections even if
  // one is dropped meanwhile.
  const std::vector<Copy> conns = snapshot();
  std::string out;
  out.reserve(4096 + conns.size() * 6144);

  // Per connection.
  header(out, "tcd_connection_state", "gauge",
         "Connection state: 0 stopped, 1 connecting, 2 connected.");
  for (const Copy& c : conns) sampleInt(out, "tcd_connection_state", connLabels(c), c.state);

  struct Family {
    std::string_view name, help;
    // A pointer to member picks the field of Copy, so a plain per-connection counter needs just
    // one more row in the table below.
    uint64_t Copy::*field;
  };
  static const Family kCounters[] = {
      {"tcd_connection_attempts_total", "Connection attempts made.", &Copy::attempts},
      {"tcd_connections_total", "Connections established.", &Copy::connections},
      {"tcd_bytes_read_total", "Bytes read from the device server.", &Copy::bytes_read},
      {"tcd_bytes_written_total", "Bytes written to the device server.", &Copy::bytes_written},
      {"tcd_frames_total", "Frames cut out of the byte stream.", &Copy::frames},
      {"tcd_split_errors_total", "Split handler failures.", &Copy::split_errors},
      {"tcd_parse_errors_total", "Frames the parse handler failed on.", &Copy::parse_errors},
      {"tcd_points_written_total", "Point records accepted by the point pipeline.", &Copy::points_written},
      {"tcd_timer_runs_total", "Timer script runs.", &Copy::timer_runs},
  };
  // Families are the outer loop because the format wants all samples of one name together; looping
  // over connections first would scatter them.
  for (const Family& f : kCounters) {
    header(out, f.name, "counter", f.help);
    for (const Copy& c : conns) sample(out, f.name, connLabels(c), c.*f.field);
  }

  header(out, "tcd_disconnections_total", "counter", "Connection cycles ended, by reason.");
  for (const Copy& c : conns) {
    const Labels l = connLabels(c);
    for (size_t i = 0; i < kDisconnectReasons; ++i) {
      sample(out, "tcd_disconnections_total", l.with("reason", kDisconnectNames[i]), c.disconnections[i]);
    }
  }
  header(out, "tcd_commands_total", "counter", "Commands sent to a connection, by result.");
  for (const Copy& c : conns) {
    const Labels l = connLabels(c);
    // Index 0 is success and 1 is failure, as ConnectionMetrics::Command fills them.
    sample(out, "tcd_commands_total", l.with("result", "success"), c.commands[0]);
    sample(out, "tcd_commands_total", l.with("result", "failure"), c.commands[1]);
  }
  header(out, "tcd_handler_calls_total", "counter", "Handler calls, by runtime.");
  for (const Copy& c : conns) {
    const Labels l = connLabels(c);
    for (size_t i = 0; i < kRuntimes; ++i) {
      sample(out, "tcd_handler_calls_total", l.with("runtime", kRuntimeNames[i]), c.calls[i]);
    }
  }
  header(out, "tcd_handler_errors_total", "counter", "Handler calls that failed, by runtime.");
  for (const Copy& c : conns) {
    const Labels l = connLabels(c);
    for (size_t i = 0; i < kRuntimes; ++i) {
      sample(out, "tcd_handler_errors_total", l.with("runtime", kRuntimeNames[i]), c.errors[i]);
    }
  }
  header(out, "tcd_handler_duration_seconds", "histogram", "Handler call durations, by runtime.");
  for (const Copy& c : conns) {
    const Labels l = connLabels(c);
    for (size_t i = 0; i < kRuntimes; ++i) {
      // Runtimes that never ran (a table without timers) leave out their buckets.
      if (c.seconds[i].count == 0) continue;
      histogram(out, "tcd_handler_duration_seconds", l.with("runtime", kRuntimeNames[i]), c.seconds[i]);
    }
  }

  // Per process.
  ProcessMetrics& p = Process();
  const std::string broker = p.broker();
  const Labels bl = Labels{}.with("broker", broker);
  header(out, "tcd_points_published_total", "counter", "Point messages published, by broker.");
  sample(out, "tcd_points_published_total", bl, p.points_published.Get());
  header(out, "tcd_publish_failures_total", "counter", "Point publishes that failed, by broker.");
  sample(out, "tcd_publish_failures_total", bl, p.publish_failures.Get());
  header(out, "tcd_publish_duration_seconds", "histogram", "Point publish durations, by broker.");
  histogram(out, "tcd_publish_duration_seconds", bl, p.publish_seconds.Read());
  header(out, "tcd_broker_connected", "gauge", "Broker link: 1 up, 0 down, -1 no client.");
  sampleInt(out, "tcd_broker_connected", bl, p.broker_up.load(std::memory_order_relaxed));
  header(out, "tcd_manager_streams_open", "gauge", "Driver-manager streams open (7 when healthy).");
  sampleInt(out, "tcd_manager_streams_open", Labels{}, p.manager_streams.Get());
  header(out, "tcd_health_check_failures_total", "counter", "Driver-manager health-check failures, by reason.");
  // The index is the HealthFailure value, so the names must stay in the enum's order.
  for (size_t i = 0; i < kHealthFailureNames.size(); ++i) {
    sample(out, "tcd_health_check_failures_total", Labels{}.with("reason", kHealthFailureNames[i]),
           p.health_failures[i].Get());
  }
  header(out, "tcd_script_runtimes", "gauge", "Script runtimes alive.");
  sampleInt(out, "tcd_script_runtimes", Labels{}, p.runtimes.Get());

  // Gauges read at scrape time; their functions run outside the process lock.
  std::vector<std::pair<std::string, std::string>> names;
  std::vector<std::function<int64_t()>> fns;
  {
    // Copies the functions so that they run unlocked: one that is slow does not hold up SetBroker,
    // and one that calls back into Process() does not deadlock on mu_.
    std::lock_guard lk(p.mu_);
    for (const auto& g : p.gauge_fns_) {
      names.emplace_back(g.name, g.help);
      fns.push_back(g.fn);
    }
  }
  for (size_t i = 0; i < fns.size(); ++i) {
    header(out, names[i].first, "gauge", names[i].second);
    // An empty std::function would throw when called, so it is reported as 0.
    sampleInt(out, names[i].first, Labels{}, fns[i] ? fns[i]() : 0);
  }
  return out;
}

}  // namespace tcd::metrics
