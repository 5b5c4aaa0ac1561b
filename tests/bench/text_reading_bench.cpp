// Reading text off real GTK widgets: the agent's own worker on a private
// graphical session (Xvfb, a private D-Bus session bus) reads each widget of
// the text corpus window (tests/fixtures/desktop: labels, entries, buttons,
// selected text, light text on a dark row, greyed labels and entries,
// comboboxes and spin buttons, at the default scale and theme) with
// `read_text` of the element, and the reading is compared word by word with
// the text the widget shows; then it reads the dialog window (a heading,
// icons, a check button, a switch, a combobox ...) as a whole, and that
// reading is compared with the words the dialog shows, in any order.
//
// Counters: words_exact_pct (words read exactly, out of the larger of the
// shown and the read word counts, over the corpus and the dialog), words
// (shown), window_words_exact_pct (the dialog's share), min/median/max
// milliseconds of one element's reading (capture and recognition in the
// worker, the request's round trip included), window_ms (the dialog's
// reading), and first_ms, the first reading of a worker (which loads the
// recogniser's model).
//
// The agent is the one built beside this program, or QN_AGENT_EXE. With
// QN_BASELINE_AGENT_EXE set (another build of the agent, for example from
// an older commit), the same corpus is read by that agent too, in the same
// run and session, for a side-by-side figure. QN_TEXT_READING_VERBOSE=1
// prints every reading that is not exact.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "desktop/client.hpp"
#include "platform/process.hpp"
#include "bench/run_body.hpp"
#include "support/app_entries.hpp"
#include "support/text_corpus.hpp"
#include "support/x11_session.hpp"

namespace {

namespace asio = boost::asio;
using namespace qn;
using namespace qn::desktop;
using Clock = std::chrono::steady_clock;
using client::DesktopClientPtr;

using qn::bench::agent_program;

template <class F>
void run(F body) {
  qn::bench::run_body(std::move(body), 1);
}

std::optional<Json> must(benchmark::State& state, Result<Json, DesktopError> r, const std::string& what) {
  if (!r) {
    state.SkipWithError((what + ": " + client::fmt_worker_error(r.error())).c_str());
    return std::nullopt;
  }
  return std::move(*r);
}

Op by_id(const std::string& id) {
  Query q;
  q.automation_id = id;
  return Op(op::Find(std::move(q)));
}

Op read_element(std::uint32_t id) {
  op::ReadText r;
  r.element = id;
  return Op(r);
}

std::string dialog_text(const std::vector<testing::CorpusItem>& items) {
  std::string all;
  for (const auto& item : items) all += testing::shown_text(item) + "\n";
  return all;
}

void read_corpus_with(benchmark::State& state, const std::filesystem::path& agent) {
  platform::ignore_sigpipe();
  const auto dir = std::filesystem::path(QN_TEXT_CORPUS_DIR);
  const auto items = testing::read_corpus(dir / "text_corpus.json");
  const auto dialog = testing::read_corpus(dir / "text_dialog.json");
  const bool verbose = std::getenv("QN_TEXT_READING_VERBOSE") != nullptr;
  std::vector<double> ms;
  testing::WordScore total, whole;
  double window_ms = 0;
  std::size_t shown = 0;
  for (auto _ : state) {
    run([&]() -> asio::awaitable<void> {
      auto started = co_await client::start_worker(agent, false);
      if (!started) {
        state.SkipWithError(("starting the worker: " + client::fmt_worker_error(started.error())).c_str());
        co_return;
      }
      const DesktopClientPtr c = *started;
      auto window = must(state, co_await client::request(c, Op(op::Open(testing::kCorpusApp))), "opening the corpus");
      if (!window) co_return;
      for (const auto& item : items) {
        auto e = must(state, co_await client::request(c, by_id(item.id)), "find " + item.id);
        if (!e) co_return;
        if (!e->is_object()) {
          state.SkipWithError(("no widget " + item.id).c_str());
          co_return;
        }
        const auto t0 = Clock::now();
        auto text = must(state, co_await client::request(c, read_element((*e)["id"].get<std::uint32_t>())), "read_text");
        const std::chrono::duration<double, std::milli> took = Clock::now() - t0;
        if (!text) co_return;
        ms.push_back(took.count());
        const std::string read = text->is_string() ? text->get<std::string>() : text->dump();
        const auto s = testing::score_words(item.text, read);
        total.exact += s.exact;
        total.counted += s.counted;
        shown += testing::words_of(item.text).size();
        if (verbose && s.exact != s.counted) {
          std::fprintf(stderr, "%s %-14s want \"%s\" read \"%s\"\n", item.id.c_str(), item.kind.c_str(),
                       item.text.c_str(), Json(read).dump().c_str());
        }
      }
      co_await client::request(c, Op(op::Close{}));

      auto opened = must(state, co_await client::request(c, Op(op::Open(testing::kDialogApp))), "opening the dialog");
      if (!opened) co_return;
      const auto t0 = Clock::now();
      auto text = must(state, co_await client::request(c, Op(op::ReadText{})), "read_text of the dialog");
      window_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!text) co_return;
      const std::string read = text->is_string() ? text->get<std::string>() : text->dump();
      const std::string want = dialog_text(dialog);
      whole = testing::score_word_bag(want, read);
      total.exact += whole.exact;
      total.counted += whole.counted;
      shown += testing::words_of(want).size();
      if (verbose && whole.exact != whole.counted) {
        std::fprintf(stderr, "dialog: want \"%s\" read \"%s\"\n", Json(want).dump().c_str(), Json(read).dump().c_str());
      }
      co_await client::request(c, Op(op::Close{}));
    });
  }
  if (ms.empty()) return;
  state.counters["first_ms"] = ms.front();
  std::sort(ms.begin(), ms.end());
  state.counters["words"] = static_cast<double>(shown);
  state.counters["words_exact_pct"] = total.counted ? 100.0 * static_cast<double>(total.exact) / total.counted : 0.0;
  state.counters["window_words_exact_pct"] =
      whole.counted ? 100.0 * static_cast<double>(whole.exact) / whole.counted : 0.0;
  state.counters["window_ms"] = window_ms;
  state.counters["min_ms"] = ms.front();
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int code = 0;
  try {
    // Sets this process's display and bus variables, which the worker and
    // the app inherit; ends everything it started when it goes.
    qn::testing::X11Session session;
    const auto dir = std::filesystem::path(QN_TEXT_CORPUS_DIR);
    // A worker running as root reads entries from root's data folders
    // only: this process (and so the worker) then sees a folder of root's
    // alone in place of /usr/local/share.
    qn::testing::AppEntries entries(session);
    if (!entries.why_not().empty()) throw std::runtime_error(entries.why_not());
    for (const auto& bind : entries.binds()) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(bind.from.c_str(), bind.onto.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error("cannot lay the entries' folder over " + bind.onto.string());
      }
    }
    qn::testing::install_corpus_app(entries.data(), dir / "text_corpus.py", qn::testing::read_corpus(dir / "text_corpus.json"));
    qn::testing::install_corpus_app(entries.data(), dir / "text_corpus.py", qn::testing::read_corpus(dir / "text_dialog.json"),
                                    qn::testing::kDialogApp, 1);
    if (const char* baseline = std::getenv("QN_BASELINE_AGENT_EXE")) {
      const std::filesystem::path b = baseline;
      benchmark::RegisterBenchmark("BM_ReadCorpus/baseline", [b](benchmark::State& s) { read_corpus_with(s, b); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
    benchmark::RegisterBenchmark("BM_ReadCorpus/this", [](benchmark::State& s) { read_corpus_with(s, agent_program()); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "text_reading_bench: %s\n", e.what());
    code = 1;
  }
  benchmark::Shutdown();
  return code;
}
