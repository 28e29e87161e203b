#pragma once
// A password, access-key secret or token. Settings records are logged whole with %+v, so the
// value never formats in the clear: every verb prints "******". JSON carries the plain value
// (the peer needs it); code that must use the value asks for it with reveal().
#include <string>
#include <string_view>
#include <utility>

#include "common/format.h"
#include "common/json.h"

namespace tcd {

class Secret {
 public:
  Secret() = default;
  Secret(std::string value) : value_(std::move(value)) {}  // NOLINT: implicit, like a string
  Secret(const char* value) : value_(value ? value : "") {}  // NOLINT

  /// The value in the clear; only for handing it to the peer that needs it.
  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

  void goFormat(std::string& out, const FmtSpec&) const { out += "******"; }
  Json toJson() const { return Json(value_); }
  Error fromJson(const Json& j, const std::string& path) { return FromJson(j, value_, path); }

  friend bool operator==(const Secret& a, const Secret& b) { return a.value_ == b.value_; }

 private:
  std::string value_;
};

}  // namespace tcd
