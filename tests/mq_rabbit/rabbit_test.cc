// Runs against the RabbitMQ broker of the test environment (TCD_AMQP_*): user svc/secret on vhost
// "svc" with the durable topic exchange "svc.events"; guest/guest on "/".
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/context.h"
#include "mq/rabbit/rabbit.h"

namespace tcd::mq {
namespace {

using namespace std::chrono_literals;

// Upper bound for each Inbox wait. A wait returns as soon as its condition holds, so a passing
// test does not spend this time.
constexpr auto kDeadline = 10s;
const char kExchange[] = "svc.events";

// A variable that is set but empty counts as unset, so exporting TCD_AMQP_VHOST as an empty string
// still gives "svc".
std::string env(const char* key, const char* def) {
  const char* v = std::getenv(key);
  return v != nullptr && *v != '\0' ? v : def;
}

// Leaves Exchange and Queue unset, so a test has to pass them through the context or fill them in
// itself. A port that is not a number makes std::stoi throw.
RabbitMQConfig svcConfig() {
  RabbitMQConfig c;
  c.Host = env("TCD_AMQP_HOST", "127.0.0.1");
  c.Port = std::stoi(env("TCD_AMQP_PORT", "5672"));
  c.Username = env("TCD_AMQP_USER", "svc");
  c.Password = env("TCD_AMQP_PASSWORD", "secret");
  c.VHost = env("TCD_AMQP_VHOST", "svc");
  return c;
}

/// A name no other test run uses; without dots, so it can also be one topic level.
std::string uniqueName(const std::string& tag) {
  // The counter is shared by all tags and separates names within one process; the pid separates
  // processes running at the same time. The first call with tag "q1" in process 4321 gives
  // "tcd_test_q1_4321_0".
  static std::atomic<int> n{0};
  return "tcd_test_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

// An empty argument leaves its key out of the context altogether instead of storing an empty
// string. The tests use this to publish without a queue and to provoke the "not found" errors.
Context withValues(const std::string& exchange, const std::string& queue) {
  Context ctx;
  if (!exchange.empty()) ctx = ctx.WithValue(ContextKey::Named("exchange"), exchange);
  if (!queue.empty()) ctx = ctx.WithValue(ContextKey::Named("queue"), queue);
  return ctx;
}

// One delivery as the handler received it: the full dotted topic, the same topic split into
// levels, and the payload.
struct Message {
  std::string topic;
  std::vector<std::string> topics;
  std::string payload;
};

/// Collects deliveries; tests wait on it with a deadline.
class Inbox {
 public:
  // The returned handler captures this, so the Inbox has to stay alive and in place for as long as
  // deliveries can come in. It runs outside the test's thread, hence the lock.
  Handler handler() {
    return [this](const std::string& t, const std::vector<std::string>& ts, const std::string& p) {
      {
        std::lock_guard lock(mu_);
        msgs_.push_back({t, ts, p});
      }
      // Notifying after the lock is released lets a woken waiter take the mutex at once.
      cv_.notify_all();
    };
  }
  // Counts all messages since construction, not new ones: after waitFor(1), the wait for one more
  // message is waitFor(2). Messages that came in before the call count as well. Returns false if
  // fewer than n are there when kDeadline runs out.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return msgs_.size() >= n; });
  }
  // Returns a copy, so a test can walk through it without the lock while further deliveries are
  // appended.
  std::vector<Message> messages() {
    std::lock_guard lock(mu_);
    return msgs_;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return msgs_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // In order of arrival and guarded by mu_. Nothing is ever removed, which is what lets waitFor
  // work with running totals.
  std::vector<Message> msgs_;
};

// The ASSERT macros need a void function, so a failed connection is recorded with EXPECT and then
// ends the whole test process: there is no Client to return.
Client connectOrDie(const RabbitMQConfig& cfg) {
  auto c = NewRabbitMQClient(cfg);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  if (!c.ok()) std::abort();
  return *c;
}

TEST(RabbitClientTest, PublishAndConsumeRoundTripInOrder) {
  Client c = connectOrDie(svcConfig());
  const std::string queue = uniqueName("roundtrip");
  const Context ctx = withValues(kExchange, queue);
  const std::vector<std::string> topic = {"logs", "p1", "debug"};
  Inbox inbox;
  // Subscribing comes before publishing because an exchange stores nothing for queues bound later.
  // The limit of 2 splits "logs.p1.debug" into "logs" and "p1.debug": the last part keeps the
  // rest, dots included.
  ASSERT_TRUE(c.mq->Consume(ctx, topic, 2, inbox.handler()).ok());

  constexpr int kCount = 50;
  for (int i = 0; i < kCount; ++i) {
    Error err = c.mq->Publish(ctx, topic, "m" + std::to_string(i));
    ASSERT_TRUE(err.ok()) << err.Text();
  }
  ASSERT_TRUE(inbox.waitFor(kCount));
  auto msgs = inbox.messages();
  // waitFor is satisfied by more than kCount messages, so the exact size is checked separately to
  // catch duplicates that have already arrived.
  ASSERT_EQ(msgs.size(), size_t(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(msgs[i].topic, "logs.p1.debug");
    EXPECT_EQ(msgs[i].topics, (std::vector<std::string>{"logs", "p1.debug"}));
    EXPECT_EQ(msgs[i].payload, "m" + std::to_string(i));
  }
  c.clean();
}

TEST(RabbitClientTest, UnSubscriptionStopsDeliveries) {
  Client c = connectOrDie(svcConfig());
  const std::vector<std::string> topic = {"logs", uniqueName("unsub"), "info"};
  Inbox first, second;
  // Both subscriptions use the same topic but different queues, so whatever is published later
  // could reach either one if the first were still active.
  ASSERT_TRUE(c.mq->Consume(withValues(kExchange, uniqueName("q1")), topic, -1, first.handler()).ok());
  ASSERT_TRUE(c.mq->Publish(withValues(kExchange, ""), topic, "before").ok());
  ASSERT_TRUE(first.waitFor(1));

  // The subscription is found by its topic alone; the context carries neither exchange nor queue.
  ASSERT_TRUE(c.mq->UnSubscription(Context(), topic).ok());
  ASSERT_TRUE(c.mq->Consume(withValues(kExchange, uniqueName("q2")), topic, -1, second.handler()).ok());
  // Two round trips through the second subscription: anything still routed to the first
  // subscription would have arrived by then.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(c.mq->Publish(withValues(kExchange, ""), topic, "after").ok());
    ASSERT_TRUE(second.waitFor(i));
  }
  // Just "before" may have arrived here; a count of 2 or 3 would mean that an "after" still
  // reached the removed subscription.
  EXPECT_EQ(first.size(), 1u);
  // Splitting with -1 keeps every level.
  EXPECT_EQ(second.messages()[0].topics.size(), 3u);
  c.clean();
}

// Two subscriptions share one client. The first handler is blocked on a mutex held by the test,
// and the second must still receive its message.
TEST(RabbitClientTest, SlowHandlerDelaysOnlyItsOwnSubscription) {
  Client c = connectOrDie(svcConfig());
  std::mutex gate;
  std::unique_lock hold(gate);  // the slow handler waits here until the test lets it go
  std::atomic<int> slow_calls{0};
  Inbox slow;
  const std::vector<std::string> slow_topic = {"slow", uniqueName("t")};
  const std::vector<std::string> fast_topic = {"fast", uniqueName("t")};
  ASSERT_TRUE(c.mq
                  ->Consume(withValues(kExchange, uniqueName("slow")), slow_topic, -1,
                            [&](const std::string& t, const std::vector<std::string>& ts,
                                const std::string& p) {
                              // Counted before the gate, so a handler that has started but is
                              // still blocked is visible to the test.
                              ++slow_calls;
                              { std::lock_guard wait(gate); }
                              // Recorded after the gate, so slow.waitFor(2) can succeed only once
                              // both calls have got past it.
                              slow.handler()(t, ts, p);
                            })
                  .ok());
  Inbox fast;
  ASSERT_TRUE(c.mq->Consume(withValues(kExchange, uniqueName("fast")), fast_topic, -1, fast.handler()).ok());
  ASSERT_TRUE(c.mq->Publish(withValues(kExchange, ""), slow_topic, "1").ok());
  ASSERT_TRUE(c.mq->Publish(withValues(kExchange, ""), slow_topic, "2").ok());
  ASSERT_TRUE(c.mq->Publish(withValues(kExchange, ""), fast_topic, "x").ok());
  // EXPECT lets the test go on to hold.unlock() after a failure. Returning here would destroy slow
  // and gate while the blocked handler still uses them.
  EXPECT_TRUE(fast.waitFor(1));
  // Zero is allowed because the first slow delivery may not have reached its handler yet. Two
  // would mean that the second was handed over before the first had finished.
  EXPECT_LE(slow_calls.load(), 1);
  hold.unlock();
  // A delivery is acknowledged once its handler returns; then the broker sends the next one.
  ASSERT_TRUE(slow.waitFor(2));
  EXPECT_EQ(slow.messages()[1].payload, "2");
  c.clean();
}

TEST(RabbitClientTest, DeliveriesWaitAtTheBrokerWhileTheHandlerIsBusy) {
  // The subscription holds at most one unacknowledged delivery, however much is published.
  Client c = connectOrDie(svcConfig());
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> started{0};
  Inbox done;
  const std::vector<std::string> topic = {"burst", uniqueName("t")};
  ASSERT_TRUE(c.mq
                  ->Consume(withValues(kExchange, uniqueName("burst")), topic, -1,
                            [&](const std::string& t, const std::vector<std::string>& ts,
                                const std::string& p) {
                              // Counts started calls, finished or not; done counts those that got
                              // past the gate.
                              ++started;
                              { std::lock_guard wait(gate); }
                              done.handler()(t, ts, p);
                            })
                  .ok());
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(c.mq->Publish(withValues(kExchange, ""), topic, std::to_string(i)).ok());
  }
  // All 200 publishes have returned by now with the gate still closed, so publishing does not
  // depend on the handler making progress, and at most one delivery may have started.
  EXPECT_LE(started.load(), 1);
  hold.unlock();
  ASSERT_TRUE(done.waitFor(kCount));
  auto msgs = done.messages();
  // The backlog has to come out in publishing order: payload "0" first and "199" last.
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(msgs[i].payload, std::to_string(i));
  c.clean();
}

TEST(RabbitClientTest, FailedPublishesEndOnlyThemselves) {
  // A value AMQP cannot carry, or an exchange the broker refuses, fails that publish; the
  // connection stays up and the next publish goes through.
  Client c = connectOrDie(svcConfig());
  const std::vector<std::string> topic = {"after", uniqueName("t")};
  Inbox inbox;
  ASSERT_TRUE(c.mq->Consume(withValues(kExchange, uniqueName("after")), topic, -1, inbox.handler()).ok());
  struct Case {
    std::string name;
    std::string exchange;
    std::vector<std::string> topic;
    // A part of the error text, not the whole of it; the check searches for it.
    std::string want;
  };
  // The first two cases exceed the 255-byte limit on AMQP short strings. The third is well-formed,
  // and it is the broker that turns it down.
  for (const auto& k : std::vector<Case>{
           {"routing key of 300 characters", kExchange, {std::string(300, 'k')}, "routing key longer than 255 bytes"},
           {"exchange name of 300 characters", std::string(300, 'e'), {"a"}, "exchange name longer than 255 bytes"},
           {"unknown exchange", uniqueName("nox"), {"a"}, "NOT_FOUND"},
       }) {
    SCOPED_TRACE(k.name);
    for (int round = 0; round < 2; ++round) {  // the same failure twice: nothing stays broken
      Error err = c.mq->Publish(withValues(k.exchange, ""), k.topic, "bad");
      ASSERT_TRUE(err.failed());
      EXPECT_NE(err.Text().find(k.want), std::string::npos) << err.Text();
      // The good publish directly after each refused one shows that the client is still usable. It
      // goes to the subscribed topic, whereas the bad ones never reach the inbox.
      ASSERT_TRUE(c.mq->Publish(withValues(kExchange, ""), topic, k.name).ok());
    }
  }
  // Three cases with two rounds each give six good messages.
  ASSERT_TRUE(inbox.waitFor(6));
  c.clean();
}

TEST(RabbitClientTest, ConcurrentPublishersAllArriveInOrderPerThread) {
  Client c = connectOrDie(svcConfig());
  constexpr int kThreads = 4, kEach = 250;
  const std::string base = uniqueName("mt");
  Inbox inbox;
  // "#" matches any number of levels, so one subscription receives base.0 to base.3 from all the
  // publishers.
  ASSERT_TRUE(c.mq->Consume(withValues(kExchange, uniqueName("mt")), {base, "#"}, -1, inbox.handler()).ok());
  std::atomic<int> failed{0};
  {
    // std::jthread joins in its destructor. The enclosing block therefore ends only when all
    // publishers are done, and the counter read after it is final.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (c.mq->Publish(withValues(kExchange, ""), {base, std::to_string(t)}, std::to_string(i)).failed()) {
            // An ASSERT inside a thread would only leave the lambda, so failures are counted here
            // and checked on the test's thread.
            ++failed;
          }
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(inbox.waitFor(kThreads * kEach));
  // next[t] is the number expected next from publisher t. Messages of different publishers may
  // interleave freely: 0 from thread 0, 0 from thread 1, then 1 from thread 0 passes.
  std::vector<int> next(kThreads, 0);
  for (const Message& m : inbox.messages()) {
    // Splitting with -1 makes the publisher's number the last level: base.2 gives 2. This relies
    // on uniqueName producing no dots.
    int t = std::stoi(m.topics.back());
    EXPECT_EQ(m.payload, std::to_string(next[t]++));  // one publisher's messages keep their order
  }
  c.clean();
}

TEST(RabbitClientTest, HandlerMayUnsubscribeAndPublish) {
  Client c = connectOrDie(svcConfig());
  const std::vector<std::string> topic = {"cmd", uniqueName("self")};
  const std::vector<std::string> reply = {"reply", uniqueName("self")};
  Inbox replies;
  // The reply subscription has to exist before the command is sent, or the handler's answer would
  // have no queue to go to.
  ASSERT_TRUE(c.mq->Consume(withValues(kExchange, uniqueName("reply")), reply, -1, replies.handler()).ok());
  MQ* mq = c.mq.get();
  ASSERT_TRUE(mq->Consume(withValues(kExchange, uniqueName("self")), topic, -1,
                          [&](const std::string&, const std::vector<std::string>&,
                              const std::string& payload) {
                            // Runs on the subscription's own task while the I/O thread may be
                            // reaping it.
                            (void)mq->UnSubscription(Context(), topic);
                            (void)mq->Publish(withValues(kExchange, ""), reply, payload);
                          })
                  .ok());
  ASSERT_TRUE(mq->Publish(withValues(kExchange, ""), topic, "done").ok());
  // The reply is published after UnSubscription returns, so its arrival shows that a handler can
  // remove its own subscription without blocking itself.
  ASSERT_TRUE(replies.waitFor(1));
  // The I/O thread keeps serving: another round trip still works.
  ASSERT_TRUE(mq->Publish(withValues(kExchange, ""), reply, "again").ok());
  ASSERT_TRUE(replies.waitFor(2));
  c.clean();
}

TEST(RabbitClientTest, MissingContextValuesWithoutConfiguredFallback) {
  Client c = connectOrDie(svcConfig());
  const std::vector<std::string> topic = {"logs", "p1", "debug"};
  struct Case {
    std::string name;
    std::string exchange, queue;
    bool consume;
    std::string want;
  };
  // The last case fixes the order of the checks: with both values absent, Consume reports the
  // queue, not the exchange.
  for (const auto& k : std::vector<Case>{
           {"publish without exchange", "", "q", false, "context exchange not found"},
           {"consume without queue", kExchange, "", true, "context queue not found"},
           {"consume without exchange", "", "q", true, "context exchange not found"},
           {"consume without either", "", "", true, "context queue not found"},
       }) {
    SCOPED_TRACE(k.name);
    const Context ctx = withValues(k.exchange, k.queue);
    Error err = k.consume ? c.mq->Consume(ctx, topic, -1, [](auto&, auto&, auto&) {})
                          : c.mq->Publish(ctx, topic, "x");
    EXPECT_EQ(err.Text(), k.want);
  }
  // A value of another type counts as missing.
  Error err = c.mq->Publish(Context().WithValue(ContextKey::Named("exchange"), 42), topic, "x");
  EXPECT_EQ(err.Text(), "context exchange not found");

  // Each failed call closes its channel: more failures than the broker allows channels, and the
  // connection still works afterwards.
  for (int i = 0; i < 2100; ++i) {
    ASSERT_EQ(c.mq->Publish(Context(), topic, "x").Text(), "context exchange not found");
  }
  EXPECT_TRUE(c.mq->Publish(withValues(kExchange, ""), topic, "x").ok());
  c.clean();
}

TEST(RabbitClientTest, ConfiguredExchangeAndQueueServeRequestsWithoutContextValues) {
  RabbitMQConfig cfg = svcConfig();
  cfg.Exchange = kExchange;
  cfg.Queue = uniqueName("configured");
  Client c = connectOrDie(cfg);
  const std::vector<std::string> topic = {"data", "p1", uniqueName("t"), "d1"};
  Inbox inbox;
  // The context is empty, so exchange and queue both come from the configuration. The limit of 4
  // equals the number of levels in the topic.
  ASSERT_TRUE(c.mq->Consume(Context(), topic, 4, inbox.handler()).ok());
  ASSERT_TRUE(c.mq->Publish(Context(), topic, "{\"a\":1}").ok());
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.messages()[0].payload, "{\"a\":1}");

  // A context value still wins over the configured exchange: an exchange that does not exist
  // makes the broker refuse the message, and that is reported, not lost silently.
  Error err = c.mq->Publish(withValues("tcd.no.such.exchange", ""), topic, "x");
  EXPECT_NE(err.Text().find("404"), std::string::npos) << err.Text();
  EXPECT_TRUE(c.mq->Publish(Context(), topic, "still works").ok());
  // The second message is "still works"; the refused "x" never counts.
  ASSERT_TRUE(inbox.waitFor(2));
  c.clean();
}

TEST(RabbitClientTest, EmptyVHostSelectsDefaultVirtualHost) {
  RabbitMQConfig cfg = svcConfig();
  cfg.Username = "guest";
  cfg.Password = "guest";
  cfg.VHost = "";  // guest may use "/" only
  Client c = connectOrDie(cfg);
  const std::vector<std::string> topic = {"logs", uniqueName("guest")};
  Inbox inbox;
  // amq.topic is a topic exchange that RabbitMQ declares in every virtual host, so this test needs
  // no exchange of its own on "/".
  ASSERT_TRUE(c.mq->Consume(withValues("amq.topic", uniqueName("guest")), topic, -1, inbox.handler()).ok());
  ASSERT_TRUE(c.mq->Publish(withValues("amq.topic", ""), topic, "hi").ok());
  ASSERT_TRUE(inbox.waitFor(1));
  c.clean();
}

TEST(RabbitClientTest, ConnectionFailuresAreReported) {
  RabbitMQConfig refused = svcConfig();
  refused.Port = 1;
  RabbitMQConfig bad_password = svcConfig();
  bad_password.Password = "wrong";
  // One configuration fails when connecting, the other at login. Both must yield an error with the
  // same prefix.
  for (const auto& cfg : {refused, bad_password}) {
    auto c = NewRabbitMQClient(cfg);
    ASSERT_FALSE(c.ok());
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with the prefix.
    EXPECT_EQ(c.error().Text().rfind("创建AMQP客户端错误: ", 0), 0u) << c.error().Text();
    EXPECT_EQ(c.error().Text().find("wrong"), std::string::npos);
  }
}

TEST(RabbitClientTest, OperationsAfterCleanFail) {
  Client c = connectOrDie(svcConfig());
  c.clean();
  c.clean();  // idempotent
  const std::vector<std::string> topic = {"logs"};
  // c.mq can still be called after clean(); the operations have to report an error instead of
  // crashing or waiting.
  EXPECT_TRUE(c.mq->Publish(withValues(kExchange, ""), topic, "x").failed());
  EXPECT_TRUE(c.mq->Consume(withValues(kExchange, "q"), topic, -1, [](auto&, auto&, auto&) {}).failed());
}

}  // namespace
}  // namespace tcd::mq
