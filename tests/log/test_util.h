/*
 * Lets a test write into a directory that lives as long as its TempDir, then read the text back,
 * split it into lines and look at the members of each line. Problems are reported as gtest
 * failures instead of exceptions, so the helpers belong inside a running test.
 */
#pragma once
// Helpers for the logger tests: a scratch directory, file reading, and a JSON line reader that
// keeps duplicate keys in order (ordinary JSON objects would merge them).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tcd::logger::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tcd-log-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and path_ is
    // set only afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final newline adds no empty entry, but blank lines in between are kept.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

/// Top-level members of one JSON object in order, duplicates kept; values as JSON.
using Members = std::vector<std::pair<std::string, nlohmann::json>>;

inline Members ParseMembers(const std::string& line) {
  // Depth 1 is inside the outer object, so the text must hold an object at top level. A key there
  // adds an entry with null, which the following scalar replaces; deeper events are ignored.
  // {"a":1,"b":{"c":2},"a":3} gives a=1, b=null, a=3.
  struct Sax : nlohmann::json_sax<nlohmann::json> {
    Members out;
    int depth = 0;
    void put(nlohmann::json v) {
      if (depth == 1) out.back().second = std::move(v);
    }
    bool null() override { put(nullptr); return true; }
    bool boolean(bool v) override { put(v); return true; }
    bool number_integer(number_integer_t v) override { put(v); return true; }
    bool number_unsigned(number_unsigned_t v) override { put(v); return true; }
    bool number_float(number_float_t v, const string_t&) override { put(v); return true; }
    bool string(string_t& v) override { put(v); return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { ++depth; return true; }
    bool key(string_t& k) override {
      if (depth == 1) out.emplace_back(k, nullptr);
      return true;
    }
    bool end_object() override { --depth; return true; }
    bool start_array(std::size_t) override { ++depth; return true; }
    bool end_array() override { --depth; return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
      ADD_FAILURE() << "not JSON: " << e.what() << " in " << line_;
      // False stops the parser; members collected so far are still returned.
      return false;
    }
    std::string line_;
  } sax;
  sax.line_ = line;
  nlohmann::json::sax_parse(line, &sax);
  return sax.out;
}

inline std::vector<std::string> Keys(const Members& m) {
  std::vector<std::string> out;
  for (const auto& kv : m) out.push_back(kv.first);
  return out;
}

}  // namespace tcd::logger::testing
