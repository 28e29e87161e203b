/*
 * Tests cutting a byte stream into frames in three stages. A split rule looks at the bytes and
 * answers with a frame (start, length and how far to advance), a number of bytes to drop, or
 * nothing. createSplitResult turns unusable answers, such as an empty frame, into nothing.
 * splitStep then holds the answer against the window and says whether to emit, drop, wait, finish
 * or fail. The scan helper runs the three in that order over a series of reads; the other tests
 * take them singly.
 */
#include "script/builtins/split.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tcd::script::builtins {
namespace {

// The span does not own its bytes: the string must outlive it, and a temporary lasts only to the
// end of the full expression.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
// Builds the string from numbers because a literal with a zero byte would be cut there when turned
// into a std::string.
std::string hex(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

std::optional<Result> frameOf(int64_t start, int64_t length, int64_t next) {
  return Result{Package{start, length, next}, 0};
}
std::optional<Result> dropOf(int64_t n) { return Result{std::nullopt, n}; }
const std::optional<Result> kNone;

// What the contract makes of a rule's answer: none when the answer is not usable.
std::optional<Result> contract(const std::optional<Result>& r) {
  return r ? createSplitResult(*r) : std::nullopt;
}

// The rule's own answer and the contract's verdict are kept apart, since a rule may return a
// frame, say one of length 0, that the contract then refuses.
struct RuleCase {
  std::string name;
  std::string data;
  std::optional<Result> want;
  bool accepted;  // whether the contract turns it into a decision
};

void checkRule(const std::vector<RuleCase>& cases,
               const std::function<std::optional<Result>(std::span<const uint8_t>)>& rule) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = rule(bytes(c.data));
    EXPECT_EQ(got, c.want) << Sprintf("%+v", got);
    EXPECT_EQ(contract(got).has_value(), c.accepted);
  }
}

TEST(SplitTest, DelimiterRule) {
  // A frame ends where the delimiter starts, and the next one begins behind it: with the two-byte
  // delimiter at 2, the length is 2 and next is 4. A delimiter cut in half gives nothing, so its
  // first byte stays in the window until the rest arrives.
  checkRule(
      {
          {"crlf", "ab\r\nc", frameOf(0, 2, 4), true},
          {"empty data", "", kNone, false},
          {"no delimiter", "abc", kNone, false},
          {"delimiter cut by a read", "ab\r", kNone, false},
          {"first of two frames", "a\r\nb\r\n", frameOf(0, 1, 3), true},
          {"leading delimiter is an empty frame", "\r\nab", frameOf(0, 0, 2), false},
      },
      [](auto d) { return DelimiterSplit("\r\n", d); });
  // A multi-byte UTF-8 delimiter is matched as its bytes.
  EXPECT_EQ(DelimiterSplit("分", bytes("甲分乙")), frameOf(0, 3, 6));
}

TEST(SplitTest, FixedLengthRule) {
  const std::string six = hex({0x00, 0x03, 0x41, 0x42, 0x43, 0x44});
  struct Case {
    RuleCase c;
    int64_t header;
    ByteOrder order;
  };
  // The header gives the body's length. For 00 03 in big-endian order the body starts at 2, takes
  // 3 bytes and ends at 5, so the sixth byte stays. Little-endian reads 768, more than is there,
  // so the rule waits. The six-byte header takes its size from the first four bytes, but the body
  // still starts behind the whole header, at 6.
  for (const auto& [c, header, order] : std::vector<Case>{
           {{"big endian, extra byte stays", six, frameOf(2, 3, 5), true}, 2, ByteOrder::kBig},
           {{"little endian reads 0x0300 and waits", six, kNone, false}, 2, ByteOrder::kLittle},
           {{"one byte header, big", hex({3, 'a', 'b', 'c'}), frameOf(1, 3, 4), true}, 1, ByteOrder::kBig},
           {{"one byte header, little", hex({3, 'a', 'b', 'c'}), frameOf(1, 3, 4), true}, 1, ByteOrder::kLittle},
           {{"header incomplete", hex({0}), kNone, false}, 2, ByteOrder::kBig},
           {{"body incomplete", hex({0, 3, 'a'}), kNone, false}, 2, ByteOrder::kBig},
           {{"zero-length body", hex({0, 0, 'a'}), frameOf(2, 0, 2), false}, 2, ByteOrder::kBig},
           {{"three byte header, big", hex({0, 0, 2, 'a', 'b'}), frameOf(3, 2, 5), true}, 3, ByteOrder::kBig},
           {{"three byte header, little", hex({2, 0, 0, 'a', 'b'}), frameOf(3, 2, 5), true}, 3, ByteOrder::kLittle},
           {{"four byte header, little", hex({2, 0, 0, 0, 'a', 'b'}), frameOf(4, 2, 6), true}, 4, ByteOrder::kLittle},
           {{"six byte header counts its first four", hex({0, 0, 0, 2, 0xFF, 0xFF, 'a', 'b'}),
             frameOf(6, 2, 8), true}, 6, ByteOrder::kBig},
           {{"size beyond the data", hex({0xFF, 0xFF, 0xFF, 0xFF, 'a'}), kNone, false}, 4, ByteOrder::kBig},
       }) {
    checkRule({c}, [&](auto d) { return FixedLengthSplit(header, order, d); });
  }
}

TEST(SplitTest, StartEndDelimiterRule) {
  // An end marker with no start before it goes together with what precedes it: ab>c drops 3. A
  // lone start marker is kept and only what precedes it goes: ab<c drops 2. Once the start marker
  // is in front, the drop is 0, which the contract turns into no answer, so the scan waits for the
  // end marker.
  checkRule(
      {
          // Bytes before the start marker are left out of the frame and consumed with it.
          {"noise before start", "x<a>", frameOf(2, 1, 4), true},
          {"frame", "<a>", frameOf(1, 1, 3), true},
          {"empty data", "", kNone, false},
          {"neither marker: drop all", "abc", dropOf(3), true},
          {"orphan end: drop through it", "ab>c", dropOf(3), true},
          {"start only: drop what precedes it", "ab<c", dropOf(2), true},
          {"start only at front: no decision", "<c", dropOf(0), false},
          {"end before start", "a>b<c>", dropOf(3), true},
          {"empty body", "<>", frameOf(1, 0, 2), false},
      },
      [](auto d) { return StartEndDelimiterSplit("<", ">", d); });
  EXPECT_EQ(StartEndDelimiterSplit("AA", "BB", bytes("xAAhiBByy")), frameOf(3, 2, 7));
  EXPECT_EQ(StartEndDelimiterSplit("AA", "BB", bytes("AAhiBByy")), frameOf(2, 2, 6));
  // Equal markers, or an end marker inside the start marker, give lengths the contract rejects.
  checkRule({{"equal markers", "|a|", frameOf(1, -1, 1), false}},
            [](auto d) { return StartEndDelimiterSplit("|", "|", d); });
  // The end marker is found at 0 and the body would start at 2, so the length is 0 - 2 = -2 and
  // next is 0 + 1 = 1.
  checkRule({{"end inside start", "<<a<", frameOf(2, -2, 1), false}},
            [](auto d) { return StartEndDelimiterSplit("<<", "<", d); });
}

TEST(SplitTest, ScriptCreatorsCheckArgumentsInOrder) {
  const ScriptArg undef{false, "", 0, "undefined"};
  const ScriptArg null{false, "", 0, "null"};
  auto str = [](std::string s) { return ScriptArg{true, s, 0, s}; };
  auto num = [](int64_t n) { return ScriptArg{true, std::to_string(n), n, std::to_string(n)}; };
  struct Case {
    std::string name;
    tcd::Result<Splitter> got;
    std::string want;  // error text, empty for success
  };
  // The cases with two faults fix the order of checks: an unusable end argument is reported before
  // an empty start one, and a bad byte order before a header of 0. The byte order is taken as
  // written, so BIG and a leading blank are refused.
  for (const auto& c : std::vector<Case>{
           {"delimiter invalid", createDelimiterSplitFn(null), "无效的分隔符"},
           {"delimiter empty", createDelimiterSplitFn(str("")), "无效的分隔符"},
           {"delimiter ok", createDelimiterSplitFn(str("\r\n")), ""},
           {"header invalid", createFixedLengthSplitFn(undef, str("big")), "无效的长度头, undefined"},
           {"order capitals", createFixedLengthSplitFn(num(2), str("BIG")),
            "无效的字节序, 只能为 big 或 little, BIG"},
           {"order blank before", createFixedLengthSplitFn(num(2), str(" big")),
            "无效的字节序, 只能为 big 或 little,  big"},
           {"order invalid", createFixedLengthSplitFn(num(2), null),
            "无效的字节序, 只能为 big 或 little, null"},
           {"order before header value", createFixedLengthSplitFn(num(0), str("x")),
            "无效的字节序, 只能为 big 或 little, x"},
           {"header zero", createFixedLengthSplitFn(num(0), str("big")), "长度头占用字节数必须大于 0"},
           {"header negative", createFixedLengthSplitFn(num(-3), str("little")),
            "长度头占用字节数必须大于 0"},
           {"fixed ok", createFixedLengthSplitFn(num(2), str("little")), ""},
           {"start invalid", createStartEndDelimiterSplitFn(undef, undef), "无效的起始分隔符"},
           {"end invalid before start empty", createStartEndDelimiterSplitFn(str(""), null),
            "无效的结束分隔符"},
           {"start empty", createStartEndDelimiterSplitFn(str(""), str(">")), "无效的起始分隔符"},
           {"end empty", createStartEndDelimiterSplitFn(str("<"), str("")), "无效的结束分隔符"},
           {"start end ok", createStartEndDelimiterSplitFn(str("<"), str(">")), ""},
       }) {
    SCOPED_TRACE(c.name);
    // Success counts as empty text, so a creator that wrongly accepts its arguments fails here
    // too.
    EXPECT_EQ(c.got.ok() ? "" : c.got.error().Text(), c.want);
  }
}

TEST(SplitTest, HostConstructorsCheckAndTrimOrder) {
  struct Case {
    std::string name;
    tcd::Result<Splitter> got;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"delimiter empty", NewDelimiterSplit(""), "分隔符至少包含 1 个有效字符"},
           {"header zero", NewFixedLengthSplit(0, "big"), "长度头占用字节数必须大于 0"},
           {"start empty", NewStartEndDelimiterSplit("", ""), "开始符至少包含 1 个有效字符"},
           {"end empty", NewStartEndDelimiterSplit("<", ""), "结束符至少包含 1 个有效字符"},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.error().Text(), c.want);
  }
  const std::string data = hex({0, 1, 'a'});
  // " big " is trimmed to big-endian; anything else but "big" is little-endian.
  EXPECT_EQ((*NewFixedLengthSplit(2, " big "))(bytes(data)), frameOf(2, 1, 3));
  // BIG does not match big, so the header 00 01 is read as 256 and the single body byte is too
  // few.
  EXPECT_EQ((*NewFixedLengthSplit(2, "BIG"))(bytes(data)), kNone);
  EXPECT_EQ((*NewDelimiterSplit(","))(bytes("a,b")), frameOf(0, 1, 2));
  EXPECT_EQ((*NewStartEndDelimiterSplit("<", ">"))(bytes("<ab>")), frameOf(1, 2, 4));
}

TEST(SplitTest, ContractReadsScriptAnswers) {
  auto pkg = [](std::optional<int64_t> s, std::optional<int64_t> l, std::optional<int64_t> n) {
    return RawPackage{s, l, n};
  };
  struct Case {
    std::string name;
    RawSplitResult raw;
    std::optional<Result> want;
  };
  // A drop counts only above 0, and then wins over a package. Otherwise the package needs its
  // three numbers present, a start of at least 0, and a length and next above 0. The size of the
  // data is not known here; splitStep checks against it.
  for (const auto& c : std::vector<Case>{
           {"drop wins over package", {3, pkg(0, 1, 1)}, dropOf(3)},
           {"drop 0 with package", {0, pkg(0, 128, 130)}, frameOf(0, 128, 130)},
           {"no drop, package", {std::nullopt, pkg(2, 1, 4)}, frameOf(2, 1, 4)},
           {"negative drop alone", {-2, std::nullopt}, kNone},
           {"nothing usable", {std::nullopt, std::nullopt}, kNone},
           {"package without next", {0, pkg(0, 1, std::nullopt)}, kNone},
           {"package without start", {0, pkg(std::nullopt, 1, 1)}, kNone},
           {"length 0", {0, pkg(0, 0, 2)}, kNone},
           {"next 0", {0, pkg(0, 1, 0)}, kNone},
           {"negative start", {0, pkg(-1, 1, 1)}, kNone},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(createSplitResult(c.raw), c.want);
  }
}

TEST(SplitTest, StepChecksAnswersAgainstTheWindow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name;
    std::optional<Result> result;
    size_t window;
    bool at_end;
    SplitStep want;
    std::string err;
  };
  // The expected step lists action, bytes to advance, frame start and frame length. A drop of 5
  // just fits a window of 5, but a frame at 1 with length 4 ends at 5 and is too long for 4. The
  // overflow case needs a check that does not add start and length, because their sum exceeds
  // int64. Next may lie inside the frame; next 0 fails, since the same bytes would come back
  // without end.
  for (const auto& c : std::vector<Case>{
           {"nothing: more data", kNone, 5, false, {SplitAction::kNeedMore, 0, 0, 0}, ""},
           {"nothing at end: final", kNone, 5, true, {SplitAction::kFinal, 0, 0, 0}, ""},
           {"drop", dropOf(3), 5, false, {SplitAction::kDrop, 3, 0, 0}, ""},
           {"drop all", dropOf(5), 5, true, {SplitAction::kDrop, 5, 0, 0}, ""},
           {"drop 0", dropOf(0), 5, false, {SplitAction::kNeedMore, 0, 0, 0}, ""},
           {"drop beyond", dropOf(6), 5, false, {}, "拆包失败, 丢弃字节数 6 超出数据长度 5"},
           {"negative drop", dropOf(-1), 5, false, {}, "拆包失败, 丢弃字节数 -1 小于 0"},
           {"frame", frameOf(0, 128, 130), 300, false, {SplitAction::kFrame, 130, 0, 128}, ""},
           {"frame fills window", frameOf(1, 3, 4), 4, true, {SplitAction::kFrame, 4, 1, 3}, ""},
           {"next inside frame", frameOf(0, 4, 2), 4, false, {SplitAction::kFrame, 2, 0, 4}, ""},
           {"frame beyond", frameOf(0, 128, 130), 40, false, {},
            "拆包失败, 拆包结果 {0 128 130} 超出数据长度 40"},
           {"end one past window", frameOf(1, 4, 3), 4, false, {},
            "拆包失败, 拆包结果 {1 4 3} 超出数据长度 4"},
           {"next past window", frameOf(0, 1, 5), 4, false, {},
            "拆包失败, 拆包结果 {0 1 5} 超出数据长度 4"},
           {"sum would overflow", frameOf(kMax, kMax, 1), 10, false, {},
            Sprintf("拆包失败, 拆包结果 {%d %d 1} 超出数据长度 10", kMax, kMax)},
           {"no progress", frameOf(0, 1, 0), 4, false, {}, "拆包失败, 拆包结果 {0 1 0} 未消耗任何数据"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = splitStep(c.result, c.window, c.at_end);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// A small scanner over a sequence of reads, shaped like the receive pipeline's: after each read
// it steps until no frame comes out; a drop or no decision waits for the next read. Returns the
// frames in order, "<final>" for the final empty frame, or "error: ..." last.
std::vector<std::string> scan(const std::function<std::optional<Result>(std::span<const uint8_t>)>& split,
                              const std::vector<std::string>& reads) {
  std::vector<std::string> out;
  std::string window;
  // Goes one round past the last read, with no new bytes and at_end set, so the rule gets a last
  // look at what is left.
  for (size_t i = 0; i <= reads.size(); ++i) {
    const bool at_end = i == reads.size();
    if (!at_end) window += reads[i];
    for (int guard = 0; guard < 1000; ++guard) {
      // An empty window waits for more data, except at the end, where the step must still run to
      // report the final frame.
      if (window.empty() && !at_end) break;
      auto step = splitStep(contract(split(bytes(window))), window.size(), at_end);
      if (!step.ok()) {
        out.push_back("error: " + step.error().Text());
        return out;
      }
      if (step->action == SplitAction::kFinal) {
        out.push_back("<final>");
        return out;
      }
      // Copied before the erase below, which shifts the bytes these positions refer to. For a drop
      // or a wait start and length are 0, so the copy is empty and goes unused.
      const std::string frame = window.substr(step->frame_start, step->frame_length);
      window.erase(0, step->advance);
      if (step->action != SplitAction::kFrame) break;
      out.push_back(frame);
    }
  }
  return out;
}

TEST(SplitTest, FramesAcrossReads) {
  using V = std::vector<std::string>;
  auto delimiter = *NewDelimiterSplit("\r\n");
  // The delimiter split over two reads is found once both halves are in the window. The unfinished
  // g is not handed out as a frame; the end yields only the final marker.
  EXPECT_EQ(scan(delimiter, {"ab\r", "\ncd\r\nef", "\r\n", "g"}), (V{"ab", "cd", "ef", "<final>"}));

  auto fixed = *NewFixedLengthSplit(2, "big");
  EXPECT_EQ(scan(fixed, {hex({0}), hex({3, 'a'}), hex({'b', 'c', 0, 1, 'x', 0})}),
            (V{"abc", "x", "<final>"}));

  // An orphan end marker is dropped with what precedes it; a frame behind a drop waits for the
  // next read; trailing noise is dropped and the empty final frame follows at the end.
  auto markers = *NewStartEndDelimiterSplit("<", ">");
  // The first read drops xy> and stops, so a comes out with the second read, which then drops z;
  // the third yields b and drops q.
  EXPECT_EQ(scan(markers, {"xy><a>", "z<b", ">q"}), (V{"a", "b", "<final>"}));

  // A handler that always names 128 bytes at 0 and consumes 130, given 300 bytes at once.
  auto fixed128 = [](std::span<const uint8_t>) { return frameOf(0, 128, 130); };
  // Two frames use 2 * 130 = 260 bytes and leave 40, too few for the third answer.
  auto frames = scan(fixed128, {std::string(130, 'a') + std::string(130, 'b') + std::string(40, 'c')});
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], std::string(128, 'a'));
  EXPECT_EQ(frames[1], std::string(128, 'b'));
  EXPECT_EQ(frames[2], "error: 拆包失败, 拆包结果 {0 128 130} 超出数据长度 40");
}

}  // namespace
}  // namespace tcd::script::builtins
