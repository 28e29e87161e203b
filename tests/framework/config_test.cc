/*
 * Feeds YAML text, a stand-alone environment map and command-line arguments to LoadConfig, then
 * checks the typed Config, the Json tree or the failure that comes back. Many cases go through
 * load(), which writes the YAML to a scratch directory, points --config at it and returns all
 * three results together. Cases that need another file name, no file at all or a different
 * argument order build their own ConfigDir. InitConfig is run in death tests, because it ends the
 * process on failure. The last tests carry the loaded tree on into SettingsTree and read GroupID
 * while another thread replaces it.
 */
#include "framework/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tcd::framework {
namespace {

using namespace std::chrono_literals;

// A scratch directory holding a config.yaml (or nothing).
class ConfigDir {
 public:
  // A null name leaves the directory empty, which is how the "Not Found" cases are made. The
  // process id keeps test processes running side by side apart, and the counter does the same for
  // directories within one process.
  explicit ConfigDir(const std::string& yaml, const char* name = "config.yaml") {
    path_ = std::filesystem::temp_directory_path() /
            ("tcd-cfg-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before LoadConfig opens it.
    if (name != nullptr) std::ofstream(path_ / name) << yaml;
  }
  ~ConfigDir() {
    // With an error_code, a failed removal is reported in ec instead of thrown; an exception
    // leaving a destructor would end the test process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string flag() const { return "--config=" + path_.string(); }
  std::string path() const { return path_.string(); }

 private:
  // Shared by all instances and not atomic, so directories must be created from one thread at a
  // time.
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Builds the lookup that takes the place of the process environment. The lambda owns the map, so
// it stays valid after this function returns. Names are matched exactly, case included, and an
// unset name gives nullopt, which differs from a variable set to empty text.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// On success failure is empty. Tests check it before they look at cfg or tree.
struct Loaded {
  std::optional<LoadFailure> failure;
  Config cfg;
  Json tree;
};

// The directory is gone once this returns, so the results must not depend on the file. The
// --config flag is appended last: an args list ending in a bare "--project" would take it as that
// flag's value, so the missing-value case below does not use this helper.
Loaded load(const std::string& yaml, std::map<std::string, std::string> env,
            std::vector<std::string> args) {
  ConfigDir dir(yaml);
  args.push_back(dir.flag());
  Loaded out;
  out.failure = LoadConfig(args, envOf(std::move(env)), out.cfg, out.tree);
  return out;
}

TEST(ConfigTest, DefaultsOfTheKeyTable) {
  // Of the values checked below, Driver.ID is the one that comes from the file; the others must
  // appear although no source names their keys.
  auto l = load("driver:\n  id: d1\n  name: n1\n", {}, {});
  ASSERT_FALSE(l.failure) << l.failure->message << l.failure->text;
  const Config& c = l.cfg;
  EXPECT_EQ(c.Project, "default");
  EXPECT_EQ(c.ServiceID, "");
  EXPECT_EQ(c.Driver.ID, "d1");
  EXPECT_EQ(c.DriverGrpc.Host, "driver");
  EXPECT_EQ(c.DriverGrpc.Port, 9224);
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 10s);
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(c.DriverGrpc.WaitTime, 5s);
  EXPECT_EQ(c.DriverGrpc.Timeout, 600s);
  EXPECT_EQ(c.DriverGrpc.Limit, 100);
  EXPECT_EQ(c.Log.Level, 4u);
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Log.Output, "stdout");
  EXPECT_EQ(c.MQ.Type, "mqtt");
  EXPECT_EQ(c.MQ.Timeout, 60s);
  EXPECT_EQ(c.MQ.MQTT.Host, "mqtt");
  EXPECT_EQ(c.MQ.MQTT.Port, 1883);
  EXPECT_EQ(c.MQ.MQTT.Username, "admin");
  EXPECT_TRUE(c.MQ.MQTT.Password.empty());
  EXPECT_EQ(c.MQ.MQTT.KeepAlive, 60u);
  EXPECT_EQ(c.MQ.MQTT.ConnectTimeout, 20u);
  EXPECT_EQ(c.MQ.MQTT.ProtocolVersion, 4u);
  EXPECT_EQ(c.MQ.Rabbit.Host, "rabbit");
  EXPECT_EQ(c.MQ.Rabbit.Port, 5672);
  EXPECT_EQ(c.MQ.Kafka.Brokers, std::vector<std::string>{"kafka:9092"});
  EXPECT_FALSE(c.Pprof.Enable);
  EXPECT_EQ(c.Script.Timeout, 0s);
}

// Which source wins for a key: flag > environment > file > built-in default > flag default.
TEST(ConfigTest, PrecedenceOfTheSources) {
  struct Case {
    std::string name;
    std::string yaml;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    // Picks the one field a row is about and turns it into text, so that rows on different keys
    // fit one table.
    std::function<std::string(const Config&)> get;
    std::string want;
  };
  // project and groupId are also tried as flags below, while mq.type and driverGrpc.host get their
  // values from file, environment or default.
  auto project = [](const Config& c) { return c.Project; };
  auto type = [](const Config& c) { return c.MQ.Type; };
  auto host = [](const Config& c) { return c.DriverGrpc.Host; };
  auto group = [](const Config& c) { return c.GroupID.Get(); };
  // An environment name is the key path in upper case with its dots kept: MQ.TYPE sets mq.type,
  // while a variable named mq.type is ignored and the default mqtt stays. File keys match in any
  // case, so DriverGRPC with HOST fills DriverGrpc.Host. The quoted "007" must not pass through a
  // number, which would drop its zeros.
  for (const auto& c : std::vector<Case>{
           {"flag default", "", {}, {}, project, "default"},
           {"file over flag default", "project: f\n", {}, {}, project, "f"},
           {"env over file", "project: f\n", {{"PROJECT", "e"}}, {}, project, "e"},
           {"flag over env and file", "project: f\n", {{"PROJECT", "e"}}, {"--project=p"}, project, "p"},
           {"flag as next argument", "", {}, {"--project", "p2"}, project, "p2"},
           {"default", "", {}, {}, type, "mqtt"},
           {"file over default", "mq:\n  type: rabbit\n", {}, {}, type, "rabbit"},
           {"env over file", "mq:\n  type: mqtt\n", {{"MQ.TYPE", "kafka"}}, {}, type, "kafka"},
           {"env over default", "", {{"MQ.TYPE", "kafka"}}, {}, type, "kafka"},
           {"env needs the upper-case key", "", {{"mq.type", "kafka"}}, {}, type, "mqtt"},
           {"keys without regard to case", "DriverGRPC:\n  HOST: h1\n", {}, {}, host, "h1"},
           {"env of a mixed-case key", "", {{"DRIVERGRPC.HOST", "h2"}}, {}, host, "h2"},
           {"flag groupId", "groupId: g1\n", {{"GROUPID", "g2"}}, {"--groupId=g3"}, group, "g3"},
           {"quoted text stays text", "project: \"007\"\n", {}, {}, project, "007"},
       }) {
    // Names the row in a failure message. A failed ASSERT_FALSE leaves the whole test, so later
    // rows would not run, whereas a failed EXPECT_EQ lets the loop go on.
    SCOPED_TRACE(c.name);
    auto l = load(c.yaml, c.env, c.args);
    ASSERT_FALSE(l.failure) << l.failure->message << l.failure->text;
    EXPECT_EQ(c.get(l.cfg), c.want);
  }
}

TEST(ConfigTest, DecodesDurationsListsAndNumbersFromText) {
  // Conversion runs both ways: the quoted "9000" becomes the integer Port, and the bare 6060
  // becomes the text Pprof.Port.
  auto l = load(
      "driverGrpc:\n  waitTime: 7s\n  port: \"9000\"\n  health:\n    retry: 5\n"
      "mq:\n  kafka:\n    brokers: [k1:1, k2:2]\n    partition: 3\n"
      "pprof:\n  enable: true\n  port: 6060\nscript:\n  timeout: 1.5s\n",
      {{"MQ.TIMEOUT", "2m"}, {"LOG.LEVEL", "5"}}, {});
  ASSERT_FALSE(l.failure) << l.failure->message << l.failure->text;
  EXPECT_EQ(l.cfg.DriverGrpc.WaitTime, 7s);
  EXPECT_EQ(l.cfg.DriverGrpc.Port, 9000);
  EXPECT_EQ(l.cfg.DriverGrpc.Health.Retry, 5);
  EXPECT_EQ(l.cfg.MQ.Timeout, 120s);
  EXPECT_EQ(l.cfg.Log.Level, 5u);
  // In YAML a colon with no space after it is part of the text, so k1:1 is one string and not a
  // nested map.
  EXPECT_EQ(l.cfg.MQ.Kafka.Brokers, (std::vector<std::string>{"k1:1", "k2:2"}));
  EXPECT_EQ(l.cfg.MQ.Kafka.Partition, std::optional<int32_t>(3));
  EXPECT_TRUE(l.cfg.Pprof.Enable);
  EXPECT_EQ(l.cfg.Pprof.Port, "6060");
  // The fraction has to survive: 1.5s is 1500ms, not a whole second.
  EXPECT_EQ(l.cfg.Script.Timeout, 1500ms);

  // A list may come as one comma-separated text (here from the environment).
  auto c = load("", {{"MQ.KAFKA.BROKERS", "a:1,b:2"}}, {});
  ASSERT_FALSE(c.failure);
  EXPECT_EQ(c.cfg.MQ.Kafka.Brokers, (std::vector<std::string>{"a:1", "b:2"}));
}

// Twelve levels of nine aliases each: about 500 bytes that name 9^12 values.
std::string aliasBomb() {
  // The innermost list holds plain values; each later level holds only aliases, so the text stays
  // small while the expanded size grows ninefold per level.
  std::string y = "a: &l0 [x, x, x, x, x, x, x, x, x]\n";
  // Levels are written from low to high because YAML requires an anchor to appear before its
  // aliases. For i = 1 the line is "l1: &l1 [*l0, *l0, ...]" with nine aliases.
  for (int i = 1; i <= 12; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    y += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    // Starts at 1 because the first alias is already in the line; the eight added here make nine.
    for (int k = 1; k < 9; ++k) y += ", " + prev;
    y += "]\n";
  }
  return y;
}

// Plain scalars of any length are read without recursion (a regex would overflow the stack).
TEST(ConfigTest, LongPlainScalarsAreRead) {
  // The digits look like a number far beyond 64 bits, yet ServiceID is text and must return every
  // one of them. The "extra" key does the same for a long fraction, where loading without failure
  // is enough.
  const std::string digits(300000, '7');
  ConfigDir dir("serviceId: " + digits + "\nextra: 1." + std::string(300000, '5') + "\n");
  Config cfg;
  Json tree;
  auto f = LoadConfig({dir.flag()}, envOf({}), cfg, tree);
  ASSERT_FALSE(f) << f->text;
  EXPECT_EQ(cfg.ServiceID, digits);
}

// Separates the stages by message and exit code: reading the file and decoding its values both end
// with 1, a bad command line ends with 2.
TEST(ConfigTest, FailuresNameTheirStage) {
  struct Case {
    std::string name;
    std::string yaml;
    // Passed on as the ConfigDir name, so null means that no file is written.
    const char* file;
    std::vector<std::string> args;
    std::string message;
    // Needs to occur only somewhere in the failure text, whereas message is compared whole.
    std::string text_part;
    int exit_code;
  };
  // Both alias rows must fail with the reading message, before any key is decoded. The first grows
  // too large when expanded; in the second, *b stands inside the map that &b names, so expanding
  // it would nest forever.
  for (const auto& c : std::vector<Case>{
           {"no file", "", nullptr, {}, "读取配置错误,", "Not Found", 1},
           {"json is not yaml's name", "{}", "config.json", {}, "读取配置错误,", "Not Found", 1},
           {"malformed yaml", "mq: [unclosed\n", "config.yaml", {}, "读取配置错误,", "", 1},
           {"not a map", "- a\n- b\n", "config.yaml", {}, "读取配置错误,", "", 1},
           {"duration of the wrong kind", "mq:\n  timeout: soon\n", "config.yaml", {}, "配置解析错误: ",
            "mq.timeout", 1},
           {"duration as a list", "driverGrpc:\n  timeout: [1]\n", "config.yaml", {}, "配置解析错误: ",
            "driverGrpc.timeout", 1},
           {"number from bad text", "driverGrpc:\n  port: abc\n", "config.yaml", {}, "配置解析错误: ",
            "driverGrpc.port", 1},
           {"section that is not a map", "mq: mqtt\n", "config.yaml", {}, "配置解析错误: ", "'mq'", 1},
           {"aliases expanding without end", aliasBomb(), "config.yaml", {}, "读取配置错误,",
            "once aliases are expanded", 1},
           {"alias inside its own anchor", "base: &b\n  host: h\n  port: *b\n", "config.yaml", {},
            "读取配置错误,", "nesting deeper than", 1},
           {"unknown flag", "", "config.yaml", {"--nope=1"}, "", "unknown flag: --nope", 2},
           {"one-letter flag", "", "config.yaml", {"-p"}, "", "unknown shorthand flag", 2},
           {"flag without value", "", "config.yaml", {"--project"}, "", "flag needs an argument", 2},
       }) {
    SCOPED_TRACE(c.name);
    ConfigDir dir(c.yaml, c.file);
    // The directory flag goes first so that a row's own arguments come last. Only then does
    // "--project" have nothing after it and fail for want of a value.
    std::vector<std::string> args = {dir.flag()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Config cfg;
    Json tree;
    auto f = LoadConfig(args, envOf({}), cfg, tree);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, c.message);
    EXPECT_NE(f->text.find(c.text_part), std::string::npos) << f->text;
    EXPECT_EQ(f->exit_code, c.exit_code);
    // Compares two booleans: usage text must be present for command-line errors and absent for
    // configuration errors.
    EXPECT_EQ(!f->usage.empty(), c.exit_code == 2);
  }
}

// Numbers and durations as users write them: in the file (YAML) and in the environment (text).
TEST(ConfigTest, NumbersAndDurationsAsWrittenOrRefusedNamingTheKey) {
  struct Case {
    std::string name;
    std::string yaml;
    std::map<std::string, std::string> env;
    std::function<std::string(const Config&)> got;  // for accepted values
    std::string want;                               // value, or the error text part
    bool ok;
  };
  auto keep_alive = [](const Config& c) { return std::to_string(c.MQ.MQTT.KeepAlive); };
  auto port = [](const Config& c) { return std::to_string(c.DriverGrpc.Port); };
  auto level = [](const Config& c) { return std::to_string(c.Log.Level); };
  // Durations are compared in their printed form, so an input of 2m is expected back as 2m0s.
  auto wait = [](const Config& c) { return FormatDuration(c.DriverGrpc.WaitTime); };
  auto script = [](const Config& c) { return FormatDuration(c.Script.Timeout); };
  auto per_isolate = [](const Config& c) { return std::to_string(c.Script.ConnectionsPerIsolate); };
  // Begins with a space because rows put the key and number before it, giving
  // "'driverGrpc.waitTime' 5 has no unit; ...".
  const std::string no_unit = " has no unit; write a duration with its unit, such as \"5s\"";
  // Hex 0x2400 is 2*4096 + 4*256 = 9216, while the text "0900" is read as decimal 900, not octal.
  // 4294967296 is one more than 32 unsigned bits hold. An integer too large for 64 bits is
  // reported as 1e+20. Zero is the one duration accepted without a unit, being the same in every
  // unit. The rows with 65 and 1ms are well formed and fail on the limits of their keys.
  for (const auto& c : std::vector<Case>{
           {"integer into an unsigned key", "mq: {mqtt: {keepAlive: 30}}", {}, keep_alive, "30", true},
           {"text into an unsigned key", "", {{"MQ.MQTT.KEEPALIVE", "45"}}, keep_alive, "45", true},
           {"hex integer", "driverGrpc: {port: 0x2400}", {}, port, "9216", true},
           {"decimal text with a leading zero", "", {{"DRIVERGRPC.PORT", "0900"}}, port, "900", true},
           {"unsigned key below zero", "mq: {mqtt: {keepAlive: -1}}", {}, keep_alive,
            "'mq.mqtt.keepAlive' -1 does not fit: expected a whole number from 0 to 4294967295", false},
           {"signed key past its range", "driverGrpc: {port: 4294967296}", {}, port,
            "'driverGrpc.port' 4294967296 does not fit: expected a whole number from -2147483648 to "
            "2147483647",
            false},
           {"past 64 bits", "log: {level: 99999999999999999999}", {}, level,
            "'log.level' 1e+20 does not fit", false},
           {"fraction", "driverGrpc: {port: 1.5}", {}, port, "'driverGrpc.port' 1.5 does not fit", false},
           {"words", "", {{"LOG.LEVEL", "debug"}}, level, "'log.level' cannot parse \"debug\" as a whole number",
            false},
           {"a flag is not a number", "driverGrpc: {port: true}", {}, port,
            "'driverGrpc.port' expected a whole number, got 'bool'", false},
           {"duration with unit", "driverGrpc: {waitTime: 250ms}", {}, wait, "250ms", true},
           {"duration from the environment", "", {{"DRIVERGRPC.WAITTIME", "2m"}}, wait, "2m0s", true},
           {"zero without unit", "script: {timeout: 0}", {}, script, "0s", true},
           {"bare number", "driverGrpc: {waitTime: 5}", {}, wait, "'driverGrpc.waitTime' 5" + no_unit, false},
           {"bare number from the environment", "", {{"SCRIPT.TIMEOUT", "10"}}, script,
            "'script.timeout' 10" + no_unit, false},
           {"negative duration", "script: {timeout: -1s}", {}, script, "'script.timeout' -1s is negative", false},
           {"connections per isolate", "script: {connectionsPerIsolate: 32}", {}, per_isolate, "32", true},
           {"connections per isolate past the most", "", {{"SCRIPT.CONNECTIONSPERISOLATE", "65"}}, per_isolate,
            "'script.connectionsPerIsolate' 65 is out of range: 1 to 64 (0: the default)", false},
           {"wait too short to pace the loops", "driverGrpc: {waitTime: 1ms}", {}, wait,
            "'driverGrpc.waitTime' 1ms is too short: at least 100ms", false},
       }) {
    SCOPED_TRACE(c.name);
    auto l = load(c.yaml, c.env, {});
    if (c.ok) {
      ASSERT_FALSE(l.failure) << l.failure->text;
      EXPECT_EQ(c.got(l.cfg), c.want);
    } else {
      ASSERT_TRUE(l.failure);
      EXPECT_EQ(l.failure->message, "配置解析错误: ");
      // The key is named in its configured spelling even when the value came from the environment:
      // LOG.LEVEL is reported as 'log.level'.
      EXPECT_NE(l.failure->text.find(c.want), std::string::npos) << l.failure->text;
    }
  }
}

// The tree other sections are decoded from (grpcClient, etcd) holds numbers as a JSON parser
// would: non-negative integers unsigned. Environment text takes the kind of the value it
// replaces only when it reads back unchanged, so ids and passwords keep every character.
TEST(ConfigTest, TreeKeepsNumbersUnsignedAndEnvironmentTextTyped) {
  // Limit "200" reads back as the same text, so it replaces 100 as a number. As a number "012345"
  // would read back as 12345 and lose its zero, so ak turns from a number into text. "true"
  // replaces a boolean and stays one.
  auto l = load(
      "grpcClient:\n  timeout: 120\n  limit: 100\n  ak: 12345\n  debug: false\n"
      "etcd:\n  endpoints: [a:1]\n",
      {{"GRPCCLIENT.LIMIT", "200"},
       {"GRPCCLIENT.AK", "012345"},
       {"GRPCCLIENT.DEBUG", "true"},
       {"ETCD.ENDPOINTS", "127.0.0.1:2379,127.0.0.2:2379"}},
      {});
  ASSERT_FALSE(l.failure) << l.failure->text;
  // Keys in the tree are lower case whatever the file wrote, so grpcClient is looked up as
  // grpcclient.
  const Json& g = l.tree["grpcclient"];
  EXPECT_TRUE(g["timeout"].is_number_unsigned()) << g.dump();
  EXPECT_EQ(g["timeout"], 120u);
  EXPECT_TRUE(g["limit"].is_number_unsigned()) << g.dump();
  EXPECT_EQ(g["limit"], 200u);
  EXPECT_EQ(g["ak"], "012345");
  EXPECT_EQ(g["debug"], true);
  // The tree keeps the comma-separated text as it came; unlike Brokers in Config, it is not split
  // into a list here.
  EXPECT_EQ(l.tree["etcd"]["endpoints"], "127.0.0.1:2379,127.0.0.2:2379");
  EXPECT_TRUE(load("x: -5\n", {}, {}).tree["x"].is_number_integer());
}

// Runs InitConfig on a command line (for the death tests).
void runInit(std::vector<std::string> args) {
  // The pointers refer to the strings in args, which is taken by value so that they are writable
  // and live through the call. The closing null follows the C rule for argv and is not counted in
  // the size passed on.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  InitConfig(static_cast<int>(args.size()), argv.data());
}

TEST(ConfigDeathTest, StopsWithTheDatedMessageAndStatusOne) {
  // In this style the child process runs the test again from its start up to the tested statement.
  // It therefore makes its own scratch directories, and the process id in their names keeps them
  // apart from the parent's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ConfigDir empty("", nullptr);
  std::string flag = empty.flag();
  EXPECT_EXIT(
      runInit({"driver", flag}),
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 读取配置错误, Config File \"config\" Not Found");
  // Two bad values in one file: the report must list both, so decoding may not stop at the first.
  ConfigDir bad("mq:\n  timeout: 10\n  mqtt:\n    port: x\n");
  flag = bad.flag();
  EXPECT_EXIT(
      runInit({"driver", flag}),
      ::testing::ExitedWithCode(1),
      " 配置解析错误:  2 error\\(s\\) decoding:\n\n"
      "\\* 'mq.timeout' 10 has no unit; write a duration with its unit, such as \"5s\"\n"
      "\\* 'mq.mqtt.port' cannot parse \"x\" as a whole number");
  // No --config is given, so the unknown flag has to be what ends the process, with status 2 and
  // the usage text.
  EXPECT_EXIT(
      runInit({"driver", "--bogus"}),
      ::testing::ExitedWithCode(2), "unknown flag: --bogus.*Usage:.*--serviceId");
}

TEST(ConfigTest, SettingsTreeIsSharedCaseInsensitiveAndPrintsSecretsMasked) {
  auto l = load(
      "Etcd:\n  Endpoints: [127.0.0.1:2379]\n  Password: hunter2\n"
      "grpcClient:\n  ak: id1\n  sk: topsecret\nmq:\n  mqtt:\n    password: mqttpw\n",
      {}, {"--serviceId=s1"});
  ASSERT_FALSE(l.failure);
  // Loaded from the same tree LoadConfig filled. Lookups take a dotted path in any case, and
  // "serviceid" finds s1 because flag values are in the tree too.
  SettingsTree s;
  s.Reset(l.tree);
  auto etcd = s.Get("ETCD");
  ASSERT_TRUE(etcd);
  EXPECT_EQ((*etcd)["endpoints"][0], "127.0.0.1:2379");
  EXPECT_EQ(s.Get("grpcclient.ak"), Json("id1"));
  EXPECT_EQ(s.Get("serviceid"), Json("s1"));
  EXPECT_FALSE(s.Get("nothing.here"));

  // Merged keys follow the same rule at every depth: App, API and AK are found as app.api.ak.
  ASSERT_TRUE(s.Merge(Json{{"App", {{"API", {{"AK", "x"}}}}}}).ok());
  EXPECT_EQ(s.Get("app.api.ak"), Json("x"));
  // The top level of a merge must be a map, so a list is refused.
  EXPECT_TRUE(s.Merge(Json::array()).failed());

  std::string printed = Sprintf("%+v", s);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(printed.rfind("map[", 0), 0u) << printed;
  // One secret from each section that has one; password and sk values are hidden, while ak is
  // printed as it is.
  for (const char* secret : {"hunter2", "topsecret", "mqttpw"}) {
    EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
  }
  EXPECT_NE(printed.find("ak:id1"), std::string::npos) << printed;

  std::string record = Sprintf("%+v", l.cfg);
  EXPECT_EQ(record.find("mqttpw"), std::string::npos) << record;
  EXPECT_NE(record.find("Password:******"), std::string::npos) << record;
  // The file sets only mqtt.password under mq, so this is the default of 60s in printed form.
  EXPECT_NE(record.find("Timeout:1m0s"), std::string::npos) << record;
  // Masking affects printing alone; reveal() still gives the real text.
  EXPECT_EQ(l.cfg.MQ.MQTT.Password.reveal(), "mqttpw");
}

TEST(ConfigTest, GroupIdIsReadAndReplacedWhole) {
  Config c;
  // Set before the writer starts, so that even the first read finds one of the two expected
  // values.
  c.GroupID.Set(std::string(64, 'a'));
  std::atomic<bool> torn{false};
  {
    // The jthread joins at the end of this block, so the writer has finished before torn is
    // checked and before c is destroyed.
    std::jthread writer([&] {
      for (int i = 0; i < 20000; ++i) c.GroupID.Set(std::string(64, i % 2 ? 'b' : 'a'));
    });
    for (int i = 0; i < 20000; ++i) {
      std::string g = c.GroupID.Get();
      // A read that overlapped a write would show mixed letters or another length. Reads may
      // return either value, since the order between the threads is not fixed.
      if (g != std::string(64, 'a') && g != std::string(64, 'b')) torn = true;
    }
  }
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace tcd::framework
