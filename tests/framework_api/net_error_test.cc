/*
 * Passes errors to TcpClientErrSuggest and checks the type number and the error it returns. A
 * recognised error comes back wrapped in a LogError with advice for the user; the last test hands
 * such an error on to the logger's context.
 */
#include "framework/api/net_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/format.h"
#include "log/logger.h"

namespace tcd::entity {
namespace {

TEST(NetErrorTest, ClassifiesByFirstMatchingRow) {
  const std::string timeout = "检查网络是否延时;检查服务端设备资源(CPU、内存等)占用是否过高资源不够(降低采集频率)";
  const std::string refused = "检查服务端设备是否开机,网络端口是否通,防火墙端口是否开放";
  const std::string limit = "检查服务端设备是否超过了最大连接数";
  const std::string closed = "检查服务端设备是否关闭了连接";
  struct Case { std::string name; Error err; ErrorType want; std::string suggest; };
  // Order decides when a text fits two rows: "timeout after connection refused" gives 2, not 3.
  // End of file is recognised by the error value, even through several layers of wrapping, so an
  // error whose text is just "EOF" gives 1.
  for (const auto& c : std::vector<Case>{
           {"timeout", Error::New("dial tcp 10.0.0.1:502: i/o timeout"), 2, timeout},
           {"timeout wins over refused", Error::New("timeout after connection refused"), 2, timeout},
           {"refused", Error::New("dial tcp 127.0.0.1:1: connect: connection refused"), 3, refused},
           {"windows refused",
            Error::New("No connection could be made because the target machine actively refused it."), 3,
            refused},
           {"reset", Error::New("read: connection reset by peer"), 4, limit},
           {"closed conn", Error::New("use of closed network connection"), 4, limit},
           {"eof", ErrEOF(), 5, closed},
           {"wrapped eof", Errorf("读取数据失败: %w", ErrEOF()), 5, closed},
           {"wrapped unexpected eof", Error::Wrap("x", Errorf("y: %w", ErrUnexpectedEOF())), 5, closed},
           {"eof text only", Error::New("unexpected end of input"), 1, ""},
           {"eof word only", Error::New("EOF"), 1, ""},
           {"case matters", Error::New("Connection Refused"), 1, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto [type, err] = TcpClientErrSuggest(c.err);
    EXPECT_EQ(type, c.want);
    // Wrapping must not alter the text, whichever type is returned.
    EXPECT_EQ(err.Text(), c.err.Text());
    const logger::LogError* le = err.As<logger::LogError>();
    // Type 1 means that nothing matched: the same error comes back with no LogError in it.
    if (c.want == 1) {
      EXPECT_EQ(err, c.err);
      EXPECT_EQ(le, nullptr);
    } else {
      ASSERT_NE(le, nullptr);
      EXPECT_EQ(le->Suggest, c.suggest);
      EXPECT_EQ(le->Focus, 1);
      // The original stays reachable inside the wrapper, so callers can still test for it.
      EXPECT_TRUE(err.Is(c.err));
    }
  }
}

TEST(NetErrorTest, NoticeFeedsTheErrorContext) {
  Error e = Error::New("connect: connection refused");
  auto [type, notice] = TcpClientErrSuggest(e);
  ASSERT_EQ(type, 3);
  // Starts from an empty Context, so the advice, focus and detail read below can only come from
  // the notice.
  Context ctx = logger::NewErrorContext(Context(), notice);
  EXPECT_EQ(logger::FromSuggestContext(ctx), "检查服务端设备是否开机,网络端口是否通,防火墙端口是否开放");
  EXPECT_EQ(logger::FromFocusContext(ctx), 1);
  EXPECT_EQ(logger::FromDetailContext(ctx), "connect: connection refused");
}

}  // namespace
}  // namespace tcd::entity
