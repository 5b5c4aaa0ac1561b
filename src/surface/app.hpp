#pragma once
// The app implementation of the surface: one app the desktop worker opened
// for a run or an exploration session. Every operation is one worker
// request or a few (only desktop/ and surface/ build worker requests);
// desktop worker errors become operation errors in one way everywhere:
// apps::desktop_failure.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/client.hpp"
#include "desktop/protocol.hpp"  // Query
#include "desktop/records.hpp"   // Element
#include "surface/surface.hpp"

namespace qn::surface {

// (The overrides repeat the defaults of their arguments, so that a caller
// holding an AppSurface calls them as a caller holding a Surface does.)
class AppSurface final : public Surface {
 public:
  AppSurface(std::string app_name, std::shared_ptr<desktop::client::DesktopClient> client,
             std::shared_ptr<run::RunControl> control)
      : app_name_(std::move(app_name)), client_(std::move(client)), control_(std::move(control)) {}

  // The app's name as sent in `open`.
  const std::string& app_name() const noexcept { return app_name_; }

  const std::shared_ptr<run::RunControl>& run_control() const noexcept override { return control_; }

  OpTask<nlohmann::json> describe(const LocatedElement& element, const api::Selector& selector,
                                  const SecretValues& secrets) const override;
  OpTask<void> click(const LocatedElement& element, std::uint32_t count) const override;
  OpTask<void> click_at(double x, double y) const override;
  OpTask<void> drag(const LocatedElement& from, const LocatedElement& to) const override;
  OpTask<void> fill(const LocatedElement& element, std::string text) const override;
  OpTask<void> clear(const LocatedElement& element) const override;
  OpTask<void> press(std::string key) const override;
  OpTask<void> type_text(std::string text) const override;
  OpTask<std::string> read_text(const std::optional<LocatedElement>& element,
                                const SecretValues& secrets) const override;
  OpTask<std::string> wait_url(std::string wanted, MonoTime until,
                               std::chrono::milliseconds step) const override;
  OpTask<std::string> wait_window(std::string wanted, MonoTime until,
                                  std::chrono::milliseconds step) const override;
  OpTask<void> navigate(std::string address, Timings timings = {}) const override;
  OpTask<void> settle(Timings timings = {}) const override;
  boost::asio::awaitable<std::optional<std::string>> hold_still(std::chrono::milliseconds) const override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<nlohmann::json> title() const override;
  OpTask<nlohmann::json> snapshot() const override;
  OpTask<std::vector<std::uint8_t>> screenshot(std::optional<std::uint32_t> jpeg_quality) const override;
  bool captures_at_once() const noexcept override { return false; }
  bool gone() const noexcept override;
  bool answers_captures() const noexcept override { return true; }
  bool frozen() const noexcept override { return false; }
  boost::asio::awaitable<bool> capture_timed_out(std::chrono::milliseconds probe) const override;
  bool ends_with_browser() const noexcept override { return false; }
  void end_run() const override {}
  boost::asio::awaitable<void> unload() const override;
  boost::asio::awaitable<void> close(Timings timings = {}) override;

 protected:
  std::optional<run::OpError> refused_before_lookup(const api::Selector& selector) const override;
  OpTask<std::optional<LocatedElement>> lookup(const api::Selector& selector) const override;
  std::string_view state_name(WaitState state) const noexcept override;
  MonoTime::duration poll_step(const Timings& timings, MonoTime::duration look) const noexcept override;
  std::string refused_field_text(std::string_view error, std::string_view shown, std::string_view tag,
                                 std::string_view role) const override;

 private:
  // One request whose answer the action drops.
  OpTask<void> act(desktop::Op op) const;

  std::string app_name_;
  std::shared_ptr<desktop::client::DesktopClient> client_;
  std::shared_ptr<run::RunControl> control_;
};

// Opens the app in the worker (`open` with the app name and the context,
// "journey {}" for a run, "exploration session" for exploration, and the
// allow-list the worker checks the app it resolves against, when there is
// one). The answer must be a window record.
OpTask<std::unique_ptr<AppSurface>> open_app(std::shared_ptr<desktop::client::DesktopClient> client,
                                             std::shared_ptr<run::RunControl> control, std::string app_name,
                                             std::string context,
                                             std::optional<std::vector<std::string>> allowed = std::nullopt);

namespace apps {

// How a worker error becomes an operation error: a failure of kind fail is
// Failed with its message, of kind error is Error with its message; a worker
// problem is Error "desktop: {}".
run::OpError desktop_failure(const desktop::DesktopError& error);

// The worker query of a selector; css, xpath and pierce are refused with
// "{} is a browser selector; desktop journeys select by { role, name },
// { text }, { automationId } or { ocr }".
Result<desktop::Query, run::OpError> to_query(const api::Selector& selector);

// The description of an app element (sorted keys); no worker call.
nlohmann::json describe_element(const desktop::Element& element, const api::Selector& selector);

// Whether a window's `title` contains `wanted`, both in full Unicode lower case.
bool title_matches(std::string_view title, std::string_view wanted);
// "no window titled {} appeared (open: {})".
std::string no_window_text(std::string_view wanted, const std::vector<std::string>& titles);

}  // namespace apps
}  // namespace qn::surface
