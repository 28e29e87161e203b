/*
 * Builds a service's error replies as ResponseError records and turns each into an Error through
 * toError, so the record travels as the payload. NewResponseV and WrapResponseWithFieldV fill a
 * record from arguments, while ParseBody fills one from a reply body. The predefined errors at the
 * end go through the same builders, each on its first use.
 */
#include "common/response_error.h"

#include <cmath>

#include "common/json_copy.h"

namespace tcd {

Error ResponseError::toError() const { return Error::WithPayload(text(), ERR, *this); }

void ResponseError::writeJson(JsonWriter& w) const {
  w("Code", Code)("Message", Message)("StatusCode", StatusCode);
  // Set between two writer chains because keys keep insertion order: ERR lands after StatusCode
  // and before Field.
  w.object()["ERR"] = ERR.ok() ? Json(nullptr) : Json::object();
  w("Field", Field)("Data", Data);
}

void ResponseError::readJson(JsonReader& r) {
  // ERR is skipped, so a freshly decoded record takes its text from Message.
  r("Code", Code)("Message", Message)("StatusCode", StatusCode)("Field", Field)("Data", Data);
}

void ResponseError::goFormat(std::string& out, const FmtSpec& s) const {
  // Printed like the error it is: its text.
  goFormatString(out, text(), s);
}

Error NewResponseV(int64_t status_code, std::string field, int64_t code, Json data,
                   std::string msg) {
  ResponseError r;
  r.Code = code;
  r.StatusCode = status_code;
  r.Field = std::move(field);
  r.Data = std::move(data);
  // Must precede the move of msg below, or ERR, and with it text(), would be built from a
  // moved-from string.
  r.ERR = Error::New(msg);
  r.Message = std::move(msg);
  return r.toError();
}

Error WrapResponseWithFieldV(const Error& err, int64_t status_code, std::string field,
                             int64_t code, Json data, std::string msg) {
  ResponseError r;
  r.Code = code;
  r.StatusCode = status_code;
  r.Field = std::move(field);
  r.Data = std::move(data);
  // When err is present its text wins, and msg shows only as Message.
  r.ERR = err.ok() ? Error() : Error::WithStack(err);
  r.Message = std::move(msg);
  return r.toError();
}

Error ParseBody(int64_t status_code, std::string_view body) {
  ResponseError r;
  Result<Json> j = ParseJson(body);
  if (!j.ok() || FromJson(*j, r).failed()) {
    // Decoding may stop halfway: {"Code":5,"Message":7} sets Code to 5, then fails on Message. The
    // reset drops such leftovers.
    r = ResponseError{};
    r.Message = std::string(body);
  }
  // Set after decoding, so the caller's status replaces any StatusCode in the body.
  r.StatusCode = status_code;
  return r.toError();
}

Error WithStack(const Error& err) { return Error::WithStack(err); }

// The function-local static is initialised once, even with concurrent first calls, and does not
// depend on initialisation order across source files. Commas in expr must sit inside parentheses.
#define TCD_PREDEFINED(name, expr) \
  const Error& name() {            \
    static const Error e = expr;   \
    return e;                      \
  }

// Data is {} for entries made by New400Response and null for those passing nullptr.
TCD_PREDEFINED(ErrBadRequest, New400Response(400, "请求发生错误"))
TCD_PREDEFINED(ErrInvalidParent, New400Response(400, "无效的父级节点"))
TCD_PREDEFINED(ErrNotAllowDeleteWithChild, New400Response(400, "含有子级，不能删除"))
TCD_PREDEFINED(ErrNotAllowDelete, New400Response(400, "资源不允许删除"))
TCD_PREDEFINED(ErrInvalidUserName, New400Response(400, "无效的用户名"))
TCD_PREDEFINED(ErrInvalidPassword, New400Response(400, "无效的密码"))
TCD_PREDEFINED(ErrInvalidUser, New400Response(400, "无效的用户"))
TCD_PREDEFINED(ErrUserDisable, New400Response(400, "用户被禁用，请联系管理员"))
TCD_PREDEFINED(ErrNoPerm, NewResponse(401, 401, nullptr, "无访问权限"))
TCD_PREDEFINED(ErrInvalidToken, NewResponse(401, 401, nullptr, "令牌失效"))
TCD_PREDEFINED(ErrNotToken, NewResponse(401, 401, nullptr, "未找到令牌"))
TCD_PREDEFINED(ErrNotFound,
               WrapResponseWithField(Error::New("资源不存在"), 400, "", 100030002, nullptr,
                                     "资源不存在"))
TCD_PREDEFINED(ErrMethodNotAllow, NewResponse(405, 405, nullptr, "方法不被允许"))
TCD_PREDEFINED(ErrTooManyRequests, NewResponse(429, 429, nullptr, "请求过于频繁"))
TCD_PREDEFINED(ErrInternalServer, NewResponse(500, 500, nullptr, "服务器发生错误"))

#undef TCD_PREDEFINED

}  // namespace tcd
