// The Go-verb formatter. First byte even: a spec built from the input (flags, width, precision,
// verb) for an integer, a float or an ASCII text, compared with C's printf where the two
// languages agree. Odd: the rest of the input is a format string, rendered with operands of
// every kind; it must not crash and its output stays within what the verbs can ask for.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "fuzz/fuzz_util.h"

namespace {

struct Rec {
  std::string Name;
  int64_t Count = 0;
  void goFormat(std::string& out, const tcd::FmtSpec& s) const {
    tcd::FieldWriter(out, s)("Name", Name)("Count", Count);
  }
};

std::string spec(tcd::fuzz::Script& in, std::string_view flags_allowed, std::string& c_spec) {
  std::string flags;
  for (char f : flags_allowed) {
    if (in.flag()) flags += f;
  }
  std::string num;
  if (in.flag()) num += std::to_string(in.below(40));
  if (in.flag()) num += "." + std::to_string(in.below(25));
  c_spec = "%" + flags + num;
  return c_spec;
}

void differential(tcd::fuzz::Script& in) {
  char c_out[512];
  std::string c_spec;
  switch (in.below(3)) {
    case 0: {
      const int64_t v = static_cast<int64_t>(in.u64());
      const char verbs[] = "dxXo";
      const char verb = verbs[in.below(4)];
      // Go prints a negative hexadecimal or octal number with a minus sign, C as two's
      // complement; '+' and ' ' only mean something for signed decimal in C.
      const bool signed_dec = verb == 'd';
      const uint64_t mag = signed_dec ? 0 : static_cast<uint64_t>(v < 0 ? -(v + 1) : v);
      // '#' is left out: Go zero-pads the digits after a 0x prefix, C pads the whole field.
      const std::string base = spec(in, signed_dec ? "-+ 0" : "-0", c_spec);
      // Go prints a zero of precision 0 as padding alone, C keeps its sign.
      if ((signed_dec ? v == 0 : mag == 0) && base.find(".0") != std::string::npos &&
          base.find(".0") + 2 == base.size()) {
        return;
      }
      const std::string go = signed_dec ? tcd::Sprintf(base + verb, v) : tcd::Sprintf(base + verb, mag);
      if (signed_dec) std::snprintf(c_out, sizeof c_out, (c_spec + "lld").c_str(), static_cast<long long>(v));
      else std::snprintf(c_out, sizeof c_out, (c_spec + "ll" + verb).c_str(), static_cast<unsigned long long>(mag));
      FUZZ_CHECK(go == c_out, "\"%s%c\": Go-style \"%s\", C \"%s\"", base.c_str(), verb, go.c_str(), c_out);
      break;
    }
    case 1: {
      double v;
      const uint64_t bits = in.u64();
      std::memcpy(&v, &bits, sizeof v);
      if (!std::isfinite(v) || std::fabs(v) > 1e30) v = static_cast<double>(static_cast<int32_t>(bits)) / 64;
      const char verbs[] = "efE";
      const char verb = verbs[in.below(3)];
      const std::string base = spec(in, "-+ 0", c_spec);
      const std::string go = tcd::Sprintf(base + verb, v);
      std::snprintf(c_out, sizeof c_out, (c_spec + verb).c_str(), v);
      FUZZ_CHECK(go == c_out, "\"%s%c\" of %.17g: Go-style \"%s\", C \"%s\"", base.c_str(), verb, v,
                 go.c_str(), c_out);
      break;
    }
    default: {
      std::string text = in.text(30);
      for (char& c : text) c = static_cast<char>(0x20 + (static_cast<unsigned char>(c) % 0x5f));
      const std::string base = spec(in, "-", c_spec);
      const std::string go = tcd::Sprintf(base + 's', text);
      std::snprintf(c_out, sizeof c_out, (c_spec + 's').c_str(), text.c_str());
      FUZZ_CHECK(go == c_out, "\"%ss\" of \"%s\": Go-style \"%s\", C \"%s\"", base.c_str(), text.c_str(),
                 go.c_str(), c_out);
      break;
    }
  }
}

// Go refuses widths and precisions above 10^6, but checks before taking the next digit, so a
// written width can reach 10^7 + 9 (as Go's own does); each verb adds at most that much.
constexpr size_t kMaxPerVerb = 10000009 + 4096;

void freeForm(std::string_view format) {
  const tcd::Error cause = tcd::Error::New("device closed the connection");
  const std::vector<uint8_t> bytes{0, 1, 0x7f, 0xff};
  const std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  const std::optional<double> none;
  const Rec rec{"温度", -3};
  size_t verbs = 0;
  for (char c : format) verbs += c == '%';
  const size_t bound = format.size() + (verbs + 1) * kMaxPerVerb;
  std::string out = tcd::Sprintf(format, int64_t{-42}, uint64_t{18446744073709551615ull}, 3.25,
                                 1.5f, std::string("数据\n\"q\""), true, bytes, cause, m, none, rec,
                                 'x', 7);
  FUZZ_CHECK(out.size() <= bound, "%zu bytes of output for %zu verbs", out.size(), verbs);
  tcd::Error e = tcd::Errorf(format, 7, cause, "text", rec);
  FUZZ_CHECK(e.Text().size() <= bound, "Errorf output too large");
  (void)tcd::Sprintf("%+v", e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    tcd::fuzz::Script in(data + 1, size - 1);
    differential(in);
  } else {
    // A few verbs with huge widths are enough; longer formats only slow the search.
    freeForm(std::string_view(reinterpret_cast<const char*>(data) + 1, std::min<size_t>(size - 1, 256)));
  }
  return 0;
}
