#pragma once
// Test helpers for the pipeline: a queue that records what is published, a logger writing to a
// scratch file, and builders for point definitions.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/context.h"
#include "common/error.h"
#include "log/logger.h"
#include "mq/mq.h"

namespace tcd::pipeline::testing {

struct Published {
  std::vector<std::string> topic;
  std::string payload;
  std::optional<Context::Clock::time_point> deadline;
};

/// Records every publish and answers with `fail` (success when empty).
class RecordingMQ : public mq::MQ {
 public:
  Error Publish(const Context& ctx, const std::vector<std::string>& topic,
                std::string_view payload) override {
    std::lock_guard lock(mu_);
    got_.push_back({topic, std::string(payload), ctx.Deadline()});
    return fail_;
  }
  Error Consume(const Context&, const std::vector<std::string>&, int, mq::Handler) override {
    return Error::New("not a consumer");
  }
  Error UnSubscription(const Context&, const std::vector<std::string>&) override { return {}; }
  void Callback(std::shared_ptr<mq::Callback>) override {}

  void failWith(Error e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
  }
  void clear() {
    std::lock_guard lock(mu_);
    got_.clear();
  }
  std::vector<Published> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<Published> got_;  // Guarded by mu_.
  Error fail_;                  // Guarded by mu_.
};

/// Points the default logger at a scratch file (JSON lines) for one test.
class LogCapture {
 public:
  explicit LogCapture(logger::LogLevel level = 4) : saved_(logger::Default()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tcd-pipeline-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
    logger::Config cfg;
    cfg.Level = level;
    cfg.Format = "json";
    cfg.Output = "file";
    cfg.OutputFile = (dir_ / "out.log").string();
    logger::InitLogger(cfg);
  }
  ~LogCapture() {
    logger::SetDefault(saved_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string text() const {
    std::ifstream in(dir_ / "out.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  logger::LoggerPtr saved_;
  std::filesystem::path dir_;
};

}  // namespace tcd::pipeline::testing
