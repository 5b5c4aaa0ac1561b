// Masking secret values with 10, 300 and 3,000 values: one pass of the
// automaton built once per set of values, against the search of each value
// on its own over the whole text that it replaced (kept in
// tests/support/mask_reference.hpp), on a printed line and on a page's text.
// The Greek page measures the fold that finds every language's case forms.
// Run by hand: ./build/tests/bench/mask_bench
// The ratio new/old for each case is the figure to report.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iterator>
#include <random>
#include <string>

#include "core/log.hpp"
#include "core/mask.hpp"
#include "support/mask_reference.hpp"

namespace {

// `count` values of 12 to 24 letters and digits, the same for every run;
// with `accented`, each holds one letter other than ASCII too (which gives
// it its upper- and lower-case forms and its forms in windows-1252).
qn::SecretValues make_values(std::size_t count, bool accented = false) {
  std::mt19937 rng(7);
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static const char* const kAccented[] = {"\xC3\xA4", "\xC3\xB6", "\xC3\xBC", "\xC3\xA9", "\xC3\x89", "\xC3\x9F", "\xC3\xB1"};
  qn::SecretValues values;
  for (std::size_t i = 0; i < count; ++i) {
    std::string v;
    const std::size_t size = 12 + rng() % 13;
    for (std::size_t k = 0; k < size; ++k) v += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    if (accented) v.insert(rng() % v.size(), kAccented[rng() % std::size(kAccented)]);
    values["secret_" + std::to_string(i)] = v;
  }
  return values;
}

// A line a journey prints: some words and one of the values.
std::string line(const qn::SecretValues& values) {
  return "step 12 signed in as user@example.test with " + values.begin()->second + " (account 4711, 3 orders)";
}

// A page's text of about 8 KB: words, a URL with an encoded value, JSON
// with another, and one value as it is.
std::string page(const qn::SecretValues& values) {
  std::string text;
  auto it = values.begin();
  const std::string a = it->second;
  const std::string b = (++it == values.end() ? values.begin() : it)->second;
  while (text.size() < 8192) {
    text += "Order 10234 shipped to Alice Example, 12 Long Street, Springfield. Total 42.00 EUR. ";
    text += "https://shop.example.test/search?q=red%20shoes&page=2 ";
  }
  text += "https://shop.example.test/login?token=" + a + "&next=%2Faccount ";
  text += "{\"password\":\"" + b + "\",\"remember\":true} ";
  return text;
}

// A page's text of about 8 KB in Greek, whose letters are all other than
// ASCII (the text the fold of every language's case rules reads), and one
// value as it is.
std::string greek_page(const qn::SecretValues& values) {
  std::string text;
  while (text.size() < 8192)
    text += "\xCE\x97 \xCF\x80\xCE\xB1\xCF\x81\xCE\xB1\xCE\xB3\xCE\xB3\xCE\xB5\xCE\xBB\xCE\xAF\xCE\xB1 10234 "
            "\xCF\x83\xCF\x84\xCE\xAC\xCE\xBB\xCE\xB8\xCE\xB7\xCE\xBA\xCE\xB5 \xCF\x83\xCF\x84\xCE\xB7\xCE\xBD "
            "\xCE\x91\xCE\xBB\xCE\xAF\xCE\xBA\xCE\xB7. \xCE\xA3\xCF\x8D\xCE\xBD\xCE\xBF\xCE\xBB\xCE\xBF 42,00 EUR. ";
  text += values.begin()->second + " ";
  return text;
}

template <typename Mask>
void run(benchmark::State& state, bool is_page, Mask mask, bool accented = false, bool greek = false) {
  const qn::SecretValues values = make_values(static_cast<std::size_t>(state.range(0)), accented);
  const std::string text = greek ? greek_page(values) : is_page ? page(values) : line(values);
  const std::string first = mask(values, text);
  if (first.find(values.begin()->second) != std::string::npos) state.SkipWithError("a value was not masked");
  for (auto _ : state) benchmark::DoNotOptimize(mask(values, text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

std::string new_way(const qn::SecretValues& values, const std::string& text) { return qn::mask_secrets(values, text); }
std::string old_way(const qn::SecretValues& values, const std::string& text) {
  return qn::test::mask_reference::mask(values, text);
}

void BM_LineAutomaton(benchmark::State& state) { run(state, false, new_way); }
void BM_LineEachValue(benchmark::State& state) { run(state, false, old_way); }
void BM_PageAutomaton(benchmark::State& state) { run(state, true, new_way); }
void BM_PageEachValue(benchmark::State& state) { run(state, true, old_way); }
void BM_LineAccented(benchmark::State& state) { run(state, false, new_way, true); }
void BM_PageAccented(benchmark::State& state) { run(state, true, new_way, true); }
void BM_GreekPageAccented(benchmark::State& state) { run(state, true, new_way, true, true); }

// What building the automaton costs: a new set of values each time (one
// value changed, so nothing made before serves).
// Argument: the number of values, negative for values with other letters
// than ASCII.
void BM_BuildOnce(benchmark::State& state) {
  qn::SecretValues values = make_values(static_cast<std::size_t>(std::abs(state.range(0))), state.range(0) < 0);
  const std::string text = line(values);
  std::size_t n = 0;
  for (auto _ : state) {
    values["changing"] = "changing-value-" + std::to_string(n++);
    benchmark::DoNotOptimize(qn::mask_secrets(values, text));
  }
}

// One log event of a Chromium line holding no secret, written to a writer
// that drops it: with nothing masked, with the agent's token protected, and
// with that token plus 1 and 10 runs in flight (3 secrets each). The cost a
// trace log pays per line for the masking of the runs in flight.
class DropLines final : public qn::log::LineWriter {
 public:
  void write_line(std::string_view) override {}
};

// Argument: -1 nothing masked (run first, before anything is protected), 0
// the token alone, N the token and N runs.
void BM_LogEvent(benchmark::State& state) {
  if (state.range(0) >= 0) qn::protect_value("runner_token", "qnr_bench-runner-token-0123456789");
  const auto runs = static_cast<std::size_t>(std::max<std::int64_t>(state.range(0), 0));
  const qn::SecretValues values = make_values(3 * runs);
  std::vector<qn::LogSecrets> in_flight;
  auto it = values.begin();
  for (std::size_t r = 0; r < runs; ++r) {
    qn::SecretValues own;
    for (int k = 0; k < 3; ++k, ++it) own.insert(*it);
    in_flight.push_back(qn::mask_in_logs(own));
  }
  qn::log::init_writer(std::make_shared<DropLines>(), "trace");
  const std::string line =
      "[1216/124218.471950:INFO:CONSOLE:6] \"loaded 12 items for user@example.test in 35 ms\", source: "
      "http://127.0.0.1:42739/console (6)";
  for (auto _ : state) qn::log::trace("chromium", line, {{"pid", 4711}, {"stream", "stderr"}});
  qn::log::shutdown();
}

BENCHMARK(BM_LineAutomaton)->Arg(10)->Arg(300)->Arg(3000);
BENCHMARK(BM_LineEachValue)->Arg(10)->Arg(300)->Arg(3000);
BENCHMARK(BM_PageAutomaton)->Arg(10)->Arg(300)->Arg(3000);
BENCHMARK(BM_PageEachValue)->Arg(10)->Arg(300)->Arg(3000);
BENCHMARK(BM_LineAccented)->Arg(10)->Arg(300)->Arg(3000);
BENCHMARK(BM_PageAccented)->Arg(10)->Arg(300)->Arg(3000);
BENCHMARK(BM_GreekPageAccented)->Arg(10)->Arg(300)->Arg(3000);
BENCHMARK(BM_BuildOnce)->Arg(10)->Arg(300)->Arg(3000)->Arg(-3000);
BENCHMARK(BM_LogEvent)->Arg(-1)->Arg(0)->Arg(1)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
