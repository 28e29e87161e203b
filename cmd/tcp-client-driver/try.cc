// `tcp-client-driver try`: the script workbench. Runs one table's split and parse handlers over
// bytes given on the command line or read back from a capture, exactly as a connection's receive
// task would (the same scanner, split and parse steps, through TcpClient::replay), then the
// point pipeline, and prints every read, frame, parse answer and the message that would be
// published. Opens no network connection and needs no configuration file.
#include "try.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/format.h"
#include "common/json.h"
#include "common/trim.h"
#include "driver/capture.h"
#include "driver/client_context.h"
#include "driver/device_mgr.h"
#include "driver/driver.h"
#include "driver/tcp_client.h"
#include "framework/api/entity.h"
#include "framework/config.h"
#include "framework/pipeline/caches.h"
#include "framework/pipeline/point_pipeline.h"
#include "log/logger.h"
#include "model/model.h"
#include "mq/mq.h"
#include "script/context/managed_context.h"
#include "script/vm.h"

namespace tcd::cmd {
namespace {

// Turns command-line input into feeds, each a list of reads plus the error that ends it, and
// replays them one after another. RunTry checks the instance document and the chosen table,
// compiles its scripts and builds one TcpClient that serves all feeds. For each frame the replay
// callback prints the parse answer and sends its points through PointPipeline into PrintingMQ,
// then prints what arrived there. The client and the pipeline caches are shared by the feeds, so
// their order matters. A failed feed sets the exit status but does not stop the feeds after it.
constexpr int kExitOk = 0;
constexpr int kExitScriptFailed = 1;
constexpr int kExitUsage = 2;
// Instance documents larger than this are refused (the manager's own message limit is larger,
// but no real table comes near it).
constexpr size_t kMaxInstanceBytes = 64u << 20;
// How much of a frame or an answer is printed.
constexpr size_t kMaxPrintedBytes = 4096;
constexpr size_t kMaxPrintedText = 64 * 1024;
// The last size repeats, so a long stream does not need a long list.
constexpr size_t kMaxReadSizes = 4096;

const char kUsage[] =
    "Usage: tcp-client-driver try --instance FILE.json --table ID\n"
    "         (--hex BYTES | --text TEXT | --capture FILE) [--read-sizes N,N,...]\n"
    "         [--address HOST:PORT] [--project ID] [--debug]\n"
    "Runs the table's split and parse handlers over the bytes as a connection would receive them\n"
    "(one read each of the sizes given, the last size repeating; by default one read for --hex and\n"
    "--text, the recorded reads for --capture), then the point pipeline, and prints each frame,\n"
    "the parse answer and the topic and JSON that would be published. Exit status 1 when a\n"
    "script failed, 2 for bad arguments or input.\n";

struct Options {
  std::string instance;
  std::string table;
  // Being optional, this tells an empty --text value, which is given input, from no input at all.
  // The capture path has no such distinction: empty means not given.
  std::optional<std::vector<uint8_t>> bytes;  // --hex / --text
  std::string capture;
  std::vector<size_t> read_sizes;
  // When left empty, RunTry picks the address from the capture or the table.
  std::string address;
  std::string project = "default";
  bool debug = false;
};

// Publishes nowhere: keeps what the pipeline hands over, for printing.
class PrintingMQ final : public mq::MQ {
 public:
  struct Message {
    std::string topic;
    std::string payload;
  };
  // The topic parts are joined with slashes and the payload is copied, since the view belongs to
  // the caller.
  Error Publish(const Context&, const std::vector<std::string>& topic, std::string_view payload) override {
    messages.push_back({mq::Join(topic, "/"), std::string(payload)});
    return {};
  }
  // Subscribing reports an error instead of succeeding silently, because no message could ever
  // arrive.
  Error Consume(const Context&, const std::vector<std::string>&, int, mq::Handler) override {
    return Error::New("try: no broker");
  }
  Error UnSubscription(const Context&, const std::vector<std::string>&) override {
    return Error::New("try: no broker");
  }
  void Callback(std::shared_ptr<mq::Callback>) override {}

  // RunTry notes the size before each point is written, prints from that index on, and clears the
  // list after a successfully parsed frame.
  std::vector<Message> messages;
};

// Splits at commas and trims each item: "4, 8" gives 4 and 8. An empty item between commas is an
// error, while one trailing comma is accepted because the loop ends once nothing is left.
Result<std::vector<size_t>> parseSizes(std::string_view text) {
  std::vector<size_t> out;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::string_view item = TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t v = 0;
    auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    // The end pointer check refuses trailing text such as "4k", and an unsigned parse refuses a
    // sign. Zero must be refused here: rechunk would never advance with it and would loop forever.
    if (ec != std::errc() || p != item.data() + item.size() || v == 0 || v > (size_t{64} << 20)) {
      return Errorf("--read-sizes: %q is not a size from 1 to 67108864", std::string(item));
    }
    // Checked before the append, so exactly kMaxReadSizes sizes are accepted.
    if (out.size() == kMaxReadSizes) return Errorf("--read-sizes: more than %d sizes", kMaxReadSizes);
    out.push_back(v);
  }
  if (out.empty()) return Error::New("--read-sizes: no size given");
  return out;
}

// Accepts both "--name value" and "--name=value". A repeated flag replaces the earlier value,
// except --hex and --text, which may appear once between them. An error with empty text stands for
// a help request, and RunTry then prints the usage with status 0.
Result<Options> parseArgs(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (name.rfind("--", 0) != 0) return Errorf("unexpected argument %q", name);
    // Only the first equals sign separates, so "--text=a=b" gives the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Handled before a value is looked for, so that it does not swallow the next argument.
    if (name == "--debug") {
      o.debug = true;
      continue;
    }
    if (name == "--help" || name == "-h") return Error::New("");
    if (!value) {
      if (i + 1 >= args.size()) return Errorf("flag needs an argument: %s", name);
      // The next argument is taken as it is, even when it starts with two dashes.
      value = args[++i];
    }
    if (name == "--instance") {
      o.instance = *value;
    } else if (name == "--table") {
      o.table = *value;
    } else if (name == "--hex" || name == "--text") {
      if (o.bytes) return Error::New("give one of --hex, --text and --capture");
      if (name == "--hex") {
        auto b = driver::capture::DecodeHex(*value);
        if (!b.ok()) return Errorf("--hex: %s", b.error().Text());
        o.bytes = std::move(b).value();
      } else {
        o.bytes = std::vector<uint8_t>(value->begin(), value->end());
      }
    } else if (name == "--capture") {
      o.capture = *value;
    } else if (name == "--read-sizes") {
      auto s = parseSizes(*value);
      if (!s.ok()) return s.error();
      o.read_sizes = std::move(s).value();
    } else if (name == "--address") {
      o.address = *value;
    } else if (name == "--project") {
      o.project = *value;
    } else {
      return Errorf("unknown flag: %s", name);
    }
  }
  if (o.instance.empty() || o.table.empty()) return Error::New("--instance and --table are required");
  // The two sides are equal when both inputs are given or when neither is, and both cases are
  // refused.
  if (o.bytes.has_value() == !o.capture.empty()) {
    return Error::New("give exactly one of --hex, --text and --capture");
  }
  return o;
}

// The file is checked before it is opened: a directory or a pipe is refused, and the size limit
// applies before any content is held in memory.
Result<std::string> readInstance(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Errorf("实例文件 %s 不存在或不是普通文件", path);
  }
  if (static_cast<size_t>(st.st_size) > kMaxInstanceBytes) {
    return Errorf("实例文件 %s 超过 %d 字节", path, static_cast<int64_t>(kMaxInstanceBytes));
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened has its fail bit set without the end-of-file bit, so it is
  // reported here instead of passing as an empty document.
  if (!in.good() && !in.eof()) return Errorf("读取实例文件 %s 失败", path);
  return text;
}

// Encodes byte by byte to put spaces between them. A frame of 5000 bytes prints its first 4096 and
// then "(904 more)".
std::string hexSpaced(std::span<const uint8_t> data) {
  std::string out;
  const size_t n = std::min(data.size(), kMaxPrintedBytes);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += driver::capture::EncodeHex(data.subspan(i, 1));
  }
  if (data.size() > n) out += Sprintf(" ... (%d more)", static_cast<int64_t>(data.size() - n));
  return out;
}

// The limit counts bytes, not characters: a text of 70000 bytes keeps 65536 and reports 4464 more.
std::string cut(std::string_view text) {
  if (text.size() <= kMaxPrintedText) return std::string(text);
  return Sprintf("%s ... (%d more bytes)", std::string(text.substr(0, kMaxPrintedText)),
                 static_cast<int64_t>(text.size() - kMaxPrintedText));
}

// For an error located in a handler ("... at parseHandler:3:11"), the line of the source it names.
void printSourceLine(const std::string& error, const model::Settings& s) {
  // Static, so the expression is compiled once. The groups are the handler name, the line and the
  // column; only the first two are used. An error without such a location prints nothing.
  static const std::regex kLoc(R"((parseHandler|splitHandler|commandHandler|connectionHandler):(\d+):(\d+))");
  std::smatch m;
  if (!std::regex_search(error, m, kLoc)) return;
  const std::string& which = m[1];
  // The expression admits just four names, so the last branch can only be connectionHandler.
  const std::string& src = which == "parseHandler"   ? s.ParseScript
                           : which == "splitHandler" ? s.SplitScript
                           : which == "commandHandler" ? s.CommandScript
                                                       : s.ConnectionScript;
  int line = 0;
  // A number too large for int leaves line at 0, and the loop below then prints nothing.
  std::from_chars(m[2].first.base(), m[2].second.base(), line);
  std::istringstream in(src);
  std::string text;
  // Lines count from 1. If the source has fewer lines than the error names, getline ends the loop
  // without output.
  for (int i = 1; i <= line && std::getline(in, text); ++i) {
    if (i == line) std::printf("    --> %s:%d: %s\n", which.c_str(), line, std::string(TrimSpace(text)).c_str());
  }
}

// One byte stream to replay: its reads and how it ended.
struct Feed {
  std::string title;
  // Each inner vector is one read; a buffer smaller than it receives it in several parts.
  std::vector<std::vector<uint8_t>> reads;
  Error end;  // ErrEOF() or the recorded read error
};

// Joins all reads and cuts them anew, so the earlier read boundaries are lost. Ten bytes with the
// sizes 4 and 3 become reads of 4, 3 and 3, as the last size repeats and the final read takes what
// remains. The sizes must be non-empty and non-zero, which parseSizes ensures; an empty stream
// gives no reads.
std::vector<std::vector<uint8_t>> rechunk(const std::vector<std::vector<uint8_t>>& reads,
                                          const std::vector<size_t>& sizes) {
  std::vector<uint8_t> all;
  for (const auto& r : reads) all.insert(all.end(), r.begin(), r.end());
  std::vector<std::vector<uint8_t>> out;
  size_t off = 0;
  for (size_t i = 0; off < all.size(); ++i) {
    const size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], all.size() - off);
    out.emplace_back(all.begin() + static_cast<ptrdiff_t>(off), all.begin() + static_cast<ptrdiff_t>(off + n));
    off += n;
  }
  return out;
}

}  // namespace

int RunTry(const std::vector<std::string>& args) {
  auto parsed = parseArgs(args);
  if (!parsed.ok()) {
    if (!parsed.error().Text().empty()) std::fprintf(stderr, "try: %s\n", parsed.error().Text().c_str());
    std::fputs(kUsage, stderr);
    return parsed.error().Text().empty() ? kExitOk : kExitUsage;
  }
  const Options& o = *parsed;

  // Log lines (the handlers' own logger calls, the receive path's warnings) go to standard
  // error, so standard output holds only the workbench's report.
  logger::Config lc;
  lc.Level = o.debug ? 5 : 4;
  lc.Format = "text";
  lc.Output = "stderr";
  logger::InitLogger(lc);
  // The project is set process-wide here and also passed to the pipeline below, so both use the
  // same one.
  framework::Cfg.Project = o.project;

  auto text = readInstance(o.instance);
  if (!text.ok()) {
    std::fprintf(stderr, "try: %s\n", text.error().Text().c_str());
    return kExitUsage;
  }
  auto inst = model::DecodeDriverInstance(*text);
  if (!inst.ok()) {
    std::fprintf(stderr, "try: 解析驱动配置失败, %s\n", inst.error().Text().c_str());
    return kExitUsage;
  }
  const model::Model* found = nullptr;
  std::string ids;
  // The loop does not stop at a match, because the list of ids is needed for the error message. If
  // an id occurs twice, the last table is used.
  for (const model::Model& m : inst->Models) {
    if (m.Id == o.table) found = &m;
    ids += (ids.empty() ? "" : ", ") + m.Id;
  }
  if (found == nullptr) {
    std::fprintf(stderr, "try: 设备表 %s 不在实例文件中 (有: %s)\n", o.table.c_str(), ids.c_str());
    return kExitUsage;
  }
  // A copy, so that the defaults and the merge below leave the decoded instance as it was.
  model::Model table = *found;
  model::Settings& s = table.Config.Settings;
  // A blank script counts as a script failure, not as bad input, so it is reported on standard
  // output with status 1.
  if (TrimSpace(s.ParseScript).empty()) {
    std::printf("script error: 未定义数据处理脚本\n");
    return kExitScriptFailed;
  }
  if (TrimSpace(s.SplitScript).empty()) {
    std::printf("script error: 未定义拆包处理脚本\n");
    return kExitScriptFailed;
  }
  // Zero and negative sizes take the default before the upper limit is checked, and the merge then
  // sees the final value.
  if (s.BufferSize <= 0) s.BufferSize = driver::kDefaultBufferSize;
  if (s.BufferSize > driver::kMaxBufferSize) {
    std::fprintf(stderr, "try: bufferSize %lld 超出范围\n", static_cast<long long>(s.BufferSize));
    return kExitUsage;
  }
  table = driver::mergeConfig(std::move(table));
  // The merged table was assigned back to the same object; from here on it is only read.
  const model::Settings& settings = table.Config.Settings;

  // Feeds: the bytes given, or each connection of the capture.
  std::vector<Feed> feeds;
  std::string capture_address;
  if (o.bytes) {
    feeds.push_back({"input", {*o.bytes}, ErrEOF()});
  } else {
    auto conns = driver::capture::ReadFile(o.capture);
    if (!conns.ok()) {
      std::fprintf(stderr, "try: %s\n", conns.error().Text().c_str());
      return kExitUsage;
    }
    for (const auto& c : *conns) {
      // Keeps the first address recorded in the capture, as a candidate for the table's address
      // below.
      if (capture_address.empty()) capture_address = c.address;
      std::string title = Sprintf("connection %d", static_cast<int64_t>(feeds.size() + 1));
      if (!c.opened.empty()) title += Sprintf(" opened %s (table %s, %s -> %s)", c.opened, c.table, c.address, c.remote);
      // A connection without a recorded error ends with EOF, even when the capture stopped while
      // it was open. Only the title shows that difference.
      Error end = !c.error.empty() ? Error::New(c.error) : ErrEOF();
      if (!c.eof && c.error.empty()) title += " (the capture ends while it was open)";
      feeds.push_back({std::move(title), c.reads, std::move(end)});
    }
    // An empty capture is not an error: the scripts are still compiled and the client is still
    // built, and status 0 follows if both succeed.
    if (feeds.empty()) std::printf("capture %s holds no connection\n", o.capture.c_str());
  }
  if (!o.read_sizes.empty()) {
    for (Feed& f : feeds) f.reads = rechunk(f.reads, o.read_sizes);
  }

  // The table as a started driver would hold it, without a connection.
  script::HandlerSources sources{settings.ParseScript, settings.SplitScript, settings.CommandScript,
                                 settings.ConnectionScript, {}};
  // Timer scripts are compiled as well, so a mistake in one of them stops the run before any byte
  // is replayed.
  for (const model::TimerConfig& t : settings.Timers) sources.timers.push_back({t.Script, t.Enabled});
  auto scripts = script::CompileScripts(sources);
  if (!scripts.ok()) {
    const std::string err = scripts.error().Text();
    std::printf("script error: %s\n", err.c_str());
    printSourceLine(err, settings);
    return kExitScriptFailed;
  }
  auto shared_table = std::make_shared<const model::Model>(table);
  auto mgr = std::make_shared<const driver::DeviceMgr>(shared_table);
  std::string address = o.address;
  if (address.empty()) {
    auto addresses = mgr->ListAddress();
    // With no --address, the order is the captured address if the table lists it, then the table's
    // first address, then the one in its settings. A capture from an unlisted address therefore
    // runs under one the table knows.
    address = std::find(addresses.begin(), addresses.end(), capture_address) != addresses.end()
                  ? capture_address
                  : (addresses.empty() ? TrimSpace(settings.Address) : addresses.front());
  }
  auto ctx = std::make_shared<driver::ClientContext>(Context(), std::make_shared<script::ManagedContext>(),
                                                     mgr, nullptr, nullptr);
  auto client = driver::TcpClient::newClient(
      ctx, shared_table, std::make_shared<const script::Scripts>(std::move(scripts).value()), address,
      mgr->GetAddressMappingDevices(address));
  // Creating the client can fail too, and that is treated as a script failure with its source
  // line.
  if (!client.ok()) {
    const std::string err = client.error().Text();
    std::printf("script error: %s\n", err.c_str());
    printSourceLine(err, settings);
    return kExitScriptFailed;
  }

  PrintingMQ mq;
  pipeline::ConfigCache configs;
  pipeline::LastValueCache values;
  // The pipeline works on the queue and the caches declared above it, so they must outlive it.
  pipeline::PointPipeline points(mq, o.project, std::chrono::seconds(60), configs, values);

  std::printf("table %s, address %s, buffer %lld bytes\n", table.Id.c_str(), address.c_str(),
              static_cast<long long>(settings.BufferSize));
  bool failed = false;
  for (const Feed& feed : feeds) {
    std::printf("== %s\n", feed.title.c_str());
    // Position within this feed: next is the index of the current read and offset the bytes
    // already taken from it. Both start again with each feed.
    size_t next = 0, offset = 0, reads = 0, frames = 0;
    // Behaves like a socket read: it never joins two recorded reads and hands out a large one in
    // parts. A read of 10 bytes with a buffer of 4 gives 4, 4 and 2. After the last read, each
    // call returns the feed's end.
    auto read = [&](std::span<uint8_t> buf) -> Result<size_t> {
      if (next >= feed.reads.size()) return feed.end;
      const auto& r = feed.reads[next];
      const size_t n = std::min(buf.size(), r.size() - offset);
      std::copy_n(r.begin() + static_cast<ptrdiff_t>(offset), n, buf.begin());
      offset += n;
      if (offset == r.size()) {
        ++next;
        offset = 0;
      }
      std::printf("read %lld: %lld bytes\n", static_cast<long long>(++reads), static_cast<long long>(n));
      return n;
    };
    Error end = (*client)->replay(read, [&](const driver::TcpClient::ReplayFrame& f) {
      ++frames;
      // An empty frame would leave a blank hex dump, so it gets its own text.
      if (f.frame.empty()) {
        std::printf("frame %lld: 0 bytes (the final frame at the end of the stream)\n", static_cast<long long>(frames));
      } else {
        std::printf("frame %lld: %lld bytes: %s\n", static_cast<long long>(frames),
                    static_cast<long long>(f.frame.size()), hexSpaced(f.frame).c_str());
      }
      // The callback has no return value, so it cannot stop the replay; it records the failure and
      // leaves this frame without publishing anything.
      if (f.parse_error.failed()) {
        const std::string err = f.parse_error.Text();
        std::printf("  parse error: %s\n", err.c_str());
        printSourceLine(err, settings);
        failed = true;
        return;
      }
      std::printf("  parse answer: %s\n", f.answer.empty() ? "(none)" : cut(f.answer).c_str());
      for (const entity::Point& p : f.points) {
        const size_t before = mq.messages.size();
        Error err = points.WritePoints(Context(), p);
        // A refused point is printed but does not change the exit status, and the frame's other
        // points are still written. Messages that arrived before the error are printed too.
        if (err.failed()) {
          std::printf("  not published (device %s): %s\n", p.ID.c_str(), err.Text().c_str());
        }
        for (size_t i = before; i < mq.messages.size(); ++i) {
          std::printf("  publish %s %s\n", mq.messages[i].topic.c_str(), cut(mq.messages[i].payload).c_str());
        }
      }
      mq.messages.clear();
    });
    // Three endings are told apart: a normal end, the error recorded in the capture, and anything
    // else, which came from framing. The recorded error is recognised by its text and is not a
    // script failure, so only the last case sets failed.
    if (end.ok() || end == ErrEOF()) {
      std::printf("end of stream\n");
    } else if (!feed.end.ok() && end.Text() == feed.end.Text()) {
      std::printf("read error (recorded): %s\n", end.Text().c_str());
    } else {
      const std::string err = end.Text();
      std::printf("framing stopped: %s\n", err.c_str());
      printSourceLine(err, settings);
      failed = true;
    }
  }
  // The caller ends the process through ExitProcess, so buffered report lines are written out
  // first.
  std::fflush(stdout);
  return failed ? kExitScriptFailed : kExitOk;
}

}  // namespace tcd::cmd
