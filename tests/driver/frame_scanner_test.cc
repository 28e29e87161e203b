/*
 * Exercises FrameScanner, which fills a buffer from a read function and asks a split function
 * where the next frame lies. Stream plays the reads and Splitter the split, both recording how
 * they were used, and drain() calls Next until it gives nothing. After that, err() and atEof()
 * tell why the scan ended. When reading ends, the split is shown the remaining window once more
 * with at_end set.
 */
#include "driver/frame_scanner.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace tcd::driver {
namespace {

using script::builtins::Package;
using SplitResult = script::builtins::Result;
using Bytes = std::vector<uint8_t>;

// A stream of scripted reads: byte chunks, then an end condition (ErrEOF() by default).
struct Stream {
  std::deque<Bytes> chunks;
  Error end = ErrEOF();
  int reads = 0;
  // Hands over at most one chunk per read, and no more than fits; the rest stays for the next
  // read. Once the chunks are used up, each further read returns end.
  Result<size_t> operator()(std::span<uint8_t> buf) {
    ++reads;
    if (chunks.empty()) return end;
    Bytes& c = chunks.front();
    size_t n = std::min(c.size(), buf.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(c.begin(), c.begin() + static_cast<long>(n));
    if (c.empty()) chunks.pop_front();
    return n;
  }
};

using Answer = std::function<std::optional<SplitResult>(std::span<const uint8_t>)>;

// The split step over a host answer, recording every window it was asked about.
struct Splitter {
  explicit Splitter(Answer a) : answer(std::move(a)) {}
  Answer answer;
  std::vector<std::pair<Bytes, bool>> calls;
  // The window is copied because a span only views memory it does not own. A missing answer
  // becomes an empty SplitResult, which asks for more data.
  Result<script::builtins::SplitStep> operator()(std::span<const uint8_t> w, bool at_end) {
    calls.emplace_back(Bytes(w.begin(), w.end()), at_end);
    return script::builtins::splitStep(script::builtins::createSplitResult(answer(w).value_or(SplitResult{})),
                                       w.size(), at_end);
  }
};

Bytes seq(size_t n, uint8_t first = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

std::vector<Bytes> drain(FrameScanner& s) {
  std::vector<Bytes> out;
  for (int i = 0; i < 10000; ++i) {
    auto f = s.Next();
    if (!f) break;
    out.emplace_back(f->begin(), f->end());
  }
  return out;
}

// First byte = payload length; frame = the payload.
std::optional<SplitResult> lengthPrefixed(std::span<const uint8_t> w) {
  // A payload of two bytes needs a window of three: {2, 'a', 'b'} gives start 1, length 2, next 3,
  // and anything shorter waits for more.
  if (w.empty() || w.size() < 1u + w[0]) return std::nullopt;
  return SplitResult{Package{1, w[0], 1 + w[0]}, 0};
}

// Each package takes 128 bytes but moves on by 130, so two use up 260 of 300. The third finds 40
// bytes left, and its 128 exceed them, which is an error and not a reason to read again.
TEST(FrameScannerTest, DefaultSplitOverThreeHundredBytes) {
  Stream in{{seq(300)}};
  Splitter sp{[](auto) { return SplitResult{Package{0, 128, 130}, 0}; }};
  FrameScanner s(4096, std::ref(in), std::ref(sp));
  auto frames = drain(s);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], seq(128, 0));
  EXPECT_EQ(frames[1], seq(128, 130));
  EXPECT_EQ(s.err().Text(), "拆包失败, 拆包结果 {0 128 130} 超出数据长度 40");
  EXPECT_EQ(in.reads, 1);
}

TEST(FrameScannerTest, DropWinsOverPackageAndWaitsForTheNextRead) {
  // Noise, then a frame in the same read: the frame is cut only after the next read.
  Stream in{{{9, 9, 9, 2, 'a', 'b'}, {1, 'c'}}};
  // On the first window the split offers a package and a drop of 3 at once. Only the drop is
  // applied, and the remaining {2, 'a', 'b'} is not offered again until the next read has added
  // {1, 'c'}.
  Splitter sp{[](std::span<const uint8_t> w) -> std::optional<SplitResult> {
    if (!w.empty() && w[0] == 9) return SplitResult{Package{0, 1, 1}, 3};
    return lengthPrefixed(w);
  }};
  FrameScanner s(64, std::ref(in), std::ref(sp));
  auto f = s.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(Bytes(f->begin(), f->end()), (Bytes{'a', 'b'}));
  ASSERT_GE(sp.calls.size(), 2u);
  EXPECT_EQ(sp.calls[0].first, (Bytes{9, 9, 9, 2, 'a', 'b'}));
  EXPECT_EQ(sp.calls[1].first, (Bytes{2, 'a', 'b', 1, 'c'}));  // after the second read
  EXPECT_EQ(in.reads, 2);
}

TEST(FrameScannerTest, BufferFullWhenTheSplitWaitsForMoreThanFits) {
  // The first read brings 10 bytes and the second only the 6 that still fit in 16. The split goes
  // on waiting for 20, so no further read could help.
  Stream in{{seq(10), seq(10)}};
  Splitter sp{[](std::span<const uint8_t> w) -> std::optional<SplitResult> {
    if (w.size() < 20) return std::nullopt;
    return SplitResult{Package{0, 20, 20}, 0};
  }};
  FrameScanner s(16, std::ref(in), std::ref(sp));
  EXPECT_TRUE(drain(s).empty());
  EXPECT_EQ(s.err().Text(), "拆包失败, 缓冲区已满 (16 byte), 未找到完整的数据包");
  EXPECT_EQ(sp.calls.back().first.size(), 16u);
}

TEST(FrameScannerTest, EndOfStreamAsksOnceMoreThenGivesAnEmptyFinalFrame) {
  // The second frame announces 3 bytes but only 2 arrive. They are not delivered: the last call
  // sees {3, 'x', 'y'} and the final frame is empty.
  Stream in{{{2, 'a', 'b', 3, 'x', 'y'}}};
  Splitter sp{lengthPrefixed};
  FrameScanner s(64, std::ref(in), std::ref(sp));
  auto frames = drain(s);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (Bytes{'a', 'b'}));
  EXPECT_TRUE(frames[1].empty());
  EXPECT_TRUE(s.atEof());
  EXPECT_EQ(sp.calls.back(), std::make_pair(Bytes{3, 'x', 'y'}, true));
}

TEST(FrameScannerTest, EndOfStreamWithADropEndsWithoutTheFinalFrame) {
  // Unlike the missing answer in the test above, a drop at the end suppresses the empty final
  // frame.
  Stream in{{{7, 7}}};
  Splitter sp{[](auto) { return SplitResult{std::nullopt, 1}; }};
  FrameScanner s(64, std::ref(in), std::ref(sp));
  EXPECT_TRUE(drain(s).empty());
  EXPECT_TRUE(s.atEof());
}

TEST(FrameScannerTest, ReadErrorStillShowsTheWindowOnce) {
  Stream in{{{1, 'a', 5}}, Error::New("read tcp a->b: read: connection reset by peer")};
  Splitter sp{lengthPrefixed};
  FrameScanner s(64, std::ref(in), std::ref(sp));
  auto frames = drain(s);
  ASSERT_EQ(frames.size(), 2u);  // the frame cut before the error, then the final one
  EXPECT_EQ(s.err().Text(), "read tcp a->b: read: connection reset by peer");
  EXPECT_EQ(sp.calls.back(), std::make_pair(Bytes{5}, true));
}

TEST(FrameScannerTest, FramingErrorsReplaceEndOfStreamButNotAReadError) {
  // Nothing while the stream runs; a package beyond the window once it has ended.
  auto answer = [](std::span<const uint8_t>) { return std::optional<SplitResult>(); };
  struct Case {
    std::string name;
    Error end;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"end of stream", ErrEOF(), "拆包失败, 拆包结果 {0 5 5} 超出数据长度 2"},
           {"read error", Error::New("read failed"), "read failed"}}) {
    SCOPED_TRACE(c.name);
    Stream in{{{1, 2}}, c.end};
    FrameScanner s(
        64, std::ref(in),
        [&](std::span<const uint8_t> w, bool at_end) -> Result<script::builtins::SplitStep> {
          // While reading goes on the split stays silent; at the end it claims 5 bytes of a 2-byte
          // window. That error takes the place of a normal end of stream, but a read error that
          // came first is kept.
          auto r = at_end ? std::optional<SplitResult>(SplitResult{Package{0, 5, 5}, 0}) : answer(w);
          return script::builtins::splitStep(r, w.size(), at_end);
        });
    EXPECT_TRUE(drain(s).empty());
    EXPECT_EQ(s.err().Text(), c.want);
  }
}

TEST(FrameScannerTest, NoProgressAfterAHundredEmptyReads) {
  int reads = 0;
  Splitter sp{lengthPrefixed};
  FrameScanner s(
      8,
      [&](std::span<uint8_t>) -> Result<size_t> {
        // Ends the test should the scanner have no limit of its own; the expected 100 reads stay
        // well below 1000.
        if (++reads > 1000) return ErrEOF();
        return size_t{0};
      },
      std::ref(sp));
  // Like any read condition, the stuck stream still shows the split its (empty) window once.
  auto frames = drain(s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].empty());
  EXPECT_EQ(s.err().Text(), "读取数据失败, 连续 100 次读取未收到任何数据");
  EXPECT_EQ(reads, 100);
}

TEST(FrameScannerTest, SmallBuffersCarryEveryFrameAcrossArbitraryReads) {
  for (size_t buffer : {1u, 2u, 7u, 16u, 1023u}) {
    SCOPED_TRACE(buffer);
    std::mt19937 rng(static_cast<unsigned>(buffer));
    // Frames of 1..buffer bytes whose first byte is their own length.
    Bytes stream;
    std::vector<Bytes> want;
    for (int i = 0; i < 300; ++i) {
      // A frame must not exceed the buffer, or it could not be cut, nor 255, the most its length
      // byte can hold. With a buffer of 1, each frame is just {1}.
      size_t len = 1 + rng() % std::min<size_t>(buffer, 255);
      Bytes frame(len);
      for (auto& b : frame) b = static_cast<uint8_t>(rng());
      frame[0] = static_cast<uint8_t>(len);
      stream.insert(stream.end(), frame.begin(), frame.end());
      want.push_back(frame);
    }
    Stream in;
    for (size_t off = 0; off < stream.size();) {
      size_t n = std::min<size_t>(1 + rng() % 40, stream.size() - off);
      in.chunks.emplace_back(stream.begin() + static_cast<long>(off),
                             stream.begin() + static_cast<long>(off + n));
      off += n;
    }
    Splitter sp{[](std::span<const uint8_t> w) -> std::optional<SplitResult> {
      if (w.empty() || w.size() < w[0]) return std::nullopt;
      return SplitResult{Package{0, w[0], w[0]}, 0};
    }};
    FrameScanner s(buffer, std::ref(in), std::ref(sp));
    auto frames = drain(s);
    ASSERT_EQ(frames.size(), want.size() + 1);  // + the final empty frame
    frames.pop_back();
    EXPECT_EQ(frames, want);
    EXPECT_TRUE(s.atEof());
  }
}

}  // namespace
}  // namespace tcd::driver
