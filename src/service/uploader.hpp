#pragma once
// The uploader: posts the queued reports in batches, oldest first, and
// settles each by the server's answer.
#include "service/state.hpp"

#include <boost/asio/awaitable.hpp>

namespace qn::service {

struct UploaderTimings {
  std::chrono::milliseconds wake{5000};  // the longest wait between passes
};

// The body of the uploader task; never returns (ends when aborted).
boost::asio::awaitable<void> upload_results(std::shared_ptr<ServerAccess> server, std::string token,
                                            std::shared_ptr<ServiceState> state, UploaderTimings timings = {});

// Settles the queue by one answer to a posted batch: accepted and finally
// refused reports leave, a refusal for size strips the evidence, and
// reports the answer leaves unsettled (not named, an unknown status, too
// large without evidence) wait a back-off before they are posted again.
void settle(ServiceState& state, const std::vector<run::RunReport>& batch, const server::ResultsResponse& answer);

}  // namespace qn::service
