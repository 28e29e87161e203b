// Differential: the fast reader of parse answers against the general decoding (ParseJson, then
// CopyByJson into ParseResults). Whenever the fast reader takes an answer, the general decoding
// must succeed with the same records; the fast reader's storage is reused from answer to answer,
// so it is also run over an object that held a larger answer before.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_copy.h"
#include "driver/parse_reader.h"
#include "driver/tcp_client.h"
#include "fuzz/fuzz_util.h"

namespace {

using tcd::Json;
using tcd::driver::ParseResult;
using tcd::driver::PlainResult;
using tcd::driver::PlainResults;

// Kind and platform text of a value: 1 and 1.0 are different answers.
std::string describe(const Json& v) {
  tcd::Result<std::string> text = tcd::Marshal(v);
  return std::to_string(static_cast<int>(v.type())) + ":" + (text.ok() ? *text : "!" + text.error().Text());
}

void compare(std::string_view input, std::span<PlainResult> fast,
             const std::vector<ParseResult>& general, const char* pass) {
  FUZZ_CHECK(fast.size() == general.size(), "%s: %zu results, general decoding %zu\n%.*s", pass,
             fast.size(), general.size(), static_cast<int>(input.size()), input.data());
  for (size_t i = 0; i < fast.size(); ++i) {
    const PlainResult& f = fast[i];
    const ParseResult& g = general[i];
    FUZZ_CHECK(f.id == g.ID && f.time == g.Time, "%s: result %zu: id/time %s/%lld vs %s/%lld", pass,
               i, f.id.c_str(), static_cast<long long>(f.time), g.ID.c_str(),
               static_cast<long long>(g.Time));
    FUZZ_CHECK(f.value_count == g.Values.size(), "%s: result %zu: %zu values vs %zu\n%.*s", pass, i,
               f.value_count, g.Values.size(), static_cast<int>(input.size()), input.data());
    size_t k = 0;
    for (const auto& [key, value] : g.Values) {
      FUZZ_CHECK(f.values[k].first == key, "%s: result %zu: key %s vs %s", pass, i,
                 f.values[k].first.c_str(), key.c_str());
      const std::string a = describe(f.values[k].second);
      const std::string b = describe(value);
      FUZZ_CHECK(a == b, "%s: result %zu key %s: %s vs %s", pass, i, key.c_str(), a.c_str(), b.c_str());
      const Json* found = f.find(key);
      FUZZ_CHECK(found == &f.values[k].second, "%s: find(%s) misses", pass, key.c_str());
      ++k;
    }
  }
}

// An answer bigger than most inputs, so the reused records hold stale ids and values.
constexpr std::string_view kPrevious =
    R"([{"id":"previous-device-with-a-long-id","time":1700000000000,"values":{"a":1,"b":"two",)"
    R"("c":true,"d":null,"e":2.5,"f":-7,"g":"x","h":18446744073709551615}},null,)"
    R"({"id":"second","values":{"z":"stale"}},{"id":"third","time":5}])";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<ParseResult> general;
  tcd::Result<Json> parsed = tcd::ParseJson(text);
  tcd::Error general_err = parsed.ok() ? tcd::CopyByJson(&general, &*parsed) : parsed.error();

  PlainResults fresh;
  const bool took = fresh.decode(text);
  if (took) {
    FUZZ_CHECK(general_err.ok(), "fast reader took an answer the general decoding refuses (%s)\n%.*s",
               general_err.Text().c_str(), static_cast<int>(size), text.data());
    compare(text, fresh.results(), general, "fresh");
    // The same object again: decoding must not depend on what it held.
    FUZZ_CHECK(fresh.decode(text), "second decode refused");
    compare(text, fresh.results(), general, "again");
  }

  PlainResults reused;
  FUZZ_CHECK(reused.decode(kPrevious), "the previous answer is not taken");
  const bool took_reused = reused.decode(text);
  FUZZ_CHECK(took_reused == took, "taken fresh: %d, after a previous answer: %d", took, took_reused);
  if (took_reused) compare(text, reused.results(), general, "reused");
  return 0;
}
