#pragma once
// Helpers of the page driver's browser tests: a real headless Chromium per
// test, pages opened on it, and assertions usable inside coroutines.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/browser_test_support.hpp"
#include "browser/browser.hpp"
#include "page/page.hpp"
#include "support/co_assert.hpp"
#include "support/http_server.hpp"
#include "support/op_text.hpp"

namespace qn::testing {

// The Chromium the agent itself finds for a headless browser (its headless
// shell where installed).
inline browser::LaunchOptions headless_options() {
  browser::LaunchOptions options;
  options.no_sandbox = true;  // tests run as root in CI
  // Not Chromium's account, where this computer has one: its profile folders
  // would lie outside the test's temporary folder.
  options.account.clear();
  return options;
}

// Runs body(browser) with a freshly started Chromium, closed afterwards.
template <class F>
void with_browser(F body) {
  ScopedTempDir temp;
  run_on_runtime([&]() -> boost::asio::awaitable<void> {
    auto browser = co_await browser::launch(headless_options());
    if (!browser) {
      ADD_FAILURE() << "launch: " << browser.error().message;
      co_return;
    }
    co_await body(*browser);
    co_await browser::close(std::move(*browser));
  });
}

inline std::shared_ptr<run::RunControl> run_control(Duration timeout = Duration::from_secs(60)) {
  return run::RunControl::create(timeout);
}

}  // namespace qn::testing
