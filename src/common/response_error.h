#pragma once
// The error value of a platform service's error reply: application code, HTTP-style status,
// offending field and extra data beside the text. It travels as the payload of an Error, so
// callers find it with `err.Find<ResponseError>()`; the Error's text is the ResponseError's text.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/format.h"
#include "common/json.h"

namespace tcd {

struct ResponseError {
  int64_t Code = 0;
  std::string Message;
  int64_t StatusCode = 0;
  Error ERR;
  std::string Field;
  Json Data;

  /// The text of ERR when present, else Message.
  std::string text() const { return ERR.ok() ? Message : ERR.Text(); }
  /// This record as an error value (text(), ERR as the cause, this record as the payload).
  Error toError() const;

  // Encoded with the field names as keys; decoded without regard to letter case. ERR is written
  // as {} when present (an error has no fields of its own) and never read.
  void writeJson(JsonWriter& w) const;
  void readJson(JsonReader& r);
  void goFormat(std::string& out, const FmtSpec& s) const;
};

Error NewResponseV(int64_t status_code, std::string field, int64_t code, Json data,
                   std::string msg);
Error WrapResponseWithFieldV(const Error& err, int64_t status_code, std::string field,
                             int64_t code, Json data, std::string msg);

/// Message = the formatted text, ERR = a plain error with that text.
template <class... A>
Error NewResponse(int64_t status_code, int64_t code, Json data, std::string_view msg,
                  const A&... args) {
  return NewResponseV(status_code, "", code, std::move(data), Sprintf(msg, args...));
}
/// NewResponse with Field set.
template <class... A>
Error NewResponseWithField(int64_t status_code, std::string field, int64_t code, Json data,
                           std::string_view msg, const A&... args) {
  return NewResponseV(status_code, std::move(field), code, std::move(data), Sprintf(msg, args...));
}
/// Status 400, no field, an empty map as Data.
template <class... A>
Error New400Response(int64_t code, std::string_view msg, const A&... args) {
  return NewResponseV(400, "", code, Json::object(), Sprintf(msg, args...));
}
/// ERR = err with the call stack attached (absent when err is); the text is err's, else msg.
template <class... A>
Error WrapResponseWithField(const Error& err, int64_t status_code, std::string field, int64_t code,
                            Json data, std::string_view msg, const A&... args) {
  return WrapResponseWithFieldV(err, status_code, std::move(field), code, std::move(data),
                                Sprintf(msg, args...));
}
/// Only Message set; the text is the formatted message.
template <class... A>
Error NewMsg(std::string_view msg, const A&... args) {
  ResponseError r;
  r.Message = Sprintf(msg, args...);
  return r.toError();
}
/// ERR = err, Message = the formatted message; the text is err's (the message when err is absent).
template <class... A>
Error NewErrorMsg(const Error& err, std::string_view msg, const A&... args) {
  ResponseError r;
  r.ERR = err;
  r.Message = Sprintf(msg, args...);
  return r.toError();
}
/// Decodes an error reply body; a body that is not a JSON object becomes the Message.
/// StatusCode is always `status_code`.
Error ParseBody(int64_t status_code, std::string_view body);

/// Attaches the current call stack; the text is unchanged, %+v prints the text and the stack.
Error WithStack(const Error& err);

// Predefined errors, made once; compare with Error::Is.
const Error& ErrBadRequest();
const Error& ErrInvalidParent();
const Error& ErrNotAllowDeleteWithChild();
const Error& ErrNotAllowDelete();
const Error& ErrInvalidUserName();
const Error& ErrInvalidPassword();
const Error& ErrInvalidUser();
const Error& ErrUserDisable();
const Error& ErrNoPerm();
const Error& ErrInvalidToken();
const Error& ErrNotToken();
const Error& ErrNotFound();
const Error& ErrMethodNotAllow();
const Error& ErrTooManyRequests();
const Error& ErrInternalServer();

}  // namespace tcd
