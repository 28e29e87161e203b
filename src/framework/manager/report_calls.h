#pragma once
// The pipeline's unary report calls carried by the manager client: plain records in, protocol
// messages over the client's connection, plain records out.
#include "framework/pipeline/reports.h"

namespace tcd::manager {

class Client;

/// Adapts a Client to pipeline::ManagerCalls. Any thread; lives as long as its client.
class ReportCalls final : public pipeline::ManagerCalls {
 public:
  explicit ReportCalls(Client& client) : client_(client) {}

  Result<pipeline::UnaryResponse> Event(const Context& ctx, const pipeline::UnaryRequest& req) override;
  Result<pipeline::UnaryResponse> CommandLog(const Context& ctx,
                                             const pipeline::UnaryRequest& req) override;
  Result<pipeline::UnaryResponse> UpdateTableData(const Context& ctx,
                                                  const pipeline::UnaryRequest& req) override;
  Result<pipeline::UnaryResponse> FindTableData(const Context& ctx,
                                                const pipeline::TableDataQuery& req) override;

 private:
  Client& client_;
};

}  // namespace tcd::manager
