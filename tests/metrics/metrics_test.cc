// The counters' registry and their text exposition: escaping, the life of a connection's block,
// histogram buckets, and the readiness view of the connections.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tcd::metrics {
namespace {

using namespace std::chrono_literals;

// The search resumes one character after each hit rather than after the whole needle, so
// overlapping occurrences count too.
size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(ExpositionTest, LabelValuesAreEscapedAsTheFormatRequires) {
  struct Case {
    std::string in, want;
  };
  // Each input character is escaped exactly once: in the last row a backslash, a quote and a
  // newline, three characters, become six, and the backslash added before the quote is not escaped
  // again. UTF-8 text passes through unchanged.
  for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                         {"a\"b", "a\\\"b"},
                                         {"back\\slash", "back\\\\slash"},
                                         {"two\nlines", "two\\nlines"},
                                         {"温度表", "温度表"},
                                         {"\\\"\n", "\\\\\\\"\\n"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeLabel(c.in), c.want);
  }
  // The block is given the address of this atomic, so it is declared first: locals are destroyed
  // in reverse order and the handle goes before the state it refers to. The other tests keep the
  // same order.
  std::atomic<int32_t> state{2};
  auto h = AddConnection("t\"1\\x\ny", "127.0.0.1:502", &state, 1s);
  const std::string text = Exposition();
  EXPECT_NE(text.find("tcd_connection_state{table=\"t\\\"1\\\\x\\ny\",address=\"127.0.0.1:502\"} 2\n"),
            std::string::npos)
      << text;
}

TEST(RegistryTest, ConnectionsLeaveWhenDroppedAndAReplacedOneShowsOnce) {
  std::atomic<int32_t> s1{1}, s2{2};
  // The value is left off, so counting this prefix finds the series whatever number follows it.
  const std::string series = "tcd_connections_total{table=\"reg\",address=\"10.0.0.1:1\"}";
  {
    auto old_block = AddConnection("reg", "10.0.0.1:1", &s1, 1s);
    old_block->Connected();
    auto new_block = AddConnection("reg", "10.0.0.1:1", &s2, 1s);
    // Three connects against one on the older block tell the outcomes apart: 3 means the newest
    // block was shown, 1 would be the older one and 4 a sum of both.
    for (int i = 0; i < 3; ++i) new_block->Connected();
    const std::string text = Exposition();
    // The newest block of the same table and address wins; no series twice.
    EXPECT_EQ(countOf(text, series), 1u) << text;
    EXPECT_NE(text.find(series + " 3\n"), std::string::npos) << text;
    EXPECT_EQ(countOf(text, "tcd_connection_state{table=\"reg\""), 1u);
  }
  // Both handles went out of scope with the block above. The search names only the table label, so
  // a leftover series of any metric would be found.
  EXPECT_EQ(Exposition().find("table=\"reg\""), std::string::npos);
}

TEST(RegistryTest, CountersWrittenWhileScrapingAreNeitherLostNorTorn) {
  std::atomic<int32_t> state{2};
  auto h = AddConnection("race", "10.0.0.2:1", &state, 1s);
  // Two writers with 200000 rounds each make 400000, the exact total expected of both the frame
  // counter and the handler's call count.
  constexpr int kThreads = 2, kPerThread = 200000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        h->frames.Add();
        h->Handler(Runtime::kParse).seconds.Observe(1us);
      }
    });
  }
  // The text is discarded because values read while the writers run cannot be predicted; these
  // calls only make reading overlap with writing.
  for (int i = 0; i < 20; ++i) (void)Exposition();  // scrapes meanwhile (bounded)
  // Joining before the last scrape makes every increment visible to it, so the totals can be
  // compared exactly.
  for (auto& w : writers) w.join();
  const std::string text = Exposition();
  const std::string want = "tcd_frames_total{table=\"race\",address=\"10.0.0.2:1\"} " +
                           std::to_string(kThreads * kPerThread) + "\n";
  EXPECT_NE(text.find(want), std::string::npos);
  EXPECT_NE(text.find("tcd_handler_duration_seconds_count{table=\"race\",address=\"10.0.0.2:1\","
                      "runtime=\"parse\"} " + std::to_string(kThreads * kPerThread)),
            std::string::npos);
}

TEST(HistogramTest, BucketsAreCumulativeAndTheCountIsTheirTotal) {
  Histogram h;
  h.Observe(30us);    // first bucket (<= 50 µs)
  h.Observe(50us);    // on the bound: the same bucket
  h.Observe(1ms);     // <= 0.001
  h.Observe(20s);     // beyond the last bound: +Inf only
  // Read gives each bucket's own count, not a running total: 2 in the first, 1 at index 4 and 1 in
  // the last make up the count of 4. The running totals appear only in the exposition text checked
  // below.
  auto s = h.Read();
  EXPECT_EQ(s.count, 4u);
  EXPECT_EQ(s.buckets[0], 2u);
  EXPECT_EQ(s.buckets[4], 1u);  // 0.001
  EXPECT_EQ(s.buckets[Histogram::kBuckets - 1], 1u);
  // In nanoseconds: 30,000 + 50,000 + 1,000,000 + 20,000,000,000 = 20,001,080,000.
  EXPECT_EQ(s.sum_ns, 20'001'080'000u);

  std::atomic<int32_t> state{2};
  auto c = AddConnection("hist", "10.0.0.3:1", &state, 1s);
  c->Handler(Runtime::kSplit).seconds.Observe(30us);
  c->Handler(Runtime::kSplit).seconds.Observe(20s);
  const std::string text = Exposition();
  // The closing brace is left off so that the bucket checks can append an le label and the count
  // check can close the set at once.
  const std::string l = "{table=\"hist\",address=\"10.0.0.3:1\",runtime=\"split\"";
  EXPECT_NE(text.find("tcd_handler_duration_seconds_bucket" + l + ",le=\"5e-05\"} 1\n"), std::string::npos) << text;
  // Bounds are written in seconds and the counts accumulate: the 30 µs call is in 5e-05 and still
  // the only one at 10, and the 20 s call joins it at +Inf, giving 2.
  EXPECT_NE(text.find("tcd_handler_duration_seconds_bucket" + l + ",le=\"10\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("tcd_handler_duration_seconds_bucket" + l + ",le=\"+Inf\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("tcd_handler_duration_seconds_count" + l + "} 2\n"), std::string::npos);
  // Runtimes without calls leave their buckets out.
  EXPECT_EQ(text.find("{table=\"hist\",address=\"10.0.0.3:1\",runtime=\"timer\",le="), std::string::npos);
}

TEST(ReadinessTest, ConnectionsAreHealthyWhenConnectedOrWithinTheirReconnectInterval) {
  struct Case {
    std::string name;
    int32_t state;
    bool healthy;
  };
  for (const auto& c : std::vector<Case>{{"connected", 2, true},
                                         {"connecting, just lost", 1, true},
                                         {"stopped (closed by a script)", 0, false}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int32_t> state{c.state};
    auto h = AddConnection("ready-" + c.name, "10.0.0.4:1", &state, 30s);
    // The loss is recorded just now, so the down time is close to zero against a 30 s interval and
    // the state value alone decides the three results.
    h->Disconnected(Disconnect::kEof);
    bool found = false;
    for (const ConnectionStatus& s : Connections()) {
      // Connections lists the blocks of the whole process, so others are skipped by name. The
      // found flag keeps the test from passing when the wanted entry is absent and the loop checks
      // nothing.
      if (s.table != "ready-" + c.name) continue;
      found = true;
      EXPECT_EQ(s.healthy, c.healthy);
      EXPECT_EQ(s.reconnect_interval, 30s);
    }
    EXPECT_TRUE(found);
  }
  // Interval 0 still has the grace; a connection lost longer ago than interval + grace is not
  // healthy (seen through the down time the block reports).
  std::atomic<int32_t> connecting{1};
  auto h = AddConnection("ready-grace", "10.0.0.4:2", &connecting, 0s);
  for (const ConnectionStatus& s : Connections()) {
    if (s.table == "ready-grace") {
      EXPECT_TRUE(s.healthy);
      EXPECT_LT(s.down_for, kReconnectGrace);
    }
  }
}

TEST(ProcessTest, HandlerNamesMapToRuntimesAndPublishesAreCounted) {
  std::atomic<int32_t> state{2};
  auto h = AddConnection("names", "10.0.0.5:1", &state, 1s);
  // Addresses are compared, so the lookup must return the block's own handler entry and not an
  // equal copy. An unknown name or a null block gives a null pointer.
  EXPECT_EQ(HandlerFor(h.get(), "数据处理脚本"), &h->Handler(Runtime::kParse));
  EXPECT_EQ(HandlerFor(h.get(), "数据拆分脚本"), &h->Handler(Runtime::kSplit));
  EXPECT_EQ(HandlerFor(h.get(), "定时器脚本"), &h->Handler(Runtime::kTimer));
  EXPECT_EQ(HandlerFor(h.get(), "unknown"), nullptr);
  EXPECT_EQ(HandlerFor(nullptr, "数据处理脚本"), nullptr);

  struct FakeErr {
    bool bad;
    bool ok() const { return !bad; }
    bool failed() const { return bad; }
  };
  ProcessMetrics& p = Process();
  p.SetBroker("MQTT");
  // These counters belong to the whole process and may already have been raised by other tests, so
  // only the growth from here is checked.
  const uint64_t ok0 = p.points_published.Get(), bad0 = p.publish_failures.Get();
  (void)p.TimedPublish([] { return FakeErr{false}; });
  (void)p.TimedPublish([] { return FakeErr{true}; });
  EXPECT_EQ(p.points_published.Get(), ok0 + 1);
  EXPECT_EQ(p.publish_failures.Get(), bad0 + 1);
  EXPECT_NE(Exposition().find("tcd_points_published_total{broker=\"mqtt\"}"), std::string::npos);
}

}  // namespace
}  // namespace tcd::metrics
