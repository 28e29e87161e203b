#include "framework/api/net_error.h"

#include <array>
#include <string_view>

#include "log/logger.h"

namespace tcd::entity {
namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::pair<ErrorType, Error> TcpClientErrSuggest(const Error& err) {
  if (err.ok()) return {kErrorTypeOther, err};
  const std::string_view text = err.Text();
  if (containsAny(text, {"timeout"})) {
    return {kErrorTypeTimeout,
            logger::NewErrorFocusNotice(
                "检查网络是否延时;检查服务端设备资源(CPU、内存等)占用是否过高资源不够(降低采集频率)", err)};
  }
  // The first three are the Windows wordings of the same socket errors.
  if (containsAny(text, {"An established connection was aborted by the software in your host machine",
                         "An existing connection was forcibly closed by the remote host",
                         "No connection could be made because the target machine actively refused it",
                         "connection refused"})) {
    return {kErrorTypeRefused,
            logger::NewErrorFocusNotice("检查服务端设备是否开机,网络端口是否通,防火墙端口是否开放", err)};
  }
  if (containsAny(text, {"broken pipe", "use of closed network connection", "connection reset by peer"})) {
    return {kErrorTypeConnLimit, logger::NewErrorFocusNotice("检查服务端设备是否超过了最大连接数", err)};
  }
  // Recognised by identity, not text: a message that merely mentions "EOF" is not the end of input.
  if (err.Is(ErrEOF()) || err.Is(ErrUnexpectedEOF())) {
    return {kErrorTypeClosed, logger::NewErrorFocusNotice("检查服务端设备是否关闭了连接", err)};
  }
  return {kErrorTypeOther, err};
}

}  // namespace tcd::entity
