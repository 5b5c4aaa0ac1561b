#pragma once
// What the runner service uses of the engines and of the server, each behind
// an interface so that the service's rules are tested with stand-ins; the
// system's own (backends.hpp) wrap the shared Engines and the server's
// ApiClient.
#include "core/error.hpp"
#include "run/report.hpp"
#include "server/client.hpp"
#include "server/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qn::service {

class EngineAccess {
 public:
  virtual ~EngineAccess() = default;
  // Runs one journey on the engine of its target and returns its report, or
  // nothing when a desktop journey could not have the desktop within
  // `limit`. The desktop permit is given back before this returns, also
  // when the caller is aborted.
  virtual boost::asio::awaitable<std::optional<run::RunReport>> run(const run::JourneyPlan& plan,
                                                                    const run::RunOptions& options,
                                                                    std::chrono::nanoseconds limit) = 0;
  // Starts the shared Chromium (or finds it running).
  virtual boost::asio::awaitable<Result<void>> start_browser() = 0;
  // Starts the shared desktop worker (or finds it running).
  virtual boost::asio::awaitable<Result<void>> start_desktop() = 0;
  virtual void refresh_session() = 0;
  // True when the desktop worker runs in the desktop user's session (the
  // check-in keeps it started).
  virtual bool user_session_mode() const = 0;
  virtual server::BrowserHealth browser_health() const = 0;
  virtual server::DesktopHealth desktop_health() const = 0;
  // Closes what the engines started (at the end of the service).
  virtual boost::asio::awaitable<void> shutdown() = 0;
};

class ServerAccess {
 public:
  virtual ~ServerAccess() = default;
  virtual boost::asio::awaitable<Result<server::EnrollResponse, server::ApiError>> enroll(std::string token,
                                                                                    server::EnrollRequest request) = 0;
  virtual boost::asio::awaitable<Result<server::CheckinResponse, server::ApiError>> checkin(
      std::string token, server::CheckinRequest request) = 0;
  virtual boost::asio::awaitable<Result<std::optional<server::HelperConfig>, server::ApiError>> fetch_config(
      std::string token) = 0;
  virtual boost::asio::awaitable<Result<server::ResultsResponse, server::ApiError>> post_results(
      std::string token, std::vector<run::RunReport> reports) = 0;
};

// The upload form of a report: its compact JSON and its evidence parts.
server::UploadReport upload_form(const run::RunReport& report);

}  // namespace qn::service
