// Validating a journey document of about 100 KB, canonical text included.
// Run by hand: ./build/tests/bench/spec_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "spec/file.hpp"
#include "spec/parse.hpp"

namespace {

// A journey with comments, secrets, selectors and a long multi-line script,
// grown to about `bytes`.
std::string document(std::size_t bytes) {
  // Ends inside the open multi-line `script` string, so whatever is appended to `doc` becomes
  // script text until the quotes that open `tail` close it.
  std::string doc = R"T(# A long journey through the shop.
apiVersion = "v1alpha1"
kind = "Journey"

[metadata]
name = "shop-everything"
owner = "web-team"
description = "Walks every page of the shop"
labels = { tier = "gold", region = "eu" }

[spec]
interval = "5m"  # often
timeout = "55s"
evidence = true
selector = { matchLabels = { region = "eu" }, matchExpressions = [{ key = "zone", operator = "In", values = ["a", "b"] }] }
script = """
)T";
  std::string tail = R"T("""

# the start page
[spec.browser]
startUrl = "https://shop.example.test/"
allowHosts = ["shop.example.test", "cdn.example.test", "api.example.test"]
viewport = [1280, 800]

[spec.secrets]
)T";
  // Filled before the script grows, because the loop below counts the size of `tail` towards
  // `bytes`.
  for (int i = 0; i < 40; ++i)
    tail += "secret_" + std::to_string(i) + " = { secretRef = \"SECRET_" + std::to_string(i) + "\" }  # no. " +
            std::to_string(i) + "\n";
  // The size is tested before each four-line step, so the result is at least `bytes` long and
  // overshoots by less than one step; for 102400 a total of 102399 still gains a whole step. If
  // the fixed parts already reach `bytes`, the script stays empty.
  for (int i = 0; doc.size() + tail.size() < bytes; ++i) {
    doc += "app.step(\"page " + std::to_string(i) + "\", () => {\n";
    doc += "  app.goto(\"/catalogue/" + std::to_string(i) + "?sort=price&dir=asc\");\n";
    doc += "  app.click({ role: \"button\", name: \"Add to basket\" });  // item " + std::to_string(i) + "\n";
    doc += "});\n";
  }
  return doc + tail;
}

void BM_ValidateJourney100KB(benchmark::State& state) {
  const std::string text = document(100 * 1024);
  {
    // One untimed pass first: a document that is refused ends the benchmark with its first message
    // instead of timing the error path.
    auto check = qn::spec::file::parse_spec_file("journeys/shop.toml", text);
    if (!check) {
      state.SkipWithError(check.error().front().message.c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto r = qn::spec::file::parse_spec_file("journeys/shop.toml", text);
    benchmark::DoNotOptimize(r);
  }
  // Uses the real length, since the document can run past 102400 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ValidateJourney100KB)->Unit(benchmark::kMillisecond);

// The TOML reading alone, for comparison.
void BM_ParseJourney100KB(benchmark::State& state) {
  // The same text as above, so the two times can be compared directly.
  const std::string text = document(100 * 1024);
  for (auto _ : state) {
    auto r = qn::spec::parse::parse_document(text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseJourney100KB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
