#pragma once
// Two runs on one shared Chromium, for the test and the benchmark of a page
// that asks for a flood of refused hosts beside another run: the pages
// (served by the caller on 127.0.0.1) and one run of the other journey.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "browser/browser.hpp"
#include "core/mask.hpp"
#include "page/page.hpp"
#include "run/control.hpp"
#include "support/http_server.hpp"

namespace qn::testing::flood {

// The other journey's form: what is typed is echoed into a paragraph.
inline constexpr const char* kFormPage = R"(<html><body>
  <input id="name" value=""><p id="echo"></p>
  <script>
    document.getElementById('name').addEventListener('input', e =>
      document.getElementById('echo').textContent = 'hello ' + e.target.value);
  </script></body></html>)";

// Once loaded, asks for `total` distinct hosts, none allowed, as images and
// fetches in turns, a batch per task so the page keeps asking while the
// other run works; `window.settled` counts the requests that have ended.
inline std::string flood_page(int total) {
  return fmt::format(R"(<html><body><script>
    window.settled = 0;
    const total = {};
    let next = 0;
    const done = () => {{ window.settled++; }};
    function batch() {{
      for (let k = 0; k < 300 && next < total; k++, next++) {{
        const url = 'http://h' + next + '.refused-' + (next % 97) + '.example/p?' + next;
        if (next % 2 == 0) {{
          const i = new Image(); i.onload = i.onerror = done; i.src = url;
        }} else {{
          fetch(url, {{mode: 'no-cors'}}).then(done, done);
        }}
      }}
      if (next < total) setTimeout(batch, 0);
    }}
    addEventListener('load', () => setTimeout(batch, 0));
  </script></body></html>)",
                     total);
}

struct Run {
  std::string outcome;  // "ok", or what failed
  std::chrono::steady_clock::duration took{};
  // When each step ended, from the run's start: open, navigate, query,
  // fill, query, read, close.
  std::vector<std::chrono::steady_clock::duration> marks;
};

// The steps of the other journey on its page: load the form, fill the
// field, read what the page made of it. (Every awaited call's arguments are
// named: g++ 12 mishandles temporaries of a co_await.)
inline boost::asio::awaitable<std::string> form_steps(const page::Page& page, std::string form,
                                                      std::function<void()> mark = [] {}) {
  auto nav = co_await page::navigate(page, form);
  if (!nav) co_return "navigate: " + nav.error().message();
  mark();
  const api::Selector name_field{api::Selector::Css{"#name"}};
  auto field = co_await page::query(page, name_field);
  if (!field || !*field) co_return "query: no field";
  mark();
  const std::string field_id = (*field)->object_id;
  auto filled = co_await page::fill(page, field_id, "ada");
  if (!filled) co_return "fill: " + filled.error().message();
  mark();
  const api::Selector echo_text{api::Selector::Css{"#echo"}};
  auto echo = co_await page::query(page, echo_text);
  if (!echo || !*echo) co_return "query: no echo";
  mark();
  const std::optional<std::string> echo_id = (*echo)->object_id;
  const SecretValues no_secrets;
  auto text = co_await page::read_text(page, echo_id, no_secrets);
  if (!text) co_return "read: " + text.error().message();
  mark();
  if (*text != "hello ada") co_return "read: " + *text;
  co_return "ok";
}

// One run of the other journey, timed: open a page, its steps on
// `form_url`, close the page.
inline boost::asio::awaitable<Run> form_run(browser::BrowserHandle& browser, std::string form_url,
                                            page::Timings timings) {
  const auto start = std::chrono::steady_clock::now();
  Run out;
  auto rc = run::RunControl::create(Duration::from_secs(600));
  const std::vector<std::string> none;
  auto hosts = page::allowed_hosts(form_url, none);
  const spec::Viewport viewport{1280, 800};
  auto page = co_await page::open(browser, viewport, std::move(hosts), rc, timings);
  if (!page) {
    out.outcome = "open: " + page.error().message();
    co_return out;
  }
  const auto mark = [&] { out.marks.push_back(std::chrono::steady_clock::now() - start); };
  mark();
  out.outcome = co_await form_steps(*page, form_url, mark);
  co_await page::close(*page);
  out.took = std::chrono::steady_clock::now() - start;
  out.marks.push_back(out.took);
  co_return out;
}

}  // namespace qn::testing::flood
