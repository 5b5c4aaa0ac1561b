#pragma once
// A worker over a model desktop built from a fixture written in the test.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/model_desktop/model.hpp"
#include "worker/context.hpp"

namespace qn::worker::testing {

using Json = nlohmann::json;

struct ModelWorker {
  std::unique_ptr<qn::testing::ModelDesktop> desk;
  std::unique_ptr<Worker> w;
  std::string err;  // what the worker wrote to standard error

  explicit ModelWorker(const Json& fixture) {
    auto d = qn::testing::ModelDesktop::from_json(fixture);
    if (!d) throw std::runtime_error(d.error());
    desk = std::move(*d);
    w = std::make_unique<Worker>(desk->desktop());
    w->err_line = [this](std::string_view line) { err += line; };
  }
  Worker& worker() { return *w; }
  qn::testing::ModelDesktop& model() { return *desk; }
  long elapsed_ms() const { return static_cast<long>(desk->model_clock().elapsed().count()); }

  // The traced events of one kind, as JSON.
  std::vector<Json> events(std::string_view kind) {
    std::vector<Json> out;
    for (const auto& line : desk->trace()) {
      Json j = Json::parse(line);
      if (j["event"] == kind) out.push_back(j);
    }
    return out;
  }
  std::vector<Json> all_events() {
    std::vector<Json> out;
    for (const auto& line : desk->trace()) out.push_back(Json::parse(line));
    return out;
  }
};

// A typical app: its executable, a start-menu shortcut and one window with
// the given element tree (three controls at least, so it counts as ready).
inline Json app_fixture(const Json& tree_children, const Json& extra_window = Json::object()) {
  Json window = {{"title", "Pay"}, {"class", "PayWindow"}, {"rect", {100, 100, 400, 300}}};
  for (auto& [k, v] : extra_window.items()) window[k] = v;
  window["tree"] = {{"role", "window"}, {"children", tree_children}};
  return Json{{"env", {{"USERNAME", "ada"}}},
              {"shortcuts", {{{"name", "Pay"}, {"target", "C:\\Apps\\pay.exe"}}}},
              {"files", {"C:\\Apps\\pay.exe"}},
              {"apps", {{{"path", "C:\\Apps\\pay.exe"}, {"windows", {window}}}}}};
}

}  // namespace qn::worker::testing
