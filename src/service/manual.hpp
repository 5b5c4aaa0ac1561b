#pragma once
// Manual runs: one run of an applied journey that the assistant asks for
// through exploration. It obeys the journey's running flag, a run slot and
// the desktop permit like a scheduled run. Its report goes into the durable
// result queue like every report, held there while the manual run posts it
// at once; the answer settles it as the uploader's answers do, and a post
// that fails, or a stop or crash before the answer, leaves it to the
// uploader.
#include "server/records.hpp"
#include "service/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace qn::service {

// Exploration calls this with a copy of a "run" request and sends the value
// it yields as the request's answer. Nothing runs until the result is awaited.
using ManualRunHandler = std::function<boost::asio::awaitable<server::Json>(server::ExploreRequest)>;

struct ManualTimings {
  std::chrono::milliseconds flag_poll{250};
};

ManualRunHandler make_manual_run_handler(std::shared_ptr<ServerAccess> server, std::string token,
                                         std::shared_ptr<ServiceState> state, ManualTimings timings = {});

// One manual run. The answer is {"duration_ms","message","result","run_id",
// "upload"} when a report was made ("upload": "delivered", "queued",
// "queued without evidence" or "rejected"), else {"error": text}. The
// journey's running flag, the run slot and the desktop permit are given back
// on every way out, also when the caller drops the run midway.
boost::asio::awaitable<server::Json> manual_run(std::shared_ptr<ServerAccess> server, std::string token,
                                                std::shared_ptr<ServiceState> state, server::ExploreRequest request,
                                                ManualTimings timings = {});

}  // namespace qn::service
