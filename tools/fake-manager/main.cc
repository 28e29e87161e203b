// fake-manager: a driver manager for demos and manual runs. It serves DriverService, pushes the
// schema and start requests when the driver's streams open, reads commands from standard input
// and prints every result and report as one JSON line on standard output.
//
//   fake-manager --listen 127.0.0.1:9224 --instance instance.json [--debug]
//
// Commands (one per line):
//   schema
//   start <file>                                 push the file's JSON as a start request
//   run <table> <device> <serial> <command-json>
//   write <table> <device> <serial> <command-json>
//   batch <table> <id,id,...> <serial> <command-json>
//   debug <data>
//   health serving|not-serving|unknown|service-unknown
//   streams                                      number of open streams
//   close                                        end every open stream from the manager's side
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake-manager/fake_manager.h"

namespace {

using tcd::fakemgr::FakeManager;
using OJson = nlohmann::ordered_json;

std::mutex g_out_mu;

void printLine(const std::string& line) {
  std::lock_guard lk(g_out_mu);
  std::cout << line << std::endl;
}

void printError(const std::string& text) { printLine(OJson{{"type", "error"}, {"error", text}}.dump()); }

void printSent(const tcd::Result<std::string>& r, const char* stream) {
  if (!r.ok()) return printError(r.error().Text());
  printLine(OJson{{"type", "sent"}, {"stream", stream}, {"request", *r}}.dump());
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

/// Splits off the first `n` words; the rest of the line (trimmed) is the last element.
std::vector<std::string> splitWords(const std::string& line, size_t n) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string::npos) return out;
    size_t end = line.find_first_of(" \t", pos);
    out.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos = end == std::string::npos ? line.size() : end;
  }
  pos = line.find_first_not_of(" \t", pos);
  if (pos != std::string::npos) {
    size_t last = line.find_last_not_of(" \t\r");
    out.push_back(line.substr(pos, last - pos + 1));
  }
  return out;
}

void handleCommand(FakeManager& mgr, const std::string& line) {
  std::vector<std::string> w = splitWords(line, 1);
  if (w.empty()) return;
  const std::string& cmd = w[0];
  if (cmd == "schema") {
    printSent(mgr.SendSchema(), "SchemaStream");
  } else if (cmd == "start") {
    auto a = splitWords(line, 2);
    std::string text;
    if (a.size() < 2) return printError("usage: start <file>");
    if (!readFile(a[1], text)) return printError("cannot read " + a[1]);
    printSent(mgr.SendStart(text), "StartStream");
  } else if (cmd == "run" || cmd == "write" || cmd == "batch") {
    auto a = splitWords(line, 4);
    if (a.size() < 5) return printError("usage: " + cmd + " <table> <device> <serial> <command-json>");
    if (cmd == "run") {
      printSent(mgr.SendRun(a[1], a[2], a[3], a[4]), "RunStream");
    } else if (cmd == "write") {
      printSent(mgr.SendWriteTag(a[1], a[2], a[3], a[4]), "WriteTagStream");
    } else {
      std::vector<std::string> ids;
      std::stringstream ss(a[2]);
      for (std::string id; std::getline(ss, id, ',');) ids.push_back(id);
      printSent(mgr.SendBatchRun(a[1], ids, a[3], a[4]), "BatchRunStream");
    }
  } else if (cmd == "debug") {
    auto a = splitWords(line, 1);
    printSent(mgr.SendDebug(a.size() > 1 ? a[1] : ""), "DebugStream");
  } else if (cmd == "health") {
    auto a = splitWords(line, 2);
    using tcd::fakemgr::Health;
    const std::string s = a.size() > 1 ? a[1] : "";
    if (s == "serving") mgr.SetHealth(Health::kServing);
    else if (s == "not-serving") mgr.SetHealth(Health::kNotServing);
    else if (s == "unknown") mgr.SetHealth(Health::kUnknown);
    else if (s == "service-unknown") mgr.SetHealth(Health::kServiceUnknown);
    else return printError("usage: health serving|not-serving|unknown|service-unknown");
  } else if (cmd == "streams") {
    printLine(OJson{{"type", "streams"}, {"open", mgr.openStreams()}}.dump());
  } else if (cmd == "close") {
    mgr.CloseStreams();
  } else {
    printError("unknown command: " + cmd);
  }
}

int usage() {
  std::cerr << "usage: fake-manager --listen host:port [--instance file.json] [--debug]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tcd::fakemgr::Options opts;
  opts.listen = "127.0.0.1:9224";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      if (a == "--" + name && i + 1 < argc) return std::string(argv[++i]);
      if (a.rfind("--" + name + "=", 0) == 0) return a.substr(name.size() + 3);
      return std::nullopt;
    };
    if (auto v = value("listen")) {
      opts.listen = *v;
    } else if (auto f = value("instance")) {
      if (!readFile(*f, opts.instance)) {
        std::cerr << "fake-manager: cannot read " << *f << "\n";
        return 1;
      }
    } else if (a == "--debug") {
      opts.verbose = true;
    } else {
      return usage();
    }
  }
  opts.on_line = printLine;

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  FakeManager mgr(opts);
  if (tcd::Error e = mgr.Start(); e.failed()) {
    std::cerr << e.Text() << "\n";
    return 1;
  }
  printLine(OJson{{"type", "listening"}, {"address", mgr.address()}}.dump());

  std::atomic<bool> stop{false};
  std::thread input([&] {
    std::string buf;
    while (!stop) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      int r = poll(&p, 1, 200);
      if (r <= 0) continue;
      char chunk[4096];
      ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) return;  // end of input: keep serving until a signal
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        handleCommand(mgr, line);
      }
    }
  });

  int sig = 0;
  sigwait(&sigs, &sig);
  stop = true;
  input.join();
  mgr.Stop();
  return 0;
}
