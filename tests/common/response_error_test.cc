/*
 * Checks the structured reply error, copying between values by way of JSON, and the masking of
 * secrets. A ResponseError travels inside an Error: Text gives the cause if there is one and
 * otherwise the message, and Find gets the struct back for its status, code and field. The copy
 * tests rest on the same readJson and writeJson methods that encoding uses. The secret test sets
 * formatted output, which is masked, against JSON, which is not.
 */
#include "common/response_error.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/json_copy.h"
#include "common/secret.h"

namespace tcd {
namespace {

TEST(ResponseErrorTest, TextIsTheCauseElseTheMessage) {
  ResponseError r;
  r.Message = "a";
  EXPECT_EQ(r.toError().Text(), "a");
  r.ERR = Error::New("b");
  EXPECT_EQ(r.toError().Text(), "b");

  EXPECT_EQ(NewMsg("m %d", 1).Text(), "m 1");
  Error cause = Error::New("cause");
  // The new message does not show in Text while there is a cause; it is reached only through Find.
  // Is still matches the cause. With an empty Error as the cause, the message becomes the text.
  Error wrapped = NewErrorMsg(cause, "msg");
  EXPECT_EQ(wrapped.Text(), "cause");
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_EQ(wrapped.Find<ResponseError>()->Message, "msg");
  EXPECT_EQ(NewErrorMsg(Error(), "only msg").Text(), "only msg");

  // The last arguments fill the format, giving "bad name", while 422 and the first "name" end up
  // in StatusCode and Field.
  Error w = WrapResponseWithField(cause, 422, "name", 7, nullptr, "bad %s", "name");
  EXPECT_EQ(w.Text(), "cause");
  EXPECT_TRUE(w.Is(cause));
  const ResponseError* p = w.Find<ResponseError>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Message, "bad name");
  EXPECT_EQ(p->Field, "name");
  EXPECT_EQ(p->StatusCode, 422);
  EXPECT_NE(Sprintf("%+v", w).find('\n'), std::string::npos) << "detail form carries a stack";
  EXPECT_EQ(WrapResponseWithField(Error(), 400, "", 1, nullptr, "m").Text(), "m");
}

// New400Response fixes the status and takes the code separately. Its Data starts as an empty
// object, whereas the predefined not-found error holds null, so the two encode differently.
TEST(ResponseErrorTest, ConstructorsAndPredefinedErrors) {
  Error e = New400Response(100040007, "参数错误: %s", "x");
  const ResponseError* r = e.Find<ResponseError>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->StatusCode, 400);
  EXPECT_EQ(r->Code, 100040007);
  EXPECT_EQ(r->Data, Json::object());
  EXPECT_EQ(e.Text(), "参数错误: x");
  EXPECT_EQ(EncodeJson(*r).value(),
            R"({"Code":100040007,"Message":"参数错误: x","StatusCode":400,"ERR":{},"Field":"","Data":{}})");

  // err is a reference, so the functions called in the rows must return errors that outlive the
  // table. Status and code are checked apart because they can differ: not found has status 400 but
  // code 100030002.
  struct Case { std::string name; const Error& err; int64_t status, code; std::string text; };
  for (const auto& c : std::vector<Case>{
           {"bad request", ErrBadRequest(), 400, 400, "请求发生错误"},
           {"user disabled", ErrUserDisable(), 400, 400, "用户被禁用，请联系管理员"},
           {"no perm", ErrNoPerm(), 401, 401, "无访问权限"},
           {"not found", ErrNotFound(), 400, 100030002, "资源不存在"},
           {"too many", ErrTooManyRequests(), 429, 429, "请求过于频繁"},
           {"internal", ErrInternalServer(), 500, 500, "服务器发生错误"},
       }) {
    SCOPED_TRACE(c.name);
    const ResponseError* p = c.err.Find<ResponseError>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->StatusCode, c.status);
    EXPECT_EQ(p->Code, c.code);
    EXPECT_EQ(c.err.Text(), c.text);
  }
  EXPECT_TRUE(ErrNotFound().Find<ResponseError>()->Data.is_null());
}

// The status passed in wins over the one in the body, 502 against 500. A body that is not JSON, or
// has a field of the wrong type, becomes the message unchanged with code 0, so the caller still
// sees what was sent.
TEST(ResponseErrorTest, ParseBody) {
  struct Case { std::string name, body; int64_t status, code; std::string text; };
  for (const auto& c : std::vector<Case>{
           {"not json", "404 page not found", 404, 0, "404 page not found"},
           {"reply", R"({"code":100030002,"message":"资源不存在","statusCode":400,"field":"id"})", 400,
            100030002, "资源不存在"},
           {"status wins", R"({"statusCode":500,"message":"m"})", 502, 0, "m"},
           {"wrong type", R"({"code":"x"})", 400, 0, R"({"code":"x"})"},
       }) {
    SCOPED_TRACE(c.name);
    Error e = ParseBody(c.status, c.body);
    const ResponseError* r = e.Find<ResponseError>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->StatusCode, c.status);
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(e.Text(), c.text);
  }
}

struct Src {
  std::string Name;
  int64_t Size = 0;
  std::optional<double> Mod;
  void writeJson(JsonWriter& w) const { w("name", Name)("size", Size)("mod", Mod); }
  void readJson(JsonReader& r) { r("name", Name)("size", Size)("mod", Mod); }
};

// The source is written as JSON and decoded into the destination, so the merge rules of decoding
// apply: what the source does not name stays as it was.
TEST(JsonCopyTest, CopiesThroughJson) {
  Src src{"a", 7, std::nullopt};
  std::map<std::string, Json> m{{"keep", 1}};
  ASSERT_TRUE(CopyByJson(&m, &src).ok());
  // The empty optional is written as null, so mod arrives as an entry holding null, not as a
  // missing key.
  EXPECT_EQ(m, (std::map<std::string, Json>{{"keep", 1}, {"mod", nullptr}, {"name", "a"}, {"size", 7}}));

  Json dst = Json{{"keep", true}, {"nested", {{"a", 1}}}};
  Json in = Json{{"nested", {{"b", 2}}}};
  ASSERT_TRUE(CopyByJson(&dst, &in).ok());
  EXPECT_EQ(dst, (Json{{"keep", true}, {"nested", {{"a", 1}, {"b", 2}}}}));

  Src existing{"old", 1, 2.5};
  // Size differs from the record's key in case only and still matches.
  Json partial = Json{{"Size", 9}};
  ASSERT_TRUE(CopyByJson(&existing, &partial).ok());
  EXPECT_EQ(existing.Name, "old");
  EXPECT_EQ(existing.Size, 9);

  const Src* none = nullptr;
  EXPECT_EQ(CopyByJson(&m, none).Text(), "src cannot be nil");
  std::map<std::string, Json>* no_dst = nullptr;
  EXPECT_EQ(CopyByJson(no_dst, &src).Text(), "dst cannot be nil");
  // The two error prefixes tell which half failed: text that does not fit the destination, or a
  // source that cannot be written at all.
  Json bad_type = Json{{"size", "x"}};
  EXPECT_EQ(CopyByJson(&existing, &bad_type).Text().rfind("unable to unmarshal into dst: ", 0), 0u);
  Json nan = Json{{"v", std::nan("")}};
  EXPECT_EQ(CopyByJson(&dst, &nan).Text(), "unable to marshal src: json: unsupported value: NaN");
}

// Puts a Secret beside a plain field, to check that masking holds when a record's own goFormat
// prints it.
struct Creds {
  std::string User;
  Secret Password;
  void goFormat(std::string& out, const FmtSpec& s) const { FieldWriter(out, s)("User", User)("Password", Password); }
  void writeJson(JsonWriter& w) const { w("user", User)("password", Password); }
  void readJson(JsonReader& r) { r("user", User)("password", Password); }
};

// The verb makes no difference: even %x and %d give six stars, so neither the value nor its length
// shows. JSON carries the real text, or a record could not be read back, so encoded output has to
// be handled as secret itself.
TEST(SecretTest, NeverFormatsInTheClear) {
  Creds c{"u", Secret("p@ss")};
  for (const char* verb : {"%v", "%+v", "%s", "%q", "%x", "%d"}) {
    EXPECT_EQ(Sprintf(verb, c.Password), "******") << verb;
  }
  EXPECT_EQ(Sprintf("%+v", c), "{User:u Password:******}");
  EXPECT_EQ(Sprintf("%v", c), "{u ******}");
  EXPECT_EQ(EncodeJson(c).value(), R"({"user":"u","password":"p@ss"})");
  Result<Creds> back = DecodeJson<Creds>(R"({"user":"u","password":"x"})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Password.reveal(), "x");
  EXPECT_FALSE(DecodeJson<Creds>(R"({"password":1})").ok());
}

}  // namespace
}  // namespace tcd
