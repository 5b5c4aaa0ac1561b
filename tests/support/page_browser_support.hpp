#pragma once
// Helpers of the page driver's browser tests: a real headless Chromium per
// test, pages opened on it, and assertions usable inside coroutines.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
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

// A run control for tests whose run's limit is not what they test: the
// limit only ends a run that a fault left hanging. Ten minutes: a test on a
// busy machine (many browsers at once) runs many times longer than alone,
// and a limit it met would end its pages' work with "aborted".
inline std::shared_ptr<run::RunControl> run_control(Duration timeout = Duration::from_secs(600)) {
  return run::RunControl::create(timeout);
}

// The page driver's limits, for tests against a real Chromium that do not
// test them: the product's 15 s to open a page is meant for a browser on a
// computer of its own, while a test machine that runs many browsers at once
// may take several times that. (The limits themselves are tested on fakes.)
inline page::Timings patient_page_timings() {
  page::Timings timings;
  timings.open_limit = std::chrono::minutes(2);
  return timings;
}

}  // namespace qn::testing
