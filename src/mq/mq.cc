#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "mq/config.h"
#include "mq/kafka/kafka.h"
#include "mq/mq.h"
#include "mq/mqtt/mqtt.h"
#include "mq/rabbit/rabbit.h"

namespace tcd::mq {

std::vector<std::string> SplitN(std::string_view topic, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // Like Go: split after each character, the last piece holding the rest.
    while (!topic.empty() && (n < 0 || static_cast<int>(out.size()) < n - 1)) {
      out.emplace_back(topic.substr(0, 1));
      topic.remove_prefix(1);
    }
    if (!topic.empty()) out.emplace_back(topic);
    return out;
  }
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t pos = topic.find(sep);
    if (pos == std::string_view::npos) break;
    out.emplace_back(topic.substr(0, pos));
    topic.remove_prefix(pos + sep.size());
  }
  out.emplace_back(topic);
  return out;
}

std::string Join(const std::vector<std::string>& elems, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += sep;
    out += elems[i];
  }
  return out;
}

Result<Client> NewMQ(const Config& cfg) {
  std::string type = cfg.Type;
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (type == "MQTT") return NewMQTTClient(cfg.MQTT);
  if (type == "RABBIT") return NewRabbitMQClient(cfg.Rabbit);
  if (type == "KAFKA") return NewKafkaClient(cfg.Kafka);
  return Error::New("未知mq类型");
}

namespace {

struct UnitOf {
  std::string_view name;
  uint64_t ns;
};
constexpr UnitOf kUnits[] = {{"ns", 1},
                             {"us", 1000},
                             {"\xC2\xB5s", 1000},  // U+00B5 micro sign
                             {"\xCE\xBCs", 1000},  // U+03BC Greek mu
                             {"ms", 1000000},
                             {"s", 1000000000ULL},
                             {"m", 60000000000ULL},
                             {"h", 3600000000000ULL}};

}  // namespace

void MQTTConfig::goFormat(std::string& out, const FmtSpec& s) const {
  FieldWriter(out, s)("Host", Host)("Port", Port)("Username", Username)("Password", Password)(
      "KeepAlive", KeepAlive)("ConnectTimeout", ConnectTimeout)("ProtocolVersion", ProtocolVersion);
}

void Config::goFormat(std::string& out, const FmtSpec& s) const {
  FieldWriter w(out, s);
  w("Type", Type)("Timeout", FormatDuration(Timeout))("MQTT", MQTT)("Rabbit", Rabbit);
  // The Kafka record prints itself once it knows how; until then field by field.
  [&](const auto& k) {
    using K = std::remove_cvref_t<decltype(k)>;
    if constexpr (fmt_detail::HasMemberGoFormat<K> || fmt_detail::HasFreeGoFormat<K>) {
      w("Kafka", k);
    } else {
      std::string kafka;
      FieldWriter(kafka, s)("Brokers", k.Brokers)("Version", k.Version)("GroupID", k.GroupID)(
          "ClientID", k.ClientID)("MaxOpenRequests", k.MaxOpenRequests)("Balancer", k.Balancer)(
          "Partition", k.Partition)("AutoCommit", k.AutoCommit);
      w("Kafka", kafka);
    }
  }(Kafka);
}

Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Errorf("time: invalid duration %q", std::string(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    size_t int_digits = i;
    size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t f = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      frac_digits = i - f;
    }
    if (int_digits == 0 && frac_digits == 0) return invalid();
    long double value = std::stold(std::string(s.substr(0, i)));
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    std::string_view unit = s.substr(0, u);
    if (unit.empty()) return Errorf("time: missing unit in duration %q", std::string(text));
    const UnitOf* found = nullptr;
    for (const auto& k : kUnits) {
      if (k.name == unit) found = &k;
    }
    if (found == nullptr) {
      return Errorf("time: unknown unit %q in duration %q", std::string(unit), std::string(text));
    }
    total += value * static_cast<long double>(found->ns);
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  return Duration(neg ? -ns : ns);
}

std::string FormatDuration(Duration d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  auto fraction = [](uint64_t value, int digits) {
    // value has `digits` decimals; trailing zeros dropped.
    std::string whole = std::to_string(value / static_cast<uint64_t>(std::pow(10, digits)));
    uint64_t frac = value % static_cast<uint64_t>(std::pow(10, digits));
    if (frac == 0) return whole;
    std::string f = std::to_string(frac);
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    return whole + "." + f;
  };
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = fraction(u, 3) + "\xC2\xB5s";
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t nanos = u % 1000000000ULL;
    uint64_t h = secs / 3600;
    uint64_t m = (secs / 60) % 60;
    std::string sec = fraction((secs % 60) * 1000000000ULL + nanos, 9) + "s";
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (secs >= 60) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace tcd::mq
