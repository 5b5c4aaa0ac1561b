// Figures of the page driver in the real Chromium, run by hand:
//   find_click_css      median time of page::query + page::click_element on a page of
//                       1,000 elements, by CSS selector (200 rounds)
//   find_click_text     the same by text selector
//   find_click_role     the same by role and name (the role script, else the
//                       accessibility tree)
//   find_click_role_styled  the same with a style sheet of usual rules that make no text
//                       for the buttons (a box-sizing reset over ::before and ::after, a
//                       clearfix, icons and upper-case links elsewhere)
//   find_click_role_content the same with a style sheet that makes text before every
//                       button (each name is then computed the whole way)
//   snapshot_5000       median time of page::snapshot of a page whose accessibility tree
//                       has about 5,000 nodes (20 rounds); also the browser's node count
//                       ("ax_nodes"), the nodes kept ("kept"), the median of the
//                       Accessibility.getFullAXTree round trip alone ("fetch_us") and of
//                       the folding alone ("fold_us")
//   open_navigate_warm  a page opened in a browser already running and its first
//                       navigation to a page on 127.0.0.1 (30 rounds after one warm-up):
//                       "median_ms" and "max_ms" of the two together, and the medians of
//                       the open ("open_ms"), the navigation ("navigate_ms") and of the
//                       page's close afterwards ("close_ms", not part of the figure)
//   open_navigate_spare the same in the runner service's way: each round takes the page
//                       made for it after the round before (qn::page::SparePages; made in
//                       the background, not timed) and navigates; "median_ms", "max_ms",
//                       "take_ms", "navigate_ms"; "taken" counts the rounds that had one
//   action_round_trips  an action as the runner performs it (locate by CSS, act, settle)
//                       against the bare DevTools round trip of the page (a
//                       Runtime.evaluate of "1", "rt_us"): "click_us" and "fill_us" (100
//                       rounds each, medians) and "click_ratio" / "fill_ratio", the
//                       action's time over its sequential round trips times rt_us (a
//                       click by CSS makes 5: find, visibility, scroll and measure, the
//                       mouse events, the input barrier; a fill of a text field 6: find,
//                       visibility, focus and select, the text, the change event, the
//                       barrier); and the same commands sent bare by the benchmark
//                       itself, in turns with the driver's action: "bare_click_us",
//                       "bare_fill_us", and "click_vs_bare" / "fill_vs_bare", what the
//                       driver adds to its round trips (1 = nothing)
// The first four report their median in microseconds as the counter "median_us".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "core/async/runtime.hpp"
#include "core/async/timeout.hpp"
#include "browser/browser.hpp"
#include "page/page.hpp"
#include "run/control.hpp"
#include "support/http_server.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double median_us(std::vector<Clock::duration> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return std::chrono::duration<double, std::micro>(samples[samples.size() / 2]).count();
}

qn::browser::LaunchOptions options() {
  qn::browser::LaunchOptions o;
  o.no_sandbox = ::geteuid() == 0;
  return o;
}

std::size_t count_nodes(const json& node) {
  std::size_t n = 1;
  if (node.contains("children"))
    for (const auto& c : node["children"]) n += count_nodes(c);
  return n;
}

// Runs `body(page)` on a fresh browser and page at about:blank after `setup`
// (an expression that builds the document).
void on_page(benchmark::State& state, std::string setup,
             std::function<asio::awaitable<void>(const qn::page::Page&)> body) {
  qn::async::Runtime runtime;
  auto main = [&]() -> asio::awaitable<int> {
    auto browser = co_await qn::browser::launch(options());
    if (!browser) {
      state.SkipWithError(browser.error().text().c_str());
      co_return 1;
    }
    std::vector<std::string> hosts;
    qn::spec::Viewport viewport{1280, 800};
    auto page =
        co_await qn::page::open(*browser, viewport, hosts, qn::run::RunControl::create(qn::Duration::from_secs(3600)));
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
    } else {
      auto built = co_await qn::page::evaluate(*page, setup);
      if (!built) state.SkipWithError(built.error().message().c_str());
      else co_await body(*page);
    }
    co_await qn::browser::close(std::move(*browser));
    co_return 0;
  };
  runtime.run(main());
}

const std::string kThousand =
    "(() => { const parts = []; for (let i = 0; i < 1000; i++) parts.push(`<button id=\"b${i}\" "
    "onclick=\"window.clicks = (window.clicks || 0) + 1\">Item ${i}</button>`);"
    " document.body.innerHTML = parts.join(''); return document.querySelectorAll('*').length; })()";

void find_click(benchmark::State& state, std::function<qn::api::Selector(int)> selector, std::string styles = "") {
  std::vector<Clock::duration> samples;
  const std::string setup = styles.empty() ? kThousand
                                           : fmt::format("(() => {{ const s = document.createElement('style'); "
                                                         "s.textContent = {}; document.head.append(s); return {}; }})()",
                                                         nlohmann::json(styles).dump(), kThousand);
  for (auto _ : state) {
    on_page(state, setup, [&](const qn::page::Page& page) -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto chosen = selector((i * 37) % 1000);
        const auto start = Clock::now();
        auto found = co_await qn::page::query(page, chosen);
        if (!found || !*found) {
          state.SkipWithError("element not found");
          co_return;
        }
        auto clicked = co_await qn::page::click_element(page, (*found)->object_id, 1);
        samples.push_back(Clock::now() - start);
        if (!clicked) {
          state.SkipWithError(clicked.error().message().c_str());
          co_return;
        }
      }
    });
  }
  state.counters["median_us"] = median_us(samples);
}

void find_click_css(benchmark::State& state) {
  find_click(state, [](int i) { return qn::api::Selector{qn::api::Selector::Css{fmt::format("#b{}", i)}}; });
}
void find_click_text(benchmark::State& state) {
  find_click(state, [](int i) { return qn::api::Selector{qn::api::Selector::Text{fmt::format("Item {}", i)}}; });
}
qn::api::Selector role_item(int i) {
  return qn::api::Selector{qn::api::Selector::RoleName{std::string("button"), fmt::format("Item {}", i)}};
}
void find_click_role(benchmark::State& state) { find_click(state, role_item); }
void find_click_role_styled(benchmark::State& state) {
  find_click(state, role_item,
             "*, *::before, *::after { box-sizing: border-box } .clearfix::after { content: ''; display: table }"
             " .icon-save::before { content: '\\e900' } nav a { text-transform: uppercase }");
}
void find_click_role_content(benchmark::State& state) {
  find_click(state, role_item, "button::before { content: '> ' }");
}

void snapshot_5000(benchmark::State& state) {
  const std::string setup =
      "(() => { const parts = []; for (let i = 0; i < 1000; i++) parts.push(`<li>entry ${i}</li>`);"
      " document.body.innerHTML = '<ul>' + parts.join('') + '</ul>'; return 1; })()";
  std::vector<Clock::duration> samples, fetches, folds;
  double ax_nodes = 0, kept = 0;
  for (auto _ : state) {
    on_page(state, setup, [&](const qn::page::Page& page) -> asio::awaitable<void> {
      auto tree = co_await qn::page::call(page, "Accessibility.getFullAXTree", json::object());
      if (tree) ax_nodes = static_cast<double>((*tree)["nodes"].size());
      for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        auto snap = co_await qn::page::snapshot(page);
        samples.push_back(Clock::now() - start);
        if (!snap) {
          state.SkipWithError(snap.error().message().c_str());
          co_return;
        }
        kept = static_cast<double>(count_nodes(*snap));
      }
      for (int i = 0; i < 20; ++i) {
        auto start = Clock::now();
        auto raw = co_await qn::page::call(page, "Accessibility.getFullAXTree", json::object());
        fetches.push_back(Clock::now() - start);
        if (!raw) co_return;
        start = Clock::now();
        auto folded = qn::page::ax_snapshot((*raw)["nodes"]);
        folds.push_back(Clock::now() - start);
        benchmark::DoNotOptimize(folded);
      }
    });
  }
  state.counters["median_us"] = median_us(samples);
  state.counters["ax_nodes"] = ax_nodes;
  state.counters["kept"] = kept;
  state.counters["fetch_us"] = median_us(fetches);
  state.counters["fold_us"] = median_us(folds);
}

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median_ms(std::vector<Clock::duration> samples) { return median_us(std::move(samples)) / 1000.0; }

constexpr std::string_view kForm = R"(<!doctype html><title>Sign in</title>
<label for=user>User</label> <input id=user>
<button id=go onclick="window.clicks = (window.clicks || 0) + 1; document.getElementById('out').textContent = 'hello ' + document.getElementById('user').value">Sign in</button>
<p id=out></p>)";

// Runs `body(browser, url)` on a fresh browser with the form served on 127.0.0.1.
void with_browser(benchmark::State& state,
                  std::function<asio::awaitable<void>(qn::browser::BrowserHandle&, const std::string&)> body) {
  qn::testing::HttpServer server;
  server.page("/", std::string(kForm));
  const std::string url = server.url("/");
  qn::async::Runtime runtime;
  auto main = [&]() -> asio::awaitable<int> {
    auto browser = co_await qn::browser::launch(options());
    if (!browser) {
      state.SkipWithError(browser.error().text().c_str());
      co_return 1;
    }
    co_await body(*browser, url);
    co_await qn::browser::close(std::move(*browser));
    co_return 0;
  };
  runtime.run(main());
}

void open_navigate_warm(benchmark::State& state) {
  std::vector<Clock::duration> totals, opens, navigations, closes;
  for (auto _ : state) {
    with_browser(state, [&](qn::browser::BrowserHandle& browser, const std::string& url) -> asio::awaitable<void> {
      for (int i = 0; i <= 30; ++i) {
        const auto t0 = Clock::now();
        auto page = co_await qn::page::open(browser, qn::spec::kDefaultViewport, qn::page::allowed_hosts(url, {}),
                                            qn::run::RunControl::create(qn::Duration::from_secs(60)));
        const auto t1 = Clock::now();
        if (!page) {
          state.SkipWithError(page.error().message().c_str());
          co_return;
        }
        auto loaded = co_await qn::page::navigate(*page, url);
        const auto t2 = Clock::now();
        co_await qn::page::close(*page);
        const auto t3 = Clock::now();
        if (!loaded) {
          state.SkipWithError(loaded.error().message().c_str());
          co_return;
        }
        if (i == 0) continue;  // the browser's first page warms its renderer
        totals.push_back(t2 - t0);
        opens.push_back(t1 - t0);
        navigations.push_back(t2 - t1);
        closes.push_back(t3 - t2);
      }
    });
  }
  if (totals.empty()) return;
  state.counters["median_ms"] = median_ms(totals);
  state.counters["max_ms"] = ms_of(*std::max_element(totals.begin(), totals.end()));
  state.counters["open_ms"] = median_ms(opens);
  state.counters["navigate_ms"] = median_ms(navigations);
  state.counters["close_ms"] = median_ms(closes);
}

void open_navigate_spare(benchmark::State& state) {
  std::vector<Clock::duration> totals, takes, navigations;
  double taken = 0;
  for (auto _ : state) {
    with_browser(state, [&](qn::browser::BrowserHandle& browser, const std::string& url) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto spares = qn::page::SparePages::create();
      const auto hosts = qn::page::allowed_hosts(url, {});
      for (int i = 0; i <= 30; ++i) {
        // Between runs: the page for the next one is made meanwhile.
        spares->prepare(ex, browser.connection(), qn::spec::kDefaultViewport, hosts);
        for (int w = 0; w < 500 && !spares->ready(); ++w) co_await qn::async::sleep_for(std::chrono::milliseconds(10));
        auto rc = qn::run::RunControl::create(qn::Duration::from_secs(60));
        const auto t0 = Clock::now();
        std::optional<qn::page::Page> page = spares->take(browser.connection(), qn::spec::kDefaultViewport, hosts, rc);
        if (!page) {
          auto opened = co_await qn::page::open(browser, qn::spec::kDefaultViewport, hosts, rc);
          if (!opened) {
            state.SkipWithError(opened.error().message().c_str());
            co_return;
          }
          page.emplace(std::move(*opened));
        } else if (i > 0) {
          ++taken;
        }
        const auto t1 = Clock::now();
        auto loaded = co_await qn::page::navigate(*page, url);
        const auto t2 = Clock::now();
        co_await qn::page::close(*page);
        if (!loaded) {
          state.SkipWithError(loaded.error().message().c_str());
          co_return;
        }
        if (i == 0) continue;
        totals.push_back(t2 - t0);
        takes.push_back(t1 - t0);
        navigations.push_back(t2 - t1);
      }
      co_await spares->clear();
    });
  }
  if (totals.empty()) return;
  state.counters["median_ms"] = median_ms(totals);
  state.counters["max_ms"] = ms_of(*std::max_element(totals.begin(), totals.end()));
  state.counters["take_ms"] = median_ms(takes);
  state.counters["navigate_ms"] = median_ms(navigations);
  state.counters["taken"] = taken;
}

// The find and visibility scripts of a CSS query sent bare: the element's
// object id, or "" when a command failed.
asio::awaitable<std::string> bare_find(const qn::page::Page& page, const std::string& css) {
  auto& conn = *page.connection;
  json find{{"expression", fmt::format("({})({}, {})", qn::page::FIND_FUNCTION, json("css").dump(), json(css).dump())},
            {"returnByValue", false}};
  auto found = co_await qn::browser::cdp::send_command(conn, "Runtime.evaluate", std::move(find), page.session_id);
  if (!found) co_return std::string();
  std::string id = (*found)["result"].value("objectId", "");
  json visible{{"objectId", id}, {"functionDeclaration", qn::page::VISIBLE_FUNCTION}, {"returnByValue", true}};
  if (!co_await qn::browser::cdp::send_command(conn, "Runtime.callFunctionOn", std::move(visible), page.session_id))
    co_return std::string();
  co_return id;
}

// The input barrier sent bare.
asio::awaitable<bool> bare_barrier(const qn::page::Page& page) {
  json barrier{{"expression", "new Promise((done) => setTimeout(done, 0))"}, {"awaitPromise", true},
               {"returnByValue", true}};
  co_return static_cast<bool>(co_await qn::browser::cdp::send_command(*page.connection, "Runtime.evaluate",
                                                             std::move(barrier), page.session_id));
}

// A click on #go by its DevTools commands alone: the find and visibility
// scripts, the scroll and measure (one batch), the mouse events (one batch)
// and the input barrier; what the driver's click and settle send.
asio::awaitable<bool> bare_click(const qn::page::Page& page) {
  auto& conn = *page.connection;
  const std::string id = co_await bare_find(page, "#go");
  if (id.empty()) co_return false;
  std::vector<qn::browser::CdpCommand> measure;
  measure.push_back({"DOM.scrollIntoViewIfNeeded", json{{"objectId", id}}});
  measure.push_back({"DOM.getContentQuads", json{{"objectId", id}}});
  auto measured = co_await qn::browser::cdp::send_commands(conn, std::move(measure), page.session_id);
  if (!measured.back()) co_return false;
  const auto& quad = (*measured.back())["quads"][0];
  const double x = (quad[0].get<double>() + quad[4].get<double>()) / 2;
  const double y = (quad[1].get<double>() + quad[5].get<double>()) / 2;
  std::vector<qn::browser::CdpCommand> mouse;
  mouse.push_back({"Input.dispatchMouseEvent", json{{"type", "mouseMoved"}, {"x", x}, {"y", y}, {"button", "none"}}});
  json press{{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
  json release = press;
  release["type"] = "mouseReleased";
  mouse.push_back({"Input.dispatchMouseEvent", std::move(press)});
  mouse.push_back({"Input.dispatchMouseEvent", std::move(release)});
  auto pressed = co_await qn::browser::cdp::send_commands(conn, std::move(mouse), page.session_id);
  if (!pressed.back()) co_return false;
  co_return co_await bare_barrier(page);
}

// A fill of #user by its DevTools commands alone: the find and visibility
// scripts, the fill script (focus and select), the text, the change event and
// the input barrier; what the driver's fill and settle send.
asio::awaitable<bool> bare_fill(const qn::page::Page& page, const std::string& value) {
  auto& conn = *page.connection;
  const std::string id = co_await bare_find(page, "#user");
  if (id.empty()) co_return false;
  json prepare{{"objectId", id},
               {"functionDeclaration", qn::page::FILL_FUNCTION},
               {"arguments", json::array({json{{"value", value}}})},
               {"returnByValue", true}};
  auto prepared = co_await qn::browser::cdp::send_command(conn, "Runtime.callFunctionOn", std::move(prepare), page.session_id);
  if (!prepared || (*prepared)["result"].value("value", "") != "type") co_return false;
  json text{{"text", value}};
  if (!co_await qn::browser::cdp::send_command(conn, "Input.insertText", std::move(text), page.session_id)) co_return false;
  json change{{"objectId", id}, {"functionDeclaration", qn::page::CHANGE_FUNCTION}, {"returnByValue", true}};
  if (!co_await qn::browser::cdp::send_command(conn, "Runtime.callFunctionOn", std::move(change), page.session_id))
    co_return false;
  co_return co_await bare_barrier(page);
}

void action_round_trips(benchmark::State& state) {
  constexpr int kRounds = 100;
  constexpr double kClickTrips = 5;
  constexpr double kFillTrips = 6;
  std::vector<Clock::duration> trips, clicks, fills, bare_clicks, bare_fills;
  for (auto _ : state) {
    with_browser(state, [&](qn::browser::BrowserHandle& browser, const std::string& url) -> asio::awaitable<void> {
      auto page = co_await qn::page::open(browser, qn::spec::kDefaultViewport, qn::page::allowed_hosts(url, {}),
                                          qn::run::RunControl::create(qn::Duration::from_secs(3600)));
      if (!page) {
        state.SkipWithError(page.error().message().c_str());
        co_return;
      }
      if (auto loaded = co_await qn::page::navigate(*page, url); !loaded) {
        state.SkipWithError(loaded.error().message().c_str());
        co_return;
      }
      const qn::api::Selector user{qn::api::Selector::Css{"#user"}};
      const qn::api::Selector go{qn::api::Selector::Css{"#go"}};
      for (int i = 0; i < kRounds; ++i) {
        json bare{{"expression", "1"}, {"returnByValue", true}};  // braced lists cannot appear in a co_await
        auto t0 = Clock::now();
        auto one = co_await qn::page::call(*page, "Runtime.evaluate", std::move(bare));
        trips.push_back(Clock::now() - t0);

        // The driver's fill and the same fill's commands sent bare, in turns
        // first; the bare one writes a value of its own, then the driver's
        // or the driver's is the field's last, in turns.
        bool ok = true;
        for (int turn = 0; turn < 2; ++turn) {
          t0 = Clock::now();
          if ((turn + i) % 2 == 1) {
            auto field = co_await qn::page::query(*page, user);
            ok = ok && field && *field;
            if (ok)
              ok = static_cast<bool>(co_await qn::page::fill(*page, (*field)->object_id, fmt::format("user{}", i)));
            if (ok) ok = static_cast<bool>(co_await qn::page::settle(*page));
            fills.push_back(Clock::now() - t0);
          } else {
            ok = ok && co_await bare_fill(*page, fmt::format("bare{}", i));
            bare_fills.push_back(Clock::now() - t0);
          }
        }
        // The driver's click and the same click's commands sent bare (one
        // round trip each, the batches as one, nothing of the driver around
        // them), in turns first.
        for (int turn = 0; turn < 2; ++turn) {
          t0 = Clock::now();
          if ((turn + i) % 2 == 0) {
            auto button = co_await qn::page::query(*page, go);
            ok = ok && button && *button;
            if (ok) ok = static_cast<bool>(co_await qn::page::click_element(*page, (*button)->object_id, 1));
            if (ok) ok = static_cast<bool>(co_await qn::page::settle(*page));
            clicks.push_back(Clock::now() - t0);
          } else {
            ok = ok && co_await bare_click(*page);
            bare_clicks.push_back(Clock::now() - t0);
          }
        }
        if (!one || !ok) {
          state.SkipWithError("an action failed");
          co_return;
        }
      }
      auto out = co_await qn::page::evaluate(*page, "document.getElementById('out').textContent");
      // The last round's second fill is the driver's when the round is even.
      const std::string last = fmt::format("hello {}{}", (kRounds - 1) % 2 == 0 ? "user" : "bare", kRounds - 1);
      if (!out || *out != last) state.SkipWithError("the clicks did not land");
      auto counted = co_await qn::page::evaluate(*page, "window.clicks");
      if (!counted || *counted != 2 * kRounds) state.SkipWithError("the bare clicks did not land");
      co_await qn::page::close(*page);
    });
  }
  if (trips.empty()) return;
  const double rt = median_us(trips);
  state.counters["rt_us"] = rt;
  state.counters["click_us"] = median_us(clicks);
  state.counters["fill_us"] = median_us(fills);
  state.counters["click_ratio"] = median_us(clicks) / (kClickTrips * rt);
  state.counters["fill_ratio"] = median_us(fills) / (kFillTrips * rt);
  state.counters["bare_click_us"] = median_us(bare_clicks);
  state.counters["click_vs_bare"] = median_us(clicks) / median_us(bare_clicks);
  state.counters["bare_fill_us"] = median_us(bare_fills);
  state.counters["fill_vs_bare"] = median_us(fills) / median_us(bare_fills);
}

BENCHMARK(find_click_css)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(find_click_text)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(find_click_role)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(find_click_role_styled)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(find_click_role_content)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(snapshot_5000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(open_navigate_warm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(open_navigate_spare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(action_round_trips)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
