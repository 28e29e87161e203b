/*
 * Checks logging from the level question to the finished line. The DefaultLoggerTest cases install
 * a default logger through InitLogger, log through the free functions or through handles made by
 * WithContext, and mostly read back what was written and compare its members in order. The other
 * tests call the formatting functions directly, build a Logger by hand, or let a child process
 * exit. The default logger and the TZ variable belong to the whole process, so the fixture and
 * ZoneScope each put back what they found. A test must call init before it derives a handle or
 * collects fields, because the service and project fields come from the installed configuration.
 */
#include "log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "log/handler.h"
#include "log/rotating_file.h"
#include "log/test_util.h"

namespace tcd::logger {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::Keys;
using testing::Lines;
using testing::ParseMembers;
using testing::ReadAll;
using testing::TempDir;

// Points the default logger at a file for one test and puts the previous one back afterwards.
class DefaultLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Default(); }
  // Runs before the fixture's members are destroyed, so the default logger is already swapped back
  // while dir_ still exists.
  void TearDown() override { SetDefault(saved_); }

  // Level 4 is the info threshold, and an empty Syslog adds no fields. Repeated calls within one
  // test all name the same out.log.
  void init(std::string format, LogLevel level = 4, Syslog syslog = {}) {
    Config cfg;
    cfg.Level = level;
    cfg.Format = std::move(format);
    cfg.Output = "file";
    cfg.OutputFile = (dir_.path() / "out.log").string();
    cfg.Syslog = std::move(syslog);
    InitLogger(cfg);
  }
  // Reads the whole file again on each call, so the result grows as a test logs. Nothing is
  // flushed first: a record has to be in the file by the time its log call returns.
  std::vector<std::string> lines() const { return Lines(ReadAll(dir_.path() / "out.log")); }

  TempDir dir_;
  LoggerPtr saved_;
};

// Keeps order and duplicates, so comparing the result checks the position of each field as well as
// its presence.
std::vector<std::string> keysOf(const Fields& fields) {
  std::vector<std::string> out;
  for (const Field& f : fields) out.push_back(f.key);
  return out;
}

TEST(LevelTest, MapsLevelNumbersToThresholds) {
  struct Case {
    LogLevel level;
    Severity want;
  };
  // Numbers 0 to 2 share the error threshold and 5 is the only one that opens debug. Larger
  // numbers do not mean more output: 6 falls back to info, and so does the largest 32-bit value.
  for (const Case& c : std::vector<Case>{{0, Severity::kError},
                                         {1, Severity::kError},
                                         {2, Severity::kError},
                                         {3, Severity::kWarn},
                                         {4, Severity::kInfo},
                                         {5, Severity::kDebug},
                                         {6, Severity::kInfo},
                                         {100, Severity::kInfo},
                                         {UINT32_MAX, Severity::kInfo}}) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(SeverityOf(c.level), c.want);
  }
}

// Each thread keeps its own view of the default logger for the level question: replacing the
// logger (InitLogger, SetDefault) must reach a thread that asked before, at its next question.
TEST_F(DefaultLoggerTest, LevelQuestionFollowsEveryReplacementOnEveryThread) {
  init("json", 4);
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;       // Guarded by mu: the main thread's last step
  int answered = 0;   // Guarded by mu: the other thread's last answered step
  // Filled by the other thread while it holds mu; the main thread reads it only after join.
  std::vector<bool> answers;
  // Declared after the mutex, the condition variable and the answers it captures by reference, so
  // its joining destructor runs before they are destroyed.
  std::jthread other([&] {
    for (int want = 1; want <= 5; ++want) {
      std::unique_lock lock(mu);
      // The time limit turns a lost step into a failed test instead of a hang; the wait releases
      // mu so that the main thread can make its next change.
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return step >= want; })) return;
      answers.push_back(IsLevelEnabled(5));
      answered = want;
      cv.notify_all();
    }
  });
  // Runs one change and waits for the one answer that follows it. The change and the question both
  // happen under mu, so they never overlap, and each answer belongs to exactly one change.
  const auto next = [&](auto change) {
    std::unique_lock lock(mu);
    change();
    ++step;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answered == step; }));
  };
  // Holds the logger from the second step so that the fourth can install that very object again,
  // after another has taken its place.
  LoggerPtr debug_logger;
  next([] {});                                          // asked once: the thread holds its view
  next([&] { init("json", 5); debug_logger = Default(); });  // a new logger at debug
  next([&] { init("json", 4); });                       // another, at info
  next([&] { SetDefault(debug_logger); });              // the older one back
  next([] { SetLevel(4); });                            // the same logger, its level changed
  other.join();
  // The thresholds run info, debug, info, debug, info. The last step replaces no logger, so a
  // thread that noticed only a new object would still answer true there.
  EXPECT_EQ(answers, (std::vector<bool>{false, true, false, true, false}));
}

// A derived handle shares its level with the default logger instead of copying it. The handle is
// made at info, yet SetLevel(5) opens debug for it and SetLevel(0) closes warnings for it, so two
// of the five records are written.
TEST_F(DefaultLoggerTest, SetLevelReachesHandlesDerivedBefore) {
  init("json", 4);
  LoggerPtr derived = WithContext(NewModuleContext(Context(), "m"));
  derived->Debugf("hidden");
  EXPECT_FALSE(IsLevelEnabled(5));
  SetLevel(5);
  EXPECT_TRUE(IsLevelEnabled(5));
  EXPECT_TRUE(derived->IsLevelEnabled(5));
  derived->Debugf("shown %d", 1);
  SetLevel(0);
  derived->Warnf("hidden");
  Warnf("hidden");
  Errorf("still %s", "there");
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  // Every JSON record starts with time, level and msg, so index 1 is the level and index 2 the
  // message.
  EXPECT_EQ(ParseMembers(got[0])[2].second, "shown 1");
  EXPECT_EQ(ParseMembers(got[0])[1].second, "DEBUG");
  EXPECT_EQ(ParseMembers(got[1])[2].second, "still there");
}

// A logger with the plain format refuses debug even after SetLevel(5). The final check looks at
// the process default, so it relies on the fixture of the other tests having restored it.
TEST(StartupLoggerTest, PlainLinesAtInfoWhateverTheLevel) {
  TempDir dir;
  const auto path = dir.path() / "plain.log";
  auto handler =
      std::make_shared<Handler>(LineFormat::kPlain, std::make_shared<RotatingFileWriter>(path, 0, 0, 0));
  Logger l(handler, {}, {}, std::make_shared<LevelVar>(Severity::kInfo));
  l.SetLevel(5);
  EXPECT_FALSE(l.IsLevelEnabled(5));
  l.Debugf("hidden");
  l.WithContext(NewTableContext(Context(), "表 1"))->Infof("启动 %s", "ok");
  auto got = Lines(ReadAll(path));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )"
                                   R"(INFO 启动 ok table="表 1")"));
  // The process's own start-up default is this form on standard error.
  EXPECT_FALSE(Default()->IsLevelEnabled(5));
}

TEST_F(DefaultLoggerTest, SyslogGivesLogTypeServiceAndProject) {
  struct Case {
    std::string name;
    Syslog syslog;
    std::vector<std::string> want_keys;
    std::vector<std::string> want_values;
  };
  // The service name decides two fields at once: when it is set, logType carries a fixed text and
  // service the name; when it is empty, both are left out. The project id appears independently of
  // it.
  for (const Case& c : std::vector<Case>{
           {"both", {"a", "p"}, {"logType", "service", "projectId"}, {"__syslog__", "a", "p"}},
           {"no service", {"", "p"}, {"projectId"}, {"p"}},
           {"nothing", {"", ""}, {}, {}},
       }) {
    SCOPED_TRACE(c.name);
    init("json", 4, c.syslog);
    Fields f = WithContext(Context())->presetFields();
    EXPECT_EQ(keysOf(f), c.want_keys);
    std::vector<std::string> values;
    for (const Field& x : f) values.push_back(x.text);
    EXPECT_EQ(values, c.want_values);
    EXPECT_EQ(FromServiceContext(Context()), c.syslog.ServiceName);
  }
  // A project in the context wins over the syslog one.
  init("json", 4, {"a", "p"});
  EXPECT_EQ(FromProjectContext(NewProjectContext(Context(), "q")), "q");
  EXPECT_EQ(FromProjectContext(Context()), "p");
}

TEST_F(DefaultLoggerTest, FieldsComeInFixedOrder) {
  init("json", 4, {"svc", "proj"});
  SpanContext span;
  // One nonzero byte in each id pins byte order and zero padding: 0xab at index 15 must be the
  // last two of 32 hex digits, 0x01 at index 0 the first two of 16.
  span.TraceId[15] = 0xab;
  span.SpanId[0] = 0x01;
  // Built in an order different from the written one.
  Context ctx = NewDetailContext(Context(), "d");
  ctx = NewTableDataContext(ctx, "dev");
  ctx = NewFocusContext(ctx, 1);
  ctx = NewSuggestContext(ctx, "s");
  // The arguments are project, group, table and module. The project p2 has to win over the one
  // given to init.
  ctx = NewPGTMContext(ctx, "p2", "g", "t", "m");
  ctx = NewSpanContext(ctx, span);
  Fields f = CollectFields(ctx);
  // logType and service come from the configuration and the rest from the context. The indices
  // used below depend on this order: 5 is projectId and 9 is focus.
  EXPECT_THAT(keysOf(f), ElementsAre("traceId", "spanId", "logType", "service", "module",
                                     "projectId", "table", "group", "suggest", "focus",
                                     "tableData", "detail"));
  EXPECT_EQ(f[0].text, "000000000000000000000000000000ab");
  EXPECT_EQ(f[1].text, "0100000000000000");
  EXPECT_EQ(f[5].text, "p2");
  EXPECT_TRUE(f[9].is_number);

  Context tdm = NewTDMContext(Context(), "t", "dev", "m");
  EXPECT_EQ(FromTableContext(tdm), "t");
  EXPECT_EQ(FromTableDataContext(tdm), "dev");
  EXPECT_EQ(FromModuleContext(tdm), "m");
  // Without a span (or with an all-zero one) there are no tracing fields.
  EXPECT_EQ(keysOf(CollectFields(NewSpanContext(Context(), SpanContext{})))[0], "logType");
}

TEST_F(DefaultLoggerTest, FocusOnlyWhenPositive) {
  init("json");
  struct Case {
    Focus focus;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{0, false}, {-1, false}, {1, true}}) {
    SCOPED_TRACE(c.focus);
    LoggerPtr l = WithContext(NewFocusContext(Context(), c.focus));
    l->Infof("x");
    // The file still holds the records of earlier cases, so only the last line belongs to this
    // one.
    auto m = ParseMembers(lines().back());
    if (c.want) {
      ASSERT_EQ(m.size(), 4u);
      EXPECT_EQ(m[3].first, "focus");
      EXPECT_EQ(m[3].second, nlohmann::json(1));
      EXPECT_TRUE(m[3].second.is_number());
    } else {
      EXPECT_EQ(m.size(), 3u);
    }
  }
}

TEST_F(DefaultLoggerTest, ErrorContextRules) {
  // With an empty Syslog the key lists below hold nothing but what the context contributes.
  init("json", 4, {"", ""});
  Context base = NewModuleContext(Context(), "m");

  // Absent error: the context is unchanged.
  EXPECT_EQ(keysOf(CollectFields(NewErrorContext(base, Error()))), keysOf(CollectFields(base)));

  Error cause = Error::New("连接超时");
  // A notice keeps the text of its cause and carries the suggestion beside it, so the cause can
  // still be found by identity.
  Error notice = NewErrorFocusNotice("检查网络", cause);
  EXPECT_EQ(notice.Text(), "连接超时");
  EXPECT_TRUE(notice.Is(cause));
  ASSERT_NE(notice.As<LogError>(), nullptr);
  EXPECT_EQ(notice.As<LogError>()->Focus, 1);
  EXPECT_TRUE(notice.As<LogError>()->ERR.Is(cause));

  // A notice around an absent error still counts as a failure although its text is empty, so an
  // empty text does not mean success.
  Error empty_notice = NewErrorFocusNotice("s", Error());
  EXPECT_TRUE(empty_notice.failed());
  EXPECT_EQ(empty_notice.Text(), "");
  EXPECT_TRUE(empty_notice.As<LogError>()->ERR.ok());

  struct Case {
    std::string name;
    Error err;
    std::vector<std::string> want_keys;
  };
  // Suggestion and focus are taken only when the error itself is the notice: wrapping it once
  // leaves just the detail. An empty text writes no detail field at all.
  for (const Case& c : std::vector<Case>{
           {"plain error", Error::New("e"), {"module", "detail"}},
           {"notice", notice, {"module", "suggest", "focus", "detail"}},
           {"wrapped notice", Error::Wrap("外层: 连接超时", notice), {"module", "detail"}},
           {"notice without error", empty_notice, {"module", "suggest", "focus"}},
       }) {
    SCOPED_TRACE(c.name);
    Context ctx = NewErrorContext(base, c.err);
    EXPECT_EQ(keysOf(CollectFields(ctx)), c.want_keys);
    EXPECT_EQ(FromDetailContext(ctx), c.err.Text());
  }
  Context ctx = NewErrorContext(base, notice);
  EXPECT_EQ(FromSuggestContext(ctx), "检查网络");
  EXPECT_EQ(FromFocusContext(ctx), 1);
}

TEST_F(DefaultLoggerTest, JsonLineShape) {
  init("json", 4, {"svc", "proj"});
  LoggerPtr l = WithContext(NewModuleContext(Context(), "A"));
  // The handle carries module A and the call's context module B. Neither replaces the other; both
  // sets of fields are written, the handle's first.
  l->ErrorContext(NewErrorContext(NewModuleContext(Context(), "B"),
                                  NewErrorFocusNotice("检查<设备>", Error::New("断开 \"x\"\n"))),
                  "连接服务器: 设备表=%s. 第 %d 次", "t1", 3);
  Errorln("a", 1);
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  // UTF-8 stays UTF-8; <, > and & stay as they are.
  EXPECT_NE(got[0].find("连接服务器"), std::string::npos);
  EXPECT_NE(got[0].find("检查<设备>"), std::string::npos);
  auto m = ParseMembers(got[0]);
  // Fourteen members: three fixed ones, four from the handle and seven from the call. Repeated
  // keys must survive parsing, which is why the line is read as a list of members.
  EXPECT_THAT(Keys(m), ElementsAre("time", "level", "msg", "logType", "service", "module",
                                   "projectId", "logType", "service", "module", "projectId",
                                   "suggest", "focus", "detail"));
  // The fraction is optional and may not end in a zero.
  EXPECT_THAT(m[0].second.get<std::string>(),
              MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})"
                           R"((\.[0-9]*[1-9])?(Z|[+-][0-9]{2}:[0-9]{2}))"));
  EXPECT_EQ(m[1].second, "ERROR");
  EXPECT_EQ(m[2].second, "连接服务器: 设备表=t1. 第 3 次");
  EXPECT_EQ(m[5].second, "A");
  EXPECT_EQ(m[9].second, "B");
  EXPECT_EQ(m[12].second, nlohmann::json(1));
  EXPECT_EQ(m[13].second, "断开 \"x\"\n");

  auto m2 = ParseMembers(got[1]);
  EXPECT_EQ(m2[2].second, "a 1");
  // The service and project given to init are absent here: the free function adds no preset
  // fields, while a handle from WithContext does.
  EXPECT_EQ(m2.size(), 3u);
}

TEST_F(DefaultLoggerTest, TextLineShape) {
  init("text", 4, {"", "p"});
  // The empty group is left out. projectId is written twice because the call's context names no
  // project and falls back to the configured one, which is also p.
  WithContext(NewPGTMContext(Context(), "p", "", "表 1", "TCP客户端"))
      ->WarnContext(NewFocusContext(NewDetailContext(Context(), "a=b"), 1), "hello world");
  Infof("x");
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  // Unlike the JSON form, the text form has exactly three fraction digits.
  EXPECT_THAT(got[0],
              MatchesRegex(R"(time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3})"
                           R"((Z|[+-][0-9]{2}:[0-9]{2}) level=WARN msg="hello world" )"
                           R"(module=TCP客户端 projectId=p table="表 1" projectId=p focus=1 detail="a=b")"));
  EXPECT_THAT(got[1], ContainsRegex(R"( level=INFO msg=x$)"));
}

TEST(FormatTest, TextValueQuoting) {
  struct Case {
    std::string in, want;
  };
  // An empty value, a space, an equals sign, a quote or an unprintable character forces quotes; a
  // backslash alone does not. An invalid byte is shown as \xff, and the wide space U+3000 is
  // escaped although other non-ASCII text stays bare.
  for (const Case& c : std::vector<Case>{{"", R"("")"},
                                         {"abc", "abc"},
                                         {"中文", "中文"},
                                         {"a b", R"("a b")"},
                                         {"a=b", R"("a=b")"},
                                         {R"(say "hi")", R"("say \"hi\"")"},
                                         {"back\\slash", "back\\slash"},
                                         {"l1\nl2\t", R"("l1\nl2\t")"},
                                         {"\x01", R"("\x01")"},
                                         {"\xff", R"("\xff")"},
                                         {"\xe3\x80\x80", R"("\u3000")"}}) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendTextValue(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(FormatTest, JsonStringEscapes) {
  struct Case {
    std::string in, want;
  };
  // An invalid byte becomes the replacement character here, where the text form shows its hex
  // value. U+2028 is escaped even though JSON allows it raw.
  for (const Case& c : std::vector<Case>{{"中文", R"("中文")"},
                                         {R"(a"b\)", R"("a\"b\\")"},
                                         {"\n\r\t\x01", R"("\n\r\t\u0001")"},
                                         {"<&>", R"("<&>")"},
                                         {"\xff", R"("\ufffd")"},
                                         {"\xe2\x80\xa8", R"("\u2028")"}}) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(nlohmann::json::accept(out));
  }
}

// Sets TZ for one scope.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. The
    // comma keeps both assignments under the condition.
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  // Tells an unset TZ from an empty one, so the destructor can remove the variable instead of
  // leaving it empty.
  bool had_ = false;
};

TEST(FormatTest, Rfc3339Time) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(seconds(1700000000));
  struct Case {
    const char* tz;
    // The one-nanosecond row compiles only where the system clock's duration is as fine as a
    // nanosecond.
    system_clock::duration frac;
    int digits;
    std::string want;
  };
  // With -1 digits trailing zeros go, so 120 ms prints as .12 and a zero fraction vanishes; with 3
  // it prints as .120. POSIX zone strings count hours west of Greenwich, so CST-8 is +08:00 and
  // moves 22:13:20 to 06:13:20 the next day.
  for (const Case& c : std::vector<Case>{
           {"UTC0", milliseconds(120), -1, "2023-11-14T22:13:20.12Z"},
           {"UTC0", nanoseconds(1), -1, "2023-11-14T22:13:20.000000001Z"},
           {"UTC0", {}, -1, "2023-11-14T22:13:20Z"},
           {"UTC0", {}, 3, "2023-11-14T22:13:20.000Z"},
           {"CST-8", milliseconds(120), 3, "2023-11-15T06:13:20.120+08:00"},
           {"CST-8", microseconds(123456), 3, "2023-11-15T06:13:20.123+08:00"},
           {"<-0330>3:30", {}, -1, "2023-11-14T18:43:20-03:30"},
       }) {
    SCOPED_TRACE(c.want);
    ZoneScope zone(c.tz);
    EXPECT_EQ(FormatRfc3339(t + c.frac, c.digits), c.want);
  }
}

TEST_F(DefaultLoggerTest, OutputChoice) {
  struct Case {
    std::string output, file;
    bool to_stdout;
  };
  // Only stderr selects standard error. An empty or unknown output, and a file output without a
  // path, fall back to standard output.
  for (const Case& c : std::vector<Case>{{"file", "", true},
                                         {"stdout", "", true},
                                         {"", "", true},
                                         {"bogus", "", true},
                                         {"stderr", "", false}}) {
    SCOPED_TRACE(c.output);
    Config cfg;
    cfg.Output = c.output;
    cfg.OutputFile = c.file;
    cfg.Format = "json";
    InitLogger(cfg);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Infof("where %s", "am I");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    // The message must be in the chosen stream, and the other one must stay empty, so a record
    // written to both would fail.
    std::string& got = c.to_stdout ? out : err;
    EXPECT_NE(got.find(R"("msg":"where am I")"), std::string::npos) << got;
    EXPECT_THAT(c.to_stdout ? err : out, IsEmpty());
  }
}

TEST_F(DefaultLoggerTest, ConcurrentLinesNeverInterleave) {
  init("json");
  constexpr int kThreads = 4, kLines = 200;
  {
    // Leaving this block joins the threads, so all 800 records are written before the file is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Each thread's module is 300 copies of its own letter. A line mixed from two records
        // would fail to parse or have the wrong number or size of members.
        LoggerPtr l = WithContext(NewModuleContext(Context(), std::string(300, 'a' + t)));
        for (int i = 0; i < kLines; ++i) l->Infof("thread %d line %d", t, i);
      });
    }
  }
  auto got = lines();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : got) {
    auto m = ParseMembers(line);
    ASSERT_EQ(m.size(), 4u) << line;
    EXPECT_EQ(m[3].second.get<std::string>().size(), 300u);
  }
}

TEST(FatalTest, WritesRecordThenExitsWithStatusOne) {
  // In this style the child runs the test binary afresh instead of continuing from a fork, so it
  // starts with the start-up default logger, which writes plain lines to standard error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fatal record carries the ERROR label, and the process ends by a normal exit with status 1,
  // not by a signal.
  EXPECT_EXIT(Fatalf("致命 %d", 7), ::testing::ExitedWithCode(1), "ERROR 致命 7");
  EXPECT_EXIT(Default()->WithContext(NewModuleContext(Context(), "m"))->Fatalf("bye"),
              ::testing::ExitedWithCode(1), "ERROR bye module=m");
}

}  // namespace
}  // namespace tcd::logger
