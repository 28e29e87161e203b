// The framing scanner against a reference model of the stream. The input scripts everything the
// scanner meets: the buffer size, each read (bytes, nothing, end of stream, an error) and each
// split decision (none, a drop, a package — through the split contract — a raw step that may
// point outside the window, or an error). The model keeps the bytes read but not consumed and
// the stored condition; the scanner must show exactly those bytes to every split call, hand out
// exactly the frames the decisions name, read only when it has room, and stop with the right
// error.
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "driver/frame_scanner.h"
#include "fuzz/fuzz_util.h"
#include "script/builtins/split.h"

namespace {

using tcd::Error;
using tcd::driver::FrameScanner;
using tcd::script::builtins::SplitAction;
using tcd::script::builtins::SplitStep;

struct Model {
  size_t buffer = 0;
  std::vector<uint8_t> pending;   // read, not consumed
  std::optional<Error> cond;      // stored read condition
  int empty_reads = 0;            // in a row
  uint8_t next_byte = 0;          // the stream's bytes count up
  // What the current Next call must return.
  std::optional<std::vector<uint8_t>> frame;
  std::optional<std::string> end_error;  // the scan ends with this error text
  bool final_frame = false;
};

// What a stored condition becomes when a framing error arrives: a framing error replaces the
// end of the stream, never a read error.
std::string combined(const std::optional<Error>& cond, const Error& framing) {
  if (cond && !(*cond == tcd::ErrEOF())) return cond->Text();
  return framing.Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tcd::fuzz::Script in(data, size);
  Model m;
  m.buffer = 1 + in.below(64);
  bool split_wanted = false;  // set when the scanner may read (the last step gave no frame)

  auto split = [&](std::span<const uint8_t> window, bool at_end) -> tcd::Result<SplitStep> {
    FUZZ_CHECK(!m.frame && !m.end_error && !m.final_frame, "split called after the call's outcome was decided");
    FUZZ_CHECK(!m.pending.empty() || m.cond, "split over an empty window before any condition");
    FUZZ_CHECK(at_end == m.cond.has_value(), "at_end %d, condition stored %d", at_end, m.cond.has_value());
    FUZZ_CHECK(window.size() == m.pending.size() &&
                   std::equal(window.begin(), window.end(), m.pending.begin()),
               "window of %zu bytes differs from the %zu pending bytes", window.size(), m.pending.size());
    m.empty_reads = 0;
    const size_t len = window.size();
    tcd::Result<SplitStep> step = SplitStep{};
    switch (in.below(6)) {
      case 0:  // no decision
        step = tcd::script::builtins::splitStep(std::nullopt, len, at_end);
        break;
      case 1: {
        tcd::script::builtins::Result r;
        r.Drop = static_cast<int64_t>(in.below(len + 3)) - 1;
        step = tcd::script::builtins::splitStep(r, len, at_end);
        break;
      }
      case 2:
      case 3: {
        tcd::script::builtins::Result r;
        r.Package = tcd::script::builtins::Package{static_cast<int64_t>(in.below(len + 2)),
                                                    static_cast<int64_t>(in.below(len + 2)),
                                                    static_cast<int64_t>(in.below(len + 2))};
        step = tcd::script::builtins::splitStep(r, len, at_end);
        break;
      }
      case 4:  // a raw step, unchecked: the scanner must guard its own buffer
        step = SplitStep{static_cast<SplitAction>(in.below(4)), in.below(len + 3), in.below(len + 3),
                         in.below(len + 3)};
        break;
      default:
        step = Error::New("split handler failed");
        break;
    }
    if (!step.ok()) {
      m.end_error = combined(m.cond, step.error());
      return step;
    }
    const SplitStep s = *step;
    if (s.action == SplitAction::kFinal) {
      m.final_frame = true;
      return step;
    }
    if (s.advance > len || (s.action == SplitAction::kFrame &&
                            (s.frame_start > len || s.frame_length > len - s.frame_start))) {
      m.end_error = combined(m.cond, tcd::Errorf(tcd::driver::kErrBadAdvance,
                                                  static_cast<int64_t>(s.advance), static_cast<int64_t>(len)));
      return step;
    }
    if (s.action == SplitAction::kFrame) {
      m.frame.emplace(m.pending.begin() + static_cast<ptrdiff_t>(s.frame_start),
                      m.pending.begin() + static_cast<ptrdiff_t>(s.frame_start + s.frame_length));
    }
    m.pending.erase(m.pending.begin(), m.pending.begin() + static_cast<ptrdiff_t>(s.advance));
    if (s.action == SplitAction::kFrame) return step;
    if (m.cond) {
      // Nothing more will come: a step without a frame ends the scan with the condition.
      m.end_error = m.cond->Text();
    } else {
      // Without a condition a step that delivers no frame is followed by a read (as a drop
      // is: the next split step sees new bytes), or by the end when the buffer is full.
      if (m.pending.size() == m.buffer) {
        m.end_error = tcd::Errorf(tcd::driver::kErrBufferFull, static_cast<int64_t>(m.buffer)).Text();
      } else {
        split_wanted = true;
      }
    }
    return step;
  };

  auto read = [&](std::span<uint8_t> buf) -> tcd::Result<size_t> {
    FUZZ_CHECK(!m.cond, "read after a condition was stored");
    FUZZ_CHECK(m.pending.empty() || split_wanted, "read while the last split step gave a frame");
    FUZZ_CHECK(!buf.empty() && buf.size() <= m.buffer - m.pending.size(),
               "read into %zu bytes with %zu of %zu pending", buf.size(), m.pending.size(), m.buffer);
    switch (in.below(8)) {
      case 0:
        m.cond = tcd::ErrEOF();
        return tcd::ErrEOF();
      case 1:
        m.cond = Error::New("read: connection reset by peer");
        return *m.cond;
      case 2:
      case 3:
        if (++m.empty_reads >= tcd::driver::kMaxEmptyReads) {
          m.cond = tcd::Errorf(tcd::driver::kErrNoProgress, tcd::driver::kMaxEmptyReads);
        }
        return size_t{0};
      default: {
        const size_t n = 1 + in.below(buf.size());
        for (size_t i = 0; i < n; ++i) {
          buf[i] = m.next_byte;
          m.pending.push_back(m.next_byte++);
        }
        m.empty_reads = 0;
        split_wanted = false;
        return n;
      }
    }
  };

  FrameScanner scanner(m.buffer, read, split);
  FUZZ_CHECK(scanner.bufferSize() == m.buffer, "buffer size");
  bool over = false;
  // Every call ends with a frame or the end; a script cannot hold the scan longer than its
  // length allows, the bound only guards against a scanner that loops.
  for (int calls = 0; calls < 100000; ++calls) {
    std::optional<std::span<const uint8_t>> frame = scanner.Next();
    if (over) {
      FUZZ_CHECK(!frame, "a frame after the end");
      break;
    }
    if (m.frame) {
      FUZZ_CHECK(frame && frame->size() == m.frame->size() &&
                     std::equal(frame->begin(), frame->end(), m.frame->begin()),
                 "frame of %zu bytes, the model expects %zu", frame ? frame->size() : 0, m.frame->size());
      m.frame.reset();
      split_wanted = false;
      continue;
    }
    if (m.final_frame) {
      FUZZ_CHECK(frame && frame->empty(), "no empty final frame");
      // The split contract gives the final step only at the end; a raw one may come earlier.
      FUZZ_CHECK(scanner.err().Text() == (m.cond ? m.cond->Text() : ""), "after the final frame: %s",
                 scanner.err().Text().c_str());
      over = true;
      continue;
    }
    FUZZ_CHECK(!frame, "an unexpected frame of %zu bytes", frame->size());
    FUZZ_CHECK(m.end_error, "the scan ended but the model goes on");
    FUZZ_CHECK(scanner.err().Text() == *m.end_error, "ended with \"%s\", the model with \"%s\"",
               scanner.err().Text().c_str(), m.end_error->c_str());
    FUZZ_CHECK(scanner.atEof() == (*m.end_error == tcd::ErrEOF().Text()), "atEof");
    over = true;
  }
  FUZZ_CHECK(over, "the scan did not end");
  return 0;
}
