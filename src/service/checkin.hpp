#pragma once
// The check-in loop of the runner service: health and engine facts to the
// server, the configuration it assigns pulled and applied, config.json kept
// in step, and the sleep the server asks for (held to 1 s ... 1 h).
#include "service/apply.hpp"
#include "service/state.hpp"
#include "service/timing.hpp"

#include <filesystem>

namespace qn::service {

struct HealthStatus {
  std::string status;  // "healthy", "degraded", "failed"
  std::optional<std::string> message;
  friend bool operator==(const HealthStatus&, const HealthStatus&) = default;
};

HealthStatus health(const ServiceState& state, std::uint64_t dropped_snapshot);

// The values of the loop that belong to the service task alone.
class CheckinLoop {
 public:
  CheckinLoop(std::shared_ptr<ServerAccess> server, std::string token, std::shared_ptr<ServiceState> state,
              std::filesystem::path state_dir, std::uint32_t explore_sessions);

  // Applies the configuration an earlier run left in config.json.
  boost::asio::awaitable<void> resume();
  // One iteration; returns how long to sleep before the next.
  boost::asio::awaitable<Millis> once();
  // Iterations for ever.
  boost::asio::awaitable<void> run();


 private:
  boost::asio::awaitable<void> pull(const std::string& desired);
  std::shared_ptr<ServerAccess> server_;
  std::string token_;
  std::shared_ptr<ServiceState> state_;
  std::filesystem::path state_dir_;
  std::uint32_t explore_sessions_;
  ScheduleTasks tasks_;
  std::optional<std::string> applied_;
  bool secrets_missing_ = false;
  std::uint32_t attempts_ = 0;
};

}  // namespace qn::service
