#pragma once
// Captures the default logger's records for a test (JSON lines, debug level unless told), and
// lets the test wait for a message. Restores the previous default logger when it goes.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/handler.h"
#include "log/logger.h"

namespace tcd::testing {

class LogCapture {
 public:
  using Ms = std::chrono::milliseconds;
  struct Record {
    std::string level;
    std::string msg;
    nlohmann::json fields;  // the whole line
  };

  explicit LogCapture(logger::Severity level = logger::Severity::kDebug)
      : saved_(logger::Default()), sink_(std::make_shared<Sink>()) {
    auto handler = std::make_shared<logger::Handler>(logger::LineFormat::kJson, sink_);
    logger::SetDefault(std::make_shared<logger::Logger>(handler, logger::Fields{}, logger::Syslog{},
                                                        std::make_shared<logger::LevelVar>(level)));
  }
  ~LogCapture() { logger::SetDefault(saved_); }

  std::vector<Record> records() const {
    std::lock_guard lk(sink_->mu);
    return sink_->records;
  }
  /// Records whose message contains `part`.
  std::vector<Record> find(std::string_view part) const {
    std::vector<Record> out;
    for (auto& r : records()) {
      if (r.msg.find(part) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  size_t count(std::string_view part) const { return find(part).size(); }
  /// Waits until at least `n` messages contain `part`.
  bool WaitFor(std::string_view part, size_t n = 1, Ms timeout = Ms(10000)) const {
    std::unique_lock lk(sink_->mu);
    return sink_->cv.wait_for(lk, timeout, [&] {
      size_t c = 0;
      for (auto& r : sink_->records) c += r.msg.find(part) != std::string::npos;
      return c >= n;
    });
  }
  /// Index of the first record containing `part` at or after `from`, or -1.
  long indexOf(std::string_view part, size_t from = 0) const {
    auto rs = records();
    for (size_t i = from; i < rs.size(); ++i) {
      if (rs[i].msg.find(part) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
  }

 private:
  struct Sink : logger::Writer {
    void Write(std::string_view line) override {
      Record r;
      r.fields = nlohmann::json::parse(line, nullptr, false);
      if (r.fields.is_object()) {
        r.level = r.fields.value("level", "");
        r.msg = r.fields.value("msg", "");
      }
      std::lock_guard lk(mu);
      records.push_back(std::move(r));
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Record> records;
  };
  logger::LoggerPtr saved_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tcd::testing
