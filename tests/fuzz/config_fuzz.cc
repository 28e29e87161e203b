// Loading the settings from a YAML file: the input is the file "config.yaml" (with, when it
// starts with "#env:", a few environment variables on that first line), loaded as at process
// start. Any file must end in settings or in a failure with a message, and both must print.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/format.h"
#include "framework/config.h"
#include "fuzz/fuzz_util.h"

namespace {

// One folder per process, removed at exit.
struct Folder {
  std::filesystem::path path;
  Folder() {
    path = std::filesystem::temp_directory_path() / ("tcd-config-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> env;
  if (text.starts_with("#env:")) {
    // "#env:KEY=value;KEY2=value" on the first line (a YAML comment, so the file still reads).
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(5, eol == std::string_view::npos ? std::string_view::npos : eol - 5);
    while (!line.empty()) {
      const size_t semi = line.find(';');
      std::string_view item = line.substr(0, semi);
      const size_t eq = item.find('=');
      if (eq != std::string_view::npos) env[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
      if (semi == std::string_view::npos) break;
      line.remove_prefix(semi + 1);
    }
  }
  {
    std::ofstream out(folder.path / "config.yaml", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  tcd::framework::Config cfg;
  tcd::Json tree;
  auto lookup = [&env](const std::string& key) -> std::optional<std::string> {
    auto it = env.find(key);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  std::optional<tcd::framework::LoadFailure> failure =
      tcd::framework::LoadConfig({"--config", folder.path.string()}, lookup, cfg, tree);
  if (failure) {
    FUZZ_CHECK(!failure->message.empty() || !failure->usage.empty(), "a failure without a message");
    (void)tcd::framework::StopLine(*failure);
    return 0;
  }
  const std::string printed = tcd::Sprintf("%+v", cfg);
  FUZZ_CHECK(!printed.empty(), "settings print as nothing");
  return 0;
}
