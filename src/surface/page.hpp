#pragma once
// The page implementation of the surface: one page of the page driver,
// which it owns from its open to its close. Everything it does goes through
// the page driver (only page/ and browser/ speak DevTools).
#include <memory>

#include "page/page.hpp"
#include "surface/surface.hpp"

namespace qn::surface {

// (The overrides repeat the defaults of their arguments, so that a caller
// holding a PageSurface calls them as a caller holding a Surface does.)
class PageSurface final : public Surface {
 public:
  explicit PageSurface(page::Page page) : page_(std::move(page)) {}

  // The page itself, for the page's own tests.
  const page::Page& page() const noexcept { return page_; }

  const std::shared_ptr<run::RunControl>& run_control() const noexcept override { return page_.run_control; }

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
  boost::asio::awaitable<std::optional<std::string>> hold_still(std::chrono::milliseconds limit) const override;
  boost::asio::awaitable<nlohmann::json> title() const override;
  OpTask<nlohmann::json> snapshot() const override;
  OpTask<std::vector<std::uint8_t>> screenshot(std::optional<std::uint32_t> jpeg_quality) const override;
  bool captures_at_once() const noexcept override { return true; }
  bool gone() const noexcept override;
  bool answers_captures() const noexcept override;
  bool frozen() const noexcept override;
  boost::asio::awaitable<bool> capture_timed_out(std::chrono::milliseconds probe) const override;
  bool ends_with_browser() const noexcept override { return true; }
  void end_run() const override;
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
  page::Page page_;
};

// Opens a page surface in `browser` with the host guard over
// `allowed_hosts` (as page::allowed_hosts makes them): the spare page of
// `spares` made for these hosts and this viewport when there is one, else a
// new page within `open_limit`. Errors as page::open's ("browser: {}",
// "browser: opening a page timed out").
OpTask<std::unique_ptr<PageSurface>> open_page(const browser::BrowserHandle& browser, spec::Viewport viewport,
                                               std::vector<std::string> allowed_hosts,
                                               std::shared_ptr<run::RunControl> control,
                                               std::chrono::milliseconds open_limit,
                                               std::shared_ptr<page::SparePages> spares = {});

}  // namespace qn::surface
